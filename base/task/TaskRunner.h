#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"

namespace platform {
class SerialQueue;
}

namespace quorvex {

// Where a task was posted from; kept for diagnostics only.
struct CallerInfo {
  CallerInfo() = default;
  CallerInfo(const char* file, int32_t line) : file(file), line(line) {}
  const char* file = nullptr;
  int32_t line = 0;
};

#define FROM_HERE ::quorvex::CallerInfo(__FILE__, __LINE__)

// Queues closures and runs them one at a time, in posting order among those
// due. Implemented by the main thread's runner, the named serial runners and
// every SocketThread. A refused post (false) destroys the closure unrun, on
// the calling thread; a runner that stops with closures queued destroys them
// unrun.
class TaskRunner : public CommonBase {
 public:
  virtual ~TaskRunner() = default;
  // An empty closure is refused (false).
  virtual bool PostClosure(const CallerInfo& from, Closure closure) = 0;
  virtual bool PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs) = 0;
  // True when called from work running on this runner (for the main runner:
  // on the main thread).
  virtual bool IsCurrentThread() const = 0;

  // Cached main-thread runner; filled at program load on the main thread.
  static std::atomic<TaskRunner*> s_mainTaskRunner;
  // The cached main runner; on the main thread it fills the cache, elsewhere
  // it returns null while the cache is empty.
  static TaskRunner* GetMainTaskRunner();
  // The main-thread runner, created on first use.
  static TaskRunner* GetTaskRunner();
  // False (closure destroyed unrun) when there is no main runner yet.
  static bool PostClosureInMainThread(const CallerInfo& from, Closure closure);
  static bool PostDelayedClosureInMainThread(const CallerInfo& from, Closure closure,
                                             uint32_t delayMs);
};

// Deletes object on runner (a TaskRunner or a SocketThread, by pointer or
// SmartPointer). When the runner drops the closure unrun (it was stopped),
// the object is deleted wherever the closure is destroyed rather than leaked.
template <class Runner, class T>
bool DeleteSoon(const CallerInfo& from, const Runner& runner, T* object) {
  if (!object) return true;
  return runner->PostClosure(from, [owned = std::unique_ptr<T>(object)]() mutable { owned.reset(); });
}
template <class Runner, class T>
bool DeleteSoon(const Runner& runner, T* object) {
  return DeleteSoon(CallerInfo(), runner, object);
}

// A runner on its own named serial queue; reference counted. Any thread may
// post; work runs on the queue's one thread; the last reference (queued
// work holds one each) destroys it.
class ThreadTaskRunner : public TaskRunner, public SmartObjectBase {
 public:
  // Runs the closure before the next ordinary closure of this runner starts;
  // never interrupts a running one. Front closures keep their posting order.
  virtual bool PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure) = 0;

  // Any thread but the runner's own. When the runner is idle (nothing
  // running or ready), it starts nothing until ReleaseHold and the call
  // returns true, without waking the runner's thread; otherwise false. One
  // hold at a time; closures posted meanwhile run after it, in their order.
  virtual bool TryHoldIdle() = 0;
  virtual void ReleaseHold() = 0;

  static SmartPointer<ThreadTaskRunner> Create(const char* name);
};

// The main thread's runner: closures run on the main run loop. One per
// process, never destroyed.
class IOSMainTaskRunnerImpl : public TaskRunner {
 public:
  static IOSMainTaskRunnerImpl* Instance();

  bool PostClosure(const CallerInfo& from, Closure closure) override;
  bool PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs) override;
  bool IsCurrentThread() const override;

 private:
  IOSMainTaskRunnerImpl() = default;
};

// A named serial runner. Every queued unit holds a reference on the runner,
// so it outlives its creator's reference until the last unit has run.
class IOSThreadTaskRunnerImpl : public ThreadTaskRunner {
 public:
  explicit IOSThreadTaskRunnerImpl(const char* name);
  ~IOSThreadTaskRunnerImpl() override;

  bool PostClosure(const CallerInfo& from, Closure closure) override;
  bool PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs) override;
  bool PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure) override;
  bool TryHoldIdle() override;
  void ReleaseHold() override;
  bool IsCurrentThread() const override;

 private:
  // Body of every unit posted by PostClosure / PostDelayedClosure.
  void RunQueued(Closure& closure);
  // Drains the front-of-queue list; the first step of every queued unit.
  void RunPriorityClosures();

  std::unique_ptr<platform::SerialQueue> m_queue;
  Lock m_lock;
  std::deque<Closure> m_frontClosures GUARDED_BY(m_lock);
  // Read without the lock as a fast path; set and cleared under it.
  std::atomic<bool> m_hasFrontClosures{false};
};

}  // namespace quorvex
