/*
 * Checks the WebP decoder against dwebp, using files that cwebp writes once for the whole suite.
 * Each test wraps a file in a block stream and passes iterators to Verify and Decode, which share
 * no state. Decoded pixels must match the reference exactly and keep straight alpha until the
 * bitmap is turned into a CGImage. Truncated input must give no bitmap.
 */
#include "graphics/GxDecoderWebP.h"

#include <gtest/gtest.h>

#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// cwebp writes the files from Pillow-made PNGs; dwebp's raw RGBA output is the oracle.
const char* kWebPScript = R"PY(
def pam_rgba(data):
    end = data.index(b'ENDHDR\n') + 7
    fields = dict(line.split(b' ', 1) for line in data[:end].split(b'\n')[1:-2])
    return raw_rgba(int(fields[b'WIDTH']), int(fields[b'HEIGHT']), data[end:])
def png(im):
    buf = io.BytesIO(); im.save(buf, 'PNG'); return buf.getvalue()
for name, im, args in (('lossy', gradient(45, 31, seed=7), ['-q', '80']),
                       ('lossless_alpha', gradient(20, 13, seed=8, alpha=True), ['-lossless']),
                       ('lossy_alpha', gradient(33, 17, seed=9, alpha=True), ['-q', '70', '-exact'])):
    data = tool(['cwebp', '-quiet'] + args + ['{i}', '-o', '{o}'], png(im), '.png', '.webp')
    emit(name + '.file', data)
    emit(name + '.dwebp', pam_rgba(tool(['dwebp', '-quiet', '-nodither', '{i}', '-pam', '-o', '{o}'], data, '.webp', '.pam')))
)PY";

// Running the external tools is slow, so the fixtures are made once and shared. Blob is valid only
// between the suite's set-up and tear-down.
class GxDecoderWebPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kWebPScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static const std::string& Blob(const std::string& name) { return (*s_blobs)[name]; }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderWebPTest::s_blobs = nullptr;

TEST_F(GxDecoderWebPTest, EqualsDwebp) {
  for (const char* name : {"lossy", "lossless_alpha", "lossy_alpha"}) {
    auto stream = gx_test::StreamOf(Blob(std::string(name) + ".file"), 100);
    EXPECT_TRUE(GxDecoderWebP::Verify(stream->GetIterator())) << name;
    SmartPointer<GxBitmap> bitmap = GxDecoderWebP::Decode(stream->GetIterator());
    ASSERT_TRUE(bitmap) << name;
    EXPECT_FALSE(bitmap->IsOpaque());
    EXPECT_EQ(gx_test::MaxDifference(*bitmap, gx_test::ParseRgba(Blob(std::string(name) + ".dwebp"))), 0)
        << name;
  }
}

TEST_F(GxDecoderWebPTest, AlphaStaysStraightUntilDrawn) {
  auto stream = gx_test::StreamOf(Blob("lossless_alpha.file"));
  SmartPointer<GxBitmap> bitmap = GxDecoderWebP::Decode(stream->GetIterator());
  ASSERT_TRUE(bitmap);
  gx_test::Rgba expected = gx_test::ParseRgba(Blob("lossless_alpha.dwebp"));
  uint32_t before = *bitmap->GetBuffer(3, 2);
  uint32_t a = before >> 24, r = (before >> 16) & 255;
  ASSERT_GT(a, 0u);
  ASSERT_LT(a, 255u);
  // The picture is 20 pixels wide with four bytes per pixel, so red of (3, 2) lies at (2 * 20 + 3)
  // * 4 = 172.
  EXPECT_EQ(r, uint8_t(expected.pixels[(2 * 20 + 3) * 4]));
  // Called for its side effect: it premultiplies the bitmap's own pixels. The asserts above need
  // alpha strictly between 0 and 255, since 255 would leave red unchanged. The division truncates:
  // red 200 with alpha 100 becomes 78.
  bitmap->GetCGImage();
  EXPECT_EQ((*bitmap->GetBuffer(3, 2) >> 16) & 255, r * a / 255);
}

TEST_F(GxDecoderWebPTest, TruncatedOrForeignDataGivesNothing) {
  const std::string& all = Blob("lossy.file");
  // The cuts run from no data, through a partial 12-byte RIFF header, to a file that lacks only
  // its last byte.
  for (size_t cut : {size_t(0), size_t(11), size_t(30), all.size() / 2, all.size() - 1}) {
    auto stream = gx_test::StreamOf(all.substr(0, cut));
    EXPECT_FALSE(GxDecoderWebP::Decode(stream->GetIterator())) << cut;
  }
  // The explicit length of 16 is needed because the literal contains zero bytes, which would
  // otherwise end the string after "RIFF".
  auto riff = gx_test::StreamOf(std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  EXPECT_FALSE(GxDecoderWebP::Verify(riff->GetIterator()));
}

}  // namespace
}  // namespace quorvex
