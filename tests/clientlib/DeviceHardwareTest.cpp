/*
 * Checks what the program reports about its device: model names, memory, disk and network address,
 * and which system API levels it has. Each test plants the facts it needs, through a device
 * profile or the fake services, and reads them back through static calls. The profile and the
 * remembered system version outlive a single call, so tests that set them also put them back at
 * the end.
 */
#include "clientlib/DeviceHardware.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Device.h"
#include "testing/fakes/LogCapture.h"
#include "testing/ui/FakeServices.h"
#include "testing/ui/TestEnvironment.h"

namespace talvo {
namespace {

using testing_support::ui::FakeServices;

TEST(DeviceHardwareTest, ModelNames) {
  // An identifier the table lacks comes back unchanged, without brackets. The match is on the
  // whole string: "iPhone5" finds nothing although "iPhone5,2" does.
  struct Case {
    const char* identifier;
    const char* description;
  } cases[] = {
      {"iPhone5,2", "iPhone 5 [iPhone5,2]"},
      {"iPad1,1", "iPad [iPad1,1]"},
      {"iPad2,7", "iPad mini [iPad2,7]"},
      {"iPad4,5", "iPad mini (Retina/2nd Gen) [iPad4,5]"},
      {"iPhone7,1", "iPhone 6 Plus [iPhone7,1]"},
      {"iPhone7,2", "iPhone 6 [iPhone7,2]"},
      {"iPod2,1", "iPod touch (2nd Gen) [iPod2,1]"},
      {"iPhone14,2", "iPhone14,2"},  // newer than the table
      {"iPhone5", "iPhone5"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceHardware::PlatformDescriptionOf(c.identifier), c.description);

  testing_support::ui::TestEnvironment env;
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  profile.modelId = "iPhone6,1";
  platform::SetDeviceProfileForTesting(&profile);
  EXPECT_EQ(DeviceHardware::Platform(), "iPhone6,1");
  EXPECT_EQ(DeviceHardware::PlatformDescription(), "iPhone 5s [iPhone6,1]");
  platform::SetDeviceProfileForTesting(nullptr);
  env.TearDown();
}

TEST(DeviceHardwareTest, MemoryAndDiskAre64BitAndTheAddressMayBeMissing) {
  testing_support::ui::TestEnvironment env;
  auto facts = FakeServices::DeviceFacts();
  // Cut to 32 bits, 6 GiB + 7 would read as 2 GiB + 7. The odd 7 and 3 bytes also show up any
  // rounding.
  facts->physicalMemory = (uint64_t(6) << 30) + 7;  // above 4 GiB: no 32-bit wrap
  facts->availableMemory = (uint64_t(5) << 30) + 3;
  facts->diskSize = uint64_t(15'900'000'000);
  EXPECT_EQ(DeviceHardware::TotalMemory(), (uint64_t(6) << 30) + 7);
  EXPECT_EQ(DeviceHardware::FreeMemory(), (uint64_t(5) << 30) + 3);
  EXPECT_EQ(DeviceHardware::TotalDiskSpace(), uint64_t(15'900'000'000));

  facts->wifiMac = "A45E600BCC0D";
  EXPECT_EQ(DeviceHardware::EthernetAddress(), std::optional<std::string>("A45E600BCC0D"));
  // An empty address is reported as no value, not as an empty string.
  facts->wifiMac = "";
  EXPECT_EQ(DeviceHardware::EthernetAddress(), std::nullopt);
  env.TearDown();
}

TEST(ZRPlatformUtilsTest, VersionChecks) {
  // The major number is compared as a number: as text, "16.0" would sort before "5". Text without
  // a leading number supports nothing.
  struct Case {
    const char* version;
    bool five, six, seven;
  } cases[] = {
      {"6.1", true, true, false},   {"8.0", true, true, true},     {"x", false, false, false},
      {"4.3.5", false, false, false}, {"5", true, false, false}, {"16.0", true, true, true},
      {"", false, false, false},
  };
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    profile.systemVersion = c.version;
    platform::SetDeviceProfileForTesting(&profile);
    // Without this, the answer kept from "6.1" would also serve "8.0", and its check for 7 would
    // fail.
    ZRPlatformUtils::ResetForTesting();
    EXPECT_EQ(ZRPlatformUtils::iOS5APISupported(), c.five);
    EXPECT_EQ(ZRPlatformUtils::iOS6APISupported(), c.six);
    EXPECT_EQ(ZRPlatformUtils::iOS7APISupported(), c.seven);
  }
  platform::SetDeviceProfileForTesting(nullptr);
  ZRPlatformUtils::ResetForTesting();
}

TEST(ZRPlatformUtilsTest, AKnownVersionIsKeptAnUnknownOneIsReadAgain) {
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  profile.systemVersion = "6.1";
  platform::SetDeviceProfileForTesting(&profile);
  ZRPlatformUtils::ResetForTesting();
  EXPECT_FALSE(ZRPlatformUtils::iOS7APISupported());
  // No reset follows this change, so the next check still answers for 6.1.
  profile.systemVersion = "8.0";
  platform::SetDeviceProfileForTesting(&profile);
  EXPECT_FALSE(ZRPlatformUtils::iOS7APISupported());  // the first answer is kept

  profile.systemVersion = "beta";
  platform::SetDeviceProfileForTesting(&profile);
  ZRPlatformUtils::ResetForTesting();
  EXPECT_FALSE(ZRPlatformUtils::iOS5APISupported());
  // Again no reset: "beta" gave no version to keep, so the next call reads the profile and finds
  // 7.
  profile.systemVersion = "7.0";
  platform::SetDeviceProfileForTesting(&profile);
  EXPECT_TRUE(ZRPlatformUtils::iOS7APISupported());  // 0 was not kept
  platform::SetDeviceProfileForTesting(nullptr);
  ZRPlatformUtils::ResetForTesting();
}

}  // namespace
}  // namespace talvo
