// Glyph drawing paths against what they save: masks from the font engine's
// mask cache against rendering each glyph with FreeType alone, and small
// server-outline glyphs painted from the glyph layer cache (one by one on
// whole pixels and between them, as one run, and as a run drawn through the
// render context) against cairo_show_glyphs of the same face.
//
// Every drawing side paints into a page as a tile is drawn: device pixels at
// the screen scale, the CTM scaled by it, clipped to the page. The reference
// is what a plain Cairo program does for the run: the scaled font set once,
// the glyphs (already cairo_glyph_t) shown in one call into the same page.
// Our sides start from what they are given on the wire: glyph ids and
// advances (the render context) or the placed outlines (the cache itself).
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <cairo-ft.h>
#include <cairo.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontEngineGlyphImageMaskCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/text/RxTextDrawing.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/TempDir.h"

namespace {

using namespace quorvex;

const char kSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr uint32_t kPixelSize = 16;
// A line of text's worth of distinct glyphs.
constexpr uint32_t kFirstGlyph = 36;
constexpr uint32_t kGlyphCount = 64;
// The outline glyphs: 12-unit outlines placed every 12 units along a line of
// a page 800 x 32 units large.
constexpr uint32_t kOutlineSize = 12;
constexpr double kPageWidth = 800;
constexpr double kPageHeight = 32;
constexpr double kPenX = 4;
constexpr double kAdvance = 12;
constexpr double kBaseline = 20;

// The face as "Sans.ttf" in a font directory.
void CopyFace(const std::string& directory) {
  std::ifstream in(kSans, std::ios::binary);
  std::ofstream out(directory + "/Sans.ttf", std::ios::binary);
  out << in.rdbuf();
}

void BM_EngineMasksFromCache(benchmark::State& state) {
  testing_support::TempDir dir;
  CopyFace(dir.path());
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  RxFaceInfo* face = engine.GetFaceInfo("Sans.ttf");
  RxFontEngineGlyphImageMaskCache* cache = RxFontEngineGlyphImageMaskCache::Instance();
  cache->ClearForTesting();
  for (auto _ : state) {
    if (!engine.OpenFace(face, kPixelSize, false, false)) {
      state.SkipWithError("face");
      break;
    }
    for (uint32_t g = kFirstGlyph; g < kFirstGlyph + kGlyphCount; ++g) {
      SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> image =
          cache->GetGlyphImage(&engine, face, g, kPixelSize, false, false);
      benchmark::DoNotOptimize(image.get());
    }
    engine.CloseFace();
  }
  cache->ClearForTesting();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_EngineMasksFromCache)->UseRealTime();

void BM_FreeTypeLoadAndRender(benchmark::State& state) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kSans, 0, &face) != 0 ||
      FT_Set_Pixel_Sizes(face, 0, kPixelSize) != 0) {
    state.SkipWithError("FreeType");
    return;
  }
  for (auto _ : state) {
    for (uint32_t g = kFirstGlyph; g < kFirstGlyph + kGlyphCount; ++g) {
      FT_Load_Glyph(face, g, FT_LOAD_TARGET_LIGHT);
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT);
      benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
    }
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_FreeTypeLoadAndRender)->UseRealTime();

// 64 glyph outlines of the face at 12 pixels, as the server would send them.
std::vector<platform::RefPtr<platform::Path>> SmallOutlines() {
  testing_support::TempDir dir;
  CopyFace(dir.path());
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  std::vector<platform::RefPtr<platform::Path>> outlines;
  if (!engine.OpenFace(engine.GetFaceInfo("Sans.ttf"), kOutlineSize, false, false)) return outlines;
  for (uint32_t g = kFirstGlyph; g < kFirstGlyph + kGlyphCount; ++g) {
    const RxFontEngineRemote::FontOutline* outline = engine.GetFontOutline(g);
    outlines.push_back(outline ? outline->path->CreateCopy() : platform::Path::CreateEmpty());
  }
  engine.CloseFace();
  return outlines;
}

double ScreenScale() { return platform::CurrentDeviceProfile().screenScale; }

// The page every side draws into: kPageWidth x kPageHeight units at the
// screen scale, clipped to its bounds as a tile is.
platform::RefPtr<platform::GraphicsContext> Page() {
  const double s = ScreenScale();
  platform::RefPtr<platform::GraphicsContext> page = platform::GraphicsContext::CreateBitmap(
      static_cast<int>(kPageWidth * s), static_cast<int>(kPageHeight * s), platform::PixelFormat::kPremultipliedBGRA,
      platform::ContextOrigin::kTopDown);
  page->ScaleCTM(s, s);
  page->ClipToRect(platform::Rect(0, 0, kPageWidth, kPageHeight));
  return page;
}

