/*
 * Checks the drawing helpers in two ways: colours and rounded rectangles are compared by value,
 * while canvases, mirrored images, checkerboards and gradients are drawn into small bitmaps and
 * read back pixel by pixel. PixelAt counts rows from the top of the image, which matches drawing
 * coordinates in the TopDown contexts but is reversed in the bottom-up canvas. Many probes sit on
 * either side of an expected edge, so a shift or a missing clip shows up. The checkerboard test
 * swaps the device profile for part of its run and must put it back.
 */
#include "remote/replay/CGUtils.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/Device.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace quorvex;
using graphics_test::Bgra;
using graphics_test::PixelAt;
using platform::AffineTransform;
using platform::Color;
using platform::GraphicsContext;
using platform::Rect;
using platform::RefPtr;

namespace {

// Tests that look for alpha 0 outside the drawn area rely on a new bitmap starting out
// transparent.
RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kTopDown);
}

// Non-fatal checks, so one run reports all the fields that differ. Failures point at these lines
// rather than at the caller, which is why the table test adds a trace.
void ExpectRect(const Rect& actual, const Rect& expected) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x);
  EXPECT_DOUBLE_EQ(actual.y, expected.y);
  EXPECT_DOUBLE_EQ(actual.width, expected.width);
  EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

// A 10 x 10 image whose top five rows (first in memory) are red and the
// bottom five blue.
RefPtr<platform::Image> RedOverBlue() {
  std::vector<uint8_t> px(10 * 10 * 4);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      // Rows are packed without padding: x 3, y 2 starts at byte (2 * 10 + 3) * 4 = 92. The four
      // bytes are blue, green, red and alpha.
      uint8_t* p = &px[(y * 10 + x) * 4];
      p[0] = y < 5 ? 0 : 255;
      p[1] = 0;
      p[2] = y < 5 ? 255 : 0;
      p[3] = 255;
    }
  // The row stride is 40, ten pixels of four bytes. The image must copy the data because px is
  // gone once this function returns.
  return platform::Image::CreateCopyOfData(px.data(), 10, 10, 40, platform::PixelFormat::kPremultipliedBGRA);
}

}  // namespace

TEST(CGUtilsTest, ColourComponentsAreBytesOver255AtFloatPrecision) {
  Color c = CGCreateColor(255, 0, 0, 128);
  EXPECT_EQ(c.red, 1.0);
  EXPECT_EQ(c.green, 0.0);
  EXPECT_EQ(c.blue, 0.0);
  // 128 / 255 has no exact binary form, so passing it through float changes the double. The exact
  // comparison therefore fails if the helper keeps full double precision.
  EXPECT_EQ(c.alpha, static_cast<double>(static_cast<float>(128 / 255.0)));
  EXPECT_NEAR(c.alpha, 0.50196, 1e-5);
}

TEST(CGUtilsTest, NamedColours) {
  EXPECT_EQ(CGGetColor(kCGColorBlack), Color(0, 0, 0, 1));
  EXPECT_EQ(CGGetColor(kCGColorWhite), Color(1, 1, 1, 1));
  EXPECT_EQ(CGGetColor(kCGColorRed), Color(1, 0, 0, 1));
  EXPECT_EQ(CGGetColor(kCGColorGreen), Color(0, 1, 0, 1));
  EXPECT_EQ(CGGetColor(kCGColorBlue), Color(0, 0, 1, 1));
  // Values without a named colour give an empty optional instead of a default colour.
  EXPECT_FALSE(CGGetColor(5).has_value());
  EXPECT_FALSE(CGGetColor(-1).has_value());
}

TEST(CGUtilsTest, RoundOut) {
  // Edges move outwards, not the size: x runs from 0.5 to 2.5 and becomes 0 to 3, y runs from 1.2
  // to 1.7 and becomes 1 to 2.
  ExpectRect(CGRectRoundOut(Rect(0.5, 1.2, 2.0, 0.5)), Rect(0, 1, 3, 1));
  // Negative edges need floor rather than truncation: -0.5 to 0.5 becomes -1 to 1, and -1.5 to
  // -0.5 becomes -2 to 0.
  ExpectRect(CGRectRoundOut(Rect(-0.5, -1.5, 1, 1)), Rect(-1, -2, 2, 2));
  ExpectRect(CGRectRoundOut(Rect(3, 4, 5, 6)), Rect(3, 4, 5, 6));
}

