#pragma once

#include <memory>

#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "platform/ui/View.h"

namespace talvo {

// The view of a separately composited render layer, made by the application object when the
// engine asks for one. Least form: its layer's events are accepted and ignored; placement in the frame view and drawing of the layer's content come with render-layer views.
// Threads: main thread only (kit object). Held by the element's bridge until
// the element goes.
class ZRBrowserRenderLayerView : public platform::ui::View, public quorvex::ZRBrowserRenderLayerBridgeDelegate {
 public:
  static std::shared_ptr<ZRBrowserRenderLayerView> Create() { return platform::Make<ZRBrowserRenderLayerView>(); }
  void OnBrowserRenderLayerNeedSeparatedView(quorvex::RxRenderLayerRemote*) override {}
  void OnBrowserRenderLayerDontNeedSeparatedView(quorvex::RxRenderLayerRemote*) override {}
  void OnBrowserRenderLayerDidChangeValues(quorvex::RxRenderLayerRemote*) override {}
  void OnBrowserRenderLayerWillDelete(quorvex::RxRenderLayerRemote*) override {}

 protected:
  ZRBrowserRenderLayerView() = default;
  friend struct platform::ObjectAccess;
};

}  // namespace talvo
