#pragma once

// Plain-socket HTTP helpers for tests (and benchmarks) that play a client of
// a loopback server: connecting, sending, reading to the server's close, one
// request with its whole answer, splitting a loopback URL; and a listener that only counts the
// connections it gets. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A TCP connection to 127.0.0.1:port from the local address source (network
// order; INADDR_ANY lets the system choose); -1 when it cannot be made. A
// receiveBuffer above 0 sets the socket's receive buffer before connecting.
inline int ConnectLoopbackFrom(in_addr_t source, unsigned short port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = source;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if ((source != htonl(INADDR_ANY) && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int ConnectLoopback(unsigned short port, int receiveBuffer = 0) {
  return ConnectLoopbackFrom(htonl(INADDR_ANY), port, receiveBuffer);
}

// Sends all of data, blocking; false when the connection fails first.
inline bool SendAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (an end or a reset), appending what comes to
// received (when given); false on a time-out or another error first.
inline bool ReadUntilClosed(int fd, std::string* received, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    if (received) received->append(buffer.data(), static_cast<size_t>(n));
  }
}

// Sends request to 127.0.0.1:port from the local address source (as
// ConnectLoopbackFrom) and reads until the server closes. closed tells
// whether it did within timeoutMs.
inline std::string FetchLoopbackFrom(in_addr_t source, unsigned short port, const std::string& request,
                                     bool* closed = nullptr, int timeoutMs = 60000) {
  if (closed) *closed = false;
  std::string answer;
  const int fd = ConnectLoopbackFrom(source, port);
  if (fd < 0) return answer;
  // A server may answer and close before taking the whole request.
  SendAll(fd, request);
  const bool ended = ReadUntilClosed(fd, &answer, timeoutMs);
  if (closed) *closed = ended;
  close(fd);
  return answer;
}

inline std::string FetchLoopback(unsigned short port, const std::string& request, bool* closed = nullptr,
                                 int timeoutMs = 60000) {
  return FetchLoopbackFrom(htonl(INADDR_ANY), port, request, closed, timeoutMs);
}

inline std::string HeadOfAnswer(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

inline std::string BodyOfAnswer(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The port and request target of a URL on 127.0.0.1, as the local servers
// hand them out; false for any other URL.
inline bool SplitLoopbackUrl(const std::string& url, unsigned short* port, std::string* target) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  *port = static_cast<unsigned short>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  *target = url.substr(slash);
  return true;
}

// Listens on 127.0.0.1 and closes every connection at once, counting them.
class CountingListener {
 public:
  CountingListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
           getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && listen(m_fd, 16) == 0;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      while (!m_stop) {
        pollfd entry = {m_fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        close(client);
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          ++m_connections;
        }
        m_arrived.notify_all();
      }
    });
  }
  ~CountingListener() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool Ok() const { return m_ok; }
  unsigned short Port() const { return m_port; }
  int Connections() const { return m_connections.load(); }
  // Waits until at least count connections have come; the bound only a
  // hang reaches.
  bool WaitForConnections(int count, int timeoutMs = 60000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_connections.load() >= count; });
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::thread m_thread;
};

}  // namespace testing_support
