#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/foundation/Closure.h"
#include "platform/foundation/Executor.h"

namespace talvo {

// A named queue that runs its closures in posting order to start, at most
// maxConcurrent at a time, on the process's global queue of the given
// priority. Closures still queued when the queue dies are dropped; running
// ones finish. Any thread. Owned by its user.
class HLOperationQueue {
 public:
  HLOperationQueue(std::string name, size_t maxConcurrent,
                   platform::QueuePriority priority = platform::QueuePriority::kDefault);
  ~HLOperationQueue();
  HLOperationQueue(const HLOperationQueue&) = delete;
  HLOperationQueue& operator=(const HLOperationQueue&) = delete;

  void Post(platform::Closure closure);
  const std::string& Name() const { return m_name; }
  // Closures queued or running.
  size_t Pending() const;
  // The most that ran at once so far (for tests).
  size_t PeakConcurrency() const;

 private:
  struct State;
  static void Pump(const std::shared_ptr<State>& state);

  std::string m_name;
  std::shared_ptr<State> m_state;
};

}  // namespace talvo
