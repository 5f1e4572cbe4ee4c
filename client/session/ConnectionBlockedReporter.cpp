/*
 * Records how each connection stage went and, when asked, sends that state over HTTPS, turning to
 * a web search if the report cannot start or fails. The setters only store values under m_lock;
 * ReportIfNeed has ReportLocked turn them into a URL and start m_report. Completions come in
 * through OnURLFetchCompleted, which logs the address found or moves on to StartSearchLocked. The
 * Locked methods expect m_lock to be held, and those that may replace a search hand the old one
 * back to be cancelled after the lock is left.
 */
#include "client/session/ConnectionBlockedReporter.h"

#include <regex.h>

#include <cstdarg>
#include <cstdio>

#include "base/net/ServerAddressManager.h"
#include "base/net/UrlParser.h"
#include "client/session/LogManager.h"
#include "client/session/ServiceEndpoints.h"

namespace quorvex {

namespace {

// The search URL asks for hl=en because this English phrase is the anchor that ParsePublicAddress
// looks for.
constexpr const char* kPublicAddressPhrase = "Your public IP address";
constexpr size_t kSearchWindow = 200;

// Compiled once; regexec on a compiled expression is safe from any thread.
const regex_t* AddressPattern() {
  // The static is initialized once even when threads race here, and it is never freed. A failed
  // compile stores null for good, so ParsePublicAddress has to check for it.
  static regex_t* pattern = [] {
    regex_t* compiled = new regex_t;
    // REG_EXTENDED makes the unescaped braces and parentheses act as operators; the parentheses
    // give the group read as match[1]. The pattern checks form only: four runs of one to three
    // digits, with dots between.
    if (regcomp(compiled, "([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})", REG_EXTENDED) !=
        0) {
      delete compiled;
      return static_cast<regex_t*>(nullptr);
    }
    return compiled;
  }();
  return pattern;
}

}  // namespace

SmartPointer<ConnectionBlockedReporter> ConnectionBlockedReporter::Create(
    const std::string& reportId) {
  return SmartPointer<ConnectionBlockedReporter>(new ConnectionBlockedReporter(reportId));
}

ConnectionBlockedReporter::ConnectionBlockedReporter(std::string reportId)
    : m_reportId(std::move(reportId)) {
  LogManager::Instance()->Channel("myip")->Start(this, "ConnectionBlockedReporter construct");
}

ConnectionBlockedReporter::~ConnectionBlockedReporter() = default;

// Formats here first because the channel is given a finished line. Text longer than kMaxLineLength
// is cut by vsnprintf, which still terminates it.
void ConnectionBlockedReporter::Mark(const char* format, ...) {
  char text[LogManager::kMaxLineLength + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Passed through "%s" because the text may hold percent signs, such as the escapes in a logged
  // URL, which would otherwise be read as format directives.
  LogManager::Instance()->Channel("myip")->Mark(this, "%s", text);
}

// Nothing lowers this count again, so after one success IsBlocked answers false for the rest of
// the object's life.
void ConnectionBlockedReporter::IncreaseConnectionSuccessfulTimes() {
  ScopeLocker locker(m_lock);
  ++m_successes;
}

// This number is only sent along in the report. It neither counts towards IsBlocked nor makes a
// state new for ReportLocked.
void ConnectionBlockedReporter::SetConnectionFailedTimes(int times) {
  ScopeLocker locker(m_lock);
  m_failedConnections = times;
}

// Values other than 1 and 2 are stored for the report but leave the count alone: 1, 1, 3, 1 gives
// three failures, while 1, 2, 1 gives one.
void ConnectionBlockedReporter::SetPointerFailed(PointerState state) {
  ScopeLocker locker(m_lock);
  m_pointerState = state;
  if (state == 1) ++m_pointerFailures;
  if (state == 2) m_pointerFailures = 0;
}

void ConnectionBlockedReporter::SetAllGdQueryFailed(GDState state) {
  ScopeLocker locker(m_lock);
  m_gdState = state;
  if (state == 1) ++m_gdFailures;
  if (state == 2) m_gdFailures = 0;
}

// Works like SetPointerFailed, except that 5 clears the count here; a 2 is merely stored.
void ConnectionBlockedReporter::SetZEVConnectionStateFailed(ZEVConnectionState state) {
  ScopeLocker locker(m_lock);
  m_zevState = state;
  if (state == 1) ++m_zevFailures;
  if (state == 5) m_zevFailures = 0;
}

void ConnectionBlockedReporter::SetNetworkState(bool ready, bool wifi) {
  ScopeLocker locker(m_lock);
  // 0 is not ready, whatever wifi says; 1 is ready on wifi; 2 is ready on something else.
  m_networkState = !ready ? 0 : wifi ? 1 : 2;
}

void ConnectionBlockedReporter::SetInternetTestResult(
    InternetConnectivityTest::TestResultDetail detail) {
  ScopeLocker locker(m_lock);
  m_results.push_back(detail);
  while (m_results.size() >= 3) m_results.pop_front();
}

void ConnectionBlockedReporter::SetClientType(Dastrel::CLIENT_TYPE type) {
  ScopeLocker locker(m_lock);
  m_clientType = type;
}

void ConnectionBlockedReporter::SetClientVersion(const std::string& version) {
  ScopeLocker locker(m_lock);
  m_clientVersion = version;
}

void ConnectionBlockedReporter::SetOSVersion(const std::string& version) {
  ScopeLocker locker(m_lock);
  m_osVersion = version;
}

bool ConnectionBlockedReporter::IsPassed(const InternetConnectivityTest::TestResultDetail& detail) {
  return detail.result == InternetConnectivityTest::TestResultPartialPassed ||
         detail.result == InternetConnectivityTest::TestResultAllPassed;
}

bool ConnectionBlockedReporter::IsNetworkOkay() const {
  ScopeLocker locker(m_lock);
  return IsNetworkOkayLocked();
}

// Only the newest test counts, and before the first test the answer is false, which also holds
// back ReportLocked.
bool ConnectionBlockedReporter::IsNetworkOkayLocked() const {
  return !m_results.empty() && IsPassed(m_results.back());
}

// Says blocked only when the internet plainly works but the stages keep failing. Both kept tests
// must have passed within kSlowTestMs (exactly 4000 ms still qualifies), so a poor network is not
// taken for a block.
bool ConnectionBlockedReporter::IsBlocked() const {
  ScopeLocker locker(m_lock);
  if (m_successes > 0 || m_results.size() < 2) return false;
  for (const auto& result : m_results) {
    if (!IsPassed(result) || result.elapsedMs > kSlowTestMs) return false;
  }
  // The three counts are added up, so the failures may be spread: 2 + 1 + 1 = 4 is enough, 1 + 1 +
  // 1 = 3 is not.
  return m_pointerFailures + m_gdFailures + m_zevFailures > 3;
}

bool ConnectionBlockedReporter::ReportIfNeed(Closure closure) {
  // The one replaced is destroyed after the lock.
  Closure replaced;
  SmartPointer<URLFetcher> abandoned;
  bool started;
  {
    ScopeLocker locker(m_lock);
    // The closure is swapped in before the report is considered, so it is kept even when this call
    // returns false.
    replaced = std::move(m_keptClosure);
    m_keptClosure = std::move(closure);
    started = ReportLocked(abandoned);
  }
  if (abandoned) abandoned->AsyncCancel();
  return started;
}

bool ConnectionBlockedReporter::ReportLocked(SmartPointer<URLFetcher>& abandoned) {
  // A report in flight ends the call before the state is recorded, so the same state can still be
  // reported by a later call. A running search does not hold a report back.
  if (!IsNetworkOkayLocked() || m_report || m_results.empty()) return false;
  const InternetConnectivityTest::TestResultDetail& newest = m_results.back();
  std::string test = std::to_string(newest.result) + std::to_string(newest.passed) +
                     std::to_string(newest.total);
  // Joins the stage states, the network state and the newest test into one key. With states 1, 2,
  // 5, network 1 and a test of result 2 with 3 of 4 passed, test is "234" and the key "1251234".
  // Elapsed time and failure counts are left out, so a change in those alone sends nothing.
  std::string state = std::to_string(m_pointerState) + std::to_string(m_gdState) +
                      std::to_string(m_zevState) + std::to_string(m_networkState) + test;
  if (state == m_lastReportedState) return false;
  // Recorded before the request starts, so a failed request is not repeated for the same state;
  // the search takes over instead.
  m_lastReportedState = state;

  std::string host = ServerAddressManager::Instance()->GetAddress(ServerAddressManager::kMyIpServer);
  std::string url = "https://" + host + "/?v=1&rid=" + UrlEncode(m_reportId) +
                    "&nf=" + std::to_string(m_failedConnections) +
                    "&ct=" + std::to_string(static_cast<int>(m_clientType)) +
                    "&cv=" + UrlEncode(m_clientVersion) + "&os=" + UrlEncode(m_osVersion) +
                    "&p=" + std::to_string(m_pointerState) + "&gd=" + std::to_string(m_gdState) +
                    "&zev=" + std::to_string(m_zevState) + "&net=" + std::to_string(m_networkState) +
                    "&nt=" + test + "&ntt=" + std::to_string(newest.elapsedMs);
  // Stored before AsyncStart because OnFetchCompletedLocked recognizes a completion by comparing
  // its fetcher with this field.
  m_report = URLFetcher::Create(url);
  m_report->SetTimeoutMS(ServiceEndpoints::Get().reportTimeoutMs);
  const FileSystem::PathString& ca = ServiceEndpoints::Get().reportCaFile;
  if (!ca.empty()) m_report->SetCACertificateFile(ca);
  Mark("Send request to MyIP %s", url.c_str());
  m_selfWhileBusy = this;
  // No completion follows a start that failed, so the fallback has to begin here.
  if (!m_report->AsyncStart(this)) {
    m_report = nullptr;
    abandoned = StartSearchLocked();
  }
  return true;
}

SmartPointer<URLFetcher> ConnectionBlockedReporter::StartSearchLocked() {
  // Cancelled by the caller once the lock is left: a cancel waits for a
  // callback running on another thread, and that callback takes the lock.
  SmartPointer<URLFetcher> abandoned;
  // The swap leaves m_search empty, so a late completion of the old search matches neither field
  // and is ignored.
  abandoned.swap(m_search);
  std::string url =
      "https://" + ServiceEndpoints::Get().searchHost + "/search?hl=en&safe=off&q=what+is+my+ip";
  m_search = URLFetcher::Create(url);
  m_search->SetTimeoutMS(ServiceEndpoints::Get().reportTimeoutMs);
  const FileSystem::PathString& ca = ServiceEndpoints::Get().reportCaFile;
  if (!ca.empty()) m_search->SetCACertificateFile(ca);
  Mark("Send request to Google %s", url.c_str());
  m_selfWhileBusy = this;
  if (!m_search->AsyncStart(this)) {
    Mark("(Google) URLFetcher error %s", "not started");
    // Cleared so that it does not count as in flight; after a failed report,
    // OnFetchCompletedLocked can then let go of the self reference.
    m_search = nullptr;
  }
  return abandoned;
}

std::string ConnectionBlockedReporter::ParsePublicAddress(const std::string& page) {
  size_t at = page.find(kPublicAddressPhrase);
  const regex_t* pattern = AddressPattern();
  if (at == std::string::npos || !pattern) return std::string();
  // The window ends where the phrase begins. A phrase at 1000 gives characters 800 to 999; one at
  // 150 gives 0 to 149, as the unsigned subtraction must not go below zero.
  size_t from = at > kSearchWindow ? at - kSearchWindow : 0;
  std::string text = page.substr(from, at - from);
  regmatch_t match[2];
  if (regexec(pattern, text.c_str(), 2, match, 0) != 0 || match[1].rm_so < 0) {
    return std::string();
  }
  // rm_eo is one past the end of the match, so offsets 5 and 16 give 11 characters.
  return text.substr(static_cast<size_t>(match[1].rm_so),
                     static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
}

void ConnectionBlockedReporter::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher,
                                                    const std::string& content) {
  // Released after the lock: this may be the last reference.
  SmartPointer<ConnectionBlockedReporter> keep;
  SmartPointer<URLFetcher> abandoned;
  {
    ScopeLocker locker(m_lock);
    OnFetchCompletedLocked(fetcher, content, keep, abandoned);
  }
  if (abandoned) abandoned->AsyncCancel();
}

void ConnectionBlockedReporter::OnFetchCompletedLocked(const SmartPointer<URLFetcher>& fetcher,
                                                       const std::string& content,
                                                       SmartPointer<ConnectionBlockedReporter>& keep,
                                                       SmartPointer<URLFetcher>& abandoned) {
  if (!fetcher) return;
  // Identity tells which request ended. The field is emptied first, so a new report may start from
  // now on; the caller's own reference keeps the fetcher usable below.
  if (fetcher == m_report) {
    m_report = nullptr;
    if (fetcher->IsTimeout()) {
      Mark("Send request timeout");
      abandoned = StartSearchLocked();
    } else if (fetcher->IsError()) {
      Mark("URLFetcher error %s", fetcher->GetErrorText().c_str());
      abandoned = StartSearchLocked();
    } else if (fetcher->GetLastHTTPStatuCode() != 200) {
      Mark("URLFetcher status code not 200: %d", static_cast<int>(fetcher->GetLastHTTPStatuCode()));
      abandoned = StartSearchLocked();
    } else {
      // With status 200 the whole body is taken as the address, without parsing.
      Mark("The client IP is %s", content.c_str());
    }
  } else if (fetcher == m_search) {
    // The search is the last resort: its failures are logged and nothing further is tried.
    m_search = nullptr;
    if (fetcher->IsTimeout()) {
      Mark("(Google) Send request timeout");
    } else if (fetcher->IsError()) {
      Mark("(Google) URLFetcher error %s", fetcher->GetErrorText().c_str());
    } else if (fetcher->GetLastHTTPStatuCode() != 200) {
      Mark("(Google) URLFetcher status code not 200: %d",
           static_cast<int>(fetcher->GetLastHTTPStatuCode()));
    } else {
      std::string address = ParsePublicAddress(content);
      if (address.empty()) {
        Mark("(Google) Failed to parse the content");
      } else {
        Mark("(Google) The client IP is %s", address.c_str());
      }
    }
  } else {
    // A replaced fetcher leaves here, before the self reference is touched, since its successor
    // may still need it.
    return;
  }
  // A fallback started above has set m_search again and so keeps the reference. Otherwise it moves
  // to the caller, because dropping it here could destroy m_lock while it is held.
  if (!m_report && !m_search) keep.swap(m_selfWhileBusy);
}

}  // namespace quorvex
