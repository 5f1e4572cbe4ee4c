// The session manager once a candidate has won: the hand-off of its stream
// to the replication session, the ready state, the heartbeat, suspension
// with the application, the loss of the connection, network changes and
// Restart.

#include <string>

#include "base/net/SocketErrorCode.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "client/session/SessionManager.h"

namespace quorvex {

namespace {

// Runs the part of the connection state machine that starts with a secured stream and ends with a
// ready session or a new attempt. Session callbacks are posted to the main thread, where each
// handler first compares the session it was given with the one m_handoff holds, so late events of
// a dropped session are ignored. The Enter methods set the state, and later steps are queued with
// PostGotoState instead of being run in place. Loss, heartbeat time-out, network change and a
// restart from the ready state all lead through EnterConnectionLost or EnterNetworkLost back to
// waiting for the network. What those paths do with the session and the resume target decides
// whether the next handshake can resume.
LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

// The connection state the blocked-connection reporter keeps for a session
// state.
int ReporterConnectionState(RepSession::State state) {
  switch (state) {
    case RepSession::STATE_CONNECTING:
      return 2;
    case RepSession::STATE_SEND_REQUEST:
      return 3;
    case RepSession::STATE_WAIT_ACK:
      return 4;
    case RepSession::STATE_CONNECTED:
      return 5;
    // Every state without a case, STATE_DISCONNECTING among them, is reported as 1.
    default:
      return 1;
  }
}

const char* SessionStateText(RepSession::State state) {
  // StateToText can give null, and the result goes straight into %s, so a text is always supplied.
  const char* text = RepSession::StateToText(state);
  return text ? text : "STATE_UNKNOWN";
}

const char* ErrorStateText(RepSession::ErrorState state) {
  // The fallback matters beyond the log: HandleConnectComplete appends this text to a std::string,
  // which must not be given a null pointer.
  const char* text = RepSession::ErrorStateToText(state);
  return text ? text : "ERROR_STATE_UNKNOWN";
}

}  // namespace

// Session callbacks: on the protocol thread with the session's lock held, so
// each only re-posts itself to the main thread.

void SessionManager::OnSessionConnectComplete(RepSession* session, ConnectResult result) {
  // The closure holds a reference to the session, so its address cannot be reused by a newer
  // session before the handler has compared the two.
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::HandleConnectComplete, SmartPointer<RepSession>(session), result));
}

void SessionManager::OnSessionConnectionLost(RepSession* session, int reason) {
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::HandleConnectionLost, SmartPointer<RepSession>(session), reason));
}

void SessionManager::OnSessionConnectionHeartbeatLost(RepSession* session) {
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::HandleHeartbeatLost, SmartPointer<RepSession>(session)));
}

void SessionManager::OnSessionConnectionHeartbeatRecovered(RepSession* session) {
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::HandleHeartbeatRecovered, SmartPointer<RepSession>(session)));
}

void SessionManager::OnSessionStateChanged(RepSession* session, RepSession::State state) {
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::HandleStateChanged, SmartPointer<RepSession>(session), state));
}

// Uses no member of the manager, so it can run on the calling thread without a post. A code of 0
// means there is no number to print.
void SessionManager::OnSessionLastErrorStateChanged(RepSession* session, RepSession::ErrorState state, int code) {
  (void)session;
  // Logged where it happened: the line carries no decision.
  if (code != 0) {
    Log()->Printf("RepSession set error state to %s(%d)", ErrorStateText(state), code);
  } else {
    Log()->Printf("RepSession set error state to %s", ErrorStateText(state));
  }
}

void SessionManager::OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) {
  (void)context;
  (void)object;
}

void SessionManager::OnContextDisconnected(RepContext* context, int error) {
  (void)context;
  (void)error;
}

void SessionManager::OnContextSuspended(RepContext* context, bool suspended) {
  (void)context;
  (void)suspended;
}

// Session life.

