#pragma once

#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "client/session/InternetConnectivityTest.h"

namespace quorvex {

class LogChannel;
class NetworkDiagnosticsDelegate;
class SessionManager;

// One user-started run of the network tests: plain-HTTP reachability with
// the Wi-Fi sign-in check, public HTTPS sites, every dispatch server, whether
// certificate trouble blocks the rendering servers, the service's black-list
// verdict and, when the user configured one, a connection through the proxy.
// Each test's start and result go to the delegate; once every test has
// ended, the run writes its end mark, saves the client log and uploads it.
//
// Threads: main thread only (checked): Create may come from any thread and
// posts Start there; the fetch answer arrives there and the proxy connect's
// completion is re-posted there from the socket thread. Reference counted:
// the creator's reference, and one per test still running (its posted
// completion holds it), so a run lives until its last test has reported even
// when its creator lets go. The delegate is not owned; Cancel clears it, and
// nothing is reported after Cancel returns.
class NetworkDiagnostics : public SmartObjectBase, public URLFetcherCallback {
 public:
  enum Test : int {
    TestHttp = 0,
    TestHttps = 1,
    TestGDServers = 2,
    TestCertification = 3,
    TestBlackList = 4,
    TestProxy = 5,
  };
  enum TestResult : int {
    TestResultInProgress = 0,
    TestResultPassed = 1,
    TestResultFailed = 2,
    TestResultUnknown = 3,
    TestResultNeedWiFiSignin = 4,
  };

  static constexpr int kProxyConnectTimeoutMs = 30000;
  static constexpr unsigned short kServerPort = 443;
  // A black-list verdict of this many counted failures or more fails.
  static constexpr long kBlockedCount = 4;

  // manager: whose last error, device id, client type and version the run
  // reads; null means the process-wide session manager.
  static SmartPointer<NetworkDiagnostics> Create(NetworkDiagnosticsDelegate* delegate,
                                                 SmartPointer<SessionManager> manager = nullptr);

  // Silences the delegate: the tests run to their end and the log is still
  // saved and uploaded, but nothing more is reported.
  void Cancel();

  static const char* TestToText(int test);
  static const char* TestResultToText(int result);

  // The black-list request's answer.
  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

 private:
  NetworkDiagnostics(NetworkDiagnosticsDelegate* delegate, SmartPointer<SessionManager> manager);
  ~NetworkDiagnostics() override;

  void Start();
  // caFile: the one trust anchor of its HTTPS probes; empty: the system's.
  void StartConnectivityTest(Test which, const std::vector<InternetConnectivityTest::TestCase>& cases,
                             const FileSystem::PathString& caFile = FileSystem::PathString());
  void StartBlackListTest();
  void StartProxyTest();
  void OnConnectivityTestComplete(SmartPointer<InternetConnectivityTest> test, Test which);
  void OnProxyConnect(long code);
  void ReportStart(Test test);
  void ReportComplete(Test test, TestResult result);
  // One test fewer pending; the end of the run after the last.
  void TestDone();
  void OnAllTestComplete();
  LogChannel* Log();

  NetworkDiagnosticsDelegate* m_delegate;
  const SmartPointer<SessionManager> m_manager;
  int m_pending = 0;
  SmartPointer<ProxySocketStream> m_proxySocket;
  SmartPointer<URLFetcher> m_blackList;
  // Held while the black-list request runs: the fetcher only points at its
  // callback.
  SmartPointer<NetworkDiagnostics> m_selfWhileFetching;
};

// The diagnostics screen. Every call comes on the main thread; the delegate
// must outlive the run or Cancel it first.
class NetworkDiagnosticsDelegate {
 public:
  virtual void OnNetworkDiagnosticsTestStart(NetworkDiagnostics::Test test) = 0;
  virtual void OnNetworkDiagnosticsTestComplete(NetworkDiagnostics::Test test,
                                                NetworkDiagnostics::TestResult result) = 0;
  virtual void OnNetworkDiagnosticsAllTestComplete() = 0;
  // The proxies the user configured for url; empty when none.
  virtual std::vector<ProxySocketStream::ProxySetting> OnNetworkDiagnosticsQueryProxySettings(
      const std::string& url) = 0;

 protected:
  ~NetworkDiagnosticsDelegate() = default;
};

}  // namespace quorvex
