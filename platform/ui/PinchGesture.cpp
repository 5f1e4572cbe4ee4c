/*
 * Follows the distance between the first two active touches. The second finger's landing sets the
 * reference distance, and each move divides the current distance by it to get the scale. While the
 * reference is 0, as after Reset, moves are ignored.
 */
#include "platform/ui/PinchGesture.h"

#include <cmath>

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<PinchGesture> PinchGesture::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<PinchGesture>();
}

double PinchGesture::Distance() const {
  TouchList active = ActiveTouches();
  if (active.size() < 2) return 0;
  Point a = active[0]->DisplayPosition(), b = active[1]->DisplayPosition();
  return std::hypot(a.x - b.x, a.y - b.y);
}

void PinchGesture::SetScale(double scale) {
  double d = Distance();
  if (scale > 0 && d > 0) {
    // Moves the reference, not the fingers: at distance 200, a scale of 2 makes it 100.
    m_start = d / scale;
    m_scale = scale;
  }
}

void PinchGesture::TouchesBegan(const TouchList&, const Event& event) {
  size_t count = ActiveTouches().size();
  if (count > 2) {
    // A third finger fails a pinch that has not begun, but leaves a running one alone.
    if (State() == GestureState::kPossible) SetState(GestureState::kFailed);
    return;
  }
  if (count == 2) {
    m_start = Distance();
    m_scale = 1;
    m_lastTime = event.Time();
  }
}

void PinchGesture::TouchesMoved(const TouchList&, const Event& event) {
  if (m_start <= 0) return;
  double d = Distance();
  if (d <= 0) return;
  double scale = d / m_start;
  double dt = event.Time() - m_lastTime;
  // Needs the previous m_scale, so it comes before the assignment below: from 1 to 1.2 in 0.1
  // seconds gives 2.
  if (dt > 0) m_velocity = (scale - m_scale) / dt;
  m_lastTime = event.Time();
  m_scale = scale;
  if (State() == GestureState::kPossible) {
    if (std::fabs(d - m_start) >= kThreshold) SetState(GestureState::kBegan);
    return;
  }
  SetState(GestureState::kChanged);
}

void PinchGesture::TouchesEnded(const TouchList&, const Event&) {
  if (ActiveTouches().size() >= 2) return;
  SetState(State() == GestureState::kPossible ? GestureState::kFailed : GestureState::kEnded);
}

void PinchGesture::Reset() {
  m_start = 0;
  m_scale = 1;
  m_velocity = 0;
}

}  // namespace platform::ui
