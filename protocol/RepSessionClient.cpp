/*
 * Carries a client connect from an open stream to a single result. Connect keeps the stream and
 * starts the base class's handshake, whose completion either finishes the connect at once or first
 * renews TLS on the same stream and finishes in the callback. The two stream members hold their
 * references only while a connect is under way, and both outcomes clear them. Methods ending in
 * Locked expect m_lock to be held by the caller.
 */
#include "protocol/RepSessionClient.h"

#include "base/net/SocketErrorCode.h"
#include "protocol/RepStateCheck.h"

namespace quorvex {

SmartPointer<RepSessionClient> RepSessionClient::Create(SocketThread* thread, bool autoStart) {
  return SmartPointer<RepSessionClient>(new RepSessionClient(thread, autoStart));
}

RepSessionClient::RepSessionClient(SocketThread* thread, bool autoStart) : RepSession(thread) {
  m_autoStart = autoStart;
}

// Only a connect still under way leaves a stream here, since finished and failed ones have cleared
// it. It is swapped out under the lock and shut down after the lock is released.
RepSessionClient::~RepSessionClient() {
  SmartPointer<SocketStream> stream;
  {
    ScopeLocker locker(m_lock);
    stream.swap(m_clientStream);
    m_tlsStream = nullptr;
  }
  if (stream) stream->Shutdown();
}

void RepSessionClient::SetDeviceId(const std::string& deviceId) {
  ScopeLocker locker(m_lock);
  m_deviceId = deviceId;
}

void RepSessionClient::SetIgnoreCertificateErrors(bool ignore) {
  ScopeLocker locker(m_lock);
  m_ignoreCertificateErrors = ignore;
}

bool RepSessionClient::ConnectWithSocketStream(SmartPointer<SocketStream> stream, const std::string& sessionId,
                                               bool firstOption, bool secondOption) {
  // With no TLS stream, a reply that asks for a TLS restart is not followed by one.
  return Connect(stream, nullptr, sessionId, firstOption, secondOption);
}

bool RepSessionClient::ConnectWithSocketStream(SmartPointer<SecureSocketStreamMac> stream,
                                               const std::string& sessionId, bool firstOption, bool secondOption) {
  // Both arguments point to the same stream: the handshake uses it as a plain SocketStream, the
  // restart needs its TLS type. A null stream is refused by Connect.
  return Connect(SmartPointer<SocketStream>(stream.get()), stream, sessionId, firstOption, secondOption);
}

bool RepSessionClient::Connect(SmartPointer<SocketStream> stream, SmartPointer<SecureSocketStreamMac> tlsStream,
                               const std::string& sessionId, bool firstOption, bool secondOption) {
  ScopeLocker locker(m_lock);
  SetLastErrorState(ERROR_STATE_INIT, 0);
  if (m_state != STATE_DISCONNECTED || !stream || !stream->IsConnected()) return false;
  m_connectStart = GetTickTimestamp();
  // Held apart from m_connectedPeerAddress until the handshake succeeds, so a failed attempt
  // leaves the last good address in place.
  m_peerAddressAtConnect.Clear();
  stream->GetPeerName(m_peerAddressAtConnect);
  SetState(STATE_CONNECTING);
  if (tlsStream) {
    // Only ever switched on here; false leaves the stream's own setting as it is.
    if (m_ignoreCertificateErrors) tlsStream->SetIgnoreCertificateErrors(true);
    m_tlsStream = tlsStream;
  } else {
    m_tlsStream = nullptr;
  }
  SetTlsRestart(TlsRestart::kNone);
  m_clientStream = stream;
  // A handshake that can't start is undone here and told to the caller by the return value alone,
  // with no observer call.
  if (!HandshakeClientSocket(stream.get(), sessionId, m_deviceId, firstOption, secondOption)) {
    m_clientStream = nullptr;
    m_tlsStream = nullptr;
    SetState(STATE_DISCONNECTED);
    return false;
  }
  return true;
}

bool RepSessionClient::DefersContextStart(int options) {
  // The context must not read or write while the TLS session is replaced.
  return (options & kReplyOptionRestartTls) != 0 && m_tlsStream.get() != nullptr;
}

void RepSessionClient::OnHandshakeClientSocketComplete(int status, int options) {
  ScopeLocker locker(m_lock);
  // Any state but connected here means that the handshake failed.
  if (m_state != STATE_CONNECTED) {
    m_clientStream = nullptr;
    m_tlsStream = nullptr;
    SetState(STATE_DISCONNECTED);
    NotifySessionObservers(&RepSessionCallback::OnSessionConnectComplete, static_cast<RepSession*>(this),
                           RepSessionCallback::CONNECT_RESULT_FAILED);
    return;
  }
  // Recorded before the TLS restart, and FailConnectLocked doesn't clear them, so the session id
  // stays at hand for a later resume.
  m_connected = GetTickTimestamp();
  m_connectResult = status == kStatusResumed ? RepSessionCallback::CONNECT_RESULT_RESUMED
                                             : RepSessionCallback::CONNECT_RESULT_NEW;
  m_connectedPeerAddress = m_peerAddressAtConnect;
  m_connectedSessionId = m_sessionId;
  if ((options & kReplyOptionRestartTls) != 0 && m_tlsStream) {
    // Must come before ReInit, because OnSocketStreamReInitComplete ignores a completion that
    // finds kNone.
    SetTlsRestart(TlsRestart::kRunning);
    long result = m_tlsStream->ReInit(SecureSocketStreamMac::kClientEndpoint,
                                      BindSmart(this, &RepSessionClient::OnSocketStreamReInitComplete));
    // The callback finishes the connect in this case; every other result is settled right here.
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    SetTlsRestart(TlsRestart::kNone);
    if (result != SocketErrorCode::ERR_OK) {
      FailConnectLocked();
      return;
    }
    // DefersContextStart answered true for this reply, so the context has still to be started.
    StartContextLocked();
  }
  FinishConnectLocked();
}

void RepSessionClient::OnSocketStreamReInitComplete(SocketStream* stream, long result) {
  ScopeLocker locker(m_lock);
  // Drops a late completion: kNone means that the restart was already ended, another stream that
  // it belongs to an earlier connect.
  if (m_tlsRestart == TlsRestart::kNone || !stream || stream != m_tlsStream.get()) return;
  // Read first, since the reset on the next line forgets that Start was asked for.
  const bool startAsked = m_tlsRestart == TlsRestart::kRunningStarted;
  SetTlsRestart(TlsRestart::kNone);
  // The session may have left the connected state while TLS was renewed, so even ERR_OK can end as
  // a failure.
  if (result != SocketErrorCode::ERR_OK || m_state != STATE_CONNECTED) {
    FailConnectLocked();
    return;
  }
  // DoStart returned without starting anything and isn't posted again, so its request is carried
  // out here.
  if (startAsked) {
    StartContextNowLocked();
  } else {
    StartContextLocked();
  }
  FinishConnectLocked();
}

void RepSessionClient::FailConnectLocked() {
  SetTlsRestart(TlsRestart::kNone);
  // The context leaves the broken stream; the client context stays held so
  // that a later connect can ask to resume it.
  DropConnectionLocked(true);
  if (m_context && m_context->GetContextType() != RepContext::CONTEXT_TYPE_CLIENT) {
    OnRecycleContext(m_context, m_sessionId);
    m_context = nullptr;
  }
  m_clientStream = nullptr;
  m_tlsStream = nullptr;
  SetState(STATE_DISCONNECTED);
  // Comes last, so that the streams are released and the state is already disconnected when the
  // observers are told.
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectComplete, static_cast<RepSession*>(this),
                         RepSessionCallback::CONNECT_RESULT_FAILED);
}

