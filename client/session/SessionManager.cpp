/*
 * Drives the client's connection to its server as a state machine on the main thread: wait for a
 * network, find a server address, connect, hand over, and start again after an error. Steps are
 * posted with PostGotoState and dispatched by GotoState to an Enter function, which records the
 * state through SetState and starts asynchronous work. The callbacks of that work check the state
 * before they post the next step, so late answers start nothing. Reported errors lead back to
 * StateWaitNetworkReady. The race, the hand-off and the retry policy hold the details of an
 * attempt, a session and past failures.
 */
#include "client/session/SessionManager.h"

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <random>

#include "base/system/TickTimestamp.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

namespace {

LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

// Indexed by the State value, so the order must be that of the enumeration. A list that is too
// short still compiles and leaves null pointers at its end.
constexpr const char* kStateNames[SessionManager::kStateCount] = {
    "StateNotStart",
    "StateWaitNetworkReady",
    "StateWaitNetworkReadyTimeout",
    "StateQueryGD",
    "StateWaitZEVReady",
    "StateConnectZEV",
    "StateReconnectZEV",
    "StateHandshakeZEV",
    "StateConfirmInsecureConnection",
    "StateReady",
    "StateConnectionLost",
    "StateNetworkLost",
    "StateRestarting",
    "StateRestarted",
    "StateDisconnectZEV",
    "StateHalt",
    "StateWaitClientResumed",
};

// Indexed by the Error value; order and length must follow that enumeration.
constexpr const char* kErrorNames[SessionManager::kErrorCount] = {
    "ErrorNetworkNotReady",
    "ErrorInternetIsNotAvailable",
    "ErrorNeedWifiSignin",
    "ErrorGDTimeout",
    "ErrorGDFailed",
    "ErrorGDNotSupportedVersion",
    "ErrorGDCertificateError",
    "ErrorZEVTimeout",
    "ErrorZEVConnectError",
    "ErrorZEVCertificateError",
    "ErrorZEVHandshakeError",
    "ErrorZEVProxyError",
    "ErrorServerBlocked",
};

// The progress posted before a state's entry runs; negative for none.
float ProgressOnEntry(SessionManager::State state) {
  // The values rise along the connect path, from 0.1 for the network wait to 1 for the ready
  // state. A lost connection falls back to 0.1, where the next attempt starts.
  switch (state) {
    case SessionManager::StateWaitNetworkReady:
      return static_cast<float>(0.1);
    case SessionManager::StateQueryGD:
      return static_cast<float>(0.2);
    case SessionManager::StateWaitZEVReady:
      return static_cast<float>(0.3);
    case SessionManager::StateConnectZEV:
    case SessionManager::StateReconnectZEV:
      return static_cast<float>(0.4);
    case SessionManager::StateHandshakeZEV:
      return static_cast<float>(0.5);
    case SessionManager::StateReady:
      return 1;
    case SessionManager::StateConnectionLost:
      return static_cast<float>(0.1);
    case SessionManager::StateNetworkLost:
      return static_cast<float>(0.8);
    default:
      return -1;
  }
}

}  // namespace

// The mutex makes sure that one instance is made, but the constructor asserts the main thread, so
// the first call has to come from there. Empty dependencies select the shared helpers.
SessionManager* SessionManager::Instance() {
  static std::mutex mutex;
  static SessionManager* instance = nullptr;
  std::lock_guard<std::mutex> guard(mutex);
  if (!instance) {
    // Lives for the rest of the process.
    instance = new SessionManager(Dependencies());
    // This reference is never given back, so smart pointers to the instance can come and go
    // without deleting it.
    instance->AddRef();
  }
  return instance;
}

SmartPointer<SessionManager> SessionManager::Create(Dependencies dependencies) {
  return SmartPointer<SessionManager>(new SessionManager(std::move(dependencies)));
}

