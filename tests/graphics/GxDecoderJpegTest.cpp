/*
 * Checks the JPEG decoder against djpeg's output, against CMYK values computed from Pillow's
 * samples, and against damaged or oversized files. A Python script builds the files and expected
 * pixels once for the suite, and the tests wrap them in block streams, since the decoder reads
 * through a stream iterator. Beyond plain decoding they cover truncation, memory budget charges,
 * cancellation partway through, and reduced-size decoding. Several tests patch or cut a copy of a
 * good file at a marker they search for, so they depend on the layout Pillow writes.
 */
#include "graphics/GxDecoderJpeg.h"

#include <gtest/gtest.h>

#include "testing/fakes/LogCapture.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// Pillow writes the files; djpeg (the library's own tool, integer DCT, fancy
// upsampling) is the oracle. For CMYK, Pillow's decoded samples give the
// expected colour by the inverted-CMYK rule.
const char* kJpegScript = R"PY(
img = gradient(61, 43, seed=5)
def jpeg(im, **options):
    buf = io.BytesIO(); im.save(buf, 'JPEG', **options); return buf.getvalue()
files = {
    'baseline': jpeg(img, quality=90),
    'progressive': jpeg(img, quality=85, progressive=True),
    'grey': jpeg(img.convert('L'), quality=90),
    'rgb444': jpeg(img, quality=95, subsampling=0),
}
for name, data in files.items():
    emit(name + '.file', data)
    emit(name + '.djpeg', pnm_rgba(tool(['djpeg', '-rgb', '-dct', 'int', '-outfile', '{o}', '{i}'], data, '.jpg', '.ppm')))
