// The view kit's list and document view against their references: 60 frames
// of a fling through a 1,000-row list, each composited whole as a fresh
// frame, and each composited as the screen does it (the screen's compositor
// keeps its frame and slides it with the list's content), against
// compositing a plain view of the same size 60 times; page 1 of a 100-page
// PDF drawn at scale 2 through DocumentView (tiles painted by the layer's
// workers, then composited) against poppler_page_render of that page into
// one Cairo surface.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <poppler.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/PdfDocument.h"
#include "platform/services/DocumentView.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/FrameCompositor.h"
#include "platform/ui/ListView.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/Window.h"

namespace {

using platform::Color;
using platform::Point;
using platform::Rect;
using platform::RefPtr;
using platform::Size;

constexpr double kListWidth = 320, kListHeight = 480, kScale = 2;
constexpr int kRows = 1000, kFrames = 60;
constexpr double kPageWidth = 612, kPageHeight = 792;
constexpr int kPages = 100;

// A thousand rows of the value style: a title and a detail each.
class Rows : public platform::Object, public platform::ui::ListDataSource {
 public:
  int RowCount(platform::ui::ListView&, int) override { return kRows; }
  std::shared_ptr<platform::ui::ListCell> Cell(platform::ui::ListView& list, platform::ui::IndexPath path) override {
    auto cell = list.DequeueCell("row");
    if (!cell) cell = platform::ui::ListCell::Create(platform::ui::ListCell::Style::kValue, "row");
    cell->TextLabel()->SetText("Bookmark " + std::to_string(path.row));
    cell->DetailLabel()->SetText(std::to_string(path.row % 97) + " visits");
    return cell;
  }

