/*
 * Exercises the remote image from announcement to pixels. A test announces objects on a fake
 * session, delivers binary packages to them by id, waits for the decompressor or decode thread
 * where one is involved, drains the shared runner and looks at the image and at the packages sent
 * back. The three fixtures stack: the first installs a painter that counts and fills, the second
 * adds a graphics context and an image that snapshots it, the third removes the painter so that a
 * delivered render trace is replayed. Painter, trace lock and pixel cap are static state, so tests
 * that change them restore them.
 */
#include "remote/images/RxImageRemote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "remote/context/RxConfig.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxGraphicsContextRemote.h"
#include "remote/images/RxImageCG.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;

// The header is 14 bytes: one for the kind, four for the acknowledgement id, one for the codec and
// two little-endian words that stay at 7 and 9 in these tests. The encoded image follows directly,
// so an empty image leaves the bare header.
Bytes BitmapPackage(uint32_t ackId, uint8_t codec, const Bytes& image) {
  return Concat(Concat(Concat(Concat(Concat({RxImageRemote::kBitmap}, Le32(ackId)), {codec}), Le32(7)), Le32(9)),
                image);
}

Bytes Ack(uint32_t id) { return Concat({RxImageRemote::kAcknowledgement}, Le32(id)); }

PackValue SizeValue(int32_t width, int32_t height) { return PackValue(RxIntSize(width, height)); }

// Records how often snapshots draw and fills the canvas with one colour.
std::atomic<int> g_paints{0};
// Takes the place of the trace replay, so snapshots can be tested without a trace. The count tells
// a drawn snapshot from one that was put off or refused.
void Paint(RxGraphicsContextRemote*, platform::GraphicsContext& canvas, const RxFloatRect& rect) {
  ++g_paints;
  canvas.SetFillColor(platform::Color(0, 1, 0, 1));
  canvas.FillRect(platform::Rect(rect.x, rect.y, rect.width, rect.height));
}

// Acknowledgements seen when the image announced its new content.
class AckProbe : public RxResourceClient {
 public:
  AckProbe(testing_support::FakeRepContext& rep, uint32_t id) : m_rep(rep), m_id(id) {}
  // Runs inside the image's update call and counts the packages sent so far, which lets a test
  // compare the order of sending and publishing afterwards.
  void OnResourceUpdate(RxDynamicResource*, bool, bool) override {
    acksAtUpdate.push_back(PackagesOf(m_rep, m_id).size());
  }
  void OnSubResourceUpdate(RxDynamicSubResource*, uint32_t, bool, bool) override {}
  std::vector<size_t> acksAtUpdate;

 private:
  testing_support::FakeRepContext& m_rep;
  uint32_t m_id;
};

class RxImageRemoteTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    g_paints = 0;
    RxImageCG::SetGraphicsContextPainter(&Paint);
  }
  void TearDown() override {
    RxImageCG::SetGraphicsContextPainter(nullptr);
    ImageFixture::TearDown();
  }

  SmartPointer<RxImageCG> AnnounceImage(uint32_t id, const std::map<int32_t, PackValue>& attributes) {
    EXPECT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kImage)), attributes));
    SmartPointer<RxImage> image = m_context->GetObject<RxImage>(id);
    return SmartPointer<RxImageCG>(dynamic_cast<RxImageCG*>(image.get()));
  }

  // The wait comes first so that tasks the decompressor has posted to the shared runner are in the
  // queue when it is drained. A timeout returns false without draining.
  bool WaitDecompressed() {
    return RxImageRemote::WaitForDecompressorForTesting(image_test::kDecodeWaitMs) && DrainSharedRunner();
  }
};

