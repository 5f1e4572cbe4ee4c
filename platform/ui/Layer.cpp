#include "platform/ui/Layer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <typeinfo>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AnimationDriver.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/GeometryGeneration.h"

namespace platform::ui {

double AnimationNow() { return static_cast<double>(Clock::NowMicros()) / 1e6; }

namespace {
std::atomic<uint64_t> g_layerSerial{0};
}  // namespace

Layer::Layer() : m_serial(++g_layerSerial) {}

std::shared_ptr<Layer> Layer::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<Layer>();
}

void Layer::SetPosition(Point p) {
  m_model.position = p;
  GeometryGeneration::Advance();
  Changed();
}

void Layer::SetBounds(const Rect& r) {
  Rect s = r.IsNull() ? Rect() : r.Standardized();
  bool resized = s.GetSize() != m_model.bounds.GetSize();
  m_model.bounds = s;
  GeometryGeneration::Advance();
  Changed();
  if (resized && m_backing) Invalidate();
}

void Layer::SetAnchor(Point a) {
  m_model.anchor = a;
  GeometryGeneration::Advance();
  Changed();
}
void Layer::SetTransform(const Matrix4& t) {
  m_model.transform = t;
  GeometryGeneration::Advance();
  Changed();
}
void Layer::SetOpacity(double opacity) {
  m_model.opacity = std::clamp(opacity, 0.0, 1.0);
  Changed();
}

AffineTransform Layer::ToSuperlayer(const LayerState& s) {
  const Rect& b = s.bounds;
  AffineTransform toAnchor =
      AffineTransform::MakeTranslation(-(b.x + s.anchor.x * b.width), -(b.y + s.anchor.y * b.height));
  AffineTransform t = AffineTransform::Concat(toAnchor, s.transform.Affine());
  return AffineTransform::Concat(t, AffineTransform::MakeTranslation(s.position.x, s.position.y));
}

Rect Layer::Frame() const { return ToSuperlayer().ApplyToRect(m_model.bounds); }

void Layer::SetFrame(const Rect& frame) {
  Rect f = frame.Standardized();
  AffineTransform t = m_model.transform.Affine();
  Size size = m_model.bounds.GetSize();
  if (t.b == 0 && t.c == 0) {
    if (t.a != 0) size.width = f.width / std::fabs(t.a);
    if (t.d != 0) size.height = f.height / std::fabs(t.d);
  }
  SetBounds(Rect(m_model.bounds.Origin(), size));
  // The frame's centre is the image of the bounds' centre.
  Point localCentre{(0.5 - m_model.anchor.x) * size.width, (0.5 - m_model.anchor.y) * size.height};
  Point moved = t.Apply(localCentre);
  m_model.position = {f.MidX() - moved.x, f.MidY() - moved.y};
  GeometryGeneration::Advance();
  Changed();
}

void Layer::SetDrawer(Weak<LayerDrawer> drawer) {
  m_drawer = std::move(drawer);
  Invalidate();
}

void Layer::Invalidate() {
  m_dirty = Rect::Infinite();
  Changed();
}

void Layer::Invalidate(const Rect& r) {
  if (r.IsNull() || r.IsEmpty()) return;
  m_dirty = m_dirty.IsNull() ? r.Standardized() : m_dirty.Union(r);
  Changed();
}

namespace {

// Main thread only: the last frame number handed out.
uint64_t g_lastNotedFrame = 0;

}  // namespace

void Layer::Changed() {
  const uint64_t in = g_lastNotedFrame;
  if (m_changed && m_changedIn == in) return;
  m_changed = true;
  m_changedIn = in;
  for (std::shared_ptr<Layer> up = m_superlayer.Lock(); up && !(up->m_changed && up->m_changedIn == in);
       up = up->m_superlayer.Lock()) {
    up->m_changed = true;
    up->m_changedIn = in;
  }
}

void Layer::ClearChanged() {
  if (!m_changed) return;
  m_changed = false;
  // A digest this layer kept may be out of date now that its mark is gone.
  m_flat.keyed = false;
  for (const auto& sub : m_sublayers) sub->ClearChanged();
}

void Layer::Display(double scale) {
  PLATFORM_MAIN_ONLY();
  const uint64_t version = m_pictureVersion;
  const GraphicsContext* backing = m_backing.get();
  DisplayNow(scale);
  if (m_pictureVersion != version || m_backing.get() != backing) Changed();
}

void Layer::DisplayNow(double scale) {
  const Rect b = m_model.bounds;
  if (b.IsEmpty() || !(scale > 0)) {
    if (m_backing) ++m_pictureVersion;
    m_backing = nullptr;
    m_inkBacking = nullptr;
    m_resampled = {};
    return;
  }
  int w = static_cast<int>(std::ceil(b.width * scale - 1e-9));
  int h = static_cast<int>(std::ceil(b.height * scale - 1e-9));
  bool fits = m_backing && m_backingScale == scale && m_backing->Width() == w && m_backing->Height() == h;
  if (m_dirty.IsNull() && (!m_backing || fits)) return;
  if (!fits) {
    if (!m_backing && m_drewNothing && !DrawsSomething(scale, b)) {
      // Nothing again: no picture, as if a backing had been made, drawn
      // into and dropped.
      m_pictureVersion += 2;
      m_dirty = Rect::Null();
      m_inkBacking = nullptr;
      return;
    }
    m_backing = DrawingContext::MakeFlipped(w, h, scale, false);
    m_backingScale = scale;
    m_inkBacking = nullptr;
    ++m_pictureVersion;
    m_dirty = Rect::Infinite();
    if (!m_backing) return;
  }
  Rect dirty = m_dirty.Intersection(b);
  m_dirty = Rect::Null();
  if (dirty.IsNull() || dirty.IsEmpty()) return;
  ++m_pictureVersion;
  GraphicsContext& ctx = *m_backing;
  ctx.SaveGState();
  ctx.TranslateCTM(-b.x, -b.y);
  ctx.ClipToRect(dirty);
  // A new backing starts clear; one drawn before holds ink only where
  // FindInk found it (widened by a pixel against rounding).
  const Rect lastInk = m_ink.Offset(b.x, b.y).Inset(-1 / scale, -1 / scale);
  if (fits) {
    const Rect inked = dirty.Intersection(lastInk);
    // On whole pixels (as a backing's ink is) clearing is a fill of memory.
    IntRect pixels;
    if (!inked.IsEmpty() && WholePixels(ctx, inked, pixels))
      ClearPixels(ctx, pixels);
    else if (!inked.IsEmpty())
      ctx.ClearRect(inked);
  }
  m_drewSomething = true;
  m_inkReach = Rect::Infinite();
  DrawContent(ctx, dirty);
  ctx.RestoreGState();
  m_drewNothing = !m_drewSomething;
  if (!m_drewSomething) {
    m_backing = nullptr;
    m_inkBacking = nullptr;
    return;
  }
  // Ink is where the drawer left it, and where the last drawing's stays
  // outside what was redrawn.
  FindInk(scale, fits && !(dirty == b) ? m_inkReach.Union(lastInk) : m_inkReach);
}

bool Layer::DrawsSomething(double scale, const Rect& b) {
  // Other layer classes may draw with effects of their own: they are not
  // asked twice.
  if (typeid(*this) != typeid(Layer)) return true;
  RefPtr<GraphicsContext> probe = DrawingContext::MakeFlipped(1, 1, scale, false);
  if (!probe) return true;
  probe->TranslateCTM(-b.x, -b.y);
  probe->ClipToRect(b);
  m_drewSomething = true;
  DrawContent(*probe, b);
  return m_drewSomething;
}

namespace {

// The box of a bitmap's pixels that are not clear, in memory pixels (first
// row at the top); empty when all are. Premultiplied, so a clear pixel is
// all zero. Rows are read from the outside in, so an opaque picture costs a
// pixel or two per row.
IntRect InkBox(const uint8_t* data, size_t stride, int width, int height) {
  auto row = [&](int y) { return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride); };
  // Pixels are or-ed a block at a time (a loop the compiler vectorises),
  // looking for ink between blocks.
  constexpr int kBlock = 16;
  auto blockClear = [](const uint32_t* p) {
    uint32_t any = 0;
    for (int i = 0; i < kBlock; ++i) any |= p[i];
    return any == 0;
  };
  auto clear = [&](int y) {
    const uint32_t* r = row(y);
    int x = 0;
    for (; x + kBlock <= width; x += kBlock)
      if (!blockClear(r + x)) return false;
    uint32_t any = 0;
    for (; x < width; ++x) any |= r[x];
    return any == 0;
  };
  int top = 0;
  while (top < height && clear(top)) ++top;
  if (top == height) return {};
  int bottom = height;
  while (bottom - 1 > top && clear(bottom - 1)) --bottom;
  int left = width, right = 0;
  for (int y = top; y < bottom; ++y) {
    const uint32_t* r = row(y);
    int x = 0;
    while (x + kBlock <= left && blockClear(r + x)) x += kBlock;
    while (x < left && !r[x]) ++x;
    left = x;
    int end = width;
    while (end - kBlock >= right && blockClear(r + end - kBlock)) end -= kBlock;
    while (end > right && !r[end - 1]) --end;
    right = end;
  }
  if (right <= left) return {};
  return IntRect{left, top, right - left, bottom - top};
}

}  // namespace

