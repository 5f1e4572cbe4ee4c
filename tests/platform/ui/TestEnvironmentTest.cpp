/*
 * Tests the environment that other kit tests run in: a world with its own data root, preferences,
 * fake clock and device, which must leave no trace once torn down. TearDown is called by hand in
 * several tests because it returns the leak report, empty when nothing leaked. Objects a test
 * still holds at that point count as leaks, so locals are released or scoped to end before it. The
 * file also installs a probe that names the failing test for its artifacts.
 */
#include "testing/ui/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace testing_support::ui {
namespace {

// A failing kit test leaves its picture and view tree behind.
const bool g_probeInstalled = [] {
  // Runs while statics are initialised, before any test starts. An empty string from the probe
  // means there is no failure to report.
  TestEnvironment::SetFailureProbe([]() -> std::string {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info || !::testing::Test::HasFailure()) return std::string();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes, which would read as directories in a path:
    // "Devices/TypingTest.X/Phone2x" becomes "Devices_TypingTest.X_Phone2x".
    for (char& c : name)
      if (c == '/') c = '_';
    return name;
  });
  return true;
}();

class Leaky : public platform::Object {};
class Fine : public platform::Object {};

TEST(TestEnvironmentTest, TheCensusCatchesADeliberateLeak) {
  // Declared outside the block so that it outlives the environment and is still held when the
  // census is taken.
  std::shared_ptr<Leaky> leaked;
  {
    TestEnvironment env;
    auto fine = platform::Make<Fine>();
    leaked = platform::Make<Leaky>();
    // Held only by a singleton of the environment: destroyed at teardown.
    platform::Singleton<std::vector<std::shared_ptr<Fine>>>::Shared()->push_back(fine);
    // Leaves the singleton as the only holder, so the object goes when the singletons do.
    fine.reset();
    // The report has a line for the leaked type with the surplus count; Fine must not appear in
    // it.
    EXPECT_EQ(env.TearDown(), "testing_support::ui::(anonymous namespace)::Leaky +1\n");
  }
  leaked.reset();
}

TEST(TestEnvironmentTest, FreshWorldPerTest) {
  std::string outsideRoot = platform::AppDataRoot();
  {
    TestEnvironment env(platform::DeviceProfile::Tablet1x());
    EXPECT_NE(platform::AppDataRoot(), outsideRoot);
    EXPECT_EQ(platform::CurrentDeviceProfile().idiom, platform::DeviceIdiom::kPad);
    EXPECT_TRUE(platform::Clock::IsFake());
    EXPECT_FALSE(platform::Preferences::Standard()->Contains("x"));
    platform::Preferences::Standard()->Set("x", 1);
    EXPECT_EQ(env.TearDown(), "");
  }
  EXPECT_EQ(platform::AppDataRoot(), outsideRoot);
  EXPECT_FALSE(platform::Clock::IsFake());
  // A second world must not see the "x" stored in the first.
  TestEnvironment again;
  EXPECT_FALSE(platform::Preferences::Standard()->Contains("x"));
}

TEST(TestEnvironmentTest, AdvanceRunsTimersInOrderAndTeardownStopsThem) {
  TestEnvironment env;
  std::vector<std::string> log;
  auto a = platform::Timer::Once(0.3, [&] { log.push_back("0.3"); });
  auto b = platform::Timer::Once(0.1, [&] { log.push_back("0.1"); });
  auto forever = platform::Timer::Repeating(0.25, [&] { log.push_back("tick"); });
  forever.Detach();  // left running on purpose: teardown must still finish
  // The due times up to 0.5 are 0.1, 0.25, 0.3 and 0.5. A timer due exactly at the end still runs,
  // which gives the second tick.
  env.Advance(0.5);
  EXPECT_EQ(log, (std::vector<std::string>{"0.1", "tick", "0.3", "tick"}));
  EXPECT_EQ(env.TearDown(), "");
  EXPECT_EQ(log.size(), 4u);
}

TEST(TestEnvironmentTest, ArtifactsAreThePictureAndTheTreeOfTheMainWindow) {
  ASSERT_TRUE(g_probeInstalled);
  TestEnvironment env;
  {
    // The window and its child live in this block only, so they are gone before the census below.
    auto window = platform::ui::Window::Create();
    window->MakeMain();
    auto child = platform::ui::View::Create(platform::Rect(10, 20, 30, 40));
    child->SetTestId("probe");
    window->AddChild(child);
    // The space in the name becomes an underscore in the file name. The picture comes first in the
    // result and the tree second.
    std::vector<std::string> written = env.WriteArtifacts(env.DataRoot() + "/Some Test");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], env.DataRoot() + "/Some_Test.png");
    std::ifstream tree(written[1]);
    std::string text((std::istreambuf_iterator<char>(tree)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "platform::ui::Window (0, 0, 320, 568)\n"
              "  platform::ui::View (10, 20, 30, 40) id=probe\n");
  }
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace testing_support::ui
