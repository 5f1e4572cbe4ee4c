#include "platform/ui/TiledLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/FrameCompositor.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

constexpr Size kPageSize{300, 282};

// Content with edges off the tile grid: bands, a circle and text, in one of
// two colour schemes, on a white ground, so that it covers every pixel
// fully (an opaque layer's tiles start uncleared, and the half-covered rows
// where two bands meet would show what was there). Safe to paint from any
// thread.
class Page : public TiledLayer {
 public:
  std::atomic<int> scheme{0};
  // When set, painting waits until released.
  std::atomic<bool> gate{false};
  std::mutex lock;
  std::condition_variable opened;
  std::atomic<int> waiting{0};
  // Paints under way, and the most there were at once.
  std::atomic<int> painting{0}, mostAtOnce{0};
  // Painted translucent when set (the layer is then not opaque).
  std::atomic<bool> translucent{false};

  static void PaintPage(GraphicsContext& ctx, int scheme) {
    Color a = scheme ? Color(0.1, 0.5, 0.2, 1) : Color(0.9, 0.3, 0.1, 1);
    Color b = scheme ? Color(0.9, 0.9, 0.2, 1) : Color(0.2, 0.3, 0.8, 1);
    ctx.SetFillColor(Color::White());
    ctx.FillRect(Rect(Point{}, kPageSize));
    for (int i = 0; i < 12; ++i) {
      ctx.SetFillColor(i % 2 ? a : b);
      ctx.FillRect(Rect(0, i * 23.5, 300, 23.5));
    }
    ctx.SetFillColor(Color(1, 1, 1, 0.7));
    ctx.FillEllipseInRect(Rect(37.3, 41.9, 150.2, 130.7));
    TextStyle style;
    style.font = SystemFont(19);
    TextLayout("Tiles meet without seams", style, 200).Draw(ctx, {50.25, 120.5}, Color::Black());
  }
  void DrawContent(GraphicsContext& ctx, const Rect&) override {
    const int now = ++painting;
    for (int most = mostAtOnce; now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
    }
    const int drawn = scheme;  // read before the gate: a held paint is of its time
    if (gate) {
      std::unique_lock<std::mutex> hold(lock);
      ++waiting;
      opened.wait(hold, [this] { return !gate.load(); });
    }
    if (translucent) ctx.SetAlpha(0.6);
    PaintPage(ctx, drawn);
    --painting;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(lock);
      gate = false;
    }
    opened.notify_all();
  }
  // Where a composite under toDevice at scale copies opaque tiles whole.
  std::vector<Rect> OpaqueTiles(const AffineTransform& toDevice, double scale) const {
    std::vector<Rect> out;
    AddOpaquePicture(toDevice, scale, Bounds(), out);
    return out;
  }

 protected:
  Page() = default;
  friend struct platform::ObjectAccess;
};

RefPtr<Image> Composite(Layer& layer, double scale, const Rect& clip = Rect::Infinite()) {
  auto dc = DrawingContext::Begin(kPageSize, false, scale);
  if (!clip.IsInfinite()) dc->Context().ClipToRect(clip);
  layer.RenderInto(dc->Context());
  return dc->TakeImage();
}

RefPtr<Image> Direct(int scheme, double scale) {
  auto dc = DrawingContext::Begin(kPageSize, false, scale);
  Page::PaintPage(dc->Context(), scheme);
  return dc->TakeImage();
}

// Pixels where some channel differs by more than tolerance.
int Differences(const Image& a, const Image& b, int tolerance) {
  int n = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      uint32_t p = PixelAt(a, x, y), q = PixelAt(b, x, y);
      for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)) > tolerance) {
          ++n;
          break;
        }
    }
  return n;
}

class TiledLayerTest : public UiTest {
 protected:
  // Also when an assertion ended the test early: no worker is left waiting
  // at a gate, and tiles are synchronous again for the next test.
  void TearDown() override {
    for (const auto& weak : m_pages)
      if (auto page = weak.lock()) page->Open();
    TiledLayer::SetSynchronousForTesting(true);
    UiTest::TearDown();
  }
  std::shared_ptr<Page> MakePage() {
    auto page = Make<Page>();
    m_pages.push_back(page);
    page->SetBounds(Rect(Point{0, 0}, kPageSize));
    page->SetPosition({kPageSize.width / 2, kPageSize.height / 2});
    page->SetTileSize(Size{128, 128});
    return page;
  }
  // Waits (bounded) until the workers delivered every queued tile.
  bool WaitForTiles(const TiledLayer& layer) {
    return RunLoop::Main().RunUntil([&] { return layer.PendingCount() == 0; }, std::chrono::seconds(20));
  }

