#include "platform/ui/Layer.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Clock.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AnimationDriver.h"
#include "platform/ui/DrawingContext.h"

namespace platform::ui {

double AnimationNow() { return static_cast<double>(Clock::NowMicros()) / 1e6; }

std::shared_ptr<Layer> Layer::Create() {
  PLATFORM_MAIN_ONLY();
  return Make<Layer>();
}

void Layer::SetPosition(Point p) { m_model.position = p; }

void Layer::SetBounds(const Rect& r) {
  Rect s = r.IsNull() ? Rect() : r.Standardized();
  bool resized = s.GetSize() != m_model.bounds.GetSize();
  m_model.bounds = s;
  if (resized && m_backing) Invalidate();
}

void Layer::SetAnchor(Point a) { m_model.anchor = a; }
void Layer::SetTransform(const Matrix4& t) { m_model.transform = t; }
void Layer::SetOpacity(double opacity) { m_model.opacity = std::clamp(opacity, 0.0, 1.0); }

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
}

void Layer::SetDrawer(Weak<LayerDrawer> drawer) {
  m_drawer = std::move(drawer);
  Invalidate();
}

void Layer::Invalidate() { m_dirty = Rect::Infinite(); }

void Layer::Invalidate(const Rect& r) {
  if (r.IsNull() || r.IsEmpty()) return;
  m_dirty = m_dirty.IsNull() ? r.Standardized() : m_dirty.Union(r);
}

void Layer::Display(double scale) {
  PLATFORM_MAIN_ONLY();
  const Rect b = m_model.bounds;
  if (b.IsEmpty() || !(scale > 0)) {
    m_backing = nullptr;
    return;
  }
  int w = static_cast<int>(std::ceil(b.width * scale - 1e-9));
  int h = static_cast<int>(std::ceil(b.height * scale - 1e-9));
  bool fits = m_backing && m_backingScale == scale && m_backing->Width() == w && m_backing->Height() == h;
  if (m_dirty.IsNull() && (!m_backing || fits)) return;
  if (!fits) {
    m_backing = DrawingContext::MakeFlipped(w, h, scale, false);
    m_backingScale = scale;
    m_dirty = Rect::Infinite();
    if (!m_backing) return;
  }
  Rect dirty = m_dirty.Intersection(b);
  m_dirty = Rect::Null();
  if (dirty.IsNull() || dirty.IsEmpty()) return;
  GraphicsContext& ctx = *m_backing;
  ctx.SaveGState();
  ctx.TranslateCTM(-b.x, -b.y);
  ctx.ClipToRect(dirty);
  ctx.ClearRect(dirty);
  m_drewSomething = true;
  DrawContent(ctx, dirty);
  ctx.RestoreGState();
  if (!m_drewSomething) m_backing = nullptr;
}

void Layer::DrawContent(GraphicsContext& ctx, const Rect& dirty) {
  std::shared_ptr<LayerDrawer> drawer = m_drawer.Lock();
  m_drewSomething = drawer && drawer->DrawLayer(*this, ctx, dirty);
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

// Moves ctx's origin by less than a device pixel onto the nearest whole
// pixel when ctx maps user space to device pixels without rotation or skew.
// A scrolled layer's sublayers go through this: a scroll offset rarely falls
// on the pixel grid, and off it every backing below would be resampled
// (blurred, and several times slower to composite) rather than copied.
void SnapToDevicePixels(GraphicsContext& ctx) {
  AffineTransform d = ctx.GetUserSpaceToDeviceSpaceTransform();
  if (d.b != 0 || d.c != 0 || d.a == 0 || d.d == 0) return;
  double dx = std::nearbyint(d.tx) - d.tx, dy = std::nearbyint(d.ty) - d.ty;
  if (dx != 0 || dy != 0) ctx.TranslateCTM(dx / d.a, dy / d.d);
}

}  // namespace

void Layer::RenderInto(GraphicsContext& ctx) { RenderTree(ctx, DeviceScale(ctx), Pictures::kComposited); }

void Layer::PrintInto(GraphicsContext& ctx) { RenderTree(ctx, DeviceScale(ctx), Pictures::kDrawnDirectly); }

Rect Layer::Extent(const LayerState& s) const {
  Rect extent = s.bounds;
  if (!m_clips) {
    for (const auto& sub : m_sublayers) {
      if (sub->m_hidden) continue;
      LayerState ss = sub->PresentationState();
      extent = extent.Union(ToSuperlayer(ss).ApplyToRect(sub->Extent(ss)));
    }
  }
  if (m_shadow.opacity > 0 && m_shadow.color.alpha > 0) {
    // Three standard deviations of the blur (radius / 2) and a pixel.
    double reach = 1.5 * m_shadow.radius + 1;
    extent = extent.Union(extent.Offset(m_shadow.offset.width, m_shadow.offset.height).Inset(-reach, -reach));
  }
  return extent;
}

void Layer::CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) {
  if (m_contents) {
    Size natural{m_contents->Width() / m_contentsScale, m_contents->Height() / m_contentsScale};
    DrawImageUpright(ctx, PlacePicture(m_placement, bounds, natural), *m_contents);
  } else {
    Display(scale);
    if (m_backing) DrawLayerUpright(ctx, m_model.bounds, *m_backing);
  }
}

void Layer::RenderTree(GraphicsContext& ctx, double scale, Pictures pictures) {
  const LayerState s = PresentationState();
  if (m_hidden || s.opacity < 0.01) return;
  ctx.SaveGState();
  RenderSaved(ctx, scale, s, pictures);
  ctx.RestoreGState();
}

void Layer::RenderSaved(GraphicsContext& ctx, double scale, const LayerState& s, Pictures pictures) {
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

  if (s.background && s.background->alpha > 0) {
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
    std::vector<Layer*> order;
    order.reserve(m_sublayers.size());
    for (const auto& sub : m_sublayers) order.push_back(sub.get());
    auto lower = [](const Layer* x, const Layer* y) { return x->m_zPosition < y->m_zPosition; };
    // Sublayers are mostly in z order already (all at 0, say).
    if (!std::is_sorted(order.begin(), order.end(), lower)) std::stable_sort(order.begin(), order.end(), lower);
    ctx.SaveGState();
    if (pictures == Pictures::kComposited && (b.x != 0 || b.y != 0)) SnapToDevicePixels(ctx);
    for (Layer* sub : order) {
      if (sub->m_hidden) continue;
      const LayerState ss = sub->PresentationState();
      if (ss.opacity < 0.01) continue;
      // One saved state serves the placement and the sublayer's own drawing.
      ctx.SaveGState();
      ctx.ConcatCTM(ToSuperlayer(ss));
      sub->RenderSaved(ctx, scale, ss, pictures);
      ctx.RestoreGState();
    }
    ctx.RestoreGState();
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
  for (auto& r : m_animations)
    if (!r.done && r.animation->onStop) RunLoop::Main().Post([stop = r.animation->onStop] { stop(false); });
  m_animations.clear();
}

}  // namespace platform::ui
