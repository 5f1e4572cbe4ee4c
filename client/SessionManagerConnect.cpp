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
#include "client/GDQuery.h"
#include "client/LogManager.h"
#include "client/SessionManager.h"
#include "protocol/RepSession.h"

namespace quorvex {

namespace {

// Takes the session from an available network to one connected, secured stream. In tunnel mode the
// tunnel server is chosen and resolved first; then EnterConnectZEV or EnterReconnectZEV resets the
// round's records, lists the candidates and starts them. Connects and TLS setup run on the socket
// thread, and their results are posted to the main thread, where the session's members are read
// and written. A result counts while its candidate is still in m_candidates: ChooseWinner and
// AbortCandidates empty that list, which turns later results into no-ops. The first candidate to
// finish passes its stream on to StateHandshakeZEV; when none is left in play, the round ends in a
// diagnosis or a request for proxy credentials.
LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

// Tunnel streams carry the replication protocol as stream type 1 of the
// protocol level's group.
constexpr BrindleSocketStream::StreamType kTunnelStreamType = 1;
constexpr int kTunnelStreamGroup = ZEVManager::kProtocolLevel;
// A tunnel server named without a port is reached on the HTTPS port.
constexpr uint16_t kTunnelServerPort = 443;

}  // namespace

// The value is what ChooseWinner stored: the peer address read from the socket, or the candidate's
// target when no peer address could be read.
HostAddr SessionManager::GetConnectedZEVAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_connectedZEVAddr;
}

std::vector<ProxySocketStream::ProxySetting> SessionManager::GetConnectedZEVProxySettings() const {
  QV_ASSERT_MAIN_THREAD();
  return m_connectedProxies;
}

// ChooseWinner stores an empty tunnel address for a winner that is not a tunnel, so emptiness
// serves as the flag and no separate boolean has to be kept in step.
bool SessionManager::IsConnectedUsingHttpTunnel() const {
  QV_ASSERT_MAIN_THREAD();
  return !m_connectedTunnelAddr.IsEmpty();
}

HostAddr SessionManager::GetConnectedHttpTunnelAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_connectedTunnelAddr;
}

// Tunnel mode after a network came: the tunnel server stands in for the
// rendering server. Its name is looked up without blocking the main thread.
void SessionManager::ContinueNetworkReadyInTunnelMode() {
  Log()->Printf("Works in HTTP Tunnel mode. Use Brindle server as ZEV.");
  // An address kept from an earlier attempt skips the choice and the lookup. The failure paths
  // clear m_tunnelAddr for this reason: the next pass then has to choose and resolve again.
  if (m_tunnelAddr.IsEmpty()) {
    // A static address is taken as the tunnel server itself, without a lookup here, and goes
    // before the configured server names.
    if (!m_staticAddr.IsEmpty()) {
      m_tunnelAddr = m_staticAddr;
      Log()->Printf("Choose HTTP Tunnel as static ZEV %s", m_tunnelAddr.ToString().c_str());
    } else {
      ServerAddressManager* addresses = ServerAddressManager::Instance();
      // The refresh is started and its callback is not waited for. If GetAddress still yields no
      // name, m_tunnelAddr stays empty and the lookup below counts as failed, which brings a
      // retry.
      if (addresses->GetAllAddresses(ServerAddressManager::kTunnelServer).empty()) {
        Log()->Printf("No BN server address is configured. Force upgrade server addresses now.");
        StartAddressRefresh(BindSmart(this, &SessionManager::OnServerAddressUpdateComplete, true));
      }
      std::string name = addresses->GetAddress(ServerAddressManager::kTunnelServer);
      HostAddr chosen;
      if (!name.empty() && chosen.FromString(name)) {
        // The default port goes to names that carry none: "host" gets 443, "host:8443" keeps 8443.
        // A bracketed IPv6 literal has colons of its own, so it is let in by its first character,
        // and the test for port 0 then keeps a port written after the bracket.
        if (name.find(':') == std::string::npos || name.front() == '[') {
          if (chosen.Port() == 0) chosen.SetPort(kTunnelServerPort);
        }
        m_tunnelAddr = chosen;
        Log()->Printf("Choose HTTP Tunnel %s (total %lu)", chosen.ToString().c_str(),
                      static_cast<unsigned long>(
                          addresses->GetAllAddresses(ServerAddressManager::kTunnelServer).size()));
      }
      m_tunnelResolver = HostAddrResolver::Create();
      // An empty address is given an error code in place of a lookup, so that a missing server
      // name and a failed lookup share one retry path.
      long started = m_tunnelAddr.IsEmpty()
                         ? SocketErrorCode::ERR_INVALIDARG
                         : m_tunnelResolver->ResolveWithCallback(
                               m_tunnelAddr, BindSmart(this, &SessionManager::OnTunnelServerResolved),
                               kConnectTimeoutMs);
      // While the lookup is pending, OnTunnelServerResolved continues the flow from the callback.
      // For a lookup that ended at once it is called directly below, with nullptr standing for
      // failure.
      if (started == SocketErrorCode::ERR_IO_PENDING) return;
      if (started != SocketErrorCode::ERR_OK) {
        OnTunnelServerResolved(nullptr);
        return;
      }
      OnTunnelServerResolved(m_tunnelResolver);
      return;
    }
  }
  // With a reconnect or static address the target is already known, so the single-candidate state
  // is entered; otherwise candidates have to be gathered first.
  bool knownServer = !m_reconnectAddr.IsEmpty() || !m_staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateConnectZEV);
}

