// Draws one tile per primitive of the graphics layer into a single sheet.
// With TALVO_CONTACT_SHEET=<file.png> in the environment the sheet is also
// written out for a person to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/ImageFilter.h"

using namespace platform;

namespace {

// Each sheet cell is 170 x 130. The top 170 x 110 takes the tile's drawing and the bottom 20 rows
// take its title, which is why the test uses kTileH - 20 throughout. Six columns make the sheet
// 1020 pixels wide.
constexpr int kTileW = 170, kTileH = 130, kColumns = 6;

struct Tile {
  // Printed under the tile and also compared by the test, which exempts the tile titled "clear"
  // from the ink count. The pointer is not owned; the titles used here are string literals, so
  // they outlive the list.
  const char* title;
  std::function<void(GraphicsContext&)> draw;  // in a 170 x 110 top-down box
};

// The font is made on the first call and kept in a function static, so later labels share one
// object.
RefPtr<Font> LabelFont() {
  static RefPtr<Font> f = Font::CreateWithName("Helvetica", 11);
  return f;
}

// Sets the string on one baseline by adding up the font's advances, with no kerning or line
// breaking. The point is the left end of the baseline, not a corner of the text.
void Text(GraphicsContext& c, const Font& font, const std::string& s, Point at) {
  std::u16string u = Utf8ToUtf16(s);
  // The lookup writes one glyph per UTF-16 unit, so the buffer needs u.size() entries; a character
  // outside the basic plane takes two of them.
  std::vector<uint16_t> glyphs(u.size());
  font.GetGlyphsForCharacters(u.data(), glyphs.data(), u.size());
  std::vector<Point> pos;
  double x = at.x;
  for (uint16_t g : glyphs) {
    pos.push_back({x, at.y});
    x += font.Advance(g);
  }
  c.SaveGState();
  // Turns the glyphs over so that they stand upright where y grows downward. In a bottom-up
  // context the same matrix leaves them upside down, which the last hand-written tile relies on.
  c.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
  font.DrawGlyphs(glyphs.data(), pos.data(), glyphs.size(), c);
  c.RestoreGState();
}

// A 24 x 16 picture: red first row, "F"-like mark to show orientation.
RefPtr<Image> MarkedImage() {
  // Each word reads as 0xAARRGGBB, which little-endian memory holds as B, G, R, A. Every pixel is
  // opaque, so the premultiplied values equal the plain colours.
  std::vector<uint32_t> px(24 * 16, 0xFFFFFFFFu);
  for (int x = 0; x < 24; ++x) px[x] = 0xFFFF0000u;
  // The stem covers columns 5 and 6 in rows 3 to 13, the upper arm rows 3 and 4, the short arm row
  // 8. An F looks different after a flip on either axis or a half turn, so a wrong orientation
  // shows.
  for (int y = 3; y < 14; ++y) px[y * 24 + 5] = px[y * 24 + 6] = 0xFF0000A0u;
  for (int x = 5; x < 18; ++x) px[3 * 24 + x] = px[4 * 24 + x] = 0xFF0000A0u;
  for (int x = 5; x < 13; ++x) px[8 * 24 + x] = 0xFF0000A0u;
  // The row stride is 24 pixels * 4 bytes = 96. The pixel vector dies on return, so the image must
  // hold its own copy.
  return Image::CreateCopyOfData(px.data(), 24, 16, 96, PixelFormat::kPremultipliedBGRA);
}

// Draws the image upright into r on a top-down page, where a plain DrawImage would turn it over.
// The origin moves to the lower edge of r and y is reversed: for Rect(10, 10, 72, 48) the origin
// goes to (10, 58), local y 0 lands at 58 and local y 48 at 10, so r is filled exactly.
void FlippedImage(GraphicsContext& c, const Image& img, Rect r) {
  c.SaveGState();
  c.TranslateCTM(r.x, r.y + r.height);
  c.ScaleCTM(1, -1);
  c.DrawImage(Rect(0, 0, r.width, r.height), img);
  c.RestoreGState();
}

// Paints one 16 x 16 pattern cell as four 8 x 8 squares, white on one diagonal and grey on the
// other. Together they cover the whole cell, so nothing shows through the pattern.
void Checkerboard(GraphicsContext& cell) {
  cell.SetFillColor(Color(1, 1, 1, 1));
  cell.FillRect(Rect(0, 0, 8, 8));
  cell.FillRect(Rect(8, 8, 8, 8));
  cell.SetFillColor(Color(0.8, 0.8, 0.8, 1));
  cell.FillRect(Rect(0, 8, 8, 8));
  cell.FillRect(Rect(8, 0, 8, 8));
}

// Builds the tiles in sheet order: 18 written out by hand, then one for each of the 13 blend
// modes. Nothing is drawn here; the lambdas run later, each on a context of its own, so they may
// leave state such as dashes or shadows behind.
std::vector<Tile> Tiles() {
  std::vector<Tile> t;
  t.push_back({"fill / even-odd", [](GraphicsContext& c) {
                 c.SetFillColor(Color(0.2, 0.5, 0.9, 1));
                 // The same self-crossing star is drawn twice. Its middle pentagon has winding
                 // number 2, so the non-zero rule fills it on the left and the even-odd rule
                 // leaves it hollow on the right.
                 for (int k = 0; k < 2; ++k) {
                   double ox = 15 + k * 75;
                   c.MoveToPoint({ox + 30, 5});
                   c.AddLineToPoint({ox + 48, 95});
                   c.AddLineToPoint({ox, 35});
                   c.AddLineToPoint({ox + 60, 35});
                   c.AddLineToPoint({ox + 12, 95});
                   c.ClosePath();
                   if (k) c.EOFillPath(); else c.FillPath();
                 }
               }});
  t.push_back({"caps and joins", [](GraphicsContext& c) {
                 c.SetStrokeColor(Color(0.1, 0.1, 0.1, 1));
                 c.SetLineWidth(10);
                 // Caps and joins are paired by index, giving three peaks. The apex angle is about
                 // 24 degrees, sharp enough for the three joins to look clearly different.
                 LineCap caps[] = {LineCap::kButt, LineCap::kRound, LineCap::kSquare};
                 LineJoin joins[] = {LineJoin::kMiter, LineJoin::kRound, LineJoin::kBevel};
                 for (int i = 0; i < 3; ++i) {
                   c.SetLineCap(caps[i]);
                   c.SetLineJoin(joins[i]);
                   double x = 20 + i * 50;
                   c.MoveToPoint({x, 90});
                   c.AddLineToPoint({x + 15, 20});
                   c.AddLineToPoint({x + 30, 90});
                   c.StrokePath();
                 }
               }});
  t.push_back({"dashes", [](GraphicsContext& c) {
                 c.SetStrokeColor(Color(0.8, 0.2, 0.1, 1));
                 double d1[] = {10, 5}, d2[] = {2, 4}, d3[] = {15, 3, 3, 3};
                 const double* ds[] = {d1, d2, d3};
                 // Holds the number of lengths in each dash array and must match it: the third
                 // array has four entries, 15 on, 3 off, 3 on, 3 off.
                 size_t ns[] = {2, 2, 4};
                 for (int i = 0; i < 3; ++i) {
                   c.SetLineWidth(2 + i * 2);
                   // Round caps lengthen a dash by half the line width at each end. On the middle
                   // line, of width 4, a dash of 2 grows to 6, which equals its period of 2 + 4,
                   // so neighbouring dashes just touch.
                   c.SetLineCap(i == 1 ? LineCap::kRound : LineCap::kButt);
                   c.SetLineDash(0, ds[i], ns[i]);
                   double y = 20 + i * 30;
                   c.MoveToPoint({10, y});
                   c.AddLineToPoint({160, y});
                   c.StrokePath();
                 }
               }});
  t.push_back({"arcs, arc-to, rounded", [](GraphicsContext& c) {
                 c.SetStrokeColor(Color(0, 0.5, 0, 1));
                 c.SetLineWidth(3);
                 c.AddArc({40, 50}, 30, 0, 1.5 * M_PI, false);
                 c.StrokePath();
                 c.MoveToPoint({80, 95});
                 // Rounds the corner at (160, 95) with radius 25. At a right angle the arc touches
                 // the sides 25 away from the corner, so it runs from (135, 95) to (160, 70).
                 c.AddArcToPoint({160, 95}, {160, 10}, 25);
                 // The arc stops at its tangent point, not at the second point given, so this line
                 // is needed to reach (160, 10).
                 c.AddLineToPoint({160, 10});
                 c.StrokePath();
                 RefPtr<MutablePath> r = MutablePath::Create();
                 // The two radii differ, so the corners are elliptical rather than circular.
                 r->AddRoundedRect(Rect(85, 15, 60, 45), 12, 8);
                 c.SetFillColor(Color(0.9, 0.7, 0.1, 1));
                 c.AddPath(*r);
                 c.FillPath();
               }});
  t.push_back({"transforms", [](GraphicsContext& c) {
                 for (int i = 0; i < 6; ++i) {
                   c.SaveGState();
                   // The calls apply to points in reverse: the bar is stretched along its own
                   // length, then turned, then moved. All six bars therefore share the centre (85,
                   // 55); the last is 80 * 1.5 = 120 long and turned by 150 degrees. Half alpha
                   // lets the overlaps show.
                   c.TranslateCTM(85, 55);
                   c.RotateCTM(i * M_PI / 6);
                   c.ScaleCTM(1 + i * 0.1, 1);
                   c.SetFillColor(Color(i / 6.0, 0.3, 1 - i / 6.0, 0.5));
                   c.FillRect(Rect(-40, -8, 80, 16));
                   c.RestoreGState();
                 }
               }});
  t.push_back({"clips: rect, path, EO", [](GraphicsContext& c) {
                 c.SaveGState();
                 // Both ellipses go into one path before the clip, so the even-odd rule keeps the
                 // ring between them.
                 c.AddEllipseInRect(Rect(10, 10, 150, 90));
                 c.AddEllipseInRect(Rect(50, 30, 70, 50));
                 c.EOClip();
                 // A further clip intersects with the one in force. The ring reaches x = 160, so
                 // this cuts off its right end at 140.
                 c.ClipToRect(Rect(0, 0, 140, 110));
                 c.SetFillColor(Color(0.5, 0.1, 0.6, 1));
                 c.FillRect(Rect(0, 0, 170, 110));
                 c.RestoreGState();
               }});
  t.push_back({"axial + radial gradient", [](GraphicsContext& c) {
                 RefPtr<Gradient> g = Gradient::Create(
                     {{0, Color(1, 0, 0, 1)}, {0.5, Color(1, 1, 0, 1)}, {1, Color(0, 0, 1, 1)}});
                 c.SaveGState();
                 // A gradient extended at both ends has no outer edge, so the clip is what
                 // confines it to the left half of the tile.
                 c.ClipToRect(Rect(5, 5, 75, 100));
                 c.DrawLinearGradient(*g, {5, 5}, {80, 105}, kGradientExtendBoth);
                 c.RestoreGState();
                 c.SaveGState();
                 c.ClipToRect(Rect(90, 5, 75, 100));
                 // Extended at the start alone: the small circle is filled with the first colour,
                 // while the area outside the large circle stays unpainted.
                 c.DrawRadialGradient(*g, {115, 40}, 2, {127, 55}, 38, kGradientExtendStart);
                 c.RestoreGState();
               }});
  t.push_back({"shading: function, hard stop", [](GraphicsContext& c) {
                 // The function turns a position t from 0 to 1 into four colour components. Red
                 // jumps from 1 to 0.2 at t = 0.5, giving a hard edge at x = 85, and 0.5 + 0.5 *
                 // sin keeps green within 0 to 1.
                 RefPtr<Shading> s = Shading::CreateAxial({10, 0}, {160, 0}, [](double t, double o[4]) {
                   o[0] = t < 0.5 ? 1 : 0.2;
                   o[1] = 0.5 + 0.5 * std::sin(t * 12);
                   o[2] = t;
                   o[3] = 1;
                 }, true, true);
                 c.SaveGState();
                 // The clip is 5 wider than the axis at each end, so the outer strips show how the
                 // shading continues past 10 and 160.
                 c.ClipToRect(Rect(5, 10, 160, 90));
                 c.DrawShading(*s);
                 c.RestoreGState();
               }});
  t.push_back({"pattern (checkerboard)", [](GraphicsContext& c) {
                 // The steps equal the cell size, so the cells meet without gaps or overlap.
                 RefPtr<Pattern> p = Pattern::Create(Rect(0, 0, 16, 16), AffineTransform(), 16, 16, Checkerboard);
                 c.SetFillPattern(p);
                 c.FillEllipseInRect(Rect(10, 5, 150, 100));
               }});
  t.push_back({"image upright / unflipped", [](GraphicsContext& c) {
                 RefPtr<Image> img = MarkedImage();
                 // At 72 x 48 each source pixel becomes a 3 x 3 block, and without interpolation
                 // the blocks keep crisp edges. The 36 x 24 copy below scales by 1.5 at high
                 // quality, so smoothing is visible.
                 c.SetInterpolationQuality(InterpolationQuality::kNone);
                 FlippedImage(c, *img, Rect(10, 10, 72, 48));
                 c.DrawImage(Rect(90, 10, 72, 48), *img);
                 c.SetInterpolationQuality(InterpolationQuality::kHigh);
                 FlippedImage(c, *img, Rect(10, 65, 36, 24));
               }});
  t.push_back({"tiled image, sub-image", [](GraphicsContext& c) {
                 RefPtr<Image> img = MarkedImage();
                 c.SaveGState();
                 // Set before the flip so that the rectangle is in page coordinates; after it, the
                 // same numbers would name an area above the tile.
                 c.ClipToRect(Rect(5, 5, 100, 100));
                 c.ScaleCTM(1, -1);
                 // The flip has no translation, so page y is the negated local y: local -21 to -5
                 // lands on page rows 5 to 21. The copies then repeat across the clip.
                 c.DrawTiledImage(Rect(5, -5 - 16, 24, 16), *img);
                 c.RestoreGState();
                 // Takes 16 x 12 pixels from (4, 2), which holds the whole F but leaves out the
                 // red row. It is drawn at three times its size.
                 RefPtr<Image> sub = img->CreateSubImage(Rect(4, 2, 16, 12));
                 c.SetInterpolationQuality(InterpolationQuality::kNone);
                 FlippedImage(c, *sub, Rect(115, 20, 48, 36));
               }});
  t.push_back({"A8 mask in fill colour", [](GraphicsContext& c) {
                 std::vector<uint8_t> cov(32 * 32);
                 for (int y = 0; y < 32; ++y)
                   for (int x = 0; x < 32; ++x)
                     cov[y * 32 + x] = static_cast<uint8_t>(std::max(0.0, 255 - 16 * std::hypot(x - 15.5, y - 15.5)));
                 RefPtr<Image> m = Image::CreateMask(cov.data(), 32, 32, 32);
                 // The mask carries coverage without colour, so one image gives an orange spot and
                 // then a blue one as the fill colour changes.
                 c.SetFillColor(Color(0.9, 0.3, 0, 1));
                 c.DrawImage(Rect(10, 10, 90, 90), *m);
                 c.SetFillColor(Color(0, 0.4, 0.9, 1));
                 c.DrawImage(Rect(100, 30, 60, 60), *m);
               }});
  t.push_back({"shadow (blur 8, y +6)", [](GraphicsContext& c) {
                 // The shadow stays in the state, so both the filled box and the stroked ring
                 // below cast one.
                 c.SetShadowWithColor({6, 6}, 8, Color(0, 0, 0, 0.7));
                 c.SetFillColor(Color(0.2, 0.7, 0.3, 1));
                 c.FillRect(Rect(20, 30, 60, 50));
                 c.SetStrokeColor(Color(0.8, 0.1, 0.1, 1));
                 c.SetLineWidth(6);
                 c.StrokeEllipseInRect(Rect(100, 30, 50, 50));
               }});
  t.push_back({"server shadow (3, 4) flipped", [](GraphicsContext& c) {
                 c.SetShadowWithColor({3 + 1.0 / 128, -(4 + 1.0 / 128)}, 4, Color(0, 0, 0, 0.6));
                 // The sheet puts a white card behind each tile, so this white box is visible
                 // through its shadow alone.
                 c.SetFillColor(Color(1, 1, 1, 1));
                 c.FillRect(Rect(20, 20, 60, 60));
                 c.SetFillColor(Color(0.2, 0.4, 0.9, 1));
                 RefPtr<Font> f = Font::CreateWithName("Helvetica-Bold", 30);
                 Text(c, *f, "Aa", {95, 65});
               }});
  t.push_back({"layer: one shadow, alpha", [](GraphicsContext& c) {
                 // Shadow and alpha are set before the layer begins, so they apply to the finished
                 // group. Drawn one by one, the blue ellipse would cast a shadow on the red one
                 // and let it show through where they overlap, between x = 70 and 100.
                 c.SetShadowWithColor({0, -10}, 6, Color(0, 0, 0, 0.8));
                 c.SetAlpha(0.7);
                 c.BeginTransparencyLayer();
                 c.SetFillColor(Color(1, 0, 0, 1));
                 c.FillEllipseInRect(Rect(20, 10, 80, 70));
                 c.SetFillColor(Color(0, 0, 1, 1));
                 c.FillEllipseInRect(Rect(70, 10, 80, 70));
                 c.EndTransparencyLayer();
               }});
  t.push_back({"text: fill, stroke, fallback", [](GraphicsContext& c) {
                 RefPtr<Font> f = Font::CreateWithName("Times-Roman", 26);
                 c.SetFillColor(Color(0, 0, 0, 1));
                 Text(c, *f, "Talvo", {10, 35});
                 c.SetTextDrawingMode(TextDrawingMode::kStroke);
                 c.SetStrokeColor(Color(0.7, 0, 0, 1));
                 c.SetLineWidth(1);
                 Text(c, *f, "Stroke", {90, 35});
                 // The mode persists, so it must go back to fill before the next strings are
                 // drawn.
                 c.SetTextDrawingMode(TextDrawingMode::kFill);
                 RefPtr<Font> h = Font::CreateWithName("Helvetica", 26);
                 std::u16string s = u"A\u2603";
                 // Asks for a font covering one unit from index 1, the snowman, with Helvetica as
                 // the starting point.
                 RefPtr<Font> snow = Font::CreateForString(*h, s.data(), s.size(), 1, 1);
                 Text(c, *h, "A", {10, 85});
                 c.SetFillColor(Color(0, 0.3, 0.8, 1));
                 Text(c, *snow, "\xe2\x98\x83", {30, 85});
                 c.SetFillColor(Color(0, 0, 0, 1));
                 // Prints the name of the font that was picked, so a reader of the sheet can tell
                 // which fallback drew the snowman.
                 Text(c, *LabelFont(), snow->FullName(), {65, 80});
               }});
  t.push_back({"filters: grey, hue, blur", [](GraphicsContext& c) {
                 RefPtr<GraphicsContext> src = GraphicsContext::CreateBitmap(50, 50);
                 RefPtr<Gradient> g = Gradient::Create({{0, Color(1, 0, 0, 1)}, {1, Color(0, 0.6, 1, 1)}});
                 src->DrawLinearGradient(*g, {0, 0}, {50, 50}, kGradientExtendBoth);
                 RefPtr<Image> img = src->CreateImage();
                 // Each row makes one output channel from red, green, blue, alpha and a constant.
                 // The three weights add up to 1, so white stays white and pure red becomes 0.2126
                 // in every colour channel; the last row passes alpha through.
                 double grey[4][5] = {{0.2126, 0.7152, 0.0722, 0, 0}, {0.2126, 0.7152, 0.0722, 0, 0},
                                      {0.2126, 0.7152, 0.0722, 0, 0}, {0, 0, 0, 1, 0}};
                 RefPtr<Image> a = ImageFilter::Apply(*img, {ImageFilterStep::ColorMatrix(grey)}, Rect(0, 0, 50, 50));
                 RefPtr<Image> b = ImageFilter::Apply(*img, {ImageFilterStep::HueRotate(M_PI / 2)}, Rect(0, 0, 50, 50));
                 // The result is asked for over the source's own 50 x 50 box, so the blur's spread
                 // beyond it is not part of the tile.
                 RefPtr<Image> d = ImageFilter::Apply(*img, {ImageFilterStep::GaussianBlur(3)}, Rect(0, 0, 50, 50));
                 c.DrawImage(Rect(5, 5, 50, 50), *img);
                 c.DrawImage(Rect(60, 5, 50, 50), *a);
                 c.DrawImage(Rect(115, 5, 50, 50), *b);
                 c.DrawImage(Rect(5, 58, 50, 50), *d);
               }});
  t.push_back({"bottom-up context, drawn back", [](GraphicsContext& c) {
                 RefPtr<GraphicsContext> up = GraphicsContext::CreateBitmap(80, 60);
                 up->SetFillColor(Color(0.9, 0.9, 0.9, 1));
                 up->FillRect(Rect(0, 0, 80, 60));
                 up->SetFillColor(Color(1, 0, 0, 1));
                 up->FillRect(Rect(0, 0, 80, 10));  // top band in top-down terms
                 RefPtr<Font> f = Font::CreateWithName("Helvetica", 16);
                 // Text turns the glyphs over for a top-down page, so in this bottom-up context
                 // they are stored upside down. The plain draw below turns the picture over again,
                 // the two cancel, and the baseline at (10, 40) lands at (15, 60) in the tile.
                 Text(*up, *f, "up", {10, 40});
                 RefPtr<Image> snap = up->CreateImage();
                 c.DrawImage(Rect(5, 20, 80, 60), *snap);  // plain draw: upright
                 FlippedImage(c, *snap, Rect(90, 20, 75, 60));  // flipped: upside down
               }});
  const BlendMode modes[] = {BlendMode::kNormal, BlendMode::kClear, BlendMode::kCopy, BlendMode::kSourceIn,
                             BlendMode::kSourceOut, BlendMode::kSourceAtop, BlendMode::kDestinationOver,
                             BlendMode::kDestinationIn, BlendMode::kDestinationOut, BlendMode::kDestinationAtop,
                             BlendMode::kXor, BlendMode::kPlusDarker, BlendMode::kPlusLighter};
  // Runs parallel to modes and is indexed by the same i, so both lists need the same order and
  // length.
  const char* names[] = {"normal", "clear", "copy", "source in", "source out", "source atop", "dest over",
                         "dest in", "dest out", "dest atop", "xor", "plus darker", "plus lighter"};
  for (size_t i = 0; i < std::size(modes); ++i) {
    BlendMode m = modes[i];
    // The mode is captured by value because the lambda runs after the loop and this function have
    // ended.
    t.push_back({names[i], [m](GraphicsContext& c) {
                   c.SetFillColor(Color(0.1, 0.3, 0.9, 0.9));
                   c.FillEllipseInRect(Rect(20, 10, 80, 80));
                   // The blue ellipse is already down in normal mode, so the mode governs just how
                   // the red one combines with it. Neither is opaque, which makes the handling of
                   // alpha visible too.
                   c.SetBlendMode(m);
                   c.SetFillColor(Color(0.95, 0.2, 0.1, 0.8));
                   c.FillEllipseInRect(Rect(65, 20, 80, 80));
                 }});
  }
  return t;
}

}  // namespace

