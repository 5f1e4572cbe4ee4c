/*
 * Tests the memory pressure monitor, and beside it the audio session, the fake location service,
 * the idle switch and the main thread checks. The fixture counts the application's memory warnings
 * through the notification hub, and its test environment supplies a clock that moves only by
 * Advance, so polls and quiet periods pass without real waiting. Most monitor tests feed chosen
 * readings of available memory through Options and compare the warning count after each step. The
 * death test stands apart from the fixture and runs only where thread checks are compiled in.
 */
#include "platform/services/MemoryPressure.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/services/AudioSession.h"
#include "platform/ui/Application.h"
#include "platform/ui/Notify.h"
#include "testing/fakes/LogCapture.h"
#include "testing/ui/FakeServices.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::services {
namespace {

// Options with the warning left to the application.
MemoryPressure::Options Options(uint64_t threshold, std::string stallPath, std::function<uint64_t()> readAvailable) {
  // A threshold of 0 and a null reader ask for the defaults, which come from the shared device
  // facts.
  MemoryPressure::Options options;
  options.thresholdBytes = threshold;
  options.stallPath = std::move(stallPath);
  options.readAvailable = std::move(readAvailable);
  return options;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The int has no meaning of its own; the pointer serves as the owner under which the observer
    // is registered.
    m_owner = std::make_shared<int>(0);
    NotificationHub::Default()->Observe(m_owner, ui::notify::kApplicationDidReceiveMemoryWarning, nullptr,
                                        [this](const auto&) { ++m_warnings; });
  }
  void TearDown() override {
    // The callback captures this, so its owner is let go first, before the environment is taken
    // down and the fixture destroyed.
    m_owner.reset();
    EXPECT_EQ(m_env.TearDown(), "");
  }
  testing_support::ui::TestEnvironment m_env;
  std::shared_ptr<int> m_owner;
  int m_warnings = 0;
};

TEST_F(ServicesTest, TheTriggerWarnsOncePerEpisode) {
  // With 1 TiB available against a threshold of one byte, polling has no cause to warn, so the
  // counted warnings come from Trigger alone.
  MemoryPressure pressure(Options(1, "", [] { return uint64_t(1) << 40; }));
  pressure.Start();
  EXPECT_FALSE(pressure.UsesStallTrigger());
  pressure.Trigger();
  pressure.Trigger();
  m_env.Advance(MemoryPressure::kQuietSeconds - 1);
  pressure.Trigger();  // still the same episode: the quiet period starts over
  m_env.Advance(MemoryPressure::kQuietSeconds - 1);
  EXPECT_EQ(m_warnings, 1);
  EXPECT_TRUE(pressure.InEpisode());
  // With a quiet period of Q seconds, the last trigger came at Q - 1 and the clock now reaches 2Q
  // - 1, exactly Q later. Had that trigger not restarted the period, the episode would have been
  // over before the check above.
  m_env.Advance(1);
  EXPECT_FALSE(pressure.InEpisode());
  pressure.Trigger();
  EXPECT_EQ(m_warnings, 2);
  pressure.Stop();
}

TEST_F(ServicesTest, TheThresholdWarnsOncePerEpisodeOnTheLoopClock) {
  const uint64_t threshold = uint64_t(5) << 30;  // above 4 GiB: 64-bit counts
  // Available memory at each poll.
  std::vector<uint64_t> script = {8ull << 30, 4ull << 30, 3ull << 30, 5ull << 30, (55ull << 30) / 10,
                                  6ull << 30, 1ull << 30, 0 /* unreadable */, 1ull << 30};
  // The first reading under 5 GiB warns, and 3 GiB continues the same episode. After the recovery
  // up to 6 GiB, the drop to 1 GiB warns again. The unreadable 0 does not count as a recovery, so
  // the 1 GiB after it brings no third warning.
  const int expected[] = {0, 1, 1, 1, 1, 1, 2, 2, 2};
  size_t next = 0;
  MemoryPressure pressure(Options(threshold, "", [&] { return script[next]; }));
  pressure.Start();
  for (size_t i = 0; i < script.size(); ++i) {
    // Set before the clock moves, because the reader looks at next during the poll that Advance
    // sets off.
    next = i;
    m_env.Advance(MemoryPressure::kPollSeconds);
    EXPECT_EQ(m_warnings, expected[i]) << "poll " << i;
  }
}

TEST_F(ServicesTest, AnUnreadableStallFileFallsBackToPolling) {
  MemoryPressure pressure(Options(100, m_env.DataRoot() + "/no-such-file", [] { return uint64_t(50); }));
  pressure.Start();
  EXPECT_FALSE(pressure.UsesStallTrigger());
  m_env.Advance(MemoryPressure::kPollSeconds);
  // 50 bytes available is below the threshold of 100, so the first poll already warns.
  EXPECT_EQ(m_warnings, 1);
}

TEST_F(ServicesTest, DefaultThresholdIsAFractionOfMemory) {
  EXPECT_EQ(MemoryPressure::DefaultThreshold(uint64_t(32) << 30), (uint64_t(32) << 30) / 20);
  // A twentieth of 512 MiB would be 25.6 MiB; small devices get 64 MiB instead.
  EXPECT_EQ(MemoryPressure::DefaultThreshold(uint64_t(512) << 20), uint64_t(64) << 20);
}