// A dependency left null is replaced: the detector, GD and ZEV helpers by their shared instances,
// the reporter and the connectivity test by new objects of this manager's own.
SessionManager::SessionManager(Dependencies dependencies)
    : m_detector(dependencies.detector ? dependencies.detector : NetworkDetector::Instance()),
      m_gd(dependencies.gd ? dependencies.gd : GDManager::Instance()),
      m_zev(dependencies.zev ? dependencies.zev : ZEVManager::Instance()),
      m_connectivityTest(std::move(dependencies.connectivityTest)),
      m_reporter(std::move(dependencies.reporter)) {
  QV_ASSERT_MAIN_THREAD();
  Log()->Start(this, "SessionManager construct");
  if (!m_reporter) {
    // The reporter's id is a random number below 10000000, padded to seven digits: 1234 becomes
    // "0001234". The buffer of 16 has room for that and the terminator. The tick count as seed
    // makes the id vary between runs, not unpredictable.
    std::minstd_rand random(static_cast<uint32_t>(GetTickTimestamp().GetMilliseconds()));
    char id[16];
    snprintf(id, sizeof(id), "%07u", static_cast<unsigned>(random() % 10000000));
    m_reporter = ConnectionBlockedReporter::Create(id);
  }
  if (!m_connectivityTest) {
    m_connectivityTest =
        InternetConnectivityTest::Create(InternetConnectivityTest::SessionTestCases(), true);
  }
  m_detector->RegisterCallback(this);
}

SessionManager::~SessionManager() {
  if (m_handoff.Session()) DropSession();
}

// Takes a plain int and checks the range, so a value outside the enumeration yields a text instead
// of a read past the table.
const char* SessionManager::StateToText(int state) {
  if (state < 0 || state >= kStateCount) return "StateUnknown";
  return kStateNames[state];
}

const char* SessionManager::ErrorToText(int error) {
  if (error < 0 || error >= kErrorCount) return "ErrorUnknown";
  return kErrorNames[error];
}

// The steps the machine may take. Transitions are posted, so a step may
// arrive after others queued before it: the phases before the hand-off may
// follow one another in any order, waiting for a network is where every
// report and loss starts over, and a session, once made, may be lost in any
// state. What never happens: a second start, the ready state without a
// finished handshake, a disconnect outside the ready state, a restart of a
// restart.
bool SessionManager::IsLegalTransition(State from, State to) {
  // Tells whether the state being left is among those listed. For the target StateReady,
  // StateHandshakeZEV passes and StateConnectZEV does not.
  auto oneOf = [from](std::initializer_list<State> states) {
    for (State s : states) {
      if (s == from) return true;
    }
    return false;
  };
  // There is no default label, so a compiler that checks enumerations can point out a state added
  // without a rule. A value outside them reaches the final return and is refused.
  switch (to) {
    // Neither is ever entered. StateRestarted exists only as a target for GotoState, which turns
    // it into StateWaitNetworkReady.
    case StateNotStart:
    case StateRestarted:
      return false;
    case StateWaitNetworkReady:
      return true;
    case StateWaitNetworkReadyTimeout:
      return from == StateWaitNetworkReady;
    case StateQueryGD:
    case StateWaitZEVReady:
    case StateConnectZEV:
    case StateReconnectZEV:
      return oneOf({StateWaitNetworkReady, StateQueryGD, StateWaitZEVReady, StateConnectZEV, StateReconnectZEV});
    case StateHandshakeZEV:
    case StateHalt:
      return oneOf({StateConnectZEV, StateReconnectZEV});
    case StateConfirmInsecureConnection:
      return oneOf({StateConnectZEV, StateReconnectZEV, StateHandshakeZEV});
    case StateReady:
      return oneOf({StateHandshakeZEV, StateConfirmInsecureConnection});
    case StateConnectionLost:
    case StateNetworkLost:
      return from != StateNotStart;
    // The ready state has to be left first, for instance through StateDisconnectZEV or
    // StateConnectionLost, before a restart is legal.
    case StateRestarting:
      return from != StateRestarting && from != StateReady;
    case StateDisconnectZEV:
      return from == StateReady;
    case StateWaitClientResumed:
      return oneOf({StateWaitNetworkReady, StateWaitNetworkReadyTimeout, StateQueryGD, StateWaitZEVReady,
                    StateConnectZEV, StateReconnectZEV, StateWaitClientResumed});
  }
  return false;
}

