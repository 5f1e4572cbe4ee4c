/*
 * Checks how a navigation stack changes pages, lays out its bar and content, and behaves when
 * presented or put in a popover. Each Page writes its appearance hooks into one log owned by the
 * fixture, so the order across different pages can be compared as a whole; tests clear that log
 * right before the change they examine. Slides progress only as the driver advances time, which
 * lets a test look at the middle of one or call Settle to finish it. Tests that install a root
 * controller remove it again at the end.
 */
#include "platform/ui/NavigationStack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Popover.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// Records its hooks into a shared log as "<name> <hook>".
class Page : public ViewController {
 public:
  std::string name;
  // Borrowed, not owned. The hooks use it without a null check, so it must be set before the page
  // can appear and must outlive the page.
  std::vector<std::string>* log = nullptr;
  void ViewWillAppear(bool) override { log->push_back(name + " will-appear"); }
  void ViewDidAppear(bool) override { log->push_back(name + " did-appear"); }
  void ViewWillDisappear(bool) override { log->push_back(name + " will-disappear"); }
  void ViewDidDisappear(bool) override { log->push_back(name + " did-disappear"); }

 protected:
  Page() = default;
  friend struct platform::ObjectAccess;
};

class NavigationStackTest : public DeviceUiTest {
 protected:
  std::vector<std::string> log;
  // Name and title are the same string: the log uses the name, while bar labels and the back item
  // are looked up by the title.
  std::shared_ptr<Page> MakePage(const std::string& name) {
    auto page = Make<Page>();
    page->name = name;
    page->log = &log;
    page->SetTitle(name);
    return page;
  }
};
TALVO_ON_BOTH_DEVICES(NavigationStackTest);

TEST_P(NavigationStackTest, PushAndPopRunTheHooksInOrder) {
  auto stack = NavigationStack::Create(MakePage("root"));
  window->SetRootController(stack);
  driver.Settle();
  // The steps share one stack, so each starts from what the previous one left. The hooks field
  // holds the complete log expected once the step has settled.
  struct Step {
    const char* what;
    bool push;
    bool animated;
    std::vector<std::string> hooks;
    std::string top;
  };
  // The controller that causes the change speaks first. In a push the new page's will-appear
  // precedes the old page's will-disappear, while in a pop the leaving page's will-disappear comes
  // first. The did-hooks report the disappearance before the appearance in both directions.
  const std::vector<Step> steps = {
      {"push a", true, true, {"a will-appear", "root will-disappear", "root did-disappear", "a did-appear"}, "a"},
      {"push b", true, false, {"b will-appear", "a will-disappear", "a did-disappear", "b did-appear"}, "b"},
      {"pop b", false, true, {"b will-disappear", "a will-appear", "b did-disappear", "a did-appear"}, "a"},
      {"pop a", false, false, {"a will-disappear", "root will-appear", "a did-disappear", "root did-appear"}, "root"},
      {"pop root", false, true, {}, "root"},  // the root stays
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    log.clear();
    // For a push, substr(5) drops the five characters of "push ", so "push a" creates a page named
    // "a".
    if (s.push)
      stack->Push(MakePage(std::string(s.what).substr(5)), s.animated);
    else
      stack->Pop(s.animated);
    // Popping the root changes nothing, so that step has no slide to look into even though it asks
    // for animation.
    if (s.animated && !s.hooks.empty()) {
      // Mid-slide only the will-hooks have run.
      driver.Advance(NavigationStack::kSlideSeconds / 2);
      EXPECT_EQ(log.size(), 2u);
    }
    driver.Settle();
    EXPECT_EQ(log, s.hooks);
    auto top = std::static_pointer_cast<Page>(stack->Top());
    EXPECT_EQ(top->name, s.top);
    // Only the top view is in the stack's view, below the bar, filling the rest.
    EXPECT_TRUE(top->GetView()->HasAncestor(stack->GetView().get()));
    Rect b = stack->GetView()->Bounds();
    EXPECT_EQ(top->GetView()->Frame(), Rect(0, NavigationStack::kBarHeight, b.width, b.height - NavigationStack::kBarHeight));
    // Covered controllers may keep a loaded view, but it must have no parent. IsViewLoaded is
    // asked first so that counting does not request a view from a controller that has none loaded.
    size_t inView = 0;
    for (const auto& c : stack->Controllers()) inView += c->IsViewLoaded() && c->GetView()->Parent() ? 1 : 0;
    EXPECT_EQ(inView, 1u);
  }
  window->SetRootController(nullptr);
}

