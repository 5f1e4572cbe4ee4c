/*
 * Drives simulated fingers and shakes through the application and its windows, and checks which
 * view or window receives them, in what order and at what coordinates. Recording subclasses of
 * View and Window append short text lines to one shared log, so a test scripts its input through
 * the driver and then compares the log with the expected lines. A line that is missing, extra or
 * out of order therefore fails the test. Loops over cases clear the log and undo their changes to
 * the views or windows, because the passes share one fixture window.
 */
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/PanGesture.h"
#include "platform/ui/TapGesture.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Records the touch phases it receives as "name:phase" lines.
class Recorder : public View {
 public:
  // Borrowed, not owned, and used without a null check, so it must be set before the first event
  // arrives.
  std::vector<std::string>* log = nullptr;
  std::string name;
  bool focusable = false;
  void OnTouchesBegan(const TouchList& t, const Event&) override { Note("began", t); }
  void OnTouchesMoved(const TouchList& t, const Event&) override { Note("moved", t); }
  void OnTouchesEnded(const TouchList& t, const Event&) override { Note("ended", t); }
  void OnTouchesCancelled(const TouchList& t, const Event&) override { Note("cancelled", t); }
  void OnMotion(const Event&) override { log->push_back(name + ":motion"); }
  // False until a test sets focusable, so a plain recorder refuses focus.
  bool CanTakeFocus() const override { return focusable; }

 protected:
  Recorder() = default;
  friend struct platform::ObjectAccess;

 private:
  // Adds one line per touch in the list, not one per call, so two fingers reported together would
  // give two lines.
  void Note(const char* phase, const TouchList& touches) {
    for (size_t i = 0; i < touches.size(); ++i) log->push_back(name + ":" + phase);
  }
};

class WindowTest : public UiTest {
 protected:
  // The frame is in the parent's coordinates, or the window's when no parent is given. Order
  // matters to callers: where siblings overlap, the one added later is in front and is hit first,
  // which is why tests add the large "back" view before the others.
  std::shared_ptr<Recorder> AddRecorder(const std::string& name, const Rect& frame,
                                        std::shared_ptr<View> parent = nullptr) {
    auto r = Make<Recorder>();
    r->log = &log;
    r->name = name;
    r->SetFrame(frame);
    (parent ? parent : std::static_pointer_cast<View>(window))->AddChild(r);
    return r;
  }
  std::vector<std::string> log;
};

using Lines = std::vector<std::string>;

TEST_F(WindowTest, TouchesGoToTheViewHitAtTouchDownAndStayBoundAfterLeavingIt) {
  // Covers both (20, 20) and (200, 300), so a move sent to whatever lies under the finger would
  // show up as "back:moved".
  auto back = AddRecorder("back", Rect(0, 0, 320, 568));
  auto a = AddRecorder("a", Rect(10, 10, 50, 50));
  int f = driver.FingerDown({20, 20});
  driver.FingerMove(f, {200, 300});  // far outside a
  driver.FingerUp(f);
  EXPECT_EQ(log, (Lines{"a:began", "a:moved", "a:ended"}));
}

