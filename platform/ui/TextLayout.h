#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"

struct _PangoLayout;

namespace platform::ui {

// A font the kit lays text out with: an installed family, a weight, a slant
// and a size in points. A plain value; any thread.
struct TextFont {
  std::string family;  // as installed ("Liberation Sans")
  double size = 17;
  bool bold = false;
  bool italic = false;
  bool operator==(const TextFont&) const = default;
};

// name: a family, optionally with a style after a hyphen ("Helvetica-Bold");
// the web's and the phone's usual families map to metric-compatible ones.
// Empty when no installed family answers to the name.
std::optional<TextFont> FontNamed(const std::string& name, double size);
// The body font of the kit and its bold.
TextFont SystemFont(double size);
TextFont BoldSystemFont(double size);

enum class TextAlignment { kLeft, kCenter, kRight };

// How text that does not fit is broken or cut.
enum class LineBreak { kWordWrap, kCharWrap, kClip, kTruncateHead, kTruncateTail, kTruncateMiddle };

struct TextStyle {
  TextFont font = SystemFont(17);
  TextAlignment alignment = TextAlignment::kLeft;
  LineBreak lineBreak = LineBreak::kWordWrap;
  // At most this many lines; 0 for any number. Truncation marks the last.
  int maxLines = 0;
};

// A byte range of a text in its own font or colour (each unset part is the
// style's). Ranges are clamped to the text; where they overlap, the later
// range's settings win.
struct TextSpan {
  size_t start = 0;
  size_t length = 0;
  std::optional<TextFont> font;
  std::optional<Color> color;
};

// Text laid out by Pango once, at construction, into lines of glyph runs;
// it keeps Pango's layout to answer caret and hit queries, in UTF-16
// offsets over its UTF-8 text (an offset inside a surrogate pair counts as
// the pair's start), and Pango's cursor positions as grapheme boundaries;
// drawing paints the runs through the graphics layer, so text keeps the
// context's alpha, shadow and clip and stays text in PDFs. Positions are
// points, y down from the top of the first line; layout does not depend on
// the density it is drawn at (no hinting of metrics).
// Any thread: construction serialises on the process's one font map; a
// layout is immutable afterwards.
class TextLayout {
 public:
  struct Run {
    RefPtr<platform::Font> font;
    std::vector<uint16_t> glyphs;
    std::vector<Point> positions;  // baseline origins
    size_t line = 0;
    std::optional<Color> color;  // a span's colour, else the one drawn with
  };
  struct Line {
    Rect frame;       // logical extent, after alignment
    double baseline;  // y
    size_t start = 0; // byte range of the text shown on the line
    size_t length = 0;
  };

  // width: the wrapping and alignment width in points; 0 or less for none
  // (one line per paragraph, aligned at x 0).
  TextLayout(std::string text, const TextStyle& style, double width = 0);
  // Styled: the spans' fonts and colours over the style's.
  TextLayout(std::string text, const TextStyle& style, double width, const std::vector<TextSpan>& spans);

  const std::string& Text() const { return m_text; }
  // Width of the widest line and height of all lines.
  Size Measure() const { return m_size; }
  // The box of the shown lines' glyph outlines (Pango's ink extents), in
  // the same space as the lines; null when nothing shows.
  Rect InkBox() const { return m_ink; }
  const std::vector<Line>& Lines() const { return m_lines; }
  // Whether lines were left out or shortened with an ellipsis.
  bool Truncated() const { return m_truncated; }
  // The text of each line as drawn ("…" where an ellipsis stands).
  std::vector<std::string> LineTexts() const { return m_lineTexts; }

  const std::vector<Run>& Runs() const { return m_runs; }

  // Paints in a y-down (kit) space with the layout's top-left at origin,
  // in the context's fill colour unless color is given; runs of a span with
  // a colour keep it.
  void Draw(GraphicsContext& ctx, Point origin, std::optional<Color> color = std::nullopt) const;

  // Paints only the lines that meet visible (same space as origin).
  void Draw(GraphicsContext& ctx, Point origin, std::optional<Color> color, const Rect& visible) const;

  // UTF-16 queries. Offsets are clamped to [0, Length16()].
  int64_t Length16() const { return m_length16; }
  // The caret before the character at offset: x where Pango places that
  // byte index (pango_layout_index_to_pos) moved by the line's alignment,
  // the line's top and height; width 0.
  Rect CaretRect(int64_t offset) const;
  // The grapheme boundary nearest point.
  int64_t OffsetAtPoint(Point point) const;
  // Pango's cursor positions: 0, each grapheme cluster's end.
  bool IsGraphemeBoundary(int64_t offset) const;
  int64_t GraphemeStart(int64_t offset) const;
  int64_t PreviousGrapheme(int64_t offset) const;
  int64_t NextGrapheme(int64_t offset) const;
  // One rectangle per line the range [from, to) covers, line-high.
  std::vector<Rect> RangeRects(int64_t from, int64_t to) const;
  // Byte index of the UTF-8 text at a UTF-16 offset, and back.
  size_t ByteIndex(int64_t offset) const;
  int64_t Offset16(size_t byteIndex) const;

  // The size text takes in style at most width wide (0: unbounded).
  static Size MeasureText(const std::string& text, const TextStyle& style, double width = 0) {
    return TextLayout(text, style, width).Measure();
  }
  // The largest font size, from the style's down to minimum, at which the
  // text (its spans' fonts scaled alike) fits width on one line; minimum
  // when even that does not fit.
  static double FittingFontSize(const std::string& text, const TextStyle& style, double width, double minimum,
                                const std::vector<TextSpan>& spans = {});
  // The spans with their fonts scaled by factor.
  static std::vector<TextSpan> ScaledSpans(const std::vector<TextSpan>& spans, double factor);

  // The layout of text as the constructor makes it, shared with earlier
  // callers that asked for the same text, style, width and spans: views
  // that draw the same few texts again and again (rows of a list coming
  // into view) lay each out once. The process keeps at most
  // kSharedMaxEntries layouts in about kSharedMaxBytes, dropping the least
  // recently used; a text too large for a share of that is laid out alone.
  // Any thread.
  static std::shared_ptr<const TextLayout> Shared(const std::string& text, const TextStyle& style, double width,
                                                  const std::vector<TextSpan>& spans = {});
  static constexpr size_t kSharedMaxEntries = 256;
  static constexpr size_t kSharedMaxBytes = size_t{2} << 20;
  // What the shared layouts hold now (entries, estimated bytes), and how
  // many layouts Shared has made, for tests of the bounds.
  struct SharedUse {
    size_t entries = 0, bytes = 0;
    uint64_t made = 0;
  };
  static SharedUse SharedUseForTesting();

 private:
  void IndexOffsets(::_PangoLayout* layout);

  std::string m_text;
  Size m_size;
  Rect m_ink = Rect::Null();
  std::vector<Line> m_lines;
  std::vector<std::string> m_lineTexts;
  std::vector<Run> m_runs;
  bool m_truncated = false;
  // The alignment shift of each line (added to Pango's x).
  std::vector<double> m_lineShift;
  int64_t m_length16 = 0;
  // Byte index of each UTF-16 offset (empty for ASCII text, where they agree).
  std::vector<uint32_t> m_byteOf16;
  std::vector<bool> m_boundary;  // per UTF-16 offset, Length16() + 1
  std::shared_ptr<::_PangoLayout> m_layout;
};

}  // namespace platform::ui