void Layer::FindInk(double scale, const Rect& reach) {
  // The last copy's memory serves again for one of the same size.
  RefPtr<GraphicsContext> last = std::move(m_inkBacking);
  GraphicsContext& full = *m_backing;
  const int w = full.Width(), h = full.Height();
  m_ink = Rect(0, 0, w / scale, h / scale);
  const uint8_t* data = full.BitmapData();
  if (!data || full.BitmapFormat() != PixelFormat::kPremultipliedBGRA) return;
  const size_t stride = full.BytesPerRow();
  // The backing's pixels within reach, on whole pixels.
  const Rect b = m_model.bounds;
  const Rect near = reach.Intersection(b);
  IntRect box;
  if (!near.IsEmpty()) {
    const int x0 = std::clamp(static_cast<int>(std::floor((near.x - b.x) * scale)), 0, w);
    const int y0 = std::clamp(static_cast<int>(std::floor((near.y - b.y) * scale)), 0, h);
    const int x1 = std::clamp(static_cast<int>(std::ceil((near.x + near.width - b.x) * scale)), x0, w);
    const int y1 = std::clamp(static_cast<int>(std::ceil((near.y + near.height - b.y) * scale)), y0, h);
    box = InkBox(data + static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4, stride, x1 - x0, y1 - y0);
    box.x += x0;
    box.y += y0;
  }
  if (box.IsEmpty()) {
    m_ink = Rect();
    return;
  }
  m_ink = Rect(box.x / scale, box.y / scale, box.width / scale, box.height / scale);
  // A copy pays where it leaves out most of the backing.
  if (int64_t{box.width} * box.height * 10 > int64_t{w} * h * 6) return;
  RefPtr<GraphicsContext> part = last && last->Width() == box.width && last->Height() == box.height
                                     ? std::move(last)
                                     : DrawingContext::MakeFlipped(box.width, box.height, scale, false);
  if (!part || !part->BitmapData()) return;
  CopyPixels(full, box, *part, {0, 0});
  m_inkBacking = std::move(part);
}

void Layer::DrawContent(GraphicsContext& ctx, const Rect& dirty) {
  std::shared_ptr<LayerDrawer> drawer = m_drawer.Lock();
  m_drewSomething = drawer && drawer->DrawLayer(*this, ctx, dirty);
  if (drawer) m_inkReach = drawer->InkReach();
}

namespace {

void AddRoundedRect(GraphicsContext& ctx, const Rect& r, double radius) {
  radius = std::min({radius, r.width / 2, r.height / 2});
  ctx.BeginPath();
  if (radius <= 0) {
    ctx.AddRect(r);
    return;
  }
  double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  ctx.MoveToPoint({x0 + radius, y0});
  ctx.AddArcToPoint({x1, y0}, {x1, y1}, radius);
  ctx.AddArcToPoint({x1, y1}, {x0, y1}, radius);
  ctx.AddArcToPoint({x0, y1}, {x0, y0}, radius);
  ctx.AddArcToPoint({x0, y0}, {x1, y0}, radius);
  ctx.ClosePath();
}

Rect PlacePicture(ContentPlacement placement, const Rect& b, Size natural) {
  double w = natural.width, h = natural.height;
  switch (placement) {
    case ContentPlacement::kResize: return b;
    case ContentPlacement::kAspectFit:
    case ContentPlacement::kAspectFill: {
      if (w <= 0 || h <= 0) return b;
      double sx = b.width / w, sy = b.height / h;
      double s = placement == ContentPlacement::kAspectFit ? std::min(sx, sy) : std::max(sx, sy);
      return Rect(b.MidX() - w * s / 2, b.MidY() - h * s / 2, w * s, h * s);
    }
    case ContentPlacement::kCenter: return Rect(b.MidX() - w / 2, b.MidY() - h / 2, w, h);
    case ContentPlacement::kTopLeft: return Rect(b.x, b.y, w, h);
    case ContentPlacement::kBottomLeft: return Rect(b.x, b.y + b.height - h, w, h);
  }
  return b;
}

// Pixels per user unit of ctx, for backings drawn at the device's density.
double DeviceScale(const GraphicsContext& ctx) {
  AffineTransform t = ctx.GetUserSpaceToDeviceSpaceTransform();
  return std::sqrt(std::fabs(t.Determinant()));
}

// The move, in user units and by less than a device pixel, that puts ctx's
// origin on the nearest whole pixel when ctx maps user space to device
// pixels without rotation or skew; zero when there is none to make.
// A scrolled layer's sublayers go through this: a scroll offset rarely falls
// on the pixel grid, and off it every backing below would be resampled
// (blurred, and several times slower to composite) rather than copied.
Size SnapOffset(const GraphicsContext& ctx) {
  AffineTransform d = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (d.b != 0 || d.c != 0 || d.a == 0 || d.d == 0) return {};
  double dx = std::nearbyint(d.tx) - d.tx, dy = std::nearbyint(d.ty) - d.ty;
  if (dx == 0 && dy == 0) return {};
  return {dx / d.a, dy / d.d};
}

}  // namespace

void Layer::RenderInto(GraphicsContext& ctx) { RenderTree(ctx, DeviceScale(ctx), Pictures::kComposited); }

void Layer::PrintInto(GraphicsContext& ctx) { RenderTree(ctx, DeviceScale(ctx), Pictures::kDrawnDirectly); }

Rect Layer::Extent(const LayerState& s) const {
  size_t budget = SIZE_MAX;
  return Extent(s, budget);
}

Rect Layer::Extent(const LayerState& s, size_t& budget) const {
  if (budget == 0) return Rect::Infinite();
  --budget;
  Rect extent = s.bounds;
  // A picture placed by its own size may reach past the bounds.
  if (m_contents)
    extent = extent.Union(
        PlacePicture(m_placement, s.bounds, {m_contents->Width() / m_contentsScale, m_contents->Height() / m_contentsScale}));
  if (!m_clips) {
    for (const auto& sub : m_sublayers) {
      if (sub->m_hidden) continue;
      std::optional<LayerState> scratch;
      const LayerState& ss = sub->PresentationState(scratch);
      const Rect inner = sub->Extent(ss, budget);
      if (budget == 0) return Rect::Infinite();
      extent = extent.Union(ToSuperlayer(ss).ApplyToRect(inner));
    }
  }
  if (m_shadow.opacity > 0 && m_shadow.color.alpha > 0) {
    // Three standard deviations of the blur (radius / 2) and a pixel.
    double reach = 1.5 * m_shadow.radius + 1;
    extent = extent.Union(extent.Offset(m_shadow.offset.width, m_shadow.offset.height).Inset(-reach, -reach));
  }
  return extent;
}

namespace {

// Main thread only: the frame being noted, the frame whose notes the
// composites in progress cull by (0 for none), and the notes of the frame
// before that the one being noted may take entries from (none when the
// frame is 0).
uint64_t g_notingFrame = 0;
uint64_t g_cullFrame = 0;
const std::vector<DrawnLayer>* g_notesBefore = nullptr;
uint64_t g_notesBeforeFrame = 0;

// Whether a subtree's noted device box, with a pixel all round for
// antialiased edges, reaches the device clip box.
bool NotedWithin(const IntRect& reach, const Rect& clip) {
  if (reach.IsEmpty()) return false;
  return !(double(reach.x) + reach.width + 1 <= clip.x || double(reach.y) + reach.height + 1 <= clip.y ||
           double(reach.x) - 1 >= clip.MaxX() || double(reach.y) - 1 >= clip.MaxY());
}

// Whether r lies within clip.
bool Within(const Rect& r, const Rect& clip) {
  return r.x >= clip.x && r.y >= clip.y && r.MaxX() <= clip.MaxX() && r.MaxY() <= clip.MaxY();
}

// Whether two placements put the sublayers on the same device pixels (the
// notes' and a composite's may differ by float error in their snap).
bool SamePlacement(const AffineTransform& p, const AffineTransform& q) {
  return p.a == q.a && p.b == q.b && p.c == q.c && p.d == q.d && std::fabs(p.tx - q.tx) < 1e-3 &&
         std::fabs(p.ty - q.ty) < 1e-3;
}

}  // namespace

bool Layer::OutsideClip(const Layer& sub, const LayerState& ss, const AffineTransform& toDevice, const Rect& clip) const {
  const AffineTransform place = AffineTransform::Concat(ToSuperlayer(ss), toDevice);
  auto outside = [&](const Rect& r) {
    const Rect device = place.ApplyToRect(r);
    if (!std::isfinite(device.x) || !std::isfinite(device.y) || !std::isfinite(device.width) ||
        !std::isfinite(device.height))
      return false;
    // A pixel all round for antialiased edges.
    return device.MaxX() + 1 <= clip.x || device.MaxY() + 1 <= clip.y || device.x - 1 >= clip.MaxX() ||
           device.y - 1 >= clip.MaxY();
  };
  // Bounds that reach the clip are drawn: their branch need not be measured.
  if (!outside(ss.bounds)) return false;
  // Few layers are looked at: a branch too big to measure is drawn.
  size_t budget = kCullLayers;
  const Rect extent = sub.Extent(ss, budget);
  return budget != 0 && !extent.IsNull() && !extent.IsInfinite() && outside(extent);
}

