#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "testing/peers/PythonOracle.h"

namespace graphics_test {

struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "(b" << p.b << " g" << p.g << " r" << p.r << " a" << p.a << ")";
}

// Pixel at a device position (column x of memory row y).
inline Bgra PixelAt(platform::GraphicsContext& c, int x, int y) {
  const uint8_t* p = c.BitmapData() + y * c.BytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline int AlphaAt(platform::GraphicsContext& c, int x, int y) {
  if (c.BitmapFormat() == platform::PixelFormat::kAlpha8) return c.BitmapData()[y * c.BytesPerRow() + x];
  return PixelAt(c, x, y).a;
}

// Runs a python3-cairo script that draws with context `c` into the W x H
// ARGB32 surface `s` (both predefined) and returns the surface's bytes.
inline std::vector<uint8_t> CairoOracle(const std::string& body, int w, int h) {
  std::string script = "import cairo, math, sys\nW, H = " + std::to_string(w) + ", " + std::to_string(h) +
                       "\ns = cairo.ImageSurface(cairo.FORMAT_ARGB32, W, H)\nc = cairo.Context(s)\n" + body +
                       "\ns.flush()\nsys.stdout.buffer.write(bytes(s.get_data()))\n";
  std::string out;
  EXPECT_TRUE(testing_support::RunPython(script, "", out, 60)) << script;
  std::vector<uint8_t> bytes(out.begin(), out.end());
  EXPECT_EQ(bytes.size(), static_cast<size_t>(w * h * 4)) << script;
  return bytes;
}

// Largest per-channel difference between a bitmap context and reference
// bytes of the same size (tightly packed rows), and where it is.
struct Diff {
  int max = 0;
  int x = -1, y = -1;
  int over = 0;  // pixels with a channel above the tolerance given to Compare
};

inline Diff Compare(platform::GraphicsContext& c, const std::vector<uint8_t>& ref, int tolerance = 0) {
  Diff d;
  const uint8_t* data = c.BitmapData();
  int w = c.Width(), h = c.Height();
  if (ref.size() != static_cast<size_t>(w * h * 4)) {
    d.max = 256;
    return d;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int worst = 0;
      for (int k = 0; k < 4; ++k)
        worst = std::max(worst, std::abs(data[y * c.BytesPerRow() + x * 4 + k] - ref[(y * w + x) * 4 + k]));
      if (worst > tolerance) ++d.over;
      if (worst > d.max) {
        d.max = worst;
        d.x = x;
        d.y = y;
      }
    }
  return d;
}

inline ::testing::AssertionResult Matches(platform::GraphicsContext& c, const std::vector<uint8_t>& ref,
                                          int tolerance, int allowedOver = 0) {
  Diff d = Compare(c, ref, tolerance);
  if (d.over <= allowedOver) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << d.over << " pixels over tolerance " << tolerance << ", worst "
                                       << d.max << " at (" << d.x << ", " << d.y << ")";
}

}  // namespace graphics_test
