/*
 * Compares two UTF-32 texts, cuts the differences into patches with context, writes and reads
 * those patches as text, and applies them to a text that may have changed since. A diff runs from
 * Main, which trims common ends, to Compute, which takes a shortcut or hands over to LineMode or
 * Bisect; these call Main again on smaller pieces with the same absolute deadline, so time spent
 * in one branch is gone for the others. DiffCleanupMerge brings a list to normal form, and the
 * other cleanups lean on it. PatchApply pads the text, splits large patches, finds their places
 * with MatchMain and, where the text differs, diffs again to map positions.
 */
#include "sync/core/DiffMatchPatch.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <unordered_map>

#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

using Diff = DiffMatchPatch::Diff;
using Diffs = DiffMatchPatch::Diffs;
using Patch = DiffMatchPatch::Patch;
using Patches = DiffMatchPatch::Patches;

// The largest value, so that std::min with a real deadline picks the real one, as DiffBy relies
// on.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// The characters from from up to, not including, to; -2 stands for the end of s. Both ends are
// clamped to the text, so callers may pass positions before its start or past its end, and a
// reversed range gives an empty string.
std::u32string Sub(const std::u32string& s, int64_t from, int64_t to = -2) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (to == -2) to = n;
  from = std::clamp<int64_t>(from, 0, n);
  to = std::clamp<int64_t>(to, 0, n);
  if (to <= from) return std::u32string();
  return s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// The last n characters (all of s when shorter).
std::u32string Tail(const std::u32string& s, size_t n) {
  return n >= s.size() ? s : s.substr(s.size() - n);
}

