/*
 * Looks up a frame by id and hands it to a callback, trying again through a one-shot timer after a
 * miss. Each attempt passes the miss count and callbacks on as arguments, so lookups running side
 * by side share no state.
 */
#include "clientlib/ZRParentFrameLookup.h"

#include <utility>

#include "base/system/PlatformUtil.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/Timer.h"
#include "remote/context/RxContext.h"

namespace talvo {

void ZRParentFrameLookup::Start(uint32_t frameId, quorvex::SmartPointer<quorvex::SmartObjectBase> keep, Wanted wanted,
                                Deliver deliver) {
  PLATFORM_MAIN_ONLY();
  Attempt(frameId, 0, std::move(keep), std::move(wanted), std::move(deliver));
}

void ZRParentFrameLookup::Attempt(uint32_t frameId, int misses, quorvex::SmartPointer<quorvex::SmartObjectBase> keep,
                                  Wanted wanted, Deliver deliver) {
  PLATFORM_MAIN_ONLY();
  if (!wanted()) return;
  quorvex::SmartPointer<quorvex::RepContext> context = quorvex::RxContext::Instance()->GetRepContext();
  // A missing context counts as a miss and is retried like a missing frame.
  quorvex::SmartPointer<quorvex::RepFrame> frame =
      context ? quorvex::RepFrame::GetFrameByObject(context.get(), frameId) : nullptr;
  if (frame) {
    deliver(frame.get());
    return;
  }
  // Misses 0 to 4 each schedule another attempt; the sixth lookup arrives with 5 and gives up, and
  // deliver is then not called.
  if (misses >= kMaxRetries) {
    quorvex::DebugStringPrintf("RepFrame::GetFrameByObject() frameId:%x not found! No more retry", frameId);
    return;
  }
  quorvex::DebugStringPrintf("RepFrame::GetFrameByObject() frameId:%x not found! Retry after 1 second", frameId);
  // The timer fires once, so its captures can be moved on into the next attempt.
  platform::Timer::Once(kRetryDelaySeconds, [frameId, misses, keep = std::move(keep), wanted = std::move(wanted),
                                             deliver = std::move(deliver)]() mutable {
    Attempt(frameId, misses + 1, std::move(keep), std::move(wanted), std::move(deliver));
  }).Detach();
}

}  // namespace talvo
