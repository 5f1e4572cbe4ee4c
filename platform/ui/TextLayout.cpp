#include "platform/ui/TextLayout.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

namespace platform::ui {
namespace {

constexpr const char* kSystemFamily = "Liberation Sans";

// Pango's font maps and contexts are not safe to share between threads, so
// every use of Pango (and the faces made from its fonts) runs under this lock.
std::mutex& PangoLock() {
  static std::mutex lock;
  return lock;
}

PangoFontMap* FontMap() {
  // Lives as long as the process: Pango keeps caches inside it.
  static PangoFontMap* map = [] {
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 72);
    return m;
  }();
  return map;
}

// Faces by (file, index); caller holds PangoLock.
RefPtr<FontFace> FaceFor(const std::string& path, int index) {
  static std::map<std::pair<std::string, int>, RefPtr<FontFace>> faces;
  auto key = std::make_pair(path, index);
  auto it = faces.find(key);
  if (it != faces.end()) return it->second;
  RefPtr<FontFace> face = FontFace::CreateFromFile(path, index);
  faces.emplace(key, face);
  return face;
}

RefPtr<platform::Font> FontFor(PangoFont* font) {
  if (!font || !PANGO_IS_FC_FONT(font)) return nullptr;
  FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
  FcChar8* file = nullptr;
  int index = 0;
  double size = 0;
  if (!pattern || FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  if (FcPatternGetDouble(pattern, FC_PIXEL_SIZE, 0, &size) != FcResultMatch) {
    PangoFontDescription* d = pango_font_describe_with_absolute_size(font);
    size = pango_font_description_get_size(d) / double(PANGO_SCALE);
    pango_font_description_free(d);
  }
  RefPtr<FontFace> face = FaceFor(reinterpret_cast<const char*>(file), index);
  if (!face) return nullptr;
  return platform::Font::CreateWithFace(face, size);
}

double AlignOffset(TextAlignment alignment, double width, double lineWidth) {
  if (width <= 0) return 0;
  switch (alignment) {
    case TextAlignment::kLeft: return 0;
    case TextAlignment::kCenter: return (width - lineWidth) / 2;
    case TextAlignment::kRight: return width - lineWidth;
  }
  return 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Truncates(LineBreak mode) {
  return mode == LineBreak::kTruncateHead || mode == LineBreak::kTruncateTail || mode == LineBreak::kTruncateMiddle;
}

}  // namespace

std::optional<TextFont> FontNamed(const std::string& name, double size) {
  if (name.empty()) return std::nullopt;
  RefPtr<platform::Font> font = platform::Font::CreateWithName(name, size);
  if (!font) return std::nullopt;
  std::string family = name, style;
  if (size_t dash = name.find('-'); dash != std::string::npos) {
    family = name.substr(0, dash);
    style = name.substr(dash + 1);
  }
  // The graphics layer answers every name with fontconfig's best match; a
  // name counts when that is the family asked for or a family it maps the
  // name to, not the default that unknown names get.
  const std::string& installed = font->Face().FamilyName();
  RefPtr<platform::Font> fallback = platform::Font::CreateWithName("\x01", size);
  bool known = Lower(installed) == Lower(family) ||
               (fallback && Lower(fallback->Face().FamilyName()) != Lower(installed));
  if (!known) return std::nullopt;
  TextFont out;
  out.family = installed;
  out.size = size;
  std::string lowerStyle = Lower(style);
  out.bold = lowerStyle.find("bold") != std::string::npos;
  out.italic = lowerStyle.find("italic") != std::string::npos || lowerStyle.find("oblique") != std::string::npos;
  return out;
}

TextFont SystemFont(double size) { return TextFont{kSystemFamily, size, false, false}; }
TextFont BoldSystemFont(double size) { return TextFont{kSystemFamily, size, true, false}; }

TextLayout::TextLayout(std::string text, const TextStyle& style, double width) : m_text(std::move(text)) {
  std::lock_guard<std::mutex> hold(PangoLock());
  PangoContext* context = pango_font_map_create_context(FontMap());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_context_set_round_glyph_positions(context, FALSE);

  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, m_text.data(), static_cast<int>(m_text.size()));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, style.font.family.c_str());
  pango_font_description_set_weight(desc, style.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, style.font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(desc, style.font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  // Words broken across lines get no hyphen.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);

  int maxLines = style.maxLines;
  bool wraps = width > 0 && style.lineBreak != LineBreak::kClip;
  if (wraps) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, style.lineBreak == LineBreak::kCharWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  if (Truncates(style.lineBreak) && width > 0) {
    if (maxLines <= 0) maxLines = 1;
    pango_layout_set_ellipsize(layout, style.lineBreak == LineBreak::kTruncateHead     ? PANGO_ELLIPSIZE_START
                                       : style.lineBreak == LineBreak::kTruncateMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                       : PANGO_ELLIPSIZE_END);
    pango_layout_set_height(layout, -maxLines);
  }
  m_truncated = pango_layout_is_ellipsized(layout);

  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  int lineIndex = 0;
  double bottom = 0, widest = 0;
  do {
    if (maxLines > 0 && lineIndex >= maxLines) {
      m_truncated = true;
      break;
    }
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    double baseline = pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE);
    double lineWidth = logical.width / double(PANGO_SCALE);
    double dx = AlignOffset(style.alignment, width, lineWidth) - logical.x / double(PANGO_SCALE);
    Line out;
    out.frame = Rect(logical.x / double(PANGO_SCALE) + dx, logical.y / double(PANGO_SCALE), lineWidth,
                     logical.height / double(PANGO_SCALE));
    out.baseline = baseline;
    out.start = static_cast<size_t>(line->start_index);
    out.length = static_cast<size_t>(line->length);
    m_lines.push_back(out);
    bottom = out.frame.y + out.frame.height;
    widest = std::max(widest, lineWidth);

    std::string shown;
    double x = logical.x / double(PANGO_SCALE) + dx;
    for (GSList* node = line->runs; node; node = node->next) {
      auto* run = static_cast<PangoGlyphItem*>(node->data);
      PangoItem* item = run->item;
      std::string runText = m_text.substr(static_cast<size_t>(item->offset), static_cast<size_t>(item->length));
      Run drawn;
      drawn.font = FontFor(item->analysis.font);
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& info = run->glyphs->glyphs[i];
        PangoGlyph glyph = info.glyph;
        if (glyph != PANGO_GLYPH_EMPTY && !(glyph & PANGO_GLYPH_UNKNOWN_FLAG) && glyph <= 0xFFFF) {
          drawn.glyphs.push_back(static_cast<uint16_t>(glyph));
          drawn.positions.push_back(
              {x + info.geometry.x_offset / double(PANGO_SCALE), baseline + info.geometry.y_offset / double(PANGO_SCALE)});
        }
        x += info.geometry.width / double(PANGO_SCALE);
      }
      // An ellipsis run stands for the text it replaced.
      if (m_truncated && drawn.font && drawn.glyphs.size() == 1 &&
          drawn.glyphs[0] == drawn.font->Face().GlyphForCharacter(0x2026) && runText != "\u2026")
        runText = "\u2026";
      shown += runText;
      if (drawn.font && !drawn.glyphs.empty()) m_runs.push_back(std::move(drawn));
    }
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    m_lineTexts.push_back(std::move(shown));
    ++lineIndex;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  g_object_unref(layout);
  g_object_unref(context);
  m_size = Size{widest, bottom};
}

void TextLayout::Draw(GraphicsContext& ctx, Point origin, std::optional<Color> color) const {
  ctx.SaveGState();
  if (color) ctx.SetFillColor(*color);
  // Glyphs stand upright in the y-down space of a kit context.
  ctx.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
  std::vector<Point> positions;
  for (const Run& run : m_runs) {
    positions.resize(run.positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
      positions[i] = {run.positions[i].x + origin.x, run.positions[i].y + origin.y};
    run.font->DrawGlyphs(run.glyphs.data(), positions.data(), run.glyphs.size(), ctx);
  }
  ctx.RestoreGState();
}

}  // namespace platform::ui
