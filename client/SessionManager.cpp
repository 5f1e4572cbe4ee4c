/*
 * Takes a client connection from Start through waiting for a network and finding a server, and
 * counts the traffic of a running session. Steps are GotoState calls posted to the main thread: an
 * entry method sets m_state, starts its wait and leaves a callback that posts the next step. Such
 * callbacks compare m_state with the state they belong to, since the machine may have moved on
 * meanwhile. Failures meet in ReportErrorWithRetryDelay, which tells the delegate and goes back to
 * the network wait. The traffic rings stand apart from all this: they are atomics, updated from
 * whatever thread moves the bytes.
 */
#include "client/SessionManager.h"

#include <cstdio>
#include <mutex>
#include <random>

#include <time.h>

#include "base/system/TickTimestamp.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/LogManager.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

LogChannel* Log() { return LogManager::Instance()->Channel("session"); }

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

// Indexed by the State value, so the order must follow the enum: StateReady is 9 and has to be the
// tenth string. Surplus names fail to compile, but a state added without a name leaves a null
// pointer that StateToText would return.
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

// Indexed by Error from 0 upwards. ErrorUnknown is -1 and has no entry; the range check in
// ErrorToText answers for it.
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
  // The values follow the state, not the time elapsed, so they can skip or fall. With a known
  // server the sequence goes from 0.2 straight to 0.4, and a lost connection drops a finished 1
  // back to 0.1.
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

// Moves a ring on by k whole seconds. Bucket 0 is emptied with one exchange
// so that a count added meanwhile by another thread lands in the new second.
void ShiftRing(std::atomic<uint32_t>* ring, uint32_t k) {
  // After 4 or more seconds without a shift, every count is older than the ring reaches, so
  // nothing is worth moving.
  if (k >= SessionManager::kRingBuckets) {
    for (int j = 0; j < SessionManager::kRingBuckets; ++j) ring[j].store(0, std::memory_order_relaxed);
    return;
  }
  // Runs from the oldest bucket down so that each source is read before it is overwritten. With k
  // = 2, bucket 3 takes bucket 1, then bucket 2 takes bucket 0.
  for (int j = SessionManager::kRingBuckets - 1; j >= static_cast<int>(k); --j) {
    uint32_t moved = j == static_cast<int>(k) ? ring[0].exchange(0, std::memory_order_relaxed)
                                              : ring[j - k].load(std::memory_order_relaxed);
    ring[j].store(moved, std::memory_order_relaxed);
  }
  // Seconds that passed with no shift had no traffic. With k = 2 this zeroes bucket 1, which still
  // holds a count already copied to bucket 3.
  for (uint32_t j = 1; j < k; ++j) ring[j].store(0, std::memory_order_relaxed);
}

}  // namespace

// The mutex makes later calls possible from any thread, but the first one must come on the main
// thread, because the constructor asserts it.
SessionManager* SessionManager::Instance() {
  static std::mutex mutex;
  static SessionManager* instance = nullptr;
  std::lock_guard<std::mutex> guard(mutex);
  if (!instance) {
    // Lives for the rest of the process.
    instance = new SessionManager(Dependencies());
    // This reference is never released, so closures that take and drop their own references cannot
    // bring the count to zero.
    instance->AddRef();
  }
  return instance;
}

SmartPointer<SessionManager> SessionManager::Create(Dependencies dependencies) {
  return SmartPointer<SessionManager>(new SessionManager(std::move(dependencies)));
}

