// Network diagnostics against the service peer over loopback: the sign-in
// check page and the public sites (its probe role), the dispatch servers,
// the black-list verdict ("/gdefense/") and the log collector, with
// tinyproxy, a refused port and a mute listener as proxies.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "base/task/TaskRunner.h"
#include "client/session/GDManager.h"
#include "client/session/LogManager.h"
#include "client/session/LogUploader.h"
#include "client/session/NetworkDetector.h"
#include "client/session/NetworkDiagnostics.h"
#include "client/session/ServiceEndpoints.h"
#include "client/session/SessionManager.h"
#include "client/session/ZEVManager.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/FakeReachabilityNetwork.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/SessionManagerFixtures.h"
#include "testing/peers/ServicePeer.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/servers/Tinyproxy.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using namespace std::chrono_literals;
using Diag = NetworkDiagnostics;

constexpr uint32_t kWiFi = 0x2;
// A loopback port nothing listens on.
constexpr const char* kClosed = "127.0.0.1:1";

std::string Start(Diag::Test test) { return std::string("start ") + Diag::TestToText(test); }
std::string Complete(Diag::Test test, Diag::TestResult result) {
  return std::string(Diag::TestToText(test)) + " " + Diag::TestResultToText(result);
}

class RecordingDelegate : public NetworkDiagnosticsDelegate {
 public:
  void OnNetworkDiagnosticsTestStart(Diag::Test test) override {
    calls.push_back(Start(test));
    if (onStart) onStart(test);
  }
  void OnNetworkDiagnosticsTestComplete(Diag::Test test, Diag::TestResult result) override {
    calls.push_back(Complete(test, result));
  }
  void OnNetworkDiagnosticsAllTestComplete() override { calls.push_back("all"); }
  std::vector<ProxySocketStream::ProxySetting> OnNetworkDiagnosticsQueryProxySettings(const std::string& url) override {
    proxyQueries.push_back(url);
    return proxies;
  }
  bool Has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
  size_t Index(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) - calls.begin(); }
  // The completion reported for test, or "" when none was.
  std::string ResultOf(Diag::Test test) const {
    const std::string prefix = std::string(Diag::TestToText(test)) + " ";
    for (const std::string& call : calls) {
      if (call.compare(0, prefix.size(), prefix) == 0) return call.substr(prefix.size());
    }
    return "";
  }

  std::vector<std::string> calls;
  std::vector<std::string> proxyQueries;
  std::vector<ProxySocketStream::ProxySetting> proxies;
  std::function<void(Diag::Test)> onStart;
};

class NetworkDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
    ResetAll();
    network.SetFlags(kWiFi);
    LogUploader::SetPauseMsForTesting(0);
    script = dir.path() + "/script.json";
    ASSERT_TRUE(testing_support::WriteTextFile(script, "{}"));
    ASSERT_TRUE(peer.Start({"probe=127.0.0.1/probe", "sites=127.0.0.1/probe", "gd=127.0.0.1/dispatch/tls",
                            "tarsel=127.0.0.1/tarsel/tls", "collector=127.0.0.1/collector/tls"},
                           certs->serverCert, certs->serverKey, script));
    SetRoles({peer.HostPort("gd")}, peer.HostPort("tarsel"));
    ServiceEndpoints& endpoints = ServiceEndpoints::Get();
    endpoints.wifiCheckUrl = "http://" + peer.HostPort("probe") + "/wifisignin.htm";
    for (std::string& url : endpoints.diagnosticsSiteUrls) url = "http://" + peer.HostPort("sites") + "/";
    LogManager::Instance()->SetCACertFile(certs->caCertDer);
    manager = SessionManager::Create({});
    manager->SetDeviceId("diag-device");
    manager->SetCACertFile(certs->caCertDer);
  }
  void TearDown() override {
    RunLoop::Main().RunUntilIdle();
    LogUploader::SetPauseMsForTesting(LogUploader::kPauseMs);
    ServiceEndpoints::RestoreForTesting();
    ServerAddressDefaults::RestoreForTesting();
    ResetAll();
    // Never destroyed: nothing is released at the process's end.
    static auto* kept = new std::vector<SmartPointer<SessionManager>>();
    kept->push_back(std::move(manager));
  }
  void ResetAll() {
    NetworkDetector::ResetForTesting();
    ZEVManager::ResetForTesting();
    GDManager::ResetForTesting();
    ResetLogManager();
    ServerAddressManager::ResetForTesting();
  }
  // The log thread's uploads are answered through the main loop, which the
  // reset blocks while it waits for that thread: they finish first.
  void ResetLogManager() {
    EXPECT_TRUE(WaitFor([] {
      SmartPointer<ThreadTaskRunner> runner = LogManager::GetTaskRunner();
      if (!runner->TryHoldIdle()) return false;
      runner->ReleaseHold();
      return true;
    }));
    LogManager::ResetForTesting();
  }
  // The dispatch addresses and the black-list server; the collector is the
  // peer's, everything else on a closed loopback port.
  void SetRoles(const std::vector<std::string>& dispatch, const std::string& tarsel) {
    ServerAddressDefaults& defaults = ServerAddressDefaults::Get();
    defaults.builtIn[0] = {{ServerAddressManager::kPointerServer, {kClosed}},
                           {ServerAddressManager::kDispatchServer, dispatch},
                           {ServerAddressManager::kTarselServer, {tarsel}},
                           {ServerAddressManager::kCollectorServer, {peer.HostPort("collector")}}};
    defaults.helpHost = kClosed;
    ServerAddressManager::ResetForTesting();
    ServerAddressManager::InitWithAddressTheme(ServerAddressManager::kAddressTheme0);
    ServerAddressManager::Instance()->Reset();
  }
  void Script(const std::string& json) { ASSERT_TRUE(testing_support::WriteTextFile(script, json)); }

  // One run to its end (the final report).
  void Run() {
    delegate.calls.clear();
    run = Diag::Create(&delegate, manager);
    ASSERT_TRUE(WaitFor([&] { return delegate.Has("all"); })) << ::testing::PrintToString(DiagLines());
  }
  // Nothing times out on the standing clock: the bound only ends a wait for
  // an answer that never comes, far above what a loaded machine takes.
  bool WaitFor(const std::function<bool()>& done) { return RunLoop::Main().RunUntil(done, 300s); }

  std::vector<std::string> DiagLines() const { return capture.ChannelLines("diag"); }
  bool DiagLogged(const std::string& fragment) const {
    for (const std::string& line : DiagLines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  size_t PeerRequests(const std::string& fragment) {
    std::vector<std::string> lines = peer.Requests();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
  }

  // Time stands still unless a test moves it: a probe, fetch or connect
  // times out only when the test says so, however slowly the peers answer.
  testing_support::FakeClock clock;
  const testing_support::TestCertificates* certs = nullptr;
  testing_support::FakeReachabilityNetwork network;
  testing_support::LogCapture capture;
  testing_support::TempDir dir;
  std::string script;
  testing_support::ServicePeer peer;
  RecordingDelegate delegate;
  SmartPointer<SessionManager> manager;
  SmartPointer<NetworkDiagnostics> run;
};

// Without a proxy: five starts in order, a result for each, the
// certificate verdict right after the dispatch servers', the final report
// after the fourth completion; the log is saved and goes to the collector.
TEST_F(NetworkDiagnosticsTest, EveryTestReportsAndTheLogIsUploadedAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Run());
  const std::vector<std::string> starts(delegate.calls.begin(), delegate.calls.begin() + 5);
  EXPECT_EQ(starts, (std::vector<std::string>{Start(Diag::TestHttp), Start(Diag::TestHttps),
                                              Start(Diag::TestGDServers), Start(Diag::TestCertification),
                                              Start(Diag::TestBlackList)}));
  ASSERT_EQ(delegate.calls.size(), 11u);
  for (Diag::Test test : {Diag::TestHttp, Diag::TestHttps, Diag::TestGDServers, Diag::TestCertification,
                          Diag::TestBlackList}) {
    EXPECT_EQ(delegate.ResultOf(test), "TestResultPassed") << Diag::TestToText(test);
  }
  EXPECT_EQ(delegate.Index(Complete(Diag::TestCertification, Diag::TestResultPassed)),
            delegate.Index(Complete(Diag::TestGDServers, Diag::TestResultPassed)) + 1);
  EXPECT_EQ(delegate.calls.back(), "all");
  EXPECT_FALSE(delegate.Has(Start(Diag::TestProxy)));
  EXPECT_EQ(delegate.proxyQueries, std::vector<std::string>{"https://" + peer.HostPort("gd")});

  // What the servers saw: the check page, three HEAD probes of the sites per
  // test that names them, one of the dispatch server, the verdict.
  EXPECT_EQ(PeerRequests("\"path\": \"/wifisignin.htm\""), 1u);
  EXPECT_EQ(PeerRequests("\"listener\": \"sites\""), 6u);
  EXPECT_EQ(PeerRequests("\"listener\": \"gd\""), 1u);
  EXPECT_EQ(PeerRequests("\"path\": \"/gdefense/\""), 1u);

  for (const char* line : {"NetworkDiagnostic test start", "TestHttp complete TestResultPassed (TestResultAllPassed)",
                           "TestCertification complete TestResultPassed",
                           "TestBlackList complete TestResultPassed (blocked=0)", "All test completed"}) {
    EXPECT_TRUE(DiagLogged(line)) << line;
  }
  // The log, with the results in it, reaches the collector.
  ASSERT_TRUE(WaitFor([&] { return PeerRequests("\"path\": \"/collect2/\"") > 0; }));
  EXPECT_GE(PeerRequests("\"did\": \"diag-device\""), 1u);
}

