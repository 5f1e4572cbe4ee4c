// The frame views over frames of a fake session: the registry and the
// small geometry, the frame events (set-up, tear-down a second after the
// frame goes, content size under zoom, offsets under insets, scroll locks,
// the caret), the graphics view's class, and the application object's view
// factories.
#include "clientlib/ZRBrowserFrameView.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRBrowserPDFView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "platform/ui/Animation.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/clientlib/GridTestSupport.h"

namespace talvo {
namespace {


// The rows run in order on the same two frames, so a row that changes the registry, the viewport
// or the insets puts them back before it ends. The last row leaves its content size and offset
// behind, so a row added after it starts from a scrolled main frame.
TEST_F(FrameViewTest, RegistryAndGeometryEdgeCases) {
  Shown& main = Show(1001);
  Shown& child = Show(1002, 1001);
  ZRBrowserFrameView& view = *main.view;
  struct Row {
    const char* name;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"a frame never registered is not found",
       [&] {
         // The frame is made but no view is created for it, so the lookup has a real pointer to
         // miss. The null frame on the next lines must give the same null result.
         SmartPointer<RepFrame> stray = MakeFrame(1003, 0);
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(stray.get()), nullptr);
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(nullptr), nullptr);
       }},
      {"registered frames are found",
       [&] {
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(main.frame->repFrame.get()), main.view);
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(child.frame->repFrame.get()), child.view);
       }},
      {"a second registration under the same frame replaces the first",
       [&] {
         // A page without a page view: the second view stays out of the
         // view tree.
         auto lonePage = SmartPointer<FakeBrowserPage>(new FakeBrowserPage());
         auto other = ZRBrowserFrameView::Create(lonePage.get(), nullptr);
         // Did-create registers the second view under the child's frame, and the lookup then
         // answers with that view although the child view is still alive. The registry keeps one
         // view per frame, the latest.
         other->OnBrowserFrameDidCreate(child.frame.get());
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(child.frame->repFrame.get()), other);
         ZRBrowserFrameView::AddInstance(child.view);
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(child.frame->repFrame.get()), child.view);
         // The child view holds the entry again at this point, yet the deletion arrives through
         // the other view's bridge.
         other->BrowserFrameBridge()->OnBrowserFrameWillDelete(child.frame.get());
         // Its removal erased the entry, whichever view it held.
         EXPECT_EQ(ZRBrowserFrameView::FindByFrame(child.frame->repFrame.get()), nullptr);
         // The deletion above took the child view's entry with it, so it is registered again for
         // what follows.
         ZRBrowserFrameView::AddInstance(child.view);
       }},
      {"viewport size (-2, -3) is the bounds size",
       [&] {
         // The two negative values are markers, not sizes: -2 stands for the bounds width and -3
         // for the bounds height, here 320 and 480. The next case mixes -2 with a plain 500 and
         // gets 320 by 500, so the axes are resolved separately.
         view.SetViewportSize({-2, -3});
         EXPECT_EQ(view.ViewportSize(), (platform::Size{320, 480}));
         view.SetViewportSize({-2, 500});
         EXPECT_EQ(view.ViewportSize(), (platform::Size{320, 500}));
         view.SetViewportSize({});
       }},
      {"the main frame has no parent and its own main frame view",
       [&] {
         EXPECT_EQ(view.BrowserParentFrameView(), nullptr);
         EXPECT_EQ(view.BrowserMainFrameView(), main.view);
         EXPECT_EQ(view.ViewForZooming(view), view.ContentView());
         EXPECT_EQ(pageView->MainFrame(), main.view);
         EXPECT_EQ(std::static_pointer_cast<ZRBrowserMainFrameView>(main.view)->PageView(), pageView);
       }},
      {"a sub-frame links to its parent and the main frame view and never zooms",
       [&] {
         EXPECT_EQ(child.view->BrowserParentFrameView(), main.view);
         EXPECT_EQ(child.view->BrowserMainFrameView(), main.view);
         EXPECT_EQ(child.view->ViewForZooming(*child.view), nullptr);
       }},
      {"page positions truncate toward zero",
       [&] {
         // The negative coordinate tells truncation from rounding down: -3.7 becomes -3, where a
         // floor would give -4.
         const quorvex::RxIntPoint p = view.ConvertUILocationToPagePosition({10.9, -3.7});
         EXPECT_EQ(p.x, 10);
         EXPECT_EQ(p.y, -3);
       }},
      {"a view larger than its content corrects to minus the insets",
       [&] {
         // A sub-frame: the main frame zooms its content to at least its width.
         ZRBrowserFrameView& sub = *child.view;
         // A 100 by 100 content in a 320 by 480 frame leaves no scroll range on either axis. The
         // offset (50, 60) set below therefore corrects to the one resting place, minus the left
         // inset of 3 and minus the top inset of 44.
         child.bridge->OnBrowserFrameDidSetFrameRect(child.frame.get(), RxIntRect(0, 0, 320, 480));
         child.bridge->OnBrowserFrameDidSetContentSize(child.frame.get(), RxIntSize(100, 100));
         sub.SetInsetGUI({.top = 44, .left = 3});
         sub.InsetUpdated();
         sub.SetContentOffset({50, 60});
         const platform::Point corrected = sub.CorrectContentOffset();
         EXPECT_EQ(corrected.x, -3);
         EXPECT_EQ(corrected.y, -44);
         sub.SetInsetGUI({});
         sub.InsetUpdated();
       }},
      {"point visibility ignores x",
       [&] {
         main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1000, 3000));
         // With the offset at 100 and a height of 480 the visible rows run from 100 up to but not
         // including 580. So 100 and 579 are visible and 99 and 580 are not, while an x of -5000
         // or 5000 makes no difference.
         view.SetContentOffset({0, 100});
         EXPECT_TRUE(view.IsPointVisible({-5000, 100}));
         EXPECT_TRUE(view.IsPointVisible({5000, 579}));
         EXPECT_FALSE(view.IsPointVisible({0, 580}));
         EXPECT_FALSE(view.IsPointVisible({0, 99}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
  }
}

