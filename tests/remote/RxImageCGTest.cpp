/*
 * Checks how images announced by the server are drawn, by reading pixels back from small bitmap
 * canvases. An image is announced with attributes that name its source (a decoder, a server bitmap
 * or a graphics context), and its content comes later in packages. Encoded content is decoded
 * asynchronously, so tests wait for that before they draw. Besides the pixels they check the
 * records a draw leaves in the render context, and the last fixture adds a small memory budget
 * whose charges must follow the images.
 */
#include "remote/images/RxImageCG.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxPatternCG.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/replay/RxRenderNode.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RecordingRenderContext.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;
using platform::InterpolationQuality;
using platform::Rect;

void ExpectRect(const Rect& expected, const Rect& actual) {
  EXPECT_DOUBLE_EQ(expected.x, actual.x);
  EXPECT_DOUBLE_EQ(expected.y, actual.y);
  EXPECT_DOUBLE_EQ(expected.width, actual.width);
  EXPECT_DOUBLE_EQ(expected.height, actual.height);
}

TEST(RxImageCGPlanTest, SubImageCuttingVectors) {
  struct Case {
    const char* name;
    RxIntSize image;
    int pixelWidth, pixelHeight;
    RxFloatRect source, destination;
    InterpolationQuality quality;
    // True when the plan draws a sub-image of its own. When false the whole image is drawn, and
    // for a partial source it is placed so that the part lands on the destination and the clip
    // hides the rest.
    bool cut;
    // subImage is in image pixels, drawRect in the units of the destination.
    Rect subImage, drawRect;
  };
  // The source's share of the image counts together with scale and quality. 30 x 30 of 100 x 100
  // is 0.09 and is cut even at low quality or unscaled; 40 x 40 is 0.16 and is cut here when
  // scaled at default or high quality. Drawn whole at low quality, the scale 80 / 40 = 2 makes the
  // image 200 wide and puts its origin at 0 - 10 * 2 = -20.
  const Case cases[] = {
      {"a source of the image's size draws the whole image", {100, 100}, 100, 100, {30, 40, 100, 100},
       {5, 6, 50, 50}, InterpolationQuality::kDefault, false, {0, 0, 100, 100}, {5, 6, 50, 50}},
      {"scaled part at default quality is cut", {100, 100}, 100, 100, {10, 10, 40, 40}, {0, 0, 80, 80},
       InterpolationQuality::kDefault, true, {10, 10, 40, 40}, {0, 0, 80, 80}},
      {"scaled part at high quality is cut", {100, 100}, 100, 100, {10, 10, 40, 40}, {0, 0, 80, 80},
       InterpolationQuality::kHigh, true, {10, 10, 40, 40}, {0, 0, 80, 80}},
      {"scaled part at low quality is drawn whole under the clip", {100, 100}, 100, 100, {10, 10, 40, 40},
       {0, 0, 80, 80}, InterpolationQuality::kLow, false, {0, 0, 100, 100}, {-20, -20, 200, 200}},
      {"a small part is cut at low quality", {100, 100}, 100, 100, {10, 10, 30, 30}, {0, 0, 60, 60},
       InterpolationQuality::kLow, true, {10, 10, 30, 30}, {0, 0, 60, 60}},
      {"a small unscaled part is cut at default quality", {100, 100}, 100, 100, {10, 10, 30, 30}, {0, 0, 30, 30},
       InterpolationQuality::kDefault, true, {10, 10, 30, 30}, {0, 0, 30, 30}},
      {"an unscaled part of 0.16 is not cut", {100, 100}, 100, 100, {10, 10, 40, 40}, {0, 0, 40, 40},
       InterpolationQuality::kDefault, false, {0, 0, 100, 100}, {-10, -10, 100, 100}},
      {"fractional pixels widen the cut and shift the drawing", {100, 100}, 200, 200, {10.25, 10.25, 20, 20},
       {0, 0, 40, 40}, InterpolationQuality::kDefault, true, {20, 20, 41, 41}, {-0.5, -0.5, 41, 41}},
      {"a source below the image gets the sub-image's own height", {100, 100}, 100, 100, {0, 90, 20, 20},
       {0, 0, 40, 40}, InterpolationQuality::kDefault, true, {0, 90, 20, 20}, {0, 0, 40, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RxImageCG::DrawPlan plan =
        RxImageCG::PlanDraw(c.image, c.pixelWidth, c.pixelHeight, c.source, c.destination, c.quality);
    EXPECT_EQ(c.cut, plan.cut);
    ExpectRect(c.subImage, plan.subImage);
    // In the fractional case 10.25 points at two pixels a point start at pixel 20.5 and end at
    // 60.5, which widens to 20 to 61, or 41 pixels. One pixel is one destination unit there, so
    // the drawing starts half a unit early. In the last case only 10 of the 20 source rows exist,
    // and at scale 2 they fill 20 units.
    ExpectRect(c.drawRect, plan.drawRect);
  }
}

// Canvas pixels as 0xAARRGGBB, top-down.
class Canvas {
 public:
  Canvas(int width, int height)
      : m_context(platform::GraphicsContext::CreateBitmap(width, height, platform::PixelFormat::kPremultipliedBGRA,
                                                          platform::ContextOrigin::kTopDown)) {}
  platform::GraphicsContext& context() { return *m_context; }
  // The bytes lie as blue, green, red, alpha, premultiplied, and rows are BytesPerRow apart, which
  // may exceed 4 * width. The casts come before the shifts because an alpha of 0x80 or more
  // shifted by 24 would not fit an int. x and y must lie inside the canvas.
  uint32_t At(int x, int y) const {
    const uint8_t* p = m_context->BitmapData() + y * m_context->BytesPerRow() + 4 * x;
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
  }

 private:
  platform::RefPtr<platform::GraphicsContext> m_context;
};

// Serves as the loading icon in these tests, so opaque blue at (20, 20) shows that a placeholder
// was drawn. The returned RetainPtr holds the image after the local bitmap pointer is gone.
RetainPtr<platform::Image> BlueIcon() {
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(30, 30, 0xFF0000FFu);
  return bitmap->GetCGImage();
}

class RxImageCGTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    RxImageCG::SetLoadingIconLoader(&BlueIcon);
    m_recorder = new RecordingRenderContext;
  }
  // The icon loader is set on the class and not on one image, so it would outlast the test if it
  // were not reset. The recorder goes before the base fixture's teardown, since its records hold
  // images.
  void TearDown() override {
    RxImageCG::SetLoadingIconLoader(nullptr);
    m_context->SetDrawMarkOnCompressedImages(false);
    m_recorder = nullptr;
    ImageFixture::TearDown();
  }

  // Attribute 0 is the kind of source: 1 a decoder whose id is attribute 1, 2 a server bitmap, 3 a
  // graphics context whose id is attribute 3. Attribute 2 is the size in points. The result is
  // null when the object is missing or not an RxImageCG.
  SmartPointer<RxImageCG> AnnounceImage(uint32_t id, const std::map<int32_t, PackValue>& attributes) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kImage)), attributes));
    SmartPointer<RxImage> image = m_context->GetObject<RxImage>(id);
    return SmartPointer<RxImageCG>(dynamic_cast<RxImageCG*>(image.get()));
  }

  // A server-bitmap image: top half red, bottom half green when split.
  SmartPointer<RxImageCG> BitmapImage(uint32_t id, int width, int height, const Bytes& png) {
    SmartPointer<RxImageCG> image = AnnounceImage(id, {{0, PackValue(2)}, {2, PackValue(RxIntSize(width, height))}});
    // Empty bytes leave the image announced but without content. Otherwise the bitmap is decoded
    // asynchronously, and a draw before the wait ends could still find none.
    if (!png.empty()) {
      EXPECT_TRUE(Deliver(id, Concat(Concat(Concat(Concat({0}, Le32(1)), {3}), Le64(0)), png)));
      EXPECT_TRUE(RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs));
    }
    return image;
  }

  size_t Records() const { return m_recorder->GetDynamicRenderInfo().size(); }

  SmartPointer<RecordingRenderContext> m_recorder;
};