// GotoState does not change m_state itself; the Enter functions and callbacks call this at the
// point where the new state takes hold. The check needs the old state, so it comes before the
// assignment.
void SessionManager::SetState(State next) {
  QV_ASSERT_MAIN_THREAD();
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, next), "SessionManager", StateToText(m_state),
                       StateToText(next));
  m_state = next;
}

// Null is accepted: progress and errors then reach nobody, and an insecure session is refused
// without a question.
void SessionManager::SetDelegate(SessionManagerDelegate* delegate) {
  QV_ASSERT_MAIN_THREAD();
  m_delegate = delegate;
}

// The type is kept here and also in the GD manager and the reporter, which hold their own
// settings. A new setting they depend on has to be passed on in the same way, or they go on with
// the old one.
void SessionManager::SetClientType(Dastrel::CLIENT_TYPE type) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.clientType = type;
  m_gd->SetClientType(type);
  m_reporter->SetClientType(type);
}

void SessionManager::SetClientVersion(const std::string& version) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.clientVersion = version;
  m_gd->SetClientVersion(version);
  m_reporter->SetClientVersion(version);
}

void SessionManager::SetDeviceId(const std::string& deviceId) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.deviceId = deviceId;
  m_gd->SetDeviceId(deviceId);
}

void SessionManager::SetCACertFile(const FileSystem::PathString& path) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.caFile = path;
  m_gd->SetCACertificateFile(path);
}

// The name is only logged; the reporter receives the version alone.
void SessionManager::SetOSVersion(const std::string& name, const std::string& version) {
  QV_ASSERT_MAIN_THREAD();
  Log()->Printf("OS version %s %s", name.c_str(), version.c_str());
  m_reporter->SetOSVersion(version);
}

// Nothing is stored: the name goes to the log and nowhere else.
void SessionManager::SetDeviceName(const std::string& name) {
  Log()->Printf("Device name %s", name.c_str());
}

// A non-empty address clears both port settings, so the order of calls matters.
// SetDirectPort(8443) followed by this call leaves directPort at 0, while the reverse order keeps
// 8443. An empty address removes the static server and leaves the ports as they are.
void SessionManager::SetStaticZEVAddr(const HostAddr& address) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.staticAddr = address;
  m_retry.ClearStaticOwnName();
  if (!address.IsEmpty()) {
    m_settings.directPort = 0;
    m_settings.tunnelPort = 0;
  }
}

void SessionManager::SetUseNonSecureSocket(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.useNonSecureSocket = on;
}

void SessionManager::SetUseHttpTunnel(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.useHttpTunnel = on;
}

void SessionManager::SetFallbackOnProxyError(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.fallbackOnProxyError = on;
}

void SessionManager::SetFallbackWithHttpTunnel(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.fallbackWithHttpTunnel = on;
}

void SessionManager::SetDirectPort(uint16_t port) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.directPort = port;
}

void SessionManager::SetTunnelPort(uint16_t port) {
  QV_ASSERT_MAIN_THREAD();
  m_settings.tunnelPort = port;
}

Dastrel::CLIENT_TYPE SessionManager::GetClientType() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.clientType;
}

std::string SessionManager::GetClientVersion() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.clientVersion;
}

std::string SessionManager::GetDeviceId() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.deviceId;
}

FileSystem::PathString SessionManager::GetCACertFile() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.caFile;
}

HostAddr SessionManager::GetStaticZEVAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.staticAddr;
}

bool SessionManager::GetUseNonSecureSocket() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.useNonSecureSocket;
}

uint16_t SessionManager::GetDirectPort() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.directPort;
}

uint16_t SessionManager::GetTunnelPort() const {
  QV_ASSERT_MAIN_THREAD();
  return m_settings.tunnelPort;
}

SessionManager::State SessionManager::GetState() const {
  QV_ASSERT_MAIN_THREAD();
  return m_state;
}

SessionManager::Error SessionManager::GetLastError() const {
  QV_ASSERT_MAIN_THREAD();
  return m_lastError;
}

int SessionManager::GetCertificateRefusals() const {
  QV_ASSERT_MAIN_THREAD();
  return m_retry.CertificateRefusals();
}

