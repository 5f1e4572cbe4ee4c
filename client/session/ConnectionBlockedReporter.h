#pragma once

#include <deque>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "client/session/Dastrel.h"
#include "client/session/InternetConnectivityTest.h"

namespace quorvex {

// Collects what happened at each stage of reaching a rendering server,
// answers whether the network works and whether the client looks blocked,
// and reports each distinct failure state once to the report server, logging
// the client's public address (from the report server, else from a web
// search results page).
// Threads: any (one recursive lock, guarding every field but the report id);
// requests complete on the main thread.
// Owned through SmartPointer by the session manager; a request in flight
// holds a reference.
class ConnectionBlockedReporter : public SmartObjectBase, public URLFetcherCallback {
 public:
  using PointerState = int;
  using GDState = int;
  using ZEVConnectionState = int;

  static constexpr int32_t kSlowTestMs = 4000;

  static SmartPointer<ConnectionBlockedReporter> Create(const std::string& reportId);

  void IncreaseConnectionSuccessfulTimes();
  void SetConnectionFailedTimes(int times);
  // 1 counts a failure; 2 (5 for the rendering server) clears the count.
  void SetPointerFailed(PointerState state);
  void SetAllGdQueryFailed(GDState state);
  void SetZEVConnectionStateFailed(ZEVConnectionState state);
  void SetNetworkState(bool ready, bool wifi);
  // Keeps the two newest results.
  void SetInternetTestResult(InternetConnectivityTest::TestResultDetail detail);
  void SetClientType(Dastrel::CLIENT_TYPE type);
  void SetClientVersion(const std::string& version);
  void SetOSVersion(const std::string& version);

  bool IsNetworkOkay() const;
  bool IsBlocked() const;
  // Sends one report of the present failure state unless that state was
  // reported already; true when a request started. The closure is kept
  // (replacing one kept before) and destroyed unrun when the reporter dies.
  bool ReportIfNeed(Closure closure);

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

  // The first dotted IPv4 address within the 200 characters before "Your
  // public IP address" in a results page; empty when there is none.
  static std::string ParsePublicAddress(const std::string& page);

 private:
  explicit ConnectionBlockedReporter(std::string reportId);
  ~ConnectionBlockedReporter() override;

  static bool IsPassed(const InternetConnectivityTest::TestResultDetail& detail);
  bool IsNetworkOkayLocked() const REQUIRES(m_lock);
  // Starts a report unless the present state was reported; a search it
  // replaces goes to abandoned, for the caller to cancel after the lock.
  bool ReportLocked(SmartPointer<URLFetcher>& abandoned) REQUIRES(m_lock);
  // Starts a search and returns the one it replaces (or null).
  SmartPointer<URLFetcher> StartSearchLocked() REQUIRES(m_lock);
  // keep takes the self reference once nothing is in flight; abandoned, as
  // for ReportLocked.
  void OnFetchCompletedLocked(const SmartPointer<URLFetcher>& fetcher, const std::string& content,
                              SmartPointer<ConnectionBlockedReporter>& keep,
                              SmartPointer<URLFetcher>& abandoned) REQUIRES(m_lock);
  void Mark(const char* format, ...) __attribute__((format(printf, 2, 3)));

  mutable Lock m_lock;
  const std::string m_reportId;
  int m_successes GUARDED_BY(m_lock) = 0;
  int m_failedConnections GUARDED_BY(m_lock) = 0;
  PointerState m_pointerState GUARDED_BY(m_lock) = 0;
  GDState m_gdState GUARDED_BY(m_lock) = 0;
  ZEVConnectionState m_zevState GUARDED_BY(m_lock) = 0;
  int m_networkState GUARDED_BY(m_lock) = 0;
  Dastrel::CLIENT_TYPE m_clientType GUARDED_BY(m_lock) = Dastrel::CLIENT_TYPE_UNKNOWN;
  std::string m_clientVersion GUARDED_BY(m_lock);
  std::string m_osVersion GUARDED_BY(m_lock);
  std::string m_lastReportedState GUARDED_BY(m_lock);
  int m_pointerFailures GUARDED_BY(m_lock) = 0;
  int m_gdFailures GUARDED_BY(m_lock) = 0;
  int m_zevFailures GUARDED_BY(m_lock) = 0;
  std::deque<InternetConnectivityTest::TestResultDetail> m_results GUARDED_BY(m_lock);
  SmartPointer<URLFetcher> m_report GUARDED_BY(m_lock);
  SmartPointer<URLFetcher> m_search GUARDED_BY(m_lock);
  Closure m_keptClosure GUARDED_BY(m_lock);
  // Keeps the reporter alive while a request may still call back.
  SmartPointer<ConnectionBlockedReporter> m_selfWhileBusy GUARDED_BY(m_lock);
};

}  // namespace quorvex