void Layer::CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) {
  if (m_contents) {
    Size natural{m_contents->Width() / m_contentsScale, m_contents->Height() / m_contentsScale};
    DrawImageUpright(ctx, PlacePicture(m_placement, bounds, natural), *m_contents);
  } else {
    Display(scale);
    if (!m_backing || m_ink.IsEmpty()) return;
    const Rect b = m_model.bounds;
    const Rect ink = m_ink.Offset(b.x, b.y);
    // Clear pixels add nothing: where the backing lands one to one on the
    // device, only its inked part is composited.
    if (m_inkBacking && BackingOneToOne(ctx, ink)) {
      DrawLayerUpright(ctx, ink, *m_inkBacking);
    } else if (!CompositeResampled(ctx, b)) {
      DrawLayerUpright(ctx, b, *m_backing);
    }
  }
}

namespace {

template <class T>
void Mix(uint64_t& hash, const T& value);

// A hash of what decides a layer's pixels, a value at a time. Values go
// round four lanes, each mixed as one hash, so that mixing one value need
// not wait for the last: a layer adds some thirty each frame.
class Digest {
 public:
  template <class T>
  void Add(const T& value) {
    Mix(m_lanes[m_next++ % kLanes], value);
  }
  void Add(const Rect& r) {
    Add(r.x), Add(r.y), Add(r.width), Add(r.height);
  }
  void Add(const AffineTransform& t) {
    Add(t.a), Add(t.b), Add(t.c), Add(t.d), Add(t.tx), Add(t.ty);
  }
  void Add(const Color& c) {
    Add(c.red), Add(c.green), Add(c.blue), Add(c.alpha);
  }
  uint64_t Value() const {
    uint64_t hash = m_lanes[0];
    for (size_t i = 1; i < kLanes; ++i) Mix(hash, m_lanes[i]);
    Mix(hash, m_next);
    return hash;
  }

 private:
  static constexpr size_t kLanes = 4;
  uint64_t m_lanes[kLanes] = {14695981039346656037ull, 0x243f6a8885a308d3ull, 0x13198a2e03707344ull,
                              0xa4093822299f31d0ull};
  size_t m_next = 0;
};

// Whether two 32-bit bitmaps hold the same pixels (their rows' padding
// aside).
bool SamePixels(GraphicsContext& a, GraphicsContext& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.BitmapFormat() != b.BitmapFormat()) return false;
  const uint8_t* pa = a.BitmapData();
  const uint8_t* pb = b.BitmapData();
  if (!pa || !pb) return false;
  const size_t width = static_cast<size_t>(a.Width()) * 4, strideA = a.BytesPerRow(), strideB = b.BytesPerRow();
  for (int y = 0; y < a.Height(); ++y, pa += strideA, pb += strideB)
    if (std::memcmp(pa, pb, width) != 0) return false;
  return true;
}

// Placements CompositeResampled takes copies under (whole-pixel moves of
// offsets on 1/256 of a pixel) that sample alike: pixman's 16.16 fixed point
// rounds offsets this close to the same value.
bool SamplesAlike(const AffineTransform& a, const AffineTransform& b) {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && std::fabs(a.tx - b.tx) < 1e-6 &&
         std::fabs(a.ty - b.ty) < 1e-6;
}

// Resampled copies shared between layers whose backings hold the same
// pixels (one control shown scaled in every row of a list): a copy is found
// again only for the same pixels, rectangle and device placement, which
// decide it (backings are all laid out alike, as Display makes them), and
// is kept with the pixels it was made from to compare. The pixels are
// compared as they are: a compare stops at the first difference, where a
// digest of them would read them all first. At most kMaxEntries
// copies in about kMaxBytes, the least recently used dropped first. It also
// notes, by a digest, the last kMaxSeen pictures resampled without a copy,
// so that a second layer showing the same pixels placed alike makes one
// (a collision only makes a copy nobody shares). Main thread only.
class SharedResampledCopies {
 public:
  static constexpr size_t kMaxEntries = 16;
  static constexpr size_t kMaxBytes = size_t{4} << 20;

  static SharedResampledCopies& Get() {
    PLATFORM_MAIN_ONLY();
    static auto* copies = new SharedResampledCopies;
    return *copies;
  }

  RefPtr<GraphicsContext> Find(GraphicsContext& backing, const Rect& rect, const AffineTransform& place, IntSize size) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (!(it->rect == rect) || !SamplesAlike(it->place, place) || it->copy->Width() != size.width ||
          it->copy->Height() != size.height || !SamePixels(*it->source, backing))
        continue;
      m_entries.splice(m_entries.begin(), m_entries, it);
      return m_entries.front().copy;
    }
    return nullptr;
  }

  // Whether another layer than serial resampled the same pixels, rectangle
  // and placement without a copy lately; notes this one's otherwise. A
  // picture too large to keep a copy of is never noted.
  bool SeenElsewhere(GraphicsContext& backing, const Rect& rect, const AffineTransform& place, IntSize size,
                     uint64_t serial) {
    if (Bytes(backing, size) > kMaxBytes / 4) return false;
    const uint64_t digest = PixelDigest(backing);
    for (Seen& seen : m_seen) {
      if (seen.digest != digest || !(seen.rect == rect) || !SamplesAlike(seen.place, place) ||
          seen.size.width != size.width || seen.size.height != size.height)
        continue;
      return seen.serial != serial;
    }
    m_seen[m_nextSeen] = Seen{digest, rect, place, size, serial};
    m_nextSeen = (m_nextSeen + 1) % kMaxSeen;
    return false;
  }

  void Keep(GraphicsContext& backing, const Rect& rect, const AffineTransform& place,
            RefPtr<GraphicsContext> copy) {
    const size_t bytes = Bytes(backing, IntSize{copy->Width(), copy->Height()});
    if (bytes > kMaxBytes / 4) return;
    RefPtr<GraphicsContext> source =
        GraphicsContext::CreateBitmap(backing.Width(), backing.Height(), backing.BitmapFormat(),
                                      ContextOrigin::kTopDown);
    if (!source || !source->BitmapData()) return;
    CopyPixels(backing, IntRect{0, 0, backing.Width(), backing.Height()}, *source, {0, 0});
    m_entries.push_front(Entry{rect, place, std::move(source), std::move(copy), bytes});
    m_bytes += bytes;
    while (m_entries.size() > kMaxEntries || m_bytes > kMaxBytes) {
      m_bytes -= m_entries.back().bytes;
      m_entries.pop_back();
    }
  }

  void Clear() {
    m_entries.clear();
    m_bytes = 0;
    m_seen = {};
  }

 private:
  static constexpr size_t kMaxSeen = 16;
  struct Entry {
    Rect rect;
    AffineTransform place;
    RefPtr<GraphicsContext> source, copy;
    size_t bytes;
  };
  struct Seen {
    uint64_t digest = 0;
    Rect rect;
    AffineTransform place;
    IntSize size;
    uint64_t serial = 0;  // 0: none
  };
  // The bytes a kept copy of size takes, with the pixels it was made from.
  static size_t Bytes(GraphicsContext& backing, IntSize size) {
    return (static_cast<size_t>(backing.Width()) * static_cast<size_t>(backing.Height()) +
            static_cast<size_t>(size.width) * static_cast<size_t>(size.height)) * 4;
  }
  // A digest of the pixels, row by row, eight bytes at a time.
  static uint64_t PixelDigest(GraphicsContext& backing) {
    uint64_t hash = 0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(backing.Width()) << 32) ^
                    static_cast<uint64_t>(backing.Height());
    const size_t width = static_cast<size_t>(backing.Width()) * 4, stride = backing.BytesPerRow();
    const uint8_t* pixels = backing.BitmapData();
    for (int y = 0; y < backing.Height(); ++y) {
      const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
      size_t x = 0;
      for (; x + 8 <= width; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        Mix(hash, word);
      }
      for (; x < width; ++x) Mix(hash, row[x]);
    }
    return hash;
  }
  std::list<Entry> m_entries;
  size_t m_bytes = 0;
  std::array<Seen, kMaxSeen> m_seen{};
  size_t m_nextSeen = 0;
};

}  // namespace

void Layer::DropSharedResampledCopiesForTesting() { SharedResampledCopies::Get().Clear(); }

