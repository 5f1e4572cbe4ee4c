/*
 * Writes a PDF through one cairo surface, to a file or into m_data, with at most one page open.
 * BeginPage hands out a context drawing on that surface, EndPage flushes it and emits the page,
 * and Close, which the destructor also calls, ends an open page and finishes the surface.
 */
#include "platform/graphics/PdfDocument.h"

#include <cairo-pdf.h>

namespace platform {

RefPtr<PdfDocument> PdfDocument::CreateWithFile(const std::string& path) {
  RefPtr<PdfDocument> d = RefPtr<PdfDocument>::Adopt(new PdfDocument());
  // The size is set again for every page.
  d->m_surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  if (cairo_surface_status(d->m_surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  return d;
}

RefPtr<PdfDocument> PdfDocument::CreateInMemory() {
  RefPtr<PdfDocument> d = RefPtr<PdfDocument>::Adopt(new PdfDocument());
  // The stream gets a plain pointer to the document, not a reference; the destructor's Close
  // finishes the surface while m_data still exists.
  d->m_surface = cairo_pdf_surface_create_for_stream(&PdfDocument::Write, d.get(), 612, 792);
  if (cairo_surface_status(d->m_surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  return d;
}

PdfDocument::~PdfDocument() {
  Close();
  if (m_surface) cairo_surface_destroy(m_surface);
}

cairo_status_t PdfDocument::Write(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<PdfDocument*>(closure)->m_data.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

RefPtr<GraphicsContext> PdfDocument::BeginPage(double width, double height, ContextOrigin origin) {
  if (m_closed || !(width > 0) || !(height > 0)) return nullptr;
  if (m_page) EndPage();
  cairo_pdf_surface_set_size(m_surface, width, height);
  m_page = GraphicsContext::CreateForSurface(m_surface, width, height, origin);
  return m_page;
}

void PdfDocument::EndPage() {
  if (!m_page) return;
  m_page->Flush();
  m_page = nullptr;
  cairo_surface_show_page(m_surface);
  ++m_pages;
}

bool PdfDocument::Close() {
  if (m_closed) return cairo_surface_status(m_surface) == CAIRO_STATUS_SUCCESS;
  EndPage();
  m_closed = true;
  // Cairo writes the end of the file here, so Data() is complete only after this call.
  cairo_surface_finish(m_surface);
  return cairo_surface_status(m_surface) == CAIRO_STATUS_SUCCESS;
}

}  // namespace platform
