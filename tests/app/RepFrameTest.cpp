// The frame: attributes and their notices, every frame package both ways
// from hand-written bytes, the frame tree with re-parenting and subtree
// deletion, the registry and its deleted set, script requests both ways,
// the viewport prediction and the rendering core's hooks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "base/net/HostAddr.h"
#include "base/system/FileSystem.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/replay/RxRenderContextCG.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using namespace view_test;
using testing_support::FakeRepContext;
using Sent = FakeRepContext::Sent;

// The fixture keeps SetUp in two stages: the base fixture first, then a remote view that must
// exist before a test builds frames. Tests drive a frame with Deliver, SetRemoteAttribute or
// direct calls, then compare the callback log and the sent packages with exact lists, so an extra
// notice fails as surely as a missing one.
class FrameTest : public ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(MakeRemoteView());
    // Making the view may log calls of its own. Clearing here lets a test compare the whole log
    // with its own frames' calls.
    m_log.Clear();
  }
  // The last package the device sent, as hex.
  std::string LastPackage() const {
    std::vector<std::string> packages = SentPackages();
    return packages.empty() ? std::string() : packages.back();
  }
  // Keeps the order of GetChildren, because the tree tests check sibling order as well as
  // membership.
  std::vector<uint32_t> ChildIds(const SmartPointer<RepFrame>& frame) {
    std::vector<uint32_t> ids;
    for (const SmartPointer<RepFrame>& child : frame->GetChildren()) ids.push_back(child->GetObjectId());
    return ids;
  }
};

// ---------------------------------------------------------------- attributes

TEST_F(FrameTest, PresetAttributesAreStoredWithoutNoticesBeforeCreation) {
  SmartPointer<RepFrame> frame = MakeFrame(
      1001, 0,
      {{6, PackValue(1)}, {7, PackValue(42)}, {12, PackValue(3)}, {10, PackValue(2.0)}, {11, PackValue(0)},
       {8, PackValue(2)}});
  ASSERT_TRUE(frame);
  // The exact list is the point: six preset values went in, and none of them shows up as an OnSet
  // call.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnNewFrame(1001)", "OnCreateFrame(1001)"}));
  EXPECT_TRUE(frame->IsHidden());
  EXPECT_EQ(frame->GetCanvasId(), 42u);
  EXPECT_EQ(frame->GetZIndex(), 3);
  // Zoom travels as a double (2.0) and is read back as a float.
  EXPECT_EQ(frame->GetZoomScale(), 2.0f);
  EXPECT_FALSE(frame->IsTransparent());
  EXPECT_EQ(frame->GetVerticalScrollbarMode(), 2);
  EXPECT_EQ(frame->GetView(), m_view);
  EXPECT_EQ(RepFrame::GetFrameByObject(nullptr, 1001), frame);
}

TEST_F(FrameTest, PackagesThatCameBeforeTheFrameAreReportedAfterItsCreation) {
  // Announces the object without building a RepFrame, so the rectangle package delivered next has
  // no frame to go to yet.
  ASSERT_TRUE(m_context->Announce(1009, PackValue("frame"), {{0, PackValue(0)}, {2, PackValue(500)}}));
  Deliver(1009, Kind(15) + Rect(1, 2, 3, 4));
  SmartPointer<RepFrame> frame = RepFrame::NewFromRemote(m_context->FindObject(1009));
  ASSERT_TRUE(frame);
  // MakeFrame was bypassed here, so the test adds the frame to the fixture's list itself.
  m_frames.push_back(frame);
  // Waits instead of reading the log at once, since the held package need not have been reported
  // by the time NewFromRemote returns.
  ASSERT_TRUE(m_log.WaitForCall("OnSetFrameRect(1009|1,2,3,4)"));
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnNewFrame(1009)", "OnCreateFrame(1009)",
                                                    "OnSetFrameRect(1009|1,2,3,4)"}));
}

