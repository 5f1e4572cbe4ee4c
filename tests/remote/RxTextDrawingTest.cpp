#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/graphics/PdfDocument.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontEngineGlyphImageMaskCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/text/RxTextDrawing.h"
#include "testing/fakes/TempDir.h"
#include "testing/render/RecordingRenderContext.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using graphics_test::AlphaAt;
using graphics_test::PixelAt;
using platform::GraphicsContext;
using platform::RefPtr;

constexpr uint32_t kGlyphH = 43;

RefPtr<GraphicsContext> Page(int w = 64, int h = 64) {
  return GraphicsContext::CreateBitmap(w, h, platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kTopDown);
}

// An encoded outline: the square [x0, x1] x [y0, y1], y down from the origin.
std::vector<uint8_t> Square(float x0, float y0, float x1, float y1) {
  std::vector<uint8_t> out;
  auto element = [&](uint8_t kind, std::initializer_list<float> values) {
    out.push_back(kind);
    for (float v : values) {
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      out.insert(out.end(), b, b + 4);
    }
  };
  element(0, {x0, y0});
  element(1, {x1, y0});
  element(1, {x1, y1});
  element(1, {x0, y1});
  element(4, {});
  return out;
}

class ScreenScale {
 public:
  explicit ScreenScale(double scale) {
    m_profile.screenScale = scale;
    platform::SetDeviceProfileForTesting(&m_profile);
  }
  ~ScreenScale() { platform::SetDeviceProfileForTesting(nullptr); }

 private:
  platform::DeviceProfile m_profile;
};

class RxTextDrawingTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    {
      std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
      std::ofstream out(m_fontDir.path() + "/Sans.ttf", std::ios::binary);
      out << in.rdbuf();
    }
    m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_fontDir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
    RxGlyphCacheMgr::Instance().Clear();
    RxFontEngineGlyphImageMaskCache::Instance()->ClearForTesting();
  }

  SmartPointer<RxFontCG> MakeFont(uint32_t id, float size, const std::string& face = "", int32_t flags = 0) {
    std::map<int32_t, PackValue> attributes{{0, PackValue(static_cast<double>(size))}, {4, PackValue(flags)}};
    if (!face.empty()) attributes[3] = PackValue(face);
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kFont)), attributes));
    SmartPointer<RxFont> font = m_context->GetObject<RxFont>(id);
    return SmartPointer<RxFontCG>(static_cast<RxFontCG*>(font.get()));
  }

  void SetOutline(const SmartPointer<RxFontCG>& font, uint16_t glyph, const std::vector<uint8_t>& outline) {
    ASSERT_TRUE(RxContext::PostClosure(FROM_HERE, [&] {
      font->OnSetGlyphOutline(glyph, outline.data(), static_cast<int32_t>(outline.size()), false);
    }));
    ASSERT_TRUE(DrainSharedRunner());
  }

  // Glyphs first..first+count-1 of `font`, each set to `outline`, as one run
  // placed on a grid of `columns` by offsets `spacing` units apart.
  struct GlyphGrid {
    std::vector<uint16_t> glyphs;
    std::vector<float> advances;
    std::vector<RxFloatPoint> offsets;
    RxTextDrawing::GlyphRun run;
  };
  void MakeGlyphGrid(GlyphGrid& grid, const SmartPointer<RxFontCG>& font, int first, int count, int columns,
                     float spacing, platform::Point pen, const std::vector<uint8_t>& outline) {
    ASSERT_TRUE(RxContext::PostClosure(FROM_HERE, [&] {
      for (int g = first; g < first + count; ++g)
        font->OnSetGlyphOutline(static_cast<uint16_t>(g), outline.data(), static_cast<int32_t>(outline.size()), false);
    }));
    ASSERT_TRUE(DrainSharedRunner());
    grid.glyphs.clear();
    grid.offsets.clear();
    grid.advances.assign(count, 0);
    for (int g = 0; g < count; ++g) {
      grid.glyphs.push_back(static_cast<uint16_t>(first + g));
      grid.offsets.emplace_back(spacing * (g % columns), spacing * (g / columns));
    }
    grid.run = RxTextDrawing::GlyphRun();
    grid.run.font = font.get();
    grid.run.pen = pen;
    grid.run.count = count;
    grid.run.glyphs = grid.glyphs.data();
    grid.run.advances = grid.advances.data();
    grid.run.offsets = grid.offsets.data();
  }

  // Draws one run at the origin with the mode and fill colour.
  void Draw(GraphicsContext& page, RxFont* font, RxFloatPoint origin, std::vector<uint16_t> glyphs,
            std::vector<float> advances, uint32_t mode = 1, uint32_t color = 0xFFFF0000u) {
    RxTextDrawing::GlyphRun run;
    run.font = font;
    run.pen = {origin.x, origin.y};
    run.count = static_cast<int>(glyphs.size());
    run.glyphs = glyphs.data();
    run.advances = advances.data();
    run.textDrawingMode = mode;
    run.fillColor = color;
    page.SetFillColor(platform::Color((color >> 16 & 0xFF) / 255.0, (color >> 8 & 0xFF) / 255.0,
                                      (color & 0xFF) / 255.0, (color >> 24) / 255.0));
    RxTextDrawing::DrawGlyphs(page, *m_recorder, run);
  }

  testing_support::TempDir m_fontDir;
  SmartPointer<RecordingRenderContext> m_recorder{new RecordingRenderContext()};
};

TEST_F(RxTextDrawingTest, OutlinesAreFilledAtThePenAndAdvances) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 10);
  SetOutline(font, 1, Square(0, -8, 8, 0));
  RefPtr<GraphicsContext> page = Page();
  Draw(*page, font.get(), RxFloatPoint(10, 30), {1, 1}, {20, 20});
  EXPECT_EQ(AlphaAt(*page, 14, 26), 255);  // first glyph
  EXPECT_EQ(AlphaAt(*page, 34, 26), 255);  // second, one advance on
  EXPECT_EQ(AlphaAt(*page, 24, 26), 0);
  EXPECT_EQ(AlphaAt(*page, 14, 32), 0);  // below the baseline
  EXPECT_EQ(PixelAt(*page, 14, 26).r, 255);
  EXPECT_TRUE(m_recorder->GetDynamicRenderInfo().empty());
}

TEST_F(RxTextDrawingTest, MissingGlyphRegistersItsPlaceholder) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 16);
  SetOutline(font, 2, Square(0, -8, 8, 0));
  RefPtr<GraphicsContext> page = Page();
  Draw(*page, font.get(), RxFloatPoint(4, 40), {1, 2}, {12, 12});
  ASSERT_EQ(m_recorder->GetDynamicRenderInfo().size(), 1u);
  const auto& info = m_recorder->GetDynamicRenderInfo()[0];
  EXPECT_EQ(info.subResource, static_cast<RxDynamicSubResource*>(font.get()));
  EXPECT_EQ(info.subResourceIndex, 1u);
  EXPECT_EQ(info.rect, RxIntRect(4, 24, 12, 20));
  EXPECT_EQ(AlphaAt(*page, 20, 36), 255);  // the second glyph still at its advance
  EXPECT_EQ(AlphaAt(*page, 8, 36), 0);
}

