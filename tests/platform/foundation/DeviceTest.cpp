/*
 * Checks the fixed values of the device presets and that a profile set for testing becomes the
 * current one.
 */
#include "platform/foundation/Device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(DeviceProfileTest, PresetsAreConfiguredNotDetected) {
  // Both tablets are 768 by 1024 although their scales differ, so the display size does not grow
  // with the scale.
  struct Case {
    DeviceProfile profile;
    DeviceIdiom idiom;
    double scale;
    double width, height;
  } cases[] = {
      {DeviceProfile::Phone2x(), DeviceIdiom::kPhone, 2, 320, 568},
      {DeviceProfile::Tablet1x(), DeviceIdiom::kPad, 1, 768, 1024},
      {DeviceProfile::Tablet2x(), DeviceIdiom::kPad, 2, 768, 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.profile.idiom, c.idiom);
    EXPECT_EQ(c.profile.screenScale, c.scale);
    EXPECT_EQ(c.profile.displayWidth, c.width);
    EXPECT_EQ(c.profile.displayHeight, c.height);
    EXPECT_EQ(c.profile.statusBarHeight, 20);
    EXPECT_EQ(c.profile.bodyTextSize, 17);
  }
  // Pins the numeric values, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(DeviceIdiom::kUnspecified), -1);
  EXPECT_EQ(static_cast<int>(DeviceIdiom::kPad), 1);
  // A copy, so changing its zone and languages leaves the preset alone.
  DeviceProfile custom = DeviceProfile::Tablet1x();
  custom.timeZone = "Asia/Taipei";
  custom.languages = {"zh-Hant"};
  SetDeviceProfileForTesting(&custom);
  EXPECT_EQ(CurrentDeviceProfile().timeZone, "Asia/Taipei");
  EXPECT_EQ(CurrentDeviceProfile().languages, std::vector<std::string>{"zh-Hant"});
  // Ends the override before custom, a local passed by address, goes out of scope.
  SetDeviceProfileForTesting(nullptr);
}

}  // namespace
}  // namespace platform