TEST_F(FrameTest, AttributeNoticesFollowTheirRules) {
  // These starting values matter to the table below: z-index 3, vertical scrollbar 1, horizontal
  // scrollbar 2, hidden 0, canvas 5, zoom 1.0 and transparent 1. Each row changes the state that
  // the next row starts from.
  SmartPointer<RepFrame> frame = MakeFrame(1002, 0, {{12, PackValue(3)}, {8, PackValue(1)}, {9, PackValue(2)},
                                                     {6, PackValue(0)}, {7, PackValue(5)}, {10, PackValue(1.0)},
                                                     {11, PackValue(1)}});
  ASSERT_TRUE(frame);
  struct Row {
    int32_t key;
    PackValue value;
    // Z-index and scrollbar modes are reported only when the value read differs from the stored
    // one. Hidden, canvas id, zoom and transparency are reported even when it reads the same, as
    // with canvas 5 sent again as 5LL. A scrollbar notice carries both modes, horizontal first:
    // setting key 8 to 7 gives 2|7, then setting key 9 to 0 gives 0|7.
    std::string call;  // empty: no notice
  };
  // The object drops a value equal to the stored one, so "the same value"
  // comes in another encoding that reads the same.
  const std::vector<Row> rows = {
      {12, PackValue(3LL), ""},
      {12, PackValue(4), "OnSetZIndex(1002|4)"},
      {8, PackValue(1.0), ""},
      {8, PackValue(7), "OnSetScrollbarMode(1002|2|7)"},
      {9, PackValue(2LL), ""},
      {9, PackValue(0), "OnSetScrollbarMode(1002|0|7)"},
      {6, PackValue(0LL), "OnSetHidden(1002|0)"},
      {6, PackValue(1.0), "OnSetHidden(1002|1)"},
      {7, PackValue(5LL), "OnSetCanvasId(1002|5)"},
      {10, PackValue(1), "OnSetZoomScale(1002|1)"},
      {10, PackValue(3), "OnSetZoomScale(1002|3)"},
      {11, PackValue(1LL), "OnSetTransparent(1002|1)"},
      {11, PackValue("x"), "OnSetTransparent(1002|0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Clearing per row ties each notice to the row that caused it.
    m_log.Clear();
    ASSERT_TRUE(m_context->SetRemoteAttribute(1002, row.key, row.value));
    std::vector<std::string> expected;
    if (!row.call.empty()) expected.push_back(row.call);
    EXPECT_EQ(m_log.Calls(), expected);
  }
}

// ---------------------------------------------------------------- packages

TEST_F(FrameTest, EveryServerPackageIsStoredAndReported) {
  // The preset z-index of 9 comes back in the notices for kind 11, whose package carries no
  // z-index itself.
  SmartPointer<RepFrame> frame = MakeFrame(1003, 0, {{12, PackValue(9)}});
  ASSERT_TRUE(frame);
  // The identity's blob is one 0 byte; a translation by (5, 6) is 1, three
  // reserved bytes, then 16 doubles row by row.
  std::string translate = "01 00 00 00 ";
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      double value = row == column ? 1.0 : 0.0;
      // The offsets sit in the last row of the matrix, x in column 0 and y in column 1. That is
      // why the check at the end reads m[3][1] and expects 6.
      if (row == 3 && column == 0) value = 5;
      if (row == 3 && column == 1) value = 6;
      translate += LE(value);
    }
  }
  struct Row {
    int kind;
    std::string fields;
    // An empty list means the package is accepted without a notice, which holds for kinds 8, 9 and
    // 10 and also for the kinds 20 and -1. For kind 3, the number among the strings is skipped,
    // giving a;b;c;, and a value that is no list gives an empty one.
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {0, "", {"OnFlushContent(1003)"}},
      {1, LE<uint32_t>(12), {"OnReportFindInPageMatchCount(1003|12)"}},
      {2, LE<uint32_t>(3) + Rect(1, 2, 3, 4), {"OnReportFindInPageSelection(1003|3|1,2,3,4)"}},
      {3, Array(4, Str("a") + Str("b") + Str("c") + I32(1)), {"OnSaveFormData(1003|[a;b;c;])"}},
      {3, Str("not a list"), {"OnSaveFormData(1003|[])"}},
      {4, Str("http://f/"), {"OnDownload(http://f/)"}},
      {5, Rect(10, 20, 300, 400), {"OnSetClientViewport(1003|10,20,300,400)"}},
      {6, Rect(0, 0, 600, 800) + Point(7, 8), {"OnSetBothViewport(1003|0,0,600,800|7,8)"}},
      {7, Point(11, 12), {"OnSetServerViewportOrigin(1003|11,12)"}},
      {8, "", {}},
      {9, "", {}},
      {10, "", {}},
      {12, Size(1000, 2000), {"OnSetContentSize(1003|1000x2000)"}},
      {13, "", {"OnRefillAutocomplete(1003)"}},
      {14, Rect(1, 1, 500, 700), {"OnSetServerViewportRect(1003|1,1,500,700)"}},
      {15, Rect(5, 5, 50, 60), {"OnSetFrameRect(1003|5,5,50,60)"}},
      {11, "09 " + LE<uint32_t>(77) + Rect(1, 2, 100, 100), {"OnSetFrameRect(1003|5,5,50,60)", "OnSetZIndex(1003|9)"}},
      {11, "20 " + LE<int16_t>(2), {"OnSetFrameRect(1003|5,5,50,60)", "OnSetZIndex(1003|9)"}},
      {16, Blob(132, translate), {"OnSetTransform(1003|1|5|6)"}},
      {20, "", {}},
      {-1, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    m_log.Clear();
    Deliver(1003, Kind(row.kind) + row.fields);
    // The log is read straight after Deliver, so these kinds must be reported before Deliver
    // returns. A kind handed to the main thread, such as 17, could not be tested this way.
    EXPECT_EQ(m_log.Calls(), row.calls);
  }
  // Kind 6 moved the client viewport's origin and kept its size; kind 14
  // then replaced the server viewport whole, after kind 7 moved its origin.
  EXPECT_EQ(frame->GetClientViewport(), RxIntRect(7, 8, 300, 400));
  EXPECT_EQ(frame->GetServerViewport(), RxIntRect(1, 1, 500, 700));
  EXPECT_EQ(frame->GetContentSize(), RxIntSize(1000, 2000));
  EXPECT_EQ(frame->GetFrameRect(), RxIntRect(5, 5, 50, 60));
  // The placement kept its layer id and rectangle and took the second
  // record's separation level.
  EXPECT_EQ(frame->GetRxRenderLayerId(), 77u);
  EXPECT_TRUE(frame->IsInSeparatedRenderLayer());
  // The frame's origin less the layer rectangle's origin: (5, 5) - (1, 2) = (4, 3).
  EXPECT_EQ(frame->GetPositionBasedOnRenderLayer(), RxIntPoint(4, 3));
  EXPECT_EQ(frame->GetTransform().m[3][1], 6.0);
}

