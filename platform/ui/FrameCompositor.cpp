#include "platform/ui/FrameCompositor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"

namespace platform::ui {

// The store's rows: one block of memory mapped three times one after the
// other, so that a store row r reads and writes the same bytes as rows r - S
// and r + S, and a window of up to S rows starting anywhere in the store is
// one block; or, where that mapping cannot be made, one plain block (no
// window but the first). Zeroed when made. Shared by every view surface
// showing it; any thread may release it, nothing else.
class FrameCompositor::Rows {
 public:
  static std::shared_ptr<Rows> Create(size_t stride, int32_t rows) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || stride == 0 || rows <= 0) return nullptr;
    // Whole pages: a row count whose bytes fill them.
    const size_t step = static_cast<size_t>(page) / std::gcd(stride, static_cast<size_t>(page));
    const size_t count = (static_cast<size_t>(rows) + step - 1) / step * step;
    if (count > static_cast<size_t>(INT32_MAX) || stride > SIZE_MAX / 3 / count) return nullptr;
    const size_t bytes = count * stride;
    auto made = std::shared_ptr<Rows>(new Rows);
    made->m_stride = stride;
    made->m_rows = static_cast<int32_t>(count);
    const int fd = memfd_create("frame-rows", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
      void* span = mmap(nullptr, 3 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (span != MAP_FAILED) {
        bool mapped = true;
        for (size_t i = 0; i < 3 && mapped; ++i) {
          void* at = static_cast<uint8_t*>(span) + i * bytes;
          mapped = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == at;
        }
        if (mapped) {
          made->m_span = span;
          made->m_spanBytes = 3 * bytes;
          made->m_base = static_cast<uint8_t*>(span) + bytes;
          made->m_mirrored = true;
        } else {
          munmap(span, 3 * bytes);
        }
      }
    }
    if (fd >= 0) close(fd);
    if (!made->m_base) {
      void* plain = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (plain == MAP_FAILED) return nullptr;
      made->m_span = plain;
      made->m_spanBytes = bytes;
      made->m_base = static_cast<uint8_t*>(plain);
    }
    return made;
  }
  ~Rows() {
    if (m_span) munmap(m_span, m_spanBytes);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Row r: from -S to 2S when mirrored, else from 0 to S.
  uint8_t* Row(int64_t r) const { return m_base + r * static_cast<int64_t>(m_stride); }
  int32_t Count() const { return m_rows; }
  bool Mirrored() const { return m_mirrored; }

 private:
  Rows() = default;
  void* m_span = nullptr;
  size_t m_spanBytes = 0;
  uint8_t* m_base = nullptr;
  size_t m_stride = 0;
  int32_t m_rows = 0;
  bool m_mirrored = false;
};

namespace {

bool Overlaps(const IntRect& a, const IntRect& b) {
  IntRect both;
  both.Intersect(a, b);
  return !both.IsEmpty();
}

// Where a box of the last frame is once a move carried its pixels.
IntRect Carried(IntRect r, const IntPoint& delta, const IntRect& area) {
  r.x += delta.x;
  r.y += delta.y;
  r.Intersect(area);
  return r;
}

// More than FrameCompositor::kMaxRects rectangles become their bounding box.
void JoinMany(std::vector<IntRect>& rects) {
  if (rects.size() <= FrameCompositor::kMaxRects) return;
  IntRect box = rects.front();
  for (const IntRect& r : rects) box.Unite(r);
  rects.assign(1, box);
}

}  // namespace

void FrameCompositor::Notes::Match(const Notes& before) {
  was.assign(layers.size(), kNone);
  // Both by serial: one walk along the two.
  auto it = before.at.begin();
  for (const auto& [serial, index] : at) {
    while (it != before.at.end() && it->first < serial) ++it;
    if (it != before.at.end() && it->first == serial) was[index] = it->second;
  }
}

void FrameCompositor::AddDamage(std::vector<IntRect>& rects, IntRect r, const IntRect& bounds) {
  r.Intersect(bounds);
  if (r.IsEmpty()) return;
  // Overlapping rectangles become one, until nothing overlaps.
  for (bool joined = true; joined;) {
    joined = false;
    for (auto it = rects.begin(); it != rects.end(); ++it) {
      if (!Overlaps(*it, r)) continue;
      r.Unite(*it);
      rects.erase(it);
      joined = true;
      break;
    }
  }
  rects.push_back(r);
}

std::vector<FrameCompositor::Move> FrameCompositor::Moves(const Notes& before, const Notes& after,
                                                          const IntRect& bounds) {
  std::vector<Move> moves;
  // The containers whose content moved, and whether each may be moved.
  std::vector<std::pair<Move, bool>> moved;
  for (uint32_t j = 0; j < after.layers.size(); ++j) {
    const DrawnLayer& now = after.layers[j];
    if (!now.scrolls) continue;
    const uint32_t k = after.was[j];
    if (k == Notes::kNone) continue;
    const DrawnLayer& was = before.layers[k];
    if (!was.scrolls || was.shift == now.shift) continue;
    Move move{now.box, IntPoint{now.shift.x - was.shift.x, now.shift.y - was.shift.y}, k, j};
    move.area.Intersect(bounds);
    const bool alike = was.digest == now.digest && was.box == now.box && !move.area.IsEmpty() &&
                       std::abs(int64_t{move.delta.x}) < move.area.width &&
                       std::abs(int64_t{move.delta.y}) < move.area.height;
    moved.push_back({move, alike});
  }
  // Content moving inside content moving is composited again: the two
  // moves do not add up within the inner box.
  for (size_t i = 0; i < moved.size(); ++i)
    for (size_t k = i + 1; k < moved.size() && moved[k].first.after < after.layers[moved[i].first.after].end; ++k)
      moved[i].second = moved[k].second = false;
  for (const auto& [move, alike] : moved)
    if (alike) moves.push_back(move);
  return moves;
}

std::vector<IntRect> FrameCompositor::Damage(const Notes& before, const Notes& after, const std::vector<Move>& moves,
                                             const IntRect& bounds) {
  std::vector<IntRect> rects;
  auto add = [&](const IntRect& r) { AddDamage(rects, r, bounds); };
  // The move inside whose container each layer is, in either frame.
  std::vector<int> movedBefore(before.layers.size(), -1), movedAfter(after.layers.size(), -1);
  for (size_t m = 0; m < moves.size(); ++m) {
    for (uint32_t k = moves[m].before + 1; k < before.layers[moves[m].before].end; ++k)
      movedBefore[k] = static_cast<int>(m);
    for (uint32_t j = moves[m].after + 1; j < after.layers[moves[m].after].end; ++j)
      movedAfter[j] = static_cast<int>(m);
  }
  auto carried = [](const IntRect& r, const Move& move) { return Carried(r, move.delta, move.area); };
  auto oldBox = [&](uint32_t k) {
    return movedBefore[k] < 0 ? before.layers[k].box : carried(before.layers[k].box, moves[movedBefore[k]]);
  };
  auto isMove = [&](uint32_t j) {
    return std::any_of(moves.begin(), moves.end(), [&](const Move& m) { return m.after == j; });
  };
  for (uint32_t j = 0; j < after.layers.size(); ++j) {
    const DrawnLayer& now = after.layers[j];
    if (isMove(j)) continue;
    const int m = movedAfter[j];
    IntRect box = now.box;
    if (m >= 0) box.Intersect(moves[m].area);
    const uint32_t k = after.was[j];
    if (k != Notes::kNone) {
      const DrawnLayer& was = before.layers[k];
      // Inside moved content, a layer alike relative to it moved with it.
      if (was.digest == now.digest && was.scrolls == now.scrolls && was.shift == now.shift && movedBefore[k] == m &&
          (m >= 0 || was.box == now.box))
        continue;
      add(oldBox(k));
    }
    add(box);
  }
  std::vector<bool> stayed(before.layers.size(), false);
  for (uint32_t k : after.was)
    if (k != Notes::kNone) stayed[k] = true;
  for (uint32_t k = 0; k < before.layers.size(); ++k)
    if (!stayed[k]) add(oldBox(k));
  for (const Move& move : moves) {
    // What paints over the content (later, or a border around it) was
    // moved with it: where it went, and where it is.
    const uint32_t endBefore = before.layers[move.before].end, endAfter = after.layers[move.after].end;
    for (uint32_t k = 0; k < before.layers.size(); ++k)
      if (k >= endBefore || (k < move.before && before.layers[k].over)) add(carried(before.layers[k].box, move));
    for (uint32_t j = 0; j < after.layers.size(); ++j)
      if (j >= endAfter || (j < move.after && after.layers[j].over)) {
        IntRect box = after.layers[j].box;
        box.Intersect(move.area);
        add(box);
      }
    // The strips the content brings into sight.
    const IntRect& a = move.area;
    const int32_t dx = move.delta.x, dy = move.delta.y;
    if (dy > 0) add(IntRect{a.x, a.y, a.width, dy});
    if (dy < 0) add(IntRect{a.x, a.y + a.height + dy, a.width, -dy});
    if (dx > 0) add(IntRect{a.x, a.y, dx, a.height});
    if (dx < 0) add(IntRect{a.x + a.width + dx, a.y, -dx, a.height});
  }
  // Layers painted in both frames whose order changed: all but a longest
  // run of them that keeps its order (the others keep theirs with it, and
  // where none of those moved, the same layers paint in the same order).
  // Mostly they all kept it: nothing to look for.
  bool inOrder = true;
  uint64_t next = 0;  // one past the last frame's place of the layer before
  for (uint32_t j = 0; j < after.layers.size() && inOrder; ++j) {
    const uint32_t k = after.was[j];
    if (k == Notes::kNone) continue;
    inOrder = k >= next;
    next = uint64_t{k} + 1;
  }
  if (inOrder) return rects;
  std::vector<uint32_t> now;  // this frame's layers kept, in order
  std::vector<uint32_t> was;  // the same layers' places in the last frame
  for (uint32_t j = 0; j < after.layers.size(); ++j) {
    const uint32_t k = after.was[j];
    if (k == Notes::kNone) continue;
    now.push_back(j);
    was.push_back(k);
  }
  // Patience sorting: tails[n] ends the best increasing run of length n+1
  // found so far; each entry links to the one before it in its run.
  std::vector<size_t> tails, link(was.size(), SIZE_MAX);
  for (size_t i = 0; i < was.size(); ++i) {
    auto at = std::lower_bound(tails.begin(), tails.end(), was[i], [&](size_t t, uint32_t v) { return was[t] < v; });
    if (at != tails.begin()) link[i] = *(at - 1);
    if (at == tails.end()) {
      tails.push_back(i);
    } else {
      *at = i;
    }
  }
  std::vector<bool> kept(was.size(), false);
  for (size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = link[i]) kept[i] = true;
  for (size_t i = 0; i < was.size(); ++i) {
    if (kept[i]) continue;
    add(after.layers[now[i]].box);
    add(oldBox(was[i]));
  }
  return rects;
}

IntRect FrameCompositor::MovePixels(const Move& move) {
  const IntRect to = Carried(move.area, move.delta, move.area);
  uint8_t* data = m_picture->BitmapData();
  if (to.IsEmpty()) return {};
  const size_t stride = m_picture->BytesPerRow();
  const size_t bytes = static_cast<size_t>(to.width) * 4;
  if (bytes == stride) {
    // Whole rows, one after the other: one block.
    std::memmove(data + static_cast<size_t>(to.y) * stride, data + static_cast<size_t>(to.y - move.delta.y) * stride,
                 stride * static_cast<size_t>(to.height));
  } else {
    // Rows taken before they are written over: from the far end of the move.
    for (int32_t i = 0; i < to.height; ++i) {
      const int32_t y = move.delta.y > 0 ? to.y + to.height - 1 - i : to.y + i;
      std::memmove(data + static_cast<size_t>(y) * stride + static_cast<size_t>(to.x) * 4,
                   data + static_cast<size_t>(y - move.delta.y) * stride + static_cast<size_t>(to.x - move.delta.x) * 4,
                   bytes);
    }
  }
  cairo_surface_mark_dirty(m_picture->CairoSurface());
  return to;
}

namespace {

// Whether rows [a, a + an) and [b, b + bn) of a ring of n rows share one.
bool RingOverlaps(int64_t a, int64_t an, int64_t b, int64_t bn, int64_t n) {
  if (an <= 0 || bn <= 0) return false;
  const int64_t d = ((b - a) % n + n) % n;
  return d < an || d + bn > n;
}

}  // namespace

std::optional<IntRect> FrameCompositor::Slide(const Move& move) {
  const IntRect& a = move.area;
  const int32_t dy = move.delta.y, w = m_picture->Width(), h = m_height;
  const int64_t n = m_rows->Count();
  // Copies the rows outside the container, instead of those inside that stay.
  if (!m_rows->Mirrored() || move.delta.x != 0 || dy == 0 || a.x != 0 || a.width != w ||
      h - a.height >= a.height - std::abs(dy))
    return std::nullopt;
  // The window moves by the container's rows; the rows above and below it
  // keep their place in the picture, each block copied before the other
  // writes over it. A block has fewer rows than the container keeps, so it
  // meets its own copy only where the two overlap as they are (which a move
  // of memory takes); of the two blocks, at most one lands on the other's
  // rows, and should both, nothing moves.
  int64_t from = m_origin, to = from - dy;
  const int64_t below = a.y + a.height;
  struct Block {
    int64_t y, rows;
  };
  const Block above{0, a.y}, under{below, h - below};
  const bool aboveLands = RingOverlaps(to, above.rows, from + under.y, under.rows, n);
  const bool underLands = RingOverlaps(to + under.y, under.rows, from, above.rows, n);
  if (aboveLands && underLands) return std::nullopt;
  // Both windows within the three mappings: the rows of one ring from -n
  // to 2n.
  if (to >= n) {
    from -= n;
    to -= n;
  }
  m_picture->Flush();
  const size_t stride = static_cast<size_t>(m_picture->BytesPerRow());
  const Block order[2] = {aboveLands ? under : above, aboveLands ? above : under};
  for (const Block& b : order)
    if (b.rows > 0)
      std::memmove(m_rows->Row(to + b.y), m_rows->Row(from + b.y), stride * static_cast<size_t>(b.rows));
  if (!ShowFrom(static_cast<int32_t>((to % n + n) % n))) return IntRect{};
  return Carried(a, move.delta, a);
}

bool FrameCompositor::ShowFrom(int32_t origin) {
  m_picture = nullptr;
  m_image = nullptr;
  const int w = m_width, h = m_height;
  const cairo_format_t format = m_opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  cairo_surface_t* view = cairo_image_surface_create_for_data(m_rows->Row(origin), format, w, h,
                                                              cairo_format_stride_for_width(format, w));
  // The view holds the rows for as long as anyone holds the picture.
  static const cairo_user_data_key_t kRows{};
  auto* held = new std::shared_ptr<Rows>(m_rows);
  if (cairo_surface_status(view) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(view, &kRows, held, [](void* rows) {
        delete static_cast<std::shared_ptr<Rows>*>(rows);
      }) != CAIRO_STATUS_SUCCESS) {
    delete held;
    cairo_surface_destroy(view);
    return false;
  }
  m_picture = DrawingContext::MakeFlipped(view, w, h, m_scale);
  m_image = m_picture ? Image::AdoptSurface(cairo_surface_reference(view)) : nullptr;
  cairo_surface_destroy(view);
  m_origin = origin;
  if (m_picture && m_image) return true;
  m_picture = nullptr;
  m_image = nullptr;
  return false;
}

void FrameCompositor::Reset() {
  PLATFORM_MAIN_ONLY();
  m_picture = nullptr;
  m_image = nullptr;
  m_rows = nullptr;
  m_origin = 0;
  m_last = {};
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
    Reset();
    m_scale = scale;
    m_opaque = options.opaque;
    m_height = h;
    m_width = w;
    // The picture's rows in a ring to slide along (the rows leaving it at
    // one end are those coming in at the other, still in the cache), or
    // the picture alone; zeroed, as a new bitmap is cleared.
    const cairo_format_t format = options.opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
    const int stride = cairo_format_stride_for_width(format, w);
    if (stride > 0) m_rows = Rows::Create(static_cast<size_t>(stride), h);
    if (!m_rows || !ShowFrom(0)) {
      Reset();
      return {};
    }
    whole = true;
  }
  // Holds the windows while they draw.
  std::vector<std::shared_ptr<Window>> windows = Application::Shared()->Windows();
  for (const auto& window : windows) window->LayoutNow();

