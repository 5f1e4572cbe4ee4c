#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The process's monotonic clock. Every delay, time-out and timer reads it.
// Tests may replace it with a FakeClock; whoever sleeps until a deadline
// registers an advance listener so a manual advance wakes it.
class Clock {
 public:
  static int64_t NowMicros();
  static int64_t NowMillis() { return NowMicros() / 1000; }
  // Wall-clock microseconds since 1970-01-01 UTC (for values that travel in
  // files and on the wire); a FakeClock moves it together with NowMicros.
  static int64_t WallMicros();
  // Wall-clock seconds since 2001-01-01 00:00:00 UTC, the reference date of
  // property-list dates.
  static double ReferenceSeconds();
  // The local time zone's name ("Europe/Lisbon"): the test override, else
  // $TZ, else /etc/timezone, else the /etc/localtime link, else "UTC".
  static std::string TimeZoneName();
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
  // The wall clock starts at wallStartMicros (default 2024-01-01 00:00 UTC).
  explicit FakeClock(int64_t startMicros = 1'000'000'000,
                     int64_t wallStartMicros = 1'704'067'200'000'000);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  int64_t NowMicros();
  void AdvanceMillis(int64_t ms) { AdvanceMicros(ms * 1000); }
  void AdvanceMicros(int64_t us);
  void AdvanceSeconds(double seconds) { AdvanceMicros(static_cast<int64_t>(seconds * 1e6)); }
};

// Test hook: the time zone the process reports and local times use (also
// sets TZ); empty restores the system's.
void SetTimeZoneForTesting(const std::string& name);

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
constexpr int64_t kReferenceDateUnixSeconds = 978'307'200;

}  // namespace platform
