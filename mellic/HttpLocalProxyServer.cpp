/*
 * Puts a local proxy in front of remote media: it wires two request handlers into one HttpProxy
 * and hands out loopback URLs built from remote ones. Settings go straight to the proxy or to both
 * handlers, and asking for a local URL starts the listener. Whether a URL can be given out rests
 * on the proxy's listen address, so no running state is kept here.
 */
#include "mellic/HttpLocalProxyServer.h"

namespace quorvex {

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";

}  // namespace

SmartPointer<HttpLocalProxyServer> HttpLocalProxyServer::Instance() {
  static SmartPointer<HttpLocalProxyServer> s_instance = Create();
  return s_instance;
}

SmartPointer<HttpLocalProxyServer> HttpLocalProxyServer::Create() {
  return SmartPointer<HttpLocalProxyServer>(new HttpLocalProxyServer());
}

HttpLocalProxyServer::HttpLocalProxyServer()
    : m_proxy(HttpProxy::Create()),
      m_hostRewriteHandler(HttpProxyXRewriteHostRequestHandler::Create()),
      m_urlRewriteHandler(HttpProxyRewriteUrlRequestHandler::Create()) {
  // HttpProxy asks its handlers in the order they were added and stops at the first that takes a
  // request, so swapping these two lines changes which one wins.
  m_proxy->AddRequestHandler(m_hostRewriteHandler);
  m_proxy->AddRequestHandler(m_urlRewriteHandler);
  // The URLs it hands out (PrepareLocalProxyURL) are the only ones of it a
  // page's media source may name.
  m_proxy->SetServedPaths(HttpProxyRewriteUrlRequestHandler::ServedPathPrefixes());
}

HttpLocalProxyServer::~HttpLocalProxyServer() = default;

void HttpLocalProxyServer::SetFallbackServer(const SockAddr& server, unsigned minContentLength) {
  m_hostRewriteHandler->SetFallbackServer(server);
  m_urlRewriteHandler->SetFallbackServer(server);
  m_hostRewriteHandler->SetMinContentLength(minContentLength);
  m_urlRewriteHandler->SetMinContentLength(minContentLength);
}

void HttpLocalProxyServer::SetConnectTimeout(int milliseconds) { m_proxy->SetConnectTimeout(milliseconds); }

void HttpLocalProxyServer::SetProxyDelegate(HttpProxyDelegate* delegate) { m_proxy->SetDelegate(delegate); }

bool HttpLocalProxyServer::PrepareLocalProxyURL(const std::string& remoteUrl, std::string& localUrl) {
  return PrepareLocalProxyURL(remoteUrl, "", "", localUrl, false);
}

bool HttpLocalProxyServer::PrepareLocalProxyURL(const std::string& remoteUrl, const std::string& cookie,
                                                const std::string& extraHeaders, std::string& localUrl,
                                                bool forceFallback) {
  // Start does nothing on a proxy that already listens.
  m_proxy->Start();
  // Start also answers false when the proxy already listens, so its result is ignored and the
  // address decides.
  const SockAddr address = m_proxy->GetListenAddress();
  if (address.IsEmpty()) {
    localUrl.clear();
    return false;
  }
  localUrl = HttpProxyRewriteUrlRequestHandler::BuildURL(kLoopbackHost, address.Port(), remoteUrl, cookie,
                                                         extraHeaders, forceFallback);
  return true;
}

bool HttpLocalProxyServer::Shutdown() { return m_proxy->Stop(); }

bool HttpLocalProxyServer::Restart() {
  // Off the proxy thread, HttpProxy::Restart answers true as soon as the work is posted; this
  // check is what reports a stopped proxy.
  if (!m_proxy->IsStarted()) return false;
  return m_proxy->Restart();
}

SockAddr HttpLocalProxyServer::GetServerAddr() const { return m_proxy->GetListenAddress(); }

}  // namespace quorvex
