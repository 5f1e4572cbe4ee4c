// Real touches through the kit's driver into frame views of a fake session,
// with the app's application object handing every event to the event
// tracker; the recording page notes the input events the engine would send.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRTouchRingView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "ui/App/HLTalvoApp.h"

namespace talvo {
namespace {

using platform::Point;
using quorvex::BrowserInputEvent;
using quorvex::RxIntPoint;
using quorvex::RxRenderTrace;
using testing_support::ui::Driver;

using Events = std::vector<std::string>;

// The app's touch-idle call runs 12 s after each lift: settling waits past it.
constexpr double kSettleSeconds = HLTalvoApp::kTouchIdleSeconds + 1;

// "type/modifiers" per event, touches as [state id x,y] with page positions.
std::string Describe(const BrowserInputEvent& e) {
  // The modifiers are written in hex and the stream is set back to decimal at once, because touch
  // ids and coordinates go through the same stream. A tap at (100, 200) with modifiers 0x2000 and
  // type 9 reads "9/0x2000 100,200".
  std::ostringstream out;
  out << e.type << "/0x" << std::hex << e.modifiers << std::dec;
  if (BrowserInputEvent::IsTouchType(e.type)) {
    // The state is cast to int so that it prints as a number whatever its underlying type. Touch
    // events list their touches and leave out the event's own x and y.
    for (const auto& t : e.touches) out << " [" << int(t.state) << " " << t.id << " " << t.x << "," << t.y << "]";
  } else {
    out << " " << e.x << "," << e.y;
  }
  return out.str();
}

// A main frame view of a 320 x 480 page view in a shown window, driven on
// the fake clock through HLTalvoApp; hit tests answer from a table.
class TouchTest : public FrameViewTest {
 protected:
  TouchTest() { m_viewAttributes[RepView::kAttrTouchHandler] = PackValue(true); }

  void SetUp() override {
    FrameViewTest::SetUp();
    // The app class is installed before App() is called further down, so that the shared
    // application object is an HLTalvoApp; the first test checks just that.
    HLTalvoApp::Install();
    // Tap tracking is static state of the main frame view class, shared by all tests in the
    // process, so it is cleared here and again in TearDown.
    ZRBrowserMainFrameView::ResetTapTrackingForTesting();
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    root->AddChild(pageView);
    // An empty header: the page starts at the window's top edge, so that
    // window and page positions agree.
    pageView->SetHeaderView(platform::ui::View::Create(platform::Rect(0, 0, 320, 0)));
    window->Show();
    window->MakeMain();
    driver = std::make_unique<Driver>(m_app->env);
    m_app->App();
    // The hit tester captures this fixture and reads the hit member at the time of each call, so a
    // test can replace or clear hit midway. While hit is empty, each hit test reports a miss.
    ZRBrowserFrameView::SetHitTesterForTesting(
        [this](const ZRBrowserFrameView&, const RxIntPoint& p, RxRenderTrace::HitTestResult& result) {
          return hit ? hit(p, result) : false;
        });
    // Both features start off. Without smart zoom a tap is carried out at once, and a timeout of 0
    // tracks no taps, so only the tests that turn these on see their effects.
    Config().smartZoomEnabled = false;
    Config().tapResponseTimeout = 0;
  }
  void TearDown() override {
    // Focus is released and delayed work run off while the driver, window and views still exist.
    // Settling waits 13 s, one more than the touch-idle delay, so that call runs here and not in
    // the next test.
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    driver->Settle(kSettleSeconds);
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    ZRBrowserMainFrameView::ResetTapTrackingForTesting();
    FrameViewTest::TearDown();
  }

  static TalvoClientConfig& Config() { return *TalvoClientConfig::SharedInstance(); }

  // The page listens to touches everywhere (mobile mode, a handler, a hit
  // that listens).
  void Listening() {
    Config().SetEnableMobileBrowserMode(true);
    // The answer is the same for every point: a listening object 9 that covers the whole 320 x 480
    // page. A test that needs a page without listeners afterwards must clear hit and turn mobile
    // mode off again.
    hit = [](const RxIntPoint&, RxRenderTrace::HitTestResult& result) {
      result.rect = quorvex::RxIntRect(0, 0, 320, 480);
      result.listensForTouch = true;
      result.objectId = 9;
      return true;
    };
  }

  // The main frame with a content size.
  Shown& Main(double width = 320, double height = 480) {
    // The default content is exactly as large as the page view and leaves nothing to scroll; tests
    // that need scrolling pass a taller size. The check on the window is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value.
    Shown& main = Show(1001);
    main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), quorvex::RxIntSize(width, height));
    EXPECT_TRUE(main.view->Window());
    return main;
  }

  // Reading also empties the page's list, so each call returns just the events since the last one.
  // Tests call it and drop the result to discard what their preparation sent.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& e : page->inputEvents) out.push_back(Describe(e));
    page->inputEvents.clear();
    return out;
  }

  std::shared_ptr<ZRBrowserMainFrameView> MainView(Shown& shown) {
    // The cast gives null for a view that is not a main frame view, so pass the main frame and not
    // a sub-frame.
    return std::dynamic_pointer_cast<ZRBrowserMainFrameView>(shown.view);
  }

  std::function<bool(const RxIntPoint&, RxRenderTrace::HitTestResult&)> hit;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
};

