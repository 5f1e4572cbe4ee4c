#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepPackageFields.h"
#include "base/encoding/PackValue.h"
#include "base/memory/BlockStream.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepContext.h"
#include "protocol/RepObject.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RepFrame;
class RepFrameCallback;
class RepViewCallback;

// One history entry.
struct NavigationItem {
  std::string url;
  std::string title;
  bool operator==(const NavigationItem&) const = default;
};

// One entry of a page's select menu.
struct WebMenuItemInfo {
  int32_t type = 0;
  uint32_t action = 0;
  bool enabled = false;
  bool checked = false;
  std::string label;
  bool operator==(const WebMenuItemInfo&) const = default;
};

// A page's select menu. Its blob: int32 item height, int32 selected index,
// uint8 multiple, uint16 item count, then per item uint8 type, uint32
// action, uint8 enabled, uint8 checked, uint16 label length and the label
// bytes; little-endian.
struct WebPopupMenuInfo {
  static constexpr uint32_t kHeaderSize = 11;
  static constexpr uint32_t kItemHeadSize = 9;

  int32_t itemHeight = 0;
  int32_t selectedIndex = 0;
  bool isMultiple = false;
  std::vector<WebMenuItemInfo> items;
  bool operator==(const WebPopupMenuInfo&) const = default;

  // False, leaving the record untouched and logging one line, unless the
  // payload holds the whole header and every item it counts (bytes after
  // the last item are ignored). Nothing is read past size.
  bool DeserializePackData(const uint8_t* data, uint32_t size);
  // False for more than 65535 items or a label longer than 65535 bytes.
  bool SerializePackData(void*& data, uint32_t& size, void (*&freeFunction)(void*)) const;
};

// The device-side half of one browser page: its attributes, the view
// packages both ways, the caret and the soft keyboard, and the registry of
// live views by object id.
//
// Threads: device-side calls (setters, senders, queries, Delete) come from
// the main thread; attribute, package and delete handlers run on the
// session's socket thread, and so does the delayed keyboard hide (the
// caret state and its pending hide are touched only there, checked by
// m_socketSequence). Fields both sides write (texts, rectangles, flags, the
// cached main frame, the callback) are guarded by m_lock and read as
// copies. RepViewCallback is called with no lock of the view held, on the
// socket thread for what the server does (on the constructing thread for a
// server-made view's preset attributes; on Delete's thread for
// OnDeleteView). Ownership: reference counted; the view holds one
// reference on itself from construction until Delete, which gives it back
// through a closure posted to the session's socket thread, so work queued
// there still finds the view alive. The registry holds one reference per
// live view until Delete.
class RepView : public SmartObjectBase {
 public:
  static constexpr const char* s_typeName = "view";
  static constexpr int kSendPriority = 16;
  static constexpr int kFileChooserPriority = 24;
  static constexpr uint32_t kHideKeyboardDelayMs = 3000;
  // History lists longer than this are refused (one log line).
  static constexpr size_t kMaxNavigationItems = 10000;

  enum UserAgentMode : int32_t {};
  enum SaveLoginResult : int8_t { kSaveLoginNotNow = 0, kSaveLoginSave = 1, kSaveLoginNever = 2 };

  // Attribute keys.
  enum AttributeKey : int32_t {
    kAttrMainFrame = 0,
    kAttrTitle = 1,
    kAttrUrl = 2,
    kAttrFavicon = 3,
    kAttrWindowRect = 4,
    kAttrCursor = 5,
    kAttrActivated = 6,
    kAttrUserAgentMode = 7,
    kAttrUseDialog = 10,
    kAttrPageId = 11,
    kAttrAuxId = 12,
    kAttrAuxMode = 13,
    kAttrTouchHandler = 14,
    kAttrIncognito = 15,
    kAttrTooltip = 16,
    kAttrDisallowJSDialog = 18,
    kAttrShowDevTools = 19,
    kAttrShowTitle = 20,
    kAttrShowCloseButton = 21,
    kAttrFullscreen = 22,
    kAttrWidth = 23,
    kAttrHeight = 24,
    kAttrRenderMode = 25,
    kAttrWidthInLandscape = 26,
    kAttrHeightInLandscape = 27,
    kAttrWidthInPortrait = 28,
    kAttrHeightInPortrait = 29,
    kAttrShowAfterLoad = 30,
    kAttrScroll = 31,
    kAttrAuxText = 32,
    kAttrZoomFactor = 33,
  };
  static constexpr const char* kFeaturePrefix = "Feature:";

