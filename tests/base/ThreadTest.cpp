/*
 * Tests the two thread layers: WaitableThread, which runs a plain function, and Thread, whose
 * subclasses supply Setup, Main, Cleanup and OnStopped. Probe and RecordingThread note what
 * happened on the new thread and use events to hold it at a known point until the test lets it go
 * on. Waits have a long timeout, so a broken build fails instead of hanging. A fixture swaps the
 * thread-creation function for one that fails, to cover start errors in both layers.
 */
#include "base/thread/Thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

// One minute: far longer than a healthy run needs, so reaching it means that the event never came.
constexpr uint32_t kLongTimeoutMs = 60000;

std::string CurrentThreadName() {
  // Zeroed, so the result is an empty string if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// What a raw thread function saw on its own thread.
struct Probe {
  // Keeps ProbeFunction from returning, so the test can look at a thread that is certain to be
  // running. Setting it before Start makes the function run straight through.
  WaitableEvent release{true};
  WaitableEvent running{true};
  std::atomic<bool> ran{false};
  std::string name;
  // Starts with the opposite of the expected answer, as isCurrent does, so a function that never
  // ran cannot satisfy the checks.
  bool inMainThread = true;
  bool isCurrent = false;
  // Stays null unless a test fills it in, in which case isCurrent is computed.
  SmartPointer<WaitableThread> thread;
  std::mutex threadMutex;
};

uint32_t ProbeFunction(void* argument) {
  Probe* probe = static_cast<Probe*>(argument);
  probe->name = CurrentThreadName();
  probe->inMainThread = WaitableThread::InMainThread();
  {
    std::lock_guard<std::mutex> guard(probe->threadMutex);
    if (probe->thread) probe->isCurrent = probe->thread->IsCurrentThread();
  }
  probe->ran = true;
  // Set after the fields above are written, so a test that has waited for running can read them.
  probe->running.Set();
  probe->release.WaitForTimeout(kLongTimeoutMs);
  // Reaches the test as the thread's exit code.
  return 42;
}

TEST(WaitableThreadTest, RunsTheFunctionOnANamedThread) {
  Probe probe;
  SmartPointer<WaitableThread> thread =
      WaitableThread::CreateThread(ProbeFunction, &probe, "ProbeThreadWithALongName");
  {
    // Filled in before Start, because the thread function reads it as soon as it runs.
    std::lock_guard<std::mutex> guard(probe.threadMutex);
    probe.thread = thread;
  }
  // A thread that was created but not started is not running its function, yet it does not count
  // as terminated either.
  EXPECT_FALSE(thread->IsTerminated());
  EXPECT_FALSE(probe.ran);
  ASSERT_TRUE(thread->Start());
  // A second Start is refused and must leave the first run untouched, as the exit code and name
  // below confirm.
  EXPECT_FALSE(thread->Start());
  ASSERT_TRUE(probe.running.WaitForTimeout(kLongTimeoutMs));
  // A zero timeout only polls: the function is still held by release, so the answer is false.
  EXPECT_FALSE(thread->WaitForTimeout(0));
  EXPECT_FALSE(thread->IsCurrentThread());
  EXPECT_TRUE(WaitableThread::InMainThread());

  probe.release.Set();
  ASSERT_TRUE(thread->WaitForTimeout(kLongTimeoutMs));
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_TRUE(thread->Wait());
  EXPECT_EQ(thread->GetExitCode(), 42u);
  EXPECT_EQ(probe.name, "ProbeThreadWith");  // cut to 15 bytes
  EXPECT_FALSE(probe.inMainThread);
  EXPECT_TRUE(probe.isCurrent);
  EXPECT_FALSE(thread->IsCurrentThread());
  std::lock_guard<std::mutex> guard(probe.threadMutex);
  probe.thread = nullptr;
}

TEST(WaitableThreadTest, NameIsCutWithoutSplittingACharacter) {
  Probe probe;
  probe.release.Set();
  // 14 ASCII bytes, then a two-byte character that would straddle byte 15.
  SmartPointer<WaitableThread> thread =
      WaitableThread::CreateThread(ProbeFunction, &probe, "ABCDEFGHIJKLMN\xC3\xA9XYZ");
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->WaitForTimeout(kLongTimeoutMs));
  // Cutting at 15 bytes would keep C3 without its A9, half of a UTF-8 character, so the name ends
  // one byte earlier, at 14.
  EXPECT_EQ(probe.name, "ABCDEFGHIJKLMN");
}

