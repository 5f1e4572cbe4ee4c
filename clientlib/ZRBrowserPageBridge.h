#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/public/BrowserPage.h"
#include "clientlib/ZRRecords.h"
#include "platform/graphics/Geometry.h"

namespace quorvex {

// What a page view does with its engine page's events: one message per
// engine operation, in the engine's order, every one required. The page
// comes first; texts arrive as valid UTF-8 ("" for text that is not),
// rectangles as kit rectangles, lists in list order, the history as
// navigation items; the cursor, highlight, viewport and popup-menu records
// by reference, unconverted. Implemented by the page view.
class ZRBrowserPageBridgeDelegate {
 public:
  virtual void OnBrowserPageDidCreate(BrowserPage* page) = 0;
  // The last message of the page's bridge.
  virtual void OnBrowserPageWillClose(BrowserPage* page) = 0;
  virtual void OnBrowserPageDidActivate(BrowserPage* page) = 0;
  virtual void OnBrowserPageWillDeactivate(BrowserPage* page) = 0;
  virtual void OnBrowserPageWillRecreate(BrowserPage* page) = 0;
  virtual void OnBrowserPageDidRecreate(BrowserPage* page) = 0;
  virtual void OnBrowserPageDidSetTitle(BrowserPage* page, const std::string& title) = 0;
  // Whatever navigation set the address: the kind is not passed on.
  virtual void OnBrowserPageDidSetUrl(BrowserPage* page, const std::string& url) = 0;
  virtual void OnBrowserPageDidSetFaviconUrl(BrowserPage* page, const std::vector<std::string>& urls) = 0;
  virtual void OnBrowserPageDidChangeRect(BrowserPage* page, const platform::Rect& rect) = 0;
  virtual void OnBrowserPageDidSetCursor(BrowserPage* page, const BrowserCursor& cursor) = 0;
  virtual void OnBrowserPageDidChangeLoadingState(BrowserPage* page, bool loading) = 0;
  virtual void OnBrowserPageDidNewNavigation(BrowserPage* page, const std::string& url) = 0;
  virtual void OnBrowserPageNeedShowSaveLoginDialog(BrowserPage* page, bool update) = 0;
  virtual void OnBrowserPageSetTooltipText(BrowserPage* page, const std::string& text) = 0;
  virtual void OnBrowserPageNeedShowAlertDialog(BrowserPage* page, const std::string& message) = 0;
  virtual void OnBrowserPageNeedShowConfirmDialog(BrowserPage* page, const std::string& message) = 0;
  virtual void OnBrowserPageNeedShowPromptDialog(BrowserPage* page, const std::string& message,
                                                 const std::string& defaultInput) = 0;
  virtual void OnBrowserPageNeedShowBeforeUnloadDialog(BrowserPage* page, const std::string& message) = 0;
  virtual void OnBrowserPageNeedShowRepostFormDialog(BrowserPage* page) = 0;
  virtual void OnBrowserPageNeedShowActionMessage(BrowserPage* page, const std::string& message,
                                                  const std::string& position) = 0;
  virtual void OnBrowserPageNeedShowFileChooserDialog(BrowserPage* page, bool multipleSelection,
                                                      const std::string& acceptTypes) = 0;
  virtual void OnBrowserPageToggleFullscreenMode(BrowserPage* page, bool on) = 0;
  virtual void OnBrowserPageDidSetHighlightInfo(BrowserPage* page, const RepView::HighlightInfo& info) = 0;
  virtual void OnBrowserPageDidSetViewportInfo(BrowserPage* page, const RepView::ViewportInfo& info) = 0;
  virtual void OnBrowserPageDidShowSoftInput(BrowserPage* page, const platform::Rect& rect) = 0;
  virtual void OnBrowserPageDidHideSoftInput(BrowserPage* page) = 0;
  virtual void OnBrowserPageDidShowPopupMenu(BrowserPage* page, const WebPopupMenuInfo& menu,
                                             const platform::Rect& bounds) = 0;
  virtual void OnBrowserPageDidClosePopupMenu(BrowserPage* page) = 0;
  virtual void OnBrowserPageDidUpdateProgress(BrowserPage* page, uint32_t progress) = 0;
  virtual void OnBrowserPageDidBlockUrl(BrowserPage* page, const std::string& url, const std::string& pageUrl) = 0;
  virtual void OnBrowserPageNotifyCertificateError(BrowserPage* page, const std::string& text) = 0;
  virtual void OnBrowserPageDidLoadUnknownScheme(BrowserPage* page, const std::string& url) = 0;
  virtual void OnBrowserPageDidFileUploadConfirmed(BrowserPage* page) = 0;
  virtual void OnBrowserPageUpdateNavigationHistory(
      BrowserPage* page, const std::vector<std::shared_ptr<talvo::ZRNavigationItem>>& history,
      int32_t currentIndex) = 0;
  virtual void OnBrowserPageStartUpload(BrowserPage* page) = 0;
  virtual void OnBrowserPageUploadDone(BrowserPage* page) = 0;
  virtual void OnBrowserPagePrintPage(BrowserPage* page) = 0;
  virtual void OnBrowserPageShowValidationMessage(BrowserPage* page, const platform::Rect& anchor,
                                                  const std::string& mainText,
                                                  const std::string& supplementalText) = 0;
  virtual void OnBrowserPageHideValidationMessage(BrowserPage* page) = 0;
  virtual void OnBrowserPagePreventScrollInThisTouch(BrowserPage* page) = 0;
  virtual void OnBrowserPageReceiveInputEventAck(BrowserPage* page, uint32_t eventId) = 0;

