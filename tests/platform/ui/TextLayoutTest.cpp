/*
 * Checks text layout from font lookup through wrapping, truncation and alignment to drawn pixels,
 * PDF text and the reuse of shared layouts. The helpers at the top measure unbounded text and
 * strip trailing spaces, so the tables can state limits relative to the installed font instead of
 * as fixed numbers. Most tests walk a table of cases, building a layout for each row and reading
 * back its lines, runs or size. Drawing is compared with a picture made directly through Pango and
 * Cairo, and PDF output is read back with an external tool. The last two tests share the
 * process-wide counters behind TextLayout::Shared, so they compare against values read just
 * beforehand rather than assuming a fresh start.
 */
#include "platform/ui/TextLayout.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics/PdfDocument.h"
#include "platform/ui/DrawingContext.h"
#include "tests/platform/ui/PangoReference.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

// Works on its own copy and removes only trailing spaces, not tabs or newlines. The empty check
// must come first, since back() on an empty string is undefined; a string of nothing but spaces
// ends up empty.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Lets expected lines be written without the space at which a wrap happened: "one two " and "one
// two" both compare as "one two".
std::vector<std::string> TrimmedLines(const TextLayout& layout) {
  std::vector<std::string> out;
  for (const std::string& line : layout.LineTexts()) out.push_back(Trimmed(line));
  return out;
}

// No width is passed, so nothing wraps and the result is the natural width of the text. The tests
// add 1 to it to get a limit that this text just fits and a longer one does not.
double WidthOf(const std::string& text, const TextFont& font) {
  TextStyle style;
  style.font = font;
  return TextLayout(text, style).Measure().width;
}

