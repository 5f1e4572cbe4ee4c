/*
 * Checks when ConnectionBlockedReporter judges a connection blocked, how it picks a public address
 * out of a results page, and what it sends to the report server. The tests of the rules set
 * internet results and failure counts directly and need no server. The peer tests start a local
 * TLS server, point the process-wide endpoints at it, and follow the reporter by the requests the
 * peer recorded and by the [myip] lines in the captured log. ReportIfNeed returns before its
 * request has finished, so these tests turn the main loop until the awaited line appears.
 */
#include "client/session/ConnectionBlockedReporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "client/session/LogManager.h"
#include "client/session/SessionManager.h"
#include "client/session/ServiceEndpoints.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using Reporter = ConnectionBlockedReporter;
using Detail = InternetConnectivityTest::TestResultDetail;
using namespace std::chrono_literals;

Detail Result(InternetConnectivityTest::TestResult result, uint32_t passed, uint32_t total,
              int32_t ms) {
  Detail detail;
  detail.result = result;
  detail.passed = passed;
  detail.total = total;
  detail.elapsedMs = ms;
  return detail;
}

constexpr auto kAll = InternetConnectivityTest::TestResultAllPassed;
constexpr auto kPartial = InternetConnectivityTest::TestResultPartialPassed;
constexpr auto kFailed = InternetConnectivityTest::TestResultFailed;
constexpr auto kRedirected = InternetConnectivityTest::TestResultRedirected;

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { LogManager::ResetForTesting(); }
  // Endpoints and server addresses are process-wide, so without this the next test would inherit
  // the address and certificate file of a peer that is gone.
  void TearDown() override {
    ServiceEndpoints::RestoreForTesting();
    ServerAddressDefaults::RestoreForTesting();
    ServerAddressManager::ResetForTesting();
    LogManager::ResetForTesting();
  }
};

