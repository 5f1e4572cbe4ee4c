#include "platform/ui/ScrollView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/ui/InputScript.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Journals the delegate's calls; consecutive did-scroll and did-zoom calls
// collapse into one entry so that tables stay readable.
class Journal : public Object, public ScrollViewDelegate {
 public:
  std::vector<std::string> calls;
  std::vector<double> scrollTimes;
  std::shared_ptr<View> zoomView;
  Point lastVelocity, lastTarget, releaseOffset;
  std::function<void(Point*)> adjustTarget;

  void Note(std::string call) {
    if (!calls.empty() && calls.back() == call && (call == "did-scroll" || call == "did-zoom")) return;
    calls.push_back(std::move(call));
  }
  void DidScroll(ScrollView&) override {
    scrollTimes.push_back(AnimationNow());
    Note("did-scroll");
  }
  void WillBeginDragging(ScrollView&) override { Note("will-begin-dragging"); }
  void WillEndDragging(ScrollView& s, Point velocity, Point* target) override {
    lastVelocity = velocity;
    releaseOffset = s.ContentOffset();
    lastTarget = *target;
    if (adjustTarget) adjustTarget(target);
    Note("will-end-dragging");
  }
  void DidEndDragging(ScrollView&, bool decelerate) override {
    Note(decelerate ? "did-end-dragging(decelerate)" : "did-end-dragging");
  }
  void WillBeginDecelerating(ScrollView&) override { Note("will-begin-decelerating"); }
  void DidEndDecelerating(ScrollView&) override { Note("did-end-decelerating"); }
  void DidEndScrollingAnimation(ScrollView&) override { Note("did-end-scrolling-animation"); }
  std::shared_ptr<View> ViewForZooming(ScrollView&) override { return zoomView; }
  void WillBeginZooming(ScrollView&, View*) override { Note("will-begin-zooming"); }
  void DidZoom(ScrollView&) override { Note("did-zoom"); }
  void DidEndZooming(ScrollView&, View*, double) override { Note("did-end-zooming"); }

 protected:
  Journal() = default;
  friend struct platform::ObjectAccess;
};

// Records the touch phases it gets, with their times.
class Content : public View {
 public:
  std::vector<std::pair<std::string, double>> phases;
  // When each phase arrived (held phases keep their event's time).
  void OnTouchesBegan(const TouchList&, const Event&) override { phases.push_back({"began", AnimationNow()}); }
  void OnTouchesMoved(const TouchList&, const Event&) override {
    if (phases.empty() || phases.back().first != "moved") phases.push_back({"moved", AnimationNow()});
  }
  void OnTouchesEnded(const TouchList&, const Event&) override { phases.push_back({"ended", AnimationNow()}); }
  void OnTouchesCancelled(const TouchList&, const Event&) override { phases.push_back({"cancelled", AnimationNow()}); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& p : phases) out.push_back(p.first);
    return out;
  }

 protected:
  Content() = default;
  friend struct platform::ObjectAccess;
};

// Answers MayCancelContentTouches as told.
class Refusing : public ScrollView {
 public:
  bool mayCancel = true;
  bool MayCancelContentTouches(View&) override { return mayCancel; }

 protected:
  Refusing() = default;
  friend struct platform::ObjectAccess;
};

// Answers ShouldDeliverTouchesToContent as told and notes what it was asked.
class Gatekeeping : public ScrollView {
 public:
  bool deliver = true;
  std::vector<std::pair<View*, size_t>> asked;
  bool ShouldDeliverTouchesToContent(const TouchList& touches, const Event&, View& view) override {
    asked.push_back({&view, touches.size()});
    return deliver;
  }

 protected:
  Gatekeeping() = default;
  friend struct platform::ObjectAccess;
};

using Calls = std::vector<std::string>;

class ScrollViewTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    journal = Make<Journal>();
    scroll = ScrollView::Create(Rect(0, 0, 320, 400));
    scroll->SetContentSize(Size{320, 4000});
    scroll->SetDelegate(WeakFrom<ScrollViewDelegate>(journal));
    window->AddChild(scroll);
  }
  void TearDown() override {
    scroll.reset();
    journal.reset();
    UiTest::TearDown();
  }
  double Now() const { return AnimationNow(); }

  std::shared_ptr<Journal> journal;
  std::shared_ptr<ScrollView> scroll;
};

