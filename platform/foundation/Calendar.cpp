/*
 * Converts between dates and calendar fields in one time zone, using an ICU Gregorian calendar.
 * That ICU object is scratch space: Split, Make and AddDays each load it afresh and read the
 * answer back, holding m_mutex throughout, so const calls from several threads do not mix.
 * StartOfDay and StartOfNextDay chain Split and Make, which lock one after the other, so they must
 * not hold the mutex themselves.
 */
#include "platform/foundation/Calendar.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <cmath>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"

namespace platform {

struct Calendar::Impl {
  UCalendar* calendar = nullptr;
  ~Impl() {
    if (calendar) ucal_close(calendar);
  }
};

namespace {

std::vector<UChar> ToUtf16(const std::string& text) {
  // UTF-16 never needs more units than UTF-8 has bytes, so this is room enough, with one unit over
  // for a terminator. Text that fails to convert comes back empty.
  std::vector<UChar> out(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(length) : 0);
  return out;
}

UCalendar* OpenCalendar(const std::string& timeZone) {
  std::vector<UChar> zone = ToUtf16(timeZone);
  UErrorCode status = U_ZERO_ERROR;
  // ICU opens an unknown zone as GMT without a word; it is refused here.
  UChar canonical[128];
  UBool isSystem = false;
  ucal_getCanonicalTimeZoneID(zone.data(), static_cast<int32_t>(zone.size()), canonical, 128, &isSystem, &status);
  // Custom offset names such as GMT+3 are not system zones either, so they also end in the UTC
  // fallback.
  if (U_SUCCESS(status) && !isSystem) status = U_ILLEGAL_ARGUMENT_ERROR;
  UCalendar* calendar = nullptr;
  if (U_SUCCESS(status))
    calendar = ucal_open(zone.data(), static_cast<int32_t>(zone.size()), "en_US_POSIX", UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) {
    LogWrite("Calendar: cannot open time zone \"" + timeZone + "\" (" + u_errorName(status) + "); using UTC");
    // ICU calls do nothing when handed a failed status, so it is cleared before the second open.
    status = U_ZERO_ERROR;
    static const UChar kUtc[] = {'U', 'T', 'C'};
    calendar = ucal_open(kUtc, 3, "en_US_POSIX", UCAL_GREGORIAN, &status);
  }
  // Lenient mode lets out-of-range fields roll over, which StartOfNextDay relies on.
  ucal_setAttribute(calendar, UCAL_LENIENT, 1);
  // When clocks go back and 01:30 comes twice, the earlier one is meant.
  ucal_setAttribute(calendar, UCAL_REPEATED_WALL_TIME, UCAL_WALLTIME_FIRST);
  // When clocks jump from 02:00 to 03:00, the missing 02:30 becomes 03:30. Where midnight itself
  // is skipped by an hour, the day thus starts at 01:00.
  ucal_setAttribute(calendar, UCAL_SKIPPED_WALL_TIME, UCAL_WALLTIME_LAST);
  return calendar;
}

}  // namespace

double UnixMillisFromDate(Date date) {
  return (date.seconds + static_cast<double>(kReferenceDateUnixSeconds)) * 1000.0;
}

Date DateFromUnixMillis(double millis) {
  return Date{millis / 1000.0 - static_cast<double>(kReferenceDateUnixSeconds)};
}

Calendar::Calendar() : Calendar(Clock::TimeZoneName()) {}

Calendar::Calendar(const std::string& timeZone) : m_timeZone(timeZone), m_impl(std::make_unique<Impl>()) {
  m_impl->calendar = OpenCalendar(timeZone);
}

Calendar::~Calendar() = default;

// A copy opens an ICU calendar of its own, since sharing one would let two mutexes guard the same
// scratch state.
Calendar::Calendar(const Calendar& other) : Calendar(other.m_timeZone) {}

Calendar& Calendar::operator=(const Calendar& other) {
  if (this != &other) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeZone = other.m_timeZone;
    auto impl = std::make_unique<Impl>();
    impl->calendar = OpenCalendar(m_timeZone);
    // Closes the old ICU calendar, so the lock must be held: Split, Make or AddDays could be using
    // it on another thread.
    m_impl = std::move(impl);
  }
  return *this;
}

DateComponents Calendar::Split(Date date) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  UCalendar* calendar = m_impl->calendar;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar, UnixMillisFromDate(date), &status);
  DateComponents out;
  auto get = [&](UCalendarDateFields field) { return ucal_get(calendar, field, &status); };
  int era = get(UCAL_ERA);
  out.year = get(UCAL_YEAR);
  // 2 BC becomes -1 in the same way. This matches the extended year that Make sets, so years
  // before 1 survive the round trip.
  if (era == 0) out.year = 1 - out.year;  // 1 BC is year 0
  // ICU counts months from 0, so January is 1 here and Make subtracts 1 again.
  out.month = get(UCAL_MONTH) + 1;
  out.day = get(UCAL_DATE);
  out.hour = get(UCAL_HOUR_OF_DAY);
  out.minute = get(UCAL_MINUTE);
  out.second = get(UCAL_SECOND);
  out.millisecond = get(UCAL_MILLISECOND);
  out.weekday = get(UCAL_DAY_OF_WEEK);
  return out;
}

Date Calendar::Make(const DateComponents& c) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  UCalendar* calendar = m_impl->calendar;
  UErrorCode status = U_ZERO_ERROR;
  // Unsets the fields left by the previous call, which could otherwise compete with the ones set
  // below. The weekday in c is not used.
  ucal_clear(calendar);
  ucal_set(calendar, UCAL_EXTENDED_YEAR, c.year);
  ucal_set(calendar, UCAL_MONTH, c.month - 1);
  ucal_set(calendar, UCAL_DATE, c.day);
  ucal_set(calendar, UCAL_HOUR_OF_DAY, c.hour);
  ucal_set(calendar, UCAL_MINUTE, c.minute);
  ucal_set(calendar, UCAL_SECOND, c.second);
  ucal_set(calendar, UCAL_MILLISECOND, c.millisecond);
  UDate millis = ucal_getMillis(calendar, &status);
  return DateFromUnixMillis(millis);
}

Date Calendar::StartOfDay(Date date) const {
  DateComponents c = Split(date);
  return Make(DateComponents{c.year, c.month, c.day});
}

Date Calendar::StartOfNextDay(Date date) const {
  DateComponents c = Split(date);
  // 31 December asks for day 32, which rolls over to 1 January. Stepping the day field, not adding
  // 24 hours, stays right on days of 23 or 25 hours.
  return Make(DateComponents{c.year, c.month, c.day + 1});
}

Date Calendar::AddDays(Date date, int days) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  UCalendar* calendar = m_impl->calendar;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar, UnixMillisFromDate(date), &status);
  // Moves the date field and keeps the wall time, so 09:00 stays 09:00 across a clock change.
  // Negative days go back.
  ucal_add(calendar, UCAL_DATE, days, &status);
  return DateFromUnixMillis(ucal_getMillis(calendar, &status));
}

// 0001-01-01 and 4001-01-01, 00:00 UTC.
Date Calendar::DistantPast() { return Date{-63114076800.0}; }
// The 2000 years from 2001 to 4001 have 730485 days of 86400 seconds, which gives this number.
// DistantPast is two days longer, 730487 days, because its date is counted in the Julian calendar,
// as ICU does by default before October 1582.
Date Calendar::DistantFuture() { return Date{63113904000.0}; }

}  // namespace platform
