#pragma once

#include <cstdint>
#include <vector>

#include "base/SmartObjectBase.h"
#include "base/SmartPointer.h"
#include "remote/RxEffectBudget.h"
#include "remote/RxRenderEnums.h"
#include "remote/RxValueTypes.h"

namespace quorvex {

class RxDynamicResource;
class RxDynamicSubResource;
class RxEmbeddedObject;
class RxFont;
class RxGradient;
class RxGraphicsContext;
class RxImage;
class RxPath;
class RxPattern;
class RxPepperObject;
class RxRenderLayer;
class RxRenderNode;
class RxScrollNode;

// The drawing target a render trace is replayed into, one operation per
// render command, plus the bookkeeping every target shares: the nesting depth
// of render passes, which dynamic resources were drawn where during the last
// outermost pass, and the budget its offscreen surfaces are charged to.
//
// Threads: used by one drawing thread at a time, while it holds the draw lock
// (read side) and the shared lock. Ownership: reference counted, created by a
// concrete class's Create for one drawing request; dies with the last
// reference once the request is done.
class RxRenderContext : public SmartObjectBase {
 public:
  struct DynamicRenderInfo {
    RxDynamicResource* resource = nullptr;
    RxDynamicSubResource* subResource = nullptr;
    // The item inside the sub-resource (a glyph id); 0 for a resource.
    uint32_t subResourceIndex = 0;
    // In destination coordinates, rounded outward.
    RxIntRect rect;
  };
  using DynamicRenderInfoList = std::vector<DynamicRenderInfo>;

  // The outermost pass empties the dynamic render information first; nested
  // passes add to it.
  virtual void BeginRender();
  virtual void EndRender();
  virtual void StopRender() {}
  virtual const DynamicRenderInfoList& GetDynamicRenderInfo() const { return m_dynamicRenderInfo; }

