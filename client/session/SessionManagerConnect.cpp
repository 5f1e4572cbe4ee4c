// The road from a network to one connected, secured candidate: the choice of
// servers, the race of up to three candidates and what becomes of the losers.

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "base/net/ServerAddressManager.h"
#include "base/system/PlatformUtil.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "brindle/BrindleSocketStream.h"
#include "client/session/GDQuery.h"
#include "client/session/LogManager.h"
#include "client/session/SessionManager.h"
#include "protocol/RepSession.h"

namespace quorvex {

namespace {

LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

// Tunnel streams carry the replication protocol as stream type 1 of the
// protocol level's group.
constexpr BrindleSocketStream::StreamType kTunnelStreamType = 1;
constexpr int kTunnelStreamGroup = ZEVManager::kProtocolLevel;
// A tunnel server named without a port is reached on the HTTPS port.
constexpr uint16_t kTunnelServerPort = 443;

}  // namespace

HostAddr SessionManager::GetConnectedZEVAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_race.ConnectedAddr();
}

std::vector<ProxySocketStream::ProxySetting> SessionManager::GetConnectedZEVProxySettings() const {
  QV_ASSERT_MAIN_THREAD();
  return m_race.ConnectedProxies();
}

bool SessionManager::IsConnectedUsingHttpTunnel() const {
  QV_ASSERT_MAIN_THREAD();
  return !m_race.ConnectedTunnelAddr().IsEmpty();
}

HostAddr SessionManager::GetConnectedHttpTunnelAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_race.ConnectedTunnelAddr();
}

// Tunnel mode after a network came: the tunnel server stands in for the
// rendering server. Its name is looked up without blocking the main thread.
void SessionManager::ContinueNetworkReadyInTunnelMode() {
  Log()->Printf("Works in HTTP Tunnel mode. Use Brindle server as ZEV.");
  if (m_race.TunnelAddr().IsEmpty()) {
    if (!m_settings.staticAddr.IsEmpty()) {
      m_race.SetTunnelAddr(m_settings.staticAddr);
      Log()->Printf("Choose HTTP Tunnel as static ZEV %s", m_race.TunnelAddr().ToString().c_str());
    } else {
      ServerAddressManager* addresses = ServerAddressManager::Instance();
      if (addresses->GetAllAddresses(ServerAddressManager::kTunnelServer).empty()) {
        Log()->Printf("No BN server address is configured. Force upgrade server addresses now.");
        StartAddressRefresh(BindSmart(this, &SessionManager::OnServerAddressUpdateComplete, true));
      }
      std::string name = addresses->GetAddress(ServerAddressManager::kTunnelServer);
      HostAddr chosen;
      if (!name.empty() && chosen.FromString(name)) {
        if (name.find(':') == std::string::npos || name.front() == '[') {
          if (chosen.Port() == 0) chosen.SetPort(kTunnelServerPort);
        }
        m_race.SetTunnelAddr(chosen);
        Log()->Printf("Choose HTTP Tunnel %s (total %lu)", chosen.ToString().c_str(),
                      static_cast<unsigned long>(
                          addresses->GetAllAddresses(ServerAddressManager::kTunnelServer).size()));
      }
      SmartPointer<HostAddrResolver>& resolver = m_race.TunnelResolver();
      resolver = HostAddrResolver::Create();
      long started = m_race.TunnelAddr().IsEmpty()
                         ? SocketErrorCode::ERR_INVALIDARG
                         : resolver->ResolveWithCallback(
                               m_race.TunnelAddr(), BindSmart(this, &SessionManager::OnTunnelServerResolved),
                               kConnectTimeoutMs);
      if (started == SocketErrorCode::ERR_IO_PENDING) return;
      if (started != SocketErrorCode::ERR_OK) {
        OnTunnelServerResolved(nullptr);
        return;
      }
      OnTunnelServerResolved(resolver);
      return;
    }
  }
  bool knownServer = !m_handoff.ReconnectAddr().IsEmpty() || !m_settings.staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateConnectZEV);
}

