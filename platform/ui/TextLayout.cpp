/*
 * Lays out styled text with Pango and keeps the result as lines and glyph runs for drawing,
 * together with the Pango layout for caret, hit and range queries. The constructor does the Pango
 * work under PangoLock and also builds the tables that translate UTF-16 offsets to bytes and mark
 * grapheme boundaries. Pango always aligns left here: each line's own shift is stored and has to
 * be added to every x Pango reports and taken from every x given to it. TextLayout::Shared puts a
 * least-recently-used cache with its own lock in front of the constructor.
 */
#include "platform/ui/TextLayout.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-font.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <mutex>
#include <utility>

namespace platform::ui {
namespace {

constexpr const char* kSystemFamily = "Liberation Sans";

// Pango's font maps and contexts are not safe to share between threads, so
// every use of Pango (and the faces made from its fonts) runs under this lock.
std::mutex& PangoLock() {
  // Not recursive: a thread that holds it must not construct a TextLayout, drop the last reference
  // to one or call CaretRect, as each of these takes it again.
  static std::mutex lock;
  return lock;
}

PangoFontMap* FontMap() {
  // Lives as long as the process: Pango keeps caches inside it.
  static PangoFontMap* map = [] {
    // The FreeType backend makes fonts that carry a fontconfig pattern, which FontFor needs to
    // find the file behind a font.
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 72);
    return m;
  }();
  return map;
}

// The one context every layout is made in: unhinted metrics, unrounded
// glyph positions. Set up once and never changed afterwards, so layouts
// made in it (and kept for queries) stay valid; making one per layout
// cost a fair part of laying out a short text. Caller holds PangoLock.
PangoContext* LayoutContext() {
  static PangoContext* context = [] {
    PangoContext* c = pango_font_map_create_context(FontMap());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(c, FALSE);
    return c;
  }();
  return context;
}

// Faces by (file, index); caller holds PangoLock.
RefPtr<FontFace> FaceFor(const std::string& path, int index) {
  static std::map<std::pair<std::string, int>, RefPtr<FontFace>> faces;
  auto key = std::make_pair(path, index);
  auto it = faces.find(key);
  if (it != faces.end()) return it->second;
  RefPtr<FontFace> face = FontFace::CreateFromFile(path, index);
  // A null face is stored too, so a file that failed to load is not tried again.
  faces.emplace(key, face);
  return face;
}

// Finds the file, face index and pixel size in the font's fontconfig pattern and makes a drawing
// font from them. Returns null when there is no pattern, no file or no face; the constructor then
// leaves out that run's glyphs but keeps its text. Caller holds PangoLock, because FaceFor needs
// it.
RefPtr<platform::Font> FontFor(PangoFont* font) {
  if (!font || !PANGO_IS_FC_FONT(font)) return nullptr;
  // The pattern belongs to the font, and the file string read from it belongs to the pattern;
  // neither is freed here.
  FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(font));
  FcChar8* file = nullptr;
  int index = 0;
  double size = 0;
  if (!pattern || FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  // Without a pixel size in the pattern, the font's description supplies one in Pango units,
  // PANGO_SCALE to the pixel.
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
  // No width means no box to align in. In a box of 200 a centred line of 120 moves right by 40; a
  // line wider than its box gets a negative offset when centred or right-aligned.
  if (width <= 0) return 0;
  switch (alignment) {
    case TextAlignment::kLeft: return 0;
    case TextAlignment::kCenter: return (width - lineWidth) / 2;
    case TextAlignment::kRight: return width - lineWidth;
  }
  return 0;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes on many
  // platforms.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Truncates(LineBreak mode) {
  return mode == LineBreak::kTruncateHead || mode == LineBreak::kTruncateTail || mode == LineBreak::kTruncateMiddle;
}

// The inputs of a layout, as TextLayout::Shared keys it.
struct LayoutKey {
  std::string text;
  TextStyle style;
  double width = 0;
  std::vector<TextSpan> spans;
  // Keys that compare equal share one layout, so everything the constructor reads from the style
  // and the spans must be compared here. A new field that affects layout belongs here and should
  // go into the hash as well.
  bool operator==(const LayoutKey& o) const {
    auto sameStyle = [](const TextStyle& a, const TextStyle& b) {
      return a.font == b.font && a.alignment == b.alignment && a.lineBreak == b.lineBreak && a.maxLines == b.maxLines;
    };
    auto sameSpan = [](const TextSpan& a, const TextSpan& b) {
      return a.start == b.start && a.length == b.length && a.font == b.font && a.color == b.color;
    };
    // The four-iterator form of std::equal also tells lists of different lengths apart.
    return text == o.text && width == o.width && sameStyle(style, o.style) &&
           std::equal(spans.begin(), spans.end(), o.spans.begin(), o.spans.end(), sameSpan);
  }
};

// Mixes v into h so that the order of the calls matters as well as the values.
void HashIn(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

void HashFont(size_t& h, const TextFont& f) {
  HashIn(h, std::hash<std::string>()(f.family));
  HashIn(h, std::hash<double>()(f.size));
  HashIn(h, (f.bold ? 1u : 0u) | (f.italic ? 2u : 0u));
}

struct LayoutKeyHash {
  size_t operator()(const LayoutKey& k) const {
    size_t h = std::hash<std::string>()(k.text);
    HashFont(h, k.style.font);
    // The factor 16 keeps the two enums apart while lineBreak stays below 16; a collision would
    // cost only an extra comparison.
    HashIn(h, static_cast<size_t>(k.style.alignment) * 16 + static_cast<size_t>(k.style.lineBreak));
    HashIn(h, static_cast<size_t>(k.style.maxLines));
    HashIn(h, std::hash<double>()(k.width));
    for (const TextSpan& span : k.spans) {
      HashIn(h, span.start);
      HashIn(h, span.length);
      if (span.font) HashFont(h, *span.font);
      // The weights make swapped channels hash differently: pure red adds 1 to the sum, pure green
      // 2.
      if (span.color) HashIn(h, std::hash<double>()(span.color->red + 2 * span.color->green + 4 * span.color->blue +
                                                    8 * span.color->alpha));
    }
    return h;
  }
};

// Whether a key can be found again: every number in it is finite (a NaN
// never equals itself).
bool Findable(const LayoutKey& key) {
  auto finiteColor = [](const Color& c) {
    return std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue) && std::isfinite(c.alpha);
  };
  // Stored under a NaN, a layout would be missed by each Find and added again by each Keep, and
  // its index entry would survive the erase by key when it is pushed out.
  if (!std::isfinite(key.width) || !std::isfinite(key.style.font.size)) return false;
  for (const TextSpan& span : key.spans)
    if ((span.font && !std::isfinite(span.font->size)) || (span.color && !finiteColor(*span.color))) return false;
  return true;
}

// Estimated bytes a layout and its key keep: the texts, the runs, and what
// Pango keeps per layout and per character (lines, glyphs, attributes).
size_t LayoutBytes(const LayoutKey& key, const TextLayout& layout) {
  // The text counts twice because the cache holds the key twice, once in the list and once in the
  // index. A 100-byte text without spans is charged 1024 + 9600 = 10624 bytes before its runs.
  size_t bytes = 1024 + 2 * key.text.size() * 48 + key.spans.size() * sizeof(TextSpan);
  for (const TextLayout::Run& run : layout.Runs())
    bytes += sizeof(run) + run.glyphs.size() * (sizeof(uint16_t) + sizeof(Point));
  return bytes;
}

// The layouts TextLayout::Shared hands out, least recently used last.
class SharedLayouts {
 public:
  static SharedLayouts& Get() {
    // Never deleted, so cached layouts are not released during static destruction, when the lock
    // their deleter takes may already be gone.
    static auto* layouts = new SharedLayouts;
    return *layouts;
  }

