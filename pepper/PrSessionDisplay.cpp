#include "pepper/PrSessionDisplay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/net/ServerAddressManager.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "base/thread/WaitableEvent.h"
#include "brindle/BrindleSocketStream.h"
#include "protocol/RepDebug.h"
#include "protocol/RepSocketContext.h"

namespace quorvex {

namespace {

struct Settings {
  Lock lock;
  HostAddr tunnel GUARDED_BY(lock);
  bool allowCertificateError GUARDED_BY(lock) = false;
  DestinationAllowance destinations GUARDED_BY(lock);
};

Settings& GetSettings() {
  static Settings* settings = new Settings;
  return *settings;
}

HostAddr TunnelAddress() {
  Settings& settings = GetSettings();
  ScopeLocker locker(settings.lock);
  return settings.tunnel;
}

// Certificate errors pass only in debug builds, each connection logged.
bool CertificateErrorsAllowed(const HostAddr& host) {
  bool allow = false;
  {
    Settings& settings = GetSettings();
    ScopeLocker locker(settings.lock);
    allow = settings.allowCertificateError;
  }
  if (!allow) return false;
#ifdef NDEBUG
  DebugStringPrintf("WARNING! PrSessionDisplay ignores the certificate-error setting for Pepper Host %s: "
                    "release builds verify every host.",
                    host.ToString().c_str());
  return false;
#else
  DebugStringPrintf("WARNING! PrSessionDisplay accepts certificate errors of Pepper Host %s (debug build).",
                    host.ToString().c_str());
  return true;
#endif
}

bool SameProxies(const std::vector<ProxySocketStream::ProxySetting>& a,
                 const std::vector<ProxySocketStream::ProxySetting>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Lock& PrSessionDisplay::MapLock() {
  static Lock* lock = new Lock;
  return *lock;
}

PrSessionDisplay::SessionMap& PrSessionDisplay::Sessions() {
  static SessionMap* sessions = new SessionMap;
  return *sessions;
}

PrSessionDisplayProfiler& PrSessionDisplay::GetProfiler() {
  static PrSessionDisplayProfiler* profiler = new PrSessionDisplayProfiler;
  return *profiler;
}

void PrSessionDisplay::SetUseHttpTunnel(const HostAddr& address) {
  Settings& settings = GetSettings();
  ScopeLocker locker(settings.lock);
  settings.tunnel = address;
}

void PrSessionDisplay::SetDestinationAllowance(const DestinationAllowance& allowance) {
  Settings& settings = GetSettings();
  ScopeLocker locker(settings.lock);
  settings.destinations = allowance;
}

void PrSessionDisplay::AllowCertificateError(bool allow) {
  Settings& settings = GetSettings();
  ScopeLocker locker(settings.lock);
  settings.allowCertificateError = allow;
}

void PrSessionDisplay::EnableNetworkProfile(bool enable) { GetProfiler().SetEnabled(enable); }

void PrSessionDisplay::GetNetworkSpeed(unsigned long* sent, unsigned long* received) {
  GetProfiler().GetNetworkSpeed(sent, received);
}

void PrSessionDisplay::GetNetworkIOBytes(unsigned long* sent, unsigned long* received) {
  GetProfiler().GetNetworkIOBytes(sent, received);
}

SmartPointer<PrSessionDisplay> PrSessionDisplay::Create(const HostAddr& host, const std::string& sessionId,
                                                        const std::vector<ProxySocketStream::ProxySetting>& proxies,
                                                        bool hostFromServer) {
  if (sessionId.size() > kMaxSessionIdLength) {
    DebugStringPrintf("WARNING! PrSessionDisplay refuses a plug-in session id of %zu bytes for Pepper Host %s "
                      "(at most %zu).",
                      sessionId.size(), host.ToString().c_str(), kMaxSessionIdLength);
    return nullptr;
  }
  ScopeLocker locker(MapLock());
  SessionMap& sessions = Sessions();
  const SessionKey key(host, sessionId);
  auto found = sessions.find(key);
  if (found != sessions.end() && SameProxies(found->second->m_proxies, proxies) &&
      found->second->m_hostFromServer == hostFromServer) {
    // Under the map lock, which the grace period's close takes first: a
    // session found here is kept.
    ScopeLocker sessionLocker(found->second->m_lock);
    ++found->second->m_users;
    return found->second;
  }
  // Each session is a thread and a connection: a server gets a bounded
  // number (a replacement takes its predecessor's place).
  if (found == sessions.end() && sessions.size() >= kMaxSessions) {
    DebugStringPrintf("WARNING! PrSessionDisplay refuses a plug-in session for Pepper Host %s: %zu sessions are "
                      "open.",
                      host.ToString().c_str(), sessions.size());
    return nullptr;
  }
  SmartPointer<PrSessionDisplay> session(new PrSessionDisplay(host, sessionId, proxies, hostFromServer));
  session->SetState(kStateConnecting);
  sessions[key] = session;
  session->m_thread->PostClosure(FROM_HERE, BindSmart(session.get(), &PrSessionDisplay::DoSocketConnect));
  return session;
}

PrSessionDisplay::PrSessionDisplay(const HostAddr& host, const std::string& sessionId,
                                   const std::vector<ProxySocketStream::ProxySetting>& proxies, bool hostFromServer)
    : m_thread(SocketThread::Create("SocketThread")),
      m_host(host),
      m_proxies(proxies),
      m_sessionId(sessionId),
      m_hostFromServer(hostFromServer),
      m_context(RepSocketContext::CreateSocketClientContext(0)) {
  m_thread->Start();
}

PrSessionDisplay::~PrSessionDisplay() {
  // Shutting the stream down below may report its connect.
  InvalidateWeakBindings();
  GetProfiler().RemoveSession(this);
  SmartPointer<FastEventChannelClient> client;
  {
    ScopeLocker locker(m_lock);
    client.swap(m_fastEventChannelClient);
  }
  if (client) client->Delete();
  if (m_observing) {
    m_context->UnregisterCallback(this);
    m_context->Detach();
  }
  if (m_stream) m_stream->Shutdown();
  if (m_thread->IsCurrentThread()) {
    // The loop ends after this pass; its own reference keeps it until then.
    m_thread->OnStopped();
  } else {
    m_thread->Stop(false);
  }
}

void PrSessionDisplay::DeleteThis() const {
  // Destroyed on its socket thread, after what is already queued there: the
  // closures that hold a reference cannot be queued, and the reconnect wait
  // (which holds none) is cancelled by the destructor on that thread.
  PrSessionDisplay* self = const_cast<PrSessionDisplay*>(this);
  if (m_thread->IsCurrentThread() || m_thread->IsStopped()) {
    delete self;
    return;
  }
  struct Destroy {
    void operator()(PrSessionDisplay* session) const { delete session; }
  };
  // The thread is held through the post: the closure may end the session,
  // and the loop with it, before the post returns. A refused post destroys
  // the closure, and the session with it.
  SmartPointer<SocketThread> thread = m_thread;
  thread->PostClosure(FROM_HERE, [owned = std::unique_ptr<PrSessionDisplay, Destroy>(self)] {});
}

int32_t PrSessionDisplay::GetState() const {
  ScopeLocker locker(m_lock);
  return m_state;
}

SmartPointer<FastEventChannelClient> PrSessionDisplay::GetFastEventChannelClient() const {
  ScopeLocker locker(m_lock);
  return m_fastEventChannelClient;
}

SmartPointer<PrDisplayRemote> PrSessionDisplay::CreateDisplay(PrDisplayRemoteDelegate* delegate,
                                                              uint32_t instanceId) {
  SmartPointer<PrDisplayRemote> display(new PrDisplayRemote(SmartPointer<PrSessionDisplay>(this), delegate));
  {
    ScopeLocker locker(m_lock);
    m_displays.push_back(display.get());
    if (m_state != kStateConnected) {
      m_waitingDisplays.push_back(ConnectDisplayParam{display, instanceId});
      return display;
    }
  }
  display->Connect(m_context.get(), instanceId);
  return display;
}

void PrSessionDisplay::ReleaseDisplay(const SmartPointer<PrDisplayRemote>& display) {
  if (!display) return;
  bool waiting = false;
  {
    ScopeLocker locker(m_lock);
    auto found = std::find_if(m_waitingDisplays.begin(), m_waitingDisplays.end(),
                              [&](const ConnectDisplayParam& param) { return param.display == display; });
    if (found != m_waitingDisplays.end()) {
      m_waitingDisplays.erase(found);
      waiting = true;
    }
  }
  // Outside the lock: the deletion tells a delegate still set.
  if (waiting) display->Delete();
}

void PrSessionDisplay::ReleaseUser() {
  {
    ScopeLocker locker(m_lock);
    if (m_users == 0 || --m_users > 0) return;
  }
  m_thread->PostClosure(FROM_HERE, BindSmart(this, &PrSessionDisplay::ScheduleIdleClose));
}

void PrSessionDisplay::ForgetDisplay(PrDisplayRemote* display) {
  ScopeLocker locker(m_lock);
  m_displays.erase(std::remove(m_displays.begin(), m_displays.end(), display), m_displays.end());
}

void PrSessionDisplay::ScheduleIdleClose() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  {
    ScopeLocker locker(m_lock);
    if (m_users > 0) return;
  }
  // The wait does not keep the session (cancelled by the destructor, which
  // runs on this thread).
  m_thread->PostDelayedClosure(FROM_HERE, m_idleClose.Wrap([this] {
    if (!TryAddRef()) return;
    SmartPointer<PrSessionDisplay> self(this);
    Release();
    CloseIfUnused();
  }),
                               static_cast<uint32_t>(kIdleGraceMs));
}

void PrSessionDisplay::CloseIfUnused() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  std::vector<SmartPointer<PrDisplayRemote>> displays;
  {
    // Map lock first: no Create finds the session once it is out of the map.
    ScopeLocker mapLocker(MapLock());
    ScopeLocker locker(m_lock);
    if (m_users > 0) return;
    SessionMap& sessions = Sessions();
    auto found = sessions.find(SessionKey(m_host, m_sessionId));
    if (found != sessions.end() && found->second.get() == this) sessions.erase(found);
    for (PrDisplayRemote* display : m_displays) {
      // A display whose last release has begun is already going.
      if (SmartPointer<PrDisplayRemote> taken = SmartPointer<PrDisplayRemote>::TryTake(display)) {
        displays.push_back(std::move(taken));
      }
    }
  }
  DebugStringPrintf("PrSessionDisplay closes the plug-in session with Pepper Host %s: no plug-in object used it "
                    "for %d ms.",
                    m_host.ToString().c_str(), kIdleGraceMs);
  // In order: the displays' deletions go out before the connection closes.
  // Outside the locks: a deletion tells the host and forgets the display here.
  for (const SmartPointer<PrDisplayRemote>& display : displays) display->Delete();
  if (m_observing) m_context->Flush();
  Close();
}

void PrSessionDisplay::SetState(int32_t state) {
  std::vector<ConnectDisplayParam> waiting;
  {
    ScopeLocker locker(m_lock);
    m_state = state;
    if (state == kStateConnected) waiting.swap(m_waitingDisplays);
  }
  // Connected outside the lock: a display tells its delegate.
  for (ConnectDisplayParam& param : waiting) param.display->Connect(m_context.get(), param.instanceId);
}

void PrSessionDisplay::DoSocketConnect() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  const HostAddr tunnel = TunnelAddress();
  HostAddr dial = m_host;
  if (m_hostFromServer && !CheckHostDestination(&dial)) {
    Refuse();
    return;
  }
  if (m_hostFromServer && dial.IsEmpty()) {
    FailConnection("the host's name did not resolve");
    return;
  }
  m_tlsStream = nullptr;
  if (tunnel.IsEmpty()) {
    m_viaTunnel = false;
    if (m_proxies.empty()) {
      m_stream = SocketStream::Create(m_thread.get());
    } else {
      m_stream = SmartPointer<SocketStream>(ProxySocketStream::Create(m_proxies, m_thread.get()).get());
    }
  } else {
    m_viaTunnel = true;
    SmartPointer<BrindleSocketStream> stream =
        BrindleSocketStream::Create(m_thread.get(), tunnel, kTunnelStreamType, kTunnelStreamGroup);
    stream->SetProxySettings(m_proxies);
    stream->SetServerName(ServerAddressManager::Instance()->GetCertificateCommonNameForZEV());
    stream->UseCAFile(GetCACertificateFile().GetString());
    stream->AllowCertificateError(CertificateErrorsAllowed(m_host));
    m_stream = SmartPointer<SocketStream>(stream.get());
  }
  SocketStream* stream = m_stream.get();
  const long result = stream->ConnectWithTimeout(dial, kConnectTimeoutMs,
                                                 BindWeak(this, &PrSessionDisplay::OnSocketConnectWhileAlive));
  if (result != SocketErrorCode::ERR_IO_PENDING) OnSocketConnect(stream, result);
}

