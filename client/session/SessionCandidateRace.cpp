/*
 * Keeps the books of one connect attempt on the main thread: which candidates run, what failed and
 * who won. Begin clears the attempt, Add enters candidates, and RecordFailure collects errors
 * until Win empties the list and keeps the winner's streams for TakeWinner. Abort shuts down
 * whatever is still listed. The description of the connected server stays as it is until the next
 * Win overwrites it.
 */
#include "client/session/SessionCandidateRace.h"

#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"

namespace quorvex {

// Unlisted codes weigh 2, above a time-out at 1, because a concrete failure says more than
// silence.
int SessionCandidateRace::ErrorWeight(long code) {
  switch (code) {
    case SocketErrorCode::ERR_PROXY_AUTH:
      return 5;
    case SocketErrorCode::ERR_PROXY:
      return 4;
    case SocketErrorCode::ERR_SECURITY:
      return 3;
    case SocketErrorCode::ERR_TIMEOUT:
      return 1;
    default:
      return 2;
  }
}

void SessionCandidateRace::Begin(bool reconnecting, bool usingWiFi) {
  QV_ASSERT_MAIN_THREAD();
  m_reconnecting = reconnecting;
  m_connectStart = MonotonicStamp::Now();
  m_triedAddresses.clear();
  m_failuresByAddress.clear();
  m_candidates.clear();
  // A time-out has the lowest weight, so the first recorded failure of whatever kind replaces it.
  m_lastConnectError = SocketErrorCode::ERR_TIMEOUT;
  m_proxyAuthRequests.clear();
  m_refused = RefusedCertificate();
  m_usingWiFi = usingWiFi;
}

void SessionCandidateRace::Add(const SmartPointer<SessionCandidate>& candidate) {
  QV_ASSERT_MAIN_THREAD();
  m_candidates.push_back(candidate);
  m_triedAddresses.push_back(candidate->target);
}

bool SessionCandidateRace::IsCandidate(const SmartPointer<SessionCandidate>& candidate) const {
  for (const SmartPointer<SessionCandidate>& c : m_candidates) {
    if (c == candidate) return true;
  }
  return false;
}

bool SessionCandidateRace::AnyInPlay() const {
  for (const SmartPointer<SessionCandidate>& c : m_candidates) {
    if (c->InPlay()) return true;
  }
  return false;
}

std::list<SmartPointer<SessionCandidate>> SessionCandidateRace::TakeAll() {
  std::list<SmartPointer<SessionCandidate>> all;
  // The swap leaves the member empty before the caller touches a candidate, so IsCandidate already
  // answers false for those handed out.
  all.swap(m_candidates);
  return all;
}

void SessionCandidateRace::Abort(const char* reason) {
  QV_ASSERT_MAIN_THREAD();
  LogChannel* log = LogManager::Instance()->Channel("session");
  for (const SmartPointer<SessionCandidate>& candidate : TakeAll()) {
    log->End(candidate.get(), "%s", reason);
    if (candidate->stream) candidate->stream->Shutdown();
  }
  if (m_tunnelResolver) {
    m_tunnelResolver->Cancel();
    m_tunnelResolver = nullptr;
  }
}

void SessionCandidateRace::RecordFailure(const SmartPointer<SessionCandidate>& candidate, long code) {
  QV_ASSERT_MAIN_THREAD();
  m_failuresByAddress[candidate->target] = code;
  // With equal weight the later failure wins. After ERR_PROXY (4), an ERR_TIMEOUT (1) changes
  // nothing, while ERR_PROXY_AUTH (5) takes over.
  if (ErrorWeight(code) >= ErrorWeight(m_lastConnectError)) m_lastConnectError = code;
}

void SessionCandidateRace::AddProxyAuthRequests(const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) {
  m_proxyAuthRequests.insert(m_proxyAuthRequests.end(), requests.begin(), requests.end());
}

std::string SessionCandidateRace::FirstTriedAddress() const {
  return m_triedAddresses.empty() ? std::string() : m_triedAddresses.front().ToString();
}

std::list<SmartPointer<SessionCandidate>> SessionCandidateRace::Win(const SmartPointer<SessionCandidate>& winner,
                                                                    const HostAddr& peer, bool acceptedByException) {
  QV_ASSERT_MAIN_THREAD();
  m_lastConnectError = SocketErrorCode::ERR_OK;
  m_winnerAcceptedByException = acceptedByException;
  // The candidate's target stands in when no peer address was given.
  m_connectedAddr = peer.IsEmpty() ? winner->target : peer;
  m_connectedProxies = winner->proxies;
  m_connectedTunnelAddr = winner->tunnel ? m_tunnelAddr : HostAddr();
  // From here FirstTriedAddress names the winner, even if another candidate was added before it.
  m_triedAddresses.assign(1, winner->target);
  m_winningStream = winner->stream;
  m_winningTlsStream = winner->tlsStream;
  std::list<SmartPointer<SessionCandidate>> others = TakeAll();
  others.remove(winner);
  return others;
}

void SessionCandidateRace::TakeWinner(SmartPointer<SocketStream>* stream, SmartPointer<SecureSocketStreamMac>* tls,
                                      bool* accepted) {
  QV_ASSERT_MAIN_THREAD();
  // Swapping also moves whatever the caller's pointers held into the race, so they should come in
  // empty.
  stream->swap(m_winningStream);
  tls->swap(m_winningTlsStream);
  *accepted = m_winnerAcceptedByException;
  m_winnerAcceptedByException = false;
}

// The candidate list and the connected addresses stay; listed candidates are ended by Abort.
void SessionCandidateRace::Reset() {
  QV_ASSERT_MAIN_THREAD();
  m_winningStream = nullptr;
  m_winningTlsStream = nullptr;
  m_winnerAcceptedByException = false;
  m_proxyAuthRequests.clear();
}

}  // namespace quorvex
