#include "base/TaskRunner.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SerialQueue.h"

namespace quorvex {

std::atomic<TaskRunner*> TaskRunner::s_mainTaskRunner{nullptr};

namespace {
// Fills the main-runner cache at program load, which happens on the main thread.
[[maybe_unused]] const bool g_mainTaskRunnerCached = TaskRunner::GetMainTaskRunner() != nullptr;
}  // namespace

TaskRunner* TaskRunner::GetMainTaskRunner() {
  if (TaskRunner* runner = s_mainTaskRunner.load(std::memory_order_acquire)) return runner;
  if (!platform::RunLoop::IsMainThread()) return nullptr;
  TaskRunner* runner = GetTaskRunner();
  s_mainTaskRunner.store(runner, std::memory_order_release);
  return runner;
}

TaskRunner* TaskRunner::GetTaskRunner() { return IOSMainTaskRunnerImpl::Instance(); }

bool TaskRunner::PostTaskInMainThread(const CallerInfo& from, Task* task) {
  TaskRunner* runner = GetMainTaskRunner();
  return runner && runner->PostTask(from, task);
}

bool TaskRunner::PostDelayedTaskInMainThread(const CallerInfo& from, Task* task,
                                             uint32_t delayMs) {
  TaskRunner* runner = GetMainTaskRunner();
  return runner && runner->PostDelayedTask(from, task, delayMs);
}

bool TaskRunner::PostClosure(const CallerInfo& from, Closure closure) {
  if (!closure) return false;
  auto* task = new ClosureTask(std::move(closure));
  if (PostTask(from, task)) return true;
  delete task;
  return false;
}

bool TaskRunner::PostDelayedClosure(const CallerInfo& from, Closure closure, uint32_t delayMs) {
  if (!closure) return false;
  auto* task = new ClosureTask(std::move(closure));
  if (PostDelayedTask(from, task, delayMs)) return true;
  delete task;
  return false;
}

bool TaskRunner::PostClosureInMainThread(const CallerInfo& from, Closure closure) {
  TaskRunner* runner = GetMainTaskRunner();
  return runner && runner->PostClosure(from, std::move(closure));
}

bool TaskRunner::PostDelayedClosureInMainThread(const CallerInfo& from, Closure closure,
                                                uint32_t delayMs) {
  TaskRunner* runner = GetMainTaskRunner();
  return runner && runner->PostDelayedClosure(from, std::move(closure), delayMs);
}

bool ThreadTaskRunner::PostClosureAtFrontOfQueue(const CallerInfo& from, Closure closure) {
  if (!closure) return false;
  auto* task = new ClosureTask(std::move(closure));
  if (PostTaskAtFrontOfQueue(from, task)) return true;
  delete task;
  return false;
}

SmartPointer<ThreadTaskRunner> ThreadTaskRunner::Create(const char* name) {
  return SmartPointer<ThreadTaskRunner>(new IOSThreadTaskRunnerImpl(name ? name : ""));
}

// Main-thread runner.

IOSMainTaskRunnerImpl* IOSMainTaskRunnerImpl::Instance() {
  static IOSMainTaskRunnerImpl* instance = new IOSMainTaskRunnerImpl;
  return instance;
}

bool IOSMainTaskRunnerImpl::PostTask(const CallerInfo& from, Task* task) {
  if (!task) return false;
  task->SetCallerInfo(from);
  platform::RunLoop::Main().Post([this, task] { RunTask(task); });
  return true;
}

bool IOSMainTaskRunnerImpl::PostDelayedTask(const CallerInfo& from, Task* task,
                                            uint32_t delayMs) {
  if (!task) return false;
  task->SetCallerInfo(from);
  platform::RunLoop::Main().PostDelayed([this, task] { RunTask(task); }, delayMs);
  return true;
}

bool IOSMainTaskRunnerImpl::IsCurrentThread() { return platform::RunLoop::IsMainThread(); }

void IOSMainTaskRunnerImpl::RunTask(Task* task) {
  // A task may pump the main loop itself; the outer task is running again
  // once the inner one returns.
  Task* outer = m_runningTask;
  m_runningTask = task;
  task->Run();
  m_runningTask = outer;
  delete task;
}

// Named serial runner.

IOSThreadTaskRunnerImpl::IOSThreadTaskRunnerImpl(const char* name)
    : m_queue(std::make_unique<platform::SerialQueue>(name)) {}

// The front list is empty here: each front task's own unit held a reference
// until it had drained the list.
IOSThreadTaskRunnerImpl::~IOSThreadTaskRunnerImpl() = default;

bool IOSThreadTaskRunnerImpl::PostTask(const CallerInfo& from, Task* task) {
  if (!task) return false;
  task->SetCallerInfo(from);
  AddRef();
  m_queue->Post([this, task] { RunQueuedTask(task); });
  return true;
}

bool IOSThreadTaskRunnerImpl::PostDelayedTask(const CallerInfo& from, Task* task,
                                              uint32_t delayMs) {
  if (!task) return false;
  task->SetCallerInfo(from);
  AddRef();
  m_queue->PostDelayed([this, task] { RunQueuedTask(task); }, delayMs);
  return true;
}

bool IOSThreadTaskRunnerImpl::PostTaskAtFrontOfQueue(const CallerInfo& from, Task* task) {
  if (!task) return false;
  task->SetCallerInfo(from);
  {
    ScopeLocker locker(m_lock);
    m_frontTasks.push_back(task);
    m_hasFrontTasks.store(true, std::memory_order_release);
  }
  AddRef();
  // Runs the list itself in case every other unit already passed its drain.
  m_queue->Post([this] {
    RunPriorityTasks();
    Release();
  });
  return true;
}

// Front tasks always have a unit of their own on the queue, so an idle
// queue means an idle runner.
bool IOSThreadTaskRunnerImpl::TryHoldIdle() { return m_queue->TryHoldIdle(); }

void IOSThreadTaskRunnerImpl::ReleaseHold() { m_queue->ReleaseHold(); }

bool IOSThreadTaskRunnerImpl::IsCurrentThread() { return m_queue->IsCurrent(); }

void IOSThreadTaskRunnerImpl::RunQueuedTask(Task* task) {
  RunPriorityTasks();
  RunTask(task);
  // May destroy the runner (and its queue) from the queue's own thread.
  Release();
}

void IOSThreadTaskRunnerImpl::RunTask(Task* task) {
  m_runningTask.store(task, std::memory_order_relaxed);
  task->Run();
  m_runningTask.store(nullptr, std::memory_order_relaxed);
  delete task;
}

void IOSThreadTaskRunnerImpl::RunPriorityTasks() {
  if (!m_hasFrontTasks.load(std::memory_order_acquire)) return;
  // One task at a time is taken off under the lock and run outside it, so
  // posters on other threads never wait for a front task to finish. Tasks
  // appended meanwhile (also by a front task) run in this same pass.
  while (true) {
    Task* task;
    {
      ScopeLocker locker(m_lock);
      if (m_frontTasks.empty()) {
        m_hasFrontTasks.store(false, std::memory_order_relaxed);
        return;
      }
      task = m_frontTasks.front();
      m_frontTasks.pop_front();
    }
    RunTask(task);
  }
}

}  // namespace quorvex
