/*
 * Checks the icon decoder against files whose right answer is known, either from Pillow's reading
 * of them or from pixel values worked out by hand. A Python script builds the fixtures once for
 * the suite; the tests fetch them by case name, the .file blob being the input and the .pil blob
 * Pillow's pixels. They cover the choice of entry, how alpha and the AND mask combine, directory
 * parsing, cut files and the pixel cap. The final test assembles its icon in C++ and needs no
 * fixture. Shared blobs are altered only through copies and the pixel cap is put back, so the
 * tests do not depend on their order.
 */
#include "graphics/GxDecoderIco.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// Icon files assembled from the format's rules: a directory, then per entry a
// bitmap info header of doubled height, table, pixels and 1-bit AND mask.
const char* kIcoScript = R"PY(
import warnings
warnings.simplefilter("ignore")  # Pillow warns of the mismatched PNG size on purpose

def entry_data(w, h, bpp, pixels, palette=(), mask=None):
    header = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, bpp, 0, 0, 0, 0, len(palette), 0)
    pal = b''.join(struct.pack('<BBBB', c[2], c[1], c[0], 0) for c in palette)
    body = b''
    for row in reversed(pixels):
        if bpp == 32:
            r = b''.join(struct.pack('<BBBB', p[2], p[1], p[0], p[3]) for p in row)
        elif bpp == 24:
            r = b''.join(struct.pack('<BBB', p[2], p[1], p[0]) for p in row)
        elif bpp == 8:
            r = bytes(row)
        else:  # 1 bit
            r = bytes(sum(row[i + k] << (7 - k) for k in range(8) if i + k < len(row)) for i in range(0, len(row), 8))
        body += r + b'\0' * ((-len(r)) % 4)
    mask = mask or [[0] * w for _ in range(h)]
    for row in reversed(mask):
        r = bytes(sum(row[i + k] << (7 - k) for k in range(8) if i + k < len(row)) for i in range(0, len(row), 8))
        body += r + b'\0' * ((-len(r)) % 4)
    return header + pal + body

