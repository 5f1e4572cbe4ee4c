#include "client/NetworkDetector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Closure.h"
#include "client/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/FakeReachabilityNetwork.h"
#include "testing/LogCapture.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

constexpr uint32_t kNone = 0, kWiFi = 0x2, kData = 0x2 | 0x40000;

struct Counter : NetworkDetectorCallback {
  void OnNetworkDetectorDidChangedNetworkState() override {
    ++calls;
    readyInside = NetworkDetector::Instance()->IsNetworkReady();
  }
  int calls = 0;
  bool readyInside = false;
};

// Counts runs and deletions of a task.
struct Probe {
  int runs = 0;
  int deletions = 0;
};
struct ProbeTask : TaskRunner::Task {
  explicit ProbeTask(Probe* probe) : probe(probe) {}
  ~ProbeTask() override { ++probe->deletions; }
  void Run() override { ++probe->runs; }
  Probe* probe;
};

class NetworkDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkDetector::ResetForTesting();
    LogManager::ResetForTesting();
  }
  void TearDown() override {
    NetworkDetector::ResetForTesting();
    LogManager::ResetForTesting();
  }
  // Delivers one notice with the flags and lets the posted work run.
  void Notice(uint32_t flags) {
    network.SetFlags(flags);
    network.Notify();
    RunLoop::Main().RunUntilIdle();
  }
  std::vector<std::string> NetworkLines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture.Lines()) {
      size_t at = line.find("[network] ");
      if (at != std::string::npos) out.push_back(line.substr(at + 10));
    }
    return out;
  }

  testing_support::FakeReachabilityNetwork network;
  testing_support::LogCapture capture;
};

TEST_F(NetworkDetectorTest, NoticeTable) {
  network.SetFlags(kNone);
  NetworkDetector* detector = NetworkDetector::Instance();
  EXPECT_FALSE(detector->IsNetworkReady());
  EXPECT_FALSE(detector->IsNetworkUseWiFi());
  Counter counter;
  detector->RegisterCallback(&counter);
  detector->RegisterCallback(&counter);

  struct Step {
    uint32_t flags;
    bool ready;
    bool wifi;
    int calls;  // after the step
    const char* line;  // empty: no line
  } steps[] = {
      {kWiFi, true, true, 1, "Status changes from NoNetwork to WiFi"},
      {kWiFi, true, true, 1, ""},
      {kData, true, false, 2, "Status changes from WiFi to DataNetwork"},
      {kNone, false, false, 3, "Status changes from DataNetwork to NoNetwork"},
      {kNone, false, false, 3, ""},
  };
  std::vector<std::string> expected = {"Status is NoNetwork"};
  for (const Step& step : steps) {
    Notice(step.flags);
    EXPECT_EQ(detector->IsNetworkReady(), step.ready);
    EXPECT_EQ(detector->IsNetworkUseWiFi(), step.wifi);
    EXPECT_EQ(counter.calls, step.calls);
    if (*step.line) expected.push_back(step.line);
    EXPECT_EQ(NetworkLines(), expected);
  }
  EXPECT_FALSE(counter.readyInside);
}

TEST_F(NetworkDetectorTest, WaitTaskPostedOnlyWhenANetworkIsUp) {
  network.SetFlags(kNone);
  NetworkDetector* detector = NetworkDetector::Instance();
  Probe first, second;
  detector->WaitNetworkReady(new ProbeTask(&first));
  detector->WaitNetworkReady(new ProbeTask(&second));
  EXPECT_EQ(first.deletions, 1);
  EXPECT_EQ(first.runs, 0);
  // A change to no network calls back but keeps the task.
  Notice(kNone);
  EXPECT_EQ(second.runs, 0);
  Notice(kData);
  EXPECT_EQ(second.runs, 1);
  EXPECT_TRUE(capture.Contains("NetworkDetector::OnReachabilityStatusChanged fire completion task"));

  // A repeated status posts a held task but writes nothing.
  Notice(kNone);
  Probe third;
  detector->WaitNetworkReady(new ProbeTask(&third));
  Notice(kWiFi);
  EXPECT_EQ(third.runs, 1);
  Probe fourth;
  Notice(kNone);
  detector->WaitNetworkReady(new ProbeTask(&fourth));
  detector->CancelWait();
  EXPECT_EQ(fourth.deletions, 1);
  Notice(kWiFi);
  EXPECT_EQ(fourth.runs, 0);
}

TEST_F(NetworkDetectorTest, WaitWhileUpPostsAtOnceAndNotAgain) {
  network.SetFlags(kWiFi);
  NetworkDetector* detector = NetworkDetector::Instance();
  EXPECT_TRUE(detector->IsNetworkUseWiFi());
  Probe probe;
  detector->WaitNetworkReady(new ProbeTask(&probe));
  EXPECT_EQ(probe.runs, 0);  // never inside the call
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(probe.runs, 1);
  Notice(kWiFi);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(NetworkLines(), std::vector<std::string>{"Status is WiFi"});
}

}  // namespace
}  // namespace quorvex
