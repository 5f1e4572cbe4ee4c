#include "protocol/RepMessageQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/memory/MemoryBucketManager.h"
#include "protocol/RepDebug.h"

namespace quorvex {

// zlib needs no zeroed memory: filling a deflate stream's 256 KB would cost
// more than most channels ever compress.
voidpf zlibMemAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > static_cast<size_t>(-1) / size) return Z_NULL;
  return CommonBase::ProtocolZlibMemoryManager()->Allocate(static_cast<size_t>(items) * size);
}

void zlibMemFree(voidpf, voidpf address) { CommonBase::ProtocolZlibMemoryManager()->Free(address); }

namespace {

z_stream* NewZStream() {
  void* memory = CommonBase::ProtocolZlibMemoryManager()->Callocate(1, sizeof(z_stream));
  if (!memory) return nullptr;
  auto* stream = static_cast<z_stream*>(memory);
  stream->zalloc = zlibMemAlloc;
  stream->zfree = zlibMemFree;
  stream->opaque = Z_NULL;
  return stream;
}

void FreeZStream(z_stream* stream) { CommonBase::ProtocolZlibMemoryManager()->Free(stream); }

bool Profiling() { return RepDebug::Instance()->ProfilePackageTransmitionDelay(); }

// A zlib header that inflate itself accepts: deflate with a window of at
// most 32 KB, no preset dictionary, and its check bits right.
bool IsZlibHeader(const uint8_t header[2]) {
  return (header[0] & 0x0F) == Z_DEFLATED && (header[0] >> 4) <= MAX_WBITS - 8 && (header[1] & 0x20) == 0 &&
         ((header[0] << 8) | header[1]) % 31 == 0;
}

}  // namespace

// ---------------------------------------------------------------- RepMessageIndex

namespace {

constexpr size_t kMinSlots = 16;
// Storage kept when the index empties; more is let go.
constexpr size_t kKeptEntries = 1024;
// Object id slots per cache line.
constexpr uint32_t kIdGroup = 8;
// Cancellations whose slots, then entries and messages, are loaded ahead of
// the one being made: far enough for a line from memory to arrive in time
// once the messages no longer fit in the cache. Each of those lines is
// written, so each is loaded for writing.
constexpr size_t kCancelWindow = 32;

// Messages are at least 16-byte aligned: the low bits say nothing.
uint64_t KeyBits(const RepSendMessage* message) { return reinterpret_cast<uintptr_t>(message) >> 4; }

constexpr uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;

}  // namespace

// Fibonacci hashing: neighbouring keys land far apart.
template <>
size_t RepMessageIndex::Slots<const RepSendMessage*>::Home(const RepSendMessage* key) const {
  return static_cast<size_t>((KeyBits(key) * kFibonacci) >> (64 - m_shift));
}

// Object ids are mostly handed out in order and cancelled in about that
// order: a run of kIdGroup consecutive ids shares one line of slots, and the
// runs are scattered by Fibonacci hashing.
template <>
size_t RepMessageIndex::Slots<uint32_t>::Home(uint32_t key) const {
  const size_t group = static_cast<size_t>((uint64_t{key / kIdGroup} * kFibonacci) >> (64 - m_shift));
  return (group & ~size_t{kIdGroup - 1}) | (key & (kIdGroup - 1));
}

template <class Key>
void RepMessageIndex::Slots<Key>::Insert(Key key, uint32_t entry) {
  // At most three quarters in use, markers included, so that a probe stays
  // short.
  if ((m_size + m_removed + 1) * 4 > m_capacity * 3) Rebuild();
  size_t index = Home(key);
  while (m_slots[index].entry != kNone && m_slots[index].entry != kRemoved) index = (index + 1) & (m_capacity - 1);
  if (m_slots[index].entry == kRemoved) --m_removed;
  m_slots[index].key = key;
  m_slots[index].entry = entry;
  ++m_size;
}

template <class Key>
void RepMessageIndex::Slots<Key>::Erase(Key key) {
  m_slots[Probe(key)].entry = kRemoved;
  --m_size;
  ++m_removed;
}

template <class Key>
void RepMessageIndex::Slots<Key>::Rebuild() {
  const size_t capacity = m_capacity == 0 ? kMinSlots : (m_size + 1) * 2 > m_capacity ? m_capacity * 2 : m_capacity;
  std::unique_ptr<Slot[]> old = std::move(m_slots);
  const size_t oldCapacity = m_capacity;
  m_slots = std::make_unique<Slot[]>(capacity);
  m_capacity = capacity;
  m_removed = 0;
  m_shift = 0;
  while ((size_t{1} << m_shift) < capacity) ++m_shift;
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (old[i].entry == kNone || old[i].entry == kRemoved) continue;
    size_t index = Home(old[i].key);
    while (m_slots[index].entry != kNone) index = (index + 1) & (m_capacity - 1);
    m_slots[index] = old[i];
  }
}

