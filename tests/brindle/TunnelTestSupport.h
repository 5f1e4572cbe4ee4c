#pragma once
// Shared by the tunnel tests: the socket thread's helpers, callback
// recorders, the Python tunnel server and tinyproxy as child processes, a raw
// loopback server, and a pump that moves bytes both ways through a stream.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/RunnableMethod.h"
#include "base/SocketStream.h"
#include "base/SocketThread.h"
#include "base/WaitableEvent.h"
#include "testing/TempDir.h"

namespace quorvex {
namespace tunnel_test {

constexpr int kWaitMs = 20000;

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class FunctionTask : public TaskRunner::Task {
 public:
  explicit FunctionTask(std::function<void()> function) : m_function(std::move(function)) {}
  void Run() override { m_function(); }

 private:
  std::function<void()> m_function;
};

// Runs function on the socket thread and waits for it.
inline bool RunOnLoop(SocketThread* thread, std::function<void()> function) {
  auto done = std::make_shared<WaitableEvent>(true);
  thread->PostTask(FROM_HERE, new FunctionTask([done, function] {
                     function();
                     done->Set();
                   }));
  return done->WaitForTimeout(kWaitMs);
}

// Checks predicate on the socket thread until it holds or timeoutMs passed.
inline bool WaitOnLoop(SocketThread* thread, std::function<bool()> predicate,
                       int timeoutMs = kWaitMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (NowMs() < deadline) {
    bool holds = false;
    if (!RunOnLoop(thread, [&] { holds = predicate(); })) return false;
    if (holds) return true;
    std::this_thread::yield();
  }
  return false;
}

// Callback results in arrival order, with the thread they came on.
class CallbackLog {
 public:
  struct Entry {
    std::string tag;
    long result;
    bool onSocketThread;
  };
  void Add(Entry entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
    m_changed.notify_all();
  }
  bool WaitForCount(size_t count, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_entries.size() >= count; });
  }
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

class Recorder : public SocketStreamCallbackFunctor {
 public:
  Recorder(CallbackLog* log, std::string tag) : m_log(log), m_tag(std::move(tag)) {}
  void operator()(SocketStream* stream, long result) override {
    m_log->Add({m_tag, result, stream->GetThread()->IsCurrentThread()});
  }

 private:
  CallbackLog* m_log;
  std::string m_tag;
};

inline SmartPointer<SocketStreamCallbackFunctor> Record(CallbackLog* log, const std::string& tag) {
  return SmartPointer<SocketStreamCallbackFunctor>(new Recorder(log, tag));
}

// A child process with its stdin and stdout on pipes, in its own process
// group; ended (stdin closed, then SIGTERM, then SIGKILL) when the object goes.
class ChildProcess {
 public:
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    return m_pid > 0;
  }