TEST_F(FrameViewTest, AViewIsRegisteredAtCreationAndGoesASecondAfterItsFrame) {
  Shown& main = Show(1001);
  Shown& child = Show(1002, 1001);
  // A weak pointer watches the view without keeping it alive. A strong one here would make the
  // expiry check at the end fail.
  std::weak_ptr<ZRBrowserFrameView> childView = child.view;
  // The container is held strongly so that its parent can still be asked for after the frame view
  // is gone.
  std::shared_ptr<platform::ui::View> container = child.view->ContentView();
  ASSERT_TRUE(container);
  ASSERT_TRUE(child.view->RemoteGraphicsView());
  EXPECT_EQ(container->Parent(), child.view);
  EXPECT_EQ(main.view->Parent(), pageView);
  EXPECT_EQ(ZRBrowserFrameView::InstanceCountForTesting(), 2u);

  // The fixture's record holds the view too, so this reference has to go before the deletion for
  // the view's own delayed tear-down to be the last thing that keeps it.
  child.view = nullptr;
  Delete(child);
  // The registry entry and the links to the frame and the page go at once, and only the views
  // linger. During that second the view can no longer be found or reach back to its frame.
  EXPECT_EQ(ZRBrowserFrameView::FindByFrame(child.frame->repFrame.get()), nullptr);
  ASSERT_FALSE(childView.expired());
  EXPECT_EQ(childView.lock()->GetBrowserFrame(), nullptr);
  EXPECT_EQ(childView.lock()->GetBrowserPage(), nullptr);
  // The two steps stand on either side of the one second limit: 0.9 is before it, and 0.9 + 0.2 =
  // 1.1 is past it.
  m_app->env.Advance(0.9);
  EXPECT_EQ(container->Parent(), childView.lock()) << "the views stay for a second";
  m_app->env.Advance(0.2);
  EXPECT_EQ(container->Parent(), nullptr);
  EXPECT_TRUE(childView.expired()) << "nothing holds the view after its tear-down";
  EXPECT_EQ(ZRBrowserFrameView::InstanceCountForTesting(), 1u);
}

