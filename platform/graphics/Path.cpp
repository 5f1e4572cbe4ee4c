/*
 * Records paths as a list of elements and measures them. The shape builders break rectangles,
 * ellipses and arcs down into moves, lines, curves and closes, which end in Append. That is where
 * the optional transform is applied, so the stored points, the current point and the subpath start
 * are all in transformed coordinates. Lines and curves need a current point and are dropped
 * without one, so a path begins with a move, which some builders supply themselves. Arcs are
 * stored as cubic curves.
 */
#include "platform/graphics/Path.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;

Point Map(const AffineTransform* t, Point p) { return t ? t->Apply(p) : p; }

// The order of arguments matters: with the running limit first, std::min and std::max keep it when
// v is NaN, so NaN coordinates are skipped.
void Extend(double& lo, double& hi, double v) {
  lo = std::min(lo, v);
  hi = std::max(hi, v);
}

// Parameters in (0, 1) where the derivative of a cubic in one axis is zero.
int CubicExtrema(double p0, double p1, double p2, double p3, double out[2]) {
  // a, b and c are the coefficients of the derivative divided by 3. For 0, 1, 1, 0 they are 0, -2
  // and 1, so the linear case below yields t = 0.5, where the curve reaches 0.75.
  double a = -p0 + 3 * p1 - 3 * p2 + p3;
  double b = 2 * (p0 - 2 * p1 + p2);
  double c = p1 - p0;
  int n = 0;
  auto keep = [&](double t) {
    // Ends are left out because the caller adds the end points itself.
    if (t > 0 && t < 1) out[n++] = t;
  };
  // With almost no quadratic term the division by 2a would blow up, so the linear equation is
  // solved instead. If b vanishes too, the slope is constant and there is no turning point to
  // report.
  if (std::fabs(a) < 1e-12) {
    if (std::fabs(b) > 1e-12) keep(-c / b);
    return n;
  }
  double disc = b * b - 4 * a * c;
  if (disc < 0) return 0;
  double s = std::sqrt(disc);
  keep((-b + s) / (2 * a));
  keep((-b - s) / (2 * a));
  return n;
}

double CubicAt(double p0, double p1, double p2, double p3, double t) {
  double u = 1 - t;
  return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

}  // namespace

bool Path::Element::operator==(const Element& o) const {
  if (type != o.type) return false;
  // Only the points this type uses are compared.
  for (int i = 0; i < PathElementPointCount(type); ++i)
    if (!(points[i] == o.points[i])) return false;
  return true;
}

RefPtr<Path> Path::CreateEmpty() { return RefPtr<Path>::Adopt(new Path()); }

RefPtr<Path> Path::CreateCopy() const {
  RefPtr<Path> p = RefPtr<Path>::Adopt(new Path());
  p->m_elements = m_elements;
  p->m_current = m_current;
  p->m_subpathStart = m_subpathStart;
  p->m_hasCurrent = m_hasCurrent;
  return p;
}

// Replaying the elements through AddPath also rebuilds the current point and subpath start, so
// building can go on where this path stopped.
RefPtr<MutablePath> Path::CreateMutableCopy() const {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddPath(*this);
  return p;
}

RefPtr<Path> Path::CreateCopyByTransforming(const AffineTransform& t) const {
  return RefPtr<Path>(CreateMutableCopyByTransforming(t));
}

RefPtr<MutablePath> Path::CreateMutableCopyByTransforming(const AffineTransform& t) const {
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddPath(*this, &t);
  return p;
}

// Control points count too, so the box can be larger than the drawn curve: heights 0, 1, 1, 0 give
// a top of 1 here but 0.75 in PathBoundingBox.
Rect Path::BoundingBox() const {
  if (m_elements.empty()) return Rect::Null();
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const Element& e : m_elements) {
    for (int i = 0; i < PathElementPointCount(e.type); ++i) {
      Extend(x0, x1, e.points[i].x);
      Extend(y0, y1, e.points[i].y);
    }
  }
  // The limits start out inverted and stay so if no x was taken in, as when every x is NaN.
  if (x0 > x1) return Rect::Null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// Spares the caller the full walk of BoundingBox, since the first suitable point ends the search.
