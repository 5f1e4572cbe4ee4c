#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/Socket.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "base/thread/Thread.h"

namespace quorvex {

// Implemented by every object that registers a descriptor with a socket
// thread. The registration holds a plain pointer: remove it (mask 0) before
// the object goes away.
class SocketThreadCallback {
 public:
  virtual void OnSocketThreadRead(int descriptor) = 0;
  virtual void OnSocketThreadWrite(int descriptor) { (void)descriptor; }
  virtual void OnSocketThreadExcept(int descriptor) { (void)descriptor; }
  // The reference-counted object behind the registration, or null. The loop
  // holds a reference on it while its handlers run, so that a last release
  // on another thread meanwhile leaves the destruction to the loop, after
  // them; an object whose last reference is already gone is being destroyed
  // and gets no further events.
  virtual const SmartObjectBase* GetDispatchOwner() const { return nullptr; }

 protected:
  ~SocketThreadCallback() = default;
};

void NotifySocketThreadRead(SocketThreadCallback* callback, int descriptor);
void NotifySocketThreadWrite(SocketThreadCallback* callback, int descriptor);
void NotifySocketThreadExcept(SocketThreadCallback* callback, int descriptor);

// A named thread running a poll loop over registered non-blocking
// descriptors and the closures posted to it; a TaskRunner like any other.
// Any thread may post, set events, suspend and resume; the loop's own
// thread runs everything posted. Reference counted: the loop holds a
// reference while it runs, Stop ends it. When the loop ends it destroys
// unrun, on its own thread, whatever is still queued (closures a stop cut
// off included); what is posted after that is destroyed unrun with the
// thread object. Other threads reach the loop only
// through a locked command queue and a wake-up datagram pair; the loop itself
// blocks on nothing but poll. A post writes its wake-up without a lock, and
// only when none is pending since the loop last took the queue; a post from
// the loop's own thread writes none. Delays run on the monotonic
// platform::Clock.
class SocketThread : public Thread, public TaskRunner {
 public:
  // Event mask bits of SetEvent.
  static constexpr int kEventRead = 1;
  static constexpr int kEventWrite = 2;
  static constexpr int kEventExcept = 4;

  struct CommandPacket {
    enum Kind { kStop = 0, kSetEvent = 1, kRunTask = 2, kSuspend = 3, kResume = 4 };
    int kind = kStop;
    int descriptor = -1;                     // kSetEvent
    int mask = 0;                            // kSetEvent
    SocketThreadCallback* callback = nullptr;  // kSetEvent
    Closure closure;                         // kRunTask
    int64_t due = 0;                         // kRunTask: Clock milliseconds
  };

  // A closure waiting in the loop's queue. Earliest due first; equal due
  // times in queuing order.
  struct QueuedTask {
    Closure closure;
    int64_t due;
    uint32_t sequence;
  };

  // A new poll-loop thread carrying name; not started yet (call Start).
  static SmartPointer<SocketThread> Create(const char* name);

  ~SocketThread() override;

  // Registers, changes or (mask 0) removes the descriptor's registration. On
  // the loop's thread it acts at once and returns the result; from any other
  // thread it is queued and returns true. A negative descriptor gives false.
  virtual bool SetEvent(int descriptor, int mask, SocketThreadCallback* callback);
  // An empty closure gives false.
  bool PostClosure(const CallerInfo& from, Closure closure) override;
  bool PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs) override;
  // While suspended the loop keeps running tasks and commands, but socket
  // callbacks wait until as many resumes have arrived.
  virtual bool SuspendEvent();
  virtual bool ResumeEvent();
  // Loop thread only.
  virtual bool UpdateSocketEvent(int descriptor, int mask, SocketThreadCallback* callback) = 0;

  // Asks the loop to end; Thread::Stop calls it.
  void OnStopped() override;

  // True on the loop's own thread (from Setup through Cleanup).
  bool IsCurrentThread() const override;
  // True once the loop has ended (from the start of Cleanup until a new
  // start): nothing posted from then on runs. A closure posted before this
  // turned true has run or is destroyed by the end of the loop; one posted
  // after, found true right after its post, waits for the thread object's
  // destruction.
  bool HasEnded() const { return m_ended.load(std::memory_order_acquire); }

  // Wake-up bytes written by posts (not by clock advances).
  int GetWakeUpCountForTesting() const { return m_wakeUpCount.load(std::memory_order_relaxed); }

  // The steps of taking posted commands, in order, once the wake-up pair is
  // readable.
  enum class WakeStep { kWakeUpRead, kPendingCleared, kCommandsTaken };
  // Test seam, loop thread only: hook runs on the loop at each step, so that
  // a test can post from another thread in every window between them. An
  // empty function removes it.
  void SetWakeStepHookForTesting(std::function<void(WakeStep)> hook);

  // Test seam, loop thread only: hook runs on the loop after every pass
  // (posted work and socket callbacks done) until it is removed by the id
  // returned. A hook must not add or remove hooks.
  int AddPassHookForTesting(std::function<void()> hook);
  void RemovePassHookForTesting(int id);

