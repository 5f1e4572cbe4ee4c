#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform {

namespace geometry_detail {
// std::fmin and std::fmax (a NaN operand gives the other), as inline
// comparisons rather than library calls: rectangles are unioned and mapped
// on every layer of every composite.
inline double Min(double a, double b) { return b < a || std::isnan(a) ? b : a; }
inline double Max(double a, double b) { return b > a || std::isnan(a) ? b : a; }
}  // namespace geometry_detail

// Geometry for new code: points, sizes and rectangles in doubles (drawing,
// layout) and in whole pixels (bitmaps). The wire's value types
// (remote/context/RxValueTypes.h) stay as the protocol has them and are converted at
// the edges (remote/context/RxGeometry.h).

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle with an origin and a size. Operations standardise it first
// (negative sizes flip the origin). The null rectangle (infinite origin) is the
// result of intersecting rectangles that do not meet and the bounding box of an
// empty path; the infinite rectangle stands for "no clip".
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  Rect() = default;
  Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
  Rect(Point origin, Size size) : x(origin.x), y(origin.y), width(size.width), height(size.height) {}

  static Rect Null() {
    double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }
  static Rect Infinite() {
    double big = std::numeric_limits<double>::max();
    return Rect(-big / 2, -big / 2, big, big);
  }

  bool IsNull() const { return std::isinf(x) && x > 0; }
  bool IsInfinite() const { return width >= std::numeric_limits<double>::max() / 2 && height >= std::numeric_limits<double>::max() / 2; }
  // Null, or no area.
  bool IsEmpty() const { return IsNull() || width == 0 || height == 0; }

  Rect Standardized() const {
    if (IsNull()) return *this;
    Rect r = *this;
    if (r.width < 0) {
      r.x += r.width;
      r.width = -r.width;
    }
    if (r.height < 0) {
      r.y += r.height;
      r.height = -r.height;
    }
    return r;
  }
  double MinX() const { return Standardized().x; }
  double MinY() const { return Standardized().y; }
  double MaxX() const { Rect r = Standardized(); return r.x + r.width; }
  double MaxY() const { Rect r = Standardized(); return r.y + r.height; }
  double MidX() const { Rect r = Standardized(); return r.x + r.width / 2; }
  double MidY() const { Rect r = Standardized(); return r.y + r.height / 2; }
  Point Origin() const { return {x, y}; }
  Size GetSize() const { return {width, height}; }

  Rect Intersection(const Rect& o) const {
    if (IsNull() || o.IsNull()) return Null();
    Rect a = Standardized(), b = o.Standardized();
    using geometry_detail::Max, geometry_detail::Min;
    double x0 = Max(a.x, b.x), y0 = Max(a.y, b.y);
    double x1 = Min(a.x + a.width, b.x + b.width), y1 = Min(a.y + a.height, b.y + b.height);
    if (x1 < x0 || y1 < y0) return Null();
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  Rect Union(const Rect& o) const {
    if (IsNull()) return o;
    if (o.IsNull()) return *this;
    Rect a = Standardized(), b = o.Standardized();
    using geometry_detail::Max, geometry_detail::Min;
    double x0 = Min(a.x, b.x), y0 = Min(a.y, b.y);
    double x1 = Max(a.x + a.width, b.x + b.width), y1 = Max(a.y + a.height, b.y + b.height);
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  // Shrinks every side by dx, dy (grows with negative values); null when
  // nothing is left.
  Rect Inset(double dx, double dy) const {
    if (IsNull()) return *this;
    Rect r = Standardized();
    r.x += dx;
    r.y += dy;
    r.width -= 2 * dx;
    r.height -= 2 * dy;
    if (r.width < 0 || r.height < 0) return Null();
    return r;
  }
  Rect Offset(double dx, double dy) const {
    if (IsNull()) return *this;
    return Rect(x + dx, y + dy, width, height);
  }
  bool Contains(Point p) const {
    if (IsNull()) return false;
    Rect r = Standardized();
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
  }
  bool operator==(const Rect&) const = default;
};

// Affine map x' = a x + c y + tx, y' = b x + d y + ty (row-vector convention:
// Concat(t1, t2) applies t1 first, then t2).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  AffineTransform() = default;
  AffineTransform(double a_, double b_, double c_, double d_, double tx_, double ty_)
      : a(a_), b(b_), c(c_), d(d_), tx(tx_), ty(ty_) {}

  static AffineTransform Identity() { return {}; }
  static AffineTransform MakeTranslation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform MakeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform MakeRotation(double radians) {
    double s = std::sin(radians), co = std::cos(radians);
    return {co, s, -s, co, 0, 0};
  }
  // t1 then t2.
  static AffineTransform Concat(const AffineTransform& t1, const AffineTransform& t2) {
    return {t1.a * t2.a + t1.b * t2.c,   t1.a * t2.b + t1.b * t2.d,
            t1.c * t2.a + t1.d * t2.c,   t1.c * t2.b + t1.d * t2.d,
            t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
  }

  bool IsIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
  double Determinant() const { return a * d - b * c; }
  bool IsInvertible() const {
    double det = Determinant();
    return det != 0 && std::isfinite(det);
  }
  // The inverse, or the transform unchanged when it has none.
  AffineTransform Inverted() const {
    double det = Determinant();
    if (det == 0 || !std::isfinite(det)) return *this;
    return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
  }
  // The given operation first, then this transform (the usual way a current
  // transformation is amended).
  AffineTransform Translated(double x, double y) const { return Concat(MakeTranslation(x, y), *this); }
  AffineTransform Scaled(double sx, double sy) const { return Concat(MakeScale(sx, sy), *this); }
  AffineTransform Rotated(double radians) const { return Concat(MakeRotation(radians), *this); }

  Point Apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  Size ApplyToSize(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  // Bounding box of the transformed rectangle.
  Rect ApplyToRect(const Rect& r) const {
    if (r.IsNull() || r.IsInfinite()) return r;
    Rect s = r.Standardized();
    if (b == 0 && c == 0) {
      // Axis-aligned: two corners give the box, as the four would.
      double x0 = a * s.x + tx, x1 = a * (s.x + s.width) + tx;
      double y0 = d * s.y + ty, y1 = d * (s.y + s.height) + ty;
      if (x1 < x0) std::swap(x0, x1);
      if (y1 < y0) std::swap(y0, y1);
      return Rect(x0, y0, x1 - x0, y1 - y0);
    }
    Point p[4] = {Apply({s.x, s.y}), Apply({s.x + s.width, s.y}), Apply({s.x, s.y + s.height}),
                  Apply({s.x + s.width, s.y + s.height})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    using geometry_detail::Max, geometry_detail::Min;
    for (const Point& q : p) {
      x0 = Min(x0, q.x);
      x1 = Max(x1, q.x);
      y0 = Min(y0, q.y);
      y1 = Max(y1, q.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  bool operator==(const AffineTransform&) const = default;
};

// Whole-pixel geometry of bitmaps, copied freely by any thread.
struct IntPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const IntPoint&) const = default;
};

struct IntSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const IntSize&) const = default;
};

// Empty when width or height is 0 or less.
struct IntRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool IsEmpty() const { return width <= 0 || height <= 0; }
  // Width and height are not clamped: rectangles that do not overlap give a
  // width or height of 0 or less. Edges are summed in 64 bits, since x +
  // width of two large rectangles may pass INT32_MAX.
  void Intersect(const IntRect& other) {
    int64_t left = std::max<int64_t>(x, other.x);
    int64_t top = std::max<int64_t>(y, other.y);
    int64_t right = std::min<int64_t>(int64_t{x} + width, int64_t{other.x} + other.width);
    int64_t bottom = std::min<int64_t>(int64_t{y} + height, int64_t{other.y} + other.height);
    auto clampToInt = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    x = static_cast<int32_t>(left);
    y = static_cast<int32_t>(top);
    width = clampToInt(right - left);
    height = clampToInt(bottom - top);
  }
  void Intersect(const IntRect& a, const IntRect& b) {
    *this = a;
    Intersect(b);
  }
  // The bounding box of both; an empty one adds nothing.
  void Unite(const IntRect& other) {
    if (other.IsEmpty()) return;
    if (IsEmpty()) {
      *this = other;
      return;
    }
    int64_t left = std::min<int64_t>(x, other.x);
    int64_t top = std::min<int64_t>(y, other.y);
    int64_t right = std::max<int64_t>(int64_t{x} + width, int64_t{other.x} + other.width);
    int64_t bottom = std::max<int64_t>(int64_t{y} + height, int64_t{other.y} + other.height);
    x = static_cast<int32_t>(left);
    y = static_cast<int32_t>(top);
    width = static_cast<int32_t>(std::min<int64_t>(right - left, INT32_MAX));
    height = static_cast<int32_t>(std::min<int64_t>(bottom - top, INT32_MAX));
  }
  bool operator==(const IntRect&) const = default;
};

}  // namespace platform