 private:
  std::vector<std::weak_ptr<Page>> m_pages;
};

TEST_F(TiledLayerTest, LevelChoice) {
  struct Case {
    double scale;
    int levels, bias, level;
  } cases[] = {
      {1, 1, 0, 0},   {2, 1, 0, 0},   // one level: always it
      {1, 3, 2, 2},   {1.5, 3, 2, 1}, {2, 3, 2, 1}, {3, 3, 2, 0}, {8, 3, 2, 0},
      {0.3, 3, 2, 2}, // never below the smallest level
      {0.5, 4, 1, 2}, {0.2, 4, 1, 3}, {0.26, 4, 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TiledLayer::ChooseLevel(c.scale, c.levels, c.bias), c.level) << c.scale << " " << c.levels << " " << c.bias;
  }
  EXPECT_EQ(TiledLayer::LevelScale(0, 2), 4);
  EXPECT_EQ(TiledLayer::LevelScale(3, 1), 0.25);
}

TEST_F(TiledLayerTest, TilesEqualOneDirectDrawingEdgesIncluded) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    auto page = MakePage();
    page->SetLevelsOfDetail(2);
    page->SetLevelBias(1);
    RefPtr<Image> tiled = Composite(*page, scale), direct = Direct(0, scale);
    EXPECT_EQ(Differences(*tiled, *direct, 1), 0);
    // 300 x 282 points in 128-pixel tiles, the last row and column cut: at
    // 1 px/pt (level 1) 3 x 3, at 2 px/pt (level 0) 5 x 5.
    EXPECT_EQ(page->TileCount(), scale == 1 ? 9u : 25u);
  }
}

// A drawer that paints the page or, while told so, answers that it has
// nothing to draw. Safe to call from any thread.
class SwitchedDrawer : public LayerDrawer {
 public:
  std::atomic<bool> draws{false};
  bool DrawLayer(Layer&, GraphicsContext& ctx, const Rect&) override {
    if (!draws) return false;
    Page::PaintPage(ctx, 0);
    return true;
  }
};

// Tiles whose drawer had nothing to draw keep no picture, show nothing and
// are not painted again until invalidated; then they show the drawing.
TEST_F(TiledLayerTest, TilesWithNothingDrawnKeepNoPictureUntilInvalidated) {
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous);
    TiledLayer::SetSynchronousForTesting(synchronous);
    auto layer = TiledLayer::Create();
    layer->SetBounds(Rect(Point{0, 0}, kPageSize));
    layer->SetPosition({kPageSize.width / 2, kPageSize.height / 2});
    layer->SetTileSize(Size{128, 128});
    auto drawer = std::make_shared<SwitchedDrawer>();
    layer->SetDrawer(Weak<LayerDrawer>(drawer));
    Composite(*layer, 2);
    ASSERT_TRUE(WaitForTiles(*layer));
    const uint64_t painted = layer->PaintedCount();
    EXPECT_EQ(painted, 25u);  // 5 x 5 tiles of 64 points at 2 px/pt
    RefPtr<Image> blank = Composite(*layer, 2);
    int inked = 0;
    for (int y = 0; y < blank->Height(); ++y)
      for (int x = 0; x < blank->Width(); ++x) inked += PixelAt(*blank, x, y) != 0 ? 1 : 0;
    EXPECT_EQ(inked, 0);
    EXPECT_EQ(layer->PaintedCount(), painted) << "nothing asked again";
    EXPECT_EQ(layer->PendingCount(), 0u);

    drawer->draws = true;
    layer->Invalidate();
    Composite(*layer, 2);
    ASSERT_TRUE(WaitForTiles(*layer));
    EXPECT_EQ(Differences(*Composite(*layer, 2), *Direct(0, 2), 1), 0);
  }
  TiledLayer::SetSynchronousForTesting(true);
}