void SessionManager::OnTunnelServerResolved(SmartPointer<HostAddrResolver> resolver) {
  QV_ASSERT_MAIN_THREAD();
  if (resolver && resolver != m_race.TunnelResolver()) return;
  m_race.TunnelResolver() = nullptr;
  if (!resolver || resolver->IsError() || !resolver->IsResolved()) {
    Log()->Printf("Cannot resolve HTTP Tunnel address %s. Retry connection setup after 1s.",
                  m_race.TunnelAddr().ToString().c_str());
    m_race.SetTunnelAddr(HostAddr());
    IncreaseConnectFailCount();
    TaskRunner::PostClosureInMainThread(
        FROM_HERE,
        BindSmart(this, &SessionManager::ReportErrorWithRetryDelay, ErrorInternetIsNotAvailable, 1000));
    return;
  }
  bool knownServer = !m_handoff.ReconnectAddr().IsEmpty() || !m_settings.staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateConnectZEV);
}

std::vector<ProxySocketStream::ProxySetting> SessionManager::ProxyChainFor(const HostAddr& address) {
  if (ShouldIgnoreProxy() || !m_delegate) return {};
  return m_delegate->OnSessionManagerQueryProxySettings("https://" + address.ToString());
}

void SessionManager::EnterConnectZEV() {
  ZEVManager::ZEVList records;
  if (InTunnelMode()) {
    if (!m_race.TunnelAddr().IsEmpty()) {
      records.push_back(
          SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(m_race.TunnelAddr(), "", 0, 0)));
    }
  } else {
    records = m_zev->GetTopZEV(kMaxCandidates);
  }
  if (records.empty()) {
    Log()->Printf("No available ZEV in ConnectZEV state, restart from initial state.");
    PostGotoState(StateWaitNetworkReady);
    return;
  }
  SetState(StateConnectZEV);
  m_race.Begin(false, m_detector->IsNetworkUseWiFi());
  m_statistics.MarkConnectStart();
  Log()->Printf("Connect ZEV using %s", m_race.UsingWiFi() ? "WiFi" : "Data Network");
  for (const SmartPointer<ZEVManager::ZEVInfo>& record : records) {
    // Servers named by the dispatch server carry the registry's default
    // port; the direct-port setting says where they listen.
    HostAddr address = record->address;
    if (address.Port() == ZEVManager::kPort && m_settings.directPort != 0) address.SetPort(m_settings.directPort);
    std::vector<ProxySocketStream::ProxySetting> chain = ProxyChainFor(address);
    record->proxySettings = chain;
    SmartPointer<ConnectingSocket> candidate = CreateConnectingSocket(address, chain);
    if (!candidate) continue;
    candidate->record = record;
    m_race.Add(candidate);
  }
  // Started once all are listed, so that one failing at once does not find
  // the others missing.
  std::list<SmartPointer<ConnectingSocket>> started = m_race.Candidates();
  for (const SmartPointer<ConnectingSocket>& candidate : started) StartCandidate(candidate);
  if (m_race.Empty()) OnAllCandidatesFailed();
}

void SessionManager::EnterReconnectZEV() {
  const HostAddr reconnectAddr = m_handoff.ReconnectAddr();
  if (reconnectAddr.IsEmpty() && m_settings.staticAddr.IsEmpty()) {
    Log()->Printf(
        "WARNING: ReconnectZEV but missing reconnect ZEV addr or static ZEV addr. Restart "
        "connection setup process.");
    PostRestart();
    return;
  }
  SetState(StateReconnectZEV);
  m_race.Begin(true, m_detector->IsNetworkUseWiFi());
  m_statistics.MarkConnectStart();
  HostAddr address;
  if (reconnectAddr.IsEmpty()) {
    address = m_settings.staticAddr;
    Log()->Printf("Reconnect use static ZEV addr: %s", address.ToString().c_str());
  } else {
    address = reconnectAddr;
    Log()->Printf("Reconnect use reconnect ZEV addr: %s", address.ToString().c_str());
    uint16_t port = InTunnelMode() ? m_settings.tunnelPort : m_settings.directPort;
    if (port != 0) address.SetPort(port);
  }
  std::vector<ProxySocketStream::ProxySetting> chain = ProxyChainFor(address);
  Log()->Printf("Reconnect ZEV using %s", m_race.UsingWiFi() ? "WiFi" : "Data Network");
  SmartPointer<ConnectingSocket> candidate = CreateConnectingSocket(address, chain);
  if (!candidate) {
    OnAllCandidatesFailed();
    return;
  }
  m_race.Add(candidate);
  StartCandidate(candidate);
}

