#pragma once

// What the replication benches share: the wire a sender writes for a list
// of messages, the compressed pieces on it, the raw-zlib reference that
// inflates them, a client socket context that receives the wire, and a
// loopback TCP pair to carry it.
// Header only; everything runs on the bench's thread unless it says so.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/net/Socket.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/TaskRunner.h"
#include "base/thread/WaitableEvent.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageController.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepPacketController.h"
#include "protocol/RepSession.h"
#include "protocol/RepSocketContext.h"
#include "testing/fakes/NullReplicationCallbacks.h"

namespace bench_support {

using Bytes = std::vector<uint8_t>;

// Sends everything queued through framer, packet by packet, and returns the
// wire bytes; appends them to out when given.
inline size_t DrainQueue(quorvex::RepPacketController* framer, quorvex::RepSendMessagePriorityQueue& queue,
                         Bytes* out) {
  using namespace quorvex;
  size_t wire = 0;
  while (SmartPointer<RepSendMessage> front = queue.Front()) {
    while (!front->IsSendEOD()) {
      SmartPointer<RepPacketController::RepSendPacket> packet(new RepPacketController::RepSendPacket(framer, front.get()));
      wire += packet->GetSize();
      if (out) out->insert(out->end(), packet->GetBuffer(), packet->GetBuffer() + packet->GetSize());
    }
    queue.PopFront();
  }
  return wire;
}

// Records the wire of messages sent through the priority queues (deflating
// channels 1 to 23 unless told not to compress), in batches as a replication
// interval sends them.
class WireRecorder {
 public:
  explicit WireRecorder(bool compress = true)
      : m_framer(new quorvex::RepPacketController(&m_client)), m_queue(32, compress ? 24 : 0) {}

  void Push(quorvex::SmartPointer<quorvex::RepSendMessage> message) { m_queue.PushBack(message); }
  // Sends the batch queued so far.
  void Drain() { DrainQueue(m_framer.get(), m_queue, &m_wire); }
  // Sends what is queued and hands over the whole wire.
  Bytes Take() {
    Drain();
    return std::move(m_wire);
  }