TEST_F(RxImageCGTest, ABitmapIsDrawnUprightIntoTheDestination) {
  SmartPointer<RxImageCG> image = BitmapImage(10, 4, 4, Png(4, 4, 255, 0, 0));
  Canvas canvas(20, 20);
  EXPECT_TRUE(image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(2, 3, 8, 8), RxFloatRect(0, 0, 4, 4),
                               RxColorSpace{}, kCompositeSourceOver, true));
  // The destination covers x 2 to 9 and y 3 to 10, so the first two probes are its corners and the
  // next two lie just outside.
  EXPECT_EQ(0xFFFF0000u, canvas.At(2, 3));
  EXPECT_EQ(0xFFFF0000u, canvas.At(9, 10));
  EXPECT_EQ(0u, canvas.At(10, 11));
  EXPECT_EQ(0u, canvas.At(1, 3));
  // A server bitmap is recorded when asked to, so that a new one redraws.
  EXPECT_EQ(1u, Records());
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(2, 3, 8, 8), RxFloatRect(0, 0, 4, 4),
                   RxColorSpace{}, kCompositeSourceOver, false);
  EXPECT_EQ(1u, Records());
  // A source whose origin lies outside the image draws nothing.
  Canvas other(20, 20);
  image->DrawImage(m_recorder.get(), other.context(), RxFloatRect(0, 0, 8, 8), RxFloatRect(4, 0, 4, 4),
                   RxColorSpace{}, kCompositeSourceOver, false);
  EXPECT_EQ(0u, other.At(1, 1));
}

