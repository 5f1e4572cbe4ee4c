#include "clientlib/BackgroundDrawThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using grid_test::ElementAt;
using grid_test::Paint;
using grid_test::PaintGate;
using grid_test::RecordingGridView;
using platform::Rect;

// The thread run one pass at a time over a 1024 x 1024 view of four
// 512-point tiles (tablet at scale 2) whose tile layers exist. The
// application object stands on a recording client, as page views need it.
class BackgroundDrawThreadTest : public ::testing::Test {
 protected:
  BackgroundDrawThreadTest()
      : m_app(std::make_unique<AppFixture>(platform::DeviceProfile::Tablet2x())), m_env(m_app->env) {}

  void SetUp() override {
    grid_test::ResetGridState();
    BackgroundDrawThread::SetSteppingForTesting(true);
    m_view = RecordingGridView::Create(Rect(0, 0, 1024, 1024));
    for (const auto& element : m_view->GridLayer().Elements()) {
      auto layer = ZRRxGridElementLayer::Create(element->Frame(), 2, m_view);
      layer->AttachTo(m_view->GridLayer());
      element->SetLayer(layer);
      element->ClearDirty();
    }
  }

  void TearDown() override {
    grid_test::ResetGridState();
    m_view.reset();
    m_page.reset();
    m_env.RunUntilIdle();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
    EXPECT_EQ(ZRRxGridElementOrder::Size(), 0u);
    m_app.reset();
  }

  std::shared_ptr<ZRRxGridElement> Tile(double x, double y) { return ElementAt(m_view->GridLayer(), x, y); }
  BackgroundDrawThread* Thread() { return BackgroundDrawThread::Instance(); }
  // One pass, then what the main loop has to hand over.
  void Step() {
    ASSERT_TRUE(BackgroundDrawThread::StepForTesting());
    m_env.RunUntilIdle();
  }

  std::unique_ptr<AppFixture> m_app;
  TestEnvironment& m_env;
  std::shared_ptr<ZRBrowserPageView> m_page;
  std::shared_ptr<RecordingGridView> m_view;
};

// Two flushes naming the same tiles while the first transaction still
// waits: the second merges into the first and one transaction is painted.
TEST_F(BackgroundDrawThreadTest, ASecondFlushOfTheSameTilesMergesIntoTheQueuedOne) {
  Thread()->AddDrawRequest(Tile(0, 0), Rect(10, 10, 20, 20), true);
  Thread()->AddDrawRequest(Tile(512, 0), Rect(600, 10, 20, 20), true);
  Thread()->FlushDrawRequests();
  Thread()->AddDrawRequest(Tile(512, 0), Rect(700, 100, 10, 10), true);
  Thread()->AddDrawRequest(Tile(0, 0), Rect(5, 5, 10, 10), true);
  // Merged within the pending transaction too.
  Thread()->AddDrawRequest(Tile(0, 0), Rect(100, 100, 1, 1), true);
  Thread()->FlushDrawRequests();
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(0, 0, 512, 512), Rect(5, 5, 96, 96)},
                                                       {Rect(512, 0, 512, 512), Rect(600, 10, 110, 100)}}));
  Step();
  EXPECT_TRUE(m_view->TakePaints().empty()) << "only one transaction was queued";
  EXPECT_EQ(BackgroundDrawThread::PaintedTiles(), 2u);
  EXPECT_TRUE(Tile(0, 0)->Layer()->Contents());
}

// A transaction naming a tile that no queued transaction holds is queued
// on its own, even when another holds all its other tiles.
TEST_F(BackgroundDrawThreadTest, ATransactionWithANewTileIsQueuedOnItsOwn) {
  Thread()->AddDrawRequest(Tile(0, 0), Rect(0, 0, 10, 10), true);
  Thread()->AddDrawRequest(Tile(512, 0), Rect(512, 0, 10, 10), true);
  Thread()->FlushDrawRequests();
  Thread()->AddDrawRequest(Tile(0, 0), Rect(20, 20, 10, 10), true);
  Thread()->AddDrawRequest(Tile(0, 512), Rect(0, 512, 10, 10), true);
  Thread()->FlushDrawRequests();
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(0, 0, 512, 512), Rect(0, 0, 10, 10)},
                                                       {Rect(512, 0, 512, 512), Rect(512, 0, 10, 10)}}));
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(0, 0, 512, 512), Rect(20, 20, 10, 10)},
                                                       {Rect(0, 512, 512, 512), Rect(0, 512, 10, 10)}}));
}

