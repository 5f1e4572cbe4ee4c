/*
 * Checks that a FakeClock replaces the monotonic, wall and reference clocks together for as long
 * as it lives, and that a time zone override reaches both Clock and the C library.
 */
#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace platform {

using testing_support::FakeClock;
namespace {

TEST(ClockTest, FakeClockMovesAllClocksTogether) {
  int64_t realWall = Clock::WallMicros();
  EXPECT_GT(realWall, 1'600'000'000'000'000);  // after 2020
  {
    FakeClock clock(5'000'000, 978'307'200'000'000 + 10'000'000);  // 2001-01-01 00:00:10
    EXPECT_EQ(Clock::NowMicros(), 5'000'000);
    EXPECT_EQ(Clock::WallMicros(), 978'307'210'000'000);
    EXPECT_DOUBLE_EQ(Clock::ReferenceSeconds(), 10.0);
    // One call moves both readings by 2.5 seconds, so they cannot drift apart.
    clock.AdvanceSeconds(2.5);
    EXPECT_EQ(Clock::NowMicros(), 7'500'000);
    EXPECT_DOUBLE_EQ(Clock::ReferenceSeconds(), 12.5);
  }
  // The fake has gone out of scope, so real time is back and cannot be the 2001 value.
  EXPECT_GE(Clock::WallMicros(), realWall);
}

TEST(ClockTest, TimeZoneOverride) {
  SetTimeZoneForTesting("Asia/Taipei");
  EXPECT_EQ(Clock::TimeZoneName(), "Asia/Taipei");
  time_t t = 0;
  struct tm local;
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_hour, 8);  // UTC+8
  SetTimeZoneForTesting("");
  EXPECT_NE(Clock::TimeZoneName(), "");
}

}  // namespace
}  // namespace platform
