#pragma once

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxRenderContext;
class RxRenderLayerRemote;

// Hands out the render contexts that separately composited render layers
// (paint order 1 or more) are drawn into while a graphics context is
// replayed. Implemented by the client library, which maps layers to its
// native views.
//
// Threads: called by the drawing thread of one replay at a time. Ownership:
// reference counted; the replay holds a reference for its duration; the
// render contexts it hands out stay its own.
class RxRenderContextManager : public SmartObjectBase {
 public:
  // The context the layer's content goes into, or null to leave the layer's
  // content out of this replay. rect is the clip rectangle being drawn.
  virtual RxRenderContext* GetRenderContext(const RxRenderContext* current,
                                            SmartPointer<RxRenderLayerRemote> layer, const RxIntRect& rect) = 0;
  // The layer's content has been drawn into context.
  virtual void RenderIsDone(const RxRenderContext* context, SmartPointer<RxRenderLayerRemote> layer) = 0;

 protected:
  ~RxRenderContextManager() override = default;
};

// The manager that hands out nothing: a replay of one layer's content uses it
// so that nested layers of other paint orders are left out. Same threads and
// ownership as its base.
class DummyRxRendereContextManager final : public RxRenderContextManager {
 public:
  RxRenderContext* GetRenderContext(const RxRenderContext*, SmartPointer<RxRenderLayerRemote>,
                                    const RxIntRect&) override {
    return nullptr;
  }
  void RenderIsDone(const RxRenderContext*, SmartPointer<RxRenderLayerRemote>) override {}

 private:
  ~DummyRxRendereContextManager() override = default;
};

}  // namespace quorvex