 protected:
  ~ZRBrowserPageBridgeDelegate() = default;
};

// Makes the bridge of each new engine page. Implemented by the application
// object (main thread).
class ZRBrowserPageBridgeFactoryDelegate {
 public:
  // The bridge for the page described; null for none.
  virtual class ZRBrowserPageBridge* CreateBrowserPageBridgeWithInfo(
      const BrowserPageDelegateFactory::PageCreateInfo& info) = 0;

 protected:
  ~ZRBrowserPageBridgeFactoryDelegate() = default;
};

// The engine's page-delegate factory in the client library: asks its
// delegate, held weakly, for the new page's bridge; null without one.
// Threads: main thread (the engine asks there). Held by value by the
// application object.
class BrowserPageBridgeFactory final : public BrowserPageDelegateFactory {
 public:
  // Set once, after construction.
  void SetDelegate(std::weak_ptr<ZRBrowserPageBridgeFactoryDelegate> delegate) { m_delegate = std::move(delegate); }
  BrowserPageDelegate* CreateBrowserPageDelegate(const PageCreateInfo& info) override;

 private:
  std::weak_ptr<ZRBrowserPageBridgeFactoryDelegate> m_delegate;
};

// One engine page's delegate in the client library: passes each event on
// to the page view as one message, synchronously, converting only what the
// view displays. Holds the view strongly, so the view lives as long as its
// page; a bridge made without a view drops every message.
// Threads: the engine's calling thread, the main thread (checked).
// Ownership: its own; made by the page view through Create, handed to the
// engine page as its delegate, and deleted by itself right after passing
// on the page's will-close, its last message.
class ZRBrowserPageBridge final : public BrowserPageDelegate {
 public:
  static ZRBrowserPageBridge* Create(std::shared_ptr<ZRBrowserPageBridgeDelegate> delegate);

