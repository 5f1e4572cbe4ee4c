/*
 * Checks path construction, bounding boxes, copies and stroke outlines. Most tests build a
 * MutablePath and compare its element list or box with values from geometry. Where the exact
 * outline is not fixed, the path is filled into a bitmap and compared with the same drawing made
 * by Cairo. Elements are read by index, so their order and number are part of what is tested: an
 * arc, for instance, must come out as one curve per quarter turn.
 */
#include "platform/graphics/Path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::CairoOracle;
using graphics_test::Matches;

namespace {

using Type = Path::ElementType;

// Cubic control distance of a quarter circle of radius 1.
const double kKappa = 4.0 / 3.0 * std::tan(M_PI / 8);

// The tolerance absorbs rounding in the trigonometry. Failures here do not stop the test, so a
// caller that indexes into the elements should assert their number first.
void ExpectPoint(Point actual, double x, double y, const char* what) {
  EXPECT_NEAR(actual.x, x, 1e-9) << what;
  EXPECT_NEAR(actual.y, y, 1e-9) << what;
}

}  // namespace

TEST(PathTest, BuildingOperationsNeedACurrentPoint) {
  RefPtr<MutablePath> p = MutablePath::Create();
  EXPECT_TRUE(p->IsEmpty());
  // With no current point, lines, curves and closes are dropped without an error and the path
  // stays empty.
  p->AddLineTo({1, 1});
  p->AddCurveTo({1, 1}, {2, 2}, {3, 3});
  p->CloseSubpath();
  EXPECT_TRUE(p->IsEmpty());
  EXPECT_FALSE(p->HasCurrentPoint());
  EXPECT_TRUE(p->BoundingBox().IsNull());
  p->MoveTo({1, 2});
  p->AddLineTo({5, 2});
  p->CloseSubpath();
  p->CloseSubpath();  // closing twice adds nothing
  // One move, one line and one close; the second close finds the subpath already closed.
  ASSERT_EQ(p->Elements().size(), 3u);
  EXPECT_EQ(p->Elements()[2].type, Type::kCloseSubpath);
  ExpectPoint(p->CurrentPoint(), 1, 2, "close returns to the subpath start");
}

TEST(PathTest, TangentArcMatchesAnalyticControlPoints) {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->MoveTo({0, 0});
  // The corner at (100, 0) is a right angle, so each tangent point lies 20 / tan(45 deg) = 20 from
  // it: the line stops at (80, 0) and the arc ends at (100, 20).
  p->AddArcToPoint({100, 0}, {100, 100}, 20);
  const auto& e = p->Elements();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].type, Type::kLineTo);
  ExpectPoint(e[1].points[0], 80, 0, "first tangent point");
  ASSERT_EQ(e[2].type, Type::kCurveTo);
  ExpectPoint(e[2].points[0], 80 + 20 * kKappa, 0, "control 1");
  ExpectPoint(e[2].points[1], 100, 20 - 20 * kKappa, "control 2");
  ExpectPoint(e[2].points[2], 100, 20, "second tangent point");

  // An obtuse corner: tangent length r / tan(theta / 2) with theta = 120 deg.
  RefPtr<MutablePath> q = MutablePath::Create();
  q->MoveTo({0, 0});
  // The direction turns by 60 degrees, which leaves 120 inside the corner. Half of that gives t =
  // 3 / tan(60 deg), about 1.73, so the line stops near x = 8.27.
  q->AddArcToPoint({10, 0}, {10 + 10 * std::cos(M_PI / 3), 10 * std::sin(M_PI / 3)}, 3);
  double t = 3 / std::tan(M_PI / 3);
  ExpectPoint(q->Elements()[1].points[0], 10 - t, 0, "obtuse tangent point");
  ExpectPoint(q->CurrentPoint(), 10 + t * std::cos(M_PI / 3), t * std::sin(M_PI / 3), "obtuse end");

  // Collinear points, a zero radius or a repeated point give a line to p1.
  for (auto make : {+[](MutablePath& m) { m.AddArcToPoint({5, 0}, {10, 0}, 3); },
                    +[](MutablePath& m) { m.AddArcToPoint({5, 0}, {5, 5}, 0); },
                    +[](MutablePath& m) { m.AddArcToPoint({0, 0}, {5, 5}, 3); }}) {
    // The unary + above turns each lambda into a plain function pointer; without it the three
    // would have different types and the braced list could not be deduced.
    RefPtr<MutablePath> m = MutablePath::Create();
    m->MoveTo({0, 0});
    make(*m);
    ASSERT_EQ(m->Elements().size(), 2u);
    EXPECT_EQ(m->Elements()[1].type, Type::kLineTo);
  }
}

