#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

// A raw platform thread running one function. While the function runs the
// object holds a reference on itself, so a caller may drop its pointer at any
// time. Threads end cooperatively: a running thread is never cancelled.
class WaitableThread : public SmartObjectBase, public WaitableObject {
 public:
  using ThreadFunction = uint32_t (*)(void* argument);
  using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

  // The thread does not run until Start.
  static SmartPointer<WaitableThread> CreateThread(ThreadFunction function, void* argument,
                                                   const char* name);
  ~WaitableThread() override;

  // Creates the detached platform thread. False when it was started (or
  // terminated) before, or when the platform refuses: that failure is logged
  // and the thread counts as terminated, so waiters return.
  bool Start();
  // True when the thread has ended; a thread that was never started is marked
  // terminated with exitCode. A running thread cannot be cancelled: false, and
  // it keeps running.
  bool Terminate(uint32_t exitCode);
  bool Wait() override;
  bool WaitForTimeout(uint32_t ms) override;
  bool IsTerminated() const;
  bool IsCurrentThread() const;
  static bool InMainThread();

  const std::string& GetName() const { return m_name; }
  uint32_t GetExitCode() const { return m_exitCode.load(std::memory_order_acquire); }

  // Test hook standing in for pthread_create; null restores it.
  static void SetCreateFunctionForTesting(CreateFunction create);

 private:
  WaitableThread(ThreadFunction function, void* argument, const char* name);
  static void* ThreadBody(void* self);

  const std::string m_name;
  const ThreadFunction m_function;
  void* const m_argument;
  std::atomic<uint32_t> m_exitCode{0};
  // Written once by the thread itself before m_hasHandle is raised.
  pthread_t m_handle{};
  std::atomic<bool> m_hasHandle{false};
  WaitableEvent m_terminated{true};
  std::mutex m_startMutex;
  bool m_started = false;
};

// A named thread for subclasses: Setup, Main and Cleanup run on the new
// thread; OnStopped runs on the thread calling Stop and must make Main return.
class Thread : public SmartObjectBase {
 public:
  explicit Thread(const char* name);
  ~Thread() override;

  // False when already running or when the platform thread cannot be made.
  bool Start();
  // False when Start never ran (or when called on the thread itself, which
  // cannot wait for its own end). True at once when the thread has already
  // ended. Otherwise OnStopped, then waits until Main returned and Cleanup
  // ran; force cannot cut that short because threads are never cancelled.
  bool Stop(bool force);

  const std::string& GetName() const { return m_name; }
  SmartPointer<WaitableThread> GetWaitableThread() const;
  bool IsStopped() const { return m_stopped.load(std::memory_order_acquire); }

 protected:
  virtual uint32_t Main() = 0;
  virtual void Setup() {}
  virtual void Cleanup() {}
  virtual void OnStopped() {}

 private:
  static uint32_t ThreadFunction(void* self);

  mutable std::mutex m_threadMutex;
  SmartPointer<WaitableThread> m_thread;
  const std::string m_name;
  std::atomic<bool> m_stopped{true};
};

}  // namespace quorvex