// The rows pin the rule from both sides: two results, both full or partial passes within 4000 ms,
// failure counts adding up to at least 4, and no successful connection so far. Counts of 2+1+1
// with tests of 3000 and 4000 ms are blocked; 1+1+1 is not, nor is a test of 4001 ms. In the last
// row the failed first result no longer matters, because a third one pushed it out and two quick
// passes remain.
TEST_F(ReporterTest, IsBlockedVectors) {
  struct Case {
    const char* name;
    std::vector<Detail> results;
    int pointer, gd, zev;  // failures counted
    bool connectedOnce;
    bool blocked;
  } cases[] = {
      {"sum 4 with two quick passes", {Result(kAll, 3, 3, 3000), Result(kPartial, 2, 3, 4000)}, 2, 1, 1, false, true},
      {"sum 3", {Result(kAll, 3, 3, 3000), Result(kAll, 3, 3, 4000)}, 1, 1, 1, false, false},
      {"one slow test", {Result(kAll, 3, 3, 4001), Result(kAll, 3, 3, 100)}, 2, 1, 1, false, false},
      {"one failed test", {Result(kAll, 3, 3, 100), Result(kFailed, 0, 3, 100)}, 2, 1, 1, false, false},
      {"one result only", {Result(kAll, 3, 3, 100)}, 3, 3, 3, false, false},
      {"connected once", {Result(kAll, 3, 3, 100), Result(kAll, 3, 3, 100)}, 3, 3, 3, true, false},
      {"oldest dropped", {Result(kFailed, 0, 3, 9000), Result(kAll, 3, 3, 100), Result(kAll, 3, 3, 100)}, 2, 2, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<Reporter> reporter = Reporter::Create("1234567");
    for (const Detail& d : c.results) reporter->SetInternetTestResult(d);
    // For all three setters the value 1 adds one failure, so the loop counts become the counters'
    // values.
    for (int i = 0; i < c.pointer; ++i) reporter->SetPointerFailed(1);
    for (int i = 0; i < c.gd; ++i) reporter->SetAllGdQueryFailed(1);
    for (int i = 0; i < c.zev; ++i) reporter->SetZEVConnectionStateFailed(1);
    if (c.connectedOnce) reporter->IncreaseConnectionSuccessfulTimes();
    EXPECT_EQ(reporter->IsBlocked(), c.blocked);
  }
}

TEST_F(ReporterTest, ResetValuesAndNetworkOkay) {
  SmartPointer<Reporter> reporter = Reporter::Create("1234567");
  // With no internet result yet the network does not count as okay.
  EXPECT_FALSE(reporter->IsNetworkOkay());
  reporter->SetInternetTestResult(Result(kAll, 3, 3, 100));
  reporter->SetInternetTestResult(Result(kAll, 3, 3, 100));
  for (int i = 0; i < 4; ++i) reporter->SetPointerFailed(1);
  EXPECT_TRUE(reporter->IsBlocked());
  // The four pointer failures reached the sum of 4 on their own; the value 2 clears that count, so
  // the verdict flips at once.
  reporter->SetPointerFailed(2);
  EXPECT_FALSE(reporter->IsBlocked());
  for (int i = 0; i < 4; ++i) reporter->SetZEVConnectionStateFailed(1);
  reporter->SetZEVConnectionStateFailed(2);  // a connected socket: neither counts nor resets
  EXPECT_TRUE(reporter->IsBlocked());
  reporter->SetZEVConnectionStateFailed(5);
  EXPECT_FALSE(reporter->IsBlocked());
  // The pointer and ZEV counts were both cleared above, so these four failures carry the sum
  // alone.
  for (int i = 0; i < 4; ++i) reporter->SetAllGdQueryFailed(1);
  EXPECT_TRUE(reporter->IsBlocked());
  EXPECT_TRUE(reporter->IsNetworkOkay());
  // A single redirected result after two passes is enough to make the network not okay, and
  // ReportIfNeed then returns false although the failure count still stands at four.
  reporter->SetInternetTestResult(Result(kRedirected, 2, 3, 100));
  EXPECT_FALSE(reporter->IsNetworkOkay());
  EXPECT_FALSE(reporter->ReportIfNeed(nullptr));
}

// The first dotted address in front of the phrase wins. An empty string is the answer when the
// phrase is absent, when the address comes after it, or when the number has just three parts.
TEST_F(ReporterTest, PublicAddressFromAResultsPage) {
  const std::string phrase = "Your public IP address";
  EXPECT_EQ(Reporter::ParsePublicAddress("<b>203.0.113.9</b> " + phrase), "203.0.113.9");
  EXPECT_EQ(Reporter::ParsePublicAddress("1.2.3.4 then 5.6.7.8 " + phrase), "1.2.3.4");
  // The address must also be near the phrase. Its 11 characters and 200 blanks put its start 211
  // characters ahead, which is too far; with 189 blanks the start is exactly 200 ahead and is
  // still found.
  EXPECT_EQ(Reporter::ParsePublicAddress("203.0.113.9" + std::string(200, ' ') + phrase), "");
  EXPECT_EQ(Reporter::ParsePublicAddress("203.0.113.9" + std::string(189, ' ') + phrase),
            "203.0.113.9");
  EXPECT_EQ(Reporter::ParsePublicAddress("203.0.113.9 no phrase"), "");
  EXPECT_EQ(Reporter::ParsePublicAddress(phrase + " 203.0.113.9"), "");
  EXPECT_EQ(Reporter::ParsePublicAddress("1.2.3 " + phrase), "");
}

// The report and search servers played by the peer.
class ReporterPeerTest : public ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    ASSERT_TRUE(testing_support::MakeTestCa(dir.path(), certs));
    script = dir.path() + "/script.json";
  }
  // Tests call this before they create a reporter. The script is written first because the peer is
  // started with its path, and the endpoints are set afterwards because host and port come from
  // the running peer.
  void StartPeer(const std::string& scriptText) {
    ASSERT_TRUE(testing_support::WriteTextFile(script, scriptText));
    ASSERT_TRUE(peer.Start({"report=127.0.0.1/report/tls", "search=127.0.0.1/search/tls"},
                           certs.serverCert, certs.serverKey, script));
    ServerAddressDefaults::Get().helpHost = peer.HostPort("report");
    // Reset after the default host has changed, so that the manager does not go on with addresses
    // taken from the earlier defaults.
    ServerAddressManager::ResetForTesting();
    ServiceEndpoints::Get().searchHost = peer.HostPort("search");
    ServiceEndpoints::Get().reportCaFile = certs.caCertDer;
    // The peer answers at once; only a hang may reach this on a busy machine.
    ServiceEndpoints::Get().reportTimeoutMs = 60000;
  }
  // Gives the text after the first "| " that follows the [myip] tag, in log order, so that tests
  // can compare whole messages without the line's prefix.
  std::vector<std::string> MyIpMarks() const {
    std::vector<std::string> out;
    for (const std::string& line : capture.Lines()) {
      size_t at = line.find("[myip] ");
      if (at == std::string::npos) continue;
      size_t text = line.find("| ", at);
      out.push_back(line.substr(text + 2));
    }
    return out;
  }
  // Turns the main loop for up to 60 seconds and gives false if the mark never came. Marks pile up
  // over a test, so one logged earlier with the same text satisfies the wait at once.
  bool WaitForMark(const std::string& mark) {
    return RunLoop::Main().RunUntil(
        [&] {
          for (const std::string& m : MyIpMarks()) {
            if (m == mark) return true;
          }
          return false;
        },
        60s);
  }

  testing_support::LogCapture capture;
  testing_support::TempDir dir;
  testing_support::TestCertificates certs;
  std::string script;
  // Declared last and so destroyed first, before the temporary directory that holds its script is
  // removed.
  testing_support::ServicePeer peer;
};

