/*
 * Checks font lookup, character-to-glyph mapping, fallback, glyph drawing on bitmaps and PDF
 * pages, and UTF-8 decoding. Most drawing tests follow one path: a font is created by name or from
 * a face, Layout turns a string into glyphs and positions, and DrawGlyphs puts them on a context
 * whose pixels or document bytes are then examined. On top-down contexts the text matrix has to be
 * flipped first, or the glyphs come out upside down. The expected names, widths and files depend
 * on the Liberation and DejaVu fonts being installed.
 */
#include "platform/graphics/Font.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/PdfDocument.h"
#include "testing/fakes/TempDir.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::CairoOracle;
using graphics_test::Matches;
using graphics_test::PixelAt;

namespace {

// Makes a bitmap whose y grows downward, so y in a test is also the pixel row counted from the
// top.
RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
}

// Two parallel arrays with one position per glyph. DrawGlyphs receives raw pointers into them, so
// the run has to stay alive during the call.
struct GlyphRun {
  std::vector<uint16_t> glyphs;
  std::vector<Point> positions;
};

// Glyphs of a UTF-8 string laid out along the baseline with the font's own
// advances.
GlyphRun Layout(const Font& font, const std::string& text, Point origin) {
  std::u16string u = Utf8ToUtf16(text);
  GlyphRun run;
  run.glyphs.resize(u.size());
  // The result is ignored: a character the font lacks gets glyph 0 and is laid out with that
  // glyph's advance.
  font.GetGlyphsForCharacters(u.data(), run.glyphs.data(), u.size());
  double x = origin.x;
  for (uint16_t g : run.glyphs) {
    run.positions.push_back({x, origin.y});
    x += font.Advance(g);
  }
  return run;
}

}  // namespace

// Looks up each name and compares the full name of the face that comes back. The table covers
// plain families, hyphenated style suffixes, a real family with a suffix, and DejaVu Sans, which
// keeps its own name.
TEST(FontTest, PlatformNamesMapToMetricCompatibleFamilies) {
  struct Case {
    const char* name;
    const char* fullName;
  };
  const Case cases[] = {
      {"Helvetica", "Liberation Sans"},         {"Helvetica-Bold", "Liberation Sans Bold"},
      {"Arial", "Liberation Sans"},             {"Times-Roman", "Liberation Serif"},
      {"Times-BoldItalic", "Liberation Serif Bold Italic"}, {"Courier", "Liberation Mono"},
      {"Liberation Serif-Italic", "Liberation Serif Italic"}, {"DejaVu Sans", "DejaVu Sans"},
  };
  for (const Case& k : cases) {
    RefPtr<Font> f = Font::CreateWithName(k.name, 12);
    ASSERT_TRUE(f) << k.name;
    EXPECT_EQ(f->FullName(), k.fullName) << k.name;
    EXPECT_EQ(f->Size(), 12);
  }
  // A family nobody has still gives a font.
  EXPECT_TRUE(Font::CreateWithName("No Such Family 1234", 10));
  // Faces are shared between fonts of one name.
  EXPECT_EQ(&Font::CreateWithName("Helvetica", 9)->Face(), &Font::CreateWithName("Arial", 30)->Face());
}

