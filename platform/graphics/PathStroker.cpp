// Turns a path into the outline of its stroke (the operation Cairo does not
// expose): flatten, dash, then one positively oriented polygon per segment,
// join and cap, all filled together with the non-zero rule.
#include <algorithm>
#include <cmath>

#include "platform/graphics/Path.h"

namespace platform {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A subpath or dash made of straight segments. When closed, the segment from the last point back
// to the first is implied, not stored.
struct Polyline {
  std::vector<Point> points;
  bool closed = false;
  bool drawn = false;  // the subpath had at least one drawing element
};

double Dist(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Appends the curve without p0, which the caller's list already ends with. Cutting a cubic into n
// equal parameter steps strays from it by at most 0.75 * dd / n^2, where dd bounds its second
// differences; solving for tol gives n. With dd = 12 and tol = 0.1 the root is 9.49, so n = 10.
void FlattenCubic(Point p0, Point p1, Point p2, Point p3, double tol, std::vector<Point>& out) {
  double ddx = std::max(std::fabs(p0.x - 2 * p1.x + p2.x), std::fabs(p1.x - 2 * p2.x + p3.x));
  double ddy = std::max(std::fabs(p0.y - 2 * p1.y + p2.y), std::fabs(p1.y - 2 * p2.y + p3.y));
  double dd = std::hypot(ddx, ddy);
  int n = static_cast<int>(std::ceil(std::sqrt(0.75 * dd / tol)));
  n = std::clamp(n, 1, 1000);
  auto at = [&](double t) {
    double u = 1 - t;
    return Point{u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                 u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y};
  };
  // Short chords at both ends follow the curve's end tangents, which the
  // joins and caps there are built on.
  constexpr double kEnd = 1e-3;
  out.push_back(at(kEnd));
  for (int i = 1; i < n; ++i) out.push_back(at(static_cast<double>(i) / n));
  out.push_back(at(1 - kEnd));
  out.push_back(p3);
}

// Expects a move before any line, curve or close, since lines.back() needs an entry; MutablePath
// ignores those operations while there is no current point.
std::vector<Polyline> Flatten(const Path& path, double tol) {
  std::vector<Polyline> lines;
  Point cur;
  for (const Path::Element& e : path.Elements()) {
    switch (e.type) {
      case Path::ElementType::kMoveTo:
        lines.push_back({{e.points[0]}, false, false});
        cur = e.points[0];
        break;
      case Path::ElementType::kLineTo:
        lines.back().points.push_back(e.points[0]);
        lines.back().drawn = true;
        cur = e.points[0];
        break;
      case Path::ElementType::kQuadCurveTo: {
        Point q = e.points[0], end = e.points[1];
        // The same curve as a cubic: each control point lies two thirds of the way from an end to
        // q. From (0, 0) by q = (3, 3) to (6, 0) they are (2, 2) and (4, 2).
        Point c1{cur.x + 2.0 / 3 * (q.x - cur.x), cur.y + 2.0 / 3 * (q.y - cur.y)};
        Point c2{end.x + 2.0 / 3 * (q.x - end.x), end.y + 2.0 / 3 * (q.y - end.y)};
        FlattenCubic(cur, c1, c2, end, tol, lines.back().points);
        lines.back().drawn = true;
        cur = end;
        break;
      }
      case Path::ElementType::kCurveTo:
        FlattenCubic(cur, e.points[0], e.points[1], e.points[2], tol, lines.back().points);
        lines.back().drawn = true;
        cur = e.points[2];
        break;
      case Path::ElementType::kCloseSubpath: {
        Polyline& l = lines.back();
        l.closed = true;
        // A move followed only by a close counts as drawn, so Stroke still shows its caps.
        l.drawn = true;
        cur = l.points.front();
        // Later drawing without a move starts a new subpath at the same point.
        lines.push_back({{cur}, false, false});
        break;
      }
    }
  }
  // Normal and Join divide by segment length, so near-equal neighbours are merged. A closed
  // subpath that also drew a line back to its start loses that last point: a square of four lines
  // and a close keeps 4 points, not 5.
  for (Polyline& l : lines) {
    std::vector<Point> clean;
    for (Point p : l.points)
      if (clean.empty() || Dist(clean.back(), p) > 1e-9) clean.push_back(p);
    if (l.closed && clean.size() > 1 && Dist(clean.front(), clean.back()) <= 1e-9) clean.pop_back();
    l.points = std::move(clean);
  }
  return lines;
}

// Splits polylines into the "on" pieces of the dash pattern.
std::vector<Polyline> Dash(const std::vector<Polyline>& lines, const StrokeStyle& style) {
  double total = 0;
  for (double d : style.dashes) total += std::max(0.0, d);
  if (style.dashes.empty() || total <= 0) return lines;
  std::vector<Polyline> out;
  size_t n = style.dashes.size();
  // An odd count repeats the list so on and off alternate.
  size_t period = (n % 2) ? 2 * n : n;
  // An even idx is on and an odd one off, counted over the whole period. {3, 1, 2} has cycle 12:
  // on 3, off 1, on 2, off 3, on 1, off 2.
  double cycle = (n % 2) ? 2 * total : total;
  for (const Polyline& l : lines) {
    if (l.points.size() < 2) {
      out.push_back(l);
      continue;
    }
    std::vector<Point> pts = l.points;
    if (l.closed) pts.push_back(pts.front());
    // The pattern starts afresh for each subpath. With {4, 2} and a dashPhase of 5, the first
    // entry uses up 4, leaving idx = 1 and phase = 1, so the line begins with the last 1 unit of a
    // gap.
    double phase = std::fmod(style.dashPhase, cycle);
    if (phase < 0) phase += cycle;
    size_t idx = 0;
    while (phase >= std::max(0.0, style.dashes[idx % n])) {
      phase -= std::max(0.0, style.dashes[idx % n]);
      idx = (idx + 1) % period;
    }
    double left = std::max(0.0, style.dashes[idx % n]) - phase;
    bool on = (idx % 2) == 0;
    Polyline piece;
    size_t firstPieceIndex = out.size();
    bool startsOn = on;
    if (on) piece.points.push_back(pts[0]);
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      Point a = pts[i], b = pts[i + 1];
      double len = Dist(a, b), pos = 0;
      // Cuts the segment wherever the current entry runs out; the remainder carries over the
      // corner. The comparison is strict, so {4, 2} on a line of length 6 gives 0-4 and no empty
      // dash at 6.
      while (len - pos > left) {
        pos += left;
        Point p{a.x + (b.x - a.x) * pos / len, a.y + (b.y - a.y) * pos / len};
        if (on) {
          piece.points.push_back(p);
          piece.drawn = true;
          out.push_back(piece);
          piece = Polyline();
        } else {
          piece.points.push_back(p);
        }
        on = !on;
        idx = (idx + 1) % period;
        left = std::max(0.0, style.dashes[idx % n]);
      }
      left -= len - pos;
      if (on) {
        piece.points.push_back(b);
        piece.drawn = true;
      }
    }
    if (on && !piece.points.empty()) {
      piece.drawn = true;
      // A closed path whose dash runs over its start joins the two pieces.
      if (l.closed && startsOn && out.size() > firstPieceIndex) {
        // The last piece ends at the start point, where the first begins, so that point is skipped
        // once. Round a loop of length 40, {12, 3} gives 0-12, 15-27 and 30-40; the last and first
        // become one dash of 22.
        Polyline& first = out[firstPieceIndex];
        piece.points.insert(piece.points.end(), first.points.begin() + 1, first.points.end());
        first = piece;
      } else {
        out.push_back(piece);
      }
    }
  }
  return out;
}

// Collects overlapping polygons in m_out over any number of Stroke calls, until Take moves the
// path out. The style is held by reference and must outlive the builder.
class OutlineBuilder {
 public:
  OutlineBuilder(const StrokeStyle& s, double tol) : m_style(s), m_hw(s.width / 2), m_tol(tol) {}