TEST_F(WindowTest, HiddenNonInteractiveAndOutOfBoundsChildrenAreSkipped) {
  struct Case {
    const char* name;
    std::function<void(View& parent, View& child)> setup;
    // In display coordinates. (25, 25) lies inside all three views; (75, 75) lies inside the
    // child's frame and inside back, but outside the 60 x 60 parent.
    Point at;
    const char* receiver;
  } cases[] = {
      {"visible child", [](View&, View&) {}, {25, 25}, "child"},
      {"hidden child", [](View&, View& c) { c.SetHidden(true); }, {25, 25}, "parent"},
      {"non-interactive child", [](View&, View& c) { c.SetInteractive(false); }, {25, 25}, "parent"},
      {"child outside its parent", [](View&, View&) {}, {75, 75}, "back"},
      {"non-interactive parent hides its child", [](View& p, View&) { p.SetInteractive(false); }, {25, 25}, "back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto back = AddRecorder("back", Rect(0, 0, 320, 568));
    auto parent = AddRecorder("parent", Rect(0, 0, 60, 60));
    // Reaches from 20 to 100 in its parent, 40 beyond the parent's edge. A point on that overhang
    // must not find the child, since the parent does not contain it.
    auto child = AddRecorder("child", Rect(20, 20, 80, 80), parent);
    c.setup(*parent, *child);
    driver.Tap(c.at);
    EXPECT_EQ(log, (Lines{std::string(c.receiver) + ":began", std::string(c.receiver) + ":ended"}));
    // The child leaves with its parent. Fresh views are made in the next pass, so a flag set by
    // one case cannot affect another.
    back->RemoveFromParent();
    parent->RemoveFromParent();
  }
}

class Redirecting : public View {
 public:
  std::shared_ptr<View> target;
  // Keeps the base class's decision on whether the point hits this view, and replaces only the
  // answer. A point outside still gives null, so views elsewhere in the window can be found.
  std::shared_ptr<View> HitTest(Point p, const Event* event) override {
    return View::HitTest(p, event) ? target : nullptr;
  }

 protected:
  Redirecting() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(WindowTest, AnOverridingHitTestIsHonoured) {
  // Far from the tap at (50, 50), so only the override can bring the touch here.
  auto target = AddRecorder("target", Rect(200, 200, 10, 10));
  auto redirect = Make<Redirecting>();
  redirect->SetFrame(Rect(0, 0, 100, 100));
  redirect->target = target;
  window->AddChild(redirect);
  driver.Tap({50, 50});
  EXPECT_EQ(log, (Lines{"target:began", "target:ended"}));
}

TEST_F(WindowTest, RecognitionCancelsTheViewsTouchesUnlessToldNotTo) {
  for (bool cancels : {true, false}) {
    SCOPED_TRACE(cancels ? "cancels" : "keeps");
    log.clear();
    auto v = AddRecorder("v", Rect(0, 0, 200, 200));
    auto pan = PanGesture::Create();
    pan->SetCancelsViewTouches(cancels);
    v->AddGesture(pan);
    int f = driver.FingerDown({50, 50});
    driver.FingerMove(f, {53, 50});   // under the threshold
    driver.FingerMove(f, {80, 50});   // the pan begins
    driver.FingerMove(f, {100, 50});
    driver.FingerUp(f);
    if (cancels) {
      // The move to 80 makes the pan begin, and the view gets a cancel in place of that move. The
      // cancel is the last it hears of this touch: neither the move to 100 nor the lift reaches
      // it.
      EXPECT_EQ(log, (Lines{"v:began", "v:moved", "v:cancelled"}));
    } else {
      EXPECT_EQ(log, (Lines{"v:began", "v:moved", "v:moved", "v:moved", "v:ended"}));
    }
    v->RemoveFromParent();
  }
}

TEST_F(WindowTest, HoldsTouchEndDelaysTheEndWhileAGestureMayStillRecognise) {
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "holds" : "lets go");
    log.clear();
    auto v = AddRecorder("v", Rect(0, 0, 200, 200));
    auto twice = TapGesture::Create(2);
    twice->SetHoldsTouchEnd(holds);
    v->AddGesture(twice);
    driver.Tap({50, 50});
    if (holds) {
      // After one tap the double tap may still succeed, so the view's end is held back. It is
      // delivered once the gesture has failed, which the advance of 0.4 brings about.
      EXPECT_EQ(log, (Lines{"v:began"}));
      driver.Advance(0.4);  // no second tap: the gesture fails
    }
    EXPECT_EQ(log, (Lines{"v:began", "v:ended"}));
    // Holds in both passes for different reasons. With holding, the gesture has failed and
    // returned to its starting state; without it, no time has been advanced and it is still
    // waiting for a second tap.
    EXPECT_EQ(twice->State(), GestureState::kPossible);
    v->RemoveFromParent();
  }
}

