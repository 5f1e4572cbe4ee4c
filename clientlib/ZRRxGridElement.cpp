/*
 * Keeps the pixels and the paint state of grid tiles. An element holds a tile's frame, dirty
 * rectangle and touch time and stands in a shared order by that time; its layer shows the tile and
 * lends out a bitmap context. A painting runs from AcquireBitmapContext through HandOverBitmap,
 * which makes the bitmap an image without copying, to SetPaintedImage on the main thread. When a
 * surface ends, its pixels return to the layer's spare store for the next context. Elements,
 * layers, stores and the order each have a lock, and references are mostly dropped outside it.
 */
#include "clientlib/ZRRxGridElement.h"

#include <cairo.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clientlib/BackgroundDrawThread.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/DrawingContext.h"

namespace talvo {

using platform::GraphicsContext;
using platform::Rect;
using platform::RefPtr;

namespace {

// Totals over the counted layers. Relaxed order is enough because no other data is published
// through them, but the two can be briefly out of step with each other.
std::atomic<uint64_t> g_totalGridLayersMemory{0};
std::atomic<uint64_t> g_totalGridLayersCount{0};

// Rounds up to whole pixels but forgives floating-point noise: 100 points at scale 1.1 multiply to
// 110.00000000000001, which a plain ceil would make 111 and this makes 110.
int PixelsOf(double points, double scale) { return static_cast<int>(std::ceil(points * scale - 1e-9)); }

// Cairo tells user data apart by the key's address, so the contents do not matter.
const cairo_user_data_key_t kTilePixelsKey{};

}  // namespace

// ---- Tile pixels.

ZRRxGridElementLayer::Pixels::Pixels(int w, int h) {
  // Cairo gives -1 for a width it cannot handle. On that, an empty size or failed memory, the
  // constructor returns early and MakeTileContext sees it by the missing data.
  const int rowBytes = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  if (w <= 0 || h <= 0 || rowBytes <= 0) return;
  // Cleared memory: large blocks come as fresh zero pages, not written here.
  data = std::calloc(static_cast<size_t>(rowBytes) * static_cast<size_t>(h), 1);
  if (!data) return;
  width = w;
  height = h;
  stride = static_cast<size_t>(rowBytes);
}

ZRRxGridElementLayer::Pixels::~Pixels() { std::free(data); }

void ZRRxGridElementLayer::SpareStore::GiveBack(std::unique_ptr<Pixels> pixels) {
  // Declared before the lock so that it is destroyed after the unlock: the memory is freed without
  // holding up other threads. The other methods of the store do the same.
  std::unique_ptr<Pixels> freed;
  std::lock_guard<std::mutex> hold(m_lock);
  // Holds at most one spare. If two surfaces end in turn, the first buffer is kept and the second
  // freed.
  if (m_closed || m_spare) {
    freed = std::move(pixels);
    return;
  }
  m_spare = std::move(pixels);
}

std::unique_ptr<ZRRxGridElementLayer::Pixels> ZRRxGridElementLayer::SpareStore::Take(int width, int height) {
  std::unique_ptr<Pixels> spare;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    spare = std::move(m_spare);
  }
  // The size must match exactly; a buffer of the size before a resize can still come back after
  // Drop and is freed here. A returned spare still has its old pixels.
  if (spare && (spare->width != width || spare->height != height)) spare.reset();
  return spare;
}

void ZRRxGridElementLayer::SpareStore::Drop() {
  std::unique_ptr<Pixels> freed;
  std::lock_guard<std::mutex> hold(m_lock);
  freed = std::move(m_spare);
}

// Unlike after Drop, buffers that come back later are freed instead of kept.
void ZRRxGridElementLayer::SpareStore::Close() {
  std::unique_ptr<Pixels> freed;
  std::lock_guard<std::mutex> hold(m_lock);
  m_closed = true;
  freed = std::move(m_spare);
}

