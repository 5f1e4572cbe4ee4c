#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/Object.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/Layer.h"

namespace talvo {

class ZRUIView;
class ZRRxGridElement;

// Seconds on the process's monotonic clock: the touch times of grid
// elements and the time stamps of the grid-tiled views.
double ZRGridNowSeconds();

// The bitmap of one grid tile: a kit layer showing the tile's last painted
// image, holding the flipped bitmap context the tile is painted into (kept
// between paintings until the size changes or the layer is removed), and
// counted in the process-wide tile memory totals from its creation to its
// removal. A finished painting's pixels are handed to the main thread as
// they are; once the image they make is replaced and let go everywhere, the
// pixels come back to the tile and the next painting goes into them, so a
// tile in steady use paints into its own two buffers and allocates nothing.
//
// Threads: main thread (checked), except AcquireBitmapContext,
// ReturnBitmapContext, HandOverBitmap, DiscardBitmapContext, DrawingFrame,
// IsAttached and RxView, which the tile-drawing thread calls. Those read
// only the drawing state (frame, scale, attachment, bitmap context), which
// the main thread changes under m_bitmapContextLock; the kit layer's own
// state is never read off the main thread. Pixels come back to the tile's
// spare store from whichever thread lets the last of their image go; the
// store has its own lock and outlives the layer while an image holds it.
// Ownership: held by its grid element and its grid layer (its superlayer),
// and for a while by queued draw work and images waiting for the main
// thread; a kit object, so it dies on the main thread.
class ZRRxGridElementLayer : public platform::ui::Layer {
 public:
  // Frame in the grid's coordinates, contents scale of the grid, the view
  // whose hooks paint it. Counts its memory at once.
  static std::shared_ptr<ZRRxGridElementLayer> Create(const platform::Rect& frame, double contentsScale,
                                                      const std::shared_ptr<ZRUIView>& view);

  // What a tile of that size counts against the budget: twice its bitmap,
  // 2 x trunc(4 w h s s) bytes, in 64 bits.
  static uint64_t BufferMemoryFor(platform::Size size, double contentsScale);

  platform::Weak<ZRUIView> RxView() const { return m_rxView; }
  uint64_t BufferMemorySize() const;

  // Adds the layer to the grid layer; from then on it may be painted.
  void AttachTo(platform::ui::Layer& gridLayer);
  // The tile's new frame: a new size drops the bitmap context and corrects
  // the counted memory; then the kit layer's frame.
  void SetTileFrame(const platform::Rect& frame);
  // Leaves the totals, cancels a painting in progress, drops the contents
  // and the bitmap context, then leaves the superlayer. Only the first call
  // acts.
  void RemoveTile();
  bool Removed() const;

  // Tile-drawing thread: the bitmap context (made on first use, while the
  // layer is attached), or null when the layer is not attached or the
  // bitmap cannot be made. After a hand-over (HandOverBitmap) a new context
  // starts with the pixels handed over, unless whole says the painting
  // covers every pixel; *fresh (when given) says whether it is a new context
  // with nothing drawn in it (all clear). A new context goes into pixels
  // that came back from an image let go, when there are some of its size.
  platform::RefPtr<platform::GraphicsContext> AcquireBitmapContext(bool whole = false, bool* fresh = nullptr);
  void ReturnBitmapContext(platform::RefPtr<platform::GraphicsContext>& context);
  // Tile-drawing thread: the acquired context's pixels as an image, without
  // a copy; the layer lets go of the context (context is emptied), so
  // nothing draws into the image again. Null when context is not the
  // layer's current one (dropped meanwhile by a resize or removal).
  platform::RefPtr<platform::Image> HandOverBitmap(platform::RefPtr<platform::GraphicsContext>& context);
  // Tile-drawing thread: lets go of a context a painting left half done
  // when the next can start from pixels handed over before (context is
  // emptied); else the context stays the layer's.
  void DiscardBitmapContext(platform::RefPtr<platform::GraphicsContext>& context);
  // Any thread: the frame last set and whether the layer is attached.
  platform::Rect DrawingFrame() const;
  bool IsAttached() const;
  // Main thread: sets a finished image, unless the layer was removed since.
  void SetPaintedImage(platform::RefPtr<platform::Image> image);

  // How the grids reach the tile-drawing thread (main thread). Nothing
  // happens for a null element or an empty rectangle.
  static void AddDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const platform::Rect& rect,
                             bool forceDraw);
  static void BackgroundDrawRequest(const std::shared_ptr<ZRRxGridElement>& element, const platform::Rect& rect);
  // A background painting queued for element joins the next transaction.
  static void RescheduleBackgroundDrawRequest(ZRRxGridElement* element);
  static void FlushDrawRequests();

  // Process-wide totals over every tile layer; any thread.
  static uint64_t TotalMemory();
  static uint64_t TotalCount();

 protected:
  ZRRxGridElementLayer() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void Uncount();
  // A y-down context of w x h pixels at the drawing scale over spare pixels
  // of that size (*clear false) or new cleared ones (*clear true).
  platform::RefPtr<platform::GraphicsContext> MakeTileContext(int w, int h, bool* clear);

