#pragma once

#include <cstdint>

#include "platform/foundation/Clock.h"

namespace testing_support {

// A manually advanced clock for tests, over platform::Clock's fake-time seam.
// Installs fake time on construction and restores the real clock on
// destruction. One at a time, owned by the test (usually on its stack); any
// thread may read the clock while it exists, the test advances it.
class FakeClock {
 public:
  // The wall clock starts at wallStartMicros (default 2024-01-01 00:00 UTC).
  explicit FakeClock(int64_t startMicros = 1'000'000'000,
                     int64_t wallStartMicros = 1'704'067'200'000'000) {
    platform::Clock::SetFakeTimeForTesting(startMicros, wallStartMicros - startMicros);
  }
  ~FakeClock() { platform::Clock::ClearFakeTimeForTesting(); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t NowMicros() { return platform::Clock::NowMicros(); }
  void AdvanceMillis(int64_t ms) { AdvanceMicros(ms * 1000); }
  void AdvanceMicros(int64_t us) { platform::Clock::AdvanceFakeTimeForTesting(us); }
  void AdvanceSeconds(double seconds) { AdvanceMicros(static_cast<int64_t>(seconds * 1e6)); }
  // Each read of the clock from now on first moves it on by us (0 stops
  // that): time passes as the code under test polls it, without a thread.
  // With onlyThisThread, reads made by other threads (timers left running by
  // other tests of the process) leave it alone.
  void StepOnEachRead(int64_t us, bool onlyThisThread = false) {
    platform::Clock::SetFakeTimeStepPerReadForTesting(us, onlyThisThread);
  }
};

}  // namespace testing_support