namespace {

// What a tile context's surface holds: how its pixels go back.
struct SurfacePixels {
  std::function<void()> giveBack;
};

// Cairo calls this when the surface is destroyed, on whichever thread drops the last reference,
// which is why the store has its own lock.
void GiveBackSurfacePixels(void* data) {
  auto* held = static_cast<SurfacePixels*>(data);
  held->giveBack();
  delete held;
}

}  // namespace

double ZRGridNowSeconds() { return static_cast<double>(platform::Clock::NowMicros()) / 1e6; }

// ---- Tile layers.

std::shared_ptr<ZRRxGridElementLayer> ZRRxGridElementLayer::Create(const Rect& frame, double contentsScale,
                                                                   const std::shared_ptr<ZRUIView>& view) {
  PLATFORM_MAIN_ONLY();
  auto layer = platform::Make<ZRRxGridElementLayer>();
  layer->m_rxView = view;
  layer->SetContentsScale(contentsScale);
  layer->SetPlacement(platform::ui::ContentPlacement::kBottomLeft);
  layer->Layer::SetFrame(frame);
  {
    // Copies of the frame and scale for painting, which reads them under this lock instead of
    // asking the layer.
    std::lock_guard<std::mutex> hold(layer->m_bitmapContextLock);
    layer->m_drawingFrame = frame;
    layer->m_drawingScale = layer->ContentsScale();
  }
  layer->m_bufferMemorySize = BufferMemoryFor(frame.GetSize(), layer->ContentsScale());
  // Marks that this layer is in the totals, so that Uncount takes it out once.
  layer->m_counted = true;
  g_totalGridLayersMemory.fetch_add(layer->m_bufferMemorySize, std::memory_order_relaxed);
  g_totalGridLayersCount.fetch_add(1, std::memory_order_relaxed);
  return layer;
}

// Twice the bytes of one bitmap at 4 bytes a pixel: 256 by 256 points at scale 2 give 4 * 65,536 *
// 4 = 1,048,576, doubled to 2,097,152. An estimate, as sizes are not rounded up to whole pixels
// here. The negated test also turns NaN into 0.
uint64_t ZRRxGridElementLayer::BufferMemoryFor(platform::Size size, double contentsScale) {
  const double bytes = 4.0 * size.width * size.height * contentsScale * contentsScale;
  if (!(bytes > 0)) return 0;
  return 2 * static_cast<uint64_t>(bytes);
}

uint64_t ZRRxGridElementLayer::BufferMemorySize() const {
  PLATFORM_MAIN_ONLY();
  return m_bufferMemorySize;
}

void ZRRxGridElementLayer::AttachTo(platform::ui::Layer& gridLayer) {
  PLATFORM_MAIN_ONLY();
  gridLayer.AddSublayer(Self<ZRRxGridElementLayer>());
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  // Opens the layer for painting, since AcquireBitmapContext gives null until this is set; a
  // removed tile stays closed.
  m_attached = !m_removed;
}

// A mere move keeps the bitmap and the last image. A new size drops both, because neither fits the
// tile any more, and corrects the memory total.
void ZRRxGridElementLayer::SetTileFrame(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  // Outlives the locked blocks below: the last reference to a context can end its surface and run
  // the give-back, which is better done outside the lock.
  RefPtr<GraphicsContext> dropped;
  if (frame.GetSize() != Frame().GetSize()) {
    {
      std::lock_guard<std::mutex> hold(m_bitmapContextLock);
      dropped = std::move(m_bitmapContext);
      m_handedOver = nullptr;
    }
    m_spares->Drop();
    if (m_counted) {
      const uint64_t size = BufferMemoryFor(frame.GetSize(), ContentsScale());
      g_totalGridLayersMemory.fetch_add(size, std::memory_order_relaxed);
      g_totalGridLayersMemory.fetch_sub(m_bufferMemorySize, std::memory_order_relaxed);
      m_bufferMemorySize = size;
    }
  }
  {
    std::lock_guard<std::mutex> hold(m_bitmapContextLock);
    m_drawingFrame = frame;
  }
  Layer::SetFrame(frame);
}

