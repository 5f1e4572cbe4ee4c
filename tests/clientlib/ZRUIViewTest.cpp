#include "clientlib/ZRUIView.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/DeviceHardware.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "testing/ui/FakeServices.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using grid_test::ElementAt;
using grid_test::LogCapture;
using grid_test::RecordingGridView;
using platform::Rect;
using testing_support::ui::FakeServices;
using testing_support::ui::TestEnvironment;

constexpr uint64_t kMiB = 1024 * 1024;
// A 512-point tile at scale 2.
constexpr uint64_t kTile = 8 * kMiB;
constexpr const char* kCriticalLine = "WARNING! Skip allocating element drawing buffer because memory is in critial.";

// Grid views in the main window of a device (768 x 1024 points); the
// tile-drawing thread is stepped and never let run, so nothing is painted:
// these tests watch the decisions.
class GridViewTest : public ::testing::Test {
 protected:
  explicit GridViewTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Tablet2x())
      : m_env(profile) {}

  void SetUp() override {
    grid_test::ResetGridState();
    BackgroundDrawThread::SetSteppingForTesting(true);
    m_facts = FakeServices::DeviceFacts();
    m_window = platform::ui::Window::Create();
    m_root = platform::ui::View::Create(m_window->Bounds());
    m_window->SetRootView(m_root);
    m_window->MakeMain();
    m_window->Show();
  }

  void TearDown() override {
    grid_test::ResetGridState();
    m_window->Hide();
    m_root.reset();
    m_window.reset();
    m_facts.reset();
    m_env.RunUntilIdle();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
    EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 0u);
    EXPECT_EQ(ZRRxGridElementOrder::Size(), 0u);
    EXPECT_EQ(m_env.TearDown(), "");
  }

  std::shared_ptr<RecordingGridView> AddView(const Rect& frame, platform::ui::View* parent = nullptr) {
    // Placed first: a view without a window measures against the screen.
    auto view = RecordingGridView::Create(Rect());
    (parent ? parent : m_root.get())->AddChild(view);
    view->SetFrame(frame);
    return view;
  }
  // Draws the one tile at (x, y) of view, a second after the last.
  void DrawTile(ZRUIView& view, double x, double y) {
    m_env.Advance(1);
    view.DrawInRect(ElementAt(view.GridLayer(), x, y)->Frame());
  }
  static bool HasTile(const ZRUIView& view, double x, double y) {
    return ElementAt(view.GridLayer(), x, y)->Layer() != nullptr;
  }

  TestEnvironment m_env;
  std::shared_ptr<testing_support::ui::FakeDeviceFacts> m_facts;
  std::shared_ptr<platform::ui::Window> m_window;
  std::shared_ptr<platform::ui::View> m_root;
};

// Over budget, the least recently touched tiles that are not visible go
// first, whichever view they belong to, until the sum passes the excess;
// visible ones never go. Each view draws its visible tiles (rows 0 and 1)
// when it gets its size; rows 2 and 3 lie below the screen.
TEST_F(GridViewTest, TheLeastRecentlyTouchedInvisibleTilesGoFirstAcrossViews) {
  m_facts->physicalMemory = 4 * 6 * kTile;  // a budget of six tiles
  auto a = AddView(Rect(0, 0, 512, 2048));
  auto b = AddView(Rect(520, 0, 512, 2048));
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 4u);
  DrawTile(*a, 0, 1024);
  DrawTile(*b, 0, 1024);
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 6 * kTile);
  DrawTile(*a, 0, 1536);
  // The four oldest are visible; of the others, the first alone does not
  // pass the excess of one tile, so the next goes too.
  EXPECT_FALSE(HasTile(*a, 0, 1024));
  EXPECT_FALSE(HasTile(*b, 0, 1024));
  EXPECT_TRUE(HasTile(*a, 0, 1536));
  for (const auto& view : {a, b}) {
    EXPECT_TRUE(HasTile(*view, 0, 0));
    EXPECT_TRUE(HasTile(*view, 0, 512));
  }
  EXPECT_EQ(ZRRxGridElementLayer::TotalMemory(), 5 * kTile);
  EXPECT_TRUE(ElementAt(a->GridLayer(), 0, 1024)->Dirty()) << "a released tile is dirty again";
}

TEST_F(GridViewTest, VisibleTilesStayOverBudget) {
  m_facts->physicalMemory = 4 * kTile;  // a budget of one tile
  auto a = AddView(Rect(0, 0, 1024, 1024));
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 4u) << "all shown, none released";
  ZRUIView::FreeElementsExceedMemoryLimit();
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 4u);
  // A hidden view has no viewport: its tiles may go (three do not pass the
  // excess of three tiles, so the fourth goes too).
  a->SetHidden(true);
  ZRUIView::FreeElementsExceedMemoryLimit();
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
}