bool PrSessionDisplay::CheckHostDestination(HostAddr* dial) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  DestinationAllowance allowance;
  {
    Settings& settings = GetSettings();
    ScopeLocker locker(settings.lock);
    allowance = settings.destinations;
  }
  // Through a proxy or the tunnel the far end resolves a name; an address
  // is checked whatever the path. A direct connection goes to the address
  // resolved here, which is the one checked.
  SockAddr address = LiteralAddress(m_host.HostName());
  const bool direct = m_proxies.empty() && TunnelAddress().IsEmpty();
  if (address.IsEmpty() && direct) {
    HostAddr resolved = m_host;
    resolved.Resolve();
    address = resolved.GetSockAddr();
  }
  if (address.IsEmpty() && !direct) return true;
  if (address.IsEmpty()) {
    // Not resolved (yet): an ordinary connect failure, tried again later.
    dial->Clear();
    return true;
  }
  const Destination destination = CheckDestination(address, false, allowance);
  if (destination != Destination::kAllowed) {
    DebugStringPrintf("WARNING! PrSessionDisplay refuses Pepper Host %s named by the server: %s.",
                      m_host.ToString().c_str(), DestinationName(destination));
    return false;
  }
  if (direct) {
    address.SetPort(m_host.Port());
    *dial = HostAddr(address);
  }
  return true;
}

