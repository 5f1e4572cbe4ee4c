#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The process's monotonic clock. Every delay, time-out and timer reads it.
// Tests drive it through the fake-time seam below (testing/fakes/FakeClock.h);
// whoever sleeps until a deadline registers an advance listener so a manual
// advance wakes it.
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
  // True while fake time is set (sleepers then wait for an advance notice
  // rather than trusting real time).
  static bool IsFake();

  static int AddAdvanceListener(std::function<void()> listener);
  static void RemoveAdvanceListener(int id);
  static void NotifyAdvanced();

  // Fake-time seam for tests. While set, NowMicros reads nowMicros (moved
  // only by AdvanceFakeTimeForTesting) and WallMicros that time plus
  // wallOffsetMicros. The time lives in the clock, so threads still reading
  // it while a test clears it read no freed memory. Each call notifies the
  // advance listeners.
  static void SetFakeTimeForTesting(int64_t nowMicros, int64_t wallOffsetMicros);
  static void AdvanceFakeTimeForTesting(int64_t micros);
  // While fake time is set, every NowMicros read first moves it on by micros
  // (0, the default, stops that), so that work polling a deadline sees time
  // pass as it goes. These moves notify no listener. Cleared with fake time.
  static void SetFakeTimeStepPerReadForTesting(int64_t micros, bool onlyThisThread = false);
  static void ClearFakeTimeForTesting();
};

// Test hook: the time zone the process reports and local times use (also
// sets TZ); empty restores the system's.
void SetTimeZoneForTesting(const std::string& name);

// Seconds between 1970-01-01 and 2001-01-01 (UTC).
constexpr int64_t kReferenceDateUnixSeconds = 978'307'200;

}  // namespace platform
