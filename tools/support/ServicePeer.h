#pragma once

// Runs testing/peers/service_peer.py (the service's HTTP servers by role)
// with Debian's python3 for the length of a test, and reads the requests it
// reports.

#include <map>
#include <string>
#include <vector>

#include "tools/support/ChildProcess.h"

namespace talvo_tools {

// Owned by one test on the main thread; the peer ends with the object.
class ServicePeer {
 public:
  // Generous: a busy machine can take many seconds to start Python.
  static constexpr int kStartMs = 60000;

  // listeners: "NAME=ADDRESS[:PORT]/ROLE[/tls]" (see the peer's notes).
  // script: JSON file of scripted answers, read afresh per request (it may
  // not exist yet). True once the peer reported its ports.
  bool Start(const std::vector<std::string>& listeners, const std::string& cert = "",
             const std::string& key = "", const std::string& script = "",
             int limitSeconds = 300);
  void Stop() { m_process.Stop(); }

  int Port(const std::string& name) const;
  // "127.0.0.1:PORT" style address of a listener.
  std::string HostPort(const std::string& name) const;

  // Request lines (JSON text) reported so far; reads what is there first.
  std::vector<std::string> Requests();
  // Blocks up to timeoutMs until count request lines were reported; only
  // for requests made off the main thread (the main loop does not run).
  bool WaitForRequests(size_t count, int timeoutMs = 60000);

 private:
  ChildProcess m_process;
  std::map<std::string, int> m_ports;
  std::map<std::string, std::string> m_addresses;
};

}  // namespace talvo_tools
