#pragma once

#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/SecureSocketStreamMac.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/system/TickTimestamp.h"
#include "protocol/RepSession.h"

namespace quorvex {

// The client side of the handshake, and the only concrete session: takes the
// stream that connected first, runs the handshake with the device id as
// client name, restarts TLS when the server asks for it, and reports the
// outcome with exactly one OnSessionConnectComplete per accepted connect.
//
// A TLS restart that the server asks for runs on the stream after the
// handshake; its state changes only through SetTlsRestart, and an illegal
// step trips a debug check:
//   kNone            no restart is running
//   kRunning         the restart runs; the context waits (not started)
//   kRunningStarted  the same, and Start was asked for meanwhile: the
//                    context starts when the restart ends
//
// Threads: as RepSession; the connect steps run on the session's thread.
class RepSessionClient : public RepSession {
 public:
  // A null thread means the protocol thread.
  static SmartPointer<RepSessionClient> Create(SocketThread* thread, bool autoStart);

  RepSessionClient(SocketThread* thread, bool autoStart);

  // The client name of the next connect.
  void SetDeviceId(const std::string& deviceId);
  // Copied into a TLS stream at connect (used by its TLS restart).
  void SetIgnoreCertificateErrors(bool ignore);

  // Starts the handshake on a connected stream. True: exactly one
  // OnSessionConnectComplete follows. False: nothing was started (the
  // session is not disconnected, or the stream is not connected). To resume,
  // pass the previous GetConnectedSessionId(); it is sent only while the
  // session still holds the context it belongs to.
  bool ConnectWithSocketStream(SmartPointer<SocketStream> stream, const std::string& sessionId, bool firstOption,
                               bool secondOption);
  // The same over TLS: a reply that asks for it restarts TLS on the stream.
  bool ConnectWithSocketStream(SmartPointer<SecureSocketStreamMac> stream, const std::string& sessionId,
                               bool firstOption, bool secondOption);

  // Without auto start: starts the attached context of a connected session
  // (on the session's thread). False with auto start or when not connected.
  bool Start();

  // 16 bytes after a successful handshake, empty before.
  std::string GetConnectedSessionId() const;
  RepSessionCallback::ConnectResult GetConnectResult() const;
  HostAddr GetConnectedPeerAddress() const;
  TickTimestamp GetConnectStartTime() const;
  TickTimestamp GetHandshakeStartTime() const;
  TickTimestamp GetConnectedTime() const;

 protected:
  ~RepSessionClient() override;

  void OnHandshakeClientSocketComplete(int status, int options) override;
  bool DefersContextStart(int options) override;

 private:
  bool Connect(SmartPointer<SocketStream> stream, SmartPointer<SecureSocketStreamMac> tlsStream,
               const std::string& sessionId, bool firstOption, bool secondOption);
  void OnSocketStreamReInitComplete(SocketStream* stream, long result);
  void DoStart();
  // The connect failed after the handshake had attached the context.
  void FailConnectLocked() REQUIRES(m_lock);
  void FinishConnectLocked() REQUIRES(m_lock);

  enum class TlsRestart : uint8_t { kNone, kRunning, kRunningStarted };
  static const char* TlsRestartName(TlsRestart state);
  static bool IsLegalTlsRestartTransition(TlsRestart from, TlsRestart to);
  void SetTlsRestart(TlsRestart state) REQUIRES(m_lock);

  std::string m_deviceId;
  bool m_ignoreCertificateErrors = false;
  TickTimestamp m_connectStart;
  TickTimestamp m_connected;
  HostAddr m_peerAddressAtConnect;
  HostAddr m_connectedPeerAddress;
  std::string m_connectedSessionId;
  SmartPointer<SocketStream> m_clientStream;
  SmartPointer<SecureSocketStreamMac> m_tlsStream;
  RepSessionCallback::ConnectResult m_connectResult = RepSessionCallback::CONNECT_RESULT_NEW;
  TlsRestart m_tlsRestart GUARDED_BY(m_lock) = TlsRestart::kNone;
};

}  // namespace quorvex