TEST(TextFontTest, NamesResolveToInstalledFamiliesAndUnknownOnesToNothing) {
  struct Case {
    const char* name;
    bool known;
    const char* family;
    bool bold;
    bool italic;
  } cases[] = {
      {"Liberation Serif", true, "Liberation Serif", false, false},
      {"Helvetica", true, "Liberation Sans", false, false},
      {"Helvetica-Bold", true, "Liberation Sans", true, false},
      {"Times-BoldItalic", true, "Liberation Serif", true, true},
      {"Courier", true, "Liberation Mono", false, false},
      {"No Such Family Anywhere", false, "", false, false},
      {"", false, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TextFont> font = FontNamed(c.name, 12);
    // Must be an ASSERT: a mismatch ends the test here, before the optional is read. Rows expected
    // to be unknown then leave at the next line, so their family and style columns are never
    // compared.
    ASSERT_EQ(font.has_value(), c.known);
    if (!font) continue;
    EXPECT_EQ(font->family, c.family);
    EXPECT_EQ(font->size, 12);
    EXPECT_EQ(font->bold, c.bold);
    EXPECT_EQ(font->italic, c.italic);
  }
  EXPECT_EQ(SystemFont(13).family, "Liberation Sans");
  EXPECT_TRUE(BoldSystemFont(13).bold);
}

TEST(TextLayoutTest, MeasureWrapTruncateAndAlign) {
  const TextFont font = SystemFont(17);
  const double oneTwo = WidthOf("one two", font);
  const double abc = WidthOf("abc", font);
  // In these rows a width of 0 means unbounded and maxLines of 0 means no line limit. An empty
  // list of lines means the exact text is not compared, because where the cut falls depends on
  // font metrics; such rows are checked by the place of the ellipsis instead.
  struct Case {
    const char* name;
    std::string text;
    LineBreak lineBreak;
    int maxLines;
    double width;
    std::vector<std::string> lines;
    bool truncated;
  } cases[] = {
      {"one line unbounded", "one two three", LineBreak::kWordWrap, 0, 0, {"one two three"}, false},
      {"word wrap", "one two three", LineBreak::kWordWrap, 0, oneTwo + 1, {"one two", "three"}, false},
      {"newlines break", "one\ntwo", LineBreak::kWordWrap, 0, 0, {"one", "two"}, false},
      {"long word breaks at characters", "abcabcabc", LineBreak::kWordWrap, 0, abc + 1, {"abc", "abc", "abc"}, false},
      {"char wrap", "abcabc", LineBreak::kCharWrap, 0, abc + 1, {"abc", "abc"}, false},
      {"line limit drops the rest", "one two three", LineBreak::kWordWrap, 1, oneTwo + 1, {"one two"}, true},
      {"clip keeps one unbroken line", "one two three", LineBreak::kClip, 1, oneTwo + 1, {"one two three"}, false},
      {"tail", "one two three four", LineBreak::kTruncateTail, 1, oneTwo + 1, {}, true},
      {"head", "one two three four", LineBreak::kTruncateHead, 1, oneTwo + 1, {}, true},
      {"middle", "one two three four", LineBreak::kTruncateMiddle, 1, oneTwo + 1, {}, true},
      {"fits, no ellipsis", "one", LineBreak::kTruncateTail, 1, oneTwo + 1, {"one"}, false},
      {"two lines then ellipsis", "one two three four five six", LineBreak::kTruncateTail, 2, oneTwo + 1, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextStyle style{font, TextAlignment::kLeft, c.lineBreak, c.maxLines};
    TextLayout layout(c.text, style, c.width);
    std::vector<std::string> lines = TrimmedLines(layout);
    EXPECT_EQ(layout.Truncated(), c.truncated);
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    }
    // Clipping is left out because its line keeps the whole text and so measures wider than the
    // limit: "one two three" against the width of "one two" plus 1.
    if (c.width > 0 && c.lineBreak != LineBreak::kClip) {
      EXPECT_LE(layout.Measure().width, c.width);
    }
    if (c.lineBreak == LineBreak::kTruncateTail || c.lineBreak == LineBreak::kTruncateHead ||
        c.lineBreak == LineBreak::kTruncateMiddle) {
      // Stops the test on a wrong count, which also keeps lines.back() below from running on an
      // empty list. The row that fits is checked for its count too, then leaves before the search
      // for an ellipsis.
      ASSERT_EQ(static_cast<int>(lines.size()), c.maxLines);
      if (!c.truncated) continue;
      const std::string& last = lines.back();
      // The position is in bytes, and the ellipsis takes three bytes in UTF-8. For a last line of
      // "one…" it is found at 3, and 3 + 3 equals the size of 6, so nothing follows it.
      size_t at = last.find("\u2026");
      ASSERT_NE(at, std::string::npos) << last;
      if (c.lineBreak == LineBreak::kTruncateHead) {
        EXPECT_EQ(at, 0u) << last;
      }
      if (c.lineBreak == LineBreak::kTruncateTail) {
        EXPECT_EQ(at + 3, last.size()) << last;
      }
      // Text must remain on both sides, which tells a middle cut from a head cut (position 0) and
      // a tail cut (ellipsis last).
      if (c.lineBreak == LineBreak::kTruncateMiddle) {
        EXPECT_GT(at, 0u) << last;
        EXPECT_LT(at + 3, last.size()) << last;
      }
    }
  }

  // Lines stack without gaps; the height is theirs together.
  TextLayout two("one two three", TextStyle{font, TextAlignment::kLeft, LineBreak::kWordWrap, 0}, oneTwo + 1);
  // Checked before the second line is indexed below. Both lines use one font, so they have equal
  // heights and the total is twice the first.
  ASSERT_EQ(two.Lines().size(), 2u);
  EXPECT_NEAR(two.Lines()[1].frame.y, two.Lines()[0].frame.y + two.Lines()[0].frame.height, 1e-6);
  EXPECT_NEAR(two.Measure().height, two.Lines()[0].frame.height * 2, 1e-6);

  // Alignment places each line within the width.
  const double width = 300;
  // The expected x is the free space left of the line: none, half or all of it. Were "abc" 30
  // wide, the 300 would give 0, 135 and 270. The frame keeps the width of the text itself, not of
  // the whole layout.
  for (auto [alignment, expectedX] : std::vector<std::pair<TextAlignment, double>>{
           {TextAlignment::kLeft, 0},
           {TextAlignment::kCenter, (width - abc) / 2},
           {TextAlignment::kRight, width - abc}}) {
    TextLayout aligned("abc", TextStyle{font, alignment, LineBreak::kWordWrap, 0}, width);
    ASSERT_EQ(aligned.Lines().size(), 1u);
    EXPECT_NEAR(aligned.Lines()[0].frame.x, expectedX, 0.01);
    EXPECT_NEAR(aligned.Lines()[0].frame.width, abc, 0.01);
  }
}

// A word broken across lines gets no hyphen: each line draws one glyph per
// character it shows (the ellipsis one too), however the text is cut.
TEST(TextLayoutTest, WordsBrokenAcrossLinesGetNoHyphen) {
  const TextFont font = SystemFont(17);
  const double abc = WidthOf("abc", font);
  // The limit fits three letters, so the twelve letters need four lines when unlimited; the
  // truncating rows stop at their maxLines instead.
  struct Case {
    LineBreak lineBreak;
    int maxLines;
    size_t lines;
  } cases[] = {{LineBreak::kWordWrap, 0, 4}, {LineBreak::kCharWrap, 0, 4}, {LineBreak::kTruncateTail, 2, 2},
               {LineBreak::kTruncateTail, 1, 1}, {LineBreak::kTruncateMiddle, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.lineBreak) << " " << c.maxLines);
    TextLayout layout("abcabcabcabc", TextStyle{font, TextAlignment::kLeft, c.lineBreak, c.maxLines}, abc + 1);
    const std::vector<std::string> lines = layout.LineTexts();
    ASSERT_EQ(lines.size(), c.lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Glyphs are summed over all runs of the line, since a line may be split into several. An
      // inserted hyphen would show as a glyph without a character, 4 against 3 for "abc".
      size_t glyphs = 0, characters = 0;
      for (const TextLayout::Run& run : layout.Runs())
        if (run.line == i) glyphs += run.glyphs.size();
      // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The
      // three bytes of the ellipsis therefore count once, matching its single glyph.
      for (char byte : lines[i]) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
      EXPECT_EQ(glyphs, characters) << lines[i];
    }
  }
}

