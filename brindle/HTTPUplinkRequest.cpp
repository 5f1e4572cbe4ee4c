#include "brindle/HTTPUplinkRequest.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "base/net/SocketErrorCode.h"

namespace quorvex {

SmartPointer<HTTPUplinkRequest> HTTPUplinkRequest::Create() {
  return SmartPointer<HTTPUplinkRequest>(new HTTPUplinkRequestImpl());
}

HTTPUplinkRequestImpl::HTTPUplinkRequestImpl()
    : HTTPTunnelRequestBase(
          "ERROR! Not yet implement HTTP request via Proxy in HTTPUplinkRequestImpl. Abort.") {}

HTTPUplinkRequestImpl::~HTTPUplinkRequestImpl() {
  if (m_dataStream) m_dataStream->HTTPUplinkDataStreamRelease();
}

void HTTPUplinkRequestImpl::SetDataStream(HTTPUplinkDataStream* dataStream) {
  if (dataStream) dataStream->HTTPUplinkDataStreamAddRef();
  HTTPUplinkDataStream* previous = m_dataStream;
  m_dataStream = dataStream;
  if (previous) previous->HTTPUplinkDataStreamRelease();
}

bool HTTPUplinkRequestImpl::Start() {
  // Once started, the data stream is the socket thread's to drop.
  return !IsStarted() && StartConnection(m_dataStream != nullptr);
}

bool HTTPUplinkRequestImpl::Stop() { return StopConnection(); }

void HTTPUplinkRequestImpl::HasDataAvailable() {
  if (m_thread) PostStep([this] { DoSendContent(); });
}

bool HTTPUplinkRequestImpl::Finish(std::string rest, int timeoutMs) {
  if (!IsStarted()) return false;
  PostStep([this, rest = std::move(rest)] { DoFinish(rest); });
  // A server that stops reading must not keep the request forever.
  PostDelayedStep(timeoutMs, [this] {
    if (!m_ended) StopConnection();
  });
  return true;
}

void HTTPUplinkRequestImpl::DoFinish(const std::string& rest) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended) return;
  m_finishing = true;
  for (size_t at = 0; at < rest.size(); at += kReadBufferSize) {
    AppendChunk(rest.data() + at, std::min<unsigned long>(kReadBufferSize, rest.size() - at));
  }
  DoSendContent();
}

void HTTPUplinkRequestImpl::CloseWhenSent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_halfClosed) return;
  m_halfClosed = true;
  // The server reads the end of the body stream, finishes and closes. Until
  // then whatever it sends is read and dropped: a close with unread bytes
  // would reset the connection, and the server could lose bytes it had not
  // read yet.
  ::shutdown(m_socket->GetSocket().GetHandle(), SHUT_WR);
  ReadUntilClosed();
}

void HTTPUplinkRequestImpl::ReadUntilClosed() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_readBuffer.empty()) m_readBuffer.resize(kReadBufferSize);
  while (!m_ended && !IsStopped()) {
    const long result = m_socket->Recv(m_readBuffer.data(), m_readBuffer.size(),
                                       NewCallback([this](long r) { OnClosingRead(r); }));
    if (result == SocketErrorCode::ERR_IO_PENDING) return;
    if (result <= 0) {
      StopConnection();
      return;
    }
  }
}

void HTTPUplinkRequestImpl::OnClosingRead(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended || IsStopped()) return;
  if (result <= 0) {
    StopConnection();
    return;
  }
  ReadUntilClosed();
}

void HTTPUplinkRequestImpl::AppendChunk(const void* data, unsigned long count) {
  char sizeLine[32];
  const int length = snprintf(sizeLine, sizeof sizeLine, "%lx\r\n", count);
  m_pendingBody.PushBack(sizeLine, static_cast<uint32_t>(length));
  m_pendingBody.PushBack(data, static_cast<uint32_t>(count));
  m_pendingBody.PushBack("\r\n", 2);
}

std::string HTTPUplinkRequestImpl::BuildRequestHead(const UrlParser& url) {
  return "POST " + url.GetFullPath() + " HTTP/1.1\r\n" +
         "Host: " + url.GetHost() + "\r\n" +
         "Transfer-Encoding: chunked\r\n"
         "Connection: close\r\n"
         "User-Agent: BrindleUplink/0\r\n"
         "Accept: */*\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "\r\n";
}

void HTTPUplinkRequestImpl::ReportProxyAuth(
    const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) {
  if (m_dataStream && !m_ended) m_dataStream->HTTPUplinkDataStreamNeedProxyAuth(challenges);
}

void HTTPUplinkRequestImpl::CloseDataStream(long code) {
  if (m_dataStream) m_dataStream->HTTPUplinkDataStreamClose(code);
  SetDataStream(nullptr);
}

void HTTPUplinkRequestImpl::OnHeadSent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  // No answer is awaited: the uplink stands once its head has left.
  m_connected = true;
  if (m_dataStream) m_dataStream->HTTPUplinkDataStreamConnect();
  DoSendContent();
}

void HTTPUplinkRequestImpl::OnStopped() {
  PostStep([this] { DoSendContent(); });
}

void HTTPUplinkRequestImpl::DoSendContent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended) return;
  if (IsStopped() || (m_connected && (!m_socket || !m_socket->IsConnected()))) {
    ReportEnd(SocketErrorCode::ERR_DISCONNECTED);
    return;
  }
  // Without a connection a finishing request has nothing to wait for.
  if (!m_connected && m_finishing) {
    StopConnection();
    return;
  }
  // A notice that came before the head left waits for the first pass.
  if (!m_connected || m_sending) return;

  if (m_dataStream && m_dataStream->HTTPUplinkDataStreamHasDataAvailable()) {
    if (m_readBuffer.empty()) m_readBuffer.resize(kReadBufferSize);
    const unsigned long count = m_dataStream->HTTPUplinkDataStreamRead(m_readBuffer.data(), kReadBufferSize);
    if (count > 0) AppendChunk(m_readBuffer.data(), count);
  }
  // Whatever a partial send left in flight goes before newer chunks.
  if (m_inFlightIterator.IsEnd() && !m_pendingBody.IsEmpty()) {
    m_inFlightBody.Clear();
    m_inFlightBody.Swap(m_pendingBody);
    m_inFlightIterator = m_inFlightBody.GetIterator();
  }
  if (m_inFlightIterator.IsEnd()) {
    if (m_finishing) CloseWhenSent();
    return;
  }
  // The read may have run a callback that stopped the tunnel.
  if (IsStopped()) {
    ReportEnd(SocketErrorCode::ERR_DISCONNECTED);
    return;
  }
  m_sending = true;
  const long sent = m_socket->Send(m_inFlightIterator, m_inFlightIterator.GetRemainSize(),
                                   NewCallback([this](long r) { OnSendContentCompleted(r); }));
  if (sent != SocketErrorCode::ERR_IO_PENDING) OnSendContentCompleted(sent);
}

void HTTPUplinkRequestImpl::OnSendContentCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_sending = false;
  if (m_ended) return;
  if (result <= 0) {
    ReportEnd(result);
    return;
  }
  PostStep([this] { DoSendContent(); });
}

}  // namespace quorvex
