// The main frame view's header, top margin, pull to reload and page size,
// and the viewport's round trip through the top margin.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRPrintFormatter.h"
#include "clientlib/ZRPullReloadView.h"
#include "clientlib/ZRSelectionMarkerView.h"
#include "remote/text/RxFontEngineRemote.h"
#include "testing/fakes/LogCapture.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/PrintFormatter.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"

namespace talvo {
namespace {

using platform::Point;
using platform::Rect;
using testing_support::ui::Driver;

// A main frame view of 320 x 480 over a page of 320 x 3000 at zoom 1, its
// page view activated and in a shown window.
class MainFrameHeaderTest : public FrameViewTest {
 protected:
  void SetUp() override {
    // The attribute has to be set before the base SetUp runs, since the page view is in use right
    // after it.
    m_viewAttributes[RepView::kAttrActivated] = quorvex::PackValue(true);
    FrameViewTest::SetUp();
    ShownWindow shown = ShowMainWindow();
    window = shown.window;
    root = shown.root;
    root->AddChild(pageView);
    driver = std::make_unique<Driver>(m_app->env);
    // The page is announced only once the page view sits in the shown window.
    pageView->BrowserPageBridge()->OnBrowserPageDidCreate(page.get());
  }
  // The driver settles what is still running while the window exists, and is dropped before the
  // window is hidden and released.
  void TearDown() override {
    driver->Settle();
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    FrameViewTest::TearDown();
  }

  // Shows frame 1001 and returns its main frame view, or null on failure. The header is set on the
  // page view first, so the frame view finds it when it is made. ASSERT macros need a void
  // function, so this one uses EXPECT and callers must check the result themselves.
  std::shared_ptr<ZRBrowserMainFrameView> ShowMain(std::optional<double> headerHeight = std::nullopt) {
    if (headerHeight) pageView->SetHeaderView(platform::ui::View::Create(Rect(0, 0, 320, *headerHeight)));
    Shown& shown = Show(1001);
    frame = shown.frame;
    auto main = std::dynamic_pointer_cast<ZRBrowserMainFrameView>(shown.view);
    EXPECT_TRUE(main);
    if (!main) return nullptr;
    main->OnBrowserFrameDidSetContentSize(frame.get(), platform::Size{320, 3000});
    EXPECT_EQ(main->ZoomScale(), 1.0);
    return main;
  }

  // The user's finger moves the page to offset y.
  static void ScrollTo(ZRBrowserMainFrameView& main, double y) {
    // The drag has to begin before the offset changes, so that the move counts as the user's. The
    // drag is left open: a test that needs the release calls DidEndDragging itself.
    main.WillBeginDragging(main);
    main.SetContentOffset({0, y});
    main.DidScroll(main);
  }

  std::vector<std::string> PageSizes() const {
    std::vector<std::string> out;
    for (const std::string& call : page->calls) {
      // rfind with position 0 matches only at the start, so this keeps the calls that begin with
      // SetPageSize, in their order. Clearing page->calls is up to the test.
      if (call.rfind("SetPageSize", 0) == 0) out.push_back(call);
    }
    return out;
  }

