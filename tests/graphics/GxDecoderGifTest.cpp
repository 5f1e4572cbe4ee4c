/*
 * Builds small GIF files byte by byte and checks the animation GxDecoderGif makes of them.
 * GifBuilder appends blocks in call order, so a test writes Screen first, then extensions and
 * images, then the trailer, and can slip in malformed bytes with Raw. The decoded frames are read
 * back as whole canvases, with their durations, disposal, loop count and background. Other tests
 * limit the decoder by bytes, by an image budget or by cutting the file short, and check which
 * frames survive. The last one compares an animation written by Pillow with Pillow's own frames.
 */
#include "graphics/GxDecoderGif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/GxImageBudget.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

using gx_test::StreamOf;

// Writes GIF files from the format's own rules: the LZW stream holds only
// literal codes, with a clear code before the table would grow a bit.
class GifBuilder {
 public:
  // The signature is always the first six bytes. Tests that need a bare image block build one with
  // a fresh builder and drop them with substr(6).
  explicit GifBuilder(const char* version = "GIF89a") { m_bytes = version; }

  GifBuilder& Screen(int width, int height, const std::vector<uint32_t>& table = {},
                     uint8_t background = 0) {
    U16(width);
    U16(height);
    // The high bit announces a global table and the low bits give its size. kTable has four
    // entries, so the byte is 0x80 | 1 = 0x81; with no table it is 0.
    m_bytes += static_cast<char>(table.empty() ? 0 : 0x80 | TableBits(table.size()));
    m_bytes += static_cast<char>(background);
    m_bytes += '\0';
    Table(table);
    return *this;
  }
  // The block's length byte is fixed at 0x0B, so the identifier must be exactly 11 characters or
  // the following bytes shift. The sub-block is passed without its length, which is written from
  // its size, so a malformed one can be tried.
  GifBuilder& Loop(const std::string& subBlock, const char* identifier = "NETSCAPE2.0") {
    m_bytes += "\x21\xFF\x0B";
    m_bytes += identifier;
    m_bytes += static_cast<char>(subBlock.size());
    m_bytes += subBlock;
    m_bytes += '\0';
    return *this;
  }
  GifBuilder& Control(int disposal, int delay, int transparent = -1) {
    m_bytes += "\x21\xF9\x04";
    // The disposal sits above bit 1 and bit 0 says that the transparent index counts: Control(4,
    // 7, 1) gives 4 << 2 | 1 = 0x11. The delay that follows is in hundredths of a second.
    m_bytes += static_cast<char>(disposal << 2 | (transparent >= 0 ? 1 : 0));
    U16(delay);
    m_bytes += static_cast<char>(transparent >= 0 ? transparent : 0);
    m_bytes += '\0';
    return *this;
  }
  // Writes the descriptor, an optional local table and the compressed pixels. The number of
  // indexes is not checked against width * height, which lets a test declare an image of size 0
  // and still supply four pixels.
  GifBuilder& Image(int x, int y, int width, int height, const std::vector<uint8_t>& indexes,
                    bool interlaced = false, const std::vector<uint32_t>& local = {},
                    int minCodeSize = 2) {
    m_bytes += ',';
    U16(x);
    U16(y);
    U16(width);
    U16(height);
    uint8_t packed = interlaced ? 0x40 : 0;
    if (!local.empty()) packed |= 0x80 | TableBits(local.size());
    m_bytes += static_cast<char>(packed);
    Table(local);
    m_bytes += static_cast<char>(minCodeSize);
    SubBlocks(Lzw(indexes, minCodeSize));
    return *this;
  }
  // Appends bytes unchanged. Text containing zero bytes has to come as a std::string with an
  // explicit length, or it would end at the first zero.
  GifBuilder& Raw(const std::string& bytes) {
    m_bytes += bytes;
    return *this;
  }
  GifBuilder& Trailer() { return Raw(";"); }
  const std::string& Bytes() const { return m_bytes; }