// Threads end cooperatively: Terminate cannot stop a running thread.
TEST(WaitableThreadTest, TerminateLeavesARunningThreadRunning) {
  Probe probe;
  SmartPointer<WaitableThread> thread = WaitableThread::CreateThread(ProbeFunction, &probe, "T");
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(probe.running.WaitForTimeout(kLongTimeoutMs));
  // The 5 is the exit code asked for. It is not applied to a running thread, and it does not
  // replace 42 after a normal end either, as the last check shows.
  EXPECT_FALSE(thread->Terminate(5));
  EXPECT_FALSE(thread->IsTerminated());

  probe.release.Set();
  ASSERT_TRUE(thread->WaitForTimeout(kLongTimeoutMs));
  EXPECT_TRUE(thread->Terminate(5));
  EXPECT_EQ(thread->GetExitCode(), 42u);
}

TEST(WaitableThreadTest, TerminateBeforeStartMarksItTerminated) {
  Probe probe;
  SmartPointer<WaitableThread> thread = WaitableThread::CreateThread(ProbeFunction, &probe, "T");
  // With no thread running there is nothing to wait for: the object takes 3 as its exit code,
  // counts as terminated and refuses a later Start.
  EXPECT_TRUE(thread->Terminate(3));
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_TRUE(thread->WaitForTimeout(0));
  EXPECT_EQ(thread->GetExitCode(), 3u);
  EXPECT_FALSE(thread->Start());
  EXPECT_FALSE(probe.ran);
}

// The running thread holds its own reference: dropping the creator's pointer
// does not destroy the object under it (ASan would report it).
TEST(WaitableThreadTest, RunningThreadOutlivesItsCreatorsPointer) {
  Probe probe;
  SmartPointer<WaitableThread> thread = WaitableThread::CreateThread(ProbeFunction, &probe, "T");
  WaitableThread* raw = thread.get();
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(probe.running.WaitForTimeout(kLongTimeoutMs));
  // One reference is the test's, the other belongs to the running thread. Waiting for running
  // first makes sure that the thread is there and holding it.
  EXPECT_EQ(raw->GetRefCountForTesting(), 2);
  thread = nullptr;
  // Using raw is valid here because release is not set yet: the function cannot return, so the
  // thread keeps its reference. The test takes a reference again before it lets the thread go.
  EXPECT_EQ(raw->GetRefCountForTesting(), 1);
  // Still alive through the running thread's own reference.
  thread = raw;
  probe.release.Set();
  ASSERT_TRUE(thread->WaitForTimeout(kLongTimeoutMs));
  EXPECT_EQ(thread->GetExitCode(), 42u);
}

// Returns the error number as pthread_create does, without setting errno, and never calls the
// thread function.
int FailingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

class ThreadCreationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { WaitableThread::SetCreateFunctionForTesting(FailingCreate); }
  // Null puts the real creation function back. The replacement is static, so leaving it in place
  // would break the tests that follow.
  void TearDown() override { WaitableThread::SetCreateFunctionForTesting(nullptr); }
  // Collects log output for the whole test, so the text reported by a failed Start can be
  // searched.
  testing_support::LogCapture m_capture;
};

// A refused thread is reported, counts as terminated so that no waiter
// blocks, and gives up its own reference (the leak checker verifies it).
TEST_F(ThreadCreationFailureTest, WaitableThreadReportsAndWakesWaiters) {
  Probe probe;
  SmartPointer<WaitableThread> thread = WaitableThread::CreateThread(ProbeFunction, &probe, "T");
  EXPECT_FALSE(thread->Start());
  EXPECT_TRUE(m_capture.Contains("[ERROR::WaitableThread] Start() pthread_create error:" +
                                 std::to_string(EAGAIN)));
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_TRUE(thread->WaitForTimeout(kLongTimeoutMs));
  EXPECT_EQ(thread->GetRefCountForTesting(), 1);
  EXPECT_FALSE(probe.ran);
}

// Records every call with the thread it ran on. Main waits until OnStopped
// asks it to return (or returns at once when told to).
class RecordingThread : public Thread {
 public:
  RecordingThread(const char* name, std::atomic<int>* destroyed = nullptr)
      : Thread(name), m_destroyed(destroyed) {}
  ~RecordingThread() override {
    if (m_destroyed) ++*m_destroyed;
  }

