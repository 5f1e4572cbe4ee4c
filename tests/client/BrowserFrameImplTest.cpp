// The browser frame over replicated frames a fake server announces: the
// tree and its attach order, events moved to the main thread (stale frame
// rectangles dropped), re-parenting (unknown parent, refused cycle),
// deletion in any order, the hierarchy dump, the viewport operations and
// scripts with their time limit on a fake clock.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/task/TaskRunner.h"
#include "client/browser/BrowserFrameImpl.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using namespace view_test;

// 0 stands for no frame, which is how a missing parent shows in the log. For a real frame the id
// is read through its replicated frame, so that must still be reachable, in the deletion calls
// too.
uint32_t IdOf(BrowserFrame* frame) { return frame ? frame->GetRepFrame()->GetObjectId() : 0; }

// One delegate for every frame, writing each call down with the frame's
// object id and whether it came on the main thread.
class FrameDelegateLog : public BrowserFrameDelegate, public BrowserFrameDelegateFactory {
 public:
  explicit FrameDelegateLog(CallLog& log) : m_log(log) {}

  // The same object serves as factory and as delegate for every frame. The line carries the
  // parent's id because the new frame isn't passed in: "CreateDelegate(1002)" is about a child of
  // 1002.
  BrowserFrameDelegate* CreateBrowserFrameDelegate(BrowserPage*, BrowserFrame* parent) override {
    m_log.Add("CreateDelegate", IdOf(parent));
    return this;
  }

  void OnBrowserFrameDidCreate(BrowserFrame* f) override { Add("DidCreate", f); }
  void OnBrowserFrameWillDelete(BrowserFrame* f) override { Add("WillDelete", f); }
  void OnBrowserFrameNeedFlushContent(BrowserFrame* f) override { Add("NeedFlushContent", f); }
  void OnBrowserFrameDidSetContentSize(BrowserFrame* f, const RxIntSize& s) override { Add("ContentSize", f, s); }
  void OnBrowserFrameDidSetFrameRect(BrowserFrame* f, const RxIntRect& r) override { Add("FrameRect", f, r); }
  void OnBrowserFrameDidSetZIndex(BrowserFrame* f, int z) override { Add("ZIndex", f, z); }
  void OnBrowserFrameDidSetClipRect(BrowserFrame* f, const RxFloatRect& r) override { Add("ClipRect", f, r); }
  void OnBrowserFrameDidSetScroll(BrowserFrame* f, const RxIntPoint& p) override { Add("Scroll", f, p); }
  void OnBrowserFrameDidSetServerViewportRect(BrowserFrame* f, const RxIntRect& r) override {
    Add("ServerViewport", f, r);
  }
  void OnBrowserFrameDidSetHidden(BrowserFrame* f, bool h) override { Add("Hidden", f, h); }
  void OnBrowserFrameDidSetTransparent(BrowserFrame* f, bool t) override { Add("Transparent", f, t); }
  void OnBrowserFrameDidShowCaret(BrowserFrame* f, const RxIntRect& r) override { Add("ShowCaret", f, r); }
  void OnBrowserFrameDidHideCaret(BrowserFrame* f) override { Add("HideCaret", f); }
  void OnBrowserFrameDidSetScrollbarMode(BrowserFrame* f, RepFrame::ScrollbarMode h,
                                         RepFrame::ScrollbarMode v) override {
    Add("ScrollbarMode", f, static_cast<int>(h), static_cast<int>(v));
  }
  void OnBrowserFrameDidReportFindInPageMatchCount(BrowserFrame* f, unsigned int n) override {
    Add("FindCount", f, n);
  }
  void OnBrowserFrameDidReportFindInPageSelection(BrowserFrame* f, unsigned int n, const RxIntRect& r) override {
    Add("FindSelection", f, n, r);
  }
  void OnBrowserFrameDidSaveFormData(BrowserFrame* f, const std::vector<std::string>& values) override {
    Add("SaveFormData", f, values);
  }
  void OnBrowserFrameDidSetParentFrame(BrowserFrame* f, BrowserFrame* parent) override {
    Add("SetParentFrame", f, IdOf(parent));
  }
  void OnBrowserFrameDidSetTransform(BrowserFrame* f, const RxTransformationMatrix& m) override {
    // Writes down just these two elements of the matrix; a change in the others leaves the line
    // the same.
    Add("Transform", f, m.m[3][0], m.m[3][1]);
  }

