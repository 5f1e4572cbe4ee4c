/*
 * Carries the engine's page events over to the page view, one synchronous call for each event,
 * with strings and rectangles turned into the kit's types on the way. The factory comes first: the
 * engine asks it for a new page's delegate, and it answers with the bridge its own delegate
 * supplies. After that the engine calls the bridge directly. The bridge's only state is its
 * pointer to the view, which never changes, so one event leaves nothing behind for the next.
 * Will-close must be the last call, because the bridge deletes itself in it.
 */
#include "clientlib/ZRBrowserPageBridge.h"

#include "base/thread/ThreadCheck.h"
#include "clientlib/ZRBridgeConversions.h"

namespace quorvex {

BrowserPageDelegate* BrowserPageBridgeFactory::CreateBrowserPageDelegate(const PageCreateInfo& info) {
  QV_ASSERT_MAIN_THREAD();
  // Locking gives a strong reference for the length of the call, so the factory's delegate cannot
  // go away while it makes the bridge. If it was never set or is already gone, the answer is null
  // and the page gets no delegate from here.
  auto delegate = m_delegate.lock();
  return delegate ? delegate->CreateBrowserPageBridgeWithInfo(info) : nullptr;
}

// The pointer returned has no owner, and the private destructor stops callers from deleting it.
// Its life ends in OnBrowserPageWillClose, and until then it holds the view strongly.
ZRBrowserPageBridge* ZRBrowserPageBridge::Create(std::shared_ptr<ZRBrowserPageBridgeDelegate> delegate) {
  return new ZRBrowserPageBridge(std::move(delegate));
}

// Destroying the bridge drops its reference to the view, which may be the last one; the view can
// then be destroyed within this call.
ZRBrowserPageBridge::~ZRBrowserPageBridge() = default;

// Each operation: on the main thread, and only with a view.
#define ZR_PAGE_SEND(call)      \
  do {                          \
    QV_ASSERT_MAIN_THREAD();    \
    if (m_delegate) m_delegate->call; \
  } while (0)

// The macro pastes its argument behind the null test, so the conversions written inside the calls
// below run only when there is a view to receive them.
void ZRBrowserPageBridge::OnBrowserPageDidCreate(BrowserPage* page) { ZR_PAGE_SEND(OnBrowserPageDidCreate(page)); }

void ZRBrowserPageBridge::OnBrowserPageWillClose(BrowserPage* page) {
  // The view must hear this before the delete, which drops the bridge's reference to it. In its
  // handler the view sets its own m_bridge to null, so it keeps no pointer to the deleted object.
  // After the delete no member may be touched.
  ZR_PAGE_SEND(OnBrowserPageWillClose(page));
  // The page never calls its delegate again; the view goes with the bridge.
  delete this;
}

void ZRBrowserPageBridge::OnBrowserPageDidActivate(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageDidActivate(page));
}

void ZRBrowserPageBridge::OnBrowserPageWillDeactivate(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageWillDeactivate(page));
}

void ZRBrowserPageBridge::OnBrowserPageWillRecreate(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageWillRecreate(page));
}

void ZRBrowserPageBridge::OnBrowserPageDidRecreate(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageDidRecreate(page));
}

void ZRBrowserPageBridge::OnBrowserPageDidSetTitle(BrowserPage* page, const std::string& title) {
  ZR_PAGE_SEND(OnBrowserPageDidSetTitle(page, ZRPlatformString(title)));
}

void ZRBrowserPageBridge::OnBrowserPageDidSetUrl(BrowserPage* page, const std::string& url, int /*navigationType*/) {
  ZR_PAGE_SEND(OnBrowserPageDidSetUrl(page, ZRPlatformString(url)));
}

void ZRBrowserPageBridge::OnBrowserPageDidSetFaviconUrl(BrowserPage* page, const std::list<std::string>& urls) {
  ZR_PAGE_SEND(OnBrowserPageDidSetFaviconUrl(page, ZRPlatformStrings(urls)));
}

void ZRBrowserPageBridge::OnBrowserPageDidChangeRect(BrowserPage* page, const RxIntRect& rect) {
  ZR_PAGE_SEND(OnBrowserPageDidChangeRect(page, ZRPlatformRect(rect)));
}

