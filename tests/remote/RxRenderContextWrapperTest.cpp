/*
 * Drives RxRenderContextWrapper with drawing commands and compares what arrives at a
 * RecordingRenderContext with what was sent. Commands with missing objects or mismatched array
 * lengths must be dropped, and LogCapture holds the lines the wrapper wrote about them. A
 * LogCapture has to exist before the command runs, and Clear separates one group of expected lines
 * from the next. The last test leaves the wrapper out and checks how a render context collects
 * dynamic render info across nested passes.
 */
#include "remote/replay/RxRenderContextWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "remote/context/RxDynamicResource.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/text/RxFont.h"
#include "remote/replay/RxGraphicsContext.h"
#include "remote/images/RxImage.h"
#include "remote/replay/RxPath.h"
#include "remote/elements/RxPepperObject.h"
#include "remote/elements/RxRenderLayer.h"
#include "remote/replay/RxRenderNode.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RecordingRenderContext.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::LogCapture;

// Builds the exact line expected for a null first argument. The text contains the wrapper's own
// address as printed by %p, so pass the same wrapper object that ran the command. A 64-bit address
// such as 0x7ffd12345678 fits easily in the 32 bytes.
std::string NullLine(const RxRenderContextWrapper& wrapper, const std::string& operation) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&wrapper));
  return "RxRenderContextWrapper[" + std::string(address) + "]::" + operation + " detect NULL args at arg0";
}

class RxRenderContextWrapperTest : public ::testing::Test {
 protected:
  RxRenderContextWrapperTest() : m_context(new RecordingRenderContext) {}

  SmartPointer<RecordingRenderContext> m_context;
};

