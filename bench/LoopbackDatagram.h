#pragma once

// The reference of the input-event benches: a server's UDP port on loopback
// and a plain non-blocking UDP socket that sends the same datagram to it
// with one sendto.
//
// Threads: the bench's; owned by its setup, closes both sockets when it
// dies.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "base/net/SocketStream.h"
#include "base/task/SequenceChecker.h"

namespace bench_support {

class LoopbackDatagram {
 public:
  LoopbackDatagram() {
    m_sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_sink, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_sink, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_to = quorvex::SockAddr(0x7F000001ul, m_port);
  }
  ~LoopbackDatagram() {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    if (m_raw >= 0) close(m_raw);
    if (m_sink >= 0) close(m_sink);
  }
  LoopbackDatagram(const LoopbackDatagram&) = delete;
  LoopbackDatagram& operator=(const LoopbackDatagram&) = delete;

  // The server's port. Nothing reads it but ReceivedIs: the kernel drops
  // what overflows, for both senders alike.
  unsigned short Port() const { return m_port; }

  // The next datagram to reach the port within 10 s is bytes.
  bool ReceivedIs(const std::vector<uint8_t>& bytes) const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    pollfd entry{m_sink, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) return false;
    std::vector<uint8_t> received(4096);
    const ssize_t n = recv(m_sink, received.data(), received.size(), 0);
    return n >= 0 && std::vector<uint8_t>(received.begin(), received.begin() + n) == bytes;
  }

  // The reference's loop: bytes sent to the port with one sendto each.
  void SendEachIteration(benchmark::State& state, const std::vector<uint8_t>& bytes) const {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    for (auto _ : state) {
      benchmark::DoNotOptimize(
          ::sendto(m_raw, bytes.data(), bytes.size(), MSG_NOSIGNAL, m_to.GetSockAddr(), m_to.GetLength()));
    }
  }

 private:
  int m_sink = -1;
  int m_raw = -1;
  unsigned short m_port = 0;
  quorvex::SockAddr m_to;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace bench_support