TEST(CGUtilsTest, RoundToDevicePixels) {
  struct Case {
    Rect in;
    AffineTransform t;
    Rect out;
  } cases[] = {
      // Both edges of each axis round to 0 and are pushed one pixel apart.
      {Rect(0.1, 0.1, 0.1, 0.1), AffineTransform::MakeScale(2, 2), Rect(0, 0, 0.5, 0.5)},
      // An empty width stays empty.
      {Rect(0.1, 0.1, 0, 0.1), AffineTransform::MakeScale(2, 2), Rect(0, 0, 0, 0.5)},
      // The identity keeps fractions.
      {Rect(0.3, 1.7, 2.2, 0.4), AffineTransform(), Rect(0.3, 1.7, 2.2, 0.4)},
      // Halves round away from zero; translation is ignored.
      {Rect(0.25, 0.75, 1, 1), AffineTransform(2, 0, 0, 2, 7, 9), Rect(0.5, 1, 1, 1)},
      // A flip scales by its magnitude.
      {Rect(1.2, 1.2, 3.1, 3.1), AffineTransform(1, 0, 0, -1, 0, 64), Rect(1, 1, 3, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height);
    ExpectRect(CGRoundRectToDevicePixels(c.in, c.t), c.out);
  }
}

TEST(CGUtilsTest, CanvasIsTightBottomUpPremultiplied) {
  RefPtr<GraphicsContext> canvas = CGCreateCanvas(13, 7);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->BytesPerRow(), 13u * 4);
  EXPECT_EQ(canvas->BitmapFormat(), platform::PixelFormat::kPremultipliedBGRA);
  EXPECT_EQ(canvas->Origin(), platform::ContextOrigin::kBottomUp);
  canvas->SetFillColor(Color(1, 0, 0, 0.5));
  canvas->FillRect(Rect(0, 0, 1, 1));  // base y 0 is the last row
  // Half of 255 is 127.5, stored as 128; red is multiplied by alpha and so holds the same value.
  // Row 6 is the last of seven.
  EXPECT_EQ(PixelAt(*canvas, 0, 6), (Bgra{0, 0, 128, 128}));
  EXPECT_FALSE(CGCreateCanvas(0, 5));
  // The low 32 bits of this width are all zero, so it also catches a size that is narrowed before
  // it is checked.
  EXPECT_FALSE(CGCreateCanvas(1ul << 40, 5));
}

TEST(CGUtilsTest, MirrorImageStandsUprightInATopDownContext) {
  RefPtr<platform::Image> image = RedOverBlue();
  RefPtr<GraphicsContext> c = TopDown(140, 140);
  // The image is doubled in size, so its five red rows cover y 100 to 109 and the blue ones 110 to
  // 119.
  CGDrawMirrorImage(*c, *image, Rect(0, 0, 10, 10), Rect(100, 100, 20, 20), platform::BlendMode::kNormal);
  EXPECT_EQ(PixelAt(*c, 101, 101), (Bgra{0, 0, 255, 255}));  // top half red
  EXPECT_EQ(PixelAt(*c, 118, 108), (Bgra{0, 0, 255, 255}));
  EXPECT_EQ(PixelAt(*c, 101, 111), (Bgra{255, 0, 0, 255}));  // bottom half blue
  EXPECT_EQ(PixelAt(*c, 118, 119), (Bgra{255, 0, 0, 255}));
  // The destination spans 100 to 119 on both axes, which makes 99 and 120 the nearest pixels
  // outside it.
  EXPECT_EQ(PixelAt(*c, 99, 110).a, 0);
  EXPECT_EQ(PixelAt(*c, 120, 110).a, 0);
  EXPECT_EQ(PixelAt(*c, 110, 120).a, 0);

  // The lower half of the source alone.
  RefPtr<GraphicsContext> d = TopDown(20, 20);
  // Source rows 5 to 9 are all blue, so a crop measured from the wrong end would show red.
  CGDrawMirrorImage(*d, *image, Rect(0, 5, 10, 5), Rect(0, 0, 10, 5), platform::BlendMode::kNormal);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(PixelAt(*d, x, y), (Bgra{255, 0, 0, 255})) << x << "," << y;
  EXPECT_EQ(PixelAt(*d, 5, 5).a, 0);
}

