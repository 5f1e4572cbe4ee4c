/*
 * Writes formatted or plain text to the platform log, putting "(null)" in place of text that is
 * not valid UTF-8.
 */
#include "base/PlatformUtil.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/foundation/Log.h"

namespace quorvex {

void DebugStringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up a va_list, so it works on a copy and leaves args for the real formatting.
  va_copy(measure, args);
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len < 0) {
    va_end(args);
    return;
  }
  // One extra byte for the terminator that vsnprintf writes.
  std::vector<char> buffer(static_cast<size_t>(len) + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  std::string_view text(buffer.data(), static_cast<size_t>(len));
  platform::LogWrite(platform::IsValidUtf8(text) ? text : std::string_view("(null)"));
}

void DebugStringPrint(const char* text) {
  if (!text || !platform::IsValidUtf8(text)) {
    platform::LogWrite("(null)");
    return;
  }
  platform::LogWrite(text);
}

}  // namespace quorvex
