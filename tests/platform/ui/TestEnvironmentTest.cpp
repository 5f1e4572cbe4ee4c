#include "testing/ui/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/Timer.h"

namespace testing_support::ui {
namespace {

class Leaky : public platform::Object {};
class Fine : public platform::Object {};

TEST(TestEnvironmentTest, TheCensusCatchesADeliberateLeak) {
  std::shared_ptr<Leaky> leaked;
  {
    TestEnvironment env;
    auto fine = platform::Make<Fine>();
    leaked = platform::Make<Leaky>();
    // Held only by a singleton of the environment: destroyed at teardown.
    platform::Singleton<std::vector<std::shared_ptr<Fine>>>::Shared()->push_back(fine);
    fine.reset();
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
  env.Advance(0.5);
  EXPECT_EQ(log, (std::vector<std::string>{"0.1", "tick", "0.3", "tick"}));
  EXPECT_EQ(env.TearDown(), "");
  EXPECT_EQ(log.size(), 4u);
}

}  // namespace
}  // namespace testing_support::ui
