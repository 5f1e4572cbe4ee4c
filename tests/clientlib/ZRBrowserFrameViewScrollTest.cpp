// Frame views scrolled, zoomed and typed into: the viewport reported to the
// frame, the zoom policy, room for the keyboard and the caret, synthetic
// input, and the saved form values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "clientlib/ZRFormValueStore.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {

using platform::Point;
using platform::Rect;
using quorvex::BrowserInputEvent;
using testing_support::ui::Driver;

// A main frame view below a header of 20 points that notes the redraws
// asked of it.
class MarginFrameView : public ZRBrowserMainFrameView {
 public:
  // The view is set up in steps after construction because it needs a shared pointer to itself: it
  // is its own main frame view, and its page view is the one it finds through the page.
  static std::shared_ptr<MarginFrameView> Create(quorvex::BrowserPage* page) {
    auto view = platform::Make<MarginFrameView>();
    view->InitWithPage(page, nullptr);
    view->m_mainFrameView = view;
    view->m_pageView = view->BrowserPageView();
    return view;
  }
  // The viewport tests count on this value: the reported top is the offset plus 20, divided by the
  // zoom, and the reported height is shortened by the header.
  float TopMargin() const override { return 20; }
  // Notes the rectangle and still passes it on, so the view behaves as it would without the
  // recording.
  void OnGraphicsContextNeedUpdateInRect(const Rect& rect) override {
    redraws.push_back(rect);
    ZRBrowserMainFrameView::OnGraphicsContextNeedUpdateInRect(rect);
  }
  std::vector<Rect> redraws;

 protected:
  MarginFrameView() = default;
  friend struct platform::ObjectAccess;
};

// A focusable, text-taking view with an input accessory.
class AccessoryField : public platform::ui::View {
 public:
  // Accepting focus and text together is what lets this plain view bring up the keyboard like a
  // text field.
  bool CanTakeFocus() const override { return true; }
  bool AcceptsText() const override { return true; }
  std::shared_ptr<platform::ui::View> InputAccessory() const override { return accessory; }
  std::shared_ptr<platform::ui::View> accessory;

 protected:
  AccessoryField() = default;
  friend struct platform::ObjectAccess;
};

// The frame views of FrameViewTest with the page view in a shown window of
// the device's size, driven on the fake clock.
class ScrollingFrameViewTest : public FrameViewTest {
 protected:
  // A phone unless a derived fixture names another device. The profile has to be handed over at
  // construction, ahead of the setup that shows the window.
  explicit ScrollingFrameViewTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : FrameViewTest(profile) {}

  void SetUp() override {
    FrameViewTest::SetUp();
    ShownWindow shown = ShowMainWindow();
    window = shown.window;
    root = shown.root;
    // The page view must hang in a shown window, otherwise fields inside it could not take focus
    // and touches would not reach it.
    root->AddChild(pageView);
    driver = std::make_unique<Driver>(m_app->env);
  }
  void TearDown() override {
    // Focus goes first and the driver then settles, so the keyboard's hide animation ends while
    // the views that listen to it still exist.
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    driver->Settle();
    // These frames were made outside Show, so their bridges are ended here, before the frames and
    // views are released. A view whose bridge is already gone is skipped.
    for (Margined& m : m_margined) {
      if (auto* bridge = m.view->BrowserFrameBridge()) bridge->OnBrowserFrameWillDelete(m.frame.get());
    }
    m_margined.clear();
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    FrameViewTest::TearDown();
  }

  // Keeps the frame alive as long as its view, whose bridge is handed the raw frame pointer.
  struct Margined {
    SmartPointer<FakeBrowserFrame> frame;
    std::shared_ptr<MarginFrameView> view;
  };
  // A main frame view with a header of 20 points, made as the factory
  // makes frame views, over a page of 1000 x 3000 that the user zoomed to
  // zoom.
  Margined& ShowWithMarginAtZoom(double zoom) {
    auto frame = SmartPointer<FakeBrowserFrame>(new FakeBrowserFrame(MakeFrame(1001, 0)));
    auto view = MarginFrameView::Create(page.get());
    // Without Show, the link from frame to bridge has to be made by hand, and the creation event
    // must precede the content size as it does for a real frame.
    frame->delegate = view->BrowserFrameBridge();
    frame->viewport = RxIntRect(0, 0, 320, 480);
    view->BrowserFrameBridge()->OnBrowserFrameDidCreate(frame.get());
    view->OnBrowserFrameDidSetContentSize(frame.get(), platform::Size{1000, 3000});
    // Marks the zoom as the user's before the scale is set, so that the view treats it as a choice
    // to keep and not as a scale to be picked by the load policy.
    UserZoomed(*view);
    view->SetZoomScale(zoom);
    m_margined.push_back({frame, view});
    return m_margined.back();
  }

  // A text control at rect in frame's content whose field has focus (null
  // when it could not take it).
  std::shared_ptr<ZRBrowserTextControlView> FocusedTextControl(ZRBrowserFrameView& frame, const Rect& rect) {
    auto control = ZRBrowserTextControlView::Create();
    control->SetFrame(rect);
    frame.ContentView()->AddChild(control);
    auto field = platform::ui::TextField::Create(Rect(0, 0, rect.width, rect.height));
    control->AddChild(field);
    // Settling lets the keyboard and the layout changes that focus brings run to their end before
    // a test measures anything.
    if (!field->TakeFocus() || !driver->Settle()) return nullptr;
    return control;
  }

