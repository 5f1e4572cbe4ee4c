#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Insets.h"
#include "platform/ui/PrintFormatter.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace platform::services {

// What opening a document answered.
enum class DocumentStatus {
  kOpened = 0,
  kUnreadable,  // missing, not a regular file, a link, or no permission
  kNotPdf,      // no PDF header in the first KiB (an empty file too)
  kDamaged,     // poppler could not read it, or a page has no usable size
  kEncrypted,   // it needs a password
  kTooLarge,    // more than DocumentView::kMaxPages pages
};
const char* DocumentStatusText(DocumentStatus status);

// A PDF parsed in process by poppler and shared by a document view, its
// tiles and its print formatter. Pages render one at a time (poppler's
// document is not safe to draw from two threads at once).
// Any thread; immutable once opened apart from poppler's own caches, which
// the render lock guards. Held by shared_ptr; dies with the last holder.
class PdfFile;

// Shows a PDF: pages stacked top to bottom with kPageGap between them,
// each fitted to the view's width less the horizontal content insets, the
// first one starting below the top inset (a bar over the view), on a grey
// ground. Pinching zooms up to kMaxZoom. The pages are painted by a tiled
// layer only where visible, at the level of detail of the zoom (1, 2 or 4
// times), in tiles of TileSizeFor the placed pages, so a tile never holds
// more than kTilePixels squared and the tiles kept stay within the layer's
// budget (about three screens). A tile fills the grey ground only where no
// page paints every pixel of a row across it. The drawing calls of the last
// three pages drawn are recorded and replayed by their tiles, so poppler
// reads a page once, not once per tile. A page taller than
// kMaxPageAspect times the width is drawn scaled down to that height and
// centred, so a page the file declares huge never makes a huge content.
// A failed Open shows nothing. MakePrintFormatter prints the pages as
// vectors (text stays text), each fitted into the printable area.
// Main thread only, except the tiles, which the layer's workers paint from
// an immutable snapshot. Held like any view.
class DocumentView : public ui::View {
 public:
  static constexpr int kMaxPages = 10000;
  static constexpr double kMaxPageAspect = 20;
  static constexpr double kPageGap = 8;
  static constexpr double kMaxZoom = 4;
  // Pixels of one tile at most (each side).
  static constexpr double kTilePixels = 512;
  // The tiles' size in pixels where the first page and the gap after it
  // span pageStep points, at scale pixels a point: kTilePixels wide, and as
  // high as an equal share of that span within kTilePixels (kTilePixels
  // where the span is less than half of it). Rows of tiles then end about
  // where a page does, so a screen showing a page from its top paints that
  // page and not most of a tile's height of the next one.
  static Size TileSizeFor(double pageStep, double scale);

  static std::shared_ptr<DocumentView> Create(const Rect& frame = {});

  // Opens the file at path (never through a link). On success the view
  // shows it scrolled to the top; on failure it shows nothing.
  DocumentStatus Open(const std::string& path);
  void Close();
  int PageCount() const;
  // The document's size of a page in points (zero size out of range).
  Size PageSize(int page) const;
  // Where a page sits in the unzoomed content (the pages' view), points.
  Rect PageRect(int page) const;

  void SetContentInset(const ui::Insets& inset);
  const std::shared_ptr<ui::ScrollView>& Scroller() const { return m_scroll; }
  // The view holding the pages (zoomed by the scroll view).
  const std::shared_ptr<ui::View>& PagesView() const { return m_pages; }

  std::shared_ptr<ui::PrintFormatter> MakePrintFormatter() override;
  void Layout() override;

 protected:
  DocumentView() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  class ZoomTarget;
  // Places the pages for the current width and hands them to the layer.
  void PlacePages();

  std::shared_ptr<ui::ScrollView> m_scroll;
  std::shared_ptr<ui::View> m_pages;
  std::shared_ptr<ZoomTarget> m_zoomTarget;
  std::shared_ptr<PdfFile> m_file;
  std::vector<Rect> m_rects;
  double m_placedWidth = -1;
};

// Prints every page of a document, as vectors, fitted into the printable
// area (scaled to its width, or to its height when that is tighter) and
// centred across. Main thread only; owned by whoever prints.
class DocumentPrintFormatter : public ui::PrintFormatter {
 public:
  explicit DocumentPrintFormatter(std::shared_ptr<PdfFile> file) : m_file(std::move(file)) {}
  int PageCount(Size printable) override;
  void DrawPage(int page, GraphicsContext& ctx, Size printable) override;

 private:
  std::shared_ptr<PdfFile> m_file;
};

}  // namespace platform::services
