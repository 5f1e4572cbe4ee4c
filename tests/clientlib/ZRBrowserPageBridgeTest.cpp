// The page bridge: every engine page event as the page view's message with
// its conversions, the view's release after will-close, the factory, and the
// bridge under a real engine page of a fake session.
#include "clientlib/ZRBrowserPageBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/browser/BrowserClientImpl.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/clientlib/RecordingBridgeViews.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/fixtures/BrowserClientFixtures.h"

namespace quorvex {
namespace {

using platform::RunLoop;
using testing_support::RecordingPageView;

// An address that belongs to no object. The tests that use it need it only as an identity, so any
// code on the way that read through it would crash.
BrowserPage* const kPage = reinterpret_cast<BrowserPage*>(0x2000);
// 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF; '(' is
// 0x28, so the whole string is invalid. The tests expect such text to reach the view as an empty
// string, not cut short or repaired.
const std::string kNotUtf8 = "a\xC3(b";

// Looks the count up by the class's name as text, so renaming or moving RecordingPageView means
// changing this string too. Callers compare two readings, not absolute numbers, so other live
// views do not disturb them.
int64_t LivePageViews() { return platform::ObjectCensus::Snapshot()["testing_support::RecordingPageView"]; }

// There is no TearDown to free the bridge: a test using this fixture has to finish with
// OnBrowserPageWillClose, which ends the bridge and drops its hold on the view. After that call
// the bridge pointer dangles.
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = platform::Make<RecordingPageView>();
    // The recorder prints a page by the name registered here, so kPage shows as "P" in the log. A
    // page without a name shows as "?", as the test under an engine page relies on.
    view->names[kPage] = "P";
    bridge = ZRBrowserPageBridge::Create(view);
  }
  std::vector<std::string> Calls() const { return view->log.Calls(); }

  std::shared_ptr<RecordingPageView> view;
  // Not owned by the fixture, and not to be deleted by a test either: the bridge goes away by
  // itself on will-close.
  ZRBrowserPageBridge* bridge = nullptr;
};

