/*
 * Tests closures bound to objects, the named serial runner and the main-thread runner. Most runner
 * tests block the runner's thread with a gate task, queue the work to be ordered, open the gate
 * and then call Flush, whose own task runs behind the ordinary tasks posted earlier. What the
 * tasks recorded is compared on the test thread after that. The test thread is also the main
 * thread, so main-thread tasks run when a test pumps the run loop. Delay tests replace real time
 * with a fake clock that they advance by hand.
 */
#include "base/task/TaskRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Upper bound on pumping the main loop, so a task that never runs fails the test instead of
// hanging it.
constexpr auto kWait = 10s;

using testing_support::Event;
// Appends from any thread; read on the test thread after a Flush.
using Recorder = testing_support::WaitableLog<std::string>;

// Signals when the thread that armed it exits.
struct ThreadExitProbe {
  // Empty unless a task armed it, so the other threads that touch the probe exit without a call.
  std::function<void()> onExit;
  ~ThreadExitProbe() {
    if (onExit) onExit();
  }
};
// One instance per thread, destroyed when that thread exits; arming it inside a task therefore
// watches the runner's thread and not the test's.
thread_local ThreadExitProbe t_exitProbe;

// Waits until every ordinary task posted to runner before this call has run.
bool Flush(TaskRunner* runner) {
  // Shared with the closure, so the event still exists if this wait gives up before the task has
  // run.
  auto done = std::make_shared<Event>();
  runner->PostClosure(FROM_HERE, [done] { done->Signal(); });
  return done->Wait();
}

// Call it on the main thread: the predicate and the queued main-thread tasks run inside this call.
// A false result means that the predicate did not hold within kWait.
bool PumpMainUntil(const std::function<bool()>& predicate) {
  return platform::RunLoop::Main().RunUntil(predicate, kWait);
}

// A reference-counted target that reports its destruction.
class Target : public SmartObjectBase {
 public:
  // The flag is optional and not owned; when given, it must outlive the target.
  explicit Target(std::atomic<bool>* destroyed = nullptr) : m_destroyed(destroyed) {}
  ~Target() override {
    if (m_destroyed) *m_destroyed = true;
  }
  void Record(int value) {
    m_values.push_back(value);
    // Samples the flag during the call, so a test can tell whether the destructor had already run
    // when the closure reached the object.
    m_destroyedWhenCalled = m_destroyed && m_destroyed->load();
  }
  const std::vector<int>& Values() const { return m_values; }
  bool DestroyedWhenCalled() const { return m_destroyedWhenCalled; }

 private:
  std::atomic<bool>* m_destroyed;
  std::vector<int> m_values;
  bool m_destroyedWhenCalled = false;
};

// ---------------------------------------------------------------------------
// Bound closures on a runner

TEST(BoundClosureTest, KeepsItsObjectAliveUntilItHasRunAndThenLetsGo) {
  std::atomic<bool> destroyed{false};
  Target* raw = new Target(&destroyed);
  SmartPointer<Target> target(raw);
  // The closure takes its own reference here. Once target is cleared below, that is the one left,
  // hence the count of 1.
  Closure closure = BindSmart(raw, &Target::Record, 7);
  target = nullptr;
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);

  auto runner = ThreadTaskRunner::Create("KeepAlive");
  // A reference held by the test lets the values be read after the run.
  SmartPointer<Target> observer(raw);
  runner->PostClosure(FROM_HERE, std::move(closure));
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(observer->Values(), std::vector<int>{7});
  EXPECT_FALSE(observer->DestroyedWhenCalled());
  EXPECT_EQ(observer->GetRefCountForTesting(), 1);  // the runner destroyed the closure after its run
  observer = nullptr;
  EXPECT_TRUE(destroyed.load());
}