// The cursor is lent for the length of this synchronous call; a view that needs it later has to
// keep a copy.
void ZRBrowserPageBridge::OnBrowserPageDidSetCursor(BrowserPage* page, const BrowserCursor& cursor) {
  ZR_PAGE_SEND(OnBrowserPageDidSetCursor(page, cursor));
}

void ZRBrowserPageBridge::OnBrowserPageDidChangeLoadingState(BrowserPage* page, bool loading) {
  ZR_PAGE_SEND(OnBrowserPageDidChangeLoadingState(page, loading));
}

void ZRBrowserPageBridge::OnBrowserPageDidNewNavigation(BrowserPage* page, const std::string& url) {
  ZR_PAGE_SEND(OnBrowserPageDidNewNavigation(page, ZRPlatformString(url)));
}

// The view's message has a different name from the engine's here, and also for progress, unknown
// schemes, confirmed uploads, navigation history and input acknowledgements. Search for both names
// when following one of these events.
void ZRBrowserPageBridge::OnBrowserPageAskSaveLogin(BrowserPage* page, bool update) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowSaveLoginDialog(page, update));
}

void ZRBrowserPageBridge::OnBrowserPageSetTooltipText(BrowserPage* page, const std::string& text) {
  ZR_PAGE_SEND(OnBrowserPageSetTooltipText(page, ZRPlatformString(text)));
}

void ZRBrowserPageBridge::OnBrowserPageNeedShowAlertDialog(BrowserPage* page, const std::string& message) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowAlertDialog(page, ZRPlatformString(message)));
}

void ZRBrowserPageBridge::OnBrowserPageNeedShowConfirmDialog(BrowserPage* page, const std::string& message) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowConfirmDialog(page, ZRPlatformString(message)));
}

// Nothing is returned, so the user's answer cannot come back through this call.
void ZRBrowserPageBridge::OnBrowserPageNeedShowPromptDialog(BrowserPage* page, const std::string& message,
                                                            const std::string& defaultInput) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowPromptDialog(page, ZRPlatformString(message), ZRPlatformString(defaultInput)));
}

void ZRBrowserPageBridge::OnBrowserPageNeedShowBeforeUnloadDialog(BrowserPage* page, const std::string& message) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowBeforeUnloadDialog(page, ZRPlatformString(message)));
}

void ZRBrowserPageBridge::OnBrowserPageNeedShowRepostFormDialog(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowRepostFormDialog(page));
}

void ZRBrowserPageBridge::OnBrowserPageNeedShowActionMessage(BrowserPage* page, const std::string& message,
                                                             const std::string& position) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowActionMessage(page, ZRPlatformString(message), ZRPlatformString(position)));
}

// The bridge does not wait for a choice. A view whose owner offers no chooser cancels it on the
// engine page itself.
void ZRBrowserPageBridge::OnBrowserPageNeedShowFileChooserDialog(BrowserPage* page, bool multipleSelection,
                                                                 const std::string& acceptTypes) {
  ZR_PAGE_SEND(OnBrowserPageNeedShowFileChooserDialog(page, multipleSelection, ZRPlatformString(acceptTypes)));
}

void ZRBrowserPageBridge::OnBrowserPageToggleFullscreenMode(BrowserPage* page, bool on) {
  ZR_PAGE_SEND(OnBrowserPageToggleFullscreenMode(page, on));
}

void ZRBrowserPageBridge::OnBrowserPageDidSetHighlightInfo(BrowserPage* page, const RepView::HighlightInfo& info) {
  ZR_PAGE_SEND(OnBrowserPageDidSetHighlightInfo(page, info));
}

void ZRBrowserPageBridge::OnBrowserPageDidSetViewportInfo(BrowserPage* page, const RepView::ViewportInfo& info) {
  ZR_PAGE_SEND(OnBrowserPageDidSetViewportInfo(page, info));
}

void ZRBrowserPageBridge::OnBrowserPageDidShowSoftInput(BrowserPage* page, const RxIntRect& rect) {
  ZR_PAGE_SEND(OnBrowserPageDidShowSoftInput(page, ZRPlatformRect(rect)));
}

void ZRBrowserPageBridge::OnBrowserPageDidHideSoftInput(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageDidHideSoftInput(page));
}

// Only the bounds are converted; the menu record is lent for the call and has to be copied to
// outlast it.
void ZRBrowserPageBridge::OnBrowserPageDidShowPopupMenu(BrowserPage* page, const WebPopupMenuInfo& menu,
                                                        const RxIntRect& bounds) {
  ZR_PAGE_SEND(OnBrowserPageDidShowPopupMenu(page, menu, ZRPlatformRect(bounds)));
}

