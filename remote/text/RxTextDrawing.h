#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Path.h"
#include "remote/context/RxValueTypes.h"

namespace quorvex {

class RxFont;
class RxRenderContext;

// The process-wide cache of small filled glyphs of server outlines: each is
// rendered once per font, glyph and fill colour into a screen-resolution
// layer and then painted; beyond the capacity the least recently used goes.
// Fonts are keyed by their process-wide serial, so a font of another session
// or a later font with a reused object id never meets an earlier font's
// layers; an entry keeps the outline it was rendered from, and a glyph whose
// outline was replaced since is rendered again.
//
// A glyph placed between device pixels (the CTM at the layer scale, no
// rotation), where the context copies whole-pixel layers over with pixman,
// is painted from a copy of its layer already resampled at that
// fraction of a pixel, made once by the same Cairo fill that would paint the
// layer there and kept with the entry, so that the run lands on whole pixels
// and is copied over in one composite. A copy is kept per exact fraction
// (positions a whole number of pixels apart share it), interpolation quality
// and antialiasing, up to kResampledPerGlyph per entry and kResampledBytes
// in all; it goes with its entry. A copy dropped while the run being
// painted still uses it is held until that run is painted, and counts
// against the bytes: a run that would need more paints what it has placed
// so far first (the same pixels, as pixman copies each layer over in turn).
// Where layers and copies land on device pixels one to one and the context
// copies such layers over with pixman (asked once a run), the cache hands
// them over with their device pixels, and the context checks nothing again.
//
// An entry the run has placed and then evicts (a run of more distinct
// glyphs than the capacity) is held until the run is painted, up to
// kEvictedBytes of layers; a run that would hold more paints what it has
// placed first, and the entry goes at once (the same pixels where the
// context composites layers in turn; under a shadow, alpha below one or a
// blend mode each part is its own composite). An evicted entry the run has
// not placed goes at once.
//
// Threads: every drawing thread; each DrawGlyph and DrawGlyphs (lookup,
// eviction, insertion and painting) is atomic under the lock, which guards
// the entries, their recency and resampled copies, the layer scale and the
// scratch of a run.
// Ownership: one instance, created on first use and kept for the process (so
// its lock is held without a reference).
class RxGlyphCacheMgr {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kResampledPerGlyph = 8;
  static constexpr size_t kResampledBytes = size_t{4} << 20;
  static constexpr size_t kEvictedBytes = size_t{4} << 20;

  static RxGlyphCacheMgr& Instance();

  // Fills the outline through the cache with its origin at origin (user
  // space of the context).
  void DrawGlyph(platform::GraphicsContext& context, uint64_t fontId, uint16_t glyph, uint32_t color,
                 const platform::Path& outline, platform::Point origin = {});
  // One glyph of a run: its outline placed with its origin at position (user
  // space of the context).
  struct PlacedGlyph {
    uint16_t glyph;
    platform::Point position;
    const platform::Path* outline;
  };
  // The glyphs of one run through the cache, painted as one drawing
  // operation of the context (one shadow, one composite).
  void DrawGlyphs(platform::GraphicsContext& context, uint64_t fontId, uint32_t color, const PlacedGlyph* glyphs,
                  size_t count);
  size_t GetEntryCount() const;
  bool Contains(uint64_t fontId, uint16_t glyph, uint32_t color) const;
  // The resampled copies kept, and their pixel bytes.
  size_t GetResampledCount() const;
  size_t GetResampledBytes() const;
  // The most bytes the copies held at once since Clear, those kept and
  // those dropped but waiting for the painting of their run.
  size_t GetResampledBytesPeak() const;
  // The most bytes of layers of evicted entries held at once for the
  // painting of their run since Clear.
  size_t GetEvictedBytesPeak() const;
  // Drops every entry; the screen scale is read again.
  void Clear();
  // Off, glyphs between device pixels are painted by resampling their
  // layers in the run's composite, as without the copies; for tests that
  // hold the two ways to the same pixels. Process-wide; a test turns it on
  // again.
  static void SetResampledLayersForTesting(bool enabled);

