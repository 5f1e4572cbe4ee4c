/*
 * Turns what a page view and its frames do into lines of text that tests compare. A test joins the
 * hex helpers into a package, ViewFixture hands it through the fake context to a view or frame,
 * and the callbacks that follow reach ViewRecorder or FrameRecorder, which format their arguments
 * with the stream operators here and append to one shared CallLog. Traffic the other way is read
 * back as hex with SentPackages. A test makes the view first and its frames after it; teardown
 * goes the opposite way, frames, view, context, then the main loop.
 */
#pragma once

// Shared by the page view and frame tests: callbacks that write every call
// down as one line, hand-written wire fragments, and a fake session playing
// the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "platform/foundation/RunLoop.h"
#include "testing/Hex.h"
#include "testing/fakes/FakeRepContext.h"
#include "testing/process/ThreadTestSupport.h"

namespace quorvex {
namespace view_test {

// Commas separate the fields inside one value, while CallLog puts bars between arguments, so a
// rect stays readable as a single argument: "1,2,30,40".
inline std::ostream& operator<<(std::ostream& out, const RxIntRect& r) {
  return out << r.x << "," << r.y << "," << r.width << "," << r.height;
}
inline std::ostream& operator<<(std::ostream& out, const RxIntPoint& p) { return out << p.x << "," << p.y; }
inline std::ostream& operator<<(std::ostream& out, const RxIntSize& s) { return out << s.width << "x" << s.height; }
inline std::ostream& operator<<(std::ostream& out, const RxFloatRect& r) {
  return out << r.x << "," << r.y << "," << r.width << "," << r.height;
}
// The vector operators must stay above CallLog. Its Add is a template, and argument-dependent
// lookup for a vector of strings searches only std, so an operator declared later would not be
// found. {"a","b"} gives "[a;b]"; an empty list and a list holding one empty string both give
// "[]".
inline std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& texts) {
  out << "[";
  for (size_t i = 0; i < texts.size(); ++i) out << (i ? ";" : "") << texts[i];
  return out << "]";
}
// Elements are streamed as numbers, so {1,-2} gives "[1;-2]".
inline std::ostream& operator<<(std::ostream& out, const std::vector<int16_t>& values) {
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? ";" : "") << values[i];
  return out << "]";
}
// Each entry is url=title, so two entries read "[u1=t1;u2=t2]". Nothing is escaped, so a title
// containing ";" or "=" blends into the separators.
inline std::ostream& operator<<(std::ostream& out, const std::vector<NavigationItem>& items) {
  out << "[";
  for (size_t i = 0; i < items.size(); ++i) out << (i ? ";" : "") << items[i].url << "=" << items[i].title;
  return out << "]";
}

// Every call as "Name(arg|arg|...)", from any thread.
class CallLog {
 public:
  // Formats on the calling thread into a local stream and hands over only the finished line, so
  // lines from different threads do not mix. Add("OnSetFrameRect", 501, rect) with the rect
  // 1,2,30,40 gives "OnSetFrameRect(501|1,2,30,40)"; no arguments gives "OnReload()".
  template <class... Args>
  void Add(const char* name, const Args&... args) {
    std::ostringstream out;
    out << name << "(";
    // Zero only for the first argument, which therefore gets no bar before it; the comma fold runs
    // left to right, so the arguments keep their order.
    int index = 0;
    ((out << (index++ ? "|" : "") << args), ...);
    out << ")";
    m_log.Add(out.str());
  }
  std::vector<std::string> Calls() const { return m_log.Entries(); }
  // Works on its own copy of the list and returns an empty string when nothing was logged, since
  // back() on an empty vector is undefined.
  std::string Last() const {
    std::vector<std::string> calls = Calls();
    return calls.empty() ? std::string() : calls.back();
  }
  void Clear() { m_log.Clear(); }
  size_t Count() const { return m_log.Count(); }
  // Compares whole lines, at whatever position in the list, so a call logged before the wait also
  // satisfies it. Use Clear first when waiting for a repeat of the same line.
  bool WaitForCall(const std::string& call) {
    return m_log.WaitUntil([&](const std::vector<std::string>& calls) {
      for (const std::string& c : calls) {
        if (c == call) return true;
      }
      return false;
    });
  }
  // Each exact match adds 1, since the comparison is evaluated before the += and converts to 0 or
  // 1.
  size_t CountOf(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : Calls()) n += c == call;
    return n;
  }

 private:
  testing_support::WaitableLog<std::string> m_log;
};

