/*
 * Clips a rectangle in place to its overlap with another.
 */
#include "graphics/GxGeometry.h"

#include <algorithm>

namespace quorvex {

void GxRect::Intersect(const GxRect& other) {
  // 64-bit edges: x + width of two large rectangles may pass INT32_MAX.
  int64_t left = std::max<int64_t>(x, other.x);
  int64_t top = std::max<int64_t>(y, other.y);
  int64_t right = std::min<int64_t>(int64_t{x} + width, int64_t{other.x} + other.width);
  int64_t bottom = std::min<int64_t>(int64_t{y} + height, int64_t{other.y} + other.height);
  auto clampToInt = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  x = static_cast<int32_t>(left);
  y = static_cast<int32_t>(top);
  // Rectangles that do not meet get a negative size, not zero: x 0, width 10 against x 20, width 5
  // gives 10 - 20 = -10.
  width = clampToInt(right - left);
  height = clampToInt(bottom - top);
}

}  // namespace quorvex