TEST_F(ServicesTest, AudioSessionFailuresAreReportedAndChangeNothing) {
  auto session = AudioSession::Shared();
  using Op = AudioSession::Operation;
  struct Case {
    Op op;
    std::function<bool(std::string*)> call;
    const char* reason;
  } cases[] = {
      {Op::kCategory, [&](std::string* r) { return session->SetCategory(AudioCategory::kPlayback, r); }, "busy"},
      {Op::kMixing, [&](std::string* r) { return session->SetMixWithOthers(true, r); }, "not allowed"},
      {Op::kActivation, [&](std::string* r) { return session->SetActive(true, r); }, "interrupted"},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    // The injected failure is used up by one call, which is why the same three calls succeed in
    // the second round.
    session->FailNextForTesting(c.op, c.reason);
    std::string reason;
    EXPECT_FALSE(c.call(&reason));
    EXPECT_EQ(reason, c.reason);
  }
  // The refused calls left the starting values in place and logged nothing.
  EXPECT_EQ(session->Category(), AudioCategory::kSoloAmbient);
  EXPECT_FALSE(session->MixesWithOthers());
  EXPECT_FALSE(session->IsActive());
  EXPECT_TRUE(log.Lines().empty());
  // The reason is optional: a caller may pass null for it.
  for (const Case& c : cases) EXPECT_TRUE(c.call(nullptr));
  EXPECT_EQ(session->Category(), AudioCategory::kPlayback);
  EXPECT_TRUE(session->MixesWithOthers());
  EXPECT_TRUE(session->IsActive());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Audio session: category playback",
                                                    "Audio session: mixing with others on",
                                                    "Audio session: active"}));
}

TEST_F(ServicesTest, TheDefaultsReadTheSharedDeviceFacts) {
  auto facts = testing_support::ui::FakeServices::DeviceFacts();
  ASSERT_TRUE(facts);
  facts->physicalMemory = uint64_t(40) << 30;
  facts->availableMemory = uint64_t(1) << 30;
  MemoryPressure pressure(Options(0, "", nullptr));
  // A twentieth of the 40 GiB of physical memory set above. The 1 GiB available lies below it, so
  // one poll is enough for a warning.
  EXPECT_EQ(pressure.Threshold(), uint64_t(2) << 30);
  pressure.Start();
  m_env.Advance(MemoryPressure::kPollSeconds);
  EXPECT_EQ(m_warnings, 1);
}

TEST_F(ServicesTest, TheFakeLocationReplaysItsScriptOnTheLoopClock) {
  auto location = testing_support::ui::FakeServices::Location();
  ASSERT_TRUE(location);
  LocationFix paris;
  paris.latitude = 48.85;
  location->Script({{1.0, paris, ""}, {2.0, std::nullopt, "denied"}});
  std::vector<std::string> events;
  auto onUpdate = [&](const LocationFix& fix) { events.push_back("fix " + std::to_string(int(fix.latitude))); };
  auto onError = [&](const std::string& e) { events.push_back("error " + e); };
  // The refused start does not set the script going: its first entry is due one second after the
  // start that succeeds.
  EXPECT_FALSE(location->Start(onUpdate, onError)) << "no consent yet";
  Location::SetConsent(true);
  ASSERT_TRUE(location->Start(onUpdate, onError));
  m_env.Advance(0.9);
  EXPECT_TRUE(events.empty());
  m_env.Advance(0.1);
  EXPECT_EQ(events, std::vector<std::string>{"fix 48"});
  // The clock now stands 3 seconds after the start, late enough for the error entry.
  m_env.Advance(2.0);
  EXPECT_EQ(events, (std::vector<std::string>{"fix 48", "error denied"}));
  location->Stop();
  EXPECT_EQ(location->Stops(), 1);
}

TEST_F(ServicesTest, TheApplicationsIdleSwitchReachesTheInhibitor) {
  InstallIdleInhibitor();
  auto app = ui::Application::Shared();
  for (bool disabled : {true, true, false, true}) app->SetIdleTimerDisabled(disabled);
  // Four switches make three calls, because the repeated true changes nothing and is not passed
  // on.
  EXPECT_EQ(testing_support::ui::FakeServices::IdleInhibitor()->Calls(), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace platform::services

namespace platform::services {
namespace {

// The checks are compiled out of release builds, so there is nothing to die.
#if PLATFORM_THREAD_CHECKS_ENABLED
TEST(ServicesDeathTest, MainThreadServicesAssertTheirThread) {
  // This style runs the test binary afresh for each death check instead of going on from a bare
  // fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* file;
    std::function<void()> call;
  } cases[] = {
      {"AudioSession.cpp", [] { AudioSession().SetActive(true); }},
      {"IdleInhibitor.cpp", [] { ScreenSaverInhibitor(); }},
      {"Location.cpp", [] { GeoclueLocation(); }},
      {"MemoryPressure.cpp", [] { MemoryPressure(Options(1, "", [] { return uint64_t(1); })); }},
  };
  for (const Case& c : cases) {
    // The call runs on a new thread, which is not the main one, and must end the process before
    // join returns. Matching the file name proves that the check in the named source fired and not
    // one in some other class.
    EXPECT_DEATH(std::thread(c.call).join(), std::string("Thread check failed at .*") + c.file) << c.file;
  }
}
#endif

}  // namespace
}  // namespace platform::services
