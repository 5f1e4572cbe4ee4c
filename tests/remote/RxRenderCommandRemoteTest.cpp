/*
 * Turns hand-built wire bytes into render commands, runs them on a mocked render context and
 * checks which calls come out. In most tests a body starts with its type byte, gets a length
 * prefix from FrameRenderCommand, goes through CreateFromStream (directly, or through ParseAll or
 * a whole trace) and is then passed to Execute. The mock is strict, so a test that sets no
 * expectation thereby asserts that nothing is drawn. Expectations have to be in place before
 * Execute, and log captures are opened around just the step whose lines are counted. Further tests
 * cover cut, oversized and split bodies, object lookup by id, and a trace encoded by a Python
 * peer.
 */
#include "remote/replay/RxRenderCommandRemote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "remote/replay/RxRenderNode.h"
#include "remote/replay/RxRenderTrace.h"
#include "testing/Hex.h"
#include "testing/SourcePath.h"
#include "testing/fakes/LogCapture.h"
#include "testing/peers/PythonOracle.h"
#include "testing/render/MockRenderContext.h"
#include "testing/render/RecordingRenderContext.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxRenderCommandTestSupport.h"

namespace quorvex {
namespace {

using testing::_;
using testing::An;
using testing::IsNull;
using testing::NotNull;
using testing::StrictMock;
using testing_support::Concat;
using testing_support::FrameRenderCommand;
using testing_support::LogCapture;
using testing_support::RenderCommandBody;
namespace tagged = testing_support::tagged;

using Mock = StrictMock<MockRenderContext>;

// Fills row by row: index i lands in row i / 4, column i % 4. In the test matrix below, the 5 at
// index 12 therefore becomes m[3][0] and the 6 at index 13 becomes m[3][1].
RxTransformationMatrix MatrixOf(const double (&values)[16]) {
  RxTransformationMatrix matrix;
  for (int i = 0; i < 16; ++i) matrix.m[i / 4][i % 4] = values[i];
  return matrix;
}

// Builds the expected value of a decoded filter. Parameters left out stay zero, or the default
// color, so an expectation names only what the wire form carries: Effect(9, 0, 2) is type 9 with
// amount 0 and deviation 2.
RxFilterEffect Effect(int32_t type, float amount, float stdDeviation = 0, float dx = 0, float dy = 0,
                      RxColor color = RxColor()) {
  RxFilterEffect effect;
  effect.type = type;
  effect.amount = amount;
  effect.stdDeviation = stdDeviation;
  effect.dx = dx;
  effect.dy = dy;
  effect.color = color;
  return effect;
}

// One framed command from bytes, with what follows it.
struct Parsed {
  // Null when the stream held no further command, so tests assert on it before using it.
  SmartPointer<RxRenderCommandRemote> command;
  // Bytes left after the command.
  uint32_t remaining = 0;
};

// Reads a single command and stops, leaving the rest of the bytes unparsed. Objects named by id
// are resolved during this call, so a log capture opened before it also sees type mismatch
// warnings.
Parsed ParseOne(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  Parsed parsed;
  parsed.command = RxRenderCommandRemote::CreateFromStream(it);
  parsed.remaining = it.GetRemainSize();
  return parsed;
}

class RxRenderCommandRemoteTest : public RxRenderCommandFixture {
 protected:
  // Strict: a call without a matching expectation fails the test. The tests that execute a command
  // and expect nothing depend on this, and a plain mock would let a stray draw pass.
  SmartPointer<Mock> m_mock{new Mock};
};

// Runs a table of bodies through the parser and the mock one at a time. Types 58 and 74 appear
// twice, with and without offsets, because the body's length alone tells the two variants apart.
// Type 67 is missing from the table since it logs instead of drawing, and has its own test.
TEST_F(RxRenderCommandRemoteTest, EveryCommandTypeMakesExactlyOneCallWithItsArguments) {
  // The values differ by position, so a transposed or shifted read would show: 2 and 3 on the
  // diagonal, 5 and 6 in the last row.
  const double m[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 6, 0, 1};
  // The top byte is alpha, here 0x80. The stroke color case shows the opaque form, where 0x00FF00
  // on the wire has to come out as 0xFF00FF00.
  const RxColor red(0x80FF0000);
  const RxColorSpace space = RxColorSpace(3);
  // The fractions are exact in binary, so the floats can be compared for equality after the trip
  // through the wire.
  const RxFloatRect frect(1.5f, 2.5f, 30, 40);
  const RxFloatRect frect2(0, 0, 8, 9);
  const RxIntRect irect(1, 2, 30, 40);
  const RxFloatPoint origin(3.5f, -4);
  Mock& mock = *m_mock;

  // The expectation is a function rather than a ready-made one, so that it is set only when its
  // own case runs. Setting all of them up front would let one case satisfy another's call. The
  // lambdas capture the locals above by reference, which is fine while the table is used within
  // this test.
  struct Case {
    const char* name;
    RenderCommandBody body;
    std::function<void()> expect;
  };
  const std::vector<Case> cases = {
      {"GCEnterRenderNode", RenderCommandBody(2).IntRect(1, 2, 30, 40).Bool(true),
       [&] {
         // The node is created by the command itself, so the test has no pointer to compare. It
         // accepts any non-null node and checks the decoded fields inside the call.
         EXPECT_CALL(mock, GCEnterRenderNode(NotNull())).WillOnce([&](RxRenderNode* node) {
           EXPECT_EQ(irect, node->GetRect());
           EXPECT_TRUE(node->ListensForTouch());
         });
       }},
      {"GCLeaveRenderNode", RenderCommandBody(3), [&] { EXPECT_CALL(mock, GCLeaveRenderNode()); }},
      {"GCSave", RenderCommandBody(4), [&] { EXPECT_CALL(mock, GCSave()); }},
      {"GCRestore", RenderCommandBody(5), [&] { EXPECT_CALL(mock, GCRestore()); }},
      {"GCBeginTransparencyLayer", RenderCommandBody(6).F32(0.25f),
       [&] { EXPECT_CALL(mock, GCBeginTransparencyLayer(0.25f)); }},
      {"GCEndTransparencyLayer", RenderCommandBody(7), [&] { EXPECT_CALL(mock, GCEndTransparencyLayer()); }},
      {"GCAddInnerRoundedRectClip", RenderCommandBody(8).IntRect(1, 2, 30, 40).I32(-3),
       [&] { EXPECT_CALL(mock, GCAddInnerRoundedRectClip(irect, -3)); }},
      {"GCClearShadow", RenderCommandBody(9), [&] { EXPECT_CALL(mock, GCClearShadow()); }},
      {"GCClearRect", RenderCommandBody(10).FloatRect(1.5f, 2.5f, 30, 40),
       [&] { EXPECT_CALL(mock, GCClearRect(frect)); }},
      {"GCClipWithRect", RenderCommandBody(11).FloatRect(1.5f, 2.5f, 30, 40).U8(1),
       [&] { EXPECT_CALL(mock, GCClip(frect, kRegionIntersect)); }},
      {"GCClipWithPath", RenderCommandBody(12).FloatPoint(3.5f, -4).U32(kPathId),
       [&] { EXPECT_CALL(mock, GCClip(origin, m_path.get())); }},
      {"GCCanvasClip", RenderCommandBody(13).FloatPoint(3.5f, -4).U32(kPathId),
       [&] { EXPECT_CALL(mock, GCCanvasClip(origin, m_path.get())); }},
      {"GCClipOutWithRect", RenderCommandBody(14).IntRect(1, 2, 30, 40), [&] { EXPECT_CALL(mock, GCClipOut(irect)); }},
      {"GCClipOutWithPath", RenderCommandBody(15).FloatPoint(3.5f, -4).U32(kPathId),
       [&] { EXPECT_CALL(mock, GCClipOut(origin, m_path.get())); }},
      {"GCClipPath", RenderCommandBody(16).FloatPoint(3.5f, -4).U32(kPathId).U8(1),
       [&] { EXPECT_CALL(mock, GCClipPath(origin, m_path.get(), kWindRuleEvenOdd)); }},
      {"GCClipToImageBuffer", RenderCommandBody(17).FloatRect(1.5f, 2.5f, 30, 40).U32(kBufferId),
       [&] { EXPECT_CALL(mock, GCClipToImageBuffer(frect, m_buffer.get())); }},
      {"GCDrawConvexPolygon",
       RenderCommandBody(18).ListCount(2).FloatPoint(1, 2).FloatPoint(3, 4).Bool(true),
       [&] {
         // The trailing bool follows the points directly, so it is read correctly only if exactly
         // two points were consumed.
         EXPECT_CALL(mock, GCDrawConvexPolygon(std::vector<RxFloatPoint>{{1, 2}, {3, 4}}, true));
       }},
      {"GCDrawEllipse", RenderCommandBody(19).IntRect(1, 2, 30, 40), [&] { EXPECT_CALL(mock, GCDrawEllipse(irect)); }},
      {"GCDrawFocusRing",
       RenderCommandBody(20).ListCount(2).IntRect(1, 2, 30, 40).IntRect(0, 0, 1, 1).I32(2).I32(-1).Color(0x80FF0000),
       [&] {
         // The negative second integer shows that the field is read as signed; an unsigned read of
         // -1 would not match.
         EXPECT_CALL(mock, GCDrawFocusRing(std::vector<RxIntRect>{irect, {0, 0, 1, 1}}, 2, -1, red));
       }},
      {"GCDrawLine", RenderCommandBody(21).IntPoint(1, 2).IntPoint(-3, 4),
       [&] { EXPECT_CALL(mock, GCDrawLine(RxIntPoint(1, 2), RxIntPoint(-3, 4))); }},
      {"GCDrawLineForTextChecking", RenderCommandBody(22).FloatPoint(3.5f, -4).F32(12).I32(7),
       [&] { EXPECT_CALL(mock, GCDrawLineForTextChecking(origin, 12.0f, 7)); }},
      {"GCDrawLineForText", RenderCommandBody(23).FloatPoint(3.5f, -4).F32(12).Bool(true),
       [&] { EXPECT_CALL(mock, GCDrawLineForText(origin, 12.0f, true)); }},
      {"GCDrawRect", RenderCommandBody(24).IntRect(1, 2, 30, 40), [&] { EXPECT_CALL(mock, GCDrawRect(irect)); }},
      {"GCFillPath", RenderCommandBody(25).FloatPoint(3.5f, -4).U32(kPathId),
       [&] { EXPECT_CALL(mock, GCFillPath(origin, m_path.get())); }},
      {"GCFillRect", RenderCommandBody(26).FloatRect(1.5f, 2.5f, 30, 40), [&] { EXPECT_CALL(mock, GCFillRect(frect)); }},
      {"GCFillRectWithColor", RenderCommandBody(27).FloatRect(1.5f, 2.5f, 30, 40).Color(0x80FF0000).U8(3),
       [&] { EXPECT_CALL(mock, GCFillRect(frect, red, space)); }},
      {"GCFillRoundedRect",
       RenderCommandBody(28).IntRect(1, 2, 30, 40).IntSize(1, 2).IntSize(3, 4).IntSize(5, 6).IntSize(7, 8).Color(
           0x80FF0000).U8(3),
       [&] {
         // The four sizes all differ, so two corners swapped between wire order and argument order
         // would be noticed.
         EXPECT_CALL(mock, GCFillRoundedRect(irect, RxIntSize(1, 2), RxIntSize(3, 4), RxIntSize(5, 6),
                                             RxIntSize(7, 8), red, space));
       }},
      {"GCSetAlpha", RenderCommandBody(29).F32(0.5f), [&] { EXPECT_CALL(mock, GCSetAlpha(0.5f)); }},
      {"GCSetCompositeOperation", RenderCommandBody(30).U8(200),
       [&] { EXPECT_CALL(mock, GCSetCompositeOperation(RxCompositeOperator(200))); }},
      {"GCSetImageInterpolationQuality", RenderCommandBody(31).U8(4),
       [&] { EXPECT_CALL(mock, GCSetImageInterpolationQuality(kInterpolationHigh)); }},
      {"GCSetLineCap", RenderCommandBody(32).U8(7), [&] { EXPECT_CALL(mock, GCSetLineCap(RxLineCap(7))); }},
      {"GCSetLineDash", RenderCommandBody(33).FloatList({1, 2.5f}).F32(0.75f),
       [&] { EXPECT_CALL(mock, GCSetLineDash(std::vector<float>{1, 2.5f}, 0.75f)); }},
      {"GCSetLineJoin", RenderCommandBody(34).U8(2), [&] { EXPECT_CALL(mock, GCSetLineJoin(kBevelJoin)); }},
      {"GCSetMiterLimit", RenderCommandBody(35).F32(10), [&] { EXPECT_CALL(mock, GCSetMiterLimit(10.0f)); }},
      {"GCSetFillColor", RenderCommandBody(36).Color(0x80FF0000).U8(3),
       [&] { EXPECT_CALL(mock, GCSetFillColor(red, space)); }},
      {"GCSetFillGradient", RenderCommandBody(37).U32(kGradientId),
       [&] { EXPECT_CALL(mock, GCSetFillGradient(m_gradient.get())); }},
      {"GCSetFillPattern", RenderCommandBody(38).U32(kPatternId),
       [&] { EXPECT_CALL(mock, GCSetFillPattern(m_pattern.get())); }},
      {"GCSetFillRule", RenderCommandBody(39).U8(1), [&] { EXPECT_CALL(mock, GCSetFillRule(kWindRuleEvenOdd)); }},
      {"GCSetShadow", RenderCommandBody(40).FloatSize(2, -3).F32(4).Color(0x80FF0000).U8(3).Bool(true),
       [&] { EXPECT_CALL(mock, GCSetShadow(RxFloatSize(2, -3), 4.0f, red, space, true)); }},
      {"GCSetStrokeColor", RenderCommandBody(41).Raw(tagged::Blob(tagged::OpaqueColor(0x00FF00))).U8(0),
       [&] { EXPECT_CALL(mock, GCSetStrokeColor(RxColor(0xFF00FF00), RxColorSpace(0))); }},
      {"GCSetStrokeStyle", RenderCommandBody(42).U8(3), [&] { EXPECT_CALL(mock, GCSetStrokeStyle(kDashedStroke)); }},
      {"GCSetStrokeThickness", RenderCommandBody(43).F32(1.5f),
       [&] { EXPECT_CALL(mock, GCSetStrokeThickness(1.5f)); }},
      {"GCSetStrokeGradient", RenderCommandBody(44).U32(kGradientId),
       [&] { EXPECT_CALL(mock, GCSetStrokeGradient(m_gradient.get())); }},
      {"GCSetStrokePattern", RenderCommandBody(45).U32(kPatternId),
       [&] { EXPECT_CALL(mock, GCSetStrokePattern(m_pattern.get())); }},
      {"GCSetTextDrawingMode", RenderCommandBody(46).U32(3),
       [&] { EXPECT_CALL(mock, GCSetTextDrawingMode(RxTextDrawingMode{3})); }},
      {"GCSetShouldAntialias", RenderCommandBody(47).Bool(false),
       [&] { EXPECT_CALL(mock, GCSetShouldAntialias(false)); }},
      {"GCStrokeArc", RenderCommandBody(48).IntRect(1, 2, 30, 40).I32(90).I32(-180),
       [&] { EXPECT_CALL(mock, GCStrokeArc(irect, 90, -180)); }},
      {"GCStrokePath", RenderCommandBody(49).FloatPoint(3.5f, -4).U32(kPathId),
       [&] { EXPECT_CALL(mock, GCStrokePath(origin, m_path.get())); }},
      {"GCStrokeRect", RenderCommandBody(50).FloatRect(1.5f, 2.5f, 30, 40).F32(2),
       [&] { EXPECT_CALL(mock, GCStrokeRect(frect, 2.0f)); }},
      {"GCConcatCTM", RenderCommandBody(51).Matrix(m), [&] { EXPECT_CALL(mock, GCConcatCTM(MatrixOf(m))); }},
      {"GCSetCTM", RenderCommandBody(52).Matrix(m), [&] { EXPECT_CALL(mock, GCSetCTM(MatrixOf(m))); }},
      {"GCScale", RenderCommandBody(53).FloatSize(2, 0.5f), [&] { EXPECT_CALL(mock, GCScale(RxFloatSize(2, 0.5f))); }},
      {"GCTranslate", RenderCommandBody(54).FloatPoint(3.5f, -4), [&] { EXPECT_CALL(mock, GCTranslate(origin)); }},
      {"GCRotate", RenderCommandBody(55).F32(1.25f), [&] { EXPECT_CALL(mock, GCRotate(1.25f)); }},
      {"GCDrawImageBitmap",
       RenderCommandBody(56).U32(kImageId).FloatRect(1.5f, 2.5f, 30, 40).FloatRect(0, 0, 8, 9).U8(3).U8(1),
       [&] { EXPECT_CALL(mock, GCDrawImageBitmap(m_image.get(), frect, frect2, space, kCompositeCopy)); }},
      {"GCDrawImagePattern",
       RenderCommandBody(57)
           .U32(kImageId)
           .FloatRect(1.5f, 2.5f, 30, 40)
           .FloatRect(0, 0, 8, 9)
           .Matrix(m)
           .FloatPoint(3.5f, -4)
           .U8(3)
           .U8(10),
       [&] {
         // The longest fixed-layout body of the table: matrix and origin sit between the
         // rectangles and the two single-byte enums. A wrong size for one field would spoil those
         // after it.
         EXPECT_CALL(mock, GCDrawImagePattern(m_image.get(), frect, frect2, MatrixOf(m), origin, space, kCompositeXOR));
       }},
      {"GCDrawTextGlyphsWithAdvances",
       RenderCommandBody(58).U32(kFontId).FloatPoint(3.5f, -4).I32(3).U16(7).U16(8).U16(65535).F32(1).F32(2).F32(3),
       [&] {
         // Three glyphs need 3 * 2 bytes of ids and 3 * 4 of advances, which uses up the body, so
         // the offsets pointer must be null. An<const uint16_t*> picks this overload over the one
         // taking text. The id 65535 would come out as -1 if it were read as signed.
         EXPECT_CALL(mock, GCDrawTextGlyphs(m_font.get(), origin, 3, An<const uint16_t*>(), NotNull(), IsNull()))
             .WillOnce([](RxFont*, const RxFloatPoint&, int, const uint16_t* glyphs, const float* advances,
                          const RxFloatPoint*) {
               EXPECT_EQ((std::vector<uint16_t>{7, 8, 65535}), std::vector<uint16_t>(glyphs, glyphs + 3));
               EXPECT_EQ((std::vector<float>{1, 2, 3}), std::vector<float>(advances, advances + 3));
             });
       }},
      {"GCDrawTextGlyphsWithAdvancesAndOffsets",
       RenderCommandBody(58).U32(kFontId).FloatPoint(3.5f, -4).I32(2).U16(7).U16(8).F32(1).F32(2).F32(0.5f).F32(
           -0.5f).F32(1).F32(2),
       [&] {
         // Same type byte as the case before. Two glyphs take 4 + 8 bytes, and the 16 bytes still
         // left are read as two offset points, so the pointer is no longer null.
         EXPECT_CALL(mock, GCDrawTextGlyphs(m_font.get(), origin, 2, An<const uint16_t*>(), NotNull(), NotNull()))
             .WillOnce([](RxFont*, const RxFloatPoint&, int, const uint16_t* glyphs, const float* advances,
                          const RxFloatPoint* offsets) {
               EXPECT_EQ((std::vector<uint16_t>{7, 8}), std::vector<uint16_t>(glyphs, glyphs + 2));
               EXPECT_EQ((std::vector<float>{1, 2}), std::vector<float>(advances, advances + 2));
               EXPECT_EQ((std::vector<RxFloatPoint>{{0.5f, -0.5f}, {1, 2}}),
                         std::vector<RxFloatPoint>(offsets, offsets + 2));
             });
       }},
      {"GCDrawPlatformControl", RenderCommandBody(59).U8(16).I32(0x12).IntRect(1, 2, 30, 40),
       [&] { EXPECT_CALL(mock, GCDrawPlatformControl(kControlScrollbarArrow, 0x12, irect)); }},
      {"GCDrawEmbeddedObject", RenderCommandBody(60).U32(kEmbeddedId).IntRect(1, 2, 30, 40),
       [&] { EXPECT_CALL(mock, GCDrawEmbeddedObject(m_embedded.get(), RxFloatRect(1, 2, 30, 40))); }},
      {"GCEnterScrollNode", RenderCommandBody(61).U32(kScrollNodeId).IntSize(0, 120),
       [&] {
         // The offset is checked inside the call because it has to be on the node by the time the
         // context enters it, not merely at some point afterwards.
         EXPECT_CALL(mock, GCEnterScrollNode(m_scrollNode.get())).WillOnce([&](RxScrollNode* node) {
           EXPECT_EQ(RxIntSize(0, 120), node->GetRemoteScrollOffset());
         });
       }},
      {"GCLeaveScrollNode", RenderCommandBody(62), [&] { EXPECT_CALL(mock, GCLeaveScrollNode()); }},
      {"GCEnterScrollPart", RenderCommandBody(63).U8(5),
       [&] { EXPECT_CALL(mock, GCEnterScrollPart(RxScrollNodePart(5))); }},
      {"GCLeaveScrollPart", RenderCommandBody(64), [&] { EXPECT_CALL(mock, GCLeaveScrollPart()); }},
      {"GCClearObjectBackground",
       RenderCommandBody(65).U32(kEmbeddedId).FloatRect(1.5f, 2.5f, 30, 40).IntPoint(7, 8).Bool(true),
       [&] { EXPECT_CALL(mock, GCClearObjectBackground(kEmbeddedId, frect, RxIntPoint(7, 8), true)); }},
      {"GCDrawPepperObject", RenderCommandBody(66).U32(kPepperId).IntRect(1, 2, 30, 40),
       [&] { EXPECT_CALL(mock, GCDrawPepperObject(m_pepper.get(), RxFloatRect(1, 2, 30, 40))); }},
      {"GCFillEllipse", RenderCommandBody(68).FloatRect(1.5f, 2.5f, 30, 40),
       [&] { EXPECT_CALL(mock, GCFillEllipse(frect)); }},
      {"GCStrokeEllipse", RenderCommandBody(69).FloatRect(1.5f, 2.5f, 30, 40),
       [&] { EXPECT_CALL(mock, GCStrokeEllipse(frect)); }},
      {"GCEnterRenderLayerNode", RenderCommandBody(70).U32(kLayerId).IntRect(1, 2, 30, 40).IntPoint(7, 8),
       [&] { EXPECT_CALL(mock, GCEnterRenderLayerNode(m_layer.get())); }},
      {"GCLeaveRenderLayerNode", RenderCommandBody(71), [&] { EXPECT_CALL(mock, GCLeaveRenderLayerNode()); }},
      {"GCBeginFilterEffect",
       RenderCommandBody(72).FloatRect(1.5f, 2.5f, 30, 40).Raw(tagged::Array(
           {tagged::Blob(tagged::FilterAmount(1, 0.5f)), tagged::Blob(tagged::FilterDropShadow(2, 3, 4, 0x80FF0000)),
            tagged::Int32(5)})),
       [&] {
         // The third array element is a plain integer instead of a blob. It still takes a place in
         // the result as a default effect, so the list keeps its length of three. The shadow's 2,
         // 3, 4 map to deviation, dx and dy under type 10.
         EXPECT_CALL(mock, GCBeginFilterEffect(frect, std::vector<RxFilterEffect>{Effect(1, 0.5f),
                                                                                 Effect(10, 0, 2, 3, 4, red),
                                                                                 RxFilterEffect()}));
       }},
      {"GCEndFilterEffect", RenderCommandBody(73), [&] { EXPECT_CALL(mock, GCEndFilterEffect()); }},
      {"GCDrawTextGlyphsFallbackWithAdvances",
       RenderCommandBody(74).U32(kFontId).FloatPoint(3.5f, -4).I32(2).Text("h\xC3\xA9llo").F32(1).F32(2),
       [&] {
         // The count of 2 governs the advances, not the text: the string has five characters and
         // still arrives whole, with its two-byte UTF-8 letter intact.
         EXPECT_CALL(mock, GCDrawTextGlyphs(m_font.get(), origin, 2, An<const char*>(), NotNull(), IsNull()))
             .WillOnce([](RxFont*, const RxFloatPoint&, int, const char* text, const float* advances,
                          const RxFloatPoint*) {
               EXPECT_STREQ("h\xC3\xA9llo", text);
               EXPECT_EQ((std::vector<float>{1, 2}), std::vector<float>(advances, advances + 2));
             });
       }},
      {"GCDrawTextGlyphsFallbackWithAdvancesAndOffsets",
       RenderCommandBody(74).U32(kFontId).FloatPoint(3.5f, -4).I32(1).Text("x").F32(4).F32(0.5f).F32(0.25f),
       [&] {
         // With a count of 1, the text is followed by one advance of 4 bytes. The remaining 8
         // bytes make one offset, which selects the variant with offsets.
         EXPECT_CALL(mock, GCDrawTextGlyphs(m_font.get(), origin, 1, An<const char*>(), NotNull(), NotNull()))
             .WillOnce([](RxFont*, const RxFloatPoint&, int, const char* text, const float* advances,
                          const RxFloatPoint* offsets) {
               EXPECT_STREQ("x", text);
               EXPECT_EQ(4.0f, advances[0]);
               EXPECT_EQ(RxFloatPoint(0.5f, 0.25f), offsets[0]);
             });
       }},
  };

  // Parsing comes first, while no expectation is set, so a context call made too early would also
  // fail. The expectation is then set, the command executed and the result verified before the
  // next case begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A save after each command shows where the next one starts.
    const std::vector<uint8_t> bytes = Concat({FrameRenderCommand(c.body), {1, 4}});
    const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(bytes);
    // Exactly two: a command that consumed too much or too little of its frame would swallow or
    // split the save behind it.
    ASSERT_EQ(2u, commands.size());
    // The first body byte is the type, so it must match what the parsed command reports.
    EXPECT_EQ(c.body.Bytes()[0], commands[0]->GetType());
    c.expect();
    commands[0]->Execute(m_mock.get());
    // Verifying inside the loop pins a missing call on the case named in the trace, and clearing
    // keeps its expectation from leaking into the next one. The qualified name is gmock's own
    // class, not the alias declared above.
    ASSERT_TRUE(testing::Mock::VerifyAndClearExpectations(&mock));
    EXPECT_EQ(RxRenderCommandRemote::kGCSave, commands[1]->GetType());
  }
}

// The command is run against the strict mock without any expectation, so a context call of any
// kind would fail the test.
TEST_F(RxRenderCommandRemoteTest, DebugTextIsLoggedOnceAndDrawsNothing) {
  const Parsed parsed = ParseOne(FrameRenderCommand(RenderCommandBody(67).Text("tile 3")));
  ASSERT_TRUE(parsed.command);
  // Opened after parsing, so the single line counted below comes from Execute.
  LogCapture log;
  parsed.command->Execute(m_mock.get());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("GCDebug"));
  EXPECT_NE(std::string::npos, log.Lines()[0].find("tile 3"));
}

