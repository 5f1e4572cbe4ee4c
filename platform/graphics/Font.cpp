/*
 * Finds fonts through fontconfig, reads characters and advances with FreeType, and gives Cairo a
 * face to draw with. A name is split into family and style, mapped through the aliases and matched
 * to a file and index, which CachedFace turns into a shared face. Three process-wide locks cover
 * fontconfig, the FreeType library and the face cache, and they are taken one after another, not
 * nested. Since loading a face takes the fontconfig lock, code that holds that lock must release
 * it before it asks for a face.
 */
#include "platform/graphics/Font.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/graphics/GraphicsContext.h"

namespace platform {

namespace {

// One FreeType library for the lookups of every face; FT_New_Face and
// FT_Done_Face on it are serialised by this lock.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

FT_Library Library() {
  // Runs once. If FreeType fails to start, the null is kept and CreateFromFile returns null from
  // then on.
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// fontconfig's configuration is loaded once; its queries are serialised.
std::mutex& ConfigLock() {
  static std::mutex lock;
  return lock;
}

// Callers hold ConfigLock.
FcConfig* Config() {
  static FcConfig* config = [] {
    FcInit();
    return FcConfigGetCurrent();
  }();
  return config;
}

std::string GetString(FcPattern* p, const char* object) {
  FcChar8* s = nullptr;
  // Reads only the first value of the property. The text belongs to the pattern, so it is copied
  // out before the pattern is destroyed.
  if (FcPatternGetString(p, object, 0, &s) == FcResultMatch && s) return reinterpret_cast<const char*>(s);
  return std::string();
}

std::mutex& FaceCacheLock() {
  static std::mutex lock;
  return lock;
}

// Keyed by path and face index. Each raw pointer stands for one reference, taken in CachedFace.
// The map is never deleted, so no destructor runs on it at exit.
std::map<std::pair<std::string, int>, FontFace*>& FaceCache() {
  static auto* cache = new std::map<std::pair<std::string, int>, FontFace*>();
  return *cache;
}

// Faces stay for the life of the process once looked up by name or file.
RefPtr<FontFace> CachedFace(const std::string& path, int index) {
  {
    std::lock_guard<std::mutex> g(FaceCacheLock());
    auto it = FaceCache().find({path, index});
    if (it != FaceCache().end()) return RefPtr<FontFace>(it->second);
  }
  // The file is loaded without the cache lock, so a slow load does not hold up other lookups. Two
  // threads may then load the same face; emplace keeps the first, and the later one is dropped in
  // favour of the entry.
  RefPtr<FontFace> face = FontFace::CreateFromFile(path, index);
  if (!face) return nullptr;
  std::lock_guard<std::mutex> g(FaceCacheLock());
  auto [it, inserted] = FaceCache().emplace(std::make_pair(path, index), face.get());
  if (inserted) face->Retain();
  return RefPtr<FontFace>(it->second);
}

struct StyleWords {
  int weight = FC_WEIGHT_REGULAR;
  int slant = FC_SLANT_ROMAN;
};

// Splits "Family-Style" into the family and fontconfig weight and slant.
std::string ParseName(const std::string& name, StyleWords& style) {
  std::string family = name, suffix;
  // Splits at the last hyphen; a name that merely starts with one is left whole.
  size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    suffix = name.substr(dash + 1);
    family = name.substr(0, dash);
  }
  static const std::pair<const char*, StyleWords> kStyles[] = {
      {"Bold", {FC_WEIGHT_BOLD, FC_SLANT_ROMAN}},
      {"Italic", {FC_WEIGHT_REGULAR, FC_SLANT_ITALIC}},
      {"Oblique", {FC_WEIGHT_REGULAR, FC_SLANT_OBLIQUE}},
      {"BoldItalic", {FC_WEIGHT_BOLD, FC_SLANT_ITALIC}},
      {"BoldOblique", {FC_WEIGHT_BOLD, FC_SLANT_OBLIQUE}},
      {"Regular", {FC_WEIGHT_REGULAR, FC_SLANT_ROMAN}},
      {"Roman", {FC_WEIGHT_REGULAR, FC_SLANT_ROMAN}},
      {"Light", {FC_WEIGHT_LIGHT, FC_SLANT_ROMAN}},
      {"Medium", {FC_WEIGHT_MEDIUM, FC_SLANT_ROMAN}},
  };
  // The suffix must equal a listed word, case included. "Helvetica-Bold" gives "Helvetica" and
  // bold, while a name with an unlisted suffix comes back whole and leaves the style untouched.
  if (!suffix.empty()) {
    for (const auto& [word, s] : kStyles) {
      if (suffix == word) {
        style = s;
        return family;
      }
    }
  }
  return name;
}

std::string AliasFamily(const std::string& family) {
  static const std::pair<const char*, const char*> kAliases[] = {
      {"Helvetica", "Liberation Sans"},    {"Helvetica Neue", "Liberation Sans"},
      {"HelveticaNeue", "Liberation Sans"}, {"Arial", "Liberation Sans"},
      {"sans-serif", "Liberation Sans"},   {"Times", "Liberation Serif"},
      {"Times New Roman", "Liberation Serif"}, {"TimesNewRoman", "Liberation Serif"},
      {"serif", "Liberation Serif"},       {"Courier", "Liberation Mono"},
      {"Courier New", "Liberation Mono"},  {"CourierNew", "Liberation Mono"},
      {"monospace", "Liberation Mono"},
  };
  // Case is ignored here, so "arial" is mapped too; a family not listed passes through unchanged.
  for (const auto& [from, to] : kAliases)
    if (strcasecmp(family.c_str(), from) == 0) return to;
  return family;
}

// Call with ConfigLock held; the caller destroys the pattern. The configuration's rules and then
// the defaults are applied because FcFontMatch and FcFontSort expect a pattern prepared that way.
FcPattern* MakePattern(const std::string& family, const StyleWords& style) {
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(p, FC_WEIGHT, style.weight);
  FcPatternAddInteger(p, FC_SLANT, style.slant);
  FcPatternAddBool(p, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(Config(), p, FcMatchPattern);
  FcDefaultSubstitute(p);
  return p;
}

bool FileAndIndex(FcPattern* p, std::string& path, int& index) {
  path = GetString(p, FC_FILE);
  // A pattern without an index means the first face of the file.
  index = 0;
  FcPatternGetInteger(p, FC_INDEX, 0, &index);
  return !path.empty();
}

}  // namespace

struct FontFace::FreeTypeFace {
  FT_Face face = nullptr;
};

// Reads the names with fontconfig, opens the file with FreeType for lookups, then makes the Cairo
// face for drawing. A failure at any step returns null, and the destructor copes with a face that
// is only partly filled in.
RefPtr<FontFace> FontFace::CreateFromFile(const std::string& path, int faceIndex) {
  FcPattern* query;
  {
    std::lock_guard<std::mutex> g(ConfigLock());
    Config();
    int count = 0;
    query = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), faceIndex, nullptr, &count);
  }
  if (!query) return nullptr;
  RefPtr<FontFace> face = RefPtr<FontFace>::Adopt(new FontFace());
  face->m_path = path;
  face->m_index = faceIndex;
  face->m_family = GetString(query, FC_FAMILY);
  face->m_style = GetString(query, FC_STYLE);
  face->m_fullName = GetString(query, FC_FULLNAME);
  face->m_postScriptName = GetString(query, FC_POSTSCRIPT_NAME);
  if (face->m_fullName.empty()) face->m_fullName = face->m_family + " " + face->m_style;
  FcPatternDestroy(query);

