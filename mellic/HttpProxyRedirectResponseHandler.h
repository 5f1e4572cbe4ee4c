#pragma once

#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

// Headers that carry the real authority and scheme of a request sent to a
// fallback server.
extern const char* const kXRewriteHostHeader;
extern const char* const kXRewriteSchemaHeader;

// Follows upstream redirects inside the proxy: the request is rewritten to
// the target and sent again, so the player never sees the 3xx answer.
// Redirects from https to http are refused, and at most kMaxRedirects are
// followed for one request; a redirect to another origin drops the
// request's cookies and credentials.
// One per request exchange, created by the request handler that took the
// request and held by its channel; proxy thread only.
class HttpProxyLocalRedirectResponseHandler : public HttpProxyResponseHandler {
 public:
  static constexpr int kMaxRedirects = 10;

  static SmartPointer<HttpProxyLocalRedirectResponseHandler> Create();

  int ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) override;

  // Removes every header that would hand the user's identity to another
  // party: Cookie, Authorization and Proxy-Authorization.
  static void DropCredentials(HttpRequestHeader& request);

 protected:
  enum class Redirect {
    kNone,      // not a redirect that can be followed here
    kFollowed,  // the request now names the target
    kRefused,   // a downgrade to http, or one redirect too many
    kNoHost,    // an absolute target for a request without a Host header
  };
  Redirect FollowRedirect(HttpRequestHeader& request, const HttpResponseHeader& response);

 private:
  int m_redirects = 0;
};

// The local-redirect handler that also sends the request to a fallback
// server when the upstream cannot be reached, answers with an error or with
// a body shorter than the minimum content length (with forceFallback: every
// answer outside 200-299). The fallback request names the real authority and
// scheme in kXRewriteHostHeader and kXRewriteSchemaHeader, carries a proof of
// origin, and never carries cookies or credentials (the fallback connection
// is plain). A request falls back at most once.
// One per request exchange; proxy thread only.
class HttpProxyFallbackRedirectResponseHandler : public HttpProxyLocalRedirectResponseHandler {
 public:
  static SmartPointer<HttpProxyFallbackRedirectResponseHandler> Create(const SockAddr& fallbackServer,
                                                                       unsigned minContentLength,
                                                                       bool forceFallback);

  int ProcessResponse(HttpRequestHeader& request, HttpResponseHeader& response) override;
  int ProcessResponseError(HttpRequestHeader& request) override;

  // Content-Length above 0 and below minContentLength, unless a
  // Content-Range agrees with it.
  static bool IsShortBody(const HttpResponseHeader& response, unsigned minContentLength);

 protected:
  HttpProxyFallbackRedirectResponseHandler(const SockAddr& fallbackServer, unsigned minContentLength,
                                           bool forceFallback);

 private:
  void NoteFirstCall(const HttpRequestHeader& request);
  bool IsOnFallbackServer(const HttpRequestHeader& request) const;
  // Back to the path and host of the request as first taken.
  int FallBack(HttpRequestHeader& request);
  void AddressToFallback(HttpRequestHeader& request, const std::string& realHost, bool secure);

  const SockAddr m_fallbackServer;
  const unsigned m_minContentLength;
  const bool m_forceFallback;
  bool m_called = false;
  bool m_originalSecure = false;
  bool m_fellBack = false;
};

}  // namespace quorvex
