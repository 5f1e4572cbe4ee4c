/*
 * Runs lists of HTTP probes against a local peer and checks how their outcomes combine into one
 * result. A test builds its list, starts the run directly or by waiting for its end, then pumps
 * the main run loop until the result leaves TestResultInProgress or the completion closure has
 * run. Where a time-out matters, the test first waits until the peer has seen the requests and
 * only then moves the fake clock, so the elapsed times in the result text are exact. The last test
 * does without a peer.
 */
#include "client/session/InternetConnectivityTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/session/ServiceEndpoints.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/ChildProcess.h"
#include "tests/client/ClosureProbe.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using ICT = InternetConnectivityTest;
using namespace std::chrono_literals;

// Probes against the peer: "ok" answers everything, "portal" serves a
// hotspot sign-in page in place of the check page, "hang" never answers.
// The probes' time-outs run on the fake clock: a probe times out only when a
// test moves the clock, never because the machine stalled while it waited.
class ConnectivityTest : public ::testing::Test {
 protected:
  // The script must be on disk before the peer starts, since Start is given its path. A failed
  // ASSERT here makes GoogleTest skip the test body.
  void SetUp() override {
    script = dir.path() + "/script.json";
    ASSERT_TRUE(testing_support::WriteTextFile(
        script, R"({"portal": {"portal": true}, "hang": {"hang": true}})"));
    // The name before each equals sign is what HostPort looks up and what the script's keys refer
    // to; "ok" has no entry in the script.
    ASSERT_TRUE(peer.Start({"ok=127.0.0.1/probe", "portal=127.0.0.1/probe", "hang=127.0.0.1/probe"},
                           "", "", script));
  }

  std::string Url(const std::string& listener, const std::string& path) {
    return "http://" + peer.HostPort(listener) + path;
  }
  // The third field is the sentence the answer has to contain. Head leaves it empty, and its probe
  // goes out as a HEAD request.
  ICT::TestCase Check(const std::string& listener) {
    return {Url(listener, "/wifisignin.htm"), "", ServiceEndpoints::Get().wifiCheckSentence};
  }
  ICT::TestCase Head(const std::string& listener) { return {Url(listener, "/"), "", ""}; }

  // Pumps the main loop until the peer saw count requests in all.
  void WaitForRequests(size_t count) {
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return peer.Requests().size() >= count; }, 60s));
  }
  bool WaitForResult(const SmartPointer<ICT>& test) {
    return RunLoop::Main().RunUntil(
        [&] { return test->GetTestResult() != ICT::TestResultInProgress; }, 60s);
  }

  // First: the real clock comes back once everything else is gone.
  testing_support::FakeClock clock;
  // Declared before the peer and so destroyed after it: the directory with the script outlasts the
  // peer.
  testing_support::TempDir dir;
  std::string script;
  testing_support::ServicePeer peer;
};

TEST_F(ConnectivityTest, SignInPortalGivesRedirected) {
  // One redirected probe outweighs two passes: 2 of 3 passed, yet the result is Redirected and not
  // PartialPassed.
  SmartPointer<ICT> test = ICT::Create({Check("portal"), Head("ok"), Head("ok")}, true);
  bool done = false;
  // Waiting starts the run by itself, so no StartTest is needed first.
  ASSERT_TRUE(test->WaitForTestComplete([&done] { done = true; }));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return done; }, 60s));
  EXPECT_EQ(test->GetTestResult(), ICT::TestResultRedirected);
  EXPECT_TRUE(test->IsTestRedirected());
  EXPECT_FALSE(test->IsTestPassed());
  ICT::TestResultDetail detail = test->GetTestResultDetail();
  EXPECT_EQ(detail.passed, 2u);
  EXPECT_EQ(detail.total, 3u);
}

TEST_F(ConnectivityTest, CheckSentenceInsideAPagePasses) {
  SmartPointer<ICT> test = ICT::Create({Check("ok"), Head("ok"), Head("ok")}, true);
  ASSERT_TRUE(test->StartTest());
  // A start is refused while a run is in progress.
  EXPECT_FALSE(test->StartTest());
  ASSERT_TRUE(WaitForResult(test));
  EXPECT_EQ(test->GetTestResult(), ICT::TestResultAllPassed);
  EXPECT_TRUE(test->IsTestPassed());
  // The HEAD probes were sent as HEAD requests.
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  int heads = 0;
  for (const std::string& r : requests) heads += r.find("\"method\": \"HEAD\"") != std::string::npos;
  EXPECT_EQ(heads, 2);

  // An old result answers at once, without a probe.
  bool done = false;
  ASSERT_TRUE(test->WaitForTestComplete([&done] { done = true; }));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return done; }, 60s));
  EXPECT_EQ(peer.Requests().size(), 3u);
}

