#include "base/net/SocketThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/WaitableEvent.h"
#include "platform/foundation/Clock.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/process/SocketTestSupport.h"

namespace quorvex {
namespace {

constexpr int kTimeoutMs = 60000;

using testing_support::RunOnLoop;
using testing_support::SyncPasses;

// Ids in the order tasks or callbacks ran.
using Recorder = testing_support::WaitableLog<int>;

// A closure that records id when it runs.
Closure Record(Recorder* recorder, int id) {
  return [recorder, id] { recorder->Add(id); };
}

// A closure that counts its runs and its destruction (run or dropped).
Closure Tracked(std::atomic<int>* runs, std::atomic<int>* deaths) {
  struct DeathMark {
    explicit DeathMark(std::atomic<int>* deaths) : deaths(deaths) {}
    ~DeathMark() { deaths->fetch_add(1); }
    std::atomic<int>* deaths;
  };
  return [runs, mark = std::make_unique<DeathMark>(deaths)] { runs->fetch_add(1); };
}

// A connected non-blocking AF_UNIX datagram pair: Write on one end makes
// Handle() readable.
class DatagramPair {
 public:
  DatagramPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, m_fds)); }
  ~DatagramPair() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  int Handle() const { return m_fds[0]; }
  void Write() { EXPECT_EQ(1, send(m_fds[1], "x", 1, 0)); }

 private:
  int m_fds[2] = {-1, -1};
};

void Drain(int fd) {
  char buffer[64];
  while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
  }
}

// Counts callbacks; by default drains the descriptor on read.
class CountingCallback final : public SocketThreadCallback {
 public:
  void OnSocketThreadRead(int descriptor) override {
    if (m_onRead) {
      m_onRead(descriptor);
    } else {
      Drain(descriptor);
    }
    m_lastDescriptor = descriptor;
    Bump(m_reads);
  }
  void OnSocketThreadWrite(int) override { Bump(m_writes); }
  void OnSocketThreadExcept(int) override { Bump(m_excepts); }

  bool WaitForReads(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                              [&] { return m_reads >= count; });
  }
  int Reads() const { return Get(m_reads); }
  int Writes() const { return Get(m_writes); }
  int LastDescriptor() const { return Get(m_lastDescriptor); }

  std::function<void(int)> m_onRead;

 private:
  void Bump(int& counter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++counter;
    m_changed.notify_all();
  }
  int Get(const int& value) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return value;
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_reads = 0;
  int m_writes = 0;
  int m_excepts = 0;
  int m_lastDescriptor = -1;
};

class SocketThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_thread = SocketThread::Create("SockThreadTest");
    ASSERT_TRUE(m_thread->Start());
  }
  // Stops the loop before the fixture's callbacks, pairs and clock go away.
  void TearDown() override {
    if (m_thread) m_thread->Stop(false);
    m_thread = nullptr;
  }

  std::unique_ptr<testing_support::FakeClock> m_clock;
  DatagramPair m_pairs[4];
  CountingCallback m_callbacks[4];
  Recorder m_recorder;
  SmartPointer<SocketThread> m_thread;
};

TEST_F(SocketThreadTest, BurstOfPostsMakesOneWakeUpAndRunsInOrder) {
  WaitableEvent blocked(true), release(true);
  m_thread->PostClosure(FROM_HERE, [&] {
                       blocked.Set();
                       release.WaitForTimeout(kTimeoutMs);
                     });
  ASSERT_TRUE(blocked.WaitForTimeout(kTimeoutMs));
  const int before = m_thread->GetWakeUpCountForTesting();
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) m_thread->PostClosure(FROM_HERE, Record(&m_recorder, i));
  });
  poster.join();
  EXPECT_EQ(before + 1, m_thread->GetWakeUpCountForTesting());
  release.Set();
  ASSERT_TRUE(m_recorder.WaitForCount(1000));
  std::vector<int> expected(1000);
  for (int i = 0; i < 1000; ++i) expected[i] = i;
  EXPECT_EQ(expected, m_recorder.Entries());
}