// Notes each phase with the touch's position in its own space
// ("name:phase x,y"); on its first move it notes the position, makes the
// change it was given, and notes the position again.
class PlacedRecorder : public View {
 public:
  std::vector<std::string>* log = nullptr;
  std::string name;
  std::function<void()> onFirstMove;
  std::function<void()> onEnd;
  void OnTouchesBegan(const TouchList& t, const Event&) override { Note("began", t); }
  void OnTouchesMoved(const TouchList& t, const Event&) override {
    Note("moved", t);
    if (!onFirstMove) return;
    // Taken out of the member before it runs, so the change happens once per arming. The explicit
    // null is needed because a moved-from std::function is left in an unspecified state.
    auto change = std::move(onFirstMove);
    onFirstMove = nullptr;
    change();
    // Uses the same touch list as the note before the change, so a different position can only
    // come from converting the touch again through the changed views.
    Note("changed", t);
  }
  void OnTouchesEnded(const TouchList& t, const Event&) override {
    Note("ended", t);
    if (onEnd) onEnd();
  }

 protected:
  PlacedRecorder() = default;
  friend struct platform::ObjectAccess;

 private:
  void Note(const char* phase, const TouchList& touches) {
    for (const auto& touch : touches) {
      // Asked for at the time of the note, never stored, so the line reflects the view's placement
      // at that moment.
      const Point p = touch->Position(this);
      char at[64];
      snprintf(at, sizeof at, " %g,%g", p.x, p.y);
      log->push_back(name + ":" + phase + at);
    }
  }
};

class PlacedTouchTest : public WindowTest {
 public:
  std::shared_ptr<PlacedRecorder> a, b, t;

 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // With the window's origin at the display's origin, window and display coordinates agree, and
    // the expected positions reduce to sums of frame origins.
    window->SetFrame(Rect(0, 0, 320, 568));
    a = Placed("a", Rect(20, 30, 200, 300), window);
    b = Placed("b", Rect(100, 200, 200, 300), window);
    // Its origin on the display is (20 + 10, 30 + 10) = (30, 40). Fingers at (50, 60), (60, 70)
    // and (80, 90) all land on it and stay clear of b, which starts at (100, 200).
    t = Placed("t", Rect(10, 10, 100, 100), a);
  }
  void TearDown() override {
    a = b = t = nullptr;
    WindowTest::TearDown();
  }
  std::shared_ptr<PlacedRecorder> Placed(const std::string& name, const Rect& frame, std::shared_ptr<View> parent) {
    auto r = Make<PlacedRecorder>();
    r->log = &log;
    r->name = name;
    r->SetFrame(frame);
    parent->AddChild(r);
    return r;
  }
};

