/*
 * Checks the PNG decoder against pixels from Pillow or computed in the fixture script, then
 * against files that are cut, corrupt, oversized or short of rows. The script runs once for the
 * suite and yields a .file blob per case, with an .expected blob where decoding should succeed.
 * Tests decode from a stream or straight from memory, and often ask for the size of the same file
 * as well, because the size can be known when the image cannot be decoded.
 */
#include "graphics/GxDecoderPng.h"

#include <gtest/gtest.h>

#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// Pillow writes most files and is the oracle; the Adam7 file and the gAMA and
// size variants are assembled chunk by chunk, since Pillow writes neither.
const char* kPngScript = R"PY(
def png(im, **options):
    buf = io.BytesIO(); im.save(buf, 'PNG', **options); return buf.getvalue()
def case(name, data, expected=None):
    emit(name + '.file', data)
    emit(name + '.expected', expected if expected is not None else rgba(Image.open(io.BytesIO(data))))

pal = Image.new('P', (9, 5))
pal.putpalette([255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250] + [0] * 756)
pal.putdata([(x + y) % 4 for y in range(5) for x in range(9)])
case('palette_trns', png(pal, transparency=bytes([255, 128, 0, 255])))
case('palette_opaque', png(pal))
case('rgba', png(gradient(11, 7, alpha=True)))
case('rgb', png(gradient(11, 7)))

g16 = Image.new('I;16', (6, 4))
vals = [(x * 9000 + y * 3000 + 255) % 65536 for y in range(4) for x in range(6)]
g16.putdata(vals)
case('grey16', png(g16), raw_rgba(6, 4, b''.join(bytes((v >> 8, v >> 8, v >> 8, 255)) for v in vals)))
case('grey2', png(Image.new('L', (5, 3), 85).convert('L'), bits=2))

def raw_png(w, h, colour_type, pixels, bpp, interlace, extra=b'', keep=None):
    # pixels: rows of bytes; filter type 0 on every scanline. keep: the
    # compressed stream ends, properly, after that many scanline bytes.
    def scan(rows):
        return b''.join(b'\0' + r for r in rows)
    if interlace:
        data = b''
        for (x0, y0, dx, dy) in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
            rows = [b''.join(pixels[y][x * bpp:(x + 1) * bpp] for x in range(x0, w, dx)) for y in range(y0, h, dy)]
            if rows and rows[0]:
                data += scan(rows)
    else:
        data = scan(pixels)
    data = data[:keep]
    ihdr = struct.pack('>IIBBBBB', w, h, 8, colour_type, 0, 0, 1 if interlace else 0)
    return b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + extra + png_chunk(b'IDAT', zlib.compress(data)) + png_chunk(b'IEND', b'')

src = gradient(13, 11, seed=2, alpha=True)
rows = [src.tobytes()[y * 13 * 4:(y + 1) * 13 * 4] for y in range(11)]
case('adam7', raw_png(13, 11, 6, rows, 4, True))
emit('adam7_short.file', raw_png(13, 11, 6, rows, 4, True, keep=400))
emit('rows_short.file', raw_png(13, 11, 6, rows, 4, False, keep=5 * (1 + 13 * 4)))

rgb = gradient(8, 4, seed=3)
rgb_rows = [rgb.tobytes()[y * 24:(y + 1) * 24] for y in range(4)]
gamma_file = raw_png(8, 4, 2, rgb_rows, 3, False, png_chunk(b'gAMA', struct.pack('>I', 100000)))
corrected = bytes(b for p in rgb.getdata() for b in (tuple(round(255 * (c / 255) ** (1 / 2.2)) for c in p) + (255,)))
case('gamma1', gamma_file, raw_rgba(8, 4, corrected))
case('gamma_default', raw_png(8, 4, 2, rgb_rows, 3, False, png_chunk(b'gAMA', struct.pack('>I', 45455))), rgba(rgb))
case('gamma_zero', raw_png(8, 4, 2, rgb_rows, 3, False, png_chunk(b'gAMA', struct.pack('>I', 0))), rgba(rgb))