  std::shared_ptr<const TextLayout> Find(const LayoutKey& key) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_index.find(key);
    if (it == m_index.end()) return nullptr;
    // Splicing moves the node to the front without copying it, so the iterators in m_index stay
    // valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->layout;
  }

  // Keeps layout for key unless it is too large; what it pushes out is
  // handed back, to be released outside the lock.
  std::vector<std::shared_ptr<const TextLayout>> Keep(LayoutKey key, std::shared_ptr<const TextLayout> layout) {
    std::vector<std::shared_ptr<const TextLayout>> dropped;
    const size_t bytes = LayoutBytes(key, *layout);
    std::lock_guard<std::mutex> hold(m_lock);
    // Counts each layout handed in, including those not kept below.
    ++m_made;
    // Two threads can miss the same key and both build it. The first to arrive stays in the cache;
    // the other caller goes on using its own copy.
    if (bytes > TextLayout::kSharedMaxBytes / 16 || m_index.count(key)) return dropped;
    // The entry takes a copy of the key because the index takes the original; the copy is what
    // later finds the index entry to erase.
    m_order.push_front(Entry{key, std::move(layout), bytes});
    m_index.emplace(std::move(key), m_order.begin());
    m_bytes += bytes;
    // A single entry is at most a sixteenth of the byte budget, so the byte limit is met before
    // the loop could reach the entry just added.
    while (m_order.size() > TextLayout::kSharedMaxEntries || m_bytes > TextLayout::kSharedMaxBytes) {
      Entry& last = m_order.back();
      m_bytes -= last.bytes;
      dropped.push_back(std::move(last.layout));
      // The index entry goes first: last refers into the list node, and its key is gone after
      // pop_back.
      m_index.erase(last.key);
      m_order.pop_back();
    }
    return dropped;
  }

