/*
 * A one-shot timer decides the press: it starts once the required number of fingers is down, and
 * its firing moves the gesture to kBegan. Moving beyond the slop or lifting a finger before that
 * cancels the timer and fails the gesture; afterwards moves report kChanged and the last lift
 * kEnded.
 */
#include "platform/ui/LongPressGesture.h"

#include <cmath>

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<LongPressGesture> LongPressGesture::Create(double minimumSeconds, int touches) {
  PLATFORM_MAIN_ONLY();
  return Make<LongPressGesture>(minimumSeconds, touches);
}

void LongPressGesture::TouchesBegan(const TouchList&, const Event&) {
  int count = static_cast<int>(ActiveTouches().size());
  if (count > m_touchCount) {
    SetState(GestureState::kFailed);
    return;
  }
  // With two fingers required, the first only waits here; the second sets the start point and
  // timer.
  if (count < m_touchCount) return;
  m_start = Position(nullptr);
  m_timer = Timer::Once(m_minimum, BindWeak(this, [](const auto& self) { self->SetState(GestureState::kBegan); }));
}

void LongPressGesture::TouchesMoved(const TouchList&, const Event&) {
  if (State() == GestureState::kPossible) {
    Point p = Position(nullptr);
    if (m_timer.IsActive() && std::hypot(p.x - m_start.x, p.y - m_start.y) > kSlop) {
      m_timer.Cancel();
      SetState(GestureState::kFailed);
    }
    return;
  }
  SetState(GestureState::kChanged);
}

void LongPressGesture::TouchesEnded(const TouchList&, const Event&) {
  if (State() == GestureState::kPossible) {
    m_timer.Cancel();
    SetState(GestureState::kFailed);
    return;
  }
  if (ActiveTouches().empty()) SetState(GestureState::kEnded);
}

void LongPressGesture::Reset() { m_timer.Cancel(); }

}  // namespace platform::ui