  // endCode false: the data just stops, as a cut-short image's does.
  static std::string Lzw(const std::vector<uint8_t>& indexes, int s, bool endCode = true) {
    // With s = 2 the codes are 3 bits wide, 4 is the clear code and 5 the end code. A clear every
    // (1 << s) - 2 = 2 literals keeps the decoder's table below eight entries, so the code width
    // never grows. s must be at least 2, since 1 would make perRun 0 and the modulo below a
    // division by zero.
    int clear = 1 << s, codeSize = s + 1, perRun = (1 << s) - 2;
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    // Packs codes lowest bit first. For {1} and s = 2 the codes 4, 1 and 5 add up to 4 + (1 << 3)
    // + (5 << 6) = 0x14C, written as 4C 01.
    auto put = [&](int code) {
      buffer |= uint32_t(code) << bits;
      bits += codeSize;
      while (bits >= 8) {
        out += static_cast<char>(buffer & 0xFF);
        buffer >>= 8;
        bits -= 8;
      }
    };
    for (size_t i = 0; i < indexes.size(); ++i) {
      // True at i = 0 as well, so the stream opens with a clear code.
      if (i % perRun == 0) put(clear);
      put(indexes[i]);
    }
    if (endCode) put(clear + 1);
    // Fewer than eight bits can be left over; they go out as one last byte padded with zeros.
    if (bits) out += static_cast<char>(buffer & 0xFF);
    return out;
  }

 private:
  // Finds the smallest n for which 2 << n holds the entries, as the format stores table sizes as
  // powers of two: 2 colours give 0, 3 or 4 give 1.
  static uint8_t TableBits(size_t entries) {
    uint8_t bits = 0;
    while ((2u << bits) < entries) ++bits;
    return bits;
  }
  void Table(const std::vector<uint32_t>& table) {
    if (table.empty()) return;
    size_t entries = 2u << TableBits(table.size());
    for (size_t i = 0; i < entries; ++i) {
      // Entries beyond the given colours are written as black, so the table has the length its
      // size bits promise.
      uint32_t c = i < table.size() ? table[i] : 0;
      m_bytes += static_cast<char>(c >> 16);
      m_bytes += static_cast<char>(c >> 8);
      m_bytes += static_cast<char>(c);
    }
  }
  void SubBlocks(const std::string& data) {
    // A sub-block's length is a single byte, so data is cut into parts of at most 255. The zero
    // length after the loop ends the chain, and empty data writes nothing else.
    for (size_t i = 0; i < data.size(); i += 255) {
      std::string part = data.substr(i, 255);
      m_bytes += static_cast<char>(part.size());
      m_bytes += part;
    }
    m_bytes += '\0';
  }
  void U16(int v) {
    m_bytes += static_cast<char>(v & 0xFF);
    m_bytes += static_cast<char>((v >> 8) & 0xFF);
  }
  std::string m_bytes;
};

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
// Index 0 is red, 1 green, 2 blue and 3 white; the expected colours below are read off this order.
const std::vector<uint32_t> kTable = {kRed, kGreen, kBlue, kWhite};

// Decodes from one contiguous buffer. The limit is a byte limit on the frames, and 0 selects the
// decoder's default.
SmartPointer<GxAnimation> Decode(const std::string& bytes, long limit = 0) {
  return GxDecoderGif::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limit);
}

uint32_t Opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

TEST(GxDecoderGifTest, VerifyChecksTheSignature) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {{"GIF89", false}, {"GIF88a", false}, {"GIF87a", true}, {"GIF89a", true}};
  for (const Case& c : cases) {
    auto stream = StreamOf(c.bytes);
    EXPECT_EQ(GxDecoderGif::Verify(stream->GetIterator()), c.ok) << c.bytes;
  }
}