  TextLayout::SharedUse Use() {
    std::lock_guard<std::mutex> hold(m_lock);
    return TextLayout::SharedUse{m_order.size(), m_bytes, m_made};
  }

 private:
  struct Entry {
    LayoutKey key;
    std::shared_ptr<const TextLayout> layout;
    size_t bytes = 0;
  };
  std::mutex m_lock;
  std::list<Entry> m_order;
  std::unordered_map<LayoutKey, std::list<Entry>::iterator, LayoutKeyHash> m_index;
  size_t m_bytes = 0;
  uint64_t m_made = 0;
};

}  // namespace

// Looks the inputs up in the cache and builds a layout on a miss. Building happens without the
// cache's lock, so a long text does not hold up lookups by other threads. The returned pointer
// keeps the layout alive even after the cache has pushed it out.
std::shared_ptr<const TextLayout> TextLayout::Shared(const std::string& text, const TextStyle& style, double width,
                                                     const std::vector<TextSpan>& spans) {
  LayoutKey key{text, style, width, spans};
  if (!Findable(key)) return std::make_shared<const TextLayout>(text, style, width, spans);
  SharedLayouts& shared = SharedLayouts::Get();
  if (std::shared_ptr<const TextLayout> found = shared.Find(key)) return found;
  auto layout = std::make_shared<const TextLayout>(text, style, width, spans);
  // Released here, outside the cache's lock (a layout's release takes Pango's).
  std::vector<std::shared_ptr<const TextLayout>> dropped = shared.Keep(std::move(key), layout);
  return layout;
}

TextLayout::SharedUse TextLayout::SharedUseForTesting() { return SharedLayouts::Get().Use(); }

// Splits the name at its first dash into family and style and reads bold and italic from the
// style, ignoring case. "Serif-BoldItalic" asks for family "Serif" with both set; a name without a
// dash has neither. The result carries the family actually found, which can differ from the one in
// the name.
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
  // This name stands for an unknown one, so the family it gets is the default. A name that leads
  // to that same default counts only if it is the default's own family name.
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

TextLayout::TextLayout(std::string text, const TextStyle& style, double width)
    : TextLayout(std::move(text), style, width, {}) {}

// Scales a copy, leaving spans without a font as they are, so that mixed sizes keep their
// proportions: with a factor of 0.5 a 24-unit span becomes 12.
std::vector<TextSpan> TextLayout::ScaledSpans(const std::vector<TextSpan>& spans, double factor) {
  std::vector<TextSpan> out = spans;
  for (TextSpan& span : out)
    if (span.font) span.font->size *= factor;
  return out;
}