template <class Key>
void RepMessageIndex::Slots<Key>::Reset() {
  if (m_capacity > kKeptEntries) {
    m_slots.reset();
    m_capacity = 0;
    m_shift = 0;
  } else if (m_size > 0 || m_removed > 0) {
    for (size_t i = 0; i < m_capacity; ++i) m_slots[i].entry = kNone;
  }
  m_size = 0;
  m_removed = 0;
}

template class RepMessageIndex::Slots<uint32_t>;
template class RepMessageIndex::Slots<const RepSendMessage*>;

RepMessageIndex::~RepMessageIndex() { Clear(); }

uint32_t RepMessageIndex::NewEntry() {
  if (m_free != kNone) {
    const uint32_t index = m_free;
    m_free = m_entries[index].older;
    return index;
  }
  m_entries.emplace_back();
  return static_cast<uint32_t>(m_entries.size() - 1);
}

uint32_t RepMessageIndex::FindEntry(const RepSendMessage* message) const {
  if (message->m_indexOwner.load(std::memory_order_acquire) == this) return message->m_indexEntry;
  return m_byMessage.Find(message);
}

void RepMessageIndex::FreeEntry(uint32_t index) {
  Entry& entry = m_entries[index];
  if (entry.noted) {
    entry.message->m_indexOwner.store(nullptr, std::memory_order_release);
    entry.noted = false;
  } else {
    m_byMessage.Erase(entry.message.get());
  }
  entry.message = nullptr;
  entry.newer = kNone;
  entry.older = m_free;
  m_free = index;
  // Emptied after having grown large, the index lets its storage go.
  if (--m_size == 0 && m_entries.size() > kKeptEntries) Clear();
}

