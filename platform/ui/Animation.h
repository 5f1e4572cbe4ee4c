#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Matrix4.h"

namespace platform::ui {

// A cubic timing curve from (0, 0) to (1, 1) through two control points:
// maps the fraction of time elapsed to the fraction of change.
struct TimingCurve {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;

  static TimingCurve Linear() { return {0, 0, 1, 1}; }
  static TimingCurve Ease() { return {0.25, 0.1, 0.25, 1}; }
  static TimingCurve EaseIn() { return {0.42, 0, 1, 1}; }
  static TimingCurve EaseOut() { return {0, 0, 0.58, 1}; }
  static TimingCurve EaseInOut() { return {0.42, 0, 0.58, 1}; }
  // Control x values are clamped to [0, 1] so that time never runs back.
  static TimingCurve Cubic(double x1, double y1, double x2, double y2);

  // The fraction of change at time fraction t in [0, 1].
  double Evaluate(double t) const;
  bool operator==(const TimingCurve&) const = default;
};

// What an animation moves: a number, a point, a rectangle, a transform or a
// colour.
using AnimValue = std::variant<double, Point, Rect, Matrix4, Color>;

// from + (to - from) * t, component by component; the values' kinds must
// match (otherwise `to` wins).
AnimValue Interpolate(const AnimValue& from, const AnimValue& to, double t);
AnimValue AddValues(const AnimValue& a, const AnimValue& b);
AnimValue SubtractValues(const AnimValue& a, const AnimValue& b);

// The properties an animation can move, by their path names: "opacity",
// "position", "bounds", "transform", "rotation" and "scale" (about z, on top
// of the layer's transform), "background", "cornerRadius".
enum class AnimPath { kOpacity, kPosition, kBounds, kTransform, kRotation, kScale, kBackground, kCornerRadius };
std::optional<AnimPath> ParseAnimPath(const std::string& path);

// The timing every animation shares. Time runs from the moment the
// animation is added plus offset; before that the animation shows its start.
// repeatCount 0 means once, kForever never ends; autoReverses plays each
// cycle forward then back. At the end the animation is removed (the layer
// shows its model again) unless keepsEndState holds it at its last value.
// onStop is posted to the main loop once: true when it ran to its end, false
// when removed or replaced first.
// Main thread only. Shared by its maker and the layer it was added to;
// change it only before adding it.
class Animation {
 public:
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  explicit Animation(std::string path) : path(std::move(path)) {}
  virtual ~Animation() = default;

  std::string path;
  double duration = 0.25;
  double offset = 0;
  double repeatCount = 0;
  bool autoReverses = false;
  bool keepsEndState = false;
  TimingCurve curve = TimingCurve::Linear();
  std::function<void(bool finished)> onStop;

  // Seconds from the start to the natural end; infinite for kForever.
  double TotalDuration() const;
  // The curve-free fraction of one forward run at local time t (seconds
  // since the start), with repeats and reversal applied.
  double Progress(double localSeconds) const;
  bool IsFinishedAt(double localSeconds) const { return localSeconds >= TotalDuration(); }

  // Called once when added to a layer, with the layer's model value.
  virtual void Resolve(const AnimValue& model) = 0;
  // The value at time fraction p (before the curve).
  virtual AnimValue ValueAt(double p) const = 0;
};

// Moves one property from `from` to `to` (or to from + `by`); a missing end
// is the layer's model value when the animation is added.
class PropertyAnimation : public Animation {
 public:
  explicit PropertyAnimation(std::string path) : Animation(std::move(path)) {}
  std::optional<AnimValue> from;
  std::optional<AnimValue> to;
  std::optional<AnimValue> by;

  void Resolve(const AnimValue& model) override;
  AnimValue ValueAt(double p) const override;

 private:
  AnimValue m_from = 0.0;
  AnimValue m_to = 0.0;
};

// Moves one property through values at key times (fractions of the
// duration, evenly spaced when not given), each segment with its own curve
// (linear when not given); the animation's own curve maps time first.
class KeyframeAnimation : public Animation {
 public:
  explicit KeyframeAnimation(std::string path) : Animation(std::move(path)) {}
  std::vector<AnimValue> values;
  std::vector<double> times;
  std::vector<TimingCurve> curves;

  void Resolve(const AnimValue& model) override;
  AnimValue ValueAt(double p) const override;

 private:
  AnimValue m_model = 0.0;
};

}  // namespace platform::ui