TEST_P(NavigationStackTest, BarHidesShowsAndItsItemsAct) {
  std::vector<std::string> pressed;
  auto root = MakePage("root");
  // The callback refers to the local vector, which is declared before the page and the stack and
  // so is destroyed after them.
  root->SetRightItem(BarItem::Title("Edit", BarItem::Style::kBordered, [&pressed](BarItem&) { pressed.push_back("edit"); }));
  auto stack = NavigationStack::Create(root);
  window->SetRootController(stack);
  driver.Settle();
  const Rect b = stack->GetView()->Bounds();
  // contentTop is where the page's view must begin: 0 when the bar is hidden, so the page fills
  // the full height, or kBarHeight when it is shown.
  struct Step {
    bool hidden;
    bool animated;
    double contentTop;
  };
  // The values alternate, so every step really changes the bar, and hiding and showing are each
  // tried with and without animation.
  for (const Step& s : std::vector<Step>{{true, true, 0}, {false, false, NavigationStack::kBarHeight},
                                         {true, false, 0}, {false, true, NavigationStack::kBarHeight}}) {
    stack->SetBarHidden(s.hidden, s.animated);
    driver.Settle();
    EXPECT_EQ(stack->BarHidden(), s.hidden);
    EXPECT_EQ(root->GetView()->Frame(), Rect(0, s.contentTop, b.width, b.height - s.contentTop));
    EXPECT_EQ(stack->Bar()->Alpha(), s.hidden ? 0 : 1);
  }
  // The right item's tap; then a pushed page gets a back item titled by the root.
  ASSERT_TRUE(driver.TapOn(*root->RightItem()->ShownView()));
  EXPECT_EQ(pressed, std::vector<std::string>{"edit"});
  stack->Push(MakePage("detail"), false);
  driver.Settle();
  auto back = driver.FindByLabel("root");
  ASSERT_TRUE(back);
  ASSERT_TRUE(driver.TapOn(*back));
  driver.Settle();
  // Tapping the back item popped "detail", leaving only the root.
  EXPECT_EQ(stack->Controllers().size(), 1u);
  EXPECT_FALSE(driver.FindByLabel("root"));  // the root has no back item
  window->SetRootController(nullptr);
}

TEST_P(NavigationStackTest, PopToRootAndTheBackItemRunTheHooksInOrder) {
  auto root = MakePage("root");
  auto stack = NavigationStack::Create(root);
  window->SetRootController(stack);
  // The pushes are not animated and their hooks are cleared from the log, so only the pop to root
  // is compared below.
  auto a = MakePage("a"), b = MakePage("b"), c = MakePage("c");
  for (const auto& page : {a, b, c}) stack->Push(page, false);
  driver.Settle();
  log.clear();
  std::vector<std::shared_ptr<ViewController>> popped = stack->PopToRoot(true);
  // The result lists the removed controllers from bottom to top and is available at once, before
  // the slide has been settled.
  EXPECT_EQ(popped, (std::vector<std::shared_ptr<ViewController>>{a, b, c}));
  driver.Settle();
  // Only the controllers on screen hear about it.
  EXPECT_EQ(log, (std::vector<std::string>{"c will-disappear", "root will-appear", "c did-disappear", "root did-appear"}));
  EXPECT_EQ(stack->Controllers().size(), 1u);
  // Removal also cuts the parent link of pages that were covered and got no hooks. That leaves "a"
  // free to be pushed again below.
  for (const auto& page : {a, b, c}) EXPECT_EQ(page->ParentController(), nullptr);
  EXPECT_TRUE(stack->PopToRoot(true).empty());
  // The back item, through the driver.
  stack->Push(a, true);
  driver.Settle();
  log.clear();
  ASSERT_TRUE(driver.TapBack());
  driver.Settle();
  EXPECT_EQ(log, (std::vector<std::string>{"a will-disappear", "root will-appear", "a did-disappear", "root did-appear"}));
  EXPECT_EQ(stack->Top(), root);
  // With only the root left there is no back item to tap, so the driver reports failure.
  EXPECT_FALSE(driver.TapBack());
  window->SetRootController(nullptr);
}