  // Counted here instead of failing on the spot; TearDown expects 0, so the rule that delegates
  // are called on the main thread is checked in every test of the fixture.
  size_t offMainCalls = 0;

 private:
  template <class... Args>
  void Add(const char* name, BrowserFrame* frame, const Args&... args) {
    if (!platform::RunLoop::IsMainThread()) ++offMainCalls;
    m_log.Add(name, IdOf(frame), args...);
  }

  CallLog& m_log;
};

// The page's share: the frame directly under it becomes its main frame.
class PageStandIn : public ViewRecorder, public BrowserFrameParent {
 public:
  PageStandIn(CallLog& log, BrowserFrameDelegateFactory* factory) : ViewRecorder(log), m_log(log), m_factory(factory) {}

  // Called for a frame the server announces; the browser frame made here becomes the replicated
  // frame's callback. The first frame is created while mainFrame is still null, and creating it
  // sets mainFrame through OnChildFrameDidCreate, so that nested frames can be placed under it.
  RepFrameCallback* OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame> frame) override {
    // Refuses just the frame without a parent. Nested frames still go on to CreateForPage, then
    // with a null main frame.
    if (refuseMainFrame && !frame->GetParent()) return nullptr;
    return BrowserFrameImpl::CreateForPage(nullptr, this, mainFrame.get(), m_factory, frame).get();
  }
  void OnChildFrameDidCreate(BrowserFrameImpl* child) override {
    m_log.Add("PageMainFrame", IdOf(child));
    mainFrame = child;
  }
  void OnChildFrameWillDelete(BrowserFrameImpl* child) override {
    m_log.Add("PageLostMainFrame", IdOf(child));
    mainFrame = nullptr;
  }

  // A counted reference, so the page keeps its main frame alive until the frame reports its
  // deletion or TearDown lets go of it.
  SmartPointer<BrowserFrameImpl> mainFrame;
  bool refuseMainFrame = false;

 private:
  CallLog& m_log;
  BrowserFrameDelegateFactory* m_factory;
};

class BrowserFrameTest : public ViewFixture {
 protected:
  void SetUp() override {
    // The main runner is known, as in the browser client, so the replicated
    // frames move their deletions to this thread.
    ASSERT_TRUE(TaskRunner::GetMainTaskRunner());
    // The main task runner has to be known before the base fixture sets up, as the assertion above
    // makes sure.
    ViewFixture::SetUp();
    // Frames other suites of this process left registered.
    m_registeredBefore = BrowserFrameImpl::GetRegisteredCountForTesting();
    ASSERT_TRUE(m_context->Announce(kViewId, PackValue("view"), {}));
    m_view = RepView::NewFromRemote(&m_page, m_context->FindObject(kViewId), 7);
    ASSERT_TRUE(m_view);
    // Setting up the view may have been logged; tests start from an empty log.
    m_log.Clear();
  }
  // The base fixture goes down first, then the page's reference is dropped. Only after both can
  // the registry be expected back at its starting count; a higher count means that a frame was
  // left registered.
  void TearDown() override {
    ViewFixture::TearDown();
    m_page.mainFrame = nullptr;
    EXPECT_EQ(BrowserFrameImpl::GetRegisteredCountForTesting(), m_registeredBefore);
    EXPECT_EQ(m_delegate.offMainCalls, 0u);
  }