TEST(PathTest, ArcsSweepByDirectionAndCapAtAFullCircle) {
  struct Case {
    double start, end;
    bool clockwise;
    double sweep;  // signed, radians
  };
  // The flag picks the way round, not the shorter arc: 0 to pi / 2 clockwise runs back through
  // three quarters. From pi to 0 with the flag false, the end counts as 2 pi. A sweep of 5 pi is
  // capped at one turn, and equal angles give only the start point.
  const Case cases[] = {
      {0, M_PI / 2, false, M_PI / 2},
      {0, M_PI / 2, true, -1.5 * M_PI},
      {0, -M_PI / 2, true, -M_PI / 2},
      {0, 5 * M_PI, false, 2 * M_PI},
      {M_PI, 0, false, M_PI},
      {0, 0, false, 0},
  };
  for (const Case& k : cases) {
    RefPtr<MutablePath> p = MutablePath::Create();
    p->AddArc({0, 0}, 10, k.start, k.end, k.clockwise);
    ExpectPoint(p->Elements()[0].points[0], 10 * std::cos(k.start), 10 * std::sin(k.start), "start");
    double endAngle = k.start + k.sweep;
    ExpectPoint(p->CurrentPoint(), 10 * std::cos(endAngle), 10 * std::sin(endAngle), "end");
    // With no current point the arc opens with a move, which is not counted as a curve.
    size_t curves = p->Elements().size() - 1;
    // One curve per started quarter: 1.5 pi gives 3 and 2 pi gives 4. Subtracting 1e-9 keeps a
    // ratio a hair above a whole number from asking for one curve more.
    EXPECT_EQ(curves, static_cast<size_t>(std::ceil(std::fabs(k.sweep) / (M_PI / 2) - 1e-9)));
    if (curves) {
      // The first control point leaves the start along the direction of travel.
      Point c1 = p->Elements()[1].points[0];
      // The tangent at angle s is (-sin s, cos s), reversed for a negative sweep. Each curve spans
      // sweep / curves, and its control distance is 4 / 3 * tan(span / 4) times the radius.
      double dir = k.sweep > 0 ? 1 : -1;
      EXPECT_NEAR(c1.x - 10 * std::cos(k.start), -dir * std::sin(k.start) * 10 * 4.0 / 3 *
                                                     std::tan(std::fabs(k.sweep) / curves / 4), 1e-9);
    }
  }
  // With a current point, a line joins it to the arc.
  RefPtr<MutablePath> p = MutablePath::Create();
  p->MoveTo({-20, 0});
  p->AddArc({0, 0}, 10, 0, M_PI, false);
  EXPECT_EQ(p->Elements()[1].type, Type::kLineTo);
  ExpectPoint(p->Elements()[1].points[0], 10, 0, "joined");
}

TEST(PathTest, EllipsesAndRoundedRectsUseQuarterCurves) {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddEllipseInRect(Rect(0, 0, 40, 20));
  const auto& e = p->Elements();
  // A move, four quarter curves and a close.
  ASSERT_EQ(e.size(), 6u);
  ExpectPoint(e[0].points[0], 40, 10, "starts at (maxX, midY)");
  // The radii are 20 across and 10 down, so kKappa scales a different length on each axis. The
  // first quarter runs towards larger y.
  ExpectPoint(e[1].points[0], 40, 10 + 10 * kKappa, "control 1");
  ExpectPoint(e[1].points[1], 20 + 20 * kKappa, 20, "control 2");
  ExpectPoint(e[1].points[2], 20, 20, "bottom middle");
  EXPECT_EQ(e[5].type, Type::kCloseSubpath);

  RefPtr<MutablePath> r = MutablePath::Create();
  // The corners are 10 wide and 5 high: the top edge runs from x = 20 to 110 - 10 = 100, and the
  // first corner ends at y = 10 + 5 = 15.
  r->AddRoundedRect(Rect(10, 10, 100, 50), 10, 5);
  const auto& f = r->Elements();
  ExpectPoint(f[0].points[0], 20, 10, "start");
  ExpectPoint(f[1].points[0], 100, 10, "top edge");
  ExpectPoint(f[2].points[0], 100 + 10 * kKappa, 10, "corner control 1");
  ExpectPoint(f[2].points[1], 110, 15 - 5 * kKappa, "corner control 2");
  ExpectPoint(f[2].points[2], 110, 15, "corner end");
  // BoundingBox includes control points, yet it equals the rectangle because the corner controls
  // lie on its sides.
  EXPECT_EQ(r->BoundingBox(), Rect(10, 10, 100, 50));
  // Radii larger than half the side are cut to it.
  RefPtr<MutablePath> s = MutablePath::Create();
  s->AddRoundedRect(Rect(0, 0, 10, 10), 50, 50);
  // Uncut radii of 50 would push the outline beyond the square; here both become 5.
  EXPECT_EQ(s->PathBoundingBox(), Rect(0, 0, 10, 10));
}

