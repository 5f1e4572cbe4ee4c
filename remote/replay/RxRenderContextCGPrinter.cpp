/*
 * Replaces two drawing steps of the base context for a printed page: the delegate renders native
 * elements in place, and glyph runs go out with a platform face when the delegate supplies one.
 * Both steps add the current node's offset themselves, because rectangles and origins arrive
 * relative to that node. A null context yields no object, while a null delegate is accepted:
 * elements are then skipped and text still prints.
 */
#include "remote/replay/RxRenderContextCGPrinter.h"

#include "base/system/PlatformUtil.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFont.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/text/RxTextDrawing.h"

namespace quorvex {

SmartPointer<RxRenderContextCGPrinter> RxRenderContextCGPrinter::Create(platform::GraphicsContext* context,
                                                                        RxRenderContextCGPrinterDelegate* delegate) {
  if (!context) return nullptr;
  return SmartPointer<RxRenderContextCGPrinter>(new RxRenderContextCGPrinter(context, delegate));
}

RxRenderContextCGPrinter::RxRenderContextCGPrinter(platform::GraphicsContext* context,
                                                   RxRenderContextCGPrinterDelegate* delegate)
    : RxRenderContextCG(context), m_delegate(delegate) {
  // Negates y for text, so a glyph point (0, 10) maps to (0, -10) and glyphs stand upright where
  // the page's y grows downwards.
  GetPlatformContext()->SetTextMatrix(platform::AffineTransform(1, 0, 0, -1, 0, 0));
}

void RxRenderContextCGPrinter::GCClearObjectBackground(uint32_t objectId, const RxFloatRect& rect,
                                                       const RxIntPoint&, bool draw) {
  if (!draw || !m_delegate) return;
  const RenderNode& node = GetCurrentNode();
  const platform::Rect r(rect.x + node.x, rect.y + node.y, rect.width, rect.height);
  platform::GraphicsContext& context = *GetPlatformContext();
  context.SaveGState();
  // The clip must come before the translation because r is in untranslated coordinates. With the
  // node at (10, 20) and rect at (5, 5), the clip starts at (15, 25), and the element's own (0, 0)
  // then lands there.
  context.ClipToRect(r);
  context.TranslateCTM(r.x, r.y);
  m_delegate->RenderElement(context, objectId);
  context.RestoreGState();
}

void RxRenderContextCGPrinter::GCDrawTextGlyphs(RxFont* font, const RxFloatPoint& origin, int count,
                                                const uint16_t* glyphs, const float* advances,
                                                const RxFloatPoint* offsets) {
  if (!font) {
    DebugStringPrintf("RxRenderContextCG::GCDrawTextGlyphs() font is NULL. Ignore.");
    return;
  }
  platform::RefPtr<platform::FontFace> nativeFace;
  RxFontEngineMultiThread* engine = RxContext::Instance()->GetFontEngine();
  // The face stays null if any link is missing, and the run is still printed without it.
  if (engine && m_delegate && !font->GetFaceFileName().empty()) {
    if (RxFaceInfo* face = engine->GetFaceInfo(font->GetFaceFileName())) nativeFace = m_delegate->GetNativeFont(face);
  }
  const RenderNode& node = GetCurrentNode();
  RxTextDrawing::GlyphRun run;
  run.font = font;
  run.pen = {origin.x + static_cast<double>(node.x), origin.y + static_cast<double>(node.y)};
  run.count = count;
  run.glyphs = glyphs;
  run.advances = advances;
  run.offsets = offsets;
  run.textDrawingMode = GetCurrentState().textDrawingMode.value;
  run.fillColor = GetCurrentState().fillColor.color;
  RxTextDrawing::PrintGlyphs(*GetPlatformContext(), run, nativeFace);
}

}  // namespace quorvex
