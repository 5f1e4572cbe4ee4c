// The edge slide-in gesture driven by real touches: the band by model, the
// top and bottom margins, the mask, the protected controls, recognition
// after 20 points inward, failures, and the registry of live recognisers.
#include "clientlib/ZREdgeSlideInGestureRecognizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRMousePadView.h"
#include "platform/foundation/Device.h"
#include "tests/platform/ui/UiTest.h"

namespace talvo {
namespace {

using platform::Point;
using platform::Rect;
using platform::ui::GestureState;

// Counts the touch starts that reach it.
class TouchedView : public platform::ui::View {
 public:
  int began = 0;
  void OnTouchesBegan(const platform::ui::TouchList&, const platform::ui::Event&) override { ++began; }

 protected:
  TouchedView() = default;
  friend struct platform::ObjectAccess;
};

class EdgeSlideInTest : public platform::ui::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    // Set before the recogniser is made. The touch positions in the tests, such as 8 inside and 10
    // outside, depend on this band.
    profile.modelId = "iPhone7,2";  // band 9
    platform::SetDeviceProfile(profile);
    root = platform::Make<TouchedView>();
    root->SetFrame(window->Bounds());
    window->SetRootView(root);
    window->Show();
    edge = ZREdgeSlideInGestureRecognizer::Create();
    // Captures this and not a copy of edge: a shared_ptr kept in the gesture's own action would
    // keep the gesture alive, and the registry test needs it to go. Each call adds one entry to
    // both lists, so equal indexes belong together.
    edge->AddAction([this](platform::ui::Gesture& g) {
      states.push_back(g.State());
      offsets.push_back(edge->Offset());
    });
    root->AddGesture(edge);
    driver.Frame();
  }
  void TearDown() override {
    driver.Settle();
    // The root holds the gesture too, so it is taken off there before the fixture drops its own
    // pointer.
    root->RemoveGesture(edge);
    edge.reset();
    root.reset();
    UiTest::TearDown();
  }
  double Width() const { return root->Bounds().width; }
  double Height() const { return root->Bounds().height; }

  std::shared_ptr<TouchedView> root;
  std::shared_ptr<ZREdgeSlideInGestureRecognizer> edge;
  std::vector<GestureState> states;
  std::vector<double> offsets;
};

TEST_F(EdgeSlideInTest, TheBandDependsOnTheModel) {
  struct Case {
    const char* model;
    // The band differs between iPhone7,1 and iPhone7,2, so the number after the comma counts, not
    // just the family.
    double band;
  } cases[] = {{"iPad2,1", 20}, {"iPhone7,1", 13}, {"iPhone7,2", 9}, {"iPhone5,3", 5}, {"Linux2,1", 5}};
  for (const Case& c : cases) EXPECT_EQ(ZREdgeSlideInGestureRecognizer::BandWidthFor(c.model), c.band) << c.model;
  EXPECT_EQ(ZREdgeSlideInGestureRecognizer::BandWidthFor(platform::DeviceProfile::Phone2x().modelId), 5);
}

TEST_F(EdgeSlideInTest, ASlideFromInsideTheBandBeginsAfterTwentyPointsInward) {
  // 10 points from the left edge is outside the band of 9: the touch
  // reaches the view at once.
  int f = driver.FingerDown({10, 200});
  EXPECT_EQ(root->began, 1);
  driver.FingerUp(f);
  // At 8 points it is held while the slide may start.
  f = driver.FingerDown({8, 200});
  // Still 1 from the first touch: the root has not been told of this one.
  EXPECT_EQ(root->began, 1);
  EXPECT_EQ(edge->GetEdge(), ZREdgeSlideInGestureRecognizer::kLeftEdge);
  driver.FingerMove(f, {28, 200});
  // From 8 to 28 is exactly 20 points, which is not yet enough; the next move, to 29, makes it 21
  // and begins the gesture.
  EXPECT_TRUE(states.empty());
  driver.FingerMove(f, {29, 200});
  driver.FingerMove(f, {40, 210});
  driver.FingerUp(f);
  EXPECT_EQ(states, (std::vector<GestureState>{GestureState::kBegan, GestureState::kChanged, GestureState::kEnded}));
  EXPECT_EQ(offsets[0], 21);
  // 40 - 8 = 32: the 10 points moved downward do not count.
  EXPECT_EQ(offsets[1], 32);
  // The right edge, moving left.
  states.clear();
  offsets.clear();
  f = driver.FingerDown({Width() - 3, 300});
  EXPECT_EQ(edge->GetEdge(), ZREdgeSlideInGestureRecognizer::kRightEdge);
  driver.FingerMove(f, {Width() - 30, 300});
  driver.FingerUp(f);
  EXPECT_EQ(states.front(), GestureState::kBegan);
  // From Width() - 3 to Width() - 30 is 27 points. Inward is positive at either edge, so a slide
  // to the left gives no negative offset here.
  EXPECT_EQ(offsets.front(), 27);
}

