// The virtual mouse pad driven by real touches on the fake clock: clicks,
// double clicks, secondary clicks, the long-press ring and drag mode,
// moves with acceleration, two fingers, cancels, the title bar and the
// close box, and its drawing against the same picture drawn with Cairo.
#include "clientlib/ZRMousePadView.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/ui/InputScript.h"
#include "tests/platform/ui/UiTest.h"

namespace talvo {
namespace {

using platform::Point;
using platform::Rect;

double WallNow() { return static_cast<double>(platform::Clock::WallMicros()) / 1e6; }

// Writes each request as one line; moves with one decimal.
class RecordingPadDelegate final : public ZRMousePadViewDelegate {
 public:
  void OnMousePadViewDidMouseMoveBy(ZRMousePadView&, Point d, int32_t button, double t) override {
    char line[96];
    std::snprintf(line, sizeof line, "move %.1f,%.1f b%d", d.x, d.y, button);
    lines.push_back(line);
    times.push_back(t);
  }
  void OnMousePadViewDidButtonDown(ZRMousePadView&, int32_t button, double t) override {
    lines.push_back("down " + std::to_string(button));
    times.push_back(t);
  }
  void OnMousePadViewDidButtonUp(ZRMousePadView&, int32_t button, double t) override {
    lines.push_back("up " + std::to_string(button));
    times.push_back(t);
  }
  void OnMousePadViewDidMouseScrollBy(ZRMousePadView&, Point, double) override { lines.push_back("scroll"); }
  void OnMousePadViewDidHide(ZRMousePadView&) override { lines.push_back("hide"); }
  void OnMousePadViewSetLongPressProgress(ZRMousePadView&, float p) override { progress.push_back(p); }
  void OnMousePadViewSetDragMode(ZRMousePadView&, bool on) override { lines.push_back(on ? "drag on" : "drag off"); }

  std::vector<std::string> lines;
  std::vector<double> times;
  std::vector<float> progress;
};

using Lines = std::vector<std::string>;

class MousePadTest : public platform::ui::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    window->Show();
    pad = ZRMousePadView::Create(Rect(20, 100, 200, 160));
    pad->SetMovingBounds(root->Bounds());
    delegate = std::make_shared<RecordingPadDelegate>();
    pad->SetDelegate(delegate);
    root->AddChild(pad);
    driver.Frame();
  }
  void TearDown() override {
    driver.Settle();
    pad.reset();
    root.reset();
    UiTest::TearDown();
  }
  // A display point on the pad's surface, x and y in the pad's coordinates.
  Point At(double x, double y) const { return driver.ToDisplay(*pad, {x, y}); }
  Lines Take() {
    Lines out = std::move(delegate->lines);
    delegate->lines.clear();
    delegate->times.clear();
    return out;
  }
  // Finger down, held for seconds (frames pass), up.
  void Press(Point p, double seconds) {
    const int f = driver.FingerDown(p);
    driver.Advance(seconds - testing_support::ui::Driver::kFrame);
    driver.FingerUp(f);
  }

  std::shared_ptr<platform::ui::View> root;
  std::shared_ptr<ZRMousePadView> pad;
  std::shared_ptr<RecordingPadDelegate> delegate;
};

TEST_F(MousePadTest, QuickTapsClickAndFollowingOnesCarryTheDoubleClickMark) {
  const double down = WallNow();
  const int f = driver.FingerDown(At(100, 90));
  driver.Advance(0.05);
  const double up = WallNow();
  driver.FingerUp(f);
  ASSERT_EQ(delegate->lines, (Lines{"down 1", "up 1", "drag off"}));
  EXPECT_DOUBLE_EQ(delegate->times[0], down);
  EXPECT_DOUBLE_EQ(delegate->times[1], up);
  Take();
  // Lifted within 0.5 s of the last click's lift: code 5, twice; after a
  // pause of 0.5 s: code 1 again.
  struct Case {
    double pause;
    int code;
  } cases[] = {{0.2, 5}, {0.2, 5}, {0.6, 1}, {0.3, 5}};
  for (const Case& c : cases) {
    driver.Advance(c.pause);
    Press(At(100, 90), 0.05);
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(Take(), (Lines{"down " + code, "up " + code, "drag off"})) << "after " << c.pause;
  }
}

