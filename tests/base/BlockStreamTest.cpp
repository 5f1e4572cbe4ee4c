/*
 * Pins down how a stream of memory blocks stores, hands out and gives up its bytes. Tests push
 * bytes at either end or whole blocks at the back, pop from the front, then compare two views:
 * Content gives the unread bytes in order, Shape the blocks holding them with their spare room.
 * Both walk a fresh iterator, so looking consumes nothing. Other tests cover the little-endian
 * scalar operators with their parse-error flag, blocks on their own, and iterator moves and copies
 * across block edges.
 */
#include "base/memory/BlockStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/memory/MemoryBucketManager.h"
#include "testing/Hex.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text) { return testing_support::HexBytes(text); }

// The last term keeps the pattern from repeating every 256 bytes, which a multiple of 7 alone
// would do. With seed 0, byte 0 is 0 but byte 256 is 1792 + 1, which is 1 after truncation, so
// data shifted by 256 bytes is noticed.
Bytes Pattern(uint32_t n, uint8_t seed = 0) {
  Bytes out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

Bytes Content(BlockStream& stream) {
  BlockStream::Iterator it = stream.GetIterator();
  Bytes out(it.GetRemainSize());
  // The check is needed because an iterator at the end reports failure even for a read of zero
  // bytes, which would fail the expectation for an empty stream.
  if (!out.empty()) {
    EXPECT_TRUE(it.PeekData(out.data(), static_cast<uint32_t>(out.size())));
  }
  return out;
}

// The defaulted comparison lets whole vectors of shapes be compared in one expectation. Blocks
// that aren't BlockBuffers keep zero in the last two fields.
struct BlockShape {
  uint32_t unread;  // bytes readable in the block
  uint32_t front;   // front room (BlockBuffers only)
  uint32_t tail;    // room after the content (BlockBuffers only)
  bool operator==(const BlockShape&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BlockShape& s) {
  return os << "{" << s.unread << ", front " << s.front << ", tail " << s.tail << "}";
}

// The stream's blocks in order, walked with an iterator.
std::vector<BlockShape> Shape(BlockStream& stream) {
  std::vector<BlockShape> out;
  BlockStream::Iterator it = stream.GetIterator();
  const uint8_t* data;
  uint32_t length;
  BlockStream::Block* block;
  while (it.GetCurrentBlock(&data, &length, &block)) {
    // The unread length comes from the iterator and not from the block's size, so bytes already
    // popped from a block show up neither here nor as front room or tail.
    BlockShape shape{length, 0, 0};
    // Only a BlockBuffer has the members read below, so this test must come before the
    // static_cast.
    if (block->IsBlockBuffer()) {
      auto* buffer = static_cast<BlockStream::BlockBuffer*>(block);
      shape.front = buffer->GetPrefixCapacity();
      shape.tail = buffer->GetCapacity() - buffer->GetSize();
    }
    out.push_back(shape);
    // Moving by exactly the reported length leaves the iterator at this block's edge, from where
    // GetCurrentBlock reports the next block.
    EXPECT_TRUE(it.Move(static_cast<int32_t>(length)));
  }
  return out;
}

// Returns void because a fatal assertion needs that. If it fails, it leaves only this helper and
// the calling test goes on.
void Append(BlockStream& stream, const Bytes& bytes) {
  ASSERT_TRUE(stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ------------------------------------------------------------ scalar wire form

struct ScalarWriteCase {
  const char* name;
  std::function<void(BlockStream&)> write;
  const char* hex;
};

TEST(BlockStreamScalarTest, WritersProduceLittleEndianBytes) {
  // The casts select the operator and with it the width: a bare 9 would be written as a four-byte
  // int. For -2.5f the bits are C0200000, which come out lowest byte first as 00 00 20 C0.
  const ScalarWriteCase cases[] = {
      {"bool true", [](BlockStream& s) { s << true; }, "01"},
      {"bool false", [](BlockStream& s) { s << false; }, "00"},
      {"signed char -1", [](BlockStream& s) { s << static_cast<signed char>(-1); }, "FF"},
      {"signed char -128", [](BlockStream& s) { s << static_cast<signed char>(-128); }, "80"},
      {"unsigned char AB", [](BlockStream& s) { s << static_cast<unsigned char>(0xAB); }, "AB"},
      {"short -2", [](BlockStream& s) { s << static_cast<short>(-2); }, "FE FF"},
      {"short 0x1234", [](BlockStream& s) { s << static_cast<short>(0x1234); }, "34 12"},
      {"int 1", [](BlockStream& s) { s << 1; }, "01 00 00 00"},
      {"int -2", [](BlockStream& s) { s << -2; }, "FE FF FF FF"},
      {"int 0x12345678", [](BlockStream& s) { s << 0x12345678; }, "78 56 34 12"},
      {"unsigned int", [](BlockStream& s) { s << 0xDEADBEEFu; }, "EF BE AD DE"},
      {"long long", [](BlockStream& s) { s << 0x0102030405060708LL; }, "08 07 06 05 04 03 02 01"},
      {"long long -1", [](BlockStream& s) { s << -1LL; }, "FF FF FF FF FF FF FF FF"},
      {"float 1", [](BlockStream& s) { s << 1.0f; }, "00 00 80 3F"},
      {"float -2.5", [](BlockStream& s) { s << -2.5f; }, "00 00 20 C0"},
      {"double 1", [](BlockStream& s) { s << 1.0; }, "00 00 00 00 00 00 F0 3F"},
      {"double -2", [](BlockStream& s) { s << -2.0; }, "00 00 00 00 00 00 00 C0"},
      {"chain has no padding",
       [](BlockStream& s) { s << static_cast<unsigned char>(9) << 1 << static_cast<short>(2) << true; },
       "09 01 00 00 00 02 00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockStream stream;
    c.write(stream);
    EXPECT_EQ(Content(stream), Hex(c.hex));
  }
}

// What one extraction left behind: the destination's value, the iterator's error flag and the
// number of bytes not taken.
template <class T>
struct Read {
  T value;
  bool error;
  uint32_t left;
};

// The initial value is the caller's, so a test can tell a destination that was written from one
// that was left alone.
template <class T>
Read<T> ReadOne(const std::string& hex, T initial) {
  BlockStream stream;
  Bytes bytes = Hex(hex);
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  T value = initial;
  it >> value;
  return {value, it.HasParseError(), it.GetRemainSize()};
}

TEST(BlockStreamScalarTest, ReadersDecodeLittleEndianBytes) {
  // Starting values differ from the expected ones, so a reader that stores nothing fails. The byte
  // 02 shows that true isn't limited to 01.
  EXPECT_EQ(ReadOne<bool>("02", false).value, true);
  EXPECT_EQ(ReadOne<bool>("00", true).value, false);
  EXPECT_EQ(ReadOne<signed char>("FF", 0).value, -1);
  EXPECT_EQ(ReadOne<unsigned char>("FF", 0).value, 255);
  EXPECT_EQ(ReadOne<short>("FE FF", 0).value, -2);
  EXPECT_EQ(ReadOne<unsigned short>("FE FF", 0).value, 65534);
  EXPECT_EQ(ReadOne<int>("78 56 34 12", 0).value, 0x12345678);
  EXPECT_EQ(ReadOne<unsigned int>("EF BE AD DE", 0).value, 0xDEADBEEFu);
  EXPECT_EQ(ReadOne<long long>("08 07 06 05 04 03 02 01", 0).value, 0x0102030405060708LL);
  EXPECT_EQ(ReadOne<unsigned long long>("FF FF FF FF FF FF FF FF", 0).value,
            std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(ReadOne<float>("00 00 20 C0", 0).value, -2.5f);
  EXPECT_EQ(ReadOne<double>("00 00 00 00 00 00 F0 3F", 0).value, 1.0);
  // Exactly the value's width is taken; the rest stays.
  Read<short> r = ReadOne<short>("01 00 02", 0);
  EXPECT_EQ(r.value, 1);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.left, 1u);
}

TEST(BlockStreamScalarTest, ShortReadSetsErrorAndMovesToEnd) {
  // Three bytes can't fill an int, yet they are consumed: the iterator goes to the end instead of
  // staying where the read began.
  Read<int> r = ReadOne<int>("01 02 03", 0);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.left, 0u);
  // The bool reader touches its destination only on success.
  EXPECT_TRUE(ReadOne<bool>("", true).value);
  EXPECT_TRUE(ReadOne<bool>("", true).error);
  EXPECT_TRUE(ReadOne<double>("00 00 00 00 00 00 F0", 0).error);
  EXPECT_TRUE(ReadOne<unsigned long long>("", 0).error);
}

TEST(BlockStreamScalarTest, ParseErrorIsSticky) {
  BlockStream stream;
  Append(stream, Hex("01 02 03"));
  BlockStream::Iterator it = stream.GetIterator();
  int first = 0;
  it >> first;
  ASSERT_TRUE(it.HasParseError());
  EXPECT_TRUE(it.IsEnd());

  // Bytes appended afterwards are there, but every later read does nothing.
  Append(stream, Hex("05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"));
  // These starting values are the expected results, since reads after an error must not write to
  // their destinations.
  int i = 42;
  bool b = false;
  double d = 3.5;
  unsigned char c = 7;
  it >> i >> b >> d >> c;
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(b);
  EXPECT_EQ(d, 3.5);
  EXPECT_EQ(c, 7);
  // The twelve appended bytes are still unread, so the failed reads didn't move the iterator
  // either.
  EXPECT_EQ(it.GetRemainSize(), 12u);

  // A set flag stops reads even with bytes available; clearing it resumes.
  BlockStream other;
  other << 0x11223344;
  BlockStream::Iterator it2 = other.GetIterator();
  // The flag can also be set from outside, for instance by a caller that finds a value it can't
  // accept, and it then blocks reads in the same way.
  it2.SetParseError(true);
  int v = 0;
  it2 >> v;
  EXPECT_EQ(v, 0);
  EXPECT_EQ(it2.GetRemainSize(), 4u);
  it2.SetParseError(false);
  it2 >> v;
  EXPECT_EQ(v, 0x11223344);
  EXPECT_FALSE(it2.HasParseError());
}

TEST(BlockStreamScalarTest, RecordRoundTripsAcrossManyBlocks) {
  BlockStream stream;
  for (int i = 0; i < 3000; ++i) {
    // A record takes 1 + 4 + 8 + 8 + 1 = 22 bytes, so 3000 of them need 66000, more than the 64496
    // that the first six blocks of a default stream hold together. The factor pushes most of the
    // long long values beyond 32 bits.
    stream << static_cast<unsigned char>(i) << i << static_cast<long long>(i) * -1000000007LL
           << static_cast<double>(i) / 3 << (i % 3 == 0);
  }
  EXPECT_EQ(stream.GetSize(), 3000u * (1 + 4 + 8 + 8 + 1));
  BlockStream::Iterator it = stream.GetIterator();
  for (int i = 0; i < 3000; ++i) {
    unsigned char c;
    int n;
    long long l;
    double d;
    bool b;
    it >> c >> n >> l >> d >> b;
    ASSERT_FALSE(it.HasParseError()) << i;
    ASSERT_EQ(c, static_cast<unsigned char>(i));
    ASSERT_EQ(n, i);
    ASSERT_EQ(l, static_cast<long long>(i) * -1000000007LL);
    // Comparing doubles for equality is right here, because the value must come back with the same
    // bits and not merely close to them.
    ASSERT_EQ(d, static_cast<double>(i) / 3);
    ASSERT_EQ(b, i % 3 == 0);
  }
  EXPECT_TRUE(it.IsEnd());
}

// ------------------------------------------------------------ block layout

// Each block after the first doubles the one before, up to the cap.
// A default stream's first block is a kilobyte with front room; a stream
// made with a first block size starts with exactly that much and none.
TEST(BlockStreamLayoutTest, AppendFillsFirstBlockBehindFrontRoomThenDoublingBlocks) {
  struct Case {
    uint32_t firstBlock;  // 0: the default
    std::vector<uint32_t> pushes;
    std::vector<BlockShape> shape;
  };
  // In the case {1000, 20} the second push is split: 8 bytes complete the first block's 1008, and
  // 12 go into a new block of 2048, leaving 2036. From a first block of 9, the next has 18, so one
  // byte leaves 17. After 40000 the doubled size would be 80000, so the cap gives 65536.
  const Case cases[] = {
      {0, {1}, {{1, 16, 1007}}},
      {0, {1008}, {{1008, 16, 0}}},
      {0, {1009}, {{1008, 16, 0}, {1, 0, 2047}}},
      {0, {1000, 20}, {{1008, 16, 0}, {12, 0, 2036}}},
      {0, {1008 + 2048}, {{1008, 16, 0}, {2048, 0, 0}}},
      {0, {1008 + 2048 + 1}, {{1008, 16, 0}, {2048, 0, 0}, {1, 0, 4095}}},
      {0, {1008, 2048, 1}, {{1008, 16, 0}, {2048, 0, 0}, {1, 0, 4095}}},
      {0, {1008 + 2048 + 4096 + 8192 + 16384 + 32768 + 65536 + 1},
       {{1008, 16, 0}, {2048, 0, 0}, {4096, 0, 0}, {8192, 0, 0}, {16384, 0, 0}, {32768, 0, 0}, {65536, 0, 0},
        {1, 0, 65535}}},
      {9, {5}, {{5, 0, 4}}},
      {9, {5, 4, 1}, {{9, 0, 0}, {1, 0, 17}}},
      {64, {64 + 128 + 1}, {{64, 0, 0}, {128, 0, 0}, {1, 0, 255}}},
      {40000, {40000 + 65536 + 1}, {{40000, 0, 0}, {65536, 0, 0}, {1, 0, 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.firstBlock) + " " + testing::PrintToString(c.pushes));
    BlockStream stream(c.firstBlock);
    Bytes all;
    // A new seed per push makes the parts differ, so parts stored in the wrong order don't compare
    // equal.
    uint8_t seed = 1;
    for (uint32_t n : c.pushes) {
      Bytes part = Pattern(n, seed++);
      Append(stream, part);
      all = Concat(all, part);
    }
    EXPECT_EQ(Shape(stream), c.shape);
    EXPECT_EQ(stream.GetSize(), all.size());
    EXPECT_EQ(Content(stream), all);
  }
}

TEST(BlockStreamLayoutTest, FrontBytesUseFrontRoomThenNewBlockEndingTheAllocation) {
  BlockStream stream;
  Bytes body = Pattern(1009);
  Append(stream, body);

  Bytes header = Pattern(16, 100);
  ASSERT_TRUE(stream.PushFront(header.data(), 16));
  // The header fits the 16 bytes of front room exactly, so the first block is now full at 1024
  // bytes and no block was added.
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{1024, 0, 0}, {1, 0, 2047}}));

  uint8_t extra = 0xEE;
  ASSERT_TRUE(stream.PushFront(&extra, 1));
  // The new first block holds one byte in the last byte of its 1024 bytes.
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{1, 1023, 0}, {1024, 0, 0}, {1, 0, 2047}}));
  const uint8_t* data;
  uint32_t length;
  BlockStream::Block* block;
  ASSERT_TRUE(stream.GetIterator().GetCurrentBlock(&data, &length, &block));
  // Shape can't show the allocation's full size, so the test goes to the concrete block type for
  // it.
  auto* first = dynamic_cast<AutoBlock*>(block);
  ASSERT_NE(first, nullptr);
  // Capacity counts from the start of the data, so a byte added in front moves one byte from
  // prefix capacity to capacity. Here that gives 1023 + 1 = 1024.
  EXPECT_EQ(first->GetPrefixCapacity() + first->GetCapacity(), BlockStream::kDefaultBlockSize);
  EXPECT_EQ(first->GetCapacity(), 1u);
  EXPECT_EQ(data, first->GetMutableData());

  EXPECT_EQ(Content(stream), Concat(Concat(Bytes{0xEE}, header), body));
}