  // Package kinds, one numbering both ways.
  enum PackageKind : int8_t {
    kInputEvent = 0,
    kShowCaret = 1,
    kHideCaret = 2,
    kAlertDialog = 3,
    kConfirmDialog = 4,
    kPromptDialog = 5,
    kJSResponse = 6,
    kHighlight = 7,
    kNewNavigation = 8,
    kSoftInput = 9,
    kShowPopupMenu = 10,
    kClosePopupMenu = 11,
    kSelectPopupMenu = 12,
    kRenderingIssue = 13,
    kLoadUrl = 14,
    kSelection = 15,
    kCommand = 16,
    kProgress = 17,
    kFindInPage = 18,
    kStopFind = 19,
    kFileChooser = 20,
    kFileChooserResponse = 21,
    kViewport = 22,
    kLoadingState = 23,
    kUnknownScheme = 24,
    kExtension = 25,
    kFileUploadConfirmed = 26,
    kActionMessage = 27,
    kAskSaveLogin = 29,
    kSaveLoginResult = 30,
    kMainFrameId = 31,
    kNavigationHistory = 32,
    kUploadStarted = 33,
    kCancelUploadChooser = 34,
    kUploadDone = 35,
    kPrintPage = 36,
    kBeforeUnloadDialog = 37,
    kUrlBlocked = 38,
    kReload = 39,
    kGoBackOrForward = 40,
    kNavigateToIndex = 41,
    kValidationMessage = 42,
    kHideValidationMessage = 43,
    kCertificateError = 44,
    kIgnoreCertificateError = 45,
    kEnterFullscreen = 46,
    kExitFullscreen = 47,
    kUploadInfo = 48,
    kRestoreHistory = 49,
    kRepostFormDialog = 50,
    kPreventScroll = 52,
    kInputEventAck = 53,
  };

  struct DialogInfo {
    bool useDialog = false;
    bool showTitle = true;
    bool showCloseButton = true;
    bool fullscreen = true;
    float width = 0;
    float height = 0;
    float widthInLandscape = 0;
    float heightInLandscape = 0;
    float widthInPortrait = 0;
    float heightInPortrait = 0;
    bool showAfterLoad = false;
    bool scroll = true;
    bool operator==(const DialogInfo&) const = default;
  };

  struct InitSettings {
    bool activated = false;
    int32_t userAgentMode = 0;
    DialogInfo dialogInfo;
    int32_t pageId = 0;
    int32_t auxId = -2;
    int32_t auxMode = -1;
    bool incognito = false;
    int32_t renderMode = 0;
    std::string auxText;
  };

  // The tap highlight.
  struct HighlightInfo {
    RxIntRect rect;
    std::string linkUrl;
    std::string secondText;
    std::string imageUrl;
    uint32_t imageId = 0;
    bool operator==(const HighlightInfo&) const = default;
  };

  // The page's viewport settings; -1 in each until the server sends them.
  struct ViewportInfo {
    float initialScale = -1;
    float minimumScale = -1;
    float maximumScale = -1;
    float width = -1;
    float height = -1;
    float value6 = -1;
    float userScalable = -1;
    bool operator==(const ViewportInfo&) const = default;
  };

  // Creation and registry. NewFromLocal gives null when the context gives
  // no object; NewFromRemote null unless the object's type is "view".
  static SmartPointer<RepView> NewFromLocal(RepViewCallback* callback, RepContext* context, const RxIntRect& rect,
                                            const std::string& url, const InitSettings& settings);
  static SmartPointer<RepView> NewFromRemote(RepViewCallback* callback, SmartPointer<RepObject> object,
                                             int32_t pageId);
  // One process-wide registry; the context is not used.
  static void MapObjectToView(RepContext* context, uint32_t objectId, SmartPointer<RepView> view);
  static void UnmapObjectToView(RepContext* context, uint32_t objectId);
  static SmartPointer<RepView> GetViewByObject(RepContext* context, uint32_t objectId);

