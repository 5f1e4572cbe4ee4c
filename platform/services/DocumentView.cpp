#include "platform/services/DocumentView.h"

#include <cairo.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/ui/TiledLayer.h"

namespace platform::services {

const char* DocumentStatusText(DocumentStatus status) {
  switch (status) {
    case DocumentStatus::kOpened: return "opened";
    case DocumentStatus::kUnreadable: return "the file cannot be read";
    case DocumentStatus::kNotPdf: return "the file is not a PDF document";
    case DocumentStatus::kDamaged: return "the document is damaged";
    case DocumentStatus::kEncrypted: return "the document is protected by a password";
    case DocumentStatus::kTooLarge: return "the document has too many pages";
  }
  return "unknown";
}

class PdfFile {
 public:
  // The document's pages and their sizes, or why not.
  static DocumentStatus Open(const std::string& path, std::shared_ptr<PdfFile>* out);
  ~PdfFile() {
    for (const Recorded& r : m_recorded) cairo_surface_destroy(r.surface);
    if (m_doc) g_object_unref(m_doc);
  }
  int PageCount() const { return static_cast<int>(m_sizes.size()); }
  Size PageSize(int page) const { return m_sizes[page]; }
  // Draws a page into rect (user space of ctx), scaled to fill it: on its
  // white paper for the screen; printing keeps what is meant for print only
  // and leaves out what is not, on no paper.
  void Draw(int page, GraphicsContext& ctx, const Rect& rect, bool printing) const;

 private:
  PdfFile() = default;
  // A recording of the page's drawing calls, lent to one caller at a time
  // until it gives it back (replaying one changes it): poppler reads a
  // page's content once for all of its tiles rather than once a tile. Null
  // when the page cannot be recorded, and with *lentOut set (not recording
  // it again) when lentOut is given and the page's recordings are all lent
  // out. Called under m_render.
  cairo_surface_t* BorrowRecording(int page, bool* lentOut) const;
  void ReturnRecording(cairo_surface_t* recording) const;

  PopplerDocument* m_doc = nullptr;
  std::vector<Size> m_sizes;
  // Guards the document (poppler is not to be used from two threads at
  // once) and m_recorded; a recording borrowed is replayed outside it.
  mutable std::mutex m_render;
  // The recordings kept, newest first: at most kRecordedPages pages, each
  // with as many recordings as painters borrowed at once (those not lent
  // out are dropped first).
  static constexpr size_t kRecordedPages = 3;
  static constexpr size_t kMaxRecordings = 2 * kRecordedPages;
  struct Recorded {
    int page = 0;
    cairo_surface_t* surface = nullptr;
    bool lent = false;
  };
  mutable std::vector<Recorded> m_recorded;
};

namespace {

constexpr size_t kHeaderWindow = 1024;  // where a PDF header may start

// Replays of recorded pages take turns across the process: Cairo composites
// every run of glyphs under one lock of the process's, and two painters
// replaying pages of text fought over it run by run, which took longer than
// replaying one after the other.
std::mutex& Replaying() {
  static std::mutex turn;
  return turn;
}

// Whether the first KiB holds a PDF header, as readers accept it.
bool HasPdfHeader(int fd) {
  char head[kHeaderWindow];
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n <= 0) return false;
  static const char kMagic[] = "%PDF-";
  return std::search(head, head + n, kMagic, kMagic + 5) != head + n;
}

}  // namespace