TEST(BlockStreamLayoutTest, PushFrontOntoEmptyStreamReadsInOrder) {
  BlockStream stream;
  Bytes bytes;
  for (uint8_t b = 0x01; b <= 0x14; ++b) bytes.push_back(b);
  ASSERT_TRUE(stream.PushFront(bytes.data(), 20));
  EXPECT_EQ(Content(stream), bytes);
  // The last 16 fill the first block's front room; the first 4 end a block of
  // pure front room.
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{4, 1020, 0}, {16, 0, 1008}}));

  BlockStream big;
  Bytes many = Pattern(3000);
  // Much more than one front block can take, so the bytes are spread over several. They must still
  // read forwards, although blocks are added from the back of the data to its start.
  ASSERT_TRUE(big.PushFront(many.data(), 3000));
  EXPECT_EQ(Content(big), many);
  EXPECT_EQ(big.GetSize(), 3000u);
}

TEST(BlockStreamLayoutTest, PushFrontAfterPartialPopLandsBeforeUnreadBytes) {
  BlockStream stream;
  Append(stream, Hex("0A 0B 0C 0D 0E 0F"));
  // The popped bytes 0A 0B 0C must not come back between the header and 0D, although their block
  // is still in the stream.
  ASSERT_TRUE(stream.PopFront(3));
  Bytes header = Hex("01 02");
  ASSERT_TRUE(stream.PushFront(header.data(), 2));
  EXPECT_EQ(Content(stream), Hex("01 02 0D 0E 0F"));
  EXPECT_EQ(stream.GetSize(), 5u);
}

