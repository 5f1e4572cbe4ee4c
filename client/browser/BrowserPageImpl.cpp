/*
 * Stands between a page's delegate and its replicated view. Calls from the client go down to the
 * view on the main thread, mostly after a test that the page is open; the view's reports come up
 * through one helper that moves them to the main thread and drops them once the page is closed.
 * The page also acts as the parent of its main frame and makes frame objects for the view.
 * Recreation swaps the view under a living page, using the navigation history kept from earlier
 * reports. Closing marks the page first, then tells the delegate and the client, and deletes the
 * view last.
 */
#include "client/browser/BrowserPageImpl.h"

#include <map>
#include <utility>

#include "app/FastEventChannel.h"
#include "app/RepFrame.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Thread.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserClientImpl.h"
#include "client/public/BrowserClientDelegate.h"
#include "remote/context/RxContext.h"

namespace quorvex {

namespace {

// Works byte by byte, so a multi-byte character becomes several escapes: the UTF-8 bytes C3 A9
// turn into %C3%A9. A plus sign, byte 2B, becomes %2B, with 2 from the high four bits and B from
// the low four.
std::string PercentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, because a negative char would give a negative index into the digit table.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace

// The page takes a reference to itself here and keeps it until Close, so it stays alive even if
// its creator drops the returned pointer.
BrowserPageImpl::BrowserPageImpl(BrowserClientImpl* client, BrowserPageDelegate* delegate, int pageId)
    : m_client(client), m_delegate(delegate), m_pageId(pageId), m_self(this) {}

BrowserPageImpl::~BrowserPageImpl() {
  // A page destroyed while it loads still owes the rendering context one resumption; without it
  // the animations of the shared context would stay held back.
  if (m_loadingAnimationSuspended) RxContext::Instance()->ResumeAnimation();
}

SmartPointer<BrowserPageImpl> BrowserPageImpl::CreateFromLocal(BrowserClientImpl* client,
                                                               BrowserPageDelegate* delegate, const std::string& url,
                                                               const RxIntRect& rect, bool activate, BrowserMode mode,
                                                               int pageId, bool incognito,
                                                               const RepView::DialogInfo* dialogInfo) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserPageImpl> page(new BrowserPageImpl(client, delegate, pageId));
  RepView::InitSettings settings;
  settings.activated = activate;
  // A mode outside 0 to 2 falls back to 0 here, whereas SetBrowserMode ignores such a value.
  settings.userAgentMode = mode >= 0 && mode <= 2 ? mode : 0;
  if (dialogInfo) settings.dialogInfo = *dialogInfo;
  settings.pageId = pageId;
  settings.incognito = incognito;
  // The view gets the page as its callback while it is being made, and m_view is set only when
  // that call returns. A report that runs before then finds no view.
  page->SetView(RepView::NewFromLocal(page.get(), client->GetRepContext(), rect, url, settings));
  if (delegate) {
    delegate->OnBrowserPageDidCreate(page.get());
    // The view starts out active through its settings, so SetActivation is not involved and the
    // delegate has to be told here.
    if (activate) delegate->OnBrowserPageDidActivate(page.get());
  }
  return page;
}

SmartPointer<BrowserPageImpl> BrowserPageImpl::CreateFromRemote(BrowserClientImpl* client,
                                                                BrowserPageDelegate* delegate,
                                                                SmartPointer<RepObject> object, int pageId) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserPageImpl> page(new BrowserPageImpl(client, delegate, pageId));
  page->SetView(RepView::NewFromRemote(page.get(), std::move(object), pageId));
  if (delegate) {
    delegate->OnBrowserPageDidCreate(page.get());
    // No parameter says whether a remote page is active, so the state is read from the view.
    if (page->m_view && page->m_view->IsActivated()) delegate->OnBrowserPageDidActivate(page.get());
  }
  return page;
}

// The dialog data is copied out of the view, so the reference that GetDialogInfo returns does not
// depend on the view's life. A null view resets it to defaults.
void BrowserPageImpl::SetView(SmartPointer<RepView> view) {
  m_view = std::move(view);
  m_dialogInfo = m_view ? m_view->GetDialogInfo() : RepView::DialogInfo();
}

// On the main thread the work runs before this returns; elsewhere it is posted and the caller goes
// on. Work must therefore capture its data by value, and handlers cannot count on either timing.
template <typename Work>
void BrowserPageImpl::OnMainThread(Work work) {
  if (WaitableThread::InMainThread()) {
    work(this);
    return;
  }
  // The posted closure owns this reference, so the page cannot be destroyed before the work has
  // run.
  SmartPointer<BrowserPageImpl> self(this);
  TaskRunner::PostClosureInMainThread(
      FROM_HERE, Closure([self, work = std::move(work)]() mutable { work(self.get()); }));
}

// The closed flag and the delegate are tested when the work runs, not when it is posted. A title
// reported on another thread just before Close is therefore dropped if Close wins the race to the
// main thread.
template <typename Call>
void BrowserPageImpl::Report(Call call) {
  OnMainThread([call = std::move(call)](BrowserPageImpl* page) mutable {
    if (!page->m_closed && page->m_delegate) call(page->m_delegate, page);
  });
}

bool BrowserPageImpl::IsClosed() const {
  QV_ASSERT_MAIN_THREAD();
  return m_closed;
}

bool BrowserPageImpl::IsRecreatePending() const {
  QV_ASSERT_MAIN_THREAD();
  return m_recreatePending;
}

// Returns a reference to the page's own list, which the next history report overwrites; a caller
// that needs it longer must copy it.
const std::vector<NavigationItem>& BrowserPageImpl::GetKeptHistory() const {
  QV_ASSERT_MAIN_THREAD();
  return m_history;
}

int BrowserPageImpl::GetKeptHistoryIndex() const {
  QV_ASSERT_MAIN_THREAD();
  return m_historyIndex;
}

// ---- Life.

void BrowserPageImpl::Close() {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  // Set before any callback, so a Close from inside the delegate returns at once and later reports
  // are ignored.
  m_closed = true;
  // The client and the reference below keep the page alive to the end.
  SmartPointer<BrowserPageImpl> keep(this);
  // Told while the view and the delegate pointer are still in place, so the delegate can query the
  // page one last time.
  if (m_delegate) m_delegate->OnBrowserPageWillClose(this);
  m_client->OnBrowserPageWillClose(this);
  m_delegate = nullptr;
  // The view reports its deletion back at once; the page is closed by then.
  if (m_view) m_view->Delete();
  // Given up last. The local reference still covers the rest of this method, and the page may be
  // destroyed when that one goes.
  m_self = nullptr;
}

// An active page is rebuilt at once. An inactive one is only marked, and the next SetActivation
// does the work, so hidden pages do not all rebuild together.
void BrowserPageImpl::Recreate() {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed || !m_view) return;
  if (m_view->IsActivated()) {
    DoRecreate();
  } else {
    m_recreatePending = true;
  }
}

// The new session's view takes the old one's place, address and settings;
// with a kept history it starts from that history instead of the address.
void BrowserPageImpl::DoRecreate() {
  // Cleared first, so a SetActivation call made by the delegate during the rebuild does not start
  // another one.
  m_recreatePending = false;
  // The settings are read before the old view is deleted, as it is their only source.
  const RxIntRect rect = m_view->GetWindowRect();
  std::string url = m_view->GetUrl();
  RepView::InitSettings settings;
  settings.activated = m_view->IsActivated();
  settings.userAgentMode = m_view->GetUserAgentMode();
  settings.dialogInfo = m_view->GetDialogInfo();
  settings.pageId = m_pageId;
  settings.incognito = m_view->IsIncognito();
  settings.renderMode = m_view->GetRenderMode();
  // Copied because a history report that runs during the swap would overwrite the members.
  const std::vector<NavigationItem> history = m_history;
  const int historyIndex = m_historyIndex;
  // With an empty address the new view does not load the page once by address and again through
  // the restored history.
  if (!history.empty()) url.clear();
  if (m_delegate) m_delegate->OnBrowserPageWillRecreate(this);
  // Deleting the view reports back to OnDeleteView, which would close the page while the client is
  // connected. The flag is up just for that call, since the report runs inside it on the main
  // thread.
  m_recreating = true;
  m_view->Delete();
  m_recreating = false;
  SetView(RepView::NewFromLocal(this, m_client->GetRepContext(), rect, url, settings));
  // Has to follow SetView, because the restore goes to whichever view is current.
  if (!history.empty()) RestoreNavigationHistory(history, historyIndex);
  if (m_delegate) m_delegate->OnBrowserPageDidRecreate(this);
}

