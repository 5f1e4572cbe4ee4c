#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "base/net/SocketStream.h"
#include "base/thread/Lock.h"

namespace quorvex {

class PrSessionDisplay;

// Counts the bytes every plug-in connection sends and receives: totals, and
// per-second buckets for the speed of the last three whole seconds (bucket 0
// the current second, 1 to 3 the ones before, aligned to whole seconds from
// when counting was turned on). Streams of connected sessions report to it
// always; it counts only while enabled.
//
// Threads: thread-safe. Streams report on their sessions' socket threads,
// the readers and SetEnabled run on any thread; one lock guards the session
// set, another the counters. One process-wide instance that is never
// destroyed (PrSessionDisplay::GetProfiler); also made on its own by tests.
class PrSessionDisplayProfiler : public SocketStream::Profiler {
 public:
  PrSessionDisplayProfiler() = default;
  PrSessionDisplayProfiler(const PrSessionDisplayProfiler&) = delete;
  PrSessionDisplayProfiler& operator=(const PrSessionDisplayProfiler&) = delete;
  ~PrSessionDisplayProfiler() = default;

  // Turning on clears the buckets and starts the seconds now; the totals
  // are kept across.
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
  void Count(unsigned long bytes, uint32_t* buckets, uint32_t& total);
  // Moves the buckets on to the current second.
  void UpdateBufferLocked() REQUIRES(m_countLock);

  mutable Lock m_lock;
  std::set<PrSessionDisplay*> m_sessions GUARDED_BY(m_lock);
  std::atomic<bool> m_enabled{false};

  Lock m_countLock;
  uint32_t m_totalSent GUARDED_BY(m_countLock) = 0;
  uint32_t m_totalReceived GUARDED_BY(m_countLock) = 0;
  uint32_t m_sentPerSecond[4] GUARDED_BY(m_countLock) = {};
  uint32_t m_receivedPerSecond[4] GUARDED_BY(m_countLock) = {};
  uint32_t m_bucketStartMs GUARDED_BY(m_countLock) = 0;
};

}  // namespace quorvex
