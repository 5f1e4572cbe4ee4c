/*
 * Decodes BMP files made by a Python script and compares them with Pillow's pixels or with
 * hand-worked words. The script emits each file under a case name, plus Pillow's decoding or its
 * error text where Pillow serves as the reference. The fixture runs the script once for the suite,
 * and DecodeCase looks a file up, verifies it and decodes it from a stream of small blocks.
 * Further tests decode the same files from other memory layouts, cut them short at each length, or
 * declare sizes far beyond the data.
 */
#include "graphics/GxDecoderBmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphics/GxDecoderIco.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// Bitmap files written from the format's rules (headers packed field by
// field), with Pillow's decoding of each as the oracle where it has one.
const char* kBmpScript = R"PY(
def info_header(w, h, bpp, compression=0, clr_used=0, size=40, masks=None, image_size=0):
    body = struct.pack('<iiHHIIiiII', w, h, 1, bpp, compression, image_size, 2835, 2835, clr_used, 0)
    if size >= 108:
        m = masks or (0, 0, 0, 0)
        body += struct.pack('<IIII', *m) + b'sRGB' + b'\0' * 48
        if size == 124:
            body += b'\0' * 16
    return struct.pack('<I', size) + body

def bmp(header, palette=b'', extra=b'', data=b''):
    offset = 14 + len(header) + len(extra) + len(palette)
    return b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + extra + palette + data

def pal4(colours):
    return b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in colours)

def rows(row_list, align=4):
    out = b''
    for r in row_list:
        out += r + b'\0' * ((-len(r)) % align)
    return out

def case(name, data, oracle=True):
    emit(name + '.file', data)
    if oracle:
        try:
            im = Image.open(io.BytesIO(data))
            im.load()
            emit(name + '.pil', rgba(im))
        except Exception as e:
            emit(name + '.pilerror', str(e))

colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (10, 20, 30), (200, 100, 50)]

# Pillow's own writers: 1, 8 and 24 bits, bottom-up.
for mode, name in (('1', 'pil1bit'), ('P', 'pil8bit'), ('RGB', 'pil24bit')):
    im = gradient(5 if mode == '1' else 13, 7, seed=3)
    im = im.convert(mode) if mode != 'P' else im.quantize(37)
    buf = io.BytesIO(); im.save(buf, 'BMP'); case(name, buf.getvalue())

# 24-bit top-down (negative height).
w, h = 6, 4
px = [bytes((x * 40, y * 60, (x + y) * 20)) for y in range(h) for x in range(w)]
top = rows([b''.join(px[y * w:(y + 1) * w]) for y in range(h)])
case('topdown24', bmp(info_header(w, -h, 24), data=top))

# 4-bit raw with a six-colour table.
idx = [[(x + y) % 6 for x in range(7)] for y in range(3)]
def pack4(r):
    r = r + [0] * (len(r) % 2)
    return bytes((r[i] << 4) | r[i + 1] for i in range(0, len(r), 2))
case('raw4', bmp(info_header(7, 3, 4, clr_used=6), pal4(colours), data=rows([pack4(r) for r in reversed(idx)])))

# OS/2 1.x core header with 3-byte palette entries, 8 bits.
core = struct.pack('<IHHHH', 12, 5, 3, 1, 8)
pal3 = b''.join(struct.pack('<BBB', b, g, r) for (r, g, b) in colours) + b'\0' * 3 * 250
case('os2core8', bmp(core, pal3, data=rows([bytes((x + y) % 6 for x in range(5)) for y in range(3)])))