TEST_F(RxTextDrawingTest, ModesFillStrokeAndNothing) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 10);
  SetOutline(font, 1, Square(0, -16, 16, 0));
  struct Case {
    uint32_t mode;
    int inside;  // alpha in the middle of the square
    int edge;    // alpha on its left edge
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 255, 255}, Case{2, 0, 255}, Case{3, 255, 255}}) {
    SCOPED_TRACE(c.mode);
    RefPtr<GraphicsContext> page = Page();
    page->SetStrokeColor(platform::Color(0, 0, 1, 1));
    page->SetLineWidth(2);
    const int depth = page->SaveDepth();
    Draw(*page, font.get(), RxFloatPoint(10, 30), {1}, {10}, c.mode);
    EXPECT_EQ(page->SaveDepth(), depth);
    EXPECT_EQ(AlphaAt(*page, 18, 22), c.inside);
    EXPECT_EQ(AlphaAt(*page, 10, 22), c.edge);
  }
}

TEST_F(RxTextDrawingTest, LayerCacheOnlyAtTextScaleOne) {
  struct Case {
    double screen;
    double ctm;
    bool cached;
  };
  uint32_t id = 40;
  for (const Case& c : {Case{2, 2, true}, Case{2, 3, false}, Case{2, 1, false}, Case{1, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.screen << " " << c.ctm);
    ScreenScale scale(c.screen);
    RxGlyphCacheMgr::Instance().Clear();
    SmartPointer<RxFontCG> font = MakeFont(++id, 10);
    SetOutline(font, 1, Square(0, -8, 8, 0));
    RefPtr<GraphicsContext> page = Page(128, 128);
    page->ScaleCTM(c.ctm, c.ctm);
    Draw(*page, font.get(), RxFloatPoint(10, 30), {1}, {10});
    EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), c.cached ? 1u : 0u);
    // Cached or not, the glyph lands in the same place.
    EXPECT_EQ(AlphaAt(*page, static_cast<int>(14 * c.ctm), static_cast<int>(26 * c.ctm)), 255);
    EXPECT_EQ(AlphaAt(*page, static_cast<int>(14 * c.ctm), static_cast<int>(31 * c.ctm)), 0);
  }
}

TEST_F(RxTextDrawingTest, LayerCacheEvictsLeastRecentlyUsedAtItsBound) {
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  RefPtr<GraphicsContext> page = Page();
  const std::vector<uint8_t> square = Square(0, -4, 4, 0);
  RefPtr<platform::Path> outline = RxFontCG::DecodeOutline(square.data(), square.size());
  for (uint16_t g = 0; g < 1024; ++g) cache.DrawGlyph(*page, 7, g, 0xFF000000u, *outline);
  EXPECT_EQ(cache.GetEntryCount(), 1024u);
  cache.DrawGlyph(*page, 7, 0, 0xFF000000u, *outline);     // glyph 0 becomes the most recent
  cache.DrawGlyph(*page, 7, 5000, 0xFF000000u, *outline);  // the 1025th evicts glyph 1
  EXPECT_EQ(cache.GetEntryCount(), 1024u);
  EXPECT_TRUE(cache.Contains(7, 0, 0xFF000000u));
  EXPECT_FALSE(cache.Contains(7, 1, 0xFF000000u));
  cache.DrawGlyph(*page, 7, 1, 0xFF000000u, *outline);
  EXPECT_TRUE(cache.Contains(7, 1, 0xFF000000u));
  // Another colour is another entry.
  cache.DrawGlyph(*page, 7, 1, 0xFFFF0000u, *outline);
  EXPECT_TRUE(cache.Contains(7, 1, 0xFFFF0000u));
  EXPECT_TRUE(cache.Contains(7, 1, 0xFF000000u));
}

TEST_F(RxTextDrawingTest, LayerCacheKeepsExactlyTheMostRecentGlyphs) {
  // Glyphs of a few fonts and colours drawn in a scrambled order, many of
  // them again after their eviction, against a model of least recently used.
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  RefPtr<GraphicsContext> page = Page();
  const std::vector<uint8_t> square = Square(0, -2, 2, 0);
  RefPtr<platform::Path> outline = RxFontCG::DecodeOutline(square.data(), square.size());
  struct Key {
    uint64_t font;
    uint16_t glyph;
    uint32_t color;
    bool operator==(const Key&) const = default;
  };
  auto keyOf = [](uint32_t n) {
    return Key{7 + n % 3, static_cast<uint16_t>(n / 6 % 700), n / 3 % 2 ? 0xFF000000u : 0xFF0000FFu};
  };
  std::list<Key> model;  // most recent first
  uint32_t state = 1;
  for (int step = 1; step <= 6000; ++step) {
    state = state * 1664525u + 1013904223u;
    const Key key = keyOf(state >> 20);  // 4096 draws' worth of keys
    cache.DrawGlyph(*page, key.font, key.glyph, key.color, *outline);
    model.remove(key);
    model.push_front(key);
    if (model.size() > RxGlyphCacheMgr::kCapacity) model.pop_back();
    if (step % 500 != 0) continue;
    SCOPED_TRACE(step);
    ASSERT_EQ(cache.GetEntryCount(), model.size());
    int missing = 0, extra = 0;
    for (const Key& k : model) missing += !cache.Contains(k.font, k.glyph, k.color);
    for (uint32_t n = 0; n < 4096; ++n) {
      const Key k = keyOf(n);
      extra += cache.Contains(k.font, k.glyph, k.color) && std::find(model.begin(), model.end(), k) == model.end();
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(extra, 0);
  }
}

TEST_F(RxTextDrawingTest, CachedGlyphsOfARunArePaintedAsOneOperation) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 10);
  // Two overlapping squares per glyph pair: glyph 1 at the pen, glyph 2
  // reaching back over it.
  SetOutline(font, 1, Square(0, -8, 8, 0));
  SetOutline(font, 2, Square(-4, -8, 4, 0));
  struct Case {
    const char* name;
    double alpha;
    bool shadow;
    int overlap;   // alpha where the squares overlap
    int single;    // alpha where only one square lies
    int shadowAt;  // alpha below the run, in the shadow
  };
  const Case cases[] = {
      {"opaque", 1, false, 255, 255, 0},
      // One composite: the overlap is not drawn twice over.
      {"half alpha", 0.5, false, 128, 128, 0},
      {"shadow", 1, true, 255, 255, 255},
  };
  for (const Case& c : cases) {
    RxGlyphCacheMgr::Instance().Clear();
    RefPtr<GraphicsContext> page = Page();
    page->SetAlpha(c.alpha);
    if (c.shadow) page->SetShadowWithColor(platform::Size{0, -10}, 0, platform::Color(0, 0, 1, 1));
    Draw(*page, font.get(), RxFloatPoint(10, 30), {1, 2, 1}, {4, 8, 8});
    EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), 2u) << c.name;
    EXPECT_NEAR(AlphaAt(*page, 12, 26), c.overlap, 1) << c.name;  // glyphs 1 and 2
    EXPECT_NEAR(AlphaAt(*page, 24, 26), c.single, 1) << c.name;   // the last glyph 1
    EXPECT_NEAR(AlphaAt(*page, 12, 36), c.shadowAt, 1) << c.name;
    EXPECT_EQ(AlphaAt(*page, 31, 26), 0) << c.name;
  }
  // The same run glyph by glyph gives the same opaque pixels.
  RxGlyphCacheMgr::Instance().Clear();
  RefPtr<GraphicsContext> batched = Page();
  Draw(*batched, font.get(), RxFloatPoint(10, 30), {1, 2, 1}, {4, 8, 8});
  RefPtr<GraphicsContext> single = Page();
  const std::vector<uint8_t> one = Square(0, -8, 8, 0), two = Square(-4, -8, 4, 0);
  RefPtr<platform::Path> p1 = RxFontCG::DecodeOutline(one.data(), one.size());
  RefPtr<platform::Path> p2 = RxFontCG::DecodeOutline(two.data(), two.size());
  single->SetFillColor(platform::Color(1, 0, 0, 1));
  for (const auto& [x, path] : std::vector<std::pair<double, RefPtr<platform::Path>>>{{10, p1}, {14, p2}, {22, p1}}) {
    single->TranslateCTM(x, 30);
    RxGlyphCacheMgr::Instance().DrawGlyph(*single, font->GetFontSerial(), x == 14 ? 2 : 1, 0xFFFF0000u, *path);
    single->TranslateCTM(-x, -30);
  }
  for (int y = 0; y < single->Height(); ++y)
    for (int x = 0; x < single->Width(); ++x) ASSERT_EQ(PixelAt(*batched, x, y), PixelAt(*single, x, y)) << x << "," << y;
}