// Measures the text on one line at its full size, estimates the size that fits and steps down from
// there. Each measurement is a whole layout and takes PangoLock, so the caller must not hold it;
// there are at most seventeen. The result can still be too wide when it reaches minimum or the
// steps run out.
double TextLayout::FittingFontSize(const std::string& text, const TextStyle& style, double width, double minimum,
                                   const std::vector<TextSpan>& spans) {
  const double size = style.font.size;
  // A minimum above the style's size must not make the text larger.
  minimum = std::min(minimum, size);
  auto widthAt = [&](double s) {
    TextStyle one = style;
    one.font.size = s;
    one.lineBreak = LineBreak::kClip;
    one.maxLines = 1;
    // Built directly rather than through Shared, so trial sizes do not push useful layouts out of
    // the cache.
    return TextLayout(text, one, 0, ScaledSpans(spans, s / size)).Measure().width;
  };
  // At size 20, a natural width of 130 and a width of 100 give 15.38, rounded down to the quarter
  // 15.25 as the starting size.
  double natural = widthAt(size);
  if (natural <= width || size <= 0) return size;
  // Widths grow almost linearly with the size (metrics are not hinted):
  // start from the proportional size and step down until it fits.
  double s = std::max(minimum, std::floor(size * width / natural * 4) / 4);
  for (int i = 0; i < 16 && s > minimum && widthAt(s) > width; ++i) s = std::max(minimum, s - 0.25);
  return s;
}

