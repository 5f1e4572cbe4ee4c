#pragma once

namespace quorvex {

// Process-wide hook for fault signals (SIGSEGV, SIGBUS, SIGFPE).
class SystemExceptionHandler {
 public:
  // Prepares the per-thread fault records; true once enabled. Faults keep
  // their default action: the process ends with the signal.
  static bool Enable();
};

}  // namespace quorvex
