/*
 * Runs a set of network tests side by side and reports each outcome to a delegate. Start launches
 * them on the main thread, and each completion handler there turns its answer into a TestResult,
 * reports it and calls TestDone. m_pending counts the tests still running; when it reaches 0 the
 * run tells the delegate, saves the log and sends it. TestCertification has no request of its own:
 * its result is derived when TestGDServers completes.
 */
#include "client/session/NetworkDiagnostics.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/net/HostAddr.h"
#include "base/net/ServerAddressManager.h"
#include "base/net/SocketErrorCode.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "client/session/ServiceEndpoints.h"
#include "client/session/SessionManager.h"
#include "protocol/RepSession.h"

namespace quorvex {

namespace {

// Indexed by the Test value, as the table below is by TestResult, so the order of the names must
// follow the enums.
const char* const kTestNames[] = {"TestHttp",          "TestHttps",     "TestGDServers",
                                  "TestCertification", "TestBlackList", "TestProxy"};
const char* const kResultNames[] = {"TestResultInProgress", "TestResultPassed", "TestResultFailed",
                                    "TestResultUnknown", "TestResultNeedWiFiSignin"};

// A dispatch address ("host" or "host:port") as a connect target; a missing
// port is the servers' own.
HostAddr ServerTarget(const std::string& address) {
  HostAddr target("", NetworkDiagnostics::kServerPort);
  target.FromString(address);
  return target;
}

// The name a dispatch server's certificate must carry: its address without
// a port.
std::string CertificateName(const std::string& address) {
  HostAddr target;
  // An address that cannot be parsed is used whole.
  return target.FromString(address) ? target.HostName() : address;
}

// The decimal number the black-list answer starts with; 0 when there is
// none.
long LeadingNumber(const std::string& body) {
  // Cleared first because strtol leaves an old error in place on success. Text such as "12 x"
  // gives 12, and a number too large for long is held at LONG_MAX, which still counts as blocked.
  errno = 0;
  long n = strtol(body.c_str(), nullptr, 10);
  if (errno == ERANGE) return n < 0 ? LONG_MIN : LONG_MAX;
  return n;
}

}  // namespace

const char* NetworkDiagnostics::TestToText(int test) {
  if (test < TestHttp || test > TestProxy) return "TestUnknown";
  return kTestNames[test];
}

const char* NetworkDiagnostics::TestResultToText(int result) {
  if (result < TestResultInProgress || result > TestResultNeedWiFiSignin) return "TestResultUnknown";
  return kResultNames[result];
}

SmartPointer<NetworkDiagnostics> NetworkDiagnostics::Create(NetworkDiagnosticsDelegate* delegate,
                                                            SmartPointer<SessionManager> manager) {
  if (!manager) manager = SessionManager::Instance();
  SmartPointer<NetworkDiagnostics> run(new NetworkDiagnostics(delegate, std::move(manager)));
  // Posted even when called on the main thread, so that the caller can store the returned pointer
  // before the delegate hears of the first test.
  TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(run.get(), &NetworkDiagnostics::Start));
  return run;
}

NetworkDiagnostics::NetworkDiagnostics(NetworkDiagnosticsDelegate* delegate, SmartPointer<SessionManager> manager)
    : m_delegate(delegate), m_manager(std::move(manager)) {}

NetworkDiagnostics::~NetworkDiagnostics() = default;

LogChannel* NetworkDiagnostics::Log() { return LogManager::Instance()->Channel("diag"); }

void NetworkDiagnostics::Cancel() {
  QV_ASSERT_MAIN_THREAD();
  // The report methods check this pointer before each call. A run cancelled before its proxy test
  // begins skips that test, since only the delegate can name the proxies.
  m_delegate = nullptr;
}

void NetworkDiagnostics::ReportStart(Test test) {
  if (m_delegate) m_delegate->OnNetworkDiagnosticsTestStart(test);
}

void NetworkDiagnostics::ReportComplete(Test test, TestResult result) {
  if (m_delegate) m_delegate->OnNetworkDiagnosticsTestComplete(test, result);
}

