#pragma once

#include <zlib.h>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/BlockStream.h"
#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"
#include "protocol/RepMessage.h"

namespace quorvex {

// zlib allocation functions on the "protocolZlib" memory manager.
voidpf zlibMemAlloc(voidpf opaque, uInt items, uInt size);
void zlibMemFree(voidpf opaque, voidpf address);

// Plain FIFO of outgoing messages of one priority.
class RepMessageQueue : public CommonBase {
 public:
  explicit RepMessageQueue(int priority) : m_priority(priority) {}
  virtual ~RepMessageQueue() = default;

  virtual void PushBack(const SmartPointer<RepSendMessage>& message);
  virtual void PushFront(const SmartPointer<RepSendMessage>& message);
  // The head message, or null.
  virtual SmartPointer<RepSendMessage> Front();
  virtual void PopFront();
  virtual void Reset();
  // Marks cancelled every queued message of the object whose priority number
  // is greater than priority; they stay queued.
  virtual void RemoveByObjectIdAndPriority(uint32_t objectId, int priority);
  virtual bool IsEmpty();

  int GetPriority() const { return m_priority; }

 protected:
  int m_priority;
  std::list<SmartPointer<RepSendMessage>> m_messages;
};

// A compression channel: every pushed message becomes a record (uint32
// length, the message bytes) of one deflate stream that lasts as long as
// the queue; the queue hands out jumbo messages carrying consecutive pieces
// of that stream, at most kJumboPayloadSize bytes each, sync-flushed per
// batch.
class RepMessageCompressQueue : public RepMessageQueue {
 public:
  static constexpr uint32_t kJumboPayloadSize = 1380;
  static constexpr uint32_t kOutputBlockSize = 4096;

  RepMessageCompressQueue(int priority, int compressionLevel);
  ~RepMessageCompressQueue() override;

  // Compresses the message at once; the message object is not kept (its
  // completion task never runs and it cannot be cancelled any more).
  void PushBack(const SmartPointer<RepSendMessage>& message) override;
  // Puts the message itself, uncompressed, at the head of the jumbo list.
  void PushFront(const SmartPointer<RepSendMessage>& message) override;
  // Flushes and cuts jumbo messages first when none is waiting.
  SmartPointer<RepSendMessage> Front() override;
  void PopFront() override;
  // Drops jumbo messages and pending output and starts a new deflate stream.
  void Reset() override;
  void RemoveByObjectIdAndPriority(uint32_t objectId, int priority) override;
  bool IsEmpty() override;

  // False when the deflate stream could not be created.
  bool IsValid() const { return m_stream != nullptr; }

 private:
  bool CreateStream();
  void DestroyStream();
  void AddToCompressor(const SmartPointer<RepSendMessage>& message);
  // Feeds length bytes to deflate with Z_NO_FLUSH.
  void Deflate(const uint8_t* data, uint32_t length);
  // Makes room in the output: a new block when there is none or room <= minRoom.
  bool EnsureOutput(uint32_t minRoom);
  // Records the bytes deflate wrote into the current output block.
  void CommitOutput();
  void FlushCompressor();
  void ProduceMessages();

  int m_compressionLevel;
  z_stream* m_stream = nullptr;
  bool m_flushed = true;
  BlockStream m_compressed;
  // The block deflate writes into, while not flushed; owned by m_compressed.
  BlockStream::BlockBuffer* m_outputBlock = nullptr;
};

// The 32 send queues of a message controller, 0 the most urgent. With a
// compression bound b >= 1, queues 1 to b - 1 are compression channels.
class RepSendMessagePriorityQueue {
 public:
  RepSendMessagePriorityQueue(int queueCount, int compressionBound);
  ~RepSendMessagePriorityQueue();
  RepSendMessagePriorityQueue(const RepSendMessagePriorityQueue&) = delete;
  RepSendMessagePriorityQueue& operator=(const RepSendMessagePriorityQueue&) = delete;

  // False (nothing queued) for a null message or a priority without a queue.
  bool PushBack(const SmartPointer<RepSendMessage>& message);
  // The first message of the most urgent non-empty queue, or null.
  SmartPointer<RepSendMessage> Front();
  void PopFront();
  void RemoveByObjectIdAndPriority(uint32_t objectId, int priority);

  int GetQueueCount() const { return m_queueCount; }
  int GetCompressionBound() const { return m_compressionBound; }
  // The lowest priority that may hold something, -1 when all are empty.
  int GetCurrent() const { return m_current; }

 private:
  int m_queueCount;
  int m_compressionBound;
  std::vector<std::unique_ptr<RepMessageQueue>> m_queues;
  int m_current = -1;
};

// The receiving end of one compression channel: inflates the channel's
// jumbo pieces in order and cuts the inflated bytes into messages.
class RepMessageDecompressQueue {
 public:
  RepMessageDecompressQueue() = default;
  ~RepMessageDecompressQueue();
  RepMessageDecompressQueue(const RepMessageDecompressQueue&) = delete;
  RepMessageDecompressQueue& operator=(const RepMessageDecompressQueue&) = delete;

  // Inflates the rest of a jumbo message (it sits after the header). False
  // when there are no compressed bytes, the inflate stream cannot be made,
  // the stream is damaged or ended, or a record announces more than
  // maxRecordSize bytes; the channel is unusable from then on.
  bool PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile);
  // Moves every complete record, as a message, into messages in stream order.
  void PopMessages(std::list<SmartPointer<RepRecvMessage>>& messages);
  void Reset();

  void SetMaxRecordSize(uint32_t size) { m_maxRecordSize = size; }
  uint32_t GetPendingSize() const { return m_inflated.GetSize(); }

 private:
  bool AddToDecompressor(BlockStream::Iterator& it);
  bool Inflate(const uint8_t* data, uint32_t length);
  bool ProduceMessages();

  z_stream* m_stream = nullptr;
  BlockStream m_inflated;
  BlockStream::BlockBuffer* m_outputBlock = nullptr;
  std::list<SmartPointer<RepRecvMessage>> m_produced;
  RepMessageProfileData m_firstProfile;
  RepMessageProfileData m_latestProfile;
  uint32_t m_maxRecordSize = 64u * 1024u * 1024u;
  bool m_failed = false;
};

}  // namespace quorvex