TEST_F(RxImageRemoteTest, KindAndReferencesAreReadAtCreation) {
  ASSERT_TRUE(m_rep->Announce(5, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
  SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(6);
  struct Case {
    std::map<int32_t, PackValue> attributes;
    int32_t kind;
    bool hasDecoder;
    bool hasContext;
    RxIntSize size;
  };
  // Keys are 0 for the kind, 1 for the decoder, 2 for the size and 3 for the graphics context.
  // Numbers are converted, so the double 6.9 finds decoder 6. An id of the wrong type, as 5 is for
  // a decoder, or one that was not announced, such as 99, gives no reference but keeps the kind. A
  // kind sent as the string "2" reads as 0, and the size then reads as empty although 3 x 3 was
  // sent.
  const Case cases[] = {
      {{{0, PackValue(1)}, {1, PackValue(6)}}, 1, true, false, {0, 0}},
      {{{0, PackValue(1LL)}, {1, PackValue(6.9)}}, 1, true, false, {0, 0}},
      {{{0, PackValue(1)}, {1, PackValue(5)}}, 1, false, false, {0, 0}},  // a graphics context id
      {{{0, PackValue(2)}, {2, SizeValue(30, 20)}}, 2, false, false, {30, 20}},
      {{{0, PackValue(3)}, {3, PackValue(5)}, {2, SizeValue(8, 9)}}, 3, false, true, {8, 9}},
      {{{0, PackValue(3)}, {3, PackValue(99)}}, 3, false, false, {0, 0}},
      {{{0, PackValue(std::string("2"))}, {2, SizeValue(3, 3)}}, 0, false, false, {0, 0}},
      {{}, 0, false, false, {0, 0}},
  };
  uint32_t id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(id);
    SmartPointer<RxImageCG> image = AnnounceImage(++id, c.attributes);
    ASSERT_TRUE(image);
    EXPECT_EQ(c.kind, image->GetKind());
    EXPECT_EQ(c.hasDecoder, static_cast<bool>(image->GetImageDecoder()));
    EXPECT_EQ(c.hasDecoder, image->GetImageDecoderCG() != nullptr);
    EXPECT_EQ(c.hasContext, static_cast<bool>(image->GetGraphicsContext()));
    EXPECT_EQ(c.size, image->GetSize());
    EXPECT_FALSE(image->GetCGImage());
    image->LoadImage();
    ASSERT_TRUE(DrainSharedRunner());
  }
}

TEST_F(RxImageRemoteTest, BitmapsAreAcknowledgedInOrderBeforeTheyArePublished) {
  SmartPointer<RxImageCG> image = AnnounceImage(10, {{0, PackValue(2)}, {2, SizeValue(3, 2)}});
  ASSERT_TRUE(image);
  AckProbe probe(*m_rep, 10);
  RxContext::PostClosure(FROM_HERE, [&] { image->RegisterResourceClient(&probe); });
  ASSERT_TRUE(DrainSharedRunner());
  ASSERT_TRUE(Deliver(10, BitmapPackage(0x01020304, kCodecTypePng, Png(3, 2, 255, 0, 0))));
  ASSERT_TRUE(Deliver(10, BitmapPackage(0x0A0B0C0D, kCodecTypeJpeg, Jpeg(6, 5, 0x00FF00))));
  ASSERT_TRUE(WaitDecompressed());
  // An empty task on the socket thread flushes what was queued there earlier, so the list of sent
  // packages is complete when it is read.
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ((std::vector<Bytes>{{1, 4, 3, 2, 1}, {1, 0x0D, 0x0C, 0x0B, 0x0A}}), PackagesOf(*m_rep, 10));
  // Each publication finds its own acknowledgement already sent.
  ASSERT_EQ(2u, probe.acksAtUpdate.size());
  // A lower bound, since the second bitmap's acknowledgement may already be out when the first one
  // is published. Exact counts would make the test depend on timing.
  EXPECT_GE(probe.acksAtUpdate[0], 1u);
  EXPECT_GE(probe.acksAtUpdate[1], 2u);
  SmartPointer<GxBitmap> bitmap = image->GetBitmap();
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(6, bitmap->GetWidth());
  EXPECT_FALSE(bitmap->IsOpaque());
  // The probe lives on the stack, so it is taken off the image, and the drain waits for that,
  // before the test returns.
  RxContext::PostClosure(FROM_HERE, [&] { image->UnregisterResourceClient(&probe); });
  ASSERT_TRUE(DrainSharedRunner());
}

TEST_F(RxImageRemoteTest, OnlyCodecThreeSelectsPng) {
  const Bytes png = Png(2, 2, 1, 2, 3);
  const Bytes jpeg = Jpeg(2, 2, 0x102030);
  struct Case {
    uint8_t codec;
    const Bytes* bytes;
    bool decoded;
  };
  // One image takes the rows in turn, so a failed decode must also clear the last result: codec 9
  // leaves a bitmap, and the JPEG sent next as codec 3 has to remove it. The codec byte alone
  // picks the decoder, as the PNG bytes that fail under codecs 1 and 0 show.
  const Case cases[] = {{0, &jpeg, true}, {1, &jpeg, true}, {2, &jpeg, true}, {4, &jpeg, true}, {9, &jpeg, true},
                        {3, &jpeg, false}, {3, &png, true}, {1, &png, false}, {0, &png, false}};
  SmartPointer<RxImageCG> image = AnnounceImage(11, {{0, PackValue(2)}, {2, SizeValue(2, 2)}});
  uint32_t ack = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(Deliver(11, BitmapPackage(++ack, c.codec, *c.bytes)));
    ASSERT_TRUE(WaitDecompressed());
    EXPECT_EQ(c.decoded, static_cast<bool>(image->GetBitmap())) << int(c.codec) << " " << (c.bytes == &png);
    EXPECT_EQ(c.decoded, static_cast<bool>(image->GetCGImage()));
  }
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ(std::size(cases), PackagesOf(*m_rep, 11).size());
}

