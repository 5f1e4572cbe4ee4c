/*
 * Parses hand-built command bytes into render traces and checks patching, hit testing, replay and
 * the memory the commands live in. Small builders frame commands as length, type and fields;
 * TraceFrom and PatchFrom turn such bytes into a trace or a patch, and the tests compare command
 * types or recorded context calls. For replay, a fixture announces scroll nodes and layers, and
 * managers hand out contexts for separated layers. That fixture parses and releases traces on the
 * RxContext runner and replays them on the test's thread. A recorder's log grows across replays,
 * so tests clear or replace it before comparing again.
 */
#include "remote/replay/RxRenderTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/memory/BlockStream.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxRenderCommandRemote.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/replay/RxRenderContextManager.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/elements/RxScrollNode.h"
#include "testing/render/RemoteElements.h"
#include "testing/Hex.h"
#include "testing/fakes/LogCapture.h"
#include "testing/render/RecordingRenderContext.h"
#include "testing/render/RenderCommandEncoder.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"
#include "tests/remote/RxTestSupport.h"

namespace quorvex {
namespace {

using testing_support::HexBytes;

// Field-less commands used as the letters of the examples: A save (4),
// B restore (5), C clear shadow (9), D end transparency layer (7), X leave
// scroll node (62), Y leave scroll part (64), Z end filter effect (73).
constexpr uint32_t A = 4, B = 5, C = 9, D = 7, X = 62, Y = 64, Z = 73;

// Reduces a trace to its command types in order, which is enough to compare splices of field-less
// commands.
std::vector<uint32_t> TypesOf(const RxRenderTrace& trace) {
  std::vector<uint32_t> types;
  for (const auto& command : trace.GetCommands()) types.push_back(command->GetType());
  return types;
}

// The stream and its iterator end with this call while callers go on using the trace, so the trace
// must not lean on them.
SmartPointer<RxRenderTrace> TraceFrom(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return RxRenderTrace::CreateFromStream(it);
}

// Takes the same route as TraceFrom; here too the result is used after the local stream is gone.
SmartPointer<RxRenderTracePatch> PatchFrom(const std::vector<uint8_t>& bytes) {
  BlockStream stream;
  stream.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
  BlockStream::Iterator it = stream.GetIterator();
  return RxRenderTracePatch::CreateFromStream(it);
}

// Appends one command framed with a one-byte length.
void Frame(std::vector<uint8_t>& out, uint8_t type, BlockStream& fields) {
  // The type is the first byte of the body and counts towards the length, so a command without
  // fields becomes 01 and its type. The length is cast to one byte, so bodies have to stay short:
  // from 256 bytes on the cast would drop the upper bits.
  std::string body(1, static_cast<char>(type));
  BlockStream::Iterator it = fields.GetIterator();
  BlockStream::Iterator::StringWriter writer(body);
  it.GetData(writer, fields.GetSize());
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The rect is relative to the enclosing node, so nested calls add up to absolute positions. The
// touch argument is what a hit test reports as listensForTouch.
void EnterNode(std::vector<uint8_t>& out, const RxIntRect& rect, bool touch = false) {
  BlockStream fields;
  fields << rect << touch;
  Frame(out, 2, fields);
}

// Length 1, then type 3: that is the whole command.
void LeaveNode(std::vector<uint8_t>& out) { out.insert(out.end(), {1, 3}); }

// A float rectangle's blob: x, y, width, height.
struct FloatRectBlob {
  // Hands the caller a 16-byte buffer together with the function that frees it. Each float takes
  // four little-endian bytes, at offsets 0, 4, 8 and 12. If the allocation fails, it returns false
  // and leaves the outputs as they were.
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

// The flag decides whether the position is put on record for the object; with false, a later
// lookup gives the default point.
void ClearBackground(std::vector<uint8_t>& out, uint32_t objectId, const RxIntPoint& position, bool flag) {
  BlockStream fields;
  fields << objectId << PackValue(FloatRectBlob{{0, 0, 10, 10}}) << PackValue(position) << flag;
  Frame(out, 65, fields);
}

// [A, B, C, D]: four one-byte bodies.
const char kTraceABCD[] = "01 04 01 05 01 09 01 07";

TEST(RxRenderTraceTest, TraceEndsAtTheEndOfThePackageOrAtAZeroLength) {
  // Each body is a length of 1 and a type, so the four pairs give types 4, 5, 9 and 7.
  EXPECT_EQ((std::vector<uint32_t>{A, B, C, D}), TypesOf(*TraceFrom(HexBytes(kTraceABCD))));
  // Bytes after the zero-length command are not read.
  EXPECT_EQ((std::vector<uint32_t>{A, B}), TypesOf(*TraceFrom(HexBytes("01 04 01 05 00 01 09 01 07"))));
  // No bytes at all give an empty trace, not a null one.
  EXPECT_TRUE(TraceFrom({})->GetCommands().empty());
}

// One splice: the patch as hex text and the types expected once it is applied to [A, B, C, D]. The
// name becomes part of the test's name, so it keeps to letters and digits.
struct PatchCase {
  const char* name;
  const char* patch;
  std::vector<uint32_t> expected;
};

class RxRenderTracePatchTest : public ::testing::TestWithParam<PatchCase> {};

// Indices count in the trace before the patch. In ReplaceAndInsert the operation (3, 0, [Z]) lands
// before D, which was at index 3, although the first operation has already made the list one
// longer.
TEST_P(RxRenderTracePatchTest, SplicesTheTraceAsItWasBeforeThePatch) {
  SmartPointer<RxRenderTrace> trace = TraceFrom(HexBytes(kTraceABCD));
  SmartPointer<RxRenderTracePatch> patch = PatchFrom(HexBytes(GetParam().patch));
  EXPECT_TRUE(trace->Patch(patch));
  EXPECT_EQ(GetParam().expected, TypesOf(*trace));
}

// Closes a patch: index 0, count 0 and an empty command list. The leading space lets it be joined
// to other hex text.
const char kClose[] = " 00000000 00000000 00";

// An operation is a four-byte little-endian index, a four-byte count of commands to remove, then
// framed commands up to a zero length. The types 3e, 40 and 49 hex are 62, 64 and 73, so X, Y and
// Z. In IndexBehindTheCursor the first operation replaces C and leaves the cursor at 3, so the
// second, with index 1, inserts Y there, before D.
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

// The trace holds four commands, so index 5, 3 + 2 = 5 and 4 + 1 = 5 each reach past the end. The
// last patch shows that a patch applies as a whole or not at all; otherwise A would have become X.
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
  // The null stands before the valid operation, so skipping it must not end the patch: B is still
  // replaced by X.
  patch->GetOperations().push_front(nullptr);
  // Opened before Patch runs, so that the warning is caught.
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
    // A save between the nodes: the walk has to pass over commands that are not nodes.
    m_bytes.insert(m_bytes.end(), {1, 4});
    EnterNode(m_bytes, RxIntRect(10, 10, 20, 20), true);
    LeaveNode(m_bytes);
    LeaveNode(m_bytes);
    EnterNode(m_bytes, RxIntRect(100, 100, 200, 200));
    EnterNode(m_bytes, RxIntRect(10, 10, 20, 20));
    LeaveNode(m_bytes);
    LeaveNode(m_bytes);
  }

  // Parses the bytes afresh and resets the result for each point, so nothing from an earlier hit,
  // such as the touch flag, carries over.
  bool Hit(int32_t x, int32_t y) {
    m_result = RxRenderTrace::HitTestResult();
    return TraceFrom(m_bytes)->HitTest(RxIntPoint(x, y), m_result);
  }

  std::vector<uint8_t> m_bytes;
  RxRenderTrace::HitTestResult m_result;
};

TEST_F(RxRenderTraceHitTest, SmallestContainingNodeWinsInTraceCoordinates) {
  // The point (15, 15) lies in both the outer node and its child; the child is smaller, so its
  // rect is reported. At (50, 50) just the outer node contains the point, and it doesn't listen
  // for touch.
  ASSERT_TRUE(Hit(15, 15));
  EXPECT_EQ(RxIntRect(10, 10, 20, 20), m_result.rect);
  EXPECT_TRUE(m_result.listensForTouch);

  ASSERT_TRUE(Hit(50, 50));
  EXPECT_EQ(RxIntRect(0, 0, 100, 100), m_result.rect);
  EXPECT_FALSE(m_result.listensForTouch);

  // The sibling starts at 100 and its child at 10 within it, so the rect comes back as (110, 110),
  // not as the local (10, 10).
  ASSERT_TRUE(Hit(115, 115));
  EXPECT_EQ(RxIntRect(110, 110, 20, 20), m_result.rect);

  // Here x 150 is beyond the outer node's right edge at 100, and y 10 is above the sibling's top
  // edge at 100.
  EXPECT_FALSE(Hit(150, 10));
  EXPECT_FALSE(Hit(-5, -5));
}

TEST_F(RxRenderTraceHitTest, TheHitsIdNamesItsBlockByPlace) {
  // FNV-1a (32 bit) over x, y, width, height as little-endian 32-bit values.
  ASSERT_TRUE(Hit(15, 15));
  // Both children have the local rect (10, 10, 20, 20), yet their ids differ, so the hash takes
  // the rect in trace coordinates: (10, 10, 20, 20) here and (110, 110, 20, 20) for the next hit.
  EXPECT_EQ(m_result.objectId, 0xd5853085u);
  ASSERT_TRUE(Hit(115, 115));
  EXPECT_EQ(m_result.objectId, 0x554a9a05u);
  // A block above it (earlier in the trace) leaves its id; a moved block is
  // another.
  std::vector<uint8_t> bytes;
  // Placed before the fixture's nodes and away from the tested point, so it shifts the order of
  // the commands without moving the block that is hit.
  EnterNode(bytes, RxIntRect(0, 200, 10, 10));
  LeaveNode(bytes);
  bytes.insert(bytes.end(), m_bytes.begin(), m_bytes.end());
  RxRenderTrace::HitTestResult result;
  ASSERT_TRUE(TraceFrom(bytes)->HitTest(RxIntPoint(15, 15), result));
  EXPECT_EQ(result.objectId, 0xd5853085u);
  std::vector<uint8_t> moved;
  // One unit further right and still around (15, 15): the block is hit as before, but x is now 11,
  // so the hash input changes.
  EnterNode(moved, RxIntRect(11, 10, 20, 20));
  LeaveNode(moved);
  ASSERT_TRUE(TraceFrom(moved)->HitTest(RxIntPoint(15, 15), result));
  EXPECT_NE(result.objectId, 0xd5853085u);
  EXPECT_NE(result.objectId, 0u);
}

TEST_F(RxRenderTraceHitTest, TouchFlagIsTheOrOverEveryContainingNode) {
  // An outer node that listens makes a hit in its silent child listen too.
  std::vector<uint8_t> bytes;
  // The reverse of the fixture, where the child listens and the outer node is silent. The rect
  // still comes from the child, so rect and flag can come from different nodes.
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
  // In absolute terms this spans 500 - 500 = 0 to 1000 on both axes, so it does contain (5, 5).
  // The miss shows that the walk jumps from the parent's enter to its matching leave.
  EnterNode(bytes, RxIntRect(-500, -500, 1000, 1000));
  LeaveNode(bytes);
  LeaveNode(bytes);
  RxRenderTrace::HitTestResult result;
  EXPECT_FALSE(TraceFrom(bytes)->HitTest(RxIntPoint(5, 5), result));
}

TEST_F(RxRenderTraceHitTest, UnmatchedLeaveNeverPopsTheTraceOrigin) {
  std::vector<uint8_t> bytes;
  // Two leaves with nothing open. If they took the base origin away, the node after them would
  // have nothing to be placed against.
  LeaveNode(bytes);
  LeaveNode(bytes);
  EnterNode(bytes, RxIntRect(10, 10, 20, 20));
  // A node that never closes.
  EnterNode(bytes, RxIntRect(1, 1, 5, 5));
  RxRenderTrace::HitTestResult result;
  ASSERT_TRUE(TraceFrom(bytes)->HitTest(RxIntPoint(12, 12), result));
  // The origin (10, 10) plus (1, 1) gives (11, 11): both nodes count although neither is closed.
  EXPECT_EQ(RxIntRect(11, 11, 5, 5), result.rect);
  // A missed node that never closes ends the walk.
  bytes.clear();
  EnterNode(bytes, RxIntRect(100, 100, 5, 5));
  // If the walk went on as though the outer node had ended, this rect would contain (1, 1) and
  // give a false hit.
  EnterNode(bytes, RxIntRect(0, 0, 5, 5));
  EXPECT_FALSE(TraceFrom(bytes)->HitTest(RxIntPoint(1, 1), result));
}

TEST(RxRenderTraceTest, ClearBackgroundPositionsKeepTheLatestFlaggedRecord) {
  std::vector<uint8_t> bytes;
  ClearBackground(bytes, 7, RxIntPoint(1, 2), true);
  ClearBackground(bytes, 7, RxIntPoint(3, 4), true);
  ClearBackground(bytes, 8, RxIntPoint(5, 6), false);
  SmartPointer<RxRenderTrace> trace = TraceFrom(bytes);
  // The second record for object 7 replaces the first. Object 8's record is not flagged and object
  // 9 has none yet, so both give the default point.
  EXPECT_EQ(RxIntPoint(3, 4), trace->GetClearBackgroundPosition(7));
  EXPECT_EQ(RxIntPoint(), trace->GetClearBackgroundPosition(8));
  EXPECT_EQ(RxIntPoint(), trace->GetClearBackgroundPosition(9));

  // A patch that inserts a record updates the index; one that removes the
  // command keeps it.
  std::vector<uint8_t> patch = HexBytes("00000000 01000000");
  ClearBackground(patch, 9, RxIntPoint(9, 9), true);
  // The zero length ends the operation's command list; the closing operation follows.
  patch.push_back(0);
  const std::vector<uint8_t> close = HexBytes(kClose);
  patch.insert(patch.end(), close.begin(), close.end());
  ASSERT_TRUE(trace->Patch(PatchFrom(patch)));
  EXPECT_EQ(RxIntPoint(9, 9), trace->GetClearBackgroundPosition(9));
  EXPECT_EQ(RxIntPoint(3, 4), trace->GetClearBackgroundPosition(7));
}


// Replay: which commands reach the render context.
namespace replay {

using testing_support::Concat;
using testing_support::FrameRenderCommand;
using testing_support::RenderCommandBody;
using Bytes = std::vector<uint8_t>;

// The scroll and layer ids are announced as objects in the fixture's SetUp. kObjectId is not; it
// is just a number that commands and targets share.
constexpr uint32_t kScrollId = 31;
constexpr uint32_t kOtherScrollId = 32;
constexpr uint32_t kLayerId = 33;
constexpr uint32_t kInnerLayerId = 34;
constexpr uint32_t kObjectId = 7;

// Fills are told apart by their x: "fill 1", "fill 2", ...
Bytes Fill(int id) { return FrameRenderCommand(RenderCommandBody(26).FloatRect(static_cast<float>(id), 0, 5, 5)); }
Bytes Save() { return FrameRenderCommand(RenderCommandBody(4)); }
Bytes Restore() { return FrameRenderCommand(RenderCommandBody(5)); }
Bytes SetAlpha() { return FrameRenderCommand(RenderCommandBody(29).F32(0.5f)); }
Bytes SetFillColor() { return FrameRenderCommand(RenderCommandBody(36).Color(0xff00ff00).U8(0)); }
Bytes SetStrokeColor() { return FrameRenderCommand(RenderCommandBody(41).Color(0xff0000ff).U8(0)); }
Bytes BeginLayer() { return FrameRenderCommand(RenderCommandBody(6).F32(1)); }
Bytes EndLayer() { return FrameRenderCommand(RenderCommandBody(7)); }
// Covers (10, 10) to (60, 60), so the pixel (30, 30) that the budget tests read lies inside.
Bytes FillColored(uint32_t argb) {
  return FrameRenderCommand(RenderCommandBody(27).FloatRect(10, 10, 50, 50).Color(argb).U8(0));
}
Bytes EnterNode(int x, int y, int w, int h) {
  return FrameRenderCommand(RenderCommandBody(2).IntRect(x, y, w, h).Bool(false));
}
Bytes LeaveNode() { return FrameRenderCommand(RenderCommandBody(3)); }
// The size (3, 4) is what a scroll content target reports back as its scroll offset.
Bytes EnterScroll(uint32_t id) { return FrameRenderCommand(RenderCommandBody(61).U32(id).IntSize(3, 4)); }
Bytes LeaveScroll() { return FrameRenderCommand(RenderCommandBody(62)); }
// The rect lies within the fixture's drawing rectangle, so when a test expects a layer to be left
// out, its position is not the cause.
Bytes EnterLayer(uint32_t id) {
  return FrameRenderCommand(RenderCommandBody(70).U32(id).IntRect(0, 0, 50, 50).IntPoint(0, 0));
}
Bytes LeaveLayer() { return FrameRenderCommand(RenderCommandBody(71)); }
// The last argument decides whether a clear of the target's object stops an object background
// replay or is merely left out.
Bytes ClearBackground(uint32_t id, bool withPosition) {
  return FrameRenderCommand(RenderCommandBody(65).U32(id).FloatRect(0, 0, 10, 10).IntPoint(1, 2).Bool(withPosition));
}

// Records the pass brackets and which fill ran; may set a cancel flag when
// a given fill runs.
class Recorder : public RecordingRenderContext {
 public:
  // Calls RxRenderContext directly, past RecordingRenderContext, and then logs one name of its
  // own.
  void BeginRender() override {
    RxRenderContext::BeginRender();
    calls.push_back({"BeginRender"});
  }
  void EndRender() override {
    RxRenderContext::EndRender();
    calls.push_back({"EndRender"});
  }
  // Logged without calling a base version, so an early stop shows as one name.
  void StopRender() override { calls.push_back({"StopRender"}); }
  // Logs the fill's number, taken back from x, instead of the call's name. The cancel flag is set
  // during the fill, so a walk that checks it before the next command still finishes this one.
  // Whenever cancelAtFill is set, cancel must point to a flag.
  void GCFillRect(const RxFloatRect& rect) override {
    calls.push_back({"fill " + std::to_string(static_cast<int>(rect.x))});
    if (cancelAtFill == static_cast<int>(rect.x)) cancel->store(true);
  }
  // Keeps the rect as well, because tests compare the log by name, then lets the base class record
  // the call.
  void GCClearRect(const RxFloatRect& rect) override {
    cleared.push_back(rect);
    RecordingRenderContext::GCClearRect(rect);
  }

