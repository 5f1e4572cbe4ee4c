/*
 * Turns colour stops and colour functions into Cairo patterns. A gradient holds sorted stops and
 * builds a fresh pattern for the geometry a caller hands it; a shading fixes its geometry and
 * derives its stops by sampling a function on first use. Both end in AddStops, which expresses an
 * end that must not extend through a transparent stop. Sampling and the kept pattern each sit
 * behind a once_flag, so const calls share one result.
 */
#include "platform/graphics/Gradient.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// Half of one 8-bit step, about 0.00196: a ramp this close to the function is within half a colour
// level.
constexpr double kColorTolerance = 0.5 / 255;
constexpr double kJumpWidth = 1e-6;

// Stops must arrive in ascending order, since front and back are taken as the two ends. Without
// stops the pattern is transparent throughout.
void AddStops(cairo_pattern_t* p, const std::vector<GradientStop>& stops, unsigned extend) {
  if (stops.empty()) {
    cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 0, 0);
    return;
  }
  // Cairo extends both ends or neither; an end that must not extend gets a
  // transparent stop just outside it, which the padding then repeats.
  if (!(extend & kGradientExtendStart))
    cairo_pattern_add_color_stop_rgba(p, stops.front().location, 0, 0, 0, 0);
  for (const GradientStop& s : stops)
    cairo_pattern_add_color_stop_rgba(p, s.location, s.color.red, s.color.green, s.color.blue,
                                      s.color.alpha);
  if (!(extend & kGradientExtendEnd))
    cairo_pattern_add_color_stop_rgba(p, stops.back().location, 0, 0, 0, 0);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
}

struct RampSample {
  double t;
  double c[4];
};