void RepSessionClient::FinishConnectLocked() {
  // TCP no-delay stays on: the packet layer keeps it on for the whole
  // connection.
  m_clientStream = nullptr;
  m_tlsStream = nullptr;
  NotifySessionObservers(&RepSessionCallback::OnSessionConnectComplete, static_cast<RepSession*>(this),
                         m_connectResult);
}

// True means only that the session was connected at this moment; DoStart checks again when it
// runs.
bool RepSessionClient::Start() {
  ScopeLocker locker(m_lock);
  if (m_autoStart || m_state != STATE_CONNECTED) return false;
  if (m_thread) m_thread->PostClosure(FROM_HERE, BindSmart(this, &RepSessionClient::DoStart));
  return true;
}

void RepSessionClient::DoStart() {
  ScopeLocker locker(m_lock);
  // The connection may have ended since Start posted this, and a repeated Start finds the context
  // already started.
  if (m_state != STATE_CONNECTED || !m_context || m_contextStarted) return;
  if (m_tlsRestart != TlsRestart::kNone) {
    SetTlsRestart(TlsRestart::kRunningStarted);
    return;
  }
  StartContextNowLocked();
}

const char* RepSessionClient::TlsRestartName(TlsRestart state) {
  switch (state) {
    case TlsRestart::kNone:
      return "none";
    case TlsRestart::kRunning:
      return "running";
    case TlsRestart::kRunningStarted:
      return "running, start asked";
  }
  return "?";
}

// A start request can't exist without a restart, nor be lost while one runs. A usual path is
// kNone, kRunning, kRunningStarted, kNone. Staying in kNone is legal because Connect and
// FailConnectLocked reset without looking.
bool RepSessionClient::IsLegalTlsRestartTransition(TlsRestart from, TlsRestart to) {
  switch (from) {
    case TlsRestart::kNone:
      return to != TlsRestart::kRunningStarted;
    case TlsRestart::kRunning:
      return true;
    case TlsRestart::kRunningStarted:
      return to != TlsRestart::kRunning;
  }
  return false;
}

void RepSessionClient::SetTlsRestart(TlsRestart state) {
  QV_DCHECK_TRANSITION(IsLegalTlsRestartTransition(m_tlsRestart, state), "RepSessionClient TLS restart",
                       TlsRestartName(m_tlsRestart), TlsRestartName(state));
  m_tlsRestart = state;
}

// Written only after a successful handshake, so it outlives a disconnect and later failed
// connects.
std::string RepSessionClient::GetConnectedSessionId() const {
  ScopeLocker locker(m_lock);
  return m_connectedSessionId;
}

// New or resumed, as of the last successful handshake; a failure reaches only the observers.
RepSessionCallback::ConnectResult RepSessionClient::GetConnectResult() const {
  ScopeLocker locker(m_lock);
  return m_connectResult;
}

HostAddr RepSessionClient::GetConnectedPeerAddress() const {
  ScopeLocker locker(m_lock);
  return m_connectedPeerAddress;
}

TickTimestamp RepSessionClient::GetConnectStartTime() const {
  ScopeLocker locker(m_lock);
  return m_connectStart;
}

TickTimestamp RepSessionClient::GetHandshakeStartTime() const {
  ScopeLocker locker(m_lock);
  return m_handshake.GetStartTime();
}

// Taken when the handshake succeeds, so the time of a TLS restart isn't included.
TickTimestamp RepSessionClient::GetConnectedTime() const {
  ScopeLocker locker(m_lock);
  return m_connected;
}

}  // namespace quorvex