  // What this frame draws, in painting order.
  const AffineTransform toDevice = m_picture->GetUserSpaceToDeviceSpaceTransform();
  std::vector<DrawnLayer> drawn;
  const uint64_t frame = Layer::NewNotedFrame();
  for (const auto& window : windows) {
    const std::shared_ptr<Layer> layer = window->Layer();
    // Subtrees unchanged since the last frame take their entries from its
    // notes (none after a reset: the frame is composited whole).
    layer->NoteFrame(AffineTransform::Concat(layer->ToSuperlayer(layer->PresentationState()), toDevice), scale,
                     frame, drawn, whole ? nullptr : &m_last.layers, whole ? 0 : m_last.frame);
  }
  Notes notes;
  notes.layers = std::move(drawn);
  notes.frame = frame;
  notes.at.reserve(notes.layers.size());
  for (uint32_t i = 0; i < notes.layers.size(); ++i) notes.at.emplace_back(notes.layers[i].serial, i);
  std::sort(notes.at.begin(), notes.at.end());
  notes.Match(m_last);
  const IntRect bounds{0, 0, w, h};
  std::vector<IntRect> damage, moved;
  if (whole) {
    damage.push_back(bounds);
  } else {
    // Content moved in place where the picture's pixels can be reached.
    const std::vector<Move> moves = m_picture->BitmapData() ? Moves(m_last, notes, bounds) : std::vector<Move>();
    damage = Damage(m_last, notes, moves, bounds);
    // The topmost first: a move reads pixels no later one wrote (what
    // paints over a box is composited again).
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      const std::optional<IntRect> slid = moves.size() == 1 ? Slide(*it) : std::nullopt;
      moved.push_back(slid ? *slid : MovePixels(*it));
    }
    if (!m_picture) {
      Reset();
      return {};
    }
  }
  GraphicsContext& ctx = *m_picture;
  m_last = std::move(notes);
  const std::vector<DrawnLayer>& layers = m_last.layers;
  // A shadow is blurred from all of its group: a group the damage cuts
  // through is painted whole.
  for (bool grown = !whole; grown;) {
    grown = false;
    for (const DrawnLayer& d : layers) {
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
  JoinMany(damage);

  // Nothing changed since the layers were noted: the composite passes over
  // what paints outside the damage by the notes.
  const Layer::CullByNotes cull(frame);
  for (const IntRect& r : damage) {
    // Device pixels in user space: the picture's transform is a scale (and
    // a flip of its base), so the edges stay whole pixels.
    const Rect area(r.x / scale, r.y / scale, r.width / scale, r.height / scale);
    ctx.SaveGState();
    ctx.ClipToRect(area);
    // A window painting all of it opaque hides what was there.
    const bool covered = std::any_of(windows.begin(), windows.end(), [&](const std::shared_ptr<Window>& window) {
      const Layer& root = *window->Layer();
      return Compositor::Covers(root, root.ToSuperlayer(root.PresentationState()), area);
    });
    if (!covered) ctx.ClearRect(area);
    for (const auto& window : windows) {
      ctx.SaveGState();
      ctx.ConcatCTM(window->Layer()->ToSuperlayer(window->Layer()->PresentationState()));
      window->RenderInto(ctx);
      ctx.RestoreGState();
    }
    ctx.RestoreGState();
  }
  ctx.Flush();
  // The screen copies the moved pixels too.
  for (const IntRect& r : moved) AddDamage(damage, r, bounds);
  JoinMany(damage);
  std::sort(damage.begin(), damage.end(), [](const IntRect& l, const IntRect& r) {
    return l.y != r.y ? l.y < r.y : l.x < r.x;
  });
  return Frame{m_image, std::move(damage)};
}

}  // namespace platform::ui