TEST(GxDecoderGifTest, StillImageWithSizeAndColours) {
  GifBuilder gif;
  gif.Screen(3, 2, kTable, 2).Image(0, 0, 3, 2, {0, 1, 2, 3, 0, 1}).Trailer();
  // Blocks of 7 bytes split the 13 bytes of signature and screen descriptor, so the size has to be
  // read across a border.
  auto stream = StreamOf(gif.Bytes(), 7);
  EXPECT_EQ(GxDecoderGif::DecodeImageSize(stream->GetIterator()), (GxSize{3, 2}));
  SmartPointer<GxAnimation> anim = GxDecoderGif::Decode(stream->GetIterator(), 0);
  ASSERT_TRUE(anim);
  ASSERT_EQ(anim->GetFrameCount(), 1);
  const uint32_t* p = anim->GetFrame(0)->GetBuffer();
  EXPECT_EQ(p[0], Opaque(kRed));
  EXPECT_EQ(p[3], Opaque(kWhite));
  EXPECT_EQ(p[5], Opaque(kGreen));
  // Without a loop extension the count is 0, which differs from the -1 that an endless loop gives.
  EXPECT_EQ(anim->GetLoopCount(), 0);
}

TEST(GxDecoderGifTest, SameFramesWhereverTheBytesLie) {
  GifBuilder gif;
  // The second image covers just columns 1 to 3 and rows 1 to 2, so its frame also shows whether
  // the first frame's pixels carry over. Each canvas has 5 * 4 = 20 pixels, the length compared
  // below.
  gif.Screen(5, 4, kTable, 2)
      .Image(0, 0, 5, 4, std::vector<uint8_t>(20, 1))
      .Image(1, 1, 3, 2, {0, 1, 2, 3, 0, 1})
      .Trailer();
  const std::string bytes = gif.Bytes();
  SmartPointer<GxAnimation> expected = Decode(bytes);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->GetFrameCount(), 2);
  for (const gx_test::StreamLayout& layout : gx_test::StreamLayouts(bytes)) {
    EXPECT_EQ(GxDecoderGif::DecodeImageSize(layout.Start()), (GxSize{5, 4})) << layout.name;
    SmartPointer<GxAnimation> anim = GxDecoderGif::Decode(layout.Start(), 0);
    ASSERT_TRUE(anim) << layout.name;
    ASSERT_EQ(anim->GetFrameCount(), expected->GetFrameCount()) << layout.name;
    for (int i = 0; i < anim->GetFrameCount(); ++i) {
      SmartPointer<GxBitmap> frame = anim->GetFrame(i), want = expected->GetFrame(i);
      ASSERT_TRUE(frame && want) << layout.name << ", frame " << i;
      EXPECT_EQ(std::vector<uint32_t>(frame->GetBuffer(), frame->GetBuffer() + 20),
                std::vector<uint32_t>(want->GetBuffer(), want->GetBuffer() + 20))
          << layout.name << ", frame " << i;
    }
  }
}

TEST(GxDecoderGifTest, FirstImageLargerThanTheScreenSetsTheCanvas) {
  GifBuilder larger;
  larger.Screen(2, 2, kTable).Image(5, 5, 3, 3, std::vector<uint8_t>(9, 1)).Trailer();
  SmartPointer<GxAnimation> anim = Decode(larger.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetSize(), (GxSize{3, 3}));
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(0, 0), Opaque(kGreen));  // placed at (0, 0)
  EXPECT_EQ(anim->GetLoopCount(), 1);  // the re-created canvas takes the loop field

  // In a GIF87a file even a smaller first image sets the canvas: 2 x 2 replaces 10 x 10 and the
  // offset (1, 1) is dropped. Pixel (1, 1) is therefore the fourth index, white; with the offset
  // kept it would be the first, red.
  GifBuilder old("GIF87a");
  old.Screen(10, 10, kTable).Image(1, 1, 2, 2, {0, 1, 2, 3}).Trailer();
  anim = Decode(old.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetSize(), (GxSize{2, 2}));
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(1, 1), Opaque(kWhite));
}

