#pragma once

#include <cstdint>

namespace quorvex {

// 32-bit wall-clock milliseconds (wraps about every 49.7 days). Stamps are
// ordered by the sign of their 32-bit difference. A default stamp is null.
class TickTimestamp {
 public:
  TickTimestamp() = default;
  explicit TickTimestamp(uint32_t ms) : m_null(false), m_ms(ms) {}

  bool IsNull() const { return m_null; }
  uint32_t GetMilliseconds() const { return m_ms; }
  // Signed milliseconds from other to this, correct across the wrap.
  int32_t operator-(const TickTimestamp& other) const {
    return static_cast<int32_t>(m_ms - other.m_ms);
  }
  bool operator<(const TickTimestamp& other) const { return (*this - other) < 0; }
  bool operator>(const TickTimestamp& other) const { return (*this - other) > 0; }
  bool operator==(const TickTimestamp& other) const {
    return m_null == other.m_null && m_ms == other.m_ms;
  }

 private:
  bool m_null = true;
  uint32_t m_ms = 0;
};

// Wall clock: only for values that travel on the wire or into a file.
TickTimestamp GetTickTimestamp();
int64_t CreateTimestampInMS();
double GetSecondsFromEpoch();

void SleepMillisecond(int ms);

// Measures elapsed time in microseconds on the monotonic clock.
class Timer {
 public:
  void Start();
  void Stop();
  int64_t GetElapsedTime() const;
  bool IsRunning() const { return m_running; }

 private:
  bool m_running = false;
  int64_t m_start = 0;
  int64_t m_elapsed = 0;
};

}  // namespace quorvex
