#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/ThreadAnnotations.h"

namespace quorvex {

// A recursive mutex in eight bytes for objects that are locked often and
// rarely contended: one word holds the owning thread's tag and a waiters
// bit, so that an uncontended lock is one compare-and-swap and an unlock one
// exchange, with no call; a thread that finds it held sleeps on the word.
//
// Any thread may lock it; lock and unlock pair up on the locking thread
// (unlocking from a thread that does not hold it is not allowed). It is
// embedded by value in what it guards and must not be held when it dies.
// Meets the standard's Lockable requirements; RecursiveLocker below holds it
// for a scope where the thread-safety analysis can see it.
class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void lock() ACQUIRE() {
    const uint32_t self = CurrentThreadTag();
    uint32_t seen = 0;
    if (m_word.compare_exchange_strong(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if ((seen & kOwnerMask) == self) {
      ++m_depth;
      return;
    }
    LockContended(self);
  }

  bool try_lock() TRY_ACQUIRE(true) {
    const uint32_t self = CurrentThreadTag();
    uint32_t seen = 0;
    if (m_word.compare_exchange_strong(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    if ((seen & kOwnerMask) != self) return false;
    ++m_depth;
    return true;
  }

  void unlock() RELEASE() {
    if (m_depth > 0) {
      --m_depth;
      return;
    }
    if (m_word.exchange(0, std::memory_order_release) & kWaiters) WakeOne();
  }

  // Whether the calling thread holds it; for assertions.
  bool IsHeldByCurrentThread() const {
    return (m_word.load(std::memory_order_relaxed) & kOwnerMask) == CurrentThreadTag();
  }

  // A number that no other running thread of the process has; never 0.
  static uint32_t CurrentThreadTag() {
    static thread_local uint32_t tag = 0;
    if (__builtin_expect(tag == 0, 0)) tag = NewThreadTag();
    return tag;
  }

 private:
  static constexpr uint32_t kWaiters = 0x80000000u;
  static constexpr uint32_t kOwnerMask = ~kWaiters;

  void LockContended(uint32_t self);
  void WakeOne();
  static uint32_t NewThreadTag();

  // 0 when free; otherwise the owner's tag, with kWaiters set while a
  // thread may be asleep on the word.
  std::atomic<uint32_t> m_word{0};
  // Entries beyond the first; only the owner touches it.
  uint32_t m_depth = 0;
};

// Holds a RecursiveLock for its scope.
class SCOPED_CAPABILITY RecursiveLocker {
 public:
  explicit RecursiveLocker(RecursiveLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
  ~RecursiveLocker() RELEASE() { m_lock.unlock(); }
  RecursiveLocker(const RecursiveLocker&) = delete;
  RecursiveLocker& operator=(const RecursiveLocker&) = delete;

 private:
  RecursiveLock& m_lock;
};

}  // namespace quorvex
