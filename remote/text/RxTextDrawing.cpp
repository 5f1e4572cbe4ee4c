/*
 * Paints runs of positioned glyphs, and text sent as characters, into a graphics context. A run
 * goes first to the font engine, which rasterises a local face at device pixel size; failing that,
 * the font's own outlines are drawn, and small filled ones come from a shared cache of prerendered
 * layers. That cache works in runs under one lock: look up or render, place, paint together, then
 * release what was dropped meanwhile. Layers that land between pixels get resampled copies within
 * a byte budget. A run number tells which entries and copies are still waiting to be painted.
 */
#include "remote/text/RxTextDrawing.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/foundation/Device.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCG.h"
#include "remote/text/RxFontEngineGlyphImageMaskCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/replay/RxRenderContext.h"

namespace quorvex {

using platform::AffineTransform;
using platform::Point;
using platform::Rect;

namespace {

double MainScreenScale() { return platform::CurrentDeviceProfile().screenScale; }

// Anything but 2 and 3 fills, 0 included, so the callers test for mode 0 first, where nothing is
// to be drawn.
platform::PathDrawingMode PathModeOf(uint32_t bits) {
  switch (bits) {
    case 2:
      return platform::PathDrawingMode::kStroke;
    case 3:
      return platform::PathDrawingMode::kFillStroke;
    default:
      return platform::PathDrawingMode::kFill;
  }
}

// Alpha is the top byte, then red, green and blue: 0x80FF0000 gives red 1.0 and alpha 128/255,
// about 0.5.
platform::Color ColorOf(uint32_t argb) {
  return platform::Color{((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                         (argb >> 24) / 255.0};
}

// An offset moves only its own glyph. The caller sums the advances into x, so a shift does not
// carry over to later glyphs.
Point GlyphPosition(const RxTextDrawing::GlyphRun& run, double x, int i) {
  return run.offsets ? Point{x + run.offsets[i].x, run.pen.y + run.offsets[i].y} : Point{x, run.pen.y};
}

// Counts the UTF-16 units of the character at unit: 2 for a surrogate with a unit after it,
// otherwise 1. A surrogate that ends the text counts as 1, so reading this many units stays inside
// the text.
size_t UnitsOf(const std::u16string& text, size_t unit) {
  return (text[unit] >= 0xD800 && text[unit] <= 0xDFFF && unit + 1 < text.size()) ? 2 : 1;
}

// What a filled run of engine glyphs looks up and paints, kept per drawing
// thread from run to run so that a run allocates nothing.
struct EngineRunScratch {
  // These references keep the raw pointers in masks alive, so they may be cleared only after the
  // run is painted.
  std::vector<SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData>> images;
  std::vector<AffineTransform> transforms;
  std::vector<Rect> rects;
  std::vector<const platform::Image*> masks;
};

// The masks of a filled run, looked up together and painted in one call,
// each under the CTM that translating to its glyph and scaling to device
// pixels (y up) gives, step by step as drawing glyph by glyph would.
void FillWithEngineMasks(platform::GraphicsContext& context, RxFontEngineMultiThread* engine, RxFaceInfo* face,
                         const RxTextDrawing::GlyphRun& run, double scale, uint32_t pixelSize) {
  // Clearing keeps the vectors' room, which is what saves the allocations. The caller has already
  // opened the face on this thread and closes it afterwards.
  thread_local EngineRunScratch scratch;
  const auto count = static_cast<size_t>(run.count);
  scratch.images.resize(count);
  RxFontEngineGlyphImageMaskCache::Instance()->GetGlyphImages(engine, face, run.glyphs, count, pixelSize,
                                                              run.font->FakeBold(), run.font->FakeItalic(),
                                                              scratch.images.data());
  scratch.transforms.clear();
  scratch.rects.clear();
  scratch.masks.clear();
  AffineTransform ctm = context.GetCTM();
  double x = run.pen.x;
  for (size_t i = 0; i < count; ++i) {
    const Point g = GlyphPosition(run, x, static_cast<int>(i));
    // ctm is carried from glyph to glyph and undone by inverse steps rather than reset, following
    // the TranslateCTM and ScaleCTM calls of the loop in DrawWithEngine.
    ctm = AffineTransform::Concat(AffineTransform::MakeTranslation(g.x, g.y), ctm);
    const auto& image = scratch.images[i];
    if (image && image->GetMask()) {
      const AffineTransform placed = AffineTransform::Concat(AffineTransform::MakeScale(1 / scale, -1 / scale), ctm);
      scratch.transforms.push_back(placed);
      scratch.rects.push_back(image->GetRect());
      scratch.masks.push_back(image->GetMask().get());
      ctm = AffineTransform::Concat(AffineTransform::MakeScale(scale, -scale), placed);
    }
    // Undone for a glyph without a mask too, so the next glyph starts from the run's own
    // transform.
    ctm = AffineTransform::Concat(AffineTransform::MakeTranslation(-g.x, -g.y), ctm);
    x += run.advances[i];
  }
  context.DrawMasks(scratch.transforms.data(), scratch.rects.data(), scratch.masks.data(), scratch.masks.size());
  // The masks go back to the cache; an outsized run's room goes too.
  constexpr size_t kKeptRoom = 4096;
  scratch.images.clear();
  if (scratch.images.capacity() > kKeptRoom) scratch = EngineRunScratch();
}

// Rasterised through the engine; false when the face cannot be opened at the
// size, before anything was drawn. A filled run is painted in one call; a
// stroked one glyph by glyph.
bool DrawWithEngine(platform::GraphicsContext& context, RxFontEngineMultiThread* engine, RxFaceInfo* face,
                    const RxTextDrawing::GlyphRun& run, double screenScale, double k) {
  // Device pixels per user unit, as k is the CTM's scale relative to the screen: font size 16 at
  // screen scale 2 and k 1 asks for 32 pixels.
  const double scale = screenScale * k;
  const double pixels = scale * run.font->GetFontSize();
  // The negated comparisons turn NaN away as well. Nothing is locked or drawn yet, so the caller
  // can still fall back to outlines.
  if (!(scale > 0) || !(pixels >= 1) || !(pixels <= 65535)) return false;
  // The fraction is cut off: 20.6 pixels selects the face at 20.
  const auto pixelSize = static_cast<uint32_t>(pixels);
  const bool bold = run.font->FakeBold();
  const bool italic = run.font->FakeItalic();
  // From here on the engine is locked for this thread, so each way out has to pass CloseFace.
  if (!engine->OpenFace(face, pixelSize, bold, italic)) return false;
  RxFontEngineGlyphImageMaskCache* masks = RxFontEngineGlyphImageMaskCache::Instance();
  if ((run.textDrawingMode & 3) == 1) {
    FillWithEngineMasks(context, engine, face, run, scale, pixelSize);
    engine->CloseFace();
    return true;
  }
  // Stroke, or fill and stroke. With both mode bits clear the loop only moves the pen, yet true is
  // returned, so the outlines are not tried either.
  double x = run.pen.x;
  for (int i = 0; i < run.count; ++i) {
    const Point g = GlyphPosition(run, x, i);
    context.TranslateCTM(g.x, g.y);
    if (run.textDrawingMode & 1) {
      SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> image =
          masks->GetGlyphImage(engine, face, run.glyphs[i], pixelSize, bold, italic);
      if (image && image->GetMask()) {
        // The mask's y grows upward, hence the flip. The engine's outline further down already has
        // y growing downward and is only shrunk.
        context.ScaleCTM(1 / scale, -1 / scale);
        context.DrawImage(image->GetRect(), *image->GetMask());
        context.ScaleCTM(scale, -scale);
      }
    }
    if (run.textDrawingMode & 2) {
      // Used at once, because the thread's next outline request ends its validity.
      if (const RxFontEngineRemote::FontOutline* outline = engine->GetFontOutline(run.glyphs[i])) {
        // The fill has cast the shadow already.
        const bool saved = (run.textDrawingMode & 1) != 0;
        if (saved) {
          context.SaveGState();
          context.ClearShadow();
        }
        context.ScaleCTM(1 / scale, 1 / scale);
        context.BeginPath();
        context.AddPath(*outline->path);
        context.DrawPath(platform::PathDrawingMode::kStroke);
        context.ScaleCTM(scale, scale);
        if (saved) context.RestoreGState();
      }
    }
    context.TranslateCTM(-g.x, -g.y);
    x += run.advances[i];
  }
  engine->CloseFace();
  return true;
}

// What a run of outline glyphs looks up, kept per drawing thread from run to
// run so that a run allocates nothing.
struct OutlineRunScratch {
  std::vector<RxFontCG::GlyphOutline> outlines;
  std::vector<RxGlyphCacheMgr::PlacedGlyph> cached;
};

void DrawWithOutlines(platform::GraphicsContext& context, RxRenderContext& renderContext,
                      const RxTextDrawing::GlyphRun& run, double k) {
  auto* font = dynamic_cast<RxFontCG*>(run.font);
  const uint32_t bits = run.textDrawingMode & 3;
  if (!font || bits == 0) return;
  const platform::PathDrawingMode mode = PathModeOf(bits);
  // Cached layers hold a plain fill rendered at the screen scale, so strokes and zoomed text take
  // the direct path.
  const bool useCache = bits == 1 && k == 1.0;
  const float size = font->GetFontSize();
  thread_local OutlineRunScratch scratch;
  const auto count = static_cast<size_t>(run.count);
  scratch.outlines.resize(count);
  font->GetGlyphOutlines(run.glyphs, count, scratch.outlines.data());
  // Small glyphs of the run are painted from the layer cache in one go.
  scratch.cached.clear();
  double x = run.pen.x;
  for (int i = 0; i < run.count; ++i) {
    const Point g = GlyphPosition(run, x, i);
    const RxFontCG::GlyphOutline& outline = scratch.outlines[static_cast<size_t>(i)];
    // The area registered for a missing outline reaches from one font size above the baseline to a
    // quarter below it: size 16, a glyph at (10, 100) and advance 8 give the corner (10, 84) and 8
    // x 20.
    if (!outline.path) {
      // Drawn again once the outline arrives.
      renderContext.AddDynamicRenderInfo(static_cast<RxDynamicSubResource*>(font), run.glyphs[i],
                                         RxFloatRect(static_cast<float>(g.x), static_cast<float>(g.y) - size,
                                                     run.advances[i], 1.25f * size));
    } else if (!outline.path->IsEmpty()) {
      // The limit is on the area: a 16 x 16 box is still cached, while 32 x 9 = 288 is drawn
      // directly.
      if (useCache && outline.box.width * outline.box.height <= 256) {
        // Only a raw pointer is kept, so scratch.outlines must hold the path until the cache has
        // painted the run.
        scratch.cached.push_back({run.glyphs[i], g, outline.path.get()});
      } else {
        context.TranslateCTM(g.x, g.y);
        context.BeginPath();
        context.AddPath(*outline.path);
        context.DrawPath(mode);
        context.TranslateCTM(-g.x, -g.y);
      }
    }
    x += run.advances[i];
  }
  // The cached glyphs are painted after the run's directly drawn ones, whatever their order in the
  // text. A layer has its colour baked in, so the fill colour is passed as part of the cache key.
  RxGlyphCacheMgr::Instance().DrawGlyphs(context, font->GetFontSerial(), run.fillColor, scratch.cached.data(),
                                         scratch.cached.size());
  // The outlines go back to the font; an outsized run's room goes too.
  constexpr size_t kKeptRoom = 4096;
  scratch.outlines.clear();
  if (scratch.outlines.capacity() > kKeptRoom) {
    scratch.outlines.shrink_to_fit();
    scratch.cached.clear();
    scratch.cached.shrink_to_fit();
  }
}

}  // namespace

// The glyph layer cache.

RxGlyphCacheMgr& RxGlyphCacheMgr::Instance() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static auto* cache = new RxGlyphCacheMgr();
  return *cache;
}

// Clear sets the stored scale back to 0, which makes the next use read the screen again.
double RxGlyphCacheMgr::LayerScaleLocked() {
  // Read once; read again while the screen reports none.
  if (!(m_screenScale > 0)) m_screenScale = MainScreenScale();
  return m_screenScale;
}

void RxGlyphCacheMgr::RenderLocked(Cache& cache, platform::GraphicsContext& context, uint32_t color,
                                   const platform::Path& outline) {
  // Holding a reference keeps the path's address from being reused, so LookupLocked can tell a
  // replaced outline by comparing pointers.
  cache.outline = platform::RefPtr<const platform::Path>(&outline);
  cache.rect = Rect();
  // An early return below leaves the entry without a layer. It stays in the cache and the drawing
  // methods skip it, so an empty glyph is not rendered again on each draw.
  cache.layer = nullptr;
  const Rect box = outline.BoundingBox();
  if (box.IsNull() || box.IsEmpty() || box.IsInfinite()) return;
  // Snaps outward to whole units: a box from -0.3 to 5.2 gets x -1 and width 6 - (-1) = 7, which
  // is 14 pixels at scale 2.
  cache.rect = Rect(std::floor(box.x), std::floor(box.y), 0, 0);
  cache.rect.width = std::ceil(box.x + box.width) - cache.rect.x;
  cache.rect.height = std::ceil(box.y + box.height) - cache.rect.y;
  const double sigma = LayerScaleLocked();
  // The casts drop fractions: 7 units at scale 1.5 make 10 pixels, not 10.5. PlaceLocked compares
  // the sizes and leaves such a layer to the context.
  platform::RefPtr<platform::GraphicsContext> layer = context.CreateLayer(
      static_cast<int>(cache.rect.width * sigma), static_cast<int>(cache.rect.height * sigma));
  if (!layer) return;
  layer->SaveGState();
  layer->SetShouldAntialias(true);
  layer->ScaleCTM(sigma, sigma);
  // Brings the corner of the rect to the layer's origin. The shift is in outline units, so it has
  // to come after the scale.
  layer->TranslateCTM(-cache.rect.x, -cache.rect.y);
  layer->SetFillColor(ColorOf(color));
  layer->BeginPath();
  layer->AddPath(outline);
  layer->FillPath();
  layer->RestoreGState();
  cache.layer = std::move(layer);
}

namespace {

std::atomic<bool> g_resampledLayers{true};

// The largest whole number not above v, for v well within what a device
// coordinate can be; false otherwise.
bool WholePart(double v, double& whole) {
  // The negated test refuses NaN too, and the bound keeps the result within the int32_t corner
  // that PlaceLocked builds from it.
  if (!(std::fabs(v) < 1e9)) return false;
  whole = static_cast<double>(static_cast<int64_t>(v));
  // The cast rounds toward zero, so negative fractions need one step down: -2.25 becomes -2, then
  // -3.
  if (whole > v) whole -= 1;
  return true;
}

// Copies are painted where pixman copies them over as they stand (the
// caller asks): there what the copy holds composites to the pixels the
// layer's own fill would give.
bool ResampledCopiesApply() { return g_resampledLayers.load(std::memory_order_relaxed); }

}  // namespace

// Copies already made stay in the cache and in its tallies; they are just not used while this is
// off. Relaxed order is enough, as the flag publishes no other data.
void RxGlyphCacheMgr::SetResampledLayersForTesting(bool enabled) {
  g_resampledLayers.store(enabled, std::memory_order_relaxed);
}

namespace {

// Uses the row stride, so padding counts too. Adding and dropping a copy both measure it this way,
// which keeps the tally balanced.
size_t BytesOf(const platform::GraphicsContext& bitmap) {
  return bitmap.BytesPerRow() * static_cast<size_t>(bitmap.Height());
}

}  // namespace

// A copy used by the current run may still be pointed at by m_layers, so it moves to
// m_droppedLayers, and its bytes to m_droppedBytes, until FinishRunLocked. An older copy is freed
// by the erase.
void RxGlyphCacheMgr::DropOneResampledLocked(Cache& cache, size_t index) {
  Resampled& gone = cache.resampled[index];
  const size_t bytes = BytesOf(*gone.layer);
  m_resampledBytes -= bytes;
  --m_resampledCount;
  if (gone.run == m_run) {
    m_droppedBytes += bytes;
    m_droppedLayers.push_back(std::move(gone.layer));
  }
  cache.resampled.erase(cache.resampled.begin() + static_cast<ptrdiff_t>(index));
}

// Works from the back, so no erase has to shift the remaining copies.
void RxGlyphCacheMgr::DropResampledLocked(Cache& cache) {
  while (!cache.resampled.empty()) DropOneResampledLocked(cache, cache.resampled.size() - 1);
}

bool RxGlyphCacheMgr::MakeRoomLocked(size_t bytes) {
  // The min keeps the unsigned subtraction from wrapping when bytes exceeds the whole budget.
  const size_t room = kResampledBytes - std::min(bytes, kResampledBytes);
  // Starts with the least recently used glyph. Copies of the current run are passed over: dropping
  // one would only move its bytes to m_droppedBytes, which counts against the same room.
  for (auto it = m_recency.rbegin(); m_resampledBytes + m_droppedBytes > room && it != m_recency.rend(); ++it) {
    Cache& cache = *SlotLocked(*it).entry;
    for (size_t i = cache.resampled.size(); i-- > 0 && m_resampledBytes + m_droppedBytes > room;)
      if (cache.resampled[i].run != m_run) DropOneResampledLocked(cache, i);
  }
  return bytes <= kResampledBytes && m_resampledBytes + m_droppedBytes <= room;
}

void RxGlyphCacheMgr::StartRunLocked() {
  m_rects.clear();
  m_layers.clear();
  m_corners.clear();
  m_allAtPixels = true;
  m_exact = Exactness::kUnknown;
}

// Paints and releases everything placed so far. DrawGlyphs ends with it, and a memory bound can
// call for it in mid-run; the loop there then goes on with empty lists and a new run number.
void RxGlyphCacheMgr::PaintPlacedLocked(platform::GraphicsContext& context) {
  // Placed on whole pixels under the state found for the run, the layers go
  // straight to pixman; otherwise the context places them itself.
  if (m_allAtPixels && m_exact == Exactness::kYes) {
    // The corners are complete only if PlaceLocked succeeded for each glyph since the last
    // painting. One failure sends them all through their user space rects.
    context.DrawLayersInRects(m_rects.data(), m_layers.data(), m_corners.data(), m_rects.size(), m_target);
  } else {
    context.DrawLayersInRects(m_rects.data(), m_layers.data(), m_rects.size());
  }
  const Exactness exact = m_exact;
  StartRunLocked();
  // The state is as it was: what the run found still holds.
  m_exact = exact;
  FinishRunLocked();
}

// Takes an entry that has already left the table. If the run has placed its layer, it must outlive
// the painting and waits in m_evicted; otherwise it dies here.
void RxGlyphCacheMgr::RetireLocked(SmartPointer<Cache> gone, platform::GraphicsContext& context) {
  const bool placed = gone->run == m_run && gone->layer;
  const size_t bytes = placed ? BytesOf(*gone->layer) : 0;
  // Past the bound, what the run has placed is painted now, and the entry
  // is free to go.
  if (placed && m_evictedBytes + bytes > kEvictedBytes) PaintPlacedLocked(context);
  // Needed for an entry that dies here as well, or its copies would stay in m_resampledBytes. If
  // the run was painted just above, they carry an old run number and are freed at once.
  DropResampledLocked(*gone);
  if (gone->run != m_run) return;
  m_evictedBytes += bytes;
  m_evictedBytesPeak = std::max(m_evictedBytesPeak, m_evictedBytes);
  m_evicted.push_back(std::move(gone));
}

platform::GraphicsContext* RxGlyphCacheMgr::ResampledLocked(Cache& cache, const Phase& phase,
                                                            platform::GraphicsContext& context) {
  // A hit is stamped with the current run, which keeps MakeRoomLocked from freeing it before it is
  // painted.
  for (Resampled& r : cache.resampled) {
    if (r.phase == phase) {
      r.lastUse = ++m_useClock;
      r.run = m_run;
      return r.layer.get();
    }
  }
  // A shift of less than one pixel can spill over into one more column and one more row.
  const int width = cache.layer->Width() + 1, height = cache.layer->Height() + 1;
  // Works out the size before the bitmap exists, so that room can be made first.
  const size_t bytes = static_cast<size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) *
                       static_cast<size_t>(height);
  if (bytes > kResampledBytes) return nullptr;
  // The copy with the smallest use clock gives way. If this run has used it, it is only set aside
  // until the painting.
  if (cache.resampled.size() >= kResampledPerGlyph) {
    size_t oldest = 0;
    for (size_t i = 1; i < cache.resampled.size(); ++i)
      if (cache.resampled[i].lastUse < cache.resampled[oldest].lastUse) oldest = i;
    DropOneResampledLocked(cache, oldest);
  }
  // Copies the run still uses stay until it is painted: when only they
  // stand in the way, what is placed is painted now, and they are free to go.
  if (!MakeRoomLocked(bytes)) {
    PaintPlacedLocked(context);
    if (!MakeRoomLocked(bytes)) return nullptr;
  }
  const double sigma = LayerScaleLocked();
  platform::RefPtr<platform::GraphicsContext> copy = platform::GraphicsContext::CreateBitmap(
      width, height, platform::PixelFormat::kPremultipliedBGRA, platform::ContextOrigin::kTopDown);
  // On null the caller falls back to the glyph's own layer, placed by the context.
  if (!copy || !copy->BitmapData()) return nullptr;
  // The fill that would paint the layer at the fraction, here on a clear
  // bitmap: what it leaves is what that fill composites over a page.
  copy->SetInterpolationQuality(phase.quality);
  copy->SetShouldAntialias(phase.antialias);
  copy->TranslateCTM(phase.x, phase.y);
  copy->ScaleCTM(sigma, sigma);
  const Rect local(0, 0, cache.rect.width, cache.rect.height);
  platform::GraphicsContext* source = cache.layer.get();
  copy->DrawLayersInRects(&local, &source, 1);
  copy->Flush();
  m_resampledBytes += BytesOf(*copy);
  ++m_resampledCount;
  m_resampledBytesPeak = std::max(m_resampledBytesPeak, m_resampledBytes + m_droppedBytes);
  // The pointer handed out is to the bitmap object, not to the vector's element, so later growth
  // of the vector does not disturb it.
  cache.resampled.push_back({phase, std::move(copy), ++m_useClock, m_run});
  return cache.resampled.back().layer.get();
}

// Finds the device pixel corner for the glyph, and a resampled copy if it lands between pixels. On
// false, layer is the glyph's own layer and rect is unchanged, so the context can still place it.
bool RxGlyphCacheMgr::PlaceLocked(Cache& cache, const AffineTransform& u, platform::GraphicsContext& context,
                                  Rect& rect, platform::GraphicsContext*& layer, platform::IntPoint& corner) {
  layer = cache.layer.get();
  const double sigma = LayerScaleLocked();
  // Only a layer that lands on device pixels one to one.
  if (u.b != 0 || u.c != 0 || u.a != sigma || u.d != sigma || cache.layer->Width() != cache.rect.width * sigma ||
      cache.layer->Height() != cache.rect.height * sigma)
    return false;
  // At scale 2 with no translation, rect.x 10.25 lands at 20.5: the corner is 20 and the fraction
  // 0.5 goes into the phase.
  const double x = u.a * rect.x + u.tx, y = u.d * rect.y + u.ty;
  double wholeX = 0, wholeY = 0;
  if (!WholePart(x, wholeX) || !WholePart(y, wholeY)) return false;
  // Asked at most once a run, and only after a glyph has passed the geometry tests.
  // PaintPlacedLocked carries the answer over when a run is split.
  if (m_exact == Exactness::kUnknown)
    m_exact = context.PaintsLayersExactly(m_target) ? Exactness::kYes : Exactness::kNo;
  if (m_exact == Exactness::kNo) return false;
  corner = {static_cast<int32_t>(wholeX), static_cast<int32_t>(wholeY)};
  if (x == wholeX && y == wholeY) return true;
  if (!ResampledCopiesApply()) return false;
  // Interpolation quality and antialiasing change the copy's pixels, so they are part of what a
  // copy is matched by.
  const Phase phase{x - wholeX, y - wholeY, context.GetInterpolationQuality(), context.ShouldAntialias()};
  platform::GraphicsContext* copy = ResampledLocked(cache, phase, context);
  if (!copy) return false;
  layer = copy;
  // Maps the copy's whole pixels back to user space, in case the run ends up placed by the
  // context. A 14 pixel layer at 20.5 has a 15 pixel copy, which at scale 2 gives x 10 and width
  // 7.5.
  rect = Rect((wholeX - u.tx) / u.a, (wholeY - u.ty) / u.d, copy->Width() / u.a, copy->Height() / u.d);
  return true;
}

RxGlyphCacheMgr::Cache& RxGlyphCacheMgr::LookupLocked(platform::GraphicsContext& context, const Command& key,
                                                      const platform::Path& outline) {
  Slot* slot = &SlotLocked(key);
  if (slot->entry) {
    Cache& cache = *slot->entry;
    // Moving the node to the front leaves the stored iterator valid, so position needs no update.
    m_recency.splice(m_recency.begin(), m_recency, cache.position);
    if (cache.outline.get() == &outline) return cache;
    // The glyph's outline was replaced: a new entry takes the old one's
    // place, which may still be painted in this run.
    SmartPointer<Cache> fresh(new Cache());
    // The recency node and the slot are reused, so neither the list nor the entry count changes.
    fresh->position = cache.position;
    SmartPointer<Cache> gone = std::move(slot->entry);
    slot->entry = std::move(fresh);
    RetireLocked(std::move(gone), context);
  } else {
    if (m_recency.size() >= kCapacity) {
      Slot& last = SlotLocked(m_recency.back());
      // The entry is taken out before its slot is erased, because RetireLocked may have to keep it
      // until the run is painted.
      SmartPointer<Cache> gone = std::move(last.entry);
      EraseSlotLocked(last);
      m_recency.pop_back();
      RetireLocked(std::move(gone), context);
      // Erasing may have moved entries; the key's place is found again.
      slot = &SlotLocked(key);
    }
    m_recency.push_front(key);
    slot->key = key;
    slot->entry = SmartPointer<Cache>(new Cache());
    slot->entry->position = m_recency.begin();
    ++m_entryCount;
  }
  Cache& cache = *slot->entry;
  // Reached for new keys and replaced outlines alike; an unchanged entry has returned earlier.
  RenderLocked(cache, context, key.color, outline);
  return cache;
}

// Linear probing: gives the key's slot, or the empty one where it would go. The mask needs a power
// of two table size, and the loop needs at least one empty slot to end for an unknown key.
size_t RxGlyphCacheMgr::SlotIndexLocked(const Command& key) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = HomeOf(key);; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (!slot.entry || slot.key == key) return i;
  }
}

