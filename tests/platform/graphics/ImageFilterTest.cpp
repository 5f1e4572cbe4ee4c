/*
 * Checks colour matrix steps and blurs on premultiplied BGRA bytes. Matrices run over single
 * pixels with values worked out by hand, then over a random opaque image with Pillow, called
 * through Python, as reference. The blur is compared with GaussianBlur applied to the alpha
 * channel alone. Small builders turn a filter amount into a ColorMatrix step.
 */
#include "platform/graphics/ImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/graphics/GaussianBlur.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

// Channels stand in buffer byte order, so {0, 0, 255, 255} is opaque red. Colours are
// premultiplied and must not exceed a.
struct Px {
  int b, g, r, a;
  bool operator==(const Px&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(b" << p.b << " g" << p.g << " r" << p.r << " a" << p.a << ")";
}

Px Filter(Px in, const std::vector<ImageFilterStep>& steps) {
  uint8_t p[4] = {static_cast<uint8_t>(in.b), static_cast<uint8_t>(in.g), static_cast<uint8_t>(in.r),
                  static_cast<uint8_t>(in.a)};
  ImageFilter::ApplyInPlace(p, 1, 1, 4, steps);
  return {p[0], p[1], p[2], p[3]};
}

// The grey-scale matrix of the filter-effects definitions at amount a
// (o = 1 - a).
ImageFilterStep Greyscale(double amount) {
  // At amount 1, o is 0 and all three colour rows hold the luma weights; at amount 0, o is 1 and
  // the matrix is the identity (0.2126 + 0.7874 = 1). Amounts above 1 act as 1.
  double o = std::clamp(1 - amount, 0.0, 1.0);
  // Rows produce red, green, blue and alpha, and columns take them in that order with an offset
  // last, although pixels are stored blue first.
  double m[4][5] = {{0.2126 + 0.7874 * o, 0.7152 - 0.7152 * o, 0.0722 - 0.0722 * o, 0, 0},
                    {0.2126 - 0.2126 * o, 0.7152 + 0.2848 * o, 0.0722 - 0.0722 * o, 0, 0},
                    {0.2126 - 0.2126 * o, 0.7152 - 0.7152 * o, 0.0722 + 0.9278 * o, 0, 0},
                    {0, 0, 0, 1, 0}};
  return ImageFilterStep::ColorMatrix(m);
}

ImageFilterStep Invert(double amount) {
  // A value v becomes v * k + c, with the offset in units of 1, not 255. At 0.5, k is 0 and every
  // colour lands on 0.5, stored as 128.
  double c = std::clamp(amount, 0.0, 1.0), k = 1 - 2 * c;
  double m[4][5] = {{k, 0, 0, 0, c}, {0, k, 0, 0, c}, {0, 0, k, 0, c}, {0, 0, 0, 1, 0}};
  return ImageFilterStep::ColorMatrix(m);
}

ImageFilterStep Opacity(double amount) {
  double c = std::clamp(amount, 0.0, 1.0);
  // The colour rows shrink along with alpha because the matrix works on premultiplied values: 200
  // at alpha 255 becomes 100 at 128.
  double m[4][5] = {{c, 0, 0, 0, 0}, {0, c, 0, 0, 0}, {0, 0, c, 0, 0}, {0, 0, 0, c, 0}};
  return ImageFilterStep::ColorMatrix(m);
}

// Not clamped, since amounts above 1 are valid; the filter cuts results that pass alpha.
ImageFilterStep Brightness(double a) {
  double m[4][5] = {{a, 0, 0, 0, 0}, {0, a, 0, 0, 0}, {0, 0, a, 0, 0}, {0, 0, 0, 1, 0}};
  return ImageFilterStep::ColorMatrix(m);
}

}  // namespace