void SessionManager::CreateSession() {
  m_handoff.Create(this, this, m_delegate ? m_delegate->OnSessionManagerGetRepContextCallback() : nullptr,
                   m_settings.deviceId);
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  if (m_profile.IsNetworkProfileOn()) session->SetRepProfiler(this);
  if (m_profile.IsRoundTripProfileOn()) session->EnableRoundTripTimeTest(kRoundTripTestIntervalMs);
}

// The caller decides what becomes of the returned session: CloseInOrder ends it with the server,
// OnZEVDisconnectTimeout disconnects it without waiting, and a caller that ignores the result just
// releases that reference.
SmartPointer<RepSessionClient> SessionManager::DropSession() { return m_handoff.Drop(this, this); }

// Accepts null, so CloseInOrder(DropSession()) also works in states that have no session. Call it
// on the main thread, because it relies on OnClosedInOrder being queued behind it there.
void SessionManager::CloseInOrder(SmartPointer<RepSessionClient> session) {
  if (!session) return;
  // The session posts done to its own thread once it is disconnected; the
  // manager lets go of it on the main thread. Only its address is carried:
  // the session holds done until then.
  const uintptr_t key = reinterpret_cast<uintptr_t>(static_cast<RepSession*>(session.get()));
  // The closure keeps the manager alive until the session has finished disconnecting. It runs on
  // the session's thread, hence the second post before m_handoff is touched.
  Closure done = [self = SmartPointer<SessionManager>(this), key] {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(self, &SessionManager::OnClosedInOrder, key));
  };
  // A true result means done will be called later. On false nothing will call back, so the session
  // is not kept and this method's reference ends on return.
  if (session->Disconnect(true, std::move(done))) {
    // Storing the session after Disconnect is in time even if done fires at once: OnClosedInOrder
    // has to wait for the main thread, which is still busy here.
    m_handoff.KeepClosing(std::move(session));
    return;
  }
  Log()->Printf("Session not connected (%s): nothing to disconnect in order.",
                SessionStateText(session->GetSessionState()));
}

void SessionManager::OnClosedInOrder(uintptr_t session) {
  QV_ASSERT_MAIN_THREAD();
  // The address was taken from a RepSession pointer, so it must be cast back to that same type;
  // the address of the derived client object could differ.
  m_handoff.ClosingEnded(reinterpret_cast<const RepSession*>(session));
}

// Clears the resume target and the race's tunnel address together, so that neither outlives the
// other. HandleConnectComplete relies on ReconnectAddr() being empty afterwards.
void SessionManager::ForgetReconnectTarget() {
  m_handoff.ForgetResumeTarget();
  m_race.SetTunnelAddr(HostAddr());
}

// Restart is queued because the callers are still inside a state's entry method; run directly, it
// would change the state underneath them. The captured reference keeps the manager alive until
// then.
void SessionManager::PostRestart() {
  TaskRunner::PostClosureInMainThread(FROM_HERE, [self = SmartPointer<SessionManager>(this)] { self->Restart(); });
}

// Hand-off.

void SessionManager::EnterHandshakeZEV() {
  // A session that survived the loss is used again, which is what makes a resume possible. A new
  // one is made only if the old one was dropped.
  if (!m_handoff.Session()) CreateSession();
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  // The stream was verified when it was secured; the session never lowers
  // that for its own TLS restart, whatever the last session or the address
  // source was.
  session->SetIgnoreCertificateErrors(false);
  m_statistics.ClearHandshakePhases();
  SmartPointer<SocketStream> stream;
  SmartPointer<SecureSocketStreamMac> tlsStream;
  bool acceptedByException = false;
  m_race.TakeWinner(&stream, &tlsStream, &acceptedByException);
  m_handoff.BeginHandoff(acceptedByException);
  Log()->Printf(m_handoff.HandoffResumes() ? "Start RepSession reconnect" : "Start RepSession connect");
  const std::string& key = m_handoff.SessionKey();
  const bool again = !m_handoff.IsFirstConnection();
  bool started = false;
  // The secured stream is preferred. If the race supplied neither stream, started stays false and
  // the restart below handles it like a refused start.
  if (tlsStream) {
    started = session->ConnectWithSocketStream(tlsStream, key, false, again);
  } else if (stream) {
    Log()->Printf("The session runs over a plain connection: not encrypted, server not verified.");
    started = session->ConnectWithSocketStream(stream, key, false, again);
  }
  if (!started) {
    Log()->Printf("Start RepSession failed. Restart the connect process.");
    PostRestart();
    return;
  }
  // Set only after the session accepted the stream. Its state changes and its completion arrive
  // through the main-thread queue, so they are handled after this line even if the session is
  // quick.
  SetState(StateHandshakeZEV);
}

