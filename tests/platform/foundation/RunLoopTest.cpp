#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"

using platform::RunLoop;
using namespace std::chrono_literals;

namespace {

RunLoop& Loop() { return RunLoop::Main(); }

TEST(RunLoopTest, TestMainThreadIsTheMainThread) {
  EXPECT_TRUE(RunLoop::IsMainThread());
  bool onWorker = true;
  std::thread([&] { onWorker = RunLoop::IsMainThread(); }).join();
  EXPECT_FALSE(onWorker);
  // A child forked from the main thread runs on a thread of its own: the
  // main thread's id it inherited does not make it the main thread.
  Loop().BindToCurrentThread();
  ASSERT_TRUE(RunLoop::IsMainThread());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunLoop::IsMainThread() ? 1 : 0);
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(RunLoopTest, PostsFromManyThreadsRunOnMainInPerThreadOrder) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  std::atomic<bool> offMain{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Loop().Post([&, t, i] {
          if (!RunLoop::IsMainThread()) offMain = true;
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Loop().RunUntil([&] { return total == kThreads * kPerThread; }, 10s));
  EXPECT_FALSE(offMain);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(RunLoopTest, ZeroDelayIsNotReorderedBeforeQueuedTasks) {
  std::vector<int> order;
  Loop().Post([&] { order.push_back(1); });
  Loop().PostDelayed([&] { order.push_back(2); }, 0);
  Loop().Post([&] { order.push_back(3); });
  ASSERT_TRUE(Loop().RunUntil([&] { return order.size() == 3; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RunLoopTest, ThePassObserverCountsWhatEachPassRan) {
  // The observer counts every closure of the loop: an earlier test's delayed
  // closure (a settings store's coalesced write) must not fall due here.
  ASSERT_TRUE(Loop().RunUntil([] { return Loop().NextDelayedDueMicros() < 0 && !Loop().HasReadyWork(); }, 10s));
  std::vector<size_t> passes;
  Loop().SetPassObserver([&](size_t dispatched) { passes.push_back(dispatched); });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int ran = 0;
  for (int i = 0; i < 3; ++i) Loop().Post([&] { ++ran; });
  Loop().RunUntilIdle();
  EXPECT_EQ(ran, 3);
  // A descriptor callback counts as well; passes that ran nothing are not told.
  RunLoop::WatchId id = Loop().WatchFd(fds[0], POLLIN, [&](short) {
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    ++ran;
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(Loop().RunUntil([&] { return ran == 4; }, 5s));
  Loop().UnwatchFd(id);
  Loop().SetPassObserver(nullptr);
  Loop().Post([&] { ++ran; });
  Loop().RunUntilIdle();
  close(fds[0]);
  close(fds[1]);
  size_t total = 0;
  for (size_t n : passes) {
    EXPECT_GT(n, 0u);
    total += n;
  }
  EXPECT_EQ(total, 4u);
}

TEST(RunLoopTest, DelayedTasksRunInDueOrderOnTheFakeClock) {
  testing_support::FakeClock clock;
  std::vector<int> order;
  Loop().PostDelayed([&] { order.push_back(30); }, 30);
  Loop().PostDelayed([&] { order.push_back(10); }, 10);
  Loop().PostDelayed([&] { order.push_back(11); }, 10);
  Loop().RunUntilIdle();
  EXPECT_TRUE(order.empty());
  clock.AdvanceMillis(9);
  Loop().RunUntilIdle();
  EXPECT_TRUE(order.empty());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(Loop().RunUntil([&] { return order.size() == 2; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{10, 11}));
  clock.AdvanceMillis(20);
  ASSERT_TRUE(Loop().RunUntil([&] { return order.size() == 3; }, 5s));
  EXPECT_EQ(order.back(), 30);
}

TEST(RunLoopTest, RealDelayRunsAfterItsTime) {
  auto start = std::chrono::steady_clock::now();
  bool ran = false;
  Loop().PostDelayed([&] { ran = true; }, 30);
  ASSERT_TRUE(Loop().RunUntil([&] { return ran; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(RunLoopTest, FdWatchFiresAndRemovalStopsCallbacks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0;
  RunLoop::WatchId id = Loop().WatchFd(fds[0], POLLIN, [&](short revents) {
    EXPECT_TRUE(revents & POLLIN);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ++calls;
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_TRUE(Loop().RunUntil([&] { return calls == 1; }, 5s));
  Loop().UnwatchFd(id);
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_FALSE(Loop().RunUntil([&] { return calls > 1; }, 50ms));
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoopTest, WatchRemovedInsideAPassGetsNoLaterCallback) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  int callsA = 0, callsB = 0;
  RunLoop::WatchId idA = 0, idB = 0;
  // Whichever fires first removes the other; both are readable in the same pass.
  idA = Loop().WatchFd(a[0], POLLIN, [&](short) {
    ++callsA;
    Loop().UnwatchFd(idA);
    Loop().UnwatchFd(idB);
  });
  idB = Loop().WatchFd(b[0], POLLIN, [&](short) {
    ++callsB;
    Loop().UnwatchFd(idA);
    Loop().UnwatchFd(idB);
  });
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(b[1], "x", 1), 1);
  ASSERT_TRUE(Loop().RunUntil([&] { return callsA + callsB >= 1; }, 5s));
  Loop().RunUntil([] { return false; }, 30ms);
  EXPECT_EQ(callsA + callsB, 1);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(RunLoopTest, QuitFromAnotherThreadEndsRun) {
  std::thread quitter([] { Loop().Post([] { Loop().Quit(); }); });
  Loop().Run();
  quitter.join();
  // The loop is usable again afterwards.
  bool ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_TRUE(Loop().RunUntil([&] { return ran; }, 5s));
}

// Quit ends a pass after the closure that asked for it; the rest of that
// pass runs first the next time, ahead of what was posted meanwhile.
TEST(RunLoopTest, QuitKeepsTheRestOfThePassInOrder) {
  Loop().RunUntilIdle();
  std::vector<char> order;
  Loop().Post([&] {
    order.push_back('a');
    Loop().Quit();
  });
  Loop().Post([&] { order.push_back('b'); });
  Loop().Post([&] { order.push_back('c'); });
  Loop().Run();
  EXPECT_EQ(order, std::vector<char>{'a'});
  Loop().Post([&] { order.push_back('d'); });
  EXPECT_TRUE(Loop().RunUntil([&] { return order.size() == 4; }, 5s));
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c', 'd'}));
}

// A closure's captures go once it has run, before the next closure runs.
TEST(RunLoopTest, CapturesAreReleasedAfterTheirClosureRuns) {
  Loop().RunUntilIdle();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  bool releasedBeforeNext = false;
  Loop().Post([held = std::move(token)] { ++*held; });
  Loop().Post([&] { releasedBeforeNext = watched.expired(); });
  Loop().RunUntilIdle();
  EXPECT_TRUE(releasedBeforeNext);
}

// A pass nested in a closure takes only what is posted from then on; the
// rest of the outer pass still runs after it, in order.
TEST(RunLoopTest, NestedPassLeavesTheOuterPassItsClosures) {
  Loop().RunUntilIdle();
  std::vector<std::string> order;
  Loop().Post([&] {
    order.push_back("outer start");
    bool inner = false;
    Loop().Post([&] {
      order.push_back("inner");
      inner = true;
    });
    EXPECT_TRUE(Loop().RunNested([&] { return inner; }));
    order.push_back("outer end");
  });
  Loop().Post([&] { order.push_back("next"); });
  Loop().RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"outer start", "inner", "outer end", "next"}));
}

TEST(RunLoopTest, RunUntilTimesOutWhenPredicateNeverHolds) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Loop().RunUntil([] { return false; }, 40ms));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 40ms);
  EXPECT_LT(elapsed, 5s);
}

// A pass that ran tasks returns to the caller's condition at once unless a
// descriptor is watched: then the descriptor is still looked at, so a task
// that keeps posting itself cannot starve it.
TEST(RunLoopTest, ASelfPostingTaskDoesNotStarveAWatchedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bool fired = false;
  bool stop = false;
  RunLoop::WatchId id = Loop().WatchFd(fds[0], POLLIN, [&](short) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    fired = true;
  });
  std::function<void()> spin = [&] {
    if (!stop) Loop().Post([&] { spin(); });
  };
  Loop().Post([&] { spin(); });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(Loop().RunUntil([&] { return fired; }, 60s));
  stop = true;
  Loop().UnwatchFd(id);
  Loop().RunUntilIdle();
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoopTest, RunUntilWithNoTimeLeftRunsNothing) {
  bool ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_FALSE(Loop().RunUntil([&] { return ran; }, 0ms));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Loop().RunUntil([&] { return ran; }, 60s));
}

TEST(RunNestedTest, RunsUntilThePredicateHoldsAndLimitsDepth) {
  RunLoop& loop = RunLoop::Main();
  loop.RunUntilIdle();
  std::vector<int> depths;
  bool done = false;
  loop.Post([&] {
    // A modal wait inside a closure of the loop: later posts still run.
    loop.Post([&] { done = true; });
    EXPECT_TRUE(loop.RunNested([&] { return done; }));
    depths.push_back(loop.NestingDepth());
  });
  loop.RunUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(depths, std::vector<int>{0});

  std::function<void(int)> nest;
  int deepest = 0;
  bool refused = false;
  nest = [&](int level) {
    deepest = std::max(deepest, loop.NestingDepth());
    bool finished = false;
    loop.Post([&, level] {
      if (level < RunLoop::kMaxNestedDepth + 2) nest(level + 1);
      finished = true;
    });
    if (!loop.RunNested([&] { return finished; })) {
      refused = true;
      loop.RunUntilIdle();  // let the posted closure run anyway
    }
  };
  loop.Post([&] { nest(0); });
  loop.RunUntilIdle();
  EXPECT_TRUE(refused);
  EXPECT_EQ(deepest, RunLoop::kMaxNestedDepth);
}

}  // namespace