TEST_F(TiledLayerTest, StaleTilesStayUntilReplaced) {
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();
  page->SetLevelsOfDetail(2);
  page->SetLevelBias(1);
  Composite(*page, 2);  // queues every tile
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 2), *Direct(0, 2), 1), 0);

  // Invalidated: the old picture shows until the new tiles arrive.
  page->gate = true;
  page->scheme = 1;
  page->Invalidate();
  EXPECT_EQ(Differences(*Composite(*page, 2), *Direct(0, 2), 1), 0);
  page->Open();
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 2), *Direct(1, 2), 1), 0);

  // Composited at 1 px/pt the other level is needed; the 2x tiles show
  // (scaled down) until it arrives.
  page->gate = true;
  RefPtr<Image> meanwhile = Composite(*page, 1);
  EXPECT_LT(Differences(*meanwhile, *Direct(1, 1), 40), meanwhile->Width() * meanwhile->Height() / 20);
  page->Open();
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 1), *Direct(1, 1), 1), 0);
  TiledLayer::SetSynchronousForTesting(true);
}

TEST_F(TiledLayerTest, ATileWhoseLayerWentAwayIsDroppedUnseen) {
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();
  page->gate = true;
  Composite(*page, 2);
  // A worker is inside DrawContent; the layer's last outside holder lets go.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->waiting.load() > 0; }, std::chrono::seconds(20)));
  std::weak_ptr<Page> weak = page;
  Page* raw = page.get();
  page.reset();
  EXPECT_FALSE(weak.expired());  // the painting worker still holds it
  raw->Open();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return weak.expired(); }, std::chrono::seconds(20)));
  RunLoop::Main().RunUntilIdle();
  TiledLayer::SetSynchronousForTesting(true);
}

// Two real workers against random scrolls, zooms and invalidations; the
// sanitizer builds (ThreadSanitizer included) watch the sharing.
TEST_F(TiledLayerTest, RealWorkersUnderRandomScrollsZoomsAndInvalidations) {
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();
  page->SetLevelsOfDetail(3);
  page->SetLevelBias(2);
  std::mt19937 random(45);
  std::uniform_real_distribution<double> unit(0, 1);
  // The window's scale stays 2; a zoom above the page picks the levels that
  // stand for zooms 1 and 2 (2 and 4 pixels per point).
  auto zoomed = Layer::Create();
  zoomed->SetAnchor({0, 0});
  zoomed->AddSublayer(page);
  for (int i = 0; i < 60; ++i) {
    double zoom = 0.5 + 1.5 * unit(random);
    zoomed->SetTransform(Matrix4::MakeScale(zoom, zoom, 1));
    Rect clip(unit(random) * 200, unit(random) * 200, 40 + unit(random) * 200, 40 + unit(random) * 200);
    auto dc = DrawingContext::Begin(kPageSize, false, 2);
    dc->Context().ClipToRect(clip);
    zoomed->RenderInto(dc->Context());
    if (unit(random) < 0.3) page->Invalidate(Rect(unit(random) * 300, unit(random) * 282, 60, 60));
    if (unit(random) < 0.2) page->scheme = 1 - page->scheme;
    RunLoop::Main().RunUntilIdle();
  }
  page->scheme = 0;
  page->Invalidate();
  Composite(*page, 2);
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 2), *Direct(0, 2), 1), 0);
  EXPECT_GT(page->PaintedCount(), 25u);
  TiledLayer::SetSynchronousForTesting(true);
}

// A hairline and a glyph at positions off the pixel grid.
void PaintMarks(GraphicsContext& ctx) {
  ctx.SetFillColor(Color::White());
  ctx.FillRect(Rect(0, 0, 120, 90));
  ctx.SetStrokeColor(Color(0.1, 0.1, 0.3, 1));
  ctx.SetLineWidth(0.5);
  ctx.BeginPath();
  ctx.MoveToPoint({10.25, 4});
  ctx.AddLineToPoint({10.25, 86});
  ctx.MoveToPoint({4, 60.75});
  ctx.AddLineToPoint({116, 60.75});
  ctx.StrokePath();
  TextStyle style;
  style.font = SystemFont(11);
  TextLayout("g", style, 40).Draw(ctx, {81.3, 37.6}, Color::Black());
}

class MarksTiles : public TiledLayer {
 public:
  void DrawContent(GraphicsContext& ctx, const Rect&) override { PaintMarks(ctx); }

 protected:
  MarksTiles() = default;
  friend struct platform::ObjectAccess;
};

class MarksDrawer : public LayerDrawer {
 public:
  bool DrawLayer(Layer&, GraphicsContext& ctx, const Rect&) override {
    PaintMarks(ctx);
    return true;
  }
};

