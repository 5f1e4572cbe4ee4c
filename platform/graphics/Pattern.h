#pragma once

#include <functional>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/RefCounted.h"

namespace platform {

class GraphicsContext;

// A coloured tiling pattern: a cell drawn by a callback, repeated every xStep
// and yStep units of pattern space. The matrix maps pattern space to the base
// space of the context that paints with it (not to its current user space), so
// tiles stay anchored to the context whatever its transform. A step larger
// than the painted area (the usual "no repeat" value is 2^22) shows one cell
// in that direction.
class Pattern : public RefCounted<Pattern> {
 public:
  // Draws one cell in pattern space, clipped to the bounds.
  using DrawCallback = std::function<void(GraphicsContext& cell)>;

  static RefPtr<Pattern> Create(const Rect& bounds, const AffineTransform& matrix, double xStep,
                                double yStep, DrawCallback draw);

  const Rect& Bounds() const { return m_bounds; }
  const AffineTransform& Matrix() const { return m_matrix; }
  double XStep() const { return m_xStep; }
  double YStep() const { return m_yStep; }
  void DrawCell(GraphicsContext& cell) const {
    if (m_draw) m_draw(cell);
  }

 private:
  Pattern() = default;
  ~Pattern() = default;
  friend class RefCounted<Pattern>;

  Rect m_bounds;
  AffineTransform m_matrix;
  double m_xStep = 0;
  double m_yStep = 0;
  DrawCallback m_draw;
};

}  // namespace platform