// The loop takes posted commands in steps: the wake-up is read, the pending
// wake-up cleared, the queue taken. A post from another thread in any window
// between them runs without anything posted after it: no wake-up is lost,
// and the loop never sleeps with a command queued.
TEST_F(SocketThreadTest, PostsInEveryWindowOfTakingTheQueueRun) {
  using Step = SocketThread::WakeStep;
  for (Step step : {Step::kWakeUpRead, Step::kPendingCleared, Step::kCommandsTaken}) {
    SCOPED_TRACE(static_cast<int>(step));
    Recorder recorder;
    // Loop thread only.
    bool armed = true;
    ASSERT_TRUE(RunOnLoop(m_thread, [&] {
      m_thread->SetWakeStepHookForTesting([&, step](Step at) {
        if (at != step || !armed) return;
        armed = false;
        std::thread poster([&] { m_thread->PostClosure(FROM_HERE, Record(&recorder, 2)); });
        poster.join();
      });
    }));
    m_thread->PostClosure(FROM_HERE, Record(&recorder, 1));
    ASSERT_TRUE(recorder.WaitForCount(2));
    EXPECT_EQ(std::vector<int>({1, 2}), recorder.Entries());
    ASSERT_TRUE(RunOnLoop(m_thread, [&] { m_thread->SetWakeStepHookForTesting(nullptr); }));
    EXPECT_FALSE(armed);
  }
}

// Tasks the loop posts to itself write no wake-up (the loop is not waiting
// while it posts) and still run, in order, before the loop waits again.
TEST_F(SocketThreadTest, PostsFromTheLoopItselfRunWithoutAWakeUp) {
  constexpr int kChain = 100;
  std::atomic<int> wakeUps{-1};
  int before = 0;
  std::function<void(int)> step = [&](int i) {
    if (i + 1 == kChain) {
      wakeUps = m_thread->GetWakeUpCountForTesting() - before;
      m_recorder.Add(i);
      return;
    }
    m_recorder.Add(i);
    // Every other one also waits a little in the delayed queue.
    if (i % 2) {
      m_thread->PostDelayedClosure(FROM_HERE, [&, i] { step(i + 1); }, 1);
    } else {
      m_thread->PostClosure(FROM_HERE, [&, i] { step(i + 1); });
    }
  };
  // The chain starts once this thread's post has returned: its own wake-up
  // may be written (and counted) after the loop already took the closure.
  std::atomic<bool> posted{false};
  ASSERT_TRUE(m_thread->PostClosure(FROM_HERE, [&] {
    while (!posted.load()) std::this_thread::yield();
    before = m_thread->GetWakeUpCountForTesting();
    step(0);
  }));
  posted = true;
  ASSERT_TRUE(m_recorder.WaitForCount(kChain));
  // The last step has returned.
  ASSERT_TRUE(RunOnLoop(m_thread, [] {}));
  std::vector<int> expected(kChain);
  for (int i = 0; i < kChain; ++i) expected[i] = i;
  EXPECT_EQ(expected, m_recorder.Entries());
  EXPECT_EQ(0, wakeUps.load());
}

// Posters on several threads at once, the loop taking the queue meanwhile:
// every task runs, each thread's in its posting order.
TEST_F(SocketThreadTest, ConcurrentPostersAllRunInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  std::vector<std::vector<int>> ran(kThreads);
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        m_thread->PostClosure(FROM_HERE, [&, t, i] {
                             ran[t].push_back(i);
                             count.fetch_add(1);
                           });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(RunOnLoop(m_thread, [] {}));
  ASSERT_EQ(kThreads * kPosts, count.load());
  std::vector<int> expected(kPosts);
  for (int i = 0; i < kPosts; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expected, ran[t]) << "thread " << t;
}

TEST_F(SocketThreadTest, DelayedTasksRunInDueOrder) {
  m_clock = std::make_unique<testing_support::FakeClock>();
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 50), 50);
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 10), 10);
  m_thread->PostClosure(FROM_HERE, Record(&m_recorder, 0));
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(std::vector<int>({0}), m_recorder.Entries());

  m_clock->AdvanceMillis(9);
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(std::vector<int>({0}), m_recorder.Entries());
  m_clock->AdvanceMillis(1);
  ASSERT_TRUE(m_recorder.WaitForCount(2));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(std::vector<int>({0, 10}), m_recorder.Entries());

  m_clock->AdvanceMillis(40);
  ASSERT_TRUE(m_recorder.WaitForCount(3));
  EXPECT_EQ(std::vector<int>({0, 10, 50}), m_recorder.Entries());
}

