#pragma once

#include <memory>
#include <optional>

#include "platform/foundation/Timer.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/Insets.h"
#include "platform/ui/PanGesture.h"
#include "platform/ui/PinchGesture.h"
#include "platform/ui/View.h"

namespace platform::ui {

class ScrollView;

// Optional calls of a scroll view's delegate, in the order they come: will
// begin dragging, did scroll..., will end dragging (velocity in points per
// millisecond, mutable target), did end dragging (will decelerate), will
// begin decelerating, did scroll..., did end decelerating; did end
// scrolling animation after an animated offset; zoom target, will begin
// zooming, did zoom..., did end zooming; should and did scroll to top.
class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void DidScroll(ScrollView&) {}
  virtual void WillBeginDragging(ScrollView&) {}
  virtual void WillEndDragging(ScrollView&, Point /*velocity*/, Point* /*target*/) {}
  virtual void DidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
  virtual void WillBeginDecelerating(ScrollView&) {}
  virtual void DidEndDecelerating(ScrollView&) {}
  virtual void DidEndScrollingAnimation(ScrollView&) {}
  // The view that zooms; none (the default) disables zooming.
  virtual std::shared_ptr<View> ViewForZooming(ScrollView&) { return nullptr; }
  virtual void WillBeginZooming(ScrollView&, View* /*view*/) {}
  virtual void DidZoom(ScrollView&) {}
  virtual void DidEndZooming(ScrollView&, View* /*view*/, double /*scale*/) {}
  virtual bool ShouldScrollToTop(ScrollView&) { return true; }
  virtual void DidScrollToTop(ScrollView&) {}
};

// A view whose bounds origin (the content offset) moves under a pan, with
// rubber-band overscroll, deceleration, paging, a directional lock and
// zooming of one content view under a pinch. A release's target is offset
// + v r / (1 - r), v the mean velocity of the last 50 ms in points per
// millisecond and r the deceleration rate per millisecond; deceleration,
// paging, bounce and zoom animations run on the loop clock at 60 Hz, and
// DidScroll comes at most once per tick (pending ones go out before any
// other delegate call). A finger coming down while the view decelerates
// stops it where it is: the pending DidScroll, then DidEndDecelerating; a
// drag from there begins anew (WillBeginDragging). Content touches are held kContentDelay unless
// HoldsContentTouches is off; when the pan begins after content got its
// touches, MayCancelContentTouches decides: yes cancels them, no fails the
// pan (and CanCancelContentTouches off always fails it).
// Main thread only. Held like any view; the delegate is weak.
class ScrollView : public View, public GestureDelegate {
 public:
  static constexpr double kContentDelay = 0.15;
  static constexpr double kNormalDeceleration = 0.998;
  static constexpr double kFastDeceleration = 0.99;
  static constexpr double kSnapSeconds = 0.3;

  static std::shared_ptr<ScrollView> Create(const Rect& frame = {});

  void SetDelegate(Weak<ScrollViewDelegate> delegate) { m_delegate = std::move(delegate); }

  Point ContentOffset() const { return Bounds().Origin(); }
  virtual void SetContentOffset(Point offset, bool animated = false);
  Size ContentSize() const { return m_contentSize; }
  void SetContentSize(Size size);
  const Insets& ContentInset() const { return m_inset; }
  void SetContentInset(const Insets& inset);
  // The offsets a scroll may rest at.
  Point MinOffset() const;
  Point MaxOffset() const;

  bool Bounces() const { return m_bounces; }
  void SetBounces(bool on) { m_bounces = on; }
  bool PagingEnabled() const { return m_paging; }
  void SetPagingEnabled(bool on) { m_paging = on; }
  bool DirectionalLock() const { return m_directionalLock; }
  void SetDirectionalLock(bool on) { m_directionalLock = on; }
  bool ScrollEnabled() const { return m_scrollEnabled; }
  void SetScrollEnabled(bool on);
  double DecelerationRate() const { return m_rate; }
  void SetDecelerationRate(double rate) { m_rate = rate; }
  bool HoldsContentTouches() const { return m_holdsContentTouches; }
  void SetHoldsContentTouches(bool on);
  bool CanCancelContentTouches() const { return m_canCancelContentTouches; }
  void SetCanCancelContentTouches(bool on) { m_canCancelContentTouches = on; }

