#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "client/session/ConnectionBlockedReporter.h"
#include "client/session/Dastrel.h"
#include "client/session/GDManager.h"
#include "client/session/InternetConnectivityTest.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/NetworkDetector.h"
#include "client/session/SessionCandidateRace.h"
#include "client/session/SessionHandoff.h"
#include "client/session/SessionRetryPolicy.h"
#include "client/session/SessionStatistics.h"
#include "client/session/SessionTrafficProfile.h"
#include "client/session/ZEVManager.h"
#include "protocol/RepContext.h"
#include "protocol/RepProfiler.h"
#include "protocol/RepSessionClient.h"

namespace quorvex {

class LogChannel;
class SessionManagerDelegate;

// Gets the client connected to a rendering server and keeps it connected:
// one state machine whose transitions are closures posted to the main
// thread. Its state changes only through SetState, which checks each step
// against IsLegalTransition; a debug build aborts on an illegal one.
//
// The machine drives parts with a life of their own, each a class holding
// its own fields: the candidate race of one connect attempt
// (SessionCandidateRace), what failures taught and the retry decisions
// (SessionRetryPolicy), the session and what keeps it across connections
// (SessionHandoff), the connect statistics (SessionStatistics) and the
// traffic counters (SessionTrafficProfile). The steps live in four files:
// this one (configuration, Start, GotoState, error reports, the entry
// actions up to the registry wait, the profiler), SessionManagerConnect.cpp
// (server choice, the race, the TLS upgrade, proxy challenges),
// SessionManagerRetry.cpp (failure diagnosis and retry) and
// SessionManagerRecovery.cpp (hand-off, heartbeat, suspension, loss,
// recovery, Restart).
//
// Threads: everything on the main thread (checked), except the profiler
// calls OnSessionSend / OnSessionRecv / OnContextUpdateRoundTripDelay and
// the readers GetNetworkSpeed / GetNetworkIOBytes / GetRoundTripTime, which
// any thread may call (SessionTrafficProfile), the session's callbacks,
// which arrive on the protocol thread and are re-posted to the main thread,
// and the candidates' socket completions, which read on the socket thread
// only what that thread owns and post the rest to the main thread.
// Reference counted; one per process through Instance, which lives for the
// rest of the process; tests make their own with Create. Posted work holds a
// reference.
class SessionManager : public SmartObjectBase,
                       public GDManagerQueryCallback,
                       public RepSessionCallback,
                       public RepContextCallback,
                       public NetworkDetectorCallback,
                       public RepProfiler {
 public:
  enum State : int {
    StateNotStart = 0,
    StateWaitNetworkReady = 1,
    StateWaitNetworkReadyTimeout = 2,
    StateQueryGD = 3,
    StateWaitZEVReady = 4,
    StateConnectZEV = 5,
    StateReconnectZEV = 6,
    StateHandshakeZEV = 7,
    StateConfirmInsecureConnection = 8,
    StateReady = 9,
    StateConnectionLost = 10,
    StateNetworkLost = 11,
    StateRestarting = 12,
    StateRestarted = 13,
    StateDisconnectZEV = 14,
    StateHalt = 15,
    StateWaitClientResumed = 16,
  };
  static constexpr int kStateCount = 17;

  enum Error : int {
    ErrorUnknown = -1,
    ErrorNetworkNotReady = 0,
    ErrorInternetIsNotAvailable = 1,
    ErrorNeedWifiSignin = 2,
    ErrorGDTimeout = 3,
    ErrorGDFailed = 4,
    ErrorGDNotSupportedVersion = 5,
    ErrorGDCertificateError = 6,
    ErrorZEVTimeout = 7,
    ErrorZEVConnectError = 8,
    ErrorZEVCertificateError = 9,
    ErrorZEVHandshakeError = 10,
    ErrorZEVProxyError = 11,
    ErrorServerBlocked = 12,
  };
  static constexpr int kErrorCount = 13;

  enum Result : int {
    ResultFirstConnection = 0,
    ResultNewConnection = 1,
    ResultResumedConnection = 2,
  };

  static constexpr uint16_t kDefaultDirectPort = 443;
  static constexpr uint16_t kDefaultTunnelPort = 444;
  static constexpr int kNetworkReadyTimeoutMs = 3000;
  static constexpr int kRoundTripTestIntervalMs = 1000;
  static constexpr int kRingBuckets = SessionTrafficProfile::kRingBuckets;
  // Heartbeat settings (test interval, lost time-out): while ready, and for
  // a while after the last resume.
  static constexpr int kHeartbeatTestMs = 6000;
  static constexpr int kHeartbeatLostMs = 10000;
  static constexpr int kResumedHeartbeatTestMs = 2000;
  static constexpr int kResumedHeartbeatLostMs = 6000;
  static constexpr int kResumedHeartbeatPeriodMs = 10000;
  // A heartbeat lost this long abandons the session.
  static constexpr int kHeartbeatLostAbortMs = 30000;
  static constexpr int kDisconnectTimeoutMs = 5000;
  // A session unused in the background for longer is not resumed.
  static constexpr int64_t kIdleDiscardMs = 30 * 60 * 1000;
  // A loss this soon after the return to the foreground counts the time
  // spent in the background as idle.
  static constexpr int64_t kForegroundGraceMs = 30000;
  // A return to the foreground this soon after the user started waiting
  // does not make the connect a restart.
  static constexpr int64_t kQuickReturnMs = 10000;
  static constexpr int kSendLastLogDelayMs = 60000;
  static constexpr int kSendCurrentLogDelayMs = 15000;
  // After each ready state: the registry top-up and the paced address
  // refresh.
  static constexpr int kPreloadZEVAddrDelayMs = 5000;
  static constexpr int kCheckServerAddressesDelayMs = 10000;

  // The pieces the manager drives; a null member means the process-wide one.
  struct Dependencies {
    NetworkDetector* detector = nullptr;
    GDManager* gd = nullptr;
    ZEVManager* zev = nullptr;
    SmartPointer<InternetConnectivityTest> connectivityTest;
    SmartPointer<ConnectionBlockedReporter> reporter;
  };

  static SessionManager* Instance();
  static SmartPointer<SessionManager> Create(Dependencies dependencies);

  static const char* StateToText(int state);
  // Whether the machine may store to after from; a debug build aborts on
  // any other step.
  static bool IsLegalTransition(State from, State to);
  static const char* ErrorToText(int error);

  // Configuration.
  void SetDelegate(SessionManagerDelegate* delegate);
  void SetClientType(Dastrel::CLIENT_TYPE type);
  void SetClientVersion(const std::string& version);
  void SetDeviceId(const std::string& deviceId);
  void SetCACertFile(const FileSystem::PathString& path);
  void SetOSVersion(const std::string& name, const std::string& version);
  void SetDeviceName(const std::string& name);
  // A non-empty address sets both ports to 0: reconnects keep its own port.
  void SetStaticZEVAddr(const HostAddr& address);
  void SetUseNonSecureSocket(bool on);
  void SetUseHttpTunnel(bool on);
  void SetFallbackOnProxyError(bool on);
  void SetFallbackWithHttpTunnel(bool on);
  // The ports candidates of the registry are reached on (443 and 444 unless
  // set); a static address keeps its own.
  void SetDirectPort(uint16_t port);
  void SetTunnelPort(uint16_t port);

  Dastrel::CLIENT_TYPE GetClientType() const;
  std::string GetClientVersion() const;
  std::string GetDeviceId() const;
  FileSystem::PathString GetCACertFile() const;
  HostAddr GetStaticZEVAddr() const;
  bool GetUseNonSecureSocket() const;
  uint16_t GetDirectPort() const;
  uint16_t GetTunnelPort() const;
  State GetState() const;
  Error GetLastError() const;
  // Server certificates refused (ERR_SECURITY) since the last connection.
  // Main thread.
  int GetCertificateRefusals() const;
  bool UsingWiFiNetwork() const;

  bool Start();

  // Tears the current attempt or session down and starts over; always true.
  bool Restart();
  // Nested suspension of the session; Resume is false when not suspended.
  bool Suspend();
  bool Resume();
  void AppBecomeBackground();
  void AppBecomeForeground();

  // Connection mode, read from the connect-fail count modulo 8.
  bool InTunnelMode() const;
  bool ShouldIgnoreProxy() const;

  // Profiling.
  void EnableNetworkProfile(bool on);
  void EnableRoundTripTimeProfile(bool on);
  void GetNetworkSpeed(unsigned long* send, unsigned long* receive);
  void GetNetworkIOBytes(unsigned long* sent, unsigned long* received) const;
  int GetRoundTripTime() const;

  // RepProfiler.
  void OnSessionSend(RepSession* session, unsigned long bytes) override;
  void OnSessionRecv(RepSession* session, unsigned long bytes) override;
  // RepContextCallback: only the round-trip delay is used.
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override;
  void OnContextDisconnected(RepContext* context, int error) override;
  void OnContextSuspended(RepContext* context, bool suspended) override;
  void OnContextUpdateRoundTripDelay(RepContext* context, int ms) override;

  // RepSessionCallback: re-posted to the main thread, where each acts only
  // for the current session (the error state is only logged, at once).
  void OnSessionConnectComplete(RepSession* session, ConnectResult result) override;
  void OnSessionConnectionLost(RepSession* session, int reason) override;
  void OnSessionConnectionHeartbeatLost(RepSession* session) override;
  void OnSessionConnectionHeartbeatRecovered(RepSession* session) override;
  void OnSessionStateChanged(RepSession* session, RepSession::State state) override;
  void OnSessionLastErrorStateChanged(RepSession* session, RepSession::ErrorState state,
                                      int code) override;

  // ---- Connecting: server choice, the candidate race and the retry policy.
  using ConnectingSocket = SessionCandidate;

  static constexpr int kConnectTimeoutMs = 32000;
  static constexpr unsigned kMaxCandidates = 3;
  static constexpr int kBackupLogFailCount = SessionRetryPolicy::kBackupLogFailCount;
  static constexpr int64_t kAddressRefreshIntervalSeconds = SessionRetryPolicy::kAddressRefreshIntervalSeconds;
  static constexpr const char* kAddressRefreshFileName = SessionRetryPolicy::kAddressRefreshFileName;

  // In StateConfirmInsecureConnection: true goes on with the server whose
  // certificate could not be verified, false starts over. False in any other
  // state. Going on past a refused certificate trusts that one certificate,
  // for the next connection to its server only.
  bool ProceedInsecureConnection(bool proceed);
  // Shuts every candidate down, ending its timing with reason.
  void AbortCandidates(const char* reason);
  // The connection in use.
  HostAddr GetConnectedZEVAddr() const;
  std::vector<ProxySocketStream::ProxySetting> GetConnectedZEVProxySettings() const;
  bool IsConnectedUsingHttpTunnel() const;
  HostAddr GetConnectedHttpTunnelAddr() const;

  // GDManagerQueryCallback.
  void OnGDManagerQuerySuccess(SmartPointer<GDQuery> query) override;
  void OnGDManagerQueryAllComplete(GDManager::Result result) override;
  // NetworkDetectorCallback.
  void OnNetworkDetectorDidChangedNetworkState() override;

 protected:
  explicit SessionManager(Dependencies dependencies);
  ~SessionManager() override;

 private:
  friend class SessionManagerTestAccess;
  friend class SessionConnectTestAccess;

  // The settings the browser client gives before Start.
  struct Settings {
    Dastrel::CLIENT_TYPE clientType = Dastrel::CLIENT_TYPE_UNKNOWN;
    std::string clientVersion;
    std::string deviceId;
    FileSystem::PathString caFile;
    // When set, every connection goes to it.
    HostAddr staticAddr;
    bool fallbackOnProxyError = false;
    bool fallbackWithHttpTunnel = false;
    bool useNonSecureSocket = false;
    bool useHttpTunnel = false;
    uint16_t directPort = kDefaultDirectPort;
    uint16_t tunnelPort = kDefaultTunnelPort;
  };

  // The one writer of the stored state; checks the step.
  void SetState(State next);
  void PostGotoState(State target, int delayMs = 0);
  void GotoState(State target);
  void PostProgress(float value);
  void DeliverProgress(float value);
  void DeliverError(Error error);
  void ReportError(Error error) { ReportErrorWithRetryDelay(error, 0); }
  void ReportErrorWithRetryDelay(Error error, int delayMs);

  void EnterWaitNetworkReady();
  void EnterQueryGD();
  void EnterWaitZEVReady();
  void EnterConfirmInsecureConnection();

  void OnNetworkReady();
  void OnNetworkReadyTimeout();
  void OnZEVReady();

  // Hand-off, heartbeat, suspension, loss and recovery
  // (SessionManagerRecovery.cpp).
  void EnterHandshakeZEV();
  void EnterReady();
  void EnterConnectionLost();
  void EnterNetworkLost();
  void PostRestart();
  void CreateSession();
  // Unregisters the session's callbacks and lets go of it; the caller may
  // still disconnect what it returns.
  SmartPointer<RepSessionClient> DropSession();
  // Disconnects a dropped session in order and keeps it until that ends.
  void CloseInOrder(SmartPointer<RepSessionClient> session);
  void OnClosedInOrder(uintptr_t session);
  // The server, key and tunnel server a next connection would resume on.
  void ForgetReconnectTarget();
  void DisconnectForNetworkChange();
  void HandleConnectComplete(SmartPointer<RepSession> session, ConnectResult result);
  void HandleConnectionLost(SmartPointer<RepSession> session, int reason);
  void HandleHeartbeatLost(SmartPointer<RepSession> session);
  void HandleHeartbeatRecovered(SmartPointer<RepSession> session);
  void HandleStateChanged(SmartPointer<RepSession> session, RepSession::State state);
  void OnHeartbeatLostTimeout(SmartPointer<RepSession> session);
  void RestoreRepSessionHeartbeatDetection(SmartPointer<RepSession> session);
  void OnZEVDisconnected(SmartPointer<RepSession> session);
  void OnZEVDisconnectTimeout(SmartPointer<RepSession> session);
  void DeliverHeartbeatLost();
  void DeliverHeartbeatRecovered();
  void DoSendLastLog();
  void DoSendCurrentLog();

  // ---- Connecting (SessionManagerConnect.cpp).
  void EnterConnectZEV();
  void EnterReconnectZEV();
  void ContinueNetworkReadyInTunnelMode();
  void OnTunnelServerResolved(SmartPointer<HostAddrResolver> resolver);
  std::vector<ProxySocketStream::ProxySetting> ProxyChainFor(const HostAddr& address);
  SmartPointer<ConnectingSocket> CreateConnectingSocket(
      const HostAddr& address, const std::vector<ProxySocketStream::ProxySetting>& chain);
  void StartCandidate(const SmartPointer<ConnectingSocket>& candidate);
  void OnSocketStreamConnect(SmartPointer<ConnectingSocket> candidate, long result,
                             std::vector<ProxySocketStream::ProxyAuthRequest> authRequests,
                             HostAddr peer);
  // What a candidate's TLS upgrade needs, read on the main thread.
  struct TlsUpgrade {
    FileSystem::PathString caFile;
    std::string peerName;
    // The fingerprint of the certificate the user accepted for this server.
    std::string accepted;
  };
  TlsUpgrade UpgradeSettingsFor(const SmartPointer<ConnectingSocket>& candidate);
  // The name the server's certificate must carry.
  std::string PeerName();
  // Socket thread: the connected plain stream becomes a TLS client and its
  // handshake starts. started runs first, with the TLS stream or null when it
  // could not be made; finish runs once with the handshake's result.
  using UpgradeStarted = Callback<void(SmartPointer<SecureSocketStreamMac> tls)>;
  using UpgradeFinished = Callback<void(long result, std::string fingerprint, bool byException, HostAddr peer)>;
  static void UpgradeOnSocketThread(const SmartPointer<SocketStream>& plain, const TlsUpgrade& settings,
                                    UpgradeStarted started, UpgradeFinished finish);
  void StartUpgrade(const SmartPointer<ConnectingSocket>& candidate);
  void OnUpgradeStarted(SmartPointer<ConnectingSocket> candidate,
                        SmartPointer<SecureSocketStreamMac> tls);
  // A candidate whose connect succeeded and whose upgrade the socket thread
  // began at once (tls null when the stream could not be made). Never one
  // carrying a certificate the user accepted: that one is spent on the main
  // thread, by the first connect to succeed (StartUpgrade).
  void OnConnectedAndUpgrading(SmartPointer<ConnectingSocket> candidate, SmartPointer<SecureSocketStreamMac> tls);
  void OnSocketStreamUpgrade(SmartPointer<ConnectingSocket> candidate, long result,
                             std::string fingerprint, bool byException, HostAddr peer);
  void ChooseWinner(const SmartPointer<ConnectingSocket>& winner, const HostAddr& peer, bool byException);
  void OnAllCandidatesFailed();
  void DoRequestProxyAuthentication();
  // After a session is up: tops the registry up from the dispatch servers
  // when 5 or fewer servers remain.
  void DoPreloadZEVAddr();

  // ---- Failure diagnosis and retry (SessionManagerRetry.cpp).
  static Error MapConnectError(long code);
  static Error MapDispatchResult(GDManager::Result result);
  void StartZEVConnectDiagnosis();
  void OnInternetTestForNetworkReady();
  void OnInternetTestForGDQuery();
  void OnInternetTestServerAddressUpdateComplete();
  void OnInternetTestForZEVConnect();
  void OnServerAddressUpdateComplete(bool restartWhenChanged);
  void StartAddressRefresh(Closure done);
  void CheckServerAddressesIfDue(bool restartWhenChanged, const char* line);
  // After a session is up: the paced address refresh, without a restart.
  void DoCheckServerAddresses();
  void IncreaseConnectFailCount();
  Error BlockedOr(Error error);
  void AskToProceedPastCertificate(Error error);

  // What the manager drives; the process-wide ones unless a test gave its
  // own.
  NetworkDetector* const m_detector;
  GDManager* const m_gd;
  ZEVManager* const m_zev;
  SmartPointer<InternetConnectivityTest> m_connectivityTest;
  SmartPointer<ConnectionBlockedReporter> m_reporter;

  // The machine: its state (SetState is the one writer), the delegate it
  // reports to, and the last error it reported.
  State m_state = StateNotStart;
  SessionManagerDelegate* m_delegate = nullptr;
  Error m_lastError = ErrorUnknown;
  Settings m_settings;
  // A client-upgrade notice went out; at most one per process.
  bool m_upgradeNoticeSent = false;

  // The parts with a life of their own.
  SessionCandidateRace m_race;
  SessionRetryPolicy m_retry;
  SessionHandoff m_handoff;
  SessionStatistics m_statistics;
  SessionTrafficProfile m_profile;

  // Posted work the machine may take back: the wait for a network; the
  // uploads of the saved logs after Start and after the ready state; the
  // registry top-up and the address refresh after the ready state. A later
  // ready state's replaces one still pending.
  PendingClosure m_networkReadyTimeout;
  PendingClosure m_sendLastLog;
  PendingClosure m_sendCurrentLog;
  PendingClosure m_preloadZEVAddr;
  PendingClosure m_checkServerAddresses;
};

// Told everything a user interface needs about the connection. Every call
// runs on the main thread. Not owned by the manager; it must outlive it or
// be unset first with SetDelegate(nullptr).
class SessionManagerDelegate {
 public:
  virtual RepContextCallback* OnSessionManagerGetRepContextCallback() = 0;
  virtual void OnSessionManagerSuggestionClientUpgrade(const std::string& officialVersion,
                                                       const std::string& downloadUrl) = 0;
  virtual void OnSessionManagerRequireClientUpgrade(const std::string& officialVersion,
                                                    const std::string& downloadUrl) = 0;
  virtual void OnSessionManagerConnectError(SessionManager::Error error) = 0;
  virtual void OnSessionManagerConnectProgress(float progress) = 0;
  virtual void OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient> session,
                                              SessionManager::Result result) = 0;
  virtual void OnSessionManagerConnectionWillBeLost() = 0;
  virtual void OnSessionManagerConnectionLost() = 0;
  virtual void OnSessionManagerHeartbeatLost() = 0;
  virtual void OnSessionManagerHeartbeatRecovered() = 0;
  virtual std::vector<ProxySocketStream::ProxySetting> OnSessionManagerQueryProxySettings(
      const std::string& url) = 0;
  virtual void OnSessionManagerNeedProxyAuthentication(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) = 0;
  virtual void OnSessionManagerPromptInsecureConnection() = 0;

 protected:
  ~SessionManagerDelegate() = default;
};

}  // namespace quorvex