  std::vector<RxFloatRect> cleared;
  // The value -1 matches none of the numbered fills, so nothing is cancelled by default.
  int cancelAtFill = -1;
  std::atomic<bool>* cancel = nullptr;
};

// Hands out one recorder per layer asked for, and notes the calls.
class Manager : public RxRenderContextManager {
 public:
  // The request is logged before refuse is looked at, so a refused layer shows as a get without a
  // done. The returned pointer is plain; contexts holds the reference that keeps the recorder
  // alive.
  RxRenderContext* GetRenderContext(const RxRenderContext* current, SmartPointer<RxRenderLayerRemote> layer,
                                    const RxIntRect&) override {
    events.push_back("get " + std::to_string(layer ? layer->ObjectId() : 0));
    EXPECT_EQ(base, current);
    if (refuse) return nullptr;
    contexts.emplace_back(new Recorder);
    return contexts.back().get();
  }
  // Expects the context that was handed out last. It doesn't drop that context, so tests can read
  // its log after the replay.
  void RenderIsDone(const RxRenderContext* context, SmartPointer<RxRenderLayerRemote> layer) override {
    events.push_back("done " + std::to_string(layer ? layer->ObjectId() : 0));
    EXPECT_FALSE(contexts.empty());
    if (!contexts.empty()) {
      EXPECT_EQ(contexts.back().get(), context);
    }
  }

