#pragma once

#include <string>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "remote/replay/RxRenderEnums.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

// Draws the form controls and scroll bars that the server names by type,
// flags and rectangle, in this device's own look: check boxes, radio buttons,
// slider thumbs and scroll-bar parts from the images of the "remote_cg"
// bundle, buttons and slider tracks as gradient and rectangle fills.
//
// Threads: any drawing thread. Each control image is loaded once per process
// on first use (exactly once even when two threads need it together) and
// kept until exit; an image that failed to load stays missing.
class RxPlatformControlPainter {
 public:
  // rect is already in the context's user space (top-down).
  static void Paint(platform::GraphicsContext& context, RxPlatformControlType type, int flags, const RxIntRect& rect);

  static void PaintCheckbox(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintRadio(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintButtonLike(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintSliderTrack(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintSliderThumb(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintScrollbarTrack(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintScrollbarArrow(platform::GraphicsContext& context, int flags, const RxIntRect& rect);
  static void PaintScrollbarThumb(platform::GraphicsContext& context, int flags, const RxIntRect& rect);

  // The bundle file a painter draws for the type and flags; empty for
  // controls drawn without an image.
  static std::string ImageNameFor(RxPlatformControlType type, int flags);
  // Every control image name of the bundle.
  static const char* const* ImageNames(size_t* count);

  // Forgets every loaded (or missing) image, so that a test can point the
  // bundle elsewhere. Not safe while another thread draws.
  static void ResetImagesForTesting();
};

}  // namespace quorvex