TEST(ImageFilterTest, ColourMatricesGiveTheDefinedValues) {
  const Px red{0, 0, 255, 255};
  struct Case {
    const char* name;
    std::vector<ImageFilterStep> steps;
    Px in, out;
  };
  // Offsets are scaled by the pixel's alpha. Contrast 2 at alpha 128 takes 96 to 2 * 96 - 64 =
  // 128, and a full inversion takes 128 to 0. At alpha 0 the offsets vanish, so nothing appears.
  const Case cases[] = {
      {"grey scale 1", {Greyscale(1)}, red, {54, 54, 54, 255}},
      {"grey scale 0 keeps the colour", {Greyscale(0)}, {10, 20, 30, 255}, {10, 20, 30, 255}},
      {"invert 0.5 turns colour to half grey", {Invert(0.5)}, {10, 200, 30, 255}, {128, 128, 128, 255}},
      {"invert at half alpha stays premultiplied", {Invert(1)}, {0, 0, 128, 128}, {128, 128, 0, 128}},
      {"opacity scales all four", {Opacity(0.5)}, {40, 80, 200, 255}, {20, 40, 100, 128}},
      {"brightness clamps to alpha", {Brightness(3)}, {0, 60, 100, 128}, {0, 128, 128, 128}},
      {"saturation 0 is luma grey", {ImageFilterStep::ColorControls(0, 0, 1)}, red, {54, 54, 54, 255}},
      {"contrast 2 around the middle", {ImageFilterStep::ColorControls(1, 0, 2)}, {64, 128, 191, 255},
       {0, 129, 255, 255}},
      {"contrast at half alpha", {ImageFilterStep::ColorControls(1, 0, 2)}, {32, 64, 96, 128}, {0, 64, 128, 128}},
      {"hue by a full turn", {ImageFilterStep::HueRotate(2 * M_PI)}, {10, 120, 200, 255}, {10, 120, 200, 255}},
      {"transparent stays transparent", {Invert(1), ImageFilterStep::ColorControls(0.5, 0.3, 1.5)},
       {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& k : cases) EXPECT_EQ(Filter(k.in, k.steps), k.out) << k.name;
}

TEST(ImageFilterTest, StepsApplyInOrder) {
  Px in{0, 0, 100, 255};
  // Brighten then invert, against invert then brighten.
  EXPECT_EQ(Filter(in, {Brightness(2), Invert(1)}), (Px{255, 255, 55, 255}));
  // Red inverts to 155, then doubles to 310 and is cut to 255; in the other order it doubles to
  // 200 and inverts to 55.
  EXPECT_EQ(Filter(in, {Invert(1), Brightness(2)}), (Px{255, 255, 255, 255}));
}

TEST(ImageFilterTest, MatricesMatchPillowOnOpaqueImages) {
  // Pillow applies a 3 x 4 matrix (offsets in 0..255) to RGB images; the
  // matrices are written out in Python from their definitions.
  const int w = 16, h = 16;
  std::vector<uint8_t> rgb(w * h * 3);
  std::mt19937 rng(7);
  for (auto& v : rgb) v = static_cast<uint8_t>(rng());
  struct Case {
    ImageFilterStep step;
    const char* python;  // sets m = (12 coefficients)
  };
  // Byte-unit offsets explain 63.75 = 0.25 * 255 for Invert. ColorControls has its own luma
  // weights, slightly unlike those of Greyscale, so the two sets must stay separate.
  const Case cases[] = {
      {Greyscale(0.6),
       "o = 0.4\nm = (0.2126 + 0.7874 * o, 0.7152 - 0.7152 * o, 0.0722 - 0.0722 * o, 0,"
       " 0.2126 - 0.2126 * o, 0.7152 + 0.2848 * o, 0.0722 - 0.0722 * o, 0,"
       " 0.2126 - 0.2126 * o, 0.7152 - 0.7152 * o, 0.0722 + 0.9278 * o, 0)"},
      {ImageFilterStep::ColorControls(0.3, 0, 1),
       "s = 0.3; L = (0.2125, 0.7154, 0.0721)\n"
       "m = tuple(v for r in range(3) for v in [L[c] * (1 - s) + (s if c == r else 0) for c in range(3)] + [0])"},
      {ImageFilterStep::HueRotate(1.1),
       "import math\nc, s = math.cos(1.1), math.sin(1.1)\n"
       "m = (0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928, 0,"
       " 0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.140, 0.072 - c * 0.072 - s * 0.283, 0,"
       " 0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072, 0)"},
      {Invert(0.25), "m = (0.5, 0, 0, 63.75, 0, 0.5, 0, 63.75, 0, 0, 0.5, 63.75)"},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bgra(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
      bgra[i * 4] = rgb[i * 3 + 2];
      bgra[i * 4 + 1] = rgb[i * 3 + 1];
      bgra[i * 4 + 2] = rgb[i * 3];
      // Full alpha makes premultiplied and straight colour equal, which lets a three-channel image
      // serve as reference.
      bgra[i * 4 + 3] = 255;
    }
    ImageFilter::ApplyInPlace(bgra.data(), w, h, w * 4, {k.step});
    std::string input(rgb.begin(), rgb.end());
    std::string out;
    // The script spells out 16 x 16, so it has to change together with w and h.
    ASSERT_TRUE(testing_support::RunPython(
        std::string("import sys\nfrom PIL import Image\n") + k.python +
            "\nim = Image.frombytes('RGB', (16, 16), sys.stdin.buffer.read())\n"
            "sys.stdout.buffer.write(im.convert('RGB', m).tobytes())\n",
        input, out));
    ASSERT_EQ(out.size(), rgb.size());
    int worst = 0;
    // 2 - c pairs RGB order with BGRA bytes. The cast keeps bytes above 127 from turning negative
    // where char is signed.
    for (int i = 0; i < w * h; ++i)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(static_cast<uint8_t>(out[i * 3 + c]) - bgra[i * 4 + 2 - c]));
    EXPECT_LE(worst, 1) << k.python;
  }
}

TEST(ImageFilterTest, BlurUsesTheSharedGaussianAndCropsToTheRectangle) {
  std::vector<uint32_t> px(40 * 20, 0);
  for (int y = 5; y < 15; ++y)
    for (int x = 10; x < 30; ++x) px[y * 40 + x] = 0xFF204080u;
  RefPtr<Image> src = Image::CreateCopyOfData(px.data(), 40, 20, 160, PixelFormat::kPremultipliedBGRA);
  // The right edge falls at 35.5; the partly covered column is kept, so the width becomes 31.
  RefPtr<Image> out = ImageFilter::Apply(*src, {ImageFilterStep::GaussianBlur(2)}, Rect(5, 2, 30.5, 16));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width(), 31);
  EXPECT_EQ(out->Height(), 16);
  // The same blur of the alpha channel alone.
  std::vector<uint8_t> alpha(40 * 20);
  for (int i = 0; i < 40 * 20; ++i) alpha[i] = static_cast<uint8_t>(px[i] >> 24);
  GaussianBlur::BlurAlpha8(alpha.data(), 40, 20, 40, 2);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 31; ++x) {
      const uint8_t* p = out->Data() + y * out->BytesPerRow() + x * 4;
      // Output pixel (0, 0) is source pixel (5, 2), so both offsets are added back.
      ASSERT_EQ(p[3], alpha[(y + 2) * 40 + x + 5]) << x << "," << y;
      ASSERT_LE(p[2], p[3]);
    }
  EXPECT_FALSE(ImageFilter::Apply(*src, {}, Rect(50, 0, 5, 5)));
  // The source is not changed.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(src->Data())[5 * 40 + 10], 0xFF204080u);
}
