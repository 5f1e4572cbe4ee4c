/*
 * Takes display events into a tree of views. Motion goes to the focused responder or the window, a
 * press to the frontmost view that takes it, and touches first to gestures, then to views.
 * SendEvent binds each new touch to the view under it and that view chain's gestures, lets the
 * gestures handle their phases, settles them in ResolveGestures, then delivers to the views.
 * Phases a gesture holds wait in the touch's m_held until FlushHeld sends them in order. m_live
 * keeps the gestures in play, m_active the touches not yet done with, and m_dispatching keeps
 * GestureChanged from resolving inside a running dispatch.
 */
#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

// Touches hold their gestures weakly, so the result skips those already gone and may be shorter
// than m_gestures.
std::vector<std::shared_ptr<Gesture>> Touch::Gestures() const {
  std::vector<std::shared_ptr<Gesture>> out;
  out.reserve(m_gestures.size());
  for (const auto& g : m_gestures)
    if (auto strong = g.Lock()) out.push_back(strong);
  return out;
}

bool Touch::IsBoundTo(const std::shared_ptr<Gesture>& gesture) const {
  if (!gesture) return false;
  return std::any_of(m_gestures.begin(), m_gestures.end(), [&](const Weak<Gesture>& g) { return g.Is(gesture); });
}

// The previous position starts equal to the current one, so a new touch shows no movement until
// its first Update. Bind later sets the window again to the one that dispatches the touch.
std::shared_ptr<Touch> Touch::Create(std::shared_ptr<Window> window, Point position, double time) {
  auto touch = std::make_shared<Touch>();
  touch->m_window = window;
  touch->m_position = position;
  touch->m_previous = position;
  touch->m_time = time;
  return touch;
}

void Touch::Update(TouchPhase phase, Point position, double time) {
  m_phase = phase;
  // Must come before m_position is overwritten. Going from x 10 to x 14 leaves 10 here and 14
  // there.
  m_previous = m_position;
  m_position = position;
  m_time = time;
}

// Positions are kept in display coordinates and converted at each call, so the answer follows the
// view if it has moved since the touch began.
Point Touch::Position(const View* view) const { return Window::DisplayToView(view, m_position); }
Point Touch::PreviousPosition(const View* view) const { return Window::DisplayToView(view, m_previous); }

// Matches only touches bound to this very view; those bound to its descendants are left out.
TouchList Event::TouchesFor(const View* view) const {
  TouchList out;
  for (const auto& t : m_touches)
    if (t->BoundView().get() == view) out.push_back(t);
  return out;
}

TouchList Event::TouchesFor(const Gesture* gesture) const {
  TouchList out;
  for (const auto& t : m_touches)
    for (const auto& g : t->Gestures())
      if (g.get() == gesture) out.push_back(t);
  return out;
}

std::shared_ptr<Window> Window::Create() {
  PLATFORM_MAIN_ONLY();
  auto window = Make<Window>();
  DeviceProfile profile = CurrentDeviceProfile();
  window->SetFrame(Rect(0, 0, profile.displayWidth, profile.displayHeight));
  return window;
}

std::shared_ptr<Responder> Window::ParentResponder() const { return Application::Shared(); }

// The old root leaves the tree before the new one enters. The new one takes the window's bounds
// first, then follows later size changes through its flexible width and height.
void Window::SetRootView(const std::shared_ptr<View>& root) {
  PLATFORM_MAIN_ONLY();
  if (m_root == root) return;
  if (m_root) m_root->RemoveFromParent();
  m_root = root;
  if (root) {
    root->SetFrame(Bounds());
    root->SetResizing(kFlexibleWidth | kFlexibleHeight);
    // Index 0 puts the root behind any other children, so views added directly to the window stay
    // in front of it.
    InsertChild(root, 0);
  }
}

// The focus is held weakly and does not keep the responder alive. The keyboard is told on each
// call, also for null or an unchanged responder.
void Window::SetFocusedResponder(const std::shared_ptr<Responder>& responder) {
  PLATFORM_MAIN_ONLY();
  m_focused = responder;
  Keyboard::Shared()->FocusChanged(responder);
}

