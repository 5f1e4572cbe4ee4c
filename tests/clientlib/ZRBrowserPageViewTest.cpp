// The page view and TalvoView over a recording browser client whose pages
// report their events as the engine does: creation by connection state,
// the engine page's lifecycle and events, unknown schemes, layout, zoom and
// modes, and the public view's own state.
#include "clientlib/ZRBrowserPageView.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/RepDevice.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRPageVisibility.h"
#include "platform/foundation/AppDataRoot.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextArea.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "testing/SourcePath.h"
#include "testing/fakes/ScopedEnv.h"
#include "testing/ui/Driver.h"
#include "platform/ui/ViewController.h"
#include "clientlib/ZRMousePointerView.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using quorvex::RepView;
using quorvex::SmartPointer;
using testing_support::FakeBrowserFrame;
using testing_support::FakeBrowserPage;

// Gives every item a title derived from its URL, so a restored list can be checked in one line:
// "u1" gets the title "T u1", and the recording page writes the pair as "u1|T u1".
std::vector<std::shared_ptr<ZRNavigationItem>> Items(std::initializer_list<const char*> urls) {
  std::vector<std::shared_ptr<ZRNavigationItem>> items;
  for (const char* url : urls) items.push_back(ZRNavigationItem::ItemWithURL(url, std::string("T ") + url));
  return items;
}

// Writes "Name(args)" lines for the delegate methods it answers.
class RecordingTalvoDelegate final : public TalvoViewDelegate {
 public:
  std::vector<std::string> lines;
  // When false, the chooser method returns an empty answer instead of recording a line. The page
  // view takes that as nobody having handled the request and cancels the upload, which the file
  // chooser test relies on.
  bool answersUploadChooser = true;

  platform::Answer<void> TalvoViewDidStartLoad(TalvoView&) override { return Say("start"); }
  platform::Answer<void> TalvoViewDidFinishLoad(TalvoView&) override { return Say("finish"); }
  platform::Answer<void> TalvoViewDidCreateWithID(TalvoView&, int32_t id) override {
    return Say("created " + std::to_string(id));
  }
  platform::Answer<void> TalvoViewDidChangeTitle(TalvoView&, const std::string& t) override {
    return Say("title " + t);
  }
  platform::Answer<void> TalvoViewDidChangeRequest(TalvoView&, const std::string& url) override {
    return Say("request " + url);
  }
  platform::Answer<void> TalvoViewDidNewNavigation(TalvoView&, const std::string& url) override {
    return Say("navigation " + url);
  }
  platform::Answer<void> TalvoViewDidChangeFavicon(TalvoView&, const std::vector<std::string>& urls) override {
    return Say("favicon " + std::to_string(urls.size()));
  }
  // Two decimals keep the line stable for comparison. The engine reports a percentage and the
  // delegate hears a fraction, so an engine value of 37 is recorded as "progress 0.37".
  platform::Answer<void> TalvoViewDidChangeLoadingProgress(TalvoView&, float progress) override {
    char text[32];
    std::snprintf(text, sizeof text, "progress %.2f", progress);
    return Say(text);
  }
  platform::Answer<void> TalvoViewDidChangeHistory(TalvoView&, const std::vector<std::shared_ptr<ZRNavigationItem>>& h,
                                                   uint32_t index) override {
    return Say("history " + std::to_string(h.size()) + " @" + std::to_string(index));
  }
  platform::Answer<void> TalvoViewWillClose(TalvoView&) override { return Say("close"); }
  platform::Answer<void> TalvoViewShowUploadFileChooser(TalvoView&, const std::string& types, bool multi) override {
    if (!answersUploadChooser) return {};
    return Say("chooser " + types + (multi ? " multi" : ""));
  }
  platform::Answer<void> TalvoViewToggleFullscreenMode(TalvoView&, bool on) override {
    return Say(std::string("fullscreen ") + (on ? "1" : "0"));
  }

 private:
  // Records the line and reports the call as answered. Methods of the interface that are not
  // overridden here leave no line, so an exact comparison of lines covers just the events this
  // class overrides.
  platform::Answer<void> Say(std::string line) {
    lines.push_back(std::move(line));
    return platform::AnswerFlag::Answered();
  }
};

class PageViewTest : public quorvex::view_test::ViewFixture {
 protected:
  // The app fixture comes first because client() reaches through m_app, and the remote view must
  // exist before a page can be tied to it. The client is told to make pages last, so a test that
  // sets the connected state finds a client whose NewPage yields a usable page.
  void SetUp() override {
    m_app = std::make_unique<AppFixture>(Profile());
    ZRBrowserFrameView::ResetProcessStateForTesting();
    ViewFixture::SetUp();
    ASSERT_TRUE(MakeRemoteView(m_viewAttributes));
    m_app->App();
    TalvoClientConfig::SharedInstance();
    client().makePages = true;
    // The lambda reads m_view when a page is made, not now, so it follows the fixture's current
    // view. It holds a plain this, which is fine as long as pages are made during the test; a test
    // may set it to null to get pages without a remote view.
    client().pageRepView = [this] { return m_view; };
  }

  // Takes things down in the order the engine would: frames announce their deletion while the page
  // view is still there to hear it, then the views go, then the remaining pages close. The app
  // fixture goes last because the client, the clock and the pages all belong to it.
  void TearDown() override {
    for (auto& frame : m_frames) {
      if (frame.bridge) frame.bridge->OnBrowserFrameWillDelete(frame.frame.get());
    }
    m_frames.clear();
    talvo.reset();
    pageView.reset();
    // Pages still open close as the engine closes them when it goes.
    while (!client().pages.empty()) client().pages.front()->Close();
    // Three seconds is longer than the two-second delay that client type 104 puts before finishing
    // a creation, so delayed work of that length has run out before the fixture is dismantled.
    m_app->env.Advance(3);
    ViewFixture::TearDown();
    ZRBrowserFrameView::ResetProcessStateForTesting();
    m_app.reset();
  }

  // Virtual so that a derived fixture can start on another device; SetUp reads it once, when it
  // makes the app fixture. Tests that change the device midway call SetDeviceProfile instead.
  virtual platform::DeviceProfile Profile() const { return platform::DeviceProfile::Phone2x(); }
  RecordingBrowserClient& client() { return *m_app->client; }
  // Sets the state silently. A page view created afterwards sees it at once, but one that is
  // already waiting must also be told with PostConnected.
  void Connect(quorvex::BrowserClient::ConnectionState state = quorvex::BrowserClient::ConnectionConnected) {
    client().state = state;
  }
  // Posts the notice without touching the client's state, so a waiting page view gets its page
  // only if Connect was called before. Tests use the two steps separately to place a request or a
  // history in between.
  void PostConnected() {
    platform::NotificationHub::Default()->Post(notify::kIsConnected, m_app->app);
  }
  void Run() { m_app->env.RunUntilIdle(); }
  std::vector<std::string> NewPages() const {
    std::vector<std::string> out;
    for (const std::string& call : m_app->client->calls) {
      if (call.rfind("NewPage", 0) == 0) out.push_back(call);
    }
    return out;
  }
  // The newest page, or null when none is open. A closed page leaves the client's list, so after a
  // close and a new creation this is the replacement.
  FakeBrowserPage* Page() { return client().pages.empty() ? nullptr : client().pages.back().get(); }
  // Matches by prefix, so one short prefix can collect several kinds of call in their order: "E"
  // picks up both EnterFullscreen and ExitFullscreen. Without a page the result is empty, so check
  // separately that a page exists where an empty result is the expectation.
  std::vector<std::string> PageCalls(const std::string& prefix) {
    std::vector<std::string> out;
    if (FakeBrowserPage* page = Page()) {
      for (const std::string& call : page->calls) {
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
      }
    }
    return out;
  }
  // Needs an open page whose delegate is still set, since both are used unchecked. Fetch it again
  // after a page closes: the bridge is deleted then and a new page answers through another one.
  quorvex::ZRBrowserPageBridge* Bridge() { return static_cast<quorvex::ZRBrowserPageBridge*>(Page()->delegate); }

  // A page view that has its engine page.
  void OpenPage(const platform::Rect& frame = platform::Rect(0, 0, 320, 480)) {
    Connect();
    pageView = ZRBrowserPageView::Create(frame);
    Run();
    ASSERT_NE(pageView->GetBrowserPage(), nullptr);
  }

  // The page's main frame view, made through the app's frame factory and
  // the engine's created event.
  std::shared_ptr<ZRBrowserMainFrameView> ShowMainFrame(bool engineFrameHasDelegate = true) {
    SmartPointer<quorvex::RepFrame> repFrame = MakeFrame(900, 0);
    Shown shown;
    shown.frame = SmartPointer<FakeBrowserFrame>(new FakeBrowserFrame(repFrame));
    shown.bridge = m_app->App().ViewFactories().CreateBrowserFrameBridgeForPage(Page(), nullptr);
    shown.frame->delegate = engineFrameHasDelegate ? shown.bridge : nullptr;
    shown.frame->viewport = quorvex::RxIntRect(0, 0, 320, 480);
    Page()->frame = shown.frame.get();
    shown.bridge->OnBrowserFrameDidCreate(shown.frame.get());
    // Holds the engine frame for the rest of the test and gives TearDown the bridge to which it
    // must send the will-delete event.
    m_frames.push_back(shown);
    return std::dynamic_pointer_cast<ZRBrowserMainFrameView>(shown.bridge->Delegate());
  }

  // Invalidating first makes sure LayoutNow has work to do even when nothing has changed. The page
  // size is not sent within this pass, so tests advance the clock before looking for SetPageSize.
  void Layout() {
    pageView->InvalidateLayout();
    pageView->LayoutNow();
  }

  // The frame is held by reference, the bridge by plain pointer: the entry does not own the
  // bridge, and TearDown hands it the will-delete event before the entries are dropped.
  struct Shown {
    SmartPointer<FakeBrowserFrame> frame;
    quorvex::ZRBrowserFrameBridge* bridge = nullptr;
  };
  std::map<int32_t, quorvex::PackValue> m_viewAttributes;
  std::unique_ptr<AppFixture> m_app;
  std::deque<Shown> m_frames;
  std::shared_ptr<ZRBrowserPageView> pageView;
  std::shared_ptr<TalvoView> talvo;
};

// ---- Creation and the engine page.

