#include <gtest/gtest.h>
#include <EGL/egl.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "platform/gl/PixelLayer.h"
#include "platform/gl/egl/GlYuvConverter.h"
#include "tests/platform/gl/YuvGolden.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::gl {
namespace {

class GlYuvConverterTest : public ui::UiTest {
 protected:
  void SetUp() override {
    ui::UiTest::SetUp();
    converter = GlYuvConverter::Create();
    ASSERT_TRUE(converter) << "no surfaceless EGL with GLES2";
  }
  void TearDown() override {
    converter.reset();
    ui::UiTest::TearDown();
  }
  std::unique_ptr<GlYuvConverter> converter;
};

struct Planes {
  std::vector<uint8_t> y, u, v;
  YuvFrame frame;
};

// Random planes with padded rows, or the extremes of the studio range.
Planes MakePlanes(int w, int h, bool extremes) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int yStride = w + 3, cStride = cw + 5;
  Planes p;
  p.y.resize(size_t(yStride) * h);
  p.u.resize(size_t(cStride) * ch);
  p.v.resize(size_t(cStride) * ch);
  std::mt19937 random(w * 1000 + h);
  const uint8_t corners[] = {0, 16, 128, 235, 240, 255};
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& b : *plane) b = extremes ? corners[random() % 6] : static_cast<uint8_t>(random());
  p.frame = YuvFrame{p.y.data(), p.u.data(), p.v.data(), yStride, cStride, cStride, w, h};
  return p;
}

// The GL path agrees with the CPU path (libyuv) within 2 per channel, rows
// in the same order, chroma shared by each 2 x 2 block (odd sizes round the
// chroma planes up); a target of another size is made as frames change size.
TEST_F(GlYuvConverterTest, AgreesWithTheCpuPathWithinTwoPerChannel) {
  struct Case {
    int w, h;
    bool extremes;
  };
  for (const Case& c : std::vector<Case>{{64, 48, false}, {37, 21, false}, {1, 1, false}, {64, 48, true}, {640, 360, false}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.extremes ? " extremes" : ""));
    Planes p = MakePlanes(c.w, c.h, c.extremes);
    std::vector<uint8_t> expected(size_t(c.w) * c.h * 4);
    ASSERT_EQ(libyuv::I420ToARGB(p.frame.y, p.frame.yStride, p.frame.u, p.frame.uStride, p.frame.v, p.frame.vStride,
                                 expected.data(), c.w * 4, c.w, c.h),
              0);
    RefPtr<Image> image = converter->Convert(p.frame);
    ASSERT_TRUE(image);
    // Nothing stays current on the thread: a window's renderer may need it.
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    ASSERT_EQ(image->Width(), c.w);
    ASSERT_EQ(image->Height(), c.h);
    int worst = 0;
    for (int row = 0; row < c.h; ++row)
      for (int i = 0; i < c.w * 4; ++i) {
        const int got = image->Data()[size_t(row) * image->BytesPerRow() + i];
        const int want = expected[size_t(row) * c.w * 4 + i];
        worst = std::max(worst, std::abs(got - want));
      }
    EXPECT_LE(worst, 2);
  }
}

TEST_F(GlYuvConverterTest, MalformedFramesConvertToNothingAndRenderPresents) {
  uint8_t plane[16] = {};
  EXPECT_FALSE(converter->Convert(YuvFrame{plane, plane, plane, 2, 1, 1, 4, 2}));
  EXPECT_FALSE(converter->Convert(YuvFrame{nullptr, plane, plane, 4, 2, 2, 4, 2}));
  EXPECT_FALSE(converter->Convert(YuvFrame{plane, plane, plane, 4, 2, 2, 0, 2}));
  EXPECT_FALSE(converter->Convert(YuvFrame{plane, plane, plane, 40000, 20000, 20000, 40000, 1}));

  Planes p = MakePlanes(8, 6, false);
  auto layer = PixelLayer::Create();
  ASSERT_TRUE(converter->Render(p.frame, *layer));
  ASSERT_TRUE(layer->Frame());
  EXPECT_EQ(layer->Frame()->Width(), 8);
}

// With an alpha plane the shader premultiplies as the CPU path does: within
// 2 per channel of libyuv's attenuated conversion, alpha included, on random
// planes; and flat colours within 2 of the formulas' values.
TEST_F(GlYuvConverterTest, AnAlphaPlanePremultipliesAsTheCpuPathDoes) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{64, 48}, {37, 21}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Planes p = MakePlanes(w, h, false);
    std::vector<uint8_t> alpha(size_t(w + 9) * h);
    std::mt19937 random(w + h);
    for (auto& b : alpha) b = static_cast<uint8_t>(random());
    p.frame.a = alpha.data();
    p.frame.aStride = w + 9;
    std::vector<uint8_t> expected(size_t(w) * h * 4);
    ASSERT_EQ(libyuv::I420AlphaToARGB(p.frame.y, p.frame.yStride, p.frame.u, p.frame.uStride, p.frame.v,
                                      p.frame.vStride, alpha.data(), w + 9, expected.data(), w * 4, w, h, 1),
              0);
    RefPtr<Image> image = converter->Convert(p.frame);
    ASSERT_TRUE(image);
    int worst = 0;
    for (int row = 0; row < h; ++row)
      for (int i = 0; i < w * 4; ++i)
        worst = std::max(worst, std::abs(int(image->Data()[size_t(row) * image->BytesPerRow() + i]) -
                                         int(expected[size_t(row) * w * 4 + i])));
    EXPECT_LE(worst, 2);
    // The next frame without a plane is opaque again.
    p.frame.a = nullptr;
    RefPtr<Image> opaque = converter->Convert(p.frame);
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->Data()[3], 255);
  }
  for (const YuvGoldenCase& c : YuvGoldenCases()) {
    SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v) << " a " << int(c.a));
    FlatYuvPlanes p(c, 6, 4);
    RefPtr<Image> image = converter->Convert(
        YuvFrame{p.y.data(), p.u.data(), p.v.data(), p.YStride(), p.CStride(), p.CStride(), 6, 4, p.a.data(), p.AStride()});
    ASSERT_TRUE(image);
    const uint8_t* px = image->Data() + image->BytesPerRow() + 4;
    EXPECT_NEAR(px[2], c.r, 2);
    EXPECT_NEAR(px[1], c.g, 2);
    EXPECT_NEAR(px[0], c.b, 2);
    EXPECT_NEAR(px[3], c.alpha, 1);
  }
}

// Converters share the process's EGL display: one going away leaves the
// other working.
TEST_F(GlYuvConverterTest, ASecondConverterOutlivesTheFirst) {
  std::unique_ptr<GlYuvConverter> second = GlYuvConverter::Create();
  ASSERT_TRUE(second);
  converter.reset();
  Planes p = MakePlanes(16, 8, false);
  EXPECT_TRUE(second->Convert(p.frame));
  converter = GlYuvConverter::Create();
  ASSERT_TRUE(converter);
  second.reset();
  EXPECT_TRUE(converter->Convert(p.frame));
}

}  // namespace
}  // namespace platform::gl
