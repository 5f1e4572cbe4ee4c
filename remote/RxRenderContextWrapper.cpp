/*
 * Stands between callers that hold smart pointers, vectors and strings and a render context that
 * takes raw pointers and counts. Calls made of plain values go straight through to m_context.
 * Calls that carry an object first pass it through Require, and a null one is logged and dropped
 * before the context sees it. The text calls also turn array sizes into the single count the
 * context expects. The forwarding methods use m_context without testing it, so it must be set
 * before the first of them runs. Save, clip, colour and transform state lives in the context, so
 * call order matters there exactly as it does here.
 */
#include "remote/RxRenderContextWrapper.h"

#include "base/PlatformUtil.h"
#include "remote/RxEmbeddedObject.h"
#include "remote/RxFont.h"
#include "remote/RxGraphicsContext.h"
#include "remote/RxImage.h"
#include "remote/RxLogText.h"
#include "remote/RxPath.h"
#include "remote/RxPepperObject.h"
#include "remote/RxRenderLayer.h"
#include "remote/RxRenderNode.h"

namespace quorvex {

// Guards the object argument of a forwarding method: true means go on, false means the null was
// logged and the caller must return at once. The operation name goes into the log line, so a null
// path given to GCFillPath prints "GCFillPath detect NULL args at arg0". The arg0 part is fixed
// text and appears even when, as there, the object is the second parameter.
bool RxRenderContextWrapper::Require(const void* object, const char* operation) const {
  if (object) return true;
  DebugStringPrintf("RxRenderContextWrapper[%p]::%s detect NULL args at arg0", static_cast<const void*>(this),
                    operation);
  return false;
}

// The leave calls name no node, so there is nothing to test here; which node is being left is for
// the context to know from its earlier enter call.
void RxRenderContextWrapper::GCLeaveRenderNode() { m_context->GCLeaveRenderNode(); }

void RxRenderContextWrapper::GCLeaveRenderLayerNode() { m_context->GCLeaveRenderLayerNode(); }

void RxRenderContextWrapper::GCLeaveScrollNode() { m_context->GCLeaveScrollNode(); }

void RxRenderContextWrapper::GCEnterScrollPart(RxScrollNodePart part) { m_context->GCEnterScrollPart(part); }

void RxRenderContextWrapper::GCLeaveScrollPart() { m_context->GCLeaveScrollPart(); }

void RxRenderContextWrapper::GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect, const RxIntPoint& point, bool flag) { m_context->GCClearObjectBackground(objectId, rect, point, flag); }

void RxRenderContextWrapper::GCSave() { m_context->GCSave(); }

void RxRenderContextWrapper::GCRestore() { m_context->GCRestore(); }

void RxRenderContextWrapper::GCBeginTransparencyLayer(float opacity) { m_context->GCBeginTransparencyLayer(opacity); }

void RxRenderContextWrapper::GCEndTransparencyLayer() { m_context->GCEndTransparencyLayer(); }

void RxRenderContextWrapper::GCAddInnerRoundedRectClip(const RxIntRect& rect, int thickness) { m_context->GCAddInnerRoundedRectClip(rect, thickness); }

void RxRenderContextWrapper::GCClearShadow() { m_context->GCClearShadow(); }

void RxRenderContextWrapper::GCClearRect(const RxFloatRect& rect) { m_context->GCClearRect(rect); }

// The context overloads GCClip for rectangles and paths, while this class gives each form its own
// name. The region operation exists only in the rectangle form; the path form, GCClipWithPath,
// takes an origin instead.
void RxRenderContextWrapper::GCClipWithRect(const RxFloatRect& rect, RxRegionOp op) { m_context->GCClip(rect, op); }

// Takes an integer rectangle, unlike GCClipWithRect, because the context's matching GCClipOut
// overload does.
void RxRenderContextWrapper::GCClipOutWithRect(const RxIntRect& rect) { m_context->GCClipOut(rect); }

void RxRenderContextWrapper::GCDrawConvexPolygon(const std::vector<RxFloatPoint>& points, bool antialias) { m_context->GCDrawConvexPolygon(points, antialias); }

void RxRenderContextWrapper::GCDrawEllipse(const RxIntRect& rect) { m_context->GCDrawEllipse(rect); }

void RxRenderContextWrapper::GCFillEllipse(const RxFloatRect& rect) { m_context->GCFillEllipse(rect); }

