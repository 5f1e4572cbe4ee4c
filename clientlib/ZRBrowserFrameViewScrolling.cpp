// ZRBrowserFrameView: the scroll-view delegate, the overridden frame,
// offset and zoom setters, and the viewport reported to the engine frame.
#include <algorithm>
#include <cmath>

#include "clientlib/ZRBrowserFrameView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

namespace {

double NowSeconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

quorvex::RxIntRect Truncated(const platform::Rect& r) {
  return quorvex::RxIntRect(static_cast<int>(std::trunc(r.x)), static_cast<int>(std::trunc(r.y)),
                            static_cast<int>(std::trunc(r.width)), static_cast<int>(std::trunc(r.height)));
}

bool Contains(const platform::Rect& outer, const platform::Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

// ---- The viewport reported.

void ZRBrowserFrameView::UpdateFrameScrollPos() { UpdateFrameScrollPosWithContentOffset(ContentOffset()); }

void ZRBrowserFrameView::UpdateFrameScrollPosWithContentOffset(platform::Point offset) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame) return;
  if (IsKeyboardShowed()) {
    // Sent when the keyboard hides.
    m_postponedUpdateFrameScrollPos = true;
    return;
  }
  platform::Rect v = NewViewport(offset);
  // A locked direction keeps the server's position.
  const quorvex::RxIntRect current = m_browserFrame->GetViewport();
  if (m_noHScroll) v.x = current.x;
  if (m_noVScroll) v.y = current.y;
  m_browserFrame->SetViewport(Truncated(v));
}

void ZRBrowserFrameView::SetInActive(bool active) {
  PLATFORM_MAIN_ONLY();
  m_active = active;
  if (active) UpdateFrameScrollPos();
}

// ---- Scroll-view delegate.

std::shared_ptr<platform::ui::View> ZRBrowserFrameView::ViewForZooming(platform::ui::ScrollView& /*view*/) {
  // Sub-frames never zoom by themselves.
  return IsSubFrame() ? nullptr : m_containerView;
}

bool ZRBrowserFrameView::ShouldScrollToTop(platform::ui::ScrollView& /*view*/) { return true; }

void ZRBrowserFrameView::DidScroll(platform::ui::ScrollView& /*view*/) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();  // the calls below may drop the view
  if (m_userZooming) {
    UpdateContentInViewportWithScrollSpeed({0, 0});
  } else if (m_userScrolling) {
    const platform::Point p = ContentOffset();
    const double t = NowSeconds();
    const double dt = t - m_lastScrollPositionTime;
    // A sample without time passing has no speed; it is skipped and the
    // next one measures from the last good sample.
    if (dt > 0) {
      const platform::Point speed{static_cast<float>((p.x - m_lastScrollPosition.x) / dt),
                                  static_cast<float>((p.y - m_lastScrollPosition.y) / dt)};
      m_lastScrollPosition = p;
      m_lastScrollPositionTime = t;
      UpdateContentInViewportWithScrollSpeed(speed);
      m_scrollSpeeds.push_back(speed);
      while (m_scrollSpeeds.size() > kMaxScrollSpeeds) m_scrollSpeeds.pop_front();
    }
  }
  // Fixed render layers follow the viewport the server is predicted to lay
  // out at once, not only once the server's own viewport comes back.
  UpdateRenderLayerViewContentOffset();
  if (!m_scrolling) FinishScrolling();
}

void ZRBrowserFrameView::WillBeginDragging(platform::ui::ScrollView& /*view*/) {
  PLATFORM_MAIN_ONLY();
  m_scrolling = true;
  m_userScrolling = true;
  m_decelerating = false;
  m_lastScrollPosition = ContentOffset();
  m_lastScrollPositionTime = NowSeconds();
}

void ZRBrowserFrameView::DidEndDragging(platform::ui::ScrollView& /*view*/, bool willDecelerate) {
  PLATFORM_MAIN_ONLY();
  m_decelerating = willDecelerate;
  if (willDecelerate) return;
  m_userScrolling = false;
  m_scrollSpeeds.clear();
  FinishScrolling();
}