TEST_F(FrameTest, CutShortPackagesChangeNothing) {
  SmartPointer<RepFrame> frame = MakeFrame(1004, 0);
  ASSERT_TRUE(frame);
  m_log.Clear();
  testing_support::LogCapture log;
  // Each package ends inside a field or before one. Kind 1 has two of its four bytes, kind 6 has
  // the rectangle but no point, kind 11 promises a layer id and brings one byte of it, kind 18 has
  // four of the id's eight bytes, and kind 17 one of four.
  for (const std::string& bytes : {Kind(1) + "01 02 ", Kind(6) + Rect(1, 1, 1, 1), Kind(11) + "01 02 ",
                                   Kind(18) + "01 00 00 00 ", Kind(17) + "01 "}) {
    Deliver(1004, bytes);
  }
  EXPECT_EQ(m_log.Count(), 0u);
  // Kind 6 did bring a complete rectangle. It must not be stored on its own, so the package has to
  // be read to its end before anything changes.
  EXPECT_EQ(frame->GetServerViewport(), RxIntRect());
  EXPECT_FALSE(frame->GetRenderLayerInfo());
  size_t dropped = 0;
  // The comparison yields 0 or 1, so this counts matching lines, one for each of the five
  // packages.
  for (const std::string& line : log.Lines()) dropped += line.find("RepFrame dropped a truncated package") != std::string::npos;
  EXPECT_EQ(dropped, 5u);
  // The broken script request of kind 18 gets no answer either, as its id could not be read.
  EXPECT_EQ(SentPackages().size(), 0u);
}