void RxGlyphCacheMgr::EraseSlotLocked(Slot& slot) {
  const size_t mask = m_slots.size() - 1;
  size_t hole = static_cast<size_t>(&slot - m_slots.data());
  m_slots[hole].entry = nullptr;
  --m_entryCount;
  // An entry further along moves into the hole unless its home lies
  // cyclically after the hole (then a lookup of it never passes the hole).
  for (size_t i = (hole + 1) & mask; m_slots[i].entry; i = (i + 1) & mask) {
    const size_t home = HomeOf(m_slots[i].key);
    // With 8 slots and the hole at 2, an entry at 3 with home 2 moves back, while one at 4 with
    // home 4 stays. The second form covers wrapping: hole 7, entry at 0 with home 7 moves.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    m_slots[hole] = std::move(m_slots[i]);
    m_slots[i].entry = nullptr;
    hole = i;
  }
}

// Must come after the painting, since it releases the entries and copies that the placed pointers
// may refer to.
void RxGlyphCacheMgr::FinishRunLocked() {
  m_evicted.clear();
  m_evictedBytes = 0;
  m_droppedLayers.clear();
  m_droppedBytes = 0;
  // Makes the existing run stamps old, so the entries and copies just painted can be freed
  // directly again.
  ++m_run;
  if (m_rects.capacity() > kCapacity) {
    m_rects = {};
    m_layers = {};
    m_corners = {};
  }
}

