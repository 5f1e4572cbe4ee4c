/*
 * Steps animations through time by hand and compares what the layer presents with values worked
 * out for those moments. Animations start either from View::Animate, which changes the model at
 * once and lets the presentation follow, or as animation objects added to a layer. The tests read
 * model and presentation separately to tell the two apart. Completions write into locals captured
 * by reference and show up after a later Advance, not inside the call that caused them.
 */
#include "platform/ui/Animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Timer.h"
#include "platform/ui/AnimationDriver.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// The curve's y at time x, found by sampling the parametric curve densely
// and interpolating: independent of the solver under test.
double SampledCurve(const TimingCurve& c, double x) {
  // A cubic Bezier whose ends are fixed at 0 and 1, so two control values are enough; the same
  // formula serves x and y.
  auto bez = [](double p1, double p2, double s) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  // The scan relies on x growing with s, which holds while x1 and x2 lie within 0 to 1. The first
  // sample at or past x then closes the bracket to interpolate in.
  const int kSteps = 200000;
  double prevX = 0, prevY = 0;
  for (int i = 1; i <= kSteps; ++i) {
    double s = static_cast<double>(i) / kSteps;
    double bx = bez(c.x1, c.x2, s), by = bez(c.y1, c.y2, s);
    if (bx >= x) {
      // Two samples with the same x would divide by zero; the earlier y is taken instead.
      double f = bx > prevX ? (x - prevX) / (bx - prevX) : 0;
      return prevY + (by - prevY) * f;
    }
    prevX = bx;
    prevY = by;
  }
  // At s = 1 the curve reaches x = 1, so only an x above 1 gets here.
  return 1;
}

TEST(TimingCurveTest, CubicCurvesMatchSampledValues) {
  // The fifth curve has a control y above 1. The last one is hard to solve: around its middle x
  // almost stalls while y runs on, with a slope of about 10.
  const TimingCurve curves[] = {TimingCurve::Ease(), TimingCurve::EaseIn(), TimingCurve::EaseOut(),
                                TimingCurve::EaseInOut(), TimingCurve::Cubic(0.1, 0.9, 0.2, 1.3),
                                TimingCurve::Cubic(0.9, 0, 0.1, 1)};
  for (const TimingCurve& c : curves) {
    for (double x : {0.0, 0.05, 0.2, 0.37, 0.5, 0.64, 0.8, 0.97, 1.0}) {
      SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2 << " at " << x);
      EXPECT_NEAR(c.Evaluate(x), SampledCurve(c, x), 1e-5);
    }
  }
  EXPECT_EQ(TimingCurve::Linear().Evaluate(0.3), 0.3);
  // Ease-in-out is symmetric about the middle.
  EXPECT_NEAR(TimingCurve::EaseInOut().Evaluate(0.5), 0.5, 1e-9);
}

class AnimationTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    view = View::Create(Rect(0, 0, 100, 100));
    window->AddChild(view);
  }
  void TearDown() override {
    // Released before the base teardown, so the fixture does not keep the view alive while that
    // runs.
    view.reset();
    UiTest::TearDown();
  }
  // The opacity as presented at the current time; Alpha() gives the model value, which may already
  // be the target.
  double Opacity() { return view->Layer()->PresentationState().opacity; }
  std::shared_ptr<View> view;
};

// Linear timing keeps expected values to plain fractions: halfway from 1 to 0.4 is 0.7.
AnimateOptions Linear(double duration) {
  AnimateOptions o;
  o.duration = duration;
  o.curve = TimingCurve::Linear();
  return o;
}

TEST_F(AnimationTest, CompletionIsTrueAtTheEndAndTheModelChangesAtOnce) {
  std::optional<bool> done;
  View::Animate(Linear(0.3), [&] { view->SetAlpha(0.4); }, [&](bool finished) { done = finished; });
  EXPECT_EQ(view->Alpha(), 0.4);
  EXPECT_NEAR(Opacity(), 1, 1e-9);
  driver.Advance(0.15);
  EXPECT_NEAR(Opacity(), 0.7, 1e-6);
  EXPECT_FALSE(done);
  // 0.15 + 0.2 passes the duration of 0.3, so this one step ends the animation and delivers its
  // completion.
  driver.Advance(0.2);
  EXPECT_EQ(done, std::optional<bool>(true));
  EXPECT_NEAR(Opacity(), 0.4, 1e-9);
  EXPECT_TRUE(view->Layer()->AnimationKeys().empty());
}