// Compares pointers, not contents: commands without fields have no state of their own, so one
// object per type can stand in many places of many traces.
TEST_F(RxRenderCommandRemoteTest, FieldlessCommandsAreSharedPerType) {
  // 1, 4 is a save; so is a later save framed with a longer body.
  const std::vector<SmartPointer<RxRenderCommandRemote>> first = ParseAll({1, 4, 1, 4, 3, 4, 0xAA, 0xBB, 1, 5});
  // The third save is framed as 3, 4, 0xAA, 0xBB: length three, the type, then two surplus bytes.
  // They are skipped and do not stop the command from being shared.
  ASSERT_EQ(4u, first.size());
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_EQ(RxRenderCommandRemote::kGCRestore, first[3]->GetType());
  // Another trace gets the same objects.
  const std::vector<SmartPointer<RxRenderCommandRemote>> second = ParseAll({1, 5, 1, 4});
  ASSERT_EQ(2u, second.size());
  // The order is reversed in the second stream, so sharing depends on the type and not on the
  // position.
  EXPECT_EQ(first[3], second[0]);
  EXPECT_EQ(first[0], second[1]);
  EXPECT_CALL(*m_mock, GCSave());
  second[1]->Execute(m_mock.get());
}

// Guards the limits of the sharing tested above. A body of one byte is not enough to share an
// object: the type must also be one that has no fields, and a fill cut to its type byte is not.
TEST_F(RxRenderCommandRemoteTest, OneByteBodiesOfOtherTypesAreNeverShared) {
  // A fill whose body is only its type byte must not blank every later fill.
  const std::vector<uint8_t> fill = FrameRenderCommand(RenderCommandBody(26).FloatRect(1, 2, 3, 4));
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands =
      ParseAll(Concat({{1, 26}, fill, {1, 26}, {1, 80}, {1, 80}, {1, 255}, {1, 255}}));
  // Indices 0 and 2 are the cut fills around the full one at 1; 3 and 4 have type 80, 5 and 6 type
  // 255.
  ASSERT_EQ(7u, commands.size());
  EXPECT_NE(commands[0], commands[1]);
  EXPECT_NE(commands[0], commands[2]);
  EXPECT_NE(commands[3], commands[4]);
  EXPECT_NE(commands[5], commands[6]);
  {
    // The order matters: the cut fill draws an empty rectangle first, then the full one draws its
    // own. If both were one object, one of the two calls would carry the wrong rectangle.
    testing::InSequence sequence;
    EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect()));
    EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect(1, 2, 3, 4)));
  }
  commands[0]->Execute(m_mock.get());
  commands[1]->Execute(m_mock.get());
  // Types 80 and above are unassigned: nothing to execute.
  commands[3]->Execute(m_mock.get());
  // No expectation covers types 80 and 255, so a call from either would fail on the strict mock.
  commands[6]->Execute(m_mock.get());
}

