/*
 * Runs a Python script in a child process, feeding its stdin and collecting its stdout under one
 * deadline. A single poll loop serves both pipes, because writing all the input first could
 * deadlock once the child fills its output pipe.
 */
#include "testing/PythonOracle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

bool RunPython(const std::string& script, const std::string& input, std::string& output,
               int timeoutSeconds) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The duplicates lack close-on-exec, so they survive exec while the original pipe ends close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held its own copy of out[1], read would never report end of file.
  close(in[0]);
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  output.clear();
  size_t written = 0;
  bool inOpen = true;
  // Closing at once gives the script end of file on stdin.
  if (input.empty()) {
    close(in[1]);
    inOpen = false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true;
  bool timedOut = false;
  while (outOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out[0], POLLIN, 0};
    if (inOpen) fds[n++] = {in[1], POLLOUT, 0};
    // A failed poll, such as one interrupted by a signal, retries with the remaining time
    // recomputed.
    if (poll(fds, n, static_cast<int>(left.count())) < 0) continue;
    if (fds[0].revents) {
      char buf[65536];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r > 0) output.append(buf, static_cast<size_t>(r));
      else if (r == 0) outOpen = false;
    }
    if (inOpen && n > 1 && fds[1].revents) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A failed write counts as finished, so a script that stops reading early can still succeed.
      if (w < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
