#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/Closure.h"
#include "base/Lock.h"
#include "base/SmartObjectBase.h"
#include "base/SequenceChecker.h"
#include "base/SmartPointer.h"
#include "base/SocketErrorCode.h"
#include "base/SocketThread.h"
#include "base/TaskRunner.h"
#include "protocol/RepMessage.h"

namespace quorvex {

class SocketStream;

// One received message as the packet layer hands it over: a message object,
// or (message null) the bytes of a message that came whole in one packet,
// lent where they lie in the receive buffer for the call that gets them.
struct RepReceivedMessage {
  SmartPointer<RepRecvMessage> message;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The packet layer's single client (the message controller). Called on the
// packet controller's thread, never with its lock held.
class RepPacketControllerCallback : public CommonBase {
 public:
  virtual void OnPacketControllerHasError(int error) = 0;
  virtual void OnPacketControllerCanSendMessage() = 0;
  virtual void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) = 0;
  // The messages one read completed, in the order they completed. By
  // default each goes to OnPacketControllerDidReceiveMessage, lent bytes
  // copied into a message of their own; false when a copy could not be
  // made (the rest are not delivered).
  virtual bool OnPacketControllerDidReceiveMessages(const RepReceivedMessage* messages, size_t count);
  // The shared object this callback is part of, if any: the packet layer
  // holds a reference to it for each call, so that an owner letting it go
  // on another thread never destroys it in the middle of one; once its last
  // reference is gone it is no longer called.
  virtual const SmartObjectBase* GetCallbackOwner() const { return nullptr; }

 protected:
  ~RepPacketControllerCallback() = default;
};

// Frames messages into numbered, acknowledged packets on an attached socket
// stream and reassembles received packets into messages, one partial
// message per channel; the messages of one read go to the callback in one
// call, those that came whole in one packet lent from the receive buffer.
// Packets are framed straight into batches of up to 64 KB, each written
// with as few send calls as the stream takes, in one buffer that starts
// over once written (so that it stays in the cache); the callback chooses
// the message of every run of packets, so the most urgent message goes into
// the next batch. An unacknowledged packet is kept as its message and its
// place in it: a packet resent is framed again from its message, with the
// same bytes, so the message lives until the peer has all of it.
//
// Packet (little-endian): uint32 word 0, uint32 word 1, [uint32 timestamp],
// payload. Word 0: bits 0-15 length with header, 16-20 channel, 21 last
// fragment, 22 sequence present, 23 acknowledgement present, 24 timestamp
// present, 25-31 zero. Word 1: bits 0-15 sequence, 16-31 acknowledgement.
//
// Threads: the public methods may be called from any thread (under m_lock);
// framing, writing, reading and attaching run on the attached stream's
// socket thread (the default socket thread while detached), which the
// sequence checker follows from attachment to attachment. Reference counted:
// its owner (the message controller) and every posted closure and pending
// stream completion hold it; work posted for a stream it let go is
// cancelled. The owner calls ResetCallback before letting it go.
class RepPacketController : public SmartObjectBase, public SocketErrorCode {
 public:
  static constexpr uint32_t s_maxPacketSize = 1343;
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kTimestampHeaderSize = 12;
  static constexpr uint32_t kLengthMask = 0xFFFFu;
  static constexpr uint32_t kChannelShift = 16;
  static constexpr uint32_t kChannelMask = 0x1Fu;
  static constexpr uint32_t kLastFragment = 1u << 21;
  static constexpr uint32_t kHasSequence = 1u << 22;
  static constexpr uint32_t kHasAcknowledge = 1u << 23;
  static constexpr uint32_t kHasTimestamp = 1u << 24;
  static constexpr uint32_t kReservedBits = 0xFE000000u;
  static constexpr int kChannelCount = 32;
  // Each read asks for this much at least, so that one call takes many
  // packets; a longer packet grows the buffer.
  static constexpr uint32_t kInitialReceiveCapacity = 32u * 1024u;
  // Unacknowledged packets kept at most; beyond half the sequence space the
  // peer's acknowledgements could no longer be told apart, so sending waits
  // for the peer to acknowledge.
  static constexpr size_t kMaxUnacknowledged = 32767;
  // Largest message reassembled from packets; a longer one is a fatal
  // stream error, like a bad header.
  static constexpr uint32_t kMaxMessageSize = 64u * 1024u * 1024u;
  // Most payload bytes of unfinished messages held over all channels: one
  // message of the largest size and as much again for the channels that
  // interrupt it. Beyond it the stream is fatally bad.
  static constexpr uint64_t kMaxPartialTotal = 2ull * kMaxMessageSize;

