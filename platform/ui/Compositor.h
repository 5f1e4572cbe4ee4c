#pragma once

#include <memory>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace platform::ui {

class Window;
class View;
class Layer;

// Turns a window, or the screen (every shown window placed by its frame,
// bottom to top as the application stacks them), into a picture, once per
// frame on the main thread: pending layout (top down), redraw of invalidated
// backings, then a back-to-front composite of presentation values
// (transform, rounded clip, shadow, background, contents, sublayers by z then
// order, border, group opacity) into an ARGB32 image of points x scale, first
// row at the top.
// Main thread only; stateless.
class Compositor {
 public:
  struct Options {
    double scale = 0;  // 0: the device profile's screen scale
    bool opaque = false;
  };
  static RefPtr<Image> Render(Window& window, Options options);
  static RefPtr<Image> Render(Window& window) { return Render(window, Options{}); }
  // The display of the current device profile.
  static RefPtr<Image> RenderScreen(Options options);
  // Renders and writes a PNG; false when either step fails.
  static bool RenderToPng(Window& window, const std::string& path, Options options);
  static bool RenderToPng(Window& window, const std::string& path) { return RenderToPng(window, path, Options{}); }
  // Whether the tree under root, its bounds space mapped to a target by
  // toTarget, paints every pixel of area (the target's space) opaque and
  // whole: nothing drawn there before it then shows.
  static bool Covers(const Layer& root, const AffineTransform& toTarget, const Rect& area);
};

}  // namespace platform::ui