  void OnBrowserPageDidCreate(BrowserPage* page) override;
  void OnBrowserPageWillClose(BrowserPage* page) override;
  void OnBrowserPageDidActivate(BrowserPage* page) override;
  void OnBrowserPageWillDeactivate(BrowserPage* page) override;
  void OnBrowserPageWillRecreate(BrowserPage* page) override;
  void OnBrowserPageDidRecreate(BrowserPage* page) override;
  void OnBrowserPageDidSetTitle(BrowserPage* page, const std::string& title) override;
  void OnBrowserPageDidSetUrl(BrowserPage* page, const std::string& url, int navigationType) override;
  void OnBrowserPageDidSetFaviconUrl(BrowserPage* page, const std::list<std::string>& urls) override;
  void OnBrowserPageDidChangeRect(BrowserPage* page, const RxIntRect& rect) override;
  void OnBrowserPageDidSetCursor(BrowserPage* page, const BrowserCursor& cursor) override;
  void OnBrowserPageDidChangeLoadingState(BrowserPage* page, bool loading) override;
  void OnBrowserPageDidNewNavigation(BrowserPage* page, const std::string& url) override;
  void OnBrowserPageAskSaveLogin(BrowserPage* page, bool update) override;
  void OnBrowserPageSetTooltipText(BrowserPage* page, const std::string& text) override;
  void OnBrowserPageNeedShowAlertDialog(BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowConfirmDialog(BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowPromptDialog(BrowserPage* page, const std::string& message,
                                         const std::string& defaultInput) override;
  void OnBrowserPageNeedShowBeforeUnloadDialog(BrowserPage* page, const std::string& message) override;
  void OnBrowserPageNeedShowRepostFormDialog(BrowserPage* page) override;
  void OnBrowserPageNeedShowActionMessage(BrowserPage* page, const std::string& message,
                                          const std::string& position) override;
  void OnBrowserPageNeedShowFileChooserDialog(BrowserPage* page, bool multipleSelection,
                                              const std::string& acceptTypes) override;
  void OnBrowserPageToggleFullscreenMode(BrowserPage* page, bool on) override;
  void OnBrowserPageDidSetHighlightInfo(BrowserPage* page, const RepView::HighlightInfo& info) override;
  void OnBrowserPageDidSetViewportInfo(BrowserPage* page, const RepView::ViewportInfo& info) override;
  void OnBrowserPageDidShowSoftInput(BrowserPage* page, const RxIntRect& rect) override;
  void OnBrowserPageDidHideSoftInput(BrowserPage* page) override;
  void OnBrowserPageDidShowPopupMenu(BrowserPage* page, const WebPopupMenuInfo& menu,
                                     const RxIntRect& bounds) override;
  void OnBrowserPageDidClosePopupMenu(BrowserPage* page) override;
  void OnBrowserPageUpdateProgress(BrowserPage* page, unsigned int progress) override;
  void OnBrowserPageDidBlockUrl(BrowserPage* page, const std::string& blockedUrl,
                                const std::string& pageUrl) override;
  void OnBrowserPageNotifyCertificateError(BrowserPage* page, const std::string& text) override;
  void OnBrowserPageLoadUnknownScheme(BrowserPage* page, const std::string& url) override;
  void OnBrowserPageFileUploadConfirmed(BrowserPage* page) override;
  void OnBrowserUpdateNavigationHistory(BrowserPage* page, const std::vector<NavigationItem>& items,
                                        int currentIndex) override;
  void OnBrowserPageStartUpload(BrowserPage* page) override;
  void OnBrowserPageUploadDone(BrowserPage* page) override;
  void OnBrowserPagePrintPage(BrowserPage* page) override;
  void OnBrowserPageShowValidationMessage(BrowserPage* page, const RxIntRect& anchor, const std::string& mainText,
                                          const std::string& supplementalText) override;
  void OnBrowserPageHideValidationMessage(BrowserPage* page) override;
  void OnBrowserPagePreventScrollInThisTouch(BrowserPage* page) override;
  void OnBrowserPageInputEventAck(BrowserPage* page, unsigned int eventId) override;

  // The view the events go to (null for none).
  const std::shared_ptr<ZRBrowserPageBridgeDelegate>& Delegate() const { return m_delegate; }

 private:
  ~ZRBrowserPageBridge();
  explicit ZRBrowserPageBridge(std::shared_ptr<ZRBrowserPageBridgeDelegate> delegate)
      : m_delegate(std::move(delegate)) {}

  const std::shared_ptr<ZRBrowserPageBridgeDelegate> m_delegate;
};

}  // namespace quorvex