// A layer of 120 x 90 points under a zoom, composited at a window scale.
RefPtr<Image> CompositeZoomed(const std::shared_ptr<Layer>& layer, double scale, double zoom) {
  layer->SetBounds(Rect(0, 0, 120, 90));
  layer->SetAnchor({0, 0});
  layer->SetPosition({0, 0});
  layer->SetTransform(Matrix4::MakeScale(zoom, zoom, 1));
  auto root = Layer::Create();
  root->SetBounds(Rect(0, 0, 120 * zoom, 90 * zoom));
  root->AddSublayer(layer);
  auto dc = DrawingContext::Begin(root->Bounds().GetSize(), false, scale);
  root->RenderInto(dc->Context());
  return dc->TakeImage();
}

// Tiles are drawn at the window's density: at every zoom the tiled layer
// shows what a plain layer, drawn once at the window's scale, shows. The
// default tiles (256 pixels) split the layer at scales 3 (and not at 1 or
// 2); at zoom 1.7 the tile edges fall between device pixels.
TEST_F(TiledLayerTest, TilesAreDrawnAtTheWindowsDensity) {
  for (double scale : {1.0, 2.0, 3.0}) {
    for (double zoom : {0.5, 1.0, 1.7, 3.0}) {
      auto tiled = Make<MarksTiles>();
      auto drawer = std::make_shared<MarksDrawer>();
      auto plain = Layer::Create();
      plain->SetDrawer(Weak<LayerDrawer>(drawer));
      RefPtr<Image> a = CompositeZoomed(tiled, scale, zoom), b = CompositeZoomed(plain, scale, zoom);
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", zoom " << zoom << ": tiles at "
                                      << tiled->TileDensity() << " pixels per point, "
                                      << tiled->TileCount() << " tiles");
      ASSERT_EQ(a->Width(), b->Width());
      ASSERT_EQ(a->Height(), b->Height());
      const bool gridLinesUp = zoom * 256 == std::floor(zoom * 256);
      EXPECT_EQ(Differences(*a, *b, gridLinesUp ? 0 : 1), 0);
      EXPECT_EQ(tiled->TileDensity(), scale);
    }
  }
}

// A tile invalidated while a worker paints it is painted again: the paint
// under way is of the old picture and is dropped when it arrives.
TEST_F(TiledLayerTest, ATileInvalidatedWhilePaintedIsPaintedAgain) {
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();
  page->SetTileSize(Size{512, 512});  // one tile at scale 1
  page->gate = true;
  Composite(*page, 1);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->waiting.load() > 0; }, std::chrono::seconds(20)));
  page->scheme = 1;
  page->Invalidate();
  Composite(*page, 1);  // asks again while the first paint is held
  page->Open();
  // Done once the second paint arrived; the first is dropped whenever it
  // arrives, so what shows now stays.
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 1), *Direct(1, 1), 1), 0);
  TiledLayer::SetSynchronousForTesting(true);
}

// The window counts every tile paint handed to the workers until its result
// is back on the main loop: tiles of its own tiled layers only, and paints
// of tiles invalidated meanwhile too (a layer's pending tiles no longer
// include those). Quiet once a composite queues nothing new.
TEST_F(TiledLayerTest, AWindowCountsTheTilePaintsInFlight) {
  TiledLayer::SetSynchronousForTesting(false);
  auto first = MakePage(), second = MakePage(), outside = MakePage();  // 128-pixel tiles: 3 x 3 at scale 1
  window->Layer()->AddSublayer(first);
  window->Layer()->AddSublayer(second);
  for (auto& page : {first, second, outside}) page->gate = true;
  EXPECT_EQ(window->PendingTileCount(), 0u);
  for (auto& page : {first, second, outside}) Composite(*page, 1);
  EXPECT_EQ(window->PendingTileCount(), 18u);
  first->Invalidate();
  EXPECT_EQ(first->PendingCount(), 0u);
  EXPECT_EQ(window->PendingTileCount(), 18u);
  for (auto& page : {first, second, outside}) page->Open();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return window->PendingTileCount() == 0; }, std::chrono::seconds(20)));
  // The invalidated tiles are painted by the next composite, then all is quiet.
  Composite(*first, 1);
  EXPECT_EQ(window->PendingTileCount(), 9u);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return window->PendingTileCount() == 0; }, std::chrono::seconds(20)));
  Composite(*first, 1);
  Composite(*second, 1);
  EXPECT_EQ(window->PendingTileCount(), 0u);
  ASSERT_TRUE(WaitForTiles(*outside));
  first->RemoveFromSuperlayer();
  second->RemoveFromSuperlayer();
  TiledLayer::SetSynchronousForTesting(true);
}

