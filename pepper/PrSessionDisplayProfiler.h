#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "base/net/SocketStream.h"
#include "base/thread/Lock.h"

namespace quorvex {

class PrSessionDisplay;

// Counts the bytes every plug-in connection sends and receives: totals, and
// per-second counts for the speed of the last three whole seconds (seconds
// counted from when counting was turned on; the current one is not part of
// the speed). Streams of connected sessions report to it always; it counts
// only while enabled.
//
// Threads: thread-safe. Streams report on their sessions' socket threads
// and the readers and SetEnabled run on any thread. The counters are
// atomics: a count is one clock read and two atomic updates, without a
// lock; the lock guards the session set and the switch. One process-wide
// instance that is never destroyed (PrSessionDisplay::GetProfiler); tests
// and benches also make their own.
class PrSessionDisplayProfiler : public SocketStream::Profiler {
 public:
  PrSessionDisplayProfiler() = default;
  PrSessionDisplayProfiler(const PrSessionDisplayProfiler&) = delete;
  PrSessionDisplayProfiler& operator=(const PrSessionDisplayProfiler&) = delete;
  ~PrSessionDisplayProfiler() = default;

  // Turning on starts the seconds afresh now; the totals are kept across.
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
  // Average bytes per second over the last three whole seconds; 0 while
  // disabled. Either pointer may be null.
  void GetNetworkSpeed(unsigned long* sent, unsigned long* received);
  // The totals; 0 while disabled.
  void GetNetworkIOBytes(unsigned long* sent, unsigned long* received);

  // A session whose connection is up; its stream reports here.
  void AddSession(PrSessionDisplay* session, SocketStream* stream);
  void RemoveSession(PrSessionDisplay* session);
  bool HasSession(PrSessionDisplay* session) const;

  void OnSocketStreamSend(SocketStream* stream, unsigned long bytes) override;
  void OnSocketStreamRecv(SocketStream* stream, unsigned long bytes) override;

 private:
  // One second's count: the second's number plus one in the high half (0:
  // empty), its bytes in the low half. Second s lives in slot s % 4.
  using Slots = std::atomic<uint64_t>[4];

  // Whole seconds since counting was turned on.
  uint64_t CurrentSecond() const;
  static void Add(Slots& slots, uint64_t second, unsigned long bytes);
  // The average of the three seconds before current.
  static unsigned long Average(const Slots& slots, uint64_t current);

  mutable Lock m_lock;
  std::set<PrSessionDisplay*> m_sessions GUARDED_BY(m_lock);
  std::atomic<bool> m_enabled{false};

  std::atomic<int64_t> m_startMs{0};
  std::atomic<uint32_t> m_totalSent{0};
  std::atomic<uint32_t> m_totalReceived{0};
  Slots m_sent = {};
  Slots m_received = {};
};

}  // namespace quorvex
