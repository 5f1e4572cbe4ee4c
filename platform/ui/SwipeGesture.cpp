/*
 * Recognises a one-finger swipe by measuring travel from the touch-down point, and fails on a
 * second finger, a timeout, an early lift or a wrong direction.
 */
#include "platform/ui/SwipeGesture.h"

#include <cmath>

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<SwipeGesture> SwipeGesture::Create(unsigned directions) {
  PLATFORM_MAIN_ONLY();
  return Make<SwipeGesture>(directions);
}

void SwipeGesture::TouchesBegan(const TouchList&, const Event&) {
  if (ActiveTouches().size() > 1) {
    SetState(GestureState::kFailed);
    return;
  }
  m_start = Position(nullptr);
  m_timer = Timer::Once(kTime, BindWeak(this, [](const auto& self) { self->SetState(GestureState::kFailed); }));
}

void SwipeGesture::TouchesMoved(const TouchList&, const Event&) {
  Point p = Position(nullptr);
  double dx = p.x - m_start.x, dy = p.y - m_start.y;
  double major = std::max(std::fabs(dx), std::fabs(dy));
  double minor = std::min(std::fabs(dx), std::fabs(dy));
  // Undecided until the longer axis reaches the distance; the timer keeps running meanwhile.
  if (major < kDistance) return;
  unsigned direction = std::fabs(dx) >= std::fabs(dy) ? (dx > 0 ? kSwipeRight : kSwipeLeft)
                                                       : (dy > 0 ? kSwipeDown : kSwipeUp);
  m_timer.Cancel();
  // The first move past the distance decides for good. Travel of (52, 20) passes as a right swipe
  // since 40 <= 52; (52, 30) fails since 60 > 52.
  if ((m_directions & direction) && minor * 2 <= major) {
    m_seen = direction;
    SetState(GestureState::kEnded);
  } else {
    SetState(GestureState::kFailed);
  }
}

void SwipeGesture::TouchesEnded(const TouchList&, const Event&) {
  m_timer.Cancel();
  SetState(GestureState::kFailed);
}

void SwipeGesture::Reset() {
  m_timer.Cancel();
  m_seen = 0;
}

}  // namespace platform::ui
