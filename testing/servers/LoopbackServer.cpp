/*
 * Runs a server program as a child process and polls its loopback ports until they accept
 * connections. m_running is set as soon as the process has started, and Stop acts only while it is
 * set, so Stop can be called twice, or before Start. The static helpers get a port by binding to
 * port 0 and reading back the system's choice: one closes the socket and returns the bare number,
 * another keeps it listening.
 */
#include "testing/servers/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

bool LoopbackServer::Start(const std::vector<std::string>& argv,
                           const std::vector<unsigned short>& ports, int readyMs) {
  Stop();
  if (!m_process.Start(argv, ChildProcess::kDiscardAll)) return false;
  m_running = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyMs);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ready = true;
    // Once a port refuses, the && skips the rest of this round. An empty list counts as ready at
    // once.
    for (unsigned short port : ports) ready = ready && CanConnect(port);
    if (ready) return true;
    // Waits a little for the program's end, which would make it pointless to
    // keep trying.
    if (m_process.WaitForExit(10)) break;
  }
  // Reached when the program ended or time ran out: no signal and no grace, so the failed start
  // costs no further wait.
  Stop(0, 0);
  return false;
}

void LoopbackServer::Stop(int stopSignal, int graceMs) {
  if (!m_running) return;
  m_running = false;
  if (stopSignal != 0) m_process.Signal(stopSignal);
  m_process.Stop(graceMs);
}

unsigned short LoopbackServer::FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  // sin_port is still 0 here, which lets the system choose. After close nothing reserves the
  // number, so a caller must be ready for its server to lose it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool LoopbackServer::CanConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

int LoopbackServer::ListenOnLoopback(int backlog, unsigned short& port) {
  port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace testing_support
