/*
 * Checks where a popover places its box, who hears about its dismissal, and how a choice sheet
 * uses a popover on tablets but not on phones. The placement test runs a table of anchors and
 * allowed arrows and tests each box with Inside and Overlaps. The other tests attach a Listener
 * and compare its recorded strings after taps sent through the driver. Animated changes are
 * followed by Settle before the final state is examined.
 */
#include "platform/ui/Popover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/ModalViews.h"
#include "tests/platform/ui/DeviceUiTest.h"

namespace platform::ui {
namespace {

// Serves as delegate for both popovers and sheets. Everything goes into one list, so a missing,
// extra or misplaced callback makes the comparison fail.
class Listener : public Object, public PopoverDelegate, public ChoiceSheetDelegate {
 public:
  std::vector<std::string> calls;
  void DidDismissByTapOutside(Popover&) override { calls.push_back("tap-outside"); }
  void Clicked(ChoiceSheet&, int i) override { calls.push_back("clicked " + std::to_string(i)); }
  void DidDismiss(ChoiceSheet&, int i) override { calls.push_back("dismissed " + std::to_string(i)); }

 protected:
  Listener() = default;
  friend struct platform::ObjectAccess;
};

class PopoverTest : public DeviceUiTest {
 protected:
  std::shared_ptr<Listener> listener = Make<Listener>();
  void TearDown() override {
    // Released before the base class tears down, as the member itself would otherwise last until
    // the fixture is destroyed.
    listener.reset();
    DeviceUiTest::TearDown();
  }
  // The popover takes its size from the controller's preferred content size, so the view itself
  // needs no frame.
  std::shared_ptr<ViewController> Content(Size size) {
    auto controller = ViewController::Create();
    auto view = View::Create();
    view->SetBackground(Color::White());
    controller->SetView(view);
    controller->SetPreferredContentSize(size);
    return controller;
  }
};
TALVO_ON_BOTH_DEVICES(PopoverTest);

// The 1e-9 slack keeps rounding in the sums from failing a box that lies exactly on the edge.
bool Inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1e-9 && inner.y >= outer.y - 1e-9 && inner.x + inner.width <= outer.x + outer.width + 1e-9 &&
         inner.y + inner.height <= outer.y + outer.height + 1e-9;
}

// The comparisons are strict, so rectangles that merely touch do not overlap. With a spanning x 0
// to 10 and b starting at 10, 10 < 10 is false.
bool Overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST_P(PopoverTest, ChoosesAnArrowThatFitsAndKeepsTheBoxOnTheDisplay) {
  const double w = window->Bounds().width, h = window->Bounds().height;
  // The arrows field is the mask of allowed directions and expected is the single one chosen. An
  // arrow points at the anchor, so kArrowUp means the box is below it and kArrowLeft means the box
  // is to its right.
  struct Case {
    const char* where;
    Rect anchor;
    unsigned arrows;
    unsigned expected;
  };
  // The mask is a preference that gives way when there is no room. The top middle anchor starts at
  // y 30 and the usable area at 20, leaving 10 points above, so kArrowDown alone still yields
  // kArrowUp. The strips run from y 20 to h - 20, which rules out above and below, so the box goes
  // beside them even if only up and down were allowed.
  const std::vector<Case> cases = {
      {"top middle", Rect(w / 2 - 20, 30, 40, 40), kArrowUp, kArrowUp},
      {"top middle", Rect(w / 2 - 20, 30, 40, 40), kArrowDown, kArrowUp},  // no room above: any side
      {"top middle", Rect(w / 2 - 20, 30, 40, 40), kArrowUp | kArrowDown, kArrowUp},
      {"top middle", Rect(w / 2 - 20, 30, 40, 40), kArrowAny, kArrowUp},
      {"bottom middle", Rect(w / 2 - 20, h - 68, 40, 40), kArrowUp, kArrowUp},  // squeezed below
      {"bottom middle", Rect(w / 2 - 20, h - 68, 40, 40), kArrowDown, kArrowDown},
      {"bottom middle", Rect(w / 2 - 20, h - 68, 40, 40), kArrowUp | kArrowDown, kArrowDown},
      {"bottom middle", Rect(w / 2 - 20, h - 68, 40, 40), kArrowAny, kArrowDown},
      {"left strip", Rect(0, 20, 44, h - 40), kArrowUp, kArrowLeft},
      {"left strip", Rect(0, 20, 44, h - 40), kArrowDown, kArrowLeft},
      {"left strip", Rect(0, 20, 44, h - 40), kArrowUp | kArrowDown, kArrowLeft},
      {"left strip", Rect(0, 20, 44, h - 40), kArrowAny, kArrowLeft},
      {"right strip", Rect(w - 44, 20, 44, h - 40), kArrowAny, kArrowRight},
      {"right strip", Rect(w - 44, 20, 44, h - 40), kArrowUp | kArrowDown, kArrowRight},
      {"top left corner", Rect(0, 0, 30, 30), kArrowAny, kArrowUp},
      {"top left corner", Rect(0, 0, 30, 30), kArrowDown, kArrowUp},
      {"bottom right corner", Rect(w - 30, h - 30, 30, 30), kArrowAny, kArrowDown},
      {"bottom right corner", Rect(w - 30, h - 30, 30, 30), kArrowUp | kArrowDown, kArrowDown},
  };
  // The box must keep 20 points from the top edge and kMargin from the other three.
  const Rect usable(Popover::kMargin, 20, w - 2 * Popover::kMargin, h - 20 - Popover::kMargin);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " arrows " + std::to_string(c.arrows));
    auto popover = Popover::Create(Content(Size{200, 150}));
    // Presented without animation, so arrow and frame can be read straight away.
    ASSERT_TRUE(popover->PresentFromRect(c.anchor, window, c.arrows, false));
    EXPECT_EQ(popover->Arrow(), c.expected);
    Rect box = popover->BoxFrame();
    EXPECT_TRUE(Inside(box, usable)) << ::testing::PrintToString(box.x) << "," << box.y << " " << box.width << "x"
                                     << box.height;
    // A squeezed box may be smaller than asked for, but it must not shrink to nothing.
    EXPECT_GT(box.width * box.height, 0);
    EXPECT_FALSE(Overlaps(box, c.anchor));
    // The box shown is where the placement says, the content inside it.
    auto shown = driver.Find("popover");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Frame(), box);
    EXPECT_TRUE(popover->Content()->GetView()->HasAncestor(shown.get()));
    popover->Dismiss(false);
    EXPECT_FALSE(driver.Find("popover"));
  }
}

