/*
 * Exercises SerialQueue, which runs posted closures one at a time on a thread of its own. Most
 * tests post closures that record what they saw, call Flush to wait for them, and only then read
 * the results on the test thread. Events hold a closure in place where a test needs the queue
 * busy, and FakeClock moves delayed closures to their due time without real waiting. Other tests
 * take the idle hold, which keeps closures from starting until ReleaseHold, or destroy a queue
 * while closures are pending or running.
 */
#include "platform/foundation/SerialQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"
#include "testing/process/ThreadTestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::SerialQueue;


using testing_support::Event;
// Appends from any thread; read on the test thread after a Flush.
using Recorder = testing_support::WaitableLog<std::string>;

// Signals when the thread that armed it exits.
struct ThreadExitProbe {
  // Null until a closure arms it. Shared ownership keeps the Event alive for the exiting thread
  // even if the test has already returned.
  std::shared_ptr<Event> onExit;
  ~ThreadExitProbe() {
    if (onExit) onExit->Signal();
  }
};
// Each thread has its own probe, destroyed when that thread exits, which is later than the return
// of the closure that armed it.
thread_local ThreadExitProbe t_exitProbe;

// Waits until every closure posted to q before this call has run.
bool Flush(SerialQueue& q) {
  // The closure holds its own share, so the Event outlives this call if the wait ends before the
  // closure has run.
  auto done = std::make_shared<Event>();
  q.Post([done] { done->Signal(); });
  return done->Wait();
}

TEST(SerialQueueTest, RunsClosuresOneAtATimeInPostingOrder) {
  SerialQueue q("Order");
  // Needs no lock: only the queue's closures append, and the test reads it after Flush.
  std::vector<int> seen;
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    q.Post([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another closure
      // is still between its add and its subtract.
      if (inFlight.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inFlight.fetch_sub(1);
    });
  }
  ASSERT_TRUE(Flush(q));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueueTest, IdentityBelongsToTheRunningQueueOnly) {
  SerialQueue a("A");
  SerialQueue b("B");
  EXPECT_EQ(SerialQueue::Current(), nullptr);
  EXPECT_FALSE(a.IsCurrent());

  // Each flag starts as the opposite of what is expected, so a closure that did not run cannot
  // pass the test.
  std::atomic<bool> aIsCurrent{false}, bIsCurrent{true}, currentIsA{false};
  a.Post([&] {
    aIsCurrent = a.IsCurrent();
    bIsCurrent = b.IsCurrent();
    currentIsA = SerialQueue::Current() == &a;
  });
  ASSERT_TRUE(Flush(a));
  EXPECT_TRUE(aIsCurrent.load());
  EXPECT_FALSE(bIsCurrent.load());
  EXPECT_TRUE(currentIsA.load());
}

TEST(SerialQueueTest, ThreadNameIsCutTo15Bytes) {
  struct Case {
    std::string name;
    std::string threadName;
  };
  // The second name is exactly 15 bytes and stays whole; the third is cut after its fifteenth, the
  // D. In the last, 14 letters are followed by a character occupying bytes 15 and 16, so cutting
  // at 15 would leave half a character.
  const Case cases[] = {
      {"BucketStore", "BucketStore"},
      {"SarvikClient123", "SarvikClient123"},
      {"EmbeddedObjectDecompressor", "EmbeddedObjectD"},
      // A two-byte character straddling byte 15 is left out whole.
      {"ABCDEFGHIJKLMN\xC3\xA9Z", "ABCDEFGHIJKLMN"},
  };
  for (const Case& c : cases) {
    SerialQueue q(c.name);
    std::string got;
    q.Post([&] {
      // Larger than the longest thread name, so any cut seen comes from the queue and not from
      // this read. The name is read inside a closure because only there is pthread_self the
      // queue's thread.
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    });
    ASSERT_TRUE(Flush(q));
    EXPECT_EQ(got, c.threadName) << c.name;
    EXPECT_EQ(q.Name(), c.name);
  }
}