TEST_F(RxImageCGTest, PlaceholderNeedsSixtyFourPointsEachWay) {
  struct Case {
    RxFloatRect rect;
    bool drawn;
  };
  const Case cases[] = {{{0, 0, 63, 200}, false}, {{0, 0, 200, 63}, false}, {{0, 0, 64, 64}, true}};
  for (const Case& c : cases) {
    Canvas canvas(210, 210);
    RxImageCG::DrawPlaceholder(canvas.context(), c.rect);
    // The outline's top-left pixel and the icon's square at (8, 8).
    EXPECT_EQ(c.drawn, canvas.At(0, 0) != 0) << c.rect.width << "x" << c.rect.height;
    EXPECT_EQ(c.drawn ? 0xFF0000FFu : 0u, canvas.At(20, 20));
  }
}

TEST_F(RxImageCGTest, AnImageWithoutContentDrawsThePlaceholderAndIsRecorded) {
  SmartPointer<RxImageCG> image = BitmapImage(11, 100, 100, {});
  Canvas canvas(100, 100);
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 100, 100),
                   RxColorSpace{}, kCompositeSourceOver, false);
  EXPECT_EQ(0xFF0000FFu, canvas.At(20, 20));
  // A placeholder is recorded even when the last argument is false, unlike a server bitmap that
  // has its content.
  ASSERT_EQ(1u, Records());
  EXPECT_EQ(RxIntRect(0, 0, 100, 100), m_recorder->GetDynamicRenderInfo()[0].rect);
}

TEST_F(RxImageCGTest, AFailedDecodeShowsThePlaceholder) {
  SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(20);
  const Bytes garbage(100, 0x33);
  // Package kind 3 announces 100 encoded bytes before the data is asked for; kind 1 then brings
  // them. The bytes are no image format, so the decode ends in failure and the image made over
  // this decoder has nothing to draw.
  ASSERT_TRUE(Deliver(20, Concat(Concat({3}, Le32(100)), Le64(0x5151))));
  decoder->RequestData();
  ASSERT_TRUE(Deliver(20, Concat({1}, garbage)));
  ASSERT_TRUE(WaitDecoded());
  SmartPointer<RxImageCG> image = AnnounceImage(21, {{0, PackValue(1)}, {1, PackValue(20)}});
  Canvas canvas(80, 80);
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 80, 80), RxFloatRect(0, 0, 10, 10),
                   RxColorSpace{}, kCompositeSourceOver, true);
  EXPECT_EQ(0xFF0000FFu, canvas.At(20, 20));
  EXPECT_EQ(1u, Records());
}

