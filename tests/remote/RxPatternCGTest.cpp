/*
 * Checks the platform pattern that a replayed pattern object builds for drawing: its steps, its
 * matrix and the pixels it puts on a canvas. An image and a pattern are announced under ids, then
 * packages give the image its bitmap and the pattern its tile, repeat flags and transforms. The
 * image is announced before the package that names it is delivered. The tests then read the
 * platform pattern's numbers, or fill a small bitmap with it and look at the alpha.
 */
#include "remote/replay/RxPatternCG.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;
namespace tagged = testing_support::tagged;

// The layout is a zero byte, the image id in four little-endian bytes, one byte for each repeat
// flag and two matrices, each framed as a blob. For image 511 with the flags false and true the
// package begins 0, 255, 1, 0, 0, 0, 1.
Bytes SetPattern(uint32_t imageId, bool repeatX, bool repeatY, const Bytes& transform, const Bytes& second) {
  return Concat(Concat(Concat(Concat({0}, Le32(imageId)), {static_cast<uint8_t>(repeatX), static_cast<uint8_t>(repeatY)}),
                       tagged::Blob(transform)),
                tagged::Blob(second));
}

class RxPatternCGTest : public ImageFixture {
 protected:
  // A pattern over a server-bitmap image of the size, its bitmap a PNG of
  // one colour.
  SmartPointer<RxPatternCG> MakePattern(uint32_t id, RxIntSize size, bool repeatX, bool repeatY,
                                        const Bytes& transform = tagged::IdentityMatrix(),
                                        const Bytes& second = tagged::IdentityMatrix()) {
    // The image takes the id after the pattern's, so callers must leave a gap between the ids they
    // pass. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(m_rep->Announce(id + 1, PackValue(static_cast<int>(RxContextType::kImage)),
                                {{0, PackValue(2)}, {2, PackValue(size)}}));
    const Bytes png = Png(size.width, size.height, 255, 0, 0);
    EXPECT_TRUE(Deliver(id + 1, Concat(Concat(Concat(Concat({0}, Le32(1)), {3}), Le64(0)), png)));
    // Decoding has to be over before a test draws the tile, or the fill could find an image
    // without pixels.
    EXPECT_TRUE(RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs));
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kPattern))));
    EXPECT_TRUE(Deliver(id, SetPattern(id + 1, repeatX, repeatY, transform, second)));
    SmartPointer<RxPattern> pattern = m_context->GetObject<RxPattern>(id);
    // An object of another type turns into null here, which the callers catch with ASSERT_TRUE.
    return SmartPointer<RxPatternCG>(dynamic_cast<RxPatternCG*>(pattern.get()));
  }

  // Fills a 16 x 8 top-down canvas with the pattern; alpha of each pixel.
  std::vector<uint8_t> Fill(const RxPatternCG& pattern) {
    platform::RefPtr<platform::GraphicsContext> canvas =
        platform::GraphicsContext::CreateBitmap(16, 8, platform::PixelFormat::kPremultipliedBGRA,
                                                platform::ContextOrigin::kTopDown);
    platform::RefPtr<platform::Pattern> cg = pattern.GetCGPattern(RxTransformationMatrix());
    EXPECT_TRUE(cg);
    canvas->SetFillPattern(cg);
    canvas->FillRect(platform::Rect(0, 0, 16, 8));
    std::vector<uint8_t> alpha;
    const uint8_t* data = canvas->BitmapData();
    for (int y = 0; y < 8; ++y) {
      // Alpha is the last of the four BGRA bytes. Rows are stepped by BytesPerRow because they may
      // be padded beyond 16 * 4 bytes.
      for (int x = 0; x < 16; ++x) alpha.push_back(data[y * canvas->BytesPerRow() + 4 * x + 3]);
    }
    return alpha;
  }
};

TEST_F(RxPatternCGTest, StepsFollowTheRepeatFlags) {
  struct Case {
    bool repeatX, repeatY;
    double xStep, yStep;
  };
  // An axis that does not repeat still has a step, but one so large beside the 50 x 20 tile that
  // the next cell lies far off any canvas used here.
  const Case cases[] = {{false, true, 4194304.0, 20}, {true, false, 50, 4194304.0}, {true, true, 50, 20}};
  uint32_t id = 500;
  for (const Case& c : cases) {
    SmartPointer<RxPatternCG> pattern = MakePattern(id += 10, RxIntSize(50, 20), c.repeatX, c.repeatY);
    ASSERT_TRUE(pattern);
    platform::RefPtr<platform::Pattern> cg = pattern->GetCGPattern(RxTransformationMatrix());
    ASSERT_TRUE(cg);
    EXPECT_EQ(c.xStep, cg->XStep());
    EXPECT_EQ(c.yStep, cg->YStep());
    EXPECT_EQ(50, cg->Bounds().width);
    EXPECT_EQ(20, cg->Bounds().height);
  }
}

