/*
 * Shows a separated render layer as a view whose content child replays the frame's graphics
 * context. Layer events arrive on the main thread: one stores the layer, and later value changes
 * go through ApplyValues, which turns the layer's changed flags into a frame and a place in the
 * owner frame's view. If that frame view does not exist yet, the layer view joins a shared waiting
 * list that PlaceWaitingFor empties. Painting happens on another thread, so the content view keeps
 * its own layer and context references behind a mutex.
 */
#include "clientlib/ZRBrowserRenderLayerView.h"

#include <cmath>
#include <vector>

#include "app/RepFrame.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserHTMLElementView.h"
#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxRenderContextManager.h"

namespace talvo {

using platform::Point;
using platform::Rect;
using quorvex::RxGraphicsContextCG;
using quorvex::RxRenderLayerRemote;
using quorvex::SmartPointer;

// ---- Content view.

std::shared_ptr<ZRBrowserRenderLayerContentView> ZRBrowserRenderLayerContentView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserRenderLayerContentView>();
  view->SetFrame(frame);
  view->SetHidden(false);
  view->SetOpaque(false);
  return view;
}

// The references are moved out under the lock but released when the locals go, after unlocking, so
// no layer or context is destroyed while m_lock is held. A drawing pass already under way keeps
// its own references.
void ZRBrowserRenderLayerContentView::WillDestroy() {
  SmartPointer<RxRenderLayerRemote> layer;
  SmartPointer<RxGraphicsContextCG> context;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    layer = std::move(m_rxRenderLayer);
    context = std::move(m_rxGC);
    m_rxRenderLayer = nullptr;
    m_rxGC = nullptr;
  }
  ZRUIView::WillDestroy();
}

// The swap leaves the old layer in the parameter, which outlives the lock guard, so its release
// happens outside the lock. SetRxGraphicsContext works the same way.
void ZRBrowserRenderLayerContentView::SetRxRenderLayer(SmartPointer<RxRenderLayerRemote> layer) {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  std::swap(m_rxRenderLayer, layer);
}

void ZRBrowserRenderLayerContentView::SetRxGraphicsContext(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  std::swap(m_rxGC, context);
}

// Returns a counted reference taken under the lock; the drawing thread can go on using the layer
// after the main thread has replaced it.
SmartPointer<RxRenderLayerRemote> ZRBrowserRenderLayerContentView::RxRenderLayer() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_rxRenderLayer;
}

SmartPointer<RxGraphicsContextCG> ZRBrowserRenderLayerContentView::RxGraphicsContext() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_rxGC;
}

void ZRBrowserRenderLayerContentView::InitElementFrame(const Rect&, platform::GraphicsContext&) {}

// Paints one tile from references taken at the start, so a layer or context replaced meanwhile
// does not disturb the pass. Nothing is drawn without both, or when the separation level is below
// 1. These early returns stand before BeginDraw, which keeps it paired with EndDraw.
void ZRBrowserRenderLayerContentView::DrawElementFrame(const Rect& t, platform::GraphicsContext& ctx,
                                                       const std::atomic<bool>* cancel) {
  SmartPointer<RxRenderLayerRemote> layer = RxRenderLayer();
  SmartPointer<RxGraphicsContextCG> context = RxGraphicsContext();
  if (!layer || !context) return;
  const quorvex::RxRenderLayerValues values = layer->GetValues();
  if (values.separationLevel < 1) return;
  quorvex::RxContext::BeginDraw();
  const Rect clip = ctx.GetClipBoundingBox();
  const quorvex::RxIntRect e = quorvex::RxFloatRect(static_cast<float>(clip.x), static_cast<float>(clip.y),
                                                    static_cast<float>(clip.width), static_cast<float>(clip.height))
                                   .EnclousureRect();
  quorvex::RxRenderTrace::DrawTarget target;
  target.kind = quorvex::RxRenderTrace::DrawTarget::kRenderLayerContent;
  target.renderLayerId = layer->GetLayerId();
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  // Maps the clip from tile to frame coordinates: layer origin plus tile origin plus clip origin.
  // For a layer at (100, 200), a tile at (256, 0) and a clip at (0, 0) of 256 by 256, the source
  // is (356, 200) with the same size.
  info.sourceRect = quorvex::RxIntRect(values.rect.x + static_cast<int32_t>(std::trunc(t.x + e.x)),
                                       values.rect.y + static_cast<int32_t>(std::trunc(t.y + e.y)), e.width, e.height);
  info.destinationRect = e;
  // values.size serves as an offset, not an extent; ApplyValues likewise subtracts it from the
  // rectangle's origin for a fixed layer.
  info.layerOffsetX = values.size.width;
  info.layerOffsetY = values.size.height;
  info.cancel = cancel;
  info.target = &target;
  context->SetShadowOffsetScale(1.0f, -1.0f);
  context->DrawContext(&ctx, info, SmartPointer<quorvex::RxRenderContextManager>(new quorvex::DummyRxRendereContextManager()),
                       nullptr);
  // Both references are dropped before EndDraw, so that this pass releases them inside the drawing
  // bracket.
  context = nullptr;
  layer = nullptr;
  quorvex::RxContext::EndDraw();
}

