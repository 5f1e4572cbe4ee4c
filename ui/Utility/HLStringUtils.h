#pragma once

#include <string>
#include <string_view>

namespace talvo {

// Text helpers of the app. Stateless; any thread.
class HLStringUtils {
 public:
  // The UTF-8 bytes percent-encoded: letters, digits and "-._~" stay, every
  // other byte (the reserved "!*'();:@&=+$,/?%#[]" included) becomes "%XX".
  static std::string UrlEncode(std::string_view text);
  // HTML character references replaced by their characters (UTF-8):
  // decimal and hexadecimal ones, and the named ones of HTML 4's Latin-1,
  // symbol and special sets a feed's text uses ("&amp;", "&nbsp;",
  // "&eacute;", "&mdash;", ...). A reference without its ";", an unknown
  // name, or a number that is no Unicode scalar value (0, surrogates,
  // beyond 10FFFF) stays as written.
  static std::string DecodeHtmlCharacterReferences(std::string_view text);
};

}  // namespace talvo