// Brackets the view swap with the appearance calls: both controllers hear the begin before the
// views change and the end after. In a hidden window only the view changes, and Show makes the
// appearance calls later.
void Window::SetRootController(const std::shared_ptr<ViewController>& controller) {
  PLATFORM_MAIN_ONLY();
  if (m_rootController == controller) return;
  // Keeps the old controller alive until its EndAppearance, as the next line drops the window's
  // own hold.
  std::shared_ptr<ViewController> old = m_rootController;
  m_rootController = controller;
  if (m_shown && old) old->BeginAppearance(false, false);
  if (m_shown && controller) controller->BeginAppearance(true, false);
  SetRootView(controller ? controller->GetView() : nullptr);
  if (m_shown && old) old->EndAppearance(false);
  if (m_shown && controller) controller->EndAppearance(false);
}

Point Window::FromDisplay(Point p) const {
  const RootPath& path = Path();
  // A window inside another view has no kept display transform of its own.
  if (path.topView != this) return Layer()->ToSuperlayer().Inverted().Apply(p);
  return path.fromDisplay.Apply(p);
}

Point Window::DisplayToView(const View* view, Point p) {
  if (!view) return p;
  // The view's kept path: its transform to its root, and the window's from
  // the display when the root is a window.
  const RootPath& path = view->Path();
  // Only a tree rooted in a window takes the display step; under any other root, p is taken to be
  // in that root's coordinates already.
  if (path.topView->m_isWindow) p = path.fromDisplay.Apply(p);
  return path.fromRoot.Apply(p);
}

// A hidden window just keeps the number; a shown one is restacked at once.
void Window::SetLevel(double level) {
  PLATFORM_MAIN_ONLY();
  if (m_level == level) return;
  m_level = level;
  if (m_shown) Application::Shared()->StackWindows();
}

void Window::Show() {
  PLATFORM_MAIN_ONLY();
  if (m_shown) return;
  // Set before the application and the controller are called, so a nested Show from either returns
  // at once and IsShown is already true.
  m_shown = true;
  Application::Shared()->AddWindow(std::static_pointer_cast<ui::Window>(Self<View>()));
  // The local copy keeps the controller alive through both calls, even if the first one replaces
  // the root controller.
  if (std::shared_ptr<ViewController> root = m_rootController) {
    root->BeginAppearance(true, false);
    root->EndAppearance(false);
  }
}

void Window::Hide() {
  PLATFORM_MAIN_ONLY();
  if (!m_shown) return;
  m_shown = false;
  Application::Shared()->RemoveWindow(this);
  if (std::shared_ptr<ViewController> root = m_rootController) {
    root->BeginAppearance(false, false);
    root->EndAppearance(false);
  }
}

void Window::MakeMain() {
  PLATFORM_MAIN_ONLY();
  // Does nothing when already shown, so a main window is always shown before the application is
  // told.
  Show();
  Application::Shared()->SetMainWindow(std::static_pointer_cast<ui::Window>(Self<View>()));
}

size_t Window::PendingTileCount() const { return TiledLayer::PaintsInFlightUnder(*Layer()); }

bool Window::IsMain() const {
  auto app = Application::Shared();
  return app->MainWindow().get() == this;
}

// Gestures can have other holders and outlive the window, so they are reset before the lists and
// the view tree go.
void Window::WillDestroy() {
  for (const auto& g : m_live) g->ResetAll();
  m_live.clear();
  m_active.clear();
  View::WillDestroy();
}

