#pragma once

#include <memory>
#include <string>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/Insets.h"

namespace platform::ui {

class View;

// Lays content out over pages of a given printable size and draws one page
// at a time into a y-down context whose origin is the printable area's
// top-left corner.
// Main thread only (it may read views). Owned by whoever prints.
class PrintFormatter {
 public:
  virtual ~PrintFormatter() = default;
  virtual int PageCount(Size printable) = 0;
  virtual void DrawPage(int page, GraphicsContext& ctx, Size printable) = 0;
};

// The default formatter of a view: the tree scaled to the printable width
// (up or down), cut into page-high slices. The view's layer tree is drawn by
// the compositor's own steps (backgrounds, rounded clips, shadows, pictures,
// sublayers, borders, group opacity), with drawn pictures going straight
// onto the page instead of through backings, so text stays text.
class ViewPrintFormatter : public PrintFormatter {
 public:
  explicit ViewPrintFormatter(std::shared_ptr<View> view) : m_view(std::move(view)) {}
  int PageCount(Size printable) override;
  void DrawPage(int page, GraphicsContext& ctx, Size printable) override;
  // Draws view and its children as the compositor shows them into ctx, in
  // view's bounds space, pending layout first.
  static void DrawTree(View& view, GraphicsContext& ctx);

 private:
  double Scale(Size printable) const;
  std::shared_ptr<View> m_view;
};

// Prints every page of formatter into a PDF file of paper-sized pages
// (points) with the margins left blank. The page count, 0 when the file
// could not be written.
int PrintToPdf(PrintFormatter& formatter, const std::string& path, Size paper = Size{612, 792},
               Insets margins = Insets{36, 36, 36, 36});

}  // namespace platform::ui