// Works in two stages: first the table, run while the fixture and the bridge both hold the view,
// then will-close, run when only the bridge does. Will-close cannot be a table row because no call
// may follow it.
TEST_F(PageBridgeTest, EveryOperationReachesTheViewAsItsMessageThenWillCloseIsTheLast) {
  struct Row {
    std::function<void(BrowserPageDelegate&)> call;
    const char* message;
  };
  // Each record gets just the field that the recorder prints, enough to tell that the right one
  // arrived: the link, the scale 1.5, the item height 22.
  RepView::HighlightInfo highlight;
  highlight.linkUrl = "https://link.test/";
  RepView::ViewportInfo viewport;
  viewport.initialScale = 1.5f;
  WebPopupMenuInfo menu;
  menu.itemHeight = 22;
  const BrowserCursor cursor{3};
  const std::vector<NavigationItem> history = {{"https://a.test/", "A"}, {"https://b.test/", "B"}};
  // Some values are picked to expose a bad conversion. Progress 4000000000 is above 2147483647 and
  // would turn negative in a signed 32-bit integer; x -5 and history index -3 would be lost in an
  // unsigned one. The 7 passed with the URL has no counterpart in the view's message.
  const std::vector<Row> rows = {
      {[](auto& d) { d.OnBrowserPageDidCreate(kPage); }, "DidCreate(P)"},
      {[](auto& d) { d.OnBrowserPageDidActivate(kPage); }, "DidActivate(P)"},
      {[](auto& d) { d.OnBrowserPageWillDeactivate(kPage); }, "WillDeactivate(P)"},
      {[](auto& d) { d.OnBrowserPageWillRecreate(kPage); }, "WillRecreate(P)"},
      {[](auto& d) { d.OnBrowserPageDidRecreate(kPage); }, "DidRecreate(P)"},
      {[](auto& d) { d.OnBrowserPageDidSetTitle(kPage, "Title"); }, "DidSetTitle(P|Title)"},
      {[](auto& d) { d.OnBrowserPageDidSetUrl(kPage, "https://u.test/", 7); }, "DidSetUrl(P|https://u.test/)"},
      {[](auto& d) { d.OnBrowserPageDidSetFaviconUrl(kPage, {"f1", "f2", "f3"}); }, "DidSetFaviconUrl(P|[f1;f2;f3])"},
      {[](auto& d) { d.OnBrowserPageDidChangeRect(kPage, RxIntRect(-5, 7, 20, 30)); }, "DidChangeRect(P|-5,7,20,30)"},
      {[&](auto& d) { d.OnBrowserPageDidSetCursor(kPage, cursor); }, "DidSetCursor(P|3)"},
      {[](auto& d) { d.OnBrowserPageDidChangeLoadingState(kPage, true); }, "DidChangeLoadingState(P|1)"},
      {[](auto& d) { d.OnBrowserPageDidNewNavigation(kPage, "https://n.test/"); }, "DidNewNavigation(P|https://n.test/)"},
      {[](auto& d) { d.OnBrowserPageAskSaveLogin(kPage, true); }, "NeedShowSaveLoginDialog(P|1)"},
      {[](auto& d) { d.OnBrowserPageSetTooltipText(kPage, "tip"); }, "SetTooltipText(P|tip)"},
      {[](auto& d) { d.OnBrowserPageNeedShowAlertDialog(kPage, "alert"); }, "NeedShowAlertDialog(P|alert)"},
      {[](auto& d) { d.OnBrowserPageNeedShowConfirmDialog(kPage, "sure?"); }, "NeedShowConfirmDialog(P|sure?)"},
      {[](auto& d) { d.OnBrowserPageNeedShowPromptDialog(kPage, "name?", "bob"); }, "NeedShowPromptDialog(P|name?|bob)"},
      {[](auto& d) { d.OnBrowserPageNeedShowBeforeUnloadDialog(kPage, "leave?"); },
       "NeedShowBeforeUnloadDialog(P|leave?)"},
      {[](auto& d) { d.OnBrowserPageNeedShowRepostFormDialog(kPage); }, "NeedShowRepostFormDialog(P)"},
      {[](auto& d) { d.OnBrowserPageNeedShowActionMessage(kPage, "saved", "bottom"); },
       "NeedShowActionMessage(P|saved|bottom)"},
      {[](auto& d) { d.OnBrowserPageNeedShowFileChooserDialog(kPage, true, "image/*"); },
       "NeedShowFileChooserDialog(P|1|image/*)"},
      {[](auto& d) { d.OnBrowserPageToggleFullscreenMode(kPage, true); }, "ToggleFullscreenMode(P|1)"},
      {[&](auto& d) { d.OnBrowserPageDidSetHighlightInfo(kPage, highlight); },
       "DidSetHighlightInfo(P|https://link.test/)"},
      {[&](auto& d) { d.OnBrowserPageDidSetViewportInfo(kPage, viewport); }, "DidSetViewportInfo(P|1.5)"},
      {[](auto& d) { d.OnBrowserPageDidShowSoftInput(kPage, RxIntRect(0, 200, 320, 216)); },
       "DidShowSoftInput(P|0,200,320,216)"},
      {[](auto& d) { d.OnBrowserPageDidHideSoftInput(kPage); }, "DidHideSoftInput(P)"},
      {[&](auto& d) { d.OnBrowserPageDidShowPopupMenu(kPage, menu, RxIntRect(1, 2, 3, 4)); },
       "DidShowPopupMenu(P|22|1,2,3,4)"},
      {[](auto& d) { d.OnBrowserPageDidClosePopupMenu(kPage); }, "DidClosePopupMenu(P)"},
      {[](auto& d) { d.OnBrowserPageUpdateProgress(kPage, 4000000000u); }, "DidUpdateProgress(P|4000000000)"},
      {[](auto& d) { d.OnBrowserPageDidBlockUrl(kPage, "https://ad.test/", "https://p.test/"); },
       "DidBlockUrl(P|https://ad.test/|https://p.test/)"},
      {[](auto& d) { d.OnBrowserPageNotifyCertificateError(kPage, "bad.test"); }, "NotifyCertificateError(P|bad.test)"},
      {[](auto& d) { d.OnBrowserPageLoadUnknownScheme(kPage, "tel:1"); }, "DidLoadUnknownScheme(P|tel:1)"},
      {[](auto& d) { d.OnBrowserPageFileUploadConfirmed(kPage); }, "DidFileUploadConfirmed(P)"},
      {[&](auto& d) { d.OnBrowserUpdateNavigationHistory(kPage, history, -3); },
       "UpdateNavigationHistory(P|[https://a.test/=A;https://b.test/=B]|-3)"},
      {[](auto& d) { d.OnBrowserPageStartUpload(kPage); }, "StartUpload(P)"},
      {[](auto& d) { d.OnBrowserPageUploadDone(kPage); }, "UploadDone(P)"},
      {[](auto& d) { d.OnBrowserPagePrintPage(kPage); }, "PrintPage(P)"},
      {[](auto& d) { d.OnBrowserPageShowValidationMessage(kPage, RxIntRect(5, 6, 7, 8), "required", "fill it"); },
       "ShowValidationMessage(P|5,6,7,8|required|fill it)"},
      {[](auto& d) { d.OnBrowserPageHideValidationMessage(kPage); }, "HideValidationMessage(P)"},
      {[](auto& d) { d.OnBrowserPagePreventScrollInThisTouch(kPage); }, "PreventScrollInThisTouch(P)"},
      {[](auto& d) { d.OnBrowserPageInputEventAck(kPage, 77); }, "ReceiveInputEventAck(P|77)"},
  };
  // With will-close, every one of the 42 operations.
  ASSERT_EQ(rows.size() + 1, 42u);
  // Read while the view is still alive, so it includes it. The count must stay the same when the
  // test lets go and fall by one after will-close.
  const int64_t viewsBefore = LivePageViews();
  BrowserPageDelegate& engineSide = *bridge;
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    row.call(engineSide);
    expected.push_back(row.message);
    // Checked straight after the call with no run loop in between, so the bridge has to forward
    // synchronously.
    EXPECT_EQ(view->log.Last(), row.message);
  }
  // Records pass by reference, unconverted.
  engineSide.OnBrowserPageDidSetCursor(kPage, cursor);
  // Compares addresses, not contents: a bridge that passed a copy of the cursor would fail here
  // even with equal values.
  EXPECT_EQ(view->lastRecord, &cursor);
  view->log.Clear();

  // The view's own log dies with the view during will-close, so the final message is recorded in a
  // second recorder that the test keeps alive.
  auto outliving = std::make_shared<testing_support::CallRecorder>();
  view->outliving = outliving;
  // Taken before the reset below, since afterwards the test has no other way to see whether the
  // view still exists.
  std::weak_ptr<RecordingPageView> watched = view;
  view.reset();
  EXPECT_EQ(LivePageViews(), viewsBefore) << "the bridge holds the view";
  // The last permitted use of engineSide and bridge, as both refer to an object that ends inside
  // this call.
  engineSide.OnBrowserPageWillClose(kPage);
  // The bridge was the last holder: the view got will-close last and is gone.
  EXPECT_EQ(outliving->Calls(), std::vector<std::string>{"WillClose(P)"});
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(LivePageViews(), viewsBefore - 1);
}

