/*
 * Keeps the counters and flags that decide how the next connection attempt is made and whether a
 * failure is shown. The session manager raises a counter when something fails, then asks a
 * question whose answer is worked out from it. The "Take" methods and RetryDroppedHandshake change
 * state as they answer, so calling one just to look alters the next result. Instance state is
 * limited to the main thread by assertion. The time of the last address refresh lives in a file
 * and so outlasts the process, while the pointer server reset flag is shared by the whole process.
 */
#include "client/session/SessionRetryPolicy.h"

#include <cstdio>

#include "base/thread/ThreadCheck.h"
#include "client/session/MonotonicStamp.h"

namespace quorvex {

namespace {

// The address list goes back to the built-in one at most once per process.
bool s_resetPointerServer = false;

}  // namespace

// The fallback works in rounds of eight failures. A count of 13 gives phase 5 and uses the tunnel
// if the fallback is allowed, while 8 gives phase 0 and does not. A forced tunnel ignores the
// count.
bool SessionRetryPolicy::InTunnelMode(bool useHttpTunnel, bool fallbackWithHttpTunnel) const {
  QV_ASSERT_MAIN_THREAD();
  if (useHttpTunnel) return true;
  int phase = m_connectFailCount % 8;
  return fallbackWithHttpTunnel && (phase == 5 || phase == 7);
}

bool SessionRetryPolicy::IgnoresProxy(bool fallbackOnProxyError) const {
  QV_ASSERT_MAIN_THREAD();
  int phase = m_connectFailCount % 8;
  // Combined with InTunnelMode and both fallbacks on, phases 1, 2 and 6 skip the proxy, 7 uses the
  // tunnel, 5 does both, and 0, 3 and 4 change nothing. Altering one list shifts these
  // combinations.
  return fallbackOnProxyError && (phase == 1 || phase == 2 || phase == 5 || phase == 6);
}

int SessionRetryPolicy::ConnectFailCount() const {
  QV_ASSERT_MAIN_THREAD();
  return m_connectFailCount;
}

void SessionRetryPolicy::SetConnectFailCount(int count) {
  QV_ASSERT_MAIN_THREAD();
  m_connectFailCount = count;
}

int SessionRetryPolicy::IncreaseConnectFailCount() {
  QV_ASSERT_MAIN_THREAD();
  return ++m_connectFailCount;
}

bool SessionRetryPolicy::TakeBackupLogDue(bool networkOkay) {
  QV_ASSERT_MAIN_THREAD();
  // If the network is not okay the flag stays set, so a later failure can still trigger the log.
  // Once true has been returned, it is not due again until the flag is set anew.
  if (!m_backupLogPending || m_connectFailCount < kBackupLogFailCount || !networkOkay) return false;
  m_backupLogPending = false;
  return true;
}

int SessionRetryPolicy::IncreaseDispatchFailures() {
  QV_ASSERT_MAIN_THREAD();
  return ++m_dispatchFailCount;
}

int SessionRetryPolicy::DispatchFailures() const {
  QV_ASSERT_MAIN_THREAD();
  return m_dispatchFailCount;
}

void SessionRetryPolicy::SetDispatchFailures(int count) {
  QV_ASSERT_MAIN_THREAD();
  m_dispatchFailCount = count;
}

GDManager::Result SessionRetryPolicy::LastDispatchResult() const {
  QV_ASSERT_MAIN_THREAD();
  return m_lastDispatchResult;
}

void SessionRetryPolicy::SetLastDispatchResult(GDManager::Result result) {
  QV_ASSERT_MAIN_THREAD();
  m_lastDispatchResult = result;
}

void SessionRetryPolicy::IncreaseCandidateFailures() {
  QV_ASSERT_MAIN_THREAD();
  ++m_candidateFailCount;
}

void SessionRetryPolicy::ClearCandidateFailures() {
  QV_ASSERT_MAIN_THREAD();
  m_candidateFailCount = 0;
}

bool SessionRetryPolicy::RetryCandidatesSilently() const {
  QV_ASSERT_MAIN_THREAD();
  return m_candidateFailCount < kSilentCandidateRetries;
}

// Counts up to the limit and then starts afresh: with a limit of 2, successive calls give true,
// true, false, true.
bool SessionRetryPolicy::RetryDroppedHandshake() {
  QV_ASSERT_MAIN_THREAD();
  if (m_handshakeFailCount < kDroppedHandshakeRetries) {
    ++m_handshakeFailCount;
    return true;
  }
  m_handshakeFailCount = 0;
  return false;
}

void SessionRetryPolicy::ClearHandshakeFailures() {
  QV_ASSERT_MAIN_THREAD();
  m_handshakeFailCount = 0;
}

// The connect fail count, the certificate refusals and the own-name choice are deliberately not
// touched here. Each has its own setter or clearing method.
void SessionRetryPolicy::SessionEstablished() {
  QV_ASSERT_MAIN_THREAD();
  m_handshakeFailCount = 0;
  m_dispatchFailCount = 0;
  m_candidateFailCount = 0;
}

void SessionRetryPolicy::Restarted() { SessionEstablished(); }

int SessionRetryPolicy::CertificateRefusals() const {
  QV_ASSERT_MAIN_THREAD();
  return m_certificateRefusals;
}

void SessionRetryPolicy::CertificateRefused(bool staticServer) {
  QV_ASSERT_MAIN_THREAD();
  ++m_certificateRefusals;
  // Each refusal by a static server flips the choice, so two in a row bring it back to where it
  // was.
  if (staticServer) m_staticOwnName = !m_staticOwnName;
}

void SessionRetryPolicy::ClearCertificateRefusals() {
  QV_ASSERT_MAIN_THREAD();
  m_certificateRefusals = 0;
}

bool SessionRetryPolicy::StaticOwnName() const {
  QV_ASSERT_MAIN_THREAD();
  return m_staticOwnName;
}

void SessionRetryPolicy::ClearStaticOwnName() {
  QV_ASSERT_MAIN_THREAD();
  m_staticOwnName = false;
}

RefusedCertificate& SessionRetryPolicy::PendingCertificate() {
  QV_ASSERT_MAIN_THREAD();
  return m_pendingCertificate;
}

RefusedCertificate& SessionRetryPolicy::AcceptedCertificate() {
  QV_ASSERT_MAIN_THREAD();
  return m_acceptedCertificate;
}

FileSystem::PathString SessionRetryPolicy::AddressRefreshPath() {
  FileSystem* files = FileSystem::Instance();
  return files->GetSystemDirectory(FileSystem::kApplicationSupportDirectory).Append(kAddressRefreshFileName);
}

bool SessionRetryPolicy::AddressRefreshDue() {
  FILE* file = FileSystem::Instance()->FileOpen(AddressRefreshPath(), "r");
  // A file that is missing or holds no number counts as due, so a first run refreshes at once.
  if (!file) return true;
  unsigned long last = 0;
  int read = fscanf(file, "%lu", &last);
  fclose(file);
  if (read != 1) return true;
  // The file holds whole seconds, so the millisecond clock is divided by 1000 both here and when
  // writing.
  int64_t now = WallClockMillis() / 1000;
  return now - static_cast<int64_t>(last) >= kAddressRefreshIntervalSeconds;
}

void SessionRetryPolicy::WriteAddressRefreshTime() {
  FILE* file = FileSystem::Instance()->FileOpen(AddressRefreshPath(), "w");
  // Failing to open the file is not an error; the time is simply not renewed.
  if (!file) return;
  fprintf(file, "%lu", static_cast<unsigned long>(WallClockMillis() / 1000));
  fclose(file);
}

// Answers true once and marks the reset as used in the same step, so the caller must carry it out
// when told true.
bool SessionRetryPolicy::TakePointerServerReset() {
  QV_ASSERT_MAIN_THREAD();
  if (s_resetPointerServer) return false;
  s_resetPointerServer = true;
  return true;
}

}  // namespace quorvex