bool Path::HasBoundingBox() const {
  // The box is null exactly when no x is below +infinity (NaN never is).
  for (const Element& e : m_elements)
    for (int i = 0; i < PathElementPointCount(e.type); ++i)
      if (e.points[i].x < INFINITY) return true;
  return false;
}

// Curves count with their end points and turning points, found separately for x and y, instead of
// their control points.
Rect Path::PathBoundingBox() const {
  if (m_elements.empty()) return Rect::Null();
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  Point cur;
  for (const Element& e : m_elements) {
    switch (e.type) {
      case ElementType::kMoveTo:
      case ElementType::kLineTo:
        cur = e.points[0];
        Extend(x0, x1, cur.x);
        Extend(y0, y1, cur.y);
        break;
      case ElementType::kQuadCurveTo:
      case ElementType::kCurveTo: {
        Point c1, c2, end;
        if (e.type == ElementType::kQuadCurveTo) {
          // Raises the quadratic to an equal cubic so that one extrema routine serves both. From 0
          // with control 3 to end 0, both new controls are 2, and either form reaches 1.5 in the
          // middle.
          c1 = {cur.x + 2.0 / 3 * (e.points[0].x - cur.x), cur.y + 2.0 / 3 * (e.points[0].y - cur.y)};
          end = e.points[1];
          c2 = {end.x + 2.0 / 3 * (e.points[0].x - end.x), end.y + 2.0 / 3 * (e.points[0].y - end.y)};
        } else {
          c1 = e.points[0];
          c2 = e.points[1];
          end = e.points[2];
        }
        Extend(x0, x1, cur.x);
        Extend(y0, y1, cur.y);
        Extend(x0, x1, end.x);
        Extend(y0, y1, end.y);
        double ts[2];
        int n = CubicExtrema(cur.x, c1.x, c2.x, end.x, ts);
        for (int i = 0; i < n; ++i) Extend(x0, x1, CubicAt(cur.x, c1.x, c2.x, end.x, ts[i]));
        n = CubicExtrema(cur.y, c1.y, c2.y, end.y, ts);
        for (int i = 0; i < n; ++i) Extend(y0, y1, CubicAt(cur.y, c1.y, c2.y, end.y, ts[i]));
        cur = end;
        break;
      }
      case ElementType::kCloseSubpath:
        break;
    }
  }
  if (x0 > x1) return Rect::Null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// fn must not add to or clear this path, because the loop is walking its element vector.
void Path::Apply(const std::function<void(const Element&)>& fn) const {
  for (const Element& e : m_elements) fn(e);
}

RefPtr<MutablePath> MutablePath::Create() { return RefPtr<MutablePath>::Adopt(new MutablePath()); }

// Callers must have checked for a current point. Only a close may pass n = 0, since the other
// types take their last point as the new current point. After a close the current point is the
// subpath start, so a following line continues from there without a move.
void MutablePath::Append(ElementType type, const Point* pts, int n, const AffineTransform* t) {
  Element e{type, {}};
  for (int i = 0; i < n; ++i) e.points[i] = Map(t, pts[i]);
  m_elements.push_back(e);
  if (type == ElementType::kCloseSubpath) {
    m_current = m_subpathStart;
  } else {
    m_current = e.points[n - 1];
    if (type == ElementType::kMoveTo) m_subpathStart = m_current;
  }
  m_hasCurrent = true;
}

void MutablePath::MoveTo(Point p, const AffineTransform* t) { Append(ElementType::kMoveTo, &p, 1, t); }

void MutablePath::AddLineTo(Point p, const AffineTransform* t) {
  if (!m_hasCurrent) return;
  Append(ElementType::kLineTo, &p, 1, t);
}

void MutablePath::AddQuadCurveTo(Point control, Point end, const AffineTransform* t) {
  if (!m_hasCurrent) return;
  Point pts[2] = {control, end};
  Append(ElementType::kQuadCurveTo, pts, 2, t);
}

void MutablePath::AddCurveTo(Point control1, Point control2, Point end, const AffineTransform* t) {
  if (!m_hasCurrent) return;
  Point pts[3] = {control1, control2, end};
  Append(ElementType::kCurveTo, pts, 3, t);
}

void MutablePath::CloseSubpath() {
  if (!m_hasCurrent || m_elements.empty()) return;
  // Closing twice in a row adds nothing, as the current point is already back at the start.
  if (m_elements.back().type == ElementType::kCloseSubpath) return;
  Append(ElementType::kCloseSubpath, nullptr, 0, nullptr);
}

// The rectangle is not standardized, so a negative width or height reverses the winding. The close
// supplies the fourth side.
void MutablePath::AddRect(const Rect& r, const AffineTransform* t) {
  MoveTo({r.x, r.y}, t);
  AddLineTo({r.x + r.width, r.y}, t);
  AddLineTo({r.x + r.width, r.y + r.height}, t);
  AddLineTo({r.x, r.y + r.height}, t);
  CloseSubpath();
}

void MutablePath::AddRects(const Rect* rects, size_t count, const AffineTransform* t) {
  for (size_t i = 0; i < count; ++i) AddRect(rects[i], t);
}

// The current point must already be at the arc's start, because each curve begins there. A
// negative sweep runs the other way.
void MutablePath::AppendArcSegments(Point c, double rx, double ry, double start, double sweep,
                                    const AffineTransform* t) {
  // No segment spans more than a quarter turn: 100 degrees becomes two of 50. The small
  // subtraction keeps rounding from adding a fifth segment to a full turn, and a zero sweep yields
  // none.
  int segments = static_cast<int>(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9));
  if (segments < 1) return;
  double step = sweep / segments;
  // The handle length that makes a cubic follow a circular arc, about 0.5523 of the radius for a
  // quarter turn. It takes the sign of the step, so the handles point the right way in both
  // directions.
  double k = 4.0 / 3.0 * std::tan(step / 4);
  double a = start;
  for (int i = 0; i < segments; ++i) {
    double b = a + step;
    double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    Point p1{c.x + rx * (ca - k * sa), c.y + ry * (sa + k * ca)};
    Point p2{c.x + rx * (cb + k * sb), c.y + ry * (sb - k * cb)};
    Point p3{c.x + rx * cb, c.y + ry * sb};
    AddCurveTo(p1, p2, p3, t);
    a = b;
  }
}

