#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Closure.h"

namespace platform {

class SerialQueue;
enum class QueuePriority { kHigh = 0, kDefault = 1, kLow = 2, kBackground = 3 };

// Where a piece of work runs: the main loop, a global queue or a serial
// queue. A value type; copies name the same place. Any thread.
class Executor {
 public:
  // Move-only: work may own what it captures.
  using Closure = platform::Closure;

  static Executor Main();
  static Executor Global(QueuePriority priority = QueuePriority::kDefault);
  // The queue must outlive the executor and every copy of it.
  static Executor Serial(SerialQueue& queue);

  // Whether the calling thread is one this executor runs work on.
  bool IsCurrent() const { return m_isCurrent && m_isCurrent(); }
  void Post(Closure closure) const {
    if (m_post) m_post(std::move(closure));
  }
  bool IsValid() const { return static_cast<bool>(m_post); }

 private:
  std::function<bool()> m_isCurrent;
  std::function<void(Closure)> m_post;
};

}  // namespace platform
