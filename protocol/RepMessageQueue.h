#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "protocol/RepMessage.h"

namespace quorvex {

// zlib allocation functions on the "protocolZlib" memory manager.
voidpf zlibMemAlloc(voidpf opaque, uInt items, uInt size);
void zlibMemFree(voidpf opaque, voidpf address);

// Outgoing messages by object id, so that one object's messages are found
// without a walk over all; adding and removing a message take constant time
// however many messages its object has. Entries lie in one array, found by
// object through an open-addressed table and by message through the message
// itself (the first index to hold a message notes its entry there; any
// other finds it in a table of its own), so that cancelling an object's
// message reads few cache lines: the object's slot, the entry and the
// message. Object ids handed out in order share lines of slots, so that
// objects cancelled in about that order read the table line after line; a
// batch of cancellations loads the slots, entries and messages of those a
// window ahead while it makes the ones before. Not locked: its owner guards
// it.
class RepMessageIndex {
 public:
  RepMessageIndex() = default;
  ~RepMessageIndex();
  RepMessageIndex(const RepMessageIndex&) = delete;
  RepMessageIndex& operator=(const RepMessageIndex&) = delete;

  // A message already present is not added twice.
  void Add(const SmartPointer<RepSendMessage>& message);
  void Remove(const SmartPointer<RepSendMessage>& message);
  // Marks cancelled, and forgets, the object's messages whose priority
  // number is greater than priority.
  void CancelAbove(uint32_t objectId, int priority);
  // The same for each (object id, priority) in turn.
  void CancelAbove(const std::pair<uint32_t, int>* cancels, size_t count);
  // Moves every entry of other here.
  void Absorb(RepMessageIndex& other);
  void Clear();
  size_t Size() const { return m_size; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // One message, linked with the other messages of its object, newest
  // first. A free entry has no message; its next links the free list.
  struct Entry {
    SmartPointer<RepSendMessage> message;
    uint32_t objectId = 0;
    // The message's, which never changes: read here, a cancellation looks
    // only at the messages it cancels.
    int16_t priority = 0;
    // The message notes this entry (else m_byMessage lists it).
    bool noted = false;
    uint32_t newer = kNone;
    uint32_t older = kNone;
  };

  // Keys to entry indices, open-addressed. A removal leaves a marker that
  // keeps the key (probes go on past it; a probe for that key ends there),
  // so that it costs one slot however long the run of slots it lies in; the
  // markers go when the table is rebuilt.
  template <class Key>
  class Slots {
   public:
    uint32_t Find(Key key) const {
      if (m_size == 0) return kNone;
      const uint32_t entry = m_slots[Probe(key)].entry;
      return entry == kRemoved ? kNone : entry;
    }
    // Starts loading, for writing, the slot where a probe for key begins.
    void Prefetch(Key key) const {
      if (m_capacity) __builtin_prefetch(&m_slots[Home(key)], 1);
    }
    // key is not present.
    void Insert(Key key, uint32_t entry);
    // key is present.
    void Update(Key key, uint32_t entry) { m_slots[Probe(key)].entry = entry; }
    // key is present.
    void Erase(Key key);
    void Reset();
    size_t Capacity() const { return m_capacity; }

   private:
    // A removed key's slot.
    static constexpr uint32_t kRemoved = kNone - 1;
    struct Slot {
      Key key{};
      uint32_t entry = kNone;
    };
    size_t Home(Key key) const;
    // The slot holding key, the removal marker it left, or the empty slot
    // where a probe for it ends.
    size_t Probe(Key key) const {
      size_t index = Home(key);
      while (m_slots[index].entry != kNone && m_slots[index].key != key) index = (index + 1) & (m_capacity - 1);
      return index;
    }
    // Rebuilds without markers, at twice the capacity when more than half
    // of it is in use.
    void Rebuild();

    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // a power of two, or 0
    size_t m_size = 0;
    size_t m_removed = 0;
    unsigned m_shift = 0;  // log2 of the capacity
  };

  uint32_t NewEntry();
  // The message's entry here, or kNone.
  uint32_t FindEntry(const RepSendMessage* message) const;
  // Forgets where the entry's message is found, lets the message go and
  // puts the entry on the free list (after Unlink).
  void FreeEntry(uint32_t index);
  // Makes this index the noting one of every message it notes (after its
  // entries came from another index).
  void NoteEntriesHere();
  // Takes the entry out of its object's list (and the object's slot).
  void Unlink(uint32_t index);
  void Swap(RepMessageIndex& other);

  std::vector<Entry> m_entries;
  uint32_t m_free = kNone;
  size_t m_size = 0;
  // The messages whose entry another index notes.
  Slots<const RepSendMessage*> m_byMessage;
  // The newest entry of each object.
  Slots<uint32_t> m_byObject;
};

template <>
size_t RepMessageIndex::Slots<uint32_t>::Home(uint32_t key) const;
template <>
size_t RepMessageIndex::Slots<const RepSendMessage*>::Home(const RepSendMessage* key) const;

// A FIFO of messages in one array used as a ring, so that queueing a
// message allocates nothing once the ring has grown: it doubles when full
// and lets its storage go when it empties after having grown large. Not
// locked: its owner guards it.
class RepMessageRing {
 public:
  RepMessageRing() = default;
  RepMessageRing(const RepMessageRing&) = delete;
  RepMessageRing& operator=(const RepMessageRing&) = delete;

