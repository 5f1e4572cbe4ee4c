// What the manager does when the dispatch servers or every candidate fail:
// the connectivity verdict, the address refresh, the error it reports and
// how long it waits before starting over.

#include <cinttypes>
#include <cstdio>

#include "base/net/ServerAddressManager.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "client/session/SessionManager.h"

namespace quorvex {

namespace {

LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

// The numeric update result is the index here, so the names must stay in the order of the enum's
// values. Inserting one in the middle would mislabel every later result in the logs.
constexpr const char* kUpdateResultNames[] = {
    "InProgress", "NoChange", "Changed", "RequestError", "RequestTimeout", "ResponseError", "ResponseEmpty",
};

// With seven names, results 0 to 6 give a name. A value outside that range, such as 7 or -1,
// yields "UnknownError(7)" or "UnknownError(-1)" instead of reading past the table.
std::string UpdateResultText(int result) {
  if (result >= 0 && result < static_cast<int>(sizeof(kUpdateResultNames) / sizeof(kUpdateResultNames[0]))) {
    return kUpdateResultNames[result];
  }
  return "UnknownError(" + std::to_string(result) + ")";
}

}  // namespace

// Both proxy codes fold into one error, and any code not listed becomes the general connect error.
// The certificate error matters beyond its text: OnInternetTestForZEVConnect branches on it to ask
// the user.
SessionManager::Error SessionManager::MapConnectError(long code) {
  switch (code) {
    case SocketErrorCode::ERR_PROXY_AUTH:
    case SocketErrorCode::ERR_PROXY:
      return ErrorZEVProxyError;
    case SocketErrorCode::ERR_TIMEOUT:
      return ErrorZEVTimeout;
    case SocketErrorCode::ERR_SECURITY:
      return ErrorZEVCertificateError;
    default:
      return ErrorZEVConnectError;
  }
}

// The default also takes the success results. They can arrive here because a query that succeeds
// without yielding a candidate follows the failure path, and it is then reported as ErrorGDFailed.
SessionManager::Error SessionManager::MapDispatchResult(GDManager::Result result) {
  switch (result) {
    case GDManager::ResultProtocolLevelNotSupported:
      return ErrorGDNotSupportedVersion;
    case GDManager::ResultCertificateError:
      return ErrorGDCertificateError;
    case GDManager::ResultAllTimeout:
      return ErrorGDTimeout;
    default:
      return ErrorGDFailed;
  }
}

// A blocked verdict from the reporter outranks the given error, whatever that error was.
SessionManager::Error SessionManager::BlockedOr(Error error) {
  if (!m_reporter->IsBlocked()) return error;
  Log()->Printf("Detected Talvo is blocked.");
  return ErrorServerBlocked;
}

// The new count goes to the reporter before ReportIfNeed, so a report sent now carries it. The
// backup log check comes after the increase because it compares the count with its threshold, and
// it uses up its flag when it answers true.
void SessionManager::IncreaseConnectFailCount() {
  const int count = m_retry.IncreaseConnectFailCount();
  Log()->Printf("IncreaseConnectFailCount to %d", count);
  m_reporter->SetConnectionFailedTimes(count);
  m_reporter->ReportIfNeed(Closure());
  if (m_retry.TakeBackupLogDue(m_reporter->IsNetworkOkay())) {
    LogManager::Instance()->SendBackupLog(m_settings.deviceId, m_settings.clientType, m_settings.clientVersion);
  }
}

// ---- Dispatch path.

void SessionManager::OnGDManagerQueryAllComplete(GDManager::Result result) {
  QV_ASSERT_MAIN_THREAD();
  // Stored before the state check because OnInternetTestServerAddressUpdateComplete reads it much
  // later, after the connectivity test and the address refresh, to choose the error.
  m_retry.SetLastDispatchResult(result);
  bool succeeded = result == GDManager::ResultAllSuccess || result == GDManager::ResultPartialSuccess;
  // The reporter is given 1 for failed and 2 for not failed, the same pair SetPointerFailed gets
  // below.
  m_reporter->SetAllGdQueryFailed(succeeded ? 2 : 1);
  if (m_state != StateWaitZEVReady) return;
  // Success alone is not enough: an empty candidate list leaves nothing to connect to, so it is
  // handled like a failed query.
  if (succeeded && m_zev->GetZEVCount() > 0) return;
  m_zev->CancelWait();
  // Neither a connectivity test nor an address refresh is run for an unsupported protocol level.
  // The connect fail count stays as it is, and the retry delay is 30 seconds instead of 1 or 3.
  if (result == GDManager::ResultProtocolLevelNotSupported) {
    Log()->Printf("All GD query failed, protocol level is not supported.");
    // Posted rather than called, so the dispatch callback returns before the error is handled.
    TaskRunner::PostClosureInMainThread(
        FROM_HERE,
        BindSmart(this, &SessionManager::ReportErrorWithRetryDelay, ErrorGDNotSupportedVersion, 30000));
    return;
  }
  Log()->Printf("All GD query failed, check Internet connectivity.");
  IncreaseConnectFailCount();
  // The dispatch and candidate paths share one connectivity test, so a wait left from earlier is
  // cancelled before this callback is registered.
  m_connectivityTest->CancelWait();
  m_connectivityTest->WaitForTestComplete(BindSmart(this, &SessionManager::OnInternetTestForGDQuery));
}

void SessionManager::OnInternetTestForGDQuery() {
  QV_ASSERT_MAIN_THREAD();
  m_reporter->SetInternetTestResult(m_connectivityTest->GetTestResultDetail());
  // The state may have moved on while the test ran. The verdict has been recorded by then, but it
  // must not raise an error for a phase that is over.
  if (m_state != StateWaitZEVReady) {
    Log()->Printf("OnInternetTestForGDQuery in wrong state");
    return;
  }
  std::string verdict = m_connectivityTest->GetTestResultDetail().ToString();
  if (m_connectivityTest->IsTestRedirected()) {
    Log()->Printf("OnInternetTestForGDQuery detected page redirection (%s). Retry connection setup after 1s.",
                  verdict.c_str());
    ReportErrorWithRetryDelay(ErrorNeedWifiSignin, 1000);
    return;
  }
  if (m_connectivityTest->IsTestFailed()) {
    Log()->Printf(
        "OnInternetTestForGDQuery test Internet connection failed (%s). Retry connection setup after 1s.",
        verdict.c_str());
    ReportErrorWithRetryDelay(ErrorInternetIsNotAvailable, 1000);
    return;
  }
  Log()->Printf("OnInternetTestForGDQuery ok (%s), check server address update.", verdict.c_str());
  // Whatever is neither redirected nor failed comes here, without asking IsTestPassed. With the
  // Internet not to blame, the next suspect is an outdated server address list.
  StartAddressRefresh(BindSmart(this, &SessionManager::OnInternetTestServerAddressUpdateComplete));
}

void SessionManager::OnInternetTestServerAddressUpdateComplete() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateWaitZEVReady) {
    Log()->Printf("OnInternetTestServerAddressUpdateComplete in wrong state");
    return;
  }
  ServerAddressManager* addresses = ServerAddressManager::Instance();
  ServerAddressManager::UpdateResult result = addresses->GetLastUpdateResult();
  m_reporter->SetPointerFailed(ServerAddressManager::IsUpdateFailed(result) ? 1 : 2);
  // The pointer server answered and the addresses are already current, so the stored dispatch
  // result is what gets reported, unless the reporter says the service is blocked.
  if (result == ServerAddressManager::kUpdateUnchanged) {
    const int count = m_retry.IncreaseDispatchFailures();
    const GDManager::Result last = m_retry.LastDispatchResult();
    LogManager::Instance()->LogAlert("GD all failed count = %d, error = %s.", count, GDManager::ResultToText(last));
    Error error = BlockedOr(MapDispatchResult(last));
    Log()->Printf("Retry connection setup after 3s.");
    ReportErrorWithRetryDelay(error, 3000);
    return;
  }
  // New addresses deserve a fresh attempt at once: no error is reported, no delay applies and the
  // dispatch failure count is not raised.
  if (result == ServerAddressManager::kUpdateChanged) {
    Log()->Printf("Server addresses updated. Retry connection setup.");
    PostGotoState(StateWaitNetworkReady);
    return;
  }
  std::string name = UpdateResultText(result);
  Log()->Printf("Server addresses update failed: %s.", name.c_str());
  LogManager::Instance()->LogAlert("Pointer server %s update failed: %s",
                                   addresses->GetAddress(ServerAddressManager::kPointerServer).c_str(),
                                   name.c_str());
  // Reached for every result other than unchanged or changed. The first such failure in the
  // process resets the addresses and retries without an error. Later ones get false here and fall
  // through to the counted failure with its 3 second delay.
  if (SessionRetryPolicy::TakePointerServerReset()) {
    addresses->Reset();
    Log()->Printf("Reset Pointer server. Retry connection setup.");
    PostGotoState(StateWaitNetworkReady);
    return;
  }
  const int count = m_retry.IncreaseDispatchFailures();
  const GDManager::Result last = m_retry.LastDispatchResult();
  LogManager::Instance()->LogAlert("Pointer and GD all failed count = %d, error = %s.", count,
                                   GDManager::ResultToText(last));
  Error error = BlockedOr(MapDispatchResult(last));
  Log()->Printf("Retry connection setup after 3s.");
  ReportErrorWithRetryDelay(error, 3000);
}