// Sets up a Pango layout, then copies its lines and glyphs into m_lines and m_runs with the
// alignment applied. The lock is held throughout, which FontFor and IndexOffsets rely on.
TextLayout::TextLayout(std::string text, const TextStyle& style, double width, const std::vector<TextSpan>& spans)
    : m_text(std::move(text)) {
  std::lock_guard<std::mutex> hold(PangoLock());
  PangoContext* context = LayoutContext();

  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, m_text.data(), static_cast<int>(m_text.size()));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, style.font.family.c_str());
  pango_font_description_set_weight(desc, style.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, style.font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  // An absolute size is in device units, not points, so the font map's resolution does not scale
  // it.
  pango_font_description_set_absolute_size(desc, style.font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  // Alignment is added per line below through AlignOffset, so Pango is not asked for it.
  pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  int maxLines = style.maxLines;
  // A width of zero or less means no limit, and clipped text is not broken at any width.
  const bool wraps = width > 0 && style.lineBreak != LineBreak::kClip;
  const bool truncates = Truncates(style.lineBreak) && width > 0;
  // Truncating without a line limit means one line.
  if (truncates && maxLines <= 0) maxLines = 1;
  PangoAttrList* attributes = pango_attr_list_new();
  bool attributed = false;
  // Words broken across lines get no hyphen (a paragraph truncated to its
  // first line is never broken).
  if (wraps && !(truncates && maxLines == 1)) {
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    attributed = true;
  }
  for (const TextSpan& span : spans) {
    // A span starting past the end or covering nothing would give an empty range.
    if (span.start >= m_text.size() || span.length == 0) continue;
    auto start = static_cast<guint>(span.start);
    // Capping the length first keeps the sum from wrapping. With 10 bytes of text, start 3 and the
    // largest possible length, the end is min(10, 3 + 10) = 10.
    auto end = static_cast<guint>(std::min(m_text.size(), span.start + std::min(span.length, m_text.size())));
    auto add = [&](PangoAttribute* attribute) {
      // A new attribute covers the whole text, so its range is set before insertion, where the
      // list sorts by start. The list then owns it.
      attribute->start_index = start;
      attribute->end_index = end;
      pango_attr_list_insert(attributes, attribute);
      attributed = true;
    };
    if (span.font) {
      add(pango_attr_family_new(span.font->family.c_str()));
      add(pango_attr_weight_new(span.font->bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL));
      add(pango_attr_style_new(span.font->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL));
      add(pango_attr_size_new_absolute(static_cast<int>(span.font->size * PANGO_SCALE)));
    }
    // Runs split where colours change; the colour itself is kept below.
    if (span.color)
      add(pango_attr_foreground_new(static_cast<guint16>(span.color->red * 65535), static_cast<guint16>(span.color->green * 65535),
                                    static_cast<guint16>(span.color->blue * 65535)));
  }
  if (attributed) pango_layout_set_attributes(layout, attributes);
  // The layout holds its own reference to the list when it was given one.
  pango_attr_list_unref(attributes);

  if (wraps) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    // The word mode breaks inside a word only when the word does not fit on a line by itself.
    pango_layout_set_wrap(layout, style.lineBreak == LineBreak::kCharWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  if (truncates) {
    // Pango ellipsizes only when a width is set; truncates implies wraps, so it was set above.
    pango_layout_set_ellipsize(layout, style.lineBreak == LineBreak::kTruncateHead     ? PANGO_ELLIPSIZE_START
                                       : style.lineBreak == LineBreak::kTruncateMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                       : PANGO_ELLIPSIZE_END);
    // A negative height is a number of lines for each paragraph, not for the whole layout, so the
    // loop below still has to enforce maxLines.
    pango_layout_set_height(layout, -maxLines);
  }
  // Asked after all the settings, since changing one would make Pango lay the text out again.
  m_truncated = pango_layout_is_ellipsized(layout);
  IndexOffsets(layout);

  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  std::map<PangoFont*, RefPtr<platform::Font>> fonts;
  int lineIndex = 0;
  double bottom = 0, widest = 0;
  do {
    // Reached when Pango has more lines than allowed. With maxLines 2, two long truncated
    // paragraphs give up to four lines, and the last two are dropped here.
    if (maxLines > 0 && lineIndex >= maxLines) {
      m_truncated = true;
      break;
    }
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle ink, logical;
    pango_layout_iter_get_line_extents(iter, &ink, &logical);
    double baseline = pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE);
    double lineWidth = logical.width / double(PANGO_SCALE);
    // Takes out the x Pango gave the line and puts the aligned one in its place. The queries use
    // the same shift, kept in m_lineShift, to get from Pango's x to the layout's.
    double dx = AlignOffset(style.alignment, width, lineWidth) - logical.x / double(PANGO_SCALE);
    Line out;
    out.frame = Rect(logical.x / double(PANGO_SCALE) + dx, logical.y / double(PANGO_SCALE), lineWidth,
                     logical.height / double(PANGO_SCALE));
    out.baseline = baseline;
    out.start = static_cast<size_t>(line->start_index);
    out.length = static_cast<size_t>(line->length);
    // A line of spaces has no ink and adds nothing to m_ink.
    if (ink.width > 0 && ink.height > 0)
      m_ink = m_ink.Union(Rect(ink.x / double(PANGO_SCALE) + dx, ink.y / double(PANGO_SCALE), ink.width / double(PANGO_SCALE),
                               ink.height / double(PANGO_SCALE)));
    m_lines.push_back(out);
    m_lineShift.push_back(dx);
    bottom = out.frame.y + out.frame.height;
    widest = std::max(widest, lineWidth);

    std::string shown;
    // The pen position. Runs come in visual order, left to right, so adding each glyph's width is
    // enough.
    double x = logical.x / double(PANGO_SCALE) + dx;
    for (GSList* node = line->runs; node; node = node->next) {
      auto* run = static_cast<PangoGlyphItem*>(node->data);
      PangoItem* item = run->item;
      std::string runText = m_text.substr(static_cast<size_t>(item->offset), static_cast<size_t>(item->length));
      Run drawn;
      drawn.line = m_lines.size() - 1;
      // Runs of one font share its face and size: look it up once.
      RefPtr<platform::Font>& font = fonts[item->analysis.font];
      if (!font) font = FontFor(item->analysis.font);
      drawn.font = font;
      // A run takes its colour from the spans covering its first byte, the last of them winning.
      // Testing the start first keeps the unsigned subtraction from wrapping, and subtracting
      // avoids a sum of start and length that could overflow.
      for (const TextSpan& span : spans)
        if (span.color && static_cast<size_t>(item->offset) >= span.start &&
            static_cast<size_t>(item->offset) - span.start < span.length)
          drawn.color = span.color;
      for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& info = run->glyphs->glyphs[i];
        PangoGlyph glyph = info.glyph;
        // Empty and unknown glyphs, and those too large for 16 bits, are not stored, but x still
        // advances so the glyphs after them keep their places.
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
      // Only runs with a font and glyphs are kept, so Draw can use run.font without a check. The
      // text was added to shown before this, whether or not the run is kept.
      if (drawn.font && !drawn.glyphs.empty()) m_runs.push_back(std::move(drawn));
    }
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    // m_lines, m_lineShift and m_lineTexts each gain one element per line and share their index.
    m_lineTexts.push_back(std::move(shown));
    ++lineIndex;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  // Kept for caret and hit queries; released under the lock.
  m_layout = std::shared_ptr<PangoLayout>(layout, [](PangoLayout* l) {
    std::lock_guard<std::mutex> hold(PangoLock());
    g_object_unref(l);
  });
  // The widest line rather than the width asked for, and the bottom of the last line kept.
  m_size = Size{widest, bottom};
}

void TextLayout::Draw(GraphicsContext& ctx, Point origin, std::optional<Color> color) const {
  // A rectangle reaching a billion units around the origin, so in practice no line is skipped.
  Draw(ctx, origin, color, Rect(origin.x - 1e9, origin.y - 1e9, 2e9 + m_size.width, 2e9 + m_size.height));
}

// Draws the runs moved by origin, skipping those whose line lies wholly above or below visible,
// which is in the same space as origin. Without a color, runs with no colour of their own use the
// context's current fill.
void TextLayout::Draw(GraphicsContext& ctx, Point origin, std::optional<Color> color, const Rect& visible) const {
  ctx.SaveGState();
  if (color) ctx.SetFillColor(*color);
  // Glyphs stand upright in the y-down space of a kit context.
  ctx.SetTextMatrix(AffineTransform(1, 0, 0, -1, 0, 0));
  std::vector<Point> positions;
  for (const Run& run : m_runs) {
    const Rect& line = m_lines[run.line].frame;
    if (line.y + origin.y > visible.y + visible.height || line.y + line.height + origin.y < visible.y) continue;
    positions.resize(run.positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
      positions[i] = {run.positions[i].x + origin.x, run.positions[i].y + origin.y};
    if (run.color) {
      // The saved state brings the common fill colour back for the next run that has none of its
      // own.
      ctx.SaveGState();
      ctx.SetFillColor(*run.color);
    }
    run.font->DrawGlyphs(run.glyphs.data(), positions.data(), run.glyphs.size(), ctx);
    if (run.color) ctx.RestoreGState();
  }
  ctx.RestoreGState();
}

}  // namespace platform::ui

namespace platform::ui {

// Builds the tables behind the offset functions. m_byteOf16 maps each UTF-16 offset to its
// character's first byte, and m_boundary marks the offsets where a cluster starts or the text
// ends. "é😀" is 6 bytes and 3 units: m_byteOf16 is {0, 2, 2, 6}, and every offset except 2 is a
// boundary. Called by the constructor under PangoLock, once the layout is fully set up.
void TextLayout::IndexOffsets(PangoLayout* layout) {
  const size_t n = m_text.size();
  bool ascii = std::all_of(m_text.begin(), m_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // In ASCII text bytes and units agree, so m_byteOf16 stays empty and the lookups take the
    // offset as it is.
    m_length16 = static_cast<int64_t>(n);
  } else {
    // Pango checked the text (bad bytes were replaced before it got it), so
    // every lead byte starts a whole sequence.
    m_byteOf16.reserve(n + 1);
    for (size_t i = 0; i < n;) {
      auto b = static_cast<unsigned char>(m_text[i]);
      size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      m_byteOf16.push_back(static_cast<uint32_t>(i));
      // Both halves of a pair point to the same byte; the walk below recognises pairs by this.
      if (len == 4) m_byteOf16.push_back(static_cast<uint32_t>(i));
      i += len;
    }
    // The end of the text gets an entry too, which is why the length is one less than the size.
    m_byteOf16.push_back(static_cast<uint32_t>(n));
    m_length16 = static_cast<int64_t>(m_byteOf16.size()) - 1;
  }
  int count = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &count);
  m_boundary.assign(static_cast<size_t>(m_length16) + 1, false);
  int64_t offset = 0;
  for (int i = 0; i < count && offset <= m_length16; ++i) {
    // Pango gives one attribute per character and one for the end, so offset moves by whole
    // characters and the second half of a pair is left unmarked.
    if (attrs[i].is_cursor_position || i == 0 || i + 1 == count) m_boundary[static_cast<size_t>(offset)] = true;
    if (offset == m_length16) break;
    bool pair = !ascii && offset + 1 <= m_length16 && m_byteOf16[static_cast<size_t>(offset)] ==
                                                       m_byteOf16[static_cast<size_t>(offset) + 1];
    offset += pair ? 2 : 1;
  }
  m_boundary.back() = true;
  m_boundary.front() = true;
}

// Clamps first, so any offset gives a valid position. The second half of a pair gives the same
// byte as the first.
size_t TextLayout::ByteIndex(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, m_length16);
  return m_byteOf16.empty() ? static_cast<size_t>(offset) : m_byteOf16[static_cast<size_t>(offset)];
}

int64_t TextLayout::Offset16(size_t byteIndex) const {
  if (m_byteOf16.empty()) return std::min<int64_t>(static_cast<int64_t>(byteIndex), m_length16);
  // The first entry at or after the byte: a pair gives its first half, and a byte inside a
  // character moves to the next one. With {0, 2, 2, 6}, byte 2 gives 1 and byte 3 gives 3.
  auto it = std::lower_bound(m_byteOf16.begin(), m_byteOf16.end(), static_cast<uint32_t>(byteIndex));
  if (it == m_byteOf16.end()) return m_length16;
  return it - m_byteOf16.begin();
}

bool TextLayout::IsGraphemeBoundary(int64_t offset) const {
  return offset >= 0 && offset <= m_length16 && m_boundary[static_cast<size_t>(offset)];
}

int64_t TextLayout::GraphemeStart(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, m_length16);
  while (offset > 0 && !m_boundary[static_cast<size_t>(offset)]) --offset;
  return offset;
}

