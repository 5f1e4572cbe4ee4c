#include "platform/services/MemoryPressure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "platform/services/AudioSession.h"
#include "platform/ui/Application.h"
#include "platform/ui/Notify.h"
#include "testing/LogCapture.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::services {
namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_owner = std::make_shared<int>(0);
    NotificationHub::Default()->Observe(m_owner, ui::notify::kApplicationDidReceiveMemoryWarning, nullptr,
                                        [this](const auto&) { ++m_warnings; });
  }
  void TearDown() override {
    m_owner.reset();
    EXPECT_EQ(m_env.TearDown(), "");
  }
  testing_support::ui::TestEnvironment m_env;
  std::shared_ptr<int> m_owner;
  int m_warnings = 0;
};

TEST_F(ServicesTest, TheTriggerWarnsOncePerEpisode) {
  MemoryPressure pressure({.thresholdBytes = 1, .stallPath = "", .readAvailable = [] { return uint64_t(1) << 40; }});
  pressure.Start();
  EXPECT_FALSE(pressure.UsesStallTrigger());
  pressure.Trigger();
  pressure.Trigger();
  m_env.Advance(MemoryPressure::kQuietSeconds - 1);
  pressure.Trigger();  // still the same episode: the quiet period starts over
  m_env.Advance(MemoryPressure::kQuietSeconds - 1);
  EXPECT_EQ(m_warnings, 1);
  EXPECT_TRUE(pressure.InEpisode());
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
  const int expected[] = {0, 1, 1, 1, 1, 1, 2, 2, 2};
  size_t next = 0;
  MemoryPressure pressure({.thresholdBytes = threshold, .stallPath = "", .readAvailable = [&] { return script[next]; }});
  pressure.Start();
  for (size_t i = 0; i < script.size(); ++i) {
    next = i;
    m_env.Advance(MemoryPressure::kPollSeconds);
    EXPECT_EQ(m_warnings, expected[i]) << "poll " << i;
  }
}

TEST_F(ServicesTest, AnUnreadableStallFileFallsBackToPolling) {
  MemoryPressure pressure({.thresholdBytes = 100, .stallPath = m_env.DataRoot() + "/no-such-file",
                           .readAvailable = [] { return uint64_t(50); }});
  pressure.Start();
  EXPECT_FALSE(pressure.UsesStallTrigger());
  m_env.Advance(MemoryPressure::kPollSeconds);
  EXPECT_EQ(m_warnings, 1);
}

TEST_F(ServicesTest, DefaultThresholdIsAFractionOfMemory) {
  EXPECT_EQ(MemoryPressure::DefaultThreshold(uint64_t(32) << 30), (uint64_t(32) << 30) / 20);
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
    session->FailNextForTesting(c.op, c.reason);
    std::string reason;
    EXPECT_FALSE(c.call(&reason));
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_EQ(session->Category(), AudioCategory::kSoloAmbient);
  EXPECT_FALSE(session->MixesWithOthers());
  EXPECT_FALSE(session->IsActive());
  EXPECT_TRUE(log.Lines().empty());
  for (const Case& c : cases) EXPECT_TRUE(c.call(nullptr));
  EXPECT_EQ(session->Category(), AudioCategory::kPlayback);
  EXPECT_TRUE(session->MixesWithOthers());
  EXPECT_TRUE(session->IsActive());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Audio session: category playback",
                                                    "Audio session: mixing with others on",
                                                    "Audio session: active"}));
}

}  // namespace
}  // namespace platform::services
