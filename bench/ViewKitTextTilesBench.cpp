// The view kit's tiles, text and YUV renderer against their references:
// painting a 2,000 x 8,000-point tiled layer at scale 2 with two workers
// against Cairo drawing the same into one surface; laying out and drawing a
// paragraph with TextLayout against Pango's layout and
// pango_cairo_show_layout alone; the CPU YUV renderer against libyuv's
// I420ToARGB alone.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <libyuv/convert_argb.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/gl/YuvRenderer.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/TiledLayer.h"

namespace {

using platform::Color;
using platform::Rect;
using platform::Size;

// At scale 2 the page is 4000 x 16000 device pixels, and strips of 1000 points cut it into eight.
constexpr double kPageWidth = 2000, kPageHeight = 8000, kScale = 2;
// The page is composited (and drawn for the reference) in strips this tall.
constexpr double kStrip = 1000;
constexpr const char* kParagraph =
    "A paragraph of body text long enough to wrap over several lines, with words of mixed length, "
    "punctuation, and the ordinary rhythm of prose that a page view shows. It is laid out to a "
    "column and drawn in one colour, as the kit's labels and pages draw it.";

// Bands and boxes on a grid: the same drawing calls either way.
void PaintPage(cairo_t* cr, const Rect& area) {
  // Starting from the band that holds area.y keeps the pattern fixed to the page rather than to
  // the area: an area at y 1050 starts at 1040, which is band 26, and gets the same shade there as
  // a strip that passes over it.
  for (double y = std::floor(area.y / 40) * 40; y < area.y + area.height; y += 40) {
    cairo_set_source_rgb(cr, static_cast<int>(y / 40) % 2 ? 0.9 : 0.8, 0.85, 0.95);
    cairo_rectangle(cr, area.x, y, area.width, 40);
    cairo_fill(cr);
    // The boxes are issued across the full page width whatever the area's x, 13 to a band from 20
    // to 1940, so a narrow area relies on the caller's clip to cut them. The last one runs to
    // 2060, past the page edge.
    for (double x = 20; x < kPageWidth; x += 160) {
      cairo_set_source_rgb(cr, 0.2, 0.4, 0.7);
      cairo_rectangle(cr, x, y + 8, 120, 24);
      cairo_fill(cr);
    }
  }
}

class BenchPage : public platform::ui::TiledLayer {
 public:
  // PaintPage draws with plain cairo calls, so the context's transform is first set as cairo's
  // matrix. The save and restore keep that matrix and the clip from outlasting the call.
  void DrawContent(platform::GraphicsContext& ctx, const Rect& dirty) override {
    cairo_t* cr = ctx.CairoContext();
    cairo_save(cr);
    platform::AffineTransform t = ctx.GetUserSpaceToDeviceSpaceTransform();
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_set_matrix(cr, &m);
    // The clip is set after the matrix because dirty is in the layer's own points. PaintPage may
    // start a band above dirty and draws boxes beside it, and the clip cuts both.
    cairo_rectangle(cr, dirty.x, dirty.y, dirty.width, dirty.height);
    cairo_clip(cr);
    PaintPage(cr, dirty);
    cairo_restore(cr);
  }

