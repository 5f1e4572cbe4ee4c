// What a page asks of the user through its page view: JavaScript and form
// dialogs with the checkbox that stops further dialogs, HTTP
// authentication, and uploads through a recording upload stream. Engine
// requests come in through the page's bridge; alerts are answered through
// the kit's driver on the fake clock; answers are read as the bytes the
// page's replicated view and the stream send.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/RepView.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRAlertCompletion.h"
#include "clientlib/ZRApplicationIdleTimer.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRPopoverViewController.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "remote/context/RxContext.h"
#include "testing/clientlib/FakeBrowserObjects.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

using platform::ui::AlertDialog;
using quorvex::RepView;
using quorvex::SmartPointer;
using quorvex::view_test::Hex;
using quorvex::view_test::LE;
using quorvex::view_test::Str;
using testing_support::FakeBrowserPage;
using testing_support::FakeRepContext;

// Fixture for the dialog, authentication, upload, notice and menu tests. A test calls the page's
// delegate as the engine would (Engine()), answers through the alert or a controller, and reads
// the result from what the fake context recorded. ViewFixture supplies m_context and m_view.
// AppFixture supplies the fake clock and the recording client whose pages stand for the engine.
class PageAsksTest : public quorvex::view_test::ViewFixture {
 protected:
  // The order matters. The attributes are filled in before MakeRemoteView, which builds m_view
  // from them, and the client's pageRepView closure reads m_view at call time, so a page opened
  // later gets the view made here. Profile() is called from SetUp and not from a constructor, so a
  // derived fixture's override takes effect.
  void SetUp() override {
    m_app = std::make_unique<AppFixture>(Profile());
    ZRBrowserFrameView::ResetProcessStateForTesting();
    ViewFixture::SetUp();
    // The view starts as the active one, so an authentication request is prompted at once. The
    // test of an inactive page switches this attribute off itself.
    m_viewAttributes[RepView::kAttrActivated] = quorvex::PackValue(true);
    if (m_asDialog) m_viewAttributes[RepView::kAttrUseDialog] = quorvex::PackValue(true);
    ASSERT_TRUE(MakeRemoteView(m_viewAttributes));
    m_app->App();
    TalvoClientConfig::SharedInstance();
    client().makePages = true;
    // Pages the recording client makes are tied to the fixture's one replicated view, which is why
    // their answers can be read back under kViewId.
    client().pageRepView = [this] { return m_view; };
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    window->Show();
    window->MakeMain();
    driver = std::make_unique<testing_support::ui::Driver>(m_app->env);
  }

  // Takes things down from the outside in. Focus goes first and the clock is settled, so an alert
  // held back by a keyboard slide has come up before the loop below dismisses alerts. Menus,
  // frames, the page view and the pages follow, and the app is destroyed last because the driver
  // and the clock calls use its env.
  void TearDown() override {
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    driver->Settle();
    while (auto alert = AlertDialog::Topmost()) alert->Dismiss(alert->CancelIndex());
    if (pageView) pageView->DismissWebPopupMenuController();
    // The bridges are held as raw pointers, so each is told of its frame's end while the page view
    // still exists, and the list is then cleared so that none is used again.
    for (auto* bridge : m_frameBridges) bridge->OnBrowserFrameWillDelete(nullptr);
    m_frameBridges.clear();
    DropPageView();
    while (!client().pages.empty()) client().pages.front()->Close();
    m_app->env.Advance(3);
    // PageUploadTest gave the process-wide RxContext a raw pointer to m_context. It is reset, and
    // work left on the main loop is run, before the base TearDown.
    if (m_rxBound) {
      quorvex::RxContext::Instance()->ResetForTesting();
      platform::RunLoop::Main().RunUntilIdle();
    }
    // The driver was built on m_app->env, so it is released before m_app.
    driver.reset();
    window->Hide();
    root.reset();
    window.reset();
    ViewFixture::TearDown();
    ZRBrowserFrameView::ResetProcessStateForTesting();
    m_app.reset();
  }

  virtual platform::DeviceProfile Profile() const { return platform::DeviceProfile::Phone2x(); }
  RecordingBrowserClient& client() { return *m_app->client; }
  // The newest page of the client, or null when none is open. Engine() dereferences the result, so
  // call that one only while a page exists.
  FakeBrowserPage* Page() { return client().pages.empty() ? nullptr : client().pages.back().get(); }
  quorvex::BrowserPageDelegate* Engine() { return Page()->delegate; }
  void Run() { m_app->env.RunUntilIdle(); }
  // Detaches the page view and then drops the fixture's reference, so the view is destroyed here
  // unless a parent object or the test holds another one. Does nothing when there is no page view,
  // which lets TearDown call it after a test already has.
  void DropPageView() {
    if (pageView) pageView->RemoveFromParent();
    pageView.reset();
  }

  // Opens a page view with its page. The client is marked connected before the view is created,
  // and the queued work is run before the page is looked for. A failed ASSERT leaves this helper
  // and not the calling test.
  void OpenPage() {
    client().state = quorvex::BrowserClient::ConnectionConnected;
    pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
    root->AddChild(pageView);
    Run();
    ASSERT_NE(pageView->GetBrowserPage(), nullptr);
  }

  // Packages the page's replicated view sent since the last call, as hex.
  std::vector<std::string> ViewSent() { return SentOf(kViewId, m_viewSeen); }
  // Returns the packages sent for one object since the cursor, as hex. The cursor counts events of
  // all objects and kinds and ends at the end of the list: with 10 events and seen at 7, events 7
  // to 9 are examined and seen becomes 10. Each reader therefore needs its own cursor, and a call
  // whose result is dropped simply skips what was sent so far.
  std::vector<std::string> SentOf(uint32_t id, size_t& seen) {
    std::vector<std::string> out;
    const auto sent = m_context->SentEvents();
    for (size_t i = seen; i < sent.size(); ++i) {
      if (sent[i].kind == FakeRepContext::Sent::kPackage && sent[i].objectId == id) out.push_back(Hex(sent[i].bytes));
    }
    seen = sent.size();
    return out;
  }
  // Picks the authentication answers out of the client's call log. Nothing is consumed: answers
  // pile up from call to call until the test clears client().calls.
  std::vector<std::string> AuthAnswers() {
    std::vector<std::string> out;
    for (const std::string& call : client().calls) {
      if (call.rfind("RespondAuthResult", 0) == 0) out.push_back(call);
    }
    return out;
  }
  // Titles in button order, so a position in the result is also the index PressButton takes, and
  // position 0 can be compared with CancelIndex().
  static std::vector<std::string> Buttons(const AlertDialog& alert) {
    std::vector<std::string> out;
    for (int i = 0; i < alert.ButtonCount(); ++i) out.push_back(alert.ButtonTitle(i));
    return out;
  }
  // Answers the topmost alert: a button's title, or "" for the system's
  // cancel; then lets a keyboard slide end (an alert waits for it) unless
  // the clock must stay where the answer left it.
  void Answer(const std::string& button, bool settle = true) {
    auto alert = AlertDialog::Topmost();
    ASSERT_TRUE(alert);
    if (button.empty()) {
      alert->CancelBySystem();
    } else {
      const std::vector<std::string> titles = Buttons(*alert);
      const auto it = std::find(titles.begin(), titles.end(), button);
      ASSERT_NE(it, titles.end()) << button;
      // As the driver's TapAlertButton, with the time of the press kept.
      alert->PressButton(static_cast<int>(it - titles.begin()));
    }
    m_closedAt = platform::Clock::ReferenceSeconds();
    if (settle) driver->Settle();
  }

  // The page's main frame view, made through the app's frame factory.
  std::shared_ptr<ZRBrowserMainFrameView> ShowMainFrame() {
    // Builds the engine's frame and its bridge by hand. The bridge, the viewport and the page's
    // frame pointer are set before OnBrowserFrameDidCreate, so they are in place when the bridge
    // handles the call. Page()->frame is given a raw pointer, and m_mainEngineFrame keeps that
    // frame alive. Needs an open page and a page view.
    m_mainRep = MakeFrame(900, 0);
    m_mainEngineFrame = SmartPointer<testing_support::FakeBrowserFrame>(new testing_support::FakeBrowserFrame(m_mainRep));
    quorvex::ZRBrowserFrameBridge* bridge = m_app->App().ViewFactories().CreateBrowserFrameBridgeForPage(Page(), nullptr);
    m_mainEngineFrame->delegate = bridge;
    m_mainEngineFrame->viewport = quorvex::RxIntRect(0, 0, 320, 480);
    Page()->frame = m_mainEngineFrame.get();
    bridge->OnBrowserFrameDidCreate(m_mainEngineFrame.get());
    m_frameBridges.push_back(bridge);
    return pageView->MainFrame();
  }

  SmartPointer<quorvex::RepFrame> m_mainRep;
  SmartPointer<testing_support::FakeBrowserFrame> m_mainEngineFrame;
  // Attributes the replicated view is created with, keyed by attribute number. Changes made after
  // SetUp don't reach the view through this map.
  std::map<int32_t, quorvex::PackValue> m_viewAttributes;
  std::unique_ptr<AppFixture> m_app;
  std::unique_ptr<testing_support::ui::Driver> driver;
  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  double m_closedAt = 0;
  std::shared_ptr<ZRBrowserPageView> pageView;
  std::vector<quorvex::ZRBrowserFrameBridge*> m_frameBridges;
  // Cursor of ViewSent() into the context's whole event list.
  size_t m_viewSeen = 0;
  // Set once the process-wide RxContext is bound to this fixture's context, and tells TearDown to
  // unbind it.
  bool m_rxBound = false;
  // Makes the replicated view a dialog view. SetUp reads it, so a derived fixture has to set it in
  // its constructor.
  bool m_asDialog = false;
};

