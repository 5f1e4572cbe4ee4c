/*
 * Asks a PAC script, run in a separate helper process, which proxy a URL should use. A query first
 * makes sure that a helper runs and holds the right script, then sends a frame over a socket pair
 * and waits for the reply frame under a deadline. Helper, descriptor and loaded script are one
 * state guarded by m_mutex, so the methods ending in Locked need it held. A time-out, a broken
 * stream or an oversized reply ends the helper, and the next query starts a new one.
 */
#include "platform/net/PacEvaluator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Log.h"
#include "platform/net/PacProtocol.h"
#include "platform/net/Proxies.h"

namespace platform {

namespace {

using namespace pac_protocol;

// Monotonic, so a change of the wall clock neither shortens nor stretches a deadline.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsExecutable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string PacEvaluator::HelperPath() {
  if (const char* configured = getenv("TALVO_PAC_HELPER"); configured && *configured) return configured;
  std::string beside = ExecutableDirectory() + "/" + kHelperName;
  if (IsExecutable(beside)) return beside;
#ifdef TALVO_PAC_HELPER_BUILD_PATH
  return TALVO_PAC_HELPER_BUILD_PATH;
#else
  return beside;
#endif
}

const char* PacStatusName(PacEvaluator::Status status) {
  switch (status) {
    case PacEvaluator::Status::kOk: return "ok";
    case PacEvaluator::Status::kScriptError: return "script error";
    case PacEvaluator::Status::kTimeout: return "time-out";
    case PacEvaluator::Status::kFailed: return "failed";
  }
  return "?";
}

PacEvaluator::PacEvaluator(int timeoutMs) : m_timeoutMs(timeoutMs) {}

PacEvaluator::~PacEvaluator() {
  std::lock_guard<std::mutex> lock(m_mutex);
  StopChildLocked();
}

pid_t PacEvaluator::ChildForTesting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_child;
}

bool PacEvaluator::StartChildLocked() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const std::string helper = HelperPath();
  const std::string timeout = std::to_string(m_timeoutMs);
  const std::string addressSpace = std::to_string(kHelperAddressSpaceBytes);
  char* const argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(timeout.c_str()),
                        const_cast<char*>(addressSpace.c_str()), nullptr};
  char* const envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket is duplicated first because fds[1] may itself be 0, 1 or 2 when the process runs
  // with those closed, and the opens below would then replace it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kHelperFd);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // Only the helper may hold this end: with a copy open here, its death would not show as end of
  // stream in ReadReplyLocked.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    LogWrite("Proxy: cannot start the PAC helper " + helper + ": " + strerror(error));
    return false;
  }
  m_child = pid;
  m_fd = fds[0];
  m_scriptLoaded = false;
  m_queries = 0;
  // The helper announces itself with an unasked kReplyOk frame. It has to be read here, or the
  // first request would take it for its own reply.
  if (ReadReplyLocked(kStartupTimeoutMs).status != Status::kOk) {
    LogWrite("Proxy: the PAC helper " + helper + " did not start");
    StopChildLocked();
    return false;
  }
  return true;
}

int PacEvaluator::StopChildLocked() {
  // ReadReplyLocked may have ended the child before its caller does so again; the second call then
  // stops here.
  if (m_child < 0) return 0;
  close(m_fd);
  kill(m_child, SIGKILL);
  int status = 0;
  while (waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
  }
  m_child = -1;
  m_fd = -1;
  m_scriptLoaded = false;
  m_script.clear();
  return status;
}

PacEvaluator::Result PacEvaluator::RoundTripLocked(char op, std::string_view payload) {
  if (!WriteFrame(m_fd, op, payload)) {
    StopChildLocked();
    return {};
  }
  return ReadReplyLocked(m_timeoutMs);
}

PacEvaluator::Result PacEvaluator::ReadReplyLocked(int timeoutMs) {
  Result result;
  // One deadline covers the whole frame, so a reply arriving in small pieces gains no extra time.
  const int64_t deadline = NowMs() + timeoutMs;
  std::string reply;
  // The header is read first and then sets the total: a payload of 11 bytes raises wanted from 5
  // to 16. No read asks for more than is still missing, so bytes beyond this frame stay in the
  // socket.
  size_t wanted = kHeaderBytes;
  while (reply.size() < wanted) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      StopChildLocked();
      result.status = Status::kTimeout;
      return result;
    }
    pollfd p = {m_fd, POLLIN, 0};
    int n = poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    char buffer[4096];
    ssize_t got = n > 0 ? read(m_fd, buffer, std::min(sizeof buffer, wanted - reply.size())) : -1;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The helper died on its own (a script past its memory cap, or a
      // crash of the engine): the query fails and the next one starts anew.
      const int status = StopChildLocked();
      LogWrite(std::string("Proxy: the PAC helper died while running a script (") +
               (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status))) +
               "); the query fails");
      return result;
    }
    reply.append(buffer, size_t(got));
    if (reply.size() == kHeaderBytes && wanted == kHeaderBytes) {
      uint32_t len = FrameLength(reply.data());
      // The status stays kFailed, and the helper has to go because the unread payload would be
      // taken for the next reply's header.
      if (len > kMaxAnswerBytes) {
        StopChildLocked();
        return result;
      }
      wanted += len;
    }
  }
  result.status = reply[0] == kReplyOk ? Status::kOk : Status::kScriptError;
  result.answer = reply.substr(kHeaderBytes);
  return result;
}

PacEvaluator::Result PacEvaluator::FindProxy(std::string_view script, std::string_view url, std::string_view host) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // NUL separates URL and host in the query frame, so one inside either would move the boundary.
  if (script.size() > kMaxScriptBytes || script.find('\0') != std::string_view::npos ||
      url.find('\0') != std::string_view::npos || host.find('\0') != std::string_view::npos) {
    return {Status::kScriptError, {}};
  }
  std::string hostText(host);
  if (hostText.empty()) {
    auto parts = ParseUrlParts(url);
    if (!parts) return {Status::kScriptError, {}};
    hostText = parts->host;
  }
  if (m_child >= 0 && m_queries >= kQueriesPerHelper) StopChildLocked();
  if (m_child < 0 && !StartChildLocked()) return {};
  if (!m_scriptLoaded || m_script != script) {
    // Cleared first, because a failed load leaves unknown what the helper holds. A script error
    // keeps the helper running, and the next call loads again.
    m_scriptLoaded = false;
    Result loaded = RoundTripLocked(kLoad, script);
    if (loaded.status != Status::kOk) return {loaded.status, {}};
    m_script = std::string(script);
    m_scriptLoaded = true;
  }
  std::string query(url);
  query += '\0';
  query += hostText;
  ++m_queries;
  return RoundTripLocked(kQuery, query);
}

}  // namespace platform
