/*
 * Formats messages, prefixes their later lines and hands each to standard output in a single
 * fwrite. Say goes through PrefixEveryLine to Write; SayOwnText skips the prefixing and adds a
 * missing final line end.
 */
#include "tools/demo/Say.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace talvo_demo {
namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void Write(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

}  // namespace

std::string PrefixEveryLine(const std::string& message) {
  size_t end = message.size();
  while (end > 0 && IsLineEnd(message[end - 1])) --end;
  const size_t firstEnd = [&] {
    size_t at = 0;
    while (at < end && !IsLineEnd(message[at])) ++at;
    return at;
  }();
  std::string prefix;
  // A ": " behind the first line end belongs to a later line and must not become the prefix.
  // "server: a\nb" gives "server: a" and "server: b".
  if (const size_t colon = message.find(": "); colon != std::string::npos && colon < firstEnd) {
    prefix = message.substr(0, colon + 2);
  } else {
    // Without one, later lines are indented below the first.
    prefix = message.substr(0, std::min(firstEnd, message.find_first_not_of(" \t"))) + "  ";
  }
  std::string out;
  out.reserve(end + 1);
  for (size_t at = 0; at < end; ++at) {
    const char c = message[at];
    if (!IsLineEnd(c)) {
      out.push_back(c);
      continue;
    }
    if (c == '\r' && at + 1 < end && message[at + 1] == '\n') ++at;
    out.push_back('\n');
    out += prefix;
  }
  out.push_back('\n');
  return out;
}

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  // Measuring uses up an argument list, so it works on a copy and the original is left for the
  // formatting.
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is the terminator, which lands on the string's own.
  if (length > 0) vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  Write(PrefixEveryLine(message));
}

void SayOwnText(const std::string& text) { Write(text.empty() || text.back() == '\n' ? text : text + "\n"); }

}  // namespace talvo_demo
