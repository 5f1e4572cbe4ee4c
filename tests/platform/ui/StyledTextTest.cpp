/*
 * Checks how labels, text layouts and text fields style, shrink and cut their text. The first test
 * draws the same styled line through a Label and through plain Pango and Cairo calls, then
 * compares the pixels. The others ask a TextLayout for its runs, or a Label or TextField for the
 * font size it shows, and hold the answers against spans, widths and minimum sizes chosen to reach
 * each limit.
 */
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextLayout.h"
#include "tests/platform/ui/PangoReference.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

class StyledTextTest : public UiTest {};

// A hint as the data-savings page shows it: italic green text with the
// figure in bold italic red, drawn by a label and by Pango and Cairo alone.
TEST_F(StyledTextTest, AStyledLabelDrawsItsRunsAsPangoAndCairoDo) {
  const int w = 300, h = 40;
  const std::string text = "Save to about 40% bandwidth";
  // The span starts at byte 14 and covers 2 bytes. The text is ASCII, so byte offsets and
  // character positions agree, and Pango's indices below can use the same numbers.
  const size_t at = text.find("40");
  const Color green(75 / 255.0, 215 / 255.0, 100 / 255.0, 1), red(0.85, 0.1, 0.1, 1);
  TextFont italic = SystemFont(16);
  italic.italic = true;
  TextFont boldItalic = italic;
  boldItalic.bold = true;
  boldItalic.size = 20;

  auto label = Label::Create(Rect(0, 0, w, h));
  label->SetFont(italic);
  label->SetTextColor(green);
  label->SetStyledText(text, {TextSpan{at, 2, boldItalic, red}});
  auto dc = DrawingContext::Begin(Size{double(w), double(h)}, false, 1);
  ASSERT_TRUE(dc);
  label->Draw(dc->Context(), label->Bounds());
  RefPtr<Image> ours = dc->TakeImage();
  ASSERT_TRUE(ours);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* pango = ReferencePangoLayout(cr, "Liberation Sans Italic", 16, text.c_str());
  PangoAttrList* attrs = pango_attr_list_new();
  // A new Pango attribute covers the whole text until its indices are set; the end is exclusive,
  // here 16. The list takes ownership of what is inserted, so the attributes are not freed
  // separately.
  auto add = [&](PangoAttribute* a) {
    a->start_index = static_cast<guint>(at);
    a->end_index = static_cast<guint>(at + 2);
    pango_attr_list_insert(attrs, a);
  };
  add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  add(pango_attr_size_new_absolute(20 * PANGO_SCALE));
  add(pango_attr_foreground_new(static_cast<guint16>(red.red * 65535), static_cast<guint16>(red.green * 65535),
                                static_cast<guint16>(red.blue * 65535)));
  pango_layout_set_attributes(pango, attrs);
  pango_attr_list_unref(attrs);
  PangoRectangle logical;
  pango_layout_get_extents(pango, nullptr, &logical);
  cairo_set_source_rgba(cr, green.red, green.green, green.blue, 1);
  // Pango measures in units of 1 / PANGO_SCALE, so the height is converted before the line is
  // centred vertically, where the label is expected to draw it.
  cairo_move_to(cr, 0, (h - logical.height / double(PANGO_SCALE)) / 2);
  pango_cairo_show_layout(cr, pango);
  g_object_unref(pango);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  RefPtr<Image> reference = Image::AdoptSurface(surface);

  // Glyph edges may round differently (within 24 of 255 per channel); all
  // but one in fifty inked pixels agree, and both colours are there.
  int differing = 0, inked = 0, reds = 0, greens = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t a = PixelAt(*ours, x, y), b = PixelAt(*reference, x, y);
      // Ink is counted in the reference, but differences over the whole image, so stray pixels
      // drawn by the label outside the reference's glyphs count against it too.
      if (b >> 24) ++inked;
      if (!PixelNear(a, b, 24)) ++differing;
      int r = (a >> 16) & 255, g = (a >> 8) & 255;
      // The alpha floor keeps faint glyph edges out of the colour counts. Solid red has channels
      // near 216 and 25, solid green 75 and 215, well inside these bounds.
      if ((a >> 24) > 200 && r > 180 && g < 60) ++reds;
      if ((a >> 24) > 200 && g > 180 && r < 120) ++greens;
    }
  EXPECT_GT(inked, 300);
  EXPECT_LT(differing, inked / 50) << differing << " of " << inked;
  EXPECT_GT(reds, 20);
  EXPECT_GT(greens, 100);
}