  // Queries.
  SmartPointer<RepFrame> GetMainFrame();
  bool IsActivated() const;
  int32_t GetUserAgentMode() const;
  bool IsIncognito() const;
  int32_t GetRenderMode() const;
  bool HasTouchEventHandler() const;
  bool IsAllowJSDialog() const;
  bool IsDialogView() const { return m_dialogInfo.useDialog; }
  DialogInfo GetDialogInfo() const { return m_dialogInfo; }
  std::string GetTitle() const;
  std::string GetUrl() const;
  std::vector<std::string> GetFaviconUrls() const;
  RxIntRect GetWindowRect() const;
  ViewportInfo GetViewportInfo() const;
  int32_t GetCursorType() const;
  uint32_t GetLoadingState() const;
  // The flags of the server's last new-navigation report (false before one).
  bool CanGoBack() const;
  bool CanGoForward() const;
  bool IsDeleted() const;
  const SmartPointer<RepObject>& GetRepObject() const { return m_object; }
  RepViewCallback* GetCallback() const;
  // Whether a delayed keyboard hide waits to run (socket thread).
  bool IsKeyboardHidePending() const;

  // Attribute setters.
  void SetTitle(const std::string& title);
  void SetUrl(const std::string& url);
  void SetWindowRect(const RxIntRect& rect);
  void SetActivation(bool activated);
  void SetUserAgentMode(UserAgentMode mode);
  void SetDisallowJSDialog(bool disallow);
  void SetFeature(const std::string& name, bool enabled);
  void SetZoomFactor(float factor);

  // Package senders.
  void InputEvent(const BrowserInputEvent& event);
  void SetJSResponse(bool ok, const std::string& text);
  void ClosePopupMenu();
  void SelectPopupMenu(const std::vector<int16_t>& indexes);
  void LoadUrl(const std::string& url);
  void SetSelection(const RxIntPoint& start, const RxIntPoint& end);
  void ExecuteCommand(const std::string& command, const std::string& argument);
  void FindInPage(const std::string& text, bool forward, bool next);
  void StopFindInPage();
  void SetFileChooserResponse(bool ok, const std::vector<std::string>& paths);
  void ExecuteExtension(const std::string& first, const std::string& second);
  void NotifySaveLoginResult(SaveLoginResult result);
  void CancelUploadFileChooser();
  void Reload();
  void GoBackOrForward(int offset);
  void NavigateToIndex(int index);
  void IgnoreCertificateError();
  void EnterFullscreen();
  void ExitFullscreen();
  void NotifyUploadInfo(const std::string& url, const std::string& name, int size);
  void RestoreNavigationHistory(const std::vector<NavigationItem>& items, int16_t currentIndex);

  // Tells the server the page is gone and ends the view: its main frame is
  // deleted, OnDeleteView reported, the registry entry dropped. Once only.
  void Delete();

  // The package handler: owns the stream.
  void OnViewEvent(SmartPointer<RepObject> object, BlockStream* stream);

  // Called by a frame being deleted that is this view's cached main frame.
  void ForgetMainFrame(const RepFrame* frame);

 protected:
  RepView(SmartPointer<RepObject> object, RepViewCallback* callback, bool local);
  ~RepView() override;

 private:
  void Send(BlockStream* package);
  void Send(BlockStream* package, unsigned int priority);
  RepViewCallback* Callback() const;

