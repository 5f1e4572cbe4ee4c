/*
 * Draws paths, images, layers, gradients and glyphs onto a Cairo surface. Coordinates pass through
 * the CTM and the origin's flip into device space; the current path is stored already mapped. A
 * simple paint goes straight to m_cr, while others become a DrawOp whose parts pair a source with
 * a shape, and Draw sends it through DrawShadow and Composite. Layers and masks that land on whole
 * pixels are handed to pixman instead. State is split between m_state and m_cr, which holds the
 * line style and the clip, so saves, restores and transparency layers must move both in step.
 */
#include "platform/graphics/GraphicsContext.h"

#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/graphics/Font.h"
#include "platform/graphics/GaussianBlur.h"

namespace platform {

namespace {

using SurfacePtr = std::shared_ptr<cairo_surface_t>;

// Cairo reports failure through an error surface rather than a null pointer, hence the status
// test. The shared pointer lets drawing closures hold the surface; the last holder destroys it.
// Callers must expect null.
SurfacePtr MakeSurface(cairo_format_t format, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(format, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return SurfacePtr(s, cairo_surface_destroy);
}

void ToCairo(const AffineTransform& t, cairo_matrix_t* m) {
  // Both sides use x' = a x + c y + tx and y' = b x + d y + ty, so the six numbers pass over in
  // the same order.
  cairo_matrix_init(m, t.a, t.b, t.c, t.d, t.tx, t.ty);
}

void SetMatrix(cairo_t* cr, const AffineTransform& t) {
  cairo_matrix_t m;
  ToCairo(t, &m);
  cairo_set_matrix(cr, &m);
}

// A Cairo pattern matrix runs from user space to pattern space, the opposite of the direction in
// which a placement is usually written. Callers build t that way round.
void SetPatternMatrix(cairo_pattern_t* p, const AffineTransform& t) {
  cairo_matrix_t m;
  ToCairo(t, &m);
  cairo_pattern_set_matrix(p, &m);
}

cairo_filter_t FilterFor(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::kNone:
      return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::kLow:
      return CAIRO_FILTER_BILINEAR;
    case InterpolationQuality::kHigh:
      return CAIRO_FILTER_BEST;
    case InterpolationQuality::kDefault:
    case InterpolationQuality::kMedium:
      return CAIRO_FILTER_GOOD;
  }
  // Reached by a value that none of the cases name.
  return CAIRO_FILTER_GOOD;
}

cairo_operator_t OperatorFor(BlendMode m) {
  switch (m) {
    case BlendMode::kNormal:
      return CAIRO_OPERATOR_OVER;
    case BlendMode::kClear:
      return CAIRO_OPERATOR_CLEAR;
    case BlendMode::kCopy:
      return CAIRO_OPERATOR_SOURCE;
    case BlendMode::kSourceIn:
      return CAIRO_OPERATOR_IN;
    case BlendMode::kSourceOut:
      return CAIRO_OPERATOR_OUT;
    case BlendMode::kSourceAtop:
      return CAIRO_OPERATOR_ATOP;
    case BlendMode::kDestinationOver:
      return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::kDestinationIn:
      return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::kDestinationOut:
      return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::kDestinationAtop:
      return CAIRO_OPERATOR_DEST_ATOP;
    case BlendMode::kXor:
      return CAIRO_OPERATOR_XOR;
    case BlendMode::kPlusDarker:
      return CAIRO_OPERATOR_OVER;  // composited by the layer on image surfaces
    case BlendMode::kPlusLighter:
      return CAIRO_OPERATOR_ADD;
  }
  return CAIRO_OPERATOR_OVER;
}

// Modes Cairo applies to the destination outside the shape, or lacks.
bool NeedsLayer(BlendMode m) {
  // In Cairo the IN, OUT, DEST_IN and DEST_ATOP operators also change the clip area the shape
  // leaves uncovered. CLEAR and SOURCE are bounded by the shape there, so they need no entry here.
  return m == BlendMode::kSourceIn || m == BlendMode::kSourceOut || m == BlendMode::kDestinationIn ||
         m == BlendMode::kDestinationAtop || m == BlendMode::kPlusDarker;
}

// Modes with op(0, D) = D that are linear in the source: painting a group of
// (source x coverage) with an alpha gives the bounded result.
bool LinearBounded(BlendMode m) {
  // Clear and copy are left out: an empty source pixel erases the destination under them, so
  // painting a group over the whole clip would wipe what lies outside the shape.
  return m == BlendMode::kNormal || m == BlendMode::kSourceAtop || m == BlendMode::kDestinationOver ||
         m == BlendMode::kDestinationOut || m == BlendMode::kXor || m == BlendMode::kPlusLighter;
}

double MaxScale(const AffineTransform& t) {
  // Lengths of the mapped unit vectors along x and y. A scale of 2 by 3 gives 3; a pure rotation
  // gives 1. It converts line widths to a reach in device pixels.
  return std::max(std::hypot(t.a, t.b), std::hypot(t.c, t.d));
}

bool Finite(const Rect& r) {
  // A null rectangle fails here because of its infinite origin, whereas Rect::Infinite consists of
  // finite numbers and passes.
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

bool Finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

Rect RoundOut(const Rect& r) {
  // A null rectangle is handed back as it is, since infinity minus infinity would make its width
  // NaN. Otherwise x = 1.2 with width 2.5 becomes 1 to 4, a width of 3.
  if (r.IsNull()) return r;
  Rect s = r.Standardized();
  double x0 = std::floor(s.x), y0 = std::floor(s.y);
  double x1 = std::ceil(s.x + s.width), y1 = std::ceil(s.y + s.height);
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// Appends path to the Cairo context's (empty) current path. The current
// point and the subpath's start follow Cairo's rules, so that a quadratic
// curve after a close starts where Cairo's current point is. With kMapped,
// each point goes through toDevice first, and the elements are taken as
// MutablePath::AddPath takes them into an empty path (nothing before the
// first move, no close right after a close), so that Cairo gets the very
// points it would get from that path. One pass, each element's points mapped
// as its call needs them.
template <bool kMapped>
void AppendPathElements(cairo_t* cr, const std::vector<Path::Element>& elements, const AffineTransform& toDevice) {
  using Type = Path::ElementType;
  // The choice is made at compile time, so the unmapped form carries no transform work per point.
  const auto map = [&](Point p) {
    if constexpr (kMapped) {
      return toDevice.Apply(p);
    } else {
      return p;
    }
  };
  Point cur, start;
  bool hasCurrent = false;
  bool closed = false;
  for (const Path::Element& e : elements) {
    switch (e.type) {
      case Type::kMoveTo: {
        const Point p = map(e.points[0]);
        cairo_move_to(cr, p.x, p.y);
        // Remembers where the subpath began, because a later close brings the current point back
        // here.
        start = cur = p;
        break;
      }
      case Type::kLineTo: {
        // The continue leaves both flags alone, so elements ahead of the first move leave no
        // trace. The unmapped form lets them through and relies on Cairo's own rule for a missing
        // current point.
        if (kMapped && !hasCurrent) continue;
        const Point p = map(e.points[0]);
        cairo_line_to(cr, p.x, p.y);
        // Cairo treats a line without a current point as a move, so the subpath starts at p.
        if (!hasCurrent) start = p;
        cur = p;
        break;
      }
      case Type::kQuadCurveTo: {
        if (kMapped && !hasCurrent) continue;
        const Point q = map(e.points[0]), end = map(e.points[1]);
        // Raises the quadratic to a cubic: each control point lies two thirds of the way from its
        // end to the quadratic's control. From (0,0) over (3,3) to (6,0) the controls become (2,2)
        // and (4,2).
        const Point c1{cur.x + 2.0 / 3 * (q.x - cur.x), cur.y + 2.0 / 3 * (q.y - cur.y)};
        cairo_curve_to(cr, c1.x, c1.y, end.x + 2.0 / 3 * (q.x - end.x), end.y + 2.0 / 3 * (q.y - end.y), end.x,
                       end.y);
        // For a curve without a current point, Cairo first moves to the first control point, so
        // that is where the subpath starts.
        if (!hasCurrent) start = c1;
        cur = end;
        break;
      }
      case Type::kCurveTo: {
        if (kMapped && !hasCurrent) continue;
        const Point c1 = map(e.points[0]), c2 = map(e.points[1]), end = map(e.points[2]);
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
        if (!hasCurrent) start = c1;
        cur = end;
        break;
      }
      case Type::kCloseSubpath:
        if (kMapped && (!hasCurrent || closed)) continue;
        cairo_close_path(cr);
        if (hasCurrent) cur = start;
        closed = true;
        // Leaves the switch past the lines below it: they would clear the closed flag just set,
        // and a second close in a row would no longer be recognised in the mapped form.
        continue;
    }
    hasCurrent = true;
    closed = false;
  }
}

// A null toDevice means the points are in device space already and the elements go to Cairo
// unfiltered. In both cases the caller must have set the identity matrix, or the points would be
// transformed once more.
void AppendPath(cairo_t* cr, const Path& path, const AffineTransform* toDevice = nullptr) {
  if (toDevice)
    AppendPathElements<true>(cr, path.Elements(), *toDevice);
  else
    AppendPathElements<false>(cr, path.Elements(), AffineTransform());
}

// Setting Cairo state costs a call into Cairo: a value already in force is
// left alone. Cairo's own getters say what is in force, across its saves and
// restores too.
std::atomic<bool> g_skipRedundantState{true};

// With skipping turned off this is false whatever the comparison says, so the setters call Cairo
// each time. Relaxed order is enough: the flag guards no other data.
bool InForce(bool same) { return same && g_skipRedundantState.load(std::memory_order_relaxed); }

void SetFillRule(cairo_t* cr, cairo_fill_rule_t rule) {
  if (!InForce(cairo_get_fill_rule(cr) == rule)) cairo_set_fill_rule(cr, rule);
}

void SetAntialias(cairo_t* cr, cairo_antialias_t antialias) {
  if (!InForce(cairo_get_antialias(cr) == antialias)) cairo_set_antialias(cr, antialias);
}

void SetOperator(cairo_t* cr, cairo_operator_t op) {
  if (!InForce(cairo_get_operator(cr) == op)) cairo_set_operator(cr, op);
}

void SetLineWidth(cairo_t* cr, double width) {
  if (!InForce(cairo_get_line_width(cr) == width)) cairo_set_line_width(cr, width);
}

cairo_line_cap_t CairoCap(LineCap c) {
  // Anything other than round or square becomes a butt cap, as the join below falls back to a
  // miter.
  return c == LineCap::kRound ? CAIRO_LINE_CAP_ROUND
                              : c == LineCap::kSquare ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t CairoJoin(LineJoin j) {
  return j == LineJoin::kRound ? CAIRO_LINE_JOIN_ROUND
                               : j == LineJoin::kBevel ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER;
}

// Adds the two darknesses (alpha minus colour) and takes them from the summed alpha. Opaque 200
// over opaque 100 gives 255 - 55 - 155 = 45. A transparent source (all zero) leaves the
// destination as it was. Byte 3 of a pixel is taken as alpha, so rows must hold B, G, R, A in
// memory.
void PremultipliedPlusDarker(uint8_t* dst, const uint8_t* src, int w, int h, size_t dstStride,
                             size_t srcStride) {
  for (int y = 0; y < h; ++y) {
    uint8_t* d = dst + y * dstStride;
    const uint8_t* s = src + y * srcStride;
    for (int x = 0; x < w; ++x, d += 4, s += 4) {
      int sa = s[3], da = d[3];
      // Alpha is capped at 255, and the colours are measured against this capped value, which also
      // keeps them at or below it.
      int ra = std::min(255, sa + da);
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(std::max(0, ra - (sa - s[c]) - (da - d[c])));
      d[3] = static_cast<uint8_t>(ra);
    }
  }
}

}  // namespace

GraphicsContext::GraphicsContext(cairo_surface_t* surface, double width, double height, ContextOrigin origin)
    : m_surface(cairo_surface_reference(surface)),
      m_cr(cairo_create(surface)),
      m_width(static_cast<int>(std::ceil(width))),
      m_height(static_cast<int>(std::ceil(height))),
      m_baseHeight(height),
      m_origin(origin),
      m_path(MutablePath::Create()) {
  // Sets the degenerate flag for the starting transform, which the drawing calls test before they
  // do anything.
  CTMChanged();
}

GraphicsContext::~GraphicsContext() {
  // The pixman images point into the surface's memory without owning it, so they go before the
  // surface does.
  for (pixman_image_t* image : m_pixelImages) {
    if (image) pixman_image_unref(image);
  }
  cairo_destroy(m_cr);
  cairo_surface_destroy(m_surface);
}

RefPtr<GraphicsContext> GraphicsContext::CreateForSurface(cairo_surface_t* surface, double width, double height,
                                                          ContextOrigin origin) {
  // Written as !(width > 0) so that NaN is refused as well. The upper bound keeps the rounded size
  // within int.
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || !(width > 0) || !(height > 0) ||
      width > INT32_MAX || height > INT32_MAX)
    return nullptr;
  RefPtr<GraphicsContext> c = RefPtr<GraphicsContext>::Adopt(new GraphicsContext(surface, width, height, origin));
  // cairo_create returns a context even on failure, with the error in its status. Returning here
  // drops the last reference and frees what the constructor took.
  if (cairo_status(c->m_cr) != CAIRO_STATUS_SUCCESS) return nullptr;
  return c;
}

RefPtr<GraphicsContext> GraphicsContext::CreateBitmap(int width, int height, PixelFormat format,
                                                      ContextOrigin origin) {
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CairoFormat(format), width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  RefPtr<GraphicsContext> c = CreateForSurface(s, width, height, origin);
  // The new context holds its own reference by now. If it could not be made, this frees the
  // surface.
  cairo_surface_destroy(s);
  return c;
}

RefPtr<GraphicsContext> GraphicsContext::CreateBitmapWithData(void* data, int width, int height,
                                                              size_t bytesPerRow, PixelFormat format,
                                                              ContextOrigin origin) {
  // One byte a pixel for alpha, four otherwise. A negative width turns into a huge number here,
  // but the test below refuses it before the value matters.
  size_t minRow = format == PixelFormat::kAlpha8 ? static_cast<size_t>(width) : static_cast<size_t>(width) * 4;
  // Cairo wants rows that are a multiple of 4 bytes: an alpha bitmap 101 pixels wide needs at
  // least 104 bytes a row. Its stride is an int, hence the upper limit.
  if (!data || width <= 0 || height <= 0 || bytesPerRow < minRow || bytesPerRow % 4 != 0 ||
      bytesPerRow > static_cast<size_t>(INT32_MAX) || reinterpret_cast<uintptr_t>(data) % 4 != 0)
    return nullptr;
  // Cairo draws into the given memory without copying it, so the memory must stay valid for as
  // long as the surface is in use.
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data),
                                                           CairoFormat(format), width, height,
                                                           static_cast<int>(bytesPerRow));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  RefPtr<GraphicsContext> c = CreateForSurface(s, width, height, origin);
  cairo_surface_destroy(s);
  return c;
}

bool GraphicsContext::IsBitmap() const { return cairo_surface_get_type(m_surface) == CAIRO_SURFACE_TYPE_IMAGE; }

uint8_t* GraphicsContext::BitmapData() {
  if (!IsBitmap()) return nullptr;
  // Drawing still pending in Cairo has to reach the memory before it is read. Code that writes
  // through the pointer must also mark the surface dirty, as SetPatternSource does.
  cairo_surface_flush(m_surface);
  return cairo_image_surface_get_data(m_surface);
}

size_t GraphicsContext::BytesPerRow() const {
  return IsBitmap() ? static_cast<size_t>(cairo_image_surface_get_stride(m_surface)) : 0;
}

PixelFormat GraphicsContext::BitmapFormat() const {
  if (IsBitmap()) {
    cairo_format_t f = cairo_image_surface_get_format(m_surface);
    if (f == CAIRO_FORMAT_RGB24) return PixelFormat::kOpaqueBGRX;
    if (f == CAIRO_FORMAT_A8) return PixelFormat::kAlpha8;
  }
  // The answer for ARGB32 and equally for a surface that is not a bitmap; ask IsBitmap to tell
  // them apart.
  return PixelFormat::kPremultipliedBGRA;
}

RefPtr<Image> GraphicsContext::CreateImage() {
  // BitmapData flushes first, so the image sees the drawing made so far. A surface without pixel
  // memory gives null.
  uint8_t* data = BitmapData();
  if (!data) return nullptr;
  return Image::CreateCopyOfData(data, m_width, m_height, BytesPerRow(), BitmapFormat());
}

RefPtr<GraphicsContext> GraphicsContext::CreateLayer(int width, int height) {
  return CreateBitmap(width, height, PixelFormat::kPremultipliedBGRA, ContextOrigin::kBottomUp);
}

void GraphicsContext::Flush() { cairo_surface_flush(m_surface); }

// ---------------------------------------------------------------- state

void GraphicsContext::SaveGState() {
  // Two stacks grow together: Cairo's holds the clip and the line style, m_stack the rest. Pushing
  // one without the other would pair a later restore with the wrong state.
  cairo_save(m_cr);
  // Room for a layer tree's usual depth at once, rather than growing (and
  // copying every saved state) a step at a time.
  if (m_stack.capacity() == 0) m_stack.reserve(kSavedStatesReserved);
  m_stack.push_back(m_state);
}

bool GraphicsContext::RestoreGState() {
  // Inside a transparency layer the states saved before it are out of reach. With two saves before
  // the layer, its own push makes the depth 3, and restores stop there until EndTransparencyLayer.
  size_t floor = m_layers.empty() ? 0 : m_layers.back().stackDepth;
  // Refused before Cairo hears of it: a cairo_restore without a matching save would put m_cr in an
  // error state for good.
  if (m_stack.size() <= floor) return false;
  cairo_restore(m_cr);
  m_state = std::move(m_stack.back());
  m_stack.pop_back();
  return true;
}

// A NaN or infinite alpha counts as opaque; other values are cut to 0 .. 1.
void GraphicsContext::SetAlpha(double alpha) { m_state.alpha = std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0); }
void GraphicsContext::SetBlendMode(BlendMode mode) { m_state.blend = mode; }
void GraphicsContext::CopyDrawingStateFrom(const GraphicsContext& other) {
  // Copies paints, text settings and line style. The CTM, the clip, alpha, blend mode and shadow
  // of this context stay as they are.
  m_state.fill = other.m_state.fill;
  m_state.stroke = other.m_state.stroke;
  m_state.interpolation = other.m_state.interpolation;
  m_state.antialias = other.m_state.antialias;
  m_state.textMatrix = other.m_state.textMatrix;
  m_state.font = other.m_state.font;
  m_state.fontSize = other.m_state.fontSize;
  m_state.textMode = other.m_state.textMode;
  // The line style lives on the Cairo contexts rather than in m_state, so it has to be carried
  // over call by call.
  cairo_set_line_width(m_cr, cairo_get_line_width(other.m_cr));
  cairo_set_line_cap(m_cr, cairo_get_line_cap(other.m_cr));
  cairo_set_line_join(m_cr, cairo_get_line_join(other.m_cr));
  cairo_set_miter_limit(m_cr, cairo_get_miter_limit(other.m_cr));
  const int dashes = cairo_get_dash_count(other.m_cr);
  std::vector<double> lengths(static_cast<size_t>(std::max(dashes, 0)));
  double offset = 0;
  cairo_get_dash(other.m_cr, lengths.data(), &offset);
  // With a count of 0 this turns dashing off, so a solid line in the other context also replaces
  // dashes set here.
  cairo_set_dash(m_cr, lengths.data(), dashes, offset);
}