TEST_F(AnimationTest, CompletionIsFalseWhenSupersededOrRemoved) {
  std::vector<std::pair<int, bool>> calls;
  View::Animate(Linear(1), [&] { view->SetCenter({10, 10}); }, [&](bool f) { calls.push_back({1, f}); });
  driver.Advance(0.1);
  // Animates the same property as the first call, which ends that one with false. The alpha
  // animation below works on another property and leaves this one running.
  View::Animate(Linear(1), [&] { view->SetCenter({90, 90}); }, [&](bool f) { calls.push_back({2, f}); });
  View::Animate(Linear(1), [&] { view->SetAlpha(0); }, [&](bool f) { calls.push_back({3, f}); });
  driver.Advance(0.1);
  EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}}));
  view->Layer()->RemoveAnimation("opacity");
  EXPECT_EQ(calls.size(), 1u);  // posted, not called inside
  // Advance(0) delivers the posted false without moving time. The 2 seconds after it carry the
  // centre animation past its end, which is why 3 comes before 2 in the log.
  driver.Advance(0);
  driver.Advance(2);
  EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}, {2, true}}));
}

TEST_F(AnimationTest, CompletionIsAlwaysPosted) {
  std::optional<bool> done;
  // An empty block starts no animation, yet the completion still comes, with true.
  View::Animate(Linear(0.2), [] {}, [&](bool f) { done = f; });
  EXPECT_FALSE(done);
  driver.Advance(0);
  EXPECT_EQ(done, std::optional<bool>(true));
  done.reset();
  // Setting the value it already has animates nothing.
  View::Animate(Linear(0.2), [&] { view->SetAlpha(view->Alpha()); }, [&](bool f) { done = f; });
  EXPECT_FALSE(done);
  driver.Advance(0);
  EXPECT_EQ(done, std::optional<bool>(true));
}

TEST_F(AnimationTest, WithoutAnimationAndFromCurrent) {
  View::Animate(Linear(1), [&] {
    view->SetAlpha(0.5);
    View::WithoutAnimation([&] { view->SetCenter({5, 5}); });
  });
  // The centre was set inside WithoutAnimation, so it leaves no key although an animated block
  // surrounds it.
  EXPECT_EQ(view->Layer()->AnimationKeys(), (std::vector<std::string>{"opacity"}));
  driver.Advance(0.5);
  EXPECT_NEAR(Opacity(), 0.75, 1e-6);
  AnimateOptions o = Linear(1);
  // Starts from the presented 0.75 and not from the model's 0.5. Half a second later the value is
  // 0.75 + 0.5 * 0.25 = 0.875.
  o.fromCurrent = true;
  View::Animate(o, [&] { view->SetAlpha(1); });
  EXPECT_NEAR(Opacity(), 0.75, 1e-6);  // picks up where the screen is
  driver.Advance(0.5);
  EXPECT_NEAR(Opacity(), 0.875, 1e-6);
  driver.Settle();
}

