#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"

namespace quorvex {

class RxFontEngineRemote;
struct RxFaceInfo;

// The process-wide cache of rendered glyph masks of the font engine, keyed by
// face id, glyph, pixel size and style, bounded by the bytes of mask pixels
// (least recently used out first).
//
// Threads: any drawing thread, between the engine's OpenFace and CloseFace
// for the same face, size and style (a miss renders through that
// selection); the recursive lock guards the map, the recency list and the
// totals. Lock order: engine lock, then this lock. Ownership: created on
// first use, never destroyed; entries are reference counted and stay valid
// for holders after eviction.
class RxFontEngineGlyphImageMaskCache {
 public:
  static constexpr size_t kDefaultByteLimit = 0x1E00000;

  struct GlyphIndex {
    int32_t faceId;
    uint32_t glyph;
    uint32_t pixelSize;
    uint32_t style;  // fake bold x 2 + fake italic

    bool operator==(const GlyphIndex&) const = default;
  };
  struct GlyphIndexHash {
    size_t operator()(const GlyphIndex& g) const {
      uint64_t h = (uint64_t{static_cast<uint32_t>(g.faceId)} << 32 | g.glyph) * 0x9E3779B97F4A7C15ull;
      h ^= (uint64_t{g.pixelSize} << 2 | g.style) * 0xBF58476D1CE4E5B9ull;
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };

  // What callers receive: a coverage mask (full coverage paints fully) and
  // where it goes, relative to the glyph origin in a y-up pixel space; no
  // mask and a zero rectangle for an empty glyph.
  class GlyphImageData : public SmartObjectBase {
   public:
    const platform::RefPtr<platform::Image>& GetMask() const { return m_mask; }
    const platform::Rect& GetRect() const { return m_rect; }

   protected:
    platform::RefPtr<platform::Image> m_mask;
    platform::Rect m_rect;
  };

  static RxFontEngineGlyphImageMaskCache* Instance();

  // Through RxContext's font engine.
  SmartPointer<GlyphImageData> GetGlyphImage(RxFaceInfo* face, uint32_t glyph, uint32_t pixelSize, bool fakeBold,
                                             bool fakeItalic);
  SmartPointer<GlyphImageData> GetGlyphImage(RxFontEngineRemote* engine, RxFaceInfo* face, uint32_t glyph,
                                             uint32_t pixelSize, bool fakeBold, bool fakeItalic);
  // The masks of a run's glyphs under one round of the lock: images[i] for
  // glyphs[i], as GetGlyphImage gives it.
  void GetGlyphImages(RxFontEngineRemote* engine, RxFaceInfo* face, const uint16_t* glyphs, size_t count,
                      uint32_t pixelSize, bool fakeBold, bool fakeItalic, SmartPointer<GlyphImageData>* images);
  // Evicts from the least recently used end until the total fits the limit.
  void FlushGlyphCache();

  size_t GetTotalBytes() const;
  size_t GetEntryCount() const;
  uint32_t GetHitCount() const;
  uint32_t GetLookupCount() const;
  bool ContainsForTesting(const GlyphIndex& key) const;
  void SetByteLimitForTesting(size_t limit);
  void ClearForTesting();

 private:
  class GlyphData;
  using Recency = std::list<GlyphIndex>;

  RxFontEngineGlyphImageMaskCache() = default;
  SmartPointer<GlyphImageData> LookupLocked(RxFontEngineRemote* engine, RxFaceInfo* face, uint32_t glyph,
                                            uint32_t pixelSize, bool fakeBold, bool fakeItalic) REQUIRES(m_lock);
  void FlushLocked() REQUIRES(m_lock);

  mutable Lock m_lock;
  size_t m_byteLimit GUARDED_BY(m_lock) = kDefaultByteLimit;
  uint32_t m_hits GUARDED_BY(m_lock) = 0;
  uint32_t m_lookups GUARDED_BY(m_lock) = 0;
  std::unordered_map<GlyphIndex, SmartPointer<GlyphData>, GlyphIndexHash> m_entries GUARDED_BY(m_lock);
  Recency m_recency GUARDED_BY(m_lock);
  size_t m_totalBytes GUARDED_BY(m_lock) = 0;
};

}  // namespace quorvex