  const RxRenderContext* base = nullptr;
  bool refuse = false;
  std::vector<std::string> events;
  std::vector<SmartPointer<Recorder>> contexts;
};

class RxRenderTraceReplayTest : public RxContextFixture {
 protected:
  void SetUp() override {
    RxContextFixture::SetUp();
    for (uint32_t id : {kScrollId, kOtherScrollId}) {
      ASSERT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kScrollNode))));
    }
    for (uint32_t id : {kLayerId, kInnerLayerId}) {
      ASSERT_TRUE(m_rep->Announce(id, PackValue(static_cast<int>(RxContextType::kRenderLayer))));
    }
    m_scroll = m_context->GetObject<RxScrollNode>(kScrollId);
    m_layer = m_context->GetObject<RxRenderLayer>(kLayerId);
    m_innerLayer = m_context->GetObject<RxRenderLayer>(kInnerLayerId);
    ASSERT_TRUE(m_scroll && m_layer && m_innerLayer);
    // Non-zero levels separate both layers, so with a manager they ask for contexts of their own.
    // A test that wants one drawn as base content sets its level to 0.
    SetLevel(kLayerId, 1);
    SetLevel(kInnerLayerId, 2);
    m_recorder = new Recorder;
    // Nodes whose absolute rect lies outside this are skipped, which is why the culled nodes of
    // the tests sit at places such as 200 or 500.
    m_info.rect = RxIntRect(0, 0, 100, 100);
  }

  void TearDown() override {
    m_scroll = nullptr;
    m_layer = nullptr;
    m_innerLayer = nullptr;
    // With the references dropped, an empty task goes through the socket thread before the base
    // teardown, so work queued there earlier gets its turn first.
    EXPECT_TRUE(m_rep->RunOnSocketThread([] {}));
    RxContextFixture::TearDown();
  }

  // Gives the layer that separation level through its package.
  void SetLevel(uint32_t layerId, int16_t level) {
    RxRenderLayerValues values;
    values.separationLevel = level;
    ASSERT_TRUE(m_rep->DeliverPackage(layerId, testing_support::element_packages::Layer(values)));
    // Waits for the runner to get through the package, or a replay could still read the old level.
    ASSERT_TRUE(DrainSharedRunner());
  }

  // Parses on the "RxContext" runner, as the graphics context does, and
  // replays here.
  std::vector<std::string> Replay(const Bytes& bytes, SmartPointer<RxRenderContextManager> manager = nullptr) {
    SmartPointer<RxRenderTrace> trace;
    testing_support::Event parsed;
    // The closure captures locals by reference, which holds up because the wait below keeps this
    // frame alive until it has run.
    RxContext::PostClosure(FROM_HERE, [&] {
      trace = TraceFrom(bytes);
      parsed.Signal();
    });
    EXPECT_TRUE(parsed.Wait());
    trace->ExecuteInRect(m_recorder.get(), m_info, std::move(manager), false);
    // Holds what was logged since the recorder was last cleared, not just the calls of this
    // replay.
    std::vector<std::string> names = m_recorder->Names();
    OnRunner([&] { trace = nullptr; });
    return names;
  }

  // Runs the function on the RxContext runner and blocks until it is done, so callers can capture
  // locals by reference and read the results right after.
  static void OnRunner(const std::function<void()>& function) {
    testing_support::Event done;
    RxContext::PostClosure(FROM_HERE, [&] {
      function();
      done.Signal();
    });
    EXPECT_TRUE(done.Wait());
  }

  // Parsed on the "RxContext" runner; released there by ReleaseTrace.
  SmartPointer<RxRenderTrace> Parse(const Bytes& bytes) {
    SmartPointer<RxRenderTrace> trace;
    OnRunner([&] { trace = TraceFrom(bytes); });
    return trace;
  }
  // Takes the caller's pointer by reference and clears it on the runner. With a copy, the caller's
  // own reference would be let go on the test's thread.
  static void ReleaseTrace(SmartPointer<RxRenderTrace>& trace) {
    OnRunner([&] { trace = nullptr; });
  }

  using Names = std::vector<std::string>;

  SmartPointer<RxScrollNode> m_scroll;
  SmartPointer<RxRenderLayer> m_layer;
  SmartPointer<RxRenderLayer> m_innerLayer;
  SmartPointer<Recorder> m_recorder;
  // Holds plain pointers to the target and the cancel flag, so what they point to has to last
  // through the replay.
  RxRenderTrace::DrawInfo m_info;
  RxRenderTrace::DrawTarget m_target;
};

