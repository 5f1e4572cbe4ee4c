/*
 * Converts byte strings to Base64 text and back, with an optional URL-safe alphabet. Both
 * functions build their result in a local string and swap it into output last, so input and output
 * may be the same object and a failed decode leaves output unchanged. Empty input returns early,
 * also leaving output as it was.
 */
#include "base/encoding/Base64.h"

#include <cstdint>

namespace quorvex {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineLength = 76;

// Value of one Base64 character, or -1 when it is not accepted.
int DecodeChar(unsigned char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  // With urlSafe, '-' and '_' are accepted in addition to '+' and '/', so either alphabet decodes.
  if (urlSafe) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

void Base64Encode(const std::string& input, std::string& output, bool lineBreaks, bool urlSafe) {
  const size_t n = input.size();
  if (n == 0) return;

  size_t length = 4 * ((n + 2) / 3);
  // Counts line feeds between lines only, none at the end: 57 bytes give 76 characters and no
  // break, 58 give 80 plus one.
  if (lineBreaks && length > kLineLength) length += (length - 1) / kLineLength;

  const char plus = urlSafe ? '-' : '+';
  const char slash = urlSafe ? '_' : '/';
  auto symbol = [&](uint32_t value) {
    // The mask drops the higher bits that callers leave in the shifted group.
    char c = kAlphabet[value & 0x3f];
    if (c == '+') return plus;
    if (c == '/') return slash;
    return c;
  };

  std::string result;
  result.reserve(length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  size_t written = 0;  // Base64 characters so far, line feeds not counted
  for (size_t i = 0; i < n; i += 3) {
    if (lineBreaks && written > 0 && written % kLineLength == 0) result.push_back('\n');
    const size_t left = n - i;
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    result.push_back(symbol(group >> 18));
    result.push_back(symbol(group >> 12));
    if (left > 1) result.push_back(symbol(group >> 6));
    if (left > 2) result.push_back(symbol(group));
    written += 4;
  }
  // Whatever the loop left short of length is padding: one input byte gives two symbols, so two
  // '=' follow.
  result.append(length - result.size(), '=');
  output.swap(result);
}

bool Base64Decode(const std::string& input, std::string& output, bool urlSafe) {
  if (input.empty()) return true;

  // Trailing padding is optional, as m counts only what precedes it; input of nothing but '='
  // fails.
  size_t m = input.find_last_not_of('=');
  if (m == std::string::npos) return false;
  ++m;
  if (m == 1) return false;

  std::string values(m, '\0');
  for (size_t i = 0; i < m; ++i) {
    int value = DecodeChar(static_cast<unsigned char>(input[i]), urlSafe);
    // One unaccepted character, a line feed included, fails the whole decode.
    if (value < 0) return false;
    values[i] = static_cast<char>(value);
  }

  // A lone character after the last full group carries no whole byte.
  std::string result;
  result.reserve(m - (m + 3) / 4);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(values[i])); };
  for (size_t i = 0; i + 1 < m; i += 4) {
    const size_t left = m - i;
    uint32_t group = at(i) << 18 | at(i + 1) << 12;
    if (left > 2) group |= at(i + 2) << 6;
    if (left > 3) group |= at(i + 3);
    // The cast keeps the low eight bits; "TQ" gives group 0x4D0000 and the single byte 'M'.
    result.push_back(static_cast<char>(group >> 16));
    if (left > 2) result.push_back(static_cast<char>(group >> 8));
    if (left > 3) result.push_back(static_cast<char>(group));
  }
  output.swap(result);
  return true;
}

}  // namespace quorvex
