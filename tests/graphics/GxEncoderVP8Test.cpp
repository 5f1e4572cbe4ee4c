/*
 * Checks the VP8 encoders: their settings for each mode, the times they submit, how they drop
 * frames, and the picture quality after a round trip through the decoders. Generated frames go
 * into EncodeFrame, which appends packets the caller must delete, or, for the transparent encoder,
 * fills one packet stream. Encoder and decoder live across a whole sequence, because later frames
 * depend on earlier ones. Quality is judged by PSNR against the source pixels.
 */
#include "graphics/GxEncoderVP8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "graphics/GxDecoderVP8.h"

namespace quorvex {
namespace {

// The list holds owning raw pointers, so clearing it alone would leak the packets.
void FreeAll(std::list<BlockStream*>& packets) {
  for (BlockStream* p : packets) delete p;
  packets.clear();
}

// A smooth moving picture: gradients with a shifted square.
std::vector<uint32_t> Picture(int w, int h, int frame, bool withAlpha = false) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t r = static_cast<uint32_t>((x * 255) / (w - 1));
      uint32_t g = static_cast<uint32_t>((y * 255) / (h - 1));
      uint32_t b = 128;
      // The square moves 4 pixels per frame and wraps at half the width. With w = 320 it starts at
      // x = 12 in frame 3 and is back at 0 in frame 40; being w / 4 wide, it never leaves the
      // picture.
      const int sx = (frame * 4) % (w / 2);
      if (x >= sx && x < sx + w / 4 && y >= h / 4 && y < h / 2) b = 240;
      // The left half is opaque; the right half ramps from alpha 0 in the top row to 255 in the
      // bottom row.
      uint32_t a = withAlpha ? static_cast<uint32_t>(x < w / 2 ? 255 : (y * 255) / (h - 1)) : 255;
      px[static_cast<size_t>(y) * w + x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return px;
}

// A negative shift compares blue, green and red. Otherwise the single channel at that shift is
// counted three times, which leaves the mean unchanged; 24 selects alpha. The vector must have the
// bitmap's dimensions, with no padding between rows.
double Psnr(const std::vector<uint32_t>& a, const GxBitmap& b, int shift) {
  double sum = 0;
  size_t n = 0;
  for (int y = 0; y < b.GetHeight(); ++y) {
    for (int x = 0; x < b.GetWidth(); ++x) {
      const uint32_t p = a[static_cast<size_t>(y) * b.GetWidth() + x];
      const uint32_t q = *b.GetBuffer(x, y);
      for (int c = 0; c < 3; ++c) {
        const int s = shift >= 0 ? shift : c * 8;
        const double d = double((p >> s) & 255) - double((q >> s) & 255);
        sum += d * d;
        ++n;
      }
    }
  }
  const double mse = sum / double(n);
  // Identical pictures would divide by zero, so they get a fixed high value. For scale, a mean
  // squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(GxEncoderVP8Test, ConfigurationByMode) {
  struct Case {
    GxEncoderVP8::Mode mode;
    unsigned bitrate;
    unsigned drop;
  };
  // Alpha gets a quarter of the colour bitrate and starts with frame dropping off.
  for (const Case& c : {Case{GxEncoderVP8::kModeColor, 640, 20}, Case{GxEncoderVP8::kModeAlpha, 160, 0},
                        Case{GxEncoderVP8::kModeYuv, 640, 20}}) {
    SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(64, 48, c.mode);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetConfiguredBitrate(), c.bitrate);
    EXPECT_EQ(e->GetConfiguredDropThreshold(), c.drop);
    EXPECT_EQ(e->GetFrameDropRate(), static_cast<int>(c.drop));
  }
  EXPECT_FALSE(GxEncoderVP8::Create(0, 48, GxEncoderVP8::kModeColor));
  EXPECT_FALSE(GxEncoderVP8::Create(64, -1, GxEncoderVP8::kModeColor));
}

TEST(GxEncoderVP8Test, BitrateFloorAndTransparentSplit) {
  SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(64, 48, GxEncoderVP8::kModeColor);
  e->SetTargetBitrate(3);
  EXPECT_EQ(e->GetConfiguredBitrate(), 5u);
  e->SetTargetBitrate(300);
  EXPECT_EQ(e->GetConfiguredBitrate(), 300u);

  SmartPointer<GxEncoderTransparentVP8> t = GxEncoderTransparentVP8::Create(64, 48);
  ASSERT_TRUE(t);
  struct Split {
    int rate, color, alpha;
  };
  // The total is split 80 to 20, and then each part is raised to at least 5. A rate of 10 gives 8
  // and 2, and the 2 becomes 5, so the parts can add up to more than the total.
  for (const Split& s : {Split{1000, 800, 200}, Split{10, 8, 5}, Split{0, 5, 5}}) {
    t->SetTargetBitrate(s.rate);
    EXPECT_EQ(t->GetColorEncoder()->GetConfiguredBitrate(), static_cast<unsigned>(s.color)) << s.rate;
    EXPECT_EQ(t->GetAlphaEncoder()->GetConfiguredBitrate(), static_cast<unsigned>(s.alpha)) << s.rate;
  }
  t->SetFrameDropRate(7);
  EXPECT_EQ(t->GetColorEncoder()->GetConfiguredDropThreshold(), 7u);
  EXPECT_EQ(t->GetAlphaEncoder()->GetConfiguredDropThreshold(), 7u);
}

TEST(GxEncoderVP8Test, PresentationTimesLagOneFrame) {
  SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(64, 48, GxEncoderVP8::kModeColor);
  std::list<BlockStream*> packets;
  const std::vector<uint32_t> px = Picture(64, 48, 0);
  // Each frame is submitted with the previous frame's time, counted from the first stamp. The
  // third call has stamp 1080 but submits 1040 - 1000 = 40; the first has no predecessor and
  // submits 0.
  const int64_t expected[] = {0, 0, 40, 80};
  const uint32_t stamps[] = {1000, 1040, 1080, 1120};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(e->EncodeFrame(TickTimestamp(stamps[i]), px.data(), 64, 48, 64 * 4, packets));
    EXPECT_EQ(e->GetLastSubmittedTime(), expected[i]) << i;
  }
  FreeAll(packets);
}

