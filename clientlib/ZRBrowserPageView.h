#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserInputAccessoryView.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRGamePadView.h"
#include "clientlib/ZRMousePadView.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace platform::ui {
class AlertDialog;
class TextArea;
}  // namespace platform::ui

namespace talvo {

class ZRBrowserMainFrameView;
class ZRBrowserPageView;
class ZRPopoverViewController;

// What a page view reports to its owner (TalvoView). The methods returning
// an Answer are sent only to a delegate that answers them; the others are
// sent whenever a delegate is set.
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
// Still to come, each with its own work (fields declared below): uploads
// and the file chooser beyond cancelling, JavaScript and form dialogs, HTTP
// authentication, the tooltip's and notices' events, select popup menus,
// the virtual mouse, game-pad input, the scroll-to-edge buttons' actions,
// the keyboard and text entry with its accessory bar.
// Threads: main thread only (checked). Notices are observed on it.
// Ownership: made by its owner (TalvoView, or the application object for a
// page the server opened); once it has a bridge, the bridge holds it
// strongly until the page's will-close (the only cycle). The engine page
// is held until its will-close; a page view that dies first closes it.
class ZRBrowserPageView : public platform::ui::View,
                          public quorvex::ZRBrowserPageBridgeDelegate,
                          public ZRMousePadViewDelegate,
                          public ZRBrowserInputAccessoryViewDelegate,
                          public ZRGamePadViewDelegate {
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
  // The soft keyboard for the page (ZRBrowserPageViewKeyboard.cpp). Least
  // form: the keyboard is the page's while a view inside the page view has
  // focus and the keyboard is up; ShowKeyboard focuses the page's hidden
  // text receiver (typed text reaches the page once text entry lands).
  void ShowKeyboard();
  void HideKeyboard();
  bool IsKeyboardShowed() const;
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
  void SetDelegate(platform::Weak<ZRBrowserPageViewDelegate> delegate) { m_delegate = std::move(delegate); }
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

  // Uploads: the page's open file chooser is cancelled.
  void CancelUploadFileChooser();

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
  void OnBrowserPageNeedShowSaveLoginDialog(quorvex::BrowserPage*, bool) override {}
  void OnBrowserPageSetTooltipText(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowAlertDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowConfirmDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowPromptDialog(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowBeforeUnloadDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowRepostFormDialog(quorvex::BrowserPage*) override {}
  void OnBrowserPageNeedShowActionMessage(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowFileChooserDialog(quorvex::BrowserPage* page, bool multiSelect,
                                              const std::string& acceptTypes) override;
  void OnBrowserPageToggleFullscreenMode(quorvex::BrowserPage* page, bool on) override;
  void OnBrowserPageDidSetHighlightInfo(quorvex::BrowserPage* page,
                                        const quorvex::RepView::HighlightInfo& info) override;
  void OnBrowserPageDidSetViewportInfo(quorvex::BrowserPage* page, const quorvex::RepView::ViewportInfo& info) override;
  void OnBrowserPageDidShowSoftInput(quorvex::BrowserPage* page, const platform::Rect& rect) override;
  void OnBrowserPageDidHideSoftInput(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidShowPopupMenu(quorvex::BrowserPage*, const quorvex::WebPopupMenuInfo&,
                                     const platform::Rect&) override {}
  void OnBrowserPageDidClosePopupMenu(quorvex::BrowserPage*) override {}
  void OnBrowserPageDidUpdateProgress(quorvex::BrowserPage* page, uint32_t percent) override;
  void OnBrowserPageDidBlockUrl(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNotifyCertificateError(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidLoadUnknownScheme(quorvex::BrowserPage* page, const std::string& url) override;
  void OnBrowserPageDidFileUploadConfirmed(quorvex::BrowserPage*) override {}
  void OnBrowserPageUpdateNavigationHistory(quorvex::BrowserPage* page,
                                            const std::vector<std::shared_ptr<ZRNavigationItem>>& history,
                                            int32_t index) override;
  void OnBrowserPageStartUpload(quorvex::BrowserPage*) override {}
  void OnBrowserPageUploadDone(quorvex::BrowserPage*) override {}
  void OnBrowserPagePrintPage(quorvex::BrowserPage*) override {}
  void OnBrowserPageShowValidationMessage(quorvex::BrowserPage*, const platform::Rect&, const std::string&,
                                          const std::string&) override {}
  void OnBrowserPageHideValidationMessage(quorvex::BrowserPage*) override {}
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
  // Sends a page size when both sides are usable; else one log line.
  void SendPageSize(double width, double height);

  // Page view core.
  platform::Weak<ZRBrowserPageViewDelegate> m_delegate;
  quorvex::ZRBrowserPageBridge* m_bridge = nullptr;
  quorvex::SmartPointer<quorvex::BrowserPage> m_browserPage;
  int32_t m_browserMode = 0;
  quorvex::RepView::DialogInfo m_dialogInfo;
  bool m_incognito = false;
  bool m_fullscreen = false;
  std::shared_ptr<ZRBrowserMainFrameView> m_mainFrame;
  std::string m_request;
  std::vector<std::shared_ptr<ZRNavigationItem>> m_navigationHistory;
  uint32_t m_currentEntryIndex = 0;
  int32_t m_pageId = 0;
  // Takes focus for ShowKeyboard; made on first use.
  std::shared_ptr<platform::ui::View> m_keyboardReceiver;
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
  platform::Rect m_leftGamePadFrame;
  platform::Rect m_rightGamePadFrame;
  std::shared_ptr<platform::ui::TextArea> m_dummyTextInput;
  std::shared_ptr<ZRBrowserInputAccessoryView> m_inputAccessoryBar;
  // Keyboard and text entry.
  bool m_handWriteInput = false;
  std::string m_lastText;
  bool m_isGlobalKeyboardShow = false;
  platform::Weak<platform::ui::Responder> m_focusedTextControlResponder;
  double m_lastDeviceStakeTimestamp = 0;
  std::shared_ptr<platform::ui::View> m_inputView;
  std::shared_ptr<platform::ui::View> m_inputAccessoryView;
  // Select popup menus, validation messages.
  std::shared_ptr<platform::Object> m_webPopupMenuController;
  std::shared_ptr<ZRPopoverViewController> m_webPopupMenuPopover;
  std::shared_ptr<ZRPopoverViewController> m_validationMessagePopover;
  // HTTP authentication.
  std::shared_ptr<platform::ui::AlertDialog> m_authAlertView;
  std::vector<std::pair<std::string, std::string>> m_authRequests;
  // JavaScript-dialog blocking.
  double m_lastTimeUserCloseJavaScriptAlert = 0;
  std::shared_ptr<platform::ui::Button> m_disallowJavaScriptAlertCheckbox;
  std::shared_ptr<platform::ui::Label> m_disallowJavaScriptAlertTextLabel;
  // Uploads.
  std::shared_ptr<platform::Object> m_fileStreamBridge;
  std::shared_ptr<platform::Object> m_fileStream;
  std::vector<uint8_t> m_uploadData;
  std::pair<uint64_t, uint64_t> m_uploadRange{0, 0};
  double m_uploadProgress = 0;
  std::function<void(bool)> m_uploadCompletion;
  std::shared_ptr<platform::ui::View> m_uploadingView;
  // A page's creation waiting out client type 104's two seconds.
  bool m_creationPending = false;
};

}  // namespace talvo
