#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform::ui {

class ViewController;

// The root of a view tree, covering the display unless given another frame
// (in display coordinates). Shown windows belong to the application, which
// stacks them by level, and a later-shown window above an earlier one of the
// same level; one of them is the main window, which gets motion events.
// Touch events sent to a window are hit-tested once per touch, at
// touch-down, and bound to that view and to the gestures of the view, its
// ancestors and the window. Gestures see each phase first;
// the views then get theirs, unless held (a gesture that holds the start or
// the end and may still recognise) or cancelled (a recognised gesture that
// cancels the view's touches).
// Main thread only. Held by the application while shown (and by callers);
// holds its root view and children; dies with its last holder.
class Window : public View {
 public:
  // A window covering the display of the current device profile.
  static std::shared_ptr<Window> Create();

  void SetRootView(const std::shared_ptr<View>& root);
  const std::shared_ptr<View>& RootView() const { return m_root; }
  // Shows the controller's view as the root view; the controller appears
  // while the window is shown (and the one it replaces disappears).
  void SetRootController(const std::shared_ptr<ViewController>& controller);
  std::shared_ptr<ViewController> RootController() const { return m_rootController; }
  void Show();
  void Hide();
  bool IsShown() const { return m_shown; }
  void MakeMain();
  bool IsMain() const;
  // Higher levels stack above lower ones.
  double Level() const { return m_level; }
  void SetLevel(double level);
  // A point of the display in this window's coordinates.
  Point FromDisplay(Point p) const;
  // A point of the display in view's coordinates (unchanged for null).
  static Point DisplayToView(const View* view, Point p);

  std::shared_ptr<Responder> FocusedResponder() const { return m_focused.Lock(); }
  // The on-screen keyboard follows the focused responder.
  void SetFocusedResponder(const std::shared_ptr<Responder>& responder);

  // Tiles of the tiled layers in this window queued or being painted, until
  // their results are back on the main loop. The window's picture is
  // complete once this is 0 and a composite queues nothing new.
  size_t PendingTileCount() const;

  // Dispatches an event to this window's views and gestures.
  virtual void SendEvent(Event& event);
  // Touches down (or with held deliveries) now.
  const TouchList& ActiveTouches() const { return m_active; }

  std::shared_ptr<Responder> ParentResponder() const override;

 protected:
  Window() { m_isWindow = true; }
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  friend class Gesture;
  friend class Application;
  static constexpr double kTapInterval = 0.35;
  static constexpr double kTapSlop = 10;

  void Bind(Touch& touch, const Event& event);
  // Arbitration, actions, cancellation and held deliveries after gestures
  // changed state.
  void GestureChanged();
  void ResolveGestures();
  void CancelViewTouches(Gesture& gesture);
  bool Holds(const Touch& touch, TouchPhase phase) const;
  void Deliver(const TouchList& touches, TouchPhase phase, const Event& event);
  // Whether every scroll view above view lets these touches begin in it.
  static bool ScrollersAllow(const TouchList& touches, const Event& event, View& view);
  void FlushHeld();
  void DropFinished();
  void ForgetGesture(Gesture* gesture);

  std::shared_ptr<View> m_root;
  std::shared_ptr<ViewController> m_rootController;
  bool m_shown = false;
  double m_level = 0;
  // When last shown: orders windows of one level.
  uint64_t m_shownOrder = 0;
  Weak<Responder> m_focused;
  TouchList m_active;
  std::vector<std::shared_ptr<Gesture>> m_live;
  bool m_dispatching = false;
  struct LastTap {
    double time = -1;
    Point position;
    int count = 0;
  } m_lastTap;
};

}  // namespace platform::ui
