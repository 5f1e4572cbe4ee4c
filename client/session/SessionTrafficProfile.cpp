#include "client/session/SessionTrafficProfile.h"

#include <time.h>

#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

// Moves a ring on by k whole seconds. Bucket 0 is emptied with one exchange
// so that a count added meanwhile by another thread lands in the new second.
void ShiftRing(std::atomic<uint32_t>* ring, uint32_t k) {
  constexpr int kBuckets = SessionTrafficProfile::kRingBuckets;
  if (k >= kBuckets) {
    for (int j = 0; j < kBuckets; ++j) ring[j].store(0, std::memory_order_relaxed);
    return;
  }
  for (int j = kBuckets - 1; j >= static_cast<int>(k); --j) {
    uint32_t moved = j == static_cast<int>(k) ? ring[0].exchange(0, std::memory_order_relaxed)
                                              : ring[j - k].load(std::memory_order_relaxed);
    ring[j].store(moved, std::memory_order_relaxed);
  }
  for (uint32_t j = 1; j < k; ++j) ring[j].store(0, std::memory_order_relaxed);
}

}  // namespace

SessionTrafficProfile::SessionTrafficProfile() { m_bucketStart.store(NowTick(), std::memory_order_relaxed); }

// Buckets are whole seconds, so the coarse monotonic clock (a few
// milliseconds of resolution, a plain memory read) serves the per-packet
// path; under a test's fake clock, that one.
uint32_t SessionTrafficProfile::NowTick() {
  if (platform::Clock::IsFake()) return static_cast<uint32_t>(platform::Clock::NowMillis());
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

bool SessionTrafficProfile::SetNetworkProfile(bool on) {
  if (m_networkProfile.load() == on) return false;
  if (on) {
    for (int j = 0; j < kRingBuckets; ++j) {
      m_sendRing[j].store(0, std::memory_order_relaxed);
      m_recvRing[j].store(0, std::memory_order_relaxed);
    }
    m_totalSent.store(0, std::memory_order_relaxed);
    m_totalRecv.store(0, std::memory_order_relaxed);
    m_bucketStart.store(NowTick(), std::memory_order_relaxed);
  }
  m_networkProfile.store(on);
  return true;
}

bool SessionTrafficProfile::SetRoundTripProfile(bool on) {
  if (m_roundTripProfile.load() == on) return false;
  m_roundTripProfile.store(on);
  return true;
}

void SessionTrafficProfile::Update() {
  uint32_t start = m_bucketStart.load(std::memory_order_acquire);
  uint32_t elapsed = NowTick() - start;
  if (elapsed < 1000) return;
  uint32_t k = elapsed / 1000;
  // One thread wins the move of the bucket start and shifts; the others
  // count into bucket 0 as it stands.
  if (!m_bucketStart.compare_exchange_strong(start, start + k * 1000, std::memory_order_acq_rel)) return;
  ShiftRing(m_sendRing, k);
  ShiftRing(m_recvRing, k);
}

void SessionTrafficProfile::CountSent(unsigned long bytes) {
  Update();
  m_sendRing[0].fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  m_totalSent.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void SessionTrafficProfile::CountReceived(unsigned long bytes) {
  Update();
  m_recvRing[0].fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
  m_totalRecv.fetch_add(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
}

void SessionTrafficProfile::GetSpeed(unsigned long* send, unsigned long* receive) {
  bool on = m_networkProfile.load();
  if (on) Update();
  auto rate = [on](const std::atomic<uint32_t>* ring) -> unsigned long {
    if (!on) return 0;
    uint64_t sum = 0;
    for (int j = 1; j < kRingBuckets; ++j) sum += ring[j].load(std::memory_order_relaxed);
    return static_cast<unsigned long>(sum / 3);
  };
  if (send) *send = rate(m_sendRing);
  if (receive) *receive = rate(m_recvRing);
}

void SessionTrafficProfile::GetTotals(unsigned long* sent, unsigned long* received) const {
  bool on = m_networkProfile.load();
  if (sent) *sent = on ? m_totalSent.load(std::memory_order_relaxed) : 0;
  if (received) *received = on ? m_totalRecv.load(std::memory_order_relaxed) : 0;
}

}  // namespace quorvex
