/*
 * Checks the printing variant of the render context, which draws on a bitmap page and turns to a
 * host delegate for element content and native fonts. The host records the element ids and faces
 * it is asked for, so a test can tell delegated drawing from local drawing. The fixture copies a
 * real font into a temporary directory before the session starts with that directory; fonts are
 * then announced as remote objects and looked up in the context. Inked pixels are checked after
 * the render context has been released. The last tests print one large H and examine its inked
 * runs along a row.
 */
#include "remote/replay/RxRenderContextCGPrinter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/foundation/Device.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "testing/fakes/TempDir.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using graphics_test::AlphaAt;
using platform::GraphicsContext;
using platform::RefPtr;

RefPtr<GraphicsContext> Page() {
  return GraphicsContext::CreateBitmap(64, 64, platform::PixelFormat::kPremultipliedBGRA,
                                       platform::ContextOrigin::kTopDown);
}

class Host : public RxRenderContextCGPrinterDelegate {
 public:
  void RenderElement(GraphicsContext& context, uint32_t elementId) override {
    elements.push_back(elementId);
    // A square larger than the element: the clip must cut it.
    context.SetFillColor(platform::Color(0, 1, 0, 1));
    // Placed at (10, 10), this square would reach (50, 50), so with a 20-unit rectangle the pixel
    // at (35, 35) tells whether the clip was applied.
    context.FillRect(platform::Rect(0, 0, 40, 40));
  }
  RefPtr<platform::FontFace> GetNativeFont(RxFaceInfo* face) override {
    faces.push_back(face);
    return face ? platform::FontFace::CreateFromFile(face->path.GetString()) : nullptr;
  }
  std::vector<uint32_t> elements;
  std::vector<RxFaceInfo*> faces;
};

class RxRenderContextCGPrinterTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    std::ofstream out(m_fontDir.path() + "/Sans.ttf", std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the copied font to disk, which has to happen before the session below is
    // given the directory.
    out.close();
    m_context->InitRemote(m_rep.get(), HostAddr(), {}, m_fontDir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
  }
  testing_support::TempDir m_fontDir;
  Host m_host;
};

TEST_F(RxRenderContextCGPrinterTest, ObjectBackgroundsAreDrawnByTheHostOnlyWhenAsked) {
  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCGPrinter> rc = RxRenderContextCGPrinter::Create(page.get(), &m_host);
  rc->GCClearObjectBackground(7, RxFloatRect(10, 10, 20, 20), RxIntPoint(), false);
  EXPECT_TRUE(m_host.elements.empty());
  EXPECT_EQ(AlphaAt(*page, 15, 15), 0);
  rc->GCClearObjectBackground(7, RxFloatRect(10, 10, 20, 20), RxIntPoint(), true);
  // Releasing the context ends its work on the page, so what is read below is the finished result.
  rc = nullptr;
  EXPECT_EQ(m_host.elements, std::vector<uint32_t>{7});
  EXPECT_EQ(AlphaAt(*page, 10, 10), 255);  // the element's corner at the rectangle's
  EXPECT_EQ(AlphaAt(*page, 29, 29), 255);
  EXPECT_EQ(AlphaAt(*page, 35, 35), 0);  // clipped to the rectangle
  EXPECT_EQ(AlphaAt(*page, 5, 5), 0);
}

TEST_F(RxRenderContextCGPrinterTest, KnownFacesPrintAsPlatformTextAndOthersAsOutlines) {
  // Font 40 names a face file and font 41 has the same size without one; that difference sends the
  // first through the host's platform font and the second through glyph outlines.
  ASSERT_TRUE(m_rep->Announce(40, PackValue(static_cast<int>(RxContextType::kFont)),
                              {{0, PackValue(30.0)}, {3, PackValue("Sans.ttf")}}));
  ASSERT_TRUE(m_rep->Announce(41, PackValue(static_cast<int>(RxContextType::kFont)), {{0, PackValue(30.0)}}));
  SmartPointer<RxFont> face = m_context->GetObject<RxFont>(40);
  SmartPointer<RxFont> outlines = m_context->GetObject<RxFont>(41);
  // Outline of glyph 5: a square.
  const std::vector<uint8_t> square = {0, 0, 0, 0, 0, 0, 0, 0xA0, 0xC1,  // move 0, -20
                                       1, 0, 0, 0xA0, 0x41, 0, 0, 0xA0, 0xC1,  // line 20, -20
                                       1, 0, 0, 0xA0, 0x41, 0, 0, 0, 0,  // line 20, 0
                                       1, 0, 0, 0, 0, 0, 0, 0, 0, 4};  // line 0, 0, close
  ASSERT_TRUE(RxContext::PostClosure(FROM_HERE, [&] {
    static_cast<RxFontCG*>(outlines.get())->OnSetGlyphOutline(5, square.data(), static_cast<int32_t>(square.size()), false);
  }));
  // The closure above is only posted, so glyph 5 has its outline once the runner is drained; the
  // drawing calls must come after this.
  ASSERT_TRUE(DrainSharedRunner());

  RefPtr<GraphicsContext> page = Page();
  SmartPointer<RxRenderContextCGPrinter> rc = RxRenderContextCGPrinter::Create(page.get(), &m_host);
  const uint16_t h[] = {43};
  const uint16_t five[] = {5, 6};  // 6 never arrived: skipped, nothing registered
  const float advances[] = {25, 25};
  rc->GCDrawTextGlyphs(face.get(), RxFloatPoint(5, 30), 1, h, advances, nullptr);
  rc->GCDrawTextGlyphs(outlines.get(), RxFloatPoint(35, 60), 2, five, advances, nullptr);
  EXPECT_TRUE(rc->GetDynamicRenderInfo().empty());
  rc = nullptr;
  // A single entry means that font 41, which names no face file, did not make the printer ask the
  // host.
  ASSERT_EQ(m_host.faces.size(), 1u);
  EXPECT_EQ(m_host.faces[0], m_context->GetFontEngine()->GetFaceInfo("Sans.ttf"));
  int ink = 0;
  for (int y = 8; y < 30; ++y) {
    // Each comparison adds 0 or 1, so this counts the pixels more than half covered in 22 rows of
    // 25 columns.
    for (int x = 5; x < 30; ++x) ink += AlphaAt(*page, x, y) > 128;
  }
  EXPECT_GT(ink, 40);  // an upright H above the baseline
  EXPECT_EQ(AlphaAt(*page, 15, 34), 0);
  // Glyph 5 sits at (35, 60) and reaches 20 units up and to the right, covering (35, 40) to (55,
  // 60): row 50 is inside it and row 62 below it.
  EXPECT_EQ(AlphaAt(*page, 45, 50), 255);  // the square
  EXPECT_EQ(AlphaAt(*page, 45, 62), 0);
}

