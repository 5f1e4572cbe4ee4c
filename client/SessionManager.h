#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "client/ConnectionBlockedReporter.h"
#include "client/Dastrel.h"
#include "client/GDManager.h"
#include "client/InternetConnectivityTest.h"
#include "client/MonotonicStamp.h"
#include "client/NetworkDetector.h"
#include "client/SessionStatistics.h"
#include "client/ZEVManager.h"
#include "protocol/RepContext.h"
#include "protocol/RepProfiler.h"
#include "protocol/RepSessionClient.h"

namespace quorvex {

class LogChannel;
class SessionManagerDelegate;

// Gets the client connected to a rendering server and keeps it connected:
// one state machine whose transitions are closures posted to the main
// thread.
//
// Built so far: configuration, the state and error tables, the connection
// mode rules, Start, GotoState, error reports with their retry delay, the
// entry actions from waiting for a network to waiting for the registry,
// the road from there to one secured candidate (SessionManagerConnect.cpp:
// server choice, up to three candidates racing, the TLS upgrade, the losers
// given back, proxy challenges), the failure diagnosis and retry policy
// (SessionManagerRetry.cpp), the delegate's progress values and the traffic
// profiler; the hand-off of the winning stream to the replication session,
// the heartbeat, suspension with the application, loss and recovery,
// Restart, connect statistics and log saving (SessionManagerRecovery.cpp).
//
// Threads: everything on the main thread (checked), except the profiler
// calls OnSessionSend / OnSessionRecv / OnContextUpdateRoundTripDelay and
// the readers GetNetworkSpeed / GetNetworkIOBytes / GetRoundTripTime, which
// any thread may call (32-bit atomics, no lock, no allocation), the
// session's callbacks, which arrive on the protocol thread and are re-posted
// to the main thread, and the candidates' socket completions, which read on
// the socket thread only what that thread owns and post the rest to the main
// thread. Reference counted; one per process through Instance, which lives
// for the rest of the process; tests make their own with Create. Posted work
// holds a reference.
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
  static constexpr int kRingBuckets = 4;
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
  // One candidate of a connect attempt. Main thread only: completions reach
  // it as closures posted there.
  struct ConnectingSocket : SmartObjectBase {
    bool tunnel = false;
    bool needsTls = false;
    HostAddr target;
    std::vector<ProxySocketStream::ProxySetting> proxies;
    // The plain, proxy or tunnel stream, replaced by the TLS stream once the
    // upgrade starts.
    SmartPointer<SocketStream> stream;
    SmartPointer<SecureSocketStreamMac> tlsStream;
    long result = SocketErrorCode::ERR_IO_PENDING;
    long upgradeResult = SocketErrorCode::ERR_IO_PENDING;
    SmartPointer<ZEVManager::ZEVInfo> record;
    bool InPlay() const {
      return result == SocketErrorCode::ERR_IO_PENDING || result == SocketErrorCode::ERR_OK;
    }
  };

  static constexpr int kConnectTimeoutMs = 32000;
  static constexpr unsigned kMaxCandidates = 3;
  static constexpr int kBackupLogFailCount = 20;
  static constexpr int64_t kAddressRefreshIntervalSeconds = 86400;
  static constexpr const char* kAddressRefreshFileName = "server_addresses_update_epoch_time";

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
  std::string FirstTriedAddress() const;

  // ---- Connecting (SessionManagerConnect.cpp).
  // A certificate the check refused, by the server that showed it.
  struct RefusedCertificate {
    HostAddr address;
    std::string fingerprint;
    bool IsEmpty() const { return fingerprint.empty(); }
  };
  void EnterConnectZEV();
  void EnterReconnectZEV();
  void ContinueNetworkReadyInTunnelMode();
  void OnTunnelServerResolved(SmartPointer<HostAddrResolver> resolver);
  std::vector<ProxySocketStream::ProxySetting> ProxyChainFor(const HostAddr& address);
  SmartPointer<ConnectingSocket> CreateConnectingSocket(
      const HostAddr& address, const std::vector<ProxySocketStream::ProxySetting>& chain);
  void StartCandidate(const SmartPointer<ConnectingSocket>& candidate);
  bool IsCandidate(const SmartPointer<ConnectingSocket>& candidate) const;
  bool AnyCandidateInPlay() const;
  void RecordCandidateFailure(const SmartPointer<ConnectingSocket>& candidate, long code);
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
  TlsUpgrade UpgradeSettingsFor(const SmartPointer<ConnectingSocket>& candidate) const;
  // The name the server's certificate must carry.
  std::string PeerName() const;
  // Socket thread: the connected plain stream becomes a TLS client and its
  // handshake starts. started runs first, with the TLS stream or null when it
  // could not be made; finish runs once with the handshake's result.
  using UpgradeStarted = std::function<void(SmartPointer<SecureSocketStreamMac> tls)>;
  using UpgradeFinished = std::function<void(long result, std::string fingerprint, bool byException, HostAddr peer)>;
  static void UpgradeOnSocketThread(const SmartPointer<SocketStream>& plain, const TlsUpgrade& settings,
                                    const UpgradeStarted& started, const UpgradeFinished& finish);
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
  static int ConnectErrorWeight(long code);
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
  bool AddressRefreshDue() const;
  void WriteAddressRefreshTime() const;
  static FileSystem::PathString AddressRefreshPath();
  void IncreaseConnectFailCount();
  Error BlockedOr(Error error);
  void AskToProceedPastCertificate(Error error);