void BrowserPageImpl::SetActivation(bool active) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  // A pending rebuild is done for either value of active, and before the comparison below, so that
  // comparison looks at the new view.
  if (m_recreatePending) DoRecreate();
  // Asking for the state the view already has does nothing, so the delegate hears of changes
  // alone.
  if (!m_view || m_view->IsActivated() == active) return;
  if (active) {
    m_view->SetActivation(true);
    if (m_delegate) m_delegate->OnBrowserPageDidActivate(this);
  } else {
    // Here the delegate comes first and the view second, the reverse of activation, so in both
    // cases the delegate runs while the view is active.
    if (m_delegate) m_delegate->OnBrowserPageWillDeactivate(this);
    m_view->SetActivation(false);
  }
}

// ---- Navigation.

void BrowserPageImpl::RestoreNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) {
  QV_ASSERT_MAIN_THREAD();
  // The view takes a 16-bit index, so currentIndex must fit that range. The page's kept history is
  // not touched here; it follows the view's own reports.
  if (!m_closed && m_view) m_view->RestoreNavigationHistory(items, static_cast<int16_t>(currentIndex));
}

void BrowserPageImpl::NavigateToUrl(const std::string& url) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  if (m_view) m_view->LoadUrl(url);
  // The delegate learns the address at once instead of waiting for the view, and even when there
  // is no view. It may hear the same address again through OnSetUrl.
  if (m_delegate) m_delegate->OnBrowserPageDidSetUrl(this, url, kNavigationType);
}

void BrowserPageImpl::NavigateToNext() {
  QV_ASSERT_MAIN_THREAD();
  // A step relative to the current entry, 1 forward here and -1 in NavigateToPrev; NavigateToIndex
  // takes a position instead.
  if (!m_closed && m_view) m_view->GoBackOrForward(1);
}

void BrowserPageImpl::NavigateToPrev() {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->GoBackOrForward(-1);
}

void BrowserPageImpl::NavigateToIndex(int index) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->NavigateToIndex(index);
}

void BrowserPageImpl::IgnoreCertificateError() {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->IgnoreCertificateError();
}

void BrowserPageImpl::Reload() {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->Reload();
}

// ---- Size, input, selection, commands.

void BrowserPageImpl::SetPageRect(const RxIntRect& rect) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  if (m_view) {
    m_view->SetWindowRect(rect);
    // The main frame follows the page in size but keeps its own origin. A frame at 0,40 in a page
    // set to 10,10,800,600 becomes 0,40,800,600.
    if (SmartPointer<RepFrame> frame = m_view->GetMainFrame()) {
      const RxIntRect current = frame->GetFrameRect();
      frame->SetFrameRect(RxIntRect(current.x, current.y, rect.width, rect.height));
    }
  }
  if (m_delegate) m_delegate->OnBrowserPageDidChangeRect(this, rect);
}

// Keeps the window where it is and changes its size through SetPageRect, so the main frame and the
// delegate follow in the same way.
void BrowserPageImpl::SetPageSize(const RxIntSize& size) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  const RxIntRect window = m_view ? m_view->GetWindowRect() : RxIntRect();
  SetPageRect(RxIntRect(window.x, window.y, size.width, size.height));
}

// The hot path: the view package, the same event as a datagram when the
// server announced its side channel, and a flush so that the package leaves
// now rather than at the next replication interval.
void BrowserPageImpl::InputEvent(const BrowserInputEvent& event) {
  QV_ASSERT_MAIN_THREAD();
  // Input is not queued: without a view the event is dropped.
  if (m_closed || !m_view) return;
  m_view->InputEvent(event);
  if (SmartPointer<FastEventChannelClient> channel = m_client->GetFastEventChannel()) {
    channel->SendWebViewEvent(m_view.get(), event);
  }
  if (RepContext* context = m_view->GetRepObject()->GetContext()) context->Flush();
}

void BrowserPageImpl::SetSelection(const RxIntPoint& start, const RxIntPoint& end) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->SetSelection(start, end);
}

void BrowserPageImpl::ExecuteCommand(const std::string& command, const std::string& argument) {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->ExecuteCommand(command, argument);
}

