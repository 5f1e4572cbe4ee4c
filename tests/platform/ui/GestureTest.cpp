/*
 * Feeds synthetic touches to tap, long-press, pan, pinch and swipe gestures and checks when each
 * fires and how they yield to one another. The fixture puts one view in the window. A test
 * attaches gestures to it, moves fingers and time through the driver, and compares what the
 * gestures' actions recorded with the expected outcome. The table-driven tests reuse that view for
 * every case, so they detach the gesture at the end of each one and, where they use the shared
 * log, clear it at the start.
 */
#include "platform/ui/Gesture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/LongPressGesture.h"
#include "platform/ui/PanGesture.h"
#include "platform/ui/PinchGesture.h"
#include "platform/ui/SwipeGesture.h"
#include "platform/ui/TapGesture.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

using testing_support::ui::Driver;
using Lines = std::vector<std::string>;

class GestureTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    view = View::Create(Rect(0, 0, 320, 568));
    window->AddChild(view);
  }
  // Releases the fixture's reference before the base class takes down what its own SetUp built,
  // the reverse of the order in SetUp.
  void TearDown() override {
    view.reset();
    UiTest::TearDown();
  }
  // Logs "name:state" for each action of g.
  void Watch(const std::shared_ptr<Gesture>& g, const std::string& name) {
    g->AddAction([this, name](Gesture& gesture) {
      // Indexed by the numeric value of the state, so the names have to stay in the order of the
      // GestureState enumerators; a state added in the middle would shift every later name.
      static const char* kNames[] = {"possible", "began", "changed", "ended", "cancelled", "failed"};
      log.push_back(name + ":" + kNames[static_cast<int>(gesture.State())]);
    });
  }
  // Sits at the window's origin, so the points given to the driver are also points of this view.
  std::shared_ptr<View> view;
  // One entry per action call, in firing order across all watched gestures, so a comparison checks
  // their relative order too.
  Lines log;
};

