// The frame's tiled graphics view against its references, over the bundled
// demo page (testing/peers/demo_page.py, 480 x 420 points, fed to a fake
// session through bench/demo_page_packages.py):
// - the page's window painted at scale 2 through the graphics view: a fresh
//   view per run in a window's root view, composited, its tiles painted by
//   the kit's two workers, composited again once no tile is pending; with
//   the phone's tiles (1,024 pixels: the page fits one) and the tablet's
//   (512 pixels: four tiles, both workers busy). Reference: one DrawContext
//   of the same area into one Cairo surface of the same scale. Goal: at most
//   1.3x.
// - 10,000 small dirty rectangles routed through the graphics-context bridge
//   to the view and its tiled layer (which marks the tiles under each),
//   against pixman_region32_union_rect of the same rectangles.
// - grid tiles of the high-density tablet (512 points at scale 2) through
//   the whole queue of the tile-drawing thread (request, painting, image
//   handed to the main loop and set), the tile asked again each run, against one
//   DrawContext of the same 512 x 512 area into one surface. Goal: at most
//   1.3x.
// - the budget's walk over 5,000 tiles in the process-wide order by touch
//   time (each tile's layer and counted memory read), against iterating a
//   std::multimap of 5,000 weak references.
// CPU time of the painting runs is the whole process's, the workers' included.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true
// for interleaved repetitions; the ratios are then of the medians.

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "clientlib/BackgroundDrawThread.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "clientlib/ZRRenderContextManager.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/Window.h"
#include "base/thread/WaitableEvent.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/images/RxImageCG.h"
#include "testing/SourcePath.h"
#include "testing/fakes/FakeRepContext.h"

namespace {

using namespace quorvex;
using platform::Rect;
using platform::Size;
using talvo::ZRRemoteGraphicsView;

constexpr uint32_t kPageContextId = 0x80000010u;
constexpr uint32_t kVideoId = 0x8000001Au;
constexpr double kWidth = 480, kHeight = 420, kScale = 2;
constexpr int kDirtyRects = 10000;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

PackValue Value(const std::string& kind, const std::string& text) {
  if (kind == "i32") return PackValue(static_cast<int>(std::stol(text)));
  if (kind == "i64") return PackValue(static_cast<long long>(std::stoll(text)));
  if (kind == "dbl") return PackValue(std::stod(text));
  const std::vector<uint8_t> bytes = FromHex(text);
  if (kind == "str") return PackValue(std::string(bytes.begin(), bytes.end()));
  PackValue blob;
  void* data = malloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  blob.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), free);
  return blob;
}

// The frame view as the graphics view asks it: its render-context manager.
class Frame final : public talvo::ZRRemoteGraphicsViewDelegate, public ZRRenderContextManagerDelegate {
 public:
  SmartPointer<RxRenderContextManager> GetRenderContextManager() override { return manager; }
  void UpdateRenderLayer(SmartPointer<RxRenderLayerRemote>, const RxIntRect&) override {}
  SmartPointer<RxRenderContextManager> manager;
};

// The demo page in the rendering context of a fake session, for the run.
class DemoPage {
 public:
  static DemoPage& Get() {
    static DemoPage page;
    return page;
  }
  SmartPointer<RxGraphicsContextCG> Context() const { return m_gc; }
  const std::shared_ptr<Frame>& FrameView() const { return m_frame; }
  bool Ready() const { return m_gc != nullptr; }