  virtual void GCEnterRenderNode(RxRenderNode* node) = 0;
  virtual void GCLeaveRenderNode() = 0;
  virtual void GCEnterRenderLayerNode(RxRenderLayer* layer) = 0;
  virtual void GCLeaveRenderLayerNode() = 0;
  virtual void GCEnterScrollNode(RxScrollNode* node) = 0;
  virtual void GCLeaveScrollNode() = 0;
  virtual void GCEnterScrollPart(RxScrollNodePart part) = 0;
  virtual void GCLeaveScrollPart() = 0;
  virtual void GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect, const RxIntPoint& point,
                                       bool flag) = 0;
  virtual void GCSave() = 0;
  virtual void GCRestore() = 0;
  virtual void GCBeginTransparencyLayer(float opacity) = 0;
  virtual void GCEndTransparencyLayer() = 0;
  virtual void GCAddInnerRoundedRectClip(const RxIntRect& rect, int thickness) = 0;
  virtual void GCClearShadow() = 0;
  virtual void GCClearRect(const RxFloatRect& rect) = 0;
  virtual void GCClip(const RxFloatRect& rect, RxRegionOp op) = 0;
  virtual void GCClip(const RxFloatPoint& origin, RxPath* path) = 0;
  virtual void GCCanvasClip(const RxFloatPoint& origin, RxPath* path) = 0;
  virtual void GCClipOut(const RxIntRect& rect) = 0;
  virtual void GCClipOut(const RxFloatPoint& origin, RxPath* path) = 0;
  virtual void GCClipPath(const RxFloatPoint& origin, RxPath* path, RxWindRule rule) = 0;
  virtual void GCClipToImageBuffer(const RxFloatRect& rect, RxGraphicsContext* context) = 0;
  virtual void GCDrawConvexPolygon(const std::vector<RxFloatPoint>& points, bool antialias) = 0;
  virtual void GCDrawEllipse(const RxIntRect& rect) = 0;
  virtual void GCFillEllipse(const RxFloatRect& rect) = 0;
  virtual void GCStrokeEllipse(const RxFloatRect& rect) = 0;
  virtual void GCDrawFocusRing(const std::vector<RxIntRect>& rects, int width, int offset, const RxColor& color) = 0;
  virtual void GCDrawLine(const RxIntPoint& from, const RxIntPoint& to) = 0;
  virtual void GCDrawLineForTextChecking(const RxFloatPoint& point, float width, int style) = 0;
  virtual void GCDrawLineForText(const RxFloatPoint& point, float width, bool printing) = 0;
  virtual void GCDrawRect(const RxIntRect& rect) = 0;
  virtual void GCFillPath(const RxFloatPoint& origin, RxPath* path) = 0;
  virtual void GCFillRect(const RxFloatRect& rect) = 0;
  virtual void GCFillRect(const RxFloatRect& rect, const RxColor& color, RxColorSpace space) = 0;
  virtual void GCFillRoundedRect(const RxIntRect& rect, const RxIntSize& topLeft, const RxIntSize& topRight,
                                 const RxIntSize& bottomLeft, const RxIntSize& bottomRight, const RxColor& color,
                                 RxColorSpace space) = 0;
  virtual void GCSetAlpha(float alpha) = 0;
  virtual void GCSetCompositeOperation(RxCompositeOperator op) = 0;
  virtual void GCSetImageInterpolationQuality(RxInterpolationQuality quality) = 0;
  virtual void GCSetLineCap(RxLineCap cap) = 0;
  virtual void GCSetLineDash(const std::vector<float>& lengths, float phase) = 0;
  virtual void GCSetLineJoin(RxLineJoin join) = 0;
  virtual void GCSetMiterLimit(float limit) = 0;
  virtual void GCSetFillColor(const RxColor& color, RxColorSpace space) = 0;
  virtual void GCSetFillGradient(RxGradient* gradient) = 0;
  virtual void GCSetFillPattern(RxPattern* pattern) = 0;
  virtual void GCSetFillRule(RxWindRule rule) = 0;
  virtual void GCSetShadow(const RxFloatSize& offset, float blur, const RxColor& color, RxColorSpace space,
                           bool shadowsIgnoreTransforms) = 0;
  virtual void GCSetStrokeColor(const RxColor& color, RxColorSpace space) = 0;
  virtual void GCSetStrokeStyle(RxStrokeStyle style) = 0;
  virtual void GCSetStrokeThickness(float thickness) = 0;
  virtual void GCSetStrokeGradient(RxGradient* gradient) = 0;
  virtual void GCSetStrokePattern(RxPattern* pattern) = 0;
  virtual void GCSetTextDrawingMode(RxTextDrawingMode mode) = 0;
  virtual void GCSetShouldAntialias(bool antialias) = 0;
  virtual void GCStrokeArc(const RxIntRect& rect, int startAngle, int angleSpan) = 0;
  virtual void GCStrokePath(const RxFloatPoint& origin, RxPath* path) = 0;
  virtual void GCStrokeRect(const RxFloatRect& rect, float lineWidth) = 0;
  virtual void GCConcatCTM(const RxTransformationMatrix& matrix) = 0;
  virtual void GCSetCTM(const RxTransformationMatrix& matrix) = 0;
  virtual void GCScale(const RxFloatSize& scale) = 0;
  virtual void GCTranslate(const RxFloatPoint& offset) = 0;
  virtual void GCRotate(float radians) = 0;
  virtual void GCDrawImageBitmap(RxImage* image, const RxFloatRect& destination, const RxFloatRect& source,
                                 RxColorSpace space, RxCompositeOperator op) = 0;
  virtual void GCDrawImagePattern(RxImage* image, const RxFloatRect& destination, const RxFloatRect& tile,
                                  const RxTransformationMatrix& patternTransform, const RxFloatPoint& phase,
                                  RxColorSpace space, RxCompositeOperator op) = 0;
  // count glyph ids and advances; offsets null or count of them.
  virtual void GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count, const uint16_t* glyphs,
                                const float* advances, const RxFloatPoint* offsets) = 0;
  // UTF-8 text; count advances; offsets null or count of them.
  virtual void GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count, const char* text,
                                const float* advances, const RxFloatPoint* offsets) = 0;
  virtual void GCDrawPlatformControl(RxPlatformControlType type, int flags, const RxIntRect& rect) = 0;
  virtual void GCDrawEmbeddedObject(RxEmbeddedObject* object, const RxFloatRect& rect) = 0;
  virtual void GCDrawPepperObject(RxPepperObject*, const RxFloatRect&) {}
  virtual void GCBeginFilterEffect(const RxFloatRect& rect, const std::vector<RxFilterEffect>& effects) = 0;
  virtual void GCEndFilterEffect() = 0;
  // From the current user space into the destination space.
  virtual RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) = 0;

  // Records that the resource was drawn into rect (current user space).
  void AddDynamicRenderInfo(RxDynamicResource* resource, const RxFloatRect& rect);
  void AddDynamicRenderInfo(RxDynamicSubResource* resource, uint32_t index, const RxFloatRect& rect);

  int32_t GetRenderDepth() const { return m_renderDepth; }
  // The budget the offscreen surfaces of this context are charged to: its
  // own (made at first use, with the default limits) until a replay shares
  // another context's.
  const SmartPointer<RxEffectBudget>& GetEffectBudget();
  void SetEffectBudget(SmartPointer<RxEffectBudget> budget);

  // Stored by the trace walk right after BeginRender; read by nobody here.
  uint32_t m_drawInfo[2] = {0, 0};

 protected:
  ~RxRenderContext() override = default;

 private:
  int32_t m_renderDepth = 0;
  DynamicRenderInfoList m_dynamicRenderInfo;
  SmartPointer<RxEffectBudget> m_effectBudget;
};

}  // namespace quorvex
