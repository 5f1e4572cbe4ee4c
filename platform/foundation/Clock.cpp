#include "platform/foundation/Clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace platform {
namespace {
std::atomic<Clock::Source*> g_source{nullptr};
// Listeners run under this lock so that removal waits for a running notice.
std::recursive_mutex& ListenerMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}
// Never destroyed: detached threads may remove listeners while the process exits.
std::map<int, std::function<void()>>& Listeners() {
  static auto* listeners = new std::map<int, std::function<void()>>;
  return *listeners;
}
int g_nextListener = 1;
}  // namespace

int64_t Clock::NowMicros() {
  if (Source* s = g_source.load(std::memory_order_acquire)) return s->NowMicros();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Clock::IsFake() { return g_source.load(std::memory_order_acquire) != nullptr; }

void Clock::SetSourceForTesting(Source* source) {
  g_source.store(source, std::memory_order_release);
  NotifyAdvanced();
}

int Clock::AddAdvanceListener(std::function<void()> listener) {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  int id = g_nextListener++;
  Listeners()[id] = std::move(listener);
  return id;
}

void Clock::RemoveAdvanceListener(int id) {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  Listeners().erase(id);
}

void Clock::NotifyAdvanced() {
  std::lock_guard<std::recursive_mutex> lock(ListenerMutex());
  for (auto& entry : Listeners()) entry.second();
}

FakeClock::FakeClock(int64_t startMicros) : m_now(startMicros) {
  Clock::SetSourceForTesting(this);
}

FakeClock::~FakeClock() { Clock::SetSourceForTesting(nullptr); }

int64_t FakeClock::NowMicros() {
  return std::atomic_ref<int64_t>(m_now).load(std::memory_order_acquire);
}

void FakeClock::AdvanceMicros(int64_t us) {
  std::atomic_ref<int64_t>(m_now).fetch_add(us, std::memory_order_acq_rel);
  Clock::NotifyAdvanced();
}

}  // namespace platform
