#include "base/thread/WaitableEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

constexpr uint32_t kLongTimeoutMs = 60000;

// Polls pred until it holds or timeout passes.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct ResetCase {
  bool manual;
  bool signaledAfterWait;
};

class WaitableEventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(WaitableEventResetTest, SetResetAndWaits) {
  const ResetCase& c = GetParam();
  WaitableEvent event(c.manual);
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_FALSE(event.WaitForTimeout(0));

  event.Set();
  EXPECT_TRUE(event.WaitForTimeout(0));
  EXPECT_EQ(event.IsSignaled(), c.signaledAfterWait);
  EXPECT_EQ(event.WaitForTimeout(0), c.signaledAfterWait);

  event.Set();
  EXPECT_TRUE(event.Wait());
  EXPECT_EQ(event.IsSignaled(), c.signaledAfterWait);

  event.Set();
  event.Reset();
  EXPECT_FALSE(event.WaitForTimeout(0));
}

// Every thread waiting when Set is called returns true; an auto-reset event
// is unsignalled afterwards, a manual one stays set.
TEST_P(WaitableEventResetTest, SetFromAnotherThreadWakesEveryWaiter) {
  const ResetCase& c = GetParam();
  WaitableEvent event(c.manual);
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      bool result = (i % 2 == 0) ? event.WaitForTimeout(kLongTimeoutMs) : event.Wait();
      if (result) ++woken;
    });
  }
  ASSERT_TRUE(PollUntil([&] { return event.GetWaiterCountForTesting() == kWaiters; },
                        std::chrono::milliseconds(kLongTimeoutMs)));
  std::thread setter([&] { event.Set(); });
  setter.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(event.IsSignaled(), c.signaledAfterWait);
}

// A Set with no one waiting releases exactly one later wait of an auto-reset
// event and every later wait of a manual one.
TEST_P(WaitableEventResetTest, SetBeforeWaitingReleasesLaterWaits) {
  const ResetCase& c = GetParam();
  WaitableEvent event(c.manual);
  event.Set();
  std::atomic<int> released{0};
  std::thread a([&] { released += event.WaitForTimeout(200) ? 1 : 0; });
  std::thread b([&] { released += event.WaitForTimeout(200) ? 1 : 0; });
  a.join();
  b.join();
  EXPECT_EQ(released.load(), c.manual ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitableEventResetTest,
                         ::testing::Values(ResetCase{true, true}, ResetCase{false, false}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                           return info.param.manual ? "Manual" : "Auto";
                         });

TEST(WaitableEventTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    timespec now;
    uint32_t ms;
    timespec expected;
  };
  const Case cases[] = {
      {{5, 0}, 0, {5, 0}},
      {{5, 999000000}, 1, {6, 0}},              // exactly one second of nanoseconds
      {{5, 500000000}, 1500, {7, 0}},           // remainder 500 ms carries
      {{5, 499999999}, 500, {5, 999999999}},    // just below the carry
      {{5, 999999999}, 999, {6, 998999999}},
      {{5, 0}, 4294967295u, {5 + 4294967, 295000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms);
    timespec deadline = internal::DeadlineAfter(c.now, c.ms);
    EXPECT_EQ(deadline.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(deadline.tv_nsec, c.expected.tv_nsec);
  }
}

// Loose lower bound only: a wait that gives up must have waited at least the
// time asked, whatever the remainder of ms does to the nanoseconds.
TEST(WaitableEventTest, TimeoutWaitsAtLeastTheTimeAsked) {
  WaitableEvent event(false);
  for (uint32_t ms : {1u, 20u, 120u}) {
    SCOPED_TRACE(ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitForTimeout(ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(ms));
    EXPECT_FALSE(event.IsSignaled());
  }
}

TEST(WaitableEventTest, SetDuringATimedWaitReturnsTrue) {
  WaitableEvent event(false);
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = event.WaitForTimeout(kLongTimeoutMs); });
  ASSERT_TRUE(PollUntil([&] { return event.GetWaiterCountForTesting() == 1; },
                        std::chrono::milliseconds(kLongTimeoutMs)));
  event.Set();
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_FALSE(event.IsSignaled());
}

}  // namespace
}  // namespace quorvex