TEST_F(FrameViewTest, ContentSizeFollowsTheZoom) {
  // The user's default zoom of 50 % is the load zoom.
  TalvoClientConfig::SharedInstance()->defaultZoomScale = 1;
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1000, 3000));
  main.view->SetZoomScale(0.5);
  // The same page size is reported again after the zoom change. It is scaled by the new zoom, 1000
  // × 0.5 = 500 and 3000 × 0.5 = 1500, rather than being taken as a size already zoomed.
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1000, 3000));
  EXPECT_EQ(main.view->ContentView()->Frame(), platform::Rect(0, 0, 500, 1500));
  EXPECT_EQ(main.view->ContentSize(), (platform::Size{500, 1500}));
  // The container keeps page coordinates at zoom 1.
  EXPECT_EQ(main.view->ContentView()->Bounds().GetSize(), (platform::Size{1000, 3000}));
  // The graphics view lies in the container's coordinates, so its frame is the full page size
  // although the container covers half of that on each axis in the frame view.
  EXPECT_EQ(main.view->RemoteGraphicsView()->AsView()->Frame(), platform::Rect(0, 0, 1000, 3000));
  // The configuration is a shared instance that outlives the test, so the value is put back for
  // the tests that run after this one.
  TalvoClientConfig::SharedInstance()->defaultZoomScale = 0;
}

TEST_F(FrameViewTest, TheMainFrameNeverZoomsBelowTheDevicesFloor) {
  Shown& main = Show(1001);
  // The view's own minimum is set below the expected result, so that the 0.25 at the end cannot
  // come from this setting.
  main.view->SetMinScale(0.1f);
  // Wide enough that fitting its width asks less than the floor.
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(2000, 3000));
  // Fitting the page's width asks for 320 / 2000 = 0.16, and the call asks for 0.1. Both lie below
  // 0.25, so the device's floor decides.
  main.view->SetZoomScale(0.1);
  EXPECT_EQ(main.view->ZoomScale(), 0.25);
}

TEST_F(FrameViewTest, ANegativeContentSizeCountsAsZeroWithOneLogLine) {
  Shown& main = Show(1001);
  // The capture starts after the frame is shown, so lines logged during the set-up are not
  // counted.
  testing_support::LogCapture log;
  // The sides are treated separately: the width of -5 becomes 0 and the height of 200 is kept.
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(-5, 200));
  EXPECT_EQ(main.view->ContentSize(), (platform::Size{0, 200}));
  size_t lines = 0;
  // The comparison adds 1 or 0, so this counts matching lines, however often the text occurs
  // within one of them.
  for (const std::string& line : log.Lines()) lines += line.find("negative content size") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(FrameViewTest, TheClientViewportBecomesTheOffsetBelowTheTopInset) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 3000));
  main.view->SetInsetGUI({.top = 44});
  struct Row {
    int y;
    double offsetY;
  };
  // The viewport's top edge lies right below the inset, near the page's
  // top and further down alike (the offset a viewport report comes from).
  for (const Row& row : {Row{10, -34}, Row{50, 6}}) {
    SCOPED_TRACE(row.y);
    // The fake's viewport is set before the scroll event and agrees with the point reported, so
    // the handler finds the new position whichever of the two it reads.
    main.frame->viewport = RxIntRect(0, row.y, 320, 480);
    main.bridge->OnBrowserFrameDidSetScroll(main.frame.get(), quorvex::RxIntPoint(0, row.y));
    EXPECT_EQ(main.view->ContentOffset().y, row.offsetY);
    EXPECT_EQ(main.view->ContentInset().top, 44);
  }
}

