/*
 * Turns the rest of a block stream into one contiguous run for decoders that work on a pointer and
 * a length, borrowing the stream's own block when that holds the whole rest.
 */
#include "graphics/GxCodecSupport.h"

#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

uint8_t* CopyRemainingBytes(BlockStream::Iterator it, MemoryBucketManager* manager,
                            size_t* size) {
  uint32_t remain = it.GetRemainSize();
  // At least one byte, so that null is left to mean failure.
  auto* buffer = static_cast<uint8_t*>(manager->Allocate(remain ? remain : 1));
  if (!buffer) return nullptr;
  if (remain) {
    uint32_t count = 0;
    // A short read counts as failure too.
    if (!it.PeekData(buffer, remain, &count) || count != remain) {
      manager->Free(buffer);
      return nullptr;
    }
  }
  *size = remain;
  return buffer;
}

RemainingBytes::RemainingBytes(BlockStream::Iterator it, MemoryBucketManager* manager)
    : m_manager(manager) {
  const uint32_t remain = it.GetRemainSize();
  const uint8_t* block = nullptr;
  uint32_t length = 0;
  if (remain > 0 && it.GetCurrentBlock(&block, &length) && length == remain) {
    m_data = block;
    m_size = remain;
    return;
  }
  m_copy = CopyRemainingBytes(it, manager, &m_size);
  m_data = m_copy;
}

RemainingBytes::~RemainingBytes() {
  // Null when the block was borrowed, so the stream's memory is not freed here.
  if (m_copy) m_manager->Free(m_copy);
}

ManagedBuffer::~ManagedBuffer() {
  if (m_data) m_manager->Free(m_data);
}

}  // namespace quorvex
