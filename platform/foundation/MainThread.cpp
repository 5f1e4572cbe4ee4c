/*
 * Reports a failed thread assertion on stderr and through the log sink, then aborts the process.
 */
#include "platform/foundation/MainThread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

bool IsMainThreadForAssert() { return RunLoop::IsMainThread(); }

void ThreadCheckFailed(const char* expected, const char* file, int line) {
  // Linux thread names take at most 15 characters plus the terminator.
  char name[16] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string message = "Thread check failed at " + std::string(file) + ":" +
                        std::to_string(line) + ": must run on " + expected +
                        ", called on thread \"" + name + "\"";
  // Straight to stderr as well: the log sink may be a test's capture.
  std::fprintf(stderr, "%s\n", message.c_str());
  // Abort need not flush stdio, and the log hook runs before it.
  std::fflush(stderr);
  LogWrite(message);
  std::abort();
}

}  // namespace platform