TEST(BlockStreamLayoutTest, PushFrontBeforeForeignBlockMakesFrontRoomBlock) {
  BlockStream stream;
  // The block takes this memory over, and the stream takes over the block, so the test releases
  // neither. Three bytes without front room force PushFront to add a block.
  auto* memory = static_cast<uint8_t*>(BucketMalloc(3));
  memory[0] = 7, memory[1] = 8, memory[2] = 9;
  stream.PushBack(new AutoBlockReleaseByFree(memory, 3));
  uint8_t head = 6;
  ASSERT_TRUE(stream.PushFront(&head, 1));
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{1, 1023, 0}, {3, 0, 0}}));
  EXPECT_EQ(Content(stream), Hex("06 07 08 09"));
}

TEST(BlockStreamLayoutTest, PopFrontRemovesWholeAndPartialBlocks) {
  struct Case {
    uint32_t pop;
    bool ok;
    std::vector<BlockShape> shape;
  };
  // Popping 1007 bytes leaves one unread in the first block, while 1008 drops that block entirely.
  // Asking for more than is there returns false but still empties the stream, so a failed pop is
  // not without effect.
  const Case cases[] = {
      {0, true, {{1008, 16, 0}, {1, 0, 2047}}},
      {1007, true, {{1, 16, 0}, {1, 0, 2047}}},
      {1008, true, {{1, 0, 2047}}},
      {1009, true, {}},
      {1010, false, {}},
      {5000, false, {}},
  };
  const Bytes body = Pattern(1009);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pop);
    BlockStream stream;
    Append(stream, body);
    EXPECT_EQ(stream.PopFront(c.pop), c.ok);
    EXPECT_EQ(Shape(stream), c.shape);
    // Clamped to zero, because the subtraction is unsigned and would wrap for the two cases that
    // pop too much.
    uint32_t left = c.pop >= body.size() ? 0 : static_cast<uint32_t>(body.size()) - c.pop;
    EXPECT_EQ(stream.GetSize(), left);
    EXPECT_EQ(stream.IsEmpty(), left == 0);
    EXPECT_EQ(Content(stream), Bytes(body.end() - left, body.end()));
    if (left == 0) {
      EXPECT_EQ(stream.Back(), nullptr);
    }
  }
  BlockStream empty;
  EXPECT_TRUE(empty.PopFront(0));
  EXPECT_FALSE(empty.PopFront(1));
}