  // Looks among the registered browser frames and gives null for an id that has none, while RepOf
  // below looks among the replicated frames. The two can differ: a dropped frame has a replicated
  // side only.
  SmartPointer<BrowserFrameImpl> Frame(uint32_t id) { return BrowserFrameImpl::FromRepFrameObjectId(int32_t(id)); }
  SmartPointer<RepFrame> RepOf(uint32_t id) { return RepFrame::GetFrameByObject(nullptr, id); }
  static std::vector<uint32_t> Ids(const std::vector<SmartPointer<BrowserFrame>>& frames) {
    std::vector<uint32_t> ids;
    for (const SmartPointer<BrowserFrame>& frame : frames) ids.push_back(IdOf(frame.get()));
    return ids;
  }
  // Main frame 1001 with nested 1002 and 1003, and 1004 under 1002.
  void MakeTree() {
    ASSERT_TRUE(MakeFrame(1001, 0));
    ASSERT_TRUE(MakeFrame(1002, 1001));
    ASSERT_TRUE(MakeFrame(1003, 1001));
    ASSERT_TRUE(MakeFrame(1004, 1002));
    m_log.Clear();
  }
  // Runs what is queued and returns without waiting. For work that has yet to arrive from another
  // thread, the tests use RunMainUntilCall instead.
  void RunMain() { platform::RunLoop::Main().RunUntilIdle(); }

  size_t m_registeredBefore = 0;
  // The page takes the delegate's address, so the delegate has to be declared first. The log both
  // write to belongs to the base fixture and outlives them.
  FrameDelegateLog m_delegate{m_log};
  PageStandIn m_page{m_log, &m_delegate};
};

// ---------------------------------------------------------------- tree

TEST_F(BrowserFrameTest, FramesAttachInOrderUnderTheirParents) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  ASSERT_TRUE(MakeFrame(1002, 1001));
  ASSERT_TRUE(MakeFrame(1003, 1001));
  ASSERT_TRUE(MakeFrame(1004, 1002));
  // For each frame the delegate is made first and DidCreate comes last. The page is told in
  // between, and just for 1001, the frame directly under it.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{
                               "CreateDelegate(0)", "PageMainFrame(1001)", "DidCreate(1001)",
                               "CreateDelegate(1001)", "DidCreate(1002)",
                               "CreateDelegate(1001)", "DidCreate(1003)",
                               "CreateDelegate(1002)", "DidCreate(1004)",
                           }));
  EXPECT_EQ(m_page.mainFrame, Frame(1001));
  EXPECT_EQ(Ids(Frame(1001)->GetChildren()), (std::vector<uint32_t>{1002, 1003}));
  EXPECT_EQ(Ids(Frame(1002)->GetChildren()), (std::vector<uint32_t>{1004}));
  EXPECT_TRUE(Frame(1004)->GetChildren().empty());
  EXPECT_EQ(Frame(1004)->GetParentFrame(), Frame(1002).get());
  EXPECT_EQ(Frame(1001)->GetParentFrame(), nullptr);
  // The search covers the subtree of the frame it is called on. From 1001 it finds 1002 as the
  // parent of 1004, two levels down; asked for 1001 itself it gives null, as that frame's parent
  // isn't in its own subtree.
  EXPECT_EQ(Frame(1001)->FindParentOfRepFrame(RepOf(1004)), Frame(1002));
  EXPECT_EQ(Frame(1001)->FindParentOfRepFrame(RepOf(1001)), nullptr);
  EXPECT_EQ(Frame(1001)->GetDelegate(), &m_delegate);
  EXPECT_EQ(BrowserFrameImpl::GetRegisteredCountForTesting(), m_registeredBefore + 4);
  EXPECT_EQ(BrowserFrameImpl::FromRepFrameObjectId(999), nullptr);
}

TEST_F(BrowserFrameTest, ANestedFrameWithoutAMainFrameIsDroppedWithALogLine) {
  // With 1001 refused the page never gets a main frame, so 1002 arrives with a replicated parent
  // that has no browser frame.
  m_page.refuseMainFrame = true;
  ASSERT_TRUE(MakeFrame(1001, 0));
  // Starts capturing after 1001 was refused, so the captured lines come from the nested frame.
  testing_support::LogCapture log;
  ASSERT_TRUE(MakeFrame(1002, 1001));
  EXPECT_EQ(Frame(1002), nullptr);
  EXPECT_EQ(m_page.mainFrame, nullptr);
  EXPECT_TRUE(log.Contains("WARNING! BrowserFrameImpl dropped frame 1002: its parent frame 1001 has no frame in the page."))
      << ::testing::PrintToString(log.Lines());
  // The replicated frame lives on without a callback.
  m_log.Clear();
  Deliver(1002, Kind(0));
  RunMain();
  EXPECT_TRUE(m_log.Calls().empty());
}