TEST_F(FrameTest, DeviceOperationsSendOnlyChanges) {
  SmartPointer<RepFrame> frame = MakeFrame(1005, 0);
  ASSERT_TRUE(frame);
  struct Row {
    const char* name;
    std::function<void()> call;
    // The first byte is the package kind in hex, the same numbers the server's packages use: 0F is
    // 15, the frame rectangle, and 0D is 13, the refill.
    std::string bytes;  // empty: nothing sent
  };
  const std::vector<Row> rows = {
      {"frame rect", [&] { frame->SetFrameRect(RxIntRect(1, 2, 3, 4)); }, "0F " + Rect(1, 2, 3, 4)},
      {"frame rect again", [&] { frame->SetFrameRect(RxIntRect(1, 2, 3, 4)); }, ""},
      {"client viewport", [&] { frame->SetClientViewport(RxIntRect(0, 5, 10, 10)); }, "05 " + Rect(0, 5, 10, 10)},
      {"client viewport again", [&] { frame->SetClientViewport(RxIntRect(0, 5, 10, 10)); }, ""},
      {"server origin", [&] { frame->SetServerViewportOrigin(RxIntPoint(3, 4)); }, "07 " + Point(3, 4)},
      {"server origin again", [&] { frame->SetServerViewportOrigin(RxIntPoint(3, 4)); }, ""},
      {"download", [&] { frame->Download("http://d/"); }, "04 " + Str("http://d/")},
      {"refill", [&] { frame->RefillAutocomplete(); }, "0D "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counting before each call lets a repeated setter be checked for sending nothing, whatever
    // earlier rows sent.
    const size_t before = SentPackages().size();
    row.call();
    std::vector<std::string> sent = SentPackages();
    if (row.bytes.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), row.bytes);
    }
  }
  frame->SetZoomScale(1.5f);
  // Zoom goes out as an attribute of the object, stored as a double, and not as a frame package.
  EXPECT_EQ(frame->GetRepObject()->GetAttribute(RepFrame::kAttrZoomScale), PackValue(1.5));
  EXPECT_EQ(frame->GetZoomScale(), 1.5f);
  // The device made this change itself, so the callback is not told about it.
  EXPECT_EQ(m_log.CountOf("OnSetZoomScale(1005|1.5)"), 0u);
}

// ---------------------------------------------------------------- tree

TEST_F(FrameTest, FrameWithoutItsParentStaysUnattached) {
  // No object 4242 was announced, so the parent lookup finds nothing. The frame is still returned,
  // but with no parent and no callback, which is why the log stays empty.
  SmartPointer<RepFrame> orphan = MakeFrame(1010, 4242);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->GetParent());
  EXPECT_FALSE(orphan->GetCallback());
  EXPECT_TRUE(m_log.Calls().empty());
  // Not a frame: no frame.
  ASSERT_TRUE(m_context->Announce(1011, PackValue("view")));
  EXPECT_FALSE(RepFrame::NewFromRemote(m_context->FindObject(1011)));
}

TEST_F(FrameTest, DeletingAMiddleFrameMovesItsChildrenUp) {
  SmartPointer<RepFrame> top = MakeFrame(1020, 0);
  SmartPointer<RepFrame> middle = MakeFrame(1021, 1020);
  SmartPointer<RepFrame> first = MakeFrame(1022, 1021);
  SmartPointer<RepFrame> second = MakeFrame(1023, 1021);
  // A sibling of the middle frame, there to show where the moved children land among the top
  // frame's existing ones.
  SmartPointer<RepFrame> other = MakeFrame(1024, 1020);
  ASSERT_TRUE(top && middle && first && second && other);
  EXPECT_EQ(ChildIds(middle), (std::vector<uint32_t>{1022, 1023}));
  m_log.Clear();
  const size_t before = SentPackages().size();
  // The server deletes the middle frame; the deletion moves to this thread.
  ASSERT_TRUE(m_context->DeleteRemote(1021));
  // Waits for the last expected notice, so that the whole sequence has run before the log is
  // compared.
  ASSERT_TRUE(RunMainUntilCall("OnSetParentFrameId(1023|1020)"));
  // The deletion is reported before the children move, and the children move in their old order.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnDeleteFrame(1021)", "OnSetParentFrameId(1022|1020)",
                                                    "OnSetParentFrameId(1023|1020)"}));
  EXPECT_EQ(first->GetParent(), top);
  EXPECT_EQ(second->GetParent(), top);
  // Moved children are appended after those already there: 1024 was a child of the top frame
  // first, then 1022 and 1023 join it.
  EXPECT_EQ(ChildIds(top), (std::vector<uint32_t>{1024, 1022, 1023}));
  const std::string toTop = "11 " + LE<uint32_t>(1020);
  // One package of kind 17 (hex 11) for each moved child, naming its new parent. The deletion
  // itself sends nothing, as it came from the server.
  EXPECT_EQ(SentPackages(before), (std::vector<std::string>{toTop, toTop}));
  // The id leaves the registry but stays in the deleted set, so a late call can be told apart from
  // one for an id that was never known.
  EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, 1021));
  EXPECT_FALSE(RepFrame::GetFrameByObject(nullptr, 1021));
}

