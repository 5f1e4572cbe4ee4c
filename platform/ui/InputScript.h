#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Event.h"

namespace platform::ui {

// A table of fingers on the display that sends their changes as touch
// events through Application::SendEvent: a finger coming down becomes a new
// touch in the main window, fingers not named in a change are stationary,
// lifted and cancelled fingers leave the table. Points are in display
// coordinates. Main thread only; owned by its user.
class TouchFingers {
 public:
  using Change = std::pair<int, TouchPhase>;
  // Sends one event with every finger; new ids take points[i], moved ones
  // points[i] when given (else they stay).
  void Send(const std::vector<Change>& changes, const std::vector<Point>& points);
  bool Empty() const { return m_touches.empty(); }
  // Cancels every finger still down.
  void CancelAll();

 private:
  std::map<int, std::shared_ptr<Touch>> m_touches;
};

// A user's gesture as timed touch changes (tap, drag, fling, long press,
// pinch), played on the loop clock: Start sends each step at its time
// through its own fingers, one timer at a time, and calls done after the
// last. A late step delays the steps after it by as much, keeping the gaps. Durations are clamped into [one frame, kMaxSeconds] so that a
// script always ends. Steps name fingers 1, 2, ... of the script.
// Main thread only. A kit object; a running script holds itself until it
// ended or was cancelled (its fingers then cancelled).
class InputScript : public Object {
 public:
  static constexpr double kFrame = 1.0 / 60;
  static constexpr double kMaxSeconds = 10;

  struct Step {
    double at = 0;  // seconds after the start
    std::vector<TouchFingers::Change> changes;
    std::vector<Point> points;
  };

  // Down, 50 ms, up; repeated taps follow one frame after each lift.
  static std::shared_ptr<InputScript> Tap(Point p, int taps = 1);
  static std::shared_ptr<InputScript> LongPress(Point p, double seconds = 0.6);
  // Moves frame by frame, then rests 100 ms before lifting.
  static std::shared_ptr<InputScript> Drag(Point from, Point to, double seconds = 0.25);
  // Moves frame by frame and lifts at once.
  static std::shared_ptr<InputScript> Fling(Point from, Point to, double seconds = 0.1);
  // Two fingers on a horizontal line through centre, apart by fromDistance,
  // then toDistance.
  static std::shared_ptr<InputScript> Pinch(Point centre, double fromDistance, double toDistance,
                                            double seconds = 0.25);

  const std::vector<Step>& Steps() const { return m_steps; }
  double Duration() const { return m_steps.empty() ? 0 : m_steps.back().at; }

  void Start(std::function<void()> done = {});
  void Cancel();
  bool IsRunning() const { return m_running; }

 protected:
  InputScript() = default;
  friend struct platform::ObjectAccess;

 private:
  static std::shared_ptr<InputScript> Moving(const std::vector<Point>& from, const std::vector<Point>& to,
                                             double seconds, double rest);
  void Next();

  std::vector<Step> m_steps;
  size_t m_next = 0;
  double m_start = 0;
  bool m_running = false;
  TouchFingers m_fingers;
  TimerHandle m_timer;
  std::function<void()> m_done;
  std::shared_ptr<InputScript> m_self;
};

}  // namespace platform::ui