 private:
  DemoPage() {
    RxContext::Instance()->ResetForTesting();
    m_rep = testing_support::FakeRepContext::Create();
    RxContext::Instance()->InitRemote(m_rep.get(), HostAddr(), {},
                                      FileSystem::PathString("/usr/share/fonts/truetype/dejavu"), 4u << 20);
    const std::string script = testing_support::SourcePath("/bench/demo_page_packages.py");
    FILE* in = popen(("/usr/bin/python3 " + script).c_str(), "r");
    if (!in) return;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    if (pclose(in) != 0) return;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string op;
      uint32_t id = 0;
      fields >> op >> id;
      if (op == "create") {
        int type = 0;
        fields >> type;
        std::map<int32_t, PackValue> attributes;
        int32_t key;
        std::string kind, value;
        while (fields >> key >> kind >> value) attributes[key] = Value(kind, value);
        if (!m_rep->Announce(id, PackValue(type), attributes)) return;
      } else if (op == "package") {
        std::string hex;
        fields >> hex;
        if (!m_rep->DeliverPackage(id, FromHex(hex))) return;
      }
    }
    // The images decode on their own thread; the page is drawn once they have.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      platform::RunLoop::Main().RunUntilIdle();
      bool decoded = true;
      for (uint32_t image : {0x80000016u, 0x80000017u}) {
        auto* cg = dynamic_cast<RxImageCG*>(RxContext::Instance()->GetObject<RxImage>(image).get());
        decoded = decoded && cg && cg->GetCGImage();
      }
      // The video's frames are all decoded: the last one stays.
      auto drained = std::make_shared<WaitableEvent>(true);
      RxEmbeddedObjectRemote::DecompressorRunner()->PostClosure(FROM_HERE, [drained] { drained->Set(); });
      drained->WaitForTimeout(1000);
      auto* video =
          dynamic_cast<RxEmbeddedObjectRemote*>(RxContext::Instance()->GetObject<RxEmbeddedObject>(kVideoId).get());
      const bool shown = video && video->GetRgbQueueLength() == 0 && video->GetCurrentContentBitmap();
      SmartPointer<RxGraphicsContextRemote> gc = RxContext::Instance()->GetObject<RxGraphicsContextRemote>(kPageContextId);
      if (decoded && shown && gc && gc->GetAppliedRevisionCount() >= 2) {
        m_gc = static_cast<RxGraphicsContextCG*>(gc.get());
        break;
      }
    }
    m_frame = std::make_shared<Frame>();
    m_frame->manager = ZRRenderContextManager::Create(platform::Weak<ZRRenderContextManagerDelegate>(m_frame)).get();
  }

  SmartPointer<testing_support::FakeRepContext> m_rep;
  SmartPointer<RxGraphicsContextCG> m_gc;
  std::shared_ptr<Frame> m_frame;
};

// Draws the root view at scale 2 into a new surface.
platform::RefPtr<platform::Image> CompositeRoot(platform::ui::View& root) {
  auto dc = platform::ui::DrawingContext::Begin(Size{kWidth, kHeight}, true, kScale);
  root.RenderInto(dc->Context());
  return dc->TakeImage();
}

// One DrawContext of the page into one surface at scale 2.
platform::RefPtr<platform::Image> DrawDirectly(DemoPage& page) {
  RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = RxIntRect(0, 0, static_cast<int>(kWidth), static_cast<int>(kHeight));
  info.destinationRect = info.sourceRect;
  auto dc = platform::ui::DrawingContext::Begin(Size{kWidth, kHeight}, true, kScale);
  RxContext::BeginDraw();
  page.Context()->DrawContext(&dc->Context(), info, page.FrameView()->manager, nullptr);
  RxContext::EndDraw();
  return dc->TakeImage();
}

// The page through a fresh graphics view in the window's root view, its tiles
// painted by the workers: composited, then again once no tile is pending.
platform::RefPtr<platform::Image> PaintOnce(DemoPage& page, platform::ui::Window& window, platform::ui::View& root,
                                            Size tileSize) {
  auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, kWidth, kHeight));
  view->TiledLayer().SetTileSize(tileSize);
  view->SetRxGraphicsContext(page.Context());
  view->SetDelegate(platform::Weak<talvo::ZRRemoteGraphicsViewDelegate>(page.FrameView()));
  root.AddChild(view);
  CompositeRoot(root);  // asks the workers for the tiles
  platform::RunLoop::Main().RunUntil([&] { return window.PendingTileCount() == 0; }, std::chrono::minutes(1));
  platform::RefPtr<platform::Image> picture = CompositeRoot(root);
  view->OnGraphicsContextWillDetachClient();
  view->RemoveFromParent();
  return picture;
}

void PaintThroughTheView(benchmark::State& state, Size tileSize) {
  DemoPage& page = DemoPage::Get();
  if (!page.Ready()) {
    state.SkipWithError("the demo page did not arrive");
    return;
  }
  platform::ui::TiledLayer::SetSynchronousForTesting(false);
  auto window = platform::ui::Window::Create();
  auto root = platform::ui::View::Create(Rect(0, 0, kWidth, kHeight));
  window->SetRootView(root);
  // Both sides must draw the same picture (once per tile size).
  static std::map<double, bool> checked;
  if (!checked[tileSize.width]) {
    checked[tileSize.width] = true;
    platform::RefPtr<platform::Image> a = PaintOnce(page, *window, *root, tileSize), b = DrawDirectly(page);
    int differ = 0, first = -1, last = -1;
    for (int y = 0; y < a->Height() && y < b->Height(); ++y) {
      if (memcmp(a->Data() + y * a->BytesPerRow(), b->Data() + y * b->BytesPerRow(), a->Width() * 4) == 0) continue;
      ++differ;
      if (first < 0) first = y;
      last = y;
    }
    printf("%.0f-pixel tiles: rows of the page that differ from one replay: %d of %d (%d to %d)\n", tileSize.width,
           differ, a->Height(), first, last);
  }
  for (auto _ : state) benchmark::DoNotOptimize(PaintOnce(page, *window, *root, tileSize));
  window.reset();
  root.reset();
  platform::RunLoop::Main().RunUntilIdle();
}

