#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool IsValidUtf8(std::string_view bytes);

// The platform's string object: valid UTF-8 text, or nil.
class String {
 public:
  String() = default;  // nil
  static String Nil() { return String(); }
  // Nil when the bytes are not valid UTF-8.
  static String FromUtf8(std::string_view bytes);

  bool IsNil() const { return !m_text.has_value(); }
  // Empty for nil.
  const std::string& Utf8() const;
  size_t Length() const { return m_text ? m_text->size() : 0; }

  bool operator==(const String& other) const { return m_text == other.m_text; }

 private:
  std::optional<std::string> m_text;
};

}  // namespace platform
