/*
 * Drives a handshake as two loops over a stream: one sends the request until all its bytes are
 * out, the other receives until the acknowledgement is full. Each loop pairs a Continue method,
 * which issues one transfer for the remaining bytes, with an On handler, which adds the result and
 * either continues or completes. Both share the stream's map entry, so the receive must follow a
 * completed send. A subclass links the two halves by calling ReceiveHandshakeResponse from its
 * send completion.
 */
#include "pepper/PrSession.h"

#include "base/thread/ThreadCheck.h"

namespace quorvex {

Lock PrSession::s_settingsLock;
FileSystem::PathString PrSession::s_sslCACertificateFile;

void PrSession::SetCACertificateFile(const FileSystem::PathString& path) {
  ScopeLocker locker(s_settingsLock);
  s_sslCACertificateFile = path;
}

// Returns a copy made under the lock, so a later SetCACertificateFile cannot change the path a
// caller is using.
FileSystem::PathString PrSession::GetCACertificateFile() {
  ScopeLocker locker(s_settingsLock);
  return s_sslCACertificateFile;
}

void PrSession::OnReceiveHandshakeRequestCompleted(SocketStream*, const RepSessionHandshakeRequest*, bool) {}
void PrSession::OnSendHandshakeResponseCompleted(SocketStream*, const RepSessionHandshakeRequest*,
                                                 const RepSessionHandshakeAck*, bool) {}
void PrSession::OnSendHandshakeRequestCompleted(SocketStream*, const RepSessionHandshakeRequest*, bool) {}
void PrSession::OnReceiveHandshakeResponseCompleted(SocketStream*, const RepSessionHandshakeRequest*,
                                                    const RepSessionHandshakeAck*, bool) {}

void PrSession::SendHandshakeRequest(SocketStream* stream, const RepSessionHandshakeRequest* request) {
  QV_ASSERT_ON_SOCKET_THREAD(stream->GetThread());
  HandshakeData& data = m_handshakes[stream];
  data = HandshakeData();
  // Copied because sends may finish after the caller's record, often a local, is gone.
  data.request = *request;
  ContinueSend(stream);
}

void PrSession::ContinueSend(SocketStream* stream) {
  HandshakeData& data = m_handshakes[stream];
  const long result = stream->Send(data.request.bytes + data.bytesSent, kRequestSize - data.bytesSent,
                                   BindSmart(this, &PrSession::OnSendHandshakeRequest));
  // A result available at once takes the same path as a callback; if 50 of 88 bytes went out, the
  // next send starts at offset 50 and asks for 38.
  if (result != SocketErrorCode::ERR_IO_PENDING) OnSendHandshakeRequest(stream, result);
}

void PrSession::OnSendHandshakeRequest(SocketStream* stream, long result) {
  auto found = m_handshakes.find(stream);
  // CancelHandshake has removed the entry, so a late result is dropped without a completion.
  if (found == m_handshakes.end()) return;
  HandshakeData& data = found->second;
  if (result < 1) {
    // The completion may start another exchange on the stream: the entry
    // goes first, its request travels in a copy.
    const RepSessionHandshakeRequest request = data.request;
    m_handshakes.erase(found);
    OnSendHandshakeRequestCompleted(stream, &request, false);
    return;
  }
  data.bytesSent += static_cast<uint32_t>(result);
  if (data.bytesSent < kRequestSize) {
    ContinueSend(stream);
    return;
  }
  // The entry stays for the acknowledgement. The completion may start the receive and erase the
  // entry, so data is not touched afterwards.
  OnSendHandshakeRequestCompleted(stream, &data.request, true);
}

void PrSession::ReceiveHandshakeResponse(SocketStream* stream) {
  QV_ASSERT_ON_SOCKET_THREAD(stream->GetThread());
  auto found = m_handshakes.find(stream);
  if (found == m_handshakes.end()) {
    const RepSessionHandshakeRequest none;
    const RepSessionHandshakeAck nothing;
    OnReceiveHandshakeResponseCompleted(stream, &none, &nothing, false);
    return;
  }
  found->second.bytesReceived = 0;
  ContinueReceive(stream);
}

void PrSession::ContinueReceive(SocketStream* stream) {
  HandshakeData& data = m_handshakes[stream];
  const long result = stream->Recv(data.ack.bytes + data.bytesReceived, kAckSize - data.bytesReceived,
                                   BindSmart(this, &PrSession::OnReceiveHandshakeResponse));
  if (result != SocketErrorCode::ERR_IO_PENDING) OnReceiveHandshakeResponse(stream, result);
}

void PrSession::OnReceiveHandshakeResponse(SocketStream* stream, long result) {
  auto found = m_handshakes.find(stream);
  if (found == m_handshakes.end()) return;
  HandshakeData& data = found->second;
  // Zero or a negative result skips the count and ends the exchange as a failure, even after a
  // partial acknowledgement.
  if (result >= 1) {
    data.bytesReceived += static_cast<uint32_t>(result);
    if (data.bytesReceived < kAckSize) {
      ContinueReceive(stream);
      return;
    }
  }
  // Both records are copied out before the erase, so the completion can start a new exchange on
  // this stream.
  const HandshakeData done = data;
  m_handshakes.erase(found);
  OnReceiveHandshakeResponseCompleted(stream, &done.request, &done.ack, result >= 1);
}

void PrSession::CancelHandshake(SocketStream* stream) {
  if (stream) QV_ASSERT_ON_SOCKET_THREAD(stream->GetThread());
  // Erasing a stream without an entry, null included, does nothing.
  m_handshakes.erase(stream);
}

}  // namespace quorvex
