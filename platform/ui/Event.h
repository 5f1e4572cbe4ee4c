#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/graphics/Geometry.h"

namespace platform::ui {

class View;
class Window;
class Gesture;

enum class TouchPhase { kBegan = 0, kMoved = 1, kStationary = 2, kEnded = 3, kCancelled = 4 };

// One finger from touch-down to lift-off: the same object through every
// event of its sequence. Positions are kept in display coordinates (those of
// a window covering the display). At
// touch-down the window binds it to the view hit there and to the gestures
// of that view, its ancestors and the window, for the whole sequence.
// Main thread only. Held by the events that carry it, by the window while
// the finger is down and by its gestures until they reset; it holds its
// view, and its window and gestures weakly.
class Touch {
 public:
  TouchPhase Phase() const { return m_phase; }
  // In view's coordinates (display coordinates for null).
  Point Position(const View* view) const;
  Point PreviousPosition(const View* view) const;
  Point DisplayPosition() const { return m_position; }
  // Seconds on the loop clock.
  double Time() const { return m_time; }
  int TapCount() const { return m_tapCount; }
  std::shared_ptr<View> BoundView() const { return m_view; }
  std::shared_ptr<Window> BoundWindow() const { return m_window.Lock(); }
  std::vector<std::shared_ptr<Gesture>> Gestures() const;
  // Whether the touch is bound to gesture (cheaper than searching Gestures).
  bool IsBoundTo(const std::shared_ptr<Gesture>& gesture) const;

  // Made by whoever produces input (the presenter, the test driver). The
  // application sends a new touch to the topmost window it falls in, else
  // to window, else to the main window.
  static std::shared_ptr<Touch> Create(std::shared_ptr<Window> window, Point position, double time);
  // The next state of the finger.
  void Update(TouchPhase phase, Point position, double time);

 private:
  friend class Window;
  friend class Gesture;
  friend class Application;
  TouchPhase m_phase = TouchPhase::kBegan;
  Point m_position;
  Point m_previous;
  double m_time = 0;
  int m_tapCount = 1;
  Weak<Window> m_window;
  std::shared_ptr<View> m_view;
  std::vector<Weak<Gesture>> m_gestures;
  bool m_bound = false;
  // Delivery to the view: stopped once cancelled for it.
  bool m_viewCancelled = false;
  bool m_beganDelivered = false;
  std::vector<TouchPhase> m_held;
};

enum class EventType { kTouches = 0, kMotion = 1, kPress = 2 };
enum class MotionKind { kNone = 0, kShake = 1 };

// A game controller's buttons: its direction pad, the four face buttons
// named by their places (A at the bottom, B right, X left, Y top) and its
// menu (start) button.
enum class PressButton { kUp, kDown, kLeft, kRight, kA, kB, kX, kY, kMenu };
enum class PressPhase { kBegan, kEnded };

// One input event: the touches of one moment (every finger down, stationary
// ones too), a motion, or a game controller's button going down or up (a
// press). Main thread only; made by whoever produces input and passed by
// reference through dispatch.
class Event {
 public:
  Event(EventType type, double time) : m_type(type), m_time(time) {}

  EventType Type() const { return m_type; }
  double Time() const { return m_time; }
  MotionKind Motion() const { return m_motion; }
  void SetMotion(MotionKind motion) { m_motion = motion; }
  // A press event's button and phase.
  PressButton Button() const { return m_button; }
  PressPhase Phase() const { return m_pressPhase; }
  void SetPress(PressButton button, PressPhase phase) {
    m_button = button;
    m_pressPhase = phase;
  }

  void AddTouch(std::shared_ptr<Touch> touch) { m_touches.push_back(std::move(touch)); }
  const std::vector<std::shared_ptr<Touch>>& AllTouches() const { return m_touches; }
  std::vector<std::shared_ptr<Touch>> TouchesFor(const View* view) const;
  std::vector<std::shared_ptr<Touch>> TouchesFor(const Gesture* gesture) const;

 private:
  EventType m_type;
  double m_time;
  MotionKind m_motion = MotionKind::kNone;
  PressButton m_button = PressButton::kUp;
  PressPhase m_pressPhase = PressPhase::kBegan;
  std::vector<std::shared_ptr<Touch>> m_touches;
};

// A view that takes a game controller's presses. The main window offers
// each press to its views that answer this, frontmost first, until one
// takes it; a hidden view and everything inside it take none. Main thread.
class PressTarget {
 public:
  // True when the view took the press.
  virtual bool TakePress(const Event& event) = 0;

 protected:
  ~PressTarget() = default;
};

using TouchList = std::vector<std::shared_ptr<Touch>>;

}  // namespace platform::ui