// ---- Page dialogs.

const std::string kRepost =
    "Returning to this page might cause any action you took to be repeated. Do you want to continue?";
// The refusing button comes first, because index 0 is the alert's cancel index: the system's
// cancel then means staying on the page.
const std::vector<std::string> kLeaveButtons = {"Stay On this Page", "Leave this Page"};
// "Not Now" sits at the cancel index, so a cancelled alert is answered as 1E 00, the same as
// pressing it. "Yes" gives 1E 01 and "Never for This Website" gives 1E 02.
const std::vector<std::string> kSaveButtons = {"Not Now", "Yes", "Never for This Website"};

// Runs each kind of request against each way of closing its alert, and checks that exactly one
// package goes out, and not before the user acts. An alert has no way to refuse: its single button
// is also the cancel button, so a system cancel is answered 06 01 like OK.
TEST_F(PageAsksTest, EachRequestShowsItsAlertAndAnswersEveryButton) {
  // One request closed in one way. The same request appears in several rows, which differ in the
  // button pressed or the text typed.
  struct Row {
    const char* name;
    std::function<void(quorvex::BrowserPageDelegate*, quorvex::BrowserPage*)> ask;
    std::string title;
    std::vector<std::string> buttons;
    std::string typed;   // into the alert's field before answering
    std::string button;  // "" for the system's cancel
    std::string answer;  // the view's package
  };
  auto alert = [](auto* e, auto* p) { e->OnBrowserPageNeedShowAlertDialog(p, "Hello"); };
  auto confirm = [](auto* e, auto* p) { e->OnBrowserPageNeedShowConfirmDialog(p, "Sure?"); };
  auto prompt = [](auto* e, auto* p) { e->OnBrowserPageNeedShowPromptDialog(p, "Name?", "def"); };
  auto unload = [](auto* e, auto* p) { e->OnBrowserPageNeedShowBeforeUnloadDialog(p, "Unsaved"); };
  auto repost = [](auto* e, auto* p) { e->OnBrowserPageNeedShowRepostFormDialog(p); };
  auto save = [](auto* e, auto* p) { e->OnBrowserPageAskSaveLogin(p, false); };
  auto update = [](auto* e, auto* p) { e->OnBrowserPageAskSaveLogin(p, true); };
  // A dialog's answer is 06, then 01 for accepted or 00 for refused, then the text of a prompt. A
  // refused prompt drops what was typed: "Ann" followed by Cancel gives the same bytes as a
  // refused confirm.
  const std::string yes = "06 01 " + Str("");
  const std::string no = "06 00 " + Str("");
  const std::vector<Row> rows = {
      {"alert OK", alert, "Hello", {"OK"}, "", "OK", yes},
      {"alert cancelled", alert, "Hello", {"OK"}, "", "", yes},
      {"confirm OK", confirm, "Sure?", {"Cancel", "OK"}, "", "OK", yes},
      {"confirm Cancel", confirm, "Sure?", {"Cancel", "OK"}, "", "Cancel", no},
      {"confirm cancelled", confirm, "Sure?", {"Cancel", "OK"}, "", "", no},
      {"prompt OK untyped", prompt, "Name?", {"Cancel", "OK"}, "", "OK", yes},
      {"prompt OK typed", prompt, "Name?", {"Cancel", "OK"}, "Ann", "OK", "06 01 " + Str("Ann")},
      {"prompt Cancel typed", prompt, "Name?", {"Cancel", "OK"}, "Ann", "Cancel", no},
      {"prompt cancelled", prompt, "Name?", {"Cancel", "OK"}, "Ann", "", no},
      {"unload leave", unload, "Unsaved", kLeaveButtons, "", "Leave this Page", yes},
      {"unload stay", unload, "Unsaved", kLeaveButtons, "", "Stay On this Page", no},
      {"unload cancelled", unload, "Unsaved", kLeaveButtons, "", "", no},
      {"repost leave", repost, kRepost, kLeaveButtons, "", "Leave this Page", yes},
      {"repost cancelled", repost, kRepost, kLeaveButtons, "", "", no},
      {"save yes", save, "Would you like to save this password?", kSaveButtons, "", "Yes", "1E 01 "},
      {"save never", save, "Would you like to save this password?", kSaveButtons, "", "Never for This Website",
       "1E 02 "},
      {"save not now", save, "Would you like to save this password?", kSaveButtons, "", "Not Now", "1E 00 "},
      {"save cancelled", save, "Would you like to save this password?", kSaveButtons, "", "", "1E 00 "},
      {"update yes", update, "Would you like to update this password?", kSaveButtons, "", "Yes", "1E 01 "},
  };
  OpenPage();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Skips what opening the page or the previous row sent, so the comparisons below see this
    // row's packages alone.
    ViewSent();
    row.ask(Engine(), Page());
    driver->Frame();
    auto shown = AlertDialog::Topmost();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Title(), row.title);
    EXPECT_EQ(shown->Message(), "");
    EXPECT_EQ(Buttons(*shown), row.buttons);
    EXPECT_EQ(shown->CancelIndex(), 0);
    // Each lambda has a closure type of its own and std::function reports the type it stores, so
    // this comparison is true for the prompt rows and for no others.
    if (row.ask.target_type() == typeid(prompt)) {
      ASSERT_EQ(shown->FieldCount(), 1);
      // The page's default text is shown as a placeholder and the field itself stays empty. That
      // is why the "prompt OK untyped" row answers with empty text and not with "def".
      EXPECT_EQ(shown->FieldPlaceholder(0), "def");
      EXPECT_EQ(shown->FieldText(0), "");
    }
    if (!row.typed.empty()) driver->Type(row.typed);
    EXPECT_EQ(ViewSent(), std::vector<std::string>{}) << "nothing is answered before the user";
    Answer(row.button);
    EXPECT_EQ(ViewSent(), std::vector<std::string>{row.answer});
    EXPECT_FALSE(shown->Visible());
    // Past the checkbox's window for the next row.
    m_app->env.Advance(2);
  }
}

// Measures the window on the fake clock, so the answers inside it are given without settling: a
// settle could move the time away from the moment of the close.
TEST_F(PageAsksTest, TheCheckboxComesOnlyWithinOneAndAHalfSecondsOfTheLastClose) {
  OpenPage();
  auto confirm = [&] { Engine()->OnBrowserPageNeedShowConfirmDialog(Page(), "c"); };
  auto alertAsk = [&] { Engine()->OnBrowserPageNeedShowAlertDialog(Page(), "a"); };
  auto hasBox = [] { return AlertDialog::Topmost() && AlertDialog::Topmost()->AccessoryView() != nullptr; };

  // The first dialog of a page view never has it.
  confirm();
  EXPECT_FALSE(hasBox());
  Answer("OK", false);

  struct Row {
    const char* name;
    double after;  // seconds after the last close
    bool box;
  };
  // The limit is exclusive: 1.49 s after a close gives the box and exactly 1.5 s does not. The
  // first row counts from the confirm dialog closed above, so confirms and alerts share one close
  // time. Each pass closes its alert and so restarts the count for the next row.
  for (const Row& row : {Row{"1.49 s", 1.49, true}, Row{"1.5 s", 1.5, false}, Row{"0.1 s", 0.1, true}}) {
    SCOPED_TRACE(row.name);
    m_app->env.Advance(row.after);
    alertAsk();
    EXPECT_EQ(hasBox(), row.box);
    Answer("OK", false);
  }

  // Before-unload and re-post neither get it nor move the close time: an
  // alert right after them is judged by the last alert's close.
  m_app->env.Advance(1.0);
  // One second after the last alert's close is inside the window, so an ordinary alert would have
  // the box here. Its absence comes from the kind of dialog and not from the time.
  Engine()->OnBrowserPageNeedShowBeforeUnloadDialog(Page(), "u");
  EXPECT_FALSE(hasBox());
  Answer("Stay On this Page", false);
  Engine()->OnBrowserPageNeedShowRepostFormDialog(Page());
  EXPECT_FALSE(hasBox());
  Answer("Leave this Page", false);
  // 1.6 s since the alert's close, 0.6 s since the re-post's.
  m_app->env.Advance(0.6);
  alertAsk();
  EXPECT_FALSE(hasBox());
  Answer("OK");
}

TEST_F(PageAsksTest, TappingTheCheckboxTogglesThePagesFlagAndLeavesTheAlertOpen) {
  OpenPage();
  Engine()->OnBrowserPageNeedShowAlertDialog(Page(), "one");
  // This settles the clock, and the time that takes has to stay below 1.5 seconds, or the next
  // dialog would come without its checkbox.
  Answer("OK");
  Engine()->OnBrowserPageNeedShowConfirmDialog(Page(), "two");
  driver->Frame();
  auto shown = AlertDialog::Topmost();
  ASSERT_TRUE(shown && shown->AccessoryView());
  auto box = pageView->DisallowDialogsCheckbox();
  ASSERT_TRUE(box);
  // The caption wraps inside its 200 points, whole.
  auto caption = std::dynamic_pointer_cast<platform::ui::Label>(shown->AccessoryView()->Children().front());
  ASSERT_TRUE(caption);
  EXPECT_EQ(caption->Frame().x, 35);
  EXPECT_EQ(caption->Frame().width, 200);
  EXPECT_FALSE(caption->ShownLayout().Truncated());
  EXPECT_FALSE(box->Selected());
  // The box is 15 points square at x 10, which leaves 10 points before the caption at 35. It is
  // centred vertically and rounded down to a whole point: in an accessory view 40 high, (40 - 15)
  // / 2 is 12.5 and y becomes 12.
  EXPECT_EQ(box->Frame(), platform::Rect(10, std::floor((shown->AccessoryView()->Frame().height - 15) / 2), 15, 15));
  // Taken before the tap, so that WaitForSent can wait for one event more than there were, and so
  // that the count further down covers just the two taps.
  const size_t before = SentCount();
  driver->Tap(*box);
  EXPECT_TRUE(box->Selected());
  // The flag travels as the view's attribute; the page reads it back.
  ASSERT_TRUE(m_context->WaitForSent(before + 1));
  // The sense is inverted: a selected box means that the page may no longer show dialogs.
  EXPECT_FALSE(m_view->IsAllowJSDialog());
  EXPECT_TRUE(shown->Visible());
  driver->Tap(*box);
  EXPECT_FALSE(box->Selected());
  EXPECT_TRUE(m_view->IsAllowJSDialog());
  size_t attributeChanges = 0;
  const auto sent = m_context->SentEvents();
  for (size_t i = before; i < sent.size(); ++i) {
    if (sent[i].kind == FakeRepContext::Sent::kAttributes && sent[i].objectId == kViewId) ++attributeChanges;
  }
  // One attribute change for each tap. They are not packages, so ViewSent() does not report them.
  EXPECT_EQ(attributeChanges, 2u);
  ViewSent();
  Answer("Cancel");
  // Toggling the box does not alter the answer to the dialog that carries it: Cancel is sent as an
  // ordinary refusal.
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"06 00 " + Str("")});
}

// The page is a dialog window another page opened.
class PageDialogViewTest : public PageAsksTest {
 protected:
  // Set in the constructor, because the base SetUp reads the flag when it creates the replicated
  // view.
  PageDialogViewTest() { m_asDialog = true; }
};

TEST_F(PageDialogViewTest, ADialogViewNeverGetsTheCheckbox) {
  OpenPage();
  ASSERT_TRUE(m_view->IsDialogView());
  // The first dialog of a page view has no checkbox in any case. The second and third follow
  // closely on a close, which is where an ordinary page view would show one.
  for (int i = 0; i < 3; ++i) {
    Engine()->OnBrowserPageNeedShowAlertDialog(Page(), "a");
    EXPECT_EQ(AlertDialog::Topmost()->AccessoryView(), nullptr);
    Answer("OK");
  }
}

// With the setting on, a save or update request is answered 1E 01 without asking. The answer is
// sent from a queued task, so nothing may appear until the queue has run. The setting lives in a
// shared instance and is put back at the end.
TEST_F(PageAsksTest, AlwaysSaveAnswersYesFromAQueuedTaskWithoutAnAlert) {
  OpenPage();
  TalvoClientConfig::SharedInstance()->alwaysSavePassword = true;
  ViewSent();
  Engine()->OnBrowserPageAskSaveLogin(Page(), true);
  EXPECT_EQ(ViewSent(), std::vector<std::string>{}) << "not inside the handler";
  Run();
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"1E 01 "});
  TalvoClientConfig::SharedInstance()->alwaysSavePassword = false;
}

// The alert outlives its page, and answering it then must send nothing. ViewSent() is called after
// the close, so whatever the closing itself sent is not mistaken for an answer.
TEST_F(PageAsksTest, APageThatClosedBeforeTheAnswerGetsNothing) {
  OpenPage();
  Engine()->OnBrowserPageNeedShowConfirmDialog(Page(), "c");
  auto shown = AlertDialog::Topmost();
  Page()->Close();
  Run();
  ViewSent();
  Answer("OK");
  EXPECT_EQ(ViewSent(), std::vector<std::string>{});
  // The close time was still taken: the next dialog has the checkbox only
  // with a page, and none exists, so nothing to show the box for.
  EXPECT_EQ(pageView->GetBrowserPage(), nullptr);
}

TEST_F(PageAsksTest, APageFloodingDialogsIsAnsweredAtOnceBeyondTheBound) {
  OpenPage();
  testing_support::LogCapture log;
  // Of the 20 requests 16 become alerts, and the other 4 are answered with refusals on the spot.
  // The text of 100000 characters is cut as well: a title holds at most 4096 bytes plus 3 more.
  for (int i = 0; i < 20; ++i) Engine()->OnBrowserPageNeedShowConfirmDialog(Page(), std::string(100000, 'x'));
  EXPECT_EQ(AlertDialog::VisibleAlerts().size(), 16u);
  // Each refused one is answered as a refusal, so the page does not wait.
  EXPECT_EQ(ViewSent(), std::vector<std::string>(4, "06 00 " + Str("")));
  EXPECT_LE(AlertDialog::Topmost()->Title().size(), 4096u + 3);
  while (AlertDialog::Topmost()) Answer("Cancel");
}

TEST_F(PageAsksTest, AnAlertWaitsForTheKeyboardsSlideToEnd) {
  OpenPage();
  auto field = platform::ui::TextField::Create(platform::Rect(0, 0, 100, 30));
  root->AddChild(field);
  // Taking focus starts the keyboard's slide. The alert asked for meanwhile is kept back and not
  // lost, and it appears once the slide time has passed; the extra 0.02 s puts the clock clearly
  // beyond the end.
  field->TakeFocus();
  ASSERT_TRUE(platform::ui::Keyboard::Shared()->IsSliding());
  Engine()->OnBrowserPageNeedShowAlertDialog(Page(), "late");
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  m_app->env.Advance(platform::ui::Keyboard::kSlideSeconds + 0.02);
  ASSERT_TRUE(AlertDialog::Topmost());
  EXPECT_EQ(AlertDialog::Topmost()->Title(), "late");
  Answer("OK");
  field->RemoveFromParent();
}

// ---- HTTP authentication.

class PageAuthTest : public PageAsksTest {
 public:
  using PageAsksTest::Page;
  using PageAsksTest::DropPageView;

 protected:
  // Both the setting and the credential cache are shared instances. Saving is switched on and the
  // cache emptied for each test, or credentials from an earlier test could fill the fields of a
  // later prompt.
  void SetUp() override {
    PageAsksTest::SetUp();
    TalvoClientConfig::SharedInstance()->SetEnableSavePassword(true);
    ZRBrowserAuthCache::SharedInstance()->Reset();
  }
  // Hands the request straight to the page view, past the client's search for the asking frame. A
  // true result means that the page view has taken the request over and owes it an answer.
  void Ask(const std::string& host, const std::string& realm) {
    ASSERT_TRUE(pageView->NeedAuthForHost(host, realm));
  }
  // Field 0 is the user name and field 1 the password, the same order in which the answer lists
  // them.
  void Fill(const std::string& user, const std::string& password) {
    auto alert = AlertDialog::Topmost();
    ASSERT_TRUE(alert);
    alert->SetFieldText(0, user);
    alert->SetFieldText(1, password);
  }
  // Changes the replicated attribute as the remote side would. The test that reactivates the page
  // follows this with OnBrowserPageDidActivate, the event on which the waiting request is
  // prompted.
  void SetActive(bool active) {
    ASSERT_TRUE(m_context->SetRemoteAttribute(kViewId, RepView::kAttrActivated, quorvex::PackValue(active)));
  }
};

// Two requests arrive together and one alert is visible. The second comes up after the first is
// answered and the queue has run. Each answer carries the host and realm of its own request, which
// is how the client can match them.
TEST_F(PageAuthTest, RequestsArePromptedOneAtATimeOldestFirst) {
  OpenPage();
  Ask("a.example", "R1");
  Ask("b.example", "R2");
  auto first = AlertDialog::Topmost();
  ASSERT_TRUE(first);
  EXPECT_EQ(AlertDialog::VisibleAlerts().size(), 1u);
  EXPECT_EQ(first->Title(), "Authorization for a.example");
  EXPECT_EQ(Buttons(*first), (std::vector<std::string>{"Cancel", "OK"}));
  ASSERT_EQ(first->FieldCount(), 2);
  EXPECT_FALSE(first->FieldIsSecure(0));
  EXPECT_TRUE(first->FieldIsSecure(1));
  Fill("ann", "pw1");
  Answer("OK");
  Run();
  auto second = AlertDialog::Topmost();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title(), "Authorization for b.example");
  Answer("Cancel");
  Run();
  // A confirmed request is answered with the entered values and 1, a cancelled one with empty
  // values and 0. The log keeps the order of the requests.
  EXPECT_EQ(AuthAnswers(), (std::vector<std::string>{"RespondAuthResult [ann] [pw1] 1 a.example R1",
                                                     "RespondAuthResult [] [] 0 b.example R2"}));
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  EXPECT_EQ(pageView->PendingAuthRequestCount(), 0u);
}

// While the view is inactive, requests are accepted and queued but not shown. Activation prompts
// the oldest one, and the next follows after its answer as usual, without a second activation.
TEST_F(PageAuthTest, ARequestWhileAnotherPageIsActiveWaitsForActivation) {
  OpenPage();
  SetActive(false);
  Ask("a.example", "R");
  Ask("b.example", "R");
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  SetActive(true);
  Engine()->OnBrowserPageDidActivate(Page());
  ASSERT_TRUE(AlertDialog::Topmost());
  EXPECT_EQ(AlertDialog::Topmost()->Title(), "Authorization for a.example");
  Answer("Cancel");
  Run();
  EXPECT_EQ(AlertDialog::Topmost()->Title(), "Authorization for b.example");
  Answer("Cancel");
  Run();
}

// Credentials are remembered per host and realm. A prompt for the same pair starts with them
// filled in, and confirming other values overwrites the entry.
TEST_F(PageAuthTest, RememberedCredentialsFillTheFieldsAndNewOnesReplaceThem) {
  OpenPage();
  ZRBrowserAuthCache::SharedInstance()->SetCredential("old", "secret0", "h", "r");
  Ask("h", "r");
  auto shown = AlertDialog::Topmost();
  EXPECT_EQ(shown->FieldText(0), "old");
  EXPECT_EQ(shown->FieldText(1), "secret0");
  Fill("new", "secret1");
  Answer("OK");
  Run();
  std::string user, password;
  ASSERT_TRUE(ZRBrowserAuthCache::SharedInstance()->Query("h", "r", &user, &password));
  EXPECT_EQ(user + "/" + password, "new/secret1");
  EXPECT_EQ(AuthAnswers(), std::vector<std::string>{"RespondAuthResult [new] [secret1] 1 h r"});
}

// Refusing sends empty values even though the fields were filled, and the remembered entry stays
// as it was: "kept" survives "typed". The call log is cleared on each pass, so that one answer is
// expected each time.
TEST_F(PageAuthTest, CancelOrTheSystemsCancelRefusesAndLeavesTheCache) {
  OpenPage();
  ZRBrowserAuthCache::SharedInstance()->SetCredential("kept", "k", "h", "r");
  for (const std::string button : {"Cancel", ""}) {
    SCOPED_TRACE(button);
    client().calls.clear();
    Ask("h", "r");
    Fill("typed", "typed");
    Answer(button);
    Run();
    EXPECT_EQ(AuthAnswers(), std::vector<std::string>{"RespondAuthResult [] [] 0 h r"});
    std::string user;
    ASSERT_TRUE(ZRBrowserAuthCache::SharedInstance()->Query("h", "r", &user, nullptr));
    EXPECT_EQ(user, "kept");
  }
}

// The setting governs remembering alone: the page still gets the confirmed values. The second
// prompt for the same host and realm proves it by starting with an empty user field.
TEST_F(PageAuthTest, WithSavingOffConfirmedCredentialsAreAnsweredNotRemembered) {
  OpenPage();
  TalvoClientConfig::SharedInstance()->SetEnableSavePassword(false);
  Ask("h", "r");
  Fill("u", "p");
  Answer("OK");
  Run();
  EXPECT_EQ(AuthAnswers(), std::vector<std::string>{"RespondAuthResult [u] [p] 1 h r"});
  Ask("h", "r");
  EXPECT_EQ(AlertDialog::Topmost()->FieldText(0), "");
  Answer("Cancel");
  Run();
}

TEST_F(PageAuthTest, QueuedRequestsAreRefusedWhenThePageOrItsViewGoes) {
  struct Row {
    const char* name;
    // Called from a lambda with the fixture passed in as a PageAuthTest. Page and DropPageView are
    // protected in the base, so PageAuthTest re-exports them as public to make this access legal.
    std::function<void(PageAuthTest&)> end;
  };
  const std::vector<Row> rows = {
      {"page closes", [](PageAuthTest& t) { t.Page()->Close(); }},
      // Requests that came after its page closed wait for a page; the
      // page view then goes (its page's bridge no longer holds it).
      {"page view goes", [](PageAuthTest& t) { t.DropPageView(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenPage();
    if (row.end == nullptr) continue;
    // The second row closes the page before asking, so its requests are queued with no page
    // present and dropping the page view is what ends them. In the first row the page is open
    // while they are asked, and its closing ends them. Both rows expect the same two refusals in
    // order.
    const bool pageFirst = std::string(row.name) == "page view goes";
    if (pageFirst) {
      Page()->Close();
      Run();
    }
    // Cleared after the early close, so that the log holds nothing but what the two requests below
    // cause.
    client().calls.clear();
    Ask("a", "1");
    Ask("b", "2");
    row.end(*this);
    Run();
    EXPECT_EQ(AuthAnswers(),
              (std::vector<std::string>{"RespondAuthResult [] [] 0 a 1", "RespondAuthResult [] [] 0 b 2"}));
    // The prompt for the first request must go away together with the request.
    EXPECT_EQ(AlertDialog::Topmost(), nullptr);
    // Each row opens its own page view and page, so what is left of this row is cleared before the
    // next one starts.
    DropPageView();
    while (!client().pages.empty()) client().pages.front()->Close();
    Run();
  }
}

TEST_F(PageAuthTest, TheClientRoutesARequestToTheAskingFramesPageViewOrRefusesIt) {
  OpenPage();
  // The page's main frame, shown by a frame view of this page view.
  ASSERT_TRUE(ShowMainFrame());
  // Enters through the client's delegate, where the page view has to be found from the asking
  // frame. ShowMainFrame tied that frame to the page view beforehand.
  m_app->Engine().OnBrowserClientNeedShowAuthPrompt(&client(), m_mainEngineFrame.get(), "h", "r");
  ASSERT_TRUE(AlertDialog::Topmost());
  // The request on screen still counts as pending; it leaves the queue when it is answered.
  EXPECT_EQ(pageView->PendingAuthRequestCount(), 1u);
  Answer("Cancel");
  Run();

  // A frame no page view shows: refused at once.
  SmartPointer<quorvex::RepFrame> orphanRep = MakeFrame(901, 0);
  SmartPointer<testing_support::FakeBrowserFrame> orphan(new testing_support::FakeBrowserFrame(orphanRep));
  client().calls.clear();
  testing_support::LogCapture log;
  // Nothing is run between this call and the check, so the refusal has to be sent inside the call
  // itself.
  m_app->Engine().OnBrowserClientNeedShowAuthPrompt(&client(), orphan.get(), "x", "y");
  EXPECT_EQ(AuthAnswers(), std::vector<std::string>{"RespondAuthResult [] [] 0 x y"});
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
}

// ---- Uploads.

class PageUploadTest : public PageAsksTest {
 protected:
  // Binds the process-wide RxContext to the fixture's fake context, so the upload stream the page
  // view creates is recorded among m_context's events and the test can play the server. The base
  // SetUp runs first, and m_rxBound makes TearDown undo the binding.
  void SetUp() override {
    PageAsksTest::SetUp();
    quorvex::RxContext::Instance()->ResetForTesting();
    quorvex::RxContext::Instance()->InitRemote(m_context.get(), quorvex::HostAddr(), {}, "", 0);
    m_rxBound = true;
  }
  // The stream object the page view made last.
  uint32_t StreamId() {
    // Takes the last create event, or 0 if there was none. After a second upload this names the
    // new stream, so a test that still needs the first one has to save its id beforehand.
    uint32_t id = 0;
    for (const auto& sent : m_context->SentEvents()) {
      if (sent.kind == FakeRepContext::Sent::kCreate) id = sent.objectId;
    }
    return id;
  }
  std::vector<std::string> StreamSent() { return SentOf(StreamId(), m_streamSeen); }
  // The server's side of the stream.
  void Accept() { Deliver(StreamId(), "06"); }
  // The number is the total of bytes received so far, not the size of the last chunk: the second
  // full chunk is acknowledged with 204800.
  void Ack(uint32_t total) { Deliver(StreamId(), "08 " + LE(total)); }
  void Reject(uint32_t reason, const std::string& message) {
    Deliver(StreamId(), "07 " + LE(reason) + Str(message));
  }
  // Runs until the main queue has done what the stream's events queued.
  void Settle() {
    platform::RunLoop::Main().RunUntilIdle();
    Run();
  }
  static std::string DataChunk(size_t size) { return "04 (" + std::to_string(size) + ")"; }
  // Data packages shortened to their size.
  std::vector<std::string> Shape(const std::vector<std::string>& packages) {
    std::vector<std::string> out;
    // Hex writes three characters per byte, blank included. Leaving out the leading "04 " and
    // dividing by three gives the data size: a package of 307203 characters becomes "04 (102400)".
    // Other packages pass through unchanged.
    for (const std::string& p : packages) out.push_back(p.rfind("04 ", 0) == 0 ? DataChunk((p.size() - 3) / 3) : p);
    return out;
  }
  // Starts an upload of a known byte pattern that repeats every 256 bytes. Each completion is
  // recorded as "YES" or "NO", with the error text after a blank if there is one, so a completion
  // called twice shows up as two entries.
  void Upload(size_t size, ZRBrowserPageView::UploadProgress progress = nullptr) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
    pageView->FinishUploadFileChooserWithData(std::move(data), "f.bin", "a/b", std::move(progress),
                                              [this](bool ok, const std::string& error) {
                                                completions.push_back((ok ? "YES" : "NO") +
                                                                      (error.empty() ? "" : " " + error));
                                              });
  }
  // Byte uploads and the "Uploading" alert hold the idle timer under this same name, so it reads
  // true while either of them needs the device awake.
  bool Awake() { return ZRApplicationIdleTimer::SharedInstance()->IsHeld(ZRBrowserPageView::kUploadIdleTimerName); }

  std::vector<std::string> completions;
  size_t m_streamSeen = 0;
};

// Plays the server for three sizes. 250000 bytes go as 102400, 102400 and 45200; exactly 102400 go
// as one chunk with no empty one after it; a single byte goes alone.
TEST_F(PageUploadTest, BytesGoInChunksOneAfterEachAcknowledgement) {
  struct Row {
    size_t size;
    std::vector<size_t> chunks;
  };
  for (const Row& row : {Row{250000, {102400, 102400, 45200}}, Row{102400, {102400}}, Row{1, {1}}}) {
    SCOPED_TRACE(row.size);
    OpenPage();
    completions.clear();
    ViewSent();
    Upload(row.size);
    m_streamSeen = 0;
    // Before the server accepts, just the type, the size and the name are sent, in that order. No
    // data leaves until Accept().
    EXPECT_EQ(StreamSent(), (std::vector<std::string>{"00 " + Str("a/b"), "01 " + LE(uint32_t(row.size)),
                                                      "02 " + Str("f.bin")}));
    EXPECT_TRUE(Awake());
    Accept();
    Settle();
    uint32_t total = 0;
    for (size_t i = 0; i < row.chunks.size(); ++i) {
      // Exactly one chunk is outstanding at a time. A second one sent ahead of its acknowledgement
      // would appear in this list and fail the comparison.
      EXPECT_EQ(Shape(StreamSent()), std::vector<std::string>{DataChunk(row.chunks[i])}) << "chunk " << i;
      total += row.chunks[i];
      Ack(total);
      Settle();
    }
    // The closing 03 follows the acknowledgement of the last byte, not the sending of it. The
    // completion, the chooser's answer with the file name and the release of the idle timer come
    // at the same point.
    EXPECT_EQ(StreamSent(), std::vector<std::string>{"03 "});
    EXPECT_EQ(completions, std::vector<std::string>{"YES"});
    EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 01 " + quorvex::view_test::Array(1, Str("f.bin"))});
    EXPECT_FALSE(Awake());
    DropPageView();
    while (!client().pages.empty()) client().pages.front()->Close();
    Run();
  }
}

TEST_F(PageUploadTest, AProgressAnsweringNoAbortsAndLateAcknowledgementsChangeNothing) {
  OpenPage();
  std::vector<float> fractions;
  // Answers yes at the first report and no at the second. Reports follow acknowledgements, so the
  // values are 102400 / 250000 = 0.4096 and then 204800 / 250000 = 0.8192.
  Upload(250000, [&](float f) {
    fractions.push_back(f);
    return fractions.size() < 2;
  });
  Accept();
  Settle();
  Ack(102400);
  Settle();
  Ack(204800);
  Settle();
  EXPECT_EQ(fractions, (std::vector<float>{102400.f / 250000.f, 204800.f / 250000.f}));
  // Refusing to go on sends 05 on the stream. The completion gets NO without an error text, and
  // the chooser is answered as not accepted with an empty list of files.
  EXPECT_EQ(Shape(StreamSent()).back(), "05 ");
  EXPECT_EQ(completions, std::vector<std::string>{"NO"});
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 00 " + quorvex::view_test::Array(0, "")});
  // Late and excess acknowledgements: ignored.
  Ack(250000);
  Ack(999999);
  Settle();
  EXPECT_EQ(StreamSent(), std::vector<std::string>{});
  EXPECT_EQ(ViewSent(), std::vector<std::string>{});
  EXPECT_EQ(completions.size(), 1u);
  EXPECT_FALSE(Awake());
}

// An acknowledgement of more than was sent neither completes nor breaks the upload. The correct
// total that follows still brings the second chunk, so the stream kept its state.
TEST_F(PageUploadTest, AnAcknowledgementBeyondWhatWasSentIsIgnored) {
  OpenPage();
  Upload(250000);
  Accept();
  Settle();
  StreamSent();
  Ack(250000);  // only 102400 were sent
  Settle();
  EXPECT_EQ(StreamSent(), std::vector<std::string>{});
  EXPECT_EQ(completions, std::vector<std::string>{});
  Ack(102400);
  Settle();
  EXPECT_EQ(Shape(StreamSent()), std::vector<std::string>{DataChunk(102400)});
}

// Reason 0 takes the message as the size limit in megabytes and builds a sentence around it.
// Another reason is shown as its number with the message on a second line. The rejection arrives
// before any acceptance, and the chooser still gets its answer.
TEST_F(PageUploadTest, RejectionsGiveTheirErrorTexts) {
  struct Row {
    uint32_t reason;
    std::string message;
    std::string completion;
  };
  for (const Row& row : {Row{0, "10", "NO Upload Failed\nFile size must be less than 10 MB."},
                         Row{3, "m", "NO Upload Failed (3)\nm"}}) {
    SCOPED_TRACE(row.reason);
    OpenPage();
    completions.clear();
    ViewSent();
    Upload(10);
    Reject(row.reason, row.message);
    Settle();
    EXPECT_EQ(completions, std::vector<std::string>{row.completion});
    EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 00 " + quorvex::view_test::Array(0, "")});
    EXPECT_FALSE(Awake());
    DropPageView();
    while (!client().pages.empty()) client().pages.front()->Close();
    Run();
  }
}

TEST_F(PageUploadTest, EmptyDataAnswersTheChooserAsNotAccepted) {
  OpenPage();
  const size_t created = m_context->SentEvents().size();
  Upload(0);
  EXPECT_EQ(completions, std::vector<std::string>{"NO"});
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 00 " + quorvex::view_test::Array(0, "")});
  // No stream may be created for empty data. Either no create event exists at all, or the single
  // event added since the count was taken is the chooser's answer checked above.
  EXPECT_EQ(StreamId() == 0 || m_context->SentEvents().size() == created + 1, true);
  EXPECT_FALSE(Awake());
}

// One chooser is served by two uploads in turn. The first stream is aborted with 05 and its
// completion gets NO, but the chooser stays unanswered until the second upload ends; an answer
// from the first would close the chooser too early.
TEST_F(PageUploadTest, ASecondUploadAbortsTheFirstAndItsEventsAreIgnored) {
  OpenPage();
  Upload(250000);
  const uint32_t first = StreamId();
  Accept();
  Settle();
  ViewSent();
  Upload(5);
  const uint32_t second = StreamId();
  ASSERT_NE(first, second);
  // A cursor of its own, starting at 0, reads the first stream from its beginning. StreamSent()
  // can't do that any more, because it now follows the second stream.
  size_t seen = 0;
  EXPECT_EQ(Shape(SentOf(first, seen)).back(), "05 ");
  EXPECT_EQ(completions, std::vector<std::string>{"NO"});
  EXPECT_EQ(ViewSent(), std::vector<std::string>{}) << "the chooser is answered by the second upload";
  // A correct acknowledgement for the abandoned stream. It must not start another chunk or call a
  // completion again.
  Deliver(first, "08 " + LE(uint32_t(102400)));
  Settle();
  EXPECT_EQ(completions.size(), 1u);
  Accept();
  Settle();
  Ack(5);
  Settle();
  EXPECT_EQ(completions, (std::vector<std::string>{"NO", "YES"}));
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 01 " + quorvex::view_test::Array(1, Str("f.bin"))});
}

TEST_F(PageUploadTest, AUrlAnswerTooLargeForTheWireCancelsTheChooser) {
  OpenPage();
  struct Row {
    int64_t size;
    std::string sent;
  };
  // The size travels as four bytes, lowest first: 300 is 0x12C and is sent as 2C 01 00 00.
  // INT32_MAX is the last size that fits. The final row has 5 in its low 32 bits, so plain
  // truncation would announce a 5-byte file; the chooser is cancelled instead.
  const std::vector<Row> rows = {
      {300, "30 " + Str("http://u/") + Str("n") + "2C 01 00 00 "},
      {INT32_MAX, "30 " + Str("http://u/") + Str("n") + "FF FF FF 7F "},
      {int64_t(INT32_MAX) + 1, "22 "},
      {int64_t(1) << 32 | 5, "22 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    ViewSent();
    client().calls.clear();
    Page()->calls.clear();
    pageView->FinishUploadFileChooserWithUrl("http://u/", "n", row.size);
    // "22 " marks the rows that expect a cancellation. It is observed as a call on the fake page,
    // while the view itself sends no package.
    if (row.sent == "22 ") {
      EXPECT_EQ(Page()->calls, std::vector<std::string>{"CancelUploadFileChooser"});
      EXPECT_EQ(ViewSent(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(ViewSent(), std::vector<std::string>{row.sent});
    }
  }
}

TEST_F(PageUploadTest, TheUploadingAlertHoldsTheDeviceAwakeAndItsCancelCancelsTheChooser) {
  OpenPage();
  // Reporting the end of an upload that was never announced must be harmless and must leave
  // nothing held.
  Engine()->OnBrowserPageUploadDone(Page());  // without an alert
  EXPECT_FALSE(Awake());
  Engine()->OnBrowserPageStartUpload(Page());
  auto shown = AlertDialog::Topmost();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Title(), "Uploading");
  EXPECT_EQ(Buttons(*shown), std::vector<std::string>{"Cancel"});
  EXPECT_TRUE(Awake());
  // Cleared so that the list checked next contains nothing but what the press of Cancel causes.
  Page()->calls.clear();
  Answer("Cancel");
  EXPECT_EQ(Page()->calls, std::vector<std::string>{"CancelUploadFileChooser"});
  EXPECT_FALSE(Awake());

  Engine()->OnBrowserPageStartUpload(Page());
  EXPECT_TRUE(Awake());
  // A byte upload ending meanwhile keeps the name held for the alert.
  Upload(3);
  Accept();
  Settle();
  Ack(3);
  Settle();
  EXPECT_TRUE(Awake());
  Page()->calls.clear();
  // The engine's own report takes the alert down without going through its Cancel button, so no
  // cancellation reaches the page. With the byte upload already over, this also releases the idle
  // timer.
  Engine()->OnBrowserPageUploadDone(Page());
  EXPECT_EQ(AlertDialog::Topmost(), nullptr);
  EXPECT_EQ(Page()->calls, std::vector<std::string>{});
  EXPECT_FALSE(Awake());
}

// The upload belongs to the page view and not to the page. Closing the page leaves the stream and
// the idle hold in place; dropping the view sends 05, completes with NO and lets go of the timer.
TEST_F(PageUploadTest, APageViewThatGoesAbortsItsUploadAndLetsTheDeviceSleep) {
  OpenPage();
  Upload(250000);
  Accept();
  Settle();
  EXPECT_TRUE(Awake());
  // The page closing leaves the upload running; the page view going ends it.
  Page()->Close();
  Run();
  EXPECT_TRUE(Awake());
  DropPageView();
  Run();
  EXPECT_EQ(Shape(StreamSent()).back(), "05 ");
  EXPECT_EQ(completions, std::vector<std::string>{"NO"});
  EXPECT_FALSE(Awake());
}

TEST_F(PageUploadTest, APrintRequestPostsTheMainFrameViewAndTheUrl) {
  OpenPage();
  std::vector<std::string> seen;
  auto token = std::make_shared<int>(0);
  // The callback captures a local vector by reference and the hub is a shared one, so the observer
  // is removed before the test returns. A notification without a usable url is recorded as "?".
  platform::NotificationHub::Default()->Observe(token, "HLPrintPage", nullptr, [&](const platform::Notification& n) {
    seen.push_back(n.info.Find("url") && n.info.Find("url")->StringPtr() ? *n.info.Find("url")->StringPtr() : "?");
  });
  m_view->SetUrl("http://p/");
  Engine()->OnBrowserPagePrintPage(Page());
  EXPECT_EQ(seen, std::vector<std::string>{"http://p/"});
  platform::NotificationHub::Default()->Remove(token);
}

TEST_F(PageUploadTest, AChooserWithMultipleSelectionReachesTheOwnerTypesFirst) {
  OpenPage();
  // Records the chooser request alone; the other callbacks are overridden with empty bodies. It is
  // held by a shared pointer in the test because the page view is given just a weak one.
  struct Owner final : public ZRBrowserPageViewDelegate {
    std::vector<std::string> lines;
    void OnBrowserPageViewDidCreateWithID(ZRBrowserPageView&, int32_t) override {}
    void OnBrowserPageViewWillClose(ZRBrowserPageView&) override {}
    void OnBrowserPageViewDidChangeTitle(ZRBrowserPageView&, const std::string&) override {}
    void OnBrowserPageViewDidChangeRequest(ZRBrowserPageView&, const std::string&) override {}
    void OnBrowserPageViewDidNewNavigation(ZRBrowserPageView&, const std::string&) override {}
    void OnBrowserPageViewDidChangeFavicon(ZRBrowserPageView&, const std::vector<std::string>&) override {}
    void OnBrowserPageViewDidChangeLoadingState(ZRBrowserPageView&, bool) override {}
    void OnBrowserPageViewDidChangeLoadingProgress(ZRBrowserPageView&, float) override {}
    platform::Answer<void> OnBrowserPageViewShowUploadFileChooser(ZRBrowserPageView&, const std::string& types,
                                                                  bool multi) override {
      lines.push_back(types + (multi ? " YES" : " NO"));
      return platform::AnswerFlag::Answered();
    }
    void OnBrowserPageViewDidReportFindInPageMatchCount(ZRBrowserPageView&, uint32_t) override {}
    void OnBrowserPageViewDidReportFindInPageSelection(ZRBrowserPageView&, uint32_t) override {}
  };
  auto owner = std::make_shared<Owner>();
  pageView->SetDelegate(platform::Weak<ZRBrowserPageViewDelegate>(owner));
  // The engine passes the multiple flag before the types, while the delegate receives the types
  // first, so this checks that the two are not mixed up on the way.
  Engine()->OnBrowserPageNeedShowFileChooserDialog(Page(), true, "image/*");
  EXPECT_EQ(owner->lines, std::vector<std::string>{"image/* YES"});
}

// The app answers the chooser through the public view, which hands the
// answer to its page view.
TEST_F(PageUploadTest, TheOwnerOfATalvoViewAnswersTheChooserThroughIt) {
  struct Owner final : public TalvoViewDelegate {
    std::vector<std::string> asked;
    platform::Answer<void> TalvoViewShowUploadFileChooser(TalvoView&, const std::string& types, bool multi) override {
      asked.push_back(types + (multi ? " YES" : " NO"));
      // Reporting the request as answered keeps the page view from cancelling the chooser, which
      // the check of the page's calls confirms.
      return platform::AnswerFlag::Answered();
    }
  };
  client().state = quorvex::BrowserClient::ConnectionConnected;
  auto view = TalvoView::Create(platform::Rect(0, 0, 320, 480));
  auto owner = std::make_shared<Owner>();
  view->SetDelegate(platform::Weak<TalvoViewDelegate>(owner));
  root->AddChild(view);
  Run();
  // The fixture adopts the inner page view, so its helpers and TearDown work on the one that
  // TalvoView created.
  pageView = view->BrowserPageView();
  ASSERT_NE(view->GetBrowserPage(), nullptr);
  Page()->calls.clear();
  Engine()->OnBrowserPageNeedShowFileChooserDialog(Page(), false, "text/plain");
  EXPECT_EQ(owner->asked, std::vector<std::string>{"text/plain NO"});
  EXPECT_EQ(Page()->calls, std::vector<std::string>{}) << "an answered request is not cancelled";
  ViewSent();
  std::vector<float> fractions;
  view->FinishUploadFileChooserWithData(
      {1, 2, 3}, "t.txt", "text/plain",
      [&](float f) {
        fractions.push_back(f);
        return true;
      },
      [&](bool ok, const std::string& error) { completions.push_back((ok ? "YES" : "NO") + error); });
  m_streamSeen = 0;
  EXPECT_EQ(StreamSent(), (std::vector<std::string>{"00 " + Str("text/plain"), "01 " + LE(uint32_t(3)),
                                                    "02 " + Str("t.txt")}));
  Accept();
  Settle();
  EXPECT_EQ(StreamSent(), std::vector<std::string>{"04 01 02 03 "});
  Ack(3);
  Settle();
  // Three bytes fit in one chunk, so there is one acknowledgement and one report, 3 / 3 = 1.
  EXPECT_EQ(fractions, std::vector<float>{1.f});
  EXPECT_EQ(completions, std::vector<std::string>{"YES"});
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"15 01 " + quorvex::view_test::Array(1, Str("t.txt"))});
  view->FinishUploadFileChooserWithUrl("http://u/", "n", 300);
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"30 " + Str("http://u/") + Str("n") + "2C 01 00 00 "});
  // Drops the fixture's reference to the inner view first and then the public view that made it,
  // and runs the queue so that work left by their going is done here.
  DropPageView();
  view->RemoveFromParent();
  view.reset();
  Run();
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// ---- Page notices.

class PageNoticesTest : public PageAsksTest {
 protected:
  // Shows the page view's pointer as a 20 by 20 box. The tooltip is placed from this frame, and a
  // hidden pointer would suppress it.
  void PointerAt(double x, double y) {
    auto pointer = pageView->MousePointerView();
    pointer->SetFrame(platform::Rect(x, y, 20, 20));
    pointer->SetHidden(false);
  }
};

// The same notices on a tablet, where the tooltip may grow wider.
class PageNoticesPadTest : public PageNoticesTest {
 protected:
  platform::DeviceProfile Profile() const override { return platform::DeviceProfile::Tablet2x(); }
};

TEST_F(PageNoticesTest, TheTooltipFollowsThePointerStaysInsideAndHides) {
  OpenPage();
  auto main = ShowMainFrame();
  ASSERT_TRUE(main);
  auto tip = pageView->Tooltip();
  // Hidden pointer: a text changes nothing, an empty text still hides.
  pageView->MousePointerView()->SetHidden(true);
  tip->SetHidden(false);
  Engine()->OnBrowserPageSetTooltipText(Page(), "x");
  // With the pointer hidden the text is not even stored, although the tooltip itself was made
  // visible just before.
  EXPECT_EQ(tip->Text(), "");
  Engine()->OnBrowserPageSetTooltipText(Page(), "");
  EXPECT_TRUE(tip->Hidden());

  PointerAt(10, 10);
  Engine()->OnBrowserPageSetTooltipText(Page(), "Tip");
  EXPECT_FALSE(tip->Hidden());
  EXPECT_EQ(tip->Text(), "Tip");
  // The tooltip starts at the pointer's lower right corner: 10 plus the pointer's 20 gives 30 in
  // both directions.
  EXPECT_EQ(tip->Frame().x, 30);
  EXPECT_EQ(tip->Frame().y, 30);
  EXPECT_DOUBLE_EQ(tip->Font().size, 10);

  // Near the right edge it ends at the main frame's right edge.
  PointerAt(300, 10);
  Engine()->OnBrowserPageSetTooltipText(Page(), "Tip");
  // Placed the usual way it would start at 300 + 20 = 320, just outside the frame. It is moved
  // left until its right edge is at 320.
  EXPECT_DOUBLE_EQ(tip->Frame().x + tip->Frame().width, 320);
  // A long text wraps at 240 on a phone (plus the 8 of the insets).
  PointerAt(0, 0);
  Engine()->OnBrowserPageSetTooltipText(Page(), std::string(400, 'w') + " " + std::string(50, 'a'));
  EXPECT_LE(tip->Frame().width, 248);
  EXPECT_GT(tip->Frame().height, 30);

  main->SetZoomScale(2);
  Engine()->OnBrowserPageSetTooltipText(Page(), "Tip");
  // The font grows with the main frame's zoom: 10 points at scale 2 become 20.
  EXPECT_DOUBLE_EQ(tip->Font().size, 20);
}

TEST_F(PageNoticesPadTest, OnATabletTheTooltipWrapsAt400) {
  OpenPage();
  ShowMainFrame();
  PointerAt(0, 0);
  std::string words;
  for (int i = 0; i < 80; ++i) words += "word ";
  Engine()->OnBrowserPageSetTooltipText(Page(), words);
  // The text is 400 characters long, enough to reach either limit. A width above 248 shows that
  // the phone's limit is not in force, and 408 is 400 plus the 8 of the insets.
  EXPECT_GT(pageView->Tooltip()->Frame().width, 248);
  EXPECT_LE(pageView->Tooltip()->Frame().width, 408);
}

// The second message is asked for while the first is still shown, and the popover has to show the
// new text. Supplemental text goes on a second line, and without it the label keeps a single line.
TEST_F(PageNoticesTest, ValidationMessagesShowInAPopoverUnderTheElement) {
  OpenPage();
  auto main = ShowMainFrame();
  main->ContentView()->SetFrame(platform::Rect(0, 0, 320, 2000));
  struct Row {
    const char* supplemental;
    int lines;
    std::string text;
  };
  for (const Row& row : {Row{"", 1, "Fill this in"}, Row{"At least 3", 2, "Fill this in\nAt least 3"}}) {
    SCOPED_TRACE(row.lines);
    Engine()->OnBrowserPageShowValidationMessage(Page(), quorvex::RxIntRect(10, 20, 100, 30), "Fill this in",
                                                 row.supplemental);
    auto popover = pageView->ValidationMessagePopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->IsShown());
    auto label = driver->FindWhere([&](const platform::ui::View& v) {
      auto* l = dynamic_cast<const platform::ui::Label*>(&v);
      return l && l->Text() == row.text;
    });
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<platform::ui::Label>(label[0])->Lines(), row.lines);
    // The arrow's tip at the middle of the element's bottom edge.
    const platform::Rect box = popover->BoxView()->Frame();
    // The element is at (10, 20) and measures 100 by 30, so its middle is 10 + 50 = 60 and its
    // bottom edge 20 + 30 = 50.
    EXPECT_DOUBLE_EQ(box.MidX(), 60);
    EXPECT_DOUBLE_EQ(box.y, 50);
  }
  Engine()->OnBrowserPageHideValidationMessage(Page());
  EXPECT_EQ(pageView->ValidationMessagePopover(), nullptr);
}

TEST_F(PageNoticesTest, ActionMessagesShowForTwoSecondsOnlyWithAPage) {
  // Built by hand and not through OpenPage, because the first check needs a page view that has no
  // page yet. The message sent to it then must show nothing.
  pageView = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  root->AddChild(pageView);
  auto toasts = [&] {
    return driver->FindWhere([](const platform::ui::View& v) {
      auto* l = dynamic_cast<const platform::ui::Label*>(&v);
      return l && l->Text() == "Saved";
    }).size();
  };
  pageView->OnBrowserPageNeedShowActionMessage(nullptr, "Saved", "top");
  EXPECT_EQ(toasts(), 0u);
  client().state = quorvex::BrowserClient::ConnectionConnected;
  pageView->DoCreateBrowserPage();
  Run();
  ASSERT_TRUE(pageView->GetBrowserPage());
  testing_support::LogCapture log;
  // For each position the toast is there after 1.9 seconds and gone after 2.1. The unknown
  // "nowhere" is shown as well, and it is what logs the warning checked at the end.
  for (const char* position : {"top", "bottom", "center", "left", "right", "nowhere"}) {
    SCOPED_TRACE(position);
    Engine()->OnBrowserPageNeedShowActionMessage(Page(), "Saved", position);
    EXPECT_EQ(toasts(), 1u);
    m_app->env.Advance(1.9);
    EXPECT_EQ(toasts(), 1u);
    m_app->env.Advance(0.2);
    EXPECT_EQ(toasts(), 0u);
  }
  EXPECT_TRUE(log.Contains("Warning: Invalid position for toast."));
  pageView->RemoveFromParent();
}

