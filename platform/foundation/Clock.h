#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The process's monotonic clock. Every delay, time-out and timer reads it.
// Tests may replace it with a FakeClock; whoever sleeps until a deadline
// registers an advance listener so a manual advance wakes it.
class Clock {
 public:
  static int64_t NowMicros();
  static int64_t NowMillis() { return NowMicros() / 1000; }
  // True while a FakeClock is installed (sleepers then wait for an advance
  // notice rather than trusting real time).
  static bool IsFake();

  static int AddAdvanceListener(std::function<void()> listener);
  static void RemoveAdvanceListener(int id);
  static void NotifyAdvanced();
};

// A manually advanced clock for tests. Installs itself on construction and
// restores the real clock on destruction. Its time lives in the clock itself,
// so threads still reading the clock while it is destroyed read no freed memory.
class FakeClock {
 public:
  explicit FakeClock(int64_t startMicros = 1'000'000'000);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  int64_t NowMicros();
  void AdvanceMillis(int64_t ms) { AdvanceMicros(ms * 1000); }
  void AdvanceMicros(int64_t us);
};

}  // namespace platform