// Reached from both RemoveTile and WillDestroy; the flag keeps the second call from subtracting
// again.
void ZRRxGridElementLayer::Uncount() {
  if (!m_counted) return;
  m_counted = false;
  g_totalGridLayersCount.fetch_sub(1, std::memory_order_relaxed);
  g_totalGridLayersMemory.fetch_sub(m_bufferMemorySize, std::memory_order_relaxed);
}

// Ends the tile for good, and a second call does nothing. A painting still under way may finish on
// its own reference, but HandOverBitmap then gives null because the context is no longer the
// current one.
void ZRRxGridElementLayer::RemoveTile() {
  PLATFORM_MAIN_ONLY();
  RefPtr<GraphicsContext> dropped;
  {
    std::lock_guard<std::mutex> hold(m_bitmapContextLock);
    if (m_removed) return;
    m_removed = true;
    m_attached = false;
    dropped = std::move(m_bitmapContext);
    m_handedOver = nullptr;
  }
  // Closed before dropped goes out of scope, so the pixels of that context are freed and not kept
  // as a spare.
  m_spares->Close();
  Uncount();
  BackgroundDrawThread::CancelDrawRequest(this);
  SetContents(nullptr);
  RemoveFromSuperlayer();
}

bool ZRRxGridElementLayer::Removed() const {
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  return m_removed;
}

// Covers a layer that ends without RemoveTile; after one, both steps here are harmless repeats.
void ZRRxGridElementLayer::WillDestroy() {
  m_spares->Close();
  Uncount();
  Layer::WillDestroy();
}

// Gives the same context until it is handed over or dropped, so an unfinished painting can go on.
// Set whole when the painting covers the entire tile, which saves copying the last image. fresh
// becomes true only for a new context whose pixels are all zero.
RefPtr<GraphicsContext> ZRRxGridElementLayer::AcquireBitmapContext(bool whole, bool* fresh) {
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  if (fresh) *fresh = false;
  if (!m_attached) return nullptr;
  if (!m_bitmapContext) {
    const int w = PixelsOf(m_drawingFrame.width, m_drawingScale);
    const int h = PixelsOf(m_drawingFrame.height, m_drawingScale);
    bool clear = false;
    m_bitmapContext = MakeTileContext(w, h, &clear);
    if (!m_bitmapContext) return nullptr;
    const RefPtr<platform::Image>& last = m_handedOver;
    uint8_t* pixels = m_bitmapContext->BitmapData();
    const size_t stride = m_bitmapContext->BytesPerRow();
    // The stride has to match too, because the copy below takes whole rows in one block: 100 rows
    // of 800 bytes are 80,000 bytes.
    const bool seed = !whole && last && pixels && last->Width() == w && last->Height() == h &&
                      last->BytesPerRow() == stride;
    if (seed || (!clear && pixels)) {
      // A partial painting goes over what the tile showed; anything else
      // over clear pixels (cleared here: a plain fill of the memory is far
      // cheaper than the context clearing its clipped area).
      m_bitmapContext->Flush();
      if (seed) {
        std::memcpy(pixels, last->Data(), stride * static_cast<size_t>(h));
      } else {
        std::memset(pixels, 0, stride * static_cast<size_t>(h));
        clear = true;
      }
      // The pixels were written behind cairo's back; the flush before and this call after keep its
      // view of the surface right.
      cairo_surface_mark_dirty(m_bitmapContext->CairoSurface());
    }
    // New memory that was then seeded still has clear set, hence the second condition.
    if (fresh) *fresh = clear && !seed;
  }
  return m_bitmapContext;
}

