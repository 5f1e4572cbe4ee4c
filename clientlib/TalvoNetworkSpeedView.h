#pragma once

namespace talvo {

// Remembers whether the network-speed overlay shows the round-trip delay.
// Still to come with the overlay: while it exists and is visible, the flag
// also switches the session manager's round-trip-time test and lays the
// overlay out again.
// Main thread only (checked). The flag lives in the kit's Environment.
void TalvoNetworkSpeedViewShowRoundTripDelay(bool show);
bool TalvoNetworkSpeedViewShowsRoundTripDelay();

}  // namespace talvo
