// Element placement in a frame view's content, sub-frames in their parent,
// render-layer redraws, and the grid view's content passes.
#include <algorithm>
#include <cmath>
#include <list>

#include "app/RepFrame.h"
#include "clientlib/ZRBrowserElementContainerView.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRRemoteGraphicsView2.h"
#include "clientlib/ZRRxGridElement.h"
#include "clientlib/ZRTransparentObjectBackgroundView.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Notify.h"
#include "remote/context/RxContext.h"
#include "remote/context/RxGeometry.h"

namespace talvo {

using platform::Point;
using platform::Rect;
using platform::ui::View;
using quorvex::RepFrame;
using quorvex::RxRenderLayerRemote;
using quorvex::SmartPointer;

namespace {

// Checked before Truncated, because converting a NaN or infinite double to int32_t is undefined in
// C++.
bool IsFinite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// A view with no number attached counts as order 0, so plain elements compare as 0 when a render
// layer looks for its place among them.
int32_t PaintOrderOf(const View& view) {
  const platform::Value* p = view.Attached(ZRBrowserRenderLayerView::kPaintOrderKey);
  return p && p->IsNumber() ? static_cast<int32_t>(p->AsInt()) : 0;
}

// Rounds toward zero on both sides of the origin: -3.7 becomes -3 and 10.9 becomes 10. The values
// must be finite and fit in int32_t; callers test the first with IsFinite.
quorvex::RxIntRect Truncated(const Rect& r) {
  return quorvex::RxIntRect(static_cast<int32_t>(std::trunc(r.x)), static_cast<int32_t>(std::trunc(r.y)),
                            static_cast<int32_t>(std::trunc(r.width)), static_cast<int32_t>(std::trunc(r.height)));
}

// Walks depth first in child order. The walk stops at an element or a frame view, so what lies
// inside those is not listed; an element container is not listed itself but is searched like a
// plain view.
void CollectSubHTMLElements(const View& view, std::vector<std::shared_ptr<View>>& out) {
  for (const std::shared_ptr<View>& child : view.Children()) {
    if (dynamic_cast<ZRBrowserHTMLElementView*>(child.get()) &&
        !dynamic_cast<ZRBrowserElementContainerView*>(child.get())) {
      out.push_back(child);
    } else if (dynamic_cast<ZRBrowserFrameView*>(child.get())) {
      out.push_back(child);
    } else {
      CollectSubHTMLElements(*child, out);
    }
  }
}

// Does not descend into a frame view, so backgrounds of frames nested deeper are left to that
// frame view's own call.
void CollectBackgrounds(const View& view, std::vector<std::shared_ptr<ZRTransparentObjectBackgroundView>>& out) {
  for (const std::shared_ptr<View>& child : view.Children()) {
    if (auto background = std::dynamic_pointer_cast<ZRTransparentObjectBackgroundView>(child)) {
      out.push_back(background);
    } else if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(child.get())) {
      // Its background lies beside it in the same container and may have
      // been met already: each background is listed once.
      const auto& own = frameView->BackgroundView();
      if (own && std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
    } else {
      CollectBackgrounds(*child, out);
    }
  }
}

}  // namespace

// ---- Placement.

void ZRBrowserFrameView::AddSubviewAsOverlappingView(const std::shared_ptr<View>& view) {
  PLATFORM_MAIN_ONLY();
  if (m_containerView && view) m_containerView->AddChild(view);
}

// Tries the element's render-layer view first and otherwise sorts it by z into the container. An
// element whose layer view does not exist yet is shown in the container meanwhile and remembered,
// to be moved when AddSubviewAsRenderLayer brings the layer.
void ZRBrowserFrameView::AddSubviewAsHTMLElement(const std::shared_ptr<View>& view, int32_t z) {
  PLATFORM_MAIN_ONLY();
  if (!view) return;
  // This call decides the placement anew, so an older wait with a possibly outdated z is dropped
  // first. It is entered again below if the layer view is still not there.
  m_pendingPlacements.erase(view.get());
  bool retry = false;
  if (AttachToRenderLayerViewIfNeed(view, z, &retry)) return;
  if (!m_containerView || !m_remoteGraphicsView) return;
  ZRBrowserViewUtils::InsertSubviewByZIndex(view, m_containerView, m_remoteGraphicsView->AsView(), z);
  if (retry) m_pendingPlacements[view.get()] = PendingPlacement{view, z};
}

// Returns true once the element sits in its layer view. False with retry untouched means it does
// not belong in a separate view; false with retry set means it does, but no layer view was found
// for it.
bool ZRBrowserFrameView::AttachToRenderLayerViewIfNeed(const std::shared_ptr<View>& view, int32_t z, bool* retry) {
  PLATFORM_MAIN_ONLY();
  const auto* fixed = dynamic_cast<const ZRFixedPosition*>(view.get());
  if (!fixed || !fixed->IsInSeparatedView()) return false;
  const uint32_t id = fixed->RxRenderLayerId();
  // An id of 0 also ends in a retry. The id is read again when a layer arrives, so an element that
  // gets its id later can still be matched then.
  std::shared_ptr<ZRBrowserRenderLayerView> layerView = id ? FindRenderLayerViewByObjectId(id) : nullptr;
  if (!layerView) {
    if (retry) *retry = true;
    return false;
  }
  // The origin switches from the container's coordinates to the layer's before the move; the size
  // stays as it was.
  view->SetFrame(Rect(fixed->PositionBasedOnRenderLayer(), view->Frame().GetSize()));
  layerView->AddSpecialSubview(view, z);
  return true;
}

// Inserts the layer view above the graphics view, sorted by paint order, then moves the elements
// that were waiting for it. Calling it again for a view already in the container re-sorts that
// view.
void ZRBrowserFrameView::AddSubviewAsRenderLayer(const std::shared_ptr<ZRBrowserRenderLayerView>& view,
                                                 int32_t paintOrder) {
  PLATFORM_MAIN_ONLY();
  if (!view || !m_containerView || !m_remoteGraphicsView) return;
  // Stored on the view itself, since later calls read it back through PaintOrderOf to place other
  // layers around this one.
  view->SetAttached(ZRBrowserRenderLayerView::kPaintOrderKey, paintOrder);
  view->SetRxGraphicsContext(RxGraphicsContext());
  view->UpdateFrameRectByFrameView();
  const auto& children = m_containerView->Children();
  const std::shared_ptr<View> graphics = m_remoteGraphicsView->AsView();
  auto g = std::find(children.begin(), children.end(), graphics);
  if (g == children.end()) return;
  std::shared_ptr<View> anchor;
  // Scans from the topmost child down and stops before the graphics view: when it.base() is g + 1,
  // *it would be the graphics view. With layers of order 1 and 3 above it, a new order 2 lands
  // above 1, a new 3 above the old 3, and a new 0 directly above the graphics view.
  for (auto it = children.rbegin(); it.base() != g + 1; ++it) {
    // A view being re-sorted must not become its own anchor.
    if (*it == view) continue;
    if (PaintOrderOf(**it) <= paintOrder) {
      anchor = *it;
      break;
    }
  }
  m_containerView->InsertChildAbove(view, anchor ? anchor : graphics);
  // Elements waiting for this layer move into it; those gone or taken out
  // of the content since are forgotten.
  const uint32_t id = view->RxRenderLayerRemoteObjectId();
  // Matches are collected first and placed after the loop, because AddSubviewAsHTMLElement erases
  // from m_pendingPlacements and would invalidate the iterator.
  std::vector<std::pair<std::shared_ptr<View>, int32_t>> replay;
  for (auto it = m_pendingPlacements.begin(); it != m_pendingPlacements.end();) {
    std::shared_ptr<View> element = it->second.view.Lock();
    if (!element || element->Parent() != m_containerView) {
      it = m_pendingPlacements.erase(it);
      continue;
    }
    const auto* fixed = dynamic_cast<const ZRFixedPosition*>(element.get());
    if (fixed && id != 0 && fixed->RxRenderLayerId() == id) replay.emplace_back(element, it->second.zIndex);
    ++it;
  }
  // The layer view is in the container by now, so the lookup by id finds it and the elements move
  // out of the container into it.
  for (const auto& [element, z] : replay) AddSubviewAsHTMLElement(element, z);
}

std::vector<std::shared_ptr<View>> ZRBrowserFrameView::SubHTMLElements() const {
  std::vector<std::shared_ptr<View>> out;
  if (m_containerView) CollectSubHTMLElements(*m_containerView, out);
  return out;
}

// Lists a sub-frame directly before its own elements, at any depth: for A, F, B with C inside F
// the result is A, F, C, B.
std::vector<std::shared_ptr<View>> ZRBrowserFrameView::NestedHTMLElements() const {
  std::vector<std::shared_ptr<View>> out;
  for (const std::shared_ptr<View>& element : SubHTMLElements()) {
    out.push_back(element);
    if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(element.get())) {
      for (auto& nested : frameView->NestedHTMLElements()) out.push_back(std::move(nested));
    }
  }
  return out;
}

