#include "base/task/Closure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/SocketThread.h"
#include "base/task/TaskRunner.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using testing_support::Event;

// Counts its live instances, so a test sees when captures are destroyed.
struct Counted {
  explicit Counted(std::atomic<int>* live) : live(live) { ++*live; }
  Counted(const Counted& other) : live(other.live) { ++*live; }
  ~Counted() { --*live; }
  std::atomic<int>* live;
};

TEST(ClosureTest, HoldsMoveOnlyCapturesInlineAndOnTheHeap) {
  std::atomic<int> live{0};
  int small = 0;
  std::string big;
  {
    auto p = std::make_unique<Counted>(&live);
    Closure inlineClosure = [p = std::move(p), &small] { small += 1; };
    // Larger than the inline buffer: stored on the heap.
    std::array<char, 200> payload{};
    payload[0] = 'x';
    auto q = std::make_unique<Counted>(&live);
    Closure heapClosure = [q = std::move(q), payload, &big] { big.push_back(payload[0]); };
    EXPECT_EQ(2, live.load());

    // Moving hands the callable over without copying or running it.
    Closure moved = std::move(inlineClosure);
    Closure movedHeap;
    movedHeap = std::move(heapClosure);
    EXPECT_FALSE(inlineClosure);
    EXPECT_FALSE(heapClosure);
    EXPECT_EQ(2, live.load());
    moved();
    moved();
    movedHeap();
    EXPECT_EQ(2, small);
    EXPECT_EQ("x", big);
    EXPECT_EQ(2, live.load());
  }
  // Destroyed unrun or after running, the captures go with the closure.
  EXPECT_EQ(0, live.load());
}

TEST(ClosureTest, ResetAndNullAssignmentDestroyTheCallable) {
  std::atomic<int> live{0};
  Closure c = [counted = Counted(&live)] {};
  EXPECT_TRUE(c);
  c = nullptr;
  EXPECT_FALSE(c);
  EXPECT_EQ(0, live.load());
  Closure empty(nullptr);
  EXPECT_FALSE(empty);
}

// A reference-counted receiver recording its calls.
class Receiver : public SmartObjectBase, public WeakReceiver {
 public:
  explicit Receiver(std::atomic<bool>* destroyed = nullptr) : m_destroyed(destroyed) {}
  ~Receiver() override {
    if (m_destroyed) *m_destroyed = true;
  }
  void Add(int value, const std::string& text) { m_calls.push_back(text + std::to_string(value)); }
  void Note() const { ++m_notes; }
  void Invalidate() { InvalidateWeakBindings(); }

  std::vector<std::string> m_calls;
  mutable int m_notes = 0;

 private:
  std::atomic<bool>* m_destroyed;
};

TEST(BindSmartTest, KeepsTheReceiverAliveAndConvertsArgumentsWhenBound) {
  std::atomic<bool> destroyed{false};
  SmartPointer<Receiver> receiver = new Receiver(&destroyed);
  char buffer[] = "abc";
  // The char buffer becomes a std::string now; changing it later has no effect.
  Closure c = BindSmart(receiver, &Receiver::Add, 7, buffer);
  buffer[0] = 'X';
  Closure constMethod = BindSmart(receiver.get(), &Receiver::Note);
  Receiver* raw = receiver.get();
  receiver = nullptr;
  EXPECT_FALSE(destroyed.load());
  c();
  constMethod();
  EXPECT_EQ(std::vector<std::string>{"abc7"}, raw->m_calls);
  EXPECT_EQ(1, raw->m_notes);
  c = nullptr;
  EXPECT_FALSE(destroyed.load());
  constMethod = nullptr;
  EXPECT_TRUE(destroyed.load());
}

TEST(BindWeakTest, RunsNothingOnceTheReceiverIsGoneOrInvalidated) {
  auto receiver = std::make_unique<Receiver>();
  Closure live = BindWeak(receiver.get(), &Receiver::Add, 1, std::string("a"));
  Closure cancelled = BindWeak(receiver.get(), &Receiver::Add, 2, std::string("b"));
  cancelled = [inner = std::move(cancelled)]() mutable { inner(); };
  live();
  EXPECT_EQ(std::vector<std::string>{"a1"}, receiver->m_calls);

  // Invalidating drops every binding made so far; new ones are live.
  receiver->Invalidate();
  cancelled();
  Closure fresh = BindWeak(receiver.get(), &Receiver::Add, 3, std::string("c"));
  fresh();
  EXPECT_EQ((std::vector<std::string>{"a1", "c3"}), receiver->m_calls);

  Closure afterDeath = BindWeak(receiver.get(), &Receiver::Add, 4, std::string("d"));
  receiver.reset();
  // AddressSanitizer reports a call into the freed receiver.
  afterDeath();
  live();
}

