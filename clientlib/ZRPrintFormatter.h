#pragma once

#include <memory>

#include "platform/ui/PrintFormatter.h"

namespace talvo {

class ZRBrowserFrameView;

// The print formatter of a frame view: the frame's content (page
// coordinates) scaled to the printable width and cut into slices of whole
// points, one per page, each drawn by the frame view's print replay
// (ZRBrowserFrameView::DrawRectForPrint). A frame reports its content size,
// so the page count is bounded (kMaxPages); the rest is left out with a log
// line.
// Threads: main thread only (checked), as the kit's printing. Ownership:
// made by the frame view's MakePrintFormatter and held by the printing
// caller; it holds the frame view strongly, and when it goes the frame view
// lets go of the native faces made for its pages.
class ZRPrintFormatter : public platform::ui::PrintFormatter {
 public:
  static constexpr int kMaxPages = 500;

  explicit ZRPrintFormatter(std::shared_ptr<ZRBrowserFrameView> frameView);
  ~ZRPrintFormatter() override;
  ZRPrintFormatter(const ZRPrintFormatter&) = delete;
  ZRPrintFormatter& operator=(const ZRPrintFormatter&) = delete;

  int PageCount(platform::Size printable) override;
  void DrawPage(int page, platform::GraphicsContext& ctx, platform::Size printable) override;

  const std::shared_ptr<ZRBrowserFrameView>& FrameView() const { return m_frameView; }
  // The frame's content in page coordinates (zoom 1).
  platform::Size ContentSize() const;
  // The content's points per printed page at that printable size.
  double SliceHeight(platform::Size printable) const;

 private:
  double Scale(platform::Size printable) const;

  const std::shared_ptr<ZRBrowserFrameView> m_frameView;
};

}  // namespace talvo
