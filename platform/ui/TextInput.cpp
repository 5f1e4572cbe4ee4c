/*
 * Converts text between UTF-8 and UTF-16 and finds grapheme cluster boundaries with Pango. The
 * functions that move an offset clamp it, choose a window of text around it and search the stops
 * that CursorPositions returns for that window. CursorPositions works through UTF-8, so it has to
 * pair surrogates exactly as Utf8FromUtf16 does, or the stops would drift away from the UTF-16
 * offsets. Nothing is kept between calls.
 */
#include "platform/ui/TextInput.h"

#include <pango/pango.h>

#include <algorithm>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/graphics/Font.h"

namespace platform::ui {
namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

// Expects a code point whose surrogates are already joined or replaced, since it checks neither.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Cursor positions (absolute offsets) of text[from, to), by Pango's rules
// read over that window alone.
std::vector<int64_t> CursorPositions(const std::u16string& text, int64_t from, int64_t to) {
  std::string utf8 = Utf8FromUtf16(text.data() + from, static_cast<size_t>(to - from));
  glong chars = g_utf8_strlen(utf8.data(), static_cast<gssize>(utf8.size()));
  // Pango fills one attribute per character plus one for the position after the last.
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(utf8.data(), static_cast<int>(utf8.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  std::vector<int64_t> out;
  int64_t offset = from;
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Both ends of the window count as stops even where Pango sets none there.
    if (attrs[i].is_cursor_position || i == 0 || i + 1 == attrs.size()) out.push_back(offset);
    if (offset >= to) break;
    // Each attribute stands for one code point: a pair spans two units, while an unpaired half
    // became a single U+FFFD and spans one.
    offset += (IsHigh(text[static_cast<size_t>(offset)]) && offset + 1 < to && IsLow(text[static_cast<size_t>(offset) + 1])) ? 2 : 1;
  }
  return out;
}

// Where a window of the rules may start for offset: the paragraph's start,
// at most kGraphemeWindow back, never inside a surrogate pair.
int64_t WindowStart(const std::u16string& text, int64_t offset) {
  int64_t limit = std::max<int64_t>(0, offset - kGraphemeWindow);
  int64_t start = offset;
  while (start > limit && text[static_cast<size_t>(start) - 1] != u'\n') --start;
  // The limit can fall between the halves of a pair; starting there would turn the low half into a
  // U+FFFD of its own.
  if (start > 0 && start < static_cast<int64_t>(text.size()) && IsLow(text[static_cast<size_t>(start)]) &&
      IsHigh(text[static_cast<size_t>(start) - 1]))
    ++start;
  return start;
}

int64_t WindowEnd(const std::u16string& text, int64_t offset, int64_t reach) {
  int64_t size = static_cast<int64_t>(text.size());
  int64_t limit = std::min(size, offset + reach);
  int64_t end = offset;
  while (end < limit && text[static_cast<size_t>(end)] != u'\n') ++end;
  // The newline stays in the window so that the position just before it is judged with it in view.
  if (end < size && text[static_cast<size_t>(end)] == u'\n') ++end;
  return std::min(end, size);
}

}  // namespace

std::u16string Utf16FromUtf8(const std::string& s, const char* what) {
  std::u16string out = Utf8ToUtf16(s);
  if (what) {
    // More replacement characters out than encoded ones in: bytes were bad.
    size_t encoded = 0;
    for (size_t at = s.find("\xEF\xBF\xBD"); at != std::string::npos; at = s.find("\xEF\xBF\xBD", at + 3)) ++encoded;
    // One encoded U+FFFD and one bad byte in the input give two in the output, and 2 > 1 logs; a
    // U+FFFD that was properly encoded does not log by itself.
    if (static_cast<size_t>(std::count(out.begin(), out.end(), u'\uFFFD')) > encoded)
      LogWrite(std::string(what) + ": text that was not valid UTF-8 was shown with U+FFFD in place of the bad bytes");
  }
  return out;
}

std::string Utf8FromUtf16(const char16_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (IsHigh(s[i]) && i + 1 < n && IsLow(s[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (IsHigh(s[i]) || IsLow(s[i])) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf8FromUtf16(const std::u16string& s) { return Utf8FromUtf16(s.data(), s.size()); }

int64_t GraphemeStart(const std::u16string& text, int64_t offset) {
  int64_t size = static_cast<int64_t>(text.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  if (offset == 0 || offset == size) return offset;
  std::vector<int64_t> stops = CursorPositions(text, WindowStart(text, offset), WindowEnd(text, offset, 64));
  // The last stop at or before offset. For "e" followed by U+0301 the stops are 0 and 2, so offset
  // 1 gives 0.
  auto it = std::upper_bound(stops.begin(), stops.end(), offset);
  return it == stops.begin() ? offset : *(it - 1);
}

int64_t PreviousGrapheme(const std::u16string& text, int64_t offset) {
  int64_t size = static_cast<int64_t>(text.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  if (offset == 0) return 0;
  // The window starts from offset - 1: just after a newline, starting from offset would leave the
  // earlier paragraph out and no stop before offset.
  std::vector<int64_t> stops = CursorPositions(text, WindowStart(text, offset - 1), WindowEnd(text, offset, 64));
  auto it = std::lower_bound(stops.begin(), stops.end(), offset);
  return it == stops.begin() ? offset - 1 : *(it - 1);
}

int64_t NextGrapheme(const std::u16string& text, int64_t offset) {
  int64_t size = static_cast<int64_t>(text.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  if (offset == size) return size;
  std::vector<int64_t> stops =
      CursorPositions(text, WindowStart(text, offset), WindowEnd(text, offset, kGraphemeWindow));
  auto it = std::upper_bound(stops.begin(), stops.end(), offset);
  return it == stops.end() ? size : *it;
}

int64_t GraphemeCount(const std::u16string& text, int64_t from, int64_t to) {
  int64_t size = static_cast<int64_t>(text.size());
  from = std::clamp<int64_t>(from, 0, size);
  to = std::clamp<int64_t>(to, from, size);
  if (from == to) return 0;
  // The stops include both ends, so n clusters give n + 1 of them.
  return static_cast<int64_t>(CursorPositions(text, from, to).size()) - 1;
}

}  // namespace platform::ui
