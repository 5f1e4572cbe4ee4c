/*
 * Pins the byte form of PackValue and the way its values behave in memory. The wire tests write
 * values through a BlockStream and compare them with golden bytes, read the same table back, and
 * check what refused input does to the value and the read position. ReadFixed and ReadFlat work on
 * a plain byte range and leave the old value in place on refusal, where DeserializeFrom turns it
 * into null. The model tests cover conversion, copying, assignment, equality and structures packed
 * as blobs.
 */
#include "base/encoding/PackValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "testing/Hex.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) { return testing_support::HexBytes(text); }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

// Copies the whole stream by peeking from a fresh iterator, so nothing is consumed. An empty
// stream skips the peek, since data() of an empty vector may be null.
Bytes Content(BlockStream& stream) {
  BlockStream::Iterator it = stream.GetIterator();
  Bytes out(it.GetRemainSize());
  if (!out.empty()) {
    EXPECT_TRUE(it.PeekData(out.data(), static_cast<uint32_t>(out.size())));
  }
  return out;
}

Bytes Encode(const PackValue& value) {
  BlockStream stream;
  stream << value;
  return Content(stream);
}

// ASSERT_TRUE needs a function returning void, and on failure it returns from Fill only. The
// calling test is marked failed but runs on.
void Fill(BlockStream& stream, const Bytes& bytes) {
  if (!bytes.empty()) {
    ASSERT_TRUE(stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
}

// Builds a blob value that owns its memory: the bytes are copied to a bucket allocation and handed
// over together with BucketFree, which must match the allocator. An empty blob still allocates one
// byte, so it has a real pointer while its recorded size stays 0.
PackValue Blob(const Bytes& bytes) {
  void* data = BucketMalloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  PackValue value;
  value.AssignVariantData(data, static_cast<uint32_t>(bytes.size()), BucketFree);
  return value;
}

// A fixed-size structure packed as two little-endian int32s.
struct TestPoint {
  // The defaults are neither zero nor values used elsewhere in these tests, so a structure left at
  // its defaults can be told from one that was decoded or zeroed.
  int32_t x = -7;
  int32_t y = -9;

  // Hands a fresh buffer to the caller through the three out parameters: the data, its size and
  // the function that must free it. They are set only on success. {1, -2} becomes 01 00 00 00 FE
  // FF FF FF.
  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
    auto* bytes = static_cast<uint8_t*>(BucketMalloc(8));
    if (!bytes) return false;
    wire::StoreLE(bytes, x);
    wire::StoreLE(bytes + 4, y);
    data = bytes;
    size = 8;
    freeFunction = BucketFree;
    return true;
  }
  // The size is checked before either field is written, so a refused blob leaves the structure as
  // it was, which for a new one means -7 and -9.
  bool DeserializePackData(const uint8_t* data, uint32_t size) {
    if (size != 8) return false;
    x = wire::LoadLE<int32_t>(data);
    y = wire::LoadLE<int32_t>(data + 4);
    return true;
  }
  bool operator==(const TestPoint&) const = default;
};

// A structure that refuses to pack. ConstructionForms expects a PackValue made from it to be null.
struct Unpackable {
  bool SerializePackData(void*&, uint32_t&, void (*&)(void*)) const { return false; }
};

// ------------------------------------------------------------ golden wire forms

struct GoldenCase {
  // One value with its exact encoding. The same table serves both directions: WritesGoldenBytes
  // encodes value, and ReadsGoldenBytesAndStopsAfterThem decodes bytes.
  const char* name;
  PackValue value;
  Bytes bytes;
};

// Each form begins with a tag byte. Numbers follow in little-endian order: 02 for int32, 06 for
// int64, 03 for double; bool, char, short and unsigned int all go out as int32. Strings, blobs and
// arrays have a short form with a one-byte length (0B, 0E, 0F) and a long form with a four-byte
// little-endian length (01, 04, 05). Array elements are complete encodings of their own, so [null,
// 7] is 0F 02, then 00, then 02 07 00 00 00.
std::vector<GoldenCase> GoldenCases() {
  // 255 is the largest length that fits the one-byte form and 256 the first that needs four bytes,
  // written 00 01 00 00. The null arrays test the same edge for element counts, at one byte per
  // element.
  std::string s255(255, 'q');
  std::string s256(256, 'r');
  std::vector<PackValue> nulls255(255);
  std::vector<PackValue> nulls256(256);
  return {
      {"null", PackValue(), Hex("00")},
      {"int32 1", PackValue(1), Hex("02 01 00 00 00")},
      {"int32 -1", PackValue(-1), Hex("02 FF FF FF FF")},
      {"int32 0x12345678", PackValue(0x12345678), Hex("02 78 56 34 12")},
      {"bool true", PackValue(true), Hex("02 01 00 00 00")},
      {"bool false", PackValue(false), Hex("02 00 00 00 00")},
      {"signed char -1", PackValue(static_cast<signed char>(-1)), Hex("02 FF FF FF FF")},
      {"short -2", PackValue(static_cast<short>(-2)), Hex("02 FE FF FF FF")},
      {"unsigned short 65535", PackValue(static_cast<unsigned short>(65535)), Hex("02 FF FF 00 00")},
      {"unsigned int max keeps bits", PackValue(0xFFFFFFFFu), Hex("02 FF FF FF FF")},
      {"unsigned int 2^31", PackValue(0x80000000u), Hex("02 00 00 00 80")},
      {"int64 -1", PackValue(-1LL), Hex("06 FF FF FF FF FF FF FF FF")},
      {"int64 2^40", PackValue(1LL << 40), Hex("06 00 00 00 00 00 01 00 00")},
      {"double 1", PackValue(1.0), Hex("03 00 00 00 00 00 00 F0 3F")},
      {"double -2", PackValue(-2.0), Hex("03 00 00 00 00 00 00 00 C0")},
      {"float 0.5 widened", PackValue(0.5f), Hex("03 00 00 00 00 00 00 E0 3F")},
      {"string abc", PackValue("abc"), Hex("0B 03 61 62 63")},
      {"string empty", PackValue(""), Hex("0B 00")},
      {"string with NUL", PackValue(std::string("a\0b", 3)), Hex("0B 03 61 00 62")},
      {"string 255 short form", PackValue(s255), Concat(Hex("0B FF"), Repeat('q', 255))},
      {"string 256 long form", PackValue(s256), Concat(Hex("01 00 01 00 00"), Repeat('r', 256))},
      {"blob 3", Blob(Hex("01 02 03")), Hex("0E 03 01 02 03")},
      {"blob empty", Blob({}), Hex("0E 00")},
      {"blob 255 short form", Blob(Repeat(0xAB, 255)), Concat(Hex("0E FF"), Repeat(0xAB, 255))},
      {"blob 256 long form", Blob(Repeat(0xCD, 256)), Concat(Hex("04 00 01 00 00"), Repeat(0xCD, 256))},
      {"array empty", PackValue(std::vector<PackValue>{}), Hex("0F 00")},
      {"array null and 7", PackValue(std::vector<PackValue>{PackValue(), PackValue(7)}),
       Hex("0F 02 00 02 07 00 00 00")},
      {"array nested", PackValue(std::vector<PackValue>{PackValue(std::vector<PackValue>{PackValue(1)}), "x"}),
       Hex("0F 02 0F 01 02 01 00 00 00 0B 01 78")},
      {"array 255 short form", PackValue(nulls255), Concat(Hex("0F FF"), Repeat(0x00, 255))},
      {"array 256 long form", PackValue(nulls256), Concat(Hex("05 00 01 00 00"), Repeat(0x00, 256))},
      {"structure blob", PackValue(TestPoint{1, -2}), Hex("0E 08 01 00 00 00 FE FF FF FF")},
  };
}

TEST(PackValueWireTest, WritesGoldenBytes) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.bytes);
  }
}