// The budget is a quarter of the physical memory in 64 bits, logged once.
TEST_F(GridViewTest, SixteenGibibytesGiveAFourGibibyteBudgetLoggedOnce) {
  m_facts->physicalMemory = uint64_t(16) << 30;
  LogCapture log;
  EXPECT_EQ(ZRUIView::GetMaximumGridLayersMemory(), uint64_t(4) << 30);
  m_facts->physicalMemory = uint64_t(1) << 30;
  EXPECT_EQ(ZRUIView::GetMaximumGridLayersMemory(), uint64_t(4) << 30) << "read once";
  const std::string line = "[ZRUIView] Runs on " + DeviceHardware::PlatformDescription() +
                           ". Total 16384.000000MB RAM, max memory for rendering buffer 4096.000000MB.";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
  auto a = AddView(Rect(0, 0, 1024, 4096));
  DrawTile(*a, 0, 3584);
  EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 5u) << "far under the budget, nothing goes";
}

// A warning with three tiles (n / 2 = 1) keeps those touched at or after
// the second newest; pre-drawing waits a second after it.
TEST_F(GridViewTest, AMemoryWarningKeepsTheNewestHalfAndHoldsOffPreDrawing) {
  auto a = AddView(Rect(0, 0, 512, 1536));
  // Rows 0 and 1 were drawn at once; touched again in this order, the
  // first is the oldest.
  DrawTile(*a, 0, 0);
  DrawTile(*a, 0, 1024);
  DrawTile(*a, 0, 512);
  platform::ui::Application::Shared()->ReceiveMemoryWarning();
  EXPECT_FALSE(HasTile(*a, 0, 0));
  EXPECT_TRUE(HasTile(*a, 0, 1024));
  EXPECT_TRUE(HasTile(*a, 0, 512));

  m_env.Advance(0.9);
  a->UpdateViewportWithScrollSpeed(platform::Point{0, 5000});
  EXPECT_FALSE(HasTile(*a, 0, 0)) << "no pre-drawing within a second of the warning";
  m_env.Advance(0.1);
  a->UpdateViewportWithScrollSpeed(platform::Point{0, 5000});
  EXPECT_TRUE(HasTile(*a, 0, 0));
  EXPECT_FALSE(ElementAt(a->GridLayer(), 0, 0)->Dirty());
}

