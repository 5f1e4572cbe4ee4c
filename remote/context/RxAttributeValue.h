#pragma once

// How element attributes read: a flag is any non-zero number; an unsigned
// value is a 32-bit integer as it stands, a 64-bit integer's low 32 bits or a
// double truncated toward zero and clamped to 0..4294967295; a signed value
// reads the same way, a double clamped to -2147483648..2147483647; a float is
// any number; a string only a string. Any other kind, and an absent attribute
// (null), reads as false, 0 or empty.

#include <cmath>
#include <cstdint>
#include <string>

#include "base/encoding/PackValue.h"

namespace quorvex {

inline bool RxAttributeBool(const PackValue& value) { return value.IsNonZeroNumber(); }

inline float RxAttributeFloat(const PackValue& value) {
  if (value.IsInt32()) return static_cast<float>(value.GetInt32());
  if (value.IsInt64()) return static_cast<float>(value.GetInt64());
  if (value.IsDouble()) return static_cast<float>(value.GetDouble());
  return 0;
}

inline uint32_t RxAttributeUnsigned(const PackValue& value) {
  if (value.IsInt32()) return static_cast<uint32_t>(value.GetInt32());
  if (value.IsInt64()) return static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    if (!(d > 0)) return 0;  // NaN too
    if (d >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(std::trunc(d));
  }
  return 0;
}

inline int32_t RxAttributeInt(const PackValue& value) {
  if (value.IsInt32()) return value.GetInt32();
  if (value.IsInt64()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64())));
  if (value.IsDouble()) {
    const double d = value.GetDouble();
    if (std::isnan(d)) return 0;
    return static_cast<int32_t>(std::trunc(std::fmin(std::fmax(d, -2147483648.0), 2147483647.0)));
  }
  return 0;
}

inline std::string RxAttributeString(const PackValue& value) {
  return value.IsString() ? value.GetString() : std::string();
}

}  // namespace quorvex