// ---------------------------------------------------------------- events

TEST_F(BrowserFrameTest, ServerEventsReachTheDelegateOnTheMainThread) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  m_log.Clear();
  struct Row {
    std::string package;
    std::string call;
  };
  // Each package is its kind followed by its fields, and the expected line shows the same values
  // after the frame's id: a count of 12 becomes "FindCount(1001|12)".
  const std::vector<Row> rows = {
      {Kind(0), "NeedFlushContent(1001)"},
      {Kind(1) + LE<uint32_t>(12), "FindCount(1001|12)"},
      {Kind(2) + LE<uint32_t>(3) + Rect(1, 2, 3, 4), "FindSelection(1001|3|1,2,3,4)"},
      {Kind(3) + Array(2, Str("a") + Str("b")), "SaveFormData(1001|[a;b])"},
      {Kind(12) + Size(640, 2000), "ContentSize(1001|640x2000)"},
      {Kind(14) + Rect(0, 100, 320, 480), "ServerViewport(1001|0,100,320,480)"},
      {Kind(15) + Rect(0, 0, 320, 480), "FrameRect(1001|0,0,320,480)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    m_log.Clear();
    Deliver(1001, row.package);
    // Nothing reaches the delegate before the main thread runs.
    EXPECT_TRUE(m_log.Calls().empty());
    RunMain();
    EXPECT_EQ(m_log.Calls(), std::vector<std::string>{row.call});
  }
  struct AttributeRow {
    int32_t key;
    PackValue value;
    std::string call;
  };
  // Attributes arrive by key and not as packages. The last row sets the vertical scrollbar alone,
  // yet the delegate hears both modes, with the horizontal one still at 0.
  const std::vector<AttributeRow> attributes = {
      {RepFrame::kAttrZIndex, PackValue(4), "ZIndex(1001|4)"},
      {RepFrame::kAttrHidden, PackValue(1), "Hidden(1001|1)"},
      {RepFrame::kAttrTransparent, PackValue(0), "Transparent(1001|0)"},
      {RepFrame::kAttrVerticalScrollbar, PackValue(2), "ScrollbarMode(1001|0|2)"},
  };
  for (const AttributeRow& row : attributes) {
    SCOPED_TRACE(row.call);
    m_log.Clear();
    ASSERT_TRUE(m_context->SetRemoteAttribute(1001, row.key, row.value));
    RunMain();
    EXPECT_EQ(m_log.Calls(), std::vector<std::string>{row.call});
  }
}

TEST_F(BrowserFrameTest, OfTwoFrameRectanglesOffTheMainThreadOnlyTheLastIsReported) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  m_log.Clear();
  Deliver(1001, Kind(15) + Rect(0, 0, 100, 100));
  Deliver(1001, Kind(15) + Rect(0, 0, 200, 300));
  // Both rectangles must be queued before the loop runs. With a run between the deliveries, the
  // first would still be the latest when handled and would be reported too.
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"FrameRect(1001|0,0,200,300)"});
}

TEST_F(BrowserFrameTest, ServerScrollMovesTheClientViewportAndThePrediction) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  SmartPointer<BrowserFrameImpl> frame = Frame(1001);
  frame->SetViewport(RxIntRect(0, 0, 320, 480));
  EXPECT_EQ(frame->GetViewport(), RxIntRect(0, 0, 320, 480));
  // With content of 2000 by 3000 the positions below all stay inside it; the lowest edge reached
  // is 880 + 1000 = 1880.
  Deliver(1001, Kind(12) + Size(2000, 3000));
  RunMain();
  m_log.Clear();
  // Taken after the viewport and the content size are set, so the package checks below leave out
  // whatever those steps sent.
  const size_t before = SentCount();
  // Server viewport (0,500,800,1000), client origin (10,600).
  Deliver(1001, Kind(6) + Rect(0, 500, 800, 1000) + Point(10, 600));
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"Scroll(1001|10,600)"});
  // The scroll replaces the origin and keeps the size the client had set, 320 by 480.
  EXPECT_EQ(frame->GetViewport(), RxIntRect(10, 600, 320, 480));
  // The replicated frame stored the origin already: nothing goes back.
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{});
  EXPECT_EQ(frame->GetServerViewportPrediction(), RxIntRect(0, 500, 800, 1000));
  // The visible rectangle scrolls past the server viewport's bottom.
  frame->SetClientViewportInPredictor(RxIntRect(10, 1400, 320, 480));
  // The visible bottom is 1400 + 480 = 1880, but the predicted server viewport ends at 500 + 1000
  // = 1500. It moves down by the missing 380, so its top becomes 880; the left edge stays, as 10
  // to 330 lies within 0 to 800.
  EXPECT_EQ(frame->GetServerViewportPrediction(), RxIntRect(0, 880, 800, 1000));
  frame->SyncServerViewportOrigin();
  // The prediction alone sends nothing. This is the one package since the count was taken, so the
  // new origin left with the sync.
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{"07 " + Point(0, 880)});
}