  // Returns a copy made under the lock, so a test can look at the list while the thread is still
  // adding to it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
  }
  pthread_t OnStoppedThread() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_onStoppedThread;
  }
  pthread_t MainThread() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mainThread;
  }

  WaitableEvent mainEntered{true};
  WaitableEvent stopRequested{true};
  WaitableEvent cleanupDone{true};
  // This and the other settings are read by the new thread, so set them before Start.
  std::atomic<bool> returnAtOnce{false};
  std::atomic<bool> stopFromMain{false};
  // -1 until Main has called Stop, then 0 for false or 1 for true.
  std::atomic<int> stopFromMainResult{-1};
  // Cleanup lingers this long, so a Stop that returned early would be seen.
  uint32_t cleanupLingerMs = 0;

 protected:
  void Setup() override { Record("Setup"); }
  uint32_t Main() override {
    {
      // The inner block releases the mutex before Record locks it again; std::mutex is not
      // recursive, so holding it across that call would deadlock. OnStopped does the same.
      std::lock_guard<std::mutex> guard(m_mutex);
      m_mainThread = pthread_self();
    }
    Record("Main");
    // Set after both calls are recorded, so a test that waited for it finds Setup and Main in the
    // list.
    mainEntered.Set();
    // Stop calls OnStopped on this same thread, which sets stopRequested, so the wait on the next
    // line ends at once.
    if (stopFromMain) stopFromMainResult = Stop(false) ? 1 : 0;
    if (!returnAtOnce) stopRequested.WaitForTimeout(kLongTimeoutMs);
    return 9;
  }
  void Cleanup() override {
    // Nobody can signal this temporary event, so the wait is a plain pause. It comes before
    // Record, so a Stop that did not wait would return with "Cleanup" still absent.
    if (cleanupLingerMs) WaitableEvent(true).WaitForTimeout(cleanupLingerMs);
    Record("Cleanup");
    cleanupDone.Set();
  }
  void OnStopped() override {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_onStoppedThread = pthread_self();
    }
    Record("OnStopped");
    // Wakes Main; without it a stopped thread would sit in its wait until the timeout.
    stopRequested.Set();
  }

 private:
  void Record(const char* call) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(call);
  }

  std::atomic<int>* m_destroyed;
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
  pthread_t m_onStoppedThread{};
  pthread_t m_mainThread{};
};

using Calls = std::vector<std::string>;

TEST(ThreadTest, StopOnANeverStartedThreadFails) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Never"));
  EXPECT_FALSE(thread->Stop(false));
  EXPECT_FALSE(thread->Stop(true));
  EXPECT_TRUE(thread->Calls().empty());
  // Not having been started counts as stopped, even though both Stop calls report failure.
  EXPECT_TRUE(thread->IsStopped());
}

TEST(ThreadTest, StartTwiceStartsOnce) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Twice"));
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));
  // Kept to show that the refused second Start did not replace the underlying thread.
  SmartPointer<WaitableThread> first = thread->GetWaitableThread();
  EXPECT_FALSE(thread->Start());
  EXPECT_EQ(thread->GetWaitableThread(), first);
  EXPECT_TRUE(thread->Stop(false));
  EXPECT_EQ(thread->Calls(), (Calls{"Setup", "Main", "OnStopped", "Cleanup"}));
}

// Forced or not, Stop returns only once Cleanup ran; OnStopped runs on the
// caller's thread and Main on the new one.
TEST(ThreadTest, StopWaitsForCleanupAndCallsOnStoppedOnTheCaller) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    SmartPointer<RecordingThread> thread(new RecordingThread("Stopper"));
    thread->cleanupLingerMs = 50;
    ASSERT_TRUE(thread->Start());
    EXPECT_FALSE(thread->IsStopped());
    // Stop must not come before Main is under way, otherwise OnStopped could be recorded ahead of
    // "Main" and the fixed order below would not hold.
    ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));

    EXPECT_TRUE(thread->Stop(force));
    EXPECT_TRUE(thread->cleanupDone.IsSignaled());
    EXPECT_TRUE(thread->IsStopped());
    EXPECT_EQ(thread->Calls(), (Calls{"Setup", "Main", "OnStopped", "Cleanup"}));
    EXPECT_TRUE(pthread_equal(thread->OnStoppedThread(), pthread_self()));
    EXPECT_FALSE(pthread_equal(thread->MainThread(), pthread_self()));
    // The value returned by Main, carried through to the underlying thread's exit code.
    EXPECT_EQ(thread->GetWaitableThread()->GetExitCode(), 9u);
  }
}

