#pragma once

#include <memory>

#include "platform/ui/Gesture.h"

namespace platform::ui {

// Two fingers: begins once their distance changed by 10 pt; the scale is
// the distance over the distance when the second finger came down, the
// velocity its change per second. Continuous. Main thread only; held like
// any gesture.
class PinchGesture : public Gesture {
 public:
  static constexpr double kThreshold = 10;

  static std::shared_ptr<PinchGesture> Create();
  double Scale() const { return m_scale; }
  void SetScale(double scale);
  double Velocity() const { return m_velocity; }

 protected:
  PinchGesture() = default;
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList& touches, const Event& event) override;
  void TouchesMoved(const TouchList& touches, const Event& event) override;
  void TouchesEnded(const TouchList& touches, const Event& event) override;
  void Reset() override;

 private:
  double Distance() const;
  double m_start = 0;
  double m_scale = 1;
  double m_velocity = 0;
  double m_lastTime = 0;
};

}  // namespace platform::ui
