#pragma once

// Shared by the session and heartbeat tests: an observer that writes every
// session and context event down as text, a stream whose transfers the test
// shapes (partial sends, held receives, failures), and the handshake's wire
// forms written from the format, independently of the session.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/SocketErrorCode.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"
#include "protocol/RepSession.h"
#include "protocol/RepSessionClient.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/ReplicationTestSupport.h"

namespace quorvex {
namespace session_test {

using protocol_test::Bytes;
using replication_test::EventLog;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Le32(int32_t value) {
  Bytes out;
  protocol_test::PutU32(out, static_cast<uint32_t>(value));
  return out;
}

// 16 recognisable bytes.
inline std::string SessionId(uint8_t seed) {
  std::string id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<char>(seed + i));
  return id;
}

// The 24-byte reply: status, options, session id.
inline Bytes Reply(int32_t status, int32_t options, const std::string& sessionId) {
  return protocol_test::Concat({Le32(status), Le32(options), Bytes(sessionId.begin(), sessionId.end())});
}

// Messages as the peer writes them: object id 0, kind, body.
inline Bytes DisconnectMessage(int32_t reason) { return protocol_test::Concat({Hex("00000000 ff"), Le32(reason)}); }
inline Bytes SuspendMessage(bool on) { return protocol_test::Concat({Hex("00000000 fe"), Bytes{uint8_t(on ? 1 : 0)}}); }
inline Bytes AliveMessage(uint32_t clock) {
  return protocol_test::Concat({Hex("00000000 f1"), Le32(static_cast<int32_t>(clock))});
}

// Every session and context event as one line: "complete 0", "lost -1004",
// "heartbeat lost", "heartbeat recovered", "state STATE_CONNECTED",
// "error ERROR_STATE_OK 0"; context events go to contextLog.
class SessionObserver : public RepSessionCallback, public RepContextCallback {
 public:
  void OnSessionConnectComplete(RepSession*, ConnectResult result) override {
    log.Add("complete " + std::to_string(static_cast<int>(result)));
  }
  void OnSessionConnectionLost(RepSession*, int error) override { log.Add("lost " + std::to_string(error)); }
  void OnSessionConnectionHeartbeatLost(RepSession*) override { log.Add("heartbeat lost"); }
  void OnSessionConnectionHeartbeatRecovered(RepSession*) override { log.Add("heartbeat recovered"); }
  void OnSessionStateChanged(RepSession*, RepSession::State state) override {
    log.Add(std::string("state ") + RepSession::StateToText(state));
  }
  void OnSessionLastErrorStateChanged(RepSession*, RepSession::ErrorState state, int code) override {
    log.Add(std::string("error ") + RepSession::ErrorStateToText(state) + " " + std::to_string(code));
  }

  void OnObjectCreated(RepContext*, SmartPointer<RepObject> object) override {
    contextLog.Add("created " + std::to_string(object->GetObjectId()));
  }
  void OnContextDisconnected(RepContext*, int error) override {
    contextLog.Add("disconnected " + std::to_string(error));
  }
  void OnContextSuspended(RepContext*, bool suspended) override {
    contextLog.Add(suspended ? "suspended" : "resumed");
  }
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {
    rtt.fetch_add(1);
    contextLog.Add("rtt");
  }

  // The events whose text starts with prefix, in order.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : log.Events()) {
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    }
    return out;
  }
  bool WaitForCount(const std::string& prefix, size_t count, int timeoutMs = protocol_test::kTimeoutMs) {
    return replication_test::Eventually([&] { return With(prefix).size() >= count; }, timeoutMs);
  }

  EventLog log;
  EventLog contextLog;
  std::atomic<int> rtt{0};
};

// A stream over one end of a socket pair whose transfers the test shapes:
// sends cut to sendChunk bytes or failing with sendResult, sends that never
// complete (stallSends), receives held until the test completes them
// (manualRecv). Records the size of every successful send.
class ScriptedStream : public SocketStream {
 public:
  static SmartPointer<ScriptedStream> Make(int fd, SocketThread* thread) {
    Socket socket(fd);
    return SmartPointer<ScriptedStream>(new ScriptedStream(socket, thread));
  }

  using SocketStream::Send;
  long Send(const void* data, unsigned long length, SocketStreamCallback callback) override {
    if (long forced = sendResult.load()) return forced;
    if (stallSends.load()) {
      m_stalled = std::move(callback);
      return ERR_IO_PENDING;
    }
    unsigned long chunk = sendChunk.load();
    if (chunk && length > chunk) length = chunk;
    long result = SocketStream::Send(data, length, std::move(callback));
    if (result > 0) {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_sends.push_back(result);
    }
    return result;
  }

  long Recv(void* buffer, unsigned long size, SocketStreamCallback callback) override {
    if (!manualRecv.load()) return SocketStream::Recv(buffer, size, std::move(callback));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_heldBuffer = static_cast<uint8_t*>(buffer);
    m_heldSize = size;
    m_heldCallback = std::move(callback);
    return ERR_IO_PENDING;
  }

  void Shutdown() override {
    if (GetThread()->IsCurrentThread()) {
      shutdowns.fetch_add(1);
      // A stalled send ends like any pending operation of a closed stream.
      SocketStreamCallback stalled;
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        stalled = std::move(m_stalled);
      }
      if (stalled) stalled(this, ERR_SHUTDOWN);
    }
    SocketStream::Shutdown();
  }

  // Drops a held receive and a stalled send without calling them.
  void DropHeld() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_heldCallback = nullptr;
    m_stalled = nullptr;
  }

  bool HasHeldRecv() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<bool>(m_heldCallback);
  }
  unsigned long HeldRecvSize() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_heldSize;
  }

  // On the socket thread: completes the held receive with bytes (or with
  // the error when bytes is empty).
  void CompleteHeldRecv(const Bytes& bytes, long error = ERR_DISCONNECTED) {
    SocketStreamCallback callback;
    uint8_t* buffer;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      callback = std::move(m_heldCallback);
      buffer = m_heldBuffer;
    }
    if (!callback) return;
    if (bytes.empty()) {
      callback(this, error);
      return;
    }
    std::copy(bytes.begin(), bytes.end(), buffer);
    callback(this, static_cast<long>(bytes.size()));
  }

  std::vector<long> Sends() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sends;
  }

  std::atomic<unsigned long> sendChunk{0};
  std::atomic<long> sendResult{0};
  std::atomic<bool> stallSends{false};
  std::atomic<bool> manualRecv{false};
  std::atomic<int> shutdowns{0};

 private:
  ScriptedStream(Socket& socket, SocketThread* thread) : SocketStream(socket, thread, STATE_CONNECTED) {}

  std::mutex m_mutex;
  std::vector<long> m_sends;
  uint8_t* m_heldBuffer = nullptr;
  unsigned long m_heldSize = 0;
  SocketStreamCallback m_heldCallback;
  SocketStreamCallback m_stalled;
};

// A connected socket pair: the scripted stream for the session, the raw end
// for the test.
struct Pair {
  SmartPointer<ScriptedStream> stream;
  std::unique_ptr<protocol_test::RawPeer> peer;

  bool Make(SocketThread* thread) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    stream = ScriptedStream::Make(fds[0], thread);
    peer = std::make_unique<protocol_test::RawPeer>(fds[1]);
    return true;
  }
};

}  // namespace session_test
}  // namespace quorvex