// A frame callback naming each frame by its object id.
class FrameRecorder : public RepFrameCallback {
 public:
  // Keeps a reference, so the log must outlive the recorder and every frame that still reports to
  // it.
  explicit FrameRecorder(CallLog& log) : m_log(log) {}
  // A null frame is logged as 0 instead of being dereferenced.
  static uint32_t Id(const Frame& frame) { return frame ? frame->GetObjectId() : 0; }

  void OnCreateFrame(const Frame& f) override { m_log.Add("OnCreateFrame", Id(f)); }
  void OnDeleteFrame(const Frame& f) override { m_log.Add("OnDeleteFrame", Id(f)); }
  void OnFlushContent(const Frame& f) override { m_log.Add("OnFlushContent", Id(f)); }
  void OnSetFrameRect(const Frame& f, const RxIntRect& r) override { m_log.Add("OnSetFrameRect", Id(f), r); }
  void OnSetContentSize(const Frame& f, const RxIntSize& s) override { m_log.Add("OnSetContentSize", Id(f), s); }
  void OnSetZIndex(const Frame& f, int z) override { m_log.Add("OnSetZIndex", Id(f), z); }
  void OnSetClientViewport(const Frame& f, const RxIntRect& r) override {
    m_log.Add("OnSetClientViewport", Id(f), r);
  }
  void OnSetBothViewport(const Frame& f, const RxIntRect& r, const RxIntPoint& p) override {
    m_log.Add("OnSetBothViewport", Id(f), r, p);
  }
  void OnSetServerViewportOrigin(const Frame& f, const RxIntPoint& p) override {
    m_log.Add("OnSetServerViewportOrigin", Id(f), p);
  }
  void OnSetServerViewportRect(const Frame& f, const RxIntRect& r) override {
    m_log.Add("OnSetServerViewportRect", Id(f), r);
  }
  void OnSetClipRect(const Frame& f, const RxFloatRect& r) override { m_log.Add("OnSetClipRect", Id(f), r); }
  // Floats use the stream's default format: 1.5 is logged as "1.5" but 1.0 as "1", and expected
  // lines must be written the same way.
  void OnSetZoomScale(const Frame& f, float s) override { m_log.Add("OnSetZoomScale", Id(f), s); }
  void OnSetHidden(const Frame& f, bool h) override { m_log.Add("OnSetHidden", Id(f), h); }
  void OnSetTransparent(const Frame& f, bool t) override { m_log.Add("OnSetTransparent", Id(f), t); }
  // The casts put the enum values in the log as plain integers.
  void OnSetScrollbarMode(const Frame& f, RepFrame::ScrollbarMode h, RepFrame::ScrollbarMode v) override {
    m_log.Add("OnSetScrollbarMode", Id(f), static_cast<int>(h), static_cast<int>(v));
  }
  void OnSetCanvasId(const Frame& f, unsigned int id) override { m_log.Add("OnSetCanvasId", Id(f), id); }
  void OnSetParentFrameId(const Frame& f, unsigned int id) override { m_log.Add("OnSetParentFrameId", Id(f), id); }
  // Only three matrix entries are logged, [0][0], [3][0] and [3][1]; a difference in another entry
  // does not show in the line.
  void OnSetTransform(const Frame& f, const RxTransformationMatrix& m) override {
    m_log.Add("OnSetTransform", Id(f), m.m[0][0], m.m[3][0], m.m[3][1]);
  }
  void OnShowCaret(const Frame& f, const RxIntRect& r) override { m_log.Add("OnShowCaret", Id(f), r); }
  void OnHideCaret(const Frame& f) override { m_log.Add("OnHideCaret", Id(f)); }
  void OnReportFindInPageMatchCount(const Frame& f, unsigned int n) override {
    m_log.Add("OnReportFindInPageMatchCount", Id(f), n);
  }
  void OnReportFindInPageSelection(const Frame& f, unsigned int n, const RxIntRect& r) override {
    m_log.Add("OnReportFindInPageSelection", Id(f), n, r);
  }
  void OnSaveFormData(const Frame& f, const std::vector<std::string>& list) override {
    m_log.Add("OnSaveFormData", Id(f), list);
  }
  void OnDownload(const std::string& url) override { m_log.Add("OnDownload", url); }
  void OnRefillAutocomplete(const Frame& f) override { m_log.Add("OnRefillAutocomplete", Id(f)); }
  void OnExecuteJavaScript(const Frame& f, const std::string& script,
                           SmartPointer<ExecuteJavaScriptCallback> answer) override {
    // Logged before the answer is given, so the request precedes whatever Return causes to be
    // logged. The last argument tells whether the server wants a reply:
    // "OnExecuteJavaScript(501|1+1|answer)" or "...|none)".
    m_log.Add("OnExecuteJavaScript", Id(f), script, answer ? "answer" : "none");
    // An empty answerWith means no reply, so an empty reply cannot be produced this way.
    if (answer && !answerWith.empty()) answer->Return(answerWith);
  }

  // When set, a server script request is answered with this at once.
  std::string answerWith;

 private:
  CallLog& m_log;
};

// A view callback writing to the same log; new frames get the frame
// recorder as their callback unless frames are refused.
class ViewRecorder : public RepViewCallback {
 public:
  // The nested frame recorder gets the same log, so view and frame calls form one sequence and a
  // test can check their order relative to each other.
  explicit ViewRecorder(CallLog& log) : m_log(log), frames(log) {}

  // The view argument is left out of the line here and in the other overrides that take one, so
  // two views sharing a recorder could not be told apart.
  void OnDeleteView(SmartPointer<RepView>) override { m_log.Add("OnDeleteView"); }
  void OnSetUrl(SmartPointer<RepView>, const std::string& url) override { m_log.Add("OnSetUrl", url); }
  void OnLoadUrl(SmartPointer<RepView>, const std::string& url) override { m_log.Add("OnLoadUrl", url); }
  void OnSetWindowRect(SmartPointer<RepView>, const RxIntRect& r) override { m_log.Add("OnSetWindowRect", r); }
  void OnNewNavigation(SmartPointer<RepView>, const std::string& url) override {
    m_log.Add("OnNewNavigation", url);
  }
  void OnEnterFullscreen() override { m_log.Add("OnEnterFullscreen"); }
  void OnExitFullscreen() override { m_log.Add("OnExitFullscreen"); }
  void OnRestoreNavigationHistory(const std::vector<NavigationItem>& items, int index) override {
    m_log.Add("OnRestoreNavigationHistory", items, index);
  }
  void OnSetActivation(SmartPointer<RepView>, bool on) override { m_log.Add("OnSetActivation", on); }
  void OnSetJSResponse(bool ok, const std::string& text) override { m_log.Add("OnSetJSResponse", ok, text); }
  void OnSetFileChooserResponse(bool ok, const std::vector<std::string>& paths) override {
    m_log.Add("OnSetFileChooserResponse", ok, paths);
  }
  // Only the type and the position are logged; other fields of the event have to be checked
  // another way.
  void OnInputEvent(SmartPointer<RepView>, BrowserInputEvent e) override {
    m_log.Add("OnInputEvent", static_cast<int>(e.type), e.x, e.y);
  }
  void OnReportRenderingIssue(const std::string& a, const std::string& b, const std::string& c,
                              const std::string& d) override {
    m_log.Add("OnReportRenderingIssue", a, b, c, d);
  }
  void OnSelectPopupMenu(const std::vector<int16_t>& indexes) override { m_log.Add("OnSelectPopupMenu", indexes); }
  void OnSetSelection(SmartPointer<RepView>, const RxIntPoint& a, const RxIntPoint& b) override {
    m_log.Add("OnSetSelection", a, b);
  }
  void OnExecuteCommand(SmartPointer<RepView>, const std::string& c, const std::string& a) override {
    m_log.Add("OnExecuteCommand", c, a);
  }
  // Flags print as 1 or 0, because the stream is not set to boolalpha: ("cat", true, false) gives
  // "OnFindInPage(cat|1|0)".
  void OnFindInPage(const std::string& t, bool f, bool n) override { m_log.Add("OnFindInPage", t, f, n); }
  void OnStopFindInPage() override { m_log.Add("OnStopFindInPage"); }
  void OnExecuteExtension(const std::string& a, const std::string& b) override {
    m_log.Add("OnExecuteExtension", a, b);
  }
  void OnCancelUploadFileChooser() override { m_log.Add("OnCancelUploadFileChooser"); }
  void OnSetPageID(SmartPointer<RepView>, int id) override { m_log.Add("OnSetPageID", id); }
  void OnNotifyUploadInfo(const std::string& u, const std::string& n, int s) override {
    m_log.Add("OnNotifyUploadInfo", u, n, s);
  }
  void OnReload() override { m_log.Add("OnReload"); }
  void OnGoBackOrForward(int o) override { m_log.Add("OnGoBackOrForward", o); }
  void OnNavigateToIndex(int i) override { m_log.Add("OnNavigateToIndex", i); }
  void OnClosePopupMenu() override { m_log.Add("OnClosePopupMenu"); }
  void OnIgnoreCertificateError() override { m_log.Add("OnIgnoreCertificateError"); }
  void OnSetUserAgentMode(SmartPointer<RepView>, RepView::UserAgentMode m) override {
    m_log.Add("OnSetUserAgentMode", static_cast<int>(m));
  }
  void OnSetDisallowJSDialog(SmartPointer<RepView>, bool d) override { m_log.Add("OnSetDisallowJSDialog", d); }
  void OnShowDevTools(SmartPointer<RepView>, bool s) override { m_log.Add("OnShowDevTools", s); }
  void OnSetZoomFactor(float f) override { m_log.Add("OnSetZoomFactor", f); }
  // The frame must not be null, as its id is read at once. A refused frame is logged too. The
  // returned pointer refers to a member of this recorder and passes no ownership, so the recorder
  // has to outlive the frames using it.
  RepFrameCallback* OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame> frame) override {
    m_log.Add("OnNewFrame", frame->GetObjectId());
    return refuseFrames ? nullptr : &frames;
  }
  void OnSetTitle(SmartPointer<RepView>, const std::string& t) override { m_log.Add("OnSetTitle", t); }
  void OnSetFaviconUrl(SmartPointer<RepView>, const std::vector<std::string>& u) override {
    m_log.Add("OnSetFaviconUrl", u);
  }
  void OnSetCursorType(SmartPointer<RepView>, int t) override { m_log.Add("OnSetCursorType", t); }
  void OnSetLoadingState(SmartPointer<RepView>, uint32_t s) override { m_log.Add("OnSetLoadingState", s); }
  void OnShowAlertDialog(const std::string& m) override { m_log.Add("OnShowAlertDialog", m); }
  void OnShowConfirmDialog(const std::string& m) override { m_log.Add("OnShowConfirmDialog", m); }
  void OnShowActionMessage(const std::string& m, const std::string& p) override {
    m_log.Add("OnShowActionMessage", m, p);
  }
  void OnShowPromptDialog(const std::string& m, const std::string& d) override {
    m_log.Add("OnShowPromptDialog", m, d);
  }
  void OnShowBeforeUnloadDialog(const std::string& m) override { m_log.Add("OnShowBeforeUnloadDialog", m); }
  void OnShowRepostFormDialog() override { m_log.Add("OnShowRepostFormDialog"); }
  void OnShowFileChooserDialog(bool multi, const std::string& types) override {
    m_log.Add("OnShowFileChooserDialog", multi, types);
  }
  void OnShowHighlightInfo(const RepView::HighlightInfo& h) override {
    m_log.Add("OnShowHighlightInfo", h.rect, h.linkUrl, h.secondText, h.imageUrl, h.imageId);
  }
  void OnSetViewportInfo(const RepView::ViewportInfo& v) override {
    m_log.Add("OnSetViewportInfo", v.initialScale, v.minimumScale, v.maximumScale, v.width, v.height, v.value6,
              v.userScalable);
  }
  void OnSetTooltipText(const std::string& t) override { m_log.Add("OnSetTooltipText", t); }
  void OnShowSoftInput(const RxIntRect& r) override { m_log.Add("OnShowSoftInput", r); }
  void OnHideSoftInput() override { m_log.Add("OnHideSoftInput"); }
  void OnShowPopupMenu(const WebPopupMenuInfo& menu, const RxIntRect& bounds) override {
    // The items are joined beforehand into one argument, a brace group for each with nothing
    // between groups. A menu without items leaves that argument empty, which shows as "||" in the
    // line.
    std::ostringstream items;
    for (const WebMenuItemInfo& item : menu.items) {
      items << "{" << item.type << "," << item.action << "," << item.enabled << "," << item.checked << ","
            << item.label << "}";
    }
    m_log.Add("OnShowPopupMenu", menu.itemHeight, menu.selectedIndex, menu.isMultiple, items.str(), bounds);
  }
  void OnUpdateProgress(uint32_t p) override { m_log.Add("OnUpdateProgress", p); }
  void OnUrlBlocked(const std::string& u, const std::string& p) override { m_log.Add("OnUrlBlocked", u, p); }
  void OnCertificateError(const std::string& t) override { m_log.Add("OnCertificateError", t); }
  void OnLoadUnknownScheme(const std::string& u) override { m_log.Add("OnLoadUnknownScheme", u); }
  void OnFileUploadConfirmed() override { m_log.Add("OnFileUploadConfirmed"); }
  void OnAskSaveLogin(bool v) override { m_log.Add("OnAskSaveLogin", v); }
  void OnSaveLoginResult(RepView::SaveLoginResult r) override { m_log.Add("OnSaveLoginResult", static_cast<int>(r)); }
  void OnUpdateNavigationHistory(const std::vector<NavigationItem>& items, int index) override {
    m_log.Add("OnUpdateNavigationHistory", items, index);
  }
  void OnStartUpload() override { m_log.Add("OnStartUpload"); }
  void OnUploadDone() override { m_log.Add("OnUploadDone"); }
  void OnPrintPage() override { m_log.Add("OnPrintPage"); }
  void OnShowValidationMessage(const RxIntRect& r, const std::string& m, const std::string& s) override {
    m_log.Add("OnShowValidationMessage", r, m, s);
  }
  void OnHideValidationMessage() override { m_log.Add("OnHideValidationMessage"); }
  void OnPreventScrollInThisTouch() override { m_log.Add("OnPreventScrollInThisTouch"); }
  void OnInputEventAck(uint32_t id) override { m_log.Add("OnInputEventAck", id); }

  // Set before the frame is made to have OnNewFrame return null in place of the frame recorder.
  bool refuseFrames = false;

 private:
  CallLog& m_log;

 public:
  // Public so that a test can reach its settings, such as answerWith.
  FrameRecorder frames;
};

// Hand-written wire fragments as spaced hex.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  // Read as unsigned so that bytes from 80 up do not become negative indexes into digits. For the
  // byte AB, b >> 4 is 10 and b & 15 is 11, giving "AB ".
  for (unsigned char b : bytes) {
    static const char* digits = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 15];
    // The space after the last byte is kept, so fragments can be joined with + and no separator.
    out += ' ';
  }
  return out;
}
// Built from the iterator range, so zero bytes are kept and sent packages come out in the same
// format as the fragments below.
inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }
// Copies the value's memory as it lies, so the result is little-endian on a little-endian host.
// The type sets the width: LE(int32_t 500) gives "F4 01 00 00 ", while an int16_t gives two bytes.
template <class T>
std::string LE(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return Hex(bytes);
}
// A tagged string (short form).
inline std::string Str(const std::string& text) {
  // The length is a single byte, so the text must stay within 255 bytes; 256 would wrap to 0.
  // Str("ab") gives "0B 02 61 62 ".
  return "0B " + Hex(std::string(1, static_cast<char>(text.size()))) + Hex(text);
}
// I32(7) gives "02 07 00 00 00 ".
inline std::string I32(int32_t value) { return "02 " + LE(value); }
// A blob (short form) over the hex payload of n bytes.
inline std::string Blob(size_t n, const std::string& payload) {
  // n counts payload bytes, not hex characters, and is not checked against the payload, which lets
  // a test state a wrong length on purpose.
  return "0E " + Hex(std::string(1, static_cast<char>(n))) + payload;
}
inline std::string Rect(int32_t x, int32_t y, int32_t w, int32_t h) {
  // Four 4-byte integers make the 16, written as "10" in the length byte.
  return Blob(16, LE(x) + LE(y) + LE(w) + LE(h));
}
// Point(1, 2) gives "0E 08 01 00 00 00 02 00 00 00 ".
inline std::string Point(int32_t x, int32_t y) { return Blob(8, LE(x) + LE(y)); }
inline std::string Size(int32_t w, int32_t h) { return Blob(8, LE(w) + LE(h)); }
// An array (short form) of count elements given as hex.
inline std::string Array(size_t count, const std::string& elements) {
  // Unlike in Blob, the byte after the tag counts elements, not bytes: Array(2, I32(1) + I32(2))
  // starts "0F 02" and ten payload bytes follow.
  return "0F " + Hex(std::string(1, static_cast<char>(count))) + elements;
}
// One bare byte without a tag, put at the front of a package to say what it is; only the low 8
// bits are kept.
inline std::string Kind(int kind) { return Hex(std::string(1, static_cast<char>(kind))); }