std::vector<std::shared_ptr<ZRTransparentObjectBackgroundView>> ZRBrowserFrameView::SubTransparentBackgrounds() const {
  std::vector<std::shared_ptr<ZRTransparentObjectBackgroundView>> out;
  if (m_containerView) CollectBackgrounds(*m_containerView, out);
  return out;
}

std::shared_ptr<ZRBrowserRenderLayerView> ZRBrowserFrameView::FindRenderLayerViewByObjectId(uint32_t id) const {
  // A view without a layer answers 0 and is no layer's view.
  if (!m_containerView || id == 0) return nullptr;
  // Looks at direct children only, which is where AddSubviewAsRenderLayer puts layer views.
  for (const std::shared_ptr<View>& child : m_containerView->Children()) {
    auto layerView = std::dynamic_pointer_cast<ZRBrowserRenderLayerView>(child);
    if (layerView && layerView->RxRenderLayerRemoteObjectId() == id) return layerView;
  }
  return nullptr;
}

bool ZRBrowserFrameView::IsAnyRenderLayerFixedAtBottom() const {
  if (!m_containerView) return false;
  return std::any_of(m_containerView->Children().begin(), m_containerView->Children().end(),
                     [](const std::shared_ptr<View>& child) {
                       auto* layerView = dynamic_cast<ZRBrowserRenderLayerView*>(child.get());
                       return layerView && layerView->IsFixedAtBottom();
                     });
}