TEST_F(ConnectivityTest, AllHangingFailsAfterSixSeconds) {
  SmartPointer<ICT> test = ICT::Create({Check("hang"), Head("hang"), Head("hang")}, true);
  ASSERT_TRUE(test->StartTest());
  WaitForRequests(3);
  // The limit is checked to the millisecond: at 5999 the run is still in progress, at 5999 + 1 =
  // 6000 it fails.
  clock.AdvanceMillis(5999);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(test->GetTestResult(), ICT::TestResultInProgress);
  clock.AdvanceMillis(1);
  ASSERT_TRUE(WaitForResult(test));
  EXPECT_TRUE(test->IsTestFailed());
  EXPECT_EQ(test->GetTestResultDetail().ToString(), "TestResultFailed (0/3) in 6000ms");
}

TEST_F(ConnectivityTest, OneOfThreePassingIsPartialOnceTheOthersTimeOut) {
  SmartPointer<ICT> test = ICT::Create({Head("ok"), Check("hang"), Head("hang")}, true);
  ASSERT_TRUE(test->StartTest());
  WaitForRequests(3);
  // The pass must be counted before the clock moves, or the "ok" probe could time out with the
  // others.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return test->GetTestResultDetail().passed == 1; }, 60s));
  EXPECT_EQ(test->GetTestResult(), ICT::TestResultInProgress);
  clock.AdvanceMillis(6000);
  ASSERT_TRUE(WaitForResult(test));
  // The time is 0ms, not 6000ms: it is that of the pass, which came in before the clock moved.
  EXPECT_EQ(test->GetTestResultDetail().ToString(), "TestResultPartialPassed (1/3) in 0ms");
}

TEST_F(ConnectivityTest, WithoutWaitForAllTheFirstPassEndsTheRun) {
  SmartPointer<ICT> test = ICT::Create({Check("hang"), Head("ok")}, false);
  ASSERT_TRUE(test->StartTest());
  ASSERT_TRUE(WaitForResult(test));
  EXPECT_EQ(test->GetTestResult(), ICT::TestResultPartialPassed);
  // The hanging probe was cancelled: a new run may start at once.
  EXPECT_TRUE(test->StartTest());
  test->CancelTest();
}

TEST(ConnectivityTestNoPeer, EmptyListFailsAtOnceAndSecondWaitIsRefused) {
  // With no probes StartTest refuses, but a wait is still accepted and its closure runs from the
  // loop with a failed result.
  SmartPointer<ICT> test = ICT::Create({}, true);
  EXPECT_FALSE(test->StartTest());
  bool done = false;
  ASSERT_TRUE(test->WaitForTestComplete([&done] { done = true; }));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return done; }, 60s));
  EXPECT_TRUE(test->IsTestFailed());
  EXPECT_EQ(test->GetTestResultDetail().ToString(), "TestResultFailed (0/0) in 0ms");

  testing_support::FakeClock clock;
  SmartPointer<ICT> hanging =
      ICT::Create({{"http://127.0.0.1:1/wifisignin.htm", "", "x"}}, true);
  ClosureProbe first, second;
  ASSERT_TRUE(hanging->WaitForTestComplete(first.Make()));
  // Only one wait may be pending. The refused closure is released at once instead of being kept,
  // and an empty closure is refused as well.
  EXPECT_FALSE(hanging->WaitForTestComplete(second.Make()));
  EXPECT_EQ(second.releases, 1);
  EXPECT_FALSE(hanging->WaitForTestComplete(Closure()));
  hanging->CancelTest();
  // Dropping the wait releases the first closure without running it; the loop is pumped afterwards
  // to show that no call to it was left queued.
  hanging->CancelWait();
  EXPECT_EQ(first.releases, 1);
  RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(first.runs + second.runs, 0);
  EXPECT_EQ(ICT::TestResultToText(ICT::TestResultPartialPassed), std::string("TestResultPartialPassed"));
}

}  // namespace
}  // namespace quorvex
