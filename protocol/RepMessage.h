#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/TickTimestamp.h"
#include "base/task/TaskRunner.h"

namespace quorvex {

// Common base of the messages the replication protocol exchanges.
//
// Wire form of every message (little-endian): uint32 object id (0 for
// control messages, the channel for jumbo messages), uint8 kind, then the
// body up to the end of the message; the packet layer knows the length.
class RepMessage : public SmartObjectBase {
 public:
  enum Kind : uint8_t {
    KIND_ATTRIBUTES = 1,
    KIND_PACKAGE = 2,
    KIND_CREATE = 3,
    KIND_DELETE = 4,
    KIND_JUMBO = 5,
    KIND_ADDREF = 6,
    KIND_RELEASE = 7,
    KIND_PACKAGE_PROFILE = 18,
    KIND_JUMBO_PROFILE = 21,
    KIND_HEARTBEAT = 240,
    KIND_ALIVE = 241,
    KIND_SUSPEND = 254,
    KIND_DISCONNECT = 255,
  };

  enum ProfileEvent : int32_t {
    PROFILE_EVENT_SEND_TO_CONTEXT = 1,
    PROFILE_EVENT_SEND_TO_CONTROLLER = 2,
    PROFILE_EVENT_COMPRESS = 3,
    PROFILE_EVENT_JUMBO_PRODUCED = 4,
    PROFILE_EVENT_FIRST_PACKET = 5,
    PROFILE_EVENT_LAST_PACKET = 6,
    PROFILE_EVENT_FIRST_PACKET_RECEIVED = 7,
    PROFILE_EVENT_LAST_PACKET_RECEIVED = 8,
    PROFILE_EVENT_JUMBO_PARSED = 9,
    PROFILE_EVENT_DECOMPRESS = 10,
    PROFILE_EVENT_PACKAGE_CALLBACK = 11,
    PROFILE_EVENT_PACKAGE_HANDLED = 12,
    PROFILE_EVENT_USER_VIDEO_ID = 64,
    PROFILE_EVENT_USER_CAPTURE_VIDEO = 65,
    PROFILE_EVENT_USER_ENCODE_VIDEO = 66,
    PROFILE_EVENT_USER_DECODE_VIDEO = 67,
    PROFILE_EVENT_USER_QUEUE_VIDEO = 68,
    PROFILE_EVENT_USER_TARGET_VIDEO = 69,
    PROFILE_EVENT_USER_SHOW_VIDEO = 70,
  };

  // Event number of the tag pair in a package's profile tag list.
  static constexpr uint8_t kProfileTagEvent = 128;
  // Bytes of the message header.
  static constexpr uint32_t kHeaderSize = 5;
  // Send priorities, and thus packet channels: 0 (most urgent) to 31.
  static constexpr int kPriorityCount = 32;
};

// Profiling record of one message; a plain value.
class RepMessageProfileData {
 public:
  using EventMap = std::map<RepMessage::ProfileEvent, TickTimestamp>;

  // A null stamp when the event is absent.
  TickTimestamp GetTimestamp(RepMessage::ProfileEvent event) const;
  void SetTimestamp(RepMessage::ProfileEvent event, const TickTimestamp& stamp) { m_events[event] = stamp; }
  bool HasEvents() const { return !m_events.empty(); }
  const EventMap& Events() const { return m_events; }

  uint32_t GetTag() const { return m_tag; }
  void SetTag(uint32_t tag) { m_tag = tag; }
  uint32_t GetConnectionId() const { return m_connectionId; }
  void SetConnectionId(uint32_t id) { m_connectionId = id; }
  uint16_t GetFirstSequence() const { return m_firstSequence; }
  void SetFirstSequence(uint16_t sequence) { m_firstSequence = sequence; }
  uint16_t GetLastSequence() const { return m_lastSequence; }
  void SetLastSequence(uint16_t sequence) { m_lastSequence = sequence; }
  uint32_t GetSize() const { return m_size; }
  void SetSize(uint32_t size) { m_size = size; }

  // The first four characters in memory order; missing ones are 0.
  static uint32_t StringToTag(const char* text);
  // The tag's characters up to the first 0 byte; empty for 0.
  static std::string TagToString(uint32_t tag);

