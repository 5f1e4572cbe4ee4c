#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/graphics/Font.h"
#include "platform/graphics/GaussianBlur.h"
#include "platform/graphics/GraphicsContext.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::AlphaAt;
using graphics_test::Bgra;
using graphics_test::PixelAt;

namespace {

RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
}

// Fraction of a unit step at 0 that a Gaussian of deviation sigma spreads
// onto the pixel whose centre is at distance x (positive: outside).
double StepProfile(double x, double sigma) { return 0.5 * std::erfc(x / (sigma * std::sqrt(2.0))); }

}  // namespace

TEST(ShadowTest, PositiveYOffsetPointsTowardsTheFirstRow) {
  // Top-down: the first row is the top of the page, so +y moves the shadow up.
  RefPtr<GraphicsContext> c = TopDown(40, 40);
  c->SetShadowWithColor({4, 6}, 0, Color(0, 0, 0, 1));
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(10, 20, 10, 10));
  EXPECT_EQ(PixelAt(*c, 22, 15), (Bgra{0, 0, 0, 255}));  // shadow at (14, 14)-(24, 24)
  EXPECT_EQ(PixelAt(*c, 22, 22), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(*c, 15, 25), (Bgra{0, 0, 255, 255}));  // the shape stays on top
  EXPECT_EQ(PixelAt(*c, 22, 26).a, 0);
  EXPECT_EQ(PixelAt(*c, 12, 12).a, 0);
  // Bottom-up: +y is up in base space as well.
  RefPtr<GraphicsContext> b = GraphicsContext::CreateBitmap(40, 40);
  b->SetShadowWithColor({0, 6}, 0, Color(0, 0, 0, 1));
  b->FillRect(Rect(10, 10, 10, 10));  // device rows 20..29
  EXPECT_EQ(PixelAt(*b, 15, 15).a, 255);
  EXPECT_EQ(PixelAt(*b, 15, 13).a, 0);
}

TEST(ShadowTest, AServerOffsetNegatedInYFallsDownATopDownPage) {
  // Web content gives (3, 4) meaning right and down; the render context hands
  // it over as (3 + 1/128, -(4 + 1/128)). Offsets are cut to whole device
  // pixels towards zero, so the nudged values give exactly (3, 4).
  RefPtr<GraphicsContext> c = TopDown(40, 40);
  c->SetShadowWithColor({3 + 1.0 / 128, -(4 + 1.0 / 128)}, 0, Color(0, 0, 0, 1));
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(10, 10, 10, 10));
  EXPECT_EQ(PixelAt(*c, 21, 22).a, 255);
  EXPECT_EQ(PixelAt(*c, 21, 23).a, 255);
  EXPECT_EQ(PixelAt(*c, 21, 24).a, 0);
  EXPECT_EQ(PixelAt(*c, 21, 13).a, 0);
  EXPECT_EQ(PixelAt(*c, 15, 9).a, 0);
}

TEST(ShadowTest, BlurredProfileMatchesTheGaussianOfHalfTheBlur) {
  for (double blur : {3.0, 8.0, 20.0}) {
    double sigma = blur / 2;
    RefPtr<GraphicsContext> c = TopDown(200, 20);
    c->SetShadowWithColor({100, 0}, blur, Color(0, 0, 0, 1));
    c->FillRect(Rect(-50, -50, 100, 120));  // right edge at x = 50, shadow edge at 150
    int worst = 0;
    for (int x = 120; x < 190; ++x) {
      double expected = 255 * StepProfile(x + 0.5 - 150, sigma);
      worst = std::max(worst, static_cast<int>(std::lround(std::fabs(AlphaAt(*c, x, 10) - expected))));
    }
    EXPECT_LE(worst, 8) << "blur " << blur;
  }
}

TEST(ShadowTest, EveryPaintingOperationCastsIt) {
  struct Case {
    const char* name;
    std::function<void(GraphicsContext&)> draw;
  };
  std::vector<uint32_t> px(64, 0xFF00FF00u);
  RefPtr<Image> img = Image::CreateCopyOfData(px.data(), 8, 8, 32, PixelFormat::kPremultipliedBGRA);
  RefPtr<Font> font = Font::CreateWithName("Helvetica-Bold", 20);
  ASSERT_TRUE(font);
  const Case cases[] = {
      {"fill", [](GraphicsContext& c) { c.FillRect(Rect(5, 5, 12, 12)); }},
      {"stroke",
       [](GraphicsContext& c) {
         c.SetLineWidth(4);
         c.StrokeRect(Rect(6, 6, 10, 10));
       }},
      {"image", [&](GraphicsContext& c) { c.DrawImage(Rect(5, 5, 12, 12), *img); }},
      {"mask",
       [&](GraphicsContext& c) {
         uint8_t cov[4] = {255, 255, 255, 255};
         RefPtr<Image> m = Image::CreateMask(cov, 2, 2, 2);
         c.DrawImage(Rect(5, 5, 12, 12), *m);
       }},
      {"text",
       [&](GraphicsContext& c) {
         c.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
         uint16_t g;
         char16_t ch = u'H';
         font->GetGlyphsForCharacters(&ch, &g, 1);
         Point pos{4, 19};
         font->DrawGlyphs(&g, &pos, 1, c);
       }},
      {"gradient",
       [](GraphicsContext& c) {
         RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}, {1, Color(0, 0, 1, 1)}});
         c.DrawRadialGradient(*g, {11, 11}, 0, {11, 11}, 7, kGradientExtendStart);
       }},
  };
  for (const Case& k : cases) {
    RefPtr<GraphicsContext> c = TopDown(60, 60);
    c->SetShadowWithColor({25, -25}, 2, Color(0, 0, 1, 1));
    c->SetFillColor(Color(1, 0, 0, 1));
    c->SaveGState();
    k.draw(*c);
    c->RestoreGState();
    // The shadow lies 25 right and 25 down of the shape, in the shadow colour.
    int darkest = 0;
    for (int y = 28; y < 46; ++y)
      for (int x = 28; x < 46; ++x) {
        Bgra s = PixelAt(*c, x, y);
        EXPECT_EQ(s.r, 0) << k.name;
        EXPECT_EQ(s.b, s.a) << k.name;
        darkest = std::max(darkest, s.a);
      }
    EXPECT_GT(darkest, 100) << k.name;
    EXPECT_EQ(PixelAt(*c, 55, 10).a, 0) << k.name;
    EXPECT_EQ(PixelAt(*c, 10, 55).a, 0) << k.name;
  }
}

