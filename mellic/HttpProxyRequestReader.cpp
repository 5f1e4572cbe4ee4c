#include "mellic/HttpProxyRequestReader.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "mellic/HttpProxy.h"
#include "mellic/HttpProxyHeads.h"

namespace quorvex {

HttpProxyRequestReader::HttpProxyRequestReader(Delegate& delegate, HttpProxyExchange& exchange)
    : m_delegate(delegate), m_exchange(exchange) {}

void HttpProxyRequestReader::Begin() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  m_readBuffer.resize(kHeadReadSize);
  Read();
}

SocketStreamCallback HttpProxyRequestReader::ReadCallback() {
  return [hold = m_delegate.Hold(), this](SocketStream*, long count) { OnClientRead(count); };
}

// A result that came at once goes on as a step of its own, so that steps
// never nest.
void HttpProxyRequestReader::PostRead(long count) {
  HttpProxy::GetThread()->PostClosure(FROM_HERE,
                                      [hold = m_delegate.Hold(), this, count] { OnClientRead(count); });
}

void HttpProxyRequestReader::Read() {
  HttpProxy::GetThread()->PostClosure(FROM_HERE, [hold = m_delegate.Hold(), this] { DoRead(); });
}

void HttpProxyRequestReader::DoRead() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  SocketStream* client = m_delegate.Client();
  if (m_delegate.GetState() != kReadingRequest || !client) return;
  std::string& text = m_exchange.requestText;
  // A body's bytes are held all at once before it is read, so that many
  // channels cannot each hold a fraction of a body while none can finish.
  const uint64_t request =
      std::max<uint64_t>(text.size(), m_exchange.requestHeadSize + m_exchange.requestBodyLength);
  if (!m_delegate.ReserveMore(request - text.size() + kHeadReadSize,
                              [hold = m_delegate.Hold(), this] { DoRead(); })) {
    return;
  }
  if (m_exchange.requestHeadSize > 0) text.reserve(static_cast<size_t>(request) + kHeadReadSize);
  const long result = client->Recv(m_readBuffer.data(), m_readBuffer.size(), ReadCallback());
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  if (result > 0) {
    PostRead(result);
  } else {
    m_delegate.Fail();
  }
}

void HttpProxyRequestReader::OnClientRead(long count) {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  const State state = m_delegate.GetState();
  if (state == kDrainingClient) {
    m_drained += count > 0 ? static_cast<uint64_t>(count) : 0;
    if (count < 1 || m_drained > kMaxDrainBytes) {
      m_delegate.OnDrained();
    } else {
      ReadDrain();
    }
    return;
  }
  if (count < 1) {
    // A client the channel let go (a detached body, a shutdown) ends
    // nothing more.
    if (!m_delegate.Client()) return;
    if (IsWaitingForUpstream(state)) {
      DebugStringPrintf("[HttpProxyChannel] the client left while its request waited for upstream: closing");
    }
    m_delegate.Fail();
    return;
  }
  if (state == kReadingRequest) {
    OnRequestBytes(count);
  } else if (IsWaitingForUpstream(state)) {
    WatchClient();
  } else if (state == kSendingRefusal) {
    // The drain reads on once the answer went out.
    m_drained += static_cast<uint64_t>(count);
  }
}

void HttpProxyRequestReader::OnRequestBytes(long count) {
  m_delegate.OnRequestProgress();
  std::string& text = m_exchange.requestText;
  const size_t before = text.size();
  text.append(reinterpret_cast<const char*>(m_readBuffer.data()), static_cast<size_t>(count));
  if (m_exchange.requestHeadSize == 0) {
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = text.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (text.size() > kMaxHeadBytes) {
        m_delegate.Refuse(431, "request head too large");
      } else {
        Read();
      }
      return;
    }
    if (end + 4 > kMaxHeadBytes) {
      m_delegate.Refuse(431, "request head too large");
      return;
    }
    m_exchange.requestHeadSize = end + 4;
    ParseHead();
    return;
  }
  // Reading the request body.
  if (m_exchange.RequestBodySize() >= m_exchange.requestBodyLength) {
    OnWhole();
  } else {
    Read();
  }
}