// Runs once per touch, from SendEvent. Fixes the touch's view, tap count and gestures; moving the
// finger elsewhere later changes none of them.
void Window::Bind(Touch& touch, const Event& event) {
  // Set even when no view is hit, so the touch is not bound again.
  touch.m_bound = true;
  touch.m_window = std::static_pointer_cast<ui::Window>(Self<View>());
  Point p = touch.DisplayPosition();
  touch.m_view = HitTest(FromDisplay(p), &event);
  // Measured from the last lift, in time and distance. After a lift at time 1.0 with count 1, a
  // touch at 1.3 within 10 points gets count 2, as 0.3 is within 0.35; one at 1.4 starts again at
  // 1. A time of −1 means nothing has lifted yet.
  if (m_lastTap.time >= 0 && touch.Time() - m_lastTap.time <= kTapInterval &&
      std::hypot(p.x - m_lastTap.position.x, p.y - m_lastTap.position.y) <= kTapSlop) {
    touch.m_tapCount = m_lastTap.count + 1;
  } else {
    touch.m_tapCount = 1;
  }
  if (!touch.m_view) return;
  // Walks from the hit view up through its ancestors, so gestures of deeper views come first in
  // the touch's list and, when new, in m_live.
  for (std::shared_ptr<View> v = touch.m_view; v; v = v->Parent()) {
    for (const auto& g : v->Gestures()) {
      // A gesture already recognised takes no further fingers. A deferred one reads kPossible
      // although it has recognised, hence the separate test.
      if (!g->Enabled() || g->m_state != GestureState::kPossible || g->m_deferred) continue;
      if (auto delegate = g->m_delegate.Lock())
        if (!delegate->AcceptsTouch(*g, touch)) continue;
      touch.m_gestures.push_back(g);
      g->m_host = std::static_pointer_cast<ui::Window>(Self<View>());
      // A second finger may bind a gesture that the first already put in m_live; it must stand
      // there once, or resolving would go over it twice.
      if (std::find(m_live.begin(), m_live.end(), g) == m_live.end()) m_live.push_back(g);
    }
  }
}

namespace {

// The gestures of one event's touches: on the stack for the usual handful
// (and not cleared first), as dispatch runs for every move of every finger.
class GestureList {
 public:
  GestureList() = default;
  // The inline slots are raw bytes. A memberwise copy would duplicate shared pointers without
  // counting them, and both lists would release them.
  GestureList(const GestureList&) = delete;
  GestureList& operator=(const GestureList&) = delete;
  ~GestureList() {
    // Only slots that Add filled hold live objects. With 10 gestures, the 8 inline ones are
    // destroyed here and the other 2 by m_more.
    for (size_t i = 0; i < std::min(m_size, kInline); ++i) Inline()[i].~shared_ptr();
  }
  void Add(std::shared_ptr<Gesture> g) {
    if (m_size < kInline) {
      // The slot holds no object yet, so one is constructed in place; assigning would first
      // release whatever the raw bytes seemed to point to.
      new (&Inline()[m_size]) std::shared_ptr<Gesture>(std::move(g));
    } else {
      m_more.push_back(std::move(g));
    }
    ++m_size;
  }
  bool Contains(const std::shared_ptr<Gesture>& g) const {
    for (size_t i = 0; i < m_size; ++i)
      if ((*this)[i] == g) return true;
    return false;
  }
  size_t Size() const { return m_size; }
  const std::shared_ptr<Gesture>& operator[](size_t i) const {
    // Indices run on from the inline slots into m_more: with 8 inline, index 8 is m_more[0].
    return i < kInline ? Inline()[i] : m_more[i - kInline];
  }

 private:
  static constexpr size_t kInline = 8;
  std::shared_ptr<Gesture>* Inline() { return std::launder(reinterpret_cast<std::shared_ptr<Gesture>*>(m_inline)); }
  const std::shared_ptr<Gesture>* Inline() const {
    return std::launder(reinterpret_cast<const std::shared_ptr<Gesture>*>(m_inline));
  }