size_t CommonPrefix(const std::u32string& a, const std::u32string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t CommonSuffix(const std::u32string& a, const std::u32string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// Length of the longest suffix of a that is a prefix of b.
size_t CommonOverlap(std::u32string a, std::u32string b) {
  if (a.empty() || b.empty()) return 0;
  // The overlap can't be longer than the shorter text, so just the end of a and the start of b of
  // that length are kept.
  if (a.size() > b.size()) {
    a = Tail(a, b.size());
  } else if (a.size() < b.size()) {
    b.resize(a.size());
  }
  size_t length = std::min(a.size(), b.size());
  if (a == b) return length;
  size_t best = 0;
  size_t len = 1;
  while (true) {
    if (len > a.size()) return best;
    // Looks for the last len characters of a in b. Where they first occur at found, no overlap
    // shorter than len + found can work, so len jumps there and the longer tail is compared. With
    // a "xab" and b "abc": "b" is found at 1, len becomes 2, "ab" equals "ab" and best is 2; then
    // "xab" isn't found and 2 is returned.
    std::u32string pattern = Tail(a, len);
    size_t found = b.find(pattern);
    if (found == std::u32string::npos) return best;
    len += found;
    if (len > a.size()) return best;
    // At found 0 the tail already is a prefix of b, so the comparison is skipped.
    if (found == 0 || Tail(a, len) == b.substr(0, len)) {
      best = len;
      len += 1;
    }
  }
}

bool EndsWith(const std::u32string& s, const std::u32string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::u32string& s, const std::u32string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Created at the first call and kept for the process. It is null if the system can't supply the
// locale; the callers then answer false for the characters they would have asked it about.
locale_t UnicodeLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// ASCII is decided here, without the locale, so the process's own locale settings have no
// influence on it.
bool IsAlnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t locale = UnicodeLocale();
  return locale && iswalnum_l(static_cast<wint_t>(c), locale);
}

bool IsSpace(char32_t c) {
  // Besides tab to carriage return and the space, the control characters 0x1C to 0x1F count as
  // space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  // Next line and no-break space are settled here, so the answer for them doesn't hang on the
  // locale.
  if (c == 0x85 || c == 0xA0) return true;
  locale_t locale = UnicodeLocale();
  return locale && iswspace_l(static_cast<wint_t>(c), locale);
}

// How well a boundary between one and two falls on a logical boundary: 6
// (best) to 0.
int SemanticScore(const std::u32string& one, const std::u32string& two) {
  // A boundary at the edge of the text is the best there is.
  if (one.empty() || two.empty()) return 6;
  char32_t c1 = one.back();
  char32_t c2 = two.front();
  // The tests are nested: a line break is also a space, and a space is also not alphanumeric. The
  // returns below therefore go from the most specific to the least. "end." before " Next" scores
  // 3, "cat" before " sat" scores 2, and the middle of a word scores 0.
  bool nonAlnum1 = !IsAlnum(c1);
  bool nonAlnum2 = !IsAlnum(c2);
  bool space1 = nonAlnum1 && IsSpace(c1);
  bool space2 = nonAlnum2 && IsSpace(c2);
  bool lineBreak1 = space1 && (c1 == U'\r' || c1 == U'\n');
  bool lineBreak2 = space2 && (c2 == U'\r' || c2 == U'\n');
  // A blank line may lie on either side of the boundary: at the end of one or at the start of two.
  bool blankLine1 = lineBreak1 && (EndsWith(one, U"\n\n") || EndsWith(one, U"\n\r\n"));
  bool blankLine2 = lineBreak2 && (StartsWith(two, U"\n\n") || StartsWith(two, U"\n\r\n") ||
                                   StartsWith(two, U"\r\n\n") || StartsWith(two, U"\r\n\r\n"));
  if (blankLine1 || blankLine2) return 5;
  if (lineBreak1 || lineBreak2) return 4;
  if (nonAlnum1 && !space1 && space2) return 3;
  if (space1 || space2) return 2;
  if (nonAlnum1 || nonAlnum2) return 1;
  return 0;
}

int64_t Now() { return platform::Clock::NowMicros(); }

// The clock reading seconds from now, saturating; kNoDeadline for none.
int64_t DeadlineAfter(double seconds) {
  // Written as a negation so that NaN, like zero and negative values, means no deadline. The
  // second test keeps the conversion to int64_t below within its range.
  if (!(seconds > 0) || seconds * 1e6 >= 9e18) return kNoDeadline;
  const int64_t span = static_cast<int64_t>(seconds * 1e6);
  const int64_t now = Now();
  // Compares before adding, since now + span could overflow.
  return now > kNoDeadline - span ? kNoDeadline : now + span;
}

// Without a deadline the clock isn't read at all.
bool IsPast(int64_t deadline) { return deadline != kNoDeadline && Now() > deadline; }

// Encodes the text as UTF-8 and escapes the bytes outside letters, digits and kSafe as %XX. A line
// feed becomes %0A, which keeps one diff on one line of a patch, and % itself becomes %25, so
// Unquote can tell an escape from plain text. U+20AC gives the bytes E2 82 AC and so "%E2%82%AC".
std::string Quote(const std::u32string& text) {
  static const char kSafe[] = "!~*'();/?:@&=+$,# _.-";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](unsigned char byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        (byte != 0 && std::char_traits<char>::find(kSafe, sizeof(kSafe) - 1, static_cast<char>(byte)))) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  };
  for (char32_t c : text) {
    if (c < 0x80) {
      put(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      put(static_cast<unsigned char>(0xC0 | (c >> 6)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      put(static_cast<unsigned char>(0xE0 | (c >> 12)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      put(static_cast<unsigned char>(0xF0 | (c >> 18)));
      put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The value of a hex digit in either case, or -1 for another character, which Unquote uses to
// recognise an escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes into bytes, then decodes UTF-8 strictly (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool Unquote(const std::string& text, std::u32string& out) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A % without two hex digits after it is kept as it stands and isn't an error. A plus sign is
    // also kept: it doesn't stand for a space here.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // From here on a failure leaves the characters decoded so far in out, so a caller must not use
  // out after false.
  out.clear();
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    size_t length;
    char32_t c;
    if (b < 0x80) {
      length = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected before its missing bytes would be
    // read.
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char cont = static_cast<unsigned char>(bytes[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // The smallest code point that needs a sequence of the given length, indexed by length. The
    // bytes C0 80 decode to 0, which is below 0x80, and are refused as overlong.
    static const char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += length;
  }
  return true;
}

// Reads the digits at pos (at most 12 of them).
bool ReadDigits(const std::string& line, size_t& pos, std::string& digits) {
  size_t start = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  digits = line.substr(start, pos - start);
  // Twelve digits fit easily in an int64_t, so std::stoll in ReadRange can't overflow. pos has
  // moved past the digits even when the answer is false.
  return digits.size() <= 12;
}

// One "a[,b]" range of a hunk header: start is 1-based unless the length is
// written as "0".
bool ReadRange(const std::string& line, size_t& pos, int64_t& start, int64_t& length) {
  std::string first;
  if (!ReadDigits(line, pos, first) || first.empty()) return false;
  if (pos < line.size() && line[pos] == ',') ++pos;
  std::string count;
  if (!ReadDigits(line, pos, count)) return false;
  // The inverse of coords in Patch::ToText: "21,18" gives start 20 and length 18, "21" gives start
  // 20 and length 1, and "20,0" gives start 20 and length 0, because an empty range is written
  // without the added one.
  start = std::stoll(first);
  if (count.empty()) {
    start -= 1;
    length = 1;
  } else if (count == "0") {
    length = 0;
  } else {
    start -= 1;
    length = std::stoll(count);
  }
  return true;
}

}  // namespace

// ---- Diff ----

Diffs DiffMatchPatch::DiffMain(const std::u32string& text1, const std::u32string& text2,
                               bool checkLines) {
  return Main(text1, text2, checkLines, DeadlineAfter(diffTimeout));
}

Diffs DiffMatchPatch::DiffBy(const std::u32string& text1, const std::u32string& text2, bool checkLines,
                             int64_t deadline) {
  // The caller's deadline can shorten the time diffTimeout allows but can't extend it.
  return Main(text1, text2, checkLines, std::min(deadline, DeadlineAfter(diffTimeout)));
}

Diffs DiffMatchPatch::Main(const std::u32string& a, const std::u32string& b, bool checkLines,
                           int64_t deadline) {
  // Also ends the recursion for equal pieces, and guarantees Compute that its two texts aren't
  // both empty.
  if (a == b) {
    if (a.empty()) return {};
    return {{kEqual, a}};
  }
  size_t prefix = CommonPrefix(a, b);
  std::u32string text1 = a.substr(prefix);
  std::u32string text2 = b.substr(prefix);
  // Measured after the prefix is cut off, so that prefix and suffix can't claim the same
  // characters. For "aa" and "aaa" the prefix takes two, nothing is left of the first text, and
  // the result is "aa" kept and one "a" inserted.
  size_t suffix = CommonSuffix(text1, text2);
  std::u32string commonSuffix = Tail(text1, suffix);
  text1.resize(text1.size() - suffix);
  text2.resize(text2.size() - suffix);

  Diffs diffs = Compute(text1, text2, checkLines, deadline);
  if (prefix) diffs.insert(diffs.begin(), Diff{kEqual, a.substr(0, prefix)});
  if (suffix) diffs.push_back(Diff{kEqual, commonSuffix});
  // The shortcuts and the joined halves can leave neighbours of the same kind or empty texts;
  // merging here means that callers on each level get a normalised list.
  DiffCleanupMerge(diffs);
  return diffs;
}

// Expects texts from Main: different, and without a common first or last character. The tests go
// from cheap to costly, and Bisect is what remains when no shortcut applies.
Diffs DiffMatchPatch::Compute(const std::u32string& text1, const std::u32string& text2,
                              bool checkLines, int64_t deadline) {
  if (text1.empty()) return {{kInsert, text2}};
  if (text2.empty()) return {{kDelete, text1}};
  const bool firstLonger = text1.size() > text2.size();
  const std::u32string& longText = firstLonger ? text1 : text2;
  const std::u32string& shortText = firstLonger ? text2 : text1;
  size_t i = longText.find(shortText);
  if (i != std::u32string::npos) {
    // The shorter text lies whole inside the longer one, so what surrounds it was deleted if text1
    // is longer and inserted otherwise. "xaby" against "ab" gives delete "x", keep "ab", delete
    // "y".
    Operation op = firstLonger ? kDelete : kInsert;
    return {{op, longText.substr(0, i)}, {kEqual, shortText}, {op, longText.substr(i + shortText.size())}};
  }
  // The single character was just searched for and doesn't occur in the longer text, so nothing is
  // shared.
  if (shortText.size() == 1) return {{kDelete, text1}, {kInsert, text2}};

  std::vector<std::u32string> hm;
  if (HalfMatch(text1, text2, hm)) {
    // hm holds text1's part before the common middle, text1's part after it, the same two parts of
    // text2, and the middle itself. Hence 0 goes with 2 and 1 with 3.
    Diffs diffs = Main(hm[0], hm[2], checkLines, deadline);
    Diffs diffsB = Main(hm[1], hm[3], checkLines, deadline);
    diffs.push_back(Diff{kEqual, hm[4]});
    diffs.insert(diffs.end(), diffsB.begin(), diffsB.end());
    return diffs;
  }
  // Short texts gain little from the detour over lines. LineMode passes false for checkLines
  // further down, so it isn't entered again from within itself.
  if (checkLines && text1.size() > 100 && text2.size() > 100) return LineMode(text1, text2, deadline);
  return Bisect(text1, text2, deadline);
}

Diffs DiffMatchPatch::LineMode(const std::u32string& a, const std::u32string& b, int64_t deadline) {
  // Each distinct line becomes one character; the lines are diffed first and
  // the changed runs rediffed character by character.
  std::vector<std::u32string> lines{std::u32string()};
  // Shared by both texts, so that an equal line gets the same number in each. The empty entry at
  // the front of lines makes the numbers start at 1.
  std::unordered_map<std::u32string, size_t> lineIds;
  auto munge = [&](const std::u32string& text, size_t maxLines) {
    std::u32string chars;
    size_t lineStart = 0;
    // Signed, so that an empty text, with -1 as its last index, doesn't enter the loop.
    int64_t lineEnd = -1;
    while (lineEnd < static_cast<int64_t>(text.size()) - 1) {
      size_t found = text.find(U'\n', lineStart);
      lineEnd = found == std::u32string::npos ? static_cast<int64_t>(text.size()) - 1
                                              : static_cast<int64_t>(found);
      std::u32string line = text.substr(lineStart, static_cast<size_t>(lineEnd + 1) - lineStart);
      auto it = lineIds.find(line);
      if (it != lineIds.end()) {
        chars.push_back(static_cast<char32_t>(it->second));
      } else {
        // With the table full, all the rest of the text becomes one line, and lineEnd is set to
        // end the loop. The numbers thus stay within the limit, and the text can still be rebuilt
        // in full.
        if (lines.size() == maxLines) {
          line = text.substr(lineStart);
          lineEnd = static_cast<int64_t>(text.size());
        }
        lines.push_back(line);
        lineIds[line] = lines.size() - 1;
        chars.push_back(static_cast<char32_t>(lines.size() - 1));
      }
      lineStart = static_cast<size_t>(lineEnd + 1);
    }
    return chars;
  };
  // The first text may not use up the table: the higher second limit, which equals U+10FFFF, keeps
  // 444445 further entries for lines found just in the second text.
  std::u32string chars1 = munge(a, 666666);
  std::u32string chars2 = munge(b, 1114111);

  Diffs diffs = Main(chars1, chars2, false, deadline);
  for (Diff& d : diffs) {
    std::u32string text;
    // Back from line numbers to the lines themselves.
    for (char32_t c : d.text) text += lines[c];
    d.text = std::move(text);
  }
  // Drops small equalities, such as a lone blank line between changed blocks, so that the edits
  // around them are diffed again as one run below.
  DiffCleanupSemantic(diffs);

  // An empty equality at the end makes the loop treat a final run of edits like the others; it is
  // taken off again after the loop.
  diffs.push_back(Diff{kEqual, std::u32string()});
  size_t pointer = 0;
  size_t countDelete = 0;
  size_t countInsert = 0;
  std::u32string textDelete;
  std::u32string textInsert;
  while (pointer < diffs.size()) {
    switch (diffs[pointer].op) {
      case kInsert:
        ++countInsert;
        textInsert += diffs[pointer].text;
        break;
      case kDelete:
        ++countDelete;
        textDelete += diffs[pointer].text;
        break;
      case kEqual:
        // A run with both deletions and insertions is worth a closer look; a run of one kind has
        // nothing to compare and stays as it is.
        if (countDelete >= 1 && countInsert >= 1) {
          Diffs sub = Main(textDelete, textInsert, false, deadline);
          size_t first = pointer - countDelete - countInsert;
          diffs.erase(diffs.begin() + first, diffs.begin() + pointer);
          diffs.insert(diffs.begin() + first, sub.begin(), sub.end());
          // pointer lands on the equality that ended the run, which has shifted with the
          // replacement; the increment after the switch then steps past it.
          pointer = first + sub.size();
        }
        countInsert = 0;
        countDelete = 0;
        textDelete.clear();
        textInsert.clear();
        break;
    }
    ++pointer;
  }
  diffs.pop_back();
  return diffs;
}

// Looks for the middle of a shortest edit path by walking from both ends at once. A path moves
// right for a deletion, down for an insertion and diagonally over equal characters; v1 and v2
// hold, per diagonal k = x - y, the furthest x reached with d edits from the start and from the
// end. Where the two walks meet, the texts are split and each half is diffed on its own.
Diffs DiffMatchPatch::Bisect(const std::u32string& text1, const std::u32string& text2,
                             int64_t deadline) {
  const int64_t length1 = static_cast<int64_t>(text1.size());
  const int64_t length2 = static_cast<int64_t>(text2.size());
  // Half of the largest possible number of edits, rounded up: beyond that the two walks would have
  // met.
  const int64_t maxD = (length1 + length2 + 1) / 2;
  // Diagonals run from -maxD to maxD, so this shift makes them valid indexes. The two spare
  // entries allow the reads at k + 1, and -1 marks a diagonal not reached yet.
  const int64_t vOffset = maxD;
  const int64_t vLength = 2 * maxD;
  std::vector<int64_t> v1(static_cast<size_t>(vLength + 2), -1);
  // A seed for the first step: at d = 0 the walk on diagonal 0 reads the entry to its right and so
  // begins at x = 0.
  v1[static_cast<size_t>(vOffset + 1)] = 0;
  std::vector<int64_t> v2 = v1;
  const int64_t delta = length1 - length2;
  // The number of edits in a full path is odd exactly when delta is. With an odd delta the walks
  // first meet during a forward step, otherwise during a backward one, so only that loop has to
  // test for it.
  const bool front = delta % 2 != 0;
  // Diagonals that have left the grid are skipped in later rounds, from either side and by two,
  // because k moves in steps of two.
  int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (int64_t d = 0; d < maxD; ++d) {
    // Out of time, the search stops, and the whole piece is reported as deleted and inserted
    // below: a correct diff, though not a short one.
    if (IsPast(deadline)) break;
    for (int64_t k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
      int64_t k1Offset = vOffset + k1;
      int64_t x1;
      // Takes the neighbour that got further: from k + 1 by an insertion, leaving x as it is, or
      // from k - 1 by a deletion, moving x on by one. At the outermost diagonals just one
      // neighbour exists.
      if (k1 == -d || (k1 != d && v1[k1Offset - 1] < v1[k1Offset + 1])) {
        x1 = v1[k1Offset + 1];
      } else {
        x1 = v1[k1Offset - 1] + 1;
      }
      int64_t y1 = x1 - k1;
      while (x1 < length1 && y1 < length2 && text1[x1] == text2[y1]) {
        ++x1;
        ++y1;
      }
      v1[k1Offset] = x1;
      if (x1 > length1) {
        k1end += 2;
      } else if (y1 > length2) {
        k1start += 2;
      } else if (front) {
        // The same diagonal as seen from the end. Both coordinates are counted backwards there, so
        // k2 = delta - k1: with lengths 5 and 4, forward diagonal 0 is backward diagonal 1.
        int64_t k2Offset = vOffset + delta - k1;
        if (k2Offset >= 0 && k2Offset < vLength && v2[k2Offset] != -1) {
          // v2 counts from the end of text1; this mirrors it so that the two positions can be
          // compared.
          int64_t x2 = length1 - v2[k2Offset];
          if (x1 >= x2) return BisectSplit(text1, text2, x1, y1, deadline);
        }
      }
    }
    for (int64_t k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
      int64_t k2Offset = vOffset + k2;
      int64_t x2;
      if (k2 == -d || (k2 != d && v2[k2Offset - 1] < v2[k2Offset + 1])) {
        x2 = v2[k2Offset + 1];
      } else {
        x2 = v2[k2Offset - 1] + 1;
      }
      int64_t y2 = x2 - k2;
      // The same walk as above on the reversed texts, so characters are compared from their ends.
      while (x2 < length1 && y2 < length2 && text1[length1 - x2 - 1] == text2[length2 - y2 - 1]) {
        ++x2;
        ++y2;
      }
      v2[k2Offset] = x2;
      if (x2 > length1) {
        k2end += 2;
      } else if (y2 > length2) {
        k2start += 2;
      } else if (!front) {
        int64_t k1Offset = vOffset + delta - k2;
        if (k1Offset >= 0 && k1Offset < vLength && v1[k1Offset] != -1) {
          int64_t x1 = v1[k1Offset];
          // k1Offset - vOffset is the forward diagonal, so this is y = x - k. The split uses the
          // forward walk's point here too.
          int64_t y1 = vOffset + x1 - k1Offset;
          x2 = length1 - x2;
          if (x1 >= x2) return BisectSplit(text1, text2, x1, y1, deadline);
        }
      }
    }
  }
  // Reached when time ran out or the texts have no character in common.
  return {{kDelete, text1}, {kInsert, text2}};
}

// Diffs what lies before the meeting point and what lies after it. Both go through Main, which
// trims the equal characters next to the cut.
Diffs DiffMatchPatch::BisectSplit(const std::u32string& text1, const std::u32string& text2,
                                  size_t x, size_t y, int64_t deadline) {
  Diffs diffs = Main(text1.substr(0, x), text2.substr(0, y), false, deadline);
  Diffs diffsB = Main(text1.substr(x), text2.substr(y), false, deadline);
  diffs.insert(diffs.end(), diffsB.begin(), diffsB.end());
  return diffs;
}

// Seeks a common substring at least half as long as the longer text, and returns it with the four
// parts around it. A hit saves Bisect much work, but the diff built on it need not be the
// shortest.
bool DiffMatchPatch::HalfMatch(const std::u32string& text1, const std::u32string& text2,
                               std::vector<std::u32string>& out) {
  // Without a time limit the shortest diff is wanted, so this shortcut isn't taken.
  if (diffTimeout <= 0) return false;
  const bool firstLonger = text1.size() > text2.size();
  const std::u32string& longText = firstLonger ? text1 : text2;
  const std::u32string& shortText = firstLonger ? text2 : text1;
  // A quarter of fewer than 4 characters would be an empty seed, and a text shorter than half of
  // the other can't contain half of it.
  if (longText.size() < 4 || shortText.size() * 2 < longText.size()) return false;

  // Does a substring of shortText, seeded by the quarter of longText at i,
  // cover at least half of longText?
  auto halfMatchAt = [&](size_t i, std::vector<std::u32string>& result) {
    std::u32string seed = longText.substr(i, longText.size() / 4);
    std::u32string bestCommon;
    std::u32string bestLongA, bestLongB, bestShortA, bestShortB;
    size_t j = shortText.find(seed);
    while (j != std::u32string::npos) {
      // Grows the match to both sides: the prefix begins at the seed and includes it, the suffix
      // ends just before it. The longest result over the places where the seed occurs is kept, the
      // first one in a tie.
      size_t prefixLength = CommonPrefix(longText.substr(i), shortText.substr(j));
      size_t suffixLength = CommonSuffix(longText.substr(0, i), shortText.substr(0, j));
      if (bestCommon.size() < suffixLength + prefixLength) {
        bestCommon = shortText.substr(j - suffixLength, suffixLength) + shortText.substr(j, prefixLength);
        bestLongA = longText.substr(0, i - suffixLength);
        bestLongB = longText.substr(i + prefixLength);
        bestShortA = shortText.substr(0, j - suffixLength);
        bestShortB = shortText.substr(j + prefixLength);
      }
      // Moving on by a single character also finds occurrences that overlap.
      j = shortText.find(seed, j + 1);
    }
    if (bestCommon.size() * 2 >= longText.size()) {
      result = {bestLongA, bestLongB, bestShortA, bestShortB, bestCommon};
      return true;
    }
    return false;
  };
  std::vector<std::u32string> hm1, hm2;
  // A substring covering half of the longer text must contain its second or its third quarter
  // whole, so two seeds are enough. With 8 characters they are those at 2 to 3 and at 4 to 5.
  bool has1 = halfMatchAt((longText.size() + 3) / 4, hm1);
  bool has2 = halfMatchAt((longText.size() + 1) / 2, hm2);
  if (!has1 && !has2) return false;
  std::vector<std::u32string>& hm = !has2 ? hm1 : !has1 ? hm2 : (hm1[4].size() > hm2[4].size() ? hm1 : hm2);
  if (firstLonger) {
    out = hm;
  } else {
    // The parts come as long text, then short text; the caller expects text1 first.
    out = {hm[2], hm[3], hm[0], hm[1], hm[4]};
  }
  return true;
}

// Makes a diff easier to read by giving up equalities that are no longer than the edits on both of
// their sides. Delete "a", keep "b", delete "c" becomes delete "abc", insert "b". Afterwards the
// edits are shifted to natural boundaries, and overlaps between deleted and inserted text are
// brought out.
void DiffMatchPatch::DiffCleanupSemantic(Diffs& diffs) {
  bool changes = false;
  // Indexes of the equalities seen so far, used as a stack to step back after a change.
  std::vector<int64_t> equalities;
  std::u32string lastEquality;
  bool hasLastEquality = false;
  int64_t pointer = 0;
  // Characters inserted and deleted before the last equality (1) and since it (2).
  size_t insertions1 = 0, deletions1 = 0, insertions2 = 0, deletions2 = 0;
  while (pointer < static_cast<int64_t>(diffs.size())) {
    if (diffs[pointer].op == kEqual) {
      equalities.push_back(pointer);
      insertions1 = insertions2;
      deletions1 = deletions2;
      insertions2 = deletions2 = 0;
      lastEquality = diffs[pointer].text;
      hasLastEquality = true;
    } else {
      if (diffs[pointer].op == kInsert) {
        insertions2 += diffs[pointer].text.size();
      } else {
        deletions2 += diffs[pointer].text.size();
      }
      // The larger of insertions and deletions counts on each side, since a replacement of equal
      // length is a single change to a reader.
      if (hasLastEquality && !lastEquality.empty() &&
          lastEquality.size() <= std::max(insertions1, deletions1) &&
          lastEquality.size() <= std::max(insertions2, deletions2)) {
        int64_t at = equalities.back();
        // The equality becomes a deletion and an insertion of the same text, which leaves both
        // texts unchanged.
        diffs.insert(diffs.begin() + at, Diff{kDelete, lastEquality});
        diffs[at + 1].op = kInsert;
        equalities.pop_back();
        // The edits have grown, so the equality before this one may now be small enough to go. It
        // is taken off the stack as well, and the scan restarts early enough to meet it again.
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : equalities.back();
        insertions1 = deletions1 = insertions2 = deletions2 = 0;
        hasLastEquality = false;
        lastEquality.clear();
        changes = true;
      }
    }
    ++pointer;
  }
  // Merging comes first, because the shift that follows handles just single edits standing between
  // two equalities.
  if (changes) DiffCleanupMerge(diffs);
  DiffCleanupSemanticLossless(diffs);

  // Overlaps between a deletion and a following insertion become equalities
  // when they cover at least half of either.
  pointer = 1;
  while (pointer < static_cast<int64_t>(diffs.size())) {
    if (diffs[pointer - 1].op == kDelete && diffs[pointer].op == kInsert) {
      std::u32string deletion = diffs[pointer - 1].text;
      std::u32string insertion = diffs[pointer].text;
      size_t overlap1 = CommonOverlap(deletion, insertion);
      size_t overlap2 = CommonOverlap(insertion, deletion);
      if (overlap1 >= overlap2) {
        if (overlap1 * 2 >= deletion.size() || overlap1 * 2 >= insertion.size()) {
          // Delete "abcxxx", insert "xxxdef" share "xxx", 3 of 6 characters, and become delete
          // "abc", keep "xxx", insert "def".
          diffs.insert(diffs.begin() + pointer, Diff{kEqual, insertion.substr(0, overlap1)});
          diffs[pointer - 1] = Diff{kDelete, deletion.substr(0, deletion.size() - overlap1)};
          diffs[pointer + 1] = Diff{kInsert, insertion.substr(overlap1)};
          ++pointer;
        }
      } else {
        if (overlap2 * 2 >= deletion.size() || overlap2 * 2 >= insertion.size()) {
          // The overlap lies the other way round, so the insertion has to come first: delete
          // "xxxabc", insert "defxxx" becomes insert "def", keep "xxx", delete "abc".
          diffs.insert(diffs.begin() + pointer, Diff{kEqual, deletion.substr(0, overlap2)});
          diffs[pointer - 1] = Diff{kInsert, insertion.substr(0, insertion.size() - overlap2)};
          diffs[pointer + 1] = Diff{kDelete, deletion.substr(overlap2)};
          ++pointer;
        }
      }
      // Together with the increment below this steps over the pair just handled.
      ++pointer;
    }
    ++pointer;
  }
}

// Slides an edit between two equalities sideways to where its boundaries score best, without
// changing either text. "The c", insert "at c", "ame." becomes "The ", insert "cat ", "came.": the
// edit first goes as far left as possible, then right one character at a time.
void DiffMatchPatch::DiffCleanupSemanticLossless(Diffs& diffs) {
  int64_t pointer = 1;
  while (pointer < static_cast<int64_t>(diffs.size()) - 1) {
    if (diffs[pointer - 1].op == kEqual && diffs[pointer + 1].op == kEqual) {
      std::u32string equality1 = diffs[pointer - 1].text;
      std::u32string edit = diffs[pointer].text;
      std::u32string equality2 = diffs[pointer + 1].text;
      size_t commonOffset = CommonSuffix(equality1, edit);
      if (commonOffset) {
        std::u32string common = Tail(edit, commonOffset);
        equality1.resize(equality1.size() - commonOffset);
        // The characters shared with the end of the left equality go round to the front of the
        // edit and on to the right equality, so both texts still read the same.
        edit = common + edit.substr(0, edit.size() - commonOffset);
        equality2 = common + equality2;
      }
      std::u32string bestEquality1 = equality1;
      std::u32string bestEdit = edit;
      std::u32string bestEquality2 = equality2;
      int bestScore = SemanticScore(equality1, edit) + SemanticScore(edit, equality2);
      // A step to the right is possible as long as the edit starts with the character that follows
      // it.
      while (!edit.empty() && !equality2.empty() && edit[0] == equality2[0]) {
        equality1 += edit[0];
        edit = edit.substr(1) + equality2[0];
        equality2 = equality2.substr(1);
        int score = SemanticScore(equality1, edit) + SemanticScore(edit, equality2);
        // With >= a later position wins a tie, so the edit ends up as far right as its best score
        // allows.
        if (score >= bestScore) {
          bestScore = score;
          bestEquality1 = equality1;
          bestEdit = edit;
          bestEquality2 = equality2;
        }
      }
      if (diffs[pointer - 1].text != bestEquality1) {
        if (!bestEquality1.empty()) {
          diffs[pointer - 1].text = bestEquality1;
        } else {
          // An equality that has become empty is removed, and pointer steps back to stay on the
          // edit.
          diffs.erase(diffs.begin() + pointer - 1);
          --pointer;
        }
        diffs[pointer].text = bestEdit;
        if (!bestEquality2.empty()) {
          diffs[pointer + 1].text = bestEquality2;
        } else {
          diffs.erase(diffs.begin() + pointer + 1);
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

// Gives up short equalities that cost more as separate edits than they save. One shorter than
// diffEditCost goes if it has an insertion and a deletion on both sides; one shorter than half of
// it goes with three of these four. At a cost of 4, "xyz" needs all four, while "x" goes with
// three.
void DiffMatchPatch::DiffCleanupEfficiency(Diffs& diffs) {
  bool changes = false;
  std::vector<int64_t> equalities;
  std::u32string lastEquality;
  bool hasLastEquality = false;
  int64_t pointer = 0;
  bool preIns = false, preDel = false, postIns = false, postDel = false;
  while (pointer < static_cast<int64_t>(diffs.size())) {
    if (diffs[pointer].op == kEqual) {
      // An equality with no edit directly before it isn't a candidate.
      if (static_cast<int64_t>(diffs[pointer].text.size()) < diffEditCost && (postIns || postDel)) {
        equalities.push_back(pointer);
        preIns = postIns;
        preDel = postDel;
        lastEquality = diffs[pointer].text;
        hasLastEquality = true;
      } else {
        // An equality that stays for good separates what is before it from what comes after, so
        // there is no need to step back past it.
        equalities.clear();
        hasLastEquality = false;
        lastEquality.clear();
      }
      postIns = postDel = false;
    } else {
      if (diffs[pointer].op == kDelete) {
        postDel = true;
      } else {
        postIns = true;
      }
      int flags = int(preIns) + int(preDel) + int(postIns) + int(postDel);
      if (hasLastEquality && !lastEquality.empty() &&
          ((preIns && preDel && postIns && postDel) ||
           (static_cast<double>(lastEquality.size()) < diffEditCost / 2.0 && flags == 3))) {
        int64_t at = equalities.back();
        diffs.insert(diffs.begin() + at, Diff{kDelete, lastEquality});
        diffs[at + 1].op = kInsert;
        equalities.pop_back();
        hasLastEquality = false;
        lastEquality.clear();
        // With both kinds already before the equality, earlier decisions can't change, so the scan
        // goes on. The new deletion and insertion count as edits before the next equality.
        // Otherwise the scan steps back and looks at the previous candidate again.
        if (preIns && preDel) {
          postIns = postDel = true;
          equalities.clear();
        } else {
          if (!equalities.empty()) equalities.pop_back();
          pointer = equalities.empty() ? -1 : equalities.back();
          postIns = postDel = false;
        }
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) DiffCleanupMerge(diffs);
}

// Normalises a list: neighbours of one kind are joined, a deletion is put before an insertion, and
// what the two share at either end moves into the equalities around them. Delete "a", insert
// "abc", delete "dc" becomes keep "a", delete "d", insert "b", keep "c".
void DiffMatchPatch::DiffCleanupMerge(Diffs& diffs) {
  // A closing equality, so that edits at the end are flushed too and a common suffix has somewhere
  // to go.
  diffs.push_back(Diff{kEqual, std::u32string()});
  int64_t pointer = 0;
  int64_t countDelete = 0, countInsert = 0;
  std::u32string textDelete, textInsert;
  while (pointer < static_cast<int64_t>(diffs.size())) {
    if (diffs[pointer].op == kInsert) {
      ++countInsert;
      textInsert += diffs[pointer].text;
      ++pointer;
    } else if (diffs[pointer].op == kDelete) {
      ++countDelete;
      textDelete += diffs[pointer].text;
      ++pointer;
    } else {
      if (countDelete + countInsert > 1) {
        if (countDelete != 0 && countInsert != 0) {
          size_t common = CommonPrefix(textInsert, textDelete);
          if (common != 0) {
            // The entry just before the run of edits; it is negative when the run opens the list,
            // and a new equality is then put at the front.
            int64_t x = pointer - countDelete - countInsert - 1;
            if (x >= 0 && diffs[x].op == kEqual) {
              diffs[x].text += textInsert.substr(0, common);
            } else {
              diffs.insert(diffs.begin(), Diff{kEqual, textInsert.substr(0, common)});
              ++pointer;
            }
            textInsert = textInsert.substr(common);
            textDelete = textDelete.substr(common);
          }
          common = CommonSuffix(textInsert, textDelete);
          if (common != 0) {
            diffs[pointer].text = Tail(textInsert, common) + diffs[pointer].text;
            textInsert.resize(textInsert.size() - common);
            textDelete.resize(textDelete.size() - common);
          }
        }
        Diffs newOps;
        if (!textDelete.empty()) newOps.push_back(Diff{kDelete, textDelete});
        if (!textInsert.empty()) newOps.push_back(Diff{kInsert, textInsert});
        pointer -= countDelete + countInsert;
        diffs.erase(diffs.begin() + pointer, diffs.begin() + pointer + countDelete + countInsert);
        diffs.insert(diffs.begin() + pointer, newOps.begin(), newOps.end());
        // Past the new edits and the equality behind them.
        pointer += static_cast<int64_t>(newOps.size()) + 1;
      } else if (pointer != 0 && diffs[pointer - 1].op == kEqual) {
        diffs[pointer - 1].text += diffs[pointer].text;
        diffs.erase(diffs.begin() + pointer);
      } else {
        ++pointer;
      }
      countInsert = countDelete = 0;
      textDelete.clear();
      textInsert.clear();
    }
  }
  // The closing equality is dropped unless a common suffix has gone into it.
  if (!diffs.empty() && diffs.back().text.empty()) diffs.pop_back();

  // Single edits surrounded by equalities are shifted sideways where that
  // removes an equality: A<ins>BA</ins>C -> <ins>AB</ins>AC.
  bool changes = false;
  pointer = 1;
  while (pointer < static_cast<int64_t>(diffs.size()) - 1) {
    if (diffs[pointer - 1].op == kEqual && diffs[pointer + 1].op == kEqual) {
      const std::u32string previous = diffs[pointer - 1].text;
      const std::u32string next = diffs[pointer + 1].text;
      // An edit ending with the equality before it can move left over it. An empty equality also
      // matches and is simply removed.
      if (EndsWith(diffs[pointer].text, previous)) {
        if (!previous.empty()) {
          diffs[pointer].text = previous + diffs[pointer].text.substr(0, diffs[pointer].text.size() - previous.size());
          diffs[pointer + 1].text = previous + diffs[pointer + 1].text;
        }
        diffs.erase(diffs.begin() + pointer - 1);
        changes = true;
      } else if (StartsWith(diffs[pointer].text, next)) {
        // The mirror case: keep "x", insert "ca", keep "c" becomes keep "xc", insert "ac".
        diffs[pointer - 1].text += next;
        diffs[pointer].text = diffs[pointer].text.substr(next.size()) + next;
        diffs.erase(diffs.begin() + pointer + 1);
        changes = true;
      }
    }
    ++pointer;
  }
  // Removing an equality can bring edits together, which then need merging themselves.
  if (changes) DiffCleanupMerge(diffs);
}

// The source text of a diff: the equal and deleted parts in order. DiffText2 does the same for the
// result with the equal and inserted parts.
std::u32string DiffMatchPatch::DiffText1(const Diffs& diffs) {
  std::u32string text;
  for (const Diff& d : diffs)
    if (d.op != kInsert) text += d.text;
  return text;
}

std::u32string DiffMatchPatch::DiffText2(const Diffs& diffs) {
  std::u32string text;
  for (const Diff& d : diffs)
    if (d.op != kDelete) text += d.text;
  return text;
}

int64_t DiffMatchPatch::DiffLevenshtein(const Diffs& diffs) {
  int64_t levenshtein = 0, insertions = 0, deletions = 0;
  for (const Diff& d : diffs) {
    if (d.op == kInsert) {
      insertions += static_cast<int64_t>(d.text.size());
    } else if (d.op == kDelete) {
      deletions += static_cast<int64_t>(d.text.size());
    } else {
      // Within a run of edits a deletion and an insertion pair up as substitutions, so the longer
      // one counts: delete "abc", insert "1234" costs 4.
      levenshtein += std::max(insertions, deletions);
      insertions = deletions = 0;
    }
  }
  return levenshtein + std::max(insertions, deletions);
}

// Maps a position in the source text to the matching one in the result. For delete "a", insert
// "1234", keep "xyz", position 2 becomes 5: one source and four result characters lie before the
// equality, and the position is one into it.
int64_t DiffMatchPatch::DiffXIndex(const Diffs& diffs, int64_t loc) {
  int64_t chars1 = 0, chars2 = 0, lastChars1 = 0, lastChars2 = 0;
  size_t x = 0;
  for (; x < diffs.size(); ++x) {
    if (diffs[x].op != kInsert) chars1 += static_cast<int64_t>(diffs[x].text.size());
    if (diffs[x].op != kDelete) chars2 += static_cast<int64_t>(diffs[x].text.size());
    if (chars1 > loc) break;
    lastChars1 = chars1;
    lastChars2 = chars2;
  }
  // A position inside deleted text has no counterpart, so it maps to the place where that text
  // was.
  if (x != diffs.size() && diffs[x].op == kDelete) return lastChars2;
  // A position past the end of the diff is carried on by the same distance.
  return lastChars2 + (loc - lastChars1);
}

// ---- Match ----

int64_t DiffMatchPatch::MatchMain(const std::u32string& text, const std::u32string& pattern,
                                  int64_t loc) {
  const int64_t n = static_cast<int64_t>(text.size());
  loc = std::max<int64_t>(0, std::min(loc, n));
  if (text == pattern) return 0;
  if (text.empty()) return -1;
  if (pattern.empty()) return loc;
  if (loc + static_cast<int64_t>(pattern.size()) <= n && text.compare(loc, pattern.size(), pattern) == 0)
    return loc;
  return MatchBitap(text, pattern, loc);
}

int64_t DiffMatchPatch::MatchBitap(const std::u32string& text, const std::u32string& pattern,
                                   int64_t loc) {
  // Masks are 64 bits wide: patterns are at most matchMaxBits (32) long, and
  // a pass adds at most one bit to the previous pass's masks.
  if (pattern.size() > 32) return -1;
  // The places of each character in the pattern as bits, the first character highest: for "abca",
  // a is 1001, b is 0100 and c is 0010.
  std::unordered_map<char32_t, uint64_t> alphabet;
  for (size_t i = 0; i < pattern.size(); ++i)
    alphabet[pattern[i]] |= uint64_t{1} << (pattern.size() - i - 1);

  const int64_t patternLength = static_cast<int64_t>(pattern.size());
  const int64_t textLength = static_cast<int64_t>(text.size());
  // Lower is better and 0 is perfect: the share of wrong characters plus the distance from loc
  // relative to matchDistance. One error in 10 characters at 50 places away, with a matchDistance
  // of 1000, scores 0.1 + 0.05 = 0.15. With matchDistance 0, a place other than loc scores 1.
  auto score = [&](int64_t errors, int64_t x) {
    double accuracy = static_cast<double>(errors) / static_cast<double>(patternLength);
    int64_t proximity = std::llabs(loc - x);
    if (!matchDistance) return proximity ? 1.0 : accuracy;
    return accuracy + static_cast<double>(proximity) / static_cast<double>(matchDistance);
  };

  double threshold = matchThreshold;
  size_t found = text.find(pattern, static_cast<size_t>(loc));
  // An exact occurrence lowers the bar before the scan starts, which narrows the range to be
  // searched.
  if (found != std::u32string::npos) {
    threshold = std::min(score(0, static_cast<int64_t>(found)), threshold);
    // The last occurrence starting at or after loc + the pattern's length.
    size_t from = static_cast<size_t>(loc + patternLength);
    size_t last = std::u32string::npos;
    if (from <= text.size()) {
      last = text.rfind(pattern);
      if (last != std::u32string::npos && last < from) last = std::u32string::npos;
    }
    if (last != std::u32string::npos) threshold = std::min(score(0, static_cast<int64_t>(last)), threshold);
  }

  // The bit of the pattern's first character. The scan goes from right to left, so this bit being
  // set at j means that a match begins at text position j - 1.
  const uint64_t matchMask = uint64_t{1} << (patternLength - 1);
  int64_t bestLoc = -1;
  int64_t binMax = patternLength + textLength;
  std::vector<uint64_t> lastRd;
  // One pass per number of errors d. The binary search finds how far from loc a match with d
  // errors could still reach the threshold.
  for (int64_t d = 0; d < patternLength; ++d) {
    int64_t binMin = 0;
    int64_t binMid = binMax;
    while (binMin < binMid) {
      if (score(d, loc + binMid) <= threshold) {
        binMin = binMid;
      } else {
        binMax = binMid;
      }
      binMid = (binMax - binMin) / 2 + binMin;
    }
    // More errors leave less room for distance, so the next pass needn't look further out than
    // this one.
    binMax = binMid;
    int64_t start = std::max<int64_t>(1, loc - binMid + 1);
    int64_t finish = std::min(loc + binMid, textLength) + patternLength;
    std::vector<uint64_t> rd(static_cast<size_t>(finish + 2), 0);
    // The d lowest bits are set in advance: with d errors, the last d characters of the pattern
    // may be missing.
    rd[finish + 1] = (uint64_t{1} << d) - 1;
    for (int64_t j = finish; j >= start; --j) {
      uint64_t charMatch = 0;
      if (j - 1 < textLength) {
        auto it = alphabet.find(text[j - 1]);
        if (it != alphabet.end()) charMatch = it->second;
      }
      if (d == 0) {
        rd[j] = ((rd[j + 1] << 1) | 1) & charMatch;
      } else {
        // Places outside the previous pass's array count as having no match.
        uint64_t last1 = static_cast<size_t>(j + 1) < lastRd.size() ? lastRd[j + 1] : 0;
        uint64_t last0 = static_cast<size_t>(j) < lastRd.size() ? lastRd[j] : 0;
        // Either the character fits, or an error is spent on the previous pass's state: a replaced
        // character or one missing from the text moves on by a bit, an extra character in the text
        // does not.
        rd[j] = (((rd[j + 1] << 1) | 1) & charMatch) | (((last1 | last0) << 1) | 1) | last1;
      }
      if (rd[j] & matchMask) {
        double s = score(d, j - 1);
        if (s <= threshold) {
          threshold = s;
          bestLoc = j - 1;
          if (bestLoc > loc) {
            // A match right of loc may still be beaten by a closer one on the left, but not by one
            // further away than itself: with loc 100 and a match at 104, the scan goes down to 96.
            start = std::max<int64_t>(1, 2 * loc - bestLoc);
          } else {
            // At or left of loc, going further left only increases the distance.
            break;
          }
        }
      }
    }
    // If one more error is too much even exactly at loc, further passes can't find anything
    // better.
    if (score(d + 1, loc) > threshold) break;
    lastRd = std::move(rd);
  }
  return bestLoc;
}

// ---- Patch ----

std::string DiffMatchPatch::Patch::ToText() const {
  // Positions are written counting from 1, except for an empty range, which names the position
  // before it: start 20 gives "21,18" for length 18 and "20,0" for length 0. ReadRange undoes
  // this.
  auto coords = [](int64_t start, int64_t length) {
    if (length == 0) return std::to_string(start) + ",0";
    if (length == 1) return std::to_string(start + 1);
    return std::to_string(start + 1) + "," + std::to_string(length);
  };
  std::string text = "@@ -" + coords(start1, length1) + " +" + coords(start2, length2) + " @@\n";
  for (const Diff& d : diffs) {
    text += d.op == kInsert ? '+' : d.op == kDelete ? '-' : ' ';
    text += Quote(d.text);
    text += '\n';
  }
  return text;
}

// Surrounds a patch with text from before and after it, so that it can be found again. text must
// be the text with the earlier patches applied: that is why start2 is the position used, along
// with length1, the length before this patch.
void DiffMatchPatch::PatchAddContext(Patch& patch, const std::u32string& text) {
  if (text.empty()) return;
  std::u32string pattern = Sub(text, patch.start2, patch.start2 + patch.length1);
  int64_t padding = 0;
  // Grows the context while the pattern is not unique in the text.
  auto repeated = [&text](const std::u32string& p) {
    size_t first = text.find(p);
    return first != std::u32string::npos && text.find(p, first + 1) != std::u32string::npos;
  };
  while (repeated(pattern) &&
         (matchMaxBits == 0 ||
          static_cast<int64_t>(pattern.size()) < matchMaxBits - patchMargin - patchMargin)) {
    padding += patchMargin;
    pattern = Sub(text, std::max<int64_t>(0, patch.start2 - padding), patch.start2 + patch.length1 + padding);
  }
  // One more margin beyond what made the pattern unique.
  padding += patchMargin;
  std::u32string prefix = Sub(text, std::max<int64_t>(0, patch.start2 - padding), patch.start2);
  if (!prefix.empty()) patch.diffs.insert(patch.diffs.begin(), Diff{kEqual, prefix});
  std::u32string suffix =
      Sub(text, patch.start2 + patch.length1, patch.start2 + patch.length1 + padding);
  if (!suffix.empty()) patch.diffs.push_back(Diff{kEqual, suffix});
  const int64_t prefixLength = static_cast<int64_t>(prefix.size());
  const int64_t suffixLength = static_cast<int64_t>(suffix.size());
  // Moves back by the prefix really taken, which is shorter near the start of the text.
  patch.start1 -= prefixLength;
  patch.start2 -= prefixLength;
  patch.length1 += prefixLength + suffixLength;
  patch.length2 += prefixLength + suffixLength;
}

Patches DiffMatchPatch::PatchMake(const std::u32string& text1, const std::u32string& text2) {
  Diffs diffs = DiffMain(text1, text2, true);
  // Two diffs or fewer leave no equality between edits to tidy up.
  if (diffs.size() > 2) {
    DiffCleanupSemantic(diffs);
    DiffCleanupEfficiency(diffs);
  }
  Patches patches;
  if (diffs.empty()) return patches;
  Patch patch;
  int64_t count1 = 0, count2 = 0;
  // prepatch is the text as it stood when the current patch began, and postpatch has the edits so
  // far applied. The first supplies the context for PatchAddContext.
  std::u32string prepatch = text1;
  std::u32string postpatch = text1;
  for (size_t x = 0; x < diffs.size(); ++x) {
    const Diff& d = diffs[x];
    const int64_t length = static_cast<int64_t>(d.text.size());
    // The first edit of a patch fixes its start; equalities before it come in later as context.
    if (patch.diffs.empty() && d.op != kEqual) {
      patch.start1 = count1;
      patch.start2 = count2;
    }
    if (d.op == kInsert) {
      patch.diffs.push_back(d);
      patch.length2 += length;
      postpatch.insert(static_cast<size_t>(count2), d.text);
    } else if (d.op == kDelete) {
      patch.length1 += length;
      patch.diffs.push_back(d);
      postpatch.erase(static_cast<size_t>(count2), d.text.size());
    } else if (length <= 2 * patchMargin && !patch.diffs.empty() && x + 1 != diffs.size()) {
      patch.diffs.push_back(d);
      patch.length1 += length;
      patch.length2 += length;
    }
    // An equality this long leaves room for a margin on both sides, so the patch ends here.
    if (d.op == kEqual && length >= 2 * patchMargin && !patch.diffs.empty()) {
      PatchAddContext(patch, prepatch);
      patches.push_back(std::move(patch));
      patch = Patch();
      // The next patch is meant for a text that already contains this one, so its context and both
      // of its positions are counted in the new text.
      prepatch = postpatch;
      count1 = count2;
    }
    if (d.op != kInsert) count1 += length;
    if (d.op != kDelete) count2 += length;
  }
  if (!patch.diffs.empty()) {
    PatchAddContext(patch, prepatch);
    patches.push_back(std::move(patch));
  }
  return patches;
}

std::string DiffMatchPatch::PatchToText(const Patches& patches) {
  std::string text;
  for (const Patch& p : patches) text += p.ToText();
  return text;
}

// Reads the form PatchToText writes. An empty text is a valid list of no patches. out is assigned
// after the last line has been accepted, so it keeps its old value when the answer is false.
bool DiffMatchPatch::PatchFromText(const std::string& text, Patches& out) {
  Patches patches;
  if (text.empty()) {
    out.clear();
    return true;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& header = lines[i];
    // "@@ -a[,b] +c[,d] @@"
    if (header.compare(0, 4, "@@ -") != 0) return false;
    Patch patch;
    size_t pos = 4;
    if (!ReadRange(header, pos, patch.start1, patch.length1)) return false;
    if (header.compare(pos, 2, " +") != 0) return false;
    pos += 2;
    if (!ReadRange(header, pos, patch.start2, patch.length2)) return false;
    if (header.compare(pos, std::string::npos, " @@") != 0) return false;
    ++i;
    while (i < lines.size()) {
      const std::string& line = lines[i];
      // Blank lines within a patch are skipped, among them the one left behind by the final line
      // feed.
      if (line.empty()) {
        ++i;
        continue;
      }
      char sign = line[0];
      // The header of the next patch; the outer loop parses it.
      if (sign == '@') break;
      Operation op;
      if (sign == '+') {
        op = kInsert;
      } else if (sign == '-') {
        op = kDelete;
      } else if (sign == ' ') {
        op = kEqual;
      } else {
        return false;
      }
      std::u32string decoded;
      if (!Unquote(line.substr(1), decoded)) return false;
      patch.diffs.push_back(Diff{op, std::move(decoded)});
      ++i;
    }
    patches.push_back(std::move(patch));
  }
  out = std::move(patches);
  return true;
}

// Gives the first and last patch a full margin of context even at the edges of the text. The
// filler is the characters U+0001 up to patchMargin, and the caller must put the returned string
// at both ends of the text, as the shifted starts assume. patches must not be empty.
std::u32string DiffMatchPatch::PatchAddPadding(Patches& patches) {
  const int64_t paddingLength = patchMargin;
  std::u32string nullPadding;
  for (int64_t x = 1; x <= paddingLength; ++x) nullPadding.push_back(static_cast<char32_t>(x));
  for (Patch& p : patches) {
    p.start1 += paddingLength;
    p.start2 += paddingLength;
  }
  Patch& first = patches.front();
  if (first.diffs.empty() || first.diffs.front().op != kEqual) {
    first.diffs.insert(first.diffs.begin(), Diff{kEqual, nullPadding});
    first.start1 -= paddingLength;
    first.start2 -= paddingLength;
    first.length1 += paddingLength;
    first.length2 += paddingLength;
  } else if (paddingLength > static_cast<int64_t>(first.diffs.front().text.size())) {
    Diff& d = first.diffs.front();
    int64_t extra = paddingLength - static_cast<int64_t>(d.text.size());
    // Just the missing part is added, taken from the filler's end, which touches the text. With a
    // margin of 4 and a context of "ab", the filler's last two characters go in front and the
    // start moves back by 2.
    d.text = nullPadding.substr(d.text.size()) + d.text;
    first.start1 -= extra;
    first.start2 -= extra;
    first.length1 += extra;
    first.length2 += extra;
  }
  Patch& last = patches.back();
  if (last.diffs.empty() || last.diffs.back().op != kEqual) {
    last.diffs.push_back(Diff{kEqual, nullPadding});
    last.length1 += paddingLength;
    last.length2 += paddingLength;
  } else if (paddingLength > static_cast<int64_t>(last.diffs.back().text.size())) {
    Diff& d = last.diffs.back();
    int64_t extra = paddingLength - static_cast<int64_t>(d.text.size());
    // At the end of the text the filler's beginning is what touches it, so the missing part is
    // taken from there.
    d.text += nullPadding.substr(0, static_cast<size_t>(extra));
    last.length1 += extra;
    last.length2 += extra;
  }
  return nullPadding;
}

// Cuts patches whose source side is longer than matchMaxBits into pieces the fuzzy search can
// handle. The pieces are applied one after the other, so each one begins with the end of the
// previous piece's result as context. matchMaxBits 0 means no limit.
void DiffMatchPatch::PatchSplitMax(Patches& patches) {
  const int64_t patchSize = matchMaxBits;
  if (patchSize == 0) return;
  for (size_t x = 0; x < patches.size(); ++x) {
    if (patches[x].length1 <= patchSize) continue;
    Patch big = std::move(patches[x]);
    patches.erase(patches.begin() + static_cast<int64_t>(x));
    int64_t start1 = big.start1;
    int64_t start2 = big.start2;
    std::u32string precontext;
    size_t insertAt = x;
    size_t front = 0;  // index of big's first diff not yet taken
    while (front < big.diffs.size()) {
      Patch patch;
      bool empty = true;
      const int64_t preLength = static_cast<int64_t>(precontext.size());
      patch.start1 = start1 - preLength;
      patch.start2 = start2 - preLength;
      if (!precontext.empty()) {
        patch.length1 = patch.length2 = preLength;
        patch.diffs.push_back(Diff{kEqual, precontext});
      }
      // Stops short by one margin, which is kept for the context after the piece.
      while (front < big.diffs.size() && patch.length1 < patchSize - patchMargin) {
        Diff& d = big.diffs[front];
        const int64_t length = static_cast<int64_t>(d.text.size());
        // Insertions go in whole, however long: they add nothing to the source side that has to be
        // found.
        if (d.op == kInsert) {
          patch.length2 += length;
          start2 += length;
          patch.diffs.push_back(std::move(d));
          ++front;
          // empty turns false once the piece holds an edit, not just context.
          empty = false;
        } else if (d.op == kDelete && patch.diffs.size() == 1 && patch.diffs.front().op == kEqual &&
                   length > 2 * patchSize) {
          // A very large deletion stays in one piece that exceeds the limit; PatchApply finds it
          // by its two ends.
          patch.length1 += length;
          start1 += length;
          empty = false;
          patch.diffs.push_back(std::move(d));
          ++front;
        } else {
          // With a limit of 32, a margin of 4 and 4 characters of context, 24 characters are taken
          // here; 4 more of trailing context then fill the 32. The loop condition ensures at least
          // one character, so the loop moves on.
          std::u32string piece =
              d.text.substr(0, static_cast<size_t>(patchSize - patch.length1 - patchMargin));
          const int64_t pieceLength = static_cast<int64_t>(piece.size());
          patch.length1 += pieceLength;
          start1 += pieceLength;
          if (d.op == kEqual) {
            patch.length2 += pieceLength;
            start2 += pieceLength;
          } else {
            empty = false;
          }
          patch.diffs.push_back(Diff{d.op, piece});
          if (piece == d.text) {
            ++front;
          } else {
            d.text = d.text.substr(piece.size());
          }
        }
      }
      // Taken from the result side, because this piece will already have been applied when the
      // next one is looked for.
      precontext = Tail(DiffText2(patch.diffs), static_cast<size_t>(patchMargin));
      std::u32string postcontext;
      for (size_t k = front; k < big.diffs.size() && postcontext.size() < static_cast<size_t>(patchMargin); ++k) {
        // The text ahead is still unchanged at that point, so upcoming insertions don't belong to
        // it.
        if (big.diffs[k].op != kInsert) postcontext += big.diffs[k].text;
      }
      postcontext = postcontext.substr(0, static_cast<size_t>(patchMargin));
      if (!postcontext.empty()) {
        const int64_t postLength = static_cast<int64_t>(postcontext.size());
        patch.length1 += postLength;
        patch.length2 += postLength;
        if (!patch.diffs.empty() && patch.diffs.back().op == kEqual) {
          patch.diffs.back().text += postcontext;
        } else {
          patch.diffs.push_back(Diff{kEqual, postcontext});
        }
      }
      // A piece of pure context changes nothing and is dropped; the positions and precontext have
      // moved on all the same.
      if (!empty) {
        patches.insert(patches.begin() + static_cast<int64_t>(insertAt), std::move(patch));
        ++insertAt;
      }
    }
    // The pieces (each within the limit) now stand at x..insertAt-1.
    if (insertAt == x) {
      // No piece was put in, so the next patch has moved to x and the loop's increment must land
      // on x again. From 0 the value wraps round, and the increment brings it back to 0.
      if (x == 0) {
        x = static_cast<size_t>(-1);
      } else {
        --x;
      }
    } else {
      // Goes on behind the pieces, so a large deletion left whole isn't taken up again.
      x = insertAt - 1;
    }
  }
}

// Applies the patches in order, each near the place it expects. applied gets one flag per patch
// after splitting, so it can be longer than input; a patch that finds no place is skipped and the
// rest go on. When patchTimeout runs out, the remaining flags are false, outOfTime is set if
// given, and the text is returned with the edits made so far.
std::u32string DiffMatchPatch::PatchApply(const Patches& input, const std::u32string& source,
                                          std::vector<bool>& applied, bool* outOfTime) {
  applied.clear();
  if (outOfTime) *outOfTime = false;
  if (input.empty()) return source;
  const int64_t deadline = DeadlineAfter(patchTimeout);
  Patches patches = input;
  // Padding comes before splitting, so that the added context is counted against the size limit.
  std::u32string nullPadding = PatchAddPadding(patches);
  std::u32string text = nullPadding + source + nullPadding;
  PatchSplitMax(patches);

  // How far the text has moved from the positions the patches expect.
  int64_t delta = 0;
  for (const Patch& patch : patches) {
    if (IsPast(deadline)) {
      applied.resize(patches.size(), false);
      if (outOfTime) *outOfTime = true;
      break;
    }
    int64_t expectedLoc = patch.start2 + delta;
    std::u32string text1 = DiffText1(patch.diffs);
    const int64_t length1 = static_cast<int64_t>(text1.size());
    int64_t startLoc;
    int64_t endLoc = -1;
    if (length1 > matchMaxBits) {
      // Too long to search for as a whole: the first and the last matchMaxBits characters are
      // found separately, and the end must lie after the start.
      startLoc = MatchMain(text, text1.substr(0, static_cast<size_t>(matchMaxBits)), expectedLoc);
      if (startLoc != -1) {
        endLoc = MatchMain(text, Tail(text1, static_cast<size_t>(matchMaxBits)),
                           expectedLoc + length1 - matchMaxBits);
        if (endLoc == -1 || startLoc >= endLoc) startLoc = -1;
      }
    } else {
      startLoc = MatchMain(text, text1, expectedLoc);
    }
    if (startLoc == -1) {
      applied.push_back(false);
      // Later positions assume this patch was applied. If it would have added 5 characters, those
      // after it are now expected 5 earlier.
      delta -= patch.length2 - patch.length1;
      continue;
    }
    applied.push_back(true);
    delta = startLoc - expectedLoc;
    std::u32string text2 = endLoc == -1 ? Sub(text, startLoc, startLoc + length1)
                                        : Sub(text, startLoc, endLoc + matchMaxBits);
    // Edits are made in place: rebuilding the whole text per hunk would make
    // a patch of many hunks quadratic in the text's length.
    auto clamp = [&text](int64_t at) {
      return static_cast<size_t>(std::clamp<int64_t>(at, 0, static_cast<int64_t>(text.size())));
    };
    // The text is exactly what the patch expects, so its result goes in without another diff.
    if (text1 == text2) {
      const size_t from = clamp(startLoc);
      text.replace(from, clamp(startLoc + length1) - from, DiffText2(patch.diffs));
      continue;
    }
    // Shows how the text found differs from the expected one; DiffXIndex uses this to carry
    // positions from the patch over to the real text.
    Diffs diffs = DiffBy(text1, text2, false, deadline);
    if (IsPast(deadline)) {
      // The diff was cut short: the hunk cannot be placed with confidence.
      applied.back() = false;
      applied.resize(patches.size(), false);
      if (outOfTime) *outOfTime = true;
      break;
    }
    // Just the ends of a large deletion were matched, so the middle may be something else
    // entirely. If too much of it differs, it isn't deleted.
    if (length1 > matchMaxBits &&
        static_cast<double>(DiffLevenshtein(diffs)) / static_cast<double>(length1) > patchDeleteThreshold) {
      applied.back() = false;
      continue;
    }
    DiffCleanupSemanticLossless(diffs);
    // The position in the patch as applied so far: inserted text counts and deleted text doesn't,
    // because text has been changed in the same way.
    int64_t index1 = 0;
    int64_t index2 = 0;
    for (const Diff& d : patch.diffs) {
      if (d.op != kEqual) index2 = DiffXIndex(diffs, index1);
      if (d.op == kInsert) {
        text.insert(clamp(startLoc + index2), d.text);
      } else if (d.op == kDelete) {
        const size_t from = clamp(startLoc + index2);
        const size_t to = clamp(startLoc + DiffXIndex(diffs, index1 + static_cast<int64_t>(d.text.size())));
        if (to > from) text.erase(from, to - from);
      }
      if (d.op != kDelete) index1 += static_cast<int64_t>(d.text.size());
    }
  }
  // Takes the filler off both ends again.
  return Sub(text, static_cast<int64_t>(nullPadding.size()),
             static_cast<int64_t>(text.size()) - static_cast<int64_t>(nullPadding.size()));
}

}  // namespace quorvex