  double ZoomScale() const { return m_zoom; }
  virtual void SetZoomScale(double scale, bool animated = false);
  double MinZoom() const { return m_minZoom; }
  double MaxZoom() const { return m_maxZoom; }
  void SetZoomLimits(double minimum, double maximum);
  // Zooms and scrolls so that rect (in the zoom view's space) fills the view.
  void ZoomToRect(const Rect& rect, bool animated);
  // Scrolls the least that shows rect (content coordinates).
  void RevealRect(const Rect& rect, bool animated);
  // The status bar's request: scrolls to the top when the delegate agrees.
  bool ScrollToTop();

  bool Dragging() const { return m_dragging; }
  bool Decelerating() const { return m_motion && m_motion->decelerating; }
  bool Zooming() const { return m_zooming; }
  std::shared_ptr<ui::PanGesture> PanGesture() const { return m_pan; }
  std::shared_ptr<ui::PinchGesture> PinchGesture() const { return m_pinch; }

  // Whether the pan may begin once view got the content touches.
  virtual bool MayCancelContentTouches(View& /*view*/) { return true; }
  // Asked when touches are about to begin in view, a descendant (after the
  // hold, when content touches are held): no keeps the whole sequence of
  // these touches from view, while the scroll view's gestures still see it.
  virtual bool ShouldDeliverTouchesToContent(const TouchList& /*touches*/, const Event& /*event*/, View& /*view*/) {
    return true;
  }

  bool MayBegin(Gesture& gesture) override;
  bool MayRunWith(Gesture& gesture, Gesture& other) override;

 protected:
  ScrollView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  class ContentDelay;
  class MotionStop;
  // A move of the offset (and zoom) over time.
  struct Motion {
    Point fromOffset, toOffset;
    double fromZoom = 1, toZoom = 1;
    double start = 0;
    double seconds = 0;      // eased motion; 0 for decay
    bool decelerating = false;
    bool programmatic = false;
  };

  std::shared_ptr<ScrollViewDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetOffsetQuietly(Point offset);
  Point Clamp(Point offset) const;
  Point RubberBand(Point raw) const;
  bool ScrollsX() const;
  bool ScrollsY() const;
  void NoteScroll();
  void FlushDidScroll();
  void OnPan();
  void OnPinch();
  void BeginMotion(Motion motion);
  void StopMotion();
  void StopDeceleration();
  void Tick();
  void ApplyZoom(double scale);
  void EndDrag();

  Weak<ScrollViewDelegate> m_delegate;
  Size m_contentSize;
  Insets m_inset;
  bool m_bounces = true;
  bool m_paging = false;
  bool m_directionalLock = false;
  bool m_scrollEnabled = true;
  double m_rate = kNormalDeceleration;
  bool m_holdsContentTouches = true;
  bool m_canCancelContentTouches = true;
  double m_zoom = 1, m_minZoom = 1, m_maxZoom = 1;

  std::shared_ptr<ui::PanGesture> m_pan;
  std::shared_ptr<ui::PinchGesture> m_pinch;
  std::shared_ptr<Gesture> m_delay;
  std::shared_ptr<Gesture> m_stop;
  bool m_dragging = false;
  Point m_dragStart;
  enum class Lock { kNone, kHorizontal, kVertical } m_lock = Lock::kNone;
  bool m_zooming = false;
  double m_zoomStart = 1;
  Point m_zoomAnchor;  // zoom-view point under the pinch
  std::shared_ptr<View> m_zoomView;
  std::optional<Motion> m_motion;
  TimerHandle m_ticker;
  TimerHandle m_didScroll;
};

}  // namespace platform::ui
