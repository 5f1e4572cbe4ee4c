#pragma once

#include <cstdint>
#include <string>

#include "base/net/HostAddr.h"
#include "base/system/FileSystem.h"
#include "client/session/GDManager.h"

namespace quorvex {

// A certificate the check refused, by the server that showed it.
struct RefusedCertificate {
  HostAddr address;
  std::string fingerprint;
  bool IsEmpty() const { return fingerprint.empty(); }
};

// What the session manager has learnt from failures, and what it decides
// from that: the failure counts and the connection-mode cycle they drive,
// the silent first retry, the retries of a dropped handshake, the backup-log
// upload, the pacing of the server-address refresh, and the certificates
// the user was asked about and accepted.
//
// Threads: main thread only (checked). Owned by value by the session
// manager; dies with it.
class SessionRetryPolicy {
 public:
  static constexpr int kBackupLogFailCount = 20;
  static constexpr int kDispatchFallbackCount = 2;
  static constexpr int kSilentCandidateRetries = 2;
  static constexpr int kDroppedHandshakeRetries = 3;
  static constexpr int64_t kAddressRefreshIntervalSeconds = 86400;
  static constexpr const char* kAddressRefreshFileName = "server_addresses_update_epoch_time";

  // Connection mode, read from the connect-fail count modulo 8.
  bool InTunnelMode(bool useHttpTunnel, bool fallbackWithHttpTunnel) const;
  bool IgnoresProxy(bool fallbackOnProxyError) const;

  // The count grows for the life of the process; true when the backup log
  // is to go now (once, at the count's threshold, on a working network).
  int ConnectFailCount() const;
  void SetConnectFailCount(int count);
  int IncreaseConnectFailCount();
  bool TakeBackupLogDue(bool networkOkay);

  // Dispatch batches that failed although the Internet answered; from two
  // on, the registry reuses old servers.
  int IncreaseDispatchFailures();
  int DispatchFailures() const;
  void SetDispatchFailures(int count);
  bool DispatchFallback() const { return DispatchFailures() >= kDispatchFallbackCount; }
  GDManager::Result LastDispatchResult() const;
  void SetLastDispatchResult(GDManager::Result result);

  // Attempts whose every candidate failed; the first is retried silently.
  void IncreaseCandidateFailures();
  void ClearCandidateFailures();
  bool RetryCandidatesSilently() const;

  // A handshake to the kept server that dropped: true while it may be tried
  // again; false (and the count back to 0) once it may not.
  bool RetryDroppedHandshake();
  void ClearHandshakeFailures();

  // A session came up, or the machine restarted: the handshake, dispatch and
  // candidate counts start over.
  void SessionEstablished();
  void Restarted();

  // Certificates refused since the last connection; a static server whose
  // certificate was refused is checked by the other name next.
  int CertificateRefusals() const;
  void CertificateRefused(bool staticServer);
  void ClearCertificateRefusals();
  bool StaticOwnName() const;
  void ClearStaticOwnName();

  // The certificate the user is asked about, and the one accepted for the
  // next connection to its server.
  RefusedCertificate& PendingCertificate();
  RefusedCertificate& AcceptedCertificate();

  // The paced server-address refresh: due when the file is missing,
  // unreadable, or a day old.
  static bool AddressRefreshDue();
  static void WriteAddressRefreshTime();
  static FileSystem::PathString AddressRefreshPath();
  // The address list goes back to the built-in one at most once per
  // process: true the first time.
  static bool TakePointerServerReset();

 private:
  int m_connectFailCount = 0;
  int m_dispatchFailCount = 0;
  int m_candidateFailCount = 0;
  int m_handshakeFailCount = 0;
  GDManager::Result m_lastDispatchResult = GDManager::ResultAllSuccess;
  bool m_backupLogPending = true;
  int m_certificateRefusals = 0;
  // The static server's certificate is checked for the name it was given
  // by rather than the theme's.
  bool m_staticOwnName = false;
  RefusedCertificate m_pendingCertificate;
  RefusedCertificate m_acceptedCertificate;
};

}  // namespace quorvex