// Covers the inputs where the bridge must change or drop something. Invalid text becomes empty but
// keeps its place, so three favicons with a bad middle one still give three entries, "[f1;;f3]".
TEST_F(PageBridgeTest, ConversionsOfTextGeometryListsAndHistory) {
  BrowserPageDelegate& engineSide = *bridge;
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // The two URL rows differ only in the last argument, 2 and 7, and expect the same message, which
  // pins down that the view is not told the difference.
  const std::vector<Row> rows = {
      {"title not UTF-8", [&] { engineSide.OnBrowserPageDidSetTitle(kPage, kNotUtf8); }, "DidSetTitle(P|)"},
      {"prompt, default not UTF-8", [&] { engineSide.OnBrowserPageNeedShowPromptDialog(kPage, "q", kNotUtf8); },
       "NeedShowPromptDialog(P|q|)"},
      {"one favicon of three not UTF-8",
       [&] { engineSide.OnBrowserPageDidSetFaviconUrl(kPage, {"f1", kNotUtf8, "f3"}); }, "DidSetFaviconUrl(P|[f1;;f3])"},
      {"no favicon", [&] { engineSide.OnBrowserPageDidSetFaviconUrl(kPage, {}); }, "DidSetFaviconUrl(P|[])"},
      {"back/forward", [&] { engineSide.OnBrowserPageDidSetUrl(kPage, "https://u.test/", 2); },
       "DidSetUrl(P|https://u.test/)"},
      {"new load", [&] { engineSide.OnBrowserPageDidSetUrl(kPage, "https://u.test/", 7); },
       "DidSetUrl(P|https://u.test/)"},
      {"empty history", [&] { engineSide.OnBrowserUpdateNavigationHistory(kPage, {}, 0); },
       "UpdateNavigationHistory(P|[]|0)"},
      {"history with a title not UTF-8",
       [&] { engineSide.OnBrowserUpdateNavigationHistory(kPage, {{"https://a.test/", kNotUtf8}}, 0); },
       "UpdateNavigationHistory(P|[https://a.test/=]|0)"},
  };
  for (const Row& row : rows) {
    // Clearing before each row lets the comparison below demand exactly one message per call, not
    // just the right last one.
    view->log.Clear();
    row.call();
    EXPECT_EQ(Calls(), std::vector<std::string>{row.message}) << row.name;
  }

  // x -5 and width 20 arrive as -5.0 and 20.0, through single precision.
  engineSide.OnBrowserPageDidChangeRect(kPage, RxIntRect(-5, 0, 20, 16777217));
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it rounds to 16777216. Were
  // the height converted straight to double, it would stay 16777217 and this would fail.
  EXPECT_EQ(view->lastRect, platform::Rect(-5.0, 0.0, 20.0, 16777216.0));

  // A history of n entries: n items, url before title, index unchanged.
  std::vector<NavigationItem> items;
  for (int i = 0; i < 5; ++i) items.push_back({"https://" + std::to_string(i) + ".test/", "T" + std::to_string(i)});
  engineSide.OnBrowserUpdateNavigationHistory(kPage, items, 3);
  // Must stop the test on a mismatch, because the loop indexes lastHistory by the size of items.
  ASSERT_EQ(view->lastHistory.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(view->lastHistory[i]->url, items[i].url);
    EXPECT_EQ(view->lastHistory[i]->title, items[i].title);
  }
  EXPECT_EQ(view->log.Last(), "UpdateNavigationHistory(P|[https://0.test/=T0;https://1.test/=T1;https://2.test/=T2;"
                              "https://3.test/=T3;https://4.test/=T4]|3)");
  // Frees the bridge, which the fixture leaves to the test.
  engineSide.OnBrowserPageWillClose(kPage);
}

