#include "graphics/GxDecoderIco.h"

#include <gtest/gtest.h>

#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

// Icon files assembled from the format's rules: a directory, then per entry a
// bitmap info header of doubled height, table, pixels and 1-bit AND mask.
const char* kIcoScript = R"PY(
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
case('wide256', ico([(48, 48, 24, entry_data(48, 48, 24, rgb_rows(48, 48, 2))),
                     (256, 256, 1, entry_data(256, 256, 1, bits256, [(0, 0, 0), (255, 255, 255)]))]))
)PY";

class GxDecoderIcoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_blobs = new gx_test::Blobs(gx_test::MakeFixtures(kIcoScript)); }
  static void TearDownTestSuite() {
    delete s_blobs;
    s_blobs = nullptr;
  }
  static const std::string& File(const std::string& name) { return (*s_blobs)[name + ".file"]; }
  static SmartPointer<GxBitmap> DecodeCase(const std::string& name) {
    auto stream = gx_test::StreamOf(File(name), 500);
    EXPECT_TRUE(GxDecoderIco::Verify(stream->GetIterator())) << name;
    return GxDecoderIco::Decode(stream->GetIterator());
  }
  static gx_test::Blobs* s_blobs;
};
gx_test::Blobs* GxDecoderIcoTest::s_blobs = nullptr;

TEST_F(GxDecoderIcoTest, MatchesPillowAndPicksTheLargestEntry) {
  struct Case {
    const char* name;
    int size;
  } cases[] = {{"three", 48}, {"andmask", 16}, {"alphamask", 16}, {"wide256", 256}};
  for (const Case& c : cases) {
    SmartPointer<GxBitmap> bitmap = DecodeCase(c.name);
    ASSERT_TRUE(bitmap) << c.name;
    EXPECT_EQ(bitmap->GetSize(), (GxSize{c.size, c.size})) << c.name;
    gx_test::Rgba expected = gx_test::ParseRgba((*s_blobs)[std::string(c.name) + ".pil"]);
    EXPECT_EQ(gx_test::MaxDifference(*bitmap, expected, true), 0) << c.name;
  }
}

TEST_F(GxDecoderIcoTest, AndMaskAppliesOnlyWithoutAlpha) {
  SmartPointer<GxBitmap> masked = DecodeCase("andmask");
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked->GetBuffer(0, 0), 0u);           // (0 + 0) % 5 == 0: mask bit set
  EXPECT_EQ(*masked->GetBuffer(1, 0), 0xFFFF0000u);  // clear bit: palette red
  SmartPointer<GxBitmap> alpha = DecodeCase("alphamask");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(*alpha->GetBuffer(0, 0) >> 24, 128u);  // every mask bit set, yet alpha wins
  EXPECT_EQ(*alpha->GetBuffer(15, 0) >> 24, 255u);
}

TEST_F(GxDecoderIcoTest, DirectoryRules) {
  std::vector<GxDecoderIco::Entry> entries;
  const std::string& file = File("wide256");
  ASSERT_TRUE(GxDecoderIco::Analyse(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].width, 256);  // a size byte of 0
  EXPECT_EQ(GxDecoderIco::Find(entries, 0, 0), &entries[1]);
  EXPECT_EQ(GxDecoderIco::Find(entries, 40, 40), &entries[0]);

  std::string bad = file;
  bad[2] = 2;  // a cursor, not an icon
  EXPECT_FALSE(GxDecoderIco::Decode(bad.data(), bad.size()));
  std::string none = file;
  none[4] = 0;  // no entries
  EXPECT_FALSE(GxDecoderIco::Decode(none.data(), none.size()));
  auto empty = gx_test::StreamOf(none);
  EXPECT_FALSE(GxDecoderIco::Verify(empty->GetIterator()));
}

TEST_F(GxDecoderIcoTest, TruncatedFilesNeverReadPastTheEnd) {
  const std::string& all = File("three");
  for (size_t cut = 0; cut < all.size(); cut += (cut < 200 ? 1 : 7)) {
    std::vector<char> copy(all.begin(), all.begin() + cut);
    // The 48 x 48 entry is cut: nothing, or a smaller entry, never garbage.
    SmartPointer<GxBitmap> b = GxDecoderIco::Decode(copy.data(), copy.size());
    if (b) {
      EXPECT_LT(b->GetWidth(), 48) << cut;
    }
  }
}

}  // namespace
}  // namespace quorvex