void SessionManager::HandleStateChanged(SmartPointer<RepSession> session, RepSession::State state) {
  QV_ASSERT_MAIN_THREAD();
  if (session.get() != m_handoff.Session().get()) return;
  Log()->Printf("RepSession set state to %s", SessionStateText(state));
  // The reporter follows the current session in any manager state; the progress and phase marks
  // below are for the handshake alone.
  m_reporter->SetZEVConnectionStateFailed(ReporterConnectionState(state));
  if (m_state != StateHandshakeZEV) return;
  if (state == RepSession::STATE_SEND_REQUEST) {
    PostProgress(static_cast<float>(0.6));
    m_statistics.MarkRequestSent();
  } else if (state == RepSession::STATE_WAIT_ACK) {
    PostProgress(static_cast<float>(0.8));
    m_statistics.MarkAckWait();
  }
}

void SessionManager::HandleConnectComplete(SmartPointer<RepSession> session, ConnectResult result) {
  QV_ASSERT_MAIN_THREAD();
  if (session.get() != m_handoff.Session().get()) return;
  if (m_state != StateHandshakeZEV) {
    // The machine moved on meanwhile (the network went away during the
    // handshake): a session that connected anyway is closed, kept for a
    // resume, so that the machine has one connection at a time.
    Log()->Printf("RepSession connect complete in wrong state. state:%s", StateToText(m_state));
    if (result >= 0) m_handoff.Session()->Disconnect(false, false);
    return;
  }
  // Connects to a configured static address are left out of the connection statistics, on success
  // and on failure.
  const bool statistics = m_settings.staticAddr.IsEmpty();
  // Results of zero and above mean connected, whether the session is new or resumed; negative ones
  // are failures.
  if (result >= 0) {
    m_retry.SessionEstablished();
    // Keeps the result for EnterReady, which runs later and reads it to tell a resumed connection
    // from a new one.
    m_handoff.HandshakeDone(result);
    if (statistics) {
      m_statistics.MarkHandshakeDone();
      m_statistics.LogConnect(m_race.FirstTriedAddress(), m_handoff.HandoffResumes(), true, "");
      m_statistics.LogUserConnect(true);
    }
    if (m_handoff.HandoffInsecure() && result != RepSessionCallback::CONNECT_RESULT_RESUMED) {
      // The only certificate that passes unverified is the one the user
      // accepted before this connect: asking about the session it carries
      // would ask twice.
      Log()->Printf("RepSession insecure connect success (%d) [%s]", static_cast<int>(result),
                    m_race.ConnectedAddr().ToString().c_str());
      Log()->Printf("The user accepted this server's certificate before the connect; not asked again.");
    } else {
      Log()->Printf("RepSession connect success (%d)", static_cast<int>(result));
    }
    PostGotoState(StateReady);
    return;
  }

  const RepSession::ErrorState errorState = session->GetLastErrorState();
  const int code = session->GetLastErrorCode();
  Log()->Printf("RepSession connect failed %s(%d)", ErrorStateText(errorState), code);
  if (statistics) {
    m_statistics.MarkHandshakeDone();
    std::string reason = std::string("Session:") + ErrorStateText(errorState);
    if (code != 0) reason += ";Socket:" + SocketErrorCode::ErrorToText(code);
    m_statistics.LogConnect(m_race.FirstTriedAddress(), m_handoff.HandoffResumes(), false, reason);
  }
  // The socket code counts only if the failure came while sending the request or reading the
  // response. ERR_DISCONNECTED during the read makes dropped true and reports
  // ErrorZEVConnectError; the same code in another error state ends as ErrorZEVHandshakeError.
  const bool duringExchange = errorState == RepSession::ERROR_STATE_SEND_REQUEST_ERROR ||
                              errorState == RepSession::ERROR_STATE_READ_RESPONSE_ERROR;
  const bool dropped = duringExchange && (code == SocketErrorCode::ERR_DISCONNECTED || code == SocketErrorCode::ERR_FAILED);
  const bool refused = duringExchange && code == SocketErrorCode::ERR_SECURITY;
  if (!m_handoff.ReconnectAddr().IsEmpty()) {
    // A resume target survives only a dropped connection that the retry policy still lets through.
    // The short circuit matters: other failures never reach RetryDroppedHandshake and so do not
    // use up a retry.
    if (!dropped || !m_retry.RetryDroppedHandshake()) {
      ForgetReconnectTarget();
      m_retry.ClearHandshakeFailures();
      Log()->Printf("Do not reconnect last ZEV because too many handshake failed");
    }
  } else {
    m_race.SetTunnelAddr(HostAddr());
  }
  // Read again on purpose, since the block above may just have emptied it. A failed resume that
  // will be tried again is not counted as a connect failure; one that was given up is counted now.
  if (m_handoff.ReconnectAddr().IsEmpty()) IncreaseConnectFailCount();
  Error error = dropped ? ErrorZEVConnectError : refused ? ErrorZEVCertificateError : ErrorZEVHandshakeError;
  // A detected block replaces whichever error was chosen above.
  if (m_reporter->IsBlocked()) {
    Log()->Printf("Detected Talvo is blocked.");
    error = ErrorServerBlocked;
  }
  ReportError(error);
}