// Over the budget, the tiles shown longest ago go first; tiles shown by the
// composite under way stay.
TEST_F(TiledLayerTest, TilesShownLeastRecentlyAreEvictedFirst) {
  auto page = MakePage();  // 128-pixel tiles: 64 points at scale 2
  page->SetTileBudget(4 * 128 * 128);
  auto show = [&](int col, int row) {
    Composite(*page, 2, Rect(col * 64 + 8, row * 64 + 8, 40, 40));
    EXPECT_LE(page->TileCount(), 4u);
  };
  auto repaints = [&](int col, int row) {
    uint64_t before = page->PaintedCount();
    show(col, row);
    return page->PaintedCount() - before;
  };
  show(0, 0);
  show(1, 0);
  show(2, 0);
  show(0, 1);
  show(0, 0);  // shown again: now the most recent but one
  show(1, 1);  // a fifth tile: the least recently shown, (1, 0), goes
  EXPECT_EQ(page->TileCount(), 4u);
  EXPECT_EQ(repaints(0, 0), 0u);
  EXPECT_EQ(repaints(2, 0), 0u);
  EXPECT_EQ(repaints(1, 1), 0u);
  EXPECT_EQ(repaints(1, 0), 1u);  // evicted, painted anew (and (0, 1) went)
  EXPECT_EQ(repaints(0, 1), 1u);
}

// A layer that asks for it has the tiles the last composite drew painted
// anew as soon as it is invalidated; others wait for the next composite.
// Either way the next frames show the new picture, and nothing is asked
// twice.
TEST_F(TiledLayerTest, AnInvalidationPaintsTheShownTilesAtOnceWhenAsked) {
  TiledLayer::SetSynchronousForTesting(false);
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "at the next composite");
    auto page = MakePage();  // 128-pixel tiles: 3 x 3 at scale 1
    page->SetPaintsOnInvalidate(atOnce);
    page->Invalidate();  // before any composite: nothing to paint yet
    EXPECT_EQ(page->PendingCount(), 0u);
    Composite(*page, 1);
    ASSERT_TRUE(WaitForTiles(*page));
    const uint64_t painted = page->PaintedCount();
    page->scheme = 1;
    page->Invalidate();
    EXPECT_EQ(page->PendingCount(), atOnce ? 9u : 0u);
    Composite(*page, 1);
    EXPECT_EQ(page->PendingCount(), 9u);
    ASSERT_TRUE(WaitForTiles(*page));
    EXPECT_EQ(Differences(*Composite(*page, 1), *Direct(1, 1), 1), 0);
    EXPECT_EQ(page->PaintedCount(), painted + 9);
  }
}