DocumentStatus PdfFile::Open(const std::string& path, std::shared_ptr<PdfFile>* out) {
  // Never through a link, never blocking on a pipe or device.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return DocumentStatus::kUnreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DocumentStatus::kUnreadable;
  }
  if (!HasPdfHeader(fd)) {
    close(fd);
    return DocumentStatus::kNotPdf;
  }
  // poppler opens the file this descriptor names (the same inode, whatever
  // happened to the path meanwhile); the descriptor is ours to close.
  std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(procPath.c_str(), nullptr, nullptr);
  PopplerDocument* doc = uri ? poppler_document_new_from_file(uri, nullptr, &error) : nullptr;
  g_free(uri);
  close(fd);
  if (!doc) {
    bool encrypted = error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED;
    if (error) g_error_free(error);
    return encrypted ? DocumentStatus::kEncrypted : DocumentStatus::kDamaged;
  }
  std::shared_ptr<PdfFile> file(new PdfFile);
  file->m_doc = doc;
  int pages = poppler_document_get_n_pages(doc);
  if (pages > DocumentView::kMaxPages) return DocumentStatus::kTooLarge;
  if (pages <= 0) return DocumentStatus::kDamaged;
  file->m_sizes.reserve(static_cast<size_t>(pages));
  for (int i = 0; i < pages; ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    if (!page) return DocumentStatus::kDamaged;
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    g_object_unref(page);
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return DocumentStatus::kDamaged;
    file->m_sizes.push_back(Size{w, h});
  }
  *out = std::move(file);
  return DocumentStatus::kOpened;
}

void PdfFile::Draw(int page, GraphicsContext& ctx, const Rect& rect, bool printing) const {
  if (page < 0 || page >= PageCount() || rect.IsEmpty()) return;
  Size size = m_sizes[page];
  AffineTransform m = ctx.GetUserSpaceToDeviceSpaceTransform();
  cairo_t* cr = ctx.CairoContext();
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_matrix_t cm;
  cairo_matrix_init(&cm, m.a, m.b, m.c, m.d, m.tx, m.ty);
  cairo_set_matrix(cr, &cm);
  cairo_translate(cr, rect.x, rect.y);
  cairo_scale(cr, rect.width / size.width, rect.height / size.height);
  cairo_rectangle(cr, 0, 0, size.width, size.height);
  cairo_clip(cr);
  cairo_surface_t* recording = nullptr;
  // A painter whose page's recording another one is replaying waits for
  // its turn and takes that recording then, rather than recording the page
  // again: the other gives it back before its turn ends.
  bool lentOut = false;
  if (!printing) {
    std::lock_guard<std::mutex> lock(m_render);
    recording = BorrowRecording(page, &lentOut);
  }
  std::unique_lock<std::mutex> turn(Replaying(), std::defer_lock);
  if (lentOut) {
    turn.lock();
    std::lock_guard<std::mutex> lock(m_render);
    recording = BorrowRecording(page, nullptr);
  }
  if (!recording) {
    if (turn.owns_lock()) turn.unlock();
    std::lock_guard<std::mutex> lock(m_render);
    if (PopplerPage* p = poppler_document_get_page(m_doc, page)) {
      if (printing) {
        poppler_page_render_for_printing(p, cr);
      } else {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        poppler_page_render(p, cr);
      }
      g_object_unref(p);
    }
  } else {
    // Replayed as vectors at the tile's own scale, only what meets the clip.
    // The replay is opaque (the paper is recorded), so where the page's
    // edges fall on whole device pixels it is copied rather than blended:
    // the same pixels.
    const Rect device = m.ApplyToRect(rect);
    auto whole = [](double v) { return std::fabs(v - std::nearbyint(v)) < 1e-6; };
    if (m.b == 0 && m.c == 0 && whole(device.x) && whole(device.y) && whole(device.x + device.width) &&
        whole(device.y + device.height))
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, recording, 0, 0);
    if (!turn.owns_lock()) turn.lock();
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);  // lets go of the recording
    std::lock_guard<std::mutex> lock(m_render);
    ReturnRecording(recording);
  }
  cairo_restore(cr);
}

