/*
 * Draws a remote graphics context into grid tiles and turns that context's messages into tile
 * marks. Update messages arrive on the main thread, grow the frame where needed and mark elements;
 * the base class later calls DrawElementFrame for a tile, which replays the matching part of the
 * context. The two sides share only the context slot and the delegate, so a draw works on its own
 * copies of both.
 */
#include "clientlib/ZRRemoteGraphicsView2.h"

#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"

namespace talvo {

using platform::Rect;
using quorvex::HeldScopeLocker;
using quorvex::RxGraphicsContextCG;
using quorvex::SmartPointer;

std::shared_ptr<ZRRemoteGraphicsView2> ZRRemoteGraphicsView2::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRRemoteGraphicsView2>();
  view->SetFrame(frame);
  return view;
}

void ZRRemoteGraphicsView2::WillDestroy() {
  // Cleared ahead of the base teardown, so a tile drawn from here on finds no context to replay.
  m_rxGraphicsContext.Clear();
  ZRUIView::WillDestroy();
}

SmartPointer<RxGraphicsContextCG> ZRRemoteGraphicsView2::RxGraphicsContext() const {
  return m_rxGraphicsContext.Get();
}

void ZRRemoteGraphicsView2::SetRxGraphicsContext(SmartPointer<RxGraphicsContextCG> context) {
  PLATFORM_MAIN_ONLY();
  // An unchanged context returns here, so the self hold is taken only when the stored context
  // really changes.
  if (!m_rxGraphicsContext.Set(context)) return;
  if (context) m_selfRefByRxGraphicsContext = Self<ZRRemoteGraphicsView2>();
}

platform::Weak<ZRRemoteGraphicsViewDelegate> ZRRemoteGraphicsView2::Delegate() const {
  HeldScopeLocker hold(m_lock);
  return m_delegate;
}

void ZRRemoteGraphicsView2::SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate> delegate) {
  PLATFORM_MAIN_ONLY();
  HeldScopeLocker hold(m_lock);
  m_delegate = std::move(delegate);
}

bool ZRRemoteGraphicsView2::FlushContentInPlace() {
  FlushContent();
  return true;
}

void ZRRemoteGraphicsView2::OnGraphicsContextNeedUpdate() {
  PLATFORM_MAIN_ONLY();
  SetAllElementsNeedUpdate();
}

void ZRRemoteGraphicsView2::OnGraphicsContextNeedUpdateInRect(const Rect& rect) {
  PLATFORM_MAIN_ONLY();
  // A null rectangle has no far corner to grow to and nothing to mark.
  if (rect.IsNull()) return;
  // Re-cuts the grids before the rectangle is marked.
  const Rect frame = ZRRemoteGraphicsView::FrameGrownFor(Frame(), Bounds(), rect);
  // Set only on a real change, as a new frame re-cuts the grids.
  if (frame != Frame()) SetFrame(frame);
  SetElementsNeedUpdateInRect(rect);
}

void ZRRemoteGraphicsView2::OnGraphicsContextWillDetachClient() {
  PLATFORM_MAIN_ONLY();
  // May be the last hold on the view: it is let go only when this call ends.
  std::shared_ptr<ZRRemoteGraphicsView2> self = std::move(m_selfRefByRxGraphicsContext);
}

// Example: a tile at (256, 512) with clip (10.5, 20.25, 30, 40) gives the destination (10, 20, 31,
// 41) and the source (266, 532, 31, 41). Both have the same size, so the replay is moved but not
// scaled.
quorvex::RxGraphicsContextRemote::DrawInfo ZRRemoteGraphicsView2::TileDrawInfo(const Rect& f, const Rect& clip) {
  const quorvex::RxIntRect e =
      quorvex::RxFloatRect(static_cast<float>(clip.x), static_cast<float>(clip.y), static_cast<float>(clip.width),
                           static_cast<float>(clip.height))
          .EnclousureRect();
  quorvex::RxGraphicsContextRemote::DrawInfo info;
  // The sums are made in single precision, as the content's coordinates are.
  info.sourceRect = quorvex::RxIntRect(static_cast<int32_t>(static_cast<float>(f.x) + static_cast<float>(e.x)),
                                       static_cast<int32_t>(static_cast<float>(f.y) + static_cast<float>(e.y)),
                                       e.width, e.height);
  info.destinationRect = e;
  return info;
}

void ZRRemoteGraphicsView2::DrawElementFrame(const Rect& f, platform::GraphicsContext& ctx,
                                             const std::atomic<bool>* cancel) {
  quorvex::RxContext::BeginDraw();
  SmartPointer<RxGraphicsContextCG> context = m_rxGraphicsContext.Get();
  platform::Weak<ZRRemoteGraphicsViewDelegate> delegate = Delegate();
  if (context) {
    // The tile's user space runs y down: shadows turn with it.
    context->SetShadowOffsetScale(1.0f, -1.0f);
    // The clip box limits the replay to the tile's dirty part.
    quorvex::RxGraphicsContextRemote::DrawInfo info = TileDrawInfo(f, ctx.GetClipBoundingBox());
    info.cancel = cancel;
    SmartPointer<quorvex::RxRenderContextManager> manager;
    // Asked with no lock held.
    if (std::shared_ptr<ZRRemoteGraphicsViewDelegate> strong = delegate.Lock())
      manager = strong->GetRenderContextManager();
    context->DrawContext(&ctx, info, manager, nullptr);
  }
  // Released before EndDraw, so that if this is the last reference the context still dies inside
  // the draw bracket.
  context = nullptr;
  quorvex::RxContext::EndDraw();
}

}  // namespace talvo