SmartPointer<SessionManager::ConnectingSocket> SessionManager::CreateConnectingSocket(
    const HostAddr& address, const std::vector<ProxySocketStream::ProxySetting>& chain) {
  SmartPointer<ConnectingSocket> candidate(new ConnectingSocket());
  candidate->target = address;
  candidate->proxies = chain;
  SocketThread* thread = RepSession::GetDefaultThread();
  if (InTunnelMode()) {
    const std::string peerName = PeerName();
    candidate->tunnel = true;
    candidate->needsTls = false;
    SmartPointer<BrindleSocketStream> stream =
        BrindleSocketStream::Create(thread, m_race.TunnelAddr().IsEmpty() ? address : m_race.TunnelAddr(),
                                    kTunnelStreamType, kTunnelStreamGroup);
    stream->SetProxySettings(chain);
    stream->SetServerName(peerName);
    stream->UseCAFile(m_settings.caFile.GetString());
    candidate->stream = SmartPointer<SocketStream>(stream.get());
    if (chain.empty()) {
      Log()->Start(candidate.get(), "Start connecting HTTP Tunnel via %s to %s",
                   m_race.TunnelAddr().ToString().c_str(), address.ToString().c_str());
    } else {
      Log()->Start(candidate.get(), "Start connecting HTTP Tunnel with proxy via %s to %s",
                   m_race.TunnelAddr().ToString().c_str(), address.ToString().c_str());
    }
    return candidate;
  }
  candidate->needsTls = !m_settings.useNonSecureSocket;
  if (m_settings.useNonSecureSocket) {
    Log()->Printf("Connecting to %s without TLS (non-secure socket setting)",
                  address.ToString().c_str());
  }
  if (chain.empty()) {
    candidate->stream = SocketStream::Create(thread);
    Log()->Start(candidate.get(), "Start connecting TCP socket to %s", address.ToString().c_str());
  } else {
    candidate->stream = SmartPointer<SocketStream>(ProxySocketStream::Create(chain, thread).get());
    Log()->Start(candidate.get(), "Start connecting HTTP Proxy socket to %s (use proxy %s:%d)",
                 address.ToString().c_str(), chain.front().host.c_str(), chain.front().port);
  }
  return candidate;
}

