/*
 * Lets threads block until another thread signals, using one mutex, one condition variable and a
 * flag with a generation counter. Both waits end in WaitUntil, with no deadline or with one on the
 * monotonic clock. Set changes the flag and the generation under the mutex before it broadcasts,
 * so a waiter that rechecks them after waking sees the change.
 */
#include "base/thread/WaitableEvent.h"

namespace quorvex {

namespace internal {
timespec DeadlineAfter(const timespec& now, uint32_t ms) {
  timespec deadline;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
  // With now at 5 s 900,000,000 ns and ms 1250, this gives 6 s and 1,150,000,000 ns, which the
  // carry turns into 7 s 150,000,000 ns.
  deadline.tv_nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  // Exactly one second must carry too: 1e9 nanoseconds is an invalid
  // deadline that would make the wait fail at once.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  return deadline;
}
}  // namespace internal

WaitableEvent::WaitableEvent(bool manualReset) : m_manualReset(manualReset) {
  pthread_condattr_t condAttr;
  pthread_condattr_init(&condAttr);
  // Must match the clock WaitForTimeout reads. The default is the real-time clock, against which a
  // monotonic deadline would usually lie far in the past.
  pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_condition, &condAttr);
  pthread_condattr_destroy(&condAttr);

  pthread_mutexattr_t mutexAttr;
  pthread_mutexattr_init(&mutexAttr);
  pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &mutexAttr);
  pthread_mutexattr_destroy(&mutexAttr);
}

WaitableEvent::~WaitableEvent() {
  pthread_cond_destroy(&m_condition);
  pthread_mutex_destroy(&m_mutex);
}

bool WaitableEvent::Wait() { return WaitUntil(nullptr); }

bool WaitableEvent::WaitForTimeout(uint32_t ms) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline = internal::DeadlineAfter(now, ms);
  return WaitUntil(&deadline);
}

bool WaitableEvent::WaitUntil(const timespec* deadline) {
  pthread_mutex_lock(&m_mutex);
  // Read under the mutex before sleeping, so a Set from here on makes it differ.
  const uint64_t generation = m_generation;
  ++m_waiters;
  // Loop: condition waits may wake spuriously.
  while (!m_signaled && m_generation == generation) {
    int err = deadline ? pthread_cond_timedwait(&m_condition, &m_mutex, deadline)
                       : pthread_cond_wait(&m_condition, &m_mutex);
    if (err != 0) break;  // ETIMEDOUT or a failed wait
  }
  --m_waiters;
  // Decided from the state, not from err: a Set that lands just as the time runs out still counts
  // as a wake.
  bool woken = m_signaled || m_generation != generation;
  if (woken && !m_manualReset) m_signaled = false;
  pthread_mutex_unlock(&m_mutex);
  return woken;
}

void WaitableEvent::Set() {
  pthread_mutex_lock(&m_mutex);
  m_signaled = true;
  ++m_generation;
  pthread_cond_broadcast(&m_condition);
  pthread_mutex_unlock(&m_mutex);
}

void WaitableEvent::Reset() {
  pthread_mutex_lock(&m_mutex);
  m_signaled = false;
  pthread_mutex_unlock(&m_mutex);
}

bool WaitableEvent::IsSignaled() const {
  pthread_mutex_lock(&m_mutex);
  bool signaled = m_signaled;
  pthread_mutex_unlock(&m_mutex);
  return signaled;
}

int WaitableEvent::GetWaiterCountForTesting() const {
  pthread_mutex_lock(&m_mutex);
  int waiters = m_waiters;
  pthread_mutex_unlock(&m_mutex);
  return waiters;
}

}  // namespace quorvex
