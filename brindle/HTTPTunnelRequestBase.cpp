/*
 * Opens the connection for a tunnel request, directly or through proxies, sends the request head
 * and reports the end. StartConnection posts the first step to the socket thread, where the others
 * follow: a direct connect, or a proxy connect and a TLS handshake, leads to OnConnectCompleted,
 * then to SendHead and the derived class's OnHeadSent. Callbacks and posted steps carry a
 * RequestHold, so the request stays alive while work is outstanding. Failures meet in ReportEnd,
 * which takes effect once.
 */
#include "brindle/HTTPTunnelRequestBase.h"

#include <stdexcept>
#include <utility>

#include "base/net/HostAddr.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/system/FileSystem.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

// A reference on the request, held by whatever will run one of its steps.
class HTTPTunnelRequestBase::RequestHold {
 public:
  explicit RequestHold(HTTPTunnelRequestBase* request) : m_request(request) { m_request->RequestAddRef(); }
  // The moved-from hold is emptied, so a closure can be moved about and still release its
  // reference exactly once.
  RequestHold(RequestHold&& other) noexcept : m_request(std::exchange(other.m_request, nullptr)) {}
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;
  ~RequestHold() {
    if (m_request) m_request->RequestRelease();
  }

 private:
  HTTPTunnelRequestBase* m_request;
};

HTTPTunnelRequestBase::HTTPTunnelRequestBase(const char* proxyAbortMessage)
    : m_proxyAbortMessage(proxyAbortMessage) {
  // Made on the tunnel's thread; lives on the socket thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

HTTPTunnelRequestBase::~HTTPTunnelRequestBase() = default;

// The step may capture the bare request pointer, because the hold in the same closure keeps the
// request counted. A callback dropped without running releases it too.
SocketStreamCallback HTTPTunnelRequestBase::NewCallback(Callback<void(long)> step) {
  // Holds a reference on the request until the callback goes.
  return [hold = RequestHold(this), step = std::move(step)](SocketStream* /*stream*/,
                                                            long result) mutable { step(result); };
}

void HTTPTunnelRequestBase::PostStep(Closure step) {
  // The request stays alive until the step has run or was dropped.
  m_thread->PostClosure(FROM_HERE, [hold = RequestHold(this), step = std::move(step)]() mutable { step(); });
}

void HTTPTunnelRequestBase::PostDelayedStep(int delayMs, Closure step) {
  // A negative delay becomes 0; cast directly, -5 would turn into a wait of 4294967291 ms.
  m_thread->PostDelayedClosure(FROM_HERE, [hold = RequestHold(this), step = std::move(step)]() mutable { step(); },
                               static_cast<uint32_t>(delayMs > 0 ? delayMs : 0));
}

// True means only that the first step was posted; the outcome reaches the data stream later. A
// refused start leaves m_started unset, so it can be tried again once the settings are right.
bool HTTPTunnelRequestBase::StartConnection(bool hasDataStream) {
  if (m_started || !hasDataStream || !m_thread) return false;
  // OnProxyConnectCompleted puts TLS on every proxied connection, so a URL with another scheme
  // cannot be served that way.
  if (!m_proxies.empty() && m_url.GetScheme() != "https") {
    DebugStringPrintf("%s", m_proxyAbortMessage);
    return false;
  }
  m_started = true;
  // The connection objects are made on the socket thread, which alone
  // touches them from here on.
  if (m_proxies.empty()) {
    PostStep([this] { DoConnect(); });
  } else {
    PostStep([this] { DoProxyConnect(); });
  }
  return true;
}

// Makes an unconnected TLS client stream, or, given a socket, one around a connection that is
// already up. Null means it could not be made or configured, which the callers report as
// ERR_SECURITY.
SmartPointer<SocketStream> HTTPTunnelRequestBase::MakeTlsStream(Socket* socket) {
  SmartPointer<SecureSocketStreamMac> tls;
  try {
    tls = socket ? SecureSocketStreamMac::CreateFromSocket(*socket, m_thread.get(),
                                                           SecureSocketStreamMac::kClientEndpoint,
                                                           SocketStream::STATE_CONNECTED)
                 : SecureSocketStreamMac::Create(m_thread.get(),
                                                 SecureSocketStreamMac::kClientEndpoint);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  // A CA file or peer name that cannot be applied fails the connection
  // rather than leaving a weaker check in place.
  if (!m_caFile.empty() && !tls->UseCAFile(FileSystem::PathString(m_caFile))) return nullptr;
  // The certificate must carry the configured name, else the URL's host
  // (also over a proxy, where the TLS stream never learns the host itself).
  std::string name = m_serverName;
  if (name.empty()) {
    HostAddr server;
    if (server.FromString(m_url.GetHost())) name = server.HostName();
    // An IPv6 address in brackets is reduced to the address itself, [::1] to ::1. The size check
    // keeps a single character from being cut.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
  }
  if (name.empty() || !tls->SetPeerDomainName(name)) return nullptr;
  if (m_allowCertificateError) {
    DebugStringPrintf("[BrindleSocketStream] certificate errors allowed for %s",
                      m_url.GetHost().c_str());
    tls->SetIgnoreCertificateErrors(true);
  }
  return SmartPointer<SocketStream>(tls.get());
}

void HTTPTunnelRequestBase::DoConnect() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (IsStopped()) {
    ReportEnd(SocketErrorCode::ERR_SHUTDOWN);
    return;
  }
  m_socket = m_url.GetScheme() == "https" ? MakeTlsStream(nullptr) : SocketStream::Create(m_thread.get());
  if (!m_socket) {
    ReportEnd(SocketErrorCode::ERR_SECURITY);
    return;
  }
  HostAddr server;
  server.FromString(m_url.GetHost());
  const long result =
      m_socket->Connect(server, NewCallback([this](long r) { OnConnectCompleted(r); }));
  // A connect that finishes at once is handled here, a pending one by the callback; both go on in
  // OnConnectCompleted.
  if (result != SocketErrorCode::ERR_IO_PENDING) OnConnectCompleted(result);
}

void HTTPTunnelRequestBase::DoProxyConnect() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (IsStopped()) {
    ReportEnd(SocketErrorCode::ERR_SHUTDOWN);
    return;
  }
  m_proxyStream = ProxySocketStream::Create(m_proxies, m_thread.get());
  if (!m_proxyStream) {
    ReportEnd(SocketErrorCode::ERR_FAILED);
    return;
  }
  HostAddr server;
  server.FromString(m_url.GetHost());
  const long result = m_proxyStream->Connect(
      server, NewCallback([this](long r) { OnProxyConnectCompleted(r); }));
  if (result != SocketErrorCode::ERR_IO_PENDING) OnProxyConnectCompleted(result);
}