void ZRBrowserFrameView::UpdateRenderLayerViewContentOffset() {
  PLATFORM_MAIN_ONLY();
  if (!m_containerView) return;
  // Runs over a copy of the child list, so the loop stays valid even if an update changes the
  // children.
  for (const std::shared_ptr<View>& child : std::vector<std::shared_ptr<View>>(m_containerView->Children())) {
    if (auto* layerView = dynamic_cast<ZRBrowserRenderLayerView*>(child.get())) layerView->UpdateFrameRectByFrameView();
  }
}

// ---- Sub-frames in their parent.

void ZRBrowserFrameView::AttachToParentFrameView() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRBrowserFrameView> parentView = BrowserParentFrameView();
  if (!parentView || !m_elementView) return;
  RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  // Goes the same way as other elements, so the sub-frame is sorted by z among them. Without an
  // engine frame z is 0.
  parentView->AddSubviewAsHTMLElement(m_elementView, repFrame ? repFrame->GetZIndex() : 0);
  if (m_backgroundView) {
    // The superview is read after the placement, which may have changed it. The background has to
    // be a sibling right beneath this view.
    if (auto superview = Parent()) superview->InsertChildBelow(m_backgroundView, std::static_pointer_cast<View>(shared_from_this()));
  }
}

void ZRBrowserFrameView::UpdateBackgroundView() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRBrowserFrameView> parentView = BrowserParentFrameView();
  RepFrame* repFrame = m_browserFrame ? m_browserFrame->GetRepFrame() : nullptr;
  if (!repFrame || !parentView) return;
  platform::AffineTransform t = quorvex::RxAffineTransformOf(repFrame->GetTransform());
  // The linear part is inverted further down, so a transform with NaN, infinity or no inverse is
  // replaced by the identity.
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.c) || !std::isfinite(t.d) ||
      !std::isfinite(t.tx) || !std::isfinite(t.ty) || !t.IsInvertible()) {
    t = platform::AffineTransform::Identity();
  }
  const platform::AffineTransform linear(t.a, t.b, t.c, t.d, 0, 0);
  const quorvex::RxIntRect r = repFrame->GetFrameRect();
  const double w = r.width, h = r.height;
  // The frame is centred on the origin so that it turns about its middle, and only the size of the
  // result is used. A 100 x 50 frame turned by 90 degrees gives a box of 50 x 100.
  const Rect box = t.ApplyToRect(Rect(-w / 2, -h / 2, w, h));
  if (!m_backgroundView) {
    m_backgroundView = ZRTransparentObjectBackgroundView::Create();
    if (auto superview = Parent()) superview->InsertChildBelow(m_backgroundView, std::static_pointer_cast<View>(shared_from_this()));
  }
  // This is the centre of the untransformed frame: (60, 45) for a frame at (10, 20) sized 100 x
  // 50.
  m_backgroundView->Layer()->SetPosition({r.x + w / 2, r.y + h / 2});
  m_backgroundView->SetBounds(Rect(0, 0, box.width, box.height));
  m_backgroundView->SetTransform(linear.Inverted());
  m_backgroundView->SetHidden(!repFrame->IsTransparent());
  m_backgroundView->SetRxGraphicsContext(parentView->RxGraphicsContext());
  m_backgroundView->SetObjectId(repFrame->GetObjectId());
  m_backgroundView->SetObjectBounds(Bounds());
  m_backgroundView->SetObjectTransform(t);
}

