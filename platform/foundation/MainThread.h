#pragma once

// The one family of thread assertions. PLATFORM_THREAD_CHECKS_ENABLED is on
// in every build without NDEBUG and in every sanitizer build (whatever its
// optimisation), off in an NDEBUG Release build, where the checks compile to
// nothing. The engine's QV_ASSERT_* (base/thread/ThreadCheck.h) and its sequence
// checker share this switch and this failure report.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define PLATFORM_SANITIZER_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_SANITIZER_BUILD 1
#endif

#if !defined(NDEBUG) || defined(PLATFORM_SANITIZER_BUILD) || defined(QV_FORCE_THREAD_CHECKS)
#define PLATFORM_THREAD_CHECKS_ENABLED 1
#else
#define PLATFORM_THREAD_CHECKS_ENABLED 0
#endif

namespace platform {

// Reports a call made on the wrong thread: logs
// "Thread check failed at FILE:LINE: must run on EXPECTED, called on thread
// "NAME"" and aborts.
[[noreturn]] void ThreadCheckFailed(const char* expected, const char* file, int line);
bool IsMainThreadForAssert();

}  // namespace platform

#if PLATFORM_THREAD_CHECKS_ENABLED
#define PLATFORM_MAIN_ONLY()                                                   \
  do {                                                                         \
    if (!::platform::IsMainThreadForAssert())                                  \
      ::platform::ThreadCheckFailed("the main thread", __FILE__, __LINE__);    \
  } while (0)
// For blocking work that must stay off the main thread.
#define PLATFORM_NOT_MAIN()                                                    \
  do {                                                                         \
    if (::platform::IsMainThreadForAssert())                                   \
      ::platform::ThreadCheckFailed("a thread other than the main thread", __FILE__, __LINE__); \
  } while (0)
#else
#define PLATFORM_MAIN_ONLY() ((void)0)
#define PLATFORM_NOT_MAIN() ((void)0)
#endif
