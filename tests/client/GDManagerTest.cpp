/*
 * Runs batches of dispatch queries end to end against a scripted TLS peer and checks the
 * callbacks, the stored response times and the stored ZEV addresses. A test starts the peer first,
 * then puts the listeners' host and port into the built-in address table, and sets the CA file
 * before it starts a query. From there it pumps the main run loop until the recorder holds what it
 * waits for. Time-outs come from moving a fake clock, not from waiting. The managers are
 * singletons, so the fixture resets them before and after each test.
 */
#include "client/session/GDManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/ServicePeer.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;

// Keeps the servers in the order in which they answered, which the test of the bound relies on to
// know which data centre was recorded first.
struct Recorder : GDManagerQueryCallback {
  void OnGDManagerQuerySuccess(SmartPointer<GDQuery> query) override {
    successes.push_back(query->GetServer());
    // Holds the callback order: a success that arrives after the batch result fails the test.
    EXPECT_EQ(results.size(), 0u);
  }
  void OnGDManagerQueryAllComplete(GDManager::Result result) override { results.push_back(result); }
  std::vector<std::string> successes;
  std::vector<GDManager::Result> results;
};

// The result of the load is dropped, so a failed load is not reported here. Callers compare the
// text, and one of them polls it until the file has the expected content.
std::string Read(const FileSystem::PathString& path) {
  std::string text;
  FileSystem::Instance()->LoadFromFile(path, text);
  return text;
}

// Dispatch servers played by the peer over TLS with a CA made for the test.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    ASSERT_TRUE(testing_support::MakeTestCa(dir.path(), certs, {"localhost"},
                                            {"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    script = dir.path() + "/script.json";
  }
  // Puts back the process-wide overrides, the load balancer endpoint and the built-in address
  // table, before the singletons are reset, so that nothing built from this test's addresses
  // reaches the next one.
  void TearDown() override {
    GDQuery::SetLBSEndpointForTesting(0, "");
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
  }
  static void ResetAll() {
    GDManager::ResetForTesting();
    ZEVManager::ResetForTesting();
    ServerAddressManager::ResetForTesting();
    LogManager::ResetForTesting();
  }
  void StartPeer(const std::vector<std::string>& listeners, const std::string& scriptText) {
    // The script has to be on disk before the peer starts, since the peer is given only its path.
    // A failed ASSERT leaves this helper alone; the calling test runs on.
    ASSERT_TRUE(testing_support::WriteTextFile(script, scriptText));
    ASSERT_TRUE(peer.Start(listeners, certs.serverCert, certs.serverKey, script));
  }
  // Needs a running peer, because the ports are asked of it by listener name. Only entry 0 of the
  // built-in table is replaced, and the address manager is reset afterwards so that it does not
  // keep addresses from the earlier table. The pointer server gets a name under .invalid, a domain
  // reserved never to resolve, so no real host is contacted.
  void UseDispatchServers(const std::vector<std::string>& names) {
    std::vector<std::string> hosts;
    for (const std::string& name : names) hosts.push_back(peer.HostPort(name));
    ServerAddressDefaults::Get().builtIn[0] = {
        {ServerAddressManager::kPointerServer, {"pointer.invalid"}},
        {ServerAddressManager::kDispatchServer, hosts}};
    ServerAddressManager::ResetForTesting();
  }
  // Waits until the peer has seen the requests, not until they are answered, so it also works for
  // listeners that hang.
  void WaitForRequests(size_t count) {
    ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return peer.Requests().size() >= count; }, 60s));
  }

  testing_support::TempDir dir;
  testing_support::TestCertificates certs;
  std::string script;
  testing_support::ServicePeer peer;
};