TEST(BoundClosureTest, CancelReleasesTheObjectAndTheQueuedClosureDoesNothing) {
  std::atomic<bool> destroyed{false};
  Target* raw = new Target(&destroyed);
  SmartPointer<Target> target(raw);
  PendingClosure pending;
  // Wrap returns the closure that goes into the queue, while pending keeps the means to cancel it.
  // Cancel must free the bound object even though the queued closure still exists.
  Closure queued = pending.Wrap(BindSmart(raw, &Target::Record, 1));
  target = nullptr;
  pending.Cancel();
  EXPECT_TRUE(destroyed.load());
  // Running it after the cancel must not touch the freed object.
  auto runner = ThreadTaskRunner::Create("Cancelled");
  runner->PostClosure(FROM_HERE, std::move(queued));
  EXPECT_TRUE(Flush(runner.get()));
}

class Delegate {
 public:
  void OnValue(int v) { values.push_back(v); }
  std::vector<int> values;
};

TEST(BoundClosureTest, WeakOnAPlainObjectRunsUntilItsFlagIsInvalidated) {
  Delegate delegate;
  WeakFlagOwner flags;
  // Bound to flags, so it works until Invalidate; the second live() below must add nothing.
  Closure live = BindWeak(flags, &delegate, &Delegate::OnValue, 3);
  live();
  flags.Invalidate();
  // The temporary flag owner is gone at the end of this statement, so the closure is already
  // invalid when it is called. Only the first live() ran, which leaves the single value 3.
  Closure invalidated = BindWeak(WeakFlagOwner(), &delegate, &Delegate::OnValue, 4);
  live();
  invalidated();
  EXPECT_EQ(delegate.values, std::vector<int>{3});
}

void StoreString(std::string* out, const std::string& value) { *out = value; }

TEST(BoundClosureTest, CapturedArgumentsAreConvertedAndCopiedAtPostingTime) {
  std::string out;
  char buffer[16];
  std::strcpy(buffer, "first");
  // The function takes a string: the closure must own the text, not the buffer.
  Closure closure = [&out, value = std::string(buffer)] { StoreString(&out, value); };
  // Overwrites the buffer before the closure is posted; a closure that kept the pointer would
  // store "later".
  std::strcpy(buffer, "later");
  auto runner = ThreadTaskRunner::Create("Convert");
  runner->PostClosure(FROM_HERE, std::move(closure));
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(out, "first");
}

TEST(BoundClosureTest, ASmartPointerCaptureKeepsItsObjectUntilTheClosureIsDestroyed) {
  std::atomic<bool> destroyed{false};
  SmartPointer<Target> target(new Target(&destroyed));
  // Captures the smart pointer by value, so the closure holds a second reference. Running it does
  // not give the reference up; only destroying the closure does, which the checks below show
  // separately.
  Closure closure = [target] { target->Record(5); };
  target = nullptr;
  EXPECT_FALSE(destroyed.load());
  closure();
  EXPECT_FALSE(destroyed.load());
  closure = nullptr;
  EXPECT_TRUE(destroyed.load());
}

std::atomic<int> g_copies{0};
struct CopyCounter {
  CopyCounter() = default;
  // The declared copy constructor suppresses the implicit move constructor, so moving a
  // CopyCounter also lands here and is counted.
  CopyCounter(const CopyCounter&) { ++g_copies; }
  CopyCounter& operator=(const CopyCounter&) = default;
};

class CopyTarget {
 public:
  void ByValue(CopyCounter) {}
  void ByConstRef(const CopyCounter&) {}
};

