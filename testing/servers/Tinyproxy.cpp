/*
 * Writes a tinyproxy configuration, starts the program and watches its log until it reports that
 * it accepts connections. Start makes up to three attempts, each with a new port and a new
 * ChildProcess, while the directory and its file names stay the same. Stop drops the process
 * object, which makes a second Stop do nothing.
 */
#include "testing/servers/Tinyproxy.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/process/SocketTestSupport.h"

namespace testing_support {
namespace {
// Generous: a busy machine can take many seconds to start a program.
constexpr int64_t kReadyMs = 60000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

bool Tinyproxy::Start(unsigned short connectPort, const std::string& user,
                      const std::string& password) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = FreeLoopbackPort();
    const std::string log = m_dir.path() + "/tinyproxy.log";
    std::ofstream config(m_dir.path() + "/tinyproxy.conf", std::ios::trunc);
    config << "Port " << m_port << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 60\n"
           << "Allow 127.0.0.1\n"
           << "ConnectPort " << connectPort << "\n"
           << "MaxClients 16\n"
           << "PidFile \"" << m_dir.path() << "/tinyproxy.pid\"\n"
           << "LogFile \"" << log << "\"\n"
           << "LogLevel Info\n";
    if (!user.empty()) config << "BasicAuth " << user << " " << password << "\n";
    config.close();
    // The log of an earlier run already holds the ready message, and WaitReady would take it for
    // this run's.
    unlink(log.c_str());
    m_process = std::make_unique<ChildProcess>();
    if (!m_process->Start({"/usr/bin/tinyproxy", "-d", "-c", m_dir.path() + "/tinyproxy.conf"},
                          ChildProcess::kDiscardOutput)) {
      // Not retried: another port does not help a program that cannot be started.
      return false;
    }
    if (WaitReady(log)) return true;
    Stop();
  }
  return false;
}

void Tinyproxy::Stop() {
  if (!m_process) return;
  m_process->Signal(SIGTERM);
  m_process->WaitForExit(5000);
  m_process.reset();
}

bool Tinyproxy::WaitReady(const std::string& log) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  // The watch is set before the log is first read, so a line written between that read and poll
  // still wakes the loop.
  inotify_add_watch(watch, m_dir.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
  const int64_t deadline = NowMs() + kReadyMs;
  bool ready = false;
  while (NowMs() < deadline) {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().find("Accepting connections") != std::string::npos) {
      ready = true;
      break;
    }
    if (m_process->WaitForExit(0)) break;
    pollfd entry = {watch, POLLIN, 0};
    // The deadline can pass after the loop's test; a difference of -3 would make poll wait without
    // limit, so the timeout is at least 1.
    poll(&entry, 1, static_cast<int>(std::max<int64_t>(1, deadline - NowMs())));
    char events[4096];
    // Empties the event queue, or the next poll would return at once. The descriptor is
    // non-blocking, so read fails when nothing is left and ends the loop.
    while (read(watch, events, sizeof(events)) > 0) {
    }
  }
  close(watch);
  return ready;
}

}  // namespace testing_support