void GraphicsContext::SetInterpolationQuality(InterpolationQuality q) { m_state.interpolation = q; }
void GraphicsContext::SetShouldAntialias(bool antialias) { m_state.antialias = antialias; }

void GraphicsContext::SetRedundantStateSkippingForTesting(bool skip) {
  g_skipRedundantState.store(skip, std::memory_order_relaxed);
}

void GraphicsContext::SetLineWidth(double width) {
  // The qualifier is needed because the member function hides the helper of the same name.
  // Negative widths become 0, which strokes as one device pixel, and non-finite ones become 1.
  platform::SetLineWidth(m_cr, std::isfinite(width) ? std::max(0.0, width) : 1.0);
}
double GraphicsContext::LineWidth() const { return cairo_get_line_width(m_cr); }
void GraphicsContext::SetLineCap(LineCap cap) {
  if (!InForce(cairo_get_line_cap(m_cr) == CairoCap(cap))) cairo_set_line_cap(m_cr, CairoCap(cap));
}
void GraphicsContext::SetLineJoin(LineJoin join) {
  if (!InForce(cairo_get_line_join(m_cr) == CairoJoin(join))) cairo_set_line_join(m_cr, CairoJoin(join));
}
void GraphicsContext::SetMiterLimit(double limit) {
  // A NaN or infinite limit is ignored and the earlier one stays in force.
  if (std::isfinite(limit) && !InForce(cairo_get_miter_limit(m_cr) == limit)) cairo_set_miter_limit(m_cr, limit);
}

void GraphicsContext::SetLineDash(double phase, const double* lengths, size_t count) {
  double total = 0;
  // Stops at the first bad value: a single negative or non-finite length makes the whole pattern
  // invalid, and a null array does too.
  bool valid = lengths != nullptr && std::isfinite(phase);
  for (size_t i = 0; valid && i < count; ++i) {
    valid = std::isfinite(lengths[i]) && lengths[i] >= 0;
    total += valid ? lengths[i] : 0;
  }
  // Cairo rejects negative or all-zero lengths; both draw solid lines.
  if (!valid || count == 0 || total <= 0) {
    if (!InForce(cairo_get_dash_count(m_cr) == 0)) cairo_set_dash(m_cr, nullptr, 0, 0);
    return;
  }
  // The comparison uses a fixed buffer, so patterns of more than 16 lengths skip it and are simply
  // set again. The count is compared first, as cairo_get_dash writes as many lengths as are in
  // force.
  if (cairo_get_dash_count(m_cr) == static_cast<int>(count) && count <= 16) {
    double current[16];
    double currentPhase = 0;
    cairo_get_dash(m_cr, current, &currentPhase);
    if (InForce(currentPhase == phase && std::equal(lengths, lengths + count, current))) return;
  }
  cairo_set_dash(m_cr, lengths, static_cast<int>(count), phase);
}

// Reads the line style back from Cairo, where the setters put it. Closures that stroke later, on
// another Cairo context, carry this copy.
StrokeStyle GraphicsContext::CurrentStrokeStyle() const {
  StrokeStyle s;
  s.width = cairo_get_line_width(m_cr);
  cairo_line_cap_t cap = cairo_get_line_cap(m_cr);
  s.cap = cap == CAIRO_LINE_CAP_ROUND ? LineCap::kRound : cap == CAIRO_LINE_CAP_SQUARE ? LineCap::kSquare : LineCap::kButt;
  cairo_line_join_t join = cairo_get_line_join(m_cr);
  s.join = join == CAIRO_LINE_JOIN_ROUND ? LineJoin::kRound : join == CAIRO_LINE_JOIN_BEVEL ? LineJoin::kBevel : LineJoin::kMiter;
  s.miterLimit = cairo_get_miter_limit(m_cr);
  int n = cairo_get_dash_count(m_cr);
  if (n > 0) {
    s.dashes.resize(static_cast<size_t>(n));
    cairo_get_dash(m_cr, s.dashes.data(), &s.dashPhase);
  }
  return s;
}

void GraphicsContext::SetFillColor(const Color& color) {
  m_state.fill.color = color;
  // A pattern takes precedence over the colour when painting, so it must be dropped for the colour
  // to show.
  m_state.fill.pattern = nullptr;
}

void GraphicsContext::SetStrokeColor(const Color& color) {
  m_state.stroke.color = color;
  m_state.stroke.pattern = nullptr;
}

void GraphicsContext::SetFillPattern(RefPtr<Pattern> pattern, double alpha) {
  // A null pattern brings back the colour set last, since SetFillPattern leaves the colour
  // untouched.
  m_state.fill.pattern = std::move(pattern);
  m_state.fill.patternAlpha = std::clamp(alpha, 0.0, 1.0);
}

void GraphicsContext::SetStrokePattern(RefPtr<Pattern> pattern, double alpha) {
  m_state.stroke.pattern = std::move(pattern);
  m_state.stroke.patternAlpha = std::clamp(alpha, 0.0, 1.0);
}

void GraphicsContext::SetShadow(Size offset, double blur) {
  // The default shadow colour is black at one third opacity.
  SetShadowWithColor(offset, blur, Color(0, 0, 0, 1.0 / 3));
}

void GraphicsContext::SetShadowWithColor(Size offset, double blur, std::optional<Color> color) {
  // Starts from no shadow, so that a missing or fully transparent colour switches it off.
  m_state.shadow = ShadowState();
  if (!color || color->alpha <= 0) return;
  m_state.shadow.on = true;
  // The offset is kept as given and is read later in device pixels: neither scaling nor rotating
  // the CTM changes where the shadow falls.
  m_state.shadow.offset = {std::isfinite(offset.width) ? offset.width : 0,
                           std::isfinite(offset.height) ? offset.height : 0};
  m_state.shadow.blur = std::isfinite(blur) ? std::max(0.0, blur) : 0;
  m_state.shadow.color = *color;
}

// ---------------------------------------------------------------- transforms

AffineTransform GraphicsContext::BaseToDevice() const {
  // Device rows run downwards, so a bottom-up context mirrors y: with a height of 100, y = 10
  // lands on device y = 90.
  if (m_origin == ContextOrigin::kBottomUp) return AffineTransform(1, 0, 0, -1, 0, m_baseHeight);
  return AffineTransform();
}

AffineTransform GraphicsContext::GetUserSpaceToDeviceSpaceTransform() const {
  if (m_origin != ContextOrigin::kBottomUp) return m_state.ctm;
  // The CTM first, then the flip. The CTM is kept without the flip, so callers see the plain user
  // transform in m_state.ctm.
  return AffineTransform::Concat(m_state.ctm, BaseToDevice());
}

// Must follow each change of m_state.ctm. A singular transform would collapse shapes and cannot be
// inverted, so the drawing, path and clip calls return early while the flag is set.
void GraphicsContext::CTMChanged() { m_state.degenerate = !GetUserSpaceToDeviceSpaceTransform().IsInvertible(); }

void GraphicsContext::ConcatCTM(const AffineTransform& t) {
  if (InForce(t.IsIdentity())) return;
  // The new operation goes in front of what is there, so it acts on the coordinates first.
  // ScaleCTM(2, 2) followed by TranslateCTM(5, 0) sends x = 0 to 10, not 5.
  m_state.ctm = AffineTransform::Concat(t, m_state.ctm);
  CTMChanged();
}
void GraphicsContext::TranslateCTM(double tx, double ty) { ConcatCTM(AffineTransform::MakeTranslation(tx, ty)); }
void GraphicsContext::ScaleCTM(double sx, double sy) { ConcatCTM(AffineTransform::MakeScale(sx, sy)); }
void GraphicsContext::RotateCTM(double radians) { ConcatCTM(AffineTransform::MakeRotation(radians)); }