TEST(BindWeakTest, ExplicitFlagOwnerForAPlainReceiver) {
  struct Plain {
    void Hit() { ++hits; }
    int hits = 0;
  } plain;
  Closure c;
  {
    WeakFlagOwner owner;
    c = BindWeak(owner, &plain, &Plain::Hit);
    c();
  }
  c();
  EXPECT_EQ(1, plain.hits);
}

TEST(CancelableClosureTest, CancelDropsWhatWasWrappedSoFar) {
  std::vector<int> ran;
  CancelableClosure cancel;
  Closure first = cancel.Wrap([&] { ran.push_back(1); });
  Closure second = cancel.Wrap([&] { ran.push_back(2); });
  EXPECT_TRUE(cancel.IsPending());
  cancel.Cancel();
  EXPECT_FALSE(cancel.IsPending());
  Closure third = cancel.Wrap([&] { ran.push_back(3); });
  first();
  second();
  third();
  EXPECT_EQ(std::vector<int>{3}, ran);
  {
    CancelableClosure scoped;
    first = scoped.Wrap([&] { ran.push_back(4); });
  }
  first();
  EXPECT_EQ(std::vector<int>{3}, ran);
}

// A completion handed a result: the bound leading arguments come first, the
// call's own after them, and a move-only result is moved through.
class Completion : public SmartObjectBase, public WeakReceiver {
 public:
  void Done(const std::string& tag, int result) { calls.push_back(tag + std::to_string(result)); }
  void Take(std::unique_ptr<int> value) { taken.push_back(*value); }
  void Invalidate() { InvalidateWeakBindings(); }
  std::vector<std::string> calls;
  std::vector<int> taken;
};

TEST(CallbackTest, BindsLeadingArgumentsAndTakesTheRestAtTheCall) {
  SmartPointer<Completion> owner = new Completion;
  Callback<void(int)> done = BindSmart(owner, &Completion::Done, "send:");
  Callback<void(const std::string&, int)> unbound = BindWeak(owner.get(), &Completion::Done);
  Callback<void(std::unique_ptr<int>)> take = BindSmart(owner.get(), &Completion::Take);
  done(5);
  done(-3);  // a Callback may be called again; a once-only caller moves it out first
  unbound("recv:", 7);
  take(std::make_unique<int>(42));
  EXPECT_EQ((std::vector<std::string>{"send:5", "send:-3", "recv:7"}), owner->calls);
  EXPECT_EQ(std::vector<int>{42}, owner->taken);

  // Plain lambdas with move-only captures convert too, and a Callback moves.
  auto box = std::make_unique<int>(9);
  Callback<int(int)> add = [box = std::move(box)](int v) { return *box + v; };
  Callback<int(int)> moved = std::move(add);
  EXPECT_FALSE(add);
  EXPECT_EQ(10, moved(1));
}

TEST(CallbackTest, ACompletionBoundToAReleasedOwnerIsDroppedNotRun) {
  // The owner dies first: its weakly bound completion, still queued on
  // another thread, must not call into freed memory (AddressSanitizer
  // would report it) and must not run.
  auto thread = SocketThread::Create("WeakDrop");
  ASSERT_TRUE(thread->Start());
  Event queued, release;
  std::atomic<bool> ranAfter{false};
  SmartPointer<Completion> owner = new Completion;
  Callback<void(int)> done = BindWeak(owner.get(), &Completion::Done, "late:");
  thread->PostClosure(FROM_HERE, [&] {
    queued.Signal();
    release.Wait();
  });
  thread->PostClosure(FROM_HERE, [&, done = std::move(done)]() mutable {
    done(1);
    ranAfter = true;
  });
  ASSERT_TRUE(queued.Wait());
  owner->Invalidate();  // what the owner's destructor does, on its own thread
  owner = nullptr;
  release.Signal();
  Event flushed;
  thread->PostClosure(FROM_HERE, [&] { flushed.Signal(); });
  ASSERT_TRUE(flushed.Wait());
  EXPECT_TRUE(ranAfter.load());  // the closure ran, the completion inside did nothing
  thread->Stop(true);
}

