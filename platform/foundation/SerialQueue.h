#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/Closure.h"

namespace platform {

// A named serial executor on a dedicated thread: closures run one at a time
// in posting order; delayed closures join the end of that order once due on
// Clock. The thread carries the queue's identity (Current / IsCurrent).
class SerialQueue {
 public:
  // Move-only: closures may own what they capture.
  using Closure = platform::Closure;

  // The thread's name is the queue's name cut to 15 bytes.
  explicit SerialQueue(const std::string& name);
  // Waits for a running closure unless called from that closure (then the
  // thread finishes it and exits on its own). Closures still queued are
  // destroyed without running.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread.
  void Post(Closure closure);
  // Any thread. Runs no sooner than delayMs later; a delay of 0 is a Post.
  void PostDelayed(Closure closure, uint32_t delayMs);

  // Any thread but the queue's own. When no closure is running or ready
  // (delayed closures already due count as ready), keeps the queue from
  // starting any closure until ReleaseHold, without a hand-over to its
  // thread, and returns true; otherwise false and nothing changes. At most
  // one hold at a time; closures posted meanwhile wait, in their order.
  bool TryHoldIdle();
  // Ends the hold TryHoldIdle granted; the queue goes on with what waited.
  void ReleaseHold();

  // The queue whose closure is running on the calling thread, else null.
  static SerialQueue* Current();
  bool IsCurrent() const { return Current() == this; }
  const std::string& Name() const { return m_name; }

 private:
  struct State;
  static void ThreadMain(std::shared_ptr<State> state);

  std::string m_name;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace platform