// Draws "Kit" the way the kit does and the way Pango and Cairo do on their
// own: at alpha 0.5, with a hard shadow 3 points right and down, clipped to
// the left part of the text.
TEST(TextLayoutTest, DrawingKeepsAlphaShadowAndClipLikePangoAndCairo) {
  const int w = 120, h = 60;
  const Rect clip(0, 0, 50, h);
  const Color text(0.8, 0.1, 0.1, 1), shadow(0.1, 0.1, 0.7, 1);
  const TextFont font = SystemFont(36);
  TextStyle style;
  style.font = font;
  TextLayout layout("Kit", style);

  auto dc = DrawingContext::Begin(Size{double(w), double(h)}, false, 1);
  ASSERT_TRUE(dc);
  GraphicsContext& ctx = dc->Context();
  // Clip, alpha and shadow are state of the context and apply to what is drawn afterwards, so all
  // three must be set before Draw.
  ctx.ClipToRect(clip);
  ctx.SetAlpha(0.5);
  // Graphics-layer shadow offsets point up for positive y.
  ctx.SetShadowWithColor(Size{3, -3}, 0, shadow);
  layout.Draw(ctx, {10, 5}, text);
  RefPtr<Image> ours = dc->TakeImage();
  ASSERT_TRUE(ours);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* pango = ReferencePangoLayout(cr, "Liberation Sans", 36, "Kit");
  cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
  cairo_clip(cr);
  // The shadow goes down first, then the glyphs over it, each at the alpha.
  cairo_set_source_rgba(cr, shadow.red, shadow.green, shadow.blue, 0.5);
  // The text origin (10, 5) moved by 3 in both directions. Cairo's y grows downwards here, so the
  // downward shadow offset is added.
  cairo_move_to(cr, 13, 8);
  pango_cairo_show_layout(cr, pango);
  cairo_set_source_rgba(cr, text.red, text.green, text.blue, 0.5);
  cairo_move_to(cr, 10, 5);
  pango_cairo_show_layout(cr, pango);
  g_object_unref(pango);
  cairo_destroy(cr);
  // The surface has its own reference and outlives the context destroyed above. The flush
  // completes pending drawing before the pixels are read.
  cairo_surface_flush(surface);
  RefPtr<Image> reference = Image::AdoptSurface(surface);

  // Glyph edges may round differently; the bodies of the glyphs, the shadow
  // and the clipped part must agree.
  int differing = 0, inked = 0, beyondClip = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The top byte of a pixel is its alpha, so the shifts below ask whether anything was drawn
      // there. Ink is counted on the reference alone, which keeps the tolerance independent of the
      // result under test.
      uint32_t a = PixelAt(*ours, x, y), b = PixelAt(*reference, x, y);
      if (b >> 24) ++inked;
      if (x >= clip.width && (a >> 24)) ++beyondClip;
      if (!PixelNear(a, b, 24)) ++differing;
    }
  // Guards against a nearly blank reference, with which the comparison would mean little. The
  // allowance below is under 2 percent: with 1000 inked pixels, at most 19 may differ.
  EXPECT_GT(inked, 200);
  EXPECT_EQ(beyondClip, 0);
  EXPECT_LT(differing, inked / 50) << differing << " of " << inked;
  // Inside the first glyph's stem, and inside its shadow beside it: each
  // half strong (premultiplied).
  EXPECT_TRUE(PixelNear(PixelAt(*ours, 14, 30), 0x80660d0d, 6));
  EXPECT_TRUE(PixelNear(PixelAt(*ours, 18, 30), 0x800d0d5a, 6));
}

