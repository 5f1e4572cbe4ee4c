/*
 * Recognises a drag from positions in display coordinates. Each touch event appends a timed
 * sample; the first touches fix the start for the threshold and the zero of the translation, and
 * moves take the state from possible to began to changed. Translation and velocity are worked out
 * on request and turned into the asking view's axes.
 */
#include "platform/ui/PanGesture.h"

#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/ui/View.h"

namespace platform::ui {

std::shared_ptr<PanGesture> PanGesture::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<PanGesture>();
}

namespace {
// A window-space vector in view's space (linear part only).
Point VectorIn(Point v, const View* view) {
  if (!view) return v;
  // A difference of two points has no place, so the translation part is left out. In a view scaled
  // by 2, a display move of 10 becomes 5.
  AffineTransform t = view->ToRoot().Inverted();
  return {t.a * v.x + t.c * v.y, t.b * v.x + t.d * v.y};
}
}  // namespace

void PanGesture::AddSample(double time) {
  m_samples.push_back({time, Position(nullptr)});
  // One sample older than the window stays, as the base of the velocity.
  while (m_samples.size() > 2 && m_samples[1].time <= time - kVelocityWindow) m_samples.pop_front();
}

void PanGesture::TouchesBegan(const TouchList& touches, const Event& event) {
  // Holds only when all active touches are new; a finger added later leaves the start and the zero
  // alone.
  if (State() == GestureState::kPossible && ActiveTouches().size() == touches.size()) {
    m_start = Position(nullptr);
    m_base = m_start;
    m_samples.clear();
  }
  AddSample(event.Time());
}

void PanGesture::TouchesMoved(const TouchList&, const Event& event) {
  AddSample(event.Time());
  Point p = Position(nullptr);
  if (State() == GestureState::kPossible) {
    if (std::hypot(p.x - m_start.x, p.y - m_start.y) >= kThreshold) SetState(GestureState::kBegan);
    return;
  }
  SetState(GestureState::kChanged);
}

void PanGesture::TouchesEnded(const TouchList&, const Event& event) {
  AddSample(event.Time());
  if (!ActiveTouches().empty()) return;
  SetState(State() == GestureState::kPossible ? GestureState::kFailed : GestureState::kEnded);
}

void PanGesture::Reset() { m_samples.clear(); }

Point PanGesture::Translation(const View* view) const {
  Point p = Position(nullptr);
  return VectorIn({p.x - m_base.x, p.y - m_base.y}, view);
}

void PanGesture::SetTranslation(Point translation, const View* view) {
  Point p = Position(nullptr);
  Point w = translation;
  if (view) {
    AffineTransform t = view->ToRoot();
    w = {t.a * translation.x + t.c * translation.y, t.b * translation.x + t.d * translation.y};
  }
  // Moves the zero, not the fingers: at x 150, a translation of 20 puts the zero at 130, and later
  // moves count on from 20.
  m_base = {p.x - w.x, p.y - w.y};
}

Point PanGesture::Velocity(const View* view) const {
  if (m_samples.size() < 2) return {};
  const Sample& first = m_samples.front();
  const Sample& last = m_samples.back();
  double dt = last.time - first.time;
  // Samples with equal times give no rate, so the result is zero rather than a division by zero.
  if (dt <= 0) return {};
  return VectorIn({(last.position.x - first.position.x) / dt, (last.position.y - first.position.y) / dt}, view);
}

}  // namespace platform::ui