cairo_surface_t* PdfFile::BorrowRecording(int page, bool* lentOut) const {
  for (size_t i = 0; i < m_recorded.size(); ++i) {
    if (m_recorded[i].page != page) continue;
    if (m_recorded[i].lent) {
      if (lentOut) *lentOut = true;
      continue;
    }
    std::rotate(m_recorded.begin(), m_recorded.begin() + static_cast<ptrdiff_t>(i),
                m_recorded.begin() + static_cast<ptrdiff_t>(i) + 1);
    m_recorded.front().lent = true;
    return m_recorded.front().surface;
  }
  if (lentOut && *lentOut) return nullptr;
  PopplerPage* p = poppler_document_get_page(m_doc, page);
  if (!p) return nullptr;
  // Unbounded: the paper reaches the edge pixels the page covers in part as
  // far as a fill of the page's rectangle would (the replay is clipped to
  // the page anyway).
  cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr);
  cairo_t* rc = cairo_create(recording);
  // The paper first: a replay then composites opaque pixels only.
  cairo_set_source_rgb(rc, 1, 1, 1);
  cairo_paint(rc);
  poppler_page_render(p, rc);
  g_object_unref(p);
  cairo_status_t status = cairo_status(rc);
  cairo_destroy(rc);
  if (status != CAIRO_STATUS_SUCCESS || cairo_surface_status(recording) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(recording);
    return nullptr;
  }
  m_recorded.insert(m_recorded.begin(), Recorded{page, recording, true});
  // Past the bounds, the oldest not lent out go.
  std::vector<int> pages;
  for (size_t i = 0; i < m_recorded.size();) {
    const Recorded& r = m_recorded[i];
    const bool newPage = std::find(pages.begin(), pages.end(), r.page) == pages.end();
    if (newPage) pages.push_back(r.page);
    if (!r.lent && (i >= kMaxRecordings || pages.size() > kRecordedPages)) {
      cairo_surface_destroy(r.surface);
      m_recorded.erase(m_recorded.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return recording;
}

void PdfFile::ReturnRecording(cairo_surface_t* recording) const {
  for (Recorded& r : m_recorded)
    if (r.surface == recording) r.lent = false;
}

namespace {

// What the tiles paint: the file and where its pages sit. Immutable; the
// view swaps in a new one when the layout changes.
struct PagePlan {
  std::shared_ptr<PdfFile> file;
  std::vector<Rect> rects;  // by page, in the layer's bounds space
};

// Where a tile (dirty, in the pages' space, m mapping it to the device)
// needs the grey ground, pages being those from first on: the tile less the
// rows of device pixels that one page covers whole from side to side. The
// page paints those rows opaque over anything beneath; the pixels a page
// covers in part blend onto the ground, so their rows keep it. Bands run
// across the whole tile; their edges between rows fall on whole device
// pixels, so nothing is blended there. The whole tile when m turns.
std::vector<Rect> GroundBands(const AffineTransform& m, const Rect& dirty, std::vector<Rect>::const_iterator first,
                              std::vector<Rect>::const_iterator end) {
  if (m.b != 0 || m.c != 0 || !m.IsInvertible()) return {dirty};
  constexpr double kSlack = 1e-6;
  const Rect tile = m.ApplyToRect(dirty);
  const AffineTransform back = m.Inverted();
  // The spans of the tile's height (in the pages' space) pages paint whole.
  std::vector<std::pair<double, double>> covered;
  for (auto it = first; it != end && it->MinY() < dirty.MaxY(); ++it) {
    const Rect page = m.ApplyToRect(*it);
    const double left = std::ceil(page.x - kSlack), right = std::floor(page.MaxX() + kSlack);
    const double top = std::ceil(page.y - kSlack), bottom = std::floor(page.MaxY() + kSlack);
    if (left > tile.x + kSlack || right < tile.MaxX() - kSlack || !(bottom > top)) continue;
    const Rect rows = back.ApplyToRect(Rect(tile.x, top, tile.width, bottom - top));
    covered.emplace_back(std::max(rows.MinY(), dirty.MinY()), std::min(rows.MaxY(), dirty.MaxY()));
  }
  std::sort(covered.begin(), covered.end());
  std::vector<Rect> bands;
  double y = dirty.MinY();
  for (const auto& [from, to] : covered) {
    if (from > y) bands.push_back(Rect(dirty.x, y, dirty.width, from - y));
    y = std::max(y, to);
  }
  if (dirty.MaxY() > y) bands.push_back(Rect(dirty.x, y, dirty.width, dirty.MaxY() - y));
  return bands;
}

// Paints the pages meeting each tile: grey ground, then each page on its
// white paper.
class PagesLayer : public ui::TiledLayer {
 public:
  void SetPlan(std::shared_ptr<const PagePlan> plan) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_plan = std::move(plan);
    }
    Invalidate();
  }
  void DrawContent(GraphicsContext& ctx, const Rect& dirty) override {
    std::shared_ptr<const PagePlan> plan;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      plan = m_plan;
    }
    static const std::vector<Rect> kNoPages;
    const std::vector<Rect>& rects = plan && plan->file ? plan->rects : kNoPages;
    // Pages are stacked downwards: the first one that may meet the tile.
    auto first = std::lower_bound(rects.begin(), rects.end(), dirty.MinY(),
                                  [](const Rect& r, double y) { return r.MaxY() <= y; });
    // The grey ground, unless one page covers the whole tile.
    if (first == rects.end() || first->Intersection(dirty) != dirty.Standardized()) {
      ctx.SetFillColor(Color(0.6, 0.6, 0.62, 1));
      for (const Rect& band : GroundBands(ctx.GetUserSpaceToDeviceSpaceTransform(), dirty, first, rects.end()))
        ctx.FillRect(band);
    }
    for (auto it = first; it != rects.end() && it->MinY() < dirty.MaxY(); ++it) {
      if (it->Intersection(dirty).IsEmpty()) continue;
      plan->file->Draw(static_cast<int>(it - rects.begin()), ctx, *it, false);
    }
  }

 protected:
  PagesLayer() = default;
  friend struct platform::ObjectAccess;

 private:
  std::mutex m_lock;
  std::shared_ptr<const PagePlan> m_plan;
};