  // The first line the child prints, within timeoutMs.
  std::string ReadLine(int timeoutMs = 10000) {
    std::string line;
    const int64_t deadline = NowMs() + timeoutMs;
    while (line.find('\n') == std::string::npos) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd entry = {m_stdout, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      if (read(m_stdout, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  // graceMs: how long the child may take to leave on its own once its stdin
  // closed, before SIGTERM.
  void Stop(int graceMs = 3000) {
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
    m_stdin = m_stdout = -1;
    if (m_pid <= 0) return;
    int status = 0;
    if (!WaitExit(graceMs)) {
      kill(m_pid, SIGTERM);
      if (!WaitExit(3000)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    m_pid = -1;
  }

 private:
  bool WaitExit(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) return false;
      poll(nullptr, 0, 5);
    }
    return true;
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
};

// testing/peers/tunnel_server.py on loopback, ended with the object.
class TunnelServer {
 public:
  // arguments: the server's options beyond --cert, --key and --record.
  bool Start(const std::string& cert, const std::string& key,
             const std::vector<std::string>& arguments = {}) {
    m_record = m_dir.path() + "/record.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TALVO_SOURCE_DIR "/testing/peers/tunnel_server.py",
                                     "--limit", "120", "--record", m_record};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!m_process.Start(argv)) return false;
    const std::string line = m_process.ReadLine();
    return sscanf(line.c_str(), "{\"port\": %hu, \"echo_port\": %hu, \"tls_echo_port\": %hu}",
                  &m_port, &m_echoPort, &m_tlsEchoPort) == 3 &&
           m_port > 0;
  }
  void Stop() { m_process.Stop(); }
  unsigned short Port() const { return m_port; }
  unsigned short EchoPort() const { return m_echoPort; }
  unsigned short TlsEchoPort() const { return m_tlsEchoPort; }

  // The record's lines, oldest first.
  std::vector<std::string> RecordLines() const {
    std::vector<std::string> lines;
    std::ifstream file(m_record);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // The exact head bytes of every request of kind ("downlink" or "uplink").
  std::vector<std::string> Heads(const std::string& kind) const {
    std::vector<std::string> heads;
    for (const std::string& line : RecordLines()) {
      if (line.find("\"event\": \"" + kind + "\"") == std::string::npos) continue;
      const std::string key = "\"head_hex\": \"";
      size_t at = line.find(key);
      if (at == std::string::npos) continue;
      at += key.size();
      std::string head;
      for (; at + 1 < line.size() && line[at] != '"'; at += 2) {
        head += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
      }
      heads.push_back(head);
    }
    return heads;
  }
  size_t CountLines(const std::string& fragment) const {
    size_t count = 0;
    for (const std::string& line : RecordLines()) count += line.find(fragment) != std::string::npos;
    return count;
  }

 private:
  testing_support::TempDir m_dir;
  ChildProcess m_process;
  std::string m_record;
  unsigned short m_port = 0;
  unsigned short m_echoPort = 0;
  unsigned short m_tlsEchoPort = 0;
};

inline unsigned short FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  unsigned short port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// tinyproxy in the foreground on a free loopback port with a generated
// configuration (Basic authentication when a user is given), ready once its
// log says it accepts connections.
class Tinyproxy {
 public:
  // tinyproxy does not watch its stdin.
  ~Tinyproxy() { m_process.Stop(0); }

  bool Start(unsigned short connectPort, const std::string& user = "",
             const std::string& password = "") {
    m_port = FreeLoopbackPort();
    const std::string log = m_dir.path() + "/tinyproxy.log";
    {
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
    }
    if (!m_process.Start({"/usr/bin/timeout", "120", "/usr/bin/tinyproxy", "-d", "-c",
                          m_dir.path() + "/tinyproxy.conf"})) {
      return false;
    }
    return WaitReady(log);
  }
  unsigned short Port() const { return m_port; }

 private:
  bool WaitReady(const std::string& log) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, m_dir.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const int64_t deadline = NowMs() + 10000;
    bool ready = false;
    while (NowMs() < deadline) {
      std::ifstream file(log);
      std::stringstream text;
      text << file.rdbuf();
      if (text.str().find("Accepting connections") != std::string::npos) {
        ready = true;
        break;
      }
      pollfd entry = {watch, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(std::max<int64_t>(1, deadline - NowMs())));
      char events[4096];
      while (read(watch, events, sizeof(events)) > 0) {
      }
    }
    close(watch);
    return ready;
  }

  testing_support::TempDir m_dir;
  ChildProcess m_process;
  unsigned short m_port = 0;
};

// A loopback listener that accepts one connection at a time and lets the
// test read and write its raw bytes.
class RawServer {
 public:
  RawServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(m_listener, 8);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~RawServer() {
    if (m_client >= 0) close(m_client);
    close(m_listener);
  }
  unsigned short Port() const { return m_port; }

  bool Accept(int timeoutMs = kWaitMs) {
    pollfd entry = {m_listener, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0) return false;
    if (m_client >= 0) close(m_client);
    m_client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_client >= 0;
  }
  // Reads until count bytes came (or the peer closed, or the time ran out).
  std::string Read(size_t count, int timeoutMs = kWaitMs) {
    std::string data;
    const int64_t deadline = NowMs() + timeoutMs;
    while (data.size() < count) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd entry = {m_client, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(m_client, buffer, std::min(sizeof buffer, count - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  // Reads through the first "\r\n\r\n".
  std::string ReadHead(int timeoutMs = kWaitMs) {
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      const std::string byte = Read(1, timeoutMs);
      if (byte.empty()) break;
      head += byte;
    }
    return head;
  }
  // True when the peer closed within timeoutMs (bytes before are dropped).
  bool WaitClosed(int timeoutMs = kWaitMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      pollfd entry = {m_client, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(m_client, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  bool Write(const std::string& data) {
    return send(m_client, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void CloseClient() {
    if (m_client >= 0) close(m_client);
    m_client = -1;
  }

 private:
  int m_listener = -1;
  int m_client = -1;
  unsigned short m_port = 0;
};

inline std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Sends a payload through a connected stream while receiving what comes
// back, on the stream's socket thread, until as many bytes came back as were
// sent (or an error).
class Exchange : public SmartObjectBase {
 public:
  Exchange(SocketStream* stream, std::string payload, size_t sendPiece = 65536)
      : m_stream(stream), m_payload(std::move(payload)), m_piece(sendPiece) {}

  void Start() {
    m_stream->GetThread()->PostTask(FROM_HERE, NewRunnableMethod(this, &Exchange::Begin));
  }
  bool Wait(int timeoutMs = 60000) { return m_done.WaitForTimeout(timeoutMs); }
  // Socket thread, or after Wait.
  const std::string& Received() const { return m_received; }
  long Error() const { return m_error; }

 private:
  void Begin() {
    PumpSend();
    PumpRecv();
  }
  void PumpSend() {
    while (m_sent < m_payload.size() && !m_finished) {
      const long result = m_stream->Send(
          m_payload.data() + m_sent, std::min(m_piece, m_payload.size() - m_sent),
          SmartPointer<SocketStreamCallbackFunctor>(NewSocketStreamRefCallback(this, &Exchange::OnSent)));
      if (result == SocketErrorCode::ERR_IO_PENDING) return;
      if (result < 0) return Finish(result);
      m_sent += static_cast<size_t>(result);
    }
  }
  void OnSent(SocketStream*, long result) {
    if (result < 0) return Finish(result);
    m_sent += static_cast<size_t>(result);
    PumpSend();
  }
  void PumpRecv() {
    while (!m_finished) {
      const long result = m_stream->Recv(
          m_buffer, sizeof m_buffer,
          SmartPointer<SocketStreamCallbackFunctor>(NewSocketStreamRefCallback(this, &Exchange::OnReceived)));
      if (result == SocketErrorCode::ERR_IO_PENDING) return;
      if (result <= 0) return Finish(result);
      Take(static_cast<size_t>(result));
    }
  }
  void OnReceived(SocketStream*, long result) {
    if (result <= 0) return Finish(result);
    Take(static_cast<size_t>(result));
    PumpRecv();
  }
  void Take(size_t count) {
    m_received.append(m_buffer, count);
    if (m_received.size() >= m_payload.size()) Finish(0);
  }
  void Finish(long error) {
    if (m_finished) return;
    m_finished = true;
    m_error = error;
    m_done.Set();
  }

  SocketStream* m_stream;
  const std::string m_payload;
  const size_t m_piece;
  size_t m_sent = 0;
  std::string m_received;
  char m_buffer[65536];
  bool m_finished = false;
  long m_error = 0;
  WaitableEvent m_done{true};
};

}  // namespace tunnel_test
}  // namespace quorvex
