/*
 * Supplies the views that stand behind the engine's pages, frames and page elements. Attach points
 * the member factories at this object and registers the element factories process-wide, after
 * which the Create methods answer their requests. Pages and frames are answered with a raw bridge
 * pointer, while element requests get a shared pointer to a new view. Detach undoes the
 * process-wide registration and nothing else.
 */
#include "clientlib/ZRAppViewFactories.h"

#include <utility>

#include "clientlib/TalvoClient.h"
#include "clientlib/ZRBrowserEmbeddedObjectView.h"
#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserMediaPlayerView.h"
#include "clientlib/ZRBrowserPDFView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRBrowserPepperObjectView.h"
#include "clientlib/ZRBrowserRenderLayerView.h"
#include "clientlib/ZRBrowserTextControlView.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"

namespace talvo {

// Each cast of self yields a pointer that shares the owner's count. The text control factory gets
// no SetDelegate call because it received this object at construction.
void ZRAppViewFactories::Attach(const std::shared_ptr<ZRAppViewFactories>& self,
                                std::weak_ptr<platform::Object> sender) {
  m_sender = std::move(sender);
  m_pageFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserPageBridgeFactoryDelegate>(self));
  m_frameFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserFrameBridgeFactoryDelegate>(self));
  m_mediaPlayerFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserMediaPlayerBridgeFactoryDelegate>(self));
  m_renderLayerFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserRenderLayerBridgeFactoryDelegate>(self));
  // The engine is handed plain addresses of members, so this object must stay in place and alive
  // until Detach has run.
  quorvex::RxMediaPlayerRemote::SetDelegateFactory(&m_mediaPlayerFactory);
  quorvex::RxRenderLayerRemote::SetDelegateFactory(&m_renderLayerFactory);
  quorvex::RxTextControlRemote::SetDelegateFactory(&m_textControlFactory);
  m_embeddedObjectFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRRxEmbeddedObjectBridgeFactoryDelegate>(self));
  m_externalObjectFactory.SetDelegate(std::static_pointer_cast<quorvex::ZRRxExternalObjectBridgeFactoryDelegate>(self));
  // Embedded objects are windowed: their views show them, through the hole
  // the page clears for them (a canvas draws no object that has a view).
  quorvex::RxEmbeddedObjectRemote::SetDelegateFactory(&m_embeddedObjectFactory);
  quorvex::RxExternalObjectRemote::SetDelegateFactory(&m_externalObjectFactory);
}

// Clears the same five process-wide slots that Attach fills. The page and frame factories have no
// slot to clear, being handed out through accessors, and the sender and the factories' delegates
// stay set.
void ZRAppViewFactories::Detach() {
  quorvex::RxMediaPlayerRemote::SetDelegateFactory(nullptr);
  quorvex::RxRenderLayerRemote::SetDelegateFactory(nullptr);
  quorvex::RxTextControlRemote::SetDelegateFactory(nullptr);
  quorvex::RxEmbeddedObjectRemote::SetDelegateFactory(nullptr);
  quorvex::RxExternalObjectRemote::SetDelegateFactory(nullptr);
}

quorvex::ZRBrowserPageBridge* ZRAppViewFactories::CreateBrowserPageBridgeWithInfo(
    const quorvex::BrowserPageDelegateFactory::PageCreateInfo& info) {
  PLATFORM_MAIN_ONLY();
  if (!info.fromServer) {
    // A creator that leads to no page view falls through to the new-view path below, just as a
    // server-opened page does.
    if (ZRBrowserPageView* creator = ZRBrowserPageView::FromCreator(info.creator)) return creator->BrowserPageBridge();
  }
  // A page the server opened, or one asked for without a page view.
  auto view = ZRBrowserPageView::Create(platform::Rect());
  platform::Dictionary userInfo;
  userInfo.Set("view", platform::Value(view));
  userInfo.Set("initialActivated", platform::Value(info.initiallyActivated));
  // The local reference to the view ends with this method and only a raw bridge pointer is
  // returned, so an observer that wants to keep the view has to take hold of it during this post.
  platform::NotificationHub::Default()->Post(kCreateNewPageNotification, m_sender.lock(), std::move(userInfo));
  return view->BrowserPageBridge();
}

quorvex::ZRBrowserFrameBridge* ZRAppViewFactories::CreateBrowserFrameBridgeForPage(quorvex::BrowserPage* page,
                                                                                   quorvex::BrowserFrame* parent) {
  PLATFORM_MAIN_ONLY();
  // A null parent is what marks the main frame. Only the bridge pointer leaves this method; what
  // Create returned is not kept here.
  if (!parent) return ZRBrowserMainFrameView::Create(page)->BrowserFrameBridge();
  return ZRBrowserFrameView::Create(page, parent)->BrowserFrameBridge();
}

std::shared_ptr<quorvex::ZRBrowserMediaPlayerBridgeDelegate> ZRAppViewFactories::CreateBrowserMediaPlayerBridgeDelegate() {
  return ZRBrowserMediaPlayerView::Create();
}

std::shared_ptr<quorvex::ZRBrowserRenderLayerBridgeDelegate> ZRAppViewFactories::CreateBrowserRenderLayerBridgeDelegate() {
  return ZRBrowserRenderLayerView::Create();
}

std::shared_ptr<ZRBrowserPDFView> ZRAppViewFactories::CreateRxExternalObjectBridgeDelegate() {
  return ZRBrowserPDFView::Create();
}

std::shared_ptr<ZRBrowserEmbeddedObjectView> ZRAppViewFactories::CreateRxEmbeddedObjectBridgeDelegate() {
  return ZRBrowserEmbeddedObjectView::Create();
}

// The override has to return the bridge's delegate type, so it forwards to the method with the
// concrete type and converts the result. That conversion needs the full view class, which the
// header only declares.
std::shared_ptr<quorvex::ZRRxEmbeddedObjectBridgeDelegate> ZRAppViewFactories::CreateRxEmbeddedObjectBridgeView() {
  return CreateRxEmbeddedObjectBridgeDelegate();
}

std::shared_ptr<quorvex::ZRRxExternalObjectBridgeDelegate> ZRAppViewFactories::CreateRxExternalObjectBridgeView() {
  return CreateRxExternalObjectBridgeDelegate();
}

std::shared_ptr<ZRBrowserPepperObjectView> ZRAppViewFactories::CreateRxPepperObjectBridgeDelegate() {
  return ZRBrowserPepperObjectView::Create();
}

// Returns the concrete view type and overrides nothing, as this class inherits no text control
// delegate interface.
std::shared_ptr<ZRBrowserTextControlView> ZRAppViewFactories::CreateRxTextControlBridgeDelegate() {
  return ZRBrowserTextControlView::Create();
}

}  // namespace talvo