TEST_P(NavigationStackTest, ChangesAskedDuringASlideRunInOrderAfterIt) {
  // Each case begins with a slide, chosen by firstIsPop, and calls during while it is still
  // running. The stack field lists the expected titles from bottom to top.
  struct Case {
    const char* name;
    std::function<void(NavigationStack&, const std::shared_ptr<Page>& d)> during;  // after a first change
    bool firstIsPop;
    std::vector<std::string> stack;
  };
  // Every case starts from root, a, b. In the second, c is sliding in when the requests arrive:
  // the pop removes c and the push adds d, giving root, a, b, d. Run the other way round, the pop
  // would remove d and leave c on the stack.
  const std::vector<Case> cases = {
      {"a push asked during a pop lands on top", [](NavigationStack& s, auto d) { s.Push(d, true); }, true,
       {"root", "a", "d"}},
      {"a pop and a push asked during a push", [](NavigationStack& s, auto d) { s.Pop(true); s.Push(d, false); }, false,
       {"root", "a", "b", "d"}},
      {"pop to root asked during a push", [](NavigationStack& s, auto) { s.PopToRoot(true); }, false, {"root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stack = NavigationStack::Create(MakePage("root"));
    window->SetRootController(stack);
    stack->Push(MakePage("a"), false);
    stack->Push(MakePage("b"), false);
    driver.Settle();
    if (c.firstIsPop)
      stack->Pop(true);
    else
      stack->Push(MakePage("c"), true);
    // Makes sure the next request really arrives in the middle of a slide; otherwise the case
    // would test ordinary sequential changes.
    EXPECT_TRUE(stack->Sliding());
    c.during(*stack, MakePage("d"));
    driver.Frame();
    driver.Settle();
    std::vector<std::string> names;
    for (const auto& controller : stack->Controllers()) names.push_back(controller->Title());
    EXPECT_EQ(names, c.stack);
    EXPECT_FALSE(stack->Sliding());
    // The top's view is the one shown, where it belongs.
    EXPECT_EQ(stack->Top()->GetView()->Parent(), stack->GetView());
    // A slide moves views sideways, so an x other than 0 would mean the top view was left partway.
    EXPECT_EQ(stack->Top()->GetView()->Frame().x, 0);
    window->SetRootController(nullptr);
  }
}

TEST_P(NavigationStackTest, APresentedStackIsDismissedFromAnyOfItsControllers) {
  auto base = MakePage("base");
  window->SetRootController(base);
  auto second = MakePage("second");
  auto stack = NavigationStack::Create(MakePage("first"));
  stack->Push(second, false);
  stack->SetTitleColor(Color(1, 0, 0, 1));
  ASSERT_TRUE(base->Present(stack, true));
  driver.Settle();
  // Matches labels by exact text. A single hit means the title of the top page is shown once, and
  // the title of the covered page is not what is found.
  auto titles = driver.FindWhere([](const View& v) {
    auto label = dynamic_cast<const Label*>(&v);
    return label && label->Text() == "second";
  });
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<Label>(titles[0])->TextColor(), Color(1, 0, 0, 1));
  // Drops the hooks that ran while presenting, so the comparison covers the dismissal alone.
  log.clear();
  bool done = false;
  // Dismiss is called on a page inside the stack, although the stack is what base presented. The
  // request has to take down the whole stack and still run the completion.
  second->Dismiss(true, [&] { done = true; });
  driver.Settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(base->Presented(), nullptr);
  EXPECT_EQ(stack->GetView()->Window(), nullptr);
  // "first" is covered by "second" throughout, so it gets no hooks.
  EXPECT_EQ(log, (std::vector<std::string>{"second will-disappear", "base will-appear", "second did-disappear", "base did-appear"}));
  window->SetRootController(nullptr);
}

TEST_P(NavigationStackTest, AStackInAPopoverTakesItsContentsSize) {
  if (!Tablet()) GTEST_SKIP() << "a 600-point popover is for tablets";
  auto page = MakePage("form");
  page->SetPreferredContentSize(Size{600, 600 - NavigationStack::kBarHeight});
  auto stack = NavigationStack::Create(page);
  // The stack adds its bar to the page's wish: a height of 600 - kBarHeight plus kBarHeight gives
  // 600.
  EXPECT_EQ(stack->PreferredContentSize(), (Size{600, 600}));
  auto holder = View::Create(window->Bounds());
  window->AddChild(holder);
  auto popover = Popover::Create(stack);
  ASSERT_TRUE(popover->PresentFromRect(holder->Bounds(), holder, 0, false));
  driver.Settle();
  // The box is the content plus a border on both sides, hence twice kBorder in each direction.
  EXPECT_EQ(popover->BoxFrame().width, 600 + 2 * Popover::kBorder);
  EXPECT_EQ(popover->BoxFrame().height, 600 + 2 * Popover::kBorder);
  EXPECT_EQ(stack->GetView()->Frame().GetSize(), (Size{600, 600}));
  EXPECT_EQ(page->GetView()->Frame(), Rect(0, NavigationStack::kBarHeight, 600, 600 - NavigationStack::kBarHeight));
  // A stack's own size wins over its top's.
  stack->SetPreferredContentSize(Size{500, 400});
  // An explicit size is returned as it was set, with no bar height added.
  EXPECT_EQ(stack->PreferredContentSize(), (Size{500, 400}));
  popover->Dismiss(false);
  driver.Settle();
}

}  // namespace
}  // namespace platform::ui
