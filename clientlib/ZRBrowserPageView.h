#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/RepFileStream.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserInputAccessoryView.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRGamePadView.h"
#include "clientlib/ZRMousePadView.h"
#include "clientlib/ZRWebPopupMenuController.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Popover.h"
#include "platform/ui/TextArea.h"
#include "platform/ui/View.h"

namespace platform::ui {
class AlertDialog;
}  // namespace platform::ui

namespace talvo {

class ZRBrowserMainFrameView;
class ZRBrowserPageView;
class ZRBrowserPepperObjectView;
class ZRPopoverViewController;
class ZRRepFileStreamBridge;

// What a page view reports to its owner (TalvoView). The methods returning
// an Answer are sent only to a delegate that answers them; the others are
// sent whenever a delegate is set. Held weakly; a delegate that is a kit
// object hears the title without a reference taken (its death waits for the
// end of the call), any other is locked for each call.
class ZRBrowserPageViewDelegate {
 public:
  virtual void OnBrowserPageViewDidCreateWithID(ZRBrowserPageView& view, int32_t pageId) = 0;
  virtual void OnBrowserPageViewWillClose(ZRBrowserPageView& view) = 0;
  virtual void OnBrowserPageViewDidChangeTitle(ZRBrowserPageView& view, const std::string& title) = 0;
  virtual void OnBrowserPageViewDidChangeRequest(ZRBrowserPageView& view, const std::string& url) = 0;
  virtual void OnBrowserPageViewDidNewNavigation(ZRBrowserPageView& view, const std::string& url) = 0;
  virtual void OnBrowserPageViewDidChangeFavicon(ZRBrowserPageView& view, const std::vector<std::string>& urls) = 0;
  virtual void OnBrowserPageViewDidChangeLoadingState(ZRBrowserPageView& view, bool loading) = 0;
  virtual void OnBrowserPageViewDidChangeLoadingProgress(ZRBrowserPageView& view, float progress) = 0;
  virtual platform::Answer<void> OnBrowserPageViewDidChangeHistory(
      ZRBrowserPageView& /*view*/, const std::vector<std::shared_ptr<ZRNavigationItem>>& /*history*/,
      int32_t /*index*/) {
    return {};
  }
  virtual platform::Answer<void> OnBrowserPageViewShowUploadFileChooser(ZRBrowserPageView& /*view*/,
                                                                        const std::string& /*acceptTypes*/,
                                                                        bool /*multiSelect*/) {
    return {};
  }
  virtual platform::Answer<void> OnBrowserPageViewToggleFullscreenMode(ZRBrowserPageView& /*view*/, bool /*on*/) {
    return {};
  }
  virtual void OnBrowserPageViewDidReportFindInPageMatchCount(ZRBrowserPageView& view, uint32_t count) = 0;
  virtual void OnBrowserPageViewDidReportFindInPageSelection(ZRBrowserPageView& view, uint32_t index) = 0;

 protected:
  ~ZRBrowserPageViewDelegate() = default;
};

// A label that lays out and draws its text inset by 4 points on every side.
// Main thread only; held by the page view.
class ZRTooltipLabel : public platform::ui::Label {
 public:
  static std::shared_ptr<ZRTooltipLabel> Create(const platform::Rect& frame = {});
  platform::Rect TextRect() const override;

 protected:
  ZRTooltipLabel() = default;
  friend struct platform::ObjectAccess;
};

// The page's scroll-to-top and scroll-to-bottom buttons: plain buttons.
// Main thread only; held by the page view.
class ZRScrollToEdgeButton : public platform::ui::Button {
 public:
  static std::shared_ptr<ZRScrollToEdgeButton> Create();