  alignas(std::shared_ptr<Gesture>) unsigned char m_inline[kInline * sizeof(std::shared_ptr<Gesture>)];
  std::vector<std::shared_ptr<Gesture>> m_more;
  size_t m_size = 0;
};

// Offers a press to view and its subviews that take presses, frontmost
// first; true once one took it. Hidden views are skipped with their
// subviews.
bool OfferPress(const std::shared_ptr<View>& view, const Event& event) {
  if (view->Hidden()) return false;
  // A copy, so a view that changes the tree while handling the press does not upset the loop, and
  // the children stay alive during it.
  const std::vector<std::shared_ptr<View>> children = view->Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (OfferPress(*it, event)) return true;
  }
  // Reached only when no child took the press. Views that are not press targets pass it back to
  // their parent.
  auto* target = dynamic_cast<PressTarget*>(view.get());
  return target && target->TakePress(event);
}

}  // namespace

void Window::SendEvent(Event& event) {
  PLATFORM_MAIN_ONLY();
  // Handlers run below may drop the last outside hold on the window; this keeps it alive until the
  // dispatch returns.
  std::shared_ptr<View> keep = Self<View>();
  if (event.Type() == EventType::kMotion) {
    std::shared_ptr<Responder> target = FocusedResponder();
    if (!target) target = keep;
    target->OnMotion(event);
    return;
  }
  if (event.Type() == EventType::kPress) {
    OfferPress(keep, event);
    return;
  }
  // While set, GestureChanged returns at once; changes made by the gestures during Handle are
  // settled together in the ResolveGestures call below.
  m_dispatching = true;
  for (const auto& t : event.AllTouches()) {
    if (t->Phase() == TouchPhase::kBegan && !t->m_bound) {
      Bind(*t, event);
      // Kept even when no view was hit; DropFinished removes it when it is over.
      m_active.push_back(t);
    }
    // Recorded for any ended touch, at the lift position, for Bind to compare the next touch with.
    // A cancelled touch leaves the last tap as it was.
    if (t->Phase() == TouchPhase::kEnded) m_lastTap = {t->Time(), t->DisplayPosition(), t->TapCount()};
  }
  // Gestures first, phase by phase.
  static constexpr TouchPhase kPhases[] = {TouchPhase::kBegan, TouchPhase::kMoved, TouchPhase::kEnded,
                                           TouchPhase::kCancelled};
  const TouchList& all = event.AllTouches();
  // With one finger (most events) every gesture found is that finger's,
  // and each phase's list is the event's own: no lists are made.
  const bool oneTouch = all.size() == 1;
  // Declared without braces on purpose of speed: the constructor is defaulted, so an empty brace
  // initialiser would zero the whole inline buffer first.
  GestureList gestures;
  for (const auto& t : all) {
    for (const auto& bound : t->m_gestures) {
      std::shared_ptr<Gesture> g = bound.Lock();
      // With several fingers one gesture can be bound to more than one, and must be listed once or
      // it would handle the same phase twice. The strong pointers keep the gestures alive while
      // handlers run.
      if (g && (oneTouch || !gestures.Contains(g))) gestures.Add(std::move(g));
    }
  }
  for (size_t k = 0; k < gestures.Size(); ++k) {
    const std::shared_ptr<Gesture>& g = gestures[k];
    if (oneTouch) {
      if (all.front()->Phase() != TouchPhase::kStationary) g->Handle(all.front()->Phase(), all, event);
      continue;
    }
    std::vector<uint8_t> boundTo(all.size());
    // Counts this gesture's touches by phase, indexed by the phase's value. If one of its two
    // fingers moved and the other ended, it gets two calls: kMoved with the first, then kEnded
    // with the second.
    size_t inPhase[5] = {};
    for (size_t i = 0; i < all.size(); ++i) {
      boundTo[i] = all[i]->IsBoundTo(g);
      if (boundTo[i]) ++inPhase[static_cast<size_t>(all[i]->Phase())];
    }
    for (TouchPhase phase : kPhases) {
      // A gesture hears nothing of a phase none of its touches is in; when
      // all the event's touches are its and in the phase, it gets the
      // event's list itself.
      const size_t matching = inPhase[static_cast<size_t>(phase)];
      if (matching == 0) continue;
      if (matching == all.size()) {
        g->Handle(phase, all, event);
        continue;
      }
      TouchList mine;
      mine.reserve(matching);
      for (size_t i = 0; i < all.size(); ++i)
        if (boundTo[i] && all[i]->Phase() == phase) mine.push_back(all[i]);
      g->Handle(phase, mine, event);
    }
  }
  // Must come before the views' turn. When a pan that cancels view touches is recognised on this
  // move, its touches are marked here, so the view gets a cancel and not the move as well.
  ResolveGestures();
  for (TouchPhase phase : kPhases) {
    // Which touches go to their views now; the others' phase waits.
    auto now = [&](Touch& t) {
      if (t.Phase() != phase || !t.m_view) return false;
      if (t.m_viewCancelled) return false;
      if (phase == TouchPhase::kCancelled) {
        // A cancel makes the held phases pointless. The view hears of it only if it was told of
        // the start.
        t.m_held.clear();
        return t.m_beganDelivered;
      }
      // Once one phase is held, later ones queue behind it, moves included, so the view gets them
      // in order: a held start, a move and the end wait as began, moved, ended. The test also
      // changes the queue, so it must run once per touch and phase.
      if (!t.m_held.empty() || Holds(t, phase)) {
        t.m_held.push_back(phase);
        return false;
      }
      return true;
    };
    if (oneTouch) {
      if (now(*all.front())) Deliver(all, phase, event);
      continue;
    }
    TouchList going;
    for (const auto& t : all)
      if (now(*t)) going.push_back(t);
    Deliver(going.size() == all.size() ? all : going, phase, event);
  }
  m_dispatching = false;
  // Resolving may have decided the gestures that held phases, so these go out now. DropFinished
  // follows, as it keeps ended touches that still owe a phase.
  FlushHeld();
  DropFinished();
}

