/*
 * Runs one-shot and repeating callbacks on the main run loop, with keyed delayed calls built on
 * top. Start puts a TimerState in the ActiveTimers set, which keeps it alive, and Schedule posts a
 * wake-up that holds it weakly. That wake-up calls Fire, which rearms or finishes the timer before
 * it runs the callback. A TimerHandle shares the same state, so cancelling and firing agree on one
 * active flag. Delayed calls sit in a list whose entries own their handles, so erasing an entry
 * cancels its timer. None of this state has a lock; it relies on staying on the main thread.
 */
#include "platform/foundation/Timer.h"

#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Closure.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

struct TimerState {
  std::function<void()> callback;
  int64_t intervalMicros = 0;  // 0: one-shot
  int64_t dueMicros = 0;
  CancelableClosure wake;  // the posted wake-up; a new schedule cancels the old
  bool active = true;
};

namespace {

// Every active timer, so a test's teardown can cancel them all.
std::set<std::shared_ptr<TimerState>>& ActiveTimers() {
  static auto* timers = new std::set<std::shared_ptr<TimerState>>;
  return *timers;
}

void Schedule(const std::shared_ptr<TimerState>& state);

// Done: the callback (and whatever it holds) goes at once.
void Finish(const std::shared_ptr<TimerState>& state) {
  state->active = false;
  state->wake.Cancel();
  state->callback = nullptr;
  ActiveTimers().erase(state);
}

void Fire(const std::shared_ptr<TimerState>& state) {
  if (!state->active) return;
  int64_t now = Clock::NowMicros();
  if (now < state->dueMicros) {  // woken early (a real clock rounding); wait on
    Schedule(state);
    return;
  }
  std::function<void()> callback = state->callback;  // the callback may cancel
  if (state->intervalMicros > 0) {
    // The next point on the grid strictly after now: no catching up.
    int64_t missed = (now - state->dueMicros) / state->intervalMicros;
    // With a due time of 1000, an interval of 300 and now at 1700, missed is 2 and the next due
    // time is 1900. Rearming comes before the callback, so a callback that cancels also withdraws
    // this new wake-up.
    state->dueMicros += (missed + 1) * state->intervalMicros;
    Schedule(state);
  } else {
    // Inside its own callback a one-shot timer already reads as inactive.
    Finish(state);
  }
  callback();
}

void Schedule(const std::shared_ptr<TimerState>& state) {
  int64_t wait = state->dueMicros - Clock::NowMicros();
  if (wait < 0) wait = 0;
  // Rounds up, so a wait of 1500 microseconds becomes 2 ms; rounding down would wake the loop
  // before the due time.
  int64_t ms = (wait + 999) / 1000;
  // A longer wait wakes early at this limit, and Fire then schedules the rest.
  if (ms > UINT32_MAX) ms = UINT32_MAX;
  std::weak_ptr<TimerState> weak = state;
  state->wake.Cancel();
  RunLoop::Main().PostDelayed(state->wake.Wrap([weak] {
                                if (auto strong = weak.lock()) Fire(strong);
                              }),
                              static_cast<uint32_t>(ms));
}

TimerHandle Start(double seconds, bool repeating, Timer::Callback callback) {
  PLATFORM_MAIN_ONLY();
  auto state = std::make_shared<TimerState>();
  // NaN, infinite and negative delays become zero, which still goes through the loop rather than
  // calling back from here.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  int64_t micros = static_cast<int64_t>(std::llround(seconds * 1e6));
  // A repeating timer needs a positive interval; 1 ms is the loop's grain.
  if (repeating && micros < 1000) micros = 1000;
  state->callback = std::move(callback);
  state->intervalMicros = repeating ? micros : 0;
  state->dueMicros = Clock::NowMicros() + micros;
  ActiveTimers().insert(state);
  Schedule(state);
  return TimerHandle(state);
}

}  // namespace

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    // The timer held so far ends here. Without the self-assignment test, assigning a handle to
    // itself would cancel its timer.
    Cancel();
    m_state = std::move(other.m_state);
  }
  return *this;
}

void TimerHandle::Cancel() {
  if (!m_state) return;
  PLATFORM_MAIN_ONLY();
  Finish(m_state);
  m_state.reset();
}