TEST_F(PageNoticesTest, BlockedUrlsAndCertificateErrorsBecomeNotifications) {
  OpenPage();
  std::vector<std::string> seen;
  auto token = std::make_shared<int>(0);
  auto text = [](const platform::Dictionary& info, const char* key) {
    const platform::Value* value = info.Find(key);
    return value && value->StringPtr() ? *value->StringPtr() : std::string("?");
  };
  // Registered for this page view as the sender. The callback sorts by name itself, so a single
  // token covers both notifications, and their order in the list is the order in which they were
  // posted.
  platform::NotificationHub::Default()->Observe(token, "", pageView, [&](const platform::Notification& n) {
    if (n.name == "HLBrowserPageViewUrlBlocked")
      seen.push_back(n.name + " " + text(n.info, "blockedUrl") + " " + text(n.info, "pageUrl"));
    if (n.name == "HLBrowserPageViewCertificateError") seen.push_back(n.name + " " + text(n.info, "hostName"));
  });
  Engine()->OnBrowserPageDidBlockUrl(Page(), "http://bad/", "http://page/");
  Engine()->OnBrowserPageNotifyCertificateError(Page(), "self.signed");
  EXPECT_EQ(seen, (std::vector<std::string>{"HLBrowserPageViewUrlBlocked http://bad/ http://page/",
                                            "HLBrowserPageViewCertificateError self.signed"}));
  platform::NotificationHub::Default()->Remove(token);
}

}  // namespace
}  // namespace talvo

namespace talvo {
namespace {

// ---- Select menus.

using quorvex::view_test::Array;
using quorvex::view_test::I32;

// Builds a menu of numbered items. checked and disabled list item indexes, while selected is
// passed on as it is and need not agree with them or lie within the items; several tests use
// exactly that.
quorvex::WebPopupMenuInfo MenuInfo(int count, std::vector<int> checked, std::vector<int> disabled, bool multiple,
                                   int32_t selected) {
  quorvex::WebPopupMenuInfo info;
  info.itemHeight = 20;
  info.selectedIndex = selected;
  info.isMultiple = multiple;
  for (int i = 0; i < count; ++i) {
    quorvex::WebMenuItemInfo item;
    item.label = "Item " + std::to_string(i);
    item.enabled = std::find(disabled.begin(), disabled.end(), i) == disabled.end();
    item.checked = std::find(checked.begin(), checked.end(), i) != checked.end();
    info.items.push_back(item);
  }
  return info;
}

// The package for a chosen selection: 0C, then an array of the indexes as 32-bit numbers. No
// indexes gives an array of length 0, which differs from 0B, the answer for a menu closed without
// a choice.
std::string Selected(std::vector<int32_t> indexes) {
  std::string elements;
  for (int32_t i : indexes) elements += I32(i);
  return "0C " + Array(indexes.size(), elements);
}

// On a tablet the menu is a list in a popover. Show() settles the driver, so the list can be
// tapped as soon as it returns.
class PageMenuTabletTest : public PageAsksTest {
 protected:
  platform::DeviceProfile Profile() const override { return platform::DeviceProfile::Tablet2x(); }
  void Show(const quorvex::WebPopupMenuInfo& info) {
    Engine()->OnBrowserPageDidShowPopupMenu(Page(), info, quorvex::RxIntRect(20, 100, 200, 30));
    driver->Settle();
  }
  // Null once the menu has gone, so take it again after each Show().
  std::shared_ptr<platform::ui::ListView> List() {
    auto controller = pageView->WebPopupMenuController();
    return controller ? controller->List() : nullptr;
  }
  // The navigation bar's Done item of a multiple menu, when shown.
  bool DoneItem() {
    // An item counts when it has a view on screen as well as the title, because a toolbar can hold
    // items that are not displayed.
    for (const auto& bar : driver->FindAll<platform::ui::Toolbar>()) {
      for (const auto& item : bar->Items())
        if (item->TitleText() == "Done" && item->ShownView()) return true;
    }
    return false;
  }
};

TEST_F(PageMenuTabletTest, ASingleMenuAnswersTheTappedItemAndIgnoresDisabledOnes) {
  OpenPage();
  struct Row {
    const char* name;
    int tap;
    std::vector<std::string> sent;
    bool stays;
  };
  // Tapping the item already chosen still answers, with its index, and closes the menu. A disabled
  // item sends nothing and leaves the popover up, so that row has to dismiss the menu itself.
  for (const Row& row : {Row{"the chosen item again", 0, {Selected({0})}, false},
                         Row{"another item", 1, {Selected({1})}, false}, Row{"a disabled item", 2, {}, true}}) {
    SCOPED_TRACE(row.name);
    ViewSent();
    Show(MenuInfo(3, {0}, {2}, false, 0));
    auto popover = pageView->WebPopupMenuPopover();
    ASSERT_TRUE(popover && popover->Visible());
    EXPECT_EQ(List()->SelectedRows(), (std::vector<platform::ui::IndexPath>{platform::ui::IndexPath{0, 0}}));
    ASSERT_TRUE(driver->TapRow(*List(), platform::ui::IndexPath{0, row.tap}));
    driver->Settle();
    EXPECT_EQ(ViewSent(), row.sent);
    EXPECT_EQ(popover->Visible(), row.stays);
    if (row.stays) {
      pageView->DismissWebPopupMenuController();
      driver->Settle();
    }
  }
}

TEST_F(PageMenuTabletTest, AMultipleMenuSendsTheCheckedItemsAtDoneAndATapOutsideCloses) {
  OpenPage();
  // Starts with 1 and 3 checked. Tapping 1 clears it and tapping 4 checks it, so Done sends 3 and
  // 4. The state is shown by checkmarks and not by selected rows, and nothing is sent while the
  // user is still toggling.
  Show(MenuInfo(5, {1, 3}, {}, true, -1));
  EXPECT_EQ(List()->SelectedRows(), std::vector<platform::ui::IndexPath>{});
  ASSERT_TRUE(driver->TapRow(*List(), platform::ui::IndexPath{0, 1}));
  ASSERT_TRUE(driver->TapRow(*List(), platform::ui::IndexPath{0, 4}));
  EXPECT_EQ(List()->CellAt(platform::ui::IndexPath{0, 4})->GetAccessory(), platform::ui::ListCell::Accessory::kCheckmark);
  EXPECT_EQ(ViewSent(), std::vector<std::string>{});
  ASSERT_TRUE(DoneItem());
  pageView->WebPopupMenuController()->FinishSelect();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({3, 4})});
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);

  // Toggles then a tap outside: a close, no selection.
  Show(MenuInfo(5, {1, 3}, {}, true, -1));
  ASSERT_TRUE(driver->TapRow(*List(), platform::ui::IndexPath{0, 0}));
  // A point outside the popover. The toggle made before it is discarded, and the page hears 0B, a
  // close without a selection.
  driver->Tap(platform::Point{5, 1000});
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"0B "});
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);

  // Nothing checked at Done: an empty list.
  Show(MenuInfo(2, {}, {}, true, 7));
  pageView->WebPopupMenuController()->FinishSelect();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({})});
}

TEST_F(PageMenuTabletTest, ANewMenuReplacesTheShownOneWhichGetsNoAnswer) {
  OpenPage();
  Show(MenuInfo(3, {0}, {}, false, 0));
  auto first = pageView->WebPopupMenuController();
  // The replaced menu is dropped silently. An answer from it could be taken by the page as the
  // answer to the new menu.
  Show(MenuInfo(4, {2}, {}, false, 9));
  EXPECT_NE(pageView->WebPopupMenuController(), first);
  EXPECT_EQ(List()->SelectedRows(), std::vector<platform::ui::IndexPath>{}) << "index 9 is beyond the items";
  EXPECT_EQ(ViewSent(), std::vector<std::string>{});
  pageView->DismissWebPopupMenuController();
  driver->Settle();
}

TEST_F(PageMenuTabletTest, MenusWithoutAPageAWindowOrItems) {
  OpenPage();
  // Empty: a close at once, nothing shown.
  Show(MenuInfo(0, {}, {}, false, -1));
  EXPECT_EQ(ViewSent(), std::vector<std::string>{"0B "});
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);
  // Not in a window: ignored.
  pageView->RemoveFromParent();
  Show(MenuInfo(2, {}, {}, false, 0));
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);
  // Put back into the window, so that the missing page is the one reason left for the next request
  // to be ignored.
  root->AddChild(pageView);
  // No engine page: ignored.
  Page()->Close();
  Run();
  // Called on the page view directly, since Engine() needs an open page and there is none here.
  pageView->OnBrowserPageDidShowPopupMenu(nullptr, MenuInfo(2, {}, {}, false, 0), platform::Rect(0, 0, 10, 10));
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);
}

TEST(WebPopupMenuTest, ItemsPastTheSixteenBitIndexAreDisabled) {
  auto menu = ZRWebPopupMenu::FromInfo(MenuInfo(32770, {}, {}, false, 0));
  ASSERT_EQ(menu->items.size(), 32770u);
  // 32767 is the largest index a signed 16-bit number holds. Items past it stay in the menu with
  // their true index but can't be chosen, so an index that would not fit is never sent.
  EXPECT_TRUE(menu->items[32767].enabled);
  EXPECT_FALSE(menu->items[32768].enabled);
  EXPECT_EQ(menu->items[32769].index, 32769);
}

// On a phone the menu is a picker wheel shown as the page view's input panel, with a toolbar as
// its accessory, so focus and the keyboard take part in showing it.
class PageMenuPhoneTest : public PageAsksTest {
 protected:
  void Show(const quorvex::WebPopupMenuInfo& info) {
    Engine()->OnBrowserPageDidShowPopupMenu(Page(), info, quorvex::RxIntRect(20, 100, 200, 30));
    Run();  // the page view takes focus again from a queued task
    driver->Settle();
  }
};

TEST_F(PageMenuPhoneTest, TheWheelRisesInPlaceOfTheKeyboardAndDoneAnswers) {
  OpenPage();
  Show(MenuInfo(4, {1}, {2}, false, 1));
  auto controller = pageView->WebPopupMenuController();
  ASSERT_TRUE(controller);
  EXPECT_EQ(window->FocusedResponder(), pageView);
  EXPECT_EQ(pageView->InputPanel(), controller->PickerView());
  EXPECT_EQ(pageView->InputAccessory(), controller->PickerToolbar());
  EXPECT_TRUE(platform::ui::Keyboard::Shared()->IsVisible());
  EXPECT_EQ(controller->PickerView()->SelectedRow(0), 1);
  // A touch on a shown row goes to its label holder.
  auto rowView = controller->PickerView()->ShownRowView(3, 0);
  ASSERT_TRUE(rowView);
  const platform::Point centre{rowView->Bounds().MidX(), rowView->Bounds().MidY()};
  // The row's centre is converted into the picker's coordinates first, because HitTest expects a
  // point in the space of the view it is called on.
  auto hit = controller->PickerView()->HitTest(rowView->Convert(centre, controller->PickerView().get()), nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<ZRLabelContainerView>(hit));
  controller->TapItem(3);
  driver->Settle();
  EXPECT_EQ(controller->PickerView()->SelectedRow(0), 3);
  ASSERT_EQ(controller->PickerToolbar()->Items().size(), 2u);
  EXPECT_EQ(controller->PickerToolbar()->Items()[1]->TitleText(), "Done");
  // Turning the wheel sends nothing by itself. Done answers with the row it rests on, here 3, and
  // afterwards the page view gives up its input panel and its controller.
  controller->OnDonePressed();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({3})});
  EXPECT_EQ(pageView->InputPanel(), nullptr);
  EXPECT_EQ(pageView->WebPopupMenuController(), nullptr);

  // Resting on a disabled item: Done sends what was checked on arrival.
  Show(MenuInfo(4, {1}, {2}, false, 2));
  controller = pageView->WebPopupMenuController();
  controller->TapItem(2);  // disabled: nothing moves
  EXPECT_EQ(controller->PickerView()->SelectedRow(0), 2);
  // The wheel opened on item 2, which is disabled and so can't be the answer. Item 1, checked when
  // the menu arrived, is sent in its place.
  controller->OnDonePressed();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({1})});
}

TEST_F(PageMenuPhoneTest, RowsTakeFingersAndANewMenuOrAnEmptyChoiceIsHandled) {
  OpenPage();
  Show(MenuInfo(6, {}, {}, false, -1));
  auto first = pageView->WebPopupMenuController();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PickerView()->SelectedRow(0), 0) << "no selection: the wheel rests on its first row";
  // A new menu replaces the shown one, which gets no answer.
  Show(MenuInfo(6, {1}, {3}, false, 1));
  auto controller = pageView->WebPopupMenuController();
  ASSERT_NE(controller, first);
  EXPECT_EQ(ViewSent(), std::vector<std::string>{});
  // The input views where the system shows them: the toolbar over the wheel
  // in the keyboard's frame; fingers tap a row, a disabled row, then Done.
  const platform::Rect frame = platform::ui::Keyboard::Shared()->Frame();
  // Gives the two input views a window at the keyboard's frame, one level above the main window,
  // so that real taps reach them. The toolbar keeps its height at the top and the wheel takes the
  // rest of the frame.
  auto place = platform::ui::Window::Create();
  place->SetFrame(frame);
  place->SetLevel(window->Level() + 1);
  auto toolbar = pageView->InputAccessory();
  auto wheel = pageView->InputPanel();
  ASSERT_TRUE(toolbar && wheel);
  toolbar->SetFrame(platform::Rect(0, 0, frame.width, toolbar->Frame().height));
  wheel->SetFrame(platform::Rect(0, toolbar->Frame().height, frame.width, frame.height - toolbar->Frame().height));
  place->AddChild(toolbar);
  place->AddChild(wheel);
  place->Show();
  driver->Settle();
  // Row 2 turns the wheel. Row 3 is disabled and leaves it where it is, so Done sends 2.
  for (const int row : {2, 3}) {
    auto rowView = controller->PickerView()->ShownRowView(row, 0);
    ASSERT_TRUE(rowView) << row;
    driver->Tap(*rowView);
    driver->Settle();
  }
  EXPECT_EQ(controller->PickerView()->SelectedRow(0), 2) << "the disabled row does not turn the wheel";
  ASSERT_TRUE(driver->TapBarItem("Done"));
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({2})});
  place->Hide();
  // A multiple menu with nothing checked at Done: an empty list.
  Show(MenuInfo(3, {}, {}, true, -1));
  pageView->WebPopupMenuController()->OnDonePressed();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({})});
}

// Tapping works as a toggle here: item 0 was checked and is cleared, item 2 becomes checked, and
// Done sends 2 alone.
TEST_F(PageMenuPhoneTest, AMultipleWheelTogglesItsItems) {
  OpenPage();
  Show(MenuInfo(4, {0}, {}, true, -1));
  auto controller = pageView->WebPopupMenuController();
  controller->TapItem(0);
  controller->TapItem(2);
  controller->OnDonePressed();
  driver->Settle();
  EXPECT_EQ(ViewSent(), std::vector<std::string>{Selected({2})});
}

}  // namespace
}  // namespace talvo
