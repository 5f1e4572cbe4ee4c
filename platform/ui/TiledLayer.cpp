#include "platform/ui/TiledLayer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/foundation/Closure.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/DrawingContext.h"

namespace platform::ui {

namespace {

std::atomic<bool> g_synchronous{false};

// Where the tile being painted on this thread notes whether its drawer drew
// (null outside PaintTile).
thread_local bool* t_tileDrew = nullptr;

bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

double ScaleOf(const GraphicsContext& ctx) {
  AffineTransform t = ctx.GetUserSpaceToDeviceSpaceTransform();
  return std::sqrt(std::fabs(t.Determinant()));
}

}  // namespace

// A tile to paint: what a worker needs, without touching the layer's tiles.
struct TiledLayer::Job {
  Weak<TiledLayer> layer;
  Key key;
  Rect rect;
  double scale = 1;
  bool opaque = false;  // the layer paints every pixel of its bounds opaque
  // Set on the main thread once the tile no longer waits for this paint: a
  // worker that has not started it skips the drawing.
  std::atomic<bool> dropped{false};
};

// Jobs of a layer painted one at a time (see SetPaintsOneAtATime): they wait
// here, and the lane holds one place in the painters' queue while any do.
// Guarded by the lock of the painters it is queued with.
struct TiledLayer::PaintLane {
  std::deque<Closure> jobs;
  // The painters' state whose queue holds the lane's place (none: not
  // queued; other painters' than the current: they were let go with it).
  std::weak_ptr<void> queuedIn;
};

// The tile painting of an environment: jobs run on the global queue, at
// most kConcurrent at a time, in the order queued; a lane's jobs take its
// one place in that order in turn. Finished tiles go back to the main loop.
// A task that finishes a job takes the next one itself. Threads: Post from
// the main thread; jobs run on the global queue's threads. Owned by the
// environment (a singleton); its destruction drops queued jobs and waits
// for those being painted.
class TilePainters {
 public:
  static constexpr int kConcurrent = 2;
  using Lane = TiledLayer::PaintLane;

  TilePainters() : m_state(std::make_shared<State>()) {}
  ~TilePainters() {
    std::deque<Entry> dropped;
    std::unique_lock<std::mutex> hold(m_state->lock);
    m_state->stopping = true;
    dropped.swap(m_state->queue);
    m_state->idle.wait(hold, [this] { return m_state->running == 0; });
  }
  TilePainters(const TilePainters&) = delete;
  TilePainters& operator=(const TilePainters&) = delete;

  // Queues a job; with a lane, after the lane's jobs queued before it and
  // never beside one of them.
  void Post(Closure job, const std::shared_ptr<Lane>& lane = nullptr) {
    bool start = false;
    {
      std::lock_guard<std::mutex> hold(m_state->lock);
      if (!lane) {
        m_state->queue.push_back(Entry{std::move(job), nullptr});
      } else {
        if (lane->queuedIn.lock() != m_state) {
          lane->jobs.clear();  // left by painters let go
          lane->queuedIn = m_state;
          m_state->queue.push_back(Entry{Closure(), lane});
        }
        lane->jobs.push_back(std::move(job));
      }
      if (m_state->running < kConcurrent) {
        ++m_state->running;
        start = true;
      }
    }
    if (start) GlobalQueue::Get(QueuePriority::kDefault).Post([state = m_state] { Drain(*state); });
  }

 private:
  // A job, or a lane's place (its next job runs there).
  struct Entry {
    Closure job;
    std::shared_ptr<Lane> lane;
  };
  struct State {
    std::mutex lock;  // guards the members below, and the lanes queued
    std::condition_variable idle;
    std::deque<Entry> queue;
    int running = 0;
    bool stopping = false;
  };

  static void Drain(State& state) {
    for (;;) {
      Closure job;
      std::shared_ptr<Lane> lane;
      {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.stopping || state.queue.empty()) {
          --state.running;
          state.idle.notify_all();
          return;
        }
        Entry next = std::move(state.queue.front());
        state.queue.pop_front();
        lane = std::move(next.lane);
        if (lane) {
          job = std::move(lane->jobs.front());
          lane->jobs.pop_front();
        } else {
          job = std::move(next.job);
        }
      }
      job();
      if (!lane) continue;
      // The lane's next job, if any, takes its place at the back.
      std::lock_guard<std::mutex> hold(state.lock);
      if (lane->jobs.empty() || state.stopping)
        lane->queuedIn.reset();
      else
        state.queue.push_back(Entry{Closure(), std::move(lane)});
    }
  }

