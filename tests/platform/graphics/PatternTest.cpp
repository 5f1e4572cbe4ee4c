#include "platform/graphics/Pattern.h"

#include <gtest/gtest.h>

#include "platform/graphics/GraphicsContext.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::Bgra;
using graphics_test::PixelAt;

namespace {

RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
}

// The 16 x 16 cell: white squares at (0, 0) and (8, 8), light grey at (0, 8)
// and (8, 0).
void Checkerboard(GraphicsContext& cell) {
  cell.SetFillColor(Color(1, 1, 1, 1));
  cell.FillRect(Rect(0, 0, 8, 8));
  cell.FillRect(Rect(8, 8, 8, 8));
  cell.SetFillColor(Color(0.8, 0.8, 0.8, 1));
  cell.FillRect(Rect(0, 8, 8, 8));
  cell.FillRect(Rect(8, 0, 8, 8));
}

const Bgra kWhite{255, 255, 255, 255};
const Bgra kGrey{204, 204, 204, 255};

}  // namespace

TEST(PatternTest, CellsAreAnchoredToBaseSpaceWhateverTheTransform) {
  RefPtr<Pattern> p = Pattern::Create(Rect(0, 0, 16, 16), AffineTransform::MakeScale(2, 2), 16, 16, Checkerboard);
  RefPtr<GraphicsContext> c = TopDown(96, 96);
  c->TranslateCTM(13, 7);  // the user transform does not move the tiles
  c->ScaleCTM(0.5, 0.5);
  c->SetFillPattern(p);
  c->FillRect(Rect(-26, -14, 192, 192));
  // One cell covers 32 x 32 device pixels; the square at the origin is white.
  EXPECT_EQ(PixelAt(*c, 0, 0), kWhite);
  EXPECT_EQ(PixelAt(*c, 15, 15), kWhite);
  EXPECT_EQ(PixelAt(*c, 16, 0), kGrey);
  EXPECT_EQ(PixelAt(*c, 0, 16), kGrey);
  EXPECT_EQ(PixelAt(*c, 16, 16), kWhite);
  EXPECT_EQ(PixelAt(*c, 32, 32), kWhite);
  EXPECT_EQ(PixelAt(*c, 95, 70), kGrey);
  EXPECT_EQ(PixelAt(*c, 95, 80), kWhite);
}

TEST(PatternTest, AHugeStepShowsOneCellInThatDirection) {
  // An image pattern cell of 10 x 6 that repeats only vertically; the pattern
  // matrix flips the cell so an image drawn into it stands upright.
  std::vector<uint32_t> px(60, 0xFF0000FFu);
  for (int x = 0; x < 10; ++x) px[x] = 0xFFFF0000u;  // first row red
  RefPtr<Image> img = Image::CreateCopyOfData(px.data(), 10, 6, 40, PixelFormat::kPremultipliedBGRA);
  AffineTransform m = AffineTransform::MakeTranslation(5, 0).Scaled(1, -1).Translated(0, -6);
  RefPtr<Pattern> p = Pattern::Create(Rect(0, 0, 10, 6), m, 4194304.0, 6, [img](GraphicsContext& cell) {
    cell.DrawImage(Rect(0, 0, 10, 6), *img);
  });
  EXPECT_EQ(p->XStep(), 4194304.0);
  RefPtr<GraphicsContext> c = TopDown(40, 20);
  c->SetFillPattern(p);
  c->FillRect(Rect(0, 0, 40, 20));
  for (int y0 : {0, 6, 12}) {
    EXPECT_EQ(PixelAt(*c, 8, y0), (Bgra{0, 0, 255, 255})) << y0;
    EXPECT_EQ(PixelAt(*c, 8, y0 + 1), (Bgra{255, 0, 0, 255})) << y0;
  }
  EXPECT_EQ(PixelAt(*c, 4, 3).a, 0);   // left of the only column of cells
  EXPECT_EQ(PixelAt(*c, 15, 3).a, 0);  // right of it
}

TEST(PatternTest, PatternsPaintStrokesAndScaleByTheirAlpha) {
  RefPtr<Pattern> p = Pattern::Create(Rect(0, 0, 4, 4), AffineTransform(), 4, 4, [](GraphicsContext& cell) {
    cell.SetFillColor(Color(0, 1, 0, 1));
    cell.FillRect(Rect(0, 0, 4, 4));
  });
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->SetStrokePattern(p, 0.5);
  c->SetLineWidth(4);
  c->StrokeRect(Rect(4, 4, 12, 12));
  EXPECT_EQ(PixelAt(*c, 4, 10), (Bgra{0, 128, 0, 128}));
  EXPECT_EQ(PixelAt(*c, 10, 10).a, 0);
  // Setting a colour replaces the pattern.
  c->SetStrokeColor(Color(1, 0, 0, 1));
  c->StrokeRect(Rect(4, 4, 12, 12));
  EXPECT_EQ(PixelAt(*c, 4, 10), (Bgra{0, 0, 255, 255}));
}
