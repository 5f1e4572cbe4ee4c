/*
 * Maps remote http and https media URLs to URLs on a local proxy, and requests for those back to
 * upstream requests. BuildURL appends marker parameters to the upstream query and places the
 * result behind the direct marker; a result that is too long goes into a mutex-guarded table and
 * only its key is handed out. ProcessRequest first resolves such a key to the stored direct form,
 * so both kinds then take one path that splits off the authority, removes the markers and applies
 * them to the request.
 */
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "base/net/UrlParser.h"

namespace quorvex {

namespace {

constexpr char kDirectMarker[] = "/watch=";
// sizeof counts the terminating null character, so one is taken off: 7 for "/watch=" and 17 for
// "/watch_encodedUrl".
constexpr size_t kDirectMarkerLength = sizeof kDirectMarker - 1;
constexpr char kStoredMarker[] = "/watch_encodedUrl";
constexpr size_t kStoredMarkerLength = sizeof kStoredMarker - 1;
constexpr char kCookieMarker[] = "__cookie__";
constexpr char kExtraHeadersMarker[] = "__extraHeaders__";
constexpr char kForceFallbackMarker[] = "__forceFallback__";
constexpr char kSecureMarker[] = "__secure__";

// Long local URLs by key. Keys only grow; the oldest entries go once there
// are more than kStoredUrls.
struct UrlTable {
  std::mutex mutex;
  std::map<int64_t, std::string> urls;
  int64_t nextKey = 0;
};

// The table is allocated once and not destroyed, so a thread still running at process exit can use
// it.
UrlTable& Table() {
  static UrlTable* table = new UrlTable();
  return *table;
}

// A key as written by the encoder: decimal digits only.
bool ParseKey(const std::string& text, int64_t* key) {
  // Eighteen digits give at most 999999999999999999, which fits in int64_t, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *key = value;
  return true;
}

// The first "key" parameter with a value decides: if it is malformed or unknown the lookup fails,
// and later ones are not tried. The URL is copied out under the lock because BuildURL on another
// thread may erase the entry.
bool LookUpStored(const std::string& path, std::string* stored) {
  // Only the query matters; the local Host header plays no part.
  const UrlParser parser("http://local" + path);
  for (const UrlParser::Param& param : parser.m_params) {
    if (param.name != "key" || !param.hasValue) continue;
    int64_t key = 0;
    if (!ParseKey(param.value, &key)) return false;
    UrlTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto it = table.urls.find(key);
    if (it == table.urls.end()) return false;
    *stored = it->second;
    return true;
  }
  return false;
}

void AnswerNotFound(HttpResponseHeader& response) {
  // Starts from an empty header so that nothing set earlier on the response goes out with the 404.
  response = HttpResponseHeader();
  response.SetStartLine("HTTP/1.1 404 Not Found\r\n");
  response.AddHeader("Content-Length", "0");
  response.AddHeader("Connection", "close");
}

}  // namespace

std::vector<std::string> HttpProxyRewriteUrlRequestHandler::ServedPathPrefixes() {
  return {kDirectMarker, kStoredMarker};
}

SmartPointer<HttpProxyRewriteUrlRequestHandler> HttpProxyRewriteUrlRequestHandler::Create() {
  return SmartPointer<HttpProxyRewriteUrlRequestHandler>(new HttpProxyRewriteUrlRequestHandler(SockAddr(), 0));
}

HttpProxyRewriteUrlRequestHandler::HttpProxyRewriteUrlRequestHandler(const SockAddr& fallbackServer,
                                                                     unsigned minContentLength)
    : HttpProxyFallbackRoutingHandler(fallbackServer, minContentLength) {}

std::string HttpProxyRewriteUrlRequestHandler::BuildURL(const std::string& host, unsigned short port,
                                                        const std::string& url, const std::string& cookie,
                                                        const std::string& extraHeaders, bool forceFallback) {
  // The appended markers go after the parameters already in the URL, whose order stays as it was.
  UrlParser parser(url);
  const bool secure = parser.GetScheme() == "https";
  if (!secure && parser.GetScheme() != "http") return url;
  auto addMarker = [&parser](const char* name, const std::string& value) {
    UrlParser::Param param;
    param.name = name;
    param.hasValue = true;
    param.value = value;
    parser.m_params.push_back(std::move(param));
  };
  // Cookie and header text can contain '&' or '=', which would split the parameter if it were not
  // encoded.
  if (!cookie.empty()) addMarker(kCookieMarker, UrlEncode(cookie));
  if (!extraHeaders.empty()) addMarker(kExtraHeadersMarker, UrlEncode(extraHeaders));
  if (forceFallback) addMarker(kForceFallbackMarker, "1");
  // The local form has no room for the upstream scheme, so https travels as a marker; without it
  // ProcessRequest assumes plain http.
  if (secure) addMarker(kSecureMarker, "1");

  const std::string local = "http://" + host + ":" + std::to_string(port);
  // The target leaves out the local host and port. It begins with the direct marker, so a stored
  // one can be parsed like a request path.
  std::string target = kDirectMarker + parser.GetHost() + parser.GetFullPath();
  // The limit covers the whole local URL, host and port included; exactly kMaxDirectLength
  // characters still go out directly.
  if (local.size() + target.size() <= kMaxDirectLength) return local + target;

  int64_t key = 0;
  {
    UrlTable& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    // Key and entry are made under one lock. Keys ascend and the map is sorted, so its first entry
    // is the oldest: with keys 0 to 99 stored, adding key 100 drops key 0.
    key = table.nextKey++;
    table.urls[key] = std::move(target);
    while (table.urls.size() > kStoredUrls) table.urls.erase(table.urls.begin());
  }
  return local + kStoredMarker + "?key=" + std::to_string(key);
}

size_t HttpProxyRewriteUrlRequestHandler::StoredUrlCountForTesting() {
  UrlTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  return table.urls.size();
}

// Splits the query at each '&' and copies everything but the two marker values, so
// "/v?a=1&__cookie__=x&b" becomes "/v?a=1&__cookie__=redacted&b". Empty parameters and a trailing
// '&' are kept.
std::string HttpProxyRewriteUrlRequestHandler::RedactURL(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return url;
  std::string redacted = url.substr(0, question + 1);
  size_t pos = question + 1;
  for (;;) {
    const size_t amp = url.find('&', pos);
    const std::string parameter = url.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const size_t equals = parameter.find('=');
    const std::string name = parameter.substr(0, equals);
    if (equals != std::string::npos && (name == kCookieMarker || name == kExtraHeadersMarker)) {
      redacted += name + "=redacted";
    } else {
      redacted += parameter;
    }
    if (amp == std::string::npos) break;
    redacted += '&';
    pos = amp + 1;
  }
  return redacted;
}

int HttpProxyRewriteUrlRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) {
  std::string path = request.GetRequestPath();
  if (path.compare(0, kStoredMarkerLength, kStoredMarker) == 0) {
    std::string stored;
    if (!LookUpStored(path, &stored)) {
      AnswerNotFound(response);
      return kLocalAnswer;
    }
    // The stored text starts with the direct marker, so the parsing below holds for it too.
    path = stored;
  } else if (path.compare(0, kDirectMarkerLength, kDirectMarker) != 0) {
    return kNotTaken;
  }
  // For "/watch=host:80/v.mp4?a=1" the search starts at 7 and finds the slash at 14, giving the
  // authority "host:80" and the path "/v.mp4?a=1". An empty authority is not taken.
  const size_t slash = path.find('/', kDirectMarkerLength);
  if (slash == std::string::npos || slash == kDirectMarkerLength) return kNotTaken;
  const std::string authority = path.substr(kDirectMarkerLength, slash - kDirectMarkerLength);
  // A '/' inside the query ends no authority.
  if (authority.find_first_of("?#") != std::string::npos) return kNotTaken;

  UrlParser parser("http://local" + path.substr(slash));
  std::string cookie;
  std::string extraHeaders;
  bool forceFallback = false;
  bool secure = false;
  std::vector<UrlParser::Param> kept;
  for (UrlParser::Param& param : parser.m_params) {
    if (param.hasValue && param.name == kCookieMarker && cookie.empty()) {
      cookie = UrlDecode(param.value);
    } else if (param.hasValue && param.name == kExtraHeadersMarker && extraHeaders.empty()) {
      extraHeaders = UrlDecode(param.value);
    } else if (param.hasValue && param.name == kForceFallbackMarker) {
      forceFallback = UrlDecode(param.value) == "1";
    } else if (param.hasValue && param.name == kSecureMarker) {
      secure = UrlDecode(param.value) == "1";
    } else {
      kept.push_back(std::move(param));
    }
  }
  // Only unconsumed parameters go back, so the path built next lacks the markers applied here.
  parser.m_params = std::move(kept);
  const std::string upstreamPath = parser.GetFullPath();

  if (!cookie.empty()) request.AddHeader("Cookie", cookie);
  request.SetSecure(secure);
  if (!extraHeaders.empty()) {
    HttpCommonHeader extra;
    // The parser expects a full request head, so a made-up request line goes first. The last line
    // break ends the block if the text already ends its own final line.
    extra.FromString("GET / HTTP/1.1\r\n" + extraHeaders + "\r\n");
    for (const HttpCommonHeader::HeaderLine& line : extra.GetHeaders()) {
      // A line without a name and a colon is no header.
      if (line.first.size() < 2 || line.first.back() != ':') continue;
      request.SetHeader(HttpCommonHeader::StripName(line.first), HttpCommonHeader::StripValue(line.second));
    }
  }
  request.SetRequestPath(upstreamPath);
  // Set after the extra headers, so the authority in the URL has the last word over a Host line
  // among them.
  request.SetHeader("Host", authority);

  ForwardHandlers(forceFallback, responseHandler, contentHandler);
  // Comes after the edits above, so the request handed over already has the upstream path and
  // headers. Changes a derived handler makes afterwards come later than this call.
  request.SetOriginal(request);
  return kForward;
}

}  // namespace quorvex
