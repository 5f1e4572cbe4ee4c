#pragma once

#include <atomic>

#include "base/memory/SmartPointer.h"
#include "base/thread/WaitableEvent.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/replay/RxRenderContextManager.h"

namespace quorvex {

class RxRenderContextCG;

// Supplies the render context a replay draws through; implemented by the
// frame views' bridge objects. Called on the drawing thread of the replay;
// must return a render context for the given platform context.
class RxGraphicsContextCGDelegate {
 public:
  virtual ~RxGraphicsContextCGDelegate() = default;
  virtual SmartPointer<RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* context) = 0;
};

// The graphics context as the views draw it: replays the current render
// trace into a platform graphics context, placing the source rectangle of
// the content at the destination rectangle.
//
// Threads: DrawContext on any drawing thread (inside the draw lock) or on the
// "RxContext" runner; the shadow offset scales are set by the view that owns
// the context before it draws. Ownership and death as RxGraphicsContextRemote.
class RxGraphicsContextCG : public RxGraphicsContextRemote {
 public:
  // Takes the shared lock for the replay; empty rectangles draw nothing and
  // take no lock. The manager and the delegate may be null.
  void DrawContext(platform::GraphicsContext* context, DrawInfo& info, SmartPointer<RxRenderContextManager> manager,
                   RxGraphicsContextCGDelegate* delegate);
  // The replay proper, with the shared lock held (or on the runner); the
  // event, when given, is set once it has finished or found nothing to draw.
  void DoDrawContext(platform::GraphicsContext* context, DrawInfo* info, SmartPointer<RxRenderContextManager> manager,
                     RxGraphicsContextCGDelegate* delegate, WaitableEvent* event);

  // Handed to each replay's render context: the view's content scale, or 1
  // and -1 for the view under a transparent embedded object.
  // Tile workers set it before each tile while others replay: both are
  // atomic.
  void SetShadowOffsetScale(float x, float y) {
    m_shadowOffsetScaleX.store(x, std::memory_order_relaxed);
    m_shadowOffsetScaleY.store(y, std::memory_order_relaxed);
  }

 protected:
  explicit RxGraphicsContextCG(SmartPointer<RepObject> repObject);
  ~RxGraphicsContextCG() override;

 private:
  friend class RxGraphicsContextRemote;

  std::atomic<float> m_shadowOffsetScaleX{1.0f};
  std::atomic<float> m_shadowOffsetScaleY{1.0f};
};

}  // namespace quorvex
