#pragma once

// Shared by the session manager's tests: the access to its private state and
// steps, and a delegate that writes every call down.

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/SecureSocketStreamMac.h"
#include "client/SessionManager.h"

namespace quorvex {

// Reaches the manager's state for cases that need one the public calls
// cannot produce, and stands in for the connect side at the hand-off.
class SessionManagerTestAccess {
 public:
  static void SetState(SessionManager* m, SessionManager::State s) { m->m_state = s; }
  static void SetConnectFailCount(SessionManager* m, int n) { m->m_connectFailCount = n; }
  static int GetConnectFailCount(SessionManager* m) { return m->m_connectFailCount; }
  static void SetGDFailCount(SessionManager* m, int n) { m->m_gdFailCount = n; }
  static void SetSuspendCount(SessionManager* m, int n) { m->m_suspendCount = n; }
  static int GetSuspendCount(SessionManager* m) { return m->m_suspendCount; }
  static void GotoState(SessionManager* m, SessionManager::State s) { m->PostGotoState(s); }
  static SmartPointer<RepSessionClient> GetSession(SessionManager* m) { return m->m_session; }
  static std::string GetSessionKey(SessionManager* m) { return m->m_sessionKey; }
  static HostAddr GetReconnectAddr(SessionManager* m) { return m->m_reconnectAddr; }
  // What the connect side does when its race has a winner: keeps the
  // streams and the address, and moves on to the handshake.
  // The connect states start no candidates: the test hands its own stream.
  static void HoldConnect(SessionManager* m) { m->m_holdConnectForTesting = true; }
  static void HandOff(SessionManager* m, const HostAddr& address, SmartPointer<SocketStream> stream,
                      SmartPointer<SecureSocketStreamMac> tlsStream, bool wifi) {
    // The test's stream wins in place of the candidates still connecting.
    m->AbortCandidates("test hand-off");
    m->m_winningStream = std::move(stream);
    m->m_winningTlsStream = std::move(tlsStream);
    m->m_connectedZEVAddr = address;
    m->m_triedAddresses = {address};
    m->m_usingWiFi = wifi;
    m->PostGotoState(SessionManager::StateHandshakeZEV);
  }
  // Leaves a test's manager inert: its pending time-outs are dropped, its
  // session closed, and any transition still queued is ignored as during a
  // restart.
  static void Quiesce(SessionManager* m) {
    m->m_networkReadyTimeout.Cancel();
    m->m_sendLastLog.Cancel();
    m->m_sendCurrentLog.Cancel();
    if (SmartPointer<RepSessionClient> session = m->DropSession()) session->Disconnect(false, true);
    m->ForgetReconnectTarget();
    m->m_state = SessionManager::StateRestarting;
  }
  static void ReportErrorWithRetryDelay(SessionManager* m, SessionManager::Error e, int ms) {
    m->ReportErrorWithRetryDelay(e, ms);
  }
};

namespace session_manager_test {

// Records every delegate call in order, as text.
class RecordingDelegate : public SessionManagerDelegate {
 public:
  RepContextCallback* OnSessionManagerGetRepContextCallback() override { return nullptr; }
  void OnSessionManagerSuggestionClientUpgrade(const std::string&, const std::string&) override {
    calls.push_back("suggest");
  }
  void OnSessionManagerRequireClientUpgrade(const std::string&, const std::string&) override {
    calls.push_back("require");
  }
  void OnSessionManagerConnectError(SessionManager::Error error) override {
    calls.push_back(std::string("error ") + SessionManager::ErrorToText(error));
  }
  void OnSessionManagerConnectProgress(float progress) override {
    char text[32];
    snprintf(text, sizeof(text), "progress %.1f", progress);
    calls.push_back(text);
    progressValues.push_back(progress);
  }
  void OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient> session,
                                      SessionManager::Result result) override {
    calls.push_back("success");
    results.push_back(result);
    sessions.push_back(session);
  }
  void OnSessionManagerConnectionWillBeLost() override { calls.push_back("will-be-lost"); }
  void OnSessionManagerConnectionLost() override { calls.push_back("lost"); }
  void OnSessionManagerHeartbeatLost() override { calls.push_back("heartbeat-lost"); }
  void OnSessionManagerHeartbeatRecovered() override { calls.push_back("heartbeat-recovered"); }
  std::vector<ProxySocketStream::ProxySetting> OnSessionManagerQueryProxySettings(
      const std::string&) override {
    return {};
  }
  void OnSessionManagerNeedProxyAuthentication(
      const std::vector<ProxySocketStream::ProxyAuthRequest>&) override {
    calls.push_back("proxy-auth");
  }
  void OnSessionManagerPromptInsecureConnection() override { calls.push_back("insecure"); }

  std::vector<std::string> calls;
  std::vector<float> progressValues;
  std::vector<SessionManager::Result> results;
  std::vector<SmartPointer<RepSessionClient>> sessions;
};

}  // namespace session_manager_test
}  // namespace quorvex
