#include "clientlib/ZRBrowserRenderLayerBridge.h"

#include "base/thread/ThreadCheck.h"

namespace quorvex {

ZRBrowserRenderLayerBridge::ZRBrowserRenderLayerBridge(std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> view)
    : m_delegate(std::move(view)) {
  // The bridge's own reference, given up at will-delete.
  AddRef();
}

ZRBrowserRenderLayerBridge::~ZRBrowserRenderLayerBridge() = default;

void ZRBrowserRenderLayerBridge::RxRenderLayerRemoteNeedSeparatedView(RxRenderLayerRemote* layer) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserRenderLayerNeedSeparatedView(layer);
}

void ZRBrowserRenderLayerBridge::RxRenderLayerRemoteDontNeedSeparatedView(RxRenderLayerRemote* layer) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserRenderLayerDontNeedSeparatedView(layer);
}

void ZRBrowserRenderLayerBridge::RxRenderLayerRemoteDidChangeValues(RxRenderLayerRemote* layer) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserRenderLayerDidChangeValues(layer);
}

void ZRBrowserRenderLayerBridge::RxRenderLayerRemoteWillDelete(RxRenderLayerRemote* layer) {
  QV_ASSERT_MAIN_THREAD();
  // Once: a repeated will-delete must not give up a reference not its own.
  if (m_willDeleted) return;
  m_willDeleted = true;
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> view = std::move(m_delegate);
  if (view) view->OnBrowserRenderLayerWillDelete(layer);
  // The view goes here, on the main thread; the bridge when its last
  // reference does.
  view.reset();
  Release();
}

RxRenderLayerRemoteDelegate* ZRBrowserRenderLayerBridgeFactory::CreateRxRenderLayerRemoteDelegate() {
  QV_ASSERT_MAIN_THREAD();
  std::shared_ptr<ZRBrowserRenderLayerBridgeFactoryDelegate> delegate = m_delegate.lock();
  if (!delegate) return nullptr;
  std::shared_ptr<ZRBrowserRenderLayerBridgeDelegate> view = delegate->CreateBrowserRenderLayerBridgeDelegate();
  if (!view) return nullptr;
  return new ZRBrowserRenderLayerBridge(std::move(view));
}

}  // namespace quorvex
