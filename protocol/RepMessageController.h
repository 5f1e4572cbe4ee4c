#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/SocketThread.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "protocol/RepMessage.h"
#include "protocol/RepMessageQueue.h"
#include "protocol/RepPacketController.h"

namespace quorvex {

class SocketStream;
class RepSendMessagePriorityQueue;
class RepMessageDecompressQueue;

// What the message controller reports to its owner (the socket replication
// context). Called on the controller's socket thread, never with the
// controller's lock held.
class RepMessageControllerCallback : public CommonBase {
 public:
  // The shared object this callback is part of, if any: the controller holds
  // a reference to it while it reports a received message or an error, so
  // that an owner let go on another thread is never destroyed in the middle
  // of a call; once its last reference is gone it is no longer called. The
  // owner resets the controller's callback before it is freed.
  virtual const SmartObjectBase* GetCallbackOwner() const { return nullptr; }
  virtual void OnMessageControllerHasError(int error) = 0;
  virtual void OnMessageControllerSetAttribute(uint32_t objectId, const std::string& name,
                                               const PackValue& value) = 0;
  virtual void OnMessageControllerSetAttribute(uint32_t objectId, int32_t key, const PackValue& value) = 0;
  // Consecutive records of one message, in order (a message's records may
  // come in several calls); by default one SetAttribute call per record.
  virtual void OnMessageControllerSetAttributes(uint32_t objectId, const RepAttributeRecord* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (records[i].named) {
        OnMessageControllerSetAttribute(objectId, records[i].name, records[i].value);
      } else {
        OnMessageControllerSetAttribute(objectId, records[i].key, records[i].value);
      }
    }
  }
  // package has the message header removed; a callee that keeps it takes its
  // blocks during the call. profile is null for kind 2.
  virtual void OnMessageControllerReceivePackage(uint32_t objectId, BlockStream& package,
                                                 RepMessageProfileData* profile) = 0;
  virtual void OnMessageControllerCreateObject(uint32_t objectId, int32_t priority) = 0;
  // A create message whose records all come in this call; by default the
  // records as above, then the create.
  virtual void OnMessageControllerCreateObjectWithAttributes(uint32_t objectId, int32_t priority,
                                                              const RepAttributeRecord* records, size_t count) {
    if (count > 0) OnMessageControllerSetAttributes(objectId, records, count);
    OnMessageControllerCreateObject(objectId, priority);
  }
  virtual void OnMessageControllerDeleteObject(uint32_t objectId, bool flag) = 0;
  virtual void OnMessageControllerAddRefObject(uint32_t objectId) = 0;
  virtual void OnMessageControllerReleaseObject(uint32_t objectId) = 0;
  virtual void OnMessageControllerCheckHeartbeat(uint32_t clock) = 0;
  virtual void OnMessageControllerDidSuspend(bool suspend) = 0;
  virtual void OnMessageControllerReportRoundTripDelay(int milliseconds) = 0;
  virtual void OnMessageControllerReportObjectDataUsage(uint32_t objectId, unsigned long bytes) = 0;
  virtual void OnMessageControllerReportRawDataUsage(unsigned long bytes) = 0;
  // False when the two reports above do nothing: the controller then leaves
  // them out. Asked once, when the controller is made.
  virtual bool TakesDataUsageReports() const { return true; }
  // The objects of messages about to be parsed, ahead of them: a hint only
  // (nothing need be done), so that their state is in the cache by then.
  virtual void OnMessageControllerWillReceiveForObjects(const uint32_t* objectIds, size_t count) {
    (void)objectIds;
    (void)count;
  }
  // Every message told of above has been parsed.
  virtual void OnMessageControllerDidReceiveForObjects() {}

 protected:
  ~RepMessageControllerCallback() = default;
};

// Queues outgoing messages by priority and feeds the packet layer runs of
// packets from the most urgent queue; parses every received message into
// one callback. Priorities 1 to 23 travel deflated unless compression is off.
//
// Threads: SendMessage, SendMessages, RemoveObjectLowPriorityMessages and
// the attach calls may come from any thread (under m_lock); sending and the
// report of an error run on the attached stream's socket thread (the
// default socket thread while detached), checked by m_sequence, which
// follows each attachment. Reference counted: its owner (the socket
// context) and every posted closure hold it; the owner calls ResetCallback
// before letting it go.
class RepMessageController : public SmartObjectBase, public RepPacketControllerCallback {
 public:
  // Error code of a malformed received message.
  static constexpr int kMessageFormatError = 0x2000;
  // Channels 1 to kCompressionBound - 1 are deflated.
  static constexpr int kCompressionBound = 24;
  // Largest inflated record accepted; a length above it is malformed.
  static constexpr uint32_t kMaxRecordSize = 64u * 1024u * 1024u;
  // Most bytes one jumbo message may inflate to: one record of the largest
  // size with its length. A sender cuts its stream in pieces of about a
  // kilobyte, so only a crafted piece comes near it.
  static constexpr uint32_t kMaxInflatedPerJumbo = kMaxRecordSize + 4u;
  // Most inflated bytes of unfinished records held over all channels: one
  // record of the largest size and as much again for the others.
  static constexpr uint64_t kMaxPendingInflated = 2ull * kMaxRecordSize;
  // The priority queued at once from any thread.
  static constexpr int kUrgentPriority = 0;