// Adds an access token when the parameters name type oauth and a known provider; otherwise they
// come back unchanged. The parsed pairs serve only to decide, and the original text is extended,
// so its order and any odd pieces survive.
std::string BrowserPageImpl::ExtensionParameters(const std::string& parameters,
                                                 const std::function<std::string(AuthProvider)>& token) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  // The test includes the end position, so a trailing separator yields one last empty piece, which
  // the test for an equals sign skips. The last piece sets start to one past the size, which ends
  // the loop.
  while (start <= parameters.size()) {
    size_t end = parameters.find('&', start);
    if (end == std::string::npos) end = parameters.size();
    const std::string piece = parameters.substr(start, end - start);
    const size_t equals = piece.find('=');
    // Only a piece of exactly two parts names a key.
    if (equals != std::string::npos && piece.find('=', equals + 1) == std::string::npos) {
      // A key given twice keeps its last value. For a=1&b=2=3&a=4 the map holds just a with 4,
      // since the middle piece has two equals signs.
      pairs[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    start = end + 1;
  }
  auto type = pairs.find("type");
  if (type == pairs.end() || type->second != "oauth") return parameters;
  auto name = pairs.find("provider");
  const AuthProvider provider = GetAuthProvider(name == pairs.end() ? std::string() : name->second);
  // An unknown provider gets no token, never another provider's.
  if (provider == kAuthProviderNone) return parameters;
  // The token is encoded so that a separator inside it cannot begin another parameter. The
  // callback is reached here alone, so no token is fetched unless it is used.
  return parameters + "&access_token=" + PercentEncode(token(provider));
}

void BrowserPageImpl::ExecuteExtension(const std::string& action, const std::string& parameters) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed || !m_view) return;
  BrowserClientImpl* client = m_client;
  // Runs inside ExtensionParameters, before the view gets the call, so it needs no reference to
  // the page.
  m_view->ExecuteExtension(action, ExtensionParameters(parameters, [client](AuthProvider provider) {
                             return client->GetProviderToken(provider);
                           }));
}

// ---- Unguarded operations and queries.

void BrowserPageImpl::SetBrowserMode(BrowserMode mode) {
  QV_ASSERT_MAIN_THREAD();
  // There is no test of m_closed in this group: Close keeps m_view set, so these calls still reach
  // the view of a closed page.
  if (m_view && mode >= 0 && mode <= 2) m_view->SetUserAgentMode(static_cast<RepView::UserAgentMode>(mode));
}

BrowserPage::BrowserMode BrowserPageImpl::GetBrowserMode() {
  QV_ASSERT_MAIN_THREAD();
  const int32_t mode = m_view ? m_view->GetUserAgentMode() : 0;
  // Anything other than 1 or 2, including a page without a view, reads as the desktop mode.
  return mode == 1 || mode == 2 ? static_cast<BrowserMode>(mode) : kBrowserModeDesktop;
}

void BrowserPageImpl::FindInPage(const std::string& text, bool forward, bool next) {
  QV_ASSERT_MAIN_THREAD();
  if (m_view) m_view->FindInPage(text, forward, next);
}

void BrowserPageImpl::StopFindInPage() {
  QV_ASSERT_MAIN_THREAD();
  if (m_view) m_view->StopFindInPage();
}

void BrowserPageImpl::CancelUploadFileChooser() {
  QV_ASSERT_MAIN_THREAD();
  if (m_view) m_view->CancelUploadFileChooser();
}

void BrowserPageImpl::EnterFullscreen() {
  QV_ASSERT_MAIN_THREAD();
  if (m_view) m_view->EnterFullscreen();
}

void BrowserPageImpl::ExitFullscreen() {
  QV_ASSERT_MAIN_THREAD();
  if (m_view) m_view->ExitFullscreen();
}

bool BrowserPageImpl::IsActivated() const {
  QV_ASSERT_MAIN_THREAD();
  return m_view && m_view->IsActivated();
}

bool BrowserPageImpl::IsIncognito() const {
  QV_ASSERT_MAIN_THREAD();
  return m_view && m_view->IsIncognito();
}

const RepView::DialogInfo& BrowserPageImpl::GetDialogInfo() const {
  QV_ASSERT_MAIN_THREAD();
  // The copy taken when the view was set; recreation replaces it.
  return m_dialogInfo;
}

