#include "base/thread/Thread.h"

#include "base/system/PlatformUtil.h"
#include "platform/foundation/RunLoop.h"

namespace quorvex {

namespace {

std::atomic<WaitableThread::CreateFunction> g_createFunction{nullptr};

// The kernel keeps 15 bytes of a thread name; cut there without splitting a
// UTF-8 sequence.
std::string PlatformThreadName(const std::string& name) {
  constexpr size_t kMaxBytes = 15;
  if (name.size() <= kMaxBytes) return name;
  size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace

WaitableThread::WaitableThread(ThreadFunction function, void* argument, const char* name)
    : m_name(name ? name : ""), m_function(function), m_argument(argument) {}

// Nothing to stop here: while the thread runs it holds a reference on this
// object, so the destructor only ever runs after the thread has ended (or
// when it never started).
WaitableThread::~WaitableThread() = default;

SmartPointer<WaitableThread> WaitableThread::CreateThread(ThreadFunction function, void* argument,
                                                          const char* name) {
  return SmartPointer<WaitableThread>(new WaitableThread(function, argument, name));
}

void WaitableThread::SetCreateFunctionForTesting(CreateFunction create) {
  g_createFunction.store(create, std::memory_order_release);
}

bool WaitableThread::Start() {
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(m_startMutex);
    if (m_started) return false;
    m_started = true;
    // The running thread's own reference, dropped when its body ends.
    AddRef();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    CreateFunction create = g_createFunction.load(std::memory_order_acquire);
    pthread_t handle;
    err = create ? create(&handle, &attr, ThreadBody, this)
                 : pthread_create(&handle, &attr, ThreadBody, this);
    pthread_attr_destroy(&attr);
    if (err == 0) return true;
  }
  DebugStringPrintf("[ERROR::WaitableThread] Start() pthread_create error:%d", err);
  m_terminated.Set();
  Release();
  return false;
}

void* WaitableThread::ThreadBody(void* param) {
  WaitableThread* self = static_cast<WaitableThread*>(param);
  self->m_handle = pthread_self();
  self->m_hasHandle.store(true, std::memory_order_release);
  pthread_setname_np(pthread_self(), PlatformThreadName(self->m_name).c_str());

  if (self->m_function) {
    self->m_exitCode.store(self->m_function(self->m_argument), std::memory_order_release);
  }

  // The handle may be reused by a later thread once this one is gone.
  self->m_hasHandle.store(false, std::memory_order_release);
  self->m_terminated.Set();
  self->Release();
  return nullptr;
}

bool WaitableThread::Terminate(uint32_t exitCode) {
  if (IsTerminated()) return true;
  std::lock_guard<std::mutex> guard(m_startMutex);
  if (!m_started) {
    m_started = true;
    m_exitCode.store(exitCode, std::memory_order_release);
    m_terminated.Set();
    return true;
  }
  // Cancelling would unwind the thread wherever it stands, with locks held
  // and its references never released; it has to return by itself.
  return IsTerminated();
}

bool WaitableThread::Wait() { return m_terminated.Wait(); }

bool WaitableThread::WaitForTimeout(uint32_t ms) { return m_terminated.WaitForTimeout(ms); }

bool WaitableThread::IsTerminated() const { return m_terminated.IsSignaled(); }

bool WaitableThread::IsCurrentThread() const {
  return m_hasHandle.load(std::memory_order_acquire) && pthread_equal(m_handle, pthread_self());
}

bool WaitableThread::InMainThread() { return platform::RunLoop::IsMainThread(); }

Thread::Thread(const char* name) : m_name(name ? name : "") {}

Thread::~Thread() = default;

SmartPointer<WaitableThread> Thread::GetWaitableThread() const {
  std::lock_guard<std::mutex> guard(m_threadMutex);
  return m_thread;
}

bool Thread::Start() {
  bool stopped = true;
  if (!m_stopped.compare_exchange_strong(stopped, false, std::memory_order_acq_rel)) return false;
  // Released by the thread body once Cleanup ran.
  AddRef();
  SmartPointer<WaitableThread> thread =
      WaitableThread::CreateThread(ThreadFunction, this, m_name.c_str());
  {
    std::lock_guard<std::mutex> guard(m_threadMutex);
    m_thread = thread;
  }
  if (thread->Start()) return true;
  m_stopped.store(true, std::memory_order_release);
  Release();
  return false;
}

bool Thread::Stop([[maybe_unused]] bool force) {
  SmartPointer<WaitableThread> thread = GetWaitableThread();
  if (!thread) return false;
  if (thread->IsTerminated()) return true;
  OnStopped();
  if (thread->IsCurrentThread()) return false;
  // A running thread cannot be cancelled, so a forced stop also waits for
  // Main to return; the body has marked the thread stopped by then.
  return thread->Wait();
}

uint32_t Thread::ThreadFunction(void* param) {
  Thread* self = static_cast<Thread*>(param);
  self->Setup();
  uint32_t exitCode = self->Main();
  self->Cleanup();
  self->m_stopped.store(true, std::memory_order_release);
  self->Release();
  return exitCode;
}

}  // namespace quorvex