class FrameViewScrollLockTest : public FrameViewTest, public ::testing::WithParamInterface<int> {
 protected:
  // The mode is one of the session view's attributes. Setting it in the constructor puts it in
  // place before SetUp and before the test shows a frame.
  FrameViewScrollLockTest() { m_viewAttributes = {{RepView::kAttrUserAgentMode, PackValue(GetParam())}}; }
};

TEST_P(FrameViewScrollLockTest, AHorizontalScrollbarOffKeepsTheServersPositionUnlessTheUserAgentModeIsTwo) {
  Shown& main = Show(1001, 0, {{RepFrame::kAttrHorizontalScrollbar, PackValue(1)}});
  // The viewport is set before the events because the lock is worked out from the server's
  // position, x = 100 with a width of 320.
  main.frame->viewport = RxIntRect(100, 0, 320, 480);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(980, 3000));
  main.bridge->OnBrowserFrameDidSetScrollbarMode(main.frame.get(), static_cast<RepFrame::ScrollbarMode>(1),
                                                 static_cast<RepFrame::ScrollbarMode>(0));
  if (GetParam() == 2) {
    EXPECT_FALSE(main.view->NoHScroll());
    EXPECT_EQ(main.view->ContentInset().left, 0);
    EXPECT_EQ(main.view->ContentInset().right, 0);
  } else {
    EXPECT_TRUE(main.view->NoHScroll());
    // The overflow is the page hidden on either side of the viewport, as a negative inset: 100 on
    // the left and 980 - 100 - 320 = 560 on the right.
    EXPECT_EQ(main.view->InsetOverflow().left, -100);
    EXPECT_EQ(main.view->InsetOverflow().right, -560);
    EXPECT_EQ(main.view->ContentInset().left, -100);
    EXPECT_EQ(main.view->ContentInset().right, -560);
    // The scroll view can only rest at the server's x.
    EXPECT_EQ(main.view->MinOffset().x, 100);
    EXPECT_EQ(main.view->MaxOffset().x, 100);
  }
}

// Mode 2 is the exempt one, and 0 takes the branch where the lock applies.
INSTANTIATE_TEST_SUITE_P(UserAgentModes, FrameViewScrollLockTest, ::testing::Values(0, 2));

TEST_F(FrameViewTest, TheCaretBlinksWhileShownAndHasNoAnimationOnceHidden) {
  Shown& main = Show(1001);
  const std::shared_ptr<platform::ui::Layer>& caret = main.view->CaretLayer();
  ASSERT_TRUE(caret);
  // The caret layer exists from the start but is hidden and carries no animation until the first
  // show event.
  EXPECT_TRUE(caret->Hidden());
  EXPECT_TRUE(caret->AnimationKeys().empty());
  main.bridge->OnBrowserFrameDidShowCaret(main.frame.get(), RxIntRect(10, 20, 2, 16));
  EXPECT_FALSE(caret->Hidden());
  EXPECT_EQ(caret->Frame(), platform::Rect(10, 20, 2, 16));
  std::shared_ptr<platform::ui::Animation> blink = caret->AnimationForKey(ZRBrowserFrameView::kCaretAnimationKey);
  ASSERT_TRUE(blink);
  EXPECT_EQ(blink->path, "opacity");
  // The duration covers one direction. With the automatic reverse a full blink takes 0.8 seconds.
  EXPECT_EQ(blink->duration, 0.4);
  EXPECT_TRUE(blink->autoReverses);
  EXPECT_EQ(blink->repeatCount, platform::ui::Animation::kForever);
  main.bridge->OnBrowserFrameDidHideCaret(main.frame.get());
  EXPECT_TRUE(caret->Hidden());
  // Hiding has to remove the animation as well as hide the layer, since its endless repeat count
  // means it would not finish by itself.
  EXPECT_TRUE(caret->AnimationKeys().empty());
}