// True while a gesture of this touch that asks to hold this phase is undecided. Once it fails or
// its recognition is reported, it no longer holds.
bool Window::Holds(const Touch& touch, TouchPhase phase) const {
  // Only starts and ends are held.
  if (phase != TouchPhase::kBegan && phase != TouchPhase::kEnded) return false;
  for (const auto& bound : touch.m_gestures) {
    std::shared_ptr<Gesture> g = bound.Lock();
    if (!g) continue;
    bool undecided = g->m_state == GestureState::kPossible || g->m_deferred.has_value();
    if (!undecided) continue;
    if (phase == TouchPhase::kBegan && g->m_holdsStart) return true;
    if (phase == TouchPhase::kEnded && g->m_holdsEnd) return true;
  }
  return false;
}

// Groups the touches by view and makes one call for each. Each touch must have a view, as m_view
// is used without a null check; the callers see to that.
void Window::Deliver(const TouchList& touches, TouchPhase phase, const Event& event) {
  if (touches.empty()) return;
  auto deliverTo = [&](View& view, const TouchList& mine) {
    if (phase == TouchPhase::kBegan) {
      // The scroll views are asked at the start only; their answer stands for the whole touch
      // through m_viewCancelled.
      if (!ScrollersAllow(mine, event, view)) {
        // The view never hears of these touches, nor of their end.
        for (const auto& t : mine) {
          t->m_viewCancelled = true;
          t->m_held.clear();
        }
        return;
      }
      // Set before the view is called, so a cancellation that arises inside OnTouchesBegan still
      // reaches the view.
      for (const auto& t : mine) t->m_beganDelivered = true;
    }
    switch (phase) {
      case TouchPhase::kBegan: view.OnTouchesBegan(mine, event); break;
      case TouchPhase::kMoved: view.OnTouchesMoved(mine, event); break;
      case TouchPhase::kEnded: view.OnTouchesEnded(mine, event); break;
      case TouchPhase::kCancelled: view.OnTouchesCancelled(mine, event); break;
      case TouchPhase::kStationary: break;
    }
  };
  // Mostly every touch is one view's: one call with the list as given.
  // (The touches hold their views, and the list holds the touches.)
  if (std::all_of(touches.begin() + 1, touches.end(),
                  [&](const std::shared_ptr<Touch>& t) { return t->m_view == touches.front()->m_view; })) {
    deliverTo(*touches.front()->m_view, touches);
    return;
  }
  // One call per view, in the order the views first appear.
  std::vector<std::shared_ptr<View>> views;
  for (const auto& t : touches)
    if (std::find(views.begin(), views.end(), t->m_view) == views.end()) views.push_back(t->m_view);
  for (const auto& view : views) {
    TouchList mine;
    for (const auto& t : touches)
      if (t->m_view == view) mine.push_back(t);
    deliverTo(*view, mine);
  }
}