TEST_F(FrameTest, DeletingATopFrameDeletesItsSubtreeDepthFirst) {
  // The view's main frame id is set before the frame exists, and the view then picks the frame up
  // when it is made.
  ASSERT_TRUE(m_context->SetRemoteAttribute(kViewId, RepView::kAttrMainFrame, PackValue(1030)));
  SmartPointer<RepFrame> top = MakeFrame(1030, 0);
  ASSERT_TRUE(MakeFrame(1031, 1030));
  ASSERT_TRUE(MakeFrame(1032, 1031));
  ASSERT_TRUE(MakeFrame(1033, 1030));
  EXPECT_EQ(m_view->GetMainFrame(), top);
  m_log.Clear();
  top->DeleteRepFrame();
  // A parent comes before its children, and a child's whole subtree before the next sibling: 1032,
  // under 1031, goes before 1033. With no parent above it, the top frame has nowhere to move its
  // children, unlike the middle frame in the test before.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnDeleteFrame(1030)", "OnDeleteFrame(1031)",
                                                    "OnDeleteFrame(1032)", "OnDeleteFrame(1033)"}));
  for (uint32_t id : {1030u, 1031u, 1032u, 1033u}) EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, id)) << id;
  // The view forgot its main frame; a deleted frame no longer moves.
  ASSERT_TRUE(MakeFrame(1034, 0));
  const size_t before = SentPackages().size();
  top->SetParentId(1034);
  EXPECT_EQ(SentPackages().size(), before);
}

TEST_F(FrameTest, ADeepChainIsDeletedWithoutRecursionInOrder) {
  // Each frame under the one before: a recursive walk would need a stack
  // frame per level.
  constexpr uint32_t kFirst = 100000;
  constexpr uint32_t kDepth = 12000;
  ASSERT_TRUE(m_context->SetRemoteAttribute(kViewId, RepView::kAttrMainFrame, PackValue(int32_t{kFirst})));
  SmartPointer<RepFrame> top = MakeFrame(kFirst, 0);
  ASSERT_TRUE(top);
  // MakeFrame appends to m_frames, so index k holds id 100000 + k. Index kDepth - 2 is therefore
  // 111998, whose only child is 111999, the last of the chain.
  for (uint32_t id = kFirst + 1; id < kFirst + kDepth; ++id) ASSERT_TRUE(MakeFrame(id, id - 1)) << id;
  EXPECT_EQ(ChildIds(m_frames[kDepth - 2]), std::vector<uint32_t>{kFirst + kDepth - 1});
  m_log.Clear();
  top->DeleteRepFrame();
  const std::vector<std::string> calls = m_log.Calls();
  // Stops the test on a wrong count, because front and back below must not be called on an empty
  // list.
  ASSERT_EQ(calls.size(), kDepth);
  EXPECT_EQ(calls.front(), "OnDeleteFrame(" + std::to_string(kFirst) + ")");
  EXPECT_EQ(calls.back(), "OnDeleteFrame(" + std::to_string(kFirst + kDepth - 1) + ")");
  for (uint32_t id : {kFirst, kFirst + kDepth / 2, kFirst + kDepth - 1}) {
    EXPECT_FALSE(RepFrame::GetFrameByObject(nullptr, id)) << id;
    // m_frames still holds references, so deleted frames can be inspected. Parent and child links
    // must be cut at the top, middle and bottom of the chain.
    EXPECT_FALSE(m_frames[id - kFirst]->GetParent()) << id;
    EXPECT_TRUE(m_frames[id - kFirst]->GetChildren().empty()) << id;
  }
  EXPECT_FALSE(m_view->GetMainFrame());
}

TEST_F(FrameTest, ParentChangesBothWays) {
  SmartPointer<RepFrame> a = MakeFrame(1040, 0);
  SmartPointer<RepFrame> b = MakeFrame(1041, 0);
  SmartPointer<RepFrame> child = MakeFrame(1042, 1040);
  ASSERT_TRUE(a && b && child);
  m_log.Clear();
  // The server's change arrives on this thread; no package goes back.
  const size_t before = SentPackages().size();
  Deliver(1042, Kind(17) + LE<uint32_t>(1041));
  // Kind 17 is applied on the main loop, so the loop has to run before the tree can be checked.
  ASSERT_TRUE(RunMainUntilCall("OnSetParentFrameId(1042|1041)"));
  EXPECT_EQ(child->GetParent(), b);
  EXPECT_TRUE(ChildIds(a).empty());
  // Sending the server's own change back to it would be an echo; only a move started by the device
  // is announced.
  EXPECT_EQ(SentPackages().size(), before);
  // The device's change tells the server; the same parent again does not.
  child->SetParentId(1040);
  child->SetParentId(1040);
  // Two calls, one package: the second finds 1040 already set as the parent.
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{"11 " + LE<uint32_t>(1040)});
  EXPECT_EQ(ChildIds(a), std::vector<uint32_t>{1042});
}

