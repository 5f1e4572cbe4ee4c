#pragma once

#include <cairo.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/RefCounted.h"

namespace platform {

struct GradientStop {
  double location = 0;  // 0 .. 1 along the gradient
  Color color;
};

// Which ends of a gradient keep painting their end colour beyond the span.
enum GradientExtend : unsigned {
  kGradientExtendNone = 0,
  kGradientExtendStart = 1,
  kGradientExtendEnd = 2,
  kGradientExtendBoth = 3,
};

// Colour stops of a gradient, independent of its geometry. Colours are
// interpolated in straight (unpremultiplied) RGBA between neighbouring stops.
class Gradient : public RefCounted<Gradient> {
 public:
  // Stops are sorted by location, stops at the same location keep their order.
  static RefPtr<Gradient> Create(std::vector<GradientStop> stops);
  const std::vector<GradientStop>& Stops() const { return m_stops; }

  // A new Cairo pattern for the axial (linear) or radial geometry.
  cairo_pattern_t* CreateAxialPattern(Point start, Point end, unsigned extend) const;
  cairo_pattern_t* CreateRadialPattern(Point startCenter, double startRadius, Point endCenter,
                                       double endRadius, unsigned extend) const;

 private:
  explicit Gradient(std::vector<GradientStop> stops) : m_stops(std::move(stops)) {}
  ~Gradient() = default;
  friend class RefCounted<Gradient>;

  std::vector<GradientStop> m_stops;
};

// An axial or radial colour ramp whose colour at parameter t (0 .. 1) comes
// from a function. Radial shadings follow the two-circle rule: the circle
// moves from (start centre, start radius) to (end centre, end radius) as t
// goes from 0 to 1, later circles painting over earlier ones.
class Shading : public RefCounted<Shading> {
 public:
  // Writes red, green, blue, alpha (straight, 0 .. 1) for t in [0, 1].
  using ColorFunction = std::function<void(double t, double rgba[4])>;

  static RefPtr<Shading> CreateAxial(Point start, Point end, ColorFunction function,
                                     bool extendStart, bool extendEnd);
  static RefPtr<Shading> CreateRadial(Point startCenter, double startRadius, Point endCenter,
                                      double endRadius, ColorFunction function, bool extendStart,
                                      bool extendEnd);

  // A new Cairo pattern in the shading's own space. The function is sampled
  // once, on first use, finely enough that linear interpolation between the
  // samples stays within half a colour step of it (jumps are located to within
  // 1e-6 of t).
  cairo_pattern_t* CreateCairoPattern() const;
  // One such pattern made on first use and kept by the shading, for painting
  // it many times; borrowed, never to be changed.
  cairo_pattern_t* CairoPattern() const;
  // The sampled ramp (for tests and inspection).
  std::vector<GradientStop> SampledStops() const;

 private:
  Shading() = default;
  ~Shading();
  friend class RefCounted<Shading>;
  void Sample() const;

  bool m_radial = false;
  Point m_p0, m_p1;
  double m_r0 = 0, m_r1 = 0;
  bool m_extendStart = true, m_extendEnd = true;
  ColorFunction m_function;
  mutable std::once_flag m_sampled;
  mutable std::vector<GradientStop> m_stops;
  mutable std::once_flag m_patternMade;
  mutable cairo_pattern_t* m_pattern = nullptr;
};

}  // namespace platform