# RLE8 covering every pixel: runs, an absolute run, end of line, end of bitmap.
rle8 = bytes([4, 1, 0, 0,  0, 3, 3, 4, 5, 0, 1, 2, 0, 0,  4, 5, 0, 1])
case('rle8', bmp(info_header(4, 3, 8, compression=1, clr_used=6), pal4(colours), data=rle8))
# RLE4: alternating nibbles, an absolute run of four.
rle4 = bytes([5, 0x12, 0, 0,  0, 4, 0x34, 0x52, 1, 0x00, 0, 0,  5, 0x55, 0, 1])
case('rle4', bmp(info_header(5, 3, 4, compression=2, clr_used=6), pal4(colours), data=rle4))
# End of line then end of bitmap before the last row: the rest stays transparent.
case('rle8short', bmp(info_header(3, 3, 8, compression=1, clr_used=6), pal4(colours),
                      data=bytes([3, 2, 0, 0, 0, 1])), oracle=False)
# A top-down RLE8 file is refused.
case('rle8topdown', bmp(info_header(4, -3, 8, compression=1, clr_used=6), pal4(colours), data=rle8), oracle=False)
# Delta moves leave transparent holes.
case('rle8delta', bmp(info_header(4, 2, 8, compression=1, clr_used=6), pal4(colours),
                      data=bytes([1, 1, 0, 2, 2, 1, 1, 2, 0, 1])), oracle=False)

# 16 bits: 5-5-5 by default, 5-6-5 from bit fields.
case('raw16', bmp(info_header(2, 1, 16), data=rows([struct.pack('<HH', 0x7FFF, 0x7C00)])), oracle=False)
case('fields565', bmp(info_header(2, 1, 16, compression=3), extra=struct.pack('<III', 0xF800, 0x07E0, 0x001F),
                      data=rows([struct.pack('<HH', 0xFFFF, 0x07E0)])), oracle=False)
# 32 bits: alpha all zero means opaque; a later non-zero alpha makes the earlier zeros real.
case('alpha0', bmp(info_header(2, 1, 32), data=struct.pack('<II', 0x00112233, 0x00445566)), oracle=False)
case('alphaLate', bmp(info_header(3, 1, 32), data=struct.pack('<III', 0x00112233, 0x00445566, 0x80FF0000)), oracle=False)
# V5 header with explicit masks and alpha.
v5data = struct.pack('<IIII', 0xFF0000FF, 0x8000FF00, 0x40FF0000, 0xFF808080)
case('v5alpha', bmp(info_header(2, 2, 32, compression=3, size=124,
                                masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)), data=v5data))
