#include "platform/ui/Compositor.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Window.h"

namespace platform::ui {

RefPtr<Image> Compositor::Render(Window& window, Options options) {
  PLATFORM_MAIN_ONLY();
  double scale = options.scale > 0 ? options.scale : CurrentDeviceProfile().screenScale;
  window.LayoutNow();
  Rect b = window.Bounds();
  std::unique_ptr<DrawingContext> dc = DrawingContext::Begin(b.GetSize(), options.opaque, scale);
  if (!dc) return nullptr;
  GraphicsContext& ctx = dc->Context();
  ctx.TranslateCTM(-b.x, -b.y);
  window.RenderInto(ctx);
  return dc->TakeImage();
}

bool Compositor::RenderToPng(Window& window, const std::string& path, Options options) {
  RefPtr<Image> image = Render(window, options);
  return image && image->WritePng(path);
}

}  // namespace platform::ui
