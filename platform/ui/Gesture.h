#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"

namespace platform::ui {

class Gesture;
class View;
class Window;

enum class GestureState { kPossible = 0, kBegan = 1, kChanged = 2, kEnded = 3, kCancelled = 4, kFailed = 5 };

// Optional answers of a gesture's delegate; unanswered means yes, yes, no.
class GestureDelegate {
 public:
  virtual ~GestureDelegate() = default;
  virtual bool MayBegin(Gesture&) { return true; }
  virtual bool AcceptsTouch(Gesture&, const Touch&) { return true; }
  virtual bool MayRunWith(Gesture&, Gesture& /*other*/) { return false; }
};

// Recognises a pattern in the touches of its view (and the view's
// descendants). It sees every phase of its touches before the views do.
// Discrete gestures (taps, swipes) go from possible straight to ended when
// recognised; continuous ones go began, changed..., ended or cancelled. A
// recognised gesture fails the other possible gestures on its touches
// (unless either delegate lets them run together) and, unless told not to,
// cancels the view's touches. Actions run on each reported state change.
// Main thread only. Held by its view (and, while it tracks touches, by
// them); delegates and the awaited gestures are weak.
class Gesture : public Object {
 public:
  using Action = std::function<void(Gesture&)>;

  GestureState State() const { return m_state; }
  void AddAction(Action action) { m_actions.push_back(std::move(action)); }
  bool Enabled() const { return m_enabled; }
  // Disabling fails a possible gesture and cancels a running one.
  void SetEnabled(bool enabled);
  bool CancelsViewTouches() const { return m_cancelsViewTouches; }
  void SetCancelsViewTouches(bool on) { m_cancelsViewTouches = on; }
  bool HoldsTouchStart() const { return m_holdsStart; }
  void SetHoldsTouchStart(bool on) { m_holdsStart = on; }
  bool HoldsTouchEnd() const { return m_holdsEnd; }
  void SetHoldsTouchEnd(bool on) { m_holdsEnd = on; }
  // Recognition waits until other has failed, and fails when other is recognised.
  void WaitForFailureOf(const std::shared_ptr<Gesture>& other) { m_waitFor.push_back(other); }
  void SetDelegate(Weak<GestureDelegate> delegate) { m_delegate = std::move(delegate); }

  std::shared_ptr<View> GetView() const { return m_view.Lock(); }
  // The centroid of the touches (the last one once they lifted), in view's
  // coordinates (display coordinates for null).
  Point Position(const View* view) const;
  int TouchCount() const;

  virtual bool IsDiscrete() const { return false; }
  // For taps: how many taps recognition needs.
  virtual int RequiredTaps() const { return 0; }

 protected:
  Gesture() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

  virtual void TouchesBegan(const TouchList& /*touches*/, const Event& /*event*/) {}
  virtual void TouchesMoved(const TouchList& /*touches*/, const Event& /*event*/) {}
  virtual void TouchesEnded(const TouchList& /*touches*/, const Event& /*event*/) {}
  virtual void TouchesCancelled(const TouchList& /*touches*/, const Event& /*event*/);
  // Back to possible with nothing tracked; subclasses clear their own state.
  virtual void Reset() {}
  // Asks for a state change; changes that do not follow from the current
  // state are ignored. Arbitration and actions follow.
  void SetState(GestureState state);
  // Touches down now (not ended or cancelled).
  TouchList ActiveTouches() const;

 private:
  friend class View;
  friend class Window;
  void AttachToView(const std::shared_ptr<View>& view);
  void DetachFromView();
  void Handle(TouchPhase phase, const TouchList& touches, const Event& event);
  void ResetAll();
  bool IsRecognised() const {
    return m_state == GestureState::kBegan || m_state == GestureState::kChanged || m_state == GestureState::kEnded;
  }

  GestureState m_state = GestureState::kPossible;
  GestureState m_reported = GestureState::kPossible;
  std::optional<GestureState> m_deferred;
  int m_changes = 0;  // changed reports owed
  bool m_dirty = false;
  bool m_enabled = true;
  bool m_cancelsViewTouches = true;
  bool m_holdsStart = false;
  bool m_holdsEnd = true;
  std::vector<Action> m_actions;
  std::vector<Weak<Gesture>> m_waitFor;
  Weak<GestureDelegate> m_delegate;
  Weak<View> m_view;
  Weak<Window> m_host;
  TouchList m_touches;
  Point m_lastPosition;
};

}  // namespace platform::ui
