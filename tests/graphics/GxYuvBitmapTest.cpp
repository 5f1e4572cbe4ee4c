/*
 * Converts small frames of random YUV samples to 32-bit colour and compares the pixels with what
 * libyuv gives for the same planes. The planes come from a fixed seed, so a failure repeats
 * exactly. They must outlive a frame built without copying, because that frame reads them in
 * place.
 */
#include "graphics/GxYuvBitmap.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <random>
#include <vector>

namespace quorvex {
namespace {

struct Planes {
  int width, height;
  std::vector<uint8_t> y, u, v, uv;
  int yStride, cStride;
};

// Strides are wider than the picture, so code that mistakes width for stride reads padding and
// fails. Odd sizes round chroma up: 17 by 9 gives a luma stride of 20, 9 chroma columns in a
// stride of 11, and 5 chroma rows.
Planes MakePlanes(int width, int height, unsigned seed) {
  Planes p{width, height, {}, {}, {}, {}, width + 3, (width + 1) / 2 + 2};
  std::mt19937 rnd(seed);
  int rows = (height + 1) / 2;
  p.y.resize(size_t(p.yStride) * height);
  p.u.resize(size_t(p.cStride) * rows);
  p.v.resize(size_t(p.cStride) * rows);
  p.uv.resize(size_t(p.cStride) * 2 * rows);
  for (auto& b : p.y) b = rnd() & 255;
  for (auto& b : p.u) b = rnd() & 255;
  for (auto& b : p.v) b = rnd() & 255;
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < (width + 1) / 2; ++j) {
      // The interleaved row is twice as long: with a cStride of 5, sample 2 of row 1 lands at
      // bytes 14 and 15.
      p.uv[size_t(r) * p.cStride * 2 + 2 * j] = p.u[size_t(r) * p.cStride + j];
      p.uv[size_t(r) * p.cStride * 2 + 2 * j + 1] = p.v[size_t(r) * p.cStride + j];
    }
  }
  return p;
}

std::vector<uint32_t> LibyuvArgb(const Planes& p) {
  std::vector<uint32_t> out(size_t(p.width) * p.height);
  libyuv::I420ToARGB(p.y.data(), p.yStride, p.u.data(), p.cStride, p.v.data(), p.cStride,
                     reinterpret_cast<uint8_t*>(out.data()), p.width * 4, p.width, p.height);
  return out;
}

TEST(GxYuvBitmapTest, I420ConversionEqualsLibyuv) {
  Planes p = MakePlanes(17, 9, 1);
  for (bool copy : {false, true}) {
    SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(GxYuvBitmap::kFormatI420, p.width, p.height,
                                                    p.y.data(), p.u.data(), p.v.data(), p.yStride,
                                                    p.cStride, p.cStride, copy));
    EXPECT_EQ(frame->ownsPlanes, copy);
    EXPECT_EQ(frame->yPlane == p.y.data(), !copy);
    SmartPointer<GxBitmap> rgb = frame->ConvertToRGB();
    ASSERT_TRUE(rgb);
    EXPECT_TRUE(rgb->IsOpaque());
    std::vector<uint32_t> expected = LibyuvArgb(p);
    // Compares whole pixels, alpha included, and relies on the bitmap's rows having no padding
    // between them.
    EXPECT_EQ(std::vector<uint32_t>(rgb->GetBuffer(), rgb->GetBuffer() + expected.size()), expected);
  }
}

TEST(GxYuvBitmapTest, Nv12ConversionEqualsLibyuvOnTheSamePlanes) {
  Planes p = MakePlanes(5, 3, 2);
  // Both chroma pointers name the one interleaved plane, with its stride of 10 bytes; after the
  // split each plane has a stride of 5.
  SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(GxYuvBitmap::kFormatNV12, 5, 3, p.y.data(),
                                                  p.uv.data(), p.uv.data(), p.yStride,
                                                  p.cStride * 2, p.cStride * 2, false));
  EXPECT_TRUE(frame->ownsPlanes);  // always copied
  EXPECT_EQ(frame->uStride, unsigned(p.cStride));
  EXPECT_EQ(frame->ChromaColumns(), 3);
  EXPECT_EQ(frame->ChromaRows(), 2);
  for (int r = 0; r < 2; ++r) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(frame->uPlane[r * p.cStride + j], p.u[r * p.cStride + j]);
      EXPECT_EQ(frame->vPlane[r * p.cStride + j], p.v[r * p.cStride + j]);
    }
  }
  SmartPointer<GxBitmap> rgb = frame->ConvertToRGB();
  ASSERT_TRUE(rgb);
  std::vector<uint32_t> expected(15);
  libyuv::NV12ToARGB(p.y.data(), p.yStride, p.uv.data(), p.cStride * 2,
                     reinterpret_cast<uint8_t*>(expected.data()), 20, 5, 3);
  EXPECT_EQ(std::vector<uint32_t>(rgb->GetBuffer(), rgb->GetBuffer() + 15), expected);
}

TEST(GxYuvBitmapTest, AlphaMaskComesFromTheMaskYPlaneWithinItsOwnSize) {
  Planes p = MakePlanes(8, 6, 3);
  SmartPointer<GxYuvBitmap> frame(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 8, 6, p.y.data(),
                                                  p.u.data(), p.v.data(), p.yStride, p.cStride,
                                                  p.cStride, true));
  EXPECT_EQ(frame->ConvertToRGBWithAlphaMask(nullptr)->IsOpaque(), true);

  // A mask smaller than the frame, in exactly-sized heap planes so that a
  // read beyond them is caught by the address sanitizer.
  Planes m = MakePlanes(4, 3, 4);
  // The strides 4, 2, 2 replace the wider ones m was filled with, so row 1 starts at m.y[4]. Every
  // byte there is random, so only the index in the check below must agree.
  SmartPointer<GxYuvBitmap> mask(new GxYuvBitmap(GxYuvBitmap::kFormatI420, 4, 3, m.y.data(),
                                                 m.u.data(), m.v.data(), 4, 2, 2, true));
  SmartPointer<GxBitmap> rgba = frame->ConvertToRGBWithAlphaMask(mask);
  ASSERT_TRUE(rgba);
  EXPECT_FALSE(rgba->IsOpaque());
  std::vector<uint32_t> colour = LibyuvArgb(p);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      uint32_t got = *rgba->GetBuffer(c, r);
      // Mask luma becomes alpha unscaled. Pixel (3, 2) takes m.y[11], while (4, 2) lies outside
      // the mask and stays opaque.
      uint32_t alpha = (r < 3 && c < 4) ? m.y[r * 4 + c] : 255;
      EXPECT_EQ(got >> 24, alpha) << c << "," << r;
      // The colour must stay unmultiplied, even where alpha is low.
      EXPECT_EQ(got & 0xFFFFFF, colour[r * 8 + c] & 0xFFFFFF);
    }
  }
}

}  // namespace
}  // namespace quorvex