TEST_F(TouchTest, TheAppsApplicationObjectHandsEveryEventToTheTracker) {
  EXPECT_TRUE(std::dynamic_pointer_cast<HLTalvoApp>(platform::ui::Application::Shared()));
}

// ---- Taps.

TEST_F(TouchTest, TapsBecomePressAndClickOrAMadeUpTouch) {
  // One kind of tap: the settings, all events it should send, and how many of these come at the
  // tap itself. With atOnce 1 in the last row, only "9/0x2000" comes at once and the touch start
  // and end follow after the wait.
  struct Row {
    const char* name;
    bool smartZoom;
    bool listens;
    Events expected;
    size_t atOnce;  // sent at the tap, the rest 200 ms later
  };
  const std::vector<Row> rows = {
      {"smart zoom off, no listener", false, false, {"9/0x2000 100,200", "13/0x40 100,200"}, 2},
      {"smart zoom off, listening", false, true, {"9/0x2000 100,200", "17/0x0 [0 0 100,200]", "19/0x40 [3 0 100,200]"}, 3},
      {"smart zoom on, no listener", true, false, {"9/0x2000 100,200", "13/0x440 100,200", "13/0x840 100,200"}, 2},
      {"smart zoom on, listening", true, true, {"9/0x2000 100,200", "17/0x0 [0 0 100,200]", "19/0x40 [3 0 100,200]"}, 1},
  };
  // Each row gets a new frame under its own id, 1001 to 1004, because whether the view has a
  // double tap gesture is checked right after it is shown, under that row's setting.
  uint32_t id = 1001;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config().smartZoomEnabled = row.smartZoom;
    if (row.listens) Listening();
    Shown& main = Show(id++);
    main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), quorvex::RxIntSize(320, 480));
    EXPECT_EQ(main.view->DoubleTapGesture() != nullptr, row.smartZoom);
    Sent();
    driver->Tap(Point{100, 200});
    // With smart zoom the execution waits 200 ms for a double tap.
    EXPECT_EQ(Sent(), Events(row.expected.begin(), row.expected.begin() + row.atOnce));
    // A quarter of a second is past the 200 ms wait. In the rows without smart zoom nothing is
    // left to come, so the second list must be empty.
    driver->Advance(0.25);
    EXPECT_EQ(Sent(), Events(row.expected.begin() + row.atOnce, row.expected.end()));
    EXPECT_EQ(pageView->LastUserTap(), RxIntPoint(100, 200));
    // The frame, the hit answers and mobile mode are all undone before the next row; otherwise the
    // third row, which has no listener, would still have the listening page of the second.
    Delete(main);
    main.view->RemoveFromParent();
    hit = nullptr;
    Config().SetEnableMobileBrowserMode(false);
  }
}

// A frame view taking focus (here at a tap) sends nothing of the device's
// clipboard: it may hold a password copied elsewhere.
TEST_F(TouchTest, AFrameViewTakingFocusSendsNoneOfTheDevicesClipboard) {
  platform::ui::Clipboard::General()->SetText("a password copied elsewhere");
  Shown& main = Show(1001);
  main.bridge->OnBrowserFrameDidSetContentSize(main.frame.get(), quorvex::RxIntSize(320, 480));
  // Calls made while the frame was being shown are dropped, so that the loop below looks only at
  // those caused by the tap and the focus it brings.
  m_app->client->calls.clear();
  driver->Tap(Point{100, 200});
  EXPECT_TRUE(main.view->HasFocus());
  for (const std::string& call : m_app->client->calls) EXPECT_EQ(call.find("WriteRemoteClipboard"), std::string::npos) << call;
  Delete(main);
  main.view->RemoveFromParent();
}

TEST_F(TouchTest, ADoubleTapCancelsTheTapsExecutionAndZoomsToTheBlock) {
  // Set before the frame is shown, as the double tap gesture exists only in views shown with smart
  // zoom on.
  Config().smartZoomEnabled = true;
  hit = [](const RxIntPoint&, RxRenderTrace::HitTestResult& result) {
    result.rect = quorvex::RxIntRect(50, 100, 100, 40);
    result.objectId = 77;
    return true;
  };
  Shown& main = Main(1000, 3000);
  main.view->SetZoomLimits(0.25, 3.0);
  driver->Tap(Point{100, 200}, 2);
  driver->Advance(0.5);
  // Half a second is well past the 200 ms wait, yet the "13/0x840" that follows a single tap is
  // missing: the second tap cancelled it. The first two events had already gone out and stay.
  EXPECT_EQ(Sent(), (Events{"9/0x2000 100,200", "13/0x440 100,200"}));
  EXPECT_TRUE(main.view->SmartZoomed());
  EXPECT_EQ(main.view->SmartZoomObjectId(), 77u);
  ASSERT_TRUE(driver->Settle(kSettleSeconds));
  // The 100-wide block is zoomed to 1.2 and the shown width gets 4 points more: 320 / 1.2 + 4 is
  // about 270.67, which makes the final scale about 1.182 and not 1.2.
  EXPECT_NEAR(main.view->ZoomScale(), 320 / (320 / 1.2 + 4), 1e-6);
}

