// The frame and graphics-context bridges: every frame event and drawing
// call as the frame view's message with its conversions, nothing after the
// last event, no view, the factory, and the bridge under real engine frames
// of a fake session.
#include "clientlib/ZRBrowserFrameBridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/browser/BrowserFrameImpl.h"
#include "client/browser/BrowserFrameParent.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBridgeViews.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using testing_support::RecordingFrameView;
using testing_support::RecordingGraphicsContextView;

// These pointers serve only as identities. No object lives at the addresses, so a bridge or
// recorder that read through one would crash; they may only be passed on, compared and looked up
// in the name table.
BrowserFrame* const kFrame = reinterpret_cast<BrowserFrame*>(0x3000);
BrowserFrame* const kParent = reinterpret_cast<BrowserFrame*>(0x3100);
BrowserPage* const kPage = reinterpret_cast<BrowserPage*>(0x2000);
platform::GraphicsContext* const kContext = reinterpret_cast<platform::GraphicsContext*>(0x4000);
RxFaceInfo* const kFace = reinterpret_cast<RxFaceInfo*>(0x5000);
// The byte 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it, so the string is
// invalid. In the form-data row it comes out as an empty entry between "a" and "c", which keeps
// the others at their positions.
const std::string kNotUtf8 = "a\xC3(b";

// Maps each address to the short name the recorder prints in its messages. A pointer without an
// entry is printed as "?", which is what the factory tests further down see.
std::shared_ptr<RecordingFrameView> NamedFrameView() {
  auto view = platform::Make<RecordingFrameView>();
  view->names = {{kFrame, "F"}, {kParent, "parent"}, {kContext, "C"}, {kFace, "face"}};
  return view;
}

// Scales by 2, moves by (10, 20) and sets a depth scale. The message carries only six numbers,
// 2,0,0,2,10,20, so the 5 in m[2][2] is there to show that the depth part is dropped.
RxTransformationMatrix ScaleTwoMovedBy10And20WithM33Five() {
  RxTransformationMatrix m;
  m.m[0][0] = 2;
  m.m[1][1] = 2;
  m.m[3][0] = 10;
  m.m[3][1] = 20;
  m.m[2][2] = 5;
  return m;
}

