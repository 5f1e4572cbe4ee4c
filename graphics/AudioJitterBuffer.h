#pragma once

#include <cstdint>
#include <vector>

#include "base/BlockStream.h"
#include "base/Lock.h"

namespace quorvex {

// A ring of audio blocks between a producer that receives them at irregular
// times and a consumer that takes them at a steady rate. The first block is
// handed out once 100 ms is buffered (again after an underrun), a full ring
// drops its oldest block, and every 100th GetData drops one block while
// more than 200 ms is buffered.
//
// Threads: every operation takes the buffer's (recursive) lock, so a producer
// and a consumer may call at the same time. The block GetData hands out stays
// untouched until the consumer's next PopData or GetData, even when the
// producer overflows the ring meanwhile. Ownership: a plain member of its
// owner; dies with it.
class AudioJitterBuffer {
 public:
  struct AudioBuffer {
    uint32_t timestamp = 0;
    std::vector<uint8_t> data;
  };

  static constexpr double kMaxBufferMs = 1000;
  static constexpr double kStartThresholdMs = 100;
  static constexpr double kMaxLatencyMs = 200;
  static constexpr int kAdjustPeriod = 100;
  static constexpr int kInitialCapacity = 32;

  AudioJitterBuffer();

  // Empties the ring and sizes it to 1000 ms of blocks (kept when that would
  // be fewer than 5 slots); playing state is kept.
  void SetFormat(uint32_t format, uint32_t sampleRate, uint32_t channels, unsigned long blockSize,
                 double blockDurationMs);
  // Size 0 (or more than remains) takes everything that remains.
  void PushData(uint32_t timestamp, BlockStream::Iterator* it, unsigned long size);
  void PushData(uint32_t timestamp, const void* data, unsigned long size);
  // The oldest block, not removed; on false data is null and size 0.
  bool GetData(uint32_t* timestamp, const uint8_t** data, unsigned long* size);
  // Removes the oldest block, or only lets go of the handed-out block when
  // an overflow already dropped it; false when the ring is empty.
  bool PopData();

  int GetCapacity() const;
  int GetCount() const;
  bool IsPlaying() const;

 private:
  int CountLocked() const { return (m_write + m_capacity - m_read) % m_capacity; }
  bool PopLocked();
  AudioBuffer& PrepareWriteSlot();
  void DetachPinned();
  void AdjustDelay();

  uint32_t m_format = 0;
  uint32_t m_sampleRate = 0;
  uint32_t m_channels = 0;
  unsigned long m_blockSize = 0;
  double m_blockDuration = 0;
  int m_capacity = kInitialCapacity;
  int m_write = 0;
  int m_read = 0;
  bool m_playing = false;
  int m_adjustCounter = 0;
  std::vector<AudioBuffer> m_slots;
  mutable Lock m_lock;

  // The slot GetData handed out (-1: none), that block's sequence number, and
  // the storage that keeps its bytes once the producer
  // needed the slot back.
  int m_pinned = -1;
  bool m_handedOut = false;
  uint64_t m_handedOutSeq = 0;
  std::vector<uint8_t> m_detached;
  // Blocks removed from the ring so far (the sequence number of the oldest).
  uint64_t m_readSeq = 0;
};

}  // namespace quorvex
