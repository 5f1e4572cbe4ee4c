#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "client/public/BrowserPage.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "platform/ui/View.h"

namespace talvo {

class ZRBrowserMainFrameView;

// The client library's view of one engine page, one per remote tab: it
// asks the browser client for the engine page once the session is
// connected (itself as the page's creator), keeps the page's main frame
// view as its back-most subview and receives the page's events through its
// page bridge. Least form: creation, loading a URL, the page's creation
// and close, the address and the loading state; the other events are
// stored or ignored. Dialogs, keyboard and text entry, the mouse pad, game
// pads, uploads, popup menus, history and the delegate to TalvoView come
// with the page view's own work.
// Threads: main thread only (checked).
// Ownership: made by its owner (or by the application object for a page
// the server opened); once it has a bridge, the bridge holds it strongly
// until the page closes. The engine page is held until its will-close.
class ZRBrowserPageView : public platform::ui::View, public quorvex::ZRBrowserPageBridgeDelegate {
 public:
  static std::shared_ptr<ZRBrowserPageView> Create(const platform::Rect& frame, bool incognito = false);
  // Whether a creator pointer handed to the engine names a live page view.
  static ZRBrowserPageView* FromCreator(void* creator);

  // The page's bridge, made on first use.
  quorvex::ZRBrowserPageBridge* BrowserPageBridge();
  quorvex::BrowserPage* GetBrowserPage() const { return m_browserPage.get(); }
  int32_t BrowserMode() const { return m_browserMode; }
  void SetBrowserMode(int32_t mode) { m_browserMode = mode; }
  std::shared_ptr<ZRBrowserMainFrameView> MainFrame() const { return m_mainFrame; }
  void SetMainFrame(std::shared_ptr<ZRBrowserMainFrameView> view) { m_mainFrame = std::move(view); }
  bool IsActivated() const;
  // The soft keyboard for the page (ZRBrowserPageViewKeyboard.cpp). Least
  // form: the keyboard is the page's while a view inside the page view has
  // focus and the keyboard is up; ShowKeyboard focuses the page's hidden
  // text receiver (typed text reaches the page once text entry lands).
  void ShowKeyboard();
  void HideKeyboard();
  bool IsKeyboardShowed() const;
  const std::string& Request() const { return m_request; }
  int32_t PageId() const { return m_pageId; }
  void SetPageId(int32_t id) { m_pageId = id; }

  // Loads url: at once with an engine page, else once the page exists.
  void LoadRequest(const std::string& url);
  // Asks the browser client for the engine page when connected and none
  // exists yet.
  void DoCreateBrowserPage();

  // Page events.
  void OnBrowserPageDidCreate(quorvex::BrowserPage* page) override;
  void OnBrowserPageWillClose(quorvex::BrowserPage* page) override;
  void OnBrowserPageDidActivate(quorvex::BrowserPage*) override {}
  void OnBrowserPageWillDeactivate(quorvex::BrowserPage*) override {}
  void OnBrowserPageWillRecreate(quorvex::BrowserPage*) override {}
  void OnBrowserPageDidRecreate(quorvex::BrowserPage*) override {}
  void OnBrowserPageDidSetTitle(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidSetUrl(quorvex::BrowserPage* page, const std::string& url) override;
  void OnBrowserPageDidSetFaviconUrl(quorvex::BrowserPage*, const std::vector<std::string>&) override {}
  void OnBrowserPageDidChangeRect(quorvex::BrowserPage*, const platform::Rect&) override {}
  void OnBrowserPageDidSetCursor(quorvex::BrowserPage*, const quorvex::BrowserCursor&) override {}
  void OnBrowserPageDidChangeLoadingState(quorvex::BrowserPage* page, bool loading) override;
  void OnBrowserPageDidNewNavigation(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowSaveLoginDialog(quorvex::BrowserPage*, bool) override {}
  void OnBrowserPageSetTooltipText(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowAlertDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowConfirmDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowPromptDialog(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowBeforeUnloadDialog(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageNeedShowRepostFormDialog(quorvex::BrowserPage*) override {}
  void OnBrowserPageNeedShowActionMessage(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNeedShowFileChooserDialog(quorvex::BrowserPage*, bool, const std::string&) override {}
  void OnBrowserPageToggleFullscreenMode(quorvex::BrowserPage*, bool) override {}
  void OnBrowserPageDidSetHighlightInfo(quorvex::BrowserPage*, const quorvex::RepView::HighlightInfo&) override {}
  void OnBrowserPageDidSetViewportInfo(quorvex::BrowserPage*, const quorvex::RepView::ViewportInfo&) override {}
  void OnBrowserPageDidShowSoftInput(quorvex::BrowserPage*, const platform::Rect&) override {}
  void OnBrowserPageDidHideSoftInput(quorvex::BrowserPage*) override {}
  void OnBrowserPageDidShowPopupMenu(quorvex::BrowserPage*, const quorvex::WebPopupMenuInfo&,
                                     const platform::Rect&) override {}
  void OnBrowserPageDidClosePopupMenu(quorvex::BrowserPage*) override {}
  void OnBrowserPageDidUpdateProgress(quorvex::BrowserPage*, uint32_t) override {}
  void OnBrowserPageDidBlockUrl(quorvex::BrowserPage*, const std::string&, const std::string&) override {}
  void OnBrowserPageNotifyCertificateError(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidLoadUnknownScheme(quorvex::BrowserPage*, const std::string&) override {}
  void OnBrowserPageDidFileUploadConfirmed(quorvex::BrowserPage*) override {}
  void OnBrowserPageUpdateNavigationHistory(quorvex::BrowserPage*,
                                            const std::vector<std::shared_ptr<ZRNavigationItem>>&,
                                            int32_t) override {}
  void OnBrowserPageStartUpload(quorvex::BrowserPage*) override {}
  void OnBrowserPageUploadDone(quorvex::BrowserPage*) override {}
  void OnBrowserPagePrintPage(quorvex::BrowserPage*) override {}
  void OnBrowserPageShowValidationMessage(quorvex::BrowserPage*, const platform::Rect&, const std::string&,
                                          const std::string&) override {}
  void OnBrowserPageHideValidationMessage(quorvex::BrowserPage*) override {}
  void OnBrowserPagePreventScrollInThisTouch(quorvex::BrowserPage*) override {}
  void OnBrowserPageReceiveInputEventAck(quorvex::BrowserPage*, uint32_t) override {}

 protected:
  ZRBrowserPageView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void InitWithFrame(bool incognito);
  // Queues DoCreateBrowserPage on the main loop.
  void QueueCreateBrowserPage();

  quorvex::ZRBrowserPageBridge* m_bridge = nullptr;
  quorvex::SmartPointer<quorvex::BrowserPage> m_browserPage;
  int32_t m_browserMode = 0;
  quorvex::RepView::DialogInfo m_dialogInfo;
  bool m_incognito = false;
  std::shared_ptr<ZRBrowserMainFrameView> m_mainFrame;
  std::string m_request;
  int32_t m_pageId = 0;
  // Takes focus for ShowKeyboard; made on first use.
  std::shared_ptr<platform::ui::View> m_keyboardReceiver;
};

}  // namespace talvo