TEST_F(FrameTest, AMoveUnderTheFramesOwnSubtreeIsRefused) {
  SmartPointer<RepFrame> top = MakeFrame(1045, 0);
  SmartPointer<RepFrame> middle = MakeFrame(1046, 1045);
  SmartPointer<RepFrame> bottom = MakeFrame(1047, 1046);
  ASSERT_TRUE(top && middle && bottom);
  m_log.Clear();
  const size_t before = SentPackages().size();
  testing_support::LogCapture log;
  // The server's move arrives on this thread.
  Deliver(1046, Kind(17) + LE<uint32_t>(1047));
  // A refused move makes no callback to wait for, so the loop is run until nothing is left in it.
  platform::RunLoop::Main().RunUntilIdle();
  // The device's, under a grandchild and under itself.
  top->SetParentId(1047);
  middle->SetParentId(1046);
  // One line for each refusal: the server's move and the two made on the device.
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_TRUE(m_log.Calls().empty());
  EXPECT_EQ(SentPackages().size(), before);
  EXPECT_FALSE(top->GetParent());
  EXPECT_EQ(middle->GetParent(), top);
  EXPECT_EQ(ChildIds(middle), std::vector<uint32_t>{1047});
}

TEST(FrameRegistryTest, DeletedSetEmptiesPastItsLimit) {
  // The registry is static and may still hold ids from earlier tests in this process, so the test
  // uses ids far above theirs and does not assume the deleted set starts empty.
  constexpr uint32_t kBase = 3'000'000;
  // Fill until the set empties once: then it holds just the id added last.
  uint32_t next = kBase;
  // Because the starting size is unknown, the moment of emptying is too. Twice the limit is enough
  // to reach it from any fill within the limit.
  for (; next < kBase + 2 * RepFrame::kMaxDeletedIds + 10; ++next) {
    RepFrame::UnmapObjectToFrame(nullptr, next);
    // When kBase is no longer known, the set has just been emptied and holds only next.
    if (next > kBase && !RepFrame::IsFrameDeleted(nullptr, kBase)) break;
  }
  // Also catches a loop that ran out without a break: then next - 1 would be the id just added,
  // and still known.
  ASSERT_FALSE(RepFrame::IsFrameDeleted(nullptr, next - 1));
  const uint32_t first = next;
  for (uint32_t i = 1; i <= RepFrame::kMaxDeletedIds; ++i) RepFrame::UnmapObjectToFrame(nullptr, first + i);
  // 4097 ids now; all known.
  EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, first));
  EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, first + RepFrame::kMaxDeletedIds));
  const uint32_t last = first + RepFrame::kMaxDeletedIds + 1;
  // The set already holds 4097 ids, more than the limit of 4096, so this addition empties it first
  // and then stores its own id. The set can thus stand one above the limit, and the newest id is
  // kept.
  RepFrame::UnmapObjectToFrame(nullptr, last);
  EXPECT_FALSE(RepFrame::IsFrameDeleted(nullptr, first));
  EXPECT_TRUE(RepFrame::IsFrameDeleted(nullptr, last));
  // Mapping an id takes it out of the set.
  RepFrame::MapObjectToFrame(nullptr, last, nullptr);
  EXPECT_FALSE(RepFrame::IsFrameDeleted(nullptr, last));
  // Leaves the id unmapped again, as the registry outlives this test.
  RepFrame::UnmapObjectToFrame(nullptr, last);
}

// ---------------------------------------------------------------- script requests

int64_t RequestIdOf(const std::vector<uint8_t>& package) {
  // A script package is the kind byte, eight bytes of id, then the text. The copy starts at offset
  // 1, where the id is not aligned. Zero is returned for a package too short to hold an id.
  int64_t id = 0;
  if (package.size() >= 9) std::memcpy(&id, package.data() + 1, 8);
  return id;
}

TEST_F(FrameTest, DeviceScriptRequestGetsItsAnswer) {
  SmartPointer<RepFrame> frame = MakeFrame(1050, 0);
  ASSERT_TRUE(frame);
  const size_t before = SentCount();
  // ExecuteJavaScriptWithReturn blocks the test's thread until the answer comes, so a second
  // thread has to play the server.
  std::thread server([&] {
    ASSERT_TRUE(m_context->WaitForSent(before + 1));
    const std::vector<uint8_t> request = m_context->SentEvents()[before].bytes;
    ASSERT_EQ(request[0], 18);
    const int64_t id = RequestIdOf(request);
    EXPECT_NE(id, 0);
    EXPECT_EQ(Hex(request), "12 " + LE(id) + Str("1+1"));
    // A stray answer first: dropped.
    Deliver(1050, Kind(19) + LE<int64_t>(id + 1000) + Str("stray"));
    Deliver(1050, Kind(19) + LE(id) + Str("2"));
  });
  // The long time-out only limits the damage if the server thread gives up early; the answer
  // normally ends the wait.
  EXPECT_EQ(frame->ExecuteJavaScriptWithReturn("1+1", 60000), "2");
  server.join();
  EXPECT_EQ(frame->GetPendingScriptRequestCountForTesting(), 0u);
}