void RxGlyphCacheMgr::DrawGlyph(platform::GraphicsContext& context, uint64_t fontId, uint16_t glyph, uint32_t color,
                                const platform::Path& outline, platform::Point origin) {
  HeldScopeLocker locker(m_lock);
  StartRunLocked();
  Cache& cache = LookupLocked(context, Command{fontId, glyph, color}, outline);
  // A single glyph is painted before the lock is released and never enters the lists, so its entry
  // needs no run stamp.
  if (cache.layer) {
    Rect rect = cache.rect.Offset(origin.x, origin.y);
    platform::GraphicsContext* layer = nullptr;
    platform::IntPoint corner;
    if (PlaceLocked(cache, context.GetUserSpaceToDeviceSpaceTransform(), context, rect, layer, corner)) {
      context.DrawLayersInRects(&rect, &layer, &corner, 1, m_target);
    } else {
      context.DrawLayerInRect(rect, *layer);
    }
  }
  FinishRunLocked();
}

void RxGlyphCacheMgr::DrawGlyphs(platform::GraphicsContext& context, uint64_t fontId, uint32_t color,
                                 const PlacedGlyph* glyphs, size_t count) {
  if (!glyphs || count == 0) return;
  HeldScopeLocker locker(m_lock);
  StartRunLocked();
  // Read once for the whole run, so the CTM must not change between its glyphs.
  const AffineTransform u = context.GetUserSpaceToDeviceSpaceTransform();
  for (size_t i = 0; i < count; ++i) {
    if (!glyphs[i].outline) continue;
    Cache& cache = LookupLocked(context, Command{fontId, glyphs[i].glyph, color}, *glyphs[i].outline);
    if (!cache.layer) continue;
    Rect rect = cache.rect.Offset(glyphs[i].position.x, glyphs[i].position.y);
    platform::GraphicsContext* layer = nullptr;
    platform::IntPoint corner;
    // PlaceLocked has to stand on the left. It must run for each glyph because it sets layer, and
    // it may paint the earlier glyphs and reset m_allAtPixels, which is read only afterwards.
    m_allAtPixels = PlaceLocked(cache, u, context, rect, layer, corner) && m_allAtPixels;
    // Placed in the run as it stands now: placing may have painted what
    // came before.
    cache.run = m_run;
    m_rects.push_back(rect);
    m_layers.push_back(layer);
    m_corners.push_back(corner);
  }
  // Entries and copies this run dropped die once it is painted.
  PaintPlacedLocked(context);
}