// The length prefix has three forms: one byte up to 254, 0xFF plus two bytes up to 65534, and 0xFF
// 0xFF 0xFF plus four bytes from 65535 on. The sizes sit on both sides of each switch. The longer
// numbers are little-endian: 70000 is 0x00011170 and is written 70 11 01 00.
TEST_F(RxRenderCommandRemoteTest, LengthFormsFrameBodiesOfEverySize) {
  // An unassigned type carries filler bodies of exact sizes; a save follows.
  const struct {
    // Counts the type byte as well, so 1 is a body with a type and no fields.
    uint32_t bodyLength;
    std::vector<uint8_t> prefix;
  } cases[] = {
      {1, {0x01}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {256, {0xFF, 0x00, 0x01}},
      {65534, {0xFF, 0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bodyLength);
    // The filler is the save's type byte. Reading from a wrong start would therefore produce more
    // commands, or commands of a wrong type, and not the two expected below.
    std::vector<uint8_t> body(c.bodyLength, 0x04);
    // Type 75 lies inside the table's range but has no call assigned, so the body's size can be
    // chosen freely without a field parser interpreting the filler.
    body[0] = 75;
    const std::vector<uint8_t> framed = FrameRenderCommand(body);
    // Checks the test's own encoder before the parser relies on it. Otherwise a matching mistake
    // in both could go unnoticed.
    ASSERT_EQ(c.prefix, std::vector<uint8_t>(framed.begin(), framed.begin() + c.prefix.size()));
    ASSERT_EQ(c.prefix.size() + c.bodyLength, framed.size());
    const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(Concat({framed, {1, 4}}));
    ASSERT_EQ(2u, commands.size());
    EXPECT_EQ(75u, commands[0]->GetType());
    EXPECT_FALSE(commands[0]->HasCall());
    // Executes as nothing (the mock is strict).
    commands[0]->Execute(m_mock.get());
    EXPECT_EQ(RxRenderCommandRemote::kGCSave, commands[1]->GetType());
  }
  // A real command of exactly 255 bytes: type, short string tag and length,
  // 252 bytes of text.
  const std::string text(252, 'q');
  const std::vector<uint8_t> debug = FrameRenderCommand(RenderCommandBody(67).Text(text));
  // 255 is the smallest body that needs the two-byte length, shown as 0xFF, 0xFF, 0x00. The text
  // length 252 still fits in the single byte after the string tag.
  ASSERT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0x00, 67, 11, 252}), std::vector<uint8_t>(debug.begin(), debug.begin() + 6));
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(Concat({debug, {1, 5}}));
  ASSERT_EQ(2u, commands.size());
  LogCapture log;
  commands[0]->Execute(m_mock.get());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find(text));
  EXPECT_EQ(RxRenderCommandRemote::kGCRestore, commands[1]->GetType());
}