void TimerHandle::FireNow() {
  if (!m_state || !m_state->active) return;
  PLATFORM_MAIN_ONLY();
  // Local copies, because the callback may destroy this handle and Finish clears the stored
  // callback.
  std::shared_ptr<TimerState> state = m_state;
  std::function<void()> callback = state->callback;
  if (state->intervalMicros == 0) Finish(state);
  callback();
}

bool TimerHandle::IsActive() const { return m_state && m_state->active; }

TimerHandle Timer::Once(double delaySeconds, Callback callback) {
  return Start(delaySeconds, false, std::move(callback));
}

TimerHandle Timer::Repeating(double intervalSeconds, Callback callback) {
  return Start(intervalSeconds, true, std::move(callback));
}

size_t Timer::ActiveCount() {
  PLATFORM_MAIN_ONLY();
  return ActiveTimers().size();
}

void Timer::CancelAll() {
  PLATFORM_MAIN_ONLY();
  // The set is emptied first: dropping a callback can destroy handles it holds, whose Cancel
  // erases from ActiveTimers and would otherwise disturb this loop.
  auto timers = std::move(ActiveTimers());
  ActiveTimers().clear();
  for (const auto& state : timers) {
    state->active = false;
    state->wake.Cancel();
    state->callback = nullptr;
  }
}

namespace {

struct DelayedCall {
  Weak<const void> owner;
  std::string key;
  TimerHandle timer;
};

// The pending calls of the current Environment.
struct DelayedCallRegistry {
  std::list<DelayedCall> calls;
};

std::shared_ptr<DelayedCallRegistry> Registry() { return Singleton<DelayedCallRegistry>::Shared(); }

}  // namespace

void DelayedCalls::Schedule(const std::shared_ptr<const void>& owner, std::string key,
                            double delaySeconds, std::function<void()> fn) {
  PLATFORM_MAIN_ONLY();
  if (!owner) return;
  std::shared_ptr<DelayedCallRegistry> registry = Registry();
  registry->calls.push_back(DelayedCall{Weak<const void>(owner), std::move(key), TimerHandle()});
  auto it = std::prev(registry->calls.end());
  std::weak_ptr<DelayedCallRegistry> weakRegistry = registry;
  Weak<const void> weakOwner(owner);
  // The list node stays put until erased, so the timer can find its entry.
  it->timer = Timer::Once(delaySeconds, [weakRegistry, it, weakOwner, fn = std::move(fn)] {
    // The iterator is still valid here, since erasing the entry earlier would have destroyed its
    // handle and cancelled this timer.
    auto registry = weakRegistry.lock();
    if (!registry) return;
    std::shared_ptr<const void> alive = weakOwner.Lock();
    it->timer.Detach();  // the timer is done: erase without cancelling it
    // The entry goes before fn runs, so fn can schedule or cancel under the same key.
    registry->calls.erase(it);
    if (alive) fn();
  });
}

void DelayedCalls::Cancel(const std::shared_ptr<const void>& owner, std::string_view key) {
  PLATFORM_MAIN_ONLY();
  auto registry = Singleton<DelayedCallRegistry>::IfExists();
  if (!registry || !owner) return;
  // Removing an entry destroys its TimerHandle, and that cancels the timer.
  registry->calls.remove_if([&](const DelayedCall& c) { return c.owner.Is(owner) && c.key == key; });
}

void DelayedCalls::CancelAll(const std::shared_ptr<const void>& owner) {
  PLATFORM_MAIN_ONLY();
  auto registry = Singleton<DelayedCallRegistry>::IfExists();
  if (!registry || !owner) return;
  registry->calls.remove_if([&](const DelayedCall& c) { return c.owner.Is(owner); });
}

size_t DelayedCalls::PendingCount() {
  PLATFORM_MAIN_ONLY();
  auto registry = Singleton<DelayedCallRegistry>::IfExists();
  if (!registry) return 0;
  // An entry whose owner died stays listed until its timer fires, so it is skipped here.
  size_t n = 0;
  for (const DelayedCall& c : registry->calls)
    if (!c.owner.Expired()) ++n;
  return n;
}

}  // namespace platform