TEST(SerialQueueTest, ZeroDelayIsNotReorderedBeforeQueuedClosures) {
  SerialQueue q("ZeroDelay");
  Recorder rec;
  Event gate;
  // Blocks the queue until all four closures are posted; otherwise each might run before the next
  // was queued and the order would prove nothing.
  q.Post([&] { gate.Wait(); });
  q.Post([&] { rec.Add("a"); });
  q.PostDelayed([&] { rec.Add("b"); }, 0);
  q.Post([&] { rec.Add("c"); });
  q.PostDelayed([&] { rec.Add("d"); }, 0);
  gate.Signal();
  ASSERT_TRUE(Flush(q));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SerialQueueTest, DelayedClosuresWaitForTheFakeClockAndRunByDueTime) {
  testing_support::FakeClock clock;
  SerialQueue q("FakeDelays");
  Recorder rec;
  q.PostDelayed([&] { rec.Add("d100"); }, 100);
  q.PostDelayed([&] { rec.Add("d40a"); }, 40);
  q.PostDelayed([&] { rec.Add("d40b"); }, 40);

  // A Post moves closures already due ahead of itself, so a Flush shows
  // exactly what is due.
  ASSERT_TRUE(Flush(q));
  EXPECT_TRUE(rec.Entries().empty());
  clock.AdvanceMillis(39);
  ASSERT_TRUE(Flush(q));
  EXPECT_TRUE(rec.Entries().empty());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(Flush(q));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"d40a", "d40b"}));
  // Brings the clock to 39 + 1 + 59 = 99 ms, one short of d100, which therefore stays pending
  // until the queue is destroyed.
  clock.AdvanceMillis(59);
  ASSERT_TRUE(Flush(q));
  EXPECT_EQ(rec.Entries().size(), 2u);
}

TEST(SerialQueueTest, FakeClockAdvanceWakesAWaitingQueue) {
  testing_support::FakeClock clock;
  SerialQueue q("FakeWake");
  Event ran;
  // Without a wake the queue would sleep the whole real hour.
  q.PostDelayed([&] { ran.Signal(); }, 3'600'000);
  ASSERT_TRUE(Flush(q));
  EXPECT_FALSE(ran.IsSet());
  // No Post follows the advance, so the advance itself has to wake the thread. A Flush here would
  // wake it too and hide a missing wake.
  clock.AdvanceMillis(3'600'000);
  EXPECT_TRUE(ran.Wait());
}

// Takes the idle hold once the queue's thread has come back from its last
// closure (a closure's own signal comes before that); false only on a hang.
bool HoldOnceIdle(SerialQueue& q) {
  // Measured on the real steady clock, so a test's FakeClock cannot stretch or shorten it. On true
  // the caller owns the hold and has to call ReleaseHold.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!q.TryHoldIdle()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SerialQueueTest, AnIdleQueueIsHeldUntilReleaseAndThenRunsWhatWaitedInOrder) {
  testing_support::FakeClock clock;
  SerialQueue q("HoldIdle");
  Recorder rec;
  std::atomic<bool> holding{false};
  // Each closure notes whether it started while the test still held.
  auto note = [&](const char* name) {
    // The flag is read when the closure runs, not when it is made. A closure that started too
    // early records "held:a" instead of "a" and spoils the final comparison.
    return [&, name] { rec.Add(holding.load() ? std::string("held:") + name : std::string(name)); };
  };
  q.PostDelayed(note("due"), 10);
  ASSERT_TRUE(Flush(q));

  // In round 0 the advance makes "due" ready after a and b were posted, so it runs behind them.
  // Round 1 shows that the hold can be taken again and leaves just a and b.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(HoldOnceIdle(q));
    holding = true;
    // One hold at a time.
    EXPECT_FALSE(q.TryHoldIdle());
    q.Post(note("a"));
    q.Post(note("b"));
    // The advance wakes the queue's thread, which must go back to waiting.
    if (round == 0) clock.AdvanceMillis(10);
    // Cleared before the release, because a waiting closure may start at once and would otherwise
    // note that it ran under the hold.
    holding = false;
    q.ReleaseHold();
    ASSERT_TRUE(Flush(q));
  }
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"a", "b", "due", "a", "b"}));
  // A release without a hold changes nothing.
  q.ReleaseHold();
  q.Post(note("c"));
  ASSERT_TRUE(Flush(q));
  EXPECT_EQ(rec.Entries().back(), "c");
}