TEST_F(AnimationTest, ForeverAutoReversingOpacitySampledAtChosenTimes) {
  auto a = std::make_shared<PropertyAnimation>("opacity");
  a->from = 0.0;
  a->to = 1.0;
  a->duration = 1;
  a->autoReverses = true;
  a->repeatCount = Animation::kForever;
  int stops = 0;
  a->onStop = [&](bool) { ++stops; };
  ASSERT_TRUE(view->Layer()->AddAnimation(a, "pulse"));
  // With the way back, one cycle lasts 2 seconds. 3.75 is 1.75 into the second cycle, on the way
  // down at 0.25; 10.5 is 0.5 into the sixth, on the way up at 0.5.
  struct Sample {
    double at;
    double opacity;
  } samples[] = {{0.25, 0.25}, {0.5, 0.5}, {1.0, 1.0}, {1.5, 0.5}, {2.25, 0.25}, {3.75, 0.25}, {10.5, 0.5}};
  double t = 0;
  for (const Sample& s : samples) {
    // Samples give absolute times while Advance takes a step, hence the difference.
    driver.Advance(s.at - t);
    t = s.at;
    EXPECT_NEAR(Opacity(), s.opacity, 1e-6) << "at " << s.at;
  }
  EXPECT_FALSE(AnimationDriver::Shared()->IsIdle());
  // A forever animation has no end of its own, so the driver can go idle only after this removal.
  view->Layer()->RemoveAllAnimations();
  driver.Advance(0.1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(AnimationDriver::Shared()->IsIdle());
}

TEST_F(AnimationTest, KeyframeAnimationSampledAtChosenTimes) {
  auto k = std::make_shared<KeyframeAnimation>("cornerRadius");
  k->values = {0.0, 10.0, 30.0};
  // Times are fractions of the duration: 0.25 of 2 seconds puts the value 10 at 0.5 seconds. Each
  // curve shapes one stretch between neighbouring values, so three values take two curves.
  k->times = {0, 0.25, 1};
  k->curves = {TimingCurve::Linear(), TimingCurve::EaseIn()};
  k->duration = 2;
  k->keepsEndState = true;
  std::optional<bool> done;
  k->onStop = [&](bool f) { done = f; };
  ASSERT_TRUE(view->Layer()->AddAnimation(k));
  auto radius = [&] { return view->Layer()->PresentationState().cornerRadius; };
  // 1.25 seconds is the fraction 0.625, midway between 0.25 and 1, so the second curve is
  // evaluated at 0.5 over the rise from 10 to 30.
  struct Sample {
    double at;
    double radius;
  } samples[] = {{0.25, 5}, {0.5, 10}, {1.25, 10 + 20 * TimingCurve::EaseIn().Evaluate(0.5)}, {3, 30}};
  double t = 0;
  for (const Sample& s : samples) {
    driver.Advance(s.at - t);
    t = s.at;
    EXPECT_NEAR(radius(), s.radius, 1e-6) << "at " << s.at;
  }
  EXPECT_EQ(done, std::optional<bool>(true));
  EXPECT_EQ(view->Layer()->CornerRadius(), 0);  // the model is untouched
  EXPECT_EQ(radius(), 30);                      // the end state is kept
}

TEST_F(AnimationTest, PropertyAnimationByAndUnknownPaths) {
  view->SetCenter({50, 50});
  // With only by set, the animation runs relative to the model's position: after half the time, 50
  // + 5 and 50 - 10.
  auto by = std::make_shared<PropertyAnimation>("position");
  by->by = Point{10, -20};
  by->duration = 1;
  ASSERT_TRUE(view->Layer()->AddAnimation(by));
  driver.Advance(0.5);
  EXPECT_EQ(view->Layer()->PresentationState().position, (Point{55, 40}));
  EXPECT_FALSE(view->Layer()->AddAnimation(std::make_shared<PropertyAnimation>("wobble")));
  driver.Settle();
}

TEST_F(AnimationTest, TheDriverIdlesWhenNothingMoves) {
  EXPECT_TRUE(AnimationDriver::Shared()->IsIdle());
  EXPECT_EQ(Timer::ActiveCount(), 0u);
  AnimateOptions o = Linear(0.5);
  o.delay = 0.25;
  View::Animate(o, [&] { view->SetFrame(Rect(10, 10, 50, 50)); });
  // The delay counts as activity: the driver is busy and a timer runs before anything has moved.
  EXPECT_FALSE(AnimationDriver::Shared()->IsIdle());
  EXPECT_EQ(Timer::ActiveCount(), 1u);
  // Delay and duration add up to 0.75 seconds, so at 0.5 the animation is only halfway through.
  driver.Advance(0.5);
  EXPECT_FALSE(AnimationDriver::Shared()->IsIdle());
  EXPECT_TRUE(driver.Settle(1));
  EXPECT_TRUE(AnimationDriver::Shared()->IsIdle());
  EXPECT_EQ(Timer::ActiveCount(), 0u);
}

}  // namespace
}  // namespace platform::ui