void RxRenderContextWrapper::GCStrokeEllipse(const RxFloatRect& rect) { m_context->GCStrokeEllipse(rect); }

void RxRenderContextWrapper::GCDrawFocusRing(const std::vector<RxIntRect>& rects, int width, int offset, const RxColor& color) { m_context->GCDrawFocusRing(rects, width, offset, color); }

void RxRenderContextWrapper::GCDrawLine(const RxIntPoint& from, const RxIntPoint& to) { m_context->GCDrawLine(from, to); }

void RxRenderContextWrapper::GCDrawLineForTextChecking(const RxFloatPoint& point, float width, int style) { m_context->GCDrawLineForTextChecking(point, width, style); }

void RxRenderContextWrapper::GCDrawLineForText(const RxFloatPoint& point, float width, bool printing) { m_context->GCDrawLineForText(point, width, printing); }

void RxRenderContextWrapper::GCDrawRect(const RxIntRect& rect) { m_context->GCDrawRect(rect); }

void RxRenderContextWrapper::GCFillRect(const RxFloatRect& rect) { m_context->GCFillRect(rect); }

// Reaches the three-argument GCFillRect, which receives the colour with the call; GCFillRect above
// passes none and leaves the choice to the context's current fill settings.
void RxRenderContextWrapper::GCFillRectWithColor(const RxFloatRect& rect, const RxColor& color, RxColorSpace space) { m_context->GCFillRect(rect, color, space); }

void RxRenderContextWrapper::GCFillRoundedRect(const RxIntRect& rect, const RxIntSize& topLeft, const RxIntSize& topRight,
                                               const RxIntSize& bottomLeft, const RxIntSize& bottomRight, const RxColor& color,
                                               RxColorSpace space) { m_context->GCFillRoundedRect(rect, topLeft, topRight, bottomLeft, bottomRight, color, space); }

void RxRenderContextWrapper::GCSetAlpha(float alpha) { m_context->GCSetAlpha(alpha); }

void RxRenderContextWrapper::GCSetCompositeOperation(RxCompositeOperator op) { m_context->GCSetCompositeOperation(op); }

void RxRenderContextWrapper::GCSetImageInterpolationQuality(RxInterpolationQuality quality) { m_context->GCSetImageInterpolationQuality(quality); }

void RxRenderContextWrapper::GCSetLineCap(RxLineCap cap) { m_context->GCSetLineCap(cap); }

void RxRenderContextWrapper::GCSetLineDash(const std::vector<float>& lengths, float phase) { m_context->GCSetLineDash(lengths, phase); }

void RxRenderContextWrapper::GCSetLineJoin(RxLineJoin join) { m_context->GCSetLineJoin(join); }

void RxRenderContextWrapper::GCSetMiterLimit(float limit) { m_context->GCSetMiterLimit(limit); }

void RxRenderContextWrapper::GCSetFillColor(const RxColor& color, RxColorSpace space) { m_context->GCSetFillColor(color, space); }

void RxRenderContextWrapper::GCSetFillRule(RxWindRule rule) { m_context->GCSetFillRule(rule); }

void RxRenderContextWrapper::GCSetShadow(const RxFloatSize& offset, float blur, const RxColor& color, RxColorSpace space,
                                         bool shadowsIgnoreTransforms) { m_context->GCSetShadow(offset, blur, color, space, shadowsIgnoreTransforms); }

void RxRenderContextWrapper::GCSetStrokeColor(const RxColor& color, RxColorSpace space) { m_context->GCSetStrokeColor(color, space); }

void RxRenderContextWrapper::GCSetStrokeStyle(RxStrokeStyle style) { m_context->GCSetStrokeStyle(style); }

void RxRenderContextWrapper::GCSetStrokeThickness(float thickness) { m_context->GCSetStrokeThickness(thickness); }

void RxRenderContextWrapper::GCSetTextDrawingMode(RxTextDrawingMode mode) { m_context->GCSetTextDrawingMode(mode); }

void RxRenderContextWrapper::GCSetShouldAntialias(bool antialias) { m_context->GCSetShouldAntialias(antialias); }

void RxRenderContextWrapper::GCStrokeArc(const RxIntRect& rect, int startAngle, int angleSpan) { m_context->GCStrokeArc(rect, startAngle, angleSpan); }

void RxRenderContextWrapper::GCStrokeRect(const RxFloatRect& rect, float lineWidth) { m_context->GCStrokeRect(rect, lineWidth); }

