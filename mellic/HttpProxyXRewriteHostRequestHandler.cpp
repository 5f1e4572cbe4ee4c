#include "mellic/HttpProxyXRewriteHostRequestHandler.h"

#include <strings.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/system/PlatformUtil.h"
#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

namespace quorvex {

namespace {

// The rule FindHeader matches names by.
bool HasName(const HttpCommonHeader::HeaderLine& line, const char* name) {
  const size_t length = strlen(name);
  return line.first.size() == length + 1 && line.first.back() == ':' &&
         strncasecmp(line.first.c_str(), name, length) == 0;
}

void DeleteAll(HttpCommonHeader& head, const char* name) {
  while (head.FindHeader(name) != head.GetHeaders().end()) head.DeleteHeader(name);
}

bool HasLine(const HttpCommonHeader::HeaderList& lines, const char* name) {
  for (const HttpCommonHeader::HeaderLine& line : lines) {
    if (HasName(line, name)) return true;
  }
  return false;
}

// Cuts request down to what its valid proof (header line proof) vouches
// for: the lines up to the proof, and after it only the scheme line a
// sender adds once the proof is made, checked to name "http" or "https" and
// to stand once. Every other line after the proof goes, with one log line.
// Returns why the request is not honoured (request untouched), or nullptr.
const char* KeepVouchedLines(HttpRequestHeader& request, size_t proof) {
  HttpCommonHeader::HeaderList& lines = request.GetHeaders();
  HttpCommonHeader::HeaderList kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(proof) + 1);
  if (!HasLine(kept, "Host") || !HasLine(kept, kXRewriteHostHeader)) return "hosts not covered by the proof";
  size_t dropped = 0;
  bool scheme = false;
  for (size_t index = proof + 1; index < lines.size(); ++index) {
    if (!HasName(lines[index], kXRewriteSchemaHeader)) {
      ++dropped;
      continue;
    }
    std::string value = HttpCommonHeader::StripValue(lines[index].second);
    value.erase(value.find_last_not_of(" \t") + 1);
    if (scheme || (value != "https" && value != "http")) return "malformed scheme after the proof";
    scheme = true;
    kept.push_back(lines[index]);
  }
  if (dropped > 0) {
    DebugStringPrintf("[HttpProxyXRewriteHostRequestHandler] header lines after the proof dropped: %zu", dropped);
  }
  lines.swap(kept);
  return nullptr;
}

}  // namespace

HttpProxyXRewriteHostRequestHandler::HttpProxyXRewriteHostRequestHandler(const SockAddr& fallbackServer,
                                                                         unsigned minContentLength)
    : HttpProxyFallbackRoutingHandler(fallbackServer, minContentLength) {}

SmartPointer<HttpProxyXRewriteHostRequestHandler> HttpProxyXRewriteHostRequestHandler::Create() {
  return SmartPointer<HttpProxyXRewriteHostRequestHandler>(new HttpProxyXRewriteHostRequestHandler(SockAddr(), 0));
}

int HttpProxyXRewriteHostRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader&,
                                                        SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                        SmartPointer<HttpProxyContentHandler>* contentHandler) {
  const auto end = request.GetHeaders().end();
  if (request.FindHeader("Host") == end || request.FindHeader(kXRewriteHostHeader) == end) return kNotTaken;
  const long proof = HttpProxyXStkAuthRequestHandler::FindValidProof(request);
  if (proof < 0) {
    DebugStringPrintf("[HttpProxyXRewriteHostRequestHandler] rewrite headers without a valid proof: not honoured");
    return kNotTaken;
  }
  if (const char* why = KeepVouchedLines(request, static_cast<size_t>(proof))) {
    DebugStringPrintf("[HttpProxyXRewriteHostRequestHandler] %s: not honoured", why);
    return kNotTaken;
  }
  request.SetHeader("Host", request.QueryHeader(kXRewriteHostHeader));
  DeleteAll(request, kXRewriteHostHeader);
  if (request.FindHeader(kXRewriteSchemaHeader) != request.GetHeaders().end()) {
    std::string scheme = request.QueryHeader(kXRewriteSchemaHeader);
    scheme.erase(scheme.find_last_not_of(" \t") + 1);
    if (scheme == "https") request.SetSecure(true);
    DeleteAll(request, kXRewriteSchemaHeader);
  }
  DeleteAll(request, kXStkAuthHeader);
  // A later fallback from here names the real host, not this proxy.
  request.SetOriginal(request);

  ForwardHandlers(false, responseHandler, contentHandler);
  return kForward;
}

}  // namespace quorvex