TEST(GxDecoderGifTest, ImageOfWidthZeroTakesTheScreenSize) {
  GifBuilder gif;
  // The four indexes fill the 2 x 2 screen although the descriptor says 0 x 0.
  gif.Screen(2, 2, kTable).Image(0, 0, 0, 0, {3, 3, 3, 3}).Trailer();
  SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(1, 1), Opaque(kWhite));
}

// One control block stands before two images. Its delay and disposal stay in force for the second
// image, but its transparent index does not: index 1 leaves a hole in the first frame and paints
// green in the second.
TEST(GxDecoderGifTest, GraphicControlDisposalDelayAndTransparency) {
  GifBuilder gif;
  gif.Screen(2, 1, kTable)
      .Control(4, 7, 1)
      .Image(0, 0, 2, 1, {0, 1})
      .Image(0, 0, 2, 1, {1, 1})
      .Trailer();
  SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
  ASSERT_TRUE(anim);
  ASSERT_EQ(anim->GetFrameCount(), 2);
  const GxAnimation::Frame* first = anim->GetFrameInfo(0);
  EXPECT_EQ(first->disposal, GxAnimation::kDisposalRestorePrevious);
  // The stored delay of 7 hundredths of a second is reported as 70 milliseconds.
  EXPECT_EQ(first->duration, 70);
  EXPECT_TRUE(first->hasTransparency);
  EXPECT_EQ(anim->GetFrame(0)->GetBuffer()[1], 0u);  // transparent index over the background 0
  const GxAnimation::Frame* second = anim->GetFrameInfo(1);
  EXPECT_EQ(second->duration, 70);
  EXPECT_EQ(second->disposal, GxAnimation::kDisposalRestorePrevious);
  EXPECT_FALSE(second->hasTransparency);
  EXPECT_EQ(anim->GetFrame(1)->GetBuffer()[0], Opaque(kGreen));
}

// Disposal has three bits. The value 4 is read as restore-previous in the test above, and 5 to 7
// carry no meaning of their own.
TEST(GxDecoderGifTest, ReservedDisposalValuesReadAsUnspecified) {
  for (int value : {5, 6, 7}) {
    GifBuilder gif;
    gif.Screen(1, 1, kTable).Control(value, 1, 0).Image(0, 0, 1, 1, {1}).Trailer();
    SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
    ASSERT_TRUE(anim) << value;
    EXPECT_EQ(anim->GetFrameInfo(0)->disposal, GxAnimation::kDisposalUnspecified) << value;
  }
}

TEST(GxDecoderGifTest, LoopExtensions) {
  struct Case {
    // The payload is a sub-block id followed by a count, low byte first. A stored count of 0 means
    // endless and becomes -1, while 5 stays 5. Id 2 is accepted and leaves the loop count alone,
    // and id 3 fails the decode, though just under an identifier the decoder knows.
    std::string subBlock;
    const char* identifier;
    int loopCount;  // 99: decoding fails
  } cases[] = {
      {std::string("\x01\x00\x00", 3), "NETSCAPE2.0", -1},
      {std::string("\x01\x05\x00", 3), "NETSCAPE2.0", 5},
      {std::string("\x01\x05\x00", 3), "ANIMEXTS1.0", 5},
      {std::string("\x02\x00\x10\x00\x00", 5), "NETSCAPE2.0", 0},  // buffering sub-block
      {std::string("\x03\x05\x00", 3), "NETSCAPE2.0", 99},
      {std::string("\x01\x05\x00", 3), "XXXXXXXX1.0", 0},  // other applications are skipped
  };
  for (const Case& c : cases) {
    GifBuilder gif;
    gif.Screen(1, 1, kTable).Loop(c.subBlock, c.identifier).Image(0, 0, 1, 1, {0}).Trailer();
    SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
    if (c.loopCount == 99) {
      EXPECT_FALSE(anim);
    } else {
      ASSERT_TRUE(anim) << c.identifier;
      EXPECT_EQ(anim->GetLoopCount(), c.loopCount) << c.identifier;
    }
  }
}

