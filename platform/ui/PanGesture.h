#pragma once

#include <deque>
#include <memory>

#include "platform/ui/Gesture.h"

namespace platform::ui {

// Begins once the fingers' centroid moved 10 pt from where they came down;
// reports translation and velocity (points per second, over the last 50 ms)
// until every finger lifted. Continuous. Main thread only; held like any
// gesture.
class PanGesture : public Gesture {
 public:
  static constexpr double kThreshold = 10;
  static constexpr double kVelocityWindow = 0.05;

  static std::shared_ptr<PanGesture> Create();

  // In view's coordinates (display coordinates for null).
  Point Translation(const View* view) const;
  void SetTranslation(Point translation, const View* view);
  Point Velocity(const View* view) const;

 protected:
  PanGesture() = default;
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList& touches, const Event& event) override;
  void TouchesMoved(const TouchList& touches, const Event& event) override;
  void TouchesEnded(const TouchList& touches, const Event& event) override;
  void Reset() override;

 private:
  struct Sample {
    double time;
    Point position;
  };
  void AddSample(double time);
  Point m_start;      // display coordinates
  Point m_base;       // translation zero
  std::deque<Sample> m_samples;
};

}  // namespace platform::ui
