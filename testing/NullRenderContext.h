/*
 * Accepts a stream of render context calls and discards it, so that what remains to be measured is
 * the caller's own work. The overrides cover node entry and exit, graphics state, clipping,
 * transforms and drawing, and their bodies are empty. No fields are added, so nothing carries over
 * from one call to the next and this class needs no order of calls. Only the rectangle mapping
 * hands a value back, and it is the identity.
 */
#pragma once

#include <vector>

#include "remote/RxRenderContext.h"

namespace quorvex {

// A render context that does nothing with what it is given: replaying into
// it costs only parsing, culling and dispatch.
//
// Threads: one drawing thread at a time. Ownership: reference counted like
// every render context.
class NullRenderContext : public RxRenderContext {
 public:
  // No depth is counted for nodes, layers or scroll parts, so an unmatched Enter or Leave goes
  // unnoticed here. RecordingRenderContext can show the nesting.
  void GCEnterRenderNode(RxRenderNode*) override {}
  void GCLeaveRenderNode() override {}
  void GCEnterRenderLayerNode(RxRenderLayer*) override {}
  void GCLeaveRenderLayerNode() override {}
  void GCEnterScrollNode(RxScrollNode*) override {}
  void GCLeaveScrollNode() override {}
  void GCEnterScrollPart(RxScrollNodePart) override {}
  void GCLeaveScrollPart() override {}
  void GCClearObjectBackground(uint32_t, const RxFloatRect&, const RxIntPoint&, bool) override {}
  // No state stack is kept: a restore without a save has no effect, and a value set between the
  // two is already gone when its setter returns.
  void GCSave() override {}
  void GCRestore() override {}
  void GCBeginTransparencyLayer(float) override {}
  void GCEndTransparencyLayer() override {}
  void GCAddInnerRoundedRectClip(const RxIntRect&, int) override {}
  void GCClearShadow() override {}
  void GCClearRect(const RxFloatRect&) override {}
  // Overloads of one name differ by parameter types. Declaring one here hides the base's others of
  // that name for calls made through this class, so keep each set together.
  void GCClip(const RxFloatRect&, RxRegionOp) override {}
  void GCClip(const RxFloatPoint&, RxPath*) override {}
  void GCCanvasClip(const RxFloatPoint&, RxPath*) override {}
  void GCClipOut(const RxIntRect&) override {}
  void GCClipOut(const RxFloatPoint&, RxPath*) override {}
  void GCClipPath(const RxFloatPoint&, RxPath*, RxWindRule) override {}
  void GCClipToImageBuffer(const RxFloatRect&, RxGraphicsContext*) override {}
  void GCDrawConvexPolygon(const std::vector<RxFloatPoint>&, bool) override {}
  void GCDrawEllipse(const RxIntRect&) override {}
  void GCFillEllipse(const RxFloatRect&) override {}
  void GCStrokeEllipse(const RxFloatRect&) override {}
  void GCDrawFocusRing(const std::vector<RxIntRect>&, int, int, const RxColor&) override {}
  void GCDrawLine(const RxIntPoint&, const RxIntPoint&) override {}
  void GCDrawLineForTextChecking(const RxFloatPoint&, float, int) override {}
  void GCDrawLineForText(const RxFloatPoint&, float, bool) override {}
  void GCDrawRect(const RxIntRect&) override {}
  void GCFillPath(const RxFloatPoint&, RxPath*) override {}
  void GCFillRect(const RxFloatRect&) override {}
  void GCFillRect(const RxFloatRect&, const RxColor&, RxColorSpace) override {}
  void GCFillRoundedRect(const RxIntRect&, const RxIntSize&, const RxIntSize&, const RxIntSize&, const RxIntSize&, const RxColor&, RxColorSpace) override {}
  void GCSetAlpha(float) override {}
  void GCSetCompositeOperation(RxCompositeOperator) override {}
  void GCSetImageInterpolationQuality(RxInterpolationQuality) override {}
  void GCSetLineCap(RxLineCap) override {}
  void GCSetLineDash(const std::vector<float>&, float) override {}
  void GCSetLineJoin(RxLineJoin) override {}
  void GCSetMiterLimit(float) override {}
  void GCSetFillColor(const RxColor&, RxColorSpace) override {}
  void GCSetFillGradient(RxGradient*) override {}
  void GCSetFillPattern(RxPattern*) override {}
  void GCSetFillRule(RxWindRule) override {}
  void GCSetShadow(const RxFloatSize&, float, const RxColor&, RxColorSpace, bool) override {}
  void GCSetStrokeColor(const RxColor&, RxColorSpace) override {}
  void GCSetStrokeStyle(RxStrokeStyle) override {}
  void GCSetStrokeThickness(float) override {}
  void GCSetStrokeGradient(RxGradient*) override {}
  void GCSetStrokePattern(RxPattern*) override {}
  void GCSetTextDrawingMode(RxTextDrawingMode) override {}
  void GCSetShouldAntialias(bool) override {}
  void GCStrokeArc(const RxIntRect&, int, int) override {}
  void GCStrokePath(const RxFloatPoint&, RxPath*) override {}
  void GCStrokeRect(const RxFloatRect&, float) override {}
  // Transforms are dropped too, so they do not affect SourceRectToDestinationRect below: after a
  // translation by (5, 5) a rectangle still maps to itself.
  void GCConcatCTM(const RxTransformationMatrix&) override {}
  void GCSetCTM(const RxTransformationMatrix&) override {}
  void GCScale(const RxFloatSize&) override {}
  void GCTranslate(const RxFloatPoint&) override {}
  void GCRotate(float) override {}
  void GCDrawImageBitmap(RxImage*, const RxFloatRect&, const RxFloatRect&, RxColorSpace, RxCompositeOperator) override {}
  void GCDrawImagePattern(RxImage*, const RxFloatRect&, const RxFloatRect&, const RxTransformationMatrix&, const RxFloatPoint&, RxColorSpace, RxCompositeOperator) override {}
  // The two text forms differ in the fourth parameter, uint16_t or char. Neither looks at the
  // count or follows a pointer, so the cost here does not grow with the length of the text.
  void GCDrawTextGlyphs(RxFont*, const RxFloatPoint&, int, const uint16_t*, const float*,
                        const RxFloatPoint*) override {}
  void GCDrawTextGlyphs(RxFont*, const RxFloatPoint&, int, const char*, const float*,
                        const RxFloatPoint*) override {}
  void GCDrawPlatformControl(RxPlatformControlType, int, const RxIntRect&) override {}
  void GCDrawEmbeddedObject(RxEmbeddedObject*, const RxFloatRect&) override {}
  void GCDrawPepperObject(RxPepperObject*, const RxFloatRect&) override {}
  void GCBeginFilterEffect(const RxFloatRect&, const std::vector<RxFilterEffect>&) override {}
  void GCEndFilterEffect() override {}
  // Destination space equals source space: (10, 20, 30, 40) comes back unchanged, and so does an
  // empty rectangle.
  RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) override { return rect; }

 protected:
  // Protected, so outside code can neither delete the context directly nor put it on the stack;
  // its life ends through the reference counting.
  ~NullRenderContext() override = default;
};

}  // namespace quorvex