// A loop with no delayed task has no use for the clock: jumps of a test
// clock leave it asleep; one with a task still wakes for it.
TEST_F(SocketThreadTest, ClockJumpsWakeTheLoopOnlyForADelayedTask) {
  m_clock = std::make_unique<testing_support::FakeClock>();
  std::atomic<int> wakeUpReads{0};
  ASSERT_TRUE(RunOnLoop(m_thread, [&] {
    m_thread->SetWakeStepHookForTesting([&](SocketThread::WakeStep at) {
      if (at == SocketThread::WakeStep::kWakeUpRead) ++wakeUpReads;
    });
  }));
  ASSERT_TRUE(SyncPasses(m_thread));
  const int before = wakeUpReads.load();
  for (int i = 0; i < 100; ++i) m_clock->AdvanceMillis(1);
  m_thread->PostClosure(FROM_HERE, Record(&m_recorder, 0));
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  // The post's own wake-up at most; a wake-up per jump would take several
  // reads (at most 16 bytes each).
  EXPECT_LE(wakeUpReads.load() - before, 1);

  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 5), 5);
  ASSERT_TRUE(SyncPasses(m_thread));
  m_clock->AdvanceMillis(5);
  ASSERT_TRUE(m_recorder.WaitForCount(2));
  ASSERT_TRUE(RunOnLoop(m_thread, [&] { m_thread->SetWakeStepHookForTesting(nullptr); }));
}

TEST_F(SocketThreadTest, EqualDueTimesRunInPostingOrderAndZeroDelayIsAPlainPost) {
  m_clock = std::make_unique<testing_support::FakeClock>();
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 1), 20);
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 2), 20);
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 3), 0);
  m_thread->PostClosure(FROM_HERE, Record(&m_recorder, 4));
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 5), 0);
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 7), 20);
  ASSERT_TRUE(m_recorder.WaitForCount(3));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(std::vector<int>({3, 4, 5}), m_recorder.Entries());
  m_clock->AdvanceMillis(20);
  ASSERT_TRUE(m_recorder.WaitForCount(6));
  EXPECT_EQ(std::vector<int>({3, 4, 5, 1, 2, 7}), m_recorder.Entries());
}

// Tasks that are overdue by the time the loop takes them still run in due
// order, not in the order their commands happen to be executed.
TEST_F(SocketThreadTest, OverdueTasksOfOneBatchRunInDueOrder) {
  m_clock = std::make_unique<testing_support::FakeClock>();
  WaitableEvent blocked(true), release(true);
  m_thread->PostClosure(FROM_HERE, [&] {
                       blocked.Set();
                       release.WaitForTimeout(kTimeoutMs);
                     });
  ASSERT_TRUE(blocked.WaitForTimeout(kTimeoutMs));
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 2), 2);
  m_thread->PostClosure(FROM_HERE, Record(&m_recorder, 0));
  m_thread->PostDelayedClosure(FROM_HERE, Record(&m_recorder, 1), 1);
  m_clock->AdvanceMillis(5);
  release.Set();
  ASSERT_TRUE(m_recorder.WaitForCount(3));
  EXPECT_EQ(std::vector<int>({0, 1, 2}), m_recorder.Entries());
}

TEST_F(SocketThreadTest, SuspendHoldsSocketCallbacksButRunsTasks) {
  DatagramPair& pair = m_pairs[0];
  CountingCallback& callback = m_callbacks[0];
  // A resume at count 0 changes nothing: the suspends below still count.
  m_thread->ResumeEvent();
  m_thread->SuspendEvent();
  m_thread->SuspendEvent();
  EXPECT_TRUE(m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead, &callback));
  pair.Write();
  m_thread->PostClosure(FROM_HERE, Record(&m_recorder, 1));
  ASSERT_TRUE(m_recorder.WaitForCount(1));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(0, callback.Reads());

  m_thread->ResumeEvent();
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(0, callback.Reads());

  m_thread->ResumeEvent();
  ASSERT_TRUE(callback.WaitForReads(1));
  EXPECT_EQ(pair.Handle(), callback.LastDescriptor());
}