  void Stroke(const Polyline& line) {
    if (line.points.empty() || !line.drawn) return;
    std::vector<Point> p;
    // Dash can repeat a point, for a dash of length 0 or a cut at a corner, so repeats are merged
    // again here.
    for (Point q : line.points)
      if (p.empty() || Dist(p.back(), q) > 1e-9) p.push_back(q);
    Polyline l{p, line.closed && p.size() > 1, true};
    if (p.size() == 1) {
      // A zero-length subpath shows its caps only.
      if (m_style.cap == LineCap::kRound) Circle(p[0]);
      if (m_style.cap == LineCap::kSquare)
        Polygon({{p[0].x - m_hw, p[0].y - m_hw}, {p[0].x + m_hw, p[0].y - m_hw},
                 {p[0].x + m_hw, p[0].y + m_hw}, {p[0].x - m_hw, p[0].y + m_hw}});
      return;
    }
    size_t n = p.size();
    size_t segs = l.closed ? n : n - 1;
    for (size_t i = 0; i < segs; ++i) Segment(p[i], p[(i + 1) % n]);
    if (l.closed) {
      for (size_t i = 0; i < n; ++i) Join(p[(i + n - 1) % n], p[i], p[(i + 1) % n]);
    } else {
      for (size_t i = 1; i + 1 < n; ++i) Join(p[i - 1], p[i], p[i + 1]);
      // Passing the first segment reversed makes this cap point away from the line.
      Cap(p[1], p[0]);
      Cap(p[n - 2], p[n - 1]);
    }
  }

  RefPtr<MutablePath> Take() { return std::move(m_out); }

 private:
  // The sum is twice the signed area. Polygons overlap at corners and caps, and opposite windings
  // would cancel there under the non-zero rule and leave holes, so negative ones are reversed.
  void Polygon(std::vector<Point> pts) {
    double area = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
      const Point& a = pts[i];
      const Point& b = pts[(i + 1) % pts.size()];
      area += a.x * b.y - b.x * a.y;
    }
    if (area == 0) return;
    if (area < 0) std::reverse(pts.begin(), pts.end());
    m_out->MoveTo(pts[0]);
    for (size_t i = 1; i < pts.size(); ++i) m_out->AddLineTo(pts[i]);
    m_out->CloseSubpath();
  }