TEST(FrameBridge, EveryOperationAndDrawingCallReachesTheViewThenNothingAfterWillDelete) {
  auto view = NamedFrameView();
  // The recorder is shared apart from the view because the view dies with the bridge; the last
  // message could not be read from the view itself.
  auto outliving = std::make_shared<testing_support::CallRecorder>();
  view->outliving = outliving;
  std::weak_ptr<RecordingFrameView> watched = view;
  ZRBrowserFrameBridge* bridge = ZRBrowserFrameBridge::Create(view);
  // From here on the bridge holds the only strong reference, so the weak pointer expires exactly
  // when the bridge lets go.
  view.reset();
  // One object is called through each interface it implements, the way its callers see it, so a
  // method missing from one of them would not compile here.
  BrowserFrameDelegate& frameSide = *bridge;
  RxGraphicsContextCGDelegate& replaySide = *bridge;
  RxRenderContextCGPrinterDelegate& printSide = *bridge;
  platform::GraphicsContext& context = *kContext;
  struct Row {
    std::function<void()> call;
    const char* message;
  };
  // The numbers are chosen to expose conversion mistakes: negative coordinates must keep their
  // sign, fractions that binary floats hold exactly must print unrounded, and the values within a
  // rectangle mostly differ so that swapped fields show.
  const std::vector<Row> rows = {
      {[&] { frameSide.OnBrowserFrameDidCreate(kFrame); }, "DidCreate(F)"},
      {[&] { frameSide.OnBrowserFrameNeedFlushContent(kFrame); }, "NeedFlushContent(F)"},
      {[&] { frameSide.OnBrowserFrameDidSetContentSize(kFrame, RxIntSize(640, -1)); }, "DidSetContentSize(F|640x-1)"},
      {[&] { frameSide.OnBrowserFrameDidSetFrameRect(kFrame, RxIntRect(-5, 6, 20, 30)); },
       "DidSetFrameRect(F|-5,6,20,30)"},
      {[&] { frameSide.OnBrowserFrameDidSetZIndex(kFrame, -2); }, "DidSetZIndex(F|-2)"},
      {[&] { frameSide.OnBrowserFrameDidSetClipRect(kFrame, RxFloatRect(0.25f, 1.5f, 10.75f, 3.125f)); },
       "DidSetClipRect(F|0.25,1.5,10.75,3.125)"},
      {[&] { frameSide.OnBrowserFrameDidSetScroll(kFrame, RxIntPoint(-3, 400)); }, "DidSetScroll(F|-3,400)"},
      {[&] { frameSide.OnBrowserFrameDidSetServerViewportRect(kFrame, RxIntRect(0, 100, 320, 480)); },
       "DidSetServerViewport(F|0,100,320,480)"},
      {[&] { frameSide.OnBrowserFrameDidSetHidden(kFrame, true); }, "DidSetHidden(F|1)"},
      {[&] { frameSide.OnBrowserFrameDidSetTransparent(kFrame, true); }, "DidSetTransparent(F|1)"},
      {[&] { frameSide.OnBrowserFrameDidShowCaret(kFrame, RxIntRect(1, 2, 1, 14)); }, "DidShowCaret(F|1,2,1,14)"},
      {[&] { frameSide.OnBrowserFrameDidHideCaret(kFrame); }, "DidHideCaret(F)"},
      {[&] {
         // Both modes travel in one message although its name speaks of H only. They differ, 1 and
         // 2, so an exchange of the two would be noticed.
         frameSide.OnBrowserFrameDidSetScrollbarMode(kFrame, static_cast<RepFrame::ScrollbarMode>(1),
                                                     static_cast<RepFrame::ScrollbarMode>(2));
       },
       "DidSetHScrollbarMode(F|1|2)"},
      {[&] { frameSide.OnBrowserFrameDidReportFindInPageMatchCount(kFrame, 12); },
       "DidReportFindInPageMatchCount(F|12)"},
      {[&] { frameSide.OnBrowserFrameDidReportFindInPageSelection(kFrame, 3, RxIntRect(1, 2, 3, 4)); },
       "DidReportFindInPage(F|3|1,2,3,4)"},
      {[&] { frameSide.OnBrowserFrameDidSaveFormData(kFrame, {"a", kNotUtf8, "c"}); }, "DidSaveFormData(F|[a;;c])"},
      {[&] { frameSide.OnBrowserFrameDidSetParentFrame(kFrame, kParent); }, "DidSetParentFrame(F|parent)"},
      {[&] { frameSide.OnBrowserFrameDidSetTransform(kFrame, ScaleTwoMovedBy10And20WithM33Five()); },
       "DidSetTransform(F|2,0,0,2,10,20)"},
      {[&] { replaySide.CreateRenderContext(kContext); }, "CreateRenderContext(C)"},
      {[&] { printSide.RenderElement(context, 7); }, "RenderElement(7|C)"},
      {[&] { printSide.GetNativeFont(kFace); }, "GetNativeFont(face)"},
  };
  // With will-delete, the 19 frame operations and the three drawing calls.
  ASSERT_EQ(rows.size() + 1, 22u);
  // Checking the last message after each call ties every message to the call that caused it, which
  // a comparison at the end alone would not do.
  for (const Row& row : rows) {
    row.call();
    EXPECT_EQ(outliving->Last(), row.message);
  }
  // As many messages as calls: no operation sent a second message that the check of the last one
  // would have missed.
  EXPECT_EQ(outliving->Count(), rows.size());
  // Will-delete is kept out of the table because it ends the bridge. The three interface
  // references and the lambdas that captured them must not be used afterwards.
  frameSide.OnBrowserFrameWillDelete(kFrame);
  EXPECT_EQ(outliving->Last(), "WillDelete(F)");
  EXPECT_TRUE(watched.expired()) << "the bridge let go of the view as it died";
}

// Here the return path is checked: what the view answers must come back through the bridge to the
// engine.
TEST(FrameBridge, TheDrawingCallsAnswerWhatTheViewAnswers) {
  auto view = NamedFrameView();
  // The font is loaded from the machine running the test, so its absence stops the test here
  // instead of letting two null fonts compare equal below.
  view->font = platform::FontFace::CreateFromFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(view->font);
  ZRBrowserFrameBridge* bridge = ZRBrowserFrameBridge::Create(view);
  EXPECT_EQ(bridge->CreateRenderContext(kContext), view->renderContext);
  // Comparing the raw pointers demands the very same font object, not merely an equal one.
  EXPECT_EQ(bridge->GetNativeFont(kFace).get(), view->font.get());
  // An integer rectangle arrives as the same numbers; a fractional clip
  // unchanged.
  bridge->OnBrowserFrameDidSetClipRect(kFrame, RxFloatRect(0.1f, 0.2f, 0.3f, 0.4f));
  // The same float literals stand on both sides, so the comparison is exact and any rounding to
  // integers on the way would fail it.
  EXPECT_EQ(view->lastRect, platform::Rect(0.1f, 0.2f, 0.3f, 0.4f));
  // Nothing in the test owns the raw bridge; will-delete is what ends it and releases its hold on
  // the view.
  bridge->OnBrowserFrameWillDelete(kFrame);
}

