#include "base/system/PlatformUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Device.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/ScopedEnv.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

using testing_support::ScopedEnv;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

TEST(DebugStringTest, LongFormattedTextIsLoggedWhole) {
  std::string payload;
  for (int i = 0; i < 9000; ++i) payload += static_cast<char>('A' + i % 26);
  testing_support::LogCapture cap;
  DebugStringPrintf("[Test] %s|%d|%05.1f", payload.c_str(), -42, 3.14159);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], "[Test] " + payload + "|-42|003.1");
}

TEST(DebugStringTest, InvalidUtf8AndNullLogAsNull) {
  testing_support::LogCapture cap;
  DebugStringPrintf("bad %s byte", "\xff");
  DebugStringPrint("\xc3\x28");
  DebugStringPrint(nullptr);
  DebugStringPrint("WARNING! plain \xc3\xa4");
  DebugStringPrintf("%s", "");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"(null)", "(null)", "(null)",
                                                   "WARNING! plain \xc3\xa4", ""}));
}

TEST(TextConversionTest, ToNSStringAndBack) {
  EXPECT_EQ(ToString(platform::String::Nil()), "");
  EXPECT_FALSE(ToNSString(std::string()).IsNil());
  EXPECT_EQ(ToNSString(std::string()).Length(), 0u);

  // The std::string form never gives nil; the C-string form gives nil for
  // bytes that are not UTF-8 and an empty string for null.
  EXPECT_FALSE(ToNSString(std::string("\xff")).IsNil());
  EXPECT_EQ(ToString(ToNSString(std::string("\xff"))), "");
  EXPECT_TRUE(ToNSString("\xff").IsNil());
  EXPECT_FALSE(ToNSString(static_cast<const char*>(nullptr)).IsNil());
  EXPECT_EQ(ToNSString(static_cast<const char*>(nullptr)).Length(), 0u);

  const std::string text = "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80";
  EXPECT_EQ(ToString(ToNSString(text)), text);
  EXPECT_EQ(ToString(ToNSString(text.c_str())), text);
}

TEST(DeviceTest, QuestionsFollowTheConfiguredProfile) {
  struct Case {
    platform::DeviceIdiom idiom;
    double scale;
    bool pad, phone, retina;
  } cases[] = {
      {platform::DeviceIdiom::kPhone, 2.0, false, true, true},
      {platform::DeviceIdiom::kPhone, 1.0, false, true, false},
      {platform::DeviceIdiom::kPad, 1.99, true, false, false},
      {platform::DeviceIdiom::kPad, 3.0, true, false, true},
  };
  for (const Case& c : cases) {
    platform::DeviceProfile profile{c.idiom, c.scale};
    platform::SetDeviceProfileForTesting(&profile);
    EXPECT_EQ(IsIPad(), c.pad) << c.scale;
    EXPECT_EQ(IsIPhone(), c.phone) << c.scale;
    EXPECT_EQ(IsRetinaDisplay(), c.retina) << c.scale;
  }
  platform::SetDeviceProfileForTesting(nullptr);
}

TEST(DeviceTest, ProfileComesFromTheEnvironment) {
  struct Case {
    const char* idiom;
    const char* scale;
    bool pad;
    double expectedScale;
  } cases[] = {
      {nullptr, nullptr, false, 2.0},  // defaults: a phone with a 2x screen
      {"pad", "1", true, 1.0},
      {"phone", "3.0", false, 3.0},
      {"tablet", "abc", false, 2.0},  // unknown values keep the defaults
      {"pad", "-2", true, 2.0},
      {"pad", "2x", true, 2.0},
  };
  platform::SetDeviceProfileForTesting(nullptr);
  for (const Case& c : cases) {
    ScopedEnv idiom("TALVO_DEVICE_IDIOM", c.idiom);
    ScopedEnv scale("TALVO_SCREEN_SCALE", c.scale);
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    EXPECT_EQ(profile.idiom == platform::DeviceIdiom::kPad, c.pad);
    EXPECT_EQ(profile.screenScale, c.expectedScale);
    EXPECT_EQ(IsIPad(), c.pad);
    EXPECT_EQ(IsIPhone(), !c.pad);
  }
}

TEST(BundleTest, FilePathInBundleNeedsAnExistingBundle) {
  testing_support::TempDir resources;
  ScopedEnv env("TALVO_RESOURCES", resources.path().c_str());
  std::string bundle = resources.path() + "/Fonts.bundle";
  ASSERT_EQ(mkdir(bundle.c_str(), 0700), 0);

  EXPECT_EQ(GetFilePathInBundle("serif.ttf", "Fonts"), bundle + "/serif.ttf");
  EXPECT_EQ(GetFilePathInBundle("/serif.ttf", "Fonts"), bundle + "/serif.ttf");
  EXPECT_EQ(GetFilePathInBundle("", "Fonts"), bundle);
  EXPECT_EQ(GetFilePathInBundle("serif.ttf", "Missing"), "");
  EXPECT_EQ(GetFilePathInBundle("serif.ttf", ""), "");
}

TEST(SystemInfoTest, VersionComesFromTheDeviceProfile) {
  EXPECT_EQ(GetiOSVersion(), "16.0");
  platform::DeviceProfile profile;
  profile.systemVersion = "7.1.2";
  platform::SetDeviceProfileForTesting(&profile);
  EXPECT_EQ(GetiOSVersion(), "7.1.2");
  platform::SetDeviceProfileForTesting(nullptr);
}

TEST(UuidTest, HexStringIsThirtyTwoUpperHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string hex = "junk";
    ASSERT_TRUE(GenerateUUIDInHexString(hex));
    ASSERT_EQ(hex.size(), 32u);
    for (char c : hex) EXPECT_TRUE(IsUpperHex(c)) << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UuidTest, BytesAndTextForm) {
  unsigned char a[16] = {}, b[16] = {};
  EXPECT_TRUE(GenerateUUID(a));
  EXPECT_TRUE(GenerateUUID(b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));

  platform::String uuid = CreateUUID();
  ASSERT_FALSE(uuid.IsNil());
  const std::string& text = uuid.Utf8();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(text[i], '-') << text;
    else
      EXPECT_TRUE(IsUpperHex(text[i])) << text;
  }
  EXPECT_NE(CreateUUID().Utf8(), text);
}

TEST(TimezoneTest, NameAndOffsetFollowTheLocalZone) {
  // POSIX zone strings need no zone database; their offsets count west.
  struct Case {
    const char* tz;
    const char* name;
    int offset;
  } cases[] = {
      {"UTC0", "UTC", 0},
      {"ABC-3", "ABC", 3 * 3600},
      {"XYZ+5:30", "XYZ", -(5 * 3600 + 30 * 60)},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(GetTimezoneName(), c.name) << c.tz;
    EXPECT_EQ(GetTimezoneOffset(), c.offset) << c.tz;
  }
  tzset();
}

TEST(MemoryStatusTest, SnapshotOfThisMachineIsPlausible) {
  MemoryStatus status = GetMemoryStatus();
  EXPECT_GT(status.physical, 0u);
  EXPECT_GT(status.processResident, 0u);
  EXPECT_GT(status.free, 0u);
  EXPECT_GT(status.used, 0u);
  EXPECT_LE(status.free, status.physical);
  EXPECT_LT(status.processResident, status.physical);
}

}  // namespace
}  // namespace quorvex
