#include "base/thread/RecursiveLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/thread/WaitableEvent.h"

// These tests lock recursively and unlock in other scopes on purpose, which
// the thread-safety analysis does not model.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace quorvex {
namespace {

constexpr uint32_t kLongTimeoutMs = 60000;
// Long enough that a thread which is not blocked would have got through, and
// that a blocked one has stopped spinning and gone to sleep on the lock.
constexpr uint32_t kBlockedCheckMs = 100;

TEST(RecursiveLockTest, NestedEntriesHoldUntilTheLastUnlockAndWakeASleepingWaiter) {
  RecursiveLock lock;
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.IsHeldByCurrentThread());

  WaitableEvent tried(true);
  WaitableEvent entered(true);
  bool otherTook = true;
  bool otherSawItHeld = true;
  std::thread other([&] {
    otherSawItHeld = lock.IsHeldByCurrentThread();
    otherTook = lock.try_lock();
    tried.Set();
    lock.lock();
    entered.Set();
    lock.unlock();
  });
  ASSERT_TRUE(tried.WaitForTimeout(kLongTimeoutMs));
  EXPECT_FALSE(otherTook);
  EXPECT_FALSE(otherSawItHeld);

  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(entered.WaitForTimeout(kBlockedCheckMs)) << "lock released before the last unlock";
  EXPECT_TRUE(lock.IsHeldByCurrentThread());
  lock.unlock();
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  EXPECT_TRUE(entered.WaitForTimeout(kLongTimeoutMs));
  other.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Threads contend with nested entries: every increment of the unguarded
// counter happens under the lock (ThreadSanitizer checks the ordering), and
// no waiter is left asleep.
TEST(RecursiveLockTest, ExcludesOtherThreadsUnderContention) {
  RecursiveLock lock;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIterations = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        std::lock_guard<RecursiveLock> outer(lock);
        const long seen = counter;
        {
          std::lock_guard<RecursiveLock> inner(lock);
          counter = seen + 1;
        }
        // Hold it a little longer now and then, so that others sleep.
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIterations);
}

TEST(RecursiveLockTest, ThreadTagsAreNonZeroStableAndDistinct) {
  constexpr int kThreads = 8;
  std::vector<uint32_t> tags(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tags[t] = RecursiveLock::CurrentThreadTag();
      EXPECT_EQ(tags[t], RecursiveLock::CurrentThreadTag());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> distinct(tags.begin(), tags.end());
  distinct.insert(RecursiveLock::CurrentThreadTag());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads) + 1);
  EXPECT_EQ(distinct.count(0u), 0u);
}

}  // namespace
}  // namespace quorvex