Point GraphicsContext::ConvertPointToDeviceSpace(Point p) const {
  return GetUserSpaceToDeviceSpaceTransform().Apply(p);
}
Point GraphicsContext::ConvertPointToUserSpace(Point p) const {
  // Meaningful while the transform is invertible: Inverted hands a singular one back unchanged.
  return GetUserSpaceToDeviceSpaceTransform().Inverted().Apply(p);
}
Rect GraphicsContext::ConvertRectToDeviceSpace(const Rect& r) const {
  return GetUserSpaceToDeviceSpaceTransform().ApplyToRect(r);
}
Rect GraphicsContext::ConvertRectToUserSpace(const Rect& r) const {
  // Under a rotation the result is the box around the mapped corners, so it may be larger than the
  // region that came in.
  return GetUserSpaceToDeviceSpaceTransform().Inverted().ApplyToRect(r);
}

// ---------------------------------------------------------------- clipping

void GraphicsContext::SetPathOnCairo(cairo_t* cr) const {
  // m_path already holds device coordinates, so Cairo must not transform them again.
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  AppendPath(cr, *m_path);
}

void GraphicsContext::ClipToRect(const Rect& r) { ClipToRects(&r, 1); }

void GraphicsContext::ClipToRects(const Rect* rects, size_t count) {
  // A singular transform leaves the clip as it was.
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  std::optional<DeviceBox> box;
  // A count other than 1, or a single null rectangle, yields null here and so takes the path
  // branch below.
  const Rect first = count == 1 ? rects[0].Standardized() : Rect::Null();
  if (!first.IsNull()) {
    // One rectangle: its corners go to Cairo without a path.
    const DeviceQuad quad = DeviceQuad::Map(first, u);
    box = ClipBoxOf(quad);
    // The clip in force already lies inside the new box, so intersecting the two would change
    // nothing. With a bound of 10 .. 50, clipping to 0 .. 100 is skipped.
    if (ClipLiesWithin(box)) return;
    ClipCairoToDeviceQuad(quad);
  } else {
    MutablePath& p = ScratchPath();
    for (size_t i = 0; i < count; ++i) {
      Rect r = rects[i].Standardized();
      // Null rectangles add nothing. If no rectangle is left, the empty path clips everything
      // away.
      if (r.IsNull()) continue;
      p.AddRect(r, &u);
    }
    box = ClipBoxOf(p);
    if (ClipLiesWithin(box)) return;
    ClipCairoToDevicePath(p);
  }
  // A fresh number names each new clip, and 0 stands for none made yet. A restore brings the old
  // number back together with the old clip, so ClipPixelBoxes can use it as a cache key.
  m_state.clip = ++m_clipCount;
  if (box) {
    // Clips only ever shrink: the clip lies within both boxes.
    const std::optional<DeviceBox>& before = m_state.clipBound;
    // Without an earlier bound the new box is the bound; otherwise the two are intersected. The
    // result limits the clip from outside and need not equal it.
    m_state.clipBound = before ? DeviceBox{std::max(before->x0, box->x0), std::max(before->y0, box->y0),
                                           std::min(before->x1, box->x1), std::min(before->y1, box->y1)}
                               : *box;
  }
}

std::optional<GraphicsContext::DeviceBox> GraphicsContext::ClipBoxOf(const Path& devicePath) const {
  const std::vector<Path::Element>& e = devicePath.Elements();
  // Accepts exactly one move, three lines and a close, the shape a single rectangle produces. Two
  // rectangles give ten elements and thus no box.
  if (e.size() != 5 || e[0].type != Path::ElementType::kMoveTo || e[1].type != Path::ElementType::kLineTo ||
      e[2].type != Path::ElementType::kLineTo || e[3].type != Path::ElementType::kLineTo ||
      e[4].type != Path::ElementType::kCloseSubpath) {
    return std::nullopt;
  }
  const Point a = e[0].points[0], b = e[1].points[0], c = e[2].points[0], d = e[3].points[0];
  return ClipBoxOf(DeviceQuad{{a, b, c, d}});
}

std::optional<GraphicsContext::DeviceBox> GraphicsContext::ClipBoxOf(const DeviceQuad& quad) const {
  const Point a = quad.corners[0], b = quad.corners[1], c = quad.corners[2], d = quad.corners[3];
  // The first edge may run along x or, after a quarter turn, along y. Equality is exact: a corner
  // off by the least amount means no box, and the caller then clips in the ordinary way.
  const bool alongX = a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x;
  const bool alongY = a.x == b.x && b.y == c.y && c.x == d.x && d.y == a.y;
  if (!alongX && !alongY) return std::nullopt;
  const DeviceBox box{std::min(a.x, c.x), std::min(a.y, c.y), std::max(a.x, c.x), std::max(a.y, c.y)};
  if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) || !std::isfinite(box.y1)) {
    return std::nullopt;
  }
  // Without antialiasing Cairo moves the edges to whole pixels.
  if (!m_state.antialias && (box.x0 != std::floor(box.x0) || box.y0 != std::floor(box.y0) ||
                             box.x1 != std::floor(box.x1) || box.y1 != std::floor(box.y1))) {
    return std::nullopt;
  }
  // A box returned from here is the very area Cairo clips to, which is what allows ClipLiesWithin
  // to leave a clip out.
  return box;
}

GraphicsContext::DeviceQuad GraphicsContext::DeviceQuad::Map(const Rect& r, const AffineTransform& u) {
  // Corners run around the rectangle from its origin, along its width first. Neighbours in the
  // array must be neighbours on the outline, as AppendQuad and ClipBoxOf read them in that order.
  return {{u.Apply({r.x, r.y}), u.Apply({r.x + r.width, r.y}), u.Apply({r.x + r.width, r.y + r.height}),
           u.Apply({r.x, r.y + r.height})}};
}

bool GraphicsContext::DeviceQuad::HasBoundingBox() const {
  // One corner with x below infinity is enough. NaN fails the comparison, so a quad of nothing but
  // NaN counts as having no box.
  return corners[0].x < INFINITY || corners[1].x < INFINITY || corners[2].x < INFINITY || corners[3].x < INFINITY;
}

namespace {

// The calls AppendPath makes for the path MutablePath::AddRect builds.
void AppendQuad(cairo_t* cr, const Point (&corners)[4]) {
  cairo_move_to(cr, corners[0].x, corners[0].y);
  cairo_line_to(cr, corners[1].x, corners[1].y);
  cairo_line_to(cr, corners[2].x, corners[2].y);
  cairo_line_to(cr, corners[3].x, corners[3].y);
  cairo_close_path(cr);
}

}  // namespace

bool GraphicsContext::ClipLiesWithin(const std::optional<DeviceBox>& box) const {
  // Needs both boxes known. Going through InForce makes it false while redundant state is not to
  // be skipped, so clips then reach Cairo.
  return box && m_state.clipBound && InForce(box->Contains(*m_state.clipBound));
}

void GraphicsContext::Clip() {
  if (m_state.degenerate) return;
  SetPathOnCairo(m_cr);
  // Clipping uses up the current path, just as painting does.
  m_path->Clear();
  SetFillRule(m_cr, CAIRO_FILL_RULE_WINDING);
  SetAntialias(m_cr, m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_clip(m_cr);
  // A new number, but clipBound stays: the clip can only have shrunk, so the old bound still
  // encloses it.
  m_state.clip = ++m_clipCount;
}

// As Clip, with the even-odd rule: a region the path surrounds twice is left out.
void GraphicsContext::EOClip() {
  if (m_state.degenerate) return;
  SetPathOnCairo(m_cr);
  m_path->Clear();
  SetFillRule(m_cr, CAIRO_FILL_RULE_EVEN_ODD);
  SetAntialias(m_cr, m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_clip(m_cr);
  m_state.clip = ++m_clipCount;
}

Rect GraphicsContext::GetClipBoundingBox() const {
  Rect device = DeviceClipExtents();
  if (device.IsNull() || m_state.degenerate) return Rect::Null();
  // The extents are measured on the device and mapped back, so a rotated context gets the box
  // around the clip rather than the clip itself.
  return ConvertRectToUserSpace(device);
}

Rect GraphicsContext::DeviceClipExtents() const {
  // cairo_clip_extents answers in the current user space, so the identity is set for the query.
  // The save puts the caller's matrix back.
  cairo_save(m_cr);
  cairo_identity_matrix(m_cr);
  double x0, y0, x1, y1;
  cairo_clip_extents(m_cr, &x0, &y0, &x1, &y1);
  cairo_restore(m_cr);
  // An empty clip becomes a null rectangle, which callers take as a sign that there is nothing to
  // paint.
  if (x1 <= x0 || y1 <= y0) return Rect::Null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// ---------------------------------------------------------------- path

void GraphicsContext::BeginPath() { m_path->Clear(); }

void GraphicsContext::MoveToPoint(Point p) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // The point is mapped as it is added. Later changes to the CTM therefore leave the points
  // already in the path where they are; the other path calls work the same way.
  m_path->MoveTo(p, &u);
}

void GraphicsContext::AddLineToPoint(Point p) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddLineTo(p, &u);
}

void GraphicsContext::AddQuadCurveToPoint(Point control, Point end) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddQuadCurveTo(control, end, &u);
}

void GraphicsContext::AddCurveToPoint(Point c1, Point c2, Point end) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddCurveTo(c1, c2, end, &u);
}

void GraphicsContext::AddArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddArc(center, radius, startAngle, endAngle, clockwise, &u);
}

void GraphicsContext::AddArcToPoint(Point p1, Point p2, double radius) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddArcToPoint(p1, p2, radius, &u);
}

void GraphicsContext::AddRect(const Rect& r) { AddRects(&r, 1); }

void GraphicsContext::AddRects(const Rect* rects, size_t count) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddRects(rects, count, &u);
}

void GraphicsContext::AddEllipseInRect(const Rect& r) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddEllipseInRect(r, &u);
}

void GraphicsContext::AddPath(const Path& path) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  m_path->AddPath(path, &u);
}

void GraphicsContext::AddPath(const Path& path, const AffineTransform& transform) {
  if (m_state.degenerate) return;
  // The given transform acts first and the CTM second, as though it had been concatenated for this
  // one path.
  AffineTransform u = AffineTransform::Concat(transform, GetUserSpaceToDeviceSpaceTransform());
  m_path->AddPath(path, &u);
}

void GraphicsContext::ClosePath() { m_path->CloseSubpath(); }

