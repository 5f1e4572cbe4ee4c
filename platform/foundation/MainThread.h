#pragma once

namespace platform {

// Reports a main-thread-only call made on another thread. Fatal (logs the
// place, then aborts) in builds without NDEBUG, which covers tests.
void ReportOffMainThread(const char* file, int line);
bool IsMainThreadForAssert();

}  // namespace platform

#ifdef NDEBUG
#define PLATFORM_MAIN_ONLY() ((void)0)
#else
#define PLATFORM_MAIN_ONLY()                                                        \
  do {                                                                              \
    if (!::platform::IsMainThreadForAssert())                                       \
      ::platform::ReportOffMainThread(__FILE__, __LINE__);                          \
  } while (0)
#endif
