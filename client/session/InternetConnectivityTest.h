#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "client/session/MonotonicStamp.h"

namespace quorvex {

// Checks whether the public Internet answers: sends a fixed list of HTTP
// probes in parallel and tells all or some passed, a Wi-Fi sign-in page is in
// the way, or nothing answered.
// Threads: main thread only (probes complete there; the waiting completion is
// posted there), but for the result getters and ClearTestResult, which any
// thread may call: m_lock guards every field but the probes and the wait
// mode. Owned through SmartPointer; whoever may wait on it keeps it
// alive while probes are in flight (the test keeps itself alive while a run
// goes on).
class InternetConnectivityTest : public SmartObjectBase, public URLFetcherCallback {
 public:
  // One probe. An empty expected content makes it a HEAD request without
  // redirects that passes on any HTTP answer; otherwise a GET whose body
  // must contain the expected content.
  struct TestCase {
    std::string url;
    std::string hostname;
    std::string expectedContent;
  };

  enum TestResult : int {
    TestResultInProgress = 0,
    TestResultPartialPassed = 1,
    TestResultAllPassed = 2,
    TestResultRedirected = 3,
    TestResultFailed = 4,
  };

  struct TestResultDetail {
    TestResult result = TestResultInProgress;
    uint32_t total = 0;
    uint32_t passed = 0;
    int32_t elapsedMs = 0;
    // "TestResultPartialPassed (2/3) in 412ms"
    std::string ToString() const;
  };

  static constexpr long kProbeTimeoutMs = 6000;

  static SmartPointer<InternetConnectivityTest> Create(const std::vector<TestCase>& cases,
                                                        bool waitForAll);
  // The session manager's probes: the sign-in check page and two public
  // front pages (ServiceEndpoints).
  static std::vector<TestCase> SessionTestCases();

  // The one trust anchor of HTTPS probes (DER), for servers of the service
  // itself; empty (the default): the system's anchors. Before StartTest.
  void SetCACertificateFile(const FileSystem::PathString& path);

  // False with no probes or while a run goes on.
  bool StartTest();
  void CancelTest();
  // Posts the completion to the main thread once a result is there, starting
  // a run when none goes on. False (the completion destroyed unrun) while
  // another completion waits or for an empty one. With no probes at all the
  // result is TestResultFailed at once.
  bool WaitForTestComplete(Closure completion);
  void CancelWait();

  TestResult GetTestResult() const;
  void ClearTestResult();
  TestResultDetail GetTestResultDetail() const;
  bool IsTestPassed() const;
  bool IsTestRedirected() const;
  bool IsTestFailed() const;
  static const char* TestResultToText(TestResult result);

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

 private:
  InternetConnectivityTest(const std::vector<TestCase>& cases, bool waitForAll);
  ~InternetConnectivityTest() override;

  bool StartTestLocked() REQUIRES(m_lock);
  // Ends the run: the probes in flight go to cancelled and the self
  // reference to self, both for the caller to drop after the lock (a cancel
  // may wait for a completion that takes it).
  void CancelTestLocked(std::map<SmartPointer<URLFetcher>, TestCase>& cancelled,
                        SmartPointer<InternetConnectivityTest>& self) REQUIRES(m_lock);
  // A probe's answer; cancelled and running as for CancelTestLocked.
  void OnProbeCompletedLocked(const SmartPointer<URLFetcher>& fetcher, const std::string& content,
                              std::map<SmartPointer<URLFetcher>, TestCase>& cancelled,
                              SmartPointer<InternetConnectivityTest>& running) REQUIRES(m_lock);
  void FinishRunLocked(TestResult result) REQUIRES(m_lock);

  mutable Lock m_lock;
  const std::vector<TestCase> m_cases;
  TestResult m_result GUARDED_BY(m_lock) = TestResultInProgress;
  const bool m_waitForAll;
  FileSystem::PathString m_caFile GUARDED_BY(m_lock);
  std::map<SmartPointer<URLFetcher>, TestCase> m_inFlight GUARDED_BY(m_lock);
  uint32_t m_total GUARDED_BY(m_lock) = 0;
  uint32_t m_passed GUARDED_BY(m_lock) = 0;
  bool m_redirected GUARDED_BY(m_lock) = false;
  MonotonicStamp m_startTime GUARDED_BY(m_lock);
  MonotonicStamp m_endTime GUARDED_BY(m_lock);
  MonotonicStamp m_lastAnswerTime GUARDED_BY(m_lock);
  Closure m_waitCompletion GUARDED_BY(m_lock);
  // Keeps the test alive while probes may still call back.
  SmartPointer<InternetConnectivityTest> m_selfWhileRunning GUARDED_BY(m_lock);
};

}  // namespace quorvex
