/*
 * Turns a decoded value, whichever numeric type it arrived in, into the bool, 32-bit integer,
 * float or list of texts its reader wants. The functions share no state and report no mismatch: a
 * value of an unsuitable type simply gives the neutral result.
 */
#include "app/RepPackageFields.h"

#include <cmath>
#include <limits>

namespace quorvex {
namespace rep_fields {

namespace {

// A double toward zero, within the 32-bit range (NaN reads as 0).
int32_t TruncateToInt32(double value) {
  // NaN fails both range tests below, and casting it to an integer is undefined, so it has to
  // leave first.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

bool BoolOf(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return value.GetInt32() != 0;
    case PackValue::TYPE_INT64:
      return value.GetInt64() != 0;
    case PackValue::TYPE_DOUBLE:
      return value.GetDouble() != 0.0;
    default:
      return false;
  }
}

uint32_t LowBitsOf(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return static_cast<uint32_t>(value.GetInt32());
    case PackValue::TYPE_INT64:
      // Wraps instead of clamping: 4294967301 reads as 5, and -1 as 4294967295.
      return static_cast<uint32_t>(static_cast<uint64_t>(value.GetInt64()));
    case PackValue::TYPE_DOUBLE: {
      // Unsigned values above the signed range stay whole.
      const double real = value.GetDouble();
      // 3000000000.0 is returned as it is here; the signed path below would clamp it to
      // 2147483647. Negative values take that path, so -1.5 becomes -1 and then 4294967295.
      if (real >= 2147483648.0 && real < 4294967296.0) return static_cast<uint32_t>(real);
      return static_cast<uint32_t>(TruncateToInt32(real));
    }
    default:
      return 0;
  }
}

float FloatOf(const PackValue& value) {
  switch (value.GetType()) {
    case PackValue::TYPE_INT32:
      return static_cast<float>(value.GetInt32());
    case PackValue::TYPE_INT64:
      return static_cast<float>(value.GetInt64());
    case PackValue::TYPE_DOUBLE:
      return static_cast<float>(value.GetDouble());
    default:
      return 0.0f;
  }
}

std::vector<std::string> TextsOf(const PackValue& value) {
  std::vector<std::string> texts;
  if (!value.IsArray()) return texts;
  const std::vector<PackValue>& elements = value.GetArray();
  texts.reserve(elements.size());
  for (const PackValue& element : elements) texts.push_back(TextOf(element));
  return texts;
}

}  // namespace rep_fields
}  // namespace quorvex
