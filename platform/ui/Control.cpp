/*
 * Follows one touch from its start to its end or cancellation and turns each step into action bits
 * for SendActions. The handlers share m_tracking, m_inside and the weak m_touch, and bring them up
 * to date before sending, because actions run outside code that may change the control or drop its
 * last holder.
 */
#include "platform/ui/Control.h"

#include "platform/foundation/MainThread.h"

namespace platform::ui {

// The bits combine: a highlighted, selected, enabled control gives 1 | 4 = 5.
unsigned Control::State() const {
  unsigned state = kStateNormal;
  if (m_highlighted) state |= kStateHighlighted;
  if (!m_enabled) state |= kStateDisabled;
  if (m_selected) state |= kStateSelected;
  return state;
}

void Control::SetEnabled(bool enabled) {
  PLATFORM_MAIN_ONLY();
  if (m_enabled == enabled) return;
  m_enabled = enabled;
  // Tracking ends here without a cancel action, and later events of the touch stop at the
  // m_tracking test. The fields are set directly so that StateChanged runs once for the whole
  // change.
  if (!enabled) {
    m_tracking = false;
    m_highlighted = false;
  }
  StateChanged();
}

void Control::SetSelected(bool selected) {
  PLATFORM_MAIN_ONLY();
  if (m_selected == selected) return;
  m_selected = selected;
  StateChanged();
}

void Control::SetHighlighted(bool highlighted) {
  PLATFORM_MAIN_ONLY();
  SetHighlightedQuietly(highlighted);
}

void Control::SetHighlightedQuietly(bool highlighted) {
  if (m_highlighted == highlighted) return;
  m_highlighted = highlighted;
  StateChanged();
}

void Control::SendActions(uint32_t events, const Event* event) {
  PLATFORM_MAIN_ONLY();
  // The wrapper lives on this stack frame, so an action must not keep its pointer after returning.
  ControlEvent wrapped(event);
  m_actions.Send(events, Self<Control>(), &wrapped);
}

bool Control::InTrackingArea(const Touch& touch) const {
  Point p = touch.Position(this);
  Rect area = Bounds();
  // Bounds of 100 x 40 at the origin become 240 x 180 at (-70, -70).
  area = Rect(area.x - kTrackingMargin, area.y - kTrackingMargin, area.width + 2 * kTrackingMargin,
              area.height + 2 * kTrackingMargin);
  return area.Contains(p);
}

void Control::OnTouchesBegan(const TouchList& touches, const Event& event) {
  PLATFORM_MAIN_ONLY();
  if (!m_enabled || m_tracking || touches.empty()) return;
  auto self = Self<Control>();  // actions may drop the control
  const std::shared_ptr<Touch>& touch = touches.front();
  m_touch = touch;
  m_tracking = true;
  m_inside = true;
  SetHighlightedQuietly(true);
  SendActions(touch->TapCount() > 1 ? control_event::kTouchDownRepeat : control_event::kTouchDown, &event);
}

void Control::OnTouchesMoved(const TouchList& touches, const Event& event) {
  PLATFORM_MAIN_ONLY();
  auto touch = m_touch.lock();
  if (!m_tracking || !touch) return;
  bool mine = false;
  for (const auto& t : touches) mine = mine || t == touch;
  if (!mine) return;
  auto self = Self<Control>();
  bool inside = InTrackingArea(*touch);
  uint32_t events = inside ? control_event::kTouchDragInside : control_event::kTouchDragOutside;
  // A crossing adds its bit to the drag bit in one send: leaving the area sends kTouchDragOutside
  // together with kTouchDragExit.
  if (inside != m_inside) events |= inside ? control_event::kTouchDragEnter : control_event::kTouchDragExit;
  m_inside = inside;
  SetHighlightedQuietly(inside);
  SendActions(events, &event);
}

void Control::OnTouchesEnded(const TouchList& touches, const Event& event) {
  PLATFORM_MAIN_ONLY();
  auto touch = m_touch.lock();
  if (!m_tracking || !touch) return;
  bool mine = false;
  for (const auto& t : touches) mine = mine || t == touch;
  if (!mine) return;
  auto self = Self<Control>();
  bool inside = InTrackingArea(*touch);
  // Cleared before sending, so an action already sees the control as no longer tracking.
  m_tracking = false;
  m_touch.reset();
  SetHighlightedQuietly(false);
  SendActions(inside ? control_event::kTouchUpInside : control_event::kTouchUpOutside, &event);
}

void Control::OnTouchesCancelled(const TouchList& touches, const Event& event) {
  PLATFORM_MAIN_ONLY();
  auto touch = m_touch.lock();
  if (!m_tracking) return;
  // When the tracked touch is already gone there is nothing to match, so any cancel ends the
  // tracking. Otherwise m_tracking would stay set and OnTouchesBegan would refuse new touches.
  bool mine = !touch;
  for (const auto& t : touches) mine = mine || t == touch;
  if (!mine) return;
  auto self = Self<Control>();
  m_tracking = false;
  m_touch.reset();
  SetHighlightedQuietly(false);
  SendActions(control_event::kTouchCancel, &event);
}

}  // namespace platform::ui
