#pragma once

// A server program run as a peer for the length of a test or bench (nginx,
// squid, ...): started in its own process group with its output discarded,
// ready once every one of its loopback ports accepts a connection, and
// stopped with its whole group. Used on one thread; owned by the test or
// bench, stopped by Stop or its destructor.

#include <signal.h>

#include <string>
#include <vector>

#include "testing/process/ChildProcess.h"

namespace testing_support {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts argv and waits up to readyMs until each of ports accepts a
  // connection on 127.0.0.1. False, with the program stopped, when it ends
  // or is not ready in time.
  bool Start(const std::vector<std::string>& argv, const std::vector<unsigned short>& ports,
             int readyMs);
  // Sends stopSignal (none when 0), gives the program graceMs to end, then
  // kills its process group.
  void Stop(int stopSignal = SIGTERM, int graceMs = 5000);

  // A loopback TCP port that was free a moment ago.
  static unsigned short FreePort();
  // True once a TCP connection to 127.0.0.1:port succeeds.
  static bool CanConnect(unsigned short port);
  // A TCP socket listening on 127.0.0.1 at a port the system picks, which
  // port is set to; -1 when it cannot be made. The caller closes it.
  static int ListenOnLoopback(int backlog, unsigned short& port);

 private:
  ChildProcess m_process;
  bool m_running = false;
};

}  // namespace testing_support
