/*
 * Runs two self-renewing timer loops on the session's socket thread, one watching for silence and
 * one probing at a fixed pace. Start, or an enable call while connected, posts the first step, and
 * each step posts its successor while its enabled flag stands. Stop only cancels, so the settings
 * survive for the next Start.
 */
#include "protocol/RepSessionSupervisor.h"

#include "base/memory/SmartPointer.h"
#include "base/thread/ThreadCheck.h"

namespace quorvex {

namespace {

// A configured interval as a delay (negative ones run at once).
uint32_t ClampDelay(int milliseconds) { return milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0; }

}  // namespace

RepSessionSupervisor::RepSessionSupervisor(const Lock& sessionLock, Delegate& delegate, const SmartObjectBase& owner,
                                           SocketThread* thread, Marks& marks)
    : m_delegate(delegate),
      m_owner(owner),
      m_thread(thread),
      m_marks(marks),
      m_testTimer(sessionLock),
      m_lostTimer(sessionLock),
      m_roundTripTimer(sessionLock) {}

bool RepSessionSupervisor::EnableHeartbeat(int testIntervalMs, int lostTimeoutMs, bool connected) {
  if (testIntervalMs < 1 || lostTimeoutMs < 1) return false;
  m_heartbeatEnabled = true;
  m_testInterval = testIntervalMs;
  m_lostTimeout = lostTimeoutMs;
  m_testTimer.Cancel();
  m_lostTimer.Cancel();
  if (connected) {
    // Earlier data no longer counts, so the first test judges only the interval beginning here.
    // The lost mark stays, unlike in Start: new settings alone do not cause a second report.
    m_marks.received.store(false, std::memory_order_release);
    PostTest();
  }
  return true;
}

void RepSessionSupervisor::DisableHeartbeat() {
  m_testTimer.Cancel();
  m_lostTimer.Cancel();
  m_heartbeatEnabled = false;
}

bool RepSessionSupervisor::EnableRoundTrip(int intervalMs, bool connected) {
  if (intervalMs < 1) return false;
  m_roundTripEnabled = true;
  m_roundTripInterval = intervalMs;
  m_roundTripTimer.Cancel();
  if (connected) PostRoundTrip();
  return true;
}

void RepSessionSupervisor::DisableRoundTrip() {
  m_roundTripTimer.Cancel();
  m_roundTripEnabled = false;
}

void RepSessionSupervisor::Start() {
  if (m_heartbeatEnabled) {
    // Marks left from an earlier connection would hide silence on this one or suppress its loss
    // report.
    m_marks.received.store(false, std::memory_order_release);
    m_marks.lost.store(false, std::memory_order_release);
    PostTest();
  }
  if (m_roundTripEnabled) PostRoundTrip();
}

void RepSessionSupervisor::Stop() {
  m_testTimer.Cancel();
  m_lostTimer.Cancel();
  m_roundTripTimer.Cancel();
}

// The timers take the session's lock before they check that they are still
// pending, and are cancelled under it: a cancel always wins.

Closure RepSessionSupervisor::Step(void (RepSessionSupervisor::*method)()) {
  return [owner = SmartPointer<const SmartObjectBase>(&m_owner), this, method] { (this->*method)(); };
}

void RepSessionSupervisor::PostTest() {
  m_thread->PostDelayedClosure(FROM_HERE, m_testTimer.Wrap(Step(&RepSessionSupervisor::OnTest)),
                               ClampDelay(m_testInterval));
}

void RepSessionSupervisor::PostRoundTrip() {
  m_thread->PostDelayedClosure(FROM_HERE, m_roundTripTimer.Wrap(Step(&RepSessionSupervisor::OnRoundTrip)),
                               ClampDelay(m_roundTripInterval));
}

void RepSessionSupervisor::OnTest() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // Taken and cleared at once, so that a byte arriving during the test
  // counts for the next interval.
  const bool received = m_marks.received.exchange(false, std::memory_order_acq_rel);
  if (m_lostTimer.IsPending() && received) m_lostTimer.Cancel();
  // A pending lost timer is never re-armed, so the time-out runs from the first unanswered probe.
  // With a 1000 ms test and a 2500 ms time-out, silence probes at 1000, the tests at 2000 and 3000
  // change nothing, and OnLost runs at about 3500. If the probe fails, nothing is armed and the
  // next test tries again.
  if (!m_lostTimer.IsPending() && !received && m_delegate.ProbeConnection()) {
    m_thread->PostDelayedClosure(FROM_HERE, m_lostTimer.Wrap(Step(&RepSessionSupervisor::OnLost)),
                                 ClampDelay(m_lostTimeout));
  }
  if (m_heartbeatEnabled) PostTest();
}

void RepSessionSupervisor::OnLost() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  // Data since the last test has not cancelled this timer yet. The mark is only read, leaving it
  // for OnTest to consume.
  if (m_marks.received.load(std::memory_order_acquire) || !m_delegate.MayReportHeartbeatLoss() ||
      m_marks.lost.load(std::memory_order_acquire)) {
    return;
  }
  m_marks.lost.store(true, std::memory_order_release);
  m_delegate.ReportHeartbeatLost();
}

void RepSessionSupervisor::OnRoundTrip() {
  QV_ASSERT_ON_SOCKET_THREAD(m_thread);
  m_delegate.ProbeConnection();
  // A failed probe does not end the loop.
  if (m_roundTripEnabled) PostRoundTrip();
}

}  // namespace quorvex