TEST(FontTest, CharactersMapToGlyphsWithSurrogatePairsSharingOne) {
  RefPtr<Font> f = Font::CreateWithName("Helvetica", 12);
  std::u16string text = u"Ab\U0001F600\u00e9";
  // Prefilled with a non-zero value, so the zeros expected below must have been written by the
  // lookup.
  std::vector<uint16_t> glyphs(text.size(), 0xFFFF);
  // One missing character makes the whole call return false, yet the other characters still get
  // their glyphs. The text has five units: A, b, the two halves of the emoji, and the accented e.
  EXPECT_FALSE(f->GetGlyphsForCharacters(text.data(), glyphs.data(), text.size()));  // no emoji
  EXPECT_NE(glyphs[0], 0);
  EXPECT_NE(glyphs[1], 0);
  EXPECT_NE(glyphs[0], glyphs[1]);
  EXPECT_EQ(glyphs[2], 0);
  EXPECT_EQ(glyphs[3], 0);  // the low half of the pair
  EXPECT_NE(glyphs[4], 0);
  std::u16string ok = u"Talvo";
  std::vector<uint16_t> g2(ok.size());
  EXPECT_TRUE(f->GetGlyphsForCharacters(ok.data(), g2.data(), ok.size()));
  // Metric compatibility: Liberation Sans advances match Helvetica's widths
  // (0.611 em for 'T' at 1000 units).
  EXPECT_NEAR(f->Advance(g2[0]) / 12, 0.611, 0.002);
}

TEST(FontTest, CoveringFontFallsBackPerCharacter) {
  RefPtr<Font> base = Font::CreateWithName("Helvetica", 14);
  std::u16string text = u"A\u2603";  // Latin letter, then a snowman the base lacks
  RefPtr<Font> a = Font::CreateForString(*base, text.data(), text.size(), 0, 1);
  // The last two arguments are a start and a length in UTF-16 units, so this asks about the
  // snowman alone and the call above about the letter alone.
  RefPtr<Font> smiley = Font::CreateForString(*base, text.data(), text.size(), 1, 1);
  // Compares pointers: when the base covers the range, the very same object comes back, not an
  // equal copy.
  EXPECT_EQ(a.get(), base.get());
  ASSERT_TRUE(smiley);
  EXPECT_NE(smiley->FullName(), base->FullName());
  EXPECT_TRUE(smiley->Face().HasCharacter(0x2603));
  EXPECT_EQ(smiley->Size(), 14);
  uint16_t g;
  EXPECT_TRUE(smiley->GetGlyphsForCharacters(text.data() + 1, &g, 1));
  // Nothing covers an unassigned code point: the base comes back.
  std::u16string none = u"\U000E01F0";
  // The length is 2 because this code point takes a surrogate pair.
  EXPECT_EQ(Font::CreateForString(*base, none.data(), none.size(), 0, 2).get(), base.get());
}

TEST(FontTest, TextDrawnInTheAliasedFamilyMatchesCairosOwnText) {
  RefPtr<Font> f = Font::CreateWithName("Helvetica", 24);
  RefPtr<GraphicsContext> c = TopDown(200, 40);
  c->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));  // upright on a top-down page
  c->SetFillColor(Color(0, 0, 0, 1));
  GlyphRun run = Layout(*f, "Hello Talvo", {6, 30});
  f->DrawGlyphs(run.glyphs.data(), run.positions.data(), run.glyphs.size(), *c);
  // The reference draws the same string at the same size and baseline through cairo's own text
  // call. Hinting of outlines and metrics is turned off there, so glyphs sit at the unrounded
  // advances that Layout adds up.
  auto ref = CairoOracle(R"(
o = cairo.FontOptions(); o.set_antialias(cairo.ANTIALIAS_GRAY); o.set_hint_style(cairo.HINT_STYLE_NONE)
o.set_hint_metrics(cairo.HINT_METRICS_OFF); c.set_font_options(o)
c.select_font_face("Liberation Sans"); c.set_font_size(24); c.move_to(6, 30); c.show_text("Hello Talvo")
)", 200, 40);
  EXPECT_TRUE(Matches(*c, ref, 2));
  EXPECT_FALSE(c->Font());  // drawing with a font leaves the context's font alone
}

