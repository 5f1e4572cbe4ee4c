#pragma once

#include "platform/foundation/Calendar.h"
#include "platform/foundation/Value.h"

namespace talvo {

// Local-day arithmetic in the Gregorian calendar and the process's current
// time zone (read at each call, so a test's zone change takes effect).
// Still to come with the app shell: nothing beyond these.
// Any thread; no state.
class HLTimeUtils {
 public:
  // The wall clock as a date.
  static platform::Date Now();
  // 00:00:00 of the date's local day, and of the following day.
  static platform::Date StartOfDate(platform::Date date);
  static platform::Date EndOfDate(platform::Date date);
  static platform::Date TodayMidnight() { return StartOfDate(Now()); }
  // 00:00:00 of that day; out-of-range values roll over.
  static platform::Date DateOfYear(int year, int month, int day);
  static platform::DateComponents DecodeDate(platform::Date date);
  // A calendar in the current time zone, for loops that split many dates.
  static platform::Calendar CurrentCalendar();
};

}  // namespace talvo
