#pragma once

#include <functional>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsTypes.h"
#include "platform/graphics/RefCounted.h"

namespace platform {

class MutablePath;

// Line style used to turn a path into the outline of its stroke.
struct StrokeStyle {
  double width = 1;
  LineCap cap = LineCap::kButt;
  LineJoin join = LineJoin::kMiter;
  double miterLimit = 10;
  std::vector<double> dashes;  // on, off, on, ... lengths; empty for solid
  double dashPhase = 0;
};

// A vector path: subpaths of lines and quadratic and cubic Bezier curves.
// Arcs, ellipses and rectangles are stored as the curves and lines that draw
// them. A Path is immutable; MutablePath adds the building operations. Both
// are reference counted; copies are independent.
class Path : public RefCounted<Path> {
 public:
  enum class ElementType { kMoveTo, kLineTo, kQuadCurveTo, kCurveTo, kCloseSubpath };
  struct Element {
    ElementType type;
    Point points[3];  // 1 for move and line, 2 for quad, 3 for cubic, 0 for close
    bool operator==(const Element& o) const;
  };

  static RefPtr<Path> CreateEmpty();
  RefPtr<Path> CreateCopy() const;
  RefPtr<MutablePath> CreateMutableCopy() const;
  // Every point mapped through t.
  RefPtr<Path> CreateCopyByTransforming(const AffineTransform& t) const;
  RefPtr<MutablePath> CreateMutableCopyByTransforming(const AffineTransform& t) const;
  // The outline of the path's stroke as a non-zero filled path: curves are
  // flattened to within tolerance units, then every segment, join and cap
  // becomes a positively oriented polygon of the result.
  RefPtr<Path> CreateCopyByStrokingPath(const StrokeStyle& style, double tolerance = 0.1) const;

  bool IsEmpty() const { return m_elements.empty(); }
  bool HasCurrentPoint() const { return m_hasCurrent; }
  // (0, 0) when there is none.
  Point CurrentPoint() const { return m_hasCurrent ? m_current : Point{}; }
  // Smallest rectangle holding every point, control points included; the null
  // rectangle for an empty path.
  Rect BoundingBox() const;
  // Whether BoundingBox() is not null, found at the first point that makes it
  // so.
  bool HasBoundingBox() const;
  // Smallest rectangle holding the curves themselves.
  Rect PathBoundingBox() const;
  const std::vector<Element>& Elements() const { return m_elements; }
  void Apply(const std::function<void(const Element&)>& fn) const;
  bool Equals(const Path& other) const { return m_elements == other.m_elements; }

 protected:
  Path() = default;
  virtual ~Path() = default;
  friend class RefCounted<Path>;

  std::vector<Element> m_elements;
  Point m_current;
  Point m_subpathStart;
  bool m_hasCurrent = false;
};

class MutablePath : public Path {
 public:
  static RefPtr<MutablePath> Create();

  // Every operation maps its points through t when one is given. Operations
  // that need a current point (lines, curves, close) do nothing without one.
  void MoveTo(Point p, const AffineTransform* t = nullptr);
  void AddLineTo(Point p, const AffineTransform* t = nullptr);
  void AddQuadCurveTo(Point control, Point end, const AffineTransform* t = nullptr);
  void AddCurveTo(Point control1, Point control2, Point end, const AffineTransform* t = nullptr);
  void CloseSubpath();
  // A closed rectangle: move to the origin, lines along x first.
  void AddRect(const Rect& r, const AffineTransform* t = nullptr);
  void AddRects(const Rect* rects, size_t count, const AffineTransform* t = nullptr);
  // A closed ellipse of four cubic curves, starting at (maxX, midY) with
  // rising angle.
  void AddEllipseInRect(const Rect& r, const AffineTransform* t = nullptr);
  // Arc of a circle from startAngle to endAngle (radians; angle 0 along +x,
  // pi/2 along +y). clockwise means falling angles. A line joins the current
  // point to the arc's start, or the arc starts a subpath. A sweep of 2 pi or
  // more is one full circle.
  void AddArc(Point center, double radius, double startAngle, double endAngle, bool clockwise,
              const AffineTransform* t = nullptr);
  // The tangent arc: a line from the current point towards p1, then the arc of
  // the given radius tangent to both (current point, p1) and (p1, p2).
  void AddArcToPoint(Point p1, Point p2, double radius, const AffineTransform* t = nullptr);
  // A rectangle whose corners are quarter ellipses of the given radii.
  void AddRoundedRect(const Rect& r, double cornerWidth, double cornerHeight,
                      const AffineTransform* t = nullptr);
  void AddPath(const Path& other, const AffineTransform* t = nullptr);
  void Clear();

 private:
  MutablePath() = default;
  friend class RefCounted<Path>;
  // Arc around center in steps of at most a quarter turn, already placed on
  // its start point.
  void AppendArcSegments(Point center, double rx, double ry, double start, double sweep,
                         const AffineTransform* t);
  void Append(ElementType type, const Point* pts, int n, const AffineTransform* t);
};

// Number of points an element carries; inline, as every walk over a path's
// points asks it once an element.
inline int PathElementPointCount(Path::ElementType type) {
  switch (type) {
    case Path::ElementType::kMoveTo:
    case Path::ElementType::kLineTo:
      return 1;
    case Path::ElementType::kQuadCurveTo:
      return 2;
    case Path::ElementType::kCurveTo:
      return 3;
    case Path::ElementType::kCloseSubpath:
      return 0;
  }
  return 0;
}

}  // namespace platform