void PrSessionDisplay::Refuse() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  SmartPointer<PrSessionDisplay> keep(this);
  Close();
  ScopeLocker locker(MapLock());
  SessionMap& sessions = Sessions();
  auto found = sessions.find(SessionKey(m_host, m_sessionId));
  if (found != sessions.end() && found->second.get() == this) sessions.erase(found);
}

void PrSessionDisplay::OnSocketConnectWhileAlive(SocketStream* stream, long result) {
  // A session whose last reference is gone is being destroyed on this
  // thread; it takes no step further.
  if (!TryAddRef()) return;
  SmartPointer<PrSessionDisplay> self(this);
  Release();
  OnSocketConnect(stream, result);
}

void PrSessionDisplay::OnSocketConnect(SocketStream* stream, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed || stream != m_stream.get()) return;
  if (result != SocketErrorCode::ERR_OK) {
    FailConnection("socket connect failed");
    return;
  }
  // From here the TLS set-up and the handshake share one time-out: a host
  // that takes the connection and then stalls is given up on.
  m_thread->PostDelayedClosure(FROM_HERE,
                               m_handshakeTimeout.Wrap(BindSmart(this, &PrSessionDisplay::OnHandshakeTimeout)),
                               kHandshakeTimeoutMs);
  if (m_viaTunnel) {
    DoHandshake();
    return;
  }
  const int handle = m_stream->GetSocket().GetHandle();
  if (handle < 0) {
    FailConnection(nullptr);
    return;
  }
  m_stream->Detach();
  Socket socket(handle);
  SmartPointer<SecureSocketStreamMac> tls;
  try {
    tls = SecureSocketStreamMac::CreateFromSocket(socket, m_thread.get(), SecureSocketStreamMac::kClientEndpoint,
                                                  SocketStream::STATE_CONNECTED);
  } catch (const std::runtime_error&) {
    tls = nullptr;
  }
  const FileSystem::PathString caFile = GetCACertificateFile();
  const std::string peerName = ServerAddressManager::Instance()->GetCertificateCommonNameForZEV();
  // A CA file or name that cannot be applied fails the attempt rather than
  // leaving a weaker check.
  if (!tls || (!caFile.empty() && !tls->UseCAFile(caFile)) || !tls->SetPeerDomainName(peerName)) {
    if (tls) {
      tls->Shutdown();
    } else {
      socket.Close();
    }
    FailConnection("TLS set-up failed");
    return;
  }
  if (CertificateErrorsAllowed(m_host)) tls->SetIgnoreCertificateErrors(true);
  m_tlsStream = tls;
  m_stream = SmartPointer<SocketStream>(tls.get());
  const long started =
      tls->ReInit(SecureSocketStreamMac::kClientEndpoint, BindSmart(this, &PrSessionDisplay::OnSocketConnectReInit));
  if (started != SocketErrorCode::ERR_IO_PENDING) OnSocketConnectReInit(tls.get(), started);
}

