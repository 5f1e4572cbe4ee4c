#pragma once

#include <list>
#include <string>
#include <vector>

#include "platform/foundation/String.h"
#include "platform/graphics/Geometry.h"
#include "remote/context/RxGeometry.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// What the bridges convert for the views: only what a view displays. Plain
// functions of values; any thread.

// Engine text as the platform's string: the text itself when it is valid
// UTF-8, else "" (no copy either way; valid while text lives).
inline const std::string& ZRPlatformString(const std::string& text) {
  static const std::string kEmpty;
  return platform::IsValidUtf8(text) ? text : kEmpty;
}

// Engine integer geometry as kit geometry, each value through single
// precision as the platform's geometry keeps it.
inline platform::Rect ZRPlatformRect(const RxIntRect& rect) { return ToPlatform(ToRxFloatRect(rect)); }
inline platform::Size ZRPlatformSize(const RxIntSize& size) { return ToPlatform(ToRxFloatSize(size)); }
inline platform::Point ZRPlatformPoint(const RxIntPoint& point) {
  return platform::Point{static_cast<float>(point.x), static_cast<float>(point.y)};
}

// A list of engine texts as platform strings, in list order.
template <class List>
std::vector<std::string> ZRPlatformStrings(const List& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(ZRPlatformString(text));
  return out;
}

}  // namespace quorvex