 protected:
  explicit SocketThread(const char* name);

  // Keeps the thread object alive while the loop runs.
  void Setup() override;
  // Destroys the closures that never ran (queued, delayed, or still in the
  // command queue) and drops Setup's reference.
  void Cleanup() override;

  // Appends under the queue lock; wakes the loop when the queue was empty.
  void PostCommand(CommandPacket command);
  // Moves the whole command queue out (commands must be empty).
  void TakeCommands(std::vector<CommandPacket>& commands);
  // Executes in order until a stop command; what follows it goes back to the
  // front of the queue, to be destroyed unrun when the loop ends.
  void ExecutesCommands(std::vector<CommandPacket>& commands);
  void ScheduleTask(Closure closure, int64_t due);
  // Runs every due delayed task; the milliseconds until the next one, or -1.
  // Sets m_waitsForClock when that is more than 0.
  int RunScheduledTasks();
  // A fresh wake-up pair; false when it cannot be made.
  bool RebuildCommandPipe();
  int GetCommandHandle() const { return m_commandSocket.GetHandle(); }
  // Reads one wake-up datagram; false when the pair is broken.
  bool ReadWakeUp();
  // Takes the command queue after a wake-up: the pending wake-up is cleared
  // first, so that a post it does not take writes a new one.
  void TakeCommandsAfterWakeUp(std::vector<CommandPacket>& commands);
  // Runs the test hooks; the loop calls it in every pass once the posted
  // work due has run, before it waits.
  void RunPassHooks() {
    for (const auto& hook : m_passHooks) hook.second();
  }
  void RunWakeStepHook(WakeStep step) {
    if (m_wakeStepHook) m_wakeStepHook(step);
  }

  bool m_running = false;
  int m_suspendCount = 0;
  // Loop thread only: the loop's own thread queued a command without a
  // wake-up; the loop takes the queue before it next waits.
  bool m_selfPosted = false;

 private:
  struct LaterFirst {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const;
  };

  void WriteWakeUp(bool countIt);

  std::vector<std::pair<int, std::function<void()>>> m_passHooks;
  int m_lastPassHookId = 0;
  std::function<void(WakeStep)> m_wakeStepHook;

  // Owns the writing end of the wake-up pair. Writers use m_wakeDescriptor,
  // which keeps its number when the loop rebuilds the pair (the new end is
  // duplicated onto it), so that no write ever reaches a closed or reused
  // descriptor; -1 only while no pair could be made.
  Socket m_wakeSocket;
  std::atomic<int> m_wakeDescriptor{-1};
  // Set by the post that finds the queue empty and no wake-up pending: only
  // that post writes one. Cleared by the loop before it takes the queue.
  std::atomic<bool> m_wakePending{false};
  Socket m_commandSocket;
  // Swapped out whole by the loop, so posting allocates nothing once the
  // two vectors have grown.
  Lock m_queueLock;
  std::vector<CommandPacket> m_commandQueue GUARDED_BY(m_queueLock);
  // A heap under LaterFirst (std::push_heap / pop_heap, so that closures
  // move out of it).
  std::vector<QueuedTask> m_delayedTasks;
  // Tasks already due when scheduled, in (due, sequence) order: the common
  // undelayed post skips the heap. Entries before m_readyHead have run.
  std::vector<QueuedTask> m_readyTasks;
  size_t m_readyHead = 0;
  // The clock read once per command batch: every task in the batch was
  // posted before the batch was taken.
  int64_t m_batchNow = 0;
  uint32_t m_sequence = 0;
  std::atomic<int> m_wakeUpCount{0};
  std::atomic<bool> m_ended{false};
  int m_clockListener = 0;
  // True while the loop may sleep until a delayed task falls due: only
  // then does a jump of a test clock need to wake it. The loop sets it and
  // then reads the clock, the listener reads it after the clock moved, each
  // behind a full fence: either the loop sees the new time or the listener
  // sees the flag.
  std::atomic<bool> m_waitsForClock{false};
};

// The poll(2) implementation of the socket thread.
class SocketThreadPoll : public SocketThread {
 public:
  explicit SocketThreadPoll(const char* name);
  ~SocketThreadPoll() override;

  bool UpdateSocketEvent(int descriptor, int mask, SocketThreadCallback* callback) override;

 protected:
  uint32_t Main() override;

 private:
  struct SocketEvent {
    int mask;
    SocketThreadCallback* callback;
  };
  struct DeferredUpdate {
    int descriptor;
    int mask;
    SocketThreadCallback* callback;
  };

  void Dispatch(int ready);
  bool HasPendingRemoval(int descriptor) const;
  void RemovePollEntry(int descriptor);

  std::map<int, SocketEvent> m_registrations;
  std::vector<DeferredUpdate> m_deferredUpdates;
  bool m_dispatching = false;
  // The first entry is always the command socket.
  std::vector<pollfd> m_pollSet;
};

}  // namespace quorvex
