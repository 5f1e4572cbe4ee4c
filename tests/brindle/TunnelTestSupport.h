#pragma once
// Shared by the tunnel tests: the socket thread's helpers, callback
// recorders, the Python tunnel server and tinyproxy as child processes, a raw
// loopback server, a pump that moves bytes both ways through a stream, and
// the fake data streams' event log and fixture of the request tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

#include <gtest/gtest.h>

#include "base/net/SocketStream.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/thread/WaitableEvent.h"
#include "testing/SourcePath.h"
#include "testing/fakes/TempDir.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/SocketTestSupport.h"
#include "testing/servers/Tinyproxy.h"

namespace quorvex {
namespace tunnel_test {

constexpr int kWaitMs = 60000;

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs function on the socket thread and waits for it, kWaitMs at most.
inline bool RunOnLoop(SocketThread* thread, std::function<void()> function) {
  return testing_support::RunOnLoop(thread, std::move(function), kWaitMs);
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

// Stream callbacks in arrival order (see testing_support::Record); waits
// are bounded by kWaitMs unless told otherwise.
class CallbackLog : public testing_support::CallbackLog {
 public:
  bool WaitForCount(size_t count, int timeoutMs = kWaitMs) {
    return testing_support::CallbackLog::WaitForCount(count, timeoutMs);
  }
};

using testing_support::Record;

// testing/peers/tunnel_server.py on loopback, ended with the object.
class TunnelServer {
 public:
  // arguments: the server's options beyond --cert, --key and --record.
  bool Start(const std::string& cert, const std::string& key,
             const std::vector<std::string>& arguments = {}) {
    m_record = m_dir.path() + "/record.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testing_support::SourcePath("/testing/peers/tunnel_server.py"),
                                     "--limit", "120", "--record", m_record};
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!m_process.Start(argv)) return false;
    // The first line gives the ports.
    m_process.ReadUntil([&] { return !m_process.Lines().empty(); }, 60000);
    const std::string line = m_process.Lines().empty() ? std::string() : m_process.Lines()[0];
    return sscanf(line.c_str(), "{\"port\": %hu, \"echo_port\": %hu, \"tls_echo_port\": %hu}",
                  &m_port, &m_echoPort, &m_tlsEchoPort) == 3 &&
           m_port > 0;
  }
  // The server leaves by itself once its stdin closes.
  void Stop() { m_process.Stop(3000); }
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
  testing_support::ChildProcess m_process;
  std::string m_record;
  unsigned short m_port = 0;
  unsigned short m_echoPort = 0;
  unsigned short m_tlsEchoPort = 0;
};

using testing_support::Tinyproxy;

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
  // Ends the connection both ways without closing the descriptor, so that a
  // Write blocked in another thread returns.
  void ShutdownClient() {
    if (m_client >= 0) shutdown(m_client, SHUT_RDWR);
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
    m_stream->GetThread()->PostClosure(FROM_HERE, BindSmart(this, &Exchange::Begin));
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
          BindSmart(this, &Exchange::OnSent));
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
          BindSmart(this, &Exchange::OnReceived));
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

// What a fake request data stream was told, one line an event, and the
// references the request holds on it.
class DataStreamEvents {
 public:
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  int Refs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refs;
  }
  bool WaitFor(const std::string& event, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : m_events) {
        if (e == event) return true;
      }
      return false;
    });
  }

 protected:
  void AddRef() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_refs;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_refs;
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  int m_refs = 0;
};

// A tunnel request (downlink or uplink) on its own socket thread, reporting
// to a fake data stream.
template <typename Request, typename DataStream>
class TunnelRequestSocketTest : public ::testing::Test {
 protected:
  explicit TunnelRequestSocketTest(const char* threadName) : m_threadName(threadName) {}

  void SetUp() override {
    m_thread = SocketThread::Create(m_threadName);
    ASSERT_TRUE(m_thread->Start());
  }
  void TearDown() override {
    m_request = nullptr;
    RunOnLoop(m_thread.get(), [] {});
    m_thread->Stop(false);
  }
  // A request for url on the test's thread and data stream, not started.
  void CreateRequest(const std::string& url) {
    m_request = Request::Create();
    m_request->SetDataStream(&m_dataStream);
    m_request->SetRequestURL(url);
    m_request->SetThread(m_thread.get());
  }
  // True once the request has let go of the data stream.
  bool Released() {
    return WaitOnLoop(m_thread.get(), [&] { return m_dataStream.Refs() == 0; });
  }

  const char* const m_threadName;
  SmartPointer<SocketThread> m_thread;
  DataStream m_dataStream;
  SmartPointer<Request> m_request;
};

}  // namespace tunnel_test
}  // namespace quorvex
