// Long presses through the kit's driver on a main frame view of a fake
// session: the engine's answer (played by the test) flashes the element and
// opens the link and image menu; plain text falls back to the selection
// handles, which a finger drags at any zoom. The recording page notes the
// input events and selection calls the engine would send.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRSelectionMarkerView.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Label.h"
#include "platform/ui/ModalViews.h"
#include "platform/ui/Window.h"
#include "remote/context/RxContext.h"
#include "remote/images/RxImageCG.h"
#include "testing/fakes/ScopedEnv.h"
#include "testing/fakes/TempDir.h"
#include "testing/render/PngPixels.h"
#include "testing/ui/Driver.h"
#include "tests/clientlib/FrameViewFixture.h"
#include "tests/remote/RxImageTestSupport.h"
#include "ui/App/HLTalvoApp.h"

namespace talvo {
namespace {

using platform::Point;
using quorvex::BrowserInputEvent;
using quorvex::RxIntPoint;
using quorvex::RxRenderTrace;
using testing_support::ui::Driver;
using Strings = std::vector<std::string>;

constexpr const char* kPageUrl = "https://page.test/article";
// The query and the fragment are there on purpose: they give the viewer entry reserved characters
// to escape.
constexpr const char* kLink = "https://a.test/p?q=1&r=2#f";
constexpr const char* kImage = "https://a.test/i.png";
constexpr uint32_t kImageId = 0x80000100;

// Writes an event as type, modifiers in hex and position, so a type 9 event without modifiers at
// (40, 60) reads "9/0x0 40,60". The stream goes back to decimal before the coordinates.
std::string Describe(const BrowserInputEvent& e) {
  std::ostringstream out;
  out << e.type << "/0x" << std::hex << e.modifiers << std::dec << " " << e.x << "," << e.y;
  return out.str();
}

// A main frame view of a 1000 x 2000 page in a 320 x 480 page view in a
// shown window, driven on the fake clock through HLTalvoApp.
class LongPressTest : public FrameViewTest {
 protected:
  explicit LongPressTest(const platform::DeviceProfile& profile = platform::DeviceProfile::Phone2x())
      : FrameViewTest(profile) {
    // Set in the constructor because SetUp creates the view from these attributes. The address
    // becomes the title of the menu that opens on plain text.
    m_viewAttributes[RepView::kAttrUrl] = PackValue(std::string(kPageUrl));
  }

  // The page view is put into a shown window before the frame is created, and the assertion on
  // Window() checks that the new view landed there. The driver is made from the app's environment,
  // so its clock is the one the views run on.
  void SetUp() override {
    FrameViewTest::SetUp();
    HLTalvoApp::Install();
    window = platform::ui::Window::Create();
    root = platform::ui::View::Create(window->Bounds());
    window->SetRootView(root);
    root->AddChild(pageView);
    window->Show();
    window->MakeMain();
    driver = std::make_unique<Driver>(m_app->env);
    m_app->App();
    // Local hit testing finds nothing, so what a press leads to depends on the answer the test
    // plays.
    ZRBrowserFrameView::SetHitTesterForTesting(
        [](const ZRBrowserFrameView&, const RxIntPoint&, RxRenderTrace::HitTestResult&) { return false; });
    Config().smartZoomEnabled = false;
    Config().tapResponseTimeout = 0;
    Config().visualEffectsEnabled = false;
    Shown& shown = Show(1001);
    // The replicated frame's content size, as the server sends it.
    Deliver(1001, quorvex::view_test::Kind(RepFrame::kContentSize) + quorvex::view_test::Size(1000, 2000));
    shown.bridge->OnBrowserFrameDidSetContentSize(shown.frame.get(), quorvex::RxIntSize(1000, 2000));
    frame = shown.frame;
    main = std::dynamic_pointer_cast<ZRBrowserMainFrameView>(shown.view);
    ASSERT_TRUE(main && main->Window());
    // At zoom 1 and offset 0 a page point and a view point have the same numbers; tests that need
    // other values set them after this.
    main->SetZoomScale(1);
    main->SetContentOffset({0, 0});
  }
  // Menus, alerts, the edit menu and the focus are dealt with first and the driver settles what
  // that started, while the window still exists. Only then are the driver, the views and the
  // window let go, and the base fixture last. The edit menu is shared, so one left visible would
  // reach the next test.
  void TearDown() override {
    if (main) main->DropHighlightMenu();
    for (const auto& alert : platform::ui::AlertDialog::VisibleAlerts()) alert->Dismiss(alert->CancelIndex());
    platform::ui::EditMenu::Shared()->SetVisible(false);
    if (auto focused = window->FocusedResponder()) focused->ReleaseFocus();
    driver->Settle();
    driver.reset();
    main.reset();
    frame = nullptr;
    window->Hide();
    root.reset();
    window.reset();
    FrameViewTest::TearDown();
  }

  static TalvoClientConfig& Config() { return *TalvoClientConfig::SharedInstance(); }

  // The window point showing page point p.
  Point At(Point p) const {
    // Only the zoom is applied here: at zoom 2 page point (40, 60) becomes (80, 120) in the view's
    // coordinates. The content offset is not subtracted; the mapping to the window is left to
    // ToDisplay.
    const double zoom = main->ZoomScale();
    return driver->ToDisplay(*main, Point{p.x * zoom, p.y * zoom});
  }

