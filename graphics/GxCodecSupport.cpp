#include "graphics/GxCodecSupport.h"

#include "base/memory/MemoryBucketManager.h"

namespace quorvex {

uint8_t* CopyRemainingBytes(BlockStream::Iterator it, MemoryBucketManager* manager,
                            size_t* size) {
  uint32_t remain = it.GetRemainSize();
  auto* buffer = static_cast<uint8_t*>(manager->Allocate(remain ? remain : 1));
  if (!buffer) return nullptr;
  if (remain) {
    uint32_t count = 0;
    if (!it.PeekData(buffer, remain, &count) || count != remain) {
      manager->Free(buffer);
      return nullptr;
    }
  }
  *size = remain;
  return buffer;
}

ManagedBuffer::~ManagedBuffer() {
  if (m_data) m_manager->Free(m_data);
}

}  // namespace quorvex