  // Pixel memory of one painting, owned by the bitmap context's surface
  // (which the image handed over shares): when the surface ends, after the
  // context and the image, the memory goes back to the spare store.
  struct Pixels {
    explicit Pixels(int w, int h);
    ~Pixels();
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
    void* data = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;
  };
  // Holds at most one set of pixels for the next painting; shared with the
  // images handed over, whose release brings their pixels back. Closed when
  // the layer is removed: pixels coming back then are freed.
  class SpareStore {
   public:
    void GiveBack(std::unique_ptr<Pixels> pixels);
    // The spare pixels when they have that size (others are freed).
    std::unique_ptr<Pixels> Take(int width, int height);
    void Drop();
    void Close();

   private:
    std::mutex m_lock;
    std::unique_ptr<Pixels> m_spare;  // guarded by m_lock
    bool m_closed = false;            // guarded by m_lock
  };

  platform::Weak<ZRUIView> m_rxView;  // set at creation, then only read
  const std::shared_ptr<SpareStore> m_spares = std::make_shared<SpareStore>();
  mutable std::mutex m_bitmapContextLock;
  platform::RefPtr<platform::GraphicsContext> m_bitmapContext;  // guarded
  // The pixels last handed over, which a next partial painting starts from.
  platform::RefPtr<platform::Image> m_handedOver;               // guarded
  platform::Rect m_drawingFrame;                                // guarded
  double m_drawingScale = 1;                                    // guarded
  bool m_attached = false;                                      // guarded
  bool m_removed = false;                                       // guarded
  // Main thread only.
  uint64_t m_bufferMemorySize = 0;
  bool m_counted = false;
};

// The process-wide order of every live grid element by touch time (oldest
// first, equal times in insertion order), used by the memory budget and
// the memory warning.
// Threads: any; every use holds the order's lock. Walks call back with the
// lock held: the callback only reads (no element method that locks it).
class ZRRxGridElementOrder {
 public:
  // Calls fn(element, touchTime) oldest first, skipping dead elements, until
  // fn returns false. Whatever fn keeps alive must be released after the
  // walk (an element's end leaves the order, which takes its lock).
  static void WalkOldestFirst(const std::function<bool(const std::shared_ptr<ZRRxGridElement>&, double)>& fn);
  static size_t Size();
  // The touch time of the entry k places before the newest (the newest is
  // 0); the oldest when k reaches past it; 0 when the order is empty.
  static double TouchTimeFromNewest(size_t k);

 private:
  friend class ZRRxGridElement;
  struct Entry {
    ZRRxGridElement* element;
    platform::Weak<ZRRxGridElement> weak;
  };
  using Map = std::multimap<double, Entry>;
  static std::mutex& Lock();
  static Map& Elements();
};

// One tile position of a grid: its frame (view coordinates, edge tiles
// clipped to the content), the part of it that must be repainted, its last
// touch time and, once drawn, its tile layer.
//
// Threads: main thread (checked), except SetDirtyRect, Dirty, DirtyRect,
// Frame and Layer, which the tile-drawing thread also calls: the frame, the
// dirty state and the tile-layer reference are guarded by the element's own
// lock, so a rectangle the thread hands back is united with whatever the
// main thread marked meanwhile, and a tile layer is taken by reference.
// The touch time is main-thread only (the order's key is read under the
// order's lock).
// Ownership: held by its grid layer and by queued draw requests; a kit
// object, so its end (leaving the order, removing its tile layer) runs on
// the main thread.
class ZRRxGridElement : public platform::Object {
 public:
  // Dirty over the whole frame, touched now, entered into the order.
  static std::shared_ptr<ZRRxGridElement> Create(const platform::Rect& frame);

  platform::Rect Frame() const;
  // A different frame is stored, passed on to the tile layer, and the whole
  // new frame becomes dirty.
  void SetFrame(const platform::Rect& frame);

  double TouchTime() const;
  void Touch();

  void SetDirty();
  // Any thread: unites the part of r inside the frame (nothing when that
  // part is null or empty) into the dirty rectangle.
  void SetDirtyRect(const platform::Rect& r);
  void ClearDirty();
  // The dirty rectangle (null when clean), leaving the element clean, in one
  // step: a rectangle handed back meanwhile is never lost.
  platform::Rect TakeDirtyRect();
  bool Dirty() const;
  platform::Rect DirtyRect() const;

  // Any thread: the tile layer, or null.
  std::shared_ptr<ZRRxGridElementLayer> Layer() const;
  void SetLayer(std::shared_ptr<ZRRxGridElementLayer> layer);
  // Removes the tile layer (if any), drops it and marks the whole frame
  // dirty.
  void ReleaseLayer();

 protected:
  ZRRxGridElement() = default;
  friend struct platform::ObjectAccess;
  void WillDestroy() override;

 private:
  void InsertIntoOrder();
  void RemoveFromOrder();

  mutable std::mutex m_lock;
  platform::Rect m_frame;                          // guarded
  bool m_dirty = false;                            // guarded
  platform::Rect m_dirtyRect = platform::Rect::Null();  // guarded
  std::shared_ptr<ZRRxGridElementLayer> m_layer;   // guarded
  // Main thread only.
  double m_touchTime = 0;
  bool m_inOrder = false;
  ZRRxGridElementOrder::Map::iterator m_orderEntry;
};

}  // namespace talvo
