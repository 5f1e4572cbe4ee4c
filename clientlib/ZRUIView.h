#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "clientlib/ZRRxGridLayer.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/View.h"

namespace talvo {

// How far beyond the viewport pre-drawing reaches on each side, in points.
struct ZRMargin {
  float top = 0;
  float bottom = 0;
  float left = 0;
  float right = 0;
};

// The base of the views that show remote drawing in square tiles painted on
// the tile-drawing thread: one grid (two on screens below scale 2: a finer
// sub grid serves zoom scales from 1.2 up). The view decides which tiles
// are painted and when (its visible part, a margin while scrolling, dirty
// rectangles) and hands the painting to the thread, which calls the two
// drawing hooks. All tiles of all such views share one memory budget (a
// quarter of the physical memory), enforced by releasing the least recently
// touched tiles that are not visible.
//
// Threads: main thread (checked), except InitElementFrame, DrawElementFrame,
// ContentsOpaque and PageGeometryForDrawing, which the tile-drawing thread
// calls. The drawing thread sees the view's place on the page only through
// the page-geometry snapshot the main thread keeps under m_geometryLock.
// Ownership: a kit view held by its parent and its owner, and for a while by
// queued draw requests; it dies on the main thread, releasing its tiles.
class ZRUIView : public platform::ui::View {
 public:
  // Free memory under which no new tile is made.
  static constexpr uint64_t kMinFreeMemory = 8 * 1024 * 1024;
  // Zoom scales from this up draw with the sub grid.
  static constexpr double kSubGridZoomScale = 1.2;
  // Pre-drawing reaches at most this far in one direction.
  static constexpr float kMaxVerticalMargin = 3072;
  static constexpr float kMaxHorizontalMargin = 1024;
  // Pre-drawing waits this long after a memory warning.
  static constexpr double kPredrawPauseAfterMemoryLow = 1.0;
  // The second name of the tile-release request (nothing posts it here).
  static constexpr const char* kMemoryLowNotification = "ZRRxGridElementLayerMemoryLowNotification";

  static std::shared_ptr<ZRUIView> Create(const platform::Rect& frame = {});

  // The drawing hooks, on the tile-drawing thread (DrawElementFrame also
  // where the view tree is rendered into a context, with no cancel flag).
  // InitElementFrame comes before a tile is painted whole. DrawElementFrame
  // paints the tile at frame (view coordinates) into ctx, whose user space is
  // the tile's, in points, y down, clipped to the dirty part; it stops early
  // once *cancel is raised (the result is then thrown away).
  virtual void InitElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx);
  virtual void DrawElementFrame(const platform::Rect& frame, platform::GraphicsContext& ctx,
                                const std::atomic<bool>* cancel);

  void SetFrame(const platform::Rect& frame) override;
  void Layout() override;

  void DrawViewport();
  void DrawInRect(const platform::Rect& r, bool forceDraw = true);
  void PredrawViewportWithMargin(const ZRMargin* margin);
  void UpdateViewport();
  // Speed in points per second, positive when the offset grows.
  void UpdateViewportWithScrollSpeed(platform::Point speed);
  void SetAllElementsNeedUpdate();
  void SetElementsNeedUpdateInRect(const platform::Rect& r);
  void UpdateElementsInRect(const platform::Rect& r);
  void FlushContent();
  void FlushContentOutsideViewport();
  void OnMemoryLow();
  // Releases the least recently touched invisible tiles of every view while
  // the totals exceed the budget.
  static void FreeElementsExceedMemoryLimit();

  bool ContainsPoint(platform::Point p, const platform::ui::Event* event) const override;

  // Any thread.
  bool ContentsOpaque() const { return m_contentsOpaque.load(std::memory_order_relaxed); }
  void SetContentsOpaque(bool opaque) { m_contentsOpaque.store(opaque, std::memory_order_relaxed); }
  bool InMainFrame() const { return m_inMainFrame; }
  void SetInMainFrame(bool inMainFrame) { m_inMainFrame = inMainFrame; }

  ZRRxGridLayer& GridLayer() const { return *m_gridLayer; }
  ZRRxGridLayer* SubGridLayer() const { return m_subGridLayer.get(); }
  ZRRxGridLayer& ActiveGridLayer() const { return *m_activeGridLayer; }
  double LastMemoryLowTime() const { return m_lastMemoryLowTime; }

  // Update transactions: changes of several views between the outermost
  // begin and its end leave in one draw transaction.
  static void BeginUpdateTransaction();
  static void EndUpdateTransaction();
  static bool InUpdateTransaction();
  class UpdateTransaction {
   public:
    UpdateTransaction() { BeginUpdateTransaction(); }
    ~UpdateTransaction() { EndUpdateTransaction(); }
    UpdateTransaction(const UpdateTransaction&) = delete;
    UpdateTransaction& operator=(const UpdateTransaction&) = delete;
  };

  // The view's visible part in its own coordinates and the product of the
  // zoom scales above it; false when it cannot be seen (hidden, inactive
  // page view, nothing left).
  static bool CalcViewportAndZoomScale(const platform::ui::View* view, platform::Rect* viewport, double* scale);
  // The tile budget in bytes: a quarter of the physical memory, read and
  // logged once.
  static uint64_t GetMaximumGridLayersMemory();
  static void ResetProcessStateForTesting();

  // Where the view lies on its page view, for the drawing thread's
  // visibility test: the map from view to page-view coordinates and the
  // page view's bounds, as last refreshed on the main thread. Empty when the
  // view has no page view above it.
  struct PageGeometry {
    platform::AffineTransform toPage;
    platform::Rect pageBounds;
  };
  std::optional<PageGeometry> PageGeometryForDrawing() const;
  // Main thread: takes the snapshot anew.
  void RefreshPageGeometry();

 protected:
  ZRUIView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  void LayoutGrids();
  void ReleaseAllTiles();
  std::shared_ptr<ZRRxGridElementLayer> MakeTileLayer(ZRRxGridLayer& grid, ZRRxGridElement& element);

  // Main thread only.
  std::shared_ptr<ZRRxGridLayer> m_gridLayer;
  std::shared_ptr<ZRRxGridLayer> m_subGridLayer;
  std::shared_ptr<ZRRxGridLayer> m_activeGridLayer;
  bool m_inMainFrame = false;
  double m_lastMemoryLowTime = 0;
  double m_lastTimeGraphicsContextNeedUpdate = 0;
  double m_lastTimeUpdateViewport = 0;
  double m_lastTimeUpdateViewportWithScrollSpeed = 0;
  // Any thread.
  std::atomic<bool> m_contentsOpaque{false};
  mutable std::mutex m_geometryLock;
  std::optional<PageGeometry> m_pageGeometry;  // guarded by m_geometryLock
};

}  // namespace talvo