SessionManager::SessionManager(Dependencies dependencies)
    : m_detector(dependencies.detector ? dependencies.detector : NetworkDetector::Instance()),
      m_gd(dependencies.gd ? dependencies.gd : GDManager::Instance()),
      m_zev(dependencies.zev ? dependencies.zev : ZEVManager::Instance()),
      m_connectivityTest(std::move(dependencies.connectivityTest)),
      m_reporter(std::move(dependencies.reporter)) {
  QV_ASSERT_MAIN_THREAD();
  Log()->Start(this, "SessionManager construct");
  // The generated id is seven digits, padded with zeros: 4213 becomes "0004213". Together with the
  // next block this leaves both helpers set, which the setters and OnNetworkReady rely on without
  // a null check.
  if (!m_reporter) {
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
  m_bucketStart.store(NowTick(), std::memory_order_relaxed);
}

SessionManager::~SessionManager() {
  // The session holds callbacks into this object, so they have to be unregistered before it goes
  // away.
  if (m_session) DropSession();
}

const char* SessionManager::StateToText(int state) {
  if (state < 0 || state >= kStateCount) return "StateUnknown";
  return kStateNames[state];
}

const char* SessionManager::ErrorToText(int error) {
  if (error < 0 || error >= kErrorCount) return "ErrorUnknown";
  return kErrorNames[error];
}

void SessionManager::SetDelegate(SessionManagerDelegate* delegate) {
  QV_ASSERT_MAIN_THREAD();
  m_delegate = delegate;
}

void SessionManager::SetClientType(Dastrel::CLIENT_TYPE type) {
  QV_ASSERT_MAIN_THREAD();
  m_clientType = type;
  m_gd->SetClientType(type);
  m_reporter->SetClientType(type);
}

void SessionManager::SetClientVersion(const std::string& version) {
  QV_ASSERT_MAIN_THREAD();
  m_clientVersion = version;
  m_gd->SetClientVersion(version);
  m_reporter->SetClientVersion(version);
}

void SessionManager::SetDeviceId(const std::string& deviceId) {
  QV_ASSERT_MAIN_THREAD();
  m_deviceId = deviceId;
  m_gd->SetDeviceId(deviceId);
}

void SessionManager::SetCACertFile(const FileSystem::PathString& path) {
  QV_ASSERT_MAIN_THREAD();
  m_caFile = path;
  m_gd->SetCACertificateFile(path);
}

// Only the version is passed on to the reporter; the name goes no further than the log.
void SessionManager::SetOSVersion(const std::string& name, const std::string& version) {
  QV_ASSERT_MAIN_THREAD();
  Log()->Printf("OS version %s %s", name.c_str(), version.c_str());
  m_reporter->SetOSVersion(version);
}

void SessionManager::SetDeviceName(const std::string& name) {
  Log()->Printf("Device name %s", name.c_str());
}

// Order matters against SetDirectPort and SetTunnelPort: a port set before a static address is
// overwritten with 0, one set afterwards stays. An empty address removes the static server but
// leaves both ports as they are.
void SessionManager::SetStaticZEVAddr(const HostAddr& address) {
  QV_ASSERT_MAIN_THREAD();
  m_staticAddr = address;
  m_staticOwnName = false;
  if (!address.IsEmpty()) {
    m_directPort = 0;
    m_tunnelPort = 0;
  }
}

void SessionManager::SetUseNonSecureSocket(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_useNonSecureSocket = on;
}

void SessionManager::SetUseHttpTunnel(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_useHttpTunnel = on;
}

void SessionManager::SetFallbackOnProxyError(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_fallbackOnProxyError = on;
}

void SessionManager::SetFallbackWithHttpTunnel(bool on) {
  QV_ASSERT_MAIN_THREAD();
  m_fallbackWithHttpTunnel = on;
}

void SessionManager::SetDirectPort(uint16_t port) {
  QV_ASSERT_MAIN_THREAD();
  m_directPort = port;
}

void SessionManager::SetTunnelPort(uint16_t port) {
  QV_ASSERT_MAIN_THREAD();
  m_tunnelPort = port;
}

Dastrel::CLIENT_TYPE SessionManager::GetClientType() const {
  QV_ASSERT_MAIN_THREAD();
  return m_clientType;
}

std::string SessionManager::GetClientVersion() const {
  QV_ASSERT_MAIN_THREAD();
  return m_clientVersion;
}

std::string SessionManager::GetDeviceId() const {
  QV_ASSERT_MAIN_THREAD();
  return m_deviceId;
}

FileSystem::PathString SessionManager::GetCACertFile() const {
  QV_ASSERT_MAIN_THREAD();
  return m_caFile;
}

HostAddr SessionManager::GetStaticZEVAddr() const {
  QV_ASSERT_MAIN_THREAD();
  return m_staticAddr;
}

bool SessionManager::GetUseNonSecureSocket() const {
  QV_ASSERT_MAIN_THREAD();
  return m_useNonSecureSocket;
}

uint16_t SessionManager::GetDirectPort() const {
  QV_ASSERT_MAIN_THREAD();
  return m_directPort;
}

uint16_t SessionManager::GetTunnelPort() const {
  QV_ASSERT_MAIN_THREAD();
  return m_tunnelPort;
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
  return m_certificateRefusals;
}

bool SessionManager::UsingWiFiNetwork() const {
  QV_ASSERT_MAIN_THREAD();
  return m_usingWiFi;
}

// With the fallback on, the tunnel is first tried after five failures. Together with
// ShouldIgnoreProxy, and both fallbacks on, phases 1 and 2 drop the proxy, 5 uses the tunnel
// without the proxy, 6 only drops the proxy and 7 uses the tunnel with it. Phases 0, 3 and 4 are
// the plain mode, and failure 8 begins the cycle again. m_useHttpTunnel overrides the phase.
bool SessionManager::InTunnelMode() const {
  QV_ASSERT_MAIN_THREAD();
  if (m_useHttpTunnel) return true;
  int phase = m_connectFailCount % 8;
  return m_fallbackWithHttpTunnel && (phase == 5 || phase == 7);
}

// The answer depends on the fail count alone, so it holds for a whole attempt as long as the count
// is not raised midway. A count of 13 gives phase 5: ignored.
bool SessionManager::ShouldIgnoreProxy() const {
  QV_ASSERT_MAIN_THREAD();
  int phase = m_connectFailCount % 8;
  bool ignore = m_fallbackOnProxyError && (phase == 1 || phase == 2 || phase == 5 || phase == 6);
  if (ignore) Log()->Printf("Ignore Proxy Setting as a fallback.");
  return ignore;
}

// Only posts the first step, so no entry action runs before this returns. The upload of the last
// log is timed from here and does not depend on how the connect goes.
bool SessionManager::Start() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateNotStart) {
    Log()->Printf("Start() with error state:%s", StateToText(m_state));
    return false;
  }
  Log()->Printf("Start()");
  Log()->Printf("Use HTTP tunnel: %s", YesNo(m_useHttpTunnel));
  Log()->Printf("Use Static ZEV: %s",
                m_staticAddr.IsEmpty() ? "NO" : m_staticAddr.ToString().c_str());
  Log()->Printf("Fallback on proxy error: %s", YesNo(m_fallbackOnProxyError));
  Log()->Printf("Fallback with HTTP tunnel: %s", YesNo(m_fallbackWithHttpTunnel));
  m_statistics.StartUserConnect(false);
  PostGotoState(StateWaitNetworkReady);
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, m_sendLastLog.Wrap(BindSmart(this, &SessionManager::DoSendLastLog)), kSendLastLogDelayMs);
  return true;
}

