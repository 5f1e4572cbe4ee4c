/*
 * Gives a replayed command one GC call per drawing operation, so the command can keep counted
 * pointers, versioned pointers and vectors while the render context behind it receives plain
 * arguments. The calls are of three kinds: changes of state such as clip, colour and matrix, draws
 * made under the state then in force, and enter/leave or begin/end pairs around other calls. The
 * order of the trace therefore has to be kept. The GC calls return nothing, so a command does not
 * learn that its call was dropped, and later ones run on the state as it stood.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/SmartPointer.h"
#include "remote/RxGlyphRun.h"
#include "remote/RxGradient.h"
#include "remote/RxPattern.h"
#include "remote/RxRenderContext.h"
#include "remote/RxScrollNode.h"
#include "remote/RxVersionObject.h"

namespace quorvex {

// The adaptor parsed render commands call: turns a command's stored
// arguments into the interface's plain ones, drops calls whose required
// object is missing (logging the operation's name), checks glyph array
// lengths, and forwards.
//
// Threads: the drawing thread replaying the trace. Ownership: lives on the
// stack for one command and owns nothing; the render context outlives it.
class RxRenderContextWrapper {
 public:
  // Keeps the pointer without taking a reference or testing it for null, so the caller has to pass
  // a context that stays alive as long as the wrapper.
  explicit RxRenderContextWrapper(RxRenderContext* context) : m_context(context) {}

  RxRenderContext* GetContext() const { return m_context; }

  // The node is taken by value, so the call holds a reference of its own while it runs.
  void GCEnterRenderNode(SmartPointer<RxRenderNode> node);
  void GCLeaveRenderNode();
  // A raw pointer, unlike the render node above: the caller has to keep the layer alive during the
  // call.
  void GCEnterRenderLayerNode(RxRenderLayer* layer);
  void GCLeaveRenderLayerNode();
  // Stores the remote scroll offset on the node, then enters it.
  void GCEnterScrollNode(const RxVersionPointerT<RxScrollNode>& node, const RxIntSize& remoteScrollOffset);
  // Names no node, so it can only close the scroll node entered last; enters and leaves have to
  // nest.
  void GCLeaveScrollNode();
  void GCEnterScrollPart(RxScrollNodePart part);
  void GCLeaveScrollPart();
  // The object is named by id, so there is no pointer to test. RxRenderTrace separately records,
  // by object id, the position that a command of this kind may carry.
  void GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect, const RxIntPoint& point, bool flag);
  void GCSave();
  void GCRestore();
  void GCBeginTransparencyLayer(float opacity);
  void GCEndTransparencyLayer();
  void GCAddInnerRoundedRectClip(const RxIntRect& rect, int thickness);
  void GCClearShadow();
  void GCClearRect(const RxFloatRect& rect);
  void GCClipWithRect(const RxFloatRect& rect, RxRegionOp op);
  // When a null path makes this call drop, the clip stays as it was and later draws are not
  // narrowed.
  void GCClipWithPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path);
  void GCCanvasClip(const RxFloatPoint& origin, const SmartPointer<RxPath>& path);
  void GCClipOutWithRect(const RxIntRect& rect);
  void GCClipOutWithPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path);
  void GCClipPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path, RxWindRule rule);
  void GCClipToImageBuffer(const RxFloatRect& rect, const SmartPointer<RxGraphicsContext>& context);
  void GCDrawConvexPolygon(const std::vector<RxFloatPoint>& points, bool antialias);
  void GCDrawEllipse(const RxIntRect& rect);
  void GCFillEllipse(const RxFloatRect& rect);
  void GCStrokeEllipse(const RxFloatRect& rect);
  void GCDrawFocusRing(const std::vector<RxIntRect>& rects, int width, int offset, const RxColor& color);
  void GCDrawLine(const RxIntPoint& from, const RxIntPoint& to);
  void GCDrawLineForTextChecking(const RxFloatPoint& point, float width, int style);
  void GCDrawLineForText(const RxFloatPoint& point, float width, bool printing);
  void GCDrawRect(const RxIntRect& rect);
  void GCFillPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path);
  void GCFillRect(const RxFloatRect& rect);
  void GCFillRectWithColor(const RxFloatRect& rect, const RxColor& color, RxColorSpace space);
  // The corner sizes run topLeft, topRight, bottomLeft, bottomRight, not round the rectangle, and
  // share one type, so swapping the last two still compiles.
  void GCFillRoundedRect(const RxIntRect& rect, const RxIntSize& topLeft, const RxIntSize& topRight,
                         const RxIntSize& bottomLeft, const RxIntSize& bottomRight, const RxColor& color,
                         RxColorSpace space);
  void GCSetAlpha(float alpha);
  void GCSetCompositeOperation(RxCompositeOperator op);
  void GCSetImageInterpolationQuality(RxInterpolationQuality quality);
  void GCSetLineCap(RxLineCap cap);
  void GCSetLineDash(const std::vector<float>& lengths, float phase);
  void GCSetLineJoin(RxLineJoin join);
  void GCSetMiterLimit(float limit);
  void GCSetFillColor(const RxColor& color, RxColorSpace space);
  // Comes as a versioned pointer, as scroll nodes and patterns do. A dropped call leaves the
  // previous fill in force for the draws that follow.
  void GCSetFillGradient(const RxVersionPointerT<RxGradient>& gradient);
  void GCSetFillPattern(const RxVersionPointerT<RxPattern>& pattern);
  void GCSetFillRule(RxWindRule rule);
  void GCSetShadow(const RxFloatSize& offset, float blur, const RxColor& color, RxColorSpace space,
                   bool shadowsIgnoreTransforms);
  void GCSetStrokeColor(const RxColor& color, RxColorSpace space);
  void GCSetStrokeStyle(RxStrokeStyle style);
  void GCSetStrokeThickness(float thickness);
  void GCSetStrokeGradient(const RxVersionPointerT<RxGradient>& gradient);
  void GCSetStrokePattern(const RxVersionPointerT<RxPattern>& pattern);
  void GCSetTextDrawingMode(RxTextDrawingMode mode);
  void GCSetShouldAntialias(bool antialias);
  void GCStrokeArc(const RxIntRect& rect, int startAngle, int angleSpan);
  void GCStrokePath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path);
  void GCStrokeRect(const RxFloatRect& rect, float lineWidth);
  void GCConcatCTM(const RxTransformationMatrix& matrix);
  void GCSetCTM(const RxTransformationMatrix& matrix);
  void GCScale(const RxFloatSize& scale);
  void GCTranslate(const RxFloatPoint& offset);
  void GCRotate(float radians);
  // Destination comes before source; both are RxFloatRect, so the compiler does not notice a swap.
  void GCDrawImageBitmap(const SmartPointer<RxImage>& image, const RxFloatRect& destination,
                         const RxFloatRect& source, RxColorSpace space, RxCompositeOperator op);
  void GCDrawImagePattern(const SmartPointer<RxImage>& image, const RxFloatRect& destination,
                          const RxFloatRect& tile, const RxTransformationMatrix& patternTransform,
                          const RxFloatPoint& phase, RxColorSpace space, RxCompositeOperator op);
  // Glyphs and advances arrive as separate arrays, yet RxTextDrawing::GlyphRun has a single count
  // for both. With 5 glyphs and 4 advances, a loop over the glyphs would read past the end of the
  // advances, hence the length check.
  void GCDrawTextGlyphsWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                    const std::vector<uint16_t>& glyphs, const std::vector<float>& advances);
  void GCDrawTextGlyphsWithAdvancesAndOffsets(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                              const std::vector<uint16_t>& glyphs,
                                              const std::vector<float>& advances,
                                              const std::vector<RxFloatPoint>& offsets);
  // Here the advances go with characters, not glyph ids, as in RxTextDrawing::DrawFallbackText.
  void GCDrawTextGlyphsFallbackWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                            const std::string& text, const std::vector<float>& advances);
  void GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                      const std::string& text, const std::vector<float>& advances,
                                                      const std::vector<RxFloatPoint>& offsets);
  // The same draws over a parsed run, whose arrays always agree in length:
  // glyph ids when the run has them, else the text; offsets when it has them.
  void GCDrawTextGlyphRun(const SmartPointer<RxFont>& font, const RxFloatPoint& origin, const RxGlyphRun& run);
  void GCDrawTextGlyphRunFallback(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                  const std::string& text, const RxGlyphRun& run);
  void GCDrawPlatformControl(RxPlatformControlType type, int flags, const RxIntRect& rect);
  void GCDrawEmbeddedObject(const SmartPointer<RxEmbeddedObject>& object, const RxFloatRect& rect);
  void GCDrawPepperObject(const SmartPointer<RxPepperObject>& object, const RxFloatRect& rect);
  // Logs the server's debug text (escaped, capped); draws nothing.
  void GCDebug(const std::string& text);
  void GCBeginFilterEffect(const RxFloatRect& rect, const std::vector<RxFilterEffect>& effects);
  void GCEndFilterEffect();

 private:
  // False (and the line logged) when object is null.
  bool Require(const void* object, const char* operation) const;

  // Borrowed and set only by the constructor; copies of the wrapper share it.
  RxRenderContext* m_context;
};

}  // namespace quorvex
