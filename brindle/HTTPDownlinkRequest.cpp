/*
 * Receives the body of one long-running GET response and hands its bytes to a data stream. Once
 * the shared base has connected and sent the head, DoReceive loops over Recv, and ProcessReceived
 * first splits off the response head, then passes the body on, either raw or unwrapped by
 * ParseChunks. m_unconsumed counts the valid bytes at the front of the one buffer, and the parser
 * state outlives a receive, so a head, size line or chunk may be split anywhere. A full data
 * stream halts the loop until ResumeReceive; an end goes through ReportEnd, which closes and
 * releases the data stream.
 */
#include "brindle/HTTPDownlinkRequest.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "base/net/HttpHeader.h"
#include "base/net/SocketErrorCode.h"

namespace quorvex {

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr char kLineEnd[] = "\r\n";

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The size at the start of a size line: leading white space skipped, hex
// digits up to the first other character (a chunk extension is ignored).
// False without a digit or for a size beyond 32 bits.
bool ParseChunkSize(const uint8_t* line, size_t length, uint32_t* size) {
  size_t i = 0;
  while (i < length && IsBlank(line[i])) ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < length; ++i, ++digits) {
    const int digit = HexDigit(line[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after every digit, so the 64-bit value cannot overflow however long the line is:
    // ffffffff passes as 4294967295, while 100000000 fails at its ninth digit. A line such as 1a;x
    // gives 26.
    if (value > UINT32_MAX) return false;
  }
  if (digits == 0) return false;
  *size = static_cast<uint32_t>(value);
  return true;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

SmartPointer<HTTPDownlinkRequest> HTTPDownlinkRequest::Create() {
  return SmartPointer<HTTPDownlinkRequest>(new HTTPDownlinkRequestImpl());
}

HTTPDownlinkRequestImpl::HTTPDownlinkRequestImpl()
    : HTTPTunnelRequestBase(
          "ERROR! Not yet implement HTTP request via Proxy in HTTPDownlinkRequestImpl. Abort.") {}

// Covers a request that never reported an end, such as one never started; after CloseDataStream
// the pointer is already null.
HTTPDownlinkRequestImpl::~HTTPDownlinkRequestImpl() {
  if (m_dataStream) m_dataStream->HTTPDownlinkDataStreamRelease();
}

void HTTPDownlinkRequestImpl::SetDataStream(HTTPDownlinkDataStream* dataStream) {
  // The new reference is taken before the old one goes, so setting the same data stream again
  // cannot drop its last reference.
  if (dataStream) dataStream->HTTPDownlinkDataStreamAddRef();
  HTTPDownlinkDataStream* previous = m_dataStream;
  m_dataStream = dataStream;
  if (previous) previous->HTTPDownlinkDataStreamRelease();
}

bool HTTPDownlinkRequestImpl::Start() {
  // Once started, the data stream is the socket thread's to drop.
  return !IsStarted() && StartConnection(m_dataStream != nullptr);
}

bool HTTPDownlinkRequestImpl::Stop() { return StopConnection(); }

void HTTPDownlinkRequestImpl::ResumeReceive() {
  if (!IsStarted()) return;
  PostStep([this] {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    // Paused means no Recv is pending, so starting the loop here cannot lead to two receives into
    // one buffer. Of two resumes posted in a row, the second finds the flag cleared and does
    // nothing.
    if (!m_receivePaused || m_ended) return;
    m_receivePaused = false;
    DoReceive();
  });
}

std::string HTTPDownlinkRequestImpl::BuildRequestHead(const UrlParser& url) {
  return "GET " + url.GetFullPath() + " HTTP/1.1\r\n" +
         "Host: " + url.GetHost() + "\r\n" +
         "Connection: keep-alive\r\n"
         "User-Agent: BrindleDownlink/0\r\n"
         "Accept: */*\r\n"
         "X-Transfer-Encoding: chunked\r\n"
         "\r\n";
}

void HTTPDownlinkRequestImpl::ReportProxyAuth(
    const std::vector<ProxySocketStream::ProxyAuthRequest>& challenges) {
  if (m_dataStream && !m_ended) m_dataStream->HTTPDownlinkDataStreamNeedProxyAuth(challenges);
}

// The end code has to go out before the pointer is cleared; later calls to Deliver or
// ReportProxyAuth then find no data stream.
void HTTPDownlinkRequestImpl::CloseDataStream(long code) {
  if (m_dataStream) m_dataStream->HTTPDownlinkDataStreamClose(code);
  SetDataStream(nullptr);
}

void HTTPDownlinkRequestImpl::OnHeadSent() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence); DoReceive(); }

void HTTPDownlinkRequestImpl::DoReceive() {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  while (!m_ended) {
    if (IsStopped()) {
      ReportEnd(SocketErrorCode::ERR_SHUTDOWN);
      return;
    }
    if (!m_socket || !m_socket->IsConnected()) {
      ReportEnd(SocketErrorCode::ERR_DISCONNECTED);
      return;
    }
    // Asked only before a receive: bytes already read are delivered whole, so the data stream can
    // go past its limit by what one receive brings.
    if (m_dataStream && m_dataStream->HTTPDownlinkDataStreamIsFull()) {
      m_receivePaused = true;
      return;
    }
    // Sized once and never resized afterwards, so the pointer given to a pending Recv stays valid.
    // ProcessReceived ends the request when the buffer is full, so there is room left here.
    if (m_buffer.empty()) m_buffer.resize(kReceiveBufferSize);
    const long received =
        m_socket->Recv(m_buffer.data() + m_unconsumed, m_buffer.size() - m_unconsumed,
                       NewCallback([this](long r) { OnReceiveCompleted(r); }));
    if (received == SocketErrorCode::ERR_IO_PENDING) return;
    if (received <= 0) {
      ReportEnd(received == 0 ? SocketErrorCode::ERR_DISCONNECTED : received);
      return;
    }
    // Data that came at once is handled in this loop instead of by recursion; only a pending
    // receive continues in OnReceiveCompleted.
    if (!ProcessReceived(static_cast<size_t>(received))) return;
  }
}

void HTTPDownlinkRequestImpl::OnReceiveCompleted(long result) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  if (m_ended) return;
  if (result <= 0) {
    ReportEnd(result == 0 ? SocketErrorCode::ERR_DISCONNECTED : result);
    return;
  }
  if (!ProcessReceived(static_cast<size_t>(result))) return;
  DoReceive();
}

