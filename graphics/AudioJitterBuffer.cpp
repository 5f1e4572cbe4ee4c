/*
 * Smooths irregular audio arrivals through a ring of reusable slots. PushData fills the slot at
 * m_write, GetData lends out the one at m_read without copying, and PopData then releases it.
 * Because the producer may overrun a lent block, m_pinned marks its slot and m_readSeq tells
 * PopData whether that block has already left the ring.
 */
#include "graphics/AudioJitterBuffer.h"

#include <cstring>

namespace quorvex {

AudioJitterBuffer::AudioJitterBuffer() : m_slots(kInitialCapacity) {}

int AudioJitterBuffer::GetCapacity() const {
  ScopeLocker locker(m_lock);
  return m_capacity;
}

int AudioJitterBuffer::GetCount() const {
  ScopeLocker locker(m_lock);
  return CountLocked();
}

bool AudioJitterBuffer::IsPlaying() const {
  ScopeLocker locker(m_lock);
  return m_playing;
}

void AudioJitterBuffer::DetachPinned() {
  if (m_pinned < 0) return;
  // The consumer still reads these bytes: move them aside (no copy, the
  // buffer itself moves) and give the slot the spare storage.
  m_detached.swap(m_slots[static_cast<size_t>(m_pinned)].data);
  m_pinned = -1;
}

void AudioJitterBuffer::SetFormat(uint32_t format, uint32_t sampleRate, uint32_t channels,
                                  unsigned long blockSize, double blockDurationMs) {
  ScopeLocker locker(m_lock);
  // Must precede the slot changes below, since resizing could destroy the storage the consumer is
  // reading.
  DetachPinned();
  // Counts the emptied blocks as removed, so a PopData for a block lent earlier does not drop a
  // new one.
  m_readSeq += static_cast<uint64_t>(CountLocked());
  for (AudioBuffer& slot : m_slots) slot.data.reserve(blockSize);
  m_read = m_write = 0;
  m_format = format;
  m_sampleRate = sampleRate;
  m_channels = channels;
  m_blockSize = blockSize;
  m_blockDuration = blockDurationMs;
  const double n = kMaxBufferMs / blockDurationMs;
  if (n >= 5) {
    m_capacity = static_cast<int>(n);
    m_slots.resize(static_cast<size_t>(m_capacity));
  }
}

AudioJitterBuffer::AudioBuffer& AudioJitterBuffer::PrepareWriteSlot() {
  // One slot stays free so that equal indexes mean empty: 32 slots hold 31 blocks, and the next
  // push drops the oldest.
  if ((m_write + 1) % m_capacity == m_read) PopLocked();
  if (m_write == m_pinned) DetachPinned();
  return m_slots[static_cast<size_t>(m_write)];
}

void AudioJitterBuffer::PushData(uint32_t timestamp, BlockStream::Iterator* it,
                                 unsigned long size) {
  if (!it) return;
  ScopeLocker locker(m_lock);
  const uint32_t remain = it->GetRemainSize();
  const uint32_t take = (size == 0 || size > remain) ? remain : static_cast<uint32_t>(size);
  AudioBuffer& slot = PrepareWriteSlot();
  slot.timestamp = timestamp;
  slot.data.resize(take);
  uint32_t copied = 0;
  it->GetData(slot.data.data(), take, &copied);
  slot.data.resize(copied);
  m_write = (m_write + 1) % m_capacity;
}

void AudioJitterBuffer::PushData(uint32_t timestamp, const void* data, unsigned long size) {
  ScopeLocker locker(m_lock);
  AudioBuffer& slot = PrepareWriteSlot();
  slot.timestamp = timestamp;
  slot.data.resize(data ? size : 0);
  if (data && size) std::memcpy(slot.data.data(), data, size);
  m_write = (m_write + 1) % m_capacity;
}

bool AudioJitterBuffer::GetData(uint32_t* timestamp, const uint8_t** data, unsigned long* size) {
  ScopeLocker locker(m_lock);
  // A new hand-out ends the previous one.
  m_pinned = -1;
  m_handedOut = false;
  // With 20 ms blocks, playback starts at the fifth block; once playing, smaller counts are served
  // until the ring is empty.
  if (!m_playing && CountLocked() * m_blockDuration < kStartThresholdMs) {
    *data = nullptr;
    *size = 0;
    return false;
  }
  m_playing = true;
  // Runs before the slot is chosen, so the block it may drop is never the one about to be lent.
  AdjustDelay();
  if (m_read == m_write) {
    *data = nullptr;
    *size = 0;
    m_playing = false;
    return false;
  }
  AudioBuffer& slot = m_slots[static_cast<size_t>(m_read)];
  if (timestamp) *timestamp = slot.timestamp;
  *data = slot.data.data();
  *size = slot.data.size();
  m_pinned = m_read;
  m_handedOut = true;
  m_handedOutSeq = m_readSeq;
  return true;
}

void AudioJitterBuffer::AdjustDelay() {
  if (++m_adjustCounter < kAdjustPeriod) return;
  m_adjustCounter = 0;
  // With 20 ms blocks, 11 or more (220 ms) lose one here, while 10 (200 ms) stay.
  if (m_read != m_write && CountLocked() * m_blockDuration > kMaxLatencyMs) PopLocked();
}

bool AudioJitterBuffer::PopLocked() {
  if (m_read == m_write) return false;
  ++m_readSeq;
  m_read = (m_read + 1) % m_capacity;
  return true;
}

bool AudioJitterBuffer::PopData() {
  ScopeLocker locker(m_lock);
  if (m_handedOut) {
    // The sequence number is compared rather than the index, because m_read can wrap round to the
    // same slot.
    const bool dropped = m_readSeq != m_handedOutSeq;
    m_handedOut = false;
    m_pinned = -1;
    // The block the consumer read is already gone: drop nothing else.
    if (dropped) return true;
  }
  return PopLocked();
}

}  // namespace quorvex