// Answers from what the race has recorded, not from the detector, so it can differ from the
// network in use at this moment.
bool SessionManager::UsingWiFiNetwork() const {
  QV_ASSERT_MAIN_THREAD();
  return m_race.UsingWiFi();
}

// Worked out anew on each call from the two settings and the retry policy. The answer may
// therefore change between attempts, and callers should not keep it for long.
bool SessionManager::InTunnelMode() const {
  QV_ASSERT_MAIN_THREAD();
  return m_retry.InTunnelMode(m_settings.useHttpTunnel, m_settings.fallbackWithHttpTunnel);
}

// Writes a log line each time the answer is yes, so calling it more often than needed fills the
// log.
bool SessionManager::ShouldIgnoreProxy() const {
  QV_ASSERT_MAIN_THREAD();
  bool ignore = m_retry.IgnoresProxy(m_settings.fallbackOnProxyError);
  if (ignore) Log()->Printf("Ignore Proxy Setting as a fallback.");
  return ignore;
}

bool SessionManager::Start() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateNotStart) {
    Log()->Printf("Start() with error state:%s", StateToText(m_state));
    return false;
  }
  Log()->Printf("Start()");
  Log()->Printf("Use HTTP tunnel: %s", YesNo(m_settings.useHttpTunnel));
  Log()->Printf("Use Static ZEV: %s",
                m_settings.staticAddr.IsEmpty() ? "NO" : m_settings.staticAddr.ToString().c_str());
  Log()->Printf("Fallback on proxy error: %s", YesNo(m_settings.fallbackOnProxyError));
  Log()->Printf("Fallback with HTTP tunnel: %s", YesNo(m_settings.fallbackWithHttpTunnel));
  m_statistics.StartUserConnect(false);
  // The step is only queued here, so m_state is still StateNotStart when Start returns. Settings
  // made in the same main-thread task still come before the first step.
  PostGotoState(StateWaitNetworkReady);
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_sendLastLog.Wrap(BindSmart(this, &SessionManager::DoSendLastLog)), kSendLastLogDelayMs);
  return true;
}

// The step is never run inside this call, so a caller can finish its own changes after posting. A
// delay of 0 or less goes to the ordinary queue; 1 ms is the shortest real delay.
void SessionManager::PostGotoState(State target, int delayMs) {
  Closure step = BindSmart(this, &SessionManager::GotoState, target);
  if (delayMs >= 1) {
    TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(step), delayMs);
  } else {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(step));
  }
}

// Targets without a case, such as StateHalt or StateDisconnectZEV, are logged and do nothing more;
// those states are not entered through here. The same holds for StateRestarted when no restart is
// under way.
void SessionManager::GotoState(State target) {
  QV_ASSERT_MAIN_THREAD();
  if (m_state == StateRestarting) {
    // Work posted before the restart is dropped; the restart's own task
    // starts over.
    if (target != StateRestarted) return;
    // The entry function then takes m_state out of StateRestarting, and from that point posted
    // steps are accepted again.
    target = StateWaitNetworkReady;
  }
  Log()->Printf("Goto %s", StateToText(target));
  float progress = ProgressOnEntry(target);
  // Posted before the entry runs, so that it is queued ahead of the steps the entry posts. The
  // delegate thus hears 0.2 for StateQueryGD before the 0.3 or 0.4 of the step that follows.
  if (progress >= 0) PostProgress(progress);
  switch (target) {
    case StateWaitNetworkReady:
      EnterWaitNetworkReady();
      break;
    case StateQueryGD:
      EnterQueryGD();
      break;
    case StateWaitZEVReady:
      EnterWaitZEVReady();
      break;
    case StateHandshakeZEV:
      EnterHandshakeZEV();
      break;
    case StateReady:
      EnterReady();
      break;
    case StateConnectionLost:
      EnterConnectionLost();
      break;
    case StateNetworkLost:
      EnterNetworkLost();
      break;
    case StateConnectZEV:
      EnterConnectZEV();
      break;
    case StateReconnectZEV:
      EnterReconnectZEV();
      break;
    case StateConfirmInsecureConnection:
      EnterConfirmInsecureConnection();
      break;
    default:
      break;
  }
}