# 8 bits with colours used 0: a full table; an index past a 100-entry table fails.
full = pal4([(i, 255 - i, i // 2) for i in range(256)])
case('clr0', bmp(info_header(2, 1, 8), full, data=rows([bytes((200, 255))])))
case('clr100', bmp(info_header(2, 1, 8, clr_used=100), full[:400], data=rows([bytes((200, 1))])), oracle=False)
# Refused sizes: a huge header over little data.
case('huge', bmp(info_header(60000, 60000, 24), data=b'\0' * 64), oracle=False)
case('hugeRle', bmp(info_header(30000, 30000, 8, compression=1), full, data=bytes([0, 1])), oracle=False)
)PY";

// Holds the generated files for the whole suite. The tests share one map, and indexing it with a
// missing name adds an empty entry, so names should be looked up with find or count first.
class GxDecoderBmpTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the Python script is not started again for
  // each test.
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kBmpScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static SmartPointer<GxBitmap> DecodeCase(const std::string& name) {
    auto it = s_blobs->find(name + ".file");
    // An ASSERT macro returns void and cannot be used in a function with a result, so the check is
    // an EXPECT followed by an explicit return of null.
    EXPECT_NE(it, s_blobs->end()) << name;
    if (it == s_blobs->end()) return nullptr;
    // Blocks of 100 bytes split a 256-entry colour table, which takes 1024 bytes, so the decoder
    // has to read across block borders.
    auto stream = gx_test::StreamOf(it->second, 100);
    // This must hold for the files that are refused later too: a huge size or a top-down RLE8 file
    // passes Verify and fails in Decode. Each call gets its own iterator from the start of the
    // stream.
    EXPECT_TRUE(GxDecoderBmp::Verify(stream->GetIterator()));
    return GxDecoderBmp::Decode(stream->GetIterator());
  }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderBmpTest::s_blobs = nullptr;

TEST_F(GxDecoderBmpTest, MatchesPillow) {
  for (const char* name : {"pil1bit", "pil8bit", "pil24bit", "topdown24", "raw4", "os2core8", "rle8",
                           "rle4", "v5alpha", "clr0"}) {
    SmartPointer<GxBitmap> bitmap = DecodeCase(name);
    ASSERT_TRUE(bitmap) << name;
    // Decoded bitmaps are not flagged opaque, even from 24-bit files whose pixels all have alpha
    // 255.
    EXPECT_FALSE(bitmap->IsOpaque()) << name;
    // If Pillow could not read the file there is no .pil entry, and the failure message shows the
    // error text the script stored instead.
    ASSERT_TRUE(s_blobs->count(std::string(name) + ".pil")) << (*s_blobs)[std::string(name) + ".pilerror"];
    gx_test::Rgba expected = gx_test::ParseRgba((*s_blobs)[std::string(name) + ".pil"]);
    EXPECT_EQ(gx_test::MaxDifference(*bitmap, expected), 0) << name;
  }
}

// Channels are widened by shifting, with the low bits left at zero: 5-bit 31 becomes 31 * 8 = 248
// (0xF8) and 6-bit 63 becomes 63 * 4 = 252 (0xFC). Full white in a 16-bit file is therefore not
// 0xFFFFFF.
TEST_F(GxDecoderBmpTest, MaskVectors) {
  SmartPointer<GxBitmap> b = DecodeCase("raw16");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBuffer()[0], 0xFFF8F8F8u);  // 5-bit 31 becomes 248
  EXPECT_EQ(b->GetBuffer()[1], 0xFFF80000u);
  b = DecodeCase("fields565");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBuffer()[0], 0xFFF8FCF8u);
  EXPECT_EQ(b->GetBuffer()[1], 0xFF00FC00u);
}

// A 32-bit file whose alpha bytes are all zero is read as opaque. In alphaLate the third pixel has
// alpha 0x80, so the two before it must be corrected after the fact: they end as 0, with their
// colour bytes cleared too, and not as 0xFF112233 and 0xFF445566.
TEST_F(GxDecoderBmpTest, ZeroAlphaIsOpaqueUntilARealAlphaAppears) {
  SmartPointer<GxBitmap> b = DecodeCase("alpha0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBuffer()[0], 0xFF112233u);
  EXPECT_EQ(b->GetBuffer()[1], 0xFF445566u);
  b = DecodeCase("alphaLate");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBuffer()[0], 0u);
  EXPECT_EQ(b->GetBuffer()[1], 0u);
  EXPECT_EQ(b->GetBuffer()[2], 0x80FF0000u);
}

TEST_F(GxDecoderBmpTest, RunLengthEdgeCases) {
  // The data is a run of three pixels of index 2, an end of line and an end of bitmap. Rows are
  // stored bottom first, so the run lands on y = 2 and the two rows above are never written.
  SmartPointer<GxBitmap> b = DecodeCase("rle8short");
  ASSERT_TRUE(b);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(*b->GetBuffer(x, 2), 0xFF0000FFu);  // bottom row, index 2
    EXPECT_EQ(*b->GetBuffer(x, 1), 0u);
    EXPECT_EQ(*b->GetBuffer(x, 0), 0u);
  }
  EXPECT_FALSE(DecodeCase("rle8topdown"));
  // One pixel of index 1 goes to (0, 1), which leaves the position at x = 1. The delta then moves
  // 2 right and 1 row up, so the pixel of index 2 lands on (3, 0); the skipped pixels stay 0.
  b = DecodeCase("rle8delta");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->GetBuffer(0, 1), 0xFF00FF00u);
  EXPECT_EQ(*b->GetBuffer(1, 1), 0u);
  EXPECT_EQ(*b->GetBuffer(3, 0), 0xFF0000FFu);
  EXPECT_EQ(*b->GetBuffer(2, 0), 0u);
}

