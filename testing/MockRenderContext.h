/*
 * Records drawing calls instead of performing them, so that a test can set expectations on what
 * reaches a render context and with which arguments. A test sets its expectations first, then
 * hands the object to the code under test through the base interface; GoogleMock matches each call
 * as it arrives and checks for missing ones when the mock is destroyed. The override qualifier on
 * the methods turns a changed base signature into a compile error. The printing functions that
 * follow serve the failure path: GoogleMock calls them to show the arguments of a call that did
 * not match.
 */
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "remote/RxRenderContext.h"

namespace quorvex {

// A render context whose every drawing operation is a GoogleMock method, so
// that a test can require exactly the calls (and arguments) a replay makes.
// Use it as ::testing::StrictMock<MockRenderContext> to fail on any other
// call.
//
// Threads: the test's thread. Ownership: reference counted like every
// render context.
class MockRenderContext : public RxRenderContext {
 public:
  // Expectations are unordered by default, so a test that must see an Enter before its Leave has
  // to use InSequence or After. RxRenderNode* and the other pointer parameters match by address;
  // comparing what they point to takes Pointee or a custom matcher.
  MOCK_METHOD(void, GCEnterRenderNode, (RxRenderNode*), (override));
  MOCK_METHOD(void, GCLeaveRenderNode, (), (override));
  MOCK_METHOD(void, GCEnterRenderLayerNode, (RxRenderLayer*), (override));
  MOCK_METHOD(void, GCLeaveRenderLayerNode, (), (override));
  MOCK_METHOD(void, GCEnterScrollNode, (RxScrollNode*), (override));
  MOCK_METHOD(void, GCLeaveScrollNode, (), (override));
  MOCK_METHOD(void, GCEnterScrollPart, (RxScrollNodePart), (override));
  MOCK_METHOD(void, GCLeaveScrollPart, (), (override));
  MOCK_METHOD(void, GCClearObjectBackground, (uint32_t, const RxFloatRect&, const RxIntPoint&, bool), (override));
  // No stack is kept: a GCSave without a GCRestore is noticed only through the call counts the
  // test expects.
  MOCK_METHOD(void, GCSave, (), (override));
  MOCK_METHOD(void, GCRestore, (), (override));
  MOCK_METHOD(void, GCBeginTransparencyLayer, (float), (override));
  MOCK_METHOD(void, GCEndTransparencyLayer, (), (override));
  MOCK_METHOD(void, GCAddInnerRoundedRectClip, (const RxIntRect&, int), (override));
  MOCK_METHOD(void, GCClearShadow, (), (override));
  MOCK_METHOD(void, GCClearRect, (const RxFloatRect&), (override));
  // Both GCClip overloads take two arguments, so two bare wildcards are ambiguous and do not
  // compile. A typed matcher such as An<RxPath*>() picks one. The GCClipOut and GCFillRect
  // overloads differ in argument count, so wildcards work there.
  MOCK_METHOD(void, GCClip, (const RxFloatRect&, RxRegionOp), (override));
  MOCK_METHOD(void, GCClip, (const RxFloatPoint&, RxPath*), (override));
  MOCK_METHOD(void, GCCanvasClip, (const RxFloatPoint&, RxPath*), (override));
  MOCK_METHOD(void, GCClipOut, (const RxIntRect&), (override));
  MOCK_METHOD(void, GCClipOut, (const RxFloatPoint&, RxPath*), (override));
  MOCK_METHOD(void, GCClipPath, (const RxFloatPoint&, RxPath*, RxWindRule), (override));
  MOCK_METHOD(void, GCClipToImageBuffer, (const RxFloatRect&, RxGraphicsContext*), (override));
  MOCK_METHOD(void, GCDrawConvexPolygon, (const std::vector<RxFloatPoint>&, bool), (override));
  MOCK_METHOD(void, GCDrawEllipse, (const RxIntRect&), (override));
  MOCK_METHOD(void, GCFillEllipse, (const RxFloatRect&), (override));
  MOCK_METHOD(void, GCStrokeEllipse, (const RxFloatRect&), (override));
  MOCK_METHOD(void, GCDrawFocusRing, (const std::vector<RxIntRect>&, int, int, const RxColor&), (override));
  MOCK_METHOD(void, GCDrawLine, (const RxIntPoint&, const RxIntPoint&), (override));
  MOCK_METHOD(void, GCDrawLineForTextChecking, (const RxFloatPoint&, float, int), (override));
  MOCK_METHOD(void, GCDrawLineForText, (const RxFloatPoint&, float, bool), (override));
  MOCK_METHOD(void, GCDrawRect, (const RxIntRect&), (override));
  MOCK_METHOD(void, GCFillPath, (const RxFloatPoint&, RxPath*), (override));
  MOCK_METHOD(void, GCFillRect, (const RxFloatRect&), (override));
  MOCK_METHOD(void, GCFillRect, (const RxFloatRect&, const RxColor&, RxColorSpace), (override));
  MOCK_METHOD(void, GCFillRoundedRect,
              (const RxIntRect&, const RxIntSize&, const RxIntSize&, const RxIntSize&, const RxIntSize&,
               const RxColor&, RxColorSpace),
              (override));
  MOCK_METHOD(void, GCSetAlpha, (float), (override));
  MOCK_METHOD(void, GCSetCompositeOperation, (RxCompositeOperator), (override));
  MOCK_METHOD(void, GCSetImageInterpolationQuality, (RxInterpolationQuality), (override));
  MOCK_METHOD(void, GCSetLineCap, (RxLineCap), (override));
  MOCK_METHOD(void, GCSetLineDash, (const std::vector<float>&, float), (override));
  MOCK_METHOD(void, GCSetLineJoin, (RxLineJoin), (override));
  MOCK_METHOD(void, GCSetMiterLimit, (float), (override));
  MOCK_METHOD(void, GCSetFillColor, (const RxColor&, RxColorSpace), (override));
  MOCK_METHOD(void, GCSetFillGradient, (RxGradient*), (override));
  MOCK_METHOD(void, GCSetFillPattern, (RxPattern*), (override));
  MOCK_METHOD(void, GCSetFillRule, (RxWindRule), (override));
  MOCK_METHOD(void, GCSetShadow, (const RxFloatSize&, float, const RxColor&, RxColorSpace, bool), (override));
  MOCK_METHOD(void, GCSetStrokeColor, (const RxColor&, RxColorSpace), (override));
  MOCK_METHOD(void, GCSetStrokeStyle, (RxStrokeStyle), (override));
  MOCK_METHOD(void, GCSetStrokeThickness, (float), (override));
  MOCK_METHOD(void, GCSetStrokeGradient, (RxGradient*), (override));
  MOCK_METHOD(void, GCSetStrokePattern, (RxPattern*), (override));
  MOCK_METHOD(void, GCSetTextDrawingMode, (RxTextDrawingMode), (override));
  MOCK_METHOD(void, GCSetShouldAntialias, (bool), (override));
  MOCK_METHOD(void, GCStrokeArc, (const RxIntRect&, int, int), (override));
  MOCK_METHOD(void, GCStrokePath, (const RxFloatPoint&, RxPath*), (override));
  MOCK_METHOD(void, GCStrokeRect, (const RxFloatRect&, float), (override));
  MOCK_METHOD(void, GCConcatCTM, (const RxTransformationMatrix&), (override));
  MOCK_METHOD(void, GCSetCTM, (const RxTransformationMatrix&), (override));
  MOCK_METHOD(void, GCScale, (const RxFloatSize&), (override));
  MOCK_METHOD(void, GCTranslate, (const RxFloatPoint&), (override));
  MOCK_METHOD(void, GCRotate, (float), (override));
  MOCK_METHOD(void, GCDrawImageBitmap,
              (RxImage*, const RxFloatRect&, const RxFloatRect&, RxColorSpace, RxCompositeOperator), (override));
  MOCK_METHOD(void, GCDrawImagePattern,
              (RxImage*, const RxFloatRect&, const RxFloatRect&, const RxTransformationMatrix&, const RxFloatPoint&,
               RxColorSpace, RxCompositeOperator),
              (override));
  // The two glyph overloads differ only in the fourth parameter, uint16_t or char elements. An
  // expectation with a wildcard or nullptr there is ambiguous and needs a typed matcher, for
  // example An<const uint16_t*>().
  MOCK_METHOD(void, GCDrawTextGlyphs,
              (RxFont*, const RxFloatPoint&, int, const uint16_t*, const float*, const RxFloatPoint*), (override));
  MOCK_METHOD(void, GCDrawTextGlyphs,
              (RxFont*, const RxFloatPoint&, int, const char*, const float*, const RxFloatPoint*), (override));
  MOCK_METHOD(void, GCDrawPlatformControl, (RxPlatformControlType, int, const RxIntRect&), (override));
  MOCK_METHOD(void, GCDrawEmbeddedObject, (RxEmbeddedObject*, const RxFloatRect&), (override));
  MOCK_METHOD(void, GCDrawPepperObject, (RxPepperObject*, const RxFloatRect&), (override));
  MOCK_METHOD(void, GCBeginFilterEffect, (const RxFloatRect&, const std::vector<RxFilterEffect>&), (override));
  MOCK_METHOD(void, GCEndFilterEffect, (), (override));
  // Unlike the drawing methods this one returns a value. Without an action the caller gets a
  // default-constructed RxFloatRect, so a test whose replay depends on the mapping must supply one
  // with WillOnce or WillRepeatedly. Under StrictMock an ON_CALL alone is not enough, since the
  // call still counts as unexpected.
  MOCK_METHOD(RxFloatRect, SourceRectToDestinationRect, (const RxFloatRect&), (override));