void SessionManager::OnTunnelServerResolved(SmartPointer<HostAddrResolver> resolver) {
  QV_ASSERT_MAIN_THREAD();
  // Drops a callback from a resolver that was since replaced or cancelled. A null resolver passes
  // this test on purpose, since it is the caller's sign of failure.
  if (resolver && resolver != m_tunnelResolver) return;
  m_tunnelResolver = nullptr;
  if (!resolver || resolver->IsError() || !resolver->IsResolved()) {
    Log()->Printf("Cannot resolve HTTP Tunnel address %s. Retry connection setup after 1s.",
                  m_tunnelAddr.ToString().c_str());
    // Cleared so that the retry chooses and resolves a server again; a leftover address would be
    // taken as ready and go straight to connecting.
    m_tunnelAddr.Clear();
    IncreaseConnectFailCount();
    TaskRunner::PostClosureInMainThread(
        FROM_HERE,
        BindSmart(this, &SessionManager::ReportErrorWithRetryDelay, ErrorInternetIsNotAvailable, 1000));
    return;
  }
  bool knownServer = !m_reconnectAddr.IsEmpty() || !m_staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateConnectZEV);
}

// Asks the delegate which proxies apply to an https URL of the address. An empty chain means a
// connection without a proxy, and it is also the result when proxies are to be ignored or there is
// no delegate to ask.
std::vector<ProxySocketStream::ProxySetting> SessionManager::ProxyChainFor(const HostAddr& address) {
  if (ShouldIgnoreProxy() || !m_delegate) return {};
  return m_delegate->OnSessionManagerQueryProxySettings("https://" + address.ToString());
}

