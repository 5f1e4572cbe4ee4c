/*
 * Checks the CPU conversion of YUV frames to pixels, its display on a layer, and a ticker driven
 * by the loop's clock. Conversion is compared byte for byte with libyuv on random planes, and
 * within a small tolerance with colours worked out by formula. Frames that cannot be read as
 * described must yield no image. The ticker test moves the clock through the fixture's driver, so
 * tick counts and times do not depend on real time.
 */
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/gl/FrameTicker.h"
#include "platform/gl/PixelLayer.h"
#include "platform/gl/YuvRenderer.h"
#include "platform/ui/DrawingContext.h"
#include "tests/platform/gl/YuvGolden.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::gl {
namespace {

using ui::PixelAt;

class GlTest : public ui::UiTest {};

// Odd sizes exercise the rounded-up chroma planes.
TEST_F(GlTest, CpuYuvRendererEqualsLibyuvExactlyAndPresentsOnTheLayer) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{64, 48}, {37, 21}, {1, 1}}) {
    SCOPED_TRACE(w);
    // For 37 x 21 the chroma planes are 19 x 11, with strides of 40 for luma and 24 for chroma.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int yStride = w + 3, cStride = cw + 5;  // padded rows
    std::vector<uint8_t> y(size_t(yStride) * h), u(size_t(cStride) * ch), v(size_t(cStride) * ch);
    // Seeded by the size, so each size gets the same bytes on every run.
    std::mt19937 random(w * 1000 + h);
    // The padding is filled with random bytes too, so a converter that took the stride for the
    // width would give wrong pixels.
    for (auto* plane : {&y, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(random());
    YuvFrame frame{y.data(), u.data(), v.data(), yStride, cStride, cStride, w, h};

    std::vector<uint8_t> expected(size_t(w) * h * 4);
    ASSERT_EQ(libyuv::I420ToARGB(y.data(), yStride, u.data(), cStride, v.data(), cStride, expected.data(), w * 4, w, h), 0);

    auto layer = PixelLayer::Create();
    layer->SetBounds(Rect(0, 0, w, h));
    // Half the size puts the layer's centre at the context's centre, so layer and context cover
    // the same pixels.
    layer->SetPosition({w / 2.0, h / 2.0});
    ASSERT_TRUE(YuvRenderer::Render(frame, *layer));
    const RefPtr<Image>& image = layer->Frame();
    ASSERT_TRUE(image);
    // Compared row by row, because the image's rows may be longer than w * 4 bytes while the
    // expected ones are packed.
    for (int row = 0; row < h; ++row)
      ASSERT_EQ(std::memcmp(image->Data() + size_t(row) * image->BytesPerRow(), expected.data() + size_t(row) * w * 4,
                            size_t(w) * 4),
                0)
          << row;

    // Composited 1:1, the layer shows the frame as it is, first row on top.
    auto dc = ui::DrawingContext::Begin(Size{double(w), double(h)}, false, 1);
    layer->RenderInto(dc->Context());
    RefPtr<Image> shown = dc->TakeImage();
    // Samples a grid instead of every pixel: 64 x 48 steps by 12 and 9. For 1 x 1 the division
    // gives 0, and max keeps the step at 1 so that the loop ends.
    for (int row = 0; row < h; row += std::max(1, h / 5))
      for (int x = 0; x < w; x += std::max(1, w / 5)) {
        uint32_t e;
        std::memcpy(&e, &expected[(size_t(row) * w + x) * 4], 4);
        EXPECT_EQ(PixelAt(*shown, x, row), e) << x << "," << row;
      }
  }
  // Malformed frames convert to nothing.
  uint8_t plane[16] = {};
  // In turn: strides too short for a width of 4, a null luma plane, and a width of 0.
  EXPECT_FALSE(YuvRenderer::Convert(YuvFrame{plane, plane, plane, 2, 1, 1, 4, 2}));
  EXPECT_FALSE(YuvRenderer::Convert(YuvFrame{nullptr, plane, plane, 4, 2, 2, 4, 2}));
  EXPECT_FALSE(YuvRenderer::Convert(YuvFrame{plane, plane, plane, 4, 2, 2, 0, 2}));
}

// Flat colours against values worked out from the BT.601 formulas, opaque
// and premultiplied by an alpha plane; the alpha path equals libyuv's
// attenuated conversion byte for byte.
TEST_F(GlTest, CpuYuvRendererMatchesTheStandardsFormulasWithAndWithoutAlpha) {
  for (const YuvGoldenCase& c : YuvGoldenCases()) {
    for (bool withAlpha : {false, true}) {
      // The expected colours are already multiplied by alpha: grey 128 at alpha 128 is listed as
      // 64. Without the plane the result would be opaque, so only cases with alpha 255 apply.
      if (!withAlpha && c.a != 255) continue;
      SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v) << " a " << int(c.a)
                                      << (withAlpha ? " with plane" : ""));
      // At 5 x 3 both dimensions are odd, and the strides are 8 for luma, 8 for chroma and 12 for
      // alpha.
      FlatYuvPlanes p(c, 5, 3);
      YuvFrame frame{p.y.data(), p.u.data(), p.v.data(), p.YStride(), p.CStride(), p.CStride(), 5, 3};
      if (withAlpha) {
        frame.a = p.a.data();
        frame.aStride = p.AStride();
      }
      RefPtr<Image> image = YuvRenderer::Convert(frame);
      ASSERT_TRUE(image);
      for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 5; ++x) {
          const uint8_t* px = image->Data() + size_t(row) * image->BytesPerRow() + size_t(x) * 4;  // B, G, R, A
          // Colours may be off by 2 from the rounded formula values, so an expected red of 53
          // accepts 51 to 55; alpha must match exactly.
          EXPECT_NEAR(px[2], c.r, 2);
          EXPECT_NEAR(px[1], c.g, 2);
          EXPECT_NEAR(px[0], c.b, 2);
          EXPECT_EQ(px[3], c.alpha);
        }
      if (withAlpha) {
        std::vector<uint8_t> expected(5 * 3 * 4);
        // The final 1 asks libyuv to multiply the colours by alpha, as the renderer does.
        ASSERT_EQ(libyuv::I420AlphaToARGB(p.y.data(), p.YStride(), p.u.data(), p.CStride(), p.v.data(), p.CStride(),
                                          p.a.data(), p.AStride(), expected.data(), 5 * 4, 5, 3, 1),
                  0);
        for (int row = 0; row < 3; ++row)
          EXPECT_EQ(std::memcmp(image->Data() + size_t(row) * image->BytesPerRow(), &expected[size_t(row) * 20], 20), 0);
      }
    }
  }
  // An alpha plane whose stride does not hold a row is malformed.
  uint8_t plane[64] = {};
  // A row is 4 pixels wide, so an alpha stride of 3 is refused while exactly 4 is accepted.
  EXPECT_FALSE(YuvRenderer::Convert(YuvFrame{plane, plane, plane, 4, 2, 2, 4, 2, plane, 3}));
  EXPECT_TRUE(YuvRenderer::Convert(YuvFrame{plane, plane, plane, 4, 2, 2, 4, 2, plane, 4}));
}

TEST_F(GlTest, FrameTickerTicksOnTheLoopClockWhileRunning) {
  std::vector<double> ticks;
  auto ticker = FrameTicker::Create(30, [&](double seconds) { ticks.push_back(seconds); });
  double start = env.Clock().NowMicros() / 1e6;
  ticker->Start();
  EXPECT_TRUE(ticker->IsRunning());
  driver.Advance(0.1);
  // At 30 ticks a second, 0.1 seconds holds ticks at about 0.033, 0.067 and 0.1; the one at the
  // very end counts.
  ASSERT_EQ(ticks.size(), 3u);
  // The callback receives the loop clock's own time, not time since Start, so start is subtracted.
  // The tolerance of a millisecond absorbs rounding of the interval.
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i] - start, (i + 1) / 30.0, 1e-3);
  ticker->Stop();
  driver.Advance(0.1);
  EXPECT_EQ(ticks.size(), 3u);
  // Started again so that the ticker is running when it is destroyed; after Stop alone, the last
  // check would prove nothing.
  ticker->Start();
  ticker.reset();  // dying stops it
  driver.Advance(0.1);
  EXPECT_EQ(ticks.size(), 3u);
}

}  // namespace
}  // namespace platform::gl