  bool empty() const { return m_size == 0; }
  size_t size() const { return m_size; }
  void push_back(const SmartPointer<RepSendMessage>& message);
  void push_front(const SmartPointer<RepSendMessage>& message);
  // Not empty. Valid until the ring next changes.
  const SmartPointer<RepSendMessage>& front() const { return m_slots[m_head]; }
  // Not empty.
  void pop_front();
  void clear();
  // The messages, oldest first.
  template <class Visit>
  void ForEach(Visit visit) const {
    for (size_t i = 0; i < m_size; ++i) visit(m_slots[(m_head + i) & (m_capacity - 1)]);
  }

 private:
  void Grow();
  void LetGoIfLarge();

  std::unique_ptr<SmartPointer<RepSendMessage>[]> m_slots;
  size_t m_capacity = 0;  // a power of two, or 0
  size_t m_head = 0;
  size_t m_size = 0;
};

// Plain FIFO of outgoing messages of one priority.
class RepMessageQueue : public CommonBase {
 public:
  explicit RepMessageQueue(int priority) : m_priority(priority) {}
  virtual ~RepMessageQueue() = default;

  virtual void PushBack(const SmartPointer<RepSendMessage>& message);
  virtual void PushFront(const SmartPointer<RepSendMessage>& message);
  // The head message, or null; the reference stays valid until the queue
  // next changes, so a caller that only looks takes no reference of its
  // own.
  virtual const SmartPointer<RepSendMessage>& Front();
  virtual void PopFront();
  virtual void Reset();
  // Marks cancelled every queued message of the object whose priority number
  // is greater than priority; they stay queued.
  virtual void RemoveByObjectIdAndPriority(uint32_t objectId, int priority);
  virtual bool IsEmpty();
  // Bytes waiting in the queue.
  virtual uint64_t QueuedBytes() const { return m_bytes; }

  int GetPriority() const { return m_priority; }

 protected:
  // Adds the message at either end, counting its bytes.
  void Append(const SmartPointer<RepSendMessage>& message, bool front);

  int m_priority;
  RepMessageRing m_messages;
  // The bytes of the messages in m_messages.
  uint64_t m_bytes = 0;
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
  const SmartPointer<RepSendMessage>& Front() override;
  void PopFront() override;
  // Drops jumbo messages and pending output and starts a new deflate stream.
  void Reset() override;
  void RemoveByObjectIdAndPriority(uint32_t objectId, int priority) override;
  bool IsEmpty() override;
  // The cut messages and the deflated output not cut yet.
  uint64_t QueuedBytes() const override { return m_bytes + m_compressed.GetSize(); }