TEST(BlockStreamLayoutTest, PopFrontInSmallStepsMatchesContent) {
  BlockStream stream;
  Bytes body = Pattern(2500);
  Append(stream, body);
  uint32_t popped = 0;
  // The first four steps add up to 1008 and end exactly on the first block's edge; the next one
  // starts in the following block. After all seven, 2449 bytes are gone and 51 are left.
  for (uint32_t step : {1u, 3u, 1000u, 4u, 17u, 1024u, 400u}) {
    ASSERT_TRUE(stream.PopFront(step));
    popped += step;
    ASSERT_EQ(Content(stream), Bytes(body.begin() + popped, body.end()));
  }
  // Only 51 bytes remain, so this fails and takes them as well.
  EXPECT_FALSE(stream.PopFront(100));
  EXPECT_TRUE(stream.IsEmpty());
}

TEST(BlockStreamLayoutTest, EmptyPushMakesOneEmptyBlockThatLaterWritesFill) {
  BlockStream stream;
  EXPECT_TRUE(stream.IsEmpty());
  EXPECT_EQ(stream.Back(), nullptr);
  // A push of nothing still creates a block, so Back is no longer null while IsEmpty stays true:
  // emptiness is about bytes, not blocks.
  ASSERT_TRUE(stream.PushBack(nullptr, 0));
  EXPECT_NE(stream.Back(), nullptr);
  EXPECT_TRUE(stream.IsEmpty());
  EXPECT_EQ(stream.GetSize(), 0u);
  BlockStream::Block* empty = stream.Back();
  ASSERT_TRUE(stream.PushBack(nullptr, 0));
  EXPECT_EQ(stream.Back(), empty);
  stream << 5;
  // The int went into the block that was already there, behind its 16 bytes of front room, which
  // leaves 1024 - 16 - 4 = 1004.
  EXPECT_EQ(stream.Back(), empty);
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{4, 16, 1004}}));
}

TEST(BlockStreamLayoutTest, WholeBlocksAreOwnedAndNotFilledFurther) {
  BlockStream stream;
  // The cast picks the overload for blocks, as a plain nullptr would also match the one for
  // streams. A null block is ignored and adds nothing.
  stream.PushBack(static_cast<BlockStream::Block*>(nullptr));
  EXPECT_EQ(stream.Back(), nullptr);

  auto* memory = static_cast<uint8_t*>(BucketMalloc(2));
  memory[0] = 0xA1, memory[1] = 0xA2;
  auto* foreign = new AutoBlockReleaseByFree(memory, 2);
  stream.PushBack(foreign);
  // The stream keeps the very block it was given and makes no copy, so the pointer can be compared
  // later.
  EXPECT_EQ(stream.Back(), foreign);
  stream << static_cast<unsigned char>(0xA3);
  EXPECT_NE(stream.Back(), foreign);
  EXPECT_EQ(Content(stream), Hex("A1 A2 A3"));
  // The appended buffer is not the stream's first block: no front room.
  EXPECT_EQ(Shape(stream), (std::vector<BlockShape>{{2, 0, 0}, {1, 0, 2047}}));
}

TEST(BlockStreamLayoutTest, EmptyBlockInFrontDoesNotHideData) {
  BlockStream stream;
  // A block of size zero with no memory is a valid element. IsEmpty, GetSize and the iterator have
  // to look past it to the blocks behind.
  stream.PushBack(new AutoBlockReleaseByFree(nullptr, 0));
  EXPECT_TRUE(stream.IsEmpty());
  auto* memory = static_cast<uint8_t*>(BucketMalloc(1));
  memory[0] = 0x5A;
  stream.PushBack(new AutoBlockReleaseByFree(memory, 1));
  EXPECT_FALSE(stream.IsEmpty());
  EXPECT_EQ(stream.GetSize(), 1u);
  BlockStream::Iterator it = stream.GetIterator();
  unsigned char c = 0;
  it >> c;
  EXPECT_EQ(c, 0x5A);
  EXPECT_TRUE(it.IsEnd());
}

TEST(BlockStreamLayoutTest, PushBackStreamMovesNodesWithConsumedCounts) {
  BlockStream a;
  Append(a, Hex("01 02 03"));
  BlockStream b;
  const Bytes moved = Pattern(1500, 50);
  Append(b, moved);
  // The 1500 bytes lie in blocks of 1008 and 492. Popping 1000 leaves 8 unread in the first, so a
  // partly read block ends up in the middle of the other stream.
  ASSERT_TRUE(b.PopFront(1000));
  a.PushBack(&b);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Back(), nullptr);
  EXPECT_EQ(b.GetSize(), 0u);
  Bytes expected = Concat(Hex("01 02 03"), Bytes(moved.begin() + 1000, moved.end()));
  EXPECT_EQ(Content(a), expected);
  // The blocks arrive unmerged: the first still has 1005 bytes of tail room, but the moved ones
  // follow as they were, with 8 and 492 unread bytes.
  EXPECT_EQ(Shape(a), (std::vector<BlockShape>{{3, 16, 1005}, {8, 16, 0}, {492, 0, 1556}}));

  // Appending a stream to itself or appending a null stream must change nothing. Moving its own
  // blocks would otherwise empty or loop the list.
  a.PushBack(&a);
  a.PushBack(static_cast<BlockStream*>(nullptr));
  EXPECT_EQ(Content(a), expected);

  // A moved-in middle block keeps its consumed count: walking back stops at it.
  BlockStream::Iterator it = a.GetIterator();
  ASSERT_TRUE(it.Move(static_cast<int32_t>(expected.size())));
  ASSERT_TRUE(it.Move(-static_cast<int32_t>(expected.size())));
  unsigned char first = 0;
  it >> first;
  EXPECT_EQ(first, 0x01);
}