TEST_F(RxImageRemoteTest, ShortBitmapPackagesAreAcknowledgedAndLeaveNoBitmap) {
  SmartPointer<RxImageCG> image = AnnounceImage(12, {{0, PackValue(2)}, {2, SizeValue(2, 2)}});
  ASSERT_TRUE(Deliver(12, BitmapPackage(1, kCodecTypePng, Png(2, 2, 1, 2, 3))));
  ASSERT_TRUE(WaitDecompressed());
  ASSERT_TRUE(image->GetBitmap());
  ASSERT_TRUE(Deliver(12, BitmapPackage(2, kCodecTypePng, {})));  // the 14-byte header alone
  ASSERT_TRUE(WaitDecompressed());
  EXPECT_FALSE(image->GetBitmap());
  ASSERT_TRUE(Deliver(12, {0, 3, 0, 0, 0, 1}));  // a header cut after the id
  ASSERT_TRUE(Deliver(12, {0, 4, 0}));           // cut inside the id: nothing
  ASSERT_TRUE(Deliver(12, {}));
  ASSERT_TRUE(Deliver(12, {5}));
  ASSERT_TRUE(WaitDecompressed());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  // The exact list also proves the silence: the package cut inside its id, the empty one and kind
  // 5 add nothing to it.
  EXPECT_EQ((std::vector<Bytes>{Ack(1), Ack(2), Ack(3)}), PackagesOf(*m_rep, 12));
}

TEST_F(RxImageRemoteTest, ImagesWithoutAKindStillAcknowledgeBitmaps) {
  SmartPointer<RxImageCG> image = AnnounceImage(13, {});
  ASSERT_TRUE(Deliver(13, BitmapPackage(77, kCodecTypePng, Png(2, 2, 1, 2, 3))));
  ASSERT_TRUE(WaitDecompressed());
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ((std::vector<Bytes>{Ack(77)}), PackagesOf(*m_rep, 13));
  EXPECT_FALSE(image->GetCGImage());
  EXPECT_EQ(RxIntSize(), image->GetSize());
}

TEST_F(RxImageRemoteTest, EveryCallMakesANewPlatformImageOfTheBitmap) {
  SmartPointer<RxImageCG> image = AnnounceImage(14, {{0, PackValue(2)}, {2, SizeValue(2, 2)}});
  ASSERT_TRUE(Deliver(14, BitmapPackage(1, kCodecTypePng, Png(2, 2, 1, 2, 3))));
  ASSERT_TRUE(WaitDecompressed());
  RetainPtr<platform::Image> first = image->GetCGImage();
  RetainPtr<platform::Image> second = image->GetCGImage();
  ASSERT_TRUE(first && second);
  // Both pointers are still held, so the addresses cannot match through reuse of freed memory.
  EXPECT_NE(first.get(), second.get());
}

TEST_F(RxImageRemoteTest, LoadImageFetchesTheDecodersData) {
  SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(20);
  const Bytes png = Png(4, 4, 1, 1, 1);
  ASSERT_TRUE(Deliver(20, Concat(Concat({3}, Le32(static_cast<uint32_t>(png.size()))), Le64(0xABCDEF))));
  SmartPointer<RxImageCG> image = AnnounceImage(21, {{0, PackValue(1)}, {1, PackValue(20)}});
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->GetCGImage());
  // Loading passes through to the decoder, which asks for its data with the one-byte package 4.
  // The bytes then come back under kind 1, and the image takes its size and picture from the
  // decoder.
  image->LoadImage();
  ASSERT_TRUE(m_rep->RunOnSocketThread([] {}));
  EXPECT_EQ((std::vector<Bytes>{{4}}), PackagesOf(*m_rep, 20));
  ASSERT_TRUE(Deliver(20, Concat({1}, png)));
  ASSERT_TRUE(WaitDecoded());
  EXPECT_TRUE(image->GetCGImage());
  EXPECT_EQ(RxIntSize(4, 4), image->GetSize());
  // Drawn from the original bytes: nothing to upgrade.
  EXPECT_FALSE(image->IsServerCompressed());
}

