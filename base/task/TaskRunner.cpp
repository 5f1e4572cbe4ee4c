#include "base/task/TaskRunner.h"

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

bool TaskRunner::PostClosureInMainThread(const CallerInfo& from, Closure closure) {
  TaskRunner* runner = GetMainTaskRunner();
  if (!runner) return false;
  // The main thread's own runner only hands the closure to the main loop:
  // done here, without the call through the runner.
  if (runner == IOSMainTaskRunnerImpl::Instance()) {
    if (!closure) return false;
    platform::RunLoop::Main().Post(std::move(closure));
    return true;
  }
  return runner->PostClosure(from, std::move(closure));
}

bool TaskRunner::PostDelayedClosureInMainThread(const CallerInfo& from, Closure closure,
                                                uint32_t delayMs) {
  TaskRunner* runner = GetMainTaskRunner();
  return runner && runner->PostDelayedClosure(from, std::move(closure), delayMs);
}

SmartPointer<ThreadTaskRunner> ThreadTaskRunner::Create(const char* name) {
  return SmartPointer<ThreadTaskRunner>(new IOSThreadTaskRunnerImpl(name ? name : ""));
}

// Main-thread runner.

IOSMainTaskRunnerImpl* IOSMainTaskRunnerImpl::Instance() {
  static IOSMainTaskRunnerImpl* instance = new IOSMainTaskRunnerImpl;
  return instance;
}

bool IOSMainTaskRunnerImpl::PostClosure(const CallerInfo&, Closure closure) {
  if (!closure) return false;
  platform::RunLoop::Main().Post(std::move(closure));
  return true;
}

bool IOSMainTaskRunnerImpl::PostDelayedClosure(const CallerInfo&, Closure closure,
                                               uint32_t delayMs) {
  if (!closure) return false;
  platform::RunLoop::Main().PostDelayed(std::move(closure), delayMs);
  return true;
}

bool IOSMainTaskRunnerImpl::IsCurrentThread() const { return platform::RunLoop::IsMainThread(); }

// Named serial runner.

IOSThreadTaskRunnerImpl::IOSThreadTaskRunnerImpl(const char* name)
    : m_queue(std::make_unique<platform::SerialQueue>(name)) {}

// The front list is empty here: each front closure's own unit held a
// reference until it had drained the list.
IOSThreadTaskRunnerImpl::~IOSThreadTaskRunnerImpl() = default;

bool IOSThreadTaskRunnerImpl::PostClosure(const CallerInfo&, Closure closure) {
  if (!closure) return false;
  AddRef();
  m_queue->Post([this, closure = std::move(closure)]() mutable { RunQueued(closure); });
  return true;
}

bool IOSThreadTaskRunnerImpl::PostDelayedClosure(const CallerInfo&, Closure closure,
                                                 uint32_t delayMs) {
  if (!closure) return false;
  AddRef();
  m_queue->PostDelayed([this, closure = std::move(closure)]() mutable { RunQueued(closure); },
                       delayMs);
  return true;
}

bool IOSThreadTaskRunnerImpl::PostClosureAtFrontOfQueue(const CallerInfo&, Closure closure) {
  if (!closure) return false;
  {
    ScopeLocker locker(m_lock);
    m_frontClosures.push_back(std::move(closure));
    m_hasFrontClosures.store(true, std::memory_order_release);
  }
  AddRef();
  // Runs the list itself in case every other unit already passed its drain.
  m_queue->Post([this] {
    RunPriorityClosures();
    Release();
  });
  return true;
}

// Front closures always have a unit of their own on the queue, so an idle
// queue means an idle runner.
bool IOSThreadTaskRunnerImpl::TryHoldIdle() { return m_queue->TryHoldIdle(); }

void IOSThreadTaskRunnerImpl::ReleaseHold() { m_queue->ReleaseHold(); }

bool IOSThreadTaskRunnerImpl::IsCurrentThread() const { return m_queue->IsCurrent(); }

void IOSThreadTaskRunnerImpl::RunQueued(Closure& closure) {
  RunPriorityClosures();
  {
    // Captures go before the runner's reference does.
    Closure run = std::move(closure);
    run();
  }
  // May destroy the runner (and its queue) from the queue's own thread.
  Release();
}

void IOSThreadTaskRunnerImpl::RunPriorityClosures() {
  if (!m_hasFrontClosures.load(std::memory_order_acquire)) return;
  // One closure at a time is taken off under the lock and run outside it, so
  // posters on other threads never wait for a front closure to finish.
  // Closures appended meanwhile (also by a front closure) run in this pass.
  while (true) {
    Closure closure;
    {
      ScopeLocker locker(m_lock);
      if (m_frontClosures.empty()) {
        m_hasFrontClosures.store(false, std::memory_order_relaxed);
        return;
      }
      closure = std::move(m_frontClosures.front());
      m_frontClosures.pop_front();
    }
    closure();
  }
}

}  // namespace quorvex
