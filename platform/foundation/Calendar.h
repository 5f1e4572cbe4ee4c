#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {

// A date split into local components. Months and days count from 1;
// weekday 1 is Sunday.
struct DateComponents {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 0;  // filled by Split, ignored by Make
  bool operator==(const DateComponents&) const = default;
};

// The Gregorian calendar (Julian before October 1582, as the dates the
// platform names are) in one time zone (the kit's, Clock::TimeZoneName(),
// unless named), over ICU.
// Local times that do not exist (the hour skipped in spring) move forward by
// the gap; a repeated autumn hour means its first occurrence.
// Threads: any thread; one instance serialises its calls. Owner: whoever
// made it; a value object, copyable.
class Calendar {
 public:
  Calendar();
  explicit Calendar(const std::string& timeZone);
  ~Calendar();
  Calendar(const Calendar& other);
  Calendar& operator=(const Calendar& other);

  const std::string& TimeZone() const { return m_timeZone; }

  DateComponents Split(Date date) const;
  // Out-of-range components roll over: 31 February 2014 is 3 March, month 13
  // is January of the next year, day 0 the last day of the month before.
  Date Make(const DateComponents& components) const;
  Date StartOfDay(Date date) const;
  Date StartOfNextDay(Date date) const;
  // The same local time days later (or earlier, for a negative count).
  Date AddDays(Date date, int days) const;

  static Date DistantPast();
  static Date DistantFuture();

 private:
  struct Impl;
  std::string m_timeZone;
  std::unique_ptr<Impl> m_impl;
  mutable std::mutex m_mutex;
};

// Milliseconds since 1970-01-01 UTC, ICU's time scale, and back.
double UnixMillisFromDate(Date date);
Date DateFromUnixMillis(double millis);

}  // namespace platform
