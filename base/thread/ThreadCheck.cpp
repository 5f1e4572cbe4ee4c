/*
 * Asks RunLoop for the main-thread check here, so ThreadCheck.h itself need not include RunLoop.h.
 */
#include "base/thread/ThreadCheck.h"

#include "platform/foundation/RunLoop.h"

namespace quorvex {
namespace internal {

bool OnMainThreadForCheck() { return platform::RunLoop::IsMainThread(); }

}  // namespace internal
}  // namespace quorvex
