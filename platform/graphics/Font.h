#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/RefCounted.h"

namespace platform {

class GraphicsContext;

// One face of a font file, without a size: what a context paints glyphs with
// (GraphicsContext::SetFont) and what a printer is handed for a face file.
// Glyphs are drawn by Cairo's FreeType backend; character lookups go through
// FreeType directly. Faces are shared and may be used from any thread.
class FontFace : public RefCounted<FontFace> {
 public:
  // Null when the file cannot be read as a font.
  static RefPtr<FontFace> CreateFromFile(const std::string& path, int faceIndex = 0);

  const std::string& FilePath() const { return m_path; }
  int FaceIndex() const { return m_index; }
  const std::string& FamilyName() const { return m_family; }
  const std::string& StyleName() const { return m_style; }
  // The face's full name, for example "Liberation Sans Bold".
  const std::string& FullName() const { return m_fullName; }
  const std::string& PostScriptName() const { return m_postScriptName; }
  bool HasCharacter(uint32_t codePoint) const;
  // 0 when the face has no glyph for the character.
  uint16_t GlyphForCharacter(uint32_t codePoint) const;
  int UnitsPerEm() const { return m_unitsPerEm; }
  // Horizontal advance of a glyph in units of the em (multiply by the size).
  double GlyphAdvance(uint16_t glyph) const;
  int GlyphCount() const { return m_glyphCount; }
  cairo_font_face_t* CairoFace() const { return m_cairoFace; }

 private:
  FontFace() = default;
  ~FontFace();
  friend class RefCounted<FontFace>;
  struct FreeTypeFace;

  std::string m_path;
  int m_index = 0;
  std::string m_family;
  std::string m_style;
  std::string m_fullName;
  std::string m_postScriptName;
  int m_unitsPerEm = 1000;
  int m_glyphCount = 0;
  cairo_font_face_t* m_cairoFace = nullptr;
  mutable std::mutex m_lock;  // guards m_ft
  std::unique_ptr<FreeTypeFace> m_ft;
};

// A face at a size in points, looked up by name through fontconfig.
class Font : public RefCounted<Font> {
 public:
  // name: a family ("Helvetica", "Liberation Serif"), optionally with a
  // style after a hyphen ("Helvetica-Bold", "Times-BoldItalic"). Families the
  // web and the phone platform use are mapped to metric-compatible fonts:
  // Helvetica and Arial to Liberation Sans, Times to Liberation Serif,
  // Courier to Liberation Mono. Falls back to fontconfig's best match; null
  // only when no font is installed at all.
  static RefPtr<Font> CreateWithName(const std::string& name, double size);
  static RefPtr<Font> CreateWithFace(RefPtr<FontFace> face, double size);
  // The font to draw text[start, start + count) with: the base font when it
  // has every character, else the first font in fontconfig's fallback order
  // for the base that has them all, else the base font.
  static RefPtr<Font> CreateForString(const Font& base, const char16_t* text, size_t length,
                                      size_t start, size_t count);

  FontFace& Face() const { return *m_face; }
  RefPtr<FontFace> FaceRef() const { return m_face; }
  double Size() const { return m_size; }
  const std::string& FullName() const { return m_face->FullName(); }
  // One glyph per UTF-16 unit: a surrogate pair gives its glyph in the first
  // slot and 0 in the second. True when every character has a glyph.
  bool GetGlyphsForCharacters(const char16_t* characters, uint16_t* glyphs, size_t count) const;
  double Advance(uint16_t glyph) const { return m_face->GlyphAdvance(glyph) * m_size; }
  // Paints glyphs at user-space positions with this font and the context's
  // text matrix, drawing mode and paints; the context's font is left alone.
  void DrawGlyphs(const uint16_t* glyphs, const Point* positions, size_t count,
                  GraphicsContext& context) const;

 private:
  Font(RefPtr<FontFace> face, double size) : m_face(std::move(face)), m_size(size) {}
  ~Font() = default;
  friend class RefCounted<Font>;

  RefPtr<FontFace> m_face;
  double m_size;
};

// Decodes UTF-8 to UTF-16 (ill-formed sequences become U+FFFD).
std::u16string Utf8ToUtf16(const std::string& utf8);

}  // namespace platform