// An insecure session waits for the user's answer; with nobody to ask it is
// refused.
void SessionManager::EnterConfirmInsecureConnection() {
  // Set before anyone is asked, so that an answer given from inside the prompt, or the refusal
  // below, finds this state already in place.
  SetState(StateConfirmInsecureConnection);
  if (m_delegate) {
    m_delegate->OnSessionManagerPromptInsecureConnection();
    return;
  }
  ProceedInsecureConnection(false);
}

// Without a delegate nothing is queued, so one that is set later does not hear of earlier
// progress.
void SessionManager::PostProgress(float value) {
  if (!m_delegate) return;
  TaskRunner::PostClosureInMainThread(FROM_HERE,
                                      BindSmart(this, &SessionManager::DeliverProgress, value));
}

// Posted calls read the delegate when they run, so that one unset meanwhile
// is not called.
void SessionManager::DeliverProgress(float value) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnSessionManagerConnectProgress(value);
}

void SessionManager::DeliverError(Error error) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnSessionManagerConnectError(error);
}

// Tells the delegate and starts over at the network wait after delayMs. The error is queued before
// the retry, so without a delay the delegate still hears it first. Both run only after this
// function has returned, which is why a delegate that asks GetLastError from its callback gets
// this error although m_lastError is set last.
void SessionManager::ReportErrorWithRetryDelay(Error error, int delayMs) {
  QV_ASSERT_MAIN_THREAD();
  Log()->Printf("Report error %s", ErrorToText(error));
  if (m_delegate) {
    TaskRunner::PostClosureInMainThread(FROM_HERE,
                                        BindSmart(this, &SessionManager::DeliverError, error));
  }
  PostGotoState(StateWaitNetworkReady, delayMs);
  m_lastError = error;
}

// Two outcomes race from here: the detector's report and the time-out. Both handlers look for
// StateWaitNetworkReady, so the one that comes second has no attempt to start or fail.
void SessionManager::EnterWaitNetworkReady() {
  SetState(StateWaitNetworkReady);
  m_detector->WaitNetworkReady(BindSmart(this, &SessionManager::OnNetworkReady));
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_networkReadyTimeout.Wrap(BindSmart(this, &SessionManager::OnNetworkReadyTimeout)),
      kNetworkReadyTimeoutMs);
}

void SessionManager::OnNetworkReady() {
  QV_ASSERT_MAIN_THREAD();
  Log()->Printf("Network ready");
  m_reporter->SetNetworkState(m_detector->IsNetworkReady(), m_detector->IsNetworkUseWiFi());
  m_networkReadyTimeout.Cancel();
  // Checked before the state, so a suspended client is parked whatever step it had reached.
  // Suspensions nest: after two suspends and one resume the count is 1 and the client still waits.
  if (m_handoff.SuspendCount() > 0) {
    Log()->Printf("Network ready but client is suspended. Wait client resumed.");
    SetState(StateWaitClientResumed);
    return;
  }
  if (m_state != StateWaitNetworkReady) {
    Log()->Printf("Network ready but client state is wrong. Ignore it.");
    return;
  }
  // Results and waits of an earlier round are discarded first, so that an answer about the
  // previous network is not taken for this one.
  m_connectivityTest->CancelWait();
  m_connectivityTest->CancelTest();
  m_connectivityTest->ClearTestResult();
  const int failures = m_retry.ConnectFailCount();
  // A first attempt on a network other than Wi-Fi goes ahead without a connectivity verdict. On
  // Wi-Fi, or once an attempt has failed, the verdict is asked for, but the connect does not wait
  // for it: the next step follows at once.
  if (m_detector->IsNetworkUseWiFi() || failures >= 1) {
    m_connectivityTest->WaitForTestComplete(
        BindSmart(this, &SessionManager::OnInternetTestForNetworkReady));
  }
  if (failures >= 1) CheckServerAddressesIfDue(true, "Check server address update.");
  if (!InTunnelMode()) {
    PostGotoState(StateQueryGD);
    return;
  }
  ContinueNetworkReadyInTunnelMode();
}

