#pragma once

// A network namespace made for one test, with a veth pair inside it, so that
// routing changes never touch the machine's own network.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_netns {

struct CommandResult {
  bool ok = false;
  std::string output;
};

// Runs a shell command with a 10 s limit, collecting its output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(("timeout 10 " + command + " 2>&1").c_str(), "r");
  if (!pipe) {
    result.output = "popen failed";
    return result;
  }
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  int status = pclose(pipe);
  result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

class Netns {
 public:
  Netns() {
    static std::atomic<int> counter{0};
    m_name = "talvo-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    CommandResult added = RunCommand("ip netns add " + m_name);
    m_created = added.ok;
    if (!m_created) m_error = "ip netns add " + m_name + ": " + added.output;
  }
  ~Netns() {
    if (m_created) RunCommand("ip netns del " + m_name);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return m_name; }
  bool created() const { return m_created; }
  // Why the last step failed.
  const std::string& error() const { return m_error; }

  // Runs `ip -n <namespace> <args>`.
  bool Ip(const std::string& args) {
    CommandResult result = RunCommand("ip -n " + m_name + " " + args);
    if (!result.ok) m_error = "ip " + args + ": " + result.output;
    return result.ok;
  }

  // veth0 10.200.0.1/24 and its peer veth1 10.200.0.2/24, both inside the
  // namespace and up.
  bool AddVethPair() {
    return Ip("link add veth0 type veth peer name veth1") &&
           Ip("addr add 10.200.0.1/24 dev veth0") && Ip("addr add 10.200.0.2/24 dev veth1") &&
           Ip("link set veth0 up") && Ip("link set veth1 up");
  }

  // Runs fn with the calling thread inside the namespace; sockets it opens
  // stay there. False when the thread could not enter it.
  template <class Fn>
  bool RunInside(Fn&& fn) {
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!entered) {
      m_error = "cannot enter namespace " + m_name;
      if (home >= 0) close(home);
      return false;
    }
    fn();
    if (setns(home, CLONE_NEWNET) != 0) {
      // Every later test would run in the wrong namespace.
      perror("setns back to the original network namespace");
      abort();
    }
    close(home);
    return true;
  }

 private:
  std::string m_name;
  bool m_created = false;
  std::string m_error;
};

}  // namespace test_netns