TEST_F(RxImageCGTest, ASnapshotImageWithoutASnapshotDrawsNothingAndLogsItsSize) {
  ASSERT_TRUE(m_rep->Announce(30, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
  SmartPointer<RxImageCG> image =
      AnnounceImage(31, {{0, PackValue(3)}, {3, PackValue(30)}, {2, PackValue(RxIntSize(70, 80))}});
  testing_support::LogCapture log;
  Canvas canvas(100, 100);
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 70, 80),
                   RxColorSpace{}, kCompositeSourceOver, true);
  EXPECT_TRUE(log.Contains("WARNING: RxImage [70x80] for IMAGE_FROM_GRAPHICS_CONTEXT has no image while drawing."));
  // No snapshot was taken, and the outcome differs from a failed decode: neither placeholder nor
  // record, even though the rectangle is large enough and the last argument is true.
  EXPECT_EQ(0u, canvas.At(20, 20));
  EXPECT_EQ(0u, Records());
}

class RxImageCGDecodedTest : public RxImageCGTest {
 protected:
  // A kind-1 image over a decoder fed with the bytes as recompressed data.
  SmartPointer<RxImageCG> DecodedImage(const Bytes& bytes, bool recompressed) {
    SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(40);
    // Kind 7 goes with RequestCompressedData and a data package of kind 9, kind 3 with RequestData
    // and kind 1. The signature, with the size of the encoded bytes, comes before the request and
    // the data after it.
    const uint8_t signatureKind = recompressed ? 7 : 3;
    EXPECT_TRUE(Deliver(40, Concat(Concat({signatureKind}, Le32(static_cast<uint32_t>(bytes.size()))), Le64(0x4040))));
    if (recompressed) {
      decoder->RequestCompressedData();
    } else {
      decoder->RequestData();
    }
    EXPECT_TRUE(Deliver(40, Concat({static_cast<uint8_t>(recompressed ? 9 : 1)}, bytes)));
    EXPECT_TRUE(WaitDecoded());
    return AnnounceImage(41, {{0, PackValue(1)}, {1, PackValue(40)}});
  }
};

TEST_F(RxImageCGDecodedTest, RecompressedImagesGetARedMarkWhenSwitchedOn) {
  SmartPointer<RxImageCG> image = DecodedImage(Png(100, 100, 255, 255, 255), true);
  ASSERT_TRUE(image);
  Canvas plain(100, 100);
  image->DrawImage(m_recorder.get(), plain.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 100, 100),
                   RxColorSpace{}, kCompositeSourceOver, true);
  EXPECT_EQ(0xFFFFFFFFu, plain.At(26, 26));
  m_context->SetDrawMarkOnCompressedImages(true);
  Canvas marked(100, 100);
  image->DrawImage(m_recorder.get(), marked.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 100, 100),
                   RxColorSpace{}, kCompositeSourceOver, true);
  // A dot 12 points wide whose box starts 20 points in.
  EXPECT_EQ(0xFFFF0000u, marked.At(26, 26));
  // The box runs from 20 to 32 with its centre at 26, so these probes lie just outside it.
  EXPECT_EQ(0xFFFFFFFFu, marked.At(18, 26));
  EXPECT_EQ(0xFFFFFFFFu, marked.At(33, 26));
  EXPECT_EQ(0xFFFFFFFFu, marked.At(26, 33));
}

TEST_F(RxImageCGDecodedTest, OriginalImagesGetNoMark) {
  m_context->SetDrawMarkOnCompressedImages(true);
  SmartPointer<RxImageCG> image = DecodedImage(Png(100, 100, 255, 255, 255), false);
  Canvas canvas(100, 100);
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 100, 100),
                   RxColorSpace{}, kCompositeSourceOver, true);
  EXPECT_EQ(0xFFFFFFFFu, canvas.At(26, 26));
  // A still image drawn from its original bytes needs no record.
  EXPECT_EQ(0u, Records());
}

TEST_F(RxImageCGDecodedTest, AnimationsAreRecordedOnlyWhenAsked) {
  SmartPointer<RxImageCG> image = DecodedImage(Gif({10, 10}, 0), false);
  ASSERT_TRUE(image);
  Canvas canvas(10, 10);
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 10, 10), RxFloatRect(0, 0, 1, 1),
                   RxColorSpace{}, kCompositeSourceOver, false);
  // For an animation the last argument decides, while the still image above leaves no record even
  // with true.
  EXPECT_EQ(0u, Records());
  image->DrawImage(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 10, 10), RxFloatRect(0, 0, 1, 1),
                   RxColorSpace{}, kCompositeSourceOver, true);
  EXPECT_EQ(1u, Records());
}

