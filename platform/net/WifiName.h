#pragma once

#include <string>

namespace platform {

// The name (SSID) of the Wi-Fi network the device is on, asked of
// NetworkManager on the system bus: the first active wireless connection's
// access point. Empty when not on Wi-Fi or when NetworkManager cannot be
// asked. Waits at most timeoutMs for each answer.
// Any thread (a connection of its own per call).
std::string CurrentWifiName(int timeoutMs = 1000);

}  // namespace platform
