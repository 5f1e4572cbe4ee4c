#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "base/memory/SmartObjectBase.h"

namespace quorvex {

// Anything a thread can block on until it is signalled.
class WaitableObject : public CommonBase {
 public:
  virtual bool Wait() = 0;
  // Gives up after ms milliseconds and returns false.
  virtual bool WaitForTimeout(uint32_t ms) = 0;
  virtual ~WaitableObject() = default;
};

// Manual- or auto-reset event. Set wakes every thread waiting at that moment;
// an auto-reset event is cleared when a wait returns. Time-outs run on the
// monotonic clock, so changes of the time of day do not shorten or stretch them.
class WaitableEvent : public WaitableObject {
 public:
  explicit WaitableEvent(bool manualReset);
  ~WaitableEvent() override;
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  bool Wait() override;
  bool WaitForTimeout(uint32_t ms) override;
  void Set();
  void Reset();
  bool IsSignaled() const;

  int GetWaiterCountForTesting() const;

 private:
  bool WaitUntil(const timespec* deadline);

  const bool m_manualReset;
  bool m_signaled = false;
  // Bumped by every Set: a waiter that sees it change was woken by a Set even
  // when another waiter of an auto-reset event already cleared the signal.
  uint64_t m_generation = 0;
  int m_waiters = 0;
  pthread_cond_t m_condition;
  mutable pthread_mutex_t m_mutex;
};

namespace internal {
// now + ms on a timespec, nanoseconds kept below one second.
timespec DeadlineAfter(const timespec& now, uint32_t ms);
}  // namespace internal

}  // namespace quorvex