class PageStackView : public ui::View {
 protected:
  PageStackView() = default;
  friend struct platform::ObjectAccess;
  std::shared_ptr<ui::Layer> MakeLayer() override { return Make<PagesLayer>(); }
};

}  // namespace

// The scroll view's delegate: it zooms the pages' view.
class DocumentView::ZoomTarget : public ui::ScrollViewDelegate {
 public:
  explicit ZoomTarget(std::weak_ptr<ui::View> pages) : m_pages(std::move(pages)) {}
  std::shared_ptr<ui::View> ViewForZooming(ui::ScrollView&) override { return m_pages.lock(); }

 private:
  std::weak_ptr<ui::View> m_pages;
};

std::shared_ptr<DocumentView> DocumentView::Create(const Rect& frame) {
  PLATFORM_MAIN_ONLY();
  auto view = Make<DocumentView>();
  view->SetFrame(frame);
  return view;
}

void DocumentView::DidInit() {
  View::DidInit();
  SetBackground(Color(0.6, 0.6, 0.62, 1));
  m_scroll = ui::ScrollView::Create(Bounds());
  m_pages = Make<PageStackView>();
  auto* tiles = static_cast<ui::TiledLayer*>(m_pages->Layer().get());
  tiles->SetTileSize(Size{kTilePixels, kTilePixels});  // until pages are placed
  // Every tile is covered by the grey ground or a page's white paper.
  tiles->SetOpaque(true);
  // The tiles draw only the plan, which changes before the invalidation.
  tiles->SetPaintsOnInvalidate(true);
  // Pages are mostly text, whose glyphs Cairo composites under one lock of
  // the process's: a second painter would only wait on the first.
  tiles->SetPaintsOneAtATime(true);
  // Levels for zooms 4, 2 and 1: zoomed in, the page is drawn again sharper.
  tiles->SetLevelsOfDetail(3);
  tiles->SetLevelBias(2);
  m_zoomTarget = std::make_shared<ZoomTarget>(m_pages);
  m_scroll->SetDelegate(m_zoomTarget);
  m_scroll->SetZoomLimits(1, kMaxZoom);
  m_scroll->AddChild(m_pages);
  AddChild(m_scroll);
}

void DocumentView::WillDestroy() {
  m_file.reset();
  View::WillDestroy();
}