// A zero length ends the stream even with more bytes behind it: in 1, 4, 0, 1, 5 only the save is
// returned. A length cut in the middle also ends it: 0xFF promises two more bytes and one is
// there, 0xFF 0xFF 0xFF promises four and two are there.
TEST_F(RxRenderCommandRemoteTest, StreamEndsAtAZeroLengthOrInsideALength) {
  EXPECT_TRUE(ParseAll({0x00}).empty());
  EXPECT_EQ(1u, ParseAll({1, 4, 0, 1, 5}).size());
  EXPECT_EQ(1u, ParseAll({1, 4}).size());
  EXPECT_TRUE(ParseAll({0xFF, 0x05}).empty());
  EXPECT_TRUE(ParseAll({0xFF, 0xFF, 0xFF, 0x10, 0x00}).empty());
  // A length with no body at all.
  EXPECT_TRUE(ParseAll({0x05}).empty());
}

// A block holding exactly its bytes on the heap: a read past them is caught
// by the address sanitizer.
class ExactBlock final : public BlockStream::Block {
 public:
  // The size handed to the base is the exact size of the allocation, without padding, which is
  // what makes an overread by a single byte detectable.
  explicit ExactBlock(const std::vector<uint8_t>& bytes)
      : Block(Copy(bytes), static_cast<uint32_t>(bytes.size())) {}
  // Releases what Copy allocated; the array form of delete has to match the array form of new
  // there.
  ~ExactBlock() override { delete[] m_data; }

