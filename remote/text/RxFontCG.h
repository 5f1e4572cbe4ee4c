#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/thread/Lock.h"
#include "platform/graphics/Path.h"
#include "remote/text/RxFont.h"

namespace quorvex {

// The platform form of a remote font: each glyph's outline decoded once into
// an immutable platform path when it arrives; drawing only looks it up.
//
// Threads: outlines change on the "RxContext" runner; GetGlyphOutline(s) may
// be called from any thread (drawing threads), the outline lock guarding the
// map. A path handed out is never changed: a new outline replaces the path
// object. Ownership and death as RxFont; destruction releases every path.
class RxFontCG : public RxFontRemote {
 public:
  // The glyph's path (a new reference), or null when none has arrived.
  platform::RefPtr<platform::Path> GetGlyphOutline(uint16_t glyph) const;
  // An outline with its bounding box (Path::BoundingBox), found once when it
  // arrives.
  struct GlyphOutline {
    platform::RefPtr<platform::Path> path;
    platform::Rect box;
  };
  // The outlines of a run's glyphs under one round of the lock: outlines[i]
  // for glyphs[i], its path null when none has arrived.
  void GetGlyphOutlines(const uint16_t* glyphs, size_t count, GlyphOutline* outlines) const;
  size_t GetGlyphOutlineCount() const;

  void OnSetGlyphOutline(uint16_t glyph, const uint8_t* data, int32_t length, bool cache) override;
  void OnRemoveGlyph(uint16_t glyph) override;
  void OnRemoveGlyphAll() override;

  // Decodes an encoded outline into a platform path, unchanged (y grows
  // downward from the glyph origin).
  static platform::RefPtr<platform::Path> DecodeOutline(const uint8_t* data, size_t length);

 protected:
  friend class RxFont;
  explicit RxFontCG(SmartPointer<RepObject> repObject);
  ~RxFontCG() override = default;

 private:
  mutable Lock m_outlineLock;
  std::unordered_map<uint16_t, GlyphOutline> m_glyphOutlines GUARDED_BY(m_outlineLock);
};

}  // namespace quorvex