TEST_F(BrowserFrameTest, OnlyAMainFrameTakesItsSizeAndZoomScale) {
  MakeTree();
  const size_t before = SentCount();
  // On a nested frame both setters are ignored: nothing is sent, and the replicated frame keeps
  // its empty rectangle and a scale of 1.
  Frame(1002)->SetFrameSize(RxIntSize(50, 60));
  Frame(1002)->SetZoomScale(3.0f);
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(RepOf(1002)->GetFrameRect(), RxIntRect());
  EXPECT_EQ(RepOf(1002)->GetZoomScale(), 1.0f);
  Frame(1001)->SetFrameSize(RxIntSize(320, 480));
  Frame(1001)->SetZoomScale(2.0f);
  EXPECT_EQ(RepOf(1001)->GetFrameRect(), RxIntRect(0, 0, 320, 480));
  EXPECT_EQ(RepOf(1001)->GetZoomScale(), 2.0f);
  // The size goes to the server as a frame rectangle at the origin. The zoom scale is stored in
  // the replicated frame without a package, so there is just this one.
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{"0F " + Rect(0, 0, 320, 480)});
}

TEST_F(BrowserFrameTest, DownloadAndActivationGoThroughTheReplicatedFrame) {
  MakeTree();
  const size_t before = SentCount();
  Frame(1004)->Download("http://a.example/f.zip");
  EXPECT_EQ(SentPackages(before), std::vector<std::string>{"04 " + Str("http://a.example/f.zip")});
  EXPECT_FALSE(Frame(1004)->IsActivated());
  // Activation is an attribute of the view, not of a frame, so one change shows in the nested
  // frame and in the main frame alike.
  ASSERT_TRUE(m_context->SetRemoteAttribute(kViewId, RepView::kAttrActivated, PackValue(1)));
  EXPECT_TRUE(Frame(1004)->IsActivated());
  EXPECT_TRUE(Frame(1001)->IsActivated());
  // The list is a copy holding references: the tree may change under it.
  std::vector<SmartPointer<BrowserFrame>> children = Frame(1002)->GetChildren();
  // The copied list has to keep 1004 usable although the frame it was taken from is deleted.
  ASSERT_TRUE(m_context->DeleteRemote(1002));
  ASSERT_TRUE(RunMainUntilCall("WillDelete(1002)"));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->GetRepFrame()->GetObjectId(), 1004u);
}

// ---------------------------------------------------------------- re-parenting

TEST_F(BrowserFrameTest, ReparentingFollowsTheRegistry) {
  MakeTree();
  // To a sibling, through the server's package.
  Deliver(1004, Kind(17) + LE<uint32_t>(1003));
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"SetParentFrame(1004|1003)"});
  // A move has to change both lists: the old parent loses the child, the new one gains it.
  EXPECT_TRUE(Frame(1002)->GetChildren().empty());
  EXPECT_EQ(Ids(Frame(1003)->GetChildren()), std::vector<uint32_t>{1004});
  // To an id nobody registered: detached, told with a null parent.
  m_log.Clear();
  Deliver(1004, Kind(17) + LE<uint32_t>(999));
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"SetParentFrame(1004|0)"});
  EXPECT_TRUE(Frame(1003)->GetChildren().empty());
  EXPECT_EQ(Frame(1004)->GetParentFrame(), nullptr);
  // A detached frame still reports.
  m_log.Clear();
  Deliver(1004, Kind(0));
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"NeedFlushContent(1004)"});
}