  void OnSetMainFrame(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetTitle(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetUrl(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetFavicon(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetWindowRect(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetCursor(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetActivation(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetPageId(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetUserAgentMode(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetTooltip(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetDisallowJSDialog(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetShowDevTools(SmartPointer<RepObject> object, const PackValue& value);
  void OnSetZoomFactor(SmartPointer<RepObject> object, const PackValue& value);
  void OnObjectDeleted(SmartPointer<RepObject> object);

  // Package handling, after the kind byte; false when the package was cut
  // short (nothing was done).
  bool HandlePackage(int kind, rep_fields::PackageFields& in);
  void ShowCaret(uint32_t frameId, const RxIntRect& rect);
  void HideCaret(uint32_t frameId);
  void DelayedHideCaret();
  void SoftInput(bool show, const RxIntRect& rect);
  void ReceiveInputEvent(const PackValue& value);

  const SmartPointer<RepObject> m_object;
  // Read once at construction.
  DialogInfo m_dialogInfo;

  mutable Lock m_lock;
  bool m_deleted GUARDED_BY(m_lock) = false;
  RepViewCallback* m_callback GUARDED_BY(m_lock) = nullptr;
  SmartPointer<RepView> m_self GUARDED_BY(m_lock);
  SmartPointer<RepFrame> m_mainFrame GUARDED_BY(m_lock);
  std::string m_title GUARDED_BY(m_lock);
  std::string m_url GUARDED_BY(m_lock);
  std::vector<std::string> m_faviconUrls GUARDED_BY(m_lock);
  RxIntRect m_windowRect GUARDED_BY(m_lock);
  ViewportInfo m_viewportInfo GUARDED_BY(m_lock);
  int32_t m_cursorType GUARDED_BY(m_lock) = 0;
  bool m_activated GUARDED_BY(m_lock) = false;
  uint32_t m_loadingState GUARDED_BY(m_lock) = 0;
  bool m_canGoBack GUARDED_BY(m_lock) = false;
  bool m_canGoForward GUARDED_BY(m_lock) = false;
  bool m_findActive GUARDED_BY(m_lock) = false;

  // Socket thread only.
  bool m_softInputShown = false;
  SmartPointer<RepFrame> m_caretFrame;
  RxIntRect m_caretRect;
  PendingClosure m_hideCaret;
  QV_SEQUENCE_CHECKER(m_socketSequence);
};

// What a view reports. Called on the session's socket thread unless noted
// in RepView; the operations with an empty body are optional. Not deleted
// through this interface.
class RepViewCallback {
 public:
  virtual void OnDeleteView(SmartPointer<RepView> view) = 0;
  virtual void OnSetUrl(SmartPointer<RepView> view, const std::string& url) = 0;
  virtual void OnLoadUrl(SmartPointer<RepView>, const std::string&) {}
  virtual void OnSetWindowRect(SmartPointer<RepView> view, const RxIntRect& rect) = 0;
  virtual void OnNewNavigation(SmartPointer<RepView> view, const std::string& url) = 0;
  virtual void OnEnterFullscreen() = 0;
  virtual void OnExitFullscreen() = 0;
  virtual void OnRestoreNavigationHistory(const std::vector<NavigationItem>&, int) {}
  virtual void OnSetActivation(SmartPointer<RepView>, bool) {}
  virtual void OnSetJSResponse(bool, const std::string&) {}
  virtual void OnSetFileChooserResponse(bool, const std::vector<std::string>&) {}
  virtual void OnInputEvent(SmartPointer<RepView>, BrowserInputEvent) {}
  virtual void OnReportRenderingIssue(const std::string&, const std::string&, const std::string&,
                                      const std::string&) {}
  virtual void OnSelectPopupMenu(const std::vector<int16_t>&) {}
  virtual void OnSetSelection(SmartPointer<RepView>, const RxIntPoint&, const RxIntPoint&) {}
  virtual void OnExecuteCommand(SmartPointer<RepView>, const std::string&, const std::string&) {}
  virtual void OnFindInPage(const std::string&, bool, bool) {}
  virtual void OnStopFindInPage() {}
  virtual void OnExecuteExtension(const std::string&, const std::string&) {}
  virtual void OnCancelUploadFileChooser() {}
  virtual void OnSetPageID(SmartPointer<RepView>, int) {}
  virtual void OnNotifyUploadInfo(const std::string&, const std::string&, int) {}
  virtual void OnReload() {}
  virtual void OnGoBackOrForward(int) {}
  virtual void OnNavigateToIndex(int) {}
  virtual void OnClosePopupMenu() = 0;
  virtual void OnIgnoreCertificateError() {}
  virtual void OnSetUserAgentMode(SmartPointer<RepView>, RepView::UserAgentMode) {}
  virtual void OnSetDisallowJSDialog(SmartPointer<RepView>, bool) {}
  virtual void OnShowDevTools(SmartPointer<RepView>, bool) {}
  virtual void OnSetZoomFactor(float) {}
  // A frame attaches to the view; the answer becomes the frame's callback.
  // Called on the thread that attaches the frame (the main thread).
  virtual RepFrameCallback* OnNewFrame(SmartPointer<RepView> view, SmartPointer<RepFrame> frame) = 0;
  virtual void OnSetTitle(SmartPointer<RepView> view, const std::string& title) = 0;
  virtual void OnSetFaviconUrl(SmartPointer<RepView> view, const std::vector<std::string>& urls) = 0;
  virtual void OnSetCursorType(SmartPointer<RepView> view, int type) = 0;
  virtual void OnSetLoadingState(SmartPointer<RepView> view, uint32_t state) = 0;
  virtual void OnShowAlertDialog(const std::string& message) = 0;
  virtual void OnShowConfirmDialog(const std::string& message) = 0;
  virtual void OnShowActionMessage(const std::string& message, const std::string& position) = 0;
  virtual void OnShowPromptDialog(const std::string& message, const std::string& defaultText) = 0;
  virtual void OnShowBeforeUnloadDialog(const std::string& message) = 0;
  virtual void OnShowRepostFormDialog() = 0;
  virtual void OnShowFileChooserDialog(bool multiSelect, const std::string& acceptTypes) = 0;
  virtual void OnShowHighlightInfo(const RepView::HighlightInfo& info) = 0;
  virtual void OnSetViewportInfo(const RepView::ViewportInfo& info) = 0;
  virtual void OnSetTooltipText(const std::string& text) = 0;
  virtual void OnShowSoftInput(const RxIntRect& rect) = 0;
  virtual void OnHideSoftInput() = 0;
  virtual void OnShowPopupMenu(const WebPopupMenuInfo& menu, const RxIntRect& bounds) = 0;
  virtual void OnUpdateProgress(uint32_t progress) = 0;
  virtual void OnUrlBlocked(const std::string& url, const std::string& pageUrl) = 0;
  virtual void OnCertificateError(const std::string& text) = 0;
  virtual void OnLoadUnknownScheme(const std::string& url) = 0;
  virtual void OnFileUploadConfirmed() = 0;
  virtual void OnAskSaveLogin(bool value) = 0;
  virtual void OnSaveLoginResult(RepView::SaveLoginResult) {}
  virtual void OnUpdateNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) = 0;
  virtual void OnStartUpload() = 0;
  virtual void OnUploadDone() = 0;
  virtual void OnPrintPage() = 0;
  virtual void OnSetRoutingId(SmartPointer<RepView>, int) {}
  virtual void OnShowValidationMessage(const RxIntRect& rect, const std::string& mainText,
                                       const std::string& supplementalText) = 0;
  virtual void OnHideValidationMessage() = 0;
  virtual void OnPreventScrollInThisTouch() = 0;
  virtual void OnInputEventAck(uint32_t eventId) = 0;

 protected:
  ~RepViewCallback() = default;
};

// A view callback that does nothing: new frames get no callback. For
// observers that want a few of the reports; they override those.
class QuietRepViewCallback : public RepViewCallback {
 public:
  void OnDeleteView(SmartPointer<RepView>) override {}
  void OnSetUrl(SmartPointer<RepView>, const std::string&) override {}
  void OnSetWindowRect(SmartPointer<RepView>, const RxIntRect&) override {}
  void OnNewNavigation(SmartPointer<RepView>, const std::string&) override {}
  void OnEnterFullscreen() override {}
  void OnExitFullscreen() override {}
  void OnClosePopupMenu() override {}
  RepFrameCallback* OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame>) override { return nullptr; }
  void OnSetTitle(SmartPointer<RepView>, const std::string&) override {}
  void OnSetFaviconUrl(SmartPointer<RepView>, const std::vector<std::string>&) override {}
  void OnSetCursorType(SmartPointer<RepView>, int) override {}
  void OnSetLoadingState(SmartPointer<RepView>, uint32_t) override {}
  void OnShowAlertDialog(const std::string&) override {}
  void OnShowConfirmDialog(const std::string&) override {}
  void OnShowActionMessage(const std::string&, const std::string&) override {}
  void OnShowPromptDialog(const std::string&, const std::string&) override {}
  void OnShowBeforeUnloadDialog(const std::string&) override {}
  void OnShowRepostFormDialog() override {}
  void OnShowFileChooserDialog(bool, const std::string&) override {}
  void OnShowHighlightInfo(const RepView::HighlightInfo&) override {}
  void OnSetViewportInfo(const RepView::ViewportInfo&) override {}
  void OnSetTooltipText(const std::string&) override {}
  void OnShowSoftInput(const RxIntRect&) override {}
  void OnHideSoftInput() override {}
  void OnShowPopupMenu(const WebPopupMenuInfo&, const RxIntRect&) override {}
  void OnUpdateProgress(uint32_t) override {}
  void OnUrlBlocked(const std::string&, const std::string&) override {}
  void OnCertificateError(const std::string&) override {}
  void OnLoadUnknownScheme(const std::string&) override {}
  void OnFileUploadConfirmed() override {}
  void OnAskSaveLogin(bool) override {}
  void OnUpdateNavigationHistory(const std::vector<NavigationItem>&, int) override {}
  void OnStartUpload() override {}
  void OnUploadDone() override {}
  void OnPrintPage() override {}
  void OnShowValidationMessage(const RxIntRect&, const std::string&, const std::string&) override {}
  void OnHideValidationMessage() override {}
  void OnPreventScrollInThisTouch() override {}
  void OnInputEventAck(uint32_t) override {}
};

}  // namespace quorvex