// Ready.

void SessionManager::EnterReady() {
  // The delegate may restart or drop the session from inside.
  SmartPointer<RepSessionClient> session = m_handoff.Session();
  // The session can be dropped between the successful handshake and this entry, which leaves
  // nothing to make ready.
  if (!session) {
    PostRestart();
    return;
  }
  m_reporter->IncreaseConnectionSuccessfulTimes();
  // Renewed on every entry to the ready state. The loss paths either leave this address and
  // session id for a resume or clear them with ForgetReconnectTarget.
  m_handoff.KeepResumeTarget(m_race.ConnectedAddr(), session->GetConnectedSessionId());
  Log()->Printf("Keep the reconnected ZEV: %s", m_handoff.ReconnectAddr().ToString().c_str());
  m_statistics.ClearBackgroundAndForeground();
  session->EnableHeartbeatDetection(kHeartbeatTestMs, kHeartbeatLostMs);
  // A Suspend() made before there was a context could only raise the count. It takes effect here:
  // with a count of 1 the context starts out suspended.
  if (SmartPointer<RepContext> context = session->GetContext()) {
    context->SuspendConnection(m_handoff.SuspendCount() > 0);
  }
  // The state is set before the delegate is called, so a Restart() from inside the callback takes
  // the branch for a ready session.
  SetState(StateReady);
  Result result;
  // Tested before the resume result, so the first connection is reported as such whatever the
  // handshake returned.
  if (m_handoff.TakeFirstConnection()) {
    Log()->Printf("Done with first connection");
    result = ResultFirstConnection;
  } else if (m_handoff.ConnectResult() == RepSessionCallback::CONNECT_RESULT_RESUMED) {
    Log()->Printf("Done with resumed connection");
    result = ResultResumedConnection;
  } else {
    Log()->Printf("Done with new connection");
    result = ResultNewConnection;
  }
  if (m_delegate) m_delegate->OnSessionManagerConnectSuccess(session, result);
  if (m_handoff.Session().get() == session.get() && m_state == StateReady) session->Start();
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_preloadZEVAddr.Wrap(BindSmart(this, &SessionManager::DoPreloadZEVAddr)), kPreloadZEVAddrDelayMs);
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_checkServerAddresses.Wrap(BindSmart(this, &SessionManager::DoCheckServerAddresses)),
      kCheckServerAddressesDelayMs);
  LogManager::Instance()->SaveLog(false);
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_sendCurrentLog.Wrap(BindSmart(this, &SessionManager::DoSendCurrentLog)), kSendCurrentLogDelayMs);
}