void ZRBrowserFrameView::DidEndDecelerating(platform::ui::ScrollView& /*view*/) {
  PLATFORM_MAIN_ONLY();
  m_userScrolling = false;
  m_scrollSpeeds.clear();
  m_decelerating = false;
  if (m_scrolling) FinishScrolling();
}

void ZRBrowserFrameView::DidEndScrollingAnimation(platform::ui::ScrollView& /*view*/) { FinishScrolling(); }

void ZRBrowserFrameView::DidScrollToTop(platform::ui::ScrollView& /*view*/) { FinishScrolling(); }

void ZRBrowserFrameView::WillBeginZooming(platform::ui::ScrollView& /*view*/, platform::ui::View* /*zoomView*/) {
  PLATFORM_MAIN_ONLY();
  m_userZoomed = true;
  m_userZooming = true;
  m_smartZoomed = false;
  m_scrolling = true;
}

void ZRBrowserFrameView::DidEndZooming(platform::ui::ScrollView& /*view*/, platform::ui::View* zoomView,
                                       double /*scale*/) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  m_userZooming = false;
  const double zoom = ZoomScale();
  if (m_browserFrame && zoomView && zoomView == m_containerView.get()) {
    UpdateOverflowInsets();
    m_browserFrame->SetZoomScale(static_cast<float>(zoom));
    if (zoom > 1.6) UpgradeCompressedImagesInViewport();
  }
  if (m_remoteGraphicsView && ChosenGraphicsViewClass() == GraphicsViewClass::kTiled) {
    m_remoteGraphicsView->SetZoomScale(zoom);
  }
  FinishScrolling();
}

// ---- Overridden setters.

void ZRBrowserFrameView::SetFrame(const platform::Rect& frame) {
  PLATFORM_MAIN_ONLY();
  const platform::Rect old = Frame();
  ScrollView::SetFrame(frame);
  if (!Contains(old, frame)) OnGraphicsContextNeedUpdate();
  if (m_browserFrame) {
    UpdateOverflowInsets();
    FinishScrolling();
  }
}

void ZRBrowserFrameView::SetContentOffset(platform::Point offset, bool animated) {
  PLATFORM_MAIN_ONLY();
  m_scrolling = false;
  ScrollView::SetContentOffset(offset, animated);
  m_scrolling = animated;
}

void ZRBrowserFrameView::SetZoomScale(double scale, bool animated) {
  PLATFORM_MAIN_ONLY();
  const double old = ZoomScale();
  const platform::Point o = ContentOffset();
  ScrollView::SetZoomScale(scale, animated);
  const double now = ZoomScale();
  // Zooming in by program keeps the top-left corner.
  if (!animated && now > old) SetContentOffset(o);
  if (now < old) {
    // The area now shown, in page coordinates, is drawn again.
    const platform::Point offset = ContentOffset();
    const platform::Rect b = Bounds();
    OnGraphicsContextNeedUpdateInRect(
        platform::Rect(offset.x / now, offset.y / now, b.width / now, b.height / now));
  }
  if (m_browserFrame) m_browserFrame->SetZoomScale(static_cast<float>(now));
}

void ZRBrowserFrameView::Layout() {
  PLATFORM_MAIN_ONLY();
  // Replaces the inherited layout pass.
  if (IsSubFrame() || !m_browserFrame) return;
  const double minimum = std::max({static_cast<double>(m_minScale), FitToWidthScale(), MinimumZoomScale()});
  SetZoomLimits(minimum, MaxZoom());
  if (!m_userZoomed) UpdateZoomScaleOnLoad();
  if (ZoomScale() < minimum && !m_userZooming) SetZoomScale(minimum);
}

void ZRBrowserFrameView::DelaySetZoomScale(double scale) {
  PLATFORM_MAIN_ONLY();
  if (scale != ZoomScale()) SetZoomScale(scale);
}

// ---- The end of a scroll and the content passes.

void ZRBrowserFrameView::FinishScrolling() {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  const platform::Point corrected = CorrectContentOffset();
  if (corrected != ContentOffset()) SetContentOffset(corrected);
  m_scrolling = false;
  UpdateFrameScrollPos();
  UpdateContentInViewport();
  NotifyElementsPositionChanged();
  if (ZoomScale() > 1.6) UpgradeCompressedImagesInViewport();
}

}  // namespace talvo