 private:
  struct Command {
    uint64_t fontId;
    uint16_t glyph;
    uint32_t color;
    bool operator==(const Command&) const = default;
  };
  // The entries by command: open addressing with linear probing in twice
  // as many slots as the capacity, so that a lookup is a multiply and a few
  // compares; a slot is empty when its entry is null.
  static constexpr int kSlotBits = 11;
  static_assert(size_t{1} << kSlotBits >= 2 * kCapacity);
  static size_t HomeOf(const Command& c) {
    uint64_t h = (c.fontId * 0x9E3779B97F4A7C15ull) ^ (uint64_t{c.glyph} << 32 | c.color);
    h ^= h >> 29;
    return static_cast<size_t>((h * 0xBF58476D1CE4E5B9ull) >> (64 - kSlotBits));
  }
  using Recency = std::list<Command>;
  // What a resampled copy depends on besides its entry's layer.
  struct Phase {
    double x, y;  // the fraction of a device pixel the layer's corner falls at
    platform::InterpolationQuality quality;
    bool antialias;
    bool operator==(const Phase&) const = default;
  };
  struct Resampled {
    Phase phase;
    platform::RefPtr<platform::GraphicsContext> layer;  // one pixel wider and taller, top-down
    uint64_t lastUse;
    uint64_t run;  // the painting it was last placed in (m_run)
  };
  class Cache;
  struct Slot {
    Command key{};
    SmartPointer<Cache> entry;
  };
  // The slot holding key's entry, or the empty slot where it would go.
  size_t SlotIndexLocked(const Command& key) const REQUIRES(m_lock);
  Slot& SlotLocked(const Command& key) REQUIRES(m_lock) { return m_slots[SlotIndexLocked(key)]; }
  // Empties the slot, moving later entries of its probe sequence back.
  void EraseSlotLocked(Slot& slot) REQUIRES(m_lock);
  class Cache : public SmartObjectBase {
   public:
    platform::RefPtr<const platform::Path> outline;  // what the layer shows
    platform::Rect rect;
    platform::RefPtr<platform::GraphicsContext> layer;
    std::vector<Resampled> resampled;
    Recency::iterator position;
    uint64_t run = 0;  // the painting it was last placed in (m_run)
  };

  RxGlyphCacheMgr() = default;
  double LayerScaleLocked() REQUIRES(m_lock);
  // The entry of the glyph, made (or made again for a new outline) and
  // marked most recent. An entry evicted meanwhile that the run has placed
  // waits in m_evicted until the run is painted (RetireLocked).
  Cache& LookupLocked(platform::GraphicsContext& context, const Command& key, const platform::Path& outline)
      REQUIRES(m_lock);
  void RenderLocked(Cache& cache, platform::GraphicsContext& context, uint32_t color, const platform::Path& outline)
      REQUIRES(m_lock);
  // Takes an entry out of the cache; one the run has placed is held until
  // the run is painted (see kEvictedBytes).
  void RetireLocked(SmartPointer<Cache> gone, platform::GraphicsContext& context) REQUIRES(m_lock);
  // Where and what to paint for the cached glyph with its rectangle at rect
  // (user space, u to device): the layer itself, or a resampled copy on
  // whole pixels when rect's corner falls between them. True, with corner
  // the device pixel of its top-left, when it lands on whole device pixels
  // one to one where the context copies layers over with pixman (asked once
  // a run, at its first glyph that lands one to one: m_exact, m_target).
  bool PlaceLocked(Cache& cache, const platform::AffineTransform& u, platform::GraphicsContext& context,
                   platform::Rect& rect, platform::GraphicsContext*& layer, platform::IntPoint& corner)
      REQUIRES(m_lock);
  // Null when the copy would not fit in the budget on its own. A copy made
  // may first paint what the run has placed (PaintPlacedLocked).
  platform::GraphicsContext* ResampledLocked(Cache& cache, const Phase& phase, platform::GraphicsContext& context)
      REQUIRES(m_lock);
  // Drops resampled copies; one the run being painted uses is held until
  // that run is painted.
  void DropResampledLocked(Cache& cache) REQUIRES(m_lock);
  void DropOneResampledLocked(Cache& cache, size_t index) REQUIRES(m_lock);
  // Drops copies the run does not use, of the least recent entries first,
  // until bytes more fit in the budget; false if they still do not.
  bool MakeRoomLocked(size_t bytes) REQUIRES(m_lock);
  // Starts a run: nothing placed, the context's way of painting unknown.
  void StartRunLocked() REQUIRES(m_lock);
  // Paints the glyphs of the run placed so far and finishes that run.
  void PaintPlacedLocked(platform::GraphicsContext& context) REQUIRES(m_lock);
  // A painted run's leftovers go; an outsized run's room goes too.
  void FinishRunLocked() REQUIRES(m_lock);

