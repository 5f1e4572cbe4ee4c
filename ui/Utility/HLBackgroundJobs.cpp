/*
 * Tracks closures handed to the global queue with a locked count, and lets a background thread
 * borrow the main thread for one piece of work. Both keep their bookkeeping in a shared block that
 * the posted closure also holds, so a closure can still use it after the waiting side has gone.
 */
#include "ui/Utility/HLBackgroundJobs.h"

#include <chrono>

#include "platform/foundation/Executor.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/RunLoop.h"

namespace talvo {

HLBackgroundJobs::HLBackgroundJobs() : m_state(std::make_shared<State>()) {}

HLBackgroundJobs::~HLBackgroundJobs() { WaitIdle(); }

void HLBackgroundJobs::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Counted before posting: counted inside the closure, a job still queued would be missed and
    // WaitIdle could return too early.
    ++m_state->running;
  }
  platform::GlobalQueue::Get(platform::QueuePriority::kLow).Post([state = m_state, job = std::move(job)] {
    job();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }
    // Posted after the count has dropped, so that the main loop's next look at Idle() sees the new
    // value.
    platform::Executor::Main().Post([] {});  // a waiting main loop looks again
  });
}

bool HLBackgroundJobs::Idle() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running == 0;
}

void HLBackgroundJobs::WaitIdle() const {
  // Fetches answer through the main loop: on the main thread the wait runs
  // it.
  if (platform::RunLoop::IsMainThread()) {
    // The 60 seconds bound one round, not the wait: the loop starts again until the count is zero.
    // Idle() takes the lock just for its look, so jobs can finish meanwhile.
    while (!platform::RunLoop::Main().RunUntil([this] { return Idle(); }, std::chrono::seconds(60))) {
    }
    return;
  }
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->idle.wait(lock, [this] { return m_state->running == 0; });
}

bool RunOnMainAndWait(std::function<void()> work, long timeoutMs) {
  if (platform::RunLoop::IsMainThread()) {
    work();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool ran = false;
    bool abandoned = false;
  };
  auto done = std::make_shared<Done>();
  platform::Executor::Main().Post([done, work = std::move(work)] {
    {
      std::lock_guard<std::mutex> lock(done->mutex);
      // started and abandoned are both decided under this mutex, so either the work begins and the
      // caller stays, or the caller leaves and the work is skipped.
      if (done->abandoned) return;
      done->started = true;
    }
    work();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->ran = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  // With timeoutMs 100, work that starts at 80 ms and takes 50 is still unfinished when this wait
  // ends at 100; started is true, so the caller waits on to about 130 and returns true.
  if (done->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done->ran; })) return true;
  // Work that has started may use what the caller lent it: it is waited for.
  if (done->started) {
    done->cv.wait(lock, [&] { return done->ran; });
    return true;
  }
  done->abandoned = true;
  return false;
}

}  // namespace talvo