bool HTTPDownlinkRequestImpl::ProcessReceived(size_t received) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  m_unconsumed += received;
  if (!m_headReceived) {
    // The search starts at the front of the buffer each time, so a blank line split between two
    // receives is still found.
    const void* end = memmem(m_buffer.data(), m_unconsumed, kHeadEnd, 4);
    if (!end) {
      // A head that fills the whole buffer cannot be completed.
      if (m_unconsumed >= m_buffer.size()) {
        ReportEnd(SocketErrorCode::ERR_FAILED);
        return false;
      }
      return true;
    }
    const size_t headLength = static_cast<const uint8_t*>(end) - m_buffer.data() + 4;
    if (!ProcessHead(headLength)) return false;
  }
  // Without chunked framing nothing has to be kept back, and the buffer is empty again after each
  // receive.
  if (!m_chunked) {
    if (m_unconsumed > 0) Deliver(m_buffer.data(), m_unconsumed);
    m_unconsumed = 0;
    return !m_ended;
  }
  size_t consumed = 0;
  if (!ParseChunks(consumed)) {
    ReportEnd(SocketErrorCode::ERR_FAILED);
    return false;
  }
  // Delivering can end the request from within the data stream's call; the rest of the buffer is
  // then of no use.
  if (m_ended) return false;
  // The unfinished rest moves to the front, where the next receive appends to it and the parser
  // starts again.
  memmove(m_buffer.data(), m_buffer.data() + consumed, m_unconsumed - consumed);
  m_unconsumed -= consumed;
  // A size line as long as the buffer never ends.
  if (m_unconsumed >= m_buffer.size()) {
    ReportEnd(SocketErrorCode::ERR_FAILED);
    return false;
  }
  return true;
}