// Call with m_bitmapContextLock held, as m_drawingScale is read here. The store's lock is taken
// inside that one, so the store must not call back into the layer.
RefPtr<GraphicsContext> ZRRxGridElementLayer::MakeTileContext(int w, int h, bool* clear) {
  std::unique_ptr<Pixels> pixels = m_spares->Take(w, h);
  *clear = !pixels;
  if (!pixels) pixels = std::make_unique<Pixels>(w, h);
  if (!pixels->data) return nullptr;
  RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmapWithData(
      pixels->data, w, h, pixels->stride, platform::PixelFormat::kPremultipliedBGRA,
      platform::ContextOrigin::kBottomUp);
  if (!ctx) return nullptr;
  // The surface owns the pixels from here; when it ends (the context and
  // any image over it gone) they go back to the store.
  std::shared_ptr<SpareStore> store = m_spares;
  Pixels* raw = pixels.get();
  // The closure holds the store itself, so pixels can come back after the layer is gone. It takes
  // a raw pointer because std::function needs a copyable closure, which a unique_ptr would
  // prevent.
  auto* held = new SurfacePixels{[store, raw] { store->GiveBack(std::unique_ptr<Pixels>(raw)); }};
  // On failure the unique_ptr still owns the pixels, so held is deleted without running giveBack;
  // ownership passes to the surface only after success.
  if (cairo_surface_set_user_data(ctx->CairoSurface(), &kTilePixelsKey, held, GiveBackSurfacePixels) !=
      CAIRO_STATUS_SUCCESS) {
    delete held;
    ctx = nullptr;  // the surface goes before its pixels
    return nullptr;
  }
  (void)pixels.release();
  // As a flipped bitmap context: y down, in points.
  ctx->TranslateCTM(0, h);
  // Maps a point (x, y) to (scale * x, h - scale * y). At scale 2 and h 200, the point (10, 20)
  // lands at (20, 160), 40 pixels below the top.
  ctx->ScaleCTM(m_drawingScale, -m_drawingScale);
  return ctx;
}

// Empties the caller's reference whatever the result. Null means the context was replaced or
// dropped meanwhile, by a resize or removal, and its painting is not to be shown.
RefPtr<platform::Image> ZRRxGridElementLayer::HandOverBitmap(RefPtr<GraphicsContext>& context) {
  RefPtr<GraphicsContext> taken = std::move(context);
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  if (!taken || taken != m_bitmapContext) return nullptr;
  taken->Flush();
  // The image gets its own reference to the surface, so the pixels outlive the context and are
  // shared, not copied.
  RefPtr<platform::Image> image =
      platform::Image::AdoptSurface(cairo_surface_reference(taken->CairoSurface()));
  // The next painting must start on another bitmap, or it would draw into the image being shown;
  // m_handedOver is what a partial one is seeded from.
  m_bitmapContext = nullptr;
  m_handedOver = image;
  return image;
}

// Abandons a painting, but only if an earlier image exists to seed the next one. Without it the
// context stays and the next painting goes on over it.
void ZRRxGridElementLayer::DiscardBitmapContext(RefPtr<GraphicsContext>& context) {
  RefPtr<GraphicsContext> taken = std::move(context);
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  if (taken && taken == m_bitmapContext && m_handedOver) m_bitmapContext = nullptr;
}

// Drops only the caller's reference; the layer keeps the context with what was painted so far.
void ZRRxGridElementLayer::ReturnBitmapContext(RefPtr<GraphicsContext>& context) { context = nullptr; }

Rect ZRRxGridElementLayer::DrawingFrame() const {
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  return m_drawingFrame;
}

bool ZRRxGridElementLayer::IsAttached() const {
  std::lock_guard<std::mutex> hold(m_bitmapContextLock);
  return m_attached;
}

void ZRRxGridElementLayer::SetPaintedImage(RefPtr<platform::Image> image) {
  PLATFORM_MAIN_ONLY();
  // A painting can arrive after its tile was removed. Removal also happens on the main thread, so
  // the answer cannot change before the next line.
  if (Removed()) return;
  SetContents(std::move(image));
}

