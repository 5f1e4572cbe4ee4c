/*
 * Owns the replication session across single connections, with the data to resume it and the
 * time-outs that watch it. Create and Drop bracket a session's life and must be given the same
 * callbacks. BeginHandoff fixes the terms of a hand-off and HandshakeDone makes them those of the
 * last session. A dropped session can be parked with KeepClosing until ClosingEnded lets go of it.
 */
#include "client/session/SessionHandoff.h"

#include "base/thread/ThreadCheck.h"

namespace quorvex {

void SessionHandoff::Create(RepSessionCallback* sessionCallback, RepContextCallback* contextCallback,
                            RepContextCallback* delegateContextCallback, const std::string& deviceId) {
  QV_ASSERT_MAIN_THREAD();
  m_session = RepSessionClient::Create(nullptr, false);
  m_session->RegisterSessionCallback(sessionCallback);
  m_session->RegisterContextCallback(contextCallback);
  m_delegateContextCallback = delegateContextCallback;
  if (m_delegateContextCallback) m_session->RegisterContextCallback(m_delegateContextCallback);
  m_session->SetDeviceId(deviceId);
}

SmartPointer<RepSessionClient> SessionHandoff::Drop(RepSessionCallback* sessionCallback,
                                                    RepContextCallback* contextCallback) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<RepSessionClient> session;
  // Session() is already null while the callbacks are taken off. Without a session the function
  // returns early and leaves the time-outs alone.
  session.swap(m_session);
  if (!session) return session;
  session->UnregisterSessionCallback(sessionCallback);
  session->UnregisterContextCallback(contextCallback);
  if (m_delegateContextCallback) session->UnregisterContextCallback(m_delegateContextCallback);
  m_delegateContextCallback = nullptr;
  session->SetRepProfiler(nullptr);
  m_heartbeatLostTimeout.Cancel();
  m_restoreHeartbeat.Cancel();
  m_disconnectTimeout.Cancel();
  return session;
}

void SessionHandoff::KeepClosing(SmartPointer<RepSessionClient> session) {
  QV_ASSERT_MAIN_THREAD();
  m_closing.push_back(std::move(session));
}

void SessionHandoff::ClosingEnded(const RepSession* session) {
  QV_ASSERT_MAIN_THREAD();
  for (auto it = m_closing.begin(); it != m_closing.end(); ++it) {
    // Matched by address; a session that is not in the list is ignored.
    if (it->get() == session) {
      m_closing.erase(it);
      return;
    }
  }
}

void SessionHandoff::KeepResumeTarget(const HostAddr& address, const std::string& key) {
  QV_ASSERT_MAIN_THREAD();
  m_reconnectAddr = address;
  m_sessionKey = key;
}

void SessionHandoff::ForgetResumeTarget() {
  QV_ASSERT_MAIN_THREAD();
  m_reconnectAddr = HostAddr();
  m_sessionKey.clear();
}

void SessionHandoff::BeginHandoff(bool acceptedByException) {
  QV_ASSERT_MAIN_THREAD();
  // Fixed at the start, so a key stored or cleared during the handshake does not change what this
  // hand-off reports.
  m_handoffResumes = !m_sessionKey.empty();
  m_handoffInsecure = acceptedByException;
}

void SessionHandoff::HandshakeDone(RepSessionCallback::ConnectResult result) {
  QV_ASSERT_MAIN_THREAD();
  m_lastSessionInsecure = m_handoffInsecure;
  m_connectResult = result;
}

bool SessionHandoff::TakeFirstConnection() {
  QV_ASSERT_MAIN_THREAD();
  // The flag belongs to this object and not to the session, so it stays used up after a Drop and a
  // new Create.
  if (!m_firstConnection) return false;
  m_firstConnection = false;
  return true;
}

}  // namespace quorvex