  std::shared_ptr<State> m_state;
};

std::shared_ptr<TiledLayer> TiledLayer::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<TiledLayer>();
}

void TiledLayer::SetSynchronousForTesting(bool synchronous) { g_synchronous = synchronous; }

void TiledLayer::WillDestroy() {
  m_tiles.clear();
  Layer::WillDestroy();
}

void TiledLayer::DropTiles() {
  for (auto& [key, tile] : m_tiles)
    if (tile.pending) tile.pending->dropped = true;
  m_tiles.clear();
}

void TiledLayer::SetTileSize(Size pixels) {
  PLATFORM_MAIN_ONLY();
  if (pixels.width < 1 || pixels.height < 1 || pixels == m_tileSize) return;
  m_tileSize = pixels;
  DropTiles();
}

void TiledLayer::SetLevelsOfDetail(int levels) {
  PLATFORM_MAIN_ONLY();
  m_levels = std::max(1, levels);
  DropTiles();
}

void TiledLayer::SetPaintsOneAtATime(bool one) {
  PLATFORM_MAIN_ONLY();
  if (one == static_cast<bool>(m_lane)) return;
  // Jobs queued in the old lane still run one at a time.
  m_lane = one ? std::make_shared<PaintLane>() : nullptr;
}

void TiledLayer::SetLevelBias(int bias) {
  PLATFORM_MAIN_ONLY();
  m_bias = std::max(0, bias);
  DropTiles();
}

int TiledLayer::ChooseLevel(double zoom, int levels, int bias) {
  for (int k = std::max(1, levels) - 1; k >= 0; --k)
    if (LevelScale(k, bias) >= zoom - 1e-9) return k;
  return 0;
}

double TiledLayer::LevelScale(int level, int bias) { return std::ldexp(1.0, bias - level); }

void TiledLayer::Invalidate() { Invalidate(Rect::Infinite()); }

void TiledLayer::Invalidate(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  if (r.IsNull() || r.IsEmpty()) return;
  const bool queue = m_paintsOnInvalidate && !g_synchronous && m_composited != 0;
  // The tiles the last frame showed: those it noted outside its damage too.
  const uint64_t shown = m_frameStart != 0 ? std::min(m_frameStart, m_composited) : m_composited;
  // Whether a composite must come to ask for tiles: unless every tile shown
  // is painted anew at once (one not shown is asked when it comes into
  // sight, which composites it).
  bool ask = !queue;
  for (auto& [key, tile] : m_tiles) {
    if (!Overlap(tile.rect, r)) continue;
    tile.stale = true;
    // A paint under way no longer counts.
    if (tile.pending) tile.pending->dropped = true;
    tile.pending.reset();
    // What the last frame showed at its density is painted anew now.
    if (queue && tile.lastUse >= shown && std::get<0>(key) == m_density && (tile.picture || tile.blank))
      Queue(key, tile, m_density);
    else if (tile.lastUse >= shown)
      ask = true;
  }
  // Otherwise the stale tiles show as they did until their replacements
  // arrive: what shows has not changed yet, and no frame composites the
  // layer again for nothing.
  if (ask) PictureChanged();
}

void TiledLayer::DrawContent(GraphicsContext& ctx, const Rect& dirty) {
  std::shared_ptr<LayerDrawer> drawer = Drawer();
  const bool drew = drawer && drawer->DrawLayer(*this, ctx, dirty);
  if (t_tileDrew) *t_tileDrew = drew;
}

size_t TiledLayer::PaintsInFlightUnder(const Layer& root) {
  PLATFORM_MAIN_ONLY();
  const auto* tiled = dynamic_cast<const TiledLayer*>(&root);
  size_t n = tiled ? tiled->m_inFlight : 0;
  for (const auto& sub : root.Sublayers()) n += PaintsInFlightUnder(*sub);
  return n;
}

size_t TiledLayer::PendingCount() const {
  size_t n = 0;
  for (const auto& [key, tile] : m_tiles) n += tile.pending ? 1 : 0;
  return n;
}

namespace {

const cairo_user_data_key_t kOwnedPixels{};

// A kit context over pixels left as the allocator hands them out (not
// cleared), freed with the context's surface; null when none can be had.
RefPtr<GraphicsContext> MakeUncleared(int w, int h, double scale) {
  const size_t stride = static_cast<size_t>(w) * 4;
  void* pixels = std::malloc(stride * static_cast<size_t>(h));
  if (!pixels) return nullptr;
  RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmapWithData(pixels, w, h, stride, PixelFormat::kOpaqueBGRX,
                                                                      ContextOrigin::kBottomUp);
  if (!ctx || cairo_surface_set_user_data(ctx->CairoSurface(), &kOwnedPixels, pixels, std::free) !=
                  CAIRO_STATUS_SUCCESS) {
    ctx = nullptr;  // the surface goes first: it still points at the pixels
    std::free(pixels);
    return nullptr;
  }
  ctx->TranslateCTM(0, h);
  ctx->ScaleCTM(scale, -scale);
  return ctx;
}

}  // namespace

