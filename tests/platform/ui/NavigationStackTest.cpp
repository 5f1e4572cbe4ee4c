#include "platform/ui/NavigationStack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// Records its hooks into a shared log as "<name> <hook>".
class Page : public ViewController {
 public:
  std::string name;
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
  struct Step {
    const char* what;
    bool push;
    bool animated;
    std::vector<std::string> hooks;
    std::string top;
  };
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
    if (s.push)
      stack->Push(MakePage(std::string(s.what).substr(5)), s.animated);
    else
      stack->Pop(s.animated);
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
    size_t inView = 0;
    for (const auto& c : stack->Controllers()) inView += c->IsViewLoaded() && c->GetView()->Parent() ? 1 : 0;
    EXPECT_EQ(inView, 1u);
  }
  window->SetRootController(nullptr);
}

TEST_P(NavigationStackTest, BarHidesShowsAndItsItemsAct) {
  std::vector<std::string> pressed;
  auto root = MakePage("root");
  root->SetRightItem(BarItem::Title("Edit", BarItem::Style::kBordered, [&pressed](BarItem&) { pressed.push_back("edit"); }));
  auto stack = NavigationStack::Create(root);
  window->SetRootController(stack);
  driver.Settle();
  const Rect b = stack->GetView()->Bounds();
  struct Step {
    bool hidden;
    bool animated;
    double contentTop;
  };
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
  EXPECT_EQ(stack->Controllers().size(), 1u);
  EXPECT_FALSE(driver.FindByLabel("root"));  // the root has no back item
  window->SetRootController(nullptr);
}

}  // namespace
}  // namespace platform::ui
