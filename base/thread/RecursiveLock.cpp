#include "base/thread/RecursiveLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvex {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

}  // namespace

uint32_t RecursiveLock::NewThreadTag() {
  static std::atomic<uint32_t> next{0};
  uint32_t tag;
  do {
    tag = (next.fetch_add(1, std::memory_order_relaxed) + 1) & kOwnerMask;
  } while (tag == 0);
  return tag;
}

void RecursiveLock::LockContended(uint32_t self) {
  // Holders keep it briefly: a short spin usually gets it without a sleep.
  for (int i = 0; i < 100; ++i) {
    CpuRelax();
    uint32_t seen = m_word.load(std::memory_order_relaxed);
    if (seen == 0 &&
        m_word.compare_exchange_weak(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // From here on it is taken with the waiters bit set, since other threads
  // may be asleep behind this one; at worst an unlock makes one needless
  // wake call.
  for (;;) {
    uint32_t seen = m_word.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (m_word.compare_exchange_weak(seen, self | kWaiters, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (!(seen & kWaiters)) {
      if (!m_word.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        continue;
      }
      seen |= kWaiters;
    }
    // Returns at once when the word no longer reads seen.
    syscall(SYS_futex, FutexWord(m_word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
}

void RecursiveLock::WakeOne() { syscall(SYS_futex, FutexWord(m_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace quorvex