  {
    std::lock_guard<std::mutex> g(LibraryLock());
    FT_Face ft = nullptr;
    if (!Library() || FT_New_Face(Library(), path.c_str(), faceIndex, &ft) != 0) return nullptr;
    face->m_ft = std::make_unique<FreeTypeFace>();
    face->m_ft->face = ft;
    face->m_unitsPerEm = ft->units_per_EM ? ft->units_per_EM : 1000;
    face->m_glyphCount = static_cast<int>(ft->num_glyphs);
  }

  // Only the file and index: no rendering settings of the system reach the
  // glyphs, so output is the same everywhere.
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
  FcPatternAddInteger(p, FC_INDEX, faceIndex);
  face->m_cairoFace = cairo_ft_font_face_create_for_pattern(p);
  FcPatternDestroy(p);
  // Cairo reports failure through an error face and not through null, so the status has to be
  // asked for.
  if (cairo_font_face_status(face->m_cairoFace) != CAIRO_STATUS_SUCCESS) return nullptr;
  return face;
}

FontFace::~FontFace() {
  if (m_cairoFace) cairo_font_face_destroy(m_cairoFace);
  if (m_ft && m_ft->face) {
    std::lock_guard<std::mutex> g(LibraryLock());
    FT_Done_Face(m_ft->face);
  }
}