DocumentStatus DocumentView::Open(const std::string& path) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<PdfFile> file;
  DocumentStatus status = PdfFile::Open(path, &file);
  if (status != DocumentStatus::kOpened) {
    LogWrite(std::string("document view: not shown: ") + DocumentStatusText(status));
    Close();
    return status;
  }
  m_file = std::move(file);
  m_placedWidth = -1;
  PlacePages();
  const ui::Insets& inset = m_scroll->ContentInset();
  m_scroll->SetContentOffset(Point{-inset.left, -inset.top});
  return status;
}

void DocumentView::Close() {
  PLATFORM_MAIN_ONLY();
  m_file.reset();
  m_placedWidth = -1;
  PlacePages();
}

int DocumentView::PageCount() const { return m_file ? m_file->PageCount() : 0; }

Size DocumentView::PageSize(int page) const {
  if (!m_file || page < 0 || page >= m_file->PageCount()) return Size{};
  return m_file->PageSize(page);
}

Rect DocumentView::PageRect(int page) const {
  if (page < 0 || page >= static_cast<int>(m_rects.size())) return Rect::Null();
  return m_rects[page];
}

void DocumentView::SetContentInset(const ui::Insets& inset) {
  PLATFORM_MAIN_ONLY();
  m_scroll->SetContentInset(inset);
  m_placedWidth = -1;
  InvalidateLayout();
}

void DocumentView::Layout() {
  m_scroll->SetFrame(Rect(Point{}, Bounds().GetSize()));
  PlacePages();
}

Size DocumentView::TileSizeFor(double pageStep, double scale) {
  // The fewest rows of equal height within the cap; at least half the cap
  // high, so a small page does not make many small tiles.
  const double step = pageStep * scale;
  if (!std::isfinite(step) || !(step >= kTilePixels / 2)) return Size{kTilePixels, kTilePixels};
  const double rows = std::ceil(step / kTilePixels - 1e-9);
  return Size{kTilePixels, std::min(kTilePixels, std::ceil(step / rows - 1e-9))};
}

void DocumentView::PlacePages() {
  const ui::Insets& inset = m_scroll->ContentInset();
  double width = std::max(0.0, Bounds().width - inset.left - inset.right);
  if (width == m_placedWidth) return;
  m_placedWidth = width;
  m_scroll->SetZoomScale(1);
  auto plan = std::make_shared<PagePlan>();
  plan->file = m_file;
  double y = 0;
  int count = m_file ? m_file->PageCount() : 0;
  plan->rects.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Size size = m_file->PageSize(i);
    double w = width, h = size.height * width / size.width;
    if (h > kMaxPageAspect * width) {
      h = kMaxPageAspect * width;
      w = size.width * h / size.height;
    }
    if (i > 0) y += kPageGap;
    plan->rects.push_back(Rect((width - w) / 2, y, w, h));
    y += h;
  }
  m_rects = plan->rects;
  auto* tiles = static_cast<ui::TiledLayer*>(m_pages->Layer().get());
  tiles->SetTileSize(TileSizeFor(plan->rects.empty() ? 0 : plan->rects.front().height + kPageGap,
                                 CurrentDeviceProfile().screenScale));
  m_pages->SetFrame(Rect(0, 0, width, y));
  m_scroll->SetContentSize(Size{width, y});
  static_cast<PagesLayer&>(*m_pages->Layer()).SetPlan(std::move(plan));
}

std::shared_ptr<ui::PrintFormatter> DocumentView::MakePrintFormatter() {
  PLATFORM_MAIN_ONLY();
  return std::make_shared<DocumentPrintFormatter>(m_file);
}

int DocumentPrintFormatter::PageCount(Size) { return m_file ? m_file->PageCount() : 0; }

void DocumentPrintFormatter::DrawPage(int page, GraphicsContext& ctx, Size printable) {
  PLATFORM_MAIN_ONLY();
  if (!m_file || page < 0 || page >= m_file->PageCount()) return;
  Size size = m_file->PageSize(page);
  double scale = std::min(printable.width / size.width, printable.height / size.height);
  double w = size.width * scale, h = size.height * scale;
  m_file->Draw(page, ctx, Rect((printable.width - w) / 2, 0, w, h), true);
}

}  // namespace platform::services
