// The session's supervision of its connection: heartbeat detection and the
// round-trip test. Every timer runs on the protocol thread under the session
// lock, and only while the session is connected.

#include "protocol/RepProfiler.h"
#include "protocol/RepSession.h"

namespace quorvex {

// Calling it again replaces both intervals and starts the timing afresh. Without a connection only
// the settings are kept, and StartConnectionTimersLocked uses them later.
bool RepSession::EnableHeartbeatDetection(int testIntervalMs, int lostTimeoutMs) {
  if (testIntervalMs < 1 || lostTimeoutMs < 1) return false;
  ScopeLocker locker(m_lock);
  m_heartbeatEnabled = true;
  m_testInterval = testIntervalMs;
  m_lostTimeout = lostTimeoutMs;
  CancelTestTaskLocked();
  CancelLostTaskLocked();
  if (m_state == STATE_CONNECTED) {
    // Bytes that came before this call must not count for the first interval.
    m_receivedMark.store(false, std::memory_order_release);
    PostTestTaskLocked();
  }
  return true;
}

void RepSession::DisableHeartbeatDetection() {
  ScopeLocker locker(m_lock);
  CancelTestTaskLocked();
  CancelLostTaskLocked();
  m_heartbeatEnabled = false;
}

bool RepSession::EnableRoundTripTimeTest(int intervalMs) {
  if (intervalMs < 1) return false;
  ScopeLocker locker(m_lock);
  m_roundTripEnabled = true;
  m_roundTripInterval = intervalMs;
  CancelRoundTripTaskLocked();
  if (m_state == STATE_CONNECTED) PostRoundTripTaskLocked();
  return true;
}

void RepSession::DisableRoundTripTimeTest() {
  ScopeLocker locker(m_lock);
  CancelRoundTripTaskLocked();
  m_roundTripEnabled = false;
}

void RepSession::OnSocketStreamSend(SocketStream* stream, unsigned long bytes) {
  (void)stream;
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionSend(this, bytes);
}

// Runs for received data, so it takes the lock only when a loss has been reported. The mark is set
// first, for the next heartbeat test to find.
void RepSession::OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) {
  (void)stream;
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionRecv(this, bytes);
  m_receivedMark.store(true, std::memory_order_release);
  if (!m_heartbeatLost.load(std::memory_order_acquire)) return;
  ScopeLocker locker(m_lock);
  // Checked again under the lock, because the flag may have been cleared in between; each loss is
  // thus reported as recovered at most once.
  if (m_heartbeatLost.load(std::memory_order_acquire) && m_state == STATE_CONNECTED) {
    m_heartbeatLost.store(false, std::memory_order_release);
    NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatRecovered, static_cast<RepSession*>(this));
  }
}

// Both flags are reset so that a loss or traffic from an earlier connection doesn't carry over
// into this one.
void RepSession::StartConnectionTimersLocked() {
  if (m_heartbeatEnabled) {
    m_receivedMark.store(false, std::memory_order_release);
    m_heartbeatLost.store(false, std::memory_order_release);
    PostTestTaskLocked();
  }
  if (m_roundTripEnabled) PostRoundTripTaskLocked();
}

// The enabled flags and intervals stay, so the next connection can start the timers again.
void RepSession::StopConnectionTimersLocked() {
  CancelTestTaskLocked();
  CancelLostTaskLocked();
  CancelRoundTripTaskLocked();
}

// The timers take the session lock before they check that they are still
// pending, and are cancelled under it: a cancel always wins.

void RepSession::CancelTestTaskLocked() { m_testTask.Cancel(); }

void RepSession::CancelLostTaskLocked() { m_lostTask.Cancel(); }

void RepSession::CancelRoundTripTaskLocked() { m_roundTripTask.Cancel(); }

void RepSession::PostTestTaskLocked() {
  GetDefaultThread()->PostDelayedClosure(
      FROM_HERE, m_testTask.Wrap(BindSmart(this, &RepSession::DoHeartbeatTest)), ClampDelay(m_testInterval));
}

void RepSession::PostRoundTripTaskLocked() {
  GetDefaultThread()->PostDelayedClosure(
      FROM_HERE, m_roundTripTask.Wrap(BindSmart(this, &RepSession::DoRoundTripTimeTest)),
      ClampDelay(m_roundTripInterval));
}

// Looks at one interval at a time and posts itself again. With a test interval of 1000 ms and a
// lost time-out of 3000 ms, a connection silent from the start is probed at about 1000 ms and
// reported lost at about 4000 ms, unless bytes arrive.
void RepSession::DoHeartbeatTest() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  // Taken and cleared at once, so that a byte arriving during the test
  // counts for the next interval.
  const bool received = m_receivedMark.exchange(false, std::memory_order_acq_rel);
  if (m_lostTask.IsPending() && received) CancelLostTaskLocked();
  // A countdown already running is left alone. Restarting it at each silent test would keep it
  // from ever ending when the test interval is shorter than the time-out.
  if (!m_lostTask.IsPending() && !received && m_context) {
    m_context->TestConnection();
    GetDefaultThread()->PostDelayedClosure(
        FROM_HERE, m_lostTask.Wrap(BindSmart(this, &RepSession::DoHeartbeatLost)), ClampDelay(m_lostTimeout));
  }
  if (m_heartbeatEnabled) PostTestTaskLocked();
}

void RepSession::DoHeartbeatLost() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  // Bytes received since the last test prove the connection alive even though the countdown ran
  // out, and a loss already reported isn't reported twice.
  if (m_receivedMark.load(std::memory_order_acquire) || !m_context || m_state != STATE_CONNECTED ||
      m_heartbeatLost.load(std::memory_order_acquire)) {
    return;
  }
  // Set before the observers are told; from here on, OnSocketStreamRecv watches for the recovery.
  // The connection itself is not closed here.
  m_heartbeatLost.store(true, std::memory_order_release);
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatLost, static_cast<RepSession*>(this));
}

// Probes at each interval whether or not data is flowing, unlike DoHeartbeatTest, and keeps its
// timer going even when no context is attached.
void RepSession::DoRoundTripTimeTest() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker locker(m_lock);
  if (m_context) m_context->TestConnection();
  if (m_roundTripEnabled) PostRoundTripTaskLocked();
}

}  // namespace quorvex
