/*
 * Holds one shared flag, false until the setter changes it, in a singleton that both functions
 * reach, so later reads return the value last written.
 */
#include "clientlib/TalvoNetworkSpeedView.h"

#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

struct RoundTripFlag {
  bool show = false;
};

}  // namespace

void TalvoNetworkSpeedViewShowRoundTripDelay(bool show) {
  PLATFORM_MAIN_ONLY();
  platform::Singleton<RoundTripFlag>::Shared()->show = show;
}

bool TalvoNetworkSpeedViewShowsRoundTripDelay() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<RoundTripFlag>::Shared()->show;
}

}  // namespace talvo
