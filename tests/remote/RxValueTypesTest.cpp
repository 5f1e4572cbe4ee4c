/*
 * Checks how the value types are read from and written to a BlockStream, unpacked from a PackValue
 * blob, and used in rectangle, matrix and colour arithmetic. Expected bytes are spelled out in
 * hex, so the tests pin the wire layout itself and not just a round trip. Blob cases go down two
 * paths: DeserializePackData reports refusal and leaves its object as it was, while As<T>() turns
 * a refusal into a default value. Targets are therefore mostly preloaded with a value that differs
 * from the default, which tells "untouched" from "reset".
 */
#include "remote/context/RxValueTypes.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "testing/Hex.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

// A PackValue blob over the given bytes.
PackValue Blob(const std::vector<uint8_t>& bytes) {
  PackValue value;
  // An empty vector still gets a one-byte block, so the blob has an allocation to hand over while
  // its recorded size stays 0.
  void* data = BucketMalloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // The block goes over together with BucketFree as its release function, so nothing in this
  // helper frees it.
  value.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), BucketFree);
  return value;
}

void Fill(BlockStream& stream, const std::vector<uint8_t>& bytes) {
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Copies the whole stream out through an iterator, so the result doesn't depend on how the stream
// stores its bytes.
std::vector<uint8_t> BytesOf(BlockStream& stream) {
  std::vector<uint8_t> bytes(stream.GetSize());
  BlockStream::Iterator it = stream.GetIterator();
  it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// Stream forms: a short blob tag (0x0e), the one-byte length, the fields.
TEST(RxValueTypesTest, DeviceSentTypesWriteOneTaggedBlob) {
  BlockStream stream;
  // Integers are little-endian 32-bit: 640 is 0x280 and is written 80 02 00 00. The length byte is
  // 08 for two fields and 10 (16) for four.
  stream << RxIntPoint(5, -1) << RxIntSize(640, 480) << RxIntRect(1, -2, 300, 0x01020304);
  EXPECT_EQ(HexBytes("0e 08 05 00 00 00 ff ff ff ff"
                     " 0e 08 80 02 00 00 e0 01 00 00"
                     " 0e 10 01 00 00 00 fe ff ff ff 2c 01 00 00 04 03 02 01"),
            BytesOf(stream));
}

TEST(RxValueTypesTest, StreamReadersAcceptTheBlobForms) {
  BlockStream stream;
  Fill(stream, HexBytes(
      "0e 08 05 00 00 00 ff ff ff ff"
      " 0e 10 01 00 00 00 fe ff ff ff 2c 01 00 00 04 03 02 01"
      " 0e 08 00 00 c0 3f 00 00 20 c1"                                  // 1.5, -10
      " 0e 10 00 00 00 00 00 00 80 3f 00 00 00 40 00 00 40 40"           // 0, 1, 2, 3
      " 0e 05 01 11 22 33 44"                                           // colour with alpha
      " 03 00 00 00"));                                                 // drawing mode, raw
  BlockStream::Iterator it = stream.GetIterator();
  RxIntPoint point;
  RxIntRect rect;
  RxFloatSize size;
  RxFloatRect floatRect;
  RxColor color;
  RxTextDrawingMode mode;
  // The reads must follow the order of the bytes, since each one starts where the previous one
  // stopped.
  it >> point >> rect >> size >> floatRect >> color >> mode;
  EXPECT_FALSE(it.HasParseError());
  // Reaching the end shows that the drawing mode took its four bytes raw, with no tag or length in
  // front.
  EXPECT_TRUE(it.IsEnd());
  EXPECT_EQ(RxIntPoint(5, -1), point);
  EXPECT_EQ(RxIntRect(1, -2, 300, 0x01020304), rect);
  EXPECT_EQ(RxFloatSize(1.5f, -10.0f), size);
  EXPECT_EQ(RxFloatRect(0, 1, 2, 3), floatRect);
  // The blob holds a flag byte, then red, green, blue and alpha; in the packed value alpha moves
  // to the top byte, so 11 22 33 44 becomes 0x44112233.
  EXPECT_EQ(RxColor(0x44112233u, true), color);
  EXPECT_EQ(3u, mode.value);
}

TEST(RxValueTypesTest, ValueOfAnotherKindYieldsTheDefaultAndIsConsumed) {
  // A short string "hi", then a rectangle.
  BlockStream stream;
  Fill(stream, HexBytes("0b 02 68 69 0e 10 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"));
  BlockStream::Iterator it = stream.GetIterator();
  // The nines make the reset visible: after the string is read the rectangle must be all zeros,
  // not left alone.
  RxIntRect rect(9, 9, 9, 9);
  it >> rect;
  EXPECT_EQ(RxIntRect(), rect);
  EXPECT_FALSE(it.HasParseError());
  // This read succeeds only if the mismatched string was skipped whole, its tag, length and both
  // characters.
  it >> rect;
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), rect);
}