// On the screen, a layer that paints the tiles shown at once when
// invalidated keeps showing the old ones untouched until the new ones
// arrive: the frames meanwhile composite none of it, also when the last
// frame composited only part of it (the tiles it showed outside its damage
// are painted too). A tile still waiting for its first paint must be asked
// again by a composite, so then the frame composites the layer.
TEST_F(TiledLayerTest, OnTheScreenAnInvalidationPaintedAtOnceChangesNothingUntilTheTilesArrive) {
  TiledLayer::SetSynchronousForTesting(false);
  struct Case {
    const char* name;
    bool markChanged;  // the last frame composited only a mark over the page
    bool firstPaintHeld;
  };
  const Case cases[] = {
      {"whole frame before", false, false},
      {"last frame composited a mark", true, false},
      {"a first paint still held", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = View::Create();
    window->SetRootView(root);
    window->Show();
    auto page = MakePage();  // 128-pixel tiles: 5 x 5 at scale 2
    page->SetPaintsOnInvalidate(true);
    page->SetOpaque(true);
    root->Layer()->AddSublayer(page);
    auto mark = View::Create(Rect(10, 10, 20, 20));
    mark->SetBackground(Color::White());
    root->AddChild(mark);
    FrameCompositor frames;
    const Compositor::Options options{2, true};
    if (c.firstPaintHeld) page->gate = true;
    frames.RenderScreen(options);
    if (c.firstPaintHeld) {
      ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->waiting.load() > 0; }, std::chrono::seconds(20)));
      page->scheme = 1;
      page->Invalidate();
      page->Open();
      // The paints under way were dropped: this frame asks again.
      EXPECT_FALSE(frames.RenderScreen(options).damage.empty());
      EXPECT_GT(page->PendingCount(), 0u);
    } else {
      // Until the screen is still.
      int frame = 0;
      do {
        ASSERT_TRUE(WaitForTiles(*page));
        ASSERT_LT(++frame, 5);
      } while (!frames.RenderScreen(options).damage.empty());
      // The frame before the invalidation: one that changed nothing, or
      // one that composited only the mark.
      if (c.markChanged) mark->SetBackground(Color::Black());
      const FrameCompositor::Frame last = frames.RenderScreen(options);
      ASSERT_EQ(last.damage.size(), c.markChanged ? 1u : 0u);
      const RefPtr<Image> before = last.image;
      ASSERT_TRUE(before);
      const std::vector<uint8_t> shown = PixelRows(*before);
      page->gate = true;
      page->scheme = 1;
      page->Invalidate();
      EXPECT_EQ(page->PendingCount(), page->TileCount());
      FrameCompositor::Frame meanwhile = frames.RenderScreen(options);
      EXPECT_TRUE(meanwhile.damage.empty());
      ASSERT_TRUE(meanwhile.image);
      EXPECT_TRUE(PixelRows(*meanwhile.image) == shown);
      page->Open();
    }
    ASSERT_TRUE(WaitForTiles(*page));
    FrameCompositor::Frame arrived = frames.RenderScreen(options);
    EXPECT_FALSE(arrived.damage.empty());
    RefPtr<Image> fresh = Compositor::RenderScreen(options);
    ASSERT_TRUE(fresh && arrived.image);
    EXPECT_TRUE(PixelRows(*arrived.image) == PixelRows(*fresh));
    auto expected = DrawingContext::Begin(kPageSize, false, 2);
    Page::PaintPage(expected->Context(), 1);
    RefPtr<Image> drawn = expected->TakeImage();
    // The new page as drawn directly, away from the mark.
    int differ = 0;
    for (int y = 80; y < 560; y += 3)
      for (int x = 80; x < 600; x += 3) {
        const uint32_t p = PixelAt(*arrived.image, x, y), q = PixelAt(*drawn, x, y);
        for (int shift = 0; shift < 24; shift += 8)
          differ += std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)) > 1;
      }
    EXPECT_EQ(differ, 0);
    page->RemoveFromSuperlayer();
    window->SetRootView(nullptr);
  }
}

// Paints queued at an invalidation for bounds that change before the next
// composite are asked again for the new bounds: the frame matches a layer
// painted at those bounds from the start.
TEST_F(TiledLayerTest, TilesQueuedBeforeAResizeArePaintedForTheNewBounds) {
  TiledLayer::SetSynchronousForTesting(true);
  auto reference = MakePage();
  reference->SetBounds(Rect(0, 0, 280, 250));
  reference->SetPosition({140, 125});
  RefPtr<Image> expected = Composite(*reference, 1);
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();
  page->SetPaintsOnInvalidate(true);
  Composite(*page, 1);
  ASSERT_TRUE(WaitForTiles(*page));
  page->gate = true;
  page->Invalidate();
  page->SetBounds(Rect(0, 0, 280, 250));
  page->SetPosition({140, 125});
  page->Open();
  Composite(*page, 1);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->PaintsInFlight() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(Differences(*Composite(*page, 1), *expected, 0), 0);
}

// A layer painted one tile at a time never has two of its tiles painted at
// once and holds one worker: another layer's tiles are painted beside it
// while its first paint is held.
TEST_F(TiledLayerTest, ALayerPaintedOneTileAtATimeLeavesTheOtherWorkerFree) {
  TiledLayer::SetSynchronousForTesting(false);
  auto one = MakePage();  // 9 tiles at scale 1
  one->SetPaintsOneAtATime(true);
  auto other = MakePage();
  one->gate = true;
  Composite(*one, 1);
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return one->waiting.load() > 0; }, std::chrono::seconds(20)));
  Composite(*other, 1);
  ASSERT_TRUE(WaitForTiles(*other));
  EXPECT_EQ(one->waiting.load(), 1);
  EXPECT_EQ(one->PendingCount(), 9u);
  one->Open();
  ASSERT_TRUE(WaitForTiles(*one));
  EXPECT_EQ(one->mostAtOnce.load(), 1);
  EXPECT_EQ(Differences(*Composite(*one, 1), *Direct(0, 1), 1), 0);
  EXPECT_EQ(Differences(*Composite(*other, 1), *Direct(0, 1), 1), 0);
}