void SessionManager::DoSendLastLog() {
  QV_ASSERT_MAIN_THREAD();
  LogManager::Instance()->SendSavedLogs(false, m_settings.deviceId, m_settings.clientType, m_settings.clientVersion);
}

void SessionManager::DoSendCurrentLog() {
  QV_ASSERT_MAIN_THREAD();
  LogManager::Instance()->SendSavedLogs(true, m_settings.deviceId, m_settings.clientType, m_settings.clientVersion);
}

// Loss.

void SessionManager::EnterConnectionLost() {
  // The state leaves StateReady before the delegate hears of the loss, so a Restart() from the
  // callback takes the full reset and not the ready branch.
  SetState(StateConnectionLost);
  if (m_delegate) m_delegate->OnSessionManagerConnectionLost();
  PostGotoState(StateWaitNetworkReady);
}

// Entered when the manager itself gave up the connection: after a heartbeat time-out, a network
// change or a Restart() from the ready state. The delegate gets the same call as for a loss the
// session reported.
void SessionManager::EnterNetworkLost() {
  SetState(StateNetworkLost);
  if (m_delegate) m_delegate->OnSessionManagerConnectionLost();
  PostGotoState(StateWaitNetworkReady);
}

void SessionManager::HandleConnectionLost(SmartPointer<RepSession> session, int reason) {
  QV_ASSERT_MAIN_THREAD();
  if (session.get() != m_handoff.Session().get()) return;
  Log()->End(this, "RepSession report connection lost (reason:%d)", reason);
  Log()->Start(this, "Start reconnect after connection lost");

  const MonotonicStamp now = MonotonicStamp::Now();
  m_statistics.StartUserConnect(true);
  const MonotonicStamp foreground = m_statistics.Foreground();
  // A loss noticed shortly after the app returned is not counted as a restart of the user's
  // connect. The lower bound of 1 ms leaves out equal or reversed stamps. This must follow
  // StartUserConnect(true), whose mark it takes back.
  if (!foreground.IsNull() && now - foreground >= 1 && now - foreground < kQuickReturnMs) {
    m_statistics.ClearUserConnectRestart();
  }

  const MonotonicStamp background = m_statistics.Background();
  if (!background.IsNull()) {
    // Idle time is the time spent in the background. With no return yet it runs until now; after a
    // recent return it ends at the return; after a longer foreground stay it remains 0 and the
    // session is kept. Leaving at minute 0, returning at minute 30 and losing the connection
    // within the grace period gives 1,800,000 ms, logged as 30 minutes.
    int64_t idle = 0;
    if (foreground.IsNull()) {
      idle = now - background;
    } else if (now - foreground < kForegroundGraceMs) {
      idle = foreground - background;
    }
    if (idle > kIdleDiscardMs) {
      Log()->Printf("Last session is not used for %d minutes, discard it.", static_cast<int>(idle / 60000));
      // Dropping the session and the target together makes the next handshake create a fresh
      // session instead of trying to resume a stale one.
      DropSession();
      ForgetReconnectTarget();
    }
  }

  // Told before the state moves; OnSessionManagerConnectionLost follows when EnterConnectionLost
  // runs.
  if (m_delegate) m_delegate->OnSessionManagerConnectionWillBeLost();
  PostGotoState(StateConnectionLost);
}

// Heartbeat.

void SessionManager::HandleHeartbeatLost(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  if (session.get() != m_handoff.Session().get()) return;
  Log()->Printf("RepSession report connection heartbeat lost");
  // Starts the countdown to giving the session up. HandleHeartbeatRecovered cancels it.
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_handoff.HeartbeatLostTimeout().Wrap(BindSmart(this, &SessionManager::OnHeartbeatLostTimeout, session)),
      kHeartbeatLostAbortMs);
  // Posted, so the delegate runs outside this handler and may restart or drop the session freely.
  TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &SessionManager::DeliverHeartbeatLost));
}