TEST_F(BrowserFrameTest, AMoveUnderTheFramesOwnSubtreeIsRefused) {
  MakeTree();
  struct Row {
    uint32_t frame;
    uint32_t newParent;
  };
  // The new parent is in turn a child, a grandchild and the frame itself. Each move would close a
  // loop, and a walk up or down the tree would then never end.
  const Row rows[] = {{1002, 1004}, {1001, 1004}, {1002, 1002}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frame);
    testing_support::LogCapture log;
    m_log.Clear();
    Frame(row.frame)->OnSetParentFrameId(RepOf(row.frame), row.newParent);
    EXPECT_TRUE(m_log.Calls().empty());
    // Each refusal is logged exactly once and the delegate hears nothing of it.
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // Checked after all three attempts: a refused move must leave the tree as it was, with no frame
  // detached halfway.
  EXPECT_EQ(m_page.mainFrame, Frame(1001));
  EXPECT_EQ(Ids(Frame(1001)->GetChildren()), (std::vector<uint32_t>{1002, 1003}));
  EXPECT_EQ(Ids(Frame(1002)->GetChildren()), std::vector<uint32_t>{1004});
}

// ---------------------------------------------------------------- deletion

TEST_F(BrowserFrameTest, ANestedParentDeletedFirstHandsItsChildrenUp) {
  MakeTree();
  ASSERT_TRUE(m_context->DeleteRemote(1002));
  ASSERT_TRUE(RunMainUntilCall("SetParentFrame(1004|1001)"));
  // The parent announces its own end before the child hears of its new place. 1004 goes to 1001,
  // the parent of the deleted frame, and is appended behind 1003.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"WillDelete(1002)", "SetParentFrame(1004|1001)"}));
  EXPECT_EQ(Frame(1002), nullptr);
  EXPECT_EQ(Ids(Frame(1001)->GetChildren()), (std::vector<uint32_t>{1003, 1004}));
  m_log.Clear();
  Deliver(1004, Kind(0));
  RunMain();
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"NeedFlushContent(1004)"});
}

TEST_F(BrowserFrameTest, TheMainFrameDeletedFirstTakesItsSubtreeSafely) {
  MakeTree();
  // Held so that the frame can still be examined after the tree has let go of it.
  SmartPointer<BrowserFrameImpl> child = Frame(1004);
  ASSERT_TRUE(m_context->DeleteRemote(1001));
  // The wait names 1004, but 1003 is deleted after it. The full list below therefore counts on the
  // whole subtree going in one piece of main-thread work.
  ASSERT_TRUE(RunMainUntilCall("WillDelete(1004)"));
  EXPECT_EQ(m_log.Calls(),
            (std::vector<std::string>{"WillDelete(1001)", "PageLostMainFrame(1001)", "WillDelete(1002)",
                                      "WillDelete(1004)", "WillDelete(1003)"}));
  EXPECT_EQ(m_page.mainFrame, nullptr);
  EXPECT_TRUE(child->IsDeleted());
  EXPECT_EQ(child->GetDelegate(), nullptr);
  EXPECT_EQ(child->GetParentFrame(), nullptr);
  // The registry lets go of a frame at its deletion and not at its last reference: 1004 is still
  // held here but no longer counted.
  EXPECT_EQ(BrowserFrameImpl::GetRegisteredCountForTesting(), m_registeredBefore);
  // An event posted before the deletion and run after it reaches nothing.
  m_log.Clear();
  // Calls the handler directly, as a late task would. The delegate was cleared at the deletion, so
  // there is nobody left to tell.
  child->OnFlushContent(RepOf(1004));
  EXPECT_TRUE(m_log.Calls().empty());
}