TEST(CancelableClosureTest, ACancelFromAnotherThreadWhileQueuedWins) {
  auto runner = ThreadTaskRunner::Create("CancelQueued");
  Event blocked, release;
  std::atomic<int> ran{0};
  CancelableClosure cancel;
  runner->PostClosure(FROM_HERE, [&] {
    blocked.Signal();
    release.Wait();
  });
  runner->PostClosure(FROM_HERE, cancel.Wrap([&] { ++ran; }));
  Callback<void(int)> completion = cancel.Wrap(Callback<void(int)>([&](int v) { ran += v; }));
  ASSERT_TRUE(blocked.Wait());
  // Cancelled from a third thread while both are still waiting.
  std::thread([&] { cancel.Cancel(); }).join();
  runner->PostClosure(FROM_HERE, [&, completion = std::move(completion)]() mutable {
    completion(10);
  });
  release.Signal();
  Event flushed;
  runner->PostClosure(FROM_HERE, [&] { flushed.Signal(); });
  ASSERT_TRUE(flushed.Wait());
  EXPECT_EQ(0, ran.load());
}

TEST(PendingClosureTest, CancelRunOrDropReleasesTheCapturesAtOnce) {
  std::atomic<int> live{0};
  std::vector<int> ran;
  PendingClosure pending;
  EXPECT_FALSE(pending.IsPending());

  // Cancelled: the captures go at Cancel, the posted closure runs nothing.
  Closure posted = pending.Wrap([c = Counted(&live), &ran] { ran.push_back(1); });
  EXPECT_TRUE(pending.IsPending());
  EXPECT_EQ(1, live.load());
  pending.Cancel();
  EXPECT_FALSE(pending.IsPending());
  EXPECT_EQ(0, live.load());
  posted();

  // Wrapping again replaces the earlier closure.
  Closure stale = pending.Wrap([c = Counted(&live), &ran] { ran.push_back(2); });
  posted = pending.Wrap([c = Counted(&live), &ran, &pending] {
    EXPECT_FALSE(pending.IsPending());
    ran.push_back(3);
  });
  EXPECT_EQ(1, live.load());
  stale();
  posted();
  EXPECT_EQ(0, live.load());
  EXPECT_FALSE(pending.IsPending());
  posted();
  EXPECT_EQ(std::vector<int>{3}, ran);

  // Dropped unrun by its runner: released, no longer pending.
  posted = pending.Wrap([c = Counted(&live)] { ADD_FAILURE() << "ran"; });
  posted = nullptr;
  EXPECT_EQ(0, live.load());
  EXPECT_FALSE(pending.IsPending());

  // Destroying the owner cancels.
  {
    PendingClosure scoped;
    posted = scoped.Wrap([c = Counted(&live)] { ADD_FAILURE() << "ran"; });
  }
  EXPECT_EQ(0, live.load());
  posted();
}

TEST(PendingClosureTest, WithTheOwnersLockACancelWinsOverARunThatStartedFirst) {
  // The run takes the owner's lock before it checks whether it is still
  // pending: a cancel made under that lock wins however the threads
  // interleave.
  Lock lock;
  PendingClosure pending(lock);
  std::atomic<bool> ran{false};
  Closure posted;
  {
    ScopeLocker locker(lock);
    posted = pending.Wrap([&] { ran = true; });
  }
  std::thread runner;
  {
    ScopeLocker locker(lock);
    runner = std::thread([&] { posted(); });
    pending.Cancel();
  }
  runner.join();
  EXPECT_FALSE(ran.load());

  posted = pending.Wrap([&] { ran = true; });
  posted();
  EXPECT_TRUE(ran.load());
}

TEST(PostClosureTest, ThreadRunnerRunsClosuresInOrder) {
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("ClosureRunner");
  testing_support::WaitableLog<int> log;
  // The runner waits inside a first closure until everything is queued, so
  // the order below does not depend on how fast either thread runs.
  Event queued;
  ASSERT_TRUE(runner->PostClosure(FROM_HERE, [&] { queued.Wait(); }));
  for (int i = 0; i < 5; ++i) {
    auto owned = std::make_unique<int>(i);
    ASSERT_TRUE(runner->PostClosure(FROM_HERE, [&log, owned = std::move(owned)] { log.Add(*owned); }));
  }
  runner->PostClosure(CallerInfo("here.cpp", 42), [&] { log.Add(99); });
  runner->PostClosureAtFrontOfQueue(FROM_HERE, [&] { log.Add(-1); });
  queued.Signal();
  ASSERT_TRUE(log.WaitForCount(7));
  EXPECT_EQ((std::vector<int>{-1, 0, 1, 2, 3, 4, 99}), log.Entries());
  EXPECT_FALSE(runner->PostClosure(FROM_HERE, Closure()));
}

