#pragma once

#include <string>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

namespace platform::ui {

// An image with the number of its pixels per point. Pictures by name come
// from the main bundle, "name@2x.png" preferred at screen scale 2 or more.
// A plain value; any thread (the image is immutable).
class Picture {
 public:
  Picture() = default;
  Picture(RefPtr<platform::Image> image, double scale) : m_image(std::move(image)), m_scale(scale > 0 ? scale : 1) {}

  // Empty when the bundle has no readable PNG of that name.
  static Picture Named(const std::string& name);
  // A PNG file; the scale is 2 for a "@2x" name, else 1. Empty when unreadable.
  static Picture FromPngFile(const std::string& path);

  explicit operator bool() const { return static_cast<bool>(m_image); }
  const RefPtr<platform::Image>& Image() const { return m_image; }
  double Scale() const { return m_scale; }
  // In points.
  Size PointSize() const;
  // Draws the picture upright into r of a y-down (kit) space.
  void Draw(GraphicsContext& ctx, const Rect& r) const;
  void Draw(GraphicsContext& ctx, Point topLeft) const { Draw(ctx, Rect(topLeft, PointSize())); }

 private:
  RefPtr<platform::Image> m_image;
  double m_scale = 1;
};

}  // namespace platform::ui
