#include "platform/ui/FrameCompositor.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

bool Overlaps(const IntRect& a, const IntRect& b) {
  IntRect both;
  both.Intersect(a, b);
  return !both.IsEmpty();
}

IntRect Join(const IntRect& a, const IntRect& b) {
  const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int64_t x1 = std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 = std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  return IntRect{x0, y0, static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)};
}

}  // namespace

void FrameCompositor::AddDamage(std::vector<IntRect>& rects, IntRect r, const IntRect& bounds) {
  r.Intersect(bounds);
  if (r.IsEmpty()) return;
  // Overlapping rectangles become one, until nothing overlaps.
  for (bool joined = true; joined;) {
    joined = false;
    for (auto it = rects.begin(); it != rects.end(); ++it) {
      if (!Overlaps(*it, r)) continue;
      r = Join(*it, r);
      rects.erase(it);
      joined = true;
      break;
    }
  }
  rects.push_back(r);
}

std::vector<IntRect> FrameCompositor::Damage(const Record& before, const Record& after, const IntRect& bounds) {
  std::vector<IntRect> rects;
  auto add = [&](const IntRect& r) { AddDamage(rects, r, bounds); };
  for (const auto& [serial, drawn] : after) {
    auto old = before.find(serial);
    if (old != before.end() && old->second.digest == drawn.digest && old->second.box == drawn.box) continue;
    add(drawn.box);
    if (old != before.end()) add(old->second.box);
  }
  for (const auto& [serial, drawn] : before)
    if (!after.count(serial)) add(drawn.box);
  if (rects.size() > kMaxRects) {
    IntRect box = rects.front();
    for (const IntRect& r : rects) box = Join(box, r);
    rects.assign(1, box);
  }
  std::sort(rects.begin(), rects.end(), [](const IntRect& l, const IntRect& r) {
    return l.y != r.y ? l.y < r.y : l.x < r.x;
  });
  return rects;
}

void FrameCompositor::Reset() {
  PLATFORM_MAIN_ONLY();
  m_picture = nullptr;
  m_image = nullptr;
  m_last.clear();
  m_order.clear();
}

FrameCompositor::Frame FrameCompositor::RenderScreen(Compositor::Options options) {
  PLATFORM_MAIN_ONLY();
  const DeviceProfile profile = CurrentDeviceProfile();
  const double scale = options.scale > 0 ? options.scale : profile.screenScale;
  const Size size{profile.displayWidth, profile.displayHeight};
  if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return {};
  const int w = static_cast<int>(std::ceil(size.width * scale - 1e-9));
  const int h = static_cast<int>(std::ceil(size.height * scale - 1e-9));
  bool whole = false;
  if (!m_picture || m_picture->Width() != w || m_picture->Height() != h || m_scale != scale ||
      m_opaque != options.opaque) {
    m_picture = DrawingContext::MakeFlipped(w, h, scale, options.opaque);
    m_image = m_picture ? Image::AdoptSurface(cairo_surface_reference(m_picture->CairoSurface())) : nullptr;
    if (!m_picture || !m_image) {
      Reset();
      return {};
    }
    m_scale = scale;
    m_opaque = options.opaque;
    whole = true;
  }
  // Holds the windows while they draw.
  std::vector<std::shared_ptr<Window>> windows = Application::Shared()->Windows();
  for (const auto& window : windows) window->LayoutNow();

  // What this frame draws, in painting order.
  GraphicsContext& ctx = *m_picture;
  const AffineTransform toDevice = ctx.GetUserSpaceToDeviceSpaceTransform();
  std::vector<DrawnLayer> drawn;
  for (const auto& window : windows) {
    const std::shared_ptr<Layer> layer = window->Layer();
    layer->NoteFrame(AffineTransform::Concat(layer->ToSuperlayer(layer->PresentationState()), toDevice), scale, drawn);
  }
  Record record;
  record.reserve(drawn.size());
  std::vector<uint64_t> order;
  order.reserve(drawn.size());
  for (const DrawnLayer& d : drawn) {
    record[d.serial] = Drawn{d.box, d.digest};
    order.push_back(d.serial);
  }
  const IntRect bounds{0, 0, w, h};
  std::vector<IntRect> damage;
  if (whole) {
    damage.push_back(bounds);
  } else {
    damage = Damage(m_last, record, bounds);
    // Layers painted in both frames whose order changed: everything between
    // the first and the last place the two orders differ (those before and
    // after keep their order with every other layer).
    std::vector<uint64_t> before, after;
    for (uint64_t serial : m_order)
      if (record.count(serial)) before.push_back(serial);
    for (uint64_t serial : order)
      if (m_last.count(serial)) after.push_back(serial);
    size_t first = 0, last = after.size();
    while (first < last && before[first] == after[first]) ++first;
    while (last > first && before[last - 1] == after[last - 1]) --last;
    for (size_t i = first; i < last; ++i) {
      AddDamage(damage, record[after[i]].box, bounds);
      AddDamage(damage, m_last[after[i]].box, bounds);
    }
  }
  m_last = std::move(record);
  m_order = std::move(order);
  // A shadow is blurred from all of its group: a group the damage cuts
  // through is painted whole.
  for (bool grown = !whole; grown;) {
    grown = false;
    for (const DrawnLayer& d : drawn) {
      if (!d.blurred) continue;
      IntRect inside = d.box;
      inside.Intersect(bounds);
      if (inside.IsEmpty()) continue;
      const bool cut = std::any_of(damage.begin(), damage.end(), [&](const IntRect& r) {
        IntRect both;
        both.Intersect(r, inside);
        return !both.IsEmpty() && both != inside;
      });
      if (!cut) continue;
      AddDamage(damage, inside, bounds);
      grown = true;
    }
  }
  if (damage.size() > kMaxRects) {
    IntRect box = damage.front();
    for (const IntRect& r : damage) box = Join(box, r);
    damage.assign(1, box);
  }

  for (const IntRect& r : damage) {
    // Device pixels in user space: the picture's transform is a scale (and
    // a flip of its base), so the edges stay whole pixels.
    const Rect area(r.x / scale, r.y / scale, r.width / scale, r.height / scale);
    ctx.SaveGState();
    ctx.ClipToRect(area);
    ctx.ClearRect(area);
    for (const auto& window : windows) {
      ctx.SaveGState();
      ctx.ConcatCTM(window->Layer()->ToSuperlayer(window->Layer()->PresentationState()));
      window->RenderInto(ctx);
      ctx.RestoreGState();
    }
    ctx.RestoreGState();
  }
  ctx.Flush();
  return Frame{m_image, std::move(damage)};
}

}  // namespace platform::ui
