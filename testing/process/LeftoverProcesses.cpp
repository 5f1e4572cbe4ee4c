#include "testing/process/LeftoverProcesses.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

// The children of pid, read from /proc/<task>/stat (its fourth field).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (!dir) return children;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The command sits in parentheses and may hold anything: read after the
    // last closing one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  std::sort(children.begin(), children.end());
  return children;
}

// The state letter of /proc/<pid>/stat ('Z' for a process that has ended
// and is not reaped yet); '?' when it cannot be read.
char State(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::string Command(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

}  // namespace

LeftoverProcesses::LeftoverProcesses() {
  prctl(PR_GET_CHILD_SUBREAPER, &m_wasSubreaper, 0, 0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  m_before = ChildrenOf(getpid());
}

LeftoverProcesses::~LeftoverProcesses() {
  for (pid_t pid : NewChildren()) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, m_wasSubreaper, 0, 0, 0);
}

std::vector<pid_t> LeftoverProcesses::NewChildren() const {
  std::vector<pid_t> found;
  for (pid_t pid : ChildrenOf(getpid())) {
    if (!std::binary_search(m_before.begin(), m_before.end(), pid)) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> LeftoverProcesses::Left() const {
  std::vector<std::string> left;
  for (pid_t pid : NewChildren()) {
    // One that has ended already is no leftover; nor is the sanitizer
    // runtime's symbolizer, which a sanitized program starts for its own
    // reports and which ends once the program's end closes its pipe.
    const std::string command = Command(pid);
    if (State(pid) == 'Z' || command == "llvm-symbolizer") continue;
    left.push_back(std::to_string(pid) + " " + command);
  }
  return left;
}

}  // namespace testing_support
