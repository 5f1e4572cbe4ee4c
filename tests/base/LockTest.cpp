#include "base/thread/Lock.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/thread/WaitableEvent.h"
#include "testing/fakes/LogCapture.h"
#include "testing/process/FreshProcess.h"

// These tests enter a held Lock again on purpose (it is recursive); the
// analysis treats every capability as non-recursive.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace quorvex {
namespace {

constexpr uint32_t kLongTimeoutMs = 60000;
// Long enough that a thread which is not blocked would have got through.
constexpr uint32_t kBlockedCheckMs = 100;

TEST(LockTest, RecursiveEntryHoldsUntilTheLastLeave) {
  Lock lock;
  lock.Enter();
  lock.Enter();  // re-entry on the same thread must not block

  WaitableEvent entered(true);
  std::thread other([&] {
    lock.Enter();
    entered.Set();
    lock.Leave();
  });

  lock.Leave();
  EXPECT_FALSE(entered.WaitForTimeout(kBlockedCheckMs)) << "lock released after one Leave";
  lock.Leave();
  EXPECT_TRUE(entered.WaitForTimeout(kLongTimeoutMs));
  other.join();
}

TEST(LockTest, EachEnterHoldsAReferenceOnTheCore) {
  Lock lock;
  LockCore* core = lock.GetCore();
  EXPECT_EQ(core->GetRefCountForTesting(), 1);
  {
    ScopeLocker outer(lock);
    ScopeLocker inner(lock);
    // Lock + two lockers + two entries.
    EXPECT_EQ(core->GetRefCountForTesting(), 5);
  }
  EXPECT_EQ(core->GetRefCountForTesting(), 1);
}

// The guarded object (and its Lock) is destroyed while a ScopeLocker still
// holds the lock; the locker must leave a live mutex.
TEST(LockTest, ScopeLockerKeepsTheCoreAliveAfterTheLockIsGone) {
  struct Guarded {
    Lock lock;
    int value = 0;
  };
  auto* guarded = new Guarded;
  {
    ScopeLocker locker(guarded->lock);
    guarded->value = 1;
    LockCore* core = guarded->lock.GetCore();
    delete guarded;
    // Locker's reference and Enter's reference remain.
    EXPECT_EQ(core->GetRefCountForTesting(), 2);
  }
  // ASan reports a use after free here if the locker's Leave touched a
  // destroyed core.
}

TEST(LockTest, LockIsExclusiveAcrossThreads) {
  Lock lock;
  int counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIterations = 5000;
  std::thread threads[kThreads];
  for (std::thread& thread : threads) {
    thread = std::thread([&] {
      for (int i = 0; i < kIterations; ++i) {
        ScopeLocker locker(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kIterations);
}

// The held locker is the same recursive mutex as ScopeLocker and Enter, without
// reference traffic on the core; it nests with both in either order and
// excludes other threads until the outermost holder leaves.
TEST(LockTest, HeldScopeLockerSharesTheMutexWithoutReferences) {
  Lock lock;
  LockCore* core = lock.GetCore();
  WaitableEvent entered(true);
  std::thread other;
  {
    HeldScopeLocker outer(lock);
    EXPECT_EQ(core->GetRefCountForTesting(), 1);
    {
      ScopeLocker inner(lock);
      HeldScopeLocker innermost(lock);
      EXPECT_EQ(core->GetRefCountForTesting(), 3);
    }
    EXPECT_EQ(core->GetRefCountForTesting(), 1);
    other = std::thread([&] {
      HeldScopeLocker locker(lock);
      entered.Set();
    });
    EXPECT_FALSE(entered.WaitForTimeout(kBlockedCheckMs)) << "another thread entered a held lock";
  }
  EXPECT_TRUE(entered.WaitForTimeout(kLongTimeoutMs));
  other.join();
  lock.Enter();
  {
    HeldScopeLocker nested(lock);
  }
  lock.Leave();
  EXPECT_EQ(core->GetRefCountForTesting(), 1);
}

// An unmatched Leave fails to unlock: it is logged and must not drop a
// reference that Enter never took (which would free the core under the Lock).
// ThreadSanitizer would report the deliberate unmatched unlock as a misuse:
// the test runs in a process of its own where mutex misuse goes unreported.
TEST(LockTest, UnmatchedLeaveIsLoggedAndLeavesTheLockUsable) {
  const char* tsan = getenv("TSAN_OPTIONS");
  if (!testing_support::InFreshProcess(
          {{"TSAN_OPTIONS", std::string(tsan ? tsan : "") + " report_mutex_bugs=0"}})) {
    return;
  }
  testing_support::LogCapture capture;
  Lock lock;
  lock.Leave();
  EXPECT_TRUE(capture.Contains("[ERROR::LockCore] Leave() pthread_mutex_unlock error:" +
                               std::to_string(EPERM)));
  EXPECT_EQ(lock.GetCore()->GetRefCountForTesting(), 1);
  {
    ScopeLocker locker(lock);
  }
  EXPECT_EQ(capture.Lines().size(), 1u);
}

}  // namespace
}  // namespace quorvex