void MutablePath::AddEllipseInRect(const Rect& rect, const AffineTransform* t) {
  Rect r = rect.Standardized();
  Point c{r.x + r.width / 2, r.y + r.height / 2};
  double rx = r.width / 2, ry = r.height / 2;
  MoveTo({c.x + rx, c.y}, t);
  AppendArcSegments(c, rx, ry, 0, kTwoPi, t);
  CloseSubpath();
}

void MutablePath::AddArc(Point center, double radius, double startAngle, double endAngle,
                         bool clockwise, const AffineTransform* t) {
  // Measures the sweep in the drawing direction and brings it to between 0 and one full turn. From
  // 0 to -90 degrees it becomes 270 counterclockwise, but 90 clockwise, negated below. Equal
  // angles leave only the move or line to the start.
  double sweep = clockwise ? startAngle - endAngle : endAngle - startAngle;
  if (sweep >= kTwoPi) {
    sweep = kTwoPi;
  } else {
    sweep = std::fmod(sweep, kTwoPi);
    if (sweep < 0) sweep += kTwoPi;
  }
  if (clockwise) sweep = -sweep;
  Point start{center.x + radius * std::cos(startAngle), center.y + radius * std::sin(startAngle)};
  if (m_hasCurrent)
    AddLineTo(start, t);
  else
    MoveTo(start, t);
  AppendArcSegments(center, radius, radius, startAngle, sweep, t);
}