// A fake session with a page view the server made (object 500) and helpers
// to announce frames of it. Views and frames made in a test are deleted at
// its end, so the process-wide registries start empty for the next one.
class ViewFixture : public ::testing::Test {
 protected:
  static constexpr uint32_t kViewId = 500;

  void SetUp() override { m_context = testing_support::FakeRepContext::Create(); }
  void TearDown() override {
    // Frames go before the view they belong to. The references are dropped only after the
    // deletions, while the context is still running.
    for (auto& frame : m_frames) frame->DeleteRepFrame();
    // Null when the test never made a view.
    if (m_view) m_view->Delete();
    m_frames.clear();
    m_view = nullptr;
    m_context->Shutdown();
    // Runs what is still queued on the main loop while the log and the callbacks exist; left over,
    // such a task could run during a later test.
    platform::RunLoop::Main().RunUntilIdle();
  }

  // Meant to be called once in a test, since TearDown deletes only the view held last. The
  // announcement is checked with EXPECT_TRUE because the ASSERT macros need a function returning
  // void.
  SmartPointer<RepView> MakeRemoteView(const std::map<int32_t, PackValue>& attributes = {}, int32_t pageId = 7) {
    EXPECT_TRUE(m_context->Announce(kViewId, PackValue("view"), attributes));
    m_view = RepView::NewFromRemote(&m_viewCallback, m_context->FindObject(kViewId), pageId);
    return m_view;
  }

