#pragma once

// Runs the independent rendering-server peer (testing/peers/render_peer.py)
// as a child process: JSON commands on its stdin, JSON events from its
// stdout, every wait bounded. Owned by the test on one thread; destroying it
// ends the peer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/process/ChildProcess.h"

namespace testing_support {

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
    std::vector<std::string> argv = {"/usr/bin/python3", testing_support::SourcePath("/testing/peers/render_peer.py"),
                                     "--port", "0", "--timeout", "600"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!m_process.Start(argv)) return false;
    std::string line;
    if (!WaitFor([](const std::string& l) { return l.find("\"event\":\"listening\"") != std::string::npos; },
                 &line, timeoutMs)) {
      return false;
    }
    m_port = IntField(line, "port");
    return m_port > 0;
  }

  // The peer as a plug-in host (--plugin-host): over TLS with the PEM
  // certificate and key when given (plain TCP without), asking for a fresh
  // TLS session in its acknowledgement when restartTls, with further
  // arguments after.
  bool StartPluginHost(const std::string& certificate, const std::string& key, bool restartTls,
                       const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {"--plugin-host"};
    if (!certificate.empty()) argv.insert(argv.end(), {"--tls-cert", certificate, "--tls-key", key});
    if (restartTls) argv.push_back("--restart-tls");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Start(argv);
  }

  int Port() const { return m_port; }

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

  bool Send(const std::string& json) { return m_process.Write(json + "\n"); }

  // Waits for an event line (from the start of the output: lines already
  // read count) that satisfies predicate; returns it in found.
  bool WaitFor(const std::function<bool(const std::string&)>& predicate, std::string* found = nullptr,
               int timeoutMs = kPeerWaitMs) {
    size_t checked = 0;
    return m_process.ReadUntil(
        [&] {
          for (const std::vector<std::string>& lines = m_process.Lines(); checked < lines.size(); ++checked) {
            if (predicate(lines[checked])) {
              if (found) *found = lines[checked];
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }

  // Every line holding all of the given fragments.
  std::vector<std::string> LinesWith(const std::vector<std::string>& fragments) const {
    std::vector<std::string> result;
    for (const std::string& line : m_process.Lines()) {
      bool all = true;
      for (const std::string& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) result.push_back(line);
    }
    return result;
  }

  bool WaitForCount(const std::vector<std::string>& fragments, size_t count, int timeoutMs = kPeerWaitMs) {
    return m_process.ReadUntil([&] { return LinesWith(fragments).size() >= count; }, timeoutMs);
  }

  const std::vector<std::string>& Lines() const { return m_process.Lines(); }

  static long IntField(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + key.size() + 3, nullptr, 10);
  }

  // Opens the peer's UDP fast event port; its port number, or -1.
  int StartFastEvents() {
    if (!Send("{\"cmd\":\"fast_events\"}")) return -1;
    std::string line;
    if (!WaitFor([](const std::string& l) { return l.find("\"event\":\"fast_events\"") != std::string::npos; },
                 &line)) {
      return -1;
    }
    return static_cast<int>(IntField(line, "port"));
  }

  // Closes the peer's stdin (it exits at the end of it), gives it 5 s, then
  // kills it.
  void Stop() { m_process.Stop(5000); }

 private:
  ChildProcess m_process;
  int m_port = 0;
};

}  // namespace testing_support