// A page's bytes, for comparing two drawings.
std::vector<uint8_t> BytesOf(GraphicsContext& page) {
  const uint8_t* data = page.BitmapData();
  return std::vector<uint8_t>(data, data + page.BytesPerRow() * static_cast<size_t>(page.Height()));
}

TEST_F(RxTextDrawingTest, AlternatingFontsSizesAndColoursDrawAsDrawnFresh) {
  ScreenScale scale(1);
  // Three fonts with the same glyph ids: two sizes of one face and another
  // face at the first size.
  SmartPointer<RxFontCG> small = MakeFont(40, 10), large = MakeFont(41, 20), other = MakeFont(42, 10);
  SetOutline(small, 1, Square(0, -8, 8, 0));
  SetOutline(small, 2, Square(1, -4, 3, 0));
  SetOutline(large, 1, Square(0, -16, 16, 0));
  SetOutline(large, 2, Square(2, -8, 6, 0));
  SetOutline(other, 1, Square(2, -6, 6, -2));
  SetOutline(other, 2, Square(0, -8, 8, -7));
  struct Step {
    RxFontCG* font;
    uint32_t color;
  };
  const Step steps[] = {{small.get(), 0xFFFF0000u}, {large.get(), 0xFFFF0000u}, {small.get(), 0xFF0000FFu},
                        {other.get(), 0xFFFF0000u}, {large.get(), 0xFF0000FFu}, {small.get(), 0xFFFF0000u},
                        {other.get(), 0xFF0000FFu}, {large.get(), 0xFFFF0000u}};
  auto draw = [&](const Step& step) {
    RefPtr<GraphicsContext> page = Page();
    Draw(*page, step.font, RxFloatPoint(6, 30), {1, 2, 1, 2}, {17, 17, 17, 17}, 1, step.color);
    return BytesOf(*page);
  };
  std::vector<std::vector<uint8_t>> fresh;
  for (const Step& step : steps) {
    RxGlyphCacheMgr::Instance().Clear();
    fresh.push_back(draw(step));
  }
  // Now one after another through the same cache, twice round.
  RxGlyphCacheMgr::Instance().Clear();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(steps); ++i) {
      EXPECT_TRUE(draw(steps[i]) == fresh[i]) << "step " << i << ", round " << round;
    }
  }
  EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), 12u);  // 3 fonts x 2 glyphs x 2 colours
}

// A run of cached outline glyphs drawn with resampled copies or without them.
class ResampledRun {
 public:
  explicit ResampledRun(bool on) { RxGlyphCacheMgr::SetResampledLayersForTesting(on); }
  ~ResampledRun() { RxGlyphCacheMgr::SetResampledLayersForTesting(true); }
};

TEST_F(RxTextDrawingTest, GlyphsBetweenPixelsPaintTheBytesOfResamplingInTheRun) {
  enum State { kPlain, kAlpha, kShadow, kClip, kClipOffGrid, kNearest, kAliased, kTranslucent };
  struct Case {
    const char* name;
    double screen;
    RxFloatPoint pen;
    float advance;
    State state;
  };
  const Case cases[] = {
      {"quarter pixels", 1, {10.25f, 30}, 6.25f, kPlain},
      {"thirds down and across", 1, {10 + 1 / 3.0f, 30 + 2 / 7.0f}, 6.4f, kPlain},
      {"half pixels at 2", 2, {10.25f, 30.25f}, 6.25f, kPlain},
      {"arbitrary at 2", 2, {10.37f, 29.61f}, 5.83f, kPlain},
      {"whole pixels mixed in", 1, {10, 30}, 6.5f, kPlain},
      {"over the page's corner", 1, {-2.75f, 5.5f}, 6.25f, kPlain},
      // One glyph's layer lands on whole pixels one to one, the other's not.
      {"a scale of one and a half", 1.5, {10.25f, 30.5f}, 6.25f, kPlain},
      {"alpha", 1, {10.3f, 30.6f}, 6.1f, kAlpha},
      {"shadow", 2, {10.3f, 30.6f}, 6.1f, kShadow},
      {"whole-pixel clip", 1, {10.3f, 30.6f}, 6.1f, kClip},
      {"clip off the grid", 1, {10.3f, 30.6f}, 6.1f, kClipOffGrid},
      {"nearest neighbour", 1, {10.3f, 30.6f}, 6.1f, kNearest},
      {"no antialiasing", 2, {10.3f, 30.6f}, 6.1f, kAliased},
      {"translucent colour", 1, {10.3f, 30.6f}, 6.1f, kTranslucent},
  };
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScale scale(c.screen);
    RxGlyphCacheMgr::Instance().Clear();
    SmartPointer<RxFontCG> font = MakeFont(++id, 10);
    // Edges between pixels, and glyphs that overlap their neighbours.
    SetOutline(font, 1, Square(0.3f, -7.6f, 7.2f, 0));
    SetOutline(font, 2, Square(-1.5f, -5.25f, 3.7f, 0.4f));
    const uint32_t color = c.state == kTranslucent ? 0x9933AA55u : 0xFF3366CCu;
    auto draw = [&](bool resampled) {
      ResampledRun way(resampled);
      RefPtr<GraphicsContext> page = Page(static_cast<int>(64 * c.screen), static_cast<int>(48 * c.screen));
      page->ScaleCTM(c.screen, c.screen);
      if (c.state == kAlpha) page->SetAlpha(0.6);
      if (c.state == kShadow) page->SetShadowWithColor(platform::Size{2, -2}, 1, platform::Color(1, 0, 0, 0.5));
      if (c.state == kClip) page->ClipToRect(platform::Rect(14, 20, 30, 12));
      if (c.state == kClipOffGrid) page->ClipToRect(platform::Rect(14.3, 20.6, 30, 12));
      if (c.state == kNearest) page->SetInterpolationQuality(platform::InterpolationQuality::kNone);
      if (c.state == kAliased) page->SetShouldAntialias(false);
      Draw(*page, font.get(), c.pen, {1, 2, 1, 2, 2, 1}, std::vector<float>(6, c.advance), 1, color);
      return BytesOf(*page);
    };
    const std::vector<uint8_t> resampledInTheRun = draw(false);
    // Drawn twice: once making the copies, once finding them.
    for (int round = 0; round < 2; ++round) EXPECT_TRUE(draw(true) == resampledInTheRun) << "round " << round;
    EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), 2u);
    // Copies serve only where pixman paints the run.
    const bool copied = c.state != kAlpha && c.state != kShadow && c.state != kClipOffGrid;
    EXPECT_EQ(RxGlyphCacheMgr::Instance().GetResampledCount() > 0, copied);
  }
}

