// The session's supervision of its connection: heartbeat detection and the
// round-trip test. Every timer runs on the protocol thread under the session
// lock, and only while the session is connected.

#include "base/RunnableMethod.h"
#include "protocol/RepProfiler.h"
#include "protocol/RepSession.h"

namespace quorvex {

bool RepSession::EnableHeartbeatDetection(int testIntervalMs, int lostTimeoutMs) {
  if (testIntervalMs < 1 || lostTimeoutMs < 1) return false;
  ScopeLocker locker(m_lock);
  m_heartbeatEnabled = true;
  m_testInterval = testIntervalMs;
  m_lostTimeout = lostTimeoutMs;
  CancelTestTaskLocked();
  CancelLostTaskLocked();
  if (m_state == STATE_CONNECTED) {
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

void RepSession::OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) {
  (void)stream;
  if (RepProfiler* profiler = m_profiler.load(std::memory_order_acquire)) profiler->OnSessionRecv(this, bytes);
  m_receivedMark.store(true, std::memory_order_release);
  if (!m_heartbeatLost.load(std::memory_order_acquire)) return;
  ScopeLocker locker(m_lock);
  if (m_heartbeatLost.load(std::memory_order_acquire) && m_state == STATE_CONNECTED) {
    m_heartbeatLost.store(false, std::memory_order_release);
    NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatRecovered, static_cast<RepSession*>(this));
  }
}

void RepSession::StartConnectionTimersLocked() {
  if (m_heartbeatEnabled) {
    m_receivedMark.store(false, std::memory_order_release);
    m_heartbeatLost.store(false, std::memory_order_release);
    PostTestTaskLocked();
  }
  if (m_roundTripEnabled) PostRoundTripTaskLocked();
}

void RepSession::StopConnectionTimersLocked() {
  CancelTestTaskLocked();
  CancelLostTaskLocked();
  CancelRoundTripTaskLocked();
}

// A cancelled task still runs; the generation, bumped by every cancel,
// makes a run that already started before the cancel do nothing as well.

void RepSession::CancelTestTaskLocked() {
  ++m_testGeneration;
  if (m_testTask) {
    m_testTask->Cancel();
    m_testTask = nullptr;
  }
}

void RepSession::CancelLostTaskLocked() {
  ++m_lostGeneration;
  if (m_lostTask) {
    m_lostTask->Cancel();
    m_lostTask = nullptr;
  }
}

void RepSession::CancelRoundTripTaskLocked() {
  ++m_roundTripGeneration;
  if (m_roundTripTask) {
    m_roundTripTask->Cancel();
    m_roundTripTask = nullptr;
  }
}

void RepSession::PostTestTaskLocked() {
  CancelTestTaskLocked();
  m_testTask = NewRunnableMethod(this, &RepSession::DoHeartbeatTest, m_testGeneration);
  GetDefaultThread()->PostDelayedTask(FROM_HERE, m_testInterval, m_testTask);
}

void RepSession::PostRoundTripTaskLocked() {
  CancelRoundTripTaskLocked();
  m_roundTripTask = NewRunnableMethod(this, &RepSession::DoRoundTripTimeTest, m_roundTripGeneration);
  GetDefaultThread()->PostDelayedTask(FROM_HERE, m_roundTripInterval, m_roundTripTask);
}

void RepSession::DoHeartbeatTest(uint32_t generation) {
  ScopeLocker locker(m_lock);
  if (generation != m_testGeneration) return;
  m_testTask = nullptr;
  // Taken and cleared at once, so that a byte arriving during the test
  // counts for the next interval.
  const bool received = m_receivedMark.exchange(false, std::memory_order_acq_rel);
  if (m_lostTask && received) CancelLostTaskLocked();
  if (!m_lostTask && !received && m_context) {
    m_context->TestConnection();
    CancelLostTaskLocked();
    m_lostTask = NewRunnableMethod(this, &RepSession::DoHeartbeatLost, m_lostGeneration);
    GetDefaultThread()->PostDelayedTask(FROM_HERE, m_lostTimeout, m_lostTask);
  }
  if (m_heartbeatEnabled) PostTestTaskLocked();
}

void RepSession::DoHeartbeatLost(uint32_t generation) {
  ScopeLocker locker(m_lock);
  if (generation != m_lostGeneration) return;
  m_lostTask = nullptr;
  if (m_receivedMark.load(std::memory_order_acquire) || !m_context || m_state != STATE_CONNECTED ||
      m_heartbeatLost.load(std::memory_order_acquire)) {
    return;
  }
  m_heartbeatLost.store(true, std::memory_order_release);
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectionHeartbeatLost, static_cast<RepSession*>(this));
}

void RepSession::DoRoundTripTimeTest(uint32_t generation) {
  ScopeLocker locker(m_lock);
  if (generation != m_roundTripGeneration) return;
  m_roundTripTask = nullptr;
  if (m_context) m_context->TestConnection();
  if (m_roundTripEnabled) PostRoundTripTaskLocked();
}

}  // namespace quorvex