// Pre-drawing reaches one second of scrolling ahead, capped, and only
// makes tiles that have none.
TEST_F(GridViewTest, PreDrawingFollowsTheScrollSpeed) {
  struct Case {
    const char* name;
    platform::Point speed;
    std::vector<platform::Point> made;
  };
  // A view of 3 x 12 tiles whose top-left 768 x 1024 shows.
  const std::vector<Case> cases = {
      {"down 600 points", {0, 600}, {{0, 1024}, {512, 1024}, {0, 1536}, {512, 1536}}},
      {"down, capped at 3072", {0, 100000}, {{0, 1024}, {512, 1024}, {0, 1536}, {512, 1536}, {0, 2048},
                                             {512, 2048}, {0, 2560}, {512, 2560}, {0, 3072}, {512, 3072},
                                             {0, 3584}, {512, 3584}}},
      {"right, capped at 1024", {5000, 0}, {{1024, 0}, {1024, 512}}},
      {"up and left: nothing there", {-500, -500}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AddView(Rect(0, 0, 1536, 6144));
    a->UpdateViewportWithScrollSpeed(c.speed);
    std::vector<platform::Point> made;
    for (const auto& element : a->GridLayer().Elements()) {
      if (element->Layer()) made.push_back(element->Frame().Origin());
    }
    // The visible tiles were made when the view got its size.
    std::vector<platform::Point> expected = {{0, 0}, {512, 0}, {0, 512}, {512, 512}};
    expected.insert(expected.end(), c.made.begin(), c.made.end());
    std::sort(expected.begin(), expected.end(), [](auto p, auto q) { return p.y < q.y || (p.y == q.y && p.x < q.x); });
    EXPECT_EQ(made, expected);
    a->RemoveFromParent();
    a.reset();
    grid_test::ResetGridState();
    BackgroundDrawThread::SetSteppingForTesting(true);
  }
}

// Under 8 MiB of free memory no tile is made (one line per tile skipped on
// screen), while existing tiles are still repainted.
TEST_F(GridViewTest, UnderEightMebibytesFreeNoNewTile) {
  auto a = AddView(Rect(0, 0, 512, 1536));
  ASSERT_TRUE(HasTile(*a, 0, 0));
  ASSERT_FALSE(HasTile(*a, 0, 1024)) << "below the screen";
  ElementAt(a->GridLayer(), 0, 0)->SetDirty();
  m_facts->availableMemory = 8 * kMiB - 1;
  LogCapture log;
  a->DrawInRect(a->Bounds());
  EXPECT_FALSE(HasTile(*a, 0, 1024));
  EXPECT_TRUE(ElementAt(a->GridLayer(), 0, 1024)->Dirty());
  EXPECT_FALSE(ElementAt(a->GridLayer(), 0, 0)->Dirty()) << "queued for repainting";
  EXPECT_EQ(log.Count(kCriticalLine), 1u);
  // Pre-drawing skips silently.
  a->UpdateViewportWithScrollSpeed(platform::Point{0, 100});
  EXPECT_FALSE(HasTile(*a, 0, 1024));
  EXPECT_EQ(log.Count(kCriticalLine), 1u);
  m_facts->availableMemory = 8 * kMiB;
  a->DrawInRect(a->Bounds());
  EXPECT_TRUE(HasTile(*a, 0, 1024));
}

// Draw requests made inside update transactions leave at the outermost end;
// a guard left early still ends its transaction.
TEST_F(GridViewTest, UpdateTransactionsFlushAtTheOutermostEnd) {
  auto a = AddView(Rect(0, 0, 512, 512));
  // The drawing made when the view got its size: not forced, and no page
  // view above, so the tile goes back to dirty.
  ASSERT_TRUE(BackgroundDrawThread::StepForTesting());
  ASSERT_TRUE(a->TakePaints().empty());
  {
    ZRUIView::UpdateTransaction outer;
    {
      ZRUIView::UpdateTransaction inner;
      a->DrawInRect(Rect(0, 0, 512, 512));
    }
    EXPECT_TRUE(ZRUIView::InUpdateTransaction());
    ASSERT_TRUE(BackgroundDrawThread::StepForTesting());
    EXPECT_TRUE(a->TakePaints().empty()) << "not flushed yet";
  }
  EXPECT_FALSE(ZRUIView::InUpdateTransaction());
  ASSERT_TRUE(BackgroundDrawThread::StepForTesting());
  EXPECT_EQ(a->TakePaints().size(), 1u);
  auto early = [&](bool leave) {
    ZRUIView::UpdateTransaction transaction;
    if (leave) return;
    a->SetAllElementsNeedUpdate();
  };
  early(true);
  EXPECT_FALSE(ZRUIView::InUpdateTransaction());
}

// The viewport walk: hidden views and views outside every window draw
// nothing; a view outside the window tree measures against the root view.
TEST_F(GridViewTest, TheViewportOfAView) {
  auto a = AddView(Rect(100, 200, 1000, 2000));
  Rect viewport;
  double scale = 0;
  ASSERT_TRUE(ZRUIView::CalcViewportAndZoomScale(a.get(), &viewport, &scale));
  EXPECT_EQ(viewport, Rect(0, 0, 668, 824));
  EXPECT_EQ(scale, 1.0);
  a->SetHidden(true);
  EXPECT_FALSE(ZRUIView::CalcViewportAndZoomScale(a.get(), &viewport, &scale));
  auto loose = RecordingGridView::Create(Rect(0, 0, 2000, 2000));
  ASSERT_TRUE(ZRUIView::CalcViewportAndZoomScale(loose.get(), &viewport, &scale));
  EXPECT_EQ(viewport, Rect(0, 0, 768, 1024));
  auto off = AddView(Rect(0, 2000, 100, 100));
  EXPECT_FALSE(ZRUIView::CalcViewportAndZoomScale(off.get(), &viewport, &scale));
  off->DrawViewport();
  for (const auto& element : off->GridLayer().Elements()) EXPECT_FALSE(element->Layer());
}

// Below scale 2 a sub grid of twice the resolution serves zoom scales from
// 1.2 up; the active grid lies above the other.
class SubGridTest : public GridViewTest {
 protected:
  SubGridTest() : GridViewTest(platform::DeviceProfile::Tablet1x()) {}
};

class ZoomDelegate final : public platform::ui::ScrollViewDelegate {
 public:
  std::shared_ptr<platform::ui::View> ViewForZooming(platform::ui::ScrollView&) override { return content; }
  std::shared_ptr<platform::ui::View> content;
};

TEST_F(SubGridTest, ZoomExactlyOnePointTwoPicksTheSubGrid) {
  auto scroll = platform::ui::ScrollView::Create(m_window->Bounds());
  auto zoom = std::make_shared<ZoomDelegate>();
  zoom->content = platform::ui::View::Create(Rect(0, 0, 2048, 2048));
  scroll->SetDelegate(zoom);
  scroll->SetZoomLimits(0.5, 4);
  scroll->AddChild(zoom->content);
  m_root->AddChild(scroll);
  auto a = AddView(Rect(0, 0, 2048, 2048), zoom->content.get());
  ASSERT_TRUE(a->SubGridLayer());
  EXPECT_EQ(a->GridLayer().GridSize(), (platform::Size{1024, 1024}));
  EXPECT_EQ(a->SubGridLayer()->GridSize(), (platform::Size{512, 512}));
  EXPECT_EQ(a->SubGridLayer()->ContentsScale(), 2.0);
  for (double z : {1.19, 1.2, 1.0}) {
    SCOPED_TRACE(z);
    scroll->SetZoomScale(z);
    ASSERT_EQ(scroll->ZoomScale(), z);
    a->DrawViewport();
    const bool sub = z >= 1.2;
    EXPECT_EQ(&a->ActiveGridLayer(), sub ? a->SubGridLayer() : &a->GridLayer());
    EXPECT_EQ(a->ActiveGridLayer().ZPosition(), -1);
    EXPECT_EQ((sub ? a->GridLayer() : *a->SubGridLayer()).ZPosition(), -2);
  }
  scroll->SetDelegate({});
  a->RemoveFromParent();
  scroll->RemoveFromParent();
}

}  // namespace
}  // namespace talvo