TEST_F(MousePadTest, SecondaryClicksAndPressesHeldTooLong) {
  struct Case {
    const char* name;
    int fingers;
    double seconds;
    Lines expected;
  } cases[] = {
      {"two-finger tap", 2, 0.1, {"down 2", "up 2", "drag off"}},
      // The ring starts at 0.3 s and fills in 25 ticks of 0.02 s.
      {"ring completed, lifted before 1.0 s", 1, 0.98, {"drag on", "down 2", "up 2", "drag off"}},
      {"held past 1.0 s", 1, 1.02, {"drag on", "drag off"}},
      {"held 0.5 s", 1, 0.5, {"down 1", "up 1", "drag off"}},
  };
  for (const Case& c : cases) {
    driver.Advance(1);  // no double-click mark
    Take();
    std::vector<int> fingers = c.fingers == 2 ? driver.FingersDown({At(80, 90), At(120, 90)})
                                              : std::vector<int>{driver.FingerDown(At(100, 90))};
    driver.Advance(c.seconds - testing_support::ui::Driver::kFrame);
    driver.FingersUp(fingers);
    EXPECT_EQ(Take(), c.expected) << c.name;
  }
}

TEST_F(MousePadTest, TheRingFillsInTwentyFiveTicksAndStopsWhenTheFingerWanders) {
  const int f = driver.FingerDown(At(100, 90));  // one frame passes
  driver.Advance(0.3 - testing_support::ui::Driver::kFrame + 0.005);
  EXPECT_EQ(pad->LongPressProgress(), 0.f);
  delegate->progress.clear();
  driver.Advance(24 * 0.02);
  EXPECT_LT(pad->LongPressProgress(), 1.f);
  driver.Advance(0.02);
  EXPECT_EQ(pad->LongPressProgress(), 1.f);
  EXPECT_EQ(delegate->progress.size(), 25u);
  EXPECT_EQ(Take(), (Lines{"drag on"}));
  // The ring empties 0.2 s later.
  driver.Advance(0.21);
  EXPECT_EQ(pad->LongPressProgress(), 0.f);
  driver.FingerUp(f);
  Take();
  // A finger that moves 20 points away stops the ring at once.
  driver.Advance(1);
  const int g = driver.FingerDown(At(100, 90));
  driver.Advance(0.4);
  EXPECT_GT(pad->LongPressProgress(), 0.f);
  driver.FingerMove(g, At(100, 115));
  driver.Advance(0.03);
  EXPECT_EQ(pad->LongPressProgress(), 0.f);
  driver.FingerUp(g);
}

TEST_F(MousePadTest, MovesStartFivePointsFromTheBaseAndAreAccelerated) {
  // Speeds measured on the touches' own times: 5 points in 0.1 s is factor
  // 1, 10 in 0.1 s (100 points/s) 1.21, 50 in 0.05 s (1000 points/s) 3.17.
  struct Case {
    double distance;
    double seconds;
    double factor;
  } cases[] = {{5, 0.1, 1.0}, {10, 0.1, 1.21}, {50, 0.05, 3.17}};
  for (const Case& c : cases) {
    driver.Advance(1);
    Take();
    const int f = driver.FingerDown(At(50, 90));
    driver.FingerMove(f, At(54, 90));  // under 5 points: nothing
    EXPECT_TRUE(delegate->lines.empty());
    driver.FingerMove(f, At(56, 90));  // 6 points: moving, no move sent
    EXPECT_TRUE(delegate->lines.empty());
    driver.Advance(c.seconds - testing_support::ui::Driver::kFrame);
    driver.FingerMove(f, At(56 + c.distance, 90));
    ASSERT_EQ(delegate->lines.size(), 1u) << c.distance;
    float dx = 0, dy = 0;
    int button = -1;
    ASSERT_EQ(std::sscanf(delegate->lines[0].c_str(), "move %f,%f b%d", &dx, &dy, &button), 3);
    EXPECT_NEAR(dx / c.distance, c.factor, 0.01) << c.distance;
    EXPECT_EQ(dy, 0.f);
    EXPECT_EQ(button, 0);
    driver.FingerUp(f);
    EXPECT_EQ(delegate->lines, (Lines{delegate->lines[0], "drag off"})) << "a move gesture does not click";
  }
  struct Speed {
    double pointsPerSecond;
    float factor;
  } speeds[] = {{10, 1}, {77, 1}, {100, 1.2144f}, {1000, 3.1716f}};
  for (const Speed& s : speeds) EXPECT_NEAR(ZRMousePadView::MoveFactor(s.pointsPerSecond), s.factor, 1e-3);
}