 protected:
  ZRScrollToEdgeButton() = default;
  friend struct platform::ObjectAccess;
};

// The client library's view of one engine page, one per remote tab: it
// asks the browser client for the engine page once the session is
// connected (itself as the page's creator), keeps the page's main frame
// view as its back-most subview, receives the page's events through its
// page bridge and reports those the app cares about to its delegate. It
// keeps the page as large as the part of the view that shows content, an
// optional header above it, scales page text with the system text size and
// carries the page's modes (browser mode, full screen, theater, viewport,
// tap highlight).
// Threads: main thread only (checked). Notices are observed on it.
// Ownership: made by its owner (TalvoView, or the application object for a
// page the server opened); once it has a bridge, the bridge holds it
// strongly until the page's will-close (the only cycle). The engine page
// is held until its will-close; a page view that dies first closes it.
class ZRBrowserPageView : public platform::ui::View,
                          public quorvex::ZRBrowserPageBridgeDelegate,
                          public ZRMousePadViewDelegate,
                          public ZRBrowserInputAccessoryViewDelegate,
                          public ZRGamePadViewDelegate,
                          public platform::ui::TextAreaDelegate,
                          public ZRWebPopupMenuControllerDelegate,
                          public platform::ui::PopoverDelegate {
 public:
  static constexpr const char* kSkipCreateLogLine =
      "skip [self doCreateBrowserPage] because connection is not ready.";
  // Seconds between a layout and the page size it sends.
  static constexpr double kPageSizeDelay = 0.002;
  // Client type 104 waits this long before finishing a page's creation.
  static constexpr double kClientType104Wait = 2.0;
  static constexpr int32_t kClientType104 = 104;

  static std::shared_ptr<ZRBrowserPageView> Create(const platform::Rect& frame, bool incognito = false);
  // Whether a creator pointer handed to the engine names a live page view.
  static ZRBrowserPageView* FromCreator(void* creator);

  // Engine objects.
  // The page's bridge, made on first use.
  quorvex::ZRBrowserPageBridge* BrowserPageBridge();
  quorvex::BrowserPage* GetBrowserPage() const { return m_browserPage.get(); }
  std::shared_ptr<ZRBrowserMainFrameView> MainFrame() const { return m_mainFrame; }
  // Called by the main frame view when it is made.
  void SetMainFrame(std::shared_ptr<ZRBrowserMainFrameView> view);
  bool IsActivated() const;
  // The soft keyboard and text entry (ZRBrowserPageViewKeyboard.cpp). For
  // the page's own editing the hidden text area takes the keyboard, resting
  // at "_", and each change of it goes to the page as key input (or, into
  // a focused plug-in, through the remote clipboard and a paste); a native
  // text control only records itself as the keyboard's owner.
  static constexpr const char* kDummyRestText = "_";
  // The least time between two accepted shakes, in seconds.
  static constexpr double kShakeInterval = 3.0;
  static constexpr const char* kDeviceShakeNotice = "HLDeviceShake";
  static constexpr const char* kCompressedImageDidReload = "HLCompressedImageDidReload";
  // Seconds from ShowKeyboardForRect to its scroll.
  static constexpr double kShowRectDelay = 0.3;
  void ShowKeyboard();
  void ShowKeyboardForRect(const platform::Rect& rect);
  void HideKeyboard();
  bool IsKeyboardShowed() const;
  // A single tap reached the page at a page position: the visible pointer
  // moves there.
  void OnUserTapAt(const quorvex::RxIntPoint& p);
  const quorvex::RxIntPoint& LastUserTap() const { return m_lastUserTap; }
  void OnNativeTextShowKeyboardWithResponder(const std::shared_ptr<platform::ui::Responder>& responder);
  void OnNativeTextHideKeyboard();
  const std::u16string& LastText() const { return m_lastText; }
  void SetLastText(std::u16string text) { m_lastText = std::move(text); }
  void ResetDummyTextInput();
  // Typed text (UTF-8) to the engine page as a text input event.
  void InputTextEvent(const std::string& text);
  std::shared_ptr<ZRBrowserPepperObjectView> FocusedPepperObjectView() const;
  // The first plug-in view that reports focus: view itself, else its
  // subviews depth first in order.
  static std::shared_ptr<ZRBrowserPepperObjectView> FocusedPepperObjectViewInView(
      const std::shared_ptr<platform::ui::View>& view);
  void OnDeviceDidShake();
  double LastDeviceShakeTimestamp() const { return m_lastDeviceStakeTimestamp; }
  // The hidden text area's editing cycle.
  platform::Answer<bool> ShouldBeginEditing(platform::ui::TextArea& area) override;
  void DidChange(platform::ui::TextArea& area) override;
  void DidEndEditing(platform::ui::TextArea& area) override;
  // The accessory bar's buttons.
  void OnBrowserInputAccessoryViewHitPrevious(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitNext(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitSelectAll(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitCopy(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitCut(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitPaste(ZRBrowserInputAccessoryView& bar) override;
  void OnBrowserInputAccessoryViewHitDone(ZRBrowserInputAccessoryView& bar) override;
  // Asks the browser client for the engine page when connected and none
  // exists yet.
  void DoCreateBrowserPage();

  // Loading and history.
  // Loads url: at once with an engine page, else once the page exists.
  void LoadRequest(const std::string& url);
  const std::string& Request() const { return m_request; }
  // Restores a history at once with an engine page, else once it exists.
  bool RestoreNavigationHistory(std::vector<std::shared_ptr<ZRNavigationItem>> items, uint32_t index);
  // The stored history, else one item with the request as URL and title.
  std::vector<std::shared_ptr<ZRNavigationItem>> NavigationHistory() const;
  void SetNavigationHistory(std::vector<std::shared_ptr<ZRNavigationItem>> items) {
    m_navigationHistory = std::move(items);
  }
  void SetCurrentEntryIndex(uint32_t index) { m_currentEntryIndex = index; }
  uint32_t CurrentEntryIndex() const { return m_navigationHistory.empty() ? 0 : m_currentEntryIndex; }
  void ExecuteAction(const std::string& action, const std::string& argument);

  // Plain properties.
  int32_t PageId() const { return m_pageId; }
  void SetPageId(int32_t id) { m_pageId = id; }
  bool DisableFlashVideoButton() const { return m_disableFlashVideoButton; }
  void SetDisableFlashVideoButton(bool on) { m_disableFlashVideoButton = on; }
  bool AllowDynamicTextSize() const { return m_allowDynamicTextSize; }
  void SetAllowDynamicTextSize(bool on) { m_allowDynamicTextSize = on; }
  std::shared_ptr<ZRBrowserPageViewDelegate> Delegate() const { return m_delegate.Lock(); }
  void SetDelegate(platform::Weak<ZRBrowserPageViewDelegate> delegate);
  const quorvex::RepView::DialogInfo& DialogInfo() const { return m_dialogInfo; }
  void SetDialogInfo(const quorvex::RepView::DialogInfo& info) { m_dialogInfo = info; }
  bool Incognito() const { return m_incognito; }

  // Layout, zoom and modes.
  void Layout() override;
  const std::shared_ptr<platform::ui::View>& HeaderView() const { return m_headerView; }
  void SetHeaderView(std::shared_ptr<platform::ui::View> header);
  void SetUserInteractionEnabled(bool enabled);
  bool CanTakeFocus() const override { return true; }
  std::shared_ptr<platform::ui::View> InputPanel() const override { return m_inputView; }
  std::shared_ptr<platform::ui::View> InputAccessory() const override { return m_inputAccessoryView; }
  // 1.0, or the system's body text size over 17 when the page text follows it.
  float GetTextZoomFactor() const;
  void OnContentSizeCategoryChange();
  void SetBrowserMode(int32_t mode);
  int32_t BrowserMode() const;
  platform::Point ScrollOffset() const;
  void EnterFullscreenMode();
  void LeaveFullscreenMode();
  bool InFullscreenMode() const { return m_fullscreen; }
  platform::Size TheaterModeObjectSize() const;
  bool SupportTheaterMode() const;
  void EnterTheaterMode();
  void LeaveTheaterMode();
  bool InTheaterMode() const;
  void ShowHighlightRect(const platform::Rect& rect, const std::string& linkUrl, uint32_t imageId,
                         const std::string& imageUrl);
  void HideHighlightRect();
  // True between the keyboard's will-show and will-hide.
  bool IsGlobalKeyboardShow() const { return m_isGlobalKeyboardShow; }

  // The virtual mouse (ZRBrowserPageViewMouse.cpp): the pad and the pointer
  // over the page, the pad's requests as the page's mouse events. Positions:
  // view (the pointer's origin in this view), page (document coordinates:
  // (content offset + view position) / zoom) and screen (in the window's
  // root view).
  static constexpr double kMouseFadeSeconds = 0.15;
  void ShowMouse();
  void HideMouse();
  bool IsMouseShowed() const { return !m_mousePadView->Hidden(); }
  // Set or read as it is, without restriction.
  void SetMousePadFrame(const platform::Rect& frame) { m_mousePadView->SetFrame(frame); }
  platform::Rect MousePadFrame() const { return m_mousePadView->Frame(); }
  // (0, 0) without a main frame view or a usable zoom.
  platform::Point MousePosition() const;
  platform::Point MouseScreenPosition() const;
  // Moves the pointer to a page position (only with a main frame view).
  void SetMousePosition(platform::Point page);
  void OnMousePadViewDidMouseMoveBy(ZRMousePadView& pad, platform::Point delta, int32_t button,
                                    double timestamp) override;
  void OnMousePadViewDidButtonDown(ZRMousePadView& pad, int32_t button, double timestamp) override;
  void OnMousePadViewDidButtonUp(ZRMousePadView& pad, int32_t button, double timestamp) override;
  void OnMousePadViewDidMouseScrollBy(ZRMousePadView& pad, platform::Point delta, double timestamp) override;
  void OnMousePadViewDidHide(ZRMousePadView& pad) override;
  void OnMousePadViewSetLongPressProgress(ZRMousePadView& pad, float progress) override;
  void OnMousePadViewSetDragMode(ZRMousePadView& pad, bool on) override;

  // Game pads (ZRBrowserPageViewControls.cpp): both panels slide in from
  // the sides and out again; presses and releases reach the page as key
  // events carrying the key's name.
  static constexpr double kGamePadSlideSeconds = 0.15;
  void ShowGamePad();
  void HideGamePad();
  bool IsGamePadShowed() const { return !m_leftGamePadView->Hidden() && !m_rightGamePadView->Hidden(); }
  platform::Rect LeftGamePadFrame() const;
  platform::Rect RightGamePadFrame() const;
  void OnGamePadViewDidPressButton(ZRGamePadView& pad, int32_t button) override;
  void OnGamePadViewDidReleaseButton(ZRGamePadView& pad, int32_t button) override;
  void OnGamePadViewDidHide(ZRGamePadView& pad) override;

  // Scroll-to-edge buttons (ZRBrowserPageViewControls.cpp), told by the main
  // frame view: a flick faster than 1 point per millisecond shows the button
  // of its direction; it fades when the scrolling rests.
  static constexpr double kScrollButtonFadeSeconds = 0.5;
  // velocity: points per millisecond, positive towards the page's end.
  void OnUserEndDraggingWithVelocity(platform::Point velocity);
  void OnUserEndDecelerating();
  void UserScrollToTop();
  void UserScrollToBottom();

  // Uploads: the page's open file chooser is cancelled.
  void CancelUploadFileChooser();
  // Uploads (ZRBrowserPageViewUpload.cpp). Answers the chooser with data
  // sent through an upload stream; progress (fraction 0 to 1) may answer
  // false to stop; completion is called once per upload. Empty data
  // answers the chooser as not accepted. A running upload is aborted first.
  using UploadProgress = quorvex::Callback<bool(float fraction)>;
  using UploadCompletion = quorvex::Callback<void(bool success, const std::string& error)>;
  void FinishUploadFileChooserWithData(std::vector<uint8_t> data, const std::string& name, const std::string& type,
                                       UploadProgress progress, UploadCompletion completion);
  // The server fetches the file from url itself; a size beyond the wire's
  // signed 32 bits cancels the chooser instead.
  void FinishUploadFileChooserWithUrl(const std::string& url, const std::string& name, int64_t size);
  // Upload-stream events, relayed from the replication thread by the
  // stream's bridge (any thread); the work runs on the main queue, and only
  // for the upload the bridge belongs to.
  void OnFileStreamAccepted(uint64_t upload);
  void OnFileStreamRejected(uint64_t upload, unsigned reason, const std::string& message);
  void OnFileStreamAckSendData(uint64_t upload, uint64_t bytes);
  // The keep-awake name held while an upload or the "Uploading" alert runs.
  static constexpr const char* kUploadIdleTimerName = "ZRBrowserPageView.upload";
  static constexpr uint32_t kUploadChunkSize = 102400;
  const std::shared_ptr<platform::ui::AlertDialog>& UploadingAlert() const { return m_uploadingView; }

  // HTTP authentication (ZRBrowserPageViewDialogs.cpp): requests are
  // prompted for one at a time, oldest first, while the page is active.
  // False when the request is refused at once (too many pending).
  bool NeedAuthForHost(const std::string& host, const std::string& realm);
  size_t PendingAuthRequestCount() const { return m_authRequests.size(); }
  const std::shared_ptr<platform::ui::AlertDialog>& AuthAlert() const { return m_authAlertView; }
  // Routes the client's authentication requests to the page view of the
  // asking frame.
  static void InstallAuthRouter();
  // Page dialogs: the checkbox row offered in quick succession.
  static constexpr double kDisallowDialogsWindow = 1.5;
  const std::shared_ptr<platform::ui::Button>& DisallowDialogsCheckbox() const {
    return m_disallowJavaScriptAlertCheckbox;
  }
  // Page notices (ZRBrowserPageViewNotices.cpp).
  static constexpr double kActionMessageSeconds = 2.0;
  const std::shared_ptr<ZRPopoverViewController>& ValidationMessagePopover() const {
    return m_validationMessagePopover;
  }

  // Sent by the main frame view.
  void ReportFindInPageMatchCount(uint32_t count);
  void ReportFindInPageSelection(uint32_t index);

  // The parts made at initialisation.
  const std::shared_ptr<platform::ui::TextArea>& DummyTextInput() const { return m_dummyTextInput; }
  const std::shared_ptr<ZRBrowserInputAccessoryView>& InputAccessoryBar() const { return m_inputAccessoryBar; }
  const std::shared_ptr<ZRScrollToEdgeButton>& ScrollToTopButton() const { return m_scrollToTopButton; }
  const std::shared_ptr<ZRScrollToEdgeButton>& ScrollToBottomButton() const { return m_scrollToBottomButton; }
  const std::shared_ptr<ZRMousePointerView>& MousePointerView() const { return m_mousePointerView; }
  const std::shared_ptr<ZRMousePadView>& MousePadView() const { return m_mousePadView; }
  const std::shared_ptr<ZRTooltipLabel>& Tooltip() const { return m_tooltip; }
  const std::shared_ptr<ZRGamePadView>& LeftGamePadView() const { return m_leftGamePadView; }
  const std::shared_ptr<ZRGamePadView>& RightGamePadView() const { return m_rightGamePadView; }

  // Page events.
  void OnBrowserPageDidCreate(quorvex::BrowserPage* page) override;
  void OnBrowserPageWillClose(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidActivate(quorvex::BrowserPage* page) override;
  void OnBrowserPageWillDeactivate(quorvex::BrowserPage* page) override;
  void OnBrowserPageWillRecreate(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidRecreate(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidSetTitle(quorvex::BrowserPage* page, const std::string& title) override;
  void OnBrowserPageDidSetUrl(quorvex::BrowserPage* page, const std::string& url) override;
  void OnBrowserPageDidSetFaviconUrl(quorvex::BrowserPage* page, const std::vector<std::string>& urls) override;
  void OnBrowserPageDidChangeRect(quorvex::BrowserPage*, const platform::Rect&) override {}
  void OnBrowserPageDidSetCursor(quorvex::BrowserPage*, const quorvex::BrowserCursor&) override {}
  void OnBrowserPageDidChangeLoadingState(quorvex::BrowserPage* page, bool loading) override;
  void OnBrowserPageDidNewNavigation(quorvex::BrowserPage* page, const std::string& url) override;
  void OnBrowserPageNeedShowSaveLoginDialog(quorvex::BrowserPage* page, bool update) override;
  void OnBrowserPageSetTooltipText(quorvex::BrowserPage* page, const std::string& text) override;
  void OnBrowserPageNeedShowAlertDialog(quorvex::BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowConfirmDialog(quorvex::BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowPromptDialog(quorvex::BrowserPage* page, const std::string& message,
                                         const std::string& defaultInput) override;
  void OnBrowserPageNeedShowBeforeUnloadDialog(quorvex::BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowRepostFormDialog(quorvex::BrowserPage* page) override;
  void OnBrowserPageNeedShowActionMessage(quorvex::BrowserPage* page, const std::string& message,
                                          const std::string& position) override;
  void OnBrowserPageNeedShowFileChooserDialog(quorvex::BrowserPage* page, bool multiSelect,
                                              const std::string& acceptTypes) override;
  void OnBrowserPageToggleFullscreenMode(quorvex::BrowserPage* page, bool on) override;
  void OnBrowserPageDidSetHighlightInfo(quorvex::BrowserPage* page,
                                        const quorvex::RepView::HighlightInfo& info) override;
  void OnBrowserPageDidSetViewportInfo(quorvex::BrowserPage* page, const quorvex::RepView::ViewportInfo& info) override;
  void OnBrowserPageDidShowSoftInput(quorvex::BrowserPage* page, const platform::Rect& rect) override;
  void OnBrowserPageDidHideSoftInput(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidShowPopupMenu(quorvex::BrowserPage* page, const quorvex::WebPopupMenuInfo& menu,
                                     const platform::Rect& bounds) override;
  void OnBrowserPageDidClosePopupMenu(quorvex::BrowserPage*) override {}
  // Select menus (ZRBrowserPageViewMenus.cpp).
  void WebPopupMenuControllerDidSelectItems(ZRWebPopupMenuController& controller,
                                            std::span<const ZRWebPopupMenuItem> items) override;
  void DidDismissByTapOutside(platform::ui::Popover& popover) override;
  void DismissWebPopupMenuController();
  const std::shared_ptr<ZRWebPopupMenuController>& WebPopupMenuController() const { return m_webPopupMenuController; }
  const std::shared_ptr<platform::ui::Popover>& WebPopupMenuPopover() const { return m_webPopupMenuPopover; }
  void OnBrowserPageDidUpdateProgress(quorvex::BrowserPage* page, uint32_t percent) override;
  void OnBrowserPageDidBlockUrl(quorvex::BrowserPage* page, const std::string& blockedUrl,
                                const std::string& pageUrl) override;
  void OnBrowserPageNotifyCertificateError(quorvex::BrowserPage* page, const std::string& host) override;
  void OnBrowserPageDidLoadUnknownScheme(quorvex::BrowserPage* page, const std::string& url) override;
  void OnBrowserPageDidFileUploadConfirmed(quorvex::BrowserPage*) override {}
  void OnBrowserPageUpdateNavigationHistory(quorvex::BrowserPage* page,
                                            const std::vector<std::shared_ptr<ZRNavigationItem>>& history,
                                            int32_t index) override;
  void OnBrowserPageStartUpload(quorvex::BrowserPage* page) override;
  void OnBrowserPageUploadDone(quorvex::BrowserPage* page) override;
  void OnBrowserPagePrintPage(quorvex::BrowserPage* page) override;
  void OnBrowserPageShowValidationMessage(quorvex::BrowserPage* page, const platform::Rect& rect,
                                          const std::string& mainText, const std::string& supplementalText) override;
  void OnBrowserPageHideValidationMessage(quorvex::BrowserPage* page) override;
  void OnBrowserPagePreventScrollInThisTouch(quorvex::BrowserPage* page) override;
  void OnBrowserPageReceiveInputEventAck(quorvex::BrowserPage* page, uint32_t eventId) override;

 protected:
  ZRBrowserPageView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void InitWithFrame(bool incognito);
  void MakeScrollToEdgeButtons();
  void ObserveNotices();
  // Queues DoCreateBrowserPage on the main loop; logs the skip line when
  // the client is no longer connected by then (only when skipLog).
  void QueueCreateBrowserPage(bool skipLog);
  // The rest of a page's creation (the delegate told, the text zoom).
  void FinishPageCreation();
  void RestoreHistoryOnPage();
  void ApplyTextZoom(bool evenAtOne);
  void DelayUpdatePageSize();
  // Keyboard and text entry.
  void TrackTextViewChange();
  void OnKeyboardDidShow();
  void ExecuteCommand(const char* command);
  // Sends a page size when both sides are usable; else one log line.
  void SendPageSize(double width, double height);
  // Page dialogs and HTTP authentication (ZRBrowserPageViewDialogs.cpp).
  enum class JsDialog { kAlert, kConfirm, kPrompt };
  void ShowJavaScriptDialog(JsDialog kind, const std::string& message, const std::string& defaultInput);
  void ShowLeaveDialog(const std::string& title);
  // False (and the caller answers at once) when too many dialogs are open.
  bool ReserveDialogSlot();
  void AddDisallowJavaScriptAlertButton(platform::ui::AlertDialog& alert);
  void TapDisallowJavaScriptAlert();
  void PromptHttpAuth();
  // Answers every queued request as refused (the page or its view goes).
  void RefuseQueuedAuthRequests();
  // The virtual mouse.
  double HeaderBottom() const;
  std::optional<platform::Point> PagePositionOf(platform::Point view) const;
  platform::Point ScreenPositionOf(platform::Point view) const;
  void SendMouseEvent(int32_t type, uint32_t modifiers);
  // The same with the pointer's view position already at hand.
  void SendMouseEvent(int32_t type, uint32_t modifiers, platform::Point at);
  void ValidateMousePosition();
  // Uploads (ZRBrowserPageViewUpload.cpp).
  void SendUploadData();
  void SetFileChooserResponse(bool success, const std::string& error, bool answerPage = true);
  void UpdateUploadKeepAwake();
  void EndUploads();

  // Page view core.
  platform::Weak<ZRBrowserPageViewDelegate> m_delegate;
  // The delegate when it is a kit object (the owning TalvoView), for events
  // that come often (the title): called without a reference taken, inside a
  // DeathsDeferred scope. Sound on the main thread: alive when looked at
  // (m_delegate not expired), it stays so to the end of the scope, wherever
  // its last reference goes meanwhile. Null for any other delegate, which is
  // locked for each call.
  ZRBrowserPageViewDelegate* m_kitDelegate = nullptr;
  quorvex::ZRBrowserPageBridge* m_bridge = nullptr;
  quorvex::SmartPointer<quorvex::BrowserPage> m_browserPage;
  int32_t m_browserMode = 0;
  quorvex::RepView::DialogInfo m_dialogInfo;
  quorvex::RxIntPoint m_lastUserTap{-1, -1};
  bool m_incognito = false;
  bool m_fullscreen = false;
  std::shared_ptr<ZRBrowserMainFrameView> m_mainFrame;
  std::string m_request;
  std::vector<std::shared_ptr<ZRNavigationItem>> m_navigationHistory;
  uint32_t m_currentEntryIndex = 0;
  int32_t m_pageId = 0;
  bool m_disableFlashVideoButton = false;
  bool m_allowDynamicTextSize = false;
  std::shared_ptr<platform::ui::View> m_headerView;
  std::shared_ptr<ZRTooltipLabel> m_tooltip;
  std::shared_ptr<ZRScrollToEdgeButton> m_scrollToTopButton;
  std::shared_ptr<ZRScrollToEdgeButton> m_scrollToBottomButton;
  double m_scrollToBoundaryImageHeight = 0;
  std::shared_ptr<ZRMousePadView> m_mousePadView;
  std::shared_ptr<ZRMousePointerView> m_mousePointerView;
  bool m_mouseEverShowed = false;
  std::shared_ptr<ZRGamePadView> m_leftGamePadView;
  std::shared_ptr<ZRGamePadView> m_rightGamePadView;
  std::shared_ptr<platform::ui::TextArea> m_dummyTextInput;
  std::shared_ptr<ZRBrowserInputAccessoryView> m_inputAccessoryBar;
  // Keyboard and text entry.
  bool m_handWriteInput = false;
  std::u16string m_lastText;
  bool m_isGlobalKeyboardShow = false;
  // Weak: a control that goes without its end of editing owns nothing.
  platform::Weak<platform::ui::Responder> m_focusedTextControlResponder;
  double m_lastDeviceStakeTimestamp = 0;
  std::shared_ptr<platform::ui::View> m_inputView;
  std::shared_ptr<platform::ui::View> m_inputAccessoryView;
  // Select popup menus, validation messages.
  std::shared_ptr<ZRWebPopupMenuController> m_webPopupMenuController;
  std::shared_ptr<platform::ui::Popover> m_webPopupMenuPopover;
  std::shared_ptr<ZRPopoverViewController> m_validationMessagePopover;
  // HTTP authentication: pending (host, realm), oldest first.
  std::shared_ptr<platform::ui::AlertDialog> m_authAlertView;
  std::vector<std::pair<std::string, std::string>> m_authRequests;
  // JavaScript-dialog blocking.
  double m_lastTimeUserCloseJavaScriptAlert = 0;
  std::shared_ptr<platform::ui::Button> m_disallowJavaScriptAlertCheckbox;
  std::shared_ptr<platform::ui::Label> m_disallowJavaScriptAlertTextLabel;
  // Page dialogs on screen, bounded.
  int m_openDialogs = 0;
  // Uploads. The stream dies before its bridge (the bridge is its sender
  // callback); location: bytes sent, length: the last chunk's size.
  std::shared_ptr<ZRRepFileStreamBridge> m_fileStreamBridge;
  quorvex::SmartPointer<quorvex::RepFileStream> m_fileStream;
  uint64_t m_upload = 0;
  // Shared with the data packages in flight, which send it without a copy;
  // null when no upload runs.
  std::shared_ptr<const std::vector<uint8_t>> m_uploadData;
  std::pair<uint64_t, uint64_t> m_uploadRange{0, 0};
  UploadProgress m_uploadProgress;
  UploadCompletion m_uploadCompletion;
  std::shared_ptr<platform::ui::AlertDialog> m_uploadingView;
  // A page's creation waiting out client type 104's two seconds.
  bool m_creationPending = false;
};

}  // namespace talvo