 private:
  // Static because it runs while the base class is still being constructed, before this object may
  // be used.
  static uint8_t* Copy(const std::vector<uint8_t>& bytes) {
    auto* data = new uint8_t[bytes.size()];
    std::memcpy(data, bytes.data(), bytes.size());
    return data;
  }
};

// Each length form can spell zero, and each must stop the parser after its own 1, 3 or 7 bytes. A
// parser that went on to read a type byte would leave the block in the first variant and eat into
// the restore in the second.
TEST_F(RxRenderCommandRemoteTest, ZeroLengthOfEveryFormEndsTheStreamReadingOnlyItsBytes) {
  const std::vector<uint8_t> ends[] = {{0x00}, {0xFF, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}};
  for (const std::vector<uint8_t>& end : ends) {
    SCOPED_TRACE(end.size());
    // At the very end of the block, then with commands on both sides.
    for (const std::vector<uint8_t>& bytes : {end, Concat({{1, 4}, end, {1, 5}})}) {
      // The number of commands in front of the end marker: none when the marker stands alone, one
      // when the save precedes it. It also scales the leftover below, since the restore behind the
      // marker takes 2 bytes.
      const size_t before = bytes.size() > end.size() ? 1 : 0;
      BlockStream single;
      single.PushBack(new ExactBlock(bytes));
      BlockStream::Iterator it = single.GetIterator();
      std::vector<uint32_t> types;
      while (SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it)) {
        types.push_back(command->GetType());
      }
      EXPECT_EQ(before, types.size());
      // Left just after the end marker.
      EXPECT_EQ(2 * before, it.GetRemainSize());

      BlockStream whole;
      whole.PushBack(new ExactBlock(bytes));
      // Repeats the check through the whole-trace parser, which must stop at the same byte as the
      // loop above. Whoever reads on from this iterator depends on its position.
      BlockStream::Iterator traceIt = whole.GetIterator();
      SmartPointer<RxRenderTrace> trace = RxRenderTrace::CreateFromStream(traceIt);
      ASSERT_EQ(before, trace->GetCommands().size());
      if (before) {
        EXPECT_EQ(RxRenderCommandRemote::kGCSave, trace->GetCommands().front()->GetType());
      }
      EXPECT_EQ(2 * before, traceIt.GetRemainSize());
    }
  }
}

// Pins the exact bytes the test encoder produces, then feeds list bodies of both count forms to
// the parser.
TEST_F(RxRenderCommandRemoteTest, WireFormsOfSingleBodies) {
  // The bodies as the command tables give them.
  EXPECT_EQ((std::vector<uint8_t>{29, 0x00, 0x00, 0x00, 0x3F}), RenderCommandBody(29).F32(0.5f).Bytes());
  // An empty list is a single zero byte with no elements, so the phase, 1.0 as 00 00 80 3F,
  // follows at once.
  EXPECT_EQ((std::vector<uint8_t>{33, 0x00, 0x00, 0x00, 0x80, 0x3F}), RenderCommandBody(33).ListCount(0).F32(1).Bytes());
  EXPECT_EQ(5u, RenderCommandBody(46).U32(1).Size());
  RenderCommandBody polygon(18);
  // 300 does not fit the short count, so it becomes 0xFF followed by four little-endian bytes: 300
  // is 0x012C, written 2C 01 00 00.
  polygon.ListCount(300);
  EXPECT_EQ((std::vector<uint8_t>{18, 0xFF, 0x2C, 0x01, 0x00, 0x00}), polygon.Bytes());
  std::vector<RxFloatPoint> corners;
  // Each corner gets its own x, so a lost or repeated point changes the list. Wire body and
  // expected vector are filled in step.
  for (int i = 0; i < 300; ++i) {
    polygon.FloatPoint(static_cast<float>(i), 1);
    corners.emplace_back(static_cast<float>(i), 1);
  }
  polygon.Bool(false);
  // Three glyphs: type, id, origin (tag, length, 8 bytes), count, 6 + 12.
  EXPECT_EQ(37u, RenderCommandBody(58).U32(kFontId).FloatPoint(0, 0).I32(3).U16(1).U16(2).U16(3).F32(1).F32(1).F32(
                     1).Size());

  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(Concat(
      {FrameRenderCommand(RenderCommandBody(33).ListCount(0).F32(1)), FrameRenderCommand(polygon),
       FrameRenderCommand(RenderCommandBody(18).ListCount(0).Bool(true))}));
  ASSERT_EQ(3u, commands.size());
  // The three expectations differ in method or arguments, so they need no sequence. The two empty
  // lists show that the call is still made when there are no elements.
  EXPECT_CALL(*m_mock, GCSetLineDash(std::vector<float>(), 1.0f));
  EXPECT_CALL(*m_mock, GCDrawConvexPolygon(corners, false));
  EXPECT_CALL(*m_mock, GCDrawConvexPolygon(std::vector<RxFloatPoint>(), true));
  for (const auto& command : commands) command->Execute(m_mock.get());
}

// The next command is found by the declared length, not by how far the fields reached, so a body
// may carry more than this parser knows.
TEST_F(RxRenderCommandRemoteTest, UnusedBytesOfALongerBodyAreSkipped) {
  RenderCommandBody fill(26);
  fill.FloatRect(1, 2, 3, 4);
  // Type, tag and length take one byte each, and the rectangle's four floats take 16.
  ASSERT_EQ(19u, fill.Size());
  fill.Raw(std::vector<uint8_t>(21, 0x04));  // 40 bytes from the type byte on
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands =
      ParseAll(Concat({FrameRenderCommand(fill), {1, 5}}));
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ(RxRenderCommandRemote::kGCRestore, commands[1]->GetType());
  EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect(1, 2, 3, 4)));
  commands[0]->Execute(m_mock.get());
}

// Reads must stop at the declared length even when the stream holds plausible bytes right behind
// it.
TEST_F(RxRenderCommandRemoteTest, FieldsAreNeverReadPastTheDeclaredBody) {
  // A fill declared two bytes long, followed by bytes that would complete its
  // rectangle: they frame the next command instead.
  std::vector<uint8_t> bytes = {2, 26, 0x0E};
  const std::vector<uint8_t> rest = tagged::FloatQuad(0, 2, 3, 4);  // starts with the byte 0
  // This byte has two readings. As part of the fill it would be the rectangle's length of 16;
  // since the fill ends before it, it is instead the length of the next command, whose type is the
  // 0 that starts the quad.
  bytes.push_back(static_cast<uint8_t>(rest.size()));
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  bytes.insert(bytes.end(), {1, 4});
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(bytes);
  ASSERT_EQ(3u, commands.size());
  // The quad was taken as a command of type 0, which proves that the fill did not consume it. The
  // save after it shows that framing is still in step.
  EXPECT_EQ(0u, commands[1]->GetType());
  EXPECT_EQ(RxRenderCommandRemote::kGCSave, commands[2]->GetType());
  // The rectangle that could not be read stays empty, and the call is made anyway. The type 0
  // command adds no call of its own.
  EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect()));
  commands[0]->Execute(m_mock.get());
  commands[1]->Execute(m_mock.get());

  // Parsing reports the short body.
  EXPECT_FALSE(commands[0]->ParseCommand(bytes.data() + 1, 2));
  const std::vector<uint8_t> whole = RenderCommandBody(26).FloatRect(1, 2, 3, 4).Bytes();
  // Parsing a complete body on the same object succeeds, so the earlier failure does not stick to
  // it.
  EXPECT_TRUE(commands[0]->ParseCommand(whole.data(), static_cast<uint32_t>(whole.size())));
}