TEST(PackValueWireTest, ReadsGoldenBytesAndStopsAfterThem) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    BlockStream stream;
    // The extra byte 5A must still be unread afterwards, which shows that the reader stops exactly
    // at the end of the value. Starting from "previous" shows that old content is replaced.
    Fill(stream, Concat(c.bytes, Hex("5A")));
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value("previous");
    ASSERT_TRUE(value.DeserializeFrom(it));
    EXPECT_EQ(value.GetType(), c.value.GetType());
    EXPECT_TRUE(value == c.value);
    EXPECT_EQ(it.GetRemainSize(), 1u);
    EXPECT_FALSE(it.HasParseError());
  }
}

// The contiguous reader takes exactly the fixed-size kinds, with the same
// bytes as the stream reader, and refuses the rest without touching anything.
TEST(PackValueWireTest, FixedReaderTakesNullAndNumbersFromContiguousBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    PackValue value;
  };
  // ReadFixed takes its position by reference and moves it just past the value. Here that is one
  // byte for null, five for int32 and nine for double and int64, with the 5A behind left alone.
  const Case taken[] = {
      {"null", Hex("00"), PackValue()},
      {"int32 -2", Hex("02 FE FF FF FF"), PackValue(-2)},
      {"double 0.5", Hex("03 00 00 00 00 00 00 E0 3F"), PackValue(0.5)},
      {"int64 2^40", Hex("06 00 00 00 00 00 01 00 00"), PackValue(1LL << 40)},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Concat(c.bytes, Hex("5A"));
    const uint8_t* at = bytes.data();
    // A value owning memory before: released, not leaked.
    PackValue value(std::string(64, 'x'));
    ASSERT_TRUE(PackValue::ReadFixed(at, bytes.data() + bytes.size(), value));
    EXPECT_EQ(value.GetType(), c.value.GetType());
    EXPECT_TRUE(value == c.value);
    EXPECT_EQ(at, bytes.data() + c.bytes.size());
  }
  // Complete strings, blobs and arrays are refused for their kind, the others for an unknown tag
  // or too few bytes. In each case position and value stay as they were, so the same bytes can
  // still be given to another reader.
  const Case refused[] = {
      {"string", Hex("0B 02 68 69"), PackValue()},
      {"blob", Hex("0E 01 00"), PackValue()},
      {"array", Hex("0F 00"), PackValue()},
      {"unknown tag", Hex("07 00 00 00 00"), PackValue()},
      {"int32 cut short", Hex("02 01 02 03"), PackValue()},
      {"double cut short", Hex("03 00 00 00 00 00 00 E0"), PackValue()},
      {"int64 cut short", Hex("06 00"), PackValue()},
      {"nothing", Bytes(), PackValue()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const uint8_t* at = c.bytes.data();
    PackValue value("kept");
    EXPECT_FALSE(PackValue::ReadFixed(at, c.bytes.data() + c.bytes.size(), value));
    EXPECT_EQ(at, c.bytes.data());
    EXPECT_EQ(value.GetString(), "kept");
  }
}

