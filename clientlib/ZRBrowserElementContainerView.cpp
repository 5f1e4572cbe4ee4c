/*
 * Shows the visible part of one page element by keeping a clipped, non-scrolling scroll view
 * inside a container. Setters store the frame origin, the clip and the transform, and Layout turns
 * them into the inner view's frame, content size and offset. If that geometry changed, Layout
 * tells the background and frame views inside to update. The foreground child, found by its type,
 * also supplies the container's answers about fixed positioning. Work that changes views belongs
 * on the main thread.
 */
#include "clientlib/ZRBrowserElementContainerView.h"

#include <cmath>

#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

using platform::Point;
using platform::Rect;
using platform::ui::View;

namespace {

// One NaN or infinite member is enough to reject the whole rectangle, before it can spread through
// the layout arithmetic.
bool IsFinite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Invertibility matters because Layout maps the clip back through the inverse transform.
bool IsUsable(const platform::AffineTransform& t) {
  return std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
         std::isfinite(t.tx) && std::isfinite(t.ty) && t.IsInvertible();
}

}  // namespace

// ---- Static scroll view.

std::shared_ptr<ZRStaticScrollView> ZRStaticScrollView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRStaticScrollView>();
  view->SetFrame(frame);
  return view;
}

// Returns a child's hit or nothing, never this view itself, so a point that no child takes can
// fall through to what lies behind. The first child in list order that reports a hit wins.
std::shared_ptr<View> ZRStaticScrollView::HitTest(Point p, const platform::ui::Event* event) {
  PLATFORM_MAIN_ONLY();
  if (Hidden() || !Interactive()) return nullptr;
  // Iterates over a copy, so a child that changes the list during its hit test does not break the
  // loop.
  for (const std::shared_ptr<View>& child : std::vector<std::shared_ptr<View>>(Children())) {
    const Point local = child->ConvertFrom(p, this);
    if (!child->ContainsPoint(local, event)) continue;
    if (std::shared_ptr<View> hit = child->HitTest(local, event)) return hit;
  }
  return nullptr;
}

// ---- Element container.

std::shared_ptr<ZRBrowserElementContainerView> ZRBrowserElementContainerView::Create(const Rect& f) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserElementContainerView>();
  view->SetOpaque(false);
  view->SetBackground(platform::Color::Clear());
  // With the anchor at the top-left corner, the layer's position is the frame's origin, which
  // SetFrame relies on.
  view->Layer()->SetAnchor({0, 0});
  const Rect frame = IsFinite(f) ? f : Rect();
  view->Layer()->SetPosition(frame.Origin());
  view->View::SetBounds(Rect(0, 0, frame.width, frame.height));
  view->m_frameOrigin = frame.Origin();
  auto content = ZRStaticScrollView::Create(view->Bounds());
  content->SetOpaque(false);
  content->SetBackground(platform::Color::Clear());
  content->SetClipsChildren(true);
  content->SetScrollEnabled(false);
  view->m_contentView = content;
  view->AddChild(content);
  view->Layout();
  return view;
}

void ZRBrowserElementContainerView::WillDestroy() {
  if (m_contentView) m_contentView->RemoveFromParent();
  ZRBrowserHTMLElementView::WillDestroy();
}

// Records the origin used by the clip and layout arithmetic without moving the layer. SetFrame
// does the opposite: it moves the layer and leaves this origin alone.
void ZRBrowserElementContainerView::SetFrameOrigin(Point origin) {
  PLATFORM_MAIN_ONLY();
  if (!std::isfinite(origin.x) || !std::isfinite(origin.y)) return;
  m_frameOrigin = origin;
  InvalidateLayout();
}

Rect ZRBrowserElementContainerView::ClipRect() const {
  return m_clipRectInFrame.Offset(m_frameOrigin.x, m_frameOrigin.y);
}

void ZRBrowserElementContainerView::SetClipRect(const Rect& clip) {
  PLATFORM_MAIN_ONLY();
  if (!IsFinite(clip)) {
    static bool logged = false;
    if (!logged) platform::LogWrite("WARNING! ZRBrowserElementContainerView: a clip that is not finite is ignored");
    logged = true;
    return;
  }
  // The clip is stored relative to the origin so that it travels with the element. With origin
  // (100, 40), a clip at (120, 50) is stored at (20, 10); after the origin moves to (100, 90),
  // ClipRect gives (120, 100).
  m_clipRectInFrame = clip.Offset(-m_frameOrigin.x, -m_frameOrigin.y);
  Layout();
}

void ZRBrowserElementContainerView::SetFrame(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  if (!IsFinite(frame)) return;
  Layer()->SetPosition(frame.Origin());
  View::SetBounds(Rect(0, 0, frame.width, frame.height));
}