void GraphicsContext::ReplacePathWithStrokedPath() {
  if (m_state.degenerate || m_path->IsEmpty()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // The pen has the user space's shape: under an uneven scale a line is thicker one way than the
  // other. So the device path goes back to user space, is stroked there, and its outline is mapped
  // forward again.
  RefPtr<Path> user = m_path->CreateCopyByTransforming(u.Inverted());
  StrokeStyle style = CurrentStrokeStyle();
  // The root of the determinant is the average scale: 2 by 2 gives 4 and hence 2, so a zero width
  // becomes 0.5 units, one device pixel. The floor of 1e-9 avoids dividing by zero.
  double scale = std::max(1e-9, std::sqrt(std::fabs(u.Determinant())));
  if (style.width <= 0) style.width = 1 / scale;
  RefPtr<Path> outline = user->CreateCopyByStrokingPath(style, 0.05 / scale);
  m_path = outline->CreateMutableCopyByTransforming(u);
}

bool GraphicsContext::IsPathEmpty() const { return m_path->IsEmpty(); }

Point GraphicsContext::GetPathCurrentPoint() const {
  // Without a current point the answer is the origin, which cannot be told from a real point
  // there.
  if (!m_path->HasCurrentPoint()) return Point{};
  return ConvertPointToUserSpace(m_path->CurrentPoint());
}

Rect GraphicsContext::GetPathBoundingBox() const {
  if (m_path->IsEmpty()) return Rect::Null();
  // Measures a copy in user space. Mapping the device box back instead would give a looser box
  // under a rotation.
  return CopyPath()->BoundingBox();
}

RefPtr<Path> GraphicsContext::CopyPath() const {
  return m_path->CreateCopyByTransforming(GetUserSpaceToDeviceSpaceTransform().Inverted());
}

MutablePath& GraphicsContext::ScratchPath() {
  // The scratch path is reused if nobody else holds it. A drawing closure that still does would
  // see its shape emptied, so a new path is made for that case. The reference returned is good
  // until the next call.
  if (m_scratch && m_scratch->RetainCount() == 1)
    m_scratch->Clear();
  else
    m_scratch = MutablePath::Create();
  return *m_scratch;
}

RefPtr<Path> GraphicsContext::TakePath() {
  // The caller gets the path itself, not a copy, and a new empty one takes its place, so later
  // path calls cannot alter what is being painted.
  RefPtr<Path> p(m_path);
  m_path = MutablePath::Create();
  return p;
}

// ---------------------------------------------------------------- paints

void GraphicsContext::SetPatternSource(cairo_t* cr, const Pattern& pattern, double alpha) const {
  // Transparent to begin with, so that each early return below leaves a source that paints
  // nothing.
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // The pattern's matrix leads to the base space, before the CTM: tiles stay put when the CTM
  // changes between two fills.
  AffineTransform p = AffineTransform::Concat(pattern.Matrix(), BaseToDevice());
  if (!p.IsInvertible() || !(pattern.XStep() > 0) || !(pattern.YStep() > 0)) return;
  Rect clip = DeviceClipExtents();
  if (clip.IsNull()) return;
  // A step longer than the painted area is cut back, just far enough that
  // the neighbouring cells stay outside it.
  Rect area = p.Inverted().ApplyToRect(clip);
  Rect b = pattern.Bounds().Standardized();
  // The farthest the painted area reaches from the origin, plus the farthest the cell's bounds do,
  // plus one. For an area of 0 .. 100 and bounds of 0 .. 10 this is 111, so a step of 1000 is cut
  // to 111 and the next cell starts beyond the area.
  double reachX = std::max(std::fabs(area.MinX()), std::fabs(area.MaxX())) + std::fabs(b.MinX()) + std::fabs(b.MaxX()) + 1;
  double reachY = std::max(std::fabs(area.MinY()), std::fabs(area.MaxY())) + std::fabs(b.MinY()) + std::fabs(b.MaxY()) + 1;
  double xStep = std::min(pattern.XStep(), reachX), yStep = std::min(pattern.YStep(), reachY);
  // The cell is rendered at device resolution, a whole number of pixels per
  // step so that repeats meet exactly.
  constexpr double kMaxCell = 8192;
  // The step's length on the device, rounded: 10.3 units at a scale of 2 are 20.6, so the cell is
  // 21 pixels wide. The limits keep it from vanishing or growing without end.
  double w = std::clamp(std::round(xStep * std::hypot(p.a, p.b)), 1.0, kMaxCell);
  double h = std::clamp(std::round(yStep * std::hypot(p.c, p.d)), 1.0, kMaxCell);
  RefPtr<GraphicsContext> cell = CreateBitmap(static_cast<int>(w), static_cast<int>(h),
                                              PixelFormat::kPremultipliedBGRA, ContextOrigin::kTopDown);
  if (!cell) return;
  // Stretches the step to fill the rounded cell exactly; in the 21-pixel case the scale is 21 /
  // 10.3, about 2.04, rather than 2.
  cell->ScaleCTM(w / xStep, h / yStep);
  cell->ClipToRect(b);
  pattern.DrawCell(*cell);
  cell->Flush();
  cairo_surface_t* cs = cell->CairoSurface();
  if (alpha < 1) {
    uint8_t* d = cell->BitmapData();
    size_t stride = cell->BytesPerRow();
    // The bytes are premultiplied, so colour and alpha are scaled alike. Doing it in the cell
    // means the opacity is applied once per tile and needs no group.
    for (int y = 0; y < static_cast<int>(h); ++y)
      for (int x = 0; x < static_cast<int>(w) * 4; ++x)
        d[y * stride + x] = static_cast<uint8_t>(std::lround(d[y * stride + x] * alpha));
    // Cairo must be told that its pixels were changed behind its back.
    cairo_surface_mark_dirty(cs);
  }
  // Leads from the device to pattern space and on to cell pixels, the direction a pattern matrix
  // needs. The scale is the one the cell was drawn with.
  AffineTransform m = AffineTransform::Concat(p.Inverted(), AffineTransform::MakeScale(w / xStep, h / yStep));
  cairo_pattern_t* pat = cairo_pattern_create_for_surface(cs);
  SetPatternMatrix(pat, m);
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
  // If cell pixels fall exactly on device pixels, taking the nearest one copies them unchanged;
  // smoothing filters are kept for tiles that are turned, resized or offset by a fraction.
  bool pixelAligned = std::fabs(std::fabs(m.a) - 1) < 1e-9 && std::fabs(std::fabs(m.d) - 1) < 1e-9 &&
                      m.b == 0 && m.c == 0 && m.tx == std::round(m.tx) && m.ty == std::round(m.ty);
  cairo_pattern_set_filter(pat, pixelAligned ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  // Cairo ties a source to the matrix in force when it is set. Under the identity, m starts from
  // device space; a shape may change the matrix afterwards without moving the tiles.
  cairo_identity_matrix(cr);
  cairo_set_source(cr, pat);
  // The Cairo context holds the pattern now, and the pattern holds the cell's surface, so both
  // outlive this function as long as the source is set.
  cairo_pattern_destroy(pat);
}

// Pairs the way to set a paint with the way to draw a shape, so that shadow and compositing code
// can replay them on other Cairo contexts. The source closure captures this for patterns, so a
// part must not outlive the context.
GraphicsContext::Part GraphicsContext::MakePaintPart(const Paint& paint,
                                                     std::function<void(cairo_t*)> shape) const {
  Part part;
  part.shape = std::move(shape);
  if (paint.pattern) {
    RefPtr<Pattern> pattern = paint.pattern;
    double alpha = paint.patternAlpha;
    part.source = [this, pattern, alpha](cairo_t* cr) { SetPatternSource(cr, *pattern, alpha); };
  } else {
    Color c = paint.color;
    // Marks the part as one plain colour, which lets Composite multiply an opacity into it instead
    // of going through a group.
    part.solid = c;
    part.source = [c](cairo_t* cr) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); };
  }
  return part;
}

std::function<void(cairo_t*)> GraphicsContext::FillShape(RefPtr<Path> path, FillRule rule) const {
  // Antialiasing is read now, and the closure sets the whole state it depends on: it may run
  // several times, on the shadow's mask, on a coverage surface and on the destination.
  cairo_antialias_t aa = m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE;
  return [path, rule, aa](cairo_t* cr) {
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    AppendPath(cr, *path);
    cairo_set_fill_rule(cr, rule == FillRule::kEvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_set_antialias(cr, aa);
    cairo_fill(cr);
  };
}

std::function<void(cairo_t*)> GraphicsContext::StrokeShape(RefPtr<Path> path) const {
  cairo_antialias_t aa = m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE;
  // The transform and the line style are captured by value, so the closure does not depend on the
  // context's later state.
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  StrokeStyle style = CurrentStrokeStyle();
  // Width 0 draws the thinnest visible line: one device pixel.
  if (style.width <= 0) style.width = 1 / std::max(1e-9, std::sqrt(std::fabs(u.Determinant())));
  return [path, u, style, aa](cairo_t* cr) {
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    AppendPath(cr, *path);
    // Set after the points have been added: Cairo stores them in device space, so the matrix no
    // longer moves them and shapes just the pen.
    SetMatrix(cr, u);
    cairo_set_line_width(cr, style.width);
    cairo_set_line_cap(cr, CairoCap(style.cap));
    cairo_set_line_join(cr, CairoJoin(style.join));
    cairo_set_miter_limit(cr, style.miterLimit);
    if (style.dashes.empty())
      cairo_set_dash(cr, nullptr, 0, 0);
    else
      cairo_set_dash(cr, style.dashes.data(), static_cast<int>(style.dashes.size()), style.dashPhase);
    cairo_set_antialias(cr, aa);
    cairo_stroke(cr);
  };
}

// ---------------------------------------------------------------- compositing

void GraphicsContext::Draw(const DrawOp& op) {
  if (m_state.degenerate || op.parts.empty() || op.deviceBounds.IsNull()) return;
  // The shadow comes first so that the object lies over it. deviceBounds must enclose the drawing,
  // as the shadow's mask and the layered compositing are sized from it.
  if (m_state.shadow.on) DrawShadow(op);
  Composite(op, m_state.alpha, m_state.blend);
}

namespace {

// Blurs an A8 mask where it holds coverage: zeros blur to zeros, so the
// rectangle around the non-zero pixels, widened by the blur's spread and a
// pixel, gives the whole result (a transparency layer's mask, say, is
// mostly empty).
void BlurCoverage(uint8_t* bits, int w, int h, size_t stride, double sigma) {
  // Starts as an inside-out box, so the first covered row sets all four edges and x1 = -1 remains
  // if there is none.
  int x0 = w, x1 = -1, y0 = h, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bits + static_cast<size_t>(y) * stride;
    int first = 0;
    while (first < w && row[first] == 0) ++first;
    if (first == w) continue;
    int last = w - 1;
    while (row[last] == 0) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    // Rows come in ascending order: the first one covered fixes the top, and each later one pushes
    // the bottom down.
    if (y0 == h) y0 = y;
    y1 = y;
  }
  if (x1 < 0) return;
  // With a sigma of 2 the three boxes reach 5 pixels to a side, so the margin is 6. It is cut at
  // the mask's edges below.
  const int margin = GaussianBlur::Extent(sigma) + 1;
  x0 = std::max(0, x0 - margin);
  y0 = std::max(0, y0 - margin);
  x1 = std::min(w - 1, x1 + margin);
  y1 = std::min(h - 1, y1 + margin);
  // Points at the box's first pixel but keeps the mask's stride, so the blur steps through the
  // full rows and touches just this part.
  GaussianBlur::BlurAlpha8(bits + static_cast<size_t>(y0) * stride + x0, x1 - x0 + 1, y1 - y0 + 1, stride, sigma);
}

}  // namespace

// Draws the operation into an alpha mask, blurs it, and composites the shadow colour through the
// mask at the offset. The mask covers no more of the object than can cast a shadow into the clip.
void GraphicsContext::DrawShadow(const DrawOp& op) {
  const ShadowState& sh = m_state.shadow;
  double sigma = GaussianBlur::SigmaForShadowBlur(sh.blur);
  double ext = GaussianBlur::Extent(sigma) + 1;
  // Device offset in whole pixels, cut towards zero; +y of the shadow offset
  // points to the first row.
  double dx = std::trunc(sh.offset.width), dy = -std::trunc(sh.offset.height);
  Rect clip = DeviceClipExtents();
  if (clip.IsNull()) return;
  // The clip moved back by the offset and widened by the blur: what lies outside cannot show. A
  // clip of 0 .. 100 with dx = 10 and a spread of 6 gives -16 .. 96.
  Rect reach = clip.Offset(-dx, -dy).Inset(-ext, -ext);
  Rect object = op.deviceBounds.Inset(-1, -1).Intersection(reach);
  if (object.IsNull()) return;
  // Grown once more so that the blur has room to spread within the mask, then rounded out to whole
  // pixels.
  Rect r = RoundOut(object.Inset(-ext, -ext));
  // No shadow is drawn if the mask would be more than 16384 pixels wide or high.
  if (r.width > 16384 || r.height > 16384) return;
  int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
  SurfacePtr mask = MakeSurface(CAIRO_FORMAT_A8, w, h);
  if (!mask) return;
  // Lets the parts draw in ordinary device coordinates: device position (r.x, r.y) falls on the
  // mask's first pixel.
  cairo_surface_set_device_offset(mask.get(), -r.x, -r.y);
  cairo_t* mcr = cairo_create(mask.get());
  // All parts share one mask, so a filled and stroked path casts a single shadow. The save keeps
  // one part's clip or matrix from reaching the next.
  for (const Part& part : op.parts) {
    cairo_save(mcr);
    part.source(mcr);
    part.shape(mcr);
    cairo_restore(mcr);
  }
  cairo_destroy(mcr);
  cairo_surface_flush(mask.get());
  BlurCoverage(cairo_image_surface_get_data(mask.get()), w, h,
               static_cast<size_t>(cairo_image_surface_get_stride(mask.get())), sigma);
  // The blur wrote to the memory directly, so Cairo is told before it uses the surface again. The
  // offset is cleared because the shape below places the mask by its coordinates.
  cairo_surface_mark_dirty(mask.get());
  cairo_surface_set_device_offset(mask.get(), 0, 0);

  Color c = sh.color;
  DrawOp shadow;
  Part part;
  part.solid = c;
  part.source = [c](cairo_t* cr) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); };
  double mx = r.x + dx, my = r.y + dy;
  // The closure shares ownership of the mask and places it in device space, moved by the shadow's
  // offset.
  part.shape = [mask, mx, my](cairo_t* cr) {
    cairo_identity_matrix(cr);
    cairo_mask_surface(cr, mask.get(), mx, my);
  };
  shadow.parts.push_back(std::move(part));
  shadow.deviceBounds = r.Offset(dx, dy);
  // Goes to Composite rather than Draw, which would give the shadow a shadow of its own. The
  // context's alpha and blend mode apply to it as they do to the object.
  Composite(shadow, m_state.alpha, m_state.blend);
}

void GraphicsContext::Composite(const DrawOp& op, double alpha, BlendMode blend) {
  // Inside a transparency layer drawing goes to the group's surface, so that one is asked rather
  // than m_surface.
  bool image = cairo_surface_get_type(cairo_get_group_target(m_cr)) == CAIRO_SURFACE_TYPE_IMAGE;
  cairo_operator_t cop = OperatorFor(blend);
  for (const Part& part : op.parts) {
    // An opacity needs no group if it is 1 or can be multiplied into a plain colour.
    bool solidAlpha = alpha >= 1 || part.solid.has_value();
    bool layered = NeedsLayer(blend) || (!solidAlpha && !LinearBounded(blend));
    // CompositeLayered combines pixels on image surfaces of its own. With another kind of target
    // the part goes on with Cairo's operator for the mode.
    if (layered && image) {
      CompositeLayered(part, alpha, blend, op.deviceBounds);
      continue;
    }
    cairo_save(m_cr);
    cairo_set_operator(m_cr, cop);
    if (alpha >= 1) {
      part.source(m_cr);
      part.shape(m_cr);
    } else if (part.solid) {
      const Color& c = *part.solid;
      // The opacity goes into the colour's alpha, 0.5 of 0.5 giving 0.25. The part's own source is
      // not called, since it would set the colour back.
      cairo_set_source_rgba(m_cr, c.red, c.green, c.blue, c.alpha * alpha);
      part.shape(m_cr);
    } else {
      // A source that is not one colour is drawn at full strength into a group, which is then
      // painted once with the opacity.
      cairo_push_group(m_cr);
      // The group starts with the blend operator of the state around it. Inside it the part is
      // drawn plainly; the mode applies as the group is painted back.
      cairo_set_operator(m_cr, CAIRO_OPERATOR_OVER);
      part.source(m_cr);
      part.shape(m_cr);
      cairo_pattern_t* group = cairo_pop_group(m_cr);
      // The group lines up with device space under the identity.
      cairo_matrix_t id;
      cairo_matrix_init_identity(&id);
      cairo_pattern_set_matrix(group, &id);
      cairo_identity_matrix(m_cr);
      cairo_set_source(m_cr, group);
      cairo_paint_with_alpha(m_cr, alpha);
      cairo_pattern_destroy(group);
    }
    cairo_restore(m_cr);
  }
}