void RepMessageIndex::Add(const SmartPointer<RepSendMessage>& message) {
  if (!message || FindEntry(message.get()) != kNone) return;
  const uint32_t index = NewEntry();
  Entry& entry = m_entries[index];
  entry.message = message;
  entry.objectId = message->GetObjectId();
  entry.priority = static_cast<int16_t>(message->GetPriority());
  entry.newer = kNone;
  entry.older = m_byObject.Find(entry.objectId);
  if (entry.older == kNone) {
    m_byObject.Insert(entry.objectId, index);
  } else {
    m_entries[entry.older].newer = index;
    m_byObject.Update(entry.objectId, index);
  }
  const void* owner = nullptr;
  if (message->m_indexOwner.compare_exchange_strong(owner, this, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
    message->m_indexEntry = index;
    entry.noted = true;
  } else {
    entry.noted = false;
    m_byMessage.Insert(message.get(), index);
  }
  ++m_size;
}

void RepMessageIndex::Unlink(uint32_t index) {
  const Entry& entry = m_entries[index];
  if (entry.older != kNone) m_entries[entry.older].newer = entry.newer;
  if (entry.newer != kNone) {
    m_entries[entry.newer].older = entry.older;
  } else if (entry.older != kNone) {
    m_byObject.Update(entry.objectId, entry.older);
  } else {
    m_byObject.Erase(entry.objectId);
  }
}

void RepMessageIndex::Remove(const SmartPointer<RepSendMessage>& message) {
  if (!message) return;
  const uint32_t index = FindEntry(message.get());
  if (index == kNone) return;
  Unlink(index);
  FreeEntry(index);
}

void RepMessageIndex::CancelAbove(uint32_t objectId, int priority) {
  for (uint32_t index = m_byObject.Find(objectId); index != kNone;) {
    Entry& entry = m_entries[index];
    const uint32_t older = entry.older;
    if (entry.priority > priority) {
      entry.message->SetCancelled(true);
      Unlink(index);
      FreeEntry(index);
    }
    index = older;
  }
}

void RepMessageIndex::CancelAbove(const std::pair<uint32_t, int>* cancels, size_t count) {
  // Ahead of each cancellation its object's slot is loaded first, then the
  // newest entry the slot names, then that entry's message, so that the
  // cancellation finds them in the cache.
  constexpr size_t kSlotAhead = 2 * kCancelWindow;
  constexpr size_t kEntryAhead = kCancelWindow;
  constexpr size_t kMessageAhead = kCancelWindow / 2;
  for (size_t i = 0; i < count; ++i) {
    if (i + kSlotAhead < count) m_byObject.Prefetch(cancels[i + kSlotAhead].first);
    if (i + kEntryAhead < count) {
      const uint32_t index = m_byObject.Find(cancels[i + kEntryAhead].first);
      if (index != kNone) __builtin_prefetch(&m_entries[index], 1);
    }
    if (i + kMessageAhead < count) {
      const uint32_t index = m_byObject.Find(cancels[i + kMessageAhead].first);
      if (index != kNone) __builtin_prefetch(m_entries[index].message.get(), 1);
    }
    CancelAbove(cancels[i].first, cancels[i].second);
  }
}

void RepMessageIndex::NoteEntriesHere() {
  for (Entry& entry : m_entries) {
    if (entry.message && entry.noted) entry.message->m_indexOwner.store(this, std::memory_order_release);
  }
}

void RepMessageIndex::Absorb(RepMessageIndex& other) {
  if (m_size == 0) {
    // The entries stay as they are; only the storage changes hands, and the
    // messages other noted now name this index.
    Swap(other);
    NoteEntriesHere();
    other.Clear();
    return;
  }
  std::vector<SmartPointer<RepSendMessage>> moved;
  moved.reserve(other.m_size);
  for (const Entry& entry : other.m_entries) {
    if (entry.message) moved.push_back(entry.message);
  }
  // Let go by other first, so that this index can note them.
  other.Clear();
  for (const SmartPointer<RepSendMessage>& message : moved) Add(message);
}

void RepMessageIndex::Swap(RepMessageIndex& other) {
  std::swap(m_entries, other.m_entries);
  std::swap(m_free, other.m_free);
  std::swap(m_size, other.m_size);
  std::swap(m_byMessage, other.m_byMessage);
  std::swap(m_byObject, other.m_byObject);
}

void RepMessageIndex::Clear() {
  for (Entry& entry : m_entries) {
    if (entry.message && entry.noted) entry.message->m_indexOwner.store(nullptr, std::memory_order_release);
  }
  if (m_entries.size() > kKeptEntries) {
    std::vector<Entry>().swap(m_entries);
  } else {
    m_entries.clear();
  }
  m_free = kNone;
  m_size = 0;
  m_byMessage.Reset();
  m_byObject.Reset();
}

// ---------------------------------------------------------------- RepMessageRing

namespace {

constexpr size_t kMinRingSlots = 16;
// Slots kept when the ring empties; a larger ring lets its storage go.
constexpr size_t kKeptRingSlots = 256;

}  // namespace

void RepMessageRing::Grow() {
  const size_t capacity = m_capacity ? m_capacity * 2 : kMinRingSlots;
  auto slots = std::make_unique<SmartPointer<RepSendMessage>[]>(capacity);
  for (size_t i = 0; i < m_size; ++i) slots[i] = std::move(m_slots[(m_head + i) & (m_capacity - 1)]);
  m_slots = std::move(slots);
  m_capacity = capacity;
  m_head = 0;
}

void RepMessageRing::LetGoIfLarge() {
  if (m_size == 0 && m_capacity > kKeptRingSlots) {
    m_slots.reset();
    m_capacity = 0;
    m_head = 0;
  }
}

void RepMessageRing::push_back(const SmartPointer<RepSendMessage>& message) {
  if (m_size == m_capacity) Grow();
  m_slots[(m_head + m_size) & (m_capacity - 1)] = message;
  ++m_size;
}

void RepMessageRing::push_front(const SmartPointer<RepSendMessage>& message) {
  if (m_size == m_capacity) Grow();
  m_head = (m_head - 1) & (m_capacity - 1);
  m_slots[m_head] = message;
  ++m_size;
}

void RepMessageRing::pop_front() {
  m_slots[m_head] = nullptr;
  m_head = (m_head + 1) & (m_capacity - 1);
  --m_size;
  LetGoIfLarge();
}

void RepMessageRing::clear() {
  for (size_t i = 0; i < m_size; ++i) m_slots[(m_head + i) & (m_capacity - 1)] = nullptr;
  m_head = 0;
  m_size = 0;
  LetGoIfLarge();
}

// ---------------------------------------------------------------- RepMessageQueue

void RepMessageQueue::Append(const SmartPointer<RepSendMessage>& message, bool front) {
  message->SetQueuedBytes(message->GetSizeSoFar());
  m_bytes += message->GetQueuedBytes();
  if (front) {
    m_messages.push_front(message);
  } else {
    m_messages.push_back(message);
  }
}

void RepMessageQueue::PushBack(const SmartPointer<RepSendMessage>& message) { Append(message, false); }

void RepMessageQueue::PushFront(const SmartPointer<RepSendMessage>& message) { Append(message, true); }

namespace {

const SmartPointer<RepSendMessage>& NoMessage() {
  static const SmartPointer<RepSendMessage> none;
  return none;
}

}  // namespace

const SmartPointer<RepSendMessage>& RepMessageQueue::Front() {
  return m_messages.empty() ? NoMessage() : m_messages.front();
}

void RepMessageQueue::PopFront() {
  if (m_messages.empty()) return;
  m_bytes -= m_messages.front()->GetQueuedBytes();
  m_messages.pop_front();
}

void RepMessageQueue::Reset() {
  m_messages.clear();
  m_bytes = 0;
}

void RepMessageQueue::RemoveByObjectIdAndPriority(uint32_t objectId, int priority) {
  m_messages.ForEach([&](const SmartPointer<RepSendMessage>& message) {
    if (message->GetObjectId() == objectId && message->GetPriority() > priority) message->SetCancelled(true);
  });
}

bool RepMessageQueue::IsEmpty() { return m_messages.empty(); }

// ---------------------------------------------------------------- RepMessageCompressQueue

RepMessageCompressQueue::RepMessageCompressQueue(int priority, int compressionLevel)
    : RepMessageQueue(priority), m_compressionLevel(compressionLevel) {}

RepMessageCompressQueue::~RepMessageCompressQueue() { DestroyStream(); }

bool RepMessageCompressQueue::CreateStream() {
  if (m_stream) return true;
  if (m_createFailed) return false;
  m_stream = NewZStream();
  if (m_stream && deflateInit(m_stream, m_compressionLevel) != Z_OK) {
    FreeZStream(m_stream);
    m_stream = nullptr;
  }
  m_createFailed = m_stream == nullptr;
  return !m_createFailed;
}

void RepMessageCompressQueue::DestroyStream() {
  if (!m_stream) return;
  deflateEnd(m_stream);
  FreeZStream(m_stream);
  m_stream = nullptr;
}

bool RepMessageCompressQueue::EnsureOutput(uint32_t minRoom) {
  if (m_outputBlock && m_stream->avail_out > minRoom) return true;
  AutoBlock* block = BlockStream::NewBlock(kOutputBlockSize, 0);
  if (!block) return false;
  m_compressed.PushBack(block);
  m_outputBlock = block;
  m_stream->next_out = block->GetMutableData();
  m_stream->avail_out = kOutputBlockSize;
  return true;
}

void RepMessageCompressQueue::CommitOutput() {
  uint32_t written = static_cast<uint32_t>(m_stream->next_out - m_outputBlock->GetMutableData());
  m_outputBlock->SetSize(written);
}

void RepMessageCompressQueue::Deflate(const uint8_t* data, uint32_t length) {
  m_stream->next_in = const_cast<Bytef*>(data);
  m_stream->avail_in = length;
  for (;;) {
    if (!EnsureOutput(0)) break;
    int result = deflate(m_stream, Z_NO_FLUSH);
    CommitOutput();
    // Room left in the output means deflate took all the input it could.
    if (m_stream->avail_out > 0 || result != Z_OK) break;
  }
  m_stream->next_in = Z_NULL;
  m_stream->avail_in = 0;
}

void RepMessageCompressQueue::AddToCompressor(const SmartPointer<RepSendMessage>& message) {
  if (Profiling()) message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_COMPRESS, GetTickTimestamp());
  BlockStream& data = message->DataStream();
  uint8_t length[4];
  wire::StoreLE(length, data.GetSize());
  Deflate(length, sizeof(length));
  BlockStream::Iterator it = data.GetIterator();
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  while (it.GetCurrentBlock(&bytes, &size)) {
    Deflate(bytes, size);
    it.Move(static_cast<int32_t>(size));
  }
  m_flushed = false;
}

