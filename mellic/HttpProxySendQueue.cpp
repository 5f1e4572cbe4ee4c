/*
 * Copies outgoing bytes into blocks of at most 1 MiB and sends them a whole stream at a time: Push
 * fills the queue, TakeQueued makes it the stream being sent, and OnSent frees that.
 */
#include "mellic/HttpProxySendQueue.h"

#include <algorithm>
#include <cstring>

namespace quorvex {

namespace {

constexpr uint32_t kMaxBlockBytes = 1024 * 1024;

}  // namespace

bool HttpProxySendQueue::Push(const uint8_t* data, size_t length) {
  if (!m_queued) m_queued = std::make_unique<BlockStream>();
  while (length > 0) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(length, kMaxBlockBytes));
    AutoBlock* block = BlockStream::NewBlock(size, 0);
    // Blocks this call has already queued stay queued.
    if (!block) return false;
    std::memcpy(block->GetMutableData(), data, size);
    block->SetSize(size);
    m_queued->PushBack(block);
    m_queuedBytes += size;
    data += size;
    length -= size;
  }
  return true;
}

uint64_t HttpProxySendQueue::TakeQueued() {
  if (!m_queued) return 0;
  const uint64_t taken = m_queuedBytes;
  m_sending = std::move(m_queued);
  m_sendingBytes = taken;
  m_queuedBytes = 0;
  m_position = m_sending->GetIterator();
  return taken;
}

void HttpProxySendQueue::OnSent() {
  if (m_sending && m_position.IsEnd()) {
    // The iterator lets go before its blocks are freed.
    m_position = BlockStream::Iterator();
    m_sending.reset();
    m_sendingBytes = 0;
  }
}

}  // namespace quorvex
