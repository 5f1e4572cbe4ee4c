#include "platform/ui/TiledLayer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/DrawingContext.h"

namespace platform::ui {

namespace {

std::atomic<bool> g_synchronous{false};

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
};

// The two tile workers of an environment. Jobs run in the order queued;
// finished tiles go back to the main loop.
// Threads: Post from the main thread; the workers run jobs. Owned by the
// environment (a singleton); its destruction drops queued jobs and joins
// the workers.
class TileWorkers {
 public:
  static constexpr int kThreads = 2;

  TileWorkers() {
    for (int i = 0; i < kThreads; ++i) m_threads.emplace_back([this] { Run(); });
  }
  ~TileWorkers() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stopping = true;
      m_queue.clear();
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
  }
  TileWorkers(const TileWorkers&) = delete;
  TileWorkers& operator=(const TileWorkers&) = delete;

  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(m_lock);
        m_wake.wait(hold, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping) return;
        job = std::move(m_queue.front());
        m_queue.pop_front();
      }
      job();
    }
  }

  std::mutex m_lock;  // guards m_queue, m_stopping
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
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

void TiledLayer::SetTileSize(Size pixels) {
  PLATFORM_MAIN_ONLY();
  if (pixels.width < 1 || pixels.height < 1 || pixels == m_tileSize) return;
  m_tileSize = pixels;
  m_tiles.clear();
}

void TiledLayer::SetLevelsOfDetail(int levels) {
  PLATFORM_MAIN_ONLY();
  m_levels = std::max(1, levels);
  m_tiles.clear();
}

void TiledLayer::SetLevelBias(int bias) {
  PLATFORM_MAIN_ONLY();
  m_bias = std::max(0, bias);
  m_tiles.clear();
}

int TiledLayer::ChooseLevel(double effectiveScale, int levels, int bias) {
  for (int k = std::max(1, levels) - 1; k >= 0; --k)
    if (LevelScale(k, bias) >= effectiveScale - 1e-9) return k;
  return 0;
}

double TiledLayer::LevelScale(int level, int bias) { return std::ldexp(1.0, bias - level); }

void TiledLayer::Invalidate() { Invalidate(Rect::Infinite()); }

void TiledLayer::Invalidate(const Rect& r) {
  PLATFORM_MAIN_ONLY();
  if (r.IsNull() || r.IsEmpty()) return;
  for (auto& [key, tile] : m_tiles) {
    if (!Overlap(tile.rect, r)) continue;
    tile.stale = true;
    tile.pending.reset();  // a paint under way no longer counts
  }
}

size_t TiledLayer::PendingCount() const {
  size_t n = 0;
  for (const auto& [key, tile] : m_tiles) n += tile.pending ? 1 : 0;
  return n;
}

RefPtr<GraphicsContext> TiledLayer::PaintTile(const Job& job) {
  int w = std::max(1, static_cast<int>(std::ceil(job.rect.width * job.scale - 1e-6)));
  int h = std::max(1, static_cast<int>(std::ceil(job.rect.height * job.scale - 1e-6)));
  RefPtr<GraphicsContext> ctx = DrawingContext::MakeFlipped(w, h, job.scale, false);
  if (!ctx) return nullptr;
  ctx->TranslateCTM(-job.rect.x, -job.rect.y);
  ctx->ClipToRect(job.rect);
  DrawContent(*ctx, job.rect);
  ++m_painted;
  return ctx;
}

