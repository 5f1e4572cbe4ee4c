/*
 * Paints small scenes and checks the resulting bytes in three ways: against values written in the
 * test, against Cairo or plain arithmetic run through Python, and against the same scene painted
 * by another route. The last kind changes a testing hook, Cairo's matrix or the sequence of calls
 * between two runs and requires equal bytes. The hooks for exact painting and for skipping
 * redundant state are static settings of GraphicsContext, so a test that changes one must put it
 * back before later tests run. Helpers build pages, random sources and byte dumps, and they are
 * deterministic so that two runs differ only in the route.
 */
#include "platform/graphics/GraphicsContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/Font.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;
using graphics_test::AlphaAt;
using graphics_test::Bgra;
using graphics_test::CairoOracle;
using graphics_test::Matches;
using graphics_test::PixelAt;

namespace {

// With this origin and no transform, user y equals the pixel row, so the coordinates passed to
// PixelAt can be read straight off the drawing calls. Contexts made without an origin argument are
// bottom-up instead.
RefPtr<GraphicsContext> TopDown(int w, int h) {
  return GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
}

// An image w x h whose first row is red and the rest blue (opaque).
RefPtr<Image> MarkedImage(int w, int h) {
  // Each word holds alpha, red, green and blue from the highest byte down, which a little-endian
  // machine stores as blue, green, red, alpha. So 0xFF0000FF is opaque blue and 0xFFFF0000 opaque
  // red.
  std::vector<uint32_t> px(static_cast<size_t>(w * h), 0xFF0000FFu);
  for (int x = 0; x < w; ++x) px[x] = 0xFFFF0000u;
  return Image::CreateCopyOfData(px.data(), w, h, w * 4, PixelFormat::kPremultipliedBGRA);
}

// The members run blue, green, red, alpha, the order of the bytes in memory, so the 255 for red
// stands in third place.
const Bgra kRed{0, 0, 255, 255};
const Bgra kBlue{255, 0, 0, 255};
const Bgra kClear{0, 0, 0, 0};

}  // namespace

TEST(GraphicsContextTest, FillRectWritesPremultipliedBlueGreenRedAlphaBytes) {
  RefPtr<GraphicsContext> c = TopDown(8, 8);
  c->SetFillColor(Color::FromBytes(255, 128, 64, 255));
  c->FillRect(Rect(2, 2, 4, 4));
  // The rectangle covers 2 up to but not including 6 both ways: pixels 2 and 5 are its first and
  // last, while 1 and 6 stay clear.
  EXPECT_EQ(PixelAt(*c, 2, 2), (Bgra{64, 128, 255, 255}));
  EXPECT_EQ(PixelAt(*c, 5, 5), (Bgra{64, 128, 255, 255}));
  EXPECT_EQ(PixelAt(*c, 1, 2), kClear);
  EXPECT_EQ(PixelAt(*c, 6, 5), kClear);
  // The same colour at alpha 128 lands premultiplied: red 128, green 64, blue 32.
  c->SetFillColor(Color::FromBytes(255, 128, 64, 128));
  // Copy mode stores the source as it is, so the expected bytes depend on premultiplying alone:
  // 128 * 128 / 255 rounds to 64 and 64 * 128 / 255 to 32.
  c->SetBlendMode(BlendMode::kCopy);
  c->FillRect(Rect(0, 0, 1, 1));
  EXPECT_EQ(PixelAt(*c, 0, 0), (Bgra{32, 64, 128, 128}));
  const uint8_t* raw = c->BitmapData();
  EXPECT_EQ(raw[0], 32);  // blue first in memory
  EXPECT_EQ(raw[3], 128);
}

TEST(GraphicsContextTest, BaseSpaceOrientationFollowsTheOrigin) {
  RefPtr<GraphicsContext> up = GraphicsContext::CreateBitmap(10, 10);
  RefPtr<GraphicsContext> down = TopDown(10, 10);
  for (auto* c : {up.get(), down.get()}) {
    c->SetFillColor(Color(1, 0, 0, 1));
    c->FillRect(Rect(0, 0, 10, 3));
  }
  // Bottom-up: y = 0 is the last row in memory.
  EXPECT_EQ(PixelAt(*up, 5, 9), kRed);
  // The bottom-up context maps y to 10 - y, so the band from y 0 to 3 covers rows 7 to 9 and row 6
  // is the first one left clear.
  EXPECT_EQ(PixelAt(*up, 5, 7), kRed);
  EXPECT_EQ(PixelAt(*up, 5, 6), kClear);
  EXPECT_EQ(PixelAt(*down, 5, 0), kRed);
  EXPECT_EQ(PixelAt(*down, 5, 3), kClear);
  EXPECT_EQ(up->GetUserSpaceToDeviceSpaceTransform(), AffineTransform(1, 0, 0, -1, 0, 10));
  EXPECT_TRUE(down->GetUserSpaceToDeviceSpaceTransform().IsIdentity());
}

TEST(GraphicsContextTest, ImagesStandUprightInBottomUpSpaceAndNeedTheFlipInTopDownSpace) {
  RefPtr<Image> img = MarkedImage(4, 4);
  // A bitmap context copies the image as it is in memory.
  RefPtr<GraphicsContext> up = GraphicsContext::CreateBitmap(4, 4);
  // An image's first row goes to the edge of the rectangle with the greatest y. That edge is the
  // top row of memory in a bottom-up context and the bottom row in a top-down one, which is why
  // the same call gives opposite results below.
  up->DrawImage(Rect(0, 0, 4, 4), *img);
  EXPECT_EQ(PixelAt(*up, 1, 0), kRed);
  EXPECT_EQ(PixelAt(*up, 1, 3), kBlue);
  // Drawn plainly into a top-down context, the first row lands at the bottom.
  RefPtr<GraphicsContext> down = TopDown(4, 4);
  down->DrawImage(Rect(0, 0, 4, 4), *img);
  EXPECT_EQ(PixelAt(*down, 1, 3), kRed);
  EXPECT_EQ(PixelAt(*down, 1, 0), kBlue);
  // The usual flip (translate to the bottom edge, scale y by -1) makes it upright.
  RefPtr<GraphicsContext> flipped = TopDown(8, 8);
  // After this and the scale, user y lands at 6 - y. The image's first row, at the user edge y =
  // 4, therefore reaches device row 2, and its last row ends at 6.
  flipped->TranslateCTM(2, 2 + 4);
  flipped->ScaleCTM(1, -1);
  flipped->DrawImage(Rect(0, 0, 4, 4), *img);
  EXPECT_EQ(PixelAt(*flipped, 3, 2), kRed);
  EXPECT_EQ(PixelAt(*flipped, 3, 5), kBlue);
  EXPECT_EQ(PixelAt(*flipped, 3, 1), kClear);
  // The other form: scale y by -1 and move the rectangle to y = -(y + h).
  RefPtr<GraphicsContext> moved = TopDown(8, 8);
  moved->ScaleCTM(1, -1);
  // The rectangle spans y -6 to -2, which the scale turns into device rows 2 to 6. Its greatest y,
  // -2, takes the first image row, so the picture lies where the translated form puts it.
  moved->DrawImage(Rect(2, -(2 + 4), 4, 4), *img);
  EXPECT_EQ(PixelAt(*moved, 3, 2), kRed);
  EXPECT_EQ(PixelAt(*moved, 3, 5), kBlue);
}

TEST(GraphicsContextTest, MirrorDrawOfImageRegionsIsUprightAtAnyScale) {
  // Draws region src (top-left origin, pixels) of an image upright into dst
  // of a top-down context: the procedure the utilities use.
  auto mirror = [](GraphicsContext& c, const Image& img, Rect src, Rect dst) {
    double sx = dst.width / src.width, sy = dst.height / src.height;
    c.SaveGState();
    // The whole image is drawn below, so this clip is what cuts it down to src. It has to come
    // before the transforms, because dst is given in the space the caller sees.
    c.ClipToRect(dst);
    // Image row r has its upper edge at y = Height - r, so after the flip it lands at dst.y + (r -
    // src.y) * sy. For the lower half below, the translation is 10 + 0 - 5 = 5, and row 5 lands at
    // 5 - (10 - 5) = 0.
    c.TranslateCTM(dst.x - src.x * sx, sy * img.Height() + dst.y - src.y * sy);
    c.ScaleCTM(sx, -sy);
    c.DrawImage(Rect(0, 0, img.Width(), img.Height()), img);
    c.RestoreGState();
  };
  // 10 x 10: rows 0-4 red, rows 5-9 blue.
  std::vector<uint32_t> px(100, 0xFF0000FFu);
  for (int i = 0; i < 50; ++i) px[i] = 0xFFFF0000u;
  RefPtr<Image> img = Image::CreateCopyOfData(px.data(), 10, 10, 40, PixelFormat::kPremultipliedBGRA);
  RefPtr<GraphicsContext> c = TopDown(140, 140);
  mirror(*c, *img, Rect(0, 0, 10, 10), Rect(100, 100, 20, 20));
  // The scale is 2, so page row 101 shows image row 0 (red) and row 118 shows image row 9 (blue).
  EXPECT_EQ(PixelAt(*c, 110, 101), kRed);
  EXPECT_EQ(PixelAt(*c, 110, 118), kBlue);
  EXPECT_EQ(PixelAt(*c, 99, 110), kClear);
  // The lower half alone.
  RefPtr<GraphicsContext> d = TopDown(10, 10);
  mirror(*d, *img, Rect(0, 5, 10, 5), Rect(0, 0, 10, 5));
  EXPECT_EQ(PixelAt(*d, 5, 0), kBlue);
  EXPECT_EQ(PixelAt(*d, 5, 4), kBlue);
  EXPECT_EQ(PixelAt(*d, 5, 5), kClear);
}

TEST(GraphicsContextTest, UnflippedCanvasDrawnBackIntoATopDownPageIsUpright) {
  // Content drawn with top-down coordinates into a bottom-up canvas lies
  // mirrored in memory; a plain image draw into a top-down page turns it
  // back.
  RefPtr<GraphicsContext> canvas = GraphicsContext::CreateBitmap(20, 20);
  canvas->SetFillColor(Color(1, 0, 0, 1));
  // On the bottom-up canvas, y 0 to 5 occupies memory rows 15 to 19. Drawing the snapshot into the
  // top-down page reverses the row order, which brings the band to rows 0 to 4.
  canvas->FillRect(Rect(0, 0, 20, 5));  // the top band, in page terms
  RefPtr<Image> snapshot = canvas->CreateImage();
  RefPtr<GraphicsContext> page = TopDown(20, 20);
  page->DrawImage(Rect(0, 0, 20, 20), *snapshot);
  EXPECT_EQ(PixelAt(*page, 10, 0), kRed);
  EXPECT_EQ(PixelAt(*page, 10, 4), kRed);
  EXPECT_EQ(PixelAt(*page, 10, 5), kClear);
}

TEST(GraphicsContextTest, TransformsMatchCairoAndRoundTripToDeviceSpace) {
  RefPtr<GraphicsContext> c = TopDown(60, 60);
  // Each call puts its transform in front of the ones before it, so the last one given acts on the
  // points first. Cairo's own calls nest the same way, which lets the script list the steps in the
  // same order.
  c->TranslateCTM(30, 30);
  c->RotateCTM(M_PI / 6);
  c->ScaleCTM(2, 1);
  c->ConcatCTM(AffineTransform(1, 0, 0.5, 1, 0, 0));
  c->SetFillColor(Color(0, 0.5, 1, 1));
  c->FillRect(Rect(-5, -5, 10, 10));
  auto ref = CairoOracle(R"(
c.translate(30, 30); c.rotate(math.pi / 6); c.scale(2, 1)
c.transform(cairo.Matrix(1, 0, 0.5, 1, 0, 0))
c.set_source_rgba(0, 0.5, 1, 1); c.rectangle(-5, -5, 10, 10); c.fill()
)", 60, 60);
  // Edges differ by rounding only: the path reaches Cairo already in device
  // space.
  EXPECT_TRUE(Matches(*c, ref, 1, 8));
  // The same pixels are held to a second limit: a wider difference is accepted here, but without
  // the extra allowance given in the check above.
  EXPECT_TRUE(Matches(*c, ref, 12));
  Point p{3, -2};
  Point d = c->ConvertPointToDeviceSpace(p);
  Point back = c->ConvertPointToUserSpace(d);
  EXPECT_NEAR(back.x, 3, 1e-9);
  EXPECT_NEAR(back.y, -2, 1e-9);
  AffineTransform ctm = c->GetCTM();
  // The rotation, scale and shear that follow the translation all keep the origin in place, so the
  // user origin still maps to 30.
  EXPECT_NEAR(ctm.tx, 30, 1e-9);
}

TEST(GraphicsContextTest, SaveRestoreCoversTransformClipPaintAndExtraState) {
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->SetFillColor(Color(1, 0, 0, 1));
  c->SaveGState();
  // The save comes first, then each kind of state is changed to something other than its starting
  // value. A state that the restore failed to cover would show up in one of the getters or in the
  // final fill.
  c->TranslateCTM(5, 5);
  c->ClipToRect(Rect(0, 0, 2, 2));
  c->SetFillColor(Color(0, 0, 1, 1));
  c->SetAlpha(0.5);
  c->SetBlendMode(BlendMode::kXor);
  c->SetShadow({1, 1}, 2);
  c->SetInterpolationQuality(InterpolationQuality::kNone);
  c->SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
  c->SetLineWidth(7);
  EXPECT_EQ(c->SaveDepth(), 1);
  EXPECT_TRUE(c->RestoreGState());
  EXPECT_FALSE(c->RestoreGState());  // nothing left to restore: ignored
  EXPECT_TRUE(c->GetCTM().IsIdentity());
  EXPECT_EQ(c->Alpha(), 1);
  EXPECT_EQ(c->GetBlendMode(), BlendMode::kNormal);
  EXPECT_EQ(c->GetInterpolationQuality(), InterpolationQuality::kDefault);
  EXPECT_TRUE(c->GetTextMatrix().IsIdentity());
  // No width was set before the save, so this is also the width a new context starts with.
  EXPECT_EQ(c->LineWidth(), 2);
  EXPECT_EQ(c->FillColor(), Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 20, 20));
  EXPECT_EQ(PixelAt(*c, 0, 0), kRed);  // clip gone, no shadow, full alpha
  EXPECT_EQ(PixelAt(*c, 19, 19), kRed);
}

TEST(GraphicsContextTest, ClipsIntersectAndReportTheirBoundingBoxInUserSpace) {
  RefPtr<GraphicsContext> c = TopDown(40, 40);
  EXPECT_EQ(c->GetClipBoundingBox(), Rect(0, 0, 40, 40));
  c->ClipToRect(Rect(5, 5, 20, 20));
  c->ClipToRect(Rect(10, 0, 40, 12));
  // The first clip spans 5 to 25 both ways and the second x 10 to 50, y 0 to 12. They share x 10
  // to 25 and y 5 to 12, a box of 15 by 7.
  EXPECT_EQ(c->GetClipBoundingBox(), Rect(10, 5, 15, 7));
  c->ScaleCTM(2, 2);
  // The clip itself stays where it is on the device. Only the units of the answer change, so at
  // scale 2 each number of the previous box is halved.
  EXPECT_EQ(c->GetClipBoundingBox(), Rect(5, 2.5, 7.5, 3.5));
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 20, 20));
  // The fill covers the whole page at this scale, so the painted pixels are the clip: first pixel
  // (10, 5), last pixel (24, 11), with the neighbours outside it left clear.
  EXPECT_EQ(PixelAt(*c, 10, 5), kRed);
  EXPECT_EQ(PixelAt(*c, 24, 11), kRed);
  EXPECT_EQ(PixelAt(*c, 9, 5), kClear);
  EXPECT_EQ(PixelAt(*c, 10, 12), kClear);
}