TEST(PathTest, QuadraticCurvesFillLikeTheirCubicEquivalent) {
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(50, 50, PixelFormat::kPremultipliedBGRA,
                                                            ContextOrigin::kTopDown);
  c->SetFillColor(Color(0, 0, 0, 1));
  c->MoveToPoint({5, 45});
  c->AddQuadCurveToPoint({25, -20}, {45, 45});
  c->FillPath();
  // q -> c: c1 = p0 + 2/3 (q - p0), c2 = p2 + 2/3 (q - p2).
  double c1x = 5 + 2.0 / 3 * 20, c1y = 45 + 2.0 / 3 * (-65);
  double c2x = 45 + 2.0 / 3 * (-20), c2y = c1y;
  std::string py = "c.move_to(5, 45); c.curve_to(" + std::to_string(c1x) + ", " + std::to_string(c1y) + ", " +
                   std::to_string(c2x) + ", " + std::to_string(c2y) + ", 45, 45); c.fill()";
  EXPECT_TRUE(Matches(*c, CairoOracle(py, 50, 50), 1));
}

TEST(PathTest, BoundingBoxesWithAndWithoutControlPoints) {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->MoveTo({0, 0});
  p->AddCurveTo({0, 40}, {40, 40}, {40, 0});
  // This box takes in the control points, so it reaches y = 40 although the curve itself does not.
  EXPECT_EQ(p->BoundingBox(), Rect(0, 0, 40, 40));
  Rect tight = p->PathBoundingBox();
  EXPECT_NEAR(tight.height, 30, 1e-9);  // the curve peaks at 3/4 of its controls
  EXPECT_NEAR(tight.width, 40, 1e-9);
  RefPtr<MutablePath> q = MutablePath::Create();
  q->MoveTo({0, 0});
  q->AddQuadCurveTo({10, 20}, {20, 0});
  // A quadratic reaches half the height of its control here: at t = 1/2 the control has weight
  // 1/2, and 20 / 2 = 10.
  EXPECT_NEAR(q->PathBoundingBox().height, 10, 1e-9);
}

TEST(PathTest, HasBoundingBoxAgreesWithTheBoundingBoxForEveryKindOfPoint) {
  const double inf = INFINITY, nan = NAN;
  // Covers no points, a lone finite point, and NaN or infinite coordinates first, last or
  // throughout, so that a shortcut looking only at the first point would show up.
  const std::vector<std::vector<Point>> cases = {
      {},
      {{1, 2}},
      {{nan, 2}},
      {{inf, 2}},
      {{-inf, 2}},
      {{1, nan}},
      {{nan, nan}, {inf, 0}, {nan, 1}},
      {{nan, 0}, {inf, 0}, {3, 1}},
      {{inf, inf}, {-inf, -inf}},
  };
  for (const std::vector<Point>& points : cases) {
    RefPtr<MutablePath> p = MutablePath::Create();
    for (size_t i = 0; i < points.size(); ++i) {
      if (i == 0)
        p->MoveTo(points[i]);
      else
        p->AddLineTo(points[i]);
    }
    if (!points.empty()) p->CloseSubpath();
    // Only agreement is tested, not which answer is right, so a change to how non-finite points
    // count has to reach both methods. The message avoids points[0] when the list is empty.
    EXPECT_EQ(p->HasBoundingBox(), !p->BoundingBox().IsNull()) << points.size() << " points, first x "
                                                                 << (points.empty() ? 0 : points[0].x);
  }
}