TEST(GxEncoderVP8Test, WrongSizeFails) {
  SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(64, 48, GxEncoderVP8::kModeColor);
  std::list<BlockStream*> packets;
  const std::vector<uint32_t> px = Picture(64, 48, 0);
  // Width and height are swapped, so the pixel count is the same and only the dimensions can cause
  // the refusal.
  EXPECT_FALSE(e->EncodeFrame(TickTimestamp(1), px.data(), 48, 64, 48 * 4, packets));
  EXPECT_TRUE(packets.empty());
}

// A starved constant-bit-rate stream of noise makes libvpx drop frames; a
// drop suspends dropping for exactly the next frame.
TEST(GxEncoderVP8Test, NoTwoFramesDroppedInARow) {
  SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(320, 240, GxEncoderVP8::kModeColor);
  e->SetTargetBitrate(5);
  std::mt19937 rng(7);
  std::vector<uint32_t> px(320 * 240);
  int drops = 0;
  bool previousDropped = false;
  for (int i = 0; i < 40; ++i) {
    // New noise in every frame leaves nothing to predict from the one before, which keeps the
    // encoder far above its bitrate.
    for (uint32_t& p : px) p = 0xFF000000u | (rng() & 0xFFFFFFu);
    std::list<BlockStream*> packets;
    ASSERT_TRUE(e->EncodeFrame(TickTimestamp(1000 + i * 40), px.data(), 320, 240, 320 * 4, packets));
    // A dropped frame is not an error: EncodeFrame returns true and adds no packet.
    const bool dropped = packets.empty();
    FreeAll(packets);
    if (dropped) {
      ++drops;
      EXPECT_FALSE(previousDropped) << "frame " << i;
      EXPECT_TRUE(e->IsDropSuspended());
      // With the threshold at 0 libvpx may not drop the next frame. Once that frame is encoded,
      // the configured 20 must be back, which the other branch checks.
      EXPECT_EQ(e->GetConfiguredDropThreshold(), 0u);
    } else {
      EXPECT_FALSE(e->IsDropSuspended());
      EXPECT_EQ(e->GetConfiguredDropThreshold(), 20u);
    }
    previousDropped = dropped;
  }
  EXPECT_GT(drops, 0) << "the stream never dropped a frame; the test proves nothing";
}