  // As the user: a pinch's start and end.
  static void UserZoomed(ZRBrowserFrameView& view) {
    view.WillBeginZooming(view, nullptr);
    view.DidEndZooming(view, nullptr, view.ZoomScale());
  }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
  std::deque<Margined> m_margined;  // references stay valid
};

// An empty list gives a rectangle of -1s, which no expected viewport equals, so a missing report
// fails the comparison instead of reading from an empty list.
RxIntRect LastViewport(const FakeBrowserFrame& frame) {
  return frame.viewportsSet.empty() ? RxIntRect(-1, -1, -1, -1) : frame.viewportsSet.back();
}

// ---- The viewport reported.

TEST_F(ScrollingFrameViewTest, TheViewportFollowsOffsetZoomAndHeaderAndWaitsForTheKeyboard) {
  // At zoom 2 the offset (100, 200) becomes x = 100 / 2 = 50 and y = (200 + 20) / 2 = 110. The
  // size is 320 / 2 = 160 by (480 - 20) / 2 = 230. For (101, 203) the results 50.5 and 111.5 lose
  // their fractions.
  Margined& shown = ShowWithMarginAtZoom(2.0);
  SmartPointer<FakeBrowserFrame>& frame = shown.frame;
  std::shared_ptr<MarginFrameView>& view = shown.view;
  ASSERT_EQ(view->ZoomScale(), 2.0);
  // Each row starts with no report; none expected: nothing sent.
  struct Row {
    const char* name;
    std::function<void()> act;
    std::optional<RxIntRect> expected;
  };
  // The rows build on each other: the third leaves the keyboard up and a report waiting, and the
  // fourth releases it. They cannot be reordered or run alone.
  const std::vector<Row> rows = {
      {"offset (100, 200) at zoom 2 under a 20-point header",
       [&] { view->UpdateFrameScrollPosWithContentOffset({100, 200}); }, RxIntRect(50, 110, 160, 230)},
      {"values truncate toward zero", [&] { view->UpdateFrameScrollPosWithContentOffset({101, 203}); },
       RxIntRect(50, 111, 160, 230)},
      {"the keyboard up sends nothing",
       [&] {
         pageView->ShowKeyboard();
         ASSERT_TRUE(driver->Settle());
         ASSERT_TRUE(view->IsKeyboardShowed());
         // Showing the keyboard may itself have caused reports; only what the next update sends is
         // of interest.
         frame->viewportsSet.clear();
         view->UpdateFrameScrollPosWithContentOffset({300, 400});
         EXPECT_TRUE(view->PostponedUpdateFrameScrollPos());
       },
       std::nullopt},
      {"the keyboard's hide sends it",
       [&] {
         // The view is really moved to the offset first, because the report sent at the hide must
         // describe where the content then stands: 300 / 2 = 150 and (400 + 20) / 2 = 210.
         view->SetContentOffset({300, 400});
         frame->viewportsSet.clear();
         pageView->HideKeyboard();
         ASSERT_TRUE(driver->Settle());
         EXPECT_FALSE(view->PostponedUpdateFrameScrollPos());
       },
       RxIntRect(150, 210, 160, 230)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frame->viewportsSet.clear();
    row.act();
    if (!row.expected) {
      EXPECT_TRUE(frame->viewportsSet.empty());
    }
    if (row.expected) {
      EXPECT_EQ(LastViewport(*frame), *row.expected);
    }
  }
}

// With vertical scrolling switched off, the reported top comes from the frame's own viewport. The
// offset's 40 must not show up; the frame's 777 does.
TEST_F(ScrollingFrameViewTest, ALockedDirectionKeepsTheFramesPosition) {
  Shown& main = Show(1001, 0, {{RepFrame::kAttrVerticalScrollbar, PackValue(1)}});
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  main.bridge->OnBrowserFrameDidSetScrollbarMode(main.frame.get(), static_cast<RepFrame::ScrollbarMode>(0),
                                                 static_cast<RepFrame::ScrollbarMode>(1));
  ASSERT_TRUE(main.view->NoVScroll());
  // A top that no offset in this test could produce, so it can only come from the frame.
  main.frame->viewport = RxIntRect(0, 777, 320, 480);
  main.view->UpdateFrameScrollPosWithContentOffset({0, 40});
  EXPECT_EQ(LastViewport(*main.frame).y, 777);
}

// Zooming in shows less of what is already drawn, so no redraw is asked for. Zooming out uncovers
// new content and needs exactly one redraw.
TEST_F(ScrollingFrameViewTest, ZoomingByProgramKeepsTheCornerInAndRedrawsTheAreaShownOut) {
  Margined& shown = ShowWithMarginAtZoom(1.0);
  SmartPointer<FakeBrowserFrame>& frame = shown.frame;
  std::shared_ptr<MarginFrameView>& view = shown.view;
  view->SetContentOffset({30, 40});
  view->redraws.clear();
  view->SetZoomScale(2.0);
  EXPECT_EQ(view->ContentOffset(), (Point{30, 40}));
  EXPECT_TRUE(view->redraws.empty());
  ASSERT_FALSE(frame->zoomScalesSet.empty());
  EXPECT_EQ(frame->zoomScalesSet.back(), 2.0f);

  view->SetZoomScale(0.5);
  // Read after the zoom, since zooming out may move the offset. The redraw is in unzoomed content
  // coordinates, so offset and size are divided by 0.5: the width 320 becomes 640.
  const Point o = view->ContentOffset();
  ASSERT_EQ(view->redraws.size(), 1u);
  EXPECT_EQ(view->redraws[0], Rect(o.x / 0.5, o.y / 0.5, 320 / 0.5, view->Bounds().height / 0.5));
  EXPECT_EQ(frame->zoomScalesSet.back(), 0.5f);
}

TEST_F(ScrollingFrameViewTest, ASubFrameHasNoZoomView) {
  Shown& main = Show(1001);
  Shown& child = Show(1002, 1001);
  // Only the main frame offers a view to zoom. With null here, setting a scale on a sub-frame has
  // no effect and it stays at 1.
  EXPECT_EQ(child.view->ViewForZooming(*child.view), nullptr);
  EXPECT_FALSE(child.view->PinchEnabled());
  child.view->SetZoomScale(2.0);
  EXPECT_EQ(child.view->ZoomScale(), 1.0);
  EXPECT_EQ(child.view->FitToWidthScale(), 1.0);
  EXPECT_EQ(main.view->ViewForZooming(*main.view), main.view->ContentView());
}

TEST_F(ScrollingFrameViewTest, ADragKeepsTheLastThreeSpeedsAndReportsTheViewportAtItsEnd) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 5000));
  ASSERT_TRUE(driver->Settle());
  // Setting the content size may already have reported a viewport; clearing makes sure a later
  // report belongs to the drag.
  main.frame->viewportsSet.clear();
  const int finger = driver->FingerDown({160, 400});
  // Eight moves of 20 points are more than the list of speeds holds, so its size shows that old
  // entries are dropped. The finger moves up, which scrolls the content down and makes the speeds
  // positive.
  for (int i = 1; i <= 8; ++i) driver->FingerMove(finger, {160, 400.0 - 20 * i});
  EXPECT_TRUE(main.view->IsUserScrolling());
  ASSERT_EQ(main.view->ScrollSpeeds().size(), ZRBrowserFrameView::kMaxScrollSpeeds);
  for (const Point& speed : main.view->ScrollSpeeds()) EXPECT_GT(speed.y, 0);
  // Scrolling itself reports nothing.
  EXPECT_TRUE(main.frame->viewportsSet.empty());
  driver->Advance(0.2);  // rests, so the lift does not fling
  driver->FingerUp(finger);
  ASSERT_TRUE(driver->Settle());
  EXPECT_FALSE(main.view->IsUserScrolling());
  EXPECT_TRUE(main.view->ScrollSpeeds().empty());
  ASSERT_FALSE(main.frame->viewportsSet.empty());
  // The viewport's top lies below the main frame's top inset.
  EXPECT_EQ(LastViewport(*main.frame).y, static_cast<int>(main.view->ContentOffset().y + main.view->TopMargin()));
  EXPECT_GT(main.view->ContentOffset().y, 100);
}