 protected:
  // Protected, so a plain MockRenderContext can be neither a local variable nor deleted directly.
  // StrictMock derives from the class and can therefore still destroy it.
  ~MockRenderContext() override = default;
};

// Readable failure messages for the value types.
inline void PrintTo(const RxIntPoint& v, std::ostream* os) { *os << "IntPoint(" << v.x << ", " << v.y << ")"; }
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload must stay in the
// namespace of its argument's type; otherwise the message silently falls back to a generic form.
inline void PrintTo(const RxIntSize& v, std::ostream* os) { *os << "IntSize(" << v.width << ", " << v.height << ")"; }
inline void PrintTo(const RxIntRect& v, std::ostream* os) {
  *os << "IntRect(" << v.x << ", " << v.y << ", " << v.width << ", " << v.height << ")";
}
// Streams at the default precision of six significant digits, so a floating-point 100.00001 prints
// as 100. Two values can therefore look the same in a message and still fail to match.
inline void PrintTo(const RxFloatPoint& v, std::ostream* os) { *os << "FloatPoint(" << v.x << ", " << v.y << ")"; }
inline void PrintTo(const RxFloatSize& v, std::ostream* os) {
  *os << "FloatSize(" << v.width << ", " << v.height << ")";
}
inline void PrintTo(const RxFloatRect& v, std::ostream* os) {
  *os << "FloatRect(" << v.x << ", " << v.y << ", " << v.width << ", " << v.height << ")";
}
// std::hex stays set on a stream, so std::dec puts it back before later numbers are printed. The
// digits are not padded: a valid colour of 255 prints as Color(0xff), an invalid zero as
// Color(0x0, invalid).
inline void PrintTo(const RxColor& v, std::ostream* os) {
  *os << "Color(0x" << std::hex << v.color << std::dec << (v.valid ? "" : ", invalid") << ")";
}
inline void PrintTo(const RxTextDrawingMode& v, std::ostream* os) { *os << "TextDrawingMode(" << v.value << ")"; }
// Every field is printed whatever the type. A vector of effects, as in GCBeginFilterEffect, is
// printed element by element through this function.
inline void PrintTo(const RxFilterEffect& v, std::ostream* os) {
  *os << "FilterEffect(" << v.type << ", " << v.amount << ", " << v.stdDeviation << ", " << v.dx << ", " << v.dy
      << ")";
}
inline void PrintTo(const RxTransformationMatrix& v, std::ostream* os) {
  *os << "Matrix(";
  // Walks the 4 by 4 array with the first index changing slowest: i = 6 reads m[1][2]. Only i = 0
  // goes without a leading comma.
  for (int i = 0; i < 16; ++i) *os << (i ? ", " : "") << v.m[i / 4][i % 4];
  *os << ")";
}

}  // namespace quorvex