  // False when the deflate stream could not be created.
  bool IsValid() const { return !m_createFailed; }

 private:
  // Makes the deflate stream unless it exists; false when it cannot.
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
  bool m_createFailed = false;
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
  // Notes a message handed over for the queues and still on its way to
  // them, so that a cancellation reaches it there as well; its PushBack or
  // Forget ends that. Its entry then serves the queued message as it is.
  void NoteOnItsWay(const SmartPointer<RepSendMessage>& message) { m_plainIndex.Add(message); }
  // A message noted on its way that is not queued after all.
  void Forget(const SmartPointer<RepSendMessage>& message) { m_plainIndex.Remove(message); }
  // The first message of the most urgent non-empty queue, or null; valid
  // until the queues next change.
  const SmartPointer<RepSendMessage>& Front();
  void PopFront();
  void RemoveByObjectIdAndPriority(uint32_t objectId, int priority);
  // The same for each (object id, priority) in turn.
  void RemoveByObjectIdAndPriority(const std::pair<uint32_t, int>* cancels, size_t count);

  int GetQueueCount() const { return m_queueCount; }
  int GetCompressionBound() const { return m_compressionBound; }
  // The lowest priority that may hold something, -1 when all are empty.
  int GetCurrent() const { return m_current; }
  // Bytes waiting in all the queues.
  uint64_t QueuedBytes() const;

 private:
  bool IsCompressionChannel(int priority) const {
    return m_compressionBound >= 1 && priority >= 1 && priority < m_compressionBound;
  }

  int m_queueCount;
  int m_compressionBound;
  std::vector<std::unique_ptr<RepMessageQueue>> m_queues;
  int m_current = -1;
  // The messages waiting in plain queues, and those noted on their way.
  RepMessageIndex m_plainIndex;
};

// The receiving end of one compression channel: inflates the channel's
// jumbo pieces in order and cuts the inflated bytes into messages as they
// come out, so that no more than one unfinished record is held. Owned by
// the message controller and used on its thread only.
class RepMessageDecompressQueue {
 public:
  // Takes each complete record, in stream order; false stops the inflation
  // of the current piece (what is left of it stays unread). The record is
  // lent for the call: a sink that keeps its bytes takes them from its
  // stream (Swap); the message itself carries the next record.
  using RecordSink = std::function<bool(RepRecvMessage&)>;
  // Told the object ids of records about to be handed to the sink, a window
  // ahead of them, so that their objects can be brought into the cache
  // while the records before them are applied.
  using Lookahead = std::function<void(const uint32_t* objectIds, size_t count)>;
  // What an in-place reader did with a run of records.
  struct InPlaceRead {
    // Records read from the run's start, and their bytes (lengths included).
    uint32_t records = 0;
    uint32_t bytes = 0;
    // Stop after them, as a sink's false does.
    bool stop = false;
  };
  // Offered each run of consecutive records (a uint32 length, then the
  // record) lying whole in the inflated bytes before they are gathered into
  // messages, lent for the call: reads records from the run's start; the
  // first it leaves unread is gathered and handed to the sink as usual.
  using InPlaceReader = std::function<InPlaceRead(const uint8_t* run, uint32_t size, uint32_t records)>;
  // Records per look-ahead window.
  static constexpr size_t kLookaheadWindow = 32;

  // Bytes inflated per step, before the records in them are cut out.
  static constexpr uint32_t kInflateChunkSize = 64u * 1024u;
  // Largest block a long record's bytes are gathered in.
  static constexpr uint32_t kRecordBlockSize = 1024u * 1024u;
  // Smallest block a record's bytes are gathered in, so that one block
  // serves many short records in turn.
  static constexpr uint32_t kSmallRecordRoom = 256u;

  RepMessageDecompressQueue() = default;
  ~RepMessageDecompressQueue();
  RepMessageDecompressQueue(const RepMessageDecompressQueue&) = delete;
  RepMessageDecompressQueue& operator=(const RepMessageDecompressQueue&) = delete;