// ---- Render-layer redraws.

void ZRBrowserFrameView::UpdateRenderLayer(SmartPointer<RxRenderLayerRemote> layer, const quorvex::RxIntRect& clip) {
  // Drawing threads: merged per layer, one task for all waiting.
  if (!layer) return;
  bool post = false;
  {
    // The lock covers both the map and the posted flag. Adding an update and deciding whether to
    // post happen in one step, so no update is left in the map without a task to run it.
    std::lock_guard<std::mutex> hold(m_wrapperLock);
    auto [it, added] = m_pendingLayerUpdates.try_emplace(layer->GetLayerId(), layer, clip);
    if (!added) {
      // Grows the stored clip to the smallest rectangle holding both: (0, 0, 10, 10) and (20, 5,
      // 10, 10) become (0, 0, 30, 15), which includes the gap between them.
      quorvex::RxIntRect& united = it->second.second;
      const int32_t x0 = std::min(united.x, clip.x), y0 = std::min(united.y, clip.y);
      // The far edges are computed in 64 bits because x + width can exceed int32_t; the resulting
      // width and height are capped at INT32_MAX.
      const int64_t x1 = std::max<int64_t>(int64_t{united.x} + united.width, int64_t{clip.x} + clip.width);
      const int64_t y1 = std::max<int64_t>(int64_t{united.y} + united.height, int64_t{clip.y} + clip.height);
      united = quorvex::RxIntRect(x0, y0, static_cast<int32_t>(std::min<int64_t>(x1 - x0, INT32_MAX)),
                                  static_cast<int32_t>(std::min<int64_t>(y1 - y0, INT32_MAX)));
    }
    post = !m_layerUpdatePosted;
    m_layerUpdatePosted = true;
  }
  if (!post) return;
  // The task holds the frame view weakly, so waiting updates do not keep it alive and are dropped
  // with it.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  platform::Executor::Main().Post([weak] {
    if (auto strong = weak.lock()) static_cast<ZRBrowserFrameView*>(strong.get())->RunPendingRenderLayerUpdates();
  });
}

