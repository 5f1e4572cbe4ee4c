/*
 * Checks the VP8 decoders and the packet format that joins colour and alpha frames. The opaque
 * decoder is compared with vpxdec: a fixture clip is split into frames, each is wrapped in a block
 * stream and decoded through an iterator, and the image is then fetched as raw planes or as a
 * converted bitmap. The transparent decoder gets packets assembled by hand from really encoded
 * frames, so record order, absent alpha and damaged lengths can be set exactly. Decoding and
 * fetching are separate calls, and the opaque decoder hands an image out once.
 */
#include "graphics/GxDecoderVP8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "graphics/GxEncoderVP8.h"
#include "tests/graphics/GxTestSupport.h"

namespace quorvex {
namespace {

using gx_test::StreamOf;

// Takes ints so that values above 0x7F, such as the 0xFE end tag, need no cast at the call. Zero
// bytes are kept, since they are appended one by one and not read as a C string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string AsString(BlockStream& stream) {
  std::string out;
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::StringWriter writer(out);
  it.GetData(writer, it.GetRemainSize());
  return out;
}

// The caller owns the returned stream. The packet tests put it in a list that PackFrameData
// empties, so they have nothing left to delete.
BlockStream* StreamWith(const std::string& bytes) {
  auto* s = new BlockStream();
  s->PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return s;
}

// Frames of an I420 clip made by vpxenc and the same clip decoded by
// vpxdec --i420, with the frames split out of the IVF container.
struct VpxClip {
  int width = 0;
  int height = 0;
  std::vector<std::string> frames;
  std::string reference;  // I420 frames back to back
};

// Encodes a synthetic 12-frame clip, decodes it with the reference tool and walks the IVF file: a
// file header, then for each frame a 12-byte header that begins with the payload size. A file
// without a valid header gives an empty frame list, which both callers assert against before they
// index it.
VpxClip MakeVpxClip() {
  gx_test::Blobs blobs = gx_test::MakeFixtures(R"PY(
w, h, n = 176, 144, 12
frames = bytearray()
for i in range(n):
    y = bytes(((x * 2 + yy + i * 5) & 255) for yy in range(h) for x in range(w))
    u = bytes(((x * 3 + i * 7) & 255) for yy in range(h // 2) for x in range(w // 2))
    v = bytes(((yy * 3 + 64) & 255) for yy in range(h // 2) for x in range(w // 2))
    frames += y + u + v
with tempfile.TemporaryDirectory() as d:
    src, ivf, out = [os.path.join(d, p) for p in ('in.yuv', 'clip.ivf', 'out.yuv')]
    with open(src, 'wb') as f:
        f.write(frames)
    subprocess.run(['vpxenc', '--codec=vp8', '--i420', '-w', str(w), '-h', str(h),
                    '--limit=%d' % n, '--target-bitrate=300', '--ivf', '-q', '-o', ivf, src],
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(['vpxdec', '--i420', '-o', out, ivf], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    emit('ivf', open(ivf, 'rb').read())
    emit('yuv', open(out, 'rb').read())
)PY");
  VpxClip clip;
  const std::string& ivf = blobs["ivf"];
  clip.reference = blobs["yuv"];
  if (ivf.size() < 32 || ivf.compare(0, 4, "DKIF") != 0) return clip;
  // Joins two little-endian bytes. The uint8_t casts keep a char above 0x7F from being
  // sign-extended: width 176 is stored as B0 00 and gives 0xB0 | 0x00 << 8 = 176.
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(ivf[at]) | uint8_t(ivf[at + 1]) << 8); };
  clip.width = u16(12);
  clip.height = u16(14);
  // The file states its own header length, so the first frame is found from that field and not
  // from a fixed offset.
  size_t pos = u16(6);
  while (pos + 12 <= ivf.size()) {
    uint32_t size;
    std::memcpy(&size, ivf.data() + pos, 4);
    pos += 12;
    // A payload that runs past the end stops the walk; otherwise substr would quietly return a
    // shortened frame.
    if (pos + size > ivf.size()) break;
    clip.frames.push_back(ivf.substr(pos, size));
    pos += size;
  }
  return clip;
}

std::string PlanesOf(const GxYuvBitmap& f) {
  std::string out;
  // Copies only the visible width of each row, because the stride may be larger and the reference
  // file has no padding between rows.
  auto plane = [&](const uint8_t* p, unsigned long stride, int w, int h) {
    for (int r = 0; r < h; ++r) out.append(reinterpret_cast<const char*>(p + r * stride), w);
  };
  plane(f.yPlane, f.yStride, f.width, f.height);
  plane(f.uPlane, f.uStride, f.ChromaColumns(), f.ChromaRows());
  plane(f.vPlane, f.vStride, f.ChromaColumns(), f.ChromaRows());
  return out;
}

TEST(GxDecoderVP8Test, VpxencFramesDecodeAsVpxdecDoes) {
  VpxClip clip = MakeVpxClip();
  ASSERT_EQ(clip.width, 176);
  ASSERT_EQ(clip.frames.size(), 12u);
  // For 176 x 144 this is 25344 luma bytes plus two chroma planes of 88 x 72 = 6336 bytes, 38016
  // in all.
  const size_t frameBytes = 176 * 144 * 3 / 2;
  ASSERT_EQ(clip.reference.size(), frameBytes * clip.frames.size());
  // One decoder serves the whole clip, since VP8 inter frames are predicted from frames decoded
  // earlier.
  SmartPointer<GxDecoderVP8> d = GxDecoderVP8::Create();
  for (size_t i = 0; i < clip.frames.size(); ++i) {
    // Odd frames cross block boundaries and go through the input buffer.
    auto stream = StreamOf(clip.frames[i], i % 2 ? 100 : 1 << 20);
    BlockStream::Iterator it = stream->GetIterator();
    ASSERT_TRUE(d->DecodeFrame(it, clip.frames[i].size())) << i;
    EXPECT_TRUE(it.IsEnd());
    // A new list for each frame, so a size of one shows that one decode call yields exactly one
    // image.
    std::list<SmartPointer<GxYuvBitmap>> frames;
    d->GetRawFrame(frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(PlanesOf(*frames.back()), clip.reference.substr(i * frameBytes, frameBytes))
        << "frame " << i;
  }
}

TEST(GxDecoderVP8Test, RectangleConversionMatchesWholeImage) {
  VpxClip clip = MakeVpxClip();
  ASSERT_FALSE(clip.frames.empty());
  SmartPointer<GxDecoderVP8> whole = GxDecoderVP8::Create();
  SmartPointer<GxDecoderVP8> part = GxDecoderVP8::Create();
  std::list<SmartPointer<GxBitmap>> a, b;
  // Nothing is handed out before the first frame.
  whole->GetFrame(a, GxRect{});
  EXPECT_TRUE(a.empty());
  // Fetching an image removes it from its decoder, so comparing the whole picture with a part of
  // it takes two decoders fed the same frame.
  for (auto* d : {whole.get(), part.get()}) {
    auto stream = StreamOf(clip.frames[0]);
    BlockStream::Iterator it = stream->GetIterator();
    ASSERT_TRUE(d->DecodeFrame(it, clip.frames[0].size()));
  }
  // A rectangle of zero size asks for the whole image, as the 176 x 144 result below confirms.
  whole->GetFrame(a, GxRect{0, 0, 0, 0});
  const GxRect rect{20, 10, 64, 32};
  part->GetFrame(b, rect);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a.back()->GetSize(), (GxSize{176, 144}));
  EXPECT_EQ(b.back()->GetSize(), (GxSize{64, 32}));
  EXPECT_TRUE(b.back()->IsOpaque());
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      // The partial bitmap has its own origin: its pixel (0, 0) must equal pixel (20, 10) of the
      // whole image, and its last pixel (63, 31) must equal (83, 41).
      ASSERT_EQ(*b.back()->GetBuffer(x, y), *a.back()->GetBuffer(rect.x + x, rect.y + y))
          << x << "," << y;
    }
  }
  // The images were taken out.
  a.clear();
  whole->GetFrame(a, GxRect{});
  EXPECT_TRUE(a.empty());
}

TEST(GxDecoderVP8Test, FrameLongerThanTheStreamFailsWithoutAllocating) {
  SmartPointer<GxDecoderVP8> d = GxDecoderVP8::Create();
  auto stream = StreamOf(std::string(300, 'x'), 100);
  BlockStream::Iterator it = stream->GetIterator();
  EXPECT_FALSE(d->DecodeFrame(it, 0x7FFFFFF0ul));
  // One byte more than the stream holds is the smallest length that must be refused. The iterator
  // still has all 300 bytes afterwards, so a refused call consumes nothing.
  EXPECT_FALSE(d->DecodeFrame(it, 301));
  EXPECT_EQ(it.GetRemainSize(), 300u);
  BlockStream empty;
  BlockStream::Iterator end = empty.GetIterator();
  EXPECT_FALSE(d->DecodeFrame(end, 1));
}

// Each record is a tag, a four-byte little-endian length and the frame, and 0xFE closes the
// packet. An empty alpha list adds no record at all, not one of length zero.
TEST(GxEncoderTransparentVP8Test, PacketLayoutIsByteExact) {
  std::list<BlockStream*> color{StreamWith("abc")};
  std::list<BlockStream*> none;
  BlockStream out;
  GxEncoderTransparentVP8::PackFrameData(color, none, out);
  EXPECT_EQ(AsString(out), Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0xFE}));
  EXPECT_TRUE(color.empty());

  // The 260-byte alpha frame makes the byte order visible: 260 is 0x0104, stored as 04 01 00 00.
  std::list<BlockStream*> c2{StreamWith("abc")};
  std::list<BlockStream*> a2{StreamWith(std::string(260, 'z'))};
  BlockStream out2;
  GxEncoderTransparentVP8::PackFrameData(c2, a2, out2);
  EXPECT_EQ(AsString(out2), Bytes({0x01, 0x03, 0, 0, 0, 'a', 'b', 'c', 0x02, 0x04, 0x01, 0, 0}) +
                                std::string(260, 'z') + Bytes({0xFE}));
}

// Real frames for the packet tests: one colour and one alpha frame of a
// small translucent picture.
struct TransparentFrames {
  std::string color;
  std::string alpha;
};

// Runs one uniform picture through separate colour and alpha encoders. An alphaValue of 100 is
// 0x64, so each pixel is 0x64204080. The encoders are new on every call, so the frames returned
// are first frames and need no earlier ones to decode.
TransparentFrames EncodeTransparent(uint32_t alphaValue) {
  const int w = 32, h = 16;
  std::vector<uint32_t> px(w * h, (alphaValue << 24) | 0x204080u);
  SmartPointer<GxEncoderVP8> c = GxEncoderVP8::Create(w, h, GxEncoderVP8::kModeColor);
  SmartPointer<GxEncoderVP8> a = GxEncoderVP8::Create(w, h, GxEncoderVP8::kModeAlpha);
  std::list<BlockStream*> cp, ap;
  c->EncodeFrame(TickTimestamp(1), px.data(), w, h, w * 4, cp);
  a->EncodeFrame(TickTimestamp(1), px.data(), w, h, w * 4, ap);
  TransparentFrames f;
  // If an encoder gives anything but one packet, the string stays empty and the tests stop at
  // their ASSERT_FALSE checks.
  if (cp.size() == 1) f.color = AsString(*cp.front());
  if (ap.size() == 1) f.alpha = AsString(*ap.front());
  for (BlockStream* p : cp) delete p;
  for (BlockStream* p : ap) delete p;
  return f;
}

// Writes the same record layout that PackFrameData produces, but with a free choice of tag and
// order. The length is copied in host byte order, so this relies on a little-endian machine.
std::string Record(uint8_t tag, const std::string& frame) {
  std::string r(1, static_cast<char>(tag));
  uint32_t n = static_cast<uint32_t>(frame.size());
  r.append(reinterpret_cast<const char*>(&n), 4);
  return r + frame;
}

int AlphaOf(const GxBitmap& b) { return int(*b.GetBuffer(5, 5) >> 24); }

TEST(GxDecoderTransparentVP8Test, RecordsInAnyOrderAndTheLastAlphaIsKept) {
  TransparentFrames f = EncodeTransparent(100);
  ASSERT_FALSE(f.color.empty());
  ASSERT_FALSE(f.alpha.empty());
  const GxRect rect{0, 0, 32, 16};

  // Colour only, no alpha ever: opaque.
  {
    SmartPointer<GxDecoderTransparentVP8> d = GxDecoderTransparentVP8::Create();
    std::string packet = Record(0x01, f.color) + Bytes({0xFE});
    // Blocks of 7 bytes make the frame data straddle block boundaries right after the 5-byte
    // record header.
    auto s = StreamOf(packet, 7);
    BlockStream::Iterator it = s->GetIterator();
    ASSERT_TRUE(d->DecodeFrame(it, packet.size()));
    SmartPointer<GxBitmap> out;
    d->GetFrame(out, rect);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->IsOpaque());
    EXPECT_EQ(AlphaOf(*out), 255);
  }
  // Alpha record first, then colour; a later colour-only packet keeps the
  // alpha of the last alpha frame.
  SmartPointer<GxDecoderTransparentVP8> d = GxDecoderTransparentVP8::Create();
  std::string first = Record(0x02, f.alpha) + Record(0x01, f.color) + Bytes({0xFE});
  auto s1 = StreamOf(first);
  BlockStream::Iterator it1 = s1->GetIterator();
  ASSERT_TRUE(d->DecodeFrame(it1, first.size()));
  SmartPointer<GxBitmap> out;
  d->GetFrame(out, rect);
  ASSERT_TRUE(out);
  // Alpha passes through lossy coding, so the value may come back slightly off 100.
  EXPECT_NEAR(AlphaOf(*out), 100, 3);