  // Inflates the rest of a jumbo message (it sits after the header), handing
  // every record completed on the way to sink. False when there are no
  // compressed bytes, the inflate stream cannot be made, the stream is
  // damaged or ended, a record announces more than the record bound, or the
  // piece unfolds to more than the inflate bound; the channel is unusable
  // from then on.
  // With inPlace, runs of records lying whole in one inflate step are
  // offered to it first.
  bool PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile, const RecordSink& sink,
                const InPlaceReader* inPlace = nullptr);
  // As above, keeping the records for PopMessages.
  bool PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile);
  // Moves every record kept by PushData, as a message, into messages in
  // stream order.
  void PopMessages(std::list<SmartPointer<RepRecvMessage>>& messages);
  void Reset();

  void SetMaxRecordSize(uint32_t size) { m_maxRecordSize = size; }
  void SetLookahead(Lookahead lookahead) { m_lookahead = std::move(lookahead); }
  // Most bytes one jumbo message may inflate to.
  void SetMaxInflatedSize(uint32_t size) { m_maxInflatedSize = size; }
  // Inflated bytes of the unfinished record, its length included.
  uint32_t GetPendingSize() const { return m_lengthHave + m_recordHave; }
  // While the sink has a record: its size.
  uint32_t GetRecordSize() const { return m_recordLength; }

 private:
  bool EnsureStream();
  // Cuts inflated bytes into records; false on a record beyond the bound or
  // no memory. stopped is set when the sink asked to stop.
  bool CutRecords(const uint8_t* data, uint32_t size, const RecordSink& sink, const InPlaceReader* inPlace,
                  bool& stopped);
  bool AppendToRecord(const uint8_t* data, uint32_t size);
  // The object ids of the records that start in data, in order, into
  // m_lookaheadIds (m_lookaheadCount of them), and how far they lie whole
  // in data (m_wholeCount).
  void CollectObjectIds(const uint8_t* data, uint32_t size);
  // Readies the record's message for the next record after the sink had it.
  void RecycleRecord();
  bool Fail();

  z_stream* m_stream = nullptr;
  // The stream's two-byte zlib header, read by hand: what follows it is
  // inflated raw, without the running checksum of the zlib format, which
  // is only ever compared at a stream's end and a channel's never ends.
  uint8_t m_zlibHeader[2] = {};
  uint32_t m_zlibHeaderHave = 0;
  uint8_t* m_chunk = nullptr;
  // The unfinished record: its length bytes, then its message (complete
  // when m_recordHave reaches m_recordLength with all 4 length bytes in).
  uint8_t m_lengthBytes[4] = {};
  uint32_t m_lengthHave = 0;
  SmartPointer<RepRecvMessage> m_record;
  AutoBlock* m_recordBlock = nullptr;
  uint32_t m_recordLength = 0;
  uint32_t m_recordHave = 0;
  std::list<SmartPointer<RepRecvMessage>> m_produced;
  Lookahead m_lookahead;
  // The ids CollectObjectIds found, the first m_lookaheadCount of them; sized
  // to the most an inflate step can hold, kept between steps.
  std::vector<uint32_t> m_lookaheadIds;
  size_t m_lookaheadCount = 0;
  // The first m_wholeCount of those records lie whole in the step, within
  // the bound: the first starts at m_wholeFirst, record i ends at
  // m_wholeEnds[i] (offsets in the step). Valid during one CutRecords.
  std::vector<uint32_t> m_wholeEnds;
  size_t m_wholeCount = 0;
  uint32_t m_wholeFirst = 0;
  RepMessageProfileData m_firstProfile;
  RepMessageProfileData m_latestProfile;
  uint32_t m_maxRecordSize = 64u * 1024u * 1024u;
  uint32_t m_maxInflatedSize = 64u * 1024u * 1024u + 4u;
  bool m_failed = false;
};

}  // namespace quorvex
