/*
 * Sends each log line to the installed hook, or to stderr when there is none.
 */
#include "platform/foundation/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {
namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
LogHook& Hook() {
  static LogHook hook;
  return hook;
}
}  // namespace

void LogWrite(std::string_view line) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (Hook()) {
    // Called with the mutex held, which is not recursive: a hook must not call LogWrite or
    // SetLogHook.
    Hook()(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  fwrite(out.data(), 1, out.size(), stderr);
}

LogHook SetLogHook(LogHook hook) {
  std::lock_guard<std::mutex> lock(LogMutex());
  LogHook old = std::move(Hook());
  Hook() = std::move(hook);
  return old;
}

}  // namespace platform