bool FontFace::HasCharacter(uint32_t codePoint) const { return GlyphForCharacter(codePoint) != 0; }

uint16_t FontFace::GlyphForCharacter(uint32_t codePoint) const {
  // An FT_Face must not be used by two threads at once, and faces are shared.
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_ft || !m_ft->face) return 0;
  FT_UInt glyph = FT_Get_Char_Index(m_ft->face, codePoint);
  // An index beyond 16 bits counts as missing; cutting it down would name a different glyph,
  // 0x10005 becoming 5.
  return glyph > 0xFFFF ? 0 : static_cast<uint16_t>(glyph);
}

double FontFace::GlyphAdvance(uint16_t glyph) const {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_ft || !m_ft->face) return 0;
  FT_Fixed advance = 0;
  // Unscaled advances come in font units, so the face needs no size set: 1139 units at 2048 per em
  // give about 0.556.
  if (FT_Get_Advance(m_ft->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &advance) != 0) return 0;
  return static_cast<double>(advance) / m_unitsPerEm;
}

RefPtr<Font> Font::CreateWithFace(RefPtr<FontFace> face, double size) {
  if (!face) return nullptr;
  return RefPtr<Font>::Adopt(new Font(std::move(face), size));
}

RefPtr<Font> Font::CreateWithName(const std::string& name, double size) {
  StyleWords style;
  std::string family = AliasFamily(ParseName(name, style));
  std::string path;
  int index = 0;
  {
    // The lock ends with this block because CachedFace may load the file, which takes the same
    // lock; holding it would deadlock.
    std::lock_guard<std::mutex> g(ConfigLock());
    FcPattern* p = MakePattern(family, style);
    FcResult result;
    FcPattern* match = FcFontMatch(Config(), p, &result);
    FcPatternDestroy(p);
    if (!match) return nullptr;
    bool ok = FileAndIndex(match, path, index);
    FcPatternDestroy(match);
    if (!ok) return nullptr;
  }
  // A face that fails to load is null here, and CreateWithFace passes that on.
  return CreateWithFace(CachedFace(path, index), size);
}