  // The colour decoder has no new image: the output stays as it was.
  SmartPointer<GxBitmap> kept = out;
  d->GetFrame(out, rect);
  EXPECT_EQ(out.get(), kept.get());

  TransparentFrames g = EncodeTransparent(100);
  std::string second = Record(0x01, g.color) + Bytes({0xFE});
  auto s2 = StreamOf(second);
  BlockStream::Iterator it2 = s2->GetIterator();
  // A fresh key frame for the colour stream: decodes on its own.
  ASSERT_TRUE(d->DecodeFrame(it2, second.size()));
  SmartPointer<GxYuvBitmap> color, alpha;
  // The second packet had no alpha record, so the alpha planes returned here come from the first
  // packet.
  d->GetRawFrame(color, alpha);
  ASSERT_TRUE(color);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->width, 32);
}

TEST(GxDecoderTransparentVP8Test, HostilePacketsFail) {
  TransparentFrames f = EncodeTransparent(200);
  ASSERT_FALSE(f.color.empty());
  struct Case {
    const char* name;
    std::string packet;
    // Whether a valid colour record came before the fault. DecodeFrame fails either way, but a
    // frame decoded before the failure can still be fetched.
    bool colorDecoded;
  };
  // Lengths are little-endian: F0 FF FF 7F is 0x7FFFFFF0, far beyond the few bytes that follow.
  const Case cases[] = {
      {"unknown tag", Bytes({0x03, 0, 0, 0, 0, 0xFE}), false},
      {"missing length", Bytes({0x01, 0x05, 0x00}), false},
      {"no tag at all", Bytes({}), false},
      {"missing end tag", Record(0x01, f.color), true},
      {"bad tag after a record", Record(0x01, f.color) + Bytes({0x7F}), true},
      {"length past the data", Bytes({0x01, 0xF0, 0xFF, 0xFF, 0x7F, 1, 2, 3, 0xFE}), false},
      {"length 4 GiB - 1", Bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), false},
  };
  for (const Case& c : cases) {
    SmartPointer<GxDecoderTransparentVP8> d = GxDecoderTransparentVP8::Create();
    auto s = StreamOf(c.packet, 3);
    BlockStream::Iterator it = s->GetIterator();
    // The empty packet claims one byte, because a size of 0 counts as success, as the end of this
    // test shows.
    const unsigned long size = c.packet.empty() ? 1 : c.packet.size();
    EXPECT_FALSE(d->DecodeFrame(it, size)) << c.name;
    SmartPointer<GxBitmap> out;
    d->GetFrame(out, GxRect{0, 0, 32, 16});
    EXPECT_EQ(static_cast<bool>(out), c.colorDecoded) << c.name;
  }
  // Size 0: nothing read, success.
  SmartPointer<GxDecoderTransparentVP8> d = GxDecoderTransparentVP8::Create();
  BlockStream empty;
  BlockStream::Iterator it = empty.GetIterator();
  EXPECT_TRUE(d->DecodeFrame(it, 0));
}

}  // namespace
}  // namespace quorvex