// Starts a fresh race. In tunnel mode there is one candidate, a record made here around the tunnel
// server; otherwise the registry supplies up to kMaxCandidates records.
void SessionManager::EnterConnectZEV() {
  ZEVManager::ZEVList records;
  if (InTunnelMode()) {
    if (!m_tunnelAddr.IsEmpty()) {
      records.push_back(
          SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(m_tunnelAddr, "", 0, 0)));
    }
  } else {
    records = m_zev->GetTopZEV(kMaxCandidates);
  }
  // Checked before any member is touched, so the records of the previous round stay as they were
  // when the flow goes back to wait for a network.
  if (records.empty()) {
    Log()->Printf("No available ZEV in ConnectZEV state, restart from initial state.");
    PostGotoState(StateWaitNetworkReady);
    return;
  }
  m_state = StateConnectZEV;
  m_reconnecting = false;
  m_connectStart = MonotonicStamp::Now();
  m_statistics.MarkConnectStart();
  m_triedAddresses.clear();
  m_failuresByAddress.clear();
  m_candidates.clear();
  // The starting value for RecordCandidateFailure, which replaces it with a code of equal or
  // greater weight. If no such code comes, the round is reported as a timeout.
  m_lastConnectError = SocketErrorCode::ERR_TIMEOUT;
  m_proxyAuthRequests.clear();
  m_refusedCertificate = RefusedCertificate();
  m_usingWiFi = m_detector->IsNetworkUseWiFi();
  Log()->Printf("Connect ZEV using %s", m_usingWiFi ? "WiFi" : "Data Network");
  for (const SmartPointer<ZEVManager::ZEVInfo>& record : records) {
    // Servers named by the dispatch server carry the registry's default
    // port; the direct-port setting says where they listen.
    HostAddr address = record->address;
    // The port is changed on a local copy. The record keeps the registry's own port, and it is the
    // record that ChooseWinner hands back to the registry.
    if (address.Port() == ZEVManager::kPort && m_directPort != 0) address.SetPort(m_directPort);
    std::vector<ProxySocketStream::ProxySetting> chain = ProxyChainFor(address);
    record->proxySettings = chain;
    SmartPointer<ConnectingSocket> candidate = CreateConnectingSocket(address, chain);
    if (!candidate) continue;
    candidate->record = record;
    m_candidates.push_back(candidate);
    m_triedAddresses.push_back(address);
  }
  // Started once all are listed, so that one failing at once does not find
  // the others missing.
  std::list<SmartPointer<ConnectingSocket>> started = m_candidates;
  for (const SmartPointer<ConnectingSocket>& candidate : started) StartCandidate(candidate);
  // With nothing to start, no callback will ever arrive, so the failure has to be raised here or
  // the state would hang.
  if (m_candidates.empty()) OnAllCandidatesFailed();
}

// Tries exactly one known server. Its candidate gets no registry record, so ChooseWinner has
// nothing to give back or mark as used for it.
void SessionManager::EnterReconnectZEV() {
  if (m_reconnectAddr.IsEmpty() && m_staticAddr.IsEmpty()) {
    Log()->Printf(
        "WARNING: ReconnectZEV but missing reconnect ZEV addr or static ZEV addr. Restart "
        "connection setup process.");
    PostRestart();
    return;
  }
  m_state = StateReconnectZEV;
  m_reconnecting = true;
  m_connectStart = MonotonicStamp::Now();
  m_statistics.MarkConnectStart();
  m_triedAddresses.clear();
  m_failuresByAddress.clear();
  HostAddr address;
  // The reconnect address goes before the static one. The port setting of the current mode is
  // applied to the reconnect address alone, with 0 meaning no override; a static address keeps the
  // port it was given with.
  if (m_reconnectAddr.IsEmpty()) {
    address = m_staticAddr;
    Log()->Printf("Reconnect use static ZEV addr: %s", address.ToString().c_str());
  } else {
    address = m_reconnectAddr;
    Log()->Printf("Reconnect use reconnect ZEV addr: %s", address.ToString().c_str());
    uint16_t port = InTunnelMode() ? m_tunnelPort : m_directPort;
    if (port != 0) address.SetPort(port);
  }
  std::vector<ProxySocketStream::ProxySetting> chain = ProxyChainFor(address);
  m_candidates.clear();
  m_lastConnectError = SocketErrorCode::ERR_TIMEOUT;
  m_proxyAuthRequests.clear();
  m_refusedCertificate = RefusedCertificate();
  m_usingWiFi = m_detector->IsNetworkUseWiFi();
  Log()->Printf("Reconnect ZEV using %s", m_usingWiFi ? "WiFi" : "Data Network");
  SmartPointer<ConnectingSocket> candidate = CreateConnectingSocket(address, chain);
  if (!candidate) {
    OnAllCandidatesFailed();
    return;
  }
  m_candidates.push_back(candidate);
  m_triedAddresses.push_back(address);
  StartCandidate(candidate);
}