  // A chord over the angle step lies m_hw * (1 - cos(step / 2)) inside the circle; setting that to
  // m_tol gives step. For m_hw = 5 and m_tol = 0.1, 15.7 rounds up to 16 sides.
  int CircleSteps() const {
    // Very thin lines skip the formula: with m_hw under half of m_tol, acos would get a value
    // below -1.
    if (m_hw <= m_tol) return 8;
    double step = 2 * std::acos(1 - m_tol / m_hw);
    return std::clamp(static_cast<int>(std::ceil(2 * kPi / step)), 8, 256);
  }

  void Circle(Point c) {
    int n = CircleSteps();
    std::vector<Point> pts;
    for (int i = 0; i < n; ++i) {
      double a = 2 * kPi * i / n;
      pts.push_back({c.x + m_hw * std::cos(a), c.y + m_hw * std::sin(a)});
    }
    Polygon(std::move(pts));
  }

  static Point Normal(Point a, Point b) {
    double len = Dist(a, b);
    return {-(b.y - a.y) / len, (b.x - a.x) / len};
  }

  void Segment(Point a, Point b) {
    Point nn = Normal(a, b);
    double ox = nn.x * m_hw, oy = nn.y * m_hw;
    Polygon({{a.x + ox, a.y + oy}, {b.x + ox, b.y + oy}, {b.x - ox, b.y - oy}, {a.x - ox, a.y - oy}});
  }

  void Join(Point prev, Point p, Point next) {
    double d1x = p.x - prev.x, d1y = p.y - prev.y, d2x = next.x - p.x, d2y = next.y - p.y;
    double l1 = std::hypot(d1x, d1y), l2 = std::hypot(d2x, d2y);
    d1x /= l1;
    d1y /= l1;
    d2x /= l2;
    d2y /= l2;
    double cross = d1x * d2y - d1y * d2x;
    double dot = d1x * d2x + d1y * d2y;
    // A reversal also has a cross near 0, but its dot is negative, so it still goes on to the
    // join.
    if (std::fabs(cross) < 1e-12 && dot > 0) return;  // straight on
    if (m_style.join == LineJoin::kRound) {
      Circle(p);
      return;
    }
    Point n1{-d1y, d1x}, n2{-d2y, d2x};
    double s = cross > 0 ? -1 : 1;  // the outer side of the turn
    Point a{p.x + s * n1.x * m_hw, p.y + s * n1.y * m_hw};
    Point b{p.x + s * n2.x * m_hw, p.y + s * n2.y * m_hw};
    if (m_style.join == LineJoin::kMiter) {
      double mx = n1.x + n2.x, my = n1.y + n2.y, ml = std::hypot(mx, my);
      double cosHalf = ml / 2;  // cosine of half the turning angle
      // 1 / cosHalf is the miter's length over the line width. Turning from +x to +y at (10, 0)
      // with m_hw = 1, a is (10, -1), b is (11, 0) and tip is (11, -1). Past the limit, or at a
      // reversal where the normals cancel, the bevel below is used.
      if (cosHalf > 1e-12 && 1 / cosHalf <= m_style.miterLimit) {
        double reach = m_hw / cosHalf;
        Point tip{p.x + s * mx / ml * reach, p.y + s * my / ml * reach};
        Polygon({p, a, tip, b});
        return;
      }
    }
    Polygon({p, a, b});
  }

  // Cap at end, the last segment running from 'from' to 'end'.
  void Cap(Point from, Point end) {
    if (m_style.cap == LineCap::kButt) return;
    if (m_style.cap == LineCap::kRound) {
      Circle(end);
      return;
    }
    double len = Dist(from, end);
    double dx = (end.x - from.x) / len * m_hw, dy = (end.y - from.y) / len * m_hw;
    Point nn = Normal(from, end);
    double ox = nn.x * m_hw, oy = nn.y * m_hw;
    Polygon({{end.x + ox, end.y + oy}, {end.x + ox + dx, end.y + oy + dy},
             {end.x - ox + dx, end.y - oy + dy}, {end.x - ox, end.y - oy}});
  }

  const StrokeStyle& m_style;
  double m_hw;
  double m_tol;
  RefPtr<MutablePath> m_out = MutablePath::Create();
};

}  // namespace

RefPtr<Path> Path::CreateCopyByStrokingPath(const StrokeStyle& style, double tolerance) const {
  // Written this way round so that NaN also gets the default.
  if (!(tolerance > 0)) tolerance = 0.1;
  OutlineBuilder builder(style, tolerance);
  if (style.width > 0) {
    for (const Polyline& l : Dash(Flatten(*this, tolerance), style)) builder.Stroke(l);
  }
  return RefPtr<Path>(builder.Take());
}

}  // namespace platform
