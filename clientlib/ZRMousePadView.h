#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "platform/graphics/Path.h"
#include "platform/ui/View.h"
#include "clientlib/ZRMousePointerView.h"

namespace talvo {

class ZRMousePadView;

// What the virtual mouse pad asks of its owner. Times are wall-clock
// seconds since 1970. Buttons are bit sets: 1 primary, 2 secondary, 4 the
// double-click mark (so 5 is a primary click that follows the last one
// closely). The last two methods are optional (empty by default).
// Held weakly by the pad; called on the main thread.
class ZRMousePadViewDelegate {
 public:
  // button is 1 while the button is held, else 0.
  virtual void OnMousePadViewDidMouseMoveBy(ZRMousePadView& pad, platform::Point delta, int32_t button,
                                            double timestamp) = 0;
  virtual void OnMousePadViewDidButtonDown(ZRMousePadView& pad, int32_t button, double timestamp) = 0;
  virtual void OnMousePadViewDidButtonUp(ZRMousePadView& pad, int32_t button, double timestamp) = 0;
  // The pad itself never asks for a scroll; other owners of the requests may.
  virtual void OnMousePadViewDidMouseScrollBy(ZRMousePadView& pad, platform::Point delta, double timestamp) = 0;
  // The user closed the pad with its close box.
  virtual void OnMousePadViewDidHide(ZRMousePadView& pad) = 0;
  virtual void OnMousePadViewSetLongPressProgress(ZRMousePadView& /*pad*/, float /*progress*/) {}
  virtual void OnMousePadViewSetDragMode(ZRMousePadView& /*pad*/, bool /*on*/) {}

 protected:
  ~ZRMousePadViewDelegate() = default;
};

// A small floating touch pad that drives a virtual mouse: one finger moves
// (relative moves with acceleration), a tap clicks, a quick second tap
// clicks with the double-click mark, a two-finger tap is a secondary click,
// and a long press (a ring filling over 0.8 s) or a second finger holds the
// button while moving. The title bar (the top 30 points) drags the pad
// within its moving bounds; its close box (x < 38) hides it. The pad knows
// nothing of pages: it hands abstract requests to its delegate.
// Durations and speeds use the touches' own (loop-clock) times; clicks and
// every time handed out use the wall clock.
// Threads: main thread only (checked). Held by its owner (the page view);
// its timers hold it weakly.
class ZRMousePadView : public platform::ui::View {
 public:
  static constexpr double kTitleBarHeight = 30;
  static constexpr double kCloseBoxWidth = 38;
  // A gesture's first move needs this many points from where it began.
  static constexpr double kMoveThreshold = 5;
  // The long-press ring runs while the finger stays this close.
  static constexpr double kLongPressSlop = 20;
  static constexpr double kLongPressDelay = 0.3;
  static constexpr double kLongPressTick = 0.02;
  static constexpr float kLongPressStep = 0.04f;
  static constexpr double kLongPressResetDelay = 0.2;
  // A still touch lifted this soon after touch-down clicks.
  static constexpr double kTapSeconds = 1.0;
  static constexpr double kDoubleClickSeconds = 0.5;
  static constexpr const char* kAccessibilityLabel = "Trackpad";

  static std::shared_ptr<ZRMousePadView> Create(const platform::Rect& frame);

  const platform::Rect& MovingBounds() const { return m_movingBounds; }
  // Takes effect at the next layout.
  void SetMovingBounds(const platform::Rect& bounds);
  std::shared_ptr<ZRMousePadViewDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetDelegate(platform::Weak<ZRMousePadViewDelegate> delegate) { m_delegate = std::move(delegate); }

  // The rectangle moved (size kept) so that it lies in the moving bounds;
  // a pad larger than the bounds keeps its right and bottom edges inside.
  platform::Rect RestrictFrame(const platform::Rect& frame) const;
  // The acceleration of a move at speed points per second: at least 1.
  static float MoveFactor(double speed);
  float LongPressProgress() const { return m_longPressProgress; }

  void Layout() override;
  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;
  void OnTouchesBegan(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;
  void OnTouchesCancelled(const platform::ui::TouchList& touches, const platform::ui::Event& event) override;

 protected:
  ZRMousePadView() = default;
  friend struct platform::ObjectAccess;

 private:
  enum Area { kNone = 0, kTitleBar = 1, kSurface = 2 };
  platform::Point AverageTouchPos(const platform::ui::TouchList& touches) const;
  platform::Point AverageTouchPosOfRest(const platform::ui::TouchList& all, const platform::ui::TouchList& removed) const;
  void UpdateLongPressProgress(float progress);
  void AnimateLongPressProgress();
  void SetDragMode(bool on);
  bool StillSinceTouchDown() const;

  platform::Rect m_movingBounds;
  platform::Weak<ZRMousePadViewDelegate> m_delegate;
  platform::Point m_touchBeginPos;
  platform::Point m_lastTouchPos;
  double m_touchBeginTime = 0;
  platform::Point m_mouseMoveBasePos;
  double m_mouseMoveBaseTime = 0;
  int m_touchArea = kNone;
  int m_touchCount = 0;
  bool m_inMouseMove = false;
  bool m_inMouseDrag = false;
  double m_lastMouseClickTime = -1.0;
  double m_lastMouseDownTime = 0;
  float m_longPressProgress = 0;
  platform::TimerHandle m_longPressTimer;
};

// A new path: empty when the rectangle has no area; the plain rectangle
// when a side is shorter than twice the radius; else the rectangle with
// each corner a cubic curve whose control points lie 0.448 × radius short
// of the corner along its two edges.
platform::RefPtr<platform::Path> CreateRoundedRectPath(const platform::Rect& rect, double radius);

}  // namespace talvo
