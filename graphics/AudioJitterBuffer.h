#pragma once

#include <cstdint>
#include <vector>

#include "base/memory/BlockStream.h"
#include "base/thread/Lock.h"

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
  int CountLocked() const REQUIRES(m_lock) { return (m_write + m_capacity - m_read) % m_capacity; }
  bool PopLocked() REQUIRES(m_lock);
  AudioBuffer& PrepareWriteSlot() REQUIRES(m_lock);
  void DetachPinned() REQUIRES(m_lock);
  void AdjustDelay() REQUIRES(m_lock);

  uint32_t m_format GUARDED_BY(m_lock) = 0;
  uint32_t m_sampleRate GUARDED_BY(m_lock) = 0;
  uint32_t m_channels GUARDED_BY(m_lock) = 0;
  unsigned long m_blockSize GUARDED_BY(m_lock) = 0;
  double m_blockDuration GUARDED_BY(m_lock) = 0;
  int m_capacity GUARDED_BY(m_lock) = kInitialCapacity;
  int m_write GUARDED_BY(m_lock) = 0;
  int m_read GUARDED_BY(m_lock) = 0;
  bool m_playing GUARDED_BY(m_lock) = false;
  int m_adjustCounter GUARDED_BY(m_lock) = 0;
  std::vector<AudioBuffer> m_slots GUARDED_BY(m_lock);
  mutable Lock m_lock;

  // The slot GetData handed out (-1: none), that block's sequence number, and
  // the storage that keeps its bytes once the producer
  // needed the slot back.
  int m_pinned GUARDED_BY(m_lock) = -1;
  bool m_handedOut GUARDED_BY(m_lock) = false;
  uint64_t m_handedOutSeq GUARDED_BY(m_lock) = 0;
  std::vector<uint8_t> m_detached GUARDED_BY(m_lock);
  // Blocks removed from the ring so far (the sequence number of the oldest).
  uint64_t m_readSeq GUARDED_BY(m_lock) = 0;
};

}  // namespace quorvex
