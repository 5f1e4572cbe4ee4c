/*
 * Sets up bitmap contexts in top-left points, keeps the begun ones on a shared stack until they
 * end, and turns a finished surface into an image. The helpers after that draw pictures upright in
 * such a flipped space, or bypass drawing and work on pixel memory, where the second WholePixels
 * works out the box that CopyPixels and ClearPixels can take.
 */
#include "platform/ui/DrawingContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/foundation/MainThread.h"

namespace platform::ui {
namespace {
std::vector<DrawingContext*>& Stack() {
  // Never deleted, so a context that ends during static destruction still finds the stack.
  static auto* stack = new std::vector<DrawingContext*>;
  return *stack;
}
}  // namespace

RefPtr<GraphicsContext> DrawingContext::MakeFlipped(int widthPx, int heightPx, double scale, bool opaque) {
  if (widthPx <= 0 || heightPx <= 0 || !(scale > 0)) return nullptr;
  RefPtr<GraphicsContext> ctx = GraphicsContext::CreateBitmap(
      widthPx, heightPx, opaque ? PixelFormat::kOpaqueBGRX : PixelFormat::kPremultipliedBGRA, ContextOrigin::kBottomUp);
  return ctx ? Flip(std::move(ctx), heightPx, scale) : nullptr;
}

RefPtr<GraphicsContext> DrawingContext::MakeFlipped(cairo_surface_t* surface, int widthPx, int heightPx, double scale) {
  if (!surface || widthPx <= 0 || heightPx <= 0 || !(scale > 0)) return nullptr;
  RefPtr<GraphicsContext> ctx = GraphicsContext::CreateForSurface(surface, widthPx, heightPx, ContextOrigin::kBottomUp);
  return ctx ? Flip(std::move(ctx), heightPx, scale) : nullptr;
}

RefPtr<GraphicsContext> DrawingContext::Flip(RefPtr<GraphicsContext> ctx, int heightPx, double scale) {
  // The scale applies to points first, then the shift. With heightPx 200 and scale 2, y = 0 lands
  // at 200, the top of a bottom-up space, and y = 100 lands at 0. In the other order the shift
  // itself would be scaled and flipped.
  ctx->TranslateCTM(0, heightPx);
  ctx->ScaleCTM(scale, -scale);
  return ctx;
}

std::unique_ptr<DrawingContext> DrawingContext::Begin(Size size, bool opaque, double scale) {
  PLATFORM_MAIN_ONLY();
  if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return nullptr;
  // Part pixels round up, so 10.3 points at scale 2 take 21 pixels. The small subtraction keeps
  // floating-point noise, such as 300.0000000001, from adding a pixel.
  int w = static_cast<int>(std::ceil(size.width * scale - 1e-9));
  int h = static_cast<int>(std::ceil(size.height * scale - 1e-9));
  return Begin(MakeFlipped(w, h, scale, opaque), size, scale);
}

std::unique_ptr<DrawingContext> DrawingContext::Begin(RefPtr<GraphicsContext> flipped, Size size, double scale) {
  PLATFORM_MAIN_ONLY();
  if (!flipped) return nullptr;
  std::unique_ptr<DrawingContext> out(new DrawingContext(std::move(flipped), size, scale));
  Stack().push_back(out.get());
  return out;
}

DrawingContext* DrawingContext::Current() {
  PLATFORM_MAIN_ONLY();
  return Stack().empty() ? nullptr : Stack().back();
}

DrawingContext::~DrawingContext() { End(); }

RefPtr<platform::Image> DrawingContext::Image() { return m_context ? m_context->CreateImage() : nullptr; }

RefPtr<platform::Image> DrawingContext::TakeImage() {
  // Runs first so that the context leaves the stack on each path. A second call then finds
  // m_context null and returns null.
  End();
  if (!m_context) return nullptr;
  m_context->Flush();
  // This extra reference keeps the surface alive when m_context is released on the next line.
  cairo_surface_t* surface = cairo_surface_reference(m_context->CairoSurface());
  m_context = nullptr;
  return platform::Image::AdoptSurface(surface);
}

void DrawingContext::End() {
  if (m_ended) return;
  m_ended = true;
  auto& stack = Stack();
  // Removes this entry wherever it stands, so nested contexts may end in any order.
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
}

void DrawImageUpright(GraphicsContext& ctx, const Rect& r, const platform::Image& image) {
  ctx.SaveGState();
  // Moves the origin to the lower edge of r and turns y upward. For r at y = 20 with height 40,
  // local 0 falls on 60 and local 40 on 20.
  ctx.TranslateCTM(r.x, r.y + r.height);
  ctx.ScaleCTM(1, -1);
  ctx.DrawImage(Rect(0, 0, r.width, r.height), image);
  ctx.RestoreGState();
}

void DrawLayerUpright(GraphicsContext& ctx, const Rect& r, GraphicsContext& layer) {
  ctx.SaveGState();
  ctx.TranslateCTM(r.x, r.y + r.height);
  ctx.ScaleCTM(1, -1);
  ctx.DrawLayerInRect(Rect(0, 0, r.width, r.height), layer);
  ctx.RestoreGState();
}

bool WholePixels(Rect& r) {
  auto whole = [](double& v) {
    const double n = std::nearbyint(v);
    if (std::fabs(v - n) > 1e-6) return false;
    v = n;
    return true;
  };
  // The far edges are computed before whole() alters r.x and r.y, and the size is then rebuilt
  // from rounded edges: x = 2.0000004 with width 3 gives edges 2 and 5.
  double x1 = r.x + r.width, y1 = r.y + r.height;
  if (!whole(r.x) || !whole(r.y) || !whole(x1) || !whole(y1)) return false;
  r.width = x1 - r.x;
  r.height = y1 - r.y;
  return true;
}

bool WholePixels(GraphicsContext& ctx, const Rect& r, IntRect& box) {
  if (!ctx.BitmapData() || ctx.BitmapFormat() != PixelFormat::kPremultipliedBGRA) return false;
  const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
  // Rotated, skewed or mirrored transforms are refused, since the box is later copied row by row
  // in memory order.
  if (u.b != 0 || u.c != 0 || !(u.a > 0) || !(u.d > 0)) return false;
  Rect device = u.ApplyToRect(r);
  // Keeps the casts below, and the sums of position and size, within 32 bits. The negated
  // comparisons also turn away NaN, which the rounding test lets through.
  constexpr double kReach = 1 << 30;
  if (!WholePixels(device) || !(std::fabs(device.x) < kReach) || !(std::fabs(device.y) < kReach) ||
      !(device.width < kReach) || !(device.height < kReach))
    return false;
  box = IntRect{static_cast<int32_t>(device.x), static_cast<int32_t>(device.y), static_cast<int32_t>(device.width),
                static_cast<int32_t>(device.height)};
  box.Intersect(IntRect{0, 0, ctx.Width(), ctx.Height()});
  return true;
}

void CopyPixels(GraphicsContext& from, const IntRect& box, GraphicsContext& to, IntPoint at) {
  if (box.IsEmpty()) return;
  // Cairo must finish pending drawing before its memory is touched directly, and must be told
  // afterwards through cairo_surface_mark_dirty that the pixels changed.
  from.Flush();
  to.Flush();
  const uint8_t* source = from.BitmapData();
  uint8_t* target = to.BitmapData();
  const size_t fromStride = from.BytesPerRow(), toStride = to.BytesPerRow();
  // Each bitmap uses its own stride, at 4 bytes a pixel: a box at (2, 1) of width 3 starts at
  // fromStride + 8 and copies 12 bytes a row. As memcpy is used, source and target rows must not
  // overlap.
  for (int y = 0; y < box.height; ++y)
    std::memcpy(target + static_cast<size_t>(at.y + y) * toStride + static_cast<size_t>(at.x) * 4,
                source + static_cast<size_t>(box.y + y) * fromStride + static_cast<size_t>(box.x) * 4,
                static_cast<size_t>(box.width) * 4);
  cairo_surface_mark_dirty(to.CairoSurface());
}

void ClearPixels(GraphicsContext& ctx, const IntRect& box) {
  if (box.IsEmpty()) return;
  ctx.Flush();
  uint8_t* data = ctx.BitmapData();
  const size_t stride = ctx.BytesPerRow();
  // Zero bytes are transparent black in the premultiplied format; only the box's columns are
  // written, leaving the rest of each row alone.
  for (int y = box.y; y < box.y + box.height; ++y)
    std::memset(data + static_cast<size_t>(y) * stride + static_cast<size_t>(box.x) * 4, 0,
                static_cast<size_t>(box.width) * 4);
  cairo_surface_mark_dirty(ctx.CairoSurface());
}

}  // namespace platform::ui
