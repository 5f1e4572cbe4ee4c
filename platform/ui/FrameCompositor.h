#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Compositor.h"

namespace platform::ui {

// The screen composited frame after frame into one kept picture, with the
// same pixels Compositor::RenderScreen gives. Each frame composites again
// only the device rectangles where something drawn changed since the frame
// before (a layer's geometry, appearance, picture, clip or place in the
// stacking order, a layer or window come or gone), and says which they are:
// what a screen showing the frames has to copy. A layer painted in a group
// (a shadow, or opacity over sublayers) counts with its sublayers as one,
// so a change inside repaints the whole group. The picture is the
// compositor's own: the next frame changes it in place, so a caller keeps a
// copy of whatever it needs later.
// Main thread only. Owned by whoever shows the frames (the presenter); it
// holds its picture and what it noted of the last frame, nothing of the
// layers themselves.
class FrameCompositor {
 public:
  // More damaged rectangles than this are joined into their bounding box.
  static constexpr size_t kMaxRects = 8;

  struct Frame {
    RefPtr<Image> image;          // null when nothing could be drawn
    std::vector<IntRect> damage;  // device pixels changed, first row at the top
  };

  // The display of the current device profile, every shown window placed
  // by its frame, bottom to top.
  Frame RenderScreen(Compositor::Options options);
  // The next frame is composited and reported whole.
  void Reset();

  // What a frame drew, by layer: its device box and a digest of all that
  // decides its pixels.
  struct Drawn {
    IntRect box;
    uint64_t digest = 0;
  };
  using Record = std::unordered_map<uint64_t, Drawn>;
  // The rectangles that differ between two records: each changed, come or
  // gone layer's old and new boxes, joined where they overlap, within
  // bounds (the painting order is compared apart).
  static std::vector<IntRect> Damage(const Record& before, const Record& after, const IntRect& bounds);

 private:
  // Adds r (within bounds) to rects, joining those it overlaps.
  static void AddDamage(std::vector<IntRect>& rects, IntRect r, const IntRect& bounds);

  RefPtr<GraphicsContext> m_picture;
  RefPtr<Image> m_image;
  double m_scale = 0;
  bool m_opaque = false;
  Record m_last;
  std::vector<uint64_t> m_order;  // the last frame's layers, in painting order
};

}  // namespace platform::ui
