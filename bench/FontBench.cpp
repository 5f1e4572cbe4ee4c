// Glyph drawing paths against what they save: masks from the font engine's
// mask cache against rendering each glyph with FreeType alone, and small
// server-outline glyphs painted from the glyph layer cache (one by one, and
// as one run) against cairo_show_glyphs of the same face.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <cairo-ft.h>
#include <cairo.h>

#include <vector>

#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "remote/RxFontEngineGlyphImageMaskCache.h"
#include "remote/RxFontEngineMultiThread.h"
#include "remote/RxTextDrawing.h"
#include "platform/graphics/GraphicsContext.h"
#include "testing/TempDir.h"

namespace {

using namespace quorvex;

const char kSans[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr uint32_t kPixelSize = 16;
// A line of text's worth of distinct glyphs.
constexpr uint32_t kFirstGlyph = 36;
constexpr uint32_t kGlyphCount = 64;

void BM_EngineMasksFromCache(benchmark::State& state) {
  testing_support::TempDir dir;
  {
    std::ifstream in(kSans, std::ios::binary);
    std::ofstream out(dir.path() + "/Sans.ttf", std::ios::binary);
    out << in.rdbuf();
  }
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
std::vector<platform::RefPtr<platform::Path>> SmallOutlines(RxFontEngineMultiThread& engine, RxFaceInfo* face) {
  std::vector<platform::RefPtr<platform::Path>> outlines;
  if (!engine.OpenFace(face, 12, false, false)) return outlines;
  for (uint32_t g = kFirstGlyph; g < kFirstGlyph + kGlyphCount; ++g) {
    const RxFontEngineRemote::FontOutline* outline = engine.GetFontOutline(g);
    outlines.push_back(outline ? outline->path->CreateCopy() : platform::Path::CreateEmpty());
  }
  engine.CloseFace();
  return outlines;
}

void BM_GlyphLayerCacheHits(benchmark::State& state) {
  testing_support::TempDir dir;
  {
    std::ifstream in(kSans, std::ios::binary);
    std::ofstream out(dir.path() + "/Sans.ttf", std::ios::binary);
    out << in.rdbuf();
  }
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  std::vector<platform::RefPtr<platform::Path>> outlines = SmallOutlines(engine, engine.GetFaceInfo("Sans.ttf"));
  platform::RefPtr<platform::GraphicsContext> page = platform::GraphicsContext::CreateBitmap(
      800, 32, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  cache.Clear();
  for (auto _ : state) {
    for (uint32_t i = 0; i < outlines.size(); ++i) {
      page->TranslateCTM(4 + 12.0 * i, 20);
      cache.DrawGlyph(*page, 1, static_cast<uint16_t>(i), 0xFF000000u, *outlines[i]);
      page->TranslateCTM(-(4 + 12.0 * i), -20);
    }
  }
  cache.Clear();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_GlyphLayerCacheHits)->UseRealTime();

// The same glyphs as one run: looked up together and painted as one drawing
// operation, as text runs are drawn.
void BM_GlyphLayerCacheRunHits(benchmark::State& state) {
  testing_support::TempDir dir;
  {
    std::ifstream in(kSans, std::ios::binary);
    std::ofstream out(dir.path() + "/Sans.ttf", std::ios::binary);
    out << in.rdbuf();
  }
  RxFontEngineMultiThread engine(dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  std::vector<platform::RefPtr<platform::Path>> outlines = SmallOutlines(engine, engine.GetFaceInfo("Sans.ttf"));
  platform::RefPtr<platform::GraphicsContext> page = platform::GraphicsContext::CreateBitmap(
      800, 32, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
  std::vector<RxGlyphCacheMgr::PlacedGlyph> run;
  for (uint32_t i = 0; i < outlines.size(); ++i)
    run.push_back({static_cast<uint16_t>(i), platform::Point{4 + 12.0 * i, 20}, outlines[i].get()});
  RxGlyphCacheMgr& cache = RxGlyphCacheMgr::Instance();
  cache.Clear();
  for (auto _ : state) cache.DrawGlyphs(*page, 1, 0xFF000000u, run.data(), run.size());
  cache.Clear();
  state.SetItemsProcessed(state.iterations() * kGlyphCount);
}
BENCHMARK(BM_GlyphLayerCacheRunHits)->UseRealTime();

void BM_CairoShowGlyphs(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 32);
  cairo_t* cr = cairo_create(surface);
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kSans, 0, &face) != 0) {
    state.SkipWithError("FreeType");
    return;
  }
  cairo_font_face_t* cairoFace = cairo_ft_font_face_create_for_ft_face(face, 0);
  cairo_set_font_face(cr, cairoFace);
  cairo_set_font_size(cr, 12);
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::vector<cairo_glyph_t> glyphs;
  for (uint32_t i = 0; i < kGlyphCount; ++i) glyphs.push_back({kFirstGlyph + i, 4 + 12.0 * i, 20});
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
  return bench_support::RunAndPrintRatios(argc, argv, {{"BM_EngineMasksFromCache", "BM_FreeTypeLoadAndRender"}, {"BM_GlyphLayerCacheHits", "BM_CairoShowGlyphs"}, {"BM_GlyphLayerCacheRunHits", "BM_CairoShowGlyphs"}});
}
