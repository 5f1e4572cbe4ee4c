#pragma once

#include <atomic>
#include <cstdint>

namespace quorvex {

// The session's traffic and round-trip counters: bytes sent and received per
// second over the last whole seconds, the totals, and the last round-trip
// time, each switched on and off by its setting.
//
// Threads: any thread (32-bit atomics, no lock, no allocation): the counts
// come from the protocol's socket thread, the reads from the client's
// threads, the switches from the main thread. Owned by value by the session
// manager; dies with it.
class SessionTrafficProfile {
 public:
  static constexpr int kRingBuckets = 4;

  SessionTrafficProfile();

  bool IsNetworkProfileOn() const { return m_networkProfile.load(); }
  bool IsRoundTripProfileOn() const { return m_roundTripProfile.load(); }
  // False when the setting already had that value. Switching the network
  // profile on starts every count from zero.
  bool SetNetworkProfile(bool on);
  bool SetRoundTripProfile(bool on);

  void CountSent(unsigned long bytes);
  void CountReceived(unsigned long bytes);
  // Bytes per second over the last three whole seconds; 0 while off. Null
  // pointers are skipped.
  void GetSpeed(unsigned long* send, unsigned long* receive);
  void GetTotals(unsigned long* sent, unsigned long* received) const;

  void SetRoundTripMs(int ms) { m_roundTripMs.store(ms, std::memory_order_relaxed); }
  int GetRoundTripMs() const { return m_roundTripMs.load(std::memory_order_relaxed); }

 private:
  // Moves the rings on to the current second.
  void Update();
  static uint32_t NowTick();

  std::atomic<bool> m_networkProfile{false};
  std::atomic<bool> m_roundTripProfile{false};
  // Buckets of bytes per second, 0 the current one.
  std::atomic<uint32_t> m_sendRing[kRingBuckets] = {};
  std::atomic<uint32_t> m_recvRing[kRingBuckets] = {};
  std::atomic<uint32_t> m_totalSent{0};
  std::atomic<uint32_t> m_totalRecv{0};
  std::atomic<uint32_t> m_bucketStart{0};
  std::atomic<int32_t> m_roundTripMs{0};
};

}  // namespace quorvex