TEST(CGUtilsTest, MirrorImageUsesTheBlendMode) {
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->SetFillColor(Color(0, 1, 0, 1));
  c->FillRect(Rect(0, 0, 20, 20));
  CGDrawMirrorImage(*c, *RedOverBlue(), Rect(0, 0, 10, 10), Rect(0, 0, 10, 10),
                    platform::BlendMode::kDestinationOver);
  // Destination-over leaves opaque pixels as they are; if the mode were ignored, this pixel would
  // be red.
  EXPECT_EQ(PixelAt(*c, 5, 2), (Bgra{0, 255, 0, 255}));
}

TEST(CGUtilsTest, CheckerboardCellAtScaleTwoCoversThirtyTwoUnits) {
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  profile.screenScale = 2;
  platform::SetDeviceProfileForTesting(&profile);
  RefPtr<GraphicsContext> c = TopDown(64, 64);
  CGPaintCheckerboard(*c, Rect(0, 0, 64, 64));
  // The override points to a local variable, so it is removed before the test can end. The second
  // drawing below runs with the ordinary profile.
  platform::SetDeviceProfileForTesting(nullptr);
  const Bgra white{255, 255, 255, 255}, grey{204, 204, 204, 255};
  struct Probe {
    int x, y;
    Bgra expected;
  } probes[] = {{0, 0, white},   {15, 15, white}, {16, 0, grey},  {31, 15, grey}, {0, 16, grey},
                {16, 16, white}, {31, 31, white}, {32, 0, white}, {40, 40, white}, {48, 32, grey}};
  // Cells are 16 pixels wide, and a pixel is white when x / 16 + y / 16 is even in whole numbers:
  // 40,40 gives 2 + 2, white; 48,32 gives 3 + 2, grey.
  for (const Probe& p : probes) EXPECT_EQ(PixelAt(*c, p.x, p.y), p.expected) << p.x << "," << p.y;

  // Anchored to base space, not to the rectangle or the CTM.
  RefPtr<GraphicsContext> d = TopDown(64, 64);
  d->TranslateCTM(5, 5);
  CGPaintCheckerboard(*d, Rect(0, 0, 40, 40));
  EXPECT_EQ(PixelAt(*d, 6, 6), white);
  // In base space x 17 lies in the second cell, hence grey. Had the pattern moved with the CTM,
  // this pixel would be at 12,1 in the first cell, and white.
  EXPECT_EQ(PixelAt(*d, 17, 6), grey);
  EXPECT_EQ(PixelAt(*d, 2, 2).a, 0);
}

TEST(CGUtilsTest, GradientRectStaysInsideTheRectangleAndExtendsItsEnds) {
  RefPtr<platform::Gradient> g = CGCreateGradient(0, Color(1, 0, 0, 1), 1, Color(0, 0, 1, 1));
  ASSERT_EQ(g->Stops().size(), 2u);
  RefPtr<GraphicsContext> c = TopDown(40, 10);
  // The gradient runs only from x 10 to 20, so the rectangle's first ten columns must be solid red
  // and its last ten solid blue.
  CGDrawGradientRect(*c, Rect(0, 0, 30, 10), *g, {10, 0}, {20, 0});
  std::vector<uint8_t> ref = graphics_test::CairoOracle(
      "g = cairo.LinearGradient(10, 0, 20, 0)\n"
      "g.add_color_stop_rgba(0, 1, 0, 0, 1)\n"
      "g.add_color_stop_rgba(1, 0, 0, 1, 1)\n"
      "g.set_extend(cairo.EXTEND_PAD)\n"
      "c.rectangle(0, 0, 30, 10)\n"
      "c.clip()\n"
      "c.set_source(g)\n"
      "c.paint()\n",
      40, 10);
  EXPECT_TRUE(graphics_test::Matches(*c, ref, 2));
  // Extended blue would reach this column if the fill were not clipped to the rectangle, which
  // ends at x 30.
  EXPECT_EQ(PixelAt(*c, 35, 5).a, 0);
}
