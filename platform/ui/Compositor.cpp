#include "platform/ui/Compositor.h"

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

// The pixels of frames whose images went away, kept for the next frames of
// the same size: a fresh frame's pages would be faulted in and zeroed by the
// kernel on first touch (a screenful of them every frame), and the allocator
// hands memory of that size back to the system as soon as it is freed.
// A frame's pixels come back here when the last holder of its image lets go,
// so nobody keeping a frame sees it drawn over. At most kKept buffers, all of
// the size last asked for, are kept.
// Threads: Take on the main thread; Give from whichever thread drops the
// last reference to a frame. Never destroyed (frames may outlive statics).
class FramePool {
 public:
  static FramePool& Shared() {
    static auto* pool = new FramePool;
    return *pool;
  }

  // A frame's context of w x h pixels, cleared to zero as a new one is
  // unless the caller knows every pixel will be painted over opaque; null
  // when memory runs out.
  RefPtr<GraphicsContext> Take(int w, int h, double scale, bool opaque, bool clear) {
    const PixelFormat format = opaque ? PixelFormat::kOpaqueBGRX : PixelFormat::kPremultipliedBGRA;
    const int stride = cairo_format_stride_for_width(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, w);
    if (stride <= 0 || h <= 0) return nullptr;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(h);
    Buffer* buffer = nullptr;
    std::vector<Buffer*> dropped;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_bytes = bytes;
      for (auto it = m_free.begin(); it != m_free.end();) {
        if ((*it)->bytes == bytes) {
          ++it;
        } else {
          dropped.push_back(*it);
          it = m_free.erase(it);
        }
      }
      if (!m_free.empty()) {
        buffer = m_free.back();
        m_free.pop_back();
      }
    }
    for (Buffer* b : dropped) Free(b);
    if (buffer) {
      if (clear) std::memset(buffer->pixels, 0, bytes);
    } else {
      buffer = new (std::nothrow) Buffer;
      if (!buffer) return nullptr;
      buffer->bytes = bytes;
      buffer->pixels = std::calloc(1, bytes);
      if (!buffer->pixels) {
        delete buffer;
        return nullptr;
      }
    }
    RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmapWithData(buffer->pixels, w, h, static_cast<size_t>(stride),
                                                                        format, ContextOrigin::kBottomUp);
    if (!ctx || cairo_surface_set_user_data(ctx->CairoSurface(), &kKey, buffer, &FramePool::Give) != CAIRO_STATUS_SUCCESS) {
      ctx = nullptr;  // the surface goes first: it still points at the pixels
      Free(buffer);
      return nullptr;
    }
    ctx->TranslateCTM(0, h);
    ctx->ScaleCTM(scale, -scale);
    return ctx;
  }

 private:
  static constexpr size_t kKept = 2;
  struct Buffer {
    void* pixels = nullptr;
    size_t bytes = 0;
  };
  static inline const cairo_user_data_key_t kKey{};

  static void Free(Buffer* b) {
    std::free(b->pixels);
    delete b;
  }
  // The surface's destruction hands its pixels back.
  static void Give(void* data) {
    auto* b = static_cast<Buffer*>(data);
    FramePool& pool = Shared();
    {
      std::lock_guard<std::mutex> hold(pool.m_lock);
      if (b->bytes == pool.m_bytes && pool.m_free.size() < kKept) {
        pool.m_free.push_back(b);
        return;
      }
    }
    Free(b);
  }

  std::mutex m_lock;  // guards the members below
  std::vector<Buffer*> m_free;
  size_t m_bytes = 0;  // the size last asked for
};

bool Contains(const Rect& outer, const Rect& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.MaxX() >= inner.MaxX() && outer.MaxY() >= inner.MaxY();
}

