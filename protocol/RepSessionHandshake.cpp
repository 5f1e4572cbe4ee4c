/*
 * Encodes the request and decodes the reply in two fixed buffers, each with a count of bytes
 * moved, so that the session can go on after a partial write or read. The order is Begin,
 * PrepareRequest, writing until IsRequestWritten, ExpectReply, reading until IsReplyRead, then
 * ParseReply.
 */
#include "protocol/RepSessionHandshake.h"

#include <algorithm>
#include <cstring>

#include "base/system/PlatformUtil.h"
#include "base/task/SequenceChecker.h"

namespace quorvex {

namespace {

// Shifting makes the result independent of the host's byte order: 33 becomes 21 00 00 00 in hex.
void StoreLE32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Joined as unsigned, so the top byte can't overflow an int; four FF bytes give -1.
int32_t LoadLE32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

RepSessionHandshake::RepSessionHandshake(const Lock& sessionLock) : m_timeout(sessionLock) {
  // Made by the session's owner; bound by the first step on the session's
  // thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

void RepSessionHandshake::CheckSequence() const { QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence); }

void RepSessionHandshake::Begin(const std::string& clientName, bool firstOption, bool secondOption) {
  m_start = GetTickTimestamp();
  // The name travels as a C string.
  m_clientName = std::string(clientName.c_str()).substr(0, kMaxClientNameLength);
  m_firstOption = firstOption;
  m_secondOption = secondOption;
}

void RepSessionHandshake::PrepareRequest(const std::string& resumeId, bool profiling, SocketThread* thread,
                                         Closure timeout) {
  CheckSequence();
  // Clears what an earlier request left, and zeroes the unused tail of the id and name.
  std::memset(m_request, 0, sizeof(m_request));
  StoreLE32(m_request, kProtocolLevel);
  uint32_t flags = (m_firstOption ? kFlagFirstOption : 0) | (m_secondOption ? kFlagSecondOption : 0);
  if (!resumeId.empty()) std::memcpy(m_request + 8, resumeId.data(), std::min(resumeId.size(), kSessionIdSize));
  // The longest name, 63 bytes plus its NUL, fills bytes 24 to 87 exactly.
  if (!m_clientName.empty()) std::memcpy(m_request + 24, m_clientName.c_str(), m_clientName.size() + 1);
  m_requestSent = 0;
  if (profiling) flags |= kFlagProfiling;
  StoreLE32(m_request + 4, flags);
  thread->PostDelayedClosure(FROM_HERE, m_timeout.Wrap(std::move(timeout)), kTimeoutMs);
}

const uint8_t* RepSessionHandshake::UnsentRequest(uint32_t& size) const {
  CheckSequence();
  // After 30 bytes written, 58 remain, starting at offset 30.
  size = static_cast<uint32_t>(kRequestSize - m_requestSent);
  return m_request + m_requestSent;
}

uint8_t* RepSessionHandshake::UnreadReply(uint32_t& size) {
  CheckSequence();
  size = static_cast<uint32_t>(kReplySize - m_replyReceived);
  return m_reply + m_replyReceived;
}

// Needs IsReplyRead to be true first. The id is copied by length, as it may contain zero bytes.
RepSessionHandshake::Reply RepSessionHandshake::ParseReply() const {
  CheckSequence();
  Reply reply;
  reply.status = LoadLE32(m_reply);
  reply.options = LoadLE32(m_reply + 4);
  reply.sessionId.assign(reinterpret_cast<const char*>(m_reply + 8), kSessionIdSize);
  return reply;
}

}  // namespace quorvex
