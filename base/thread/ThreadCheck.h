#pragma once

// Checked thread contracts. A method whose header says "main thread only",
// "socket thread only" or "<runner> only" states it in code with one of these;
// a call from the wrong thread aborts with the file, line and expected thread.
// Active in Debug and sanitizer builds; in an NDEBUG Release build they
// compile to nothing (the argument is not evaluated). One switch and one
// failure report with PLATFORM_MAIN_ONLY (platform/foundation/MainThread.h).

#include "platform/foundation/MainThread.h"

#define QV_THREAD_CHECKS_ENABLED PLATFORM_THREAD_CHECKS_ENABLED

namespace quorvex {
namespace internal {

[[noreturn]] inline void ThreadCheckFailed(const char* expected, const char* file, int line) {
  ::platform::ThreadCheckFailed(expected, file, line);
}
bool OnMainThreadForCheck();

// Null runners never match: a contract naming a runner that is gone fails.
template <class Runner>
bool OnRunnerForCheck(const Runner& runner) {
  return runner && runner->IsCurrentThread();
}

}  // namespace internal
}  // namespace quorvex

#if QV_THREAD_CHECKS_ENABLED
#define QV_ASSERT_MAIN_THREAD()                                                          \
  do {                                                                                   \
    if (!::quorvex::internal::OnMainThreadForCheck())                                    \
      ::quorvex::internal::ThreadCheckFailed("the main thread", __FILE__, __LINE__);     \
  } while (0)
#define QV_ASSERT_ON_RUNNER(runner)                                                      \
  do {                                                                                   \
    if (!::quorvex::internal::OnRunnerForCheck(runner))                                  \
      ::quorvex::internal::ThreadCheckFailed("runner " #runner, __FILE__, __LINE__);     \
  } while (0)
#define QV_ASSERT_ON_SOCKET_THREAD(socketThread)                                         \
  do {                                                                                   \
    if (!::quorvex::internal::OnRunnerForCheck(socketThread))                            \
      ::quorvex::internal::ThreadCheckFailed("socket thread " #socketThread, __FILE__,   \
                                             __LINE__);                                  \
  } while (0)
#else
#define QV_ASSERT_MAIN_THREAD() \
  do {                          \
  } while (0)
// The argument stays named but unevaluated, so a parameter used only in a
// check is not reported as unused in builds without checks.
#define QV_ASSERT_ON_RUNNER(runner) \
  do {                              \
    (void)sizeof(runner);           \
  } while (0)
#define QV_ASSERT_ON_SOCKET_THREAD(socketThread) \
  do {                                           \
    (void)sizeof(socketThread);                  \
  } while (0)
#endif