// The viewport is reported as soon as the finger lands, not when it lifts. The lift must not
// restart the movement or shift the offset.
TEST_F(ScrollingFrameViewTest, AFingerStopsAFlingWhereItIsAndTheViewportIsReportedThere) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 5000));
  ASSERT_TRUE(driver->Settle());
  driver->Fling({160, 400}, {160, 100});
  // A few frames let the fling get going but not run out; the following assertion makes sure it is
  // still moving when the finger comes down.
  for (int i = 0; i < 4; ++i) driver->Frame();
  ASSERT_TRUE(main.view->Decelerating());
  main.frame->viewportsSet.clear();
  const int finger = driver->FingerDown({160, 300});
  const Point stopped = main.view->ContentOffset();
  EXPECT_FALSE(main.view->Decelerating());
  EXPECT_TRUE(main.view->ScrollSpeeds().empty());
  ASSERT_FALSE(main.frame->viewportsSet.empty());
  EXPECT_EQ(LastViewport(*main.frame).y, static_cast<int>(stopped.y + main.view->TopMargin()));
  driver->FingerUp(finger);
  ASSERT_TRUE(driver->Settle());
  EXPECT_EQ(main.view->ContentOffset(), stopped);
}

// ---- Zoom policy.

struct LimitsCase {
  const char* name;
  int32_t pageViewMode;
  bool dialog;
  double expectedMax;
  bool pinch;
};

class ZoomLimitsTest : public ScrollingFrameViewTest, public ::testing::WithParamInterface<LimitsCase> {
 protected:
  // Attributes are set in the constructor because it runs before SetUp, where the fixture creates
  // its objects.
  ZoomLimitsTest() {
    if (GetParam().dialog) m_viewAttributes = {{RepView::kAttrUseDialog, PackValue(true)}};
  }
};

