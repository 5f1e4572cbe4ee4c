#include "clientlib/ZRRenderContextManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRRemoteGraphicsView.h"
#include "tests/clientlib/GraphicsViewTestSupport.h"

namespace talvo {
namespace {

using namespace graphics_view_test;
using platform::Rect;
using Requests = std::vector<std::string>;

// Two phone tiles side by side at scale 1: x 0 to 1024 and 1024 to 2048.
const Rect kFrame(0, 0, 2048, 1024);
const Rect kLeftTile(0, 0, 1024, 1024);
const Rect kRightTile(1024, 0, 1024, 1024);

class ZRRenderContextManagerTest : public GraphicsViewFixture {
 protected:
  // Runs the main loop until the context's posted client calls have run.
  void Deliver() {
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    m_env.RunUntilIdle();
  }
};

// The frame's graphics context reports through its bridge: a dirty
// rectangle invalidates the graphics view's tiles under it, so the next
// composite shows the new trace there and the old one elsewhere. Once the
// client is detached nothing reaches the view any more.
TEST_F(ZRRenderContextManagerTest, ADirtyRectangleReachesTheGraphicsViewAndNoneAfterDetach) {
  auto frame = MakeFrameStandIn();
  auto view = ZRRemoteGraphicsView::Create(kFrame);
  view->SetRxGraphicsContext(m_gc);
  view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));
  m_gc->SetClient(quorvex::ZRRxGraphicsContextBridge::Create(view));

  SendTrace(RxIntRect(0, 0, 2048, 1024), FillRect(0, 0, 2048, 1024, kRed));
  ASSERT_NO_FATAL_FAILURE(Deliver());
  auto before = Composite(*view, 1);
  EXPECT_EQ(PixelAt(*before, 500, 500), kRed);
  EXPECT_EQ(PixelAt(*before, 1500, 500), kRed);

  // Blue everywhere, dirty only inside the right tile.
  SendTrace(RxIntRect(1100, 100, 50, 50), FillRect(0, 0, 2048, 1024, kBlue));
  ASSERT_NO_FATAL_FAILURE(Deliver());
  auto after = Composite(*view, 1);
  EXPECT_EQ(PixelAt(*after, 500, 500), kRed);
  EXPECT_EQ(PixelAt(*after, 1500, 500), kBlue);

  // A dirty rectangle beyond the content grows the view.
  SendTrace(RxIntRect(2000, 1000, 100, 100), FillRect(0, 0, 2100, 1100, kBlue));
  ASSERT_NO_FATAL_FAILURE(Deliver());
  EXPECT_EQ(view->Frame(), Rect(0, 0, 2100, 1100));
  EXPECT_EQ(PixelAt(*Composite(*view, 1), 2050, 1050), kBlue);

  m_gc->SetClient(nullptr);
  ASSERT_NO_FATAL_FAILURE(Deliver());
  EXPECT_FALSE(view->HoldsItself());
  const uint64_t painted = view->TiledLayer().PaintedCount();
  SendTrace(RxIntRect(0, 0, 2100, 1100), FillRect(0, 0, 2100, 1100, kGreen));
  ASSERT_NO_FATAL_FAILURE(Deliver());
  auto detached = Composite(*view, 1);
  EXPECT_EQ(view->TiledLayer().PaintedCount(), painted);
  EXPECT_EQ(PixelAt(*detached, 500, 500), kRed);
  EXPECT_EQ(PixelAt(*detached, 1500, 500), kBlue);
}

