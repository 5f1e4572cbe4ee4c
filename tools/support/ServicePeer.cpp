/*
 * Starts a Python peer with a set of named listeners and follows what it prints. Its first output
 * line reports the port of each listener, and each later line counts as one request. Start must
 * have returned true before ports or requests mean anything.
 */
#include "tools/support/ServicePeer.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>

namespace talvo_tools {

bool ServicePeer::Start(const std::vector<std::string>& listeners, const std::string& cert,
                        const std::string& key, const std::string& script, int limitSeconds) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   TALVO_SOURCE_DIR "/testing/peers/service_peer.py", "--limit",
                                   std::to_string(limitSeconds)};
  for (const std::string& listener : listeners) {
    argv.insert(argv.end(), {"--listen", listener});
    size_t equals = listener.find('=');
    size_t colon = listener.find_first_of(":/", equals);
    m_addresses[listener.substr(0, equals)] = listener.substr(equals + 1, colon - equals - 1);
  }
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  if (!script.empty()) argv.insert(argv.end(), {"--script", script});
  if (!m_process.Start(argv) ||
      !m_process.ReadUntil([this] { return !m_process.Lines().empty(); }, kStartMs)) {
    return false;
  }
  // {"ports": {"a": 1, "b": 2}}
  const std::string& line = m_process.Lines()[0];
  for (const auto& [name, address] : m_addresses) {
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) return false;
    // atoi stops at the comma or brace after the number, so for "a" in the sample above it yields
    // 1.
    m_ports[name] = atoi(line.c_str() + at + key.size());
  }
  return true;
}

int ServicePeer::Port(const std::string& name) const {
  auto it = m_ports.find(name);
  return it == m_ports.end() ? 0 : it->second;
}

std::string ServicePeer::HostPort(const std::string& name) const {
  auto it = m_addresses.find(name);
  if (it == m_addresses.end()) return "";
  return it->second + ":" + std::to_string(Port(name));
}

std::vector<std::string> ServicePeer::Requests() {
  // Reads only what is there: the descriptor blocks.
  for (;;) {
    int fd = m_process.OutputFd();
    if (fd < 0) break;
    pollfd ready = {fd, POLLIN, 0};
    // A zero time-out makes this a check without waiting.
    if (poll(&ready, 1, 0) <= 0 || !ready.revents) break;
    if (!m_process.ReadAvailableOutput()) break;
  }
  const std::vector<std::string>& lines = m_process.Lines();
  // Skips the port line; with one line or none the range is empty.
  return std::vector<std::string>(lines.size() > 1 ? lines.begin() + 1 : lines.end(), lines.end());
}

bool ServicePeer::WaitForRequests(size_t count, int timeoutMs) {
  // One more than count, for the port line.
  return m_process.ReadUntil([&] { return m_process.Lines().size() >= count + 1; }, timeoutMs);
}

}  // namespace talvo_tools
