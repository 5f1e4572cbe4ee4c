#pragma once

#include <string>

namespace platform {

enum class DeviceIdiom { kPhone, kPad };

// What the device questions answer. Read anew on each call: from the test
// override when one is set, else from TALVO_DEVICE_IDIOM ("phone" or "pad",
// default phone), TALVO_SCREEN_SCALE (a positive number, default 2.0) and
// TALVO_SYSTEM_VERSION (the system version the client reports, default 16.0).
struct DeviceProfile {
  DeviceIdiom idiom = DeviceIdiom::kPhone;
  double screenScale = 2.0;
  std::string systemVersion = "16.0";
};

DeviceProfile CurrentDeviceProfile();
DeviceProfile DeviceProfileFromEnvironment();

// Test hook: a profile to answer with; null returns to the environment's.
void SetDeviceProfileForTesting(const DeviceProfile* profile);

}  // namespace platform