bool Layer::CompositeResampled(GraphicsContext& ctx, const Rect& r) {
  const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (r.IsEmpty() || u.b != 0 || u.c != 0 || !(u.a > 0) || !(u.d > 0) || BackingOneToOne(ctx, r) ||
      !std::isfinite(u.tx) || !std::isfinite(u.ty) || std::fabs(u.tx) > 1e9 || std::fabs(u.ty) > 1e9) {
    m_resampled = {};
    return false;
  }
  // The device pixels the backing lands on, and the same placement moved
  // by whole pixels to the copy's own top-left corner.
  const Rect device = u.ApplyToRect(r);
  const double left = std::floor(device.x), top = std::floor(device.y);
  const int w = static_cast<int>(std::ceil(device.x + device.width) - left);
  const int h = static_cast<int>(std::ceil(device.y + device.height) - top);
  // The copy holds what the composite gives only where the resampler takes
  // its samples at the same places in the backing wherever the layer lands
  // on whole pixels: the step between samples and the first one's offset in
  // 1/256 of a backing pixel, exact in pixman's 16.16 fixed point (and in the
  // doubles on the way there). Other steps round differently at other
  // places (a 1.5 times enlargement by one level in a few pixels).
  const double stepX = m_backing->Width() / (r.width * u.a), stepY = m_backing->Height() / (r.height * u.d);
  auto exact = [](double v) { return std::fabs(v * 256 - std::nearbyint(v * 256)) < 1e-6; };
  if (!exact(stepX) || !exact(stepY) || !exact((device.x - left) * stepX) || !exact((device.y - top) * stepY)) {
    m_resampled = {};
    return false;
  }
  AffineTransform place = u;
  place.tx -= left;
  place.ty -= top;
  const bool same = m_resampled.version == m_pictureVersion && m_resampled.rect == r && m_resampled.place == place;
  if (!same) m_resampled = {nullptr, m_pictureVersion, r, place};
  GraphicsContext::LayerTarget target;
  if (w <= 0 || h <= 0 || !ctx.PaintsLayersExactly(target)) return false;
  if (!m_resampled.pixels) {
    SharedResampledCopies& shared = SharedResampledCopies::Get();
    const bool bitmap = m_backing->BitmapData() != nullptr;
    // Another layer's copy of the same pixels serves as it is.
    if (bitmap) m_resampled.pixels = shared.Find(*m_backing, r, place, IntSize{w, h});
    if (!m_resampled.pixels) {
      // First seen: composited as usual, remembered in case it comes again,
      // here or in another layer showing the same pixels placed alike (a
      // control shown scaled in each row of a list). Making the copy
      // resamples the whole picture: it is made where the whole shows. A
      // part within the clip (a row coming into sight under a strip) is
      // composited as usual, resampling only that part, unless the copy
      // serves other layers too. (A copy made here whole is kept for them
      // anyway, so the others' sightings are asked only otherwise.)
      const Rect shown = ctx.DeviceClipExtents();
      const bool whole = !shown.IsNull() && shown.x <= left && shown.y <= top && shown.MaxX() >= left + w &&
                         shown.MaxY() >= top + h;
      if (!(same && whole) &&
          !(bitmap && shared.SeenElsewhere(*m_backing, r, place, IntSize{w, h}, m_serial)))
        return false;
      // The steps DrawLayerUpright takes on ctx, on clear pixels: each
      // device pixel gets what the composite would lay over what is below.
      RefPtr<GraphicsContext> pixels =
          GraphicsContext::CreateBitmap(w, h, PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
      if (!pixels) return false;
      pixels->ConcatCTM(place);
      DrawLayerUpright(*pixels, r, *m_backing);
      m_resampled.pixels = std::move(pixels);
      if (bitmap) shared.Keep(*m_backing, r, place, m_resampled.pixels);
    }
  }
  GraphicsContext* layers[] = {m_resampled.pixels.get()};
  const IntPoint corners[] = {IntPoint{static_cast<int32_t>(left), static_cast<int32_t>(top)}};
  // The user-space rectangle of the copy's pixels, for a context that paints
  // through Cairo after all.
  const Rect covered = u.Inverted().ApplyToRect(Rect(left, top, w, h));
  ctx.DrawLayersInRects(&covered, layers, corners, 1, target);
  return true;
}

bool Layer::BackingOneToOne(const GraphicsContext& ctx, const Rect& r) const {
  const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (u.b != 0 || u.c != 0 || std::fabs(u.a - m_backingScale) > 1e-9 ||
      std::fabs(std::fabs(u.d) - m_backingScale) > 1e-9)
    return false;
  auto whole = [](double v) { return std::fabs(v - std::nearbyint(v)) < 1e-6; };
  return whole(u.a * r.x + u.tx) && whole(u.d * r.y + u.ty);
}

template <class Visit>
void Layer::ForEachInPaintingOrder(const Visit& visit) const {
  // A few sublayers go on the stack; the list is taken before any is
  // visited, as drawing may change the tree.
  constexpr size_t kInline = 16;
  const size_t count = m_sublayers.size();
  Layer* inlineOrder[kInline];
  std::vector<Layer*> heapOrder;
  Layer** order = inlineOrder;
  if (count > kInline) {
    heapOrder.resize(count);
    order = heapOrder.data();
  }
  for (size_t i = 0; i < count; ++i) order[i] = m_sublayers[i].get();
  auto lower = [](const Layer* x, const Layer* y) { return x->m_zPosition < y->m_zPosition; };
  // Sublayers are mostly in z order already (all at 0, say).
  if (!std::is_sorted(order, order + count, lower)) std::stable_sort(order, order + count, lower);
  for (size_t i = 0; i < count; ++i) visit(order[i]);
}

void Layer::RenderTree(GraphicsContext& ctx, double scale, Pictures pictures) {
  const LayerState s = PresentationState();
  if (m_hidden || s.opacity < 0.01) return;
  ctx.SaveGState();
  RenderSaved(ctx, scale, s, pictures);
  ctx.RestoreGState();
}

void Layer::RenderSaved(GraphicsContext& ctx, double scale, const LayerState& s, Pictures pictures) {
  // The screen's compositor (composites culled by its notes) keeps its
  // picture and composites again only what changed or came into sight: a
  // flattened copy would be hashed and taken for nothing.
  if (pictures == Pictures::kComposited && g_cullFrame == 0 && !m_sublayers.empty() && s.background &&
      s.background->alpha >= 1 && RenderFlat(ctx, scale, s))
    return;
  RenderDirect(ctx, scale, s, pictures);
}

void Layer::RenderDirect(GraphicsContext& ctx, double scale, const LayerState& s, Pictures pictures) {
  const Rect b = s.bounds;
  bool shadow = m_shadow.opacity > 0 && m_shadow.color.alpha > 0;
  bool group = shadow || (s.opacity < 1 && !m_sublayers.empty());
  if (shadow) {
    AffineTransform d = ctx.GetUserSpaceToDeviceSpaceTransform();
    Size v{d.a * m_shadow.offset.width + d.c * m_shadow.offset.height,
           d.b * m_shadow.offset.width + d.d * m_shadow.offset.height};
    // Device rows run down; shadow offsets point up the device image.
    ctx.SetShadowWithColor({v.width, -v.height}, m_shadow.radius * DeviceScale(ctx),
                           m_shadow.color.WithAlpha(m_shadow.color.alpha * m_shadow.opacity));
  }
  ctx.SetAlpha(ctx.Alpha() * s.opacity);
  if (group) {
    // The group needs no more room than the subtree and its shadow cover.
    ctx.ClipToRect(Extent(s));
    ctx.BeginTransparencyLayer();
  }

  if (s.background && s.background->alpha > 0 &&
      !(pictures == Pictures::kComposited && !group && BackgroundCovered(ctx, scale, s))) {
    ctx.SetFillColor(*s.background);
    AddRoundedRect(ctx, b, s.cornerRadius);
    ctx.FillPath();
  }
  if (m_clips) {
    AddRoundedRect(ctx, b, s.cornerRadius);
    ctx.Clip();
  }
  if (pictures == Pictures::kDrawnDirectly && !m_contents) {
    Rect area = ctx.GetClipBoundingBox();
    area = area.IsNull() ? b : area.Intersection(b);
    if (!area.IsNull() && !area.IsEmpty()) {
      // What the backing would have kept of the drawing, without a backing;
      // whether the drawer drew says nothing about the backing afterwards.
      const bool drew = m_drewSomething;
      ctx.SaveGState();
      ctx.ClipToRect(b);
      DrawContent(ctx, area);
      ctx.RestoreGState();
      m_drewSomething = drew;
    }
  } else {
    CompositeContent(ctx, scale, b);
  }
  if (!m_sublayers.empty()) {
    // Each sublayer is drawn within a saved state of its own: one around
    // them all is needed only for a snap.
    const Size snap = pictures == Pictures::kComposited && (b.x != 0 || b.y != 0) ? SnapOffset(ctx) : Size{};
    const bool snapped = snap.width != 0 || snap.height != 0;
    if (snapped) {
      ctx.SaveGState();
      ctx.TranslateCTM(snap.width, snap.height);
    }
    // A sublayer painting nothing within the clip is passed over whole: a
    // composite of a strip of the screen walks only what reaches it.
    const Rect clip = ctx.DeviceClipExtents();
    const AffineTransform toDevice = ctx.GetUserSpaceToDeviceSpaceTransform();
    // In the frame whose notes are in force, placed as noted, each
    // sublayer's subtree is where the notes saw it.
    const bool byNotes = g_cullFrame != 0 && m_notedFrame == g_cullFrame && SamePlacement(toDevice, m_notedBase);
    ForEachInPaintingOrder([&](Layer* sub) {
      if (sub->m_hidden) return;
      std::optional<LayerState> scratch;
      const LayerState& shown = sub->PresentationState(scratch);
      if (shown.opacity < 0.01) return;
      if (!clip.IsNull() && (byNotes && sub->m_notedFrame == g_cullFrame ? !NotedWithin(sub->m_notedReach, clip)
                                                                            : OutsideClip(*sub, shown, toDevice, clip)))
        return;
      // A copy for the drawing, which may change the layer as it goes.
      const LayerState ss = shown;
      // One saved state serves the placement and the sublayer's own drawing.
      ctx.SaveGState();
      ctx.ConcatCTM(ToSuperlayer(ss));
      sub->RenderSaved(ctx, scale, ss, pictures);
      ctx.RestoreGState();
    });
    if (snapped) ctx.RestoreGState();
  }
  if (m_border.width > 0 && m_border.color.alpha > 0) {
    double half = m_border.width / 2;
    Rect inner = b.Inset(half, half);
    if (!inner.IsNull()) {
      ctx.SetStrokeColor(m_border.color);
      ctx.SetLineWidth(m_border.width);
      AddRoundedRect(ctx, inner, std::max(0.0, s.cornerRadius - half));
      ctx.StrokePath();
    }
  }
  if (group) ctx.EndTransparencyLayer();
}

namespace {

// The device pixels a device rectangle touches, and one more all round for
// antialiased edges.
IntRect DevicePixels(const Rect& r) {
  if (r.IsNull() || r.IsEmpty()) return {};
  auto edge = [](double v) { return static_cast<int32_t>(std::clamp(v, -1e9, 1e9)); };
  const int32_t x0 = edge(std::floor(r.x) - 1), y0 = edge(std::floor(r.y) - 1);
  const int32_t x1 = edge(std::ceil(r.x + r.width) + 1), y1 = edge(std::ceil(r.y + r.height) + 1);
  return IntRect{x0, y0, x1 - x0, y1 - y0};
}

// SnapOffset's move made on a transform.
AffineTransform Snapped(AffineTransform d) {
  if (d.b != 0 || d.c != 0 || d.a == 0 || d.d == 0) return d;
  d.tx = std::nearbyint(d.tx);
  d.ty = std::nearbyint(d.ty);
  return d;
}

}  // namespace

namespace {

// Whether the rectangles together cover target (all on whole pixels): what
// is left of target after taking each away in turn.
bool Covers(const std::vector<Rect>& cover, const Rect& target) {
  std::vector<Rect> rest{target}, next;
  for (const Rect& c : cover) {
    next.clear();
    for (const Rect& r : rest) {
      const Rect both = r.Intersection(c);
      if (both.IsNull() || both.IsEmpty()) {
        next.push_back(r);
        continue;
      }
      // Above, below, then left and right of the overlap.
      if (both.y > r.y) next.push_back(Rect(r.x, r.y, r.width, both.y - r.y));
      if (both.MaxY() < r.MaxY()) next.push_back(Rect(r.x, both.MaxY(), r.width, r.MaxY() - both.MaxY()));
      if (both.x > r.x) next.push_back(Rect(r.x, both.y, both.x - r.x, both.height));
      if (both.MaxX() < r.MaxX()) next.push_back(Rect(both.MaxX(), both.y, r.MaxX() - both.MaxX(), both.height));
    }
    rest.swap(next);
    if (rest.empty()) return true;
  }
  return rest.empty();
}

}  // namespace

namespace {

// How many levels of sublayers below a background are looked through for
// what covers it: enough for a view holding a scroll view holding its
// content, few enough that each background costs little to check.
constexpr int kCoverDepth = 2;

// r within clip when that is a rectangle of whole device pixels.
void AddWholePart(const Rect& r, const Rect& clip, std::vector<Rect>& cover) {
  Rect part = r.Intersection(clip);
  if (!part.IsNull() && !part.IsEmpty() && WholePixels(part)) cover.push_back(part);
}

}  // namespace

void Layer::AddOpaqueCover(const AffineTransform& t, const Rect& clip, double scale, int depth, const LayerState& s,
                           std::vector<Rect>& cover) const {
  // A group (translucent, or casting a shadow) blends what it paints.
  if (t.b != 0 || t.c != 0 || s.opacity < 1 || (m_shadow.opacity > 0 && m_shadow.color.alpha > 0)) return;
  // The background, filled before the clip: whole where its corners are square.
  const bool filled = s.background && s.background->alpha >= 1 && s.cornerRadius <= 0;
  if (filled) AddWholePart(t.ApplyToRect(s.bounds), clip, cover);
  Rect inside = clip;
  if (m_clips) {
    // A rounded clip blends its corners' pixels over what is beneath.
    if (s.cornerRadius > 0) return;
    inside = inside.Intersection(t.ApplyToRect(s.bounds));
    if (inside.IsNull() || inside.IsEmpty()) return;
  }
  std::vector<Rect> picture;
  AddOpaquePicture(t, scale, s.bounds, picture);
  for (const Rect& r : picture) AddWholePart(r, inside, cover);
  // Only containers painting no ground of their own (a scroll view) are
  // looked into: a filled layer covers its box itself, and what it holds
  // seldom covers more.
  if (depth > 0 && !filled) AddSublayersCover(t, s.bounds, inside, scale, depth, cover);
}

void Layer::AddSublayersCover(const AffineTransform& t, const Rect& bounds, const Rect& clip, double scale, int depth,
                              std::vector<Rect>& cover) const {
  // The sublayers are placed as RenderDirect places them.
  const AffineTransform base = bounds.x != 0 || bounds.y != 0 ? Snapped(t) : t;
  for (const auto& sub : m_sublayers) {
    if (sub->m_hidden) continue;
    std::optional<LayerState> scratch;
    const LayerState& ss = sub->PresentationState(scratch);
    sub->AddOpaqueCover(AffineTransform::Concat(ToSuperlayer(ss), base), clip, scale, depth - 1, ss, cover);
  }
}

bool Layer::BackgroundCovered(GraphicsContext& ctx, double scale, const LayerState& s) const {
  // Sublayers under a rounded clip blend its corners' pixels over the fill.
  if (m_sublayers.empty() || ctx.Alpha() < 1 || (m_clips && s.cornerRadius > 0)) return false;
  const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (u.b != 0 || u.c != 0) return false;
  // What the fill would reach: the bounds within the clip. Edges off whole
  // pixels, whether the bounds' own (a clip of the sublayers) or the clip's,
  // would let the fill show through partly covered pixels.
  Rect target = u.ApplyToRect(s.bounds);
  if (!WholePixels(target)) return false;
  const Rect extents = ctx.DeviceClipExtents();
  if (extents.IsNull()) return false;
  target = target.Intersection(extents);
  if (target.IsNull() || target.IsEmpty() || !WholePixels(target)) return false;
  std::vector<Rect> cover;
  AddSublayersCover(u, s.bounds, target, scale, kCoverDepth, cover);
  // Boxes whose parts add up to less than the target cannot cover it.
  double area = 0;
  for (const Rect& box : cover) area += box.width * box.height;
  if (area < target.width * target.height) return false;
  GraphicsContext::LayerTarget exact;
  return ctx.PaintsLayersExactly(exact) && Covers(cover, target);
}

namespace {

// Bytes held by flattened copies across the process (main thread only), and
// the most they may take; a copy beyond that is not made.
size_t g_flatBytes = 0;
constexpr size_t kFlatBudget = size_t{64} << 20;
// The largest layer flattened, in device pixels.
constexpr double kFlatMaxPixels = 4096.0 * 4096.0;
// Looks a layer whose subtree changed at each of its last ones skips, at most.
constexpr int kFlatMaxWait = 32;

// Mixes a value of up to eight bytes into hash, a word at a time.
template <class T>
void Mix(uint64_t& hash, const T& value) {
  static_assert(sizeof(T) <= 8);
  uint64_t word = 0;
  std::memcpy(&word, &value, sizeof(T));
  hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
  hash ^= hash >> 29;
}

void MixRect(uint64_t& hash, const Rect& r) {
  Mix(hash, r.x), Mix(hash, r.y), Mix(hash, r.width), Mix(hash, r.height);
}

// The clip of ctx as one rectangle of whole device pixels; false when it is
// not one (several, none, or edges off the pixels).
bool ClipPixelBox(GraphicsContext& ctx, IntRect& out) {
  cairo_t* cr = ctx.CairoContext();
  if (!cr) return false;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  cairo_restore(cr);
  bool one = list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1;
  if (one) {
    const cairo_rectangle_t& c = list->rectangles[0];
    Rect r(c.x, c.y, c.width, c.height);
    one = WholePixels(r) && std::fabs(r.x) < 1e9 && std::fabs(r.y) < 1e9 && r.width < 1e9 && r.height < 1e9;
    if (one) out = IntRect{static_cast<int32_t>(r.x), static_cast<int32_t>(r.y), static_cast<int32_t>(r.width),
                           static_cast<int32_t>(r.height)};
  }
  cairo_rectangle_list_destroy(list);
  return one;
}

bool ContainsPixels(const IntRect& outer, const IntRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && int64_t{inner.x} + inner.width <= int64_t{outer.x} + outer.width &&
         int64_t{inner.y} + inner.height <= int64_t{outer.y} + outer.height;
}

}  // namespace

void Layer::DropFlat() {
  if (m_flat.pixels) g_flatBytes -= static_cast<size_t>(m_flat.pixels->BytesPerRow()) * m_flat.pixels->Height();
  m_flat.pixels = nullptr;
  m_flat.valid = {};
}

bool Layer::RenderFlat(GraphicsContext& ctx, double scale, const LayerState& s) {
  if (m_flat.wait > 0) {
    --m_flat.wait;
    return false;
  }
  if (s.opacity < 1 || s.cornerRadius > 0 || ctx.Alpha() < 1 || (m_shadow.opacity > 0 && m_shadow.color.alpha > 0) ||
      typeid(*this) != typeid(Layer))
    return false;
  // Whole device pixels, without rotation or a turn of y.
  const AffineTransform u = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (u.b != 0 || u.c != 0 || !(u.a > 0) || !(u.d > 0)) return false;
  Rect box = u.ApplyToRect(s.bounds);
  if (!WholePixels(box) || box.IsEmpty() || std::fabs(box.x) > 1e9 || std::fabs(box.y) > 1e9 ||
      box.width * box.height > kFlatMaxPixels)
    return false;
  // Straight into the context's own bitmap: no group or offset between.
  cairo_t* cr = ctx.CairoContext();
  cairo_surface_t* surface = ctx.CairoSurface();
  if (!cr || !ctx.IsBitmap() || cairo_get_group_target(cr) != surface) return false;
  const PixelFormat format = ctx.BitmapFormat();
  if (format == PixelFormat::kAlpha8) return false;
  double offsetX = 0, offsetY = 0, scaleX = 0, scaleY = 0;
  cairo_surface_get_device_offset(surface, &offsetX, &offsetY);
  cairo_surface_get_device_scale(surface, &scaleX, &scaleY);
  if (offsetX != 0 || offsetY != 0 || scaleX != 1 || scaleY != 1) return false;
  const IntRect frame{static_cast<int32_t>(box.x), static_cast<int32_t>(box.y), static_cast<int32_t>(box.width),
                      static_cast<int32_t>(box.height)};
  IntRect shown;
  if (!ClipPixelBox(ctx, shown)) return false;
  shown.Intersect(frame);
  if (shown.IsEmpty()) return false;
  // What decides the pixels, placed from the box's corner, and the target's
  // kind (an opaque target's fourth byte is not alpha).
  AffineTransform place = u;
  place.tx -= box.x;
  place.ty -= box.y;
  uint64_t digest = 14695981039346656037ull;
  if (!m_changed && m_flat.keyed && m_flat.keyPlace == place && m_flat.keyScale == scale &&
      m_flat.keyFormat == format) {
    // Nothing in the subtree changed since the last digest, under the same
    // placement: the same digest.
    digest = m_flat.keyDigest;
  } else {
    Mix(digest, format);
    bool stable = m_animations.empty();
    m_flat.keyed = false;
    if (!FlatDigest(place, Rect::Infinite(), Rect(0, 0, box.width, box.height), scale, s, digest, stable)) {
      // Something in it cannot be flattened: looked at again only now and then.
      DropFlat();
      m_flat.seen = false;
      m_flat.wait = kFlatMaxWait;
      return false;
    }
    if (stable) {
      ClearChanged();
      m_flat.keyed = true;
      m_flat.keyDigest = digest;
      m_flat.keyPlace = place;
      m_flat.keyScale = scale;
      m_flat.keyFormat = format;
    }
  }
  const IntRect want{shown.x - frame.x, shown.y - frame.y, shown.width, shown.height};
  if (!m_flat.seen || digest != m_flat.digest) {
    // Changed (or first seen): composited as usual, remembered in case it
    // comes again; the copy's memory is kept for the next one. A subtree
    // that changes at every look is looked at less.
    m_flat.valid = {};
    m_flat.shown = want;
    m_flat.seen = true;
    m_flat.digest = digest;
    if (++m_flat.misses >= 2) m_flat.wait = std::min(kFlatMaxWait, 2 * m_flat.misses);
    return false;
  }
  m_flat.misses = 0;
  if (m_flat.pixels && ContainsPixels(m_flat.valid, want)) {
    GraphicsContext::LayerTarget exact;
    if (!ctx.PaintsLayersExactly(exact)) return false;
    GraphicsContext* layers[] = {m_flat.pixels.get()};
    const IntPoint corners[] = {IntPoint{frame.x, frame.y}};
    ctx.DrawLayersInRects(&s.bounds, layers, corners, 1, exact);
    return true;
  }
  // The same again: composited as usual, then what shows of it is copied,
  // unless only part shows and that part is growing (a row coming into
  // sight): that is copied once it stops or shrinks, or when it grows over
  // a part copied before (a row at the edge moved back and forth).
  RenderDirect(ctx, scale, s, Pictures::kComposited);
  const bool whole = want.x == 0 && want.y == 0 && want.width == frame.width && want.height == frame.height;
  const bool shrinking = ContainsPixels(m_flat.shown, want);
  const bool overCopy = m_flat.pixels && !m_flat.valid.IsEmpty() && ContainsPixels(want, m_flat.valid);
  m_flat.shown = want;
  if (!whole && !shrinking && !overCopy) return true;
  if (m_flat.pixels && (m_flat.pixels->Width() != frame.width || m_flat.pixels->Height() != frame.height)) DropFlat();
  if (!m_flat.pixels) {
    const size_t bytes = static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) * 4;
    if (g_flatBytes + bytes > kFlatBudget) return true;
    m_flat.pixels = GraphicsContext::CreateBitmap(frame.width, frame.height, PixelFormat::kOpaqueBGRX,
                                                  ContextOrigin::kTopDown);
    if (!m_flat.pixels) return true;
    g_flatBytes += static_cast<size_t>(m_flat.pixels->BytesPerRow()) * m_flat.pixels->Height();
  }
  const uint8_t* from = ctx.BitmapData();
  uint8_t* to = m_flat.pixels->BitmapData();
  if (!from || !to) {
    DropFlat();
    return true;
  }
  const size_t fromStride = ctx.BytesPerRow(), toStride = m_flat.pixels->BytesPerRow();
  for (int32_t y = 0; y < want.height; ++y)
    std::memcpy(to + static_cast<size_t>(want.y + y) * toStride + static_cast<size_t>(want.x) * 4,
                from + static_cast<size_t>(shown.y + y) * fromStride + static_cast<size_t>(shown.x) * 4,
                static_cast<size_t>(want.width) * 4);
  cairo_surface_mark_dirty(m_flat.pixels->CairoSurface());
  m_flat.valid = want;
  return true;
}