platform::Point PenOf(uint32_t i) { return {kPenX + kAdvance * i, kBaseline}; }
// Pens of a run whose advances are a quarter unit longer.
platform::Point OffGridPenOf(uint32_t i) { return {kPenX + (kAdvance + 0.25) * i, kBaseline}; }

// Each glyph drawn on its own through the layer cache, at the pens `penOf`
// gives: like the reference's glyphs, each comes with its position, and the
// CTM stays as it is.
void DrawGlyphsOneByOne(benchmark::State& state, platform::Point (*penOf)(uint32_t)) {
  std::vector<platform::RefPtr<platform::Path>> outlines = SmallOutlines();
  platform::RefPtr<platform::GraphicsContext> page = Page();
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  cache.Clear();
  for (auto _ : state) {
    for (uint32_t i = 0; i < outlines.size(); ++i)
      cache.DrawGlyph(*page, 1, static_cast<uint16_t>(i), 0xFF000000u, *outlines[i], penOf(i));
  }
  cache.Clear();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}

void BM_GlyphLayerCacheHits(benchmark::State& state) { DrawGlyphsOneByOne(state, PenOf); }
BENCHMARK(BM_GlyphLayerCacheHits)->UseRealTime();

// One glyph at a time with the pens a quarter unit apart from whole pixels:
// painted from the layers' copies resampled at those fractions.
void BM_GlyphLayerCacheHitsOffGrid(benchmark::State& state) { DrawGlyphsOneByOne(state, OffGridPenOf); }
BENCHMARK(BM_GlyphLayerCacheHitsOffGrid)->UseRealTime();

// The same glyphs as one run: looked up together and painted as one drawing
// operation, as text runs are drawn.
void BM_GlyphLayerCacheRunHits(benchmark::State& state) {
  std::vector<platform::RefPtr<platform::Path>> outlines = SmallOutlines();
  platform::RefPtr<platform::GraphicsContext> page = Page();
  std::vector<RxGlyphCacheMgr::PlacedGlyph> run;
  for (uint32_t i = 0; i < outlines.size(); ++i) run.push_back({static_cast<uint16_t>(i), PenOf(i), outlines[i].get()});
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  cache.Clear();
  for (auto _ : state) cache.DrawGlyphs(*page, 1, 0xFF000000u, run.data(), run.size());
  cache.Clear();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_GlyphLayerCacheRunHits)->UseRealTime();

// A font object of a session whose outlines have all arrived: the rendering
// context over a fake replication context. With a face, the font names the
// face file the engine finds in the session's font directory.
class FontSession {
 public:
  static constexpr uint32_t kFontId = 0x80000101u;

  explicit FontSession(const std::vector<platform::RefPtr<platform::Path>>& outlines, bool face = false) {
    RxContext::Instance()->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    std::map<int32_t, PackValue> attributes{{RxFont::kFontSizeAttribute, PackValue(static_cast<double>(kOutlineSize))}};
    if (face) {
      CopyFace(m_fontDirectory.path());
      attributes[RxFont::kFaceFileNameAttribute] = PackValue(std::string("Sans.ttf"));
      RxContext::Instance()->InitRemote(m_rep.get(), HostAddr(), {}, m_fontDirectory.path(),
                                        RxFontEngineMultiThread::kDefaultByteBudget);
    } else {
      RxContext::Instance()->InitRemote(m_rep.get(), HostAddr(), {}, FileSystem::PathString(), 0);
    }
    m_rep->Announce(kFontId, PackValue(static_cast<int>(RxContextType::kFont)), attributes);
    m_rep->DeliverPackage(kFontId, OutlinePackage(outlines));
    // The shared lock waits for the runner to apply the package.
    RxContext::AcquireSharedLock();
    SmartPointer<RxFont> font = RxContext::Instance()->GetObject<RxFont>(kFontId);
    m_font = SmartPointer<RxFontCG>(dynamic_cast<RxFontCG*>(font.get()));
    RxContext::ReleaseSharedLock();
  }

  ~FontSession() {
    m_font = nullptr;
    RxContext::Instance()->ResetForTesting();
    m_rep->Shutdown();
    platform::RunLoop::Main().RunUntilIdle();
  }

  RxFontCG* Font() const { return m_font.get(); }