TEST(PackValueWireTest, FlatReaderTakesNumbersAndShortStringsFromContiguousBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    PackValue value;
  };
  // The header spells the length as 00 04 00 00, which is 1024. It is written by hand, so it has
  // to change together with kMaxFlatString, as does the 1025 in tooLong below.
  const std::string longest(PackValue::kMaxFlatString, 'u');
  Bytes longestForm = Hex("01 00 04 00 00");
  longestForm.insert(longestForm.end(), longest.begin(), longest.end());
  const Case taken[] = {
      {"int32 7", Hex("02 07 00 00 00"), PackValue(7)},
      {"short string hi", Hex("0B 02 68 69"), PackValue("hi")},
      {"short string empty", Hex("0B 00"), PackValue("")},
      {"long form abc", Hex("01 03 00 00 00 61 62 63"), PackValue("abc")},
      {"longest taken", longestForm, PackValue(longest)},
  };
  // Into a fresh value, a number, a string (whose room is reused) and a
  // blob (released).
  const PackValue before[] = {PackValue(), PackValue(3), PackValue(std::string(40, 'x')), Blob(Hex("AA BB"))};
  for (const Case& c : taken) {
    for (const PackValue& start : before) {
      SCOPED_TRACE(std::string(c.name) + " over type " + std::to_string(start.GetType()));
      const Bytes bytes = Concat(c.bytes, Hex("5A"));
      const uint8_t* at = bytes.data();
      // Works on a copy because ReadFlat overwrites its target and each starting value is used
      // again for the next form. For the blob the copy shares the memory, so replacing it must
      // drop only one reference.
      PackValue value(start);
      ASSERT_TRUE(PackValue::ReadFlat(at, bytes.data() + bytes.size(), value));
      EXPECT_EQ(value.GetType(), c.value.GetType());
      EXPECT_TRUE(value == c.value);
      EXPECT_EQ(at, bytes.data() + c.bytes.size());
    }
  }
  // The length 01 04 00 00 is 1025, and the resize supplies all 1025 characters. The input is
  // complete, so only the limit on flat strings can refuse it.
  Bytes tooLong = Hex("01 01 04 00 00");
  tooLong.resize(tooLong.size() + PackValue::kMaxFlatString + 1, 'v');
  const Case refused[] = {
      {"short string cut short", Hex("0B 03 68 69"), PackValue()},
      {"short string without length", Hex("0B"), PackValue()},
      {"long form cut short", Hex("01 03 00 00 00 61"), PackValue()},
      {"long form length cut short", Hex("01 03 00"), PackValue()},
      {"longer than flat strings", tooLong, PackValue()},
      {"length past the end", Hex("01 FF FF FF FF 61"), PackValue()},
      {"blob", Hex("0E 01 00"), PackValue()},
      {"array", Hex("0F 00"), PackValue()},
      {"nothing", Bytes(), PackValue()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const uint8_t* at = c.bytes.data();
    PackValue value("kept");
    EXPECT_FALSE(PackValue::ReadFlat(at, c.bytes.data() + c.bytes.size(), value));
    EXPECT_EQ(at, c.bytes.data());
    EXPECT_EQ(value.GetString(), "kept");
  }
}

