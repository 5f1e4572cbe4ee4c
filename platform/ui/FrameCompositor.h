#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Layer.h"

namespace platform::ui {

// The screen composited frame after frame into one kept picture, with the
// same pixels Compositor::RenderScreen gives. Each frame composites again
// only the device rectangles where something drawn changed since the frame
// before (a layer's geometry, appearance, picture, clip or place in the
// stacking order, a layer or window come or gone), and says which they are:
// what a screen showing the frames has to copy. A layer painted in a group
// (a shadow, or opacity over sublayers) counts with its sublayers as one,
// so a change inside repaints the whole group. Where a scroll container's
// content moved by whole device pixels (see DrawnLayer), the kept pixels of
// its box are moved along and only the strip coming into sight and what
// changed within it, or paints over it, are composited again. The picture
// is a window on a ring of its rows, mapped so that a window starting
// anywhere in it is one block of memory: where a container spans its width
// and most of its height and moves up or down, the window moves along the
// ring instead of the container's pixels being moved (only the rows above
// and below it are copied). The picture is the compositor's own: the next
// frame changes its pixels and may show them from another image, so a
// caller keeps a copy of whatever it needs later.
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

 private:
  // What a frame drew: the layers in painting order, and each one's index
  // there by serial.
  struct Notes {
    static constexpr uint32_t kNone = UINT32_MAX;
    std::vector<DrawnLayer> layers;
    // The frame number the layers were noted for (0 for none).
    uint64_t frame = 0;
    // (serial, index in layers), by serial.
    std::vector<std::pair<uint64_t, uint32_t>> at;
    // Each layer's index in the frame before (kNone for one that came).
    std::vector<uint32_t> was;
    // Fills was from the frame before.
    void Match(const Notes& before);
  };
  // A scroll container's content moved by delta within area (its box on
  // the picture), and its entries in the last frame's notes and this one's.
  struct Move {
    IntRect area;
    IntPoint delta;
    uint32_t before = 0, after = 0;
  };
  // The scroll containers of both frames alike but for their content's
  // shift, by less than their box, with no other such one inside or around.
  static std::vector<Move> Moves(const Notes& before, const Notes& after, const IntRect& bounds);
  // The rectangles to composite again once the moves are made: each
  // changed, come or gone layer's old box (where its pixels went) and new
  // one, the strips the moves bring into sight and what paints over moved
  // content, joined where they overlap, within bounds.
  static std::vector<IntRect> Damage(const Notes& before, const Notes& after, const std::vector<Move>& moves,
                                     const IntRect& bounds);
  // Adds r (within bounds) to rects, joining those it overlaps.
  static void AddDamage(std::vector<IntRect>& rects, IntRect r, const IntRect& bounds);
  // Moves the kept picture's pixels as move says; returns where they went.
  IntRect MovePixels(const Move& move);
  // Makes the same move by moving the picture's window along the ring,
  // when that copies fewer rows; returns where the container's pixels
  // went, or nothing (nothing changed).
  std::optional<IntRect> Slide(const Move& move);
  // Shows the store's rows from origin on as the picture; false (with no
  // picture) when it cannot.
  bool ShowFrom(int32_t origin);

  class Rows;
  // The picture's pixels (each picture keeps them alive), and the store's
  // row the picture starts at.
  std::shared_ptr<Rows> m_rows;
  int32_t m_origin = 0;
  RefPtr<GraphicsContext> m_picture;
  RefPtr<Image> m_image;
  double m_scale = 0;
  bool m_opaque = false;
  int m_width = 0, m_height = 0;  // the picture's pixels and rows
  Notes m_last;
};

}  // namespace platform::ui
