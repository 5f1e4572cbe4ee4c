// libFuzzer target for local media URLs: the paths players send to the local
// proxy, the URLs, cookies and header texts pages supply, and the proof of
// origin on fallback requests.
//
// Input: a flag byte (bit 0: forced fallback), then the upstream URL, the
// cookie text and the extra-header text separated by '\n'.
// - Any request target is decoded without harm: taken requests name an
//   upstream path and both handlers, stored-form misses answer 404.
// - A URL the encoder changes decodes back to its authority, path, query,
//   cookie and scheme.
// - A proof put on any head checks out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/net/HttpHeader.h"
#include "base/net/UrlParser.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

using namespace quorvex;

namespace {

std::string Field(const std::string& text, size_t* at) {
  const size_t end = text.find('\n', *at);
  const std::string field = text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? text.size() : end + 1;
  return field;
}

struct Outcome {
  int result = -1;
  HttpRequestHeader request;
  HttpResponseHeader response;
  SmartPointer<HttpProxyResponseHandler> responseHandler;
  SmartPointer<HttpProxyContentHandler> contentHandler;
};

void Decode(const std::string& target, Outcome* outcome) {
  static SmartPointer<HttpProxyRewriteUrlRequestHandler> handler = HttpProxyRewriteUrlRequestHandler::Create();
  if (!outcome->request.FromString("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")) abort();
  outcome->result =
      handler->ProcessRequest(outcome->request, outcome->response, &outcome->responseHandler, &outcome->contentHandler);
  if (outcome->result == 1) {
    if (!outcome->responseHandler || !outcome->contentHandler) abort();
    if (outcome->request.GetRequestMethod() != "GET" || outcome->request.GetRequestVersion() != "HTTP/1.1") abort();
  } else if (outcome->result == 2) {
    if (outcome->response.GetStatusCode() != 404) abort();
  } else if (outcome->result != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool force = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t at = 0;
  const std::string url = Field(text, &at);
  const std::string cookie = Field(text, &at);
  const std::string extra = text.substr(at);

  // Any target a player could send (a request line holds no blank or line
  // break).
  std::string target;
  for (char c : text) {
    if (c != ' ' && c != '\r' && c != '\n' && c != '\0') target += c;
  }
  if (!target.empty()) {
    Outcome any;
    Decode(target, &any);
    HttpProxyRewriteUrlRequestHandler::RedactURL(target);
  }

  const std::string local = HttpProxyRewriteUrlRequestHandler::BuildURL("127.0.0.1", 1, url, cookie, extra, force);
  const UrlParser upstream(url);
  const bool secure = upstream.GetScheme() == "https";
  if (!secure && upstream.GetScheme() != "http") {
    if (local != url) abort();
  } else {
    const std::string prefix = "http://127.0.0.1:1";
    if (local.compare(0, prefix.size(), prefix) != 0) abort();
    bool markerParameter = false;
    for (const UrlParser::Param& param : upstream.m_params) {
      markerParameter = markerParameter || param.name.compare(0, 2, "__") == 0;
    }
    // Where the decoder can see the whole URL again.
    if (!markerParameter && url.find_first_of(std::string(" #\r\n\0", 5)) == std::string::npos &&
        cookie.find('\0') == std::string::npos && extra.find('\0') == std::string::npos && !upstream.GetHost().empty() &&
        upstream.GetHost().find('?') == std::string::npos && !upstream.GetPath().empty()) {
      Outcome back;
      Decode(local.substr(prefix.size()), &back);
      if (back.result != 1) abort();
      if (back.request.QueryHeader("Host") != HttpCommonHeader::StripValue(" " + upstream.GetHost())) abort();
      if (back.request.GetRequestPath() != upstream.GetFullPath()) abort();
      if (back.request.IsSecure() != secure) abort();
      // Extra headers may set a Cookie of their own.
      if (!cookie.empty() && extra.empty()) {
        const auto cookieLine = back.request.FindHeader("Cookie");
        if (cookieLine == back.request.GetHeaders().end() || cookieLine->second != " " + cookie + "\r\n") abort();
      }
    }
  }

  HttpRequestHeader head;
  head.FromString("GET /" + target + " HTTP/1.1\r\n" + extra + "\r\n\r\n");
  HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(head);
  if (!HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(head)) abort();
  return 0;
}