TEST_F(RxRenderTraceReplayTest, NodesOutsideTheRectangleRunOnlyTheirStateCommands) {
  // The skipped node logs neither enter nor leave and its fill is gone, but its alpha setter still
  // reaches the context because later drawing could depend on it.
  EXPECT_EQ((Names{"BeginRender", "GCSave", "GCSetFillColor", "GCSetAlpha", "GCRestore", "EndRender"}),
            Replay(Concat({Save(), SetFillColor(), EnterNode(200, 200, 10, 10), SetAlpha(), Fill(1), LeaveNode(),
                           Restore()})));
}

// Skipped nodes run the same state commands however many they hold, however
// deep they nest, and after a patch has changed what they hold.
TEST_F(RxRenderTraceReplayTest, SkippedNodesRunTheirStateCommandsInAnyShapeAndAfterPatches) {
  Bytes many = EnterNode(200, 200, 10, 10);
  Names manyNames{"BeginRender"};
  // The pattern alpha, save, restore runs four times. Each save and restore enclose nothing and
  // are dropped as a pair, so four alpha calls are expected.
  for (int i = 0; i < 12; ++i) {
    many = Concat({many, i % 3 == 1 ? Save() : i % 3 == 2 ? Restore() : SetAlpha()});
    if (i % 3 == 0) manyNames.push_back("GCSetAlpha");
  }
  // Ten equal setters in a row all go through, because this recorder doesn't ask the walk to hold
  // setters back.
  for (int i = 0; i < 10; ++i) many = Concat({many, SetFillColor()});
  manyNames.insert(manyNames.end(), 10, "GCSetFillColor");
  manyNames.insert(manyNames.end(), {"fill 2", "EndRender"});
  EXPECT_EQ(manyNames, Replay(Concat({many, Fill(1), LeaveNode(), Fill(2)})));
  m_recorder->calls.clear();

  Bytes deep;
  // Twenty nodes nested in one another, each with one setter. All are skipped along with the
  // outermost one, yet their setters still run.
  for (int i = 0; i < 20; ++i) deep = Concat({deep, EnterNode(200, 200, 10, 10), SetStrokeColor()});
  deep = Concat({deep, Fill(1)});
  for (int i = 0; i < 20; ++i) deep = Concat({deep, LeaveNode()});
  Names deepNames{"BeginRender"};
  deepNames.insert(deepNames.end(), 20, "GCSetStrokeColor");
  deepNames.insert(deepNames.end(), {"fill 2", "EndRender"});
  EXPECT_EQ(deepNames, Replay(Concat({deep, Fill(2)})));
  m_recorder->calls.clear();

  // [enter, alpha, leave, fill 1] patched to [enter, fill colour, save,
  // alpha, restore, stroke colour, leave, fill 1].
  SmartPointer<RxRenderTrace> trace;
  OnRunner([&] { trace = TraceFrom(Concat({EnterNode(200, 200, 10, 10), SetAlpha(), LeaveNode(), Fill(1)})); });
  // Replayed once before the patch, so that anything worked out about the skipped node's content
  // at this point would show if it were used again afterwards.
  trace->ExecuteInRect(m_recorder.get(), m_info, nullptr, false);
  EXPECT_EQ((Names{"BeginRender", "GCSetAlpha", "fill 1", "EndRender"}), m_recorder->Names());
  m_recorder->calls.clear();
  // Index 1, count 1 replaces the alpha setter inside the skipped node. The new alpha stands
  // between a save and a restore, so it has no effect outside them and is dropped; the colours
  // before and after the pair stay.
  Bytes patch = Concat({HexBytes("01000000 01000000"), SetFillColor(), Save(), SetAlpha(), Restore(),
                        SetStrokeColor(), HexBytes("00"), HexBytes(kClose)});
  bool patched = false;
  OnRunner([&] { patched = trace->Patch(PatchFrom(patch)); });
  EXPECT_TRUE(patched);
  trace->ExecuteInRect(m_recorder.get(), m_info, nullptr, false);
  EXPECT_EQ((Names{"BeginRender", "GCSetFillColor", "GCSetStrokeColor", "fill 1", "EndRender"}),
            m_recorder->Names());
  OnRunner([&] { trace = nullptr; });
}

TEST_F(RxRenderTraceReplayTest, CullingUsesAbsoluteNodeRectanglesAndKeepsSavedStateInside) {
  // The first child starts at 105, past the rectangle's edge at 100, the second at 90. In the
  // skipped child the save-to-restore stretch cancels out, while the stroke colour and the
  // unclosed layer stay in force and so are run. The node at x -50 ends at -40; its child, at -50
  // + 50 = 0, would be visible but is skipped with it.
  const Bytes trace = Concat({
      EnterNode(10, 10, 20, 20),
      // (10, 10) + (95, 95): outside.
      EnterNode(95, 95, 10, 10), Save(), SetAlpha(), Restore(), SetStrokeColor(), BeginLayer(), Fill(1), LeaveNode(),
      // (10, 10) + (80, 80): inside.
      EnterNode(80, 80, 10, 10), Fill(2), LeaveNode(),
      LeaveNode(),
      // A nested node of the same kind inside a skipped one stays skipped.
      EnterNode(-50, 0, 10, 10), EnterNode(50, 0, 10, 10), Fill(3), LeaveNode(), Fill(4), LeaveNode(),
      Fill(5),
  });
  EXPECT_EQ((Names{"BeginRender", "GCEnterRenderNode", "GCSetStrokeColor", "GCBeginTransparencyLayer",
                   "GCEnterRenderNode", "fill 2", "GCLeaveRenderNode", "GCLeaveRenderNode", "fill 5", "EndRender"}),
            Replay(trace));
}

TEST_F(RxRenderTraceReplayTest, ObjectBackgroundTargetStopsAtTheObjectsClear) {
  m_target.kind = RxRenderTrace::DrawTarget::kObjectBackground;
  m_target.objectId = kObjectId;
  m_info.target = &m_target;
  // Draws what lies behind the object: the walk ends at the object's own clear with StopRender,
  // and neither that clear nor fill 2 reaches the context.
  EXPECT_EQ((Names{"BeginRender", "fill 1", "StopRender", "EndRender"}),
            Replay(Concat({Fill(1), ClearBackground(kObjectId, true), Fill(2)})));
  // Without a position the clear is left out and the walk goes on; another
  // object's clear runs as usual.
  m_recorder->calls.clear();
  EXPECT_EQ((Names{"BeginRender", "fill 1", "GCClearObjectBackground", "fill 2", "EndRender"}),
            Replay(Concat({Fill(1), ClearBackground(kObjectId, false), ClearBackground(kObjectId + 1, true), Fill(2)})));
}

TEST_F(RxRenderTraceReplayTest, ScrollContentTargetDrawsUpToTheEndOfTheNode) {
  // Starts at -1, so the 3 and 4 checked at the end must have been written by the replay.
  int32_t offset[2] = {-1, -1};
  m_target.kind = RxRenderTrace::DrawTarget::kScrollNodeContent;
  m_target.objectId = kScrollId;
  m_target.scrollOffset = offset;
  m_info.target = &m_target;
  // After the target node's leave the drawing is over: fill 3 and the other scroll node are
  // dropped, while the alpha setter between them still runs.
  EXPECT_EQ((Names{"BeginRender", "fill 1", "GCEnterScrollNode", "fill 2", "GCLeaveScrollNode", "GCSetAlpha",
                   "EndRender"}),
            Replay(Concat({Fill(1), EnterScroll(kScrollId), Fill(2), LeaveScroll(), Fill(3), SetAlpha(),
                           EnterScroll(kOtherScrollId), Fill(4), LeaveScroll()})));
  EXPECT_EQ(3, offset[0]);
  EXPECT_EQ(4, offset[1]);
}