// With a null view each call must still return normally: the ones with an answer give null, the
// others do nothing. Will-delete comes last because the bridge ends with it even when there is no
// view to tell.
TEST(FrameBridge, WithoutAViewNothingIsSentAndTheDrawingCallsAnswerNull) {
  ZRBrowserFrameBridge* bridge = ZRBrowserFrameBridge::Create(nullptr);
  EXPECT_EQ(bridge->CreateRenderContext(kContext), nullptr);
  EXPECT_FALSE(bridge->GetNativeFont(kFace));
  bridge->RenderElement(*kContext, 7);
  bridge->OnBrowserFrameDidSetTransform(kFrame, RxTransformationMatrix());
  bridge->OnBrowserFrameWillDelete(kFrame);

  // The context argument may be null as well, since the bridge does not pass it on to the view.
  ZRRxGraphicsContextBridge* contextBridge = ZRRxGraphicsContextBridge::Create(nullptr);
  contextBridge->OnGraphicsContextNeedUpdateInRect(nullptr, RxIntRect(0, 0, 1, 1));
  contextBridge->OnGraphicsContextWillDetachClient(nullptr);
}

TEST(GraphicsContextBridge, DirtyRectanglesGoWithoutTheContextUntilWillDetach) {
  auto view = platform::Make<RecordingGraphicsContextView>();
  auto outliving = std::make_shared<testing_support::CallRecorder>();
  view->outliving = outliving;
  std::weak_ptr<RecordingGraphicsContextView> watched = view;
  ZRRxGraphicsContextBridge* bridge = ZRRxGraphicsContextBridge::Create(view);
  // Leaves the bridge as the only owner, so that expiry after the detach proves the bridge
  // released the view.
  view.reset();
  RxGraphicsContextClient& client = *bridge;
  auto* const context = reinterpret_cast<RxGraphicsContextRemote*>(0x6000);
  client.OnGraphicsContextNeedUpdateInRect(context, RxIntRect(-1, 2, 300, 40));
  // Detaching is for this bridge what will-delete is for the frame bridge: the last message goes
  // out, then the view is let go. Neither client nor bridge may be used after it.
  client.OnGraphicsContextWillDetachClient(context);
  // The bridge never sends the whole-content redraw.
  EXPECT_EQ(outliving->Calls(), (std::vector<std::string>{"NeedUpdateInRect(-1,2,300,40)", "WillDetachClient()"}));
  EXPECT_TRUE(watched.expired());
}

// The application object's share of the frame factory.
class FrameFactoryDelegate final : public ZRBrowserFrameBridgeFactoryDelegate {
 public:
  // The page is only compared by address, while a parent is asked for its engine frame's id, so a
  // caller must pass a real frame or null as the parent.
  ZRBrowserFrameBridge* CreateBrowserFrameBridgeForPage(BrowserPage* page, BrowserFrame* parent) override {
    auto view = platform::Make<RecordingFrameView>();
    view->outliving = log;
    // Held weakly so that this list does not keep a view alive; once the method returns, the
    // bridge is the only owner and expiry shows the bridge's end.
    views.push_back(view);
    log->Add("CreateBridge", page == kPage ? "page" : page ? "?" : "null",
             parent ? std::to_string(parent->GetRepFrame()->GetObjectId()) : "null");
    return ZRBrowserFrameBridge::Create(view);
  }
  // All views write into this one log, which puts the messages of different frames into a single
  // order.
  std::shared_ptr<testing_support::CallRecorder> log = std::make_shared<testing_support::CallRecorder>();
  std::vector<std::weak_ptr<RecordingFrameView>> views;
};

// The factory does not keep its delegate alive. It answers null before a delegate is set and again
// once the last outside reference to it is gone, so whoever sets one must also hold it.
TEST(FrameBridgeFactory, AsksItsDelegateWhileItLivesAndAnswersNullWithoutOne) {
  BrowserFrameBridgeFactory factory;
  EXPECT_EQ(factory.CreateBrowserFrameDelegate(kPage, nullptr), nullptr);
  auto delegate = std::make_shared<FrameFactoryDelegate>();
  factory.SetDelegate(delegate);
  BrowserFrameDelegate* made = factory.CreateBrowserFrameDelegate(kPage, nullptr);
  ASSERT_NE(made, nullptr);
  // The bridge has to be ended by hand, as no engine frame does it here. Its view has no name
  // table, hence the "?" in the log.
  made->OnBrowserFrameWillDelete(kFrame);
  EXPECT_EQ(delegate->log->Calls(), (std::vector<std::string>{"CreateBridge(page|null)", "WillDelete(?)"}));
  delegate.reset();
  EXPECT_EQ(factory.CreateBrowserFrameDelegate(kPage, nullptr), nullptr);
}

