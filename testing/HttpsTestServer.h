#pragma once

// Runs testing/peers/https_test_server.py with Debian's python3 for the
// length of a test. Header-only, like TestCertificates.h.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

class HttpsTestServer {
 public:
  HttpsTestServer() = default;
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer() { Stop(); }

  // Starts the server (HTTPS too when cert and key are given) and waits up
  // to 10 s for its port line. routes: the JSON routes file (may not exist
  // yet). The server ends itself after limitSeconds.
  bool Start(const std::string& cert = "", const std::string& key = "",
             const std::string& routes = "", int limitSeconds = 60) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TALVO_SOURCE_DIR "/testing/peers/https_test_server.py",
                                     "--limit", std::to_string(limitSeconds)};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    if (!routes.empty()) argv.insert(argv.end(), {"--routes", routes});
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    // Built before fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    if (m_pid < 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd = {out[0], POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    return sscanf(line.c_str(), "{\"http_port\": %d, \"https_port\": %d}", &m_httpPort,
                  &m_httpsPort) == 2 &&
           m_httpPort > 0;
  }

  // Closes the server's stdin (it exits at once) and reaps it.
  void Stop() {
    if (m_stdin >= 0) {
      close(m_stdin);
      m_stdin = -1;
    }
    if (m_pid <= 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        break;
      }
      poll(nullptr, 0, 10);
    }
    m_pid = -1;
  }

  int httpPort() const { return m_httpPort; }
  int httpsPort() const { return m_httpsPort; }
  std::string HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
  }
  std::string HttpsUrl(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(m_httpsPort) + path;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_httpPort = 0;
  int m_httpsPort = 0;
};

}  // namespace testing_support
