#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace talvo {

// Counts one owner's closures on the global queue, so that the owner can
// wait for them before it dies and tests can wait for them to end. The
// closures hold the count's state, never the owner.
// Threads: any. Owned by its owner; dying, it waits for the closures still
// running or queued.
class HLBackgroundJobs {
 public:
  HLBackgroundJobs();
  ~HLBackgroundJobs();
  HLBackgroundJobs(const HLBackgroundJobs&) = delete;
  HLBackgroundJobs& operator=(const HLBackgroundJobs&) = delete;

  // On the lowest-priority global queue.
  void Post(std::function<void()> job);
  bool Idle() const;
  // On the main thread the main loop runs meanwhile.
  void WaitIdle() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<State> m_state;
};

// Runs work on the main thread and waits for it; false (and work never
// runs) when the main thread has not started it within timeoutMs. Work that
// has started is waited for. At once on the main thread.
bool RunOnMainAndWait(std::function<void()> work, long timeoutMs);

}  // namespace talvo