TEST(BlockStreamLayoutTest, SwapAndClear) {
  BlockStream a;
  BlockStream b;
  Append(a, Hex("01 02"));
  Append(b, Pattern(1100));
  a.Swap(b);
  EXPECT_EQ(Content(a), Pattern(1100));
  EXPECT_EQ(Content(b), Hex("01 02"));
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.Back(), nullptr);
  EXPECT_EQ(a.GetSize(), 0u);
  // A cleared stream starts over with front room.
  Append(a, Hex("09"));
  EXPECT_EQ(Shape(a), (std::vector<BlockShape>{{1, 16, 1007}}));
}

// ------------------------------------------------------------ blocks

TEST(BlockStreamBlockTest, HoldsOnlyAWholeSingleBlock) {
  BlockStream stream;
  AutoBlock* block = BlockStream::NewBlock(64, 0);
  ASSERT_NE(block, nullptr);
  // Owning nothing yet, the stream can't hold the block, even though the block exists.
  EXPECT_FALSE(stream.HoldsOnly(block));
  // A new block has size zero, so its size is set before it is pushed. The bytes aren't written
  // because the test compares only pointers and counts.
  ASSERT_TRUE(block->SetSize(8));
  stream.PushBack(block);
  EXPECT_TRUE(stream.HoldsOnly(block));
  EXPECT_FALSE(stream.HoldsOnly(nullptr));

  // A second block, even an empty one, or a read-away front ends it.
  BlockStream two;
  AutoBlock* first = BlockStream::NewBlock(64, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->SetSize(8));
  two.PushBack(first);
  two.PushBack(BlockStream::NewBlock(64, 0));
  EXPECT_FALSE(two.HoldsOnly(first));

  // One byte popped is enough to make the answer false. Seven unread bytes keep the block in the
  // stream, so the pointer is still valid in the next call.
  ASSERT_TRUE(stream.PopFront(1));
  EXPECT_FALSE(stream.HoldsOnly(block));
}

TEST(BlockStreamBlockTest, AutoBlockRefusesOutOfRangeRequests) {
  // The 64 bytes are split into 8 of front room and 56 of capacity. Through the skips and inserts
  // below, front room and capacity keep adding up to 64.
  AutoBlock* block = BlockStream::NewBlock(64, 8);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->IsBlockBuffer());
  EXPECT_EQ(block->GetSize(), 0u);
  EXPECT_EQ(block->GetCapacity(), 56u);
  EXPECT_EQ(block->GetPrefixCapacity(), 8u);

  // Refused requests must leave the block as it was, which the size or front room is checked for
  // after each of the three refusals.
  EXPECT_FALSE(block->SetSize(57));
  EXPECT_EQ(block->GetSize(), 0u);
  ASSERT_TRUE(block->SetSize(56));
  for (uint32_t i = 0; i < 56; ++i) block->GetMutableData()[i] = static_cast<uint8_t>(i);

  EXPECT_FALSE(block->SkipPrefix(57));
  EXPECT_EQ(block->GetSize(), 56u);
  // Skipping turns data into front room: 8 + 6 = 14 in front and 56 - 6 = 50 bytes of data, which
  // now begin with the byte 6.
  ASSERT_TRUE(block->SkipPrefix(6));
  EXPECT_EQ(block->GetPrefixCapacity(), 14u);
  EXPECT_EQ(block->GetSize(), 50u);
  EXPECT_EQ(block->GetCapacity(), 50u);
  EXPECT_EQ(block->GetData()[0], 6);

  Bytes prefix = Pattern(15, 200);
  EXPECT_FALSE(block->InsertPrefix(prefix.data(), 15));
  EXPECT_EQ(block->GetPrefixCapacity(), 14u);
  // Uses up the front room, including the 6 skipped bytes, whose old values are overwritten. The
  // size becomes 50 + 14 = 64, and the byte 6 follows the prefix at index 14.
  ASSERT_TRUE(block->InsertPrefix(prefix.data(), 14));
  EXPECT_EQ(block->GetPrefixCapacity(), 0u);
  EXPECT_EQ(block->GetSize(), 64u);
  EXPECT_EQ(Bytes(block->GetData(), block->GetData() + 14), Bytes(prefix.begin(), prefix.begin() + 14));
  EXPECT_EQ(block->GetData()[14], 6);
  // This block was never pushed to a stream, so the test still owns it.
  delete block;

  // Front room larger than the block gives null, while front room equal to the block is allowed
  // and leaves a capacity of zero.
  EXPECT_EQ(BlockStream::NewBlock(16, 17), nullptr);
  AutoBlock* allFront = BlockStream::NewBlock(1024, 1024);
  ASSERT_NE(allFront, nullptr);
  EXPECT_EQ(allFront->GetCapacity(), 0u);
  EXPECT_EQ(allFront->GetPrefixCapacity(), 1024u);
  delete allFront;
}

