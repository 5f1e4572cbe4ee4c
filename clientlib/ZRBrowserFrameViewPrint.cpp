// ZRBrowserFrameView: printing. The frame's trace is replayed straight into
// the print context through a printer render context, which asks this view
// (through the frame's bridge) for the elements the trace only names and
// for native faces of the font engine's face files.
#include <cmath>

#include "app/RepFrame.h"
#include "clientlib/ZRBrowserFrameView.h"
#include "clientlib/ZRPrintFormatter.h"
#include "platform/foundation/MainThread.h"
#include "remote/context/RxContext.h"
#include "remote/replay/RxRenderContextCGPrinter.h"
#include "remote/text/RxFontEngineRemote.h"

namespace talvo {

using quorvex::SmartPointer;

namespace {

// Replays of this thread's printing in progress: a sub-frame printed from
// inside its parent's replay runs under the locks its parent took.
int s_printDepth = 0;

int Truncate(double v) {
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v > 0x3FFFFFFF) return 0x3FFFFFFF;
  if (v < -0x3FFFFFFF) return -0x3FFFFFFF;
  return static_cast<int>(v);
}

}  // namespace

std::shared_ptr<platform::ui::PrintFormatter> ZRBrowserFrameView::MakePrintFormatter() {
  PLATFORM_MAIN_ONLY();
  return std::make_shared<ZRPrintFormatter>(std::static_pointer_cast<ZRBrowserFrameView>(shared_from_this()));
}

void ZRBrowserFrameView::DrawRectForPrint(const platform::Rect& rect, platform::GraphicsContext& context) {
  PLATFORM_MAIN_ONLY();
  auto self = shared_from_this();
  const bool outermost = s_printDepth == 0;
  // The draw lock (read), then the render-trace lock, for the whole replay;
  // released in reverse order.
  if (outermost) quorvex::RxContext::BeginDraw();
  SmartPointer<quorvex::RxGraphicsContextCG> gc = RxGraphicsContext();
  if (gc) {
    quorvex::RxGraphicsContextRemote::DrawInfo info;
    const int width = Truncate(rect.width);
    const int height = Truncate(rect.height);
    info.sourceRect = quorvex::RxIntRect(Truncate(rect.x), Truncate(rect.y), width, height);
    info.destinationRect = quorvex::RxIntRect(0, 0, width, height);
    if (outermost) quorvex::RxGraphicsContextRemote::LockRenderTrace();
    ++s_printDepth;
    gc->DrawContext(&context, info, nullptr, m_frameBridge);
    --s_printDepth;
    if (outermost) quorvex::RxGraphicsContextRemote::UnlockRenderTrace();
  }
  if (outermost) quorvex::RxContext::EndDraw();
}

void ZRBrowserFrameView::EndPrintPage() {
  PLATFORM_MAIN_ONLY();
  m_fontMap.clear();
}

SmartPointer<quorvex::RxRenderContextCG> ZRBrowserFrameView::CreateRenderContext(platform::GraphicsContext* context) {
  SmartPointer<quorvex::RxRenderContextCGPrinter> printer =
      quorvex::RxRenderContextCGPrinter::Create(context, m_frameBridge);
  return SmartPointer<quorvex::RxRenderContextCG>(printer.get());
}

void ZRBrowserFrameView::RenderElement(uint32_t elementId, platform::GraphicsContext& context) {
  PLATFORM_MAIN_ONLY();
  for (const std::shared_ptr<platform::ui::View>& view : SubHTMLElements()) {
    if (auto* frameView = dynamic_cast<ZRBrowserFrameView*>(view.get())) {
      quorvex::BrowserFrame* frame = frameView->GetBrowserFrame();
      quorvex::RepFrame* repFrame = frame ? frame->GetRepFrame() : nullptr;
      if (!repFrame || repFrame->GetObjectId() != elementId) continue;
      const quorvex::RxIntRect r = repFrame->GetFrameRect();
      const platform::Rect area(0, 0, r.width, r.height);
      // The clip's box, kept inside the frame's own area (a context
      // without a clip answers an infinite box).
      const platform::Rect k = context.GetClipBoundingBox().Intersection(area);
      if (k.IsEmpty() || k.width <= 0 || k.height <= 0) continue;
      // The sub-frame prints its own content where the clip shows it,
      // scrolled as on screen.
      const quorvex::RxIntPoint origin = repFrame->GetClientViewportOrigin();
      context.SaveGState();
      context.TranslateCTM(k.x, k.y);
      frameView->DrawRectForPrint(platform::Rect(k.x + origin.x, k.y + origin.y, k.width, k.height), context);
      context.RestoreGState();
    } else if (auto* element = dynamic_cast<ZRBrowserHTMLElementView*>(view.get())) {
      if (element->ObjectId() != elementId) continue;
      element->Layer()->RenderInto(context);
    }
  }
}

platform::RefPtr<platform::FontFace> ZRBrowserFrameView::GetNativeFont(quorvex::RxFaceInfo* face) {
  PLATFORM_MAIN_ONLY();
  if (!face) return nullptr;
  auto it = m_fontMap.find(face);
  if (it != m_fontMap.end()) return it->second;
  // A file that cannot be read gives no face; that answer is kept too, so
  // the file is tried once per formatter.
  platform::RefPtr<platform::FontFace> font = platform::FontFace::CreateFromFile(face->path.GetString());
  m_fontMap.emplace(face, font);
  return font;
}

}  // namespace talvo
