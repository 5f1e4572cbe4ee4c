#include "protocol/RepMessageQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/MemoryBucketManager.h"
#include "protocol/RepDebug.h"

namespace quorvex {

voidpf zlibMemAlloc(voidpf, uInt items, uInt size) {
  return CommonBase::ProtocolZlibMemoryManager()->Callocate(items, size);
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

}  // namespace

// ---------------------------------------------------------------- RepMessageQueue

void RepMessageQueue::PushBack(const SmartPointer<RepSendMessage>& message) { m_messages.push_back(message); }

void RepMessageQueue::PushFront(const SmartPointer<RepSendMessage>& message) { m_messages.push_front(message); }

SmartPointer<RepSendMessage> RepMessageQueue::Front() {
  return m_messages.empty() ? SmartPointer<RepSendMessage>() : m_messages.front();
}

void RepMessageQueue::PopFront() {
  if (!m_messages.empty()) m_messages.pop_front();
}

void RepMessageQueue::Reset() { m_messages.clear(); }

void RepMessageQueue::RemoveByObjectIdAndPriority(uint32_t objectId, int priority) {
  for (const SmartPointer<RepSendMessage>& message : m_messages) {
    if (message->GetObjectId() == objectId && message->GetPriority() > priority) message->SetCancelled(true);
  }
}

bool RepMessageQueue::IsEmpty() { return m_messages.empty(); }

// ---------------------------------------------------------------- RepMessageCompressQueue

RepMessageCompressQueue::RepMessageCompressQueue(int priority, int compressionLevel)
    : RepMessageQueue(priority), m_compressionLevel(compressionLevel) {
  CreateStream();
}

RepMessageCompressQueue::~RepMessageCompressQueue() { DestroyStream(); }

bool RepMessageCompressQueue::CreateStream() {
  m_stream = NewZStream();
  if (!m_stream) return false;
  if (deflateInit(m_stream, m_compressionLevel) != Z_OK) {
    FreeZStream(m_stream);
    m_stream = nullptr;
    return false;
  }
  return true;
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
  if (!message || !m_stream) return;
  AddToCompressor(message);
}

void RepMessageCompressQueue::PushFront(const SmartPointer<RepSendMessage>& message) {
  m_messages.push_front(message);
}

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
    m_messages.push_back(SmartPointer<RepSendMessage>(jumbo));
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

SmartPointer<RepSendMessage> RepMessageCompressQueue::Front() {
  if (m_messages.empty()) {
    if (!m_flushed) FlushCompressor();
    ProduceMessages();
  }
  return RepMessageQueue::Front();
}

void RepMessageCompressQueue::PopFront() { RepMessageQueue::PopFront(); }

void RepMessageCompressQueue::Reset() {
  m_messages.clear();
  m_compressed.Clear();
  m_outputBlock = nullptr;
  DestroyStream();
  CreateStream();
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
  m_queues[priority]->PushBack(message);
  if (m_current == -1 || m_current > priority) m_current = priority;
  return true;
}

SmartPointer<RepSendMessage> RepSendMessagePriorityQueue::Front() {
  if (m_current == -1) return nullptr;
  return m_queues[m_current]->Front();
}

void RepSendMessagePriorityQueue::PopFront() {
  if (m_current == -1) return;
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

void RepSendMessagePriorityQueue::RemoveByObjectIdAndPriority(uint32_t objectId, int priority) {
  for (auto& queue : m_queues) queue->RemoveByObjectIdAndPriority(objectId, priority);
}

// ---------------------------------------------------------------- RepMessageDecompressQueue

RepMessageDecompressQueue::~RepMessageDecompressQueue() { Reset(); }

void RepMessageDecompressQueue::Reset() {
  if (m_stream) {
    inflateEnd(m_stream);
    FreeZStream(m_stream);
    m_stream = nullptr;
  }
  m_inflated.Clear();
  m_outputBlock = nullptr;
  m_produced.clear();
  if (Profiling()) {
    m_firstProfile = RepMessageProfileData();
    m_latestProfile = RepMessageProfileData();
  }
  m_failed = false;
}

bool RepMessageDecompressQueue::Inflate(const uint8_t* data, uint32_t length) {
  m_stream->next_in = const_cast<Bytef*>(data);
  m_stream->avail_in = length;
  bool ok = true;
  for (;;) {
    if (!m_outputBlock || m_stream->avail_out == 0) {
      AutoBlock* block = BlockStream::NewBlock(RepMessageCompressQueue::kOutputBlockSize, 0);
      if (!block) {
        ok = false;
        break;
      }
      m_inflated.PushBack(block);
      m_outputBlock = block;
      m_stream->next_out = block->GetMutableData();
      m_stream->avail_out = RepMessageCompressQueue::kOutputBlockSize;
    }
    int result = inflate(m_stream, Z_NO_FLUSH);
    m_outputBlock->SetSize(static_cast<uint32_t>(m_stream->next_out - m_outputBlock->GetMutableData()));
    // A damaged stream, or one that ended (a channel's never does): the
    // channel cannot go on.
    if (result != Z_OK && result != Z_BUF_ERROR) {
      ok = false;
      break;
    }
    // Room left in the output: the input is used up. A full output may hide
    // more pending output, so go on with a fresh block.
    if (m_stream->avail_out > 0) {
      if (m_stream->avail_in > 0) ok = false;
      break;
    }
  }
  m_stream->next_in = Z_NULL;
  m_stream->avail_in = 0;
  return ok;
}

bool RepMessageDecompressQueue::AddToDecompressor(BlockStream::Iterator& it) {
  if (it.GetRemainSize() == 0) return false;
  if (!m_stream) {
    m_stream = NewZStream();
    if (!m_stream) return false;
    if (inflateInit(m_stream) != Z_OK) {
      FreeZStream(m_stream);
      m_stream = nullptr;
      return false;
    }
  }
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  while (it.GetCurrentBlock(&bytes, &size)) {
    if (size > 0 && !Inflate(bytes, size)) return false;
    it.Move(static_cast<int32_t>(size));
  }
  return true;
}

bool RepMessageDecompressQueue::ProduceMessages() {
  BlockStream::Iterator it = m_inflated.GetIterator();
  uint32_t consumed = 0;
  const bool profiling = Profiling();
  for (;;) {
    uint32_t length = 0;
    uint8_t raw[4];
    if (!it.PeekData(raw, sizeof(raw))) break;
    length = wire::LoadLE<uint32_t>(raw);
    if (length > m_maxRecordSize) return false;
    if (it.GetRemainSize() - sizeof(raw) < length) break;
    it.Move(sizeof(raw));
    SmartPointer<RepRecvMessage> message(new RepRecvMessage);
    AutoBlock* block = BlockStream::NewBlock(length, 0);
    if (!block) return false;
    it.GetData(block->GetMutableData(), length);
    block->SetSize(length);
    message->DataStream().PushBack(block);
    if (profiling) {
      if (m_firstProfile.HasEvents() && m_latestProfile.HasEvents()) {
        RepMessageProfileData profile = m_firstProfile;
        profile.SetLastSequence(m_latestProfile.GetLastSequence());
        for (auto event : {RepMessage::PROFILE_EVENT_LAST_PACKET, RepMessage::PROFILE_EVENT_LAST_PACKET_RECEIVED}) {
          TickTimestamp stamp = m_latestProfile.GetTimestamp(event);
          if (!stamp.IsNull()) profile.SetTimestamp(event, stamp);
        }
        message->SetProfileData(profile);
      }
      message->SetProfileTimestamp(RepMessage::PROFILE_EVENT_DECOMPRESS, GetTickTimestamp());
    }
    m_produced.push_back(message);
    consumed += sizeof(raw) + length;
  }
  if (consumed) {
    // The output block may be the last one, still being filled: popping
    // leaves it in place with its consumed count.
    m_inflated.PopFront(consumed);
    if (m_inflated.IsEmpty()) m_outputBlock = nullptr;
    if (profiling && m_inflated.GetSize() > 0) m_firstProfile = m_latestProfile;
  }
  return true;
}

bool RepMessageDecompressQueue::PushData(BlockStream::Iterator& it, const RepMessageProfileData& profile) {
  if (m_failed) return false;
  if (Profiling()) {
    m_latestProfile = profile;
    if (m_inflated.GetSize() == 0) m_firstProfile = profile;
  }
  if (!AddToDecompressor(it) || !ProduceMessages()) {
    m_failed = true;
    return false;
  }
  return true;
}

void RepMessageDecompressQueue::PopMessages(std::list<SmartPointer<RepRecvMessage>>& messages) {
  messages.splice(messages.end(), m_produced);
}

}  // namespace quorvex