TEST(GxEncoderVP8Test, ColorRoundTripPsnr) {
  const int w = 320, h = 240;
  SmartPointer<GxEncoderVP8> e = GxEncoderVP8::Create(w, h, GxEncoderVP8::kModeColor);
  SmartPointer<GxDecoderVP8> d = GxDecoderVP8::Create();
  ASSERT_TRUE(e && d);
  double worst = 99;
  for (int i = 0; i < 10; ++i) {
    const std::vector<uint32_t> px = Picture(w, h, i);
    std::list<BlockStream*> packets;
    ASSERT_TRUE(e->EncodeFrame(TickTimestamp(5000 + i * 40), px.data(), w, h, w * 4, packets));
    // A dropped frame leaves this list empty, so nothing is decoded for it and the decoder simply
    // goes on with the next packet.
    for (BlockStream* p : packets) {
      BlockStream::Iterator it = p->GetIterator();
      ASSERT_TRUE(d->DecodeFrame(it, p->GetSize()));
      EXPECT_TRUE(it.IsEnd());
      std::list<SmartPointer<GxBitmap>> frames;
      d->GetFrame(frames, GxRect{});
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames.back()->IsOpaque());
      // Keeps the lowest value of the sequence, so that one bad frame cannot hide behind a good
      // average.
      worst = std::min(worst, Psnr(px, *frames.back(), -1));
    }
    FreeAll(packets);
  }
  EXPECT_GT(worst, 30.0);
}

TEST(GxEncoderVP8Test, TransparentRoundTripKeepsAlpha) {
  const int w = 160, h = 120;
  SmartPointer<GxEncoderTransparentVP8> e = GxEncoderTransparentVP8::Create(w, h);
  SmartPointer<GxDecoderTransparentVP8> d = GxDecoderTransparentVP8::Create();
  ASSERT_TRUE(e && d);
  for (int i = 0; i < 5; ++i) {
    const std::vector<uint32_t> px = Picture(w, h, i, true);
    BlockStream packet;
    ASSERT_TRUE(e->EncodeFrame(TickTimestamp(100 + i * 40), px.data(), w, h, w * 4, packet));
    // The packet ends with the end tag and starts with the colour record.
    BlockStream::Iterator probe = packet.GetIterator();
    uint8_t first = 0;
    // Peeks through an iterator of its own, so the one given to the decoder still starts at the
    // first byte.
    ASSERT_TRUE(probe.PeekData(&first, 1));
    EXPECT_EQ(first, GxEncoderTransparentVP8::kColorFrameTag);
    BlockStream::Iterator it = packet.GetIterator();
    ASSERT_TRUE(d->DecodeFrame(it, packet.GetSize()));
    EXPECT_TRUE(it.IsEnd());
    SmartPointer<GxBitmap> out;
    d->GetFrame(out, GxRect{0, 0, w, h});
    ASSERT_TRUE(out);
    // Colour is compared at every pixel, even where alpha is 0, so the decoder must return
    // straight colour and not premultiplied values.
    EXPECT_GT(Psnr(px, *out, -1), 28.0);
    EXPECT_GT(Psnr(px, *out, 24), 30.0) << "alpha channel";
  }
}

}  // namespace
}  // namespace quorvex
