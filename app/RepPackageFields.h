#pragma once

// Reading the fields of a view or frame package in order. A field that runs
// past the end of the package marks it cut short, and nothing is read after
// that; the handler then drops the package whole with one log line
// (Complete), so a package cut short changes nothing.
//
// Threads: a plain reader over one package, used by one thread on the
// handler's stack.

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/system/PlatformUtil.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {
namespace rep_fields {

// Value conversions shared by attributes and package fields: numbers of any
// kind, anything else false, 0 or empty.
bool BoolOf(const PackValue& value);
// The number's low 32 bits (a double truncated toward zero first).
uint32_t LowBitsOf(const PackValue& value);
inline int32_t Int32Of(const PackValue& value) { return static_cast<int32_t>(LowBitsOf(value)); }
float FloatOf(const PackValue& value);
inline std::string TextOf(const PackValue& value) { return value.IsString() ? value.GetString() : std::string(); }
// An array's elements as texts (an element that is not a string is empty);
// any other value gives no texts.
std::vector<std::string> TextsOf(const PackValue& value);

class PackageFields {
 public:
  explicit PackageFields(BlockStream& package) : m_it(package.GetIterator()) {}
  PackageFields(const PackageFields&) = delete;
  PackageFields& operator=(const PackageFields&) = delete;

  // The leading kind byte, signed; false when the package is empty.
  bool Kind(int& kind) {
    signed char byte = 0;
    m_it >> byte;
    kind = byte;
    return !m_it.HasParseError();
  }

  template <class T>
  T Raw() {
    T value{};
    if (m_it.HasParseError()) return value;
    m_it >> value;
    if (m_it.HasParseError()) return T{};
    return value;
  }
  bool Bool() { return Raw<unsigned char>() != 0; }

  // One tagged value of any kind.
  PackValue Value() {
    PackValue value;
    if (!m_it.HasParseError()) m_it >> value;
    return value;
  }
  std::string Text() { return TextOf(Value()); }
  uint32_t UintValue() { return LowBitsOf(Value()); }
  // A value type from its blob; another kind or size reads as all zero.
  template <class T>
  T Packed() {
    return Value().template As<T>();
  }

  bool HasAtLeast(uint32_t bytes) const { return !m_it.HasParseError() && m_it.HasAtLeast(bytes); }
  BlockStream::Iterator& It() { return m_it; }

  // Whether every field was there; logs one line for a package cut short.
  bool Complete(const char* owner, int kind) const {
    if (!m_it.HasParseError()) return true;
    DebugStringPrintf("WARNING! %s dropped a truncated package of kind %d.", owner, kind);
    return false;
  }

 private:
  BlockStream::Iterator m_it;
};

}  // namespace rep_fields
}  // namespace quorvex