// The cases bracket the limits rather than state them: a finger may stray 8 points and still tap,
// but not 12, and a second tap 30 points away or 0.4 s late does not complete a double.
TEST_F(GestureTest, TapCountsAndSlop) {
  struct Case {
    const char* name;
    int taps;
    std::function<void(Driver&)> act;
    int recognised;
  } cases[] = {
      {"one tap", 1, [](Driver& d) { d.Tap({50, 50}); }, 1},
      {"two taps for a double", 2, [](Driver& d) { d.Tap({50, 50}, 2); }, 1},
      {"one tap is not a double", 2, [](Driver& d) { d.Tap({50, 50}); d.Advance(0.5); }, 0},
      {"second tap too late", 2, [](Driver& d) { d.Tap({50, 50}); d.Advance(0.4); d.Tap({50, 50}); d.Advance(0.5); }, 0},
      {"second tap elsewhere", 2, [](Driver& d) { d.Tap({50, 50}); d.Tap({80, 50}); d.Advance(0.5); }, 0},
      {"moved within the slop", 1,
       [](Driver& d) { int f = d.FingerDown({50, 50}); d.FingerMove(f, {58, 50}); d.FingerUp(f); }, 1},
      {"moved beyond the slop", 1,
       [](Driver& d) { int f = d.FingerDown({50, 50}); d.FingerMove(f, {62, 50}); d.FingerUp(f); }, 0},
      {"two fingers for a one-finger tap", 1,
       [](Driver& d) { d.FingersUp(d.FingersDown({{50, 50}, {90, 50}})); }, 0},
      {"two single taps", 1, [](Driver& d) { d.Tap({50, 50}); d.Advance(0.5); d.Tap({50, 50}); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tap = TapGesture::Create(c.taps);
    int recognised = 0;
    // Adds 1 only for the ended state, so calls in other states leave the count alone.
    tap->AddAction([&](Gesture& g) { recognised += g.State() == GestureState::kEnded; });
    view->AddGesture(tap);
    c.act(driver);
    EXPECT_EQ(recognised, c.recognised);
    // The action refers to a local of this iteration, so the gesture must not stay attached and
    // receive the next case's touches.
    view->RemoveGesture(tap);
  }
}

// With no link between them both gestures fire: the single on the first lift, the double on the
// second. The second tap does not log another single.
TEST_F(GestureTest, UnchainedSingleAndDoubleTapGiveSingleThenDouble) {
  auto single = TapGesture::Create(1);
  auto twice = TapGesture::Create(2);
  Watch(single, "single");
  Watch(twice, "double");
  view->AddGesture(single);
  view->AddGesture(twice);
  driver.Tap({50, 50}, 2);
  driver.Advance(0.5);
  EXPECT_EQ(log, (Lines{"single:ended", "double:ended"}));
}

// The single tap's result is held back after the lift. The double gives up between the two checks,
// more than 0.3 s after the lift, and only then does the single fire. When the double succeeds,
// the single stays silent.
TEST_F(GestureTest, WaitForFailureOfHoldsTheSingleTapUntilTheDoubleFails) {
  auto single = TapGesture::Create(1);
  auto twice = TapGesture::Create(2);
  single->WaitForFailureOf(twice);
  Watch(single, "single");
  Watch(twice, "double");
  view->AddGesture(single);
  view->AddGesture(twice);
  driver.Tap({50, 50});
  EXPECT_TRUE(log.empty());
  driver.Advance(0.25);  // 0.3 s after the lift
  EXPECT_TRUE(log.empty());
  driver.Advance(0.1);
  EXPECT_EQ(log, (Lines{"single:ended"}));
  // Both gestures are used again without being re-attached, so this half also shows that they
  // reset after a finished sequence.
  log.clear();
  driver.Tap({50, 50}, 2);
  driver.Advance(0.5);
  EXPECT_EQ(log, (Lines{"double:ended"}));
}

TEST_F(GestureTest, LongPressBeginsAtTheTimeOut) {
  struct Case {
    const char* name;
    double hold;
    double moveBy;
    Lines expected;
  } cases[] = {
      {"short press", 0.4, 0, {}},
      {"long press", 0.8, 0, {"press:began", "press:ended"}},
      {"moved before the time-out", 0.8, 15, {}},
      {"small wobble", 0.8, 5, {"press:began", "press:ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto press = LongPressGesture::Create();
    Watch(press, "press");
    // Stays at -1 if the press never begins, which the check near 0.5 would then catch.
    double beganAt = -1, start = AnimationNow();
    press->AddAction([&](Gesture& g) {
      if (g.State() == GestureState::kBegan) beganAt = AnimationNow() - start;
    });
    view->AddGesture(press);
    int f = driver.FingerDown({50, 50});
    if (c.moveBy > 0) driver.FingerMove(f, {50 + c.moveBy, 50});
    // Time already spent since start counts towards the hold: had the touch calls taken 0.1 s, a
    // hold of 0.8 would advance only 0.7.
    driver.Advance(c.hold - (AnimationNow() - start));
    driver.FingerUp(f);
    EXPECT_EQ(log, c.expected);
    if (!c.expected.empty()) {
      EXPECT_NEAR(beganAt, 0.5, 1e-6);
    }
    view->RemoveGesture(press);
  }
}

// Translation counts from the point of touch, including the travel needed to pass the threshold: a
// drag from (50, 50) to (150, 90) ends at (100, 40). A drag of 8 points never begins.
TEST_F(GestureTest, PanThresholdTranslationAndVelocity) {
  struct Case {
    const char* name;
    std::function<void(Driver&)> act;
    bool began;
    Point translation;
    Point velocity;  // at the last report before the lift
    double velocityTolerance;
  } cases[] = {
      {"under the threshold", [](Driver& d) { d.Drag({50, 50}, {58, 50}); }, false, {}, {}, 0},
      {"drag then rest", [](Driver& d) { d.Drag({50, 50}, {150, 90}, 0.25); }, true, {100, 40}, {0, 0}, 1e-9},
      // 16 pt a frame: 960 pt/s.
      {"fling", [](Driver& d) { d.Fling({20, 300}, {20, 60}, 0.25); }, true, {0, -240}, {0, -960}, 0.1},  // frames are whole microseconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto pan = PanGesture::Create();
    Watch(pan, "pan");
    Point translation, velocity;
    pan->AddAction([&](Gesture& g) {
      auto& pan = static_cast<PanGesture&>(g);
      // Each change overwrites the last, so the final report stands. The fling covers 240 points
      // upwards in 0.25 s, giving -960; the rested drag is set to zero when it ends.
      if (g.State() == GestureState::kChanged) velocity = pan.Velocity(view.get());
      if (g.State() == GestureState::kEnded) {
        translation = pan.Translation(view.get());
        // Resting before the lift stops the finger.
        if (pan.Velocity(nullptr).x == 0 && pan.Velocity(nullptr).y == 0) velocity = {};
      }
    });
    view->AddGesture(pan);
    c.act(driver);
    bool began = !log.empty() && log.front() == "pan:began";
    EXPECT_EQ(began, c.began);
    if (c.began) {
      EXPECT_EQ(log.back(), "pan:ended");
      EXPECT_NEAR(translation.x, c.translation.x, 1e-9);
      EXPECT_NEAR(translation.y, c.translation.y, 1e-9);
      EXPECT_NEAR(velocity.x, c.velocity.x, c.velocityTolerance);
      EXPECT_NEAR(velocity.y, c.velocity.y, c.velocityTolerance);
    }
    view->RemoveGesture(pan);
  }
}

// The scale is the current finger distance over the starting one: 100 to 200 gives 2, and 200 to
// 50 gives 0.25.
TEST_F(GestureTest, PinchScaleFollowsTheFingers) {
  for (auto [from, to] : {std::pair{100.0, 200.0}, std::pair{200.0, 50.0}}) {
    SCOPED_TRACE(to);
    log.clear();
    auto pinch = PinchGesture::Create();
    Watch(pinch, "pinch");
    double scale = 0;
    pinch->AddAction([&](Gesture& g) { scale = static_cast<PinchGesture&>(g).Scale(); });
    view->AddGesture(pinch);
    driver.Pinch({160, 300}, from, to);
    // Stops here on an empty log, since front() and back() below need an entry.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "pinch:began");
    EXPECT_EQ(log.back(), "pinch:ended");
    EXPECT_NEAR(scale, to / from, 1e-9);
    view->RemoveGesture(pinch);
  }
}

// A swipe needs an allowed direction, a fairly straight path and enough speed. 150 points in 0.2 s
// (750 pt/s) passes, while the same path in 2 s (75 pt/s) does not; 100 across with 80 up is too
// diagonal.
TEST_F(GestureTest, SwipeDirections) {
  struct Case {
    const char* name;
    // A bit mask of accepted directions; the gesture reports the one it saw, so left-or-up yields
    // just up.
    unsigned directions;
    Point from, to;
    double seconds;
    unsigned seen;  // 0: not recognised
  } cases[] = {
      {"right", kSwipeRight, {50, 300}, {200, 300}, 0.2, kSwipeRight},
      {"left when right is wanted", kSwipeRight, {200, 300}, {50, 300}, 0.2, 0},
      {"left or up, going up", kSwipeLeft | kSwipeUp, {100, 400}, {110, 200}, 0.2, kSwipeUp},
      {"too diagonal", kSwipeRight, {50, 300}, {150, 220}, 0.2, 0},
      {"too slow", kSwipeRight, {50, 300}, {200, 300}, 2.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto swipe = SwipeGesture::Create(c.directions);
    unsigned seen = 0;
    swipe->AddAction([&](Gesture& g) { seen = static_cast<SwipeGesture&>(g).Direction(); });
    view->AddGesture(swipe);
    driver.Fling(c.from, c.to, c.seconds);
    EXPECT_EQ(seen, c.seen);
    view->RemoveGesture(swipe);
  }
}

class RunTogether : public GestureDelegate {
 public:
  bool MayRunWith(Gesture&, Gesture&) override { return true; }
};

// The touch lands in the child, so the child's pan and both gestures of the parent follow it.
// Alone, the inner pan begins and the outer one is shut out without logging anything. Together,
// both run, with the inner reported first at each step.
TEST_F(GestureTest, ABeginningPanFailsTheOthersUnlessTheyMayRunTogether) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "alone");
    log.clear();
    auto child = View::Create(Rect(0, 0, 200, 200));
    view->AddChild(child);
    auto inner = PanGesture::Create();
    auto outer = PanGesture::Create();
    auto press = LongPressGesture::Create();
    Watch(inner, "inner");
    Watch(outer, "outer");
    Watch(press, "press");
    // The gesture is given only a weak reference, so this local has to keep the delegate alive
    // while the touches run.
    auto delegate = std::make_shared<RunTogether>();
    // Only the outer pan has a delegate; consent from one side is enough for both to run.
    if (together) outer->SetDelegate(WeakFrom<GestureDelegate>(delegate));
    child->AddGesture(inner);
    view->AddGesture(outer);
    view->AddGesture(press);
    int f = driver.FingerDown({50, 50});
    // 30 points is past the pan threshold and also more than the long press tolerates.
    driver.FingerMove(f, {80, 50});
    driver.Advance(1);  // the long press has failed already
    driver.FingerUp(f);
    if (together) {
      EXPECT_EQ(log, (Lines{"inner:began", "outer:began", "inner:ended", "outer:ended"}));
    } else {
      EXPECT_EQ(log, (Lines{"inner:began", "inner:ended"}));
    }
    child->RemoveFromParent();
  }
}

// Allows everything until a test turns off one of the two answers.
class Refusing : public GestureDelegate {
 public:
  bool begin = true;
  bool accept = true;
  bool MayBegin(Gesture&) override { return begin; }
  bool AcceptsTouch(Gesture&, const Touch&) override { return accept; }
};

TEST_F(GestureTest, DelegateMayRefuseToBeginOrToTakeTheTouch) {
  // Mode 0 refuses the beginning and mode 1 refuses the touch; either way the action must not run.
  for (int mode = 0; mode < 2; ++mode) {
    auto tap = TapGesture::Create();
    auto delegate = std::make_shared<Refusing>();
    (mode == 0 ? delegate->begin : delegate->accept) = false;
    tap->SetDelegate(WeakFrom<GestureDelegate>(delegate));
    int count = 0;
    tap->AddAction([&](Gesture&) { ++count; });
    view->AddGesture(tap);
    driver.Tap({50, 50});
    EXPECT_EQ(count, 0);
    view->RemoveGesture(tap);
  }
}

// The second tap proves that the action works once enabled, so a count of 1 means the first tap
// was ignored and not delivered late.
TEST_F(GestureTest, DisabledGesturesSeeNoTouches) {
  auto tap = TapGesture::Create();
  int count = 0;
  tap->AddAction([&](Gesture&) { ++count; });
  view->AddGesture(tap);
  tap->SetEnabled(false);
  driver.Tap({50, 50});
  tap->SetEnabled(true);
  driver.Tap({50, 50});
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace platform::ui