TEST_F(MousePadTest, AMoveAtTheBaseTimeSendsNothingAndKeepsTheBasePosition) {
  platform::ui::TouchFingers fingers;
  fingers.Send({{1, platform::ui::TouchPhase::kBegan}}, {At(50, 90)});
  env.Advance(0.05);
  fingers.Send({{1, platform::ui::TouchPhase::kMoved}}, {At(56, 90)});
  fingers.Send({{1, platform::ui::TouchPhase::kMoved}}, {At(70, 90)});  // same time stamp
  EXPECT_TRUE(delegate->lines.empty());
  env.Advance(0.1);
  fingers.Send({{1, platform::ui::TouchPhase::kMoved}}, {At(62, 90)});  // 6 from the base
  EXPECT_EQ(Take(), (Lines{"move 6.0,0.0 b0"}));
  fingers.Send({{1, platform::ui::TouchPhase::kEnded}}, {});
  EXPECT_EQ(Take(), (Lines{"drag off"}));
}

TEST_F(MousePadTest, TwoFingersDragAndLiftingOneNeitherEndsNorJumps) {
  const std::vector<int> both = driver.FingersDown({At(50, 90), At(90, 90)});
  driver.Advance(0.1);
  driver.FingersMove(both, {At(60, 90), At(100, 90)});  // the first crossing: button down only
  EXPECT_EQ(Take(), (Lines{"down 1"}));
  driver.Advance(0.1);
  driver.FingersMove(both, {At(64, 92), At(104, 92)});
  EXPECT_EQ(Take(), (Lines{"move 4.0,2.0 b1"}));
  // The second finger lifts far from the first: the first carries on from
  // where it is.
  driver.FingerUp(both[1]);
  EXPECT_TRUE(Take().empty());
  driver.Advance(0.1);
  driver.FingerMove(both[0], At(67, 92));
  EXPECT_EQ(Take(), (Lines{"move 3.0,0.0 b1"}));
  driver.FingerUp(both[0]);
  EXPECT_EQ(Take(), (Lines{"up 1", "drag off"}));
}

TEST_F(MousePadTest, ACancelEndsADragWithButtonUpAndATapSilently) {
  // A cancelled drag.
  const std::vector<int> both = driver.FingersDown({At(50, 90), At(90, 90)});
  driver.Advance(0.1);
  driver.FingersMove(both, {At(60, 90), At(100, 90)});
  Take();
  // Each cancel ends the whole gesture: the first sends the button up.
  driver.FingerCancel(both[0]);
  EXPECT_EQ(Take(), (Lines{"up 1", "drag off"}));
  driver.FingerCancel(both[1]);
  EXPECT_EQ(Take(), (Lines{"drag off"}));
  // A cancelled tap.
  driver.Advance(1);
  const int f = driver.FingerDown(At(100, 90));
  driver.FingerCancel(f);
  EXPECT_EQ(Take(), (Lines{"drag off"}));
}

TEST_F(MousePadTest, TheTitleBarMovesThePadInsideItsBoundsAndTheCloseBoxHidesIt) {
  // The title bar drags the pad; it stops at the bounds' edge.
  const int f = driver.FingerDown(At(100, 15));
  driver.FingerMove(f, At(130, 45));
  EXPECT_EQ(pad->Frame(), Rect(50, 130, 200, 160));
  driver.FingerMove(f, At(-400, 45));
  EXPECT_EQ(pad->Frame().x, 0);
  const Rect b = root->Bounds();
  driver.FingerMove(f, driver.ToDisplay(*root, {b.width + 500, b.height + 500}));
  EXPECT_EQ(pad->Frame(), Rect(b.width - 200, b.height - 160, 200, 160));
  driver.FingerUp(f);
  EXPECT_EQ(Take(), (Lines{"drag off"}));
  // Bounds smaller than the pad: right and bottom edges inside.
  pad->SetMovingBounds(Rect(10, 10, 100, 100));
  pad->InvalidateLayout();
  pad->LayoutNow();
  EXPECT_EQ(pad->Frame(), Rect(-90, -50, 200, 160));
  EXPECT_EQ(pad->RestrictFrame(Rect(500, 500, 1, 1)), Rect(-90, -50, 1, 1));
  // The close box hides the pad, also once its delegate is gone.
  pad->SetMovingBounds(b);
  pad->SetFrame(Rect(20, 100, 200, 160));
  driver.Tap(At(20, 15));
  EXPECT_TRUE(pad->Hidden());
  EXPECT_EQ(Take(), (Lines{"hide", "drag off"}));
  pad->SetHidden(false);
  delegate.reset();
  driver.Tap(At(100, 90));
  driver.Tap(At(20, 15));
  EXPECT_TRUE(pad->Hidden());
}