void RepMessageCompressQueue::PushBack(const SmartPointer<RepSendMessage>& message) {
  // The stream is made on first use: most channels never carry anything.
  if (!message || !CreateStream()) return;
  AddToCompressor(message);
}

void RepMessageCompressQueue::PushFront(const SmartPointer<RepSendMessage>& message) { Append(message, true); }

void RepMessageCompressQueue::FlushCompressor() {
  if (!m_stream) return;
  for (;;) {
    if (!EnsureOutput(11)) break;
    int result = deflate(m_stream, Z_SYNC_FLUSH);
    CommitOutput();
    // Z_BUF_ERROR: nothing (more) to flush.
    if (result != Z_OK || m_stream->avail_out > 0) break;
  }
  m_outputBlock = nullptr;
  m_stream->next_out = Z_NULL;
  m_stream->avail_out = 0;
  m_flushed = true;
}

void RepMessageCompressQueue::ProduceMessages() {
  uint32_t waiting = m_compressed.GetSize();
  if (waiting == 0) {
    // Blocks left empty by a flush with nothing to say.
    m_compressed.Clear();
    return;
  }
  const bool profiling = Profiling();
  auto append = [&](RepSendJumboMessage* jumbo) {
    if (profiling) jumbo->SetProfileTimestamp(RepMessage::PROFILE_EVENT_JUMBO_PRODUCED, GetTickTimestamp());
    Append(SmartPointer<RepSendMessage>(jumbo), false);
  };
  if (waiting <= kJumboPayloadSize) {
    append(new RepSendJumboMessage(m_priority, &m_compressed));
    m_compressed.Clear();
    return;
  }
  BlockStream::Iterator it = m_compressed.GetIterator();
  uint32_t taken = 0;
  while (waiting - taken >= kJumboPayloadSize) {
    BlockStream piece;
    AutoBlock* block = BlockStream::NewBlock(kJumboPayloadSize, 0);
    if (!block) break;
    it.GetData(block->GetMutableData(), kJumboPayloadSize);
    block->SetSize(kJumboPayloadSize);
    piece.PushBack(block);
    append(new RepSendJumboMessage(m_priority, &piece));
    taken += kJumboPayloadSize;
  }
  m_compressed.PopFront(taken);
}

