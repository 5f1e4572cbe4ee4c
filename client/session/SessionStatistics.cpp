/*
 * Stamps the monotonic clock as a connection moves through its phases and hands the stamps to the
 * log manager as records. Each stamp is a member that keeps its value until it is marked again or
 * cleared, so a record shows what the members hold when it is written. The user-visible connect
 * has its own start and end, independent of the phase stamps. Background and foreground times are
 * only held here for callers to read.
 */
#include "client/session/SessionStatistics.h"

#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"

namespace quorvex {

void SessionStatistics::MarkConnectStart() {
  QV_ASSERT_MAIN_THREAD();
  m_connectStart = MonotonicStamp::Now();
}

void SessionStatistics::MarkSocketConnected() {
  QV_ASSERT_MAIN_THREAD();
  m_socketConnected = MonotonicStamp::Now();
}

void SessionStatistics::MarkRequestSent() {
  QV_ASSERT_MAIN_THREAD();
  m_requestSent = MonotonicStamp::Now();
}

void SessionStatistics::MarkAckWait() {
  QV_ASSERT_MAIN_THREAD();
  m_ackWait = MonotonicStamp::Now();
}

void SessionStatistics::MarkHandshakeDone() {
  QV_ASSERT_MAIN_THREAD();
  m_handshakeDone = MonotonicStamp::Now();
}

// Connect start, socket-connected and handshake-done keep their values.
void SessionStatistics::ClearHandshakePhases() {
  QV_ASSERT_MAIN_THREAD();
  m_requestSent = MonotonicStamp();
  m_ackWait = MonotonicStamp();
}

void SessionStatistics::LogConnect(const std::string& address, bool reconnect, bool ok,
                                   const std::string& reason) const {
  QV_ASSERT_MAIN_THREAD();
  LogManager::Instance()->LogZEVConnect(m_connectStart, address, reconnect, ok, m_socketConnected,
                                        m_requestSent, m_ackWait, m_handshakeDone, reason);
}

// Passes null stamps instead of the members, which may still hold times marked for an earlier
// connection.
void SessionStatistics::LogFailedAddress(const std::string& address, bool reconnect,
                                         const std::string& reason) const {
  QV_ASSERT_MAIN_THREAD();
  LogManager::Instance()->LogZEVConnect(m_connectStart, address, reconnect, false, MonotonicStamp(),
                                        MonotonicStamp(), MonotonicStamp(), MonotonicStamp(), reason);
}

void SessionStatistics::StartUserConnect(bool restart) {
  QV_ASSERT_MAIN_THREAD();
  m_userConnectStart = MonotonicStamp::Now();
  m_userConnectEnd = MonotonicStamp();
  m_userConnectRestart = restart;
}

bool SessionStatistics::UserConnectRestart() const {
  QV_ASSERT_MAIN_THREAD();
  return m_userConnectRestart;
}

// Needed because a successful record leaves the flag set; otherwise only the next
// StartUserConnect() changes it.
void SessionStatistics::ClearUserConnectRestart() {
  QV_ASSERT_MAIN_THREAD();
  m_userConnectRestart = false;
}

MonotonicStamp SessionStatistics::UserConnectStart() const {
  QV_ASSERT_MAIN_THREAD();
  return m_userConnectStart;
}

void SessionStatistics::LogUserConnect(bool ok) { LogUserConnectEndedAt(MonotonicStamp::Now(), ok); }

void SessionStatistics::LogUserConnectEndedAt(MonotonicStamp end, bool ok) {
  QV_ASSERT_MAIN_THREAD();
  // A connect nobody waited for (already recorded) has nothing to time.
  if (m_userConnectStart.IsNull()) return;
  m_userConnectEnd = end;
  LogManager::Instance()->LogUserConnect(m_userConnectStart, m_userConnectRestart, ok, m_userConnectEnd, "");
  // A failure keeps the start, so later attempts are timed from when the user began waiting:
  // started at 0 s, failed at 3 s and connected at 8 s gives records of 3 s and 8 s. Success
  // unsets it, and further calls return early until StartUserConnect().
  if (ok) {
    m_userConnectStart = MonotonicStamp();
    m_userConnectEnd = MonotonicStamp();
  }
}

void SessionStatistics::MarkBackground() {
  QV_ASSERT_MAIN_THREAD();
  m_background = MonotonicStamp::Now();
  // Drops the previous return, so a foreground time that is set was marked after this background
  // time.
  m_foreground = MonotonicStamp();
}

void SessionStatistics::MarkForeground() {
  QV_ASSERT_MAIN_THREAD();
  m_foreground = MonotonicStamp::Now();
}

void SessionStatistics::ClearBackgroundAndForeground() {
  QV_ASSERT_MAIN_THREAD();
  m_background = MonotonicStamp();
  m_foreground = MonotonicStamp();
}

MonotonicStamp SessionStatistics::Background() const {
  QV_ASSERT_MAIN_THREAD();
  return m_background;
}

MonotonicStamp SessionStatistics::Foreground() const {
  QV_ASSERT_MAIN_THREAD();
  return m_foreground;
}

}  // namespace quorvex