void BM_GraphicsViewPhoneTiles(benchmark::State& state) {
  PaintThroughTheView(state, ZRRemoteGraphicsView::kPhoneTiles.tileSize);
}
BENCHMARK(BM_GraphicsViewPhoneTiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GraphicsViewTabletTiles(benchmark::State& state) {
  PaintThroughTheView(state, ZRRemoteGraphicsView::kTabletTiles.tileSize);
}
BENCHMARK(BM_GraphicsViewTabletTiles)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DrawContextOneSurface(benchmark::State& state) {
  DemoPage& page = DemoPage::Get();
  if (!page.Ready()) {
    state.SkipWithError("the demo page did not arrive");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DrawDirectly(page));
}
BENCHMARK(BM_DrawContextOneSurface)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Small rectangles (2 to 40 points a side) over the page, the same each run.
const std::vector<RxIntRect>& DirtyRects() {
  static const std::vector<RxIntRect> rects = [] {
    std::vector<RxIntRect> out;
    std::mt19937 random(75);
    std::uniform_int_distribution<int> x(0, static_cast<int>(kWidth) - 40), y(0, static_cast<int>(kHeight) - 40),
        side(2, 40);
    for (int i = 0; i < kDirtyRects; ++i) out.emplace_back(x(random), y(random), side(random), side(random));
    return out;
  }();
  return rects;
}

void BM_RouteDirtyRects(benchmark::State& state) {
  platform::ui::TiledLayer::SetSynchronousForTesting(true);
  auto view = ZRRemoteGraphicsView::Create(Rect(0, 0, kWidth, kHeight));
  // The tablet's tiles: twelve over the page at scale 2, each rectangle
  // marks those it meets.
  view->TiledLayer().SetTileSize(ZRRemoteGraphicsView::kTabletTiles.tileSize);
  {
    auto dc = platform::ui::DrawingContext::Begin(Size{kWidth, kHeight}, true, kScale);
    view->Layer()->RenderInto(dc->Context());
  }
  ZRRxGraphicsContextBridge* bridge = ZRRxGraphicsContextBridge::Create(view);
  const std::vector<RxIntRect>& rects = DirtyRects();
  for (auto _ : state) {
    for (const RxIntRect& r : rects) bridge->OnGraphicsContextNeedUpdateInRect(nullptr, r);
  }
  bridge->OnGraphicsContextWillDetachClient(nullptr);  // the bridge's last call: it deletes itself
  view.reset();
  platform::RunLoop::Main().RunUntilIdle();
}
BENCHMARK(BM_RouteDirtyRects)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PixmanUnionRects(benchmark::State& state) {
  const std::vector<RxIntRect>& rects = DirtyRects();
  for (auto _ : state) {
    pixman_region32_t region;
    pixman_region32_init(&region);
    for (const RxIntRect& r : rects)
      pixman_region32_union_rect(&region, &region, r.x, r.y, static_cast<unsigned>(r.width),
                                 static_cast<unsigned>(r.height));
    benchmark::DoNotOptimize(pixman_region32_n_rects(&region));
    pixman_region32_fini(&region);
  }
}
BENCHMARK(BM_PixmanUnionRects)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The page's first 512 x 512 points through a grid view's one tile, asked
// again each run (its bitmap is kept between paintings, as on screen).
void BM_GridTileThroughTheQueue(benchmark::State& state) {
  DemoPage& page = DemoPage::Get();
  if (!page.Ready()) {
    state.SkipWithError("the demo page did not arrive");
    return;
  }
  auto view = talvo::ZRRemoteGraphicsView2::Create(Rect(0, 0, 512, 512));
  view->SetRxGraphicsContext(page.Context());
  view->SetDelegate(platform::Weak<talvo::ZRRemoteGraphicsViewDelegate>(page.FrameView()));
  for (auto _ : state) {
    view->UpdateElementsInRect(view->Bounds());
    // Until the tile's new picture reached its layer on the main loop (the
    // hand-over's post wakes the loop; the thread's going idle afterwards
    // posts nothing, so waiting for that would wait out a loop slice).
    std::shared_ptr<talvo::ZRRxGridElementLayer> tile = view->GridLayer().Elements()[0]->Layer();
    platform::RefPtr<platform::Image> shown = tile ? tile->Contents() : nullptr;
    platform::RunLoop::Main().RunUntil(
        [&] {
          std::shared_ptr<talvo::ZRRxGridElementLayer> now = view->GridLayer().Elements()[0]->Layer();
          return now && now->Contents() && now->Contents() != shown;
        },
        std::chrono::minutes(1));
    shown = nullptr;
    benchmark::DoNotOptimize(view->GridLayer().Elements()[0]->Layer()->Contents());
  }
  platform::RunLoop::Main().RunUntil([] { return talvo::BackgroundDrawThread::IsIdle(); }, std::chrono::minutes(1));
  view->OnGraphicsContextWillDetachClient();
  view.reset();
  platform::RunLoop::Main().RunUntilIdle();
}
BENCHMARK(BM_GridTileThroughTheQueue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DrawContextOneTileArea(benchmark::State& state) {
  DemoPage& page = DemoPage::Get();
  if (!page.Ready()) {
    state.SkipWithError("the demo page did not arrive");
    return;
  }
  const SmartPointer<RxGraphicsContextCG> context = page.Context();
  for (auto _ : state) {
    RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = RxIntRect(0, 0, 512, 512);
    info.destinationRect = info.sourceRect;
    auto dc = platform::ui::DrawingContext::Begin(Size{512, 512}, false, kScale);
    RxContext::BeginDraw();
    context->SetShadowOffsetScale(1, -1);
    context->DrawContext(&dc->Context(), info, page.FrameView()->manager, nullptr);
    RxContext::EndDraw();
    benchmark::DoNotOptimize(dc->TakeImage());
  }
}
BENCHMARK(BM_DrawContextOneTileArea)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

constexpr int kWalkTiles = 5000;

void BM_BudgetWalk5000Tiles(benchmark::State& state) {
  // 5,000 tiles of 100 points, each with its (unpainted) tile layer.
  auto grid = talvo::ZRRxGridLayer::Create(Size{100, 100}, 1);
  grid->SetContentSize(Size{100, 100.0 * kWalkTiles});
  for (const auto& element : grid->Elements())
    element->SetLayer(talvo::ZRRxGridElementLayer::Create(element->Frame(), 1, nullptr));
  for (auto _ : state) {
    uint64_t sum = 0;
    talvo::ZRRxGridElementOrder::WalkOldestFirst([&](const std::shared_ptr<talvo::ZRRxGridElement>& element, double) {
      if (std::shared_ptr<talvo::ZRRxGridElementLayer> layer = element->Layer()) sum += layer->BufferMemorySize();
      return true;
    });
    benchmark::DoNotOptimize(sum);
  }
  grid->ClearAllElements();
  grid.reset();
  platform::RunLoop::Main().RunUntilIdle();
}
BENCHMARK(BM_BudgetWalk5000Tiles)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MultimapWalk5000(benchmark::State& state) {
  std::vector<std::shared_ptr<uint64_t>> sizes;
  std::multimap<double, std::weak_ptr<uint64_t>> order;
  for (int i = 0; i < kWalkTiles; ++i) {
    sizes.push_back(std::make_shared<uint64_t>(80000));
    order.emplace(static_cast<double>(i), sizes.back());
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& [time, weak] : order) {
      if (std::shared_ptr<uint64_t> size = weak.lock()) sum += *size;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_MultimapWalk5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::RunLoop::Main().BindToCurrentThread();
  // The grid view's tiles are those of a tablet at scale 2.
  platform::SetDeviceProfile(platform::DeviceProfile::Tablet2x());
  return bench_support::RunAndPrintRatios(
      argc, argv,
      {{"BM_GraphicsViewPhoneTiles", "BM_DrawContextOneSurface"},
       {"BM_GraphicsViewTabletTiles", "BM_DrawContextOneSurface"},
       {"BM_RouteDirtyRects/real_time", "BM_PixmanUnionRects/real_time"},
       {"BM_GridTileThroughTheQueue", "BM_DrawContextOneTileArea"},
       {"BM_BudgetWalk5000Tiles/real_time", "BM_MultimapWalk5000/real_time"}});
}
