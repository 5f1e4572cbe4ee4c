#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {

enum class DateStyle { kNone, kShort, kMedium, kLong, kFull };

// Dates as text in a locale's date and time styles, over ICU. The locale is
// the device profile's unless named ("de_DE"), the time zone the kit's
// unless named.
// Threads: any thread; one instance serialises its calls. Owner: whoever
// made it.
class DateFormatter {
 public:
  DateFormatter(DateStyle dateStyle, DateStyle timeStyle);
  DateFormatter(DateStyle dateStyle, DateStyle timeStyle, const std::string& locale,
                const std::string& timeZone);
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // UTF-8; empty when both styles are kNone or ICU fails.
  std::string Format(Date date) const;

  const std::string& Locale() const { return m_locale; }

 private:
  std::string m_locale;
  std::string m_timeZone;
  void* m_format = nullptr;  // UDateFormat
  mutable std::mutex m_mutex;
};

}  // namespace platform