TEST_F(FrameTest, TimedOutRequestAnswersEmptyAndDropsTheLateAnswer) {
  SmartPointer<RepFrame> frame = MakeFrame(1051, 0);
  ASSERT_TRUE(frame);
  const size_t before = SentCount();
  // Nobody answers, so the wait runs out and the caller gets an empty string, though the request
  // did go out.
  EXPECT_EQ(frame->ExecuteJavaScriptWithReturn("slow()", 1), "");
  ASSERT_EQ(SentCount(), before + 1);
  const int64_t id = RequestIdOf(m_context->SentEvents()[before].bytes);
  Deliver(1051, Kind(19) + LE(id) + Str("late"));
  // Neither the time-out nor the late answer may leave an entry behind.
  EXPECT_EQ(frame->GetPendingScriptRequestCountForTesting(), 0u);
  // A second request gets another id.
  EXPECT_EQ(frame->ExecuteJavaScriptWithReturn("again()", 1), "");
  // A reused id would let the late answer to slow() be taken as the result of again().
  EXPECT_NE(RequestIdOf(m_context->SentEvents().back().bytes), id);
}

TEST_F(FrameTest, RequestsThatCouldNeverBeAnsweredEndAtOnce) {
  SmartPointer<RepFrame> frame = MakeFrame(1052, 0);
  ASSERT_TRUE(frame);
  const size_t before = SentCount();
  testing_support::LogCapture log;
  // No time-out on the main thread: refused.
  EXPECT_EQ(frame->ExecuteJavaScriptWithReturn("x", 0), "");
  // On the socket thread, which would have to deliver the answer.
  std::string onSocket = "unset";
  ASSERT_TRUE(m_context->RunOnSocketThread([&] { onSocket = frame->ExecuteJavaScriptWithReturn("x", 0); }));
  EXPECT_EQ(onSocket, "");
  // Both refusals come before anything is sent, so the server has no useless script to run.
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(log.Lines().size(), 2u);
  // A deleted frame's waiting request ends with the deletion.
  std::thread waiter([&] { EXPECT_EQ(frame->ExecuteJavaScriptWithReturn("x", 0), ""); });
  // The frame must not be deleted before the request is out, or the test would miss the case of a
  // request already under way.
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  frame->DeleteRepFrame();
  waiter.join();
}

TEST_F(FrameTest, ServerScriptRequestsFollowTheIdAndCallbackRules) {
  SmartPointer<RepFrame> withCallback = MakeFrame(1060, 0);
  // Set after the first frame is made, so that only the second is left without a callback.
  m_viewCallback.refuseFrames = true;
  SmartPointer<RepFrame> without = MakeFrame(1061, 0);
  ASSERT_TRUE(withCallback && without);
  ASSERT_FALSE(without->GetCallback());
  m_log.Clear();
  const size_t before = SentPackages().size();
  // Id 0 means that the server wants no answer. With no callback to run the script either, the
  // package has no effect.
  Deliver(1061, Kind(18) + LE<int64_t>(0) + Str("a"));
  EXPECT_EQ(SentPackages().size(), before);
  Deliver(1061, Kind(18) + LE<int64_t>(5) + Str("b"));
  // A nonzero id is answered even without a callback, with an empty string, so the server is not
  // left waiting. Hex 13 is kind 19, the answer.
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{"13 " + LE<int64_t>(5) + Str("")});
  Deliver(1060, Kind(18) + LE<int64_t>(0) + Str("c"));
  m_viewCallback.frames.answerWith = "res";
  Deliver(1060, Kind(18) + LE<int64_t>(6) + Str("d"));
  // The last field shows whether the callback was given a way to answer: none for id 0, answer for
  // id 6.
  EXPECT_EQ(m_log.Calls(),
            (std::vector<std::string>{"OnExecuteJavaScript(1060|c|none)", "OnExecuteJavaScript(1060|d|answer)"}));
  EXPECT_EQ(SentPackages(before).back(), "13 " + LE<int64_t>(6) + Str("res"));
}

