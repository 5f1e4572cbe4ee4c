// ZRBrowserFrameView: the zoom policy (limits from the page's viewport
// settings, the device and the user's setting; the zoom chosen at load;
// fit-to-width and auto-fit scales; pinch on and off).
#include <algorithm>
#include <cmath>

#include "app/RepView.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/PinchGesture.h"

namespace talvo {

namespace {

// The width a tablet's load zoom fits into the page view.
constexpr double kTabletFitWidth = 1024;
// How long after its first capture the auto-fit width may still change.
constexpr double kAutoFitCaptureSeconds = 1.0;

bool IsPad() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad; }

double NowSeconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// A page scale that is not finite, or not above 0, is unset (0).
double SetOrZero(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 0; }

}  // namespace

double ZRBrowserFrameView::MinimumZoomScale() { return IsPad() ? 0.5 : 0.25; }

double ZRBrowserFrameView::FitToWidthScale() const {
  if (IsSubFrame()) return 1.0;
  const double width = Bounds().width;
  const double content = VisibleContentWidth();
  if (width == 0 || content == 0 || !std::isfinite(content)) return 1.0;
  return width / content;
}

double ZRBrowserFrameView::AutoFitScale() {
  if (IsSubFrame()) return 1.0;
  UpdateContentWidthForAutoFit();
  const double visible = VisibleContentWidth();
  const double w =
      m_contentWidthForAutoFit != 0 && m_contentWidthForAutoFit < visible ? m_contentWidthForAutoFit : visible;
  const double width = Bounds().width;
  if (width == 0 || w == 0 || !std::isfinite(w)) return 1.0;
  return width / w;
}

void ZRBrowserFrameView::ResetContentWidthForAutoFit() {
  m_contentWidthForAutoFit = 0;
  m_contentWidthForAutoFitSetupTime = 0;
}

void ZRBrowserFrameView::UpdateContentWidthForAutoFit() {
  PLATFORM_MAIN_ONLY();
  const double now = NowSeconds();
  const double w = VisibleContentWidth();
  // The width is caught once the document stopped loading.
  bool idle = false;
  if (BrowserPageView() && m_ownerPage) {
    quorvex::RepView* repView = m_ownerPage->GetRepView();
    idle = repView && repView->GetLoadingState() == 0;
  }
  if (!idle || w == 0 || !std::isfinite(w)) return;
  if (m_contentWidthForAutoFit == 0) {
    m_contentWidthForAutoFit = w;
    m_contentWidthForAutoFitSetupTime = now;
  } else if (now - m_contentWidthForAutoFitSetupTime < kAutoFitCaptureSeconds) {
    m_contentWidthForAutoFit = w;
  }
}

void ZRBrowserFrameView::SetInitialScale(double initial, double minimum, double maximum, bool userScalable) {
  PLATFORM_MAIN_ONLY();
  initial = SetOrZero(initial);
  minimum = SetOrZero(minimum);
  maximum = SetOrZero(maximum);
  // Desktop pages on a phone can always be zoomed.
  auto pageView = BrowserPageView();
  if (!IsDialogView() && !IsPad() && !(pageView && pageView->BrowserMode() == 2)) {
    maximum = -1;
    userScalable = true;
  }
  m_initialScale = initial;
  m_minScale = static_cast<float>(minimum);
  m_maxScale = maximum;
  m_disableUserScale = !userScalable;
  if (IsSubFrame()) return;
  // The user cannot zoom out beyond fit-to-width.
  const double low = std::max({minimum, FitToWidthScale(), MinimumZoomScale()});
  const double high = maximum > 0 ? std::min(maximum, kMaximumZoomScale) : kMaximumZoomScale;
  SetZoomLimits(low, std::max(low, high));
  double zoom = ZoomScale();
  if (initial > 0 && !m_userZoomed) zoom = initial;
  zoom = std::min(std::max(zoom, low), high);
  if (zoom != ZoomScale()) SetZoomScale(zoom);
  SetPinchEnabled(userScalable);
}

void ZRBrowserFrameView::UpdateZoomScaleOnLoad() {
  PLATFORM_MAIN_ONLY();
  if (IsSubFrame()) return;
  if (m_initialScale > 0) {
    SetZoomScale(m_initialScale);
    return;
  }
  double target = ZoomScale();
  if (IsPad()) {
    if (auto pageView = BrowserPageView()) target = pageView->Bounds().width / kTabletFitWidth;
  } else {
    auto config = TalvoClientConfig::IfExists();
    int mode = config ? config->defaultZoomScale : 0;
    if (m_ownerPage && m_ownerPage->GetBrowserMode() == 2) mode = 2;
    switch (mode) {
      case 0:
        target = 1.0;
        break;
      case 1:
        target = 0.5;
        break;
      case 2:
        target = AutoFitScale();
        break;
      default:
        break;
    }
  }
  if (target != ZoomScale()) SetZoomScale(target);
}

void ZRBrowserFrameView::SetPinchEnabled(bool enabled) {
  for (const auto& gesture : Gestures()) {
    if (dynamic_cast<platform::ui::PinchGesture*>(gesture.get())) gesture->SetEnabled(enabled);
  }
}

bool ZRBrowserFrameView::PinchEnabled() const {
  for (const auto& gesture : Gestures()) {
    if (dynamic_cast<platform::ui::PinchGesture*>(gesture.get())) return gesture->Enabled();
  }
  return false;
}

}  // namespace talvo
