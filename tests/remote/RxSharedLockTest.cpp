// The shared lock that parks the "RxContext" runner while a drawing thread
// replays, and the draw lock. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote/context/RxContext.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::Event;
using testing_support::WaitableLog;

// On the runner's own thread, acquiring must neither wait nor post a blocker: the blocker would
// queue behind the very task that waits for it. The unchanged blocker count shows that none was
// posted.
TEST(RxSharedLockTest, OnTheRunnerItselfBothCallsReturnAtOnce) {
  const uint64_t blockers = RxContext::GetSharedLockBlockerCountForTesting();
  Event done;
  bool inRunner = false;
  RxContext::PostClosure(FROM_HERE, [&] {
    RxContext::AcquireSharedLock();
    RxContext::AcquireSharedLock();
    inRunner = RxContext::InSharedTaskRunner();
    RxContext::ReleaseSharedLock();
    RxContext::ReleaseSharedLock();
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(inRunner);
  EXPECT_EQ(blockers, RxContext::GetSharedLockBlockerCountForTesting());
  // Returns only after the closure above has ended, so its references to the locals stay valid,
  // and shows that the runner was not left parked.
  EXPECT_TRUE(DrainSharedRunner());
}

TEST(RxSharedLockTest, NestedHoldsPostOneBlockerAndParkUntilTheOutermostRelease) {
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_FALSE(RxContext::InSharedTaskRunner());
  const uint64_t blockers = RxContext::GetSharedLockBlockerCountForTesting();
  std::atomic<bool> ran{false};
  RxContext::AcquireSharedLock();
  RxContext::AcquireSharedLock();
  EXPECT_EQ(blockers + 1, RxContext::GetSharedLockBlockerCountForTesting());
  // True on the test thread, which is not the runner: holding the lock counts as being on it.
  EXPECT_TRUE(RxContext::InSharedTaskRunner());
  RxContext::PostClosure(FROM_HERE, [&] { ran = true; });
  // Two acquires need two releases. This one leaves one hold, so the runner stays parked.
  RxContext::ReleaseSharedLock();
  EXPECT_TRUE(RxContext::InSharedTaskRunner());
  // Still parked: the task cannot have run.
  EXPECT_FALSE(ran);
  RxContext::ReleaseSharedLock();
  EXPECT_FALSE(RxContext::InSharedTaskRunner());
  // The drain's own task queues behind the one that sets `ran`, so its end proves that the other
  // has run.
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_TRUE(ran);
  // A release without a hold does nothing.
  RxContext::ReleaseSharedLock();
  EXPECT_FALSE(RxContext::InSharedTaskRunner());
}

TEST(RxSharedLockTest, TasksPostedBeforeTheHoldRunBeforeItAndTasksPostedDuringItRunAfter) {
  WaitableLog<std::string> order;
  RxContext::PostClosure(FROM_HERE, [&] { order.Add("before"); });
  RxContext::AcquireSharedLock();
  order.Add("holding");
  RxContext::PostClosure(FROM_HERE, [&] { order.Add("during"); });
  // Logged while the lock is still held. After the release it would race with "during".
  order.Add("releasing");
  RxContext::ReleaseSharedLock();
  ASSERT_TRUE(order.WaitForCount(4));
  EXPECT_EQ((std::vector<std::string>{"before", "holding", "releasing", "during"}), order.Entries());
}

// Each drawer enters the draw lock, which admits several at once, and then the shared lock, which
// must admit one. That makes 4 x 200 = 800 holds while the poster keeps the runner supplied with
// tasks.
TEST(RxSharedLockTest, DrawingThreadsHoldItOneAfterTheOtherAndTheRunnerStaysParked) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runnerRanDuringHold{0};
  std::atomic<int> runnerTasks{0};
  std::atomic<bool> stop{false};

  // Keeps the runner busy with tasks that check nobody holds the lock.
  std::thread poster([&] {
    int posted = 0;
    while (!stop.load()) {
      // A bounded backlog, so blockers do not queue behind an endless flood.
      if (posted - runnerTasks.load() > 16) {
        std::this_thread::yield();
        continue;
      }
      ++posted;
      RxContext::PostClosure(FROM_HERE, [&] {
        if (holders.load() != 0) ++runnerRanDuringHold;
        ++runnerTasks;
      });
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> drawers;
  for (int t = 0; t < kThreads; ++t) {
    drawers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        RxContext::BeginDraw();
        RxContext::AcquireSharedLock();
        // fetch_add returns the count before the increment, so anything but 0 means that another
        // drawer is inside.
        if (holders.fetch_add(1) != 0) ++overlaps;
        if (!RxContext::InSharedTaskRunner()) ++overlaps;
        std::this_thread::yield();
        // Must come before the release, or the next holder or a runner task could still count this
        // one.
        holders.fetch_sub(1);
        RxContext::ReleaseSharedLock();
        RxContext::EndDraw();
      }
    });
  }
  for (auto& drawer : drawers) drawer.join();
  // The poster stops only after the last drawer and is joined before the drain, so no task that
  // refers to these locals is posted behind the drain.
  stop = true;
  poster.join();
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(0, runnerRanDuringHold.load());
  EXPECT_GT(runnerTasks.load(), 0);
}

TEST(RxSharedLockTest, DrawingThreadsReadTogetherWhileBindingWaitsForThem) {
  // Two readers inside at once: the second enters while the first holds.
  Event firstInside, secondInside, release;
  std::thread first([&] {
    RxContext::BeginDraw();
    firstInside.Signal();
    // Waits while holding the draw lock: if readers shut each other out, `second` could never
    // signal.
    secondInside.Wait();
    release.Wait();
    RxContext::EndDraw();
  });
  std::thread second([&] {
    firstInside.Wait();
    RxContext::BeginDraw();
    secondInside.Signal();
    release.Wait();
    RxContext::EndDraw();
  });
  EXPECT_TRUE(secondInside.Wait());
  std::atomic<bool> locked{false};
  std::thread binder([&] {
    RxContext::LockDraw();
    locked = true;
    RxContext::UnlockDraw();
  });
  // Both readers stay inside until `release`, so this holds whether or not the binder has started
  // yet.
  EXPECT_FALSE(locked.load());
  release.Signal();
  first.join();
  second.join();
  binder.join();
  EXPECT_TRUE(locked.load());
}

}  // namespace
}  // namespace quorvex