TEST(BlockStreamBlockTest, FileBlockReadsWholeFile) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/blob.bin";
  Bytes content = Pattern(5000);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);

  auto* block = new FileBlock(path);
  EXPECT_TRUE(block->IsLoaded());
  EXPECT_FALSE(block->IsBlockBuffer());
  ASSERT_EQ(block->GetSize(), 5000u);
  BlockStream stream;
  // From here the stream owns the block, so there is no delete. The FileBlock objects below live
  // on the stack and are never pushed.
  stream.PushBack(block);
  EXPECT_EQ(Content(stream), content);

  std::string emptyPath = dir.path() + "/empty";
  fclose(fopen(emptyPath.c_str(), "wb"));
  FileBlock empty(emptyPath.c_str());
  // An empty file counts as loaded, so size zero alone doesn't mean failure: only IsLoaded tells
  // it from a missing file or a directory.
  EXPECT_TRUE(empty.IsLoaded());
  EXPECT_EQ(empty.GetSize(), 0u);

  FileBlock missing((dir.path() + "/missing").c_str());
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_EQ(missing.GetSize(), 0u);

  FileBlock directory(dir.path().c_str());
  EXPECT_FALSE(directory.IsLoaded());
  EXPECT_EQ(directory.GetSize(), 0u);
}

// ------------------------------------------------------------ iterator

class BlockStreamIteratorTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may pop from or append to its stream
  // without affecting the others.
  void SetUp() override { Append(stream, body); }

  // Peeks instead of reading, so that a test can look at the current byte without changing the
  // position it is about to check.
  uint8_t PeekByte(const BlockStream::Iterator& it) {
    uint8_t b = 0;
    EXPECT_TRUE(it.PeekData(&b, 1));
    return b;
  }

  BlockStream stream;
  const Bytes body = Pattern(1009);  // 1008 + 1 byte blocks
};

TEST_F(BlockStreamIteratorTest, MoveForwardAndBackward) {
  struct Step {
    int32_t n;
    bool ok;
    uint32_t position;  // expected afterwards
  };
  // One iterator runs through the whole list, so each step starts where the last one left it. A
  // move that would go too far fails completely and keeps the position: from 0, 1010 stays at 0.
  // The smallest int32_t is included because its negation doesn't fit in 32 bits.
  const Step steps[] = {
      {-1, false, 0},     {0, true, 0},         {1010, false, 0},   {1008, true, 1008},
      {1, true, 1009},    {1, false, 1009},     {0, true, 1009},    {-1009, true, 0},
      {1009, true, 1009}, {-1010, false, 1009}, {-2, true, 1007},   {-1000, true, 7},
      {1001, true, 1008}, {-8, true, 1000},     {std::numeric_limits<int32_t>::min(), false, 1000},
      {std::numeric_limits<int32_t>::max(), false, 1000},
  };
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator start = stream.GetIterator();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.n);
    EXPECT_EQ(it.Move(s.n), s.ok);
    // Distances are signed and depend on the order: at position 1007 this gives 1007, and the
    // reverse gives -1007.
    EXPECT_EQ(it - start, static_cast<int32_t>(s.position));
    EXPECT_EQ(start - it, -static_cast<int32_t>(s.position));
    EXPECT_EQ(it.GetRemainSize(), 1009 - s.position);
    EXPECT_EQ(it.IsEnd(), s.position == 1009);
    // At the end there is no byte to peek at, and PeekByte would report a failure.
    if (s.position < 1009) {
      EXPECT_EQ(PeekByte(it), body[s.position]);
    }
  }
}

TEST_F(BlockStreamIteratorTest, CannotMoveBeforePoppedBytes) {
  ASSERT_TRUE(stream.PopFront(5));
  BlockStream::Iterator it = stream.GetIterator();
  EXPECT_EQ(PeekByte(it), body[5]);
  EXPECT_FALSE(it.Move(-1));
  // 1004 is what remains of 1009 after popping 5. From the end, going back 1004 reaches the first
  // unread byte, and one more must fail although the popped bytes share its block.
  ASSERT_TRUE(it.Move(1004));
  EXPECT_FALSE(it.Move(-1005));
  ASSERT_TRUE(it.Move(-1004));
  EXPECT_EQ(PeekByte(it), body[5]);
}

TEST_F(BlockStreamIteratorTest, GetCurrentBlockReportsPiecesInPlace) {
  BlockStream::Iterator it = stream.GetIterator();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // The pointer leads straight into the block, so nothing is copied, and the length runs from the
  // current position to that block's end.
  ASSERT_TRUE(it.GetCurrentBlock(&data, &length));
  EXPECT_EQ(length, 1008u);
  EXPECT_EQ(data[0], body[0]);
  ASSERT_TRUE(it.Move(1000));
  ASSERT_TRUE(it.GetCurrentBlock(&data, &length));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(data[0], body[1000]);
  // This stops exactly on the edge between the blocks. The call below must then report the second
  // block and not a piece of length zero from the first.
  ASSERT_TRUE(it.Move(8));
  BlockStream::Block* block = nullptr;
  ASSERT_TRUE(it.GetCurrentBlock(&data, &length, &block));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(block, stream.Back());
  ASSERT_TRUE(it.Move(1));
  EXPECT_FALSE(it.GetCurrentBlock(&data, &length, &block));
}

TEST_F(BlockStreamIteratorTest, CopySemantics) {
  const uint32_t kUntouched = 777;
  BlockStream::Iterator it = stream.GetIterator();

  // n = 0 is true with count 0 and no move.
  uint32_t count = kUntouched;
  // Without bytes to copy, a null destination is accepted.
  EXPECT_TRUE(it.GetData(nullptr, 0, &count));
  EXPECT_EQ(count, 0u);

  // Across the block boundary.
  Bytes got(1009);
  EXPECT_TRUE(it.PeekData(got.data(), 1009, &count));
  EXPECT_EQ(count, 1009u);
  EXPECT_EQ(got, body);
  EXPECT_EQ(it.GetRemainSize(), 1009u);

  // Running out: partial count; PeekData stays, GetData ends at the end.
  ASSERT_TRUE(it.Move(1000));
  Bytes tail(20, 0);
  EXPECT_FALSE(it.PeekData(tail.data(), 20, &count));
  // From position 1000 only 9 of the 20 bytes exist. They are copied and counted although the call
  // returns false, so a caller has to look at the count as well as the result.
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(it.GetRemainSize(), 9u);
  EXPECT_FALSE(it.GetData(tail.data(), 20, &count));
  EXPECT_EQ(count, 9u);
  EXPECT_TRUE(it.IsEnd());
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 9), Bytes(body.begin() + 1000, body.end()));

  // At the end every form fails without writing the count, even for n = 0.
  uint8_t b;
  // The counter gets a value that no call here would store, which makes a write by a failed call
  // visible.
  count = kUntouched;
  EXPECT_FALSE(it.GetData(&b, 1, &count));
  EXPECT_EQ(count, kUntouched);
  EXPECT_FALSE(it.PeekData(&b, 1, &count));
  EXPECT_EQ(count, kUntouched);
  EXPECT_FALSE(it.GetData(&b, 0, &count));
  EXPECT_EQ(count, kUntouched);
  std::string sink;
  BlockStream::Iterator::StringWriter writer(sink);
  EXPECT_FALSE(it.GetData(writer, 1, &count));
  EXPECT_EQ(count, kUntouched);
}