TEST(ShadowTest, TransparencyLayerCastsOneShadowForItsWholeContent) {
  RefPtr<GraphicsContext> c = TopDown(60, 40);
  c->SetShadowWithColor({0, -20}, 0, Color(0, 0, 0, 0.5));
  c->BeginTransparencyLayer();
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(5, 2, 30, 10));
  c->FillRect(Rect(20, 2, 30, 10));  // overlaps the first
  c->EndTransparencyLayer();
  // One shadow: the overlap is as dark as the rest.
  EXPECT_EQ(PixelAt(*c, 10, 25).a, 128);
  EXPECT_EQ(PixelAt(*c, 27, 25).a, 128);
  EXPECT_EQ(PixelAt(*c, 45, 25).a, 128);
  EXPECT_EQ(PixelAt(*c, 27, 35).a, 0);
}

// A transparency layer's shadow comes from what the layer holds: a layer
// clipped to the whole page casts the same pixels as one clipped tightly
// around its content and shadow, for narrow and wide blurs.
TEST(ShadowTest, LayerShadowDoesNotDependOnTheLayerSize) {
  struct {
    double blur;
    Size offset;
  } const kCases[] = {{1, {2, -3}}, {3, {0, 0}}, {8, {0, -6}}, {20, {5, 5}}, {40, {-3, 2}}};
  for (const auto& k : kCases) {
    auto draw = [&](const Rect& clip) {
      RefPtr<GraphicsContext> c = TopDown(240, 200);
      c->SaveGState();
      c->SetShadowWithColor(k.offset, k.blur, Color(0, 0, 0.5, 0.75));
      c->ClipToRect(clip);
      c->BeginTransparencyLayer();
      c->SetFillColor(Color(0.2, 0.4, 0.8, 1));
      c->FillRect(Rect(100.25, 80.5, 30.5, 26));
      c->SetFillColor(Color(1, 0, 0, 0.5));
      c->FillEllipseInRect(Rect(110, 90, 14.3, 9.7));
      c->EndTransparencyLayer();
      c->RestoreGState();
      return c;
    };
    const double reach = 1.5 * k.blur + 8;
    RefPtr<GraphicsContext> wide = draw(Rect(0, 0, 240, 200));
    RefPtr<GraphicsContext> tight = draw(Rect(100, 80, 31, 27).Inset(-reach, -reach));
    int differing = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 240; ++x) differing += !(PixelAt(*wide, x, y) == PixelAt(*tight, x, y));
    EXPECT_EQ(differing, 0) << "blur " << k.blur;
    EXPECT_GT(PixelAt(*wide, 115, 93).a, 0);
  }
}

TEST(ShadowTest, ClipLimitsTheShadowNotTheShapeThatCastsIt) {
  RefPtr<GraphicsContext> c = TopDown(40, 40);
  c->ClipToRect(Rect(20, 0, 20, 40));
  c->SetShadowWithColor({15, 0}, 0, Color(0, 0, 0, 1));
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(5, 5, 10, 10));  // clipped away entirely
  EXPECT_EQ(PixelAt(*c, 25, 10).a, 255);  // its shadow falls inside the clip
  EXPECT_EQ(PixelAt(*c, 10, 10).a, 0);
  EXPECT_EQ(PixelAt(*c, 19, 10).a, 0);
}

TEST(ShadowTest, ShadowsFollowAlphaAndBlendModeAndCanBeCleared) {
  RefPtr<GraphicsContext> c = TopDown(40, 20);
  c->SetAlpha(0.5);
  c->SetShadow({20, 0}, 0);  // default colour: black at one third
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  EXPECT_NEAR(PixelAt(*c, 25, 5).a, 42.5, 1);  // 255 / 3 / 2
  c->ClearShadow();
  c->FillRect(Rect(0, 10, 10, 10));
  EXPECT_EQ(PixelAt(*c, 25, 15).a, 0);
  // A transparent shadow colour is no shadow.
  c->SetShadowWithColor({20, 0}, 0, Color(0, 0, 0, 0));
  c->SetAlpha(1);
  c->FillRect(Rect(10, 10, 5, 5));
  EXPECT_EQ(PixelAt(*c, 32, 12).a, 0);
}