void PrSessionDisplay::OnSocketConnectReInit(SocketStream* stream, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed || stream != m_stream.get()) return;
  // Nothing of the handshake leaves before TLS is up.
  if (result != SocketErrorCode::ERR_OK) {
    FailConnection("TLS handshake failed");
    return;
  }
  DoHandshake();
}

void PrSessionDisplay::DoHandshake() {
  SetState(kStateHandshaking);
  RepSessionHandshakeRequest request;
  const uint32_t flags = kRequestFlags | (RepDebug::Instance()->ProfilePackageTransmitionDelay() ? kRequestFlagProfiling : 0);
  for (int i = 0; i < 4; ++i) {
    request.bytes[i] = static_cast<uint8_t>(kRequestLevel >> (8 * i));
    request.bytes[4 + i] = static_cast<uint8_t>(flags >> (8 * i));
  }
  std::memcpy(request.bytes + 8, m_sessionId.data(), m_sessionId.size());
  SendHandshakeRequest(m_stream.get(), &request);
}

void PrSessionDisplay::OnSendHandshakeRequestCompleted(SocketStream* stream, const RepSessionHandshakeRequest*,
                                                       bool success) {
  if (m_closed || stream != m_stream.get()) return;
  if (!success) {
    FailConnection("handshake request failed");
    return;
  }
  ReceiveHandshakeResponse(stream);
}