// Builds the stream that fits the mode (tunnel, proxy or plain TCP) but does not connect it;
// StartCandidate does. The tunnel and proxies fields set here also tell StartCandidate which class
// the stream has, so they must agree with the class created.
SmartPointer<SessionManager::ConnectingSocket> SessionManager::CreateConnectingSocket(
    const HostAddr& address, const std::vector<ProxySocketStream::ProxySetting>& chain) {
  SmartPointer<ConnectingSocket> candidate(new ConnectingSocket());
  candidate->target = address;
  candidate->proxies = chain;
  SocketThread* thread = RepSession::GetDefaultThread();
  if (InTunnelMode()) {
    const std::string peerName = PeerName();
    candidate->tunnel = true;
    // The tunnel stream is given the server name and CA file itself, so no separate upgrade step
    // follows its connect.
    candidate->needsTls = false;
    SmartPointer<BrindleSocketStream> stream =
        BrindleSocketStream::Create(thread, m_tunnelAddr.IsEmpty() ? address : m_tunnelAddr,
                                    kTunnelStreamType, kTunnelStreamGroup);
    stream->SetProxySettings(chain);
    stream->SetServerName(peerName);
    stream->UseCAFile(m_caFile.GetString());
    candidate->stream = SmartPointer<SocketStream>(stream.get());
    if (chain.empty()) {
      Log()->Start(candidate.get(), "Start connecting HTTP Tunnel via %s to %s",
                   m_tunnelAddr.ToString().c_str(), address.ToString().c_str());
    } else {
      Log()->Start(candidate.get(), "Start connecting HTTP Tunnel with proxy via %s to %s",
                   m_tunnelAddr.ToString().c_str(), address.ToString().c_str());
    }
    return candidate;
  }
  candidate->needsTls = !m_useNonSecureSocket;
  if (m_useNonSecureSocket) {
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

// Starts the connect and arranges how its result gets back. A successful connect that needs TLS
// goes on to the upgrade on the socket thread and reports through OnConnectedAndUpgrading; every
// other outcome reports through OnSocketStreamConnect.
void SessionManager::StartCandidate(const SmartPointer<ConnectingSocket>& candidate) {
  // The callbacks hold references to the manager and the candidate, so both outlive a connect
  // whose result arrives after the round is over.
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
    // The settings are copied into a const object that the socket thread can read without touching
    // the manager's members. With an accepted fingerprint the pointer stays null, which sends a
    // successful connect to OnSocketStreamConnect and from there to StartUpgrade.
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
        // The first callback is run before the second on each path of UpgradeOnSocketThread, so
        // the main thread's post that stores the TLS stream is queued ahead of the one with the
        // result.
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
      // The casts rest on the choice made in CreateConnectingSocket: a tunnel candidate has a
      // Brindle stream, and one with a non-empty chain outside tunnel mode has a proxy stream.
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
  // The connect ended at once. The result is posted rather than handled here, so the caller's loop
  // over the candidates finishes before any of them is judged. The peer address is left empty, and
  // ChooseWinner then falls back to the target.
  if (started != SocketErrorCode::ERR_IO_PENDING) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, [self, held, started] {
      self->OnSocketStreamConnect(held, started, {}, HostAddr());
    });
  }
}

// Membership is the test of whether a late result still matters. The main-thread handlers ask it
// first, because a callback may already be queued when the list is emptied.
bool SessionManager::IsCandidate(const SmartPointer<ConnectingSocket>& candidate) const {
  for (const SmartPointer<ConnectingSocket>& c : m_candidates) {
    if (c == candidate) return true;
  }
  return false;
}

// Failed candidates stay on the list until the round ends, so an empty list is not the sign that
// all have failed; each one has to be asked.
bool SessionManager::AnyCandidateInPlay() const {
  for (const SmartPointer<ConnectingSocket>& c : m_candidates) {
    if (c->InPlay()) return true;
  }
  return false;
}

