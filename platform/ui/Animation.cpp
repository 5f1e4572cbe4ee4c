/*
 * Turns elapsed seconds into animated values. Resolve fixes an animation's ends from the model
 * value and must come first; Progress then maps local time to a fraction of one forward run, and
 * ValueAt puts that fraction through the timing curve and blends the values. Interpolation,
 * addition and subtraction share one component-wise helper, with matrix sums and differences
 * handled apart from it.
 */
#include "platform/ui/Animation.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

TimingCurve TimingCurve::Cubic(double x1, double y1, double x2, double y2) {
  return {std::clamp(x1, 0.0, 1.0), y1, std::clamp(x2, 0.0, 1.0), y2};
}

namespace {
// One coordinate of the curve at parameter s. The ends are fixed at 0 and 1, so the first term
// drops out and the last has no coefficient.
double Bezier(double a1, double a2, double s) {
  double u = 1 - s;
  return 3 * u * u * s * a1 + 3 * u * s * s * a2 + s * s * s;
}
double BezierSlope(double a1, double a2, double s) {
  double u = 1 - s;
  return 3 * u * u * a1 + 6 * u * s * (a2 - a1) + 3 * s * s * (1 - a2);
}
}  // namespace

double TimingCurve::Evaluate(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Both control points on the diagonal make x(s) and y(s) equal, so the answer is t itself;
  // Linear() ends here.
  if (x1 == y1 && x2 == y2) return t;
  // Solve x(s) = t: Newton steps, then bisection when they stall; x(s) is
  // monotonic because the control x values lie in [0, 1].
  double s = t;
  for (int i = 0; i < 8; ++i) {
    double err = Bezier(x1, x2, s) - t;
    if (std::fabs(err) < 1e-9) return Bezier(y1, y2, s);
    double slope = BezierSlope(x1, x2, s);
    // Dividing by a nearly flat slope would throw s far outside the curve, so bisection takes
    // over.
    if (std::fabs(slope) < 1e-6) break;
    s -= err / slope;
    if (s < 0 || s > 1) break;
  }
  // Starts again from the whole range, whatever Newton left in s. Since x rises with s, each
  // halving keeps the solution between lo and hi.
  double lo = 0, hi = 1;
  s = t;
  for (int i = 0; i < 60; ++i) {
    double x = Bezier(x1, x2, s);
    if (std::fabs(x - t) < 1e-12) break;
    if (x < t) lo = s; else hi = s;
    s = (lo + hi) / 2;
  }
  return Bezier(y1, y2, s);
}

namespace {
template <class F>
AnimValue Combine(const AnimValue& a, const AnimValue& b, F f) {
  // Also guards the std::get below, which throws on a different kind. For a sum or difference of
  // unlike kinds the result is the second operand unchanged.
  if (a.index() != b.index()) return b;
  return std::visit(
      [&](const auto& av) -> AnimValue {
        using T = std::decay_t<decltype(av)>;
        const T& bv = std::get<T>(b);
        if constexpr (std::is_same_v<T, double>) {
          return f(av, bv);
        } else if constexpr (std::is_same_v<T, Point>) {
          return Point{f(av.x, bv.x), f(av.y, bv.y)};
        } else if constexpr (std::is_same_v<T, Rect>) {
          return Rect(f(av.x, bv.x), f(av.y, bv.y), f(av.width, bv.width), f(av.height, bv.height));
        } else if constexpr (std::is_same_v<T, Color>) {
          return Color(f(av.red, bv.red), f(av.green, bv.green), f(av.blue, bv.blue), f(av.alpha, bv.alpha));
        } else {
          // Elements are blended one by one, not as angles: halfway from no turn to a half turn
          // about z, the x and y scales are (1 + -1) / 2 = 0.
          Matrix4 r;
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) r.m[i][j] = f(av.m[i][j], bv.m[i][j]);
          return r;
        }
      },
      a);
}
}  // namespace

AnimValue Interpolate(const AnimValue& from, const AnimValue& to, double t) {
  return Combine(from, to, [t](double a, double b) { return a + (b - a) * t; });
}
AnimValue AddValues(const AnimValue& a, const AnimValue& b) {
  if (std::holds_alternative<Matrix4>(a) && std::holds_alternative<Matrix4>(b))
    return Matrix4::Concat(std::get<Matrix4>(b), std::get<Matrix4>(a));
  return Combine(a, b, [](double x, double y) { return x + y; });
}
AnimValue SubtractValues(const AnimValue& a, const AnimValue& b) {
  // The inverse stands where AddValues puts b, so adding b back cancels it. This needs an
  // invertible b.
  if (std::holds_alternative<Matrix4>(a) && std::holds_alternative<Matrix4>(b))
    return Matrix4::Concat(std::get<Matrix4>(b).Inverted(), std::get<Matrix4>(a));
  return Combine(a, b, [](double x, double y) { return x - y; });
}