TEST_F(RxTextDrawingTest, LayersPlacedOnPixelsPaintWhatTheContextPaintsThemAs) {
  // How the page is drawn on beyond the screen scale.
  enum Transform { kNone, kFraction, kRotated, kSkewed, kFlipped, kScaled, kNearlyOne, kClipOffGrid, kBottomUp };
  struct Case {
    const char* name;
    double screen;
    Transform transform;
    platform::Point origin;
    bool exact;  // every glyph painted without Cairo
  };
  const Case cases[] = {
      {"whole pixels", 1, kNone, {10, 30}, true},
      {"whole pixels at 2", 2, kNone, {10.5, 30}, true},
      {"between pixels", 1, kNone, {10.25, 30.5}, true},
      {"between pixels at 2", 2, kNone, {10.37, 29.61}, true},
      {"between pixels by the CTM", 1, kFraction, {10, 30}, true},
      {"over the page's corner", 1, kNone, {-2.75, 5.5}, true},
      {"an upright bottom-up page", 2, kBottomUp, {10.25, 30}, true},
      // Layers that do not land on device pixels one to one.
      {"whole pixels at one and a half", 1.5, kNone, {10, 30}, false},
      {"between pixels at one and a half", 1.5, kNone, {10.25, 30.5}, false},
      {"rotated", 1, kRotated, {10, 30}, false},
      {"skewed", 2, kSkewed, {10, 30}, false},
      // Turned over: the context places the layers itself, rows reversed.
      {"flipped", 1, kFlipped, {10, 30}, true},
      {"flipped between pixels", 1, kFlipped, {10.25, 30}, false},
      {"scaled past the screen", 1, kScaled, {10, 20}, false},
      {"all but one to one", 2, kNearlyOne, {10, 30}, false},
      // A state pixman cannot paint.
      {"clip off the grid", 1, kClipOffGrid, {10.25, 30.5}, false},
  };
  // Boxes of 8 x 8, 7 x 8 and 8 x 7 units: at a scale of one and a half
  // only the first lands on device pixels one to one.
  const std::vector<uint8_t> outlines[] = {Square(0.3f, -7.6f, 7.2f, 0), Square(-1.5f, -5.6f, 4.7f, 1.2f),
                                           Square(0.3f, -7.6f, 7.2f, -1.2f)};
  std::vector<RefPtr<platform::Path>> paths;
  for (const std::vector<uint8_t>& outline : outlines)
    paths.push_back(RxFontCG::DecodeOutline(outline.data(), outline.size()));
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScale scale(c.screen);
    cache.Clear();
    // Overlapping glyphs, one at a time or as one run, in a translucent
    // colour.
    const RxGlyphCacheMgr::PlacedGlyph run[] = {{1, c.origin, paths[0].get()},
                                                {2, {c.origin.x + 4, c.origin.y + 2}, paths[1].get()},
                                                {3, {c.origin.x + 10, c.origin.y}, paths[2].get()},
                                                {1, {c.origin.x + 14, c.origin.y}, paths[0].get()}};
    auto draw = [&](GraphicsContext::ExactPaintingForTesting way, bool asRun) {
      GraphicsContext::SetExactPaintingForTesting(way);
      const auto origin =
          c.transform == kBottomUp ? platform::ContextOrigin::kBottomUp : platform::ContextOrigin::kTopDown;
      RefPtr<GraphicsContext> page =
          GraphicsContext::CreateBitmap(static_cast<int>(64 * c.screen), static_cast<int>(48 * c.screen),
                                        platform::PixelFormat::kPremultipliedBGRA, origin);
      if (c.transform == kBottomUp) {
        page->TranslateCTM(0, page->Height());
        page->ScaleCTM(1, -1);
      }
      page->ScaleCTM(c.screen, c.screen);
      switch (c.transform) {
        case kFraction: page->TranslateCTM(0.25, 0.5); break;
        case kRotated: page->RotateCTM(0.1); break;
        case kSkewed: page->ConcatCTM(platform::AffineTransform(1, 0, 0.2, 1, 0, 0)); break;
        case kFlipped: page->TranslateCTM(0, 48); page->ScaleCTM(1, -1); break;
        case kScaled: page->ScaleCTM(1.5, 1.5); break;
        case kNearlyOne: page->ScaleCTM(1.001, 1); break;
        case kClipOffGrid: page->ClipToRect(platform::Rect(12.3, 20.6, 30, 12)); break;
        default: break;
      }
      if (asRun) {
        cache.DrawGlyphs(*page, 7, 0x9933AA55u, run, std::size(run));
      } else {
        for (const auto& g : run) cache.DrawGlyph(*page, 7, g.glyph, 0x9933AA55u, *g.outline, g.position);
      }
      GraphicsContext::SetExactPaintingForTesting(GraphicsContext::ExactPaintingForTesting::kAuto);
      return BytesOf(*page);
    };
    for (bool asRun : {false, true}) {
      SCOPED_TRACE(asRun ? "as a run" : "one at a time");
      // Cairo painting every layer where the context places it itself.
      const std::vector<uint8_t> placedByTheContext = draw(GraphicsContext::ExactPaintingForTesting::kCairo, asRun);
      // Twice: making the copies between pixels, then finding them.
      for (int round = 0; round < 2; ++round) {
        const std::vector<uint8_t> painted = draw(GraphicsContext::ExactPaintingForTesting::kAuto, asRun);
        EXPECT_TRUE(painted == placedByTheContext) << "round " << round;
        EXPECT_TRUE(painted != BytesOf(*Page(static_cast<int>(64 * c.screen), static_cast<int>(48 * c.screen))));
        EXPECT_EQ(draw(GraphicsContext::ExactPaintingForTesting::kExactOnly, asRun) == painted, c.exact);
      }
    }
  }
}

