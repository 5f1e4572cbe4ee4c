#pragma once

#include <memory>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "clientlib/ZRBrowserFrameBridge.h"
#include "clientlib/ZRGraphicsContextSlot.h"
#include "platform/foundation/Object.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/TiledLayer.h"
#include "platform/ui/View.h"
#include "remote/replay/RxGraphicsContextCG.h"
#include "remote/replay/RxRenderContextManager.h"

namespace talvo {

// Supplies the render-context manager of each drawing pass of a graphics
// view. Implemented by the frame view.
// Threads: asked on the drawing threads (tile workers), several at once; the
// answer must come from state that is safe to read from any thread.
class ZRRemoteGraphicsViewDelegate {
 public:
  virtual quorvex::SmartPointer<quorvex::RxRenderContextManager> GetRenderContextManager() = 0;

 protected:
  ~ZRRemoteGraphicsViewDelegate() = default;
};

// The graphics view as the frame view drives it, whichever class draws it:
// the tiled view below, or the grid-drawn view of high-density tablets
// (ZRRemoteGraphicsView2). Threads and ownership: those of the view.
class ZRRemoteGraphicsViewInterface : public quorvex::ZRRxGraphicsContextBridgeDelegate {
 public:
  virtual std::shared_ptr<platform::ui::View> AsView() = 0;
  virtual quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const = 0;
  virtual void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context) = 0;
  virtual void SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate> delegate) = 0;
  virtual void SetZoomScale(double scale) = 0;
  // A view that empties itself on a flush does so and answers true; the
  // others are replaced by a fresh view that waits for new content.
  virtual bool FlushContentInPlace() = 0;
  virtual void SuppressRenderUntilGraphicsContextUpdate() = 0;
  virtual bool RenderSuppressed() const = 0;

 protected:
  ~ZRRemoteGraphicsViewInterface() = default;
};

// Shows one engine frame's remote graphics context in tiles: its layer is
// the kit's TiledLayer, which decides which tiles the scroll position and
// zoom need and has them painted on its workers, where DrawLayer replays the
// render trace into each tile. The frame view makes one per frame, places
// it in its zoomed content and forwards the dirty rectangles to it.
// Touches pass through it to the frame view.
//
// Threads: main thread (checked), except DrawLayer, which the tile workers
// call, several at once. The graphics context is held in its slot, the
// suppression flag and the delegate are guarded by the view's monitor;
// DrawLayer holds neither lock during the replay, which runs under the
// rendering context's draw lock for
// reading. DrawLayer touches nothing main-thread-only (not the layer's
// settings, not the frame view's views).
// Ownership: a kit view, held by its parent view and by the frame view;
// from the first graphics context it is given it also holds itself, until
// its client is detached (OnGraphicsContextWillDetachClient), so that it
// outlives a frame view that lets go while the context may still call it.
class ZRRemoteGraphicsView : public platform::ui::View, public ZRRemoteGraphicsViewInterface {
 public:
  // The tile settings: tile size in pixels, levels of detail, level bias.
  struct TileSettings {
    platform::Size tileSize;
    int levelsOfDetail = 1;
    int levelBias = 0;
    bool operator==(const TileSettings&) const = default;
  };
  static constexpr TileSettings kPhoneTiles{{1024, 1024}, 2, 0};
  static constexpr TileSettings kTabletTiles{{512, 512}, 3, 1};
  static constexpr TileSettings kZoomedInTiles{{1024, 1024}, 3, 1};
  // Zoom scales above this switch a phone's tiles to the zoomed-in settings.
  static constexpr double kZoomInTilesScale = 1.7;

  // Content placed at the top left, tiles set by the device's idiom.
  static std::shared_ptr<ZRRemoteGraphicsView> Create(const platform::Rect& frame = {});

  platform::ui::TiledLayer& TiledLayer() const;
  TileSettings CurrentTileSettings() const;

  // The zoom scale the user settled on: above 1.7 the tiles take the
  // zoomed-in settings, once; they never switch back.
  void SetZoomScale(double scale) override;
  bool ZoomInTilesEnabled() const { return m_enableZoomInTiles; }

  std::shared_ptr<platform::ui::View> AsView() override { return Self<platform::ui::View>(); }
  quorvex::SmartPointer<quorvex::RxGraphicsContextCG> RxGraphicsContext() const override;
  // A context other than the current one is stored; a non-null one makes
  // the view hold itself (a null one leaves an existing hold in place).
  void SetRxGraphicsContext(quorvex::SmartPointer<quorvex::RxGraphicsContextCG> context) override;
  // Leaves tiles undrawn until the next need-update message: a fresh view
  // that replaces a flushed one shows nothing before the new content.
  void SuppressRenderUntilGraphicsContextUpdate() override;
  bool RenderSuppressed() const override;
  // Replaced on a flush, never emptied in place.
  bool FlushContentInPlace() override { return false; }
  // Whether the view holds itself (a context was given and not detached).
  bool HoldsItself() const { return m_selfRefByRxGraphicsContext != nullptr; }

  // Redraw messages of the frame's graphics context, through the frame
  // view. Each lifts the suppression. A rectangle (view coordinates)
  // reaching beyond the bounds grows the frame to its far corner, origin
  // kept; the frame never shrinks here.
  void OnGraphicsContextNeedUpdate() override;
  void OnGraphicsContextNeedUpdateInRect(const platform::Rect& rect) override;
  // Ends the self hold.
  void OnGraphicsContextWillDetachClient() override;
  // The frame a graphics view takes for a dirty rectangle: unchanged while
  // its bounds hold the rectangle, else grown to the rectangle's far corner
  // (origin kept, never shrinking).
  static platform::Rect FrameGrownFor(const platform::Rect& frame, const platform::Rect& bounds,
                                      const platform::Rect& rect);

  platform::Weak<ZRRemoteGraphicsViewDelegate> Delegate() const;
  void SetDelegate(platform::Weak<ZRRemoteGraphicsViewDelegate> delegate) override;

  // All drawing is done tile by tile in DrawLayer.
  void Draw(platform::GraphicsContext& ctx, const platform::Rect& dirty) override;
  // Paints one tile: ctx is the tile's context in the view's bounds space,
  // clipped to the tile. Tile workers; true when something was replayed.
  bool DrawLayer(platform::ui::Layer& layer, platform::GraphicsContext& ctx, const platform::Rect& dirty) override;
  bool ContainsPoint(platform::Point p, const platform::ui::Event* event) const override;

 protected:
  ZRRemoteGraphicsView() = default;
  friend struct platform::ObjectAccess;
  std::shared_ptr<platform::ui::Layer> MakeLayer() override;
  void DidInit() override;
  void WillDestroy() override;

 private:
  void ApplyTileSettings(const TileSettings& settings);

  ZRGraphicsContextSlot m_rxGraphicsContext;
  // The view's monitor: guards the rest of what the tile workers read.
  mutable quorvex::Lock m_monitor;
  bool m_suppressRender GUARDED_BY(m_monitor) = false;
  platform::Weak<ZRRemoteGraphicsViewDelegate> m_delegate GUARDED_BY(m_monitor);
  // Main thread only.
  bool m_enableZoomInTiles = false;
  // A deliberate cycle: the view keeps itself alive while a graphics context
  // may still call it; cleared when the context detaches its client.
  std::shared_ptr<ZRRemoteGraphicsView> m_selfRefByRxGraphicsContext;
};

}  // namespace talvo