const SmartPointer<RepSendMessage>& RepMessageCompressQueue::Front() {
  if (m_messages.empty()) {
    if (!m_flushed) FlushCompressor();
    ProduceMessages();
  }
  return RepMessageQueue::Front();
}

void RepMessageCompressQueue::PopFront() { RepMessageQueue::PopFront(); }

void RepMessageCompressQueue::Reset() {
  RepMessageQueue::Reset();
  m_compressed.Clear();
  m_outputBlock = nullptr;
  DestroyStream();
  m_createFailed = false;
  m_flushed = true;
}

void RepMessageCompressQueue::RemoveByObjectIdAndPriority(uint32_t, int) {}

bool RepMessageCompressQueue::IsEmpty() { return m_flushed && m_messages.empty() && m_compressed.GetSize() == 0; }

// ---------------------------------------------------------------- RepSendMessagePriorityQueue

RepSendMessagePriorityQueue::RepSendMessagePriorityQueue(int queueCount, int compressionBound)
    : m_queueCount(queueCount > 0 ? queueCount : 0), m_compressionBound(compressionBound) {
  m_queues.reserve(m_queueCount);
  for (int priority = 0; priority < m_queueCount; ++priority) {
    if (compressionBound >= 1 && priority >= 1 && priority < compressionBound) {
      m_queues.push_back(std::make_unique<RepMessageCompressQueue>(priority, Z_DEFAULT_COMPRESSION));
    } else {
      m_queues.push_back(std::make_unique<RepMessageQueue>(priority));
    }
  }
}

RepSendMessagePriorityQueue::~RepSendMessagePriorityQueue() = default;

bool RepSendMessagePriorityQueue::PushBack(const SmartPointer<RepSendMessage>& message) {
  if (!message) return false;
  int priority = message->GetPriority();
  if (priority < 0 || priority >= m_queueCount) return false;
  RepMessageQueue* queue = m_queues[priority].get();
  queue->PushBack(message);
  // A message noted on its way keeps its entry; a deflated one cannot be
  // cancelled any more.
  if (!IsCompressionChannel(priority)) {
    m_plainIndex.Add(message);
  } else {
    m_plainIndex.Remove(message);
  }
  if (m_current == -1 || m_current > priority) m_current = priority;
  return true;
}

const SmartPointer<RepSendMessage>& RepSendMessagePriorityQueue::Front() {
  if (m_current == -1) return NoMessage();
  return m_queues[m_current]->Front();
}

void RepSendMessagePriorityQueue::PopFront() {
  if (m_current == -1) return;
  if (!IsCompressionChannel(m_current)) {
    if (const SmartPointer<RepSendMessage>& front = m_queues[m_current]->Front()) m_plainIndex.Remove(front);
  }
  m_queues[m_current]->PopFront();
  if (!m_queues[m_current]->IsEmpty()) return;
  int next = -1;
  for (int priority = m_current + 1; priority < m_queueCount; ++priority) {
    if (!m_queues[priority]->IsEmpty()) {
      next = priority;
      break;
    }
  }
  m_current = next;
}