// A request that is not forced is painted only while its rectangle shows
// on the page view; otherwise the rectangle goes back to the tile.
TEST_F(BackgroundDrawThreadTest, ATileScrolledOutOfSightIsNotPaintedAndStaysDirty) {
  m_page = ZRBrowserPageView::Create(Rect(0, 0, 768, 1024));
  m_page->AddChild(m_view);
  struct Case {
    const char* name;
    platform::Point origin;
    bool painted;
  };
  for (const Case& c : {Case{"in sight", {0, 0}, true}, Case{"scrolled away", {0, -2000}, false},
                        Case{"partly in sight", {-500, 0}, true}}) {
    SCOPED_TRACE(c.name);
    m_view->SetFrame(Rect(c.origin.x, c.origin.y, 1024, 1024));
    m_view->RefreshPageGeometry();
    Thread()->AddDrawRequest(Tile(512, 0), Rect(520, 10, 30, 40), false);
    Thread()->FlushDrawRequests();
    Step();
    EXPECT_EQ(m_view->TakePaints().size(), c.painted ? 1u : 0u);
    EXPECT_EQ(Tile(512, 0)->Dirty(), !c.painted);
    EXPECT_EQ(Tile(512, 0)->DirtyRect(), c.painted ? Rect::Null() : Rect(520, 10, 30, 40));
    Tile(512, 0)->ClearDirty();
  }
  // Without a page view above, only forced requests are painted.
  m_view->RemoveFromParent();
  m_view->RefreshPageGeometry();
  Thread()->AddDrawRequest(Tile(0, 0), Rect(0, 0, 10, 10), false);
  Thread()->FlushDrawRequests();
  Step();
  EXPECT_TRUE(m_view->TakePaints().empty());
}

// A tile layer removed while it is painted gives no image; the next tile of
// the transaction is painted normally.
TEST_F(BackgroundDrawThreadTest, ATileRemovedWhilePaintedGivesNoImage) {
  auto gate = std::make_shared<PaintGate>(platform::Point{0, 0});
  m_view->SetGate(gate);
  std::shared_ptr<ZRRxGridElementLayer> removed = Tile(0, 0)->Layer();
  Thread()->AddDrawRequest(Tile(0, 0), Rect(0, 0, 512, 512), true);
  Thread()->AddDrawRequest(Tile(512, 0), Rect(512, 0, 512, 512), true);
  Thread()->FlushDrawRequests();
  BackgroundDrawThread::ReleaseStepForTesting();
  ASSERT_TRUE(gate->WaitEntered());
  Tile(0, 0)->ReleaseLayer();
  gate->Release();
  ASSERT_TRUE(BackgroundDrawThread::WaitForStepForTesting());
  m_env.RunUntilIdle();
  EXPECT_EQ(m_view->TakePaints().size(), 2u);
  EXPECT_FALSE(removed->Contents());
  EXPECT_TRUE(Tile(512, 0)->Layer()->Contents());
  EXPECT_EQ(BackgroundDrawThread::PaintedTiles(), 1u);
  // A layer removed before its turn is not painted at all.
  std::shared_ptr<ZRRxGridElementLayer> early = Tile(0, 512)->Layer();
  Thread()->AddDrawRequest(Tile(0, 512), Rect(0, 512, 10, 10), true);
  Thread()->FlushDrawRequests();
  Tile(0, 512)->ReleaseLayer();
  Step();
  EXPECT_TRUE(m_view->TakePaints().empty());
  EXPECT_FALSE(early->Contents());
}