void HttpProxyRequestReader::ParseHead() {
  HttpRequestHeader& request = m_exchange.request;
  const std::string head = m_exchange.requestText.substr(0, m_exchange.requestHeadSize);
  if (head.find('\0') != std::string::npos || !request.FromString(head)) {
    m_delegate.Refuse(400, "malformed request head");
    return;
  }
  const std::string method = request.GetRequestMethod();
  const std::string path = request.GetRequestPath();
  const std::string version = request.GetRequestVersion();
  if (!HttpProxyHeads::IsCleanHead(request) || method.empty() || path.empty() ||
      path.find(' ') != std::string::npos || version.rfind("HTTP/1.", 0) != 0 ||
      std::any_of(method.begin(), method.end(), [](char c) { return !HttpProxyHeads::IsTokenChar(c); })) {
    m_delegate.Refuse(400, "malformed request line or header");
    return;
  }
  if (HttpProxyHeads::CountHeaders(request, "Host") > 1 ||
      HttpProxyHeads::CountHeaders(request, "Content-Length") > 1) {
    m_delegate.Refuse(400, "repeated Host or Content-Length");
    return;
  }
  // The body is read whole before anything goes upstream, so that it is
  // forwarded (and resent on a retry) rather than lost.
  if (request.FindHeader("Transfer-Encoding") != request.GetHeaders().end()) {
    m_delegate.Refuse(411, "request body without Content-Length");
    return;
  }
  const std::string length = request.QueryHeader("Content-Length");
  if (request.FindHeader("Content-Length") != request.GetHeaders().end() &&
      !HttpProxyHeads::ParseUnsigned(length, &m_exchange.requestBodyLength)) {
    m_delegate.Refuse(400, "bad Content-Length");
    return;
  }
  if (m_exchange.requestBodyLength > kMaxRequestBodyBytes) {
    m_delegate.Refuse(413, "request body too large");
    return;
  }
  request.SetOriginal(request);
  if (m_exchange.RequestBodySize() >= m_exchange.requestBodyLength) {
    OnWhole();
    return;
  }
  // A client that waits for leave to send its body gets it here: the body
  // is needed before anything goes upstream.
  if (strcasecmp(request.QueryHeader("Expect").c_str(), "100-continue") == 0) m_delegate.SendContinue();
  Read();
}

void HttpProxyRequestReader::OnWhole() {
  // Bytes past the body (a pipelined request) are not served: every answer
  // ends the connection.
  m_exchange.requestText.resize(m_exchange.requestHeadSize + m_exchange.requestBodyLength);
  m_delegate.OnRequestRead();
}

void HttpProxyRequestReader::WatchClient() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  SocketStream* client = m_delegate.Client();
  if (!client || client->IsRecvBusy()) return;
  const long result = client->Recv(m_readBuffer.data(), m_readBuffer.size(), ReadCallback());
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  PostRead(result > 0 ? result : SocketErrorCode::ERR_DISCONNECTED);
}

void HttpProxyRequestReader::Drain() {
  QV_ASSERT_ON_SOCKET_THREAD(HttpProxy::GetThread());
  if (SocketStream* client = m_delegate.Client()) {
    const int handle = client->GetSocket().GetHandle();
    if (handle >= 0) ::shutdown(handle, SHUT_WR);
  }
  ReadDrain();
}

void HttpProxyRequestReader::ReadDrain() {
  SocketStream* client = m_delegate.Client();
  if (!client) {
    m_delegate.Fail();
    return;
  }
  // A read the watch left pending goes on as the drain's.
  if (client->IsRecvBusy()) return;
  const long result = client->Recv(m_readBuffer.data(), m_readBuffer.size(), ReadCallback());
  if (result == SocketErrorCode::ERR_IO_PENDING) return;
  PostRead(result > 0 ? result : SocketErrorCode::ERR_DISCONNECTED);
}

}  // namespace quorvex