TEST_P(PopoverTest, OnlyATapOutsideTellsTheDelegate) {
  auto content = Content(Size{200, 150});
  auto popover = Popover::Create(content);
  popover->SetDelegate(WeakFrom<PopoverDelegate>(listener));
  ASSERT_TRUE(popover->PresentFromRect(Rect(100, 100, 40, 40), window, kArrowUp, true));
  driver.Settle();
  EXPECT_TRUE(content->IsVisible());
  // A tap inside the box is the content's.
  driver.Tap(*content->GetView());
  EXPECT_TRUE(popover->Visible());
  EXPECT_TRUE(listener->calls.empty());
  // A tap outside dismisses and tells once; a second tap reaches the window beneath.
  Rect box = popover->BoxFrame();
  // The anchor ends at y 140 and the box hangs below it, so a point 5 above the window's bottom
  // edge is clear of both.
  driver.Tap(Point{box.x + box.width / 2, window->Bounds().height - 5});
  driver.Settle();
  EXPECT_FALSE(popover->Visible());
  EXPECT_FALSE(content->IsVisible());
  driver.Tap(Point{box.x + box.width / 2, window->Bounds().height - 5});
  // Still a single entry after two taps at the same point: the popover was already gone when the
  // second one came.
  EXPECT_EQ(listener->calls, std::vector<std::string>{"tap-outside"});
  // Dismissing by code tells nobody.
  ASSERT_TRUE(popover->PresentFromRect(Rect(100, 100, 40, 40), window, kArrowAny, false));
  // The delegate is still attached, so the unchanged list shows that Dismiss itself does not
  // report a tap outside.
  popover->Dismiss(true);
  driver.Settle();
  EXPECT_EQ(listener->calls, std::vector<std::string>{"tap-outside"});
}

TEST_P(PopoverTest, ChoiceSheetIsAPopoverOnTablets) {
  auto sheet = ChoiceSheet::Create("Open in");
  sheet->AddButton("Viewer");
  // The second button gets index 1, which is the number in the callbacks expected below.
  int cancel = sheet->AddButton("Cancel");
  sheet->SetCancelIndex(cancel);
  sheet->SetDelegate(WeakFrom<ChoiceSheetDelegate>(listener));
  sheet->ShowFromRect(Rect(10, 10, 40, 30), window);
  driver.Settle();
  ASSERT_TRUE(sheet->Visible());
  // SheetPopover is null on phones, where the sheet is shown without a popover.
  EXPECT_EQ(static_cast<bool>(sheet->SheetPopover()), Tablet());
  EXPECT_EQ(static_cast<bool>(driver.Find("popover")), Tablet());
  // The cancel button stands apart on phones and is a tap outside on tablets.
  EXPECT_EQ(static_cast<bool>(driver.Find("sheet-button-1")), !Tablet());
  if (Tablet()) {
    // The anchor spans y 10 to 40 at the top of the window, so the box goes below it and the arrow
    // points up.
    EXPECT_EQ(sheet->SheetPopover()->Arrow(), static_cast<unsigned>(kArrowUp));
    // The choices fill the box's width, no more: their titles show whole.
    auto box = driver.Find("sheet");
    auto choice = driver.Find("sheet-button-0");
    ASSERT_TRUE(box && choice);
    EXPECT_EQ(choice->Frame().width, box->Bounds().width);
    // Far from the box, which is anchored near the top left corner, so this counts as a tap
    // outside.
    driver.Tap(Point{700, 1000});
  } else {
    ASSERT_TRUE(driver.TapOn(*driver.Find("sheet-button-1")));
  }
  driver.Settle();
  EXPECT_FALSE(sheet->Visible());
  // A tap outside on a tablet reports the cancel index as dismissed without a click. On a phone
  // the cancel button is really tapped, so the click comes first.
  std::vector<std::string> expected = Tablet() ? std::vector<std::string>{"dismissed 1"}
                                               : std::vector<std::string>{"clicked 1", "dismissed 1"};
  EXPECT_EQ(listener->calls, expected);
  // A choice in the popover is clicked and dismisses.
  listener->calls.clear();
  // The same sheet is shown a second time, so a dismissed sheet must keep its buttons and its
  // delegate.
  sheet->ShowFromRect(Rect(10, 10, 40, 30), window);
  driver.Settle();
  ASSERT_TRUE(driver.TapOn(*driver.Find("sheet-button-0")));
  driver.Settle();
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"clicked 0", "dismissed 0"}));
  EXPECT_FALSE(driver.Find("popover"));
}

}  // namespace
}  // namespace platform::ui