// The pad's picture against the same gradients, rounded path and outline
// drawn with Cairo directly (the title text and close box masked out).
TEST_F(MousePadTest, ItsDrawingMatchesCairosWithinTwoLevels) {
  const int w = 200, h = 160;
  platform::RefPtr<platform::Image> image = pad->Snapshot(1);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->Width(), w);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  const double r = w * 0.05, c = r * 0.448, x0 = 2, y0 = 2, x1 = w - 2, y1 = h - 2;
  auto rounded = [&] {
    cairo_new_path(cr);
    cairo_move_to(cr, x0 + r, y0);
    cairo_line_to(cr, x1 - r, y0);
    cairo_curve_to(cr, x1 - c, y0, x1, y0 + c, x1, y0 + r);
    cairo_line_to(cr, x1, y1 - r);
    cairo_curve_to(cr, x1, y1 - c, x1 - c, y1, x1 - r, y1);
    cairo_line_to(cr, x0 + r, y1);
    cairo_curve_to(cr, x0 + c, y1, x0, y1 - c, x0, y1 - r);
    cairo_line_to(cr, x0, y0 + r);
    cairo_curve_to(cr, x0, y0 + c, x0 + c, y0, x0 + r, y0);
    cairo_close_path(cr);
  };
  auto band = [&](double top, double height, double a, double b) {
    cairo_save(cr);
    cairo_rectangle(cr, 0, top, w, height);
    cairo_clip(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(w / 2.0, top, w / 2.0, top + height);
    cairo_pattern_add_color_stop_rgba(g, 0, a, a, a, 0.7);
    cairo_pattern_add_color_stop_rgba(g, 1, b, b, b, 0.7);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
  };
  rounded();
  cairo_clip(cr);
  band(0, 30, 0.5, 0.4);
  band(30, h - 30, 0.9, 0.45);
  rounded();
  cairo_set_source_rgba(cr, 0.35, 0.35, 0.35, 0.7);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_surface_flush(surface);

  const uint8_t* mine = image->Data();
  const size_t myStride = image->BytesPerRow();
  const uint8_t* theirs = cairo_image_surface_get_data(surface);
  const int theirStride = cairo_image_surface_get_stride(surface);
  int worst = 0, compared = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The title's text and the close box differ on purpose.
      if (y < 30 && (x < 40 || (x > 60 && x < 140))) continue;
      ++compared;
      for (int k = 0; k < 4; ++k) {
        const int a = mine[y * myStride + x * 4 + k], b = theirs[y * theirStride + x * 4 + k];
        worst = std::max(worst, std::abs(a - b));
      }
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  EXPECT_GT(compared, w * h / 2);
  EXPECT_LE(worst, 2);
  // The title bar and the surface differ, and the corner is outside the path.
  EXPECT_EQ(mine[0 * myStride + 0 * 4 + 3], 0);
}

TEST_F(MousePadTest, TheRoundedPathFallsBackForSmallRectangles) {
  EXPECT_TRUE(CreateRoundedRectPath(Rect(0, 0, 0, 10), 2)->IsEmpty());
  EXPECT_TRUE(CreateRoundedRectPath(Rect(0, 0, 10, -1), 2)->IsEmpty());
  auto plain = platform::MutablePath::Create();
  plain->AddRect(Rect(0, 0, 10, 3));
  EXPECT_TRUE(CreateRoundedRectPath(Rect(0, 0, 10, 3), 2)->Equals(*plain));
  auto rounded = CreateRoundedRectPath(Rect(0, 0, 100, 50), 10);
  // Start, four edges and four corners, closed.
  EXPECT_EQ(rounded->Elements().size(), 10u);
  EXPECT_EQ(rounded->Elements()[2].points[0], (Point{100 - 4.48, 0}));
  EXPECT_EQ(rounded->Elements()[2].points[1], (Point{100, 4.48}));
  EXPECT_EQ(rounded->Elements()[2].points[2], (Point{100, 10}));
}

}  // namespace
}  // namespace talvo