TEST_P(ZoomLimitsTest, APhoneIgnoresThePagesMaximumUnlessMobileOrADialog) {
  const LimitsCase& c = GetParam();
  pageView->SetBrowserMode(c.pageViewMode);
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  // The page gives no initial and no minimum scale, a maximum of 1, and false as the last
  // argument. In the desktop case the view keeps 3.0 and the pinch; the mobile page and the dialog
  // follow the page.
  main.view->SetInitialScale(0, 0, 1, false);
  EXPECT_EQ(main.view->MaxZoom(), c.expectedMax);
  EXPECT_EQ(main.view->PinchEnabled(), c.pinch);
  EXPECT_EQ(main.view->DisableUserScale(), !c.pinch);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZoomLimitsTest,
                         ::testing::Values(LimitsCase{"desktop", 0, false, 3.0, true},
                                           LimitsCase{"mobile", 2, false, 1.0, false},
                                           LimitsCase{"dialog", 0, true, 1.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScrollingFrameViewTest, TheMinimumIsTheLargestOfPageFitAndFloor) {
  Shown& main = Show(1001);
  struct Row {
    double contentWidth;
    double expected;
  };
  // A width of 320 / 0.3 fits at 0.3, above both the page's 0.1 and the floor of 0.25, so the fit
  // wins. A width of 320 / 0.2 would fit at 0.2, so the floor of 0.25 wins.
  for (const Row& row : std::vector<Row>{{320 / 0.3, 0.3}, {320 / 0.2, 0.25}}) {
    SCOPED_TRACE(row.contentWidth);
    // Back to 1 so that a row does not start from the scale the previous one left.
    main.view->SetZoomScale(1.0);
    main.view->OnBrowserFrameDidSetContentSize(main.frame.get(), platform::Size{row.contentWidth, 3000});
    main.view->SetInitialScale(0, 0.1, 0, true);
    EXPECT_NEAR(main.view->MinZoom(), row.expected, 1e-9);
  }
}

TEST_F(ScrollingFrameViewTest, UnsetOrBrokenPageScalesChangeNoZoom) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  // NaN makes every ordering comparison false, so a range check written the wrong way round would
  // let it through and spoil the zoom for good.
  const double nan = std::nan("");
  for (double bad : {nan, -1.0, 0.0, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    main.view->SetInitialScale(bad, bad, bad, true);
    EXPECT_TRUE(std::isfinite(main.view->ZoomScale()));
    EXPECT_EQ(main.view->ZoomScale(), 1.0);
    // Zero means that no initial scale is set; a broken value has to end up the same way, and the
    // maximum falls back to the view's own constant.
    EXPECT_EQ(main.view->InitialScale(), 0);
    EXPECT_TRUE(std::isfinite(main.view->MinZoom()));
    EXPECT_EQ(main.view->MaxZoom(), ZRBrowserFrameView::kMaximumZoomScale);
  }
}

TEST_F(ScrollingFrameViewTest, APhoneLoadsAtTheUsersDefaultZoomOrFitsMobilePages) {
  auto config = TalvoClientConfig::SharedInstance();
  struct Row {
    int defaultZoom;
    quorvex::BrowserPage::BrowserMode mode;
    double expected;
  };
  const std::vector<Row> rows = {
      {0, quorvex::BrowserPage::kBrowserModeDefault, 1.0},
      {1, quorvex::BrowserPage::kBrowserModeDefault, 0.5},
      // Mobile pages fit: 320 of a page 1280 wide.
      {1, quorvex::BrowserPage::kBrowserModeMobile, 0.25},
      {2, quorvex::BrowserPage::kBrowserModeDefault, 0.25},
  };
  // Each row shows a new frame, because the default zoom is applied as a page loads and an already
  // loaded frame would keep its scale.
  uint32_t id = 1001;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.defaultZoom) + " " + std::to_string(row.mode));
    config->defaultZoomScale = row.defaultZoom;
    page->browserMode = row.mode;
    Shown& main = Show(id++);
    main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1280, 3000));
    EXPECT_NEAR(main.view->ZoomScale(), row.expected, 1e-9);
  }
  // The configuration is a shared object that outlives this test, so the setting is put back.
  config->defaultZoomScale = 0;
}

// The first width, 1000, starts the second. At 0.5 seconds 1200 still replaces it; at 1.5 seconds
// 1400 comes too late and 1200 stays.
TEST_F(ScrollingFrameViewTest, TheAutoFitWidthMayChangeForOneSecondAfterItsCapture) {
  Shown& main = Show(1001);
  EXPECT_EQ(main.view->AutoFitScale(), 1.0);  // before any content
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1000, 3000));
  EXPECT_NEAR(main.view->ContentWidthForAutoFit(), 1000, 1e-9);
  m_app->env.Advance(0.5);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1200, 3000));
  EXPECT_NEAR(main.view->ContentWidthForAutoFit(), 1200, 1e-9);
  m_app->env.Advance(1.0);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1400, 3000));
  EXPECT_NEAR(main.view->ContentWidthForAutoFit(), 1200, 1e-9);
  // A new document captures anew.
  main.bridge->OnBrowserFrameNeedFlushContent(main.frame.get());
  // Zero says that no width is captured yet, so the next content size starts a fresh second.
  EXPECT_EQ(main.view->ContentWidthForAutoFit(), 0);
}

class TabletFrameViewTest : public ScrollingFrameViewTest {
 protected:
  TabletFrameViewTest() : ScrollingFrameViewTest(platform::DeviceProfile::Tablet1x()) {}
};

TEST_F(TabletFrameViewTest, ATabletLoadsAtItsWidthOver1024) {
  // A page view 768 points wide gives 768 / 1024 = 0.75. Fitting the 1100-wide content would need
  // about 0.698, which is smaller and so does not raise the scale.
  pageView->SetFrame(Rect(0, 0, 768, 1000));
  Shown& main = Show(1001);
  // Wider than 1024, so that fitting its width asks no more than 0.75.
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1100, 3000));
  EXPECT_NEAR(main.view->ZoomScale(), 0.75, 1e-9);
  EXPECT_EQ(ZRBrowserFrameView::MinimumZoomScale(), 0.5);
}

// ---- Grid tiles while scrolling.

