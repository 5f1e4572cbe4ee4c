#pragma once

// Shared by the protocol tests: a socket stream over one end of a socket
// pair, a raw peer on the other end that speaks the packet format as written
// here (independently of the packet layer), and waiting helpers.

#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/thread/WaitableEvent.h"
#include "protocol/RepContext.h"
#include "protocol/RepSession.h"
#include "testing/process/SocketTestSupport.h"

namespace quorvex {
namespace protocol_test {

constexpr int kTimeoutMs = 60000;

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Lower-case hex digits, two a byte.
inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Every byte of the stream, left in place.
inline Bytes StreamBytes(BlockStream& stream) {
  Bytes out(stream.GetSize());
  BlockStream::Iterator it = stream.GetIterator();
  it.PeekData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// Message header: uint32 object id, uint8 kind.
inline Bytes Header(uint32_t objectId, uint8_t kind) {
  Bytes out;
  PutU32(out, objectId);
  out.push_back(kind);
  return out;
}

// Compresses messages with zlib directly, the way a peer's channel does.
class PeerDeflater {
 public:
  PeerDeflater() { deflateInit(&m_z, Z_DEFAULT_COMPRESSION); }
  ~PeerDeflater() { deflateEnd(&m_z); }
  PeerDeflater(const PeerDeflater&) = delete;
  PeerDeflater& operator=(const PeerDeflater&) = delete;

  // One record: uint32 length, then the message.
  void Record(const Bytes& message) {
    Bytes record;
    PutU32(record, static_cast<uint32_t>(message.size()));
    record.insert(record.end(), message.begin(), message.end());
    Feed(record, Z_NO_FLUSH);
  }
  void Raw(const Bytes& bytes) { Feed(bytes, Z_NO_FLUSH); }
  // What the compressor gave out since the last flush.
  Bytes Flush(int mode = Z_SYNC_FLUSH) {
    Feed({}, mode);
    Bytes out;
    out.swap(m_out);
    return out;
  }

 private:
  void Feed(const Bytes& in, int flush) {
    m_z.next_in = const_cast<uint8_t*>(in.data());
    m_z.avail_in = static_cast<uInt>(in.size());
    uint8_t buffer[8192];
    do {
      m_z.next_out = buffer;
      m_z.avail_out = sizeof(buffer);
      deflate(&m_z, flush);
      m_out.insert(m_out.end(), buffer, buffer + (sizeof(buffer) - m_z.avail_out));
    } while (m_z.avail_out == 0);
  }
  z_stream m_z{};
  Bytes m_out;
};

// Runs function on the thread and waits for it.
inline bool RunOn(SocketThread* thread, std::function<void()> function) {
  return testing_support::RunOnLoop(thread, std::move(function), kTimeoutMs);
}

// Everything posted to the thread before, and what that posted in turn (a
// few rounds deep), has run.
inline bool Drain(SocketThread* thread) {
  for (int i = 0; i < 4; ++i) {
    if (!RunOn(thread, [] {})) return false;
  }
  return true;
}

// A stream over an already connected descriptor.
class PairStream : public SocketStream {
 public:
  static SmartPointer<SocketStream> Make(int fd, SocketThread* thread) {
    Socket socket(fd);
    return SmartPointer<SocketStream>(new PairStream(socket, thread));
  }

 private:
  PairStream(Socket& socket, SocketThread* thread) : SocketStream(socket, thread, STATE_CONNECTED) {}
};

// The far end of a socket pair, driven by the test with blocking, time-limited
// calls.
class RawPeer {
 public:
  explicit RawPeer(int fd) : m_fd(fd) {}
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  int fd() const { return m_fd; }

  bool Write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or false on time-out or end of stream.
  bool ReadExact(size_t n, Bytes& out, int timeoutMs = kTimeoutMs) {
    out.resize(n);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      ssize_t got = recv(m_fd, out.data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // True when the other side closed the connection within the time-out.
  bool WaitForEnd(int timeoutMs = kTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t scratch[4096];
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      ssize_t got = recv(m_fd, scratch, sizeof(scratch), 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

  // Nothing arrives within ms.
  bool Quiet(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  struct Packet {
    uint32_t word0 = 0;
    uint32_t length = 0;
    uint32_t channel = 0;
    bool last = false;
    bool hasSequence = false;
    bool hasAck = false;
    bool hasTimestamp = false;
    uint16_t sequence = 0;
    uint16_t ack = 0;
    Bytes raw;      // whole packet
    Bytes payload;  // after the header
  };

  // One packet as the wire format describes it: word 0 (length in bits 0-15,
  // channel 16-20, last 21, sequence 22, ack 23, timestamp 24), word 1
  // (sequence, acknowledgement), optional timestamp, payload.
  bool ReadPacket(Packet& packet, int timeoutMs = kTimeoutMs) {
    Bytes head;
    if (!ReadExact(8, head, timeoutMs)) return false;
    packet.word0 = GetU32(head.data());
    uint32_t word1 = GetU32(head.data() + 4);
    packet.length = packet.word0 & 0xFFFF;
    packet.channel = (packet.word0 >> 16) & 0x1F;
    packet.last = packet.word0 >> 21 & 1;
    packet.hasSequence = packet.word0 >> 22 & 1;
    packet.hasAck = packet.word0 >> 23 & 1;
    packet.hasTimestamp = packet.word0 >> 24 & 1;
    packet.sequence = static_cast<uint16_t>(word1);
    packet.ack = static_cast<uint16_t>(word1 >> 16);
    uint32_t header = packet.hasTimestamp ? 12 : 8;
    if (packet.length < header) return false;
    Bytes rest;
    if (!ReadExact(packet.length - 8, rest, timeoutMs)) return false;
    packet.raw = Concat({head, rest});
    packet.payload.assign(packet.raw.begin() + header, packet.raw.end());
    return true;
  }

  // Reads packets until a whole message of any channel has arrived; the
  // channel is returned in channel. Payloads of other channels are kept for
  // later calls.
  bool ReadMessage(Bytes& message, uint32_t* channel = nullptr, int timeoutMs = kTimeoutMs) {
    for (;;) {
      Packet packet;
      if (!ReadPacket(packet, timeoutMs)) return false;
      packets.push_back(packet);
      Bytes& partial = m_partial[packet.channel];
      partial.insert(partial.end(), packet.payload.begin(), packet.payload.end());
      if (packet.last) {
        message.swap(partial);
        partial.clear();
        if (channel) *channel = packet.channel;
        return true;
      }
    }
  }

  // Every packet ReadMessage has read, in order.
  std::vector<Packet> packets;

 private:
  int m_fd;
  Bytes m_partial[32];
};

inline uint32_t Word0(uint32_t length, uint32_t channel, bool last, bool sequence = true, bool ack = true,
                      bool timestamp = false) {
  return length | channel << 16 | (last ? 1u << 21 : 0) | (sequence ? 1u << 22 : 0) | (ack ? 1u << 23 : 0) |
         (timestamp ? 1u << 24 : 0);
}

// A packet as the peer would send it.
inline Bytes MakePacket(uint32_t channel, bool last, uint16_t sequence, uint16_t ack, const Bytes& payload) {
  Bytes out;
  PutU32(out, Word0(static_cast<uint32_t>(payload.size()) + 8, channel, last));
  PutU16(out, sequence);
  PutU16(out, ack);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Makes a connected pair: the stream side on thread, the raw side for the
// test.
inline bool MakePair(SocketThread* thread, SmartPointer<SocketStream>& stream, std::unique_ptr<RawPeer>& peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  stream = PairStream::Make(fds[0], thread);
  peer = std::make_unique<RawPeer>(fds[1]);
  return true;
}

// Waits on a condition that callbacks on other threads change.
class Waiter {
 public:
  template <class F>
  void Update(F&& change) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      change();
    }
    m_cond.notify_all();
  }
  template <class P>
  bool WaitUntil(P&& predicate, int timeoutMs = kTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
  }
  std::mutex& mutex() { return m_mutex; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// Stops the protocol thread once every test of the program has run, so that
// nothing runs on it during process exit.
class ProtocolThreadEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { RepSession::SetDefaultThreadForTesting(nullptr); }
};

// The object-context channel's key, for tests that play a context's part on
// an object (or an object's part on a context) directly.
struct ChannelKeySource : quorvex::RepContext {
  using quorvex::RepContext::ChannelKey;
};
inline quorvex::RepObjectChannelKey Key() { return ChannelKeySource::ChannelKey(); }

}  // namespace protocol_test
}  // namespace quorvex