TEST_F(RxPatternCGTest, TheMatrixFlipsTheTileAndOnlyTheFirstTransformCounts) {
  const double scale[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 7, 0, 1};
  const double other[16] = {9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1};
  SmartPointer<RxPatternCG> a = MakePattern(600, RxIntSize(50, 20), true, true, tagged::Matrix(scale),
                                            tagged::IdentityMatrix());
  SmartPointer<RxPatternCG> b = MakePattern(610, RxIntSize(50, 20), true, true, tagged::Matrix(scale),
                                            tagged::Matrix(other));
  ASSERT_TRUE(a && b);
  // The user's shift is applied after the pattern's scale and is not scaled itself: tx is 5 + 100
  // = 105, where the other order would give 2 * 100 + 5 = 205.
  RxTransformationMatrix user;
  user.Translate(100, 200);
  const platform::AffineTransform m = a->GetCGPattern(user)->Matrix();
  // user x pattern, then y flipped about the tile's height.
  EXPECT_DOUBLE_EQ(2, m.a);
  EXPECT_DOUBLE_EQ(0, m.b);
  EXPECT_DOUBLE_EQ(0, m.c);
  EXPECT_DOUBLE_EQ(-3, m.d);
  EXPECT_DOUBLE_EQ(105, m.tx);
  // The flip replaces y by 20 - y, so 3 * (20 - y) + 207 has the factor -3 and the offset 267.
  EXPECT_DOUBLE_EQ(207 + 3 * 20, m.ty);
  const platform::AffineTransform n = b->GetCGPattern(user)->Matrix();
  EXPECT_EQ(std::vector<double>({m.a, m.b, m.c, m.d, m.tx, m.ty}),
            std::vector<double>({n.a, n.b, n.c, n.d, n.tx, n.ty}));
}

TEST_F(RxPatternCGTest, CellsShowTheTileImageOncePerStep) {
  SmartPointer<RxPatternCG> repeating = MakePattern(700, RxIntSize(4, 4), true, true);
  SmartPointer<RxPatternCG> single = MakePattern(710, RxIntSize(4, 4), false, false);
  ASSERT_TRUE(repeating && single);
  std::vector<uint8_t> all = Fill(*repeating);
  EXPECT_EQ(std::vector<uint8_t>(all.size(), 255), all);
  std::vector<uint8_t> one = Fill(*single);
  size_t covered = 0;
  // A tile that neither repeats nor gets blurred covers exactly 4 x 4 of the 128 pixels; a soft
  // edge would lower the count.
  for (uint8_t a : one) covered += a == 255 ? 1 : 0;
  EXPECT_EQ(16u, covered);
}

// Image 801 has a size but is never given a bitmap. The pattern must still yield a platform
// pattern, as Fill expects one, and its cells must leave the canvas transparent.
TEST_F(RxPatternCGTest, ATileWithoutContentDrawsEmptyCells) {
  ASSERT_TRUE(m_rep->Announce(801, PackValue(static_cast<int>(RxContextType::kImage)),
                              {{0, PackValue(2)}, {2, PackValue(RxIntSize(4, 4))}}));
  ASSERT_TRUE(m_rep->Announce(800, PackValue(static_cast<int>(RxContextType::kPattern))));
  ASSERT_TRUE(Deliver(800, SetPattern(801, true, true, tagged::IdentityMatrix(), tagged::IdentityMatrix())));
  SmartPointer<RxPattern> pattern = m_context->GetObject<RxPattern>(800);
  auto* cg = dynamic_cast<RxPatternCG*>(pattern.get());
  ASSERT_TRUE(cg);
  std::vector<uint8_t> alpha = Fill(*cg);
  EXPECT_EQ(std::vector<uint8_t>(alpha.size(), 0), alpha);
}

}  // namespace
}  // namespace quorvex