void NetworkDiagnostics::Start() {
  QV_ASSERT_MAIN_THREAD();
  Log()->Start(this, "NetworkDiagnostic test start");
  const ServiceEndpoints& endpoints = ServiceEndpoints::Get();
  std::vector<InternetConnectivityTest::TestCase> sites;
  for (const std::string& url : endpoints.diagnosticsSiteUrls) sites.push_back({url, "", ""});

  ReportStart(TestHttp);
  std::vector<InternetConnectivityTest::TestCase> http = {{endpoints.wifiCheckUrl, "", endpoints.wifiCheckSentence}};
  // The public sites are probed in this test too, after the Wi-Fi check page.
  http.insert(http.end(), sites.begin(), sites.end());
  StartConnectivityTest(TestHttp, http);

  ReportStart(TestHttps);
  StartConnectivityTest(TestHttps, sites);

  ReportStart(TestGDServers);
  ReportStart(TestCertification);
  // With no dispatch address the test has no probe and fails at once, so
  // the run still ends.
  std::vector<InternetConnectivityTest::TestCase> servers;
  for (const std::string& address :
       ServerAddressManager::Instance()->GetAllAddresses(ServerAddressManager::kDispatchServer)) {
    servers.push_back({"https://" + address, CertificateName(address), ""});
  }
  StartConnectivityTest(TestGDServers, servers, m_manager->GetCACertFile());

  ReportStart(TestBlackList);
  StartBlackListTest();
  // Four tests are counted: TestHttp, TestHttps, TestGDServers and TestBlackList. No completion
  // may run before this line, since its decrement would be overwritten and the count would never
  // reach 0. StartProxyTest must come after it because it adds to the count.
  m_pending = 4;

  StartProxyTest();
}

void NetworkDiagnostics::StartConnectivityTest(Test which,
                                               const std::vector<InternetConnectivityTest::TestCase>& cases,
                                               const FileSystem::PathString& caFile) {
  SmartPointer<InternetConnectivityTest> test = InternetConnectivityTest::Create(cases, true);
  test->SetCACertificateFile(caFile);
  test->StartTest();
  // The bound completion carries the test object along with the run, so the handler can still ask
  // it for its result.
  test->WaitForTestComplete(BindSmart(this, &NetworkDiagnostics::OnConnectivityTestComplete, test, which));
}

void NetworkDiagnostics::StartBlackListTest() {
  const std::string address = ServerAddressManager::Instance()->GetAddress(ServerAddressManager::kTarselServer);
  m_blackList = URLFetcher::Create("https://" + address + "/gdefense/");
  // A server of the service: trusted as the dispatch servers are.
  const FileSystem::PathString caFile = m_manager->GetCACertFile();
  if (!caFile.empty()) m_blackList->SetCACertificateFile(caFile);
  // Set before the request starts, so that the run is already held when an answer comes.
  m_selfWhileFetching = this;
  if (!m_blackList->AsyncStart(this)) {
    // A request that did not start goes through the same handler, so the count still goes down. It
    // is posted, not called, because Start has not set m_pending yet.
    TaskRunner::PostClosureInMainThread(
        FROM_HERE, BindSmart(this, &NetworkDiagnostics::OnURLFetchCompleted, m_blackList, std::string()));
  }
}

void NetworkDiagnostics::StartProxyTest() {
  const std::string address = ServerAddressManager::Instance()->GetAddress(ServerAddressManager::kDispatchServer);
  if (!m_delegate) return;
  std::vector<ProxySocketStream::ProxySetting> proxies =
      m_delegate->OnNetworkDiagnosticsQueryProxySettings("https://" + address);
  // With no proxy configured the test is neither reported nor counted, and the run ends after the
  // other four.
  if (proxies.empty()) return;
  ReportStart(TestProxy);
  m_proxySocket = ProxySocketStream::Create(proxies, RepSession::GetDefaultThread());
  // Makes the count 5, so the run also waits for the proxy's answer.
  ++m_pending;
  // The connect callback holds this reference, so the run outlives a connect still under way even
  // if its creator has let go.
  SmartPointer<NetworkDiagnostics> self(this);
  long started = m_proxySocket->ConnectWithTimeout(
      ServerTarget(address), kProxyConnectTimeoutMs, [self](SocketStream*, long code) {
        TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(self.get(), &NetworkDiagnostics::OnProxyConnect, code));
      });
  // Any code but ERR_IO_PENDING is already the final outcome, so it is handed to the same handler
  // as a later answer would be.
  if (started != SocketErrorCode::ERR_IO_PENDING) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &NetworkDiagnostics::OnProxyConnect, started));
  }
}

