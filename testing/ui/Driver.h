#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ui/AlertDialog.h"
#include "platform/ui/Event.h"
#include "platform/ui/InputScript.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Switch.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "testing/ui/TestEnvironment.h"

namespace testing_support::ui {

// Drives the kit like a user: real touches and events through
// Application::SendEvent, so hit testing, gestures and cancellation always
// run. Points are on the display (in a display-covering window's coordinates)
// and a new touch goes to the topmost window there. Each step advances one
// frame (1/60 s) on the fake clock and runs what became due; nothing sleeps.
// Main thread only; lives inside one TestEnvironment.
class Driver {
 public:
  static constexpr double kFrame = 1.0 / 60;

  explicit Driver(TestEnvironment& env) : m_env(env) {}

  std::shared_ptr<platform::ui::Window> MainWindow() const;

  // The gestures below are the kit's InputScript gestures, each step sent
  // at its time on the fake clock (one frame after each send).
  void Run(const platform::ui::InputScript& script);
  // Down, 50 ms, up; repeated taps follow one frame after each lift.
  void Tap(platform::Point p, int taps = 1);
  void Tap(const platform::ui::View& view, int taps = 1) { Tap(VisibleCenter(view), taps); }
  // Taps the view's visible centre; false (with the reason) when the hit
  // test there does not reach the view.
  bool TapOn(const platform::ui::View& view, std::string* why = nullptr);
  void LongPress(platform::Point p, double seconds = 0.6);
  // Moves frame by frame, then rests 100 ms before lifting.
  void Drag(platform::Point from, platform::Point to, double seconds = 0.25);
  // Moves frame by frame and lifts at once.
  void Fling(platform::Point from, platform::Point to, double seconds = 0.1);
  // Two fingers on a horizontal line through centre, apart by fromDistance,
  // then toDistance.
  void Pinch(platform::Point centre, double fromDistance, double toDistance, double seconds = 0.25);

  // Single fingers: ids from FingerDown.
  int FingerDown(platform::Point p);
  void FingerMove(int finger, platform::Point p);
  void FingerUp(int finger);
  void FingerCancel(int finger);
  // Several fingers in one event.
  std::vector<int> FingersDown(const std::vector<platform::Point>& points);
  void FingersMove(const std::vector<int>& fingers, const std::vector<platform::Point>& points);
  void FingersUp(const std::vector<int>& fingers);

  void MemoryWarning();
  void Background();
  void Foreground();
  // A shake, sent to the focused responder.
  void Shake();

  // Typing through platform::ui::Keyboard, as the window presenter types:
  // each call reaches the focused text client (or nothing), then one frame.
  void Type(const std::string& text);
  void Backspace(int times = 1);
  void Compose(const std::string& marked, int64_t caret);
  void CommitComposition();
  void CancelComposition();
  void Return();

  // Lists: each scrolls the row into sight first and answers false (with
  // nothing sent) when the row has no cell or the control is not there.
  // TapRow taps the row's content, TapAccessory its accessory (the custom
  // view, else the kind's area); DeleteRow taps the delete control of an
  // editing list, then the "Delete" confirmation; MoveRow drags the row's
  // reorder handle onto the middle of row `to` as it stands before the move.
  bool TapRow(platform::ui::ListView& list, platform::ui::IndexPath path);
  bool TapAccessory(platform::ui::ListView& list, platform::ui::IndexPath path);
  bool DeleteRow(platform::ui::ListView& list, platform::ui::IndexPath path);
  bool MoveRow(platform::ui::ListView& list, platform::ui::IndexPath from, platform::ui::IndexPath to);
  // Drags the slider's thumb from its centre to where value stands.
  bool SlideTo(platform::ui::Slider& slider, double value);
  // Taps the topmost shown bar item with this title (a navigation stack's
  // back item included); TapBack taps a navigation stack's back item.
  bool TapBarItem(const std::string& title);
  bool TapBack();
  // The display point of a point in a view's bounds.
  platform::Point ToDisplay(const platform::ui::View& view, platform::Point p) const;

  void Advance(double seconds);
  void Frame() { Advance(kFrame); }
  // Advances frame by frame until no animation runs and no timer is
  // pending, at most limit seconds; false when something still moves.
  bool Settle(double limitSeconds = 5);

  // The centre of the part of the view not clipped by its ancestors, in
  // display coordinates (where a touch lands).
  platform::Point VisibleCenter(const platform::ui::View& view) const;

  // Finders over the shown windows.
  std::shared_ptr<platform::ui::View> Find(const std::string& testId) const;
  std::shared_ptr<platform::ui::View> FindByLabel(const std::string& label) const;
  std::vector<std::shared_ptr<platform::ui::View>> FindWhere(
      const std::function<bool(const platform::ui::View&)>& predicate) const;
  template <class T>
  std::vector<std::shared_ptr<T>> FindAll() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& v : FindWhere([](const platform::ui::View& v) { return dynamic_cast<const T*>(&v) != nullptr; }))
      out.push_back(std::dynamic_pointer_cast<T>(v));
    return out;
  }
  std::string DescribeTree() const;

  // Presses the topmost alert's button with this title; false without one.
  bool TapAlertButton(const std::string& title);
  // Called after a step that left a new alert on top.
  void WhenAlertShown(std::function<void(platform::ui::AlertDialog&)> fn) { m_onAlert = std::move(fn); }

 private:
  void Send(const std::vector<std::pair<int, platform::ui::TouchPhase>>& changes,
            const std::vector<platform::Point>& points);
  void AfterStep();

  TestEnvironment& m_env;
  platform::ui::TouchFingers m_touches;
  int m_nextFinger = 1;
  std::function<void(platform::ui::AlertDialog&)> m_onAlert;
  std::weak_ptr<platform::ui::AlertDialog> m_lastAlert;
};

// The shown windows' view trees as indented lines: kind, frame, test id,
// label, a text input's text (bullets for secure text), and whether hidden.
std::string DescribeViewTree();

}  // namespace testing_support::ui
