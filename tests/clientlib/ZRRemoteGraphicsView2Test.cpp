#include "clientlib/ZRRemoteGraphicsView2.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;
using quorvex::RxGraphicsContextRemote;

// The replay of a tile: the dirty part's enclosing integer rectangle as
// destination, moved by the tile's origin as source.
TEST(ZRRemoteGraphicsView2Replay, ATileReplaysTheEnclosureOfItsDirtyPart) {
  struct Case {
    Rect frame;
    Rect clip;
    RxIntRect source;
    RxIntRect destination;
  };
  const std::vector<Case> cases = {
      {{512, 1024, 512, 512}, {10.5, 20.2, 100.2, 50}, {522, 1044, 101, 51}, {10, 20, 101, 51}},
      {{0, 0, 512, 512}, {0, 0, 512, 512}, {0, 0, 512, 512}, {0, 0, 512, 512}},
      {{512, 0, 188, 512}, {187.5, 511.5, 0.5, 0.5}, {699, 511, 1, 1}, {187, 511, 1, 1}},
  };
  for (const Case& c : cases) {
    const RxGraphicsContextRemote::DrawInfo info = ZRRemoteGraphicsView2::TileDrawInfo(c.frame, c.clip);
    EXPECT_EQ(info.sourceRect, c.source);
    EXPECT_EQ(info.destinationRect, c.destination);
  }
}

// A graphics context of the fake session drawn through the grid view's
// tiles on the tile-drawing thread.
class ZRRemoteGraphicsView2Test : public GraphicsViewFixture {
 protected:
  explicit ZRRemoteGraphicsView2Test(const platform::DeviceProfile& profile = platform::DeviceProfile::Tablet2x())
      : GraphicsViewFixture(profile) {}

  void SetUp() override {
    GraphicsViewFixture::SetUp();
    grid_test::ResetGridState();
  }
  void TearDown() override {
    grid_test::ResetGridState();
    m_env.RunUntilIdle();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
    GraphicsViewFixture::TearDown();
  }

  std::shared_ptr<ZRRemoteGraphicsView2> MakeView(const Rect& frame, const std::shared_ptr<FrameStandIn>& delegate) {
    auto view = ZRRemoteGraphicsView2::Create(frame);
    view->SetRxGraphicsContext(m_gc);
    if (delegate) view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(delegate));
    return view;
  }

  // The area replayed at once into one surface of the tiles' scale, as the
  // tiles are.
  platform::RefPtr<platform::Image> Direct(const Rect& area, double scale,
                                          const SmartPointer<quorvex::RxRenderContextManager>& manager) {
    auto dc = platform::ui::DrawingContext::Begin(area.GetSize(), false, scale);
    RxGraphicsContextRemote::DrawInfo info;
    info.sourceRect = RxIntRect(static_cast<int32_t>(area.x), static_cast<int32_t>(area.y),
                                static_cast<int32_t>(area.width), static_cast<int32_t>(area.height));
    info.destinationRect = RxIntRect(0, 0, info.sourceRect.width, info.sourceRect.height);
    m_gc->SetShadowOffsetScale(1, -1);
    quorvex::RxContext::BeginDraw();
    m_gc->DrawContext(&dc->Context(), info, manager, nullptr);
    quorvex::RxContext::EndDraw();
    return dc->TakeImage();
  }

  // Every tile of grid painted, compared with a direct replay of its frame.
  void ExpectTilesEqualDirectReplays(const ZRRxGridLayer& grid, const SmartPointer<quorvex::RxRenderContextManager>& m) {
    for (const auto& element : grid.Elements()) {
      SCOPED_TRACE(testing::Message() << element->Frame().x << "," << element->Frame().y);
      ASSERT_TRUE(element->Layer());
      platform::RefPtr<platform::Image> tile = element->Layer()->Contents();
      ASSERT_TRUE(tile);
      EXPECT_EQ(Differences(*tile, *Direct(element->Frame(), grid.ContentsScale(), m), 0), 0);
    }
  }

  void SendPage() {
    SendTrace(RxIntRect(0, 0, 700, 1100),
              Concat({FillRect(0, 0, 700, 1100, kWhite), SetShadow(20, 0, 0, 0x80000000),
                      FillRect(480, 100, 60, 60, kRed), SetShadow(0, 20, 0, 0x80000000),
                      FillRect(100, 1000, 60, 40, kBlue), SetShadow(6, 4, 5, 0x80000000),
                      FillRect(440, 440, 168, 168, kGreen), SetFillColor(kBlue), FillEllipse(200, 480, 100, 70),
                      ClearShadow(), FillRect(600, 900, 80, 150, kRed)}));
  }
};

