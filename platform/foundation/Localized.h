#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

// User-visible texts from UTF-8 property-list tables (dictionaries of
// strings) at "<main bundle>/strings/<language>/<table>.plist". Languages
// are tried in order: the device profile's languages, then $LANGUAGE
// (colon-separated), then $LC_MESSAGES or else $LANG, each as "pt_BR",
// "pt-BR" and "pt"; then "en". A key found in none gives the fallback when
// it is not empty, else the key itself. Tables are read once per
// Environment. Any thread.
std::string Localized(std::string_view key, std::string_view table = "Localizable",
                      std::string_view fallback = "");

// The language chain Localized searches.
std::vector<std::string> LocalizationLanguages();

// printf-like formatting of values: %@ (any value as text), %d %i %ld %lld
// %u %x %X (integers), %f %.Nf %g (numbers), %s, %%, with optional flags and
// width, and positions ("%1$@", "%2$d"). A missing argument prints nothing;
// an unknown directive is copied as it stands.
std::string FormatValues(std::string_view format, const std::vector<Value>& args);

// FormatValues over the localized text of key (the key itself when absent).
std::string FormatLocalizedValues(std::string_view key, const std::vector<Value>& args,
                                  std::string_view table = "Localizable");

template <class... Args>
std::string FormatLocalized(std::string_view key, const Args&... args) {
  return FormatLocalizedValues(key, std::vector<Value>{Value(args)...});
}

}  // namespace platform