// One server answers, one stays silent and one refuses, which must add up to a partial success,
// reported once and only after the last query has ended.
TEST_F(DispatchTest, BatchWithOneSuccessAHangAndA503) {
  testing_support::FakeClock clock;
  StartPeer({"ok=127.0.0.1/dispatch/tls", "hang=127.0.0.1/dispatch/tls",
             "busy=127.0.0.1/dispatch/tls"},
            R"({"ok": {"body": "10.1.0.1 10.1.0.2\nZEV_PDC=east;GD_DC=west\n"},
                "hang": {"hang": true}, "busy": {"status": 503, "body": "busy"}})");
  UseDispatchServers({"ok", "hang", "busy"});
  GDManager* gd = GDManager::Instance();
  gd->SetCACertificateFile(certs.caCertDer);
  gd->SetClientType(Dastrel::CLIENT_TYPE_TABLET);
  gd->SetClientVersion("5.1 beta");
  // The blank, the & and the = would break the query string if sent raw: the value would end at
  // the &. Finding it whole in the peer's record shows that it was encoded.
  gd->SetDeviceId("dev 1&x=y");
  // Taken under the fake clock, which stands still until it is advanced, so the stored times can
  // be compared exactly rather than within a range.
  int64_t batchStart = WallClockMillis();
  Recorder recorder;
  ASSERT_TRUE(gd->StartQuery(&recorder));
  Recorder other;
  // A second batch is refused while one is running, and the refused callback must never hear of
  // the first batch's result.
  EXPECT_FALSE(gd->StartQuery(&other));
  // The hanging request has to be on its way before the clock is moved, or there would be no
  // time-out running for the move to expire.
  WaitForRequests(3);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return recorder.successes.size() == 1; }, 60s));
  // The response time is written as soon as a query succeeds, while the batch is still open. It is
  // 0 because the clock has not moved since the start.
  ASSERT_TRUE(RunLoop::Main().RunUntil(
      [&] { return Read(GDManager::StoragePath()) == "west\t0\n"; }, 60s));
  EXPECT_TRUE(recorder.results.empty());
  // The 503 has been judged once its request is answered; then the hang
  // reaches its 32-second time-out.
  RunLoop::Main().RunUntil([] { return false; }, 500ms);
  clock.AdvanceMillis(GDQuery::kDispatchTimeoutMs);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.results.empty(); }, 60s));
  EXPECT_EQ(recorder.successes, std::vector<std::string>{peer.HostPort("ok")});
  EXPECT_EQ(recorder.results, std::vector<GDManager::Result>{GDManager::ResultPartialSuccess});
  EXPECT_TRUE(other.results.empty());
  EXPECT_FALSE(gd->StaticZEVFromHijack());

  std::string b = std::to_string(batchStart);
  // The reply's two addresses keep their order, and the second gets an answer time one millisecond
  // later: with a batch start of 1000 the fourth column reads 1000, then 1001.
  EXPECT_EQ(Read(ZEVManager::StoragePath()),
            "10.1.0.1 east " + b + " " + b + " 33\n10.1.0.2 east " + b + " " +
                std::to_string(batchStart + 1) + " 33\n");

  // The request carried the client's values, percent-encoded.
  bool sawOk = false;
  for (const std::string& line : peer.Requests()) {
    if (line.find("\"listener\": \"ok\"") == std::string::npos) continue;
    sawOk = true;
    EXPECT_NE(line.find("\"path\": \"/dispatch/\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"did\": \"dev 1&x=y\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"cv\": \"5.1 beta\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"ct\": \"tablet\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"pv\": \"33\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"nocache\": \"1\""), std::string::npos) << line;
  }
  // Without this check the loop above would pass even if no request to this listener had been
  // recorded.
  EXPECT_TRUE(sawOk);

  // Both files reload after a restart.
  GDManager::ResetForTesting();
  ZEVManager::ResetForTesting();
  // The reset dropped the map in memory, so the entry can only come from the file.
  EXPECT_EQ(GDManager::Instance()->GetDataCenterResponseTimeMap(),
            (std::map<std::string, int32_t>{{"west", 0}}));
  auto cached = ZEVManager::Instance()->GetCachedForTesting();
  ASSERT_EQ(cached["east"].size(), 2u);
  EXPECT_EQ(cached["east"][0]->address.HostName(), "10.1.0.1");
  EXPECT_EQ(cached["east"][1]->answerTime, batchStart + 1);
}

