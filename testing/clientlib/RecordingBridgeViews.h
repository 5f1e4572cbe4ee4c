/*
 * Each view here takes the messages of one bridge delegate interface and turns them into text
 * through a common base, which also counts arrivals off the main thread. Engine pointers become
 * the names the test registered, so expected lines need no addresses, and geometry goes through
 * the stream operators defined first. A message runs from the bridge to an override, then into the
 * double's own log and, when one is set, a second log held from outside. Where text would lose
 * something, an override also keeps a copy or an address in a public field. Calls that need a
 * result return what the test stored beforehand.
 */
#pragma once

// Recording stand-ins for the views and delegates the client library's
// bridges talk to: each writes every message down as one line
// "Name(arg|arg|...)" (the engine object as its test name, kit geometry as
// numbers) and counts messages that came off the main thread. Kit objects,
// so that the census sees them live and die. Header-only.
//
// Threads: messages on any thread (counted when not the main one); the log
// reads from any thread. Ownership: shared, made with platform::Make.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserMediaPlayerBridge.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "clientlib/ZRRepProxyClient.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "testing/fixtures/CallRecorder.h"

namespace platform {
// These operators sit in the kit's namespace so that argument-dependent lookup finds them from any
// template that streams the value. The origin comes first, then the size: a rect at 1,2 that is 30
// wide and 40 high prints "1,2,30,40".
inline std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.x << "," << r.y << "," << r.width << "," << r.height;
}
// The "x" keeps a size from reading like a point: 30 by 40 prints "30x40", while a point prints
// "30,40".
inline std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }
inline std::ostream& operator<<(std::ostream& out, const Point& p) { return out << p.x << "," << p.y; }
// The four matrix terms come first and the translation last, so a pure move by 5,6 prints
// "1,0,0,1,5,6".
inline std::ostream& operator<<(std::ostream& out, const AffineTransform& t) {
  return out << t.a << "," << t.b << "," << t.c << "," << t.d << "," << t.tx << "," << t.ty;
}
}  // namespace platform

namespace testing_support {

// A list as "[a;b]", an optional text quoted or "nil".
inline std::string Listed(const std::vector<std::string>& texts) {
  // The separator goes before each entry but the first, so an empty list gives "[]" and a single
  // entry has no ";". Entries go in as they are, without quotes or escapes.
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ";" : "") + texts[i];
  return out + "]";
}
// The quotes keep a missing text apart from an empty one: no value gives nil, an empty string
// gives two quote characters, and the text nil itself comes out quoted.
inline std::string Quoted(const std::optional<std::string>& text) { return text ? '"' + *text + '"' : "nil"; }

// What every recording double shares: the log, the count of messages that
// came off the main thread, and names for engine objects.
class RecordingBase {
 public:
  CallRecorder log;
  // When set, also gets every line: a log that outlives the double.
  std::shared_ptr<CallRecorder> outliving;
  // Atomic because messages may arrive on several threads at once and a plain increment could lose
  // counts. It counts messages, not threads: three calls from one worker add three.
  std::atomic<int> offMainCalls{0};
  // Engine objects as the test names them; unnamed ones print as "?", null
  // as "null".
  std::map<const void*, std::string> names;

 protected:
  // Compares the address and never reads through it, so it also works for an object that is being
  // torn down. A class with several bases can have a different address for each, so register the
  // pointer as the type the message carries. The map has no lock: fill it before messages can
  // arrive on another thread. Using find rather than the index operator keeps the lookup const and
  // adds no entries for unnamed objects.
  std::string NameOf(const void* object) const {
    if (!object) return "null";
    auto it = names.find(object);
    return it == names.end() ? "?" : it->second;
  }
  // Callers pass engine objects already turned into names, so a later change to names does not
  // alter lines written before it. One outliving recorder can serve several doubles, but nothing
  // added here says which double a line came from. Set that pointer before messages can arrive on
  // other threads, since it is read without a lock.
  template <class... Args>
  void Add(const char* name, const Args&... args) {
    // Runs on the calling thread. An off-main message is still logged in full, so a test that
    // demands main-thread delivery has to check the counter as well as the lines.
    if (!platform::RunLoop::IsMainThread()) ++offMainCalls;
    log.Add(name, args...);
    if (outliving) outliving->Add(name, args...);
  }
};