TEST_F(RxTextDrawingTest, ResampledCopiesAreKeptPerFractionAndBounded) {
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  {
    ScreenScale scale(1);
    cache.Clear();
    const std::vector<uint8_t> square = Square(0.3f, -7.6f, 7.2f, 0), moved = Square(2.6f, -5.2f, 9.1f, 0);
    RefPtr<platform::Path> outline = RxFontCG::DecodeOutline(square.data(), square.size());
    struct Drawing {
      uint64_t font;
      const platform::Path* outline;
      platform::Point pen;
      platform::InterpolationQuality quality = platform::InterpolationQuality::kDefault;
      bool antialias = true;
    };
    // The page the cache paints glyph 1 on, and the same without copies.
    auto draw = [&](const Drawing& d) {
      std::vector<uint8_t> bytes[2];
      for (bool resampled : {false, true}) {
        ResampledRun way(resampled);
        RefPtr<GraphicsContext> page = Page();
        page->SetFillColor(platform::Color(0.2, 0.4, 0.8, 1));
        page->SetInterpolationQuality(d.quality);
        page->SetShouldAntialias(d.antialias);
        const RxGlyphCacheMgr::PlacedGlyph glyph{1, d.pen, d.outline};
        cache.DrawGlyphs(*page, d.font, 0xFF3366CCu, &glyph, 1);
        bytes[resampled] = BytesOf(*page);
      }
      EXPECT_TRUE(bytes[0] == bytes[1]);
    };
    // What each drawing adds to the copies kept.
    struct Step {
      const char* name;
      Drawing drawing;
      size_t copies;
    };
    const Step steps[] = {
        {"a fraction", {7, outline.get(), {10.25, 30.5}}, 1},
        {"whole pixels further", {7, outline.get(), {13.25, 35.5}}, 1},
        {"whole pixels", {7, outline.get(), {13, 35}}, 1},
        {"another fraction across", {7, outline.get(), {10.5, 30.5}}, 2},
        {"another fraction down", {7, outline.get(), {10.25, 30.75}}, 3},
        {"another interpolation", {7, outline.get(), {10.25, 30.5}, platform::InterpolationQuality::kNone}, 4},
        {"no antialiasing", {7, outline.get(), {10.25, 30.5}, platform::InterpolationQuality::kDefault, false}, 5},
        {"another font", {8, outline.get(), {10.25, 30.5}}, 6},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      draw(step.drawing);
      EXPECT_EQ(cache.GetResampledCount(), step.copies);
    }
    // Past the bound of one glyph the least recently used copy goes.
    for (int i = 0; i < 20; ++i) draw({7, outline.get(), {10 + 0.04 * (i + 1), 30}});
    EXPECT_EQ(cache.GetResampledCount(), RxGlyphCacheMgr::kResampledPerGlyph + 1);
    // A replaced outline takes its copies with it, and is painted anew.
    RefPtr<platform::Path> replaced = RxFontCG::DecodeOutline(moved.data(), moved.size());
    draw({7, replaced.get(), {10.25, 30.5}});
    EXPECT_EQ(cache.GetResampledCount(), 2u);
    cache.Clear();
    EXPECT_EQ(cache.GetResampledCount(), 0u);
    EXPECT_EQ(cache.GetResampledBytes(), 0u);
  }
  // A run of more glyphs than the cache holds, each between pixels: copies
  // stay within the byte budget, go with evicted entries, and every glyph is
  // painted.
  ScreenScale scale(2);
  SmartPointer<RxFontCG> font = MakeFont(42, 16);
  constexpr int kGlyphs = static_cast<int>(RxGlyphCacheMgr::kCapacity) + 100;
  constexpr int kColumns = 40;
  const std::vector<uint8_t> square = Square(0, -16, 16, 0);
  GlyphGrid grid;
  MakeGlyphGrid(grid, font, 0, kGlyphs, kColumns, 20, {2.25, 18.75}, square);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RefPtr<GraphicsContext> page = Page(2 * (20 * kColumns + 4), 2 * (20 * (kGlyphs / kColumns + 1) + 4));
    page->ScaleCTM(2, 2);
    page->SetFillColor(platform::Color(0, 0, 0, 1));
    RxTextDrawing::DrawGlyphs(*page, *m_recorder, grid.run);
    EXPECT_LE(cache.GetResampledBytes(), RxGlyphCacheMgr::kResampledBytes);
    EXPECT_GT(cache.GetResampledCount(), 0u);
    EXPECT_LT(cache.GetResampledCount(), cache.GetEntryCount());
    int missing = 0;
    for (int g = 0; g < kGlyphs; ++g)
      missing += AlphaAt(*page, 2 * (10 + 20 * (g % kColumns)), 2 * (10 + 20 * (g / kColumns))) != 255;
    EXPECT_EQ(missing, 0);
  }
  // Evicting entries takes their copies: a run of fewer glyphs on whole
  // pixels keeps only what the entries left still hold.
  MakeGlyphGrid(grid, font, kGlyphs, static_cast<int>(RxGlyphCacheMgr::kCapacity), kColumns, 20, {2, 18}, square);
  RefPtr<GraphicsContext> page = Page(2 * (20 * kColumns + 4), 2 * (20 * (kGlyphs / kColumns + 1) + 4));
  page->ScaleCTM(2, 2);
  RxTextDrawing::DrawGlyphs(*page, *m_recorder, grid.run);
  EXPECT_EQ(cache.GetResampledCount(), 0u);
  EXPECT_EQ(cache.GetResampledBytes(), 0u);
}

TEST_F(RxTextDrawingTest, ARunNeedingMoreCopiesThanTheBudgetHoldsNoMore) {
  // 16-unit glyphs at a screen scale of 8 make copies of 129 x 129 pixels:
  // 96 placements between pixels need half as many again as the budget holds.
  struct Case {
    const char* name;
    double screen;
    int glyphs;      // distinct glyphs, each placed at fractions of its own
    uint32_t color;
    bool clip;
    bool mixed;      // every other glyph one unit narrower
  };
  const Case cases[] = {
      {"distinct glyphs", 8, 96, 0xFF3366CCu, false, false},
      {"few glyphs at many fractions", 8, 4, 0xFF3366CCu, false, false},
      {"translucent colour under a whole-pixel clip", 8, 12, 0x9933AA55u, true, false},
      // Narrower layers do not land on device pixels one to one: the run goes
      // through Cairo.
      {"some layers not one to one", 11.5, 12, 0xFF3366CCu, false, true},
  };
  constexpr int kPlacements = 96;
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  const std::vector<uint8_t> wide = Square(0.3f, -15.6f, 15.2f, 0), narrow = Square(0.3f, -14.6f, 14.2f, 0);
  RefPtr<platform::Path> outlines[] = {RxFontCG::DecodeOutline(wide.data(), wide.size()),
                                       RxFontCG::DecodeOutline(narrow.data(), narrow.size())};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScale scale(c.screen);
    std::vector<RxGlyphCacheMgr::PlacedGlyph> run;
    for (int k = 0; k < kPlacements; ++k) {
      const int g = k % c.glyphs;
      run.push_back({static_cast<uint16_t>(g),
                     {2 + 3 * (k % 12) + 0.0101 * k, 18 + 2 * (k / 12) + 0.0071 * k},
                     outlines[c.mixed && g % 2].get()});
    }
    auto draw = [&](bool resampled) {
      ResampledRun way(resampled);
      RefPtr<GraphicsContext> page = Page(static_cast<int>(64 * c.screen), static_cast<int>(48 * c.screen));
      page->ScaleCTM(c.screen, c.screen);
      if (c.clip) page->ClipToRect(platform::Rect(5, 10, 30, 30));
      cache.DrawGlyphs(*page, 7, c.color, run.data(), run.size());
      return BytesOf(*page);
    };
    cache.Clear();
    const std::vector<uint8_t> resampledInTheRun = draw(false);
    // Drawn twice: making the copies, then finding those kept.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(draw(true) == resampledInTheRun) << "round " << round;
      EXPECT_GT(cache.GetResampledCount(), 0u);
      EXPECT_LE(cache.GetResampledBytesPeak(), RxGlyphCacheMgr::kResampledBytes);
    }
  }
}