TEST_F(RxImageCGTest, PatternsTileTheImageOverTheDestination) {
  SmartPointer<RxImageCG> image = BitmapImage(50, 2, 2, Png(2, 2, 0, 255, 0));
  Canvas canvas(12, 12);
  RxTransformationMatrix identity;
  image->DrawPattern(m_recorder.get(), canvas.context(), RxFloatRect(1, 1, 10, 10), RxFloatRect(0, 0, 2, 2), identity,
                     RxFloatPoint(0, 0));
  EXPECT_EQ(0u, canvas.At(0, 0));
  EXPECT_EQ(0xFF00FF00u, canvas.At(1, 1));
  EXPECT_EQ(0xFF00FF00u, canvas.At(10, 10));
  EXPECT_EQ(0u, canvas.At(11, 11));
  // A transform that cannot be inverted draws nothing.
  RxTransformationMatrix flat;
  // A horizontal scale of 0 makes the determinant 0, so there is no inverse to map the destination
  // back into the tile.
  flat.ScaleNonUniform(0, 1);
  Canvas empty(12, 12);
  image->DrawPattern(m_recorder.get(), empty.context(), RxFloatRect(0, 0, 10, 10), RxFloatRect(0, 0, 2, 2), flat,
                     RxFloatPoint(0, 0));
  EXPECT_EQ(0u, empty.At(5, 5));
}

TEST_F(RxImageCGDecodedTest, APatternGetsTheMarkUnderItsTiles) {
  m_context->SetDrawMarkOnCompressedImages(true);
  SmartPointer<RxImageCG> image = DecodedImage(Png(4, 4, 0, 0, 255, 128), true);
  Canvas canvas(60, 60);
  image->DrawPattern(m_recorder.get(), canvas.context(), RxFloatRect(0, 0, 60, 60), RxFloatRect(0, 0, 4, 4),
                     RxTransformationMatrix(), RxFloatPoint(0, 0));
  // Half-transparent blue tiles over the red dot.
  const uint32_t dot = canvas.At(26, 26);
  // The tiles have alpha 128, so about 127 of the dot's 255 red shows through and about 128 of
  // blue is added; 100 leaves room for rounding. Alpha is full because the dot below is opaque.
  EXPECT_EQ(0xFFu, dot >> 24);
  EXPECT_GT((dot >> 16) & 0xFF, 100u);
  EXPECT_GT(dot & 0xFF, 100u);
  EXPECT_EQ(0u, (canvas.At(5, 5) >> 16) & 0xFF);
}

TEST_F(RxImageCGTest, TheRenderContextDrawsImagesAtTheNodeOrigin) {
  SmartPointer<RxImageCG> image = BitmapImage(60, 4, 4, Png(4, 4, 255, 0, 0));
  Canvas canvas(40, 40);
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(&canvas.context());
  rc->BeginRender();
  rc->GCEnterRenderNode(RxRenderNode::CreateRemote(RxIntRect(10, 20, 20, 20), false).get());
  rc->GCDrawImageBitmap(image.get(), RxFloatRect(1, 1, 4, 4), RxFloatRect(0, 0, 4, 4), RxColorSpace{},
                        kCompositeSourceOver);
  rc->GCLeaveRenderNode();
  // Node origin (10, 20) plus the rectangle's (1, 1) gives (11, 21), and four units from there end
  // at pixel (14, 24). The empty (1, 1) shows that the node's origin was applied.
  EXPECT_EQ(0xFFFF0000u, canvas.At(11, 21));
  EXPECT_EQ(0xFFFF0000u, canvas.At(14, 24));
  EXPECT_EQ(0u, canvas.At(1, 1));
  // The image drawing flag asks for the record of a server bitmap.
  EXPECT_EQ(1u, rc->GetDynamicRenderInfo().size());
  rc->EndRender();
  // A null image draws nothing.
  rc->GCDrawImageBitmap(nullptr, RxFloatRect(0, 0, 4, 4), RxFloatRect(0, 0, 4, 4), RxColorSpace{},
                        kCompositeSourceOver);
}

