#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "base/Closure.h"
#include "base/Lock.h"
#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"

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

// Queues tasks and runs them one at a time.
class TaskRunner : public CommonBase {
 public:
  // A unit of posted work. Once posted it belongs to the runner, which runs it
  // at most once and deletes it right after Run returns.
  class Task : public CommonBase {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
    // Turns a later Run into nothing; the task is still run and deleted.
    virtual void Cancel() {}

    const CallerInfo& GetCallerInfo() const { return m_callerInfo; }
    void SetCallerInfo(const CallerInfo& info) { m_callerInfo = info; }

   private:
    CallerInfo m_callerInfo;
  };

  virtual ~TaskRunner() = default;
  virtual bool Run() = 0;
  // A null task is refused (false).
  virtual bool PostTask(const CallerInfo& from, Task* task) = 0;
  virtual bool Quit() = 0;
  virtual bool PostDelayedTask(const CallerInfo& from, Task* task, uint32_t delayMs) = 0;
  // The task whose Run is executing on this runner; read it on the runner's
  // own thread.
  virtual Task* GetRunningTask() = 0;
  // True when called from a task running on this runner (for the main
  // runner: on the main thread).
  virtual bool IsCurrentThread() = 0;

  // The closure form of PostTask / PostDelayedTask. A refused post (false)
  // destroys the closure unrun, on the calling thread.
  bool PostClosure(const CallerInfo& from, Closure closure);
  bool PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs);

  // Cached main-thread runner; filled at program load on the main thread.
  static std::atomic<TaskRunner*> s_mainTaskRunner;
  // The cached main runner; on the main thread it fills the cache, elsewhere
  // it returns null while the cache is empty.
  static TaskRunner* GetMainTaskRunner();
  // The main-thread runner, created on first use.
  static TaskRunner* GetTaskRunner();
  // False (task not run, not deleted) when there is no main runner yet.
  static bool PostTaskInMainThread(const CallerInfo& from, Task* task);
  static bool PostDelayedTaskInMainThread(const CallerInfo& from, Task* task, uint32_t delayMs);
  static bool PostClosureInMainThread(const CallerInfo& from, Closure closure);
  static bool PostDelayedClosureInMainThread(const CallerInfo& from, Closure closure,
                                             uint32_t delayMs);
};

// The task that carries a posted closure, so a closure runs, cancels and
// reports its caller like any other task. Cancel may come from any thread;
// the closure is destroyed with the task, on the runner.
class ClosureTask : public TaskRunner::Task {
 public:
  explicit ClosureTask(Closure closure) : m_closure(std::move(closure)) {}
  void Run() override {
    if (!m_cancelled.load(std::memory_order_acquire) && m_closure) m_closure();
  }
  void Cancel() override { m_cancelled.store(true, std::memory_order_release); }

 private:
  Closure m_closure;
  std::atomic<bool> m_cancelled{false};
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

// A runner on its own named serial queue; reference counted.
class ThreadTaskRunner : public TaskRunner, public SmartObjectBase {
 public:
  // Runs the task before the next ordinary task of this runner starts; never
  // interrupts a running task. Front tasks keep their posting order.
  virtual bool PostTaskAtFrontOfQueue(const CallerInfo& from, Task* task) = 0;
  bool PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure);

  // Any thread but the runner's own. When the runner is idle (no task
  // running or ready), it starts no task until ReleaseHold and the call
  // returns true, without waking the runner's thread; otherwise false. One
  // hold at a time; tasks posted meanwhile run after it, in their order.
  virtual bool TryHoldIdle() = 0;
  virtual void ReleaseHold() = 0;

  static SmartPointer<ThreadTaskRunner> Create(const char* name);
};

// The main thread's runner: tasks run on the main run loop. One per process,
// never destroyed.
class IOSMainTaskRunnerImpl : public TaskRunner {
 public:
  static IOSMainTaskRunnerImpl* Instance();

  bool Run() override { return true; }
  bool PostTask(const CallerInfo& from, Task* task) override;
  bool Quit() override { return true; }
  bool PostDelayedTask(const CallerInfo& from, Task* task, uint32_t delayMs) override;
  Task* GetRunningTask() override { return m_runningTask; }
  bool IsCurrentThread() override;

 private:
  IOSMainTaskRunnerImpl() = default;
  void RunTask(Task* task);

  Task* m_runningTask = nullptr;
};

// A named serial runner. Every queued unit holds a reference on the runner,
// so it outlives its creator's reference until the last unit has run.
class IOSThreadTaskRunnerImpl : public ThreadTaskRunner {
 public:
  explicit IOSThreadTaskRunnerImpl(const char* name);
  ~IOSThreadTaskRunnerImpl() override;

  bool Run() override { return true; }
  bool PostTask(const CallerInfo& from, Task* task) override;
  bool Quit() override { return true; }
  bool PostDelayedTask(const CallerInfo& from, Task* task, uint32_t delayMs) override;
  Task* GetRunningTask() override { return m_runningTask.load(std::memory_order_relaxed); }
  bool PostTaskAtFrontOfQueue(const CallerInfo& from, Task* task) override;
  bool TryHoldIdle() override;
  void ReleaseHold() override;
  bool IsCurrentThread() override;

 private:
  // Body of every unit posted by PostTask / PostDelayedTask.
  void RunQueuedTask(Task* task);
  void RunTask(Task* task);
  // Drains the front-of-queue list; the first step of every queued unit.
  void RunPriorityTasks();

  std::unique_ptr<platform::SerialQueue> m_queue;
  std::atomic<Task*> m_runningTask{nullptr};
  Lock m_lock;
  std::list<Task*> m_frontTasks;
  // Read without the lock as a fast path; set and cleared under it.
  std::atomic<bool> m_hasFrontTasks{false};
};

}  // namespace quorvex