TEST(TextLayoutTest, TextStaysTextInPdf) {
  // A writable array rather than a literal pointer, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/talvo-textpdf-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string pdf = std::string(dir) + "/text.pdf", txt = std::string(dir) + "/text.txt";
  {
    // The inner block ends the lifetime of the page and document before the other program opens
    // the file. The page has to be ended before Close.
    RefPtr<PdfDocument> doc = PdfDocument::CreateWithFile(pdf);
    ASSERT_TRUE(doc);
    RefPtr<GraphicsContext> page = doc->BeginPage(300, 200);
    TextStyle style;
    style.font = SystemFont(14);
    // The width of 150 forces a wrap. The phrases looked for later sit at the start and the end of
    // the sentence, so the break between them does not split either.
    TextLayout("Wrapped words travel onto a second line", style, 150).Draw(*page, {20, 20}, Color::Black());
    doc->EndPage();
    ASSERT_TRUE(doc->Close());
  }
  // Needs pdftotext on the machine; a missing program gives a non-zero status and fails the test.
  std::string command = "pdftotext -layout '" + pdf + "' '" + txt + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(txt);
  std::stringstream read;
  read << in.rdbuf();
  std::string out = read.str();
  EXPECT_NE(out.find("Wrapped words"), std::string::npos) << out;
  EXPECT_NE(out.find("second line"), std::string::npos) << out;
  // Both files go first, as rmdir removes only an empty directory.
  std::remove(pdf.c_str());
  std::remove(txt.c_str());
  rmdir(dir);
}

// A layout's drawn form: its size and each run's glyphs, positions and colour.
std::string SharedTestForm(const TextLayout& layout) {
  // Numbers are written with six decimals, so smaller differences do not show.
  std::string out = std::to_string(layout.Measure().width) + "x" + std::to_string(layout.Measure().height);
  for (const TextLayout::Run& run : layout.Runs()) {
    out += "|" + std::to_string(run.font ? run.font->Size() : 0) + ":";
    for (size_t i = 0; i < run.glyphs.size(); ++i)
      out += std::to_string(run.glyphs[i]) + "@" + std::to_string(run.positions[i].x) + "," +
             std::to_string(run.positions[i].y) + " ";
    // Only red is recorded, so two colours that share their red component give the same form.
    if (run.color) out += "c" + std::to_string(run.color->red);
  }
  return out;
}