TEST(PostClosureTest, DelayedClosureWaitsForTheClock) {
  testing_support::FakeClock clock;
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("ClosureDelay");
  Event ran, probe;
  runner->PostDelayedClosure(FROM_HERE, [&] { ran.Signal(); }, 100);
  runner->PostClosure(FROM_HERE, [&] { probe.Signal(); });
  ASSERT_TRUE(probe.Wait());
  EXPECT_FALSE(ran.IsSet());
  clock.AdvanceMillis(100);
  EXPECT_TRUE(ran.Wait());
}

TEST(PostClosureTest, MainThreadRunsClosuresPostedFromWorkers) {
  std::atomic<bool> onMain{false};
  bool done = false;
  std::thread worker([&] {
    EXPECT_TRUE(TaskRunner::PostClosureInMainThread(FROM_HERE, [&] {
      onMain = platform::RunLoop::IsMainThread();
      done = true;
    }));
  });
  worker.join();
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil([&] { return done; }, 10s));
  EXPECT_TRUE(onMain.load());
  EXPECT_TRUE(TaskRunner::GetMainTaskRunner()->IsCurrentThread());

  testing_support::FakeClock clock;
  bool delayed = false;
  TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, [&] { delayed = true; }, 50);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_FALSE(delayed);
  clock.AdvanceMillis(50);
  EXPECT_TRUE(platform::RunLoop::Main().RunUntil([&] { return delayed; }, 10s));
}

TEST(PostClosureTest, SocketThreadRunsClosuresAndDropsUnrunOnesAtStop) {
  SmartPointer<SocketThread> thread = SocketThread::Create("ClosureSock");
  ASSERT_TRUE(thread->Start());
  Event ran;
  std::atomic<bool> onLoop{false};
  thread->PostClosure(FROM_HERE, [&] {
    onLoop = thread->IsCurrentThread();
    ran.Signal();
  });
  ASSERT_TRUE(ran.Wait());
  EXPECT_TRUE(onLoop.load());

  std::atomic<int> live{0};
  thread->PostDelayedClosure(FROM_HERE, [c = Counted(&live)] { ADD_FAILURE() << "ran"; }, 60000);
  EXPECT_EQ(1, live.load());
  EXPECT_TRUE(thread->Stop(false));
  EXPECT_EQ(0, live.load());
}

TEST(DeleteSoonTest, DeletesOnTheRunnerThread) {
  struct Probe {
    explicit Probe(SmartPointer<ThreadTaskRunner> runner, Event* done, std::atomic<bool>* onRunner)
        : runner(std::move(runner)), done(done), onRunner(onRunner) {}
    ~Probe() {
      *onRunner = runner->IsCurrentThread();
      done->Signal();
    }
    SmartPointer<ThreadTaskRunner> runner;
    Event* done;
    std::atomic<bool>* onRunner;
  };
  SmartPointer<ThreadTaskRunner> runner = ThreadTaskRunner::Create("DeleteSoon");
  Event done;
  std::atomic<bool> onRunner{false};
  ASSERT_TRUE(DeleteSoon(FROM_HERE, runner, new Probe(runner, &done, &onRunner)));
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(onRunner.load());

  SmartPointer<SocketThread> thread = SocketThread::Create("DeleteSoonSock");
  ASSERT_TRUE(thread->Start());
  Event deleted;
  struct OnLoop {
    ~OnLoop() {
      onLoop = thread->IsCurrentThread();
      deleted->Signal();
    }
    SocketThread* thread;
    Event* deleted;
    std::atomic<bool>& onLoop;
  };
  std::atomic<bool> onLoop{false};
  ASSERT_TRUE(DeleteSoon(thread, new OnLoop{thread.get(), &deleted, onLoop}));
  ASSERT_TRUE(deleted.Wait());
  EXPECT_TRUE(onLoop.load());
  thread->Stop(false);
}

}  // namespace
}  // namespace quorvex
