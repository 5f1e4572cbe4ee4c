#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory/BlockStream.h"

namespace quorvex {

class MemoryBucketManager;

// The bytes from an iterator's position to the end of its stream, copied into
// one buffer from manager; null when the copy cannot be made. The size is set
// on success (0 for an empty rest, with a non-null buffer).
uint8_t* CopyRemainingBytes(BlockStream::Iterator it, MemoryBucketManager* manager,
                            size_t* size);

// A buffer from a memory manager, given back when the holder goes.
class ManagedBuffer {
 public:
  ManagedBuffer(uint8_t* data, MemoryBucketManager* manager) : m_data(data), m_manager(manager) {}
  ManagedBuffer(const ManagedBuffer&) = delete;
  ManagedBuffer& operator=(const ManagedBuffer&) = delete;
  ~ManagedBuffer();
  uint8_t* get() const { return m_data; }

 private:
  uint8_t* m_data;
  MemoryBucketManager* m_manager;
};

// The bytes from an iterator's position to the end of its stream as one run:
// where they lie whole in the iterator's current block, that block's bytes in
// place; otherwise a copy (as CopyRemainingBytes), given back when the holder
// goes. Lives on the stack of the decoding thread, for as long as the stream
// is left unchanged. data() is null when the copy cannot be made.
class RemainingBytes {
 public:
  RemainingBytes(BlockStream::Iterator it, MemoryBucketManager* manager);
  RemainingBytes(const RemainingBytes&) = delete;
  RemainingBytes& operator=(const RemainingBytes&) = delete;
  ~RemainingBytes();
  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  MemoryBucketManager* m_manager;
  uint8_t* m_copy = nullptr;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

}  // namespace quorvex
