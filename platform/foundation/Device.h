#pragma once

#include <string>
#include <vector>

namespace platform {

// Interface idiom numbers as callers quote them; a device may report none.
enum class DeviceIdiom { kUnspecified = -1, kPhone = 0, kPad = 1 };

// What the device questions answer. Configured, never detected: read anew on
// each call from the test override when one is set, else from the
// environment: TALVO_DEVICE_IDIOM ("phone", "pad" or "unspecified", default
// phone), TALVO_SCREEN_SCALE (a positive number, default 2.0) and
// TALVO_SYSTEM_VERSION (the system version the client reports, default 16.0),
// the locale from LC_ALL, LC_TIME or LANG (default en_US); the other fields
// keep the phone defaults below.
struct DeviceProfile {
  DeviceIdiom idiom = DeviceIdiom::kPhone;
  double screenScale = 2.0;
  std::string systemVersion = "16.0";
  std::string systemName = "Linux";
  std::string modelId = "Linux1,1";
  // The display in points, portrait.
  double displayWidth = 320;
  double displayHeight = 568;
  // Preferred languages, most preferred first ("pt-BR"); empty: none set.
  std::vector<std::string> languages = {};
  std::string locale = "en_US";
  std::string timeZone = "UTC";
  double keyboardHeightPortrait = 216;
  double keyboardHeightLandscape = 162;
  double statusBarHeight = 20;
  double bodyTextSize = 17;

  static DeviceProfile Phone2x();
  static DeviceProfile Tablet1x();
  static DeviceProfile Tablet2x();
};

DeviceProfile CurrentDeviceProfile();
DeviceProfile DeviceProfileFromEnvironment();

// Posted on the default hub (no sender, no info) by SetDeviceProfile when
// the body text size changes; the kit's ui::notify names it too.
inline constexpr const char* kBodyTextSizeChangedNotification = "BodyTextSizeChanged";

// The profile configured while running: the presenter's window sets the
// display it shows (a resize, a rotation). It takes the place of the
// environment's until replaced; the test hook below shares its slot.
// Called on the main thread (the notice above is delivered on it).
void SetDeviceProfile(const DeviceProfile& profile);

// Test hook: a profile to answer with; null returns to the environment's.
void SetDeviceProfileForTesting(const DeviceProfile* profile);

}  // namespace platform