TEST_F(PageViewTest, InitialisationMakesThePartsAtTheirPlaces) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  EXPECT_EQ(pageView->DummyTextInput()->Frame(), platform::Rect(-100, -100, 32, 32));
  EXPECT_FALSE(pageView->DummyTextInput()->Interactive());
  ASSERT_TRUE(pageView->InputAccessoryBar());
  EXPECT_EQ(pageView->InputAccessoryBar()->Frame(), platform::Rect(0, 0, 320, 40));
  EXPECT_EQ(pageView->MousePointerView()->Frame(), platform::Rect(-1, -1, 0, 0));
  EXPECT_TRUE(pageView->MousePointerView()->Hidden());
  EXPECT_EQ(pageView->MousePadView()->Frame(), platform::Rect(-10000, 10000, 200, 160));
  EXPECT_EQ(pageView->MousePadView()->MovingBounds(), platform::Rect(0, 0, 320, 480));
  EXPECT_FALSE(pageView->Tooltip()->Hidden());
  const double pad = ZRGamePadView::kPanelHeight;
  // The pads stand 40 points above the bottom edge, one against each side. With panels of 160 by
  // 160 on this 320 by 480 page that is y = 480 - 160 - 40 = 280, at x = 0 and x = 160.
  EXPECT_EQ(pageView->LeftGamePadView()->Frame(), platform::Rect(0, 480 - pad - 40, ZRGamePadView::kPanelWidth, pad));
  EXPECT_EQ(pageView->RightGamePadView()->Frame(),
            platform::Rect(320 - ZRGamePadView::kPanelWidth, 480 - pad - 40, ZRGamePadView::kPanelWidth, pad));
  EXPECT_EQ(pageView->LeftGamePadView()->PanelType(), 0);
  EXPECT_EQ(pageView->RightGamePadView()->PanelType(), 1);
  // The page view is converted to the delegate interface before comparing, because that base can
  // sit at another address than the start of the object.
  EXPECT_EQ(pageView->LeftGamePadView()->Delegate().get(), static_cast<ZRGamePadViewDelegate*>(pageView.get()));
  // No halden_pit bundle: the buttons exist with images of size 0, hidden.
  ASSERT_TRUE(pageView->ScrollToTopButton());
  EXPECT_EQ(pageView->ScrollToTopButton()->Frame(), platform::Rect(320, 240, 0, 0));
  EXPECT_TRUE(pageView->ScrollToBottomButton()->Hidden());
  // Subview order as made.
  const auto& children = pageView->Children();
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[0], pageView->DummyTextInput());
  EXPECT_EQ(children[3], pageView->MousePointerView());
  EXPECT_EQ(children[7], pageView->RightGamePadView());
  EXPECT_EQ(pageView->Background(), platform::Color::White());
  const ZRGamePadView& left = *pageView->LeftGamePadView();
  const std::vector<std::string> keys = {"Left", "Up", "Right", "Down", "X", "Esc", "Space", "Enter"};
  for (int32_t button = 0; button < 8; ++button) EXPECT_EQ(left.KeyOfButton(button), keys[button]);
  // Buttons run from 0 to 7. An index just past either end gives no key instead of reading outside
  // the table, and the press handling depends on this to ignore unknown buttons.
  EXPECT_FALSE(left.KeyOfButton(8));
  EXPECT_FALSE(left.KeyOfButton(-1));
}

// Both settings are read when the page view is made, so they must be set before Create. The page
// view then has six children, two fewer than the eight of the default set-up.
TEST_F(PageViewTest, ClientType104HasNoAccessoryBarAndNoScrollButtonsWhenSwitchedOff) {
  TalvoClientConfig::SharedInstance()->SetClientType(ZRBrowserPageView::kClientType104);
  TalvoClientConfig::SharedInstance()->SetShowScrollToEndButton(false);
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  EXPECT_FALSE(pageView->InputAccessoryBar());
  EXPECT_FALSE(pageView->ScrollToTopButton());
  EXPECT_EQ(pageView->Children().size(), 6u);
}

TEST_F(PageViewTest, TheTooltipDrawsItsTextInsetByFour) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->Tooltip()->SetFrame(platform::Rect(10, 10, 100, 30));
  // The rectangle is in the tooltip's own coordinates, so the frame's origin of 10, 10 plays no
  // part: 4 points off each side of 100 by 30 leaves 92 by 22.
  EXPECT_EQ(pageView->Tooltip()->TextRect(), platform::Rect(4, 4, 92, 22));
}

// Create looks at the connection state twice: at once, to start the client or queue the creation,
// and again when the queued creation runs. The two state columns let a row change the connection
// between those moments.
TEST_F(PageViewTest, CreationFollowsTheConnectionState) {
  struct Row {
    const char* name;
    quorvex::BrowserClient::ConnectionState atCreation;
    // The state when the queued creation runs.
    quorvex::BrowserClient::ConnectionState whenQueuedRuns;
    std::vector<std::string> calls;
    bool skipLine;
  };
  // The last row is the case where the connection drops in between: the creation was queued while
  // connected, finds the client connecting when it runs, asks for no page and writes the skip line
  // to the log.
  const Row rows[] = {
      {"not started", quorvex::BrowserClient::ConnectionNotStarted, quorvex::BrowserClient::ConnectionNotStarted,
       {"Start"}, false},
      {"connecting", quorvex::BrowserClient::ConnectionConnecting, quorvex::BrowserClient::ConnectionConnecting, {},
       false},
      {"connected", quorvex::BrowserClient::ConnectionConnected, quorvex::BrowserClient::ConnectionConnected,
       {"NewPage [] 320x480 mode 0 id 0 dialog 0 0x0"}, false},
      {"connection gone before the queued creation", quorvex::BrowserClient::ConnectionConnected,
       quorvex::BrowserClient::ConnectionConnecting, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::LogCapture log;
    client().calls.clear();
    client().state = row.atCreation;
    pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
    // Must lie between Create and Run, as this is the window in which the real connection could
    // change.
    client().state = row.whenQueuedRuns;
    Run();
    EXPECT_EQ(client().calls, row.calls);
    EXPECT_EQ(log.Contains(ZRBrowserPageView::kSkipCreateLogLine), row.skipLine);
    while (!client().pages.empty()) client().pages.front()->Close();
    // The pages are closed and the view is dropped within the row, so that the next row starts
    // with an empty list and its calls come from its own view.
    pageView.reset();
  }
}

// A request made while waiting is kept and travels inside NewPage, so no separate NavigateToUrl
// follows. The connection notice is posted twice to show that the second one does not ask for
// another page. Once the page exists, a request goes to it directly.
TEST_F(PageViewTest, ARequestBeforeTheConnectionBecomesTheOnePageRequest) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->LoadRequest("http://a.test/");
  Run();
  EXPECT_TRUE(NewPages().empty());
  Connect();
  PostConnected();
  PostConnected();
  Run();
  EXPECT_EQ(NewPages(), (std::vector<std::string>{"NewPage [http://a.test/] 320x480 mode 0 id 0 dialog 0 0x0"}));
  EXPECT_EQ(Page()->calls, (std::vector<std::string>{"SetBrowserMode 0"}));
  pageView->LoadRequest("http://b.test/");
  EXPECT_EQ(Page()->calls.back(), "NavigateToUrl http://b.test/");
}

// A restored history takes the place of the request that was waiting: NewPage carries an empty
// URL, and the entries follow as one RestoreNavigationHistory call with the chosen index, here
// "@1" for the second of three.
TEST_F(PageViewTest, AHistoryBeforeTheConnectionIsRestoredOnceThePageExists) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->LoadRequest("http://ignored.test/");
  EXPECT_TRUE(pageView->RestoreNavigationHistory(Items({"u1", "u2", "u3"}), 1));
  Connect();
  PostConnected();
  Run();
  EXPECT_EQ(NewPages(), (std::vector<std::string>{"NewPage [] 320x480 mode 0 id 0 dialog 0 0x0"}));
  EXPECT_EQ(PageCalls("Restore"),
            (std::vector<std::string>{"RestoreNavigationHistory u1|T u1 u2|T u2 u3|T u3 @1"}));
}

// With no page and no history, the pending request stands in as a single entry whose title is its
// URL. An index beyond the list reads as 0 but is remembered: 3 is out of range for one entry and
// valid again once four entries are set.
TEST_F(PageViewTest, HistoryAndIndexQueries) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->LoadRequest("http://r.test/");
  pageView->SetCurrentEntryIndex(3);
  EXPECT_EQ(pageView->CurrentEntryIndex(), 0u);
  const auto history = pageView->NavigationHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]->url, "http://r.test/");
  EXPECT_EQ(history[0]->title, "http://r.test/");
  pageView->SetNavigationHistory(Items({"a", "b", "c", "d"}));
  EXPECT_EQ(pageView->CurrentEntryIndex(), 3u);
}

TEST_F(PageViewTest, APageSizeLeavesOutTheHeaderAndTruncates) {
  Connect();
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480.5));
  // Set after Create and before Run, so the queued creation still takes the header into account.
  // 480.5 - 44 = 436.5, and the fraction is cut off, not rounded, giving 436.
  pageView->SetHeaderView(platform::ui::View::Create(platform::Rect(0, 0, 320, 44)));
  Run();
  EXPECT_EQ(NewPages(), (std::vector<std::string>{"NewPage [] 320x436 mode 0 id 0 dialog 0 0x0"}));
}

// Follows the events from the engine page through its bridge and the page view to the public
// view's delegate. LoadRequest adds no line by itself: the "request" line comes from the engine's
// answer that the URL was set.
TEST_F(PageViewTest, PageEventsReachTheDelegateAsTalvoViewEvents) {
  Connect();
  auto delegate = std::make_shared<RecordingTalvoDelegate>();
  talvo = TalvoView::Create(platform::Rect(0, 0, 320, 480));
  talvo->SetDelegate(delegate);
  pageView = talvo->BrowserPageView();
  Run();
  FakeBrowserPage* page = Page();
  ASSERT_NE(page, nullptr);
  quorvex::ZRBrowserPageBridge* bridge = Bridge();
  pageView->LoadRequest("http://x.test/");
  bridge->OnBrowserPageDidSetUrl(page, "http://x.test/", 7);
  bridge->OnBrowserPageDidSetTitle(page, "X");
  bridge->OnBrowserPageUpdateProgress(page, 37);
  bridge->OnBrowserPageDidNewNavigation(page, "http://y.test/");
  bridge->OnBrowserPageDidSetFaviconUrl(page, {"i1", "i2"});
  bridge->OnBrowserUpdateNavigationHistory(page, {{"h1", "H1"}, {"h2", "H2"}}, 1);
  EXPECT_EQ(delegate->lines, (std::vector<std::string>{"created 1", "request http://x.test/", "title X",
                                                       "progress 0.37", "navigation http://y.test/", "favicon 2",
                                                       "history 2 @1"}));
  // The history and index reported by the engine are stored on the way to the delegate, so later
  // queries give the reported two entries and index 1.
  EXPECT_EQ(pageView->CurrentEntryIndex(), 1u);
  EXPECT_EQ(talvo->NavigationHistory().size(), 2u);
  EXPECT_FALSE(pageView->DisableFlashVideoButton());
  pageView->ExecuteAction("share", "a=1&b=2");
  EXPECT_EQ(page->calls.back(), "ExecuteExtension share a=1&b=2");
}

