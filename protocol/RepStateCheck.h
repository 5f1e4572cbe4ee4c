#pragma once

// The check behind every explicit state of the protocol layer: a class keeps
// its state in one enum that only its transition function changes, and that
// function checks each step against the class's table of legal steps. An
// illegal step aborts with
// "Illegal state transition at FILE:LINE: MACHINE from FROM to TO"
// in the builds that check thread contracts (Debug and sanitizer builds); in
// an NDEBUG Release build the check compiles to nothing (its arguments are
// not evaluated).

#include "base/thread/ThreadCheck.h"

namespace quorvex {
namespace internal {

[[noreturn]] void IllegalStateTransition(const char* machine, const char* from, const char* to, const char* file,
                                         int line);

}  // namespace internal
}  // namespace quorvex

#if QV_THREAD_CHECKS_ENABLED
#define QV_DCHECK_TRANSITION(legal, machine, fromName, toName)                                      \
  do {                                                                                              \
    if (!(legal)) ::quorvex::internal::IllegalStateTransition(machine, fromName, toName, __FILE__, \
                                                              __LINE__);                            \
  } while (0)
#else
#define QV_DCHECK_TRANSITION(legal, machine, fromName, toName) ((void)0)
#endif