TEST_F(BlockStreamIteratorTest, WritersGetOnePiecePerBlock) {
  struct Recorder : BlockStream::Iterator::Writer {
    bool operator()(const uint8_t* data, uint32_t length) override {
      pieces.push_back(length);
      bytes.insert(bytes.end(), data, data + length);
      // The piece is recorded before the test, so refuseAt counts from one: 1 refuses the first
      // piece. The default 0 never matches, because at least one piece is in the list by then.
      return refuseAt != pieces.size();
    }
    std::vector<uint32_t> pieces;
    Bytes bytes;
    size_t refuseAt = 0;
  };
  BlockStream::Iterator it = stream.GetIterator();
  ASSERT_TRUE(it.Move(8));
  Recorder all;
  uint32_t count = 0;
  EXPECT_TRUE(it.GetData(all, 1001, &count));
  EXPECT_EQ(count, 1001u);
  // Starting at 8, the first block has 1000 bytes left and the second adds 1, so the writer is
  // called twice and no piece crosses an edge.
  EXPECT_EQ(all.pieces, (std::vector<uint32_t>{1000, 1}));
  EXPECT_EQ(all.bytes, Bytes(body.begin() + 8, body.end()));
  EXPECT_TRUE(it.IsEnd());

  // A refusing writer stops the copy: false, count untouched, no move.
  BlockStream::Iterator again = stream.GetIterator();
  Recorder refusing;
  refusing.refuseAt = 1;
  count = 555;
  EXPECT_FALSE(again.GetData(refusing, 1009, &count));
  EXPECT_EQ(count, 555u);
  // The writer saw the first block before refusing and was not called for the second. What it has
  // taken isn't undone, although the iterator hasn't moved.
  EXPECT_EQ(refusing.pieces, (std::vector<uint32_t>{1008}));
  EXPECT_EQ(again.GetRemainSize(), 1009u);

  std::string text;
  BlockStream::Iterator::StringWriter stringWriter(text);
  // The refused copy left this iterator at the start, so it can still deliver the full 1009 bytes.
  ASSERT_TRUE(again.GetData(stringWriter, 1009));
  EXPECT_EQ(Bytes(text.begin(), text.end()), body);

  Bytes memory(1009);
  BlockStream::Iterator third = stream.GetIterator();
  BlockStream::Iterator::MemoryWriter memoryWriter(memory.data());
  ASSERT_TRUE(third.GetData(memoryWriter, 1000));
  // The memory writer keeps its own position between calls, so these 9 bytes land behind the first
  // 1000 and don't overwrite them.
  ASSERT_TRUE(third.GetData(memoryWriter, 9));
  EXPECT_EQ(memory, body);
}

TEST_F(BlockStreamIteratorTest, FileWriterWritesEveryByteOrFails) {
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator::FileWriter noFile(nullptr);
  // A writer without a file refuses its data, which makes the copy fail and leaves the iterator in
  // place.
  EXPECT_FALSE(it.GetData(noFile, 10));
  EXPECT_EQ(it.GetRemainSize(), 1009u);

  testing_support::TempDir dir;
  std::string path = dir.path() + "/out.bin";
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  BlockStream::Iterator::FileWriter writer(out);
  EXPECT_TRUE(it.GetData(writer, 1009));
  // Closed before the file is read back, because stdio may still hold written bytes in its buffer.
  fclose(out);
  FileBlock back(path);
  ASSERT_TRUE(back.IsLoaded());
  EXPECT_EQ(Bytes(back.GetData(), back.GetData() + back.GetSize()), body);

  FILE* readOnly = fopen(path.c_str(), "rb");
  ASSERT_NE(readOnly, nullptr);
  BlockStream::Iterator::FileWriter refused(readOnly);
  BlockStream::Iterator fresh = stream.GetIterator();
  // Writing to a stream opened for reading fails, and the writer has to pass that on as a failed
  // copy.
  EXPECT_FALSE(fresh.GetData(refused, 4));
  fclose(readOnly);
}

TEST_F(BlockStreamIteratorTest, AppendingKeepsIteratorsValidAndVisible) {
  BlockStream::Iterator it = stream.GetIterator();
  BlockStream::Iterator start = stream.GetIterator();
  ASSERT_TRUE(it.Move(1009));
  ASSERT_TRUE(it.IsEnd());
  // Fills the rest of the second block and spills into a third.
  Bytes more = Pattern(1500, 9);
  Append(stream, more);
  // The iterator was already at the end when the bytes arrived. It isn't stuck there: it sees them
  // as its next data.
  EXPECT_FALSE(it.IsEnd());
  EXPECT_EQ(it.GetRemainSize(), 1500u);
  Bytes got(1500);
  ASSERT_TRUE(it.GetData(got.data(), 1500));
  EXPECT_EQ(got, more);
  // Distances cover the old and the new bytes together: 1009 + 1500 = 2509.
  EXPECT_EQ(it - start, 2509);
  EXPECT_EQ(start.GetRemainSize(), 2509u);
  ASSERT_TRUE(it.Move(-2509));
  EXPECT_EQ(PeekByte(it), body[0]);
}

