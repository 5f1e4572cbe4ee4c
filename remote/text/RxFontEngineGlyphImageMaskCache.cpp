/*
 * Looks up rendered glyph masks in a hash map and, on a miss, asks the engine for a bitmap, wraps
 * it in a mask image and stores it. The map and a recency list hold the same keys: a hit moves its
 * key to the front, an insert adds one there, and eviction takes keys from the back until the byte
 * total fits the limit. The public entry points take the lock and leave the work to the two Locked
 * helpers, so the map, list and totals change together.
 */
#include "remote/text/RxFontEngineGlyphImageMaskCache.h"

#include "remote/context/RxContext.h"
#include "remote/text/RxFontEngineMultiThread.h"

namespace quorvex {

class RxFontEngineGlyphImageMaskCache::GlyphData : public GlyphImageData {
 public:
  void Set(platform::RefPtr<platform::Image> mask, const platform::Rect& rect, size_t bytes) {
    m_mask = std::move(mask);
    m_rect = rect;
    m_bytes = bytes;
  }
  size_t Bytes() const { return m_bytes; }
  // This entry's place in the recency list. List iterators survive a splice, so a hit can move the
  // key without searching for it.
  Recency::iterator position;

 private:
  size_t m_bytes = 0;
};

RxFontEngineGlyphImageMaskCache* RxFontEngineGlyphImageMaskCache::Instance() {
  static auto* cache = new RxFontEngineGlyphImageMaskCache();
  return cache;
}

SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> RxFontEngineGlyphImageMaskCache::GetGlyphImage(
    RxFaceInfo* face, uint32_t glyph, uint32_t pixelSize, bool fakeBold, bool fakeItalic) {
  return GetGlyphImage(RxContext::Instance()->GetFontEngine(), face, glyph, pixelSize, fakeBold, fakeItalic);
}

SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> RxFontEngineGlyphImageMaskCache::GetGlyphImage(
    RxFontEngineRemote* engine, RxFaceInfo* face, uint32_t glyph, uint32_t pixelSize, bool fakeBold,
    bool fakeItalic) {
  if (!face) return nullptr;
  ScopeLocker locker(m_lock);
  return LookupLocked(engine, face, glyph, pixelSize, fakeBold, fakeItalic);
}

void RxFontEngineGlyphImageMaskCache::GetGlyphImages(RxFontEngineRemote* engine, RxFaceInfo* face,
                                                     const uint16_t* glyphs, size_t count, uint32_t pixelSize,
                                                     bool fakeBold, bool fakeItalic,
                                                     SmartPointer<GlyphImageData>* images) {
  if (!face) {
    for (size_t i = 0; i < count; ++i) images[i] = nullptr;
    return;
  }
  ScopeLocker locker(m_lock);
  for (size_t i = 0; i < count; ++i) images[i] = LookupLocked(engine, face, glyphs[i], pixelSize, fakeBold, fakeItalic);
}

SmartPointer<RxFontEngineGlyphImageMaskCache::GlyphImageData> RxFontEngineGlyphImageMaskCache::LookupLocked(
    RxFontEngineRemote* engine, RxFaceInfo* face, uint32_t glyph, uint32_t pixelSize, bool fakeBold,
    bool fakeItalic) {
  ++m_lookups;
  // Face ids are handed out process-wide, so faces of different engines do not collide here. Bold
  // and italic together give style 3, bold alone 2.
  const GlyphIndex key{face->faceId, glyph, pixelSize, (fakeBold ? 2u : 0u) + (fakeItalic ? 1u : 0u)};
  auto it = m_entries.find(key);
  if (it != m_entries.end()) {
    ++m_hits;
    m_recency.splice(m_recency.begin(), m_recency, it->second->position);
    return SmartPointer<GlyphImageData>(it->second.get());
  }
  // Without an engine, hits are still served; just the misses fail.
  if (!engine) return nullptr;
  // The face argument supplies no more than its id for the key; the pixels come from the face,
  // size and style the engine has open, so the two must agree.
  const RxFontEngineRemote::FontBitmap* bitmap = engine->GetFontBitmap(glyph);
  // A failed render is not stored, so the next lookup of this glyph tries again.
  if (!bitmap) return nullptr;
  SmartPointer<GlyphData> entry(new GlyphData());
  // A bitmap that fails this test, such as a space with no rows, is stored as an entry without a
  // mask and with 0 bytes, which spares rendering it again.
  if (bitmap->rows > 0 && bitmap->width > 0 && bitmap->buffer && bitmap->pitch >= bitmap->width) {
    platform::RefPtr<platform::Image> mask =
        platform::Image::CreateMask(bitmap->buffer, bitmap->width, bitmap->rows, static_cast<size_t>(bitmap->pitch));
    if (!mask) return nullptr;
    // The rectangle's y is the bottom edge in y-up space: top 10 with 12 rows gives -2, two pixels
    // below the baseline. The bytes counted are rows times pitch, row padding included.
    entry->Set(std::move(mask),
               platform::Rect{static_cast<double>(bitmap->left), static_cast<double>(bitmap->top - bitmap->rows),
                              static_cast<double>(bitmap->width), static_cast<double>(bitmap->rows)},
               static_cast<size_t>(bitmap->rows) * static_cast<size_t>(bitmap->pitch));
  }
  m_recency.push_front(key);
  entry->position = m_recency.begin();
  m_entries.emplace(key, entry);
  m_totalBytes += entry->Bytes();
  // The new entry can itself be evicted here if it alone exceeds the limit; the local reference
  // keeps it alive for the caller.
  FlushLocked();
  return SmartPointer<GlyphImageData>(entry.get());
}

void RxFontEngineGlyphImageMaskCache::FlushGlyphCache() {
  ScopeLocker locker(m_lock);
  FlushLocked();
}

void RxFontEngineGlyphImageMaskCache::FlushLocked() {
  while (!m_recency.empty() && m_totalBytes > m_byteLimit) {
    auto it = m_entries.find(m_recency.back());
    m_recency.pop_back();
    if (it == m_entries.end()) continue;
    m_totalBytes -= it->second->Bytes();
    m_entries.erase(it);
  }
}

size_t RxFontEngineGlyphImageMaskCache::GetTotalBytes() const {
  ScopeLocker locker(m_lock);
  return m_totalBytes;
}

size_t RxFontEngineGlyphImageMaskCache::GetEntryCount() const {
  ScopeLocker locker(m_lock);
  return m_entries.size();
}

uint32_t RxFontEngineGlyphImageMaskCache::GetHitCount() const {
  ScopeLocker locker(m_lock);
  return m_hits;
}

uint32_t RxFontEngineGlyphImageMaskCache::GetLookupCount() const {
  ScopeLocker locker(m_lock);
  return m_lookups;
}

bool RxFontEngineGlyphImageMaskCache::ContainsForTesting(const GlyphIndex& key) const {
  ScopeLocker locker(m_lock);
  return m_entries.count(key) != 0;
}

void RxFontEngineGlyphImageMaskCache::SetByteLimitForTesting(size_t limit) {
  ScopeLocker locker(m_lock);
  m_byteLimit = limit;
  FlushLocked();
}

void RxFontEngineGlyphImageMaskCache::ClearForTesting() {
  ScopeLocker locker(m_lock);
  m_entries.clear();
  m_recency.clear();
  m_totalBytes = 0;
  m_hits = 0;
  m_lookups = 0;
}

}  // namespace quorvex