// Even without a delay the step is queued rather than called, so an entry method can finish its
// own updates before the next state begins. The step cannot be cancelled afterwards; GotoState
// drops it only during a restart.
void SessionManager::PostGotoState(State target, int delayMs) {
  Closure step = BindSmart(this, &SessionManager::GotoState, target);
  if (delayMs >= 1) {
    TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, std::move(step), delayMs);
  } else {
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(step));
  }
}

void SessionManager::GotoState(State target) {
  QV_ASSERT_MAIN_THREAD();
  // m_state stays StateRestarting until EnterWaitNetworkReady replaces it, so steps still in the
  // queue are filtered right up to the new start.
  if (m_state == StateRestarting) {
    // Work posted before the restart is dropped; the restart's own task
    // starts over.
    if (target != StateRestarted) return;
    target = StateWaitNetworkReady;
  }
  Log()->Printf("Goto %s", StateToText(target));
  float progress = ProgressOnEntry(target);
  // Queued before the entry runs, so it stands ahead of any step the entry posts.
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
    // The remaining states have no entry action, and coming here leaves m_state untouched. They
    // are assigned directly where they arise, as StateWaitClientResumed is in OnNetworkReady.
    default:
      break;
  }
}

// An insecure session waits for the user's answer; with nobody to ask it is
// refused.
void SessionManager::EnterConfirmInsecureConnection() {
  // Set before the delegate is asked, because it may answer from inside the call and
  // ProceedInsecureConnection refuses in any other state.
  m_state = StateConfirmInsecureConnection;
  if (m_delegate) {
    m_delegate->OnSessionManagerPromptInsecureConnection();
    return;
  }
  ProceedInsecureConnection(false);
}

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

// The delay holds back only the retry; the delegate hears of the error at once. The retry is
// posted with or without a delegate and has no limit here. With a delay of 0 the error is queued
// first, so it arrives before the 0.1 progress of the new attempt.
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