void MutablePath::AddArcToPoint(Point p1, Point p2, double radius, const AffineTransform* t) {
  if (!m_hasCurrent) {
    MoveTo(p1, t);
    return;
  }
  // The stored current point is already transformed while p1 and p2 are not, so it is taken back
  // into their space before the geometry is worked out.
  Point p0 = t ? t->Inverted().Apply(m_current) : m_current;
  double ux = p0.x - p1.x, uy = p0.y - p1.y, vx = p2.x - p1.x, vy = p2.y - p1.y;
  double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
  double cross = ux * vy - uy * vx;
  // With a leg of no length, a zero radius or legs on one line there is no corner to round, and
  // the divisions below would fail. Scaling by the leg lengths makes the test independent of the
  // drawing's size.
  if (lu == 0 || lv == 0 || radius == 0 || std::fabs(cross) < 1e-12 * lu * lv) {
    AddLineTo(p1, t);
    return;
  }
  ux /= lu;
  uy /= lu;
  vx /= lv;
  vy /= lv;
  // Rounding can push the product just past 1, where acos returns NaN.
  double cosTheta = std::clamp(ux * vx + uy * vy, -1.0, 1.0);
  double theta = std::acos(cosTheta);  // angle at p1 between the two legs
  // The distance from p1 to where the circle touches each leg. For a right angle and radius 10 it
  // is 10, and the centre lies 10 / sin(45°) = 14.14 along the bisector. It is not limited by the
  // leg lengths.
  double tangent = radius / std::tan(theta / 2);
  Point t1{p1.x + ux * tangent, p1.y + uy * tangent};
  Point t2{p1.x + vx * tangent, p1.y + vy * tangent};
  double bx = ux + vx, by = uy + vy, lb = std::hypot(bx, by);
  double dist = radius / std::sin(theta / 2);
  Point c{p1.x + bx / lb * dist, p1.y + by / lb * dist};
  AddLineTo(t1, t);
  double a1 = std::atan2(t1.y - c.y, t1.x - c.x);
  double a2 = std::atan2(t2.y - c.y, t2.x - c.x);
  // The rounding arc is always the shorter way round: from -170 to 170 degrees the difference of
  // 340 is brought to -20.
  double sweep = a2 - a1;
  while (sweep > kPi) sweep -= kTwoPi;
  while (sweep < -kPi) sweep += kTwoPi;
  AppendArcSegments(c, radius, radius, a1, sweep, t);
}

void MutablePath::AddRoundedRect(const Rect& rect, double cw, double ch, const AffineTransform* t) {
  Rect r = rect.Standardized();
  // Opposite corners may meet but not overlap: in a 100 by 40 rectangle, corners of 30 by 30
  // become 30 by 20.
  cw = std::clamp(cw, 0.0, r.width / 2);
  ch = std::clamp(ch, 0.0, r.height / 2);
  if (cw == 0 || ch == 0) {
    AddRect(r, t);
    return;
  }
  double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  // Goes round with rising angles from the y0 side. Each line ends where the next quarter arc
  // starts, as AppendArcSegments requires.
  MoveTo({x0 + cw, y0}, t);
  AddLineTo({x1 - cw, y0}, t);
  AppendArcSegments({x1 - cw, y0 + ch}, cw, ch, -kPi / 2, kPi / 2, t);
  AddLineTo({x1, y1 - ch}, t);
  AppendArcSegments({x1 - cw, y1 - ch}, cw, ch, 0, kPi / 2, t);
  AddLineTo({x0 + cw, y1}, t);
  AppendArcSegments({x0 + cw, y1 - ch}, cw, ch, kPi / 2, kPi / 2, t);
  AddLineTo({x0, y0 + ch}, t);
  AppendArcSegments({x0 + cw, y0 + ch}, cw, ch, kPi, kPi / 2, t);
  CloseSubpath();
}

void MutablePath::AddPath(const Path& other, const AffineTransform* t) {
  // Appending to the vector being walked could reallocate it under the loop, so a path added to
  // itself is copied first.
  if (&other == this) {
    RefPtr<Path> copy = other.CreateCopy();
    AddPath(*copy, t);
    return;
  }
  m_elements.reserve(m_elements.size() + other.Elements().size());
  // Closes go through CloseSubpath so that repeated ones still collapse, and elements that would
  // need a current point are skipped while there is none.
  for (const Element& e : other.Elements()) {
    if (e.type == ElementType::kCloseSubpath)
      CloseSubpath();
    else if (e.type == ElementType::kMoveTo || m_hasCurrent)
      Append(e.type, e.points, PathElementPointCount(e.type), t);
  }
}

void MutablePath::Clear() {
  m_elements.clear();
  // Lines and curves are ignored again until something starts a new subpath.
  m_hasCurrent = false;
  m_current = m_subpathStart = Point{};
}

}  // namespace platform