int BrowserPageImpl::GetRenderMode() const {
  QV_ASSERT_MAIN_THREAD();
  return m_view ? m_view->GetRenderMode() : 0;
}

BrowserPageDelegate* BrowserPageImpl::GetDelegate() {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

RepView* BrowserPageImpl::GetRepView() {
  QV_ASSERT_MAIN_THREAD();
  // A plain pointer without a reference. Recreation puts another view in its place, so it should
  // not be kept across calls that may rebuild the page.
  return m_view.get();
}

BrowserFrame* BrowserPageImpl::GetFrame() {
  QV_ASSERT_MAIN_THREAD();
  // Null until the main frame's creation event has run, and again after its deletion.
  return m_mainFrame.get();
}

// ---- The view's reports.

// Called while the replicated frame attaches, on the main thread where the
// browser client makes frames; the answer becomes the frame's callback.
RepFrameCallback* BrowserPageImpl::OnNewFrame(SmartPointer<RepView>, SmartPointer<RepFrame> frame) {
  QV_ASSERT_MAIN_THREAD();
  BrowserClientDelegate* clientDelegate = m_client->GetDelegate();
  // Both the client's delegate and its factory are optional; without them the frame is made with
  // no delegate and reports nothing.
  BrowserFrameDelegateFactory* factory = clientDelegate ? clientDelegate->GetBrowserFrameDelegateFactory() : nullptr;
  SmartPointer<BrowserFrameImpl> made =
      BrowserFrameImpl::CreateForPage(this, this, m_mainFrame.get(), factory, std::move(frame));
  // The plain pointer stays valid after the local reference ends, because a frame holds itself
  // until its deletion event. Null means the frame was dropped and gets no callback.
  return made.get();
}

// Reached for a frame that hangs directly under the page; nested frames report to their parent
// frame. A later call replaces the current main frame.
void BrowserPageImpl::OnChildFrameDidCreate(BrowserFrameImpl* frame) {
  QV_ASSERT_MAIN_THREAD();
  m_mainFrame = frame;
  // The main frame takes the page's size where it stands.
  if (RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr) {
    const RxIntRect current = repFrame->GetFrameRect();
    const RxIntRect window = m_view ? m_view->GetWindowRect() : RxIntRect();
    repFrame->SetFrameRect(RxIntRect(current.x, current.y, window.width, window.height));
  }
  // The frame keeps a plain pointer to the page as its parent, so the page holds itself while a
  // main frame is attached, even after Close has given up the other reference.
  m_selfForMainFrame = this;
}

void BrowserPageImpl::OnChildFrameWillDelete(BrowserFrameImpl*) {
  QV_ASSERT_MAIN_THREAD();
  // The reference dropped below may be the last one, and the page must survive until this method
  // returns.
  SmartPointer<BrowserPageImpl> keep(this);
  m_mainFrame = nullptr;
  m_selfForMainFrame = nullptr;
}

// A view the server deletes while connected ends the page; one lost with the
// connection, or deleted by recreation, leaves it open until it is rebuilt.
void BrowserPageImpl::OnDeleteView(SmartPointer<RepView> view) {
  OnMainThread([view](BrowserPageImpl* page) {
    // A report about a view that was already replaced is ignored. The captured reference keeps
    // that old view alive, so a new view cannot appear at the same address and be mistaken for it.
    if (page->m_closed || page->m_recreating || view != page->m_view) return;
    if (page->m_client->GetConnectionState() == BrowserClient::ConnectionConnected) page->Close();
  });
}

// The text is captured by value because the report may run after the caller's string is gone; the
// reports below do the same.
void BrowserPageImpl::OnSetTitle(SmartPointer<RepView>, const std::string& title) {
  Report([title](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidSetTitle(p, title); });
}

void BrowserPageImpl::OnSetUrl(SmartPointer<RepView>, const std::string& url) {
  Report([url](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidSetUrl(p, url, kNavigationType); });
}

void BrowserPageImpl::OnSetFaviconUrl(SmartPointer<RepView>, const std::vector<std::string>& urls) {
  // The delegate takes a list, so the vector is converted once here and the result is moved into
  // the report.
  std::list<std::string> list(urls.begin(), urls.end());
  Report([list = std::move(list)](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageDidSetFaviconUrl(p, list);
  });
}

// Passes the rectangle on and does nothing else; unlike SetPageRect it does not resize the main
// frame.
void BrowserPageImpl::OnSetWindowRect(SmartPointer<RepView>, const RxIntRect& rect) {
  Report([rect](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidChangeRect(p, rect); });
}

void BrowserPageImpl::OnSetCursorType(SmartPointer<RepView>, int type) {
  Report([type](BrowserPageDelegate* d, BrowserPage* p) {
    BrowserCursor cursor;
    cursor.type = type;
    d->OnBrowserPageDidSetCursor(p, cursor);
  });
}

void BrowserPageImpl::OnSetLoadingState(SmartPointer<RepView>, uint32_t state) {
  // Not sent through Report, which drops work for a closed page: the suspension has to be undone
  // even then.
  OnMainThread([state](BrowserPageImpl* page) { page->SetLoadingState(state); });
}

// A page that loads holds the rendering context's animations back; the
// suspension and the resumption pair up per page, even on a closed page.
void BrowserPageImpl::SetLoadingState(uint32_t state) {
  // Only the change between zero and non-zero counts. States 1, 2, 0 suspend once and resume once,
  // while the delegate is told true, true, false.
  if (state != 0 && !m_loadingAnimationSuspended) {
    m_loadingAnimationSuspended = true;
    RxContext::Instance()->SuspendAnimation();
  } else if (state == 0 && m_loadingAnimationSuspended) {
    m_loadingAnimationSuspended = false;
    RxContext::Instance()->ResumeAnimation();
  }
  if (!m_closed && m_delegate) m_delegate->OnBrowserPageDidChangeLoadingState(this, state != 0);
}

void BrowserPageImpl::OnNewNavigation(SmartPointer<RepView>, const std::string& url) {
  // Both calls are made in one piece of work, so no other report comes between the new navigation
  // and its address.
  Report([url](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageDidNewNavigation(p, url);
    d->OnBrowserPageDidSetUrl(p, url, kNavigationType);
  });
}

void BrowserPageImpl::OnEnterFullscreen() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageToggleFullscreenMode(p, true); });
}

void BrowserPageImpl::OnExitFullscreen() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageToggleFullscreenMode(p, false); });
}

// A request to the delegate without a return value; this and the dialog reports below neither wait
// for an answer nor keep one.
void BrowserPageImpl::OnShowAlertDialog(const std::string& message) {
  Report([message](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageNeedShowAlertDialog(p, message); });
}

void BrowserPageImpl::OnShowActionMessage(const std::string& message, const std::string& position) {
  Report([message, position](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageNeedShowActionMessage(p, message, position);
  });
}

void BrowserPageImpl::OnShowConfirmDialog(const std::string& message) {
  Report([message](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageNeedShowConfirmDialog(p, message); });
}

void BrowserPageImpl::OnShowPromptDialog(const std::string& message, const std::string& defaultText) {
  Report([message, defaultText](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageNeedShowPromptDialog(p, message, defaultText);
  });
}

void BrowserPageImpl::OnShowBeforeUnloadDialog(const std::string& message) {
  Report([message](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageNeedShowBeforeUnloadDialog(p, message);
  });
}

void BrowserPageImpl::OnShowRepostFormDialog() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageNeedShowRepostFormDialog(p); });
}

void BrowserPageImpl::OnShowFileChooserDialog(bool multiSelect, const std::string& acceptTypes) {
  Report([multiSelect, acceptTypes](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageNeedShowFileChooserDialog(p, multiSelect, acceptTypes);
  });
}

// The whole structure is copied into the report, so the caller may reuse its own as soon as this
// returns.
void BrowserPageImpl::OnShowHighlightInfo(const RepView::HighlightInfo& info) {
  Report([info](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidSetHighlightInfo(p, info); });
}

void BrowserPageImpl::OnSetViewportInfo(const RepView::ViewportInfo& info) {
  Report([info](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidSetViewportInfo(p, info); });
}

void BrowserPageImpl::OnShowSoftInput(const RxIntRect& rect) {
  Report([rect](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidShowSoftInput(p, rect); });
}

void BrowserPageImpl::OnHideSoftInput() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidHideSoftInput(p); });
}