// Where CompositeContent's picture goes within bounds b: the contents, else
// the backing (redrawn now, as the composite would); null when there is none.
Rect Layer::DrawnPicture(const Rect& b, double scale) {
  if (m_contents)
    return PlacePicture(m_placement, b, {m_contents->Width() / m_contentsScale, m_contents->Height() / m_contentsScale});
  Display(scale);
  return m_backing && !m_ink.IsEmpty() ? b : Rect::Null();
}

bool Layer::FlatDigest(const AffineTransform& t, Rect clip, const Rect& root, double scale, const LayerState& s,
                       uint64_t& hash, bool& stable) {
  const bool shadow = m_shadow.opacity > 0 && m_shadow.color.alpha > 0;
  if (typeid(*this) != typeid(Layer) || shadow || (s.opacity < 1 && !m_sublayers.empty())) return false;
  const Rect b = s.bounds;
  const Rect picture = DrawnPicture(b, scale);
  const bool background = s.background && s.background->alpha > 0;
  const bool border = m_border.width > 0 && m_border.color.alpha > 0;
  if (background || border || !picture.IsNull()) {
    const Rect area = picture.IsNull() ? b : b.Union(picture);
    const Rect paint = t.ApplyToRect(area).Intersection(clip);
    if (!paint.IsNull() && !paint.IsEmpty() &&
        (paint.x < root.x - 1e-6 || paint.y < root.y - 1e-6 || paint.MaxX() > root.MaxX() + 1e-6 ||
         paint.MaxY() > root.MaxY() + 1e-6))
      return false;
  }
  Mix(hash, m_serial);
  Mix(hash, t.a), Mix(hash, t.b), Mix(hash, t.c), Mix(hash, t.d), Mix(hash, t.tx), Mix(hash, t.ty);
  MixRect(hash, b);
  Mix(hash, s.opacity);
  Mix(hash, s.cornerRadius);
  Mix(hash, m_clips);
  if (background) Mix(hash, s.background->red), Mix(hash, s.background->green), Mix(hash, s.background->blue),
      Mix(hash, s.background->alpha);
  if (border) Mix(hash, m_border.width), Mix(hash, m_border.color.red), Mix(hash, m_border.color.green),
      Mix(hash, m_border.color.blue), Mix(hash, m_border.color.alpha);
  Mix(hash, m_contents.get());
  Mix(hash, m_contentsScale);
  Mix(hash, m_placement);
  Mix(hash, m_pictureVersion);
  Mix(hash, m_backing.get());
  if (!m_sublayers.empty()) {
    if (m_clips) clip = clip.Intersection(t.ApplyToRect(b));
    const AffineTransform base = b.x != 0 || b.y != 0 ? Snapped(t) : t;
    bool flat = true;
    ForEachInPaintingOrder([&](Layer* sub) {
      if (!flat) return;
      // An animation changes what shows (a hidden layer's, once shown) with
      // the clock rather than through Changed.
      if (!sub->m_animations.empty()) stable = false;
      if (sub->m_hidden) return;
      std::optional<LayerState> scratch;
      const LayerState& ss = sub->PresentationState(scratch);
      if (ss.opacity < 0.01) return;
      flat = sub->FlatDigest(AffineTransform::Concat(ToSuperlayer(ss), base), clip, root, scale, ss, hash, stable);
    });
    if (!flat) return false;
  }
  // The end of the sublayers, so that a tree of other shape hashes apart.
  Mix(hash, uint64_t{0x5f});
  return true;
}

