/*
 * Turns each render context operation into one entry of a list that a test can inspect afterwards.
 * The overrides pass a fixed name, and where they have them an object pointer, text offsets and a
 * count, to Record, which appends to the public call list. The list is therefore in call order,
 * with nesting visible as matching Enter and Leave entries. The offsets are the other public
 * state: they affect only the rectangle mapping, never what is recorded. Geometry, colours and
 * other plain values are not kept.
 */
#pragma once

#include <string>
#include <vector>

#include "remote/RxRenderContext.h"

namespace quorvex {

// A render context that draws nothing and records every operation it is
// given: its name, the object argument (when it has one), a second pointer
// (the offsets of the text operations) and a count. Its destination space is
// its user space moved by (offsetX, offsetY).
//
// Threads: one drawing thread at a time. Ownership: reference counted like
// every render context.
class RecordingRenderContext : public RxRenderContext {
 public:
  // One recorded operation. It is an aggregate filled by position in Record, so reordering or
  // inserting fields means changing Record as well.
  struct Call {
    // The method name, with ":glyphs" or ":text" added for the two text forms. Other overloads
    // share a plain name, so both GCFillRect forms look the same here.
    std::string name;
    // An address to compare, not a reference: nothing here keeps the object alive, so it may
    // dangle by the time the test looks at it. Null means either that the operation records no
    // object or that it was given null.
    const void* object = nullptr;
    // Set by the text operations alone. Only the address of the offsets array is kept, not its
    // contents, so compare it with the caller's pointer rather than reading through it later.
    const void* extra = nullptr;
    // The count passed to a text operation; it stays 0 for the other operations.
    int count = 0;
  };

  // Builds a new list on each call, keeping order and duplicates, so a test can compare a whole
  // sequence at once: a save, a fill and a restore give {"GCSave", "GCFillRect", "GCRestore"}.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& call : calls) names.push_back(call.name);
    return names;
  }

  // Grows by one entry per operation and is never emptied here; a test that checks several phases
  // can clear it between them.
  std::vector<Call> calls;
  // Set by the test before replaying. Recorded transforms do not change these two values.
  float offsetX = 0;
  float offsetY = 0;