// A tablet above scale 1: the frame draws through grid tiles painted on the
// tile-drawing thread, in an active page view the size of the screen.
class GridScrollingFrameViewTest : public ScrollingFrameViewTest {
 protected:
  // Set in the constructor, ahead of SetUp, so that the view is active from its creation.
  GridScrollingFrameViewTest() : ScrollingFrameViewTest(platform::DeviceProfile::Tablet2x()) {
    m_viewAttributes[RepView::kAttrActivated] = PackValue(true);
  }
  void SetUp() override {
    ScrollingFrameViewTest::SetUp();
    grid_test::ResetGridState();
    pageView->SetFrame(Rect(0, 0, 768, 1024));
    pageView->BrowserPageBridge()->OnBrowserPageDidCreate(page.get());
  }
  void TearDown() override {
    // The grid state is reset before the base teardown lets the views go. The layer count is taken
    // after it, when a layer still counted would be one that somebody failed to release.
    grid_test::ResetGridState();
    ScrollingFrameViewTest::TearDown();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  }
  // The grid view's visible part, in its own coordinates.
  static Rect Viewport(const ZRUIView& grid) {
    Rect viewport;
    double scale = 0;
    // The calculation can fail; a null rectangle reports that, and the test checks for it before
    // using the result.
    return ZRUIView::CalcViewportAndZoomScale(&grid, &viewport, &scale) ? viewport : Rect::Null();
  }
  // Whether the tile has a painted image on its layer.
  static bool Painted(const ZRRxGridElement& element) {
    // Holding the layer in a local pointer keeps it alive while its contents are asked for.
    std::shared_ptr<ZRRxGridElementLayer> layer = element.Layer();
    return layer && layer->Contents();
  }
};

// Tiles a drag brings into view, never drawn before, are drawn by the
// scroll's passes: painted on the tile-drawing thread, their images on
// their layers; tiles the viewport never met stay without a bitmap.
TEST_F(GridScrollingFrameViewTest, ADragPaintsTheTilesItBringsIntoView) {
  Shown& main = Show(1001);
  // Far taller than three drags of 800 points can reach, so that tiles remain at the bottom which
  // no pass ever touches.
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1024, 12000));
  ASSERT_TRUE(driver->Settle());
  auto grid = std::dynamic_pointer_cast<ZRRemoteGraphicsView2>(main.view->RemoteGraphicsView());
  ASSERT_TRUE(grid);
  // Settling finishes the work on the main thread, but the tiles are painted on another one. Both
  // must be idle before images are looked at, or the result would depend on timing.
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  const Rect before = Viewport(*grid);
  ASSERT_FALSE(before.IsNull());
  for (const auto& element : grid->GridLayer().Elements()) {
    if (ZRRxGridLayer::Meets(before, element->Frame())) {
      EXPECT_TRUE(Painted(*element));
    }
  }
  for (int i = 0; i < 3; ++i) {
    driver->Drag({384, 900}, {384, 100}, 0.5);
    ASSERT_TRUE(driver->Settle());
  }
  ASSERT_TRUE(BackgroundDrawThread::WaitUntilIdleForTesting());
  const Rect after = Viewport(*grid);
  // With more than a full screen between the two viewports, no tile in the new one was visible at
  // the start, so its image must come from the scrolling.
  ASSERT_GT(after.y, before.MaxY()) << "the drags moved the page by more than a screen";
  int broughtIn = 0, untouched = 0;
  for (const auto& element : grid->GridLayer().Elements()) {
    const Rect frame = element->Frame();
    SCOPED_TRACE(testing::Message() << frame.x << "," << frame.y);
    if (ZRRxGridLayer::Meets(after, frame)) {
      EXPECT_TRUE(Painted(*element));
      EXPECT_FALSE(element->Dirty());
      ++broughtIn;
    } else if (frame.y > after.MaxY() + ZRUIView::kMaxVerticalMargin) {
      EXPECT_FALSE(element->Layer()) << "beyond every pass's reach";
      ++untouched;
    }
  }
  // The counts make sure that both kinds of tile were met; otherwise the loop could pass without
  // having checked anything.
  EXPECT_GT(broughtIn, 0);
  EXPECT_GT(untouched, 0);
}

// ---- Keyboard, caret and input.

TEST_F(ScrollingFrameViewTest, TheAddressBarsKeyboardAddsNoInset) {
  Shown& main = Show(1001);
  auto addressBar = platform::ui::TextField::Create(Rect(0, 0, 200, 30));
  // The field is added beside the page view, not inside it. The frame view notices the keyboard
  // but makes no room for it, since the page is not what is being typed into.
  root->AddChild(addressBar);
  ASSERT_TRUE(addressBar->TakeFocus());
  ASSERT_TRUE(driver->Settle());
  ASSERT_TRUE(platform::ui::Keyboard::Shared()->IsVisible());
  EXPECT_TRUE(main.view->KeyboardDidShow());
  EXPECT_EQ(main.view->InsetGUI().bottom, 0);
  addressBar->ReleaseFocus();
  ASSERT_TRUE(driver->Settle());
  EXPECT_FALSE(main.view->KeyboardDidShow());
}