void ZRBrowserPageBridge::OnBrowserPageDidClosePopupMenu(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageDidClosePopupMenu(page));
}

// The number goes on unscaled; the view divides it by 100 for its owner, so 45 becomes 0.45 there
// and not here.
void ZRBrowserPageBridge::OnBrowserPageUpdateProgress(BrowserPage* page, unsigned int progress) {
  ZR_PAGE_SEND(OnBrowserPageDidUpdateProgress(page, progress));
}

void ZRBrowserPageBridge::OnBrowserPageDidBlockUrl(BrowserPage* page, const std::string& blockedUrl,
                                                   const std::string& pageUrl) {
  ZR_PAGE_SEND(OnBrowserPageDidBlockUrl(page, ZRPlatformString(blockedUrl), ZRPlatformString(pageUrl)));
}

void ZRBrowserPageBridge::OnBrowserPageNotifyCertificateError(BrowserPage* page, const std::string& text) {
  ZR_PAGE_SEND(OnBrowserPageNotifyCertificateError(page, ZRPlatformString(text)));
}

void ZRBrowserPageBridge::OnBrowserPageLoadUnknownScheme(BrowserPage* page, const std::string& url) {
  ZR_PAGE_SEND(OnBrowserPageDidLoadUnknownScheme(page, ZRPlatformString(url)));
}

void ZRBrowserPageBridge::OnBrowserPageFileUploadConfirmed(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageDidFileUploadConfirmed(page));
}

// Written out without the macro because the list has to be built before the call. It makes the
// same thread and view tests first.
void ZRBrowserPageBridge::OnBrowserUpdateNavigationHistory(BrowserPage* page, const std::vector<NavigationItem>& items,
                                                           int currentIndex) {
  QV_ASSERT_MAIN_THREAD();
  // Without a view there is no reader, so no list is built.
  if (!m_delegate) return;
  std::vector<std::shared_ptr<talvo::ZRNavigationItem>> history;
  history.reserve(items.size());
  for (const NavigationItem& item : items) {
    // Each entry is a new shared object with its own converted strings, so the view can keep the
    // entries after the engine's vector is gone.
    auto entry = std::make_shared<talvo::ZRNavigationItem>();
    entry->url = ZRPlatformString(item.url);
    entry->title = ZRPlatformString(item.title);
    history.push_back(std::move(entry));
  }
  // The index counts in the engine's list. It stays right because the loop makes exactly one entry
  // for each item, in the same order, and skips none.
  m_delegate->OnBrowserPageUpdateNavigationHistory(page, history, currentIndex);
}

void ZRBrowserPageBridge::OnBrowserPageStartUpload(BrowserPage* page) { ZR_PAGE_SEND(OnBrowserPageStartUpload(page)); }

void ZRBrowserPageBridge::OnBrowserPageUploadDone(BrowserPage* page) { ZR_PAGE_SEND(OnBrowserPageUploadDone(page)); }

void ZRBrowserPageBridge::OnBrowserPagePrintPage(BrowserPage* page) { ZR_PAGE_SEND(OnBrowserPagePrintPage(page)); }

void ZRBrowserPageBridge::OnBrowserPageShowValidationMessage(BrowserPage* page, const RxIntRect& anchor,
                                                             const std::string& mainText,
                                                             const std::string& supplementalText) {
  ZR_PAGE_SEND(OnBrowserPageShowValidationMessage(page, ZRPlatformRect(anchor), ZRPlatformString(mainText),
                                                  ZRPlatformString(supplementalText)));
}

void ZRBrowserPageBridge::OnBrowserPageHideValidationMessage(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPageHideValidationMessage(page));
}

void ZRBrowserPageBridge::OnBrowserPagePreventScrollInThisTouch(BrowserPage* page) {
  ZR_PAGE_SEND(OnBrowserPagePreventScrollInThisTouch(page));
}

// The id is passed on unchanged, so that the main frame view can match the acknowledgement to the
// input event it belongs to.
void ZRBrowserPageBridge::OnBrowserPageInputEventAck(BrowserPage* page, unsigned int eventId) {
  ZR_PAGE_SEND(OnBrowserPageReceiveInputEventAck(page, eventId));
}

#undef ZR_PAGE_SEND

}  // namespace quorvex