void NetworkDiagnostics::OnConnectivityTestComplete(SmartPointer<InternetConnectivityTest> test, Test which) {
  QV_ASSERT_MAIN_THREAD();
  // A redirect is looked at first, so a test that was redirected is reported as needing sign-in
  // whatever IsTestPassed says.
  TestResult result = test->IsTestRedirected() ? TestResultNeedWiFiSignin
                      : test->IsTestPassed()   ? TestResultPassed
                                               : TestResultFailed;
  Log()->Printf("%s complete %s (%s)", TestToText(which), TestResultToText(result),
                InternetConnectivityTest::TestResultToText(test->GetTestResult()));
  ReportComplete(which, result);
  if (which == TestGDServers) {
    // Passes only when the servers were reached and the session manager's last error is not the
    // certificate one. If TestGDServers fails for any reason, this fails too.
    const TestResult certification =
        result == TestResultPassed && m_manager->GetLastError() != SessionManager::ErrorZEVCertificateError
            ? TestResultPassed
            : TestResultFailed;
    Log()->Printf("%s complete %s", TestToText(TestCertification), TestResultToText(certification));
    ReportComplete(TestCertification, certification);
  }
  TestDone();
}

void NetworkDiagnostics::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) {
  QV_ASSERT_MAIN_THREAD();
  // m_blackList is cleared below, so a second answer, or one from another fetcher, is dropped and
  // cannot lower the count twice.
  if (fetcher != m_blackList) return;
  SmartPointer<NetworkDiagnostics> self;
  // Moves the reference into a local, which keeps the run alive to the end of this method while
  // the member becomes empty.
  self.swap(m_selfWhileFetching);
  m_blackList = nullptr;
  TestResult result;
  if (fetcher->IsError()) {
    // A failed request says nothing about the verdict, so the result is unknown, not failed.
    result = TestResultUnknown;
    Log()->Printf("%s complete %s (error=%s)", TestToText(TestBlackList), TestResultToText(result),
                  fetcher->GetErrorText().c_str());
  } else {
    const long blocked = LeadingNumber(content);
    // With the limit of 4, an answer of "3" passes and "4" fails; an answer without a leading
    // number reads as 0 and passes.
    result = blocked < kBlockedCount ? TestResultPassed : TestResultFailed;
    Log()->Printf("%s complete %s (blocked=%ld)", TestToText(TestBlackList), TestResultToText(result), blocked);
  }
  ReportComplete(TestBlackList, result);
  TestDone();
}

void NetworkDiagnostics::OnProxyConnect(long code) {
  QV_ASSERT_MAIN_THREAD();
  // Empty once an outcome was handled, so a further one is ignored.
  if (!m_proxySocket) return;
  const TestResult result = code == SocketErrorCode::ERR_OK ? TestResultPassed : TestResultFailed;
  Log()->Printf("%s complete %s (ret=%s)", TestToText(TestProxy), TestResultToText(result),
                SocketErrorCode::ErrorToText(code).c_str());
  SmartPointer<ProxySocketStream> socket;
  // Taken out of the member before Shutdown, so an outcome posted because of the shutdown finds no
  // socket and is dropped.
  socket.swap(m_proxySocket);
  socket->Shutdown();
  ReportComplete(TestProxy, result);
  TestDone();
}

void NetworkDiagnostics::TestDone() {
  // Handlers report their own result before calling this, so the all-complete call is the
  // delegate's last.
  if (--m_pending == 0) OnAllTestComplete();
}

void NetworkDiagnostics::OnAllTestComplete() {
  Log()->End(this, "All test completed");
  if (NetworkDiagnosticsDelegate* delegate = m_delegate) {
    // Cleared before the call, so the run holds no pointer to the delegate if the delegate goes
    // away during it.
    m_delegate = nullptr;
    delegate->OnNetworkDiagnosticsAllTestComplete();
  }
  LogManager* log = LogManager::Instance();
  // Saved after the end mark and before sending, so that the upload can include this run's own
  // lines. This happens for a cancelled run as well.
  log->SaveLog(true);
  log->SendSavedLogs(true, m_manager->GetDeviceId(), m_manager->GetClientType(), m_manager->GetClientVersion());
}

}  // namespace quorvex
