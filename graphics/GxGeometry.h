#pragma once

#include <cstdint>

namespace quorvex {

// Plain integer geometry of the bitmap layer, copied freely by any thread.
struct GxPoint {
  int32_t x = 0;
  int32_t y = 0;
};

struct GxSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const GxSize&) const = default;
};

// Empty when width or height is 0 or less.
struct GxRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool IsEmpty() const { return width <= 0 || height <= 0; }
  // Width and height are not clamped: rectangles that do not overlap give a
  // width or height of 0 or less.
  void Intersect(const GxRect& other);
  void Intersect(const GxRect& a, const GxRect& b) {
    *this = a;
    Intersect(b);
  }
  bool operator==(const GxRect&) const = default;
};

}  // namespace quorvex