RefPtr<GraphicsContext> TiledLayer::PaintTile(const Job& job, bool* blank) {
  *blank = false;
  const double wide = job.rect.width * job.scale, high = job.rect.height * job.scale;
  int w = std::max(1, static_cast<int>(std::ceil(wide - 1e-6)));
  int h = std::max(1, static_cast<int>(std::ceil(high - 1e-6)));
  // An opaque layer paints every pixel of a tile that its bounds cover
  // whole: the tile's pixels need no clearing first, nor an alpha channel.
  const bool whole = std::fabs(wide - w) < 1e-6 && std::fabs(high - h) < 1e-6;
  RefPtr<GraphicsContext> ctx = job.opaque && whole ? MakeUncleared(w, h, job.scale) : nullptr;
  if (!ctx) ctx = DrawingContext::MakeFlipped(w, h, job.scale, false);
  if (!ctx) return nullptr;
  ctx->TranslateCTM(-job.rect.x, -job.rect.y);
  ctx->ClipToRect(job.rect);
  // A subclass drawing in DrawContent itself always counts as drawing.
  bool drew = true;
  t_tileDrew = &drew;
  DrawContent(*ctx, job.rect);
  t_tileDrew = nullptr;
  ++m_painted;
  if (!drew) {
    *blank = true;
    return nullptr;
  }
  return ctx;
}

void TiledLayer::Queue(const Key& key, Tile& tile, double scale) {
  auto job = std::make_shared<Job>();
  job->layer = WeakSelf<TiledLayer>();
  job->key = key;
  job->rect = tile.rect;
  job->scale = scale;
  job->opaque = Opaque();
  tile.pending = job;
  if (g_synchronous) {
    bool blank = false;
    RefPtr<GraphicsContext> picture = PaintTile(*job, &blank);
    Accept(job, std::move(picture), blank);
    return;
  }
  std::shared_ptr<TilePainters> painters = Singleton<TilePainters>::Shared();
  ++m_inFlight;
  painters->Post([job] {
    std::shared_ptr<TiledLayer> layer = job->layer.Lock();
    if (!layer) return;
    // The painter holds the layer until the paint ends.
    bool blank = false;
    // A paint nobody waits for any more is skipped, and only counted back.
    RefPtr<GraphicsContext> ctx = job->dropped ? nullptr : layer->PaintTile(*job, &blank);
    // The finished tile goes to the main loop; the worker lets go of the
    // layer first, so a layer nobody else holds dies and the tile is dropped.
    layer.reset();
    RunLoop::Main().Post([job, ctx, blank] {
      std::shared_ptr<TiledLayer> owner = job->layer.Lock();
      if (!owner) return;
      --owner->m_inFlight;
      owner->Accept(job, ctx, blank);
    });
  }, m_lane);
}

void TiledLayer::Accept(const std::shared_ptr<Job>& job, RefPtr<GraphicsContext> picture, bool blank) {
  PLATFORM_MAIN_ONLY();
  auto it = m_tiles.find(job->key);
  if (it == m_tiles.end() || it->second.pending != job || (!picture && !blank)) return;
  it->second.pending.reset();
  it->second.picture = std::move(picture);
  it->second.blank = blank;
  it->second.stale = false;
  PictureChanged();
}

