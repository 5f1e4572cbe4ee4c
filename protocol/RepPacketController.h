#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketErrorCode.h"
#include "base/net/SocketThread.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "protocol/RepMessage.h"
#include "protocol/RepPacketFormat.h"
#include "protocol/RepPacketReceiver.h"
#include "protocol/RepPacketSender.h"
#include "protocol/RepResendRing.h"

namespace quorvex {

class SocketStream;

// The packet layer's single client (the message controller). Called on the
// packet controller's thread, never with its lock held.
class RepPacketControllerCallback : public CommonBase {
 public:
  virtual void OnPacketControllerHasError(int error) = 0;
  virtual void OnPacketControllerCanSendMessage() = 0;
  virtual void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) = 0;
  // The messages one read completed, in the order they completed. By
  // default each goes to OnPacketControllerDidReceiveMessage, each lent one
  // copied into a message of its own; false when a copy could not be made
  // (the rest are not delivered).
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
// The work is split three ways: RepPacketSender frames and tracks the
// batch, RepPacketReceiver walks what was read, RepResendRing keeps what the
// peer has not acknowledged. The controller owns the stream and the link to
// it, does the stream's I/O and calls back. The packet's wire form is in
// RepPacketFormat.
//
// The link's state changes only through SetStateLocked, and an illegal step
// trips a debug check:
//   kDetached              no stream
//   kAttaching             the attach of m_attachingStream is posted
//   kAttached              reading and sending on m_stream
//   kFailed                attached, and an error was reported: nothing
//                          more is read or framed (a write under way ends)
//   kDetachRequested       a detach is posted (the stream is attached, or
//                          still attaching)
//   kFailedDetachRequested the same after an error on the attached stream
//   kDetaching             the detach runs: it waits for the batch being
//                          written, then lets the stream go
//
// Threads: the public methods may be called from any thread (under m_lock);
// framing, writing, reading and attaching run on the attached stream's
// socket thread (the default socket thread while detached), which the
// sequence checkers of the controller and its parts follow from attachment
// to attachment. Reference counted: its owner (the message controller) and
// every posted closure and pending stream completion hold it; work posted
// for a stream it let go is cancelled. The owner calls ResetCallback before
// letting it go. A detach whose stream's loop ends before the detach is done
// ends there, without that loop (EndDetachWithoutLoop), so that the stream
// and the controller do not keep each other alive.
class RepPacketController : public SmartObjectBase, public SocketErrorCode {
 public:
  static constexpr uint32_t s_maxPacketSize = RepPacketFormat::kMaxPacketSize;
  static constexpr uint32_t kHeaderSize = RepPacketFormat::kHeaderSize;
  static constexpr uint32_t kTimestampHeaderSize = RepPacketFormat::kTimestampHeaderSize;
  static constexpr uint32_t kLengthMask = RepPacketFormat::kLengthMask;
  static constexpr uint32_t kChannelShift = RepPacketFormat::kChannelShift;
  static constexpr uint32_t kChannelMask = RepPacketFormat::kChannelMask;
  static constexpr uint32_t kLastFragment = RepPacketFormat::kLastFragment;
  static constexpr uint32_t kHasSequence = RepPacketFormat::kHasSequence;
  static constexpr uint32_t kHasAcknowledge = RepPacketFormat::kHasAcknowledge;
  static constexpr uint32_t kHasTimestamp = RepPacketFormat::kHasTimestamp;
  static constexpr uint32_t kReservedBits = RepPacketFormat::kReservedBits;
  static constexpr int kChannelCount = RepPacketFormat::kChannelCount;
  static constexpr uint32_t kInitialReceiveCapacity = RepPacketReceiver::kInitialCapacity;
  static constexpr size_t kMaxUnacknowledged = RepResendRing::kMaxPackets;
  static constexpr uint32_t kMaxMessageSize = RepPacketReceiver::kMaxMessageSize;
  static constexpr uint64_t kMaxPartialTotal = RepPacketReceiver::kMaxPartialTotal;
  // Bytes of packets gathered for one write: a write starts when the next
  // packet might not fit, on Flush, or from the flush posted with a batch's
  // first packet.
  static constexpr uint32_t kBatchCapacity = RepPacketSender::kBatchCapacity;
  // Unsent bytes the kernel may hold before the socket stops taking more
  // (TCP_NOTSENT_LOWAT): bulk data waits here rather than in the kernel, so
  // that a more urgent packet framed meanwhile is not queued behind it.
  static constexpr int kNotSentLowWater = 128 * 1024;