 private:
  EventMap m_events;
  uint32_t m_tag = 0;
  uint32_t m_connectionId = 0;
  uint16_t m_firstSequence = 0;
  uint16_t m_lastSequence = 0;
  uint32_t m_size = 0;
};

// An outgoing message. Its bytes are complete once DataStream or
// GetSendIterator has been called the first time; nothing is written after
// that.
class RepSendMessage : public RepMessage {
 private:
  friend class RepMessageIndex;
  // First, next to the reference count: cancelling a queued message reads
  // and writes these and drops a reference, on one cache line.
  int m_priority;
  uint32_t m_objectId;
  std::atomic<bool> m_cancelled{false};
  bool m_finalized = false;
  // The message index that keeps the message's entry here rather than in a
  // table of its own (the first to hold it; null when none), and the entry.
  // The entry is written and read by that index only, under its owner's
  // lock.
  std::atomic<const void*> m_indexOwner{nullptr};
  uint32_t m_indexEntry = 0;

 public:
  ~RepSendMessage() override;

  int GetPriority() const { return m_priority; }
  uint32_t GetObjectId() const { return m_objectId; }

  BlockStream& DataStream();
  // At the next unsent byte. A caller that moves it makes the next
  // GetSendRemaining count again.
  BlockStream::Iterator& GetSendIterator();
  // Bytes not yet sent; counted once, then kept as packets take them.
  uint32_t GetSendRemaining();
  // The unsent bytes, or before the message is completed the bytes it holds
  // so far (header and profile tags left out): a count that does not
  // complete it, since a profiled message still takes the time stamps of
  // its first packets.
  uint32_t GetSizeSoFar() { return m_finalized ? GetSendRemaining() : m_dataStream.GetSize() + HeldBodySize(); }
  // What the send queue holding the message counts for it (that queue's
  // thread).
  void SetQueuedBytes(uint32_t bytes) { m_queuedBytes = bytes; }
  uint32_t GetQueuedBytes() const { return m_queuedBytes; }
  // Copies the next n unsent bytes and moves past them; false (partial copy)
  // when fewer are left.
  bool ReadSendData(uint8_t* destination, uint32_t n) {
    // Once per packet: with the unsent count known and large enough, the
    // counts are kept here and only the copy is called.
    if (m_sendRemainingKnown && n <= m_sendRemaining && n > 0 && m_finalized) {
      uint32_t count = 0;
      const bool ok = m_sendIterator.GetData(destination, n, &count);
      m_sendRemaining -= count;
      m_sentBytes += count;
      return ok;
    }
    return ReadSendDataCounting(destination, n);
  }
  // Bytes from the first to the next unsent one.
  uint32_t GetSentBytes();
  // Nothing sent yet.
  bool IsSendBOD() const;
  // Everything sent.
  bool IsSendEOD() const;

  // The last message of a connection: nothing is framed after it on the
  // same stream.
  bool EndsConnection() const { return m_endsConnection; }

  // Any thread.
  void SetCancelled(bool cancelled) { m_cancelled.store(cancelled, std::memory_order_relaxed); }
  bool IsCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

  // Posted to the protocol thread once the last packet has been written; the
  // message owns it until then (and destroys it unrun with itself).
  void SetCompletion(Closure completion);
  void OnSendStart() {}
  void OnSendComplete();

  void SetProfileData(const RepMessageProfileData& data);
  void SetProfileTimestamp(ProfileEvent event, const TickTimestamp& stamp);
  // An empty record when none was set.
  const RepMessageProfileData& ProfileData() const;

 protected:
  // firstBlockSize: room for the bytes of a message known to stay short (0
  // for a stream's usual first block).
  RepSendMessage(int priority, uint32_t objectId, uint32_t firstBlockSize = 0);
  // Completes the data stream; runs once, before the first read of it.
  virtual void FinalizeDataStream() {}
  // Bytes kept apart from the data stream until it is completed.
  virtual uint32_t HeldBodySize() const { return 0; }
  // Called by FinalizeDataStream with the size the data stream has then, so
  // that the first count of unsent bytes walks none of its blocks.
  void SetFinalSize(uint32_t size) {
    m_finalSize = size;
    m_finalSizeKnown = true;
  }
  void WriteHeader(uint8_t kind);
  // Puts the send iterator back on the first byte (attributes may be added
  // until the message is handed on).
  void RewindSendIterator();

  BlockStream m_dataStream;
  bool m_endsConnection = false;

 private:
  void Finalize();
  bool ReadSendDataCounting(uint8_t* destination, uint32_t n);

