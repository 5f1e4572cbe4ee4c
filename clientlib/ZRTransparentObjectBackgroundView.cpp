/*
 * Paints the page content lying behind a transparent object by replaying the frame's graphics
 * context into this view's tiles. Setters on the main thread store the context, object id, bounds
 * or transform and then mark the tiles dirty; the base class schedules them, and DrawElementFrame
 * later reads the same values on the drawing thread. ObjectBoundingBox links page coordinates to
 * view coordinates for both drawing and partial updates.
 */
#include "clientlib/ZRTransparentObjectBackgroundView.h"

#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"

namespace talvo {

using platform::Rect;
using quorvex::HeldScopeLocker;
using quorvex::RxGraphicsContextCG;
using quorvex::SmartPointer;

namespace {

quorvex::RxIntRect Enclosing(const Rect& r) {
  return quorvex::RxFloatRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                              static_cast<float>(r.height))
      .EnclousureRect();
}

}  // namespace

std::shared_ptr<ZRTransparentObjectBackgroundView> ZRTransparentObjectBackgroundView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRTransparentObjectBackgroundView>();
  view->SetFrame(frame);
  return view;
}

void ZRTransparentObjectBackgroundView::DidInit() {
  ZRUIView::DidInit();
  SetInteractive(false);
}

void ZRTransparentObjectBackgroundView::WillDestroy() {
  // The context is let go before the base class releases the tiles and tears down the view.
  m_rxGraphicsContext.Clear();
  ZRUIView::WillDestroy();
}

SmartPointer<RxGraphicsContextCG> ZRTransparentObjectBackgroundView::RxGraphicsContext() const {
  return m_rxGraphicsContext.Get();
}

void ZRTransparentObjectBackgroundView::SetRxGraphicsContext(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  m_rxGraphicsContext.Set(std::move(context));
  OnGraphicsContextNeedUpdate();
}

uint32_t ZRTransparentObjectBackgroundView::ObjectId() const {
  HeldScopeLocker hold(m_lock);
  return m_objectId;
}

void ZRTransparentObjectBackgroundView::SetObjectId(uint32_t objectId) {
  PLATFORM_MAIN_ONLY();
  {
    // The lock covers only the store. The update below can start tile draws, which take m_lock
    // themselves.
    HeldScopeLocker hold(m_lock);
    m_objectId = objectId;
  }
  OnGraphicsContextNeedUpdate();
}

Rect ZRTransparentObjectBackgroundView::ObjectBounds() const {
  HeldScopeLocker hold(m_lock);
  return m_objectBounds;
}

void ZRTransparentObjectBackgroundView::SetObjectBounds(const Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  {
    HeldScopeLocker hold(m_lock);
    m_objectBounds = bounds;
  }
  OnGraphicsContextNeedUpdate();
}

platform::AffineTransform ZRTransparentObjectBackgroundView::ObjectTransform() const {
  HeldScopeLocker hold(m_lock);
  return m_objectTransform;
}

void ZRTransparentObjectBackgroundView::SetObjectTransform(const platform::AffineTransform& transform) {
  PLATFORM_MAIN_ONLY();
  {
    HeldScopeLocker hold(m_lock);
    m_objectTransform = transform;
  }
  OnGraphicsContextNeedUpdate();
}

Rect ZRTransparentObjectBackgroundView::ObjectBoundingBox() const {
  SmartPointer<RxGraphicsContextCG> context = m_rxGraphicsContext.Get();
  uint32_t objectId;
  Rect bounds;
  platform::AffineTransform transform;
  {
    // One hold copies the three fields, so the box never mixes a new id with old bounds; the
    // context is asked after the lock is released.
    HeldScopeLocker hold(m_lock);
    objectId = m_objectId;
    bounds = m_objectBounds;
    transform = m_objectTransform;
  }
  if (!context) return Rect();
  const quorvex::RxIntPoint p = context->GetClearBackgroundPosition(objectId);
  // Only the size of the bounds is used; the origin comes from the context.
  return transform.ApplyToRect(Rect(static_cast<double>(p.x), static_cast<double>(p.y), bounds.width, bounds.height));
}

void ZRTransparentObjectBackgroundView::OnGraphicsContextNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  SetAllElementsNeedUpdate();
  InvalidateDrawing();
}

void ZRTransparentObjectBackgroundView::OnGraphicsContextNeedUpdateInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  const Rect box = ObjectBoundingBox();
  const Rect i = box.Intersection(r);
  // With a box at (100, 200) sized 50 by 20 and r at (120, 190) sized 100 by 15, the overlap (120,
  // 200, 30, 5) becomes (20, 0, 30, 5) in the view.
  if (!i.IsEmpty()) SetElementsNeedUpdateInRect(Rect(i.x - box.x, i.y - box.y, i.width, i.height));
  InvalidateDrawing();
}

void ZRTransparentObjectBackgroundView::DrawElementFrame(const Rect& f, platform::GraphicsContext& ctx,
                                                         const std::atomic<bool>* cancel) {
  quorvex::RxContext::BeginDraw();
  SmartPointer<RxGraphicsContextCG> context = m_rxGraphicsContext.Get();
  const uint32_t objectId = ObjectId();
  if (context) {
    context->SetShadowOffsetScale(1.0f, -1.0f);
    const Rect c = ctx.GetClipBoundingBox();
    const Rect b = ObjectBoundingBox();
    quorvex::RxRenderTrace::DrawTarget target;
    target.kind = quorvex::RxRenderTrace::DrawTarget::kObjectBackground;
    target.objectId = objectId;
    quorvex::RxGraphicsContextRemote::DrawInfo info;
    // Tile-local clip, tile offset and box origin add up to a page position: clip (0, 0, 512,
    // 512), tile at (512, 0) and box at (100, 200) read from (612, 200), while the destination
    // stays tile-local.
    info.sourceRect = Enclosing(Rect(c.x + f.x + b.x, c.y + f.y + b.y, c.width, c.height));
    info.destinationRect = Enclosing(c);
    info.cancel = cancel;
    info.target = &target;
    context->DrawContext(&ctx, info, nullptr, nullptr);
  }
  // Drops this reference while still between BeginDraw and EndDraw.
  context = nullptr;
  quorvex::RxContext::EndDraw();
}

}  // namespace talvo
