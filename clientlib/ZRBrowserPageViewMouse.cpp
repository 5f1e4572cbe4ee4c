// ZRBrowserPageView: the virtual mouse — the pad and the pointer over the
// page, their positions in view, page and screen coordinates, and the pad's
// requests as the page's mouse events.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace talvo {

using quorvex::BrowserInputEvent;

namespace {

// Modifier flags of the pad's button bits.
constexpr uint32_t kPrimaryFlag = 0x40;
constexpr uint32_t kSecondaryFlag = 0x100;
constexpr uint32_t kDoubleClickFlag = 0x200;
// Added by the button down and up handlers, never by a move.
constexpr uint32_t kButtonEventFlag = 0x1000;

// Translates the pad's bits one by one, and ignores bits above the third. Button 5 (bits 1 and 4)
// gives 0x40 | 0x200 = 0x240, which a button down then sends as 0x1240.
uint32_t ButtonFlags(int32_t button) {
  uint32_t flags = 0;
  if (button & 1) flags |= kPrimaryFlag;
  if (button & 2) flags |= kSecondaryFlag;
  if (button & 4) flags |= kDoubleClickFlag;
  return flags;
}

// Truncated toward zero, held inside the 32-bit range.
int32_t Truncate(double v) {
  // Only NaN differs from itself. It has to be caught here, because clamp would let it through and
  // converting it to an integer is undefined.
  if (!(v == v)) return 0;
  // Both limits are exact as doubles, so after the clamp the cast cannot overflow. For example,
  // -3.7 becomes -3 and 1e12 becomes 2147483647.
  v = std::clamp(v, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(v);
}

bool IsTablet() { return platform::CurrentDeviceProfile().idiom == platform::DeviceIdiom::kPad; }

}  // namespace

double ZRBrowserPageView::HeaderBottom() const {
  // A header that has moved wholly above the view has a negative bottom edge; it counts as 0, the
  // same as no header.
  return m_headerView ? std::max(0.0, m_headerView->Frame().MaxY()) : 0;
}

// Adds the scroll offset and then divides by the zoom: with an offset of 100 and a zoom of 2, view
// x 50 is page x (100 + 50) / 2 = 75. An empty result means there is no page position, and callers
// must not send one.
std::optional<platform::Point> ZRBrowserPageView::PagePositionOf(platform::Point view) const {
  if (!m_mainFrame) return std::nullopt;
  const double zoom = m_mainFrame->ZoomScale();
  // A page position needs a usable zoom.
  if (!std::isfinite(zoom) || zoom <= 0) return std::nullopt;
  const platform::Point offset = m_mainFrame->ContentOffset();
  return platform::Point{(offset.x + view.x) / zoom, (offset.y + view.y) / zoom};
}

platform::Point ZRBrowserPageView::ScreenPositionOf(platform::Point view) const {
  if (!m_mainFrame) return {0, 0};
  // One walk up finds the window and this view's transform to it (what
  // Window() and Convert would each walk for).
  platform::AffineTransform toRoot;
  std::shared_ptr<platform::ui::View> top;
  const platform::ui::View* at = this;
  for (std::shared_ptr<platform::ui::View> parent = Parent(); parent; parent = at->Parent()) {
    // Appends the step from the current view to its parent, so the transforms are applied from the
    // innermost view outwards.
    toRoot = platform::AffineTransform::Concat(toRoot, at->Layer()->ToSuperlayer());
    // The shared pointer is stored before the raw one is taken from it, so the parent stays alive
    // while the loop reads through at.
    top = std::move(parent);
    at = top.get();
  }
  std::shared_ptr<platform::ui::Window> window = top ? top->Window() : nullptr;
  // Outside a window there is nothing to convert to, and the view position is returned unchanged.
  if (!window || window->Children().empty()) return view;
  // The point goes up to the root and then down into the coordinates of the window's first child,
  // by the inverse of that child's own transform.
  return window->Children().front()->ToRoot().Inverted().Apply(toRoot.Apply(view));
}

platform::Point ZRBrowserPageView::MousePosition() const {
  PLATFORM_MAIN_ONLY();
  return PagePositionOf(m_mousePointerView->HotSpot()).value_or(platform::Point{0, 0});
}

platform::Point ZRBrowserPageView::MouseScreenPosition() const {
  PLATFORM_MAIN_ONLY();
  return ScreenPositionOf(m_mousePointerView->HotSpot());
}

void ZRBrowserPageView::SetMousePosition(platform::Point page) {
  PLATFORM_MAIN_ONLY();
  if (!m_mainFrame) return;
  const double zoom = m_mainFrame->ZoomScale();
  const platform::Point offset = m_mainFrame->ContentOffset();
  platform::Rect frame = m_mousePointerView->Frame();
  // The reverse of PagePositionOf: page x 75 at zoom 2 and offset 100 gives 75 * 2 - 100 = 50.
  // Only the frame's origin changes; its size is kept.
  frame.x = page.x * zoom - offset.x;
  frame.y = page.y * zoom - offset.y;
  m_mousePointerView->SetFrame(frame);
}

void ZRBrowserPageView::OnUserTapAt(const quorvex::RxIntPoint& p) {
  PLATFORM_MAIN_ONLY();
  // The tap is remembered even while the pointer is hidden; only a visible pointer is moved to it.
  m_lastUserTap = p;
  if (!m_mousePointerView->Hidden()) {
    SetMousePosition({static_cast<double>(p.x), static_cast<double>(p.y)});
  }
}

namespace {

// Fades pad and pointer to alpha 1 (in) or 0 (out) over the fade time; at
// the end both stand at alpha 1, hidden when faded out.
void FadeMouse(const std::shared_ptr<ZRMousePadView>& pad, const std::shared_ptr<ZRMousePointerView>& pointer,
               bool in) {
  platform::ui::AnimateOptions options;
  options.duration = ZRBrowserPageView::kMouseFadeSeconds;
  platform::ui::View::Animate(
      options,
      [pad, pointer, in] {
        pad->SetAlpha(in ? 1 : 0);
        pointer->SetAlpha(in ? 1 : 0);
      },
      [views = std::vector<platform::Weak<platform::ui::View>>{pad, pointer}, in](bool) {
        for (const auto& weak : views) {
          auto view = weak.Lock();
          if (!view) continue;
          // Hidden comes before the alpha is restored, so a faded-out view does not flash back at
          // full strength.
          if (!in) view->SetHidden(true);
          view->SetAlpha(1);
        }
      });
}

}  // namespace

void ZRBrowserPageView::ShowMouse() {
  PLATFORM_MAIN_ONLY();
  // The pad's hidden flag stands for both views, here and in HideMouse.
  if (!m_mousePadView->Hidden()) return;
  ValidateMousePosition();
  if (!m_mouseEverShowed) {
    const platform::Rect b = Bounds();
    // Only the first showing centres the pointer: a view of 375 by 667 puts it at (187, 333).
    // Later showings leave it where it was.
    m_mousePointerView->SetFrame(platform::Rect(std::floor(b.width * 0.5), std::floor(b.height * 0.5), 0, 0));
    m_mouseEverShowed = true;
  }
  // Both views are made transparent before they are unhidden, so the fade starts from nothing.
  m_mousePadView->SetAlpha(0);
  m_mousePointerView->SetAlpha(0);
  m_mousePadView->SetHidden(false);
  m_mousePointerView->SetHidden(false);
  FadeMouse(m_mousePadView, m_mousePointerView, true);
}

void ZRBrowserPageView::HideMouse() {
  PLATFORM_MAIN_ONLY();
  if (m_mousePadView->Hidden()) return;
  FadeMouse(m_mousePadView, m_mousePointerView, false);
}

void ZRBrowserPageView::ValidateMousePosition() {
  const platform::Rect b = Bounds();
  // A view without a size yet gives no area to place the pad in, so its frame is left alone.
  if (b.width == 0 || b.height == 0) return;
  const double top = HeaderBottom();
  const platform::Rect pad = m_mousePadView->Frame();
  const platform::Rect allowed(0, top, b.width, b.height - top);
  // A pad that lies wholly below the header and inside the view stays where the user left it.
  if (pad.x >= allowed.x && pad.y >= allowed.y && pad.MaxX() <= allowed.MaxX() && pad.MaxY() <= allowed.MaxY()) {
    return;
  }
  const double margin = IsTablet() ? 80 : 40;
  const double x = std::max(0.0, (b.width - pad.width) * 0.5);
  // Near the bottom, but never above the header. With a 150 high pad on a phone view 667 high and
  // a header ending at 64, y is max(64, 667 - 150 - 40) = 477.
  const double y = std::max(top, b.height - pad.height - margin);
  m_mousePadView->SetFrame(platform::Rect(x, y, pad.width, pad.height));
}

void ZRBrowserPageView::SendMouseEvent(int32_t type, uint32_t modifiers) {
  if (!m_browserPage) return;
  SendMouseEvent(type, modifiers, m_mousePointerView->HotSpot());
}

void ZRBrowserPageView::SendMouseEvent(int32_t type, uint32_t modifiers, platform::Point at) {
  if (!m_browserPage) return;
  std::optional<platform::Point> page = PagePositionOf(at);
  // Without a main frame or a usable zoom the event is dropped, not sent with a made-up position.
  if (!page) return;
  const platform::Point screen = ScreenPositionOf(at);
  m_browserPage->InputEvent(BrowserInputEvent(static_cast<BrowserInputEvent::EventType>(type), Truncate(page->x),
                                              Truncate(page->y), Truncate(screen.x), Truncate(screen.y), modifiers));
}

void ZRBrowserPageView::OnMousePadViewDidMouseMoveBy(ZRMousePadView& /*pad*/, platform::Point delta, int32_t button,
                                                     double /*timestamp*/) {
  PLATFORM_MAIN_ONLY();
  const platform::Rect b = Bounds();
  const double top = HeaderBottom();
  const platform::Point from = m_mousePointerView->HotSpot();
  // The hot spot stays between the header's bottom and the view's edges. In a view 375 wide, a
  // step of 10 from x 370 ends at 375, so the pointer moves by 5.
  const platform::Point to{std::min(std::max(from.x + delta.x, 0.0), b.width),
                           std::min(std::max(from.y + delta.y, top), b.height)};
  // The frame moves with the centre, whatever the pointer's size and
  // transform: moving the centre by the step places its origin at to without
  // working the frame back into bounds and position.
  const platform::Point centre = m_mousePointerView->Center();
  m_mousePointerView->SetCenter({centre.x + (to.x - from.x), centre.y + (to.y - from.y)});
  // A move only ever turns dragging on; OnMousePadViewDidButtonUp turns it off.
  if (button & 1) m_mousePointerView->SetDragging(true);
  if (b.width != 0 && b.height != 0) {
    // The mask drops the double click bit, so moves carry only the primary and secondary flags.
    // The clamped position is passed on directly, so the event matches where the pointer was just
    // placed.
    SendMouseEvent(BrowserInputEvent::kMouseMove, ButtonFlags(button & 3), to);
  }
}

void ZRBrowserPageView::OnMousePadViewDidButtonDown(ZRMousePadView& /*pad*/, int32_t button, double /*timestamp*/) {
  PLATFORM_MAIN_ONLY();
  SendMouseEvent(BrowserInputEvent::kMouseDown, ButtonFlags(button) | kButtonEventFlag);
}

void ZRBrowserPageView::OnMousePadViewDidButtonUp(ZRMousePadView& /*pad*/, int32_t button, double /*timestamp*/) {
  PLATFORM_MAIN_ONLY();
  SendMouseEvent(BrowserInputEvent::kMouseUp, ButtonFlags(button) | kButtonEventFlag);
  m_mousePointerView->SetDragging(false);
}

void ZRBrowserPageView::OnMousePadViewDidMouseScrollBy(ZRMousePadView& /*pad*/, platform::Point delta,
                                                       double /*timestamp*/) {
  PLATFORM_MAIN_ONLY();
  if (!m_browserPage) return;
  const platform::Point at = m_mousePointerView->HotSpot();
  std::optional<platform::Point> page = PagePositionOf(at);
  if (!page) return;
  const platform::Point screen = ScreenPositionOf(at);
  // Only the direction is sent, not the distance, and y is reversed: a delta of (3, -12) becomes
  // (1, 1), and a zero stays 0.
  auto sign = [](double v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); };
  m_browserPage->InputEvent(BrowserInputEvent(BrowserInputEvent::kScroll, Truncate(page->x), Truncate(page->y),
                                              Truncate(screen.x), Truncate(screen.y), sign(delta.x), sign(-delta.y),
                                              false, 0));
}

void ZRBrowserPageView::OnMousePadViewDidHide(ZRMousePadView& /*pad*/) {
  PLATFORM_MAIN_ONLY();
  // The pointer goes at once, without the fade of HideMouse, so it is not left on the page without
  // its pad.
  m_mousePointerView->SetHidden(true);
}

void ZRBrowserPageView::OnMousePadViewSetLongPressProgress(ZRMousePadView& /*pad*/, float progress) {
  PLATFORM_MAIN_ONLY();
  m_mousePointerView->SetProgress(progress);
}

void ZRBrowserPageView::OnMousePadViewSetDragMode(ZRMousePadView& /*pad*/, bool on) {
  PLATFORM_MAIN_ONLY();
  m_mousePointerView->SetDragging(on);
}

}  // namespace talvo
