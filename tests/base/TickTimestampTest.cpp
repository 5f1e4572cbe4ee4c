/*
 * Checks 32-bit millisecond ticks, sleeping and the elapsed-time timer. Ticks order by signed
 * difference, so they keep their order when the counter wraps. The tick and sleep tests use the
 * real clock and therefore assert bounds, while the timer test moves a fake clock by hand and
 * asserts exact values.
 */
#include "base/system/TickTimestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"

namespace quorvex {
namespace {

TEST(TickTimestampTest, OrdersBySignedDifferenceAcrossTheWrap) {
  struct Case {
    uint32_t earlier;
    uint32_t later;
    // Later minus earlier modulo 2^32, read as signed: 0x00000010 - 0xFFFFFFF0 gives 0x20.
    int32_t difference;
  };
  const Case cases[] = {
      {0xFFFFFFF0u, 0x00000010u, 0x20},  // across the wrap
      {0xFFFFFFFFu, 0x00000000u, 1},
      {100, 200, 100},
      {0, 0x7FFFFFFFu, 0x7FFFFFFF},  // largest span that still orders
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.earlier << " -> " << c.later);
    TickTimestamp earlier(c.earlier);
    TickTimestamp later(c.later);
    EXPECT_TRUE(earlier < later);
    EXPECT_TRUE(later > earlier);
    EXPECT_FALSE(later < earlier);
    EXPECT_EQ(later - earlier, c.difference);
    EXPECT_EQ(earlier - later, -c.difference);
  }
}

TEST(TickTimestampTest, DefaultStampIsNullAndClockStampsAreNot) {
  TickTimestamp none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.GetMilliseconds(), 0u);
  // Both stamps report 0 milliseconds, so null is a state of its own and not the value 0.
  EXPECT_FALSE(none == TickTimestamp(0));

  // Reading the wall clock before and after brackets the tick, which keeps the check exact however
  // long the calls take.
  int64_t before = CreateTimestampInMS();
  TickTimestamp now = GetTickTimestamp();
  int64_t after = CreateTimestampInMS();
  EXPECT_FALSE(now.IsNull());
  // The tick is the wall-clock milliseconds cut to 32 bits.
  EXPECT_GE(now - TickTimestamp(static_cast<uint32_t>(before)), 0);
  EXPECT_LE(now - TickTimestamp(static_cast<uint32_t>(after)), 0);

  double seconds = GetSecondsFromEpoch();
  EXPECT_LT(std::abs(seconds * 1000.0 - static_cast<double>(after)), 5000.0);
}

TEST(TickTimestampTest, SleepLastsAtLeastTheTimeAsked) {
  for (int ms : {0, 15, 1020}) {
    SCOPED_TRACE(ms);
    auto start = std::chrono::steady_clock::now();
    SleepMillisecond(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
  }
}

TEST(TimerTest, MeasuresOnTheInjectableClock) {
  testing_support::FakeClock clock;
  Timer timer;
  EXPECT_EQ(timer.GetElapsedTime(), 0);
  EXPECT_FALSE(timer.IsRunning());

  timer.Start();
  clock.AdvanceMillis(1500);
  // Elapsed time is in microseconds: 1500 ms reads as 1500000.
  EXPECT_EQ(timer.GetElapsedTime(), 1500000);

  timer.Start();  // already running: keeps the first start
  clock.AdvanceMicros(250);
  EXPECT_EQ(timer.GetElapsedTime(), 1500250);

  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  clock.AdvanceMillis(10);
  EXPECT_EQ(timer.GetElapsedTime(), 1500250);

  timer.Start();
  // Starting after a stop begins a new measurement; the earlier 1500250 is not carried over.
  EXPECT_EQ(timer.GetElapsedTime(), 0);
  clock.AdvanceMicros(7);
  timer.Stop();
  EXPECT_EQ(timer.GetElapsedTime(), 7);
}

}  // namespace
}  // namespace quorvex