void SessionManager::StartCandidate(const SmartPointer<ConnectingSocket>& candidate) {
  SmartPointer<SessionManager> self(this);
  SmartPointer<ConnectingSocket> held = candidate;
  bool tunnel = candidate->tunnel;
  bool proxied = !candidate->proxies.empty();
  // A candidate that needs TLS starts its upgrade on the socket thread as
  // soon as its connect succeeds: the settings are read here, and the main
  // thread hears of the connect and the upgrade together.
  // A certificate the user accepted is spent by the first candidate whose
  // connect succeeds, on the main thread: such a candidate takes that road.
  std::shared_ptr<const TlsUpgrade> upgrade;
  if (candidate->needsTls) {
    TlsUpgrade settings = UpgradeSettingsFor(candidate);
    if (settings.accepted.empty()) upgrade = std::make_shared<const TlsUpgrade>(std::move(settings));
  }
  // Runs on the socket thread: what only that thread may read (the proxies'
  // challenges, the peer address) is read there and carried to the main
  // thread with the result.
  SocketStreamCallback done = [self, held, tunnel, proxied, upgrade](SocketStream* stream, long result) {
    if (result == SocketErrorCode::ERR_OK && upgrade) {
      // Once the plain stream's handler has returned; a post from the
      // socket thread to itself writes no wake-up.
      SmartPointer<SocketStream> plain(stream);
      plain->GetThread()->PostClosure(FROM_HERE, [self, held, plain, upgrade] {
        UpgradeOnSocketThread(
            plain, *upgrade,
            [self, held](SmartPointer<SecureSocketStreamMac> tls) {
              TaskRunner::PostClosureInMainThread(FROM_HERE,
                                                  [self, held, tls] { self->OnConnectedAndUpgrading(held, tls); });
            },
            [self, held](long upgraded, std::string fingerprint, bool byException, HostAddr peer) {
              TaskRunner::PostClosureInMainThread(
                  FROM_HERE, [self, held, upgraded, fingerprint = std::move(fingerprint), byException, peer] {
                    self->OnSocketStreamUpgrade(held, upgraded, fingerprint, byException, peer);
                  });
            });
      });
      return;
    }
    std::vector<ProxySocketStream::ProxyAuthRequest> requests;
    if (result == SocketErrorCode::ERR_PROXY_AUTH) {
      if (tunnel) {
        requests = static_cast<BrindleSocketStream*>(stream)->GetProxyAuthRequests();
      } else if (proxied) {
        requests = static_cast<ProxySocketStream*>(stream)->GetProxyAuthRequests();
      }
    }
    HostAddr peer;
    if (result == SocketErrorCode::ERR_OK) stream->GetPeerName(peer);
    TaskRunner::PostClosureInMainThread(
        FROM_HERE, [self, held, result, requests = std::move(requests), peer]() mutable {
          self->OnSocketStreamConnect(held, result, std::move(requests), peer);
        });
  };
  long started = candidate->stream->ConnectWithTimeout(candidate->target, kConnectTimeoutMs,
                                                       std::move(done));
  if (started != SocketErrorCode::ERR_IO_PENDING) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, [self, held, started] {
      self->OnSocketStreamConnect(held, started, {}, HostAddr());
    });
  }
}

void SessionManager::OnSocketStreamConnect(
    SmartPointer<ConnectingSocket> candidate, long result,
    std::vector<ProxySocketStream::ProxyAuthRequest> authRequests, HostAddr peer) {
  QV_ASSERT_MAIN_THREAD();
  // A candidate taken off the list (a winner chosen, an abort) is done.
  if (!m_race.IsCandidate(candidate)) return;
  candidate->result = result;
  if (result != SocketErrorCode::ERR_OK) {
    Log()->End(candidate.get(), "Connecting socket connect failed:%s",
               SocketErrorCode::ErrorToText(result).c_str());
    m_race.RecordFailure(candidate, result);
    if (result == SocketErrorCode::ERR_PROXY_AUTH) {
      m_race.AddProxyAuthRequests(authRequests);
    }
    if (!m_race.AnyInPlay()) OnAllCandidatesFailed();
    return;
  }
  if (candidate->needsTls) {
    StartUpgrade(candidate);
    return;
  }
  SmartPointer<SessionManager> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, candidate, peer] {
    self->OnSocketStreamUpgrade(candidate, SocketErrorCode::ERR_OK, std::string(), false, peer);
  });
}

