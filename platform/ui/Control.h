#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/ActionList.h"
#include "platform/ui/View.h"

namespace platform::ui {

// A control's state bits: normal is none of them.
enum ControlState : unsigned {
  kStateNormal = 0,
  kStateHighlighted = 1,
  kStateDisabled = 2,
  kStateSelected = 4,
};

// What a control's actions get as their event: the input event that caused
// them, when there was one.
class ControlEvent : public ActionEvent {
 public:
  explicit ControlEvent(const Event* event) : m_event(event) {}
  const Event* InputEvent() const { return m_event; }

 private:
  const Event* m_event;
};

// A view that tracks one touch and sends actions by event bits
// (control_event): touch-down (touch-down-repeat for later taps), drags
// inside and outside with enter and exit as the touch crosses the tracking
// area (the bounds grown by kTrackingMargin), then touch-up inside or
// outside, or cancel. Highlighted while the tracked touch is inside.
// Main thread only. Held like any view; action owners are weak.
class Control : public View {
 public:
  static constexpr double kTrackingMargin = 70;

  unsigned State() const;
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool enabled);
  bool Selected() const { return m_selected; }
  void SetSelected(bool selected);
  bool Highlighted() const { return m_highlighted; }
  void SetHighlighted(bool highlighted);
  bool Tracking() const { return m_tracking; }

  ActionList::ActionId AddAction(uint32_t events, ActionList::Action action,
                                 const std::shared_ptr<const void>& owner = nullptr) {
    return m_actions.Add(events, std::move(action), owner);
  }
  void RemoveActions(const std::shared_ptr<const void>& owner, uint32_t events = control_event::kAllEvents) {
    m_actions.Remove(owner, events);
  }
  void RemoveAction(ActionList::ActionId id) { m_actions.Remove(id); }
  // Sends the actions of these bits now, as the control itself does.
  void SendActions(uint32_t events, const Event* event = nullptr);

  void OnTouchesBegan(const TouchList& touches, const Event& event) override;
  void OnTouchesMoved(const TouchList& touches, const Event& event) override;
  void OnTouchesEnded(const TouchList& touches, const Event& event) override;
  void OnTouchesCancelled(const TouchList& touches, const Event& event) override;

 protected:
  Control() = default;
  friend struct platform::ObjectAccess;
  // Called when the state bits changed; the default redraws.
  virtual void StateChanged() { InvalidateDrawing(); }

 private:
  bool InTrackingArea(const Touch& touch) const;
  void SetHighlightedQuietly(bool highlighted);

  ActionList m_actions;
  bool m_enabled = true;
  bool m_selected = false;
  bool m_highlighted = false;
  bool m_tracking = false;
  bool m_inside = false;
  std::weak_ptr<Touch> m_touch;
};

}  // namespace platform::ui