// ---- Candidate path.

void SessionManager::StartZEVConnectDiagnosis() {
  // Only starts the diagnosis. The socket error stays in m_race until the connectivity verdict
  // arrives in OnInternetTestForZEVConnect, which decides which of the two is to blame.
  m_reporter->SetZEVConnectionStateFailed(1);
  m_connectivityTest->CancelWait();
  m_connectivityTest->WaitForTestComplete(BindSmart(this, &SessionManager::OnInternetTestForZEVConnect));
}

void SessionManager::OnInternetTestForZEVConnect() {
  QV_ASSERT_MAIN_THREAD();
  InternetConnectivityTest::TestResultDetail detail = m_connectivityTest->GetTestResultDetail();
  m_reporter->SetInternetTestResult(detail);
  if (m_state != StateConnectZEV && m_state != StateReconnectZEV) return;
  std::string verdict = detail.ToString();
  Error error;
  if (m_connectivityTest->IsTestRedirected()) {
    error = ErrorNeedWifiSignin;
    Log()->Printf("OnInternetTestForZEVConnect detected page redirection (%s).", verdict.c_str());
  } else if (m_connectivityTest->IsTestFailed()) {
    error = ErrorInternetIsNotAvailable;
    Log()->Printf("OnInternetTestForZEVConnect test Internet connection failed (%s).", verdict.c_str());
  } else if (m_connectivityTest->IsTestPassed()) {
    // The socket error is trusted as the cause only once the Internet test has passed. Otherwise
    // the network verdict replaces it.
    error = MapConnectError(m_race.LastConnectError());
    Log()->Printf("OnInternetTestForZEVConnect ok (%s), check server address update.", verdict.c_str());
    // Candidate failures are logged one line per address, and not for a static address. The empty
    // stamps stand for connection steps that have no time to give.
    if (m_settings.staticAddr.IsEmpty()) {
      for (const auto& failure : m_race.FailuresByAddress()) {
        LogManager::Instance()->LogZEVConnect(m_race.ConnectStart(), failure.first.ToString(), m_race.Reconnecting(),
                                              false, MonotonicStamp(), MonotonicStamp(),
                                              MonotonicStamp(), MonotonicStamp(),
                                              "Socket:" + SocketErrorCode::ErrorToText(failure.second));
      }
    }
  } else {
    // The test reached no verdict at all, neither redirected, failed nor passed.
    error = ErrorNetworkNotReady;
  }
  // Must come before the silent retry, since this count selects the tunnel and proxy fallbacks.
  // Going from 4 to 5, for instance, lets the next round use the tunnel and ignore the proxy if
  // the settings allow it.
  IncreaseConnectFailCount();
  // While the candidate failure count is below its limit, setup starts over with no error shown
  // and the reconnect target kept. That count is not raised in this method, so it must be raised
  // before control gets here.
  if (m_retry.RetryCandidatesSilently()) {
    PostGotoState(StateWaitNetworkReady);
    return;
  }
  // A missing Internet connection says nothing about the server, so the reconnect target survives
  // it. Any other error while reconnecting drops the target.
  if (error != ErrorInternetIsNotAvailable && m_state == StateReconnectZEV) {
    Log()->Printf("Do not reconnect ZEV because error is %s", ErrorToText(error));
    ForgetReconnectTarget();
  }
  // Checked ahead of the individual errors, so a blocked service hides even a sign-in or
  // certificate error. It goes through ReportError, with no delay given here.
  if (m_reporter->IsBlocked()) {
    Log()->Printf("Detected Talvo is blocked.");
    ReportError(ErrorServerBlocked);
    return;
  }
  if (error == ErrorNeedWifiSignin) {
    Log()->Printf(
        "OnInternetTestForZEVConnect test Internet connection failed due to needing WiFi sign-in. Retry "
        "connection setup after 1s.");
    ReportErrorWithRetryDelay(error, 1000);
    return;
  }
  if (error == ErrorInternetIsNotAvailable) {
    Log()->Printf(
        "OnInternetTestForZEVConnect test Internet connection failed due to Internet is not available. "
        "Retry connection setup after 1s.");
    ReportErrorWithRetryDelay(error, 1000);
    return;
  }
  if (error == ErrorZEVCertificateError) {
    AskToProceedPastCertificate(error);
    return;
  }
  ReportError(error);
}

