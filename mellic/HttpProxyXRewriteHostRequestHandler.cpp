#include "mellic/HttpProxyXRewriteHostRequestHandler.h"

#include <string>

#include "base/PlatformUtil.h"
#include "mellic/HttpProxyRedirectResponseHandler.h"
#include "mellic/HttpProxyXStkAuthRequestHandler.h"

namespace quorvex {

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

  ForwardHandlers(false, responseHandler, contentHandler);
  return kForward;
}

}  // namespace quorvex