 private:
  testing_support::NullPacketControllerCallback m_client;
  quorvex::SmartPointer<quorvex::RepPacketController> m_framer;
  quorvex::RepSendMessagePriorityQueue m_queue;
  Bytes m_wire;
};

// One compressed piece on the wire: a deflated message's payload (past its
// length and type), its channel and the wire offset its last byte arrives
// at.
struct CompressedPiece {
  uint32_t channel;
  size_t end;
  Bytes bytes;
};

// Every compressed piece of a wire, in wire order.
inline std::vector<CompressedPiece> CompressedPieces(const Bytes& wire) {
  std::vector<CompressedPiece> result;
  Bytes partial[32];
  for (size_t at = 0; at + 8 <= wire.size();) {
    uint32_t word0;
    std::memcpy(&word0, wire.data() + at, 4);
    const uint32_t length = word0 & 0xFFFF;
    const uint32_t channel = word0 >> 16 & 31;
    partial[channel].insert(partial[channel].end(), wire.begin() + at + 8, wire.begin() + at + length);
    at += length;
    if (word0 & (1u << 21)) {
      Bytes& m = partial[channel];
      if (m.size() > 5 && m[4] == 5) result.push_back({channel, at, Bytes(m.begin() + 5, m.end())});
      m.clear();
    }
  }
  return result;
}

// The compressed pieces per channel, each channel's in order.
inline std::map<uint32_t, std::vector<Bytes>> CompressedChannels(const Bytes& wire) {
  std::map<uint32_t, std::vector<Bytes>> result;
  for (CompressedPiece& piece : CompressedPieces(wire)) result[piece.channel].push_back(std::move(piece.bytes));
  return result;
}

// The reference inflates the way the receive path does: raw deflate after
// each channel's two-byte stream header, without the running checksum (a
// channel's stream never ends, so it is never compared).
inline void InitRawInflate(z_stream& z) { inflateInit2(&z, -MAX_WBITS); }
constexpr size_t kStreamHeaderBytes = 2;

// The reference's work for one piece: raw inflate of all of it (after skip
// bytes) into out, reused for each output window; false on corrupt data
// (a reference that stopped early would do less work than the product).
inline bool InflatePiece(z_stream& z, const Bytes& piece, Bytes& out, size_t skip = 0) {
  if (piece.size() <= skip) return piece.size() == skip;
  z.next_in = const_cast<Bytef*>(piece.data() + skip);
  z.avail_in = static_cast<uInt>(piece.size() - skip);
  do {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    benchmark::DoNotOptimize(out.data());
  } while (z.avail_out == 0);
  return true;
}

// Raw inflate of every channel's pieces, one stream per channel.
inline bool InflateChannels(const std::map<uint32_t, std::vector<Bytes>>& channels, Bytes& out) {
  bool ok = true;
  for (const auto& [channel, pieces] : channels) {
    z_stream z{};
    InitRawInflate(z);
    bool first = true;
    for (const Bytes& piece : pieces) {
      ok = InflatePiece(z, piece, out, first ? kStreamHeaderBytes : 0) && ok;
      first = false;
    }
    inflateEnd(&z);
  }
  return ok;
}

// A client socket context without a connection, fed wire bytes directly.
inline quorvex::SmartPointer<quorvex::RepSocketContext> NewClientContext(bool noCompression = false) {
  return quorvex::SmartPointer<quorvex::RepSocketContext>(
      new quorvex::RepSocketContext(quorvex::RepContext::CONTEXT_TYPE_CLIENT, 10, noCompression));
}

inline bool ReceiveWire(quorvex::RepSocketContext* context, const Bytes& wire) {
  return context->GetMessageController()->GetPacketController()->ReceiveBytesForTesting(wire.data(), wire.size());
}

// Runs function on the socket thread and waits for it (bounded, by default
// far beyond any bench run); false when it did not run in time or the
// thread refused it.
inline bool RunOnThread(quorvex::SocketThread* thread, std::function<void()> function,
                        int timeoutMs = 600000) {
  auto done = std::make_shared<quorvex::WaitableEvent>(true);
  const bool posted = thread->PostClosure(FROM_HERE, [done, function = std::move(function)] {
    function();
    done->Set();
  });
  return posted && done->WaitForTimeout(static_cast<uint32_t>(timeoutMs));
}

// Waits until what was posted to the protocol thread before (a context's
// destruction) has run, so that its frees do not fall into a measurement.
inline void DrainProtocolThread() { RunOnThread(quorvex::RepSession::GetDefaultThread(), [] {}); }

// Longest a blocking call on a bench's loopback connection waits: a path
// that stops sending or reading ends the iteration as a short transfer
// rather than hanging the bench.
constexpr int kIoTimeoutMs = 60000;

inline void SetIoTimeout(int fd, int milliseconds) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A loopback TCP connection made with blocking calls: {ours, the peer's};
// blocking sends and receives on either end give up after kIoTimeoutMs.
// False when the connection was refused (no descriptor is left open).
inline bool TcpPair(int fds[2]) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  SetIoTimeout(listener, kIoTimeoutMs);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  fds[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  ok = ok && fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  fds[1] = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (ok && fds[1] >= 0) {
    SetIoTimeout(fds[0], kIoTimeoutMs);
    SetIoTimeout(fds[1], kIoTimeoutMs);
    return true;
  }
  if (fds[0] >= 0) close(fds[0]);
  return false;
}

// A socket stream over a descriptor that is already connected.
class ConnectedStream : public quorvex::SocketStream {
 public:
  static quorvex::SmartPointer<quorvex::SocketStream> Make(int fd, quorvex::SocketThread* thread) {
    quorvex::Socket socket(fd);
    return quorvex::SmartPointer<quorvex::SocketStream>(new ConnectedStream(socket, thread));
  }

 private:
  ConnectedStream(quorvex::Socket& socket, quorvex::SocketThread* thread)
      : quorvex::SocketStream(socket, thread, STATE_CONNECTED) {}
};

}  // namespace bench_support
