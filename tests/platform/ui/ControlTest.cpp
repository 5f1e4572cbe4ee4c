/*
 * Drives a button through simulated touches and checks which control events reach its actions, in
 * what order, and what state the button reports at that moment. The fixture hangs recorders on the
 * button, the driver plays the fingers, and the tests compare the recorded lists with exact
 * sequences. Other tests cover titles chosen by state, a control removed by its own action, and
 * text found by reading snapshot pixels.
 */
#include "platform/ui/Control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

class ControlTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    button = Button::Create(Button::Kind::kRounded, Rect(100, 200, 100, 44));
    button->SetTitle("Go");
    window->AddChild(button);
    // Runs once per event however many bits the event carries, so a tap leaves two entries in
    // states.
    button->AddAction(control_event::kAllEvents, [this](const std::shared_ptr<Object>& sender, const ActionEvent* e) {
      EXPECT_EQ(sender, button);
      auto* event = dynamic_cast<const ControlEvent*>(e);
      ASSERT_NE(event, nullptr);
      EXPECT_NE(event->InputEvent(), nullptr);
      // The highlight is already what the event says when the action runs.
      states.push_back(button->State());
    });
    // One recorder per bit, so each event's bits show up separately.
    for (uint32_t bit = 1; bit <= control_event::kTouchCancel; bit <<= 1)
      button->AddAction(bit, [this, bit](const std::shared_ptr<Object>&, const ActionEvent*) { bits.push_back(bit); });
  }
  void TearDown() override {
    // Let go of the fixture's reference first, so that it does not keep the button alive through
    // the base class's teardown.
    button.reset();
    UiTest::TearDown();
  }

  std::shared_ptr<Button> button;
  // One event can add several entries: the move that leaves the tracking area adds both
  // kTouchDragOutside and kTouchDragExit.
  std::vector<uint32_t> bits;
  std::vector<unsigned> states;
};

TEST_F(ControlTest, TapSendsTouchDownThenTouchUpInside) {
  driver.Tap(*button);
  EXPECT_EQ(bits, (std::vector<uint32_t>{1, 64}));
  // The highlight is already cleared when the touch-up action runs, not after it.
  EXPECT_EQ(states, (std::vector<unsigned>{kStateHighlighted, kStateNormal}));
  EXPECT_FALSE(button->Highlighted());
}

TEST_F(ControlTest, DraggingOutAndBackCrossesTheTrackingArea) {
  using namespace control_event;
  int finger = driver.FingerDown({150, 222});
  EXPECT_TRUE(button->Highlighted());
  driver.FingerMove(finger, {160, 222});        // still on the button
  // The button ends at y = 200 + 44 = 244, so the margin reaches 314: 322 and 332 lie outside it,
  // while 282 counts as inside although it is below the button.
  driver.FingerMove(finger, {150, 222 + 100});  // beyond the 70-point margin
  EXPECT_FALSE(button->Highlighted());
  driver.FingerMove(finger, {150, 222 + 110});  // still outside
  driver.FingerMove(finger, {150, 222 + 60});   // back inside the margin
  EXPECT_TRUE(button->Highlighted());
  driver.FingerUp(finger);
  EXPECT_EQ(bits, (std::vector<uint32_t>{kTouchDown, kTouchDragInside, kTouchDragOutside, kTouchDragExit,
                                         kTouchDragOutside, kTouchDragInside, kTouchDragEnter, kTouchUpInside}));

  bits.clear();
  finger = driver.FingerDown({150, 222});
  // A single long move both leaves the area and stays out, so it gives two bits, and lifting there
  // ends in kTouchUpOutside.
  driver.FingerMove(finger, {150, 500});
  driver.FingerUp(finger);
  EXPECT_EQ(bits, (std::vector<uint32_t>{kTouchDown, kTouchDragOutside, kTouchDragExit, kTouchUpOutside}));

  bits.clear();
  finger = driver.FingerDown({150, 222});
  driver.FingerCancel(finger);
  EXPECT_EQ(bits, (std::vector<uint32_t>{kTouchDown, kTouchCancel}));
  EXPECT_FALSE(button->Highlighted());
}

TEST_F(ControlTest, DisabledControlsSendNothingAndStatesPickTheirValues) {
  button->SetEnabled(false);
  driver.Tap(*button);
  EXPECT_TRUE(bits.empty());
  EXPECT_EQ(button->State(), unsigned(kStateDisabled));

  struct Case {
    bool enabled, highlighted, selected;
    const char* title;
  } cases[] = {
      {true, false, false, "normal"},   {true, true, false, "pressed"}, {false, false, false, "off"},
      {true, false, true, "normal"},    // no selected title: falls back to normal
      {false, true, false, "off"},      // disabled outranks highlighted
  };
  button->SetTitle("normal");
  button->SetTitle("pressed", kStateHighlighted);
  button->SetTitle("off", kStateDisabled);
  for (const Case& c : cases) {
    // The cases share one button, so each sets all three flags and nothing carries over from the
    // case before.
    button->SetEnabled(c.enabled);
    button->SetHighlighted(c.highlighted);
    button->SetSelected(c.selected);
    EXPECT_EQ(button->CurrentTitle(), c.title) << c.enabled << c.highlighted << c.selected;
  }
}

TEST_F(ControlTest, ActionsMayDropTheControl) {
  auto lone = Button::Create(Button::Kind::kPlain, Rect(0, 0, 50, 50));
  window->AddChild(lone);
  // The action must hold the button weakly: a strong capture would make the button own itself
  // through its action, and it would never expire.
  std::weak_ptr<Button> weak = lone;
  lone->AddAction(control_event::kTouchDown, [&](const std::shared_ptr<Object>&, const ActionEvent*) {
    if (auto b = weak.lock()) b->RemoveFromParent();
  });
  // From here the test holds no strong reference, so the removal inside the action can destroy the
  // button while its touch is still being delivered.
  lone.reset();
  driver.Tap({25, 25});
  EXPECT_TRUE(weak.expired());
}

TEST_F(ControlTest, LabelsAndButtonsDrawTheirText) {
  auto label = Label::Create(Rect(0, 0, 200, 30), "Memory");
  label->SetTextColor(Color(1, 1, 1, 1));
  label->SetBackground(Color(0, 0, 0, 1));
  window->AddChild(label);
  // At scale 1 a pixel is a point, so the columns found below compare directly with the label's
  // 200-point width.
  RefPtr<Image> shot = label->Snapshot(1);
  ASSERT_TRUE(shot);
  // White text on black has equal colour channels, so the low byte alone tells ink from
  // background.
  int lit = 0;
  for (int y = 0; y < shot->Height(); ++y)
    for (int x = 0; x < shot->Width(); ++x) lit += (PixelAt(*shot, x, y) & 0xff) > 128;
  EXPECT_GT(lit, 40);
  // Right alignment moves the ink to the right half.
  auto inkLeft = [&](const Image& image) {
    // Columns form the outer loop, so the first lit pixel met is the leftmost one; -1 means no ink
    // at all.
    for (int x = 0; x < image.Width(); ++x)
      for (int y = 0; y < image.Height(); ++y)
        if ((PixelAt(image, x, y) & 0xff) > 128) return x;
    return -1;
  };
  int left = inkLeft(*shot);
  label->SetAlignment(TextAlignment::kRight);
  int right = inkLeft(*label->Snapshot(1));
  EXPECT_LT(left, 10);
  EXPECT_GT(right, 100);
  EXPECT_GT(label->PreferredSize({}).width, 30);
}

}  // namespace
}  // namespace platform::ui