TEST(ThreadTest, StopAfterMainReturnedSucceedsWithoutOnStopped) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Done"));
  thread->returnAtOnce = true;
  ASSERT_TRUE(thread->Start());
  // Waits for the end of the thread itself, so the Stop calls below find it finished and have
  // nobody to notify.
  ASSERT_TRUE(thread->GetWaitableThread()->WaitForTimeout(kLongTimeoutMs));
  EXPECT_TRUE(thread->Stop(false));
  EXPECT_TRUE(thread->Stop(true));
  EXPECT_EQ(thread->Calls(), (Calls{"Setup", "Main", "Cleanup"}));
}

TEST(ThreadTest, StoppedThreadCanStartAgain) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Again"));
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));
  ASSERT_TRUE(thread->Stop(false));
  SmartPointer<WaitableThread> first = thread->GetWaitableThread();

  // Both events are still set from the first run. Left that way, the wait below would prove
  // nothing, and the second Main would return without waiting for Stop.
  thread->mainEntered.Reset();
  thread->stopRequested.Reset();
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));
  EXPECT_NE(thread->GetWaitableThread(), first);
  EXPECT_TRUE(thread->Stop(false));
  // The list is not cleared between runs: four calls from each of the two runs make 8.
  EXPECT_EQ(thread->Calls().size(), 8u);
}

// A thread cannot wait for its own end: Stop from Main asks it to stop and
// returns false instead of blocking forever.
TEST(ThreadTest, StopFromTheThreadItselfDoesNotBlock) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Self"));
  thread->stopFromMain = true;
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->cleanupDone.WaitForTimeout(kLongTimeoutMs));
  // 0 shows that Stop was really called from Main and returned false; -1 would mean that it was
  // never reached.
  EXPECT_EQ(thread->stopFromMainResult.load(), 0);
  ASSERT_TRUE(thread->GetWaitableThread()->WaitForTimeout(kLongTimeoutMs));
  EXPECT_EQ(thread->Calls(), (Calls{"Setup", "Main", "OnStopped", "Cleanup"}));
}

// The running thread keeps its object alive; it is destroyed when the body
// ends after the creator dropped its pointer.
TEST(ThreadTest, RunningThreadHoldsItsObjectUntilItEnds) {
  std::atomic<int> destroyed{0};
  SmartPointer<RecordingThread> thread(new RecordingThread("Owner", &destroyed));
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));
  // Taken before the creator's pointer goes, because the end of the thread has to be waited for
  // without the RecordingThread.
  SmartPointer<WaitableThread> waitable = thread->GetWaitableThread();
  RecordingThread* raw = thread.get();
  thread = nullptr;
  EXPECT_EQ(destroyed.load(), 0);
  // The last use of raw: once Main is released, the thread can end and destroy the object at any
  // moment.
  raw->stopRequested.Set();
  ASSERT_TRUE(waitable->WaitForTimeout(kLongTimeoutMs));
  // The object must already be gone when the wait on its thread returns, so no further waiting is
  // done here.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ThreadCreationFailureTest, ThreadStartFailsAndCanBeRetried) {
  SmartPointer<RecordingThread> thread(new RecordingThread("Refused"));
  EXPECT_FALSE(thread->Start());
  EXPECT_TRUE(m_capture.Contains("[ERROR::WaitableThread] Start() pthread_create error:" +
                                 std::to_string(EAGAIN)));
  EXPECT_TRUE(thread->IsStopped());
  // The failed Start must give back the reference taken for the new thread; otherwise the object
  // would never be freed.
  EXPECT_EQ(thread->GetRefCountForTesting(), 1);
  // Unlike on a thread that was never started, Stop succeeds after a failed Start. No Setup or
  // OnStopped has run, so the list stays empty.
  EXPECT_TRUE(thread->Stop(false));
  EXPECT_TRUE(thread->Calls().empty());

  // Thread creation works again from here, and the same object must be able to start after its
  // earlier failure.
  WaitableThread::SetCreateFunctionForTesting(nullptr);
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(thread->mainEntered.WaitForTimeout(kLongTimeoutMs));
  EXPECT_TRUE(thread->Stop(false));
}

}  // namespace
}  // namespace quorvex