uint64_t RepSendMessagePriorityQueue::QueuedBytes() const {
  uint64_t bytes = 0;
  for (const auto& queue : m_queues) bytes += queue->QueuedBytes();
  return bytes;
}

void RepSendMessagePriorityQueue::RemoveByObjectIdAndPriority(uint32_t objectId, int priority) {
  // Compression channels keep no messages to cancel; messages on their way
  // to one are in the index until they arrive.
  m_plainIndex.CancelAbove(objectId, priority);
}

void RepSendMessagePriorityQueue::RemoveByObjectIdAndPriority(const std::pair<uint32_t, int>* cancels, size_t count) {
  m_plainIndex.CancelAbove(cancels, count);
}

// ---------------------------------------------------------------- RepMessageDecompressQueue

RepMessageDecompressQueue::~RepMessageDecompressQueue() { Reset(); }

void RepMessageDecompressQueue::Reset() {
  if (m_stream) {
    inflateEnd(m_stream);
    FreeZStream(m_stream);
    m_stream = nullptr;
  }
  BucketFree(m_chunk);
  m_chunk = nullptr;
  m_lengthHave = 0;
  m_record = nullptr;
  m_recordBlock = nullptr;
  m_recordLength = 0;
  m_recordHave = 0;
  m_produced.clear();
  std::vector<uint32_t>().swap(m_lookaheadIds);
  std::vector<uint32_t>().swap(m_wholeEnds);
  m_lookaheadCount = 0;
  m_wholeCount = 0;
  if (Profiling()) {
    m_firstProfile = RepMessageProfileData();
    m_latestProfile = RepMessageProfileData();
  }
  m_zlibHeaderHave = 0;
  m_failed = false;
}

bool RepMessageDecompressQueue::EnsureStream() {
  if (!m_chunk) {
    m_chunk = static_cast<uint8_t*>(BucketMalloc(kInflateChunkSize));
    if (!m_chunk) return false;
  }
  if (m_stream) return true;
  m_stream = NewZStream();
  if (!m_stream) return false;
  if (inflateInit2(m_stream, -MAX_WBITS) != Z_OK) {
    FreeZStream(m_stream);
    m_stream = nullptr;
    return false;
  }
  return true;
}

bool RepMessageDecompressQueue::Fail() {
  m_failed = true;
  if (m_stream) {
    m_stream->next_in = Z_NULL;
    m_stream->avail_in = 0;
  }
  return false;
}

bool RepMessageDecompressQueue::AppendToRecord(const uint8_t* data, uint32_t size) {
  while (size > 0) {
    if (!m_recordBlock || m_recordBlock->GetSize() == m_recordBlock->GetCapacity()) {
      // Room for what the record still announces, up to a block's worth: a
      // record announced but not sent costs little.
      uint32_t room = std::max(std::min(m_recordLength - m_recordHave, kRecordBlockSize), kSmallRecordRoom);
      AutoBlock* block = BlockStream::NewBlock(room, 0);
      if (!block) return false;
      m_record->DataStream().PushBack(block);
      m_recordBlock = block;
    }
    uint32_t used = m_recordBlock->GetSize();
    uint32_t piece = std::min(size, m_recordBlock->GetCapacity() - used);
    std::memcpy(m_recordBlock->GetMutableData() + used, data, piece);
    m_recordBlock->SetSize(used + piece);
    m_recordHave += piece;
    data += piece;
    size -= piece;
  }
  return true;
}

void RepMessageDecompressQueue::CollectObjectIds(const uint8_t* data, uint32_t size) {
  m_lookaheadCount = 0;
  m_wholeCount = 0;
  // Where the first record starting here begins: after the rest of an
  // unfinished one. A length cut in two leaves nothing to look at.
  uint64_t at;
  if (m_lengthHave == 0) {
    at = 0;
  } else if (m_lengthHave == 4) {
    at = m_recordLength - m_recordHave;
  } else {
    return;
  }
  m_wholeFirst = static_cast<uint32_t>(at);
  // A record takes at least its 4 length bytes: room for every id (and
  // end) is made once, so that the walks below only store.
  if (m_lookaheadIds.size() < size / 4) {
    m_lookaheadIds.resize(size / 4);
    m_wholeEnds.resize(size / 4);
  }
  uint32_t* const ids = m_lookaheadIds.data();
  uint32_t* const ends = m_wholeEnds.data();
  size_t count = 0;
  // Records lying whole here within the bound, with where each ends: the
  // runs CutRecords offers in place are read from this.
  while (at + 8 <= size) {
    const uint32_t length = wire::LoadLE<uint32_t>(data + at);
    if (length > m_maxRecordSize || length > size - at - 4) break;
    ids[count] = wire::LoadLE<uint32_t>(data + at + 4);
    at += 4 + static_cast<uint64_t>(length);
    ends[count++] = static_cast<uint32_t>(at);
  }
  m_wholeCount = count;
  while (at + 8 <= size) {
    const uint32_t length = wire::LoadLE<uint32_t>(data + at);
    ids[count++] = wire::LoadLE<uint32_t>(data + at + 4);
    at += 4 + static_cast<uint64_t>(length);
  }
  m_lookaheadCount = count;
}