std::optional<AnimPath> ParseAnimPath(const std::string& path) {
  static const std::pair<const char*, AnimPath> kPaths[] = {
      {"opacity", AnimPath::kOpacity},       {"position", AnimPath::kPosition},
      {"bounds", AnimPath::kBounds},         {"transform", AnimPath::kTransform},
      {"rotation", AnimPath::kRotation},     {"scale", AnimPath::kScale},
      {"background", AnimPath::kBackground}, {"cornerRadius", AnimPath::kCornerRadius}};
  for (const auto& [name, value] : kPaths)
    if (path == name) return value;
  return std::nullopt;
}

double Animation::TotalDuration() const {
  // With offset 1, duration 0.5, autoReverses and repeatCount 3, a cycle is 1 second and the total
  // is 1 + 1 * 3 = 4. A negative duration counts as zero.
  double cycle = std::max(duration, 0.0) * (autoReverses ? 2 : 1);
  double repeats = repeatCount > 0 ? repeatCount : 1;
  // Returned before the product, because a zero cycle times infinity is not a number.
  if (std::isinf(repeats)) return kForever;
  return offset + cycle * repeats;
}

double Animation::Progress(double local) const {
  double t = local - offset;
  // A zero duration jumps straight to the end: 1, or 0 when reversing, since that ends back at the
  // start.
  if (t <= 0 || duration <= 0) return t <= 0 ? 0 : (autoReverses ? 0 : 1);
  double total = TotalDuration() - offset;
  // Time past the end is held there. A repeatCount of 1.5 over 1 second stops at t = 1.5, so the
  // last value is the one at half a run.
  if (t >= total) t = total;
  double cycle = duration * (autoReverses ? 2 : 1);
  double within = std::fmod(t, cycle);
  // The very end of a cycle (and of the animation) is its last value.
  if (within == 0 && t > 0) within = cycle;
  if (within <= duration) return within / duration;
  // The way back: with duration 1, 1.25 seconds into the cycle gives 1 - 0.25 = 0.75.
  return 1 - (within - duration) / duration;
}

void PropertyAnimation::Resolve(const AnimValue& model) {
  // The order of the cases matters: when all three are set, from and to decide and by is ignored.
  if (from && to) {
    m_from = *from;
    m_to = *to;
  } else if (from && by) {
    m_from = *from;
    m_to = AddValues(*from, *by);
  } else if (to && by) {
    m_from = SubtractValues(*to, *by);
    m_to = *to;
  } else if (from) {
    m_from = *from;
    m_to = model;
  } else if (to) {
    m_from = model;
    m_to = *to;
  } else if (by) {
    m_from = model;
    m_to = AddValues(model, *by);
  } else {
    m_from = model;
    m_to = model;
  }
}

AnimValue PropertyAnimation::ValueAt(double p) const { return Interpolate(m_from, m_to, curve.Evaluate(p)); }

void KeyframeAnimation::Resolve(const AnimValue& model) { m_model = model; }

AnimValue KeyframeAnimation::ValueAt(double p) const {
  if (values.empty()) return m_model;
  if (values.size() == 1) return values[0];
  double t = curve.Evaluate(p);
  size_t n = values.size();
  auto keyTime = [&](size_t i) {
    // Key times count only when there is one for each value; otherwise five values fall at 0,
    // 0.25, 0.5, 0.75 and 1. At least two values remain here, so n - 1 is not zero.
    if (times.size() == n) return times[i];
    return static_cast<double>(i) / static_cast<double>(n - 1);
  };
  if (t <= keyTime(0)) return values[0];
  for (size_t i = 0; i + 1 < n; ++i) {
    double t0 = keyTime(i), t1 = keyTime(i + 1);
    if (t <= t1) {
      double local = t1 > t0 ? (t - t0) / (t1 - t0) : 1;
      if (i < curves.size()) local = curves[i].Evaluate(local);
      return Interpolate(values[i], values[i + 1], local);
    }
  }
  // Reached when t lies past the last key time, as when the times stop at 0.8 or the curve
  // overshoots 1; the last value holds.
  return values[n - 1];
}

}  // namespace platform::ui