TEST_F(TouchTest, ATapStoppingAFastFlickIsNoTapUnlessOneSpeedWasSlow) {
  // A flick given by its distance and time, and whether a tap that stops it should reach the page.
  // The first row moves at 3000 points a second, the second at 20.
  struct Row {
    const char* name;
    double distance;
    double seconds;
    bool tapped;
  };
  const std::vector<Row> rows = {
      {"fast flick", 300, 0.1, false},
      {"slow flick", 30, 1.5, true},
  };
  Shown& main = Main(320, 5000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's scrolling must have ended before the offset is set, or it would carry the
    // content on from there.
    ASSERT_TRUE(driver->Settle(kSettleSeconds));
    main.view->SetContentOffset({0, 1000});
    Sent();
    driver->Fling(Point{160, 400}, Point{160, 400 - row.distance}, row.seconds);
    // The tap tests nothing unless the content is still moving when it lands, hence an ASSERT
    // before it.
    ASSERT_TRUE(main.view->IsDecelerating());
    driver->Tap(Point{100, 200});
    const Events events = Sent();
    EXPECT_EQ(!events.empty(), row.tapped) << testing::PrintToString(events);
  }
}

// ---- Drags.

TEST_F(TouchTest, APageThatCannotScrollGetsTheFingerAsADrag) {
  Shown& main = Main();
  const int finger = driver->FingerDown(Point{100, 200});
  driver->FingerMove(finger, Point{100, 230});
  driver->FingerUp(finger);
  // The finger's first move was to y 230, but the drag opens with two events at the press point
  // (100, 200). Only then come the move and the drop at (100, 230).
  EXPECT_EQ(Sent(), (Events{"5/0x0 100,200", "4/0x40 100,200", "5/0x40 100,230", "6/0x40 100,230"}));
  // A plain drag shows no ring, unlike the drag that follows a tap and a held press. Scrolling
  // must be enabled again once the finger is up.
  EXPECT_TRUE(driver->FindAll<ZRTouchRingView>().empty());
  EXPECT_TRUE(main.view->ScrollEnabled());
}

// A drag's page and screen positions follow the views on the way from the
// display moved between two of its moves (the views keep their transforms
// from event to event). Screen positions are in the root view's space.
TEST_F(TouchTest, ADragsPositionsFollowViewsMovedInMidDrag) {
  // The finger ends at display y 260 in every case. Moving the window or the root view down 20
  // makes both positions 240, as both lie below the moved part. Moving only the page view makes
  // the page position 240 and leaves the screen position 260.
  struct Case {
    const char* name;
    std::function<void()> change;
    Events last;  // the move to (100, 260) and the drop there: "type page screen"
  } cases[] = {
      {"nothing", [] {}, {"5 100,260 100,260", "6 100,260 100,260"}},
      {"the window moved down 20",
       [this] { window->SetTransform(platform::AffineTransform::MakeTranslation(0, 20)); },
       {"5 100,240 100,240", "6 100,240 100,240"}},
      {"the root view moved down 20",
       [this] {
         platform::Rect f = root->Frame();
         f.y += 20;
         root->SetFrame(f);
       },
       {"5 100,240 100,240", "6 100,240 100,240"}},
      {"the page view moved down 20", [this] { pageView->SetFrame(platform::Rect(0, 20, 320, 480)); },
       {"5 100,240 100,260", "6 100,240 100,260"}},
  };
  Main();
  // Kept so that each case can end by restoring the root view; the window's transform and the page
  // view's frame are put back as well, since the moves would otherwise add up from case to case.
  const platform::Rect rootFrame = root->Frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int finger = driver->FingerDown(Point{100, 200});
    driver->FingerMove(finger, Point{100, 230});
    // The events that open the drag and its first move are dropped, leaving one move and one drop
    // after the change.
    page->inputEvents.clear();
    c.change();
    driver->FingerMove(finger, Point{100, 260});
    driver->FingerUp(finger);
    Events sent;
    for (const auto& e : page->inputEvents) {
      std::ostringstream out;
      out << e.type << " " << e.x << "," << e.y << " " << e.screenX << "," << e.screenY;
      sent.push_back(out.str());
    }
    page->inputEvents.clear();
    EXPECT_EQ(sent, c.last);
    window->SetTransform({});
    root->SetFrame(rootFrame);
    pageView->SetFrame(platform::Rect(0, 0, 320, 480));
    driver->Advance(1);
  }
}

TEST_F(TouchTest, APressRightAfterATapDragsWithTheRingAndWithoutAMoveSendsNothing) {
  // The page is 3000 tall and could scroll, so the unchanged offset at the end shows that the
  // finger dragged instead of scrolling.
  Shown& main = Main(320, 3000);
  driver->Tap(Point{100, 200});
  Sent();
  int finger = driver->FingerDown(Point{100, 200});
  driver->Advance(0.6);
  // Holding for 0.6 s soon after the tap brings the view into gesture state 6. The ring and the
  // drag below depend on it, so the test stops here if it was not reached.
  ASSERT_EQ(main.view->GestureState(), 6);
  bool dragRing = false;
  // One ring in mode 1 is enough; other touch rings may be on screen as well.
  for (const auto& ring : driver->FindAll<ZRTouchRingView>()) dragRing = dragRing || ring->Mode() == 1;
  EXPECT_TRUE(dragRing);
  driver->FingerUp(finger);
  // The drag's opening events wait for the first move, so lifting without one leaves the page with
  // no half-open drag.
  EXPECT_EQ(Sent(), Events{});
  // Again, with a move.
  driver->Advance(1);
  driver->Tap(Point{100, 200});
  Sent();
  finger = driver->FingerDown(Point{100, 200});
  driver->Advance(0.6);
  driver->FingerMove(finger, Point{100, 260});
  driver->FingerUp(finger);
  // As in a plain drag, the opening events carry the press point (100, 200), though they are sent
  // only when the finger moves to y 260.
  EXPECT_EQ(Sent(), (Events{"5/0x0 100,200", "4/0x40 100,200", "5/0x40 100,260", "6/0x40 100,260"}));
  EXPECT_EQ(main.view->ContentOffset().y, 0);
}

