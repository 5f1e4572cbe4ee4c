#include "protocol/RepResendRing.h"

#include <algorithm>

namespace quorvex {

namespace {

constexpr size_t kInitialSlots = 256;
// Slots kept when the ring empties; a larger ring is let go.
constexpr size_t kKeptSlots = 4096;

}  // namespace

RepResendRing::RepResendRing() {
  // Made with its controller, bound by the first attachment's thread.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

RepResendRing::~RepResendRing() {
  const size_t mask = m_capacity - 1;
  for (size_t i = 0; i < m_size; ++i) {
    const Slot& slot = m_ring[(m_head + i) & mask];
    if (slot.holds) slot.message->Release();
  }
}

bool RepResendRing::Acknowledge(uint16_t acknowledge) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  const bool wasFull = IsFull();
  if (m_size != 0) {
    // Sequence numbers follow one another, so the packets acknowledged are a
    // run at the front.
    const int16_t distance = static_cast<int16_t>(acknowledge - m_ring[m_head].sequence);
    if (distance >= 0) {
      const size_t count = std::min(m_size, static_cast<size_t>(distance) + 1);
      m_resendNext -= std::min(m_resendNext, count);
      PopFront(count);
    }
  }
  return wasFull && !IsFull();
}

void RepResendRing::PopFront(size_t count) {
  const size_t mask = m_capacity - 1;
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = m_ring[(m_head + i) & mask];
    if (slot.holds) slot.message->Release();
    slot.holds = false;
  }
  m_head = (m_head + count) & mask;
  m_size -= count;
  if (m_size == 0 && m_capacity > kKeptSlots) {
    m_ring = std::vector<Slot>();
    m_capacity = 0;
    m_head = 0;
  }
}

void RepResendRing::Grow() {
  std::vector<Slot> ring(m_capacity == 0 ? kInitialSlots : m_capacity * 2);
  const size_t mask = m_capacity - 1;
  for (size_t i = 0; i < m_size; ++i) ring[i] = m_ring[(m_head + i) & mask];
  m_ring.swap(ring);
  m_capacity = m_ring.size();
  m_head = 0;
}

}  // namespace quorvex