// Decoding stops once the total is above the limit, and the frame that crosses it is kept. Three
// frames make 120,000 bytes, which does not pass a limit of 120,000, so a fourth is decoded; with
// 119,999 the third is the last.
TEST(GxDecoderGifTest, ByteLimitStopsAfterTheFrameThatPassesIt) {
  GifBuilder gif;
  gif.Screen(100, 100, kTable);
  std::vector<uint8_t> pixels(100 * 100, 2);
  // The encoded image is built once and appended 530 times, without the six signature bytes.
  std::string image = GifBuilder().Image(0, 0, 100, 100, pixels).Bytes().substr(6);
  for (int i = 0; i < 530; ++i) gif.Raw(image);
  gif.Trailer();
  // Every frame is a 40,000-byte canvas.
  EXPECT_EQ(Decode(gif.Bytes(), -1)->GetFrameCount(), 1);
  // 524 frames make 20,960,000 bytes and 525 make 21,000,000, so the default limit lies between
  // the two.
  EXPECT_EQ(Decode(gif.Bytes(), 0)->GetFrameCount(), 525);
  EXPECT_EQ(Decode(gif.Bytes(), 120000)->GetFrameCount(), 4);
  EXPECT_EQ(Decode(gif.Bytes(), 119999)->GetFrameCount(), 3);
}

// A screen of width x height and `frames` one-pixel frames.
std::string OnePixelFrames(int width, int height, int frames) {
  GifBuilder gif;
  gif.Screen(width, height, kTable);
  // The modulo keeps the pixel inside the screen however many frames are asked for.
  for (int i = 0; i < frames; ++i) gif.Control(1, 2).Image(i % width, 0, 1, 1, {uint8_t(i % 4)});
  gif.Trailer();
  return gif.Bytes();
}

TEST(GxDecoderGifTest, TheImageBudgetKeepsTheFramesThatFit) {
  // 3,000 frames of 64 x 64 would be 49 MB of canvases: the budget keeps the
  // frames whose canvases fit (and the last one's one-pixel bitmap).
  const std::string bytes = OnePixelFrames(64, 64, 3000);
  // A canvas takes 16,384 bytes and a one-pixel bitmap 4. Frame n needs n canvases plus those 4
  // bytes at the same time, so canvas * 10 + 4 gives ten frames, and canvas + 3 is one byte short
  // of giving any.
  const uint64_t canvas = 64 * 64 * 4;
  struct Case {
    uint64_t capacity;
    int frames;
  } cases[] = {{canvas * 10 + 4, 10}, {canvas + 4, 1}, {canvas + 3, 0}, {canvas * 100 + 4, 100}};
  for (const Case& c : cases) {
    SmartPointer<GxImageBudget> budget(new GxImageBudget(c.capacity));
    // The scope has to be open before Decode runs, as the decoder is not handed the budget itself.
    GxImageBudget::Scope scope(budget.get());
    SmartPointer<GxAnimation> anim = Decode(bytes);
    EXPECT_TRUE(scope.Refused()) << c.capacity;
    EXPECT_EQ(anim ? anim->GetFrameCount() : 0, c.frames) << c.capacity;
    EXPECT_LE(budget->GetCharged(), c.capacity);
    // The one-pixel bitmaps have been given back by now, so just the kept canvases are charged.
    // With no frame kept the charge is 0.
    EXPECT_EQ(budget->GetCharged(), canvas * c.frames);
    // Dropping the animation returns the rest of the charge, so nothing may keep a frame alive
    // here.
    anim = nullptr;
    EXPECT_EQ(budget->GetCharged(), 0u);
  }
}