TEST_F(DispatchTest, LoadBalancerChainMovesPastAHangingMember) {
  testing_support::FakeClock clock;
  // The test endpoint takes one port for all load balancers, so the second member listens on the
  // first one's port at a different address.
  StartPeer({"gd=127.0.0.1/dispatch/tls", "lbs_a=127.0.0.2/dispatch/tls",
             "lbs_b=127.0.0.3:@lbs_a/dispatch/tls"},
            R"({"gd": {"body": "LBS_REFER\t127.0.0.2 127.0.0.3\n"},
                "lbs_a": {"hang": true},
                "lbs_b": {"body": "10.2.0.1\nZEV_PDC=north;min_version=4.0"}})");
  GDQuery::SetLBSEndpointForTesting(static_cast<uint16_t>(peer.Port("lbs_a")), certs.caCertDer);
  // A seed whose first draw picks the hanging member (index 0).
  unsigned seed = 1;
  // Finding the seed uses up its first draw. Seeding again below rewinds the sequence, so the
  // query's own first draw gives the same even number; nothing in between may call rand().
  for (;; ++seed) {
    srand(seed);
    if (rand() % 2 == 0) break;
  }
  srand(seed);
  SmartPointer<GDQuery> query = GDQuery::Create(peer.HostPort("gd"));
  query->SetCACertificateFile(certs.caCertDer);
  bool done = false;
  ASSERT_TRUE(query->Start([&done] { done = true; }));
  WaitForRequests(2);
  std::vector<std::string> requests = peer.Requests();
  EXPECT_NE(requests[0].find("\"path\": \"/dispatch/\""), std::string::npos);
  // Confirms that the seed worked and the hanging member was asked first; otherwise the test would
  // pass without moving past anything.
  EXPECT_NE(requests[1].find("\"listener\": \"lbs_a\""), std::string::npos);
  EXPECT_NE(requests[1].find("\"path\": \"/switch/\""), std::string::npos);
  EXPECT_EQ(query->GetState(), GDQuery::StateQueryLBS);
  // Expires the hanging member's request, after which the query turns to the one that is left.
  clock.AdvanceMillis(30000);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return done; }, 60s));
  EXPECT_EQ(query->GetState(), GDQuery::StateComplete);
  EXPECT_EQ(query->GetRBSIPs(), std::vector<std::string>{"10.2.0.1"});
  EXPECT_EQ(query->GetClientVariable("ZEV_PDC"), "north");
  EXPECT_EQ(query->GetClientVariable("min_version"), "4.0");
  // One dispatch request and one for each load balancer: no member is asked twice.
  EXPECT_EQ(peer.Requests().size(), 3u);
}

TEST_F(DispatchTest, FailuresSummariseTheBatch) {
  testing_support::FakeClock clock;
  StartPeer({"old=127.0.0.1/dispatch/tls", "hang=127.0.0.1/dispatch/tls"},
            R"({"old": {"body": "0.0.0.0"}, "hang": {"hang": true}})");
  UseDispatchServers({"old", "hang"});
  GDManager* gd = GDManager::Instance();
  gd->SetCACertificateFile(certs.caCertDer);
  Recorder recorder;
  ASSERT_TRUE(gd->StartQuery(&recorder));
  WaitForRequests(2);
  // The condition is never true, so this just runs the loop for half a second, letting the refusal
  // be handled before the clock moves.
  RunLoop::Main().RunUntil([] { return false; }, 500ms);
  clock.AdvanceMillis(GDQuery::kDispatchTimeoutMs);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.results.empty(); }, 60s));
  EXPECT_EQ(recorder.results,
            std::vector<GDManager::Result>{GDManager::ResultProtocolLevelNotSupported});
  EXPECT_TRUE(recorder.successes.empty());
  // Nothing was written for a batch without a success.
  EXPECT_FALSE(FileSystem::Instance()->IsFileExist(GDManager::StoragePath()));
}

// With a single query in the batch, its TLS failure has to come through as the batch's own result.
TEST_F(DispatchTest, UntrustedCertificateIsACertificateError) {
  StartPeer({"ok=127.0.0.1/dispatch/tls"}, R"({"ok": {"body": "10.1.0.1"}})");
  UseDispatchServers({"ok"});
  Recorder recorder;
  // No CA file: the test CA is not among the system's anchors.
  ASSERT_TRUE(GDManager::Instance()->StartQuery(&recorder));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.results.empty(); }, 60s));
  EXPECT_EQ(recorder.results, std::vector<GDManager::Result>{GDManager::ResultCertificateError});
}

// Having no server to ask does not make the start fail: it still returns true, and the failure
// arrives through the callback.
TEST_F(DispatchTest, BatchWithoutDispatchAddressFailsAtOnce) {
  ServerAddressDefaults::Get().builtIn[0] = {
      {ServerAddressManager::kPointerServer, {"pointer.invalid"}}};
  ServerAddressManager::ResetForTesting();
  Recorder recorder;
  EXPECT_TRUE(GDManager::Instance()->StartQuery(&recorder));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.results.empty(); }, 60s));
  EXPECT_EQ(recorder.results, std::vector<GDManager::Result>{GDManager::ResultFailedWithError});
}

