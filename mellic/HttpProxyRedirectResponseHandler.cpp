/*
 * Turns an upstream answer into a verdict for one request: pass the answer on, reject it, or send
 * the request again after rewriting it in place. Redirects go through FollowRedirect, shared by
 * both handlers, which finishes its checks on the target before it touches the path, scheme or
 * Host. The fallback handler also weighs the status and body length, and can readdress the request
 * to a second server through AddressToFallback. The redirect count, the first scheme and the
 * fell-back flag last across the retries of one request, so a handler object must not serve two
 * requests.
 */
#include "mellic/HttpProxyRedirectResponseHandler.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/system/PlatformUtil.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

namespace quorvex {

const char* const kXRewriteHostHeader = "X-Rewrite-Host";
const char* const kXRewriteSchemaHeader = "X-Rewrite-Schema";

namespace {

// Repeats until the lookup finds nothing, so a header sent several times leaves no copy behind.
// DeleteHeader has to remove at least one match per call, or the loop would not end.
void DeleteAll(HttpCommonHeader& head, const char* name) {
  while (head.FindHeader(name) != head.GetHeaders().end()) head.DeleteHeader(name);
}

// "host:port" in lower case with the scheme's default port filled in, so
// that two spellings of one origin compare equal.
std::string OriginOf(bool secure, const std::string& authority) {
  std::string origin = authority;
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The port colon is searched for after the closing bracket, because an IPv6 literal has colons
  // of its own: "[::1]" has no port and becomes "[::1]:443" when secure, while "[::1]:8443" stays
  // as it is.
  const size_t bracket = origin.rfind(']');
  const size_t colon = origin.find(':', bracket == std::string::npos ? 0 : bracket);
  if (colon == std::string::npos) origin += secure ? ":443" : ":80";
  return std::string(secure ? "https://" : "http://") + origin;
}

// The digits at the start of text as "%u" reads them; 0 without any.
uint64_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Capping one above UINT32_MAX keeps the multiplication from overflowing on long digit
    // strings, and the capped value still compares as larger than a 32-bit threshold.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX + uint64_t{1});
  }
  return value;
}

// A signed decimal at text[*at], as "%d" reads it; false without digits.
bool ReadSigned(const std::string& text, size_t* at, int64_t* value) {
  size_t pos = *at;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const size_t digits = pos;
  int64_t result = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // The cap leaves room for the next multiplication by ten and for the last - first + 1 that
    // IsShortBody computes from two such values.
    result = std::min<int64_t>(result * 10 + (text[pos] - '0'), INT64_MAX / 20);
    ++pos;
  }
  if (pos == digits) return false;
  *value = negative ? -result : result;
  *at = pos;
  return true;
}

// The path a relative reference names from the current request path.
std::string ResolveRelative(const std::string& current, const std::string& reference) {
  // The query goes first, since a slash inside it would mislead rfind. From "/a/list?x=1",
  // "seg.ts" gives "/a/seg.ts" and "?y=2" gives "/a/list?y=2".
  const std::string currentPath = current.substr(0, current.find('?'));
  if (reference[0] == '?') return currentPath + reference;
  const size_t slash = currentPath.rfind('/');
  return (slash == std::string::npos ? std::string("/") : currentPath.substr(0, slash + 1)) + reference;
}

// Blanks would split the request line.
std::string EscapeBlanks(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == ' ') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// ---------------------------------------------------------------------------
// Local redirects

SmartPointer<HttpProxyLocalRedirectResponseHandler> HttpProxyLocalRedirectResponseHandler::Create() {
  return SmartPointer<HttpProxyLocalRedirectResponseHandler>(new HttpProxyLocalRedirectResponseHandler());
}

void HttpProxyLocalRedirectResponseHandler::DropCredentials(HttpRequestHeader& request) {
  DeleteAll(request, "Cookie");
  DeleteAll(request, "Authorization");
  DeleteAll(request, "Proxy-Authorization");
}

// Error answers such as a 404 count as kNone and reach the player unchanged. A redirect that was
// refused is rejected, because this handler has no other server to turn to.
int HttpProxyLocalRedirectResponseHandler::ProcessResponse(HttpRequestHeader& request,
                                                           HttpResponseHeader& response) {
  switch (FollowRedirect(request, response)) {
    case Redirect::kFollowed:
      return kRetry;
    case Redirect::kRefused:
    case Redirect::kNoHost:
      return kReject;
    case Redirect::kNone:
      break;
  }
  return kPass;
}