// The parser decides on offsets by whether bytes remain after the advances. This body leaves one
// where two points would need 16.
TEST_F(RxRenderCommandRemoteTest, GlyphBodyWithRoomForOffsetsButNotTheirBytesGetsZeroOffsets) {
  // One byte more than glyphs and advances: offsets are expected, but their
  // bytes are not in the body; the next command stays whole.
  RenderCommandBody glyphs(58);
  // After the count come 4 bytes of ids, 8 of advances and the one surplus byte.
  glyphs.U32(kFontId).FloatPoint(1, 1).I32(2).U16(3).U16(4).F32(5).F32(6).U8(0x3F);
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands =
      ParseAll(Concat({FrameRenderCommand(glyphs), FrameRenderCommand(RenderCommandBody(29).F32(0.5f))}));
  ASSERT_EQ(2u, commands.size());
  // The offsets pointer is expected to be non-null: the leftover byte selects the variant with
  // offsets, and the failed read leaves them zeroed instead of turning them back into a null
  // pointer.
  EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), RxFloatPoint(1, 1), 2, An<const uint16_t*>(), NotNull(),
                                        NotNull()))
      .WillOnce([](RxFont*, const RxFloatPoint&, int, const uint16_t* ids, const float*, const RxFloatPoint* offsets) {
        // Ids read before the failure are kept; only the part that could not be read falls back to
        // zero.
        EXPECT_EQ(3, ids[0]);
        EXPECT_EQ(4, ids[1]);
        EXPECT_EQ(RxFloatPoint(), offsets[0]);
        EXPECT_EQ(RxFloatPoint(), offsets[1]);
      });
  EXPECT_CALL(*m_mock, GCSetAlpha(0.5f));
  for (const auto& command : commands) command->Execute(m_mock.get());
}

// A count taken from the wire must be cut down to what the body can hold before memory is reserved
// for it. These bodies claim billions of elements, so allocating first would exhaust memory or
// fail.
TEST_F(RxRenderCommandRemoteTest, CountsFromTheWireAreBoundedByTheBodyBeforeAllocating) {
  // Counts of about four billion with a handful of bytes behind them.
  RenderCommandBody polygon(18);
  // 255 as the count's first byte announces the four-byte form, which then holds the largest value
  // it can.
  polygon.U8(255).U32(0xFFFFFFFF).FloatPoint(1, 2).Bool(true);
  RenderCommandBody dash(33);
  dash.U8(255).U32(0xFFFFFFF0).F32(1).F32(2);
  RenderCommandBody glyphs(58);
  glyphs.U32(kFontId).FloatPoint(0, 0).I32(0x7FFFFFFF).U16(1).F32(2);
  RenderCommandBody text(74);
  text.U32(kFontId).FloatPoint(0, 0).I32(0x7FFFFFFF).Text("ab").F32(2);
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(Concat(
      {FrameRenderCommand(polygon), FrameRenderCommand(dash), FrameRenderCommand(glyphs), FrameRenderCommand(text)}));
  ASSERT_EQ(4u, commands.size());
  // The exact number of points is left open; the test requires only that it stays within the
  // body's 17 bytes and that the one real point comes first.
  EXPECT_CALL(*m_mock, GCDrawConvexPolygon(_, _)).WillOnce([&](const std::vector<RxFloatPoint>& points, bool) {
    EXPECT_LE(points.size(), polygon.Size());
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(RxFloatPoint(1, 2), points[0]);
  });
  EXPECT_CALL(*m_mock, GCSetLineDash(_, _)).WillOnce([&](const std::vector<float>& lengths, float) {
    // A float takes four bytes, so the 14-byte body allows at most 14 / 4 = 3 lengths.
    EXPECT_LE(lengths.size(), dash.Size() / 4);
  });
  // One whole glyph (id and advance) fits; the text run has one advance.
  EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), _, 1, An<const uint16_t*>(), NotNull(), IsNull()));
  // The counts passed to the context are the reduced ones, not 0x7FFFFFFF. Otherwise the context
  // would walk far beyond arrays holding one element. The offsets are null because nothing is left
  // after the advance.
  EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), _, 1, An<const char*>(), NotNull(), IsNull()));
  for (const auto& command : commands) command->Execute(m_mock.get());
}

// Sweeps types 0 to 79 with three tails each. What a damaged command draws is left open; it must
// parse, leave the next command whole and not call the context more than once.
TEST_F(RxRenderCommandRemoteTest, CutBodiesOfEveryTypeParseAndRunAtMostOneCall) {
  // Bodies cut after their first field byte, or with nothing but the type.
  SmartPointer<RecordingRenderContext> context(new RecordingRenderContext);
  LogCapture quiet;
  for (int type = 0; type < 80; ++type) {
    // No field bytes, a blob tag without its length, and the marker of a long list count without
    // the count.
    for (const std::vector<uint8_t>& tail : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x0E}, {0xFF}}) {
      SCOPED_TRACE(type);
      std::vector<uint8_t> body{static_cast<uint8_t>(type)};
      body.insert(body.end(), tail.begin(), tail.end());
      const std::vector<SmartPointer<RxRenderCommandRemote>> commands =
          ParseAll(Concat({FrameRenderCommand(body), {1, 4}}));
      ASSERT_EQ(2u, commands.size());
      // The context is shared by the whole sweep, so calls from earlier types must not be counted
      // here.
      context->calls.clear();
      commands[0]->Execute(context.get());
      // Zero is allowed too: a command whose object is missing logs a message and makes no call.
      EXPECT_LE(context->calls.size(), 1u);
    }
  }
}

// Unlike a length cut in the middle, a cut body still yields its command, with the fields that
// could not be read left at their defaults.
TEST_F(RxRenderCommandRemoteTest, BodyRunningPastTheEndOfTheStreamEndsIt) {
  // Declares 19 bytes, has 3: parsed from what is there, and nothing after.
  BlockStream stream;
  const std::vector<uint8_t> bytes = {19, 26, 0x0E, 0x10};
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  SmartPointer<RxRenderCommandRemote> command = RxRenderCommandRemote::CreateFromStream(it);
  ASSERT_TRUE(command);
  EXPECT_TRUE(it.IsEnd());
  // The command is returned despite the error, so a caller learns of the shortfall from the
  // iterator and not from a null result.
  EXPECT_TRUE(it.HasParseError());
  // The iterator stays finished: another call gives null and does not read again.
  EXPECT_FALSE(RxRenderCommandRemote::CreateFromStream(it));
  EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect()));
  command->Execute(m_mock.get());
}

// Values reach across block borders here: a float spans four blocks, and the text one block per
// character. Reading straight from a block's memory without gathering the bytes first would fail.
TEST_F(RxRenderCommandRemoteTest, BodiesAcrossBlocksAreReadWhole) {
  // Each byte in a block of its own.
  const std::vector<uint8_t> bytes = Concat({FrameRenderCommand(RenderCommandBody(26).FloatRect(1, 2, 3, 4)),
                                             FrameRenderCommand(RenderCommandBody(67).Text("split"))});
  BlockStream stream;
  for (uint8_t byte : bytes) {
    // Each one-byte stream is appended to the big one as its own block, which keeps the bytes from
    // lying next to each other.
    BlockStream piece;
    piece.PushBack(&byte, 1);
    stream.PushBack(&piece);
  }
  BlockStream::Iterator it = stream.GetIterator();
  SmartPointer<RxRenderCommandRemote> fill = RxRenderCommandRemote::CreateFromStream(it);
  SmartPointer<RxRenderCommandRemote> debug = RxRenderCommandRemote::CreateFromStream(it);
  ASSERT_TRUE(fill && debug);
  EXPECT_TRUE(it.IsEnd());
  EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect(1, 2, 3, 4)));
  fill->Execute(m_mock.get());
  LogCapture log;
  debug->Execute(m_mock.get());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("split"));
}

// The id exists but names a path where the glyph command needs a font. The mismatch is logged
// while parsing and the object dropped, so that execution meets a missing argument and not an
// object of the wrong class.
TEST_F(RxRenderCommandRemoteTest, ObjectOfAnotherTypeIsLoggedAndTheCommandDrawsNothing) {
  LogCapture log;
  const Parsed parsed = ParseOne(
      FrameRenderCommand(RenderCommandBody(58).U32(kPathId).FloatPoint(0, 0).I32(1).U16(1).F32(1)));
  ASSERT_TRUE(parsed.command);
  // The first number is the type of the object found, the second the one the command asked for:
  // 1007 for the path, 1003 for a font.
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1007, tested object type:1003"));
  EXPECT_FALSE(parsed.command->GetObject());
  // Drops the parse-time warning so that the count below covers execution alone.
  log.Clear();
  parsed.command->Execute(m_mock.get());
  ASSERT_EQ(1u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[0].find("GCDrawTextGlyphsWithAdvances detect NULL args at arg0"));

  const Parsed fill = ParseOne(FrameRenderCommand(RenderCommandBody(25).FloatPoint(0, 0).U32(kImageId)));
  EXPECT_TRUE(log.Contains("WARNING! RxObject type not match, real object type:1005, tested object type:1007"));
  // No expectation is set for the fill, so the strict mock confirms that nothing was drawn.
  fill.command->Execute(m_mock.get());
}