TEST(GxDecoderGifTest, AFrameBitmapTheBudgetRefusesEndsTheAnimation) {
  // The second image is larger than the screen's canvas: its own bitmap is
  // the allocation refused.
  GifBuilder gif;
  gif.Screen(4, 4, kTable).Image(0, 0, 4, 4, std::vector<uint8_t>(16, 1));
  gif.Image(0, 0, 40, 40, std::vector<uint8_t>(1600, 2)).Trailer();
  // 192 bytes are room for three 4 x 4 canvases, while the 40 x 40 image alone needs 6,400. The
  // finished first frame is kept and the decode still returns an animation.
  SmartPointer<GxImageBudget> budget(new GxImageBudget(4 * 4 * 4 * 3));
  GxImageBudget::Scope scope(budget.get());
  SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetFrameCount(), 1);
  EXPECT_TRUE(scope.Refused());
}

TEST(GxDecoderGifTest, ACanvasBeyondThePixelCapFailsWithoutAllocating) {
  GifBuilder gif;
  gif.Screen(60000, 60000, kTable).Image(0, 0, 1, 1, {0}).Trailer();
  EXPECT_FALSE(Decode(gif.Bytes()));
  auto stream = StreamOf(gif.Bytes());
  // Reading the size makes no canvas, so it still reports dimensions that Decode refuses.
  EXPECT_EQ(GxDecoderGif::DecodeImageSize(stream->GetIterator()), (GxSize{60000, 60000}));
}

TEST(GxDecoderGifTest, InterlacedRowsGoToTheirPasses) {
  GifBuilder one;
  // With a single row the later passes are empty, and the decoder must not run past the image
  // while looking for their first row.
  one.Screen(2, 1, kTable).Image(0, 0, 2, 1, {1, 2}, true).Trailer();
  SmartPointer<GxAnimation> anim = Decode(one.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetFrame(0)->GetBuffer()[1], Opaque(kBlue));

  // Rows arrive in the order 0, 2, 1: row 0 red, row 2 green, row 1 blue.
  GifBuilder three;
  three.Screen(1, 3, kTable).Image(0, 0, 1, 3, {0, 1, 2}, true).Trailer();
  anim = Decode(three.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(0, 0), Opaque(kRed));
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(0, 1), Opaque(kBlue));
  EXPECT_EQ(*anim->GetFrame(0)->GetBuffer(0, 2), Opaque(kGreen));
}

TEST(GxDecoderGifTest, TruncationKeepsCompletedFramesOnly) {
  GifBuilder gif;
  gif.Screen(4, 4, kTable).Image(0, 0, 4, 4, std::vector<uint8_t>(16, 0));
  // Marks the end of the first image, including the zero byte that closes its data.
  size_t firstEnd = gif.Bytes().size();
  gif.Image(0, 0, 4, 4, std::vector<uint8_t>(16, 1)).Trailer();
  const std::string& all = gif.Bytes();
  EXPECT_EQ(Decode(all)->GetFrameCount(), 2);
  // The 16 pixels take 24 codes of 3 bits, exactly nine bytes, so the tenth data byte holds
  // nothing but the end code. The last cut tried removes that byte and what follows it, and the
  // second frame must still be dropped.
  for (size_t cut = firstEnd + 1; cut < all.size() - 2; ++cut) {
    SmartPointer<GxAnimation> anim = Decode(all.substr(0, cut));
    ASSERT_TRUE(anim) << cut;
    EXPECT_EQ(anim->GetFrameCount(), 1) << cut;
  }
  // The same rule with no finished frame to fall back on: the result is null and not an empty
  // animation.
  for (size_t cut = 0; cut < firstEnd - 1; ++cut) EXPECT_FALSE(Decode(all.substr(0, cut))) << cut;
}