size_t RxGlyphCacheMgr::GetEntryCount() const {
  HeldScopeLocker locker(m_lock);
  return m_entryCount;
}

// Only looks: the glyph's place in the recency order is not changed.
bool RxGlyphCacheMgr::Contains(uint64_t fontId, uint16_t glyph, uint32_t color) const {
  HeldScopeLocker locker(m_lock);
  return m_slots[SlotIndexLocked(Command{fontId, glyph, color})].entry != nullptr;
}

size_t RxGlyphCacheMgr::GetResampledCount() const {
  HeldScopeLocker locker(m_lock);
  return m_resampledCount;
}

// Leaves out copies that were dropped but are held until their run is painted; the peak below
// counts those too.
size_t RxGlyphCacheMgr::GetResampledBytes() const {
  HeldScopeLocker locker(m_lock);
  return m_resampledBytes;
}

size_t RxGlyphCacheMgr::GetResampledBytesPeak() const {
  HeldScopeLocker locker(m_lock);
  return m_resampledBytesPeak;
}

size_t RxGlyphCacheMgr::GetEvictedBytesPeak() const {
  HeldScopeLocker locker(m_lock);
  return m_evictedBytesPeak;
}

// Empties the cache and zeroes the tallies and peaks. Destroying the entries takes their copies
// along, so the copy counters are set directly instead of going through DropResampledLocked.
void RxGlyphCacheMgr::Clear() {
  HeldScopeLocker locker(m_lock);
  m_screenScale = 0;
  for (Slot& slot : m_slots) slot.entry = nullptr;
  m_entryCount = 0;
  m_recency.clear();
  m_evicted = {};
  m_evictedBytes = 0;
  m_evictedBytesPeak = 0;
  m_rects = {};
  m_layers = {};
  m_corners = {};
  m_exact = Exactness::kUnknown;
  m_droppedLayers = {};
  m_droppedBytes = 0;
  ++m_run;
  m_resampledCount = 0;
  m_resampledBytes = 0;
  m_resampledBytesPeak = 0;
}