// Draws each tile on a separate context, counts its painted pixels, then copies it onto the sheet
// with its title. The sheet is put together on every run, whether or not it is saved.
TEST(ContactSheetTest, EveryPrimitiveDrawsSomethingIntoItsTile) {
  std::vector<Tile> tiles = Tiles();
  // Rounds up so that a partly filled last row gets space: 31 tiles give (31 + 5) / 6 = 6 rows.
  int rows = static_cast<int>((tiles.size() + kColumns - 1) / kColumns);
  RefPtr<GraphicsContext> sheet = GraphicsContext::CreateBitmap(kColumns * kTileW, rows * kTileH,
                                                                PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
  ASSERT_TRUE(sheet);
  sheet->SetFillColor(Color(0.93, 0.93, 0.9, 1));
  sheet->FillRect(Rect(0, 0, sheet->Width(), sheet->Height()));
  for (size_t i = 0; i < tiles.size(); ++i) {
    // The integer division picks the row before the conversion to double. Tile 20 is in column 2
    // and row 3, so it starts at (340, 390).
    double x = static_cast<double>(i % kColumns) * kTileW, y = static_cast<double>(i / kColumns) * kTileH;
    // Each tile draws into its own transparent layer over a light checker so
    // that clear and copy modes show.
    RefPtr<GraphicsContext> tile = GraphicsContext::CreateBitmap(kTileW, kTileH - 20, PixelFormat::kPremultipliedBGRA,
                                                                 ContextOrigin::kTopDown);
    tiles[i].draw(*tile);
    const uint8_t* d = tile->BitmapData();
    int painted = 0;
    // Starts at 3 because alpha is the fourth byte of a BGRA pixel. The walk takes the rows as
    // packed, 170 * 4 = 680 bytes each with no padding.
    for (int k = 3; k < kTileW * (kTileH - 20) * 4; k += 4) painted += d[k] != 0;
    // Clearing adds no paint of its own, so that tile is not held to the minimum. The std::string
    // makes this a comparison of text rather than of pointers.
    if (std::string(tiles[i].title) != "clear") {
      // The bar is 200 of 18,700 pixels. A miss is reported without stopping, so the remaining
      // tiles are still drawn and the sheet can still be saved.
      EXPECT_GT(painted, 200) << tiles[i].title;
    }
    sheet->SaveGState();
    sheet->SetFillColor(Color(1, 1, 1, 1));
    // The inset of 2 on each side leaves a 4-pixel strip of background between neighbouring cards.
    sheet->FillRect(Rect(x + 2, y + 2, kTileW - 4, kTileH - 4));
    // The same flip as in FlippedImage: the origin goes to the lower edge of the drawing area, 110
    // below the cell's top, so that the image lands upright above the title strip.
    sheet->TranslateCTM(x, y + kTileH - 20);
    sheet->ScaleCTM(1, -1);
    sheet->DrawImage(Rect(0, 0, kTileW, kTileH - 20), *tile->CreateImage());
    sheet->RestoreGState();
    sheet->SetFillColor(Color(0, 0, 0, 1));
    // Drawn after the restore, in plain sheet coordinates, with the baseline 6 above the cell's
    // lower edge.
    Text(*sheet, *LabelFont(), tiles[i].title, {x + 6, y + kTileH - 6});
  }
  // A cairo context keeps its first error, so one check at the end covers all the drawing done on
  // the sheet.
  EXPECT_EQ(cairo_status(sheet->CairoContext()), CAIRO_STATUS_SUCCESS);
  // Without the variable nothing is written; with it, a failed write fails the test.
  if (const char* path = std::getenv("TALVO_CONTACT_SHEET")) {
    RefPtr<Image> png = sheet->CreateImage();
    EXPECT_TRUE(png->WritePng(path)) << path;
  }
}