int64_t TextLayout::PreviousGrapheme(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, m_length16);
  // One unit back may land inside a cluster, so the step ends at that cluster's start.
  return offset == 0 ? 0 : GraphemeStart(offset - 1);
}

int64_t TextLayout::NextGrapheme(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, m_length16);
  // The increment sits in the condition, so the offset moves at least one unit before a boundary
  // can stop it.
  while (offset < m_length16 && !m_boundary[static_cast<size_t>(++offset)]) {
  }
  return offset;
}

Rect TextLayout::CaretRect(int64_t offset) const {
  if (!m_layout || m_lines.empty()) return Rect(0, 0, 0, m_size.height);
  // Worked out before the lock is taken, as the tables do not change after construction.
  int index = static_cast<int>(ByteIndex(offset));
  std::lock_guard<std::mutex> hold(PangoLock());
  PangoRectangle pos;
  pango_layout_index_to_pos(m_layout.get(), index, &pos);
  int line = 0, x = 0;
  // Called for the line number alone, which selects the shift; index_to_pos does not report it.
  pango_layout_index_to_line_x(m_layout.get(), index, FALSE, &line, &x);
  // Text cut off by the line limit can lie on a line that was not kept; it borrows the last kept
  // line's shift.
  size_t shown = std::min(static_cast<size_t>(std::max(line, 0)), m_lines.size() - 1);
  return Rect(pos.x / double(PANGO_SCALE) + m_lineShift[shown], pos.y / double(PANGO_SCALE), 0,
              pos.height / double(PANGO_SCALE));
}

