/*
 * Moves focus between views and checks that the shared keyboard slides in, changes height and
 * slides out, with the right notices at the right times. The fixture records the keyboard notices
 * from the default hub, stamped with seconds since setup; tests change focus, advance the clock by
 * hand and compare the record. A slide takes 0.25 s, with a "will" notice at its start and a "did"
 * notice at its end if it is not interrupted.
 */
#include "platform/ui/Keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/NotificationHub.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// A view that takes focus, optionally accepting text, with an optional
// accessory bar.
class Field : public View {
 public:
  bool text = true;
  // Null means no bar above the keyboard.
  std::shared_ptr<View> accessory;
  bool CanTakeFocus() const override { return true; }
  bool AcceptsText() const override { return text; }
  std::shared_ptr<View> InputAccessory() const override { return accessory; }

 protected:
  // Not public, so fields are built through the befriended ObjectAccess, as Make does in
  // MakeField.
  Field() = default;
  friend struct platform::ObjectAccess;
};

struct Notice {
  std::string name;
  // Seconds since the end of SetUp.
  double time;
  Rect begin, end;
};

class KeyboardTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    NotificationHub::Default()->Observe(owner, {}, nullptr, [this](const Notification& n) {
      // The observer asks for no particular name, so other notices can arrive here; this keeps
      // those whose name starts with "Keyboard".
      if (n.name.rfind("Keyboard", 0) != 0) return;
      EXPECT_EQ(n.sender, Keyboard::Shared());
      EXPECT_EQ(n.info[notify::kKeyboardDuration].AsDouble(), 0.25);
      // Both frames are dereferenced unchecked, so every keyboard notice has to carry them.
      notices.push_back({n.name, (env.Clock().NowMicros() / 1e6) - start, *Keyboard::FrameIn(n.info, notify::kKeyboardFrameBegin),
                         *Keyboard::FrameIn(n.info, notify::kKeyboardFrameEnd)});
    });
    start = (env.Clock().NowMicros() / 1e6);
  }
  std::shared_ptr<Field> MakeField(bool text) {
    auto f = Make<Field>();
    f->text = text;
    window->AddChild(f);
    return f;
  }

  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<Notice> notices;
  double start = 0;
};

TEST_F(KeyboardTest, FollowsFocusWithFramesAndTimedNotices) {
  const DeviceProfile profile = CurrentDeviceProfile();
  const double w = profile.displayWidth, h = profile.displayHeight, k = profile.keyboardHeightPortrait;
  // The hidden frame keeps its full size and lies just below the bottom edge of the display, so
  // showing moves it up by k.
  const Rect hidden(0, h, w, k), shown(0, h - k, w, k);
  auto a = MakeField(true), b = MakeField(true), plain = MakeField(false);
  b->accessory = View::Create(Rect(0, 0, w, 44));
  auto keyboard = Keyboard::Shared();

  ASSERT_TRUE(a->TakeFocus());
  EXPECT_TRUE(keyboard->IsVisible());
  EXPECT_TRUE(keyboard->IsSliding());
  // At 0.2 s the slide is still under way and only the "will" notice is out; the next step, to 0.3
  // s, passes its end.
  driver.Advance(0.2);
  EXPECT_EQ(notices.size(), 1u);
  driver.Advance(0.1);
  EXPECT_FALSE(keyboard->IsSliding());

  // Between text responders only the frame changes: the accessory adds 44.
  ASSERT_TRUE(b->TakeFocus());
  driver.Advance(0.3);
  // The top rises by 44 and the height grows by 44, so the bottom edge stays at h.
  const Rect taller(0, h - k - 44, w, k + 44);
  EXPECT_EQ(keyboard->Frame(), taller);
  // Same frame again: nothing.
  ASSERT_TRUE(a->TakeFocus());
  driver.Advance(0.3);
  // This view already has focus, so the call at 0.9 s succeeds but adds no row to the table below.
  ASSERT_TRUE(a->TakeFocus());
  driver.Advance(0.3);

  // A responder without text hides it.
  ASSERT_TRUE(plain->TakeFocus());
  driver.Advance(0.3);
  EXPECT_FALSE(keyboard->IsVisible());
  EXPECT_EQ(keyboard->Frame(), hidden);

  // Times are the running sum of the advances: focus moves at 0, 0.3, 0.6 and 1.2 s, and each
  // "did" row follows its "will" row by 0.25 s. Each slide begins at the frame where the previous
  // one ended.
  struct Expected {
    const char* name;
    double time;
    Rect begin, end;
  } expected[] = {
      {notify::kKeyboardWillShow, 0, hidden, shown},
      {notify::kKeyboardDidShow, 0.25, hidden, shown},
      {notify::kKeyboardWillChangeFrame, 0.3, shown, taller},
      {notify::kKeyboardDidChangeFrame, 0.55, shown, taller},
      {notify::kKeyboardWillChangeFrame, 0.6, taller, shown},
      {notify::kKeyboardDidChangeFrame, 0.85, taller, shown},
      {notify::kKeyboardWillHide, 1.2, shown, hidden},
      {notify::kKeyboardDidHide, 1.45, shown, hidden},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists by the same counter.
  ASSERT_EQ(notices.size(), std::size(expected));
  for (size_t i = 0; i < notices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notices[i].name, expected[i].name);
    EXPECT_NEAR(notices[i].time, expected[i].time, 1e-6);
    EXPECT_EQ(notices[i].begin, expected[i].begin);
    EXPECT_EQ(notices[i].end, expected[i].end);
  }
}

// The view goes 0.1 s into the slide, so the show never completes and its "did" notice is dropped;
// the hide then runs with both of its notices.
TEST_F(KeyboardTest, LosingFocusMidSlideHidesWithoutShowing) {
  auto a = MakeField(true);
  ASSERT_TRUE(a->TakeFocus());
  driver.Advance(0.1);
  a->RemoveFromParent();  // focus goes with the view
  // Long enough for either slide to finish, so a leftover "did show" notice would be caught in the
  // list.
  driver.Advance(1);
  std::vector<std::string> names;
  for (const Notice& n : notices) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{notify::kKeyboardWillShow, notify::kKeyboardWillHide,
                                             notify::kKeyboardDidHide}));
  EXPECT_FALSE(Keyboard::Shared()->IsVisible());
}

}  // namespace
}  // namespace platform::ui