// ---- Render-layer view.

std::shared_ptr<ZRBrowserRenderLayerView> ZRBrowserRenderLayerView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserRenderLayerView>();
  view->SetFrame(frame);
  view->SetHidden(false);
  view->SetOpaque(false);
  view->m_update = true;
  // Created with an empty frame; ApplyValues gives it the layer's size at the first rectangle
  // change.
  view->m_contentView = ZRBrowserRenderLayerContentView::Create();
  view->AddChild(view->m_contentView);
  return view;
}

// Keeps the two references in step: this view's, used on the main thread, and the content view's
// guarded one, read while drawing. Passing null makes later drawing passes return early.
void ZRBrowserRenderLayerView::SetLayer(SmartPointer<RxRenderLayerRemote> layer) {
  m_rxRenderLayer = layer;
  if (m_contentView) m_contentView->SetRxRenderLayer(std::move(layer));
}

// Only stores the layer and unhides the view. Placing it in a frame view is left to ApplyValues or
// PlaceWaitingFor.
void ZRBrowserRenderLayerView::OnBrowserRenderLayerNeedSeparatedView(RxRenderLayerRemote* layer) {
  PLATFORM_MAIN_ONLY();
  SetLayer(SmartPointer<RxRenderLayerRemote>(layer));
  SetHidden(false);
}

void ZRBrowserRenderLayerView::OnBrowserRenderLayerDontNeedSeparatedView(RxRenderLayerRemote* /*layer*/) {
  PLATFORM_MAIN_ONLY();
  // Leaving the parent gives up the parent's reference; this one keeps the view alive until the
  // method ends.
  auto keep = shared_from_this();
  SetLayer(nullptr);
  SetHidden(true);
  RemoveFromParent();
}

void ZRBrowserRenderLayerView::OnBrowserRenderLayerWillDelete(RxRenderLayerRemote* /*layer*/) {
  PLATFORM_MAIN_ONLY();
  auto keep = shared_from_this();
  RemoveFromParent();
  SetLayer(nullptr);
}

void ZRBrowserRenderLayerView::OnBrowserRenderLayerDidChangeValues(RxRenderLayerRemote* layer) {
  PLATFORM_MAIN_ONLY();
  if (layer) ApplyValues(layer);
}

// Applies what changed while updates were held back: ApplyValues returned before resetting the
// flags, so they are still set on the layer.
void ZRBrowserRenderLayerView::EnableUpdate() {
  PLATFORM_MAIN_ONLY();
  m_update = true;
  if (m_rxRenderLayer) ApplyValues(m_rxRenderLayer.get());
}