uint64_t Layer::NewNotedFrame() {
  PLATFORM_MAIN_ONLY();
  return ++g_lastNotedFrame;
}

Layer::CullByNotes::CullByNotes(uint64_t frame) : m_was(g_cullFrame) {
  PLATFORM_MAIN_ONLY();
  g_cullFrame = frame;
}

Layer::CullByNotes::~CullByNotes() { g_cullFrame = m_was; }

void Layer::NoteFrame(const AffineTransform& toDevice, double scale, uint64_t frame, std::vector<DrawnLayer>& out,
                      const std::vector<DrawnLayer>* before, uint64_t beforeFrame) {
  PLATFORM_MAIN_ONLY();
  const LayerState s = PresentationState();
  if (m_hidden || s.opacity < 0.01) return;
  g_notingFrame = frame;
  g_notesBefore = before;
  g_notesBeforeFrame = before && beforeFrame < frame ? beforeFrame : 0;
  NoteSaved(toDevice, Rect::Infinite(), 1, scale, s, NoteScope{}, out);
  g_notingFrame = 0;
  g_notesBefore = nullptr;
  g_notesBeforeFrame = 0;
}

bool Layer::TakeNoted(const AffineTransform& ctm, const Rect& clip, double alpha, double scale, const LayerState& s,
                      const NoteScope& scope, std::vector<DrawnLayer>& out, IntRect& reach) {
  NotedSubtree& n = m_notedSubtree;
  // Noted in the frame before, with nothing in the subtree changed since
  // that noting began.
  if (n.frame == 0 || n.frame != g_notesBeforeFrame || m_changedIn >= n.frame || scope.group) return false;
  if (n.scale != scale || n.alpha != alpha || n.container != scope.container || n.exact != scope.exact ||
      !(n.scopeClip == scope.clip))
    return false;
  // Placed alike relative to the content of the scroll container around:
  // the entries are the same but for their boxes, moved with the content.
  if (ctm.a != n.place.a || ctm.b != n.place.b || ctm.c != n.place.c || ctm.d != n.place.d ||
      ctm.tx - scope.shift.x != n.place.tx || ctm.ty - scope.shift.y != n.place.ty)
    return false;
  const double dx = scope.shift.x - n.shift.x, dy = scope.shift.y - n.shift.y;
  if (!(std::fabs(dx) < 1e8) || !(std::fabs(dy) < 1e8) || dx != std::trunc(dx) || dy != std::trunc(dy)) return false;
  const auto mx = static_cast<int32_t>(dx), my = static_cast<int32_t>(dy);
  // Clipped by nothing from outside now either, as then: no box is cut.
  const Rect extent = n.extent.Offset(dx, dy);
  if (!n.inside || !Within(extent, clip)) return false;
  // The box the subtree was noted in then (set with the notes).
  IntRect moved = m_notedReach;
  moved.x += mx, moved.y += my;
  const std::vector<DrawnLayer>& before = *g_notesBefore;
  if (size_t{n.at} + n.count > before.size()) return false;
  const size_t at = out.size();
  for (uint32_t i = 0; i < n.count; ++i) {
    DrawnLayer drawn = before[n.at + i];
    if (!drawn.box.IsEmpty()) drawn.box.x += mx, drawn.box.y += my;
    out.push_back(drawn);
  }
  n.frame = g_notingFrame;
  n.at = static_cast<uint32_t>(at);
  n.shift = scope.shift;
  n.extent = extent;
  reach = moved;
  // The composite culls this layer's sublayers by measuring them: their
  // own notes are of an earlier frame.
  m_notedReach = moved;
  m_notedBase = s.bounds.x != 0 || s.bounds.y != 0 ? Snapped(ctm) : ctm;
  m_notedFrame = g_notingFrame;
  return true;
}

