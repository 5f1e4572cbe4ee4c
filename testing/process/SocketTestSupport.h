#pragma once

// Helpers for tests that drive streams on a SocketThread from the test
// thread: running code on the loop, logging stream callbacks and loopback
// ports that refuse connections. The loop helpers are inline, so benches
// (which do not link the test support library) can use them too.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/TaskRunner.h"
#include "base/thread/WaitableEvent.h"
#include "testing/process/ThreadTestSupport.h"

namespace testing_support {

// Runs function on the socket thread and waits for it. The function usually
// refers to the caller's locals, so the wait never gives up while it may
// still run: past timeoutMs it says so and goes on waiting, and only a loop
// that is truly stuck (kHangMs) ends the process.
inline bool RunOnLoop(quorvex::SocketThread* thread, std::function<void()> function,
                      int timeoutMs = kDefaultWaitMs) {
  constexpr int kHangMs = 300000;
  auto done = std::make_shared<quorvex::WaitableEvent>(true);
  thread->PostClosure(FROM_HERE, [done, function] {
    function();
    done->Set();
  });
  if (done->WaitForTimeout(timeoutMs)) return true;
  std::fprintf(stderr, "RunOnLoop: the socket thread has not run the task after %d ms; still waiting\n",
               timeoutMs);
  if (done->WaitForTimeout(kHangMs)) return true;
  std::fprintf(stderr, "RunOnLoop: the socket thread is stuck\n");
  std::abort();
}

// Returns once everything posted before, and what that posted, has run.
inline bool SyncLoop(quorvex::SocketThread* thread) {
  return RunOnLoop(thread, [] {}) && RunOnLoop(thread, [] {}) && RunOnLoop(thread, [] {});
}

// Returns once the loop has finished the pass that ran everything posted
// before, socket dispatch included.
inline bool SyncPasses(quorvex::SocketThread* thread) {
  return RunOnLoop(thread, [] {}) && RunOnLoop(thread, [] {});
}

// Waits until predicate holds, checking it on the socket thread now and
// after every pass of its loop from then on: for state that changes on that
// thread, no change goes unseen and nothing polls. The predicate runs on the
// loop thread (it must not wait for that thread); timeoutMs is the bound
// only a hang reaches.
template <class Predicate>
bool WaitOnLoop(quorvex::SocketThread* thread, Predicate predicate, int timeoutMs = kDefaultWaitMs) {
  auto met = std::make_shared<Event>();
  int hook = 0;
  RunOnLoop(thread, [&] {
    if (predicate()) {
      met->Signal();
      return;
    }
    hook = thread->AddPassHookForTesting([met, &predicate] {
      if (!met->IsSet() && predicate()) met->Signal();
    });
  });
  const bool held = met->Wait(std::chrono::milliseconds(timeoutMs));
  if (hook != 0) {
    // Signalled when the removal has run, or when the closure dies unrun
    // because the loop has ended (its hooks then run no more).
    struct SignalOnDestruction {
      std::shared_ptr<Event> event;
      ~SignalOnDestruction() { event->Signal(); }
    };
    auto removed = std::make_shared<Event>();
    thread->PostClosure(FROM_HERE, [thread, hook, done = std::make_unique<SignalOnDestruction>(
                                                      SignalOnDestruction{removed})] {
      thread->RemovePassHookForTesting(hook);
    });
    removed->Wait();
  }
  return held;
}

// Connects stream to address and waits for the outcome: 0 when connected,
// the error code otherwise, -99999 when no outcome came within timeoutMs.
inline long ConnectAndWait(quorvex::SocketStream* stream, const quorvex::HostAddr& address,
                           int timeoutMs = kDefaultWaitMs) {
  class Outcome : public quorvex::SmartObjectBase {
   public:
    void Done(quorvex::SocketStream*, long result) {
      m_result = result;
      m_event.Set();
    }
    long Wait(int ms) { return m_event.WaitForTimeout(ms) ? m_result.load() : -99999; }

   private:
    quorvex::WaitableEvent m_event{true};
    std::atomic<long> m_result{0};
  };
  quorvex::SmartPointer<Outcome> outcome(new Outcome);
  const long result = stream->ConnectWithTimeout(address, timeoutMs,
                                                 quorvex::BindSmart(outcome, &Outcome::Done));
  return result == quorvex::SocketErrorCode::ERR_IO_PENDING ? outcome->Wait(timeoutMs) : result;
}

// One stream callback as it came.
struct StreamCallback {
  std::string tag;
  long result;
  quorvex::SocketStream* stream;
  int state;
  bool onSocketThread;
  // The stream itself, for RecordAndKeep (an accepted stream lives on here).
  quorvex::SmartPointer<quorvex::SocketStream> kept = nullptr;
};

class CallbackLog : public WaitableLog<StreamCallback> {
 public:
  using Entry = StreamCallback;
  // "tag:result" per callback.
  std::vector<std::string> Summary() const;
};

// A callback that logs itself, then runs then.
quorvex::SocketStreamCallback Record(
    CallbackLog* log, const std::string& tag = "",
    std::function<void(quorvex::SocketStream*, long)> then = {});
// The same, also keeping a reference to the stream in the entry.
quorvex::SocketStreamCallback RecordAndKeep(CallbackLog* log, const std::string& tag);

// Counts the bytes a stream reports sent and received.
class CountingProfiler : public quorvex::SocketStream::Profiler {
 public:
  void OnSocketStreamSend(quorvex::SocketStream*, unsigned long bytes) override { sent += bytes; }
  void OnSocketStreamRecv(quorvex::SocketStream*, unsigned long bytes) override { received += bytes; }
  std::atomic<unsigned long> sent{0};
  std::atomic<unsigned long> received{0};
};

// A loopback TCP port that was free a moment ago (0 when none was found).
unsigned short FreeLoopbackPort();

// A loopback port bound but not listening: connects to it are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short Port() const { return m_port; }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// A loopback listener on address ("127.0.0.x") that never accepts: connects
// complete through the backlog, and then nothing is ever said. Port is 0
// when it could not be made.
class MuteListener {
 public:
  explicit MuteListener(const char* address);
  ~MuteListener();
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  unsigned short Port() const { return m_port; }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

}  // namespace testing_support
