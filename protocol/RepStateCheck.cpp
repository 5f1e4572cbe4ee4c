#include "protocol/RepStateCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"

namespace quorvex {
namespace internal {

void IllegalStateTransition(const char* machine, const char* from, const char* to, const char* file, int line) {
  const std::string message = "Illegal state transition at " + std::string(file) + ":" + std::to_string(line) +
                              ": " + machine + " from " + (from ? from : "?") + " to " + (to ? to : "?");
  // Straight to stderr as well: the log sink may be a test's capture.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  platform::LogWrite(message);
  std::abort();
}

}  // namespace internal
}  // namespace quorvex