// The service's servers present the address theme's certificate name. A
// server given by hand (the static address; every connection then goes to
// it) may be one of them, or a server of its own that presents the name it
// was given by: after a certificate refused for one name the next attempt
// checks the other, against the same CA file, and the name that passed is
// kept for later connections.
std::string SessionManager::PeerName() {
  if (m_settings.staticAddr.IsEmpty() || !m_retry.StaticOwnName()) {
    return ServerAddressManager::Instance()->GetCertificateCommonNameForZEV();
  }
  std::string name = m_settings.staticAddr.HostName();
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

SessionManager::TlsUpgrade SessionManager::UpgradeSettingsFor(const SmartPointer<ConnectingSocket>& candidate) {
  TlsUpgrade settings;
  settings.caFile = m_settings.caFile;
  settings.peerName = PeerName();
  // A certificate the user accepted is trusted for one connection to its
  // server; a static address or an imposed server list never lowers the
  // check.
  const RefusedCertificate& accepted = m_retry.AcceptedCertificate();
  if (!accepted.IsEmpty() && accepted.address == candidate->target) {
    settings.accepted = accepted.fingerprint;
  }
  return settings;
}

void SessionManager::UpgradeOnSocketThread(const SmartPointer<SocketStream>& plain, const TlsUpgrade& settings,
                                           UpgradeStarted started, UpgradeFinished finish) {
  SocketThread* thread = plain->GetThread();
  QV_ASSERT_ON_SOCKET_THREAD(thread);
  int handle = plain->GetSocket().GetHandle();
  plain->Detach();
  if (handle < 0) {
    started(nullptr);
    finish(SocketErrorCode::ERR_FAILED, std::string(), false, HostAddr());
    return;
  }
  Socket socket(handle);
  SmartPointer<SecureSocketStreamMac> tls;
  try {
    tls = SecureSocketStreamMac::CreateFromSocket(socket, thread, SecureSocketStreamMac::kClientEndpoint,
                                                  SocketStream::STATE_CONNECTED);
  } catch (const std::runtime_error&) {
    tls = nullptr;
  }
  // A CA file or name that cannot be applied fails the candidate rather
  // than leaving a weaker check.
  if (!tls || (!settings.caFile.empty() && !tls->UseCAFile(settings.caFile)) ||
      !tls->SetPeerDomainName(settings.peerName)) {
    if (tls) tls->Shutdown();
    started(nullptr);
    finish(SocketErrorCode::ERR_SECURITY, std::string(), false, HostAddr());
    return;
  }
  if (!settings.accepted.empty()) tls->SetAcceptedCertificateFingerprint(settings.accepted);
  started(tls);
  SecureSocketStreamMac* raw = tls.get();
  // The handshake keeps its completion only while it is pending: an
  // immediate result is finished here, so both roads share the one callback.
  auto once = std::make_shared<UpgradeFinished>(std::move(finish));
  long result = tls->ReInit(SecureSocketStreamMac::kClientEndpoint, [once, raw](SocketStream* stream, long done) {
    HostAddr peer;
    if (done == SocketErrorCode::ERR_OK) stream->GetPeerName(peer);
    (*once)(done, raw->GetPeerCertificateFingerprint(), raw->IsAcceptedByException(), peer);
  });
  if (result != SocketErrorCode::ERR_IO_PENDING) {
    HostAddr peer;
    if (result == SocketErrorCode::ERR_OK) tls->GetPeerName(peer);
    (*once)(result, tls->GetPeerCertificateFingerprint(), tls->IsAcceptedByException(), peer);
  }
}

// The plain connection becomes a TLS client on the socket thread, which owns
// the descriptor; the result comes back to the main thread. For a connect
// whose result reached the main thread first (one that ended at once).
void SessionManager::StartUpgrade(const SmartPointer<ConnectingSocket>& candidate) {
  Log()->Printf("Connecting socket upgrading to SSL.");
  SmartPointer<SessionManager> self(this);
  SmartPointer<ConnectingSocket> held = candidate;
  SmartPointer<SocketStream> plain = candidate->stream;
  TlsUpgrade settings = UpgradeSettingsFor(candidate);
  if (!settings.accepted.empty()) m_retry.AcceptedCertificate() = RefusedCertificate();
  plain->GetThread()->PostClosure(FROM_HERE, [self, held, plain, settings] {
    UpgradeOnSocketThread(
        plain, settings,
        [self, held](SmartPointer<SecureSocketStreamMac> tls) {
          if (!tls) return;
          TaskRunner::PostClosureInMainThread(FROM_HERE, [self, held, tls] { self->OnUpgradeStarted(held, tls); });
        },
        [self, held](long result, std::string fingerprint, bool byException, HostAddr peer) {
          TaskRunner::PostClosureInMainThread(
              FROM_HERE, [self, held, result, fingerprint = std::move(fingerprint), byException, peer] {
                self->OnSocketStreamUpgrade(held, result, fingerprint, byException, peer);
              });
        });
  });
}

void SessionManager::OnConnectedAndUpgrading(SmartPointer<ConnectingSocket> candidate,
                                             SmartPointer<SecureSocketStreamMac> tls) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_race.IsCandidate(candidate)) {
    // Taken off the list while it connected: the TLS stream goes too.
    if (tls) tls->Shutdown();
    return;
  }
  candidate->result = SocketErrorCode::ERR_OK;
  Log()->Printf("Connecting socket upgrading to SSL.");
  if (tls) OnUpgradeStarted(candidate, tls);
}

