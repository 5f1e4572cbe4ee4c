/*
 * Runs posted closures on a small pool of detached threads per priority, and builds the executors
 * that route work to the main loop, to such a pool or to a serial queue. Post appends to a deque
 * under a mutex and wakes one worker, which takes the front closure. Each worker stores its queue
 * in a thread-local pointer, and IsCurrent compares against it.
 */
#include "platform/foundation/GlobalQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SerialQueue.h"

namespace platform {
namespace {
thread_local const GlobalQueue* t_currentQueue = nullptr;
}

struct GlobalQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Closure> queue;
};

GlobalQueue::GlobalQueue(QueuePriority priority) : m_state(new State) {
  // hardware_concurrency may return 0 when the count is unknown, so 0 gives one worker; 16 cores
  // give four.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  m_threads = static_cast<int>(std::min(4u, cores));
  for (int i = 0; i < m_threads; ++i) {
    std::thread([this, priority, i] {
      std::string name = "GlobalQueue" + std::to_string(static_cast<int>(priority)) + "." +
                         std::to_string(i);
      // Linux rejects thread names longer than 15 characters, hence the cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      t_currentQueue = this;
      while (true) {
        Closure task;
        {
          std::unique_lock<std::mutex> lock(m_state->mutex);
          // The predicate covers spurious wakeups and closures posted before this worker began to
          // wait.
          m_state->wake.wait(lock, [this] { return !m_state->queue.empty(); });
          task = std::move(m_state->queue.front());
          m_state->queue.pop_front();
        }
        // Runs with the mutex released, so a closure can post to this same queue and other workers
        // can proceed.
        task();
      }
    }).detach();
  }
}

GlobalQueue& GlobalQueue::Get(QueuePriority priority) {
  // Never destroyed: detached workers keep running until the process exits.
  static GlobalQueue* queues[4] = {};
  static std::once_flag once[4];
  // Out-of-range priorities are clamped because the value indexes both arrays.
  int index = std::clamp(static_cast<int>(priority), 0, 3);
  std::call_once(once[index], [&] { queues[index] = new GlobalQueue(static_cast<QueuePriority>(index)); });
  return *queues[index];
}

void GlobalQueue::Post(Closure closure) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue.push_back(std::move(closure));
  }
  m_state->wake.notify_one();
}

bool GlobalQueue::IsCurrent() const { return t_currentQueue == this; }

Executor Executor::Main() {
  Executor e;
  e.m_isCurrent = [] { return RunLoop::IsMainThread(); };
  e.m_post = [](Closure c) { RunLoop::Main().Post(std::move(c)); };
  return e;
}

Executor Executor::Global(QueuePriority priority) {
  GlobalQueue* queue = &GlobalQueue::Get(priority);
  Executor e;
  e.m_isCurrent = [queue] { return queue->IsCurrent(); };
  e.m_post = [queue](Closure c) { queue->Post(std::move(c)); };
  return e;
}

Executor Executor::Serial(SerialQueue& queue) {
  SerialQueue* q = &queue;
  Executor e;
  e.m_isCurrent = [q] { return q->IsCurrent(); };
  e.m_post = [q](Closure c) { q->Post(std::move(c)); };
  return e;
}

}  // namespace platform