// Two waits run side by side, the detector's task and a 3000 ms timer. Whichever fires first
// cancels the other.
void SessionManager::EnterWaitNetworkReady() {
  m_state = StateWaitNetworkReady;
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
  // Nothing is posted from here, so the machine rests in StateWaitClientResumed until something
  // outside this method moves it on.
  if (m_suspendCount > 0) {
    Log()->Printf("Network ready but client is suspended. Wait client resumed.");
    m_state = StateWaitClientResumed;
    return;
  }
  if (m_state != StateWaitNetworkReady) {
    Log()->Printf("Network ready but client state is wrong. Ignore it.");
    return;
  }
  // Results from an earlier attempt may describe another network, so they are cleared before a new
  // wait is registered.
  m_connectivityTest->CancelWait();
  m_connectivityTest->CancelTest();
  m_connectivityTest->ClearTestResult();
  // The test result is awaited alongside the connect, not before it. A first attempt on a network
  // other than Wi-Fi registers no wait.
  if (m_detector->IsNetworkUseWiFi() || m_connectFailCount >= 1) {
    m_connectivityTest->WaitForTestComplete(
        BindSmart(this, &SessionManager::OnInternetTestForNetworkReady));
  }
  if (m_connectFailCount >= 1) CheckServerAddressesIfDue(true, "Check server address update.");
  // Tunnel mode takes its own road and passes through neither StateQueryGD nor the query that
  // state may start.
  if (!InTunnelMode()) {
    PostGotoState(StateQueryGD);
    return;
  }
  ContinueNetworkReadyInTunnelMode();
}

// As the report retries without delay, a client that stays offline cycles through here and reports
// ErrorNetworkNotReady about every 3 seconds.
void SessionManager::OnNetworkReadyTimeout() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateWaitNetworkReady) {
    Log()->Printf("Wait network ready timeout in wrong state");
    return;
  }
  Log()->Printf("Wait network ready timeout");
  m_detector->CancelWait();
  // Leaving StateWaitNetworkReady also makes OnNetworkReady ignore a ready task that was already
  // queued when the wait was cancelled, unless the client is suspended.
  m_state = StateWaitNetworkReadyTimeout;
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, BindSmart(this, &SessionManager::ReportError, ErrorNetworkNotReady));
}

void SessionManager::EnterQueryGD() {
  // Purged first so that the count below covers only what remains in the cache.
  m_zev->PurgeCache();
  unsigned count = m_zev->GetZEVCount();
  Log()->Printf("Cached ZEV count = %u", count);
  // Three cached servers are enough for a full race of kMaxCandidates, so only 2 or fewer start a
  // query. The step posted below does not wait for its answer.
  if (count <= 2) m_gd->StartQuery(this);
  m_state = StateQueryGD;
  // A server to return to, or a static one, needs nothing from the registry, so the wait for it is
  // skipped.
  bool knownServer = !m_reconnectAddr.IsEmpty() || !m_staticAddr.IsEmpty();
  PostGotoState(knownServer ? StateReconnectZEV : StateWaitZEVReady);
}

void SessionManager::EnterWaitZEVReady() {
  bool fallback = m_gdFailCount >= 2;
  if (fallback) Log()->Printf("All GD keep failing. ZEV enable fallback mode, reuse old ZEV address.");
  // Set on every entry, not just when turning on, so the mode ends once the fail count is back
  // below 2.
  m_zev->EnableFallbackMode(fallback);
  // Drops a wait left by an earlier attempt before registering the new one.
  m_zev->CancelWait();
  m_zev->WaitForZEVReady(BindSmart(this, &SessionManager::OnZEVReady));
  m_state = StateWaitZEVReady;
}

void SessionManager::OnZEVReady() {
  QV_ASSERT_MAIN_THREAD();
  if (m_state != StateWaitZEVReady) {
    Log()->Printf("ZEV ready coming in wrong state");
    return;
  }
  Log()->Printf("ZEV ready");
  PostGotoState(StateConnectZEV);
}