  // Made when set: most messages have neither a completion nor profiling.
  std::unique_ptr<Closure> m_completion;
  BlockStream::Iterator m_sendIterator;
  // Where the send iterator started: nothing is sent while it is there.
  BlockStream::Iterator m_sendBegin;
  uint32_t m_sendRemaining = 0;
  bool m_sendRemainingKnown = false;
  // Bytes ReadSendData moved past since the iterator was put back, while
  // nobody else moved it.
  uint32_t m_sentBytes = 0;
  bool m_sentBytesKnown = true;
  uint32_t m_finalSize = 0;
  bool m_finalSizeKnown = false;
  // What the send queue holding the message counts for it.
  uint32_t m_queuedBytes = 0;
  std::unique_ptr<RepMessageProfileData> m_profileData;
};

// Writes attribute records: uint8 name length n; n > 0: the name, else an
// int32 key; then the PackValue.
class RepAttributeRecordWriter {
 public:
  static void Write(BlockStream& stream, int32_t key, const PackValue& value);
  // False (nothing written) for an empty name or one longer than 255 bytes.
  static bool Write(BlockStream& stream, const std::string& name, const PackValue& value);
};

// One attribute record as read from a received message: the name when
// named, else the key; then the value.
struct RepAttributeRecord {
  bool named = false;
  int32_t key = 0;
  std::string name;
  PackValue value;
};

// Kind 1: attribute records of one object.
class RepSendAttributeMessage : public RepSendMessage {
 public:
  RepSendAttributeMessage(int priority, uint32_t objectId);
  bool SetAttribute(int32_t key, const PackValue& value);
  bool SetAttribute(const std::string& name, const PackValue& value);
};

// Kind 3: int32 priority of the new object, then its attribute records.
class RepSendCreateMessage : public RepSendMessage {
 public:
  RepSendCreateMessage(int priority, uint32_t objectId);
  bool SetAttribute(int32_t key, const PackValue& value);
  bool SetAttribute(const std::string& name, const PackValue& value);
};

// Kind 4: empty body, or one flag byte.
class RepSendDeleteMessage : public RepSendMessage {
 public:
  RepSendDeleteMessage(int priority, uint32_t objectId);
  RepSendDeleteMessage(int priority, uint32_t objectId, bool flag);
};

// Kind 6.
class RepSendAddRefMessage : public RepSendMessage {
 public:
  RepSendAddRefMessage(int priority, uint32_t objectId);
};

// Kind 7.
class RepSendReleaseMessage : public RepSendMessage {
 public:
  RepSendReleaseMessage(int priority, uint32_t objectId);
};

// Kind 240: uint32 millisecond clock at construction.
class RepSendHeartBeatMessage : public RepSendMessage {
 public:
  RepSendHeartBeatMessage();
};

// Kind 241: the heartbeat's clock value, echoed.
class RepSendAliveMessage : public RepSendMessage {
 public:
  explicit RepSendAliveMessage(uint32_t clock);
};

// Kind 254: uint8 1 suspend, 0 resume.
class RepSendSuspendMessage : public RepSendMessage {
 public:
  explicit RepSendSuspendMessage(bool suspend);
};

// Kind 255: int32 reason.
class RepSendDisconnectMessage : public RepSendMessage {
 public:
  explicit RepSendDisconnectMessage(int32_t reason);
};

// Kind 2 (18 with profile tags): an object's package. The header is written
// at finalization so that profiling data set later still decides the kind.
class RepSendPackageMessage : public RepSendMessage {
 public:
  // Takes the package's blocks (no copy); the caller still deletes the
  // emptied stream. A null package gives an empty body.
  RepSendPackageMessage(int priority, uint32_t objectId, BlockStream* package);

 protected:
  void FinalizeDataStream() override;
  uint32_t HeldBodySize() const override { return m_bodySize; }

 private:
  BlockStream m_body;
  // Counted while the body is in the cache of the thread that wrote it.
  uint32_t m_bodySize = 0;
};

// Kind 5 (21 with profile tags): a piece of a channel's deflate stream. The
// header carries the channel (the priority) where other messages carry the
// object id; the object id of the message itself is 0.
class RepSendJumboMessage : public RepSendMessage {
 public:
  RepSendJumboMessage(int priority, BlockStream* compressed);

 protected:
  void FinalizeDataStream() override;
  uint32_t HeldBodySize() const override { return m_body.GetSize(); }

 private:
  BlockStream m_body;
};

// An incoming message, header included.
class RepRecvMessage : public RepMessage {
 public:
  BlockStream& DataStream() { return m_dataStream; }
  RepMessageProfileData& ProfileData() { return m_profileData; }
  void SetProfileData(const RepMessageProfileData& data) { m_profileData = data; }
  void SetProfileTimestamp(ProfileEvent event, const TickTimestamp& stamp) {
    m_profileData.SetTimestamp(event, stamp);
  }
  void OnReceiveComplete() {}

 private:
  BlockStream m_dataStream;
  RepMessageProfileData m_profileData;
};

}  // namespace quorvex