TEST_F(RxRenderContextWrapperTest, EachOperationWithAMissingRequiredObjectLogsItsNameAndForwardsNothing) {
  // These pointers are left empty on purpose: they supply the missing object for the cases below.
  const SmartPointer<RxPath> path;
  const SmartPointer<RxImage> image;
  const SmartPointer<RxFont> font;
  const RxVersionPointerT<RxGradient> gradient;
  const RxVersionPointerT<RxPattern> pattern;
  const RxVersionPointerT<RxScrollNode> scrollNode;
  const RxFloatPoint origin(1, 2);
  const RxFloatRect rect(0, 0, 5, 5);
  // Glyphs, advances and offsets all have two entries, so the length checks have nothing to report
  // and the null object is the sole reason for a log line.
  const std::vector<uint16_t> glyphs{1, 2};
  const std::vector<float> advances{1, 1};
  const std::vector<RxFloatPoint> offsets(2);

  const struct {
    // The operation name expected in the log, which for glyph runs differs from the method that is
    // called.
    const char* name;
    std::function<void(RxRenderContextWrapper&)> call;
  } cases[] = {
      {"GCEnterRenderNode", [](RxRenderContextWrapper& w) { w.GCEnterRenderNode(nullptr); }},
      {"GCEnterRenderLayerNode",
       [](RxRenderContextWrapper& w) { w.GCEnterRenderLayerNode(RxVersionPointerT<RxRenderLayer>()); }},
      {"GCEnterScrollNode", [&](RxRenderContextWrapper& w) { w.GCEnterScrollNode(scrollNode, RxIntSize(1, 1)); }},
      {"GCClipWithPath", [&](RxRenderContextWrapper& w) { w.GCClipWithPath(origin, path); }},
      {"GCCanvasClip", [&](RxRenderContextWrapper& w) { w.GCCanvasClip(origin, path); }},
      {"GCClipOutWithPath", [&](RxRenderContextWrapper& w) { w.GCClipOutWithPath(origin, path); }},
      {"GCClipPath", [&](RxRenderContextWrapper& w) { w.GCClipPath(origin, path, kWindRuleEvenOdd); }},
      {"GCClipToImageBuffer", [&](RxRenderContextWrapper& w) { w.GCClipToImageBuffer(rect, nullptr); }},
      {"GCFillPath", [&](RxRenderContextWrapper& w) { w.GCFillPath(origin, path); }},
      {"GCStrokePath", [&](RxRenderContextWrapper& w) { w.GCStrokePath(origin, path); }},
      {"GCSetFillGradient", [&](RxRenderContextWrapper& w) { w.GCSetFillGradient(gradient); }},
      {"GCSetStrokeGradient", [&](RxRenderContextWrapper& w) { w.GCSetStrokeGradient(gradient); }},
      {"GCSetFillPattern", [&](RxRenderContextWrapper& w) { w.GCSetFillPattern(pattern); }},
      {"GCSetStrokePattern", [&](RxRenderContextWrapper& w) { w.GCSetStrokePattern(pattern); }},
      {"GCDrawImageBitmap",
       [&](RxRenderContextWrapper& w) { w.GCDrawImageBitmap(image, rect, rect, RxColorSpace(), kCompositeCopy); }},
      {"GCDrawImagePattern",
       [&](RxRenderContextWrapper& w) {
         w.GCDrawImagePattern(image, rect, rect, RxTransformationMatrix(), origin, RxColorSpace(), kCompositeCopy);
       }},
      {"GCDrawTextGlyphsWithAdvances",
       [&](RxRenderContextWrapper& w) { w.GCDrawTextGlyphsWithAdvances(font, origin, glyphs, advances); }},
      {"GCDrawTextGlyphsWithAdvancesAndOffsets",
       [&](RxRenderContextWrapper& w) {
         w.GCDrawTextGlyphsWithAdvancesAndOffsets(font, origin, glyphs, advances, offsets);
       }},
      {"GCDrawTextGlyphsFallbackWithAdvances",
       [&](RxRenderContextWrapper& w) { w.GCDrawTextGlyphsFallbackWithAdvances(font, origin, "ab", advances); }},
      {"GCDrawTextGlyphsFallbackWithAdvancesAndOffsets",
       [&](RxRenderContextWrapper& w) {
         w.GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(font, origin, "ab", advances, offsets);
       }},
      // Parsed runs log the name of the array form they stand for.
      {"GCDrawTextGlyphsWithAdvances",
       [&](RxRenderContextWrapper& w) { w.GCDrawTextGlyphRun(font, origin, RxGlyphRun(2, true, false)); }},
      {"GCDrawTextGlyphsWithAdvancesAndOffsets",
       [&](RxRenderContextWrapper& w) { w.GCDrawTextGlyphRun(font, origin, RxGlyphRun(2, true, true)); }},
      {"GCDrawTextGlyphsFallbackWithAdvances",
       [&](RxRenderContextWrapper& w) {
         // The second constructor argument is false for a run that goes with text and true for one
         // with glyph ids; the third says whether offsets are present and so selects the name
         // ending in AndOffsets.
         w.GCDrawTextGlyphRunFallback(font, origin, "ab", RxGlyphRun(2, false, false));
       }},
      {"GCDrawTextGlyphsFallbackWithAdvancesAndOffsets",
       [&](RxRenderContextWrapper& w) {
         w.GCDrawTextGlyphRunFallback(font, origin, "ab", RxGlyphRun(2, false, true));
       }},
      {"GCDrawEmbeddedObject", [&](RxRenderContextWrapper& w) { w.GCDrawEmbeddedObject(nullptr, rect); }},
      {"GCDrawPepperObject", [&](RxRenderContextWrapper& w) { w.GCDrawPepperObject(nullptr, rect); }},
  };
  for (const auto& c : cases) {
    // Several cases share a name, so a failure trace narrows the search to that name but may not
    // identify a single entry.
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps earlier lines out of the comparison, while m_context is
    // shared and keeps collecting calls over the whole loop.
    LogCapture log;
    RxRenderContextWrapper wrapper(m_context.get());
    c.call(wrapper);
    // Comparing the whole vector also fails if a command logs a second line.
    EXPECT_EQ(std::vector<std::string>{NullLine(wrapper, c.name)}, log.Lines());
    // The next command runs normally.
    wrapper.GCSave();
  }
  // One GCSave per table entry and nothing else: a null command that was forwarded would add its
  // own name here. Using std::size keeps the count right when cases are added.
  EXPECT_EQ(std::vector<std::string>(std::size(cases), "GCSave"), m_context->Names());
}