class RxImageSnapshotTest : public RxImageRemoteTest {
 protected:
  void SetUp() override {
    RxImageRemoteTest::SetUp();
    // The context is announced first because the image looks it up by id on creation.
    ASSERT_TRUE(m_rep->Announce(30, PackValue(static_cast<int>(RxContextType::kGraphicsContext))));
    m_image = AnnounceImage(31, {{0, PackValue(3)}, {3, PackValue(30)}, {2, SizeValue(10, 6)}});
    ASSERT_TRUE(m_image);
  }
  void TearDown() override {
    m_image = nullptr;
    RxImageRemoteTest::TearDown();
  }
  SmartPointer<RxImageCG> m_image;
};

TEST_F(RxImageSnapshotTest, BeforeTheFirstSnapshotThereIsNoImage) {
  EXPECT_FALSE(m_image->GetCGImage());
  ASSERT_TRUE(Deliver(31, {2}));
  EXPECT_EQ(1, g_paints.load());
  RetainPtr<platform::Image> snapshot = m_image->GetCGImage();
  ASSERT_TRUE(snapshot);
  const int scale = IsRetinaDisplay() ? 2 : 1;
  EXPECT_EQ(10 * scale, snapshot->Width());
  EXPECT_EQ(6 * scale, snapshot->Height());
}

TEST_F(RxImageSnapshotTest, SnapshotsWaitWhileTheRenderTraceIsLocked) {
  RxGraphicsContextRemote::LockRenderTrace();
  // Delivery still succeeds and the runner still drains, so the locked snapshot is put off without
  // blocking its thread, then runs on the drain after the unlock.
  ASSERT_TRUE(Deliver(31, {2}));
  EXPECT_EQ(0, g_paints.load());
  EXPECT_FALSE(m_image->GetCGImage());
  RxGraphicsContextRemote::UnlockRenderTrace();
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_EQ(1, g_paints.load());
  EXPECT_TRUE(m_image->GetCGImage());
}

TEST_F(RxImageSnapshotTest, TheCanvasKeepsTheSizeOfTheFirstSnapshot) {
  ASSERT_TRUE(Deliver(31, {2}));
  const RxIntSize first = m_image->GetCanvasSizeForTesting();
  ASSERT_TRUE(m_rep->SetRemoteAttribute(31, 2, SizeValue(40, 40)));
  ASSERT_TRUE(Deliver(31, {2}));
  EXPECT_EQ(2, g_paints.load());
  EXPECT_EQ(first, m_image->GetCanvasSizeForTesting());
  EXPECT_EQ(RxIntSize(40, 40), m_image->GetSize());
}

TEST_F(RxImageSnapshotTest, TheCanvasIsBoundedByThePixelCapBeforeAllocation) {
  // The setter returns the old cap, which goes back in before the checks. A cap of 1000 would let
  // 10 x 6 through even at scale 2, with 240 pixels, so the refusal comes from the new size,
  // 10,000,000,000 pixels.
  const uint64_t saved = GxBitmap::SetMaxPixels(1000);
  ASSERT_TRUE(m_rep->SetRemoteAttribute(31, 2, SizeValue(100000, 100000)));
  testing_support::LogCapture log;
  ASSERT_TRUE(Deliver(31, {2}));
  GxBitmap::SetMaxPixels(saved);
  EXPECT_EQ(0, g_paints.load());
  EXPECT_FALSE(m_image->GetCGImage());
  EXPECT_EQ(RxIntSize(), m_image->GetCanvasSizeForTesting());
  EXPECT_TRUE(log.Contains("WARNING: RxImage [100000x100000] snapshot canvas refused."));
}

TEST_F(RxImageSnapshotTest, ASnapshotOfAnImageWithoutAGraphicsContextDoesNothing) {
  SmartPointer<RxImageCG> orphan = AnnounceImage(32, {{0, PackValue(3)}, {3, PackValue(999)}, {2, SizeValue(4, 4)}});
  ASSERT_TRUE(Deliver(32, {2}));
  EXPECT_EQ(0, g_paints.load());
  EXPECT_FALSE(orphan->GetCGImage());
}

// Snapshots replay the graphics context's own render trace.
class RxImageSnapshotReplayTest : public RxImageSnapshotTest {
 protected:
  void SetUp() override {
    RxImageSnapshotTest::SetUp();
    // Undoes the painter that the base SetUp installed, which is why this comes after it. g_paints
    // stays at zero in these tests.
    RxImageCG::SetGraphicsContextPainter(nullptr);
  }

