#pragma once

#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/SockAddr.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyRewriteUrlRequestHandler.h"
#include "mellic/HttpProxyXRewriteHostRequestHandler.h"

namespace quorvex {

// Turns remote media URLs into local ones on an in-process HttpProxy whose
// chain holds the host-rewrite handler, then the URL-rewrite handler. The
// proxy starts with the first local URL and keeps its port across
// PrepareLocalProxyURL calls.
//
// Threads: main thread (the owner's thread); Shutdown and Restart return
// before the proxy thread carried them out. Ownership: counted. Instance()
// is held to process exit; a server from Create dies with its last
// reference once its proxy is stopped (a started proxy keeps itself).
class HttpLocalProxyServer : public SmartObjectBase {
 public:
  static SmartPointer<HttpLocalProxyServer> Instance();
  static SmartPointer<HttpLocalProxyServer> Create();

  // The fallback server and the minimum content length for requests
  // accepted from now on; an empty address means no fallback.
  void SetFallbackServer(const SockAddr& server, unsigned minContentLength);
  void SetConnectTimeout(int milliseconds);
  // Not owned: the caller keeps it alive as long as the server.
  void SetProxyDelegate(HttpProxyDelegate* delegate);

  // False (and localUrl cleared) when the proxy is not listening.
  bool PrepareLocalProxyURL(const std::string& remoteUrl, std::string& localUrl);
  bool PrepareLocalProxyURL(const std::string& remoteUrl, const std::string& cookie,
                            const std::string& extraHeaders, std::string& localUrl, bool forceFallback);

  bool Shutdown();
  // False when the proxy is not started; else the proxy's answer.
  bool Restart();
  // Empty until the proxy is started.
  SockAddr GetServerAddr() const;

  SmartPointer<HttpProxy> GetProxyForTesting() const { return m_proxy; }

 protected:
  HttpLocalProxyServer();
  ~HttpLocalProxyServer() override;

 private:
  SmartPointer<HttpProxy> m_proxy;
  SmartPointer<HttpProxyXRewriteHostRequestHandler> m_hostRewriteHandler;
  SmartPointer<HttpProxyRewriteUrlRequestHandler> m_urlRewriteHandler;
};

}  // namespace quorvex