TEST_F(RxRenderTraceReplayTest, ScrollSurroundingsTargetClearsTheFrameInsteadOfTheContent) {
  ASSERT_TRUE(m_rep->DeliverPackage(kScrollId, testing_support::element_packages::ScrollFrame(RxIntRect(5, 6, 7, 8))));
  ASSERT_TRUE(DrainSharedRunner());
  m_target.kind = RxRenderTrace::DrawTarget::kScrollNodeSurroundings;
  m_target.objectId = kScrollId;
  m_info.target = &m_target;
  // One clear stands in for the scroll node's brackets and its fill. The alpha setter inside the
  // node still passes through, and drawing goes on with fill 3.
  EXPECT_EQ((Names{"BeginRender", "fill 1", "GCEnterRenderNode", "GCClearRect", "GCSetAlpha", "fill 3",
                   "GCLeaveRenderNode", "EndRender"}),
            Replay(Concat({Fill(1), EnterNode(10, 10, 50, 50), EnterScroll(kScrollId), SetAlpha(), Fill(2),
                           LeaveScroll(), Fill(3), LeaveNode()})));
  ASSERT_EQ(1u, m_recorder->cleared.size());
  // The frame's origin (5, 6) less the render node's (10, 10) gives (-5, -4), so the clear is
  // issued in the coordinates in force inside that node. The size stays 7 by 8.
  EXPECT_EQ(RxFloatRect(-5, -4, 7, 8), m_recorder->cleared[0]);
  // The leave of a scroll node with no enter on the stack is harmless.
  m_recorder->calls.clear();
  EXPECT_EQ((Names{"BeginRender", "GCLeaveScrollNode", "fill 1", "EndRender"}), Replay(Concat({LeaveScroll(), Fill(1)})));
}

TEST_F(RxRenderTraceReplayTest, RenderLayerTargetDrawsOnlyThatLayer) {
  m_target.kind = RxRenderTrace::DrawTarget::kRenderLayerContent;
  m_target.renderLayerId = kLayerId;
  m_info.target = &m_target;
  // Fills 2 and 4 are the layer's own content, before and after the inner layer. Fill 3 is left
  // out although it lies between the layer's brackets, because it belongs to the inner layer.
  EXPECT_EQ((Names{"BeginRender", "GCEnterRenderLayerNode", "fill 2", "fill 4", "EndRender"}),
            Replay(Concat({Fill(1), EnterLayer(kLayerId), Fill(2), EnterLayer(kInnerLayerId), Fill(3), LeaveLayer(),
                           Fill(4), LeaveLayer(), Fill(5)})));
}

TEST_F(RxRenderTraceReplayTest, LayersWithoutAManagerAreDrawnInPlace) {
  // Both layers are separated, but with no manager there is no other context, so their fills go to
  // the base context in trace order and the layer brackets log nothing.
  EXPECT_EQ((Names{"BeginRender", "fill 1", "fill 2", "fill 3", "fill 4", "EndRender"}),
            Replay(Concat({Fill(1), EnterLayer(kLayerId), Fill(2), EnterLayer(kInnerLayerId), Fill(3), LeaveLayer(),
                           LeaveLayer(), Fill(4)})));
}

TEST_F(RxRenderTraceReplayTest, CompositedLayersGoToTheManagersContexts) {
  SmartPointer<Manager> manager(new Manager);
  // Lets GetRenderContext check that the replay names the base context as the current one.
  manager->base = m_recorder.get();
  EXPECT_EQ((Names{"BeginRender", "fill 1", "fill 3", "EndRender"}),
            Replay(Concat({Fill(1), EnterLayer(kLayerId), Fill(2), LeaveLayer(), Fill(3)}), manager));
  EXPECT_EQ((std::vector<std::string>{"get 33", "done 33"}), manager->events);
  ASSERT_EQ(1u, manager->contexts.size());
  // The layer's context gets its enter and its content, but no BeginRender or EndRender.
  EXPECT_EQ((Names{"GCEnterRenderLayerNode", "fill 2"}), manager->contexts[0]->Names());

  // A layer the manager refuses is left out; a layer of paint order 0 is
  // base content.
  m_recorder->calls.clear();
  manager->events.clear();
  manager->refuse = true;
  SetLevel(kInnerLayerId, 0);
  EXPECT_EQ((Names{"BeginRender", "fill 1", "fill 3", "fill 4", "EndRender"}),
            Replay(Concat({Fill(1), EnterLayer(kLayerId), Fill(2), LeaveLayer(), Fill(3), EnterLayer(kInnerLayerId),
                           Fill(4), LeaveLayer()}),
                   manager));
  // One get for the refused layer, no done, and no request for layer 34, which is now at level 0
  // and went to the base context as fill 4.
  EXPECT_EQ((std::vector<std::string>{"get 33"}), manager->events);
}

TEST_F(RxRenderTraceReplayTest, CancelFlagStopsBeforeTheNextCommand) {
  std::atomic<bool> cancel{true};
  m_info.cancel = &cancel;
  // With the flag set beforehand not even the save runs, but the pass is still begun and ended.
  EXPECT_EQ((Names{"BeginRender", "EndRender"}), Replay(Concat({Save(), Fill(1), Restore()})));

  cancel = false;
  m_recorder->calls.clear();
  m_recorder->cancel = &cancel;
  m_recorder->cancelAtFill = 2;
  // Fill 2 raises the flag while it runs. The walk stops before the next command, so even the
  // culled node's alpha setter, which would otherwise run, is left out.
  EXPECT_EQ((Names{"BeginRender", "fill 1", "fill 2", "EndRender"}),
            Replay(Concat({Fill(1), Fill(2), EnterNode(500, 0, 1, 1), SetAlpha(), LeaveNode(), Fill(3)})));
}

// Draws like the device's render context and notes, at each coloured fill,
// how many platform transparency layers are open.
class LayerProbe : public RxRenderContextCG {
 public:
  static SmartPointer<LayerProbe> Create(platform::GraphicsContext* page) {
    return SmartPointer<LayerProbe>(new LayerProbe(page));
  }
  using RxRenderContextCG::GCFillRect;
  // Hides the base class's other GCFillRect overloads, which is why the using declaration above is
  // needed. The depth is read before drawing and so counts the layers this fill goes into.
  void GCFillRect(const RxFloatRect& rect, const RxColor& color, RxColorSpace space) override {
    openLayers.push_back(GetPlatformContext()->TransparencyLayerDepth());
    RxRenderContextCG::GCFillRect(rect, color, space);
  }

  std::vector<int> openLayers;

 private:
  explicit LayerProbe(platform::GraphicsContext* page) : RxRenderContextCG(page) {}
  ~LayerProbe() override = default;
};

// Hands out one probe for every layer.
class ProbeManager : public RxRenderContextManager {
 public:
  RxRenderContext* GetRenderContext(const RxRenderContext*, SmartPointer<RxRenderLayerRemote>,
                                    const RxIntRect&) override {
    // The plain pointer stays good as long as the manager holds its reference, so RenderIsDone has
    // nothing to give back.
    return probe.get();
  }
  void RenderIsDone(const RxRenderContext*, SmartPointer<RxRenderLayerRemote>) override {}

  SmartPointer<LayerProbe> probe;

 private:
  ~ProbeManager() override = default;
};

// A group over the whole tile costs 256 * 256 * 4 = 262,144 bytes, the unit in which the budget
// tests count.
constexpr int kTile = 256;
// A group over the whole tile: its pixels, four bytes each.
constexpr uint64_t kTileLayer = uint64_t{kTile} * kTile * 4;
// Opaque, in ARGB order. The bitmap stores blue first, so the tests expect the bytes C0, 80, 20,
// FF.
constexpr uint32_t kColor = 0xFF2080C0u;

platform::RefPtr<platform::GraphicsContext> Tile() {
  return platform::GraphicsContext::CreateBitmap(kTile, kTile, platform::PixelFormat::kPremultipliedBGRA,
                                                 platform::ContextOrigin::kTopDown);
}

// Reserves once for all copies, since some traces repeat a command 10,000 times.
Bytes Repeated(const Bytes& command, int times) {
  Bytes out;
  out.reserve(command.size() * times);
  for (int i = 0; i < times; ++i) out.insert(out.end(), command.begin(), command.end());
  return out;
}

