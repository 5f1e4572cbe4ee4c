#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "protocol/RepMessage.h"
#include "protocol/RepPacketFormat.h"
#include "protocol/RepResendRing.h"

namespace quorvex {

// What the packet layer hands over: a message object, or (message null) a
// run of packets lying back to back in the receive buffer, each carrying a
// whole message, lent for the call that gets them. ForEachLentMessage walks
// a run.
struct RepReceivedMessage {
  SmartPointer<RepRecvMessage> message;
  // The run's first packet header and the bytes of all its packets.
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  // How many of the run's messages address an object (all but those shorter
  // than a message header and jumbo messages, whose id field is a channel),
  // and their ids in order, read while the packets were walked. The lists of
  // the runs handed over together follow one another in one array, lent
  // with the bytes.
  uint32_t objectIdCount = 0;
  const uint32_t* objectIds = nullptr;
};

// The message of size bytes at data addresses an object by its id field.
inline bool RepMessageAddressesObject(const uint8_t* data, uint32_t size) {
  return size >= RepMessage::kHeaderSize && data[4] != RepMessage::KIND_JUMBO &&
         data[4] != RepMessage::KIND_JUMBO_PROFILE;
}

// Calls visit(data, size) with the message of each packet of a run, in
// order, until visit returns false; false then. The packets were checked
// when the run was made.
template <class Visit>
inline bool ForEachLentMessage(const uint8_t* run, uint32_t size, Visit&& visit) {
  for (const uint8_t *at = run, *const end = run + size; at != end;) {
    const uint32_t word0 = wire::LoadLE<uint32_t>(at);
    const uint32_t length = word0 & RepPacketFormat::kLengthMask;
    // The time stamp bit, moved to where it counts the time stamp's 4 bytes.
    static_assert(RepPacketFormat::kHasTimestamp >> 22 ==
                  RepPacketFormat::kTimestampHeaderSize - RepPacketFormat::kHeaderSize);
    const uint32_t header = RepPacketFormat::kHeaderSize + ((word0 & RepPacketFormat::kHasTimestamp) >> 22);
    if (!visit(at + header, length - header)) return false;
    at += length;
  }
  return true;
}

// The receive half of the packet layer: the buffer reads fill, and the walk
// over the packets in it: checks each header, applies acknowledgements to the
// resend ring, drops packets out of sequence, and reassembles one partial
// message per channel (within a bound on the bytes held). A message that
// came whole in one packet is lent where it lies, in one run with the
// packets next to it that were lent too; the buffer keeps those bytes until
// its controller has delivered them.
//
// Its state says whether a read is outstanding; only SetState changes it,
// and an illegal step trips a debug check:
//   kIdle     no read is outstanding
//   kReading  a read into the buffer is outstanding
//
// Threads: part of a RepPacketController and guarded by the controller's
// lock; the walk runs on the controller's thread (checked, rebound at every
// attachment), or on the caller of the controller's ReceiveBytesForTesting
// while it is not attached. A buffer is shared with the completion of the
// read that fills it. Owned by value by the controller; dies with it.
class RepPacketReceiver {
 public:
  enum class State : uint8_t { kIdle, kReading };
  static const char* StateName(State state);
  static bool IsLegalTransition(State from, State to);

  // Each read asks for this much at least, so that one call takes many
  // packets; a longer packet grows the buffer.
  static constexpr uint32_t kInitialCapacity = 32u * 1024u;

  // The receive buffer, shared with the completion of the read that fills
  // it.
  class Buffer : public SmartObjectBase {
   public:
    Buffer();
    ~Buffer() override;
    bool Reserve(uint32_t size);

    uint8_t* data;
    uint32_t capacity = 0;
    uint32_t count = 0;
    // The object ids of the lent runs of the last walk (RepReceivedMessage),
    // valid as long as their bytes; reused from walk to walk. At most one
    // per 13 bytes of the buffer, whose size the packet length bounds.
    std::vector<uint32_t> objectIds;
  };

  // Largest message reassembled from packets; a longer one is a fatal stream
  // error, like a bad header.
  static constexpr uint32_t kMaxMessageSize = 64u * 1024u * 1024u;
  // Most payload bytes of unfinished messages held over all channels: one
  // message of the largest size and as much again for the channels that
  // interrupt it. Beyond it the stream is fatally bad.
  static constexpr uint64_t kMaxPartialTotal = 2ull * kMaxMessageSize;

  // connectionId marks the profile of the messages it reassembles.
  explicit RepPacketReceiver(uint32_t connectionId);
  RepPacketReceiver(const RepPacketReceiver&) = delete;
  RepPacketReceiver& operator=(const RepPacketReceiver&) = delete;

  State GetState() const { return m_state; }
  void SetState(State state);

  // The buffer the next read fills.
  const SmartPointer<Buffer>& GetBuffer() const { return m_buffer; }
  // A new buffer: the bytes of the previous stream go with the old one,
  // which a read of that stream may still hold.
  void ReplaceBuffer() { m_buffer = new Buffer; }
  // How many bytes the next read asks for.
  uint32_t NextReadSize() const;

  // Handles every complete packet in the buffer, collecting the completed
  // messages (those lent from the buffer, with their object ids, are valid
  // until Discard); false after a fatal header. consumed is set to the bytes
  // of the packets handled; windowOpened is set when an acknowledgement made
  // room in a full ring.
  bool Process(std::vector<RepReceivedMessage>& completed, RepResendRing& ring, bool& windowOpened,
               uint32_t& consumed);
  // Drops the consumed bytes from the front of buffer once what was lent
  // from them has been delivered; nothing when buffer has been replaced
  // meanwhile.
  void Discard(Buffer* buffer, uint32_t consumed);

  // The last sequence number accepted: the acknowledgement of what is sent.
  uint16_t GetLastSequence() const { return m_lastSequence; }

  // The list a read's messages are gathered in, kept from read to read.
  void TakeCompletedList(std::vector<RepReceivedMessage>& list) { list.swap(m_completedSpare); }
  // Keeps an emptied list for the next read when it holds more room.
  void ReturnCompletedList(std::vector<RepReceivedMessage>& list);

  void SetMaxPartialTotal(uint64_t bytes) { m_maxPartialTotal = bytes; }
  uint64_t GetPartialTotal() const { return m_partialTotal; }

  // A new attachment checks against the thread it runs on.
  void DetachFromSequence() { QV_DETACH_FROM_SEQUENCE(m_sequence); }

 private:
  const uint32_t m_connectionId;
  State m_state = State::kIdle;
  uint16_t m_lastSequence = 0;
  SmartPointer<Buffer> m_buffer;
  SmartPointer<RepRecvMessage> m_partialMessages[RepPacketFormat::kChannelCount];
  uint32_t m_partialSizes[RepPacketFormat::kChannelCount] = {};
  uint64_t m_partialTotal = 0;
  uint64_t m_maxPartialTotal = kMaxPartialTotal;
  std::vector<RepReceivedMessage> m_completedSpare;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
