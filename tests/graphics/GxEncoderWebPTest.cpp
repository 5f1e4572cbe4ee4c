/*
 * Checks the WebP encoder by decoding its output with the project's decoder and measuring colour
 * and alpha error at several qualities. It also requires the result to be a single block, and a
 * null result for dimensions or pointers that cannot be encoded.
 */
#include "graphics/GxEncoderWebP.h"

#include <gtest/gtest.h>

#include "graphics/GxDecoderWebP.h"

namespace quorvex {
namespace {

// The left half is opaque and the right half has alpha 96. Both dimensions must be at least 2,
// because the gradients divide by w - 1 and h - 1.
SmartPointer<GxBitmap> Picture(int w, int h) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(w, h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t a = x < w / 2 ? 255 : 96;
      *b->GetBuffer(x, y) = a << 24 | (x * 255 / (w - 1)) << 16 | (y * 255 / (h - 1)) << 8 | 0x40;
    }
  }
  return b;
}

TEST(GxEncoderWebPTest, DecodesBackWithAlphaAndWithinAStatedError) {
  SmartPointer<GxBitmap> picture = Picture(64, 48);
  for (int quality : {100, 50, 10}) {
    std::unique_ptr<BlockStream> webp = GxEncoderWebP::Encode(*picture, quality);
    ASSERT_TRUE(webp) << quality;
    const uint8_t* data;
    uint32_t length;
    BlockStream::Iterator it = webp->GetIterator();
    ASSERT_TRUE(it.GetCurrentBlock(&data, &length));
    EXPECT_EQ(length, webp->GetSize());  // one block: the library's buffer, wrapped
    EXPECT_TRUE(GxDecoderWebP::Verify(webp->GetIterator()));
    SmartPointer<GxBitmap> back = GxDecoderWebP::Decode(webp->GetIterator());
    ASSERT_TRUE(back) << quality;
    ASSERT_EQ(back->GetSize(), picture->GetSize());
    // Mean absolute colour error per channel at most 6 on opaque pixels; alpha within 2.
    double sum = 0;
    int count = 0, alphaError = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        uint32_t p = *picture->GetBuffer(x, y), q = *back->GetBuffer(x, y);
        alphaError = std::max(alphaError, std::abs(int(p >> 24) - int(q >> 24)));
        // Alpha is checked everywhere, but colour only in the opaque left half, which gives 32 *
        // 48 * 3 = 4608 samples.
        if (x >= 32) continue;
        for (int s = 0; s < 24; s += 8) sum += std::abs(int((p >> s) & 255) - int((q >> s) & 255));
        count += 3;
      }
    }
    EXPECT_LE(sum / count, 6.0) << quality;
    EXPECT_LE(alphaError, 2) << quality;
  }
}

TEST(GxEncoderWebPTest, OversizeInputsFailCleanly) {
  // Holds enough pixels for 20000 x 1 and 1 x 20000, so these calls fail on WebP's limit of 16383
  // per side. The last call shows that the same buffer encodes at a permitted size.
  std::vector<uint32_t> pixels(20000, 0xFF808080);
  EXPECT_FALSE(GxEncoderWebP::Encode(pixels.data(), 20000, 1, 80000, 80));
  EXPECT_FALSE(GxEncoderWebP::Encode(pixels.data(), 1, 20000, 4, 80));
  EXPECT_FALSE(GxEncoderWebP::Encode(pixels.data(), 0, 0, 0, 80));
  EXPECT_FALSE(GxEncoderWebP::Encode(nullptr, 4, 4, 16, 80));
  EXPECT_TRUE(GxEncoderWebP::Encode(pixels.data(), 100, 100, 400, 80));
}

}  // namespace
}  // namespace quorvex