TEST(RxValueTypesTest, StreamTooShortSetsTheParseErrorWithoutReadingPastTheEnd) {
  BlockStream stream;
  // The length byte promises 16 bytes but only 4 follow, so the read has to fail on the declared
  // length.
  Fill(stream, HexBytes("0e 10 01 00 00 00"));
  BlockStream::Iterator it = stream.GetIterator();
  RxIntRect rect(9, 9, 9, 9);
  it >> rect;
  EXPECT_TRUE(it.HasParseError());
  EXPECT_EQ(RxIntRect(), rect);

  BlockStream modeStream;
  Fill(modeStream, HexBytes("03 00"));
  BlockStream::Iterator modeIt = modeStream.GetIterator();
  // A raw value cut short behaves like a cut blob: the error is set and the earlier 7 is replaced
  // by 0.
  RxTextDrawingMode mode{7};
  modeIt >> mode;
  EXPECT_TRUE(modeIt.HasParseError());
  EXPECT_EQ(0u, mode.value);
}

TEST(RxValueTypesTest, IntBlobsOfAnotherSizeAreRefused) {
  // The size must match exactly. 12 bytes are too few for a rectangle's 16, 9 are too many for a
  // point's 8, and the input type takes 4 but not 3.
  EXPECT_EQ(RxIntRect(), Blob(HexBytes("01 00 00 00 02 00 00 00 03 00 00 00")).As<RxIntRect>());
  EXPECT_EQ(RxIntPoint(), Blob(HexBytes("01 00 00 00 02 00 00 00 03")).As<RxIntPoint>());
  EXPECT_EQ(RxTextInputType{7}, Blob(HexBytes("07 00 00 00")).As<RxTextInputType>());
  EXPECT_EQ(RxTextInputType{}, Blob(HexBytes("07 00 00")).As<RxTextInputType>());
}

struct MatrixCase {
  const char* name;
  std::string hex;
  bool accepted;
};

// Builds the full form: a 32-bit leading number, then the entries as 8-byte doubles. With 16
// entries that makes 4 + 16 * 8 = 132 bytes. Any value of first other than 1 gives a leading 0.
std::string MatrixBlobHex(uint8_t first, const std::vector<std::string>& entries) {
  std::string hex = first == 1 ? "01 00 00 00" : "00 00 00 00";
  for (const std::string& entry : entries) hex += " " + entry;
  return hex;
}

