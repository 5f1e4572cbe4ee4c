#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/SequenceChecker.h"
#include "protocol/RepMessage.h"
#include "protocol/RepResendRing.h"

namespace quorvex {

// The send half of the packet layer: frames a message's packets straight into
// a batch of up to 64 KB, numbers them, keeps each in the resend ring until
// the peer acknowledges it, frames the ring's packets again for a resend, and
// tracks where the batch's write stands. It writes nothing itself: its
// controller hands the batch to the stream.
//
// Its state says what the send side is doing; only SetState changes it, and
// an illegal step trips a debug check:
//   kIdle          nothing is being written: packets may be framed
//   kWriting       a batch is being written (or its continuation is posted)
//   kEndWriting    the batch that ends with the connection's last message
//                  is being written
//   kEnded         that batch went out: nothing more on this stream
//   kResending     unacknowledged packets are being framed again, batch by
//                  batch, before anything new
//   kResendWriting a batch of them is being written
//
// Threads: part of a RepPacketController and guarded by the controller's
// lock; framing runs on the controller's thread (checked, rebound at every
// attachment). A batch is shared with the completion of the write that
// carries it. Owned by value by the controller; dies with it.
class RepPacketSender {
 public:
  enum class State : uint8_t {
    kIdle,
    kWriting,
    kEndWriting,
    kEnded,
    kResending,
    kResendWriting,
  };
  static const char* StateName(State state);
  static bool IsLegalTransition(State from, State to);

  // Bytes of one batch.
  static constexpr uint32_t kBatchCapacity = 64u * 1024u;

  // Packets framed for writing, in one 64 KB buffer. Shared with the
  // completion of a write, so that a stream let go mid-write never sees its
  // bytes change. Once everything gathered has been written the next packets
  // start at the beginning again: the buffer is written while it is in the
  // cache, and a packet resent is framed again from its message.
  class Batch : public SmartObjectBase {
   public:
    Batch();
    ~Batch() override;

    bool HasRoom() const;
    // Nothing gathered for the next write.
    bool IsEmpty() const { return start == size; }
    // Everything gathered has been written or given up.
    void Finish() { start = written = size; }

    uint8_t* data;
    // The batch gathered for the next write is [start, size); it is written
    // up to written. Bytes before start went out in earlier batches.
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t written = 0;
    // Messages whose last packet is in the batch: their completions run once
    // it has been written, has failed or was given up with its stream.
    std::vector<SmartPointer<RepSendMessage>> completions;
  };

  // What framing a run of packets came to.
  enum class Framed : uint8_t {
    // The message had nothing left to frame.
    kNothing,
    // Packets were gathered; the batch has room for more.
    kGathered,
    // The batch, the ring or the stream is full: the batch is to be written
    // now (the state is kWriting or kEndWriting).
    kWrite,
    // No memory, or the message held fewer bytes than it counted: nothing
    // goes out.
    kFailed,
  };

  RepPacketSender();
  RepPacketSender(const RepPacketSender&) = delete;
  RepPacketSender& operator=(const RepPacketSender&) = delete;

  State GetState() const { return m_state; }
  void SetState(State state);
  // A write ended or was given up: each writing state goes back to the state
  // it was entered from; any other state stays.
  void LeaveWriting();

  // Frames packets of the message into the batch and keeps each in ring: at
  // most maxPackets, fewer when interrupt is set (read before every packet
  // after the first). Each carries acknowledge.
  Framed Frame(RepSendMessage* message, const std::atomic<bool>* interrupt, uint32_t maxPackets,
               uint16_t acknowledge, RepResendRing& ring);
  // Frames the ring's next packets to resend into an empty batch, each with
  // acknowledge, as many as fit. False without memory or when a message
  // holds fewer bytes than it did.
  bool FrameResend(uint16_t acknowledge, RepResendRing& ring);

  // Writes the packet of size bytes (header bytes of header) carrying the
  // message's next payload at out and moves the message past it; false when
  // the message ran short. Unnumbered packets carry no sequence number and
  // no acknowledgement.
  static bool FramePacket(uint8_t* out, uint32_t size, uint32_t header, RepSendMessage* message,
                          uint32_t remaining, bool numbered, uint16_t sequence, uint16_t acknowledge,
                          uint32_t timestamp);

  // The next sequence number, taken.
  uint16_t TakeSequence() { return m_nextSequence++; }

  const SmartPointer<Batch>& GetBatch() const { return m_batch; }
  // Accounts bytes of batch written. True when all it holds has been
  // written; its completions are then handed over.
  bool Written(Batch* batch, uint32_t bytes, std::vector<SmartPointer<RepSendMessage>>& completions);
  // The batch's write failed: what it holds is given up, its completions
  // handed over.
  void WriteFailed(Batch* batch, std::vector<SmartPointer<RepSendMessage>>& completions);
  // Replaces the batch (its bytes may still be in a stream's hands) and
  // hands back the messages whose completions it held.
  void ReplaceBatch(std::vector<SmartPointer<RepSendMessage>>& completions);

  // A new attachment checks against the thread it runs on.
  void DetachFromSequence() { QV_DETACH_FROM_SEQUENCE(m_sequence); }

 private:
  // Readies the batch, all of whose bytes were written, for a first packet:
  // it starts over at its beginning. False without memory.
  bool PrepareBatch();

  State m_state = State::kIdle;
  uint16_t m_nextSequence = 1;
  // The packets gathered for the next write, or being written.
  SmartPointer<Batch> m_batch;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