  RepMessageController(RepMessageControllerCallback* callback, bool noCompression);
  ~RepMessageController() override;

  void ResetCallback();

  bool Attach(SocketStream* stream);
  bool Detach();
  bool Reattach(SocketStream* stream);

  // Any thread. A message whose priority is outside 0 to 31 is refused.
  // From another thread, a message of the most urgent priority joins the
  // send queue at once unless earlier hand-overs are still on their way;
  // others are queued on the controller's thread.
  bool SendMessage(SmartPointer<RepSendMessage> message);
  // counted, when set, runs under the controller's lock once the messages
  // count in GetQueuedBytes (queued, or on their way to the controller's
  // thread): a caller that counted them itself until then stops counting
  // there, so that a reader never sees them twice or not at all.
  bool SendMessages(const std::list<SmartPointer<RepSendMessage>>& messages,
                    const std::function<void()>& counted = nullptr);
  // Cancels the object's messages with a priority number greater than
  // priority that were handed over before the call and are still waiting:
  // queued plain messages, and messages still on their way to this thread.
  // Takes effect at once from any thread, so that a message handed over
  // after the call (the object's closing delete) is never caught. Messages
  // already on the wire are finished; deflated ones cannot be cancelled.
  void RemoveObjectLowPriorityMessages(uint32_t objectId, int priority);
  // The same for each (object id, priority) in turn, taking the lock once
  // per kCancelBatch of them.
  void RemoveObjectLowPriorityMessages(const std::pair<uint32_t, int>* cancels, size_t count);
  static constexpr size_t kCancelBatch = 256;

  // Bytes waiting in the send queues (deflated output as it stands) and
  // handed over on their way to them. Any thread. also, when set, runs
  // under the controller's lock and its bytes are added: the caller's own
  // count, read in one step with the controller's (see SendMessages).
  uint64_t GetQueuedBytes(const std::function<uint64_t()>& also = nullptr);

  bool IsCompressionEnabled() const { return !m_noCompression; }
  SmartPointer<SocketThread> GetThread();
  SmartPointer<RepPacketController> GetPacketController() const { return m_packetController; }

  // RepPacketControllerCallback
  void OnPacketControllerHasError(int error) override;
  void OnPacketControllerCanSendMessage() override;
  void OnPacketControllerDidReceiveMessage(SmartPointer<RepRecvMessage> message) override;
  // Parses the messages in order, the ones lent by the packet layer where
  // they lie; the objects they address are looked up a window ahead, as a
  // jumbo message's records are.
  bool OnPacketControllerDidReceiveMessages(const RepReceivedMessage* messages, size_t count) override;
  const SmartObjectBase* GetCallbackOwner() const override { return this; }

