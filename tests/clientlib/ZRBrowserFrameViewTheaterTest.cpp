// Theater mode: the element chosen through nested frames, entering and
// leaving for plug-in objects and media players, the notices, and the
// calls on sub-frame views.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRBrowserTheaterViewController.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"

namespace talvo {
namespace {

using platform::Rect;
using platform::Size;

// A main frame view over a page of 320 x 1000 at zoom 1 in a shown window
// whose root controller holds the page view; the theater notices noted.
class TheaterTest : public FrameViewTest {
 public:
  // The base SetUp comes first because pageView and m_app are used here. The page view joins the
  // window before the frame is shown, and the observers are in place by then. Content as wide as
  // the 320 point view gives zoom 1, so the rectangles in the tests are plain page points.
  void SetUp() override {
    FrameViewTest::SetUp();
    window = platform::ui::Window::Create();
    rootController = platform::ui::ViewController::Create();
    window->SetRootController(rootController);
    window->Show();
    window->MakeMain();
    rootController->GetView()->AddChild(pageView);
    driver = std::make_unique<testing_support::ui::Driver>(m_app->env);
    auto hub = platform::NotificationHub::Default();
    for (const char* name : {notify::kEnterTheaterMode, notify::kLeaveTheaterMode}) {
      // The callback captures this, so every id is kept for TearDown to remove.
      m_observers.push_back(hub->Observe(nullptr, name, nullptr, [this](const platform::Notification& note) {
        notices.push_back(note.name);
        if (note.name == notify::kEnterTheaterMode) {
          // An enter notice without a theaterView entry sets the field to null and does not keep
          // an older view.
          const platform::Value* view = note.info.Find("theaterView");
          theaterView = view ? view->ObjectValue() : nullptr;
        }
      }));
    }
    Shown& shown = Show(1001);
    main = std::dynamic_pointer_cast<ZRBrowserMainFrameView>(shown.view);
    ASSERT_TRUE(main);
    main->OnBrowserFrameDidSetContentSize(shown.frame.get(), Size{320, 1000});
    ASSERT_EQ(main->ZoomScale(), 1.0);
  }
  void TearDown() override {
    // The observers go first, so the leave that may follow no longer writes to notices. Leaving
    // and settling then happen while the window and its controllers still exist.
    for (auto id : m_observers) platform::NotificationHub::Default()->Remove(id);
    if (main) main->LeaveTheaterMode();
    driver->Settle();
    placed.clear();
    theaterView.reset();
    main = nullptr;
    driver.reset();
    window->Hide();
    rootController.reset();
    window.reset();
    FrameViewTest::TearDown();
  }