  enum class State : uint8_t {
    kDetached,
    kAttaching,
    kAttached,
    kFailed,
    kDetachRequested,
    kFailedDetachRequested,
    kDetaching,
  };
  static const char* StateName(State state);
  static bool IsLegalTransition(State from, State to);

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
  // attached when the detach completes; a Detach meanwhile gives it up.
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
  // Packets gathered without a write are written by a flush posted with the
  // batch's first packet, unless the caller promises to call Flush itself
  // once it has framed all it has (kByCaller), which spares the post.
  enum class FlushBy : uint8_t { kPosted, kByCaller };
  bool SendPackets(RepSendMessage* message, const std::atomic<bool>* interrupt,
                   FlushBy flush = FlushBy::kPosted);
  // Starts writing the gathered packets now (controller's thread); a caller
  // that has framed all it has calls it rather than wait for the posted
  // flush.
  void Flush();

  uint32_t GetId() const { return m_id; }
  SmartPointer<SocketThread> GetThread();

  State GetStateForTesting();
  RepPacketSender::State GetSendStateForTesting();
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
  using Batch = RepPacketSender::Batch;

  // Moves the link to state; every change of m_state goes through it.
  void SetStateLocked(State state) REQUIRES(m_lock);
  // An error was reported on the attached stream (nothing when none is).
  void FailLocked() REQUIRES(m_lock);
  bool IsFailedLocked() const REQUIRES(m_lock) {
    return m_state == State::kFailed || m_state == State::kFailedDetachRequested;
  }
  bool IsDetachRequestedLocked() const REQUIRES(m_lock) {
    return m_state == State::kDetachRequested || m_state == State::kFailedDetachRequested ||
           m_state == State::kDetaching;
  }
  bool IsSendWritingLocked() const REQUIRES(m_lock);
  bool IsResendingLocked() const REQUIRES(m_lock);
  // Points the checks of the controller and its parts at the next thread
  // that runs them.
  void DetachFromSequenceLocked() REQUIRES(m_lock);