// Within one trace each id is looked up once, but every command still gets
// the object only when it is of the type the command draws.
TEST_F(RxRenderCommandRemoteTest, ObjectsNamedTwiceInATraceAreCheckedPerCommand) {
  // Names no object, unlike the ids taken from the fixture. Such an id gives null without a
  // mismatch warning.
  const uint32_t kMissingId = 9999;
  const std::vector<uint8_t> bytes = Concat({
      FrameRenderCommand(RenderCommandBody(25).FloatPoint(0, 0).U32(kPathId)),
      FrameRenderCommand(RenderCommandBody(58).U32(kPathId).FloatPoint(0, 0).I32(1).U16(1).F32(1)),
      FrameRenderCommand(RenderCommandBody(49).FloatPoint(0, 0).U32(kPathId)),
      FrameRenderCommand(RenderCommandBody(25).FloatPoint(0, 0).U32(kMissingId)),
      FrameRenderCommand(RenderCommandBody(58).U32(kPathId).FloatPoint(0, 0).I32(1).U16(1).F32(1)),
      FrameRenderCommand(RenderCommandBody(58).U32(kFontId).FloatPoint(0, 0).I32(1).U16(1).F32(1)),
      FrameRenderCommand(RenderCommandBody(25).FloatPoint(0, 0).U32(kMissingId)),
  });
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  LogCapture log;
  // A whole trace is needed here, since commands parsed one by one would not share the lookups of
  // a common trace.
  SmartPointer<RxRenderTrace> trace = RxRenderTrace::CreateFromStream(it);
  std::vector<RxObject*> objects;
  for (const auto& command : trace->GetCommands()) {
    // The trace hands out its commands through a more general type, so the cast is needed to reach
    // GetObject. The raw pointers are only compared while the trace is alive.
    objects.push_back(static_cast<RxRenderCommandRemote*>(command.get())->GetObject().get());
  }
  RxObject* path = m_path.get();
  RxObject* font = m_font.get();
  // The path is found for the fill, refused for the glyphs and found again for the stroke. A
  // refusal remembered under the id would break the third slot, and a remembered object passed on
  // unchecked would break the second and fifth.
  EXPECT_EQ((std::vector<RxObject*>{path, nullptr, path, nullptr, nullptr, font, nullptr}), objects);
  size_t mismatches = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("WARNING! RxObject type not match") != std::string::npos) ++mismatches;
  }
  // One warning for each of the two glyph commands that name the path. The two missing ids add
  // none.
  EXPECT_EQ(2u, mismatches);
}

// The command holds its own reference from parsing on, so a trace can still be replayed after the
// server has removed an object it uses.
TEST_F(RxRenderCommandRemoteTest, CommandKeepsItsObjectAfterTheServerDeletedIt) {
  const Parsed parsed = ParseOne(FrameRenderCommand(RenderCommandBody(25).FloatPoint(0, 0).U32(kPathId)));
  ASSERT_TRUE(parsed.command);
  // Kept as a raw pointer for the comparison at the end, because it must not be a reference that
  // prolongs the object's life.
  RxPath* path = m_path.get();
  EXPECT_EQ(path, parsed.command->GetObject().get());
  ASSERT_TRUE(m_rep->DeleteRemote(kPathId));
  // Gives up the fixture's reference as well. With it still held, the object would survive in any
  // case and the test would prove nothing about the command.
  m_path = nullptr;
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_CALL(*m_mock, GCFillPath(RxFloatPoint(), path));
  parsed.command->Execute(m_mock.get());
}

TEST_F(RxRenderCommandRemoteTest, RenderNodeIsMadeOnceAndEnteredEachTime) {
  const Parsed parsed = ParseOne(FrameRenderCommand(RenderCommandBody(2).IntRect(10, 10, 20, 20).Bool(false)));
  auto* enter = dynamic_cast<RxRenderCommandRemoteEnterRenderNode*>(parsed.command.get());
  ASSERT_NE(nullptr, enter);
  // The node is there before the first Execute, so it is made during parsing.
  ASSERT_TRUE(enter->GetRenderNode());
  EXPECT_EQ(RxIntRect(10, 10, 20, 20), enter->GetRenderNode()->GetRect());
  EXPECT_FALSE(enter->GetRenderNode()->ListensForTouch());
  // Both executions must pass the same pointer. A node created per execution would give the
  // context a new identity for each replay.
  EXPECT_CALL(*m_mock, GCEnterRenderNode(enter->GetRenderNode().get())).Times(2);
  parsed.command->Execute(m_mock.get());
  parsed.command->Execute(m_mock.get());
}

// Commands that open or describe structure expose their decoded fields through getters, so these
// are read here without executing anything.
TEST_F(RxRenderCommandRemoteTest, KeptValuesOfStructureCommands) {
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(Concat({
      FrameRenderCommand(RenderCommandBody(61).U32(kScrollNodeId).IntSize(3, 4)),
      FrameRenderCommand(RenderCommandBody(63).U8(2)),
      FrameRenderCommand(RenderCommandBody(65).U32(kUnknownId).FloatRect(1, 2, 3, 4).IntPoint(5, 6).Bool(true)),
      FrameRenderCommand(RenderCommandBody(70).U32(kLayerId).IntRect(1, 2, 3, 4).IntPoint(5, 6)),
  }));
  ASSERT_EQ(4u, commands.size());
  auto* scroll = dynamic_cast<RxRenderCommandRemoteEnterScrollNode*>(commands[0].get());
  auto* part = dynamic_cast<RxRenderCommandRemoteEnterScrollPart*>(commands[1].get());
  auto* clear = dynamic_cast<RxRenderCommandRemoteClearObjectBackground*>(commands[2].get());
  auto* layer = dynamic_cast<RxRenderCommandRemoteEnterRenderLayerNode*>(commands[3].get());
  ASSERT_TRUE(scroll && part && clear && layer);
  EXPECT_EQ(m_scrollNode.get(), scroll->GetScrollNode().Get());
  EXPECT_EQ(RxIntSize(3, 4), scroll->GetScrollOffset());
  EXPECT_EQ(RxScrollNodePart(2), part->GetPart());
  EXPECT_EQ(kUnknownId, clear->GetObjectId());
  EXPECT_EQ(RxFloatRect(1, 2, 3, 4), clear->GetRect());
  EXPECT_EQ(RxIntPoint(5, 6), clear->GetPosition());
  // This is the body's final bool, which is separate from the position value itself.
  EXPECT_TRUE(clear->HasPosition());
  // An id that names no object: the command is kept and still runs.
  EXPECT_FALSE(clear->GetObject());
  EXPECT_EQ(m_layer.get(), layer->GetRenderLayer().Get());
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), layer->GetRect());
  EXPECT_EQ(RxIntPoint(5, 6), layer->GetPosition());
  // Any kind of object is held for the background clearing.
  const Parsed held = ParseOne(FrameRenderCommand(
      RenderCommandBody(65).U32(kPathId).FloatRect(1, 2, 3, 4).IntPoint(5, 6).Bool(false)));
  // The same command accepts a path here, where fills and glyph runs insist on one object type. No
  // mismatch check applies to it.
  EXPECT_EQ(m_path.get(), held.command->GetObject().get());
}

// An enter without its layer is skipped while the matching leave, framed as 1, 71, still reaches
// the context. A context therefore has to cope with a leave that had no enter.
TEST_F(RxRenderCommandRemoteTest, MissingLayerIsLoggedOnEveryExecutionAndTheLeaveStillRuns) {
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(
      Concat({FrameRenderCommand(RenderCommandBody(70).U32(kUnknownId).IntRect(1, 2, 3, 4).IntPoint(5, 6)), {1, 71}}));
  ASSERT_EQ(2u, commands.size());
  EXPECT_CALL(*m_mock, GCLeaveRenderLayerNode()).Times(2);
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    commands[0]->Execute(m_mock.get());
    commands[1]->Execute(m_mock.get());
  }
  // One line for each execution of the enter command: the missing argument is tested each time and
  // not only reported once.
  ASSERT_EQ(2u, log.Lines().size());
  EXPECT_NE(std::string::npos, log.Lines()[1].find("GCEnterRenderLayerNode detect NULL args at arg0"));
}

