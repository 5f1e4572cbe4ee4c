#pragma once

#include <memory>

#include "platform/foundation/Timer.h"
#include "platform/ui/Gesture.h"

namespace platform::ui {

// Begins when `touches` fingers stay down for the minimum duration (0.5 s)
// without moving more than 10 pt; then reports their movement until they
// lift. Continuous. Main thread only; held like any gesture.
class LongPressGesture : public Gesture {
 public:
  static constexpr double kDuration = 0.5;
  static constexpr double kSlop = 10;

  static std::shared_ptr<LongPressGesture> Create(double minimumSeconds = kDuration, int touches = 1);
  double MinimumDuration() const { return m_minimum; }

 protected:
  LongPressGesture(double minimum, int touches) : m_minimum(minimum), m_touchCount(touches < 1 ? 1 : touches) {}
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList& touches, const Event& event) override;
  void TouchesMoved(const TouchList& touches, const Event& event) override;
  void TouchesEnded(const TouchList& touches, const Event& event) override;
  void Reset() override;

 private:
  double m_minimum;
  int m_touchCount;
  Point m_start;
  TimerHandle m_timer;
};

}  // namespace platform::ui
