#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// Property lists in the XML and binary formats (through libplist). Only
// persistable values can be written: no null, object reference or opaque
// pointer; strings must be UTF-8 without NUL. Stateless; any thread.
class PropertyList {
 public:
  enum class Format { kXml, kBinary };

  static std::optional<std::string> Serialize(const Value& value, Format format,
                                              std::string* error = nullptr);
  // The XML form into out (emptied first; its memory is reused, so a caller
  // writing often keeps one buffer), the same bytes Serialize gives. False,
  // out unspecified, where Serialize fails.
  static bool SerializeXml(const Value& value, std::string& out, std::string* error = nullptr);
  // Either format, told apart by its first bytes.
  static std::optional<Value> Parse(std::string_view bytes, std::string* error = nullptr);

  static std::optional<Value> ReadFile(const std::string& path, std::string* error = nullptr);
  // Serializes, then replaces the file atomically (0600).
  static bool WriteFileAtomically(const std::string& path, const Value& value, Format format,
                                  std::string* error = nullptr);
  // The XML form, serialized into buffer (kept by the caller between writes).
  static bool WriteXmlFileAtomically(const std::string& path, const Value& value, std::string& buffer,
                                     std::string* error = nullptr);
};

}  // namespace platform