void RxRenderContextWrapper::GCConcatCTM(const RxTransformationMatrix& matrix) { m_context->GCConcatCTM(matrix); }

void RxRenderContextWrapper::GCSetCTM(const RxTransformationMatrix& matrix) { m_context->GCSetCTM(matrix); }

void RxRenderContextWrapper::GCScale(const RxFloatSize& scale) { m_context->GCScale(scale); }

void RxRenderContextWrapper::GCTranslate(const RxFloatPoint& offset) { m_context->GCTranslate(offset); }

void RxRenderContextWrapper::GCRotate(float radians) { m_context->GCRotate(radians); }

void RxRenderContextWrapper::GCDrawPlatformControl(RxPlatformControlType type, int flags, const RxIntRect& rect) { m_context->GCDrawPlatformControl(type, flags, rect); }

void RxRenderContextWrapper::GCBeginFilterEffect(const RxFloatRect& rect, const std::vector<RxFilterEffect>& effects) { m_context->GCBeginFilterEffect(rect, effects); }

void RxRenderContextWrapper::GCEndFilterEffect() { m_context->GCEndFilterEffect(); }

// The node arrives as a smart pointer by value, so the parameter itself lasts until the context
// call returns; the context gets only the raw pointer.
void RxRenderContextWrapper::GCEnterRenderNode(SmartPointer<RxRenderNode> node) {
  if (!Require(node.get(), "GCEnterRenderNode")) return;
  m_context->GCEnterRenderNode(node.get());
}

// Takes a raw pointer, unlike the other object calls, so the caller must keep the layer alive for
// the whole call.
void RxRenderContextWrapper::GCEnterRenderLayerNode(RxRenderLayer* layer) {
  if (!Require(layer, "GCEnterRenderLayerNode")) return;
  m_context->GCEnterRenderLayerNode(layer);
}

// A null path leaves the current clip as it was, so whatever is drawn next is limited only by the
// clips already in force. It does not mean an empty clip that hides everything.
void RxRenderContextWrapper::GCClipWithPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path) {
  if (!Require(path.get(), "GCClipWithPath")) return;
  m_context->GCClip(origin, path.get());
}

void RxRenderContextWrapper::GCCanvasClip(const RxFloatPoint& origin, const SmartPointer<RxPath>& path) {
  if (!Require(path.get(), "GCCanvasClip")) return;
  m_context->GCCanvasClip(origin, path.get());
}

void RxRenderContextWrapper::GCClipOutWithPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path) {
  if (!Require(path.get(), "GCClipOutWithPath")) return;
  m_context->GCClipOut(origin, path.get());
}

// Carries an explicit winding rule for this one clip, which GCClipWithPath and GCClipOutWithPath
// do not; GCSetFillRule is a separate call.
void RxRenderContextWrapper::GCClipPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path, RxWindRule rule) {
  if (!Require(path.get(), "GCClipPath")) return;
  m_context->GCClipPath(origin, path.get(), rule);
}

// The context parameter is the graphics context handed over as the clip's image buffer, not the
// target being drawn to, which is m_context.
void RxRenderContextWrapper::GCClipToImageBuffer(const RxFloatRect& rect, const SmartPointer<RxGraphicsContext>& context) {
  if (!Require(context.get(), "GCClipToImageBuffer")) return;
  m_context->GCClipToImageBuffer(rect, context.get());
}

void RxRenderContextWrapper::GCFillPath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path) {
  if (!Require(path.get(), "GCFillPath")) return;
  m_context->GCFillPath(origin, path.get());
}

void RxRenderContextWrapper::GCStrokePath(const RxFloatPoint& origin, const SmartPointer<RxPath>& path) {
  if (!Require(path.get(), "GCStrokePath")) return;
  m_context->GCStrokePath(origin, path.get());
}

// A null gradient does not reset the fill: the context is never called, so its earlier fill
// colour, gradient or pattern stays in use. The other gradient and pattern setters below behave
// the same way.
void RxRenderContextWrapper::GCSetFillGradient(const RxVersionPointerT<RxGradient>& gradient) {
  if (!Require(gradient.Get(), "GCSetFillGradient")) return;
  m_context->GCSetFillGradient(gradient.Get());
}

// Stroke and fill sources are set through separate context calls, so this one must not be merged
// with GCSetFillGradient although the bodies look alike.
void RxRenderContextWrapper::GCSetStrokeGradient(const RxVersionPointerT<RxGradient>& gradient) {
  if (!Require(gradient.Get(), "GCSetStrokeGradient")) return;
  m_context->GCSetStrokeGradient(gradient.Get());
}

