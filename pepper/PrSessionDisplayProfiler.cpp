/*
 * Sorts the bytes that streams report into a ring of four one-second slots and averages the
 * finished ones into a speed. The two stream callbacks feed the slot of the current second and the
 * running totals, and the two getters read them. Because a slot carries the number of its second,
 * a stale one is recognised when it is next used and no timer has to clear it.
 */
#include "pepper/PrSessionDisplayProfiler.h"

#include <algorithm>

#include "platform/foundation/Clock.h"

namespace quorvex {

void PrSessionDisplayProfiler::SetEnabled(bool enabled) {
  ScopeLocker locker(m_lock);
  // Enabling twice must not wipe the counts already gathered.
  if (enabled == IsEnabled()) return;
  if (enabled) {
    // Seconds start again from 0, so tags left from an earlier run could be higher than the new
    // ones and make Add drop fresh counts.
    for (int i = 0; i < 4; ++i) {
      m_sent[i].store(0, std::memory_order_relaxed);
      m_received[i].store(0, std::memory_order_relaxed);
    }
    m_startMs.store(platform::Clock::NowMillis(), std::memory_order_relaxed);
  }
  // Stored last with release, paired with the acquire in IsEnabled: a thread that sees true also
  // sees the cleared slots and the new start.
  m_enabled.store(enabled, std::memory_order_release);
}

uint64_t PrSessionDisplayProfiler::CurrentSecond() const {
  const int64_t elapsed = platform::Clock::NowMillis() - m_startMs.load(std::memory_order_relaxed);
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) / 1000 : 0;
}

void PrSessionDisplayProfiler::Add(Slots& slots, uint64_t second, unsigned long bytes) {
  std::atomic<uint64_t>& slot = slots[second % 4];
  const uint64_t tag = (second + 1) << 32;
  uint64_t old = slot.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t oldTag = old & ~uint64_t{0xFFFFFFFF};
    // A later second already holds the slot: this count came too late.
    if (oldTag > tag) return;
    const uint64_t base = oldTag == tag ? (old & 0xFFFFFFFF) : 0;
    // Saturates, since a carry out of the low half would change the tag.
    const uint64_t count = std::min<uint64_t>(base + bytes, 0xFFFFFFFF);
    // A failed exchange reloads old, so the next round judges the tag and count afresh.
    if (slot.compare_exchange_weak(old, tag | count, std::memory_order_relaxed)) return;
  }
}

unsigned long PrSessionDisplayProfiler::Average(const Slots& slots, uint64_t current) {
  uint64_t sum = 0;
  // Stopping at current keeps the subtraction from wrapping in the first seconds.
  for (uint64_t back = 1; back <= 3 && back <= current; ++back) {
    const uint64_t second = current - back;
    const uint64_t value = slots[second % 4].load(std::memory_order_relaxed);
    // A second without traffic leaves an older tag in its slot and counts as 0. The divisor stays
    // 3: 900 bytes in one of the seconds give 300.
    if ((value >> 32) == second + 1) sum += value & 0xFFFFFFFF;
  }
  return static_cast<unsigned long>(sum / 3);
}

void PrSessionDisplayProfiler::GetNetworkSpeed(unsigned long* sent, unsigned long* received) {
  unsigned long s = 0;
  unsigned long r = 0;
  if (IsEnabled()) {
    const uint64_t current = CurrentSecond();
    s = Average(m_sent, current);
    r = Average(m_received, current);
  }
  if (sent) *sent = s;
  if (received) *received = r;
}

void PrSessionDisplayProfiler::GetNetworkIOBytes(unsigned long* sent, unsigned long* received) {
  const bool enabled = IsEnabled();
  if (sent) *sent = enabled ? m_totalSent.load(std::memory_order_relaxed) : 0;
  if (received) *received = enabled ? m_totalReceived.load(std::memory_order_relaxed) : 0;
}

void PrSessionDisplayProfiler::AddSession(PrSessionDisplay* session, SocketStream* stream) {
  {
    ScopeLocker locker(m_lock);
    m_sessions.insert(session);
  }
  // Called after the lock is released, so the stream is never entered with it held.
  if (stream) stream->SetProfiler(this);
}

void PrSessionDisplayProfiler::RemoveSession(PrSessionDisplay* session) {
  ScopeLocker locker(m_lock);
  m_sessions.erase(session);
}

bool PrSessionDisplayProfiler::HasSession(PrSessionDisplay* session) const {
  ScopeLocker locker(m_lock);
  return m_sessions.count(session) != 0;
}

void PrSessionDisplayProfiler::OnSocketStreamSend(SocketStream*, unsigned long bytes) {
  if (!IsEnabled()) return;
  Add(m_sent, CurrentSecond(), bytes);
  // The totals are 32 bits wide and wrap to 0 past 4294967295, unlike the saturating slots.
  m_totalSent.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void PrSessionDisplayProfiler::OnSocketStreamRecv(SocketStream*, unsigned long bytes) {
  if (!IsEnabled()) return;
  Add(m_received, CurrentSecond(), bytes);
  m_totalReceived.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

}  // namespace quorvex