  static Bytes Fill(float x, float y, float w, float h, uint32_t argb) {
    return testing_support::FrameRenderCommand(
        testing_support::RenderCommandBody(27).FloatRect(x, y, w, h).Color(argb).U8(0));
  }
  // A trace of the context's whole area: the kind byte, the dirty rectangle,
  // the framed commands and the end marker.
  bool SendTrace(const Bytes& commands) {
    BlockStream stream;
    stream << static_cast<uint8_t>(1) << RxIntRect(0, 0, 10, 6);
    Bytes package(stream.GetSize());
    stream.GetIterator().GetData(package.data(), stream.GetSize());
    package.insert(package.end(), commands.begin(), commands.end());
    package.push_back(0);
    return Deliver(30, package);
  }
  // The snapshot drawn by the page's image command into a 10 x 6 top-down
  // bitmap, as 0xAARRGGBB rows.
  std::vector<uint32_t> DrawnSnapshot() {
    platform::RefPtr<platform::GraphicsContext> page = platform::GraphicsContext::CreateBitmap(
        10, 6, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
    SmartPointer<RxRenderContextCG> context = RxRenderContextCG::Create(page.get());
    context->GCDrawImageBitmap(m_image.get(), RxFloatRect(0, 0, 10, 6), RxFloatRect(0, 0, 10, 6), RxColorSpace{},
                               kCompositeCopy);
    context = nullptr;
    page->Flush();
    std::vector<uint32_t> pixels(60);
    // Rows are copied one at a time, 10 pixels of 4 bytes, because BytesPerRow may be larger than
    // 40. The BGRA bytes read as 0xAARRGGBB on a little-endian machine.
    for (int y = 0; y < 6; ++y) std::memcpy(&pixels[y * 10], page->BitmapData() + y * page->BytesPerRow(), 40);
    return pixels;
  }
};

TEST_F(RxImageSnapshotReplayTest, ASnapshotShowsTheShapesOfTheTraceUpright) {
  constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u;
  // Red covers columns 1 to 3 of rows 1 and 2, blue columns 6 to 8 of rows 3 to 5. The layout
  // differs from top to bottom and from left to right, so a flipped picture would fail.
  ASSERT_TRUE(SendTrace(Concat(Concat(Fill(0, 0, 10, 6, kGreen), Fill(1, 1, 3, 2, kRed)), Fill(6, 3, 3, 3, kBlue))));
  ASSERT_TRUE(Deliver(31, {2}));
  ASSERT_TRUE(m_image->GetCGImage());
  const std::vector<uint32_t> pixels = DrawnSnapshot();
  const char* expected[6] = {"gggggggggg", "grrrgggggg", "grrrgggggg", "ggggggbbbg", "ggggggbbbg", "ggggggbbbg"};
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) {
      const uint32_t want = expected[y][x] == 'r' ? kRed : expected[y][x] == 'b' ? kBlue : kGreen;
      EXPECT_EQ(want, pixels[y * 10 + x]) << "at " << x << ", " << y << std::hex << ": " << pixels[y * 10 + x];
    }
  }
}

// The canvas is not cleared: a later snapshot draws the new trace over the
// last one, and the image taken before keeps its own pixels.
TEST_F(RxImageSnapshotReplayTest, ALaterSnapshotDrawsOverTheLastAndEarlierImagesStay) {
  constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu;
  ASSERT_TRUE(SendTrace(Fill(0, 0, 10, 6, kRed)));
  ASSERT_TRUE(Deliver(31, {2}));
  RetainPtr<platform::Image> first = m_image->GetCGImage();
  ASSERT_TRUE(SendTrace(Fill(0, 0, 5, 6, kBlue)));
  ASSERT_TRUE(Deliver(31, {2}));
  ASSERT_NE(first.get(), m_image->GetCGImage().get());
  const std::vector<uint32_t> pixels = DrawnSnapshot();
  EXPECT_EQ(kBlue, pixels[2 * 10 + 1]);
  EXPECT_EQ(kRed, pixels[2 * 10 + 8]);
  ASSERT_TRUE(first->Data());
  // Snapshot data is in device pixels, so the point at column 1, row 2 is scaled: at scale 2 it is
  // pixel column 2 of row 4, 8 bytes in. That is where the page is now blue, and the older image
  // must still be red.
  const int scale = first->Width() / 10;
  uint32_t early;
  std::memcpy(&early, first->Data() + (2 * scale) * first->BytesPerRow() + 1 * scale * 4, 4);
  EXPECT_EQ(kRed, early);
}

}  // namespace
}  // namespace quorvex