TEST_F(SocketThreadTest, RegistrationRemovedDuringAPassGetsNoLaterCallbackInIt) {
  DatagramPair& first = m_pairs[0];
  DatagramPair& second = m_pairs[1];
  m_callbacks[0].m_onRead = [&](int fd) {
    Drain(fd);
    EXPECT_TRUE(m_thread->SetEvent(second.Handle(), 0, nullptr));
  };
  // Suspended, so that both become readable before the same poll.
  m_thread->SuspendEvent();
  m_thread->SetEvent(first.Handle(), SocketThread::kEventRead, &m_callbacks[0]);
  m_thread->SetEvent(second.Handle(), SocketThread::kEventRead, &m_callbacks[1]);
  ASSERT_TRUE(SyncPasses(m_thread));
  first.Write();
  second.Write();
  m_thread->ResumeEvent();
  ASSERT_TRUE(m_callbacks[0].WaitForReads(1));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(0, m_callbacks[1].Reads());
}

TEST_F(SocketThreadTest, RemovingOwnRegistrationInReadSkipsWriteCallback) {
  DatagramPair& pair = m_pairs[0];
  CountingCallback& callback = m_callbacks[0];
  callback.m_onRead = [&](int fd) {
    Drain(fd);
    m_thread->SetEvent(fd, 0, nullptr);
  };
  pair.Write();
  // Readable and writable in the same pass.
  m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead | SocketThread::kEventWrite,
                     &callback);
  ASSERT_TRUE(callback.WaitForReads(1));
  ASSERT_TRUE(SyncPasses(m_thread));
  EXPECT_EQ(0, callback.Writes());
  EXPECT_EQ(1, callback.Reads());
}

TEST_F(SocketThreadTest, RegistrationsMadeInACallbackTakeEffectNextPass) {
  constexpr int kCount = 40;
  std::vector<std::unique_ptr<DatagramPair>> pairs;
  std::vector<std::unique_ptr<CountingCallback>> callbacks;
  for (int i = 0; i < kCount; ++i) {
    pairs.push_back(std::make_unique<DatagramPair>());
    callbacks.push_back(std::make_unique<CountingCallback>());
    pairs.back()->Write();
  }
  m_callbacks[0].m_onRead = [&](int fd) {
    Drain(fd);
    // Enough new entries to make the poll array grow while it is walked.
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(m_thread->SetEvent(pairs[i]->Handle(), SocketThread::kEventRead,
                                     callbacks[i].get()));
    }
  };
  m_pairs[0].Write();
  m_thread->SetEvent(m_pairs[0].Handle(), SocketThread::kEventRead, &m_callbacks[0]);
  for (auto& callback : callbacks) ASSERT_TRUE(callback->WaitForReads(1));
  // Remove them before the callbacks go away.
  ASSERT_TRUE(RunOnLoop(m_thread, [&] {
    for (auto& pair : pairs) m_thread->SetEvent(pair->Handle(), 0, nullptr);
  }));
}

TEST_F(SocketThreadTest, SetEventResults) {
  CountingCallback& callback = m_callbacks[0];
  DatagramPair& pair = m_pairs[0];
  EXPECT_FALSE(m_thread->SetEvent(-1, SocketThread::kEventRead, &callback));
  EXPECT_FALSE(m_thread->IsCurrentThread());

  bool results[5] = {};
  ASSERT_TRUE(RunOnLoop(m_thread, [&] {
    results[0] = m_thread->IsCurrentThread();
    results[1] = m_thread->SetEvent(-1, SocketThread::kEventRead, &callback);
    results[2] = m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead, nullptr);
    results[3] = m_thread->SetEvent(pair.Handle(), 0, nullptr);
    results[4] = m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead, &callback);
  }));
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_TRUE(results[4]);

  // From another thread a registration without callback is accepted, then
  // changes nothing: the existing one still delivers.
  EXPECT_TRUE(m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead, nullptr));
  pair.Write();
  ASSERT_TRUE(callback.WaitForReads(1));
}

// Standard input may be closed, so a socket can get descriptor 0.
TEST_F(SocketThreadTest, DescriptorZeroIsAValidSocket) {
  DatagramPair& pair = m_pairs[0];
  CountingCallback& callback = m_callbacks[0];
  const int savedStdin = dup(0);
  ASSERT_EQ(0, dup2(pair.Handle(), 0));
  ASSERT_TRUE(m_thread->SetEvent(0, SocketThread::kEventRead, &callback));
  pair.Write();
  EXPECT_TRUE(callback.WaitForReads(1));
  EXPECT_EQ(0, callback.LastDescriptor());
  bool removed = false;
  ASSERT_TRUE(RunOnLoop(m_thread, [&] { removed = m_thread->SetEvent(0, 0, nullptr); }));
  EXPECT_TRUE(removed);
  if (savedStdin >= 0) {
    dup2(savedStdin, 0);
    close(savedStdin);
  } else {
    close(0);
  }
}