// Adds one per matching line, so a line counts once however often the phrase occurs in it.
size_t BudgetLines(const testing_support::LogCapture& log) {
  size_t lines = 0;
  for (const std::string& line : log.Lines()) lines += line.find("effect budget") != std::string::npos;
  return lines;
}

TEST_F(RxRenderTraceReplayTest, NestedLayersStayWithinTheReplaysBudgetAndDraw) {
  // Gives the layers asked for, the layers really opened and the log lines per replay. The first
  // case has bytes for 16 tile groups and a depth of 64, so the bytes run out first; the second
  // has 2^40 bytes but just 8 levels; the third keeps the default limits and gets its 3 layers.
  const struct {
    const char* name;
    RxEffectBudget::Limits limits;
    int layers;
    int made;
    size_t linesPerReplay;
  } cases[] = {
      // About 60 KB of trace.
      {"bytes", {16 * kTileLayer, 64}, 10000, 16, 1},
      {"depth", {uint64_t{1} << 40, 8}, 10000, 8, 1},
      {"within", {}, 3, 3, 0},
  };
  m_info.rect = RxIntRect(0, 0, kTile, kTile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<RxRenderTrace> trace =
        Parse(Concat({Repeated(BeginLayer(), c.layers), FillColored(kColor), Repeated(EndLayer(), c.layers)}));
    platform::RefPtr<platform::GraphicsContext> page = Tile();
    SmartPointer<LayerProbe> probe = LayerProbe::Create(page.get());
    const SmartPointer<RxEffectBudget>& budget = probe->GetEffectBudget();
    budget->SetLimits(c.limits);
    testing_support::LogCapture log;
    // A second replay on the same context shows that the first one gave everything back. The log
    // is shared by both, so its line count doubles.
    for (size_t replay = 1; replay <= 2; ++replay) {
      trace->ExecuteInRect(probe.get(), m_info, nullptr, false);
      // The fill is drawn once per replay even when most of the layers were refused; back() below
      // needs that entry.
      ASSERT_EQ(replay, probe->openLayers.size());
      EXPECT_EQ(c.made, probe->openLayers.back());
      // In the first case this is 16 * 262,144 = 4,194,304 bytes, exactly the limit.
      EXPECT_EQ(c.made * kTileLayer, budget->GetPeakBytes());
      EXPECT_LE(budget->GetPeakBytes(), c.limits.maxBytes);
      EXPECT_EQ(static_cast<uint32_t>(c.made), budget->GetPeakDepth());
      // The trace has an end for each begin, the refused ones included, and an end must not close
      // more than was opened. Bytes in use, state depth and open platform layers therefore come
      // back to 0, 1 and 0.
      EXPECT_EQ(0u, budget->GetUsedBytes());
      EXPECT_EQ(replay * c.linesPerReplay, BudgetLines(log));
      EXPECT_EQ(1u, probe->GetStateDepth());
      EXPECT_EQ(0, page->TransparencyLayerDepth());
      EXPECT_EQ((graphics_test::Bgra{0xC0, 0x80, 0x20, 0xFF}), graphics_test::PixelAt(*page, 30, 30));
    }
    ReleaseTrace(trace);
  }
}

TEST_F(RxRenderTraceReplayTest, RenderLayerContextsShareTheReplaysBudget) {
  SmartPointer<ProbeManager> manager(new ProbeManager);
  platform::RefPtr<platform::GraphicsContext> layerPage = Tile();
  manager->probe = LayerProbe::Create(layerPage.get());
  platform::RefPtr<platform::GraphicsContext> page = Tile();
  SmartPointer<LayerProbe> probe = LayerProbe::Create(page.get());
  // Bytes are no obstacle here, but the depth of 4 is: the trace opens 3 layers in the base
  // content and asks for 3 more inside the render layer.
  probe->GetEffectBudget()->SetLimits({uint64_t{1} << 40, 4});
  m_info.rect = RxIntRect(0, 0, kTile, kTile);
  SmartPointer<RxRenderTrace> trace = Parse(Concat({Repeated(BeginLayer(), 3), EnterLayer(kLayerId),
                                                    Repeated(BeginLayer(), 3), FillColored(kColor),
                                                    Repeated(EndLayer(), 3), LeaveLayer(), FillColored(kColor),
                                                    Repeated(EndLayer(), 3)}));
  testing_support::LogCapture log;
  trace->ExecuteInRect(probe.get(), m_info, manager, false);
  ReleaseTrace(trace);
  // Both contexts end up with the same budget object, which is what lets the base content's open
  // layers count against those of the render layer.
  EXPECT_EQ(probe->GetEffectBudget().get(), manager->probe->GetEffectBudget().get());
  // Three layers of the base content stay open while the layer's content is
  // drawn: one more fits.
  EXPECT_EQ((std::vector<int>{1}), manager->probe->openLayers);
  // Each probe counts the layers of its own page. By this fill the render layer's ends have run,
  // and the base page still has its three open.
  EXPECT_EQ((std::vector<int>{3}), probe->openLayers);
  EXPECT_EQ(4u, probe->GetEffectBudget()->GetPeakDepth());
  EXPECT_EQ(0u, probe->GetEffectBudget()->GetUsedBytes());
  EXPECT_EQ(1u, BudgetLines(log));
  EXPECT_EQ((graphics_test::Bgra{0xC0, 0x80, 0x20, 0xFF}), graphics_test::PixelAt(*layerPage, 30, 30));
}

TEST(RxRenderTraceSkip, SkipCommandsCountsAndStopsAtTheMatchingClose) {
  // Enter scroll node ... leave scroll node: nested render nodes do not close it.
  const Bytes bytes = Concat({EnterScroll(0), EnterNode(0, 0, 1, 1), LeaveNode(), EnterScroll(0), LeaveScroll(),
                              LeaveScroll(), Fill(1)});
  SmartPointer<RxRenderTrace> trace = TraceFrom(bytes);
  SmartPointer<Recorder> recorder(new Recorder);
  // Starts on the opening enter and has to stop on its matching leave, not past it. The inner
  // scroll pair nests, so the first leave of a scroll node doesn't end the walk. The opening
  // command is at position 0 and its leave at position 5, hence five steps.
  RxRenderTrace::CommandIterator it = trace->GetCommands().begin();
  EXPECT_EQ(5u, RxRenderTrace::SkipCommands(it, trace->GetCommands().end(), recorder.get(), nullptr));
  ASSERT_NE(trace->GetCommands().end(), it);
  EXPECT_EQ(62u, (*it)->GetType());
  EXPECT_EQ(26u, (*std::next(it))->GetType());
  // The commands passed over are brackets and none of them sets state, so nothing is handed to the
  // recorder.
  EXPECT_TRUE(recorder->calls.empty());
}

