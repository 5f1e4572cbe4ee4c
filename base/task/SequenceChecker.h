#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread/ThreadCheck.h"

namespace quorvex {

// Checks that an object's methods run on one thread (its sequence: the main
// thread, a socket thread, a named serial runner). A member of the object it
// checks, declared with QV_SEQUENCE_CHECKER; the object's methods start with
// QV_DCHECK_CALLED_ON_VALID_SEQUENCE, which aborts with the file and line on
// any other thread. Bound to the constructing thread; an object made on one
// thread to live on another calls QV_DETACH_FROM_SEQUENCE in its constructor
// and is bound by its first checked call. Any thread may check; the object's
// owner destroys it with the object. Active in Debug and sanitizer builds
// alike; in an NDEBUG Release build the member and the checks vanish.
class SequenceChecker {
 public:
  SequenceChecker() : m_bound(CurrentTag()) {}
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  // True on the bound thread; when detached, binds to the calling thread.
  bool CalledOnValidSequence() const {
    uintptr_t current = CurrentTag();
    uintptr_t bound = m_bound.load(std::memory_order_relaxed);
    if (bound == current) return true;
    if (bound == 0) {
      return m_bound.compare_exchange_strong(bound, current, std::memory_order_relaxed) ||
             bound == current;
    }
    return false;
  }
  // The next check binds again (an object handed to its home thread).
  void Detach() { m_bound.store(0, std::memory_order_relaxed); }

 private:
  // A value unique to each running thread: the address of a thread-local.
  static uintptr_t CurrentTag() {
    static thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
  }

  mutable std::atomic<uintptr_t> m_bound;
};

}  // namespace quorvex

#if QV_THREAD_CHECKS_ENABLED
#define QV_SEQUENCE_CHECKER(name) ::quorvex::SequenceChecker name
#define QV_DCHECK_CALLED_ON_VALID_SEQUENCE(name)                                           \
  do {                                                                                     \
    if (!(name).CalledOnValidSequence())                                                   \
      ::quorvex::internal::ThreadCheckFailed("the sequence of " #name, __FILE__, __LINE__); \
  } while (0)
#define QV_DETACH_FROM_SEQUENCE(name) (name).Detach()
#else
#define QV_SEQUENCE_CHECKER(name) static_assert(true, "")
#define QV_DCHECK_CALLED_ON_VALID_SEQUENCE(name) ((void)0)
#define QV_DETACH_FROM_SEQUENCE(name) ((void)0)
#endif