// Paints of tiles invalidated before a worker took them up are skipped; the
// ones already being drawn finish and are dropped unseen.
TEST_F(TiledLayerTest, PaintsNobodyWaitsForAreSkipped) {
  TiledLayer::SetSynchronousForTesting(false);
  auto page = MakePage();  // 9 tiles at scale 1
  page->gate = true;
  Composite(*page, 1);
  // The workers each hold one tile at the gate; the rest wait in the queue.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->waiting.load() > 0; }, std::chrono::seconds(20)));
  page->Invalidate();
  const int held = page->waiting.load();
  page->Open();
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return page->PaintsInFlight() == 0; }, std::chrono::seconds(20)));
  EXPECT_LE(page->PaintedCount(), 2u);
  EXPECT_GE(page->PaintedCount(), static_cast<uint64_t>(held));
  EXPECT_EQ(page->TileCount(), 9u);
  EXPECT_EQ(page->PendingCount(), 0u);
  // The next composite asks for every tile again.
  Composite(*page, 1);
  EXPECT_EQ(page->PendingCount(), 9u);
  ASSERT_TRUE(WaitForTiles(*page));
  EXPECT_EQ(Differences(*Composite(*page, 1), *Direct(0, 1), 1), 0);
}

// A ground under a clipping layer that holds the tiles, as a document
// view's grey lies under the scroll view holding its pages: filled by the
// clipping layer's parent (left out where the tiles cover it) or by a layer
// of its own behind (always filled), it composites to the same pixels at
// every step: tiles missing in part, all painted, stale, painted again.
struct GroundCase {
  const char* name;
  double scale;
  // Whether the painted tiles lie whole and opaque over the ground (a fade
  // still needs the ground filled).
  bool tilesCover;
  Point position;  // the tiles' top-left corner in the clipping layer
  Point offset;    // the clipping layer's bounds origin (scrolled)
  Size size;       // the tiled layer's bounds
  bool opaque;
  double opacity;  // the tiled layer's (a fade)
  double zoom;     // a scale on the tiled layer
};

const Rect kGround(0, 0, 200, 150);

void PlaceLayer(Layer& layer, const Rect& frame) {
  layer.SetBounds(Rect(Point{}, frame.GetSize()));
  layer.SetAnchor({0, 0});
  layer.SetPosition(frame.Origin());
}

// The ground's layers for a case, the tiles placed in them: the ground
// filled by the clipping layer's parent, or behind by a layer of its own.
std::shared_ptr<Layer> GroundScene(const GroundCase& c, bool behind, const std::shared_ptr<TiledLayer>& tiles) {
  const Color grey(0.3, 0.6, 0.9, 1);
  auto root = Layer::Create(), ground = Layer::Create(), clipper = Layer::Create();
  PlaceLayer(*root, Rect(Point{}, kPageSize));
  PlaceLayer(*ground, kGround);
  PlaceLayer(*clipper, kGround);
  clipper->SetBounds(Rect(c.offset, kGround.GetSize()));
  clipper->SetClipsSublayers(true);
  if (behind) {
    auto under = Layer::Create();
    PlaceLayer(*under, kGround);
    under->SetBackground(grey);
    root->AddSublayer(under);
  } else {
    ground->SetBackground(grey);
  }
  root->AddSublayer(ground);
  ground->AddSublayer(clipper);
  PlaceLayer(*tiles, Rect(c.position, c.size));
  tiles->SetOpaque(c.opaque);
  tiles->SetOpacity(c.opacity);
  tiles->SetTransform(Matrix4::MakeScale(c.zoom, c.zoom, 1));
  clipper->AddSublayer(tiles);
  return root;
}