// A blank or a tab may separate name and time, and negative times are kept. The gd_data file in
// the caches directory is deleted, and its entry x is not taken over.
TEST_F(DispatchTest, ResponseTimeFileReader) {
  FileSystem* fs = FileSystem::Instance();
  FileSystem::PathString old = fs->GetSystemDirectory(FileSystem::kCachesDirectory).Append("gd_data");
  ASSERT_TRUE(fs->SaveToFile(old, "x\t1\n"));
  ASSERT_TRUE(fs->SaveToFile(GDManager::StoragePath(), "b 80\na\t-5\n"));
  EXPECT_EQ(GDManager::Instance()->GetDataCenterResponseTimeMap(),
            (std::map<std::string, int32_t>{{"a", -5}, {"b", 80}}));
  EXPECT_FALSE(fs->IsFileExist(old));
  GDManager::ResetForTesting();
  // The empty line in the middle spoils the whole file: even the good entries a and b are dropped,
  // and the file is deleted.
  ASSERT_TRUE(fs->SaveToFile(GDManager::StoragePath(), "a\t5\n\nb\t6\n"));
  EXPECT_TRUE(GDManager::Instance()->GetDataCenterResponseTimeMap().empty());
  EXPECT_FALSE(fs->IsFileExist(GDManager::StoragePath()));
}

// Past the bound the least recently recorded data centre's time goes, in
// memory and in the file.
TEST_F(DispatchTest, ResponseTimesKeepTheNewestUpToTheBound) {
  testing_support::FakeClock clock;
  StartPeer({"a=127.0.0.1/dispatch/tls", "b=127.0.0.1/dispatch/tls", "c=127.0.0.1/dispatch/tls"},
            R"({"a": {"body": "10.1.0.1\nGD_DC=dc-a\n"}, "b": {"body": "10.1.0.2\nGD_DC=dc-b\n"},
                "c": {"body": "10.1.0.3\nGD_DC=dc-c\n"}})");
  UseDispatchServers({"a", "b", "c"});
  GDManager* gd = GDManager::Instance();
  gd->SetCACertificateFile(certs.caCertDer);
  gd->SetMaxResponseTimes(2);
  Recorder recorder;
  testing_support::LogCapture capture;
  ASSERT_TRUE(gd->StartQuery(&recorder));
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return !recorder.results.empty(); }, 60s));
  ASSERT_EQ(recorder.successes.size(), 3u);
  // The three answers may come in any order, so what is kept is worked out from the recorded
  // order. If a answers first, then c, then b, the times of dc-c and dc-b stay.
  std::map<std::string, std::string> dataCentreOf = {
      {peer.HostPort("a"), "dc-a"}, {peer.HostPort("b"), "dc-b"}, {peer.HostPort("c"), "dc-c"}};
  // The first to answer was recorded first and went.
  std::map<std::string, int32_t> kept = {{dataCentreOf[recorder.successes[1]], 0},
                                         {dataCentreOf[recorder.successes[2]], 0}};
  EXPECT_EQ(gd->GetDataCenterResponseTimeMap(), kept);
  std::string file;
  // The map iterates in name order, so this expects the file sorted by name, not by age.
  for (const auto& [name, ms] : kept) file += name + "\t0\n";
  EXPECT_EQ(Read(GDManager::StoragePath()), file);
  size_t notes = 0;
  // Each matching line adds one. Three times against a bound of two push out one entry, hence one
  // note.
  for (const std::string& line : capture.Lines()) notes += line.find("past the bound of 2") != std::string::npos;
  EXPECT_EQ(notes, 1u);
}

// A file longer than the manager writes is read up to the bound; the rest is
// left, with one line.
TEST_F(DispatchTest, ResponseTimeFileIsReadUpToTheBound) {
  const size_t bound = GDManager::kDefaultMaxResponseTimes;
  // Covers a file exactly at the bound, one line past it and far past it.
  for (size_t lines : {bound, bound + 1, 2 * bound}) {
    SCOPED_TRACE(lines);
    std::string content;
    std::map<std::string, int32_t> expected;
    for (size_t i = 0; i < lines; ++i) {
      char name[32];
      // The padded number keeps the names distinct and makes their sorted order match the order of
      // the lines.
      snprintf(name, sizeof name, "dc%04zu", i);
      content += std::string(name) + "\t" + std::to_string(i) + "\n";
      if (i < bound) expected[name] = static_cast<int32_t>(i);
    }
    GDManager::ResetForTesting();
    ASSERT_TRUE(FileSystem::Instance()->SaveToFile(GDManager::StoragePath(), content));
    testing_support::LogCapture capture;
    EXPECT_EQ(GDManager::Instance()->GetDataCenterResponseTimeMap(), expected);
    size_t notes = 0;
    for (const std::string& line : capture.Lines()) notes += line.find("the rest was left") != std::string::npos;
    // The note appears once however many lines are left over, and not at all when the file just
    // fits.
    EXPECT_EQ(notes, lines > bound ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvex
