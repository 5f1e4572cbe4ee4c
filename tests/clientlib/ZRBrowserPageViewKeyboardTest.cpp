// Typing into a page: the page view's hidden text area typed into through
// the kit's driver and keyboard, its changes as the page's input events or
// the plug-in paste path, the keyboard's owner, the accessory bar (both
// layouts) and its buttons, the pasteboard relay and the shake.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserInputAccessoryView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRPasteboard.h"
#include "clientlib/ZRTypedTextChange.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Clipboard.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using quorvex::BrowserInputEvent;
using testing_support::FakeBrowserPage;
using testing_support::ui::Driver;

// A plug-in view that reports focus as the test sets it.
class FocusablePlugIn : public ZRBrowserPepperObjectView {
 public:
  bool focused = false;
  bool Focused() const override { return focused; }

 protected:
  // The constructor is protected, with platform::ObjectAccess as a friend, so tests do not
  // construct this view directly; the plug-in test makes it with platform::Make.
  FocusablePlugIn() = default;
  friend struct platform::ObjectAccess;
};

// The page view with its engine page in a shown window, the real pasteboard
// relay over the kit's clipboard, driven on the fake clock.
class TypingTest : public quorvex::view_test::ViewFixture {
 public:
  // The order matters: the app fixture comes first because the recording client, the environment
  // and the driver are all reached through m_app. The page settings on the client are in place
  // before a test calls OpenPage.
  void SetUp() override {
    m_app = std::make_unique<AppFixture>(Profile());
    platform::Singleton<ZRPasteboard>::SetFactory([] { return new ZRPasteboard; });
    ZRBrowserFrameView::ResetProcessStateForTesting();
    ViewFixture::SetUp();
    ASSERT_TRUE(MakeRemoteView(m_viewAttributes));
    m_app->App();
    TalvoClientConfig::SharedInstance();
    client().makePages = true;
    // The lambda captures the fixture and reads m_view only when it is called, so it answers with
    // whatever view the fixture holds at that moment.
    client().pageRepView = [this] { return m_view; };
    ShownWindow shown = ShowMainWindow();
    window = shown.window;
    root = shown.root;
    driver = std::make_unique<Driver>(m_app->env);
  }

  // Takes things down from the outside in. Focus is released and the driver settled while the
  // window is still there, then the views go, then the engine pages, and m_app goes last because
  // the earlier steps still use its client and environment.
  void TearDown() override {
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    driver->Settle();
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    pageView.reset();
    while (!client().pages.empty()) client().pages.front()->Close();
    // Moves the fake clock on by three seconds while m_app still exists, so that work due in that
    // time runs before the fixtures are gone.
    m_app->env.Advance(3);
    ViewFixture::TearDown();
    ZRBrowserFrameView::ResetProcessStateForTesting();
    m_app.reset();
  }

  // SetUp calls this rather than a constructor, so a derived fixture can override it to run the
  // same tests on another device profile.
  virtual platform::DeviceProfile Profile() const { return platform::DeviceProfile::Phone2x(); }
  RecordingBrowserClient& client() { return *m_app->client; }
  // The newest page, or null while the client has none, so callers that may run without a
  // connection have to check it.
  FakeBrowserPage* Page() { return client().pages.empty() ? nullptr : client().pages.back().get(); }

  // A page view in the window; with its engine page when connected.
  void OpenPage(bool connected = true) {
    // The connected state has to be set before the view joins the window. The engine page is
    // expected once the queued work has run, which is why RunUntilIdle comes before the check
    // below.
    if (connected) client().state = quorvex::BrowserClient::ConnectionConnected;
    pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
    root->AddChild(pageView);
    m_app->env.RunUntilIdle();
    if (connected) {
      // A failed ASSERT in a helper returns from the helper only, not from the test that called
      // it. Here it keeps the hook below from being set on a missing page.
      ASSERT_NE(pageView->GetBrowserPage(), nullptr);
      // Commands join the client's calls, so their order shows.
      Page()->onCommand = [this](const std::string& line) { client().calls.push_back(line); };
    }
  }

  // The page's text input events, backspace written as "<BS>".
  std::vector<std::string> Typed() const {
    // An event that is not text input comes out as "type N" instead of being dropped, so a
    // comparison with the expected list also catches events of an unexpected kind. Without a page
    // the list is empty.
    std::vector<std::string> out;
    FakeBrowserPage* page = m_app->client->pages.empty() ? nullptr : m_app->client->pages.back().get();
    if (!page) return out;
    for (const BrowserInputEvent& event : page->inputEvents) {
      if (event.type == BrowserInputEvent::kTextInput) {
        out.push_back(event.text == "\b" ? "<BS>" : event.text);
        // Checked for each text event, so every test that calls Typed() also verifies that typed
        // text carries no modifier keys.
        EXPECT_EQ(event.modifiers, 0u);
      } else {
        out.push_back("type " + std::to_string(event.type));
      }
    }
    return out;
  }
  // The client's clipboard writes and the page's commands, in order.
  std::vector<std::string> Remote() const {
    // rfind with start position 0 matches only at the beginning, so this is a prefix test. Other
    // client calls are left out, and the order of the remaining ones shows whether the clipboard
    // was written before the paste command.
    std::vector<std::string> out;
    for (const std::string& call : m_app->client->calls) {
      if (call.rfind("WriteRemoteClipboard", 0) == 0 || call.rfind("ExecuteCommand", 0) == 0) out.push_back(call);
    }
    return out;
  }
  // Empties the client's calls, which include the page's commands, and the page's input events.
  // The page's own calls list is left alone, so a test that reads it has to compare counts from
  // before and after.
  void ClearLogs() {
    client().calls.clear();
    if (Page()) Page()->inputEvents.clear();
  }
  std::shared_ptr<platform::ui::Keyboard> Keys() { return platform::ui::Keyboard::Shared(); }

  std::map<int32_t, quorvex::PackValue> m_viewAttributes;
  std::unique_ptr<AppFixture> m_app;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
  std::shared_ptr<ZRBrowserPageView> pageView;
};

// ---- The hidden text area's changes.

TEST_F(TypingTest, EachChangeOfTheHiddenAreaBecomesWholeCharacterKeyEvents) {
  // textAfter includes the leading "_" that the area holds at rest. That character gives a
  // backspace something to delete when nothing has been typed, and the second row shows it being
  // put back afterwards.
  struct Row {
    const char* name;
    std::function<void(TypingTest&)> act;
    std::vector<std::string> typed;
    std::u16string textAfter;
  } rows[] = {
      {"one letter", [](TypingTest& t) { t.driver->Type("a"); }, {"a"}, u"_a"},
      {"backspace at rest: one backspace, rest again", [](TypingTest& t) { t.driver->Backspace(); }, {"<BS>"}, u"_"},
      {"a selection replaced: one backspace then c",
       [](TypingTest& t) {
         t.driver->Type("ab");
         // The area holds "_ab" here, so a range at 2 with length 1 selects the "b". Typing "c"
         // turns the text into "_ac", which differs from before by one deleted and one inserted
         // character.
         t.pageView->DummyTextInput()->SetSelectedRange(platform::ui::TextRange{2, 1});
         t.driver->Type("c");
       },
       {"ab", "<BS>", "c"},
       u"_ac"},
      {"one emoji deleted: one backspace",
       [](TypingTest& t) {
         t.driver->Type("\xF0\x9F\x91\x8D");
         t.driver->Backspace();
       },
       {"\xF0\x9F\x91\x8D", "<BS>"},
       u"_"},
      {"a family emoji deleted: one backspace",
       [](TypingTest& t) {
         // A family emoji is several code points joined into one visible character. One press of
         // backspace must reach the page as a single backspace, not as one for each code point.
         t.driver->Type("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
         t.driver->Backspace();
       },
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "<BS>"},
       u"_"},
      {"a combining accent after e: e replaced by the whole character",
       [](TypingTest& t) {
         // The accent joins the "e" already in the area, so the text goes from "_e" to "_e" plus
         // accent. The two share only "_" as whole characters, hence one backspace and then the
         // full character.
         t.driver->Type("e");
         t.driver->Type("\xCC\x81");
       },
       {"e", "<BS>", "e\xCC\x81"},
       u"_e\u0301"},
  };
  OpenPage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one page view, so each starts by hiding and showing the keyboard, which
    // brings the area back to a bare "_". Without it, text from the row before would still be
    // there.
    pageView->HideKeyboard();
    pageView->ShowKeyboard();
    ASSERT_TRUE(pageView->DummyTextInput()->HasFocus());
    ASSERT_EQ(pageView->DummyTextInput()->Text16(), u"_");
    ClearLogs();
    row.act(*this);
    EXPECT_EQ(Typed(), row.typed);
    EXPECT_EQ(pageView->DummyTextInput()->Text16(), row.textAfter);
    // LastText has to follow the area after every change, since it is the text the view has last
    // seen there. If it lagged, it would no longer match what the page has been sent.
    EXPECT_EQ(pageView->LastText(), row.textAfter);
    // No plug-in has the focus here, so even emoji go as input events and the clipboard path stays
    // unused.
    EXPECT_EQ(Remote(), std::vector<std::string>{});
  }
}

TEST_F(TypingTest, TheCommonPrefixNeverEndsInsideACharacter) {
  struct Row {
    // backspaces counts whole characters, not UTF-16 units. Deleting the thumb emoji removes two
    // units but expects 1, while "_abc" to "_" expects 3.
    std::u16string before, after;
    int64_t backspaces;
    std::u16string inserted;
  } rows[] = {
      {u"_a", u"_a", 0, u""},
      {u"_", u"_x", 0, u"x"},
      {u"_\U0001F44D", u"_", 1, u""},
      // The same high surrogate, different low ones: the whole pair goes.
      {u"_\U0001F44D", u"_\U0001F44E", 1, u"\U0001F44E"},
      {u"_e", u"_e\u0301", 1, u"e\u0301"},
      {u"_abc", u"_", 3, u""},
  };
  for (const Row& row : rows) {
    ZRTypedTextChange change = ZRDiffTypedText(row.before, row.after);
    // changed must be true exactly when the texts differ; the first row, with equal texts, covers
    // the false case with 0 backspaces and nothing inserted.
    EXPECT_EQ(change.changed, row.before != row.after);
    EXPECT_EQ(change.backspaces, row.backspaces);
    EXPECT_EQ(change.inserted, row.inserted);
  }
}

TEST_F(TypingTest, IntoAFocusedPlugInOnlyOneAsciiKeyIsAKeyEventTheRestIsPasted) {
  OpenPage();
  auto mainFrame = ZRBrowserMainFrameView::Create(Page());
  pageView->SetMainFrame(mainFrame);
  // The plug-in sits inside a plain holder view, so finding it takes a search below the main
  // frame's direct children.
  auto holder = platform::ui::View::Create();
  auto plugIn = platform::Make<FocusablePlugIn>();
  holder->AddChild(plugIn);
  mainFrame->AddChild(holder);
  // A plug-in that is present but not focused does not count; the same lookup finds it once the
  // flag is set.
  EXPECT_EQ(pageView->FocusedPepperObjectView(), nullptr);
  plugIn->focused = true;
  EXPECT_EQ(pageView->FocusedPepperObjectView(), plugIn);

  // "hello" is ASCII but five characters, and the accented letter is one character but not ASCII,
  // so both are pasted; only "a" meets both conditions. The clipboard write must come before the
  // Paste command, which would otherwise paste older content. This path writes type 0 only, unlike
  // the accessory bar's Paste.
  struct Row {
    const char* typed;
    std::vector<std::string> events;
    std::vector<std::string> remote;
  } rows[] = {
      {"hello", {}, {"WriteRemoteClipboard 0 hello", "ExecuteCommand Paste"}},
      {"a", {"a"}, {}},
      {"\xC3\xA9", {}, {"WriteRemoteClipboard 0 \xC3\xA9", "ExecuteCommand Paste"}},
      {"\xF0\x9F\x98\x80", {}, {"WriteRemoteClipboard 0 \xF0\x9F\x98\x80", "ExecuteCommand Paste"}},
  };
  pageView->ShowKeyboard();
  // The area is not reset between rows, so its text grows. Each row still expects only its own
  // addition, because only the difference from the last text is sent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    ClearLogs();
    driver->Type(row.typed);
    EXPECT_EQ(Typed(), row.events);
    EXPECT_EQ(Remote(), row.remote);
  }
  // Deleting still goes as keys.
  ClearLogs();
  // Removes the emoji left by the last row. The clipboard route can only insert text, so a
  // deletion has to be an input event even while the plug-in has the focus.
  driver->Backspace();
  EXPECT_EQ(Typed(), std::vector<std::string>{"<BS>"});
  // The frame's bridge holds its view until the frame goes.
  mainFrame->BrowserFrameBridge()->OnBrowserFrameWillDelete(nullptr);
}

// Covers a view that is in the window before any connection. Typing and the accessory buttons must
// cope with a null page, and following the text means LastText ends as "_ab" although nothing was
// sent.
TEST_F(TypingTest, WithoutAnEnginePageNothingIsSentAndTheTextIsStillFollowed) {
  OpenPage(/*connected=*/false);
  ASSERT_EQ(pageView->GetBrowserPage(), nullptr);
  pageView->ShowKeyboard();
  driver->Type("ab");
  EXPECT_EQ(pageView->LastText(), u"_ab");
  for (auto press : {&ZRBrowserInputAccessoryView::OnTextInputPrevious, &ZRBrowserInputAccessoryView::OnTextInputNext,
                     &ZRBrowserInputAccessoryView::OnTextInputSelectAll, &ZRBrowserInputAccessoryView::OnTextInputCopy,
                     &ZRBrowserInputAccessoryView::OnTextInputCut, &ZRBrowserInputAccessoryView::OnTextInputPaste}) {
    ((*pageView->InputAccessoryBar()).*press)();
  }
  // The presses must not bring a page into being either, so the client's list is still empty.
  EXPECT_EQ(client().pages.size(), 0u);
  EXPECT_EQ(Remote(), std::vector<std::string>{});
}

// ---- The keyboard's owner.

TEST_F(TypingTest, TheKeyboardBelongsToTheHiddenAreaOrANativeControl) {
  OpenPage();
  auto area = pageView->DummyTextInput();
  EXPECT_FALSE(pageView->IsKeyboardShowed());
  // While the keyboard is hidden the area is not interactive and, as checked further down, is the
  // first child; showing the keyboard makes it interactive and moves it to the end of the
  // children.
  EXPECT_FALSE(area->Interactive());
  pageView->ShowKeyboard();
  EXPECT_TRUE(pageView->IsKeyboardShowed());
  EXPECT_TRUE(Keys()->IsVisible());
  EXPECT_TRUE(area->Interactive());
  EXPECT_EQ(pageView->Children().back(), area);
  // The accessory bar rides on the keyboard (its height counts).
  EXPECT_EQ(area->InputAccessory(), pageView->InputAccessoryBar());
  // IsKeyboardShowed is true as soon as ShowKeyboard returns, but IsGlobalKeyboardShow is checked
  // only once the keyboard's movement has settled. The hiding half below settles first for the
  // same reason.
  driver->Settle();
  EXPECT_TRUE(pageView->IsGlobalKeyboardShow());

  pageView->HideKeyboard();
  driver->Settle();
  EXPECT_FALSE(pageView->IsKeyboardShowed());
  EXPECT_FALSE(pageView->IsGlobalKeyboardShow());
  EXPECT_FALSE(area->Interactive());
  EXPECT_EQ(pageView->Children().front(), area);

  // A native control with focus owns the keyboard: ShowKeyboard does
  // nothing, HideKeyboard makes it resign.
  auto field = platform::ui::TextField::Create(platform::Rect(10, 10, 100, 30));
  // The field is a child of the root, outside the page view, so the page view is told about it
  // through OnNativeTextShowKeyboardWithResponder.
  root->AddChild(field);
  ASSERT_TRUE(field->TakeFocus());
  pageView->OnNativeTextShowKeyboardWithResponder(field);
  EXPECT_TRUE(pageView->IsKeyboardShowed());
  pageView->ShowKeyboard();
  EXPECT_TRUE(field->HasFocus());
  EXPECT_FALSE(area->HasFocus());
  pageView->HideKeyboard();
  EXPECT_FALSE(field->HasFocus());
  // HideKeyboard has only taken the focus from the field. The report that the native control's
  // keyboard is gone follows here, and IsKeyboardShowed is checked after it.
  pageView->OnNativeTextHideKeyboard();
  EXPECT_FALSE(pageView->IsKeyboardShowed());
}

TEST_F(TypingTest, TheKeyboardsArrivalSendsThePageSizeItHeldBack) {
  OpenPage();
  // Settles first so that sizes sent while the page opens fall into the count taken before the
  // keyboard appears.
  driver->Settle();
  auto sizes = [&] {
    int n = 0;
    // The comparison yields 0 or 1, so n counts the calls that begin with SetPageSize. ClearLogs
    // does not touch this list, which is why the test compares two counts.
    for (const std::string& call : Page()->calls) n += call.rfind("SetPageSize", 0) == 0;
    return n;
  };
  const int before = sizes();
  pageView->ShowKeyboard();
  driver->Settle();
  // Exactly one more: none would leave the page with a stale size, and two would mean the size
  // went out more than once for a single appearance.
  EXPECT_EQ(sizes(), before + 1);
}

// ---- The accessory bar's buttons on the page view.

TEST_F(TypingTest, TheAccessoryButtonsReachThePage) {
  OpenPage();
  platform::ui::Clipboard::General()->SetText("from the device");
  // Previous and Next arrive as input events of their own types, which Typed() prints by number;
  // the edit buttons arrive as commands. Only Paste first sends the device's text, once for each
  // of two data types, and then the command.
  struct Row {
    void (ZRBrowserInputAccessoryView::*press)();
    std::vector<std::string> typed;
    std::vector<std::string> remote;
  } rows[] = {
      {&ZRBrowserInputAccessoryView::OnTextInputPrevious, {"type 12"}, {}},
      {&ZRBrowserInputAccessoryView::OnTextInputNext, {"type 11"}, {}},
      {&ZRBrowserInputAccessoryView::OnTextInputSelectAll, {}, {"ExecuteCommand SelectAll"}},
      {&ZRBrowserInputAccessoryView::OnTextInputCopy, {}, {"ExecuteCommand Copy"}},
      {&ZRBrowserInputAccessoryView::OnTextInputCut, {}, {"ExecuteCommand Cut"}},
      {&ZRBrowserInputAccessoryView::OnTextInputPaste,
       {},
       {"WriteRemoteClipboard 0 from the device", "WriteRemoteClipboard 1 from the device", "ExecuteCommand Paste"}},
  };
  for (const Row& row : rows) {
    ClearLogs();
    ((*pageView->InputAccessoryBar()).*row.press)();
    EXPECT_EQ(Typed(), row.typed);
    EXPECT_EQ(Remote(), row.remote);
  }
  // Done is tested apart from the table because it sends the page nothing to compare; its effect
  // is on the keyboard, which has to be showing first.
  pageView->ShowKeyboard();
  ASSERT_TRUE(pageView->IsKeyboardShowed());
  pageView->InputAccessoryBar()->OnTextInputDone();
  EXPECT_FALSE(pageView->IsKeyboardShowed());
}

// ---- The shake.

TEST_F(TypingTest, ShakesWithinThreeSecondsOfTheLastAcceptedOneAreIgnored) {
  // With the first shake at time t, the one at t + 2 is ignored and the one at t + 3 is accepted.
  // The last is only one second after the ignored shake, so an ignored shake does not restart the
  // wait, and exactly three seconds is enough.
  OpenPage();
  auto shake = [&] { platform::NotificationHub::Default()->Post(ZRBrowserPageView::kDeviceShakeNotice); };
  shake();
  const double first = pageView->LastDeviceShakeTimestamp();
  EXPECT_GT(first, 0);
  m_app->env.Advance(2);
  shake();
  EXPECT_EQ(pageView->LastDeviceShakeTimestamp(), first);
  m_app->env.Advance(1);
  shake();
  EXPECT_NEAR(pageView->LastDeviceShakeTimestamp(), first + 3, 1e-6);
}

// ---- The pasteboard relay.

TEST_F(TypingTest, APageCopyStaysOnTheDeviceUntilTheUserPastes) {
  OpenPage();
  auto clipboard = platform::ui::Clipboard::General();
  // The engine reports a page's copy on its session's thread.
  std::thread session([&] {
    m_app->Engine().OnBrowserClientWriteLocalClipboard(client().pages.empty() ? nullptr : m_app->client.get(),
                                                       BrowserInputEvent::kClipboardPlainText, "copied in the page");
  });
  // The thread is joined before the queue is run, so the report has been made by then and its
  // effects are checked on the test's own thread.
  session.join();
  m_app->env.RunUntilIdle();
  EXPECT_EQ(clipboard->Text(), "copied in the page");
  EXPECT_EQ(ZRPasteboard::Shared()->CachedString(), "copied in the page");
  // The copied text came from the engine, so storing it on the device must not send it back.
  EXPECT_EQ(Remote(), std::vector<std::string>{});
  // Other kinds of data from the engine are not the device's.
  m_app->Engine().OnBrowserClientWriteLocalClipboard(
      m_app->client.get(), static_cast<BrowserInputEvent::ClipboardDataType>(2), "not text");
  m_app->env.RunUntilIdle();
  EXPECT_EQ(clipboard->Text(), "copied in the page");

  // Only this press sends the text, in the same order as any accessory bar paste: both data types,
  // then the command.
  pageView->InputAccessoryBar()->OnTextInputPaste();
  EXPECT_EQ(Remote(), (std::vector<std::string>{"WriteRemoteClipboard 0 copied in the page",
                                                 "WriteRemoteClipboard 1 copied in the page",
                                                 "ExecuteCommand Paste"}));
}

TEST_F(TypingTest, TheDevicesClipboardIsSentOnlyForAPasteOrALinkTheUserCopied) {
  OpenPage();
  auto clipboard = platform::ui::Clipboard::General();
  clipboard->SetText("a password copied elsewhere");
  // The rows run on one page and build on each other. The link row has to stay last because it
  // replaces the clipboard text that the earlier rows must leave unsent.
  struct Row {
    const char* moment;
    std::function<void(TypingTest&)> act;
    std::vector<std::string> remote;
  } rows[] = {
      {"foreground",
       [](TypingTest& t) {
         t.driver->Background();
         t.driver->Foreground();
       },
       {}},
      {"connection", [](TypingTest& t) {
         t.m_app->Engine().OnBrowserClientDidConnect(t.m_app->client.get(),
                                                     quorvex::BrowserClientDelegate::ConnectResult(0));
       },
       {}},
      {"keyboard shown", [](TypingTest& t) { t.pageView->ShowKeyboard(); }, {}},
      {"a link the user copied", [](TypingTest&) { ZRPasteboard::Shared()->SetString("https://a.example/", true); },
       {"WriteRemoteClipboard 0 https://a.example/", "WriteRemoteClipboard 1 https://a.example/"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    ClearLogs();
    row.act(*this);
    EXPECT_EQ(Remote(), row.remote);
  }
  // The link is also on the device's own clipboard, so other apps can paste it.
  EXPECT_EQ(clipboard->Text(), "https://a.example/");
}

TEST_F(TypingTest, APictureOnTheClipboardChangesNothing) {
  OpenPage();
  ZRPasteboard::Shared()->SetString("kept", false);
  auto dc = platform::ui::DrawingContext::Begin(platform::Size{4, 4}, true, 1);
  // The picture takes the place of the text on the clipboard. A sync then finds no text, and must
  // neither empty the cached string nor send anything.
  platform::ui::Clipboard::General()->SetPicture(platform::ui::Picture(dc->TakeImage(), 2));
  ClearLogs();
  ZRPasteboard::Shared()->SyncFromSystemToRemote();
  EXPECT_EQ(ZRPasteboard::Shared()->CachedString(), "kept");
  EXPECT_EQ(Remote(), std::vector<std::string>{});
  // String() answers the cached text; a new text on the clipboard is sent.
  EXPECT_EQ(ZRPasteboard::Shared()->String(), "kept");
  platform::ui::Clipboard::General()->SetText("new");
  // String() is more than a getter: when the clipboard holds new text, it updates the cache and
  // sends the text to the engine, as the next check shows.
  EXPECT_EQ(ZRPasteboard::Shared()->String(), "new");
  EXPECT_EQ(Remote(), (std::vector<std::string>{"WriteRemoteClipboard 0 new", "WriteRemoteClipboard 1 new"}));
}

// A plain test without the TypingTest fixture, so no engine client is set up. It therefore brings
// its own environment and sets the pasteboard factory itself.
TEST(PasteboardWithoutClientTest, WithoutAnEngineClientTheTextStillChangesAndNothingIsSent) {
  testing_support::ui::TestEnvironment env;
  platform::Singleton<ZRPasteboard>::SetFactory([] { return new ZRPasteboard; });
  ZRPasteboard::Shared()->SetString("copied", true);
  EXPECT_EQ(ZRPasteboard::Shared()->CachedString(), "copied");
  EXPECT_EQ(platform::ui::Clipboard::General()->Text(), "copied");
  platform::ui::Clipboard::General()->SetText("other");
  ZRPasteboard::Shared()->SyncFromSystemToRemote();
  EXPECT_EQ(ZRPasteboard::Shared()->CachedString(), "other");
  // TearDown answers with a text that must be empty, so anything it has to report fails the test
  // and appears in the message.
  EXPECT_EQ(env.TearDown(), "");
}

// ---- The accessory bar.

// Records the presses of the methods it answers.
class RecordingAccessoryDelegate final : public ZRBrowserInputAccessoryViewDelegate {
 public:
  std::vector<std::string> presses;
  bool answersEdits = true;
  void OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView&) override { presses.push_back("previous"); }
  void OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView&) override { presses.push_back("next"); }
  void OnBrowserInputAccessoryViewHitSelectAll(ZRBrowserInputAccessoryView&) override {
    presses.push_back("select all");
  }
  void OnBrowserInputAccessoryViewHitCopy(ZRBrowserInputAccessoryView&) override { presses.push_back("copy"); }
  void OnBrowserInputAccessoryViewHitCut(ZRBrowserInputAccessoryView&) override { presses.push_back("cut"); }
  void OnBrowserInputAccessoryViewHitPaste(ZRBrowserInputAccessoryView&) override { presses.push_back("paste"); }
  void OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView&) override { presses.push_back("done"); }
};

// Answers Done only.
class DoneOnlyDelegate final : public ZRBrowserInputAccessoryViewDelegate {
 public:
  int done = 0;
  void OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView&) override { ++done; }
};

// The parameter picks the device: true for a tablet, false for a phone. Each test runs once for
// both, and its expectations branch on Tablet().
class AccessoryBarTest : public ::testing::TestWithParam<bool> {
 protected:
  AccessoryBarTest()
      : env(GetParam() ? platform::DeviceProfile::Tablet2x() : platform::DeviceProfile::Phone2x()) {}
  void SetUp() override {
    window = platform::ui::Window::Create();
    window->SetRootView(platform::ui::View::Create(window->Bounds()));
    window->Show();
    bar = ZRBrowserInputAccessoryView::Create(platform::Rect(0, 100, window->Bounds().width, 40));
    window->RootView()->AddChild(bar);
    delegate = std::make_shared<RecordingAccessoryDelegate>();
    bar->SetInputAccessoryDelegate(delegate);
    driver = std::make_unique<Driver>(env);
    driver->Settle();
  }
  // The driver was made from env and the views live in its window, so all of them are released
  // before the environment is taken down and its report checked.
  void TearDown() override {
    driver.reset();
    bar.reset();
    window->Hide();
    window.reset();
    delegate.reset();
    EXPECT_EQ(env.TearDown(), "");
  }
  bool Tablet() const { return GetParam(); }
  // The bar's items as text: titles, "[a|b]" for segment bars, "~" for space.
  std::vector<std::string> Items() const {
    std::vector<std::string> out;
    // The order of the checks matters: spaces are recognised by kind, then segment bars by their
    // custom view. An item without a custom view gives a null cast and falls through to its title.
    for (const auto& item : bar->Items()) {
      if (item->GetKind() == platform::ui::BarItem::Kind::kFlexibleSpace) {
        out.push_back("~");
      } else if (auto segments = std::dynamic_pointer_cast<platform::ui::SegmentBar>(item->CustomView())) {
        std::string text = "[";
        for (int i = 0; i < segments->SegmentCount(); ++i) text += (i ? "|" : "") + segments->SegmentTitle(i);
        out.push_back(text + "]");
      } else {
        out.push_back(item->TitleText());
      }
    }
    return out;
  }
  // Taps segment index of the segment bar that is item number item.
  void TapSegment(size_t item, int index) {
    // The index is not checked, so item must exist in the current layout; the cast then confirms
    // that it really is a segment bar.
    auto segments = std::dynamic_pointer_cast<platform::ui::SegmentBar>(bar->Items()[item]->CustomView());
    ASSERT_NE(segments, nullptr);
    const platform::Rect b = segments->Bounds();
    // Takes the segments as equally wide and aims at the middle of one. In a bar 400 wide with
    // four segments, index 3 is tapped at 100 * 3.5 = 350.
    const double width = b.width / segments->SegmentCount();
    driver->Tap(driver->ToDisplay(*segments, platform::Point{width * (index + 0.5), b.height / 2}));
    // The bar must drop the selection after each tap. A segment that stayed selected would not
    // change when tapped again, and the repeated press could be lost.
    EXPECT_EQ(segments->SelectedIndex(), platform::ui::SegmentBar::kNoSegment);
  }

  TestEnvironment env;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<ZRBrowserInputAccessoryView> bar;
  std::shared_ptr<RecordingAccessoryDelegate> delegate;
  std::unique_ptr<Driver> driver;
};

TEST_P(AccessoryBarTest, LayoutsWithAndWithoutEditButtons) {
  // The title is read from the kit's own Done item, so the expectation holds whatever wording the
  // kit uses.
  std::string done = platform::ui::BarItem::System(platform::ui::BarItem::Kind::kDone)->TitleText();
  // The phone layout has room in its list for Paste only, while the tablet has all four edit
  // commands in a second segment bar.
  std::vector<std::string> withEdits =
      Tablet() ? std::vector<std::string>{"[Previous|Next]", "[Select All|Copy|Cut|Paste]", "~", done}
               : std::vector<std::string>{"Previous", "Next", "Paste", "~", done};
  std::vector<std::string> without = Tablet() ? std::vector<std::string>{"[Previous|Next]", "~", done}
                                              : std::vector<std::string>{"Previous", "Next", "~", done};
  EXPECT_TRUE(bar->ShowEditButtons());
  EXPECT_EQ(Items(), withEdits);
  EXPECT_EQ(bar->Style(), platform::ui::BarStyle::kBlack);
  EXPECT_TRUE(bar->Translucent());
  // Creating the bar builds its items once. After that only a real change of the flag may rebuild
  // them, so the count goes from 1 to 2 when the edit buttons are hidden and stays there when the
  // same value is set again.
  EXPECT_EQ(bar->BuildCount(), 1);
  bar->SetShowEditButtons(true);  // no change: no rebuild
  EXPECT_EQ(bar->BuildCount(), 1);
  bar->SetShowEditButtons(false);
  EXPECT_EQ(bar->BuildCount(), 2);
  EXPECT_EQ(Items(), without);
  bar->SetShowEditButtons(false);
  EXPECT_EQ(bar->BuildCount(), 2);
  bar->SetShowEditButtons(true);
  EXPECT_EQ(Items(), withEdits);
}

TEST_P(AccessoryBarTest, EveryButtonReachesTheDelegateAndRepeatedTapsCountEachTime) {
  std::vector<std::string> expected;
  if (Tablet()) {
    // On the tablet, item 0 is the Previous and Next bar and item 1 holds the four edit commands,
    // in the order the loop below taps them.
    TapSegment(0, 0);
    TapSegment(0, 1);
    TapSegment(0, 1);  // the same segment again
    for (int i = 0; i < 4; ++i) TapSegment(1, i);
    TapSegment(1, 3);
    expected = {"previous", "next", "next", "select all", "copy", "cut", "paste", "paste"};
  } else {
    for (const char* title : {"Previous", "Next", "Paste", "Paste"}) EXPECT_TRUE(driver->TapBarItem(title)) << title;
    expected = {"previous", "next", "paste", "paste"};
  }
  // Done is the last item in both layouts, so it is reached from the back and pressed directly,
  // without a tap on the screen.
  bar->Items().back()->Press();
  expected.push_back("done");
  EXPECT_EQ(delegate->presses, expected);
}

TEST_P(AccessoryBarTest, ADelegateAnsweringSomeMethodsGetsOnlyThose) {
  auto doneOnly = std::make_shared<DoneOnlyDelegate>();
  bar->SetInputAccessoryDelegate(doneOnly);
  if (Tablet()) {
    TapSegment(0, 1);
    TapSegment(1, 3);
  } else {
    EXPECT_TRUE(driver->TapBarItem("Next"));
    EXPECT_TRUE(driver->TapBarItem("Paste"));
  }
  bar->Items().back()->Press();
  EXPECT_EQ(doneOnly->done, 1);
  // The recording delegate set in SetUp was replaced, so it must hear nothing, not even the
  // presses that the new delegate does not answer.
  EXPECT_EQ(delegate->presses, std::vector<std::string>{});
  // A delegate gone: presses do nothing.
  doneOnly.reset();
  bar->Items().back()->Press();
}

// The last argument names the runs, so they appear as Phone and Tablet instead of by index.
INSTANTIATE_TEST_SUITE_P(Idioms, AccessoryBarTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tablet" : "Phone"; });

}  // namespace
}  // namespace talvo
