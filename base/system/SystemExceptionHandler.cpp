#include "base/system/SystemExceptionHandler.h"

#include <pthread.h>

#include <cstdint>
#include <mutex>

namespace quorvex {

namespace {

// Per-thread fault record, freed when its thread exits.
struct SEHInfo {
  int32_t state = 0;
  static void Destructor(void* info) { delete static_cast<SEHInfo*>(info); }
};

std::mutex s_mutex;
pthread_key_t s_tlsKey;
bool s_keyCreated = false;
bool s_enabled = false;

}  // namespace

bool SystemExceptionHandler::Enable() {
  std::lock_guard<std::mutex> guard(s_mutex);
  if (s_enabled) return true;
  if (!s_keyCreated) {
    if (pthread_key_create(&s_tlsKey, SEHInfo::Destructor) != 0) return false;
    s_keyCreated = true;
  }
  // No handler is installed. A handler that returns re-runs the faulting
  // instruction forever, and one that jumps out of the fault leaves the
  // thread's locks held and its objects half-changed; the default action
  // (the process ends with the signal, leaving a core) is the sound outcome.
  s_enabled = true;
  return true;
}

}  // namespace quorvex
