/*
 * Supplies the device profile from a single override slot or, when that is empty, from environment
 * variables parsed anew on each call. Both setters write the same slot, but only SetDeviceProfile
 * announces a changed body text size. Callers get copies, so a later change does not reach a
 * profile already handed out.
 */
#include "platform/foundation/Device.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/foundation/NotificationHub.h"

namespace platform {
namespace {
std::mutex g_mutex;
std::optional<DeviceProfile>& Override() {
  static std::optional<DeviceProfile> profile;
  return profile;
}
}  // namespace

DeviceProfile DeviceProfileFromEnvironment() {
  DeviceProfile profile;
  if (const char* idiom = getenv("TALVO_DEVICE_IDIOM"); idiom) {
    if (strcmp(idiom, "pad") == 0) {
      // Replaces the whole profile, so it has to come before the scale, version and locale are
      // applied on top.
      profile = DeviceProfile::Tablet2x();
    } else if (strcmp(idiom, "unspecified") == 0) {
      profile.idiom = DeviceIdiom::kUnspecified;
    }
  }
  if (const char* scale = getenv("TALVO_SCREEN_SCALE"); scale && *scale) {
    char* end = nullptr;
    double value = strtod(scale, &end);
    // The whole string must be a number: "1.5" is taken, while "2x", "inf" and "0" leave the scale
    // as it was.
    if (end && *end == '\0' && std::isfinite(value) && value > 0) profile.screenScale = value;
  }
  if (const char* version = getenv("TALVO_SYSTEM_VERSION"); version && *version)
    profile.systemVersion = version;
  // The locale formats follow: the POSIX variables in their order, the
  // encoding and modifier dropped ("de_DE.UTF-8" is "de_DE"); "C" and
  // "POSIX" keep the default.
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = getenv(name);
    if (!value || !*value) continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (!locale.empty() && locale != "C" && locale != "POSIX") profile.locale = locale;
    // The first non-empty variable decides even when its value is not used: LC_ALL=C with
    // LANG=de_DE keeps the default locale.
    break;
  }
  return profile;
}

DeviceProfile DeviceProfile::Phone2x() { return DeviceProfile(); }

DeviceProfile DeviceProfile::Tablet1x() {
  DeviceProfile profile;
  profile.idiom = DeviceIdiom::kPad;
  profile.screenScale = 1.0;
  profile.modelId = "Linux2,1";
  profile.displayWidth = 768;
  profile.displayHeight = 1024;
  profile.keyboardHeightPortrait = 264;
  profile.keyboardHeightLandscape = 352;
  return profile;
}

DeviceProfile DeviceProfile::Tablet2x() {
  DeviceProfile profile = Tablet1x();
  profile.screenScale = 2.0;
  profile.modelId = "Linux2,2";
  return profile;
}

DeviceProfile CurrentDeviceProfile() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Override()) return *Override();
  }
  return DeviceProfileFromEnvironment();
}

void SetDeviceProfile(const DeviceProfile& profile) {
  // Read before g_mutex is taken, because CurrentDeviceProfile locks it too and it is not
  // recursive. With no override yet, the size compared against is the environment profile's.
  const double before = CurrentDeviceProfile().bodyTextSize;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Override() = profile;
  }
  // Told after the lock is let go: observers read the profile.
  if (profile.bodyTextSize != before) NotificationHub::Default()->Post(kBodyTextSizeChangedNotification);
}

// Unlike SetDeviceProfile this posts no notification, even when the body text size differs.
void SetDeviceProfileForTesting(const DeviceProfile* profile) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (profile)
    Override() = *profile;
  else
    Override().reset();
}

}  // namespace platform
