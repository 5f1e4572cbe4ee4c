#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// The process's monotonic clock. Every delay, time-out and timer reads it.
// Tests may replace its source with a FakeClock; whoever sleeps until a
// deadline registers an advance listener so a manual advance wakes it.
class Clock {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual int64_t NowMicros() = 0;
  };

  static int64_t NowMicros();
  static int64_t NowMillis() { return NowMicros() / 1000; }
  // True while a test source is installed (sleepers then wait in short slices
  // or for an advance notice rather than trusting real time).
  static bool IsFake();

  // Test hook: null restores the real monotonic clock.
  static void SetSourceForTesting(Source* source);

  static int AddAdvanceListener(std::function<void()> listener);
  static void RemoveAdvanceListener(int id);
  static void NotifyAdvanced();
};

// A manually advanced clock for tests. Installs itself on construction and
// restores the real clock on destruction.
class FakeClock : public Clock::Source {
 public:
  explicit FakeClock(int64_t startMicros = 1'000'000'000);
  ~FakeClock() override;
  int64_t NowMicros() override;
  void AdvanceMillis(int64_t ms) { AdvanceMicros(ms * 1000); }
  void AdvanceMicros(int64_t us);

 private:
  int64_t m_now;
};

}  // namespace platform