// The verdict is the number the body starts with: below 4 passes, 4 or more
// fails; a request that fails leaves it unknown.
TEST_F(NetworkDiagnosticsTest, BlackListVerdictByTheCountTheServerGives) {
  struct Case {
    const char* script;  // the tarsel listener's scripted answer
    bool reachable;
    const char* result;
    const char* logged;
  } cases[] = {
      {R"({"body": "3"})", true, "TestResultPassed", "(blocked=3)"},
      {R"({"body": "4"})", true, "TestResultFailed", "(blocked=4)"},
      {R"({"body": ""})", true, "TestResultPassed", "(blocked=0)"},
      {R"({"body": "12 connections"})", true, "TestResultFailed", "(blocked=12)"},
      {R"({"body": "none"})", true, "TestResultPassed", "(blocked=0)"},
      {"{}", false, "TestResultUnknown", "(error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Script(std::string(R"({"tarsel": )") + c.script + "}");
    SetRoles({peer.HostPort("gd")}, c.reachable ? peer.HostPort("tarsel") : kClosed);
    capture.Clear();
    ASSERT_NO_FATAL_FAILURE(Run());
    EXPECT_EQ(delegate.ResultOf(Diag::TestBlackList), c.result);
    EXPECT_TRUE(DiagLogged(std::string("TestBlackList complete ") + c.result + " " + c.logged));
  }
}

// A sign-in portal answering the check page: the plain-HTTP test needs a
// Wi-Fi sign-in, the HTTPS one still passes.
TEST_F(NetworkDiagnosticsTest, ASignInPortalIsReportedByThePlainHttpTest) {
  Script(R"({"probe": {"portal": true}})");
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(delegate.ResultOf(Diag::TestHttp), "TestResultNeedWiFiSignin");
  EXPECT_EQ(delegate.ResultOf(Diag::TestHttps), "TestResultPassed");
}

// One dispatch server of three reachable passes; the certificate verdict
// follows it unless the session manager's last error was a certificate
// error; with no dispatch server at all both fail and the run still ends.
TEST_F(NetworkDiagnosticsTest, DispatchServersAndTheCertificateVerdict) {
  struct Case {
    std::vector<std::string> dispatch;
    SessionManager::Error lastError;
    const char* servers;
    const char* certification;
  } cases[] = {
      {{kClosed, "", "127.0.0.1:2"}, SessionManager::ErrorUnknown, "TestResultPassed", "TestResultPassed"},
      {{kClosed, "", "127.0.0.1:2"}, SessionManager::ErrorZEVCertificateError, "TestResultPassed",
       "TestResultFailed"},
      {{kClosed, "127.0.0.1:2"}, SessionManager::ErrorZEVConnectError, "TestResultFailed", "TestResultFailed"},
      {{}, SessionManager::ErrorUnknown, "TestResultFailed", "TestResultFailed"},
  };
  for (Case& c : cases) {
    for (std::string& address : c.dispatch) {
      if (address.empty()) address = peer.HostPort("gd");
    }
    SCOPED_TRACE(c.dispatch.size());
    SetRoles(c.dispatch, peer.HostPort("tarsel"));
    SessionManagerTestAccess::SetLastError(manager.get(), c.lastError);
    ASSERT_NO_FATAL_FAILURE(Run());
    EXPECT_EQ(delegate.ResultOf(Diag::TestGDServers), c.servers);
    EXPECT_EQ(delegate.ResultOf(Diag::TestCertification), c.certification);
    EXPECT_EQ(delegate.calls.back(), "all");
  }
}

// With a proxy configured the final report waits for its result: through
// tinyproxy it passes, a refused proxy fails.
TEST_F(NetworkDiagnosticsTest, TheProxyTestConnectsThroughTheConfiguredProxy) {
  testing_support::Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(static_cast<unsigned short>(peer.Port("gd"))));
  struct Case {
    unsigned short port;
    const char* result;
    const char* logged;
  } cases[] = {
      {proxy.Port(), "TestResultPassed", "TestProxy complete TestResultPassed (ret="},
      {1, "TestResultFailed", "TestProxy complete TestResultFailed (ret="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ProxySocketStream::ProxySetting setting;
    setting.kind = ProxySocketStream::KIND_HTTPS_PROXY;
    setting.host = "127.0.0.1";
    setting.port = c.port;
    delegate.proxies = {setting};
    capture.Clear();
    ASSERT_NO_FATAL_FAILURE(Run());
    ASSERT_EQ(delegate.calls[5], Start(Diag::TestProxy));
    EXPECT_EQ(delegate.ResultOf(Diag::TestProxy), c.result);
    EXPECT_EQ(delegate.calls.back(), "all");
    EXPECT_TRUE(DiagLogged(c.logged));
  }
}

// A proxy that takes the connection and never answers fails after 30 s on
// the fake clock, and until then the run has not ended.
TEST_F(NetworkDiagnosticsTest, AMuteProxyFailsAfterItsTimeOut) {
  testing_support::MuteListener mute("127.0.0.1");
  ProxySocketStream::ProxySetting setting;
  setting.kind = ProxySocketStream::KIND_HTTPS_PROXY;
  setting.host = "127.0.0.1";
  setting.port = mute.Port();
  delegate.proxies = {setting};
  run = Diag::Create(&delegate, manager);
  ASSERT_TRUE(WaitFor([&] { return !delegate.ResultOf(Diag::TestBlackList).empty() &&
                                   !delegate.ResultOf(Diag::TestHttp).empty() &&
                                   !delegate.ResultOf(Diag::TestHttps).empty() &&
                                   !delegate.ResultOf(Diag::TestGDServers).empty(); }));
  EXPECT_FALSE(delegate.Has("all"));
  EXPECT_TRUE(delegate.ResultOf(Diag::TestProxy).empty());
  for (int i = 0; i < 120 && !delegate.Has("all"); ++i) {
    clock.AdvanceMillis(1000);
    RunLoop::Main().RunUntil([&] { return delegate.Has("all"); }, 50ms);
  }
  ASSERT_TRUE(delegate.Has("all"));
  EXPECT_EQ(delegate.ResultOf(Diag::TestProxy), "TestResultFailed");
  EXPECT_TRUE(DiagLogged("TestProxy complete TestResultFailed (ret="));
  EXPECT_TRUE(WaitFor([&] { return PeerRequests("\"path\": \"/collect2/\"") > 0; }));
}

// Cancel silences the delegate: no result and no final report after it,
// while the tests run to their end and the log is still uploaded.
TEST_F(NetworkDiagnosticsTest, CancelSilencesTheDelegate) {
  struct Case {
    const char* when;
    bool beforeStart;
  } cases[] = {{"before the run starts", true}, {"after the starts", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    ResetLogManager();
    LogManager::Instance()->SetCACertFile(certs->caCertDer);
    capture.Clear();
    delegate.calls.clear();
    delegate.proxyQueries.clear();
    delegate.onStart = nullptr;
    if (!c.beforeStart) {
      delegate.onStart = [&](Diag::Test test) {
        if (test == Diag::TestBlackList) run->Cancel();
      };
    }
    const size_t uploads = PeerRequests("\"path\": \"/collect2/\"");
    run = Diag::Create(&delegate, manager);
    if (c.beforeStart) run->Cancel();
    ASSERT_TRUE(WaitFor([&] { return DiagLogged("All test completed"); })) << ::testing::PrintToString(DiagLines());
    ASSERT_TRUE(WaitFor([&] { return PeerRequests("\"path\": \"/collect2/\"") > uploads; }));
    RunLoop::Main().RunUntilIdle();
    for (const std::string& call : delegate.calls) EXPECT_EQ(call.compare(0, 6, "start "), 0) << call;
    EXPECT_EQ(delegate.calls.size(), c.beforeStart ? 0u : 5u);
    EXPECT_TRUE(delegate.proxyQueries.empty());
  }
}

TEST_F(NetworkDiagnosticsTest, NameTablesAreBoundsChecked) {
  EXPECT_STREQ(Diag::TestToText(Diag::TestProxy), "TestProxy");
  EXPECT_STREQ(Diag::TestToText(6), "TestUnknown");
  EXPECT_STREQ(Diag::TestToText(-1), "TestUnknown");
  EXPECT_STREQ(Diag::TestResultToText(Diag::TestResultNeedWiFiSignin), "TestResultNeedWiFiSignin");
  EXPECT_STREQ(Diag::TestResultToText(5), "TestResultUnknown");
}

}  // namespace
}  // namespace quorvex