cmyk = img.convert('CMYK')
data = jpeg(cmyk, quality=95)
emit('cmyk.file', data)
back = Image.open(io.BytesIO(data))
out = bytearray()
for (c, m, y, k) in back.getdata():
    ic, im_, iy, ik = 255 - c, 255 - m, 255 - y, 255 - k
    out += bytes((ic * ik // 255, im_ * ik // 255, iy * ik // 255, 255))
emit('cmyk.expected', raw_rgba(back.width, back.height, bytes(out)))
flat = Image.new('CMYK', (16, 16), (0, 127, 255, 0))
emit('cmykflat.file', jpeg(flat, quality=100, subsampling=0))
emit('big.file', jpeg(gradient(200, 150, seed=9), quality=95))
)PY";

class GxDecoderJpegTest : public ::testing::Test {
 protected:
  // The script calls both Pillow and djpeg, so it runs once for the suite and the tests share its
  // result.
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kJpegScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static const std::string& Blob(const std::string& name) { return (*s_blobs)[name]; }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderJpegTest::s_blobs = nullptr;

// A difference of one level per channel is accepted against djpeg. The grey file is compared as
// RGB too, since djpeg is run with -rgb, and JPEG has no alpha, so the bitmaps must report
// themselves opaque.
TEST_F(GxDecoderJpegTest, WithinOneOfDjpeg) {
  for (const char* name : {"baseline", "progressive", "grey", "rgb444"}) {
    auto stream = gx_test::StreamOf(Blob(std::string(name) + ".file"), 333);
    EXPECT_TRUE(GxDecoderJpeg::Verify(stream->GetIterator())) << name;
    EXPECT_EQ(GxDecoderJpeg::DecodeImageSize(stream->GetIterator()), (GxSize{61, 43})) << name;
    SmartPointer<GxBitmap> bitmap = GxDecoderJpeg::Decode(stream->GetIterator());
    ASSERT_TRUE(bitmap) << name;
    EXPECT_TRUE(bitmap->IsOpaque());
    gx_test::Rgba expected = gx_test::ParseRgba(Blob(std::string(name) + ".djpeg"));
    EXPECT_LE(gx_test::MaxDifference(*bitmap, expected), 1) << name;
  }
}

TEST_F(GxDecoderJpegTest, CmykIsInvertedAndMultipliedByK) {
  auto stream = gx_test::StreamOf(Blob("cmyk.file"));
  SmartPointer<GxBitmap> bitmap = GxDecoderJpeg::Decode(stream->GetIterator());
  ASSERT_TRUE(bitmap);
  // Expected channels are products such as ic * ik // 255, rounded down; the tolerance of 1 leaves
  // room for another rounding.
  EXPECT_LE(gx_test::MaxDifference(*bitmap, gx_test::ParseRgba(Blob("cmyk.expected"))), 1);

  // Stored (inverted) C 255, M 128, Y 0, K 255 becomes 0xFFFF8000.
  auto flat = gx_test::StreamOf(Blob("cmykflat.file"));
  bitmap = GxDecoderJpeg::Decode(flat->GetIterator());
  ASSERT_TRUE(bitmap);
  // Pillow's M of 127 is stored as 255 - 127 = 128, and 128 * 255 / 255 = 128 = 0x80 in green.
  // Likewise C gives 255 in red and Y gives 0 in blue. The image is one flat colour, so a pixel in
  // the middle stands for all of it.
  uint32_t p = *bitmap->GetBuffer(8, 8);
  EXPECT_EQ(p >> 24, 0xFFu);
  EXPECT_NEAR(int((p >> 16) & 255), 0xFF, 1);
  EXPECT_NEAR(int((p >> 8) & 255), 0x80, 1);
  EXPECT_NEAR(int(p & 255), 0x00, 1);
}

TEST_F(GxDecoderJpegTest, TruncatedDataGivesNoImage) {
  for (const char* name : {"baseline", "progressive"}) {
    const std::string& all = Blob(std::string(name) + ".file");
    auto half = gx_test::StreamOf(all.substr(0, all.size() / 2));
    EXPECT_FALSE(GxDecoderJpeg::Decode(half->GetIterator())) << name;
    // Verify looks only at the start of the data, so it accepts a file that Decode must refuse.
    EXPECT_TRUE(GxDecoderJpeg::Verify(half->GetIterator())) << name;
    // The last two bytes are the end marker FF D9. Scan data is complete here, yet its absence
    // alone has to be enough for refusal.
    auto cut = gx_test::StreamOf(all.substr(0, all.size() - 2));  // no end-of-image marker
    EXPECT_FALSE(GxDecoderJpeg::Decode(cut->GetIterator())) << name;
  }
  // A header cut after the first marker still verifies; PNG data does not.
  auto first = gx_test::StreamOf(Blob("baseline.file").substr(0, 4));
  EXPECT_TRUE(GxDecoderJpeg::Verify(first->GetIterator()));
  // Four bytes end before any frame header, so no size is known and 0 x 0 is the answer.
  EXPECT_EQ(GxDecoderJpeg::DecodeImageSize(first->GetIterator()), (GxSize{0, 0}));
  // The length is given explicitly because the literal contains zero bytes, at which a plain C
  // string would stop.
  auto png = gx_test::StreamOf(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  EXPECT_FALSE(GxDecoderJpeg::Verify(png->GetIterator()));
}

TEST_F(GxDecoderJpegTest, ScanDataCutShortBeforeAMarkerGivesNoImage) {
  // The library would fill the missing blocks with grey and reach the end
  // marker as if the image were whole.
  for (const char* name : {"baseline", "progressive", "grey"}) {
    const std::string& all = Blob(std::string(name) + ".file");
    const size_t sos = all.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos) << name;
    // The scan data starts after the two marker bytes and the segment, whose big-endian length
    // counts its own two bytes. A grey file's length of 00 08 gives sos + 2 + 8. The casts matter
    // where char is signed: a byte of 0x80 or more would otherwise turn negative.
    const size_t scan = sos + 2 + (uint8_t(all[sos + 2]) << 8 | uint8_t(all[sos + 3]));
    for (size_t keep : {size_t{0}, size_t{5}, (all.size() - scan) / 2}) {
      // The appended FF D9 makes the file end properly, so only the missing scan data can give the
      // cut away. In the progressive file the cut also takes whole later scans.
      auto cut = gx_test::StreamOf(all.substr(0, scan + keep) + "\xFF\xD9", 64);
      EXPECT_FALSE(GxDecoderJpeg::Decode(cut->GetIterator())) << name << " " << keep;
    }
  }
}

TEST_F(GxDecoderJpegTest, BitmapAndMultiScanCoefficientsAreChargedBeforeDecoding) {
  // 61 * 43 pixels at 4 bytes make 10492, just enough for the bitmap and nothing else.
  const uint64_t bitmapBytes = 61 * 43 * 4;
  SmartPointer<GxImageBudget> budget(new GxImageBudget(bitmapBytes));
  GxImageBudget::Scope scope(budget.get());
  auto baseline = gx_test::StreamOf(Blob("baseline.file"));
  auto progressive = gx_test::StreamOf(Blob("progressive.file"));
  SmartPointer<GxBitmap> bitmap = GxDecoderJpeg::Decode(baseline->GetIterator());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(budget->GetCharged(), bitmapBytes);
  // Dropping the bitmap gives its charge back. Otherwise the progressive decode would fail for
  // lack of room for its bitmap, and the charge would not be 0 afterwards.
  bitmap = nullptr;
  // The progressive image keeps every coefficient until its last scan.
  EXPECT_FALSE(GxDecoderJpeg::Decode(progressive->GetIterator()));
  EXPECT_TRUE(scope.Refused());
  EXPECT_EQ(budget->GetCharged(), 0u);
  budget->SetCapacity(bitmapBytes * 2);
  bitmap = GxDecoderJpeg::Decode(progressive->GetIterator());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(budget->GetCharged(), bitmapBytes);  // the coefficients went with the decoder
  // Too little for the bitmap itself.
  budget->SetCapacity(bitmapBytes * 2 - 1);
  EXPECT_FALSE(GxDecoderJpeg::Decode(baseline->GetIterator()));
}

TEST_F(GxDecoderJpegTest, HugeFrameHeadersAreRefusedBeforeAllocation) {
  std::string file = Blob("baseline.file");
  size_t sof = file.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Height and width 60000 each: 3.6 billion pixels, past the cap.
  const char dims[4] = {char(0xEA), char(0x60), char(0xEA), char(0x60)};
  // After the marker come two length bytes and one precision byte, so height and width start at
  // offset 5, two big-endian bytes each: EA 60 is 60000.
  file.replace(sof + 5, 4, dims, 4);
  auto stream = gx_test::StreamOf(file);
  // Asking for the size alone still reports the claimed dimensions; the cap is enforced when
  // decoding.
  EXPECT_EQ(GxDecoderJpeg::DecodeImageSize(stream->GetIterator()), (GxSize{60000, 60000}));
  EXPECT_FALSE(GxDecoderJpeg::Decode(stream->GetIterator()));
}

TEST_F(GxDecoderJpegTest, ReadsTheStreamFromTheIteratorsPosition) {
  auto stream = gx_test::StreamOf("skip" + Blob("baseline.file"), 100);
  BlockStream::Iterator it = stream->GetIterator();
  // The four bytes of "skip" are no JPEG data, so decoding succeeds only if it starts at the
  // iterator's position and not at the start of the stream.
  ASSERT_TRUE(it.Move(4));
  EXPECT_TRUE(GxDecoderJpeg::Decode(it));
  EXPECT_EQ(it.GetRemainSize(), Blob("baseline.file").size());  // the caller's position stays
}

// A block that raises a flag once the decoder first reaches it.
class TripBlock : public BlockStream::Block {
 public:
  TripBlock(const std::string& bytes, bool* flag)
      : Block(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), uint32_t(bytes.size())),
        m_flag(flag) {}
  // The flag goes up before the data is returned, so a decode that began with it clear finds it
  // set partway through. Writing through the pointer is allowed in a const method.
  const uint8_t* GetData() const override {
    *m_flag = true;
    return Block::GetData();
  }

 private:
  bool* m_flag;
};

TEST_F(GxDecoderJpegTest, CancellationAtABlockBoundaryReleasesTheBitmap) {
  const std::string& all = Blob("big.file");
  ASSERT_GT(all.size(), 6000u);
  // The first 2000 bytes must contain the frame header, because the log line checked below
  // requires the 200 x 150 bitmap to exist before the flag rises. `middle` is declared before the
  // stream and so outlives the block built on its bytes.
  std::string head = all.substr(0, 2000), middle = all.substr(2000, 2000), tail = all.substr(4000);
  bool cancel = false;
  BlockStream stream;
  stream.PushBack(head.data(), uint32_t(head.size()));
  stream.PushBack(new TripBlock(middle, &cancel));
  stream.PushBack(tail.data(), uint32_t(tail.size()));
  testing_support::LogCapture log;
  EXPECT_FALSE(GxDecoderJpeg::Decode(stream.GetIterator(), &cancel));
  EXPECT_TRUE(cancel);
  EXPECT_TRUE(log.Contains("@@ Jpeg decoder cancelled, free bitmap 200x150"));
  bool never = false;
  // The same stream decodes in full when the flag passed in stays false; TripBlock raises `cancel`
  // again, not `never`.
  EXPECT_TRUE(GxDecoderJpeg::Decode(stream.GetIterator(), &never));
}

// DCT scaling: the smallest n/8 of 200 x 150 whose sides (rounded up) are
// at least the minimum; none asked, or none small enough, is full size.
TEST_F(GxDecoderJpegTest, DecodeAtLeastPicksTheSmallestScaleThatCovers) {
  struct Case {
    GxSize minimum, expected;
  };
  // At n/8 the sides are 25n and 18.75n rounded up. A width of 26 just misses n = 1 and gets 50 x
  // 38; a height of 38 fits n = 2 only because 37.5 rounds up. A width of 76 just misses n = 3,
  // which is 75 wide, and gets 100 x 75. For 400 even full size falls short, and full size is
  // still returned.
  const Case cases[] = {{{0, 0}, {200, 150}},   {{25, 1}, {25, 19}},    {{26, 1}, {50, 38}},
                        {{1, 38}, {50, 38}},    {{76, 10}, {100, 75}},  {{200, 150}, {200, 150}},
                        {{400, 10}, {200, 150}}};
  auto stream = gx_test::StreamOf(Blob("big.file"));
  for (const Case& c : cases) {
    SmartPointer<GxBitmap> bitmap = GxDecoderJpeg::DecodeAtLeast(stream->GetIterator(), c.minimum);
    ASSERT_TRUE(bitmap) << c.minimum.width << "x" << c.minimum.height;
    EXPECT_EQ((GxSize{bitmap->GetWidth(), bitmap->GetHeight()}), c.expected)
        << c.minimum.width << "x" << c.minimum.height;
  }
}

}  // namespace
}  // namespace quorvex
