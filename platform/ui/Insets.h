#pragma once

#include "platform/graphics/Geometry.h"

namespace platform::ui {

// Distances in from each edge of a rectangle (negative values grow it).
struct Insets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;

  // The rectangle with every edge moved in; sizes never go below zero.
  Rect Apply(const Rect& r) const {
    Rect s = r.Standardized();
    double w = s.width - left - right, h = s.height - top - bottom;
    return Rect(s.x + left, s.y + top, w < 0 ? 0 : w, h < 0 ? 0 : h);
  }
  bool IsZero() const { return top == 0 && left == 0 && bottom == 0 && right == 0; }
  bool operator==(const Insets&) const = default;
};

}  // namespace platform::ui