// An unusable transform is replaced by identity instead of being ignored, so the previous
// transform does not stay in force.
void ZRBrowserElementContainerView::SetTransform(const platform::AffineTransform& t) {
  PLATFORM_MAIN_ONLY();
  View::SetTransform(IsUsable(t) ? t : platform::AffineTransform::Identity());
  Layout();
}

// Leaves the inner view untouched while the clip or the bounds are empty. Otherwise, with no
// transform, origin (100, 200), bounds 300 by 150 and clip (150, 220, 400, 100), the visible part
// is (150, 220, 250, 100). The inner view then gets frame (50, 20, 250, 100), content size 400 by
// 320 and offset (150, 220).
void ZRBrowserElementContainerView::Layout() {
  PLATFORM_MAIN_ONLY();
  if (!m_contentView || m_clipRectInFrame.IsEmpty() || Bounds().IsEmpty()) return;
  std::shared_ptr<View> fg = ForegroundView();
  const ZRFixedPosition* fixed = ForegroundFixedPosition();
  if (fg && fixed && fixed->IsInSeparatedView()) {
    // Children are placed in the same coordinates as the origin, so a separated foreground is put
    // there at its own size, and the background is matched to it.
    const Rect f(m_frameOrigin, fg->Frame().GetSize());
    fg->SetFrame(f);
    if (std::shared_ptr<View> bg = BackgroundView()) bg->SetFrame(f);
  }
  const Rect oldFrame = m_contentView->Frame();
  const platform::Size oldSize = m_contentView->ContentSize();
  const Point oldOffset = m_contentView->ContentOffset();
  Rect c = ClipRect();
  const platform::AffineTransform t = Transform();
  // The clip is given outside the transform while the bounds are inside it, so it is mapped back
  // before the two are intersected.
  if (!t.IsIdentity()) c = t.Inverted().ApplyToRect(c);
  c = c.Intersection(Rect(m_frameOrigin, Bounds().GetSize()));
  if (c.IsNull()) return;
  // The content ends exactly where the visible part does, which makes the offset set below the
  // furthest one that still fits.
  m_contentView->SetContentSize({c.x + c.width, c.y + c.height});
  m_contentView->SetFrame(c.Offset(-m_frameOrigin.x, -m_frameOrigin.y));
  m_contentView->SetContentOffset(c.Origin());
  // Compares what the view now reports with the values saved earlier, so a layout that changes
  // nothing neither counts as a change nor makes the children update.
  if (m_contentView->ContentOffset() == oldOffset && m_contentView->ContentSize() == oldSize &&
      m_contentView->Frame() == oldFrame) {
    return;
  }
  ++m_contentChanges;
  for (const std::shared_ptr<View>& child : std::vector<std::shared_ptr<View>>(m_contentView->Children())) {
    if (auto* background = dynamic_cast<ZRTransparentObjectBackgroundView*>(child.get())) {
      background->UpdateViewport();
    } else if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(child.get())) {
      frameView->UpdateContentInViewport();
    }
  }
}

// The first child of one of these three types counts as the foreground, so list order decides if
// there are several.
std::shared_ptr<View> ZRBrowserElementContainerView::ForegroundView() const {
  if (!m_contentView) return nullptr;
  for (const std::shared_ptr<View>& child : m_contentView->Children()) {
    if (dynamic_cast<ZRBrowserEmbeddedObjectView*>(child.get()) ||
        dynamic_cast<ZRBrowserPepperObjectView*>(child.get()) || dynamic_cast<ZRBrowserFrameView*>(child.get())) {
      return child;
    }
  }
  return nullptr;
}

std::shared_ptr<View> ZRBrowserElementContainerView::BackgroundView() const {
  if (!m_contentView) return nullptr;
  for (const std::shared_ptr<View>& child : m_contentView->Children()) {
    if (dynamic_cast<ZRTransparentObjectBackgroundView*>(child.get())) return child;
  }
  return nullptr;
}

// The cast gives null both for no foreground and for one without fixed-position support. The
// pointer does not own the view, so use it only while the child stays in the content view.
const ZRFixedPosition* ZRBrowserElementContainerView::ForegroundFixedPosition() const {
  std::shared_ptr<View> fg = ForegroundView();
  return dynamic_cast<const ZRFixedPosition*>(fg.get());
}

bool ZRBrowserElementContainerView::IsInSeparatedView() const {
  const ZRFixedPosition* fixed = ForegroundFixedPosition();
  return fixed && fixed->IsInSeparatedView();
}

// Gives 0 when no foreground can supply a layer id.
uint32_t ZRBrowserElementContainerView::RxRenderLayerId() const {
  const ZRFixedPosition* fixed = ForegroundFixedPosition();
  return fixed ? fixed->RxRenderLayerId() : 0;
}

Point ZRBrowserElementContainerView::PositionBasedOnRenderLayer() const {
  const ZRFixedPosition* fixed = ForegroundFixedPosition();
  return fixed ? fixed->PositionBasedOnRenderLayer() : Point{};
}

}  // namespace talvo