TEST(GraphicsContextTest, PathClipsFollowTheirFillRule) {
  // Two nested squares: non-zero keeps both (same winding), even-odd cuts
  // the inner one out.
  for (bool evenOdd : {false, true}) {
    RefPtr<GraphicsContext> c = TopDown(30, 30);
    c->AddRect(Rect(0, 0, 30, 30));
    // AddRect goes round both squares in the same direction, so the inner square has winding
    // number 2. That counts as inside under the non-zero rule and, being even, as outside under
    // the even-odd rule.
    c->AddRect(Rect(10, 10, 10, 10));
    if (evenOdd)
      c->EOClip();
    else
      c->Clip();
    EXPECT_TRUE(c->IsPathEmpty());  // clipping consumes the path
    c->SetFillColor(Color(1, 0, 0, 1));
    c->FillRect(Rect(0, 0, 30, 30));
    EXPECT_EQ(PixelAt(*c, 2, 2), kRed);
    EXPECT_EQ(PixelAt(*c, 15, 15), evenOdd ? kClear : kRed) << evenOdd;
  }
  // An empty path clips everything away.
  RefPtr<GraphicsContext> c = TopDown(10, 10);
  c->BeginPath();
  c->Clip();
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  EXPECT_EQ(PixelAt(*c, 5, 5), kClear);
  // A clip that lets nothing through reports the null rectangle, not a zero-sized one at some
  // position.
  EXPECT_TRUE(c->GetClipBoundingBox().IsNull());
}

TEST(GraphicsContextTest, ShapesMatchCairoReferences) {
  // The draw function and the Python text describe one picture in two vocabularies and must be
  // edited together. The script uses c, cairo and math without defining them, because the oracle
  // provides them.
  struct Case {
    const char* name;
    std::function<void(GraphicsContext&)> draw;
    const char* python;
  };
  const Case cases[] = {
      {"even-odd star",
       [](GraphicsContext& c) {
         c.SetFillColor(Color(0.2, 0.6, 0.1, 0.8));
         // The five lines cross one another, and the pentagon in the middle is wound twice. The
         // even-odd fill leaves it empty, so a fill with the other rule would differ there.
         c.MoveToPoint({30, 2});
         c.AddLineToPoint({48, 58});
         c.AddLineToPoint({2, 22});
         c.AddLineToPoint({58, 22});
         c.AddLineToPoint({12, 58});
         c.ClosePath();
         c.EOFillPath();
       },
       "c.set_source_rgba(0.2, 0.6, 0.1, 0.8); c.move_to(30, 2); c.line_to(48, 58); c.line_to(2, 22)\n"
       "c.line_to(58, 22); c.line_to(12, 58); c.close_path(); c.set_fill_rule(cairo.FILL_RULE_EVEN_ODD); c.fill()"},
      {"stroked curves with round caps and joins",
       [](GraphicsContext& c) {
         c.SetStrokeColor(Color(0.9, 0.1, 0.3, 1));
         c.SetLineWidth(5);
         c.SetLineCap(LineCap::kRound);
         c.SetLineJoin(LineJoin::kRound);
         c.MoveToPoint({5, 50});
         c.AddCurveToPoint({10, 0}, {40, 0}, {55, 50});
         c.AddLineToPoint({30, 55});
         c.StrokePath();
       },
       "c.set_source_rgba(0.9, 0.1, 0.3, 1); c.set_line_width(5); c.set_line_cap(cairo.LINE_CAP_ROUND)\n"
       "c.set_line_join(cairo.LINE_JOIN_ROUND); c.move_to(5, 50); c.curve_to(10, 0, 40, 0, 55, 50)\n"
       "c.line_to(30, 55); c.stroke()"},
      {"dashed square-capped polyline",
       [](GraphicsContext& c) {
         c.SetStrokeColor(Color(0, 0, 0, 1));
         c.SetLineWidth(3);
         c.SetLineCap(LineCap::kSquare);
         double dash[] = {6, 3};
         // The phase comes first here, while Cairo's set_dash takes it last. Starting 2 units into
         // a dash of 6 leaves a first dash of 4 units before the first gap.
         c.SetLineDash(2, dash, 2);
         c.MoveToPoint({5, 5});
         c.AddLineToPoint({55, 5});
         c.AddLineToPoint({55, 55});
         c.StrokePath();
       },
       "c.set_source_rgba(0, 0, 0, 1); c.set_line_width(3); c.set_line_cap(cairo.LINE_CAP_SQUARE)\n"
       "c.set_dash([6, 3], 2); c.move_to(5, 5); c.line_to(55, 5); c.line_to(55, 55); c.stroke()"},
      {"ellipse fill and stroke in one draw",
       [](GraphicsContext& c) {
         c.SetFillColor(Color(1, 1, 0, 1));
         c.SetStrokeColor(Color(0, 0, 1, 0.5));
         c.SetLineWidth(4);
         // The rectangle gives an ellipse centred on (30, 30) with radii 20 and 15, the numbers
         // used by the script's translate and scale.
         c.AddEllipseInRect(Rect(10, 15, 40, 30));
         // The fill goes down before the stroke. The stroke is half transparent, so its inner half
         // shows yellow through it and a reversed order would change those pixels.
         c.DrawPath(PathDrawingMode::kFillStroke);
       },
       "c.save(); c.translate(30, 30); c.scale(20, 15); c.arc(0, 0, 1, 0, 2 * math.pi); c.restore()\n"
       "c.set_source_rgba(1, 1, 0, 1); c.fill_preserve(); c.set_source_rgba(0, 0, 1, 0.5)\n"
       "c.set_line_width(4); c.stroke()"},
      {"arc and tangent arc",
       [](GraphicsContext& c) {
         c.SetStrokeColor(Color(0.3, 0.3, 0.3, 1));
         c.SetLineWidth(2);
         c.AddArc({30, 30}, 20, 0, M_PI, false);
         c.StrokePath();
         c.MoveToPoint({5, 55});
         // The two legs meet at a right angle in (55, 55), so with radius 15 the arc touches them
         // at (40, 55) and (55, 40), and its centre is (40, 40). A straight line joins the current
         // point to the first of these.
         c.AddArcToPoint({55, 55}, {55, 5}, 15);
         c.StrokePath();
       },
       "c.set_source_rgba(0.3, 0.3, 0.3, 1); c.set_line_width(2); c.arc(30, 30, 20, 0, math.pi); c.stroke()\n"
       "c.move_to(5, 55); c.line_to(40, 55); c.arc_negative(40, 40, 15, math.pi / 2, 0); c.stroke()"},
      {"quadratic curve right after a close starts at the closed subpath's start",
       [](GraphicsContext& c) {
         c.SetFillColor(Color(0.1, 0.2, 0.9, 1));
         c.MoveToPoint({10, 10});
         c.AddLineToPoint({50, 10});
         c.AddLineToPoint({50, 40});
         c.ClosePath();
         // The script has to write the quadratic as a cubic, whose control points lie two thirds
         // of the way from each end to (30, 58). From the start (10, 10) that is 10 + 2/3 * 20 and
         // 10 + 2/3 * 48.
         c.AddQuadCurveToPoint({30, 58}, {5, 50});
         c.FillPath();
       },
       "c.set_source_rgba(0.1, 0.2, 0.9, 1); c.move_to(10, 10); c.line_to(50, 10); c.line_to(50, 40)\n"
       "c.close_path(); c.curve_to(10 + 2 / 3 * 20, 10 + 2 / 3 * 48, 5 + 2 / 3 * 25, 50 + 2 / 3 * 8, 5, 50)\n"
       "c.fill()"},
  };
  for (const Case& k : cases) {
    RefPtr<GraphicsContext> c = TopDown(60, 60);
    k.draw(*c);
    // Arcs are cubic approximations on both sides, but not the same ones.
    EXPECT_TRUE(Matches(*c, CairoOracle(k.python, 60, 60), 24, 3)) << k.name;
    // The picture is rendered again and held to a second pair of limits, a much smaller difference
    // with a larger allowance. Together the two checks bound both the size and the spread of edge
    // differences.
    EXPECT_TRUE(Matches(*c, CairoOracle(k.python, 60, 60), 2, 40)) << k.name;
  }
}

TEST(GraphicsContextTest, ZeroWidthLinesAreOneDevicePixelWide) {
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->ScaleCTM(4, 4);
  c->SetLineWidth(0);
  c->SetStrokeColor(Color(0, 0, 0, 1));
  // At scale 4 this y becomes 10.5, the centre of row 10. A line one device pixel wide then covers
  // exactly that row, and rows 9 and 11 must stay untouched.
  c->MoveToPoint({0, 2.625});
  c->AddLineToPoint({5, 2.625});
  c->StrokePath();
  EXPECT_EQ(AlphaAt(*c, 10, 10), 255);
  EXPECT_EQ(AlphaAt(*c, 10, 9), 0);
  EXPECT_EQ(AlphaAt(*c, 10, 11), 0);
}

// Fills and strokes in plain colours go straight to Cairo without saving its
// state: whatever follows them (other blend modes, scaled strokes, hairlines,
// images, clearing) draws as it would after a save and restore around them.
TEST(GraphicsContextTest, PlainPaintsLeaveTheStateASaveAroundThemWouldLeave) {
  RefPtr<Image> image = MarkedImage(4, 4);
  const auto scene = [&](GraphicsContext& c, bool saved) {
    // Only the drawing sits between save and restore. The setters run outside it, so both runs
    // reach every draw with the same colours, widths and blend modes, and a difference can come
    // only from what a draw leaves behind.
    const auto paint = [&](const std::function<void()>& draw) {
      if (saved) c.SaveGState();
      draw();
      if (saved) c.RestoreGState();
    };
    c.ScaleCTM(2, 2);
    c.SetFillColor(Color(0, 0.5, 0, 1));
    paint([&] { c.FillRect(Rect(1, 1, 20, 20)); });
    // Both the green and the red are opaque, so XOR removes what they share and leaves a hole. The
    // switch back to normal afterwards checks that the XOR operator does not carry over into the
    // next plain fill.
    c.SetBlendMode(BlendMode::kXor);
    c.SetFillColor(Color(0.9, 0, 0, 1));
    paint([&] { c.FillRect(Rect(5, 5, 10, 10)); });
    c.SetBlendMode(BlendMode::kNormal);
    c.SetFillColor(Color(0, 0, 1, 0.5));
    paint([&] { c.FillRect(Rect(8, 2, 10, 10)); });
    c.SetLineWidth(0);
    c.SetStrokeColor(Color(0, 0, 0, 1));
    paint([&] {
      // At scale 2 this y becomes 50.5, the centre of a pixel row, so the hairline covers a single
      // row.
      c.MoveToPoint({1, 25.25});
      c.AddLineToPoint({28, 25.25});
      c.StrokePath();
    });
    // The hairline is drawn one device pixel wide, yet the width in the state must still read as
    // the zero that was set.
    EXPECT_EQ(c.LineWidth(), 0);
    c.SetLineWidth(1.5);
    paint([&] { c.StrokeRect(Rect(3, 3, 22, 18)); });
    paint([&] {
      c.MoveToPoint({20, 20});
      c.AddLineToPoint({28, 20});
      c.AddLineToPoint({28, 28});
      c.ClosePath();
      c.AddQuadCurveToPoint({24, 29}, {19, 27});
      c.DrawPath(PathDrawingMode::kEOFillStroke);
    });
    c.DrawImage(Rect(22, 2, 6, 6), *image);
    c.ClearRect(Rect(12, 14, 3, 3));
  };
  RefPtr<GraphicsContext> bare = TopDown(60, 60);
  RefPtr<GraphicsContext> saved = TopDown(60, 60);
  scene(*bare, false);
  scene(*saved, true);
  // The sizes are compared first, because memcmp reads as many bytes of the second bitmap as the
  // first one has.
  ASSERT_EQ(bare->Height() * bare->BytesPerRow(), saved->Height() * saved->BytesPerRow());
  EXPECT_EQ(std::memcmp(bare->BitmapData(), saved->BitmapData(), bare->Height() * bare->BytesPerRow()), 0);
  // The translucent blue went over the green, not through XOR.
  EXPECT_EQ(AlphaAt(*bare, 32, 8), 255);
  // Pixel (32, 8) is the unit point (16, 4): inside the green and the translucent blue, but right
  // of the XOR square, which ends at 15. Half of full blue gives about 128.
  EXPECT_GT(PixelAt(*bare, 32, 8).b, 100);
}

TEST(GraphicsContextTest, SingularTransformsDrawNothingUntilRestored) {
  RefPtr<GraphicsContext> c = TopDown(10, 10);
  c->SetFillColor(Color(1, 0, 0, 1));
  c->SaveGState();
  // A zero scale has no inverse, so no user point corresponds to a device pixel any more. Fills,
  // paths and clips made from here to the restore must have no effect.
  c->ScaleCTM(0, 1);
  c->FillRect(Rect(0, 0, 10, 10));
  c->AddRect(Rect(0, 0, 10, 10));
  EXPECT_TRUE(c->IsPathEmpty());
  // The clip belongs to the saved state, so the restore has to undo it together with the
  // transform. Otherwise the last fill could not reach (5, 5).
  c->ClipToRect(Rect(0, 0, 1, 1));
  EXPECT_TRUE(c->RestoreGState());
  EXPECT_EQ(PixelAt(*c, 5, 5), kClear);
  c->FillRect(Rect(0, 0, 10, 10));  // the context still works
  EXPECT_EQ(PixelAt(*c, 5, 5), kRed);
  // Cairo's errors stick: once a context has failed, it ignores every later call. Checking the
  // status at the end therefore covers all the calls made before it.
  EXPECT_EQ(cairo_status(c->CairoContext()), CAIRO_STATUS_SUCCESS);
}

TEST(GraphicsContextTest, BadLineDashesFallBackToSolidLines) {
  RefPtr<GraphicsContext> c = TopDown(20, 4);
  double zeros[] = {0, 0};
  // Cairo puts a context into an error state for dashes that are all zero or negative. Neither
  // array may reach it, which the status check below confirms.
  c->SetLineDash(0, zeros, 2);
  double negative[] = {3, -1};
  c->SetLineDash(0, negative, 2);
  c->SetLineWidth(2);
  c->MoveToPoint({0, 2});
  c->AddLineToPoint({20, 2});
  c->StrokePath();
  EXPECT_EQ(cairo_status(c->CairoContext()), CAIRO_STATUS_SUCCESS);
  // A line of width 2 centred on y = 2 covers rows 1 and 2. Looking at every pixel of row 1 shows
  // that no gap from either dash pattern is left.
  for (int x = 0; x < 20; ++x) EXPECT_EQ(AlphaAt(*c, x, 1), 255) << x;
}

TEST(GraphicsContextTest, ClearRectIgnoresAlphaBlendModeAndShadow) {
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->SetFillColor(Color(0, 0, 1, 1));
  c->FillRect(Rect(0, 0, 20, 20));
  c->SetAlpha(0.3);
  // Each of these settings would spoil the clearing if it were used: alpha would clear only in
  // part, and destination-over would keep the blue.
  c->SetBlendMode(BlendMode::kDestinationOver);
  c->SetShadow({2, 2}, 0);
  c->ClearRect(Rect(5, 5, 5, 5));
  EXPECT_EQ(PixelAt(*c, 7, 7), kClear);
  // This pixel is outside the cleared square but inside the same square moved by the shadow offset
  // of (2, 2), so a shadow cast by the clearing would show here.
  EXPECT_EQ(PixelAt(*c, 11, 11), kBlue);
  EXPECT_EQ(PixelAt(*c, 4, 7), kBlue);
}