  void GCEnterRenderNode(RxRenderNode* node) override { Record("GCEnterRenderNode", node); }
  void GCLeaveRenderNode() override { Record("GCLeaveRenderNode"); }
  void GCEnterRenderLayerNode(RxRenderLayer* layer) override { Record("GCEnterRenderLayerNode", layer); }
  void GCLeaveRenderLayerNode() override { Record("GCLeaveRenderLayerNode"); }
  void GCEnterScrollNode(RxScrollNode* node) override { Record("GCEnterScrollNode", node); }
  void GCLeaveScrollNode() override { Record("GCLeaveScrollNode"); }
  // The scroll part itself is not recorded, so entries for different parts can be told apart only
  // by their order.
  void GCEnterScrollPart(RxScrollNodePart) override { Record("GCEnterScrollPart"); }
  void GCLeaveScrollPart() override { Record("GCLeaveScrollPart"); }
  void GCClearObjectBackground(uint32_t, const RxFloatRect&, const RxIntPoint&, bool) override { Record("GCClearObjectBackground"); }
  void GCSave() override { Record("GCSave"); }
  void GCRestore() override { Record("GCRestore"); }
  void GCBeginTransparencyLayer(float) override { Record("GCBeginTransparencyLayer"); }
  void GCEndTransparencyLayer() override { Record("GCEndTransparencyLayer"); }
  void GCAddInnerRoundedRectClip(const RxIntRect&, int) override { Record("GCAddInnerRoundedRectClip"); }
  void GCClearShadow() override { Record("GCClearShadow"); }
  void GCClearRect(const RxFloatRect&) override { Record("GCClearRect"); }
  // The rectangle form leaves the object null while the path form below stores its path, which
  // tells the two apart unless that path was null.
  void GCClip(const RxFloatRect&, RxRegionOp) override { Record("GCClip"); }
  void GCClip(const RxFloatPoint&, RxPath* path) override { Record("GCClip", path); }
  void GCCanvasClip(const RxFloatPoint&, RxPath* path) override { Record("GCCanvasClip", path); }
  void GCClipOut(const RxIntRect&) override { Record("GCClipOut"); }
  void GCClipOut(const RxFloatPoint&, RxPath* path) override { Record("GCClipOut", path); }
  void GCClipPath(const RxFloatPoint&, RxPath* path, RxWindRule) override { Record("GCClipPath", path); }
  void GCClipToImageBuffer(const RxFloatRect&, RxGraphicsContext* context) override { Record("GCClipToImageBuffer", context); }
  void GCDrawConvexPolygon(const std::vector<RxFloatPoint>&, bool) override { Record("GCDrawConvexPolygon"); }
  void GCDrawEllipse(const RxIntRect&) override { Record("GCDrawEllipse"); }
  void GCFillEllipse(const RxFloatRect&) override { Record("GCFillEllipse"); }
  void GCStrokeEllipse(const RxFloatRect&) override { Record("GCStrokeEllipse"); }
  void GCDrawFocusRing(const std::vector<RxIntRect>&, int, int, const RxColor&) override { Record("GCDrawFocusRing"); }
  void GCDrawLine(const RxIntPoint&, const RxIntPoint&) override { Record("GCDrawLine"); }
  void GCDrawLineForTextChecking(const RxFloatPoint&, float, int) override { Record("GCDrawLineForTextChecking"); }
  void GCDrawLineForText(const RxFloatPoint&, float, bool) override { Record("GCDrawLineForText"); }
  void GCDrawRect(const RxIntRect&) override { Record("GCDrawRect"); }
  void GCFillPath(const RxFloatPoint&, RxPath* path) override { Record("GCFillPath", path); }
  void GCFillRect(const RxFloatRect&) override { Record("GCFillRect"); }
  void GCFillRect(const RxFloatRect&, const RxColor&, RxColorSpace) override { Record("GCFillRect"); }
  void GCFillRoundedRect(const RxIntRect&, const RxIntSize&, const RxIntSize&, const RxIntSize&, const RxIntSize&, const RxColor&, RxColorSpace) override { Record("GCFillRoundedRect"); }
  void GCSetAlpha(float) override { Record("GCSetAlpha"); }
  void GCSetCompositeOperation(RxCompositeOperator) override { Record("GCSetCompositeOperation"); }
  void GCSetImageInterpolationQuality(RxInterpolationQuality) override { Record("GCSetImageInterpolationQuality"); }
  void GCSetLineCap(RxLineCap) override { Record("GCSetLineCap"); }
  void GCSetLineDash(const std::vector<float>&, float) override { Record("GCSetLineDash"); }
  void GCSetLineJoin(RxLineJoin) override { Record("GCSetLineJoin"); }
  void GCSetMiterLimit(float) override { Record("GCSetMiterLimit"); }
  void GCSetFillColor(const RxColor&, RxColorSpace) override { Record("GCSetFillColor"); }
  void GCSetFillGradient(RxGradient* gradient) override { Record("GCSetFillGradient", gradient); }
  void GCSetFillPattern(RxPattern* pattern) override { Record("GCSetFillPattern", pattern); }
  void GCSetFillRule(RxWindRule) override { Record("GCSetFillRule"); }
  void GCSetShadow(const RxFloatSize&, float, const RxColor&, RxColorSpace, bool) override { Record("GCSetShadow"); }
  void GCSetStrokeColor(const RxColor&, RxColorSpace) override { Record("GCSetStrokeColor"); }
  void GCSetStrokeStyle(RxStrokeStyle) override { Record("GCSetStrokeStyle"); }
  void GCSetStrokeThickness(float) override { Record("GCSetStrokeThickness"); }
  void GCSetStrokeGradient(RxGradient* gradient) override { Record("GCSetStrokeGradient", gradient); }
  void GCSetStrokePattern(RxPattern* pattern) override { Record("GCSetStrokePattern", pattern); }
  void GCSetTextDrawingMode(RxTextDrawingMode) override { Record("GCSetTextDrawingMode"); }
  void GCSetShouldAntialias(bool) override { Record("GCSetShouldAntialias"); }
  void GCStrokeArc(const RxIntRect&, int, int) override { Record("GCStrokeArc"); }
  void GCStrokePath(const RxFloatPoint&, RxPath* path) override { Record("GCStrokePath", path); }
  void GCStrokeRect(const RxFloatRect&, float) override { Record("GCStrokeRect"); }
  // Transforms are only noted, not applied: after GCTranslate by (5, 5),
  // SourceRectToDestinationRect still uses offsetX and offsetY alone.
  void GCConcatCTM(const RxTransformationMatrix&) override { Record("GCConcatCTM"); }
  void GCSetCTM(const RxTransformationMatrix&) override { Record("GCSetCTM"); }
  void GCScale(const RxFloatSize&) override { Record("GCScale"); }
  void GCTranslate(const RxFloatPoint&) override { Record("GCTranslate"); }
  void GCRotate(float) override { Record("GCRotate"); }
  void GCDrawImageBitmap(RxImage* image, const RxFloatRect&, const RxFloatRect&, RxColorSpace, RxCompositeOperator) override { Record("GCDrawImageBitmap", image); }
  void GCDrawImagePattern(RxImage* image, const RxFloatRect&, const RxFloatRect&, const RxTransformationMatrix&, const RxFloatPoint&, RxColorSpace, RxCompositeOperator) override { Record("GCDrawImagePattern", image); }
  // Both text forms store the font as the object, the offsets pointer as the extra one, and the
  // count. The characters or glyphs, advances and position are dropped. The name's suffix shows
  // which overload the caller chose.
  void GCDrawTextGlyphs(RxFont* font, const RxFloatPoint&, int count, const uint16_t*, const float*,
                        const RxFloatPoint* offsets) override {
    Record("GCDrawTextGlyphs:glyphs", font, offsets, count);
  }
  void GCDrawTextGlyphs(RxFont* font, const RxFloatPoint&, int count, const char*, const float*,
                        const RxFloatPoint* offsets) override {
    Record("GCDrawTextGlyphs:text", font, offsets, count);
  }
  void GCDrawPlatformControl(RxPlatformControlType, int, const RxIntRect&) override { Record("GCDrawPlatformControl"); }
  void GCDrawEmbeddedObject(RxEmbeddedObject* object, const RxFloatRect&) override { Record("GCDrawEmbeddedObject", object); }
  void GCDrawPepperObject(RxPepperObject* object, const RxFloatRect&) override { Record("GCDrawPepperObject", object); }
  void GCBeginFilterEffect(const RxFloatRect&, const std::vector<RxFilterEffect>&) override { Record("GCBeginFilterEffect"); }
  void GCEndFilterEffect() override { Record("GCEndFilterEffect"); }
  // Moves the origin and keeps the size: with offsets (5, -3), the rectangle (10, 20, 30, 40)
  // becomes (15, 17, 30, 40). The query itself is not recorded, so it adds no entry to a compared
  // sequence.
  RxFloatRect SourceRectToDestinationRect(const RxFloatRect& rect) override { return RxFloatRect(rect.x + offsetX, rect.y + offsetY, rect.width, rect.height); }

 protected:
  // Protected, so a test cannot declare the context as a local variable or delete it; it must hold
  // a reference, and read the calls before letting that go.
  ~RecordingRenderContext() override = default;

 private:
  // The single place where entries are added. The defaults let an operation without an object pass
  // its name alone. The name must not be null, since it is copied into a std::string.
  void Record(const char* name, const void* object = nullptr, const void* extra = nullptr, int count = 0) {
    calls.push_back(Call{name, object, extra, count});
  }
};

}  // namespace quorvex
