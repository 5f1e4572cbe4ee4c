/*
 * Feeds encoded images to a decoder as server packages and checks what comes out: the platform
 * image, its size, the memory charged for it and the animation frame shown at a given moment. Load
 * carries an image the whole way, from the signature package through the request and the data
 * package to the finished decode. Memory limits come from two places: a process-wide status source
 * that tests replace, and the session's image budget reached through m_context. Animation tests
 * pin a reference time to choose a frame and move a fake clock to make scheduled updates run.
 */
#include "remote/images/RxImageDecoderCG.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/GxEncoderWebP.h"
#include "remote/context/RxConfig.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "tests/remote/RxImageTestSupport.h"

namespace quorvex {
namespace {

using namespace image_test;
using Bytes = std::vector<uint8_t>;

// A 2 x 1 bottom-up 24-bit BMP: blue, then white.
Bytes Bmp() {
  Bytes out{'B', 'M'};
  auto le32 = [&](uint32_t v) {
    Bytes b = Le32(v);
    out.insert(out.end(), b.begin(), b.end());
  };
  auto le16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  // File size: 54 bytes of headers (14 and 40) plus one pixel row of 8 bytes.
  le32(54 + 8);
  le32(0);
  le32(54);
  le32(40);
  le32(2);
  // A positive height is what marks the rows as stored bottom-up.
  le32(1);
  le16(1);
  le16(24);
  le32(0);
  le32(8);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  // Two pixels of three bytes, blue first, make 6 bytes; BMP rows are padded to a multiple of
  // four, hence the two zeros.
  out.insert(out.end(), {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0});
  return out;
}

// Returns no bytes when the encoder gives no stream; the format test checks for that before
// loading, so a failed encode does not pass for a failed decode.
Bytes WebP() {
  SmartPointer<GxBitmap> bitmap = GxBitmap::Create(4, 3, 0xFF336699u);
  std::unique_ptr<BlockStream> stream = GxEncoderWebP::Encode(*bitmap, 90);
  if (!stream) return {};
  Bytes out(stream->GetSize());
  stream->GetIterator().GetData(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// The bytes blue, green, red, alpha of the image's top-left pixel.
uint32_t FirstPixel(const RetainPtr<platform::Image>& image) {
  const uint8_t* p = image->Data();
  // Alpha goes into the top byte, so opaque blue, stored as FF 00 00 FF, reads as 0xFF0000FF.
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}

class RxImageDecoderCGTest : public ImageFixture {
 protected:
  void SetUp() override {
    ImageFixture::SetUp();
    // The id equals Load's default, so tests with one decoder need not name it.
    m_decoder = AnnounceDecoder(71);
    ASSERT_TRUE(m_decoder);
  }
  void TearDown() override {
    m_decoder = nullptr;
    // The memory source and the animation clock are process-wide: leave the
    // real ones for the next test.
    RxImageDecoderCG::SetMemoryStatusSourceForTesting(nullptr);
    RxImageDecoderCG::SetReferenceTime(TickTimestamp());
    ImageFixture::TearDown();
  }

  // Hands the bytes to the decoder as a server answer and waits for the
  // decode.
  void Load(const Bytes& bytes, uint32_t id = 71) {
    SmartPointer<RxImageDecoderRemote> decoder = m_context->GetObject<RxImageDecoderRemote>(id);
    ASSERT_TRUE(decoder);
    // Kind 3 announces the size and a signature made from the id, 0x77 + 71 for the default, so
    // decoders with different ids do not share cached bytes.
    ASSERT_TRUE(Deliver(id, Concat(Concat({3}, Le32(static_cast<uint32_t>(bytes.size()))), Le64(0x77 + id))));
    // When images load on demand a signature alone asks for nothing, and data that was not
    // requested is discarded, so the request must come before the data package. The result is
    // ignored because it is false when the request has already gone out.
    decoder->RequestData();
    ASSERT_TRUE(Deliver(id, Concat({1}, bytes)));
    ASSERT_TRUE(WaitDecoded());
  }

  SmartPointer<RxImageDecoderCG> m_decoder;
};

TEST_F(RxImageDecoderCGTest, FormatsAreRecognisedByTheirBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool decoded;
    RxIntSize size;
    bool animation;
  };
  const Case cases[] = {
      {"jpeg", Jpeg(5, 4, 0xFF2040), true, {5, 4}, false},
      {"png", Png(3, 2, 1, 2, 3, 128), true, {3, 2}, false},
      {"gif", Gif({10, 10}, 0), true, {1, 1}, true},
      {"bmp", Bmp(), true, {2, 1}, false},
      {"webp", WebP(), true, {4, 3}, false},
      {"unknown", Bytes(64, 0x42), false, {0, 0}, false},
  };
  // The cases run with ids 301 to 306, apart from the fixture's decoder and from one another.
  uint32_t id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    SmartPointer<RxImageDecoderCG> decoder = AnnounceDecoder(++id);
    Load(c.bytes, id);
    // An unrecognised image ends with no frames, size 0 x 0 and no platform image. Its 0x42 bytes
    // begin with a BMP's 'B' but lack the 'M'.
    EXPECT_EQ(c.decoded, decoder->GetFrameCountForTesting() > 0);
    EXPECT_EQ(c.size, decoder->GetSize());
    EXPECT_EQ(c.animation, decoder->IsAnimation());
    EXPECT_EQ(c.decoded, static_cast<bool>(decoder->GetCGImage()));
  }
}

TEST_F(RxImageDecoderCGTest, BmpPixelsReachThePlatformImage) {
  Load(Bmp());
  RetainPtr<platform::Image> image = m_decoder->GetCGImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(0xFF0000FFu, FirstPixel(image));
  // The image has one row, so the frame buffer size is just the bytes per row.
  EXPECT_EQ(static_cast<uint32_t>(image->BytesPerRow() * 1), m_decoder->GetFrameBufferSize());
}

// Global because the status source is a plain function pointer and cannot carry state; set it
// before the check that should see it.
MemoryStatus g_status;
MemoryStatus TestStatus() { return g_status; }

TEST_F(RxImageDecoderCGTest, MemoryCheckRefusesOnlyWhenTheApplicationIsLargeAndFreeMemoryLow) {
  RxImageDecoderCG::SetMemoryStatusSourceForTesting(&TestStatus);
  constexpr uint64_t MiB = 1u << 20;
  struct Case {
    uint64_t physical, resident, free;
    GxSize size;
    bool allowed;
  };
  // At four bytes a pixel, 1024 x 1024 takes 4 MiB, and 12 - 4 leaves exactly the 8 MiB that must
  // remain. One more row takes another 4096 bytes and is refused. In the last row 400 bytes would
  // fit into the free 1 MiB, but the 8 MiB would not remain. At exactly half the physical memory,
  // 500 of 1000 MiB, free memory is not considered.
  const Case cases[] = {
      {0, 900 * MiB, 0, {1000, 1000}, true},                // physical memory unknown
      {1000 * MiB, 500 * MiB, 0, {1000, 1000}, true},       // half the memory or less
      {1000 * MiB, 501 * MiB, 12 * MiB, {1024, 1024}, true},  // exactly 8 MiB left
      {1000 * MiB, 501 * MiB, 12 * MiB, {1024, 1025}, false},
      {1000 * MiB, 900 * MiB, 1 * MiB, {10, 10}, false},
  };
  for (const Case& c : cases) {
    // The members are filled by position, in a different order from Case: free, resident, then
    // physical.
    g_status = MemoryStatus{0, c.free, c.resident, c.physical};
    EXPECT_EQ(c.allowed, m_decoder->CheckFreeMemoryForImageSize(c.size))
        << c.physical / MiB << " " << c.resident / MiB << " " << c.free / MiB;
  }
}

TEST_F(RxImageDecoderCGTest, RefusalForMemoryIsLoggedAndReleasesEveryTrackedDecoder) {
  // Loaded before the low-memory source is installed, or this image would be refused as well.
  Load(Png(2, 2, 9, 9, 9));
  ASSERT_EQ(RxImageDecoderRemote::kDecoded, m_decoder->GetState());
  ASSERT_TRUE(RxImageDecoderManager::SharedInstance()->IsTrackedForTesting(m_decoder.get()));
  // The process holds 900 of 1000 MiB with 4 MiB free. A 512 x 512 image needs 1 MiB, which would
  // leave 3 MiB: the figure the log line must show.
  g_status = MemoryStatus{0, 4u << 20, 900u << 20, 1000u << 20};
  RxImageDecoderCG::SetMemoryStatusSourceForTesting(&TestStatus);
  testing_support::LogCapture log;
  SmartPointer<RxImageDecoderCG> other = AnnounceDecoder(72);
  Load(Png(512, 512, 1, 1, 1), 72);
  EXPECT_EQ(0u, other->GetFrameCountForTesting());
  // The decoder that was already finished loses its frames too, though the refused image belonged
  // to the other one.
  EXPECT_EQ(RxImageDecoderRemote::kReleased, m_decoder->GetState());
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    logged |= line.find("::CheckFreeMemoryForImageSize() cancel load image [512x512], expected free mem: "
                        "3.000000MB, free all image resources.") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RxImageDecoderCGTest, LargeJpegImagesAreLoadedScaled) {
  // The scale is the shorter side over 2048, here about 1.465, so 4000 becomes 2730.67 and is cut
  // to 2730. A shorter side of 2048 or less, as in the last two calls, leaves the scale at 1.
  EXPECT_DOUBLE_EQ(3000.0 / 2048, RxImageDecoderCG::JpegLoadScale(3000, 4000));
  EXPECT_EQ(2730u, static_cast<unsigned>(4000 / RxImageDecoderCG::JpegLoadScale(3000, 4000)));
  EXPECT_EQ(2048u, static_cast<unsigned>(3000 / RxImageDecoderCG::JpegLoadScale(3000, 4000)));
  EXPECT_EQ(1.0, RxImageDecoderCG::JpegLoadScale(3000, 1000));
  EXPECT_EQ(1.0, RxImageDecoderCG::JpegLoadScale(2048, 4000));

  // 2100 / 2048 is about 1.025, and 2200 divided by that is 2145.5, cut to 2145. GetSize still
  // reports the announced picture's 2100 x 2200, while the frame buffer size and the budget follow
  // the scaled pixels.
  Load(Jpeg(2100, 2200, 0x3060A0));
  RetainPtr<platform::Image> image = m_decoder->GetCGImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(2048, image->Width());
  EXPECT_EQ(2145, image->Height());
  EXPECT_EQ(RxIntSize(2100, 2200), m_decoder->GetSize());
  EXPECT_EQ(static_cast<uint32_t>(image->BytesPerRow() * 2145), m_decoder->GetFrameBufferSize());
  // Only the scaled image stays charged, until its release.
  const SmartPointer<GxImageBudget>& budget = m_context->GetImageBudget();
  EXPECT_EQ(budget->GetCharged(), 2048u * 2145 * 4);
  m_decoder->FreeImageResource(0);
  EXPECT_EQ(budget->GetCharged(), 0u);
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t LinesWith(const testing_support::LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

TEST_F(RxImageDecoderCGTest, ImagesPastTheSessionBudgetAreRefusedOnceAndStayCached) {
  const SmartPointer<GxImageBudget>& budget = m_context->GetImageBudget();
  budget->SetCapacity(100000);
  testing_support::LogCapture log;
  const Bytes large = Png(200, 200, 1, 2, 3);  // 160,000 bytes decoded
  Load(large);
  EXPECT_EQ(0u, m_decoder->GetFrameCountForTesting());
  EXPECT_FALSE(m_decoder->GetCGImage());
  // Nothing was charged before, so the whole capacity is still reported as left.
  EXPECT_EQ(1u, LinesWith(log, "image [200x200] refused by the image memory budget (100000 of 100000 bytes left)"));
  // Refused for memory, not undecodable: the bytes stay for a later session.
  EXPECT_TRUE(CacheHas(0x77 + 71, static_cast<uint32_t>(large.size())));
  EXPECT_EQ(0u, budget->GetCharged());

  // What fits is decoded and charged until released.
  SmartPointer<RxImageDecoderCG> small = AnnounceDecoder(72);
  Load(Png(100, 100, 4, 5, 6), 72);
  EXPECT_EQ(1u, small->GetFrameCountForTesting());
  EXPECT_EQ(40000u, budget->GetCharged());
  // The 40,000 bytes charged for the small image leave 60,000, so 90,000 are refused although they
  // would fit an empty budget.
  SmartPointer<RxImageDecoderCG> third = AnnounceDecoder(73);
  Load(Png(150, 150, 4, 5, 6), 73);  // 90,000 bytes: more than is left
  EXPECT_EQ(0u, third->GetFrameCountForTesting());
  small->FreeImageResource(0);
  // The refused third image left no charge behind, so releasing the small one brings the total to
  // zero.
  EXPECT_EQ(0u, budget->GetCharged());
  EXPECT_EQ(2u, LinesWith(log, "refused by the image memory budget"));
}

TEST_F(RxImageDecoderCGTest, AnAnimationKeepsTheFramesTheSessionBudgetAllows) {
  // 3,000 one-pixel frames over a 64 x 64 screen would be 49 MB of canvases.
  const uint64_t canvas = 64 * 64 * 4;
  const SmartPointer<GxImageBudget>& budget = m_context->GetImageBudget();
  // Room for 20 canvases of 16,384 bytes, with 64 bytes over that cannot hold a 21st.
  budget->SetCapacity(canvas * 20 + 64);
  testing_support::LogCapture log;
  Load(OnePixelFramesGif(64, 64, 3000));
  EXPECT_TRUE(m_decoder->IsAnimation());
  // Unlike a still image, an animation that does not fit is shortened rather than refused.
  EXPECT_EQ(20u, m_decoder->GetFrameCountForTesting());
  EXPECT_TRUE(m_decoder->GetCGImage());
  EXPECT_EQ(canvas * 20, budget->GetCharged());
  EXPECT_EQ(1u, LinesWith(log, "animation [64x64] cut to 20 frames by the image memory budget"));
  m_decoder->FreeImageResource(0);
  EXPECT_EQ(0u, budget->GetCharged());
}

class RxImageDecoderAnimationTest : public RxImageDecoderCGTest {
 protected:
  // Frames of 20, 100 and 0 ms: red, blue, red; loop count 0 loops for ever.
  void LoadAnimation(int loops) {
    Load(Gif({2, 10, 0}, loops));
    ASSERT_TRUE(m_decoder->IsAnimation());
    m_start = RxImageDecoderRemote::Now();
  }
  // Moves the moment used for drawing, not the clock, and draws. Drawing may also schedule the
  // next update, which several tests check afterwards. No image gives 0, which equals neither
  // colour since both have full alpha.
  uint32_t FrameAt(uint32_t elapsed) {
    RxImageDecoderCG::SetReferenceTime(TickTimestamp(m_start.GetMilliseconds() + elapsed));
    RetainPtr<platform::Image> image = m_decoder->GetCGImage();
    return image ? FirstPixel(image) : 0;
  }

  testing_support::FakeClock m_clock;
  TickTimestamp m_start;
};

constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kBlue = 0xFF0000FFu;

TEST_F(RxImageDecoderAnimationTest, FramesLastAtLeastSixtyMilliseconds) {
  LoadAnimation(0);
  // The 20 and 0 ms frames are raised to 60 ms, so 60 + 100 + 60 = 220. Red ends at 60, blue at
  // 160, and the last red at 220.
  EXPECT_EQ(220u, m_decoder->GetTotalDurationForTesting());
  EXPECT_EQ(kRed, FrameAt(0));
  EXPECT_EQ(kRed, FrameAt(59));
  EXPECT_EQ(kBlue, FrameAt(70));
  EXPECT_TRUE(m_decoder->IsAnimationUpdateScheduledForTesting());
  EXPECT_EQ(kBlue, FrameAt(159));
  EXPECT_EQ(kRed, FrameAt(160));
  // Looping for ever.
  EXPECT_EQ(kBlue, FrameAt(220 * 7 + 70));
}

TEST_F(RxImageDecoderAnimationTest, TheNextUpdateComesWhenTheShownFrameEnds) {
  LoadAnimation(0);
  EXPECT_EQ(kBlue, FrameAt(70));
  ASSERT_TRUE(m_decoder->IsAnimationUpdateScheduledForTesting());
  // Blue ends at 160, 90 ms after the drawn moment: at 89 ms the update must still be pending, and
  // one more millisecond lets it run.
  m_clock.AdvanceMillis(89);
  ASSERT_TRUE(DrainSharedRunner());
  EXPECT_TRUE(m_decoder->IsAnimationUpdateScheduledForTesting());
  m_clock.AdvanceMillis(1);
  ASSERT_TRUE(RunMainUntil([&] { return !m_decoder->IsAnimationUpdateScheduledForTesting(); }));
}

TEST_F(RxImageDecoderAnimationTest, WithoutALoopCountTheAnimationPlaysOnceAndStops) {
  Load(Gif({2, 10, 0}, -1));  // no loop extension
  m_start = RxImageDecoderRemote::Now();
  EXPECT_EQ(kBlue, FrameAt(70));
  ASSERT_TRUE(DrainSharedRunner());
  // Lets the update scheduled by the draw at 70 ms run out, so that the checks below see only what
  // later draws schedule.
  m_clock.AdvanceMillis(1000);
  ASSERT_TRUE(RunMainUntil([&] { return !m_decoder->IsAnimationUpdateScheduledForTesting(); }));
  EXPECT_EQ(kRed, FrameAt(220));
  // One round of 220 ms is over. The first and last frames are both red, so the stop shows in no
  // further update being scheduled.
  EXPECT_FALSE(m_decoder->IsAnimationUpdateScheduledForTesting());
  EXPECT_EQ(kRed, FrameAt(5000));
  EXPECT_FALSE(m_decoder->IsAnimationUpdateScheduledForTesting());
}

TEST_F(RxImageDecoderAnimationTest, ImagesDrawnInOnePassShowTheSameMoment) {
  LoadAnimation(0);
  SmartPointer<RxImageDecoderCG> other = AnnounceDecoder(73);
  Load(Gif({2, 10, 0}, 0), 73);
  // Moment 100 lies inside the blue frame, between 60 and 160 ms. Both animations were loaded
  // without the clock being advanced in between.
  RxImageDecoderCG::SetReferenceTime(TickTimestamp(m_start.GetMilliseconds() + 100));
  m_clock.AdvanceMillis(3000);  // the clock moves on; the pass's moment does not
  EXPECT_EQ(FirstPixel(m_decoder->GetCGImage()), FirstPixel(other->GetCGImage()));
  EXPECT_EQ(kBlue, FirstPixel(other->GetCGImage()));
}

}  // namespace
}  // namespace quorvex
