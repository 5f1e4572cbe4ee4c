/*
 * Answers move questions with a switch over the current state and folds the finer states into
 * coarser steps. Because kShutDown is decided before the switch, no case lists it, and any target
 * a case doesn't name is refused.
 */
#include "mellic/HttpProxyChannelState.h"

namespace quorvex {

bool HttpProxyChannelStates::CanMove(State from, State to) {
  if (to == kShutDown) return from != kShutDown;
  switch (from) {
    case kConstructed:
      return to == kReadingRequest;
    case kReadingRequest:
      return to == kConnecting || to == kSendingLocalAnswer || to == kSendingRefusal;
    case kConnecting:
      // Again for a new attempt; a proxy's refusal of a tunnel is taken as
      // the response.
      return to == kConnecting || to == kSendingRequest || to == kReadingResponse || to == kSendingRefusal;
    case kSendingRequest:
      return to == kReadingResponse || to == kConnecting;
    case kReadingResponse:
      return to == kSendingResponse || to == kConnecting;
    case kSendingResponse:
      return to == kRelayingBody;
    case kRelayingBody:
      return to == kSendingRestOfBody;
    case kSendingRestOfBody:
    case kSendingLocalAnswer:
    case kDrainingClient:
      return to == kFinished;
    case kSendingRefusal:
      return to == kDrainingClient;
    case kFinished:
    case kShutDown:
      return false;
  }
  return false;
}

// Going from kSendingRefusal to kDrainingClient yields kSendingResponse both times, so a watchdog
// comparing steps sees no progress in that move.
HttpProxyChannelStates::State HttpProxyChannelStates::Step(State state) {
  switch (state) {
    case kSendingRestOfBody:
      return kRelayingBody;
    case kSendingLocalAnswer:
    case kSendingRefusal:
    case kDrainingClient:
      return kSendingResponse;
    default:
      return state;
  }
}

}  // namespace quorvex
