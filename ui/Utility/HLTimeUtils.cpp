/*
 * Wraps the platform clock and calendar; the day functions go through CurrentCalendar, so two
 * calls may use different zones if the zone changes in between.
 */
#include "ui/Utility/HLTimeUtils.h"

#include "platform/foundation/Clock.h"

namespace talvo {

platform::Date HLTimeUtils::Now() { return platform::Date{platform::Clock::ReferenceSeconds()}; }

platform::Calendar HLTimeUtils::CurrentCalendar() { return platform::Calendar(platform::Clock::TimeZoneName()); }

platform::Date HLTimeUtils::StartOfDate(platform::Date date) { return CurrentCalendar().StartOfDay(date); }

// An exclusive bound: the instant already belongs to the next day, and a clock change can put it
// 23 or 25 hours after StartOfDate.
platform::Date HLTimeUtils::EndOfDate(platform::Date date) { return CurrentCalendar().StartOfNextDay(date); }

platform::Date HLTimeUtils::DateOfYear(int year, int month, int day) {
  platform::DateComponents c;
  c.year = year;
  c.month = month;
  c.day = day;
  return CurrentCalendar().Make(c);
}

platform::DateComponents HLTimeUtils::DecodeDate(platform::Date date) { return CurrentCalendar().Split(date); }

}  // namespace talvo