// Brings the view in line with the layer's changed flags and then resets them. The order is frame
// first, then placement.
void ZRBrowserRenderLayerView::ApplyValues(RxRenderLayerRemote* layer) {
  auto keep = std::static_pointer_cast<ZRBrowserRenderLayerView>(shared_from_this());
  std::shared_ptr<ZRBrowserFrameView> frameView = FrameViewForRenderLayer();
  const RxRenderLayerRemote::ChangedFlags changed = layer->GetChangedFlags();
  // Done even while updates are held back, so the view does not stay in the wrong frame. The flag
  // stays set, and EnableUpdate places the view later.
  if (changed.parentFrame) RemoveFromParent();
  if (!m_update) return;
  const quorvex::RxRenderLayerValues values = layer->GetValues();
  if (changed.rect || changed.fixedPosition) {
    const quorvex::RxIntRect& r = values.rect;
    Point origin{static_cast<double>(r.x), static_cast<double>(r.y)};
    if (values.fixedPosition) {
      const Rect s = frameView ? frameView->ServerViewport() : Rect();
      // The viewport-relative position is kept so that scrolling can move the view without new
      // layer values. With a rectangle at (30, 500) and an offset of (0, 400) it is (30, 100); a
      // server viewport at (0, 650.7) then puts the view at (30, 750).
      m_positionBasedOnViewport = {static_cast<double>(r.x - values.size.width),
                                   static_cast<double>(r.y - values.size.height)};
      origin = {m_positionBasedOnViewport.x + std::trunc(s.x), m_positionBasedOnViewport.y + std::trunc(s.y)};
    } else {
      m_positionBasedOnViewport = {};
    }
    // The margin this frame was computed with, from which UpdateFrameRectByFrameView measures
    // later changes.
    m_lastTopMargin = frameView ? frameView->TopMargin() : 0;
    SetFrame(Rect(origin.x, origin.y, r.width, r.height));
    if (m_contentView) m_contentView->SetFrame(Rect(0, 0, r.width, r.height));
  }
  if (changed.separationLevel || (changed.parentFrame && frameView)) {
    if (frameView) {
      frameView->AddSubviewAsRenderLayer(keep, values.separationLevel);
    } else {
      WaitForFrameView();
    }
  }
  layer->ResetChangedFlags();
}

namespace {

// Layer views waiting for their frame's view (main thread).
std::vector<platform::Weak<ZRBrowserRenderLayerView>>& WaitingLayerViews() {
  static std::vector<platform::Weak<ZRBrowserRenderLayerView>> waiting;
  return waiting;
}

}  // namespace

// Drops dead entries and this view's own earlier one before adding it, so a view whose level
// changes twice while waiting is still listed once.
void ZRBrowserRenderLayerView::WaitForFrameView() {
  auto& waiting = WaitingLayerViews();
  std::erase_if(waiting, [this](const platform::Weak<ZRBrowserRenderLayerView>& weak) {
    auto view = weak.Lock();
    return !view || view.get() == this;
  });
  waiting.push_back(platform::Weak<ZRBrowserRenderLayerView>(
      std::static_pointer_cast<ZRBrowserRenderLayerView>(shared_from_this())));
}

void ZRBrowserRenderLayerView::PlaceWaitingFor(ZRBrowserFrameView& frameView) {
  PLATFORM_MAIN_ONLY();
  auto& waiting = WaitingLayerViews();
  // Views are collected first and added after the walk, so nothing that adding them sets off can
  // change the waiting list while it is being traversed.
  std::vector<std::shared_ptr<ZRBrowserRenderLayerView>> placing;
  std::erase_if(waiting, [&](const platform::Weak<ZRBrowserRenderLayerView>& weak) {
    auto view = weak.Lock();
    // Gone, or no longer needing a view: forgotten.
    if (!view || !view->m_rxRenderLayer || view->m_rxRenderLayer->IsWillDelete()) return true;
    // Belongs to another frame, or its frame view is still unknown: it goes on waiting.
    if (view->FrameViewForRenderLayer().get() != &frameView) return false;
    placing.push_back(std::move(view));
    return true;
  });
  for (const auto& view : placing) {
    // A view that ApplyValues has placed in the meantime already has a parent and is left alone.
    // The level is read now, as it may have changed during the wait.
    if (!view->Parent()) frameView.AddSubviewAsRenderLayer(view, view->m_rxRenderLayer->GetSeparationLevel());
  }
}