size_t ZRBrowserFrameView::PendingRenderLayerUpdatesForTesting() const {
  std::lock_guard<std::mutex> hold(m_wrapperLock);
  return m_pendingLayerUpdates.size();
}

void ZRBrowserFrameView::RunPendingRenderLayerUpdates() {
  PLATFORM_MAIN_ONLY();
  std::map<uint32_t, std::pair<SmartPointer<RxRenderLayerRemote>, quorvex::RxIntRect>> updates;
  {
    std::lock_guard<std::mutex> hold(m_wrapperLock);
    // The map is emptied and the flag cleared under one lock, so an update arriving during the
    // redraws below posts a new task. The redraws run unlocked: drawing threads are not held up,
    // and m_wrapperLock, which is not recursive, can be taken again.
    updates.swap(m_pendingLayerUpdates);
    m_layerUpdatePosted = false;
  }
  for (auto& [id, update] : updates) UpdateRenderLayerInMainThread(update.first, update.second);
}

void ZRBrowserFrameView::UpdateRenderLayerInMainThread(SmartPointer<RxRenderLayerRemote> layer,
                                                       const quorvex::RxIntRect& clip) {
  PLATFORM_MAIN_ONLY();
  // Tested here and not when queued, since the layer may have changed or be on its way out by the
  // time the task runs.
  if (!layer || layer->IsWillDelete() || layer->GetSeparationLevel() <= 0) return;
  std::shared_ptr<ZRBrowserRenderLayerView> view = FindRenderLayerViewByObjectId(layer->GetLayerId());
  if (!view) return;
  const Rect f = view->Frame();
  // Shifts the clip from the coordinates of the view's frame into the view's own. The shift is cut
  // to whole units: with the frame at x 30.6, a clip at x 50 lands at 20.
  view->SetElementsNeedUpdateInRect(Rect(clip.x + std::trunc(-f.x), clip.y + std::trunc(-f.y), clip.width,
                                         clip.height));
}

// ---- Content passes (grid view only).

namespace {

// Null for a missing view or another graphics view class; the content passes below then do
// nothing, not even for their sub-frames.
ZRRemoteGraphicsView2* GridViewOf(const std::shared_ptr<ZRRemoteGraphicsViewInterface>& view) {
  return view ? dynamic_cast<ZRRemoteGraphicsView2*>(view.get()) : nullptr;
}

// What a frame view shows: its bounds, for a sub-frame with a mask (its
// part visible through the parent, in its frame's coordinates) only there.
Rect VisibleThrough(const Rect& bounds, bool subFrame, Point offset, const Rect& mask) {
  // A null mask means no limit, while an empty one that is not null leaves nothing visible. The
  // content offset carries the mask into content coordinates: with an offset of (0, 500), (0, 50,
  // 300, 100) becomes (0, 550, 300, 100).
  if (!subFrame || mask.IsNull()) return bounds;
  return bounds.Intersection(mask.Offset(offset.x, offset.y));
}

// The sub-frame views among elements that meet visible (frame view
// coordinates), each with that part in its own frame's coordinates.
std::vector<std::pair<ZRBrowserFrameView*, Rect>> VisibleSubFrames(const View& frameView,
                                                                   const std::vector<std::shared_ptr<View>>& elements,
                                                                   const Rect& visible) {
  std::vector<std::pair<ZRBrowserFrameView*, Rect>> out;
  for (const std::shared_ptr<View>& element : elements) {
    auto* subFrame = dynamic_cast<ZRBrowserFrameView*>(element.get());
    std::shared_ptr<View> parent = element->Parent();
    if (!subFrame || !parent) continue;
    // Elements may sit inside nested containers, so their frames are converted from their own
    // parent before being compared with visible.
    const Rect frame = parent->Convert(element->Frame(), &frameView);
    const Rect part = visible.Intersection(frame);
    // For visible (0, 0, 320, 480) and a frame at (20, 400) sized 200 x 200, the overlap is 200 x
    // 80 and is handed on as (0, 0, 200, 80).
    if (!part.IsEmpty()) out.emplace_back(subFrame, part.Offset(-frame.x, -frame.y));
  }
  return out;
}

}  // namespace