TEST(GraphicsContextTest, GlobalAlphaScalesEveryPaint) {
  RefPtr<GraphicsContext> c = TopDown(30, 10);
  c->SetAlpha(0.5);
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  RefPtr<Image> img = MarkedImage(10, 10);
  c->DrawImage(Rect(10, 0, 10, 10), *img);
  // Both stops have the same colour, so the gradient is flat and its pixels depend only on the
  // alpha.
  RefPtr<Gradient> g = Gradient::Create({{0, Color(0, 1, 0, 1)}, {1, Color(0, 1, 0, 1)}});
  c->SaveGState();
  // The gradient extends past both ends and would cover everything inside the clip. The clip keeps
  // it off the first two squares.
  c->ClipToRect(Rect(20, 0, 10, 10));
  c->DrawLinearGradient(*g, {20, 0}, {30, 0}, kGradientExtendBoth);
  c->RestoreGState();
  EXPECT_EQ(PixelAt(*c, 5, 5), (Bgra{0, 0, 128, 128}));
  EXPECT_EQ(PixelAt(*c, 15, 5), (Bgra{128, 0, 0, 128}));
  EXPECT_EQ(PixelAt(*c, 25, 5), (Bgra{0, 128, 0, 128}));
}

// ---------------------------------------------------------------- blend modes

namespace {

// The formula is pasted as text into the scripts of the two tests that follow, so it may use only
// s, d, i and Python's built-ins. Index 3 is the alpha in both lists.
struct ModeCase {
  BlendMode mode;
  const char* formula;  // Python: premultiplied floats s, d (lists b,g,r,a) -> result list
};

// Plus-darker needs the result alpha first, which its lambda takes as ra. For s = (0, 0.3, 0.6,
// 0.6) over opaque blue, ra is 1, blue is 1 - 0.6 - 0 = 0.4, and green is 1 - 0.3 - 1, cut to 0.
const ModeCase kModes[] = {
    {BlendMode::kNormal, "[s[i] + d[i] * (1 - s[3]) for i in range(4)]"},
    {BlendMode::kClear, "[0, 0, 0, 0]"},
    {BlendMode::kCopy, "list(s)"},
    {BlendMode::kSourceIn, "[s[i] * d[3] for i in range(4)]"},
    {BlendMode::kSourceOut, "[s[i] * (1 - d[3]) for i in range(4)]"},
    {BlendMode::kSourceAtop, "[s[i] * d[3] + d[i] * (1 - s[3]) for i in range(4)]"},
    {BlendMode::kDestinationOver, "[s[i] * (1 - d[3]) + d[i] for i in range(4)]"},
    {BlendMode::kDestinationIn, "[d[i] * s[3] for i in range(4)]"},
    {BlendMode::kDestinationOut, "[d[i] * (1 - s[3]) for i in range(4)]"},
    {BlendMode::kDestinationAtop, "[s[i] * (1 - d[3]) + d[i] * s[3] for i in range(4)]"},
    {BlendMode::kXor, "[s[i] * (1 - d[3]) + d[i] * (1 - s[3]) for i in range(4)]"},
    {BlendMode::kPlusDarker,
     "(lambda ra: [max(0, ra - (s[3] - s[i]) - (d[3] - d[i])) for i in range(3)] + [ra])(min(1, s[3] + d[3]))"},
    {BlendMode::kPlusLighter, "[min(1, s[i] + d[i]) for i in range(4)]"},
};

// Destination: four vertical bands of premultiplied colours, one of them
// transparent.
void PaintBands(GraphicsContext& c) {
  // The bands go straight into memory, so no blend mode or state of the context takes part in
  // making the destination. Each band is 10 pixels wide and there are four, so the context may be
  // at most 40 pixels wide.
  uint8_t* d = c.BitmapData();
  const uint8_t bands[4][4] = {{255, 0, 0, 255}, {0, 128, 0, 128}, {0, 0, 0, 0}, {0, 0, 100, 200}};
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x) std::memcpy(d + y * c.BytesPerRow() + x * 4, bands[x / 10], 4);
  // Cairo has to be told when its pixels are changed behind its back. Without this call it may go
  // on using what it knew about the surface before.
  cairo_surface_mark_dirty(c.CairoSurface());
}

// Repeats the table in PaintBands, in the same byte order. The references are computed from this
// copy, so a change to one table has to be made in the other.
const char* kBandsPython = R"(
bands = [(255, 0, 0, 255), (0, 128, 0, 128), (0, 0, 0, 0), (0, 0, 100, 200)]
def dest(x, y): return [v / 255 for v in bands[x // 10]]
)";

}  // namespace

TEST(GraphicsContextTest, BlendModesMatchReferenceCompositingInsideAndOutsideTheShape) {
  // The source is premultiplied (b, g, r, a) = (0, 0.3, 0.6, 0.6) over a
  // pixel-aligned rectangle; the global alpha then scales it by 0.5 in the
  // second round. Outside the rectangle nothing may change.
  for (double alpha : {1.0, 0.5}) {
    for (const ModeCase& m : kModes) {
      RefPtr<GraphicsContext> c = TopDown(40, 20);
      PaintBands(*c);
      c->SetBlendMode(m.mode);
      c->SetAlpha(alpha);
      c->SetFillColor(Color(1, 0.5, 0, 0.6));
      // The rectangle runs from x 5 to 35 and so meets all four bands: opaque, translucent, clear
      // and dark translucent. Each mode is thus tried against each kind of destination.
      c->FillRect(Rect(5, 5, 30, 10));
      // The script keeps d unchanged outside the rectangle for every mode. This matters most for
      // modes such as source-in or destination-in, because Cairo's own operators for these also
      // clear what lies outside the shape.
      std::string script = std::string("import sys\n") + kBandsPython + "A = " + std::to_string(alpha) +
                           "\nout = bytearray()\nfor y in range(20):\n  for x in range(40):\n"
                           "    d = dest(x, y)\n    if 5 <= x < 35 and 5 <= y < 15:\n"
                           "      s = [0 * A, 0.3 * A, 0.6 * A, 0.6 * A]\n      r = " +
                           m.formula +
                           "\n    else:\n      r = d\n"
                           "    out += bytes(int(round(max(0, min(1, v)) * 255)) for v in r)\n"
                           "sys.stdout.buffer.write(bytes(out))\n";
      std::string out;
      ASSERT_TRUE(testing_support::RunPython(script, "", out));
      std::vector<uint8_t> ref(out.begin(), out.end());
      EXPECT_TRUE(Matches(*c, ref, 2)) << "mode " << static_cast<int>(m.mode) << " alpha " << alpha;
    }
  }
}

TEST(GraphicsContextTest, BlendModesLerpWithAntialiasedCoverage) {
  // A circle's soft edge: result = d + coverage * (op(s, d) - d); the
  // coverage comes from Cairo rendering the same circle into a mask.
  for (BlendMode mode : {BlendMode::kSourceIn, BlendMode::kDestinationIn, BlendMode::kCopy, BlendMode::kPlusDarker}) {
    // Finds the formula for the mode in the shared table. Each of the four modes listed here must
    // have an entry, since the pointer is used below without a check.
    const ModeCase* m = nullptr;
    for (const ModeCase& k : kModes)
      if (k.mode == mode) m = &k;
    RefPtr<GraphicsContext> c = TopDown(40, 20);
    PaintBands(*c);
    c->SetBlendMode(mode);
    c->SetFillColor(Color(1, 0.5, 0, 0.6));
    c->FillEllipseInRect(Rect(3.3, 2.7, 33, 14.5));
    // The mask's ellipse has centre (3.3 + 16.5, 2.7 + 7.25) and radii 16.5 and 7.25, taken from
    // the rectangle above. Coverage 0 leaves the destination, coverage 1 gives the full result of
    // the mode, and edge pixels lie between the two.
    std::string script = std::string("import sys, cairo, math\n") + kBandsPython +
                         "m = cairo.ImageSurface(cairo.FORMAT_A8, 40, 20)\nmc = cairo.Context(m)\n"
                         "mc.save(); mc.translate(3.3 + 16.5, 2.7 + 7.25); mc.scale(16.5, 7.25)\n"
                         "mc.arc(0, 0, 1, 0, 2 * math.pi); mc.restore(); mc.fill(); m.flush()\n"
                         "cov = m.get_data(); st = m.get_stride()\nout = bytearray()\n"
                         "for y in range(20):\n  for x in range(40):\n    d = dest(x, y); k = cov[y * st + x] / 255\n"
                         "    s = [0, 0.3, 0.6, 0.6]\n    o = " +
                         m->formula +
                         "\n    r = [d[i] + k * (o[i] - d[i]) for i in range(4)]\n"
                         "    out += bytes(int(round(max(0, min(1, v)) * 255)) for v in r)\n"
                         "sys.stdout.buffer.write(bytes(out))\n";
    std::string out;
    ASSERT_TRUE(testing_support::RunPython(script, "", out));
    std::vector<uint8_t> ref(out.begin(), out.end());
    // Our ellipse is four cubics, Cairo's reference a scaled arc.
    EXPECT_TRUE(Matches(*c, ref, 8)) << "mode " << static_cast<int>(mode);
  }
}

