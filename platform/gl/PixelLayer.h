#pragma once

#include <memory>

#include "platform/graphics/Image.h"
#include "platform/ui/Layer.h"

namespace platform::gl {

// A layer showing the last frame presented to it, stretched over its bounds
// (its first row at the top); nothing before the first frame.
// Main thread only. Held like any layer.
class PixelLayer : public ui::Layer {
 public:
  static std::shared_ptr<PixelLayer> Create();

  void Present(RefPtr<Image> frame);
  const RefPtr<Image>& Frame() const { return m_frame; }
  uint64_t FramesPresented() const { return m_presented; }

  void CompositeContent(GraphicsContext& ctx, double scale, const Rect& bounds) override;

 protected:
  PixelLayer() = default;
  friend struct platform::ObjectAccess;

 private:
  RefPtr<Image> m_frame;
  uint64_t m_presented = 0;
};

}  // namespace platform::gl
