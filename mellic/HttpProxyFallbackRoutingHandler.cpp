/*
 * Picks the response and content handlers for a forwarded request from two settings that may
 * change while requests are running. Each accessor holds the lock for a single field and works on
 * a copy, so no lock is held while handlers are created.
 */
#include "mellic/HttpProxyFallbackRoutingHandler.h"

#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxySimpleContentHandler.h"

namespace quorvex {

void HttpProxyFallbackRoutingHandler::SetFallbackServer(const SockAddr& server) {
  ScopeLocker locker(m_lock);
  m_fallbackServer = server;
}

void HttpProxyFallbackRoutingHandler::SetMinContentLength(unsigned length) {
  ScopeLocker locker(m_lock);
  m_minContentLength = length;
}

SockAddr HttpProxyFallbackRoutingHandler::GetFallbackServer() const {
  ScopeLocker locker(m_lock);
  return m_fallbackServer;
}

unsigned HttpProxyFallbackRoutingHandler::GetMinContentLength() const {
  ScopeLocker locker(m_lock);
  return m_minContentLength;
}

void HttpProxyFallbackRoutingHandler::ForwardHandlers(bool forceFallback,
                                                      SmartPointer<HttpProxyResponseHandler>* responseHandler,
                                                      SmartPointer<HttpProxyContentHandler>* contentHandler) const {
  // One copy serves both the emptiness test and the handler, so a concurrent SetFallbackServer
  // can't split them. The threshold is read under a separate lock and may be newer. Without a
  // server, forceFallback has no effect.
  const SockAddr fallbackServer = GetFallbackServer();
  if (fallbackServer.IsEmpty()) {
    *responseHandler = SmartPointer<HttpProxyResponseHandler>(HttpProxyLocalRedirectResponseHandler::Create());
  } else {
    *responseHandler = SmartPointer<HttpProxyResponseHandler>(
        HttpProxyFallbackRedirectResponseHandler::Create(fallbackServer, GetMinContentLength(), forceFallback));
  }
  *contentHandler = SmartPointer<HttpProxyContentHandler>(HttpProxySimpleContentHandler::Create());
}

}  // namespace quorvex