TEST(BoundClosureTest, StoredArgumentsArePassedAsTheParameterDeclares) {
  struct Case {
    const char* name;
    // Each case sets one of the two method pointers and leaves the other null; the loop binds
    // whichever is set.
    void (CopyTarget::*method)(CopyCounter);
    void (CopyTarget::*refMethod)(const CopyCounter&);
    int copiesInRun;
  };
  const Case cases[] = {
      {"by value gets a fresh copy", &CopyTarget::ByValue, nullptr, 1},
      {"const reference binds to the stored member", nullptr, &CopyTarget::ByConstRef, 0},
  };
  for (const Case& c : cases) {
    CopyTarget target;
    WeakFlagOwner flags;
    CopyCounter arg;
    Closure closure = c.method ? BindWeak(flags, &target, c.method, arg)
                               : BindWeak(flags, &target, c.refMethod, arg);
    // Sampled after binding, because storing the argument in the closure makes copies of its own.
    // The difference then covers the run alone: 1 for the by-value parameter, 0 for the reference.
    int before = g_copies.load();
    closure();
    EXPECT_EQ(g_copies.load() - before, c.copiesInRun) << c.name;
  }
}

class EightArgs : public SmartObjectBase {
 public:
  void Take(int a, const std::string& b, double c, SmartPointer<Target> d, const char* e, bool f,
            int64_t g, const std::vector<int>& h) {
    // Joins the arguments into one string, so a swapped or lost argument shows up as a difference.
    // std::to_string writes a double with six decimals, so 3.5 becomes "3.500000"; 1 << 40 is
    // 1099511627776.
    got = std::to_string(a) + "|" + b + "|" + std::to_string(c) + "|" +
          std::to_string(d->Values().size()) + "|" + e + "|" + (f ? "T" : "F") + "|" +
          std::to_string(g) + "|" + std::to_string(h.size());
  }
  void Nothing() const { ++calls; }
  std::string got;
  // Mutable because Nothing is const; this way binding a const method is covered too.
  mutable int calls = 0;
};

TEST(BoundClosureTest, BindsZeroToEightArgumentsInOrder) {
  SmartPointer<EightArgs> target(new EightArgs);
  SmartPointer<Target> item(new Target);
  Closure eight = BindSmart(target, &EightArgs::Take, 1, std::string("two"), 3.5, item, "five",
                            true, int64_t{1} << 40, std::vector<int>{1, 2, 3});
  Closure none = BindSmart(target, &EightArgs::Nothing);
  eight();
  none();
  // Each closure holds a reference to target, so both are dropped before the count is expected to
  // be 1.
  eight = nullptr;
  none = nullptr;
  EXPECT_EQ(target->got, "1|two|3.500000|0|five|T|1099511627776|3");
  EXPECT_EQ(target->calls, 1);
  EXPECT_EQ(target->GetRefCountForTesting(), 1);
}

// ---------------------------------------------------------------------------
// Named serial runner

TEST(ThreadTaskRunnerTest, RunsTasksInPostingOrderNeverOverlapping) {
  auto runner = ThreadTaskRunner::Create("Fifo");
  // Has no lock: the runner's tasks are meant to run one after another, and the test reads it
  // after Flush.
  std::vector<int> seen;
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 300; ++i) {
    runner->PostClosure(FROM_HERE, [&, i] {
                       // fetch_add returns the count before the addition, so anything but 0 means
                       // that another task was still inside.
                       if (inFlight.fetch_add(1) != 0) overlapped = true;
                       seen.push_back(i);
                       inFlight.fetch_sub(1);
                     });
  }
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ThreadTaskRunnerTest, FrontTasksRunAfterTheRunningTaskAndBeforeEarlierOrdinaryOnes) {
  // With three front tasks the expected order is long, f1, f2, f3, o1, o2: front tasks pass the
  // ordinary ones but keep their own posting order.
  for (int fronts : {1, 3}) {
    auto runner = ThreadTaskRunner::Create("Front");
    Recorder rec;
    Event started, gate;
    runner->PostClosure(FROM_HERE, [&] {
                       started.Signal();
                       gate.Wait();
                       rec.Add("long");
                     });
    runner->PostClosure(FROM_HERE, [&] { rec.Add("o1"); });
    runner->PostClosure(FROM_HERE, [&] { rec.Add("o2"); });
    // The first task must be running before any front task is posted. If it were still queued, a
    // front task could overtake it and "long" would not come first.
    ASSERT_TRUE(started.Wait());
    std::vector<std::string> expected{"long"};
    for (int i = 1; i <= fronts; ++i) {
      std::string name = "f" + std::to_string(i);
      runner->PostClosureAtFrontOfQueue(FROM_HERE, [&rec, name] { rec.Add(name); });
      expected.push_back(name);
    }
    expected.push_back("o1");
    expected.push_back("o2");
    gate.Signal();
    ASSERT_TRUE(Flush(runner.get()));
    EXPECT_EQ(rec.Entries(), expected) << fronts << " front task(s)";
  }
}

