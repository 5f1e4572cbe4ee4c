/*
 * Checks how reachability flags become a status, callbacks and log lines, and what happens to a
 * completion waiting for a network. A new detector takes its starting status from the fake
 * network's flags, so tests set them before first asking for it. Later changes go through the
 * fixture's Notice, and the process-wide detector and log manager are reset around each test.
 */
#include "client/session/NetworkDetector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/task/Closure.h"
#include "client/session/LogManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "tests/client/ClosureProbe.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

// kData keeps the 0x2 bit of kWiFi, so the added 0x40000 alone decides: 0x2 reads as WiFi, 0x40002
// as DataNetwork.
constexpr uint32_t kNone = 0, kWiFi = 0x2, kData = 0x2 | 0x40000;

// Queries the detector from inside its own callback. Each call overwrites readyInside, so it tells
// only about the latest change.
struct Counter : NetworkDetectorCallback {
  void OnNetworkDetectorDidChangedNetworkState() override {
    ++calls;
    readyInside = NetworkDetector::Instance()->IsNetworkReady();
  }
  int calls = 0;
  bool readyInside = false;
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
    // Completions are posted, not run inside the notice; without this the run counts would still
    // be 0 when checked.
    RunLoop::Main().RunUntilIdle();
  }
  std::vector<std::string> NetworkLines() const { return capture.ChannelLines("network"); }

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
  // A duplicate registration must not double the calls: the first change below leaves the count at
  // 1, not 2.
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
    // Comparing the whole list also catches unwanted lines: after the second WiFi notice it must
    // still hold just two.
    EXPECT_EQ(NetworkLines(), expected);
  }
  EXPECT_FALSE(counter.readyInside);
}

TEST_F(NetworkDetectorTest, WaitTaskPostedOnlyWhenANetworkIsUp) {
  network.SetFlags(kNone);
  NetworkDetector* detector = NetworkDetector::Instance();
  ClosureProbe first, second;
  detector->WaitNetworkReady(first.Make());
  detector->WaitNetworkReady(second.Make());
  // Only one completion is held: the second wait replaces the first, which is destroyed unrun.
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(first.runs, 0);
  // A change to no network calls back but keeps the task.
  Notice(kNone);
  EXPECT_EQ(second.runs, 0);
  Notice(kData);
  EXPECT_EQ(second.runs, 1);
  EXPECT_TRUE(capture.Contains("NetworkDetector::OnReachabilityStatusChanged fire completion task"));

  // A repeated status posts a held task but writes nothing.
  Notice(kNone);
  ClosureProbe third;
  detector->WaitNetworkReady(third.Make());
  Notice(kWiFi);
  EXPECT_EQ(third.runs, 1);
  ClosureProbe fourth;
  Notice(kNone);
  detector->WaitNetworkReady(fourth.Make());
  detector->CancelWait();
  EXPECT_EQ(fourth.releases, 1);
  Notice(kWiFi);
  EXPECT_EQ(fourth.runs, 0);
}

TEST_F(NetworkDetectorTest, WaitWhileUpPostsAtOnceAndNotAgain) {
  network.SetFlags(kWiFi);
  NetworkDetector* detector = NetworkDetector::Instance();
  EXPECT_TRUE(detector->IsNetworkUseWiFi());
  ClosureProbe probe;
  detector->WaitNetworkReady(probe.Make());
  EXPECT_EQ(probe.runs, 0);  // never inside the call
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(probe.runs, 1);
  Notice(kWiFi);
  // A wait made while the network is up leaves nothing held, so another notice keeps the count at
  // 1.
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(NetworkLines(), std::vector<std::string>{"Status is WiFi"});
}

// Dropping the detector (tests only) destroys a waiting completion unrun,
// and a caller that went away first is not called: its completion is bound
// weakly and runs nothing once posted.
TEST_F(NetworkDetectorTest, PendingCompletionOfAGoneOwnerIsDroppedNotRun) {
  network.SetFlags(kNone);
  ClosureProbe held;
  NetworkDetector::Instance()->WaitNetworkReady(held.Make());
  NetworkDetector::ResetForTesting();
  EXPECT_EQ(held.releases, 1);
  Notice(kWiFi);
  EXPECT_EQ(held.runs, 0);

  // The count lives outside the owner, so it can be read after the owner is destroyed.
  struct Owner : WeakReceiver {
    explicit Owner(int* ready) : ready(ready) {}
    void OnReady() { ++*ready; }
    int* ready;
  };
  int ready = 0;
  // Clears the WiFi flags before the new detector exists; it would otherwise start ready and post
  // the completion at once instead of holding it.
  Notice(kNone);
  NetworkDetector* detector = NetworkDetector::Instance();
  auto owner = std::make_unique<Owner>(&ready);
  detector->WaitNetworkReady(BindWeak(owner.get(), &Owner::OnReady));
  owner.reset();
  Notice(kData);  // posts the completion and runs it: it calls nothing
  EXPECT_EQ(ready, 0);

  Owner alive(&ready);
  // The network is still up from the last notice; taking it down makes the next wait hold. This
  // live owner is the control case: the same binding now runs once.
  Notice(kNone);
  detector->WaitNetworkReady(BindWeak(&alive, &Owner::OnReady));
  Notice(kWiFi);
  EXPECT_EQ(ready, 1);
}

}  // namespace
}  // namespace quorvex