// Paint setters of culled nodes, and the commands that read them.
constexpr uint32_t kRed = 0xFFE02020u, kGreen = 0xFF20C040u, kBlue = 0xFF2040E0u;
Bytes FillColor(uint32_t argb) { return FrameRenderCommand(RenderCommandBody(36).Color(argb).U8(0)); }
Bytes StrokeColor(uint32_t argb) { return FrameRenderCommand(RenderCommandBody(41).Color(argb).U8(0)); }
Bytes StrokeThickness(float width) { return FrameRenderCommand(RenderCommandBody(43).F32(width)); }
Bytes StrokeStyle(uint8_t style) { return FrameRenderCommand(RenderCommandBody(42).U8(style)); }
Bytes Alpha(float alpha) { return FrameRenderCommand(RenderCommandBody(29).F32(alpha)); }
Bytes Composite(uint8_t op) { return FrameRenderCommand(RenderCommandBody(30).U8(op)); }
Bytes Antialias(bool on) { return FrameRenderCommand(RenderCommandBody(47).Bool(on)); }
// The list may be empty. One case below sends an empty list after {4, 2}, so the last dash setter
// has to win there too.
Bytes LineDash(std::initializer_list<float> lengths) {
  return FrameRenderCommand(RenderCommandBody(33).FloatList(lengths).F32(0.5f));
}
Bytes Shadow() {
  return FrameRenderCommand(RenderCommandBody(40).FloatSize(3, -4).F32(2).Color(0xC0000000u).U8(0).Bool(true));
}
Bytes ClearShadow() { return FrameRenderCommand(RenderCommandBody(9)); }
Bytes Layer(float opacity) { return FrameRenderCommand(RenderCommandBody(6).F32(opacity)); }
Bytes Clip(float x, float y, float w, float h) {
  return FrameRenderCommand(RenderCommandBody(11).FloatRect(x, y, w, h).U8(1));
}
Bytes Translate(float x, float y) { return FrameRenderCommand(RenderCommandBody(54).FloatPoint(x, y)); }
Bytes Rotate(float radians) { return FrameRenderCommand(RenderCommandBody(55).F32(radians)); }
// A height of 9.5 leaves an edge between two pixel rows at whole positions, so antialiasing has
// something to act on.
Bytes FillAt(float x, float y) { return FrameRenderCommand(RenderCommandBody(26).FloatRect(x, y, 14, 9.5f)); }
Bytes Line(int x0, int y0, int x1, int y1) {
  return FrameRenderCommand(RenderCommandBody(21).IntPoint(x0, y0).IntPoint(x1, y1));
}
// A node at (500, 500) lies outside both drawing rectangles used in these tests, 100 and 64 units
// wide, also when it is nested in one of their drawn nodes. Its content is thus reduced to its
// state commands.
Bytes Culled(const Bytes& content) { return Concat({EnterNode(500, 500, 10, 10), content, LeaveNode()}); }

// The context as it was before setters were held: every command reaches it.
class EveryCommandContext : public RxRenderContextCG {
 public:
  explicit EveryCommandContext(platform::GraphicsContext* page) : RxRenderContextCG(page) {}
  // Returning false turns holding back off. The drawing itself is that of RxRenderContextCG, so a
  // difference in pixels can be put down to the held setters.
  bool SettersReplaceTheirState() const override { return false; }

 private:
  ~EveryCommandContext() override = default;
};

// A recorder that lets the walk hold setters back.
class HoldingRecorder : public Recorder {
 public:
  bool SettersReplaceTheirState() const override { return true; }
};

// Of the setters that culled nodes run one after another, a context whose
// setters replace their state gets the last of each kind (the shadow's two
// setters counting as one kind), before whatever comes next from outside a
// culled node; other state commands go through at once, after the setters
// held before them. A context that does not say so gets every one.
TEST_F(RxRenderTraceReplayTest, CulledNodesHandOnlyTheLastSetterOfEachKind) {
  const Bytes trace = Concat({
      Culled(Concat({FillColor(kRed), StrokeThickness(2), ClearShadow()})),
      Culled(Concat({FillColor(kBlue), Save(), Alpha(0.5f), Restore(), Shadow()})),
      Culled(Concat({FillColor(kRed), Layer(0.5f), FillColor(kBlue)})),
      Fill(1),
      Culled(StrokeThickness(3)),
      EnterNode(0, 0, 50, 50), Culled(Alpha(0.25f)), LeaveNode(),
      Culled(Alpha(0.75f)),
  });
  const std::vector<std::string> all = Replay(trace);
  // A new recorder, so the second list doesn't carry on from the first.
  m_recorder = new HoldingRecorder;
  const std::vector<std::string> held = Replay(trace);
  EXPECT_EQ((Names{"BeginRender", "GCSetFillColor", "GCSetStrokeThickness", "GCClearShadow", "GCSetFillColor",
                   "GCSetShadow", "GCSetFillColor", "GCBeginTransparencyLayer", "GCSetFillColor", "fill 1",
                   "GCSetStrokeThickness", "GCEnterRenderNode", "GCSetAlpha", "GCLeaveRenderNode", "GCSetAlpha",
                   "EndRender"}),
            all);
  // The setters held before the layer go out in an order of their own.
  ASSERT_EQ(13u, held.size());
  Names beforeLayer(held.begin() + 1, held.begin() + 4);
  std::sort(beforeLayer.begin(), beforeLayer.end());
  // The clear of the shadow came first and the set after it, so GCSetShadow is the one that
  // remains.
  EXPECT_EQ((Names{"GCSetFillColor", "GCSetShadow", "GCSetStrokeThickness"}), beforeLayer);
  EXPECT_EQ("BeginRender", held.front());
  // A setter that is still waiting goes out before the fill, before the enter and the leave of a
  // drawn node, and before the end of the pass.
  EXPECT_EQ((Names{"GCBeginTransparencyLayer", "GCSetFillColor", "fill 1", "GCSetStrokeThickness",
                   "GCEnterRenderNode", "GCSetAlpha", "GCLeaveRenderNode", "GCSetAlpha", "EndRender"}),
            Names(held.begin() + 4, held.end()));
}

// Holding the setters of culled nodes back draws the same bytes as running
// every one, whatever comes after them: saves and restores around the
// culled nodes, layers opened and closed by culled nodes, clips and
// transforms in force, the shadow set and cleared in either order, culled
// nodes inside a drawn one, and every held kind read by a later drawing.
TEST_F(RxRenderTraceReplayTest, HeldSettersOfCulledNodesDrawTheSameBytes) {
  constexpr uint32_t kTeal = 0xFF10B0A0u, kPurple = 0xC08030F0u;
  // In the first case three colours are held and the last, kTeal, must colour the fill. In the
  // case of setters around a layer's end, green belongs before the end and teal after it, so the
  // two must not be merged into one.
  const struct {
    const char* name;
    Bytes trace;
  } cases[] = {
      {"rows of colours, then a fill",
       Concat({Culled(FillColor(kRed)), Culled(FillColor(kGreen)), Culled(FillColor(kTeal)), FillAt(4, 4)})},
      {"a restore after culled rows brings back the colour before its save",
       Concat({FillColor(kPurple), Save(), Culled(FillColor(kRed)), Culled(FillColor(kGreen)), FillAt(4, 4),
               Restore(), FillAt(20, 4)})},
      {"saved setters inside a culled row stay inside it",
       Concat({FillColor(kTeal), Culled(Concat({Save(), FillColor(kRed), Restore()})), FillAt(4, 4)})},
      {"a layer begun and ended by culled rows",
       Concat({Culled(FillColor(kRed)), Culled(Layer(0.5f)), Culled(FillColor(kGreen)), FillAt(4, 4),
               Culled(EndLayer()), FillAt(20, 4)})},
      {"setters before and after a layer's end",
       Concat({Layer(0.6f), Culled(Concat({FillColor(kGreen), EndLayer(), FillColor(kTeal)})), FillAt(4, 4)})},
      {"a clip and a transform in force",
       Concat({Clip(2, 2, 30, 20), Translate(3.5f, 2), Rotate(0.3f), Culled(FillColor(kRed)),
               Culled(Concat({Clip(0, 0, 1, 1), Translate(40, 40), FillColor(kTeal)})), FillAt(4, 4)})},
      {"shadow set, then cleared",
       Concat({Culled(Shadow()), Culled(ClearShadow()), Culled(FillColor(kTeal)), FillAt(8, 8)})},
      {"shadow cleared, then set",
       Concat({Culled(ClearShadow()), Culled(Shadow()), Culled(FillColor(kTeal)), FillAt(8, 8)})},
      {"culled nodes inside a drawn node, then its leave",
       Concat({EnterNode(6, 6, 40, 40), Culled(FillColor(kRed)), Culled(FillColor(kGreen)), LeaveNode(),
               FillAt(4, 4), EnterNode(0, 20, 40, 40), Culled(Alpha(0.3f)), FillAt(4, 4), LeaveNode()})},
      {"alpha, composite and antialiasing",
       Concat({FillColor(kPurple), FillAt(10, 10), Culled(Concat({Alpha(0.2f), Composite(2)})),
               Culled(Concat({Alpha(0.7f), Composite(10), Antialias(false)})), Translate(0.5f, 0.25f),
               FillAt(4, 4)})},
      {"stroke colour, width, style and dash read by a line",
       Concat({Culled(Concat({StrokeColor(kRed), StrokeThickness(1), StrokeStyle(2)})),
               Culled(Concat({StrokeColor(kTeal), StrokeThickness(3), StrokeStyle(3), LineDash({4, 2})})),
               Culled(LineDash({})), Line(2, 30, 60, 30), Line(10, 2, 10, 60)})},
  };
  m_info.rect = RxIntRect(0, 0, 64, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartPointer<RxRenderTrace> trace = Parse(c.trace);
    ASSERT_TRUE(trace);
    // Indexed by hold: 0 is the picture with every setter run, 1 the one with setters held back.
    std::vector<uint8_t> bytes[2];
    for (bool hold : {false, true}) {
      // A new bitmap and a new context for each pass, so neither starts from what the other left
      // behind.
      platform::RefPtr<platform::GraphicsContext> page = platform::GraphicsContext::CreateBitmap(
          64, 64, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
      ASSERT_TRUE(page);
      SmartPointer<RxRenderContextCG> context =
          hold ? RxRenderContextCG::Create(page.get())
               : SmartPointer<RxRenderContextCG>(new EveryCommandContext(page.get()));
      trace->ExecuteInRect(context.get(), m_info, nullptr, false);
      context->StopRender();
      // The state the trace left shows in one more fill.
      context->GCFillRect(RxFloatRect(40, 40, 20, 20));
      // The context is let go and the page flushed before the bitmap's bytes are copied.
      context = nullptr;
      page->Flush();
      bytes[hold].assign(page->BitmapData(), page->BitmapData() + page->BytesPerRow() * 64);
    }
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print thousands of byte values.
    EXPECT_TRUE(bytes[0] == bytes[1]);
    // Two blank pages would match as well, so at least one byte has to differ from zero.
    EXPECT_NE(std::count(bytes[1].begin(), bytes[1].end(), 0), static_cast<std::ptrdiff_t>(bytes[1].size()));
    ReleaseTrace(trace);
  }
}

}  // namespace replay