namespace {

// Code points of text[start, start + count), pairs of surrogates joined.
std::vector<uint32_t> CodePoints(const char16_t* text, size_t length, size_t start, size_t count) {
  std::vector<uint32_t> out;
  size_t end = std::min(length, start + count);
  for (size_t i = start; i < end; ++i) {
    uint32_t c = text[i];
    // Looks ahead as far as length and not just end, so a pair split by the end of the range is
    // still read whole. An unpaired surrogate is kept as its own value.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

RefPtr<Font> Font::CreateForString(const Font& base, const char16_t* text, size_t length,
                                   size_t start, size_t count) {
  std::vector<uint32_t> cps = CodePoints(text, length, start, count);
  auto covers = [&](const FontFace& f) {
    for (uint32_t c : cps)
      if (!f.HasCharacter(c)) return false;
    return true;
  };
  RefPtr<Font> self = RefPtr<Font>(const_cast<Font*>(&base));
  // An empty range has nothing to cover, so it keeps the base font.
  if (cps.empty() || covers(base.Face())) return self;

  // Candidates in fontconfig's order whose character sets claim the text;
  // each is then checked against its own character map.
  std::vector<std::pair<std::string, int>> candidates;
  {
    std::lock_guard<std::mutex> g(ConfigLock());
    StyleWords style;
    const std::string& styleName = base.Face().StyleName();
    // The wanted style is read from words in the base face's style name, so "Bold Italic" sets
    // both weight and slant.
    if (styleName.find("Bold") != std::string::npos) style.weight = FC_WEIGHT_BOLD;
    if (styleName.find("Italic") != std::string::npos) style.slant = FC_SLANT_ITALIC;
    if (styleName.find("Oblique") != std::string::npos) style.slant = FC_SLANT_OBLIQUE;
    FcPattern* p = MakePattern(base.Face().FamilyName(), style);
    FcResult result;
    // FcTrue drops fonts that add no characters beyond those of fonts earlier in the list.
    FcFontSet* set = FcFontSort(Config(), p, FcTrue, nullptr, &result);
    FcPatternDestroy(p);
    if (set) {
      for (int i = 0; i < set->nfont; ++i) {
        FcCharSet* cs = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &cs) != FcResultMatch || !cs) continue;
        // One font has to hold all the characters; the text is not split between several.
        bool all = true;
        for (uint32_t c : cps) all = all && FcCharSetHasChar(cs, c);
        std::string path;
        int index = 0;
        if (all && FileAndIndex(set->fonts[i], path, index)) candidates.emplace_back(path, index);
      }
      FcFontSetDestroy(set);
    }
  }
  // Faces are opened only now, after ConfigLock is released, since loading one takes it again.
  for (const auto& [path, index] : candidates) {
    // The base face has already failed the check above.
    if (path == base.Face().FilePath() && index == base.Face().FaceIndex()) continue;
    RefPtr<FontFace> face = CachedFace(path, index);
    if (face && covers(*face)) return CreateWithFace(face, base.Size());
  }
  return self;
}

bool Font::GetGlyphsForCharacters(const char16_t* characters, uint16_t* glyphs, size_t count) const {
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = characters[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && characters[i + 1] >= 0xDC00 &&
        characters[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
      glyphs[i] = m_face->GlyphForCharacter(c);
      // This 0 marks the second half of a pair and does not count as a missing glyph.
      glyphs[i + 1] = 0;
      all = all && glyphs[i] != 0;
      ++i;
      continue;
    }
    glyphs[i] = m_face->GlyphForCharacter(c);
    all = all && glyphs[i] != 0;
  }
  return all;
}

void Font::DrawGlyphs(const uint16_t* glyphs, const Point* positions, size_t count,
                      GraphicsContext& context) const {
  // The reference keeps the context's old face alive until it is put back.
  RefPtr<FontFace> oldFace = context.Font();
  double oldSize = context.FontSize();
  context.SetFont(m_face);
  context.SetFontSize(m_size);
  context.ShowGlyphsAtPositions(glyphs, positions, count);
  context.SetFont(oldFace);
  context.SetFontSize(oldSize);
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  size_t i = 0, n = s.size();
  // False past the end of the string, so a sequence cut short is not read beyond it.
  auto cont = [&](size_t k) { return k < n && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    // Unless a branch below matches, one byte is consumed and replaced, and decoding resumes at
    // the next byte.
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. The masks also strip the sign extension of a
      // negative char.
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
      // Rejects a character written longer than needed: C0 80 would otherwise decode to 0. Both
      // bytes become a single U+FFFD.
      if (c < 0x80) c = 0xFFFD;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      // Also rejects surrogates written as three bytes, such as ED A0 80 for 0xD800, which would
      // put unpaired halves in the output.
      if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    i += len;
    if (c >= 0x10000) {
      // 0x1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give 0xD83D 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace platform
