#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/task/Closure.h"
#include "base/system/FileSystem.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/memory/SmartPointer.h"
#include "client/ConnectionBlockedReporter.h"
#include "client/Dastrel.h"
#include "client/GDManager.h"
#include "client/InternetConnectivityTest.h"
#include "client/MonotonicStamp.h"
#include "client/NetworkDetector.h"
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
// entry actions from waiting for a network to waiting for the registry, the
// delegate's progress values and the traffic profiler. Next step: the
// parallel connect (StateConnectZEV, StateReconnectZEV), the hand-off and
// handshake (StateHandshakeZEV, StateConfirmInsecureConnection, StateReady),
// loss and recovery; entering those states only logs today.
//
// Threads: everything on the main thread (checked), except the profiler
// calls OnSessionSend / OnSessionRecv / OnContextUpdateRoundTripDelay and
// the readers GetNetworkSpeed / GetNetworkIOBytes / GetRoundTripTime, which
// any thread may call (32-bit atomics, no lock, no allocation). Reference
// counted; one per process through Instance, which lives for the rest of the
// process; tests make their own with Create. Posted work holds a reference.
class SessionManager : public SmartObjectBase,
                       public GDManagerQueryCallback,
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
  bool UsingWiFiNetwork() const;

  bool Start();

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
  // From the session's context callback.
  void OnContextUpdateRoundTripDelay(RepContext* context, int ms);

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
  void EnterNotYetBuilt(State target);

  void OnNetworkReady();
  void OnNetworkReadyTimeout();
  void OnZEVReady();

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
  bool m_userConnectRestart = false;
  MonotonicStamp m_userConnectStart;
  PendingClosure m_networkReadyTimeout;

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
