#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/graphics/Image.h"

namespace platform::presenter {

// A rectangle of pixels, first row at the top.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
  int64_t Area() const { return int64_t{width} * height; }
};

// What changed between the frame on the screen and the next one: tiles of
// kTile x kTile pixels that differ, joined into rectangles (runs along a
// band, then runs of equal runs down the bands). At most kMaxRects come
// out; more become their bounding box, so the cost of showing a frame stays
// bounded whatever it looks like.
// Main thread only; a value owned by the presenter, holding the last frame.
class DamageTracker {
 public:
  static constexpr int kTile = 64;
  static constexpr size_t kMaxRects = 16;

  // The damage of next against the frame given before (the whole frame on
  // the first, after a size change or after Reset); next becomes the frame
  // on the screen.
  std::vector<PixelRect> Update(const RefPtr<Image>& next);
  // The screen lost its pixels: the next frame is damaged whole.
  void Reset() { m_last = nullptr; }

  // Differing tiles of two 32-bit pixel buffers of one size, joined.
  static std::vector<PixelRect> Diff(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB, int width,
                                     int height);

 private:
  RefPtr<Image> m_last;
};

}  // namespace platform::presenter
