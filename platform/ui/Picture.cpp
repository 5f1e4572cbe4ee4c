/*
 * Loads PNG files as images with a pixels-per-point scale, and sizes and draws them in points. A
 * lookup by name asks the main bundle for a path, whose spelling then decides the scale.
 */
#include "platform/ui/Picture.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/DrawingContext.h"

namespace platform::ui {

Picture Picture::FromPngFile(const std::string& path) {
  if (path.empty()) return {};
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an error surface, not null, and that surface is destroyed too.
    cairo_surface_destroy(surface);
    return {};
  }
  RefPtr<platform::Image> image = platform::Image::AdoptSurface(surface);
  if (!image) return {};
  double scale = path.find("@2x.") != std::string::npos ? 2 : 1;
  return Picture(std::move(image), scale);
}

Picture Picture::Named(const std::string& name) {
  std::string base = name, ext = "png";
  // Splits at the last dot: "icon.v2.png" gives "icon.v2" and "png".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  return FromPngFile(Bundle::Main().Path(base, ext));
}

Size Picture::PointSize() const {
  if (!m_image) return {};
  return Size{m_image->Width() / m_scale, m_image->Height() / m_scale};
}

void Picture::Draw(GraphicsContext& ctx, const Rect& r) const {
  if (m_image) DrawImageUpright(ctx, r, *m_image);
}

}  // namespace platform::ui