TEST(GxDecoderGifTest, RowsTheDataNeverReachesStayTransparent) {
  // A 3 x 4 image whose data stops after its first row, over a blue
  // background: the other rows are transparent, in either row order.
  for (bool interlaced : {false, true}) {
    GifBuilder gif;
    // The descriptor is written by hand, because Image would add an end code: position (0, 0),
    // width 3, height 4, no local table.
    gif.Screen(3, 4, kTable, 2).Raw(",").Raw(std::string("\0\0\0\0\3\0\4\0", 8));
    gif.Raw(std::string(1, interlaced ? '\x40' : '\0')).Raw(std::string(1, '\2'));
    // Clear, 0, 1, clear and 3 make 15 bits, so two bytes. The chain of sub-blocks is closed
    // properly and just the codes run out, which keeps the frame; an end code before the last row
    // fails instead, as MalformedInputFails shows.
    const std::string data = GifBuilder::Lzw({0, 1, 3}, 2, false);
    gif.Raw(std::string(1, static_cast<char>(data.size())) + data).Raw(std::string(1, '\0')).Trailer();
    SmartPointer<GxAnimation> anim = Decode(gif.Bytes());
    ASSERT_TRUE(anim) << interlaced;
    SmartPointer<GxBitmap> frame = anim->GetFrame(0);
    EXPECT_EQ(*frame->GetBuffer(0, 0), Opaque(kRed)) << interlaced;
    EXPECT_EQ(*frame->GetBuffer(2, 0), Opaque(kWhite)) << interlaced;
    for (int y = 1; y < 4; ++y) {
      for (int x = 0; x < 3; ++x) EXPECT_EQ(*frame->GetBuffer(x, y), 0u) << interlaced << " " << x << "," << y;
    }
    EXPECT_FALSE(frame->IsOpaque());
  }
}

TEST(GxDecoderGifTest, IndexesOutsideTheTableAndImagesWithoutATable) {
  GifBuilder outside;
  // The table has two colours, so index 3 has no entry and its pixel stays transparent instead of
  // failing the decode.
  outside.Screen(2, 1, {kRed, kGreen}).Image(0, 0, 2, 1, {0, 3}).Trailer();
  SmartPointer<GxAnimation> anim = Decode(outside.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetFrame(0)->GetBuffer()[1], 0u);

  GifBuilder noTable;
  // An image with neither a local nor a global table still yields a frame, but draws nothing on
  // it.
  noTable.Screen(2, 1).Image(0, 0, 2, 1, {0, 1}).Trailer();
  anim = Decode(noTable.Bytes());
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->GetFrame(0)->GetBuffer()[0], 0u);  // the background canvas (no table: 0)

  GifBuilder withBackground;
  withBackground.Screen(2, 1, kTable, 2)
      .Image(0, 0, 2, 1, {0, 0}, false, {kWhite, kWhite})
      .Trailer();
  anim = Decode(withBackground.Bytes());
  EXPECT_EQ(anim->GetFrame(0)->GetBuffer()[0], Opaque(kWhite));  // local table wins
  // The background comes from the global table, index 2, even though the image uses its own.
  EXPECT_EQ(anim->GetBackground(), Opaque(kBlue));
}

TEST(GxDecoderGifTest, MalformedInputFails) {
  auto image = [](int minCodeSize) {
    GifBuilder g;
    g.Screen(2, 1, kTable).Image(0, 0, 2, 1, {0, 1}, false, {}, minCodeSize).Trailer();
    return g.Bytes();
  };
  EXPECT_TRUE(Decode(image(2)));
  // Eleven is the largest size accepted: its first codes are 12 bits wide, the most the format
  // allows.
  EXPECT_TRUE(Decode(image(11)));
  std::string big = image(2);
  // The separator is followed by eight bytes of position and size and one packed byte, which puts
  // the code size at offset 10. No earlier byte of this file equals a comma.
  big[big.find(',') + 10] = 12;  // minimum code size 12
  EXPECT_FALSE(Decode(big));
  GifBuilder stray;
  // A zero byte where a block should start fails the decode, since no frame is finished yet.
  // Garbage after a finished frame is ignored, as the next test checks.
  stray.Screen(2, 1, kTable).Raw(std::string(1, '\0')).Image(0, 0, 2, 1, {0, 1}).Trailer();
  EXPECT_FALSE(Decode(stray.Bytes()));
  // An end code before every row is out.
  GifBuilder early;
  early.Screen(2, 2, kTable).Raw(",").Raw(std::string("\0\0\0\0\2\0\2\0\0\2", 10));
  // The data is two bytes long: clear, index 1, end. One of the four pixels is there when the end
  // code arrives.
  early.Raw(std::string(1, '\2') + GifBuilder::Lzw({1}, 2)).Raw(std::string("\0;", 2));
  EXPECT_FALSE(Decode(early.Bytes()));
  // Verify accepts a bare signature, so Decode has to notice the absent screen descriptor itself.
  EXPECT_FALSE(Decode("GIF89a"));
}

