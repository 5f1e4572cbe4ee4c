/*
 * Follows one gesture through its states as touches come in. Handle records new touches, works out
 * their centre and calls the handler for the phase. State changes made there or by SetEnabled go
 * through SetState, which drops steps it does not allow and tells the host window, if there is
 * one, of the others. Touches stay in m_touches after they lift, so code that counts fingers
 * filters by phase. ResetAll lets go of the touches and the host and returns to kPossible.
 */
#include "platform/ui/Gesture.h"

#include <algorithm>

#include "platform/foundation/MainThread.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {

void Gesture::SetEnabled(bool enabled) {
  PLATFORM_MAIN_ONLY();
  if (m_enabled == enabled) return;
  m_enabled = enabled;
  if (enabled) return;
  // kPossible has no step to kCancelled, so a gesture still waiting on touches fails instead;
  // without touches it stays kPossible.
  if (m_state == GestureState::kPossible && !m_touches.empty()) SetState(GestureState::kFailed);
  if (m_state == GestureState::kBegan || m_state == GestureState::kChanged) SetState(GestureState::kCancelled);
}

void Gesture::SetState(GestureState state) {
  PLATFORM_MAIN_ONLY();
  bool allowed = false;
  switch (m_state) {
    case GestureState::kPossible:
      allowed = state == GestureState::kFailed || state == GestureState::kEnded ||
                (!IsDiscrete() && state == GestureState::kBegan);
      break;
    case GestureState::kBegan:
    case GestureState::kChanged:
      allowed = state == GestureState::kChanged || state == GestureState::kEnded || state == GestureState::kCancelled;
      break;
    // A finished state allows no step here: apart from the deferred failure below, only ResetAll
    // leaves it.
    default: break;
  }
  // While m_deferred is set, a failure is accepted from whatever state, even kEnded.
  if (m_deferred && state == GestureState::kFailed) {
    m_deferred.reset();
    allowed = true;
  }
  if (!allowed) return;
  if (state == GestureState::kChanged) ++m_changes;
  m_state = state;
  m_dirty = true;
  if (std::shared_ptr<Window> host = m_host.Lock()) host->GestureChanged();
}

void Gesture::TouchesCancelled(const TouchList&, const Event&) {
  if (m_state == GestureState::kBegan || m_state == GestureState::kChanged) {
    SetState(GestureState::kCancelled);
  } else if (m_state == GestureState::kPossible && ActiveTouches().empty()) {
    // With two fingers down and one cancelled, the gesture stays kPossible; it fails once none is
    // left.
    SetState(GestureState::kFailed);
  }
}

TouchList Gesture::ActiveTouches() const {
  TouchList out;
  for (const auto& t : m_touches)
    if (t->Phase() != TouchPhase::kEnded && t->Phase() != TouchPhase::kCancelled) out.push_back(t);
  return out;
}

namespace {
bool IsDown(const Touch& t) { return t.Phase() != TouchPhase::kEnded && t.Phase() != TouchPhase::kCancelled; }
}  // namespace

Point Gesture::Position(const View* view) const {
  // Counted in place: gestures ask this on every move.
  Point sum;
  size_t n = 0;
  for (const auto& t : m_touches) {
    if (!IsDown(*t)) continue;
    sum.x += t->DisplayPosition().x;
    sum.y += t->DisplayPosition().y;
    ++n;
  }
  // Used when no finger is down, as in TouchesEnded for the last one: Handle stored this centre
  // before calling the handler.
  Point p = m_lastPosition;
  // (One finger: its own position, no division.)
  if (n == 1) p = sum;
  if (n > 1) p = {sum.x / static_cast<double>(n), sum.y / static_cast<double>(n)};
  return Window::DisplayToView(view, p);
}

int Gesture::TouchCount() const {
  return static_cast<int>(std::count_if(m_touches.begin(), m_touches.end(), [](const auto& t) { return IsDown(*t); }));
}

void Gesture::AttachToView(const std::shared_ptr<View>& view) { m_view = view; }

void Gesture::DetachFromView() {
  m_view.Reset();
  // Comes before ResetAll, which clears m_host.
  if (std::shared_ptr<Window> host = m_host.Lock()) host->ForgetGesture(this);
  ResetAll();
}

void Gesture::Handle(TouchPhase phase, const TouchList& touches, const Event& event) {
  if (touches.empty()) return;
  if (phase == TouchPhase::kBegan) {
    for (const auto& t : touches) m_touches.push_back(t);
  }
  // The centre of the touches still down, else of those given (counted in
  // place: this runs for every gesture on every touch event).
  Point sum;
  size_t n = 0;
  for (const auto& t : m_touches) {
    if (t->Phase() == TouchPhase::kEnded || t->Phase() == TouchPhase::kCancelled) continue;
    sum.x += t->DisplayPosition().x;
    sum.y += t->DisplayPosition().y;
    ++n;
  }
  // When the last finger lifts, its own position counts. touches is not empty here, so n is never
  // 0 in the division below: (10, 20) and (30, 40) give (20, 30).
  if (n == 0) {
    for (const auto& t : touches) {
      sum.x += t->DisplayPosition().x;
      sum.y += t->DisplayPosition().y;
    }
    n = touches.size();
  }
  // (One finger: its own position, no division.)
  m_lastPosition = n == 1 ? sum : Point{sum.x / static_cast<double>(n), sum.y / static_cast<double>(n)};
  // A finished gesture still records touches and their centre, but its handlers stay silent until
  // ResetAll.
  if (m_state == GestureState::kFailed || m_state == GestureState::kCancelled || m_state == GestureState::kEnded)
    return;
  switch (phase) {
    case TouchPhase::kBegan: TouchesBegan(touches, event); break;
    case TouchPhase::kMoved: TouchesMoved(touches, event); break;
    case TouchPhase::kEnded: TouchesEnded(touches, event); break;
    case TouchPhase::kCancelled: TouchesCancelled(touches, event); break;
    case TouchPhase::kStationary: break;
  }
}

void Gesture::ResetAll() {
  // Written directly, since SetState refuses a step back to kPossible.
  m_state = GestureState::kPossible;
  m_reported = GestureState::kPossible;
  m_deferred.reset();
  m_changes = 0;
  m_dirty = false;
  // Unbound from its touches: they no longer wait on it.
  for (const auto& t : m_touches) {
    auto& bound = t->m_gestures;
    bound.erase(std::remove_if(bound.begin(), bound.end(),
                               [this](const Weak<Gesture>& g) { return g.Lock().get() == this || g.Expired(); }),
                bound.end());
  }
  m_touches.clear();
  m_host.Reset();
  Reset();
}

// Leaves the touches' own lists alone; an expired entry there goes when another gesture bound to
// that touch runs ResetAll.
void Gesture::WillDestroy() { m_touches.clear(); }

}  // namespace platform::ui