TEST_F(BrowserFrameTest, ADeepChainFindsEachParentAndGoesWholeWithoutRecursion) {
  // Each frame under the one before.
  constexpr uint32_t kFirst = 200000;
  // Deep enough that a walk recursing once per level would need 12000 nested calls and could
  // exhaust the stack.
  constexpr uint32_t kDepth = 12000;
  ASSERT_TRUE(MakeFrame(kFirst, 0));
  for (uint32_t id = kFirst + 1; id < kFirst + kDepth; ++id) ASSERT_TRUE(MakeFrame(id, id - 1)) << id;
  const uint32_t last = kFirst + kDepth - 1;
  SmartPointer<BrowserFrameImpl> top = Frame(kFirst);
  ASSERT_TRUE(top && Frame(last));
  EXPECT_EQ(Frame(last)->GetParentFrame(), Frame(last - 1).get());
  // The same parent is found from the top of the chain and from the parent itself. From the last
  // frame the answer is null, as its parent lies outside its own subtree.
  EXPECT_EQ(top->FindParentOfRepFrame(RepOf(last)), Frame(last - 1));
  EXPECT_EQ(Frame(last - 1)->FindParentOfRepFrame(RepOf(last)), Frame(last - 1));
  EXPECT_EQ(Frame(last)->FindParentOfRepFrame(RepOf(last)), nullptr);
  EXPECT_EQ(BrowserFrameImpl::GetRegisteredCountForTesting(), m_registeredBefore + kDepth);
  m_log.Clear();
  // The server deletes the main frame: the whole chain goes, depth first.
  ASSERT_TRUE(m_context->DeleteRemote(kFirst));
  ASSERT_TRUE(RunMainUntilCall("WillDelete(" + std::to_string(last) + ")"));
  const std::vector<std::string> calls = m_log.Calls();
  // One WillDelete for each of the 12000 frames and one PageLostMainFrame, 12001 calls in all.
  ASSERT_EQ(calls.size(), kDepth + 1);
  EXPECT_EQ(calls[0], "WillDelete(" + std::to_string(kFirst) + ")");
  EXPECT_EQ(calls[1], "PageLostMainFrame(" + std::to_string(kFirst) + ")");
  EXPECT_EQ(calls[2], "WillDelete(" + std::to_string(kFirst + 1) + ")");
  EXPECT_EQ(BrowserFrameImpl::GetRegisteredCountForTesting(), m_registeredBefore);
  // The top, held here, goes last and takes the chain still listed under it.
  top = nullptr;
}

// ---------------------------------------------------------------- dump

TEST_F(BrowserFrameTest, TheDumpWritesOneLinePerFrameDepthFirst) {
  MakeTree();
  // Builds the expected line with two spaces per level. The addresses are printed with the same %p
  // format, as their written form differs between platforms.
  auto line = [this](int indent, uint32_t id) {
    char text[128];
    std::snprintf(text, sizeof(text), "|-> frame(%p) repFrame(%p)", static_cast<void*>(Frame(id).get()),
                  static_cast<void*>(RepOf(id).get()));
    return std::string(size_t(indent) * 2, ' ') + text;
  };
  testing_support::LogCapture log;
  Frame(1001)->DumpBrowserFrameHierachy(0);
  // 1004 comes before 1003, because the children of 1002 are written before its next sibling.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{line(0, 1001), line(1, 1002), line(2, 1004), line(1, 1003)}));
  log.Clear();
  // Deep levels are cut to 1023 characters.
  Frame(1004)->DumpBrowserFrameHierachy(600);
  // 600 levels ask for 1200 spaces, more than the 1023 characters a line may hold, so the cut
  // leaves no room for the frame's text. 1004 has no children, hence the single line.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], std::string(1023, ' '));
}

// ---------------------------------------------------------------- scripts

int64_t RequestIdOf(const std::vector<uint8_t>& package) {
  int64_t id = 0;
  if (package.size() >= 9) std::memcpy(&id, package.data() + 1, 8);
  return id;
}

