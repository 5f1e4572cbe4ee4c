#pragma once

#include <memory>
#include <thread>

#include "platform/gl/YuvRenderer.h"
#include "platform/graphics/Image.h"

namespace platform::gl {

// Converts YUV frames (BT.601, studio range) to 32-bit images (opaque, or
// premultiplied from the frame's alpha plane) with a GLES2 fragment shader on Mesa's surfaceless EGL, off screen. Built only
// with TALVO_GL; the CPU path of YuvRenderer stays the default and the
// reference (the two agree within 2 per channel).
// Threads: the context is current on the thread that created the converter;
// every call, and destruction, happen on that thread (checked). Owned by its
// creator; destruction releases the GL objects and the context.
class GlYuvConverter {
 public:
  // Null when no EGL display, GLES2 context or shader is to be had.
  static std::unique_ptr<GlYuvConverter> Create();
  ~GlYuvConverter();
  GlYuvConverter(const GlYuvConverter&) = delete;
  GlYuvConverter& operator=(const GlYuvConverter&) = delete;

  // Null for an empty or malformed frame, as YuvRenderer::Convert.
  RefPtr<Image> Convert(const YuvFrame& frame);
  // Converts and presents; false when the frame could not be converted.
  // Main thread only (the layer is).
  bool Render(const YuvFrame& frame, PixelLayer& layer);

 private:
  struct State;
  explicit GlYuvConverter(std::unique_ptr<State> state);
  bool OnOwnThread() const;

  std::unique_ptr<State> m_state;
  std::thread::id m_thread;
};

}  // namespace platform::gl