TEST_F(TouchTest, ALongPressWithoutMenuOrSelectionIsATap) {
  Shown& main = Main();
  driver->LongPress(Point{100, 200}, 0.8);
  // The press adds one event, "9/0x0", in front of the two that a plain tap sends with smart zoom
  // off.
  EXPECT_EQ(Sent(), (Events{"9/0x0 100,200", "9/0x2000 100,200", "13/0x40 100,200"}));
  EXPECT_FALSE(MainView(main)->DuringLongPress());
}

// ---- Sequences the page owns.

TEST_F(TouchTest, APageOwnedSequenceIsReportedFromItsFirstRealMoveToItsLift) {
  Listening();
  Shown& main = Main();
  // A tap where the sequence begins leaves no finger behind to be taken for
  // the new one.
  driver->Tap(Point{100, 200});
  driver->Advance(1);
  Sent();
  // Read after the tap, so that n is the id the next real finger gets. The second finger gets n +
  // 1, and n + 2 at the end shows that no other ids were used up.
  const int32_t n = ZRBrowserFrameView::NextTouchId();
  const std::string id = std::to_string(n);
  int finger = driver->FingerDown(Point{100, 200});
  driver->FingerMove(finger, Point{105, 205});
  // The jitter is 5 points on both axes, about 7.1 in a straight line, and is dropped, while the
  // next move, 6 points on x alone, passes. The filter therefore goes by axis and not by
  // straight-line distance.
  EXPECT_EQ(Sent(), Events{}) << "a 5-point jitter";
  driver->FingerMove(finger, Point{106, 200});
  // The start carries the position of the move that passed the filter, 106, and not the press at
  // 100. A second event follows at the same place, with state 2 for a finger that has not moved
  // since.
  EXPECT_EQ(Sent(), (Events{"17/0x0 [0 " + id + " 106,200]", "18/0x0 [2 " + id + " 106,200]"}));
  EXPECT_EQ(main.view->GestureState(), 7);
  // The view observes the app's event tracker only while the page owns the sequence; the check
  // after the last lift expects it to be gone again.
  EXPECT_TRUE(ZRAppEventTracker::SharedInstance()->IsObserver(main.view.get()));
  driver->FingerMove(finger, Point{108, 200});
  EXPECT_EQ(Sent(), (Events{"18/0x0 [1 " + id + " 108,200]"}));
  // A second finger: a begin with both.
  const std::string id2 = std::to_string(n + 1);
  int second = driver->FingerDown(Point{200, 300});
  EXPECT_EQ(Sent(), (Events{"17/0x0 [2 " + id + " 108,200] [0 " + id2 + " 200,300]"}));
  driver->FingerUp(second);
  // Lifting one of two fingers is still a type 18 event, in which the lifted one has state 3. Type
  // 19 comes only when the last finger goes.
  EXPECT_EQ(Sent(), (Events{"18/0x0 [2 " + id + " 108,200] [3 " + id2 + " 200,300]"}));
  driver->FingerUp(finger);
  EXPECT_EQ(Sent(), (Events{"19/0x0 [3 " + id + " 108,200]"}));
  EXPECT_TRUE(main.view->CurrentTouches().empty());
  EXPECT_TRUE(main.view->PreviousTouches().empty());
  EXPECT_FALSE(ZRAppEventTracker::SharedInstance()->IsObserver(main.view.get()));
  EXPECT_EQ(ZRBrowserFrameView::NextTouchId(), n + 2);
}

TEST_F(TouchTest, ACancelledPageSequenceIsReportedCancelledOnce) {
  Listening();
  Shown& main = Main();
  const std::string id = std::to_string(ZRBrowserFrameView::NextTouchId());
  int finger = driver->FingerDown(Point{100, 200});
  driver->FingerMove(finger, Point{100, 210});
  Sent();
  driver->FingerCancel(finger);
  const Events cancelled = Sent();
  // The size is an ASSERT because the next line reads the first element.
  ASSERT_EQ(cancelled.size(), 1u);
  // rfind with position 0 tests only the start of the text: the type, state 4 and the id must
  // match, while the reported position is left open.
  EXPECT_EQ(cancelled[0].rfind("19/0x0 [4 " + id + " ", 0), 0u) << cancelled[0];
  // One more frame gives any delayed work the chance to report the cancel a second time, which
  // must not happen.
  driver->Frame();
  EXPECT_TRUE(main.view->CurrentTouches().empty());
  EXPECT_EQ(Sent(), Events{});
}