// Every tile, edge tiles included, equals one direct replay of its frame;
// a shadow cast downwards lands below its shape.
TEST_F(ZRRemoteGraphicsView2Test, EveryTileEqualsADirectReplayOfItsRectangle) {
  SendPage();
  auto frame = MakeFrameStandIn();
  auto view = MakeView(Rect(0, 0, 700, 1100), frame);
  ASSERT_EQ(view->GridLayer().Elements().size(), 6u);
  EXPECT_EQ(view->GridLayer().Elements()[5]->Frame(), Rect(512, 1024, 188, 76));
  view->DrawInRect(view->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  ExpectTilesEqualDirectReplays(view->GridLayer(), frame->manager);
  // Composited through the kit, the tiles show the page upright.
  EXPECT_EQ(Differences(*Composite(*view, 2), *Direct(view->Bounds(), 2, frame->manager), 0), 0);
  // The blue box's shadow lies 20 points below it: in the tile at (0, 512)
  // at (130, 1050) it shows, at (130, 1065) it has ended.
  platform::RefPtr<platform::Image> tile = grid_test::ElementAt(view->GridLayer(), 0, 1024)->Layer()->Contents();
  EXPECT_NE(PixelAt(*tile, 260, 2 * 26), kBlue);
  EXPECT_NE(PixelAt(*tile, 260, 2 * 26), kWhite);
  EXPECT_EQ(PixelAt(*tile, 260, 2 * 41), kWhite);
  view->OnGraphicsContextWillDetachClient();
}

// Without a delegate there is no render-context manager; tiles are painted
// all the same. A repaint of part of a tile keeps the rest.
TEST_F(ZRRemoteGraphicsView2Test, TilesArePaintedWithoutADelegateAndInPart) {
  SendPage();
  auto view = MakeView(Rect(0, 0, 700, 1100), nullptr);
  view->DrawInRect(view->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  ExpectTilesEqualDirectReplays(view->GridLayer(), nullptr);
  SendTrace(RxIntRect(0, 0, 700, 1100), Concat({FillRect(0, 0, 700, 1100, kGreen)}));
  view->UpdateElementsInRect(Rect(10.5, 20.2, 100.2, 50));
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  platform::RefPtr<platform::Image> tile = view->GridLayer().Elements()[0]->Layer()->Contents();
  EXPECT_EQ(PixelAt(*tile, 2 * 50, 2 * 40), kGreen);
  EXPECT_EQ(PixelAt(*tile, 2 * 300, 2 * 40), kWhite) << "outside the dirty part";
  view->OnGraphicsContextWillDetachClient();
}

// Repaints go into the pixels of images let go before (a tile's own
// buffers): a whole repaint over pixels that held an opaque page clears
// them first, so a page that draws less shows no trace of the old one.
TEST_F(ZRRemoteGraphicsView2Test, WholeRepaintsOverPixelsLetGoStillEqualADirectReplay) {
  auto view = MakeView(Rect(0, 0, 700, 1100), nullptr);
  for (int i = 0; i < 2; ++i) {
    SendTrace(RxIntRect(0, 0, 700, 1100), Concat({FillRect(0, 0, 700, 1100, kRed)}));
    view->UpdateElementsInRect(view->Bounds());
    ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  }
  SendTrace(RxIntRect(0, 0, 700, 1100), Concat({FillRect(500, 1000, 30, 30, kGreen)}));
  view->UpdateElementsInRect(view->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  ExpectTilesEqualDirectReplays(view->GridLayer(), nullptr);
  platform::RefPtr<platform::Image> tile = view->GridLayer().Elements()[0]->Layer()->Contents();
  EXPECT_EQ(PixelAt(*tile, 10, 10), 0u) << "cleared, not red";
  view->OnGraphicsContextWillDetachClient();
}

// A dirty rectangle beyond the bounds grows the view and re-cuts the grids
// before it is marked, so the new tiles leave in the same pass.
TEST_F(ZRRemoteGraphicsView2Test, ADirtyRectangleBeyondTheBoundsGrowsTheGridsFirst) {
  auto window = platform::ui::Window::Create();
  window->SetRootView(platform::ui::View::Create(window->Bounds()));
  window->MakeMain();
  BackgroundDrawThread::SetSteppingForTesting(true);
  auto view = MakeView(Rect(0, 0, 300, 300), nullptr);
  window->RootView()->AddChild(view);
  view->OnGraphicsContextNeedUpdateInRect(Rect(400, 600, 200, 200));
  EXPECT_EQ(view->Frame(), Rect(0, 0, 600, 800));
  ASSERT_EQ(view->GridLayer().Elements().size(), 4u);
  for (const auto& element : view->GridLayer().Elements()) {
    SCOPED_TRACE(element->Frame().y);
    EXPECT_TRUE(element->Layer()) << "queued for painting";
  }
  view->OnGraphicsContextNeedUpdateInRect(Rect(0, 0, 10, 10));
  EXPECT_EQ(view->Frame(), Rect(0, 0, 600, 800)) << "never shrinks";
  view->OnGraphicsContextWillDetachClient();
  EXPECT_FALSE(view->HoldsItself());
  view->RemoveFromParent();
}

// Below scale 2 the sub grid's tiles, at twice the resolution, equal a
// direct replay at scale 2.
class ZRRemoteGraphicsView2SubGridTest : public ZRRemoteGraphicsView2Test {
 protected:
  ZRRemoteGraphicsView2SubGridTest() : ZRRemoteGraphicsView2Test(platform::DeviceProfile::Tablet1x()) {}
};

class Zoomer final : public platform::ui::ScrollViewDelegate {
 public:
  std::shared_ptr<platform::ui::View> ViewForZooming(platform::ui::ScrollView&) override { return content; }
  std::shared_ptr<platform::ui::View> content;
};

TEST_F(ZRRemoteGraphicsView2SubGridTest, SubGridTilesEqualADirectReplayAtTwiceTheScale) {
  SendPage();
  auto window = platform::ui::Window::Create();
  window->SetRootView(platform::ui::View::Create(window->Bounds()));
  window->MakeMain();
  auto scroll = platform::ui::ScrollView::Create(window->Bounds());
  auto zoomer = std::make_shared<Zoomer>();
  zoomer->content = platform::ui::View::Create(Rect(0, 0, 700, 1100));
  scroll->SetDelegate(zoomer);
  scroll->SetZoomLimits(1, 2);
  scroll->AddChild(zoomer->content);
  window->RootView()->AddChild(scroll);
  auto view = MakeView(Rect(), nullptr);
  zoomer->content->AddChild(view);
  view->SetFrame(Rect(0, 0, 700, 1100));
  scroll->SetZoomScale(1.5);
  view->DrawViewport();
  ASSERT_EQ(&view->ActiveGridLayer(), view->SubGridLayer());
  // No page view is above: the visible tiles go back to dirty, then are
  // painted on request.
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  view->DrawInRect(view->Bounds());
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  ExpectTilesEqualDirectReplays(*view->SubGridLayer(), nullptr);
  view->OnGraphicsContextWillDetachClient();
  scroll->SetDelegate({});
  view->RemoveFromParent();
}

}  // namespace
}  // namespace talvo
