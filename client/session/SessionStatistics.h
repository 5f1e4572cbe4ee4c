#pragma once

#include <string>

#include "client/session/MonotonicStamp.h"

namespace quorvex {

// The times of one connection's phases and of one user-visible connect (from
// the moment the user waits to the moment the session is ready), written to
// the log manager as connect records.
//
// Threads: main thread only (checked). Owned by value by the session
// manager; dies with it.
class SessionStatistics {
 public:
  // Connection phases.
  void MarkConnectStart();
  void MarkSocketConnected();
  void MarkRequestSent();
  void MarkAckWait();
  void MarkHandshakeDone();
  // The request-sent and ack-wait times of the hand-off to come are unset.
  void ClearHandshakePhases();

  // One record of a finished handshake: reason empty on success.
  void LogConnect(const std::string& address, bool reconnect, bool ok, const std::string& reason) const;
  // One record of an address that failed before its handshake: the phase
  // times are left out.
  void LogFailedAddress(const std::string& address, bool reconnect, const std::string& reason) const;

  // User-visible connect.
  void StartUserConnect(bool restart);
  bool UserConnectRestart() const;
  void ClearUserConnectRestart();
  MonotonicStamp UserConnectStart() const;
  // Writes the record with the end now (or at end) and, on success, unsets
  // both times.
  void LogUserConnect(bool ok);
  void LogUserConnectEndedAt(MonotonicStamp end, bool ok);

  // The application's background and foreground times.
  void MarkBackground();
  void MarkForeground();
  void ClearBackgroundAndForeground();
  MonotonicStamp Background() const;
  MonotonicStamp Foreground() const;

 private:
  MonotonicStamp m_connectStart;
  MonotonicStamp m_socketConnected;
  MonotonicStamp m_requestSent;
  MonotonicStamp m_ackWait;
  MonotonicStamp m_handshakeDone;
  MonotonicStamp m_userConnectStart;
  MonotonicStamp m_userConnectEnd;
  bool m_userConnectRestart = false;
  MonotonicStamp m_background;
  MonotonicStamp m_foreground;
};

}  // namespace quorvex
