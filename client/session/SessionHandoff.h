#pragma once

#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/task/Closure.h"
#include "protocol/RepContext.h"
#include "protocol/RepSessionClient.h"

namespace quorvex {

// The replication session the manager hands each winning stream to, and
// what keeps it: the key and server it can be resumed on, the facts of the
// hand-off under way and of the last one, the nesting of suspensions, and
// the time-outs that watch the session (heartbeat loss, the return to the
// normal heartbeat after a resume, a disconnect), and the sessions given up
// in order until their disconnect ends. The session outlives
// single connections until it is dropped: by a restart, by the heartbeat
// or disconnect time-outs, or when it was idle too long.
//
// Threads: main thread only (checked). Owned by value by the session
// manager; dies with it. The time-outs it holds hold the manager while they
// wait; dropping the session cancels them.
class SessionHandoff {
 public:
  const SmartPointer<RepSessionClient>& Session() const { return m_session; }
  // A new session with the manager's two callbacks and the delegate's
  // context callback (may be null) registered.
  void Create(RepSessionCallback* sessionCallback, RepContextCallback* contextCallback,
              RepContextCallback* delegateContextCallback, const std::string& deviceId);
  // Unregisters the three callbacks, cancels the time-outs and lets go of
  // the session; the caller may still disconnect what it returns.
  SmartPointer<RepSessionClient> Drop(RepSessionCallback* sessionCallback, RepContextCallback* contextCallback);

  // Sessions given up in order: each is kept from its graceful disconnect
  // until that ends (the disconnect message went out, or the protocol's
  // graceful time-out), so that nothing it still holds outlives it unowned.
  void KeepClosing(SmartPointer<RepSessionClient> session);
  void ClosingEnded(const RepSession* session);
  size_t ClosingCount() const { return m_closing.size(); }

  // Where a session can be resumed: the server of the last good session
  // and the key it reported.
  const HostAddr& ReconnectAddr() const { return m_reconnectAddr; }
  const std::string& SessionKey() const { return m_sessionKey; }
  void KeepResumeTarget(const HostAddr& address, const std::string& key);
  void SetReconnectAddr(const HostAddr& address) { m_reconnectAddr = address; }
  void ForgetResumeTarget();

  // A hand-off starts: it asks for a resume when a key is held; accepted
  // tells whether the winner passed only on a certificate the user accepted.
  void BeginHandoff(bool acceptedByException);
  bool HandoffResumes() const { return m_handoffResumes; }
  bool HandoffInsecure() const { return m_handoffInsecure; }
  // The handshake succeeded with result.
  void HandshakeDone(RepSessionCallback::ConnectResult result);
  RepSessionCallback::ConnectResult ConnectResult() const { return m_connectResult; }
  bool LastSessionInsecure() const { return m_lastSessionInsecure; }
  void ClearLastSessionInsecure() { m_lastSessionInsecure = false; }
  bool IsFirstConnection() const { return m_firstConnection; }
  // True once: for the first session that becomes ready.
  bool TakeFirstConnection();

  // Nested suspensions of the session.
  int SuspendCount() const { return m_suspendCount; }
  int Suspend() { return ++m_suspendCount; }
  int Resume() { return --m_suspendCount; }
  void SetSuspendCount(int count) { m_suspendCount = count; }

  PendingClosure& HeartbeatLostTimeout() { return m_heartbeatLostTimeout; }
  PendingClosure& RestoreHeartbeat() { return m_restoreHeartbeat; }
  PendingClosure& DisconnectTimeout() { return m_disconnectTimeout; }

 private:
  SmartPointer<RepSessionClient> m_session;
  // The delegate's context callback registered on the session.
  RepContextCallback* m_delegateContextCallback = nullptr;
  std::string m_sessionKey;
  HostAddr m_reconnectAddr;
  bool m_firstConnection = true;
  bool m_lastSessionInsecure = false;
  bool m_handoffResumes = false;
  bool m_handoffInsecure = false;
  RepSessionCallback::ConnectResult m_connectResult = RepSessionCallback::CONNECT_RESULT_NEW;
  int m_suspendCount = 0;
  PendingClosure m_heartbeatLostTimeout;
  PendingClosure m_restoreHeartbeat;
  PendingClosure m_disconnectTimeout;
  std::vector<SmartPointer<RepSessionClient>> m_closing;
};

}  // namespace quorvex