// The menu and its bounds travel in the same report, so the delegate gets them as one consistent
// pair.
void BrowserPageImpl::OnShowPopupMenu(const WebPopupMenuInfo& menu, const RxIntRect& bounds) {
  Report([menu, bounds](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidShowPopupMenu(p, menu, bounds); });
}

void BrowserPageImpl::OnClosePopupMenu() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidClosePopupMenu(p); });
}

void BrowserPageImpl::OnUrlBlocked(const std::string& url, const std::string& pageUrl) {
  Report([url, pageUrl](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageDidBlockUrl(p, url, pageUrl); });
}

void BrowserPageImpl::OnCertificateError(const std::string& host) {
  Report([host](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageNotifyCertificateError(p, host); });
}

void BrowserPageImpl::OnUpdateProgress(uint32_t progress) {
  // Progress is filtered on the main thread, where the last value is kept, so reports from other
  // threads need no lock.
  OnMainThread([progress](BrowserPageImpl* page) { page->UpdateProgress(progress); });
}

// Only rising values reach the delegate, and the fall from 100 to 0 that
// starts the next load; the first value always passes.
void BrowserPageImpl::UpdateProgress(uint32_t progress) {
  if (m_closed) return;
  // The reports 0, 10, 10, 5, 100, 0 on a fresh page come out as 0, 10, 100, 0. A remembered value
  // above 100 lets anything through. A load that restarts at 40 stays silent until it passes 40.
  const bool passes = m_lastProgress > 100 || m_lastProgress < progress || (progress == 0 && m_lastProgress == 100);
  if (!passes) return;
  // Remembered before the delegate is called, and without one too, so a repeated value stays
  // filtered either way.
  m_lastProgress = progress;
  if (m_delegate) m_delegate->OnBrowserPageUpdateProgress(this, progress);
}

void BrowserPageImpl::OnLoadUnknownScheme(const std::string& url) {
  Report([url](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageLoadUnknownScheme(p, url); });
}

void BrowserPageImpl::OnFileUploadConfirmed() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageFileUploadConfirmed(p); });
}

void BrowserPageImpl::OnSetTooltipText(const std::string& text) {
  Report([text](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageSetTooltipText(p, text); });
}

void BrowserPageImpl::OnAskSaveLogin(bool update) {
  Report([update](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageAskSaveLogin(p, update); });
}

void BrowserPageImpl::OnUpdateNavigationHistory(const std::vector<NavigationItem>& items, int currentIndex) {
  OnMainThread([items, currentIndex](BrowserPageImpl* page) {
    if (page->m_closed) return;
    // Stored even when no delegate listens, because recreation rebuilds the new view from it. A
    // closed page keeps what it had.
    page->m_history = items;
    page->m_historyIndex = currentIndex;
    // The delegate gets the captured list rather than the member, so a change of the kept history
    // during the call does not alter what it is reading.
    if (page->m_delegate) page->m_delegate->OnBrowserUpdateNavigationHistory(page, items, currentIndex);
  });
}

void BrowserPageImpl::OnStartUpload() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageStartUpload(p); });
}

void BrowserPageImpl::OnUploadDone() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageUploadDone(p); });
}

void BrowserPageImpl::OnPrintPage() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPagePrintPage(p); });
}

void BrowserPageImpl::OnShowValidationMessage(const RxIntRect& rect, const std::string& mainText,
                                              const std::string& supplementalText) {
  // The rectangle and both texts are captured together, so the delegate needs no further query to
  // show the message.
  Report([rect, mainText, supplementalText](BrowserPageDelegate* d, BrowserPage* p) {
    d->OnBrowserPageShowValidationMessage(p, rect, mainText, supplementalText);
  });
}

void BrowserPageImpl::OnHideValidationMessage() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageHideValidationMessage(p); });
}

void BrowserPageImpl::OnPreventScrollInThisTouch() {
  Report([](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPagePreventScrollInThisTouch(p); });
}

void BrowserPageImpl::OnInputEventAck(uint32_t eventId) {
  // The id is handed on as it came; the page keeps no list of sent events to match it against.
  Report([eventId](BrowserPageDelegate* d, BrowserPage* p) { d->OnBrowserPageInputEventAck(p, eventId); });
}

}  // namespace quorvex
