#include "platform/foundation/Clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace platform {
namespace {
std::atomic<bool> g_fake{false};
std::atomic<int64_t> g_fakeNow{0};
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
  if (g_fake.load(std::memory_order_acquire)) return g_fakeNow.load(std::memory_order_acquire);
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Clock::IsFake() { return g_fake.load(std::memory_order_acquire); }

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

FakeClock::FakeClock(int64_t startMicros) {
  g_fakeNow.store(startMicros, std::memory_order_release);
  g_fake.store(true, std::memory_order_release);
  Clock::NotifyAdvanced();
}

FakeClock::~FakeClock() {
  g_fake.store(false, std::memory_order_release);
  Clock::NotifyAdvanced();
}

int64_t FakeClock::NowMicros() { return g_fakeNow.load(std::memory_order_acquire); }

void FakeClock::AdvanceMicros(int64_t us) {
  g_fakeNow.fetch_add(us, std::memory_order_acq_rel);
  Clock::NotifyAdvanced();
}

}  // namespace platform