bool HTTPDownlinkRequestImpl::ProcessHead(size_t headLength) {
  HttpResponseHeader response;
  response.FromString(std::string(reinterpret_cast<const char*>(m_buffer.data()), headLength));
  // Body bytes that came with the head move to the front: with 150 bytes held and a head of 120,
  // 30 remain and are parsed as body in the same pass.
  memmove(m_buffer.data(), m_buffer.data() + headLength, m_unconsumed - headLength);
  m_unconsumed -= headLength;
  m_headReceived = true;
  // Anything but 200 is the tunnel server (or something in its place)
  // refusing the tunnel.
  if (response.GetStatusCode() != 200) {
    ReportEnd(SocketErrorCode::ERR_FAILED);
    return false;
  }
  const std::string host = response.QueryHeader("X-Host");
  if (!host.empty()) {
    HostAddr address;
    address.FromString(TrimRight(host));
    // Reported before the connect below, so the peer address is already known when the data stream
    // learns that the tunnel is up.
    if (!address.IsEmpty() && m_dataStream) m_dataStream->HTTPDownlinkDataStreamUpdatePeerAddr(address);
  }
  // The whole value must be chunked, in any letter case; with another value the body is passed on
  // as it comes.
  m_chunked = strcasecmp(TrimRight(response.QueryHeader("Transfer-Encoding")).c_str(), "chunked") == 0;
  if (m_dataStream) m_dataStream->HTTPDownlinkDataStreamConnect();
  return !m_ended;
}

// Walks size line, data and closing line end in turn. For 5, CRLF, hello, CRLF the position goes
// 3, 8, 10. If only 5, CRLF, hel has come, three bytes are delivered, m_chunkRemaining is 2,
// consumed is 6, and the next call goes on in CHUNK_DATA. On false, consumed is not to be used.
bool HTTPDownlinkRequestImpl::ParseChunks(size_t& consumed) {
  const uint8_t* buffer = m_buffer.data();
  size_t position = 0;
  while (position < m_unconsumed && !m_ended) {
    switch (m_chunkState) {
      case CHUNK_SIZE_LINE: {
        const void* lineEnd = memmem(buffer + position, m_unconsumed - position, kLineEnd, 2);
        if (!lineEnd) {
          consumed = position;
          return true;
        }
        const size_t length = static_cast<const uint8_t*>(lineEnd) - (buffer + position);
        if (!ParseChunkSize(buffer + position, length, &m_chunkRemaining)) return false;
        position += length + 2;
        m_chunkState = CHUNK_DATA;
        break;
      }
      case CHUNK_DATA: {
        const size_t take = std::min<size_t>(m_unconsumed - position, m_chunkRemaining);
        if (take > 0) {
          Deliver(buffer + position, take);
          position += take;
          m_chunkRemaining -= static_cast<uint32_t>(take);
        }
        // The chunk goes on in a later receive. With a size of 0 there is nothing to wait for, and
        // the state moves straight on to the closing line end.
        if (m_chunkRemaining > 0) {
          consumed = position;
          return true;
        }
        m_chunkState = CHUNK_DATA_END;
        break;
      }
      case CHUNK_DATA_END:
        if (m_unconsumed - position < 2) {
          consumed = position;
          return true;
        }
        if (buffer[position] != '\r' || buffer[position + 1] != '\n') return false;
        position += 2;
        m_chunkState = CHUNK_SIZE_LINE;
        break;
    }
  }
  consumed = position;
  return true;
}

void HTTPDownlinkRequestImpl::Deliver(const uint8_t* data, size_t length) {
  if (m_dataStream && !m_ended) m_dataStream->HTTPDownlinkDataStreamWrite(data, length);
}

bool HTTPDownlinkRequestImpl::ReceiveForTesting(const void* data, size_t length) {
  if (m_buffer.empty()) m_buffer.resize(kReceiveBufferSize);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Runs once even for length 0. Longer input is fed in slices that fit the free room, as separate
  // receives would bring it.
  do {
    if (m_ended) return false;
    const size_t take = std::min(length, m_buffer.size() - m_unconsumed);
    memcpy(m_buffer.data() + m_unconsumed, bytes, take);
    bytes += take;
    length -= take;
    if (!ProcessReceived(take)) return false;
  } while (length > 0);
  return !m_ended;
}

}  // namespace quorvex
