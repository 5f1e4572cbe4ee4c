/*
 * Turns a date into UTF-8 text through one ICU formatter, opened in the constructor and kept until
 * destruction. A formatter that was not opened, because both styles are none or ICU refused, stays
 * null, and formatting then gives an empty string. Text passes through ICU's UTF-16 in both
 * directions, the zone name going in and the result coming out.
 */
#include "platform/foundation/DateFormatter.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"

namespace platform {
namespace {

UDateFormatStyle IcuStyle(DateStyle style) {
  switch (style) {
    case DateStyle::kNone: return UDAT_NONE;
    case DateStyle::kShort: return UDAT_SHORT;
    case DateStyle::kMedium: return UDAT_MEDIUM;
    case DateStyle::kLong: return UDAT_LONG;
    case DateStyle::kFull: return UDAT_FULL;
  }
  return UDAT_NONE;
}

}  // namespace

DateFormatter::DateFormatter(DateStyle dateStyle, DateStyle timeStyle)
    : DateFormatter(dateStyle, timeStyle, CurrentDeviceProfile().locale, Clock::TimeZoneName()) {}

DateFormatter::DateFormatter(DateStyle dateStyle, DateStyle timeStyle, const std::string& locale,
                             const std::string& timeZone)
    : m_locale(locale), m_timeZone(timeZone) {
  if (dateStyle == DateStyle::kNone && timeStyle == DateStyle::kNone) return;
  // UTF-8 never has fewer bytes than its UTF-16 form has units, so the byte count plus a
  // terminator is enough.
  std::vector<UChar> zone(timeZone.size() + 1);
  int32_t zoneLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(zone.data(), static_cast<int32_t>(zone.size()), &zoneLength, timeZone.data(),
                static_cast<int32_t>(timeZone.size()), &status);
  if (U_FAILURE(status)) zoneLength = 0;
  status = U_ZERO_ERROR;
  // ICU takes the time style before the date style. A null zone, used when the name is empty or
  // cannot be converted, means ICU's default zone.
  UDateFormat* format = udat_open(IcuStyle(timeStyle), IcuStyle(dateStyle), locale.c_str(),
                                  zoneLength ? zone.data() : nullptr, zoneLength, nullptr, 0, &status);
  if (U_FAILURE(status)) {
    LogWrite("DateFormatter: cannot open locale \"" + locale + "\" (" + u_errorName(status) + ")");
    return;
  }
  m_format = format;
}

DateFormatter::~DateFormatter() {
  if (m_format) udat_close(static_cast<UDateFormat*>(m_format));
}

std::string DateFormatter::Format(Date date) const {
  if (!m_format) return {};
  std::lock_guard<std::mutex> lock(m_mutex);
  UChar buffer[256];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = udat_format(static_cast<UDateFormat*>(m_format), UnixMillisFromDate(date), buffer,
                               static_cast<int32_t>(std::size(buffer)), nullptr, &status);
  std::vector<UChar> large;
  const UChar* text = buffer;
  // On overflow ICU still returns the full length needed, so a second call with that size plus a
  // terminator fits.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    large.resize(static_cast<size_t>(length) + 1);
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    length = udat_format(static_cast<UDateFormat*>(m_format), UnixMillisFromDate(date), large.data(),
                         static_cast<int32_t>(large.size()), nullptr, &status);
    text = large.data();
  }
  if (U_FAILURE(status)) return {};
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, text, length, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(outLength));
  return out;
}

}  // namespace platform