TEST(ThreadTaskRunnerTest, FrontTaskPostedByAFrontTaskRunsInTheSamePass) {
  auto runner = ThreadTaskRunner::Create("FrontNested");
  Recorder rec;
  Event started, gate;
  runner->PostClosure(FROM_HERE, [&] {
                     started.Signal();
                     gate.Wait();
                   });
  runner->PostClosure(FROM_HERE, [&] { rec.Add("ordinary"); });
  ASSERT_TRUE(started.Wait());
  // A plain pointer for the task to post through; the test's own reference keeps the runner alive
  // until Flush has returned.
  ThreadTaskRunner* r = runner.get();
  runner->PostClosureAtFrontOfQueue(FROM_HERE, [&, r] {
                                   rec.Add("f1");
                                   // Posted while f2 is already waiting at the front, so it runs
                                   // after f2 but still ahead of "ordinary", which was queued
                                   // before either of them.
                                   r->PostClosureAtFrontOfQueue(FROM_HERE,
                                                             [&] { rec.Add("nested"); });
                                 });
  runner->PostClosureAtFrontOfQueue(FROM_HERE, [&] { rec.Add("f2"); });
  gate.Signal();
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"f1", "f2", "nested", "ordinary"}));
}

TEST(ThreadTaskRunnerTest, FrontTaskOnAnIdleRunnerRuns) {
  auto runner = ThreadTaskRunner::Create("FrontIdle");
  Event ran;
  EXPECT_TRUE(runner->PostClosureAtFrontOfQueue(FROM_HERE, [&] { ran.Signal(); }));
  EXPECT_TRUE(ran.Wait());
}

TEST(ThreadTaskRunnerTest, AnIdleHoldKeepsOrdinaryAndFrontTasksWaitingInOrder) {
  auto runner = ThreadTaskRunner::Create("HoldIdle");
  Recorder rec;
  Event started, gate;
  runner->PostClosure(FROM_HERE, [&] {
                     started.Signal();
                     gate.Wait();
                   });
  ASSERT_TRUE(started.Wait());
  // The gate task is still running, so the runner is not idle and the hold must be refused.
  EXPECT_FALSE(runner->TryHoldIdle());
  gate.Signal();
  ASSERT_TRUE(Flush(runner.get()));

  // The flush task signals before it returns: the runner is idle soon after.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!runner->TryHoldIdle()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  std::atomic<bool> holding{true};
  auto note = [&](const char* name) {
    // Reads holding when the task runs, not when it is posted. A task that slipped through the
    // hold would record "held:o1" and fail the comparison.
    return [&, name] { rec.Add(holding.load() ? std::string("held:") + name : std::string(name)); };
  };
  runner->PostClosure(FROM_HERE, note("o1"));
  runner->PostClosureAtFrontOfQueue(FROM_HERE, note("f1"));
  // Cleared before the release: afterwards the tasks may start at once, and a late store would
  // mark them as held although they ran in time.
  holding = false;
  runner->ReleaseHold();
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"f1", "o1"}));
}

