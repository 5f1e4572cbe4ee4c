// The page view: its creation both ways, every package kind from the server
// reaching the callback, every package the device sends, the popup-menu
// blob, the history list, the input acknowledgement, the caret and the
// delayed keyboard hide; all from hand-written bytes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/RepView.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fixtures/ViewTestSupport.h"

namespace quorvex {
namespace {

using namespace view_test;
using testing_support::FakeRepContext;
using Sent = FakeRepContext::Sent;

// Streams the value into blocks, copies them into one contiguous string and prints that as hex, so
// tests compare the exact wire bytes of a value rather than its in-memory form. AttributeHex uses
// it for attribute values, the input tests for serialized events.
std::string ValueHex(const PackValue& value) {
  BlockStream stream;
  stream << value;
  std::string bytes(stream.GetSize(), '\0');
  BlockStream::Iterator it = stream.GetIterator();
  // An empty stream has nothing to copy, so the read is skipped and the result is the hex of an
  // empty string.
  if (!bytes.empty()) it.GetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return Hex(bytes);
}

// The attributes of a message as "key=hex" lines (named keys by name).
std::map<std::string, std::string> AttributeHex(const RepObject::AttributeMap& attributes) {
  // Numeric keys become decimal text, so the object type under key -1 appears as "-1". Comparing
  // whole maps also catches attributes that were written but not expected.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : attributes) {
    out[key.IsNamed() ? key.GetName() : std::to_string(key.GetKey())] = ValueHex(value);
  }
  return out;
}

using ViewTest = ViewFixture;

// ---------------------------------------------------------------- creation

TEST_F(ViewTest, LocalViewSendsItsCreationAttributesAndReportsNothing) {
  // One set of creation settings with the attributes it must add. Since the full map is compared,
  // leaving a key out of extra asserts that it is not written.
  struct Case {
    const char* name;
    RepView::InitSettings settings;
    std::map<std::string, std::string> extra;  // beyond the always-written ones
  };
  RepView::InitSettings plain;
  plain.activated = true;
  plain.userAgentMode = 2;
  plain.pageId = 9;
  plain.auxMode = 7;  // outside 0 to 5: written as 0
  // Copied from plain, so both cases share the activation, user agent mode and page id that the
  // common expectations below check as keys 6, 7 and 11.
  RepView::InitSettings dialog = plain;
  dialog.auxMode = 4;
  dialog.auxId = 5;
  dialog.auxText = "aux";
  dialog.incognito = true;
  dialog.renderMode = 3;
  dialog.dialogInfo.useDialog = true;
  dialog.dialogInfo.width = 320;
  dialog.dialogInfo.heightInPortrait = 0.5f;
  // A boolean attribute takes five bytes: 02, then 1 or 0 in four bytes with the low byte first.
  // Flags inside packages are different, a single 01 or 00.
  const std::string kTrue = "02 01 00 00 00 ";
  const std::string kFalse = "02 00 00 00 00 ";
  // The plain case shows auxMode 7 arriving as 0 under key 13, and no auxiliary text or dialog
  // keys at all. In the dialog case the numbers 23, 24 and 26 to 29 are 03 followed by an
  // eight-byte double, low byte first: width 320 is 0x4074000000000000 and ends in 74 40, while
  // heightInPortrait 0.5 ends in E0 3F.
  const std::vector<Case> cases = {
      {"plain", plain, {{"13", I32(0)}, {"15", kFalse}, {"25", I32(0)}}},
      {"dialog",
       dialog,
       {{"13", I32(4)},
        {"15", kTrue},
        {"25", I32(3)},
        {"32", Str("aux")},
        {"12", I32(5)},
        {"10", kTrue},
        {"20", kTrue},
        {"21", kTrue},
        {"22", kTrue},
        {"23", "03 00 00 00 00 00 00 74 40 "},
        {"24", "03 00 00 00 00 00 00 00 00 "},
        {"26", "03 00 00 00 00 00 00 00 00 "},
        {"27", "03 00 00 00 00 00 00 00 00 "},
        {"28", "03 00 00 00 00 00 00 00 00 "},
        {"29", "03 00 00 00 00 00 00 E0 3F "},
        {"30", kFalse},
        {"31", kTrue}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = SentCount();
    SmartPointer<RepView> view = RepView::NewFromLocal(&m_viewCallback, m_context.get(), RxIntRect(1, 2, 300, 400),
                                                       "http://a/", c.settings);
    ASSERT_TRUE(view);
    std::map<std::string, std::string> expected = {
        {"-1", Str("view")},
        {"4", Rect(1, 2, 300, 400)},
        {"2", Str("http://a/")},
        {"6", kTrue},
        {"7", I32(2)},
        {"11", I32(9)},
    };
    // insert does not overwrite existing keys, so a key placed in both the common map and extra
    // would keep the common value. The two sets are disjoint here and must stay so.
    expected.insert(c.extra.begin(), c.extra.end());
    std::vector<Sent> sent = m_context->SentEvents();
    // Exactly one new event: all the attributes travel inside the creation message, with no
    // attribute message following it.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().kind, Sent::kCreate);
    EXPECT_EQ(AttributeHex(sent.back().attributes), expected);
    EXPECT_EQ(m_log.Count(), 0u);
    EXPECT_EQ(RepView::GetViewByObject(nullptr, view->GetRepObject()->GetObjectId()), view);
    EXPECT_EQ(view->IsDialogView(), c.settings.dialogInfo.useDialog);
    EXPECT_EQ(view->GetUrl(), "http://a/");
    // Deleting a view reports to the callback, so the log is cleared afterwards. Otherwise the
    // next case would fail its check that local creation reports nothing.
    view->Delete();
    m_log.Clear();
  }
}

// No package or attribute change is delivered after the view is made, so the calls found in the
// log must come from creation itself. The favicon list holds a text and the number 5, and is
// reported as [a;]: the element that is not text becomes an empty one and keeps its place.
TEST_F(ViewTest, RemoteViewReportsPresetAttributesBeforeItReturns) {
  SmartPointer<RepView> view = MakeRemoteView({{1, PackValue("Title")},
                                               {2, PackValue("http://x/")},
                                               {4, PackValue(RxIntRect(0, 0, 10, 20))},
                                               {3, PackValue(std::vector<PackValue>{PackValue("a"), PackValue(5)})}});
  ASSERT_TRUE(view);
  const std::vector<std::string> calls = m_log.Calls();
  // Looks for each call without fixing their order or excluding others.
  for (const char* call : {"OnSetTitle(Title)", "OnSetUrl(http://x/)", "OnSetWindowRect(0,0,10,20)",
                           "OnSetFaviconUrl([a;])", "OnSetPageID(7)"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
  EXPECT_EQ(view->GetTitle(), "Title");
  EXPECT_EQ(view->GetWindowRect(), RxIntRect(0, 0, 10, 20));
  // The viewport arrives by package kind 22 and not among these presets, so a new view still has
  // the default one.
  EXPECT_EQ(view->GetViewportInfo(), RepView::ViewportInfo());
  EXPECT_EQ(RepView::GetViewByObject(nullptr, kViewId), view);
}

TEST_F(ViewTest, RemoteViewOfAnotherTypeIsRefusedAndPageIdBelowOneIsNotWritten) {
  ASSERT_TRUE(m_context->Announce(601, PackValue("frame")));
  ASSERT_TRUE(m_context->Announce(602, PackValue(5)));
  // Object 601 has a type text other than "view" and 602 has a type that is not text; both must
  // yield a null view. The check on 601 also shows that a refused object does not get the page id
  // 3 written to it.
  EXPECT_FALSE(RepView::NewFromRemote(&m_viewCallback, m_context->FindObject(601), 3));
  EXPECT_FALSE(RepView::NewFromRemote(&m_viewCallback, m_context->FindObject(602), 3));
  EXPECT_FALSE(m_context->FindObject(601)->HasAttribute(RepView::kAttrPageId));
  for (int32_t pageId : {0, -1}) {
    // Gives each page id its own object: 0 uses 610 and -1 uses 611.
    const uint32_t id = 610 + static_cast<uint32_t>(-pageId);
    ASSERT_TRUE(m_context->Announce(id, PackValue("view")));
    SmartPointer<RepView> view = RepView::NewFromRemote(&m_viewCallback, m_context->FindObject(id), pageId);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->GetRepObject()->HasAttribute(RepView::kAttrPageId)) << pageId;
    view->Delete();
  }
}

// ---------------------------------------------------------------- server packages

TEST_F(ViewTest, EveryServerKindReachesTheCallbackDecoded) {
  ASSERT_TRUE(MakeRemoteView());
  const std::string kRect = Rect(1, 2, 3, 4);
  // fields holds the hex after the kind byte, and call is the single callback expected, with its
  // decoded arguments.
  struct Row {
    int kind;
    std::string fields;
    std::string call;
  };
  // Multi-byte numbers are low byte first, so 02 01 for kind 23 is 0x0102, or 258. The one-byte
  // steps of kinds 40 and 41 are signed: FF is -1 and FE is -2. Kind 9 carries a rectangle after
  // 01 but nothing after 00. Lists degrade quietly: a value that is not an array gives an empty
  // list, a refused file choice drops its paths, and a history of three texts keeps one pair and
  // drops the unpaired url.
  const std::vector<Row> rows = {
      {3, Str("hi"), "OnShowAlertDialog(hi)"},
      {4, Str("sure?"), "OnShowConfirmDialog(sure?)"},
      {5, Str("name") + Str("bob"), "OnShowPromptDialog(name|bob)"},
      {6, "01 " + Str("ok"), "OnSetJSResponse(1|ok)"},
      {7, kRect + Str("http://l/") + Str("second") + Str("http://i/") + I32(77),
       "OnShowHighlightInfo(1,2,3,4|http://l/|second|http://i/|77)"},
      {8, Str("http://n/") + "01 00 ", "OnNewNavigation(http://n/)"},
      {9, "01 " + kRect, "OnShowSoftInput(1,2,3,4)"},
      {9, "00 ", "OnHideSoftInput()"},
      {11, "", "OnClosePopupMenu()"},
      {12, Array(2, I32(1) + I32(3)), "OnSelectPopupMenu([1;3])"},
      {12, Str("x"), "OnSelectPopupMenu([])"},
      {13, Str("a") + Str("b") + Str("c") + Str("d"), "OnReportRenderingIssue(a|b|c|d)"},
      {14, Str("http://load/"), "OnLoadUrl(http://load/)"},
      {15, Point(5, 6) + Point(7, 8), "OnSetSelection(5,6|7,8)"},
      {16, Str("copy") + Str("arg"), "OnExecuteCommand(copy|arg)"},
      {17, I32(55), "OnUpdateProgress(55)"},
      {18, Str("needle") + "01 00 ", "OnFindInPage(needle|1|0)"},
      {19, "", "OnStopFindInPage()"},
      {20, "01 " + Str("image/*"), "OnShowFileChooserDialog(1|image/*)"},
      {21, "01 " + Array(2, Str("/a") + Str("/b")), "OnSetFileChooserResponse(1|[/a;/b])"},
      {21, "00 " + Array(1, Str("/a")), "OnSetFileChooserResponse(0|[])"},
      {22, LE(1.0f) + LE(0.5f) + LE(4.0f) + LE(320.0f) + LE(480.0f) + LE(6.0f) + LE(1.0f),
       "OnSetViewportInfo(1|0.5|4|320|480|6|1)"},
      {23, "02 01 ", "OnSetLoadingState(258)"},
      {24, Str("foo:bar"), "OnLoadUnknownScheme(foo:bar)"},
      {25, Str("e1") + Str("e2"), "OnExecuteExtension(e1|e2)"},
      {26, "", "OnFileUploadConfirmed()"},
      {27, Str("saved") + Str("top"), "OnShowActionMessage(saved|top)"},
      {29, "01 ", "OnAskSaveLogin(1)"},
      {30, "02 ", "OnSaveLoginResult(2)"},
      {32, "01 00 " + Array(4, Str("u1") + Str("t1") + Str("u2") + Str("t2")),
       "OnUpdateNavigationHistory([u1=t1;u2=t2]|1)"},
      {32, "00 00 " + Array(3, Str("u1") + Str("t1") + Str("u2")), "OnUpdateNavigationHistory([u1=t1]|0)"},
      {33, "", "OnStartUpload()"},
      {34, "", "OnCancelUploadFileChooser()"},
      {35, "", "OnUploadDone()"},
      {36, "", "OnPrintPage()"},
      {37, Str("leave?"), "OnShowBeforeUnloadDialog(leave?)"},
      {38, Str("http://b/") + Str("http://p/"), "OnUrlBlocked(http://b/|http://p/)"},
      {39, "", "OnReload()"},
      {40, "FF ", "OnGoBackOrForward(-1)"},
      {41, "FE ", "OnNavigateToIndex(-2)"},
      {42, kRect + Str("main") + Str("more"), "OnShowValidationMessage(1,2,3,4|main|more)"},
      {43, "", "OnHideValidationMessage()"},
      {44, Str("bad cert"), "OnCertificateError(bad cert)"},
      {45, "", "OnIgnoreCertificateError()"},
      {46, "", "OnEnterFullscreen()"},
      {47, "", "OnExitFullscreen()"},
      {48, Str("http://u/") + Str("f.txt") + LE<int32_t>(1234), "OnNotifyUploadInfo(http://u/|f.txt|1234)"},
      {50, "", "OnShowRepostFormDialog()"},
      {52, "", "OnPreventScrollInThisTouch()"},
      {53, LE<uint32_t>(0xDEADBEEF), "OnInputEventAck(3735928559)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    m_log.Clear();
    Deliver(kViewId, Kind(row.kind) + row.fields);
    // The log is cleared for every row, so comparing with a one-element list proves that the
    // package caused this call and no other.
    EXPECT_EQ(m_log.Calls(), std::vector<std::string>{row.call});
  }
  // These values outlive their callbacks in the view. The url is the one from kind 14, which is
  // delivered after kind 8 and replaces the url that kind 8 stored, so this check depends on the
  // row order.
  EXPECT_EQ(m_view->GetLoadingState(), 258u);
  EXPECT_EQ(m_view->GetViewportInfo().maximumScale, 4.0f);
  EXPECT_EQ(m_view->GetUrl(), "http://load/");
}

// After a navigation the view's own url and attribute 2 differ on purpose: GetUrl gives the new
// address while the attribute keeps the old one. Nothing is sent back to the server and OnSetUrl
// is not called.
TEST_F(ViewTest, NewNavigationStoresTheUrlWithoutWritingIt) {
  ASSERT_TRUE(MakeRemoteView({{2, PackValue("http://old/")}}));
  const size_t before = SentCount();
  Deliver(kViewId, Kind(8) + Str("http://new/") + "00 00 ");
  EXPECT_EQ(m_view->GetUrl(), "http://new/");
  EXPECT_EQ(m_view->GetRepObject()->GetAttribute(RepView::kAttrUrl), PackValue("http://old/"));
  EXPECT_EQ(SentCount(), before);
  EXPECT_EQ(m_log.CountOf("OnSetUrl(http://new/)"), 0u);
}

TEST_F(ViewTest, UnlistedKindsAndCutShortPackagesChangeNothing) {
  ASSERT_TRUE(MakeRemoteView());
  m_log.Clear();
  // Captures the program's log lines, unlike m_log, which records callback calls. Unlisted kinds
  // must leave both empty; cut-short packages must leave a line here and no call there.
  testing_support::LogCapture log;
  // Unlisted kinds, silently.
  for (const std::string& bytes : {Kind(28), Kind(51), Kind(54), Kind(-3), Kind(127)}) Deliver(kViewId, bytes);
  EXPECT_TRUE(log.Lines().empty());
  // Cut short: kinds 1 and 2 without their id, a prompt without its second
  // text, a viewport of six floats, a history list without its index bytes.
  const std::vector<std::string> truncated = {
      Kind(1) + "05 00 ",
      Kind(2) + "05 00 00 ",
      Kind(5) + Str("only"),
      Kind(22) + LE(1.0f) + LE(1.0f) + LE(1.0f) + LE(1.0f) + LE(1.0f) + LE(1.0f),
      Kind(32) + "01 ",
      Kind(10) + Blob(3, "01 02 03 "),
  };
  // In the kind 10 package the blob is complete but the bounds rectangle after it is missing,
  // which makes the package truncated. A malformed blob followed by its bounds is a different case
  // and is still reported, as the popup menu test shows.
  for (const std::string& bytes : truncated) Deliver(kViewId, bytes);
  EXPECT_EQ(m_log.Count(), 0u);
  // Six of the seven floats were readable, yet none reached the stored viewport: the record
  // changes as a whole or not at all.
  EXPECT_EQ(m_view->GetViewportInfo(), RepView::ViewportInfo());
  size_t dropped = 0;
  for (const std::string& line : log.Lines()) dropped += line.find("RepView dropped a truncated package") != std::string::npos;
  // One log line per dropped package, six in total.
  EXPECT_EQ(dropped, truncated.size());
}

TEST_F(ViewTest, MainFrameIdPackageWritesAttributeZeroLocally) {
  ASSERT_TRUE(MakeRemoteView());
  Deliver(kViewId, Kind(31) + LE<uint32_t>(777));
  // The id is read from the package as an unsigned 32-bit number but is stored as an ordinary
  // integer value, which is what GetMainFrame later resolves to a frame.
  EXPECT_EQ(m_view->GetRepObject()->GetAttribute(RepView::kAttrMainFrame), PackValue(777));
  // The frame does not exist yet: nothing is cached; once it does it is found.
  EXPECT_FALSE(m_view->GetMainFrame());
  SmartPointer<RepFrame> frame = MakeFrame(777, 0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(m_view->GetMainFrame(), frame);
  // A later attribute 0 does not replace a cached main frame.
  ASSERT_TRUE(MakeFrame(778, 0));
  ASSERT_TRUE(m_context->SetRemoteAttribute(kViewId, RepView::kAttrMainFrame, PackValue(778)));
  EXPECT_EQ(m_view->GetMainFrame(), frame);
}

// ---------------------------------------------------------------- popup menu blob

TEST_F(ViewTest, PopupMenuBlobIsReadWithinItsPayload) {
  ASSERT_TRUE(MakeRemoteView());
  // Height 20, selected 1, multiple, two items.
  const std::string header = LE<int32_t>(20) + LE<int32_t>(1) + "01 " + LE<uint16_t>(2);
  // An item is a nine-byte head and then its label: one byte, a four-byte number, two flag bytes
  // and a two-byte label length. With "One" this item takes 12 bytes; the next one has an empty
  // label and takes 9. The header before them takes 4 + 4 + 1 + 2 = 11.
  const std::string item1 = "01 " + LE<uint32_t>(9) + "01 00 " + LE<uint16_t>(3) + Hex("One");
  const std::string item2 = "02 " + LE<uint32_t>(10) + "00 01 " + LE<uint16_t>(0);
  const std::string bounds = Rect(5, 6, 7, 8);
  // What a refused blob yields: a default menu, still reported with its bounds. The rectangle
  // follows the blob in the package, so it can be read whatever the blob contains.
  const std::string empty = "OnShowPopupMenu(0|0|0||5,6,7,8)";
  struct Row {
    const char* name;
    std::string value;
    std::string call;
  };
  // The first number given to Blob is the payload length, and reading must stop there even though
  // the bounds bytes follow. "count past the items" announces two items in 23 bytes that hold one,
  // "label past the end" claims five label bytes where two remain, and "item head cut" leaves four
  // of the nine head bytes.
  const std::vector<Row> rows = {
      {"whole", Blob(11 + 12 + 9, header + item1 + item2), "OnShowPopupMenu(20|1|1|{1,9,1,0,One}{2,10,0,1,}|5,6,7,8)"},
      {"trailing bytes ignored", Blob(11 + 12 + 9 + 2, header + item1 + item2 + "AA BB "),
       "OnShowPopupMenu(20|1|1|{1,9,1,0,One}{2,10,0,1,}|5,6,7,8)"},
      {"shorter than 8", Blob(7, "01 02 03 04 05 06 07 "), empty},
      {"header cut at 9", Blob(9, LE<int32_t>(20) + LE<int32_t>(1) + "01 "), empty},
      {"count past the items", Blob(11 + 12, header + item1), empty},
      {"label past the end",
       Blob(11 + 9 + 2, LE<int32_t>(20) + LE<int32_t>(1) + "01 " + LE<uint16_t>(1) + "01 " + LE<uint32_t>(9) +
                            "01 00 " + LE<uint16_t>(5) + "4F 6E "),
       empty},
      {"item head cut", Blob(11 + 12 + 4, header + item1 + "02 00 00 00 "), empty},
      {"not a blob", Str("menu"), empty},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Deliver(kViewId, Kind(10) + row.value + bounds);
    EXPECT_EQ(m_log.Calls(), std::vector<std::string>{row.call});
  }
}

// Calls the parser directly on a record that already has contents, which the package tests cannot
// do because they see just the reported menu.
TEST(WebPopupMenuInfoTest, RefusedPayloadLeavesTheRecordUntouched) {
  WebPopupMenuInfo menu;
  menu.itemHeight = 3;
  menu.items.push_back(WebMenuItemInfo{1, 2, true, false, "keep"});
  const WebPopupMenuInfo before = menu;
  // A count of 65535 items in a 20-byte payload.
  const std::vector<uint8_t> bytes = testing_support::HexBytes(LE<int32_t>(1) + LE<int32_t>(2) + "00 FF FF " +
                                                               "00 00 00 00 00 00 00 00 00 ");
  EXPECT_FALSE(menu.DeserializePackData(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(menu, before);
  EXPECT_FALSE(menu.DeserializePackData(nullptr, 0));
  EXPECT_EQ(menu, before);
}

// ---------------------------------------------------------------- history

TEST_F(ViewTest, RestoreHistoryWritesTheCurrentItemOnlyWhenItExists) {
  // One history index with the title and url expected once the package has been handled.
  struct Case {
    int16_t index;
    std::string title;  // expected afterwards
    std::string url;
  };
  const std::string list = Array(6, Str("u0") + Str("t0") + Str("u1") + Str("t1") + Str("u2") + Str("t2"));
  // The list has three entries, so -1 lies before the first and 3 is one past the last; both leave
  // the old title and url. Index 1 picks the second pair, u1 and t1.
  const std::vector<Case> cases = {{-1, "old", "http://old/"}, {3, "old", "http://old/"}, {1, "t1", "u1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(MakeRemoteView({{1, PackValue("old")}, {2, PackValue("http://old/")}}));
    m_log.Clear();
    const size_t before = SentCount();
    Deliver(kViewId, Kind(49) + LE<int16_t>(c.index) + list);
    // The callback gets the full list and the index as received, even when the index matches no
    // entry.
    EXPECT_EQ(m_log.Calls(),
              std::vector<std::string>{"OnRestoreNavigationHistory([u0=t0;u1=t1;u2=t2]|" + std::to_string(c.index) + ")"});
    EXPECT_EQ(m_view->GetTitle(), c.title);
    EXPECT_EQ(m_view->GetRepObject()->GetAttribute(RepView::kAttrTitle), PackValue(c.title));
    EXPECT_EQ(m_view->GetRepObject()->GetAttribute(RepView::kAttrUrl), PackValue(c.url));
    // Selecting an existing entry writes the title and url attributes, which are sent to the
    // server. Other indexes send nothing.
    EXPECT_EQ(SentCount() > before, c.index == 1);
    // The next case creates a view under the same id, so this one has to be deleted first.
    m_view->Delete();
    m_view = nullptr;
  }
}

// ---------------------------------------------------------------- device packages

TEST_F(ViewTest, EverySenderWritesItsPackage) {
  RepView::InitSettings settings;
  SmartPointer<RepView> view =
      RepView::NewFromLocal(&m_viewCallback, m_context.get(), RxIntRect(), "http://a/", settings);
  ASSERT_TRUE(view);
  m_view = view;
  // bytes is the whole expected package, starting with the kind byte in hex: 0x31 is kind 49, for
  // instance.
  struct Row {
    const char* name;
    std::function<void()> send;
    std::string bytes;
    unsigned int priority;
  };
  // All rows use one view, so order matters: StopFindInPage sends its package because FindInPage
  // ran just before it. File chooser responses go at priority 24 and the rest at 16, and a
  // cancelled response sends an empty list even when given a path. Steps and indexes take one
  // byte, so -1 is FF and 258 goes out as 02; the upload size 300 takes four, 2C 01 00 00.
  const std::vector<Row> rows = {
      {"SetJSResponse", [&] { view->SetJSResponse(true, "ok"); }, "06 01 " + Str("ok"), 16},
      {"ClosePopupMenu", [&] { view->ClosePopupMenu(); }, "0B ", 16},
      {"SelectPopupMenu", [&] { view->SelectPopupMenu({1, -1}); }, "0C " + Array(2, I32(1) + I32(-1)), 16},
      {"LoadUrl", [&] { view->LoadUrl("http://b/"); }, "0E " + Str("http://b/"), 16},
      {"SetSelection", [&] { view->SetSelection(RxIntPoint(1, 2), RxIntPoint(3, 4)); },
       "0F " + Point(1, 2) + Point(3, 4), 16},
      {"ExecuteCommand", [&] { view->ExecuteCommand("paste", ""); }, "10 " + Str("paste") + Str(""), 16},
      {"FindInPage", [&] { view->FindInPage("x", true, false); }, "12 " + Str("x") + "01 00 ", 16},
      {"StopFindInPage", [&] { view->StopFindInPage(); }, "13 ", 16},
      {"SetFileChooserResponse ok", [&] { view->SetFileChooserResponse(true, {"/p"}); },
       "15 01 " + Array(1, Str("/p")), 24},
      {"SetFileChooserResponse cancel", [&] { view->SetFileChooserResponse(false, {"/p"}); },
       "15 00 " + Array(0, ""), 24},
      {"ExecuteExtension", [&] { view->ExecuteExtension("a", "b"); }, "19 " + Str("a") + Str("b"), 16},
      {"NotifySaveLoginResult", [&] { view->NotifySaveLoginResult(RepView::kSaveLoginNever); }, "1E 02 ", 16},
      {"CancelUploadFileChooser", [&] { view->CancelUploadFileChooser(); }, "22 ", 16},
      {"Reload", [&] { view->Reload(); }, "27 ", 16},
      {"GoBackOrForward", [&] { view->GoBackOrForward(-1); }, "28 FF ", 16},
      {"NavigateToIndex", [&] { view->NavigateToIndex(258); }, "29 02 ", 16},
      {"IgnoreCertificateError", [&] { view->IgnoreCertificateError(); }, "2D ", 16},
      {"EnterFullscreen", [&] { view->EnterFullscreen(); }, "2E ", 16},
      {"ExitFullscreen", [&] { view->ExitFullscreen(); }, "2F ", 16},
      {"NotifyUploadInfo", [&] { view->NotifyUploadInfo("http://u/", "n", 300); },
       "30 " + Str("http://u/") + Str("n") + "2C 01 00 00 ", 16},
      {"RestoreNavigationHistory", [&] { view->RestoreNavigationHistory({{"u", "t"}, {"v", "s"}}, 1); },
       "31 01 00 " + Array(4, Str("u") + Str("t") + Str("v") + Str("s")), 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = SentCount();
    row.send();
    std::vector<Sent> sent = m_context->SentEvents();
    std::vector<Sent> packages;
    for (size_t i = before; i < sent.size(); ++i) {
      // A sender may also write an attribute, as LoadUrl does, so events of other kinds are
      // filtered out before counting the packages.
      if (sent[i].kind == Sent::kPackage) packages.push_back(sent[i]);
    }
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(Hex(packages[0].bytes), row.bytes);
    EXPECT_EQ(packages[0].priority, row.priority);
  }
  // LoadUrl wrote attribute 2 first.
  EXPECT_EQ(view->GetRepObject()->GetAttribute(RepView::kAttrUrl), PackValue("http://b/"));
  // A second stop without a find sends nothing.
  const size_t before = SentCount();
  view->StopFindInPage();
  EXPECT_EQ(SentCount(), before);
  // Requests made by the device are not echoed to its own callback.
  EXPECT_EQ(m_log.Count(), 0u);
}

TEST_F(ViewTest, InputEventGoesAtPriorityZeroOnlyForTheTapPreview) {
  SmartPointer<RepView> view =
      RepView::NewFromLocal(&m_viewCallback, m_context.get(), RxIntRect(), "", RepView::InitSettings());
  ASSERT_TRUE(view);
  m_view = view;
  for (auto [type, priority] : {std::pair{BrowserInputEvent::kTapPreview, 0u}, std::pair{BrowserInputEvent::kClick, 16u}}) {
    BrowserInputEvent event(type, 3, 4, 5, 6, 0);
    const size_t before = SentCount();
    view->InputEvent(event);
    std::vector<Sent> sent = m_context->SentEvents();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().priority, priority);
    // The expected bytes are built from the very event that was sent, so its id matches whatever
    // value it has. The leading 00 is the package kind.
    EXPECT_EQ(Hex(sent.back().bytes), "00 " + ValueHex(PackValue(event)));
  }
}

TEST_F(ViewTest, AttributeSettersWriteOnlyChanges) {
  SmartPointer<RepView> view = RepView::NewFromLocal(&m_viewCallback, m_context.get(), RxIntRect(1, 1, 1, 1),
                                                     "http://a/", RepView::InitSettings());
  ASSERT_TRUE(view);
  m_view = view;
  const size_t before = SentCount();
  // The url and rectangle repeat the creation values, and false is the activation a view gets from
  // default settings, so none of the three counts as a change.
  view->SetUrl("http://a/");
  view->SetWindowRect(RxIntRect(1, 1, 1, 1));
  view->SetActivation(false);
  EXPECT_EQ(SentCount(), before);
  view->SetTitle("T");
  view->SetTitle("T");
  // The first SetTitle is a change and is sent; the second finds the same text and is not.
  EXPECT_EQ(SentCount(), before + 1);
  EXPECT_TRUE(view->IsAllowJSDialog());
  view->SetDisallowJSDialog(true);
  EXPECT_FALSE(view->IsAllowJSDialog());
  view->SetFeature("PopupBlocker", true);
  EXPECT_EQ(view->GetRepObject()->GetAttribute("Feature:PopupBlocker"), PackValue(true));
  view->SetZoomFactor(1.5f);
  // The float is stored as a double. 1.5 is exact in both, so equality holds; a factor such as 1.1
  // would not compare equal to its double literal.
  EXPECT_EQ(view->GetRepObject()->GetAttribute(RepView::kAttrZoomFactor), PackValue(1.5));
}

// ---------------------------------------------------------------- input acknowledgement

TEST_F(ViewTest, AcknowledgedInputIsReportedOnceAndAcknowledgedEachTime) {
  ASSERT_TRUE(MakeRemoteView());
  m_log.Clear();
  // The modifier bit asks for an acknowledgement, and the same serialized event, id included, is
  // then delivered twice. The repeat is not reported again but is still acknowledged, so the
  // sender gets its answer even for a duplicate. 35 in hex is kind 53, followed by the id.
  BrowserInputEvent event(BrowserInputEvent::kMouseDown, 10, 20, 30, 40, BrowserInputEvent::kAcknowledgeModifier);
  const uint32_t id = event.GetId();
  const std::string package = "00 " + ValueHex(PackValue(event));
  const size_t before = SentCount();
  Deliver(kViewId, package);
  Deliver(kViewId, package);
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"OnInputEvent(4|10|20)"});
  EXPECT_EQ(SentPackages(before), (std::vector<std::string>{"35 " + LE(id), "35 " + LE(id)}));
  // Without the bit: reported, not acknowledged; a non-blob: neither.
  BrowserInputEvent plain(BrowserInputEvent::kMouseUp, 1, 2, 3, 4, 0);
  const size_t after = SentCount();
  Deliver(kViewId, "00 " + ValueHex(PackValue(plain)));
  Deliver(kViewId, "00 " + Str("x"));
  EXPECT_EQ(m_log.Last(), "OnInputEvent(6|1|2)");
  EXPECT_EQ(SentCount(), after);
}

// ---------------------------------------------------------------- caret and keyboard

class CaretTest : public ViewFixture {
 protected:
  // Creating the view and frames reports to the callback, so the log is cleared last and the tests
  // can compare the full list of calls from an empty start.
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(MakeRemoteView());
    m_a = MakeFrame(801, 0);
    m_b = MakeFrame(802, 801);
    ASSERT_TRUE(m_a && m_b);
    m_log.Clear();
  }
  // Show builds kind 1, a frame id and the caret rectangle, and Hide builds kind 2 with the id
  // alone. Varying x tells the reported carets apart.
  static std::string Show(uint32_t frame, int x) { return Kind(1) + LE(frame) + Rect(x, 0, 2, 10); }
  static std::string Hide(uint32_t frame) { return Kind(2) + LE(frame); }
  // Two round trips: a delayed closure already due runs at the start of
  // the loop pass that follows the first.
  void SettleSocketThread() {
    ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
    ASSERT_TRUE(m_context->RunOnSocketThread([] {}));
  }
  // Reads the flag on the socket thread, where packages and the delayed hide are handled, and
  // waits for the answer, so the local variable is set before it is returned.
  bool HidePending() {
    bool pending = false;
    EXPECT_TRUE(m_context->RunOnSocketThread([&] { pending = m_view->IsKeyboardHidePending(); }));
    return pending;
  }

  // Time moves only through AdvanceMillis, so the three-second keyboard delay is tested without
  // real waiting. As a member it exists before SetUp creates the view.
  testing_support::FakeClock m_clock;
  SmartPointer<RepFrame> m_a;
  SmartPointer<RepFrame> m_b;
};

// Showing the caret in 802 first hides it in 801, so one frame at most has it. The later hide for
// 801 names a frame that no longer holds the caret and is ignored: it adds no call and starts no
// delayed keyboard hide.
TEST_F(CaretTest, ShowCaretMovesFromOneFrameToTheOther) {
  Deliver(kViewId, Show(801, 1));
  Deliver(kViewId, Show(802, 2));
  Deliver(kViewId, Hide(801));
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnShowCaret(801|1,0,2,10)", "OnHideCaret(801)",
                                                    "OnShowCaret(802|2,0,2,10)"}));
  EXPECT_TRUE(m_b->IsCaretVisible());
  EXPECT_FALSE(m_a->IsCaretVisible());
  EXPECT_FALSE(HidePending());
  // A frame of no view, or none at all: ignored.
  Deliver(kViewId, Show(999, 3));
  EXPECT_EQ(m_log.Count(), 3u);
}

TEST_F(CaretTest, CaretBackWithinTheDelayKeepsTheKeyboard) {
  // The keyboard has to be shown first, because a delayed hide reports nothing for a keyboard that
  // is not up.
  Deliver(kViewId, Kind(9) + "01 " + Rect(0, 0, 1, 1));
  Deliver(kViewId, Show(801, 1));
  Deliver(kViewId, Hide(801));
  EXPECT_TRUE(HidePending());
  // One millisecond short of the 3000 ms delay, so the hide is still pending when the caret
  // returns and cancels it. The 5000 ms step below then goes well past the original deadline.
  m_clock.AdvanceMillis(2999);
  Deliver(kViewId, Show(801, 1));
  EXPECT_FALSE(HidePending());
  m_clock.AdvanceMillis(5000);
  // Hide again and let it run: the one keyboard hide comes after this
  // second hide-caret, so the first one never ran.
  Deliver(kViewId, Hide(801));
  m_clock.AdvanceMillis(3000);
  ASSERT_TRUE(m_log.WaitForCall("OnHideSoftInput()"));
  const std::vector<std::string> calls = m_log.Calls();
  ASSERT_GE(calls.size(), 2u);
  // The keyboard hide is the last call, directly preceded by the second hide-caret.
  EXPECT_EQ(calls[calls.size() - 2], "OnHideCaret(801)");
  EXPECT_EQ(m_log.CountOf("OnHideSoftInput()"), 1u);
}

TEST_F(CaretTest, DelayedHideReportsOnlyAShownKeyboard) {
  // Keyboard not shown: the hide runs and reports nothing.
  Deliver(kViewId, Show(801, 1));
  Deliver(kViewId, Hide(801));
  m_clock.AdvanceMillis(3000);
  // This hide makes no callback to wait for, so the test lets the socket thread settle and then
  // checks that the closure has run and is not merely late.
  SettleSocketThread();
  ASSERT_FALSE(HidePending());
  // Then shown: the next hide reports once.
  Deliver(kViewId, Kind(9) + "01 " + Rect(0, 0, 1, 1));
  Deliver(kViewId, Show(801, 1));
  Deliver(kViewId, Hide(801));
  m_clock.AdvanceMillis(3000);
  ASSERT_TRUE(m_log.WaitForCall("OnHideSoftInput()"));
  EXPECT_EQ(m_log.CountOf("OnHideSoftInput()"), 1u);
  // The soft-input show also re-showed the caret frame's caret.
  EXPECT_EQ(m_log.CountOf("OnShowSoftInput(0,0,1,1)"), 1u);
}

// ---------------------------------------------------------------- deletion

TEST_F(ViewTest, DeleteRunsOnceAndDeletesTheMainFrame) {
  // Attribute 0 names object 900 as the main frame before that frame exists; the view finds it
  // when it is deleted.
  ASSERT_TRUE(MakeRemoteView({{0, PackValue(900)}}));
  SmartPointer<RepFrame> main = MakeFrame(900, 0);
  ASSERT_TRUE(main);
  m_log.Clear();
  m_view->Delete();
  m_view->Delete();
  // The main frame goes first, while its view is still there to report about, and the second
  // Delete adds no calls.
  EXPECT_EQ(m_log.Calls(), (std::vector<std::string>{"OnDeleteFrame(900)", "OnDeleteView()"}));
  EXPECT_FALSE(RepView::GetViewByObject(nullptr, kViewId));
  EXPECT_TRUE(main->IsDeleted());
  EXPECT_TRUE(m_view->GetRepObject()->IsDeleted());
  // A deleted view's senders hand packages to a deleted object.
  const size_t before = SentCount();
  m_view->Reload();
  EXPECT_EQ(SentCount(), before);
}

// A deletion that starts on the server ends in the same state as a local Delete: one report, the
// view marked deleted and no longer found by its object id. This view has no main frame, so no
// frame deletion is reported.
TEST_F(ViewTest, ServerDeletionDeletesTheView) {
  ASSERT_TRUE(MakeRemoteView());
  m_log.Clear();
  ASSERT_TRUE(m_context->DeleteRemote(kViewId));
  EXPECT_EQ(m_log.Calls(), std::vector<std::string>{"OnDeleteView()"});
  EXPECT_TRUE(m_view->IsDeleted());
  EXPECT_FALSE(RepView::GetViewByObject(nullptr, kViewId));
}

}  // namespace
}  // namespace quorvex