  // Bytes of packets gathered for one write: a write starts when the next
  // packet might not fit, on Flush, or from the flush posted with a batch's
  // first packet.
  static constexpr uint32_t kBatchCapacity = 64u * 1024u;
  // Unsent bytes the kernel may hold before the socket stops taking more
  // (TCP_NOTSENT_LOWAT): bulk data waits here rather than in the kernel, so
  // that a more urgent packet framed meanwhile is not queued behind it.
  static constexpr int kNotSentLowWater = 128 * 1024;

  // One packet's bytes, framed from the next payload of a message, on its
  // own (the controller frames into its batches without one).
  class RepSendPacket : public SmartObjectBase {
   public:
    // Builds the packet from the next payload of the message (advancing it).
    // Without a controller the packet carries no sequence number.
    RepSendPacket(RepPacketController* controller, RepSendMessage* message);
    ~RepSendPacket() override;

    uint16_t GetSequence() const;
    bool IsLastFragment() const;
    uint32_t GetSize() const { return m_size; }
    const uint8_t* GetBuffer() const { return m_buffer; }
    // Writes the acknowledgement, and the time stamp of a packet that has
    // one, before the packet goes out (again).
    void Stamp(uint16_t acknowledge);

   private:
    uint8_t* m_buffer = nullptr;
    uint32_t m_size = 0;
  };

  explicit RepPacketController(RepPacketControllerCallback* callback);
  ~RepPacketController() override;

  // Later events are dropped; the owner calls it before it goes away.
  void ResetCallback();

  // Any thread. While a detach is under way the stream waits and is
  // attached when the detach completes.
  bool Attach(SocketStream* stream);
  // Moves to another stream: the unacknowledged packets (the one being
  // written included) are resent on it before anything new, while reading
  // goes on. Without an attached stream it behaves as Attach.
  bool Reattach(SocketStream* stream);
  bool Detach();
  bool CanSend();
  // Frames the message's next payload as one packet into the batch being
  // gathered. A cancelled message that has not started is skipped (the
  // callback hears it can send again); one that has started is finished, so
  // its channel stays consistent. While a batch is being written nothing
  // more is taken; the callback hears when it is done.
  bool SendPacket(RepSendMessage* message);
  // As SendPacket, then goes on framing the message's next packets under the
  // same lock until the message is done, the batch or the window is full, or
  // interrupt is set: it is read before every packet after the first, so
  // that a more urgent message handed over by another thread meanwhile ends
  // the run at once. Off the controller's thread it frames one packet.
  bool SendPackets(RepSendMessage* message, const std::atomic<bool>* interrupt);
  // Starts writing the gathered packets now (controller's thread); a caller
  // that has framed all it has calls it rather than wait for the posted
  // flush.
  void Flush();

  uint32_t GetId() const { return m_id; }
  SmartPointer<SocketThread> GetThread();

  size_t GetUnacknowledgedCountForTesting();
  uint32_t GetReceiveCapacityForTesting();
  void SetMaxPartialTotalForTesting(uint64_t bytes);
  uint64_t GetPartialTotalForTesting();
  // Runs bytes through the receive path as reads of the stream would
  // deliver them, on the calling thread; false once the stream is fatally
  // bad. For fuzzing and benchmarks; no stream is needed.
  bool ReceiveBytesForTesting(const uint8_t* data, size_t size);

