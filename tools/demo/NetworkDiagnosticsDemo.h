#pragma once

#include <string>

#include "tools/support/ServicePeer.h"
#include "tools/support/TestCertificates.h"

// --diagnose: the client's network diagnostics against a bundled service
// peer on loopback (the sign-in check page and the public sites as its
// probe role, a dispatch server, the black-list server and the log
// collector), each test's start and result printed, then the log upload the
// diagnostics make at the end. 0 when the run ended within its bound.
int RunNetworkDiagnosticsDemo(const std::string& deviceId);

// The collector the bundled run's log goes to at its end: a service peer
// playing the collector role, set as the client's collector server once
// started (so the session manager's own uploads go there too). Main thread.
class RunLogCollector {
 public:
  bool Start(const talvo_tools::TestCertificates& certificates, int limitSeconds);
  // Saves the client log, uploads it and says how many chunks went; nothing
  // when not started.
  void UploadRunLog(const std::string& deviceId);

 private:
  talvo_tools::ServicePeer m_peer;
  std::string m_caFile;
  bool m_started = false;
};