TEST_F(TiledLayerTest, AGroundTheTilesCoverLooksAsWhenFilled) {
  TiledLayer::SetSynchronousForTesting(false);
  const GroundCase cases[] = {
      // name, scale, tiles cover, position, offset, size, opaque, opacity, zoom
      {"covered", 2, true, {-20, -30}, {0, 0}, kPageSize, true, 1, 1},
      {"covered at scale 1", 1, true, {-20, -30}, {0, 0}, kPageSize, true, 1, 1},
      {"covered at scale 1.5", 1.5, true, {-20, -30}, {0, 0}, kPageSize, true, 1, 1},
      {"scrolled by whole pixels", 2, true, {-20, -30}, {3, 7.5}, kPageSize, true, 1, 1},
      {"scrolled off whole pixels, moved onto them", 2, true, {-20, -30}, {0.3, 7.7}, kPageSize, true, 1, 1},
      {"placed off whole pixels", 2, false, {-20.25, -30}, {0, 0}, kPageSize, true, 1, 1},
      {"short of the ground's edge", 2, false, {-20, -30}, {0, 0}, {219, 282}, true, 1, 1},
      {"the last tiles cut between pixels", 2, false, {-20, -30}, {0, 0}, {220.25, 282}, true, 1, 1},
      {"translucent", 2, false, {-20, -30}, {0, 0}, kPageSize, false, 1, 1},
      {"fading", 2, true, {-20, -30}, {0, 0}, kPageSize, true, 0.5, 1},
      {"zoomed", 2, false, {0, 0}, {0, 0}, kPageSize, true, 1, 1.5},
  };
  for (const GroundCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct Scene {
      std::shared_ptr<Page> page;
      std::shared_ptr<Layer> root;
    } scenes[2];
    for (int behind = 0; behind < 2; ++behind) {
      Scene& scene = scenes[behind];
      scene.page = MakePage();
      scene.page->translucent = !c.opaque;
      scene.root = GroundScene(c, behind, scene.page);
    }
    // Where the composite puts the page on the device (the clipping
    // layer's sublayers moved onto whole pixels when it is scrolled).
    AffineTransform toDevice = AffineTransform::MakeScale(c.scale * c.zoom, c.scale * c.zoom);
    toDevice.tx = std::nearbyint(-c.offset.x * c.scale) + c.position.x * c.scale;
    toDevice.ty = std::nearbyint(-c.offset.y * c.scale) + c.position.y * c.scale;
    auto tilesCover = [&](const Page& page) {
      double area = 0;
      for (const Rect& tile : page.OpaqueTiles(toDevice, c.scale)) {
        const Rect part = tile.Intersection(Rect(0, 0, kGround.width * c.scale, kGround.height * c.scale));
        if (!part.IsNull()) area += part.width * part.height;
      }
      return area >= kGround.width * kGround.height * c.scale * c.scale;
    };
    auto same = [&](const char* step, bool cover) {
      SCOPED_TRACE(step);
      RefPtr<Image> own = Composite(*scenes[0].root, c.scale), behind = Composite(*scenes[1].root, c.scale);
      ASSERT_TRUE(own && behind);
      EXPECT_EQ(Differences(*own, *behind, 0), 0);
      EXPECT_EQ(tilesCover(*scenes[0].page), cover);
    };
    // The left part's tiles first; the others are missing from the next
    // composite, and paint while it shows the ground.
    for (Scene& scene : scenes) {
      Composite(*scene.root, c.scale, Rect(0, 0, 30, 150));
      ASSERT_TRUE(WaitForTiles(*scene.page));
      scene.page->gate = true;
    }
    same("some tiles missing", false);
    for (Scene& scene : scenes) {
      scene.page->Open();
      ASSERT_TRUE(WaitForTiles(*scene.page));
    }
    same("all tiles painted", c.tilesCover);
    for (Scene& scene : scenes) {
      scene.page->gate = true;
      scene.page->scheme = 1;
      scene.page->Invalidate();
    }
    same("stale tiles shown", c.tilesCover);
    for (Scene& scene : scenes) {
      scene.page->Open();
      ASSERT_TRUE(WaitForTiles(*scene.page));
    }
    same("tiles painted again", c.tilesCover);
  }
}

// A composite that paints tiles itself (synchronously) paints stale ones
// again before it shows them: a tile whose drawer now draws nothing shows
// nothing, and the ground shows through it.
TEST_F(TiledLayerTest, AGroundUnderTilesPaintedAgainByTheCompositeIsFilled) {
  TiledLayer::SetSynchronousForTesting(true);
  const GroundCase c{"covered", 2, true, {-20, -30}, {0, 0}, kPageSize, true, 1, 1};
  auto drawer = std::make_shared<SwitchedDrawer>();
  drawer->draws = true;
  std::shared_ptr<TiledLayer> tiles[2];
  std::shared_ptr<Layer> roots[2];
  for (int behind = 0; behind < 2; ++behind) {
    tiles[behind] = TiledLayer::Create();
    tiles[behind]->SetTileSize(Size{128, 128});
    tiles[behind]->SetDrawer(Weak<LayerDrawer>(drawer));
    roots[behind] = GroundScene(c, behind, tiles[behind]);
  }
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    RefPtr<Image> own = Composite(*roots[0], c.scale), behind = Composite(*roots[1], c.scale);
    ASSERT_TRUE(own && behind);
    EXPECT_EQ(Differences(*own, *behind, 0), 0);
  };
  same("painted by the composite");
  same("painted before");
  drawer->draws = false;
  for (auto& layer : tiles) layer->Invalidate();
  same("painted again with nothing drawn");
}

}  // namespace
}  // namespace platform::ui
