/*
 * Escapes and shortens text so that it stays on one log line.
 */
#include "remote/context/RxLogText.h"

#include <cstdio>

namespace quorvex {

std::string RxEscapeLogText(const std::string& text, size_t maxBytes) {
  const size_t kept = text.size() < maxBytes ? text.size() : maxBytes;
  std::string out;
  out.reserve(kept + 8);
  for (size_t i = 0; i < kept; ++i) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // control character test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (kept < text.size()) out += "...";
  return out;
}

}  // namespace quorvex
