#pragma once

#include <cstdint>
#include <limits>

#include "platform/foundation/Clock.h"

namespace quorvex {

// A point on the process's monotonic clock in milliseconds (64-bit), or
// null. Durations between two stamps never jump with the wall clock; tests
// move them with testing_support::FakeClock. A value type; any thread.
class MonotonicStamp {
 public:
  MonotonicStamp() = default;
  static MonotonicStamp Now() { return MonotonicStamp(platform::Clock::NowMillis()); }
  static MonotonicStamp FromMillis(int64_t ms) { return MonotonicStamp(ms); }

  bool IsNull() const { return m_null; }
  int64_t Millis() const { return m_ms; }
  // Milliseconds from other to this, held at the int64_t range.
  int64_t operator-(const MonotonicStamp& other) const {
    int64_t difference;
    if (!__builtin_sub_overflow(m_ms, other.m_ms, &difference)) return difference;
    return other.m_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  bool operator==(const MonotonicStamp& other) const = default;

 private:
  explicit MonotonicStamp(int64_t ms) : m_null(false), m_ms(ms) {}

  bool m_null = true;
  int64_t m_ms = 0;
};

// Wall-clock milliseconds since 1970 (64-bit), for values kept in files;
// follows testing_support::FakeClock in tests.
inline int64_t WallClockMillis() { return platform::Clock::WallMicros() / 1000; }

}  // namespace quorvex
