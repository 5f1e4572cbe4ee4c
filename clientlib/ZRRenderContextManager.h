#pragma once

#include "base/memory/SmartPointer.h"
#include "platform/foundation/Object.h"
#include "remote/replay/RxRenderContextManager.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Redraws the part of a separately composited render layer that a replay
// met. Implemented by the frame view.
// Threads: called on the drawing threads (tile workers), inside the draw
// lock; it must touch no view and only hand the request to the main thread.
class ZRRenderContextManagerDelegate {
 public:
  virtual void UpdateRenderLayer(SmartPointer<RxRenderLayerRemote> layer, const RxIntRect& clip) = 0;

 protected:
  ~ZRRenderContextManagerDelegate() = default;
};

// The render-context manager a frame's graphics view hands to each replay:
// draws no separated layer into the frame's tiles, and passes the part of
// the layer that the tile covers on to its delegate, whose layer view
// redraws it.
// Threads: made and destroyed anywhere; GetRenderContext and RenderIsDone
// on the drawing threads, several at once. The weak delegate is the only
// state, set at construction and never changed, so it is read without a
// lock. Ownership: reference counted; one per frame view, which holds it
// for its life, and each replay for its duration. A delegate that has gone
// is not called: late requests are dropped.
class ZRRenderContextManager final : public RxRenderContextManager {
 public:
  static SmartPointer<ZRRenderContextManager> Create(platform::Weak<ZRRenderContextManagerDelegate> delegate);

  // Always null; a non-empty overlap of rect with the layer's rectangle
  // goes to the delegate first.
  RxRenderContext* GetRenderContext(const RxRenderContext* current, SmartPointer<RxRenderLayerRemote> layer,
                                    const RxIntRect& rect) override;
  void RenderIsDone(const RxRenderContext* context, SmartPointer<RxRenderLayerRemote> layer) override;

 private:
  explicit ZRRenderContextManager(platform::Weak<ZRRenderContextManagerDelegate> delegate)
      : m_delegate(std::move(delegate)) {}
  ~ZRRenderContextManager() override = default;

  const platform::Weak<ZRRenderContextManagerDelegate> m_delegate;
};

}  // namespace quorvex
