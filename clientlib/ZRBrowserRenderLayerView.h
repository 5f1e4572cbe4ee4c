#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/memory/SmartPointer.h"
#include "clientlib/ZRBrowserRenderLayerBridge.h"
#include "clientlib/ZRUIView.h"
#include "platform/ui/View.h"
#include "remote/elements/RxRenderLayerRemote.h"
#include "remote/replay/RxGraphicsContextCG.h"

namespace talvo {

class ZRBrowserFrameView;

// Draws one separately composited render layer: the frame's graphics
// context replayed with the render-layer filter, in grid tiles painted on
// the tile-drawing thread; layers nested in it are skipped (a fresh dummy
// render-context manager per pass).
// Threads: main thread (checked), except DrawElementFrame and
// InitElementFrame (tile-drawing thread), which read the layer and the
// context under m_lock. Ownership: a kit view held by its render-layer view.
class ZRBrowserRenderLayerContentView : public ZRUIView {
 public:
  static std::shared_ptr<ZRBrowserRenderLayerContentView> Create(const platform::Rect& frame = {});

  void SetRxRenderLayer(quorvex::SmartPointer<quorvex::RxRenderLayerRemote> layer);
  void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context);
  quorvex::SmartPointer<quorvex::RxRenderLayerRemote> RxRenderLayer() const;
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const;

  // No background is painted under a tile.
  void InitElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx) override;
  void DrawElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx,
                        const std::atomic<bool>* cancel) override;

 protected:
  ZRBrowserRenderLayerContentView() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  mutable std::mutex m_lock;
  quorvex::SmartPointer<quorvex::RxRenderLayerRemote> m_rxRenderLayer;  // guarded
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> m_rxGC;           // guarded
};

// The view of a separately composited render layer, made by the application
// object for every layer the server separates and told of the layer's
// events by the layer's bridge. Placed by the frame view of the layer's
// owner frame above its graphics view by paint order; follows the layer's
// rectangle, and a fixed layer the viewport the server lays out (a layer
// fixed at the bottom also the page's top margin). Element views lying in
// the layer are stacked inside it below the drawn content. Touches pass
// through its empty parts.
// Threads: main thread only (checked). Ownership: held by the layer's
// bridge until the layer's will-delete, and by the frame view's content
// while placed.
class ZRBrowserRenderLayerView : public platform::ui::View, public quorvex::ZRBrowserRenderLayerBridgeDelegate {
 public:
  // The key under which the view's paint order is attached to it.
  static constexpr const char* kPaintOrderKey = "ZRPaintOrder";

  static std::shared_ptr<ZRBrowserRenderLayerView> Create(const platform::Rect& frame = {});

  void OnBrowserRenderLayerNeedSeparatedView(quorvex::RxRenderLayerRemote* layer) override;
  void OnBrowserRenderLayerDontNeedSeparatedView(quorvex::RxRenderLayerRemote* layer) override;
  void OnBrowserRenderLayerDidChangeValues(quorvex::RxRenderLayerRemote* layer) override;
  void OnBrowserRenderLayerWillDelete(quorvex::RxRenderLayerRemote* layer) override;

  // A fixed layer follows the frame view's server viewport (and, fixed at
  // the bottom, the change of its top margin since the frame was computed).
  void UpdateFrameRectByFrameView();
  void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context);
  void SetAllElementsNeedUpdate();
  // r in this view's coordinates.
  void SetElementsNeedUpdateInRect(const platform::Rect& r);
  // Stacks an element view lying in the layer by z-index below the content.
  void AddSpecialSubview(const std::shared_ptr<platform::ui::View>& view, int32_t z);

  bool IsFixedPosition() const;
  bool IsFixedAtBottom() const;
  platform::Point PositionBasedOnViewport() const { return m_positionBasedOnViewport; }
  uint32_t RxRenderLayerRemoteObjectId() const;
  const quorvex::SmartPointer<quorvex::RxRenderLayerRemote>& RxRenderLayer() const { return m_rxRenderLayer; }
  const std::shared_ptr<ZRBrowserRenderLayerContentView>& ContentView() const { return m_contentView; }

  // Held back changes keep the layer's changed flags until enabled.
  void DisableUpdate() { m_update = false; }
  void EnableUpdate();

  // Never the view itself: its children only.
  std::shared_ptr<platform::ui::View> HitTest(platform::Point p, const platform::ui::Event* event) override;

  // The frame view of the layer's owner frame; null when the frame or its
  // view is unknown.
  std::shared_ptr<ZRBrowserFrameView> FrameViewForRenderLayer() const;

  // A layer may need its separated view before its frame's view exists
  // (the layer's values come first): such views wait, held weakly, and are
  // placed when that frame view is made (frameView's own creation calls
  // this). Main thread.
  static void PlaceWaitingFor(ZRBrowserFrameView& frameView);

 protected:
  ZRBrowserRenderLayerView() = default;
  friend struct platform::ObjectAccess;

 private:
  void ApplyValues(quorvex::RxRenderLayerRemote* layer);
  void WaitForFrameView();
  void SetLayer(quorvex::SmartPointer<quorvex::RxRenderLayerRemote> layer);

  quorvex::SmartPointer<quorvex::RxRenderLayerRemote> m_rxRenderLayer;
  std::shared_ptr<ZRBrowserRenderLayerContentView> m_contentView;
  platform::Point m_positionBasedOnViewport;
  bool m_update = true;
  double m_lastTopMargin = 0;
};

}  // namespace talvo