void SessionManager::HandleHeartbeatRecovered(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  if (session.get() != m_handoff.Session().get()) return;
  Log()->Printf("RepSession report connection heartbeat recovered");
  m_handoff.HeartbeatLostTimeout().Cancel();
  TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(this, &SessionManager::DeliverHeartbeatRecovered));
}

void SessionManager::DeliverHeartbeatLost() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnSessionManagerHeartbeatLost();
}

void SessionManager::DeliverHeartbeatRecovered() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnSessionManagerHeartbeatRecovered();
}

void SessionManager::OnHeartbeatLostTimeout(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  // The session is asked again because a recovery may already have happened on its own thread
  // while the posted handler that cancels this timer is still queued.
  if (session.get() != m_handoff.Session().get() || !m_handoff.Session()->IsHeartbeatLost()) return;
  Log()->Printf("Heartbeat lost exceed %d seconds, abort connection.", kHeartbeatLostAbortMs / 1000);
  // In order: a server still listening forgets the session at once; the
  // protocol's graceful time-out bounds the wait of one that is not.
  CloseInOrder(DropSession());
  ForgetReconnectTarget();
  Log()->End(this, "Session abandoned");
  Log()->Start(this, "Start reconnect after heartbeat lost timeout");
  PostGotoState(StateNetworkLost);
}

void SessionManager::RestoreRepSessionHeartbeatDetection(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  // The session may have been replaced during the delay; the new one received its intervals in
  // EnterReady.
  if (session.get() != m_handoff.Session().get()) return;
  m_handoff.Session()->EnableHeartbeatDetection(kHeartbeatTestMs, kHeartbeatLostMs);
}

// Suspension.

bool SessionManager::Suspend() {
  QV_ASSERT_MAIN_THREAD();
  // Suspensions nest: after two Suspend() calls the first Resume() leaves a count of 1 and the
  // connection suspended, and the second reaches 0. The count changes even without a session, and
  // EnterReady applies it later.
  const int count = m_handoff.Suspend();
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  SmartPointer<RepContext> context = session ? session->GetContext() : nullptr;
  if (context) {
    // A pending return to the normal heartbeat must not switch it on while
    // suspended.
    m_handoff.RestoreHeartbeat().Cancel();
    session->DisableHeartbeatDetection();
    context->SuspendConnection(true);
    Log()->Printf("Suspend session. new suspend count = %d. update context.", count);
  } else {
    Log()->Printf("Suspend session. new suspend count = %d", count);
  }
  return true;
}

bool SessionManager::Resume() {
  QV_ASSERT_MAIN_THREAD();
  // Keeps the count from going below zero. Restart() sets it to 0, so a Resume() that pairs with
  // an earlier Suspend() can end here and return false.
  if (m_handoff.SuspendCount() < 1) {
    Log()->Printf("Resume connection but not suspended.");
    return false;
  }
  const int count = m_handoff.Resume();
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  SmartPointer<RepContext> context = session ? session->GetContext() : nullptr;
  if (context) {
    if (count == 0) {
      context->SuspendConnection(false);
      // For kResumedHeartbeatPeriodMs after the last resume the heartbeat runs with its own
      // intervals; the task below then returns it to the normal ones. A new Suspend() cancels that
      // task.
      session->EnableHeartbeatDetection(kResumedHeartbeatTestMs, kResumedHeartbeatLostMs);
      TaskRunner::PostDelayedClosureInMainThread(
          FROM_HERE,
          m_handoff.RestoreHeartbeat().Wrap(BindSmart(this, &SessionManager::RestoreRepSessionHeartbeatDetection,
                                                      SmartPointer<RepSession>(session.get()))),
          kResumedHeartbeatPeriodMs);
    }
    Log()->Printf("Resume session. new suspend count = %d. update context.", count);
  } else {
    Log()->Printf("Resume session. new suspend count = %d", count);
  }
  // Does not depend on a context: the state machine may be parked with no session at all, waiting
  // for the count to reach 0.
  if (count == 0 && m_state == StateWaitClientResumed) {
    Log()->Printf("Start connection setup process after resume session.");
    PostGotoState(StateWaitNetworkReady);
  }
  return true;
}