// Views keep their transforms between events: a handler changing any part
// of the way from the display to the view is seen at once, in the same
// event and the next. t sits at (30, 40) of the display; the finger goes
// down at (50, 60), moves to (60, 70), where t's handler makes the change,
// then to (80, 90). Positions worked out by hand.
TEST_F(PlacedTouchTest, PositionsFollowAHandlersChangeInTheSameEventAndTheNext) {
  struct Case {
    const char* name;
    std::function<void(PlacedTouchTest&)> change;
    // The finger is at (60, 70), then (80, 90). Scaling t by 2 halves distances from its centre
    // (50, 50), so 30 becomes 50 + (30 - 50) / 2 = 40. Moving the layer of a to (100, 200) places
    // its centre there; at 200 x 300 its origin becomes (0, 50), that of t (10, 60), and the touch
    // reads 50,10. Scaling the window about (160, 284) turns (60, 70) into (110, 177), which is
    // 80,137 in t.
    Lines after;  // what t notes once changed, and at the next move
  } cases[] = {
      {"the view moved", [](PlacedTouchTest& w) { w.t->SetFrame(Rect(20, 20, 100, 100)); },
       {"t:changed 20,20", "t:moved 40,40"}},
      {"the view scaled about its centre", [](PlacedTouchTest& w) { w.t->SetTransform(AffineTransform::MakeScale(2, 2)); },
       {"t:changed 40,40", "t:moved 50,50"}},
      {"its parent moved", [](PlacedTouchTest& w) { w.a->SetFrame(Rect(0, 0, 200, 300)); },
       {"t:changed 50,60", "t:moved 70,80"}},
      {"its parent scrolled", [](PlacedTouchTest& w) { w.a->SetBounds(Rect(5, 5, 200, 300)); },
       {"t:changed 35,35", "t:moved 55,55"}},
      {"its parent's layer moved", [](PlacedTouchTest& w) { w.a->Layer()->SetPosition({100, 200}); },
       {"t:changed 50,10", "t:moved 70,30"}},
      {"re-parented", [](PlacedTouchTest& w) { w.b->AddChild(w.t); }, {"t:changed -50,-140", "t:moved -30,-120"}},
      {"the window moved", [](PlacedTouchTest& w) { w.window->SetFrame(Rect(0, 50, 320, 568)); },
       {"t:changed 30,-20", "t:moved 50,0"}},
      {"the window scaled about its centre",
       [](PlacedTouchTest& w) { w.window->SetTransform(AffineTransform::MakeScale(2, 2)); },
       {"t:changed 80,137", "t:moved 90,147"}},
      // Out of the window: display points are taken as they are.
      {"its parent taken from a translated window",
       [](PlacedTouchTest& w) {
         // Neither this translation nor the origin of a, (20, 30), counts once a has left the
         // window. Only the offset of t within a remains: 60 - 10 = 50 and 70 - 10 = 60.
         w.window->SetTransform(AffineTransform::MakeTranslation(7, 9));
         w.a->RemoveFromParent();
       },
       {"t:changed 50,60", "t:moved 70,80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case did to the window. The transform is cleared first so that the
    // frame is set on an untransformed window.
    window->SetTransform({});
    window->SetFrame(Rect(0, 0, 320, 568));
    log.clear();
    // Armed again in each pass, because the handler is used up by the first move.
    t->onFirstMove = [this, &c] { c.change(*this); };
    const int f = driver.FingerDown({50, 60});
    driver.FingerMove(f, {60, 70});
    driver.FingerMove(f, {80, 90});
    Lines expected{"t:began 20,20", "t:moved 30,30"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    // Compared before the lift, so the log holds no "ended" line yet.
    EXPECT_EQ(log, expected);
    driver.FingerUp(f);
    // Back where they were.
    for (const auto& v : {a, b}) v->RemoveFromParent();
    // Setting the frame also undoes a layer position changed directly, and setting the bounds
    // brings a scrolled origin back to zero.
    a->SetTransform({});
    a->SetFrame(Rect(20, 30, 200, 300));
    a->SetBounds(Rect(0, 0, 200, 300));
    t->SetTransform({});
    t->SetFrame(Rect(10, 10, 100, 100));
    // Adding a before b restores their original stacking; t then returns to a, which matters after
    // the case that moved it into b.
    window->AddChild(a);
    window->AddChild(b);
    a->AddChild(t);
  }
}

// A view its handler moved at a lift is found, and placed, at its new place
// by the next finger; its old place is its parent's again.
TEST_F(PlacedTouchTest, TheNextFingerFindsAViewMovedBetweenTwoTouches) {
  t->onEnd = [this] {
    t->onEnd = nullptr;
    t->SetFrame(Rect(100, 50, 100, 100));
  };
  driver.Tap({50, 60});
  // The lift moved t to (100, 50) in a, which is (120, 80) on the display, so this tap reads
  // 30,20. The third tap is at the old place, now bare, and reads 30,30 in a, whose origin is (20,
  // 30).
  driver.Tap({150, 100});
  driver.Tap({50, 60});
  EXPECT_EQ(log, (Lines{"t:began 20,20", "t:ended 20,20", "t:began 30,20", "t:ended 30,20", "a:began 30,30",
                        "a:ended 30,30"}));
}

class CountingApplication : public Application {
 public:
  int touchEvents = 0;
  int motionEvents = 0;
  // Counts first, then forwards to the base class so that normal delivery goes on. Whatever is not
  // motion counts as touch.
  void SendEvent(Event& event) override {
    (event.Type() == EventType::kMotion ? motionEvents : touchEvents)++;
    Application::SendEvent(event);
  }

 protected:
  CountingApplication() = default;
  friend struct platform::ObjectAccess;
};

TEST(WindowSendEventTest, AnOverridingSendEventSeesEveryEvent) {
  testing_support::ui::TestEnvironment env;
  {
    // Must come before the first call to Shared(), which has to create this class: the
    // static_pointer_cast below does not check the type.
    Application::SetFactory([] { return Make<CountingApplication>(); });
    auto app = std::static_pointer_cast<CountingApplication>(Application::Shared());
    auto window = Window::Create();
    window->MakeMain();
    testing_support::ui::Driver driver(env);
    driver.Tap({10, 10}, 2);
    driver.Drag({10, 10}, {100, 10});
    driver.Shake();
    // The double tap makes 4 touch events, two downs and two ups, and the drag accounts for the
    // other 17. The shake is counted apart, as motion.
    EXPECT_EQ(app->touchEvents, 4 + 2 + 15);
    EXPECT_EQ(app->motionEvents, 1);
  }
  EXPECT_EQ(env.TearDown(), "");
}

TEST_F(WindowTest, FocusMovesBetweenRespondersAndMotionGoesToTheFocusedOne) {
  auto a = AddRecorder("a", Rect(0, 0, 10, 10));
  auto b = AddRecorder("b", Rect(10, 0, 10, 10));
  auto plain = AddRecorder("plain", Rect(20, 0, 10, 10));
  a->focusable = b->focusable = true;
  EXPECT_TRUE(a->TakeFocus());
  EXPECT_TRUE(a->HasFocus());
  driver.Shake();
  EXPECT_TRUE(b->TakeFocus());
  EXPECT_FALSE(a->HasFocus());
  // The refusal must also leave the focus where it was, on b, as the next check shows.
  EXPECT_FALSE(plain->TakeFocus());
  EXPECT_EQ(window->FocusedResponder(), b);
  driver.Shake();
  b->RemoveFromParent();  // focus does not stay with a view that left
  EXPECT_EQ(window->FocusedResponder(), nullptr);
  EXPECT_EQ(log, (Lines{"a:motion", "b:motion"}));
}

// Notes "name" for each event with a new touch that reaches it.
class NamedWindow : public Window {
 public:
  std::vector<std::string>* log = nullptr;
  std::string name;
  // Notes the name before forwarding, so a window's line comes ahead of its views' lines. The
  // break keeps it to one line per event, however many new touches the event carries.
  void SendEvent(Event& event) override {
    for (const auto& t : event.AllTouches())
      if (t->Phase() == TouchPhase::kBegan) {
        log->push_back(name);
        break;
      }
    Window::SendEvent(event);
  }

 protected:
  NamedWindow() = default;
  friend struct platform::ObjectAccess;
};

// Notes "name x,y" for each touch beginning on it, in its own coordinates.
class PlaceRecorder : public View {
 public:
  std::vector<std::string>* log = nullptr;
  std::string name;
  void OnTouchesBegan(const TouchList& touches, const Event&) override {
    for (const auto& t : touches) {
      Point p = t->Position(this);
      // The cast drops any fraction; the points used with this class are whole numbers.
      log->push_back(name + " " + std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
    }
  }

 protected:
  PlaceRecorder() = default;
  friend struct platform::ObjectAccess;
};

TEST_F(WindowTest, WindowsStackByLevelThenByWhenShown) {
  // "name+level" shows a window at that level, "name-" hides it, "name=level"
  // sets its level; "main" is the fixture's window, shown at level 0.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    Lines bottomToTop;
  };
  const Case cases[] = {
      {"equal levels keep the order shown", {"a+0", "b+0"}, {"main", "a", "b"}},
      {"a higher level stays above windows shown later", {"alert+2", "b+0", "c+1"}, {"main", "b", "c", "alert"}},
      {"a lower level goes below earlier windows", {"low+-1", "lower+-2"}, {"lower", "low", "main"}},
      {"levels need not be whole", {"a+0.5", "b+0.25"}, {"main", "b", "a"}},
      {"a new level restacks a shown window", {"a+1", "b+0", "a=-1"}, {"a", "main", "b"}},
      {"a hidden window keeps its level and shows above its peers",
       {"a+1", "b+1", "a-", "a=1", "c+1", "a+1"},
       {"main", "b", "c", "a"}},
      {"a level set before showing counts", {"a=3", "a+3", "b+2"}, {"main", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::shared_ptr<Window>> made{{"main", window}};
    for (const std::string& step : c.steps) {
      // The first of the three signs splits the step, so "low+-1" gives the name "low", the action
      // '+' and the level "-1", while "a-" leaves an empty level and means hide.
      size_t at = step.find_first_of("+-=");
      std::string name = step.substr(0, at);
      // A new name yields a null entry that is filled at once. Later steps with that name reach
      // the same window, which lets a case hide a window, change its level and show it again.
      auto& w = made[name];
      if (!w) w = Window::Create();
      std::string level = step.substr(at + 1);
      if (step[at] == '-' && level.empty()) {
        w->Hide();
        continue;
      }
      // The level is set before showing, so a new window enters the stack at its proper place.
      w->SetLevel(std::stod(level));
      if (step[at] == '+') w->Show();
    }
    // Turns the application's list back into names by comparing pointers; a window that is not in
    // the map adds nothing.
    Lines order;
    for (const auto& w : Application::Shared()->Windows())
      for (const auto& [name, m] : made)
        if (m == w) order.push_back(name);
    EXPECT_EQ(order, c.bottomToTop);
    // Leaves only the fixture's window shown, as the next case expects.
    for (auto& [name, w] : made)
      if (w != window) w->Hide();
  }
}

TEST_F(WindowTest, ANewTouchGoesToTheTopmostVisibleWindowContainingIt) {
  window->Hide();
  auto add = [&](const std::string& name, const Rect& frame, double level) {
    auto w = Make<NamedWindow>();
    w->log = &log;
    w->name = name;
    w->SetFrame(frame);
    w->SetLevel(level);
    auto v = Make<PlaceRecorder>();
    v->log = &log;
    v->name = name + "View";
    // The view is given no frame here, so the expected "View" lines rely on the window to size its
    // root view.
    w->SetRootView(v);
    w->Show();
    return w;
  };
  // Display 320 x 568. The alert is shown before the sheet but stacks above
  // it; the veil is topmost but hidden.
  auto home = add("main", Rect(0, 0, 320, 400), 0);
  // Makes it the fallback for a touch outside every window. It is only 400 high, so (10, 500)
  // falls below it: the window notes the touch but its root view does not.
  home->MakeMain();
  auto alert = add("alert", Rect(60, 200, 200, 100), 2);
  auto sheet = add("sheet", Rect(0, 150, 320, 200), 1);
  auto veil = add("veil", Rect(0, 0, 320, 568), 3);
  // It covers the whole display at the highest level, so it would take every touch if hidden
  // windows were not passed over. It is hidden as a view after being shown, not withdrawn with
  // Hide().
  veil->SetHidden(true);
  struct Case {
    const char* name;
    std::vector<Point> fingers;  // down together, in one event
    Lines expected;
  };
  const Case cases[] = {
      {"inside the alert, over the sheet and main", {{100, 250}}, {"alert", "alertView 40,50"}},
      {"outside the alert, inside the sheet", {{10, 160}}, {"sheet", "sheetView 10,10"}},
      {"outside the alert and sheet, inside main", {{10, 10}}, {"main", "mainView 10,10"}},
      // Outside every window: the main window, where nothing is hit.
      {"outside every window", {{10, 500}}, {"main"}},
      {"two fingers in two windows each reach their own",
       {{100, 250}, {10, 10}},
       {"alert", "alertView 40,50", "main", "mainView 10,10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    driver.FingersUp(driver.FingersDown(c.fingers));
    EXPECT_EQ(log, c.expected);
  }
  // A touch stays with its window after moving out of it.
  log.clear();
  int f = driver.FingerDown({100, 250});
  driver.FingerMove(f, {10, 10});
  driver.FingerUp(f);
  // Starts where the first finger ended and goes to main, so the tie to the alert belonged to that
  // touch and not to the place or to later touches.
  int g = driver.FingerDown({10, 10});
  driver.FingerUp(g);
  EXPECT_EQ(log, (Lines{"alert", "alertView 40,50", "main", "mainView 10,10"}));
  for (const auto& w : {home, alert, sheet, veil}) w->Hide();
}

}  // namespace
}  // namespace platform::ui
