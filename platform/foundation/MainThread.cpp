#include "platform/foundation/MainThread.h"

#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

bool IsMainThreadForAssert() { return RunLoop::IsMainThread(); }

void ReportOffMainThread(const char* file, int line) {
  LogWrite("main-thread-only call made off the main thread at " + std::string(file) + ":" +
           std::to_string(line));
  abort();
}

}  // namespace platform