  // A frame of the view announced by the server and made on this (main)
  // thread, as the browser client does.
  SmartPointer<RepFrame> MakeFrame(uint32_t id, uint32_t parent, std::map<int32_t, PackValue> attributes = {}) {
    // The map is taken by value so that these two entries can be added; they replace whatever the
    // caller passed under the same keys. The frame names view 500 even if that view was not made
    // yet.
    attributes[RepFrame::kAttrParent] = PackValue(static_cast<int32_t>(parent));
    attributes[RepFrame::kAttrView] = PackValue(static_cast<int32_t>(kViewId));
    EXPECT_TRUE(m_context->Announce(id, PackValue("frame"), attributes));
    SmartPointer<RepFrame> frame = RepFrame::NewFromRemote(m_context->FindObject(id));
    // A null frame is returned to the test but not stored, since TearDown calls DeleteRepFrame on
    // each entry without a check.
    if (frame) m_frames.push_back(frame);
    return frame;
  }

  void Deliver(uint32_t id, const std::string& hex) {
    // A failed ASSERT leaves only this helper; the test itself goes on unless it checks
    // HasFatalFailure.
    ASSERT_TRUE(m_context->DeliverPackage(id, testing_support::HexBytes(hex)));
  }
  // Packages the device sent from index on, as hex.
  std::vector<std::string> SentPackages(size_t from = 0) const {
    std::vector<std::string> out;
    // The index counts sent events of every kind, not just packages. Take SentCount() before the
    // action and pass it as from: with 5 events already there, the scan starts at event 5. An
    // index past the end gives an empty list.
    std::vector<testing_support::FakeRepContext::Sent> sent = m_context->SentEvents();
    for (size_t i = from; i < sent.size(); ++i) {
      if (sent[i].kind == testing_support::FakeRepContext::Sent::kPackage) out.push_back(Hex(sent[i].bytes));
    }
    return out;
  }
  size_t SentCount() const { return m_context->SentEvents().size(); }
  // Runs the main loop until the log holds the call.
  bool RunMainUntilCall(const std::string& call) {
    // Runs the loop instead of merely waiting, because calls made by tasks on the main thread
    // would otherwise not happen. The limit of 60000 ms keeps a missing call from hanging the run.
    return platform::RunLoop::Main().RunUntil(
        [&] {
          // Scans a copy, so lines added by other threads meanwhile do not disturb the loop.
          for (const std::string& c : m_log.Calls()) {
            if (c == call) return true;
          }
          return false;
        },
        std::chrono::milliseconds(60000));
  }

  quorvex::SmartPointer<testing_support::FakeRepContext> m_context;
  // Declared before the callback that refers to it, so it is constructed first and destroyed last.
  CallLog m_log;
  ViewRecorder m_viewCallback{m_log};
  SmartPointer<RepView> m_view;
  // Holds only frames from MakeFrame; a test that creates one in another way has to delete it
  // itself.
  std::vector<SmartPointer<RepFrame>> m_frames;
};

}  // namespace view_test
}  // namespace quorvex
