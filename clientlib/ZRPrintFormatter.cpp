/*
 * Prints a frame by scaling its content to the page width and replaying one horizontal slice per
 * page. Scale, slice height and page count are worked out afresh from the content size on each
 * call, so PageCount and DrawPage agree only while the frame's size and the printable size stay
 * the same.
 */
#include "clientlib/ZRPrintFormatter.h"

#include <algorithm>
#include <cmath>

#include "clientlib/ZRBrowserFrameView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace talvo {

ZRPrintFormatter::ZRPrintFormatter(std::shared_ptr<ZRBrowserFrameView> frameView)
    : m_frameView(std::move(frameView)) {
  PLATFORM_MAIN_ONLY();
}

ZRPrintFormatter::~ZRPrintFormatter() {
  PLATFORM_MAIN_ONLY();
  if (m_frameView) m_frameView->EndPrintPage();
}

platform::Size ZRPrintFormatter::ContentSize() const {
  if (!m_frameView) return {};
  // The frame's content size as the frame view shows it, back in page
  // points (the server's sizes are whole points).
  const double zoom = m_frameView->ZoomScale() > 0 ? m_frameView->ZoomScale() : 1;
  const platform::Size shown = m_frameView->ContentSize();
  return platform::Size{std::max(0.0, std::round(shown.width / zoom)), std::max(0.0, std::round(shown.height / zoom))};
}

double ZRPrintFormatter::Scale(platform::Size printable) const {
  const double width = ContentSize().width;
  return width > 0 && printable.width > 0 ? printable.width / width : 1;
}

// Content 800 wide on a printable 600 by 780 has scale 0.75 and slices of 1040 points. The 1e-9
// keeps a quotient that rounding left just under a whole number from losing a point, and the
// minimum of 1 keeps PageCount from dividing by zero.
double ZRPrintFormatter::SliceHeight(platform::Size printable) const {
  // Whole points, so that every slice starts where the last one ended (the
  // replay works on integer rectangles).
  return std::max(1.0, std::floor(printable.height / Scale(printable) + 1e-9));
}

int ZRPrintFormatter::PageCount(platform::Size printable) {
  PLATFORM_MAIN_ONLY();
  const platform::Size content = ContentSize();
  if (!(printable.width > 0) || !(printable.height > 0) || content.width <= 0 || content.height <= 0) return 0;
  const double pages = std::ceil(content.height / SliceHeight(printable));
  // Compared as a double, so a huge count never reaches the cast to int.
  if (pages > kMaxPages) {
    platform::LogWrite("ZRPrintFormatter: a frame of " + std::to_string(static_cast<long long>(content.height)) +
                       " points prints its first " + std::to_string(kMaxPages) + " pages only");
    return kMaxPages;
  }
  return static_cast<int>(pages);
}

void ZRPrintFormatter::DrawPage(int page, platform::GraphicsContext& ctx, platform::Size printable) {
  PLATFORM_MAIN_ONLY();
  if (!m_frameView || page < 0 || page >= PageCount(printable)) return;
  const platform::Size content = ContentSize();
  const double scale = Scale(printable);
  const double slice = SliceHeight(printable);
  const double top = page * slice;
  // The last slice is cut to what is left: with 2500 points in slices of 1040, page 2 starts at
  // 2080 and is 420 high.
  const platform::Rect rect(0, top, content.width, std::min(slice, content.height - top));
  ctx.SaveGState();
  // Clipped before scaling, so this rectangle is in printable units.
  ctx.ClipToRect(platform::Rect(0, 0, printable.width, printable.height));
  ctx.ScaleCTM(scale, scale);
  m_frameView->DrawRectForPrint(rect, ctx);
  ctx.RestoreGState();
}

}  // namespace talvo
