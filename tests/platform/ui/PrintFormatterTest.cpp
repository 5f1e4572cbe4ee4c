/*
 * Prints view trees to PDF and has poppler's command line tools read the file back, so the pages
 * are judged by an independent renderer. Each test builds a tree, prints it with PrintToPdf,
 * rasterises the result and compares it pixel by pixel with a Snapshot of the same tree. The first
 * test covers page breaks and extractable text, the second scaling, clipping and layer effects.
 */
#include "platform/ui/PrintFormatter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/Picture.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A picture of four coloured quadrants, 2 pixels per point.
Picture Quadrants(Size points) {
  auto dc = DrawingContext::Begin(points, true, 2);
  GraphicsContext& ctx = dc->Context();
  const double w = points.width / 2, h = points.height / 2;
  ctx.SetFillColor(Color(0.9, 0.1, 0.1, 1));
  ctx.FillRect(Rect(0, 0, w, h));
  ctx.SetFillColor(Color(0.1, 0.7, 0.2, 1));
  ctx.FillRect(Rect(w, 0, w, h));
  ctx.SetFillColor(Color(0.1, 0.2, 0.9, 1));
  ctx.FillRect(Rect(0, h, w, h));
  ctx.SetFillColor(Color(0.9, 0.8, 0.1, 1));
  ctx.FillRect(Rect(w, h, w, h));
  return Picture(dc->TakeImage(), 2);
}

class PrintFormatterTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dir = env.DataRoot() + "/print";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  }
  std::string dir;
};

TEST_F(PrintFormatterTest, PagesRasterisedByPopplerMatchTheCompositeAndKeepText) {
  auto page = View::Create(Rect(0, 0, 300, 1000));
  page->SetBackground(Color::White());
  const Color colors[] = {Color(0.9, 0.2, 0.2, 1), Color(0.2, 0.6, 0.3, 1), Color(0.2, 0.3, 0.9, 1)};
  // Blocks start at y 40, 370 and 700 and are 200 tall, so the second crosses the page break at
  // 400 and the third the one at 800. The labels at 260, 590 and 920 each lie whole on their own
  // page.
  for (int i = 0; i < 3; ++i) {
    auto block = View::Create(Rect(20, 40 + i * 330, 260, 200));
    block->SetBackground(colors[i]);
    page->AddChild(block);
    auto label = Label::Create(Rect(30, 260 + i * 330, 240, 30), "Printed page " + std::to_string(i + 1));
    page->AddChild(label);
  }
  window->AddChild(page);

  std::string pdf = dir + "/page.pdf";
  auto formatter = page->MakePrintFormatter();
  // 300 x 400 paper without margins: 1000 points make three pages.
  ASSERT_EQ(PrintToPdf(*formatter, pdf, Size{300, 400}, Insets{}), 3);

  // pdftotext finds words the PDF stores as text; glyphs drawn as outlines or pixels would leave
  // nothing to match.
  ASSERT_EQ(system(("pdftotext -layout '" + pdf + "' '" + dir + "/page.txt'").c_str()), 0);
  std::string text = ReadFile(dir + "/page.txt");
  for (const char* expected : {"Printed page 1", "Printed page 2", "Printed page 3"})
    EXPECT_NE(text.find(expected), std::string::npos) << text;

  // At 72 dpi one PDF point becomes one pixel, hence the 300 by 400 images asserted below. With
  // fewer than ten pages the numbers in the file names are not padded.
  ASSERT_EQ(system(("pdftoppm -r 72 -png '" + pdf + "' '" + dir + "/page'").c_str()), 0);
  RefPtr<Image> composite = page->Snapshot(1);
  ASSERT_TRUE(composite);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    Picture printed = Picture::FromPngFile(dir + "/page-" + std::to_string(p + 1) + ".png");
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed.Image()->Width(), 300);
    ASSERT_EQ(printed.Image()->Height(), 400);
    int differing = 0, compared = 0;
    // The second condition ends page three after its row 199, because row 200 would be row 1000 of
    // the composite, past its end. Setting the printed pixel's alpha to opaque leaves colour as
    // what is compared.
    for (int y = 0; y < 400 && p * 400 + y < 1000; ++y)
      for (int x = 0; x < 300; ++x, ++compared)
        differing += !PixelNear(PixelAt(*printed.Image(), x, y) | 0xff000000, PixelAt(*composite, x, p * 400 + y), 24);
    // Text edges are anti-aliased differently; everything else agrees.
    EXPECT_LT(differing, 1200) << differing << " of " << compared;
  }
}