void ZRRxGridElementLayer::AddDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect,
                                          bool forceDraw) {
  if (!element || rect.IsEmpty()) return;
  BackgroundDrawThread::Instance()->AddDrawRequest(element, rect, forceDraw);
}

void ZRRxGridElementLayer::BackgroundDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const Rect& rect) {
  if (!element || rect.IsEmpty()) return;
  BackgroundDrawThread::Instance()->BackgroundDrawLayer(element, rect);
}

void ZRRxGridElementLayer::RescheduleBackgroundDrawRequest(ZRRxGridElement* element) {
  if (!element) return;
  BackgroundDrawThread::Instance()->RescheduleDrawRequest(element, false, true);
}

void ZRRxGridElementLayer::FlushDrawRequests() { BackgroundDrawThread::Instance()->FlushDrawRequests(); }

uint64_t ZRRxGridElementLayer::TotalMemory() { return g_totalGridLayersMemory.load(std::memory_order_relaxed); }
uint64_t ZRRxGridElementLayer::TotalCount() { return g_totalGridLayersCount.load(std::memory_order_relaxed); }

// ---- The order by touch time.

std::mutex& ZRRxGridElementOrder::Lock() {
  static std::mutex lock;
  return lock;
}

ZRRxGridElementOrder::Map& ZRRxGridElementOrder::Elements() {
  // Not deleted at exit, so elements that end during shutdown can still leave the order.
  static Map* elements = new Map;
  return *elements;
}

// Stops when fn returns false. fn runs with the order's lock held, so it must not touch, create or
// measure elements through the order: the mutex is not recursive.
void ZRRxGridElementOrder::WalkOldestFirst(
    const std::function<bool(const std::shared_ptr<ZRRxGridElement>&, double)>& fn) {
  // Released after the lock: a last reference ends its element, which leaves
  // the order.
  std::vector<std::shared_ptr<ZRRxGridElement>> visited;
  std::lock_guard<std::mutex> hold(Lock());
  for (const auto& [time, entry] : Elements()) {
    std::shared_ptr<ZRRxGridElement> element = entry.weak.Lock();
    if (!element) continue;
    visited.push_back(element);
    if (!fn(element, time)) break;
  }
}

size_t ZRRxGridElementOrder::Size() {
  std::lock_guard<std::mutex> hold(Lock());
  return Elements().size();
}

// k counts back from the newest, which is 0. With times 1, 2, 3 and 4, k = 1 gives 3; k = 4 is
// past the end and gives the oldest, 1. An empty order gives 0.
double ZRRxGridElementOrder::TouchTimeFromNewest(size_t k) {
  std::lock_guard<std::mutex> hold(Lock());
  const Map& elements = Elements();
  if (elements.empty()) return 0;
  if (elements.size() <= k) return elements.begin()->first;
  auto it = elements.end();
  std::advance(it, -static_cast<std::ptrdiff_t>(k + 1));
  return it->first;
}

// ---- Grid elements.

std::shared_ptr<ZRRxGridElement> ZRRxGridElement::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto element = platform::Make<ZRRxGridElement>();
  element->m_frame = frame;
  element->m_dirty = true;
  element->m_dirtyRect = frame;
  element->m_touchTime = ZRGridNowSeconds();
  // Comes after the touch time is set, since that is the key it is filed under.
  element->InsertIntoOrder();
  return element;
}

void ZRRxGridElement::InsertIntoOrder() {
  std::lock_guard<std::mutex> hold(ZRRxGridElementOrder::Lock());
  // The entry has only a weak reference, so the order does not keep an element alive.
  m_orderEntry = ZRRxGridElementOrder::Elements().emplace(
      m_touchTime, ZRRxGridElementOrder::Entry{this, WeakSelf<ZRRxGridElement>()});
  m_inOrder = true;
}