// Starts at the parent, so a scroll view that is itself the target is not asked. The first
// refusal, nearest first, decides.
bool Window::ScrollersAllow(const TouchList& touches, const Event& event, View& view) {
  for (std::shared_ptr<View> v = view.Parent(); v; v = v->Parent())
    if (auto* scroller = dynamic_cast<ScrollView*>(v.get()))
      if (!scroller->ShouldDeliverTouchesToContent(touches, event, view)) return false;
  return true;
}

void Window::FlushHeld() {
  // Mostly nothing is held: no copy of the touches then.
  if (std::all_of(m_active.begin(), m_active.end(), [](const auto& t) { return t->m_held.empty(); })) return;
  std::shared_ptr<View> keep = Self<View>();
  // Iterates over a copy, because a view's handler can lead back to GestureChanged, whose
  // DropFinished edits m_active.
  for (const auto& t : TouchList(m_active)) {
    while (!t->m_held.empty() && !t->m_viewCancelled) {
      TouchPhase phase = t->m_held.front();
      // The phases still owed go out once nothing holds the first of them.
      if (Holds(*t, phase)) break;
      // Taken off the queue before the call, so a nested flush started by the handler does not
      // deliver the same phase again.
      t->m_held.erase(t->m_held.begin());
      // The event is made anew for this one touch. The touch keeps its latest state: a late start
      // may be delivered while its Phase() already reads kEnded.
      Event late(EventType::kTouches, t->Time());
      late.AddTouch(t);
      Deliver({t}, phase, late);
    }
    // A scroll view may have refused the start just now; with the queue empty, DropFinished can
    // let the touch go.
    if (t->m_viewCancelled) t->m_held.clear();
  }
}

// A touch that is over stays while it owes phases, since FlushHeld finds its work only through
// m_active.
void Window::DropFinished() {
  m_active.erase(std::remove_if(m_active.begin(), m_active.end(),
                                [](const std::shared_ptr<Touch>& t) {
                                  bool over = t->Phase() == TouchPhase::kEnded || t->Phase() == TouchPhase::kCancelled;
                                  return over && t->m_held.empty();
                                }),
                 m_active.end());
}

// Does the second half of SendEvent for gesture changes that come outside a dispatch. The flag is
// set around resolving so that actions changing other gestures do not start it again; the running
// rounds pick those up by m_dirty.
void Window::GestureChanged() {
  if (m_dispatching) return;
  std::shared_ptr<View> keep = Self<View>();
  m_dispatching = true;
  ResolveGestures();
  m_dispatching = false;
  FlushHeld();
  DropFinished();
}

void Window::ForgetGesture(Gesture* gesture) {
  m_live.erase(std::remove_if(m_live.begin(), m_live.end(),
                              [gesture](const std::shared_ptr<Gesture>& g) { return g.get() == gesture; }),
               m_live.end());
}

namespace {
// True when a finger of the first gesture is also bound to b. Gestures on separate fingers never
// compete.
bool ShareTouches(const Gesture& a, const std::vector<std::shared_ptr<Touch>>& aTouches,
                  const std::shared_ptr<Gesture>& b, const Event* event) {
  (void)a;
  (void)event;
  for (const auto& t : aTouches)
    if (t->IsBoundTo(b)) return true;
  return false;
}
}  // namespace

