/*
 * Reads the wall clock in several units, sleeps, and times intervals on the platform clock, which
 * Timer uses instead of gettimeofday.
 */
#include "base/system/TickTimestamp.h"

#include <sys/time.h>
#include <time.h>

#include "platform/foundation/Clock.h"

namespace quorvex {

TickTimestamp GetTickTimestamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
  // The cast keeps the low 32 bits: 4294967301 ms becomes 5.
  return TickTimestamp(static_cast<uint32_t>(ms));
}

int64_t CreateTimestampInMS() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

double GetSecondsFromEpoch() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

void SleepMillisecond(int ms) {
  if (ms <= 0) return;
  // Splits 1500 into 1 s and 500000000 ns; an interrupted sleep resumes with the remainder.
  timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec rem;
  while (nanosleep(&req, &rem) != 0) req = rem;
}

void Timer::Start() {
  if (m_running) return;
  m_running = true;
  m_start = platform::Clock::NowMicros();
  m_elapsed = 0;
}

void Timer::Stop() {
  // Must come before m_running is cleared, or GetElapsedTime would return the stored 0.
  m_elapsed = GetElapsedTime();
  m_running = false;
}

int64_t Timer::GetElapsedTime() const {
  return m_running ? platform::Clock::NowMicros() - m_start : m_elapsed;
}

}  // namespace quorvex
