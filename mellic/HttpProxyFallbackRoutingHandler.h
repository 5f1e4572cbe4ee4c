#pragma once

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/thread/Lock.h"
#include "mellic/HttpProxy.h"

namespace quorvex {

// What the request handlers that forward a rebuilt request share: the cloud
// fallback server and the smallest content worth a fallback, and the choice
// of handlers for the forwarded request (redirects followed locally, or
// failures sent on to the fallback server when one is set).
//
// Threads: the setters on the owner's thread, the getters and
// ForwardHandlers on the proxy thread; a request takes the values current
// when it is handled. Ownership: counted, like every request handler.
class HttpProxyFallbackRoutingHandler : public HttpProxyRequestHandler {
 public:
  void SetFallbackServer(const SockAddr& server);
  void SetMinContentLength(unsigned length);
  SockAddr GetFallbackServer() const;
  unsigned GetMinContentLength() const;

 protected:
  HttpProxyFallbackRoutingHandler(const SockAddr& fallbackServer, unsigned minContentLength)
      : m_fallbackServer(fallbackServer), m_minContentLength(minContentLength) {}

  // Sets the handlers of a request about to be forwarded; forceFallback
  // sends it to the fallback server without trying the origin's answer.
  void ForwardHandlers(bool forceFallback, SmartPointer<HttpProxyResponseHandler>* responseHandler,
                       SmartPointer<HttpProxyContentHandler>* contentHandler) const;

 private:
  mutable Lock m_lock;
  SockAddr m_fallbackServer GUARDED_BY(m_lock);
  unsigned m_minContentLength GUARDED_BY(m_lock) = 0;
};

}  // namespace quorvex