TEST_F(RxImageCGTest, TheRenderContextFillsWithRemotePatterns) {
  SmartPointer<RxImageCG> image = BitmapImage(61, 2, 2, Png(2, 2, 0, 0, 255));
  ASSERT_TRUE(m_rep->Announce(62, PackValue(static_cast<int>(RxContextType::kPattern))));
  ASSERT_TRUE(Deliver(62, Concat(Concat(Concat({0}, Le32(61)), {1, 1}),
                                 Concat(testing_support::tagged::Blob(testing_support::tagged::IdentityMatrix()),
                                        testing_support::tagged::Blob(testing_support::tagged::IdentityMatrix())))));
  SmartPointer<RxPattern> pattern = m_context->GetObject<RxPattern>(62);
  ASSERT_TRUE(pattern);
  Canvas canvas(10, 10);
  SmartPointer<RxRenderContextCG> rc = RxRenderContextCG::Create(&canvas.context());
  rc->GCSetFillPattern(pattern.get());
  rc->GCFillRect(RxFloatRect(0, 0, 6, 6));
  EXPECT_EQ(0xFF0000FFu, canvas.At(0, 0));
  // The 2 x 2 tile has to repeat three times each way to reach (5, 5).
  EXPECT_EQ(0xFF0000FFu, canvas.At(5, 5));
  EXPECT_EQ(0u, canvas.At(7, 7));
}

// A session whose image budget holds 1 MiB.
class RxImageBudgetTest : public RxImageCGTest {
 protected:
  static constexpr uint64_t kCapacity = 1 << 20;

  void SetUp() override {
    RxImageCGTest::SetUp();
    m_budget = m_context->GetImageBudget();
    m_budget->SetCapacity(kCapacity);
  }
  void TearDown() override {
    m_budget = nullptr;
    RxImageCGTest::TearDown();
  }

  // A server-bitmap image of side x side points sent a JPEG of that size.
  SmartPointer<RxImageCG> JpegImage(uint32_t id, int side) {
    SmartPointer<RxImageCG> image = AnnounceImage(id, {{0, PackValue(2)}, {2, PackValue(RxIntSize(side, side))}});
    EXPECT_TRUE(Deliver(id, Concat(Concat(Concat(Concat({0}, Le32(id)), {1}), Le64(0)), Jpeg(side, side, 0x406080))));
    return image;
  }

  bool DrawsPlaceholder(RxImageCG& image) {
    Canvas canvas(100, 100);
    // Without a render context: its records would keep the image alive.
    image.DrawImage(nullptr, canvas.context(), RxFloatRect(0, 0, 100, 100), RxFloatRect(0, 0, 100, 100),
                    RxColorSpace{}, kCompositeSourceOver, false);
    return canvas.At(20, 20) == 0xFF0000FFu;
  }

  // Waits for the image's destruction after the server deleted it.
  void DeleteImage(SmartPointer<RxImageCG>& image) {
    const uint32_t id = image->ObjectId();
    image = nullptr;
    ASSERT_TRUE(m_rep->DeleteRemote(id));
    ASSERT_TRUE(DrainSharedRunner());
    ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  }

  static size_t LinesWith(const testing_support::LogCapture& log, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  SmartPointer<GxImageBudget> m_budget;
};

TEST_F(RxImageBudgetTest, ServerBitmapsPastTheBudgetAreRefusedOnceEachAndDrawnAsPlaceholders) {
  // Six bitmaps of 1.44 MB each, a few kilobytes each as sent.
  testing_support::LogCapture log;
  std::vector<SmartPointer<RxImageCG>> images;
  for (uint32_t id = 70; id < 76; ++id) images.push_back(JpegImage(id, 600));
  ASSERT_TRUE(RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs));
  for (SmartPointer<RxImageCG>& image : images) {
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->GetBitmap());
    EXPECT_TRUE(DrawsPlaceholder(*image));
  }
  // 600 * 600 * 4 = 1,440,000 bytes is more than the whole 1,048,576, so each bitmap is refused by
  // itself; the full amount left shows that a refusal charges nothing. Six lines after six draws
  // also show that drawing does not log it again.
  EXPECT_EQ(6u, LinesWith(log, "bitmap refused by the image memory budget (1048576 of 1048576 bytes left)"));
  EXPECT_EQ(0u, m_budget->GetCharged());
  // Every bitmap was still acknowledged.
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  for (uint32_t id = 70; id < 76; ++id) EXPECT_EQ(1u, PackagesOf(*m_rep, id).size()) << id;
}