// A narrow tree (200 points wide) printed on paper 400 points wide without
// margins is scaled up to twice its size: poppler's rendering of the page at
// 72 dpi equals the compositor's picture of the tree at scale 2, picture,
// rounded border, shadow and clipping included.
TEST_F(PrintFormatterTest, APrintedTreeLooksAsTheCompositorDrawsIt) {
  auto root = View::Create(Rect(0, 0, 200, 260));
  root->SetBackground(Color::White());
  // Aspect fill overflows the view; its clipping keeps the picture inside.
  auto picture = ImageView::Create(Quadrants(Size{80, 80}), Rect(10, 10, 120, 60));
  picture->SetContentPlacement(ContentPlacement::kAspectFill);
  picture->SetClipsChildren(true);
  root->AddChild(picture);
  auto card = View::Create(Rect(30, 100, 150, 90));
  card->SetBackground(Color(0.85, 0.9, 1, 1));
  card->SetClipsChildren(true);
  card->Layer()->SetCornerRadius(16);
  card->Layer()->SetBorder(Border{3, Color(0.15, 0.2, 0.4, 1)});
  // The offset moves the shadow's lower edge from the card's bottom at y 190 to 198, so the probe
  // at y 196 lands in it.
  card->Layer()->SetShadow(Shadow{Color::Black(), 0.6, {0, 8}, 5});
  // In the root's points the child spans x 0 to 120 and y 150 to 230, while the card starts at x
  // 30. The probe at x 15 therefore hits the part to be cut off, the one at x 45 the part that
  // stays.
  auto child = View::Create(Rect(-30, 50, 120, 80));  // reaches past the card
  child->SetBackground(Color(0.2, 0.6, 0.3, 1));
  card->AddChild(child);
  root->AddChild(card);
  root->AddChild(Label::Create(Rect(20, 222, 170, 24), "Printed as shown"));
  window->AddChild(root);

  const std::string pdf = dir + "/tree.pdf";
  auto formatter = root->MakePrintFormatter();
  // Fitting 200 points to 400 doubles the tree, and 260 points of height become exactly the 520 of
  // one page.
  ASSERT_EQ(PrintToPdf(*formatter, pdf, Size{400, 520}, Insets{}), 1);
  ASSERT_EQ(system(("pdftoppm -r 72 -png '" + pdf + "' '" + dir + "/tree'").c_str()), 0);
  Picture printed = Picture::FromPngFile(dir + "/tree-1.png");
  ASSERT_TRUE(printed);
  RefPtr<Image> shown = root->Snapshot(2);
  ASSERT_TRUE(shown);
  const Image& p = *printed.Image();
  ASSERT_EQ(p.Width(), shown->Width());
  ASSERT_EQ(p.Height(), shown->Height());

  // Places that show each part, in points: (x, y, what).
  struct Probe {
    double x, y;
    const char* what;
  } probes[] = {
      {20, 20, "picture, top-left quadrant (scaled to fill)"},
      {120, 60, "picture, bottom-right quadrant"},
      {135, 40, "outside the clipped picture"},
      {100, 120, "card background"},
      {31.5, 140, "card border"},
      {100, 196, "card shadow below it"},
      {15, 175, "the child cut off at the card's edge"},
      {45, 175, "the child inside the card"},
      {34, 104, "outside the card's rounded corner"},
  };
  for (const Probe& probe : probes) {
    // Probes are in points and both images hold 2 pixels per point: 31.5 becomes pixel 63, inside
    // the 3 point border that covers pixels 60 to 65.
    int x = static_cast<int>(probe.x * 2), y = static_cast<int>(probe.y * 2);
    EXPECT_TRUE(PixelNear(PixelAt(p, x, y) | 0xff000000, PixelAt(*shown, x, y), 12)) << probe.what;
  }
  // The whole image may differ in 3 percent of its pixels, 6240 of 400 * 520. The probes above
  // catch a small part going missing within that allowance.
  int differing = 0;
  for (int y = 0; y < p.Height(); ++y)
    for (int x = 0; x < p.Width(); ++x)
      differing += !PixelNear(PixelAt(p, x, y) | 0xff000000, PixelAt(*shown, x, y), 24);
  // Edges (the label's glyphs, the picture's resampled quadrant edges,
  // curves) are anti-aliased differently; the rest agrees.
  EXPECT_LT(differing, p.Width() * p.Height() * 3 / 100) << differing;
}

}  // namespace
}  // namespace platform::ui
