/*
 * Sends a list of HTTP probes in parallel and reduces their answers to one stored result.
 * StartTest, or WaitForTestComplete when it needs a run, fills m_inFlight with a fetcher per
 * probe, and a non-empty map is what marks a run as going on. Answers return through
 * OnURLFetchCompleted, which removes the probe and either ends the run or leaves it to the
 * remaining ones. The result outlives its run and answers later waits until ClearTestResult resets
 * it. Cancelled fetchers and the self reference leave the locked helpers through out-parameters,
 * so callers release them after unlocking.
 */
#include "client/session/InternetConnectivityTest.h"

#include "base/thread/ThreadCheck.h"
#include "client/session/ServiceEndpoints.h"

namespace quorvex {

namespace {

// Indexed by the TestResult value, so the order must match the enum.
const char* const kResultNames[] = {
    "TestResultInProgress", "TestResultPartialPassed", "TestResultAllPassed",
    "TestResultRedirected", "TestResultFailed",
};

}  // namespace

std::string InternetConnectivityTest::TestResultDetail::ToString() const {
  return std::string(TestResultToText(result)) + " (" + std::to_string(passed) + "/" +
         std::to_string(total) + ") in " + std::to_string(elapsedMs) + "ms";
}

const char* InternetConnectivityTest::TestResultToText(TestResult result) {
  if (result < TestResultInProgress || result > TestResultFailed) return "TestResultUnknown";
  return kResultNames[result];
}

SmartPointer<InternetConnectivityTest> InternetConnectivityTest::Create(
    const std::vector<TestCase>& cases, bool waitForAll) {
  return SmartPointer<InternetConnectivityTest>(new InternetConnectivityTest(cases, waitForAll));
}

// Only a probe with expected content can report a redirect; the two front pages have none and pass
// on any HTTP answer.
std::vector<InternetConnectivityTest::TestCase> InternetConnectivityTest::SessionTestCases() {
  const ServiceEndpoints& endpoints = ServiceEndpoints::Get();
  return {
      {endpoints.wifiCheckUrl, "", endpoints.wifiCheckSentence},
      {endpoints.frontPageUrls[0], "", ""},
      {endpoints.frontPageUrls[1], "", ""},
  };
}

InternetConnectivityTest::InternetConnectivityTest(const std::vector<TestCase>& cases,
                                                   bool waitForAll)
    : m_cases(cases), m_waitForAll(waitForAll) {}

InternetConnectivityTest::~InternetConnectivityTest() = default;

// Read only when a run starts, so a change during a run applies from the next one.
void InternetConnectivityTest::SetCACertificateFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  m_caFile = path;
}

bool InternetConnectivityTest::StartTest() {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  return StartTestLocked();
}

// Leaves m_result alone: an earlier result stays readable, and still answers waits, until this run
// finishes.
bool InternetConnectivityTest::StartTestLocked() {
  if (m_cases.empty() || !m_inFlight.empty()) return false;
  m_total = static_cast<uint32_t>(m_cases.size());
  m_passed = 0;
  m_redirected = false;
  m_startTime = MonotonicStamp::Now();
  // Until a probe passes or the run ends, the detail therefore shows 0 ms.
  m_endTime = m_startTime;
  m_selfWhileRunning = this;
  std::vector<SmartPointer<URLFetcher>> fetchers;
  for (const TestCase& test : m_cases) {
    SmartPointer<URLFetcher> fetcher = URLFetcher::Create(test.url);
    if (!test.hostname.empty()) fetcher->SetHostname(test.hostname);
    if (!m_caFile.empty()) fetcher->SetCACertificateFile(m_caFile);
    m_inFlight[fetcher] = test;
    if (test.expectedContent.empty()) {
      fetcher->SetMethod("HEAD");
      fetcher->EnableRedirect(false);
    }
    fetcher->SetTimeoutMS(kProbeTimeoutMs);
    fetchers.push_back(fetcher);
  }
  // Started only once m_inFlight holds the whole list, because the run ends when that map becomes
  // empty.
  for (const SmartPointer<URLFetcher>& fetcher : fetchers) {
    // A probe that cannot start counts as failed at once.
    if (!fetcher->AsyncStart(this)) {
      // Posted, not called directly, because m_lock is held here and the handler takes it.
      TaskRunner::PostClosureInMainThread(
          FROM_HERE, BindSmart(this, &InternetConnectivityTest::OnURLFetchCompleted, fetcher,
                               std::string()));
    }
  }
  return true;
}

// Keeps m_result and a waiting completion as they are; that completion stays stored until a later
// run finishes or CancelWait drops it.
void InternetConnectivityTest::CancelTest() {
  QV_ASSERT_MAIN_THREAD();
  // Declared outside the locked block so that the self reference, possibly the last one, is
  // released after m_lock is unlocked.
  SmartPointer<InternetConnectivityTest> keep;
  std::map<SmartPointer<URLFetcher>, TestCase> cancelled;
  {
    ScopeLocker locker(m_lock);
    CancelTestLocked(cancelled, keep);
  }
  // Outside the lock: a cancel may wait for a completion that takes it.
  for (auto& [fetcher, test] : cancelled) fetcher->AsyncCancel();
}

void InternetConnectivityTest::CancelTestLocked(std::map<SmartPointer<URLFetcher>, TestCase>& cancelled,
                                                SmartPointer<InternetConnectivityTest>& self) {
  cancelled.swap(m_inFlight);
  m_endTime = MonotonicStamp::Now();
  self.swap(m_selfWhileRunning);
}