void TiledLayer::CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  const double effective = ScaleOf(ctx);
  if (Contents() || bounds.IsEmpty()) {
    Layer::CompositeContent(ctx, effective, bounds);
    return;
  }
  const double density = DensityAt(effective, scale);
  m_density = density;
  const double tw = m_tileSize.width / density, th = m_tileSize.height / density;
  Rect visible = ctx.GetClipBoundingBox();
  visible = visible.IsNull() ? visible : visible.Intersection(bounds);
  if (visible.IsNull() || visible.IsEmpty()) return;
  const uint64_t use = ++m_uses;
  m_composited = use;
  const Cells cells = CellsOver(visible, tw, th);
  std::vector<Rect> missing;
  std::vector<const Tile*> shown;
  for (int row = cells.r0; row < cells.r1; ++row) {
    for (int col = cells.c0; col < cells.c1; ++col) {
      Rect rect = Rect(col * tw, row * th, tw, th).Intersection(bounds);
      if (rect.IsNull() || rect.IsEmpty()) continue;
      Key key{density, col, row};
      Tile& tile = m_tiles[key];
      tile.rect = rect;
      tile.lastUse = use;
      // A paint queued for other bounds (an invalidation's, before the
      // layer was resized) would not fit: it is asked again.
      if (tile.pending && tile.pending->rect != rect) {
        tile.pending->dropped = true;
        tile.pending.reset();
      }
      if (((!tile.picture && !tile.blank) || tile.stale) && !tile.pending) Queue(key, tile, density);
      if (tile.picture) shown.push_back(&tile);
      else if (!tile.blank) missing.push_back(rect);
    }
  }
  // Where this density has nothing yet, whatever other densities hold shows.
  for (const Rect& hole : missing) {
    for (auto& [key, tile] : m_tiles) {
      if (std::get<0>(key) == density || !tile.picture || !Overlap(tile.rect, hole)) continue;
      ctx.SaveGState();
      ctx.ClipToRect(hole);
      DrawLayerUpright(ctx, tile.rect, *tile.picture);
      ctx.RestoreGState();
      tile.lastUse = use;
    }
  }
  DrawTiles(ctx, shown, density);
  // A frame composited in parts (its damage) keeps what it showed anywhere.
  Evict(m_frameStart != 0 ? std::min(use, m_frameStart) : use);
}

double TiledLayer::DensityAt(double effective, double windowScale) const {
  // The window's scale (the compositing pass's) times the level's zoom.
  if (!(windowScale > 0)) windowScale = effective;
  return windowScale * LevelScale(ChooseLevel(effective / windowScale, m_levels, m_bias), m_bias);
}

TiledLayer::Cells TiledLayer::CellsOver(const Rect& visible, double tw, double th) {
  return Cells{static_cast<int>(std::floor(visible.x / tw)), static_cast<int>(std::ceil((visible.x + visible.width) / tw)),
               static_cast<int>(std::floor(visible.y / th)), static_cast<int>(std::ceil((visible.y + visible.height) / th))};
}

void TiledLayer::NoteShown(const AffineTransform& toDevice, const Rect& clip, const Rect& bounds, double scale) {
  PLATFORM_MAIN_ONLY();
  m_frameStart = ++m_uses;
  if (Contents() || m_tiles.empty() || bounds.IsEmpty() || !toDevice.IsInvertible()) return;
  // What the screen shows of the bounds: the frame's device is the display.
  const DeviceProfile p = CurrentDeviceProfile();
  const Rect device = clip.Intersection(Rect(0, 0, p.displayWidth * scale, p.displayHeight * scale));
  if (device.IsNull() || device.IsEmpty()) return;
  const Rect visible = toDevice.Inverted().ApplyToRect(device).Intersection(bounds);
  if (visible.IsNull() || visible.IsEmpty()) return;
  const double density = DensityAt(std::sqrt(std::fabs(toDevice.Determinant())), scale);
  const double tw = m_tileSize.width / density, th = m_tileSize.height / density;
  const Cells cells = CellsOver(visible, tw, th);
  std::vector<Rect> missing;
  for (int row = cells.r0; row < cells.r1; ++row) {
    for (int col = cells.c0; col < cells.c1; ++col) {
      auto it = m_tiles.find(Key{density, col, row});
      if (it != m_tiles.end() && (it->second.picture || it->second.blank)) {
        it->second.lastUse = m_frameStart;
      } else {
        Rect rect = Rect(col * tw, row * th, tw, th).Intersection(bounds);
        if (!rect.IsNull() && !rect.IsEmpty()) missing.push_back(rect);
      }
    }
  }
  // Other densities' tiles showing where this one has nothing yet.
  for (const Rect& hole : missing)
    for (auto& [key, tile] : m_tiles)
      if (std::get<0>(key) != density && tile.picture && Overlap(tile.rect, hole)) tile.lastUse = m_frameStart;
}

namespace {

bool NearInteger(double v) { return std::fabs(v - std::round(v)) < 1e-6; }

}  // namespace