TEST_F(FrameViewTest, WithoutAGraphicsContextThereIsNoBridgeAndNothingIsDrawn) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(320, 480));
  EXPECT_FALSE(main.view->HasContextBridge());
  ASSERT_TRUE(main.view->RemoteGraphicsView());
  EXPECT_FALSE(main.view->RemoteGraphicsView()->RxGraphicsContext());
  // The point lies inside the 320 by 480 content, so the answer comes from the lack of a context
  // and not from the point being outside.
  EXPECT_TRUE(main.view->IsTransparentAtPoint({5, 5}));
  // The flush must cope with a missing context: it still leaves a graphics view in place, and that
  // view has no context either.
  main.bridge->OnBrowserFrameNeedFlushContent(main.frame.get());
  EXPECT_FALSE(main.view->RemoteGraphicsView()->RxGraphicsContext());
  EXPECT_TRUE(main.view->RemoteGraphicsView()->RenderSuppressed()) << "a fresh view waits for new content";
}

TEST_F(FrameViewTest, DirtyRectanglesReachTheGraphicsViewUntilItsContextDetaches) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(100, 100));
  ASSERT_TRUE(main.view->RemoteGraphicsView());
  // The frame view gives up its pointer on detachment, so the test keeps its own to watch the view
  // afterwards.
  std::shared_ptr<platform::ui::View> graphics = main.view->RemoteGraphicsView()->AsView();
  // A rectangle beyond the graphics view's bounds reached it: it grew.
  main.view->OnGraphicsContextNeedUpdateInRect(platform::Rect(50, 60, 100, 200));
  // The new frame is the union of the old 100 by 100 and the dirty rectangle, whose far corner is
  // at 50 + 100 = 150 and 60 + 200 = 260.
  EXPECT_EQ(graphics->Frame(), platform::Rect(0, 0, 150, 260));
  main.view->OnGraphicsContextWillDetachClient();
  EXPECT_EQ(main.view->RemoteGraphicsView(), nullptr);
  EXPECT_EQ(graphics->Parent(), main.view->ContentView()) << "the view stays until the frame's views go";
  // This rectangle would have grown the view to 400 by 400 had it still been passed on.
  main.view->OnGraphicsContextNeedUpdateInRect(platform::Rect(0, 0, 400, 400));
  main.view->OnGraphicsContextNeedUpdate();
  EXPECT_EQ(graphics->Frame(), platform::Rect(0, 0, 150, 260)) << "nothing reaches it after the detachment";
}

TEST_F(FrameViewTest, AFlushPutsAFreshSuppressedGraphicsViewInPlaceOfTheOld) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(300, 400));
  Shown& child = Show(1002, 1001);
  for (Shown* shown : {&main, &child}) {
    SCOPED_TRACE(shown == &main ? "main frame" : "sub-frame");
    ZRBrowserFrameView& view = *shown->view;
    shown->bridge->OnBrowserFrameDidSetContentSize(shown->frame.get(), RxIntSize(300, 4000));
    // Scrolling away from the top first makes the offset check below meaningful, since the flush
    // has to move the view back.
    view.SetContentOffset({0, 100});
    auto old = std::dynamic_pointer_cast<ZRRemoteGraphicsView>(view.RemoteGraphicsView());
    ASSERT_TRUE(old);
    // An update ends a view's suppression, so the old view is already drawing when the flush comes
    // and the suppression checked below belongs to the fresh one.
    old->OnGraphicsContextNeedUpdate();
    shown->bridge->OnBrowserFrameNeedFlushContent(shown->frame.get());
    auto fresh = std::dynamic_pointer_cast<ZRRemoteGraphicsView>(view.RemoteGraphicsView());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(old->Parent(), nullptr);
    EXPECT_EQ(fresh->Parent(), view.ContentView());
    EXPECT_EQ(fresh->Frame(), old->Frame());
    // The caret's layer sits inside the graphics view's layer, so it has to move to the fresh view
    // or it would leave the screen with the old one.
    EXPECT_EQ(view.CaretLayer()->Superlayer(), fresh->Layer());
    EXPECT_TRUE(fresh->RenderSuppressed());
    // The old view must not keep a reference to itself after it is replaced, or it would stay
    // alive with no owner.
    EXPECT_FALSE(old->HoldsItself());
    EXPECT_TRUE(view.InsetOverflow().IsZero());
    // A sub-frame goes back to its top left, a main frame to its top below
    // its top inset (20 points without a header).
    EXPECT_EQ(view.ContentOffset().y, shown == &main ? -20 : 0);
    // The first update after the flush lifts the suppression, so the fresh view starts to show
    // content from here.
    fresh->OnGraphicsContextNeedUpdate();
    EXPECT_FALSE(fresh->RenderSuppressed());
  }
}

