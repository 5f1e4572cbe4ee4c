#pragma once

// Runs the independent rendering-server peer (testing/peers/render_peer.py)
// as a child process: JSON commands on its stdin, JSON events from its
// stdout, every wait bounded.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quorvex {
namespace replication_test {

class RenderPeerProcess {
 public:
  RenderPeerProcess() = default;
  ~RenderPeerProcess() { Stop(); }
  RenderPeerProcess(const RenderPeerProcess&) = delete;
  RenderPeerProcess& operator=(const RenderPeerProcess&) = delete;

  // Bounds every wait on the peer: only a hang reaches it, since a busy
  // machine can take many seconds to start Python or to answer.
  static constexpr int kPeerWaitMs = 60000;

  // Starts the peer with extra arguments; false when it does not report its
  // listening port in time.
  bool Start(const std::vector<std::string>& arguments, int timeoutMs = kPeerWaitMs) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string script = std::string(TALVO_SOURCE_DIR) + "/testing/peers/render_peer.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", "0", "--timeout", "600"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Built before the fork: the child of a threaded process only execs.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    std::string line;
    if (!WaitFor([](const std::string& l) { return l.find("\"event\":\"listening\"") != std::string::npos; },
                 &line, timeoutMs)) {
      return false;
    }
    m_port = IntField(line, "port");
    return m_port > 0;
  }

  // A blocking TCP connection to the peer, handed over as a descriptor.
  int Connect() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  bool Send(const std::string& json) {
    std::string line = json + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(m_stdin, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits for an event line (from the start of the output: lines already
  // read count) that satisfies predicate; returns it in found.
  bool WaitFor(const std::function<bool(const std::string&)>& predicate, std::string* found = nullptr,
               int timeoutMs = kPeerWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t checked = 0;
    for (;;) {
      for (; checked < m_lines.size(); ++checked) {
        if (predicate(m_lines[checked])) {
          if (found) *found = m_lines[checked];
          return true;
        }
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !ReadSome(left)) return false;
    }
  }

  // Every line holding all of the given fragments.
  std::vector<std::string> LinesWith(const std::vector<std::string>& fragments) const {
    std::vector<std::string> result;
    for (const std::string& line : m_lines) {
      bool all = true;
      for (const std::string& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) result.push_back(line);
    }
    return result;
  }

  bool WaitForCount(const std::vector<std::string>& fragments, size_t count, int timeoutMs = kPeerWaitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (LinesWith(fragments).size() >= count) return true;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !ReadSome(left)) return false;
    }
  }

  const std::vector<std::string>& Lines() const { return m_lines; }

  static long IntField(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + key.size() + 3, nullptr, 10);
  }

  void Stop() {
    if (m_stdin >= 0) {
      close(m_stdin);  // the peer exits at the end of its stdin
      m_stdin = -1;
    }
    if (m_pid > 0) {
      for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          m_pid = -1;
          break;
        }
        ReadSome(10);
      }
      if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
      }
    }
    if (m_stdout >= 0) {
      close(m_stdout);
      m_stdout = -1;
    }
  }

 private:
  // Reads what arrives within timeoutMs; false at the end of the output or
  // when nothing came.
  bool ReadSome(int timeoutMs) {
    if (m_stdout < 0) return false;
    pollfd p{m_stdout, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(m_stdout, buffer, sizeof(buffer));
    if (n <= 0) return false;
    m_partial.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1) {
      m_lines.push_back(m_partial.substr(start, end - start));
    }
    m_partial.erase(0, start);
    return true;
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_port = 0;
  std::string m_partial;
  std::vector<std::string> m_lines;
};

}  // namespace replication_test
}  // namespace quorvex
