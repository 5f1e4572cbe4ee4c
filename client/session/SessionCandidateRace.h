#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/SessionRetryPolicy.h"
#include "client/session/ZEVManager.h"

namespace quorvex {

// One candidate of a connect attempt. Main thread only: completions reach
// it as closures posted there.
struct SessionCandidate : SmartObjectBase {
  bool tunnel = false;
  bool needsTls = false;
  HostAddr target;
  std::vector<ProxySocketStream::ProxySetting> proxies;
  // The plain, proxy or tunnel stream, replaced by the TLS stream once the
  // upgrade starts.
  SmartPointer<SocketStream> stream;
  SmartPointer<SecureSocketStreamMac> tlsStream;
  long result = SocketErrorCode::ERR_IO_PENDING;
  long upgradeResult = SocketErrorCode::ERR_IO_PENDING;
  SmartPointer<ZEVManager::ZEVInfo> record;
  bool InPlay() const {
    return result == SocketErrorCode::ERR_IO_PENDING || result == SocketErrorCode::ERR_OK;
  }
};

// One connect attempt: up to three candidates racing, what each failure
// said, and the winner's streams until the hand-off takes them; also what
// describes the connection in use once a candidate won (the server, the
// proxies, the tunnel server). Lives from the entry of a connect state to
// the hand-off, a halt for proxy credentials, the failure diagnosis or a
// restart; the next attempt begins it again.
//
// Threads: main thread only (checked where it is entered). Owned by value by
// the session manager; dies with it.
class SessionCandidateRace {
 public:
  // How telling a failure is: the most telling of an attempt is reported.
  static int ErrorWeight(long code);

  // A new attempt: the candidates, the addresses tried and their failures,
  // the proxy challenges and the refused certificate start over.
  void Begin(bool reconnecting, bool usingWiFi);
  void Add(const SmartPointer<SessionCandidate>& candidate);
  bool IsCandidate(const SmartPointer<SessionCandidate>& candidate) const;
  bool AnyInPlay() const;
  bool Empty() const { return m_candidates.empty(); }
  const std::list<SmartPointer<SessionCandidate>>& Candidates() const { return m_candidates; }
  // Every candidate, taken off the list.
  std::list<SmartPointer<SessionCandidate>> TakeAll();
  // Shuts every candidate down, ending its timing with reason, and stops a
  // tunnel-server lookup.
  void Abort(const char* reason);

  void RecordFailure(const SmartPointer<SessionCandidate>& candidate, long code);
  void AddProxyAuthRequests(const std::vector<ProxySocketStream::ProxyAuthRequest>& requests);
  const std::vector<ProxySocketStream::ProxyAuthRequest>& ProxyAuthRequests() const { return m_proxyAuthRequests; }
  void ClearProxyAuthRequests() { m_proxyAuthRequests.clear(); }
  long LastConnectError() const { return m_lastConnectError; }
  const std::map<HostAddr, long>& FailuresByAddress() const { return m_failuresByAddress; }
  std::string FirstTriedAddress() const;
  bool Reconnecting() const { return m_reconnecting; }
  bool UsingWiFi() const { return m_usingWiFi; }
  void SetUsingWiFi(bool wifi) { m_usingWiFi = wifi; }
  MonotonicStamp ConnectStart() const { return m_connectStart; }
  RefusedCertificate& Refused() { return m_refused; }

  // The winner: the connection in use is described by it, and its streams
  // are kept for the hand-off. The other candidates are handed back.
  std::list<SmartPointer<SessionCandidate>> Win(const SmartPointer<SessionCandidate>& winner, const HostAddr& peer,
                                                bool acceptedByException);
  // The winner's streams, taken; accepted tells whether its certificate
  // passed only as the one the user accepted.
  void TakeWinner(SmartPointer<SocketStream>* stream, SmartPointer<SecureSocketStreamMac>* tls, bool* accepted);
  SmartPointer<SocketStream> WinningStream() const { return m_winningStream; }
  SmartPointer<SecureSocketStreamMac> WinningTlsStream() const { return m_winningTlsStream; }
  // A restart lets go of the winner and the proxy challenges.
  void Reset();

  // The tunnel server: chosen per attempt in tunnel mode, forgotten when an
  // attempt fails; its lookup runs off the main thread.
  const HostAddr& TunnelAddr() const { return m_tunnelAddr; }
  void SetTunnelAddr(const HostAddr& address) { m_tunnelAddr = address; }
  SmartPointer<HostAddrResolver>& TunnelResolver() { return m_tunnelResolver; }

  // The connection in use.
  const HostAddr& ConnectedAddr() const { return m_connectedAddr; }
  const HostAddr& ConnectedTunnelAddr() const { return m_connectedTunnelAddr; }
  const std::vector<ProxySocketStream::ProxySetting>& ConnectedProxies() const { return m_connectedProxies; }

 private:
  std::list<SmartPointer<SessionCandidate>> m_candidates;
  std::list<HostAddr> m_triedAddresses;
  std::map<HostAddr, long> m_failuresByAddress;
  long m_lastConnectError = SocketErrorCode::ERR_TIMEOUT;
  std::vector<ProxySocketStream::ProxyAuthRequest> m_proxyAuthRequests;
  bool m_reconnecting = false;
  bool m_usingWiFi = false;
  MonotonicStamp m_connectStart;
  // The last certificate refused in this attempt.
  RefusedCertificate m_refused;
  HostAddr m_tunnelAddr;
  SmartPointer<HostAddrResolver> m_tunnelResolver;

  // Filled when the race has a winner.
  SmartPointer<SocketStream> m_winningStream;
  SmartPointer<SecureSocketStreamMac> m_winningTlsStream;
  // The winner's certificate passed only as the one the user accepted: the
  // session it carries is insecure, and the user has already been asked.
  bool m_winnerAcceptedByException = false;
  HostAddr m_connectedAddr;
  HostAddr m_connectedTunnelAddr;
  std::vector<ProxySocketStream::ProxySetting> m_connectedProxies;
};

}  // namespace quorvex