// Buckets are whole seconds, so the coarse monotonic clock (a few
// milliseconds of resolution, a plain memory read) serves the per-packet
// path; under a test's fake clock, that one.
uint32_t SessionManager::NowTick() {
  if (platform::Clock::IsFake()) return static_cast<uint32_t>(platform::Clock::NowMillis());
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Widened to 64 bits for the arithmetic, then cut to 32, so the tick wraps about every 49.7
  // days. Only differences between ticks are meaningful.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

void SessionManager::EnableNetworkProfile(bool on) {
  QV_ASSERT_MAIN_THREAD();
  // Enabling twice must not clear counts already gathered.
  if (m_networkProfile.load() == on) return;
  if (on) {
    for (int j = 0; j < kRingBuckets; ++j) {
      m_sendRing[j].store(0, std::memory_order_relaxed);
      m_recvRing[j].store(0, std::memory_order_relaxed);
    }
    m_totalSent.store(0, std::memory_order_relaxed);
    m_totalRecv.store(0, std::memory_order_relaxed);
    m_bucketStart.store(NowTick(), std::memory_order_relaxed);
  }
  // Stored after the clearing, so a reader that sees the flag on also sees the zeroed counters.
  // The session is given the profiler last, for the same reason.
  m_networkProfile.store(on);
  if (m_session) m_session->SetRepProfiler(on ? this : nullptr);
}

// The flag is kept even without a session; only a running session has its test switched here.
void SessionManager::EnableRoundTripTimeProfile(bool on) {
  QV_ASSERT_MAIN_THREAD();
  if (m_roundTripProfile.load() == on) return;
  m_roundTripProfile.store(on);
  if (!m_session) return;
  if (on) {
    m_session->EnableRoundTripTimeTest(kRoundTripTestIntervalMs);
  } else {
    m_session->DisableRoundTripTimeTest();
  }
}

void SessionManager::UpdateNetworkSpeedBuffer() {
  // Read before the clock. In the other order another thread could move the start past this
  // thread's time, and the unsigned difference would become huge and empty the rings. Across a
  // wrap of the tick the difference still comes out right.
  uint32_t start = m_bucketStart.load(std::memory_order_acquire);
  uint32_t elapsed = NowTick() - start;
  if (elapsed < 1000) return;
  // The start advances by whole seconds only, so the remainder is kept: at 2350 ms, k is 2 and 350
  // ms already count towards the next second.
  uint32_t k = elapsed / 1000;
  // One thread wins the move of the bucket start and shifts; the others
  // count into bucket 0 as it stands.
  if (!m_bucketStart.compare_exchange_strong(start, start + k * 1000, std::memory_order_acq_rel))
    return;
  ShiftRing(m_sendRing, k);
  ShiftRing(m_recvRing, k);
}

void SessionManager::OnSessionSend(RepSession* session, unsigned long bytes) {
  (void)session;
  // Shifted before adding, so that the first bytes after a pause are counted in the present second
  // and not in the one before it.
  UpdateNetworkSpeedBuffer();
  m_sendRing[0].fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  m_totalSent.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void SessionManager::OnSessionRecv(RepSession* session, unsigned long bytes) {
  (void)session;
  UpdateNetworkSpeedBuffer();
  m_recvRing[0].fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  m_totalRecv.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void SessionManager::GetNetworkSpeed(unsigned long* send, unsigned long* receive) {
  bool on = m_networkProfile.load();
  // Readers shift as well, so the speed falls to 0 when traffic stops and no send or receive moves
  // the rings.
  if (on) UpdateNetworkSpeedBuffer();
  auto rate = [on](const std::atomic<uint32_t>* ring) -> unsigned long {
    if (!on) return 0;
    uint64_t sum = 0;
    // Bucket 0 is still filling and would pull the rate down, so only the three full seconds
    // count: 3000, 0 and 1500 bytes give 1500 per second. The divisor has to stay kRingBuckets -
    // 1. Just after enabling, the buckets not yet filled count as 0.
    for (int j = 1; j < kRingBuckets; ++j) sum += ring[j].load(std::memory_order_relaxed);
    return static_cast<unsigned long>(sum / 3);
  };
  if (send) *send = rate(m_sendRing);
  if (receive) *receive = rate(m_recvRing);
}

// Totals since the profile was last enabled, 0 while it is off. They are 32-bit counters and start
// again from 0 after 4 GiB. Either pointer may be null.
void SessionManager::GetNetworkIOBytes(unsigned long* sent, unsigned long* received) const {
  bool on = m_networkProfile.load();
  if (sent) *sent = on ? m_totalSent.load(std::memory_order_relaxed) : 0;
  if (received) *received = on ? m_totalRecv.load(std::memory_order_relaxed) : 0;
}

// The last delay reported, or 0 before the first; turning the round-trip profile off does not
// reset it.
int SessionManager::GetRoundTripTime() const { return m_roundTripMs.load(std::memory_order_relaxed); }

void SessionManager::OnContextUpdateRoundTripDelay(RepContext* context, int ms) {
  (void)context;
  m_roundTripMs.store(ms, std::memory_order_relaxed);
}

}  // namespace quorvex