  // Profiler ring shift; any thread.
  void UpdateNetworkSpeedBuffer();
  static uint32_t NowTick();

  NetworkDetector* m_detector;
  GDManager* m_gd;
  ZEVManager* m_zev;
  SmartPointer<InternetConnectivityTest> m_connectivityTest;
  SmartPointer<ConnectionBlockedReporter> m_reporter;

  State m_state = StateNotStart;
  SessionManagerDelegate* m_delegate = nullptr;
  Dastrel::CLIENT_TYPE m_clientType = Dastrel::CLIENT_TYPE_UNKNOWN;
  std::string m_clientVersion;
  std::string m_deviceId;
  FileSystem::PathString m_caFile;
  HostAddr m_staticAddr;
  HostAddr m_reconnectAddr;
  bool m_fallbackOnProxyError = false;
  bool m_fallbackWithHttpTunnel = false;
  bool m_useNonSecureSocket = false;
  bool m_useHttpTunnel = false;
  uint16_t m_directPort = kDefaultDirectPort;
  uint16_t m_tunnelPort = kDefaultTunnelPort;
  bool m_usingWiFi = false;
  int m_connectFailCount = 0;
  int m_gdFailCount = 0;
  int m_suspendCount = 0;
  Error m_lastError = ErrorUnknown;
  PendingClosure m_networkReadyTimeout;

  // Hand-off, heartbeat, suspension, loss and recovery.
  SmartPointer<RepSessionClient> m_session;
  // The delegate's context callback registered on the session.
  RepContextCallback* m_delegateContextCallback = nullptr;
  std::string m_sessionKey;
  bool m_firstConnection = true;
  bool m_lastSessionInsecure = false;
  bool m_handoffReconnect = false;
  RepSessionCallback::ConnectResult m_connectResult = RepSessionCallback::CONNECT_RESULT_NEW;
  int m_handshakeFailCount = 0;
  PendingClosure m_heartbeatLostTimeout;
  PendingClosure m_restoreHeartbeat;
  PendingClosure m_disconnectTimeout;
  // The uploads of the saved logs after Start and after the ready state; a
  // later ready state's replaces one still pending (it sends as much).
  PendingClosure m_sendLastLog;
  PendingClosure m_sendCurrentLog;
  // The registry top-up and the address refresh after the ready state; a
  // later ready state's replaces one still pending.
  PendingClosure m_preloadZEVAddr;
  PendingClosure m_checkServerAddresses;
  SessionStatistics m_statistics;

  // Filled by the connect side when its race has a winner.
  SmartPointer<SocketStream> m_winningStream;
  SmartPointer<SecureSocketStreamMac> m_winningTlsStream;
  // The winner's certificate passed only as the one the user accepted: the
  // session it carries is insecure, and the user has already been asked.
  bool m_winnerAcceptedByException = false;
  bool m_handoffInsecure = false;
  HostAddr m_connectedZEVAddr;
  HostAddr m_tunnelAddr;
  std::list<HostAddr> m_triedAddresses;
  int m_candidateFailCount = 0;

  // Connecting.
  HostAddr m_connectedTunnelAddr;
  std::vector<ProxySocketStream::ProxySetting> m_connectedProxies;
  std::list<SmartPointer<ConnectingSocket>> m_candidates;
  long m_lastConnectError = SocketErrorCode::ERR_TIMEOUT;
  int m_certificateRefusals = 0;
  // The static server's certificate is checked for the name it was given
  // by rather than the theme's (see PeerName).
  bool m_staticOwnName = false;
  std::map<HostAddr, long> m_failuresByAddress;
  std::vector<ProxySocketStream::ProxyAuthRequest> m_proxyAuthRequests;
  bool m_reconnecting = false;
  bool m_upgradeNoticeSent = false;
  MonotonicStamp m_connectStart;
  MonotonicStamp m_socketConnectedTime;
  SmartPointer<HostAddrResolver> m_tunnelResolver;
  // The last certificate refused, the one the user was asked about, and the
  // one accepted for the next connection to its server.
  RefusedCertificate m_refusedCertificate;
  RefusedCertificate m_pendingCertificate;
  RefusedCertificate m_acceptedCertificate;

  // Failure diagnosis.
  GDManager::Result m_lastGDResult = GDManager::ResultAllSuccess;
  bool m_backupLogPending = true;

  // Profiling: buckets of bytes per second, 0 the current one.
  std::atomic<bool> m_networkProfile{false};
  std::atomic<bool> m_roundTripProfile{false};
  std::atomic<uint32_t> m_sendRing[kRingBuckets] = {};
  std::atomic<uint32_t> m_recvRing[kRingBuckets] = {};
  std::atomic<uint32_t> m_totalSent{0};
  std::atomic<uint32_t> m_totalRecv{0};
  std::atomic<uint32_t> m_bucketStart{0};
  std::atomic<int32_t> m_roundTripMs{0};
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
