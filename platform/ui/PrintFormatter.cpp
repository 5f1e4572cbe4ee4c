/*
 * Cuts a view tree into page-high slices and prints them to a PDF file. Counting and drawing use
 * the same scale, printable width over view width, so that the slices meet. PrintToPdf asks for
 * the count first, then draws each page in a context moved to the printable corner.
 */
#include "platform/ui/PrintFormatter.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/MainThread.h"
#include "platform/graphics/PdfDocument.h"
#include "platform/ui/View.h"

namespace platform::ui {

double ViewPrintFormatter::Scale(Size printable) const {
  double w = m_view->Bounds().width;
  return w > 0 && printable.width > 0 ? printable.width / w : 1;
}

int ViewPrintFormatter::PageCount(Size printable) {
  PLATFORM_MAIN_ONLY();
  m_view->LayoutNow();
  double height = m_view->Bounds().height * Scale(printable);
  if (printable.height <= 0 || height <= 0) return 0;
  // The 1e-9 keeps a rounding error from adding a page: 1440.0000000001 over 720 stays at two.
  return std::max(1, static_cast<int>(std::ceil(height / printable.height - 1e-9)));
}

void ViewPrintFormatter::DrawTree(View& view, GraphicsContext& ctx) {
  view.LayoutNow();
  view.Layer()->PrintInto(ctx);
}

void ViewPrintFormatter::DrawPage(int page, GraphicsContext& ctx, Size printable) {
  PLATFORM_MAIN_ONLY();
  double scale = Scale(printable);
  Rect b = m_view->Bounds();
  ctx.SaveGState();
  ctx.ClipToRect(Rect(0, 0, printable.width, printable.height));
  ctx.ScaleCTM(scale, scale);
  // Counts in view units, as the scale is already applied: with 720 printable points at scale 0.5,
  // page 1 starts 1440 units down.
  ctx.TranslateCTM(-b.x, -b.y - page * printable.height / scale);
  DrawTree(*m_view, ctx);
  ctx.RestoreGState();
}

int PrintToPdf(PrintFormatter& formatter, const std::string& path, Size paper, Insets margins) {
  PLATFORM_MAIN_ONLY();
  Rect printable = margins.Apply(Rect(0, 0, paper.width, paper.height));
  int pages = formatter.PageCount(printable.GetSize());
  RefPtr<PdfDocument> doc = PdfDocument::CreateWithFile(path);
  if (!doc) return 0;
  for (int i = 0; i < pages; ++i) {
    // A bottom-up page flipped to y-down points, as kit contexts are.
    RefPtr<GraphicsContext> ctx = doc->BeginPage(paper.width, paper.height, ContextOrigin::kBottomUp);
    // Together with the flip, this puts y 0 at the top of the paper, so the margin shift after it
    // goes downward.
    ctx->TranslateCTM(0, paper.height);
    ctx->ScaleCTM(1, -1);
    ctx->TranslateCTM(printable.x, printable.y);
    formatter.DrawPage(i, *ctx, printable.GetSize());
    doc->EndPage();
  }
  return doc->Close() ? pages : 0;
}

}  // namespace platform::ui
