// The view kit against doing the same work by hand. Compositing a screen of
// 200 views (solid fills, images, text, one shadow) through layers and the
// compositor, against drawing the same shapes with Cairo directly into one
// surface; and hit-testing a tree of 100 to 4,000 views (1,000 the figure
// that matters) against a linear scan of the same rectangles in window
// coordinates, front to back.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Font.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace {

using platform::Color;
using platform::Rect;
using platform::RefPtr;
using platform::ui::View;

constexpr double kWidth = 320, kHeight = 568, kScale = 2;
constexpr int kViews = 200;

RefPtr<platform::Image> Picture() {
  static RefPtr<platform::Image> image = [] {
    std::vector<uint32_t> pixels(32 * 32);
    for (int i = 0; i < 32 * 32; ++i) pixels[static_cast<size_t>(i)] = 0xff000000u | (uint32_t(i * 7) & 0xffffff);
    return platform::Image::CreateCopyOfData(pixels.data(), 32, 32, 128, platform::PixelFormat::kPremultipliedBGRA);
  }();
  return image;
}

RefPtr<platform::Font> BenchFont() {
  static RefPtr<platform::Font> font = platform::Font::CreateWithName("Helvetica", 12);
  return font;
}

// One word of text at (0, 12) in the view, drawn through the graphics layer.
struct Word {
  std::vector<uint16_t> glyphs;
  std::vector<platform::Point> positions;
};
const Word& TheWord() {
  static Word word = [] {
    Word w;
    std::u16string text = u"Talvo";
    w.glyphs.resize(text.size());
    BenchFont()->GetGlyphsForCharacters(text.data(), w.glyphs.data(), text.size());
    double x = 0;
    for (uint16_t g : w.glyphs) {
      w.positions.push_back({x, 12});
      x += BenchFont()->Advance(g);
    }
    return w;
  }();
  return word;
}

class TextView : public View {
 public:
  void Draw(platform::GraphicsContext& ctx, const Rect&) override {
    ctx.SetFillColor(Color::Black());
    ctx.SetTextMatrix(platform::AffineTransform(1, 0, 0, -1, 0, 0));
    BenchFont()->DrawGlyphs(TheWord().glyphs.data(), TheWord().positions.data(), TheWord().glyphs.size(), ctx);
  }

 protected:
  TextView() = default;
  friend struct platform::ObjectAccess;
};

Rect CellFrame(int i) {
  int col = i % 10, row = i / 10;
  return Rect(col * 32.0, row * 28.0, 30, 26);
}

