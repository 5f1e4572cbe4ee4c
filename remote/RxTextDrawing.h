#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "base/Lock.h"
#include "base/SmartPointer.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Path.h"
#include "remote/RxValueTypes.h"

namespace quorvex {

class RxFont;
class RxRenderContext;

// The process-wide cache of small filled glyphs of server outlines: each is
// rendered once per font, glyph and fill colour into a screen-resolution
// layer and then painted; beyond the capacity the least recently used goes.
// Fonts are keyed by their process-wide serial, so a font of another session
// or a later font with a reused object id never meets an earlier font's
// layers.
//
// Threads: every drawing thread; each DrawGlyph (lookup, eviction, insertion
// and painting) is atomic under the lock, which guards the entries, their
// recency and the layer scale. Ownership: one instance, created on first use
// and kept for the process (so its lock is held without a reference).
class RxGlyphCacheMgr {
 public:
  static constexpr size_t kCapacity = 1024;

  static RxGlyphCacheMgr& Instance();

  // Fills the outline at the context's current origin through the cache.
  void DrawGlyph(platform::GraphicsContext& context, uint64_t fontId, uint16_t glyph, uint32_t color,
                 const platform::Path& outline);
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
  void Clear();

 private:
  struct Command {
    uint64_t fontId;
    uint16_t glyph;
    uint32_t color;
    bool operator<(const Command& o) const {
      if (fontId != o.fontId) return fontId < o.fontId;
      if (glyph != o.glyph) return glyph < o.glyph;
      return color < o.color;
    }
  };
  using Recency = std::list<Command>;
  class Cache : public SmartObjectBase {
   public:
    platform::Rect rect;
    platform::RefPtr<platform::GraphicsContext> layer;
    Recency::iterator position;
  };

  RxGlyphCacheMgr() = default;
  double LayerScaleLocked() REQUIRES(m_lock);
  // The entry of the glyph, made and marked most recent.
  const SmartPointer<Cache>& LookupLocked(platform::GraphicsContext& context, const Command& key,
                                          const platform::Path& outline) REQUIRES(m_lock);
  SmartPointer<Cache> CreateCacheLocked(platform::GraphicsContext& context, uint32_t color,
                                        const platform::Path& outline) REQUIRES(m_lock);

  mutable Lock m_lock;
  Recency m_recency GUARDED_BY(m_lock);
  std::map<Command, SmartPointer<Cache>> m_entries GUARDED_BY(m_lock);
  double m_screenScale GUARDED_BY(m_lock) = 0;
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