// Finds the first inked row and compares the ink width just below it with the width further down.
// An upside-down T would have its stem at the top, and the two widths would no longer differ in
// the expected way.
TEST(FontTest, GlyphsStandUprightInBottomUpSpaceWithTheIdentityTextMatrix) {
  RefPtr<Font> f = Font::CreateWithName("Helvetica-Bold", 40);
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(40, 50);
  GlyphRun run = Layout(*f, "T", {5, 8});
  f->DrawGlyphs(run.glyphs.data(), run.positions.data(), 1, *c);
  // The bar of the T is near the top of memory, the stem alone below.
  int topRow = -1;
  // The condition on topRow ends the scan after the first row with ink, counted from the top of
  // memory.
  for (int y = 0; y < 50 && topRow < 0; ++y)
    for (int x = 0; x < 40; ++x)
      if (PixelAt(*c, x, y).a > 128) topRow = y;
  // Stops here if nothing was drawn, since the rows sampled below are offsets from topRow.
  ASSERT_GE(topRow, 0);
  int barWidth = 0, stemWidth = 0;
  for (int x = 0; x < 40; ++x) {
    barWidth += PixelAt(*c, x, topRow + 2).a > 128;
    // The baseline at y = 8 is 42 rows from the top of the 50-row bitmap, and 20 rows below the
    // bar is still above it, on the stem.
    stemWidth += PixelAt(*c, x, topRow + 20).a > 128;
  }
  EXPECT_GT(barWidth, 2 * stemWidth);
}

// Glyphs away from the origin cast their whole shadow: the shadow is made
// from the run's ink box, which starts at the first glyph.
TEST(FontTest, GlyphsFarFromTheOriginCastTheirShadow) {
  RefPtr<Font> f = Font::CreateWithName("Helvetica-Bold", 40);
  RefPtr<GraphicsContext> c = TopDown(120, 60);
  GlyphRun run = Layout(*f, "I", {60, 45});
  c->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));  // upright in y-down space
  c->SetFillColor(Color(1, 0, 0, 1));
  // No blur and a shift of 12 whole pixels make the shadow an exact blue copy beside the letter.
  // The stem is narrower than the shift, so the red does not hide any of it.
  c->SetShadowWithColor(Size{12, 0}, 0, Color(0, 0, 1, 1));
  f->DrawGlyphs(run.glyphs.data(), run.positions.data(), 1, *c);
  int red = 0, blue = 0;
  for (int x = 0; x < 120; ++x) {
    // Row 30 crosses the stem 15 above the baseline. Pixels above 200 leave out the soft edges,
    // which are alike in both copies, so a shadow cut off at one side would give fewer blue pixels
    // than red.
    red += PixelAt(*c, x, 30).r > 200;
    blue += PixelAt(*c, x, 30).b > 200;
  }
  EXPECT_GT(red, 3);
  EXPECT_EQ(blue, red);
}

TEST(FontTest, DrawingModesStrokeOrHideGlyphs) {
  RefPtr<Font> f = Font::CreateWithName("Helvetica-Bold", 40);
  GlyphRun run = Layout(*f, "O", {4, 40});
  // Draws the same O on a fresh bitmap for each mode and returns the number of strongly red and
  // strongly blue pixels, red standing for fill and blue for stroke.
  auto draw = [&](TextDrawingMode mode) {
    RefPtr<GraphicsContext> c = TopDown(40, 48);
    c->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
    c->SetTextDrawingMode(mode);
    c->SetFillColor(Color(1, 0, 0, 1));
    c->SetStrokeColor(Color(0, 0, 1, 1));
    c->SetLineWidth(1);
    f->DrawGlyphs(run.glyphs.data(), run.positions.data(), 1, *c);
    int red = 0, blue = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 40; ++x) {
        red += PixelAt(*c, x, y).r > 200;
        blue += PixelAt(*c, x, y).b > 200;
      }
    return std::make_pair(red, blue);
  };
  auto fill = draw(TextDrawingMode::kFill);
  auto stroke = draw(TextDrawingMode::kStroke);
  auto both = draw(TextDrawingMode::kFillStroke);
  auto none = draw(TextDrawingMode::kInvisible);
  EXPECT_GT(fill.first, 100);
  EXPECT_EQ(fill.second, 0);
  EXPECT_EQ(stroke.first, 0);
  EXPECT_GT(stroke.second, 40);
  EXPECT_LT(stroke.second, fill.first);  // outline only
  // The limit is lower than for fill alone because the stroke covers the edge of the filled shape.
  EXPECT_GT(both.first, 50);
  EXPECT_GT(both.second, 40);
  EXPECT_EQ(none, std::make_pair(0, 0));
}

