/*
 * Replays the current render trace into a platform graphics context for the views. DrawContext
 * turns away empty rectangles, then holds the shared lock around DoDrawContext, which does the
 * work. The replay is bracketed twice: OnBeginDraw and OnEndDraw hold back dirty rectangles, and
 * the saved platform state is restored at the end. In between, a render context made for this one
 * replay executes the trace and yields the list of dynamic resources it drew, which the base class
 * records for later redraws.
 */
#include "remote/replay/RxGraphicsContextCG.h"

#include "remote/context/RxContext.h"
#include "remote/context/RxGeometry.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

RxGraphicsContextCG::RxGraphicsContextCG(SmartPointer<RepObject> repObject)
    : RxGraphicsContextRemote(std::move(repObject)) {}

RxGraphicsContextCG::~RxGraphicsContextCG() = default;

void RxGraphicsContextCG::DrawContext(platform::GraphicsContext* context, DrawInfo& info,
                                      SmartPointer<RxRenderContextManager> manager,
                                      RxGraphicsContextCGDelegate* delegate) {
  // Sizes below 1 are also what would make the scale in DoDrawContext divide by zero;
  // DoDrawContext does not test for them itself, so a direct caller must.
  if (info.destinationRect.width < 1 || info.destinationRect.height < 1 || info.sourceRect.width < 1 ||
      info.sourceRect.height < 1) {
    return;
  }
  RxContext::AcquireSharedLock();
  // The call is synchronous, so there is no event to signal.
  DoDrawContext(context, &info, std::move(manager), delegate, nullptr);
  RxContext::ReleaseSharedLock();
}

void RxGraphicsContextCG::DoDrawContext(platform::GraphicsContext* context, DrawInfo* info,
                                        SmartPointer<RxRenderContextManager> manager,
                                        RxGraphicsContextCGDelegate* delegate, WaitableEvent* event) {
  const SmartPointer<RepObject>& rep = GetRepObject();
  // The runner is parked (or this is the runner): the trace cannot change.
  SmartPointer<RxRenderTrace> trace = GetRenderTrace();
  // Nothing has been begun or saved yet, so leaving here needs no cleanup beyond waking a waiter,
  // who would otherwise block for good.
  if (!context || !info || !rep || rep->IsDeleted() || !trace) {
    if (event) event->Set();
    return;
  }
  // From here on there is no early return: the drawing count and the saved state must each be
  // undone exactly once below.
  OnBeginDraw();
  context->SaveGState();
  const RxIntRect& source = info->sourceRect;
  const RxIntRect& destination = info->destinationRect;
  // Clipping comes before the transforms because the destination is given in the user space the
  // caller handed over.
  context->ClipToRect(ToPlatform(ToRxFloatRect(destination)));
  context->TranslateCTM(-static_cast<float>(source.x), -static_cast<float>(source.y));
  context->ScaleCTM(static_cast<float>(destination.width) / static_cast<float>(source.width),
                    static_cast<float>(destination.height) / static_cast<float>(source.height));
  context->TranslateCTM(static_cast<float>(destination.x), static_cast<float>(destination.y));

  // A delegate takes precedence over the default. If it yields null the replay is skipped, but the
  // restore, OnEndDraw and the event still follow.
  SmartPointer<RxRenderContextCG> renderContext =
      delegate ? delegate->CreateRenderContext(context) : RxRenderContextCG::Create(context);
  if (renderContext) {
    renderContext->SetShadowOffsetScale(m_shadowOffsetScaleX.load(std::memory_order_relaxed),
                                        m_shadowOffsetScaleY.load(std::memory_order_relaxed));
    // Both bookkeeping steps run on the "RxContext" runner, in this order,
    // once the shared lock is released.
    UnregisterDynamicResourcesInRect(source);
    RxRenderTrace::DrawInfo traceInfo;
    traceInfo.layerOffsetX = info->layerOffsetX;
    traceInfo.layerOffsetY = info->layerOffsetY;
    traceInfo.rect = source;
    traceInfo.cancel = info->cancel;
    traceInfo.target = info->target;
    trace->ExecuteInRect(renderContext.get(), traceInfo, std::move(manager), false);
    // Closes what the trace left open (saves, layers, filters), so that the
    // platform state is back where this replay found it before it restores.
    renderContext->StopRender();
    // The list is filled by the replay, so it can be read only after ExecuteInRect and before the
    // render context is dropped.
    RegisterDynamicResources(renderContext->GetDynamicRenderInfo(), 0, 0);
    renderContext = nullptr;
  }
  context->RestoreGState();
  // May post the rectangles gathered during the replay, so it follows the last use of the platform
  // context.
  OnEndDraw();
  if (event) event->Set();
}

}  // namespace quorvex
