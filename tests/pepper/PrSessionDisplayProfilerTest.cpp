// The plug-in connections' byte profiler on the fake clock.

#include <gtest/gtest.h>

#include "pepper/PrSessionDisplayProfiler.h"
#include "testing/fakes/FakeClock.h"

namespace quorvex {
namespace {

struct Reading {
  unsigned long speedSent = 99;
  unsigned long speedReceived = 99;
  unsigned long totalSent = 99;
  unsigned long totalReceived = 99;
};

Reading Read(PrSessionDisplayProfiler& profiler) {
  Reading r;
  profiler.GetNetworkSpeed(&r.speedSent, &r.speedReceived);
  profiler.GetNetworkIOBytes(&r.totalSent, &r.totalReceived);
  return r;
}

TEST(PrSessionDisplayProfilerTest, SpeedAveragesTheLastThreeWholeSeconds) {
  struct Case {
    const char* name;
    // Milliseconds after enabling at which 3000 bytes go each way, and when
    // the query is made.
    int trafficAt;
    int queryAt;
    unsigned long speed;
  } cases[] = {
      // 3000 in the first second, nothing in the next two: the fourth
      // second sees 1000 a second.
      {"fourth second", 100, 3100, 1000},
      {"second second", 100, 1500, 1000},
      // The current, incomplete second is not counted.
      {"same second", 100, 900, 0},
      // Out of the window: more than four seconds after the traffic.
      {"long after", 100, 4200, 0},
      {"last second of the window", 999, 3999, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FakeClock clock;
    PrSessionDisplayProfiler profiler;
    profiler.SetEnabled(true);
    clock.AdvanceMillis(c.trafficAt);
    profiler.OnSocketStreamSend(nullptr, 3000);
    profiler.OnSocketStreamRecv(nullptr, 600);
    profiler.OnSocketStreamRecv(nullptr, 2400);
    clock.AdvanceMillis(c.queryAt - c.trafficAt);
    const Reading r = Read(profiler);
    EXPECT_EQ(c.speed, r.speedSent);
    EXPECT_EQ(c.speed, r.speedReceived);
    EXPECT_EQ(3000u, r.totalSent);
    EXPECT_EQ(3000u, r.totalReceived);
  }
}

TEST(PrSessionDisplayProfilerTest, SecondsStayAlignedAcrossQueries) {
  testing_support::FakeClock clock;
  PrSessionDisplayProfiler profiler;
  profiler.SetEnabled(true);
  const unsigned long perSecond[] = {300, 600, 900, 1200};
  for (unsigned long bytes : perSecond) {
    profiler.OnSocketStreamSend(nullptr, bytes);
    clock.AdvanceMillis(700);
    Read(profiler);
    clock.AdvanceMillis(300);
  }
  // Seconds 2 to 4 carried 600, 900 and 1200.
  EXPECT_EQ(900u, Read(profiler).speedSent);
  clock.AdvanceMillis(2000);
  EXPECT_EQ(400u, Read(profiler).speedSent);
}

TEST(PrSessionDisplayProfilerTest, NothingIsCountedOrReportedWhileDisabled) {
  testing_support::FakeClock clock;
  PrSessionDisplayProfiler profiler;
  profiler.OnSocketStreamSend(nullptr, 500);
  profiler.SetEnabled(true);
  profiler.OnSocketStreamSend(nullptr, 700);
  clock.AdvanceMillis(1000);
  EXPECT_EQ(700u, Read(profiler).totalSent);

  profiler.SetEnabled(false);
  profiler.OnSocketStreamSend(nullptr, 900);
  const Reading off = Read(profiler);
  EXPECT_EQ(0u, off.speedSent);
  EXPECT_EQ(0u, off.speedReceived);
  EXPECT_EQ(0u, off.totalSent);
  EXPECT_EQ(0u, off.totalReceived);

  // Turning on again keeps the totals but starts the seconds afresh.
  profiler.SetEnabled(true);
  clock.AdvanceMillis(1000);
  const Reading on = Read(profiler);
  EXPECT_EQ(700u, on.totalSent);
  EXPECT_EQ(0u, on.speedSent);
}

TEST(PrSessionDisplayProfilerTest, NullPointersAreSkipped) {
  testing_support::FakeClock clock;
  PrSessionDisplayProfiler profiler;
  profiler.SetEnabled(true);
  profiler.OnSocketStreamRecv(nullptr, 42);
  unsigned long received = 0;
  profiler.GetNetworkIOBytes(nullptr, &received);
  profiler.GetNetworkSpeed(nullptr, nullptr);
  EXPECT_EQ(42u, received);
}

}  // namespace
}  // namespace quorvex