TEST_F(BrowserFrameTest, ABlockingScriptGetsItsAnswerOrNothingAfterTenSeconds) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  SmartPointer<BrowserFrameImpl> frame = Frame(1001);
  testing_support::FakeClock clock;
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    const size_t before = SentCount();
    // A start value that neither outcome produces, so an empty result is known to have come from
    // the call.
    std::string result = "unset";
    // The call blocks until it is answered or runs out of time, so it needs its own thread while
    // this one plays the server and the clock.
    std::thread caller([&] { result = frame->ExecuteJavaScript("document.title"); });
    // The request must be out before its id can be read or the clock moved; the count taken above
    // is also its index in the list of sent events.
    ASSERT_TRUE(m_context->WaitForSent(before + 1));
    const std::vector<uint8_t> request = m_context->SentEvents()[before].bytes;
    const int64_t id = RequestIdOf(request);
    EXPECT_EQ(Hex(request), "12 " + LE(id) + Str("document.title"));
    if (answer) {
      Deliver(1001, Kind(19) + LE(id) + Str("Title"));
    } else {
      // Ten seconds of fake time, so the limit is reached without waiting for it.
      clock.AdvanceSeconds(10);
    }
    // The other thread writes the result, so it may be read only after the join.
    caller.join();
    EXPECT_EQ(result, answer ? "Title" : "");
    // Both an answer and a time-out must remove the request from the waiting ones.
    EXPECT_EQ(RepOf(1001)->GetPendingScriptRequestCountForTesting(), 0u);
  }
  // On the socket thread, which would have to deliver the answer: at once.
  const size_t before = SentCount();
  std::string onSocket = "unset";
  // Waiting here would block the very thread that has to bring the answer in. The call gives up
  // before sending, so the sent count stays the same.
  ASSERT_TRUE(m_context->RunOnSocketThread([&] { onSocket = frame->ExecuteJavaScript("x"); }));
  EXPECT_EQ(onSocket, "");
  EXPECT_EQ(SentCount(), before);
}

TEST_F(BrowserFrameTest, AnAsynchronousScriptCompletesOnceOnTheMainThread) {
  ASSERT_TRUE(MakeFrame(1001, 0));
  SmartPointer<BrowserFrameImpl> frame = Frame(1001);
  testing_support::FakeClock clock;
  std::vector<std::string> results;
  auto done = [&results](const std::string& result) {
    EXPECT_TRUE(platform::RunLoop::IsMainThread());
    results.push_back(result);
  };
  // Waits for results that arrive from other threads; the 60000 ms bound just ends a run in which
  // one never comes.
  auto runUntilResults = [&](size_t count) {
    return platform::RunLoop::Main().RunUntil([&] { return results.size() >= count; },
                                              std::chrono::milliseconds(60000));
  };

  // Answered.
  size_t before = SentCount();
  frame->ExecuteJavaScriptAsync("1+1", done);
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  int64_t id = RequestIdOf(m_context->SentEvents()[before].bytes);
  Deliver(1001, Kind(19) + LE(id) + Str("2"));
  ASSERT_TRUE(runUntilResults(1));
  EXPECT_EQ(results, std::vector<std::string>{"2"});

  // Timed out: "" once, and the late answer is dropped.
  before = SentCount();
  frame->ExecuteJavaScriptAsync("slow()", done);
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  id = RequestIdOf(m_context->SentEvents()[before].bytes);
  clock.AdvanceSeconds(10);
  ASSERT_TRUE(runUntilResults(2));
  EXPECT_EQ(RepOf(1001)->GetPendingScriptRequestCountForTesting(), 0u);
  // Reuses the id of the timed-out request. That request is no longer pending, so the answer
  // matches nothing and the callback isn't called a second time.
  Deliver(1001, Kind(19) + LE(id) + Str("late"));
  RunMain();
  EXPECT_EQ(results, (std::vector<std::string>{"2", ""}));

  // The frame deleted while the script runs: "" at the deletion.
  before = SentCount();
  frame->ExecuteJavaScriptAsync("x", done);
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  // Deletes the frame with its request still open; the callback must then run with an empty text
  // instead of being lost.
  RepOf(1001)->DeleteRepFrame();
  ASSERT_TRUE(runUntilResults(3));
  EXPECT_EQ(results, (std::vector<std::string>{"2", "", ""}));
  // A deleted frame answers without asking the server.
  before = SentCount();
  frame->ExecuteJavaScriptAsync("y", done);
  ASSERT_TRUE(runUntilResults(4));
  EXPECT_EQ(SentCount(), before);
  // Passes the limit of the request that the deletion had already completed. The count staying at
  // 4 shows that its time-out doesn't complete it again.
  clock.AdvanceSeconds(10);
  RunMain();
  EXPECT_EQ(results.size(), 4u);
}

}  // namespace
}  // namespace quorvex