// Has no expectations of its own: it passes if none of the calls touches the missing view and the
// bridge is still freed at the end.
TEST(PageBridgeWithoutView, DropsEveryMessageAndStillEndsAtWillClose) {
  ZRBrowserPageBridge* bridge = ZRBrowserPageBridge::Create(nullptr);
  bridge->OnBrowserPageDidSetTitle(kPage, "t");
  bridge->OnBrowserUpdateNavigationHistory(kPage, {{"u", "t"}}, 0);
  // LeakSanitizer sees the bridge freed.
  bridge->OnBrowserPageWillClose(kPage);
}

// The application object's share of the factory.
class PageFactoryDelegate final : public ZRBrowserPageBridgeFactoryDelegate {
 public:
  // Notes the request before deciding, so a refused one is listed too. Bridges made here all share
  // the one view.
  ZRBrowserPageBridge* CreateBrowserPageBridgeWithInfo(const BrowserPageDelegateFactory::PageCreateInfo& info) override {
    infos.push_back(info.url + (info.fromServer ? " server" : "") + (info.initiallyActivated ? " active" : ""));
    if (!view) return nullptr;
    return ZRBrowserPageBridge::Create(view);
  }
  std::vector<std::string> infos;
  // Null makes the delegate refuse. While set, it is a strong reference that keeps the view alive
  // alongside any bridge.
  std::shared_ptr<RecordingPageView> view;
};

// Goes through the factory's states in turn: no delegate, a delegate that refuses, one that makes
// a bridge, and a delegate that has died.
TEST(PageBridgeFactory, AsksItsDelegateWhileItLivesAndAnswersNullWithoutOne) {
  BrowserPageBridgeFactory factory;
  BrowserPageDelegateFactory::PageCreateInfo info;
  info.url = "https://x.test/";
  info.initiallyActivated = true;
  EXPECT_EQ(factory.CreateBrowserPageDelegate(info), nullptr);

  auto delegate = std::make_shared<PageFactoryDelegate>();
  factory.SetDelegate(delegate);
  EXPECT_EQ(factory.CreateBrowserPageDelegate(info), nullptr) << "the delegate made no bridge";
  delegate->view = platform::Make<RecordingPageView>();
  BrowserPageDelegate* made = factory.CreateBrowserPageDelegate(info);
  ASSERT_NE(made, nullptr);
  // The caller of the factory has to end what it was given; without this the bridge and its hold
  // on the view would leak.
  made->OnBrowserPageWillClose(kPage);
  // Two entries for three calls so far: the first call had no delegate to ask, the second was
  // asked and refused, the third made the bridge.
  EXPECT_EQ(delegate->infos, (std::vector<std::string>{"https://x.test/ active", "https://x.test/ active"}));

  // Held weakly: gone, it is asked no more.
  delegate.reset();
  EXPECT_EQ(factory.CreateBrowserPageDelegate(info), nullptr);
}