// A page view.
class RecordingPageView final : public platform::Object,
                                public RecordingBase,
                                public quorvex::ZRBrowserPageBridgeDelegate {
 public:
  using Page = quorvex::BrowserPage;

  // Lines drop the OnBrowserPage prefix: for a page named p this one logs DidCreate(p). Frame and
  // media views log a DidCreate too, so in a shared log it is the object names that tell them
  // apart.
  void OnBrowserPageDidCreate(Page* p) override { Add("DidCreate", NameOf(p)); }
  void OnBrowserPageWillClose(Page* p) override { Add("WillClose", NameOf(p)); }
  void OnBrowserPageDidActivate(Page* p) override { Add("DidActivate", NameOf(p)); }
  void OnBrowserPageWillDeactivate(Page* p) override { Add("WillDeactivate", NameOf(p)); }
  void OnBrowserPageWillRecreate(Page* p) override { Add("WillRecreate", NameOf(p)); }
  void OnBrowserPageDidRecreate(Page* p) override { Add("DidRecreate", NameOf(p)); }
  void OnBrowserPageDidSetTitle(Page* p, const std::string& t) override { Add("DidSetTitle", NameOf(p), t); }
  void OnBrowserPageDidSetUrl(Page* p, const std::string& u) override { Add("DidSetUrl", NameOf(p), u); }
  void OnBrowserPageDidSetFaviconUrl(Page* p, const std::vector<std::string>& u) override {
    Add("DidSetFaviconUrl", NameOf(p), Listed(u));
  }
  void OnBrowserPageDidChangeRect(Page* p, const platform::Rect& r) override {
    // Kept as a value because printed text may round the numbers. Only this message updates it;
    // the rects of soft input, popup menus and validation messages are just logged.
    lastRect = r;
    Add("DidChangeRect", NameOf(p), r);
  }
  void OnBrowserPageDidSetCursor(Page* p, const quorvex::BrowserCursor& c) override {
    // Only the address is kept, for checking that the same record came through. The record belongs
    // to the caller and may be gone after the call, so compare lastRecord but do not read through
    // it.
    lastRecord = &c;
    Add("DidSetCursor", NameOf(p), c.type);
  }
  void OnBrowserPageDidChangeLoadingState(Page* p, bool l) override { Add("DidChangeLoadingState", NameOf(p), l); }
  void OnBrowserPageDidNewNavigation(Page* p, const std::string& u) override { Add("DidNewNavigation", NameOf(p), u); }
  void OnBrowserPageNeedShowSaveLoginDialog(Page* p, bool u) override {
    Add("NeedShowSaveLoginDialog", NameOf(p), u);
  }
  void OnBrowserPageSetTooltipText(Page* p, const std::string& t) override { Add("SetTooltipText", NameOf(p), t); }
  void OnBrowserPageNeedShowAlertDialog(Page* p, const std::string& m) override {
    Add("NeedShowAlertDialog", NameOf(p), m);
  }
  void OnBrowserPageNeedShowConfirmDialog(Page* p, const std::string& m) override {
    Add("NeedShowConfirmDialog", NameOf(p), m);
  }
  void OnBrowserPageNeedShowPromptDialog(Page* p, const std::string& m, const std::string& d) override {
    Add("NeedShowPromptDialog", NameOf(p), m, d);
  }
  void OnBrowserPageNeedShowBeforeUnloadDialog(Page* p, const std::string& m) override {
    Add("NeedShowBeforeUnloadDialog", NameOf(p), m);
  }
  void OnBrowserPageNeedShowRepostFormDialog(Page* p) override { Add("NeedShowRepostFormDialog", NameOf(p)); }
  void OnBrowserPageNeedShowActionMessage(Page* p, const std::string& m, const std::string& pos) override {
    Add("NeedShowActionMessage", NameOf(p), m, pos);
  }
  void OnBrowserPageNeedShowFileChooserDialog(Page* p, bool multi, const std::string& types) override {
    Add("NeedShowFileChooserDialog", NameOf(p), multi, types);
  }
  void OnBrowserPageToggleFullscreenMode(Page* p, bool on) override { Add("ToggleFullscreenMode", NameOf(p), on); }
  void OnBrowserPageDidSetHighlightInfo(Page* p, const quorvex::RepView::HighlightInfo& i) override {
    // The cursor, highlight, viewport and popup menu messages share lastRecord, so check it before
    // the next of them arrives.
    lastRecord = &i;
    Add("DidSetHighlightInfo", NameOf(p), i.linkUrl);
  }
  void OnBrowserPageDidSetViewportInfo(Page* p, const quorvex::RepView::ViewportInfo& i) override {
    lastRecord = &i;
    Add("DidSetViewportInfo", NameOf(p), i.initialScale);
  }
  void OnBrowserPageDidShowSoftInput(Page* p, const platform::Rect& r) override {
    Add("DidShowSoftInput", NameOf(p), r);
  }
  void OnBrowserPageDidHideSoftInput(Page* p) override { Add("DidHideSoftInput", NameOf(p)); }
  void OnBrowserPageDidShowPopupMenu(Page* p, const quorvex::WebPopupMenuInfo& m, const platform::Rect& b) override {
    lastRecord = &m;
    // The item height alone stands for the menu's contents in the line; other menu fields have to
    // be checked at their source.
    Add("DidShowPopupMenu", NameOf(p), m.itemHeight, b);
  }
  void OnBrowserPageDidClosePopupMenu(Page* p) override { Add("DidClosePopupMenu", NameOf(p)); }
  void OnBrowserPageDidUpdateProgress(Page* p, uint32_t v) override { Add("DidUpdateProgress", NameOf(p), v); }
  void OnBrowserPageDidBlockUrl(Page* p, const std::string& u, const std::string& pu) override {
    Add("DidBlockUrl", NameOf(p), u, pu);
  }
  void OnBrowserPageNotifyCertificateError(Page* p, const std::string& t) override {
    Add("NotifyCertificateError", NameOf(p), t);
  }
  void OnBrowserPageDidLoadUnknownScheme(Page* p, const std::string& u) override {
    Add("DidLoadUnknownScheme", NameOf(p), u);
  }
  void OnBrowserPageDidFileUploadConfirmed(Page* p) override { Add("DidFileUploadConfirmed", NameOf(p)); }
  void OnBrowserPageUpdateNavigationHistory(Page* p,
                                            const std::vector<std::shared_ptr<talvo::ZRNavigationItem>>& history,
                                            int32_t index) override {
    std::vector<std::string> entries;
    // Each item becomes url=title, with nil for a missing part: url a with title A, then url b
    // without a title, gives "[a=A;b=nil]". Items are dereferenced without a check, so the history
    // must hold no null pointers.
    for (const auto& item : history) entries.push_back(item->url.value_or("nil") + "=" + item->title.value_or("nil"));
    // Copies the list but shares the items, which keeps them alive until the next history message
    // or the end of the view, and lets a test compare the objects themselves.
    lastHistory = history;
    Add("UpdateNavigationHistory", NameOf(p), Listed(entries), index);
  }
  void OnBrowserPageStartUpload(Page* p) override { Add("StartUpload", NameOf(p)); }
  void OnBrowserPageUploadDone(Page* p) override { Add("UploadDone", NameOf(p)); }
  void OnBrowserPagePrintPage(Page* p) override { Add("PrintPage", NameOf(p)); }
  void OnBrowserPageShowValidationMessage(Page* p, const platform::Rect& a, const std::string& m,
                                          const std::string& s) override {
    Add("ShowValidationMessage", NameOf(p), a, m, s);
  }
  void OnBrowserPageHideValidationMessage(Page* p) override { Add("HideValidationMessage", NameOf(p)); }
  void OnBrowserPagePreventScrollInThisTouch(Page* p) override { Add("PreventScrollInThisTouch", NameOf(p)); }
  void OnBrowserPageReceiveInputEventAck(Page* p, uint32_t id) override { Add("ReceiveInputEventAck", NameOf(p), id); }

  platform::Rect lastRect;
  const void* lastRecord = nullptr;
  std::vector<std::shared_ptr<talvo::ZRNavigationItem>> lastHistory;
};