// The kit: a window of 200 views, every third a picture, every third text,
// the first with a shadow. Backings are drawn once (as on a real screen that
// did not change); each frame composites them all.
void BM_KitComposite(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    auto window = platform::ui::Window::Create();
    window->SetBackground(Color::White());
    for (int i = 0; i < kViews; ++i) {
      std::shared_ptr<View> v;
      if (i % 3 == 2) {
        v = platform::Make<TextView>();
        v->SetFrame(CellFrame(i));
      } else {
        v = View::Create(CellFrame(i));
        if (i % 3 == 1) {
          v->Layer()->SetContents(Picture());
        } else {
          v->SetBackground(Color(0.2, 0.4, 0.8, 1));
        }
      }
      if (i == 0) v->Layer()->SetShadow(platform::ui::Shadow{Color::Black(), 0.5, {0, 3}, 4});
      window->AddChild(v);
    }
    platform::ui::Compositor::Options options{kScale, true};
    for (auto _ : state) {
      RefPtr<platform::Image> image = platform::ui::Compositor::Render(*window, options);
      if (!image) {
        state.SkipWithError("render failed");
        break;
      }
      benchmark::DoNotOptimize(image.get());
    }
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_KitComposite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same shapes straight into one Cairo surface; text and
// the shadow drawn once into their own surfaces up front and painted, as
// the kit paints its backings.
void BM_CairoDirect(benchmark::State& state) {
  const int w = static_cast<int>(kWidth * kScale), h = static_cast<int>(kHeight * kScale);
  // Pre-rendered text cell.
  auto ctxText = platform::GraphicsContext::CreateBitmap(60, 52);
  if (!ctxText || !Picture()) {
    state.SkipWithError("set-up failed");
    return;
  }
  ctxText->TranslateCTM(0, 52);
  ctxText->ScaleCTM(kScale, -kScale);
  ctxText->SetFillColor(Color::Black());
  ctxText->SetTextMatrix(platform::AffineTransform(1, 0, 0, -1, 0, 0));
  BenchFont()->DrawGlyphs(TheWord().glyphs.data(), TheWord().positions.data(), TheWord().glyphs.size(), *ctxText);
  cairo_surface_t* text = ctxText->CairoSurface();
  cairo_surface_flush(text);
  cairo_surface_t* picture = Picture()->CairoSurface();
  for (auto _ : state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      state.SkipWithError("surface failed");
      break;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    for (int i = 0; i < kViews; ++i) {
      Rect f = CellFrame(i);
      if (i == 0) {  // Cairo has no shadows: the graphics layer's blur casts it
        RefPtr<platform::GraphicsContext> gc =
            platform::GraphicsContext::CreateForSurface(surface, w, h, platform::ContextOrigin::kTopDown);
        gc->ScaleCTM(kScale, kScale);
        gc->SetShadowWithColor({0, -3 * kScale}, 4 * kScale, Color(0, 0, 0, 0.5));
        gc->SetFillColor(Color(0.2, 0.4, 0.8, 1));
        gc->FillRect(f);
        gc->Flush();
        continue;
      }
      if (i % 3 == 2) {
        cairo_save(cr);
        cairo_translate(cr, f.x, f.y);
        cairo_scale(cr, 1 / kScale, 1 / kScale);
        cairo_set_source_surface(cr, text, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
      } else if (i % 3 == 1) {
        cairo_save(cr);
        cairo_translate(cr, f.x, f.y);
        cairo_scale(cr, f.width / 32, f.height / 32);
        cairo_set_source_surface(cr, picture, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
      } else {
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
        cairo_rectangle(cr, f.x, f.y, f.width, f.height);
        cairo_fill(cr);
      }
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
  }
}
BENCHMARK(BM_CairoDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tree of about n views: n / 100 panels stacked down the screen, each of
// 10 rows of 9 cells, probed at points spread over the screen.
std::vector<platform::Point> Probes() {
  std::vector<platform::Point> out;
  for (int i = 0; i < 64; ++i) out.push_back({(i * 37) % 320 + 0.5, (i * 53) % 568 + 0.5});
  return out;
}

int Panels(int64_t n) { return std::max<int>(1, static_cast<int>(n / 100)); }
Rect CellRect(int panels, int p, int r, int c) {
  double panelHeight = kHeight / panels, rowHeight = panelHeight / 10;
  return Rect(c * 35.0, p * panelHeight + r * rowHeight, 33, rowHeight);
}

void BM_KitHitTest(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    auto root = View::Create(Rect(0, 0, kWidth, kHeight));
    int panels = Panels(state.range(0));
    int64_t made = 1;
    for (int p = 0; p < panels; ++p) {
      Rect panelFrame = CellRect(panels, p, 0, 0);
      auto panel = View::Create(Rect(0, panelFrame.y, kWidth, kHeight / panels));
      root->AddChild(panel);
      ++made;
      for (int r = 0; r < 10; ++r) {
        auto row = View::Create(Rect(0, r * kHeight / panels / 10, kWidth, kHeight / panels / 10));
        panel->AddChild(row);
        ++made;
        for (int c = 0; c < 9; ++c, ++made) {
          Rect cell = CellRect(panels, p, r, c);
          row->AddChild(View::Create(Rect(cell.x, 0, cell.width, cell.height)));
        }
      }
    }
    std::vector<platform::Point> probes = Probes();
    for (auto _ : state) {
      for (const auto& p : probes) benchmark::DoNotOptimize(root->HitTest(p, nullptr).get());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
    state.counters["views"] = static_cast<double>(made);
  }
  platform::Environment::Current().Reset();
}
BENCHMARK(BM_KitHitTest)->Arg(100)->Arg(1000)->Arg(4000)->UseRealTime();

// The reference: every view's rectangle in window coordinates (panels, rows
// and cells, as many as the tree has), scanned front to back for the first
// that contains the point.
void BM_LinearScan(benchmark::State& state) {
  std::vector<Rect> rects;
  int panels = Panels(state.range(0));
  for (int p = 0; p < panels; ++p) {
    rects.push_back(Rect(0, p * kHeight / panels, kWidth, kHeight / panels));
    for (int r = 0; r < 10; ++r) {
      rects.push_back(Rect(0, CellRect(panels, p, r, 0).y, kWidth, kHeight / panels / 10));
      for (int c = 0; c < 9; ++c) rects.push_back(CellRect(panels, p, r, c));
    }
  }
  std::vector<platform::Point> probes = Probes();
  for (auto _ : state) {
    for (const auto& p : probes) {
      const Rect* hit = nullptr;
      for (auto it = rects.rbegin(); it != rects.rend(); ++it)
        if (it->Contains(p)) {
          hit = &*it;
          break;
        }
      benchmark::DoNotOptimize(hit);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}
BENCHMARK(BM_LinearScan)->Arg(100)->Arg(1000)->Arg(4000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_KitComposite", "BM_CairoDirect"},
       {"BM_KitHitTest/100", "BM_LinearScan/100"},
       {"BM_KitHitTest/1000", "BM_LinearScan/1000"},
       {"BM_KitHitTest/4000", "BM_LinearScan/4000"}},
      {{"BM_KitHitTest", {100, 1000, 4000}}, {"BM_LinearScan", {100, 1000, 4000}}});
}