TEST(GraphicsContextTest, CopyModeReplacesExactlyInsideTheShape) {
  RefPtr<GraphicsContext> c = TopDown(10, 10);
  c->SetFillColor(Color(0, 0, 1, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  c->SetBlendMode(BlendMode::kCopy);
  // Red with alpha 0 premultiplies to all zeros. In normal mode it would change nothing, but in
  // copy mode it replaces the blue with clear pixels.
  c->SetFillColor(Color(1, 0, 0, 0));
  c->FillRect(Rect(2, 2, 3, 3));
  EXPECT_EQ(PixelAt(*c, 3, 3), kClear);
  EXPECT_EQ(PixelAt(*c, 5, 5), kBlue);
  // A copy-mode image keeps its transparent pixels transparent.
  uint32_t px[4] = {0xFFFF0000u, 0, 0, 0xFFFF0000u};
  // The image has red on one diagonal and clear pixels on the other. Scaled to 4 by 4 and drawn
  // unflipped, its second row (clear, red) fills the top two page rows.
  RefPtr<Image> img = Image::CreateCopyOfData(px, 2, 2, 8, PixelFormat::kPremultipliedBGRA);
  c->SetBlendMode(BlendMode::kNormal);
  c->SetFillColor(Color(0, 0, 1, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  c->SetBlendMode(BlendMode::kCopy);
  // Without interpolation each image pixel becomes a sharp 2 by 2 block, so exact colours can be
  // expected.
  c->SetInterpolationQuality(InterpolationQuality::kNone);
  c->DrawImage(Rect(0, 0, 4, 4), *img);
  EXPECT_EQ(PixelAt(*c, 0, 0), kClear);  // the image's second row, drawn unflipped
  EXPECT_EQ(PixelAt(*c, 3, 0), kRed);
  EXPECT_EQ(PixelAt(*c, 6, 6), kBlue);
}

// ---------------------------------------------------------------- layers

TEST(GraphicsContextTest, TransparencyLayerCompositesOnceWithTheAlphaTakenAtBegin) {
  RefPtr<GraphicsContext> c = TopDown(20, 10);
  c->SetAlpha(0.5);
  c->BeginTransparencyLayer();
  EXPECT_EQ(c->Alpha(), 1);  // alpha is reset inside the layer
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 15, 10));
  c->SetFillColor(Color(0, 0, 1, 1));
  c->FillRect(Rect(5, 0, 15, 10));  // overlaps inside the layer: no double alpha
  c->SetAlpha(0.1);                   // changes made inside end with the layer
  c->EndTransparencyLayer();
  EXPECT_EQ(c->Alpha(), 0.5);
  // Only red was painted here, and the group's alpha brings its 255 down to 128. Where the two
  // rectangles overlap, blue has already replaced red inside the layer, so no red shows through in
  // the next line.
  EXPECT_EQ(PixelAt(*c, 2, 5), (Bgra{0, 0, 128, 128}));
  EXPECT_EQ(PixelAt(*c, 10, 5), (Bgra{128, 0, 0, 128}));
  EXPECT_EQ(c->TransparencyLayerDepth(), 0);
}

TEST(GraphicsContextTest, TransparencyLayerClosesSavesLeftOpenAndIgnoresRestoresPastIt) {
  RefPtr<GraphicsContext> c = TopDown(10, 10);
  c->SaveGState();
  c->BeginTransparencyLayer();
  EXPECT_FALSE(c->RestoreGState());  // would reach past the layer
  c->SaveGState();
  // The save before this translation is left open on purpose. Ending the layer must undo both,
  // which the identity CTM shows, and the remaining depth of 1 is the save made before the layer
  // began.
  c->TranslateCTM(100, 0);
  c->EndTransparencyLayer();
  EXPECT_TRUE(c->GetCTM().IsIdentity());
  EXPECT_EQ(c->SaveDepth(), 1);
  EXPECT_TRUE(c->RestoreGState());
  EXPECT_EQ(cairo_status(c->CairoContext()), CAIRO_STATUS_SUCCESS);
  c->EndTransparencyLayer();  // without a begin: ignored
  EXPECT_EQ(cairo_status(c->CairoContext()), CAIRO_STATUS_SUCCESS);
}

// ---------------------------------------------------------------- images

TEST(GraphicsContextTest, ImagesWrapBitmapMemoryWithoutCopyingAndKeepItAlive) {
  struct Owner {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(16, 0xFF00FF00u);
    bool released = false;
  };
  auto owner = std::make_shared<Owner>();
  // The release callback holds a reference to the owner, so the pixels live at least as long as
  // the image keeps the callback. It also records the moment of release for the checks at the end.
  RefPtr<Image> img = Image::CreateWithData(owner->pixels.data(), 4, 4, 16, PixelFormat::kPremultipliedBGRA,
                                            [owner] { owner->released = true; });
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Data(), reinterpret_cast<const uint8_t*>(owner->pixels.data()));
  // Changes to the memory show in the image.
  owner->pixels[0] = 0xFFFF0000u;
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(4, 4);
  c->DrawImage(Rect(0, 0, 4, 4), *img);
  EXPECT_EQ(PixelAt(*c, 0, 0), kRed);
  EXPECT_EQ(PixelAt(*c, 1, 0), (Bgra{0, 255, 0, 255}));
  RefPtr<Image> sub = img->CreateSubImage(Rect(1, 1, 2, 2));
  ASSERT_TRUE(sub);
  // The sub-image starts at row 1, column 1 of rows 4 pixels long, which is pixel 1 * 4 + 1 = 5.
  // Its data pointing there shows that nothing was copied.
  EXPECT_EQ(sub->Data(), reinterpret_cast<const uint8_t*>(&owner->pixels[5]));
  // The parent goes first, so from here on the sub-image alone keeps the memory in use. The
  // callback may run only when that is dropped too.
  img = nullptr;
  EXPECT_FALSE(owner->released);  // the sub-image holds the pixels
  sub = nullptr;
  EXPECT_TRUE(owner->released);
}

TEST(GraphicsContextTest, SubImagesAreCutToTheImageAndRoundedOut) {
  RefPtr<Image> img = MarkedImage(10, 10);
  // Cut to the image, the region spans x 8.5 to 10 and y 8.2 to 10. Rounding outwards gives 8 to
  // 10 both ways, hence 2 by 2 pixels.
  RefPtr<Image> a = img->CreateSubImage(Rect(8.5, 8.2, 5, 5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Width(), 2);
  EXPECT_EQ(a->Height(), 2);
  // The region begins exactly on the right edge, so it shares no pixel with the image and there is
  // no sub-image to return.
  EXPECT_FALSE(img->CreateSubImage(Rect(10, 0, 3, 3)));
  EXPECT_FALSE(img->CreateSubImage(Rect::Null()));
  RefPtr<Image> top = img->CreateSubImage(Rect(0, 0, 10, 1));
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(10, 1);
  c->DrawImage(Rect(0, 0, 10, 1), *top);
  EXPECT_EQ(PixelAt(*c, 4, 0), kRed);
}

TEST(GraphicsContextTest, ShortOrUnalignedImageDataIsRejectedOrCopied) {
  uint32_t px[4] = {};
  int releases = 0;
  // Two pixels of 4 bytes need rows of 8, so a row length of 4 is refused. The callback still runs
  // once, so the caller need not release the memory itself after a failure.
  EXPECT_FALSE(Image::CreateWithData(px, 2, 2, 4, PixelFormat::kPremultipliedBGRA, [&] { ++releases; }));
  EXPECT_EQ(releases, 1);
  uint8_t mask[3 * 3 + 1] = {255, 0, 255, 0, 255, 0, 255, 0, 255};
  RefPtr<Image> m = Image::CreateWithData(mask, 3, 3, 3, PixelFormat::kAlpha8, [&] { ++releases; });
  ASSERT_TRUE(m);  // rows of 3 bytes are copied into aligned rows
  // The count goes up while m is still alive: once the rows are copied, the caller's memory is no
  // longer needed.
  EXPECT_EQ(releases, 2);
  EXPECT_GE(m->BytesPerRow(), 4u);
  // Row 1, column 1 is mask[4] in the packed input. The lookup goes through BytesPerRow, because
  // the copied rows are longer than 3 bytes.
  EXPECT_EQ(m->Data()[m->BytesPerRow() + 1], 255);
}

TEST(GraphicsContextTest, MasksPaintTheFillColourAndScaleWithQuality) {
  // Coverage of 255 and 0 in the first row, 128 and 255 in the second. Each value becomes a 2 by 2
  // block of the page, and 128 turns full green into 128 green at alpha 128.
  uint8_t cov[4] = {255, 0, 128, 255};
  RefPtr<Image> mask = Image::CreateMask(cov, 2, 2, 2);
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(4, 4);
  c->SetFillColor(Color(0, 1, 0, 1));
  c->SetInterpolationQuality(InterpolationQuality::kNone);
  c->DrawImage(Rect(0, 0, 4, 4), *mask);
  EXPECT_EQ(PixelAt(*c, 0, 0), (Bgra{0, 255, 0, 255}));
  EXPECT_EQ(PixelAt(*c, 3, 1), kClear);
  EXPECT_EQ(PixelAt(*c, 1, 3), (Bgra{0, 128, 0, 128}));
  EXPECT_EQ(PixelAt(*c, 3, 3), (Bgra{0, 255, 0, 255}));
}

TEST(GraphicsContextTest, ImageScalingMatchesCairoForEachInterpolationQuality) {
  struct Q {
    InterpolationQuality quality;
    const char* filter;
  };
  const Q qs[] = {{InterpolationQuality::kNone, "FILTER_NEAREST"},
                  {InterpolationQuality::kLow, "FILTER_BILINEAR"},
                  {InterpolationQuality::kMedium, "FILTER_GOOD"},
                  {InterpolationQuality::kHigh, "FILTER_BEST"},
                  {InterpolationQuality::kDefault, "FILTER_GOOD"}};
  std::vector<uint32_t> px(16);
  // Red rises and blue falls by 16 from pixel to pixel, so neighbours differ and each filter gives
  // its own result. The script builds the same sixteen pixels byte by byte.
  for (int i = 0; i < 16; ++i) px[i] = 0xFF000000u | (i * 16u << 16) | ((15 - i) * 16u);
  RefPtr<Image> img = Image::CreateCopyOfData(px.data(), 4, 4, 16, PixelFormat::kPremultipliedBGRA);
  for (const Q& q : qs) {
    RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(20, 20);
    c->SetInterpolationQuality(q.quality);
    // The rectangle has a margin of 2 on every side of the 20 by 20 page, so it covers the same
    // pixels whichever way y runs and can be compared with the script's rectangle.
    c->DrawImage(Rect(2, 2, 16, 16), *img);
    // A pattern matrix leads from the page to the image: 0.25 * 2 - 0.5 = 0 and 0.25 * 18 - 0.5 =
    // 4. Pad extension keeps the image's edge pixels from being blended with clear ones outside
    // it.
    std::string py = "px = bytearray()\nfor i in range(16): px += bytes([(15 - i) * 16, 0, i * 16, 255])\n"
                     "img = cairo.ImageSurface.create_for_data(px, cairo.FORMAT_ARGB32, 4, 4, 16)\n"
                     "p = cairo.SurfacePattern(img); p.set_extend(cairo.EXTEND_PAD); p.set_filter(cairo." +
                     std::string(q.filter) +
                     ")\nm = cairo.Matrix(0.25, 0, 0, 0.25, -0.5, -0.5); p.set_matrix(m)\n"
                     "c.set_source(p); c.rectangle(2, 2, 16, 16); c.fill()\n";
    EXPECT_TRUE(Matches(*c, CairoOracle(py, 20, 20), 1)) << q.filter;
  }
}

TEST(GraphicsContextTest, TiledImagesRepeatUprightCellsAnchoredAtTheRectangle) {
  RefPtr<Image> img = MarkedImage(2, 2);
  RefPtr<GraphicsContext> c = TopDown(12, 12);
  c->SetInterpolationQuality(InterpolationQuality::kNone);
  // Tiles repeat over everything the clip lets through, so the clip sets the painted area. It is
  // given before the flip, while the coordinates are still page pixels.
  c->ClipToRect(Rect(0, 0, 12, 12));
  // The flip used before tiling in a top-down context.
  c->ScaleCTM(1, -1);
  // The rectangle's y runs from -5 to -1, which the flip turns into rows 1 to 5. The image has two
  // rows and the cell four, so each cell shows two red rows above two blue ones.
  c->DrawTiledImage(Rect(1, -1 - 4, 4, 4), *img);
  // Cells of 4 x 4 starting at x = 1, y = 1; the first row of each cell red.
  for (int cell = 0; cell < 2; ++cell) {
    int y0 = 1 + 4 * cell;
    EXPECT_EQ(PixelAt(*c, 2, y0), kRed) << cell;
    EXPECT_EQ(PixelAt(*c, 2, y0 + 1), kRed) << cell;
    EXPECT_EQ(PixelAt(*c, 2, y0 + 2), kBlue) << cell;
    EXPECT_EQ(PixelAt(*c, 6, y0 + 3), kBlue) << cell;
  }
  EXPECT_EQ(PixelAt(*c, 2, 0), kBlue);  // the row above belongs to the cell before
}

TEST(GraphicsContextTest, LayersDrawTheirBaseSpaceScaledIntoTheRectangle) {
  RefPtr<GraphicsContext> page = TopDown(20, 20);
  RefPtr<GraphicsContext> layer = page->CreateLayer(4, 4);
  layer->SetFillColor(Color(1, 0, 0, 1));
  layer->FillRect(Rect(0, 0, 4, 1));  // base y 0..1 of the layer
  page->SetInterpolationQuality(InterpolationQuality::kNone);
  // The layer is 4 units wide and the rectangle 8, so one unit becomes two pixels. The band from 0
  // to 1 therefore fills rows 4 and 5, and row 6 is clear.
  page->DrawLayerInRect(Rect(4, 4, 8, 8), *layer);
  // Layer base y 0 maps to the rectangle's y, so the band is at the top.
  EXPECT_EQ(PixelAt(*page, 6, 4), kRed);
  EXPECT_EQ(PixelAt(*page, 6, 5), kRed);
  EXPECT_EQ(PixelAt(*page, 6, 6), kClear);
}

namespace {

// A small deterministic source of test pixels and positions.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : m_state(seed) {}
  int Below(int n) {
    // Unsigned arithmetic wraps around by definition, so the sequence for a seed is the same on
    // every run.
    m_state = m_state * 1664525u + 1013904223u;
    // The low 8 bits are dropped because the low bits of such a generator repeat after short
    // periods. The result lies from 0 to n - 1, and n must be greater than 0.
    return static_cast<int>((m_state >> 8) % static_cast<uint32_t>(n));
  }

 private:
  uint32_t m_state;
};

// Valid premultiplied pixels of every kind: clear, opaque and translucent,
// each colour at most its alpha; Cairo is told of them.
void FillRandomly(GraphicsContext& c, Lcg& random) {
  uint8_t* data = c.BitmapData();
  for (int y = 0; y < c.Height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * c.BytesPerRow());
    for (int x = 0; x < c.Width(); ++x) {
      const int kind = random.Below(4);
      // A quarter of the pixels is clear, a quarter opaque, and the rest take any alpha. Plain
      // random alphas would seldom hit the two extremes.
      const uint32_t a = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<uint32_t>(random.Below(256));
      uint32_t pixel = a << 24;
      // The bound is alpha + 1, so a channel reaches alpha at most and the pixel stays validly
      // premultiplied. At alpha 0 every channel comes out 0.
      for (int shift : {16, 8, 0}) pixel |= static_cast<uint32_t>(random.Below(static_cast<int>(a) + 1)) << shift;
      row[x] = pixel;
    }
  }
  cairo_surface_mark_dirty(c.CairoSurface());
}

// Restores production painting at the end of a test.
class ExactPainting {
 public:
  explicit ExactPainting(GraphicsContext::ExactPaintingForTesting way) { Set(way); }
  // Goes back to the automatic choice, not to the setting found before, so two of these objects
  // must not be nested.
  ~ExactPainting() { Set(GraphicsContext::ExactPaintingForTesting::kAuto); }
  static void Set(GraphicsContext::ExactPaintingForTesting way) { GraphicsContext::SetExactPaintingForTesting(way); }
};

// Describes the page and its state for one round of PaintSources. The last two fields are not
// settings: PaintSources does not read them, and the test uses them to decide which result to
// expect.
struct ExactCase {
  const char* name;
  ContextOrigin origin;
  PixelFormat format;
  double scale;  // units to device pixels, and source pixels per unit
  bool flipY;    // the CTM turns y over
  double shift;  // device translation
  int clip;      // 0 none, 1 a whole-pixel rectangle, 2 two of them, 3 a rectangle off the pixel grid
  bool group;    // inside a transparency layer
  InterpolationQuality quality;
  int extra;     // 0 nothing, 1 alpha 0.5, 2 a shadow, 3 the xor blend mode
  bool exactLayers;  // layers land on whole pixels one to one and the state adds nothing
  bool exactMasks;   // the same for masks under a plain colour
};

// Layers placed by the context, layers the caller places on device pixels
// itself where they land upright one to one, or masks.
enum class Sources { kLayers, kPlacedLayers, kMasks };

// Random coverage, every value from none to full.
RefPtr<Image> RandomMask(int w, int h, Lcg& random) {
  std::vector<uint8_t> coverage(static_cast<size_t>(w * h));
  for (uint8_t& c : coverage) {
    const int kind = random.Below(4);
    // As with the pixels, none and full coverage are drawn far more often than chance alone would
    // give, since they are the edge cases of compositing.
    c = static_cast<uint8_t>(kind == 0 ? 0 : kind == 1 ? 255 : random.Below(256));
  }
  return Image::CreateMask(coverage.data(), w, h, static_cast<size_t>(w));
}

// Over a page of random pixels, paints six sources at whole-unit places:
// layers of random pixels (five as one call, one alone) or masks of random
// coverage under a random colour (half placed as glyph masks are, in pixels
// of a flipped space at the glyph's origin), or only makes them. The page's
// pixels, the fourth byte left out of opaque pages.
std::vector<uint8_t> PaintSources(const ExactCase& c, Sources sources, uint32_t seed,
                                  GraphicsContext::ExactPaintingForTesting way, bool paint = true) {
  // Set before anything is painted and put back on return, after the bytes have been copied out.
  ExactPainting painting(way);
  // Page, sources, colour and places all come from this one sequence, and neither way nor paint
  // changes how many numbers are taken from it. Two calls with the same case, kind of source and
  // seed therefore set up the same scene. Any new random draw must keep that property.
  Lcg random(seed);
  RefPtr<GraphicsContext> page = GraphicsContext::CreateBitmap(48, 40, c.format, c.origin);
  FillRandomly(*page, random);
  if (c.clip == 1) page->ClipToRect(Rect(5, 4, 30, 27));
  if (c.clip == 2) {
    const Rect rects[] = {Rect(2, 2, 12, 30), Rect(20, 10, 25, 20)};
    page->ClipToRects(rects, 2);
  }
  if (c.clip == 3) page->ClipToRect(Rect(5.5, 4, 30, 27));
  // From here on the sources go into the layer, not onto the page. It is ended before the bytes
  // are read, so the result includes the layer's own compositing.
  if (c.group) page->BeginTransparencyLayer();
  // Coming before the scale, the shift is measured in pixels: 3 keeps the sources on whole pixels
  // at any scale used with it, and 0.5 takes them off.
  page->TranslateCTM(c.shift, c.shift);
  page->ScaleCTM(c.scale, c.scale);
  const double userHeight = 40 / c.scale;
  if (c.flipY) {
    // Together with the scale below, this maps y to userHeight - y, so the turned-over space still
    // covers the page.
    page->TranslateCTM(0, userHeight);
    page->ScaleCTM(1, -1);
  }
  page->SetInterpolationQuality(c.quality);
  if (c.extra == 1) page->SetAlpha(0.5);
  if (c.extra == 2) page->SetShadowWithColor(Size{2, 2}, 0, Color(0, 0, 1, 1));
  if (c.extra == 3) page->SetBlendMode(BlendMode::kXor);
  // Any colour, translucent ones, exact 0 and 1 and steps of 1/256 (where
  // rounding to 8 bits is closest to going either way) among them.
  auto channel = [&random] {
    const int kind = random.Below(5);
    return kind == 0 ? 0.0 : kind == 1 ? 1.0 : kind == 2 ? random.Below(257) / 256.0 : random.Below(1 << 20) / double(1 << 20);
  };
  // The four initialisers run from left to right, so each channel takes the same random numbers on
  // every compiler. As arguments of one call they would have no fixed order.
  const double red = channel(), green = channel(), blue = channel(), alpha = channel();
  page->SetFillColor(Color(red, green, blue, alpha));
  // At 1.5 pixels a unit only even units are whole pixels.
  const int step = c.scale == 1.5 ? 2 : 1;
  std::vector<RefPtr<GraphicsContext>> layers;
  std::vector<RefPtr<Image>> masks;
  std::vector<Rect> rects;
  std::vector<AffineTransform> transforms;
  for (int i = 0; i < 6; ++i) {
    // Sizes are whole units, 1 to 3 steps. At 1.5 pixels a unit the step is 2, so the sides are 2,
    // 4 or 6 units, which make 3, 6 or 9 whole pixels.
    const int w = step * (1 + random.Below(3)), h = step * (1 + random.Below(3));
    const int pixelsW = static_cast<int>(w * c.scale), pixelsH = static_cast<int>(h * c.scale);
    // Some reach past the page's edges.
    const int x = step * (random.Below(static_cast<int>(48 / c.scale) / step + 2) - 1);
    // The smallest value is -step, so a source may begin above the page. For a scale of 1.5 the
    // last one is 13 steps, or 26 units, which is pixel 39 of 40, so it reaches past the other
    // edge.
    const int y = step * (random.Below(static_cast<int>(userHeight) / step + 2) - 1);
    if (sources != Sources::kMasks) {
      // The layer is made at the pixel size of its rectangle, so one layer pixel meets one device
      // pixel when the rectangle lies on the grid.
      layers.push_back(page->CreateLayer(pixelsW, pixelsH));
      FillRandomly(*layers.back(), random);
      rects.push_back(Rect(x, y, w, h));
      continue;
    }
    masks.push_back(RandomMask(pixelsW, pixelsH, random));
    if (i % 2 == 0) {
      rects.push_back(Rect(x, y, w, h));
      transforms.push_back(page->GetCTM());
    } else {
      // A glyph at (x, y + h): its mask in pixels of a y-up space there.
      AffineTransform t = AffineTransform::Concat(AffineTransform::MakeTranslation(x, y + h), page->GetCTM());
      // Takes mask pixels back to units and turns y over, then moves to the glyph's origin at (x,
      // y + h). At scale 2 a mask 6 pixels high spans 3 units, so its far edge returns to y.
      transforms.push_back(AffineTransform::Concat(AffineTransform::MakeScale(1 / c.scale, -1 / c.scale), t));
      rects.push_back(Rect(0, 0, pixelsW, pixelsH));
    }
  }
  if (paint && sources == Sources::kLayers) {
    std::vector<GraphicsContext*> raw;
    for (const RefPtr<GraphicsContext>& layer : layers) raw.push_back(layer.get());
    // The first five go through the call that takes many and the sixth through the call for one,
    // so both must agree with Cairo. They are painted in list order, which matters where they
    // overlap.
    page->DrawLayersInRects(rects.data(), raw.data(), 5);
    page->DrawLayerInRect(rects[5], *layers[5]);
  }
  if (paint && sources == Sources::kPlacedLayers) {
    std::vector<GraphicsContext*> raw;
    for (const RefPtr<GraphicsContext>& layer : layers) raw.push_back(layer.get());
    // Each rectangle's top-left device pixel, where u keeps it upright and
    // lands it on one.
    const AffineTransform u = page->GetUserSpaceToDeviceSpaceTransform();
    // The caller may place layers itself only if the transform is a plain scale with both axes
    // kept. In a bottom-up page, or one turned over, u.d is negative and the ordinary call is used
    // instead.
    bool placed = u.b == 0 && u.c == 0 && u.a == c.scale && u.d == c.scale;
    std::vector<IntPoint> corners;
    for (const Rect& r : rects) {
      const Point p = u.Apply(Point{r.x, r.y});
      placed = placed && p.x == std::floor(p.x) && p.y == std::floor(p.y);
      // The casts lose nothing while placed is true, since both coordinates are then whole
      // numbers. Once it is false, the corners are not used.
      corners.push_back({static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)});
    }
    GraphicsContext::LayerTarget found;
    // PaintsLayersExactly is asked only when all corners fit, and found is passed on only after it
    // has said yes. Otherwise the context works out the places from the rectangles.
    if (placed && page->PaintsLayersExactly(found)) {
      page->DrawLayersInRects(rects.data(), raw.data(), corners.data(), raw.size(), found);
    } else {
      page->DrawLayersInRects(rects.data(), raw.data(), raw.size());
    }
  }
  if (paint && sources == Sources::kMasks) {
    std::vector<const Image*> raw;
    for (const RefPtr<Image>& mask : masks) raw.push_back(mask.get());
    const AffineTransform ctm = page->GetCTM();
    page->DrawMasks(transforms.data(), rects.data(), raw.data(), raw.size());
    // Each mask comes with its own transform, and none of them may remain as the context's CTM
    // after the call.
    EXPECT_EQ(page->GetCTM(), ctm);
  }
  if (c.group) page->EndTransparencyLayer();
  std::vector<uint8_t> bytes;
  const uint8_t* data = page->BitmapData();
  for (int y = 0; y < page->Height(); ++y) {
    for (int x = 0; x < page->Width() * 4; ++x) {
      // An opaque page has no alpha, so its fourth byte carries no meaning and two ways of
      // painting may leave different values in it.
      if (c.format == PixelFormat::kOpaqueBGRX && x % 4 == 3) continue;
      bytes.push_back(data[y * page->BytesPerRow() + x]);
    }
  }
  return bytes;
}

