#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "base/Lock.h"
#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"
#include "base/SocketErrorCode.h"
#include "base/SocketThread.h"
#include "base/TaskRunner.h"
#include "protocol/RepMessage.h"

namespace quorvex {

class SocketStream;

// The packet layer's single client (the message controller). Called on the
// packet controller's thread, never with its lock held.
class RepPacketControllerCallback : public CommonBase {
 public:
  virtual void OnPacketControllerHasError(int error) = 0;
  virtual void OnPacketControllerCanSendMessage() = 0;
  virtual void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) = 0;

 protected:
  ~RepPacketControllerCallback() = default;
};

// Frames messages into numbered, acknowledged packets on an attached socket
// stream and reassembles received packets into messages, one partial
// message per channel.
//
// Packet (little-endian): uint32 word 0, uint32 word 1, [uint32 timestamp],
// payload. Word 0: bits 0-15 length with header, 16-20 channel, 21 last
// fragment, 22 sequence present, 23 acknowledgement present, 24 timestamp
// present, 25-31 zero. Word 1: bits 0-15 sequence, 16-31 acknowledgement.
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

  // One packet: its bytes and the state of writing them.
  class RepSendPacket : public SmartObjectBase, public SocketErrorCode {
   public:
    // Builds the packet from the next payload of the message (advancing it).
    RepSendPacket(RepPacketController* controller, RepSendMessage* message);
    ~RepSendPacket() override;

    // Writes the packet; the completion task is posted to the controller's
    // thread when it is written or has failed.
    void Send(SocketStream* stream, TaskRunner::Task* completion);
    // Forgets the stream and deletes an unposted completion task.
    void Reset();

    uint16_t GetSequence() const;
    bool IsLastFragment() const;
    uint32_t GetSize() const { return m_size; }
    const uint8_t* GetBuffer() const { return m_buffer; }
    int GetResult() const { return m_result; }
    const SmartPointer<RepSendMessage>& GetMessage() const { return m_message; }

   private:
    void DoSend();
    void DoSendComplete(SocketStream* stream, long result);
    void Finish(int result);

    RepPacketController* m_controller;
    SmartPointer<RepSendMessage> m_message;
    uint8_t* m_buffer = nullptr;
    uint32_t m_size = 0;
    SmartPointer<SocketStream> m_stream;
    uint32_t m_bytesWritten = 0;
    TaskRunner::Task* m_completionTask = nullptr;
    int m_result = 0;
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
  // Writes the message's next payload as one packet. A cancelled message
  // that has not started is skipped (the callback hears it can send again);
  // one that has started is finished, so its channel stays consistent.
  bool SendPacket(RepSendMessage* message);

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
  class ReceiveBuffer;
  class ReceiveCallback;
  using PacketList = std::list<SmartPointer<RepSendPacket>>;

  void DoAttach(SmartPointer<SocketStream> stream);
  void DoDetach();
  void DoSendPacket(SmartPointer<RepSendMessage> message);
  void DoSendPacketComplete(SmartPointer<RepSendPacket> packet, uint32_t generation);
  void DoRetransmit();
  void DoRetransmitComplete(SmartPointer<RepSendPacket> packet, uint32_t generation);
  void DoReceivePacket(uint32_t generation);
  void DoReceivePacketComplete(SocketStream* stream, long result, ReceiveBuffer* buffer, uint32_t generation);
  void NotifyCanSendMessage();
  void NotifyError(int error);
  void StartReading();
  // Drops every packet the acknowledgement covers; true when that reopened a
  // full window.
  bool ApplyAcknowledge(uint16_t acknowledge);
  void ApplySocketOptions(SocketStream* stream);
  // Handles every complete packet in the buffer (lock held), collecting the
  // completed messages; false after a fatal header.
  bool ProcessReceivedPackets(std::vector<SmartPointer<RepRecvMessage>>& completed, bool& windowOpened);
  bool CanSendLocked() const;
  // How many bytes the next read asks for (lock held).
  uint32_t NextReadSize() const;
  void Deliver(const std::vector<SmartPointer<RepRecvMessage>>& completed);
  void PostToThread(TaskRunner::Task* task);
  bool IsOnThread();

  const uint32_t m_id;
  // Guards everything below; never held while the callback runs.
  Lock m_lock;
  SmartPointer<SocketStream> m_stream;
  SmartPointer<SocketThread> m_thread;
  RepPacketControllerCallback* m_callback;
  uint16_t m_nextSendSequence = 1;
  uint16_t m_lastReceivedSequence = 0;
  SmartPointer<RepSendPacket> m_packetInFlight;
  PacketList m_unacknowledged;
  bool m_retransmitting = false;
  PacketList::iterator m_retransmitCursor;
  bool m_detaching = false;
  bool m_detachRequested = false;
  SmartPointer<SocketStream> m_pendingStream;
  // A DoAttach is posted and has not run yet.
  SmartPointer<SocketStream> m_attachingStream;
  // A DoSendPacket is posted and has not run yet.
  bool m_sendScheduled = false;
  // Bumped whenever the stream changes: completions and reads of an earlier
  // attachment are ignored.
  uint32_t m_generation = 0;
  // An error was reported on this attachment: no further read or send.
  bool m_failed = false;
  bool m_readPending = false;
  // Set while the unacknowledged list is full; the acknowledgement that
  // makes room tells the callback it can send again.
  bool m_windowFull = false;
  SmartPointer<RepRecvMessage> m_partialMessages[kChannelCount];
  uint32_t m_partialSizes[kChannelCount] = {};
  uint64_t m_partialTotal = 0;
  uint64_t m_maxPartialTotal = kMaxPartialTotal;
  // Replaced at every attach, so a read still outstanding on a stream that
  // was let go never writes into the buffer of the next one.
  SmartPointer<ReceiveBuffer> m_receiveBuffer;
};

}  // namespace quorvex