// Whether a layer of the tree under layer (state s, toRoot mapping its
// bounds space to the root's) fills all of frame (the root's space) with its
// opaque background, unblended and whole: then nothing the frame's pixels
// held before shows through, and they need no clearing. The layer and those
// above it must draw straight into the frame (opacity 1, no shadow, no
// group), axis-aligned, and no clip above it may cut into the frame. The
// layer may leave the fill to its sublayers where they cover it; that
// covering is opaque and whole too. A layer whose bounds do not start at
// its origin nudges its sublayers to whole pixels, so the search stops
// there.
bool FillsFrame(const Layer& layer, const LayerState& s, const AffineTransform& toRoot, const Rect& frame) {
  if (layer.Hidden() || s.opacity < 1 || toRoot.b != 0 || toRoot.c != 0) return false;
  const Shadow& shadow = layer.GetShadow();
  if (shadow.opacity > 0 && shadow.color.alpha > 0) return false;
  const bool covers = Contains(toRoot.ApplyToRect(s.bounds), frame);
  if (covers && s.background && s.background->alpha >= 1 && s.cornerRadius <= 0) return true;
  if (layer.ClipsSublayers() && (!covers || s.cornerRadius > 0)) return false;
  if (s.bounds.x != 0 || s.bounds.y != 0) return false;
  for (const auto& sub : layer.Sublayers()) {
    const LayerState ss = sub->PresentationState();
    if (FillsFrame(*sub, ss, AffineTransform::Concat(Layer::ToSuperlayer(ss), toRoot), frame)) return true;
  }
  return false;
}

// The frame's drawing context for size points at scale, over pooled pixels
// (cleared unless clear is false).
std::unique_ptr<DrawingContext> BeginFrame(Size size, bool opaque, double scale, bool clear) {
  if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return nullptr;
  const double wide = std::ceil(size.width * scale - 1e-9), high = std::ceil(size.height * scale - 1e-9);
  // Past what cairo can address, the ordinary path answers null.
  if (!(wide <= 32767) || !(high <= 32767)) return DrawingContext::Begin(size, opaque, scale);
  return DrawingContext::Begin(
      FramePool::Shared().Take(static_cast<int>(wide), static_cast<int>(high), scale, opaque, clear), size, scale);
}

}  // namespace

bool Compositor::Covers(const Layer& root, const AffineTransform& toTarget, const Rect& area) {
  return FillsFrame(root, root.PresentationState(), toTarget, area);
}

RefPtr<Image> Compositor::Render(Window& window, Options options) {
  PLATFORM_MAIN_ONLY();
  double scale = options.scale > 0 ? options.scale : CurrentDeviceProfile().screenScale;
  window.LayoutNow();
  Rect b = window.Bounds();
  // The frame's pixels, whole: the bounds rounded out to device pixels.
  const Rect frame(b.x, b.y, std::ceil(b.width * scale - 1e-9) / scale, std::ceil(b.height * scale - 1e-9) / scale);
  const std::shared_ptr<Layer>& root = window.Layer();
  const bool filled = root && Covers(*root, AffineTransform(), frame);
  std::unique_ptr<DrawingContext> dc = BeginFrame(b.GetSize(), options.opaque, scale, !filled);
  if (!dc) return nullptr;
  GraphicsContext& ctx = dc->Context();
  ctx.TranslateCTM(-b.x, -b.y);
  window.RenderInto(ctx);
  return dc->TakeImage();
}

RefPtr<Image> Compositor::RenderScreen(Options options) {
  PLATFORM_MAIN_ONLY();
  DeviceProfile profile = CurrentDeviceProfile();
  double scale = options.scale > 0 ? options.scale : profile.screenScale;
  // Holds the windows while they draw.
  std::vector<std::shared_ptr<Window>> windows = Application::Shared()->Windows();
  for (const auto& window : windows) window->LayoutNow();
  std::unique_ptr<DrawingContext> dc =
      BeginFrame(Size{profile.displayWidth, profile.displayHeight}, options.opaque, scale, true);
  if (!dc) return nullptr;
  GraphicsContext& ctx = dc->Context();
  for (const auto& window : windows) {
    ctx.SaveGState();
    ctx.ConcatCTM(window->Layer()->ToSuperlayer(window->Layer()->PresentationState()));
    window->RenderInto(ctx);
    ctx.RestoreGState();
  }
  return dc->TakeImage();
}

bool Compositor::RenderToPng(Window& window, const std::string& path, Options options) {
  RefPtr<Image> image = Render(window, options);
  return image && image->WritePng(path);
}

}  // namespace platform::ui