// The page's share of the engine frames: the frame directly under it is its
// main frame.
class PageStandIn : public view_test::ViewRecorder, public BrowserFrameParent {
 public:
  PageStandIn(view_test::CallLog& log, BrowserFrameDelegateFactory* factory) : ViewRecorder(log), m_factory(factory) {}
  // The current main frame goes along as the parent. It is null while the first frame is made, so
  // that one is logged with a null parent, and the next is logged with the main frame's id.
  RepFrameCallback* OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame> frame) override {
    return BrowserFrameImpl::CreateForPage(kPage, this, mainFrame.get(), m_factory, frame).get();
  }
  void OnChildFrameDidCreate(BrowserFrameImpl* child) override { mainFrame = child; }
  void OnChildFrameWillDelete(BrowserFrameImpl*) override { mainFrame = nullptr; }
  // A strong reference, so the main frame lives until it is deleted or the fixture's teardown
  // clears this.
  SmartPointer<BrowserFrameImpl> mainFrame;

 private:
  BrowserFrameDelegateFactory* m_factory;
};

class FrameBridgeUnderEngineFrames : public view_test::ViewFixture {
 protected:
  // The order matters: the delegate is in place before any frame can ask the factory for a bridge,
  // and the view object is announced before it is looked up by its id.
  void SetUp() override {
    ASSERT_TRUE(TaskRunner::GetMainTaskRunner());
    ViewFixture::SetUp();
    m_factory.SetDelegate(m_factoryDelegate);
    ASSERT_TRUE(m_context->Announce(kViewId, PackValue("view"), {}));
    m_view = RepView::NewFromRemote(&m_page, m_context->FindObject(kViewId), 7);
    ASSERT_TRUE(m_view);
  }
  void TearDown() override {
    ViewFixture::TearDown();
    // Releasing the main frame can leave work on the main run loop. It is run here, while the
    // factory and the page are still alive, because the members are destroyed only after teardown.
    m_page.mainFrame = nullptr;
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Declared before the page, which keeps its address: members are destroyed in reverse order, so
  // the factory outlives the page.
  BrowserFrameBridgeFactory m_factory;
  // The fixture is the delegate's owner, since the factory alone would let it go.
  std::shared_ptr<FrameFactoryDelegate> m_factoryDelegate = std::make_shared<FrameFactoryDelegate>();
  PageStandIn m_page{m_log, &m_factory};
};

// Frame 1002 is made under 1001, moved and deleted. The log must hold exactly these steps in this
// order, and the main frame must get no will-delete.
TEST_F(FrameBridgeUnderEngineFrames, TheFactoryPassesTheParentAndEventsEndAtWillDelete) {
  using namespace view_test;
  ASSERT_TRUE(MakeFrame(1001, 0));
  ASSERT_TRUE(MakeFrame(1002, 1001));
  Deliver(1002, Kind(15) + Rect(-5, 0, 20, 30));
  // Events arrive through the main run loop, so the test runs it until the message shows up. The
  // 60 seconds only bound a failure; a passing run ends at once.
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return m_factoryDelegate->log->Last() == "DidSetFrameRect(?|-5,0,20,30)"; }, std::chrono::seconds(60)));
  // Index 1 is the second frame made, the sub-frame 1002.
  m_frames[1]->DeleteRepFrame();
  ASSERT_TRUE(platform::RunLoop::Main().RunUntil(
      [&] { return m_factoryDelegate->log->Last() == "WillDelete(?)"; }, std::chrono::seconds(60)));
  EXPECT_EQ(m_factoryDelegate->log->Calls(),
            (std::vector<std::string>{"CreateBridge(page|null)", "DidCreate(?)", "CreateBridge(page|1001)",
                                      "DidCreate(?)", "DidSetFrameRect(?|-5,0,20,30)", "WillDelete(?)"}));
  ASSERT_EQ(m_factoryDelegate->views.size(), 2u);
  // Only the deleted frame's bridge released its view; the main frame's view is still held.
  EXPECT_FALSE(m_factoryDelegate->views[0].expired());
  EXPECT_TRUE(m_factoryDelegate->views[1].expired());
}

}  // namespace
}  // namespace quorvex