TEST_F(TouchTest, TouchIdsAreNeverReusedAcrossFrameViews) {
  Listening();
  Shown& main = Main();
  Shown& child = Show(1002, 1001);
  child.view->SetFrame(platform::Rect(0, 300, 320, 100));
  main.view->ContentView()->AddChild(child.view);
  std::vector<int32_t> ids;
  // The touches alternate between main frame, sub-frame and main frame; the sub-frame covers y 300
  // to 400. Ids counted per view would repeat here and fail the strictly rising checks.
  for (Point p : {Point{100, 100}, Point{100, 350}, Point{100, 100}}) {
    int finger = driver->FingerDown(p);
    driver->FingerMove(finger, Point{p.x + 20, p.y});
    driver->FingerUp(finger);
    for (const auto& e : page->inputEvents) {
      // Only starts are collected. Each 20-point move passes the jitter filter and opens one
      // sequence, so three touches give three ids.
      if (e.type == BrowserInputEvent::kTouchStart) ids.push_back(e.touches.front().id);
    }
    page->inputEvents.clear();
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

TEST_F(TouchTest, TouchListsWithoutTheirStartOrEnd) {
  Shown& main = Main();
  Shown& child = Show(1002, 1001);
  std::shared_ptr<ZRBrowserMainFrameView> view = MainView(main);
  // The handlers are called directly with a touch of id 5 whose state and position keep their
  // defaults, so every event prints it as [0 5 0,0].
  BrowserInputEvent::Touch touch;
  touch.id = 5;
  // A move without a start sends the start first.
  view->HandleTouchMoveAt({touch});
  EXPECT_EQ(Sent(), (Events{"17/0x0 [0 5 0,0]", "18/0x0 [0 5 0,0]"}));
  view->HandleTouchEndAt({touch});
  EXPECT_EQ(Sent(), (Events{"19/0x0 [0 5 0,0]"}));
  // The engine stops the tracked frame's scrolling; an end without an open
  // sequence sends nothing and lets it scroll again.
  view->HandleTouchBeginAt({touch}, child.view);
  // The touch begin above names the sub-frame as the tracked one. After this drag begin no touch
  // sequence is open, which is why the touch end below sends nothing.
  view->HandleDragBeginAt(RxIntPoint(0, 0), RxIntPoint(0, 0), false);
  Sent();
  view->OnPreventScrollInThisTouch();
  // The main frame's view gets the engine's call, but it is the tracked sub-frame that stops
  // scrolling.
  EXPECT_FALSE(child.view->ScrollEnabled());
  view->HandleTouchEndAt({touch});
  EXPECT_EQ(Sent(), Events{});
  EXPECT_TRUE(child.view->ScrollEnabled());
  EXPECT_FALSE(view->TrackingTouchFrame());
}

// ---- Arbitration with the scroll views.

TEST_F(TouchTest, AFixedSubFrameHandsItsScrollingToTheMainFrame) {
  Shown& main = Main(320, 3000);
  Shown& child = Show(1002, 1001);
  // The sub-frame's content is as large as its frame, so it has nothing of its own to scroll.
  child.bridge->OnBrowserFrameDidSetContentSize(child.frame.get(), quorvex::RxIntSize(320, 200));
  child.view->SetFrame(platform::Rect(0, 100, 320, 200));
  main.view->ContentView()->AddChild(child.view);
  // The finger's first move (past the tremble filter, short of a pan)
  // turns the sub-frame's scrolling off; the main frame follows the rest;
  // the lift turns it on again.
  const int finger = driver->FingerDown(Point{160, 250});
  driver->FingerMove(finger, Point{160, 243});
  EXPECT_FALSE(child.view->ScrollEnabled());
  driver->FingerMove(finger, Point{160, 200});
  driver->FingerMove(finger, Point{160, 150});
  // The finger travels 100 points in all. The check asks for more than 50 and not for the full
  // distance, because the pan takes up some of it before it begins.
  EXPECT_GT(main.view->ContentOffset().y, 50);
  driver->FingerUp(finger);
  EXPECT_EQ(child.view->ContentOffset().y, 0);
  EXPECT_TRUE(child.view->ScrollEnabled());
  // The same through the driver's whole drag.
  ASSERT_TRUE(driver->Settle(kSettleSeconds));
  // The main frame is already scrolled by the first drag, so the second is measured from here.
  const double before = main.view->ContentOffset().y;
  driver->Drag(Point{160, 250}, Point{160, 150});
  EXPECT_GT(main.view->ContentOffset().y, before + 50);
  EXPECT_EQ(child.view->ContentOffset().y, 0);
  EXPECT_TRUE(child.view->ScrollEnabled());
  EXPECT_EQ(Sent(), Events{});
}

TEST_F(TouchTest, OnlyTheMainFrameTakesATwoFingerPinchFromItsContent) {
  Shown& main = Main(320, 3000);
  Shown& child = Show(1002, 1001);
  child.view->SetFrame(platform::Rect(0, 300, 320, 100));
  main.view->ContentView()->AddChild(child.view);
  struct Row {
    const char* name;
    // The frame to ask, two finger positions inside it, and whether its scroll view may take these
    // touches from the content. The sub-frame's fingers lie at y 350, within its 300 to 400.
    Shown* frame;
    Point a, b;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"main frame", &main, {100, 100}, {200, 100}, true},
      {"sub-frame", &child, {100, 350}, {200, 350}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> fingers = driver->FingersDown({row.a, row.b});
    // Both frames reach gesture state 4 with two fingers down, so the differing answers below come
    // from the kind of frame. The question has to be asked before the fingers are lifted.
    EXPECT_EQ(row.frame->view->GestureState(), 4);
    auto content = row.frame->view->RemoteGraphicsView()->AsView();
    EXPECT_EQ(row.frame->view->MayCancelContentTouches(*content), row.taken);
    driver->FingersUp(fingers);
    driver->Advance(1);
  }
}

TEST_F(TouchTest, AProgressBarKeepsItsTouchesAndAPlugInButtonIgnoresTheGestures) {
  Shown& main = Main();
  auto bar = ZRProgressBar::Create(platform::Rect(0, 0, 100, 20));
  main.view->ContentView()->AddChild(bar);
  EXPECT_FALSE(main.view->MayCancelContentTouches(*bar));
  auto button = ZRBrowserPepperTheaterButton::Create();
  // The button covers 200 to 244 on both axes, so the tap at (220, 220) lands inside it.
  button->SetFrame(platform::Rect(200, 200, 44, 44));
  main.view->ContentView()->AddChild(button);
  driver->Tap(Point{220, 220});
  EXPECT_TRUE(main.view->IgnoreGesture());
  EXPECT_EQ(Sent(), Events{});
  driver->Tap(Point{100, 400});
  // Ignoring lasts until the next touch: a tap outside the button clears it and sends the two
  // events of an ordinary tap again.
  EXPECT_FALSE(main.view->IgnoreGesture());
  EXPECT_EQ(Sent().size(), 2u);
}

// ---- Smart zoom.

TEST_F(TouchTest, SmartZoomCentresTheBlockAndTheSameBlockZoomsBack) {
  Shown& main = Main(1000, 3000);
  std::shared_ptr<ZRBrowserMainFrameView> view = MainView(main);
  view->SetZoomLimits(0.25, 3.0);
  // The shown width at scale 1.2 with the 4 extra points, about 270.67. The height gets no extra:
  // 480 / 1.2 is 400.
  const double rw = 320 / 1.2 + 4;
  // A block with its id and the rectangle the view should zoom to. Its y follows the touched point
  // and not the block: 240 - 400 / 2 is 40. Without a width the zoom is 1.2 too, and x is 500 -
  // 135.33, about 364.67.
  struct Row {
    const char* name;
    quorvex::RxIntRect box;
    uint32_t id;
    platform::Rect expected;
  };
  // 100 wide on 320: 1.2 (not 3.2); the box's centre 100 would put x below 0.
  const std::vector<Row> rows = {
      {"a 100-point box", quorvex::RxIntRect(50, 100, 100, 40), 7, platform::Rect(0, 40, rw, 400)},
      {"a box without width", quorvex::RxIntRect(500, 100, 0, 40), 8, platform::Rect(500 - rw / 2, 40, rw, 400)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ids differ from row to row, because a repeated id would zoom back out instead of zooming
    // to the block.
    view->HandleSmartZoomAt(RxIntPoint(160, 240), row.box, row.id);
    EXPECT_EQ(view->LastSmartZoomRect(), row.expected);
    EXPECT_TRUE(view->SmartZoomed());
    ASSERT_TRUE(driver->Settle(kSettleSeconds));
  }
  // The same id again: back to the width that shows the whole content.
  view->HandleSmartZoomAt(RxIntPoint(160, 240), rows.back().box, rows.back().id);
  ASSERT_TRUE(driver->Settle(kSettleSeconds));
  EXPECT_FALSE(view->SmartZoomed());
  // The content is 1000 wide in a view of 320, which gives 0.32. That lies above the lower limit
  // of 0.25, so the limit does not change it.
  EXPECT_NEAR(view->ZoomScale(), 0.32, 1e-6);
  // The page forbids zooming: nothing.
  pageView->SetBrowserMode(2);
  // The qualified name calls the base class's version directly, past any override in the main
  // frame view. The last argument, false, is what makes DisableUserScale true here.
  view->ZRBrowserFrameView::SetInitialScale(1, 0.5, 3, false);
  ASSERT_TRUE(view->DisableUserScale());
  // Id 11 is new, so this request would zoom in if it were allowed; it cannot be mistaken for a
  // zoom back.
  view->HandleSmartZoomAt(RxIntPoint(160, 240), rows.front().box, 11);
  EXPECT_FALSE(view->SmartZoomed());
}

TEST_F(TouchTest, ASubFramesDoubleTapZoomsInTheMainFramesCoordinates) {
  Config().smartZoomEnabled = true;
  quorvex::RxIntRect asked;
  hit = [&](const RxIntPoint& p, RxRenderTrace::HitTestResult& result) {
    // The tested point is stored as a rectangle without size, to be compared after the double tap.
    asked = quorvex::RxIntRect(p.x, p.y, 0, 0);
    result.rect = quorvex::RxIntRect(0, 0, 320, 40);
    result.objectId = 5;
    return true;
  };
  Shown& main = Main(1000, 3000);
  Shown& child = Show(1002, 1001);
  // The sub-frame's place is set twice: this message gives it to the engine's frame, and SetFrame
  // below places the view. The double tap needs both, the view to be hit and the frame's origin to
  // convert the block to page coordinates.
  Deliver(1002, quorvex::view_test::Kind(15) + quorvex::view_test::Rect(0, 300, 320, 100));
  ASSERT_EQ(child.frame->repFrame->GetFrameRect(), quorvex::RxIntRect(0, 300, 320, 100));
  child.view->SetFrame(platform::Rect(0, 300, 320, 100));
  main.view->ContentView()->AddChild(child.view);
  main.view->SetZoomLimits(0.25, 3.0);
  driver->Tap(Point{100, 350}, 2);
  // The hit test runs in the sub-frame's own coordinates: y 350 on the page less the frame's
  // origin 300 is 50.
  EXPECT_EQ(asked, quorvex::RxIntRect(100, 50, 0, 0));
  // Moved by the frame's origin: tapped at y 350 of the page, the 320-wide
  // block at y 300 (zoom 1 fits it): rect (0, 350 - 240, 324, 480).
  EXPECT_EQ(MainView(main)->LastSmartZoomRect(), platform::Rect(0, 110, 324, 480));
  EXPECT_TRUE(main.view->SmartZoomed());
  EXPECT_EQ(main.view->SmartZoomObjectId(), 5u);
}

// The page shows an element in theater mode: a double tap in a sub-frame
// only resets the taps.
TEST_F(TouchTest, ADoubleTapInTheaterModeOnlyResetsTheTaps) {
  Config().smartZoomEnabled = true;
  bool asked = false;
  hit = [&](const RxIntPoint&, RxRenderTrace::HitTestResult& result) {
    asked = true;
    result.rect = quorvex::RxIntRect(0, 0, 320, 40);
    result.objectId = 5;
    return true;
  };
  Shown& main = Main(1000, 3000);
  Shown& child = Show(1002, 1001);
  child.view->SetFrame(platform::Rect(0, 300, 320, 100));
  main.view->ContentView()->AddChild(child.view);
  auto player = ZRBrowserMediaPlayerView::Create();
  // Theater mode is entered through the sub-frame but holds for the main frame too, which the next
  // line makes sure of before the double tap.
  child.view->EnterTheaterModeForView(player);
  ASSERT_TRUE(main.view->InTheaterMode());
  driver->Tap(Point{100, 350}, 2);
  // The double tap is dropped before any hit test, not merely after an answer that leads to no
  // zoom.
  EXPECT_FALSE(asked);
  EXPECT_FALSE(main.view->SmartZoomed());
  EXPECT_EQ(child.view->GestureState(), 0);
  main.view->LeaveTheaterMode();
}

// ---- Tap acknowledgement tracking.

class TapTrackingTest : public TouchTest {
 protected:
  // Adds to the touch fixture a 2 s answer limit and a record of the timeout and recovery
  // notifications. The limit is set after the base SetUp, which puts it to 0. A test taps, answers
  // by event id or lets time pass, then compares the notices and the static tap counts.
  void SetUp() override {
    TouchTest::SetUp();
    for (const char* name : {kTapResponseTimeoutNotification, kTapResponseOKNotification}) {
      platform::NotificationHub::Default()->Observe(m_token, name, nullptr,
                                                    [this](const platform::Notification& n) { notices.push_back(n.name); });
    }
    Config().tapResponseTimeout = 2;
    main = &Main();
  }
  void TearDown() override {
    // Observing ends before the base TearDown settles for 13 s, so that checks still pending there
    // add no notices.
    platform::NotificationHub::Default()->Remove(m_token);
    TouchTest::TearDown();
  }
  // A tap; the id of its press.
  uint32_t TapAndId() {
    page->inputEvents.clear();
    driver->Tap(Point{100, 200});
    for (const auto& e : page->inputEvents) {
      if (e.type == BrowserInputEvent::kTapPreview) return e.GetId();
    }
    return 0;
  }

  std::vector<std::string> notices;
  Shown* main = nullptr;
  // The number is not used; the pointer itself identifies the registrations, so that one Remove
  // ends both.
  std::shared_ptr<int> m_token = std::make_shared<int>(0);
};

TEST_F(TapTrackingTest, AnsweredInTimeNothingIsPosted) {
  const uint32_t id = TapAndId();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(ZRBrowserMainFrameView::TrackedTapCountForTesting(), 1u);
  driver->Advance(1);
  // The answer comes after 1 s of the allowed 2. The further 1.5 s carry the clock to 2.5 s, past
  // the moment at which the tap would have been overdue.
  MainView(*main)->OnInputEventAck(id);
  driver->Advance(1.5);
  EXPECT_EQ(notices, std::vector<std::string>{});
  EXPECT_FALSE(ZRBrowserMainFrameView::EventTimeoutedForTesting());
}

TEST_F(TapTrackingTest, AnOverdueTapIsAnnouncedOnceAndAnsweredTapsRecover) {
  TapAndId();
  driver->Advance(2.1);
  EXPECT_EQ(notices, std::vector<std::string>{kTapResponseTimeoutNotification});
  EXPECT_EQ(ZRBrowserMainFrameView::DelayedTapCountForTesting(), 1u);
  // A second tap answered in time: its check announces the recovery while
  // the first is still overdue.
  const uint32_t second = TapAndId();
  // The first tap stays unanswered, so the delayed count is still 1 at the end although the
  // recovery has been announced.
  MainView(*main)->OnInputEventAck(second);
  driver->Advance(2.1);
  EXPECT_EQ(notices, (std::vector<std::string>{kTapResponseTimeoutNotification, kTapResponseOKNotification}));
  EXPECT_EQ(ZRBrowserMainFrameView::DelayedTapCountForTesting(), 1u);
}

TEST_F(TapTrackingTest, TheLateAnswerToTheLastOverdueTapRecovers) {
  const uint32_t id = TapAndId();
  driver->Advance(3);
  MainView(*main)->OnInputEventAck(id);
  // No time passes between the late answer and this check: the answer itself posts the recovery
  // and needs no timed check.
  EXPECT_EQ(notices, (std::vector<std::string>{kTapResponseTimeoutNotification, kTapResponseOKNotification}));
  EXPECT_EQ(ZRBrowserMainFrameView::DelayedTapCountForTesting(), 0u);
}

TEST_F(TapTrackingTest, TwoTapsOverdueInOneCheckAnnounceOnce) {
  // Both taps are tracked at the same moment and reach the 2 s limit together. The single notice
  // shows that it marks the change to overdue and is not posted per tap, while the delayed count
  // still holds both.
  ZRBrowserMainFrameView::TrackInputEvent(1001);
  ZRBrowserMainFrameView::TrackInputEvent(1002);
  driver->Advance(2);
  ZRBrowserMainFrameView::CheckInputEventTimeout();
  EXPECT_EQ(notices, std::vector<std::string>{kTapResponseTimeoutNotification});
  EXPECT_EQ(ZRBrowserMainFrameView::DelayedTapCountForTesting(), 2u);
  // Unknown answers change nothing.
  ZRBrowserMainFrameView::AckInputEvent(5);
  EXPECT_EQ(ZRBrowserMainFrameView::DelayedTapCountForTesting(), 2u);
}

TEST_F(TapTrackingTest, ATimeoutOfZeroOrBelowTracksNothingAndQueuedChecksChangeNothing) {
  // This tap is tracked under the 2 s limit, so a check for it is already pending when the loop
  // sets the limit to 0.
  TapAndId();
  for (double timeout : {0.0, -1.0}) {
    Config().tapResponseTimeout = timeout;
    page->inputEvents.clear();
    // Three seconds are past the old limit, so the pending check falls due here under the new
    // setting. It posts nothing and leaves the tap tracked.
    driver->Advance(3);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_EQ(ZRBrowserMainFrameView::TrackedTapCountForTesting(), 1u);
    TapAndId();
    // The count is still the one tap from before the loop: the new tap was not added, and the old
    // one was not dropped.
    EXPECT_EQ(ZRBrowserMainFrameView::TrackedTapCountForTesting(), 1u);
  }
}

// The app's observer hears each press tracked and what became of it, with
// the time it waited on the loop clock and the taps still unanswered.
TEST_F(TapTrackingTest, TheObserverHearsEachPressAndItsAnswer) {
  using Ack = ZRBrowserMainFrameView::TapAck;
  // A report with the loop clock's time in seconds when it came, from which the expected waits are
  // worked out.
  struct Heard {
    ZRBrowserMainFrameView::TapAckReport report;
    double at;
  };
  std::vector<Heard> heard;
  ZRBrowserMainFrameView::SetTapAckObserver([&](const ZRBrowserMainFrameView::TapAckReport& r) {
    heard.push_back({r, static_cast<double>(platform::Clock::NowMicros()) / 1e6});
  });
  // Leaving aside what the taps themselves take, the first press is at 0 s, the second at 0.5 s
  // and answered at 0.75 s. The first is answered at 2.75 s, beyond the 2 s limit, and then once
  // more.
  const uint32_t first = TapAndId();
  driver->Advance(0.5);
  const uint32_t second = TapAndId();
  driver->Advance(0.25);
  MainView(*main)->OnInputEventAck(second);
  driver->Advance(2);  // the first is overdue now
  MainView(*main)->OnInputEventAck(first);
  MainView(*main)->OnInputEventAck(first);  // again: nobody waits for it
  // The awaiting count is the one after the report: 1, 2, then 1 and 0 as the answers come in. A
  // since of 1 in the third row counts the wait from the second report, about 0.25 s.
  const struct {
    Ack what;
    uint32_t id;
    size_t awaiting;
    // The report whose time the wait counts from (-1: none, 0 s).
    int since;
  } expected[] = {
      {Ack::kTracked, first, 1, -1},    {Ack::kTracked, second, 2, -1}, {Ack::kAnswered, second, 1, 1},
      {Ack::kAnsweredLate, first, 0, 0}, {Ack::kUntracked, first, 0, -1},
  };
  // The counts must match before the loop, which indexes both lists with the same i.
  ASSERT_EQ(heard.size(), std::size(expected));
  for (size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(i);
    const ZRBrowserMainFrameView::TapAckReport& r = heard[i].report;
    EXPECT_EQ(r.what, expected[i].what);
    EXPECT_EQ(r.eventId, expected[i].id);
    EXPECT_EQ(r.awaiting, expected[i].awaiting);
    const double waited = expected[i].since < 0 ? 0 : heard[i].at - heard[static_cast<size_t>(expected[i].since)].at;
    EXPECT_NEAR(r.waited, waited, 1e-6);
  }
  // Lower bounds from the Advance calls alone: 0.25 s for the second press, and 0.5 + 0.25 + 2 =
  // 2.75 s for the first. The driver's taps may add time of their own.
  EXPECT_GE(heard[2].report.waited, 0.25);
  EXPECT_GE(heard[3].report.waited, 2.75);
  // The test reset removes the observer.
  ZRBrowserMainFrameView::ResetTapTrackingForTesting();
  TapAndId();
  EXPECT_EQ(heard.size(), std::size(expected));
}

}  // namespace
}  // namespace talvo