TEST_F(ScrollingFrameViewTest, ThePagesKeyboardInsetReachesTheAccessoryElseIsTheKeyboardsHeight) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  pageView->ShowKeyboard();
  ASSERT_TRUE(driver->Settle());
  // Without an accessory the inset is the keyboard's full height, and it must reach the scroll
  // inset as well as the one kept for the interface.
  const double keyboardHeight = platform::ui::Keyboard::Shared()->Frame().height;
  ASSERT_GT(keyboardHeight, 0);
  EXPECT_EQ(main.view->InsetGUI().bottom, keyboardHeight);
  EXPECT_EQ(main.view->ContentInset().bottom, keyboardHeight);
  pageView->HideKeyboard();
  ASSERT_TRUE(driver->Settle());
  EXPECT_EQ(main.view->InsetGUI().bottom, 0);

  auto field = platform::Make<AccessoryField>();
  field->accessory = platform::ui::View::Create(Rect(0, 300, 320, 44));
  root->AddChild(field->accessory);
  pageView->AddChild(field);
  // A native control records itself as the keyboard's owner as it takes focus.
  pageView->OnNativeTextShowKeyboardWithResponder(field);
  ASSERT_TRUE(field->TakeFocus());
  ASSERT_TRUE(driver->Settle());
  // The accessory's top edge is at 300 in a window 480 high, so 180 points are covered from there
  // down. The accessory counts here, not the keyboard's own height.
  EXPECT_EQ(main.view->InsetGUI().bottom, 480 - 300);
}

// The control sits at 800 in a sub-frame 200 high. At an offset of 600 the visible part ends at
// 800, just short of it, so the sub-frame must scroll past 600. It does so at once, while the main
// frame has not moved until the driver settles.
TEST_F(ScrollingFrameViewTest, ATextControlsCaretScrollsItsSubFrameAtOnceAndTheMainFrameAnimated) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  Shown& child = Show(1002, 1001);
  // Placed in the main frame as element placement will place it.
  main.view->ContentView()->AddChild(child.view);
  child.view->SetFrame(Rect(0, 1000, 300, 200));
  child.bridge->OnBrowserFrameDidSetContentSize(child.frame.get(), RxIntSize(300, 1000));
  auto control = FocusedTextControl(*child.view, Rect(10, 800, 200, 30));
  ASSERT_TRUE(control);
  const Point mainBefore = main.view->ContentOffset();

  child.view->ScrollCaretToVisible();
  // The sub-frame moved at once; the main frame is on its way.
  EXPECT_GT(child.view->ContentOffset().y, 600);
  EXPECT_EQ(main.view->ContentOffset(), mainBefore);
  ASSERT_TRUE(driver->Settle());
  // The caret is converted into the main view's coordinates, which scroll with the content, so it
  // is compared with the offset and not with zero.
  const Rect caret = control->Convert(control->CaretRect(), main.view.get());
  EXPECT_GE(caret.y, main.view->ContentOffset().y);
  EXPECT_LE(caret.y + caret.height, main.view->ContentOffset().y + main.view->Bounds().height);
}

TEST_F(ScrollingFrameViewTest, TheGrownCaretNeverPassesTheContentOrigin) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  // The insets, 44 above and 30 to the left, are larger than the control's distance from the
  // origin at (2, 3). Space added around the caret would reach below zero, and the result has to
  // stop at (0, 0).
  main.view->SetInsetGUI({.top = 44, .left = 30});
  main.view->InsetUpdated();
  ASSERT_TRUE(FocusedTextControl(*main.view, Rect(2, 3, 200, 30)));
  // Starts well below the caret, so that the call has to scroll back up to the origin.
  main.view->SetContentOffset({0, 500});
  main.view->ScrollCaretToVisible();
  ASSERT_TRUE(driver->Settle());
  EXPECT_EQ(main.view->ContentOffset(), (Point{0, 0}));
}