namespace {

// The device pixels a scroll container's content shows in: its bounds
// placed by ctm within the clip box; and the content's shift: from the
// bounds' corner to where base places the sublayers. False when the box is
// not on whole pixels, or either is out of reach of the device's integers.
bool ScrollBox(const AffineTransform& ctm, const AffineTransform& base, const Rect& b, const Rect& clip, IntRect& box,
               IntPoint& shift) {
  if (ctm.b != 0 || ctm.c != 0 || !(ctm.a > 0) || !(ctm.d > 0)) return false;
  Rect shown = ctm.ApplyToRect(b);
  if (!WholePixels(shown)) return false;
  const double dx = std::nearbyint(base.tx - shown.x), dy = std::nearbyint(base.ty - shown.y);
  shown = shown.Intersection(clip);
  if (shown.IsNull() || shown.IsEmpty() || !WholePixels(shown) || std::fabs(shown.x) > 1e9 ||
      std::fabs(shown.y) > 1e9 || shown.width > 1e9 || shown.height > 1e9 || !(std::fabs(dx) < 1e9) ||
      !(std::fabs(dy) < 1e9))
    return false;
  box = IntRect{static_cast<int32_t>(shown.x), static_cast<int32_t>(shown.y), static_cast<int32_t>(shown.width),
                static_cast<int32_t>(shown.height)};
  shift = IntPoint{static_cast<int32_t>(dx), static_cast<int32_t>(dy)};
  return true;
}

}  // namespace

IntRect Layer::NoteSaved(const AffineTransform& ctm, const Rect& clip, double alpha, double scale, const LayerState& s,
                         const NoteScope& scope, std::vector<DrawnLayer>& out) {
  IntRect taken;
  if (g_notesBeforeFrame != 0 && TakeNoted(ctm, clip, alpha, scale, s, scope, out, taken)) return taken;
  const Rect b = s.bounds;
  const bool shadow = m_shadow.opacity > 0 && m_shadow.color.alpha > 0;
  const bool group = shadow || (s.opacity < 1 && !m_sublayers.empty());
  alpha *= s.opacity;
  NoteShown(ctm, clip, b, scale);
  const Rect picture = DrawnPicture(b, scale);
  const bool background = s.background && s.background->alpha > 0;
  const bool border = m_border.width > 0 && m_border.color.alpha > 0;
  // A subclass compositing its own picture shows it within the bounds.
  const bool own = m_pictureVersion != 0 || !picture.IsNull();
  // The placement relative to the content of the scroll container around.
  AffineTransform place = ctm;
  place.tx -= scope.shift.x;
  place.ty -= scope.shift.y;
  // Where the sublayers are placed: on whole pixels under a bounds origin.
  const AffineTransform base = b.x != 0 || b.y != 0 ? Snapped(ctm) : ctm;
  IntRect shown;
  IntPoint shift;
  const bool scrolls = m_clips && !m_sublayers.empty() && !group && !scope.group && scope.exact && alpha >= 1 &&
                       background && s.background->alpha >= 1 && s.cornerRadius == 0 && !border &&
                       picture.IsNull() && typeid(*this) == typeid(Layer) &&
                       ScrollBox(ctm, base, b, clip, shown, shift);
  Digest d;
  d.Add(m_serial);
  d.Add(scope.container);
  if (scrolls) {
    // Where its bounds land (whole pixels, rounded off the bounds origin's
    // float error), not what of the content they show.
    Rect fixed = place.ApplyToRect(b);
    WholePixels(fixed);
    d.Add(fixed);
    d.Add(place.a);
    d.Add(place.d);
    d.Add(b.width);
    d.Add(b.height);
  } else {
    d.Add(place);
    d.Add(b);
  }
  d.Add(scope.clip);
  d.Add(alpha);
  d.Add(s.cornerRadius);
  d.Add(m_clips);
  if (background) d.Add(*s.background);
  if (border) {
    d.Add(m_border.width);
    d.Add(m_border.color);
  }
  if (shadow) {
    d.Add(m_shadow.color);
    d.Add(m_shadow.opacity);
    d.Add(m_shadow.offset.width);
    d.Add(m_shadow.offset.height);
    d.Add(m_shadow.radius);
  }
  d.Add(m_contents.get());
  d.Add(m_contentsScale);
  d.Add(m_placement);
  d.Add(m_pictureVersion);
  d.Add(m_backing.get());

  std::vector<DrawnLayer> inner;
  std::vector<DrawnLayer>& subs = group ? inner : out;
  const size_t at = out.size();
  IntRect reach;
  // Whether the subtree can be taken whole next frame, and the device box
  // of all it would paint if nothing above it clipped.
  bool takeable = !group && !scope.group && !scrolls && m_animations.empty() && typeid(*this) == typeid(Layer);
  Rect extent = Rect::Null();
  // The device pixels the layer's own painting may reach.
  auto ownBox = [&] {
    const Rect area = ctm.ApplyToRect(picture.IsNull() ? b : b.Union(picture));
    if (takeable) extent = area;
    return DevicePixels(area.Intersection(clip));
  };
  if (!group && (background || border || own)) {
    DrawnLayer drawn;
    drawn.serial = m_serial;
    drawn.box = scrolls ? shown : ownBox();
    drawn.digest = d.Value();
    drawn.shift = shift;
    drawn.scrolls = scrolls;
    drawn.over = border;
    out.push_back(drawn);
    reach = drawn.box;
  } else if (!group) {
    // A layer painting nothing now is still composited where it lies: a
    // subclass may paint there as it goes (tiles), or ask for what it will.
    reach = ownBox();
  }
  if (!m_sublayers.empty()) {
    // The bounds where this layer clips: they bound what the sublayers
    // paint, whatever the clip from above.
    const Rect ownClip = m_clips ? ctm.ApplyToRect(b) : Rect::Infinite();
    const Rect inside = m_clips ? clip.Intersection(ownClip) : clip;
    NoteScope within = scope;
    within.group = scope.group || group;
    if (scrolls) {
      within.container = m_serial;
      within.shift.x += shift.x;
      within.shift.y += shift.y;
      within.clip = Rect::Infinite();
    } else if (m_clips) {
      within.clip = scope.clip.Intersection(place.ApplyToRect(b));
      within.exact = scope.exact && s.cornerRadius == 0 && ctm.b == 0 && ctm.c == 0;
    }
    ForEachInPaintingOrder([&](Layer* sub) {
      // A sublayer passed over now may show later by its animation alone.
      if (!sub->m_animations.empty()) takeable = false;
      if (sub->m_hidden) return;
      const LayerState ss = sub->PresentationState();
      if (ss.opacity < 0.01) return;
      reach.Unite(
          sub->NoteSaved(AffineTransform::Concat(ToSuperlayer(ss), base), inside, alpha, scale, ss, within, subs));
      if (!takeable) return;
      const NotedSubtree& noted = sub->m_notedSubtree;
      if (noted.frame != g_notingFrame) {
        takeable = false;
        return;
      }
      const Rect shown = noted.extent.Intersection(ownClip);
      if (!shown.IsNull() && !shown.IsEmpty()) extent = extent.IsNull() ? shown : extent.Union(shown);
    });
    if (scrolls) out[at].end = static_cast<uint32_t>(out.size());
  }
  if (group) {
    // The group paints as one: whatever changes inside repaints all of it.
    for (const DrawnLayer& drawn : inner) {
      d.Add(drawn.serial);
      d.Add(drawn.digest);
      d.Add(drawn.box.x - scope.shift.x), d.Add(drawn.box.y - scope.shift.y);
      d.Add(drawn.box.width), d.Add(drawn.box.height);
    }
    DrawnLayer drawn;
    drawn.serial = m_serial;
    drawn.box = DevicePixels(ctm.ApplyToRect(Extent(s)).Intersection(clip));
    drawn.digest = d.Value();
    drawn.blurred = shadow;
    out.push_back(drawn);
    reach = drawn.box;
  }
  m_notedReach = reach;
  m_notedBase = base;
  m_notedFrame = g_notingFrame;
  NotedSubtree& noted = m_notedSubtree;
  takeable = takeable && out.size() - at <= UINT32_MAX;
  noted.frame = takeable ? g_notingFrame : 0;
  if (takeable) {
    // Taken whole next frame only where the clip from above cut no box
    // (its boxes are then those of what paints, clipped by nothing).
    noted.extent = extent;
    noted.inside = !extent.IsNull() && !extent.IsEmpty() && Within(extent, clip);
    noted.at = static_cast<uint32_t>(at);
    noted.count = static_cast<uint32_t>(out.size() - at);
    noted.place = ctm;
    noted.place.tx -= scope.shift.x;
    noted.place.ty -= scope.shift.y;
    noted.shift = scope.shift;
    noted.alpha = alpha;
    noted.scale = scale;
    noted.container = scope.container;
    noted.scopeClip = scope.clip;
    noted.exact = scope.exact;
  }
  return reach;
}