TEST_F(EdgeSlideInTest, TouchesOutsideTheBandOrItsMaskFailAtOnce) {
  struct Case {
    const char* name;
    int mask;
    Point at;
  } cases[] = {
      {"top 40 points", 6, {3, 39}},
      {"bottom 40 points", 6, {3, -40}},  // from the bottom
      {"left edge with the right-only mask", 4, {3, 200}},
      {"middle of the screen", 6, {160, 200}},
  };
  for (const Case& c : cases) {
    edge->SetMask(c.mask);
    // The count is not reset between cases, so each one compares with its own start.
    const int before = root->began;
    // A negative y is measured from the bottom, since the height is known only at run time: -40
    // becomes Height() - 40, right at the limit of the bottom margin.
    const Point at{c.at.x, c.at.y < 0 ? Height() + c.at.y : c.at.y};
    const int f = driver.FingerDown(at);
    EXPECT_EQ(root->began, before + 1) << c.name;
    EXPECT_EQ(edge->GetEdge(), ZREdgeSlideInGestureRecognizer::kNoEdge) << c.name;
    // Goes 60 points sideways, well over the 20 needed, to show that a touch refused at its start
    // cannot begin the gesture later.
    driver.FingerMove(f, {at.x + 60, at.y});
    driver.FingerUp(f);
  }
  EXPECT_TRUE(states.empty());
}

TEST_F(EdgeSlideInTest, ShortOrOutwardSlidesAndTwoFingersNeverBegin) {
  // Ends before 20 points inward.
  int f = driver.FingerDown({4, 200});
  // Only 20 - 4 = 16 points inward.
  driver.FingerMove(f, {20, 200});
  driver.FingerUp(f);
  // Moves outward (the right edge, further right).
  f = driver.FingerDown({Width() - 8, 200});
  driver.FingerMove(f, {Width() - 1, 200});
  // From Width() - 8 to Width() - 1 is 7 points outward, seen as a negative offset.
  EXPECT_LT(edge->Offset(), 0);
  driver.FingerUp(f);
  // Two fingers at once.
  std::vector<int> two = driver.FingersDown({{3, 200}, {3, 300}});
  // Each finger moves 57 points inward, enough for one finger alone, so it is the second finger
  // that prevents the start.
  driver.FingersMove(two, {{60, 200}, {60, 300}});
  driver.FingersUp(two);
  EXPECT_TRUE(states.empty());
}

TEST_F(EdgeSlideInTest, TheVisibleControlsOfThePageTakeTheirTouches) {
  auto pad = ZRMousePadView::Create(Rect(0, 100, 200, 160));
  // The pad lies inside a holder instead of directly under the root, so it has to be respected at
  // a greater depth too.
  auto holder = platform::ui::View::Create(root->Bounds());
  holder->AddChild(pad);
  root->AddChild(holder);
  auto button = ZRScrollToEdgeButton::Create();
  button->SetFrame(Rect(Width() - 40, 300, 40, 40));
  root->AddChild(button);
  auto floating = platform::ui::Button::Create();
  floating->SetFrame(Rect(0, 400, 40, 40));
  root->AddChild(floating);
  // The test is set on the class, not on one recogniser, and holds a plain pointer to the button.
  // It has to be cleared at the end, before the button goes and other tests run.
  ZREdgeSlideInGestureRecognizer::SetFloatingButtonTest(
      [raw = floating.get()](const platform::ui::View& view) { return &view == raw; });
  struct Case {
    const char* name;
    Point at;
    bool hidden;
    bool starts;
  } cases[] = {
      {"on the pad", {3, 150}, false, false},
      {"on the hidden pad", {3, 150}, true, true},
      {"on a scroll-to-edge button", {Width() - 3, 310}, false, false},
      {"on a floating button", {3, 410}, false, false},
  };
  for (const Case& c : cases) {
    pad->SetHidden(c.hidden);
    const int f = driver.FingerDown(c.at);
    // Read right after the finger goes down, because the decision falls at the start of the touch
    // and needs no movement.
    EXPECT_EQ(edge->GetEdge() != ZREdgeSlideInGestureRecognizer::kNoEdge, c.starts) << c.name;
    driver.FingerUp(f);
  }
  ZREdgeSlideInGestureRecognizer::SetFloatingButtonTest(nullptr);
}

TEST_F(EdgeSlideInTest, TheRegistryHoldsTheLiveOnesInOrder) {
  auto second = ZREdgeSlideInGestureRecognizer::Create();
  EXPECT_EQ(ZREdgeSlideInGestureRecognizer::Instances(),
            (std::vector<std::shared_ptr<ZREdgeSlideInGestureRecognizer>>{edge, second}));
  // Dropping the last outside pointer is enough to leave the registry, so the registry itself must
  // not keep recognisers alive.
  second.reset();
  EXPECT_EQ(ZREdgeSlideInGestureRecognizer::Instances().size(), 1u);
  // Both holders have to let go, the root and the fixture, before the registry can be empty.
  root->RemoveGesture(edge);
  edge.reset();
  EXPECT_TRUE(ZREdgeSlideInGestureRecognizer::Instances().empty());
  // TearDown passes edge to RemoveGesture, so one is made again. It is never added to the root, so
  // that removal meets a gesture the root does not hold.
  edge = ZREdgeSlideInGestureRecognizer::Create();
}

}  // namespace
}  // namespace talvo