// A frame view; its drawing calls answer from fields the test sets.
class RecordingFrameView final : public platform::Object,
                                 public RecordingBase,
                                 public quorvex::ZRBrowserFrameBridgeDelegate {
 public:
  using Frame = quorvex::BrowserFrame;

  void OnBrowserFrameDidCreate(Frame* f) override { Add("DidCreate", NameOf(f)); }
  void OnBrowserFrameWillDelete(Frame* f) override { Add("WillDelete", NameOf(f)); }
  void OnBrowserFrameNeedFlushContent(Frame* f) override { Add("NeedFlushContent", NameOf(f)); }
  void OnBrowserFrameDidSetContentSize(Frame* f, const platform::Size& s) override {
    Add("DidSetContentSize", NameOf(f), s);
  }
  void OnBrowserFrameDidSetFrameRect(Frame* f, const platform::Rect& r) override {
    Add("DidSetFrameRect", NameOf(f), r);
  }
  void OnBrowserFrameDidSetZIndex(Frame* f, int32_t z) override { Add("DidSetZIndex", NameOf(f), z); }
  void OnBrowserFrameDidSetClipRect(Frame* f, const platform::Rect& r) override {
    // Here lastRect follows the clip rect; the frame rect, server viewport, caret and find-in-page
    // rects are only logged.
    lastRect = r;
    Add("DidSetClipRect", NameOf(f), r);
  }
  void OnBrowserFrameDidSetScroll(Frame* f, const platform::Point& p) override { Add("DidSetScroll", NameOf(f), p); }
  void OnBrowserFrameDidSetServerViewport(Frame* f, const platform::Rect& r) override {
    Add("DidSetServerViewport", NameOf(f), r);
  }
  void OnBrowserFrameDidSetHidden(Frame* f, bool h) override { Add("DidSetHidden", NameOf(f), h); }
  void OnBrowserFrameDidSetTransparent(Frame* f, bool t) override { Add("DidSetTransparent", NameOf(f), t); }
  void OnBrowserFrameDidShowCaret(Frame* f, const platform::Rect& r) override { Add("DidShowCaret", NameOf(f), r); }
  void OnBrowserFrameDidHideCaret(Frame* f) override { Add("DidHideCaret", NameOf(f)); }
  // One message carries both modes, so the line has two numbers after the frame, h first and then
  // v.
  void OnBrowserFrameDidSetHScrollbarMode(Frame* f, int32_t h, int32_t v) override {
    Add("DidSetHScrollbarMode", NameOf(f), h, v);
  }
  void OnBrowserFrameDidReportFindInPageMatchCount(Frame* f, uint32_t n) override {
    Add("DidReportFindInPageMatchCount", NameOf(f), n);
  }
  void OnBrowserFrameDidReportFindInPage(Frame* f, uint32_t i, const platform::Rect& r) override {
    Add("DidReportFindInPage", NameOf(f), i, r);
  }
  void OnBrowserFrameDidSaveFormData(Frame* f, const std::vector<std::string>& v) override {
    Add("DidSaveFormData", NameOf(f), Listed(v));
  }
  // Both frames are looked up by name: a frame without a parent shows "null" in second place, and
  // a parent the test did not name shows "?".
  void OnBrowserFrameDidSetParentFrame(Frame* f, Frame* parent) override {
    Add("DidSetParentFrame", NameOf(f), NameOf(parent));
  }
  void OnBrowserFrameDidSetTransform(Frame* f, const platform::AffineTransform& t) override {
    Add("DidSetTransform", NameOf(f), t);
  }
  // Hands out the one stored context on every call and makes none itself, so set renderContext
  // before anything asks for it.
  quorvex::SmartPointer<quorvex::RxRenderContextCG> CreateRenderContext(platform::GraphicsContext* c) override {
    Add("CreateRenderContext", NameOf(c));
    return renderContext;
  }
  // Draws nothing. The context comes as a reference, so its address is taken to look it up in
  // names like the pointers elsewhere.
  void RenderElement(uint32_t elementId, platform::GraphicsContext& c) override {
    Add("RenderElement", elementId, NameOf(&c));
  }
  // Every face gets the same stored font. The line tells which face was asked for only if the test
  // named that RxFaceInfo object.
  platform::RefPtr<platform::FontFace> GetNativeFont(quorvex::RxFaceInfo* face) override {
    Add("GetNativeFont", NameOf(face));
    return font;
  }

  platform::Rect lastRect;
  quorvex::SmartPointer<quorvex::RxRenderContextCG> renderContext;
  platform::RefPtr<platform::FontFace> font;
};