// "" for equal bytes, else how many differ, by how much at most and where
// the first is.
std::string Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  size_t count = 0, first = 0;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // The old count is tested before it is raised, so first is set at the first difference and not
    // touched again.
    if (count++ == 0) first = i;
    // The bytes are widened to int before the subtraction, so 3 - 10 gives -7 and the absolute
    // value is right.
    most = std::max(most, std::abs(a[i] - b[i]));
  }
  if (count == 0) return "";
  return std::to_string(count) + " bytes differ, by up to " + std::to_string(most) + ", the first at byte " +
         std::to_string(first);
}

}  // namespace

// Layers and masks that land on whole device pixels one to one go to pixman;
// they must give the bytes Cairo gives, and whatever pixman cannot do the
// same way must be left to Cairo.
TEST(GraphicsContextTest, SourcesOnWholePixelsPaintTheBytesCairoPaints) {
  using Way = GraphicsContext::ExactPaintingForTesting;
  const ContextOrigin down = ContextOrigin::kTopDown, up = ContextOrigin::kBottomUp;
  const PixelFormat argb = PixelFormat::kPremultipliedBGRA, xrgb = PixelFormat::kOpaqueBGRX;
  const InterpolationQuality normal = InterpolationQuality::kDefault;
  // In the last two columns, half alpha is the one case where the kinds part: a mask's colour can
  // take the alpha in, while a layer's pixels would have to be scaled. Cases marked false twice
  // leave the pixel grid or need more than a plain paint.
  const ExactCase cases[] = {
      {"top-down", down, argb, 1, false, 0, 0, false, normal, 0, true, true},
      {"bottom-up", up, argb, 1, false, 0, 0, false, normal, 0, true, true},
      {"top-down at 2", down, argb, 2, false, 0, 0, false, normal, 0, true, true},
      {"bottom-up at 2", up, argb, 2, false, 0, 0, false, normal, 0, true, true},
      {"at 3", down, argb, 3, false, 0, 0, false, normal, 0, true, true},
      {"at 1.5", down, argb, 1.5, false, 0, 0, false, normal, 0, true, true},
      {"turned over", down, argb, 2, true, 0, 0, false, normal, 0, true, true},
      {"bottom-up turned over", up, argb, 1, true, 0, 0, false, normal, 0, true, true},
      {"moved whole pixels", down, argb, 2, false, 3, 0, false, normal, 0, true, true},
      {"opaque page", down, xrgb, 2, false, 0, 0, false, normal, 0, true, true},
      {"clipped", down, argb, 2, false, 0, 1, false, normal, 0, true, true},
      {"clipped twice over", up, argb, 1, false, 0, 2, false, normal, 0, true, true},
      {"in a transparency layer", down, argb, 2, false, 0, 0, true, normal, 0, true, true},
      {"clipped in a transparency layer", up, argb, 2, true, 0, 1, true, normal, 0, true, true},
      {"no interpolation", down, argb, 2, false, 0, 0, false, InterpolationQuality::kNone, 0, true, true},
      {"high interpolation", down, argb, 2, false, 0, 0, false, InterpolationQuality::kHigh, 0, true, true},
      // A plain colour takes the alpha in.
      {"half alpha", down, argb, 2, false, 0, 0, false, normal, 1, false, true},
      // Cairo's own way only.
      {"moved half a pixel", down, argb, 1, false, 0.5, 0, false, normal, 0, false, false},
      {"at 1.5, odd units", down, argb, 1.5, false, 0.75, 0, false, normal, 0, false, false},
      {"clipped off the grid", down, argb, 1, false, 0, 3, false, normal, 0, false, false},
      {"shadow", down, argb, 1, false, 0, 0, false, normal, 2, false, false},
      {"xor", down, argb, 1, false, 0, 0, false, normal, 3, false, false},
  };
  for (Sources sources : {Sources::kLayers, Sources::kPlacedLayers, Sources::kMasks}) {
    for (const ExactCase& c : cases) {
      const bool exact = sources == Sources::kMasks ? c.exactMasks : c.exactLayers;
      for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << (sources == Sources::kLayers         ? "layers, "
                                            : sources == Sources::kPlacedLayers ? "placed layers, "
                                                                                : "masks, ")
                                        << c.name
                                        << ", seed " << seed);
        // Cairo's result is the standard for the whole round. The automatic choice must match it
        // in every case, whether or not pixman can do the work.
        const std::vector<uint8_t> cairo = PaintSources(c, sources, seed, Way::kCairo);
        EXPECT_EQ(Differences(PaintSources(c, sources, seed, Way::kAuto), cairo), "");
        // Only pixman: the same bytes where it applies, and nothing drawn
        // where it does not (the page as it was before the sources).
        const std::vector<uint8_t> pixman = PaintSources(c, sources, seed, Way::kExactOnly);
        if (exact) {
          EXPECT_EQ(Differences(pixman, cairo), "");
        } else {
          // For a case that pixman must refuse, the exact-only run has to equal a run with paint
          // set to false. This shows that nothing was drawn, not even a part of the sources.
          EXPECT_EQ(Differences(pixman, PaintSources(c, sources, seed, Way::kCairo, false)), "");
        }
      }
    }
  }
}

// The fill colour reaches pixman as Cairo rounds it: every step of 1/256,
// where rounding to 8 bits is closest to going either way, opaque, under a
// translucent colour and under the context's alpha.
TEST(GraphicsContextTest, MaskColoursRoundAsCairoRoundsThem) {
  using Way = GraphicsContext::ExactPaintingForTesting;
  std::vector<uint8_t> coverage(4 * 4);
  // Sixteen values from 0 to 255 in steps of 17, so each colour is multiplied by coverage across
  // the whole range.
  for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = static_cast<uint8_t>(i * 17);
  RefPtr<Image> mask = Image::CreateMask(coverage.data(), 4, 4, 4);
  const Image* masks[] = {mask.get()};
  const Rect rect(0, 0, 4, 4);
  auto paint = [&](Way way, const Color& color, double alpha) {
    // Lives for one call of the lambda. The two calls compared below may run in either order, and
    // each sets its own way and resets it before the other begins.
    ExactPainting painting(way);
    RefPtr<GraphicsContext> page = TopDown(4, 4);
    page->SetFillColor(color);
    page->SetAlpha(alpha);
    const AffineTransform ctm = page->GetCTM();
    page->DrawMasks(&ctm, &rect, masks, 1);
    const uint8_t* data = page->BitmapData();
    // Copies the rows out, because the page and its memory are released when the lambda returns.
    return std::vector<uint8_t>(data, data + 4 * page->BytesPerRow());
  };
  // 256 is included so that the steps run from exactly 0.0 to exactly 1.0.
  for (int k = 0; k <= 256; ++k) {
    const double v = k / 256.0;
    for (const auto& [color, alpha] : {std::pair{Color(v, 1 - v, v / 2, 1), 1.0}, std::pair{Color(1 - v, v, 1, v), 1.0},
                                       std::pair{Color(v, v, 1 - v, 1), 0.5}, std::pair{Color(v, 0.5, 0, 0.75), v}}) {
      SCOPED_TRACE(testing::Message() << "k " << k << ", alpha " << alpha);
      EXPECT_EQ(Differences(paint(Way::kExactOnly, color, alpha), paint(Way::kCairo, color, alpha)), "");
    }
  }
}

TEST(GraphicsContextTest, BitmapContextsOverCallerMemoryWriteIntoIt) {
  std::vector<uint32_t> mem(16, 0);
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmapWithData(mem.data(), 4, 4, 16,
                                                                    PixelFormat::kPremultipliedBGRA,
                                                                    ContextOrigin::kTopDown);
  ASSERT_TRUE(c);
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(0, 0, 1, 1));
  // Cairo may hold work back, so the surface has to be flushed before the caller's memory is read
  // directly.
  c->Flush();
  EXPECT_EQ(mem[0], 0xFFFF0000u);
  EXPECT_EQ(mem[1], 0u);
  RefPtr<Image> snap = c->CreateImage();
  c->FillRect(Rect(0, 0, 4, 4));
  // The fill above has turned this pixel of the context red, but the snapshot taken before it must
  // still show it clear.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(snap->Data())[1], 0u);  // snapshots are copies
  // Four pixels of 4 bytes need 16 bytes a row, so 15 is one too few and no context is made.
  EXPECT_FALSE(GraphicsContext::CreateBitmapWithData(mem.data(), 4, 4, 15, PixelFormat::kPremultipliedBGRA));
  EXPECT_FALSE(GraphicsContext::CreateBitmap(0, 4));
}

TEST(GraphicsContextTest, Alpha8BitmapContextsKeepCoverageOnly) {
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(4, 4, PixelFormat::kAlpha8, ContextOrigin::kTopDown);
  c->SetFillColor(Color(1, 0, 0, 0.5));
  c->FillRect(Rect(0, 0, 2, 4));
  // The red is dropped and only the alpha is kept: 0.5 * 255 rounds to 128.
  EXPECT_EQ(AlphaAt(*c, 0, 0), 128);
  EXPECT_EQ(AlphaAt(*c, 3, 0), 0);
}

TEST(GraphicsContextTest, LayeredBlendModesWorkInsideTransparencyLayers) {
  RefPtr<GraphicsContext> c = TopDown(20, 10);
  c->BeginTransparencyLayer();
  c->SetFillColor(Color(0, 0, 1, 1));
  c->FillRect(Rect(0, 0, 10, 10));
  // Inside the layer the destination is what the layer holds so far, not the page. At x = 15 the
  // layer is still empty, so the red leaves nothing there.
  c->SetBlendMode(BlendMode::kSourceIn);
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillRect(Rect(5, 0, 15, 10));  // red only where the blue was
  c->EndTransparencyLayer();
  EXPECT_EQ(PixelAt(*c, 2, 5), kBlue);
  EXPECT_EQ(PixelAt(*c, 7, 5), kRed);
  EXPECT_EQ(PixelAt(*c, 15, 5), kClear);
}

TEST(GraphicsContextTest, RetainTraitsHoldImagesForOtherPointers) {
  RefPtr<Image> img = MarkedImage(2, 2);
  Image* raw = img.get();
  // Adds a reference that no RefPtr knows of. It keeps raw valid after img is dropped, and the
  // Release at the end gives it back, after which raw must not be used.
  RefCountedTraits<Image>::Retain(raw);
  EXPECT_EQ(raw->RetainCount(), 2);
  img = nullptr;
  EXPECT_EQ(raw->RetainCount(), 1);
  RefCountedTraits<Image>::Release(raw);
}