void TiledLayer::AddOpaquePicture(const AffineTransform& toDevice, double scale, const Rect& bounds,
                                  std::vector<Rect>& out) const {
  PLATFORM_MAIN_ONLY();
  const AffineTransform& u = toDevice;
  if (Contents() || bounds.IsEmpty() || u.b != 0 || u.c != 0) return;
  const double density = DensityAt(std::sqrt(std::fabs(u.Determinant())), scale);
  if (std::fabs(std::fabs(u.a) - density) > 1e-9 || std::fabs(std::fabs(u.d) - density) > 1e-9) return;
  // Tiles start on the grid's lines, or at the bounds' top-left corner
  // where the grid starts outside them: with both on whole pixels, every
  // tile shown lands on whole pixels and DrawTiles copies each as it is.
  const Point grid = u.Apply(Point{0, 0}), corner = u.Apply(bounds.Origin());
  if (!NearInteger(m_tileSize.width) || !NearInteger(m_tileSize.height) || !NearInteger(grid.x) ||
      !NearInteger(grid.y) || !NearInteger(corner.x) || !NearInteger(corner.y))
    return;
  const double tw = m_tileSize.width / density, th = m_tileSize.height / density;
  for (const auto& [key, tile] : m_tiles) {
    const auto& [tileDensity, col, row] = key;
    // A synchronous composite paints a stale tile again, and may find
    // nothing drawn.
    if (tileDensity != density || !tile.picture || (tile.stale && g_synchronous)) continue;
    if (tile.picture->BitmapFormat() != PixelFormat::kOpaqueBGRX) continue;
    // Where the composite puts the picture now, pixel for pixel.
    const Rect rect = Rect(col * tw, row * th, tw, th).Intersection(bounds);
    if (rect.IsNull() || rect.IsEmpty()) continue;
    const Rect device = u.ApplyToRect(rect);
    if (!NearInteger(device.x) || !NearInteger(device.y) ||
        std::fabs(device.width - tile.picture->Width()) > 1e-6 ||
        std::fabs(device.height - tile.picture->Height()) > 1e-6)
      continue;
    out.push_back(device);
  }
}

void TiledLayer::DrawTiles(GraphicsContext& ctx, const std::vector<const Tile*>& tiles, double density) {
  if (tiles.empty()) return;
  const AffineTransform t = ctx.GetUserSpaceToDeviceSpaceTransform();
  bool oneToOne = t.b == 0 && t.c == 0 && std::fabs(std::fabs(t.a) - density) < 1e-9 &&
                  std::fabs(std::fabs(t.d) - density) < 1e-9;
  Rect all = Rect::Null();
  for (const Tile* tile : tiles) {
    all = all.IsNull() ? tile->rect : all.Union(tile->rect);
    if (!oneToOne) continue;
    Rect device = t.ApplyToRect(tile->rect);
    oneToOne = NearInteger(device.x) && NearInteger(device.y);
  }
  if (oneToOne || tiles.size() == 1) {
    for (const Tile* tile : tiles) DrawLayerUpright(ctx, tile->rect, *tile->picture);
    return;
  }
  // Resampled tiles drawn one by one would each fade out at their edges and
  // let the background through the seams: they are joined into one picture
  // first (a pixel copy, tiles sit on whole pixels of it), which is then
  // resampled once, as a layer's single backing would be.
  int w = static_cast<int>(std::ceil(all.width * density - 1e-6)), h = static_cast<int>(std::ceil(all.height * density - 1e-6));
  RefPtr<GraphicsContext> joined = DrawingContext::MakeFlipped(w, h, density, false);
  if (!joined) {
    for (const Tile* tile : tiles) DrawLayerUpright(ctx, tile->rect, *tile->picture);
    return;
  }
  joined->TranslateCTM(-all.x, -all.y);
  for (const Tile* tile : tiles) DrawLayerUpright(*joined, tile->rect, *tile->picture);
  DrawLayerUpright(ctx, all, *joined);
}

void TiledLayer::Evict(uint64_t keepFrom) {
  double budget = m_budget;
  if (budget <= 0) {
    DeviceProfile p = CurrentDeviceProfile();
    budget = 3 * p.displayWidth * p.displayHeight * p.screenScale * p.screenScale;
  }
  double held = 0;
  std::vector<std::pair<uint64_t, Key>> order;
  for (const auto& [key, tile] : m_tiles) {
    double s = std::get<0>(key);
    held += tile.rect.width * s * tile.rect.height * s;
    order.push_back({tile.lastUse, key});
  }
  if (held <= budget) return;
  std::sort(order.begin(), order.end());
  for (const auto& [lastUse, key] : order) {
    if (held <= budget || lastUse >= keepFrom) break;
    const Tile& tile = m_tiles[key];
    double s = std::get<0>(key);
    held -= tile.rect.width * s * tile.rect.height * s;
    if (tile.pending) tile.pending->dropped = true;
    m_tiles.erase(key);
    PictureChanged();
  }
}

}  // namespace platform::ui