TEST(TextLayoutTest, SharedLayoutsAnswerTheirOwnInputsOnly) {
  TextStyle base;
  base.font = SystemFont(15);
  base.lineBreak = LineBreak::kTruncateTail;
  base.maxLines = 1;
  const std::string text = "Setting 12";
  struct Case {
    const char* name;
    std::string text;
    TextStyle style;
    double width;
    std::vector<TextSpan> spans;
  };
  // Changes a copy of the base style, so each row built with it differs from the base in a single
  // input.
  auto with = [&](auto change) {
    TextStyle s = base;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"the base", text, base, 150, {}},
      {"other text", "Setting 13", base, 150, {}},
      {"another size", text, with([](TextStyle& s) { s.font.size = 17; }), 150, {}},
      {"bold", text, with([](TextStyle& s) { s.font.bold = true; }), 150, {}},
      {"another family", text, with([](TextStyle& s) { s.font.family = "Liberation Serif"; }), 150, {}},
      {"right aligned", text, with([](TextStyle& s) { s.alignment = TextAlignment::kRight; }), 150, {}},
      {"narrower, cut", text, base, 40, {}},
      {"a range in bold", text, base, 150, {TextSpan{0, 3, BoldSystemFont(15), std::nullopt}}},
      {"a range in a colour", text, base, 150, {TextSpan{0, 3, std::nullopt, Color(0.8, 0.1, 0.1, 1)}}},
      {"a range in another colour", text, base, 150, {TextSpan{0, 3, std::nullopt, Color(0.1, 0.8, 0.1, 1)}}},
  };
  std::vector<std::string> forms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared layout is compared with one built directly from the same inputs; an answer
    // belonging to another row would differ in form or line texts.
    std::shared_ptr<const TextLayout> shared = TextLayout::Shared(c.text, c.style, c.width, c.spans);
    TextLayout alone(c.text, c.style, c.width, c.spans);
    EXPECT_EQ(SharedTestForm(*shared), SharedTestForm(alone));
    EXPECT_EQ(shared->LineTexts(), alone.LineTexts());
    // Asked again: the same layout, none made.
    const uint64_t made = TextLayout::SharedUseForTesting().made;
    // Compares pointers, so an equal but separate layout would fail. The counter is read after the
    // first request and before this one, so it shows whether this call laid anything out.
    EXPECT_EQ(TextLayout::Shared(c.text, c.style, c.width, c.spans), shared);
    EXPECT_EQ(TextLayout::SharedUseForTesting().made, made);
    forms.push_back(SharedTestForm(*shared) + "/" + std::to_string(shared->Runs().size()));
  }
  // Every change of input gave a layout of its own (colours differ in runs).
  for (size_t i = 1; i < cases.size(); ++i) EXPECT_NE(TextLayout::Shared(cases[i].text, cases[i].style, cases[i].width,
                                                                          cases[i].spans),
                                                       TextLayout::Shared(text, base, 150)) << cases[i].name;
}

TEST(TextLayoutTest, SharedLayoutsStayWithinTheirBounds) {
  TextStyle style;
  style.font = SystemFont(13);
  // Held to the end of the test, so the layout stays alive after the cache drops it and its
  // address cannot be reused. That makes the later pointer comparison reliable.
  std::shared_ptr<const TextLayout> first = TextLayout::Shared("row 0", style, 100);
  // Together with "row 0" this asks for 40 more distinct texts than the cache may hold, so the
  // oldest must leave. The bounds are checked after every request, not just at the end.
  for (size_t i = 1; i < TextLayout::kSharedMaxEntries + 40; ++i) {
    TextLayout::Shared("row " + std::to_string(i), style, 100);
    TextLayout::SharedUse use = TextLayout::SharedUseForTesting();
    ASSERT_LE(use.entries, TextLayout::kSharedMaxEntries);
    ASSERT_LE(use.bytes, TextLayout::kSharedMaxBytes);
  }
  // The first was pushed out: asked again, it is made again, and equal.
  const uint64_t made = TextLayout::SharedUseForTesting().made;
  std::shared_ptr<const TextLayout> again = TextLayout::Shared("row 0", style, 100);
  EXPECT_EQ(TextLayout::SharedUseForTesting().made, made + 1);
  EXPECT_NE(again, first);
  EXPECT_EQ(SharedTestForm(*again), SharedTestForm(*first));
  // Long texts fill the bytes before the entries; a very long one is laid
  // out but not kept.
  for (int i = 0; i < 60; ++i) {
    // The leading number makes each text distinct, so each request is a new layout of a little
    // over 900 bytes of text.
    TextLayout::Shared(std::to_string(i) + std::string(900, 'x'), style, 0);
    ASSERT_LE(TextLayout::SharedUseForTesting().bytes, TextLayout::kSharedMaxBytes);
  }
  const std::string huge(3000, 'y');
  // Taken before the huge text is requested; the same number is used again at the end to show that
  // the not-a-number requests added no entry either.
  const size_t entries = TextLayout::SharedUseForTesting().entries;
  std::shared_ptr<const TextLayout> alone = TextLayout::Shared(huge, style, 0);
  EXPECT_EQ(alone->Text(), huge);
  EXPECT_EQ(TextLayout::SharedUseForTesting().entries, entries);
  // The first huge layout is still held here, so a different pointer proves that the second
  // request was laid out afresh.
  EXPECT_NE(TextLayout::Shared(huge, style, 0), alone);
  // A width that is not a number never matches itself: laid out, not kept.
  for (int i = 0; i < 3; ++i) TextLayout::Shared("odd", style, std::nan(""));
  EXPECT_EQ(TextLayout::SharedUseForTesting().entries, entries);
}

}  // namespace
}  // namespace platform::ui