void Layer::AddSublayer(const std::shared_ptr<Layer>& layer) { InsertSublayer(layer, m_sublayers.size()); }

void Layer::InsertSublayer(const std::shared_ptr<Layer>& layer, size_t index) {
  PLATFORM_MAIN_ONLY();
  if (!layer || layer.get() == this) return;
  std::shared_ptr<Layer> keep = layer;
  if (keep->Superlayer().get() == this) {
    auto it = std::find(m_sublayers.begin(), m_sublayers.end(), keep);
    size_t at = static_cast<size_t>(it - m_sublayers.begin());
    m_sublayers.erase(it);
    if (index > at) --index;
  } else {
    keep->RemoveFromSuperlayer();
  }
  index = std::min(index, m_sublayers.size());
  m_sublayers.insert(m_sublayers.begin() + static_cast<std::ptrdiff_t>(index), keep);
  keep->m_superlayer = WeakSelf<Layer>();
  Changed();
}

void Layer::InsertSublayerAbove(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling) {
  auto it = std::find(m_sublayers.begin(), m_sublayers.end(), sibling);
  size_t index = it == m_sublayers.end() ? m_sublayers.size() : static_cast<size_t>(it - m_sublayers.begin()) + 1;
  InsertSublayer(layer, index);
}

void Layer::InsertSublayerBelow(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling) {
  auto it = std::find(m_sublayers.begin(), m_sublayers.end(), sibling);
  size_t index = it == m_sublayers.end() ? 0 : static_cast<size_t>(it - m_sublayers.begin());
  InsertSublayer(layer, index);
}

void Layer::RemoveFromSuperlayer() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<Layer> super = m_superlayer.Lock();
  m_superlayer.Reset();
  if (!super) return;
  std::shared_ptr<Layer> keep = Self<Layer>();  // the erase may drop the last reference
  auto& subs = super->m_sublayers;
  subs.erase(std::remove(subs.begin(), subs.end(), keep), subs.end());
  super->Changed();
}

namespace {
uint64_t g_animationOrder = 0;
}

bool Layer::AddAnimation(std::shared_ptr<Animation> animation, std::string key) {
  PLATFORM_MAIN_ONLY();
  if (!animation) return false;
  std::optional<AnimPath> path = ParseAnimPath(animation->path);
  if (!path) return false;
  if (key.empty()) key = "animation-" + std::to_string(g_animationOrder + 1);
  for (size_t i = 0; i < m_animations.size(); ++i)
    if (m_animations[i].key == key) {
      RemoveRunning(i);
      break;
    }
  animation->Resolve(ModelValue(*path));
  m_animations.push_back(Running{key, std::move(animation), *path, AnimationNow(), ++g_animationOrder, false});
  Changed();
  AnimationDriver::Shared()->Track(Self<Layer>());
  return true;
}

std::shared_ptr<Animation> Layer::AnimationForKey(const std::string& key) const {
  for (const auto& r : m_animations)
    if (r.key == key) return r.animation;
  return nullptr;
}

std::vector<std::string> Layer::AnimationKeys() const {
  std::vector<std::string> keys;
  for (const auto& r : m_animations) keys.push_back(r.key);
  return keys;
}

void Layer::RemoveAnimation(const std::string& key) {
  PLATFORM_MAIN_ONLY();
  for (size_t i = 0; i < m_animations.size(); ++i)
    if (m_animations[i].key == key) {
      RemoveRunning(i);
      return;
    }
}

void Layer::RemoveAllAnimations() {
  PLATFORM_MAIN_ONLY();
  while (!m_animations.empty()) RemoveRunning(0);
}

void Layer::RemoveRunning(size_t index) {
  Running r = std::move(m_animations[index]);
  m_animations.erase(m_animations.begin() + static_cast<std::ptrdiff_t>(index));
  Changed();
  if (!r.done && r.animation->onStop) {
    RunLoop::Main().Post([stop = r.animation->onStop] { stop(false); });
  }
}

bool Layer::IsAnimating() const {
  for (const auto& r : m_animations)
    if (!r.done) return true;
  return false;
}

AnimValue Layer::ModelValue(AnimPath path) const {
  switch (path) {
    case AnimPath::kOpacity: return m_model.opacity;
    case AnimPath::kPosition: return m_model.position;
    case AnimPath::kBounds: return m_model.bounds;
    case AnimPath::kTransform: return m_model.transform;
    case AnimPath::kRotation: return 0.0;
    case AnimPath::kScale: return 1.0;
    case AnimPath::kBackground: return m_model.background.value_or(Color::Clear());
    case AnimPath::kCornerRadius: return m_model.cornerRadius;
  }
  return 0.0;
}

const LayerState& Layer::PresentationState(std::optional<LayerState>& scratch) const {
  if (m_animations.empty()) return m_model;
  return scratch.emplace(PresentationState());
}

LayerState Layer::PresentationState() const {
  if (m_animations.empty()) return m_model;
  LayerState s = m_model;
  double now = AnimationNow();
  for (const auto& r : m_animations) {
    const Animation& a = *r.animation;
    double local = r.done ? a.TotalDuration() : now - r.start;
    AnimValue v = a.ValueAt(a.Progress(local));
    auto number = [&] { return std::holds_alternative<double>(v) ? std::get<double>(v) : 0.0; };
    switch (r.path) {
      case AnimPath::kOpacity: s.opacity = std::clamp(number(), 0.0, 1.0); break;
      case AnimPath::kPosition:
        if (auto* p = std::get_if<Point>(&v)) s.position = *p;
        break;
      case AnimPath::kBounds:
        if (auto* b = std::get_if<Rect>(&v)) s.bounds = *b;
        break;
      case AnimPath::kTransform:
        if (auto* m = std::get_if<Matrix4>(&v)) s.transform = *m;
        break;
      case AnimPath::kRotation: s.transform = s.transform.Rotated(number()); break;
      case AnimPath::kScale: s.transform = s.transform.Scaled(number(), number()); break;
      case AnimPath::kBackground:
        if (auto* c = std::get_if<Color>(&v)) s.background = *c;
        break;
      case AnimPath::kCornerRadius: s.cornerRadius = std::max(0.0, number()); break;
    }
  }
  return s;
}

bool Layer::Sweep(double now, std::vector<std::pair<uint64_t, std::function<void()>>>& completions) {
  bool moving = false;
  // What the presentation shows moves with the clock.
  if (!m_animations.empty()) Changed();
  for (size_t i = 0; i < m_animations.size();) {
    Running& r = m_animations[i];
    if (!r.done && r.animation->IsFinishedAt(now - r.start)) {
      r.done = true;
      if (r.animation->onStop) completions.emplace_back(r.order, [stop = r.animation->onStop] { stop(true); });
      if (!r.animation->keepsEndState) {
        m_animations.erase(m_animations.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    if (!r.done) moving = true;
    ++i;
  }
  return moving;
}

void Layer::WillDestroy() {
  DropFlat();
  for (auto& r : m_animations)
    if (!r.done && r.animation->onStop) RunLoop::Main().Post([stop = r.animation->onStop] { stop(false); });
  m_animations.clear();
}

}  // namespace platform::ui