TEST(PathTest, CopiesAreIndependentAndTransformsMapEveryPoint) {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddRect(Rect(0, 0, 10, 5));
  RefPtr<Path> frozen = p->CreateCopy();
  // The scale acts on the points before the translation: (10, 5) becomes (20, 10), then (25, 15).
  // The other order would put the origin at (10, 10).
  RefPtr<Path> moved = p->CreateCopyByTransforming(AffineTransform::MakeTranslation(5, 5).Scaled(2, 2));
  p->AddLineTo({100, 100});
  EXPECT_EQ(frozen->Elements().size(), 5u);
  EXPECT_EQ(frozen->BoundingBox(), Rect(0, 0, 10, 5));
  EXPECT_EQ(moved->BoundingBox(), Rect(5, 5, 20, 10));
  RefPtr<MutablePath> m = frozen->CreateMutableCopy();
  EXPECT_TRUE(m->Equals(*frozen));
  // Source and target are the same list here, so AddPath must not keep reading up to an end that
  // moves as it appends.
  m->AddPath(*m);  // adding a path to itself doubles it
  EXPECT_EQ(m->Elements().size(), 10u);
  // Points added after a translation are not moved.
  RefPtr<MutablePath> t = frozen->CreateMutableCopyByTransforming(AffineTransform::MakeTranslation(5, 5));
  // The transform is applied once, while copying, and is not kept for later points.
  t->MoveTo({0, 0});
  EXPECT_EQ(t->CurrentPoint(), (Point{0, 0}));
}

TEST(PathTest, StrokeOutlinesCoverWhatCairoStrokes) {
  struct Case {
    const char* name;
    StrokeStyle style;
    const char* cairoStyle;
    bool closed;
  };
  // Leaving out the dash list gives a solid line.
  auto style = [](double w, LineCap cap, LineJoin join, std::vector<double> dash = {}, double phase = 0) {
    StrokeStyle s;
    s.width = w;
    s.cap = cap;
    s.join = join;
    s.dashes = std::move(dash);
    s.dashPhase = phase;
    return s;
  };
  // An empty cairoStyle relies on Cairo's defaults, a butt cap and a miter join. Any other setting
  // must be given on both sides, or the two drawings differ.
  const Case cases[] = {
      {"miter butt", style(6, LineCap::kButt, LineJoin::kMiter), "", false},
      {"round", style(7, LineCap::kRound, LineJoin::kRound),
       "c.set_line_cap(cairo.LINE_CAP_ROUND); c.set_line_join(cairo.LINE_JOIN_ROUND)", false},
      {"bevel square", style(5, LineCap::kSquare, LineJoin::kBevel),
       "c.set_line_cap(cairo.LINE_CAP_SQUARE); c.set_line_join(cairo.LINE_JOIN_BEVEL)", false},
      {"closed miter", style(6, LineCap::kButt, LineJoin::kMiter), "", true},
      {"dashed", style(4, LineCap::kButt, LineJoin::kMiter, {9, 5}, 3), "c.set_dash([9, 5], 3)", false},
      {"dashed closed", style(4, LineCap::kSquare, LineJoin::kMiter, {12, 6}, 0),
       "c.set_line_cap(cairo.LINE_CAP_SQUARE); c.set_dash([12, 6], 0)", true},
  };
  for (const Case& k : cases) {
    RefPtr<MutablePath> p = MutablePath::Create();
    // Sharp corners, a curve and an optional close exercise joins, flattening and caps in one
    // shape.
    p->MoveTo({10, 70});
    p->AddLineTo({30, 10});
    p->AddLineTo({50, 60});
    p->AddCurveTo({60, 80}, {75, 20}, {70, 10});
    if (k.closed) p->CloseSubpath();
    RefPtr<Path> outline = p->CreateCopyByStrokingPath(k.style, 0.05);
    RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(80, 80, PixelFormat::kPremultipliedBGRA,
                                                              ContextOrigin::kTopDown);
    c->SetFillColor(Color(0, 0, 0, 1));
    c->AddPath(*outline);
    c->FillPath();
    // With an empty cairoStyle the first line ends in "; ", which Python accepts.
    std::string py = "c.set_line_width(" + std::to_string(k.style.width) + "); " + k.cairoStyle +
                     "\nc.move_to(10, 70); c.line_to(30, 10); c.line_to(50, 60); c.curve_to(60, 80, 75, 20, 70, 10)\n" +
                     (k.closed ? "c.close_path()\n" : "") + "c.stroke()";
    auto ref = CairoOracle(py, 80, 80);
    // Curves are flattened differently on each side (and dashes measured on
    // those lines): edges agree to a fraction of a pixel.
    EXPECT_TRUE(Matches(*c, ref, 16, 8)) << k.name;
    EXPECT_TRUE(Matches(*c, ref, 64, 0)) << k.name;
  }
}

