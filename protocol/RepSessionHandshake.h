#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/SocketThread.h"
#include "base/system/TickTimestamp.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"

namespace quorvex {

// The device's half of a session handshake on the wire: the request it
// writes, the reply it reads, how much of each has moved, and what the reply
// says; and the time-out that bounds the whole exchange. It does no I/O
// itself: its session moves the bytes and decides.
//
// Request (88 bytes, little-endian): uint32 protocol level, uint32 flags,
// 16 bytes of the session id to resume (zero for a new session), 64 bytes of
// client name (NUL-terminated). Reply (24 bytes): int32 status, int32
// options, 16 bytes of the server's session id.
//
// Threads: part of a RepSession and guarded by the session's lock. Begin may
// be called on any thread; the steps run on the session's thread (checked,
// bound by the first step). The time-out runs there under the session's
// lock, holding what the session wrapped. Owned by value by the session;
// dies with it.
class RepSessionHandshake {
 public:
  static constexpr uint32_t kProtocolLevel = 33;
  static constexpr size_t kRequestSize = 88;
  static constexpr size_t kReplySize = 24;
  static constexpr size_t kSessionIdSize = 16;
  static constexpr size_t kClientNameSize = 64;
  static constexpr size_t kMaxClientNameLength = kClientNameSize - 1;
  // Request flag bits.
  static constexpr uint32_t kFlagFirstOption = 0x2;
  static constexpr uint32_t kFlagProfiling = 0x8;
  static constexpr uint32_t kFlagSecondOption = 0x400;
  static constexpr int kTimeoutMs = 32000;

  struct Reply {
    int32_t status = 0;
    int32_t options = 0;
    // kSessionIdSize bytes.
    std::string sessionId;
  };

  explicit RepSessionHandshake(const Lock& sessionLock);
  RepSessionHandshake(const RepSessionHandshake&) = delete;
  RepSessionHandshake& operator=(const RepSessionHandshake&) = delete;

  // A handshake is asked for: its client name (as a C string, cut to its
  // room) and options, and the time it starts from.
  void Begin(const std::string& clientName, bool firstOption, bool secondOption);
  TickTimestamp GetStartTime() const { return m_start; }

  // Lays out the request, resuming resumeId (empty for a new session), and
  // posts timeout to thread, due kTimeoutMs from now; nothing has moved yet.
  void PrepareRequest(const std::string& resumeId, bool profiling, SocketThread* thread, Closure timeout);
  void CancelTimeout() { m_timeout.Cancel(); }

  // The request bytes still to write.
  const uint8_t* UnsentRequest(uint32_t& size) const;
  void RequestWritten(uint32_t bytes) { m_requestSent += bytes; }
  bool IsRequestWritten() const { return m_requestSent >= kRequestSize; }
  // Room for the reply bytes still to read; reading starts over.
  void ExpectReply() { m_replyReceived = 0; }
  uint8_t* UnreadReply(uint32_t& size);
  void ReplyRead(uint32_t bytes) { m_replyReceived += bytes; }
  bool IsReplyRead() const { return m_replyReceived >= kReplySize; }
  Reply ParseReply() const;

 private:
  void CheckSequence() const;

  std::string m_clientName;
  bool m_firstOption = false;
  bool m_secondOption = false;
  TickTimestamp m_start;
  uint8_t m_request[kRequestSize] = {};
  uint8_t m_reply[kReplySize] = {};
  uint32_t m_requestSent = 0;
  uint32_t m_replyReceived = 0;
  // Holds a reference on the session while pending; posted and cancelled
  // under the session's lock and run under it.
  PendingClosure m_timeout;
  QV_SEQUENCE_CHECKER(m_sequence);
};

// The two handshake records as they lie on the wire, for sessions that fill
// and read them field by field themselves.
struct RepSessionHandshakeRequest {
  uint8_t bytes[RepSessionHandshake::kRequestSize] = {};
};
struct RepSessionHandshakeAck {
  uint8_t bytes[RepSessionHandshake::kReplySize] = {};
};

}  // namespace quorvex