// On a tablet above scale 1 the frame draws through grid tiles; a flush
// empties the grid view in place, and redraws leave in one transaction.
class GridFrameViewTest : public FrameViewTest {
 protected:
  GridFrameViewTest() : FrameViewTest(platform::DeviceProfile::Tablet2x()) {}
  void SetUp() override {
    FrameViewTest::SetUp();
    grid_test::ResetGridState();
  }
  void TearDown() override {
    // The grid state is reset before the base class tears down, and the layer count is read after
    // both. A count above zero means that some element layer outlived its frame.
    grid_test::ResetGridState();
    FrameViewTest::TearDown();
    EXPECT_EQ(ZRRxGridElementLayer::TotalCount(), 0u);
  }
};

TEST_F(GridFrameViewTest, AFlushEmptiesTheGridViewInPlace) {
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), RxIntSize(1000, 1500));
  auto grid = std::dynamic_pointer_cast<ZRRemoteGraphicsView2>(main.view->RemoteGraphicsView());
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->Parent(), main.view->ContentView());
  EXPECT_EQ(grid->Frame(), main.view->ContentView()->Bounds());
  BackgroundDrawThread::SetSteppingForTesting(true);
  main.view->OnGraphicsContextNeedUpdateInRect(platform::Rect(0, 0, 10, 10));
  EXPECT_FALSE(ZRUIView::InUpdateTransaction());
  grid->DrawInRect(grid->Bounds());
  // An element must have a layer before the flush, otherwise the checks that the flush removed the
  // layers would hold without it doing anything.
  ASSERT_TRUE(grid->GridLayer().Elements()[0]->Layer());
  main.bridge->OnBrowserFrameNeedFlushContent(main.frame.get());
  EXPECT_EQ(main.view->RemoteGraphicsView(), grid) << "emptied, not replaced";
  // Losing the layer is not enough: an element must also be dirty, so that the next draw fills it
  // again.
  for (const auto& element : grid->GridLayer().Elements()) {
    EXPECT_FALSE(element->Layer());
    EXPECT_TRUE(element->Dirty());
  }
  EXPECT_EQ(main.view->CaretLayer()->Superlayer(), grid->Layer());
}

struct ClassCase {
  // The name becomes the suffix of the generated test's name, so it has to be unique and made of
  // letters, digits and underscores.
  const char* name;
  platform::DeviceProfile profile;
  ZRBrowserFrameView::GraphicsViewClass expected;
};

class GraphicsViewClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(GraphicsViewClassTest, ChosenOnceByIdiomAndScale) {
  AppFixture app(GetParam().profile);
  // The choice is kept for the whole process, so one made by an earlier test is dropped before
  // this device is asked about.
  ZRBrowserFrameView::ResetProcessStateForTesting();
  EXPECT_EQ(ZRBrowserFrameView::ChosenGraphicsViewClass(), GetParam().expected);
  // Another device later changes nothing.
  platform::DeviceProfile other = GetParam().expected == ZRBrowserFrameView::GraphicsViewClass::kGrid
                                      ? platform::DeviceProfile::Phone2x()
                                      : platform::DeviceProfile::Tablet2x();
  // The profile is handed over by address and is a local variable, so the original is put back
  // below before it goes out of scope.
  platform::SetDeviceProfileForTesting(&other);
  EXPECT_EQ(ZRBrowserFrameView::ChosenGraphicsViewClass(), GetParam().expected);
  platform::SetDeviceProfileForTesting(&GetParam().profile);
  ZRBrowserFrameView::ResetProcessStateForTesting();
}