TEST(GraphicsContextTest, NonFiniteArgumentsNeverBreakTheContext) {
  RefPtr<GraphicsContext> c = TopDown(10, 10);
  RefPtr<Image> img = MarkedImage(2, 2);
  RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}});
  const double nan = NAN, inf = INFINITY;
  c->DrawImage(Rect(nan, 0, 5, 5), *img);
  c->DrawTiledImage(Rect(0, 0, inf, 5), *img);
  c->DrawLinearGradient(*g, {nan, 0}, {1, 1}, kGradientExtendBoth);
  c->DrawRadialGradient(*g, {0, 0}, inf, {1, 1}, 2, kGradientExtendBoth);
  c->DrawShading(*Shading::CreateAxial({nan, 0}, {1, 0}, nullptr, true, true));
  c->SetLineWidth(nan);
  c->SetMiterLimit(inf);
  c->SetAlpha(nan);
  c->SetFontSize(nan);
  c->SetShadowWithColor({nan, inf}, nan, Color(0, 0, 0, 1));
  c->ScaleCTM(nan, 1);
  c->FillRect(Rect(0, 0, 10, 10));
  // One status check is enough for all the calls above, since an error caused by any of them would
  // still be set here.
  EXPECT_EQ(cairo_status(c->CairoContext()), CAIRO_STATUS_SUCCESS);
  RefPtr<GraphicsContext> d = TopDown(10, 10);
  d->MoveToPoint({nan, 0});
  d->AddLineToPoint({5, inf});
  // This number is finite, so a check for NaN and infinity lets it through, but it is far beyond
  // the fixed-point range in which Cairo stores path coordinates.
  d->AddLineToPoint({1e300, 3});
  d->FillPath();
  d->SetFillColor(Color(1, 0, 0, 1));
  d->FillRect(Rect(0, 0, 10, 10));
  EXPECT_EQ(PixelAt(*d, 5, 5), kRed);
}

// ---------------------------------------------------------------- painting without a shadow

namespace {

// Each case paints one scene; with a shadow cast far off the page the same
// scene must come out byte for byte the same as without one.
struct SceneCase {
  // The name goes into the failure trace. The function is called once for each of the two
  // contexts, so it must draw the same both times and keep nothing between calls.
  const char* name;
  std::function<void(GraphicsContext&)> draw;
};

// Fills two opposite quarters of an 8 by 8 cell and leaves the others clear, so the pattern brings
// both painted and empty areas into the scenes.
void Checker(GraphicsContext& cell) {
  cell.SetFillColor(Color(0, 0, 1, 1));
  cell.FillRect(Rect(0, 0, 4, 4));
  cell.FillRect(Rect(4, 4, 4, 4));
}

}  // namespace

TEST(GraphicsContextTest, PaintingWithoutAShadowGivesTheBytesOfAnOffPageShadowedPaint) {
  RefPtr<Gradient> ramp = Gradient::Create({{0, Color(1, 0, 0, 1)}, {1, Color(0, 0, 1, 0.5)}});
  RefPtr<Shading> shading = Shading::CreateAxial(
      {4, 0}, {36, 0},
      [](double t, double rgba[4]) {
        rgba[0] = t;
        rgba[1] = 1 - t;
        rgba[2] = 0.5;
        rgba[3] = 1;
      },
      true, true);
  RefPtr<MutablePath> star = MutablePath::Create();
  // The points lie around the origin, so a translation to (20, 20) centres the star on the page.
  star->MoveTo({0, -12});
  star->AddLineTo({7, 10});
  star->AddLineTo({-11, -4});
  star->AddLineTo({11, -4});
  star->AddLineTo({-7, 10});
  star->CloseSubpath();
  std::vector<SceneCase> cases = {
      {"SolidFillsAndEvenOdd",
       [&](GraphicsContext& c) {
         c.SetFillColor(Color(1, 0, 0, 1));
         c.FillRect(Rect(2.5, 3, 20, 11.25));
         c.SetFillColor(Color(0, 0.5, 0, 0.75));
         c.AddPath(*star, AffineTransform::MakeTranslation(20, 20));
         c.EOFillPath();
         c.AddPath(*star, AffineTransform::MakeTranslation(26, 24));
         c.FillPath();
       }},
      {"StrokesUnderAScaleAndZeroWidth",
       [&](GraphicsContext& c) {
         // The two factors differ, so a round pen in user space becomes an ellipse on the device
         // and the order of path, transform and stroke matters.
         c.ScaleCTM(1.5, 1.25);
         c.SetStrokeColor(Color(0, 0, 1, 1));
         c.SetLineWidth(3);
         c.SetLineJoin(LineJoin::kRound);
         const double dash[] = {4, 2};
         c.SetLineDash(1, dash, 2);
         c.AddEllipseInRect(Rect(4, 4, 20, 14));
         c.StrokePath();
         // A count of 0 returns to solid lines, so that the dash does not reach the rectangle and
         // hairline that follow.
         c.SetLineDash(0, nullptr, 0);
         c.StrokeRectWithWidth(Rect(6, 22, 16, 6), 2);
         c.SetLineWidth(0);
         c.MoveToPoint({2, 30});
         c.AddLineToPoint({28, 30});
         c.StrokePath();
       }},
      {"FillAndStrokeInOneDrawWithAlphaAndNoAntialias",
       [&](GraphicsContext& c) {
         c.SetAlpha(0.5);
         c.SetShouldAntialias(false);
         c.SetFillColor(Color(1, 1, 0, 1));
         c.SetStrokeColor(Color(0, 0, 0, 1));
         c.SetLineWidth(2);
         c.AddPath(*star, AffineTransform::MakeTranslation(20, 20));
         c.DrawPath(PathDrawingMode::kEOFillStroke);
         // The temporary vector lives until the end of this full expression, so the pointer from
         // data() holds for the length of the call.
         c.FillRects(std::vector<Rect>{Rect(1, 1, 5, 5), Rect(30, 30, 6, 6)}.data(), 2);
       }},
      {"PatternsAndBlendModesCairoBounds",
       [&](GraphicsContext& c) {
         c.SetFillPattern(Pattern::Create(Rect(0, 0, 8, 8), AffineTransform(), 8, 8, Checker));
         c.FillRect(Rect(0, 0, 40, 20));
         c.SetBlendMode(BlendMode::kXor);
         c.SetFillColor(Color(1, 0, 0, 0.8));
         c.FillEllipseInRect(Rect(10, 10, 24, 24));
         c.SetBlendMode(BlendMode::kSourceIn);
         c.SetFillColor(Color(0, 1, 0, 1));
         c.FillRect(Rect(0, 30, 40, 10));
       }},
      {"ShadingsAndGradientsUnderATransform",
       [&](GraphicsContext& c) {
         c.SaveGState();
         // A shading extended at both ends paints everything inside the clip, so this keeps it to
         // one band of the page.
         c.ClipToRect(Rect(2, 2, 36, 16));
         c.RotateCTM(0.1);
         c.DrawShading(*shading);
         c.RestoreGState();
         c.SaveGState();
         c.ClipToRect(Rect(2, 22, 36, 16));
         c.SetAlpha(0.5);
         c.DrawShading(*shading);
         c.DrawLinearGradient(*ramp, {2, 0}, {38, 0}, kGradientExtendBoth);
         c.RestoreGState();
       }},
  };
  for (const SceneCase& k : cases) {
    SCOPED_TRACE(k.name);
    RefPtr<GraphicsContext> plain = TopDown(40, 40);
    RefPtr<GraphicsContext> shadowed = TopDown(40, 40);
    k.draw(*plain);
    // The shadow falls 10000 units to the right of a page 40 wide and so touches no pixel. What it
    // changes is the state under which everything is painted.
    shadowed->SetShadowWithColor(Size{10000, 0}, 0, Color(0, 0, 0, 1));
    k.draw(*shadowed);
    ASSERT_EQ(cairo_status(plain->CairoContext()), CAIRO_STATUS_SUCCESS);
    // The scene must not have dropped the shadow on its way, or part of it would have been painted
    // without one and the comparison would show less.
    EXPECT_TRUE(shadowed->GetShadow());
    EXPECT_EQ(std::memcmp(plain->BitmapData(), shadowed->BitmapData(), plain->BytesPerRow() * 40), 0);
    // The scene painted something.
    bool painted = false;
    // Two blank pages would also be equal, so the scene must leave at least one pixel with some
    // alpha.
    for (int i = 0; i < 40 * 40 && !painted; ++i) painted = plain->BitmapData()[i * 4 + 3] != 0;
    EXPECT_TRUE(painted);
  }
}

TEST(GraphicsContextTest, PathsAddedWithATransformAreMappedBeforeTheCTM) {
  RefPtr<MutablePath> square = MutablePath::Create();
  square->AddRect(Rect(0, 0, 4, 2));
  RefPtr<GraphicsContext> c = TopDown(20, 20);
  c->ScaleCTM(2, 2);
  c->AddPath(*square, AffineTransform::MakeTranslation(3, 1));
  RefPtr<MutablePath> expected = MutablePath::Create();
  expected->AddRect(Rect(3, 1, 4, 2));
  // The path is compared in user space, where the translation has been applied and the scale of 2
  // has not.
  EXPECT_TRUE(c->CopyPath()->Equals(*expected));
  c->SetFillColor(Color(1, 0, 0, 1));
  c->FillPath();
  // The square spans x 3 to 7 and y 1 to 3 after the translation, then x 6 to 14 and y 2 to 6 on
  // the device. The four pixels checked lie just inside and just outside its corners.
  EXPECT_EQ(PixelAt(*c, 6, 2), kRed);
  EXPECT_EQ(PixelAt(*c, 5, 2), kClear);
  EXPECT_EQ(PixelAt(*c, 13, 5), kRed);
  EXPECT_EQ(PixelAt(*c, 14, 5), kClear);
  EXPECT_TRUE(c->IsPathEmpty());
}

TEST(GraphicsContextTest, PaintingAPlacedPathPaintsWhatAddingItAndPaintingPaints) {
  RefPtr<MutablePath> star = MutablePath::Create();
  star->MoveTo({10, 1});
  star->AddLineTo({13, 17});
  star->AddLineTo({1, 6});
  star->AddLineTo({19, 6});
  star->AddLineTo({7, 17});
  star->CloseSubpath();
  // A quadratic curve right after a close starts at the subpath's start.
  star->AddQuadCurveTo({18, 18}, {3, 12});
  star->AddCurveTo({2, 2}, {9, 4}, {12, 9});
  RefPtr<MutablePath> unreachable = MutablePath::Create();
  // Both points are at infinity, so no transform can bring them onto the page and nothing may be
  // painted.
  unreachable->MoveTo({INFINITY, 3});
  unreachable->AddLineTo({INFINITY, 9});
  const RefPtr<Path> empty = Path::CreateEmpty();
  const AffineTransform shift = AffineTransform::MakeTranslation(2.25, -1.5);
  const AffineTransform turn = AffineTransform::MakeRotation(0.3);
  struct Case {
    const char* name;
    const Path* path;
    // Null means that the path is used without a placement, and the comparison then calls the
    // AddPath without a transform.
    const AffineTransform* placement;
    std::function<void(GraphicsContext&)> state;
    bool paints;
  };
  const auto plain = [](GraphicsContext&) {};
  const Case cases[] = {
      {"plain", star.get(), nullptr, plain, true},
      {"shifted", star.get(), &shift, plain, true},
      {"turned under a scaled CTM", star.get(), &turn, [](GraphicsContext& c) { c.ScaleCTM(1.5, 1.25); }, true},
      {"translucent", star.get(), &shift, [](GraphicsContext& c) { c.SetAlpha(0.5); }, true},
      {"shadowed", star.get(), &shift,
       [](GraphicsContext& c) { c.SetShadowWithColor(Size{2, 3}, 1, Color(0, 0, 0, 0.5)); }, true},
      {"singular CTM", star.get(), &shift, [](GraphicsContext& c) { c.ScaleCTM(0, 1); }, false},
      {"no finite point", unreachable.get(), &shift, plain, false},
      {"empty", empty.get(), &shift, plain, false},
  };
  for (const Case& k : cases) {
    for (PathDrawingMode mode : {PathDrawingMode::kFill, PathDrawingMode::kEOFill, PathDrawingMode::kStroke,
                                 PathDrawingMode::kFillStroke}) {
      SCOPED_TRACE(std::string(k.name) + " mode " + std::to_string(static_cast<int>(mode)));
      RefPtr<GraphicsContext> added = TopDown(24, 24);
      RefPtr<GraphicsContext> placed = TopDown(24, 24);
      for (GraphicsContext* c : {added.get(), placed.get()}) {
        c->SetFillColor(Color(0.8, 0.2, 0.1, 1));
        c->SetStrokeColor(Color(0.1, 0.3, 0.9, 0.75));
        c->SetLineWidth(1.5);
        k.state(*c);
      }
      // The long way, whose bytes the single PaintPath call has to match: start a new path, add
      // the shape under its placement, draw.
      added->BeginPath();
      if (k.placement)
        added->AddPath(*k.path, *k.placement);
      else
        added->AddPath(*k.path);
      added->DrawPath(mode);
      // Something else on the current path is replaced, as BeginPath would.
      placed->MoveToPoint({0, 0});
      placed->AddLineToPoint({20, 20});
      placed->PaintPath(mode, *k.path, k.placement);
      EXPECT_TRUE(placed->IsPathEmpty());
      bool painted = false;
      for (int i = 0; i < 24 * 24 && !painted; ++i) painted = placed->BitmapData()[i * 4 + 3] != 0;
      // Equal bytes alone would also hold if both ways painted nothing, so each case states
      // whether something must appear.
      EXPECT_EQ(painted, k.paints);
      EXPECT_EQ(std::memcmp(added->BitmapData(), placed->BitmapData(), added->BytesPerRow() * 24), 0);
      // The state after the call is the same: a second paint lands alike.
      for (GraphicsContext* c : {added.get(), placed.get()}) c->FillRect(Rect(0.5, 0.5, 6, 3));
      // The second fill uses whatever clip, transform and colour the first paint left behind, so a
      // state changed by only one of the two ways shows here.
      EXPECT_EQ(std::memcmp(added->BitmapData(), placed->BitmapData(), added->BytesPerRow() * 24), 0);
    }
  }
}

namespace {

// The bytes of a 40 x 40 context after the steps, with a fill over all of it
// last so that the clip left in force shows.
std::vector<uint8_t> DrawnBytes(ContextOrigin origin, const std::function<void(GraphicsContext&)>& steps) {
  RefPtr<GraphicsContext> c = GraphicsContext::CreateBitmap(40, 40, PixelFormat::kPremultipliedBGRA, origin);
  // The steps may leave a clip, a transform or an alpha in force. The fill below is drawn under
  // them, so the returned bytes depend on the state left as well as on what was painted.
  steps(*c);
  c->SetFillColor(Color(0.1, 0.6, 0.3, 0.8));
  c->FillRect(Rect(0, 0, 40, 40));
  // Any work still held back must be in memory before the bytes are copied.
  c->Flush();
  return std::vector<uint8_t>(c->BitmapData(), c->BitmapData() + c->BytesPerRow() * 40);
}

Shading::ColorFunction RedToBlue() {
  return [](double t, double out[4]) {
    out[0] = 1 - t;
    out[1] = 0.25;
    out[2] = t;
    out[3] = 1;
  };
}

}  // namespace

