/*
 * Counts finger presses and lifts until enough taps have landed near the first one. Each
 * touch-down cancels the pending timeout and notes where its finger began; moves are measured
 * against that start. The lift of the last finger closes a tap, which fails the gesture, ends it
 * or arms the timeout again.
 */
#include "platform/ui/TapGesture.h"

#include <cmath>

#include "platform/foundation/MainThread.h"

namespace platform::ui {

std::shared_ptr<TapGesture> TapGesture::Create(int taps, int touches) {
  PLATFORM_MAIN_ONLY();
  return Make<TapGesture>(taps, touches);
}

namespace {
double Distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

void TapGesture::TouchesBegan(const TouchList& touches, const Event&) {
  m_timer.Cancel();
  for (const auto& t : touches) {
    Point p = t->DisplayPosition();
    // m_first outlasts a single tap: later fingers, in this tap or the next ones, must also land
    // within kSlop of it.
    if (!m_haveFirst) {
      m_haveFirst = true;
      m_first = p;
    } else if (Distance(p, m_first) > kSlop) {
      SetState(GestureState::kFailed);
      return;
    }
    m_starts[t.get()] = p;
  }
  // Counts touch-downs, not fingers held: with two wanted, lifting one and putting it down again
  // gives 3, which fails at the last lift.
  m_fingersThisTap += static_cast<int>(touches.size());
  if (static_cast<int>(ActiveTouches().size()) > m_touchCount) SetState(GestureState::kFailed);
}

void TapGesture::TouchesMoved(const TouchList& touches, const Event&) {
  for (const auto& t : touches) {
    auto it = m_starts.find(t.get());
    if (it != m_starts.end() && Distance(t->DisplayPosition(), it->second) > kSlop) {
      SetState(GestureState::kFailed);
      return;
    }
  }
}

void TapGesture::TouchesEnded(const TouchList&, const Event&) {
  if (!ActiveTouches().empty()) return;
  if (m_fingersThisTap != m_touchCount) {
    SetState(GestureState::kFailed);
    return;
  }
  m_fingersThisTap = 0;
  m_starts.clear();
  if (++m_done >= m_taps) {
    SetState(GestureState::kEnded);
    return;
  }
  // Waiting for the next tap keeps the gesture possible.
  m_timer = Timer::Once(kInterval, BindWeak(this, [](const auto& self) { self->SetState(GestureState::kFailed); }));
}

void TapGesture::Reset() {
  m_timer.Cancel();
  m_done = 0;
  m_fingersThisTap = 0;
  m_haveFirst = false;
  m_starts.clear();
}

}  // namespace platform::ui
