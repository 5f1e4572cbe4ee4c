#include "platform/ui/PrintFormatter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

  ASSERT_EQ(system(("pdftotext -layout '" + pdf + "' '" + dir + "/page.txt'").c_str()), 0);
  std::string text = ReadFile(dir + "/page.txt");
  for (const char* expected : {"Printed page 1", "Printed page 2", "Printed page 3"})
    EXPECT_NE(text.find(expected), std::string::npos) << text;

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
    for (int y = 0; y < 400 && p * 400 + y < 1000; ++y)
      for (int x = 0; x < 300; ++x, ++compared)
        differing += !PixelNear(PixelAt(*printed.Image(), x, y) | 0xff000000, PixelAt(*composite, x, p * 400 + y), 24);
    // Text edges are anti-aliased differently; everything else agrees.
    EXPECT_LT(differing, 1200) << differing << " of " << compared;
  }
}

}  // namespace
}  // namespace platform::ui