void ZRBrowserFrameView::FlushContent() {
  PLATFORM_MAIN_ONLY();
  ZRRemoteGraphicsView2* grid = GridViewOf(m_remoteGraphicsView);
  if (!grid) return;
  grid->FlushContentOutsideViewport();
  if (!m_containerView) return;
  for (const std::shared_ptr<View>& element : SubHTMLElements()) {
    if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(element.get())) frameView->FlushContent();
  }
}

void ZRBrowserFrameView::UpdateContentInViewport() { UpdateContentInViewportWithMask(Rect::Null()); }

void ZRBrowserFrameView::UpdateContentInViewportWithMask(const Rect& mask) {
  PLATFORM_MAIN_ONLY();
  ZRRemoteGraphicsView2* grid = GridViewOf(m_remoteGraphicsView);
  if (!grid) return;
  // Stays open until the method returns, so the sub-frames and layer views updated below fall
  // within it too.
  ZRUIView::UpdateTransaction transaction;
  grid->UpdateViewport();
  // The pass is counted and its mask kept even when nothing turns out to be visible.
  ++m_contentPasses;
  m_lastContentMask = mask;
  const Rect visible = VisibleThrough(Bounds(), IsSubFrame(), ContentOffset(), mask);
  if (!m_containerView || visible.IsEmpty()) return;
  for (const auto& [subFrame, part] : VisibleSubFrames(*this, SubHTMLElements(), visible)) {
    // The visible part becomes the sub-frame's mask, so the area narrows with each level of
    // nesting.
    subFrame->UpdateContentInViewportWithMask(part);
  }
  // Layer views are refreshed here for sub-frames; a top-level frame view ends its pass at this
  // point.
  if (!IsSubFrame()) return;
  for (const std::shared_ptr<View>& child : std::vector<std::shared_ptr<View>>(m_containerView->Children())) {
    auto* layerView = dynamic_cast<ZRBrowserRenderLayerView*>(child.get());
    if (!layerView) continue;
    const Rect frame = m_containerView->Convert(child->Frame(), this);
    const Rect part = visible.Intersection(frame);
    if (!part.IsEmpty()) layerView->SetElementsNeedUpdateInRect(part.Offset(-frame.x, -frame.y));
  }
}

void ZRBrowserFrameView::UpdateContentInViewportWithScrollSpeed(Point speed) {
  UpdateContentInViewportWithScrollSpeedInMask(speed, Rect::Null());
}

void ZRBrowserFrameView::UpdateContentInViewportWithScrollSpeedInMask(Point speed, const Rect& mask) {
  PLATFORM_MAIN_ONLY();
  ZRRemoteGraphicsView2* grid = GridViewOf(m_remoteGraphicsView);
  if (!grid) return;
  if (!IsSubFrame()) {
    const double now = ZRGridNowSeconds();
    // While scrolling, a top-level frame view makes a full refresh when more than a second has
    // passed since the last one: after one at 10.0, calls at 10.5 and 11.0 skip it and one at 11.1
    // does it. The speed-based update below runs either way.
    if (now - m_lastScrollFullUpdateTime > 1.0) {
      m_lastScrollFullUpdateTime = now;
      ++m_fullScrollRefreshes;
      ZRUIView::UpdateTransaction transaction;
      grid->UpdateViewport();
    }
  }
  grid->UpdateViewportWithScrollSpeed(speed);
  ++m_contentPasses;
  m_lastContentMask = mask;
  const Rect visible = VisibleThrough(Bounds(), IsSubFrame(), ContentOffset(), mask);
  if (!m_containerView || visible.IsEmpty()) return;
  for (const auto& [subFrame, part] : VisibleSubFrames(*this, SubHTMLElements(), visible)) {
    // Sub-frames are given zero speed, as the scrolling is their parent's and not their own.
    subFrame->UpdateContentInViewportWithScrollSpeedInMask({0, 0}, part);
  }
}