bool RepMessageDecompressQueue::CutRecords(const uint8_t* data, uint32_t size, const RecordSink& sink,
                                           const InPlaceReader* inPlace, bool& stopped) {
  const bool profiling = Profiling();
  const uint8_t* const begin = data;
  // Records handed over so far, and how far ahead of them ids were told.
  size_t delivered = 0;
  size_t told = 0;
  // Records handed over before the first one CollectObjectIds saw: the
  // unfinished one.
  const size_t firstSeen = m_lengthHave == 0 ? 0 : 1;
  m_wholeCount = 0;
  if (m_lookahead) {
    CollectObjectIds(data, size);
    told = std::min(m_lookaheadCount, 2 * kLookaheadWindow);
    if (told > 0) m_lookahead(m_lookaheadIds.data(), told);
  }
  // A window after the records told last, as soon as the window before it
  // is being applied.
  auto recordDone = [&]() {
    if (++delivered + kLookaheadWindow >= told && told < m_lookaheadCount) {
      const size_t count = std::min(m_lookaheadCount - told, kLookaheadWindow);
      m_lookahead(m_lookaheadIds.data() + told, count);
      told += count;
    }
  };
  while (size > 0) {
    // Records lying whole here are read where they lie when the reader
    // can, in runs that end where the next look-ahead window is due.
    if (inPlace && m_lengthHave == 0) {
      size_t limit = SIZE_MAX;
      if (told < m_lookaheadCount) {
        limit = told > delivered + kLookaheadWindow ? told - kLookaheadWindow - delivered : 1;
      }
      uint32_t run = 0;
      uint32_t records = 0;
      // The records found whole by CollectObjectIds need no second walk,
      // when the next of them starts here.
      const size_t next = delivered - firstSeen;
      if (delivered >= firstSeen && next < m_wholeCount &&
          static_cast<size_t>(data - begin) == (next == 0 ? m_wholeFirst : m_wholeEnds[next - 1])) {
        const size_t last = next + std::min(limit, m_wholeCount - next) - 1;
        records = static_cast<uint32_t>(last + 1 - next);
        run = m_wholeEnds[last] - static_cast<uint32_t>(data - begin);
      }
      while (records < limit && size - run >= 4) {
        const uint32_t length = wire::LoadLE<uint32_t>(data + run);
        if (length > m_maxRecordSize || length > size - run - 4) break;
        run += 4 + length;
        ++records;
      }
      if (records > 0) {
        const InPlaceRead read = (*inPlace)(data, run, records);
        data += read.bytes;
        size -= read.bytes;
        // The run ends where the next window is due: only its last record
        // can tell one.
        if (read.records > 0) {
          delivered += read.records - 1;
          recordDone();
        }
        if (read.stop) {
          stopped = true;
          return true;
        }
        if (read.records == records) continue;
      }
    }
    if (m_lengthHave < 4) {
      uint32_t piece = std::min(size, 4 - m_lengthHave);
      std::memcpy(m_lengthBytes + m_lengthHave, data, piece);
      m_lengthHave += piece;
      data += piece;
      size -= piece;
      if (m_lengthHave < 4) return true;
      m_recordLength = wire::LoadLE<uint32_t>(m_lengthBytes);
      if (m_recordLength > m_maxRecordSize) return false;
      if (!m_record) m_record = new RepRecvMessage;
      m_recordHave = 0;
      if (profiling) m_firstProfile = m_latestProfile;
    }
    uint32_t piece = std::min(size, m_recordLength - m_recordHave);
    if (piece > 0 && !AppendToRecord(data, piece)) return false;
    data += piece;
    size -= piece;
    if (m_recordHave < m_recordLength) return true;
    RepRecvMessage& message = *m_record;
    m_recordHave = 0;
    m_lengthHave = 0;
    if (profiling) {
      if (m_firstProfile.HasEvents() && m_latestProfile.HasEvents()) {
        RepMessageProfileData profile = m_firstProfile;
        profile.SetLastSequence(m_latestProfile.GetLastSequence());
        for (auto event : {RepMessage::PROFILE_EVENT_LAST_PACKET, RepMessage::PROFILE_EVENT_LAST_PACKET_RECEIVED}) {
          TickTimestamp stamp = m_latestProfile.GetTimestamp(event);
          if (!stamp.IsNull()) profile.SetTimestamp(event, stamp);
        }
        message.SetProfileData(profile);
      }
      message.SetProfileTimestamp(RepMessage::PROFILE_EVENT_DECOMPRESS, GetTickTimestamp());
    }
    const bool more = sink(message);
    RecycleRecord();
    recordDone();
    if (!more) {
      stopped = true;
      return true;
    }
  }
  return true;
}