void RxRenderContextWrapper::GCSetFillPattern(const RxVersionPointerT<RxPattern>& pattern) {
  if (!Require(pattern.Get(), "GCSetFillPattern")) return;
  m_context->GCSetFillPattern(pattern.Get());
}

void RxRenderContextWrapper::GCSetStrokePattern(const RxVersionPointerT<RxPattern>& pattern) {
  if (!Require(pattern.Get(), "GCSetStrokePattern")) return;
  m_context->GCSetStrokePattern(pattern.Get());
}

// Both rectangles have the same type, so the compiler cannot catch a swap: destination comes
// first, then source.
void RxRenderContextWrapper::GCDrawImageBitmap(const SmartPointer<RxImage>& image, const RxFloatRect& destination,
                                               const RxFloatRect& source, RxColorSpace space, RxCompositeOperator op) {
  if (!Require(image.get(), "GCDrawImageBitmap")) return;
  m_context->GCDrawImageBitmap(image.get(), destination, source, space, op);
}

// Here the second rectangle is the tile rather than a source area, and the pattern transform and
// phase travel with the call instead of being set as context state.
void RxRenderContextWrapper::GCDrawImagePattern(const SmartPointer<RxImage>& image, const RxFloatRect& destination,
                                                const RxFloatRect& tile, const RxTransformationMatrix& patternTransform,
                                                const RxFloatPoint& phase, RxColorSpace space, RxCompositeOperator op) {
  if (!Require(image.get(), "GCDrawImagePattern")) return;
  m_context->GCDrawImagePattern(image.get(), destination, tile, patternTransform, phase, space, op);
}

void RxRenderContextWrapper::GCDrawEmbeddedObject(const SmartPointer<RxEmbeddedObject>& object, const RxFloatRect& rect) {
  if (!Require(object.get(), "GCDrawEmbeddedObject")) return;
  m_context->GCDrawEmbeddedObject(object.get(), rect);
}

// The base context gives this operation an empty body, so a concrete context that does not
// override it draws nothing even for a valid object.
void RxRenderContextWrapper::GCDrawPepperObject(const SmartPointer<RxPepperObject>& object, const RxFloatRect& rect) {
  if (!Require(object.get(), "GCDrawPepperObject")) return;
  m_context->GCDrawPepperObject(object.get(), rect);
}

// Combines two steps: the offset that came with the call is stored on the node, then the node is
// entered. The context call has no offset parameter, so the node is the only way the value gets
// there.
void RxRenderContextWrapper::GCEnterScrollNode(const RxVersionPointerT<RxScrollNode>& node,
                                               const RxIntSize& remoteScrollOffset) {
  if (!Require(node.Get(), "GCEnterScrollNode")) return;
  // Must follow the null test, since it dereferences the node, and precede the enter call, or the
  // context would enter with the node's previous offset.
  node.Get()->SetRemoteScrollOffset(remoteScrollOffset);
  m_context->GCEnterScrollNode(node.Get());
}

// Draws by glyph id, with one advance per glyph. The font is tested before the lengths, so a call
// with a null font and unequal arrays logs only the null.
void RxRenderContextWrapper::GCDrawTextGlyphsWithAdvances(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                          const std::vector<uint16_t>& glyphs,
                                                          const std::vector<float>& advances) {
  if (!Require(font.get(), "GCDrawTextGlyphsWithAdvances")) return;
  // The context receives one count for both arrays. With 5 glyphs and 3 advances it would be told
  // 5 and could read two advances past the end, so the whole run is dropped instead.
  if (glyphs.size() != advances.size()) {
    // The sizes are cast because %u expects an unsigned int, while size_t is wider on 64-bit
    // builds.
    DebugStringPrintf("RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvances glyphs len (%u) not match advances len (%u)",
                      static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()),
                      static_cast<unsigned>(advances.size()));
    return;
  }
  // A null offsets pointer is the context's agreed form for a run without offsets.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(glyphs.size()), glyphs.data(), advances.data(),
                              nullptr);
}