  mutable Lock m_lock;
  Recency m_recency GUARDED_BY(m_lock);
  std::vector<Slot> m_slots GUARDED_BY(m_lock) = std::vector<Slot>(size_t{1} << kSlotBits);
  size_t m_entryCount GUARDED_BY(m_lock) = 0;
  double m_screenScale GUARDED_BY(m_lock) = 0;
  // Scratch of the run being painted, kept from run to run.
  std::vector<SmartPointer<Cache>> m_evicted GUARDED_BY(m_lock);
  size_t m_evictedBytes GUARDED_BY(m_lock) = 0;  // of m_evicted's layers
  size_t m_evictedBytesPeak GUARDED_BY(m_lock) = 0;
  std::vector<platform::Rect> m_rects GUARDED_BY(m_lock);
  std::vector<platform::GraphicsContext*> m_layers GUARDED_BY(m_lock);
  std::vector<platform::IntPoint> m_corners GUARDED_BY(m_lock);
  bool m_allAtPixels GUARDED_BY(m_lock) = true;  // every glyph placed so far has its corner
  enum class Exactness { kUnknown, kYes, kNo };
  Exactness m_exact GUARDED_BY(m_lock) = Exactness::kUnknown;
  platform::GraphicsContext::LayerTarget m_target GUARDED_BY(m_lock);  // read only while m_exact is kYes
  std::vector<platform::RefPtr<platform::GraphicsContext>> m_droppedLayers GUARDED_BY(m_lock);
  size_t m_droppedBytes GUARDED_BY(m_lock) = 0;  // of m_droppedLayers
  uint64_t m_run GUARDED_BY(m_lock) = 1;          // the run being placed and painted (entries start at 0)
  size_t m_resampledCount GUARDED_BY(m_lock) = 0;
  size_t m_resampledBytes GUARDED_BY(m_lock) = 0;
  size_t m_resampledBytesPeak GUARDED_BY(m_lock) = 0;
  uint64_t m_useClock GUARDED_BY(m_lock) = 0;
};

// Text of remote fonts drawn into a platform context: glyph runs from the
// font engine's masks and outlines or from the server's outlines, text sent
// as characters with the platform's fonts, and glyph runs of a printed page.
// Stateless; runs on the replaying thread with the context's caller.
class RxTextDrawing {
 public:
  // One run of glyphs: the pen is the origin already moved by the render
  // node; advances and glyphs hold count entries, offsets null or count.
  struct GlyphRun {
    RxFont* font = nullptr;
    platform::Point pen;
    int count = 0;
    const uint16_t* glyphs = nullptr;
    const float* advances = nullptr;
    const RxFloatPoint* offsets = nullptr;
    uint32_t textDrawingMode = 1;  // bit 0 fill, bit 1 stroke
    uint32_t fillColor = 0xFF000000u;
  };

  // The screen form. A font whose face the engine knows is rasterised at the
  // device scale; otherwise, and whenever that face cannot be opened, the
  // server's outlines are drawn, and a glyph whose outline has not arrived is
  // registered with the render context (its rectangle is drawn again on
  // arrival). Restores the platform state.
  static void DrawGlyphs(platform::GraphicsContext& context, RxRenderContext& renderContext, const GlyphRun& run);
  // The printed form: with a platform face the glyphs go to the page as text
  // at the font's point size; without one the arrived outlines are drawn.
  static void PrintGlyphs(platform::GraphicsContext& context, const GlyphRun& run,
                          platform::RefPtr<platform::FontFace> nativeFace);
  // Text sent as characters, in "Helvetica" or "Helvetica-Bold" with a
  // per-character fallback; count advances (and offsets).
  static void DrawFallbackText(platform::GraphicsContext& context, RxFont* font, platform::Point pen, int count,
                               const char* text, const float* advances, const RxFloatPoint* offsets,
                               uint32_t textDrawingMode);

  // Consecutive characters drawn with one platform font: their indexes and
  // first UTF-16 units.
  struct FallbackRun {
    platform::RefPtr<platform::Font> font;
    std::vector<int> characters;
    std::vector<size_t> units;
  };
  // Splits count characters of the text into runs of the first font, in the
  // base font's fallback order, that covers each character.
  static std::vector<FallbackRun> SplitFallbackRuns(const platform::Font& base, const std::u16string& text,
                                                    int count);
  // How much larger than at screen scale the CTM draws.
  static double TextScale(const platform::AffineTransform& ctm, double screenScale);
};

}  // namespace quorvex
