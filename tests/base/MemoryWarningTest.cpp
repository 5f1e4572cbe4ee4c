/*
 * Checks which observers the process-wide MemoryWarning registry tells about a warning, and in
 * what order. Ordinary observers hear of each warning; those attached with true hear only of one
 * that follows the previous warning, or the registry's reset, by less than 3 seconds. The fixture
 * supplies a fake clock and resets the shared registry around each test, so tests set the gap
 * between warnings by advancing that clock.
 */
#include "base/memory/MemoryWarning.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"

namespace quorvex {
namespace {

// Counts the call before running the hook, so a hook that detaches this observer still leaves the
// call on record.
class CountingObserver : public MemoryWarningObserver {
 public:
  void DidReceiveMemoryWarning() override {
    ++calls;
    if (onWarning) onWarning();
  }
  int calls = 0;
  std::function<void()> onWarning;
};

class MemoryWarningTest : public ::testing::Test {
 protected:
  void SetUp() override { Registry().ResetForTesting(); }  // timer starts on the fake clock
  // Several tests leave observers attached that were locals of the test body and are gone by now.
  // No warning may be delivered between the end of the body and this reset.
  void TearDown() override { Registry().ResetForTesting(); }
  static MemoryWarning& Registry() { return *MemoryWarning::Get(); }

  testing_support::FakeClock m_clock;
};

TEST_F(MemoryWarningTest, RepeatObserversHearOnlyOfCloseWarnings) {
  struct Case {
    int64_t gapMicros;
    bool repeatTold;
  } cases[] = {
      {1'000'000, true},
      {2'999'999, true},
      {3'000'000, false},  // exactly 3 s is not close enough
      {4'000'000, false},
  };
  for (const Case& c : cases) {
    Registry().ResetForTesting();
    CountingObserver ordinary, repeat;
    Registry().Attach(&ordinary, false);
    Registry().Attach(&repeat, true);

    // Ten seconds after the reset the first warning is outside the 3-second window, so the repeat
    // observer stays at 0. The second warning then depends on gapMicros alone: 2'999'999 is told,
    // 3'000'000 is not.
    m_clock.AdvanceMicros(10'000'000);
    Registry().DidReceiveMemoryWarning();  // long after the registry was reset
    EXPECT_EQ(repeat.calls, 0) << c.gapMicros;

    m_clock.AdvanceMicros(c.gapMicros);
    Registry().DidReceiveMemoryWarning();
    EXPECT_EQ(repeat.calls, c.repeatTold ? 1 : 0) << c.gapMicros;
    EXPECT_EQ(ordinary.calls, 2) << c.gapMicros;
  }
}

TEST_F(MemoryWarningTest, FirstWarningCountsFromRegistryCreation) {
  CountingObserver repeat;
  Registry().Attach(&repeat, true);
  // There is no earlier warning here, so the gap runs from the reset in SetUp: 500 ms is under 3
  // seconds and the repeat observer is told.
  m_clock.AdvanceMillis(500);
  Registry().DidReceiveMemoryWarning();
  EXPECT_EQ(repeat.calls, 1);
}

TEST_F(MemoryWarningTest, RepeatObserversAreToldBeforeOrdinaryOnes) {
  std::vector<const char*> order;
  CountingObserver ordinary, repeat;
  ordinary.onWarning = [&] { order.push_back("ordinary"); };
  repeat.onWarning = [&] { order.push_back("repeat"); };
  // The ordinary observer attaches first, so the expected order cannot come from the order of
  // attaching. One second keeps the warning inside the window, otherwise the repeat observer would
  // not be told at all.
  Registry().Attach(&ordinary, false);
  Registry().Attach(&repeat, true);
  m_clock.AdvanceMillis(1000);
  Registry().DidReceiveMemoryWarning();
  EXPECT_EQ(order, (std::vector<const char*>{"repeat", "ordinary"}));
}

TEST_F(MemoryWarningTest, ObserversAreToldInTheOrderTheyAttached) {
  std::vector<int> order;
  CountingObserver observers[3];
  // Attaching as 2, 0, 1 differs from both index order and address order, so a registry sorted by
  // pointer would fail. The hook copies i because the loop variable is gone when the warning
  // arrives.
  for (int i : {2, 0, 1}) {
    observers[i].onWarning = [&order, i] { order.push_back(i); };
    Registry().Attach(&observers[i], false);
  }
  Registry().DidReceiveMemoryWarning();
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST_F(MemoryWarningTest, DetachedObserverIsNotCalledWhicheverSet) {
  CountingObserver ordinary, repeat, staying;
  Registry().Attach(&ordinary, false);
  Registry().Attach(&repeat, true);
  Registry().Attach(&staying, false);
  Registry().Detach(&ordinary);
  Registry().Detach(&repeat);
  // Within the window a repeat observer would be told, so its count of 0 is due to Detach. The
  // staying observer proves that the warning was delivered.
  m_clock.AdvanceMillis(1000);
  Registry().DidReceiveMemoryWarning();
  EXPECT_EQ(ordinary.calls, 0);
  EXPECT_EQ(repeat.calls, 0);
  EXPECT_EQ(staying.calls, 1);
}

TEST_F(MemoryWarningTest, ObserversMayDetachDuringDelivery) {
  // Each observer detaches every observer, itself included: exactly one of
  // them is told and no removed observer is touched.
  std::vector<CountingObserver> observers(4);
  for (CountingObserver& o : observers) {
    // The hook changes the registry while it is walking its observers. The vector has its full
    // size before any address is attached, so the pointers stay valid.
    o.onWarning = [&] {
      for (CountingObserver& other : observers) Registry().Detach(&other);
    };
    Registry().Attach(&o, false);
  }
  Registry().DidReceiveMemoryWarning();
  int told = 0;
  for (const CountingObserver& o : observers) told += o.calls;
  EXPECT_EQ(told, 1);

  // A second warning must leave the total at 1, which shows that the detaching lasted beyond the
  // first delivery.
  Registry().DidReceiveMemoryWarning();
  told = 0;
  for (const CountingObserver& o : observers) told += o.calls;
  EXPECT_EQ(told, 1);
}

// Runs without the fixture. Each thread writes its own slot, and the slots are read only after the
// joins.
TEST(MemoryWarningRegistryTest, GetReturnsOneRegistryOnEveryThread) {
  MemoryWarning* seen[4] = {};
  std::vector<std::thread> threads;
  for (MemoryWarning*& slot : seen) threads.emplace_back([&slot] { slot = MemoryWarning::Get(); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (MemoryWarning* registry : seen) EXPECT_EQ(registry, MemoryWarning::Get());
}

}  // namespace
}  // namespace quorvex