HttpProxyLocalRedirectResponseHandler::Redirect HttpProxyLocalRedirectResponseHandler::FollowRedirect(
    HttpRequestHeader& request, const HttpResponseHeader& response) {
  const int status = response.GetStatusCode();
  const std::string location = response.QueryHeader("Location");
  if (status < 300 || status > 399 || location.empty()) return Redirect::kNone;

  const bool currentSecure = request.IsSecure();
  const std::string currentHost = request.QueryHeader("Host");
  bool secure = currentSecure;
  bool absolute = false;
  std::string authority = currentHost;
  std::string path;

  size_t authorityStart = std::string::npos;
  const size_t separator = location.find("://");
  if (separator != std::string::npos) {
    const std::string scheme = location.substr(0, separator);
    if (scheme != "http" && scheme != "https") return Redirect::kNone;
    secure = scheme == "https";
    authorityStart = separator + 3;
  } else if (location.compare(0, 2, "//") == 0) {
    // Same scheme, another authority.
    authorityStart = 2;
  }
  if (authorityStart != std::string::npos) {
    absolute = true;
    const size_t slash = location.find('/', authorityStart);
    if (slash != std::string::npos) {
      authority = location.substr(authorityStart, slash - authorityStart);
      path = location.substr(slash);
    } else if (location.find('?', authorityStart) != std::string::npos) {
      return Redirect::kNone;
    } else {
      authority = location.substr(authorityStart);
      path = "/";
    }
  } else if (location[0] == '/') {
    path = location;
  } else {
    path = ResolveRelative(request.GetRequestPath(), location);
  }

  // The request is still unmodified here and stays so through the two refusals below, so a caller
  // that gets anything but kFollowed can go on with the request it had.
  if (absolute && request.FindHeader("Host") == request.GetHeaders().end()) return Redirect::kNoHost;
  if (currentSecure && !secure) {
    DebugStringPrintf("[HttpProxyLocalRedirectResponseHandler] redirect from https to http refused");
    return Redirect::kRefused;
  }
  // Counts before comparing: the tenth redirect is still followed, the eleventh is refused.
  if (++m_redirects > kMaxRedirects) {
    DebugStringPrintf("[HttpProxyLocalRedirectResponseHandler] more than %d redirects: not followed",
                      kMaxRedirects);
    return Redirect::kRefused;
  }
  // The scheme is part of the origin, so a move from http to https on the same host drops the
  // credentials too. A relative target keeps both scheme and authority and therefore keeps them.
  if (OriginOf(secure, authority) != OriginOf(currentSecure, currentHost)) DropCredentials(request);
  request.SetRequestPath(EscapeBlanks(path));
  request.SetSecure(secure);
  if (absolute) request.SetHeader("Host", authority);
  return Redirect::kFollowed;
}

// ---------------------------------------------------------------------------
// Fallback

SmartPointer<HttpProxyFallbackRedirectResponseHandler> HttpProxyFallbackRedirectResponseHandler::Create(
    const SockAddr& fallbackServer, unsigned minContentLength, bool forceFallback) {
  return SmartPointer<HttpProxyFallbackRedirectResponseHandler>(
      new HttpProxyFallbackRedirectResponseHandler(fallbackServer, minContentLength, forceFallback));
}

HttpProxyFallbackRedirectResponseHandler::HttpProxyFallbackRedirectResponseHandler(
    const SockAddr& fallbackServer, unsigned minContentLength, bool forceFallback)
    : m_fallbackServer(fallbackServer), m_minContentLength(minContentLength), m_forceFallback(forceFallback) {}

