#include "sync/core/UniquePosition.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/encoding/Base64.h"

namespace quorvex {

namespace {

uint8_t ByteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// A run followed by a greater byte stores its count inverted, so that the
// compressed forms keep the order of the uncompressed ones.
void WriteEncodedRunLength(uint32_t length, bool invert, std::string& out) {
  uint32_t encoded = invert ? ~length : length;
  out.push_back(static_cast<char>(encoded >> 24));
  out.push_back(static_cast<char>(encoded >> 16));
  out.push_back(static_cast<char>(encoded >> 8));
  out.push_back(static_cast<char>(encoded));
}

uint32_t ReadEncodedRunLength(const std::string& s, size_t i) {
  uint32_t value = (uint32_t(ByteAt(s, i)) << 24) | (uint32_t(ByteAt(s, i + 1)) << 16) |
                   (uint32_t(ByteAt(s, i + 2)) << 8) | uint32_t(ByteAt(s, i + 3));
  return (value & 0x80000000u) ? ~value : value;
}

// The index of the first byte from start on that is not c (the size when
// none), 32 and then eight bytes at a time: positions hold long runs of one
// byte.
size_t FirstNotOf(std::string_view s, char c, size_t start = 0) {
  const uint64_t pattern = 0x0101010101010101ull * static_cast<uint8_t>(c);
  const size_t n = s.size();
  size_t i = start;
  for (uint64_t w[4]; i + 32 <= n; i += 32) {
    memcpy(w, s.data() + i, 32);
    if (((w[0] ^ pattern) | (w[1] ^ pattern) | (w[2] ^ pattern) | (w[3] ^ pattern)) != 0) break;
  }
  for (uint64_t word; i + 8 <= n; i += 8) {
    memcpy(&word, s.data() + i, 8);
    if (word != pattern) break;
  }
  while (i < n && s[i] == c) ++i;
  return i;
}

// How many leading bytes a and b share, up to limit.
size_t CommonPrefix(std::string_view a, std::string_view b, size_t limit) {
  size_t i = 0;
  for (uint64_t x, y; i + 8 <= limit; i += 8) {
    memcpy(&x, a.data() + i, 8);
    memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

bool IsRepeatedCharPrefix(std::string_view s, size_t i) {
  return i + 4 <= s.size() && s[i] == s[i + 1] && s[i] == s[i + 2] && s[i] == s[i + 3];
}

// Appends the compressed form of str to out: compression starts afresh
// wherever a run ends, so a form can be made piece by piece.
void AppendCompressed(std::string_view str, std::string& out) {
  size_t i = 0;
  while (i < str.size()) {
    if (IsRepeatedCharPrefix(str, i)) {
      char c = str[i];
      out.append(4, c);
      size_t end = FirstNotOf(str, c, i + 4);
      bool invert = end < str.size() && static_cast<uint8_t>(str[end]) > static_cast<uint8_t>(c);
      WriteEncodedRunLength(static_cast<uint32_t>(end - i), invert, out);
      i = end;
    } else {
      size_t n = std::min<size_t>(8, str.size() - i);
      out.append(str.data() + i, n);
      i += n;
    }
  }
}

void CompressInto(std::string_view str, std::string& out) {
  out.clear();
  AppendCompressed(str, out);
}

std::string CompressImpl(std::string_view str) {
  std::string out;
  CompressInto(str, out);
  return out;
}

// The prefix making reference's smaller (greater) neighbour with suffix,
// appended to out.
void AppendSmallerWithSuffix(std::string_view reference, std::string_view suffix, std::string& out) {
  size_t rz = FirstNotOf(reference, '\0');
  size_t sz = FirstNotOf(suffix, '\0');
  if (sz > rz) return;
  if (rz >= reference.size()) return;  // all zero: not a valid reference
  if (suffix.substr(sz).compare(reference.substr(rz)) < 0) {
    out.append(rz - sz, '\0');
    return;
  }
  if (sz > 1) {
    out.append(rz - sz + 1, '\0');
    return;
  }
  out.append(rz, '\0');
  out.push_back(static_cast<char>(static_cast<uint8_t>(reference[rz]) / 2));
}

void AppendGreaterWithSuffix(std::string_view reference, std::string_view suffix, std::string& out) {
  size_t rf = FirstNotOf(reference, '\xff');
  size_t sf = FirstNotOf(suffix, '\xff');
  if (sf > rf) return;
  if (suffix.substr(sf).compare(reference.substr(rf)) > 0) {
    out.append(rf - sf, '\xff');
    return;
  }
  if (sf > 1) {
    out.append(rf - sf + 1, '\xff');
    return;
  }
  out.append(rf, '\xff');
  if (rf >= reference.size()) return;  // unreachable for valid input
  unsigned d = static_cast<uint8_t>(reference[rf]);
  out.push_back(static_cast<char>(d + (256 - d) / 2));
}

// The prefix making a position between before and after with suffix,
// written to out; spare holds a second candidate while the two are weighed.
void BetweenWithSuffix(std::string_view before, std::string_view after, std::string_view suffix,
                       std::string& out, std::string& spare) {
  out.clear();
  if (before < suffix && suffix < after) return;
  // Within the shared prefix, the prefix up to and including byte i does
  // when before's rest sorts below the suffix and the suffix below after's
  // rest. Past the first byte, both rests start with the same byte, so that
  // can only hold where that byte is the suffix's first: only those places
  // are compared in full.
  const size_t shorter = std::min(before.size(), after.size());
  const size_t shared = CommonPrefix(before, after, shorter);
  auto fitsAfter = [&](size_t i) {
    return before.substr(i + 1).compare(suffix) < 0 && suffix.compare(after.substr(i + 1)) < 0;
  };
  for (size_t next = 1; next < shared;) {
    const void* found = memchr(before.data() + next, suffix[0], shared - next);
    if (!found) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - before.data());
    if (fitsAfter(at - 1)) {
      out.assign(before.data(), at);
      return;
    }
    next = at + 1;
  }
  if (shared > 0 && fitsAfter(shared - 1)) {
    out.assign(before.data(), shared);
    return;
  }
  out.assign(before.data(), shared);
  const size_t i = shared;
  if (i == shorter) {
    AppendSmallerWithSuffix(after.substr(i), suffix, out);
    return;
  }
  int a = static_cast<uint8_t>(before[i]);
  int b = static_cast<uint8_t>(after[i]);
  if (b - a >= 2) {
    out.push_back(static_cast<char>(a + (b - a) / 2));
    return;
  }
  if (after.size() > i + 1) {
    spare.assign(before.data(), shared);
    spare.push_back(static_cast<char>(b));
    AppendSmallerWithSuffix(after.substr(i + 1), suffix, spare);
  }
  out.push_back(static_cast<char>(a));
  AppendGreaterWithSuffix(before.substr(i + 1), suffix, out);
  if (after.size() > i + 1 && spare.size() < out.size()) out.swap(spare);
}

// Reused buffers for the bytes of the positions a new one is made from, for
// the one being made and for its compressed form, so that making a position
// allocates at most its own storage.
// The bytes of the last position made and of the last one a position was
// made before are kept with their compressed forms: placing children makes
// each new position after the one made just before and before the same
// kept one, so neither is uncompressed again.
struct Scratch {
  std::string first;
  std::string second;
  std::string secondCompressed;
  std::string made;
  std::string spare;
  std::string compressed;
  std::string last;
  std::string lastCompressed;
  std::string tail;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// A valid compressed form that opens with a run of c: the run's length and
// the bytes after it, which are compressed on their own.
bool SplitOpeningRun(const std::string& compressed, char c, size_t& length, Scratch& scratch, std::string& rest) {
  if (compressed.size() < 8 || compressed[0] != c || !IsRepeatedCharPrefix(compressed, 0)) return false;
  length = ReadEncodedRunLength(compressed, 4);
  scratch.tail.assign(compressed, 8);
  UniquePosition::Uncompress(scratch.tail, rest);
  return true;
}

// The compressed form of length bytes c (at least 4) followed by bytes, in
// scratch.compressed; false when they are not a valid position's.
bool CompressAfterRun(char c, size_t length, std::string_view bytes, Scratch& scratch) {
  if (length + bytes.size() > UniquePosition::kMaxUncompressedLength || bytes.empty() || bytes.back() == 0) {
    return false;
  }
  const size_t more = FirstNotOf(bytes, c);
  std::string& out = scratch.compressed;
  out.assign(4, c);
  WriteEncodedRunLength(static_cast<uint32_t>(length + more),
                        more < bytes.size() && static_cast<uint8_t>(bytes[more]) > static_cast<uint8_t>(c), out);
  AppendCompressed(bytes.substr(more), out);
  return true;
}

// The bytes of a valid position: the last one made, the last second
// argument, or uncompressed into scratch.first.
const std::string& FirstBytes(Scratch& scratch, const std::string& compressed) {
  if (compressed == scratch.lastCompressed) return scratch.last;
  if (compressed == scratch.secondCompressed) return scratch.second;
  UniquePosition::Uncompress(compressed, scratch.first);
  return scratch.first;
}

const std::string& SecondBytes(Scratch& scratch, const std::string& compressed) {
  if (compressed != scratch.secondCompressed) {
    scratch.secondCompressed.clear();
    UniquePosition::Uncompress(compressed, scratch.second);
    scratch.secondCompressed = compressed;
  }
  return scratch.second;
}

// The prefix length of Spread(count, ...) positions: the shortest k (at
// most 7) with 256^k >= 2 * (count + 1).
size_t SpreadPrefixLength(size_t count) {
  size_t length = 1;
  while (length < 7 && (unsigned __int128)1 << (8 * length) < ((unsigned __int128)count + 1) * 2) ++length;
  return length;
}

}  // namespace

UniquePosition::UniquePosition(const std::string& compressed) : m_compressed(compressed) {
  std::string bytes;
  m_isValid = Uncompress(compressed, bytes) && IsValidBytes(bytes) && CompressImpl(bytes) == compressed;
}

UniquePosition::UniquePosition(const std::string& uncompressed, const std::string& suffix) {
  if (!IsValidSuffix(suffix) || !IsValidBytes(uncompressed) ||
      uncompressed.compare(uncompressed.size() - kSuffixLength, kSuffixLength, suffix) != 0) {
    return;
  }
  *this = FromBytes(uncompressed);
}

UniquePosition UniquePosition::FromBytes(std::string_view bytes) {
  UniquePosition p;
  p.AssignBytes(bytes);
  return p;
}

void UniquePosition::AssignBytes(std::string_view bytes) {
  if (bytes.size() < kSuffixLength || bytes.back() == 0 || bytes.size() > kMaxUncompressedLength) {
    Invalidate();
    return;
  }
  Scratch& scratch = ThreadScratch();
  CompressInto(bytes, scratch.compressed);
  m_compressed.assign(scratch.compressed);
  m_isValid = true;
}

void UniquePosition::AssignMade() {
  Scratch& scratch = ThreadScratch();
  AssignBytes(scratch.made);
  if (m_isValid) {
    scratch.last.swap(scratch.made);
    scratch.lastCompressed.swap(scratch.compressed);
  }
}

void UniquePosition::Invalidate() {
  m_compressed.clear();
  m_isValid = false;
}

bool UniquePosition::IsValidBytes(const std::string& bytes) {
  return bytes.size() >= kSuffixLength && bytes.back() != 0;
}

UniquePosition UniquePosition::InitialPosition(const std::string& suffix) {
  if (!IsValidSuffix(suffix)) return UniquePosition();
  return FromBytes(suffix);
}

UniquePosition UniquePosition::Before(const UniquePosition& x, const std::string& suffix) {
  UniquePosition p;
  p.AssignBefore(x, suffix);
  return p;
}

UniquePosition UniquePosition::After(const UniquePosition& x, const std::string& suffix) {
  UniquePosition p;
  p.AssignAfter(x, suffix);
  return p;
}

UniquePosition UniquePosition::Between(const UniquePosition& before, const UniquePosition& after,
                                       const std::string& suffix) {
  UniquePosition p;
  p.AssignBetween(before, after, suffix);
  return p;
}

void UniquePosition::AssignBefore(const UniquePosition& x, const std::string& suffix) {
  if (!IsValidSuffix(suffix) || !x.IsValid()) {
    Invalidate();
    return;
  }
  Scratch& scratch = ThreadScratch();
  // Before a run of zeros, with a suffix opening with another byte, the
  // new position keeps the run and is made from the bytes after it.
  size_t run = 0;
  if (suffix[0] != '\0' && SplitOpeningRun(x.m_compressed, '\0', run, scratch, scratch.first)) {
    scratch.made.clear();
    AppendSmallerWithSuffix(scratch.first, suffix, scratch.made);
    scratch.made += suffix;
    if (CompressAfterRun('\0', run, scratch.made, scratch)) {
      m_compressed.assign(scratch.compressed);
      m_isValid = true;
    } else {
      Invalidate();
    }
    return;
  }
  const std::string& bytes = FirstBytes(scratch, x.m_compressed);
  scratch.made.clear();
  AppendSmallerWithSuffix(bytes, suffix, scratch.made);
  scratch.made += suffix;
  AssignMade();
}

void UniquePosition::AssignAfter(const UniquePosition& x, const std::string& suffix) {
  if (!IsValidSuffix(suffix) || !x.IsValid()) {
    Invalidate();
    return;
  }
  Scratch& scratch = ThreadScratch();
  // After a run of 0xff, with a suffix opening with another byte, the new
  // position keeps the run and is made from the bytes after it.
  size_t run = 0;
  if (suffix[0] != '\xff' && SplitOpeningRun(x.m_compressed, '\xff', run, scratch, scratch.first)) {
    scratch.made.clear();
    AppendGreaterWithSuffix(scratch.first, suffix, scratch.made);
    scratch.made += suffix;
    if (CompressAfterRun('\xff', run, scratch.made, scratch)) {
      m_compressed.assign(scratch.compressed);
      m_isValid = true;
    } else {
      Invalidate();
    }
    return;
  }
  const std::string& bytes = FirstBytes(scratch, x.m_compressed);
  scratch.made.clear();
  AppendGreaterWithSuffix(bytes, suffix, scratch.made);
  scratch.made += suffix;
  AssignMade();
}

void UniquePosition::AssignBetween(const UniquePosition& before, const UniquePosition& after,
                                   const std::string& suffix) {
  if (!IsValidSuffix(suffix) || !before.IsValid() || !after.IsValid() || !before.LessThan(after)) {
    Invalidate();
    return;
  }
  Scratch& scratch = ThreadScratch();
  const std::string& second = SecondBytes(scratch, after.m_compressed);
  const std::string& first = FirstBytes(scratch, before.m_compressed);
  BetweenWithSuffix(first, second, suffix, scratch.made, scratch.spare);
  scratch.made += suffix;
  AssignMade();
}

std::vector<UniquePosition> UniquePosition::Spread(size_t count, const std::string& suffix) {
  std::vector<UniquePosition> out(IsValidSuffix(suffix) ? count : 0);
  for (size_t i = 0; i < out.size(); ++i) out[i].AssignSpread(i, count, suffix);
  return out;
}

void UniquePosition::AssignSpread(size_t index, size_t count, const std::string& suffix) {
  if (!IsValidSuffix(suffix) || index >= count) {
    Invalidate();
    return;
  }
  // Prefixes of one length k, read as k-byte numbers, spaced evenly over
  // [0, 256^k) with gaps of at least two, so that every neighbour pair, the
  // space before the first and the one after the last hold more positions.
  const size_t length = SpreadPrefixLength(count);
  const unsigned __int128 range = (unsigned __int128)1 << (8 * length);
  std::string& bytes = ThreadScratch().made;
  bytes.assign(length, '\0');
  bytes += suffix;
  unsigned __int128 value = range * (index + 1) / ((unsigned __int128)count + 1);
  for (size_t b = length; b-- > 0; value >>= 8) bytes[b] = static_cast<char>(static_cast<uint8_t>(value));
  AssignBytes(bytes);
}

UniquePosition UniquePosition::FromBase64String(const std::string& text) {
  std::string decoded;
  if (!Base64Decode(text, decoded, false)) decoded.clear();
  return UniquePosition(decoded);
}

bool UniquePosition::LessThan(const UniquePosition& other) const {
  return m_compressed < other.m_compressed;
}

bool UniquePosition::Equals(const UniquePosition& other) const {
  if (!m_isValid && !other.m_isValid) return true;
  return m_compressed == other.m_compressed;
}

std::string UniquePosition::ToBase64String() const {
  std::string text;
  Base64Encode(m_compressed, text, false, false);
  return text;
}

std::string UniquePosition::GetBytes() const {
  std::string bytes;
  if (m_isValid) Uncompress(m_compressed, bytes);
  return bytes;
}

std::string UniquePosition::Compress(const std::string& bytes) {
  if (!IsValidBytes(bytes)) return std::string();
  return CompressImpl(bytes);
}

bool UniquePosition::Uncompress(const std::string& compressed, std::string& out, size_t maxLength) {
  out.clear();
  // The total is summed first so that a huge run count never allocates.
  size_t total = 0;
  size_t i = 0;
  for (; i + 8 <= compressed.size(); i += 8) {
    total += IsRepeatedCharPrefix(compressed, i) ? ReadEncodedRunLength(compressed, i + 4) : 8;
    if (total > maxLength) return false;
  }
  total += compressed.size() - i;
  if (total > maxLength) return false;
  out.reserve(total);
  for (i = 0; i + 8 <= compressed.size(); i += 8) {
    if (IsRepeatedCharPrefix(compressed, i)) {
      out.append(ReadEncodedRunLength(compressed, i + 4), compressed[i]);
    } else {
      out.append(compressed, i, 8);
    }
  }
  out.append(compressed, i, std::string::npos);
  return true;
}

bool UniquePosition::IsValidCompressed(const std::string& compressed) {
  for (size_t i = 0; i + 8 <= compressed.size(); i += 8) {
    if (!IsRepeatedCharPrefix(compressed, i)) continue;
    if (ReadEncodedRunLength(compressed, i + 4) < 4) return false;
    if (compressed[i + 4] == compressed[i]) return false;
  }
  return true;
}

std::string UniquePosition::FindSmallerWithSuffix(const std::string& reference,
                                                  const std::string& suffix) {
  std::string prefix;
  AppendSmallerWithSuffix(reference, suffix, prefix);
  return prefix;
}

std::string UniquePosition::FindGreaterWithSuffix(const std::string& reference,
                                                  const std::string& suffix) {
  std::string prefix;
  AppendGreaterWithSuffix(reference, suffix, prefix);
  return prefix;
}

std::string UniquePosition::FindBetweenWithSuffix(const std::string& before,
                                                  const std::string& after,
                                                  const std::string& suffix) {
  std::string prefix;
  std::string spare;
  BetweenWithSuffix(before, after, suffix, prefix, spare);
  return prefix;
}

}  // namespace quorvex
