/*
 * Builds a small resource tree on disk, points TALVO_RESOURCES at it and checks which file a
 * Bundle returns under different device profiles. The main bundle reads its Info.plist from the
 * root of that tree, and a named bundle is the folder with that name plus ".bundle".
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {

TEST(BundleTest, PathsPreferTheScaledVariantAtScaleTwo) {
  std::string root = AppDataRoot() + "/res";
  setenv("TALVO_RESOURCES", root.c_str(), 1);
  ASSERT_TRUE(WriteFileAtomically(root + "/halden_pit.bundle/icon.png", "1x"));
  ASSERT_TRUE(WriteFileAtomically(root + "/halden_pit.bundle/icon@2x.png", "2x"));
  ASSERT_TRUE(WriteFileAtomically(root + "/halden_pit.bundle/cacert.der", "der"));
  ASSERT_TRUE(PropertyList::WriteFileAtomically(root + "/Info.plist",
                                                Value(Dictionary{{"CFBundleShortVersionString", "3.1"}}),
                                                PropertyList::Format::kXml));
  Bundle pit = Bundle::Named("halden_pit");
  EXPECT_TRUE(pit.Exists());
  EXPECT_FALSE(Bundle::Named("halden_font").Exists());
  EXPECT_EQ(Bundle::Main().InfoValue("CFBundleShortVersionString"), Value("3.1"));
  EXPECT_TRUE(Bundle::Main().InfoValue("missing").IsNull());
  // The certificate has no @2x file, so scale 2 falls back to the plain one, and an empty
  // extension means the name already carries it. "../Info" does point at an existing file, but one
  // outside the bundle, so it gives an empty path.
  struct Case {
    DeviceProfile profile;
    const char* name;
    const char* ext;
    std::string expected;
  } cases[] = {
      {DeviceProfile::Phone2x(), "icon", "png", root + "/halden_pit.bundle/icon@2x.png"},
      {DeviceProfile::Tablet1x(), "icon", "png", root + "/halden_pit.bundle/icon.png"},
      {DeviceProfile::Phone2x(), "cacert", "der", root + "/halden_pit.bundle/cacert.der"},
      {DeviceProfile::Phone2x(), "cacert.der", "", root + "/halden_pit.bundle/cacert.der"},
      {DeviceProfile::Phone2x(), "absent", "png", ""},
      {DeviceProfile::Phone2x(), "../Info", "plist", ""},
  };
  // The same Bundle object answers under both scales, so the variant is picked at lookup and not
  // when the bundle is named.
  for (const Case& c : cases) {
    SetDeviceProfileForTesting(&c.profile);
    EXPECT_EQ(pit.Path(c.name, c.ext), c.expected) << c.name;
  }
  // The profile and the variable are process-wide and would otherwise reach later tests.
  SetDeviceProfileForTesting(nullptr);
  unsetenv("TALVO_RESOURCES");
}

}  // namespace
}  // namespace platform