void SessionManager::AppBecomeBackground() {
  QV_ASSERT_MAIN_THREAD();
  // Marked first because the record of an unfinished connect below uses this stamp as its end
  // time.
  m_statistics.MarkBackground();
  Log()->Printf("App becomes background");
  Suspend();
  Log()->Printf("Implicit suspend %s", "success");
  if (m_state == StateReady) return;
  Log()->Printf("User leave app before connection complete.");
  if (m_settings.staticAddr.IsEmpty()) m_statistics.LogUserConnectEndedAt(m_statistics.Background(), false);
  LogManager::Instance()->SaveLog(true);
}

void SessionManager::AppBecomeForeground() {
  QV_ASSERT_MAIN_THREAD();
  m_statistics.MarkForeground();
  Log()->Printf("App becomes foreground");
  const bool resumed = Resume();
  Log()->Printf("Implicit resume %s", resumed ? "success" : "failed");
  if (m_state == StateReady) return;
  const MonotonicStamp start = m_statistics.UserConnectStart();
  if (start.IsNull()) return;
  const int64_t since = m_statistics.Foreground() - start;
  // The counterpart of the test in HandleConnectionLost. There the app returned first and the loss
  // followed; here the connect had already started when the app returned.
  if (since >= 1 && since < kQuickReturnMs) m_statistics.ClearUserConnectRestart();
}

// Network changes.

void SessionManager::OnNetworkDetectorDidChangedNetworkState() {
  QV_ASSERT_MAIN_THREAD();
  const bool ready = m_detector->IsNetworkReady();
  const bool wifi = m_detector->IsNetworkUseWiFi();
  m_reporter->SetNetworkState(ready, wifi);
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  if (m_state == StateReady && session) {
    // Only the last branch keeps the connection. Losing the network is tested first, since the
    // WiFi flag says nothing useful without one. A session made over mobile data is given up as
    // soon as WiFi appears, even if it still works.
    bool disconnect = true;
    if (!ready) {
      Log()->Printf("NetworkDetector report network lost");
    } else if (m_race.UsingWiFi() && !wifi) {
      Log()->Printf("Immediately reconnect ZEV when WiFi is lost and fallback to data network.");
    } else if (!m_race.UsingWiFi() && wifi) {
      Log()->Printf("Immediately reconnect ZEV when WiFi is available.");
    } else if (session->IsHeartbeatLost()) {
      Log()->Printf("NetworkDetector report network changed and heartbeat is lost.");
    } else {
      Log()->Printf("NetworkDetector report network changed but no hearbeat lost report.");
      disconnect = false;
    }
    if (disconnect) DisconnectForNetworkChange();
  }
  // A disconnect started just above has already set StateDisconnectZEV, so one notification never
  // runs both blocks.
  if (m_state == StateConnectZEV || m_state == StateReconnectZEV || m_state == StateHandshakeZEV) {
    if (ready) {
      Log()->Printf("Network changed during connecting ZEV.");
      return;
    }
    Log()->Printf("Network become not available during connecting ZEV, restart flow.");
    // A handshake in progress may still complete after this; HandleConnectComplete then finds
    // another state and closes that connection.
    AbortCandidates("Connecting socket abort");
    PostGotoState(StateWaitNetworkReady);
  }
}