TEST_F(ScrollingFrameViewTest, SimulatedInputReachesThePageAsEvents) {
  Shown& main = Show(1001);
  ZRBrowserFrameView& view = *main.view;
  struct Row {
    const char* name;
    std::function<void()> act;
    BrowserInputEvent::EventType type;
    std::function<void(const BrowserInputEvent&)> check;
  };
  // The click at (10.7, 20.2) must arrive as (10, 20): 10.7 tells truncation from rounding, which
  // would give 11. The accented letter takes two bytes in UTF-8 and must arrive unchanged.
  const std::vector<Row> rows = {
      {"click", [&] { view.SimulateMouseClick({10.7, 20.2}); }, BrowserInputEvent::kClick,
       [](const BrowserInputEvent& e) {
         EXPECT_EQ(e.x, 10);
         EXPECT_EQ(e.y, 20);
         EXPECT_EQ(e.modifiers, 64u);
       }},
      {"text", [&] { view.SimulateKeyboardInput("h\xC3\xA9llo"); }, BrowserInputEvent::kTextInput,
       [](const BrowserInputEvent& e) {
         EXPECT_EQ(e.text, "h\xC3\xA9llo");
         EXPECT_EQ(e.modifiers, 0u);
       }},
      {"next field", [&] { view.SimulateMoveFocusNext(); }, BrowserInputEvent::kFocusNext,
       [](const BrowserInputEvent&) {}},
      {"previous field", [&] { view.SimulateMoveFocusPrevious(); }, BrowserInputEvent::kFocusPrevious,
       [](const BrowserInputEvent&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    page->inputEvents.clear();
    row.act();
    // One call gives one event; a click is not split into a press and a release.
    ASSERT_EQ(page->inputEvents.size(), 1u);
    EXPECT_EQ(page->inputEvents[0].type, row.type);
    row.check(page->inputEvents[0]);
  }
  // Without a page nothing is sent.
  Delete(main);
  // Deleting the frame may have produced events of its own; after the clearing, only the simulated
  // input could add one.
  page->inputEvents.clear();
  for (const Row& row : rows) row.act();
  EXPECT_TRUE(page->inputEvents.empty());
}

// Focus inside the page is left alone, so a field being typed into keeps its keyboard. Focus held
// outside, as by the address bar, is taken over by the frame view.
TEST_F(ScrollingFrameViewTest, TheFrameViewTakesFocusOnlyFromOutsideThePage) {
  Shown& main = Show(1001);
  auto inPage = platform::ui::TextField::Create(Rect(0, 0, 100, 30));
  pageView->AddChild(inPage);
  ASSERT_TRUE(inPage->TakeFocus());
  main.view->BecomeFirstResponderIfNotBelongToThisBrowserPage();
  EXPECT_TRUE(inPage->HasFocus());
  auto addressBar = platform::ui::TextField::Create(Rect(0, 0, 100, 30));
  root->AddChild(addressBar);
  ASSERT_TRUE(addressBar->TakeFocus());
  main.view->BecomeFirstResponderIfNotBelongToThisBrowserPage();
  EXPECT_TRUE(main.view->HasFocus());
}

TEST_F(ScrollingFrameViewTest, RefillingAskesTheServerOnlyWithPasswordSavingOn) {
  Shown& main = Show(1001);
  SmartPointer<quorvex::RepDevice> device = quorvex::RepDevice::NewFromLocal(nullptr, m_context.get(), "iOS", {}, {});
  ASSERT_TRUE(device);
  // Counts only packages addressed to frame 1001, so that what the device sends about its own
  // setting is not taken for a refill.
  auto refills = [&] {
    size_t n = 0;
    for (const auto& sent : m_context->SentEvents()) {
      n += sent.kind == testing_support::FakeRepContext::Sent::kPackage && sent.objectId == 1001;
    }
    return n;
  };
  // The context records what the device sends as it is sent.
  device->SetSavePassword(false);
  main.view->RefillAutocomplete();
  EXPECT_EQ(refills(), 0u);
  device->SetSavePassword(true);
  // The count is taken just before the call, and the wait is for one more, because sending
  // finishes later than the call.
  const size_t before = m_context->SentEvents().size();
  main.view->RefillAutocomplete();
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  EXPECT_EQ(refills(), 1u);
  // The device was made with a raw pointer to the fixture's context, so it is released before the
  // teardown takes the context away.
  device = nullptr;
}

// ---- Saved form values.

class FormValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. Each test gets a
    // directory of its own and cannot see another's file.
    char pattern[] = "/tmp/formvalues-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/" + ZRFormValueStore::kFileName;
  }
  void TearDown() override {
    // The file goes first, since a directory can only be removed once it is empty.
    std::remove(path.c_str());
    std::remove(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(FormValueStoreTest, ValuesAreKeptMostRecentFirstAndTheFileOnlyWrittenOnChange) {
  ZRFormValueStore store(path);
  using Values = std::vector<std::string>;
  struct Step {
    Values pairs;
    bool written;
    Values expected;  // for "q"
  };
  // The pairs are a flat list of name, value, name, value. A new value goes to the front, but a
  // known one changes places with the first: saving B into C, A, B gives B, A, C, not B, C, A.
  // Values of 513 bytes or with invalid UTF-8 are refused without touching the file.
  const std::vector<Step> steps = {
      {{"q", "A"}, true, {"A"}},
      {{"q", "B"}, true, {"B", "A"}},
      {{"q", "A"}, true, {"A", "B"}},
      {{"q", "A"}, false, {"A", "B"}},         // already first
      {{"q", "", "q", "A"}, false, {"A", "B"}},  // empty and already first
      {{"q", "", "q2", ""}, false, {"A", "B"}},  // all empty
      {{"q", "C", "q"}, true, {"C", "A", "B"}},  // the odd last element is ignored
      {{"q", "B"}, true, {"B", "A", "C"}},       // swapped with the first
      {{"q", std::string(513, 'x')}, false, {"B", "A", "C"}},
      {{"q", "bad\xFF"}, false, {"B", "A", "C"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    struct stat before {};
    const bool existed = stat(path.c_str(), &before) == 0;
    EXPECT_EQ(store.Save(steps[i].pairs), steps[i].written);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // An atomic write puts a new file in place of the old one, which changes the inode. The same
    // inode therefore means that nothing was written. The first step has no earlier file to
    // compare with.
    if (existed && !steps[i].written) {
      EXPECT_EQ(before.st_ino, after.st_ino);
    }
    // Readable and writable by the owner alone, as the values are what the user typed into forms.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // Read back as after a restart.
    EXPECT_EQ(ZRFormValueStore(path).ValuesFor("q"), steps[i].expected);
  }
  EXPECT_EQ(store.ValuesFor("other"), Values());
}

TEST_F(FormValueStoreTest, TheTwentyFirstValuePushesOutTheOldest) {
  ZRFormValueStore store(path);
  // The values v0 to v20 are 21; the list keeps 20, so v0, the oldest, is gone and v1 is the last.
  for (int i = 0; i < 21; ++i) store.Save({"q", "v" + std::to_string(i)});
  const std::vector<std::string> values = store.ValuesFor("q");
  ASSERT_EQ(values.size(), 20u);
  EXPECT_EQ(values.front(), "v20");
  EXPECT_EQ(values.back(), "v1");
}

TEST_F(FormValueStoreTest, NamesBeyondTheBoundAreDroppedAndACorruptFileStartsAnew) {
  // The list breaks off in the middle of an element, so it cannot be parsed. The store must treat
  // it as empty and still be able to save over it.
  ASSERT_TRUE(platform::WriteFileAtomically(path, "<plist><dict><key>q"));
  ZRFormValueStore store(path);
  EXPECT_TRUE(store.Save({"q", "A"}));
  EXPECT_EQ(store.ValuesFor("q"), std::vector<std::string>{"A"});
  std::vector<std::string> pairs;
  // The name "q" already takes one place, so the new names fit up to n499 and n500 is the first
  // one left out. Names beyond the limit are dropped; they do not push out the earlier ones.
  for (size_t i = 1; i < ZRFormValueStore::kMaxNames + 5; ++i) {
    pairs.push_back("n" + std::to_string(i));
    pairs.push_back("v");
  }
  EXPECT_TRUE(store.Save(pairs));
  EXPECT_EQ(store.ValuesFor("n499"), std::vector<std::string>{"v"});
  EXPECT_TRUE(store.ValuesFor("n500").empty());
}

// A file written elsewhere: names keep their file order through a save,
// an empty list takes a value, and what the file cannot hold (a list that
// is not one, entries that are not strings or are empty) is dropped.
TEST_F(FormValueStoreTest, ASaveKeepsTheFilesOrderAndDropsWhatItDoesNotHold) {
  ASSERT_TRUE(platform::WriteFileAtomically(path,
                                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                            "<plist version=\"1.0\">\n<dict>\n"
                                            "<key>b</key><array><string>x</string><integer>5</integer>"
                                            "<string></string><string>y</string></array>\n"
                                            "<key>num</key><integer>3</integer>\n"
                                            "<key>a</key><array/>\n"
                                            "<key>c</key><array><string>z</string></array>\n"
                                            "</dict>\n</plist>\n"));
  ZRFormValueStore store(path);
  EXPECT_EQ(store.ValuesFor("b"), (std::vector<std::string>{"x", "y"}));
  // Saving under the name with the empty list rewrites the whole file, which is when the entries
  // that do not belong there disappear.
  EXPECT_TRUE(store.Save({"a", "N"}));
  // Read with the general property-list reader, not the store, because the store would hide
  // leftover entries and does not show the order of the names.
  std::optional<platform::Value> back = platform::PropertyList::ReadFile(path);
  ASSERT_TRUE(back && back->DictionaryPtr());
  const platform::Value expected[] = {
      platform::Array{"x", "y"},
      platform::Array{"N"},
      platform::Array{"z"},
  };
  const char* names[] = {"b", "a", "c"};
  size_t i = 0;
  // The loop follows the dictionary's own order, so comparing by position checks that b, a and c
  // kept their places and that "num" is gone.
  for (const auto& [name, list] : *back->DictionaryPtr()) {
    ASSERT_LT(i, 3u) << name;
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(list, expected[i]) << name << ": " << list.Describe();
    ++i;
  }
  // Catches names missing at the end, which the loop alone would pass over.
  EXPECT_EQ(i, 3u);
}

TEST_F(FormValueStoreTest, PythonsPlistlibReadsTheFile) {
  ZRFormValueStore store(path);
  // Two values for one name in a single save act like two saves in turn: B comes last and so ends
  // up in front of A.
  store.Save({"q", "A", "q", "B", "email", "a@b.c"});
  const std::string script = "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                             "sys.exit(0 if d=={'q':['B','A'],'email':['a@b.c']} else 3)";
  // The script stands in double quotes for the shell and therefore uses only single quotes inside.
  // It exits with 3 when the content differs; a missing interpreter or the 20-second limit also
  // gives a result other than 0.
  const std::string command = "timeout 20 python3 -c \"" + script + "\" " + path;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(ScrollingFrameViewTest, FormValuesAreSavedForNormalPagesOnlyAndClearedByTheFacade) {
  // This is the application's default store, shared beyond this test, not one in a temporary
  // directory.
  const std::string path = ZRFormValueStore::Default().Path();
  Shown& main = Show(1001);
  page->incognito = true;
  main.bridge->OnBrowserFrameDidSaveFormData(main.frame.get(), {"q", "secret"});
  // An incognito page must not even create the file, so its absence is checked and not just an
  // empty list.
  EXPECT_FALSE(platform::ReadWholeFile(path).has_value());
  page->incognito = false;
  main.bridge->OnBrowserFrameDidSaveFormData(main.frame.get(), {"q", "A"});
  EXPECT_EQ(ZRFormValueStore::Default().ValuesFor("q"), std::vector<std::string>{"A"});
  // Clearing removes the file itself. The save after it must yield B alone; an A still kept in the
  // store's memory would be written back at that point.
  TalvoClient::SharedInstance()->ClearAutoComplete();
  EXPECT_FALSE(platform::ReadWholeFile(path).has_value());
  // Nothing cleared comes back with the next save.
  main.bridge->OnBrowserFrameDidSaveFormData(main.frame.get(), {"q", "B"});
  EXPECT_EQ(ZRFormValueStore::Default().ValuesFor("q"), std::vector<std::string>{"B"});
  // Leaves the shared store empty for whichever test runs next.
  TalvoClient::SharedInstance()->ClearAutoComplete();
}

}  // namespace
}  // namespace talvo