// A separated layer at (100, 100, 200, 200) inside the left tile: painting
// that tile asks the frame view to redraw the part of the layer it covers
// and leaves the layer out of the tile; painting a tile that misses the
// layer asks nothing.
TEST_F(ZRRenderContextManagerTest, ATileMissingASeparatedLayerSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeLayer(RxIntRect(100, 100, 200, 200)));
  SendTrace(RxIntRect(0, 0, 2048, 1024),
            Concat({FillRect(0, 0, 2048, 1024, kWhite), EnterLayer(kLayerId, RxIntRect(100, 100, 200, 200)),
                    FillRect(100, 100, 200, 200, kRed), LeaveLayer()}));
  auto frame = MakeFrameStandIn();
  auto view = ZRRemoteGraphicsView::Create(kFrame);
  view->SetRxGraphicsContext(m_gc);
  view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));

  struct Case {
    const char* name;
    Rect composited;
    Requests expected;
  } cases[] = {
      {"the right tile", kRightTile, {}},
      {"the left tile", kLeftTile, {"72 100,100,200,200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = Composite(*view, 1, c.composited);
    EXPECT_EQ(frame->log->Take(), c.expected);
    EXPECT_EQ(PixelAt(*picture, 200, 200), c.expected.empty() ? 0u : kWhite);
  }
  view->OnGraphicsContextWillDetachClient();
}

// The manager alone: what it sends for a rectangle against the layer's
// rectangle (100, 100, 200, 200), and that it never hands out a context.
TEST_F(ZRRenderContextManagerTest, OnlyAnOverlapOfAtLeastOnePointIsSent) {
  ASSERT_NO_FATAL_FAILURE(MakeLayer(RxIntRect(100, 100, 200, 200)));
  auto frame = MakeFrameStandIn();
  struct Case {
    const char* name;
    RxIntRect rect;
    Requests expected;
  } cases[] = {
      {"covering", {0, 0, 1024, 1024}, {"72 100,100,200,200"}},
      {"a corner", {250, 280, 100, 100}, {"72 250,280,50,20"}},
      {"one point", {299, 299, 10, 10}, {"72 299,299,1,1"}},
      {"touching the right edge", {300, 100, 50, 50}, {}},
      {"apart", {1024, 0, 1024, 1024}, {}},
      {"empty", {150, 150, 0, 10}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame->manager->GetRenderContext(nullptr, m_layer, c.rect), nullptr);
    EXPECT_EQ(frame->log->Take(), c.expected);
  }
  EXPECT_EQ(frame->manager->GetRenderContext(nullptr, nullptr, RxIntRect(0, 0, 10, 10)), nullptr);
  frame->manager->RenderIsDone(nullptr, m_layer);
  EXPECT_EQ(frame->log->Take(), Requests{});
}

// The manager outlives its frame view (a replay holds it): a request that
// comes after the view has gone is dropped, directly and from a tile.
TEST_F(ZRRenderContextManagerTest, ALateRequestOfADeadViewIsDropped) {
  ASSERT_NO_FATAL_FAILURE(MakeLayer(RxIntRect(100, 100, 200, 200)));
  SendTrace(RxIntRect(0, 0, 2048, 1024), Concat({EnterLayer(kLayerId, RxIntRect(100, 100, 200, 200)),
                                                 FillRect(100, 100, 200, 200, kRed), LeaveLayer()}));
  auto frame = MakeFrameStandIn();
  std::shared_ptr<RequestLog> log = frame->log;
  SmartPointer<quorvex::RxRenderContextManager> manager = frame->manager;
  std::weak_ptr<FrameStandIn> weak = frame;

  // A tile painted by a replay that took the manager before the view went.
  auto view = ZRRemoteGraphicsView::Create(kFrame);
  view->SetRxGraphicsContext(m_gc);
  view->SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate>(frame));
  frame.reset();
  ASSERT_TRUE(weak.expired());
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  info.sourceRect = RxIntRect(0, 0, 1024, 1024);
  info.destinationRect = info.sourceRect;
  auto dc = platform::ui::DrawingContext::Begin(platform::Size{1024, 1024}, false, 1);
  quorvex::RxContext::BeginDraw();
  m_gc->DrawContext(&dc->Context(), info, manager, nullptr);
  quorvex::RxContext::EndDraw();
  dc.reset();
  EXPECT_EQ(manager->GetRenderContext(nullptr, m_layer, RxIntRect(0, 0, 1024, 1024)), nullptr);
  // The graphics view, whose delegate has gone, draws nothing and asks
  // nothing.
  EXPECT_EQ(PixelAt(*Composite(*view, 1, kLeftTile), 200, 200), 0u);
  EXPECT_EQ(log->Take(), Requests{});
  view->OnGraphicsContextWillDetachClient();
}

}  // namespace
}  // namespace talvo