 private:
  // Parses one message; false when it is malformed (already reported).
  // size is data's size when the caller knows it already.
  bool DoParseMessage(BlockStream& data, const RepMessageProfileData& profile, int depth,
                      std::optional<uint32_t> size = std::nullopt);
  // Reads the attribute records up to the end of the message and hands them
  // over in batches; with createPriority the message is a create, reported
  // after its records. False on a malformed record, once the records before
  // it have been handed over (the create is not).
  bool ParseAttributes(uint32_t objectId, BlockStream::Iterator& it, const int32_t* createPriority);
  bool ParseJumbo(uint32_t channel, BlockStream::Iterator& it, const RepMessageProfileData& profile,
                  int depth);
  class OwnerHold;
  // Parses a run of inflated records where they lie, up to one whose callee
  // would keep its bytes (a package); none while another run is parsed so.
  RepMessageDecompressQueue::InPlaceRead ParseInPlace(const uint8_t* run, uint32_t records, int depth);
  // Parses an attribute or create message of at most one batch of key
  // records with null or number values straight from its bytes, as
  // DoParseMessage would; false, with nothing handed over, for any other.
  // Only while m_lentInUse is set.
  bool ParsePlainAttributes(const uint8_t* data, uint32_t size);
  // Parses one message lent by the packet layer with DoParseMessage; a
  // package, which its callee keeps, is first copied into a block of its
  // own. False when that copy could not be made.
  bool ParseLentMessage(const uint8_t* data, uint32_t size);
  void ReportFormatError(uint32_t objectId, int kind);
  void DoSendMessage();
  // The send that a message queued from another thread asked for.
  void DoPostedSend();
  void DoErrorHandle(int error);
  void DoErrorHandleTask(int error);
  // Lock held.
  void PushMessage(const SmartPointer<RepSendMessage>& message) REQUIRES(m_lock);
  // posted: the messages were handed over from another thread and counted
  // on their way.
  // What a message handed over from another thread counts while on its
  // way (kept on it, so that its arrival takes off the same).
  static uint64_t CountOnItsWay(RepSendMessage& message) {
    message.SetQueuedBytes(message.GetSizeSoFar());
    return message.GetQueuedBytes();
  }
  void DoSendMessages(const std::list<SmartPointer<RepSendMessage>>& messages, bool posted,
                      const std::function<void()>& counted = nullptr);
  // A message SendMessage posted to the controller's thread arrives.
  void DoPostedMessage(const SmartPointer<RepSendMessage>& message);
  bool IsOnThread();
  RepMessageControllerCallback* GetCallback();

  // Guards the stream, thread and send queue, and orders the writes of the
  // callback and the broken flag (both read without it, once per received
  // message). Never held while the callback runs.
  Lock m_lock;
  std::atomic<RepMessageControllerCallback*> m_callback;
  // The callback's shared owner, or null; cleared with the callback, before
  // the owner can be freed.
  const SmartObjectBase* m_callbackOwner;
  const bool m_noCompression;
  // The callback takes the data usage reports.
  const bool m_reportsUsage;
  SmartPointer<SocketStream> m_stream GUARDED_BY(m_lock);
  SmartPointer<SocketThread> m_thread GUARDED_BY(m_lock);
  SmartPointer<RepPacketController> m_packetController;
  std::unique_ptr<RepSendMessagePriorityQueue> m_sendQueue GUARDED_BY(m_lock);
  // Index = channel; entry 0 empty. Empty without compression.
  std::vector<std::unique_ptr<RepMessageDecompressQueue>> m_decompressQueues;
  // Set when an error was reported (a malformed message, a disconnect
  // message, a transport error): what the same read still completes is
  // dropped unparsed, until a stream is attached again.
  std::atomic<bool> m_receiveBroken{false};
  // Messages posted to the controller's thread and not yet queued. The send
  // queue notes them on their way, where cancellations reach them, and keeps
  // the entry of each one it queues, so that a message is indexed once from
  // hand-over until it is popped.
  size_t m_onTheWay GUARDED_BY(m_lock) = 0;
  // Their bytes, counted as queued.
  uint64_t m_onTheWayBytes GUARDED_BY(m_lock) = 0;
  // A DoPostedSend is posted and has not run yet.
  bool m_sendPosted = false;
  // Set (under the lock) whenever a message joins the send queue, cleared
  // under it before the queue's front is chosen: a run of packets being
  // framed ends early once it is set, so that a message handed over from
  // another thread meanwhile is weighed before the next packet.
  std::atomic<bool> m_sendQueueGrew{false};
  // Records handed over per call at most, so that a long message needs no
  // more memory than this many records.
  static constexpr size_t kAttributeBatch = 64;
  // Reused for every attribute message (socket thread).
  std::vector<RepAttributeRecord> m_records;
  // A stream of one block lent the bytes of the record parsed in place
  // (socket thread); m_lent owns the block.
  class LentBlock;
  BlockStream m_lent;
  LentBlock* m_lentBlock = nullptr;
  // A record is being parsed in place: m_lent and m_inPlaceRecords are in
  // use.
  bool m_lentInUse = false;
  std::vector<RepAttributeRecord> m_inPlaceRecords;
  // Per in-place record, the string its value gave up for a number, taken
  // back by its next string (PackValue::ReadFlat): strings and numbers
  // alternate there without an allocation each time.
  std::vector<PackValue> m_inPlaceSpares;
  // The same for a message lent by the packet layer (socket thread): a
  // jumbo message parsed from it still has m_lent for its records.
  BlockStream m_packetLent;
  LentBlock* m_packetLentBlock = nullptr;
  bool m_packetLentInUse = false;
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