 protected:
  BenchPage() = default;
  friend struct platform::ObjectAccess;
};

// Each iteration makes a new page, so its tiles have to be asked for afresh.
void BM_TiledLayerTwoWorkers(benchmark::State& state) {
  platform::ui::TiledLayer::SetSynchronousForTesting(false);
  // One strip's surface, made once as the reference's is.
  auto dc = platform::ui::DrawingContext::Begin(Size{kPageWidth, kStrip}, true, kScale);
  for (auto _ : state) {
    auto page = platform::Make<BenchPage>();
    page->SetBounds(Rect(0, 0, kPageWidth, kPageHeight));
    page->SetPosition({kPageWidth / 2, kPageHeight / 2});
    // This is twice the page's device pixels: 4000 x 16000 is 64,000,000, so the budget is
    // 128,000,000.
    page->SetTileBudget(kPageWidth * kPageHeight * kScale * kScale * 2);
    // The bands cover the page: its tiles need no clearing.
    page->SetOpaque(true);
    for (double y = 0; y < kPageHeight; y += kStrip) {
      // Without the save and restore the shifts would add up: the third strip would sit at -3000
      // instead of -2000.
      dc->Context().SaveGState();
      dc->Context().TranslateCTM(0, -y);
      page->RenderInto(dc->Context());  // asks the workers for the strip's tiles
      dc->Context().RestoreGState();
    }
    // The iteration is not over until no tile is pending, so the workers' painting is inside the
    // measured time. Nothing is rendered again afterwards, so a second compositing pass is not
    // part of it.
    platform::RunLoop::Main().RunUntil([&] { return page->PendingCount() == 0; }, std::chrono::minutes(5));
    benchmark::DoNotOptimize(page->TileCount());
  }
  dc->End();
  platform::Environment::Current().Reset();
  // Draining the main loop here keeps leftover work from running during the next benchmark.
  platform::RunLoop::Main().RunUntilIdle();
}
// Wall time is used because painting on other threads would not show in the main thread's CPU
// time.
BENCHMARK(BM_TiledLayerTwoWorkers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

void BM_CairoOneSurface(benchmark::State& state) {
  const int w = static_cast<int>(kPageWidth * kScale), h = static_cast<int>(kStrip * kScale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (auto _ : state) {
    for (double y = 0; y < kPageHeight; y += kStrip) {
      cairo_t* cr = cairo_create(surface);
      // The scale comes before the translation so that y stays in points: a shift of -1000 moves
      // the drawing by 2000 pixels.
      cairo_scale(cr, kScale, kScale);
      cairo_translate(cr, 0, -y);
      PaintPage(cr, Rect(0, y, kPageWidth, kStrip));
      cairo_destroy(cr);
    }
    cairo_surface_flush(surface);
  }
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_CairoOneSurface)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

void BM_TextLayoutParagraph(benchmark::State& state) {
  platform::ui::TextStyle style;
  style.font = platform::ui::SystemFont(15);
  auto dc = platform::ui::DrawingContext::Begin(Size{320, 240}, false, 2);
  for (auto _ : state) {
    // The layout is built inside the loop, so both line breaking and drawing are timed; the font
    // and the surface are set up once outside it.
    platform::ui::TextLayout layout(kParagraph, style, 300);
    layout.Draw(dc->Context(), {10, 10}, Color::Black());
  }
}
BENCHMARK(BM_TextLayoutParagraph)->UseRealTime();

void BM_PangoParagraph(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 480);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 2, 2);
  PangoFontDescription* desc = pango_font_description_from_string("Liberation Sans");
  // An absolute size is in device units, not typographic points, so the font resolution does not
  // enlarge it; at 96 dpi a size of 15 points would come out as 20.
  pango_font_description_set_absolute_size(desc, 15 * PANGO_SCALE);
  for (auto _ : state) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_width(layout, 300 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, kParagraph, -1);
    cairo_move_to(cr, 10, 10);
    pango_cairo_show_layout(cr, layout);
    // A layout lives for one iteration only, because Pango keeps the lines it has computed and a
    // reused one would skip the work being measured.
    g_object_unref(layout);
  }
  pango_font_description_free(desc);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_PangoParagraph)->UseRealTime();

struct Planes {
  // The plane sizes below are written out as literals, 1280 x 720 for luma and 640 x 360 for each
  // chroma plane, so a change to w or h has to be made there too.
  int w = 1280, h = 720;
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(1280) * 720, 90);
  std::vector<uint8_t> u = std::vector<uint8_t>(size_t(640) * 360, 120);
  std::vector<uint8_t> v = std::vector<uint8_t>(size_t(640) * 360, 160);
};

void BM_CpuYuvRenderer(benchmark::State& state) {
  Planes p;
  platform::gl::YuvFrame frame{p.y.data(), p.u.data(), p.v.data(), p.w, p.w / 2, p.w / 2, p.w, p.h};
  for (auto _ : state) benchmark::DoNotOptimize(platform::gl::YuvRenderer::Convert(frame));
}
BENCHMARK(BM_CpuYuvRenderer)->UseRealTime();

void BM_LibyuvI420ToArgb(benchmark::State& state) {
  Planes p;
  // Four bytes a pixel, 3,686,400 in all, with rows of 5120 bytes; the buffer is allocated once,
  // outside the timing.
  std::vector<uint8_t> out(size_t(p.w) * p.h * 4);
  for (auto _ : state) {
    libyuv::I420ToARGB(p.y.data(), p.w, p.u.data(), p.w / 2, p.v.data(), p.w / 2, out.data(), p.w * 4, p.w, p.h);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LibyuvI420ToArgb)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The main run loop is bound to this thread before any benchmark runs, since the tiled layer
  // benchmark waits on it.
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_TiledLayerTwoWorkers", "BM_CairoOneSurface"},
                                           {"BM_TextLayoutParagraph", "BM_PangoParagraph"},
                                           {"BM_CpuYuvRenderer", "BM_LibyuvI420ToArgb"}},
                                          {}, true);
}