// Both conditions are needed for the grid. The phone at scale 2 shows that scale alone does not
// give it, and the tablet at scale 1 shows that the idiom alone does not.
INSTANTIATE_TEST_SUITE_P(
    Devices, GraphicsViewClassTest,
    ::testing::Values(ClassCase{"phone", platform::DeviceProfile::Phone2x(),
                                ZRBrowserFrameView::GraphicsViewClass::kTiled},
                      ClassCase{"tablet_at_1", platform::DeviceProfile::Tablet1x(),
                                ZRBrowserFrameView::GraphicsViewClass::kTiled},
                      ClassCase{"tablet_at_2", platform::DeviceProfile::Tablet2x(),
                                ZRBrowserFrameView::GraphicsViewClass::kGrid}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// ---- The application object's view factories.

class ViewFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ZRBrowserFrameView::ResetProcessStateForTesting(); }
  void TearDown() override { ZRBrowserFrameView::ResetProcessStateForTesting(); }
  size_t NewPageNotices() const {
    size_t count = 0;
    // Other notifications land in the same list, so the notices are counted by name.
    for (const Posted& p : app.posted) count += p.name == kCreateNewPageNotification;
    return count;
  }
  AppFixture app;
};

TEST_F(ViewFactoryTest, PagesOfTheAppGetTheirCreatorsBridgeAndOthersANewAnnouncedView) {
  auto creator = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  // The creator travels as an untyped pointer. The address of this integer checks that the factory
  // recognises its own page views and treats anything else like a missing creator.
  int notAPageView = 0;
  struct Row {
    const char* name;
    bool fromServer;
    void* creator;
    bool initiallyActivated;
    bool expectCreatorsBridge;
  };
  const Row rows[] = {
      {"asked for by a page view", false, creator.get(), true, true},
      {"opened by the server, not activated", true, nullptr, false, false},
      {"opened by the server, activated", true, nullptr, true, false},
      {"asked for without a creator", false, nullptr, true, false},
      {"asked for with something that is no page view", false, &notAPageView, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.posted.clear();
    quorvex::ZRBrowserPageBridge* returned = nullptr;
    bool postedBeforeReturn = false;
    app.answer = [&](const platform::Notification& n) {
      // The handler runs while the notification is being posted. If the result is still null then,
      // the post happened inside the factory call, before the caller had the bridge.
      if (n.name == kCreateNewPageNotification) postedBeforeReturn = returned == nullptr;
    };
    quorvex::BrowserPageDelegateFactory::PageCreateInfo info;
    info.fromServer = row.fromServer;
    info.creator = row.creator;
    info.initiallyActivated = row.initiallyActivated;
    returned = app.App().ViewFactories().CreateBrowserPageBridgeWithInfo(info);
    // The handler captures variables of this iteration by reference, so it is removed before they
    // go out of scope.
    app.answer = nullptr;
    ASSERT_NE(returned, nullptr);
    if (row.expectCreatorsBridge) {
      EXPECT_EQ(returned, creator->BrowserPageBridge());
      EXPECT_EQ(NewPageNotices(), 0u);
      continue;
    }
    ASSERT_EQ(NewPageNotices(), 1u);
    EXPECT_TRUE(postedBeforeReturn);
    const platform::Dictionary& userInfo = app.posted.front().info;
    auto view = std::dynamic_pointer_cast<ZRBrowserPageView>(userInfo.Get("view").ObjectValue());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Frame(), platform::Rect());
    EXPECT_EQ(userInfo.Get("initialActivated").AsBool(), row.initiallyActivated);
    EXPECT_EQ(returned, view->BrowserPageBridge());
    // The posted notification and the local pointer both hold the view. Dropping them leaves the
    // bridge's hold for the close event below to release. The reference to the notification's info
    // is invalid from here on.
    app.posted.clear();
    view.reset();
    // The page closes: the bridge lets go of its view.
    returned->OnBrowserPageWillClose(nullptr);
  }
  creator->BrowserPageBridge()->OnBrowserPageWillClose(nullptr);
}

