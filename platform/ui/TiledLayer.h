#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <tuple>

#include "platform/ui/Layer.h"

namespace platform::ui {

// A layer whose picture is painted in tiles by two worker threads, at a
// level of detail chosen per composite: level k draws at 2^(bias - k)
// pixels per point (k < levels), the smallest of these not below the
// density being composited (the largest when all are below). Tiles are
// TileSize pixels; those at the edges are cut to the bounds. Invalidated
// tiles, and tiles of other levels, stay on screen until their
// replacements arrive (no fade-in). Tiles not drawn lately go once they
// exceed the budget (about three screens of pixels by default).
// Threads: the layer is used on the main thread, except DrawContent, which
// the two workers call concurrently with a tile's context (clipped to the
// tile, scaled); it must only read state that is safe from any thread. A
// queued tile holds the layer weakly; a painting worker holds it strongly
// until the paint ends. A tile whose layer went away (or was invalidated)
// while it was painted is dropped unseen. Held like any layer.
class TiledLayer : public Layer {
 public:
  static std::shared_ptr<TiledLayer> Create();

  Size TileSize() const { return m_tileSize; }
  void SetTileSize(Size pixels);
  int LevelsOfDetail() const { return m_levels; }
  void SetLevelsOfDetail(int levels);
  int LevelBias() const { return m_bias; }
  void SetLevelBias(int bias);
  // Pixels of tiles kept at most.
  double TileBudget() const { return m_budget; }
  void SetTileBudget(double pixels) { m_budget = pixels; }

  // The level k composited at effectiveScale pixels per point, and its scale.
  static int ChooseLevel(double effectiveScale, int levels, int bias);
  static double LevelScale(int level, int bias);

  void Invalidate() override;
  void Invalidate(const Rect& r) override;
  void CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) override;

  // Tiles held, and those queued or being painted.
  size_t TileCount() const { return m_tiles.size(); }
  size_t PendingCount() const;
  // How many tiles were painted so far (any thread).
  uint64_t PaintedCount() const { return m_painted.load(); }

  // Tests paint tiles on the compositing thread, at once; a test of the real
  // workers turns this off.
  static void SetSynchronousForTesting(bool synchronous);

 protected:
  TiledLayer() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  struct Job;
  using Key = std::tuple<int, int, int>;  // level, column, row
  struct Tile {
    RefPtr<GraphicsContext> picture;
    Rect rect;  // bounds space
    bool stale = false;
    uint64_t lastUse = 0;
    std::shared_ptr<Job> pending;
  };
  // Paints a job's tile into a new picture, on whatever thread calls.
  RefPtr<GraphicsContext> PaintTile(const Job& job);
  void Accept(const std::shared_ptr<Job>& job, RefPtr<GraphicsContext> picture);
  void Queue(const Key& key, Tile& tile, double scale);
  void Evict(uint64_t keepFrom);

  Size m_tileSize{256, 256};
  int m_levels = 1;
  int m_bias = 0;
  double m_budget = 0;  // 0: three screens of the device
  std::map<Key, Tile> m_tiles;
  uint64_t m_uses = 0;
  std::atomic<uint64_t> m_painted{0};
};

}  // namespace platform::ui