ihdr = struct.pack('>IIBBBBB', 23171, 23171, 8, 2, 0, 0, 0)
emit('huge.file', b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'IEND', b''))
)PY";

class GxDecoderPngTest : public ::testing::Test {
 protected:
  // The tests share one run of the fixture script; the blobs last until TearDownTestSuite.
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kPngScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static const std::string& Blob(const std::string& name) { return (*s_blobs)[name]; }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderPngTest::s_blobs = nullptr;

// Only gamma1 needs a tolerance, as it passes through a power function: 128 becomes 255 * (128 /
// 255) ^ (1 / 2.2), about 186. A gAMA of 45455 or 0 must leave the colours untouched. In grey16
// the high byte is kept without rounding: the first sample, 255, has to give 0, where scaling to
// the nearest level would give 1.
TEST_F(GxDecoderPngTest, MatchesTheOracle) {
  struct Case {
    const char* name;
    int tolerance;
    bool opaque;
  } cases[] = {{"palette_trns", 0, false}, {"palette_opaque", 0, true}, {"rgba", 0, false},
               {"rgb", 0, true},           {"grey16", 0, true},         {"grey2", 0, true},
               {"adam7", 0, false},        {"gamma1", 1, true},         {"gamma_default", 0, true},
               {"gamma_zero", 0, true}};
  for (const Case& c : cases) {
    auto stream = gx_test::StreamOf(Blob(std::string(c.name) + ".file"), 64);
    EXPECT_TRUE(GxDecoderPng::Verify(stream->GetIterator())) << c.name;
    SmartPointer<GxBitmap> bitmap = GxDecoderPng::Decode(stream->GetIterator());
    ASSERT_TRUE(bitmap) << c.name;
    // Opacity is checked apart from the pixels: palette_opaque and palette_trns share the same
    // palette and indices and differ only in the transparency table.
    EXPECT_EQ(bitmap->IsOpaque(), c.opaque) << c.name;
    gx_test::Rgba expected = gx_test::ParseRgba(Blob(std::string(c.name) + ".expected"));
    EXPECT_LE(gx_test::MaxDifference(*bitmap, expected), c.tolerance) << c.name;
    EXPECT_EQ(GxDecoderPng::DecodeImageSize(stream->GetIterator()),
              (GxSize{expected.width, expected.height}));
  }
}

TEST_F(GxDecoderPngTest, TranslucentPaletteEntryGivesStraightAlpha) {
  const std::string& file = Blob("palette_trns.file");
  SmartPointer<GxBitmap> bitmap =
      GxDecoderPng::Decode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  ASSERT_TRUE(bitmap);
  // Straight alpha keeps green at full strength. Premultiplied by 128 / 255 the pixel would read
  // 0x80008000 instead.
  EXPECT_EQ(*bitmap->GetBuffer(1, 0), 0x8000FF00u);  // index 1: green at alpha 128
  EXPECT_EQ(*bitmap->GetBuffer(2, 0) >> 24, 0u);
}

// The header claims 23171 x 23171, or 536,895,241 pixels. The file has no image data, so Decode
// could not succeed in any case; the 0 x 0 answer is what shows the refusal happening while the
// header is read. The signature is intact, so Verify still accepts the file.
TEST_F(GxDecoderPngTest, SizeRefusalAppliesBeforeTheSizeOnlyStop) {
  auto stream = gx_test::StreamOf(Blob("huge.file"));
  EXPECT_TRUE(GxDecoderPng::Verify(stream->GetIterator()));
  EXPECT_FALSE(GxDecoderPng::Decode(stream->GetIterator()));
  EXPECT_EQ(GxDecoderPng::DecodeImageSize(stream->GetIterator()), (GxSize{0, 0}));
}

TEST_F(GxDecoderPngTest, TruncatedDataKeepsItsSizeButGivesNoImage) {
  const std::string& all = Blob("rgba.file");
  // An IEND chunk is 12 bytes: length, type and checksum, 4 each. All the rows are present without
  // it, but the image still counts as incomplete, while the size from the header stays readable.
  auto noEnd = gx_test::StreamOf(all.substr(0, all.size() - 12));  // IEND chunk cut off
  EXPECT_FALSE(GxDecoderPng::Decode(noEnd->GetIterator()));
  EXPECT_EQ(GxDecoderPng::DecodeImageSize(noEnd->GetIterator()), (GxSize{11, 7}));
  for (size_t cut = 0; cut < all.size(); cut += 3) {
    // Each prefix is copied into a vector of exactly that length, so a memory checker can notice a
    // read past it.
    std::vector<uint8_t> copy(all.begin(), all.begin() + cut);
    EXPECT_FALSE(GxDecoderPng::Decode(copy.data(), copy.size())) << cut;
  }
  std::string corrupt = all;
  // XOR with 0x55 always changes the byte, whatever its value.
  corrupt[corrupt.size() / 2] ^= 0x55;  // a CRC or inflate error
  EXPECT_FALSE(GxDecoderPng::Decode(reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size()));
}

// rows_short keeps 5 * (1 + 13 * 4) = 265 bytes, exactly five of eleven rows. adam7_short keeps
// 400 of 594: the first six passes take 329 and a row of the seventh 53, so the data stop inside
// that pass's second row. Checksums and compression are valid in both, leaving the missing rows as
// the only ground for refusal.
TEST_F(GxDecoderPngTest, ImageDataEndingBeforeTheLastRowGivesNoImage) {
  // The compressed stream ends cleanly and the end chunk follows: rows or
  // passes are missing all the same.
  for (const char* name : {"rows_short", "adam7_short"}) {
    auto stream = gx_test::StreamOf(Blob(std::string(name) + ".file"), 64);
    EXPECT_FALSE(GxDecoderPng::Decode(stream->GetIterator())) << name;
    EXPECT_EQ(GxDecoderPng::DecodeImageSize(stream->GetIterator()), (GxSize{13, 11})) << name;
  }
}

TEST_F(GxDecoderPngTest, TheAdam7BufferIsChargedWithTheBitmap) {
  // 13 * 11 * 4 = 572 bytes cover the bitmap alone, so the extra buffer for interlaced rows has to
  // cause the refusal, and nothing may stay charged after it.
  const uint64_t bitmapBytes = 13 * 11 * 4;
  SmartPointer<GxImageBudget> budget(new GxImageBudget(bitmapBytes));
  GxImageBudget::Scope scope(budget.get());
  auto stream = gx_test::StreamOf(Blob("adam7.file"));
  EXPECT_FALSE(GxDecoderPng::Decode(stream->GetIterator()));
  EXPECT_TRUE(scope.Refused());
  EXPECT_EQ(budget->GetCharged(), 0u);
  budget->SetCapacity(bitmapBytes * 2);
  SmartPointer<GxBitmap> bitmap = GxDecoderPng::Decode(stream->GetIterator());
  ASSERT_TRUE(bitmap);
  // With 1144 bytes both fit. Only the bitmap's 572 remain charged, so the interlace buffer's
  // share was returned when decoding ended.
  EXPECT_EQ(budget->GetCharged(), bitmapBytes);
}

TEST_F(GxDecoderPngTest, VerifyNeedsTheSignature) {
  // The signature is 8 bytes long, so 7 correct ones are one too few.
  auto shortStream = gx_test::StreamOf(Blob("rgb.file").substr(0, 7));
  EXPECT_FALSE(GxDecoderPng::Verify(shortStream->GetIterator()));
  // The explicit length of 11 keeps the zero bytes inside the literal, at which a plain C string
  // would end.
  auto jpeg = gx_test::StreamOf(std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  EXPECT_FALSE(GxDecoderPng::Verify(jpeg->GetIterator()));
}

}  // namespace
}  // namespace quorvex