// The embedder of a real browser client: its page factory is the bridge
// factory, whose delegate makes one recording view per page.
class BridgedClientDelegate final : public testing_support::StoreBackedBrowserClientDelegate {
 public:
  // Points into this object, so the result is good only as long as the delegate itself lives.
  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return &factory; }
  BrowserPageBridgeFactory factory;
};

TEST(PageBridgeUnderAnEnginePage, ServerEventsReachTheViewOnTheMainThreadAndCloseReleasesIt) {
  browser_client_test::ResetClientSingletons();
  testing_support::TempDir dir;
  BridgedClientDelegate embedder;
  // Kept in a local for the whole test because the factory holds its delegate only weakly.
  auto factoryDelegate = std::make_shared<PageFactoryDelegate>();
  factoryDelegate->view = platform::Make<RecordingPageView>();
  std::weak_ptr<RecordingPageView> watched = factoryDelegate->view;
  embedder.factory.SetDelegate(factoryDelegate);
  SmartPointer<SessionManager> manager = browser_client_test::CreateOfflineSessionManager();
  SmartPointer<BrowserClientImpl> client = browser_client_test::CreateClient(
      browser_client_test::ConfigWithFilesIn(dir.path(), "bridge-device"), &embedder, manager.get());
  auto context = testing_support::FakeRepContext::Create();
  // Installed before NewPage, as the page's object id is used with this context below to play the
  // server's part.
  client->SetRepContextForTesting(SmartPointer<RepContext>(context.get()), BrowserClient::ConnectionConnected);

  SmartPointer<BrowserPage> page =
      client->NewPage("https://one.test/", RxIntSize(320, 480), BrowserPage::kBrowserModeDesktop, nullptr, 0, false,
                      nullptr);
  ASSERT_TRUE(page);
  // A plain reference, since the shared pointer behind it is dropped a few lines down. It stays
  // valid only until page->Close().
  RecordingPageView& view = *factoryDelegate->view;
  // The page's address is known only once NewPage returns. DidCreate and DidActivate were logged
  // before that, which is why they are expected with "?" and the titles with "P".
  view.names[page.get()] = "P";
  auto outliving = std::make_shared<testing_support::CallRecorder>();
  view.outliving = outliving;
  // Leaves the bridge as the view's only owner, so that closing the page can be seen to destroy
  // it.
  factoryDelegate->view.reset();
  const uint32_t id = page->GetRepView()->GetRepObject()->GetObjectId();
  // A valid two-byte character, to show that text beyond ASCII passes unchanged, followed by the
  // invalid string that must arrive empty.
  ASSERT_TRUE(context->SetRemoteAttribute(id, RepView::kAttrTitle, PackValue("Caf\xC3\xA9")));
  ASSERT_TRUE(context->SetRemoteAttribute(id, RepView::kAttrTitle, PackValue(kNotUtf8)));
  // Four is two messages from creating the page plus one per title. The 60 seconds are only a
  // ceiling, as the wait ends once the condition holds.
  ASSERT_TRUE(RunLoop::Main().RunUntil([&] { return view.log.Count() >= 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(view.log.Calls(), (std::vector<std::string>{"DidCreate(?)", "DidActivate(?)", "DidSetTitle(P|Caf\xC3\xA9)",
                                                         "DidSetTitle(P|)"}));
  EXPECT_EQ(view.offMainCalls, 0);

  page->Close();
  // Read from the outliving recorder with no run loop after Close(): will-close is delivered
  // inside that call, and the view is already gone.
  EXPECT_EQ(outliving->Last(), "WillClose(P)");
  EXPECT_TRUE(watched.expired());

  // The client stops before the context it uses, and the loop is drained after each so that tasks
  // still queued run before the next step.
  client->Shutdown();
  RunLoop::Main().RunUntilIdle();
  context->Shutdown();
  RunLoop::Main().RunUntilIdle();
  browser_client_test::KeepToTheEnd(std::move(client));
  browser_client_test::KeepToTheEnd(std::move(manager));
  browser_client_test::ResetClientSingletons();
}

}  // namespace
}  // namespace quorvex