void SessionManager::OnUpgradeStarted(SmartPointer<ConnectingSocket> candidate,
                                      SmartPointer<SecureSocketStreamMac> tls) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_race.IsCandidate(candidate)) {
    // Taken off the list while the upgrade was being set up.
    tls->Shutdown();
    return;
  }
  candidate->tlsStream = tls;
  candidate->stream = SmartPointer<SocketStream>(tls.get());
}

void SessionManager::OnSocketStreamUpgrade(SmartPointer<ConnectingSocket> candidate, long result,
                                           std::string fingerprint, bool byException,
                                           HostAddr peer) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_race.IsCandidate(candidate)) return;
  if (candidate->needsTls) {
    candidate->upgradeResult = result;
    Log()->Printf("Connecting socket upgrade to SSL result %ld", result);
  }
  if (result != SocketErrorCode::ERR_OK) {
    Log()->End(candidate.get(), "Connecting socket upgrade failed:%s",
               SocketErrorCode::ErrorToText(result).c_str());
    m_race.RecordFailure(candidate, result);
    candidate->result = result;
    if (result == SocketErrorCode::ERR_SECURITY) m_retry.CertificateRefused(!m_settings.staticAddr.IsEmpty());
    if (candidate->stream) candidate->stream->Shutdown();
    if (result == SocketErrorCode::ERR_SECURITY && !fingerprint.empty()) {
      m_race.Refused().address = candidate->target;
      m_race.Refused().fingerprint = fingerprint;
    }
    if (!m_race.AnyInPlay()) {
      // Diagnosed as any other failed attempt: a restart here would clear
      // the count that turns repeated failures into a report.
      m_retry.IncreaseCandidateFailures();
      m_race.SetTunnelAddr(HostAddr());
      Log()->Printf("Upgrade to secured connection failed:%ld. Retry connection process.", result);
      StartZEVConnectDiagnosis();
    }
    return;
  }
  if (byException) {
    Log()->Printf("Connected to %s with the certificate the user accepted (%s)",
                  candidate->target.ToString().c_str(), fingerprint.c_str());
  }
  ChooseWinner(candidate, peer, byException);
}

void SessionManager::ChooseWinner(const SmartPointer<ConnectingSocket>& winner, const HostAddr& peer,
                                  bool byException) {
  m_retry.ClearCertificateRefusals();
  std::list<SmartPointer<ConnectingSocket>> others = m_race.Win(winner, peer, byException);
  m_statistics.MarkSocketConnected();
  if (winner->tunnel) {
    Log()->Printf("Connecting HTTP Tunnel connected to target %s", winner->target.ToString().c_str());
  }
  Log()->End(winner.get(), "Connecting socket success");
  m_reporter->SetZEVConnectionStateFailed(2);

  ZEVManager::ZEVList unused;
  for (const SmartPointer<ConnectingSocket>& other : others) {
    if (other->InPlay()) {
      Log()->End(other.get(), "Connecting socket cancel");
      other->stream->Shutdown();
    }
    if (other->record && !other->tunnel) unused.push_back(other->record);
  }
  if (!unused.empty()) {
    Log()->Printf("Return not used ZEV");
    m_zev->AddZEV(unused);
  }
  if (winner->record && !winner->tunnel) m_zev->AddUsedZEV(winner->record);
  PostGotoState(StateHandshakeZEV);
}

void SessionManager::OnAllCandidatesFailed() {
  if (m_race.LastConnectError() == SocketErrorCode::ERR_PROXY_AUTH && m_delegate) {
    SetState(StateHalt);
    m_connectivityTest->CancelWait();
    m_connectivityTest->CancelTest();
    TaskRunner::PostClosureInMainThread(
        FROM_HERE, BindSmart(this, &SessionManager::DoRequestProxyAuthentication));
    return;
  }
  m_retry.IncreaseCandidateFailures();
  m_race.SetTunnelAddr(HostAddr());
  Log()->Printf("All connecting sockets connect failed, check Internet connectivity");
  StartZEVConnectDiagnosis();
}