// A rectangle clip around the clip in force changes nothing and is not set
// again: every sequence draws the bytes it draws with every clip set.
TEST(GraphicsContextTest, RectangleClipsAroundTheClipInForceDrawTheSameBytes) {
  struct Case {
    const char* name;
    std::function<void(GraphicsContext&)> steps;
  };
  // Paints a strip 12 wide in the middle of a sequence, so that the clip in force at that moment
  // shows, and not just the last one.
  const auto fill = [](GraphicsContext& c, double x) {
    c.SetFillColor(Color(0.9, 0.2, 0.1, 1));
    c.FillRect(Rect(x, 0, 12, 40));
  };
  const Case cases[] = {
      {"the same rectangle twice",
       [&](GraphicsContext& c) {
         c.ClipToRect(Rect(4.5, 3.25, 20, 20));
         c.ClipToRect(Rect(4.5, 3.25, 20, 20));
         fill(c, 0);
       }},
      {"a wider rectangle after", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(4.5, 3.25, 20, 20));
         c.ClipToRect(Rect(2, 2, 30, 30));
       }},
      {"a narrower rectangle after", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(2, 2, 30, 30));
         c.ClipToRect(Rect(6.5, 7.75, 10, 12));
       }},
      {"an overlapping rectangle after", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(2, 2, 20, 20));
         c.ClipToRect(Rect(10, 10, 20, 20));
         c.ClipToRect(Rect(9, 9, 14, 14));
       }},
      {"a wider rectangle after a restore", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(1, 1, 36, 36));
         c.SaveGState();
         c.ClipToRect(Rect(10, 10, 5, 5));
         fill(c, 8);
         c.RestoreGState();
         c.ClipToRect(Rect(0, 0, 38, 38));
         fill(c, 20);
       }},
      {"a rectangle around a clip that a restore took away", [&](GraphicsContext& c) {
         c.SaveGState();
         c.ClipToRect(Rect(10, 10, 5, 5));
         c.RestoreGState();
         // The inner clip ended with the restore, so this rectangle does narrow the clip and has
         // to be set. Comparing it with the clip that was taken away would make it look redundant.
         c.ClipToRect(Rect(8, 8, 10, 10));
       }},
      {"inside a save, then the same after the restore", [&](GraphicsContext& c) {
         c.SaveGState();
         c.ClipToRect(Rect(3, 3, 12, 30));
         c.ClipToRect(Rect(3, 3, 12, 30));
         fill(c, 0);
         c.RestoreGState();
         c.ClipToRect(Rect(3, 3, 12, 30));
       }},
      {"the same user rectangle moved by a translation", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(4, 4, 20, 20));
         // After this the same numbers name device x 10 to 30, while the clip in force is 4 to 24.
         // The comparison has to be made on the device, not between the user rectangles.
         c.TranslateCTM(6, 0);
         c.ClipToRect(Rect(4, 4, 20, 20));
       }},
      {"a wider rectangle under a scale", [&](GraphicsContext& c) {
         c.ScaleCTM(2, 1.5);
         c.ClipToRect(Rect(2, 2, 10, 10));
         // In user units 1.5 to 12.5 encloses 2 to 12, and it does so on the device too, since
         // both clips are under the same scale.
         c.ClipToRect(Rect(1.5, 1.5, 11, 11));
       }},
      {"a turned rectangle around the clip", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(12, 12, 10, 10));
         c.TranslateCTM(17, 17);
         c.RotateCTM(0.4);
         // The square reaches 9 units from its centre at (17, 17), and the clip's corners are 5 *
         // 1.414 = 7.07 away. It therefore encloses the clip at any angle, though its sides are
         // not parallel to the page.
         c.ClipToRect(Rect(-9, -9, 18, 18));
       }},
      {"a wider rectangle after a path clip", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(2, 2, 30, 30));
         c.BeginPath();
         c.AddEllipseInRect(Rect(4, 4, 20, 26));
         c.Clip();
         // The rectangle encloses the ellipse's box, so skipping or setting it must both leave the
         // ellipse as the clip, not the rectangle around it.
         c.ClipToRect(Rect(0, 0, 36, 36));
       }},
      {"unantialiased rectangles off whole pixels", [&](GraphicsContext& c) {
         c.SetShouldAntialias(false);
         // Without antialiasing a pixel is either in or out, so edges a tenth of a unit apart may
         // fall on the same pixels or on different ones. The later clips mix both kinds of edge.
         c.ClipToRect(Rect(4.4, 4.6, 20.2, 19.7));
         c.ClipToRect(Rect(4.3, 4.5, 20.4, 20));
         c.SetShouldAntialias(true);
         c.ClipToRect(Rect(4.3, 4.5, 20.4, 20));
       }},
      {"an unantialiased rectangle around an antialiased one", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(4.5, 4.5, 20, 20));
         c.SetShouldAntialias(false);
         c.ClipToRect(Rect(4, 4, 21, 21));
         c.ClipToRect(Rect(4.4, 4.4, 20.2, 20.2));
       }},
      {"an empty rectangle, then a wider one", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(5, 5, 0, 10));
         // The clip is already empty, and clips only ever narrow, so this wide rectangle must not
         // open it again.
         c.ClipToRect(Rect(0, 0, 40, 40));
       }},
      {"rectangles inside a transparency layer", [&](GraphicsContext& c) {
         c.ClipToRect(Rect(2, 2, 30, 30));
         c.SetAlpha(0.5);
         c.BeginTransparencyLayer();
         c.ClipToRect(Rect(1, 1, 34, 34));
         fill(c, 4);
         c.ClipToRect(Rect(6, 6, 10, 10));
         fill(c, 14);
         c.EndTransparencyLayer();
         // Clips made inside the layer end with it. This one is compared with the clip set before
         // the layer, x and y from 2 to 32, which it encloses.
         c.ClipToRect(Rect(0, 0, 33, 33));
       }},
  };
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
      // Every clip is set in this run, which gives the reference. The hook is turned on again for
      // the second run, so the loop leaves it on.
      GraphicsContext::SetRedundantStateSkippingForTesting(false);
      const std::vector<uint8_t> setAgain = DrawnBytes(origin, k.steps);
      GraphicsContext::SetRedundantStateSkippingForTesting(true);
      const std::vector<uint8_t> skipped = DrawnBytes(origin, k.steps);
      // Compared inside EXPECT_TRUE, so a failure gives the trace and not a listing of thousands
      // of bytes.
      EXPECT_TRUE(skipped == setAgain);
    }
  }
}

// DrawShadingInRect paints what its description's sequence of calls paints,
// whether the clip in force lies within the rectangle or not, and leaves the
// state as it found it.
TEST(GraphicsContextTest, ShadingInARectanglePaintsWhatClippingAndPlacingItPaints) {
  const RefPtr<Shading> shading = Shading::CreateAxial({0, 0}, {24, 0}, RedToBlue(), true, true);
  // The left and top edges lie off the pixel grid, so the soft edges of the clip have to come out
  // the same as well.
  const Rect rect(6.5, 5.25, 24, 18);
  struct Case {
    const char* name;
    std::function<void(GraphicsContext&)> state;
    // Applied inside the rectangle, after moving to its corner. It turns or collapses the shading,
    // while the rectangle that limits it stays as it is.
    AffineTransform placement;
  };
  const AffineTransform identity;
  const AffineTransform turned = AffineTransform::MakeRotation(0.5);
  const auto none = [](GraphicsContext&) {};
  const Case cases[] = {
      {"no clip", none, identity},
      {"the same clip in force", [&](GraphicsContext& c) { c.ClipToRect(rect); }, identity},
      {"a narrower clip in force", [](GraphicsContext& c) { c.ClipToRect(Rect(10, 8, 8, 8)); }, identity},
      {"a wider clip in force", [](GraphicsContext& c) { c.ClipToRect(Rect(2, 2, 34, 30)); }, identity},
      {"the same clip, placed by a turn", [&](GraphicsContext& c) { c.ClipToRect(rect); }, turned},
      {"the same clip under a translated CTM",
       [&](GraphicsContext& c) {
         c.TranslateCTM(-3, 2);
         c.ClipToRect(rect);
       },
       identity},
      {"a turned CTM", [](GraphicsContext& c) { c.RotateCTM(0.2); }, identity},
      {"translucent", [&](GraphicsContext& c) { c.SetAlpha(0.5); }, identity},
      {"translucent inside the same clip",
       [&](GraphicsContext& c) {
         c.ClipToRect(rect);
         c.SetAlpha(0.5);
       },
       identity},
      {"shadowed", [](GraphicsContext& c) { c.SetShadowWithColor(Size{3, -2}, 2, Color(0, 0, 0, 0.5)); }, identity},
      {"blended", [](GraphicsContext& c) { c.SetBlendMode(BlendMode::kSourceIn); }, identity},
      {"unantialiased", [](GraphicsContext& c) { c.SetShouldAntialias(false); }, identity},
      {"a singular placement", none, AffineTransform::MakeScale(0, 1)},
  };
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (bool skip : {true, false}) {
      GraphicsContext::SetRedundantStateSkippingForTesting(skip);
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + (skip ? "" : ", every state set again") +
                     (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
        const auto background = [](GraphicsContext& c) {
          c.SetFillColor(Color(0.2, 0.2, 0.2, 0.5));
          // Covers only the left half of the page, so blend modes and shadows meet both painted
          // and empty pixels.
          c.FillRect(Rect(0, 0, 20, 40));
        };
        const std::vector<uint8_t> sequence = DrawnBytes(origin, [&](GraphicsContext& c) {
          background(c);
          k.state(c);
          c.SaveGState();
          // The rectangle is in the caller's space, so the clip must be set before the translation
          // moves the origin to its corner.
          c.ClipToRect(rect);
          c.TranslateCTM(rect.x, rect.y);
          c.ConcatCTM(k.placement);
          c.DrawShading(*shading);
          c.RestoreGState();
        });
        const std::vector<uint8_t> inRect = DrawnBytes(origin, [&](GraphicsContext& c) {
          background(c);
          k.state(c);
          // One call in place of the five steps above and their save and restore. The fill at the
          // end of DrawnBytes also checks that no clip or transform is left over.
          c.DrawShadingInRect(*shading, rect, k.placement);
        });
        EXPECT_TRUE(sequence == inRect);
      }
    }
  }
  // The loop ends with the hook off, so it is turned on again for the tests that follow.
  GraphicsContext::SetRedundantStateSkippingForTesting(true);
}