  // A finger holds page point p until the long press began (its press sent).
  void Press(Point p) {
    m_finger = driver->FingerDown(At(p));
    // By 0.6 s the long press has begun, but its one-second fallback is still well ahead, so an
    // answer played now arrives during the press.
    driver->Advance(0.6);
  }
  void Lift() {
    // Does nothing when no finger is held, so a second call is harmless.
    if (m_finger >= 0) driver->FingerUp(m_finger);
    m_finger = -1;
  }
  // The engine's answer to the press.
  void Answer(platform::Rect rect, const std::string& link = {}, const std::string& imageUrl = {},
              uint32_t imageId = 0) {
    // The order differs from this helper's own: the view takes the image id before the image
    // address.
    main->ShowHighlightRect(rect, link, imageId, imageUrl);
  }

  // Reading empties the record, so each check sees just the events since the last one. Tests also
  // call it and ignore the result to throw away events they don't care about.
  Strings Sent() {
    Strings out;
    for (const auto& e : page->inputEvents) out.push_back(Describe(e));
    page->inputEvents.clear();
    return out;
  }
  // Unlike Sent, this leaves the record as it is; tests clear page->calls themselves when they
  // want a fresh start.
  Strings Calls(const std::string& prefix) {
    Strings out;
    for (const auto& c : page->calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

  // An empty list means no menu is open, which is how the tables below express it.
  Strings Buttons() const {
    Strings out;
    if (const auto& sheet = main->HighlightMenu()) {
      for (int i = 0; i < sheet->ButtonCount(); ++i) out.push_back(sheet->ButtonTitle(i));
    }
    return out;
  }
  void Choose(const std::string& title) {
    // The pointer is copied to keep the sheet alive while its button is pressed, since that makes
    // the view drop its menu. A failed assertion leaves only this helper; the calling test carries
    // on.
    const auto sheet = main->HighlightMenu();
    ASSERT_TRUE(sheet);
    for (int i = 0; i < sheet->ButtonCount(); ++i) {
      if (sheet->ButtonTitle(i) == title) {
        sheet->PressButton(i);
        return;
      }
    }
    FAIL() << "no button " << title;
  }

  // A frame that matches isn't enough, because the layer can stay after its flash; the highlight
  // animation must still be on it.
  bool Flashed(const platform::Rect& r) const {
    const auto& layer = main->HighlightLayer();
    return layer && layer->AnimationForKey(ZRBrowserMainFrameView::kHighlightAnimationKey) && layer->Frame() == r;
  }

  // A label the page view shows with this text (a toast).
  bool Toast(const std::string& text) const {
    // Searches the views for a label whose text is exactly this, so "Failed to save the image to
    // Photos" doesn't match the same words followed by an error number.
    return !driver
                ->FindWhere([&](const platform::ui::View& v) {
                  auto* label = dynamic_cast<const platform::ui::Label*>(&v);
                  return label && label->Text() == text;
                })
                .empty();
  }

  std::shared_ptr<platform::ui::Window> window;
  std::shared_ptr<platform::ui::View> root;
  std::unique_ptr<Driver> driver;
  SmartPointer<FakeBrowserFrame> frame;
  std::shared_ptr<ZRBrowserMainFrameView> main;
  // The finger Press put down, or -1 when none is held.
  int m_finger = -1;
};

// ---- The flash and the menu.

TEST_F(LongPressTest, AnAnswerDuringThePressFlashesSmallElementsAndOpensTheMenu) {
  struct Row {
    platform::Rect rect;
    bool flashed;
  };
  // The view is 320 x 480: 20 % of it is 30,720 square points.
  const Row rows[] = {
      {{10, 10, 50, 50}, true},
      {{0, 0, 320, 96}, true},
      {{0, 0, 320, 97}, false},
      {{0, 0, 640, 400}, false},
  };
  // 320 x 96 is exactly 30,720 and still flashes; 320 x 97 is 31,040 and doesn't. The menu opens
  // in either case, since only the flash depends on the size.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rect.height);
    // Takes away the previous row's flash, which Flashed could otherwise mistake for a new one.
    if (main->HighlightLayer()) main->HighlightLayer()->RemoveAllAnimations();
    Press({40, 60});
    EXPECT_EQ(Sent(), (Strings{"9/0x0 40,60"}));
    Answer(row.rect, kLink);
    EXPECT_EQ(Flashed(row.rect), row.flashed);
    ASSERT_TRUE(main->HighlightMenu());
    EXPECT_TRUE(main->HighlightMenu()->Visible());
    EXPECT_EQ(main->HighlightMenu()->Title(), kLink);
    // The menu uses up the press, so the view no longer counts as being in a long press although
    // the finger is still down.
    EXPECT_FALSE(main->DuringLongPress());
    Lift();
    // The press led to a menu: no tap follows.
    EXPECT_EQ(Sent(), Strings{});
    Choose("Cancel");
    EXPECT_FALSE(main->HighlightMenu());
    driver->Advance(1.5);
  }
  // After the press an answer only flashes.
  Press({40, 60});
  Lift();
  // Throws away the events of this press and its lift; only the late answer matters here.
  Sent();
  Answer({10, 10, 20, 20}, kLink);
  EXPECT_TRUE(Flashed({10, 10, 20, 20}));
  EXPECT_FALSE(main->HighlightMenu());
}

TEST_F(LongPressTest, TheMenuListsItsEntriesByStyleClientTypeLinkAndImage) {
  // The address before the filler has 15 characters, so 85 more make 100 and 65 make 80. The
  // longer link is cut to its first 80 characters plus " ...", while the one of exactly 80 is
  // shown whole: the cut starts at 81.
  const std::string longLink = "https://a.test/" + std::string(85, 'x');  // 100 characters
  const std::string exact = "https://a.test/" + std::string(65, 'y');     // 80 characters
  struct Row {
    const char* name;
    int style;
    int clientType;
    bool disableSelection;
    std::string link;
    std::string image;
    std::string title;
    Strings buttons;  // empty: no menu
  };
  // The style picks the set of entries, and the rest of the row takes some away. Client type 106
  // loses the viewer, disabled selection loses "Select Text", and a data image counts as no image.
  // Where neither a usable link nor a usable image is left, or the style is 0, no menu opens at
  // all; an unknown style still opens one with just "Cancel".
  const Row rows[] = {
      {"full menu", 1, 0, false, kLink, kImage, kLink,
       {"Open", "Open in New Tab", "Open in Background", "Open in Google Docs", "Copy URL", "Save Link", "Save Image",
        "Select Text", "Cancel"}},
      {"client type 106: no viewer", 1, 106, false, kLink, "", kLink,
       {"Open", "Open in New Tab", "Open in Background", "Copy URL", "Save Link", "Select Text", "Cancel"}},
      {"style 2 with link and image", 2, 0, false, kLink, kImage, kLink,
       {"Copy URL", "Save Image", "Select Text", "Cancel"}},
      {"style 3, a data image, no selection", 3, 0, true, kLink, "data:image/png;base64,AAAA", kLink,
       {"Copy URL", "Cancel"}},
      {"an image without link", 2, 0, false, "", "http://a.test/i.png", "", {"Save Image", "Select Text", "Cancel"}},
      {"an unknown style", 7, 0, false, kLink, kImage, kLink, {"Cancel"}},
      {"a 100-character link", 2, 0, false, longLink, "", longLink.substr(0, 80) + " ...",
       {"Copy URL", "Select Text", "Cancel"}},
      {"an 80-character link", 2, 0, false, exact, "", exact, {"Copy URL", "Select Text", "Cancel"}},
      {"style 0", 0, 0, false, kLink, kImage, "", {}},
      {"only a data image", 1, 0, false, "", "data:image/png;base64,AAAA", "", {}},
      {"a link that is not UTF-8", 1, 0, false, "https://a.test/\xff", "", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config().highlightMenuStyle = row.style;
    Config().SetClientType(row.clientType);
    Config().disableTextSelection = row.disableSelection;
    Press({40, 60});
    // The image id is 3 in every row, even those without an image address, so "Save Image" is
    // shown to follow the address and not the id.
    Answer({10, 10, 50, 50}, row.link, row.image, 3);
    EXPECT_EQ(Buttons(), row.buttons);
    if (!row.buttons.empty()) {
      ASSERT_TRUE(main->HighlightMenu());
      EXPECT_EQ(main->HighlightMenu()->Title(), row.title);
      // On the phone profile "Cancel" is the last button; the tablet test below covers the menu
      // without it.
      EXPECT_EQ(main->HighlightMenu()->CancelIndex(), static_cast<int>(row.buttons.size()) - 1);
      // Each present slot holds its button's index, the others none.
      for (int slot = 0; slot < 8; ++slot) {
        const int32_t index = main->MenuButtonIndex(slot);
        if (index != ZRBrowserMainFrameView::kNoMenuButton) EXPECT_LT(index, static_cast<int>(row.buttons.size()));
      }
      EXPECT_TRUE(main->LongPressExecuted());
      main->DropHighlightMenu();
    } else {
      EXPECT_FALSE(main->HighlightMenu());
      // With no menu the press isn't used up: the view stays in the long press and waits for the
      // fallback.
      EXPECT_TRUE(main->DuringLongPress());
    }
    Lift();
    driver->Advance(1.5);
    // Clears what a row without a menu may have left: handles, and below them the events of a tap.
    main->HideSelectionMarker();
    Sent();
  }
}

TEST_F(LongPressTest, HasImageUrlAcceptsWhatBeginsWithHttp) {
  // Each row also has a link, so the menu opens whatever the image address is and only HasImageURL
  // varies.
  const std::pair<const char*, bool> rows[] = {
      {"https://a.test/i.png", true}, {"http://a.test/i.png", true}, {"data:image/png;base64,AA", false},
      {"ftp://a.test/i.png", false},  {"", false},
  };
  Config().highlightMenuStyle = 2;
  for (const auto& [url, accepted] : rows) {
    SCOPED_TRACE(url);
    Press({40, 60});
    Answer({10, 10, 5, 5}, kLink, url);
    EXPECT_EQ(main->HasImageURL(), accepted);
    main->DropHighlightMenu();
    Lift();
    driver->Advance(1.5);
  }
}

// ---- The fallback a second after the press.

TEST_F(LongPressTest, PlainTextFallsBackAfterASecondToHandlesOrThePageAddressMenu) {
  // hold is the whole time the finger is down, the 0.6 s before the answer included.
  struct Row {
    int style;
    double hold;
    bool handles;
    Strings menu;
    Strings sent;  // after the press
  };
  // The long press begins at about half a second, so a hold of 1.4 s ends before its fallback and
  // one of 1.6 s after it. Past that point styles 1 and 2 show the handles, style 3 opens a menu
  // for the page's own address, and none of them sends a tap.
  const Row rows[] = {
      // Lifted before a second since the long press began: a tap.
      {1, 1.4, false, {}, {"9/0x2000 100,200", "13/0x40 100,200"}},
      {1, 1.6, true, {}, {}},
      {2, 1.6, true, {}, {}},
      {3, 1.6, false, {"Copy URL", "Select Text", "Cancel"}, {}},
      // No menu style: the press is spent, nothing follows.
      {0, 1.6, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    SCOPED_TRACE(row.hold);
    Config().highlightMenuStyle = row.style;
    const int finger = driver->FingerDown(At({100, 200}));
    driver->Advance(0.6);
    EXPECT_EQ(Sent(), (Strings{"9/0x0 100,200"}));
    Answer({90, 190, 200, 20});  // text: no link, no image
    EXPECT_FALSE(main->HighlightMenu());
    // 0.6 s have already passed, so a 1.4 s hold has 0.8 s to go.
    driver->Advance(row.hold - 0.6);
    driver->FingerUp(finger);
    EXPECT_EQ(main->SelectionMarkerShowed(), row.handles);
    EXPECT_EQ(Buttons(), row.menu);
    // The answer had no link, so the title is the address given to the view in the fixture's
    // constructor.
    if (!row.menu.empty()) EXPECT_EQ(main->HighlightMenu()->Title(), kPageUrl);
    EXPECT_EQ(Sent(), row.sent);
    main->DropHighlightMenu();
    main->HideSelectionMarker();
    driver->Advance(1.5);
    page->calls.clear();
  }
}

// ---- The menu's actions.

TEST_F(LongPressTest, EachEntryActsOnTheLinkOrThePressedPoint) {
  // kLink with its reserved characters escaped: : is %3A, / is %2F, ? is %3F, = is %3D, & is %26
  // and # is %23. Left raw, the & and the # would end the viewer's url parameter early and cut the
  // link short.
  const std::string encoded = "https%3A%2F%2Fa.test%2Fp%3Fq%3D1%26r%3D2%23f";
  // Each row names the one place where its entry leaves a trace and expects the other places to
  // stay empty, so an entry that also did something else would fail.
  struct Row {
    const char* entry;
    std::string link;
    Strings sent;
    Strings client;  // browser client calls
    Strings log;     // pasteboard
    Strings downloads;
    bool handles;
  };
  // A link that already leads to the viewer is opened as it stands instead of being wrapped a
  // second time.
  const std::string viewed = "https://docs.google.com/viewer?url=x";
  // "Open" and "Open in Background" send events at the pressed point and ask the browser client
  // for no page. "Open in New Tab" and the viewer ask the client for a page and send no events.
  const Row rows[] = {
      {"Open", kLink, {"5/0x0 40,60", "4/0x40 40,60", "6/0x40 40,60", "5/0x0 40,60"}, {}, {}, {}, false},
      {"Open in New Tab", kLink, {}, {std::string("NewPage ") + kLink + " -1"}, {}, {}, false},
      {"Open in Background", kLink, {"16/0x0 40,60"}, {}, {}, {}, false},
      {"Open in Google Docs", kLink, {}, {"NewPage http://docs.google.com/viewer?url=" + encoded + " -1"}, {}, {},
       false},
      {"Open in Google Docs", viewed, {}, {"NewPage " + viewed + " -1"}, {}, {}, false},
      {"Copy URL", kLink, {}, {}, {std::string("pasteboard set ") + kLink + " sync"}, {}, false},
      {"Save Link", kLink, {}, {}, {}, {kLink}, false},
      {"Select Text", kLink, {}, {}, {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    Press({40, 60});
    Answer({30, 50, 40, 20}, row.link);
    Lift();
    Sent();
    // Emptied after the lift and before the choice, so what is found afterwards was caused by the
    // entry alone.
    m_app->client->calls.clear();
    m_app->log.clear();
    frame->downloads.clear();
    Choose(row.entry);
    EXPECT_FALSE(main->HighlightMenu());
    EXPECT_EQ(Sent(), row.sent);
    // The client and the app log can record other calls as well, so only the lines of interest are
    // picked out.
    Strings newPages;
    for (const auto& c : m_app->client->calls)
      if (c.rfind("NewPage", 0) == 0) newPages.push_back(c);
    EXPECT_EQ(newPages, row.client);
    Strings pasteboard;
    for (const auto& l : m_app->log)
      if (l.rfind("pasteboard", 0) == 0) pasteboard.push_back(l);
    EXPECT_EQ(pasteboard, row.log);
    EXPECT_EQ(frame->downloads, row.downloads);
    EXPECT_EQ(main->SelectionMarkerShowed(), row.handles);
    main->HideSelectionMarker();
    driver->Advance(1.5);
  }
}

TEST_F(LongPressTest, AStaleSheetOrTheCancelIndexDoesNothing) {
  Press({40, 60});
  Answer({30, 50, 40, 20}, kLink);
  Lift();
  Sent();
  const auto menu = main->HighlightMenu();
  ASSERT_TRUE(menu);
  const int open = main->MenuButtonIndex(ZRBrowserMainFrameView::kSlotOpen);
  auto stale = platform::ui::ChoiceSheet::Create("stale");
  stale->AddButton("Open");
  // The index is the one that works on the real menu, so only the identity of the sheet can make
  // the view refuse it.
  main->Clicked(*stale, open);
  // The right sheet with no button is the opposite case. Neither call may send anything or drop
  // the menu.
  main->Clicked(*menu, platform::ui::ChoiceSheet::kNoButton);
  EXPECT_EQ(Sent(), Strings{});
  EXPECT_EQ(main->HighlightMenu(), menu);
  // A dismissal of another sheet keeps the menu.
  main->DidDismiss(*stale, 0);
  EXPECT_EQ(main->HighlightMenu(), menu);
  main->Clicked(*menu, open);
  // The ignored calls did no lasting harm: the real button still sends the four events of "Open".
  EXPECT_EQ(Sent().size(), 4u);
}

// On a tablet the menu has no cancel button and points at the pressed point.
class TabletLongPressTest : public LongPressTest {
 protected:
  // Only the device profile changes; the page, the window and the helpers are the same.
  TabletLongPressTest() : LongPressTest(platform::DeviceProfile::Tablet1x()) {}
};

TEST_F(TabletLongPressTest, TheMenuPointsAtThePressWithoutCancel) {
  Config().highlightMenuStyle = 2;
  main->SetZoomScale(2);
  main->SetContentOffset({0, 0});
  Press({40, 60});
  Answer({30, 50, 40, 20}, kLink, kImage);
  EXPECT_EQ(Buttons(), (Strings{"Copy URL", "Save Image", "Select Text"}));
  ASSERT_TRUE(main->HighlightMenu());
  // With no cancel button the index is kNoButton, not the last button's position as on the phone.
  EXPECT_EQ(main->HighlightMenu()->CancelIndex(), platform::ui::ChoiceSheet::kNoButton);
  EXPECT_TRUE(main->HighlightMenu()->SheetPopover());
  Lift();
}

// ---- Saving the image.

class SaveImageTest : public LongPressTest {
 protected:
  void SetUp() override {
    LongPressTest::SetUp();
    // Points the pictures folder into the test's temporary directory, so saving doesn't touch the
    // user's own. The folder itself isn't created here.
    pictures = std::make_unique<testing_support::ScopedEnv>("XDG_PICTURES_DIR", (m_dir.path() + "/Pictures").c_str());
    // The context is a single shared instance, so what an earlier test left is cleared before it
    // is bound to this fixture's context.
    quorvex::RxContext::Instance()->ResetForTesting();
    quorvex::RxContext::Instance()->InitRemote(m_context.get(), quorvex::HostAddr(), {},
                                               quorvex::FileSystem::PathString(), 0);
  }
  // The order matters: the test's own reference goes first, then decoding and the runner's queue
  // are waited for, and only then is the context reset. Resetting earlier would pull it away from
  // work still under way. The second drain covers what the reset queued, before the base fixture
  // goes.
  void TearDown() override {
    image = nullptr;
    EXPECT_TRUE(quorvex::RxImageRemote::WaitForDecompressorForTesting(quorvex::image_test::kDecodeWaitMs));
    quorvex::DrainSharedRunner();
    quorvex::RxContext::Instance()->ResetForTesting();
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    pictures.reset();
    LongPressTest::TearDown();
  }
  // A 4 x 4 red server bitmap under kImageId.
  void ServerImage() {
    using namespace quorvex::image_test;
    ASSERT_TRUE(m_context->Announce(kImageId, PackValue(static_cast<int>(quorvex::RxContextType::kImage)),
                                    {{0, PackValue(2)}, {2, PackValue(quorvex::RxIntSize(4, 4))}}));
    // A 14-byte header (1 + 4 + 1 + 8, numbers in little-endian) goes before the PNG data.
    ASSERT_TRUE(m_context->DeliverPackage(kImageId, Concat(Concat(Concat(Concat({0}, Le32(1)), {3}), Le64(0)),
                                                           Png(4, 4, 255, 0, 0))));
    // The package reaches the image on the context runner, which then hands
    // it to the decompressor: drain the runner first, so the wait below
    // covers the decoding itself.
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    ASSERT_TRUE(quorvex::RxImageRemote::WaitForDecompressorForTesting(kDecodeWaitMs));
    // Drained once more after the decoding, so that anything it posted back to the runner has run
    // before the image is looked up.
    ASSERT_TRUE(quorvex::DrainSharedRunner());
    image = quorvex::RxContext::Instance()->GetObject<quorvex::RxImage>(kImageId);
    ASSERT_TRUE(image);
  }
  // Plays the whole path with a finger: press, answer without a link, lift, then the entry. The
  // address must begin with http, as the menu has no "Save Image" otherwise.
  void SaveImage(const std::string& imageUrl = kImage) {
    Press({40, 60});
    Answer({30, 50, 40, 20}, "", imageUrl, kImageId);
    Lift();
    Choose("Save Image");
  }
  // A missing folder gives an empty list instead of an exception. The order of the names is
  // whatever the directory yields, so a comparison of several names would need sorting.
  Strings Saved() const {
    Strings out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path() + "/Pictures", error))
      out.push_back(entry.path().filename().string());
    return out;
  }

  testing_support::TempDir m_dir;
  std::unique_ptr<testing_support::ScopedEnv> pictures;
  quorvex::SmartPointer<quorvex::RxImage> image;
};

TEST_F(SaveImageTest, AskNothingWithoutCloudStorageSavesAPngIntoThePicturesFolder) {
  ServerImage();
  Config().downloadResponse = TalvoClientConfigDownloadAsk;
  Config().supportDownloadToCloud = false;
  SaveImage();
  // With cloud storage off the device is the only place left, so "ask" saves at once without a
  // question.
  EXPECT_TRUE(platform::ui::AlertDialog::VisibleAlerts().empty());
  EXPECT_EQ(Saved(), (Strings{"IMG_0001.png"}));
  testing_support::PngPicture png;
  ASSERT_TRUE(testing_support::LoadPngPicture(m_dir.path() + "/Pictures/IMG_0001.png", png));
  EXPECT_EQ(png.width, 4);
  // Opaque red with alpha in the top byte, the colour ServerImage sent; the saved file holds the
  // decoded picture.
  EXPECT_EQ(png.At(1, 1), 0xFFFF0000u);
  EXPECT_TRUE(Toast("Successfully save the image to Photos"));
  driver->Advance(2.5);
  EXPECT_FALSE(Toast("Successfully save the image to Photos"));
}

TEST_F(SaveImageTest, FailuresShowTheFailureToastAndCloudAnswersDownload) {
  // A null alertButton means the row presses nothing, and an empty toast isn't checked, so neither
  // proves that an alert or a toast was absent.
  struct Row {
    const char* name;
    bool image;
    bool blockFolder;
    int32_t response;
    bool cloud;
    const char* alertButton;  // pressed in the "Download" alert
    std::string toast;
    Strings log;
    Strings downloads;
  };
  // "no such image" has to stay first: once a row has created the image it stays for the rows
  // after it. The two cloud rows expect the address both in the app's download log, ending in 1
  // for Dropbox and 2 for Google Drive, and in the frame's downloads.
  const Row rows[] = {
      {"no such image", false, false, TalvoClientConfigDownloadToDevice, false, nullptr,
       "Failed to save the image to Photos", {}, {}},
      {"the folder is a file", true, true, TalvoClientConfigDownloadToDevice, false, nullptr,
       "Failed to save the image to Photos (20)", {}, {}},
      {"to Dropbox", true, false, TalvoClientConfigDownloadToDropbox, false, nullptr, "",
       {std::string("downloads auto ") + kImage + " 1"}, {kImage}},
      {"asked: Google Drive", true, false, TalvoClientConfigDownloadAsk, true, "Google Drive", "",
       {std::string("downloads auto ") + kImage + " 2"}, {kImage}},
      {"asked: this device", true, false, TalvoClientConfigDownloadAsk, true, "This Device",
       "Successfully save the image to Photos", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.image && !image) ServerImage();
    // Each row starts without the folder; remove_all also removes the plain file that the blocked
    // row puts in its place.
    std::filesystem::remove_all(m_dir.path() + "/Pictures");
    if (row.blockFolder) std::ofstream(m_dir.path() + "/Pictures") << "x";
    Config().downloadResponse = row.response;
    Config().supportDownloadToCloud = row.cloud;
    m_app->log.clear();
    frame->downloads.clear();
    SaveImage();
    if (row.alertButton) {
      auto alert = platform::ui::AlertDialog::Topmost();
      ASSERT_TRUE(alert);
      EXPECT_EQ(alert->Title(), "Download");
      EXPECT_EQ(alert->ButtonTitle(alert->CancelIndex()), "Cancel");
      EXPECT_TRUE(driver->TapAlertButton(row.alertButton));
    }
    if (!row.toast.empty()) EXPECT_TRUE(Toast(row.toast));
    Strings downloads;
    for (const auto& l : m_app->log)
      if (l.rfind("downloads auto", 0) == 0) downloads.push_back(l);
    EXPECT_EQ(downloads, row.log);
    EXPECT_EQ(frame->downloads, row.downloads);
    // Long enough for the toast to go, so the next row can't find this one's.
    driver->Advance(2.5);
    std::filesystem::remove_all(m_dir.path() + "/Pictures");
  }
  // A URL that is no download is refused for cloud storage.
  Press({40, 60});
  // The link opens the menu, but a data address gets no "Save Image" entry. The save is therefore
  // called directly, after the menu is dropped, and uses the address kept from this press.
  Answer({30, 50, 40, 20}, kLink, "data:image/png;base64,AAAA", kImageId);
  Lift();
  main->DropHighlightMenu();
  main->SaveImageToCloud(TalvoClientConfigDownloadToDropbox);
  auto alert = platform::ui::AlertDialog::Topmost();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Message(), "Cannot download to cloud storage");
}

// ---- Selection handles.

TEST_F(LongPressTest, HandlesAroundAPressStayInsideThePage) {
  struct Row {
    Point at;
    Point offset;  // content offset while pressing
    Point begin;
    Point end;
  };
  // The handles start 60 to the side and 30 up or down from the press, then are held inside the
  // page. (10, 10) would begin at (-50, -20), which becomes (0, 0), and ends at (70, 40). (995,
  // 1990) begins at (935, 1960) and would end at (1055, 2020), which becomes (999, 1970): 1 short
  // of the right edge and 30 short of the bottom. Its offset is the furthest scroll, 1000 - 320
  // and 2000 - 480.
  const Row rows[] = {
      {{10, 10}, {0, 0}, {0, 0}, {70, 40}},
      {{995, 1990}, {680, 1520}, {935, 1960}, {999, 1970}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at.x);
    main->SetContentOffset(row.offset);
    Press(row.at);
    Answer({row.at.x, row.at.y, 1, 1});
    driver->Advance(1.0);  // a second after the long press began
    ASSERT_TRUE(main->SelectionMarkerShowed());
    EXPECT_EQ(main->SelectionPositionBegin(), row.begin);
    EXPECT_EQ(main->SelectionPositionEnd(), row.end);
    // The positions are page points and the centres view points; they agree here because the zoom
    // is 1.
    EXPECT_EQ(main->SelectionMarkerBegin()->Center(), row.begin);
    EXPECT_EQ(main->SelectionMarkerEnd()->Center(), row.end);
    // The engine hears of the selection once the handles faded in.
    EXPECT_EQ(Calls("BeginSelection"), Strings{});
    driver->Advance(0.4);
    EXPECT_DOUBLE_EQ(main->SelectionMarkerEnd()->Alpha(), 1);
    Lift();
    auto text = [](Point p) { return std::to_string(int(p.x)) + "," + std::to_string(int(p.y)); };
    // The selection begins at the pressed point and is then set to the two handles; without that
    // first call the engine would have no starting point from the press.
    EXPECT_EQ(Calls("BeginSelection"), Strings{"BeginSelection " + text(row.at)});
    EXPECT_EQ(Calls("SetSelection"), Strings{"SetSelection " + text(row.begin) + " " + text(row.end)});
    page->calls.clear();
    // Hiding sends one collapsed selection and fades the handles out.
    main->HideSelectionMarker();
    EXPECT_EQ(Calls("SetSelection"), Strings{"SetSelection " + text(row.begin) + " " + text(row.begin)});
    // The handles are still there while they fade; they count as hidden only once the fade is
    // over.
    EXPECT_FALSE(main->SelectionMarkerEnd()->Hidden());
    driver->Advance(0.4);
    EXPECT_TRUE(main->SelectionMarkerEnd()->Hidden());
    main->HideSelectionMarker();
    // The record wasn't cleared after the first hide, so a size of 1 shows that hiding twice sends
    // nothing more.
    EXPECT_EQ(Calls("SetSelection").size(), 1u);
    page->calls.clear();
    Sent();
  }
}

TEST_F(LongPressTest, AHandleDraggedAtAnyZoomMovesTheSelectionAndShowsTheEditMenu) {
  // to is in view points and stored in page points, so stored is to divided by the zoom: (200,
  // 100) at zoom 2 is stored as (100, 50).
  struct Row {
    double zoom;
    int clientType;
    Point to;  // the view point the end handle is dragged to
    Point stored;
    Strings menu;
  };
  const Row rows[] = {
      {2, 0, {200, 100}, {100, 50}, {"Copy", "Search"}},
      {1, 0, {200, 100}, {200, 100}, {"Copy", "Search"}},
      {2, 104, {200, 100}, {100, 50}, {"Copy"}},  // keeps its items
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clientType);
    SCOPED_TRACE(row.zoom);
    Config().SetClientType(row.clientType);
    // An item set beforehand shows what the view does with the shared menu: client type 0 ends up
    // with "Search", type 104 without it, and "Define" is shown in neither case.
    platform::ui::EditMenu::Shared()->SetItems({{"Define", "define"}});
    main->SetZoomScale(row.zoom);
    // A zoom that was limited to another value would make all the numbers below wrong, so the row
    // stops here.
    ASSERT_DOUBLE_EQ(main->ZoomScale(), row.zoom);
    main->SetContentOffset({0, 0});
    Press({40, 40});
    Answer({40, 40, 1, 1});
    driver->Advance(1.0);
    Lift();
    ASSERT_TRUE(main->SelectionMarkerShowed());
    // The press at (40, 40) puts the end at page point (100, 70), so its centre is (200, 140) at
    // zoom 2 and (300, 210) at zoom 3. Zooming moves the centre and leaves the page position
    // alone.
    const Point end = main->SelectionPositionEnd();
    EXPECT_EQ(main->SelectionMarkerEnd()->Center(), (Point{end.x * row.zoom, end.y * row.zoom}));
    // The handles follow a zoom.
    main->SetZoomScale(row.zoom * 1.5);
    EXPECT_EQ(main->SelectionMarkerEnd()->Center(), (Point{end.x * row.zoom * 1.5, end.y * row.zoom * 1.5}));
    main->SetZoomScale(row.zoom);
    // Zooming can move the offset, so it is set back before the finger's points are worked out.
    main->SetContentOffset({0, 0});
    Sent();
    page->calls.clear();
    // The finger takes the end handle a little off its centre.
    const Point centre = main->SelectionMarkerEnd()->Center();
    // The finger lands 3 right of and 2 below the centre, and the move below ends with the same
    // distance from the target. The handle keeps that distance, so its centre lands exactly on the
    // target and doesn't jump to the finger.
    const int finger = driver->FingerDown(driver->ToDisplay(*main, {centre.x + 3, centre.y + 2}));
    EXPECT_EQ(main->SelectionDragMode(), 2);
    // Scrolling is off while a handle is held, so the page doesn't move under the drag; lifting
    // the finger turns it on again.
    EXPECT_FALSE(main->ScrollEnabled());
    driver->FingerMove(finger, driver->ToDisplay(*main, {row.to.x + 3, row.to.y + 2}));
    EXPECT_EQ(main->SelectionPositionEnd(), row.stored);
    EXPECT_EQ(main->SelectionMarkerEnd()->Center(), row.to);
    const Point begin = main->SelectionPositionBegin();
    // A drag may send several selections, so the last one is compared. It carries both ends in
    // page points, with the begin handle where it was.
    EXPECT_EQ(Calls("SetSelection").back(), "SetSelection " + std::to_string(int(begin.x)) + "," +
                                                std::to_string(int(begin.y)) + " " +
                                                std::to_string(int(row.stored.x)) + "," +
                                                std::to_string(int(row.stored.y)));
    driver->FingerUp(finger);
    EXPECT_TRUE(main->ScrollEnabled());
    auto menu = platform::ui::EditMenu::Shared();
    EXPECT_TRUE(menu->Visible());
    EXPECT_EQ(menu->ShownTitles(), row.menu);
    // No page input came of the drag, nor of the press that follows it.
    EXPECT_EQ(Sent(), Strings{});
    // The wait gives a late tap or press time to show up; Sent at the end of the row only throws
    // it away.
    driver->Advance(0.5);
    main->HideSelectionMarker();
    // The edit menu belongs to the selection and goes with the handles.
    EXPECT_FALSE(menu->Visible());
    driver->Advance(1.5);
    page->calls.clear();
    Sent();
  }
}

// ---- Pictures for the docs (written under TALVO_UI_ARTIFACTS when set).

TEST_F(LongPressTest, TheMenuOverTheFlashAndTheHandlesAsDrawn) {
  // Without the variable, or with an empty one, the test still draws and checks everything and
  // just writes no files.
  const char* dir = getenv("TALVO_UI_ARTIFACTS");
  // Lines of text on the page stand in for its drawing (the fake session
  // draws none), a link among them.
  main->SetBackground(platform::Color::White());
  const char* lines[] = {"Read the whole article", "", "Selecting text on a remote page:",
                         "a long press on a word shows two", "handles; drag either one to grow",
                         "the selection, then search it."};
  // The lines are 26 points apart from y = 40, so the first covers 40 to 64 and the fourth 118 to
  // 142. The press at (60, 50) falls on the first, drawn in blue as the link, and the one at (150,
  // 140) on the fourth. The labels are put into the content view, so they belong to the page and
  // not to the frame around it.
  for (size_t i = 0; i < std::size(lines); ++i) {
    auto label = platform::ui::Label::Create(platform::Rect(16, 40 + 26.0 * i, 290, 24));
    label->SetText(lines[i]);
    label->SetFont(platform::ui::SystemFont(17));
    label->SetTextColor(i == 0 ? platform::Color(0.1, 0.35, 0.8, 1) : platform::Color(0.1, 0.1, 0.1, 1));
    main->ContentView()->AddChild(label);
  }
  Press({60, 50});
  Answer({14, 40, 190, 24}, kLink, kImage, kImageId);
  driver->Advance(0.3);
  const std::string tree = testing_support::ui::DescribeViewTree();
  EXPECT_NE(tree.find("ZRBrowserMainFrameView"), std::string::npos);
  auto screen = platform::ui::Compositor::RenderScreen({});
  ASSERT_TRUE(screen);
  if (dir && *dir) EXPECT_TRUE(screen->WritePng(std::string(dir) + "/long-press-menu.png"));
  Lift();
  main->DropHighlightMenu();
  driver->Advance(1.5);
  Press({150, 140});
  Answer({16, 126, 290, 24});
  // Together with the 0.6 s of the press this passes the one-second fallback, so the handles are
  // up before the finger lifts.
  driver->Advance(1.5);
  Lift();
  ASSERT_TRUE(main->SelectionMarkerShowed());
  EXPECT_EQ(main->SelectionPositionBegin(), (Point{90, 110}));
  EXPECT_EQ(main->SelectionPositionEnd(), (Point{210, 170}));
  // The end handle dragged one line down: the edit menu over the selection.
  const int finger = driver->FingerDown(At({210, 170}));
  // 196 is 26 below 170, which is the distance between two lines.
  driver->FingerMove(finger, At({180, 196}));
  driver->FingerUp(finger);
  driver->Advance(0.3);
  EXPECT_EQ(platform::ui::EditMenu::Shared()->ShownTitles(), (Strings{"Copy", "Search"}));
  auto handles = platform::ui::Compositor::RenderScreen({});
  ASSERT_TRUE(handles);
  if (dir && *dir) EXPECT_TRUE(handles->WritePng(std::string(dir) + "/selection-handles.png"));
}

}  // namespace
}  // namespace talvo