TEST(GxDecoderGifTest, GarbageAfterAFrameAndDataAfterTheTrailerAreIgnored) {
  GifBuilder gif;
  // The letter g starts no known block, so decoding ends there and the finished frame is returned.
  gif.Screen(1, 1, kTable).Image(0, 0, 1, 1, {0}).Raw("garbage");
  EXPECT_EQ(Decode(gif.Bytes())->GetFrameCount(), 1);
  GifBuilder trailer;
  trailer.Screen(1, 1, kTable).Image(0, 0, 1, 1, {0}).Trailer();
  std::string after = trailer.Bytes() + GifBuilder().Image(0, 0, 1, 1, {1}).Bytes().substr(6);
  EXPECT_EQ(Decode(after)->GetFrameCount(), 1);
}

// Four frames mix three disposal modes with index 4 as transparent, so a frame's canvas depends on
// how the ones before it were disposed of. An error in one disposal therefore tends to show in
// later frames as well.
TEST(GxDecoderGifTest, AnimationFramesEqualPillows) {
  gx_test::Blobs blobs = gx_test::MakeFixtures(R"PY(
pal = [255,0,0, 0,255,0, 0,0,255, 255,255,255, 0,0,0] + [0] * (251 * 3)
def frame(w, h, fill, box=None, boxfill=None):
    im = Image.new('P', (w, h), fill)
    im.putpalette(pal)
    if box:
        for y in range(box[1], box[3]):
            for x in range(box[0], box[2]):
                im.putpixel((x, y), boxfill)
    return im
frames = [frame(12, 10, 0, (2, 2, 6, 6), 1), frame(12, 10, 4, (3, 1, 9, 8), 2),
          frame(12, 10, 4, (0, 5, 12, 10), 3), frame(12, 10, 4, (5, 0, 7, 10), 0)]
buf = io.BytesIO()
frames[0].save(buf, 'GIF', save_all=True, append_images=frames[1:], duration=[100, 50, 70, 20],
               loop=3, disposal=[1, 2, 1, 3], transparency=4, optimize=False)
emit('file', buf.getvalue())
im = Image.open(io.BytesIO(buf.getvalue()))
for i in range(im.n_frames):
    im.seek(i)
    emit('frame%d' % i, rgba(im))
    emit('duration%d' % i, str(im.info.get('duration', 0)))
)PY");
  // Stops here if the script produced no file, before an empty entry is decoded by mistake.
  ASSERT_TRUE(blobs.count("file"));
  auto stream = StreamOf(blobs["file"]);
  SmartPointer<GxAnimation> anim = GxDecoderGif::Decode(stream->GetIterator(), 0);
  ASSERT_TRUE(anim);
  ASSERT_EQ(anim->GetFrameCount(), 4);
  EXPECT_EQ(anim->GetLoopCount(), 3);
  for (int i = 0; i < 4; ++i) {
    gx_test::Rgba expected = gx_test::ParseRgba(blobs["frame" + std::to_string(i)]);
    EXPECT_EQ(gx_test::MaxDifference(*anim->GetFrame(i), expected, true), 0) << "frame " << i;
    // Pillow reports durations in milliseconds, the unit the decoder uses, so the numbers compare
    // directly.
    EXPECT_EQ(anim->GetDurationOfFrame(i), std::stoi(blobs["duration" + std::to_string(i)]));
  }
}

}  // namespace
}  // namespace quorvex