// A frame view as its graphics context's client.
class RecordingGraphicsContextView final : public platform::Object,
                                           public RecordingBase,
                                           public quorvex::ZRRxGraphicsContextBridgeDelegate {
 public:
  // These messages carry no engine object, so names plays no part and a line cannot say which
  // context sent it. A test with several contexts needs a view for each.
  void OnGraphicsContextNeedUpdateInRect(const platform::Rect& r) override { Add("NeedUpdateInRect", r); }
  void OnGraphicsContextWillDetachClient() override { Add("WillDetachClient"); }
  void OnGraphicsContextNeedUpdate() override { Add("NeedUpdate"); }
};

// A media view answering every message.
class RecordingMediaPlayerView final : public platform::Object,
                                       public RecordingBase,
                                       public quorvex::ZRBrowserMediaPlayerBridgeDelegate {
 public:
  using Player = quorvex::RxMediaPlayer;

  void OnBrowserMediaPlayerDidCreate(Player* p) override { Add("DidCreate", NameOf(p)); }
  void OnBrowserMediaPlayerWillDelete(Player* p) override { Add("WillDelete", NameOf(p)); }
  // The parent comes as a frame id, not as a pointer like in the frame view, so the line shows the
  // bare number.
  void OnBrowserMediaPlayerDidSetParentFrame(Player* p, uint32_t id) override {
    Add("DidSetParentFrame", NameOf(p), id);
  }
  void OnBrowserMediaPlayerDidSetFrameRect(Player* p, const platform::Rect& r) override {
    Add("DidSetFrameRect", NameOf(p), r);
  }
  void OnBrowserMediaPlayerDidSetZIndex(Player* p, uint32_t z) override { Add("DidSetZIndex", NameOf(p), z); }
  void OnBrowserMediaPlayerDidSetVisible(Player* p, bool v) override { Add("DidSetVisible", NameOf(p), v); }
  void OnBrowserMediaPlayerDidSetCurrentTime(Player* p, float s) override { Add("DidSetCurrentTime", NameOf(p), s); }
  void OnBrowserMediaPlayerDidSetControls(Player* p, bool c) override { Add("DidSetControls", NameOf(p), c); }
  void OnBrowserMediaPlayerDidSetMute(Player* p, bool m) override { Add("DidSetMute", NameOf(p), m); }
  void OnBrowserMediaPlayerDidSetVolume(Player* p, float v) override { Add("DidSetVolume", NameOf(p), v); }
  void OnBrowserMediaPlayerDidSetSource(Player* p, const std::optional<std::string>& s,
                                        const std::optional<std::string>& h,
                                        const std::optional<std::string>& c) override {
    // The texts keep the argument order s, h, c. With s set to a and the others missing, a player
    // named p logs DidSetSource(p|"a"|nil|nil).
    Add("DidSetSource", NameOf(p), Quoted(s), Quoted(h), Quoted(c));
  }
  void OnBrowserMediaPlayerDidSetPlayState(Player* p, bool playing) override {
    Add("DidSetPlayState", NameOf(p), playing);
  }
  void OnBrowserMediaPlayerDidSetRate(Player* p, float r) override { Add("DidSetRate", NameOf(p), r); }
  void OnBrowserMediaPlayerDidEnterFullscreen(Player* p) override { Add("DidEnterFullscreen", NameOf(p)); }
  void OnBrowserMediaPlayerDidExitFullscreen(Player* p) override { Add("DidExitFullscreen", NameOf(p)); }
};