void SessionManager::DisconnectForNetworkChange() {
  // Needs a current session, which the caller has checked. The state must be set before
  // Disconnect, because OnZEVDisconnected and the time-out do nothing in any other state.
  SetState(StateDisconnectZEV);
  SmartPointer<RepSession> session(m_handoff.Session().get());
  // The session posts done to its own thread; the manager's step runs on
  // the main thread.
  Closure done = [self = SmartPointer<SessionManager>(this), session] {
    TaskRunner::PostClosureInMainThread(FROM_HERE, BindSmart(self, &SessionManager::OnZEVDisconnected, session));
  };
  if (m_handoff.Session()->Disconnect(true, std::move(done))) {
    Log()->Printf("Disconnect session");
    // Bounds the wait in case done does not come.
    TaskRunner::PostDelayedClosureInMainThread(
        FROM_HERE, m_handoff.DisconnectTimeout().Wrap(BindSmart(this, &SessionManager::OnZEVDisconnectTimeout, session)),
        kDisconnectTimeoutMs);
    return;
  }
  Log()->Printf("Disconnect session failed, recreate session.");
  DropSession();
  Log()->End(this, "Session abandoned");
  Log()->Start(this, "Start reconnect after force connection restart");
  PostGotoState(StateNetworkLost);
}

void SessionManager::OnZEVDisconnected(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  // The session and the resume target are both left in place, so the next handshake finds the
  // session and can resume it.
  if (session.get() != m_handoff.Session().get() || m_state != StateDisconnectZEV) return;
  m_handoff.DisconnectTimeout().Cancel();
  Log()->End(this, "Session disconnected");
  Log()->Start(this, "Start reconnect after connection reset");
  PostGotoState(StateNetworkLost);
}

void SessionManager::OnZEVDisconnectTimeout(SmartPointer<RepSession> session) {
  QV_ASSERT_MAIN_THREAD();
  // If the session is no longer disconnecting, its done closure is on its way and
  // OnZEVDisconnected will carry on, so the time-out must not also abandon it.
  if (session.get() != m_handoff.Session().get() || m_state != StateDisconnectZEV ||
      m_handoff.Session()->GetSessionState() != RepSession::STATE_DISCONNECTING) {
    return;
  }
  Log()->End(this, "Session disconnect timeout. Abandon session.");
  // The checks above guarantee a session here. The returned reference keeps it alive for the
  // duration of the call, and no closure is passed since nobody waits for the end.
  DropSession()->Disconnect(false, false);
  ForgetReconnectTarget();
  Log()->Start(this, "Start reconnect after connection reset");
  PostGotoState(StateNetworkLost);
}

// Restart.

bool SessionManager::Restart() {
  QV_ASSERT_MAIN_THREAD();
  Log()->Printf("Restart() in state:%s", StateToText(m_state));
  // Repeated calls collapse into one until the queued StateRestarted is entered.
  if (m_state == StateRestarting) return true;
  // From the ready state it is enough to close the session and clear the suspension and the resume
  // target. The way through StateNetworkLost also tells the delegate that the connection is gone.
  if (m_state == StateReady) {
    CloseInOrder(DropSession());
    m_handoff.SetSuspendCount(0);
    ForgetReconnectTarget();
    m_statistics.StartUserConnect(true);
    Log()->End(this, "Session abandoned");
    Log()->Start(this, "Start reconnect after force connection restart");
    PostGotoState(StateNetworkLost);
    return true;
  }
  // Waits, timers and candidates are stopped before the shared records are reset, so that a late
  // result does not write into the cleared state.
  m_detector->CancelWait();
  m_zev->CancelWait();
  m_networkReadyTimeout.Cancel();
  AbortCandidates("Connecting stream cancel by Restart()");
  ForgetReconnectTarget();
  m_retry.Restarted();
  m_handoff.ClearLastSessionInsecure();
  m_handoff.SetSuspendCount(0);
  m_statistics.ClearBackgroundAndForeground();
  m_race.Reset();
  m_retry.PendingCertificate() = RefusedCertificate();
  m_connectivityTest->CancelWait();
  m_connectivityTest->CancelTest();
  m_connectivityTest->ClearTestResult();
  // There may be no session yet, which CloseInOrder accepts. Events the dropped session has
  // already queued fail the comparison in their handlers.
  CloseInOrder(DropSession());
  SetState(StateRestarting);
  PostGotoState(StateRestarted);
  return true;
}

}  // namespace quorvex
