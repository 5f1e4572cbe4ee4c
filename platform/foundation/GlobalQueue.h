#pragma once

#include "platform/foundation/Closure.h"
#include "platform/foundation/Executor.h"

namespace platform {

// A process-wide concurrent queue per priority, run by min(4, cores) threads.
// Closures may run at the same time on different threads, in no fixed order.
// Never destroyed (workers may post while the process exits). Any thread.
class GlobalQueue {
 public:
  // Move-only: work may own what it captures.
  using Closure = platform::Closure;

  static GlobalQueue& Get(QueuePriority priority = QueuePriority::kDefault);

  void Post(Closure closure);
  // True on one of this queue's threads.
  bool IsCurrent() const;
  int ThreadCount() const { return m_threads; }

 private:
  explicit GlobalQueue(QueuePriority priority);
  struct State;
  State* m_state;
  int m_threads;
};

}  // namespace platform