TEST_F(SocketThreadTest, LoopThreadCarriesTheName) {
  char name[32] = {};
  ASSERT_TRUE(RunOnLoop(m_thread, [&] { pthread_getname_np(pthread_self(), name, sizeof(name)); }));
  EXPECT_STREQ("SockThreadTest", name);
}

TEST_F(SocketThreadTest, StopFromAnotherThreadDropsUndueTasks) {
  std::atomic<int> laterRuns{0}, laterDeaths{0};
  std::atomic<int> dueRuns{0}, dueDeaths{0};
  std::atomic<int> afterRuns{0}, afterDeaths{0};
  // The loop is held so that the tasks and the stop arrive in one batch.
  WaitableEvent blocked(true), release(true);
  m_thread->PostClosure(FROM_HERE, [&] {
                       blocked.Set();
                       release.WaitForTimeout(kTimeoutMs);
                     });
  ASSERT_TRUE(blocked.WaitForTimeout(kTimeoutMs));
  m_thread->PostDelayedClosure(FROM_HERE, Tracked(&laterRuns, &laterDeaths), 60000);
  m_thread->PostClosure(FROM_HERE, Tracked(&dueRuns, &dueDeaths));
  m_thread->OnStopped();
  release.Set();
  EXPECT_TRUE(m_thread->Stop(false));
  EXPECT_TRUE(m_thread->IsStopped());
  EXPECT_EQ(0, laterRuns.load());
  EXPECT_EQ(1, laterDeaths.load());
  // Posted before the stop and already due: it ran.
  EXPECT_EQ(1, dueRuns.load());
  EXPECT_EQ(1, dueDeaths.load());

  // Nothing executes commands any more; the task dies with the thread.
  EXPECT_TRUE(m_thread->HasEnded());
  EXPECT_TRUE(m_thread->PostClosure(FROM_HERE, Tracked(&afterRuns, &afterDeaths)));
  EXPECT_EQ(0, afterDeaths.load());
  m_thread = nullptr;
  EXPECT_EQ(0, afterRuns.load());
  EXPECT_EQ(1, afterDeaths.load());
}

TEST_F(SocketThreadTest, CommandsAfterAStopInTheSameBatchNeverRun) {
  std::atomic<int> runs{0}, deaths{0};
  WaitableEvent blocked(true), release(true);
  m_thread->PostClosure(FROM_HERE, [&] {
                       blocked.Set();
                       release.WaitForTimeout(kTimeoutMs);
                     });
  ASSERT_TRUE(blocked.WaitForTimeout(kTimeoutMs));
  m_thread->OnStopped();
  m_thread->PostClosure(FROM_HERE, Tracked(&runs, &deaths));
  m_thread->SetEvent(m_pairs[0].Handle(), SocketThread::kEventRead, &m_callbacks[0]);
  m_pairs[0].Write();
  release.Set();
  SmartPointer<WaitableThread> loop = m_thread->GetWaitableThread();
  ASSERT_TRUE(loop->WaitForTimeout(kTimeoutMs));
  EXPECT_TRUE(m_thread->HasEnded());
  // Destroyed unrun when the loop ended, not kept for the thread object.
  EXPECT_EQ(0, runs.load());
  EXPECT_EQ(1, deaths.load());
  EXPECT_EQ(0, m_callbacks[0].Reads());
  m_thread = nullptr;
  EXPECT_EQ(0, runs.load());
  EXPECT_EQ(1, deaths.load());
}

// A pass hook runs on the loop after every pass until it is removed; a
// pass that runs posted work calls it, and none does after the removal.
TEST_F(SocketThreadTest, PassHooksRunOnTheLoopUntilRemoved) {
  SocketThread* thread = m_thread.get();
  int calls = 0;  // loop thread only
  bool onLoop = true;
  int hook = 0;
  ASSERT_TRUE(RunOnLoop(thread, [&] {
    hook = thread->AddPassHookForTesting([&] {
      ++calls;
      onLoop = onLoop && thread->IsCurrentThread();
    });
  }));
  ASSERT_TRUE(SyncPasses(thread));
  int seen = 0;
  ASSERT_TRUE(RunOnLoop(thread, [&] {
    seen = calls;
    thread->RemovePassHookForTesting(hook);
  }));
  EXPECT_GE(seen, 1);
  ASSERT_TRUE(SyncPasses(thread));
  int after = -1;
  ASSERT_TRUE(RunOnLoop(thread, [&] { after = calls; }));
  EXPECT_EQ(seen, after);
  EXPECT_TRUE(onLoop);
}