// ---------------------------------------------------------------- prediction

TEST(FramePredictionTest, ServerViewportOriginTable) {
  // Each axis is worked out alone. F puts the server viewport's start at the client's, R aligns
  // their ends, and the candidate nearer the current origin wins. In the first row F is 600, cut
  // to the limit 1000 - 500 = 500, and R is 600 + 300 - 500 = 400, so from 0 the answer is 400.
  struct Row {
    RxIntSize content;
    RxIntRect server;
    RxIntRect client;
    // In the third row the client is 600 wide and cannot fit into 500, so its own x is used,
    // fitted to the content: 1000 - 600 = 400. In the fifth, R would be 700 + 300 - 500 = 500, but
    // the limit is 800 - 500 = 300.
    RxIntPoint expected;
  };
  const std::vector<Row> rows = {
      // Right edges aligned is nearer: 400.
      {{1000, 1000}, {0, 0, 500, 500}, {600, 0, 300, 300}, {400, 0}},
      // Inside: unchanged.
      {{1000, 1000}, {0, 0, 500, 500}, {100, 100, 300, 300}, {0, 0}},
      // Wider than the server viewport: the client's fitted x.
      {{1000, 1000}, {0, 0, 500, 500}, {900, 0, 600, 300}, {400, 0}},
      // Left edges aligned is nearer: from 600, F = 500, R = 300.
      {{1000, 1000}, {600, 0, 400, 500}, {500, 0, 200, 300}, {500, 0}},
      // Candidates clamped to the content: R past the limit.
      {{800, 800}, {0, 0, 500, 500}, {700, 700, 300, 300}, {300, 300}},
      // The axes apart: x inside, y moved by the right-aligned rule.
      {{1000, 1000}, {0, 0, 500, 500}, {100, 600, 300, 300}, {0, 400}},
      // Negative client position fitted to 0.
      {{1000, 1000}, {200, 200, 500, 500}, {-50, -50, 100, 100}, {0, 0}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RepFrame::PredictServerViewportOrigin(row.content, row.server, row.client), row.expected)
        << row.client.x << "," << row.client.y;
  }
}

// ---------------------------------------------------------------- rendering hooks

TEST_F(FrameTest, RenderingCoreReachesFramesAndKnowsDeletedOnes) {
  RxContext* rx = RxContext::Instance();
  // The context is one shared instance, so it is reset before use and again at the end, keeping
  // this test's remote context out of others.
  rx->ResetForTesting();
  rx->InitRemote(m_context.get(), HostAddr(), {}, FileSystem::PathString(), 0);
  RepFrame::InstallRenderingHooks();
  SmartPointer<RepFrame> frame = MakeFrame(1070, 0);
  ASSERT_TRUE(frame);
  m_log.Clear();
  {
    testing_support::LogCapture log;
    // The core knows only an object id; the installed hook turns it into the frame.
    RxRenderContextCG::SetObjectClipRect(1070, RxFloatRect(1, 2, 3, 4));
    EXPECT_EQ(frame->GetClipRect(), RxFloatRect(1, 2, 3, 4));
    EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"OnSetClipRect(1070|1,2,3,4)"});
    EXPECT_TRUE(log.Lines().empty());
  }
  // Deleted by the server: the late clip is dropped without a word.
  ASSERT_TRUE(m_context->DeleteRemote(1070));
  // The server's deletion is carried out on the main loop. Until then the id still leads to a live
  // frame, and the clip would be applied.
  ASSERT_TRUE(RunMainUntilCall("OnDeleteFrame(1070)"));
  {
    testing_support::LogCapture log;
    RxRenderContextCG::SetObjectClipRect(1070, RxFloatRect(5, 6, 7, 8));
    EXPECT_TRUE(log.Lines().empty());
  }
  // A frame object the registry never had is still reported.
  ASSERT_TRUE(m_context->Announce(1071, PackValue("frame")));
  {
    testing_support::LogCapture log;
    RxRenderContextCG::SetObjectClipRect(1071, RxFloatRect(5, 6, 7, 8));
    EXPECT_TRUE(log.Contains("WARNING! RxRenderContextCG::GCClearObjectBackground RepFrame not found."));
  }
  // The hooks are process-wide, so they are taken out again before another test can reach them.
  RxRenderContextCG::SetFrameClipTarget(nullptr);
  RxEmbeddedObjectRemote::SetFrameDeletedQuery(nullptr);
  rx->ResetForTesting();
}

}  // namespace
}  // namespace quorvex
