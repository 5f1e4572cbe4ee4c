#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/ui/Layer.h"

namespace platform::ui {

// A layer whose picture is painted in tiles in the background, at a level of
// detail chosen per composite. Level k stands for the zoom 2^(bias - k)
// (k < levels); the level composited is the smallest of these not below the
// zoom above the layer (the compositing density over the window's scale; the
// largest level when all are below). What decides a tile's pixel size: its
// tiles draw at the layer's contents scale, the window's scale x the level's
// zoom pixels per point, so at zoom 1 a tile pixel is a screen pixel whatever
// the screen's density; the bias only moves between levels. Tiles are
// TileSize pixels; those at the edges are cut to the bounds. Invalidated
// tiles, and tiles of other levels or densities, stay on screen until their
// replacements arrive (no fade-in). An opaque layer's (Opaque) whole tiles
// are painted over uncleared pixels without alpha. Tiles not shown lately go first once
// the tiles exceed the budget (about three screens of pixels by default).
// Tiles are painted on the process's global queue, at most two at a time
// per environment (one of a layer that paints one at a time), in the order
// queued.
// Threads: the layer is used on the main thread, except DrawContent, which
// up to two tasks call concurrently with a tile's context (clipped to the
// tile, scaled); it must only read state that is safe from any thread. A
// queued tile holds the layer weakly; a painting task holds it strongly
// until the paint ends. A tile whose layer went away (or was invalidated)
// while it was painted is dropped unseen. A tile whose drawer answers that
// it had nothing to draw keeps no picture and composites nothing until it
// is invalidated. Held like any layer.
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

  // The level k composited at a zoom, and the zoom it stands for.
  static int ChooseLevel(double zoom, int levels, int bias);
  static double LevelScale(int level, int bias);
  // The pixels per point of the tiles last composited (0 before any).
  double TileDensity() const { return m_density; }

  // Whether an invalidation queues the tiles the last frame showed at its
  // density at once rather than at the next composite, so painting
  // overlaps the rest of the frame: for a drawer whose drawing depends only
  // on what was settled before the invalidation (off by default). When it
  // queues every tile shown, the layer's picture changes only as the new
  // tiles arrive, so frames meanwhile composite none of it again.
  void SetPaintsOnInvalidate(bool paints) { m_paintsOnInvalidate = paints; }

  // Whether the layer's tiles are painted one at a time rather than two at
  // once (off by default): for a drawer that gains nothing from a second
  // painter (text Cairo composites under its one lock of the process),
  // which then waits on the first rather than holding a worker the other
  // layers' tiles could use.
  void SetPaintsOneAtATime(bool one);
  struct PaintLane;

  void Invalidate() override;
  void Invalidate(const Rect& r) override;
  // Asks the drawer, as a plain layer does, but keeps no record of the
  // answer: tiles call it from two workers at once.
  void DrawContent(GraphicsContext& ctx, const Rect& dirty) override;
  void CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) override;

  // Tiles held, and those whose current paint is queued or under way.
  size_t TileCount() const { return m_tiles.size(); }
  size_t PendingCount() const;
  // Paints handed to the workers whose result has not reached the main loop
  // yet, paints of tiles invalidated meanwhile included.
  size_t PaintsInFlight() const { return m_inFlight; }
  // The paints in flight of every tiled layer in the tree under root (root
  // included). A tree is quiet once this is 0 and a composite queues
  // nothing new.
  static size_t PaintsInFlightUnder(const Layer& root);
  // How many tiles were painted so far (any thread).
  uint64_t PaintedCount() const { return m_painted.load(); }

  // Tests paint tiles on the compositing thread, at once; a test of the real
  // workers turns this off.
  static void SetSynchronousForTesting(bool synchronous);

 protected:
  TiledLayer() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;
  // Marks the tiles a frame shows as used, also those outside its damage,
  // which the frame does not composite again.
  void NoteShown(const AffineTransform& toDevice, const Rect& clip, const Rect& bounds, double scale) override;
  // The tiles of the density a composite under toDevice shows whose
  // pictures are opaque by their format (an opaque layer's whole tiles),
  // where the composite copies them pixel for pixel (the density is the
  // device's and every tile lands on whole pixels) and keeps them: none a
  // synchronous composite paints again.
  void AddOpaquePicture(const AffineTransform& toDevice, double scale, const Rect& bounds,
                        std::vector<Rect>& out) const override;

 private:
  struct Job;
  using Key = std::tuple<double, int, int>;  // density, column, row
  struct Tile {
    RefPtr<GraphicsContext> picture;
    Rect rect;  // bounds space
    bool stale = false;
    bool blank = false;  // painted, with nothing drawn: no picture
    uint64_t lastUse = 0;
    std::shared_ptr<Job> pending;
  };
  // Paints a job's tile into a new picture, on whatever thread calls; null
  // with *blank set when the drawer drew nothing.
  RefPtr<GraphicsContext> PaintTile(const Job& job, bool* blank);
  void Accept(const std::shared_ptr<Job>& job, RefPtr<GraphicsContext> picture, bool blank = false);
  void Queue(const Key& key, Tile& tile, double scale);
  void Evict(uint64_t keepFrom);
  // Forgets every tile; paints queued for them are skipped.
  void DropTiles();
  // The level's density at a compositing density (effective) over the
  // window's scale.
  double DensityAt(double effective, double windowScale) const;
  // The grid cells (columns c0..c1, rows r0..r1, ends excluded) of tiles
  // tw x th points covering visible.
  struct Cells {
    int c0, c1, r0, r1;
  };
  static Cells CellsOver(const Rect& visible, double tw, double th);
  // Draws the shown tiles into ctx as one picture of density: directly when
  // each tile lands on whole device pixels one to one, else stitched first,
  // so no seam shows between tiles under a zoom.
  void DrawTiles(GraphicsContext& ctx, const std::vector<const Tile*>& tiles, double density);

  Size m_tileSize{256, 256};
  int m_levels = 1;
  int m_bias = 0;
  double m_budget = 0;  // 0: three screens of the device
  double m_density = 0;
  std::map<Key, Tile> m_tiles;
  uint64_t m_uses = 0;
  // The use of the last frame noted (NoteShown): tiles used since stay
  // through that frame's composites (0 before any).
  uint64_t m_frameStart = 0;
  // The use of the last composite (0 before any).
  uint64_t m_composited = 0;
  bool m_paintsOnInvalidate = false;
  // The lane of a layer painted one tile at a time (null otherwise).
  std::shared_ptr<PaintLane> m_lane;
  std::atomic<uint64_t> m_painted{0};
  size_t m_inFlight = 0;
};

}  // namespace platform::ui