bool HttpProxyFallbackRedirectResponseHandler::IsShortBody(const HttpResponseHeader& response,
                                                           unsigned minContentLength) {
  // A minimum of 0 turns the check off. A missing, unreadable or zero Content-Length is not
  // treated as short either.
  if (minContentLength == 0) return false;
  const uint64_t length = LeadingNumber(response.QueryHeader("Content-Length"));
  if (length == 0 || length >= minContentLength) return false;
  if (response.FindHeader("Content-Range") == response.GetHeaders().end()) return true;
  // "bytes %d-%d"; what cannot be read stays 0 and -1.
  const std::string range = response.QueryHeader("Content-Range");
  int64_t first = 0;
  int64_t last = -1;
  size_t at = 0;
  while (at < range.size() && std::isspace(static_cast<unsigned char>(range[at]))) ++at;
  if (range.compare(at, 5, "bytes") == 0) {
    at += 5;
    if (ReadSigned(range, &at, &first) && at < range.size() && range[at] == '-') {
      ++at;
      ReadSigned(range, &at, &last);
    }
  }
  // With a minimum of 1000 and a length of 100, "bytes 0-99/5000" spans 100 bytes and is a proper
  // partial answer, while "bytes 0-4999/5000" spans 5000 and marks the body as short. An
  // unreadable range spans 0 and so also counts as short.
  return last - first + 1 != static_cast<int64_t>(length);
}

void HttpProxyFallbackRedirectResponseHandler::NoteFirstCall(const HttpRequestHeader& request) {
  if (m_called) return;
  // Must run before FollowRedirect, which may change the request's scheme; FallBack needs the one
  // the request started with.
  m_called = true;
  m_originalSecure = request.IsSecure();
}

bool HttpProxyFallbackRedirectResponseHandler::IsOnFallbackServer(const HttpRequestHeader& request) const {
  return request.QueryHeader("Host") == m_fallbackServer.ToString();
}

int HttpProxyFallbackRedirectResponseHandler::ProcessResponse(HttpRequestHeader& request,
                                                              HttpResponseHeader& response) {
  NoteFirstCall(request);
  const int status = response.GetStatusCode();
  if (status == 407) return kPass;
  // Tested ahead of FollowRedirect, so with forced fallback a 3xx is not followed but sends the
  // request to the fallback server. A 407 has already been passed on by then.
  if (m_forceFallback && (status < 200 || status > 299)) return FallBack(request);
  switch (FollowRedirect(request, response)) {
    case Redirect::kFollowed:
      return kRetry;
    case Redirect::kNoHost:
      return kReject;
    case Redirect::kRefused:
      return FallBack(request);
    case Redirect::kNone:
      break;
  }
  if (status < 400 && !IsShortBody(response, m_minContentLength)) return kPass;
  return FallBack(request);
}

int HttpProxyFallbackRedirectResponseHandler::FallBack(HttpRequestHeader& request) {
  // The fallback server's own answer, and any answer after the one fallback,
  // goes to the player: nothing loops.
  if (m_fallbackServer.IsEmpty() || m_fellBack || IsOnFallbackServer(request)) return kPass;
  std::string realHost = request.QueryHeader("Host");
  if (const HttpRequestHeader* original = request.GetOriginal()) {
    request.SetRequestPath(original->GetRequestPath());
    realHost = original->QueryHeader("Host");
  }
  AddressToFallback(request, realHost, m_originalSecure);
  request.SetFallback(true);
  return kRetry;
}

int HttpProxyFallbackRedirectResponseHandler::ProcessResponseError(HttpRequestHeader& request) {
  NoteFirstCall(request);
  if (m_fallbackServer.IsEmpty() || m_fellBack || IsOnFallbackServer(request)) return kPass;
  AddressToFallback(request, request.QueryHeader("Host"), request.IsSecure());
  return kRetry;
}

void HttpProxyFallbackRedirectResponseHandler::AddressToFallback(HttpRequestHeader& request,
                                                                 const std::string& realHost, bool secure) {
  m_fellBack = true;
  request.SetHeader("Host", m_fallbackServer.ToString());
  request.SetHeader(kXRewriteHostHeader, realHost);
  // Removed first because the header is set again only for https; a copy already in the request
  // would otherwise mark a plain one as secure.
  DeleteAll(request, kXRewriteSchemaHeader);
  DropCredentials(request);
  HttpProxyXStkAuthRequestHandler::FillXStkAuthHeader(request);
  request.SetSecure(false);
  if (secure) request.SetHeader(kXRewriteSchemaHeader, "https");
}

}  // namespace quorvex