void RepMessageDecompressQueue::RecycleRecord() {
  BlockStream& stream = m_record->DataStream();
  // The record's one block, untouched by the sink, takes the next record's
  // bytes; whatever else the sink left is dropped.
  if (m_recordBlock && stream.HoldsOnly(m_recordBlock)) {
    m_recordBlock->SetSize(0);
  } else {
    stream.Clear();
    m_recordBlock = nullptr;
  }
  if (m_record->ProfileData().HasEvents()) m_record->SetProfileData(RepMessageProfileData());
}

bool RepMessageDecompressQueue::PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile,
                                         const RecordSink& sink, const InPlaceReader* inPlace) {
  if (m_failed) return false;
  if (it.IsEnd()) return Fail();
  if (!EnsureStream()) return Fail();
  if (Profiling()) m_latestProfile = profile;
  // Inflated bytes still allowed for this piece; one byte beyond shows that
  // the piece would unfold further.
  uint32_t budget = m_maxInflatedSize;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  while (it.GetCurrentBlock(&bytes, &size)) {
    it.Move(static_cast<int32_t>(size));
    if (m_zlibHeaderHave < sizeof(m_zlibHeader)) {
      const uint32_t piece = std::min<uint32_t>(size, sizeof(m_zlibHeader) - m_zlibHeaderHave);
      std::memcpy(m_zlibHeader + m_zlibHeaderHave, bytes, piece);
      m_zlibHeaderHave += piece;
      bytes += piece;
      size -= piece;
      if (m_zlibHeaderHave == sizeof(m_zlibHeader) && !IsZlibHeader(m_zlibHeader)) return Fail();
    }
    if (size == 0) continue;
    m_stream->next_in = const_cast<Bytef*>(bytes);
    m_stream->avail_in = size;
    for (;;) {
      const uint32_t room = budget < kInflateChunkSize ? budget + 1 : kInflateChunkSize;
      m_stream->next_out = m_chunk;
      m_stream->avail_out = room;
      int result = inflate(m_stream, Z_NO_FLUSH);
      const uint32_t produced = room - m_stream->avail_out;
      // A damaged stream, or one that ended (a channel's never does): the
      // channel cannot go on.
      if (result != Z_OK && result != Z_BUF_ERROR) return Fail();
      // Records completed within the bound are still delivered.
      const bool over = produced > budget;
      const uint32_t usable = over ? budget : produced;
      budget -= usable;
      bool stopped = false;
      if (!CutRecords(m_chunk, usable, sink, inPlace, stopped)) return Fail();
      if (stopped) {
        m_stream->next_in = Z_NULL;
        m_stream->avail_in = 0;
        return true;
      }
      if (over) return Fail();
      // Room left in the output: the input is used up. A full output may
      // hide more pending output, so go on.
      if (m_stream->avail_out > 0) {
        if (m_stream->avail_in > 0) return Fail();
        break;
      }
    }
  }
  m_stream->next_in = Z_NULL;
  m_stream->avail_in = 0;
  return true;
}

bool RepMessageDecompressQueue::PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile) {
  return PushData(it, profile, [this](RepRecvMessage& record) {
    SmartPointer<RepRecvMessage> message = new RepRecvMessage;
    message->DataStream().Swap(record.DataStream());
    message->SetProfileData(record.ProfileData());
    m_produced.push_back(std::move(message));
    return true;
  });
}

void RepMessageDecompressQueue::PopMessages(std::list<SmartPointer<RepRecvMessage>>& messages) {
  messages.splice(messages.end(), m_produced);
}

}  // namespace quorvex
