/*
 * Turns gestures given as a few points into lists of timed steps and plays them as touch events.
 * The factories only fill the step list; Start notes the clock, and Next then sends the steps that
 * are due and sets a one-shot timer for the first that is not. Steps go out through the script's
 * finger table, which keeps touches from one step to the next so that an event carries the fingers
 * that did not change too. Sending can run handlers that cancel the script, so its running flag is
 * tested again after each step.
 */
#include "platform/ui/InputScript.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

double Now() { return static_cast<double>(Clock::NowMicros()) / 1e6; }

// NaN and both infinities become one frame, not the maximum; a finite 60 becomes 10.
double Bounded(double seconds) {
  if (!std::isfinite(seconds)) return InputScript::kFrame;
  return std::clamp(seconds, InputScript::kFrame, InputScript::kMaxSeconds);
}

// Rounds to the nearest frame: 0.25 s gives 15, 0.1 s gives 6. At least 1, because Moving divides
// by the result.
int FramesIn(double seconds) { return std::max(1, static_cast<int>(std::lround(seconds / InputScript::kFrame))); }

}  // namespace

// ---- Fingers.

void TouchFingers::Send(const std::vector<Change>& changes, const std::vector<Point>& points) {
  PLATFORM_MAIN_ONLY();
  const double now = Now();
  std::shared_ptr<Window> window = Application::Shared()->MainWindow();
  for (size_t i = 0; i < changes.size(); ++i) {
    auto [id, phase] = changes[i];
    if (phase == TouchPhase::kBegan) {
      // Points are matched by place in changes, not by finger id.
      m_touches[id] = Touch::Create(window, i < points.size() ? points[i] : Point{}, now);
      continue;
    }
    auto it = m_touches.find(id);
    // A change for a finger that is not down is dropped.
    if (it == m_touches.end()) continue;
    const Point p = i < points.size() ? points[i] : it->second->DisplayPosition();
    it->second->Update(phase, p, now);
  }
  if (m_touches.empty()) return;
  Event event(EventType::kTouches, now);
  for (auto& [id, touch] : m_touches) {
    bool changed = false;
    for (const auto& c : changes) changed = changed || c.first == id;
    // Overwrites the phase left by the previous event; without this a finger that moved then would
    // be reported as moving again.
    if (!changed) touch->Update(TouchPhase::kStationary, touch->DisplayPosition(), now);
    event.AddTouch(touch);
  }
  Application::Shared()->SendEvent(event);
  // Lifted fingers go only after the event was sent, since it still has to report them. Their ids
  // are then free, which lets a repeated tap use finger 1 again.
  std::erase_if(m_touches, [](const auto& entry) {
    const TouchPhase phase = entry.second->Phase();
    return phase == TouchPhase::kEnded || phase == TouchPhase::kCancelled;
  });
}

// Passes no points, so each finger is cancelled where it last was.
void TouchFingers::CancelAll() {
  std::vector<Change> changes;
  for (const auto& [id, touch] : m_touches) changes.emplace_back(id, TouchPhase::kCancelled);
  if (!changes.empty()) Send(changes, {});
}

// ---- Scripts.

std::shared_ptr<InputScript> InputScript::Tap(Point p, int taps) {
  auto script = Make<InputScript>();
  taps = std::clamp(taps, 1, 10);
  // Two taps give down at 0, up at 0.05, down at about 0.067 and up at about 0.117.
  double t = 0;
  for (int i = 0; i < taps; ++i) {
    script->m_steps.push_back({t, {{1, TouchPhase::kBegan}}, {p}});
    t += 0.05;
    script->m_steps.push_back({t, {{1, TouchPhase::kEnded}}, {p}});
    t += kFrame;
  }
  return script;
}

std::shared_ptr<InputScript> InputScript::LongPress(Point p, double seconds) {
  auto script = Make<InputScript>();
  script->m_steps.push_back({0, {{1, TouchPhase::kBegan}}, {p}});
  script->m_steps.push_back({Bounded(seconds), {{1, TouchPhase::kEnded}}, {p}});
  return script;
}

