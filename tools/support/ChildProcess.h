#pragma once

// A helper program run for the length of a test: argv[0] looked up on PATH,
// stdin on a pipe, stdout (optionally with stderr) collected as it is read.
// The child leads its own process group, so everything it started goes with
// it when the object is destroyed.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace talvo_tools {

class ChildProcess {
 public:
  enum OutputMode {
    kDiscardOutput,    // stdout to /dev/null
    kStdout,           // stdout read here, stderr inherited
    kStdoutAndStderr,  // both read here, interleaved
    kDiscardAll,       // stdout and stderr to /dev/null
  };

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // environment: "NAME=value" entries set for the child over this process's
  // environment.
  bool Start(const std::vector<std::string>& argv, OutputMode mode = kStdout,
             const std::vector<std::string>& environment = {});

  // Writes all of data to the child's stdin, reading its output meanwhile so
  // neither side blocks on a full pipe. False on a time-out or a closed pipe.
  bool Write(const std::string& data, int timeoutMs = 10000);
  void CloseStdin();

  // Reads output until done() holds, the output ends or timeoutMs passes;
  // whether done() holds.
  bool ReadUntil(const std::function<bool()>& done, int timeoutMs);
  // Reads until the output ends; false on a time-out.
  bool ReadToEnd(int timeoutMs);
  // Stops reading: the child's later writes to stdout fail.
  void CloseOutput();

  // For a caller that polls the output itself (from a run loop): the
  // descriptor to watch (-1 once the output has ended), and one read of what
  // is there; false once the output has ended.
  int OutputFd() const { return m_stdout; }
  bool ReadAvailableOutput() {
    if (m_stdout >= 0) ReadAvailable();
    return m_stdout >= 0;
  }

  // Everything read so far, and its complete lines without the '\n'.
  const std::string& Output() const { return m_output; }
  const std::vector<std::string>& Lines() const { return m_lines; }

  // True once the child has ended (and is reaped) within timeoutMs, reading
  // its output meanwhile. exitStatus: its exit code, or -1 when a signal
  // ended it.
  bool WaitForExit(int timeoutMs, int* exitStatus = nullptr);
  // The signal that ended the child, once WaitForExit has seen it end; 0 when
  // it exited.
  int ExitSignal() const { return m_exitSignal; }
  void Signal(int signal);
  // Closes stdin, gives the child graceMs to end by itself, then kills its
  // process group; reaps it.
  void Stop(int graceMs = 5000);

 private:
  // One poll loop for stdin and stdout: writes input, reads output.
  bool Transfer(const std::string& input, const std::function<bool()>& done, int timeoutMs);
  void ReadAvailable();

  pid_t m_pid = -1;
  int m_pidfd = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_exitStatus = -1;
  int m_exitSignal = 0;
  std::string m_output;
  size_t m_lineStart = 0;
  std::vector<std::string> m_lines;
};

// Runs argv with input on stdin and collects stdout; the child is killed
// after timeoutSeconds. False when it cannot run, times out or exits
// non-zero.
bool RunProgram(const std::vector<std::string>& argv, const std::string& input,
                std::string& output, int timeoutSeconds = 30);

// Writes text to path whole (an input file for a helper program); false on
// failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace talvo_tools
