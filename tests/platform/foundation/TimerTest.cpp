/*
 * Checks timers, their handles and calls scheduled for an owner against a clock that moves when a
 * test moves it. The tests schedule callbacks that record into a counter or log, call Advance to
 * walk the main run loop from one due time to the next, then compare what was recorded. The loop
 * is shared between tests, so the fixture drains it before each test and cancels leftover timers
 * after.
 */
#include "platform/foundation/Timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"

namespace platform {

using testing_support::FakeClock;
namespace {

class Owner : public Object {};

// Timers on the fake clock: advancing it runs what fell due, in order, as a
// live loop would, without sleeping.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { RunLoop::Main().RunUntilIdle(); }
  void TearDown() override {
    Timer::CancelAll();
    Environment::Current().Reset();
  }
  void Advance(double seconds) {
    RunLoop& loop = RunLoop::Main();
    // Fixed before anything runs, so clock movement during the loop below does not lengthen the
    // advance.
    int64_t target = m_clock.NowMicros() + static_cast<int64_t>(seconds * 1e6);
    loop.RunUntilIdle();
    // Stops at each due time, so a callback reads its own time from the clock; one jump to the end
    // would look like a stall. The due time is asked for again on each pass because callbacks can
    // schedule or cancel. Negative means nothing is waiting.
    for (int64_t next; (next = loop.NextDelayedDueMicros()) >= 0 && next <= target;) {
      if (next > m_clock.NowMicros()) m_clock.AdvanceMicros(next - m_clock.NowMicros());
      loop.RunUntilIdle();
    }
    if (target > m_clock.NowMicros()) m_clock.AdvanceMicros(target - m_clock.NowMicros());
    loop.RunUntilIdle();
  }
  double Now() { return static_cast<double>(m_clock.NowMicros() - m_start) / 1e6; }

  FakeClock m_clock;
  // Initialised from m_clock, so it must stay declared after it.
  int64_t m_start = m_clock.NowMicros();
  std::vector<std::string> m_log;
};

TEST_F(TimerTest, OneShotAndRepeatingTimers) {
  std::vector<double> fired;
  struct Case {
    const char* what;
    double interval;
    bool repeating;
    std::vector<double> steps;  // successive advances
    std::vector<double> expected;
  } cases[] = {
      {"one-shot fires once at its time", 0.5, false, {0.499, 0.001, 5}, {0.5}},
      {"zero delay fires on the next turn", 0, false, {0}, {0}},
      {"repeating keeps its grid", 1, true, {1, 1, 0.5, 0.5}, {1, 2, 3}},
      {"a stall fires once, no catching up", 1, true, {3.5, 0.5, 1}, {3.5, 4, 5}},
  };
  for (const Case& c : cases) {
    fired.clear();
    m_start = m_clock.NowMicros();
    // The handle dies with each pass, so a repeating timer does not run on into the next case.
    TimerHandle handle = c.repeating ? Timer::Repeating(c.interval, [&] { fired.push_back(Now()); })
                                     : Timer::Once(c.interval, [&] { fired.push_back(Now()); });
    for (double step : c.steps) {
      // A stall: the clock jumps without the loop running.
      if (std::string(c.what).find("stall") != std::string::npos && step == 3.5) {
        // The jump passes 1, 2 and 3, yet one firing is expected, at 3.5; the next come at 4 and
        // 5, on the original grid.
        m_clock.AdvanceMicros(3'500'000);
        RunLoop::Main().RunUntilIdle();
      } else {
        Advance(step);
      }
    }
    EXPECT_EQ(fired, c.expected) << c.what;
  }
}

TEST_F(TimerTest, HandlesCancelFireNowAndDie) {
  int calls = 0;
  {
    // Leaving the scope cancels the timer, so the 2100 expected below holds no 1 from it.
    TimerHandle dropped = Timer::Once(1, [&] { ++calls; });
  }
  TimerHandle cancelled = Timer::Repeating(1, [&] { calls += 10; });
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.IsActive());
  TimerHandle early = Timer::Once(5, [&] { calls += 100; });
  early.FireNow();
  EXPECT_FALSE(early.IsActive());
  TimerHandle repeating = Timer::Repeating(2, [&] { calls += 1000; });
  repeating.FireNow();  // keeps its schedule
  EXPECT_TRUE(repeating.IsActive());
  EXPECT_EQ(Timer::ActiveCount(), 1u);
  Advance(2);
  EXPECT_EQ(calls, 100 + 1000 + 1000);
  // Declared before it is assigned, because the callback captures it by reference to cancel its
  // own timer while firing.
  TimerHandle selfCancelling;
  selfCancelling = Timer::Repeating(1, [&] {
    ++calls;
    selfCancelling.Cancel();
  });
  Advance(3);
  // From 2 to 5 seconds the self-cancelling timer adds 1 once, and repeating adds 1000 at 4.
  EXPECT_EQ(calls, 2101 + 1000);
}

TEST_F(TimerTest, DelayedCallsCancelByOwnerAndKey) {
  auto a = Make<Owner>();
  auto b = Make<Owner>();
  DelayedCalls::Schedule(a, "hide", 1, [&] { m_log.push_back("a.hide"); });
  // The same owner and key do not replace the earlier call: both count as pending, and one Cancel
  // removes both.
  DelayedCalls::Schedule(a, "hide", 2, [&] { m_log.push_back("a.hide2"); });
  DelayedCalls::Schedule(a, "show", 1.5, [&] { m_log.push_back("a.show"); });
  DelayedCalls::Schedule(b, "hide", 0.5, [&] { m_log.push_back("b.hide"); });
  DelayedCalls::Schedule(b, "tick", 3, [&] { m_log.push_back("b.tick"); });
  auto doomed = Make<Owner>();
  DelayedCalls::Schedule(doomed, "x", 0.1, [&] { m_log.push_back("doomed"); });
  EXPECT_EQ(DelayedCalls::PendingCount(), 6u);

  DelayedCalls::Cancel(a, "hide");
  // The owner goes before its call falls due at 0.1, and the call goes with it.
  doomed.reset();
  Advance(2);
  EXPECT_EQ(m_log, (std::vector<std::string>{"b.hide", "a.show"}));
  DelayedCalls::CancelAll(b);
  Advance(5);
  EXPECT_EQ(m_log.size(), 2u);
  EXPECT_EQ(DelayedCalls::PendingCount(), 0u);
}

}  // namespace
}  // namespace platform