bool InternetConnectivityTest::WaitForTestComplete(Closure completion) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  if (m_waitCompletion || !completion) return false;
  // A stored result is served without new probes; call ClearTestResult first to force a fresh
  // check.
  if (m_result != TestResultInProgress) {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(completion));
    return true;
  }
  if (m_cases.empty()) {
    // Nothing can ever pass: the answer is a failure now, not a wait forever.
    m_total = 0;
    m_passed = 0;
    m_startTime = m_endTime = MonotonicStamp::Now();
    m_result = TestResultFailed;
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(completion));
    return true;
  }
  m_waitCompletion = std::move(completion);
  // Otherwise the completion joins the run already going on.
  if (m_inFlight.empty()) StartTestLocked();
  return true;
}

// Drops only the completion; the probes go on and still store their result.
void InternetConnectivityTest::CancelWait() {
  QV_ASSERT_MAIN_THREAD();
  // Destroyed after the lock: its captures' owners may call back in.
  Closure cancelled;
  ScopeLocker locker(m_lock);
  cancelled = std::move(m_waitCompletion);
}

InternetConnectivityTest::TestResult InternetConnectivityTest::GetTestResult() const {
  ScopeLocker locker(m_lock);
  return m_result;
}

void InternetConnectivityTest::ClearTestResult() {
  ScopeLocker locker(m_lock);
  m_result = TestResultInProgress;
}

InternetConnectivityTest::TestResultDetail InternetConnectivityTest::GetTestResultDetail() const {
  ScopeLocker locker(m_lock);
  TestResultDetail detail;
  detail.result = m_result;
  detail.total = m_total;
  detail.passed = m_passed;
  // With a pass, time counts up to the last HTTP answer, so a probe that times out doesn't inflate
  // it: answers at 200 and 412 ms and a third probe timing out at 6000 give 2/3 in 412 ms. With no
  // pass it counts to the end of the run.
  MonotonicStamp end = m_passed != 0 ? m_lastAnswerTime : m_endTime;
  detail.elapsedMs = static_cast<int32_t>(end - m_startTime);
  return detail;
}

bool InternetConnectivityTest::IsTestPassed() const {
  TestResult result = GetTestResult();
  return result == TestResultPartialPassed || result == TestResultAllPassed;
}

bool InternetConnectivityTest::IsTestRedirected() const {
  return GetTestResult() == TestResultRedirected;
}

bool InternetConnectivityTest::IsTestFailed() const { return GetTestResult() == TestResultFailed; }

void InternetConnectivityTest::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher,
                                                   const std::string& content) {
  QV_ASSERT_MAIN_THREAD();
  // Keeps this alive to the end, whatever a cancelled run releases.
  SmartPointer<InternetConnectivityTest> keep(this);
  SmartPointer<InternetConnectivityTest> running;
  std::map<SmartPointer<URLFetcher>, TestCase> cancelled;
  {
    ScopeLocker locker(m_lock);
    OnProbeCompletedLocked(fetcher, content, cancelled, running);
  }
  // Outside the lock, as in CancelTest.
  for (auto& [other, test] : cancelled) other->AsyncCancel();
}

void InternetConnectivityTest::OnProbeCompletedLocked(
    const SmartPointer<URLFetcher>& fetcher, const std::string& content,
    std::map<SmartPointer<URLFetcher>, TestCase>& cancelled, SmartPointer<InternetConnectivityTest>& running) {
  auto it = m_inFlight.find(fetcher);
  // A late answer from a cancelled run finds no entry and changes nothing, even if a new run has
  // started with its own fetchers.
  if (it == m_inFlight.end()) return;
  TestCase test = it->second;
  m_inFlight.erase(it);

  bool passed = false;
  // Status 0 means no HTTP answer, which counts as neither pass nor redirect. Any other status,
  // even 404, passes a probe without expected content; a body lacking the expected text marks a
  // redirect.
  if (fetcher->GetLastHTTPStatuCode() != 0) {
    m_lastAnswerTime = MonotonicStamp::Now();
    if (test.expectedContent.empty() || content.find(test.expectedContent) != std::string::npos) {
      passed = true;
      ++m_passed;
    } else {
      m_redirected = true;
    }
  }

  // Here the first pass or redirect decides, while a failed probe leaves the run to the others.
  // m_passed is thus at most 1: one pass out of three gives PartialPassed, and AllPassed needs a
  // list of one.
  if (!m_waitForAll && (passed || m_redirected)) {
    CancelTestLocked(cancelled, running);
    FinishRunLocked(m_redirected          ? TestResultRedirected
                    : m_passed >= m_total ? TestResultAllPassed
                                          : TestResultPartialPassed);
    return;
  }
  if (!m_inFlight.empty()) return;
  m_endTime = MonotonicStamp::Now();
  running.swap(m_selfWhileRunning);
  // A redirect outranks passes: two passes and one sign-in page give Redirected, while two passes
  // and one timeout give PartialPassed.
  FinishRunLocked(m_redirected          ? TestResultRedirected
                  : m_passed == 0       ? TestResultFailed
                  : m_passed >= m_total ? TestResultAllPassed
                                        : TestResultPartialPassed);
}

// Stores the result before posting, so the completion can read it. Moving the completion out makes
// it run once and frees the slot for the next wait.
void InternetConnectivityTest::FinishRunLocked(TestResult result) {
  m_result = result;
  if (m_waitCompletion) TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(m_waitCompletion));
}

}  // namespace quorvex