TEST_F(ScrollViewTest, DelegateCallOrderForDragFlingAndPinch) {
  auto zoomed = View::Create(Rect(0, 0, 320, 4000));
  scroll->AddChild(zoomed);
  scroll->SetZoomLimits(0.5, 3);
  struct Case {
    const char* name;
    std::function<void()> act;
    Calls calls;
  } cases[] = {
      {"drag", [&] { driver.Drag({160, 300}, {160, 200}); },
       {"will-begin-dragging", "did-scroll", "will-end-dragging", "did-end-dragging"}},
      {"fling", [&] { driver.Fling({160, 300}, {160, 150}); },
       {"will-begin-dragging", "did-scroll", "will-end-dragging", "did-end-dragging(decelerate)",
        "will-begin-decelerating", "did-scroll", "did-end-decelerating"}},
      {"pinch", [&] {
         journal->zoomView = zoomed;
         driver.Pinch({160, 200}, 100, 200);
       },
       {"will-begin-zooming", "did-zoom", "did-scroll", "did-zoom", "did-scroll", "did-zoom", "did-scroll",
        "did-zoom", "did-scroll", "did-zoom", "did-scroll", "did-zoom", "did-scroll", "did-zoom", "did-scroll",
        "did-zoom", "did-scroll", "did-end-zooming"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal->calls.clear();
    journal->scrollTimes.clear();
    c.act();
    ASSERT_TRUE(driver.Settle(10));
    if (std::string(c.name) == "pinch") {
      // Zooming reports each step; compare the shape, not the step count.
      ASSERT_GE(journal->calls.size(), 4u);
      EXPECT_EQ(journal->calls.front(), "will-begin-zooming");
      EXPECT_EQ(journal->calls.back(), "did-end-zooming");
      for (size_t i = 1; i + 1 < journal->calls.size(); ++i)
        EXPECT_TRUE(journal->calls[i] == (i % 2 ? "did-zoom" : "did-scroll")) << i << journal->calls[i];
    } else {
      EXPECT_EQ(journal->calls, c.calls);
    }
    // At most one DidScroll per tick.
    for (size_t i = 1; i < journal->scrollTimes.size(); ++i)
      EXPECT_GT(journal->scrollTimes[i], journal->scrollTimes[i - 1] + 1e-9);
  }
}

TEST_F(ScrollViewTest, AFingerComingDownStopsADecelerationWhereItIs) {
  // Locked to its axis, a flick still flings along it.
  scroll->SetDirectionalLock(true);
  driver.Fling({160, 300}, {160, 100});
  for (int i = 0; i < 5; ++i) driver.Frame();
  ASSERT_TRUE(scroll->Decelerating());
  journal->calls.clear();
  const int finger = driver.FingerDown({160, 200});
  const Point stopped = scroll->ContentOffset();
  EXPECT_FALSE(scroll->Decelerating());
  // A scroll still pending goes out first.
  ASSERT_FALSE(journal->calls.empty());
  EXPECT_EQ(journal->calls.back(), "did-end-decelerating");
  EXPECT_LE(journal->calls.size(), 2u);
  driver.Advance(0.5);
  EXPECT_EQ(scroll->ContentOffset(), stopped);
  driver.FingerUp(finger);
  ASSERT_TRUE(driver.Settle());
  EXPECT_EQ(scroll->ContentOffset(), stopped);
  // A drag from there begins anew.
  journal->calls.clear();
  driver.Drag({160, 300}, {160, 250});
  ASSERT_FALSE(journal->calls.empty());
  EXPECT_EQ(journal->calls.front(), "will-begin-dragging");
  EXPECT_NEAR(scroll->ContentOffset().y, stopped.y + 50, 1);
}

TEST_F(ScrollViewTest, ADragWhoseStepsComeLateStillRestsBeforeItsLift) {
  // A busy machine: the loop gets to run again only after the drag's whole
  // time has passed, then after every half second. Each step still keeps its
  // gap to the one before, so the finger rests before the lift and the view
  // stops where the finger left it.
  auto script = InputScript::Drag({160, 300}, {160, 100});
  bool done = false;
  script->Start([&] { done = true; });
  for (int i = 0; i < 200 && !done; ++i) {
    platform::Clock::AdvanceFakeTimeForTesting(500'000);
    driver.Advance(0);
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(driver.Settle());
  EXPECT_NEAR(scroll->ContentOffset().y, 200, 1);
  EXPECT_EQ(std::count(journal->calls.begin(), journal->calls.end(), "will-begin-decelerating"), 0);
}

TEST_F(ScrollViewTest, ReleaseTargetUsesTheVelocityOfTheLast50Milliseconds) {
  // Slow for a while, then 12 points a frame for the last four frames. The
  // finger lifts a frame after its last move, so the 50 ms window (with the
  // sample before it as its base) spans three fast moves over four frames:
  // 36 points in 66.7 ms.
  int finger = driver.FingerDown({160, 380});
  double y = 380;
  for (int i = 0; i < 10; ++i) driver.FingerMove(finger, {160, y -= 2});
  for (int i = 0; i < 4; ++i) driver.FingerMove(finger, {160, y -= 12});
  driver.FingerUp(finger);
  const double r = ScrollView::kNormalDeceleration;
  EXPECT_NEAR(journal->lastVelocity.y, 0.54, 0.01);
  EXPECT_EQ(journal->lastVelocity.x, 0);
  EXPECT_NEAR(journal->lastTarget.y, journal->releaseOffset.y + journal->lastVelocity.y * r / (1 - r), 1e-6);
  ASSERT_TRUE(driver.Settle(10));
  EXPECT_NEAR(scroll->ContentOffset().y, journal->lastTarget.y, 1e-9);

  // The fast rate stops sooner; the delegate may move the target.
  scroll->SetDecelerationRate(ScrollView::kFastDeceleration);
  journal->adjustTarget = [](Point* target) { target->y = 1000; };
  driver.Fling({160, 300}, {160, 200});
  const double fast = ScrollView::kFastDeceleration;
  EXPECT_NEAR(journal->lastTarget.y, journal->releaseOffset.y + journal->lastVelocity.y * fast / (1 - fast), 1e-6);
  ASSERT_TRUE(driver.Settle(10));
  EXPECT_EQ(scroll->ContentOffset().y, 1000);
}

TEST_F(ScrollViewTest, PagingBounceAndDirectionalLock) {
  struct Case {
    const char* name;
    bool paging, bounces, lock;
    Point start;
    std::function<void()> act;
    Point during;  // offset before lifting; NaN: not checked
    Point rest;
  } cases[] = {
      {"short drag snaps back", true, true, false, {0, 0}, [&] { driver.Drag({200, 100}, {100, 100}); }, {NAN, NAN}, {0, 0}},
      {"long drag turns a page", true, true, false, {0, 0}, [&] { driver.Drag({300, 100}, {100, 100}); }, {NAN, NAN}, {320, 0}},
      {"flick turns one page only", true, true, false, {320, 0}, [&] { driver.Fling({300, 100}, {40, 100}); }, {NAN, NAN}, {640, 0}},
      {"bounce past the top", false, true, false, {0, 0}, [&] {
         int f = driver.FingerDown({100, 100});
         driver.FingerMove(f, {100, 150});
         driver.FingerMove(f, {100, 200});
         EXPECT_NEAR(scroll->ContentOffset().y, -50, 1e-9);  // half of the 100 points dragged
         driver.FingerUp(f);
       }, {NAN, NAN}, {0, 0}},
      {"no bounce", false, false, false, {0, 0}, [&] {
         int f = driver.FingerDown({100, 100});
         driver.FingerMove(f, {100, 200});
         EXPECT_EQ(scroll->ContentOffset().y, 0);
         driver.FingerUp(f);
       }, {NAN, NAN}, {0, 0}},
      {"lock keeps the drag vertical", false, true, true, {100, 100}, [&] { driver.Drag({200, 300}, {190, 200}); }, {NAN, NAN}, {100, 200}},
      {"no lock follows both axes", false, true, false, {100, 100}, [&] { driver.Drag({200, 300}, {190, 200}); }, {NAN, NAN}, {110, 200}},
  };
  scroll->SetContentSize(Size{960, 4000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scroll->SetPagingEnabled(c.paging);
    scroll->SetBounces(c.bounces);
    scroll->SetDirectionalLock(c.lock);
    scroll->SetContentOffset(c.start);
    c.act();
    ASSERT_TRUE(driver.Settle(10));
    EXPECT_NEAR(scroll->ContentOffset().x, c.rest.x, 1e-6);
    EXPECT_NEAR(scroll->ContentOffset().y, c.rest.y, 1e-6);
  }
}

TEST_F(ScrollViewTest, ZoomStaysWithinItsLimits) {
  auto zoomed = View::Create(Rect(0, 0, 320, 400));
  scroll->AddChild(zoomed);
  scroll->SetContentSize(Size{320, 400});
  journal->zoomView = zoomed;
  struct Case {
    double from, to, expected;
  } cases[] = {{100, 400, 2}, {200, 20, 0.5}, {100, 150, 0.75}};
  scroll->SetZoomLimits(0.5, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    driver.Pinch({160, 200}, c.from, c.to);
    ASSERT_TRUE(driver.Settle());
    EXPECT_NEAR(scroll->ZoomScale(), c.expected, 1e-9);
    EXPECT_NEAR(scroll->ContentSize().width, 320 * c.expected, 1e-6);
    EXPECT_NEAR(zoomed->Frame().x, 0, 1e-9);
  }
  // Without limits apart there is nothing to zoom.
  scroll->SetZoomLimits(1, 1);
  double before = scroll->ZoomScale();
  driver.Pinch({160, 200}, 100, 300);
  EXPECT_EQ(scroll->ZoomScale(), before);

  scroll->SetZoomLimits(1, 4);
  scroll->ZoomToRect(Rect(0, 0, 80, 100), false);
  EXPECT_NEAR(scroll->ZoomScale(), 4, 1e-9);
  EXPECT_EQ(scroll->ContentOffset(), (Point{0, 0}));
  journal->calls.clear();
  scroll->SetZoomScale(2, true);
  ASSERT_TRUE(driver.Settle());
  EXPECT_NEAR(scroll->ZoomScale(), 2, 1e-9);
  EXPECT_EQ(journal->calls.back(), "did-end-scrolling-animation");
}

TEST_F(ScrollViewTest, ContentTouchesAreHeldThenDelivered) {
  auto content = Make<Content>();
  content->SetFrame(Rect(0, 0, 320, 4000));
  scroll->AddChild(content);

  // Held: the touch reaches the content 0.15 s after it came down.
  double down = Now();
  int f = driver.FingerDown({100, 100});
  EXPECT_TRUE(content->phases.empty());
  driver.Advance(0.2);
  ASSERT_EQ(content->Names(), (Calls{"began"}));
  EXPECT_NEAR(content->phases[0].second - down, ScrollView::kContentDelay, 1.0 / 60);
  driver.FingerUp(f);
  EXPECT_EQ(content->Names(), (Calls{"began", "ended"}));

  // A quick tap gets through whole when the finger lifts.
  content->phases.clear();
  driver.Tap(Point{100, 100});
  EXPECT_EQ(content->Names(), (Calls{"began", "ended"}));

  // A pan that starts within the delay leaves the content untouched.
  content->phases.clear();
  driver.Fling({100, 300}, {100, 100});
  EXPECT_TRUE(content->phases.empty());
  ASSERT_TRUE(driver.Settle(10));

  // Not held: at once.
  scroll->SetHoldsContentTouches(false);
  content->phases.clear();
  f = driver.FingerDown({100, 100});
  EXPECT_EQ(content->Names(), (Calls{"began"}));
  driver.FingerUp(f);
}

TEST_F(ScrollViewTest, MayCancelContentTouchesDecidesThePan) {
  for (bool mayCancel : {true, false}) {
    SCOPED_TRACE(mayCancel);
    auto refusing = Make<Refusing>();
    refusing->mayCancel = mayCancel;
    refusing->SetFrame(Rect(0, 0, 320, 400));
    refusing->SetContentSize(Size{320, 4000});
    auto content = Make<Content>();
    content->SetFrame(Rect(0, 0, 320, 4000));
    refusing->AddChild(content);
    window->AddChild(refusing);
    int f = driver.FingerDown({100, 300});
    driver.Advance(0.2);  // the content has the touch
    for (int y = 290; y >= 200; y -= 10) driver.FingerMove(f, {100, double(y)});
    driver.FingerUp(f);
    ASSERT_TRUE(driver.Settle(10));
    if (mayCancel) {
      EXPECT_EQ(content->Names(), (Calls{"began", "cancelled"}));
      EXPECT_GT(refusing->ContentOffset().y, 50);
    } else {
      EXPECT_EQ(content->Names(), (Calls{"began", "moved", "ended"}));
      EXPECT_EQ(refusing->ContentOffset().y, 0);
    }
    refusing->RemoveFromParent();
  }
}

// Refused touches never reach the content, neither their end nor a
// cancellation, while the scroll view still pans; held touches are asked
// about when the hold ends.
TEST_F(ScrollViewTest, ShouldDeliverTouchesToContentGatesTheContent) {
  for (bool holds : {true, false}) {
    for (bool deliver : {true, false}) {
      SCOPED_TRACE(testing::Message() << "holds " << holds << " deliver " << deliver);
      auto gate = Make<Gatekeeping>();
      gate->deliver = deliver;
      gate->SetHoldsContentTouches(holds);
      gate->SetFrame(Rect(0, 0, 320, 400));
      gate->SetContentSize(Size{320, 4000});
      auto content = Make<Content>();
      content->SetFrame(Rect(0, 0, 320, 4000));
      gate->AddChild(content);
      window->AddChild(gate);

      int f = driver.FingerDown({100, 100});
      EXPECT_EQ(gate->asked.size(), holds ? 0u : 1u);
      driver.Advance(0.2);
      driver.FingerUp(f);
      ASSERT_EQ(gate->asked.size(), 1u);
      EXPECT_EQ(gate->asked[0].first, content.get());
      EXPECT_EQ(gate->asked[0].second, 1u);
      EXPECT_EQ(content->Names(), deliver ? (Calls{"began", "ended"}) : Calls{});

      // A drag still scrolls; the content hears nothing of it when refused.
      content->phases.clear();
      f = driver.FingerDown({100, 300});
      driver.Advance(0.2);
      for (int y = 290; y >= 200; y -= 10) driver.FingerMove(f, {100, double(y)});
      driver.FingerUp(f);
      ASSERT_TRUE(driver.Settle(10));
      EXPECT_GT(gate->ContentOffset().y, 50);
      EXPECT_EQ(content->Names(), deliver ? (Calls{"began", "cancelled"}) : Calls{});
      gate->RemoveFromParent();
    }
  }
}

TEST_F(ScrollViewTest, AnimatedOffsetsRevealAndScrollToTop) {
  scroll->SetContentOffset({0, 500}, true);
  driver.Frame();
  driver.Frame();
  EXPECT_GT(scroll->ContentOffset().y, 0);
  EXPECT_LT(scroll->ContentOffset().y, 500);
  ASSERT_TRUE(driver.Settle());
  EXPECT_EQ(scroll->ContentOffset().y, 500);
  EXPECT_EQ(journal->calls.back(), "did-end-scrolling-animation");

  struct Case {
    Rect reveal;
    double expected;
  } cases[] = {{Rect(0, 600, 10, 10), 500}, {Rect(0, 950, 10, 100), 650}, {Rect(0, 100, 10, 10), 100}, {Rect(0, 3990, 10, 50), 3600}};
  for (const Case& c : cases) {
    scroll->RevealRect(c.reveal, false);
    EXPECT_EQ(scroll->ContentOffset().y, c.expected) << c.reveal.y;
  }
  EXPECT_TRUE(scroll->ScrollToTop());
  EXPECT_EQ(scroll->ContentOffset().y, 0);
}

// Offsets set several times within one tick reach the delegate as one
// did-scroll, after the tick, with the last offset in place.
TEST_F(ScrollViewTest, DidScrollReachesTheDelegateAtMostOncePerTick) {
  struct Tick {
    std::vector<double> offsets;
    size_t callsAfter;
  } ticks[] = {{{10, 20, 30}, 1}, {{40}, 2}, {{}, 2}, {{50, 60}, 3}};
  for (const Tick& tick : ticks) {
    size_t before = journal->scrollTimes.size();
    for (double y : tick.offsets) scroll->SetContentOffset({0, y}, false);
    EXPECT_EQ(journal->scrollTimes.size(), before);  // nothing before the tick ends
    driver.Frame();
    EXPECT_EQ(journal->scrollTimes.size(), tick.callsAfter);
  }
  EXPECT_EQ(scroll->ContentOffset().y, 60);
}

}  // namespace
}  // namespace platform::ui