 private:
  friend class RepSendPacket;
  class CallbackHold;
  class ReceiveBuffer;
  class SendBatch;
  struct ResendCursor;
  // A packet that may have to be resent: its message, where its payload
  // starts in the message, and its first header word (its length, channel
  // and flags).
  struct SentPacket {
    SmartPointer<RepSendMessage> message;
    uint32_t offset = 0;
    uint32_t word0 = 0;
    uint16_t sequence = 0;
  };
  // The unacknowledged packets, oldest first, in a ring that doubles when
  // full and is let go when it empties after having grown large.
  class SentPackets {
   public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const SentPacket& operator[](size_t index) const { return m_ring[(m_head + index) & (m_ring.size() - 1)]; }
    const SentPacket& front() const { return m_ring[m_head]; }
    void push_back(SentPacket&& packet) {
      if (m_size == m_ring.size()) Grow();
      m_ring[(m_head + m_size) & (m_ring.size() - 1)] = std::move(packet);
      ++m_size;
    }
    // Drops the count oldest (count <= size()), letting their messages go.
    void pop_front(size_t count);

   private:
    void Grow();
    // A power of two in size, or empty.
    std::vector<SentPacket> m_ring;
    size_t m_head = 0;
    size_t m_size = 0;
  };

  void DoAttach(SmartPointer<SocketStream> stream);
  void DoDetach();
  // What framing leaves to do once the lock is released.
  struct Framing {
    bool write = false;
    bool postFlush = false;
    bool failed = false;
    // The stream the packets were framed for.
    SmartPointer<SocketStream> stream;
  };
  bool SendPacketsUpTo(RepSendMessage* message, const std::atomic<bool>* interrupt, uint32_t maxPackets);
  void DoSendPacket(SmartPointer<RepSendMessage> message);
  // Frames packets of the message (lock held, controller's thread): at most
  // maxPackets, fewer when interrupt is set.
  void FramePacketsLocked(RepSendMessage* message, const std::atomic<bool>* interrupt, uint32_t maxPackets,
                          Framing& framing) REQUIRES(m_lock);
  // Reports a failure, posts the flush, or starts the write of a full batch.
  void FinishFraming(const Framing& framing);
  // Readies the batch, all of whose bytes were written, for a first packet
  // (lock held): it starts over at its beginning. False without memory.
  bool PrepareBatchLocked() REQUIRES(m_lock);
  // Forgets the count oldest unacknowledged packets (lock held).
  void DropUnacknowledgedLocked(size_t count) REQUIRES(m_lock);
  void DoFlush();
  // Marks a write under way when there is a batch to write (lock held).
  bool StartWriteLocked() REQUIRES(m_lock);
  // Writes the current batch while attached is the attached stream, until it
  // is done or has to wait.
  void WriteBatch(const SmartPointer<SocketStream>& attached);
  // Accounts a write's result; true when more of the batch is to be written
  // at once. A batch finished inside WriteBatch (inline) has its
  // continuation posted, one finished by a completion runs it.
  bool OnWritten(SendBatch* batch, long result, const SmartPointer<SocketStream>& attached, bool finishedInline);
  void DoWriteComplete(SocketStream* stream, long result, SendBatch* batch);
  // After a batch: detach, go on resending, or ask for more.
  void ContinueAfterWrite(SmartPointer<SocketStream> attached);
  // Replaces the batch (its bytes may still be in a stream's hands) and hands
  // back the messages whose completions it held (lock held).
  void ReplaceBatchLocked(std::vector<SmartPointer<RepSendMessage>>& completions) REQUIRES(m_lock);
  static void RunCompletions(const std::vector<SmartPointer<RepSendMessage>>& completions);
  void DoRetransmit();
  void DoReceivePacket(SmartPointer<SocketStream> attached);
  void DoReceivePacketComplete(SocketStream* stream, long result, ReceiveBuffer* buffer);
  void NotifyCanSendMessage();
  void NotifyError(int error);
  void StartReading();
  // Drops every packet the acknowledgement covers; true when that reopened a
  // full window.
  bool ApplyAcknowledge(uint16_t acknowledge) REQUIRES(m_lock);
  void ApplySocketOptions(SocketStream* stream);
  // Handles every complete packet in the buffer (lock held), collecting the
  // completed messages; false after a fatal header.
  // A message that comes whole in one packet is lent from the buffer, which
  // keeps every byte until DiscardReceivedLocked: consumed is set to the
  // bytes of the packets handled.
  bool ProcessReceivedPackets(std::vector<RepReceivedMessage>& completed, bool& windowOpened, uint32_t& consumed)
      REQUIRES(m_lock);
  // Drops the consumed bytes from the front of buffer once what was lent
  // from them has been delivered (lock held); nothing when buffer has been
  // replaced meanwhile.
  void DiscardReceivedLocked(ReceiveBuffer* buffer, uint32_t consumed) REQUIRES(m_lock);
  bool CanSendLocked() const REQUIRES(m_lock);
  // How many bytes the next read asks for (lock held).
  uint32_t NextReadSize() const REQUIRES(m_lock);
  // False when the callback could not take them (no memory).
  bool Deliver(const std::vector<RepReceivedMessage>& completed);
  void PostToThread(Closure closure);
  bool IsOnThread();

