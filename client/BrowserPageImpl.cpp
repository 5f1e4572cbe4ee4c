/*
 * Wraps one replicated view as a browser page and reports its life to the delegate. Both factories
 * make the page before the view, because the view takes the page as its callback, and call the
 * delegate last. A new session replaces the view through Recreate, at once or at the next
 * SetActivation. Close is final: after it, Reload, SetActivation and Recreate do nothing.
 */
#include "client/BrowserPageImpl.h"

#include "base/thread/ThreadCheck.h"
#include "client/BrowserClientImpl.h"

namespace quorvex {

// Since m_self is set here, dropping the pointer a factory returns does not free the page; Close
// has to be called.
BrowserPageImpl::BrowserPageImpl(BrowserClientImpl* client, BrowserPageDelegate* delegate, int pageId)
    : m_client(client), m_delegate(delegate), m_pageId(pageId), m_self(this) {}

BrowserPageImpl::~BrowserPageImpl() = default;

SmartPointer<BrowserPageImpl> BrowserPageImpl::CreateFromLocal(BrowserClientImpl* client,
                                                               BrowserPageDelegate* delegate, const std::string& url,
                                                               const RxIntRect& rect, bool activate, BrowserMode mode,
                                                               int pageId, bool incognito,
                                                               const RepView::DialogInfo* dialogInfo) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserPageImpl> page(new BrowserPageImpl(client, delegate, pageId));
  RepView::InitSettings settings;
  settings.activated = activate;
  // A mode outside 0 to 2 falls back to 0: 2 stays 2, while 3 or -1 becomes 0.
  settings.userAgentMode = mode >= 0 && mode <= 2 ? mode : 0;
  if (dialogInfo) settings.dialogInfo = *dialogInfo;
  settings.pageId = pageId;
  settings.incognito = incognito;
  page->m_view = RepView::NewFromLocal(page.get(), client->GetRepContext(), rect, url, settings);
  // Told only once m_view is set, so the delegate can already use GetRepView inside these calls.
  if (delegate) {
    delegate->OnBrowserPageDidCreate(page.get());
    if (activate) delegate->OnBrowserPageDidActivate(page.get());
  }
  return page;
}

SmartPointer<BrowserPageImpl> BrowserPageImpl::CreateFromRemote(BrowserClientImpl* client,
                                                                BrowserPageDelegate* delegate,
                                                                SmartPointer<RepObject> object, int pageId) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserPageImpl> page(new BrowserPageImpl(client, delegate, pageId));
  page->m_view = RepView::NewFromRemote(page.get(), std::move(object), pageId);
  if (delegate) {
    delegate->OnBrowserPageDidCreate(page.get());
    // No activate argument exists here; the state comes from the view built on the server's
    // object.
    if (page->m_view && page->m_view->IsActivated()) delegate->OnBrowserPageDidActivate(page.get());
  }
  return page;
}

bool BrowserPageImpl::IsClosed() const {
  QV_ASSERT_MAIN_THREAD();
  return m_closed;
}

void BrowserPageImpl::Close() {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  // Set before any callback, so a delegate or client that calls Close again returns at once.
  m_closed = true;
  // The client and the reference below keep the page alive to the end.
  SmartPointer<BrowserPageImpl> keep(this);
  if (m_delegate) m_delegate->OnBrowserPageWillClose(this);
  m_client->OnBrowserPageWillClose(this);
  // Cleared after the closing notice and before the view is deleted, so GetDelegate gives null
  // from here on.
  m_delegate = nullptr;
  if (m_view) m_view->Delete();
  m_self = nullptr;
}

void BrowserPageImpl::Reload() {
  QV_ASSERT_MAIN_THREAD();
  if (!m_closed && m_view) m_view->Reload();
}

void BrowserPageImpl::SetActivation(bool active) {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed) return;
  // A postponed rebuild comes first, so the new state reaches the new view and not the one of the
  // old session. This holds for a deactivation as well.
  if (m_recreatePending) DoRecreate();
  if (!m_view) return;
  // The delegate hears of an activation after the view has it, and of a deactivation while the
  // view is still active. The current state is not compared, so a repeated call is reported again.
  if (active) {
    m_view->SetActivation(true);
    if (m_delegate) m_delegate->OnBrowserPageDidActivate(this);
  } else {
    if (m_delegate) m_delegate->OnBrowserPageWillDeactivate(this);
    m_view->SetActivation(false);
  }
}

bool BrowserPageImpl::IsActivated() const {
  QV_ASSERT_MAIN_THREAD();
  return m_view && m_view->IsActivated();
}

BrowserPageDelegate* BrowserPageImpl::GetDelegate() {
  QV_ASSERT_MAIN_THREAD();
  return m_delegate;
}

RepView* BrowserPageImpl::GetRepView() {
  QV_ASSERT_MAIN_THREAD();
  return m_view.get();
}

void BrowserPageImpl::Recreate() {
  QV_ASSERT_MAIN_THREAD();
  if (m_closed || !m_view) return;
  if (m_view->IsActivated()) {
    DoRecreate();
  } else {
    // Several new sessions before the next SetActivation leave just this one flag, and so cause
    // one rebuild.
    m_recreatePending = true;
  }
}

// The new session's view takes over the old one's place, address and
// settings.
void BrowserPageImpl::DoRecreate() {
  // Cleared before the delegate is called, so a SetActivation from inside its callbacks does not
  // start a second rebuild.
  m_recreatePending = false;
  const RxIntRect rect = m_view->GetWindowRect();
  const std::string url = m_view->GetUrl();
  RepView::InitSettings settings;
  // Read from the old view before Delete, like the other settings. An active page so stays active
  // without another OnBrowserPageDidActivate.
  settings.activated = m_view->IsActivated();
  settings.userAgentMode = m_view->GetUserAgentMode();
  settings.dialogInfo = m_view->GetDialogInfo();
  settings.pageId = m_pageId;
  settings.incognito = m_view->IsIncognito();
  settings.renderMode = m_view->GetRenderMode();
  if (m_delegate) m_delegate->OnBrowserPageWillRecreate(this);
  m_view->Delete();
  m_view = RepView::NewFromLocal(this, m_client->GetRepContext(), rect, url, settings);
  if (m_delegate) m_delegate->OnBrowserPageDidRecreate(this);
}

}  // namespace quorvex
