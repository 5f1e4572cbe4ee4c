#include "mellic/HttpProxyXRewriteHostRequestHandler.h"

#include <string>

#include "base/PlatformUtil.h"
#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxySimpleContentHandler.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

namespace quorvex {

HttpProxyXRewriteHostRequestHandler::HttpProxyXRewriteHostRequestHandler(const SockAddr& fallbackServer,
                                                                         unsigned minContentLength)
    : m_fallbackServer(fallbackServer), m_minContentLength(minContentLength) {}

SmartPointer<HttpProxyXRewriteHostRequestHandler> HttpProxyXRewriteHostRequestHandler::Create() {
  return SmartPointer<HttpProxyXRewriteHostRequestHandler>(new HttpProxyXRewriteHostRequestHandler(SockAddr(), 0));
}

void HttpProxyXRewriteHostRequestHandler::SetFallbackServer(const SockAddr& server) {
  ScopeLocker locker(m_lock);
  m_fallbackServer = server;
}

void HttpProxyXRewriteHostRequestHandler::SetMinContentLength(unsigned length) {
  ScopeLocker locker(m_lock);
  m_minContentLength = length;
}

SockAddr HttpProxyXRewriteHostRequestHandler::GetFallbackServer() const {
  ScopeLocker locker(m_lock);
  return m_fallbackServer;
}

unsigned HttpProxyXRewriteHostRequestHandler::GetMinContentLength() const {
  ScopeLocker locker(m_lock);
  return m_minContentLength;
}

int HttpProxyXRewriteHostRequestHandler::ProcessRequest(HttpRequestHeader& request, HttpResponseHeader&,
                                                        SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                        SmartPointer<HttpProxyContentHandler>* contentHandler) {
  const auto end = request.GetHeaders().end();
  if (request.FindHeader("Host") == end || request.FindHeader(kXRewriteHostHeader) == end) return kNotTaken;
  if (!HttpProxyXStkAuthRequestHandler::HasValidXStkAuthHeader(request)) {
    DebugStringPrintf("[HttpProxyXRewriteHostRequestHandler] rewrite headers without a valid proof: not honoured");
    return kNotTaken;
  }
  request.SetHeader("Host", request.QueryHeader(kXRewriteHostHeader));
  request.DeleteHeader(kXRewriteHostHeader);
  if (request.FindHeader(kXRewriteSchemaHeader) != request.GetHeaders().end()) {
    std::string scheme = request.QueryHeader(kXRewriteSchemaHeader);
    scheme.erase(scheme.find_last_not_of(" \t") + 1);
    if (scheme == "https") request.SetSecure(true);
    request.DeleteHeader(kXRewriteSchemaHeader);
  }
  request.DeleteHeader(kXStkAuthHeader);
  // A later fallback from here names the real host, not this proxy.
  request.SetOriginal(request);

  const SockAddr fallbackServer = GetFallbackServer();
  if (fallbackServer.IsEmpty()) {
    *responseHandler = SmartPointer<HttpProxyResponseHandler>(HttpProxyLocalRedirectResponseHandler::Create());
  } else {
    *responseHandler = SmartPointer<HttpProxyResponseHandler>(
        HttpProxyFallbackRedirectResponseHandler::Create(fallbackServer, GetMinContentLength(), false));
  }
  *contentHandler = SmartPointer<HttpProxyContentHandler>(HttpProxySimpleContentHandler::Create());
  return kForward;
}

}  // namespace quorvex