// During a long transaction the images painted so far are handed to the
// main loop after the first painting that ends more than a second after the
// transaction's start, and the rest at its end.
TEST_F(BackgroundDrawThreadTest, ImagesAreHandedOverAfterASecondOfPaintingAndAtTheEnd) {
  struct Case {
    const char* name;
    double secondsInSecondTile;
    bool handedOverEarly;
  };
  for (const Case& c : {Case{"quick", 0, false}, Case{"exactly a second", 1.0, false},
                        Case{"over a second", 1.5, true}}) {
    SCOPED_TRACE(c.name);
    for (const auto& element : m_view->GridLayer().Elements()) element->Layer()->SetContents(nullptr);
    auto second = std::make_shared<PaintGate>(platform::Point{512, 0});
    auto third = std::make_shared<PaintGate>(platform::Point{0, 512});
    m_view->SetGate(second);
    Thread()->AddDrawRequest(Tile(0, 0), Rect(0, 0, 10, 10), true);
    Thread()->AddDrawRequest(Tile(512, 0), Rect(512, 0, 10, 10), true);
    Thread()->AddDrawRequest(Tile(0, 512), Rect(0, 512, 10, 10), true);
    Thread()->FlushDrawRequests();
    BackgroundDrawThread::ReleaseStepForTesting();
    ASSERT_TRUE(second->WaitEntered());
    m_view->SetGate(third);
    m_env.Advance(c.secondsInSecondTile);
    second->Release();
    ASSERT_TRUE(third->WaitEntered());
    m_env.RunUntilIdle();
    EXPECT_EQ(static_cast<bool>(Tile(0, 0)->Layer()->Contents()), c.handedOverEarly);
    EXPECT_EQ(static_cast<bool>(Tile(512, 0)->Layer()->Contents()), c.handedOverEarly);
    EXPECT_FALSE(Tile(0, 512)->Layer()->Contents());
    third->Release();
    ASSERT_TRUE(BackgroundDrawThread::WaitForStepForTesting());
    m_env.RunUntilIdle();
    EXPECT_TRUE(Tile(0, 0)->Layer()->Contents());
    EXPECT_TRUE(Tile(512, 0)->Layer()->Contents());
    EXPECT_TRUE(Tile(0, 512)->Layer()->Contents());
    m_view->SetGate(nullptr);
    m_view->TakePaints();
  }
}

// A background request for a tile that is also in the transaction being
// painted is painted once, with the united rectangle; transactions go
// first.
TEST_F(BackgroundDrawThreadTest, ABackgroundRequestJoinsTheTransactionPaintingItsTile) {
  Thread()->BackgroundDrawLayer(Tile(0, 512), Rect(0, 600, 10, 10));
  Thread()->BackgroundDrawLayer(Tile(0, 0), Rect(0, 0, 10, 10));
  Thread()->BackgroundDrawLayer(Tile(0, 0), Rect(50, 50, 10, 10));
  Thread()->AddDrawRequest(Tile(0, 0), Rect(200, 200, 10, 10), true);
  Thread()->FlushDrawRequests();
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(0, 0, 512, 512), Rect(0, 0, 210, 210)}}));
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(0, 512, 512, 512), Rect(0, 600, 10, 10)}}));
  Step();
  EXPECT_TRUE(m_view->TakePaints().empty());
}

// Taking a tile's background painting back into the next transaction.
TEST_F(BackgroundDrawThreadTest, ARescheduledBackgroundRequestLeavesWithTheNextTransaction) {
  Thread()->BackgroundDrawLayer(Tile(512, 512), Rect(600, 600, 10, 10));
  ZRRxGridElementLayer::RescheduleBackgroundDrawRequest(Tile(512, 512).get());
  Thread()->AddDrawRequest(Tile(512, 512), Rect(700, 700, 10, 10), true);
  Thread()->FlushDrawRequests();
  // A tile with nothing queued takes nothing back.
  Thread()->RescheduleDrawRequest(Tile(0, 0).get(), true, true);
  Step();
  EXPECT_EQ(m_view->TakePaints(), (std::vector<Paint>{{Rect(512, 512, 512, 512), Rect(600, 600, 110, 110)}}));
  Step();
  EXPECT_TRUE(m_view->TakePaints().empty());
}

}  // namespace
}  // namespace talvo
