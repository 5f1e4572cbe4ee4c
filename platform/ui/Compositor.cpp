#include "platform/ui/Compositor.h"

#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/DrawingContext.h"
#include "platform/ui/Layer.h"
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

RefPtr<Image> Compositor::RenderScreen(Options options) {
  PLATFORM_MAIN_ONLY();
  DeviceProfile profile = CurrentDeviceProfile();
  double scale = options.scale > 0 ? options.scale : profile.screenScale;
  // Holds the windows while they draw.
  std::vector<std::shared_ptr<Window>> windows = Application::Shared()->Windows();
  for (const auto& window : windows) window->LayoutNow();
  std::unique_ptr<DrawingContext> dc =
      DrawingContext::Begin(Size{profile.displayWidth, profile.displayHeight}, options.opaque, scale);
  if (!dc) return nullptr;
  GraphicsContext& ctx = dc->Context();
  for (const auto& window : windows) {
    ctx.SaveGState();
    ctx.ConcatCTM(window->Layer()->ToSuperlayer(window->Layer()->PresentationState()));
    window->RenderInto(ctx);
    ctx.RestoreGState();
  }
  return dc->TakeImage();
}

bool Compositor::RenderToPng(Window& window, const std::string& path, Options options) {
  RefPtr<Image> image = Render(window, options);
  return image && image->WritePng(path);
}

}  // namespace platform::ui