// WaitOnLoop sees state that only a socket callback changes, with nothing
// posted to the loop once the wait has begun, and removes its hook: a later
// wait for something that never holds ends at its bound.
TEST_F(SocketThreadTest, WaitOnLoopSeesStateChangedBySocketCallbacks) {
  DatagramPair& pair = m_pairs[0];
  CountingCallback& callback = m_callbacks[0];
  int reads = 0;  // loop thread only
  callback.m_onRead = [&](int descriptor) {
    Drain(descriptor);
    ++reads;
  };
  ASSERT_TRUE(m_thread->SetEvent(pair.Handle(), SocketThread::kEventRead, &callback));
  ASSERT_TRUE(SyncPasses(m_thread));
  std::thread writer([&] {
    pair.Write();
    pair.Write();
  });
  EXPECT_TRUE(testing_support::WaitOnLoop(m_thread.get(), [&] { return reads >= 1; }));
  writer.join();
  EXPECT_FALSE(testing_support::WaitOnLoop(m_thread.get(), [] { return false; }, 100));
  EXPECT_TRUE(testing_support::WaitOnLoop(m_thread.get(), [&] { return reads >= 1; }));
}

// A closure posted on the loop that is the last work before the loop
// sleeps: WaitOnLoop still sees what it changed.
TEST_F(SocketThreadTest, WaitOnLoopSeesStateChangedByTheLastPostedClosure) {
  SocketThread* thread = m_thread.get();
  bool posted = false;  // loop thread only
  bool changed = false;  // loop thread only
  EXPECT_TRUE(testing_support::WaitOnLoop(thread, [&] {
    if (!posted) {
      posted = true;
      thread->PostClosure(FROM_HERE, [&] { changed = true; });
    }
    return changed;
  }));
}

TEST(SocketThreadLifetimeTest, LastReferenceDroppedOnTheLoopThread) {
  SmartPointer<SocketThread> thread = SocketThread::Create("SockThreadLast");
  ASSERT_TRUE(thread->Start());
  SmartPointer<WaitableThread> loop = thread->GetWaitableThread();
  WaitableEvent blocked(true), release(true);
  thread->PostClosure(FROM_HERE, [&] {
                     blocked.Set();
                     release.WaitForTimeout(kTimeoutMs);
                   });
  ASSERT_TRUE(blocked.WaitForTimeout(kTimeoutMs));
  thread->OnStopped();
  thread = nullptr;  // the running loop now holds the only references
  release.Set();
  // The thread object is destroyed on its own thread; it must not wait for
  // itself.
  EXPECT_TRUE(loop->WaitForTimeout(kTimeoutMs));
}

class ExposedSocketThread : public SocketThreadPoll {
 public:
  using SocketThreadPoll::SocketThreadPoll;
  int CommandHandle() const { return GetCommandHandle(); }
};

TEST(SocketThreadPipeTest, BrokenWakeUpPairIsRebuilt) {
  testing_support::LogCapture capture;
  SmartPointer<ExposedSocketThread> thread(new ExposedSocketThread("SockThreadPipe"));
  const int command = thread->CommandHandle();
  ASSERT_GE(command, 0);
  ASSERT_TRUE(thread->Start());
  Recorder recorder;
  ASSERT_TRUE(RunOnLoop(thread, [] {}));

  ASSERT_EQ(0, shutdown(command, SHUT_RDWR));
  // Its wake-up may go into the broken pair; it must run all the same.
  thread->PostClosure(FROM_HERE, Record(&recorder, 1));
  ASSERT_TRUE(recorder.WaitForCount(1));
  thread->PostClosure(FROM_HERE, Record(&recorder, 2));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_TRUE(capture.Contains("WARNING! SocketThreadPoll command pipe broken. Try to rebuild it."));
  EXPECT_TRUE(thread->Stop(false));
}

}  // namespace
}  // namespace quorvex
