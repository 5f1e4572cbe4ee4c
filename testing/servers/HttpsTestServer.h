#pragma once

// Runs testing/peers/https_test_server.py with Debian's python3 for the
// length of a test.

#include <cstdio>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {

class HttpsTestServer {
 public:
  // Generous: a busy machine can take many seconds to start Python.
  static constexpr int kStartMs = 60000;

  HttpsTestServer() = default;
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer() { Stop(); }

  // Starts the server (HTTPS too when cert and key are given) and waits up
  // to kStartMs for its port line. routes: the JSON routes file (may not exist
  // yet). The server lives until Stop or the end of this process (its stdin
  // closes), however long the test takes; limitSeconds only bounds how long
  // a "hold_until" answer waits for its release file. log: a file that gets
  // one "METHOD PATH" line per request (none when empty).
  bool Start(const std::string& cert = "", const std::string& key = "",
             const std::string& routes = "", int limitSeconds = 60, const std::string& log = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testing_support::SourcePath("/testing/peers/https_test_server.py"),
                                     "--limit", std::to_string(limitSeconds)};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    if (!routes.empty()) argv.insert(argv.end(), {"--routes", routes});
    if (!log.empty()) argv.insert(argv.end(), {"--log", log});
    if (!m_process.Start(argv) ||
        !m_process.ReadUntil([this] { return !m_process.Lines().empty(); }, kStartMs)) {
      return false;
    }
    // Only the port line is read; the server writes nothing else to stdout.
    m_process.CloseOutput();
    return sscanf(m_process.Lines()[0].c_str(), "{\"http_port\": %d, \"https_port\": %d}",
                  &m_httpPort, &m_httpsPort) == 2 &&
           m_httpPort > 0;
  }

  // Closes the server's stdin (it exits at once) and reaps it.
  void Stop() { m_process.Stop(); }

  int httpPort() const { return m_httpPort; }
  int httpsPort() const { return m_httpsPort; }
  std::string HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
  }
  std::string HttpsUrl(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(m_httpsPort) + path;
  }

 private:
  ChildProcess m_process;
  int m_httpPort = 0;
  int m_httpsPort = 0;
};

}  // namespace testing_support
