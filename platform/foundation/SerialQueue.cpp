#include "platform/foundation/SerialQueue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <set>
#include <vector>

#include "platform/foundation/Clock.h"

namespace platform {
namespace {

thread_local SerialQueue* t_current = nullptr;

constexpr size_t kMaxThreadNameBytes = 15;

struct DelayedClosure {
  int64_t due;
  uint64_t seq;
  SerialQueue::Closure closure;
  bool operator>(const DelayedClosure& other) const {
    return due != other.due ? due > other.due : seq > other.seq;
  }
};

std::string ThreadNameFor(const std::string& name) {
  size_t n = std::min(name.size(), kMaxThreadNameBytes);
  // Never end the name inside a UTF-8 sequence.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  return name.substr(0, n);
}

// Something a manual clock advance must wake.
class ClockSleeper {
 public:
  virtual void WakeForClock() = 0;

 protected:
  ~ClockSleeper() = default;
};

// The live queue threads, woken by one clock listener installed once. Never
// destroyed, so a detached queue thread still finishing while the process
// exits can always unregister.
struct SleeperRegistry {
  std::mutex mutex;
  std::set<ClockSleeper*> sleepers;
};

SleeperRegistry& Sleepers() {
  static SleeperRegistry* registry = [] {
    auto* r = new SleeperRegistry;
    Clock::AddAdvanceListener([r] {
      std::lock_guard<std::mutex> lock(r->mutex);
      for (ClockSleeper* sleeper : r->sleepers) sleeper->WakeForClock();
    });
    return r;
  }();
  return *registry;
}

}  // namespace

// Shared by the queue object and its thread, so the thread can finish the
// closure that destroyed the queue.
struct SerialQueue::State final : ClockSleeper {
  // Taking the mutex orders the notice after a waiter's check of the clock.
  void WakeForClock() override {
    std::lock_guard<std::mutex> lock(mutex);
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Closure> ready;
  std::priority_queue<DelayedClosure, std::vector<DelayedClosure>, std::greater<DelayedClosure>>
      delayed;
  uint64_t nextSeq = 0;
  bool stopping = false;
  // A closure is out of the lists and not yet finished.
  bool running = false;
  // TryHoldIdle's hold: no closure starts while it lasts.
  bool held = false;
  SerialQueue* queue = nullptr;
  std::string threadName;

  // Appends every delayed closure due by now to the ready list, earliest first.
  // Caller holds mutex.
  void MoveDue(int64_t now) {
    while (!delayed.empty() && delayed.top().due <= now) {
      ready.push_back(std::move(const_cast<DelayedClosure&>(delayed.top()).closure));
      delayed.pop();
    }
  }
};

SerialQueue::SerialQueue(const std::string& name)
    : m_name(name), m_state(std::make_shared<State>()) {
  m_state->queue = this;
  m_state->threadName = ThreadNameFor(name);
  m_thread = std::thread(&SerialQueue::ThreadMain, m_state);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->wake.notify_all();
  if (std::this_thread::get_id() == m_thread.get_id()) {
    // Destroyed by one of our own closures: the thread cannot join itself; it
    // returns from that closure, sees the stop and exits.
    t_current = nullptr;
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

void SerialQueue::Post(Closure closure) {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->stopping) return;
    // Delayed closures already due keep their place ahead of this one.
    if (!m_state->delayed.empty()) m_state->MoveDue(Clock::NowMicros());
    m_state->ready.push_back(std::move(closure));
    // Notified under the lock: once it is released the closure may already
    // have run and destroyed this queue.
    m_state->wake.notify_one();
  }
}

void SerialQueue::PostDelayed(Closure closure, uint32_t delayMs) {
  if (delayMs == 0) {
    Post(std::move(closure));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->stopping) return;
    int64_t due = Clock::NowMicros() + static_cast<int64_t>(delayMs) * 1000;
    m_state->delayed.push(DelayedClosure{due, m_state->nextSeq++, std::move(closure)});
    m_state->wake.notify_one();
  }
}

bool SerialQueue::TryHoldIdle() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->stopping || m_state->running || m_state->held) return false;
  if (!m_state->delayed.empty()) m_state->MoveDue(Clock::NowMicros());
  if (!m_state->ready.empty()) return false;
  m_state->held = true;
  return true;
}

void SerialQueue::ReleaseHold() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->held) return;
  m_state->held = false;
  // Under the lock, as in Post: a closure woken here may destroy the queue.
  if (!m_state->ready.empty() || !m_state->delayed.empty()) m_state->wake.notify_one();
}

SerialQueue* SerialQueue::Current() { return t_current; }

void SerialQueue::ThreadMain(std::shared_ptr<State> state) {
  pthread_setname_np(pthread_self(), state->threadName.c_str());
  t_current = state->queue;

  SleeperRegistry& sleepers = Sleepers();
  {
    std::lock_guard<std::mutex> registryLock(sleepers.mutex);
    sleepers.sleepers.insert(state.get());
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopping) {
    state->MoveDue(Clock::NowMicros());
    if (!state->ready.empty() && !state->held) {
      Closure closure = std::move(state->ready.front());
      state->ready.pop_front();
      state->running = true;
      lock.unlock();
      closure();
      closure = nullptr;
      lock.lock();
      state->running = false;
      continue;
    }
    // A hold ends with a notice; until then only stopping matters.
    if (state->held || state->delayed.empty()) {
      state->wake.wait(lock);
      continue;
    }
    int64_t wait = state->delayed.top().due - Clock::NowMicros();
    if (wait > 0) state->wake.wait_for(lock, std::chrono::microseconds(wait));
  }
  t_current = nullptr;

  std::deque<Closure> ready;
  ready.swap(state->ready);
  std::priority_queue<DelayedClosure, std::vector<DelayedClosure>, std::greater<DelayedClosure>>
      delayed;
  delayed.swap(state->delayed);
  lock.unlock();
  // The dropped closures are destroyed here, outside the lock.
  ready.clear();
  while (!delayed.empty()) delayed.pop();

  std::lock_guard<std::mutex> registryLock(sleepers.mutex);
  sleepers.sleepers.erase(state.get());
}

}  // namespace platform
