// --print FILE.pdf: the page's main frame view prints the page, its child
// frame in place, through the frame view's print formatter into a PDF.
#include <cstdlib>

#include "clientlib/ZRBrowserMainFrameView.h"
#include "clientlib/ZRBrowserPageView.h"
#include "clientlib/ZRPrintFormatter.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/PrintFormatter.h"
#include "tools/demo/BundledPage.h"
#include "tools/demo/PageWindow.h"
#include "tools/demo/Say.h"

namespace talvo_demo {

// Holds the main frame view by shared pointer throughout, so it can still be asked for its font
// count after the formatter is gone. Returns false without a main frame view or when no page was
// written.
bool PageWindow::Print(const std::string& file) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<talvo::ZRBrowserMainFrameView> main = m_pageView ? m_pageView->MainFrame() : nullptr;
  if (!main) {
    Say("print: no main frame view to print");
    return false;
  }
  int pages = 0;
  size_t faces = 0;
  platform::Size content;
  double slice = 0;
  const platform::Size paper{612, 792};
  const platform::ui::Insets margins{36, 36, 36, 36};
  {
    // The formatter lives only in this block: the faces are counted while it exists, and the count
    // in the last message is taken after its release.
    std::shared_ptr<platform::ui::PrintFormatter> formatter = main->MakePrintFormatter();
    auto* frameFormatter = dynamic_cast<talvo::ZRPrintFormatter*>(formatter.get());
    if (frameFormatter) {
      content = frameFormatter->ContentSize();
      // Margins of 36 on each side leave 540 x 720 of the 612 x 792 paper. With another formatter
      // type, content and slice stay 0 and printing still goes ahead.
      slice = frameFormatter->SliceHeight(margins.Apply(platform::Rect(0, 0, paper.width, paper.height)).GetSize());
    }
    pages = platform::ui::PrintToPdf(*formatter, file, paper, margins);
    faces = main->NativeFontCount();
  }
  if (pages <= 0) {
    Say("print: nothing was written to %s", file.c_str());
    return false;
  }
  // realpath allocates its result, hence the free below; on null the path is said as given.
  char* absolute = realpath(file.c_str(), nullptr);
  Say("print: the main frame view's print formatter wrote %d page%s of %g x %g points each (the page's %g x %g "
      "points of content, its child frame printed in place; %zu native face%s for its text) into %s",
      pages, pages == 1 ? "" : "s", paper.width, paper.height, content.width, content.height, faces,
      faces == 1 ? "" : "s", absolute ? absolute : file.c_str());
  Say("print: each page holds %g points of the page, scaled to the printable width; the native faces went with "
      "the formatter (%zu left)",
      slice, main->NativeFontCount());
  free(absolute);
  return true;
}

bool RunPrint(const RunOptions& options, PageFile& file, Narrator& narrator) {
  PLATFORM_MAIN_ONLY();
  // Returns at once if the page has settled before.
  file.Watch(kQuietMs, [&] { return file.settled() > 0; }, kStepTimeoutMs);
  // A session that ended before the page settled does not stop the print.
  if (file.settled() == 0 && !narrator.Ended()) {
    Fail("the page before printing");
    return false;
  }
  return file.Print(options.print);
}

}  // namespace talvo_demo
