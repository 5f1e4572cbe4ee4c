#pragma once

#include "base/memory/SmartPointer.h"
#include "base/net/HttpHeader.h"
#include "base/net/SockAddr.h"
#include "base/thread/Lock.h"
#include "mellic/HttpProxyFallbackRoutingHandler.h"

namespace quorvex {

// The receiving end of the fallback road: a request that another proxy sent
// here with the real authority in "X-Rewrite-Host" (and "https" in
// "X-Rewrite-Schema") is restored and forwarded to the real host. The
// rewrite headers are honoured only beside a valid proof of origin, and only
// what the proof covers is: of the lines after it, the scheme line alone is
// kept (its form checked), the rest dropped. The proof and the rewrite
// headers do not travel on.
//
// Threads: the setters on the owner's thread, ProcessRequest on the proxy
// thread; a request takes the values current when it is handled.
// Ownership: counted; held by its proxy's chain and by the front end.
class HttpProxyXRewriteHostRequestHandler : public HttpProxyFallbackRoutingHandler {
 public:
  HttpProxyXRewriteHostRequestHandler(const SockAddr& fallbackServer, unsigned minContentLength);

  static SmartPointer<HttpProxyXRewriteHostRequestHandler> Create();

  int ProcessRequest(HttpRequestHeader& request, HttpResponseHeader& response,
                     SmartPointer<HttpProxyResponseHandler>* responseHandler,
                     SmartPointer<HttpProxyContentHandler>* contentHandler) override;
};

}  // namespace quorvex