// Glyph runs.

double RxTextDrawing::TextScale(const AffineTransform& ctm, double screenScale) {
  // A result of 0 makes DrawWithEngine decline and keeps DrawWithOutlines from using the layer
  // cache.
  if (!(screenScale > 0)) return 0;
  if (ctm.b == 0 && ctm.c == 0) return std::max(std::fabs(ctm.a), std::fabs(ctm.d)) / screenScale;
  // The lengths of the transformed unit vectors, so rotation alone does not change the scale: a
  // quarter turn at 2 with screen scale 2 gives 1.
  return std::max(std::hypot(ctm.a, ctm.b), std::hypot(ctm.c, ctm.d)) / screenScale;
}

void RxTextDrawing::DrawGlyphs(platform::GraphicsContext& context, RxRenderContext& renderContext,
                               const GlyphRun& run) {
  if (!run.font || run.count <= 0) return;
  RxFontEngineMultiThread* engine = RxContext::Instance()->GetFontEngine();
  RxFaceInfo* face = nullptr;
  // Without an engine or a face file name, face stays null and the outlines are used.
  if (engine && !run.font->GetFaceFileName().empty()) face = engine->GetFaceInfo(run.font->GetFaceFileName());
  const double screenScale = MainScreenScale();
  // Taken from the transform in force before any glyph is placed, so one scale serves the whole
  // run.
  const double k = TextScale(context.GetCTM(), screenScale);
  context.SaveGState();
  context.SetShouldAntialias(true);
  // The server's outlines stand in whenever the face is unknown or cannot be
  // opened, so that text never vanishes.
  if (!face || !DrawWithEngine(context, engine, face, run, screenScale, k)) DrawWithOutlines(context, renderContext, run, k);
  context.RestoreGState();
}