TEST(ThreadTaskRunnerTest, IsCurrentThreadOnlyOnItsOwnRunner) {
  auto a = ThreadTaskRunner::Create("CurrentA");
  auto b = ThreadTaskRunner::Create("CurrentB");
  // -1 means not yet written, so a task that never ran cannot pass for a false (0) or true (1)
  // answer.
  std::atomic<int> onA{-1}, onBSeenFromA{-1}, frontOnA{-1};
  a->PostClosure(FROM_HERE, [&] {
                onA = a->IsCurrentThread();
                onBSeenFromA = b->IsCurrentThread();
              });
  a->PostClosureAtFrontOfQueue(FROM_HERE, [&] { frontOnA = a->IsCurrentThread(); });
  ASSERT_TRUE(Flush(a.get()));
  EXPECT_EQ(onA.load(), 1);
  EXPECT_EQ(onBSeenFromA.load(), 0);
  EXPECT_EQ(frontOnA.load(), 1);
  EXPECT_FALSE(a->IsCurrentThread());
}

TEST(ThreadTaskRunnerTest, EmptyClosuresAreRefused) {
  auto runner = ThreadTaskRunner::Create("NullTask");
  TaskRunner* main = TaskRunner::GetMainTaskRunner();
  EXPECT_FALSE(runner->PostClosure(FROM_HERE, nullptr));
  EXPECT_FALSE(runner->PostDelayedClosure(FROM_HERE, nullptr, 5));
  EXPECT_FALSE(runner->PostClosureAtFrontOfQueue(FROM_HERE, nullptr));
  EXPECT_FALSE(main->PostClosure(FROM_HERE, nullptr));
  EXPECT_FALSE(main->PostDelayedClosure(FROM_HERE, nullptr, 5));
  // After the refusals the runner must still accept and run a task.
  EXPECT_TRUE(Flush(runner.get()));
}

TEST(ThreadTaskRunnerTest, DroppingTheCreatorsReferenceLosesNoQueuedTask) {
  auto runner = ThreadTaskRunner::Create("Orphaned");
  constexpr int kTasks = 50;
  std::atomic<int> ran{0};
  std::atomic<int> ranWhenThreadExited{-1};
  Event gate;
  Event exited;
  runner->PostClosure(FROM_HERE, [&] {
                     // The runner's thread ends only once the runner is gone.
                     t_exitProbe.onExit = [&] {
                       ranWhenThreadExited = ran.load();
                       exited.Signal();
                     };
                     gate.Wait();
                   });
  for (int i = 0; i < kTasks; ++i) runner->PostClosure(FROM_HERE, [&] { ++ran; });
  runner->PostDelayedClosure(FROM_HERE, [&] { ++ran; }, 20);
  runner->PostClosureAtFrontOfQueue(FROM_HERE, [&] { ++ran; });
  // The gate still blocks the thread, so the queued tasks are all waiting when the test gives up
  // its reference. The runner must stay alive until they have run, including the one delayed by 20
  // ms.
  runner = nullptr;
  gate.Signal();
  // Also protects the locals: the tasks and the exit callback refer to them, so the test must not
  // go on before the thread is ending.
  ASSERT_TRUE(exited.Wait());
  // 50 ordinary tasks, one delayed and one front task: 52.
  EXPECT_EQ(ranWhenThreadExited.load(), kTasks + 2);
}

TEST(ThreadTaskRunnerTest, ManyThreadsPostingAtOnceEachTaskRunsExactlyOnce) {
  auto runner = ThreadTaskRunner::Create("ManyPosters");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // One counter per task, indexed by thread * 1000 + i: task 7 of thread 2 uses slot 2007. A lost
  // task leaves 0 and a repeated one gives 2.
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::vector<std::vector<int>> order(kThreads);  // touched only on the runner
  std::vector<std::thread> posters;
  ThreadTaskRunner* r = runner.get();
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t, r] {
      for (int i = 0; i < kPerThread; ++i) {
        int slot = t * kPerThread + i;
        // Every tenth task, i = 9, 19 and so on, goes to the front. Those may overtake earlier
        // ones, so they are counted but left out of the order record.
        if (i % 10 == 9) {
          r->PostClosureAtFrontOfQueue(FROM_HERE, [&, slot] { ++runs[slot]; });
        } else {
          r->PostClosure(FROM_HERE, [&, t, i, slot] {
                        ++runs[slot];
                        order[t].push_back(i);
                      });
        }
      }
    });
  }
  // Flush covers only what was posted before it, so every poster must have finished first.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(Flush(runner.get()));
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
  for (int t = 0; t < kThreads; ++t) {
    // 1000 tasks less the 100 front ones leave 900 per poster. The loop below asks for rising
    // numbers within one poster; how posters interleave is left open.
    ASSERT_EQ(order[t].size(), static_cast<size_t>(kPerThread - kPerThread / 10));
    for (size_t k = 1; k < order[t].size(); ++k) ASSERT_LT(order[t][k - 1], order[t][k]);
  }
}

