/*
 * Paints gradients and shadings into small premultiplied bitmaps and compares the pixels with a
 * reference, either Cairo driven through a Python script or a Python loop that works out the
 * colour at each pixel centre. StopsFunction supplies the shading tests with a colour function,
 * and the Python f in the hard-step test repeats its arithmetic, so the two have to change
 * together. The painted contexts come from TopDown, so pixel rows and user y run the same way. The
 * tests share no state and may run in any order.
 */
#include "platform/graphics/Gradient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/graphics/GraphicsContext.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::Bgra;
using graphics_test::CairoOracle;
using graphics_test::Matches;
using graphics_test::PixelAt;

namespace {

RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
}

// A colour function over sorted stops, interpolated linearly: the kind the
// gradients of web content hand to a shading.
Shading::ColorFunction StopsFunction(std::vector<GradientStop> stops) {
  // The lambda keeps its own copy of the stops, because the shading calls it after the argument is
  // gone. The list needs at least one stop, since front and back are taken without a check.
  return [stops](double t, double out[4]) {
    const GradientStop* a = &stops.front();
    const GradientStop* b = &stops.back();
    if (t <= a->location) {
      b = a;
    } else if (t >= b->location) {
      a = b;
    } else {
      // The intervals are half open, which decides the colour at a hard step. With stops at 0,
      // 0.5, 0.5 and 1, t = 0.5 fails the first two pairs and matches the last, so the later of
      // the two equal stops wins.
      for (size_t i = 0; i + 1 < stops.size(); ++i)
        if (stops[i].location <= t && t < stops[i + 1].location) {
          a = &stops[i];
          b = &stops[i + 1];
        }
    }
    // When both pointers name one stop, at the ends, the fraction is 0 and the division by a zero
    // width is avoided.
    double f = b->location > a->location ? (t - a->location) / (b->location - a->location) : 0;
    out[0] = a->color.red + f * (b->color.red - a->color.red);
    out[1] = a->color.green + f * (b->color.green - a->color.green);
    out[2] = a->color.blue + f * (b->color.blue - a->color.blue);
    out[3] = a->color.alpha + f * (b->color.alpha - a->color.alpha);
  };
}

}  // namespace

TEST(GradientTest, StopsAreSortedStablyAndClamped) {
  RefPtr<Gradient> g = Gradient::Create({{1, Color(0, 0, 1, 1)},
                                         {0.5, Color(1, 0, 0, 1)},
                                         {0.5, Color(0, 1, 0, 1)},
                                         {-2, Color(1, 1, 1, 1)}});
  // The input locations 1, 0.5, 0.5, -2 come back as 0, 0.5, 0.5, 1. Red staying ahead of green at
  // 0.5 is what shows the sort to be stable.
  const auto& s = g->Stops();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].location, 0);
  EXPECT_EQ(s[1].color, Color(1, 0, 0, 1));
  EXPECT_EQ(s[2].color, Color(0, 1, 0, 1));
  EXPECT_EQ(s[3].location, 1);
}

TEST(GradientTest, AxialAndRadialGradientsMatchCairo) {
  RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}, {0.4, Color(0, 1, 0, 0.5)}, {1, Color(0, 0, 1, 1)}});
  const char* stops =
      "g.add_color_stop_rgba(0, 1, 0, 0, 1); g.add_color_stop_rgba(0.4, 0, 1, 0, 0.5); "
      "g.add_color_stop_rgba(1, 0, 0, 1, 1)\n";
  RefPtr<GraphicsContext> c = TopDown(64, 32);
  c->DrawLinearGradient(*g, {8, 0}, {56, 16}, kGradientExtendBoth);
  EXPECT_TRUE(Matches(*c, CairoOracle(std::string("g = cairo.LinearGradient(8, 0, 56, 16)\n") + stops +
                                          "g.set_extend(cairo.EXTEND_PAD); c.set_source(g); c.paint()",
                                      64, 32),
                      1));
  RefPtr<GraphicsContext> r = TopDown(64, 64);
  r->DrawRadialGradient(*g, {24, 28}, 4, {32, 32}, 28, kGradientExtendBoth);
  EXPECT_TRUE(Matches(*r, CairoOracle(std::string("g = cairo.RadialGradient(24, 28, 4, 32, 32, 28)\n") + stops +
                                          "g.set_extend(cairo.EXTEND_PAD); c.set_source(g); c.paint()",
                                      64, 64),
                      1));
}

TEST(GradientTest, UnextendedEndsLeaveTheOutsideUnpainted) {
  RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}, {1, Color(0, 0, 1, 1)}});
  struct Case {
    unsigned extend;
    bool before, after;
  };
  for (Case k : {Case{kGradientExtendNone, false, false}, Case{kGradientExtendStart, true, false},
                 Case{kGradientExtendEnd, false, true}, Case{kGradientExtendBoth, true, true}}) {
    RefPtr<GraphicsContext> c = TopDown(40, 4);
    // The axis covers x 10 to 30 of a page 40 wide, so pixel 3 lies before the start, 36 after the
    // end and 20 between them.
    c->DrawLinearGradient(*g, {10, 0}, {30, 0}, k.extend);
    EXPECT_EQ(PixelAt(*c, 3, 2).a, k.before ? 255 : 0) << k.extend;
    EXPECT_EQ(PixelAt(*c, 36, 2).a, k.after ? 255 : 0) << k.extend;
    EXPECT_EQ(PixelAt(*c, 20, 2).a, 255) << k.extend;
  }
}