// A render-layer view.
class RecordingRenderLayerView final : public platform::Object,
                                       public RecordingBase,
                                       public quorvex::ZRBrowserRenderLayerBridgeDelegate {
 public:
  using Layer = quorvex::RxRenderLayerRemote;

  void OnBrowserRenderLayerNeedSeparatedView(Layer* l) override { Add("NeedSeparatedView", NameOf(l)); }
  void OnBrowserRenderLayerDontNeedSeparatedView(Layer* l) override { Add("DontNeedSeparatedView", NameOf(l)); }
  // Says only which layer changed; no value is read from it. A test that needs the values has to
  // ask the layer itself while it is alive.
  void OnBrowserRenderLayerDidChangeValues(Layer* l) override { Add("DidChangeValues", NameOf(l)); }
  void OnBrowserRenderLayerWillDelete(Layer* l) override { Add("WillDelete", NameOf(l)); }
};

// A request-channel delegate answering the methods the test chooses; the
// bytes of each response are kept whole, per request, besides the log
// (which names their count only).
class RecordingRepProxyDelegate final : public platform::Object,
                                        public RecordingBase,
                                        public talvo::ZRRepProxyClientDelegate {
 public:
  // The set of answered methods is fixed here and has no setter. The overrides do not consult it,
  // so a message sent in spite of the set is still recorded.
  explicit RecordingRepProxyDelegate(Answered answers = {}) : m_answers(answers) {}

  void OnProxyBeginResponse(int32_t id) override { Add("BeginResponse", id); }
  void OnProxyReceiveResponse(int32_t id, const platform::Bytes& data) override {
    // The index operator starts an empty entry at the first chunk. For request 3, chunks "ab" and
    // "c" leave bytes[3] as "abc" and chunks[3] as 2, with logged sizes 2 and 1. An empty chunk
    // adds no bytes but still counts.
    bytes[id].append(data.begin(), data.end());
    ++chunks[id];
    Add("ReceiveResponse", id, data.size());
  }
  // Ending a request clears nothing, so its bytes can be checked afterwards; an id used again goes
  // on appending to the earlier bytes.
  void OnProxyEndResponse(int32_t id, int32_t code) override { Add("EndResponse", id, code); }
  Answered AnsweredMethods() const override { return m_answers; }

  // An id that received no data has no entry here, which differs from one that received an empty
  // chunk. Neither map has a lock, so read them once delivery has finished or on the delivering
  // thread.
  std::map<int32_t, std::string> bytes;
  std::map<int32_t, int> chunks;

 private:
  Answered m_answers;
};

}  // namespace testing_support