void ZRRxGridElement::RemoveFromOrder() {
  std::lock_guard<std::mutex> hold(ZRRxGridElementOrder::Lock());
  // Makes a repeated removal harmless; the stored iterator is valid only while this flag is set.
  if (!m_inOrder) return;
  ZRRxGridElementOrder::Elements().erase(m_orderEntry);
  m_inOrder = false;
}

void ZRRxGridElement::WillDestroy() {
  RemoveFromOrder();
  std::shared_ptr<ZRRxGridElementLayer> layer;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Moved out under the lock but removed after it, because RemoveTile takes locks of its own and
    // calls into the layer tree.
    layer = std::move(m_layer);
  }
  if (layer) layer->RemoveTile();
  Object::WillDestroy();
}

Rect ZRRxGridElement::Frame() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_frame;
}

// Any change, even a pure move, makes the whole tile dirty; an equal frame returns early and keeps
// what is painted.
void ZRRxGridElement::SetFrame(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRRxGridElementLayer> layer;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (frame == m_frame) return;
    m_frame = frame;
    m_dirty = true;
    m_dirtyRect = frame;
    layer = m_layer;
  }
  if (layer) layer->SetTileFrame(frame);
}

double ZRRxGridElement::TouchTime() const {
  PLATFORM_MAIN_ONLY();
  return m_touchTime;
}

// The time is the key in the order, so the element has to leave before it changes and enter again
// after. Between the two steps a walk on another thread does not see it.
void ZRRxGridElement::Touch() {
  PLATFORM_MAIN_ONLY();
  RemoveFromOrder();
  m_touchTime = ZRGridNowSeconds();
  InsertIntoOrder();
}

void ZRRxGridElement::SetDirty() {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  m_dirtyRect = m_frame;
  m_dirty = true;
}

// Keeps one bounding rectangle, clipped to the frame. With a frame of (0, 0, 100, 100) and (0, 0,
// 10, 10) already dirty, adding (90, 90, 20, 20) is clipped to (90, 90, 10, 10) and the union
// becomes the whole tile.
void ZRRxGridElement::SetDirtyRect(const Rect& r) {
  std::lock_guard<std::mutex> hold(m_lock);
  const Rect part = m_frame.Intersection(r);
  if (part.IsEmpty()) return;
  m_dirtyRect = m_dirtyRect.IsNull() ? part : m_dirtyRect.Union(part);
  m_dirty = true;
}

void ZRRxGridElement::ClearDirty() {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  m_dirtyRect = Rect::Null();
  m_dirty = false;
}

// Reads and clears under one lock, so a rectangle added from another thread lands either in this
// result or in the next one and is not lost.
Rect ZRRxGridElement::TakeDirtyRect() {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  const Rect dirty = m_dirty ? m_dirtyRect : Rect::Null();
  m_dirtyRect = Rect::Null();
  m_dirty = false;
  return dirty;
}

bool ZRRxGridElement::Dirty() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dirty;
}

Rect ZRRxGridElement::DirtyRect() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dirtyRect;
}

std::shared_ptr<ZRRxGridElementLayer> ZRRxGridElement::Layer() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_layer;
}

// Only swaps the reference; RemoveTile is not called on a former layer, which is what ReleaseLayer
// is for.
void ZRRxGridElement::SetLayer(std::shared_ptr<ZRRxGridElementLayer> layer) {
  PLATFORM_MAIN_ONLY();
  std::lock_guard<std::mutex> hold(m_lock);
  m_layer = std::move(layer);
}

// Gives up the tile's pixels while the element itself stays in the order.
void ZRRxGridElement::ReleaseLayer() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<ZRRxGridElementLayer> layer;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    layer = std::move(m_layer);
    // All of the tile is marked dirty because a later layer starts without any picture.
    m_dirtyRect = m_frame;
    m_dirty = true;
  }
  if (layer) layer->RemoveTile();
}

}  // namespace talvo