TEST_F(RxTextDrawingTest, ARunEvictingWhatItPlacedHoldsNoMoreThanTheBound) {
  // 64-unit glyphs have layers of 16 KiB at a screen scale of 1 and 64 KiB
  // at 2: a run of more distinct glyphs than the cache holds evicts its own
  // first glyphs, and these layouts would hold several times the bound of
  // evicted layers until the run is painted.
  enum Clip { kNoClip, kWholePixels, kOffTheGrid };
  struct Case {
    const char* name;
    double screen;
    int glyphs;     // distinct glyphs, placed in turn
    int again;      // then the first of them again, evicted by now
    platform::Point shift;
    uint32_t color;
    Clip clip;
    bool holds;  // evicted layers are held at all (between pixels the copies' bound paints first)
  };
  constexpr int kCapacity = static_cast<int>(RxGlyphCacheMgr::kCapacity);
  const Case cases[] = {
      {"whole pixels", 1, kCapacity + 400, 0, {0, 0}, 0xFF3366CCu, kNoClip, true},
      {"translucent, overlapping, clipped", 1, kCapacity + 400, 0, {0, 0}, 0x9933AA55u, kWholePixels, true},
      {"between pixels", 1, kCapacity + 400, 0, {0.25, 0.5}, 0x9933AA55u, kNoClip, false},
      {"glyphs seen again at 2", 2, kCapacity + 100, 300, {0, 0}, 0x9933AA55u, kNoClip, true},
      {"through Cairo", 1, kCapacity + 400, 0, {0, 0}, 0xFF3366CCu, kOffTheGrid, true},
  };
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  const std::vector<uint8_t> square = Square(0.3f, -63.6f, 63.2f, 0);
  RefPtr<platform::Path> outline = RxFontCG::DecodeOutline(square.data(), square.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScale scale(c.screen);
    // Glyphs over one another all across a small page.
    std::vector<RxGlyphCacheMgr::PlacedGlyph> run;
    for (int k = 0; k < c.glyphs + c.again; ++k) {
      const int g = k % c.glyphs;
      run.push_back(
          {static_cast<uint16_t>(g), {c.shift.x + (7 * k) % 150, c.shift.y + 64 + (11 * k) % 100}, outline.get()});
    }
    auto page = [&] {
      RefPtr<GraphicsContext> p = Page(static_cast<int>(220 * c.screen), static_cast<int>(170 * c.screen));
      p->ScaleCTM(c.screen, c.screen);
      if (c.clip == kWholePixels) p->ClipToRect(platform::Rect(5, 10, 180, 140));
      if (c.clip == kOffTheGrid) p->ClipToRect(platform::Rect(5.3, 10, 180, 140));
      return p;
    };
    // Each glyph painted as a run of its own, which holds nothing.
    cache.Clear();
    RefPtr<GraphicsContext> oneByOne = page();
    for (const auto& glyph : run) cache.DrawGlyphs(*oneByOne, 7, c.color, &glyph, 1);
    EXPECT_EQ(cache.GetEvictedBytesPeak(), 0u);
    cache.Clear();
    // Twice: on an empty cache, then on the last glyphs of the first.
    for (int round = 0; round < 2; ++round) {
      RefPtr<GraphicsContext> painted = page();
      cache.DrawGlyphs(*painted, 7, c.color, run.data(), run.size());
      EXPECT_TRUE(BytesOf(*painted) == BytesOf(*oneByOne)) << "round " << round;
      EXPECT_EQ(cache.GetEvictedBytesPeak() > 0, c.holds);
      EXPECT_LE(cache.GetEvictedBytesPeak(), RxGlyphCacheMgr::kEvictedBytes);
      EXPECT_LE(cache.GetResampledBytesPeak(), RxGlyphCacheMgr::kResampledBytes);
      EXPECT_EQ(cache.GetEntryCount(), RxGlyphCacheMgr::kCapacity);
    }
  }
}

TEST_F(RxTextDrawingTest, AReplacedOutlineIsDrawnAnew) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 10);
  SetOutline(font, 1, Square(0, -8, 8, 0));
  RefPtr<GraphicsContext> page = Page();
  Draw(*page, font.get(), RxFloatPoint(10, 30), {1}, {10});
  EXPECT_EQ(AlphaAt(*page, 14, 26), 255);
  // The server sends glyph 1 again, now a square further right.
  SetOutline(font, 1, Square(20, -8, 28, 0));
  page = Page();
  Draw(*page, font.get(), RxFloatPoint(10, 30), {1}, {10});
  EXPECT_EQ(AlphaAt(*page, 34, 26), 255);
  EXPECT_EQ(AlphaAt(*page, 14, 26), 0);
  EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), 1u);
}

TEST_F(RxTextDrawingTest, ARunLongerThanTheCacheDrawsEveryGlyph) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 4);
  // Distinct glyphs past the capacity, each a 2 x 2 square, placed on a grid
  // of 5 units by their offsets.
  constexpr int kGlyphs = static_cast<int>(RxGlyphCacheMgr::kCapacity) + 100;
  constexpr int kColumns = 40;
  GlyphGrid grid;
  MakeGlyphGrid(grid, font, 0, kGlyphs, kColumns, 5, {2, 4}, Square(0, -2, 2, 0));
  // Twice: the second run finds the first glyphs evicted by the last ones
  // and evicts again what it is still to paint.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RefPtr<GraphicsContext> page = Page(5 * kColumns + 4, 5 * (kGlyphs / kColumns + 1) + 4);
    page->SetFillColor(platform::Color(0, 0, 0, 1));
    RxTextDrawing::DrawGlyphs(*page, *m_recorder, grid.run);
    EXPECT_EQ(RxGlyphCacheMgr::Instance().GetEntryCount(), RxGlyphCacheMgr::kCapacity);
    int missing = 0;
    for (int g = 0; g < kGlyphs; ++g) missing += AlphaAt(*page, 3 + 5 * (g % kColumns), 3 + 5 * (g / kColumns)) != 255;
    EXPECT_EQ(missing, 0);
  }
}

TEST_F(RxTextDrawingTest, AReusedFontIdNeverGetsAnEarlierFontsLayers) {
  ScreenScale scale(1);
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxFontCG> first = MakeFont(40, 10);
  SetOutline(first, 1, Square(0, -8, 8, 0));
  Draw(*page, first.get(), RxFloatPoint(10, 30), {1}, {10});
  // A new session reuses id 40 for a font whose glyph 1 differs.
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_fontDir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  ASSERT_TRUE(m_rep->DeleteRemote(40));
  ASSERT_TRUE(DrainSharedRunner());
  SmartPointer<RxFontCG> second = MakeFont(40, 10);
  ASSERT_NE(second.get(), first.get());
  SetOutline(second, 1, Square(20, -8, 28, 0));
  Draw(*page, second.get(), RxFloatPoint(10, 50), {1}, {10});
  EXPECT_EQ(AlphaAt(*page, 34, 46), 255);
  EXPECT_EQ(AlphaAt(*page, 14, 46), 0);
}