TEST_F(RxRenderContextWrapperTest, GlyphLengthChecks) {
  // Glyph arrays need a font object; a placeholder stands for a live one.
  class Font : public RxFont {
   public:
    Font() : RxFont(nullptr) {}
  };
  SmartPointer<RxFont> font(new Font);
  // The font is used after this call, so Release gives up just the reference from creation while
  // the SmartPointer keeps its own.
  font->Release();
  const RxFloatPoint origin;
  RxRenderContextWrapper wrapper(m_context.get());
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&wrapper));
  const std::string prefix = "RxRenderContextWrapper[" + std::string(address) + "]::";

  LogCapture log;
  // Three glyphs against two advances: the command is dropped and both lengths are logged.
  wrapper.GCDrawTextGlyphsWithAdvances(font, origin, {1, 2, 3}, {1, 1});
  EXPECT_EQ(std::vector<std::string>{prefix + "GCDrawTextGlyphsWithAdvances glyphs len (3) not match advances len (2)"},
            log.Lines());
  log.Clear();
  // The two calls fail at different checks. Here the offsets match the glyphs (2 and 2) but there
  // is one advance; in the next call the advances match and the single offset does not.
  wrapper.GCDrawTextGlyphsWithAdvancesAndOffsets(font, origin, {1, 2}, {1}, {{}, {}});
  wrapper.GCDrawTextGlyphsWithAdvancesAndOffsets(font, origin, {1, 2}, {1, 1}, {{}});
  EXPECT_EQ((std::vector<std::string>{
                prefix + "GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (2) not match advances len (1)",
                prefix + "GCDrawTextGlyphsWithAdvancesAndOffsets glyphs len (2) not match offsets len (1)"}),
            log.Lines());
  log.Clear();
  // Fallback text: offsets against advances, silently; no check of the text.
  wrapper.GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(font, origin, "abc", {1, 1, 1}, {{}});
  EXPECT_TRUE(log.Lines().empty());
  // None of the four mismatched commands above reached the context.
  EXPECT_TRUE(m_context->calls.empty());

  // Thirteen characters with two advances is accepted, because text length is not compared with
  // the advances.
  wrapper.GCDrawTextGlyphsFallbackWithAdvances(font, origin, "a longer text", {1, 1});
  wrapper.GCDrawTextGlyphsWithAdvances(font, origin, {7, 8}, {1, 1});
  wrapper.GCDrawTextGlyphsWithAdvancesAndOffsets(font, origin, {7}, {1}, {{2, 2}});
  wrapper.GCDrawTextGlyphsFallbackWithAdvancesAndOffsets(font, origin, "x", {1, 2, 3}, {{}, {}, {}});
  ASSERT_EQ(4u, m_context->calls.size());
  EXPECT_EQ("GCDrawTextGlyphs:text", m_context->calls[0].name);
  // The count is the number of advances, 2, not the 13 characters of the text.
  EXPECT_EQ(2, m_context->calls[0].count);
  EXPECT_EQ(nullptr, m_context->calls[0].extra);
  EXPECT_EQ("GCDrawTextGlyphs:glyphs", m_context->calls[1].name);
  EXPECT_EQ(2, m_context->calls[1].count);
  EXPECT_EQ(nullptr, m_context->calls[1].extra);
  EXPECT_EQ(1, m_context->calls[2].count);
  // The offsets argument was a temporary that ended with its statement, so the test checks for
  // non-null and does not read through the pointer.
  EXPECT_NE(nullptr, m_context->calls[2].extra);
  EXPECT_EQ("GCDrawTextGlyphs:text", m_context->calls[3].name);
  // Again the advances decide: one character of text, three advances, count 3.
  EXPECT_EQ(3, m_context->calls[3].count);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RxRenderContextWrapperTest, GlyphRunsForwardTheirArraysAsTheyStand) {
  class Font : public RxFont {
   public:
    Font() : RxFont(nullptr) {}
  };
  SmartPointer<RxFont> font(new Font);
  font->Release();
  RxGlyphRun glyphs(2, true, false);
  RxGlyphRun withOffsets(1, true, true);
  RxGlyphRun text(3, false, true);
  // A run of length zero that still asks for glyphs and offsets.
  RxGlyphRun empty(0, true, true);
  RxRenderContextWrapper wrapper(m_context.get());
  LogCapture log;
  wrapper.GCDrawTextGlyphRun(font, RxFloatPoint(3, 4), glyphs);
  wrapper.GCDrawTextGlyphRun(font, RxFloatPoint(), withOffsets);
  wrapper.GCDrawTextGlyphRunFallback(font, RxFloatPoint(), "xyz", text);
  wrapper.GCDrawTextGlyphRun(font, RxFloatPoint(), empty);
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_EQ(4u, m_context->calls.size());
  EXPECT_EQ("GCDrawTextGlyphs:glyphs", m_context->calls[0].name);
  EXPECT_EQ(2, m_context->calls[0].count);
  EXPECT_EQ(nullptr, m_context->calls[0].extra);
  EXPECT_EQ(1, m_context->calls[1].count);
  // Pointer equality shows that the run's own offset array is handed on rather than a copy, so the
  // run must stay alive while the recorded pointer is compared.
  EXPECT_EQ(withOffsets.GetOffsets(), m_context->calls[1].extra);
  EXPECT_EQ("GCDrawTextGlyphs:text", m_context->calls[2].name);
  EXPECT_EQ(3, m_context->calls[2].count);
  EXPECT_EQ(text.GetOffsets(), m_context->calls[2].extra);
  // An empty run is still forwarded, with count 0 and null offsets even though its offsets flag is
  // true, and it logs nothing.
  EXPECT_EQ(0, m_context->calls[3].count);
  EXPECT_EQ(nullptr, m_context->calls[3].extra);
}