  const uint32_t m_id;
  // Guards everything below; never held while the callback runs.
  Lock m_lock;
  SmartPointer<SocketStream> m_stream GUARDED_BY(m_lock);
  SmartPointer<SocketThread> m_thread GUARDED_BY(m_lock);
  RepPacketControllerCallback* m_callback GUARDED_BY(m_lock);
  // The callback's shared owner, or null.
  const SmartObjectBase* const m_callbackOwner;
  uint16_t m_nextSendSequence GUARDED_BY(m_lock) = 1;
  uint16_t m_lastReceivedSequence GUARDED_BY(m_lock) = 0;
  // The packets gathered for the next write, or being written.
  SmartPointer<SendBatch> m_batch GUARDED_BY(m_lock);
  // A batch is being written, or was and its continuation is posted: nothing
  // more is framed until then.
  bool m_writing GUARDED_BY(m_lock) = false;
  // A flush is posted and has not run yet.
  bool m_flushScheduled GUARDED_BY(m_lock) = false;
  // A message that ends the connection has been framed: nothing follows it
  // on this stream.
  bool m_sendEnded GUARDED_BY(m_lock) = false;
  // Oldest first; sequence numbers follow one another.
  SentPackets m_unacknowledged GUARDED_BY(m_lock);
  bool m_retransmitting GUARDED_BY(m_lock) = false;
  // The next packet of m_unacknowledged to resend.
  size_t m_retransmitNext GUARDED_BY(m_lock) = 0;
  bool m_detaching GUARDED_BY(m_lock) = false;
  bool m_detachRequested GUARDED_BY(m_lock) = false;
  SmartPointer<SocketStream> m_pendingStream GUARDED_BY(m_lock);
  // A DoAttach is posted and has not run yet.
  SmartPointer<SocketStream> m_attachingStream GUARDED_BY(m_lock);
  // A DoSendPacket is posted and has not run yet.
  bool m_sendScheduled GUARDED_BY(m_lock) = false;
  // Wraps the work posted for the attached stream (the next read, the step
  // after a write); cancelled whenever the stream changes. Work that was
  // already running then finds its stream is no longer m_stream.
  CancelableClosure m_attachmentWork;
  // An error was reported on this attachment: no further read or send.
  bool m_failed GUARDED_BY(m_lock) = false;
  bool m_readPending GUARDED_BY(m_lock) = false;
  // Set while the unacknowledged list is full; the acknowledgement that
  // makes room tells the callback it can send again.
  bool m_windowFull GUARDED_BY(m_lock) = false;
  SmartPointer<RepRecvMessage> m_partialMessages[kChannelCount] GUARDED_BY(m_lock);
  uint32_t m_partialSizes[kChannelCount] GUARDED_BY(m_lock) = {};
  uint64_t m_partialTotal GUARDED_BY(m_lock) = 0;
  uint64_t m_maxPartialTotal GUARDED_BY(m_lock) = kMaxPartialTotal;
  // Replaced at every attach, so a read still outstanding on a stream that
  // was let go never writes into the buffer of the next one.
  SmartPointer<ReceiveBuffer> m_receiveBuffer GUARDED_BY(m_lock);
  // The list a read's messages are gathered in, kept for the next read while
  // none is under way.
  std::vector<RepReceivedMessage> m_completedSpare GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