TEST_F(RxTextDrawingTest, EngineFontsAreRasterisedAtTheDeviceScale) {
  ScreenScale scale(2);
  SmartPointer<RxFontCG> font = MakeFont(40, 12, "Sans.ttf");
  RefPtr<GraphicsContext> page = Page(128, 128);
  page->ScaleCTM(2, 2);
  Draw(*page, font.get(), RxFloatPoint(10, 40), {kGlyphH}, {10}, 1, 0xFF000000u);
  RxFaceInfo* face = m_context->GetFontEngine()->GetFaceInfo("Sans.ttf");
  ASSERT_TRUE(face);
  EXPECT_TRUE(RxFontEngineGlyphImageMaskCache::Instance()->ContainsForTesting({face->faceId, kGlyphH, 24, 0}));
  // The H stands on the baseline at y 40 (device row 80), its stems just
  // right of x 10 (device column 20).
  int ink = 0;
  for (int y = 62; y < 80; ++y) {
    for (int x = 20; x < 40; ++x) ink += AlphaAt(*page, x, y) > 128;
  }
  EXPECT_GT(ink, 40);
  int below = 0;
  for (int x = 0; x < 128; ++x) below += AlphaAt(*page, x, 82) > 0;
  EXPECT_EQ(below, 0);
  EXPECT_TRUE(m_recorder->GetDynamicRenderInfo().empty());
}

// A filled run of engine glyphs is painted in one call; it must give the
// bytes of painting each glyph's mask in turn under the CTM moved to it, as
// the run was drawn before: on whole pixels and between them, at one and two
// pixels a unit, with offsets, under alpha, a shadow and a clip. Those on
// whole pixels without a shadow are painted by pixman alone.
TEST_F(RxTextDrawingTest, FilledEngineRunsPaintTheBytesOfGlyphByGlyphMasks) {
  struct Case {
    const char* name;
    double screen;
    float advance;
    bool offsets;
    int state;   // 0 nothing, 1 alpha 0.6, 2 a shadow, 3 a whole-pixel clip, 4 a clip off the grid
    bool exact;  // painted without Cairo
  };
  const Case cases[] = {
      {"whole pixels", 1, 9, false, 0, true},       {"whole pixels at 2", 2, 9, false, 0, true},
      {"half pixels at 2", 2, 8.5f, false, 0, true}, {"between pixels", 1, 9.3f, false, 0, false},
      {"between pixels at 2", 2, 8.75f, false, 0, false}, {"offsets", 2, 9, true, 0, true},
      {"alpha", 2, 9, false, 1, true},              {"shadow", 1, 9, false, 2, false},
      {"clipped", 2, 9, false, 3, true},            {"clipped off the grid", 2, 9.3f, false, 4, false},
  };
  const std::vector<uint16_t> glyphs = {kGlyphH, 72, 73, 74, 75, 36, kGlyphH, 80};
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenScale scale(c.screen);
    RxFontEngineGlyphImageMaskCache::Instance()->ClearForTesting();
    SmartPointer<RxFontCG> font = MakeFont(++id, 12, "Sans.ttf");
    RxFontEngineMultiThread* engine = m_context->GetFontEngine();
    RxFaceInfo* face = engine->GetFaceInfo("Sans.ttf");
    ASSERT_TRUE(face);
    const std::vector<float> advances(glyphs.size(), c.advance);
    std::vector<RxFloatPoint> offsets;
    for (size_t i = 0; i < glyphs.size(); ++i) offsets.emplace_back(0.5f * static_cast<float>(i), i % 2 ? -3.0f : 2.0f);
    auto page = [&] {
      RefPtr<GraphicsContext> p = Page(static_cast<int>(128 * c.screen), static_cast<int>(48 * c.screen));
      p->ScaleCTM(c.screen, c.screen);
      p->SetFillColor(platform::Color(0.2, 0.4, 0.9, 0.8));
      if (c.state == 1) p->SetAlpha(0.6);
      if (c.state == 2) p->SetShadowWithColor(platform::Size{2, -2}, 1, platform::Color(1, 0, 0, 0.5));
      if (c.state == 3) p->ClipToRect(platform::Rect(12, 8, 60, 30));
      if (c.state == 4) p->ClipToRect(platform::Rect(12.3, 8, 60, 30));
      return p;
    };
    RxTextDrawing::GlyphRun glyphRun;
    glyphRun.font = font.get();
    glyphRun.pen = {6, 30};
    glyphRun.count = static_cast<int>(glyphs.size());
    glyphRun.glyphs = glyphs.data();
    glyphRun.advances = advances.data();
    glyphRun.offsets = c.offsets ? offsets.data() : nullptr;
    auto drawRun = [&](GraphicsContext::ExactPaintingForTesting way) {
      GraphicsContext::SetExactPaintingForTesting(way);
      RefPtr<GraphicsContext> p = page();
      RxTextDrawing::DrawGlyphs(*p, *m_recorder, glyphRun);
      GraphicsContext::SetExactPaintingForTesting(GraphicsContext::ExactPaintingForTesting::kAuto);
      return BytesOf(*p);
    };
    const std::vector<uint8_t> run = drawRun(GraphicsContext::ExactPaintingForTesting::kAuto);
    // The same glyphs one by one.
    RefPtr<GraphicsContext> single = page();
    const uint32_t pixels = static_cast<uint32_t>(c.screen * 12);
    if (!engine->OpenFace(face, pixels, false, false)) {
      ADD_FAILURE() << "the face does not open";
      continue;
    }
    single->SaveGState();
    single->SetShouldAntialias(true);
    double x = glyphRun.pen.x;
    for (size_t i = 0; i < glyphs.size(); ++i) {
      const double gx = x + (c.offsets ? offsets[i].x : 0), gy = glyphRun.pen.y + (c.offsets ? offsets[i].y : 0);
      single->TranslateCTM(gx, gy);
      SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> image =
          RxFontEngineGlyphImageMaskCache::Instance()->GetGlyphImage(engine, face, glyphs[i], pixels, false, false);
      if (image && image->GetMask()) {
        single->ScaleCTM(1 / c.screen, -1 / c.screen);
        single->DrawImage(image->GetRect(), *image->GetMask());
        single->ScaleCTM(c.screen, -c.screen);
      }
      single->TranslateCTM(-gx, -gy);
      x += advances[i];
    }
    single->RestoreGState();
    engine->CloseFace();
    EXPECT_TRUE(run == BytesOf(*single));
    EXPECT_TRUE(run != BytesOf(*page()));
    // Where pixman paints the run alone, it paints all of it.
    EXPECT_EQ(drawRun(GraphicsContext::ExactPaintingForTesting::kExactOnly) == run, c.exact);
  }
}