// Picks the line by y, asks Pango for the character at x and moves the answer to a cluster
// boundary. A point above the text counts as on the first line, one below it as on the last.
int64_t TextLayout::OffsetAtPoint(Point point) const {
  if (!m_layout || m_lines.empty()) return 0;
  size_t line = 0;
  while (line + 1 < m_lines.size() && point.y >= m_lines[line].frame.y + m_lines[line].frame.height) ++line;
  const Line& l = m_lines[line];
  double x = point.x - m_lineShift[line];
  // The line's middle stands in for the point's own y, so that Pango settles on the line chosen
  // above.
  double y = l.frame.y + l.frame.height / 2;
  int index = 0, trailing = 0;
  {
    // Held for this one call only, because CaretRect takes the same lock further down.
    std::lock_guard<std::mutex> hold(PangoLock());
    pango_layout_xy_to_index(m_layout.get(), static_cast<int>(x * PANGO_SCALE), static_cast<int>(y * PANGO_SCALE),
                             &index, &trailing);
  }
  // Past a line's end the trailing edge is the line's break, not a place
  // after it.
  const size_t lineEnd = l.start + l.length;
  size_t byte = static_cast<size_t>(index);
  const char* text = m_text.data();
  // trailing is the number of characters to step over to reach the far edge of what was hit, and
  // zero for the near edge.
  for (int i = 0; i < trailing && byte < m_text.size(); ++i)
    byte = static_cast<size_t>(g_utf8_next_char(text + byte) - text);
  // If "hello world" wraps after the space, a point right of the first line gives byte 6, which is
  // the start of the second line. Stepping back over the space gives 5, on the line that was hit.
  // The last line has no following line to slip onto.
  if (line + 1 < m_lines.size() && byte >= lineEnd && lineEnd > l.start) {
    size_t last = static_cast<size_t>(g_utf8_prev_char(text + lineEnd) - text);
    if (m_text[last] == '\n' || m_text[last] == ' ') byte = last;
  }
  int64_t offset = Offset16(byte);
  int64_t start = GraphemeStart(offset);
  if (start == offset) return offset;
  int64_t next = NextGrapheme(offset);
  // Nearer edge of the cluster.
  return (CaretRect(next).x - x) < (x - CaretRect(start).x) ? next : start;
}

