#pragma once
// Runs testing/peers/sync_peer.py (the sync and notification servers) over
// HTTPS with Debian's python3 for the length of a test, and sends it
// commands. Commands are answered in order, one JSON line each.

#include <cstdio>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {

class SyncPeerProcess {
 public:
  // Generous: a busy machine can take many seconds to start Python.
  static constexpr int kStartMs = 60000;
  static constexpr int kCommandMs = 60000;

  SyncPeerProcess() = default;
  SyncPeerProcess(const SyncPeerProcess&) = delete;
  SyncPeerProcess& operator=(const SyncPeerProcess&) = delete;
  ~SyncPeerProcess() { Stop(); }

  bool Start(const std::string& cert, const std::string& key, int limitSeconds = 3600) {
    std::vector<std::string> argv = {"/usr/bin/python3", testing_support::SourcePath("/testing/peers/sync_peer.py"),
                                     "--cert", cert, "--key", key, "--limit", std::to_string(limitSeconds)};
    if (!m_process.Start(argv) ||
        !m_process.ReadUntil([this] { return !m_process.Lines().empty(); }, kStartMs)) {
      return false;
    }
    return sscanf(m_process.Lines()[0].c_str(), "{\"port\": %d}", &m_port) == 1 && m_port > 0;
  }

  // Sends one JSON command line and returns the peer's answer line (empty on
  // a time-out).
  std::string Command(const std::string& json) {
    size_t before = m_process.Lines().size();
    if (!m_process.Write(json + "\n")) return std::string();
    if (!m_process.ReadUntil([&] { return m_process.Lines().size() > before; }, kCommandMs)) return std::string();
    return m_process.Lines()[before];
  }

  void Stop() { m_process.Stop(); }
  int port() const { return m_port; }
  // The base URL of both servers; "localhost" matches the test certificate.
  std::string BaseUrl() const { return "https://localhost:" + std::to_string(m_port); }

 private:
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace testing_support