TEST_F(GxDecoderBmpTest, ColourTableRules) {
  SmartPointer<GxBitmap> b = DecodeCase("clr0");
  ASSERT_TRUE(b);
  // Colours used 0 means a full table of 256 entries here. Entry 200 is (200, 255 - 200, 200 / 2)
  // = (200, 55, 100), or C8 37 64.
  EXPECT_EQ(b->GetBuffer()[0], 0xFFC83764u);  // entry 200 of 256
  // The table has 100 entries and the first pixel asks for index 200. The whole decode fails; the
  // pixel is not replaced by a default colour.
  EXPECT_FALSE(DecodeCase("clr100"));
}

// The decoding from one contiguous buffer is the reference. The same file laid out in a stream in
// different ways must give the same size, pixels and opaque flag.
TEST_F(GxDecoderBmpTest, SamePixelsWhereverTheBytesLie) {
  for (const char* name : {"pil24bit", "topdown24", "pil8bit", "rle8", "v5alpha", "fields565"}) {
    const std::string& file = (*s_blobs)[std::string(name) + ".file"];
    SmartPointer<GxBitmap> expected =
        GxDecoderBmp::Decode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    ASSERT_TRUE(expected) << name;
    // Comparing the buffers as one piece relies on rows of exactly width * 4 bytes with no padding
    // between them.
    const size_t bytes = size_t(expected->GetWidth()) * expected->GetHeight() * 4;
    for (const gx_test::StreamLayout& layout : gx_test::StreamLayouts(file)) {
      SmartPointer<GxBitmap> b = GxDecoderBmp::Decode(layout.Start());
      ASSERT_TRUE(b) << name << ", " << layout.name;
      ASSERT_EQ(b->GetSize(), expected->GetSize()) << name << ", " << layout.name;
      EXPECT_EQ(std::memcmp(b->GetBuffer(), expected->GetBuffer(), bytes), 0) << name << ", " << layout.name;
      EXPECT_EQ(b->IsOpaque(), expected->IsOpaque()) << name << ", " << layout.name;
    }
  }
}

TEST_F(GxDecoderBmpTest, RefusesHugeSizesWithoutAllocating) {
  EXPECT_FALSE(DecodeCase("huge"));
  // The data here is a complete end-of-bitmap marker, and rle8short shows that stopping early is
  // accepted. The refusal therefore has to come from the declared 30000 x 30000 size, which would
  // need 3.6 GB.
  EXPECT_FALSE(DecodeCase("hugeRle"));
}

// Losing even the final byte must fail. In rle8 the last two bytes are the end-of-bitmap marker,
// after all twelve pixels are written, so the marker is required. In os2core8 they are row
// padding, five pixels being padded to eight bytes, so padding must be present as well.
TEST_F(GxDecoderBmpTest, EveryTruncationFailsCleanly) {
  for (const char* name : {"pil8bit", "rle8", "rle4", "os2core8", "v5alpha", "fields565"}) {
    const std::string& all = (*s_blobs)[std::string(name) + ".file"];
    for (size_t cut = 0; cut < all.size(); ++cut) {
      std::string part = all.substr(0, cut);
      // Exactly sized heap copies: a read past the end is caught by the sanitizer.
      std::vector<uint8_t> copy(part.begin(), part.end());
      EXPECT_FALSE(GxDecoderBmp::Decode(copy.data(), copy.size())) << name << " cut at " << cut;
    }
  }
}

TEST(GxDecoderBmpVerifyTest, NeedsBmAndAFileHeader) {
  // Thirteen bytes, one short of the 14-byte file header, so the right letters alone are not
  // enough. The second stream has the full length and a wrong first letter.
  auto shortStream = gx_test::StreamOf("BM0123456789a");
  EXPECT_FALSE(GxDecoderBmp::Verify(shortStream->GetIterator()));
  auto other = gx_test::StreamOf("XM0123456789ab");
  EXPECT_FALSE(GxDecoderBmp::Verify(other->GetIterator()));
}

}  // namespace
}  // namespace quorvex