 private:
  // One kind-0 package: each glyph's id, length, encoded outline and cache
  // flag, little-endian.
  static std::vector<uint8_t> OutlinePackage(const std::vector<platform::RefPtr<platform::Path>>& outlines) {
    std::vector<uint8_t> bytes{RxFontRemote::kSetGlyphOutlines};
    auto u16 = [&](uint32_t v) {
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (uint32_t i = 0; i < outlines.size(); ++i) {
      std::vector<uint8_t> encoded;
      for (const platform::Path::Element& e : outlines[i]->Elements()) {
        // The path's element types are numbered as the wire's kinds.
        encoded.push_back(static_cast<uint8_t>(e.type));
        for (int p = 0; p < platform::PathElementPointCount(e.type); ++p) {
          for (float v : {static_cast<float>(e.points[p].x), static_cast<float>(e.points[p].y)}) {
            uint8_t raw[4];
            std::memcpy(raw, &v, 4);
            encoded.insert(encoded.end(), raw, raw + 4);
          }
        }
      }
      u16(kFirstGlyph + i);
      u16(static_cast<uint32_t>(encoded.size()));
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
      bytes.push_back(0);
    }
    return bytes;
  }

  testing_support::TempDir m_fontDirectory;
  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<RxFontCG> m_font;
};

// The run as the server sends it: glyph ids and advances, drawn by the
// render context with its fill colour.
void RenderContextGlyphRun(benchmark::State& state, double advance, bool face = false) {
  FontSession session(SmallOutlines(), face);
  if (!session.Font() || session.Font()->GetGlyphOutlineCount() != kGlyphCount) {
    state.SkipWithError("the outlines did not arrive");
    return;
  }
  platform::RefPtr<platform::GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCG> context = RxRenderContextCG::Create(page.get());
  context->GCSetFillColor(RxColor(0xFF000000u), RxColorSpace());
  std::vector<uint16_t> glyphs;
  std::vector<float> advances(kGlyphCount, static_cast<float>(advance));
  for (uint32_t i = 0; i < kGlyphCount; ++i) glyphs.push_back(static_cast<uint16_t>(kFirstGlyph + i));
  const RxFloatPoint origin(static_cast<float>(kPenX), static_cast<float>(kBaseline));
  RxGlyphCacheMgr::Instance().Clear();
  RxFontEngineGlyphImageMaskCache::Instance()->ClearForTesting();
  for (auto _ : state) {
    context->GCDrawTextGlyphs(session.Font(), origin, static_cast<int>(kGlyphCount), glyphs.data(), advances.data(),
                              nullptr);
  }
  context = nullptr;
  RxGlyphCacheMgr::Instance().Clear();
  RxFontEngineGlyphImageMaskCache::Instance()->ClearForTesting();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}

void BM_RenderContextGlyphRun(benchmark::State& state) { RenderContextGlyphRun(state, kAdvance); }
BENCHMARK(BM_RenderContextGlyphRun)->UseRealTime();

// Advances of a quarter unit more: glyphs fall between device pixels, where
// they are painted from copies of their layers resampled at those fractions
// (made on the first run). The reference still shows its glyphs at whole
// pixels, as cairo_show_glyphs rounds them there.
void BM_RenderContextGlyphRunOffGrid(benchmark::State& state) { RenderContextGlyphRun(state, kAdvance + 0.25); }
BENCHMARK(BM_RenderContextGlyphRunOffGrid)->UseRealTime();

// A font whose face the engine has: the glyphs are the engine's masks, from
// its mask cache, painted at the device scale.
void BM_RenderContextEngineGlyphRun(benchmark::State& state) { RenderContextGlyphRun(state, kAdvance, true); }
BENCHMARK(BM_RenderContextEngineGlyphRun)->UseRealTime();

void BM_CairoShowGlyphs(benchmark::State& state) {
  const double s = ScreenScale();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kPageWidth * s),
                                                        static_cast<int>(kPageHeight * s));
  cairo_t* cr = cairo_create(surface);
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kSans, 0, &face) != 0) {
    state.SkipWithError("FreeType");
    return;
  }
  cairo_scale(cr, s, s);
  cairo_rectangle(cr, 0, 0, kPageWidth, kPageHeight);
  cairo_clip(cr);
  cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
  cairo_set_font_face(cr, cairoFace);
  cairo_set_font_size(cr, kOutlineSize);
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::vector<cairo_glyph_t> glyphs;
  for (uint32_t i = 0; i < kGlyphCount; ++i) glyphs.push_back({kFirstGlyph + i, PenOf(i).x, PenOf(i).y});
  for (auto _ : state) cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
  cairo_surface_flush(surface);
  cairo_destroy(cr);
  cairo_font_face_destroy(cairoFace);
  cairo_surface_destroy(surface);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_CairoShowGlyphs)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_EngineMasksFromCache", "BM_FreeTypeLoadAndRender"},
                                           {"BM_GlyphLayerCacheHits", "BM_CairoShowGlyphs"},
                                           {"BM_GlyphLayerCacheHitsOffGrid", "BM_CairoShowGlyphs"},
                                           {"BM_GlyphLayerCacheRunHits", "BM_CairoShowGlyphs"},
                                           {"BM_RenderContextGlyphRun", "BM_CairoShowGlyphs"},
                                           {"BM_RenderContextGlyphRunOffGrid", "BM_CairoShowGlyphs"},
                                           {"BM_RenderContextEngineGlyphRun", "BM_CairoShowGlyphs"}},
                                          {}, true, 7);
}