TEST(GradientTest, ShadingsFollowTheirColourFunctionPixelByPixel) {
  // Stops A at 0, B and C both at 0.5, D at 1: a hard step at the middle.
  std::vector<GradientStop> stops = {{0, Color(1, 0, 0, 1)}, {0.5, Color(1, 1, 0, 0.6)},
                                     {0.5, Color(0, 0, 1, 1)}, {1, Color(0, 1, 0, 0.2)}};
  // The axis is 100 units long on a page of 100 pixels, so pixel x samples t = (x + 0.5) / 100, as
  // the Python loop does.
  RefPtr<Shading> s = Shading::CreateAxial({0, 0}, {100, 0}, StopsFunction(stops), true, true);
  RefPtr<GraphicsContext> c = TopDown(100, 2);
  c->DrawShading(*s);
  // Reference: the same function evaluated at each pixel centre, premultiplied.
  std::string py = R"(
import sys
stops = [(0, (1, 0, 0, 1)), (0.5, (1, 1, 0, 0.6)), (0.5, (0, 0, 1, 1)), (1, (0, 1, 0, 0.2))]
def f(t):
  a, b = stops[0], stops[-1]
  if t <= a[0]: b = a
  elif t >= b[0]: a = b
  else:
    for i in range(len(stops) - 1):
      if stops[i][0] <= t < stops[i + 1][0]: a, b = stops[i], stops[i + 1]
  k = (t - a[0]) / (b[0] - a[0]) if b[0] > a[0] else 0
  return [a[1][i] + k * (b[1][i] - a[1][i]) for i in range(4)]
out = bytearray()
for y in range(2):
  for x in range(100):
    r, g, b, a = f((x + 0.5) / 100)
    out += bytes([round(b * a * 255), round(g * a * 255), round(r * a * 255), round(a * 255)])
sys.stdout.buffer.write(bytes(out))
)";
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(py, "", out));
  EXPECT_TRUE(Matches(*c, std::vector<uint8_t>(out.begin(), out.end()), 2));
  // The step is sharp: the last pixel before it is B-like, the first after C.
  EXPECT_GT(PixelAt(*c, 49, 0).g, 100);
  EXPECT_EQ(PixelAt(*c, 50, 0).r, 0);
  // Pixel 50 has t = 0.505, one hundredth of the way from C to D: alpha 0.992 and blue 0.99,
  // premultiplied to about 250.
  EXPECT_GT(PixelAt(*c, 50, 0).b, 245);
  // Smooth ramps need few samples, steps are located closely.
  std::vector<GradientStop> sampled = s->SampledStops();
  EXPECT_LT(sampled.size(), 16u);
  // Looks for two neighbouring samples that straddle the step: nearly the same location, but blue
  // going from low to high.
  auto jump = std::adjacent_find(sampled.begin(), sampled.end(), [](const GradientStop& a, const GradientStop& b) {
    return b.location - a.location < 1e-5 && a.color.blue < 0.5 && b.color.blue > 0.5;
  });
  ASSERT_NE(jump, sampled.end());
  EXPECT_NEAR(jump->location, 0.5, 1e-5);
}

TEST(GradientTest, RadialShadingsAndTheirExtension) {
  RefPtr<Shading> s = Shading::CreateRadial({32, 32}, 0, {32, 32}, 24,
                                            StopsFunction({{0, Color(1, 1, 1, 1)}, {1, Color(0, 0, 0, 1)}}), true,
                                            false);
  RefPtr<GraphicsContext> c = TopDown(64, 64);
  c->DrawShading(*s);
  // Reference: t = distance / 24 at each pixel centre, nothing beyond 1.
  std::string py = R"(
import sys, math
out = bytearray()
for y in range(64):
  for x in range(64):
    t = math.hypot(x + 0.5 - 32, y + 0.5 - 32) / 24
    v = round((1 - t) * 255)
    out += bytes([v, v, v, 255] if t <= 1 else [0, 0, 0, 0])
sys.stdout.buffer.write(bytes(out))
)";
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(py, "", out));
  // Pixels whose centre lies right on the circle may go either way.
  EXPECT_TRUE(Matches(*c, std::vector<uint8_t>(out.begin(), out.end()), 2, 4));
  EXPECT_EQ(PixelAt(*c, 2, 2).a, 0);
  // This pixel centre is half a unit from the middle both ways, so t = 0.7071 / 24 = 0.0295 and (1
  // - t) * 255 rounds to 247.
  EXPECT_EQ(PixelAt(*c, 32, 32), (Bgra{247, 247, 247, 255}));
}

TEST(GradientTest, ShadingsWithoutStopsOrWithBadOutputPaintTransparentOrClamped) {
  RefPtr<Shading> none = Shading::CreateAxial({0, 0}, {10, 0}, nullptr, true, true);
  RefPtr<Shading> wild = Shading::CreateAxial({0, 0}, {10, 0}, [](double, double out[4]) {
    out[0] = 7;
    out[1] = NAN;
    out[2] = -1;
    out[3] = 2;
  }, true, true);
  RefPtr<GraphicsContext> c = TopDown(10, 2);
  c->DrawShading(*none);
  EXPECT_EQ(PixelAt(*c, 5, 0).a, 0);
  c->DrawShading(*wild);
  // Red 7 and alpha 2 are cut to 1, while NaN green and negative blue become 0, which leaves
  // opaque red.
  EXPECT_EQ(PixelAt(*c, 5, 0), (Bgra{0, 0, 255, 255}));
}
