/*
 * Keeps a font's glyphs as platform paths for drawing threads while the context runner adds and
 * removes them. An arriving outline is decoded, put in the map under the outline lock, copied to
 * the font cache if asked, and then announced to waiting clients. Replaced or removed outlines are
 * moved into locals so that their paths are released after the lock is let go.
 */
#include "remote/text/RxFontCG.h"

#include <utility>

#include "base/thread/ThreadCheck.h"
#include "remote/context/RxContext.h"
#include "remote/text/RxFontCache.h"

namespace quorvex {

RxFontCG::RxFontCG(SmartPointer<RepObject> repObject) : RxFontRemote(std::move(repObject)) {}

// Data without a whole element gives a path with no segments rather than null, so such a glyph
// still counts as arrived.
platform::RefPtr<platform::Path> RxFontCG::DecodeOutline(const uint8_t* data, size_t length) {
  platform::RefPtr<platform::MutablePath> path = platform::MutablePath::Create();
  RxGlyphOutlineDecoder decoder(data, length);
  RxGlyphOutlineDecoder::Element e;
  while (decoder.Next(e)) {
    const float* p = e.points;
    switch (e.kind) {
      case RxGlyphOutlineDecoder::kMoveTo:
        path->MoveTo({p[0], p[1]});
        break;
      case RxGlyphOutlineDecoder::kLineTo:
        path->AddLineTo({p[0], p[1]});
        break;
      case RxGlyphOutlineDecoder::kQuadTo:
        path->AddQuadCurveTo({p[0], p[1]}, {p[2], p[3]});
        break;
      case RxGlyphOutlineDecoder::kCubicTo:
        path->AddCurveTo({p[0], p[1]}, {p[2], p[3]}, {p[4], p[5]});
        break;
      case RxGlyphOutlineDecoder::kClose:
        path->CloseSubpath();
        break;
    }
  }
  return path;
}

// The reference is taken under the lock, so the path stays valid for the caller even if the glyph
// is removed right after.
platform::RefPtr<platform::Path> RxFontCG::GetGlyphOutline(uint16_t glyph) const {
  HeldScopeLocker locker(m_outlineLock);
  auto it = m_glyphOutlines.find(glyph);
  return it == m_glyphOutlines.end() ? nullptr : it->second.path;
}

void RxFontCG::GetGlyphOutlines(const uint16_t* glyphs, size_t count, GlyphOutline* outlines) const {
  HeldScopeLocker locker(m_outlineLock);
  for (size_t i = 0; i < count; ++i) {
    auto it = m_glyphOutlines.find(glyphs[i]);
    // Missing glyphs overwrite their entry too, so a reused output array keeps no outline from an
    // earlier run.
    outlines[i] = it == m_glyphOutlines.end() ? GlyphOutline() : it->second;
  }
}

size_t RxFontCG::GetGlyphOutlineCount() const {
  HeldScopeLocker locker(m_outlineLock);
  return m_glyphOutlines.size();
}

void RxFontCG::OnSetGlyphOutline(uint16_t glyph, const uint8_t* data, int32_t length, bool cache) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  if (length < 0) length = 0;
  GlyphOutline outline;
  // Decoding and measuring happen before the lock is taken, so drawing threads wait only for the
  // swap below.
  outline.path = DecodeOutline(data, static_cast<size_t>(length));
  outline.box = outline.path->BoundingBox();
  // Declared outside the locked block so that it outlives the lock.
  GlyphOutline old;
  {
    HeldScopeLocker locker(m_outlineLock);
    GlyphOutline& slot = m_glyphOutlines[glyph];
    old = std::move(slot);
    slot = std::move(outline);
  }
  if (cache) {
    if (SmartPointer<RxFontCache> fontCache = RxContext::Instance()->GetFontCache()) {
      fontCache->AddGlyphData(this, glyph, data, static_cast<uint32_t>(length));
    }
  }
  // Comes after the map is updated: a client that looks the glyph up on being told must find it.
  NotifyResourceUpdate(glyph, true, true);
}

void RxFontCG::OnRemoveGlyph(uint16_t glyph) {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  GlyphOutline old;
  {
    HeldScopeLocker locker(m_outlineLock);
    auto it = m_glyphOutlines.find(glyph);
    if (it != m_glyphOutlines.end()) {
      old = std::move(it->second);
      m_glyphOutlines.erase(it);
    }
  }
  if (SmartPointer<RxFontCache> fontCache = RxContext::Instance()->GetFontCache()) fontCache->RemoveGlyphData(this, glyph);
}

void RxFontCG::OnRemoveGlyphAll() {
  QV_ASSERT_ON_RUNNER(RxContext::SharedTaskRunner());
  std::unordered_map<uint16_t, GlyphOutline> old;
  {
    HeldScopeLocker locker(m_outlineLock);
    // The swap takes constant time however many glyphs there are; the paths are released when old
    // goes out of scope.
    old.swap(m_glyphOutlines);
  }
  if (SmartPointer<RxFontCache> fontCache = RxContext::Instance()->GetFontCache()) fontCache->RemoveAllGlyphData(this);
}

}  // namespace quorvex