// Reads that span blocks, start at a block's end or run out, over a stream
// of whole blocks of uneven sizes (an empty one among them, two partly
// popped, one of them in the middle), against the content read byte by byte
// from a copy. Each read is followed by a short one that must pick up where
// it left off.
TEST(BlockStreamSpanningReadTest, CopiesMatchTheContentAcrossBlockEdges) {
  // Whole blocks of the given sizes with their first popped bytes popped.
  uint8_t seed = 1;
  // The reference copy of the unread bytes, in stream order. Both calls of make append to it, so
  // they must run in the order in which the streams are joined.
  Bytes content;
  // Has no return value, as the fatal assertions inside need. The seed and the reference copy are
  // captured by reference, so they carry over to the next call.
  auto make = [&](BlockStream& stream, std::initializer_list<uint32_t> sizes, uint32_t popped) {
    Bytes all;
    for (uint32_t size : sizes) {
      AutoBlock* block = BlockStream::NewBlock(size, 0);
      ASSERT_NE(block, nullptr);
      const Bytes bytes = Pattern(size, seed += 40);
      // An empty vector may return a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (size) std::memcpy(block->GetMutableData(), bytes.data(), size);
      block->SetSize(size);
      stream.PushBack(block);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(stream.PopFront(popped));
    // Only the bytes left after the pop enter the reference, so the first call adds 3049 - 4 =
    // 3045 bytes and the second 4106 - 7 = 4099.
    content.insert(content.end(), all.begin() + popped, all.end());
  };
  // Unread: [0, 996) [996, 997) empty [997, 3045) [3045, 3048) [3048, 7144).
  BlockStream stream;
  make(stream, {1000, 1, 0, 2048}, 4);
  BlockStream rest;
  make(rest, {10, 4096}, 7);
  // Moves the blocks over together with the 7 bytes popped from their first one, which puts a
  // partly read block of 3 unread bytes in the middle.
  stream.PushBack(&rest);
  const uint32_t total = static_cast<uint32_t>(content.size());
  ASSERT_EQ(total, 7144u);

  struct Case {
    const char* name;
    uint32_t start;  // reached with Move: a block's edge leaves it at that block's end
    uint32_t n;
  };
  // Expected results aren't listed but computed from start and n. For "running out", 7000 + 200
  // passes 7144, so 144 bytes are copied, the call returns false, and GetData ends at 7144 while
  // PeekData stays at 7000.
  const Case cases[] = {
      {"inside one block", 10, 100},
      {"up to a block's end", 896, 100},
      {"from a block's end into a one-byte block", 996, 1},
      {"from a block's end over an empty block", 997, 5},
      {"over one edge", 990, 10},
      {"over two edges and an empty block", 995, 10},
      {"a whole block from the previous one's end", 997, 2048},
      {"a whole block and one byte more", 997, 2049},
      {"a whole block from inside the previous one", 996, 2049},
      {"many blocks", 0, 7144},
      {"many blocks from the middle of one", 500, 6000},
      {"nothing, inside a block", 500, 0},
      {"nothing, at a block's end", 996, 0},
      {"running out", 7000, 200},
      {"running out from a block's end", 3048, 5000},
      {"running out over every block", 0, 8000},
      {"at the end", 7144, 1},
      {"nothing, at the end", 7144, 0},
  };
  constexpr uint32_t kUntouched = 777;
  constexpr uint8_t kFill = 0xEE;
  for (const Case& c : cases) {
    for (const bool advance : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (advance ? ", GetData" : ", PeekData"));
      BlockStream::Iterator begin = stream.GetIterator();
      BlockStream::Iterator it = stream.GetIterator();
      ASSERT_TRUE(it.Move(static_cast<int32_t>(c.start)));
      // Eight bytes more than requested, all with the fill value, so a copy that writes too far
      // changes them and fails the comparison.
      Bytes out(c.n + 8, kFill);
      uint32_t count = kUntouched;
      const bool ok = advance ? it.GetData(out.data(), c.n, &count) : it.PeekData(out.data(), c.n, &count);
      const uint32_t left = total - c.start;
      // At the end the call fails before doing anything, so the count, the buffer and the position
      // must be unchanged, even for n = 0.
      if (left == 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(out, Bytes(c.n + 8, kFill));
        EXPECT_EQ(it - begin, static_cast<int32_t>(total));
        continue;
      }
      const uint32_t copied = std::min(c.n, left);
      EXPECT_EQ(ok, copied == c.n);
      EXPECT_EQ(count, copied);
      Bytes expected(content.begin() + c.start, content.begin() + c.start + copied);
      // Extends the expected bytes with the fill value, which stands for the part that couldn't be
      // copied as well as for the eight spare bytes.
      expected.resize(c.n + 8, kFill);
      EXPECT_EQ(out, expected);
      const uint32_t at = advance ? c.start + copied : c.start;
      EXPECT_EQ(it - begin, static_cast<int32_t>(at));
      EXPECT_EQ(it.GetRemainSize(), total - at);
      // The second read takes at most 7 bytes from the position that the first should have left.
      // It would expose an iterator whose distance is right but whose place inside the blocks is
      // wrong.
      const uint32_t next = std::min<uint32_t>(7, total - at);
      Bytes after(next, kFill);
      if (next > 0) {
        EXPECT_TRUE(it.GetData(after.data(), next));
        EXPECT_EQ(after, Bytes(content.begin() + at, content.begin() + at + next));
      } else {
        EXPECT_TRUE(it.IsEnd());
      }
    }
  }
}

TEST(BlockStreamIteratorDefaultTest, DefaultIteratorIsAtEndOfNothing) {
  BlockStream::Iterator it;
  EXPECT_TRUE(it.IsEnd());
  EXPECT_EQ(it.GetRemainSize(), 0u);
  // A default iterator belongs to no stream, and a move by zero still succeeds, while a step in
  // either direction fails.
  EXPECT_TRUE(it.Move(0));
  EXPECT_FALSE(it.Move(1));
  EXPECT_FALSE(it.Move(-1));
  EXPECT_EQ(it - BlockStream::Iterator(), 0);
  const uint8_t* data;
  uint32_t length;
  EXPECT_FALSE(it.GetCurrentBlock(&data, &length));
  uint32_t count = 3;
  uint8_t b;
  EXPECT_FALSE(it.GetData(&b, 1, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(it.HasParseError());
  int v = 9;
  // Reading from nothing counts as running out: the error flag is set and the destination keeps
  // its 9.
  it >> v;
  EXPECT_TRUE(it.HasParseError());
  EXPECT_EQ(v, 9);

  BlockStream empty;
  // An iterator from a stream without blocks must act like the default one: at the end, with no
  // step forward possible.
  BlockStream::Iterator emptyIt = empty.GetIterator();
  EXPECT_TRUE(emptyIt.IsEnd());
  EXPECT_FALSE(emptyIt.Move(1));
}

}  // namespace
}  // namespace quorvex
