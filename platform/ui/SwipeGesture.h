#pragma once

#include <memory>

#include "platform/foundation/Timer.h"
#include "platform/ui/Gesture.h"

namespace platform::ui {

enum SwipeDirection : unsigned { kSwipeRight = 1, kSwipeLeft = 2, kSwipeUp = 4, kSwipeDown = 8 };

// Recognised when the finger travels 50 pt in an allowed direction (the
// other axis moving at most half as far) within 0.5 s of touch-down.
// Discrete. Main thread only; held like any gesture.
class SwipeGesture : public Gesture {
 public:
  static constexpr double kDistance = 50;
  static constexpr double kTime = 0.5;

  static std::shared_ptr<SwipeGesture> Create(unsigned directions = kSwipeRight);
  unsigned Directions() const { return m_directions; }
  // The direction seen when recognised.
  unsigned Direction() const { return m_seen; }
  bool IsDiscrete() const override { return true; }

 protected:
  explicit SwipeGesture(unsigned directions) : m_directions(directions) {}
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList& touches, const Event& event) override;
  void TouchesMoved(const TouchList& touches, const Event& event) override;
  void TouchesEnded(const TouchList& touches, const Event& event) override;
  void Reset() override;

 private:
  unsigned m_directions;
  unsigned m_seen = 0;
  Point m_start;
  TimerHandle m_timer;
};

}  // namespace platform::ui
