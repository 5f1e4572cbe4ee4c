/*
 * Limits how many closures from one queue occupy the global queue at a time. Post appends to a
 * waiting list and pumps; Pump moves closures to the global queue while slots are free, and each
 * worker pumps again when done. The state is shared with the workers, so they can finish after the
 * queue object is destroyed.
 */
#include "ui/Utility/HLOperationQueue.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/foundation/GlobalQueue.h"

namespace talvo {

struct HLOperationQueue::State {
  std::mutex mutex;
  std::deque<platform::Closure> waiting;
  size_t running = 0;
  size_t peak = 0;
  size_t maxConcurrent = 1;
  bool closed = false;
  platform::QueuePriority priority = platform::QueuePriority::kDefault;
};

HLOperationQueue::HLOperationQueue(std::string name, size_t maxConcurrent, platform::QueuePriority priority)
    : m_name(std::move(name)), m_state(std::make_shared<State>()) {
  // A limit of 0 is raised to 1, as otherwise no closure could ever start.
  m_state->maxConcurrent = std::max<size_t>(1, maxConcurrent);
  m_state->priority = priority;
}

HLOperationQueue::~HLOperationQueue() {
  std::deque<platform::Closure> dropped;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->closed = true;
    // With the list emptied, a worker that finishes later pumps, finds nothing waiting and stops.
    dropped.swap(m_state->waiting);
  }
  // Destroyed outside the lock: a closure's captures may end other queues.
}

void HLOperationQueue::Post(platform::Closure closure) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->closed) return;
    m_state->waiting.push_back(std::move(closure));
  }
  Pump(m_state);
}

// Starts waiting closures while a slot is free; each finished closure pumps
// again from its worker.
void HLOperationQueue::Pump(const std::shared_ptr<State>& state) {
  for (;;) {
    platform::Closure next;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // The slot is checked and taken under one lock, so two pumping threads cannot both claim the
      // last one. With a limit of 2 and A, B, C posted, A and B start and C waits; when A ends,
      // running falls to 1 and its worker starts C.
      if (state->waiting.empty() || state->running >= state->maxConcurrent) return;
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
      ++state->running;
      state->peak = std::max(state->peak, state->running);
    }
    platform::GlobalQueue::Get(state->priority).Post([state, work = std::move(next)]() mutable {
      work();
      // Destroys the closure's captures before the slot is given back, and outside the lock, so
      // Pending() still counts the closure while they are being torn down.
      work = nullptr;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->running;
      }
      Pump(state);
    });
  }
}

size_t HLOperationQueue::Pending() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->waiting.size() + m_state->running;
}

size_t HLOperationQueue::PeakConcurrency() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->peak;
}

}  // namespace talvo
