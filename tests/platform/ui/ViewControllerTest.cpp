/*
 * Checks which lifecycle hooks view controllers get, and in what order, as they gain children,
 * become a window's root, present, dismiss and leave. The recorders write into one journal owned
 * by the fixture, so the order across several controllers shows up as a single list. Take empties
 * that journal, so each comparison covers just what happened since the last Take, and a stray hook
 * in between breaks the next comparison.
 */
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Writes each hook it gets as "name:hook" into a shared journal.
class Recorder : public ViewController {
 public:
  std::string name;
  // Null until the fixture's Make fills it in, while Note dereferences it unchecked: a Recorder
  // must get its journal before any hook runs.
  std::shared_ptr<std::vector<std::string>> journal;
  void Note(const char* hook) { journal->push_back(name + ":" + hook); }
  void ViewDidLoad() override { Note("load"); }
  void ViewWillAppear(bool) override { Note("will-appear"); }
  void ViewDidAppear(bool) override { Note("did-appear"); }
  void ViewWillDisappear(bool) override { Note("will-disappear"); }
  void ViewDidDisappear(bool) override { Note("did-disappear"); }
  void WillMoveToParentController(const std::shared_ptr<ViewController>& p) override {
    Note(p ? "will-move-in" : "will-move-out");
  }
  void DidMoveToParentController(const std::shared_ptr<ViewController>& p) override {
    Note(p ? "did-move-in" : "did-move-out");
  }

 protected:
  Recorder() = default;
  friend struct platform::ObjectAccess;
};

class ViewControllerTest : public UiTest {
 protected:
  std::shared_ptr<Recorder> Make(const std::string& name) {
    auto c = platform::Make<Recorder>();
    c->name = name;
    c->journal = journal;
    return c;
  }
  // Swaps the contents out instead of replacing the vector, since the recorders hold pointers to
  // that same vector.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(*journal);
    return out;
  }
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
};

using Lines = std::vector<std::string>;

TEST_F(ViewControllerTest, HooksRunInOrderThroughRootChildrenAndPresentation) {
  auto root = Make("root");
  auto child = Make("child");
  root->AddChildController(child);
  // The first GetView on a controller loads its view. Root loads before child because C++17
  // evaluates root->GetView()->AddChild before the argument.
  root->GetView()->AddChild(child->GetView());
  EXPECT_EQ(Take(), (Lines{"child:will-move-in", "child:did-move-in", "root:load", "child:load"}));

  window->SetRootController(root);
  EXPECT_EQ(Take(), (Lines{"root:will-appear", "child:will-appear", "root:did-appear", "child:did-appear"}));
  EXPECT_EQ(window->RootView(), root->GetView());
  EXPECT_TRUE(root->IsVisible());

  // Presenting without animation: the presented appears, the presenter goes.
  auto modal = Make("modal");
  bool done = false;
  ASSERT_TRUE(root->Present(modal, false, [&] { done = true; }));
  EXPECT_TRUE(done);
  EXPECT_EQ(Take(), (Lines{"modal:load", "modal:will-appear", "root:will-disappear", "child:will-disappear",
                           "root:did-disappear", "child:did-disappear", "modal:did-appear"}));
  EXPECT_EQ(modal->Presenting(), root);
  // The refused controller shares the journal, so the exact list after the dismissal also proves
  // that it got no hooks.
  EXPECT_FALSE(root->Present(Make("second"), false));  // one at a time

  // Animated dismissal from the presented side: nothing ends before the slide.
  done = false;
  modal->Dismiss(true, [&] { done = true; });
  EXPECT_EQ(Take(), (Lines{"modal:will-disappear", "root:will-appear", "child:will-appear"}));
  driver.Advance(ViewController::kPresentSeconds / 2);
  EXPECT_FALSE(done);
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(driver.Settle());
  EXPECT_TRUE(done);
  EXPECT_EQ(Take(), (Lines{"modal:did-disappear", "root:did-appear", "child:did-appear"}));
  EXPECT_EQ(root->Presented(), nullptr);
  EXPECT_EQ(modal->GetView()->Parent(), nullptr);

  // Taking the child out brings the move-out pair alone, and hiding the window afterwards reaches
  // root but no longer child.
  child->RemoveFromParentController();
  EXPECT_EQ(Take(), (Lines{"child:will-move-out", "child:did-move-out"}));
  window->Hide();
  EXPECT_EQ(Take(), (Lines{"root:will-disappear", "root:did-disappear"}));
}

TEST_F(ViewControllerTest, AnimatedPresentationSlidesUpAndTakesTaps) {
  auto root = Make("root");
  window->SetRootController(root);
  Take();
  auto modal = Make("modal");
  auto button = Button::Create(Button::Kind::kRounded, Rect(20, 100, 120, 44));
  modal->GetView()->AddChild(button);
  int pressed = 0;
  button->AddAction(control_event::kTouchUpInside, [&](const auto&, const auto*) { ++pressed; });
  bool done = false;
  ASSERT_TRUE(root->Present(modal, true, [&] { done = true; }));
  const double height = window->Bounds().height;
  driver.Frame();
  // A view that fills the window rests with its centre at height / 2, so a larger y after the
  // first frame means that it is still on its way up.
  EXPECT_GT(modal->GetView()->Layer()->PresentationState().position.y, height / 2);
  EXPECT_TRUE(driver.Settle());
  EXPECT_TRUE(done);
  EXPECT_EQ(modal->GetView()->Frame(), window->Bounds());
  EXPECT_TRUE(driver.TapOn(*button));
  EXPECT_EQ(pressed, 1);
  // The responder chain runs from the presented view through its controller
  // to the presenter.
  EXPECT_EQ(modal->GetView()->ParentResponder(), modal);
  // The presenter can dismiss as well, and without animation the view is gone on return, so the
  // same tap no longer reaches the button.
  root->Dismiss(false);
  EXPECT_EQ(root->Presented(), nullptr);
  EXPECT_FALSE(driver.TapOn(*button));
}

TEST_F(ViewControllerTest, PresentingNeedsAWindow) {
  // Not in a window, so Present returns false and leaves no presented controller recorded.
  auto loose = Make("loose");
  EXPECT_FALSE(loose->Present(Make("other"), false));
  EXPECT_EQ(loose->Presented(), nullptr);
}

}  // namespace
}  // namespace platform::ui