// Needs to to be at least as long as from, as both are read with the same index. Entry i becomes
// finger i + 1.
std::shared_ptr<InputScript> InputScript::Moving(const std::vector<Point>& from, const std::vector<Point>& to,
                                                 double seconds, double rest) {
  auto script = Make<InputScript>();
  const int frames = FramesIn(Bounded(seconds));
  auto changes = [&](TouchPhase phase) {
    std::vector<TouchFingers::Change> out;
    for (size_t i = 0; i < from.size(); ++i) out.emplace_back(static_cast<int>(i) + 1, phase);
    return out;
  };
  script->m_steps.push_back({0, changes(TouchPhase::kBegan), from});
  for (int f = 1; f <= frames; ++f) {
    // Reaches exactly 1 on the last frame, so the last move lands on to.
    const double k = static_cast<double>(f) / frames;
    std::vector<Point> points;
    for (size_t i = 0; i < from.size(); ++i) {
      points.push_back({from[i].x + (to[i].x - from[i].x) * k, from[i].y + (to[i].y - from[i].y) * k});
    }
    script->m_steps.push_back({f * kFrame, changes(TouchPhase::kMoved), points});
  }
  // The rest separates a drag from a fling: a 0.25 s drag lifts at 0.35, a 0.1 s fling at about
  // 0.117.
  script->m_steps.push_back({frames * kFrame + rest, changes(TouchPhase::kEnded), to});
  return script;
}

std::shared_ptr<InputScript> InputScript::Drag(Point from, Point to, double seconds) {
  return Moving({from}, {to}, seconds, 0.1);
}

std::shared_ptr<InputScript> InputScript::Fling(Point from, Point to, double seconds) {
  return Moving({from}, {to}, seconds, kFrame);
}

std::shared_ptr<InputScript> InputScript::Pinch(Point c, double fromDistance, double toDistance, double seconds) {
  // A distance of 100 around x = 200 puts the fingers at 150 and 250.
  auto at = [&](double d) { return std::vector<Point>{{c.x - d / 2, c.y}, {c.x + d / 2, c.y}}; };
  return Moving(at(fromDistance), at(toDistance), seconds, kFrame);
}

void InputScript::Start(std::function<void()> done) {
  PLATFORM_MAIN_ONLY();
  if (m_running) return;
  m_running = true;
  m_next = 0;
  m_start = Now();
  m_done = std::move(done);
  m_self = Self<InputScript>();
  Next();
}

void InputScript::Next() {
  // Keeps the script alive to the end of this call, even when a handler cancels it and m_self is
  // dropped.
  auto self = Self<InputScript>();
  while (m_running && m_next < m_steps.size()) {
    const Step& step = m_steps[m_next];
    const double wait = m_start + step.at - Now();
    if (wait > 1e-4) {
      m_timer = Timer::Once(wait, BindWeak(this, [](const auto& script) { script->Next(); }));
      return;
    }
    // A step that comes late moves the rest of the script with it: the gaps
    // between steps (a drag's rest before its lift, a tap's hold) stay as
    // written on a busy machine, instead of overdue steps running back to
    // back, which would turn a resting drag into a fling.
    if (wait < 0) m_start -= wait;
    // Advanced before sending: a handler may cancel and restart the script, which resets m_next,
    // and a later increment would then skip a step.
    ++m_next;
    m_fingers.Send(step.changes, step.points);
  }
  // Cancelled during the last step: done is not called.
  if (!m_running) return;
  m_running = false;
  m_self.reset();
  if (auto done = std::move(m_done)) done();
}

void InputScript::Cancel() {
  PLATFORM_MAIN_ONLY();
  if (!m_running) return;
  auto self = Self<InputScript>();
  // Cleared before the fingers are cancelled, because that sends an event whose handlers may call
  // Cancel again.
  m_running = false;
  m_timer.Cancel();
  m_fingers.CancelAll();
  m_done = nullptr;
  m_self.reset();
}

}  // namespace platform::ui