// Keeps the weightiest error of the round. Among codes of equal weight the latest wins, while a
// lighter one is kept only under its own address. The result decides in OnAllCandidatesFailed
// whether to ask for proxy credentials.
void SessionManager::RecordCandidateFailure(const SmartPointer<ConnectingSocket>& candidate,
                                            long code) {
  m_failuresByAddress[candidate->target] = code;
  if (ConnectErrorWeight(code) >= ConnectErrorWeight(m_lastConnectError)) m_lastConnectError = code;
}

void SessionManager::OnSocketStreamConnect(
    SmartPointer<ConnectingSocket> candidate, long result,
    std::vector<ProxySocketStream::ProxyAuthRequest> authRequests, HostAddr peer) {
  QV_ASSERT_MAIN_THREAD();
  // A candidate taken off the list (a winner chosen, an abort) is done.
  if (!IsCandidate(candidate)) return;
  candidate->result = result;
  if (result != SocketErrorCode::ERR_OK) {
    Log()->End(candidate.get(), "Connecting socket connect failed:%s",
               SocketErrorCode::ErrorToText(result).c_str());
    RecordCandidateFailure(candidate, result);
    if (result == SocketErrorCode::ERR_PROXY_AUTH) {
      // Challenges from several candidates are gathered, so that the delegate can be asked about
      // all of them at once when the round ends.
      m_proxyAuthRequests.insert(m_proxyAuthRequests.end(), authRequests.begin(), authRequests.end());
    }
    // One failure does not end the round while another candidate may still win.
    if (!AnyCandidateInPlay()) OnAllCandidatesFailed();
    return;
  }
  // A TLS candidate gets here with success in two cases: the user accepted a certificate for its
  // server, or its connect ended at once. In both, the upgrade has still to be started.
  if (candidate->needsTls) {
    StartUpgrade(candidate);
    return;
  }
  SmartPointer<SessionManager> self(this);
  // A candidate without a TLS step joins the same final path with a successful result and no
  // fingerprint, so there is a single place where a winner is chosen.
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
std::string SessionManager::PeerName() const {
  if (m_staticAddr.IsEmpty() || !m_staticOwnName) {
    return ServerAddressManager::Instance()->GetCertificateCommonNameForZEV();
  }
  std::string name = m_staticAddr.HostName();
  // An IPv6 literal is checked by the bare address: "[::1]" has 5 characters, and the 3 after the
  // first give "::1". The length test keeps a lone bracket from being cut.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

SessionManager::TlsUpgrade SessionManager::UpgradeSettingsFor(const SmartPointer<ConnectingSocket>& candidate) const {
  TlsUpgrade settings;
  settings.caFile = m_caFile;
  settings.peerName = PeerName();
  // A certificate the user accepted is trusted for one connection to its
  // server; a static address or an imposed server list never lowers the
  // check.
  if (!m_acceptedCertificate.IsEmpty() && m_acceptedCertificate.address == candidate->target) {
    settings.accepted = m_acceptedCertificate.fingerprint;
  }
  return settings;
}

// Moves the descriptor from the plain stream to a TLS stream and starts the handshake. Callers may
// rely on started being run before finish on every path, with null when no TLS stream came about.
// Both run on the socket thread, so a caller has to post to the main thread itself.
void SessionManager::UpgradeOnSocketThread(const SmartPointer<SocketStream>& plain, const TlsUpgrade& settings,
                                           const UpgradeStarted& started, const UpgradeFinished& finish) {
  SocketThread* thread = plain->GetThread();
  QV_ASSERT_ON_SOCKET_THREAD(thread);
  // The descriptor is read before Detach, because the plain stream gives it up there and the TLS
  // stream built below carries on with it.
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
  // The callback has to pass on a reference here: the local pointer ends with this function, while
  // the handshake may go on long after it.
  started(tls);
  SecureSocketStreamMac* raw = tls.get();
  // The callback captures a raw pointer, since a counted one held by the stream's own callback
  // would make the stream keep itself alive.
  long result = tls->ReInit(SecureSocketStreamMac::kClientEndpoint, [finish, raw](SocketStream* stream, long done) {
    HostAddr peer;
    if (done == SocketErrorCode::ERR_OK) stream->GetPeerName(peer);
    finish(done, raw->GetPeerCertificateFingerprint(), raw->IsAcceptedByException(), peer);
  });
  // A handshake that ends at once is reported from here, with the same values the callback would
  // have carried.
  if (result != SocketErrorCode::ERR_IO_PENDING) {
    HostAddr peer;
    if (result == SocketErrorCode::ERR_OK) tls->GetPeerName(peer);
    finish(result, tls->GetPeerCertificateFingerprint(), tls->IsAcceptedByException(), peer);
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
  // Cleared after UpgradeSettingsFor has copied the fingerprint; the other way round the exception
  // would be lost. From here on no other candidate can use it.
  if (!settings.accepted.empty()) m_acceptedCertificate = RefusedCertificate();
  plain->GetThread()->PostClosure(FROM_HERE, [self, held, plain, settings] {
    UpgradeOnSocketThread(
        plain, settings,
        [self, held](SmartPointer<SecureSocketStreamMac> tls) {
          // Without a TLS stream there is nothing to store, and the result callback that follows
          // brings the error.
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

// The main thread's first news of a connect whose upgrade began on the socket thread. It records
// the success that OnSocketStreamConnect would otherwise have recorded.
void SessionManager::OnConnectedAndUpgrading(SmartPointer<ConnectingSocket> candidate,
                                             SmartPointer<SecureSocketStreamMac> tls) {
  QV_ASSERT_MAIN_THREAD();
  if (!IsCandidate(candidate)) {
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
  if (!IsCandidate(candidate)) {
    // Taken off the list while the upgrade was being set up.
    tls->Shutdown();
    return;
  }
  // Both members now point to the same TLS stream. Replacing stream matters because
  // AbortCandidates and ChooseWinner shut candidates down through it, and the plain stream no
  // longer holds the descriptor.
  candidate->tlsStream = tls;
  candidate->stream = SmartPointer<SocketStream>(tls.get());
}

void SessionManager::OnSocketStreamUpgrade(SmartPointer<ConnectingSocket> candidate, long result,
                                           std::string fingerprint, bool byException,
                                           HostAddr peer) {
  QV_ASSERT_MAIN_THREAD();
  if (!IsCandidate(candidate)) return;
  // A candidate without a TLS step arrives here with a result relayed by OnSocketStreamConnect, so
  // there is no upgrade result to record.
  if (candidate->needsTls) {
    candidate->upgradeResult = result;
    Log()->Printf("Connecting socket upgrade to SSL result %ld", result);
  }
  if (result != SocketErrorCode::ERR_OK) {
    Log()->End(candidate.get(), "Connecting socket upgrade failed:%s",
               SocketErrorCode::ErrorToText(result).c_str());
    RecordCandidateFailure(candidate, result);
    candidate->result = result;
    if (result == SocketErrorCode::ERR_SECURITY) {
      ++m_certificateRefusals;
      // With a static server the next attempt checks the other of the two names PeerName can
      // return: a refusal under the service's certificate name switches to the host name, and a
      // second refusal switches back.
      if (!m_staticAddr.IsEmpty()) m_staticOwnName = !m_staticOwnName;
    }
    if (candidate->stream) candidate->stream->Shutdown();
    // The fingerprint is empty when setup failed before a handshake began. Such a failure must not
    // be kept as a refused certificate, since there would be nothing for the user to accept.
    if (result == SocketErrorCode::ERR_SECURITY && !fingerprint.empty()) {
      m_refusedCertificate.address = candidate->target;
      m_refusedCertificate.fingerprint = fingerprint;
    }
    if (!AnyCandidateInPlay()) {
      // Diagnosed as any other failed attempt: a restart here would clear
      // the count that turns repeated failures into a report.
      ++m_candidateFailCount;
      // Cleared so that the next attempt in tunnel mode chooses and resolves a server anew.
      m_tunnelAddr.Clear();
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

// Ends the race in favour of the first candidate to get this far. Emptying the list also ensures
// one winner a round: a second success finds itself off the list in OnSocketStreamUpgrade.
void SessionManager::ChooseWinner(const SmartPointer<ConnectingSocket>& winner, const HostAddr& peer,
                                  bool byException) {
  m_lastConnectError = SocketErrorCode::ERR_OK;
  m_certificateRefusals = 0;
  m_winnerAcceptedByException = byException;
  m_connectedZEVAddr = peer.IsEmpty() ? winner->target : peer;
  m_connectedProxies = winner->proxies;
  m_connectedTunnelAddr = winner->tunnel ? m_tunnelAddr : HostAddr();
  // Narrows the list to the address in use: after a race of three it goes from three entries to
  // one.
  m_triedAddresses.assign(1, winner->target);
  m_socketConnectedTime = MonotonicStamp::Now();
  m_statistics.MarkSocketConnected();
  if (winner->tunnel) {
    Log()->Printf("Connecting HTTP Tunnel connected to target %s", winner->target.ToString().c_str());
  }
  Log()->End(winner.get(), "Connecting socket success");
  m_reporter->SetZEVConnectionStateFailed(2);

  std::list<SmartPointer<ConnectingSocket>> all;
  // The list is emptied before any loser is shut down, so a result that the shutdown may bring
  // finds no candidate and cannot count as a failure of the round.
  all.swap(m_candidates);
  ZEVManager::ZEVList unused;
  for (const SmartPointer<ConnectingSocket>& other : all) {
    if (other == winner) continue;
    if (other->InPlay()) {
      Log()->End(other.get(), "Connecting socket cancel");
      other->stream->Shutdown();
    }
    // Records go back only if they came from the registry. Tunnel records were made in
    // EnterConnectZEV, and reconnect candidates have none.
    if (other->record && !other->tunnel) unused.push_back(other->record);
  }
  if (!unused.empty()) {
    Log()->Printf("Return not used ZEV");
    m_zev->AddZEV(unused);
  }
  if (winner->record && !winner->tunnel) m_zev->AddUsedZEV(winner->record);
  m_winningStream = winner->stream;
  // Null when the winner had no separate TLS step, as with a tunnel or the non-secure setting; the
  // stream above is set either way.
  m_winningTlsStream = winner->tlsStream;
  PostGotoState(StateHandshakeZEV);
}

void SessionManager::OnAllCandidatesFailed() {
  // Missing proxy credentials are not counted as a failed attempt. The state halts and the
  // connectivity test is stopped, because a retry without credentials would meet the same
  // challenge. Without a delegate there is nobody to ask, so the error is handled like any other.
  if (m_lastConnectError == SocketErrorCode::ERR_PROXY_AUTH && m_delegate) {
    // Set before the request is posted, as DoRequestProxyAuthentication gives up unless it finds
    // the state still halted.
    m_state = StateHalt;
    m_connectivityTest->CancelWait();
    m_connectivityTest->CancelTest();
    TaskRunner::PostClosureInMainThread(
        FROM_HERE, BindSmart(this, &SessionManager::DoRequestProxyAuthentication));
    return;
  }
  ++m_candidateFailCount;
  m_tunnelAddr.Clear();
  Log()->Printf("All connecting sockets connect failed, check Internet connectivity");
  StartZEVConnectDiagnosis();
}

void SessionManager::DoRequestProxyAuthentication() {
  QV_ASSERT_MAIN_THREAD();
  // The closure ran later than it was posted; if the session has left the halt or lost its
  // delegate since, the question is out of date.
  if (m_state != StateHalt || !m_delegate) return;
  // The delegate is given a copy, so a new round started from within the call, which clears the
  // member, leaves its list intact.
  std::vector<ProxySocketStream::ProxyAuthRequest> requests = m_proxyAuthRequests;
  m_delegate->OnSessionManagerNeedProxyAuthentication(requests);
}

void SessionManager::AbortCandidates(const char* reason) {
  QV_ASSERT_MAIN_THREAD();
  std::list<SmartPointer<ConnectingSocket>> all;
  // Emptied first, so that results still queued or brought on by the shutdowns below are ignored
  // by the handlers.
  all.swap(m_candidates);
  for (const SmartPointer<ConnectingSocket>& candidate : all) {
    Log()->End(candidate.get(), "%s", reason);
    if (candidate->stream) candidate->stream->Shutdown();
  }
  // Setting the member to null also disarms a callback already under way: its resolver no longer
  // equals the member, and OnTunnelServerResolved returns.
  if (m_tunnelResolver) {
    m_tunnelResolver->Cancel();
    m_tunnelResolver = nullptr;
  }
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
  // One notice is sent for each manager, however many queries succeed.
  if (m_upgradeNoticeSent || !query) return;
  if (m_clientVersion.empty()) {
    DebugStringPrintf("WARNING! SessionManager client version is not set.");
    return;
  }
  std::string minimum = query->GetClientVariable("min_version");
  std::string suggested = query->GetClientVariable("suggest_version");
  std::string official = query->GetClientVariable("official_version");
  std::string url = query->GetClientVariable("official_download_url");
  // An empty minimum or suggested version switches its test off, and an equal version passes. A
  // client at 3.2 with minimum 3.0 and suggested 3.5 gets the suggestion; with minimum 3.3 it is
  // required to update, and the suggestion is dropped.
  bool required = !minimum.empty() && CompareVersions(m_clientVersion, minimum) < 0;
  bool suggest = !required && !suggested.empty() && CompareVersions(m_clientVersion, suggested) < 0;
  if (!required && !suggest) return;
  Log()->Printf(required ? "GD request client update to %s" : "GD suggest client update to %s",
                official.c_str());
  // Set before the closure is posted, so a second query that succeeds before it runs does not
  // queue another notice.
  m_upgradeNoticeSent = true;
  SmartPointer<SessionManager> self(this);
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self, required, official, url] {
    // Read when the closure runs rather than when it is posted, as the delegate may have been
    // removed in between.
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
  // Six or more remaining servers are enough; at five or fewer a new query refills the registry.
  if (count > 5) return;
  Log()->Printf("After connected, remains ZEV count = %u. Preload more ZEV addr from GD.", count);
  m_gd->StartQuery(this);
}

// Carries the user's answer back into the state machine. False means that no question was open and
// the answer was ignored; true means it was taken, whether it was yes or no.
bool SessionManager::ProceedInsecureConnection(bool proceed) {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateConfirmInsecureConnection) return false;
  SmartPointer<SessionManager> self(this);
  if (!m_pendingCertificate.IsEmpty()) {
    // The question was about a certificate the check refused: going on
    // trusts exactly that certificate for the next connection to its server.
    RefusedCertificate asked = m_pendingCertificate;
    // The question is closed before either answer is acted on, so a later call cannot apply to the
    // same certificate again.
    m_pendingCertificate = RefusedCertificate();
    if (!proceed) {
      PostRestart();
      return true;
    }
    Log()->Printf("Proceed with the unverified certificate %s of %s", asked.fingerprint.c_str(),
                  asked.address.ToString().c_str());
    m_acceptedCertificate = asked;
    // The next attempt must go to the server that was asked about, since UpgradeSettingsFor
    // matches the accepted certificate by address. A static address already directs every attempt,
    // so it needs no reconnect address.
    if (m_staticAddr.IsEmpty()) m_reconnectAddr = asked.address;
    m_candidateFailCount = 0;
    // The refused connection was shut down when its check failed, so accepting the certificate
    // means connecting again from the start, not resuming.
    PostGotoState(StateWaitNetworkReady);
    return true;
  }
  // No certificate was in question here, so a yes goes straight to StateReady without a new
  // connection, and a no starts over.
  if (proceed) {
    PostGotoState(StateReady);
  } else {
    PostRestart();
  }
  return true;
}

}  // namespace quorvex