// Gives one rectangle per kept line that the range touches, from top to bottom, each as tall as
// its line. An empty or reversed range gives none.
std::vector<Rect> TextLayout::RangeRects(int64_t from, int64_t to) const {
  std::vector<Rect> out;
  if (!m_layout || from >= to) return out;
  size_t a = ByteIndex(from), b = ByteIndex(to);
  std::lock_guard<std::mutex> hold(PangoLock());
  for (size_t i = 0; i < m_lines.size(); ++i) {
    const Line& l = m_lines[i];
    size_t s = std::max(a, l.start), e = std::min(b, l.start + l.length);
    // Skips lines outside the range, but keeps an empty line that the range runs across, such as
    // the middle one of "a\n\nb" when all of it is selected.
    if (s > e || (s == e && !(a <= l.start && b > l.start + l.length))) continue;
    PangoRectangle p1, p2;
    pango_layout_index_to_pos(m_layout.get(), static_cast<int>(s), &p1);
    double x1 = p1.x / double(PANGO_SCALE), x2;
    // When the range goes on past this line, its end is taken from the frame, because Pango may
    // place the index after a wrapped line on the next one. The shift is taken out here and added
    // again below.
    if (b > l.start + l.length) {
      x2 = l.frame.x + l.frame.width - m_lineShift[i];  // through the line's end
    } else {
      pango_layout_index_to_pos(m_layout.get(), static_cast<int>(e), &p2);
      x2 = p2.x / double(PANGO_SCALE);
    }
    // In right-to-left text the start of the range lies to the right of its end.
    if (x2 < x1) std::swap(x1, x2);
    out.push_back(Rect(x1 + m_lineShift[i], l.frame.y, x2 - x1, l.frame.height));
  }
  return out;
}

}  // namespace platform::ui
