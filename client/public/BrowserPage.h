#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "app/BrowserInputEvent.h"
#include "app/RepView.h"
#include "base/memory/SmartObjectBase.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class BrowserFrame;
class BrowserPage;

// The mouse cursor the server set on a page: the view's cursor type, passed
// through.
struct BrowserCursor {
  int32_t type = 0;
};

// What a page reports to its embedder, on the main thread and only while the
// page is open: OnBrowserPageDidCreate first, OnBrowserPageDidActivate right
// after it when the page starts active, then the view's events in the order
// it reported them, recreation in Will/Did pairs, OnBrowserPageWillClose
// last. Every operation is optional.
class BrowserPageDelegate {
 public:
  virtual void OnBrowserPageDidCreate(BrowserPage* /*page*/) {}
  // The last call the delegate gets from this page.
  virtual void OnBrowserPageWillClose(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidActivate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageWillDeactivate(BrowserPage* /*page*/) {}
  // The page replaces its view by a new one after a new session.
  virtual void OnBrowserPageWillRecreate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidRecreate(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidSetTitle(BrowserPage* /*page*/, const std::string& /*title*/) {}
  // The page always passes navigation type 7.
  virtual void OnBrowserPageDidSetUrl(BrowserPage* /*page*/, const std::string& /*url*/, int /*navigationType*/) {}
  virtual void OnBrowserPageDidSetFaviconUrl(BrowserPage* /*page*/, const std::list<std::string>& /*urls*/) {}
  virtual void OnBrowserPageDidChangeRect(BrowserPage* /*page*/, const RxIntRect& /*rect*/) {}
  virtual void OnBrowserPageDidSetCursor(BrowserPage* /*page*/, const BrowserCursor& /*cursor*/) {}
  virtual void OnBrowserPageDidChangeLoadingState(BrowserPage* /*page*/, bool /*loading*/) {}
  // Followed at once by OnBrowserPageDidSetUrl with the same URL.
  virtual void OnBrowserPageDidNewNavigation(BrowserPage* /*page*/, const std::string& /*url*/) {}
  // update: a stored login would be updated rather than added.
  virtual void OnBrowserPageAskSaveLogin(BrowserPage* /*page*/, bool /*update*/) {}
  virtual void OnBrowserPageSetTooltipText(BrowserPage* /*page*/, const std::string& /*text*/) {}
  virtual void OnBrowserPageNeedShowAlertDialog(BrowserPage* /*page*/, const std::string& /*message*/) {}
  virtual void OnBrowserPageNeedShowConfirmDialog(BrowserPage* /*page*/, const std::string& /*message*/) {}
  virtual void OnBrowserPageNeedShowPromptDialog(BrowserPage* /*page*/, const std::string& /*message*/,
                                                 const std::string& /*defaultInput*/) {}
  virtual void OnBrowserPageNeedShowBeforeUnloadDialog(BrowserPage* /*page*/, const std::string& /*message*/) {}
  virtual void OnBrowserPageNeedShowRepostFormDialog(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageNeedShowActionMessage(BrowserPage* /*page*/, const std::string& /*message*/,
                                                  const std::string& /*position*/) {}
  virtual void OnBrowserPageNeedShowFileChooserDialog(BrowserPage* /*page*/, bool /*multipleSelection*/,
                                                      const std::string& /*acceptTypes*/) {}
  virtual void OnBrowserPageToggleFullscreenMode(BrowserPage* /*page*/, bool /*on*/) {}
  virtual void OnBrowserPageDidSetHighlightInfo(BrowserPage* /*page*/, const RepView::HighlightInfo& /*info*/) {}
  virtual void OnBrowserPageDidSetViewportInfo(BrowserPage* /*page*/, const RepView::ViewportInfo& /*info*/) {}
  virtual void OnBrowserPageDidShowSoftInput(BrowserPage* /*page*/, const RxIntRect& /*rect*/) {}
  virtual void OnBrowserPageDidHideSoftInput(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageDidShowPopupMenu(BrowserPage* /*page*/, const WebPopupMenuInfo& /*menu*/,
                                             const RxIntRect& /*bounds*/) {}
  virtual void OnBrowserPageDidClosePopupMenu(BrowserPage* /*page*/) {}
  // Rising values only, and 0 after 100.
  virtual void OnBrowserPageUpdateProgress(BrowserPage* /*page*/, unsigned int /*progress*/) {}
  virtual void OnBrowserPageDidBlockUrl(BrowserPage* /*page*/, const std::string& /*blockedUrl*/,
                                        const std::string& /*pageUrl*/) {}
  virtual void OnBrowserPageNotifyCertificateError(BrowserPage* /*page*/, const std::string& /*host*/) {}
  virtual void OnBrowserPageLoadUnknownScheme(BrowserPage* /*page*/, const std::string& /*url*/) {}
  virtual void OnBrowserPageFileUploadConfirmed(BrowserPage* /*page*/) {}
  virtual void OnBrowserUpdateNavigationHistory(BrowserPage* /*page*/, const std::vector<NavigationItem>& /*items*/,
                                                int /*currentIndex*/) {}
  virtual void OnBrowserPageStartUpload(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageUploadDone(BrowserPage* /*page*/) {}
  virtual void OnBrowserPagePrintPage(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageShowValidationMessage(BrowserPage* /*page*/, const RxIntRect& /*anchor*/,
                                                  const std::string& /*mainText*/,
                                                  const std::string& /*supplementalText*/) {}
  virtual void OnBrowserPageHideValidationMessage(BrowserPage* /*page*/) {}
  // The page consumed the current touch: the embedder must not scroll for it.
  virtual void OnBrowserPagePreventScrollInThisTouch(BrowserPage* /*page*/) {}
  virtual void OnBrowserPageInputEventAck(BrowserPage* /*page*/, unsigned int /*eventId*/) {}

 protected:
  ~BrowserPageDelegate() = default;
};

// Makes the delegate of each new page, asked once just before the page
// exists (main thread). The page does not own what it returns.
class BrowserPageDelegateFactory {
 public:
  struct PageCreateInfo {
    // Empty for a page the server opened.
    std::string url;
    bool fromServer = false;
    // Always true for a page the client makes; the view's activation for one
    // the server opened.
    bool initiallyActivated = false;
    // What the embedder passed to NewPage (its page view); null for a page
    // the server opened.
    void* creator = nullptr;
  };
  virtual BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo& info) = 0;

 protected:
  ~BrowserPageDelegateFactory() = default;
};

// One remote page (a tab, or a dialog window the server opened) as the
// embedder holds it. Made by BrowserClient::NewPage or when the server opens
// a page. After Close the navigation, sizing, input, selection, activation,
// command and extension operations do nothing; the find, upload-cancel,
// full-screen and mode operations and the queries still reach the view.
// Threads: main thread only; nothing blocks. Reference counted; the page
// holds itself until Close, and the browser client lists it while it is
// open.
class BrowserPage : public SmartObjectBase {
 public:
  // The page's user-agent mode: the view's values 0, 1 and 2.
  enum BrowserMode : int32_t { kBrowserModeDesktop = 0, kBrowserModeDefault = 1, kBrowserModeMobile = 2 };

  // Closes the page for good; a second call does nothing.
  virtual void Close() = 0;
  // The whole history and the entry to show (the index keeps its low 16
  // bits).
  virtual void RestoreNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) = 0;
  // Reports OnBrowserPageDidSetUrl before it returns.
  virtual void NavigateToUrl(const std::string& url) = 0;
  virtual void NavigateToNext() = 0;
  virtual void NavigateToPrev() = 0;
  virtual void NavigateToIndex(int index) = 0;
  virtual void IgnoreCertificateError() = 0;
  virtual void Reload() = 0;
  // The main frame takes the new width and height; both report
  // OnBrowserPageDidChangeRect before they return.
  virtual void SetPageRect(const RxIntRect& rect) = 0;
  // Keeps the window's origin.
  virtual void SetPageSize(const RxIntSize& size) = 0;
  virtual void InputEvent(const BrowserInputEvent& event) = 0;
  // Accepted and ignored.
  virtual void BeginSelection(const RxIntPoint& point) = 0;
  virtual void SetSelection(const RxIntPoint& start, const RxIntPoint& end) = 0;
  // Reports only a change.
  virtual void SetActivation(bool active) = 0;
  virtual void ExecuteCommand(const std::string& command, const std::string& argument) = 0;
  // parameters: key=value pairs joined by ampersands; "type=oauth" appends
  // the access token of the named "provider" when one is stored.
  virtual void ExecuteExtension(const std::string& action, const std::string& parameters) = 0;
  // Values other than 0, 1 and 2 are ignored.
  virtual void SetBrowserMode(BrowserMode mode) = 0;
  // 0 for any view mode other than 1 and 2.
  virtual BrowserMode GetBrowserMode() = 0;
  virtual void FindInPage(const std::string& text, bool forward, bool next) = 0;
  virtual void StopFindInPage() = 0;
  virtual void CancelUploadFileChooser() = 0;
  // The page's number, fixed at creation.
  virtual int GetPageID() = 0;
  virtual bool IsActivated() const = 0;
  virtual bool IsIncognito() const = 0;
  virtual const RepView::DialogInfo& GetDialogInfo() const = 0;
  // The view's render mode (0 when it has none).
  virtual int GetRenderMode() const = 0;
  virtual void EnterFullscreen() = 0;
  virtual void ExitFullscreen() = 0;
  // Null once the page is closed.
  virtual BrowserPageDelegate* GetDelegate() = 0;
  // The replicated view (no reference is counted for the caller).
  virtual RepView* GetRepView() = 0;
  // The main frame; null until the server has made it and after it is gone.
  virtual BrowserFrame* GetFrame() = 0;
};

}  // namespace quorvex