// Moves a fixed layer and keeps its size. The origin is computed afresh from the stored
// viewport-relative position each time, so repeated calls do not add up.
void ZRBrowserRenderLayerView::UpdateFrameRectByFrameView() {
  PLATFORM_MAIN_ONLY();
  if (!IsFixedPosition()) return;
  std::shared_ptr<ZRBrowserFrameView> frameView = FrameViewForRenderLayer();
  if (!frameView) return;
  const Rect s = frameView->ServerViewport();
  Point origin{m_positionBasedOnViewport.x + s.x, m_positionBasedOnViewport.y + s.y};
  const double zoom = frameView->ZoomScale();
  // The margin change is in unzoomed units, hence the division: a margin going from 50 to 20 at
  // zoom 2 moves the view down by 15. A zero or non-finite zoom skips the step.
  if (IsFixedAtBottom() && zoom > 0 && std::isfinite(zoom)) {
    origin.y += (m_lastTopMargin - frameView->TopMargin()) / zoom;
  }
  const Rect f = Frame();
  SetFrame(Rect(origin.x, origin.y, f.width, f.height));
}

void ZRBrowserRenderLayerView::SetRxGraphicsContext(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  if (m_contentView) m_contentView->SetRxGraphicsContext(std::move(context));
}

void ZRBrowserRenderLayerView::SetAllElementsNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  if (m_contentView) m_contentView->SetAllElementsNeedUpdate();
}

void ZRBrowserRenderLayerView::SetElementsNeedUpdateInRect(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  // The rectangle needs no conversion, because ApplyValues keeps the content view at this view's
  // origin.
  if (m_contentView) m_contentView->UpdateElementsInRect(r);
}

void ZRBrowserRenderLayerView::AddSpecialSubview(const std::shared_ptr<platform::ui::View>& view, int32_t z) {
  PLATFORM_MAIN_ONLY();
  ZRBrowserViewUtils::InsertSubviewByZIndex(view, std::static_pointer_cast<platform::ui::View>(shared_from_this()), m_contentView, z);
}

bool ZRBrowserRenderLayerView::IsFixedPosition() const { return m_rxRenderLayer && m_rxRenderLayer->IsFixedPosition(); }

bool ZRBrowserRenderLayerView::IsFixedAtBottom() const {
  // IsFixedPosition comes first because it also rules out a null layer.
  return IsFixedPosition() &&
         (static_cast<uint8_t>(m_rxRenderLayer->GetCSSLengthType()) & quorvex::RxRenderLayer::kAnchoredAtBottom) != 0;
}

uint32_t ZRBrowserRenderLayerView::RxRenderLayerRemoteObjectId() const {
  // 0 is the answer when no layer is stored.
  return m_rxRenderLayer ? m_rxRenderLayer->GetLayerId() : 0;
}

std::shared_ptr<platform::ui::View> ZRBrowserRenderLayerView::HitTest(Point p, const platform::ui::Event* event) {
  std::shared_ptr<platform::ui::View> hit = View::HitTest(p, event);
  // A hit on the view itself becomes null, so the touch can go to what lies beneath; hits on
  // children pass unchanged.
  return hit.get() == this ? nullptr : hit;
}

// Looked up on each call rather than cached, so a layer that moves to another parent frame is
// followed. The result is null without a stored layer, a context, a known frame or a view for it.
std::shared_ptr<ZRBrowserFrameView> ZRBrowserRenderLayerView::FrameViewForRenderLayer() const {
  if (!m_rxRenderLayer) return nullptr;
  SmartPointer<quorvex::RepContext> context = quorvex::RxContext::Instance()->GetRepContext();
  if (!context) return nullptr;
  SmartPointer<quorvex::RepFrame> frame = quorvex::RepFrame::GetFrameByObject(context.get(), m_rxRenderLayer->GetParentFrameId());
  return frame ? ZRBrowserFrameView::FindByFrame(frame.get()) : nullptr;
}

}  // namespace talvo