void SessionManager::DoRequestProxyAuthentication() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateHalt || !m_delegate) return;
  std::vector<ProxySocketStream::ProxyAuthRequest> requests = m_race.ProxyAuthRequests();
  m_delegate->OnSessionManagerNeedProxyAuthentication(requests);
}

void SessionManager::AbortCandidates(const char* reason) {
  QV_ASSERT_MAIN_THREAD();
  m_race.Abort(reason);
}

namespace {

// Dotted versions, up to four numbers, missing ones counting as 0; below 0
// when a is older than b.
int CompareVersions(const std::string& a, const std::string& b) {
  int x[4] = {0, 0, 0, 0};
  int y[4] = {0, 0, 0, 0};
  sscanf(a.c_str(), "%d.%d.%d.%d", &x[0], &x[1], &x[2], &x[3]);
  sscanf(b.c_str(), "%d.%d.%d.%d", &y[0], &y[1], &y[2], &y[3]);
  for (int i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

void SessionManager::OnGDManagerQuerySuccess(SmartPointer<GDQuery> query) {
  QV_ASSERT_MAIN_THREAD();
  if (m_upgradeNoticeSent || !query) return;
  if (m_settings.clientVersion.empty()) {
    DebugStringPrintf("WARNING! SessionManager client version is not set.");
    return;
  }
  std::string minimum = query->GetClientVariable("min_version");
  std::string suggested = query->GetClientVariable("suggest_version");
  std::string official = query->GetClientVariable("official_version");
  std::string url = query->GetClientVariable("official_download_url");
  bool required = !minimum.empty() && CompareVersions(m_settings.clientVersion, minimum) < 0;
  bool suggest = !required && !suggested.empty() && CompareVersions(m_settings.clientVersion, suggested) < 0;
  if (!required && !suggest) return;
  Log()->Printf(required ? "GD request client update to %s" : "GD suggest client update to %s",
                official.c_str());
  m_upgradeNoticeSent = true;
  SmartPointer<SessionManager> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, required, official, url] {
    SessionManagerDelegate* delegate = self->m_delegate;
    if (!delegate) return;
    if (required) {
      delegate->OnSessionManagerRequireClientUpgrade(official, url);
    } else {
      delegate->OnSessionManagerSuggestionClientUpgrade(official, url);
    }
  });
}

void SessionManager::DoPreloadZEVAddr() {
  QV_ASSERT_MAIN_THREAD();
  unsigned count = m_zev->GetZEVCount();
  if (count > 5) return;
  Log()->Printf("After connected, remains ZEV count = %u. Preload more ZEV addr from GD.", count);
  m_gd->StartQuery(this);
}

bool SessionManager::ProceedInsecureConnection(bool proceed) {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateConfirmInsecureConnection) return false;
  SmartPointer<SessionManager> self(this);
  if (!m_retry.PendingCertificate().IsEmpty()) {
    // The question was about a certificate the check refused: going on
    // trusts exactly that certificate for the next connection to its server.
    RefusedCertificate asked = m_retry.PendingCertificate();
    m_retry.PendingCertificate() = RefusedCertificate();
    if (!proceed) {
      PostRestart();
      return true;
    }
    Log()->Printf("Proceed with the unverified certificate %s of %s", asked.fingerprint.c_str(),
                  asked.address.ToString().c_str());
    m_retry.AcceptedCertificate() = asked;
    if (m_settings.staticAddr.IsEmpty()) m_handoff.SetReconnectAddr(asked.address);
    m_retry.ClearCandidateFailures();
    PostGotoState(StateWaitNetworkReady);
    return true;
  }
  if (proceed) {
    PostGotoState(StateReady);
  } else {
    PostRestart();
  }
  return true;
}

}  // namespace quorvex
