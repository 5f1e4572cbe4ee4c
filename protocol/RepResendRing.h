#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "protocol/RepMessage.h"

namespace quorvex {

// The packets of a connection that the peer has not acknowledged, oldest
// first, and where a resend of them stands. A packet is kept as its message
// and its place in it, so that a resend frames it again with the same bytes:
// its message lives until the peer has all of it. Consecutive packets of one
// message share one reference, held by the newest of them: acknowledgements
// drop packets oldest first, so it goes with the last of them. The sequence
// numbers of the kept packets follow one another, so an acknowledgement drops
// a run at the front at once. The ring doubles when full and is let go when
// it empties after having grown large.
//
// Threads: part of a RepPacketController and guarded by the controller's
// lock. Packets are kept and resent on the controller's thread; an
// acknowledgement comes from the receive path (the same thread, or the
// caller of the controller's ReceiveBytesForTesting while it is not
// attached). The controller rebinds the check to its thread at every
// attachment. Owned by value by the controller; dies with it.
class RepResendRing {
 public:
  // One packet that may have to be resent: its message, where its payload
  // starts in the message, and its first header word (its length, channel
  // and flags).
  struct Packet {
    SmartPointer<RepSendMessage> message;
    uint32_t offset = 0;
    uint32_t word0 = 0;
    uint16_t sequence = 0;
  };

  // Packets kept at most; beyond half the sequence space the peer's
  // acknowledgements could no longer be told apart, so sending waits for the
  // peer to acknowledge.
  static constexpr size_t kMaxPackets = 32767;

  RepResendRing();
  ~RepResendRing();
  RepResendRing(const RepResendRing&) = delete;
  RepResendRing& operator=(const RepResendRing&) = delete;

  size_t Size() const { return m_size; }
  bool IsEmpty() const { return m_size == 0; }
  // Nothing more may be sent until an acknowledgement makes room.
  bool IsFull() const { return m_size >= kMaxPackets; }

  void Push(const Packet& packet) { Push(packet.message.get(), packet.offset, packet.word0, packet.sequence); }
  // The same for a packet of message, which the caller keeps alive for the
  // call: a reference is taken only when the packet before is of another
  // message.
  void Push(RepSendMessage* message, uint32_t offset, uint32_t word0, uint16_t sequence) {
    QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
    if (m_size == m_capacity) Grow();
    const size_t mask = m_capacity - 1;
    Slot& slot = m_ring[(m_head + m_size) & mask];
    Slot* newest = m_size ? &m_ring[(m_head + m_size - 1) & mask] : nullptr;
    if (newest && newest->message == message) {
      // The newest packet holds the reference of its run; it moves on.
      newest->holds = false;
    } else {
      message->AddRef();
    }
    slot = {message, offset, word0, sequence, true};
    ++m_size;
  }

  // Drops every packet the acknowledgement covers; true when that made room
  // in a full ring. A resend under way skips what the peer now has.
  bool Acknowledge(uint16_t acknowledge);

  // A resend starts from the oldest packet.
  void StartResend() { m_resendNext = 0; }
  bool HasPacketToResend() const { return m_resendNext < m_size; }
  // The next packet to resend (HasPacketToResend()).
  Packet NextToResend() const {
    const Slot& slot = At(m_resendNext);
    return {SmartPointer<RepSendMessage>(slot.message), slot.offset, slot.word0, slot.sequence};
  }
  void MarkResent() { ++m_resendNext; }

  // A new attachment checks against the thread it runs on.
  void DetachFromSequence() { QV_DETACH_FROM_SEQUENCE(m_sequence); }

 private:
  struct Slot {
    RepSendMessage* message;
    uint32_t offset;
    uint32_t word0;
    uint16_t sequence;
    // Holds the reference to message for this slot and the slots of the
    // same message right before it.
    bool holds;
  };

  const Slot& At(size_t index) const { return m_ring[(m_head + index) & (m_capacity - 1)]; }
  // Drops the count oldest (count <= Size()), letting their messages go.
  void PopFront(size_t count);
  void Grow();

  // A power of two in size, or empty.
  std::vector<Slot> m_ring;
  // m_ring's size, kept apart: worked out from the vector it takes a
  // division by the slot's size, once or twice for every packet kept.
  size_t m_capacity = 0;
  size_t m_head = 0;
  size_t m_size = 0;
  // The next packet to resend.
  size_t m_resendNext = 0;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
