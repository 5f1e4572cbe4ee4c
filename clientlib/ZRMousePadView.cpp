/*
 * Turns touches on a floating translucent pad into mouse moves, clicks and drags for a delegate.
 * The first touch fixes the area for the whole gesture: the close box hides the pad, the title bar
 * moves it, the surface acts as the mouse. On the surface, m_inMouseMove tells whether the fingers
 * have passed the move threshold and m_inMouseDrag whether a button goes with the move, set by a
 * second finger or a completed long press. Lifting the last finger or a cancel clears the area,
 * which also stops the long-press timer.
 */
#include "clientlib/ZRMousePadView.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "platform/graphics/Gradient.h"
#include "platform/ui/TextLayout.h"

namespace talvo {

namespace {

// Wall time in seconds, used for the times given to the delegate and for the double-click gap. Tap
// length and speed use event.Time() instead; the two clocks must not be mixed in one subtraction.
double WallNow() { return static_cast<double>(platform::Clock::WallMicros()) / 1e6; }

double Distance(platform::Point a, platform::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The gradient runs only from top to bottom and does not limit itself sideways, so callers clip to
// the rectangle first.
void FillVerticalGradient(platform::GraphicsContext& ctx, const platform::Rect& r, const platform::Color& top,
                          const platform::Color& bottom) {
  auto gradient = platform::Gradient::Create({{0, top}, {1, bottom}});
  ctx.DrawLinearGradient(*gradient, {r.x + r.width / 2, r.y}, {r.x + r.width / 2, r.MaxY()},
                         platform::kGradientExtendNone);
}

}  // namespace

// Gives an empty path for an empty rectangle and a plain rectangle when two radii don't fit in a
// side. Each corner is one Bezier curve whose control points lie 0.448 r from the corner, thus
// 0.552 r from the curve's ends, which comes close to a quarter circle. With radius 10 that is
// 4.48 and 5.52.
platform::RefPtr<platform::Path> CreateRoundedRectPath(const platform::Rect& rect, double radius) {
  auto path = platform::MutablePath::Create();
  if (rect.width <= 0 || rect.height <= 0) return path;
  if (rect.width < radius * 2 || rect.height < radius * 2) {
    path->AddRect(rect);
    return path;
  }
  const double r = radius;
  const double c = r * 0.448;
  const double minX = rect.x, minY = rect.y, maxX = rect.MaxX(), maxY = rect.MaxY();
  path->MoveTo({minX + r, minY});
  path->AddLineTo({maxX - r, minY});
  path->AddCurveTo({maxX - c, minY}, {maxX, minY + c}, {maxX, minY + r});
  path->AddLineTo({maxX, maxY - r});
  path->AddCurveTo({maxX, maxY - c}, {maxX - c, maxY}, {maxX - r, maxY});
  path->AddLineTo({minX + r, maxY});
  path->AddCurveTo({minX + c, maxY}, {minX, maxY - c}, {minX, maxY - r});
  path->AddLineTo({minX, minY + r});
  path->AddCurveTo({minX, minY + c}, {minX + c, minY}, {minX + r, minY});
  path->CloseSubpath();
  return path;
}

std::shared_ptr<ZRMousePadView> ZRMousePadView::Create(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRMousePadView>();
  view->SetFrame(frame);
  view->SetResizing(platform::ui::kFlexibleLeft | platform::ui::kFlexibleTop);
  view->SetOpaque(false);
  view->SetAccessibilityLabel(kAccessibilityLabel);
  return view;
}

void ZRMousePadView::SetMovingBounds(const platform::Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  m_movingBounds = bounds;
}

// Limits the position only, using the pad's current size rather than the size in frame. With
// bounds from 0 to 320 and a pad 200 wide, x = 150 becomes 120. When the bounds are smaller than
// the pad the later min wins, so the right and bottom edges line up and the left and top stick
// out.
platform::Rect ZRMousePadView::RestrictFrame(const platform::Rect& frame) const {
  const platform::Rect current = Frame();
  platform::Rect r = frame;
  r.x = std::max(r.x, m_movingBounds.x);
  r.x = std::min(r.x, m_movingBounds.MaxX() - current.width);
  r.y = std::max(r.y, m_movingBounds.y);
  r.y = std::min(r.y, m_movingBounds.MaxY() - current.height);
  return r;
}

// Pointer acceleration that grows with the logarithm of the speed in points per second and never
// falls below 1. Speed 100 gives about 1.21 and speed 1000 about 3.17; below about 78 the factor
// is 1, also at speed 0, where the logarithm is minus infinity.
float ZRMousePadView::MoveFactor(double speed) {
  return std::max(1.0f, 0.85f * std::log(static_cast<float>(speed)) - 2.7f);
}

void ZRMousePadView::Layout() {
  PLATFORM_MAIN_ONLY();
  View::Layout();
  // Clamping again on each layout brings the pad back inside after its bounds or size have
  // changed.
  SetFrame(RestrictFrame(Frame()));
}

void ZRMousePadView::Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) {
  PLATFORM_MAIN_ONLY();
  const platform::Rect b = Bounds();
  const platform::Rect inset(b.x + 2, b.y + 2, b.width - 4, b.height - 4);
  platform::RefPtr<platform::Path> path = CreateRoundedRectPath(inset, b.width * 0.05);
  ctx.SaveGState();
  ctx.BeginPath();
  ctx.AddPath(*path);
  ctx.Clip();

  // The inner save and restore keep the bar's clip and the picture's alpha from reaching the
  // surface drawn next, while the rounded clip stays in force for both.
  ctx.SaveGState();
  const platform::Rect bar(0, 0, b.width, kTitleBarHeight);
  ctx.ClipToRect(bar);
  FillVerticalGradient(ctx, bar, platform::Color(0.5, 0.5, 0.5, 0.7), platform::Color(0.4, 0.4, 0.4, 0.7));
  platform::ui::TextStyle style;
  style.font = platform::ui::SystemFont(16);
  platform::ui::TextLayout title(platform::Localized(kAccessibilityLabel), style);
  const platform::Size size = title.Measure();
  title.Draw(ctx, {(b.width - size.width) / 2, (kTitleBarHeight - size.height) / 2}, platform::Color::White());
  if (platform::ui::Picture close = HaldenPitPicture("mousepad_close")) {
    ctx.SetAlpha(0.7);
    close.Draw(ctx, platform::Point{16, 5});
  }
  ctx.RestoreGState();

  ctx.SaveGState();
  const platform::Rect surface(0, kTitleBarHeight, b.width, b.height - kTitleBarHeight);
  ctx.ClipToRect(surface);
  FillVerticalGradient(ctx, surface, platform::Color(0.9, 0.9, 0.9, 0.7), platform::Color(0.45, 0.45, 0.45, 0.7));
  ctx.RestoreGState();

  ctx.SetStrokeColor(platform::Color(0.35, 0.35, 0.35, 0.7));
  ctx.SetLineWidth(1);
  ctx.BeginPath();
  // The path is added anew for the outline. The clip to the same path still holds, so only the
  // inner half of the line shows.
  ctx.AddPath(*path);
  ctx.StrokePath();
  ctx.RestoreGState();
}

platform::Point ZRMousePadView::AverageTouchPos(const platform::ui::TouchList& touches) const {
  platform::Point sum{0, 0};
  for (const auto& touch : touches) {
    const platform::Point p = touch->Position(this);
    sum.x += p.x;
    sum.y += p.y;
  }
  if (touches.empty()) return sum;
  const double n = static_cast<double>(touches.size());
  return {sum.x / n, sum.y / n};
}

platform::Point ZRMousePadView::AverageTouchPosOfRest(const platform::ui::TouchList& all,
                                                      const platform::ui::TouchList& removed) const {
  // Takes removed to be part of all. Fingers at x 10, 20 and 60 with the last one lifted give (90
  // - 60) / 2 = 15. With no finger left it returns the origin rather than divide by zero.
  const double rest = static_cast<double>(all.size()) - static_cast<double>(removed.size());
  if (rest < 1) return {0, 0};
  platform::Point sum{0, 0};
  for (const auto& touch : all) {
    const platform::Point p = touch->Position(this);
    sum.x += p.x;
    sum.y += p.y;
  }
  for (const auto& touch : removed) {
    const platform::Point p = touch->Position(this);
    sum.x -= p.x;
    sum.y -= p.y;
  }
  return {sum.x / rest, sum.y / rest};
}

void ZRMousePadView::UpdateLongPressProgress(float progress) {
  m_longPressProgress = progress;
  if (auto delegate = Delegate()) delegate->OnMousePadViewSetLongPressProgress(*this, progress);
}

void ZRMousePadView::SetDragMode(bool on) {
  if (auto delegate = Delegate()) delegate->OnMousePadViewSetDragMode(*this, on);
}

// Compares the latest position with the first one, not the path between them, so a finger that
// strays and comes back counts as still. The area check makes it false once the gesture has ended.
bool ZRMousePadView::StillSinceTouchDown() const {
  return Distance(m_lastTouchPos, m_touchBeginPos) < kLongPressSlop && m_touchArea == kSurface;
}

// One tick of the long press. Movement or a lifted finger is noticed here, not in the touch
// handlers, and resets the progress and stops the timer. At full progress the gesture becomes a
// drag.
void ZRMousePadView::AnimateLongPressProgress() {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ZRMousePadView>();  // the delegate's calls may drop the pad
  if (!StillSinceTouchDown()) {
    UpdateLongPressProgress(0);
    m_longPressTimer.Cancel();
    return;
  }
  const float progress = std::min(1.0f, m_longPressProgress + kLongPressStep);
  UpdateLongPressProgress(progress);
  if (progress < 1.0f) return;
  m_longPressTimer.Cancel();
  SetDragMode(true);
  // With the move flag cleared, the next movement must pass the threshold again, and that is where
  // the button down is sent.
  m_inMouseMove = false;
  m_inMouseDrag = true;
  // The full progress stays visible for a moment before it is reset. The weak reference lets the
  // pad go in the meantime.
  platform::Timer::Once(kLongPressResetDelay, [weak = WeakSelf<ZRMousePadView>()] {
    if (auto pad = weak.Lock()) pad->UpdateLongPressProgress(0);
  }).Detach();
}

void ZRMousePadView::OnTouchesBegan(const platform::ui::TouchList& /*touches*/, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ZRMousePadView>();
  const platform::ui::TouchList all = event.TouchesFor(this);
  if (m_touchCount == 0) {
    const platform::Point p = AverageTouchPos(all);
    // Both positions start equal, so the gesture counts as still until the first move.
    m_touchBeginPos = m_lastTouchPos = p;
    m_touchBeginTime = event.Time();
    m_lastMouseDownTime = WallNow();
    UpdateLongPressProgress(0);
    if (p.y < kTitleBarHeight && p.x < kCloseBoxWidth) {
      SetHidden(true);
      if (auto delegate = Delegate()) delegate->OnMousePadViewDidHide(*this);
    } else if (p.y < kTitleBarHeight) {
      m_touchArea = kTitleBar;
    } else {
      m_touchArea = kSurface;
      m_mouseMoveBasePos = p;
      m_mouseMoveBaseTime = event.Time();
      // The pad owns the repeating timer, so its callback must hold the pad weakly, or the two
      // would keep each other alive. Nothing starts if the finger has moved or left the surface
      // before the delay is over.
      platform::Timer::Once(kLongPressDelay, [weak = WeakSelf<ZRMousePadView>()] {
        auto pad = weak.Lock();
        if (!pad || !pad->StillSinceTouchDown()) return;
        pad->m_longPressTimer = platform::Timer::Repeating(kLongPressTick, [weak] {
          if (auto pad = weak.Lock()) pad->AnimateLongPressProgress();
        });
      }).Detach();
    }
    m_inMouseMove = false;
    // Two fingers landing together begin as a drag at once; a finger that joins later is handled
    // in the branch below.
    m_inMouseDrag = all.size() > 1;
  } else if (m_touchArea == kSurface) {
    // A second finger holds the button.
    if (!m_inMouseDrag) {
      m_inMouseDrag = true;
      m_inMouseMove = false;
    }
    // A new finger shifts the average position, so the base is taken anew; otherwise the pointer
    // would jump by that shift.
    m_mouseMoveBasePos = AverageTouchPos(all);
    m_mouseMoveBaseTime = event.Time();
  }
  m_touchCount = static_cast<int>(all.size());
}

void ZRMousePadView::OnTouchesMoved(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ZRMousePadView>();
  const platform::ui::TouchList all = event.TouchesFor(this);
  const platform::Point p = AverageTouchPos(all);
  const double now = WallNow();
  if (m_touchArea == kSurface) {
    m_lastTouchPos = p;
    const platform::Point d{p.x - m_mouseMoveBasePos.x, p.y - m_mouseMoveBasePos.y};
    const double t = event.Time();
    // Without time passed there is no speed to divide by. The base position stays as it was, so
    // this distance is counted with the next event.
    if (!(t > m_mouseMoveBaseTime)) return;
    const double t0 = m_mouseMoveBaseTime;
    m_mouseMoveBaseTime = t;
    const double distance = std::hypot(d.x, d.y);
    const float factor = MoveFactor(distance / (t - t0));
    if (m_inMouseMove) {
      if (auto delegate = Delegate()) {
        // The distance is scaled by the speed factor: 6 points in 0.01 s is speed 600, factor
        // about 2.74, reported as about 16.4. Button 1 means dragging, 0 a plain move.
        delegate->OnMousePadViewDidMouseMoveBy(*this, {d.x * factor, d.y * factor}, m_inMouseDrag ? 1 : 0, now);
      }
      m_mouseMoveBasePos = p;
    } else if (distance >= kMoveThreshold) {
      // The step that crosses the threshold is not reported as movement; it only starts the move
      // from here. In a drag the button goes down now, stamped with the time of the first touch.
      m_mouseMoveBasePos = p;
      m_inMouseMove = true;
      if (m_inMouseDrag) {
        if (auto delegate = Delegate()) delegate->OnMousePadViewDidButtonDown(*this, 1, m_lastMouseDownTime);
      }
    }
  } else if (m_touchArea == kTitleBar && touches.size() == 1) {
    // Moves the pad by the finger's own step since its previous position, then clamps it, so the
    // pad stops at the edge of its bounds.
    const platform::Point at = touches[0]->Position(this);
    const platform::Point before = touches[0]->PreviousPosition(this);
    platform::Rect frame = Frame();
    frame.x += at.x - before.x;
    frame.y += at.y - before.y;
    SetFrame(RestrictFrame(frame));
  }
}

void ZRMousePadView::OnTouchesEnded(const platform::ui::TouchList& touches, const platform::ui::Event& event) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ZRMousePadView>();
  const platform::ui::TouchList all = event.TouchesFor(this);
  // The event still lists the fingers being lifted, so they are subtracted to get those that
  // remain.
  m_touchCount = static_cast<int>(all.size()) - static_cast<int>(touches.size());
  const double now = WallNow();
  if (m_touchCount > 0) {
    // The remaining fingers carry on from where they are, without a jump.
    if (m_touchArea == kSurface) m_mouseMoveBasePos = AverageTouchPosOfRest(all, touches);
    return;
  }
  m_touchCount = 0;
  if (m_touchArea == kSurface) {
    // One strong reference serves the whole block, so the down and up of a click reach the same
    // delegate even if the first call makes its owner let go.
    std::shared_ptr<ZRMousePadViewDelegate> delegate = Delegate();
    if (m_inMouseMove) {
      if (m_inMouseDrag && delegate) delegate->OnMousePadViewDidButtonUp(*this, 1, now);
    } else if (event.Time() - m_touchBeginTime < kTapSeconds) {
      // A short touch without movement is a click: button 2 with two fingers, 5 when it follows
      // the last click quickly, else 1. Each click renews the time, so a third quick tap gives 5
      // again.
      const int32_t button = m_inMouseDrag ? 2 : (now - m_lastMouseClickTime < kDoubleClickSeconds ? 5 : 1);
      m_lastMouseClickTime = now;
      if (delegate) {
        delegate->OnMousePadViewDidButtonDown(*this, button, m_lastMouseDownTime);
        delegate->OnMousePadViewDidButtonUp(*this, button, now);
      }
    }
  }
  // Clearing the area makes the still check fail, so a long-press timer that is still running
  // cancels itself on its next tick.
  m_touchArea = kNone;
  UpdateLongPressProgress(0);
  SetDragMode(false);
}

void ZRMousePadView::OnTouchesCancelled(const platform::ui::TouchList& /*touches*/,
                                        const platform::ui::Event& /*event*/) {
  PLATFORM_MAIN_ONLY();
  auto self = Self<ZRMousePadView>();
  m_touchCount = 0;
  // The button is down only when a drag has passed the move threshold, so only then is an up sent
  // to match it. A cancelled touch never becomes a click.
  if (m_touchArea == kSurface && m_inMouseMove && m_inMouseDrag) {
    if (auto delegate = Delegate()) delegate->OnMousePadViewDidButtonUp(*this, 1, WallNow());
  }
  m_touchArea = kNone;
  UpdateLongPressProgress(0);
  SetDragMode(false);
}

}  // namespace talvo