TEST_F(StyledTextTest, SpansSplitRunsAndAreClampedToTheText) {
  TextStyle style;
  style.font = SystemFont(12);
  const Color blue(0, 0, 1, 1);
  TextLayout plain("abcdef", style);
  // The six letters split into "ab", "cd" and "ef". The second span asks for 1000 bytes and ends
  // with the text, overriding neither font nor colour; the third starts at 99, past the end, and
  // must add no run.
  TextLayout styled("abcdef", style, 0, {TextSpan{2, 2, BoldSystemFont(12), blue}, TextSpan{4, 1000, std::nullopt, std::nullopt},
                                         TextSpan{99, 3, BoldSystemFont(30), blue}});
  EXPECT_EQ(plain.Runs().size(), 1u);
  ASSERT_EQ(styled.Runs().size(), 3u);
  EXPECT_FALSE(styled.Runs()[0].color);
  EXPECT_EQ(styled.Runs()[1].color, blue);
  EXPECT_FALSE(styled.Runs()[2].color);
  EXPECT_GT(styled.Measure().width, plain.Measure().width);  // bold is wider
  EXPECT_LT(styled.Measure().height, 20);                     // the span past the end is dropped
}

TEST_F(StyledTextTest, ShrinkingKeepsTheLineAndStopsAtTheMinimum) {
  const std::string text = "Flash Quality and more";
  TextStyle style;
  style.font = SystemFont(16);
  const double natural = TextLayout::MeasureText(text, style).width;
  struct Case {
    const char* name;
    double width;       // of the label, as a share of the text's natural width
    double minScale, minSize;
    double size;        // expected font size (within 0.3)
    bool cut;
  };
  // The lowest size is the larger of 16 * minScale and minSize. A width of 0.3 would need about
  // 4.8, so the text stops at 8, 12 or 10 in the last three rows and is cut there.
  const std::vector<Case> cases = {
      {"fits", 1.1, 0.5, 0, 16, false},
      {"shrinks to 0.7", 0.7, 0.5, 0, 16 * 0.7, false},
      {"stops at 0.5 and cuts", 0.3, 0.5, 0, 8, true},
      {"a minimum font size", 0.3, 0, 12, 12, true},
      {"the larger floor holds", 0.3, 0.5, 10, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto label = Label::Create(Rect(0, 0, natural * c.width, 30), text);
    label->SetFont(style.font);
    label->SetMinimumScale(c.minScale);
    label->SetMinimumFontSize(c.minSize);
    EXPECT_NEAR(label->ShownFontSize(), c.size, 0.3);
    EXPECT_GE(label->ShownFontSize(), std::max(16 * c.minScale, c.minSize));
    TextLayout shown = label->ShownLayout();
    EXPECT_EQ(shown.Lines().size(), 1u);
    EXPECT_EQ(shown.Truncated(), c.cut);
    EXPECT_LE(shown.Measure().width, natural * c.width + 0.01);
    if (c.cut) {
      EXPECT_NE(shown.LineTexts()[0].find("\u2026"), std::string::npos);
    }
  }
  // Several lines never shrink.
  auto wrapped = Label::Create(Rect(0, 0, natural * 0.3, 80), text);
  wrapped->SetFont(style.font);
  wrapped->SetLines(0);
  wrapped->SetMinimumScale(0.5);
  // At 0.3 of the natural width a single line would have shrunk to 8; here the full size stays.
  EXPECT_EQ(wrapped->ShownFontSize(), 16);
}

TEST_F(StyledTextTest, AFieldShrinksItsTextDownToItsMinimumFontSize) {
  const std::string text = "http://example.org/a/rather/long/address";
  auto field = TextField::Create(Rect(0, 0, 600, 24));
  field->SetFont(SystemFont(16));
  field->SetText(text);
  field->SetShrinksToFit(true);
  field->SetMinimumFontSize(8);
  window->AddChild(field);
  struct Case {
    double width;
    double atMost, atLeast;
  };
  // The same field is resized for each row, so the shown size must follow the frame. The address
  // fits at 600, must shrink visibly at 220, and at 40 is held at the minimum of 8.
  const std::vector<Case> cases = {{600, 16, 16}, {220, 15.5, 8}, {40, 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    field->SetFrame(Rect(0, 0, c.width, 24));
    EXPECT_LE(field->ShownFontSize(), c.atMost);
    EXPECT_GE(field->ShownFontSize(), c.atLeast);
  }
  // The field is still 40 wide, so getting 16 back shows that shrinking left the font that was set
  // unchanged.
  field->SetShrinksToFit(false);
  EXPECT_EQ(field->ShownFontSize(), 16);
}

}  // namespace
}  // namespace platform::ui