TEST_F(RxRenderContextWrapperTest, DebugTextIsOneEscapedCappedLineAndNoDrawing) {
  RxRenderContextWrapper wrapper(m_context.get());
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&wrapper));
  LogCapture log;
  // Contains a newline, an escape byte and a backslash. The first two must come out as \x0a and
  // \x1b and the backslash doubled, so the message stays on one line and a literal backslash can
  // be told from an escape.
  wrapper.GCDebug("tile\n\x1b[31mred\\");
  // In this message the address follows the operation name, unlike the null and length messages,
  // so NullLine cannot build it.
  EXPECT_EQ(std::vector<std::string>{"RxRenderContextWrapper::GCDebug[" + std::string(address) +
                                     "] tile\\x0a\\x1b[31mred\\\\"},
            log.Lines());
  log.Clear();
  wrapper.GCDebug(std::string(5000, 'a'));
  // Stops the test here if the line is missing, since the checks below index the first entry.
  ASSERT_EQ(1u, log.Lines().size());
  // The limit covers the whole line, prefix included: 5000 characters go in, fewer than 600 come
  // out, ending in three dots.
  EXPECT_LT(log.Lines()[0].size(), 600u);
  EXPECT_EQ("...", log.Lines()[0].substr(log.Lines()[0].size() - 3));
  EXPECT_TRUE(m_context->calls.empty());
}

TEST_F(RxRenderContextWrapperTest, PresentObjectsAreForwarded) {
  SmartPointer<RxPath> path(new RxPathCG);
  path->Release();
  RxRenderContextWrapper wrapper(m_context.get());
  wrapper.GCClipWithPath(RxFloatPoint(), path);
  wrapper.GCClipWithRect(RxFloatRect(), kRegionIntersect);
  wrapper.GCFillRectWithColor(RxFloatRect(), RxColor(), RxColorSpace());
  wrapper.GCFillRect(RxFloatRect());
  wrapper.GCClipOutWithRect(RxIntRect());
  wrapper.GCClipOutWithPath(RxFloatPoint(), path);
  // Path and rectangle variants end in the same context operation, so six wrapper calls give three
  // pairs of names.
  EXPECT_EQ((std::vector<std::string>{"GCClip", "GCClip", "GCFillRect", "GCFillRect", "GCClipOut", "GCClipOut"}),
            m_context->Names());
  EXPECT_EQ(path.get(), m_context->calls[0].object);
}

class RxScrollWrapperTest : public RxContextFixture {};

