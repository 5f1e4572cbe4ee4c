#pragma once

#include <cstdint>
#include <vector>

namespace platform::gl {

// One flat colour and its expected pixel: BT.601 studio range
// (Kr 0.299, Kb 0.114; Y over 16..235 to 0..255, Cb and Cr over 16..240 to
// -0.5..0.5), clamped and rounded, then premultiplied by alpha/255 and
// rounded. Written down with a calculator from those formulas, not from a
// converter's output.
struct YuvGoldenCase {
  uint8_t y, u, v, a;
  uint8_t r, g, b, alpha;
};

inline const std::vector<YuvGoldenCase>& YuvGoldenCases() {
  static const std::vector<YuvGoldenCase> cases = {
      {16, 128, 128, 255, 0, 0, 0, 255},         // black
      {235, 128, 128, 255, 255, 255, 255, 255},  // white
      {126, 128, 128, 255, 128, 128, 128, 255},  // mid grey
      {100, 150, 100, 255, 53, 112, 142, 255},
      {180, 100, 160, 255, 242, 176, 134, 255},
      {60, 140, 170, 255, 118, 12, 75, 255},
      {200, 120, 130, 255, 217, 216, 198, 255},
      {81, 90, 240, 255, 254, 0, 0, 255},  // red of the colour bars
      {41, 240, 110, 255, 0, 0, 255, 255},  // blue
      {126, 128, 128, 128, 64, 64, 64, 128},
      {100, 150, 100, 100, 21, 44, 56, 100},
      {180, 100, 160, 30, 28, 21, 16, 30},
      {235, 128, 128, 0, 0, 0, 0, 0},  // fully transparent: nothing left
  };
  return cases;
}

// Flat planes of one case, with padded rows, w x h pixels.
struct FlatYuvPlanes {
  FlatYuvPlanes(const YuvGoldenCase& c, int w, int h)
      : y(size_t(w + 3) * h, c.y),
        u(size_t((w + 1) / 2 + 5) * ((h + 1) / 2), c.u),
        v(size_t((w + 1) / 2 + 5) * ((h + 1) / 2), c.v),
        a(size_t(w + 7) * h, c.a),
        width(w),
        height(h) {}
  std::vector<uint8_t> y, u, v, a;
  int width, height;
  int YStride() const { return width + 3; }
  int CStride() const { return (width + 1) / 2 + 5; }
  int AStride() const { return width + 7; }
};

}  // namespace platform::gl
