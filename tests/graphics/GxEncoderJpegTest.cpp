/*
 * Checks the JPEG encoder by decoding its output again and by looking at the stream it builds.
 * Synthetic pictures go through Encode, and the result is either decoded and compared by mean
 * error or examined block by block. Further tests fix how alpha is treated and which dimensions,
 * strides and pointers are refused with a null result.
 */
#include "graphics/GxEncoderJpeg.h"

#include <gtest/gtest.h>

#include <random>

#include "graphics/GxDecoderJpeg.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// A smooth picture with some texture, as photographs have.
SmartPointer<GxBitmap> Picture(int w, int h, unsigned seed, bool noisy = false) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(w, h, 0);
  // A fixed seed makes the noise, and so the encoded size, repeatable.
  std::mt19937 rnd(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The lower bound of 1 avoids a division by zero for the 1 x 1 picture used below.
      uint32_t r = x * 255 / std::max(1, w - 1), g = y * 255 / std::max(1, h - 1);
      uint32_t bl = noisy ? rnd() & 255 : (x + y) * 2 & 255;
      *b->GetBuffer(x, y) = 0xFF000000u | r << 16 | g << 8 | bl;
    }
  }
  b->SetOpaque(true);
  return b;
}

// Averages the absolute difference over blue, green and red; alpha is left out because the shift
// stops before bit 24. The second bitmap must be at least as large as the first.
double MeanError(const GxBitmap& a, const GxBitmap& b) {
  double sum = 0;
  for (int y = 0; y < a.GetHeight(); ++y) {
    for (int x = 0; x < a.GetWidth(); ++x) {
      uint32_t p = *a.GetBuffer(x, y), q = *b.GetBuffer(x, y);
      for (int s = 0; s < 24; s += 8) sum += std::abs(int((p >> s) & 255) - int((q >> s) & 255));
    }
  }
  return sum / (3.0 * a.GetWidth() * a.GetHeight());
}

// Steps from block to block by moving exactly the length of the current one, until GetCurrentBlock
// reports that none is left.
std::vector<uint32_t> BlockSizes(BlockStream& stream) {
  std::vector<uint32_t> sizes;
  BlockStream::Iterator it = stream.GetIterator();
  const uint8_t* data;
  uint32_t length;
  while (it.GetCurrentBlock(&data, &length)) {
    sizes.push_back(length);
    it.Move(int32_t(length));
  }
  return sizes;
}

TEST(GxEncoderJpegTest, DecodesBackWithinAStatedError) {
  SmartPointer<GxBitmap> picture = Picture(96, 64, 1);
  // Mean absolute error per channel: at most 2 at quality 100, 8 at quality 10.
  for (auto [quality, bound] : {std::pair{100, 2.0}, std::pair{75, 4.0}, std::pair{10, 8.0}}) {
    std::unique_ptr<BlockStream> jpeg = GxEncoderJpeg::Encode(*picture, quality);
    ASSERT_TRUE(jpeg) << quality;
    SmartPointer<GxBitmap> back = GxDecoderJpeg::Decode(jpeg->GetIterator());
    ASSERT_TRUE(back) << quality;
    EXPECT_EQ(back->GetSize(), picture->GetSize());
    EXPECT_LE(MeanError(*picture, *back), bound) << quality;
  }
}

TEST(GxEncoderJpegTest, OutputComesInBlocksOfTheFixedSize) {
  SmartPointer<GxBitmap> one = Picture(1, 1, 2);
  std::unique_ptr<BlockStream> small = GxEncoderJpeg::Encode(*one, 90);
  ASSERT_TRUE(small);
  std::vector<uint32_t> sizes = BlockSizes(*small);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_LT(sizes[0], GxEncoderJpeg::kBlockSize);

  // Noise at quality 100 compresses badly, which makes the output long enough to fill several
  // blocks.
  SmartPointer<GxBitmap> big = Picture(400, 300, 3, true);
  std::unique_ptr<BlockStream> large = GxEncoderJpeg::Encode(*big, 100);
  ASSERT_TRUE(large);
  sizes = BlockSizes(*large);
  ASSERT_GE(sizes.size(), 3u);
  // Only the last block may be shorter. Writing i + 1 < size() avoids the unsigned wrap that
  // size() - 1 would have on an empty list.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], GxEncoderJpeg::kBlockSize);
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), GxEncoderJpeg::kBlockSize);
  std::string bytes;
  BlockStream::Iterator::StringWriter writer(bytes);
  large->GetIterator().GetData(writer, large->GetSize());
  // A JPEG stream begins with the start-of-image marker FF D8 and ends with the end-of-image
  // marker FF D9, so these checks show that the blocks join up without loss at either end.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
}

TEST(GxEncoderJpegTest, AlphaIsIgnoredAndColoursTakenAsTheyAre) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(16, 16, 0);
  b->Fill(0);  // transparent black
  std::unique_ptr<BlockStream> jpeg = GxEncoderJpeg::Encode(*b, 90);
  ASSERT_TRUE(jpeg);
  SmartPointer<GxBitmap> back = GxDecoderJpeg::Decode(jpeg->GetIterator());
  ASSERT_TRUE(back);
  // The source pixels had alpha 0, yet black comes back fully opaque: the colour is neither
  // blended nor dropped.
  EXPECT_EQ(*back->GetBuffer(5, 5), 0xFF000000u);
}

TEST(GxEncoderJpegTest, BadOrOversizeInputsFailCleanly) {
  // Large enough for 70000 x 1 and 1 x 70000, so those calls fail on the dimension and not for
  // lack of pixels. JPEG stores each dimension in 16 bits, at most 65535.
  std::vector<uint32_t> pixels(70000, 0xFF808080);
  EXPECT_FALSE(GxEncoderJpeg::Encode(pixels.data(), 70000, 1, 70000 * 4, 90));  // past the format's limit
  EXPECT_FALSE(GxEncoderJpeg::Encode(pixels.data(), 1, 70000, 4, 90));
  EXPECT_FALSE(GxEncoderJpeg::Encode(pixels.data(), 0, 1, 4, 90));
  // Four pixels need 16 bytes per row, but the stride gives only 8.
  EXPECT_FALSE(GxEncoderJpeg::Encode(pixels.data(), 4, 4, 8, 90));  // rows shorter than the width
  EXPECT_FALSE(GxEncoderJpeg::Encode(nullptr, 4, 4, 16, 90));
  EXPECT_TRUE(GxEncoderJpeg::Encode(pixels.data(), 100, 100, 400, 90));
}

}  // namespace
}  // namespace quorvex