// Works out the blend over a whole rectangle and then lets the shape's coverage decide how much of
// it replaces the destination. Pixels outside the shape thus stay as they were, whatever the
// operator does there.
void GraphicsContext::CompositeLayered(const Part& part, double alpha, BlendMode blend, const Rect& bounds) {
  Rect r = RoundOut(bounds.Intersection(DeviceClipExtents()));
  if (r.IsNull() || r.width <= 0 || r.height <= 0) return;
  int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
  // One surface for the shape's coverage, one for the blended colours, both the size of the bounds
  // within the clip. If either cannot be made, nothing is painted.
  SurfacePtr coverage = MakeSurface(CAIRO_FORMAT_A8, w, h);
  SurfacePtr result = MakeSurface(CAIRO_FORMAT_ARGB32, w, h);
  if (!coverage || !result) return;

  // Coverage of the shape alone.
  cairo_surface_set_device_offset(coverage.get(), -r.x, -r.y);
  cairo_t* cr = cairo_create(coverage.get());
  // Opaque white, so that the alpha surface records the shape's antialiased coverage and nothing
  // of the paint.
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  part.shape(cr);
  cairo_destroy(cr);

  // result = op(source, destination) over the whole rectangle.
  cairo_surface_set_device_offset(result.get(), -r.x, -r.y);
  cr = cairo_create(result.get());
  // Starts from a copy of the destination, since the operators need it as their backdrop. It is
  // read from the current group, not from the surface underneath.
  cairo_set_source_surface(cr, cairo_get_group_target(m_cr), 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  if (blend == BlendMode::kPlusDarker) {
    // Cairo has no such operator, so the source is rendered on its own and the bytes are combined
    // here. If this surface cannot be made, the result remains a copy of the destination and
    // painting it changes nothing.
    SurfacePtr src = MakeSurface(CAIRO_FORMAT_ARGB32, w, h);
    if (src) {
      cairo_surface_set_device_offset(src.get(), -r.x, -r.y);
      cairo_t* scr = cairo_create(src.get());
      part.source(scr);
      cairo_paint_with_alpha(scr, alpha);
      cairo_destroy(scr);
      cairo_surface_flush(src.get());
      cairo_surface_flush(result.get());
      PremultipliedPlusDarker(cairo_image_surface_get_data(result.get()), cairo_image_surface_get_data(src.get()),
                              w, h, static_cast<size_t>(cairo_image_surface_get_stride(result.get())),
                              static_cast<size_t>(cairo_image_surface_get_stride(src.get())));
      cairo_surface_mark_dirty(result.get());
    }
  } else {
    // Here the operator may change the entire rectangle, as the coverage mask below discards what
    // falls outside the shape.
    cairo_set_operator(cr, OperatorFor(blend));
    part.source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_destroy(cr);

  // Destination = lerp(destination, result, coverage), under the clip.
  cairo_surface_set_device_offset(coverage.get(), 0, 0);
  cairo_surface_set_device_offset(result.get(), 0, 0);
  cairo_save(m_cr);
  cairo_identity_matrix(m_cr);
  // Under a mask, Cairo's SOURCE blends between old and new: a coverage of 0.25 keeps three
  // quarters of the old pixel.
  cairo_set_operator(m_cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(m_cr, result.get(), r.x, r.y);
  cairo_mask_surface(m_cr, coverage.get(), r.x, r.y);
  cairo_restore(m_cr);
}

// ---------------------------------------------------------------- shapes

void GraphicsContext::PaintPathWith(PathDrawingMode mode, RefPtr<Path> path) {
  // The path is expected in device space. An empty one draws nothing, not even a shadow.
  if (m_state.degenerate || path->IsEmpty()) return;
  bool fill = mode != PathDrawingMode::kStroke;
  bool stroke = mode == PathDrawingMode::kStroke || mode == PathDrawingMode::kFillStroke ||
                mode == PathDrawingMode::kEOFillStroke;
  FillRule rule = (mode == PathDrawingMode::kEOFill || mode == PathDrawingMode::kEOFillStroke)
                      ? FillRule::kEvenOdd
                      : FillRule::kNonZero;
  DrawOp op;
  Rect box = path->BoundingBox();
  // The fill goes in ahead of the stroke, so the line lies over the filled edge.
  if (fill) op.parts.push_back(MakePaintPart(m_state.fill, FillShape(path, rule)));
  if (stroke) {
    // How far a stroke may stick out: half the width times the miter limit, in device pixels. A
    // width of 4 with a limit of 10 at scale 1 reaches 20. The 1.5 covers the corner of a square
    // cap, about 1.41 half widths away.
    double reach = std::max(1.0, LineWidth() / 2 * std::max(1.5, cairo_get_miter_limit(m_cr)) *
                                     MaxScale(GetUserSpaceToDeviceSpaceTransform()));
    box = box.Inset(-reach, -reach);
    op.parts.push_back(MakePaintPart(m_state.stroke, StrokeShape(path)));
  }
  op.deviceBounds = box.Inset(-1, -1);
  Draw(op);
}

// Decides whether a paint can go to m_cr in one step. Shadows need a mask and some blend modes a
// layer, so those take the DrawOp route.
bool GraphicsContext::PaintsDirectly(const Paint& paint) const {
  if (m_state.shadow.on || NeedsLayer(m_state.blend)) return false;
  // An opacity below 1 can be folded into a plain colour but not into a pattern, which would need
  // a group.
  return m_state.alpha >= 1 || !paint.pattern;
}

bool GraphicsContext::PaintsDirectly(PathDrawingMode mode) const {
  bool fill = mode != PathDrawingMode::kStroke;
  bool stroke = mode == PathDrawingMode::kStroke || mode == PathDrawingMode::kFillStroke ||
                mode == PathDrawingMode::kEOFillStroke;
  // If one of the two paints does not qualify, fill and stroke both go through the DrawOp, where
  // they also share one shadow.
  return (!fill || PaintsDirectly(m_state.fill)) && (!stroke || PaintsDirectly(m_state.stroke));
}

// Inside a cairo_save: the operator and the paint, as Composite sets them for
// one part.
void GraphicsContext::SetDirectSource(const Paint& paint) {
  SetOperator(m_cr, OperatorFor(m_state.blend));
  if (paint.pattern) {
    // The context's alpha is not looked at, because PaintsDirectly lets a pattern through at full
    // opacity only.
    SetPatternSource(m_cr, *paint.pattern, paint.patternAlpha);
  } else {
    const Color& c = paint.color;
    cairo_set_source_rgba(m_cr, c.red, c.green, c.blue, c.alpha * m_state.alpha);
  }
}

void GraphicsContext::PaintDevicePathDirectly(PathDrawingMode mode, const Path& path,
                                              const AffineTransform* toDevice) {
  // The path is borrowed for the length of this call. A null toDevice says that it is in device
  // space already.
  PaintDirectlyWith(mode, [&path, toDevice](cairo_t* cr) { AppendPath(cr, path, toDevice); });
}

// Append adds the outline in device coordinates to an empty Cairo path. It runs once for the fill
// and again for the stroke, as cairo_fill uses the path up.
template <class Append>
void GraphicsContext::PaintDirectlyWith(PathDrawingMode mode, const Append& append) {
  bool fill = mode != PathDrawingMode::kStroke;
  bool stroke = mode == PathDrawingMode::kStroke || mode == PathDrawingMode::kFillStroke ||
                mode == PathDrawingMode::kEOFillStroke;
  bool evenOdd = mode == PathDrawingMode::kEOFill || mode == PathDrawingMode::kEOFillStroke;
  // Solid paints go without a cairo_save: every painting site sets the
  // operator, source, fill rule, antialiasing and matrix it uses, and between
  // them the operator rests at OVER, so that and a line width changed here
  // are all that is put back. The matrix is left as the paint needed it (the
  // identity for a fill, the CTM for a stroke): inverting the CTM back onto
  // Cairo after every fill would cost more than the next site setting what
  // it needs. A pattern source is dropped by a restore, so that its cell does
  // not outlive the call.
  bool bare = !(fill && m_state.fill.pattern) && !(stroke && m_state.stroke.pattern);
  cairo_antialias_t aa = m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  if (!bare) cairo_save(m_cr);
  if (fill) {
    SetDirectSource(m_state.fill);
    cairo_identity_matrix(m_cr);
    cairo_new_path(m_cr);
    append(m_cr);
    SetFillRule(m_cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    SetAntialias(m_cr, aa);
    cairo_fill(m_cr);
  }
  if (stroke) {
    // The line style lives on the Cairo context already.
    SetDirectSource(m_state.stroke);
    cairo_identity_matrix(m_cr);
    cairo_new_path(m_cr);
    append(m_cr);
    // The points are in place by now, so the matrix acts on the pen alone, as in StrokeShape.
    SetMatrix(m_cr, u);
    // Width 0 draws the thinnest visible line: one device pixel.
    double width = cairo_get_line_width(m_cr);
    // At a uniform scale of 4 the determinant is 16, and the width becomes 0.25 units, one device
    // pixel.
    if (width <= 0) cairo_set_line_width(m_cr, 1 / std::max(1e-9, std::sqrt(std::fabs(u.Determinant()))));
    SetAntialias(m_cr, aa);
    cairo_stroke(m_cr);
    if (bare && width <= 0) cairo_set_line_width(m_cr, width);
  }
  if (!bare) {
    cairo_restore(m_cr);
    return;
  }
  // Other sites count on OVER being in force between paints, and a blend mode left here would leak
  // into them.
  SetOperator(m_cr, CAIRO_OPERATOR_OVER);
}

void GraphicsContext::PaintCurrentPath(PathDrawingMode mode) {
  // A path without a finite point paints nothing either way.
  if (!m_state.degenerate && PaintsDirectly(mode) && m_path->HasBoundingBox()) {
    PaintDevicePathDirectly(mode, *m_path);
    // Painted in place and then emptied, so the path object is kept for the next shape. The way
    // below gives it up to the closures instead.
    m_path->Clear();
    return;
  }
  PaintPathWith(mode, TakePath());
}

void GraphicsContext::PaintPath(PathDrawingMode mode, const Path& path, const AffineTransform* placement) {
  // The context's current path is discarded, as the call stands for beginning a path, adding this
  // one and painting it.
  m_path->Clear();
  if (!m_state.degenerate && PaintsDirectly(mode) && &path != m_path.get()) {
    AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
    // The placement acts first, then the CTM, in the same order as the AddPath call below.
    if (placement) u = AffineTransform::Concat(*placement, u);
    // The test PaintCurrentPath makes of the path AddPath would have built:
    // a finite x from the first move on.
    bool moved = false;
    bool finite = false;
    for (const Path::Element& e : path.Elements()) {
      moved = moved || e.type == Path::ElementType::kMoveTo;
      // Elements before the first move do not count, because the mapped form of AppendPathElements
      // leaves them out too.
      if (!moved) continue;
      for (int i = 0; i < PathElementPointCount(e.type) && !finite; ++i) finite = u.Apply(e.points[i]).x < INFINITY;
      if (finite) break;
    }
    if (finite) {
      PaintDevicePathDirectly(mode, path, &u);
      return;
    }
  }
  // The general way: the path is mapped into m_path and painted from there, with shadow, layer or
  // group as the state requires.
  if (placement)
    AddPath(path, *placement);
  else
    AddPath(path);
  PaintCurrentPath(mode);
}

void GraphicsContext::FillPath() { PaintCurrentPath(PathDrawingMode::kFill); }
void GraphicsContext::EOFillPath() { PaintCurrentPath(PathDrawingMode::kEOFill); }
void GraphicsContext::StrokePath() { PaintCurrentPath(PathDrawingMode::kStroke); }
void GraphicsContext::DrawPath(PathDrawingMode mode) { PaintCurrentPath(mode); }

void GraphicsContext::FillRect(const Rect& r) { FillRects(&r, 1); }

void GraphicsContext::FillRects(const Rect* rects, size_t count) {
  if (m_state.degenerate) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  if (count == 1 && !rects[0].IsNull() && PaintsDirectly(m_state.fill)) {
    // One rectangle: its corners go to Cairo without a path.
    const DeviceQuad quad = DeviceQuad::Map(rects[0], u);
    // A quad without a usable corner falls through to the path code, which makes the same test on
    // the whole path.
    if (quad.HasBoundingBox()) {
      PaintDirectlyWith(PathDrawingMode::kFill, [&quad](cairo_t* cr) { AppendQuad(cr, quad.corners); });
      return;
    }
  }
  // Several rectangles form one path and are filled together, so a translucent colour is not laid
  // down twice where they overlap.
  MutablePath& p = ScratchPath();
  for (size_t i = 0; i < count; ++i)
    if (!rects[i].IsNull()) p.AddRect(rects[i], &u);
  if (PaintsDirectly(m_state.fill) && p.HasBoundingBox()) {
    PaintDevicePathDirectly(PathDrawingMode::kFill, p);
    return;
  }
  // The closures hold a reference to the scratch path for the length of the draw; ScratchPath
  // notices a holder by the count and then makes a new one.
  PaintPathWith(PathDrawingMode::kFill, RefPtr<Path>(m_scratch));
}

void GraphicsContext::StrokeRect(const Rect& r) {
  if (m_state.degenerate || r.IsNull()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  MutablePath& p = ScratchPath();
  // The rectangle is stored in device space, while the line width is applied under the CTM when it
  // is stroked.
  p.AddRect(r, &u);
  if (PaintsDirectly(m_state.stroke) && p.HasBoundingBox()) {
    PaintDevicePathDirectly(PathDrawingMode::kStroke, p);
    return;
  }
  PaintPathWith(PathDrawingMode::kStroke, RefPtr<Path>(m_scratch));
}

void GraphicsContext::StrokeRectWithWidth(const Rect& r, double width) {
  // The width is state held by Cairo, so the old one is read and put back around the stroke.
  double old = LineWidth();
  SetLineWidth(width);
  StrokeRect(r);
  SetLineWidth(old);
}

void GraphicsContext::FillEllipseInRect(const Rect& r) {
  if (m_state.degenerate || r.IsNull()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // Uses a path of its own, leaving the current path and the scratch path alone, and goes through
  // the DrawOp route.
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddEllipseInRect(r, &u);
  PaintPathWith(PathDrawingMode::kFill, RefPtr<Path>(p));
}

void GraphicsContext::StrokeEllipseInRect(const Rect& r) {
  if (m_state.degenerate || r.IsNull()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  RefPtr<MutablePath> p = MutablePath::Create();
  p->AddEllipseInRect(r, &u);
  PaintPathWith(PathDrawingMode::kStroke, RefPtr<Path>(p));
}

void GraphicsContext::ClearRect(const Rect& r) {
  if (m_state.degenerate || r.IsNull()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  MutablePath& p = ScratchPath();
  p.AddRect(r, &u);
  // Erases within the clip no matter what alpha, blend mode or shadow are set, and leaves the
  // current path untouched. The save undoes the operator, which must rest at OVER.
  cairo_save(m_cr);
  cairo_identity_matrix(m_cr);
  cairo_new_path(m_cr);
  AppendPath(m_cr, p);
  cairo_set_fill_rule(m_cr, CAIRO_FILL_RULE_WINDING);
  cairo_set_operator(m_cr, CAIRO_OPERATOR_CLEAR);
  cairo_set_antialias(m_cr, m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_fill(m_cr);
  cairo_restore(m_cr);
}

// ---------------------------------------------------------------- images

cairo_pattern_t* GraphicsContext::CreateImagePattern(cairo_surface_t* surface, int width, int height,
                                                     const Rect& rect, const AffineTransform& sourceFlip,
                                                     bool tiled) const {
  // The rectangle must have an area: its width and height are divisors below. The callers have
  // tested for that.
  Rect r = rect.Standardized();
  // User space to the source's base space (first row at the largest y when
  // sourceFlip is the bottom-up map), then to its pixels.
  AffineTransform toBase(width / r.width, 0, 0, height / r.height, -r.x * width / r.width,
                         -r.y * height / r.height);
  // User space to image pixels, the way round Cairo wants it. A 100 x 50 image in the rectangle
  // (10, 20, 200, 100) maps x to x / 2 - 5 and y to y / 2 - 10, and the flip then turns y over.
  AffineTransform m = AffineTransform::Concat(toBase, sourceFlip);
  cairo_pattern_t* p = cairo_pattern_create_for_surface(surface);
  SetPatternMatrix(p, m);
  // Padding repeats the edge pixels, so filtering at the border does not mix in transparency; the
  // shape drawn with the pattern limits it. The caller owns the pattern returned.
  cairo_pattern_set_extend(p, tiled ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(p, FilterFor(m_state.interpolation));
  return p;
}

void GraphicsContext::DrawImage(const Rect& rect, const Image& image) {
  Rect r = rect.Standardized();
  if (m_state.degenerate || r.IsEmpty() || !Finite(r)) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // Puts the image's first row at the largest y, so it stands upright in a user space whose y
  // points up, whatever this context's origin is.
  AffineTransform flip(1, 0, 0, -1, 0, image.Height());
  cairo_pattern_t* pattern = CreateImagePattern(image.CairoSurface(), image.Width(), image.Height(), r, flip, false);
  // The image's rectangle as a device path; it bounds the painting, since the padded pattern
  // itself has no end.
  RefPtr<MutablePath> box = MutablePath::Create();
  box->AddRect(r, &u);
  DrawOp op;
  op.deviceBounds = u.ApplyToRect(r).Inset(-1, -1);
  if (image.IsMask()) {
    cairo_antialias_t aa = m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE;
    RefPtr<Path> clipPath(box);
    // A mask image carries coverage: the fill paint is the source and the image decides where it
    // shows. The part keeps its solid colour, so an opacity needs no group.
    op.parts.push_back(MakePaintPart(m_state.fill, [pattern, u, clipPath, aa](cairo_t* cr) {
      cairo_identity_matrix(cr);
      cairo_new_path(cr);
      AppendPath(cr, *clipPath);
      cairo_set_antialias(cr, aa);
      // cairo_mask would otherwise paint the padded edges over the entire clip. The clip made here
      // ends with the save around the part, or with the temporary context it is drawn on.
      cairo_clip(cr);
      SetMatrix(cr, u);
      cairo_mask(cr, pattern);
    }));
  } else {
    Part part;
    part.source = [pattern, u](cairo_t* cr) {
      SetMatrix(cr, u);
      // The source is tied to the matrix set just before, so the shape may switch to the identity
      // afterwards without shifting the image.
      cairo_set_source(cr, pattern);
    };
    part.shape = FillShape(RefPtr<Path>(box), FillRule::kNonZero);
    op.parts.push_back(std::move(part));
  }
  Draw(op);
  // The closures hold the bare pointer and run inside Draw, so the pattern may be released here
  // but no earlier.
  cairo_pattern_destroy(pattern);
}

// The rectangle places one tile; copies of it fill the whole clip in both directions.
void GraphicsContext::DrawTiledImage(const Rect& rect, const Image& image) {
  Rect r = rect.Standardized();
  if (m_state.degenerate || r.IsEmpty() || !Finite(r)) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  AffineTransform flip(1, 0, 0, -1, 0, image.Height());
  cairo_pattern_t* pattern = CreateImagePattern(image.CairoSurface(), image.Width(), image.Height(), r, flip, true);
  DrawOp op;
  // With an empty clip this is null and Draw returns at once.
  op.deviceBounds = DeviceClipExtents();
  auto paintAll = [](cairo_t* cr) { cairo_paint(cr); };
  if (image.IsMask()) {
    op.parts.push_back(MakePaintPart(m_state.fill, [pattern, u](cairo_t* cr) {
      SetMatrix(cr, u);
      cairo_mask(cr, pattern);
    }));
  } else {
    Part part;
    part.source = [pattern, u](cairo_t* cr) {
      SetMatrix(cr, u);
      cairo_set_source(cr, pattern);
    };
    part.shape = paintAll;
    op.parts.push_back(std::move(part));
  }
  Draw(op);
  cairo_pattern_destroy(pattern);
}

namespace {

// Pixel values of a layer's format; 0 for formats painted only through Cairo.
pixman_format_code_t PixmanFormat(cairo_surface_t* surface) {
  // Other kinds of surface have no pixel memory for pixman to work on.
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return pixman_format_code_t(0);
  switch (cairo_image_surface_get_format(surface)) {
    case CAIRO_FORMAT_ARGB32:
      return PIXMAN_a8r8g8b8;
    case CAIRO_FORMAT_RGB24:
      return PIXMAN_x8r8g8b8;
    // Alpha-only surfaces end here as well, so drawing onto them stays with Cairo.
    default:
      return pixman_format_code_t(0);
  }
}

// Whole to well within what Cairo's 24.8 fixed point resolves, so that Cairo
// too places the source on whole pixels; the rounded value in whole.
inline bool IsWhole(double v, int& whole) {
  // The half is added away from zero, as the conversion to int cuts towards it. So 2.9999999 gives
  // 3 and passes, while 2.5 gives 3 and fails the tolerance.
  const double rounded = v < 0 ? v - 0.5 : v + 0.5;
  // Tested before the conversion, which is undefined for values beyond int. The negated comparison
  // also refuses NaN.
  if (!(std::fabs(rounded) < 1 << 30)) return false;
  whole = static_cast<int>(rounded);
  return std::fabs(v - whole) <= 1e-6;
}

// Cairo's 16-bit form of a premultiplied colour channel in [0, 1].
uint16_t CairoShort(double v) { return static_cast<uint16_t>(v * 65535.0 + 0.5); }

// One switch for the whole process, not per context; it steers whether layers and masks go to
// pixman or through Cairo.
std::atomic<GraphicsContext::ExactPaintingForTesting> g_exactPainting{GraphicsContext::ExactPaintingForTesting::kAuto};

}  // namespace

void GraphicsContext::SetExactPaintingForTesting(ExactPaintingForTesting way) {
  g_exactPainting.store(way, std::memory_order_relaxed);
}

pixman_image_t* GraphicsContext::PixelImage(bool rowsReversed) {
  // One slot for each row order. An image made once is kept until the destructor, as it points at
  // the surface's own memory and so shows later drawing too.
  pixman_image_t*& image = m_pixelImages[rowsReversed ? 1 : 0];
  if (image) return image;
  const pixman_format_code_t format = PixmanFormat(m_surface);
  // Null tells the caller to paint through Cairo instead.
  if (format == 0) return nullptr;
  const int w = cairo_image_surface_get_width(m_surface);
  const int h = cairo_image_surface_get_height(m_surface);
  const int stride = cairo_image_surface_get_stride(m_surface);
  auto* data = cairo_image_surface_get_data(m_surface);
  if (!data || w <= 0 || h <= 0) return nullptr;
  // Reversed rows are the same memory read from the last row up.
  if (rowsReversed) data += static_cast<ptrdiff_t>(h - 1) * stride;
  // With 3 rows of 400 bytes the reversed image starts at byte 800 and steps by -400, so its row 0
  // is the surface's last row.
  image = pixman_image_create_bits(format, w, h, reinterpret_cast<uint32_t*>(data), rowsReversed ? -stride : stride);
  return image;
}

// Expresses the clip as pixel rectangles of the target in m_clipBoxes. False means that it is no
// such set, and the boxes must then not be used.
bool GraphicsContext::ClipPixelBoxes(const AffineTransform& u, int offsetX, int offsetY, const IntRect& bounds) {
  constexpr int kMaxBoxes = 64;
  const ClipBoxesKey key{m_state.clip, offsetX, offsetY, bounds};
  // The key covers the clip's number, the offset and the bounds, the inputs the answer depends on.
  // A negative answer is remembered as well.
  if (m_clipBoxesKey == key) return m_clipBoxesWhole;
  m_clipBoxesKey = key;
  m_clipBoxes.clear();
  // No clip has been made yet, so the whole target is open.
  if (m_state.clip == 0) {
    m_clipBoxes.push_back(bounds);
    return m_clipBoxesWhole = true;
  }
  // Under the identity the rectangles come in device space.
  cairo_identity_matrix(m_cr);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(m_cr);
  SetMatrix(m_cr, u);
  // Cairo reports an error status for a clip that is not made of rectangles. Long lists are
  // refused as well.
  bool whole = list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles <= kMaxBoxes;
  for (int i = 0; whole && i < list->num_rectangles; ++i) {
    const cairo_rectangle_t& r = list->rectangles[i];
    IntRect box;
    // Evaluation stops at the first coordinate off the pixel grid, leaving the box partly filled.
    // The test of whole below keeps such a box out of the list.
    whole = IsWhole(r.x, box.x) && IsWhole(r.y, box.y) && IsWhole(r.width, box.width) &&
            IsWhole(r.height, box.height);
    // From device coordinates to pixels of the target: a group's surface may start at another
    // device position than (0, 0).
    box.x += offsetX;
    box.y += offsetY;
    box.Intersect(bounds);
    if (whole && !box.IsEmpty()) m_clipBoxes.push_back(box);
  }
  cairo_rectangle_list_destroy(list);
  return m_clipBoxesWhole = whole;
}

bool GraphicsContext::FindExactTarget(ExactTarget& target) {
  // The pixman route does plain source-over, so a shadow or another blend mode rules it out. Alpha
  // is left to the callers, as DrawMasks can fold it into its colour.
  if (m_state.degenerate || m_state.shadow.on || m_state.blend != BlendMode::kNormal) return false;
  target.surface = cairo_get_group_target(m_cr);
  target.format = PixmanFormat(target.surface);
  if (target.format == 0) return false;
  double scaleX = 0, scaleY = 0, offsetX = 0, offsetY = 0;
  cairo_surface_get_device_scale(target.surface, &scaleX, &scaleY);
  cairo_surface_get_device_offset(target.surface, &offsetX, &offsetY);
  // Whole-pixel placement is meaningless on a scaled surface or one shifted by a fraction.
  if (scaleX != 1 || scaleY != 1 || !IsWhole(offsetX, target.offsetX) || !IsWhole(offsetY, target.offsetY))
    return false;
  target.bounds = IntRect{0, 0, cairo_image_surface_get_width(target.surface),
                          cairo_image_surface_get_height(target.surface)};
  // On success m_clipBoxes describes this target, and CompositeExactly reads it from there.
  return ClipPixelBoxes(GetUserSpaceToDeviceSpaceTransform(), target.offsetX, target.offsetY, target.bounds);
}

bool GraphicsContext::PlaceExactly(const AffineTransform& u, const Rect& r, int width, int height, bool sourceUp,
                                   const ExactTarget& target, IntRect& box, bool& rowsReversed) {
  // Rotation, skew and mirroring in x are ruled out; turning y over is allowed, since reading the
  // rows backwards takes care of it.
  if (u.b != 0 || u.c != 0 || !(u.a > 0) || u.d == 0) return false;
  // The rectangle's first device row: its top edge, or its bottom edge under
  // a transform that turns y over.
  const double top = u.d > 0 ? u.d * r.y + u.ty : u.d * (r.y + r.height) + u.ty;
  // Besides whole edges, the size must equal the source's pixel size, so nothing is resampled. In
  // a bottom-up context 100 high, a rectangle at y = 20 with height 30 has its top at -50 + 100 =
  // 50.
  if (!IsWhole(u.a * r.x + u.tx, box.x) || !IsWhole(top, box.y) || !IsWhole(u.a * r.width, box.width) ||
      !IsWhole(std::fabs(u.d) * r.height, box.height) || box.width != width || box.height != height)
    return false;
  // Added after the checks, turning the device position into a pixel of the target surface.
  box.x += target.offsetX;
  box.y += target.offsetY;
  // A source whose rows run up the rectangle's y lands on the device with
  // its rows reversed where u maps that y downwards.
  rowsReversed = (u.d > 0) == sourceUp;
  return true;
}

// Paints m_exactLayers through m_clipBoxes in list order, so later layers cover earlier ones. Both
// lists must have been filled for this target. With a solid image the layers serve as masks for
// that colour, otherwise as the source itself.
void GraphicsContext::CompositeExactly(const ExactTarget& target, pixman_image_t* solid) {
  if (m_exactLayers.empty() || m_clipBoxes.empty()) return;
  // Pixman is about to write to memory Cairo also manages: pending drawing is flushed before, and
  // the surface is marked dirty after.
  cairo_surface_flush(target.surface);
  pixman_image_t* destination = target.surface == m_surface ? PixelImage(false) : nullptr;
  pixman_image_t* own = nullptr;
  // A transparency group draws on a surface of its own, so a temporary image is made for it and
  // released at the end.
  if (!destination) {
    own = pixman_image_create_bits(static_cast<pixman_format_code_t>(target.format), target.bounds.width,
                                   target.bounds.height,
                                   reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(target.surface)),
                                   cairo_image_surface_get_stride(target.surface));
    destination = own;
  }
  if (!destination) return;
  for (const ExactLayer& layer : m_exactLayers) {
    for (const IntRect& clip : m_clipBoxes) {
      IntRect part;
      // What is painted for one clip box is the overlap of layer and box.
      part.Intersect(layer.box, clip);
      if (part.IsEmpty()) continue;
      // Where the overlap starts inside the layer: a layer at x = 10 under a clip from 15 is read
      // from its column 5.
      const int x = part.x - layer.box.x, y = part.y - layer.box.y;
      if (solid) {
        pixman_image_composite32(PIXMAN_OP_OVER, solid, layer.pixels, destination, 0, 0, x, y, part.x, part.y,
                                 part.width, part.height);
      } else {
        pixman_image_composite32(PIXMAN_OP_OVER, layer.pixels, nullptr, destination, x, y, 0, 0, part.x, part.y,
                                 part.width, part.height);
      }
    }
  }
  if (own) pixman_image_unref(own);
  cairo_surface_mark_dirty(target.surface);
}

bool GraphicsContext::PaintsLayersExactly(LayerTarget& found) {
  // Records this context along with the target, so the overload of DrawLayersInRects that takes it
  // can tell whether the answer is its own. The target and the clip boxes describe the present
  // state; a change of clip, group or transform in between calls for asking again.
  found.m_context = m_state.alpha >= 1 && FindExactTarget(found.m_target) ? this : nullptr;
  return found.m_context != nullptr;
}

void GraphicsContext::DrawLayersInRects(const Rect* rects, GraphicsContext* const* layers, const IntPoint* corners,
                                        size_t count, const LayerTarget& found) {
  // A target found by another context, or none found, sends the call the general way, and so does
  // the test switch.
  if (found.m_context != this || g_exactPainting.load(std::memory_order_relaxed) == ExactPaintingForTesting::kCairo) {
    DrawLayersInRects(rects, layers, count);
    return;
  }
  m_exactLayers.clear();
  for (size_t i = 0; i < count; ++i) {
    GraphicsContext* layer = layers[i];
    if (!layer || layer == this) continue;
    layer->Flush();
    // Upright on the device: a bottom-up layer's rows are read last first.
    pixman_image_t* pixels = layer->PixelImage(layer->m_origin == ContextOrigin::kBottomUp);
    // Nothing has been painted at this point, so the complete batch can still go the other way
    // without drawing a layer twice.
    if (!pixels) {
      DrawLayersInRects(rects, layers, count);
      return;
    }
    // The corners are device pixels supplied by the caller, taken without checking them against
    // the rectangles. The target's offset turns them into surface pixels.
    m_exactLayers.push_back({pixels, IntRect{corners[i].x + found.m_target.offsetX,
                                             corners[i].y + found.m_target.offsetY, layer->Width(), layer->Height()}});
  }
  CompositeExactly(found.m_target, nullptr);
}

bool GraphicsContext::DrawLayersExactly(const Rect* rects, GraphicsContext* const* layers, size_t count) {
  ExactTarget target;
  // The layers are composited at full strength here, so an opacity below 1 is left to Cairo.
  if (m_state.alpha < 1 || !FindExactTarget(target)) return false;
  const AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // Every layer is placed before any is drawn: one that cannot be sends the
  // whole call through Cairo.
  m_exactLayers.clear();
  for (size_t i = 0; i < count; ++i) {
    GraphicsContext* layer = layers[i];
    const Rect r = rects[i].Standardized();
    // These entries are passed over without failing the call, matching what the Cairo route skips.
    if (!layer || layer == this || r.IsEmpty() || !Finite(r)) continue;
    IntRect box;
    bool rowsReversed = false;
    // A bottom-up layer counts as having its rows run up the rectangle's y, which together with
    // the transform's direction decides the row order.
    if (!PlaceExactly(u, r, layer->Width(), layer->Height(), layer->m_origin == ContextOrigin::kBottomUp, target, box,
                      rowsReversed))
      return false;
    layer->Flush();
    pixman_image_t* pixels = layer->PixelImage(rowsReversed);
    if (!pixels) return false;
    m_exactLayers.push_back({pixels, box});
  }
  CompositeExactly(target, nullptr);
  // True means dealt with, even if the list turned out empty or lay outside the clip.
  return true;
}

void GraphicsContext::DrawMasks(const AffineTransform* transforms, const Rect* rects, const Image* const* masks,
                                size_t count) {
  // Each mask comes with a transform that takes the place of the CTM, rather than being added to
  // it.
  if (!transforms || !rects || !masks || count == 0) return;
  const ExactPaintingForTesting way = g_exactPainting.load(std::memory_order_relaxed);
  ExactTarget target;
  // A plain colour through masks placed on whole pixels goes to pixman.
  bool exact = way != ExactPaintingForTesting::kCairo && !m_state.fill.pattern && FindExactTarget(target);
  if (exact) {
    // Filled completely before painting starts; one mask that cannot be placed exactly sends the
    // whole list to the fallback.
    m_exactLayers.clear();
    for (size_t i = 0; exact && i < count; ++i) {
      const Image* mask = masks[i];
      const Rect r = rects[i].Standardized();
      const AffineTransform u = m_origin == ContextOrigin::kBottomUp
                                    ? AffineTransform::Concat(transforms[i], BaseToDevice())
                                    : transforms[i];
      // What DrawImage leaves out.
      if (!mask || r.IsEmpty() || !Finite(r) || !u.IsInvertible()) continue;
      IntRect box;
      bool rowsReversed = false;
      // An image stands upright in a bottom-up space: its rows run up.
      exact = mask->IsMask() && PlaceExactly(u, r, mask->Width(), mask->Height(), true, target, box, rowsReversed);
      // PlaceExactly has to succeed first, as it decides which row order to ask for.
      pixman_image_t* pixels = exact ? mask->PixmanImage(rowsReversed) : nullptr;
      exact = pixels != nullptr;
      if (exact) m_exactLayers.push_back({pixels, box});
    }
  }
  if (exact) {
    // The colour as Cairo hands it to pixman: premultiplied, 16 bits a
    // channel.
    const Color& c = m_state.fill.color;
    const double alpha = std::clamp(m_state.alpha >= 1 ? c.alpha : c.alpha * m_state.alpha, 0.0, 1.0);
    // Red 1 at alpha 0.5 becomes 32767.5 + 0.5 = 32768. Clamping before the multiplication keeps a
    // channel from exceeding the alpha.
    auto channel = [alpha](double v) { return CairoShort(std::clamp(v, 0.0, 1.0) * alpha); };
    const pixman_color_t color{channel(c.red), channel(c.green), channel(c.blue), CairoShort(alpha)};
    if (pixman_image_t* solid = pixman_image_create_solid_fill(&color)) {
      CompositeExactly(target, solid);
      pixman_image_unref(solid);
      return;
    }
  }
  // With the exact way alone allowed, nothing is drawn instead of falling back.
  if (way == ExactPaintingForTesting::kExactOnly) return;
  const AffineTransform ctm = m_state.ctm;
  for (size_t i = 0; i < count; ++i) {
    if (!masks[i]) continue;
    // DrawImage reads the transform from the state, so it is swapped in for one mask at a time.
    // The degenerate flag must follow each swap, and the original transform is put back after the
    // loop.
    m_state.ctm = transforms[i];
    CTMChanged();
    DrawImage(rects[i], *masks[i]);
  }
  m_state.ctm = ctm;
  CTMChanged();
}

void GraphicsContext::DrawLayerInRect(const Rect& rect, GraphicsContext& layer) {
  Rect r = rect.Standardized();
  // A context cannot be drawn into itself, as it would be read and written at the same time.
  if (m_state.degenerate || r.IsEmpty() || !Finite(r) || &layer == this) return;
  GraphicsContext* layers[] = {&layer};
  const ExactPaintingForTesting way = g_exactPainting.load(std::memory_order_relaxed);
  // Pixel-aligned layers are copied by pixman and end here; the rest goes on with a scaled,
  // filtered Cairo pattern.
  if (way != ExactPaintingForTesting::kCairo && DrawLayersExactly(&r, layers, 1)) return;
  if (way == ExactPaintingForTesting::kExactOnly) return;
  // Drawing still pending in the layer must be in its surface before it is used as a source.
  layer.Flush();
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // The layer's own base transform serves as the flip, so a bottom-up layer and a top-down one
  // both appear upright.
  cairo_pattern_t* pattern = CreateImagePattern(layer.CairoSurface(), layer.Width(), layer.Height(), r,
                                                layer.BaseToDevice(), false);
  RefPtr<MutablePath> box = MutablePath::Create();
  box->AddRect(r, &u);
  DrawOp op;
  op.deviceBounds = u.ApplyToRect(r).Inset(-1, -1);
  Part part;
  part.source = [pattern, u](cairo_t* cr) {
    SetMatrix(cr, u);
    cairo_set_source(cr, pattern);
  };
  part.shape = FillShape(RefPtr<Path>(box), FillRule::kNonZero);
  op.parts.push_back(std::move(part));
  Draw(op);
  cairo_pattern_destroy(pattern);
}

void GraphicsContext::DrawLayersInRects(const Rect* rects, GraphicsContext* const* layers, size_t count) {
  if (m_state.degenerate || !rects || !layers || count == 0) return;
  const ExactPaintingForTesting way = g_exactPainting.load(std::memory_order_relaxed);
  // Tried for the batch as a whole: it paints either every usable layer or none of them, so
  // falling through cannot repeat one.
  if (way != ExactPaintingForTesting::kCairo && DrawLayersExactly(rects, layers, count)) return;
  if (way == ExactPaintingForTesting::kExactOnly) return;
  struct Item {
    cairo_pattern_t* pattern;
    Rect rect;
  };
  // Owns the patterns and releases them with the last closure that shares it, on the early return
  // below as well.
  struct Items {
    std::vector<Item> list;
    ~Items() {
      for (const Item& item : list) cairo_pattern_destroy(item.pattern);
    }
  };
  auto items = std::make_shared<Items>();
  items->list.reserve(count);
  const AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  Rect bounds = Rect::Null();
  for (size_t i = 0; i < count; ++i) {
    GraphicsContext* layer = layers[i];
    const Rect r = rects[i].Standardized();
    if (!layer || layer == this || r.IsEmpty() || !Finite(r)) continue;
    layer->Flush();
    items->list.push_back({CreateImagePattern(layer->CairoSurface(), layer->Width(), layer->Height(), r,
                                              layer->BaseToDevice(), false),
                           r});
    // Starting from the null rectangle works because Union returns the other operand for it.
    bounds = bounds.Union(u.ApplyToRect(r));
  }
  if (items->list.empty()) return;
  DrawOp op;
  // One operation for the whole batch, so an opacity below 1 or a shadow treats the layers as one
  // picture rather than one by one.
  op.deviceBounds = bounds.Inset(-1, -1);
  // Each layer is its own source, so the shape sets them in turn.
  Part part;
  part.source = [](cairo_t*) {};
  const cairo_antialias_t aa = m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE;
  part.shape = [items, u, aa](cairo_t* cr) {
    cairo_set_antialias(cr, aa);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    for (const Item& item : items->list) {
      // The matrix has to be in place before the source, which is tied to it, and also maps the
      // rectangle. Layers are drawn in list order, later ones on top.
      SetMatrix(cr, u);
      cairo_set_source(cr, item.pattern);
      cairo_new_path(cr);
      cairo_rectangle(cr, item.rect.x, item.rect.y, item.rect.width, item.rect.height);
      cairo_fill(cr);
    }
  };
  op.parts.push_back(std::move(part));
  Draw(op);
}

// ---------------------------------------------------------------- shadings

namespace {

// Has no edge of its own: the clip alone bounds what is painted.
void PaintAll(cairo_t* cr) { cairo_paint(cr); }

}  // namespace

void GraphicsContext::DrawShading(const Shading& shading) {
  if (m_state.degenerate) return;
  DrawShadingWith(shading, GetUserSpaceToDeviceSpaceTransform());
}

void GraphicsContext::DrawShadingInRect(const Shading& shading, const Rect& rect, const AffineTransform& placement) {
  if (m_state.degenerate) return;
  // The CTM the translation and the placement would leave, concatenated
  // step by step as ConcatCTM does, so that Cairo gets the same matrix.
  AffineTransform ctm = m_state.ctm;
  const AffineTransform offset = AffineTransform::MakeTranslation(rect.x, rect.y);
  // The offset goes in front of the CTM and the placement in front of both, so a point of the
  // shading passes through placement, then offset, then CTM.
  if (!InForce(offset.IsIdentity())) ctm = AffineTransform::Concat(offset, ctm);
  if (!InForce(placement.IsIdentity())) ctm = AffineTransform::Concat(placement, ctm);
  const AffineTransform u = m_origin == ContextOrigin::kBottomUp ? AffineTransform::Concat(ctm, BaseToDevice()) : ctm;
  if (!u.IsInvertible()) return;
  // The rectangle is clipped under the unchanged CTM; the placement moves the shading alone.
  const AffineTransform clipToDevice = GetUserSpaceToDeviceSpaceTransform();
  const Rect r = rect.Standardized();
  // A null rectangle clips to an empty path.
  const std::optional<DeviceQuad> quad =
      r.IsNull() ? std::nullopt : std::optional<DeviceQuad>(DeviceQuad::Map(r, clipToDevice));
  // The clip in force already lies within the rectangle, so no clip of its own is needed.
  if (quad && ClipLiesWithin(ClipBoxOf(*quad))) {
    DrawShadingWith(shading, u);
    return;
  }
  if (!m_state.shadow.on && !NeedsLayer(m_state.blend) && m_state.alpha >= 1) {
    // The clip goes inside the one save that painting the shading needs.
    cairo_save(m_cr);
    // This clip ends with the restore just below, so m_state.clip keeps its number and the cached
    // clip boxes stay right. A missing quad leaves the path empty, which clips everything.
    ClipCairoWith([&quad](cairo_t* cr) {
      if (quad) AppendQuad(cr, quad->corners);
    });
    PaintShadingDirect(shading, u);
    cairo_restore(m_cr);
    return;
  }
  // The general way measures the clip to size its buffers, so the clip is set through the tracked
  // state and taken back with it.
  SaveGState();
  ClipToRect(rect);
  DrawShadingWith(shading, u);
  RestoreGState();
}

// Intersects Cairo's clip with the outline that append adds in device space. It does not touch
// m_state.clip or clipBound; a caller whose clip outlasts the call must update them, as
// ClipToRects does.
template <class Append>
void GraphicsContext::ClipCairoWith(const Append& append) {
  cairo_identity_matrix(m_cr);
  cairo_new_path(m_cr);
  append(m_cr);
  SetFillRule(m_cr, CAIRO_FILL_RULE_WINDING);
  SetAntialias(m_cr, m_state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_clip(m_cr);
}

void GraphicsContext::ClipCairoToDevicePath(const MutablePath& p) {
  ClipCairoWith([&p](cairo_t* cr) { AppendPath(cr, p); });
}

void GraphicsContext::ClipCairoToDeviceQuad(const DeviceQuad& quad) {
  ClipCairoWith([&quad](cairo_t* cr) { AppendQuad(cr, quad.corners); });
}

// Applies the blend mode but no alpha or shadow, so callers check those first. It changes
// operator, matrix and source and leaves putting them back to the caller.
void GraphicsContext::PaintShadingDirect(const Shading& shading, const AffineTransform& u) {
  SetOperator(m_cr, OperatorFor(m_state.blend));
  SetMatrix(m_cr, u);
  cairo_set_source(m_cr, shading.CairoPattern());
  cairo_paint(m_cr);
}

void GraphicsContext::DrawShadingWith(const Shading& shading, const AffineTransform& u) {
  if (!m_state.shadow.on && !NeedsLayer(m_state.blend) && m_state.alpha >= 1) {
    // Without a save, which costs Cairo a copy of its whole state: the paint
    // changes only the operator, the matrix and the source. The operator and
    // the source are put back (the shading's pattern is not held past the
    // call); the matrix is left at u, as every painting site sets the one it
    // draws with.
    const cairo_operator_t op = cairo_get_operator(m_cr);
    // The reference keeps the old source alive while the shading's pattern takes its place.
    cairo_pattern_t* source = cairo_pattern_reference(cairo_get_source(m_cr));
    PaintShadingDirect(shading, u);
    cairo_set_source(m_cr, source);
    cairo_pattern_destroy(source);
    SetOperator(m_cr, op);
    return;
  }
  // Held until Draw has finished, since the closure below keeps a bare pointer to it.
  cairo_pattern_t* pattern = cairo_pattern_reference(shading.CairoPattern());
  DrawOp op;
  op.deviceBounds = DeviceClipExtents();
  Part part;
  // Not a solid part, so an opacity below 1 makes Composite use a group or a layer.
  part.source = [pattern, u](cairo_t* cr) {
    SetMatrix(cr, u);
    cairo_set_source(cr, pattern);
  };
  part.shape = PaintAll;
  op.parts.push_back(std::move(part));
  Draw(op);
  cairo_pattern_destroy(pattern);
}

void GraphicsContext::DrawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned extend) {
  if (m_state.degenerate || !Finite(start) || !Finite(end)) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  // The points stay in user space; the matrix set with the source carries them to the device, so
  // the ramp follows scaling and rotation.
  cairo_pattern_t* pattern = gradient.CreateAxialPattern(start, end, extend);
  DrawOp op;
  // A gradient has no outline, so the painted area is the whole clip.
  op.deviceBounds = DeviceClipExtents();
  Part part;
  part.source = [pattern, u](cairo_t* cr) {
    SetMatrix(cr, u);
    cairo_set_source(cr, pattern);
  };
  part.shape = PaintAll;
  op.parts.push_back(std::move(part));
  Draw(op);
  cairo_pattern_destroy(pattern);
}

void GraphicsContext::DrawRadialGradient(const Gradient& gradient, Point c0, double r0, Point c1, double r1,
                                         unsigned extend) {
  // Non-finite geometry paints nothing. Negative radii pass this test, and the gradient takes
  // their absolute value.
  if (m_state.degenerate || !Finite(c0) || !Finite(c1) || !std::isfinite(r0) ||
      !std::isfinite(r1)) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  cairo_pattern_t* pattern = gradient.CreateRadialPattern(c0, r0, c1, r1, extend);
  DrawOp op;
  op.deviceBounds = DeviceClipExtents();
  Part part;
  part.source = [pattern, u](cairo_t* cr) {
    SetMatrix(cr, u);
    cairo_set_source(cr, pattern);
  };
  part.shape = PaintAll;
  op.parts.push_back(std::move(part));
  Draw(op);
  cairo_pattern_destroy(pattern);
}

// ---------------------------------------------------------------- layers

void GraphicsContext::BeginTransparencyLayer() {
  Layer layer;
  layer.state = m_state;
  // Measured before the group starts: this is the area the finished layer will be painted over.
  layer.deviceRect = DeviceClipExtents();
  // Pushed without a cairo_save because cairo_push_group saves the Cairo state itself. The two
  // stacks therefore still match.
  m_stack.push_back(m_state);
  cairo_push_group(m_cr);
  // Taken after the push, so RestoreGState cannot remove the state that EndTransparencyLayer
  // needs.
  layer.stackDepth = m_stack.size();
  m_layers.push_back(std::move(layer));
  // What is drawn inside is drawn plainly. The saved alpha, blend mode and shadow apply once, to
  // the finished group.
  m_state.alpha = 1;
  m_state.blend = BlendMode::kNormal;
  m_state.shadow = ShadowState();
}

void GraphicsContext::EndTransparencyLayer() {
  if (m_layers.empty()) return;
  while (m_stack.size() > m_layers.back().stackDepth) RestoreGState();
  // States left saved inside the layer have been unwound above; otherwise cairo_pop_group would
  // meet a save that is not its own. The layer leaves the list now, so drawing and restoring below
  // refer to the one around it.
  Layer layer = std::move(m_layers.back());
  m_layers.pop_back();
  cairo_pattern_t* group = cairo_pop_group(m_cr);
  cairo_matrix_t id;
  cairo_matrix_init_identity(&id);
  // With the identity the group lines up with device space, as in Composite.
  cairo_pattern_set_matrix(group, &id);
  // Brings back the alpha, blend mode and shadow that were in force at the start, which the Draw
  // below then applies to the group.
  m_state = std::move(m_stack.back());
  m_stack.pop_back();
  // The clip was empty when the layer began, so the group is dropped after the state has been put
  // back.
  if (layer.deviceRect.IsNull()) {
    cairo_pattern_destroy(group);
    return;
  }
  Rect box = layer.deviceRect;
  DrawOp op;
  op.deviceBounds = box;
  Part part;
  part.source = [group](cairo_t* cr) {
    cairo_identity_matrix(cr);
    cairo_set_source(cr, group);
  };
  part.shape = [box](cairo_t* cr) {
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_fill(cr);
  };
  op.parts.push_back(std::move(part));
  // The group is in device space, so it composites even when the transform
  // restored here is singular.
  bool degenerate = m_state.degenerate;
  m_state.degenerate = false;
  Draw(op);
  m_state.degenerate = degenerate;
  cairo_pattern_destroy(group);
}

// ---------------------------------------------------------------- text

void GraphicsContext::SetFont(RefPtr<FontFace> face) { m_state.font = std::move(face); }
RefPtr<FontFace> GraphicsContext::Font() const { return m_state.font; }
// A non-finite size becomes 0, which makes the font matrix singular, so ShowGlyphs draws nothing.
void GraphicsContext::SetFontSize(double size) { m_state.fontSize = std::isfinite(size) ? size : 0; }
void GraphicsContext::SetTextMatrix(const AffineTransform& t) { m_state.textMatrix = t; }
void GraphicsContext::SetTextDrawingMode(TextDrawingMode mode) { m_state.textMode = mode; }

void GraphicsContext::ShowGlyphsAtPositions(const uint16_t* glyphs, const Point* positions, size_t count) {
  switch (m_state.textMode) {
    case TextDrawingMode::kFill:
      ShowGlyphs(glyphs, positions, count, true, false);
      break;
    case TextDrawingMode::kStroke:
      ShowGlyphs(glyphs, positions, count, false, true);
      break;
    case TextDrawingMode::kFillStroke:
      ShowGlyphs(glyphs, positions, count, true, true);
      break;
    // Draws nothing at all, not even a shadow.
    case TextDrawingMode::kInvisible:
      break;
  }
}

void GraphicsContext::ShowGlyphs(const uint16_t* glyphs, const Point* positions, size_t count, bool fill,
                                 bool stroke) {
  if (m_state.degenerate || !m_state.font || count == 0 || !glyphs || !positions) return;
  const AffineTransform& tm = m_state.textMatrix;
  double size = m_state.fontSize;
  // Cairo's glyph space has y pointing down, hence the negative y scale for upright text: size 12
  // with a plain text matrix gives (12, 0, 0, -12). The text matrix's translation is dropped, as
  // the positions alone place the glyphs.
  AffineTransform fontMatrix = AffineTransform::Concat(AffineTransform::MakeScale(size, -size),
                                                       AffineTransform(tm.a, tm.b, tm.c, tm.d, 0, 0));
  if (!fontMatrix.IsInvertible()) return;
  AffineTransform u = GetUserSpaceToDeviceSpaceTransform();
  auto cairoGlyphs = std::make_shared<std::vector<cairo_glyph_t>>(count);
  for (size_t i = 0; i < count; ++i) (*cairoGlyphs)[i] = {glyphs[i], positions[i].x, positions[i].y};
  cairo_font_face_t* face = m_state.font->CairoFace();
  // The closures use the bare font pointer; this reference, captured with them, keeps its owner
  // alive.
  RefPtr<FontFace> keep = m_state.font;
  bool aa = m_state.antialias;
  // Sets everything a glyph call depends on, since it runs on m_cr for measuring and on other
  // contexts for the shadow or a layer.
  auto setFont = [face, fontMatrix, u, aa](cairo_t* cr) {
    SetMatrix(cr, u);
    cairo_set_font_face(cr, face);
    cairo_matrix_t fm;
    ToCairo(fontMatrix, &fm);
    cairo_set_font_matrix(cr, &fm);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    // Without hinting, outlines and advances do not snap to the pixel grid, so text keeps its
    // shape at any scale or angle.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
  };

  // Ink extents of the run, in device space.
  cairo_save(m_cr);
  setFont(m_cr);
  cairo_text_extents_t ext;
  cairo_glyph_extents(m_cr, cairoGlyphs->data(), static_cast<int>(count), &ext);
  cairo_restore(m_cr);
  // Cairo gives the bearings from the first glyph's origin.
  const cairo_glyph_t& first = cairoGlyphs->front();
  Rect ink = u.ApplyToRect(Rect(first.x + ext.x_bearing, first.y + ext.y_bearing, ext.width, ext.height));
  // Two pixels for antialiasing, and for strokes a generous allowance on top: width 1 at scale 2
  // with a miter limit of 10 gives 2 + 20 = 22.
  double reach = 2 + (stroke ? LineWidth() * MaxScale(u) * std::max(1.5, cairo_get_miter_limit(m_cr)) : 0);
  DrawOp op;
  op.deviceBounds = ink.IsNull() ? ink : ink.Inset(-reach, -reach);
  if (fill) {
    op.parts.push_back(MakePaintPart(m_state.fill, [setFont, cairoGlyphs, keep](cairo_t* cr) {
      setFont(cr);
      cairo_show_glyphs(cr, cairoGlyphs->data(), static_cast<int>(cairoGlyphs->size()));
    }));
  }
  if (stroke) {
    StrokeStyle style = CurrentStrokeStyle();
    // Width 0 again means one device pixel, worked out in user units because the glyphs are
    // stroked under the CTM.
    if (style.width <= 0) style.width = 1 / std::max(1e-9, std::sqrt(std::fabs(u.Determinant())));
    op.parts.push_back(MakePaintPart(m_state.stroke, [setFont, cairoGlyphs, keep, style](cairo_t* cr) {
      setFont(cr);
      cairo_new_path(cr);
      // Turns the glyphs into outlines under the font and matrix just set, so the pen follows the
      // CTM as it does for paths.
      cairo_glyph_path(cr, cairoGlyphs->data(), static_cast<int>(cairoGlyphs->size()));
      cairo_set_line_width(cr, style.width);
      cairo_set_line_cap(cr, CairoCap(style.cap));
      cairo_set_line_join(cr, CairoJoin(style.join));
      cairo_set_miter_limit(cr, style.miterLimit);
      if (style.dashes.empty())
        cairo_set_dash(cr, nullptr, 0, 0);
      else
        cairo_set_dash(cr, style.dashes.data(), static_cast<int>(style.dashes.size()), style.dashPhase);
      cairo_stroke(cr);
    }));
  }
  // Fill and stroke travel as two parts of one operation, so outlined text casts a single shadow
  // and the stroke lies over the fill.
  Draw(op);
}

}  // namespace platform