// A report goes out once for a given state. The second call is refused because the first request
// is still running, the third because nothing has changed since the answer; a change of network
// state then makes a new report possible.
TEST_F(ReporterPeerTest, OneReportPerState) {
  StartPeer("{}");
  SmartPointer<Reporter> reporter = Reporter::Create("7654321");
  reporter->SetClientType(Dastrel::CLIENT_TYPE_TABLET);
  reporter->SetClientVersion("5.1 b");
  reporter->SetOSVersion("12");
  reporter->SetConnectionFailedTimes(3);
  reporter->SetPointerFailed(2);
  reporter->SetAllGdQueryFailed(1);
  reporter->SetZEVConnectionStateFailed(3);
  reporter->SetNetworkState(true, true);
  reporter->SetInternetTestResult(Result(kAll, 3, 3, 412));
  EXPECT_TRUE(reporter->ReportIfNeed(nullptr));
  EXPECT_FALSE(reporter->ReportIfNeed(nullptr));  // in flight
  ASSERT_TRUE(WaitForMark("The client IP is 127.0.0.1")) << ::testing::PrintToString(MyIpMarks());
  EXPECT_FALSE(reporter->ReportIfNeed(nullptr));  // same state
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The p, gd and zev fields carry the values last handed to their setters, 2, 1 and 3, and ntt is
  // the internet test's 412 ms. The net field is 1 for the state (true, true) and 2 for (true,
  // false) further down. Fields are matched as text, including the blank after the colon.
  for (const char* field : {"\"v\": \"1\"", "\"rid\": \"7654321\"", "\"nf\": \"3\"", "\"ct\": \"1\"",
                            "\"cv\": \"5.1 b\"", "\"os\": \"12\"", "\"p\": \"2\"", "\"gd\": \"1\"",
                            "\"zev\": \"3\"", "\"net\": \"1\"", "\"nt\": \"233\"",
                            "\"ntt\": \"412\""}) {
    EXPECT_NE(requests[0].find(field), std::string::npos) << field << " in " << requests[0];
  }
  // A new state is reported again.
  reporter->SetNetworkState(true, false);
  EXPECT_TRUE(reporter->ReportIfNeed([] {}));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return peer.Requests().size() >= 2; }, 60s));
  EXPECT_NE(peer.Requests()[1].find("\"net\": \"2\""), std::string::npos);
  // Both reports log the same mark, so WaitForMark would be satisfied by the first one; counting
  // two marks proves that the second answer arrived.
  ASSERT_TRUE(RunLoop::Main().RunUntil(
      [&] {
        int n = 0;
        for (const std::string& m : MyIpMarks()) n += m == "The client IP is 127.0.0.1";
        return n == 2;
      },
      60s));
}

