#include "platform/foundation/String.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace {

// The length of the well-formed UTF-8 sequence starting with the byte p[0]
// (not ASCII), reading at most n bytes; 0 when there is none. The allowed
// byte ranges leave out overlong forms, surrogates and values past U+10FFFF.
inline size_t SequenceLength(const unsigned char* p, size_t n) {
  const unsigned lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return n >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time; in a block holding a byte that is not ASCII,
  // straight to that byte, its sequence checked, then on from after it.
  while (i + 16 <= n) {
    const unsigned high =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (high == 0) {
      i += 16;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctz(high));
    const size_t length = SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  // Fewer than sixteen bytes are left from i, which starts a character: when
  // the last sixteen bytes of the text are ASCII, so are those.
  if (n >= 16 && i < n &&
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) == 0)
    return true;
#endif
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t length = SequenceLength(p + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

String String::FromUtf8(std::string_view bytes) {
  String s;
  if (IsValidUtf8(bytes)) s.m_text = std::string(bytes);
  return s;
}

const std::string& String::Utf8() const {
  static const std::string kEmpty;
  return m_text ? *m_text : kEmpty;
}

}  // namespace platform