// Same as GCDrawTextGlyphsWithAdvances, plus one offset per glyph; all three arrays must agree in
// length before anything is drawn.
void RxRenderContextWrapper::GCDrawTextGlyphsWithAdvancesAndOffsets(const SmartPointer<RxFont>& font,
                                                                    const RxFloatPoint& origin,
                                                                    const std::vector<uint16_t>& glyphs,
                                                                    const std::vector<float>& advances,
                                                                    const std::vector<RxFloatPoint>& offsets) {
  if (!Require(font.get(), "GCDrawTextGlyphsWithAdvancesAndOffsets")) return;
  if (glyphs.size() != advances.size()) {
    DebugStringPrintf(
        "RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (%u) not match advances len (%u)",
        static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()), static_cast<unsigned>(advances.size()));
    return;
  }
  // Glyphs already equal advances here, so this one comparison ties all three lengths together. An
  // empty offsets vector with a non-empty run is rejected too; callers without offsets use the
  // other method.
  if (glyphs.size() != offsets.size()) {
    DebugStringPrintf(
        "RxRenderContextWrapper[%p]::GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (%u) not match offsets len (%u)",
        static_cast<const void*>(this), static_cast<unsigned>(glyphs.size()), static_cast<unsigned>(offsets.size()));
    return;
  }
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(glyphs.size()), glyphs.data(), advances.data(),
                              offsets.data());
}

// Passes UTF-8 text in place of glyph ids; the const char pointer selects that overload of
// GCDrawTextGlyphs.
void RxRenderContextWrapper::GCDrawTextGlyphsFallbackWithAdvances(const SmartPointer<RxFont>& font,
                                                                  const RxFloatPoint& origin, const std::string& text,
                                                                  const std::vector<float>& advances) {
  if (!Require(font.get(), "GCDrawTextGlyphsFallbackWithAdvances")) return;
  // The count is the number of advances, not of bytes. The text "aé" takes 3 bytes in UTF-8, but
  // with two advances the count passed is 2.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(advances.size()), text.c_str(), advances.data(),
                              nullptr);
}

void RxRenderContextWrapper::GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(const SmartPointer<RxFont>& font,
                                                                            const RxFloatPoint& origin,
                                                                            const std::string& text,
                                                                            const std::vector<float>& advances,
                                                                            const std::vector<RxFloatPoint>& offsets) {
  if (!Require(font.get(), "GCDrawTextGlyphsFallbackWithAdvancesAndOffsets")) return;
  // Only the two counted arrays are compared, as the text's byte length need not equal either. A
  // mismatch here returns without a log line.
  if (advances.size() != offsets.size()) return;
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(advances.size()), text.c_str(), advances.data(),
                              offsets.data());
}

// Takes ids, advances and offsets from one run object, so there is a single count and no lengths
// to compare. It relies on the run holding GetCount entries in each array it returns.
void RxRenderContextWrapper::GCDrawTextGlyphRun(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                const RxGlyphRun& run) {
  // The name is picked by whether the run has offsets, so a null font logs the same operation name
  // as the matching vector-based method.
  if (!Require(font.get(), run.HasOffsets() ? "GCDrawTextGlyphsWithAdvancesAndOffsets" : "GCDrawTextGlyphsWithAdvances")) {
    return;
  }
  // One call covers both cases: GetOffsets must return null or GetCount entries, which is what the
  // context accepts.
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(run.GetCount()), run.GetGlyphs(), run.GetAdvances(),
                              run.GetOffsets());
}

// The text replaces the run's glyph ids, which are not read here; the run supplies just the count,
// advances and offsets.
void RxRenderContextWrapper::GCDrawTextGlyphRunFallback(const SmartPointer<RxFont>& font, const RxFloatPoint& origin,
                                                        const std::string& text, const RxGlyphRun& run) {
  if (!Require(font.get(), run.HasOffsets() ? "GCDrawTextGlyphsFallbackWithAdvancesAndOffsets"
                                            : "GCDrawTextGlyphsFallbackWithAdvances")) {
    return;
  }
  m_context->GCDrawTextGlyphs(font.get(), origin, static_cast<int>(run.GetCount()), text.c_str(), run.GetAdvances(),
                              run.GetOffsets());
}

// Writes caller text to the debug log and never touches m_context, so it has no effect on the
// drawing.
void RxRenderContextWrapper::GCDebug(const std::string& text) {
  // The text is escaped first and passed as a %s argument, so percent signs in it are printed
  // rather than read as format codes.
  DebugStringPrintf("RxRenderContextWrapper::%s[%p] %s", "GCDebug", static_cast<const void*>(this),
                    RxEscapeLogText(text).c_str());
}

}  // namespace quorvex
