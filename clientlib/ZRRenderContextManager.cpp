/*
 * Keeps separately composited layers out of a replay and reports the part of each that the replay
 * touched to the delegate.
 */
#include "clientlib/ZRRenderContextManager.h"

#include <memory>

namespace quorvex {

SmartPointer<ZRRenderContextManager> ZRRenderContextManager::Create(
    platform::Weak<ZRRenderContextManagerDelegate> delegate) {
  return SmartPointer<ZRRenderContextManager>(new ZRRenderContextManager(std::move(delegate)));
}

RxRenderContext* ZRRenderContextManager::GetRenderContext(const RxRenderContext*,
                                                           SmartPointer<RxRenderLayerRemote> layer,
                                                           const RxIntRect& rect) {
  if (!layer) return nullptr;
  // For rect (0, 0, 256, 256) and a layer at (200, 100, 300, 50) the clip is (200, 100, 56, 50).
  const RxIntRect clip = rect.Intersect(layer->GetRect());
  // Without overlap there is nothing to redraw.
  if (clip.width < 1 || clip.height < 1) return nullptr;
  if (std::shared_ptr<ZRRenderContextManagerDelegate> delegate = m_delegate.Lock())
    delegate->UpdateRenderLayer(std::move(layer), clip);
  // The layer's own view draws it; the frame's tiles leave it out.
  return nullptr;
}

void ZRRenderContextManager::RenderIsDone(const RxRenderContext*, SmartPointer<RxRenderLayerRemote>) {}

}  // namespace quorvex
