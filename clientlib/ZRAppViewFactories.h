#pragma once

#include <memory>

#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRBrowserMediaPlayerBridge.h"
#include "clientlib/ZRBrowserPageBridge.h"
#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "clientlib/ZRRxEmbeddedObjectBridge.h"
#include "clientlib/ZRRxExternalObjectBridge.h"
#include "clientlib/ZRRxTextControlBridge.h"
#include "platform/foundation/Object.h"

namespace talvo {

class ZRBrowserEmbeddedObjectView;
class ZRBrowserPDFView;
class ZRBrowserPepperObjectView;
class ZRBrowserTextControlView;

// The application object's view factories: the page and frame bridge
// factories the engine client asks for bridges, and the media-player,
// render-layer, embedded-object, external-object and text-control factories registered with the engine for
// the process, each
// answered with the kit's view of what the engine made.
// Threads: main thread (checked where a view is made). Owned by value by the
// application object; Attach gives it the owner's count (the factories hold
// it weakly) and the sender of its notification, Detach unregisters the
// element factories before the owner goes.
class ZRAppViewFactories final : public quorvex::ZRBrowserPageBridgeFactoryDelegate,
                                 public quorvex::ZRBrowserFrameBridgeFactoryDelegate,
                                 public quorvex::ZRBrowserMediaPlayerBridgeFactoryDelegate,
                                 public quorvex::ZRBrowserRenderLayerBridgeFactoryDelegate,
                                 public quorvex::ZRRxEmbeddedObjectBridgeFactoryDelegate,
                                 public quorvex::ZRRxExternalObjectBridgeFactoryDelegate {
 public:
  // self shares its owner's count; sender posts the create-new-page
  // notification.
  void Attach(const std::shared_ptr<ZRAppViewFactories>& self, std::weak_ptr<platform::Object> sender);
  void Detach();

  quorvex::BrowserPageDelegateFactory* PageDelegateFactory() { return &m_pageFactory; }
  quorvex::BrowserFrameDelegateFactory* FrameDelegateFactory() { return &m_frameFactory; }
  // The element factories registered with the engine (for wrapping).
  quorvex::RxMediaPlayerRemoteDelegateFactory* MediaPlayerFactory() { return &m_mediaPlayerFactory; }
  quorvex::RxRenderLayerRemoteDelegateFactory* RenderLayerFactory() { return &m_renderLayerFactory; }
  quorvex::RxEmbeddedObjectRemoteDelegateFactory* EmbeddedObjectFactory() { return &m_embeddedObjectFactory; }
  quorvex::RxExternalObjectRemoteDelegateFactory* ExternalObjectFactory() { return &m_externalObjectFactory; }

  // A page the app asked for through a live page view (its creator) gets
  // that view's bridge and nothing is posted; any other gets a new page view
  // of zero size, announced first (synchronously) with the "view" and
  // "initialActivated" of the create-new-page notification.
  quorvex::ZRBrowserPageBridge* CreateBrowserPageBridgeWithInfo(
      const quorvex::BrowserPageDelegateFactory::PageCreateInfo& info) override;
  // A main frame view for a frame without parent, else a frame view.
  quorvex::ZRBrowserFrameBridge* CreateBrowserFrameBridgeForPage(quorvex::BrowserPage* page,
                                                                 quorvex::BrowserFrame* parent) override;
  // A new view on every call.
  std::shared_ptr<quorvex::ZRBrowserMediaPlayerBridgeDelegate> CreateBrowserMediaPlayerBridgeDelegate() override;
  std::shared_ptr<quorvex::ZRBrowserRenderLayerBridgeDelegate> CreateBrowserRenderLayerBridgeDelegate() override;
  std::shared_ptr<ZRBrowserPDFView> CreateRxExternalObjectBridgeDelegate();
  std::shared_ptr<ZRBrowserEmbeddedObjectView> CreateRxEmbeddedObjectBridgeDelegate();
  std::shared_ptr<ZRBrowserPepperObjectView> CreateRxPepperObjectBridgeDelegate();
  std::shared_ptr<ZRBrowserTextControlView> CreateRxTextControlBridgeDelegate();
  std::shared_ptr<quorvex::ZRRxEmbeddedObjectBridgeDelegate> CreateRxEmbeddedObjectBridgeView() override;
  std::shared_ptr<quorvex::ZRRxExternalObjectBridgeDelegate> CreateRxExternalObjectBridgeView() override;

 private:
  std::weak_ptr<platform::Object> m_sender;
  quorvex::BrowserPageBridgeFactory m_pageFactory;
  quorvex::BrowserFrameBridgeFactory m_frameFactory;
  quorvex::ZRBrowserMediaPlayerBridgeFactory m_mediaPlayerFactory;
  quorvex::ZRBrowserRenderLayerBridgeFactory m_renderLayerFactory;
  quorvex::ZRRxEmbeddedObjectBridgeFactory m_embeddedObjectFactory;
  quorvex::ZRRxExternalObjectBridgeFactory m_externalObjectFactory;
  ZRRxTextControlBridgeFactory m_textControlFactory{this};
};

}  // namespace talvo