void PrSessionDisplay::OnReceiveHandshakeResponseCompleted(SocketStream* stream, const RepSessionHandshakeRequest*,
                                                           const RepSessionHandshakeAck* ack, bool success) {
  if (m_closed || stream != m_stream.get()) return;
  if (!success) {
    FailConnection("handshake response failed");
    return;
  }
  // A tunnelled connection carries the tunnel's TLS: there is no session of
  // ours to restart.
  if ((ack->bytes[4] & kAckRestartTls) != 0 && !m_viaTunnel && m_tlsStream) {
    const long result = m_tlsStream->ReInit(SecureSocketStreamMac::kClientEndpoint,
                                            BindSmart(this, &PrSessionDisplay::OnHandshakeCompletedReInit));
    if (result != SocketErrorCode::ERR_IO_PENDING) OnHandshakeCompletedReInit(m_tlsStream.get(), result);
    return;
  }
  FinishHandshake();
}

void PrSessionDisplay::OnHandshakeCompletedReInit(SocketStream* stream, long result) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed || stream != m_stream.get()) return;
  if (result != SocketErrorCode::ERR_OK) {
    FailConnection("TLS restart failed");
    return;
  }
  FinishHandshake();
}

void PrSessionDisplay::OnHandshakeTimeout() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  FailConnection("handshake timed out");
}

void PrSessionDisplay::FinishHandshake() {
  m_handshakeTimeout.Cancel();
  m_context->RegisterCallback(this);
  m_observing = true;
  m_context->Attach(m_stream.get(), true);
  GetProfiler().AddSession(this, m_stream.get());
  m_failures = 0;
  DebugStringPrintf("PrSessionDisplay connected with Pepper Host %s%s.", m_host.ToString().c_str(),
                    m_viaTunnel ? " through the HTTP tunnel" : "");
  SetState(kStateConnected);
}

void PrSessionDisplay::CloseConnection() {
  m_handshakeTimeout.Cancel();
  CancelHandshake(m_stream.get());
  if (m_stream) m_stream->Shutdown();
  m_stream = nullptr;
  m_tlsStream = nullptr;
}

void PrSessionDisplay::FailConnection(const char* warning) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (warning) {
    DebugStringPrintf("WARNING! PrSessionDisplay connect with Pepper Host %s, %s. Retry later!",
                      m_host.ToString().c_str(), warning);
  }
  CloseConnection();
  SetState(kStateWaitingToReconnect);
  ScheduleReconnect(NextRetryDelay());
  ++m_failures;
}

int PrSessionDisplay::NextRetryDelay() const {
  const int shift = std::min(m_failures, 5);
  return std::min(kRetryDelayMs << shift, kMaxRetryDelayMs);
}

void PrSessionDisplay::ScheduleReconnect(int delayMs) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed || m_pendingReconnect.IsPending()) return;
  // The wait does not keep the session: one its plug-in objects let go of
  // (dropped or replaced in the map) ends instead of retrying. Cancelled by
  // the destructor, which runs on this thread.
  Closure task = m_pendingReconnect.Wrap([this] {
    if (!TryAddRef()) return;
    SmartPointer<PrSessionDisplay> self(this);
    Release();
    TaskReconnect();
  });
  if (delayMs > 0) {
    m_thread->PostDelayedClosure(FROM_HERE, std::move(task), static_cast<uint32_t>(delayMs));
  } else {
    m_thread->PostClosure(FROM_HERE, std::move(task));
  }
}