  // The frame of the last ShowMain; tests set its viewport as the server would and read back what
  // the view sent in viewportsSet.
  SmartPointer<FakeBrowserFrame> frame;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
};

TEST_F(MainFrameHeaderTest, TheHeaderSetsTheTopInsetAndHowFarItHides) {
  struct Row {
    const char* name;
    std::optional<double> height;
    // How far a header may slide beyond its own height; a negative value marks one that stays.
    float depth;
    double inset;
  };
  const Row rows[] = {
      {"none: the status bar's inset", std::nullopt, 400, 20},
      {"an empty header", 0, 400, 0},
      {"44 points slide away", 44, 400, 44},
      {"60 points still slide", 60, 400, 60},
      {"100 points stay", 100, -100, 100},
  };
  auto main = ShowMain();
  ASSERT_TRUE(main);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A page at its top shows a header coming after none above it.
    main->SetHeaderView(nullptr);
    main->SetContentOffset({0, 0});
    // The header comes at x 7 and y 30 on purpose: the view must keep the x and move the y to 0.
    auto header = row.height ? platform::ui::View::Create(Rect(7, 30, 320, *row.height)) : nullptr;
    main->SetHeaderView(header);
    EXPECT_EQ(main->HeaderViewHiddenDepth(), row.depth);
    EXPECT_EQ(main->InsetGUI().top, row.inset);
    EXPECT_EQ(main->ContentInset().top, row.inset);
    EXPECT_EQ(main->TopMargin(), row.inset);
    if (header) {
      EXPECT_EQ(header->Frame(), Rect(7, 0, 320, *row.height));
      // The page rests at minus the inset, so a 44 point header lies above the content and does
      // not cover it: the offset becomes -44.
      EXPECT_EQ(main->ContentOffset(), (Point{0, -row.inset}));
    }
  }
}

TEST_F(MainFrameHeaderTest, AShortHeaderSlidesWithThePageAndATallOneStays) {
  // A page offset and where the header's top must be after the user scrolled there.
  struct Step {
    double offset;
    double headerY;
  };
  struct Row {
    const char* name;
    double height;
    std::vector<Step> steps;
  };
  // From rest at -44, offset 56 is 100 further, so the header is at -100; back to 26 brings it 30
  // down to -70, and back to -44 to 0, where a pull to -200 holds it. The jump to 2000 stops at
  // -444, the depth of 400 plus the height of 44, so going back by 10 shows at once as -434.
  const Row rows[] = {
      {"44 points", 44, {{56, -100}, {26, -70}, {-44, 0}, {-200, 0}, {2000, -444}, {1990, -434}}},
      {"100 points", 100, {{0, 0}, {500, 0}, {-100, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto main = ShowMain(row.height);
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->HeaderView());
    ASSERT_EQ(main->ContentOffset(), (Point{0, -row.height}));
    // Reports the resting offset once, since the first step is measured from it.
    main->DidScroll(*main);
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.offset);
      ScrollTo(*main, step.offset);
      EXPECT_EQ(main->HeaderView()->Frame().y, step.headerY);
      // The top margin is the part of the header still in view: 44 with the header at 0, and
      // nothing once it is at -44 or higher up.
      EXPECT_EQ(main->TopMargin(), std::max(0.0, step.headerY + row.height));
    }
    // The frame is deleted and time moved on before the next row shows frame 1001 again.
    Delete(m_shown.back());
    m_app->env.Advance(1.5);
  }
}

TEST_F(MainFrameHeaderTest, APullShowsItsProgressAndReloadsOnlyWhenReleasedAtOne) {
  // Set before the frame is shown, because the indicator is made together with the frame view.
  TalvoClientConfig::SharedInstance()->enablePullReload = true;
  auto main = ShowMain(44);
  ASSERT_TRUE(main);
  const std::shared_ptr<ZRPullReloadView>& pull = main->PullReloadView();
  ASSERT_TRUE(pull);
  ASSERT_TRUE(main->TopMarginView());
  EXPECT_EQ(main->TopMarginView()->Frame(), Rect(0, -600, 320, 600));
  // The indicator ends at 536 + 44 = 580 in a margin view 600 high, so it stays 20 points above
  // the page's top edge.
  EXPECT_EQ(pull->Frame(), Rect(20, 536, 44, 44));
  EXPECT_EQ(pull->Parent(), main->TopMarginView());
  struct Row {
    double offset;
    double progress;
    bool reloads;
  };
  // The progress fits (-offset - 27) / 27, held between 0 and 1: -40.5 gives 13.5 / 27 = 0.5 and
  // -53.73 gives 0.99, which must not reload. From -54 on it is 1, and a longer pull adds nothing.
  const Row rows[] = {
      {-20, 0, false}, {-27, 0, false}, {-40.5, 0.5, false}, {-53.73, 0.99, false}, {-54, 1, true}, {-90, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    // Cleared for each row, so a Reload of the row before is not counted again.
    page->calls.clear();
    ScrollTo(*main, row.offset);
    EXPECT_NEAR(pull->Progress(), row.progress, 1e-9);
    EXPECT_EQ(pull->Highlighted(), row.progress == 1);
    main->DidEndDragging(*main, false);
    EXPECT_EQ(std::count(page->calls.begin(), page->calls.end(), "Reload"), row.reloads ? 1 : 0);
    // Letting go puts the progress back to 0 whether the page reloads or not, so the next pull
    // starts afresh.
    EXPECT_EQ(pull->Progress(), 0);
  }
  // Off by default: no indicator.
  TalvoClientConfig::SharedInstance()->enablePullReload = false;
  // The setting is read when a frame view is made, so a new frame is needed to see the change.
  Shown& other = Show(1002);
  EXPECT_FALSE(std::dynamic_pointer_cast<ZRBrowserMainFrameView>(other.view)->PullReloadView());
}

TEST_F(MainFrameHeaderTest, ThePageSizeLeavesOutTheHeaderUnlessTheKeyboardIsUpOrInTheaterMode) {
  auto main = ShowMain(44);
  ASSERT_TRUE(main);
  // The player is handed to EnterTheaterModeForView directly, so it needs neither a place in the
  // page nor a size.
  auto player = ZRBrowserMediaPlayerView::Create();
  struct Row {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> sent;
  };
  // The rows build on each other and must keep their order: each starts in the state the one
  // before left. The view is 480 high, so a full 44 point header leaves 436 and a hidden one the
  // whole 480. With the keyboard up or in theater mode no size is sent at all.
  const Row rows[] = {
      {"plain", [] {}, {"SetPageSize 320x436"}},
      {"keyboard up",
       [&] {
         pageView->ShowKeyboard();
         // An ASSERT inside a lambda ends only the lambda; the row's own check still runs after
         // it.
         ASSERT_TRUE(driver->Settle());
       },
       {}},
      {"keyboard down again",
       [&] {
         pageView->HideKeyboard();
         ASSERT_TRUE(driver->Settle());
       },
       {"SetPageSize 320x436"}},
      {"theater", [&] { main->EnterTheaterModeForView(player); }, {}},
      {"header slid away", [&] {
         // Theater mode has to end first, or no size would be sent. From -44 to 500 is 544 points,
         // far more than the header's 44, so it is out of view.
         main->LeaveTheaterMode();
         ScrollTo(*main, 500);
         main->DidEndDragging(*main, false);
       },
       {"SetPageSize 320x480"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    // Cleared after the row's preparation, so only what FinishScrolling sends is compared.
    page->calls.clear();
    main->FinishScrolling();
    EXPECT_EQ(PageSizes(), row.sent);
  }
}

TEST_F(MainFrameHeaderTest, AFlushStartsAtTheTopWithTheHeaderShownAndNothingIsLeftInTheaterMode) {
  for (std::optional<double> height : {std::optional<double>(), std::optional<double>(44)}) {
    SCOPED_TRACE(height ? "header" : "none");
    auto main = ShowMain(height);
    ASSERT_TRUE(main);
    auto player = ZRBrowserMediaPlayerView::Create();
    main->EnterTheaterModeForView(player);
    ScrollTo(*main, 700);
    // From offset 700 the flush must return to the top, which is minus the inset: -44 with the
    // header and -20 with only the status bar.
    main->OnBrowserFrameNeedFlushContent(frame.get());
    EXPECT_EQ(main->ContentOffset(), (Point{0, -(height ? *height : 20)}));
    EXPECT_FALSE(main->InTheaterMode());
    // The player is asked as well as the frame view, since it keeps a theater state of its own.
    EXPECT_FALSE(player->InTheaterMode());
    Delete(m_shown.back());
    m_app->env.Advance(1.5);
  }
}

// The server's viewport shown at the content offset that reports it back:
// with any top margin and zoom, a viewport sent and answered moves nothing.
TEST_F(MainFrameHeaderTest, AViewportReportedAndAnsweredMovesNothing) {
  struct Row {
    const char* name;
    std::optional<double> header;
    double zoom;
  };
  const Row rows[] = {
      {"no header (inset 20)", std::nullopt, 1},
      {"an empty header", 0, 1},
      {"a 44-point header", 44, 1},
      {"no header at zoom 1.5", std::nullopt, 1.5},
      {"a 44-point header at zoom 2", 44, 2},
      {"no header at zoom 1.37", std::nullopt, 1.37},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto main = ShowMain(row.header);
    ASSERT_TRUE(main);
    // A zoom gesture is begun and ended at the present scale before the row's scale is set; the
    // assert below makes sure that the scale was taken as it is.
    main->WillBeginZooming(*main, nullptr);
    main->DidEndZooming(*main, nullptr, main->ZoomScale());
    main->SetZoomScale(row.zoom);
    ASSERT_EQ(main->ZoomScale(), row.zoom);
    // 19, 20 and 21 lie around the inset of 20, and 0 and 3 above it. Zoom 1.37 is where rounding
    // shows: y 3 lies at 4.11 points, and an offset rounded to 4 would give 4 / 1.37 = 2.92, which
    // cut to a whole number reports 2.
    for (int y : {0, 3, 19, 20, 21, 100, 1234}) {
      SCOPED_TRACE(y);
      // The server places the viewport; the view shows it and reports it.
      frame->viewport = RxIntRect(0, y, 320, 460);
      main->OnBrowserFrameDidSetScroll(frame.get(), Point{0, static_cast<double>(y)});
      // Repeated because a small error in one round trip would grow into a creeping page.
      for (int round = 0; round < 5; ++round) {
        frame->viewportsSet.clear();
        main->UpdateFrameScrollPos();
        // An empty list would make back() undefined, so the test stops here if nothing was
        // reported.
        ASSERT_FALSE(frame->viewportsSet.empty());
        const RxIntRect sent = frame->viewportsSet.back();
        EXPECT_EQ(sent.y, y) << "round " << round;
        // The server answers with what it was sent.
        frame->viewport = sent;
        main->OnBrowserFrameDidSetScroll(frame.get(), Point{0, static_cast<double>(sent.y)});
      }
    }
    // A user's fractional offset is kept when its report comes back.
    main->SetContentOffset({0, 250.75});
    frame->viewportsSet.clear();
    main->UpdateFrameScrollPos();
    ASSERT_FALSE(frame->viewportsSet.empty());
    // The viewport holds whole numbers, so the .75 is lost on the way out and the answer cannot
    // bring it back. The view has to see that the answer matches its own report and leave its
    // offset alone.
    frame->viewport = frame->viewportsSet.back();
    main->OnBrowserFrameDidSetScroll(frame.get(), Point{0, static_cast<double>(frame->viewport.y)});
    EXPECT_EQ(main->ContentOffset().y, 250.75);
    Delete(m_shown.back());
    m_app->env.Advance(1.5);
  }
}

TEST_F(MainFrameHeaderTest, UserInteractionOffKeepsWhetherItScrolled) {
  auto main = ShowMain();
  ASSERT_TRUE(main);
  // Turning interaction off also stops scrolling, so the former setting must be remembered. The
  // false case shows that turning it on again does not simply enable scrolling.
  for (bool scrolling : {true, false}) {
    SCOPED_TRACE(scrolling);
    main->SetScrollEnabled(scrolling);
    main->SetUserInteractionEnabled(false);
    EXPECT_FALSE(main->ScrollEnabled());
    EXPECT_FALSE(main->Interactive());
    main->SetUserInteractionEnabled(true);
    EXPECT_EQ(main->ScrollEnabled(), scrolling);
    EXPECT_TRUE(main->Interactive());
  }
}

TEST_F(MainFrameHeaderTest, TheFrameMakesItsBackgroundHighlightAndTopMarginAndDropsThemWhenDeleted) {
  auto main = ShowMain();
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->PageBackground());
  // The first child is drawn lowest, so the background lies under the page's elements.
  EXPECT_EQ(main->ContentView()->Children().front(), main->PageBackground());
  EXPECT_EQ(main->PageBackground()->Frame(), main->ContentView()->Bounds());
  ASSERT_TRUE(main->HighlightLayer());
  // The highlight layer exists from the start but stays invisible until something is highlighted.
  EXPECT_EQ(main->HighlightLayer()->Opacity(), 0);
  // The top margin belongs to the scrolling view itself and not to the content view, unlike the
  // background.
  EXPECT_EQ(main->TopMarginView()->Parent(), main);
  // An element with a negative z-index still lies above the background.
  auto element = ZRBrowserHTMLElementView::Create();
  main->AddSubviewAsHTMLElement(element, -5);
  const auto& children = main->ContentView()->Children();
  // Children lie in drawing order, so the lower position means beneath, even for z-index -5.
  EXPECT_LT(std::find(children.begin(), children.end(), main->PageBackground()),
            std::find(children.begin(), children.end(), element));
  // Held here because the frame view drops its own pointer on deletion, and the test still has to
  // see that the background left its parent.
  auto background = main->PageBackground();
  Delete(m_shown.back());
  EXPECT_FALSE(main->PageBackground());
  EXPECT_FALSE(main->HighlightLayer());
  EXPECT_EQ(background->Parent(), nullptr);
}

// The long-press menu and the selection handles meet the frame's events:
// a finger on a handle stops the page's scrolling (only the handle's stop
// is lifted again), a flush closes the menu, the frame's deletion closes it
// and takes the handles away.
TEST_F(MainFrameHeaderTest, HandlesStopScrollingAndTheFrameEventsCloseTheMenuAndTakeTheHandles) {
  auto main = ShowMain();
  ASSERT_TRUE(main);
  main->ShowSelectionMarker(Point{100, 100}, Point{60, 80}, Point{180, 120});
  // The handles fade in; the wait runs a little past the fade so that they can be hit.
  m_app->env.Advance(ZRBrowserMainFrameView::kMarkerFadeSeconds + 0.1);
  std::shared_ptr<ZRSelectionMarkerView> begin = main->SelectionMarkerBegin();
  std::shared_ptr<ZRSelectionMarkerView> end = main->SelectionMarkerEnd();
  ASSERT_TRUE(begin && end);
  ASSERT_EQ(begin->Parent(), main);
  // HitTest changes state: landing on a handle turns scrolling off, and the next test elsewhere
  // turns it on again. The order of these checks therefore matters.
  EXPECT_EQ(main->HitTest(end->Center(), nullptr), end);
  EXPECT_FALSE(main->ScrollEnabled());
  EXPECT_NE(main->HitTest(Point{300, 400}, nullptr), end);
  EXPECT_TRUE(main->ScrollEnabled());
  // Scrolling the page turned off stays off after a touch elsewhere.
  main->SetScrollEnabled(false);
  // No handle stopped the scrolling this time, so the hit test must not turn it on.
  main->HitTest(Point{300, 400}, nullptr);
  EXPECT_FALSE(main->ScrollEnabled());
  main->SetScrollEnabled(true);

  // Opens the menu as a long press does: the press comes first, then the highlight for the link
  // found there, which puts up the sheet.
  const auto openMenu = [&] {
    main->HandleBeginLongPressAt(quorvex::RxIntPoint(20, 30), quorvex::RxIntPoint(20, 30));
    main->ShowHighlightRect(Rect(10, 20, 40, 16), "https://example.org/next", 0, "");
    return main->HighlightMenu();
  };
  std::shared_ptr<platform::ui::ChoiceSheet> menu = openMenu();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->Visible());
  main->OnBrowserFrameNeedFlushContent(frame.get());
  EXPECT_FALSE(main->HighlightMenu());
  // The sheet is held by the test, so it can be seen to have closed and not merely to have been
  // forgotten by the frame view.
  EXPECT_FALSE(menu->Visible());
  EXPECT_FALSE(main->SelectionMarkerShowed());

  menu = openMenu();
  ASSERT_TRUE(menu && menu->Visible());
  // The flush took the handles away, so they are shown again for the deletion to remove.
  main->ShowSelectionMarker(Point{100, 100}, Point{60, 80}, Point{180, 120});
  Delete(m_shown.back());
  EXPECT_FALSE(main->HighlightMenu());
  EXPECT_FALSE(menu->Visible());
  EXPECT_FALSE(main->SelectionMarkerBegin());
  EXPECT_FALSE(main->SelectionMarkerEnd());
  EXPECT_EQ(begin->Parent(), nullptr);
  EXPECT_EQ(end->Parent(), nullptr);
  m_app->env.Advance(1.5);
}

// ---- Printing: pages and native faces.

TEST_F(MainFrameHeaderTest, TheFormatterCutsTheContentIntoWholePointSlicesAndBoundsThePages) {
  // A frame view without an engine frame prints its own content size.
  auto view = ZRBrowserFrameView::Create(page.get(), nullptr);
  // The slice is the content height that fits one sheet when the content's width fills the paper's
  // width; the page count is the content height over the slice, rounded up.
  struct Row {
    platform::Size content;
    platform::Size printable;
    int pages;
    double slice;
    size_t logLines;
  };
  // 540 / 480 = 1.125 and 720 / 1.125 = 640, so 1400 needs 2.19 slices, that is 3 pages, while
  // 1280 is exactly 2 with no empty third. A paper of width 0 gives no scale, and the slice stays
  // at 720. The last row would need 7812500 pages, so it is cut to the maximum.
  const Row rows[] = {
      {{480, 1400}, {540, 720}, 3, 640, 0},  // scale 1.125
      {{480, 1280}, {540, 720}, 2, 640, 0},  // exactly two slices
      {{300, 1000}, {540, 720}, 3, 400, 0},  // scale 1.8
      {{480, 0}, {540, 720}, 0, 640, 0},     // nothing to print
      {{480, 1400}, {0, 720}, 0, 720, 0},    // no paper
      {{480, 5e9}, {540, 720}, ZRPrintFormatter::kMaxPages, 640, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.content.height));
    view->SetContentSize(row.content);
    ZRPrintFormatter formatter(view);
    // A new capture for each row: the cut is logged once, though both methods are asked.
    testing_support::LogCapture log;
    EXPECT_EQ(formatter.PageCount(row.printable), row.pages);
    EXPECT_EQ(formatter.SliceHeight(row.printable), row.slice);
    EXPECT_EQ(log.Lines().size(), row.logLines);
  }
  // Its bridge holds it until the frame's last event.
  view->BrowserFrameBridge()->OnBrowserFrameWillDelete(nullptr);
  // The test's own pointer goes only after that event, and time then moves on for the clean-up.
  view.reset();
  m_app->env.Advance(1.5);
}

TEST_F(MainFrameHeaderTest, OneNativeFacePerFaceFileLivesAsLongAsTheFormatter) {
  auto main = ShowMain();
  ASSERT_TRUE(main);
  quorvex::RxFaceInfo dejavu;
  dejavu.path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  quorvex::RxFaceInfo missing;
  missing.path = "/nonexistent/face.ttf";
  // The faces live with this formatter, so it is made before the first face is asked for.
  std::shared_ptr<platform::ui::PrintFormatter> formatter = main->MakePrintFormatter();
  ASSERT_TRUE(dynamic_cast<ZRPrintFormatter*>(formatter.get()));
  platform::RefPtr<platform::FontFace> first = main->GetNativeFont(&dejavu);
  ASSERT_TRUE(first);
  // The same face info must give the same object, so text in one face does not load its file
  // again.
  EXPECT_EQ(main->GetNativeFont(&dejavu), first);
  // A file that cannot be read prints on without a face, asked once.
  EXPECT_FALSE(main->GetNativeFont(&missing));
  EXPECT_FALSE(main->GetNativeFont(&missing));
  // The file that could not be read has an entry too, which makes 2 and lets the second request be
  // answered without another try.
  EXPECT_EQ(main->NativeFontCount(), 2u);
  // Releasing the formatter empties the whole store, failed entries included.
  formatter.reset();
  EXPECT_EQ(main->NativeFontCount(), 0u);
  // Without a graphics context a print draws nothing.
  auto dc = platform::ui::DrawingContext::Begin(platform::Size{10, 10}, false, 1);
  main->DrawRectForPrint(Rect(0, 0, 10, 10), dc->Context());
  auto image = dc->TakeImage();
  EXPECT_EQ(image->Data()[3], 0);
}

}  // namespace
}  // namespace talvo