TEST(FontTest, FacesLoadFromFilesForPrinting) {
  RefPtr<FontFace> face = FontFace::CreateFromFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->FamilyName(), "DejaVu Sans");
  EXPECT_EQ(face->PostScriptName(), "DejaVuSans");
  EXPECT_GT(face->GlyphCount(), 1000);
  EXPECT_EQ(face->UnitsPerEm(), 2048);
  EXPECT_TRUE(face->HasCharacter(0x263a));
  // An existing file that is not a font and a missing file both give a null face rather than an
  // error the caller must catch.
  EXPECT_FALSE(FontFace::CreateFromFile("/etc/hostname"));
  EXPECT_FALSE(FontFace::CreateFromFile("/nonexistent/font.ttf"));
}

// Writes two pages to a file and reads the text back with pdftotext. Finding the words shows that
// the glyphs were stored as text that maps back to characters, not as bare outlines.
TEST(FontTest, PrintedPdfKeepsTheTextForExtraction) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/page.pdf";
  RefPtr<PdfDocument> doc = PdfDocument::CreateWithFile(path);
  ASSERT_TRUE(doc);
  RefPtr<FontFace> face = FontFace::CreateFromFile("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf");
  ASSERT_TRUE(face);
  RefPtr<Font> font = Font::CreateWithFace(face, 18);
  for (const char* line : {"Printed by Talvo", "Second page"}) {
    // The size is A4 in points. Each page is ended before the next begins.
    RefPtr<GraphicsContext> page = doc->BeginPage(595.28, 841.89);
    ASSERT_TRUE(page);
    page->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
    page->SetFillColor(Color(0, 0, 0, 1));
    page->FillRect(Rect(72, 100, 200, 2));
    // The run is laid out at (0, 0), so the translation alone puts its baseline at (72, 90), 10
    // above the bar. It comes after the bar, which is placed in untranslated page coordinates.
    page->TranslateCTM(72, 90);
    GlyphRun run = Layout(*font, line, {0, 0});
    font->DrawGlyphs(run.glyphs.data(), run.positions.data(), run.glyphs.size(), *page);
    doc->EndPage();
  }
  // The document is closed before pdftotext reads it, so the file is complete by then.
  EXPECT_TRUE(doc->Close());
  EXPECT_EQ(doc->PageCount(), 2);
  // A closed document hands out no more pages.
  EXPECT_FALSE(doc->BeginPage(100, 100));
  std::string out;
  ASSERT_TRUE(testing_support::RunPython(
      "import subprocess, sys\n"
      "r = subprocess.run(['pdftotext', '-layout', sys.argv[1] if len(sys.argv) > 1 else '" + path +
          "', '-'], capture_output=True, timeout=30)\n"
          "sys.stdout.write(r.stdout.decode())\n",
      "", out));
  EXPECT_NE(out.find("Printed by Talvo"), std::string::npos) << out;
  EXPECT_NE(out.find("Second page"), std::string::npos) << out;
  // Pages must come out in the order they were begun. A missing string is already reported by the
  // two checks above.
  EXPECT_LT(out.find("Printed by Talvo"), out.find("Second page"));
}