// A server given by hand (the static address) or by an imposed server list
// may show a certificate the check refuses. The error is reported as any
// other; with a delegate the user is then asked whether to go on with that
// one certificate, and nothing connects until the answer.
void SessionManager::AskToProceedPastCertificate(Error error) {
  // Asking needs a server set by hand or imposed, a delegate to ask and a recorded refused
  // certificate. If one is lacking, the error takes the ordinary route.
  bool mayAsk = !m_settings.staticAddr.IsEmpty() || m_gd->StaticZEVFromHijack();
  if (!mayAsk || !m_delegate || m_race.Refused().IsEmpty()) {
    ReportError(error);
    return;
  }
  Log()->Printf("Report error %s", ErrorToText(error));
  // The error is posted and remembered here instead of going through ReportError, because the next
  // state must be the wait for the user's answer.
  TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &SessionManager::DeliverError, error));
  m_lastError = error;
  // This is a reference into the retry policy, so the assignment stores the certificate there.
  // Clearing the race's copy afterwards keeps the same refusal from being offered again by a later
  // round.
  RefusedCertificate& pending = m_retry.PendingCertificate();
  pending = m_race.Refused();
  m_race.Refused() = RefusedCertificate();
  // Set before the prompt is posted, because the posted closure shows the prompt only in this
  // state.
  SetState(StateConfirmInsecureConnection);
  Log()->Printf("Ask to proceed with the unverified certificate %s of %s",
                pending.fingerprint.c_str(), pending.address.ToString().c_str());
  // Posted after the error, so the delegate hears of the error first.
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self = SmartPointer<SessionManager>(this)] {
    // State and delegate are checked again when the closure runs, as either may have changed since
    // it was posted.
    if (self->m_state == StateConfirmInsecureConnection && self->m_delegate) {
      self->m_delegate->OnSessionManagerPromptInsecureConnection();
    }
  });
}

