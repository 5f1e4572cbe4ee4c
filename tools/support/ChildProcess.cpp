/*
 * Runs a helper program with pipes on its stdin and stdout and watches it with poll, so that
 * writing, reading and waiting all keep to a deadline. Start sets up the pipes, the process group
 * and a pidfd; Transfer is the single loop behind Write, ReadUntil and ReadToEnd; WaitForExit or
 * Stop then reaps the child. A descriptor of -1 means closed throughout, and m_pid above 0 means a
 * child not yet reaped. RunProgram shows the usual order: start, write, close stdin, read to the
 * end, wait.
 */
#include "tools/support/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string_view>

namespace talvo_tools {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Less than a whole
// millisecond counts as 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(0, left));
}

// Resetting to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that had been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// True means the child was forked, not that the program was found: when exec fails, the child
// exits with 127 and WaitForExit reports that.
bool ChildProcess::Start(const std::vector<std::string>& argv, OutputMode mode,
                         const std::vector<std::string>& environment) {
  if (argv.empty() || m_pid > 0) return false;
  // No child is left here, so this only closes the descriptors of an earlier run before they are
  // overwritten.
  Stop(0);
  m_output.clear();
  m_lines.clear();
  m_lineStart = 0;
  m_exitStatus = -1;
  m_exitSignal = 0;

  int in[2];
  int out[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back the end of the output. The copies dup2 makes don't carry the flag, so this child
  // keeps its own.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  const bool discard = mode == kDiscardOutput || mode == kDiscardAll;
  if (!discard && pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  const int devnull = discard ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view name(*entry, strcspn(*entry, "="));
    // An entry gives way only to the same full name: "PATH=/x" replaces PATH, while "PATHS=1"
    // doesn't, as its fifth character is not '='.
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& set) {
      return set.size() > name.size() && set.compare(0, name.size(), name) == 0 && set[name.size()] == '=';
    });
    if (!replaced) envp.push_back(*entry);
  }
  for (const std::string& set : environment) envp.push_back(const_cast<char*>(set.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(discard ? devnull : out[1], 1);
    if (mode == kStdoutAndStderr) dup2(out[1], 2);
    if (mode == kDiscardAll) dup2(devnull, 2);
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading would never see the end of the output.
  if (out[1] >= 0) close(out[1]);
  if (devnull >= 0) close(devnull);
  m_stdin = in[1];
  m_stdout = out[0];
  if (pid < 0) {
    CloseFd(m_stdin);
    CloseFd(m_stdout);
    return false;
  }
  // Also here, so the group exists whichever side runs first.
  setpgid(pid, pid);
  m_pid = pid;
  // poll reports room for some bytes only; a blocking write of a larger input could then stall
  // while the child waits for its output to be read.
  fcntl(m_stdin, F_SETFL, O_NONBLOCK);
  // The pidfd becomes readable when the child ends, so WaitForExit can poll for that and for
  // output together.
  m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (m_pidfd < 0) {
    Stop(0);
    return false;
  }
  return true;
}

bool ChildProcess::Write(const std::string& data, int timeoutMs) {
  return Transfer(data, [] { return true; }, timeoutMs);
}

void ChildProcess::CloseStdin() { CloseFd(m_stdin); }

bool ChildProcess::ReadUntil(const std::function<bool()>& done, int timeoutMs) {
  return Transfer(std::string(), done, timeoutMs);
}

bool ChildProcess::ReadToEnd(int timeoutMs) {
  return ReadUntil([this] { return m_stdout < 0; }, timeoutMs);
}

void ChildProcess::CloseOutput() { CloseFd(m_stdout); }

bool ChildProcess::Transfer(const std::string& input, const std::function<bool()>& done,
                            int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t written = 0;
  for (;;) {
    const bool writing = written < input.size();
    // done() is asked only once all input is written, and before any wait, so a condition that
    // already holds returns at once.
    if (!writing && done()) return true;
    if (writing && m_stdin < 0) return false;
    if (!writing && m_stdout < 0) return false;  // nothing more can change
    const int left = MillisLeft(deadline);
    if (left == 0) return false;
    pollfd fds[2];
    nfds_t count = 0;
    if (m_stdout >= 0) fds[count++] = {m_stdout, POLLIN, 0};
    if (writing) fds[count++] = {m_stdin, POLLOUT, 0};
    // A time-out or an interrupted call goes round again, and the deadline check above decides.
    if (poll(fds, count, left) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == m_stdout) {
        ReadAvailable();
        continue;
      }
      const ssize_t n = write(m_stdin, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        CloseStdin();  // the child closed its end
        return false;
      }
    }
  }
}

// Does one read, which blocks if nothing is there, so callers poll first. m_lineStart marks the
// start of the unfinished line: after "ab\ncd" Lines() has "ab" and m_lineStart is 3. A last line
// without '\n' appears only in Output().
void ChildProcess::ReadAvailable() {
  char buffer[65536];
  const ssize_t n = read(m_stdout, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    CloseOutput();
    return;
  }
  m_output.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = m_output.find('\n', m_lineStart)) != std::string::npos) {
    m_lines.push_back(m_output.substr(m_lineStart, end - m_lineStart));
    m_lineStart = end + 1;
  }
}

// With no child left it returns true at once with the stored status. It may return with output
// still in the pipe; a caller that needs all of it calls ReadToEnd first.
bool ChildProcess::WaitForExit(int timeoutMs, int* exitStatus) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_pid > 0) {
    pollfd fds[2] = {{m_pidfd, POLLIN, 0}, {m_stdout, POLLIN, 0}};  // a -1 fd is skipped
    poll(fds, 2, MillisLeft(deadline));
    if (fds[1].revents) ReadAvailable();
    if (fds[0].revents) {
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      m_exitSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      m_pid = -1;
      break;
    }
    if (MillisLeft(deadline) == 0) return false;
  }
  if (exitStatus) *exitStatus = m_exitStatus;
  return true;
}

void ChildProcess::Signal(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

void ChildProcess::Stop(int graceMs) {
  CloseStdin();
  if (m_pid > 0 && (m_pidfd < 0 || !WaitForExit(graceMs))) {
    // Unreaped, the leader keeps the group's id from being reused.
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    int status = 0;
    // Can wait without a limit because SIGKILL can't be caught or ignored.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  CloseOutput();
  CloseFd(m_pidfd);
}

bool RunProgram(const std::vector<std::string>& argv, const std::string& input,
                std::string& output, int timeoutSeconds) {
  output.clear();
  ChildProcess child;
  if (!child.Start(argv)) return false;
  // One deadline covers writing, reading and waiting; each step gets what the earlier ones left.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  // A child that stops reading early may still succeed: its exit status says.
  child.Write(input, MillisLeft(deadline));
  child.CloseStdin();
  const bool ended = child.ReadToEnd(MillisLeft(deadline));
  output = child.Output();
  int status = -1;
  if (!ended || !child.WaitForExit(MillisLeft(deadline), &status)) {
    child.Stop(0);  // out of time: no grace
    return false;
  }
  return status == 0;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only in fclose, so its result counts too. It comes first in
  // the test so that the file is closed even after a short write.
  return fclose(file) == 0 && ok;
}

}  // namespace talvo_tools
