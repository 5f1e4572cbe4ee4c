#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

// Text a server sent, cut to at most maxBytes of UTF-8 on a character
// boundary, with "…" appended when cut, so that a page cannot make an alert
// or a notice as large as it likes. Any thread.
inline std::string BoundedText(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  // Step back over continuation bytes (10xxxxxx) to a character's start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace talvo