def ico(entries):
    out = struct.pack('<HHH', 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, datas = b'', b''
    for (w, h, bpp, data) in entries:
        dirs += struct.pack('<BBBBHHII', w % 256, h % 256, 0, 0, 1, bpp, len(data), offset + len(datas))
        datas += data
    return out + dirs + datas

def case(name, data):
    emit(name + '.file', data)
    im = Image.open(io.BytesIO(data))
    im.load()
    emit(name + '.pil', rgba(im))

def rgb_rows(w, h, seed):
    rnd = random.Random(seed)
    return [[(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for x in range(w)] for y in range(h)]

pal = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (250, 250, 250)]
idx16 = [[(x // 4 + y // 4) % 4 for x in range(16)] for y in range(16)]
mask16 = [[1 if (x + y) % 5 == 0 else 0 for x in range(16)] for y in range(16)]
rgba48 = [[(x * 5, y * 5, 100, 255 if x < 24 else (x * 10) % 256) for x in range(48)] for y in range(48)]
case('three', ico([(16, 16, 8, entry_data(16, 16, 8, idx16, pal)),
                   (32, 32, 24, entry_data(32, 32, 24, rgb_rows(32, 32, 1))),
                   (48, 48, 32, entry_data(48, 48, 32, rgba48))]))
case('andmask', ico([(16, 16, 8, entry_data(16, 16, 8, idx16, pal, mask16))]))
rgba16 = [[(x * 16, y * 16, 7, 128 if x < 8 else 255) for x in range(16)] for y in range(16)]
case('alphamask', ico([(16, 16, 32, entry_data(16, 16, 32, rgba16, mask=[[1] * 16 for _ in range(16)]))]))
bits256 = [[(x ^ y) & 1 for x in range(256)] for y in range(256)]
# Icons as Pillow writes them: PNG entries unless asked for bitmaps, and then
# 32-bit entries without an AND mask.
def pil_ico(im, **kw):
    buf = io.BytesIO()
    im.save(buf, 'ICO', **kw)
    return buf.getvalue()

case('pil_png_rgba', pil_ico(gradient(256, 256, 3, alpha=True)))
case('pil_png_rgb', pil_ico(gradient(64, 64, 4)))
small = [(16, 16), (32, 32), (48, 48)]
case('pil_bmp_opaque', pil_ico(gradient(48, 48, 5).convert('RGBA'), bitmap_format='bmp', sizes=small))
emit('pil_bmp_opaque16.file', pil_ico(gradient(16, 16, 5).convert('RGBA'), bitmap_format='bmp', sizes=[(16, 16)]))
case('pil_bmp_rgba', pil_ico(gradient(32, 32, 6, alpha=True), bitmap_format='bmp'))
case('pil_bmp_rgb', pil_ico(gradient(32, 32, 7), bitmap_format='bmp'))
# A directory claiming 16 x 16 for a 40 x 24 PNG.
png = io.BytesIO()
gradient(40, 24, 8, alpha=True).save(png, 'PNG')
case('png_size_mismatch', ico([(16, 16, 32, png.getvalue())]))
opaque16 = [[(x * 16, y * 16, 9, 255) for x in range(16)] for y in range(16)]
emit('opaque32_masked.file', ico([(16, 16, 32, entry_data(16, 16, 32, opaque16, mask=mask16))]))
emit('opaque24_masked.file', ico([(16, 16, 24, entry_data(16, 16, 24, opaque16, mask=mask16))]))
case('wide256', ico([(48, 48, 24, entry_data(48, 48, 24, rgb_rows(48, 48, 2))),
                     (256, 256, 1, entry_data(256, 256, 1, bits256, [(0, 0, 0), (255, 255, 255)]))]))
)PY";

class GxDecoderIcoTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the Python script is not repeated per test. References
  // handed out by File stay valid until TearDownTestSuite deletes the blobs.
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kIcoScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static const std::string& File(const std::string& name) { return (*s_blobs)[name + ".file"]; }
  // Verify and Decode each get a fresh iterator, so both start at the first byte. A failed Verify
  // is only recorded: decoding still runs, and the caller must check the returned bitmap for null.
  static SmartPointer<GxBitmap> DecodeCase(const std::string& name) {
    auto stream = gx_test::StreamOf(File(name), 500);
    EXPECT_TRUE(GxDecoderIco::Verify(stream->GetIterator())) << name;
    return GxDecoderIco::Decode(stream->GetIterator());
  }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderIcoTest::s_blobs = nullptr;

// Size outranks colour depth: in wide256 the 1-bit 256 x 256 entry wins over the 24-bit 48 x 48
// one. For png_size_mismatch the expected 40 x 24 comes from the PNG inside the entry, although
// the directory says 16 x 16.
TEST_F(GxDecoderIcoTest, MatchesPillowAndPicksTheLargestEntry) {
  struct Case {
    const char* name;
    int size;
    int height;
  } cases[] = {{"three", 48, 48},
               {"andmask", 16, 16},
               {"alphamask", 16, 16},
               {"wide256", 256, 256},
               {"pil_png_rgba", 256, 256},
               {"pil_png_rgb", 64, 64},
               {"pil_bmp_opaque", 48, 48},
               {"pil_bmp_rgba", 32, 32},
               {"pil_bmp_rgb", 32, 32},
               {"png_size_mismatch", 40, 24}};
  for (const Case& c : cases) {
    SmartPointer<GxBitmap> bitmap = DecodeCase(c.name);
    // The lines below dereference the bitmap, so a null one has to end the test here and not
    // merely be recorded.
    ASSERT_TRUE(bitmap) << c.name;
    EXPECT_EQ(bitmap->GetSize(), (GxSize{c.size, c.height})) << c.name;
    gx_test::Rgba expected = gx_test::ParseRgba((*s_blobs)[std::string(c.name) + ".pil"]);
    EXPECT_EQ(gx_test::MaxDifference(*bitmap, expected, true), 0) << c.name;
  }
}

TEST_F(GxDecoderIcoTest, AndMaskAppliesOnlyWithoutAlpha) {
  // This 8-bit palette entry has no alpha of its own, so transparency can come only from the mask.
  // A masked pixel is expected as 0 in full: its colour is cleared along with its alpha.
  SmartPointer<GxBitmap> masked = DecodeCase("andmask");
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked->GetBuffer(0, 0), 0u);           // (0 + 0) % 5 == 0: mask bit set
  EXPECT_EQ(*masked->GetBuffer(1, 0), 0xFFFF0000u);  // clear bit: palette red
  SmartPointer<GxBitmap> alpha = DecodeCase("alphamask");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(*alpha->GetBuffer(0, 0) >> 24, 128u);  // every mask bit set, yet alpha wins
  // Pixel (15, 0) is opaque and has its mask bit set, yet stays visible. The choice is thus made
  // for the image as a whole: the alpha of 128 in the left half rules the mask out everywhere.
  // When all alpha values are 255, as in opaque32_masked below, the mask does apply.
  EXPECT_EQ(*alpha->GetBuffer(15, 0) >> 24, 255u);
}

TEST_F(GxDecoderIcoTest, DirectoryRules) {
  std::vector<GxDecoderIco::Entry> entries;
  const std::string& file = File("wide256");
  ASSERT_TRUE(GxDecoderIco::Analyse(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].width, 256);  // a size byte of 0
  // Asking for 0 x 0 means no preferred size and yields the largest entry. Find returns a pointer
  // into the vector, which is why addresses are compared and why the vector must outlive the
  // result.
  EXPECT_EQ(GxDecoderIco::Find(entries, 0, 0), &entries[1]);
  // Neither entry is 40 x 40, so the nearer one, 48 x 48, is taken rather than the largest.
  EXPECT_EQ(GxDecoderIco::Find(entries, 40, 40), &entries[0]);

  // Bytes 2 and 3 hold the type and bytes 4 and 5 the entry count, both little-endian, so changing
  // the low byte is enough. Copies are edited because the fixture is shared with other tests.
  std::string bad = file;
  bad[2] = 2;  // a cursor, not an icon
  EXPECT_FALSE(GxDecoderIco::Decode(bad.data(), bad.size()));
  std::string none = file;
  none[4] = 0;  // no entries
  EXPECT_FALSE(GxDecoderIco::Decode(none.data(), none.size()));
  // A directory without entries has to fail the quick check as well, not only the full decode.
  auto empty = gx_test::StreamOf(none);
  EXPECT_FALSE(GxDecoderIco::Verify(empty->GetIterator()));
}

TEST_F(GxDecoderIcoTest, TruncatedFilesNeverReadPastTheEnd) {
  const std::string& all = File("three");
  // Single-byte steps up to 200 cover the 54-byte directory, the first entry's 40-byte header, its
  // 16-byte palette and the start of its pixels, where the parsing decisions fall. Steps of 7 keep
  // the rest of the 13310 bytes quick.
  for (size_t cut = 0; cut < all.size(); cut += (cut < 200 ? 1 : 7)) {
    // The vector holds exactly `cut` bytes, so a memory checker can notice a read beyond them,
    // which it could miss inside the full string. At cut 0 the vector is empty and data() may be
    // null.
    std::vector<char> copy(all.begin(), all.begin() + cut);
    // The 48 x 48 entry is cut: nothing, or a smaller entry, never garbage.
    SmartPointer<GxBitmap> b = GxDecoderIco::Decode(copy.data(), copy.size());
    // The directory still states the full length here, so the 48 x 48 entry is dropped even when
    // only its mask is cut. The 16 x 16 entry becomes whole at 54 + 376 = 430 bytes.
    if (b) {
      EXPECT_LT(b->GetWidth(), 48) << cut;
    }
  }
}

// Cuts an icon's single entry, the file's last bytes, by `cut` bytes and
// says so in the directory.
std::string CutSingleEntry(std::string file, size_t cut) {
  // The file arrives by value, so the shared fixture keeps its bytes. `cut` must not exceed the
  // file's length, or the unsigned subtraction would wrap.
  file.resize(file.size() - cut);
  uint32_t size = 0;
  // The size field lies at 14: 6 bytes of file header plus 8 into the only directory entry. Going
  // through memcpy avoids an unaligned access, and reading the bytes directly relies on a
  // little-endian host. Without this update the entry would claim bytes past the end of the file,
  // a different condition from a short mask.
  std::memcpy(&size, file.data() + 14, 4);
  size -= static_cast<uint32_t>(cut);
  std::memcpy(file.data() + 14, &size, 4);
  return file;
}

TEST_F(GxDecoderIcoTest, MissingMaskOnlyExcusedFor32BitEntries) {
  // A 16-pixel mask row is 2 bytes padded to 4, so the full mask takes 16 * 4 = 64 bytes and a cut
  // of 65 reaches the colour data. Rows are stored bottom-up, so a cut of 4 removes the top row,
  // the one with the bit for (0, 0). The colour expected without the mask is (0, 0, 9) at alpha
  // 255, or 0xFF000009.
  struct Case {
    const char* name;
    size_t cut;
    bool decodes;
    std::optional<uint32_t> topLeft;  // (0 + 0) % 5 == 0: the mask's bit is set there
  } cases[] = {
      {"opaque32_masked", 0, true, 0u},                // full mask applies
      {"opaque32_masked", 4, true, 0xFF000009u},       // cut mask: colour data alone
      {"opaque32_masked", 16 * 4, true, 0xFF000009u},  // no mask at all
      {"opaque32_masked", 16 * 4 + 1, false, {}},      // colour data cut
      {"opaque24_masked", 4, false, {}},               // a 24-bit entry needs its mask
      {"pil_bmp_opaque16", 0, true, {}},               // written without a mask
      {"pil_bmp_opaque16", 1, false, {}},              // colour data cut
  };
  for (const Case& c : cases) {
    std::string file = CutSingleEntry(File(c.name), c.cut);
    SmartPointer<GxBitmap> bitmap = GxDecoderIco::Decode(file.data(), file.size());
    SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(c.cut));
    ASSERT_EQ(bool(bitmap), c.decodes);
    // An empty topLeft on a case that decodes leaves the colour unchecked; only success matters
    // there.
    if (bitmap && c.topLeft) {
      EXPECT_EQ(*bitmap->GetBuffer(0, 0), *c.topLeft);
    }
  }
}

// The cap is inclusive: 256 * 256 = 65536 pixels pass with a cap of 65536 and are refused with
// 65535.
TEST_F(GxDecoderIcoTest, PngEntryBeyondThePixelCapIsRefused) {
  struct Case {
    const char* name;
    uint64_t cap;
    bool decodes;
  } cases[] = {
      {"pil_png_rgba", 256 * 256, true},
      {"pil_png_rgba", 256 * 256 - 1, false},
      // The PNG's own 40 x 24 counts, not the directory's 16 x 16.
      {"png_size_mismatch", 40 * 24, true},
      {"png_size_mismatch", 40 * 24 - 1, false},
  };
  for (const Case& c : cases) {
    uint64_t saved = GxBitmap::SetMaxPixels(c.cap);
    const std::string& file = File(c.name);
    SmartPointer<GxBitmap> bitmap = GxDecoderIco::Decode(file.data(), file.size());
    // The cap is global to GxBitmap. It is restored before the check, and no ASSERT stands in
    // between, so a failing case cannot leave a small cap behind for later tests.
    GxBitmap::SetMaxPixels(saved);
    EXPECT_EQ(bool(bitmap), c.decodes) << c.name << " cap " << c.cap;
  }
}

// A 2 x 2 icon written byte by byte: one directory entry of 32 bits per
// pixel, a 40-byte info header of doubled height, bottom-up BGRA rows, then
// (optionally) a 1-bit AND mask whose rows are padded to 4 bytes.
TEST(GxDecoderIcoGolden, TinyThirtyTwoBitIcon) {
  // Only the first 8 of the directory entry's 16 bytes are here. The data size and offset follow
  // in the loop below, because the size differs from case to case.
  const std::vector<uint8_t> header = {
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00,              // reserved, icon, one entry
      0x02, 0x02, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00,  // 2 x 2, no palette, 1 plane, 32 bits
  };
  const std::vector<uint8_t> info = {
      0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // 40, w 2, h 2 * 2
      0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // planes, bits, RGB
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // bottom row: blue, white
      0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF,  // top row: red, green
  };
  // The highest bit of a byte is the leftmost pixel, so 0x80 hides only the left one. The bottom
  // row comes first, hence a 4-byte half mask lacks the top row altogether.
  const std::vector<uint8_t> mask = {
      0x00, 0x00, 0x00, 0x00,  // bottom row: both shown
      0x80, 0x00, 0x00, 0x00,  // top row: the left pixel masked out
  };
  struct Case {
    const char* what;
    size_t maskBytes;
    size_t colourCut;
    bool decodes;
    uint32_t topLeft;
  } cases[] = {
      {"no mask", 0, 0, true, 0xFFFF0000u},
      {"half a mask", 4, 0, true, 0xFFFF0000u},
      {"whole mask", 8, 0, true, 0x00000000u},
      {"colour cut", 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = header;
    // The directory states what is really present: 56 bytes of header and colour, less the cut,
    // plus the mask. A whole mask gives 56 + 8 = 64, written low byte first as 40 00 00 00. The
    // offset 22 is 6 bytes of file header plus one 16-byte entry.
    uint32_t size = static_cast<uint32_t>(info.size() - c.colourCut + c.maskBytes);
    for (uint32_t v : {size, uint32_t{22}}) {
      for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    file.insert(file.end(), info.begin(), info.end() - c.colourCut);
    file.insert(file.end(), mask.begin(), mask.begin() + c.maskBytes);
    SmartPointer<GxBitmap> bitmap =
        GxDecoderIco::Decode(reinterpret_cast<const char*>(file.data()), file.size());
    ASSERT_EQ(bool(bitmap), c.decodes);
    if (!bitmap) continue;
    EXPECT_EQ(bitmap->GetSize(), (GxSize{2, 2}));
    // Only this pixel varies between the cases. The other three must keep their colour with or
    // without a mask, since no mask bit is set for them.
    EXPECT_EQ(*bitmap->GetBuffer(0, 0), c.topLeft);
    EXPECT_EQ(*bitmap->GetBuffer(1, 0), 0xFF00FF00u);
    EXPECT_EQ(*bitmap->GetBuffer(0, 1), 0xFF0000FFu);
    EXPECT_EQ(*bitmap->GetBuffer(1, 1), 0xFFFFFFFFu);
  }
}

}  // namespace
}  // namespace quorvex