void HTTPTunnelRequestBase::OnProxyConnectCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The local reference keeps the proxy stream usable after the member is cleared below, where its
  // challenges or its socket are still needed.
  SmartPointer<ProxySocketStream> proxy = m_proxyStream;
  if (!proxy) return;
  // A stop that came while the proxy was connecting turns success into a shutdown, so no TLS
  // handshake is begun for it.
  if (result == SocketErrorCode::ERR_OK && IsStopped()) {
    proxy->Shutdown();
    result = SocketErrorCode::ERR_SHUTDOWN;
  }
  if (result != SocketErrorCode::ERR_OK) {
    m_proxyStream = nullptr;
    // The challenges go out first, because ReportEnd lets the data stream go and nothing could be
    // passed to it afterwards.
    if (result == SocketErrorCode::ERR_PROXY_AUTH) ReportProxyAuth(proxy->GetProxyAuthRequests());
    ReportEnd(result);
    return;
  }
  // The proxy's tunnel becomes the TLS stream's connection.
  const int handle = proxy->GetSocket().GetHandle();
  // The handle was read above, while the proxy stream still had the socket; detaching then keeps
  // the connection open when that stream goes.
  proxy->Detach();
  m_proxyStream = nullptr;
  if (handle < 0) {
    ReportEnd(SocketErrorCode::ERR_FAILED);
    return;
  }
  Socket socket(handle);
  m_socket = MakeTlsStream(&socket);
  if (!m_socket) {
    ReportEnd(SocketErrorCode::ERR_SECURITY);
    return;
  }
  // The cast holds because MakeTlsStream makes no other type of stream.
  auto* tls = static_cast<SecureSocketStreamMac*>(m_socket.get());
  const long started = tls->ReInit(SecureSocketStreamMac::kClientEndpoint,
                                   NewCallback([this](long r) { OnProxyHandshakeCompleted(r); }));
  if (started != SocketErrorCode::ERR_IO_PENDING) {
    // Posted like the result in OnProxyHandshakeCompleted, so the head is sent from a task of its
    // own and not from inside the TLS stream's call.
    PostStep([this, started] { OnConnectCompleted(started); });
  }
}

