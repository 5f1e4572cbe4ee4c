/*
 * Reports a failed thread check on stderr with its place and the calling thread's name, then
 * aborts the process; whether a caller is on the main thread is asked of the run loop.
 */
#include "base/ThreadCheck.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/foundation/RunLoop.h"

namespace quorvex {
namespace internal {

void ThreadCheckFailed(const char* expected, const char* file, int line) {
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "Thread check failed at %s:%d: must run on %s, called on thread \"%s\"\n",
               file, line, expected, name);
  std::fflush(stderr);
  std::abort();
}

bool OnMainThreadForCheck() { return platform::RunLoop::IsMainThread(); }

}  // namespace internal
}  // namespace quorvex