// ---- Network-ready verdict and address refresh.

void SessionManager::OnInternetTestForNetworkReady() {
  QV_ASSERT_MAIN_THREAD();
  m_reporter->SetInternetTestResult(m_connectivityTest->GetTestResultDetail());
  // A session that is already up makes the verdict moot.
  if (m_state == StateReady) return;
  Error error;
  if (m_connectivityTest->IsTestRedirected()) {
    error = ErrorNeedWifiSignin;
  } else if (m_connectivityTest->IsTestFailed()) {
    error = ErrorInternetIsNotAvailable;
  } else {
    // A passed or undecided test is no news, so setup goes on quietly.
    return;
  }
  Log()->Printf("Early report error %s (%s)", ErrorToText(error),
                m_connectivityTest->GetTestResultDetail().ToString().c_str());
  if (m_delegate) {
    // An early notice only: the state, m_lastError and the fail counts are left alone, and no
    // retry is scheduled.
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &SessionManager::DeliverError, error));
  }
}

// The CA file is set before the request starts, and a running update is cancelled first. The
// closure carries no result, so completion handlers must read GetLastUpdateResult themselves.
void SessionManager::StartAddressRefresh(Closure done) {
  ServerAddressManager* addresses = ServerAddressManager::Instance();
  addresses->SetCACertificateFile(m_settings.caFile);
  addresses->CancelUpdate();
  addresses->UpdateFromPointerServer(std::move(done));
}

// The line is logged only when a refresh is due. The restart choice travels inside the closure to
// OnServerAddressUpdateComplete.
void SessionManager::CheckServerAddressesIfDue(bool restartWhenChanged, const char* line) {
  if (!SessionRetryPolicy::AddressRefreshDue()) return;
  Log()->Printf("%s", line);
  StartAddressRefresh(
      BindSmart(this, &SessionManager::OnServerAddressUpdateComplete, restartWhenChanged));
}

void SessionManager::DoCheckServerAddresses() {
  QV_ASSERT_MAIN_THREAD();
  // Passes false so that a changed address list does not tear down the session just established.
  CheckServerAddressesIfDue(false, "After connected, check server address update.");
}

void SessionManager::OnServerAddressUpdateComplete(bool restartWhenChanged) {
  QV_ASSERT_MAIN_THREAD();
  ServerAddressManager::UpdateResult result = ServerAddressManager::Instance()->GetLastUpdateResult();
  m_reporter->SetPointerFailed(ServerAddressManager::IsUpdateFailed(result) ? 1 : 2);
  Log()->Printf("Server address update result: %s", UpdateResultText(result).c_str());
  // Only a real answer, changed or not, renews the stored time. After a failed update the old time
  // stays, so the next check is still due.
  if (result == ServerAddressManager::kUpdateUnchanged || result == ServerAddressManager::kUpdateChanged) {
    SessionRetryPolicy::WriteAddressRefreshTime();
  }
  if (result == ServerAddressManager::kUpdateChanged && restartWhenChanged) {
    Log()->Printf("Server address changed. Restart the connection setup process.");
    PostRestart();
  }
}

}  // namespace quorvex