// Received data arrives in blocks of any size: commands whole in one block
// and commands across blocks (with every length form) parse alike, and the
// stream is left just after the end marker.
TEST(RxRenderTraceTest, TraceReadsTheSameCommandsWhateverBlocksItArrivesIn) {
  using testing_support::FrameRenderCommand;
  using testing_support::RenderCommandBody;
  // The count 3 is followed by three 16-bit values and three floats, then by six more floats. The
  // later command of the same type has a count of 2 and lacks those six, so both shapes are
  // parsed.
  RenderCommandBody text(58);
  text.U32(77).FloatPoint(8, 15).I32(3).U16(40).U16(41).U16(42).F32(7).F32(7).F32(7);
  for (int i = 0; i < 6; ++i) text.F32(1);
  std::vector<uint8_t> bytes;
  // Texts of 300 and 70,000 characters push the body length past one byte's range and then past 16
  // bits, so longer length forms stand between short commands.
  for (const RenderCommandBody& body :
       {RenderCommandBody(26).FloatRect(1, 2, 3, 4), text, RenderCommandBody(4), RenderCommandBody(67).Text(std::string(300, 'm')),
        RenderCommandBody(36).Color(0xFF202020).U8(0), RenderCommandBody(5),
        RenderCommandBody(67).Text(std::string(70000, 'l')), RenderCommandBody(2).IntRect(0, 0, 9, 9).Bool(true),
        RenderCommandBody(58).U32(77).FloatPoint(0, 0).I32(2).U16(1).U16(2).F32(1).F32(1), RenderCommandBody(3)}) {
    const std::vector<uint8_t> framed = FrameRenderCommand(body);
    bytes.insert(bytes.end(), framed.begin(), framed.end());
  }
  // The end marker, then bytes that belong to whatever follows the trace.
  bytes.insert(bytes.end(), {0, 1, 4});

  struct Read {
    std::vector<uint32_t> types;
    std::vector<std::string> calls;
    std::vector<int> counts;
    uint32_t left = 0;
  };
  // Cuts the same bytes into blocks of the given size, parses them and runs the commands, so that
  // two ways of cutting can be compared field by field.
  auto read = [&](size_t blockSize) {
    BlockStream stream;
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
      BlockStream piece;
      // The last piece takes what remains, so a block size that doesn't divide the total still
      // covers all the bytes.
      piece.PushBack(bytes.data() + at, static_cast<uint32_t>(std::min(blockSize, bytes.size() - at)));
      stream.PushBack(&piece);
    }
    BlockStream::Iterator it = stream.GetIterator();
    SmartPointer<RxRenderTrace> trace = RxRenderTrace::CreateFromStream(it);
    Read result;
    result.types = TypesOf(*trace);
    result.left = it.GetRemainSize();
    SmartPointer<RecordingRenderContext> context(new RecordingRenderContext);
    testing_support::LogCapture log;
    for (const auto& command : trace->GetCommands()) {
      // Runs each command directly instead of replaying the trace, so no culling or held setters
      // stand between the parse and the calls compared.
      static_cast<const RxRenderCommandRemote*>(command.get())->Execute(context.get());
    }
    for (const auto& call : context->calls) {
      result.calls.push_back(call.name);
      result.counts.push_back(call.count);
    }
    return result;
  };
  // The parse from a single block is the yardstick. Its types and its remainder are checked on
  // their own first, so the split parses are not measured against a wrong result.
  const Read whole = read(bytes.size());
  ASSERT_EQ((std::vector<uint32_t>{26, 58, 4, 67, 36, 5, 67, 2, 58, 3}), whole.types);
  EXPECT_EQ(2u, whole.left);
  // Blocks of 1 byte break up each field longer than that, while 65536 puts its one cut inside the
  // 70,000-character text and leaves the small commands whole.
  for (size_t blockSize : {1, 2, 3, 7, 64, 301, 4096, 65536}) {
    SCOPED_TRACE(blockSize);
    const Read split = read(blockSize);
    EXPECT_EQ(whole.types, split.types);
    EXPECT_EQ(whole.calls, split.calls);
    EXPECT_EQ(whole.counts, split.counts);
    EXPECT_EQ(whole.left, split.left);
  }
}

// Commands live in the memory of the parse that made them, except the shared
// field-less ones, which live as long as the process; commands a patch
// brought outlive the patch.
TEST(RxRenderTraceTest, CommandsLiveInTheirParseMemoryAndOutliveThePatch) {
  std::vector<uint8_t> bytes;
  EnterNode(bytes, RxIntRect(0, 0, 100, 100));
  LeaveNode(bytes);
  SmartPointer<RxRenderTrace> trace = TraceFrom(bytes);
  ASSERT_EQ(2u, trace->GetCommands().size());
  // The enter command carries a rect and a flag, so it is made in the memory of this parse. The
  // leave has no fields and is the shared one.
  EXPECT_TRUE(RxRenderCommandArena::IsFromChunk(trace->GetCommands().front().get()));
  EXPECT_FALSE(RxRenderCommandArena::IsFromChunk(trace->GetCommands().back().get()));

  // Index 1, count 0: inserts the new node between the existing enter and leave.
  std::vector<uint8_t> patch = HexBytes("01000000 00000000");
  EnterNode(patch, RxIntRect(10, 10, 20, 20), true);
  LeaveNode(patch);
  patch.push_back(0);
  const std::vector<uint8_t> close = HexBytes(kClose);
  patch.insert(patch.end(), close.begin(), close.end());
  // The patch is a temporary and is let go after this statement, while the trace goes on using the
  // commands it brought.
  ASSERT_TRUE(trace->Patch(PatchFrom(patch)));
  // Parses and drops another trace, so memory given back too early has a chance to be used again
  // before the hit test reads the patched node.
  SmartPointer<RxRenderTrace> other = TraceFrom(bytes);
  other = nullptr;

  RxRenderTrace::HitTestResult result;
  // The outer node doesn't listen for touch, so both the rect and the flag have to come from the
  // fields of the patched node.
  ASSERT_TRUE(trace->HitTest(RxIntPoint(15, 15), result));
  EXPECT_EQ(RxIntRect(10, 10, 20, 20), result.rect);
  EXPECT_TRUE(result.listensForTouch);
}

}  // namespace
}  // namespace quorvex