TEST(ThreadTaskRunnerTest, ZeroDelayIsNotReorderedBeforeQueuedTasks) {
  auto runner = ThreadTaskRunner::Create("ZeroDelay");
  Recorder rec;
  Event gate;
  // Holds the runner so that a, b and c are all queued before the first of them can run.
  runner->PostClosure(FROM_HERE, [&] { gate.Wait(); });
  runner->PostClosure(FROM_HERE, [&] { rec.Add("a"); });
  runner->PostDelayedClosure(FROM_HERE, [&] { rec.Add("b"); }, 0);
  runner->PostClosure(FROM_HERE, [&] { rec.Add("c"); });
  gate.Signal();
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ThreadTaskRunnerTest, DelayedTaskRunsOnlyAfterTheClockAdvances) {
  testing_support::FakeClock clock;
  auto runner = ThreadTaskRunner::Create("FakeDelay");
  Event ran;
  runner->PostDelayedClosure(FROM_HERE, [&] { ran.Signal(); }, 50);
  // Gives the runner a full pass at the current fake time; a delayed task that was wrongly due
  // would have had its chance to run.
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_FALSE(ran.IsSet());
  // One millisecond short of the delay; the next advance reaches exactly 50, which must be enough.
  clock.AdvanceMillis(49);
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_FALSE(ran.IsSet());
  clock.AdvanceMillis(1);
  EXPECT_TRUE(ran.Wait());
}

// ---------------------------------------------------------------------------
// Main-thread runner

TEST(MainTaskRunnerTest, TaskPostedFromAWorkerRunsOnTheMainThread) {
  auto runner = ThreadTaskRunner::Create("ToMain");
  const std::thread::id mainId = std::this_thread::get_id();
  std::atomic<int> accepted{-1};
  std::atomic<bool> ran{false}, onMainLoopThread{false}, isMainThread{false};
  runner->PostClosure(FROM_HERE, [&] {
                     // The post happens on the worker, but the inner closure has to wait until the
                     // test thread pumps the main loop below.
                     accepted = TaskRunner::PostClosureInMainThread(FROM_HERE, [&] {
                       onMainLoopThread = std::this_thread::get_id() == mainId;
                       isMainThread = platform::RunLoop::IsMainThread();
                       ran = true;
                     });
                   });
  // The worker stores the result after the post returns, maybe after the run.
  ASSERT_TRUE(PumpMainUntil([&] { return ran.load() && accepted.load() != -1; }));
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_TRUE(onMainLoopThread.load());
  EXPECT_TRUE(isMainThread.load());
}

TEST(MainTaskRunnerTest, MainRunnerIsCachedAndSharedWithWorkers) {
  TaskRunner* main = TaskRunner::GetMainTaskRunner();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main, TaskRunner::GetTaskRunner());
  EXPECT_EQ(main, IOSMainTaskRunnerImpl::Instance());
  auto runner = ThreadTaskRunner::Create("SeesMain");
  std::atomic<TaskRunner*> fromWorker{nullptr};
  // The worker reads the cached pointer; it must get the main runner and not the runner it is on.
  runner->PostClosure(FROM_HERE, [&] { fromWorker = TaskRunner::GetMainTaskRunner(); });
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(fromWorker.load(), main);
}

