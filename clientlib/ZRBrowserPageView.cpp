#include "clientlib/ZRBrowserPageView.h"

#include <cmath>
#include <set>

#include "app/RepFrame.h"
#include "app/RepView.h"
#include "client/public/BrowserClient.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace talvo {

namespace {

// The live page views, so that a creator pointer coming back from the
// engine is only used when it names one. Main thread only.
std::set<const ZRBrowserPageView*>& LiveViews() {
  static auto* views = new std::set<const ZRBrowserPageView*>();
  return *views;
}

quorvex::BrowserClient* Client() {
  auto app = ZRBrowserClientApp::SharedInstance();
  return app ? app->GetBrowserClient() : nullptr;
}

}  // namespace

std::shared_ptr<ZRBrowserPageView> ZRBrowserPageView::Create(const platform::Rect& frame, bool incognito) {
  PLATFORM_MAIN_ONLY();
  auto view = platform::Make<ZRBrowserPageView>();
  view->SetFrame(frame);
  view->InitWithFrame(incognito);
  return view;
}

ZRBrowserPageView* ZRBrowserPageView::FromCreator(void* creator) {
  PLATFORM_MAIN_ONLY();
  auto* view = static_cast<const ZRBrowserPageView*>(creator);
  return creator && LiveViews().count(view) ? const_cast<ZRBrowserPageView*>(view) : nullptr;
}

void ZRBrowserPageView::InitWithFrame(bool incognito) {
  LiveViews().insert(this);
  m_incognito = incognito;
  SetBackground(platform::Color::White());
  // The keyboard's text view, the scroll-to-edge buttons, the mouse pad,
  // the tooltip and the game pads come with the page view's own work.
  if (quorvex::BrowserClient* client = Client()) {
    switch (client->GetConnectionState()) {
      case quorvex::BrowserClient::ConnectionNotStarted:
        client->Start();
        break;
      case quorvex::BrowserClient::ConnectionConnected:
        QueueCreateBrowserPage();
        break;
      default:
        break;
    }
  }
  auto self = std::static_pointer_cast<ZRBrowserPageView>(shared_from_this());
  platform::NotificationHub::Default()->Observe(
      self, notify::kIsConnected, nullptr,
      platform::BindWeak(self, [](const std::shared_ptr<ZRBrowserPageView>& view, const platform::Notification&) {
        view->QueueCreateBrowserPage();
      }));
}

void ZRBrowserPageView::WillDestroy() {
  PLATFORM_MAIN_ONLY();
  LiveViews().erase(this);
  platform::NotificationHub::Default()->Remove(std::shared_ptr<const void>(this, [](const void*) {}));
  if (m_browserPage) {
    quorvex::SmartPointer<quorvex::BrowserPage> page = std::move(m_browserPage);
    page->Close();
  }
  View::WillDestroy();
}

quorvex::ZRBrowserPageBridge* ZRBrowserPageView::BrowserPageBridge() {
  PLATFORM_MAIN_ONLY();
  if (!m_bridge) {
    m_bridge = quorvex::ZRBrowserPageBridge::Create(std::static_pointer_cast<quorvex::ZRBrowserPageBridgeDelegate>(
        std::static_pointer_cast<ZRBrowserPageView>(shared_from_this())));
  }
  return m_bridge;
}

bool ZRBrowserPageView::IsActivated() const {
  if (!m_browserPage) return false;
  quorvex::RepView* repView = m_browserPage->GetRepView();
  return repView && repView->IsActivated();
}

void ZRBrowserPageView::QueueCreateBrowserPage() {
  auto weak = platform::Weak<ZRBrowserPageView>(std::static_pointer_cast<ZRBrowserPageView>(shared_from_this()));
  platform::Executor::Main().Post([weak] {
    auto view = weak.Lock();
    if (!view) return;
    quorvex::BrowserClient* client = Client();
    if (!client || client->GetConnectionState() != quorvex::BrowserClient::ConnectionConnected) {
      platform::LogWrite("skip [self doCreateBrowserPage] because connection is not ready.");
      return;
    }
    view->DoCreateBrowserPage();
  });
}

void ZRBrowserPageView::DoCreateBrowserPage() {
  PLATFORM_MAIN_ONLY();
  quorvex::BrowserClient* client = Client();
  if (m_browserPage || !client || client->GetConnectionState() != quorvex::BrowserClient::ConnectionConnected) return;
  // Restoring a history comes with the navigation history.
  const platform::Rect frame = Frame();
  const quorvex::RxIntSize size(static_cast<int>(std::trunc(frame.width)), static_cast<int>(std::trunc(frame.height)));
  // The client answers with this view's bridge (the view being the
  // creator) and reports the page's creation before it returns.
  client->NewPage(m_request, size, static_cast<quorvex::BrowserPage::BrowserMode>(m_browserMode), this, m_pageId,
                  m_incognito, &m_dialogInfo);
}

void ZRBrowserPageView::LoadRequest(const std::string& url) {
  PLATFORM_MAIN_ONLY();
  m_request = url;
  if (m_browserPage) {
    m_browserPage->NavigateToUrl(m_request);
    return;
  }
  auto weak = platform::Weak<ZRBrowserPageView>(std::static_pointer_cast<ZRBrowserPageView>(shared_from_this()));
  platform::Executor::Main().Post([weak] {
    if (auto view = weak.Lock()) view->DoCreateBrowserPage();
  });
}

void ZRBrowserPageView::OnBrowserPageDidCreate(quorvex::BrowserPage* page) {
  PLATFORM_MAIN_ONLY();
  m_browserPage = page;
  if (!page) return;
  page->SetBrowserMode(static_cast<quorvex::BrowserPage::BrowserMode>(m_browserMode));
  m_dialogInfo = page->GetDialogInfo();
}

void ZRBrowserPageView::OnBrowserPageWillClose(quorvex::BrowserPage* /*page*/) {
  PLATFORM_MAIN_ONLY();
  // The main frame view stays in the view tree.
  m_mainFrame = nullptr;
  m_browserPage = nullptr;
  // The bridge deletes itself once this returns.
  m_bridge = nullptr;
}

void ZRBrowserPageView::OnBrowserPageDidSetUrl(quorvex::BrowserPage* /*page*/, const std::string& url) {
  if (url != m_request) m_request = url;
}

void ZRBrowserPageView::OnBrowserPageDidChangeLoadingState(quorvex::BrowserPage* /*page*/, bool loading) {
  PLATFORM_MAIN_ONLY();
  if (loading || !m_mainFrame) return;
  quorvex::BrowserFrame* frame = m_mainFrame->GetBrowserFrame();
  quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
  if (!repFrame) return;
  const quorvex::RxIntSize size = repFrame->GetContentSize();
  m_mainFrame->OnBrowserFrameDidSetContentSize(
      frame, platform::Size{static_cast<double>(size.width), static_cast<double>(size.height)});
}

}  // namespace talvo