TEST_F(RxTextDrawingTest, UnopenableFacesFallBackToOutlines) {
  ScreenScale scale(1);
  ASSERT_EQ(symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", (m_fontDir.path() + "/link.ttf").c_str()), 0);
  m_context->Uninit();
  m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_fontDir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  uint32_t id = 40;
  for (const char* name : {"missing.ttf", "../Sans.ttf", "link.ttf"}) {
    SCOPED_TRACE(name);
    SmartPointer<RxFontCG> font = MakeFont(++id, 10, name);
    SetOutline(font, 1, Square(0, -8, 8, 0));
    RefPtr<GraphicsContext> page = Page();
    Draw(*page, font.get(), RxFloatPoint(10, 30), {1}, {10});
    EXPECT_EQ(AlphaAt(*page, 14, 26), 255);
  }
}

TEST_F(RxTextDrawingTest, FallbackTextSplitsByCoveringFont) {
  RefPtr<platform::Font> base = platform::Font::CreateWithName("Helvetica", 12);
  ASSERT_TRUE(base);
  const std::u16string text = platform::Utf8ToUtf16("a\u2603b");
  std::vector<RxTextDrawing::FallbackRun> runs = RxTextDrawing::SplitFallbackRuns(*base, text, 3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].font->FullName(), base->FullName());
  EXPECT_NE(runs[1].font->FullName(), base->FullName());
  EXPECT_EQ(runs[2].font->FullName(), base->FullName());
  EXPECT_EQ(runs[1].characters, std::vector<int>{1});
  EXPECT_EQ(runs[2].units, std::vector<size_t>{2});
}

TEST_F(RxTextDrawingTest, FallbackTextUnderFakeItalicIsSheared) {
  ScreenScale scale(1);
  uint32_t id = 40;
  // How far right the ink of an "l" sits at its top compared with its foot.
  auto slant = [&](int32_t flags) {
    SmartPointer<RxFontCG> font = MakeFont(++id, 40, "", flags);
    RefPtr<GraphicsContext> page = Page(64, 64);
    const float advances[] = {20};
    RxTextDrawing::DrawFallbackText(*page, font.get(), {20, 50}, 1, "l", advances, nullptr, 1);
    auto meanX = [&](int y) {
      double sum = 0, n = 0;
      for (int x = 0; x < 64; ++x) {
        const int a = AlphaAt(*page, x, y);
        sum += a * x;
        n += a;
      }
      return n > 0 ? sum / n : -100.0;
    };
    return meanX(25) - meanX(48);
  };
  EXPECT_NEAR(slant(0), 0, 1);
  EXPECT_NEAR(slant(RxFont::kFakeItalicFlag), 0.25 * 23, 1.5);
}

TEST_F(RxTextDrawingTest, FallbackTextStrokesOrFillsByTheTextDrawingMode) {
  ScreenScale scale(1);
  uint32_t id = 60;
  // Inked runs across both stems of an 80-point "H" below its bar: a filled
  // stem is one run, a stroked one its two edges.
  auto runs = [&](uint32_t mode) {
    SmartPointer<RxFontCG> font = MakeFont(++id, 80, "", 0);
    RefPtr<GraphicsContext> page = Page(160, 120);
    const float advances[] = {60};
    RxTextDrawing::DrawFallbackText(*page, font.get(), {20, 100}, 1, "H", advances, nullptr, mode);
    size_t count = 0;
    bool inked = false;
    for (int x = 0; x < 160; ++x) {
      const bool now = AlphaAt(*page, x, 90) > 40;
      count += now && !inked;
      inked = now;
    }
    return count;
  };
  const std::pair<uint32_t, size_t> cases[] = {{0, 2}, {1, 2}, {2, 4}, {3, 2}};
  for (const auto& [mode, expected] : cases) EXPECT_EQ(runs(mode), expected) << "mode " << mode;
}

// Word boxes of a PDF page as pdftotext reports them: text and left, top,
// right and bottom in points.
struct WordBox {
  std::string text;
  double xMin, yMin, xMax, yMax;
};

std::vector<WordBox> PdfWords(const std::string& pdf) {
  std::vector<WordBox> words;
  FILE* pipe = popen(("timeout 60 pdftotext -bbox '" + pdf + "' - 2>/dev/null").c_str(), "r");
  if (!pipe) return words;
  std::string html;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) html.append(buffer, n);
  pclose(pipe);
  const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it) {
    words.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return words;
}

TEST_F(RxTextDrawingTest, PrintedGlyphsStandAtTheCumulativeAdvances) {
  RefPtr<platform::FontFace> face = platform::FontFace::CreateFromFile(m_fontDir.path() + "/Sans.ttf");
  ASSERT_TRUE(face);
  SmartPointer<RxFontCG> font = MakeFont(40, 20, "Sans.ttf");
  const std::string path = m_fontDir.path() + "/page.pdf";
  RefPtr<platform::PdfDocument> pdf = platform::PdfDocument::CreateWithFile(path);
  ASSERT_TRUE(pdf);
  RefPtr<GraphicsContext> page = pdf->BeginPage(400, 200);
  // Far apart, so that each glyph is a word of its own.
  const std::vector<uint16_t> glyphs = {face->GlyphForCharacter('H'), face->GlyphForCharacter('I'),
                                        face->GlyphForCharacter('J')};
  const std::vector<float> advances = {60, 80, 10};
  RxTextDrawing::GlyphRun run;
  run.font = font.get();
  run.pen = {50, 100};
  run.count = 3;
  run.glyphs = glyphs.data();
  run.advances = advances.data();
  page->SetTextMatrix(platform::AffineTransform(1, 0, 0, -1, 0, 0));
  RxTextDrawing::PrintGlyphs(*page, run, face);
  pdf->EndPage();
  ASSERT_TRUE(pdf->Close());

  const std::vector<WordBox> words = PdfWords(path);
  ASSERT_EQ(words.size(), 3u);
  const char* letters[] = {"H", "I", "J"};
  const double starts[] = {50, 110, 190};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(letters[i]);
    EXPECT_EQ(words[i].text, letters[i]);
    // The glyph's box starts at its pen position plus a small bearing and
    // reaches from above the baseline down to about it.
    EXPECT_GE(words[i].xMin, starts[i] - 1);
    EXPECT_LE(words[i].xMin, starts[i] + 4);
    EXPECT_LT(words[i].yMin, 100);
    EXPECT_NEAR(words[i].yMax, 100, 6);
  }
}

TEST_F(RxTextDrawingTest, RenderContextDrawsRunsInItsNodeWithItsState) {
  ScreenScale scale(1);
  SmartPointer<RxFontCG> font = MakeFont(40, 16);
  SetOutline(font, 2, Square(0, -8, 8, 0));
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(page.get());
  rc->GCSetFillColor(RxColor(0xFF0000FFu), RxColorSpace());
  const uint16_t glyphs[] = {1, 2};
  const float advances[] = {12, 12};
  rc->GCDrawTextGlyphs(font.get(), RxFloatPoint(4, 40), 2, glyphs, advances, nullptr);
  ASSERT_EQ(rc->GetDynamicRenderInfo().size(), 1u);
  EXPECT_EQ(rc->GetDynamicRenderInfo()[0].subResourceIndex, 1u);
  EXPECT_EQ(rc->GetDynamicRenderInfo()[0].rect, RxIntRect(4, 24, 12, 20));
  rc->GCDrawTextGlyphs(nullptr, RxFloatPoint(4, 40), 2, glyphs, advances, nullptr);
  rc = nullptr;
  EXPECT_EQ(PixelAt(*page, 20, 36).b, 255);
  EXPECT_EQ(AlphaAt(*page, 8, 36), 0);
}

}  // namespace
}  // namespace quorvex