  // Creates an element, gives it its frame and puts it into the given frame view with z-index 0.
  // It is also kept in placed, from which the table test takes it out of the page again.
  template <typename T>
  std::shared_ptr<T> Place(ZRBrowserFrameView& in, const Rect& rect) {
    auto view = T::Create();
    view->SetFrame(rect);
    in.AddSubviewAsHTMLElement(view, 0);
    placed.push_back(view);
    return view;
  }
  // The error is set after the plug-in is in the page, so the search must read it when theater
  // mode is asked for, not when the element is added.
  std::shared_ptr<ZRBrowserPepperObjectView> Plugin(ZRBrowserFrameView& in, const Rect& rect, int32_t error = 0) {
    auto view = Place<ZRBrowserPepperObjectView>(in, rect);
    view->SetError(error);
    return view;
  }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::ViewController> rootController;
  std::unique_ptr<testing_support::ui::Driver> driver;
  std::shared_ptr<ZRBrowserMainFrameView> main;
  std::vector<std::string> notices;
  std::vector<std::shared_ptr<platform::ui::View>> placed;
  // Holds what the last enter notice carried; a leave notice does not clear it.
  platform::ObjectRef theaterView;
  std::vector<platform::NotificationHub::ObserverId> m_observers;
};

TEST_F(TheaterTest, TheLargestElementInsideTheContentIsChosenAndMustBeLargeEnoughItself) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<platform::ui::View>(TheaterTest&)> place;  // the expected choice or null
    Size size;
  };
  const std::vector<Row> rows = {
      {"a plug-in of 320 x 240", [](TheaterTest& t) { return t.Plugin(*t.main, Rect(0, 10, 320, 240)); },
       Size{320, 240}},
      {"a plug-in of 300 x 250 (75000)",
       [](TheaterTest& t) {
         // 300 x 250 makes 75000, just under the 76800 of the accepted 320 x 240, so these two
         // rows bracket the smallest size that qualifies.
         t.Plugin(*t.main, Rect(0, 10, 300, 250));
         return nullptr;
       },
       Size{}},
      {"a plug-in that failed (error 2)",
       [](TheaterTest& t) {
         // 320 x 400 is large enough, so only the error can turn this one down. The next row shows
         // that an error as such does not: 1 is accepted.
         t.Plugin(*t.main, Rect(0, 0, 320, 400), 2);
         return nullptr;
       },
       Size{}},
      {"a plug-in with error 1",
       [](TheaterTest& t) { return t.Plugin(*t.main, Rect(0, 0, 320, 400), 1); }, Size{320, 400}},
      {"a media player, whatever its state",
       [](TheaterTest& t) { return t.Place<ZRBrowserMediaPlayerView>(*t.main, Rect(0, 0, 320, 240)); },
       Size{320, 240}},
      {"a hidden one is skipped",
       [](TheaterTest& t) {
         t.Plugin(*t.main, Rect(0, 0, 320, 400))->SetHidden(true);
         return nullptr;
       },
       Size{}},
      {"partly outside: competes with its inside, qualifies by its whole size",
       [](TheaterTest& t) { return t.Plugin(*t.main, Rect(220, 900, 400, 300)); }, Size{400, 300}},
      {"200 x 200 inside beats 400 x 300 with 100 x 100 inside, and is too small",
       [](TheaterTest& t) {
         // Inside the content this one has 40000 and the other 10000, so this one wins and is then
         // refused for its size. The search does not fall back to the loser, which would qualify
         // alone, as the row before shows.
         t.Plugin(*t.main, Rect(0, 0, 200, 200));
         t.Plugin(*t.main, Rect(220, 900, 400, 300));
         return nullptr;
       },
       Size{}},
      {"equal areas: the first found",
       [](TheaterTest& t) {
         // Both cover 76800, so a later element must be strictly larger to replace the one already
         // found.
         auto first = t.Plugin(*t.main, Rect(0, 0, 320, 240));
         t.Plugin(*t.main, Rect(0, 300, 320, 240));
         return first;
       },
       Size{320, 240}},
      {"a smaller candidate does not hide the larger one",
       [](TheaterTest& t) {
         // The small one is met first with 10000; the search must go on to the 96000 of the
         // second.
         t.Plugin(*t.main, Rect(0, 0, 100, 100));
         return t.Plugin(*t.main, Rect(0, 300, 320, 300));
       },
       Size{320, 300}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Elements of the row before would compete with the new ones, so they leave the page before
    // placed lets go of them.
    for (const auto& element : placed) element->RemoveFromParent();
    placed.clear();
    std::shared_ptr<platform::ui::View> expected = row.place(*this);
    // Support and size are asked before entering, because entering moves a plug-in out of the
    // page. For rows without a choice, entering and leaving must both do nothing.
    EXPECT_EQ(main->SupportTheaterMode(), expected != nullptr);
    EXPECT_EQ(main->TheaterModeObjectSize(), row.size);
    notices.clear();
    main->EnterTheaterMode();
    EXPECT_EQ(main->ViewInTheaterMode(), expected);
    main->LeaveTheaterMode();
    EXPECT_FALSE(main->InTheaterMode());
  }
}

TEST_F(TheaterTest, APluginEntersOnTheTopMostControllerAndLeavesOnceWithNotices) {
  // Something is already presented: the theater goes on top of it.
  auto sheet = platform::ui::ViewController::Create();
  ASSERT_TRUE(rootController->Present(sheet, false));
  auto plugin = Plugin(*main, Rect(0, 0, 320, 240));
  main->EnterTheaterMode();
  ASSERT_TRUE(main->InTheaterMode());
  auto controller = main->TheaterViewController();
  ASSERT_TRUE(controller);
  // The sheet is the top-most presented controller, so it presents the theater and not the root
  // controller.
  EXPECT_EQ(sheet->Presented(), controller);
  EXPECT_EQ(controller->Content(), plugin);
  // The plug-in itself is moved into the controller's view; no copy is shown.
  EXPECT_EQ(plugin->Parent(), controller->GetView());
  EXPECT_EQ(notices, (std::vector<std::string>{notify::kEnterTheaterMode}));
  EXPECT_EQ(theaterView, controller->GetView());
  // Again: nothing.
  main->EnterTheaterMode();
  // The second plug-in would qualify, but the first stays until theater mode is left, and no
  // second enter notice goes out.
  main->EnterTheaterModeForView(Plugin(*main, Rect(0, 300, 320, 240)));
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(main->ViewInTheaterMode(), plugin);
  // Leaving dismisses the controller and puts the element back in the page.
  const auto& parent = main->ContentView();
  main->LeaveTheaterMode();
  // The dismissal is given time to finish before the sheet is asked what it presents.
  driver->Settle();
  EXPECT_FALSE(main->InTheaterMode());
  EXPECT_FALSE(main->TheaterViewController());
  EXPECT_FALSE(sheet->Presented());
  EXPECT_EQ(plugin->Parent(), parent);
  EXPECT_EQ(plugin->Frame(), Rect(0, 0, 320, 240));
  EXPECT_EQ(notices, (std::vector<std::string>{notify::kEnterTheaterMode, notify::kLeaveTheaterMode}));
  // Leaving when not in theater mode posts nothing, so the count stays at 2.
  main->LeaveTheaterMode();
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(TheaterTest, AMediaPlayerShowsItselfAndOnlyItsLeavingIsPosted) {
  auto player = Place<ZRBrowserMediaPlayerView>(*main, Rect(0, 0, 400, 300));
  main->EnterTheaterMode();
  // The player switches itself, so the frame view makes no controller and posts no enter notice.
  // An observer of both notices therefore sees a leave without an enter here.
  EXPECT_TRUE(player->InTheaterMode());
  EXPECT_FALSE(main->TheaterViewController());
  EXPECT_TRUE(notices.empty());
  main->LeaveTheaterMode();
  EXPECT_FALSE(player->InTheaterMode());
  EXPECT_EQ(notices, (std::vector<std::string>{notify::kLeaveTheaterMode}));
}

TEST_F(TheaterTest, TheTheaterScreensCancelLeavesButAnotherSendersDoesNot) {
  auto plugin = Plugin(*main, Rect(0, 0, 320, 240));
  main->EnterTheaterMode();
  ASSERT_TRUE(main->InTheaterMode());
  // The sender is a fresh plug-in that is neither the theater's controller nor its element, so the
  // notice must be ignored.
  platform::NotificationHub::Default()->Post(notify::kCancelTheaterMode, ZRBrowserPepperObjectView::Create());
  EXPECT_TRUE(main->InTheaterMode());
  main->TheaterViewController()->Cancel();
  // Checked without settling: the mode ends within the Cancel call, whatever the dismissal still
  // has to do.
  EXPECT_FALSE(main->InTheaterMode());
  // The element itself may ask too.
  main->EnterTheaterMode();
  ASSERT_TRUE(main->InTheaterMode());
  platform::NotificationHub::Default()->Post(notify::kCancelTheaterMode, plugin);
  EXPECT_FALSE(main->InTheaterMode());
}

TEST_F(TheaterTest, ASubFramesElementCountsAndItsViewActsAsTheMainFrame) {
  Shown& child = Show(1002, 1001);
  // The child frame lies wholly inside the main content and its plug-in wholly inside the child,
  // so the full 320 x 240 counts.
  child.view->OnBrowserFrameDidSetFrameRect(child.frame.get(), Rect(0, 100, 320, 300));
  child.view->OnBrowserFrameDidSetContentSize(child.frame.get(), Size{320, 300});
  auto plugin = Plugin(*child.view, Rect(0, 0, 320, 240));
  EXPECT_TRUE(main->SupportTheaterMode());
  // The search is the main frame's: a sub-frame's own start does nothing.
  child.view->EnterTheaterMode();
  EXPECT_FALSE(main->InTheaterMode());
  // With the element given there is nothing to search for, and the call is passed on to the main
  // frame, whose state both views then report.
  child.view->EnterTheaterModeForView(plugin);
  EXPECT_TRUE(main->InTheaterMode());
  EXPECT_TRUE(child.view->InTheaterMode());
  EXPECT_EQ(child.view->ViewInTheaterMode(), plugin);
  child.view->LeaveTheaterMode();
  EXPECT_FALSE(main->InTheaterMode());
  // Deleting the frame that holds the element leaves theater mode first.
  main->EnterTheaterModeForView(plugin);
  ASSERT_TRUE(main->InTheaterMode());
  // Cleared so that the one notice expected below can only come from the deletion.
  notices.clear();
  Delete(child);
  EXPECT_FALSE(main->InTheaterMode());
  EXPECT_EQ(notices, (std::vector<std::string>{notify::kLeaveTheaterMode}));
}

}  // namespace
}  // namespace talvo