TEST(PackValueWireTest, FlatReaderWithSpareKeepsOneStringAcrossKinds) {
  // A place read again and again: string, number, string, null, string.
  // The string's memory moves to the spare and back instead of going.
  PackValue place(std::string(40, 'x'));
  PackValue spare;
  // Remembers where the 40 characters live. Common std::string implementations keep that many on
  // the heap, so moving the string moves its buffer and the address can be followed between place
  // and spare. A string short enough to sit inside the object would change its address on a move.
  const char* const room = place.GetString().data();
  struct Step {
    const char* name;
    Bytes bytes;
    PackValue expected;
    // Tells which of the two owns the remembered buffer after the step. A number or null over a
    // string parks it in spare; the next string takes it back and leaves spare null. The double
    // and null steps in a row check that it stays parked when place holds no string.
    bool spareHoldsRoom;
  };
  const Step steps[] = {
      {"int32 7", Hex("02 07 00 00 00"), PackValue(7), true},
      {"short string hi", Hex("0B 02 68 69"), PackValue("hi"), false},
      {"double", Hex("03 00 00 00 00 00 00 F0 3F"), PackValue(1.0), true},
      {"null", Hex("00"), PackValue(), true},
      {"long form abc", Hex("01 03 00 00 00 61 62 63"), PackValue("abc"), false},
      {"string over string", Hex("0B 01 7A"), PackValue("z"), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint8_t* at = step.bytes.data();
    ASSERT_TRUE(PackValue::ReadFlat(at, step.bytes.data() + step.bytes.size(), place, spare));
    EXPECT_EQ(at, step.bytes.data() + step.bytes.size());
    EXPECT_EQ(place.GetType(), step.expected.GetType());
    EXPECT_TRUE(place == step.expected);
    if (step.spareHoldsRoom) {
      ASSERT_TRUE(spare.IsString());
      EXPECT_EQ(spare.GetString().data(), room);
    } else {
      EXPECT_TRUE(spare.IsNull());
      EXPECT_EQ(place.GetString().data(), room);
    }
  }
}

TEST(PackValueWireTest, FlatReaderWithSpareRefusesWithoutTouchingEither) {
  struct Case {
    const char* name;
    Bytes bytes;
    PackValue place;
    PackValue spare;
  };
  // The cases pair a string or number in place with an empty or filled spare. A reader that parked
  // the old string, or fetched the spare one, before it had checked the input would change one of
  // them and fail.
  const Case cases[] = {
      {"number cut short over a string", Hex("02 07 00"), PackValue("kept"), PackValue()},
      {"string cut short over a number", Hex("0B 03 68 69"), PackValue(5), PackValue("spare")},
      {"blob over a string", Hex("0E 01 00"), PackValue("kept"), PackValue()},
      {"array over null", Hex("0F 00"), PackValue(), PackValue("spare")},
      {"nothing", Bytes(), PackValue("kept"), PackValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackValue place = c.place;
    PackValue spare = c.spare;
    const uint8_t* at = c.bytes.data();
    EXPECT_FALSE(PackValue::ReadFlat(at, c.bytes.data() + c.bytes.size(), place, spare));
    EXPECT_EQ(at, c.bytes.data());
    EXPECT_TRUE(place == c.place);
    EXPECT_TRUE(spare == c.spare);
  }
  // A spare that already holds a string keeps it: the place's string goes.
  PackValue place("mine");
  PackValue spare("theirs");
  const Bytes number = Hex("02 01 00 00 00");
  const uint8_t* at = number.data();
  // With the spare already occupied, the old string of place has nowhere to go and is dropped;
  // "theirs" must not be overwritten by it.
  ASSERT_TRUE(PackValue::ReadFlat(at, number.data() + number.size(), place, spare));
  EXPECT_TRUE(place == PackValue(1));
  EXPECT_EQ(spare.GetString(), "theirs");
}

TEST(PackValueTest, StringAssignedOverStringKeepsEachValueItsOwn) {
  // Over a string with room to spare, over a much larger one (whose memory
  // goes), and from a string that is then changed.
  PackValue stored(std::string(100, 'a'));
  PackValue incoming(std::string(90, 'b'));
  // The 90 characters fit in the room of the old 100, so the assignment may reuse that memory. It
  // must still copy the characters: changing incoming afterwards may not show in stored.
  stored = incoming;
  EXPECT_EQ(stored.GetString(), std::string(90, 'b'));
  incoming = PackValue("c");
  EXPECT_EQ(stored.GetString(), std::string(90, 'b'));
  stored = incoming;
  EXPECT_EQ(stored.GetString(), "c");
  EXPECT_EQ(incoming.GetString(), "c");
  // The copy must have storage of its own, since stored is replaced by 5000 characters right after
  // and copy has to keep "c".
  PackValue copy(stored);
  stored = PackValue(std::string(5000, 'd'));
  EXPECT_EQ(copy.GetString(), "c");
  EXPECT_EQ(stored.GetString().size(), 5000u);
}

// The reader accepts the four-byte length even where the writer uses one byte: "abc" is written 0B
// 03 61 62 63 but may also arrive as 01 03 00 00 00 61 62 63. Decoding and encoding again
// therefore need not give back the same bytes.
TEST(PackValueWireTest, ReadsLongFormsOfShortLengths) {
  struct Case {
    const char* name;
    Bytes bytes;
    PackValue expected;
  };
  const Case cases[] = {
      {"string abc", Hex("01 03 00 00 00 61 62 63"), PackValue("abc")},
      {"string empty", Hex("01 00 00 00 00"), PackValue("")},
      {"blob", Hex("04 01 00 00 00 AA"), Blob(Hex("AA"))},
      {"blob empty", Hex("04 00 00 00 00"), Blob({})},
      {"array", Hex("05 01 00 00 00 02 07 00 00 00"), PackValue(std::vector<PackValue>{PackValue(7)})},
      {"array empty", Hex("05 00 00 00 00"), PackValue(std::vector<PackValue>{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockStream stream;
    Fill(stream, c.bytes);
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value;
    ASSERT_TRUE(value.DeserializeFrom(it));
    EXPECT_TRUE(value == c.expected);
    EXPECT_TRUE(it.IsEnd());
  }
}

TEST(PackValueWireTest, RefusedInputLeavesValueNullAndIteratorUnmoved) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The table holds unknown tags, values cut short, and lengths or counts larger than the data
  // that follows. An element takes at least one byte, so 200 elements in 3 bytes cannot be valid,
  // and neither can the 268435455 announced by FF FF FF 0F. Such sizes must be refused rather than
  // used for an allocation.
  const Case cases[] = {
      {"nothing", {}},
      {"tag 07", Hex("07")},
      {"tag 08", Hex("08 00 00 00 00")},
      {"tag 09", Hex("09 00")},
      {"tag 0A", Hex("0A 00")},
      {"tag 0C", Hex("0C 01 00 00 00")},
      {"tag 0D", Hex("0D 00 00 00 00 00 00 00 00")},
      {"tag 10", Hex("10 00")},
      {"tag 11", Hex("11 00")},
      {"tag 80", Hex("80 00")},
      {"tag FF", Hex("FF 00")},
      {"int32 truncated", Hex("02 01 00 00")},
      {"double truncated", Hex("03 00 00 00 00 00 00 F0")},
      {"int64 truncated", Hex("06 FF FF FF FF FF FF FF")},
      {"short string length missing", Hex("0B")},
      {"short string truncated", Hex("0B 03 61 62")},
      {"long string length truncated", Hex("01 03 00 00")},
      {"long string truncated", Hex("01 03 00 00 00 61 62")},
      {"huge string", Hex("01 FF FF FF FF 61")},
      {"short blob truncated", Hex("0E 02 AA")},
      {"huge blob", Hex("04 FF FF FF FF")},
      {"huge blob with a little data", Hex("04 FF FF FF 7F 01 02 03 04")},
      {"array count missing", Hex("0F")},
      {"array count truncated", Hex("05 01 00")},
      {"huge array, nothing after", Hex("05 FF FF FF FF")},
      {"huge array, three elements", Hex("05 FF FF FF 0F 00 00 00")},
      {"short array count 200, 3 bytes", Hex("0F C8 00 00 00")},
      {"long array count 200, 3 bytes", Hex("05 C8 00 00 00 00 00 00")},
      {"array with bad element", Hex("0F 01 07")},
      {"array second element truncated", Hex("0F 02 00 02 01 00")},
      {"nested array truncated", Hex("0F 01 0F 02 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockStream stream;
    Fill(stream, c.bytes);
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value("previous");
    EXPECT_FALSE(value.DeserializeFrom(it));
    // A refusal clears the value, unlike in ReadFixed and ReadFlat, while the iterator goes back
    // to where it started. DeserializeFrom reports failure only by its result and does not set the
    // parse error.
    EXPECT_TRUE(value.IsNull());
    EXPECT_EQ(it.GetRemainSize(), c.bytes.size());
    EXPECT_FALSE(it.HasParseError());

    // Through the operator the flag is set and the position still unmoved.
    PackValue other(5);
    it >> other;
    EXPECT_TRUE(it.HasParseError());
    EXPECT_TRUE(other.IsNull());
    EXPECT_EQ(it.GetRemainSize(), c.bytes.size());
  }
}

TEST(PackValueWireTest, FailedArrayLeavesIteratorAtItsTag) {
  BlockStream stream;
  // The first five bytes are int32 1. The array after them announces two elements: null is
  // complete, but the int32 has only two of its four bytes. The failure deep inside must rewind
  // the whole array, so the next byte to peek is 0F again.
  Fill(stream, Hex("02 01 00 00 00 0F 02 00 02 01 00"));
  BlockStream::Iterator it = stream.GetIterator();
  PackValue first;
  PackValue second(3.0);
  it >> first;
  ASSERT_EQ(first.GetInt32(), 1);
  it >> second;
  EXPECT_TRUE(it.HasParseError());
  EXPECT_TRUE(second.IsNull());
  uint8_t tag = 0;
  ASSERT_TRUE(it.PeekData(&tag, 1));
  EXPECT_EQ(tag, 0x0F);
  // Sticky: a later read leaves its destination alone.
  PackValue third("kept");
  it >> third;
  EXPECT_EQ(third.GetString(), "kept");
}

TEST(PackValueWireTest, NestingDepthIsBounded) {
  // Builds depth arrays of one element each around a null. Depth 2 gives 0F 01 0F 01 00, so the
  // length is 2 * depth + 1.
  auto nested = [](int depth) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) {
      bytes.push_back(0x0F);
      bytes.push_back(0x01);
    }
    bytes.push_back(0x00);
    return bytes;
  };
  {
    BlockStream stream;
    // The limit itself is still accepted. The loop then walks down one array per level and must
    // end at the null in the middle.
    Fill(stream, nested(PackValue::kMaxReadDepth));
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value;
    ASSERT_TRUE(value.DeserializeFrom(it));
    const PackValue* inner = &value;
    for (int i = 0; i < PackValue::kMaxReadDepth; ++i) {
      ASSERT_TRUE(inner->IsArray());
      inner = &inner->GetArray()[0];
    }
    EXPECT_TRUE(inner->IsNull());
  }
  // One level too many is refused, and so are 200000 levels, where a reader that recursed without
  // a bound could exhaust the stack. The check on the remaining size, 400001 bytes for the deeper
  // case, shows that nothing was consumed.
  for (int depth : {PackValue::kMaxReadDepth + 1, 200000}) {
    BlockStream stream;
    Fill(stream, nested(depth));
    BlockStream::Iterator it = stream.GetIterator();
    PackValue value;
    EXPECT_FALSE(value.DeserializeFrom(it));
    EXPECT_EQ(it.GetRemainSize(), static_cast<uint32_t>(depth * 2 + 1));
  }
}

// Random values round-trip, and every proper prefix of their encoding fails.
PackValue RandomValue(std::mt19937& rng, int depth) {
  // Kind 5, an array, is offered only at depths 0 to 2, so at most three arrays are nested and the
  // recursion ends. No kind yields a double: random bits could form a NaN, which is not equal to
  // itself and would fail the round-trip comparison.
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 4 : 5);
  switch (kind(rng)) {
    case 0:
      return PackValue();
    case 1:
      return PackValue(static_cast<int>(rng()));
    case 2:
      // Shifting a 32-bit random number left by 20 gives values up to 52 bits wide, so both halves
      // of the int64 are used.
      return PackValue(static_cast<long long>(rng()) << 20);
    case 3: {
      // Lengths from 0 to 299 fall on both sides of 255, so strings and blobs appear in the short
      // and the long form. The random characters include NUL.
      std::string s(rng() % 300, '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      return PackValue(s);
    }
    case 4: {
      Bytes b(rng() % 300);
      for (auto& byte : b) byte = static_cast<uint8_t>(rng());
      return Blob(b);
    }
    default: {
      std::vector<PackValue> elements(rng() % 6);
      for (auto& e : elements) e = RandomValue(rng, depth + 1);
      return PackValue(std::move(elements));
    }
  }
}

TEST(PackValueWireTest, RandomValuesRoundTripAndPrefixesFail) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    PackValue original = RandomValue(rng, 0);
    Bytes bytes = Encode(original);
    BlockStream stream;
    Fill(stream, bytes);
    BlockStream::Iterator it = stream.GetIterator();
    PackValue decoded;
    ASSERT_TRUE(decoded.DeserializeFrom(it)) << round;
    ASSERT_TRUE(decoded == original) << round;
    ASSERT_TRUE(it.IsEnd());
    // The step grows with the size: encodings under 40 bytes are cut at each position, one of 400
    // bytes at every eleventh. cut stays below the full length, so a prefix is incomplete and must
    // be refused with the iterator back at its start.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40) {
      BlockStream partial;
      Fill(partial, Bytes(bytes.begin(), bytes.begin() + cut));
      BlockStream::Iterator pit = partial.GetIterator();
      PackValue value;
      ASSERT_FALSE(value.DeserializeFrom(pit)) << round << " cut " << cut;
      ASSERT_EQ(pit.GetRemainSize(), cut);
    }
  }
}

TEST(PackValueWireTest, MixesWithScalarsInOneRecord) {
  BlockStream stream;
  // Plain scalars go into the stream without a tag, four bytes for the int and two for the short,
  // while each PackValue brings its own. Nothing in the bytes marks where the scalars are, so the
  // reader must use the same types in the same order.
  stream << 7 << PackValue("hi") << static_cast<short>(-1) << PackValue();
  EXPECT_EQ(Content(stream), Hex("07 00 00 00 0B 02 68 69 FF FF 00"));
  BlockStream::Iterator it = stream.GetIterator();
  int a = 0;
  PackValue text;
  short b = 0;
  // Starts as a number so that reading the null has something to replace.
  PackValue null(1);
  it >> a >> text >> b >> null;
  EXPECT_FALSE(it.HasParseError());
  EXPECT_EQ(a, 7);
  EXPECT_EQ(text.GetString(), "hi");
  EXPECT_EQ(b, -1);
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(it.IsEnd());
}

// ------------------------------------------------------------ model

// A flag is any number that is not zero; nothing else sets one.
TEST(PackValueModelTest, FlagsAreNonZeroNumbersOfAnyKind) {
  // The int64 case has bit 40 set and its low 32 bits all zero, so a test that narrowed to int32
  // would call it unset. Negative zero compares equal to zero and is not a flag; the string "1"
  // and an array holding 1 are not numbers.
  struct Case {
    const char* name;
    PackValue value;
    bool set;
  } cases[] = {
      {"int32 0", PackValue(0), false},
      {"int32 -1", PackValue(-1), true},
      {"int64 0", PackValue(0LL), false},
      {"int64 high bit only", PackValue(static_cast<long long>(1ULL << 40)), true},
      {"double 0", PackValue(0.0), false},
      {"double -0", PackValue(-0.0), false},
      {"double 0.5", PackValue(0.5), true},
      {"string \"1\"", PackValue(std::string("1")), false},
      {"null", PackValue(), false},
      {"array of 1", PackValue(std::vector<PackValue>{PackValue(1)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.IsNonZeroNumber(), c.set);
  }
}

TEST(PackValueModelTest, ConstructionForms) {
  EXPECT_TRUE(PackValue().IsNull());
  EXPECT_EQ(PackValue(true).GetType(), PackValue::TYPE_INT32);
  EXPECT_EQ(PackValue(true).GetInt32(), 1);
  // Unsigned int is stored as int32 with its bits kept, so values from 2^31 up read back negative:
  // 0xFFFFFFFF as -1 and 0x80000000 as the smallest int32.
  EXPECT_EQ(PackValue(0xFFFFFFFFu).GetInt32(), -1);
  EXPECT_EQ(PackValue(0x80000000u).GetInt32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(PackValue(static_cast<unsigned short>(65535)).GetInt32(), 65535);
  EXPECT_EQ(PackValue(5LL).GetType(), PackValue::TYPE_INT64);
  EXPECT_EQ(PackValue(2.5f).GetType(), PackValue::TYPE_DOUBLE);
  EXPECT_EQ(PackValue(2.5f).GetDouble(), 2.5);
  EXPECT_EQ(PackValue(static_cast<const char*>(nullptr)).GetString(), "");
  EXPECT_TRUE(PackValue(Unpackable{}).IsNull());

  std::vector<PackValue> list{PackValue("a"), PackValue(2)};
  PackValue array(list);
  // Changing the source list afterwards must not reach the array, which has copied its elements.
  list[0] = PackValue("changed");
  EXPECT_EQ(array.GetArray()[0].GetString(), "a");
  EXPECT_EQ(array.GetArraySize(), 2u);

  PackValue text(1);
  text = std::string("now text");
  EXPECT_EQ(text.GetString(), "now text");
  // The literal 0 also converts to a null pointer. The assignment has to pick the int form, not
  // the one for const char*.
  text = 0;
  EXPECT_EQ(text.GetType(), PackValue::TYPE_INT32);
}

TEST(PackValueModelTest, OtherTypesReadAsEmpty) {
  const PackValue values[] = {PackValue(), PackValue("s"), PackValue(3), PackValue(4.5),
                              Blob(Hex("01")), PackValue(std::vector<PackValue>{PackValue(1)}),
                              PackValue(9LL)};
  // Asks each value for the kinds it does not hold. Getters do not convert: int32 3 read with
  // GetInt64 gives 0, and int64 9 read with GetInt32 gives 0 as well. Callers who need to tell
  // such a 0 from a stored one must check the type first.
  for (const PackValue& v : values) {
    SCOPED_TRACE(v.GetType());
    if (!v.IsInt32()) {
      EXPECT_EQ(v.GetInt32(), 0);
    }
    if (!v.IsInt64()) {
      EXPECT_EQ(v.GetInt64(), 0);
    }
    if (!v.IsDouble()) {
      EXPECT_EQ(v.GetDouble(), 0.0);
    }
    if (!v.IsString()) {
      EXPECT_EQ(v.GetString(), "");
    }
    if (!v.IsBlob()) {
      EXPECT_EQ(v.GetBlobData(), nullptr);
      EXPECT_EQ(v.GetBlobSize(), 0u);
      EXPECT_EQ(v.GetVariantData(), nullptr);
    }
    if (!v.IsArray()) {
      EXPECT_TRUE(v.GetArray().empty());
      EXPECT_TRUE(v.AsVector<int>().empty());
    }
  }
}

TEST(PackValueModelTest, CopiesAreDeepExceptBlobsWhichAreShared) {
  // The free function is passed as a plain function pointer, so its lambda cannot capture and the
  // counter has to be static. It is set to 0 again below because a static keeps its value when the
  // test is repeated in one process.
  static int freed = 0;
  freed = 0;
  {
    void* memory = BucketMalloc(4);
    std::memcpy(memory, "wxyz", 4);
    PackValue blob;
    blob.AssignVariantData(memory, 4, [](void* p) {
      ++freed;
      BucketFree(p);
    });
    {
      PackValue copy(blob);
      PackValue assigned;
      assigned = blob;
      EXPECT_EQ(copy.GetBlobData(), blob.GetBlobData());
      EXPECT_EQ(assigned.GetVariantData(), blob.GetVariantData());
      // The original, the copy and the assigned value each hold one reference to the same memory.
      EXPECT_EQ(blob.GetVariantData()->GetRefCountForTesting(), 3);
      // Dropping the original leaves two holders, so the memory must stay readable and freed stays
      // 0. It becomes 1 when copy and assigned leave their scope, and the last check makes sure
      // that it is not freed a second time.
      blob.Reset();
      EXPECT_TRUE(blob.IsNull());
      EXPECT_EQ(freed, 0);
      EXPECT_EQ(std::memcmp(copy.GetBlobData(), "wxyz", 4), 0);
    }
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 1);

  PackValue text("abc");
  PackValue textCopy(text);
  // Compares the addresses of the string objects: the copy has one of its own, so resetting the
  // original cannot affect it.
  EXPECT_NE(&text.GetString(), &textCopy.GetString());
  text.Reset();
  EXPECT_EQ(textCopy.GetString(), "abc");

  PackValue array(std::vector<PackValue>{PackValue("e"), PackValue(1)});
  PackValue arrayCopy;
  arrayCopy = array;
  // Copying an array copies its elements too, so the strings inside are separate objects and
  // survive when the original becomes a number.
  EXPECT_NE(&array.GetArray()[0].GetString(), &arrayCopy.GetArray()[0].GetString());
  array = PackValue(2);
  EXPECT_EQ(arrayCopy.GetArray()[0].GetString(), "e");
}

TEST(PackValueModelTest, SelfAndInnerAssignment) {
  PackValue values[] = {PackValue("self"), Blob(Hex("01 02")),
                        PackValue(std::vector<PackValue>{PackValue(1), PackValue("two")})};
  for (PackValue& v : values) {
    // An independent reference for the comparison. For the blob it also holds a second reference,
    // so the strings and arrays are the cases where releasing the old content before copying would
    // lose it.
    PackValue before(v);
    PackValue& alias = v;
    v = alias;
    v.Assign(alias);
    EXPECT_TRUE(v == before);
  }
  // Assigning an element of the value to the value itself.
  PackValue outer(std::vector<PackValue>{PackValue(std::vector<PackValue>{PackValue("deep")}), PackValue(3)});
  // The source lives inside the array that outer is about to drop. The assignment has to secure
  // the element before it destroys the old content; outer is then the inner array holding "deep".
  outer = outer.GetArray()[0];
  ASSERT_TRUE(outer.IsArray());
  EXPECT_EQ(outer.GetArray()[0].GetString(), "deep");
  // The same with a move. GetArray gives const access, so the cast is needed to move from the
  // element; it is allowed because outer itself is not const.
  outer = std::move(const_cast<PackValue&>(outer.GetArray()[0]));
  EXPECT_EQ(outer.GetString(), "deep");
}

// Null returns a reference to one shared object, so callers may keep its address.
TEST(PackValueModelTest, NullIsSharedAndNull) {
  EXPECT_TRUE(PackValue::Null().IsNull());
  EXPECT_EQ(&PackValue::Null(), &PackValue::Null());
}

TEST(PackValueModelTest, EqualityTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    PackValue a;
    PackValue b;
    bool equal;
  };
  // Types must match before contents count, so int32 5 differs from int64 5 and "ab" from a blob
  // with the same two bytes. Doubles follow the usual rules: NaN differs from itself and the two
  // zeros are equal. Strings are compared over their full length, past any NUL, and arrays element
  // by element with the same rules.
  const Case cases[] = {
      {"nulls", PackValue(), PackValue(), true},
      {"int32 vs int64", PackValue(5), PackValue(5LL), false},
      {"int32", PackValue(5), PackValue(5), true},
      {"int32 differs", PackValue(5), PackValue(6), false},
      {"int64", PackValue(-5LL), PackValue(-5LL), true},
      {"NaN", PackValue(nan), PackValue(nan), false},
      {"zero signs", PackValue(0.0), PackValue(-0.0), true},
      {"strings with NUL", PackValue(std::string("a\0b", 3)), PackValue(std::string("a\0b", 3)), true},
      {"strings differ after NUL", PackValue(std::string("a\0b", 3)), PackValue(std::string("a\0c", 3)), false},
      {"blobs equal bytes", Blob(Hex("01 02")), Blob(Hex("01 02")), true},
      {"blobs differ", Blob(Hex("01 02")), Blob(Hex("01 03")), false},
      {"blobs differ in size", Blob(Hex("01 02")), Blob(Hex("01 02 00")), false},
      {"empty blobs", Blob({}), Blob({}), true},
      {"string vs blob", PackValue("ab"), Blob(Hex("61 62")), false},
      {"null vs int 0", PackValue(), PackValue(0), false},
      {"arrays", PackValue(std::vector<PackValue>{PackValue(1), PackValue("x")}),
       PackValue(std::vector<PackValue>{PackValue(1), PackValue("x")}), true},
      {"arrays differ in length", PackValue(std::vector<PackValue>{PackValue(1)}),
       PackValue(std::vector<PackValue>{PackValue(1), PackValue(1)}), false},
      {"arrays differ in element type", PackValue(std::vector<PackValue>{PackValue(1)}),
       PackValue(std::vector<PackValue>{PackValue(1LL)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is compared both ways round, since the result must not depend on which side comes
    // first.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(PackValueModelTest, StructuresThroughBlobs) {
  // The constructor packs the structure through SerializePackData, which makes the value a blob of
  // 8 bytes; As reads it back through DeserializePackData.
  PackValue packed(TestPoint{3, 4});
  ASSERT_TRUE(packed.IsBlob());
  EXPECT_EQ(packed.As<TestPoint>(), (TestPoint{3, 4}));
  // Not a blob, or a blob of another size: the structure's defaults.
  EXPECT_EQ(PackValue(12).As<TestPoint>(), TestPoint{});
  EXPECT_EQ(Blob(Hex("01 02 03 04 05 06 07")).As<TestPoint>(), TestPoint{});

  PackValue list(std::vector<PackValue>{PackValue(TestPoint{1, 2}), PackValue("no"), PackValue(TestPoint{5, 6})});
  // AsVector keeps one entry per element. The string in the middle cannot become a TestPoint and
  // yields the defaults -7 and -9, so later entries keep their index; read as strings, the two
  // blobs become empty in the same way.
  EXPECT_EQ(list.AsVector<TestPoint>(), (std::vector<TestPoint>{{1, 2}, {}, {5, 6}}));
  EXPECT_EQ(list.AsVector<std::string>(), (std::vector<std::string>{"", "no", ""}));
  EXPECT_TRUE(PackValue("x").AsVector<TestPoint>().empty());

  PackValue numbers(std::vector<PackValue>{PackValue(1), PackValue(2LL), PackValue(3)});
  // The int64 in the middle turns into 0 rather than 2, because elements are not converted between
  // number kinds.
  EXPECT_EQ(numbers.AsVector<int>(), (std::vector<int>{1, 0, 3}));
}

}  // namespace
}  // namespace quorvex