// What the session manager's description setters change: the report
// carries the client type, the client version and the OS version (not the
// OS name); the OS and the device name are only logged.
TEST_F(ReporterPeerTest, SessionManagerSettersReachTheReportAndTheLogOnly) {
  StartPeer("{}");
  SmartPointer<Reporter> reporter = Reporter::Create("7654321");
  SessionManager::Dependencies deps;
  // The manager shares the reporter the test holds, so whatever its setters pass on can be seen in
  // the report sent below.
  deps.reporter = reporter;
  SmartPointer<SessionManager> manager = SessionManager::Create(std::move(deps));
  manager->SetClientType(Dastrel::CLIENT_TYPE_TABLET);
  manager->SetClientVersion("5.2.0.7");
  manager->SetOSVersion("PhoneOS", "12.4");
  manager->SetDeviceName("Kitchen Tablet");
  const std::vector<std::string> session = capture.ChannelLines("session");
  for (const char* line : {"OS version PhoneOS 12.4", "Device name Kitchen Tablet"}) {
    EXPECT_NE(std::find(session.begin(), session.end(), line), session.end()) << line;
  }

  reporter->SetInternetTestResult(Result(kAll, 3, 3, 100));
  EXPECT_TRUE(reporter->ReportIfNeed(nullptr));
  ASSERT_TRUE(WaitForMark("The client IP is 127.0.0.1")) << ::testing::PrintToString(MyIpMarks());
  std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const char* field : {"\"ct\": \"1\"", "\"cv\": \"5.2.0.7\"", "\"os\": \"12.4\""}) {
    EXPECT_NE(requests[0].find(field), std::string::npos) << field << " in " << requests[0];
  }
  // The whole request line is searched, so neither name may turn up under any field.
  for (const char* absent : {"PhoneOS", "Kitchen"}) {
    EXPECT_EQ(requests[0].find(absent), std::string::npos) << absent << " in " << requests[0];
  }
  // Never destroyed: nothing is released at the process's end.
  static auto* kept = new std::vector<SmartPointer<SessionManager>>();
  kept->push_back(std::move(manager));
}

TEST_F(ReporterPeerTest, ReportServerDownFallsBackToTheSearchPage) {
  StartPeer(R"({"report": {"status": 503, "body": "down"}})");
  SmartPointer<Reporter> reporter = Reporter::Create("7654321");
  // A partial pass, here 1 of 3, is enough for a report to be sent.
  reporter->SetInternetTestResult(Result(kPartial, 1, 3, 80));
  EXPECT_TRUE(reporter->ReportIfNeed(nullptr));
  ASSERT_TRUE(WaitForMark("(Google) The client IP is 198.51.100.7"));
  std::vector<std::string> marks = MyIpMarks();
  EXPECT_NE(std::find(marks.begin(), marks.end(), "URLFetcher status code not 200: 503"),
            marks.end());
  std::vector<std::string> requests = peer.Requests();
  // The first request is the report answered with 503, the second the search that replaced it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\"q\": \"what is my ip\""), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\"path\": \"/search\""), std::string::npos) << requests[1];
}

// Both sources fail here: the report gets a 500 and the page holds no address. ReportIfNeed still
// returns true, since it tells that a request was started and not how it ended.
TEST_F(ReporterPeerTest, UnparsableSearchPageIsLogged) {
  StartPeer(R"({"report": {"status": 500}, "search": {"body": "<html>nothing here</html>"}})");
  SmartPointer<Reporter> reporter = Reporter::Create("1");
  reporter->SetInternetTestResult(Result(kAll, 3, 3, 80));
  EXPECT_TRUE(reporter->ReportIfNeed(nullptr));
  ASSERT_TRUE(WaitForMark("(Google) Failed to parse the content"));
}

}  // namespace
}  // namespace quorvex