// A fill or a rectangle clip leaves Cairo's matrix at the identity instead of
// putting the CTM back; whatever is drawn next sets the matrix it draws with.
// Each painting call after one draws the bytes it draws when the CTM is put
// back on Cairo first, under a CTM that the identity would give away.
TEST(GraphicsContextTest, PaintsAfterAFillOrAClipSetTheMatrixTheyNeed) {
  const RefPtr<Shading> shading = Shading::CreateAxial({0, 0}, {24, 0}, RedToBlue(), true, true);
  const RefPtr<Image> image = MarkedImage(6, 4);
  // A fixed seed, so the mask is the same in each run of the test.
  Lcg random(7);
  const RefPtr<Image> mask = RandomMask(9, 7, random);
  const RefPtr<GraphicsContext> layer =
      GraphicsContext::CreateBitmap(8, 8, PixelFormat::kPremultipliedBGRA, ContextOrigin::kBottomUp);
  ASSERT_TRUE(layer);
  layer->SetFillColor(Color(0.9, 0.3, 0.1, 1));
  layer->FillRect(Rect(1, 1, 5, 6));
  // The test needs this font installed at this path. Without it the assertion below ends the test,
  // so no glyph is compared.
  const RefPtr<FontFace> face = FontFace::CreateFromFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(face);
  struct Step {
    const char* name;
    std::function<void(GraphicsContext&)> draw;
  };
  // The two calls that may leave Cairo's matrix at the identity. Each of them is followed by each
  // step of the next table.
  const Step leads[] = {
      {"a fill", [](GraphicsContext& c) { c.FillRect(Rect(1, 1, 9, 7)); }},
      {"a rectangle clip", [](GraphicsContext& c) { c.ClipToRect(Rect(-4, -3, 36, 30)); }},
  };
  const auto line = [](GraphicsContext& c) {
    c.BeginPath();
    c.MoveToPoint({2, 3});
    c.AddLineToPoint({28, 19});
    c.AddQuadCurveToPoint({10, 25}, {4, 14});
  };
  const Step nexts[] = {
      {"a stroke",
       [&](GraphicsContext& c) {
         line(c);
         c.SetLineWidth(2.5);
         c.StrokePath();
       }},
      {"a fill", [](GraphicsContext& c) { c.FillRect(Rect(12, 4, 10, 6)); }},
      {"a stroked rectangle", [](GraphicsContext& c) { c.StrokeRectWithWidth(Rect(5, 6, 14, 9), 1.5); }},
      {"a path clip, then a fill",
       [&](GraphicsContext& c) {
         line(c);
         c.EOClip();
         c.FillRect(Rect(0, 0, 30, 30));
       }},
      {"a stroked outline as the clip",
       [&](GraphicsContext& c) {
         line(c);
         c.SetLineWidth(3);
         // The outline of the stroke becomes the current path, so the clip is the shape of the
         // line and not the area it encloses.
         c.ReplacePathWithStrokedPath();
         c.Clip();
         c.FillRect(Rect(0, 0, 30, 30));
       }},
      {"ellipses",
       [](GraphicsContext& c) {
         c.FillEllipseInRect(Rect(3, 4, 12, 8));
         c.StrokeEllipseInRect(Rect(14, 10, 9, 11));
       }},
      {"an image and a tiled image",
       [&](GraphicsContext& c) {
         c.DrawImage(Rect(4, 5, 12, 8), *image);
         c.SaveGState();
         // Limits the tiles, which would otherwise repeat over everything in the clip. The save
         // around it keeps the clip from reaching the steps after this one.
         c.ClipToRect(Rect(14, 12, 14, 10));
         c.DrawTiledImage(Rect(14, 12, 3, 2), *image);
         c.RestoreGState();
       }},
      {"masks", [&](GraphicsContext& c) {
         const AffineTransform at = c.GetCTM();
         const Rect rect(3.5, 2, 9, 7);
         const Image* masks[] = {mask.get()};
         c.DrawMasks(&at, &rect, masks, 1);
       }},
      {"a layer", [&](GraphicsContext& c) { c.DrawLayerInRect(Rect(6, 3, 11, 9), *layer); }},
      {"shadings", [&](GraphicsContext& c) {
         c.DrawShadingInRect(*shading, Rect(2, 8, 20, 9), AffineTransform());
         c.SaveGState();
         c.ClipToRect(Rect(18, 2, 8, 8));
         c.DrawShading(*shading);
         c.RestoreGState();
       }},
      {"a rectangle cleared", [](GraphicsContext& c) { c.ClearRect(Rect(4, 4, 7, 5)); }},
      {"a shadowed translucent fill in a transparency layer",
       [](GraphicsContext& c) {
         c.SetShadow({2, -3}, 2);
         c.SetAlpha(0.6);
         c.BeginTransparencyLayer();
         c.FillRect(Rect(6, 6, 10, 8));
         c.EndTransparencyLayer();
       }},
      {"glyphs", [&](GraphicsContext& c) {
         c.SetFont(face);
         c.SetFontSize(11);
         c.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
         // These are glyph indices in the face, not character codes, so what they show depends on
         // the font loaded above.
         const uint16_t glyphs[] = {36, 37, 38};
         const Point positions[] = {{3, 14}, {11, 15}, {19, 16}};
         c.ShowGlyphsAtPositions(glyphs, positions, 3);
       }},
      {"a transform, then a fill", [](GraphicsContext& c) {
         c.TranslateCTM(2, 1);
         c.FillRect(Rect(4, 12, 9, 5));
       }},
  };
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (const Step& lead : leads) {
      for (const Step& next : nexts) {
        SCOPED_TRACE(std::string(next.name) + " after " + lead.name +
                     (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
        std::vector<uint8_t> bytes[2];
        for (bool putBack : {false, true}) {
          // The index is false or true, so bytes[0] holds the run left alone and bytes[1] the run
          // in which the CTM is put back.
          bytes[putBack] = DrawnBytes(origin, [&](GraphicsContext& c) {
            // Something to clear or to blend with.
            c.SetFillColor(Color(0.5, 0.5, 0.5, 1));
            c.FillRect(Rect(0, 0, 40, 40));
            // A shift off the grid, a turn and an uneven scale make the CTM unlike the identity in
            // every part, so a call that forgot to set its matrix would draw somewhere else.
            c.TranslateCTM(3.5, 2);
            c.RotateCTM(0.2);
            c.ScaleCTM(1.25, 1);
            c.SetFillColor(Color(0.2, 0.3, 0.9, 0.9));
            c.SetStrokeColor(Color(0.8, 0.1, 0.4, 1));
            lead.draw(c);
            if (putBack) {
              // Includes the flip of a bottom-up context, because Cairo's matrix leads to device
              // pixels. The six members are passed in the order in which cairo_matrix_init takes
              // them.
              const AffineTransform u = c.GetUserSpaceToDeviceSpaceTransform();
              cairo_matrix_t m;
              cairo_matrix_init(&m, u.a, u.b, u.c, u.d, u.tx, u.ty);
              cairo_set_matrix(c.CairoContext(), &m);
            }
            next.draw(c);
          });
        }
        EXPECT_TRUE(bytes[0] == bytes[1]);
      }
    }
  }
}

namespace {

// One transform of each kind the painting paths tell apart, by name.
struct NamedTransform {
  // The name appears in the failure trace, since the six numbers of a transform say little about
  // its kind.
  const char* name;
  AffineTransform t;
};
const std::vector<NamedTransform>& KindsOfTransform() {
  // Built on the first call and kept for the rest of the run, so the reference returned stays
  // valid for its callers.
  static const std::vector<NamedTransform> kinds = {
      {"identity", AffineTransform()},
      {"translation", AffineTransform::MakeTranslation(3.25, -1.5)},
      {"scale", AffineTransform::MakeScale(1.5, 0.75)},
      {"rotation", AffineTransform::Concat(AffineTransform::MakeRotation(0.35), AffineTransform::MakeTranslation(12, 2))},
      {"flip", AffineTransform(1, 0, 0, -1, 0, 36)},
  };
  return kinds;
}

}  // namespace

// Transforms are not handed to Cairo as they change. Every paint and clip
// draws the bytes it draws when Cairo's matrix is put to the CTM after each
// step (as a context that handed every transform over would keep it), and
// when it is put to an unrelated matrix: under each kind of transform, with
// clips, nested saves and patterns set before and after a transform.
TEST(GraphicsContextTest, PaintsAndClipsDoNotDependOnCairosMatrixBetweenCalls) {
  const RefPtr<Shading> shading = Shading::CreateAxial({0, 0}, {24, 0}, RedToBlue(), true, true);
  const RefPtr<Image> image = MarkedImage(6, 4);
  // The pattern is set once before a transform and once after one. Where its cells land must
  // depend on the context's own CTM and not on the matrix Cairo holds at that moment.
  const RefPtr<Pattern> pattern = Pattern::Create(Rect(0, 0, 8, 8), AffineTransform(), 8, 8, Checker);
  const auto& transforms = KindsOfTransform();
  using Step = std::function<void(GraphicsContext&)>;
  const auto line = [](GraphicsContext& c) {
    c.BeginPath();
    c.MoveToPoint({2, 3});
    c.AddLineToPoint({28, 19});
    c.AddCurveToPoint({20, 30}, {8, 12}, {4, 26});
  };
  // The steps run in order on one context and build on one another. Saves and restores are steps
  // of their own, so Cairo's matrix is also changed between a save and its restore. The two saves
  // and two restores balance.
  const std::vector<Step> steps = {
      [](GraphicsContext& c) { c.SetFillColor(Color(0.2, 0.3, 0.9, 0.9)); },
      [](GraphicsContext& c) { c.FillRect(Rect(1, 1, 12, 9)); },
      [](GraphicsContext& c) { c.SaveGState(); },
      [&](GraphicsContext& c) { c.SetFillPattern(pattern); },  // set before the transform
      [](GraphicsContext& c) { c.TranslateCTM(2.5, 1); },
      [](GraphicsContext& c) { c.FillRect(Rect(3, 4, 15, 11)); },
      [](GraphicsContext& c) { c.ClipToRect(Rect(1.5, 2, 30, 26)); },
      [](GraphicsContext& c) { c.SaveGState(); },
      [](GraphicsContext& c) { c.RotateCTM(0.2); },
      [&](GraphicsContext& c) {
        line(c);
        c.SetStrokeColor(Color(0.8, 0.1, 0.4, 1));
        c.SetLineWidth(2.5);
        c.StrokePath();
      },
      [](GraphicsContext& c) { c.ScaleCTM(1.25, 0.9); },
      [&](GraphicsContext& c) { c.SetStrokePattern(pattern); },  // set after the transform
      [&](GraphicsContext& c) {
        line(c);
        c.StrokePath();
      },
      [](GraphicsContext& c) {
        c.BeginPath();
        c.AddEllipseInRect(Rect(4, 3, 22, 18));
        c.Clip();
      },
      [&](GraphicsContext& c) { c.DrawImage(Rect(4, 5, 12, 8), *image); },
      [](GraphicsContext& c) { c.FillRect(Rect(6, 2, 9, 20)); },
      [](GraphicsContext& c) { c.RestoreGState(); },
      [&](GraphicsContext& c) { c.DrawShadingInRect(*shading, Rect(2, 8, 20, 9), AffineTransform()); },
      [](GraphicsContext& c) {
        c.SetAlpha(0.6);
        c.FillEllipseInRect(Rect(10, 12, 16, 12));
        c.SetAlpha(1);
      },
      [](GraphicsContext& c) { c.RestoreGState(); },
      [](GraphicsContext& c) {
        c.SetFillColor(Color(0.9, 0.7, 0.1, 0.7));
        c.FillRect(Rect(20, 18, 14, 16));
      },
  };
  enum class CairoMatrix { kLeftAlone, kTheCTM, kUnrelated };
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (const NamedTransform& transform : transforms) {
      SCOPED_TRACE(std::string(transform.name) + (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
      std::vector<uint8_t> bytes[3];
      for (CairoMatrix matrix : {CairoMatrix::kLeftAlone, CairoMatrix::kTheCTM, CairoMatrix::kUnrelated}) {
        bytes[static_cast<int>(matrix)] = DrawnBytes(origin, [&](GraphicsContext& c) {
          // Applied before the first step, so every later transform adds to this one.
          c.ConcatCTM(transform.t);
          for (const Step& step : steps) {
            step(c);
            if (matrix == CairoMatrix::kLeftAlone) continue;
            // The unrelated matrix must have an inverse, because Cairo turns a singular one into a
            // lasting error. Its determinant is 0.5 * 2 + 0.25 * 0.3 = 1.075.
            const AffineTransform u = matrix == CairoMatrix::kTheCTM ? c.GetUserSpaceToDeviceSpaceTransform()
                                                                     : AffineTransform(0.5, 0.25, -0.3, 2, 7, -3);
            cairo_matrix_t m;
            cairo_matrix_init(&m, u.a, u.b, u.c, u.d, u.tx, u.ty);
            cairo_set_matrix(c.CairoContext(), &m);
          }
        });
      }
      // The run left alone is compared with both others. Matching the first shows that putting the
      // matrix back is not needed, matching the second that no paint reads the matrix it finds.
      EXPECT_TRUE(bytes[0] == bytes[1]);
      EXPECT_TRUE(bytes[0] == bytes[2]);
    }
  }
}

// A shading painted straight onto Cairo changes Cairo's operator, source and
// matrix without a save around it. Whatever is drawn after one draws the
// bytes it draws when the shading was painted inside a Cairo save and
// restore, for each blend mode painted that way, with and without a clip.
TEST(GraphicsContextTest, PaintsAfterAShadingDrawWhatTheyDrawAfterASavedShading) {
  const RefPtr<Shading> shading = Shading::CreateAxial({0, 0}, {24, 0}, RedToBlue(), true, true);
  const RefPtr<Image> image = MarkedImage(6, 4);
  const RefPtr<GraphicsContext> layer =
      GraphicsContext::CreateBitmap(8, 8, PixelFormat::kPremultipliedBGRA, ContextOrigin::kBottomUp);
  ASSERT_TRUE(layer);
  layer->SetFillColor(Color(0.9, 0.3, 0.1, 1));
  layer->FillRect(Rect(1, 1, 5, 6));
  struct Step {
    const char* name;
    std::function<void(GraphicsContext&)> draw;
  };
  struct Lead {
    const char* name;
    Rect clip;  // none when empty
    std::function<void(GraphicsContext&)> draw;
  };
  const Lead shadings[] = {
      {"a shading", Rect(), [&](GraphicsContext& c) { c.DrawShading(*shading); }},
      {"a shading in a rectangle around the clip", Rect(5, 4, 20, 16),
       [&](GraphicsContext& c) {
         // The rectangle spans x 3 to 29 and y 2 to 24, so it encloses the clip of x 5 to 25 and y
         // 4 to 20 and does not narrow it.
         c.DrawShadingInRect(*shading, Rect(3, 2, 26, 22), AffineTransform::MakeRotation(0.3));
       }},
  };
  const Step nexts[] = {
      {"a fill", [](GraphicsContext& c) { c.FillRect(Rect(12, 4, 10, 6)); }},
      {"a stroke",
       [](GraphicsContext& c) {
         c.BeginPath();
         c.MoveToPoint({2, 3});
         c.AddLineToPoint({28, 19});
         c.SetLineWidth(2.5);
         c.StrokePath();
       }},
      {"a translucent fill", [](GraphicsContext& c) {
         c.SetAlpha(0.5);
         c.FillRect(Rect(3, 9, 14, 12));
       }},
      {"an image", [&](GraphicsContext& c) { c.DrawImage(Rect(4, 5, 12, 8), *image); }},
      {"a layer", [&](GraphicsContext& c) { c.DrawLayerInRect(Rect(6, 3, 11, 9), *layer); }},
      {"a second shading", [&](GraphicsContext& c) { c.DrawShadingInRect(*shading, Rect(1, 1, 9, 30), {}); }},
      {"a rectangle cleared", [](GraphicsContext& c) { c.ClearRect(Rect(4, 4, 7, 5)); }},
  };
  const BlendMode modes[] = {BlendMode::kNormal, BlendMode::kXor, BlendMode::kCopy, BlendMode::kPlusLighter};
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (BlendMode mode : modes) {
      for (const Lead& lead : shadings) {
        for (const Step& next : nexts) {
          SCOPED_TRACE(std::string(next.name) + " after " + lead.name + ", mode " +
                       std::to_string(static_cast<int>(mode)) +
                       (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
          std::vector<uint8_t> bytes[2];
          for (bool saved : {false, true}) {
            bytes[saved] = DrawnBytes(origin, [&](GraphicsContext& c) {
              c.SetFillColor(Color(0.5, 0.5, 0.5, 1));
              c.FillRect(Rect(0, 0, 40, 40));
              c.TranslateCTM(1.5, 2);
              c.SetFillColor(Color(0.2, 0.3, 0.9, 0.9));
              c.SetStrokeColor(Color(0.8, 0.1, 0.4, 1));
              c.SetBlendMode(mode);
              // An empty rectangle stands for no clip. Passed on as it is, it would close the clip
              // and nothing at all would be painted.
              if (!lead.clip.IsEmpty()) c.ClipToRect(lead.clip);
              cairo_t* cr = c.CairoContext();
              const cairo_operator_t op = cairo_get_operator(cr);
              // The pointer is borrowed, without a reference of its own, and is used only to see
              // whether the same source is in place afterwards.
              cairo_pattern_t* source = cairo_get_source(cr);
              // This is Cairo's own save, not SaveGState, so the context's recorded state is the
              // same in both runs and only Cairo's differs.
              if (saved) cairo_save(cr);
              lead.draw(c);
              if (saved) cairo_restore(cr);
              // Cairo's operator and source are left as a save around the
              // shading leaves them, for code drawing on Cairo directly.
              EXPECT_EQ(cairo_get_operator(cr), op);
              EXPECT_EQ(cairo_get_source(cr), source);
              // Drawn under whatever the shading left behind, in the same blend mode, so a
              // leftover operator, source or matrix would change these pixels.
              next.draw(c);
            });
          }
          EXPECT_TRUE(bytes[0] == bytes[1]);
        }
      }
    }
  }
}

// A single rectangle is filled and clipped to without a path: it paints the
// bytes that the same rectangle paints through the path of several
// rectangles (here with a null one beside it), under each kind of transform,
// with and without antialiasing, in nested saves and under clips in force.
TEST(GraphicsContextTest, OneRectangleFillsAndClipsPaintWhatTheirPathsPaint) {
  const RefPtr<Shading> shading = Shading::CreateAxial({0, 0}, {24, 0}, RedToBlue(), true, true);
  const auto& transforms = KindsOfTransform();
  // Beside two ordinary rectangles there are one with negative sizes, one without width, one
  // without end and one far smaller than a pixel. The shortcut and the path must treat each of
  // them alike.
  const Rect rects[] = {
      Rect(4.5, 3.25, 20, 14), Rect(6, 5, 12, 18),    Rect(24, 20, -14, -9),
      Rect(7, 7, 0, 10),       Rect(2, 30, INFINITY, 4), Rect(3, 3, 1e-7, 1e-7),
  };
  // Painted through the one-rectangle calls, or through the path of two.
  const auto fill = [](GraphicsContext& c, const Rect& r, bool path) {
    const Rect two[] = {r, Rect::Null()};
    // The count alone picks the route: 1 passes only the first rectangle, 2 passes the null one
    // with it, which adds no area.
    c.FillRects(two, path ? 2 : 1);
  };
  const auto clip = [](GraphicsContext& c, const Rect& r, bool path) {
    const Rect two[] = {r, Rect::Null()};
    c.ClipToRects(two, path ? 2 : 1);
  };
  for (ContextOrigin origin : {ContextOrigin::kTopDown, ContextOrigin::kBottomUp}) {
    for (bool antialias : {true, false}) {
      for (const NamedTransform& t : transforms) {
        for (const Rect& r : rects) {
          SCOPED_TRACE(std::string(t.name) + " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                       std::to_string(r.width) + "x" + std::to_string(r.height) + (antialias ? "" : " aliased") +
                       (origin == ContextOrigin::kTopDown ? " top-down" : " bottom-up"));
          std::vector<uint8_t> bytes[2];
          for (bool path : {false, true}) {
            bytes[path] = DrawnBytes(origin, [&](GraphicsContext& c) {
              // Set before the first fill, so the fills and the clips of the round all use the
              // same kind of edge.
              c.SetShouldAntialias(antialias);
              c.ConcatCTM(t.t);
              c.SetFillColor(Color(0.8, 0.2, 0.1, 0.7));
              fill(c, r, path);
              c.SaveGState();
              clip(c, Rect(1.5, 2, 30, 27), path);
              c.SaveGState();
              // Clips to the rectangle under test inside a clip already in force. The full-page
              // fill after it then shows the shape of the intersection.
              clip(c, r, path);
              c.SetFillColor(Color(0.1, 0.3, 0.9, 1));
              fill(c, Rect(0, 0, 40, 40), path);
              // A second clip to the same rectangle, and a shading around it.
              clip(c, r, path);
              // The clip in force already lies within this rectangle, so the shading has nothing
              // left to cut away and must still match in both runs.
              c.DrawShadingInRect(*shading, r, AffineTransform());
              c.RestoreGState();
              c.SetFillColor(Color(0.2, 0.7, 0.2, 0.5));
              // Both saves matter here: the inner clip is gone but the outer one still holds, so
              // this moved copy shows whether each restore brought back the right clip.
              fill(c, Rect(r.x + 2, r.y - 3, r.width, r.height), path);
              c.RestoreGState();
            });
          }
          EXPECT_TRUE(bytes[0] == bytes[1]);
        }
      }
    }
  }
}
