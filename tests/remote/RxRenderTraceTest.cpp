#include "remote/RxRenderTrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/BlockStream.h"
#include "testing/Hex.h"
#include "testing/LogCapture.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

// Field-less commands used as the letters of the examples: A save (4),
// B restore (5), C clear shadow (9), D end transparency layer (7), X leave
// scroll node (62), Y leave scroll part (64), Z end filter effect (73).
constexpr uint32_t A = 4, B = 5, C = 9, D = 7, X = 62, Y = 64, Z = 73;

std::vector<uint32_t> TypesOf(const RxRenderTrace& trace) {
  std::vector<uint32_t> types;
  for (const auto& command : trace.GetCommands()) types.push_back(command->GetType());
  return types;
}

SmartPointer<RxRenderTrace> TraceFrom(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return RxRenderTrace::CreateFromStream(it);
}

SmartPointer<RxRenderTracePatch> PatchFrom(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return RxRenderTracePatch::CreateFromStream(it);
}

// Appends one command framed with a one-byte length.
void Frame(std::vector<uint8_t>& out, uint8_t type, BlockStream& fields) {
  std::string body(1, static_cast<char>(type));
  BlockStream::Iterator it = fields.GetIterator();
  BlockStream::Iterator::StringWriter writer(body);
  it.GetData(writer, fields.GetSize());
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

void EnterNode(std::vector<uint8_t>& out, const RxIntRect& rect, bool touch = false) {
  BlockStream fields;
  fields << rect << touch;
  Frame(out, 2, fields);
}

void LeaveNode(std::vector<uint8_t>& out) { out.insert(out.end(), {1, 3}); }

// A float rectangle's blob: x, y, width, height.
struct FloatRectBlob {
  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const {
    auto* blob = static_cast<uint8_t*>(BucketMalloc(16));
    if (!blob) return false;
    for (int i = 0; i < 4; ++i) wire::StoreLE(blob + i * 4, fields[i]);
    data = blob;
    size = 16;
    freeFunction = BucketFree;
    return true;
  }
  float fields[4];
};

void ClearBackground(std::vector<uint8_t>& out, uint32_t objectId, const RxIntPoint& position, bool flag) {
  BlockStream fields;
  fields << objectId << PackValue(FloatRectBlob{{0, 0, 10, 10}}) << PackValue(position) << flag;
  Frame(out, 65, fields);
}

// [A, B, C, D]: four one-byte bodies.
const char kTraceABCD[] = "01 04 01 05 01 09 01 07";

TEST(RxRenderTraceTest, TraceEndsAtTheEndOfThePackageOrAtAZeroLength) {
  EXPECT_EQ((std::vector<uint32_t>{A, B, C, D}), TypesOf(*TraceFrom(HexBytes(kTraceABCD))));
  // Bytes after the zero-length command are not read.
  EXPECT_EQ((std::vector<uint32_t>{A, B}), TypesOf(*TraceFrom(HexBytes("01 04 01 05 00 01 09 01 07"))));
  EXPECT_TRUE(TraceFrom({})->GetCommands().empty());
}

struct PatchCase {
  const char* name;
  const char* patch;
  std::vector<uint32_t> expected;
};

class RxRenderTracePatchTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(RxRenderTracePatchTest, SplicesTheTraceAsItWasBeforeThePatch) {
  SmartPointer<RxRenderTrace> trace = TraceFrom(HexBytes(kTraceABCD));
  SmartPointer<RxRenderTracePatch> patch = PatchFrom(HexBytes(GetParam().patch));
  EXPECT_TRUE(trace->Patch(patch));
  EXPECT_EQ(GetParam().expected, TypesOf(*trace));
}

const char kClose[] = " 00000000 00000000 00";

INSTANTIATE_TEST_SUITE_P(
    Vectors, RxRenderTracePatchTest,
    ::testing::Values(
        // (1, 1, [X, Y]) and (3, 0, [Z]) give [A, X, Y, C, Z, D].
        PatchCase{"ReplaceAndInsert",
                  "01000000 01000000 01 3e 01 40 00"
                  " 03000000 00000000 01 49 00"
                  " 00000000 00000000 00",
                  {A, X, Y, C, Z, D}},
        // (0, 2, []) and (2, 1, [X]) give [X, D].
        PatchCase{"RemoveThenReplace",
                  "00000000 02000000 00"
                  " 02000000 01000000 01 3e 00"
                  " 00000000 00000000 00",
                  {X, D}},
        PatchCase{"OnlyTheClosingOperation", "00000000 00000000 00", {A, B, C, D}},
        // Index 0 and count 0 with commands is an insertion at the start.
        PatchCase{"InsertAtTheStart", "00000000 00000000 01 3e 00 00000000 00000000 00", {X, A, B, C, D}},
        // An index below the position reached inserts at the cursor.
        PatchCase{"IndexBehindTheCursor",
                  "02000000 01000000 01 3e 00"
                  " 01000000 00000000 01 40 00"
                  " 00000000 00000000 00",
                  {A, B, X, Y, D}},
        PatchCase{"AppendAtTheEnd", "04000000 00000000 01 49 00 00000000 00000000 00", {A, B, C, D, Z}},
        PatchCase{"RemoveToTheEnd", "02000000 02000000 00 00000000 00000000 00", {A, B}}),
    [](const ::testing::TestParamInfo<PatchCase>& info) { return std::string(info.param.name); });

TEST(RxRenderTraceTest, PatchReachingBeyondTheEndChangesNothing) {
  for (const char* bytes : {
           "05000000 00000000 01 3e 00 00000000 00000000 00",  // insertion past the end
           "03000000 02000000 00 00000000 00000000 00",        // removal past the end
           // A valid first operation does not apply when a later one is out of range.
           "00000000 01000000 01 3e 00 04000000 01000000 00 00000000 00000000 00",
       }) {
    SCOPED_TRACE(bytes);
    SmartPointer<RxRenderTrace> trace = TraceFrom(HexBytes(kTraceABCD));
    EXPECT_FALSE(trace->Patch(PatchFrom(HexBytes(bytes))));
    EXPECT_EQ((std::vector<uint32_t>{A, B, C, D}), TypesOf(*trace));
  }
}

TEST(RxRenderTraceTest, PatchDataEndingEarlyStartsNoOperationFromStaleValues) {
  // The count is cut short: no operation at all.
  EXPECT_TRUE(PatchFrom(HexBytes("01000000 0100"))->GetOperations().empty());
  // The second operation's index is cut short: only the first is kept.
  SmartPointer<RxRenderTracePatch> patch = PatchFrom(HexBytes("01000000 01000000 01 3e 00 0200"));
  ASSERT_EQ(1u, patch->GetOperations().size());
  EXPECT_EQ(1u, patch->GetOperations().front()->GetIndex());
  // The command list runs to the end of the data: what was read is kept.
  patch = PatchFrom(HexBytes("01000000 01000000 01 3e"));
  ASSERT_EQ(1u, patch->GetOperations().size());
  EXPECT_EQ(1u, patch->GetOperations().front()->GetCommands().size());
  EXPECT_TRUE(PatchFrom({})->GetOperations().empty());
}

TEST(RxRenderTraceTest, NullOperationIsSkippedWithAWarning) {
  SmartPointer<RxRenderTrace> trace = TraceFrom(HexBytes(kTraceABCD));
  SmartPointer<RxRenderTracePatch> patch = PatchFrom(HexBytes("01000000 01000000 01 3e 00" + std::string(kClose)));
  patch->GetOperations().push_front(nullptr);
  testing_support::LogCapture log;
  EXPECT_TRUE(trace->Patch(patch));
  EXPECT_EQ((std::vector<uint32_t>{A, X, C, D}), TypesOf(*trace));
  EXPECT_TRUE(log.Contains("WARNING! null operation in RenderTracePatch."));
}

class RxRenderTraceHitTest : public ::testing::Test {
 protected:
  RxRenderTraceHitTest() {
    // Outer (0, 0, 100, 100) holds (10, 10, 20, 20); a sibling at
    // (100, 100, 200, 200) holds (10, 10, 20, 20), absolute (110, 110, 20, 20).
    EnterNode(m_bytes, RxIntRect(0, 0, 100, 100));
    m_bytes.insert(m_bytes.end(), {1, 4});
    EnterNode(m_bytes, RxIntRect(10, 10, 20, 20), true);
    LeaveNode(m_bytes);
    LeaveNode(m_bytes);
    EnterNode(m_bytes, RxIntRect(100, 100, 200, 200));
    EnterNode(m_bytes, RxIntRect(10, 10, 20, 20));
    LeaveNode(m_bytes);
    LeaveNode(m_bytes);
  }

  bool Hit(int32_t x, int32_t y) {
    m_result = RxRenderTrace::HitTestResult();
    return TraceFrom(m_bytes)->HitTest(RxIntPoint(x, y), m_result);
  }

  std::vector<uint8_t> m_bytes;
  RxRenderTrace::HitTestResult m_result;
};

TEST_F(RxRenderTraceHitTest, SmallestContainingNodeWinsInTraceCoordinates) {
  ASSERT_TRUE(Hit(15, 15));
  EXPECT_EQ(RxIntRect(10, 10, 20, 20), m_result.rect);
  EXPECT_TRUE(m_result.listensForTouch);

  ASSERT_TRUE(Hit(50, 50));
  EXPECT_EQ(RxIntRect(0, 0, 100, 100), m_result.rect);
  EXPECT_FALSE(m_result.listensForTouch);

  ASSERT_TRUE(Hit(115, 115));
  EXPECT_EQ(RxIntRect(110, 110, 20, 20), m_result.rect);

  EXPECT_FALSE(Hit(150, 10));
  EXPECT_FALSE(Hit(-5, -5));
}

TEST_F(RxRenderTraceHitTest, TouchFlagIsTheOrOverEveryContainingNode) {
  // An outer node that listens makes a hit in its silent child listen too.
  std::vector<uint8_t> bytes;
  EnterNode(bytes, RxIntRect(0, 0, 100, 100), true);
  EnterNode(bytes, RxIntRect(10, 10, 20, 20), false);
  LeaveNode(bytes);
  LeaveNode(bytes);
  RxRenderTrace::HitTestResult result;
  ASSERT_TRUE(TraceFrom(bytes)->HitTest(RxIntPoint(15, 15), result));
  EXPECT_EQ(RxIntRect(10, 10, 20, 20), result.rect);
  EXPECT_TRUE(result.listensForTouch);
}

TEST_F(RxRenderTraceHitTest, ContentOfAMissedNodeIsSkippedWhole) {
  // A child whose own rectangle would contain the point in the parent's
  // coordinates is never looked at when the parent misses.
  std::vector<uint8_t> bytes;
  EnterNode(bytes, RxIntRect(500, 500, 10, 10));
  EnterNode(bytes, RxIntRect(-500, -500, 1000, 1000));
  LeaveNode(bytes);
  LeaveNode(bytes);
  RxRenderTrace::HitTestResult result;
  EXPECT_FALSE(TraceFrom(bytes)->HitTest(RxIntPoint(5, 5), result));
}

TEST_F(RxRenderTraceHitTest, UnmatchedLeaveNeverPopsTheTraceOrigin) {
  std::vector<uint8_t> bytes;
  LeaveNode(bytes);
  LeaveNode(bytes);
  EnterNode(bytes, RxIntRect(10, 10, 20, 20));
  // A node that never closes.
  EnterNode(bytes, RxIntRect(1, 1, 5, 5));
  RxRenderTrace::HitTestResult result;
  ASSERT_TRUE(TraceFrom(bytes)->HitTest(RxIntPoint(12, 12), result));
  EXPECT_EQ(RxIntRect(11, 11, 5, 5), result.rect);
  // A missed node that never closes ends the walk.
  bytes.clear();
  EnterNode(bytes, RxIntRect(100, 100, 5, 5));
  EnterNode(bytes, RxIntRect(0, 0, 5, 5));
  EXPECT_FALSE(TraceFrom(bytes)->HitTest(RxIntPoint(1, 1), result));
}

TEST(RxRenderTraceTest, ClearBackgroundPositionsKeepTheLatestFlaggedRecord) {
  std::vector<uint8_t> bytes;
  ClearBackground(bytes, 7, RxIntPoint(1, 2), true);
  ClearBackground(bytes, 7, RxIntPoint(3, 4), true);
  ClearBackground(bytes, 8, RxIntPoint(5, 6), false);
  SmartPointer<RxRenderTrace> trace = TraceFrom(bytes);
  EXPECT_EQ(RxIntPoint(3, 4), trace->GetClearBackgroundPosition(7));
  EXPECT_EQ(RxIntPoint(), trace->GetClearBackgroundPosition(8));
  EXPECT_EQ(RxIntPoint(), trace->GetClearBackgroundPosition(9));

  // A patch that inserts a record updates the index; one that removes the
  // command keeps it.
  std::vector<uint8_t> patch = HexBytes("00000000 01000000");
  ClearBackground(patch, 9, RxIntPoint(9, 9), true);
  patch.push_back(0);
  const std::vector<uint8_t> close = HexBytes(kClose);
  patch.insert(patch.end(), close.begin(), close.end());
  ASSERT_TRUE(trace->Patch(PatchFrom(patch)));
  EXPECT_EQ(RxIntPoint(9, 9), trace->GetClearBackgroundPosition(9));
  EXPECT_EQ(RxIntPoint(3, 4), trace->GetClearBackgroundPosition(7));
}

}  // namespace
}  // namespace quorvex