TEST(RxValueTypesTest, MatrixBlobs) {
  const std::string one = "00 00 00 00 00 00 f0 3f";
  const std::string two = "00 00 00 00 00 00 00 40";
  const std::string zero = "00 00 00 00 00 00 00 00";
  const std::string tenAndHalf = "00 00 00 00 00 00 25 40";
  // Rows: (2,0,0,0) (0,1,0,0) (0,0,1,0) (10.5,0,0,1); m[1][1] set below.
  const std::vector<std::string> entries = {two,  zero, zero, zero, zero,       zero, zero, zero,
                                            zero, zero, one,  zero, tenAndHalf, zero, zero, one};
  std::vector<std::string> rows = entries;
  // Entries are stored row by row, so index 5 is m[1][1] (1 * 4 + 1) and index 12, holding 10.5,
  // is m[3][0].
  rows[5] = one;

  // A default matrix is the identity, so only the two entries that differ from it need setting.
  RxTransformationMatrix expected;
  expected.m[0][0] = 2;
  expected.m[3][0] = 10.5;

  // Differs from the identity as well as from the expected matrix, so neither a reset nor a
  // partial write can pass for "unchanged".
  RxTransformationMatrix sentinel;
  sentinel.m[2][2] = 7;

  // The last case cuts three characters, a space and two hex digits, which leaves 131 of the 132
  // bytes.
  const MatrixCase cases[] = {
      {"identity byte", "00", true},
      {"one byte of 1", "01", false},
      {"full form", MatrixBlobHex(1, rows), true},
      {"full form with leading 0", MatrixBlobHex(0, rows), false},
      {"one entry short", MatrixBlobHex(1, rows).substr(0, MatrixBlobHex(1, rows).size() - 3), false},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = HexBytes(c.hex);
    // Each case starts from a fresh copy, so an accepted blob can't affect the check of the next
    // one.
    RxTransformationMatrix matrix = sentinel;
    EXPECT_EQ(c.accepted, matrix.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    if (!c.accepted) {
      EXPECT_EQ(sentinel, matrix);
    }
  }
  EXPECT_EQ(RxTransformationMatrix(), Blob(HexBytes("00")).As<RxTransformationMatrix>());
  EXPECT_EQ(expected, Blob(HexBytes(MatrixBlobHex(1, rows))).As<RxTransformationMatrix>());
  EXPECT_EQ(RxTransformationMatrix(), Blob(HexBytes(MatrixBlobHex(0, rows))).As<RxTransformationMatrix>());
}

TEST(RxValueTypesTest, ColorBlobs) {
  // A leading 01 needs three or four more bytes, alpha being ff when it is left out; a leading 00
  // must stand alone. For refused rows the colour column holds the default, which is what
  // As<RxColor>() gives.
  const struct {
    const char* hex;
    bool accepted;
    RxColor color;
  } cases[] = {
      {"01 ff 00 00", true, RxColor(0xffff0000u, true)},
      {"01 11 22 33 44", true, RxColor(0x44112233u, true)},
      {"00", true, RxColor(0, false)},
      {"01", false, RxColor()},
      {"00 11 22 33", false, RxColor()},
      {"02 11 22 33 44", false, RxColor()},
      {"01 11", false, RxColor()},
      {"01 11 22 33 44 55", false, RxColor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> bytes = HexBytes(c.hex);
    RxColor color(0x12345678u, true);
    EXPECT_EQ(c.accepted, color.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    // After a refusal the colour must still be the one set above.
    EXPECT_EQ(c.accepted ? c.color : RxColor(0x12345678u, true), color);
    EXPECT_EQ(c.color, Blob(bytes).As<RxColor>());
  }
}

TEST(RxValueTypesTest, GradientColorStopBlob) {
  // 0.5, 1.0, 0, 0.25, 1.0
  const std::vector<uint8_t> bytes = HexBytes("00 00 00 3f 00 00 80 3f 00 00 00 00 00 00 80 3e 00 00 80 3f");
  EXPECT_EQ((RxGradientColorStop{0.5f, 1.0f, 0.0f, 0.25f, 1.0f}), Blob(bytes).As<RxGradientColorStop>());
  // Dropping the last float leaves 16 of the 20 bytes, which refuses the whole stop instead of
  // filling its first four fields.
  std::vector<uint8_t> shortBytes(bytes.begin(), bytes.end() - 4);
  EXPECT_EQ(RxGradientColorStop{}, Blob(shortBytes).As<RxGradientColorStop>());
  // A list travels as an array of blobs; other elements read as defaults.
  PackValue list(std::vector<PackValue>{Blob(bytes), PackValue(3)});
  // The element that isn't a blob keeps its place as a default stop, so the positions of the
  // others don't shift.
  std::vector<RxGradientColorStop> stops = list.AsVector<RxGradientColorStop>();
  ASSERT_EQ(2u, stops.size());
  // Red is the second float of the blob, after the 0.5.
  EXPECT_EQ(1.0f, stops[0].red);
  EXPECT_EQ(RxGradientColorStop{}, stops[1]);
}

TEST(RxValueTypesTest, FilterEffectBlobs) {
  RxFilterEffect grayscale;
  grayscale.type = RxFilterEffect::kGrayscale;
  grayscale.amount = 0.5f;
  RxFilterEffect blur;
  blur.type = RxFilterEffect::kBlur;
  blur.stdDeviation = 4.0f;
  RxFilterEffect shadow;
  shadow.type = RxFilterEffect::kDropShadow;
  shadow.stdDeviation = 2.0f;
  shadow.dx = 1.0f;
  shadow.dy = -1.0f;
  shadow.color = RxColor(0x44112233u, true);
  RxFilterEffect contrast;
  contrast.type = RxFilterEffect::kContrast;
  contrast.amount = 2.0f;

  // The first byte selects the type and thereby the exact length: nothing more for 00, one float
  // for 01, 08 and 09, and for 0a three floats and four colour bytes, 17 bytes in all. Here the
  // colour has no flag byte. A type of 0b is refused even though a complete float follows.
  const struct {
    const char* hex;
    bool accepted;
    RxFilterEffect effect;
  } cases[] = {
      {"00", true, RxFilterEffect()},
      {"01 00 00 00 3f", true, grayscale},
      {"08 00 00 00 40", true, contrast},
      {"09 00 00 80 40", true, blur},
      {"0a 00 00 00 40 00 00 80 3f 00 00 80 bf 11 22 33 44", true, shadow},
      {"0a 00 00 00 40 00 00 80 3f 00 00 80 bf 11 22 33", false, RxFilterEffect()},
      {"01 00 00 00", false, RxFilterEffect()},
      {"09", false, RxFilterEffect()},
      {"0b 00 00 00 3f", false, RxFilterEffect()},
      {"ff", false, RxFilterEffect()},
      {"", false, RxFilterEffect()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> bytes = HexBytes(c.hex);
    // Starting from blur shows that "00" really clears the effect and that a refused blob leaves
    // it alone.
    RxFilterEffect effect = blur;
    EXPECT_EQ(c.accepted, effect.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(c.accepted ? c.effect : blur, effect);
    EXPECT_EQ(c.effect, Blob(bytes).As<RxFilterEffect>());
  }
}

// The wrapper writes its target when it is destroyed, so the target must outlive it and shows the
// new value only after the scope closes.
TEST(RxValueTypesTest, ParseWrapperAssignsWhenItEnds) {
  RxIntRect rect(9, 9, 9, 9);
  std::string text = "old";
  const PackValue rectValue(RxIntRect(1, 2, 3, 4));
  const PackValue number(5);
  {
    ParsePackValueWrapper<RxIntRect> readRect(rect, rectValue);
    // The value is a number, so the string ends up empty instead of keeping "old".
    ParsePackValueWrapper<std::string> readText(text, number);
    EXPECT_EQ(RxIntRect(9, 9, 9, 9), rect);
  }
  EXPECT_EQ(RxIntRect(1, 2, 3, 4), rect);
  EXPECT_EQ("", text);
  const PackValue name("layer");
  { ParsePackValueWrapper<std::string> readText(text, name); }
  EXPECT_EQ("layer", text);
}

TEST(RxValueTypesTest, IntRectGeometry) {
  const RxIntRect a(0, 0, 10, 10);
  const RxIntRect b(10, 0, 10, 10);
  // The rectangles share only the edge x = 10, and touching doesn't count as intersecting.
  EXPECT_FALSE(a.HasIntersect(b));
  EXPECT_EQ(0, a.Intersect(b).width);
  EXPECT_EQ(RxIntRect(0, 0, 20, 10), a.Join(b));
  EXPECT_EQ(RxIntRect(5, 5, 5, 5), a.Intersect(RxIntRect(5, 5, 20, 20)));
  EXPECT_TRUE(a.HasIntersect(RxIntRect(9, 9, 5, 5)));

  // For points the right and bottom edges are inside, unlike in HasIntersect, so (10, 10) belongs
  // to a 10 by 10 rectangle at the origin.
  EXPECT_TRUE(a.Contain(RxIntPoint(10, 10)));
  EXPECT_TRUE(a.Contain(RxIntPoint(0, 0)));
  EXPECT_FALSE(a.Contain(RxIntPoint(11, 5)));

  // Zero width alone makes a rectangle empty. It then contains nothing, not even its own corner,
  // and Join ignores it, yet another rectangle can contain it.
  const RxIntRect empty(3, 3, 0, 10);
  EXPECT_FALSE(empty.Contain(RxIntPoint(3, 3)));
  EXPECT_FALSE(empty.Contain(RxIntRect(3, 3, 0, 0)));
  EXPECT_EQ(a, empty.Join(a));
  EXPECT_EQ(a, a.Join(empty));
  EXPECT_TRUE(a.Contain(empty));
  EXPECT_TRUE(a.Contain(RxIntRect(2, 2, 8, 8)));
  // The right edge would be 2 + 9 = 11, one past the 10 of the outer rectangle.
  EXPECT_FALSE(a.Contain(RxIntRect(2, 2, 9, 8)));
  EXPECT_EQ(RxIntRect(), empty.Intersect(a));
}

TEST(RxValueTypesTest, IntRectEdgesNearTheInt32LimitsDoNotOverflow) {
  // The right edge, INT_MAX - 5 + 100, doesn't fit in 32 bits. If it wrapped to a negative number,
  // the checks below would find the rectangle ending before it starts.
  const RxIntRect far(INT_MAX - 5, INT_MAX - 5, 100, 100);
  EXPECT_TRUE(far.Contain(RxIntPoint(INT_MAX, INT_MAX)));
  EXPECT_TRUE(far.HasIntersect(RxIntRect(INT_MAX - 1, INT_MAX - 1, 1, 1)));
  EXPECT_FALSE(far.Contain(RxIntRect(0, 0, 10, 10)));
  EXPECT_EQ(INT_MAX - 5, far.Join(RxIntRect(INT_MAX - 1, INT_MAX - 1, 1, 1)).x);
}

TEST(RxValueTypesTest, FloatRectIntersectAndEnclosure) {
  // The near edges round down and the far edges round up: 0.5 to 1.5 becomes 0 to 2, and -0.5 to
  // 0.5 becomes -1 to 1, a width of 2.
  EXPECT_EQ(RxIntRect(0, 0, 2, 2), RxFloatRect(0.5f, 0.5f, 1.0f, 1.0f).EnclousureRect());
  EXPECT_EQ(RxIntRect(-1, 0, 2, 1), RxFloatRect(-0.5f, 0, 1, 1).EnclousureRect());
  EXPECT_EQ(RxFloatRect(), RxFloatRect(0, 0, 0, 5).Intersect(RxFloatRect(0, 0, 5, 5)));
  // The far edge is the smaller of 2.5 and 6, so the width is 2.5 - 1 = 1.5; the height is 2 - 1 =
  // 1.
  EXPECT_EQ(RxFloatRect(1, 1, 1.5f, 1), RxFloatRect(0, 0, 2.5f, 2).Intersect(RxFloatRect(1, 1, 5, 5)));
  const RxIntRect huge = RxFloatRect(-1e20f, 0, 2e20f, 1).EnclousureRect();
  // An edge beyond the int range stops at the limit.
  EXPECT_EQ(INT_MIN, huge.x);
}

TEST(RxValueTypesTest, MatrixOperations) {
  RxTransformationMatrix m;
  m.Translate(3, 4);
  EXPECT_TRUE(m.IsIdentityOrTranslation());
  EXPECT_EQ(3, m.m[3][0]);
  EXPECT_EQ(4, m.m[3][1]);
  m.ScaleNonUniform(2, 5);
  EXPECT_FALSE(m.IsIdentityOrTranslation());
  // Scale applied on the left keeps the translation row.
  EXPECT_EQ(2, m.m[0][0]);
  EXPECT_EQ(5, m.m[1][1]);
  EXPECT_EQ(3, m.m[3][0]);
  // The step is scaled by the factors already in the matrix: x goes from 3 to 3 + 1 * 2 = 5 and y
  // from 4 to 4 + 1 * 5 = 9.
  m.Translate(1, 1);
  EXPECT_EQ(5, m.m[3][0]);
  EXPECT_EQ(9, m.m[3][1]);

  RxTransformationMatrix square;
  square.m[0][1] = 1;
  // The argument is the matrix itself, so the product must not read entries it has already
  // overwritten. The entry becomes 1 * 1 + 1 * 1 = 2.
  square.MultLeft(square);
  EXPECT_EQ(2, square.m[0][1]);

  RxTransformationMatrix tiny;
  tiny.m[0][0] = 1e-9;
  EXPECT_NEAR(1e-9, tiny.Determinant(), 1e-20);
  // The determinant is not zero, but it is small enough to count as not invertible.
  EXPECT_FALSE(tiny.IsInvertible());
  RxTransformationMatrix translation;
  // A translation has determinant 1 however far it moves, so its size must not affect the answer.
  translation.m[3][0] = 1e9;
  translation.m[3][2] = 5;
  EXPECT_TRUE(translation.IsInvertible());
  RxTransformationMatrix scaled;
  scaled.m[0][0] = 2;
  EXPECT_TRUE(scaled.IsInvertible());
}

TEST(RxValueTypesTest, HslConversions) {
  float h, s, l;
  // Hue, saturation and lightness are fractions from 0 to 1, hue being a part of the full circle:
  // green, at 120 degrees, gives 1/3.
  RxColor(0xffff0000u).getHSL(h, s, l);
  EXPECT_FLOAT_EQ(0, h);
  EXPECT_FLOAT_EQ(1, s);
  EXPECT_FLOAT_EQ(0.5f, l);
  RxColor(0xff808080u).getHSL(h, s, l);
  EXPECT_FLOAT_EQ(0, h);
  EXPECT_FLOAT_EQ(0, s);
  // The grey level is 128 / 255, slightly above one half.
  EXPECT_NEAR(0.502, l, 0.001);
  RxColor(0xff00ff00u).getHSL(h, s, l);
  EXPECT_NEAR(1.0 / 3, h, 1e-6);

  EXPECT_EQ(0xffff0000u, RxColor::makeRGBAFromHSLA(0, 1, 0.5, 1));
  EXPECT_EQ(0xff00ff00u, RxColor::makeRGBAFromHSLA(1.0 / 3, 1, 0.5, 1));
  // An alpha of 0.5 gives 127.5, which is cut to 0x7f and not rounded up to 0x80.
  EXPECT_EQ(0x7fffffffu, RxColor::makeRGBAFromHSLA(0, 0, 1, 0.5));
  // Out-of-range inputs clamp rather than wrap.
  EXPECT_EQ(0xff000000u, RxColor::makeRGBAFromHSLA(0, 0, -3, 7));
}

}  // namespace
}  // namespace quorvex