TEST(FontTest, InMemoryPdfCollectsTheDocument) {
  RefPtr<PdfDocument> doc = PdfDocument::CreateInMemory();
  RefPtr<GraphicsContext> page = doc->BeginPage(200, 100, ContextOrigin::kBottomUp);
  page->SetFillColor(Color(1, 0, 0, 1));
  page->FillRect(Rect(10, 10, 50, 50));
  // The bytes are examined after Close, once the document has been finished; a PDF starts with the
  // marker checked below.
  EXPECT_TRUE(doc->Close());
  ASSERT_GT(doc->Data().size(), 100u);
  EXPECT_EQ(doc->Data().substr(0, 5), "%PDF-");
}

// Pins how many replacement characters bad input yields: the two-byte overlong form and the
// three-byte surrogate each become one, while a sequence cut short gives one for each leftover
// byte.
TEST(FontTest, Utf8DecodingReplacesIllFormedSequences) {
  EXPECT_EQ(Utf8ToUtf16("a\xc3\xa9"), u"a\u00e9");
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD");  // overlong
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD");  // surrogate
  EXPECT_EQ(Utf8ToUtf16("x\xe2\x82"), u"x\uFFFD\uFFFD");  // cut short
}

// Compares the bitmap bytes from four concurrent runs with one made beforehand on the main thread.
// Lookup, fallback, a blurred shadow and drawing are all included, so shared state disturbed by
// another thread would show as different bytes.
TEST(FontTest, FontsAndContextsWorkOnSeveralThreadsAtOnce) {
  // Each thread looks fonts up, falls back and draws; all get the same pixels.
  auto draw = [] {
    RefPtr<Font> f = Font::CreateWithName("Times-Bold", 20);
    std::u16string s = u"\u2603";
    RefPtr<Font> snow = Font::CreateForString(*f, s.data(), s.size(), 0, 1);
    RefPtr<GraphicsContext> c = TopDown(120, 30);
    c->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
    c->SetShadowWithColor({2, -2}, 3, Color(0, 0, 0, 0.5));
    GlyphRun run = Layout(*f, "Thread", {4, 22});
    f->DrawGlyphs(run.glyphs.data(), run.positions.data(), run.glyphs.size(), *c);
    GlyphRun s2 = Layout(*snow, "\xe2\x98\x83", {90, 22});
    snow->DrawGlyphs(s2.glyphs.data(), s2.positions.data(), 1, *c);
    const uint8_t* d = c->BitmapData();
    // Copies the pixels out, because the context that owns them is released when the lambda
    // returns.
    return std::vector<uint8_t>(d, d + c->BytesPerRow() * c->Height());
  };
  std::vector<uint8_t> expected = draw();
  // Sized before the threads start and not resized after, so each thread can write to its own
  // element without a lock.
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &draw] { r = draw(); });
  // All threads are joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Mixes a shadow, a transparency layer and two blend modes on a PDF page. It checks that cairo
// reports no error and that the document closes with some content, not how the page looks.
TEST(FontTest, PdfPagesTakeShadowsLayersAndBlendModes) {
  RefPtr<PdfDocument> doc = PdfDocument::CreateInMemory();
  RefPtr<GraphicsContext> page = doc->BeginPage(300, 200);
  page->SetShadowWithColor({3, -3}, 4, Color(0, 0, 0, 0.5));
  page->SetFillColor(Color(0, 0.5, 1, 1));
  page->FillRect(Rect(20, 20, 100, 60));
  page->BeginTransparencyLayer();
  page->SetBlendMode(BlendMode::kSourceIn);
  page->FillEllipseInRect(Rect(60, 40, 100, 80));
  page->SetBlendMode(BlendMode::kPlusDarker);
  page->FillRect(Rect(150, 20, 50, 50));
  page->EndTransparencyLayer();
  // Checked while the page is still open; cairo keeps the first error, so this covers every call
  // above.
  EXPECT_EQ(cairo_status(page->CairoContext()), CAIRO_STATUS_SUCCESS);
  EXPECT_TRUE(doc->Close());
  EXPECT_GT(doc->Data().size(), 500u);
}