// Returns true if this frame view or one nested in it reported an upgrade.
bool ZRBrowserFrameView::UpgradeCompressedImagesInViewport() {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame || !m_remoteGraphicsView) return false;
  if (!quorvex::RxContext::Instance()->IsImageCompressionEnabled()) return false;
  bool result = false;
  if (SmartPointer<quorvex::RxGraphicsContextCG> gc = m_remoteGraphicsView->RxGraphicsContext()) {
    const std::shared_ptr<View> graphics = m_remoteGraphicsView->AsView();
    std::shared_ptr<ZRBrowserPageView> pageView = BrowserPageView();
    Rect r = pageView ? pageView->Convert(pageView->Bounds(), graphics.get()) : Rect();
    r = r.Intersection(graphics->Bounds());
    if (!r.IsNull() && IsFinite(r)) {
      // Widens the visible part by half its size on each side, so images just out of sight are
      // included: (0, 0, 320, 480) becomes (-160, -240, 640, 960).
      r = Rect(r.x - r.width / 2, r.y - r.height / 2, r.width * 2, r.height * 2);
      result = gc->UpgradeCompressedImagesInRect(Truncated(r));
    }
  }
  for (const std::shared_ptr<View>& element : SubHTMLElements()) {
    if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(element.get())) {
      // The call stands left of the ||, so sub-frames are still upgraded after an earlier one has
      // returned true.
      result = frameView->UpgradeCompressedImagesInViewport() || result;
    }
  }
  return result;
}

// Measures the visible part as the upgrade does but without widening it, and stops at the first
// match.
bool ZRBrowserFrameView::HasCompressedImagesInViewport() {
  PLATFORM_MAIN_ONLY();
  if (!m_browserFrame || !m_remoteGraphicsView) return false;
  if (SmartPointer<quorvex::RxGraphicsContextCG> gc = m_remoteGraphicsView->RxGraphicsContext()) {
    const std::shared_ptr<View> graphics = m_remoteGraphicsView->AsView();
    std::shared_ptr<ZRBrowserPageView> pageView = BrowserPageView();
    Rect r = pageView ? pageView->Convert(pageView->Bounds(), graphics.get()) : Rect();
    r = r.Intersection(graphics->Bounds());
    if (!r.IsNull() && IsFinite(r)) {
      std::list<quorvex::RxIntSize> sizes;
      gc->FindSizeOfCompressedImagesInRect(Truncated(r), sizes);
      for (const quorvex::RxIntSize& size : sizes) {
        // Both sides must exceed 128, so images of 128 x 128 or 500 x 100 do not count.
        if (size.width > 128 && size.height > 128) return true;
      }
    }
  }
  for (const std::shared_ptr<View>& element : SubHTMLElements()) {
    auto* frameView = dynamic_cast<ZRBrowserFrameView*>(element.get());
    if (frameView && frameView->HasCompressedImagesInViewport()) return true;
  }
  return false;
}

void ZRBrowserFrameView::ObserveMemoryLow() {
  PLATFORM_MAIN_ONLY();
  if (ChosenGraphicsViewClass() != GraphicsViewClass::kTiled) return;
  auto self = std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this());
  // The handler is bound weakly, so the subscription does not keep the frame view alive.
  platform::NotificationHub::Default()->Observe(
      self, platform::ui::notify::kApplicationDidReceiveMemoryWarning, nullptr,
      platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserFrameView>& view, const platform::Notification&) {
        view->OnMemoryLow();
      }));
}

void ZRBrowserFrameView::OnMemoryLow() {
  PLATFORM_MAIN_ONLY();
  // An active view keeps its drawing, so what the user is looking at does not go blank.
  if (m_active || !m_remoteGraphicsView || GridViewOf(m_remoteGraphicsView)) return;
  const std::shared_ptr<View> graphics = m_remoteGraphicsView->AsView();
  graphics->Layer()->SetContents(nullptr);
  // With the contents dropped, the view has to be marked for drawing or it would stay empty.
  graphics->InvalidateDrawing();
}

}  // namespace talvo
