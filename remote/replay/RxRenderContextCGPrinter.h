#pragma once

#include <cstdint>

#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "remote/replay/RxRenderContextCG.h"

namespace quorvex {

struct RxFaceInfo;

// What the host of a printed page supplies: its native elements drawn into
// the page, and platform faces for the font engine's face files. Called on
// the printing thread.
class RxRenderContextCGPrinterDelegate {
 public:
  virtual ~RxRenderContextCGPrinterDelegate() = default;
  // Draws the element with its top-left corner at the context's origin.
  virtual void RenderElement(platform::GraphicsContext& context, uint32_t elementId) = 0;
  // A platform face for the engine's face; null when the host has none.
  virtual platform::RefPtr<platform::FontFace> GetNativeFont(RxFaceInfo* face) = 0;
};

// The render context of a printed page: native elements are drawn into the
// page by the host instead of being cut out for their views, and text of a
// face the engine knows goes to the page as glyphs of the host's platform
// font (text in the document) instead of rasterised masks. Without such a
// face the server's outlines are printed. Everything else draws as on the
// screen.
//
// Threads: the printing thread, holding the draw lock. Ownership: reference
// counted like its base; the delegate is not owned and outlives it.
class RxRenderContextCGPrinter : public RxRenderContextCG {
 public:
  static SmartPointer<RxRenderContextCGPrinter> Create(platform::GraphicsContext* context,
                                                       RxRenderContextCGPrinterDelegate* delegate);

  void GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect, const RxIntPoint& point,
                               bool draw) override;
  using RxRenderContextCG::GCDrawTextGlyphs;
  void GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count, const uint16_t* glyphs,
                        const float* advances, const RxFloatPoint* offsets) override;

 protected:
  RxRenderContextCGPrinter(platform::GraphicsContext* context, RxRenderContextCGPrinterDelegate* delegate);
  ~RxRenderContextCGPrinter() override = default;

 private:
  RxRenderContextCGPrinterDelegate* m_delegate;
};

}  // namespace quorvex
