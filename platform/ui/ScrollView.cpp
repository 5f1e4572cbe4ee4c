/*
 * Moves a view's bounds origin in answer to pans, pinches and programmatic calls, and reports to a
 * weakly held delegate. Offset changes made here go through SetOffsetQuietly, which batches
 * DidScroll on a zero-delay timer; code that must report in order flushes it first. A drag follows
 * the pan through RubberBand, then EndDrag turns the release speed into a target for BeginMotion.
 * Animated offsets and zooms share the same single motion slot, so a new one replaces the old, and
 * Tick drives it. Pinches and zoom motions scale through ApplyZoom, which also updates the content
 * size that offsets are clamped against.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

// Seconds between ticks. Tick works from elapsed time, not from a tick count, so a late tick skips
// ahead instead of slowing the motion.
constexpr double kTick = 1.0 / 60;
// A decay ends once it is this close to its target.
constexpr double kRestDistance = 0.5;
// Release speeds (points per millisecond) that turn a page.
constexpr double kPageFlick = 0.3;
// How much stronger one axis must be to lock a drag to it.
constexpr double kLockRatio = 1.5;

// Cubic ease: fast at first, slow at the end. Halfway through the time, t = 0.5 gives 1 - 0.125 =
// 0.875 of the way. The clamp keeps a late tick from overshooting.
double EaseOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  double u = 1 - t;
  return 1 - u * u * u;
}

}  // namespace

// Holds the start of content touches until kContentDelay passed or the
// touch ended (failing then, so the held phases reach the content), unless
// the pan began first, which fails it too but cancels the content's touches
// before they got anything.
class ScrollView::ContentDelay : public Gesture {
 protected:
  ContentDelay() { SetHoldsTouchStart(true); }
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList&, const Event&) override {
    // Another finger landing during the hold does not restart the timer, so the delay counts from
    // the first touch.
    if (m_timer.IsActive() || State() != GestureState::kPossible) return;
    m_timer = Timer::Once(kContentDelay, BindWeak(this, [](const auto& self) { self->SetState(GestureState::kFailed); }));
  }
  void TouchesEnded(const TouchList&, const Event&) override {
    m_timer.Cancel();
    SetState(GestureState::kFailed);
  }
  void Reset() override { m_timer.Cancel(); }

 private:
  TimerHandle m_timer;
};

// Sees every touch coming down on the view or its content and stops a
// deceleration where it is, then fails: the touch goes on to the content
// and the pan as it would have.
class ScrollView::MotionStop : public Gesture {
 public:
  void SetOnTouch(std::function<void()> onTouch) { m_onTouch = std::move(onTouch); }

 protected:
  MotionStop() = default;
  friend struct platform::ObjectAccess;
  void TouchesBegan(const TouchList&, const Event&) override {
    if (m_onTouch) m_onTouch();
    SetState(GestureState::kFailed);
  }

 private:
  std::function<void()> m_onTouch;
};

std::shared_ptr<ScrollView> ScrollView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = Make<ScrollView>();
  view->SetFrame(frame);
  return view;
}

// The view owns its gestures, while their delegate and actions refer back to it weakly, so no
// ownership cycle forms. The delay and the motion stop must not cancel view touches, because they
// only hold or observe them.
void ScrollView::DidInit() {
  View::DidInit();
  SetClipsChildren(true);
  m_pan = ui::PanGesture::Create();
  m_pan->SetDelegate(WeakFrom<GestureDelegate>(Self<ScrollView>()));
  m_pan->AddAction(BindWeak(this, [](const auto& self, Gesture&) { self->OnPan(); }));
  AddGesture(m_pan);
  m_pinch = ui::PinchGesture::Create();
  m_pinch->SetDelegate(WeakFrom<GestureDelegate>(Self<ScrollView>()));
  m_pinch->AddAction(BindWeak(this, [](const auto& self, Gesture&) { self->OnPinch(); }));
  AddGesture(m_pinch);
  m_delay = Make<ContentDelay>();
  m_delay->SetDelegate(WeakFrom<GestureDelegate>(Self<ScrollView>()));
  m_delay->SetCancelsViewTouches(false);
  AddGesture(m_delay);
  auto stop = Make<MotionStop>();
  stop->SetDelegate(WeakFrom<GestureDelegate>(Self<ScrollView>()));
  stop->SetCancelsViewTouches(false);
  stop->SetOnTouch(BindWeak(this, [](const auto& self) { self->StopDeceleration(); }));
  m_stop = stop;
  AddGesture(m_stop);
}

// Ends a fling only; a programmatic animation goes on under a finger until a pan or pinch begins.
// The motion is cleared before the delegate is called, so Decelerating() is already false there
// and a motion the delegate starts survives.
void ScrollView::StopDeceleration() {
  if (!m_motion || !m_motion->decelerating) return;
  auto self = Self<ScrollView>();
  StopMotion();
  FlushDidScroll();
  if (auto delegate = Delegate()) delegate->DidEndDecelerating(*this);
}

void ScrollView::WillDestroy() {
  m_ticker.Cancel();
  m_didScroll.Cancel();
  View::WillDestroy();
}

// Geometry.

Point ScrollView::MinOffset() const { return {-m_inset.left, -m_inset.top}; }

// Never below MinOffset, even when the content is smaller than the view. With no insets and a view
// 500 high, content 1200 high gives 700, while content 300 high gives max(0, -200) = 0, so that
// axis does not scroll.
Point ScrollView::MaxOffset() const {
  Point min = MinOffset();
  Rect b = Bounds();
  return {std::max(min.x, m_contentSize.width + m_inset.right - b.width),
          std::max(min.y, m_contentSize.height + m_inset.bottom - b.height)};
}

bool ScrollView::ScrollsX() const { return MaxOffset().x > MinOffset().x; }
bool ScrollView::ScrollsY() const { return MaxOffset().y > MinOffset().y; }

// MaxOffset is at least MinOffset on both axes, which std::clamp requires.
Point ScrollView::Clamp(Point p) const {
  Point min = MinOffset(), max = MaxOffset();
  return {std::clamp(p.x, min.x, max.x), std::clamp(p.y, min.y, max.y)};
}

// Maps a dragged offset to the one shown, moving at half speed beyond an edge. With a maximum of
// 700, a raw 760 shows as 730, or as 700 when bouncing is off.
Point ScrollView::RubberBand(Point raw) const {
  Point min = MinOffset(), max = MaxOffset();
  auto band = [this](double v, double lo, double hi, bool scrolls) {
    if (!scrolls && !m_bounces) return lo;
    if (v < lo) return m_bounces ? lo - (lo - v) / 2 : lo;
    if (v > hi) return m_bounces ? hi + (v - hi) / 2 : hi;
    return v;
  };
  return {band(raw.x, min.x, max.x, ScrollsX()), band(raw.y, min.y, max.y, ScrollsY())};
}

// Leaves the offset where it is, even if it now lies outside the new range; callers that shrink
// the content must move it themselves.
void ScrollView::SetContentSize(Size size) {
  PLATFORM_MAIN_ONLY();
  m_contentSize = size;
}

void ScrollView::SetContentInset(const Insets& inset) {
  PLATFORM_MAIN_ONLY();
  m_inset = inset;
}

void ScrollView::SetScrollEnabled(bool on) {
  m_scrollEnabled = on;
  m_pan->SetEnabled(on);
}

// With the hold off, the delay gesture is disabled and content gets its touches without waiting.
void ScrollView::SetHoldsContentTouches(bool on) {
  m_holdsContentTouches = on;
  m_delay->SetEnabled(on);
}

// Calls no delegate itself; DidScroll follows later through NoteScroll. Setting the current offset
// again reports nothing. Animation is switched off so that a surrounding animation block does not
// animate the bounds on top of the motion.
void ScrollView::SetOffsetQuietly(Point offset) {
  Rect b = Bounds();
  if (b.Origin() == offset) return;
  View::WithoutAnimation([&] { SetBounds(Rect(offset, b.GetSize())); });
  NoteScroll();
}

// While a report is pending, further moves join it, so several offset changes in one loop turn
// give one DidScroll.
void ScrollView::NoteScroll() {
  if (m_didScroll.IsActive()) return;
  m_didScroll = Timer::Once(0, BindWeak(this, [](const auto& self) {
    if (auto delegate = self->Delegate()) delegate->DidScroll(*self);
  }));
}

// Delivers a pending DidScroll now, so that it precedes the delegate call that follows. The timer
// is cancelled first, so a delegate that scrolls again schedules a fresh report.
void ScrollView::FlushDidScroll() {
  if (!m_didScroll.IsActive()) return;
  m_didScroll.Cancel();
  if (auto delegate = Delegate()) delegate->DidScroll(*this);
}

// The offset is taken as given, without clamping. A running motion is dropped without its end
// call, so an interrupted animation does not report DidEndScrollingAnimation.
void ScrollView::SetContentOffset(Point offset, bool animated) {
  PLATFORM_MAIN_ONLY();
  StopMotion();
  if (!animated) {
    SetOffsetQuietly(offset);
    return;
  }
  Motion m;
  m.fromOffset = ContentOffset();
  m.toOffset = offset;
  m.fromZoom = m.toZoom = m_zoom;
  m.seconds = kSnapSeconds;
  m.programmatic = true;
  BeginMotion(m);
}

// Motion on the loop clock.

void ScrollView::BeginMotion(Motion motion) {
  motion.start = AnimationNow();
  m_motion = motion;
  // A ticker that already runs is kept; the new start time alone restarts the motion.
  if (!m_ticker.IsActive())
    m_ticker = Timer::Repeating(kTick, BindWeak(this, [](const auto& self) { self->Tick(); }));
}

void ScrollView::StopMotion() {
  m_motion.reset();
  m_ticker.Cancel();
}

void ScrollView::Tick() {
  if (!m_motion) {
    m_ticker.Cancel();
    return;
  }
  auto self = Self<ScrollView>();  // delegates may drop the view
  // A copy, because StopMotion clears m_motion below while the end calls still need its flags and
  // zooms.
  Motion m = *m_motion;
  double elapsed = AnimationNow() - m.start;
  bool done;
  Point offset;
  double zoom = m.toZoom;
  if (m.seconds > 0) {
    double f = EaseOut(elapsed / m.seconds);
    offset = {m.fromOffset.x + (m.toOffset.x - m.fromOffset.x) * f, m.fromOffset.y + (m.toOffset.y - m.fromOffset.y) * f};
    zoom = m.fromZoom + (m.toZoom - m.fromZoom) * f;
    done = elapsed >= m.seconds;
  } else {
    // Share of the distance still to go, with the rate applied once per millisecond. At 0.998,
    // after 500 ms about 0.37 is left, so the view has covered some 63% of the way.
    double left = std::pow(m_rate, elapsed * 1000);
    offset = {m.toOffset.x - (m.toOffset.x - m.fromOffset.x) * left, m.toOffset.y - (m.toOffset.y - m.fromOffset.y) * left};
    done = std::hypot(m.toOffset.x - offset.x, m.toOffset.y - offset.y) < kRestDistance;
  }
  // Decay only approaches its target, so the last half point is closed in one step.
  if (done) offset = m.toOffset;
  if (zoom != m_zoom) ApplyZoom(zoom);
  SetOffsetQuietly(offset);
  if (!done) return;
  // Stopped before the delegate hears of the end, so that a new animation started from these calls
  // is not cancelled here.
  StopMotion();
  FlushDidScroll();
  std::shared_ptr<ScrollViewDelegate> delegate = Delegate();
  if (!delegate) return;
  if (m.decelerating) {
    delegate->DidEndDecelerating(*this);
  } else if (m.programmatic) {
    // An animated zoom reports both ends, zooming first; a plain animated offset reports only the
    // second.
    if (m.fromZoom != m.toZoom) delegate->DidEndZooming(*this, m_zoomView.get(), m_zoom);
    delegate->DidEndScrollingAnimation(*this);
  }
}

// Dragging.

bool ScrollView::MayBegin(Gesture& gesture) {
  // A pinch needs a view to zoom and some range to zoom in; with the default limits of 1 and 1 it
  // does not begin.
  if (&gesture == m_pinch.get()) {
    auto delegate = Delegate();
    return delegate && delegate->ViewForZooming(*this) && m_maxZoom > m_minZoom;
  }
  if (&gesture != m_pan.get()) return true;
  // Touches the content already got are cancelled, or the pan gives way.
  std::shared_ptr<ui::Window> window = Window();
  for (const auto& touch : window ? window->ActiveTouches() : TouchList{}) {
    std::shared_ptr<View> view = touch->BoundView();
    if (!view || view.get() == this || !view->HasAncestor(this)) continue;
    bool held = false;
    // A touch whose delay is still pending has not reached the content, so there is nothing to
    // cancel and it cannot block the pan.
    for (const auto& g : touch->Gestures()) held = held || (g == m_delay && g->State() == GestureState::kPossible);
    if (held) continue;
    if (!m_canCancelContentTouches || !MayCancelContentTouches(*view)) return false;
  }
  return true;
}

bool ScrollView::MayRunWith(Gesture& gesture, Gesture& other) {
  // The pan and the pinch share two-finger gestures; the content delay lets
  // everything run.
  bool mine = &gesture == m_pan.get() || &gesture == m_pinch.get() || &gesture == m_delay.get();
  bool theirs = &other == m_pan.get() || &other == m_pinch.get() || &other == m_delay.get();
  bool everywhere = &gesture == m_delay.get() || &other == m_delay.get() || &gesture == m_stop.get() ||
                    &other == m_stop.get();
  return (mine && theirs) || everywhere;
}

void ScrollView::OnPan() {
  auto self = Self<ScrollView>();
  std::shared_ptr<ScrollViewDelegate> delegate = Delegate();
  switch (m_pan->State()) {
    case GestureState::kBegan: {
      StopMotion();
      m_dragging = true;
      // Each change is worked out from this offset and the whole translation, so the rubber band's
      // halving is not applied again to its own result.
      m_dragStart = ContentOffset();
      m_lock = Lock::kNone;
      if (m_directionalLock) {
        Point t = m_pan->Translation(this);
        // The lock is chosen once, when the pan begins. A translation of (12, 5) locks
        // horizontally since 12 > 7.5; (10, 8) locks neither way since 10 < 12.
        if (std::fabs(t.x) > kLockRatio * std::fabs(t.y)) m_lock = Lock::kHorizontal;
        else if (std::fabs(t.y) > kLockRatio * std::fabs(t.x)) m_lock = Lock::kVertical;
      }
      FlushDidScroll();
      if (delegate) delegate->WillBeginDragging(*this);
      // Continues into the change case so that the distance already travelled moves the content at
      // once.
      [[fallthrough]];
    }
    case GestureState::kChanged: {
      // During a pinch OnPinch sets the offset from its anchor, and the pan must not overwrite it.
      if (!m_dragging || m_zooming) return;
      Point t = m_pan->Translation(this);
      if (m_lock == Lock::kHorizontal) t.y = 0;
      if (m_lock == Lock::kVertical) t.x = 0;
      SetOffsetQuietly(RubberBand({m_dragStart.x - t.x, m_dragStart.y - t.y}));
      return;
    }
    case GestureState::kEnded:
    case GestureState::kCancelled:
      if (m_dragging) EndDrag();
      return;
    default:
      return;
  }
}

void ScrollView::EndDrag() {
  auto self = Self<ScrollView>();
  m_dragging = false;
  std::shared_ptr<ScrollViewDelegate> delegate = Delegate();
  Point offset = ContentOffset();
  Point v{0, 0};
  // A cancelled pan keeps zero velocity, so it settles or bounces back but does not fling.
  if (m_pan->State() == GestureState::kEnded) {
    Point pv = m_pan->Velocity(this);
    v = {-pv.x / 1000, -pv.y / 1000};  // points per millisecond, in offset direction
  }
  // A drag locked to one axis flings along that axis only.
  if (m_lock == Lock::kVertical || !ScrollsX()) v.x = 0;
  if (m_lock == Lock::kHorizontal || !ScrollsY()) v.y = 0;
  // Sum of the rate's powers over all following milliseconds. At 0.998 it is 499, so a release at
  // 1 point per millisecond aims about 499 points ahead.
  double reach = m_rate / (1 - m_rate);
  Point target{offset.x + v.x * reach, offset.y + v.y * reach};
  if (m_paging) {
    Rect b = Bounds();
    // Picks a page at most one away from where the drag started. With pages of 320, a drag from
    // 320 to 400 rounds to page 1 and returns to 320, but at 0.5 points per millisecond it goes on
    // to page 2, at 640.
    auto page = [](double start, double current, double velocity, double size) {
      if (size <= 0) return current;
      double from = std::round(start / size);
      double p = std::round(current / size);
      if (velocity > kPageFlick) p = std::max(p, from + 1);
      if (velocity < -kPageFlick) p = std::min(p, from - 1);
      return std::clamp(p, from - 1, from + 1) * size;
    };
    target = {page(m_dragStart.x, offset.x, v.x, b.width), page(m_dragStart.y, offset.y, v.y, b.height)};
  }
  FlushDidScroll();
  if (delegate) delegate->WillEndDragging(*this, v, &target);
  // Clamped after the delegate had its say, so a target it changed still ends within the allowed
  // offsets.
  target = Clamp(target);
  bool decelerate = std::hypot(target.x - offset.x, target.y - offset.y) >= kRestDistance;
  if (delegate) delegate->DidEndDragging(*this, decelerate);
  if (!decelerate) {
    SetOffsetQuietly(target);
    return;
  }
  if (delegate) delegate->WillBeginDecelerating(*this);
  Motion m;
  m.fromOffset = offset;
  m.toOffset = target;
  m.fromZoom = m.toZoom = m_zoom;
  m.decelerating = true;
  // Pages, and bounces back from beyond an edge, ease out; free flicks decay.
  Point clamped = Clamp(offset);
  // Left at 0, seconds makes Tick use the decay branch.
  if (m_paging || clamped != offset) m.seconds = kSnapSeconds;
  BeginMotion(m);
}

// Zooming.

void ScrollView::SetZoomLimits(double minimum, double maximum) {
  // Zoom is used as a divisor, so the minimum is kept above zero, and the maximum is kept from
  // falling below it as std::clamp requires. The current zoom is left unchanged.
  m_minZoom = std::max(1e-3, minimum);
  m_maxZoom = std::max(m_minZoom, maximum);
}

// Scales the zoom view and takes the content size from its new frame. The delegate is asked for a
// view only when none is remembered; without one, just the number is stored.
void ScrollView::ApplyZoom(double scale) {
  std::shared_ptr<View> view = m_zoomView;
  if (!view) {
    if (auto delegate = Delegate()) view = delegate->ViewForZooming(*this);
    m_zoomView = view;
  }
  m_zoom = scale;
  if (!view) return;
  Rect b = view->Bounds();
  View::WithoutAnimation([&] {
    view->SetTransform(AffineTransform::MakeScale(scale, scale));
    // Half the scaled size as centre puts the top left corner at the origin: bounds of 400 by 300
    // at scale 2 are centred at (400, 300). Content coordinates are then zoom-view points times
    // the scale.
    view->SetCenter({b.width * scale / 2, b.height * scale / 2});
  });
  m_contentSize = view->Frame().GetSize();
  if (auto delegate = Delegate()) delegate->DidZoom(*this);
}

void ScrollView::SetZoomScale(double scale, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto delegate = Delegate();
  if (!delegate) return;
  m_zoomView = delegate->ViewForZooming(*this);
  if (!m_zoomView) return;
  scale = std::clamp(scale, m_minZoom, m_maxZoom);
  Rect b = Bounds();
  // The middle of what is shown stays in the middle.
  Point mid{(b.x + b.width / 2) / m_zoom, (b.y + b.height / 2) / m_zoom};
  if (!animated) {
    StopMotion();
    ApplyZoom(scale);
    // For an offset of 100, a width of 300 and zoom going from 1 to 2, the middle 250 moves to 500
    // and the offset becomes 350.
    SetOffsetQuietly(Clamp({mid.x * scale - b.width / 2, mid.y * scale - b.height / 2}));
    return;
  }
  Motion m;
  m.fromOffset = ContentOffset();
  m.fromZoom = m_zoom;
  m.toZoom = scale;
  Size old = m_contentSize;
  // The target offset is clamped against the content size at the new scale.
  m_contentSize = Size{old.width / m_zoom * scale, old.height / m_zoom * scale};
  m.toOffset = Clamp({mid.x * scale - b.width / 2, mid.y * scale - b.height / 2});
  // Put back because the view is not scaled yet; ApplyZoom updates the size on each tick that
  // changes the zoom.
  m_contentSize = old;
  m.seconds = kSnapSeconds;
  m.programmatic = true;
  BeginMotion(m);
}

void ScrollView::ZoomToRect(const Rect& rect, bool animated) {
  PLATFORM_MAIN_ONLY();
  auto delegate = Delegate();
  if (!delegate || rect.width <= 0 || rect.height <= 0) return;
  m_zoomView = delegate->ViewForZooming(*this);
  if (!m_zoomView) return;
  Rect b = Bounds();
  // The smaller ratio lets the whole rect fit: a 100 by 100 rect in a 300 by 600 view gives 3, not
  // 6, before the limits apply.
  double scale = std::clamp(std::min(b.width / rect.width, b.height / rect.height), m_minZoom, m_maxZoom);
  Point centre{(rect.x + rect.width / 2) * scale, (rect.y + rect.height / 2) * scale};
  Size old = m_contentSize;
  m_contentSize = Size{m_zoomView->Bounds().width * scale, m_zoomView->Bounds().height * scale};
  Point offset = Clamp({centre.x - b.width / 2, centre.y - b.height / 2});
  m_contentSize = old;
  if (!animated) {
    StopMotion();
    ApplyZoom(scale);
    SetOffsetQuietly(offset);
    return;
  }
  Motion m;
  m.fromOffset = ContentOffset();
  m.toOffset = offset;
  m.fromZoom = m_zoom;
  m.toZoom = scale;
  m.seconds = kSnapSeconds;
  m.programmatic = true;
  BeginMotion(m);
}

void ScrollView::OnPinch() {
  auto self = Self<ScrollView>();
  std::shared_ptr<ScrollViewDelegate> delegate = Delegate();
  if (!delegate) return;
  switch (m_pinch->State()) {
    case GestureState::kBegan: {
      m_zoomView = delegate->ViewForZooming(*this);
      // Leaves m_zooming false, so the later phases of this pinch are ignored.
      if (!m_zoomView) return;
      StopMotion();
      m_zooming = true;
      m_zoomStart = m_zoom;
      Point p = m_pinch->Position(this);
      // Kept in unscaled zoom-view points, so it stays valid while the scale changes.
      m_zoomAnchor = {p.x / m_zoom, p.y / m_zoom};
      FlushDidScroll();
      delegate->WillBeginZooming(*this, m_zoomView.get());
      [[fallthrough]];
    }
    case GestureState::kChanged: {
      if (!m_zooming) return;
      double scale = std::clamp(m_zoomStart * m_pinch->Scale(), m_minZoom, m_maxZoom);
      // The point under the fingers stays under them.
      Point p = m_pinch->Position(this);
      // Read before the zoom and offset change. With the anchor at 150 and the fingers 100 into
      // the view, scale 2 gives an offset of 300 - 100 = 200, which keeps the anchor under them.
      Point onScreen{p.x - ContentOffset().x, p.y - ContentOffset().y};
      ApplyZoom(scale);
      SetOffsetQuietly(Clamp({m_zoomAnchor.x * scale - onScreen.x, m_zoomAnchor.y * scale - onScreen.y}));
      return;
    }
    case GestureState::kEnded:
    case GestureState::kCancelled:
      if (!m_zooming) return;
      m_zooming = false;
      FlushDidScroll();
      delegate->DidEndZooming(*this, m_zoomView.get(), m_zoom);
      return;
    default:
      return;
  }
}

void ScrollView::RevealRect(const Rect& rect, bool animated) {
  PLATFORM_MAIN_ONLY();
  Rect b = Bounds();
  Point offset = b.Origin();
  if (rect.x < b.x) offset.x = rect.x;
  else if (rect.x + rect.width > b.x + b.width) offset.x = std::min(rect.x, rect.x + rect.width - b.width);
  // The min handles a rect larger than the view by showing its start. In a view 500 high at offset
  // 0, a rect at 600 of height 100 gives 200, while one of height 800 gives 600, its top.
  if (rect.y < b.y) offset.y = rect.y;
  else if (rect.y + rect.height > b.y + b.height) offset.y = std::min(rect.y, rect.y + rect.height - b.height);
  offset = Clamp(offset);
  // When rect already shows, nothing is called and a running motion goes on.
  if (offset != b.Origin()) SetContentOffset(offset, animated);
}

// Jumps without animation and keeps the horizontal offset. The flush puts DidScroll before
// DidScrollToTop.
bool ScrollView::ScrollToTop() {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ScrollView>();
  auto delegate = Delegate();
  if (!m_scrollEnabled || (delegate && !delegate->ShouldScrollToTop(*this))) return false;
  SetOffsetQuietly({ContentOffset().x, MinOffset().y});
  FlushDidScroll();
  if (delegate) delegate->DidScrollToTop(*this);
  return true;
}

}  // namespace platform::ui