double MaxDiff(const double a[4], const double b[4]) {
  double m = 0;
  for (int i = 0; i < 4; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// The output is zeroed first, so a missing function or an unwritten channel gives 0. Non-finite
// values are replaced before the clamp, which would let a NaN through.
void Eval(const Shading::ColorFunction& f, double t, double out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  if (f) f(t, out);
  for (int i = 0; i < 4; ++i) out[i] = std::clamp(std::isfinite(out[i]) ? out[i] : 0.0, 0.0, 1.0);
}

// Adds samples strictly between a and b until straight lines between them
// follow the function.
void Refine(const Shading::ColorFunction& f, const RampSample& a, const RampSample& b, int depth,
            std::vector<RampSample>& out) {
  // The midpoint is compared with the average of its neighbours. At a jump the halving ends on
  // width: from 1/64, fourteen halvings give about 9.5e-7, below kJumpWidth, well before a depth
  // of 24 runs out.
  double mid = (a.t + b.t) / 2;
  RampSample m{mid, {}};
  Eval(f, mid, m.c);
  double lerp[4];
  for (int i = 0; i < 4; ++i) lerp[i] = (a.c[i] + b.c[i]) / 2;
  if (depth <= 0 || MaxDiff(lerp, m.c) <= kColorTolerance || b.t - a.t <= kJumpWidth)
    return;
  // Left half, midpoint, right half: this order keeps the samples ascending in t.
  Refine(f, a, m, depth - 1, out);
  out.push_back(m);
  Refine(f, m, b, depth - 1, out);
}

}  // namespace

RefPtr<Gradient> Gradient::Create(std::vector<GradientStop> stops) {
  std::stable_sort(stops.begin(), stops.end(),
                   [](const GradientStop& a, const GradientStop& b) { return a.location < b.location; });
  // Clamping after the sort cannot disturb the order: stops at -0.5 and 0 both land on 0 and stay
  // in sequence.
  for (GradientStop& s : stops) s.location = std::clamp(s.location, 0.0, 1.0);
  return RefPtr<Gradient>::Adopt(new Gradient(std::move(stops)));
}

cairo_pattern_t* Gradient::CreateAxialPattern(Point start, Point end, unsigned extend) const {
  cairo_pattern_t* p = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
  AddStops(p, m_stops, extend);
  return p;
}

cairo_pattern_t* Gradient::CreateRadialPattern(Point c0, double r0, Point c1, double r1,
                                               unsigned extend) const {
  cairo_pattern_t* p = cairo_pattern_create_radial(c0.x, c0.y, std::fabs(r0), c1.x, c1.y, std::fabs(r1));
  AddStops(p, m_stops, extend);
  return p;
}

RefPtr<Shading> Shading::CreateAxial(Point start, Point end, ColorFunction function,
                                     bool extendStart, bool extendEnd) {
  RefPtr<Shading> s = RefPtr<Shading>::Adopt(new Shading());
  s->m_p0 = start;
  s->m_p1 = end;
  s->m_function = std::move(function);
  s->m_extendStart = extendStart;
  s->m_extendEnd = extendEnd;
  return s;
}

RefPtr<Shading> Shading::CreateRadial(Point c0, double r0, Point c1, double r1, ColorFunction function,
                                      bool extendStart, bool extendEnd) {
  RefPtr<Shading> s = CreateAxial(c0, c1, std::move(function), extendStart, extendEnd);
  s->m_radial = true;
  s->m_r0 = r0;
  s->m_r1 = r1;
  return s;
}

Shading::~Shading() {
  if (m_pattern) cairo_pattern_destroy(m_pattern);
}

// Fills m_stops in two passes: adaptive sampling between 65 even positions, then thinning.
void Shading::Sample() const {
  std::call_once(m_sampled, [this] {
    constexpr int kBase = 64;
    std::vector<RampSample> samples;
    RampSample prev{0, {}};
    Eval(m_function, 0, prev.c);
    samples.push_back(prev);
    for (int i = 1; i <= kBase; ++i) {
      RampSample next{static_cast<double>(i) / kBase, {}};
      Eval(m_function, next.t, next.c);
      Refine(m_function, prev, next, 24, samples);
      samples.push_back(next);
      prev = next;
    }
    // Drop samples that the straight line through their neighbours already
    // gives.
    std::vector<RampSample> kept{samples.front()};
    for (size_t i = 1; i + 1 < samples.size(); ++i) {
      const RampSample& a = kept.back();
      const RampSample& n = samples[i + 1];
      bool needed = false;
      // Walks back over the samples dropped since the last kept one, so a slow drift cannot build
      // up unseen. A constant function thus shrinks to its two end samples.
      for (size_t j = i; j > 0 && samples[j].t > a.t && !needed; --j) {
        const RampSample& s = samples[j];
        double f = (s.t - a.t) / (n.t - a.t), lerp[4];
        for (int k = 0; k < 4; ++k) lerp[k] = a.c[k] + f * (n.c[k] - a.c[k]);
        needed = MaxDiff(lerp, s.c) > kColorTolerance;
      }
      if (needed) kept.push_back(samples[i]);
    }
    kept.push_back(samples.back());
    for (const RampSample& s : kept)
      m_stops.push_back({s.t, Color(s.c[0], s.c[1], s.c[2], s.c[3])});
  });
}

std::vector<GradientStop> Shading::SampledStops() const {
  Sample();
  return m_stops;
}

cairo_pattern_t* Shading::CreateCairoPattern() const {
  Sample();
  bool finite = std::isfinite(m_p0.x) && std::isfinite(m_p0.y) && std::isfinite(m_p1.x) && std::isfinite(m_p1.y) &&
                std::isfinite(m_r0) && std::isfinite(m_r1);
  // Cairo gets a transparent colour in place of geometry with an infinite or NaN coordinate.
  if (!finite) return cairo_pattern_create_rgba(0, 0, 0, 0);
  cairo_pattern_t* p = m_radial ? cairo_pattern_create_radial(m_p0.x, m_p0.y, std::fabs(m_r0), m_p1.x,
                                                              m_p1.y, std::fabs(m_r1))
                                : cairo_pattern_create_linear(m_p0.x, m_p0.y, m_p1.x, m_p1.y);
  unsigned extend = (m_extendStart ? unsigned{kGradientExtendStart} : 0u) |
                    (m_extendEnd ? unsigned{kGradientExtendEnd} : 0u);
  AddStops(p, m_stops, extend);
  return p;
}

cairo_pattern_t* Shading::CairoPattern() const {
  // The pattern belongs to the shading and is released in its destructor; a caller that keeps it
  // longer must take its own reference.
  std::call_once(m_patternMade, [this] { m_pattern = CreateCairoPattern(); });
  return m_pattern;
}

}  // namespace platform