TEST_F(RxScrollWrapperTest, ScrollNodeTakesTheOffsetThenIsEntered) {
  // The node has to be announced under id 30 before GetObject can find it; the assertions stop the
  // test before a null node is used.
  ASSERT_TRUE(m_rep->Announce(30, PackValue(1013)));
  SmartPointer<RxScrollNode> node = m_context->GetObject<RxScrollNode>(30);
  ASSERT_TRUE(node);
  // This recorder is separate from the fixture's m_context, which here serves to look up objects.
  SmartPointer<RecordingRenderContext> context(new RecordingRenderContext);
  RxRenderContextWrapper wrapper(context.get());
  RxVersionPointerT<RxScrollNode> pointer(node.get());
  wrapper.GCEnterScrollNode(pointer, RxIntSize(0, 120));
  // The size argument is stored on the node as its remote scroll offset, and the same node is what
  // the context receives.
  EXPECT_EQ(RxIntSize(0, 120), node->GetRemoteScrollOffset());
  ASSERT_EQ(1u, context->calls.size());
  EXPECT_EQ(node.get(), context->calls[0].object);

  // After a change cloned the node, the clone passes offsets to the live node.
  node->CreateCloneIfNeed();
  // Proves that the version pointer now resolves to the clone. Without this the following checks
  // could pass on the live node alone.
  ASSERT_NE(node.get(), pointer.Get());
  wrapper.GCEnterScrollNode(pointer, RxIntSize(0, 240));
  // The command went through the clone, yet the live node has the new offset too, so scrolling is
  // not lost when a node is cloned.
  EXPECT_EQ(RxIntSize(0, 240), node->GetRemoteScrollOffset());
  EXPECT_EQ(RxIntSize(0, 240), pointer.Get()->GetRemoteScrollOffset());
  EXPECT_EQ(pointer.Get(), context->calls[1].object);
}

TEST(RxRenderContextTest, NestedPassesAccumulateDynamicRenderInfoRoundedOutward) {
  SmartPointer<RecordingRenderContext> context(new RecordingRenderContext);
  context->offsetX = 10;
  // Just the addresses are compared below, so nothing on this path may read through these two
  // pointers.
  RxDynamicResource* resource = reinterpret_cast<RxDynamicResource*>(0x10);
  RxDynamicSubResource* font = reinterpret_cast<RxDynamicSubResource*>(0x20);
  context->BeginRender();
  context->AddDynamicRenderInfo(resource, RxFloatRect(0.5f, 0.5f, 1, 1));
  context->BeginRender();
  context->AddDynamicRenderInfo(font, 42, RxFloatRect(-0.5f, 0, 1, 1));
  // An exact repeat of the previous entry; the expected total of 3 shows that duplicates are kept.
  context->AddDynamicRenderInfo(font, 42, RxFloatRect(-0.5f, 0, 1, 1));
  context->EndRender();
  context->EndRender();
  EXPECT_EQ(0, context->GetRenderDepth());
  // Entries from the inner and outer pass share one list, in the order added, and it stays
  // readable after the outermost EndRender.
  const auto& infos = context->GetDynamicRenderInfo();
  ASSERT_EQ(3u, infos.size());
  EXPECT_EQ(resource, infos[0].resource);
  EXPECT_EQ(nullptr, infos[0].subResource);
  EXPECT_EQ(0u, infos[0].subResourceIndex);
  // With offsetX 10 the rectangle spans x 10.5 to 11.5 and y 0.5 to 1.5. Rounding outward gives 10
  // to 12 and 0 to 2, hence a 2 by 2 size.
  EXPECT_EQ(RxIntRect(10, 0, 2, 2), infos[0].rect);
  EXPECT_EQ(font, infos[1].subResource);
  EXPECT_EQ(42u, infos[1].subResourceIndex);
  // Here x spans 9.5 to 10.5, which grows to 9 to 11, while y from 0 to 1 is already whole and
  // keeps height 1.
  EXPECT_EQ(RxIntRect(9, 0, 2, 1), infos[1].rect);
  // The next outermost pass starts afresh.
  context->BeginRender();
  // BeginRender at depth zero empties the list, whereas the nested BeginRender above kept the
  // entry already added.
  EXPECT_TRUE(context->GetDynamicRenderInfo().empty());
  context->EndRender();
}

}  // namespace
}  // namespace quorvex