void RxTextDrawing::PrintGlyphs(platform::GraphicsContext& context, const GlyphRun& run,
                                platform::RefPtr<platform::FontFace> nativeFace) {
  if (!run.font || run.count <= 0) return;
  const uint32_t m = run.textDrawingMode & 3;
  context.SaveGState();
  context.SetShouldAntialias(true);
  if (nativeFace) {
    context.SetFont(nativeFace);
    context.SetFontSize(run.font->GetFontSize());
    // Mode 0 draws nothing on this path, just as the outline path below leaves it out.
    if (m != 0) {
      context.SetTextDrawingMode(m == 1   ? platform::TextDrawingMode::kFill
                                 : m == 2 ? platform::TextDrawingMode::kStroke
                                          : platform::TextDrawingMode::kFillStroke);
      const AffineTransform normal(1, 0, 0, -1, 0, 0);
      // The slant moves a point right by a quarter of its height, so one 8 units above the
      // baseline shifts by 2; the -1 flips y. After the run the upright flipped matrix is put
      // back.
      if (run.font->FakeItalic()) context.SetTextMatrix(AffineTransform(1, 0, 0.25, -1, 0, 0));
      context.TranslateCTM(run.pen.x, run.pen.y);
      std::vector<Point> positions(static_cast<size_t>(run.count));
      // Starts at 0, because the CTM has just been moved to the pen. The outline path below starts
      // at run.pen.x instead.
      double x = 0;
      for (int i = 0; i < run.count; ++i) {
        positions[static_cast<size_t>(i)] =
            run.offsets ? Point{x + run.offsets[i].x, run.offsets[i].y} : Point{x, 0};
        x += run.advances[i];
      }
      context.ShowGlyphsAtPositions(run.glyphs, positions.data(), positions.size());
      if (run.font->FakeItalic()) context.SetTextMatrix(normal);
    }
  } else if (auto* font = dynamic_cast<RxFontCG*>(run.font); font && m != 0) {
    const platform::PathDrawingMode mode = PathModeOf(m);
    double x = run.pen.x;
    for (int i = 0; i < run.count; ++i) {
      const Point g = GlyphPosition(run, x, i);
      platform::RefPtr<platform::Path> outline = font->GetGlyphOutline(run.glyphs[i]);
      // A missing outline is skipped and no later repaint is registered for it, unlike in
      // DrawWithOutlines. Its advance still counts, so the following glyphs keep their places.
      if (outline && !outline->IsEmpty()) {
        context.TranslateCTM(g.x, g.y);
        context.BeginPath();
        context.AddPath(*outline);
        context.DrawPath(mode);
        context.TranslateCTM(-g.x, -g.y);
      }
      x += run.advances[i];
    }
  }
  context.RestoreGState();
}

