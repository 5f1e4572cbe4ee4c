#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct TimerState;

// Owns one scheduled timer: cancels it when destroyed. Move-only.
// Main thread only, like the timers themselves.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : m_state(std::move(state)) {}
  ~TimerHandle() { Cancel(); }
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

  void Cancel();
  // Runs the callback now. A one-shot timer is then done; a repeating one
  // keeps its schedule.
  void FireNow();
  bool IsActive() const;
  // Lets the timer run on without this handle (it cannot be cancelled then).
  void Detach() { m_state.reset(); }

 private:
  std::shared_ptr<TimerState> m_state;
};

// Timers on the main loop's clock. A repeating timer never catches up: after
// a stall it fires once and resumes on its grid after now.
// Main thread only.
class Timer {
 public:
  using Callback = std::function<void()>;

  static TimerHandle Once(double delaySeconds, Callback callback);
  static TimerHandle Repeating(double intervalSeconds, Callback callback);

  // Timers scheduled and not yet done or cancelled.
  static size_t ActiveCount();
  // Cancels every timer (test teardown).
  static void CancelAll();
};

// Calls scheduled for an owner under a key, run on the main loop after a
// delay unless cancelled or the owner died (owners are held weakly).
// Main thread only. The registry lives in the Environment.
class DelayedCalls {
 public:
  static void Schedule(const std::shared_ptr<const void>& owner, std::string key, double delaySeconds,
                       std::function<void()> fn);
  // Cancels every pending call of the owner under key.
  static void Cancel(const std::shared_ptr<const void>& owner, std::string_view key);
  static void CancelAll(const std::shared_ptr<const void>& owner);
  static size_t PendingCount();
};

}  // namespace platform
