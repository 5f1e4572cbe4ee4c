#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartPointer.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/net/UrlParser.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

// The connection set-up shared by the tunnel's downlink and uplink requests:
// a TLS stream to the tunnel server (a plain stream for a URL that is not
// "https"), or TLS over a tunnel that a proxy stream made; then one request
// head sent on it. The request deriving from it provides its reference
// count and reports to its data stream.
//
// Threads: configuration and Start run on the thread that makes the
// tunnel; every later step runs on the socket thread (checked by m_sequence,
// bound at the first step). Stop may come from any thread. Ownership: the
// deriving request is counted; every pending socket operation and posted
// step holds a reference on it, so it dies once its last one has ended and
// its owner let go.
class HTTPTunnelRequestBase {
 public:
  HTTPTunnelRequestBase(const HTTPTunnelRequestBase&) = delete;
  HTTPTunnelRequestBase& operator=(const HTTPTunnelRequestBase&) = delete;

 protected:
  // proxyAbortMessage: logged when proxies are given for a URL that is not
  // "https".
  explicit HTTPTunnelRequestBase(const char* proxyAbortMessage);
  virtual ~HTTPTunnelRequestBase();

  // Reference counting of the request object.
  virtual void RequestAddRef() const = 0;
  virtual void RequestRelease() const = 0;
  // Hands the proxy's challenges to the data stream.
  virtual void ReportProxyAuth(const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) = 0;
  // Tells the data stream the request ended with code and lets go of it.
  virtual void CloseDataStream(long code) = 0;
  // The head to send once the connection stands.
  virtual std::string RequestHead() const = 0;
  // The whole head left; socket thread.
  virtual void OnHeadSent() = 0;
  // Stop has shut the connection down; socket thread.
  virtual void OnStopped() {}

  void StoreRequestURL(const std::string& url) { m_url.FromString(url); }
  void StoreThread(SocketThread* thread) { m_thread = thread; }
  void StoreCACertificateFile(const std::string& path) { m_caFile = path; }
  void StoreServerName(const std::string& name) { m_serverName = name; }
  void StoreAllowCertificateError(bool allow) { m_allowCertificateError = allow; }
  void StoreProxySettings(const std::vector<ProxySocketStream::ProxySetting>& proxies) {
    m_proxies = proxies;
  }

  // False when already started or without a data stream or thread;
  // otherwise the first connection step is posted to the socket thread.
  bool StartConnection(bool hasDataStream);
  // Shuts the connection (or the proxy connect) down on the socket thread;
  // false when never started.
  bool StopConnection();
  bool IsStarted() const { return m_started; }
  bool IsStopped() const { return m_stopped.load(std::memory_order_acquire); }
  bool IsOnSocketThread() const { return m_thread && m_thread->IsCurrentThread(); }

  // Sends head from the request-head stream; OnHeadSent or ReportEnd follow.
  void SendHead(const std::string& head);
  // Reports the end to the data stream (once), lets go of it and shuts the
  // connection down: an ended request keeps none open.
  void ReportEnd(long code);
  // The connection stands (0) or could not be made: sends the head or ends
  // the request; socket thread.
  void OnConnectCompleted(long result);

  // A socket callback that keeps the request alive until it is dropped.
  SocketStreamCallback NewCallback(Callback<void(long)> step);
  // Runs step on the socket thread, the request kept alive meanwhile.
  void PostStep(Closure step);
  // The same after delayMs.
  void PostDelayedStep(int delayMs, Closure step);

  UrlParser m_url;
  SmartPointer<SocketThread> m_thread;
  std::string m_caFile;
  std::string m_serverName;
  bool m_allowCertificateError = false;
  std::vector<ProxySocketStream::ProxySetting> m_proxies;
  SmartPointer<ProxySocketStream> m_proxyStream;
  SmartPointer<SocketStream> m_socket;
  BlockStream m_head;
  BlockStream::Iterator m_headIterator;
  // The end was reported; nothing more reaches the data stream.
  bool m_ended = false;
  // The socket thread, once the first step ran there.
  QV_SEQUENCE_CHECKER(m_sequence);

 private:
  class RequestHold;

  void DoConnect();
  void DoProxyConnect();
  void OnProxyConnectCompleted(long result);
  void OnProxyHandshakeCompleted(long result);
  void DoStop();
  void SendRestOfHead();
  void OnSendHeadCompleted(long result);
  // A client-end TLS stream over socket (or a fresh one when socket is null)
  // with the CA file, peer name and certificate-error setting applied; null
  // when it cannot be made or configured.
  SmartPointer<SocketStream> MakeTlsStream(Socket* socket);

  const char* const m_proxyAbortMessage;
  bool m_started = false;
  std::atomic<bool> m_stopped{false};
};

}  // namespace quorvex