void SessionManager::OnNetworkReadyTimeout() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateWaitNetworkReady) {
    Log()->Printf("Wait network ready timeout in wrong state");
    return;
  }
  Log()->Printf("Wait network ready timeout");
  m_detector->CancelWait();
  // Leaving StateWaitNetworkReady means that a ready report still on its way starts no connect.
  // The posted error then brings the machine back to the network wait.
  SetState(StateWaitNetworkReadyTimeout);
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::ReportError, ErrorNetworkNotReady));
}

void SessionManager::EnterQueryGD() {
  // Purged before counting, so that entries the purge removes do not hold back a query.
  m_zev->PurgeCache();
  unsigned count = m_zev->GetZEVCount();
  Log()->Printf("Cached ZEV count = %u", count);
  // With 0, 1 or 2 cached addresses a query is started; with 3 or more the cache is enough. Either
  // way the next step is posted without waiting for the answer.
  if (count <= 2) m_gd->StartQuery(this);
  SetState(StateQueryGD);
  // The server of the last good session or a static address can be tried directly. Only without
  // either does the machine wait for an address from the ZEV manager.
  bool knownServer = !m_handoff.ReconnectAddr().IsEmpty() || !m_settings.staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateWaitZEVReady);
}

void SessionManager::EnterWaitZEVReady() {
  bool fallback = m_retry.DispatchFallback();
  if (fallback) Log()->Printf("All GD keep failing. ZEV enable fallback mode, reuse old ZEV address.");
  // Passed on when false as well, so that a fallback switched on in an earlier round ends once the
  // policy no longer asks for it.
  m_zev->EnableFallbackMode(fallback);
  // The state may be entered again while a wait is pending; cancelling first leaves one wait and
  // one callback.
  m_zev->CancelWait();
  m_zev->WaitForZEVReady(BindSmart(this, &SessionManager::OnZEVReady));
  SetState(StateWaitZEVReady);
}

void SessionManager::OnZEVReady() {
  QV_ASSERT_MAIN_THREAD();
  // The machine may have moved on, for example to a restart or a lost network, and a connect must
  // not start from there.
  if (m_state != StateWaitZEVReady) {
    Log()->Printf("ZEV ready coming in wrong state");
    return;
  }
  Log()->Printf("ZEV ready");
  PostGotoState(StateConnectZEV);
}

// Applies to the session in use, if there is one. SessionHandoff::Drop takes the profiler off and
// Create does not set one, so a new session needs it set again.
void SessionManager::EnableNetworkProfile(bool on) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_profile.SetNetworkProfile(on)) return;
  if (m_handoff.Session()) m_handoff.Session()->SetRepProfiler(on ? this : nullptr);
}

// Starts or stops the periodic test on the current session; its results arrive through
// OnContextUpdateRoundTripDelay.
void SessionManager::EnableRoundTripTimeProfile(bool on) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_profile.SetRoundTripProfile(on)) return;
  const SmartPointer<RepSessionClient>& session = m_handoff.Session();
  if (!session) return;
  if (on) {
    session->EnableRoundTripTimeTest(kRoundTripTestIntervalMs);
  } else {
    session->DisableRoundTripTimeTest();
  }
}

// Called by the session while this manager is its profiler. The session is not passed on, so
// m_profile cannot tell the bytes of one session from those of the next.
void SessionManager::OnSessionSend(RepSession* session, unsigned long bytes) {
  (void)session;
  m_profile.CountSent(bytes);
}

void SessionManager::OnSessionRecv(RepSession* session, unsigned long bytes) {
  (void)session;
  m_profile.CountReceived(bytes);
}

void SessionManager::GetNetworkSpeed(unsigned long* send, unsigned long* receive) {
  m_profile.GetSpeed(send, receive);
}

void SessionManager::GetNetworkIOBytes(unsigned long* sent, unsigned long* received) const {
  m_profile.GetTotals(sent, received);
}

int SessionManager::GetRoundTripTime() const { return m_profile.GetRoundTripMs(); }

// Only the time is passed on, so readings from different contexts end up in the same value, which
// GetRoundTripTime reads.
void SessionManager::OnContextUpdateRoundTripDelay(RepContext* context, int ms) {
  (void)context;
  m_profile.SetRoundTripMs(ms);
}

}  // namespace quorvex