TEST_F(ViewFactoryTest, FramesWithoutParentGetAMainFrameViewAndElementsANewViewEachTime) {
  auto page = SmartPointer<FakeBrowserPage>(new FakeBrowserPage());
  quorvex::ZRBrowserFrameBridge* mainBridge = app.App().ViewFactories().CreateBrowserFrameBridgeForPage(page.get(), nullptr);
  ASSERT_NE(mainBridge, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<ZRBrowserMainFrameView>(mainBridge->Delegate()));
  auto parent = SmartPointer<FakeBrowserFrame>(new FakeBrowserFrame(nullptr));
  // The parent frame carries its bridge as delegate, and through that link the new child view
  // finds its parent view.
  parent->delegate = mainBridge;
  quorvex::ZRBrowserFrameBridge* childBridge = app.App().ViewFactories().CreateBrowserFrameBridgeForPage(page.get(), parent.get());
  ASSERT_NE(childBridge, nullptr);
  auto child = std::dynamic_pointer_cast<ZRBrowserFrameView>(childBridge->Delegate());
  ASSERT_TRUE(child);
  const ZRBrowserFrameView& childView = *child;
  // The exact type is compared because a cast to the base class would also succeed for a main
  // frame view.
  EXPECT_EQ(typeid(childView), typeid(ZRBrowserFrameView));
  EXPECT_EQ(child->BrowserParentFrameView(), mainBridge->Delegate());
  child.reset();

  struct Row {
    const char* name;
    std::function<std::shared_ptr<platform::ui::View>()> make;
    // Type information objects cannot be copied and live until the program ends, so the row keeps
    // a reference.
    const std::type_info& type;
  };
  ZRAppViewFactories& a = app.App().ViewFactories();
  const Row rows[] = {
      {"external object", [&] { return a.CreateRxExternalObjectBridgeDelegate(); }, typeid(ZRBrowserPDFView)},
      {"embedded object", [&] { return a.CreateRxEmbeddedObjectBridgeDelegate(); },
       typeid(ZRBrowserEmbeddedObjectView)},
      {"plug-in object", [&] { return a.CreateRxPepperObjectBridgeDelegate(); }, typeid(ZRBrowserPepperObjectView)},
      {"text control", [&] { return a.CreateRxTextControlBridgeDelegate(); }, typeid(ZRBrowserTextControlView)},
      {"media player",
       [&] { return std::dynamic_pointer_cast<platform::ui::View>(a.CreateBrowserMediaPlayerBridgeDelegate()); },
       typeid(ZRBrowserMediaPlayerView)},
      {"render layer",
       [&] { return std::dynamic_pointer_cast<platform::ui::View>(a.CreateBrowserRenderLayerBridgeDelegate()); },
       typeid(ZRBrowserRenderLayerView)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<platform::ui::View> first = row.make();
    std::shared_ptr<platform::ui::View> second = row.make();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    const platform::ui::View& firstView = *first;
    EXPECT_EQ(typeid(firstView), row.type);
  }
  childBridge->OnBrowserFrameWillDelete(nullptr);
  mainBridge->OnBrowserFrameWillDelete(nullptr);
  // The deletions above leave the views to a tear-down one second later. Advancing 1.5 seconds
  // lets it run while the application fixture still exists.
  app.env.Advance(1.5);
}

}  // namespace
}  // namespace talvo
