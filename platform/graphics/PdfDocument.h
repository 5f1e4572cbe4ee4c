#pragma once

#include <cairo.h>

#include <string>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/RefCounted.h"

namespace platform {

// A PDF output surface for printing: pages of a given size in points, each
// drawn through a GraphicsContext. Text drawn with fonts stays text (its
// glyphs are embedded), so the document can be searched and extracted.
class PdfDocument : public RefCounted<PdfDocument> {
 public:
  // Writes to a file; null when it cannot be created.
  static RefPtr<PdfDocument> CreateWithFile(const std::string& path);
  // Collects the bytes in memory (Data()).
  static RefPtr<PdfDocument> CreateInMemory();

  // Starts a page; the context draws into it until EndPage and must not be
  // used after. A top-down page has its origin at the top-left corner.
  // Beginning a page ends the one before.
  RefPtr<GraphicsContext> BeginPage(double widthPoints, double heightPoints,
                                    ContextOrigin origin = ContextOrigin::kTopDown);
  void EndPage();
  // Finishes the document; false when writing failed. Further pages are
  // refused.
  bool Close();
  int PageCount() const { return m_pages; }
  const std::string& Data() const { return m_data; }

 private:
  PdfDocument() = default;
  ~PdfDocument();
  friend class RefCounted<PdfDocument>;
  static cairo_status_t Write(void* closure, const unsigned char* data, unsigned int length);

  cairo_surface_t* m_surface = nullptr;
  RefPtr<GraphicsContext> m_page;
  std::string m_data;
  int m_pages = 0;
  bool m_closed = false;
};

}  // namespace platform
