#pragma once

#include <memory>

#include "base/memory/SmartObjectBase.h"
#include "remote/elements/RxRenderLayerRemote.h"

namespace quorvex {

// What a render layer's view does with its layer's events: four required
// messages carrying the layer only. Implemented by the render-layer view
// (main thread).
class ZRBrowserRenderLayerBridgeDelegate {
 public:
  virtual void OnBrowserRenderLayerNeedSeparatedView(RxRenderLayerRemote* layer) = 0;
  virtual void OnBrowserRenderLayerDontNeedSeparatedView(RxRenderLayerRemote* layer) = 0;
  virtual void OnBrowserRenderLayerDidChangeValues(RxRenderLayerRemote* layer) = 0;
  // The last message of the layer's bridge.
  virtual void OnBrowserRenderLayerWillDelete(RxRenderLayerRemote* layer) = 0;

 protected:
  ~ZRBrowserRenderLayerBridgeDelegate() = default;
};

// Makes the view of each render layer that needs one. Implemented by the
// application object (main thread).
class ZRBrowserRenderLayerBridgeFactoryDelegate {
 public:
  // A new view; null for none.
  virtual std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> CreateBrowserRenderLayerBridgeDelegate() = 0;

 protected:
  ~ZRBrowserRenderLayerBridgeFactoryDelegate() = default;
};

// One render layer's delegate in the client library: passes each event on
// to the layer's view, synchronously. Holds the view strongly until the
// layer's will-delete, after which every event is dropped.
// Threads, ownership and death as the media player's bridge.
class ZRBrowserRenderLayerBridge final : public RxRenderLayerRemoteDelegate, public SmartObjectBase {
 public:
  explicit ZRBrowserRenderLayerBridge(std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> view);

  void RxRenderLayerRemoteNeedSeparatedView(RxRenderLayerRemote* layer) override;
  void RxRenderLayerRemoteDontNeedSeparatedView(RxRenderLayerRemote* layer) override;
  void RxRenderLayerRemoteDidChangeValues(RxRenderLayerRemote* layer) override;
  void RxRenderLayerRemoteWillDelete(RxRenderLayerRemote* layer) override;

 private:
  ~ZRBrowserRenderLayerBridge() override;

  // Main thread; cleared at will-delete.
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> m_delegate;
  bool m_willDeleted = false;
};

// The render layers' delegate factory in the client library, as the media
// players' one.
class ZRBrowserRenderLayerBridgeFactory final : public RxRenderLayerRemoteDelegateFactory {
 public:
  void SetDelegate(std::weak_ptr<ZRBrowserRenderLayerBridgeFactoryDelegate> delegate) {
    m_delegate = std::move(delegate);
  }
  RxRenderLayerRemoteDelegate* CreateRxRenderLayerRemoteDelegate() override;

 private:
  std::weak_ptr<ZRBrowserRenderLayerBridgeFactoryDelegate> m_delegate;
};

}  // namespace quorvex