// The value is a single filter blob where an array of blobs is required. It is not taken as a list
// of one, and the call still goes out with its rectangle and an empty list.
TEST_F(RxRenderCommandRemoteTest, FilterValueThatIsNotAListGivesNoFilters) {
  const Parsed parsed = ParseOne(FrameRenderCommand(
      RenderCommandBody(72).FloatRect(0, 0, 5, 5).Raw(tagged::Blob(tagged::FilterAmount(9, 2)))));
  EXPECT_CALL(*m_mock, GCBeginFilterEffect(RxFloatRect(0, 0, 5, 5), std::vector<RxFilterEffect>()));
  parsed.command->Execute(m_mock.get());
}

// The text field holds a tagged integer. The reader steps over it so that the advance behind it is
// still found, and passes an empty string instead of a null pointer.
TEST_F(RxRenderCommandRemoteTest, TextRunWhoseTextIsNotAStringDrawsAnEmptyText) {
  const Parsed parsed = ParseOne(FrameRenderCommand(
      RenderCommandBody(74).U32(kFontId).FloatPoint(0, 0).I32(1).Raw(tagged::Int32(7)).F32(1)));
  EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), RxFloatPoint(), 1, An<const char*>(), NotNull(), IsNull()))
      .WillOnce([](RxFont*, const RxFloatPoint&, int, const char* text, const float*, const RxFloatPoint*) {
        EXPECT_STREQ("", text);
      });
  parsed.command->Execute(m_mock.get());
}

TEST_F(RxRenderCommandRemoteTest, MatrixThatCannotBeReadIsTheIdentity) {
  // The blob's tag and length promise 132 bytes; four are there.
  const Parsed parsed = ParseOne(FrameRenderCommand(RenderCommandBody(52).U8(14).U8(132).U32(1)));
  // Falling back to a default matrix means that none of the bytes that were present leak into
  // single cells.
  EXPECT_CALL(*m_mock, GCSetCTM(RxTransformationMatrix()));
  parsed.command->Execute(m_mock.get());
}

// Checks the parser against an encoder written separately, so that a misreading shared by this
// parser and the C++ test encoder would show. The script prints hex because the result travels
// through the text output of the Python process.
TEST_F(RxRenderCommandRemoteTest, PeerEncoderTraceReplaysCallByCall) {
  // The rendering peer's encoder, driven from Python, against this parser.
  const std::string script = std::string("import sys\nsys.path.insert(0, '") +
                             testing_support::SourcePath("/testing/peers") + "')\n"
                             "import render_commands as rc\n"
                             "sys.stdout.write((rc.commands(\n"
                             "  rc.save(),\n"
                             "  rc.enter_render_node((0, 0, 100, 50), True),\n"
                             "  rc.set_fill_color(0x80FF0000, 3),\n"
                             "  rc.fill_rect((1.5, 2.5, 30, 40)),\n"
                             "  rc.clip_path((1, 2), 11, 1),\n"
                             "  rc.set_line_dash([1.0] * 300, 0.5),\n"
                             "  rc.draw_text_glyphs(14, (3.5, -4), [7, 8], [1.0, 2.0], [(0.5, 0.25), (1, 1)]),\n"
                             "  rc.draw_text_glyphs_fallback(14, (0, 0), 'h\\u00e9', [1.0, 2.0]),\n"
                             "  rc.set_ctm([2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 6, 0, 1]),\n"
                             "  rc.begin_filter_effect((0, 0, 5, 5), [rc.filter_effect(9, std_deviation=2.0)]),\n"
                             "  rc.debug('x' * 300),\n"
                             "  rc.end_filter_effect(),\n"
                             "  rc.leave_render_node(),\n"
                             "  rc.restore()) + rc.END + rc.save()).hex())\n";
  std::string hex;
  ASSERT_TRUE(testing_support::RunPython(script, "", hex));
  const std::string raw = testing_support::FromHex(hex);
  const std::vector<SmartPointer<RxRenderCommandRemote>> commands = ParseAll(std::vector<uint8_t>(raw.begin(), raw.end()));
  // The fourteen commands before the end marker. The save placed behind the marker must not
  // appear.
  ASSERT_EQ(14u, commands.size());
  const double m[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 6, 0, 1};
  {
    // Thirteen calls in exactly this order; the debug command is the fourteenth and only writes to
    // the log.
    testing::InSequence sequence;
    EXPECT_CALL(*m_mock, GCSave());
    EXPECT_CALL(*m_mock, GCEnterRenderNode(NotNull())).WillOnce([](RxRenderNode* node) {
      EXPECT_EQ(RxIntRect(0, 0, 100, 50), node->GetRect());
      EXPECT_TRUE(node->ListensForTouch());
    });
    EXPECT_CALL(*m_mock, GCSetFillColor(RxColor(0x80FF0000), RxColorSpace(3)));
    EXPECT_CALL(*m_mock, GCFillRect(RxFloatRect(1.5f, 2.5f, 30, 40)));
    // The script writes the path as 11 and the font as 14, so these numbers have to agree with the
    // ids under which the fixture registers its objects.
    EXPECT_CALL(*m_mock, GCClipPath(RxFloatPoint(1, 2), m_path.get(), kWindRuleEvenOdd));
    // 300 entries force the long form of the list count on the peer's side as well.
    EXPECT_CALL(*m_mock, GCSetLineDash(std::vector<float>(300, 1.0f), 0.5f));
    EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), RxFloatPoint(3.5f, -4), 2, An<const uint16_t*>(), NotNull(),
                                          NotNull()))
        .WillOnce([](RxFont*, const RxFloatPoint&, int, const uint16_t* glyphs, const float* advances,
                     const RxFloatPoint* offsets) {
          EXPECT_EQ(8, glyphs[1]);
          EXPECT_EQ(2.0f, advances[1]);
          EXPECT_EQ(RxFloatPoint(0.5f, 0.25f), offsets[0]);
        });
    EXPECT_CALL(*m_mock, GCDrawTextGlyphs(m_font.get(), RxFloatPoint(), 2, An<const char*>(), NotNull(), IsNull()))
        .WillOnce([](RxFont*, const RxFloatPoint&, int, const char* text, const float*, const RxFloatPoint*) {
          // The script passes one accented character, which must arrive as its two UTF-8 bytes.
          EXPECT_STREQ("h\xC3\xA9", text);
        });
    EXPECT_CALL(*m_mock, GCSetCTM(MatrixOf(m)));
    // The script sets only the deviation, so the amount is expected to be zero.
    EXPECT_CALL(*m_mock, GCBeginFilterEffect(RxFloatRect(0, 0, 5, 5), std::vector<RxFilterEffect>{Effect(9, 0, 2)}));
    EXPECT_CALL(*m_mock, GCEndFilterEffect());
    EXPECT_CALL(*m_mock, GCLeaveRenderNode());
    EXPECT_CALL(*m_mock, GCRestore());
  }
  LogCapture log;
  for (const auto& command : commands) command->Execute(m_mock.get());
  // The line written by the debug command. A second one would mean that some other command
  // reported a missing argument.
  EXPECT_EQ(1u, log.Lines().size());
}

// Separates two failures: a byte that is missing sets the target to zero and raises the error,
// while a read after the error leaves the target as it was.
TEST(RxRenderEnumReaderTest, OneByteZeroExtendedAndZeroWhenMissing) {
  BlockStream stream;
  // 200 is above 127, so a reader that went through a signed char would give a negative value
  // instead.
  const uint8_t bytes[] = {200};
  stream.PushBack(bytes, 1);
  BlockStream::Iterator it = stream.GetIterator();
  // The variables start out with values other than the expected ones, so that a read that writes
  // nothing cannot pass for one that wrote the right value.
  RxCompositeOperator op = kCompositeCopy;
  it >> op;
  EXPECT_EQ(200u, op);
  EXPECT_FALSE(it.HasParseError());
  RxLineCap cap = kRoundCap;
  it >> cap;
  EXPECT_EQ(0u, cap);
  EXPECT_TRUE(it.HasParseError());
  // Nothing is read once the error is set.
  RxLineJoin join = kBevelJoin;
  it >> join;
  EXPECT_EQ(kBevelJoin, join);
}

}  // namespace
}  // namespace quorvex