 protected:
  Rows() = default;
  friend struct platform::ObjectAccess;
};

// The offset of a fling's frame k: 3 points per millisecond decaying at the
// scroll view's normal rate, as a release carries the list.
double FlingOffset(int frame) {
  const double v = 3, r = platform::ui::ScrollView::kNormalDeceleration;
  return v * r / (1 - r) * (1 - std::pow(r, frame * 1000.0 / 60));
}

// Composites kFrames frames through composite(), each after before(frame)
// moved something; false (the benchmark ended with an error) when one failed.
template <class Before, class Composite>
bool CompositeFrames(benchmark::State& state, const Before& before, const Composite& composite) {
  for (int frame = 1; frame <= kFrames; ++frame) {
    before(frame);
    RefPtr<platform::Image> image = composite();
    if (!image) {
      state.SkipWithError("render failed");
      return false;
    }
    benchmark::DoNotOptimize(image.get());
  }
  return true;
}

// The same for the window alone at scale 2, each frame a whole fresh one.
template <class Before>
bool RenderFrames(benchmark::State& state, platform::ui::Window& window, const Before& before) {
  return CompositeFrames(state, before, [&] { return platform::ui::Compositor::Render(window, {kScale, true}); });
}

// The list of kRows rows in a window, as both list benchmarks use it.
struct ListInWindow {
  ListInWindow() {
    list->SetDataSource(platform::WeakFrom<platform::ui::ListDataSource>(rows));
    window->AddChild(list);
  }
  std::shared_ptr<platform::ui::Window> window = platform::ui::Window::Create();
  std::shared_ptr<Rows> rows = platform::Make<Rows>();
  std::shared_ptr<platform::ui::ListView> list = platform::ui::ListView::Create(Rect(0, 0, kListWidth, kListHeight));
};

// 60 frames of a fling, each composited whole (a fresh frame each time) or
// as the screen shows it: the window shown on the display (its size), each
// frame composited by the screen's compositor, which keeps its picture,
// slides it with the list's content and composites the rows coming
// into sight.
void ListFling60Frames(benchmark::State& state, bool onScreen) {
  platform::Environment::Current().Reset();
  {
    ListInWindow shown;
    auto& list = shown.list;
    platform::ui::FrameCompositor screen;
    if (onScreen) shown.window->Show();
    auto composite = [&] {
      return onScreen ? screen.RenderScreen({kScale, true}).image
                      : platform::ui::Compositor::Render(*shown.window, {kScale, true});
    };
    composite();
    double start = 0;
    const double end = kRows * platform::ui::ListView::kDefaultRowHeight - kListHeight;
    for (auto _ : state) {
      // Each fling goes on from where the last one rested, from the top
      // again near the end.
      if (start + FlingOffset(kFrames) > end) start = 0;
      if (!CompositeFrames(
              state, [&](int frame) { list->SetContentOffset(Point{0, start + FlingOffset(frame)}); }, composite))
        break;
      start += FlingOffset(kFrames);
    }
    if (onScreen) shown.window->Hide();
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
}
void BM_ListFling60Frames(benchmark::State& state) { ListFling60Frames(state, false); }
BENCHMARK(BM_ListFling60Frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
void BM_ListFling60FramesOnScreen(benchmark::State& state) { ListFling60Frames(state, true); }
BENCHMARK(BM_ListFling60FramesOnScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The fling's per-frame part alone: the same list moved every frame, by
// offsets off the pixel grid as a fling's are, back and forth within one
// row's height, so the same rows stay in sight and none is made or drawn.
// What it costs over the plain view is compositing; what the fling costs
// over it is making and drawing the rows that come into sight.
void BM_ListShownRows60Frames(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    ListInWindow shown;
    auto& window = shown.window;
    auto& list = shown.list;
    const double base = 10 * platform::ui::ListView::kDefaultRowHeight + 0.3;
    list->SetContentOffset(Point{0, base});
    platform::ui::Compositor::Render(*window, {kScale, true});
    for (auto _ : state) {
      if (!RenderFrames(state, *window, [&](int frame) {
            list->SetContentOffset(Point{0, base + (frame % 2 ? 0.8 : 0.1) * (frame % 5)});
          }))
        break;
    }
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
}
BENCHMARK(BM_ListShownRows60Frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_PlainView60Frames(benchmark::State& state) {
  platform::Environment::Current().Reset();
  {
    auto window = platform::ui::Window::Create();
    auto plain = platform::ui::View::Create(Rect(0, 0, kListWidth, kListHeight));
    plain->SetBackground(Color::White());
    window->AddChild(plain);
    for (auto _ : state) {
      if (!RenderFrames(state, *window, [](int) {})) break;
    }
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
}
BENCHMARK(BM_PlainView60Frames)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// A hundred letter pages of body text with a heading band, written once.
const std::string& DocumentPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/talvo-docbench-XXXXXX";
    std::string p = mkdtemp(dir) ? std::string(dir) + "/pages.pdf" : std::string();
    RefPtr<platform::PdfDocument> doc = platform::PdfDocument::CreateWithFile(p);
    if (!doc) return std::string();
    platform::ui::TextStyle style;
    style.font = platform::ui::SystemFont(11);
    std::string paragraph;
    for (int i = 0; i < 12; ++i) {
      paragraph += "A page of a document handed over by the server, set in body text over the whole width "
                   "of the column, as reports and papers are. ";
    }
    platform::ui::TextLayout body(paragraph + "\n\n" + paragraph + "\n\n" + paragraph, style, kPageWidth - 144);
    for (int page = 0; page < kPages; ++page) {
      RefPtr<platform::GraphicsContext> ctx = doc->BeginPage(kPageWidth, kPageHeight);
      ctx->SetFillColor(Color(0.15, 0.3, 0.6, 1));
      ctx->FillRect(Rect(72, 60, kPageWidth - 144, 40));
      body.Draw(*ctx, Point{72, 120}, Color::Black());
      doc->EndPage();
    }
    return doc->Close() ? p : std::string();
  }();
  return path;
}

// A display the size of the page, at scale 2: the view shows page 1 whole
// and its tiles' budget is three such screens.
platform::DeviceProfile PageDisplay() {
  platform::DeviceProfile profile = platform::DeviceProfile::Phone2x();
  profile.displayWidth = kPageWidth;
  profile.displayHeight = kPageHeight;
  profile.screenScale = kScale;
  return profile;
}

// Ours, with the tiles painted by the layer's workers (a composite
// during the painting, the loop takes them in, a second composite shows
// them), or painted inline by the one composite (the same drawing without
// the hand-over between threads); composited by the stateless compositor,
// or by the window's own (the screen: a frame composites what changed).
void DocumentViewPage1(benchmark::State& state, bool workers, bool onScreen = false) {
  if (DocumentPath().empty()) return state.SkipWithError("no document");
  platform::DeviceProfile previous = platform::CurrentDeviceProfile();
  platform::SetDeviceProfile(PageDisplay());
  platform::Environment::Current().Reset();
  platform::ui::TiledLayer::SetSynchronousForTesting(!workers);
  {
    auto window = platform::ui::Window::Create();
    auto view = platform::services::DocumentView::Create(Rect(0, 0, kPageWidth, kPageHeight));
    window->AddChild(view);
    if (view->Open(DocumentPath()) != platform::services::DocumentStatus::kOpened) {
      state.SkipWithError("not opened");
    } else {
      auto* tiles = static_cast<platform::ui::TiledLayer*>(view->PagesView()->Layer().get());
      platform::ui::Compositor::Options options{kScale, true};
      platform::ui::FrameCompositor screen;
      if (onScreen) window->Show();
      auto composite = [&] {
        return onScreen ? screen.RenderScreen(options).image : platform::ui::Compositor::Render(*window, options);
      };
      auto arrived = [&] {
        return platform::RunLoop::Main().RunUntil([&] { return tiles->PendingCount() == 0; }, std::chrono::minutes(1));
      };
      // A first frame outside the timing: the views' own backings, the
      // page's first reading, the workers' start.
      composite();
      arrived();
      composite();
      for (auto _ : state) {
        tiles->Invalidate();
        RefPtr<platform::Image> image = composite();
        if (workers) {
          if (!arrived()) {
            state.SkipWithError("tiles did not arrive");
            break;
          }
          image = composite();
        }
        benchmark::DoNotOptimize(image.get());
      }
    }
  }
  platform::Environment::Current().Reset();
  platform::RunLoop::Main().RunUntilIdle();
  platform::ui::TiledLayer::SetSynchronousForTesting(false);
  platform::SetDeviceProfile(previous);
}
void BM_DocumentViewPage1(benchmark::State& state) { DocumentViewPage1(state, true); }
BENCHMARK(BM_DocumentViewPage1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
void BM_DocumentViewPage1Inline(benchmark::State& state) { DocumentViewPage1(state, false); }
BENCHMARK(BM_DocumentViewPage1Inline)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
void BM_DocumentViewPage1OnScreen(benchmark::State& state) { DocumentViewPage1(state, true, true); }
BENCHMARK(BM_DocumentViewPage1OnScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_PopplerRenderPage1(benchmark::State& state) {
  if (DocumentPath().empty()) return state.SkipWithError("no document");
  gchar* uri = g_filename_to_uri(DocumentPath().c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (!doc) return state.SkipWithError("not opened");
  const int w = static_cast<int>(kPageWidth * kScale), h = static_cast<int>(kPageHeight * kScale);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  for (auto _ : state) {
    PopplerPage* page = poppler_document_get_page(doc, 0);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, kScale, kScale);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    g_object_unref(page);
  }
  cairo_surface_destroy(surface);
  g_object_unref(doc);
}
BENCHMARK(BM_PopplerRenderPage1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  int code = bench_support::RunAndPrintRatios(argc, argv,
                                              {{"BM_ListFling60Frames", "BM_PlainView60Frames"},
                                               {"BM_ListFling60FramesOnScreen", "BM_PlainView60Frames"},
                                               {"BM_ListShownRows60Frames", "BM_PlainView60Frames"},
                                               {"BM_DocumentViewPage1", "BM_PopplerRenderPage1"},
                                               {"BM_DocumentViewPage1Inline", "BM_PopplerRenderPage1"},
                                               {"BM_DocumentViewPage1OnScreen", "BM_PopplerRenderPage1"}},
                                              {}, true);
  std::string path = DocumentPath();
  if (!path.empty()) {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  return code;
}