// A kit-object delegate that, on a title, lets go of the only references to
// itself and to its TalvoView, then still writes to its own fields: the
// view calls it without a reference taken, so both must outlive the call.
class LetGoOnTitle final : public platform::Object, public TalvoViewDelegate {
 public:
  // The pointers lead to the test's own variables, so resetting through them drops the references
  // held there. A null pointer means that this row keeps the reference.
  std::shared_ptr<LetGoOnTitle>* self = nullptr;
  std::shared_ptr<TalvoView>* view = nullptr;
  std::vector<std::string>* heard = nullptr;

  platform::Answer<void> TalvoViewDidChangeTitle(TalvoView& from, const std::string& t) override {
    // The order matters: both references are dropped first, and only then are the object's own
    // fields and the calling view used. If the caller did not keep the two alive for the length of
    // the call, the lines below would touch freed memory.
    if (self) self->reset();
    if (view) view->reset();
    m_titles.push_back(t);  // after both went
    heard->push_back(t + (from.BrowserPageView() ? " with its page view" : ""));
    return platform::AnswerFlag::Answered();
  }

 private:
  std::vector<std::string> m_titles;
};

// Runs the four combinations of references dropped during the callback. The fixture's pageView
// stays unset here, because another reference held by the test would blur when the view dies.
TEST_F(PageViewTest, AKitDelegateHearsTitlesAndMayLetGoOfItselfAndTheViewWhileHearingOne) {
  struct Row {
    const char* name;
    bool dropSelf;
    bool dropView;
  };
  const Row rows[] = {{"keeps both", false, false}, {"drops itself", true, false}, {"drops the view", false, true},
                      {"drops both", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connect();
    std::vector<std::string> heard;
    auto delegate = platform::Make<LetGoOnTitle>();
    platform::Weak<LetGoOnTitle> weakDelegate = delegate;
    delegate->heard = &heard;
    talvo = TalvoView::Create(platform::Rect(0, 0, 320, 480));
    // The view gets a weak reference, so the test's variable is what keeps the delegate alive.
    // With a strong one, dropping that variable would not end the delegate and the rows would
    // prove nothing.
    talvo->SetDelegate(platform::WeakFrom<TalvoViewDelegate>(delegate));
    platform::Weak<TalvoView> weakView = talvo;
    Run();
    ASSERT_NE(Page(), nullptr);
    if (row.dropSelf) delegate->self = &delegate;
    if (row.dropView) delegate->view = &talvo;
    Bridge()->OnBrowserPageDidSetTitle(Page(), "T");
    EXPECT_EQ(heard, std::vector<std::string>{"T with its page view"});
    // Each died once the title was handled.
    EXPECT_EQ(weakDelegate.Lock() == nullptr, row.dropSelf);
    EXPECT_EQ(weakView.Lock() == nullptr, row.dropView);
    if (!row.dropView) {
      // A delegate gone hears nothing more, the view stays sound.
      delegate.reset();
      EXPECT_EQ(weakDelegate.Lock(), nullptr);
      Bridge()->OnBrowserPageDidSetTitle(Page(), "U");
      EXPECT_EQ(heard.size(), 1u);
      talvo.reset();
    }
    delegate.reset();
    Run();
  }
}

// ---- Unknown schemes.

class UnknownSchemeTest : public PageViewTest {
 protected:
  // Writes a small string table into the test's data directory and points the app at it. In the
  // message, %1 stands where the alert puts two line breaks and the URL, so the expected text is
  // "Could not open.", an empty line and the URL.
  void SetUp() override {
    PageViewTest::SetUp();
    // A string table with the alert's message.
    m_resources = platform::AppDataRoot() + "/resources";
    std::filesystem::create_directories(m_resources + "/strings/en");
    std::ofstream(m_resources + "/strings/en/Localizable.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>FailedToOpenAlertMessage</key><string>Could not open.%1</string></dict></plist>\n";
    const char* old = std::getenv("TALVO_RESOURCES");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the same variable.
    if (old) m_oldResources = old;
    setenv("TALVO_RESOURCES", m_resources.c_str(), 1);
    // The opener records instead of opening and answers with openSucceeds, which lets a row play a
    // system that has no app for the URL. It refers to this fixture, so TearDown must take it out
    // before the fixture goes.
    platform::ui::Application::Shared()->SetUrlOpener([this](const std::string& url, bool) {
      opened.push_back(url);
      return openSucceeds;
    });
  }
  void TearDown() override {
    platform::ui::Application::Shared()->SetUrlOpener(nullptr);
    // An alert left over from a failed check would otherwise still be visible to the next test,
    // whose count of alerts would then be wrong.
    for (const auto& alert : platform::ui::AlertDialog::VisibleAlerts()) alert->Dismiss(0);
    if (m_oldResources)
      setenv("TALVO_RESOURCES", m_oldResources->c_str(), 1);
    else
      unsetenv("TALVO_RESOURCES");
    PageViewTest::TearDown();
  }
  std::vector<std::string> opened;
  bool openSucceeds = true;

 private:
  std::string m_resources;
  std::optional<std::string> m_oldResources;
};

TEST_F(UnknownSchemeTest, TheOpenerGetsTheRewrittenUrlWholeAndFailuresShowTheAlert) {
  OpenPage();
  struct Row {
    const char* url;
    bool openSucceeds;
    std::vector<std::string> opened;
    bool alert;
  };
  // Three outcomes are covered. Some URLs go to the opener, partly rewritten: itmss becomes
  // itms-apps, and phone numbers lose their spaces, so "tel:+1 555 0100" opens as "tel:+15550100".
  // The tutorial URL loads the start page instead. File URLs and text that is no URL bring the
  // alert without reaching the opener, even though the opener would have succeeded.
  const Row rows[] = {
      {"itmss://itunes.example/app/id1?mt=8", true, {"itms-apps://itunes.example/app/id1?mt=8"}, false},
      {"tel:+1 555 0100", true, {"tel:+15550100"}, false},
      {"telprompt:555 01 00", true, {"telprompt:5550100"}, false},
      {"mailto:a@b.test?subject=x&body=y", true, {"mailto:a@b.test?subject=x&body=y"}, false},
      {"close-tutorial:done", true, {}, false},
      {"market://details?id=x", false, {"market://details?id=x"}, true},
      {"file:///etc/passwd", true, {}, true},
      {"not a url", true, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    opened.clear();
    openSucceeds = row.openSucceeds;
    Page()->calls.clear();
    Bridge()->OnBrowserPageLoadUnknownScheme(Page(), row.url);
    EXPECT_EQ(opened, row.opened);
    const auto alerts = platform::ui::AlertDialog::VisibleAlerts();
    ASSERT_EQ(alerts.size(), row.alert ? 1u : 0u);
    if (row.alert) {
      EXPECT_EQ(alerts[0]->Title(), "Failed to Open URL");
      EXPECT_EQ(alerts[0]->Message(), std::string("Could not open.\n\n") + row.url);
      EXPECT_EQ(alerts[0]->ButtonCount(), 1);
      EXPECT_EQ(alerts[0]->CancelIndex(), 0);
      EXPECT_EQ(alerts[0]->ButtonTitle(0), "Dismiss");
      // Dismissed within the row, since the next row counts the visible alerts from zero.
      alerts[0]->Dismiss(0);
    }
    const bool tutorial = std::string(row.url).rfind("close-tutorial:", 0) == 0;
    EXPECT_EQ(Page()->calls, tutorial ? std::vector<std::string>{"NavigateToUrl about:startpage"}
                                      : std::vector<std::string>{});
  }
}

// ---- The page's lifecycle.

TEST_F(PageViewTest, AfterWillCloseTheNextConnectionAsksForANewPageThroughANewBridge) {
  OpenPage();
  auto mainFrame = ShowMainFrame();
  EXPECT_EQ(pageView->MainFrame(), mainFrame);
  // Kept only to mark the bridge that goes away. It is deleted after the page's will-close event
  // and must not be used from then on.
  quorvex::ZRBrowserPageBridge* first = pageView->BrowserPageBridge();
  // Taken while one page, one bridge and the main frame view exist. After the close and the new
  // creation the same set should stand, so any growth means that a part of the first page was left
  // behind.
  const auto census = platform::ObjectCensus::Snapshot();
  Page()->Close();
  EXPECT_EQ(pageView->GetBrowserPage(), nullptr);
  EXPECT_EQ(pageView->MainFrame(), nullptr);
  EXPECT_TRUE(mainFrame->Parent() == pageView);  // the view stays in the tree
  EXPECT_TRUE(client().pages.empty());
  PostConnected();
  Run();
  EXPECT_EQ(NewPages().size(), 2u);
  ASSERT_NE(pageView->GetBrowserPage(), nullptr);
  EXPECT_EQ(Page()->delegate, pageView->BrowserPageBridge());
  (void)first;  // deleted after will-close; a new one answers now
  EXPECT_EQ(platform::ObjectCensus::Growth(census), "");
}

// The body text size 17 corresponds to a zoom of 1, so 20.4 gives 20.4 / 17 = 1.2. After a
// recreation the engine has lost its history, which is sent again for both sizes, while the zoom
// is sent only for 1.2.
TEST_F(PageViewTest, RecreationSendsTheHistoryAgainAndTheZoomOnlyWhenNotOne) {
  struct Row {
    double bodyTextSize;
    bool expectZoom;
  };
  for (const Row& row : {Row{17, false}, Row{20.4, true}}) {
    SCOPED_TRACE(row.bodyTextSize);
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    profile.bodyTextSize = row.bodyTextSize;
    platform::SetDeviceProfile(profile);
    OpenPage();
    pageView->SetAllowDynamicTextSize(true);
    pageView->RestoreNavigationHistory(Items({"a", "b"}), 1);
    // Emptied after the settings above have had their effect, so a value found later must come
    // from the recreation itself. The calls are cleared for the same reason.
    m_view->GetRepObject()->SetAttribute(RepView::kAttrZoomFactor, quorvex::PackValue());
    Page()->calls.clear();
    Bridge()->OnBrowserPageWillRecreate(Page());
    Bridge()->OnBrowserPageDidRecreate(Page());
    EXPECT_EQ(Page()->calls, (std::vector<std::string>{"RestoreNavigationHistory a|T a b|T b @1"}));
    const quorvex::PackValue zoom = m_view->GetRepObject()->GetAttribute(RepView::kAttrZoomFactor);
    EXPECT_EQ(!zoom.IsNull(), row.expectZoom);
    Page()->Close();
    pageView.reset();
  }
}

// For this client type the delegate hears of the creation two seconds after the page exists. The
// clock is stopped at 1.9 seconds, where nothing may have been said, and then moved to 2.1. If the
// page closed meanwhile, the delegate hears the close and no late creation.
TEST_F(PageViewTest, ClientType104FinishesCreationTwoSecondsLaterUnlessThePageClosed) {
  TalvoClientConfig::SharedInstance()->SetClientType(ZRBrowserPageView::kClientType104);
  for (bool closeMeanwhile : {false, true}) {
    SCOPED_TRACE(closeMeanwhile);
    auto delegate = std::make_shared<RecordingTalvoDelegate>();
    Connect();
    talvo = TalvoView::Create(platform::Rect(0, 0, 320, 480));
    talvo->SetDelegate(delegate);
    Run();
    ASSERT_NE(Page(), nullptr);
    m_app->env.Advance(1.9);
    EXPECT_TRUE(delegate->lines.empty());
    if (closeMeanwhile) Page()->Close();
    m_app->env.Advance(0.2);
    EXPECT_EQ(delegate->lines, closeMeanwhile ? std::vector<std::string>{"close"}
                                              : std::vector<std::string>{"created 1"});
    talvo.reset();
  }
}

// ---- Layout, zoom and modes.

TEST_F(PageViewTest, LayoutSendsThePageSizeLaterAndNotUnderTheKeyboardOrInTheaterMode) {
  OpenPage();
  auto mainFrame = ShowMainFrame();
  struct Row {
    const char* name;
    bool keyboard;
    bool theater;
    std::optional<platform::Rect> header;
    std::vector<std::string> sent;
  };
  // The height left for the page is what lies below the header's bottom edge: 20 + 44 = 64 gives
  // 480 - 64 = 416. A header whose bottom is above the page, -60 + 44 = -16, takes nothing and
  // does not add height either, so 480 is sent.
  const Row rows[] = {
      {"plain", false, false, std::nullopt, {"SetPageSize 320x480"}},
      {"keyboard up", true, false, std::nullopt, {}},
      {"theater", false, true, std::nullopt, {}},
      {"header at 20, 44 high", false, false, platform::Rect(0, 20, 320, 44), {"SetPageSize 320x416"}},
      {"header above 0", false, false, platform::Rect(0, -60, 320, 44), {"SetPageSize 320x480"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One of the two notices is posted in every row, so a row does not inherit the keyboard state
    // of the one before.
    platform::NotificationHub::Default()->Post(row.keyboard ? platform::ui::notify::kKeyboardWillShow
                                                            : platform::ui::notify::kKeyboardWillHide);
    // Theater mode with a media player in it.
    row.theater ? mainFrame->EnterTheaterModeForView(ZRBrowserMediaPlayerView::Create()) : pageView->LeaveTheaterMode();
    auto header = row.header ? platform::ui::View::Create(*row.header) : nullptr;
    if (header) {
      pageView->SetHeaderView(header);
      header->SetFrame(*row.header);  // the main frame view keeps it where it is
    }
    Page()->calls.clear();
    Layout();
    // The layout pass itself must not send the size. It goes out from delayed work, which the
    // short advance of the clock lets run.
    EXPECT_TRUE(PageCalls("SetPageSize").empty());
    m_app->env.Advance(0.01);
    EXPECT_EQ(PageCalls("SetPageSize"), row.sent);
    pageView->SetHeaderView(nullptr);
  }
  (void)mainFrame;
}

// Fixes just the final result: the last size wins, with 333.7 cut to 333. How many sizes are sent
// on the way is left open, so merging them or not are both allowed.
TEST_F(PageViewTest, ABurstOfLayoutsEndsWithTheLastSize) {
  OpenPage();
  Page()->calls.clear();
  for (double width : {300.0, 310.0, 333.7}) {
    pageView->SetFrame(platform::Rect(0, 0, width, 400));
    Layout();
  }
  m_app->env.Advance(0.01);
  const auto sent = PageCalls("SetPageSize");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "SetPageSize 333x400");
}

// Covers the values that do not become a usable whole number: 0.5 is cut to 0, 5e9 is beyond a
// 32-bit integer, and NaN has no integer value. Each is dropped with a single line in the log.
TEST_F(PageViewTest, UnusablePageSizesAreNotSent) {
  OpenPage();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const platform::Rect& frame : {platform::Rect(0, 0, 0.5, 400), platform::Rect(0, 0, 320, 5e9),
                                      platform::Rect(0, 0, nan, 400)}) {
    testing_support::LogCapture log;
    Page()->calls.clear();
    pageView->SetFrame(frame);
    Layout();
    m_app->env.Advance(0.01);
    EXPECT_TRUE(PageCalls("SetPageSize").empty());
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

// Without a main frame view the page view places the header itself: y becomes 0, while x and the
// size stay. When the main frame view appears it takes the header over, and the page is told its
// new height of 480 - 44 = 436.
TEST_F(PageViewTest, AHeaderBeforeTheMainFrameSitsAtTheTopAndGoesToTheMainFrameLater) {
  OpenPage();
  auto header = platform::ui::View::Create(platform::Rect(5, 30, 100, 44));
  Page()->calls.clear();
  pageView->SetHeaderView(header);
  EXPECT_EQ(header->Frame(), platform::Rect(5, 0, 100, 44));
  EXPECT_EQ(header->Parent(), pageView);
  EXPECT_EQ(pageView->Children().back(), header);
  // Unlike a layout pass, setting the header sends the size at once, so the clock is not advanced.
  // At this point it is still the full height of the page view.
  EXPECT_EQ(PageCalls("SetPageSize"), (std::vector<std::string>{"SetPageSize 320x480"}));
  Page()->calls.clear();
  auto mainFrame = ShowMainFrame();
  EXPECT_EQ(mainFrame->HeaderView(), header);
  EXPECT_EQ(PageCalls("SetPageSize"), (std::vector<std::string>{"SetPageSize 320x436"}));
  // In theater mode a header change sends nothing.
  mainFrame->EnterTheaterModeForView(ZRBrowserMediaPlayerView::Create());
  Page()->calls.clear();
  pageView->SetHeaderView(nullptr);
  EXPECT_TRUE(PageCalls("SetPageSize").empty());
  EXPECT_EQ(header->Parent(), nullptr);
}

TEST_F(PageViewTest, TextZoomFollowsTheBodyTextSizeOnlyWhenAllowed) {
  OpenPage();
  struct Row {
    bool allow;
    double bodyTextSize;
    float factor;
  };
  // Each row changes the size (an unchanged size is not announced).
  const Row rows[] = {{true, 20.4, 1.2f}, {true, 17, 1.0f}, {false, 20.4, 1.0f}, {false, 25, 1.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bodyTextSize);
    pageView->SetAllowDynamicTextSize(row.allow);
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    profile.bodyTextSize = row.bodyTextSize;
    // Emptied between the setting and the profile change, so the value read below can only have
    // been sent by the change of size.
    m_view->GetRepObject()->SetAttribute(RepView::kAttrZoomFactor, quorvex::PackValue());
    platform::SetDeviceProfile(profile);
    EXPECT_FLOAT_EQ(pageView->GetTextZoomFactor(), row.factor);
    // A change reaches the page whatever the factor.
    const quorvex::PackValue sent = m_view->GetRepObject()->GetAttribute(RepView::kAttrZoomFactor);
    ASSERT_TRUE(sent.IsDouble());
    EXPECT_FLOAT_EQ(static_cast<float>(sent.GetDouble()), row.factor);
  }
}

// Checks the state without a page, with one, and after it closed. Entering has no effect while
// there is no engine page to ask, and leaving ends with the flag off in either case, so the view
// cannot get stuck in full screen when its page goes.
TEST_F(PageViewTest, FullScreenNeedsAnEnginePageAndLeavingAlwaysEndsOut) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->EnterFullscreenMode();
  EXPECT_FALSE(pageView->InFullscreenMode());
  pageView.reset();
  OpenPage();
  pageView->EnterFullscreenMode();
  EXPECT_TRUE(pageView->InFullscreenMode());
  pageView->LeaveFullscreenMode();
  EXPECT_FALSE(pageView->InFullscreenMode());
  EXPECT_EQ(PageCalls("E"), (std::vector<std::string>{"EnterFullscreen", "ExitFullscreen"}));
  Page()->Close();
  pageView->EnterFullscreenMode();
  pageView->LeaveFullscreenMode();
  EXPECT_FALSE(pageView->InFullscreenMode());
}

// Before there is a page the view answers with the mode it was given, and passes it on twice:
// inside NewPage and as a SetBrowserMode call after creation. From then on the page's own value
// counts, so a change made on the page's side is what the view reports.
TEST_F(PageViewTest, BrowserModeIsKeptUntilThePageExistsThenReadFromIt) {
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  pageView->SetBrowserMode(2);
  EXPECT_EQ(pageView->BrowserMode(), 2);
  Connect();
  PostConnected();
  Run();
  EXPECT_EQ(NewPages(), (std::vector<std::string>{"NewPage [] 320x480 mode 2 id 0 dialog 0 0x0"}));
  EXPECT_EQ(PageCalls("SetBrowserMode"), (std::vector<std::string>{"SetBrowserMode 2"}));
  Page()->browserMode = quorvex::BrowserPage::BrowserMode(0);
  EXPECT_EQ(pageView->BrowserMode(), 0);
}

// The scales reach the main frame view's zoom policy, which zooms to the
// initial scale; on a phone a page's refusal to be zoomed is overridden.
TEST_F(PageViewTest, TheViewportSetsTheMainFramesScalesAndUnusableScalesAreIgnored) {
  OpenPage();
  auto mainFrame = ShowMainFrame();
  struct Row {
    float initial, minimum, maximum, userScalable;
    bool applied;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The first two rows are applied even though the page asks not to be zoomed. The last two have
  // an infinite initial scale and a minimum of 0; both are refused as a whole, so the initial
  // scale and the zoom stay at the 1.25 of the second row.
  const Row rows[] = {{1.5f, 0.5f, 3, 0.0f, true},
                      {1.25f, 0.5f, 3, 0.5f, true},
                      {inf, 0.5f, 3, 1, false},
                      {1, 0, 3, 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.initial);
    RepView::ViewportInfo info;
    info.initialScale = row.initial;
    info.minimumScale = row.minimum;
    info.maximumScale = row.maximum;
    info.width = 980;
    info.height = 1200;
    info.userScalable = row.userScalable;
    const double before = mainFrame->InitialScale();
    const double zoomBefore = mainFrame->ZoomScale();
    Bridge()->OnBrowserPageDidSetViewportInfo(Page(), info);
    // The size of the viewport is taken in every row, also where the scales are refused: the two
    // parts of the message are judged separately.
    EXPECT_EQ(mainFrame->ViewportSize(), (platform::Size{980, 1200}));
    EXPECT_EQ(mainFrame->InitialScale(), row.applied ? row.initial : before);
    EXPECT_DOUBLE_EQ(mainFrame->ZoomScale(), row.applied ? row.initial : zoomBefore);
    EXPECT_TRUE(mainFrame->PinchEnabled());
  }
}

// The highlight finds its view by way of the engine: page, main engine frame, that frame's
// delegate, then the view. A break in this path drops the highlight, which is tried first without
// a frame and then with a frame that has no delegate.
TEST_F(PageViewTest, TheHighlightGoesToTheMainEngineFramesViewAndIsDroppedWithoutIt) {
  OpenPage();
  RepView::HighlightInfo info;
  info.rect = quorvex::RxIntRect(1, 2, 30, 40);
  info.linkUrl = "http://link.test/";
  info.imageUrl = "http://img.test/i.png";
  info.imageId = 9;
  Bridge()->OnBrowserPageDidSetHighlightInfo(Page(), info);  // no frame yet: dropped
  auto withoutDelegate = ShowMainFrame(false);
  Bridge()->OnBrowserPageDidSetHighlightInfo(Page(), info);
  // The layer is checked first because it may not exist before the first highlight.
  const auto flashed = [&] {
    const auto& layer = withoutDelegate->HighlightLayer();
    return layer && layer->AnimationForKey(ZRBrowserMainFrameView::kHighlightAnimationKey) != nullptr;
  };
  EXPECT_FALSE(flashed());
  // Closes the gap in the path, and the same message that was dropped before now produces the
  // flash.
  m_frames.back().frame->delegate = m_frames.back().bridge;
  Bridge()->OnBrowserPageDidSetHighlightInfo(Page(), info);
  ASSERT_TRUE(flashed());
  EXPECT_EQ(withoutDelegate->HighlightLayer()->Frame(), platform::Rect(1, 2, 30, 40));
  // Outside a long press the answer only flashes: no menu, nothing kept.
  EXPECT_FALSE(withoutDelegate->HighlightMenu());
  EXPECT_EQ(withoutDelegate->LinkUrl(), "");
}

// ---- TalvoView.

class TalvoViewTest : public PageViewTest {
 protected:
  // The delegate is set before the queued creation has run, so the creation events of the page
  // reach it. With connected false the view is left waiting, and the test decides when to connect.
  void Make(bool connected = true) {
    if (connected) Connect();
    talvo = TalvoView::Create(platform::Rect(0, 0, 320, 480));
    talvo->SetDelegate(delegate);
    pageView = talvo->BrowserPageView();
  }
  std::shared_ptr<RecordingTalvoDelegate> delegate = std::make_shared<RecordingTalvoDelegate>();
};

// Each state is reported twice to show that a repeat is silent. A new view counts as not loaded
// even though nothing is loading: it needs a load that has begun and ended.
TEST_F(TalvoViewTest, LoadingStateTellsTheDelegateOnlyOfChanges) {
  Make();
  Run();
  delegate->lines.clear();
  EXPECT_FALSE(talvo->IsLoaded());
  Bridge()->OnBrowserPageDidChangeLoadingState(Page(), true);
  Bridge()->OnBrowserPageDidChangeLoadingState(Page(), true);
  EXPECT_FALSE(talvo->IsLoaded());
  Bridge()->OnBrowserPageDidChangeLoadingState(Page(), false);
  Bridge()->OnBrowserPageDidChangeLoadingState(Page(), false);
  EXPECT_TRUE(talvo->IsLoaded());
  EXPECT_EQ(delegate->lines, (std::vector<std::string>{"start", "finish"}));
}

// A delegate that heard "start" must also hear "finish", or a progress indicator would run on. So
// a view released in the middle of a load reports the finish, then closes its page and cuts the
// page's link back to the bridge.
TEST_F(TalvoViewTest, AViewReleasedWhileLoadingFinishesClosesItsPageAndLeavesNothing) {
  const auto census = platform::ObjectCensus::Snapshot();
  Make();
  Run();
  Bridge()->OnBrowserPageDidChangeLoadingState(Page(), true);
  // An extra reference, because the client drops the page when it closes and the test still wants
  // to read its flags. It is let go again before the objects are counted.
  SmartPointer<FakeBrowserPage> page(Page());
  delegate->lines.clear();
  // The test's own reference to the inner page view must go first; otherwise that view would live
  // on after the public one is released.
  pageView.reset();
  talvo.reset();
  EXPECT_EQ(delegate->lines, (std::vector<std::string>{"finish"}));
  EXPECT_TRUE(page->closed);
  EXPECT_EQ(page->delegate, nullptr);
  EXPECT_TRUE(client().pages.empty());
  page = nullptr;
  Run();
  EXPECT_EQ(platform::ObjectCensus::Growth(census), "");
}

// A choice made without a page is kept and can be read back at once, but reaches the remote view's
// attributes only when the page is there. After that, a change is written through immediately.
// Both values are tried first, so the one sent is the latest.
TEST_F(TalvoViewTest, ThePopupBlockerChoiceWaitsForThePage) {
  Make(false);
  // No choice: the device's default (off without a device).
  quorvex::SmartPointer<quorvex::RepDevice> device = quorvex::RepDevice::Instance();
  EXPECT_EQ(talvo->PopupBlocker(), device && device->HasFeature(quorvex::RepDevice::kEnablePopupBlocker));
  talvo->SetPopupBlocker(false);
  EXPECT_FALSE(talvo->PopupBlocker());
  talvo->SetPopupBlocker(true);
  EXPECT_TRUE(talvo->PopupBlocker());
  const std::string key = std::string(RepView::kFeaturePrefix) + quorvex::RepDevice::kEnablePopupBlocker;
  EXPECT_FALSE(m_view->GetRepObject()->HasAttribute(key));
  Connect();
  PostConnected();
  Run();
  EXPECT_TRUE(m_view->GetRepObject()->GetAttribute(key).IsNonZeroNumber());
  talvo->SetPopupBlocker(false);
  EXPECT_FALSE(m_view->GetRepObject()->GetAttribute(key).IsNonZeroNumber());
}

TEST_F(TalvoViewTest, DialogOptionsSetBeforeTheRequestTravelWithItAndComeBackFromThePage) {
  Make(false);
  talvo->SetDialogSize(platform::Size{300, 200});
  talvo->SetIsDialog(true);
  talvo->SetDialogScroll(false);
  EXPECT_EQ(pageView->DialogInfo().width, 300);
  // The pages of this test have no remote view behind them, and the dialog options are read and
  // set through the fake page's own dialogInfo.
  client().pageRepView = nullptr;
  Connect();
  PostConnected();
  Run();
  EXPECT_EQ(NewPages(), (std::vector<std::string>{"NewPage [] 320x480 mode 0 id 0 dialog 1 300x200"}));
  EXPECT_FALSE(Page()->dialogInfo.scroll);
  // The page's own options win after creation.
  Page()->Close();
  client().calls.clear();
  RepView::DialogInfo reported;
  reported.useDialog = false;
  reported.width = 10;
  reported.height = 20;
  reported.showTitle = false;
  client().makePages = true;
  PostConnected();
  // The page reports its own options on creation.
  talvo->SetIsDialog(true);
  Run();
  Page()->dialogInfo = reported;
  // The creation event is delivered by hand a second time, now that the page holds other options.
  // The view takes over the whole set: no dialog, no title, and 10 by 20 in place of 300 by 200.
  Bridge()->OnBrowserPageDidCreate(Page());
  EXPECT_FALSE(talvo->IsDialog());
  EXPECT_FALSE(talvo->DialogShowTitle());
  EXPECT_EQ(talvo->DialogSize(), (platform::Size{10, 20}));
}

// Every query has a plain answer before the page exists: the URL is that of the waiting request,
// and the others are empty, zero or false. A caller waiting for a script result is called back at
// once with an empty string, within the call itself, so it is not left hanging.
TEST_F(TalvoViewTest, QueriesWithoutAnEnginePage) {
  Make(false);
  talvo->LoadRequest("http://wait.test/");
  EXPECT_EQ(talvo->Url(), "http://wait.test/");
  EXPECT_EQ(talvo->Title(), "");
  EXPECT_FALSE(talvo->CanGoBack());
  EXPECT_FALSE(talvo->IsLoading());
  EXPECT_EQ(talvo->ContentSize(), platform::Size{});
  EXPECT_EQ(talvo->StringByEvaluatingJavaScriptFromString("1+1"), "");
  std::optional<std::string> async;
  talvo->EvaluateJavaScript("1+1", [&](const std::string& r) { async = r; });
  EXPECT_EQ(async, "");
  talvo->GoBack();
  talvo->Reload();  // dropped
  // A public view can also exist with no page view at all, and its queries must check for that one
  // level earlier.
  auto empty = TalvoView::CreateWithBrowserPageView(nullptr);
  EXPECT_EQ(empty->Url(), "");
  EXPECT_EQ(empty->ScrollOffset(), (platform::Point{0, 0}));
  EXPECT_FALSE(empty->InTheaterMode());
}

TEST_F(TalvoViewTest, HidingDeactivatesThePageAndMakesPlugInsLeaveFullScreen) {
  struct PlugIn : platform::ui::View, ZRPageActivityAware, ZRFullScreenLeaving {
    std::vector<std::string>* log = nullptr;
    void SetInActive(bool active) override { log->push_back(std::string("active ") + (active ? "1" : "0")); }
    void ForceLeaveFullScreen() override { log->push_back("leave"); }
  };
  Make();
  Run();
  auto mainFrame = ShowMainFrame();
  ASSERT_TRUE(mainFrame->HasAncestor(pageView.get()));
  // Made active first, so that the later false is a real change and not the initial state.
  mainFrame->SetInActive(true);
  std::vector<std::string> log;
  auto holder = platform::ui::View::Create();
  auto plugIn = platform::Make<PlugIn>();
  plugIn->log = &log;
  holder->AddChild(plugIn);
  // The plug-in sits two levels below the page view, inside a plain holder, so it is reached only
  // if the whole tree is searched and not just the direct children.
  pageView->AddChild(holder);
  Page()->calls.clear();
  talvo->SetHidden(true);
  EXPECT_TRUE(talvo->Hidden());
  // The plug-in is deactivated before it is told to leave full screen. Showing the view again
  // makes it active but does not send it back to full screen.
  EXPECT_EQ(log, (std::vector<std::string>{"active 0", "leave"}));
  EXPECT_EQ(Page()->calls, (std::vector<std::string>{"SetActivation 0"}));
  EXPECT_FALSE(mainFrame->Active());  // frame views hear of it too
  log.clear();
  talvo->SetHidden(false);
  EXPECT_EQ(log, (std::vector<std::string>{"active 1"}));
  EXPECT_TRUE(mainFrame->Active());
  EXPECT_EQ(Page()->calls.back(), "SetActivation 1");
}

// The engine waits for an answer to its file chooser. If the delegate takes the request, the view
// leaves the answer to it; if nobody does, the view must cancel, or the page could not ask again
// or go on.
TEST_F(TalvoViewTest, WithoutAChooserTheFileChooserIsCancelledAtOnce) {
  Make();
  Run();
  Bridge()->OnBrowserPageNeedShowFileChooserDialog(Page(), true, "image/*");
  EXPECT_TRUE(PageCalls("Cancel").empty());
  EXPECT_EQ(delegate->lines.back(), "chooser image/* multi");
  delegate->answersUploadChooser = false;
  Bridge()->OnBrowserPageNeedShowFileChooserDialog(Page(), false, "");
  EXPECT_EQ(PageCalls("Cancel"), (std::vector<std::string>{"CancelUploadFileChooser"}));
}

TEST_F(TalvoViewTest, ThroughTheEnginePage) {
  Make();
  Run();
  Page()->calls.clear();
  talvo->GoBack();
  talvo->GoForward();
  talvo->GoIndex(2);
  talvo->Reload();
  talvo->FindInPage("needle", true, false);
  talvo->StopFindInPage();
  EXPECT_EQ(Page()->calls, (std::vector<std::string>{"NavigateToPrev", "NavigateToNext", "NavigateToIndex 2", "Reload",
                                                     "FindInPage needle 1 0", "StopFindInPage"}));
  // The server's new-navigation report carries the flags (forward, back).
  Deliver(kViewId, quorvex::view_test::Kind(8) + quorvex::view_test::Str("http://a/") + "00 01 ");
  Run();
  EXPECT_TRUE(talvo->CanGoBack());
  EXPECT_FALSE(talvo->CanGoForward());
}

// ---- The virtual mouse, game pads and scroll-to-edge buttons, in a shown
// window with the page's main frame view, driven by the kit's driver.

class PageControlsTest : public PageViewTest {
 protected:
  void SetUp() override {
    PageViewTest::SetUp();
    shown = ShowMainWindow();
    driver = std::make_unique<testing_support::ui::Driver>(m_app->env);
  }
  // The driver uses the clock of m_app, so it must go before the base class destroys that. Running
  // animations are settled first, and the window lets go of its views before the frames hear of
  // their deletion.
  void TearDown() override {
    driver->Settle();
    driver.reset();
    mainFrame.reset();
    shown.window->Hide();
    shown = {};
    PageViewTest::TearDown();
  }
  // A page view in the window with its engine page and main frame view.
  void OpenShown(bool withEnginePage = true) {
    if (withEnginePage) {
      OpenPage();
      mainFrame = ShowMainFrame();
    } else {
      pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
    }
    shown.root->AddChild(pageView);
    driver->Settle();
  }
  // The page's events as "type flags page screen" lines, then forgotten.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    if (!Page()) return out;
    for (const quorvex::BrowserInputEvent& e : Page()->inputEvents) {
      char line[160];
      if (e.type == quorvex::BrowserInputEvent::kScroll) {
        std::snprintf(line, sizeof line, "8 %g,%g", e.deltaX, e.deltaY);
      } else if (!e.text.empty()) {
        std::snprintf(line, sizeof line, "%d %s", e.type, e.text.c_str());
      } else {
        std::snprintf(line, sizeof line, "%d 0x%x %d,%d %d,%d", e.type, e.modifiers, e.x, e.y, e.screenX,
                      e.screenY);
      }
      out.push_back(line);
    }
    Page()->inputEvents.clear();
    return out;
  }
  platform::Point Pointer() const { return pageView->MousePointerView()->Frame().Origin(); }
  // The pointer's place is the origin of its frame, so a size of 0 by 0 is enough to put it
  // somewhere.
  void PlacePointer(platform::Point p) {
    pageView->MousePointerView()->SetFrame(platform::Rect(p.x, p.y, 0, 0));
  }

  ShownWindow shown;
  std::unique_ptr<testing_support::ui::Driver> driver;
  std::shared_ptr<ZRBrowserMainFrameView> mainFrame;
};

using Lines = std::vector<std::string>;

TEST_F(PageControlsTest, ShowingAndHidingFadeAndRepeatsDoNothing) {
  OpenShown();
  auto pad = pageView->MousePadView();
  EXPECT_FALSE(pageView->IsMouseShowed());
  pageView->ShowMouse();
  // The first show centres the pointer and puts the pad above the bottom.
  EXPECT_EQ(Pointer(), (platform::Point{160, 240}));
  // Centred across and 40 points above the bottom: x = (320 - 200) / 2 = 60 and y = 480 - 160 - 40
  // = 280.
  EXPECT_EQ(pad->Frame(), platform::Rect(60, 480 - 160 - 40, 200, 160));
  EXPECT_TRUE(pageView->IsMouseShowed());
  EXPECT_EQ(pad->Alpha(), 1);
  driver->Settle();
  // Shown again: no validation.
  pageView->SetMousePadFrame(platform::Rect(-50, -50, 200, 160));
  pageView->ShowMouse();
  EXPECT_EQ(pageView->MousePadFrame(), platform::Rect(-50, -50, 200, 160));
  pageView->HideMouse();
  // The state changes when the fade-out ends, not when it begins. At the end the pad's alpha is
  // put back to 1, so the next show does not start from an invisible pad.
  EXPECT_TRUE(pageView->IsMouseShowed());  // until the fade ends
  EXPECT_TRUE(driver->Settle());
  EXPECT_FALSE(pageView->IsMouseShowed());
  EXPECT_TRUE(pageView->MousePointerView()->Hidden());
  EXPECT_EQ(pad->Alpha(), 1);
  pageView->HideMouse();  // hidden: nothing runs
  EXPECT_TRUE(driver->Settle(0.01));
  // The pointer keeps its place across hide and show.
  PlacePointer({30, 40});
  pageView->ShowMouse();
  EXPECT_EQ(Pointer(), (platform::Point{30, 40}));
}

TEST_F(PageControlsTest, APadOffThePageIsBroughtBackAboveTheBottomBelowTheHeader) {
  OpenShown();
  auto header = platform::ui::View::Create(platform::Rect(0, 0, 320, 44));
  pageView->SetHeaderView(header);
  struct Case {
    const char* name;
    bool tablet;
    platform::Rect pad;
    double pageHeight;
    platform::Rect expected;
  } cases[] = {
      {"inside", false, {10, 100, 200, 160}, 480, {10, 100, 200, 160}},
      {"under the header", false, {10, 20, 200, 160}, 480, {60, 280, 200, 160}},
      {"off the right", false, {200, 100, 200, 160}, 480, {60, 280, 200, 160}},
      {"tablet", true, {10, 20, 200, 160}, 480, {60, 240, 200, 160}},
      {"short page: never above the header", false, {10, 300, 200, 160}, 220, {60, 44, 200, 160}},
  };
  for (const Case& c : cases) {
    platform::DeviceProfile profile = platform::CurrentDeviceProfile();
    profile.idiom = c.tablet ? platform::DeviceIdiom::kPad : platform::DeviceIdiom::kPhone;
    platform::SetDeviceProfile(profile);
    pageView->SetFrame(platform::Rect(0, 0, 320, c.pageHeight));
    pageView->SetMousePadFrame(c.pad);
    pageView->ShowMouse();
    EXPECT_EQ(pageView->MousePadFrame(), c.expected) << c.name;
    // The pad's place is checked only when the mouse changes from hidden to shown, so it has to be
    // fully hidden again before the next row.
    pageView->HideMouse();
    driver->Settle();
  }
}

TEST_F(PageControlsTest, PadRequestsBecomeMouseEventsAtThePointersPagePosition) {
  OpenShown();
  // The window's root view lies over the page view's origin.
  pageView->SetFrame(platform::Rect(0, 20, 320, 460));
  driver->Settle();
  mainFrame->SetContentSize({2000, 3000});
  mainFrame->SetZoomLimits(0.5, 4);
  mainFrame->SetZoomScale(2);
  mainFrame->SetContentOffset({100, 50});
  ASSERT_EQ(mainFrame->ZoomScale(), 2);
  ASSERT_EQ(mainFrame->ContentOffset(), (platform::Point{100, 50})) << mainFrame->ContentSize().width;
  pageView->ShowMouse();
  PlacePointer({30, 40});
  // The page position undoes scrolling and zoom: (30 + 100) / 2 = 65 and (40 + 50) / 2 = 45. The
  // screen position below instead adds the page view's own offset of 20, giving 30, 60.
  EXPECT_EQ(pageView->MousePosition(), (platform::Point{65, 45}));
  auto& pad = *pageView->MousePadView();
  EXPECT_EQ(pageView->MouseScreenPosition(), (platform::Point{30, 60}));
  struct Case {
    int code;
    Lines events;
  } cases[] = {
      {1, {"4 0x1040 65,45 30,60", "6 0x1040 65,45 30,60"}},
      {2, {"4 0x1100 65,45 30,60", "6 0x1100 65,45 30,60"}},
      {5, {"4 0x1240 65,45 30,60", "6 0x1240 65,45 30,60"}},
  };
  for (const Case& c : cases) {
    pageView->OnMousePadViewDidButtonDown(pad, c.code, 0);
    pageView->OnMousePadViewDidButtonUp(pad, c.code, 0);
    EXPECT_EQ(Events(), c.events) << c.code;
  }
  // Moves: with the button held 0x40 and the drag cursor; plain moves 0.
  pageView->OnMousePadViewDidMouseMoveBy(pad, {10, 0}, 1, 0);
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "cursor_drag");
  pageView->OnMousePadViewDidMouseMoveBy(pad, {-10, 2.9}, 0, 0);
  // Ten points to the right at zoom 2 are five on the page, so 65 becomes 70. The second move
  // brings the pointer to 30, 42.9: on the page (42.9 + 50) / 2 = 46.45, on the screen 62.9, and
  // both are cut to 46 and 62.
  EXPECT_EQ(Events(), (Lines{"5 0x40 70,45 40,60", "5 0x0 65,46 30,62"}));
  pageView->OnMousePadViewDidButtonUp(pad, 1, 0);
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "mouse_pointer");
  Events();
  // Scrolls: the signs only, the vertical one negated.
  struct Scroll {
    platform::Point delta;
    const char* event;
  } scrolls[] = {{{3, 7}, "8 1,-1"}, {{-0.5, -9}, "8 -1,1"}, {{0, 0}, "8 0,0"}};
  // The size of the movement does not matter: -0.5 becomes -1 and -9 becomes 1 after the change of
  // sign, while 0 stays 0 and is still sent as an event.
  for (const Scroll& s : scrolls) {
    pageView->OnMousePadViewDidMouseScrollBy(pad, s.delta, 0);
    EXPECT_EQ(Events(), (Lines{s.event})) << s.event;
  }
  // No usable zoom: no page position, nothing sent.
  mainFrame->SetZoomLimits(0, 4);
  mainFrame->SetZoomScale(0);
  // Runs only if the main frame view accepts a zoom of 0. The page position divides by the zoom,
  // so without a usable one there is no position to send.
  if (mainFrame->ZoomScale() == 0) {
    pageView->OnMousePadViewDidButtonDown(pad, 1, 0);
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(PageControlsTest, ThePointerStaysOnThePageBelowTheHeaderAndStillReports) {
  OpenShown();
  pageView->SetHeaderView(platform::ui::View::Create(platform::Rect(0, 0, 320, 44)));
  pageView->ShowMouse();
  auto& pad = *pageView->MousePadView();
  struct Case {
    platform::Point delta;
    platform::Point at;
  } cases[] = {{{-1000, -1000}, {0, 44}}, {{-5, -5}, {0, 44}}, {{5000, 5000}, {320, 480}}, {{1, 1}, {320, 480}}};
  for (const Case& c : cases) {
    pageView->OnMousePadViewDidMouseMoveBy(pad, c.delta, 0, 0);
    EXPECT_EQ(Pointer(), c.at);
    const Lines events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].substr(0, 5), "5 0x0");
  }
}

TEST_F(PageControlsTest, AMoveTakesThePointersFrameOriginWhateverItsSizeAndTransform) {
  OpenShown();
  pageView->ShowMouse();
  auto& pad = *pageView->MousePadView();
  auto pointer = pageView->MousePointerView();
  struct Case {
    const char* name;
    platform::Rect frame;
    platform::AffineTransform transform;
  } cases[] = {{"as kept, 0 x 0", platform::Rect(100, 100, 0, 0), {}},
               {"sized", platform::Rect(100, 100, 32, 32), {}},
               {"sized and scaled", platform::Rect(100, 100, 32, 32), platform::AffineTransform::MakeScale(2, 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pointer->SetTransform(c.transform);
    pointer->SetFrame(c.frame);
    // Read back from the view instead of taken from the case, because a transform can make the
    // frame's size differ from the one that was set. The move must change the origin and leave
    // this size alone.
    const platform::Size size = pointer->Frame().GetSize();
    pageView->OnMousePadViewDidMouseMoveBy(pad, {5, -7}, 0, 0);
    EXPECT_EQ(pointer->Frame(), platform::Rect(105, 93, size.width, size.height));
    EXPECT_EQ(pointer->HotSpot(), (platform::Point{105, 93}));
    // 100 + 5 and 100 - 7 give 105, 93 on the screen. On the page y is 20 less, 73, because of the
    // main frame's top inset.
    EXPECT_EQ(Events(), (Lines{"5 0x0 105,73 105,93"}));
  }
  pointer->SetTransform({});
}

TEST_F(PageControlsTest, ThePadsGesturesReachThePageAndTheCloseBoxHidesThePointer) {
  OpenShown();
  pageView->ShowMouse();
  driver->Settle();
  auto pad = pageView->MousePadView();
  PlacePointer({100, 100});
  // A tap on the pad clicks at the pointer (the page starts below the
  // main frame's top inset of 20 points).
  driver->Tap(driver->ToDisplay(*pad, {100, 100}));
  EXPECT_EQ(Events(), (Lines{"4 0x1040 100,80 100,100", "6 0x1040 100,80 100,100"}));
  // A long press shows the ring on the pointer, then the drag cursor.
  driver->Advance(1);
  // Holding the finger down for half a second fills part of the ring; after 0.9 seconds in all the
  // press has turned into a drag, which the cursor shows. Lifting the finger ends the drag and
  // brings the normal pointer back.
  const int f = driver->FingerDown(driver->ToDisplay(*pad, {100, 100}));
  driver->Advance(0.5);
  EXPECT_GT(pageView->MousePointerView()->Progress(), 0.f);
  driver->Advance(0.4);
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "cursor_drag");
  driver->FingerUp(f);
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "mouse_pointer");
  Events();
  // A tap on the page while the mouse shows moves the pointer there.
  pageView->OnUserTapAt({12, 34});
  // The tap is given in the main frame's coordinates, which begin below the inset of 20, so y = 34
  // becomes 54 in the page view.
  EXPECT_EQ(Pointer(), (platform::Point{12, 54}));
  // The close box hides the pad at once and the pointer with it.
  driver->Tap(driver->ToDisplay(*pad, {20, 15}));
  // Checked without letting any time pass: unlike HideMouse, the close box leaves no fade to wait
  // for.
  EXPECT_FALSE(pageView->IsMouseShowed());
  EXPECT_TRUE(pageView->MousePointerView()->Hidden());
  // Hidden: a tap on the page leaves the pointer.
  pageView->OnUserTapAt({50, 60});
  EXPECT_EQ(Pointer(), (platform::Point{12, 54}));
}

// The pointer and its cursor are the view's own affair and work without a page: from the centre at
// 160, 240 it moves to 170, 250. The page position has nothing to refer to and is 0, 0.
TEST_F(PageControlsTest, WithoutAnEnginePageThePointerMovesAndNothingIsSent) {
  OpenShown(false);
  pageView->ShowMouse();
  auto& pad = *pageView->MousePadView();
  pageView->OnMousePadViewDidMouseMoveBy(pad, {10, 10}, 1, 0);
  EXPECT_EQ(Pointer(), (platform::Point{170, 250}));
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "cursor_drag");
  pageView->OnMousePadViewDidButtonUp(pad, 1, 0);
  EXPECT_EQ(pageView->MousePointerView()->ImageName(), "mouse_pointer");
  EXPECT_EQ(pageView->MousePosition(), (platform::Point{0, 0}));
  EXPECT_TRUE(client().pages.empty());
}

TEST_F(PageControlsTest, TheRingFillsClockwiseFromTheTop) {
  auto ring = ZRCircleProgressView::Create(platform::Rect(0, 0, 64, 64));
  ring->SetWidth(6);
  struct Case {
    float progress;
    bool top, right, bottom, left;
  } cases[] = {
      {0, false, false, false, false},
      {0.3f, true, true, false, false},
      {0.6f, true, true, true, false},
      {1, true, true, true, true},
  };
  // Points on the ring (radius 32 - 3 - 1 = 28 from the centre).
  for (const Case& c : cases) {
    ring->SetProgress(c.progress);
    platform::RefPtr<platform::Image> image = ring->Snapshot(1);
    ASSERT_TRUE(image);
    // Reads the fourth byte of a pixel, its alpha. The snapshot is taken at scale 1, so points and
    // pixels are the same, and the row length comes from the image because rows may be padded.
    auto alpha = [&](int x, int y) { return image->Data()[y * image->BytesPerRow() + x * 4 + 3]; };
    EXPECT_EQ(alpha(32 + 5, 4) > 100, c.top) << c.progress;
    EXPECT_EQ(alpha(60, 32 + 5) > 100, c.right) << c.progress;
    EXPECT_EQ(alpha(32 - 5, 60) > 100, c.bottom) << c.progress;
    EXPECT_EQ(alpha(4, 32 - 5) > 100, c.left) << c.progress;
    EXPECT_EQ(alpha(32, 32), 0) << c.progress;
  }
}

// The picture and the view tree of the page with its mouse shown, the ring
// part filled (written under TALVO_UI_ARTIFACTS when set).
TEST_F(PageControlsTest, TheMouseOverThePageAsDrawn) {
  // Points to the real resources for this test only; the destructor puts the old value back. The
  // pointer's image has a size only when the bundle is found, which the end of the test checks.
  testing_support::ScopedEnv resources("TALVO_RESOURCES", testing_support::SourcePath("/resources").c_str());
  OpenShown();
  pageView->ShowMouse();
  EXPECT_TRUE(driver->Settle());
  auto pad = pageView->MousePadView();
  const int f = driver->FingerDown(driver->ToDisplay(*pad, {100, 100}));
  driver->Advance(0.6);
  EXPECT_GT(pageView->MousePointerView()->Progress(), 0.2f);
  const std::string tree = testing_support::ui::DescribeViewTree();
  EXPECT_NE(tree.find("ZRMousePadView"), std::string::npos) << tree;
  EXPECT_NE(tree.find("ZRCircleProgressView"), std::string::npos) << tree;
  if (const char* dir = getenv("TALVO_UI_ARTIFACTS"); dir && *dir) {
    EXPECT_EQ(m_app->env.WriteArtifacts("page-mouse").size(), 2u);
  }
  // The pointer's image is the bundle's, its top-left on the hot spot.
  auto image = pageView->MousePointerView()->ImageView();
  EXPECT_EQ(image->Frame().Origin(), (platform::Point{0, 0}));
  EXPECT_GT(image->Frame().width, 0);
  driver->FingerUp(f);
}

TEST_F(PageControlsTest, GamePadsSlideInAndOutAndSendKeyNames) {
  OpenShown();
  // The panels' reference is the view of the window's root controller.
  auto controller = platform::ui::ViewController::Create();
  shown.window->SetRootController(controller);
  controller->GetView()->SetFrame(platform::Rect(0, 0, 300, 500));
  controller->GetView()->AddChild(pageView);
  // The controller's view is 300 by 500, unlike the page view of 320 by 480, so the expected
  // places show which of the two is used: the panels belong at y = 500 - 160 - 40 = 300, with x =
  // 0 on the left and 300 - 160 = 140 on the right.
  const platform::Rect reference = controller->GetView()->Bounds();
  auto left = pageView->LeftGamePadView();
  auto right = pageView->RightGamePadView();
  const platform::Rect l(0, reference.height - 160 - 40, 160, 160);
  const platform::Rect r(reference.width - 160, reference.height - 160 - 40, 160, 160);
  EXPECT_EQ(pageView->LeftGamePadFrame(), l);
  EXPECT_EQ(pageView->RightGamePadFrame(), r);
  // Shown (twice: the second slides in again from the sides).
  for (int i = 0; i < 2; ++i) {
    pageView->ShowGamePad();
    EXPECT_TRUE(pageView->IsGamePadShowed());
    // A third of the way: the panels' centres are still off their places,
    // coming from the sides.
    driver->Advance(0.05);
    // The presentation state is what is on screen during the animation. The left centre travels
    // from -80, just outside, to 80, and the right one comes from x + 240 to x + 80; the margins
    // of 10 make sure that neither has arrived yet.
    const double leftX = left->Layer()->PresentationState().position.x;
    const double rightX = right->Layer()->PresentationState().position.x;
    EXPECT_GT(leftX, -80);
    EXPECT_LT(leftX, 80 - 10);
    EXPECT_GT(rightX, r.x + 80 + 10);
    EXPECT_LT(rightX, r.x + 240);
    EXPECT_TRUE(driver->Settle());
    EXPECT_EQ(left->Frame(), l);
    EXPECT_EQ(right->Frame(), r);
  }
  // Presses and releases carry the key names.
  right->SetKeyOfButton(4, "Z");
  pageView->OnGamePadViewDidPressButton(*left, 1);
  pageView->OnGamePadViewDidReleaseButton(*left, 1);
  pageView->OnGamePadViewDidPressButton(*right, 4);
  pageView->OnGamePadViewDidPressButton(*right, 9);  // no such button
  // Type 14 is a press and 15 a release, followed by the key name of the panel concerned. The name
  // is looked up at the time of the press, so the new key Z is sent, and button 9 has no name and
  // sends nothing.
  EXPECT_EQ(Events(), (Lines{"14 Up", "15 Up", "14 Z"}));
  // A panel's own close control hides both.
  pageView->OnGamePadViewDidHide(*left);
  EXPECT_TRUE(driver->Settle());
  EXPECT_FALSE(pageView->IsGamePadShowed());
  EXPECT_TRUE(left->Hidden() && right->Hidden());
  EXPECT_EQ(left->Frame(), l);
  // Without an engine page nothing is sent.
  Page()->Close();
  pageView->OnGamePadViewDidPressButton(*left, 0);
  EXPECT_TRUE(client().pages.empty());
  // Takes the controller, whose view holds the page view, out of the window before the fixture is
  // dismantled.
  shown.window->SetRootController(nullptr);
}

// A game controller's buttons (the kit's press events, as the presenter
// sends them) reach the shown panels: the direction pad the left one, X, Y,
// A and B the right one, each as the page's key event with the key name;
// hidden panels take none.
TEST_F(PageControlsTest, AControllersPressesReachTheShownPanels) {
  OpenShown();
  auto controller = platform::ui::ViewController::Create();
  shown.window->SetRootController(controller);
  controller->GetView()->SetFrame(platform::Rect(0, 0, 300, 500));
  controller->GetView()->AddChild(pageView);
  pageView->RightGamePadView()->SetKeyOfButton(5, "Q");  // Y
  // Sends the press through the application, as a real controller's would come, so the test covers
  // the route to the panels and not just the page view's handling of a panel's button.
  const auto press = [](platform::ui::PressButton button, platform::ui::PressPhase phase) {
    platform::ui::Event event(platform::ui::EventType::kPress, 0);
    event.SetPress(button, phase);
    platform::ui::Application::Shared()->SendEvent(event);
  };
  using B = platform::ui::PressButton;
  using P = platform::ui::PressPhase;
  struct Case {
    const char* what;
    bool shown;
    std::vector<std::pair<B, P>> presses;
    Lines expected;
  } const cases[] = {
      {"hidden panels take nothing", false, {{B::kUp, P::kBegan}, {B::kUp, P::kEnded}}, {}},
      {"the direction pad", true, {{B::kUp, P::kBegan}, {B::kLeft, P::kBegan}, {B::kUp, P::kEnded}},
       {"14 Up", "14 Left", "15 Up"}},
      {"the keys, as mapped", true, {{B::kX, P::kBegan}, {B::kY, P::kBegan}, {B::kA, P::kEnded}, {B::kB, P::kBegan}},
       {"14 X", "14 Q", "15 Space", "14 Enter"}},
      {"the menu button is no panel's", true, {{B::kMenu, P::kBegan}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Panels once shown stay shown for the following cases, so the case with hidden panels has to
    // come first.
    if (c.shown && !pageView->IsGamePadShowed()) {
      pageView->ShowGamePad();
      EXPECT_TRUE(driver->Settle());
    }
    Events();
    for (const auto& [button, phase] : c.presses) press(button, phase);
    EXPECT_EQ(Events(), c.expected);
  }
  shown.window->SetRootController(nullptr);
}

// The buttons need their images: the resource bundle of the source tree.
class ScrollToEdgeTest : public PageControlsTest {
 protected:
  void SetUp() override {
    PageControlsTest::SetUp();
    // Must be set before the page view is made, since the buttons are created with it or not at
    // all; the tests open their page after this.
    TalvoClientConfig::SharedInstance()->SetShowScrollToEndButton(true);
  }
  // As a member it takes effect when the fixture is constructed, before any SetUp runs, so the
  // images are found when the buttons are made. It lasts until the fixture is destroyed.
  testing_support::ScopedEnv m_resources{"TALVO_RESOURCES", testing_support::SourcePath("/resources").c_str()};
};

TEST_F(ScrollToEdgeTest, AFastFlickShowsTheButtonOfItsDirectionUntilScrollingRests) {
  OpenShown();
  auto top = pageView->ScrollToTopButton();
  auto bottom = pageView->ScrollToBottomButton();
  ASSERT_TRUE(top && bottom);
  ASSERT_GT(top->Frame().width, 0);
  mainFrame->SetContentSize({320, 6000});
  mainFrame->SetContentOffset({0, 2000});
  // A slow drag: no button.
  driver->Drag({160, 300}, {160, 250}, 0.5);
  EXPECT_TRUE(top->Hidden() && bottom->Hidden());
  // A fast flick towards the end: the bottom button, centred at the right.
  driver->Fling({160, 400}, {160, 150}, 0.1);
  EXPECT_TRUE(top->Hidden());
  EXPECT_FALSE(bottom->Hidden());
  EXPECT_EQ(bottom->Frame().y, (480 - bottom->Frame().height) * 0.5);
  // An upward flick before the scrolling rests swaps them.
  driver->Fling({160, 150}, {160, 400}, 0.1);
  EXPECT_TRUE(bottom->Hidden());
  EXPECT_FALSE(top->Hidden());
  // The deceleration's end fades it out.
  EXPECT_TRUE(driver->Settle(10));
  EXPECT_TRUE(top->Hidden() && bottom->Hidden());
  // The alpha is back at 1 once the button is hidden, so the fade-out does not leave it invisible
  // for the next flick.
  EXPECT_EQ(top->Alpha(), 1);
  // The buttons jump to the ends on touch-down.
  driver->Fling({160, 400}, {160, 150}, 0.1);
  const int f = driver->FingerDown(driver->VisibleCenter(*bottom));
  // The finger is still down while the scrolling runs to its end, which shows that the jump does
  // not wait for the release.
  EXPECT_TRUE(driver->Settle(10));
  EXPECT_EQ(mainFrame->ContentOffset().y, 6000 - mainFrame->Bounds().height);
  driver->FingerUp(f);
  // Calls the notice directly with an upward velocity to bring up the top button. The list is at
  // its end here, and its own scrolling would add nothing to this step.
  pageView->OnUserEndDraggingWithVelocity({0, -2});
  driver->Advance(0.6);  // faded in
  const int g = driver->FingerDown(driver->VisibleCenter(*top));
  EXPECT_TRUE(driver->Settle(10));
  // The top of the list is not offset 0 but minus the top inset, so that the content begins below
  // the inset.
  EXPECT_EQ(mainFrame->ContentOffset().y, -mainFrame->ContentInset().top);
  driver->FingerUp(g);
}

TEST_F(ScrollToEdgeTest, SwitchedOffThereAreNoButtonsAndTheNoticesDoNothing) {
  TalvoClientConfig::SharedInstance()->SetShowScrollToEndButton(false);
  OpenShown();
  EXPECT_FALSE(pageView->ScrollToTopButton());
  // Without buttons both notices must cope with their absence. Coming to rest within a tenth of a
  // second shows that no fade was started either.
  pageView->OnUserEndDraggingWithVelocity({0, 5});
  pageView->OnUserEndDecelerating();
  EXPECT_TRUE(driver->Settle(0.1));
}

}  // namespace
}  // namespace talvo