TEST(SerialQueueTest, ABusyQueueIsNotHeld) {
  SerialQueue q("HoldBusy");
  Event started, gate;
  q.Post([&] {
    started.Signal();
    gate.Wait();
  });
  // Makes sure the closure is running before the hold is tried; without it the queue might still
  // be idle and grant the hold.
  ASSERT_TRUE(started.Wait());
  // A closure running.
  EXPECT_FALSE(q.TryHoldIdle());
  Event secondStarted, secondGate;
  q.Post([&] {
    secondStarted.Signal();
    secondGate.Wait();
  });
  // Still running, and one more ready behind it.
  EXPECT_FALSE(q.TryHoldIdle());
  gate.Signal();
  // The first closure has finished by now and the second runs with nothing behind it, so an empty
  // queue alone must not count as idle.
  ASSERT_TRUE(secondStarted.Wait());
  EXPECT_FALSE(q.TryHoldIdle());
  secondGate.Signal();
  ASSERT_TRUE(Flush(q));
  EXPECT_TRUE(HoldOnceIdle(q));
  q.ReleaseHold();
}

TEST(SerialQueueTest, HoldersTakeTurnsWithTheQueueAndNeverOverlapIt) {
  SerialQueue q("HoldStress");
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        q.Post([&] {
          if (holders.load() != 0) ++overlaps;
          ++ran;
        });
        // A refusal is normal under this load. The round then skips the release too, as this
        // thread has no hold to give back; its closure is already posted, so the total still
        // reaches 3 x 300 = 900.
        if (!q.TryHoldIdle()) continue;
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // Counted down while still holding; after the release a closure could start at once and
        // count a false overlap.
        holders.fetch_sub(1);
        q.ReleaseHold();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(Flush(q));
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(kThreads * kRounds, ran.load());
}

TEST(SerialQueueTest, DelayedClosureRunsOnTheRealClock) {
  SerialQueue q("RealDelay");
  Event ran;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  q.PostDelayed(
      [&] {
        // Stored before the signal, so the test thread reads it only after Wait has returned.
        ranAt = std::chrono::steady_clock::now();
        ran.Signal();
      },
      30);
  ASSERT_TRUE(ran.Wait());
  EXPECT_GE(ranAt - start, 30ms);
}

TEST(SerialQueueTest, ClosureMayDestroyItsOwnQueue) {
  auto q = std::make_unique<SerialQueue>("SelfDestroy");
  auto exited = std::make_shared<Event>();
  Event done;
  std::atomic<bool> currentCleared{false};
  q->Post([&, exited] {
    // Armed before the queue goes away, so the exit of this same thread can still be observed
    // afterwards.
    t_exitProbe.onExit = exited;
    // The rest of the closure runs without its queue and still uses its captures, so destroying
    // the queue must neither destroy the running closure nor wait for it to finish.
    q.reset();
    currentCleared = SerialQueue::Current() == nullptr;
    done.Signal();
  });
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(currentCleared.load());
  // The detached thread finishes the closure and exits on its own.
  EXPECT_TRUE(exited->Wait());
}

TEST(SerialQueueTest, DestructionDropsClosuresThatHaveNotRun) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  {
    SerialQueue q("Drop");
    // The hour's delay keeps the closure pending when the scope ends. Its copy of token raises the
    // count to 2, and the count of 1 afterwards shows that the dropped closure was destroyed along
    // with its captures.
    q.PostDelayed([token, &ran] { ran = true; }, 3'600'000);
    ASSERT_TRUE(Flush(q));
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(SerialQueueTest, ConcurrentPostersEachClosureRunsOnceInPerPosterOrder) {
  SerialQueue q("ManyPosters");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the queue
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Mixes both ways of posting: numbers 0, 3, 6 and so on go through PostDelayed with no
        // delay, the others through Post. A poster's numbers must still arrive in order across the
        // two.
        if (i % 3 == 0) {
          q.PostDelayed([&, t, i] { seen[t].push_back(i); }, 0);
        } else {
          q.Post([&, t, i] { seen[t].push_back(i); });
        }
      }
    });
  }
  // Joined before the Flush, which covers only closures posted ahead of its own.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(Flush(q));
  for (int t = 0; t < kThreads; ++t) {
    // Checked before the loop so that the indexing stays in range. The right size with i at every
    // index rules out lost, repeated and reordered closures.
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread)) << t;
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

}  // namespace