TEST_F(RxImageBudgetTest, ImagesThatGoGiveTheirBytesBack) {
  // 160,000 bytes each: six fit, the seventh does not until one goes.
  std::vector<SmartPointer<RxImageCG>> images;
  for (uint32_t id = 80; id < 87; ++id) images.push_back(JpegImage(id, 200));
  ASSERT_TRUE(RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs));
  // Each bitmap is charged 200 * 200 * 4 bytes. Six make 960,000; a seventh would make 1,120,000,
  // past 1,048,576. That the last one is refused also shows that bitmaps are charged in the order
  // they were sent.
  for (size_t i = 0; i < images.size(); ++i) EXPECT_EQ(i < 6, static_cast<bool>(images[i]->GetBitmap())) << i;
  EXPECT_EQ(6u * 160000, m_budget->GetCharged());
  EXPECT_LE(m_budget->GetCharged(), kCapacity);
  DeleteImage(images[0]);
  EXPECT_EQ(5u * 160000, m_budget->GetCharged());
  // 800,000 bytes are in use, so another JPEG for the refused image brings the sum to 960,000 and
  // fits.
  ASSERT_TRUE(Deliver(86, Concat(Concat(Concat(Concat({0}, Le32(2)), {1}), Le64(0)), Jpeg(200, 200, 0x102030))));
  ASSERT_TRUE(RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs));
  EXPECT_TRUE(images[6]->GetBitmap());
  EXPECT_FALSE(DrawsPlaceholder(*images[6]));
  for (SmartPointer<RxImageCG>& image : images) {
    // DeleteImage cleared images[0] earlier, and it reads the object's id, so a null pointer has
    // to be skipped.
    if (image) DeleteImage(image);
  }
  EXPECT_EQ(0u, m_budget->GetCharged());
}

TEST_F(RxImageBudgetTest, ASnapshotCanvasPastTheBudgetLeavesThePlaceholder) {
  ASSERT_TRUE(m_rep->Announce(90, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
  // 400 x 400 points: a canvas and its snapshot of 640,000 bytes each at least.
  SmartPointer<RxImageCG> image =
      AnnounceImage(91, {{0, PackValue(3)}, {3, PackValue(90)}, {2, PackValue(RxIntSize(400, 400))}});
  ASSERT_TRUE(image);
  testing_support::LogCapture log;
  ASSERT_TRUE(Deliver(91, {2}));
  // The second snapshot is refused like the first, yet the log holds one line for both.
  ASSERT_TRUE(Deliver(91, {2}));
  EXPECT_EQ(RxIntSize(), image->GetCanvasSizeForTesting());
  EXPECT_FALSE(image->GetCGImage());
  EXPECT_TRUE(DrawsPlaceholder(*image));
  EXPECT_EQ(1u, LinesWith(log, "@@ RxImage [400x400] snapshot canvas refused by the image memory budget"));
  // Checked after the draw: a refused canvas gets the placeholder, while an image that was sent no
  // snapshot package draws nothing and logs this line.
  EXPECT_EQ(0u, LinesWith(log, "has no image while drawing"));
  EXPECT_EQ(0u, m_budget->GetCharged());

  // With room the next snapshot is taken; the charge goes with the image.
  const int scale = IsRetinaDisplay() ? 2 : 1;
  // Pixels times 4 bytes, twice for canvas and snapshot: 1,280,000 at scale 1 and 5,120,000 at
  // scale 2. The capacity is set to exactly this, so a charge equal to the room left must be
  // accepted.
  const uint64_t bytes = uint64_t{400} * scale * 400 * scale * 4 * 2;
  m_budget->SetCapacity(bytes);
  ASSERT_TRUE(Deliver(91, {2}));
  EXPECT_TRUE(image->GetCGImage());
  EXPECT_EQ(bytes, m_budget->GetCharged());
  DeleteImage(image);
  EXPECT_EQ(0u, m_budget->GetCharged());
}

}  // namespace
}  // namespace quorvex
