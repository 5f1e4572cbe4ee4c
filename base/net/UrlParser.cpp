/*
 * Splits a URL into raw pieces, joins the pieces back into text, and converts single strings to
 * and from percent-encoding. FromString makes one pass from left to right, storing substrings as
 * they stand, and ToString joins them in the same order, so an unedited URL prints back exactly.
 * The parser does not call the two codec functions, so callers decode what they read from m_params
 * and encode what they put there.
 */
#include "base/net/UrlParser.h"

#include <algorithm>
#include <cstring>

namespace quorvex {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

size_t LengthToZero(const std::string& text) { return strnlen(text.data(), text.size()); }

}  // namespace

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t length = LengthToZero(text);
  std::string encoded;
  encoded.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // Unsigned keeps the shift below within 0 to 15 for bytes above 0x7F: 0xE9 gives "%E9".
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsUnreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return encoded;
}

std::string UrlDecode(const std::string& text) {
  const size_t length = LengthToZero(text);
  std::string decoded;
  decoded.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && length - i > 2) {
      // "%4G" gives 4 << 4 | 0, which is "@". The length test keeps both reads inside the text.
      decoded += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

UrlParser::UrlParser(const std::string& text) { FromString(text); }

void UrlParser::FromString(const std::string& text) {
  m_scheme.clear();
  m_host.clear();
  m_path.clear();
  m_params.clear();
  m_hasSeparator = false;
  const size_t separator = text.find("://");
  if (separator == std::string::npos) {
    // Without "://" the whole text is the path, any "?" included, and m_params stays empty.
    m_path = text;
    return;
  }
  m_hasSeparator = true;
  m_scheme = text.substr(0, separator);
  const size_t hostBegin = separator + 3;
  const size_t slash = text.find('/', hostBegin);
  if (slash == std::string::npos) {
    m_host = text.substr(hostBegin);
    return;
  }
  m_host = text.substr(hostBegin, slash - hostBegin);
  const size_t question = text.find('?', slash);
  if (question == std::string::npos) {
    m_path = text.substr(slash);
    return;
  }
  m_path = text.substr(slash, question - slash);

  size_t pos = question + 1;
  // Runs at least once and keeps empty pieces: "?a=1&b&" gives "a" with value "1", "b" without a
  // value, and an empty name.
  for (;;) {
    size_t amp = text.find('&', pos);
    const size_t end = amp == std::string::npos ? text.size() : amp;
    Param param;
    // The search stops at the end of this piece. The first "=" splits it, so "a=b=c" has the value
    // "b=c".
    const auto equalsAt = std::find(text.begin() + pos, text.begin() + end, '=');
    if (equalsAt != text.begin() + end) {
      const size_t equals = equalsAt - text.begin();
      param.name = text.substr(pos, equals - pos);
      param.hasValue = true;
      param.value = text.substr(equals + 1, end - equals - 1);
    } else {
      param.name = text.substr(pos, end - pos);
    }
    m_params.push_back(std::move(param));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
}

std::string UrlParser::GetFullPath() const {
  std::string text = m_path;
  bool first = true;
  for (const Param& param : m_params) {
    text += first ? '?' : '&';
    first = false;
    text += param.name;
    // Keeps "a=" and "a" distinct, though both have an empty value.
    if (param.hasValue) {
      text += '=';
      text += param.value;
    }
  }
  return text;
}

std::string UrlParser::ToString() const {
  std::string text;
  if (m_hasSeparator) text = m_scheme + "://";
  return text + m_host + GetFullPath();
}

}  // namespace quorvex
