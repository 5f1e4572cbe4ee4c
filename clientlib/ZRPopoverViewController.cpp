/*
 * Shows a content view in an arrowed box over a host view and fades it in and out. Create builds
 * the box and places it; SetContentSize runs the same placement again, which hands the box its
 * frame and the arrow's position for its drawing. Show and Hide share one flag, flipped before the
 * delegate is called or a fade begins, so the callback that ends a fade can tell whether the
 * opposite call came in between.
 */
#include "clientlib/ZRPopoverViewController.h"

#include "platform/foundation/MainThread.h"
#include "platform/graphics/GraphicsContext.h"

namespace talvo {

namespace {

// The box's picture: a white plate with a grey border and the arrow.
class PopoverBox final : public platform::ui::View {
 public:
  int32_t arrowDirection = ZRPopoverViewController::kArrowUp;
  double arrowX = 0;

  void Draw(platform::GraphicsContext& ctx, const platform::Rect& /*dirty*/) override {
    const platform::Rect b = Bounds();
    const double h = ZRPopoverViewController::kArrowHeight;
    const double w = ZRPopoverViewController::kArrowHalfWidth;
    const bool up = arrowDirection == ZRPopoverViewController::kArrowUp;
    const platform::Rect plate(b.x, up ? b.y + h : b.y, b.width, b.height - h);
    ctx.SetFillColor(platform::Color(0.6, 0.6, 0.6, 1));
    ctx.FillRect(plate);
    ctx.FillRect(platform::Rect(plate.x + 1, plate.y + 1, plate.width - 2, plate.height - 2));
    ctx.BeginPath();
    const double tipY = up ? b.y : b.y + b.height;
    // The base lies one point inside the plate, so the grey arrow joins the grey border without a
    // gap. In a box 110 high with the arrow up, the plate runs from y 10 to 110, the tip is at 0
    // and the base at 11.
    const double baseY = up ? plate.y + 1 : plate.y + plate.height - 1;
    ctx.MoveToPoint({arrowX, tipY});
    ctx.AddLineToPoint({arrowX - w, baseY});
    ctx.AddLineToPoint({arrowX + w, baseY});
    ctx.ClosePath();
    ctx.FillPath();
    // White goes on last and one point in from each edge, which leaves the border and the arrow
    // grey.
    ctx.SetFillColor(platform::Color::White());
    ctx.FillRect(platform::Rect(plate.x + 1, plate.y + 1, plate.width - 2, plate.height - 2));
  }

 protected:
  PopoverBox() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace

std::shared_ptr<ZRPopoverViewController> ZRPopoverViewController::Create(std::shared_ptr<platform::ui::View> content,
                                                                         std::shared_ptr<platform::ui::View> host,
                                                                         platform::Point anchor,
                                                                         int32_t arrowDirection) {
  PLATFORM_MAIN_ONLY();
  auto popover = platform::Make<ZRPopoverViewController>();
  popover->m_content = std::move(content);
  popover->m_host = host;
  popover->m_anchor = anchor;
  // Any direction other than kArrowDown counts as kArrowUp.
  popover->m_arrowDirection = arrowDirection == kArrowDown ? kArrowDown : kArrowUp;
  auto box = platform::Make<PopoverBox>();
  box->arrowDirection = popover->m_arrowDirection;
  popover->m_box = box;
  if (popover->m_content) {
    popover->m_contentSize = popover->m_content->Frame().GetSize();
    box->AddChild(popover->m_content);
  }
  popover->Place();
  return popover;
}

void ZRPopoverViewController::SetContentSize(platform::Size size) {
  PLATFORM_MAIN_ONLY();
  m_contentSize = size;
  Place();
}

void ZRPopoverViewController::Place() {
  // The box is centred on the anchor and kept inside the host's bounds
  // where it fits; the arrow stays over the anchor.
  const double boxWidth = m_contentSize.width;
  const double boxHeight = m_contentSize.height + kArrowHeight;
  double x = m_anchor.x - boxWidth / 2;
  if (auto host = m_host.Lock()) {
    const platform::Rect bounds = host->Bounds();
    // The left edge is tested last, so a box wider than the host lines up with the host's left
    // edge. In a host 320 wide, a box of 200 with its anchor at 300 starts at 200, is moved to
    // 120, and gets its arrow at 300 - 120 = 180.
    if (x + boxWidth > bounds.x + bounds.width) x = bounds.x + bounds.width - boxWidth;
    if (x < bounds.x) x = bounds.x;
  }
  const double y = m_arrowDirection == kArrowUp ? m_anchor.y : m_anchor.y - boxHeight;
  m_box->SetFrame(platform::Rect(x, y, boxWidth, boxHeight));
  static_cast<PopoverBox&>(*m_box).arrowX = m_anchor.x - x;
  if (m_content) {
    m_content->SetFrame(platform::Rect(0, m_arrowDirection == kArrowUp ? kArrowHeight : 0, m_contentSize.width,
                                       m_contentSize.height));
  }
  m_box->InvalidateDrawing();
}

void ZRPopoverViewController::Show() {
  PLATFORM_MAIN_ONLY();
  auto host = m_host.Lock();
  if (m_shown || !host) return;
  m_shown = true;
  auto delegate = m_delegate.Lock();
  if (delegate) delegate->PopoverViewControllerWillAppear(*this);
  // Alpha is zero before the box joins the host, so it can't appear at full strength ahead of the
  // fade.
  m_box->SetAlpha(0);
  host->AddChild(m_box);
  platform::ui::AnimateOptions fade;
  fade.duration = kFadeSeconds;
  platform::ui::View::Animate(
      fade, [box = m_box] { box->SetAlpha(1); },
      [weak = WeakSelf<ZRPopoverViewController>()](bool) {
        auto self = weak.Lock();
        // A controller that is gone or hidden again by now reports no appearance.
        if (!self || !self->m_shown) return;
        if (auto d = self->m_delegate.Lock()) d->PopoverViewControllerDidAppear(*self);
      });
}

void ZRPopoverViewController::Hide() {
  PLATFORM_MAIN_ONLY();
  if (!m_shown) return;
  m_shown = false;
  if (auto delegate = m_delegate.Lock()) delegate->PopoverViewControllerWillDismiss(*this);
  platform::ui::AnimateOptions fade;
  fade.duration = kFadeSeconds;
  auto self = Self<ZRPopoverViewController>();
  platform::ui::View::Animate(
      fade, [box = m_box] { box->SetAlpha(0); },
      // The controller stays alive until the fade ended and its delegate heard of it.
      [self](bool) {
        if (self->m_shown) return;  // shown again meanwhile
        self->m_box->RemoveFromParent();
        if (auto d = self->m_delegate.Lock()) d->PopoverViewControllerDidDismiss(*self);
      });
}

}  // namespace talvo