void TiledLayer::Queue(const Key& key, Tile& tile, double scale) {
  auto job = std::make_shared<Job>();
  job->layer = WeakSelf<TiledLayer>();
  job->key = key;
  job->rect = tile.rect;
  job->scale = scale;
  tile.pending = job;
  if (g_synchronous) {
    Accept(job, PaintTile(*job));
    return;
  }
  std::shared_ptr<TileWorkers> workers = Singleton<TileWorkers>::Shared();
  workers->Post([job] {
    std::shared_ptr<TiledLayer> layer = job->layer.Lock();
    if (!layer) return;
    // The painter holds the layer until the paint ends.
    RefPtr<GraphicsContext> ctx = layer->PaintTile(*job);
    // The finished tile goes to the main loop; the worker lets go of the
    // layer first, so a layer nobody else holds dies and the tile is dropped.
    layer.reset();
    RunLoop::Main().Post([job, ctx] {
      if (std::shared_ptr<TiledLayer> owner = job->layer.Lock()) owner->Accept(job, ctx);
    });
  });
}

void TiledLayer::Accept(const std::shared_ptr<Job>& job, RefPtr<GraphicsContext> picture) {
  PLATFORM_MAIN_ONLY();
  auto it = m_tiles.find(job->key);
  if (it == m_tiles.end() || it->second.pending != job || !picture) return;
  it->second.pending.reset();
  it->second.picture = std::move(picture);
  it->second.stale = false;
}

void TiledLayer::CompositeContent(GraphicsContext& ctx, double /*scale*/, const Rect& bounds) {
  PLATFORM_MAIN_ONLY();
  if (Contents() || bounds.IsEmpty()) {
    Layer::CompositeContent(ctx, ScaleOf(ctx), bounds);
    return;
  }
  const int level = ChooseLevel(ScaleOf(ctx), m_levels, m_bias);
  const double scale = LevelScale(level, m_bias);
  const double tw = m_tileSize.width / scale, th = m_tileSize.height / scale;
  Rect visible = ctx.GetClipBoundingBox();
  visible = visible.IsNull() ? visible : visible.Intersection(bounds);
  if (visible.IsNull() || visible.IsEmpty()) return;
  const uint64_t use = ++m_uses;
  int c0 = static_cast<int>(std::floor(visible.x / tw)), c1 = static_cast<int>(std::ceil((visible.x + visible.width) / tw));
  int r0 = static_cast<int>(std::floor(visible.y / th)), r1 = static_cast<int>(std::ceil((visible.y + visible.height) / th));
  std::vector<Rect> missing;
  std::vector<Tile*> shown;
  for (int row = r0; row < r1; ++row) {
    for (int col = c0; col < c1; ++col) {
      Rect rect = Rect(col * tw, row * th, tw, th).Intersection(bounds);
      if (rect.IsNull() || rect.IsEmpty()) continue;
      Key key{level, col, row};
      Tile& tile = m_tiles[key];
      tile.rect = rect;
      tile.lastUse = use;
      if ((!tile.picture || tile.stale) && !tile.pending) Queue(key, tile, scale);
      if (tile.picture) shown.push_back(&tile);
      else missing.push_back(rect);
    }
  }
  // Where this level has nothing yet, whatever other levels hold shows.
  for (const Rect& hole : missing) {
    for (auto& [key, tile] : m_tiles) {
      if (std::get<0>(key) == level || !tile.picture || !Overlap(tile.rect, hole)) continue;
      ctx.SaveGState();
      ctx.ClipToRect(hole);
      DrawLayerUpright(ctx, tile.rect, *tile.picture);
      ctx.RestoreGState();
      tile.lastUse = use;
    }
  }
  for (Tile* tile : shown) DrawLayerUpright(ctx, tile->rect, *tile->picture);
  Evict(use);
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
    double s = LevelScale(std::get<0>(key), m_bias);
    held += tile.rect.width * s * tile.rect.height * s;
    order.push_back({tile.lastUse, key});
  }
  if (held <= budget) return;
  std::sort(order.begin(), order.end());
  for (const auto& [lastUse, key] : order) {
    if (held <= budget || lastUse >= keepFrom) break;
    const Tile& tile = m_tiles[key];
    double s = LevelScale(std::get<0>(key), m_bias);
    held -= tile.rect.width * s * tile.rect.height * s;
    m_tiles.erase(key);
  }
}

}  // namespace platform::ui