TEST(MainTaskRunnerTest, WithoutACachedRunnerAWorkerIsRefusedAndTheMainThreadFillsIt) {
  // Empties the process-wide cache for this test. The GetMainTaskRunner call on the main thread
  // further down fills it again, which later tests rely on.
  TaskRunner* saved = TaskRunner::s_mainTaskRunner.exchange(nullptr);
  auto runner = ThreadTaskRunner::Create("NoMain");
  // Starts as the saved pointer, not null, so the null expected below can only come from the
  // worker's store. cachedAfterWorker does the same.
  std::atomic<TaskRunner*> fromWorker{saved};
  std::atomic<int> accepted{-1}, delayedAccepted{-1};
  std::atomic<TaskRunner*> cachedAfterWorker{saved};
  std::atomic<bool> ran{false};
  // Each refused closure is destroyed unrun inside the post.
  std::atomic<int> destroyed{0};
  // Counts destructions. It is held through a unique_ptr, so moving the closure around hands over
  // the one mark and does not add to the count.
  struct DestroyMark {
    explicit DestroyMark(std::atomic<int>* count) : count(count) {}
    ~DestroyMark() { ++*count; }
    std::atomic<int>* count;
  };
  // Builds a new closure with its own mark on each call, so two refused posts must give a count of
  // 2.
  auto refused = [&] {
    return [&ran, mark = std::make_unique<DestroyMark>(&destroyed)] { ran = true; };
  };
  runner->PostClosure(FROM_HERE, [&] {
                     fromWorker = TaskRunner::GetMainTaskRunner();
                     accepted = TaskRunner::PostClosureInMainThread(FROM_HERE, refused());
                     delayedAccepted =
                         TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, refused(), 0);
                     cachedAfterWorker = TaskRunner::s_mainTaskRunner.load();
                   });
  ASSERT_TRUE(Flush(runner.get()));
  EXPECT_EQ(fromWorker.load(), nullptr);
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(delayedAccepted.load(), 0);
  EXPECT_EQ(cachedAfterWorker.load(), nullptr);
  EXPECT_EQ(destroyed.load(), 2);

  EXPECT_EQ(TaskRunner::GetMainTaskRunner(), saved);
  EXPECT_EQ(TaskRunner::s_mainTaskRunner.load(), saved);
  // Runs whatever the main loop holds; a refused closure that had been queued after all would set
  // ran here.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(ran.load());
}

TEST(MainTaskRunnerTest, ZeroDelayIsNotReorderedBeforeQueuedTasks) {
  Recorder rec;
  // Nothing runs while the test is posting, because this thread is the one that pumps the loop.
  // All three tasks are therefore queued first, with no gate needed.
  ASSERT_TRUE(TaskRunner::PostClosureInMainThread(FROM_HERE, [&] { rec.Add("a"); }));
  ASSERT_TRUE(TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, [&] { rec.Add("b"); }, 0));
  ASSERT_TRUE(TaskRunner::PostClosureInMainThread(FROM_HERE, [&] { rec.Add("c"); }));
  ASSERT_TRUE(PumpMainUntil([&] { return rec.Entries().size() == 3; }));
  EXPECT_EQ(rec.Entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MainTaskRunnerTest, DelayedTaskRunsOnlyAfterTheClockAdvances) {
  testing_support::FakeClock clock;
  // A plain bool is enough: the task runs inside the pump on this same thread.
  bool ran = false;
  ASSERT_TRUE(TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, [&] { ran = true; }, 50));
  // Runs what is due at the current fake time, so the false below means not due and not merely not
  // pumped.
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(ran);
  clock.AdvanceMillis(49);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(ran);
  clock.AdvanceMillis(1);
  EXPECT_TRUE(PumpMainUntil([&] { return ran; }));
}

}  // namespace
}  // namespace quorvex