  void DoAttach(SmartPointer<SocketStream> stream);
  void DoDetach();
  // A step of the detach posted to a loop: it runs, or, destroyed unrun
  // because the loop ended first, ends the detach without the loop.
  class DetachStep;
  // May be called under the lock; the caller then checks, after leaving it,
  // whether the loop had already ended (EndDetachIfLoopEnded).
  void PostDetachStep(SocketThread* thread, Closure step);
  void EndDetachIfLoopEnded(SocketThread* thread);
  // When the stream being detached (or still being attached) lives on the
  // loop `ended` and that loop has ended: lets the stream go without the
  // work the loop would have done. The batch under way is given up (the peer gets its
  // packets again on the next stream) and the stream is shut down where
  // that can be done at once, so that its pending completions and the
  // controller no longer hold each other. ended is compared, never used.
  void EndDetachWithoutLoop(const SocketThread* ended);
  // The end both ways of detaching share: the batch under way is given up
  // into completions, the stream let go, the controller moved to the
  // default thread and detached; returns the stream waiting to attach.
  SmartPointer<SocketStream> FinishDetachLocked(std::vector<SmartPointer<RepSendMessage>>& completions)
      REQUIRES(m_lock);
  // What framing leaves to do once the lock is released.
  struct Framing {
    bool write = false;
    bool postFlush = false;
    bool failed = false;
    // The stream the packets were framed for.
    SmartPointer<SocketStream> stream;
  };
  bool SendPacketsUpTo(RepSendMessage* message, const std::atomic<bool>* interrupt, uint32_t maxPackets,
                       FlushBy flush);
  void DoSendPacket(SmartPointer<RepSendMessage> message);
  // Frames packets of the message (controller's thread): at most
  // maxPackets, fewer when interrupt is set.
  void FramePacketsLocked(RepSendMessage* message, const std::atomic<bool>* interrupt, uint32_t maxPackets,
                          FlushBy flush, Framing& framing) REQUIRES(m_lock);
  // Reports a failure, posts the flush, or starts the write of a full batch.
  void FinishFraming(const Framing& framing);
  void DoFlush();
  // Marks a write under way when there is a batch to write.
  bool StartWriteLocked() REQUIRES(m_lock);
  // Writes the current batch while attached is the attached stream, until it
  // is done or has to wait.
  void WriteBatch(const SmartPointer<SocketStream>& attached);
  // Accounts a write's result; true when more of the batch is to be written
  // at once. A batch finished inside WriteBatch (inline) has its
  // continuation posted, one finished by a completion runs it.
  bool OnWritten(Batch* batch, long result, const SmartPointer<SocketStream>& attached, bool finishedInline);
  void DoWriteComplete(SocketStream* stream, long result, Batch* batch);
  // After a batch: detach, go on resending, or ask for more.
  void ContinueAfterWrite(SmartPointer<SocketStream> attached);
  static void RunCompletions(const std::vector<SmartPointer<RepSendMessage>>& completions);
  void DoRetransmit();
  void DoReceivePacket(SmartPointer<SocketStream> attached);
  void DoReceivePacketComplete(SocketStream* stream, long result, RepPacketReceiver::Buffer* buffer);
  void NotifyCanSendMessage();
  void NotifyError(int error);
  void StartReading();
  void ApplySocketOptions(SocketStream* stream);
  bool CanSendLocked() const REQUIRES(m_lock);
  // False when the callback could not take them (no memory).
  bool Deliver(const std::vector<RepReceivedMessage>& completed);
  void PostToThread(Closure closure);
  bool IsOnThread();

  const uint32_t m_id;
  // Guards everything below; never held while the callback runs.
  Lock m_lock;
  State m_state GUARDED_BY(m_lock) = State::kDetached;
  SmartPointer<SocketStream> m_stream GUARDED_BY(m_lock);
  // While attaching: the stream the posted attach is for.
  SmartPointer<SocketStream> m_attachingStream GUARDED_BY(m_lock);
  // Asked to attach while a detach was under way: attached when it ends.
  SmartPointer<SocketStream> m_pendingStream GUARDED_BY(m_lock);
  SmartPointer<SocketThread> m_thread GUARDED_BY(m_lock);
  RepPacketControllerCallback* m_callback GUARDED_BY(m_lock);
  // The callback's shared owner, or null.
  const SmartObjectBase* const m_callbackOwner;
  RepPacketSender m_sender GUARDED_BY(m_lock);
  RepPacketReceiver m_receiver GUARDED_BY(m_lock);
  RepResendRing m_ring GUARDED_BY(m_lock);
  // A flush is posted and has not run yet.
  bool m_flushScheduled GUARDED_BY(m_lock) = false;
  // A DoSendPacket is posted and has not run yet: nothing more is framed
  // meanwhile.
  bool m_sendScheduled GUARDED_BY(m_lock) = false;
  // Wraps the work posted for the attached stream (the next read, the step
  // after a write); cancelled whenever the stream changes. Work that was
  // already running then finds its stream is no longer m_stream.
  CancelableClosure m_attachmentWork;
  // The completions of the batch just written, taken from it by OnWritten
  // (controller's thread), run and cleared there; it and the batch's list
  // trade places at every batch, so that neither is allocated again.
  std::vector<SmartPointer<RepSendMessage>> m_writtenCompletions;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
