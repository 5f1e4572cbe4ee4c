#pragma once

#include <memory>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

namespace platform::ui {

// A kit drawing context: a bottom-up ARGB32 bitmap of size x scale pixels
// whose transform is flipped to top-left, y-down points and scaled. Raw
// graphics calls (images, shadow offsets, text matrix) behave as the
// graphics layer defines them, so a raw image lands upside down and a
// positive shadow y offset points up; kit drawing (layers, widgets) is
// upright. Begin makes one current until End; contexts nest.
// Main thread only. The caller owns the returned object; End (or its
// destruction) pops it from the current stack.
class DrawingContext {
 public:
  // Null for an empty size or a scale that is not positive.
  static std::unique_ptr<DrawingContext> Begin(Size size, bool opaque, double scale);
  // The same over a context the caller made (MakeFlipped's layout, of size x
  // scale pixels); null when there is none.
  static std::unique_ptr<DrawingContext> Begin(RefPtr<GraphicsContext> flipped, Size size, double scale);
  // A kit context over any bitmap of widthPx x heightPx pixels (scale
  // points to pixels), without making it current.
  static RefPtr<GraphicsContext> MakeFlipped(int widthPx, int heightPx, double scale, bool opaque);
  // The same over a caller's image surface (referenced, not adopted).
  static RefPtr<GraphicsContext> MakeFlipped(cairo_surface_t* surface, int widthPx, int heightPx, double scale);
  // The innermost context between Begin and End, null outside.
  static DrawingContext* Current();

  ~DrawingContext();
  DrawingContext(const DrawingContext&) = delete;
  DrawingContext& operator=(const DrawingContext&) = delete;

  // Valid until TakeImage.
  GraphicsContext& Context() { return *m_context; }
  Size PointSize() const { return m_size; }
  double Scale() const { return m_scale; }
  // A copy of what was drawn so far: first memory row at the top.
  RefPtr<platform::Image> Image();
  // Ends the context and hands its pixels over as an image, without a copy.
  RefPtr<platform::Image> TakeImage();
  void End();

 private:
  // Turns a bottom-up context of heightPx pixels to top-left points.
  static RefPtr<GraphicsContext> Flip(RefPtr<GraphicsContext> ctx, int heightPx, double scale);
  DrawingContext(RefPtr<GraphicsContext> context, Size size, double scale)
      : m_context(std::move(context)), m_size(size), m_scale(scale) {}
  RefPtr<GraphicsContext> m_context;
  Size m_size;
  double m_scale;
  bool m_ended = false;
};

// Draws an image (or a bitmap context's picture) into r of a y-down space
// with its first row at the top of r.
void DrawImageUpright(GraphicsContext& ctx, const Rect& r, const platform::Image& image);
void DrawLayerUpright(GraphicsContext& ctx, const Rect& r, GraphicsContext& layer);

// A device rectangle's edges on whole pixels (within a millionth), rounded
// onto them; false, r partly rounded, otherwise.
bool WholePixels(Rect& r);
// The device pixels r of ctx's user space covers, when ctx is a 32-bit
// bitmap and r lands on whole pixels one to one (no rotation, no part
// pixel), cut to the bitmap; false otherwise.
bool WholePixels(GraphicsContext& ctx, const Rect& r, IntRect& box);
// Writes pixels straight into a 32-bit bitmap context, past its clip and
// state: box's pixels of from copied to the same size box at `at` of to,
// or box's pixels of ctx cleared. Boxes lie within the bitmaps.
void CopyPixels(GraphicsContext& from, const IntRect& box, GraphicsContext& to, IntPoint at);
void ClearPixels(GraphicsContext& ctx, const IntRect& box);

}  // namespace platform::ui
