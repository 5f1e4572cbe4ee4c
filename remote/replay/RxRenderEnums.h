#pragma once

#include <cstdint>
#include <type_traits>

#include "base/memory/BlockStream.h"

namespace quorvex {

// The small enumerations render commands carry: one wire byte each, zero
// extended; no reader checks the range, and the render context treats values
// outside its table as the table says.

enum RxCompositeOperator : uint32_t {
  kCompositeClear = 0,
  kCompositeCopy = 1,
  kCompositeSourceOver = 2,
  kCompositeSourceIn = 3,
  kCompositeSourceOut = 4,
  kCompositeSourceAtop = 5,
  kCompositeDestinationOver = 6,
  kCompositeDestinationIn = 7,
  kCompositeDestinationOut = 8,
  kCompositeDestinationAtop = 9,
  kCompositeXOR = 10,
  kCompositePlusDarker = 11,
  kCompositePlusLighter = 12,
};

enum RxInterpolationQuality : uint32_t {
  kInterpolationDefault = 0,
  kInterpolationNone = 1,
  kInterpolationLow = 2,
  kInterpolationMedium = 3,
  kInterpolationHigh = 4,
};

enum RxLineCap : uint32_t { kButtCap = 0, kRoundCap = 1, kSquareCap = 2 };

enum RxLineJoin : uint32_t { kMiterJoin = 0, kRoundJoin = 1, kBevelJoin = 2 };

// 1 even-odd; every other value non-zero winding.
enum RxWindRule : uint32_t { kWindRuleNonZero = 0, kWindRuleEvenOdd = 1 };

enum RxStrokeStyle : uint32_t { kNoStroke = 0, kSolidStroke = 1, kDottedStroke = 2, kDashedStroke = 3 };

// Carried with colour and image operations and passed through unchanged.
enum RxColorSpace : uint32_t {};

// 1 also narrows the tracked device clip bounds.
enum RxRegionOp : uint32_t { kRegionIntersect = 1 };

// Passed to GCEnterScrollPart unchanged.
enum RxScrollNodePart : uint32_t {};

enum RxPlatformControlType : uint32_t {
  kControlCheckbox = 0,
  kControlRadio = 1,
  kControlButtonLike = 2,
  kControlSliderTrack = 13,
  kControlSliderThumb = 14,
  kControlScrollbarTrack = 15,
  kControlScrollbarArrow = 16,
  kControlScrollbarThumb = 17,
};

namespace rx_detail {
template <class E>
inline constexpr bool kOneByteRenderEnum =
    std::is_same_v<E, RxCompositeOperator> || std::is_same_v<E, RxInterpolationQuality> ||
    std::is_same_v<E, RxLineCap> || std::is_same_v<E, RxLineJoin> || std::is_same_v<E, RxWindRule> ||
    std::is_same_v<E, RxStrokeStyle> || std::is_same_v<E, RxColorSpace> || std::is_same_v<E, RxRegionOp> ||
    std::is_same_v<E, RxScrollNodePart> || std::is_same_v<E, RxPlatformControlType>;
}  // namespace rx_detail

// One byte, zero-extended, not range-checked. Nothing once the parse error is
// set; a byte that is not there sets it and stores 0.
template <class E>
  requires rx_detail::kOneByteRenderEnum<E>
BlockStream::Iterator& operator>>(BlockStream::Iterator& it, E& value) {
  if (it.HasParseError()) return it;
  uint8_t byte = 0;
  it >> byte;
  value = static_cast<E>(it.HasParseError() ? 0 : byte);
  return it;
}

}  // namespace quorvex