// Text sent as characters.

std::vector<RxTextDrawing::FallbackRun> RxTextDrawing::SplitFallbackRuns(const platform::Font& base,
                                                                       const std::u16string& text, int count) {
  // Tracks two indices: j counts characters and picks advances and offsets, unit counts UTF-16
  // units. For a letter, a surrogate pair and a letter, j is 0, 1, 2 and unit is 0, 1, 3. The
  // split stops early if the text has fewer than count characters.
  std::vector<FallbackRun> runs;
  size_t unit = 0;
  for (int j = 0; j < count && unit < text.size(); ++j) {
    const size_t units = UnitsOf(text, unit);
    platform::RefPtr<platform::Font> font = platform::Font::CreateForString(base, text.data(), text.size(), unit, units);
    if (!font) font = platform::RefPtr<platform::Font>(const_cast<platform::Font*>(&base));
    // Only neighbours with the same font name share a run, so a font that comes back after another
    // one starts a new run.
    if (runs.empty() || runs.back().font->FullName() != font->FullName()) runs.push_back(FallbackRun{font, {}, {}});
    runs.back().characters.push_back(j);
    runs.back().units.push_back(unit);
    unit += units;
  }
  return runs;
}

void RxTextDrawing::DrawFallbackText(platform::GraphicsContext& context, RxFont* font, Point pen, int count,
                                     const char* text, const float* advances, const RxFloatPoint* offsets,
                                     uint32_t textDrawingMode) {
  if (!font || !text || count <= 0) return;
  context.SaveGState();
  const uint32_t m = textDrawingMode;
  // 0 for modes 0 and 1 (fill), 1 for mode 2 (stroke), 2 for mode 3 (both).
  switch ((m & 2) >> (1 & ~m)) {
    case 1:
      context.SetTextDrawingMode(platform::TextDrawingMode::kStroke);
      break;
    case 2:
      context.SetTextDrawingMode(platform::TextDrawingMode::kFillStroke);
      break;
    default:
      context.SetTextDrawingMode(platform::TextDrawingMode::kFill);
      break;
  }
  // Only y is moved into the CTM; x stays in the positions, which start at pen.x.
  context.TranslateCTM(0, pen.y);
  // The text matrix flips y, and for fake italic slants by a quarter of the height, as in
  // PrintGlyphs.
  context.SetTextMatrix(AffineTransform(1, 0, font->FakeItalic() ? 0.25 : 0, -1, 0, 0));
  platform::RefPtr<platform::Font> base =
      platform::Font::CreateWithName(font->FakeBold() ? "Helvetica-Bold" : "Helvetica", font->GetFontSize());
  if (base) {
    const std::u16string utf16 = platform::Utf8ToUtf16(text);
    // Holds the pen x for each character up front, since the font runs look positions up by
    // character index. Pen 10 with advances 5 and 7 gives 10 and 15.
    std::vector<double> xs(static_cast<size_t>(count));
    double x = pen.x;
    for (int j = 0; j < count; ++j) {
      xs[static_cast<size_t>(j)] = x;
      x += advances[j];
    }
    for (const FallbackRun& run : SplitFallbackRuns(*base, utf16, count)) {
      std::vector<uint16_t> glyphs;
      std::vector<Point> positions;
      for (size_t n = 0; n < run.characters.size(); ++n) {
        const int j = run.characters[n];
        const size_t unit = run.units[n];
        // Two entries, because a surrogate pair is looked up as two units. Only the first glyph is
        // drawn, so each character gives one glyph and one position.
        uint16_t g[2] = {0, 0};
        run.font->GetGlyphsForCharacters(utf16.data() + unit, g, UnitsOf(utf16, unit));
        glyphs.push_back(g[0]);
        positions.push_back(offsets ? Point{xs[static_cast<size_t>(j)] + offsets[j].x, offsets[j].y}
                                    : Point{xs[static_cast<size_t>(j)], 0});
      }
      run.font->DrawGlyphs(glyphs.data(), positions.data(), glyphs.size(), context);
    }
  }
  context.RestoreGState();
}

}  // namespace quorvex