TEST(PathTest, StrokeOutlinesOfDegenerateSubpaths) {
  StrokeStyle round;
  round.width = 4;
  round.cap = LineCap::kRound;
  RefPtr<MutablePath> dot = MutablePath::Create();
  dot->MoveTo({10, 10});
  // A line of zero length still gets round caps, which form a dot as wide as the stroke: 4 across,
  // centred on 10.
  dot->AddLineTo({10, 10});
  Rect box = dot->CreateCopyByStrokingPath(round)->BoundingBox();
  EXPECT_NEAR(box.width, 4, 1e-6);
  EXPECT_NEAR(box.MidX(), 10, 1e-6);
  StrokeStyle butt;
  butt.width = 4;
  EXPECT_TRUE(dot->CreateCopyByStrokingPath(butt)->IsEmpty());
  // A lone move draws nothing, whatever the cap.
  RefPtr<MutablePath> move = MutablePath::Create();
  move->MoveTo({5, 5});
  EXPECT_TRUE(move->CreateCopyByStrokingPath(round)->IsEmpty());
  StrokeStyle none;
  none.width = 0;
  EXPECT_TRUE(dot->CreateCopyByStrokingPath(none)->IsEmpty());
}

TEST(PathTest, StrokedPathReplacementClipsAGradientStroke) {
  // Replace the path with its stroke, clip, paint a gradient: the same as
  // stroking with the gradient as source.
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(80, 60, PixelFormat::kPremultipliedBGRA,
                                                            ContextOrigin::kTopDown);
  RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}, {1, Color(0, 0, 1, 1)}});
  // Width and join must be set before the path is replaced, since the outline is made from them.
  c->SetLineWidth(8);
  c->SetLineJoin(LineJoin::kRound);
  // Saved so that the restore below removes the clip again.
  c->SaveGState();
  c->MoveToPoint({10, 50});
  c->AddLineToPoint({40, 10});
  c->AddLineToPoint({70, 50});
  c->ReplacePathWithStrokedPath();
  EXPECT_FALSE(c->IsPathEmpty());
  Rect box = c->GetPathBoundingBox();
  // The path itself spans y = 10 to 50. The round join adds half the width above the apex, and the
  // slanted butt ends reach about 52.4, so the box must pass both limits.
  EXPECT_LT(box.MinY(), 10);
  EXPECT_GT(box.MaxY(), 50);
  c->Clip();
  // The stroke's ends stick out beyond x = 10 and x = 70, so the gradient has to extend both ways
  // to colour them, as Cairo's gradients do by default.
  c->DrawLinearGradient(*g, {10, 0}, {70, 0}, kGradientExtendBoth);
  c->RestoreGState();
  auto ref = CairoOracle(R"(
g = cairo.LinearGradient(10, 0, 70, 0); g.add_color_stop_rgba(0, 1, 0, 0, 1); g.add_color_stop_rgba(1, 0, 0, 1, 1)
c.set_source(g); c.set_line_width(8); c.set_line_join(cairo.LINE_JOIN_ROUND)
c.move_to(10, 50); c.line_to(40, 10); c.line_to(70, 50); c.stroke()
)", 80, 60);
  EXPECT_TRUE(Matches(*c, ref, 2, 12));
  EXPECT_TRUE(Matches(*c, ref, 10));
  // Nothing outside the stroke.
  EXPECT_EQ(graphics_test::PixelAt(*c, 40, 40).a, 0);
}