void PrSessionDisplay::TaskReconnect() { DoReconnect(); }

void PrSessionDisplay::DoReconnect() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  StopObserving();
  CloseConnection();
  SetState(kStateConnecting);
  DoSocketConnect();
}

void PrSessionDisplay::StopObserving() {
  if (!m_observing) return;
  m_observing = false;
  GetProfiler().RemoveSession(this);
  m_context->UnregisterCallback(this);
  m_context->Detach();
}

void PrSessionDisplay::OnObjectCreated(RepContext*, SmartPointer<RepObject> object) {
  if (!object) return;
  if (!FastEventChannel::IsObject(object)) return;
  // A new channel replaces an earlier one, which is deleted (outside the
  // lock: deleting shuts its socket down).
  SmartPointer<FastEventChannelClient> client = FastEventChannelClient::Create(object);
  {
    ScopeLocker locker(m_lock);
    m_fastEventChannelClient.swap(client);
  }
  if (client) client->Delete();
}

void PrSessionDisplay::OnContextDisconnected(RepContext*, int reason) {
  // Handled in a closure of its own: the context calls with its observer
  // lock held. A session whose last reference is gone (its destruction,
  // queued on this thread, stops the observing) is left alone.
  if (!TryAddRef()) return;
  SmartPointer<PrSessionDisplay> self(this);
  Release();
  m_thread->PostClosure(FROM_HERE, BindSmart(this, &PrSessionDisplay::HandleDisconnect, reason));
}

void PrSessionDisplay::OnContextSuspended(RepContext*, bool) {}

void PrSessionDisplay::OnContextUpdateRoundTripDelay(RepContext*, int) {}

void PrSessionDisplay::HandleDisconnect(int reason) {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed || !m_observing) return;
  DebugStringPrintf("WARNING! PrSessionDisplay lost connection with Pepper Host %s, reason = %d.",
                    m_host.ToString().c_str(), reason);
  StopObserving();
  CloseConnection();
  if (reason == RepSocketContext::kShutdownReason) {
    // The host ended this plug-in session: a later Create makes a new one.
    SetState(kStateDropped);
    m_closed = true;
    ScopeLocker locker(MapLock());
    SessionMap& sessions = Sessions();
    auto found = sessions.find(SessionKey(m_host, m_sessionId));
    if (found != sessions.end() && found->second.get() == this) sessions.erase(found);
    return;
  }
  SetState(kStateWaitingToReconnect);
  ScheduleReconnect(NextRetryDelay());
  ++m_failures;
}

void PrSessionDisplay::ReconnectAll() {
  ScopeLocker locker(MapLock());
  for (auto& entry : Sessions()) {
    SmartPointer<PrSessionDisplay> session = entry.second;
    if (session->GetState() != kStateConnected) continue;
    session->m_thread->PostClosure(FROM_HERE, [session] {
      // Still connected when it runs: a loss meanwhile has its own retry.
      if (session->GetState() == kStateConnected) session->ScheduleReconnect(0);
    });
  }
}

void PrSessionDisplay::Close() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread.get());
  if (m_closed) return;
  SmartPointer<PrSessionDisplay> keep(this);
  m_closed = true;
  m_pendingReconnect.Cancel();
  m_idleClose.Cancel();
  StopObserving();
  CloseConnection();
  SetState(kStateDropped);
}

size_t PrSessionDisplay::GetSessionCountForTesting() {
  ScopeLocker locker(MapLock());
  return Sessions().size();
}

void PrSessionDisplay::ResetForTesting() {
  SessionMap sessions;
  {
    ScopeLocker locker(MapLock());
    sessions.swap(Sessions());
  }
  for (auto& entry : sessions) {
    SmartPointer<PrSessionDisplay> session = entry.second;
    WaitableEvent done(true);
    session->m_thread->PostClosure(FROM_HERE, [session, &done] {
      session->Close();
      done.Set();
    });
    done.Wait();
  }
  SetUseHttpTunnel(HostAddr());
  AllowCertificateError(false);
  SetCACertificateFile(FileSystem::PathString());
}

}  // namespace quorvex