void Window::ResolveGestures() {
  // Mostly no gesture changed, waits, or is over: a round would do nothing.
  bool quiet = true;
  // Looks for anything a round could act on. A failed gesture counts only once all its touches are
  // over, so one waiting for fingers to lift does not cost a full round at each move.
  for (const auto& g : m_live) {
    const GestureState state = g->m_state;
    if (g->m_dirty || g->m_deferred || state == GestureState::kEnded || state == GestureState::kCancelled ||
        (state == GestureState::kFailed &&
         std::none_of(g->m_touches.begin(), g->m_touches.end(), [](const std::shared_ptr<Touch>& t) {
           return t->Phase() != TouchPhase::kEnded && t->Phase() != TouchPhase::kCancelled;
         }))) {
      quiet = false;
      break;
    }
  }
  if (quiet) return;
  std::shared_ptr<View> keep = Self<View>();
  // Each round may change gestures that the next must look at. The limit stops actions that keep
  // changing gestures from looping forever.
  for (int round = 0; round < 16; ++round) {
    bool again = false;
    // A copy, as actions and ForgetGesture change m_live; it also keeps each gesture alive through
    // the round.
    std::vector<std::shared_ptr<Gesture>> live = m_live;
    // New recognitions: the delegate may refuse; awaited gestures hold them.
    std::vector<std::shared_ptr<Gesture>> recognised;
    for (const auto& g : live) {
      // Fresh means recognised but not yet reported, so the delegate is not asked again for later
      // changes of a running gesture.
      bool fresh = g->m_dirty && g->m_reported == GestureState::kPossible &&
                   (g->m_state == GestureState::kBegan || g->m_state == GestureState::kEnded);
      if (!fresh) continue;
      auto delegate = g->m_delegate.Lock();
      if (delegate && !delegate->MayBegin(*g)) {
        g->m_state = GestureState::kFailed;
        continue;
      }
      bool waits = false, blocked = false;
      for (const auto& w : g->m_waitFor) {
        std::shared_ptr<Gesture> other = w.Lock();
        // An awaited gesture that is gone or has no part in the current touches cannot decide
        // anything, so it holds nobody up.
        if (!other || std::find(live.begin(), live.end(), other) == live.end()) continue;
        if (other->m_state == GestureState::kPossible) waits = true;
        if (other->IsRecognised()) blocked = true;
      }
      // Blocked is tested first: if one awaited gesture has recognised, this one fails even while
      // others are undecided.
      if (blocked) {
        g->m_state = GestureState::kFailed;
      } else if (waits) {
        // The recognition is put aside and the gesture reads as possible again. A single tap
        // waiting for a double tap keeps kEnded here; it is restored if the double tap fails and
        // dropped if it recognises. Clearing m_dirty keeps the report step away meanwhile.
        g->m_deferred = g->m_state;
        g->m_state = GestureState::kPossible;
        g->m_dirty = false;
      } else {
        recognised.push_back(g);
      }
    }
    // Of discrete gestures recognising together, the one needing more taps wins.
    std::stable_sort(recognised.begin(), recognised.end(), [](const auto& a, const auto& b) {
      return a->RequiredTaps() > b->RequiredTaps();
    });
    for (const auto& g : recognised) {
      // An earlier winner in this loop may have failed this one already.
      if (!g->IsRecognised()) continue;
      for (const auto& o : live) {
        if (o == g) continue;
        // Only gestures not yet reported can be beaten; one whose recognition was already reported
        // runs on.
        bool contender = o->m_state == GestureState::kPossible ||
                         (o->IsRecognised() && o->m_reported == GestureState::kPossible);
        if (!contender || !ShareTouches(*g, g->m_touches, o, nullptr)) continue;
        auto gd = g->m_delegate.Lock();
        auto od = o->m_delegate.Lock();
        if ((gd && gd->MayRunWith(*g, *o)) || (od && od->MayRunWith(*o, *g))) continue;
        // A single tap that recognises does not fail a double tap that is still possible, so the
        // second tap can still count.
        if (g->IsDiscrete() && o->IsDiscrete() && o->RequiredTaps() > g->RequiredTaps()) continue;
        o->m_state = GestureState::kFailed;
        o->m_deferred.reset();
        // Marked so that the report step records the failure in m_reported; a failure runs no
        // actions.
        o->m_dirty = true;
      }
    }
    // Gestures waiting on others go on once those failed.
    for (const auto& g : live) {
      if (!g->m_deferred) continue;
      bool waits = false, blocked = false;
      for (const auto& w : g->m_waitFor) {
        std::shared_ptr<Gesture> other = w.Lock();
        if (!other || std::find(live.begin(), live.end(), other) == live.end()) continue;
        if (other->m_state == GestureState::kPossible) waits = true;
        if (other->IsRecognised()) blocked = true;
      }
      if (blocked) {
        g->m_deferred.reset();
        g->m_state = GestureState::kFailed;
        g->m_dirty = true;
      } else if (!waits) {
        // The recognition put aside is restored and marked, so the report step of this same round
        // runs its actions.
        g->m_state = *g->m_deferred;
        g->m_deferred.reset();
        g->m_dirty = true;
        again = true;
      }
    }
    // Report.
    for (const auto& g : live) {
      if (!g->m_dirty) continue;
      // Cleared before the actions run, so a change made by an action marks the gesture again and
      // brings another round.
      g->m_dirty = false;
      GestureState before = g->m_reported;
      GestureState state = g->m_state;
      // An unchanged state is not reported twice, except kChanged with changes still counted.
      if (state == before && !(state == GestureState::kChanged && g->m_changes > 0)) continue;
      g->m_reported = state;
      // Only on first recognition, and before the actions, so the views have heard of the cancel
      // by the time an action runs.
      if (before == GestureState::kPossible && (state == GestureState::kBegan || state == GestureState::kEnded) &&
          g->m_cancelsViewTouches)
        CancelViewTouches(*g);
      if (state == GestureState::kFailed) continue;
      // Actions run once for each counted change: three changes since the last report give three
      // runs. The count is cleared first, so changes made by the actions are not lost.
      int times = state == GestureState::kChanged ? std::max(1, g->m_changes) : 1;
      if (state == GestureState::kChanged) g->m_changes = 0;
      for (int i = 0; i < times; ++i)
        for (const auto& action : std::vector<Gesture::Action>(g->m_actions)) action(*g);
    }
    // Finished gestures start over; a failed one once its touches lifted.
    for (const auto& g : live) {
      // A gesture still to be reported or waiting is not reset yet, or its result would be lost. A
      // failed one stays failed until its fingers lift, so the rest of the same touch cannot
      // recognise it.
      if (g->m_dirty || g->m_deferred) continue;
      bool over = g->m_state == GestureState::kEnded || g->m_state == GestureState::kCancelled ||
                  (g->m_state == GestureState::kFailed && g->TouchCount() == 0);
      if (!over) continue;
      g->ResetAll();
      ForgetGesture(g.get());
    }
    bool dirty = false;
    for (const auto& g : m_live) dirty = dirty || g->m_dirty;
    if (!again && !dirty) break;
  }
}

// Ends the views' part in the gesture's touches: each is marked so that no later phase reaches its
// view, and its held phases are dropped. A view that was never told of the start hears nothing.
void Window::CancelViewTouches(Gesture& gesture) {
  Event event(EventType::kTouches, 0);
  TouchList cancel;
  for (const auto& t : gesture.m_touches) {
    if (t->m_viewCancelled) continue;
    t->m_viewCancelled = true;
    bool endDelivered = t->m_beganDelivered && t->m_held.empty() &&
                        (t->Phase() == TouchPhase::kEnded || t->Phase() == TouchPhase::kCancelled);
    t->m_held.clear();
    if (t->m_beganDelivered && !endDelivered && t->m_view) cancel.push_back(t);
  }
  Deliver(cancel, TouchPhase::kCancelled, event);
}

}  // namespace platform::ui