void HTTPTunnelRequestBase::OnProxyHandshakeCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  PostStep([this, result] { OnConnectCompleted(result); });
}

bool HTTPTunnelRequestBase::StopConnection() {
  if (!m_started) return false;
  // Set before the step is posted, so steps already queued ahead of DoStop see the stop and do not
  // begin new work. Stopping again is harmless and also returns true.
  m_stopped.store(true, std::memory_order_release);
  if (IsOnSocketThread()) {
    DoStop();
  } else {
    PostStep([this] { DoStop(); });
  }
  return true;
}

void HTTPTunnelRequestBase::DoStop() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // The local references keep the streams alive through Shutdown even if a callback it sets off
  // clears the members.
  if (SmartPointer<SocketStream> socket = m_socket) socket->Shutdown();
  if (SmartPointer<ProxySocketStream> proxy = m_proxyStream) proxy->Shutdown();
  OnStopped();
}

void HTTPTunnelRequestBase::SendHead(const std::string& head) {
  m_head.Clear();
  m_head.PushBack(head.data(), static_cast<uint32_t>(head.size()));
  // The iterator is a member because sending may take several rounds; m_head must stay unchanged
  // until the iterator reaches its end.
  m_headIterator = m_head.GetIterator();
  SendRestOfHead();
}

void HTTPTunnelRequestBase::SendRestOfHead() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  while (!m_headIterator.IsEnd()) {
    if (IsStopped() || !m_socket) {
      ReportEnd(SocketErrorCode::ERR_SHUTDOWN);
      return;
    }
    // Send moves the iterator by what it took, so each round offers only the rest, and the loop
    // ends when nothing remains.
    const long sent = m_socket->Send(m_headIterator, m_headIterator.GetRemainSize(),
                                     NewCallback([this](long r) { OnSendHeadCompleted(r); }));
    if (sent == SocketErrorCode::ERR_IO_PENDING) return;
    if (sent < 0) {
      ReportEnd(sent);
      return;
    }
    if (sent == 0) {
      // Nothing moved: try again from the loop rather than spin here.
      PostStep([this] { SendRestOfHead(); });
      return;
    }
  }
  OnHeadSent();
}

void HTTPTunnelRequestBase::OnSendHeadCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (result < 0) {
    ReportEnd(result);
    return;
  }
  // The count is not needed: the iterator shows what is left, and SendRestOfHead either sends it
  // or goes on to OnHeadSent.
  SendRestOfHead();
}

void HTTPTunnelRequestBase::ReportEnd(long code) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended) return;
  // Set before the calls below, since both can lead back here; a nested call then returns at once
  // and the first code is the one reported.
  m_ended = true;
  // Reported once; the data stream's reference goes right after.
  CloseDataStream(code);
  // Shut down after the report, so errors from operations this cancels cannot replace the code
  // given to the data stream.
  if (SmartPointer<SocketStream> socket = m_socket) socket->Shutdown();
}

void HTTPTunnelRequestBase::OnConnectCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended) return;
  // The connection may have come up just as Stop was called; no head is sent then, and the end is
  // reported as a shutdown.
  if (result == SocketErrorCode::ERR_OK && IsStopped()) result = SocketErrorCode::ERR_SHUTDOWN;
  if (result != SocketErrorCode::ERR_OK) {
    ReportEnd(result);
    return;
  }
  SendHead(RequestHead());
}

}  // namespace quorvex