// The inked runs [start, end) of a row between x0 and x1.
std::vector<std::pair<int, int>> InkRuns(GraphicsContext& page, int y, int x0, int x1) {
  std::vector<std::pair<int, int>> runs;
  for (int x = x0; x < x1; ++x) {
    if (AlphaAt(page, x, y) <= 40) continue;
    // A run grows while x equals its exclusive end. With ink at 3, 4 and 7, x = 3 opens [3, 4), x
    // = 4 extends it to [3, 5), and x = 7 differs from 5 and opens [7, 8).
    if (runs.empty() || runs.back().second != x) runs.emplace_back(x, x);
    runs.back().second = x + 1;
  }
  return runs;
}

class PrintedTextTest : public RxRenderContextCGPrinterTest {
 protected:
  static constexpr uint16_t kGlyphH = 43;
  static constexpr int kBaseline = 100;

  // An 80-point H printed with the known face at (20, kBaseline).
  RefPtr<GraphicsContext> PrintH(uint32_t id, int styleFlags, uint32_t textDrawingMode) {
    // This helper returns a value, where gtest's ASSERT macros cannot be used, so it records
    // failures with EXPECT and hands back a blank page if the font is missing.
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kFont)),
                                {{RxFont::kFontSizeAttribute, PackValue(80.0)},
                                 {RxFont::kFaceFileNameAttribute, PackValue("Sans.ttf")},
                                 {RxFont::kStyleFlagsAttribute, PackValue(styleFlags)}}));
    SmartPointer<RxFont> font = m_context->GetObject<RxFont>(id);
    EXPECT_TRUE(font);
    RefPtr<GraphicsContext> page = GraphicsContext::CreateBitmap(
        160, 120, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
    if (!font) return page;
    // The render context is a local, so it is gone by the time the caller reads the returned page.
    SmartPointer<RxRenderContextCGPrinter> rc = RxRenderContextCGPrinter::Create(page.get(), &m_host);
    rc->GCSetTextDrawingMode(RxTextDrawingMode{textDrawingMode});
    const uint16_t glyphs[] = {kGlyphH};
    const float advances[] = {60};
    rc->GCDrawTextGlyphs(font.get(), RxFloatPoint(20, kBaseline), 1, glyphs, advances, nullptr);
    return page;
  }
};

TEST_F(PrintedTextTest, FakeItalicLeansTheGlyphRight) {
  // The left stem's left edge near the top against near the baseline, 45
  // points apart: a quarter of that to the right under the fake italic.
  struct Case {
    const char* name;
    int styleFlags;
    int minLean, maxLean;
  };
  const Case cases[] = {
      {"upright", 0, -1, 1},
      {"fake italic", RxFont::kFakeItalicFlag, 8, 14},
  };
  uint32_t id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case gives each style flag a font object of its own.
    RefPtr<GraphicsContext> page = PrintH(id++, c.styleFlags, 1);
    auto top = InkRuns(*page, kBaseline - 50, 0, 160);
    auto bottom = InkRuns(*page, kBaseline - 5, 0, 160);
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(bottom.empty());
    // A quarter of 45 is 11.25, which the range 8 to 14 brackets with room for pixel rounding; the
    // upright case allows one pixel either way.
    const int lean = top[0].first - bottom[0].first;
    EXPECT_GE(lean, c.minLean);
    EXPECT_LE(lean, c.maxLean);
  }
}

TEST_F(PrintedTextTest, TheTextDrawingModePicksFillStrokeOrBoth) {
  // A row through both stems below the bar: a filled stem is one run, a
  // stroked one its two edges with the inside left blank.
  struct Case {
    const char* name;
    uint32_t mode;
    size_t runs;
  };
  const Case cases[] = {
      {"fill", 1, 2},
      {"stroke", 2, 4},
      {"fill and stroke", 3, 2},
      {"invisible", 0, 0},
  };
  uint32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<GraphicsContext> page = PrintH(id++, 0, c.mode);
    // Row 90 crosses two stems: filled they give 2 runs, stroked 2 edges each and so 4, and with
    // both the stroke joins the filled inside, giving 2 again.
    EXPECT_EQ(InkRuns(*page, kBaseline - 10, 0, 160).size(), c.runs);
  }
}

}  // namespace
}  // namespace quorvex
