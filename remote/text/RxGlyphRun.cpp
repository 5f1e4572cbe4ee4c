/*
 * Allocates, moves and frees the single arena block that holds a run's arrays.
 */
#include "remote/text/RxGlyphRun.h"

#include <cstring>
#include <utility>

#include "remote/replay/RxRenderCommandArena.h"

namespace quorvex {

static_assert(alignof(RxFloatPoint) <= RxRenderCommandArena::kAlignment);

RxGlyphRun::RxGlyphRun(uint32_t count, bool hasGlyphs, bool hasOffsets)
    : m_count(count), m_hasGlyphs(hasGlyphs), m_hasOffsets(hasOffsets) {
  if (count == 0) return;
  // Advances come first, then offsets, then the two-byte ids, so no padding is needed: 3 glyphs
  // with ids and no offsets take 12 + 6 = 18 bytes.
  const size_t bytes = AdvanceBytes() + OffsetBytes() + (hasGlyphs ? static_cast<size_t>(count) * 2 : 0);
  m_block = static_cast<uint8_t*>(RxRenderCommandArena::Allocate(bytes));
  std::memset(m_block, 0, bytes);
}

// The source's count of 0 makes its getters return null, though its two flags stay as they were.
RxGlyphRun::RxGlyphRun(RxGlyphRun&& other) noexcept
    : m_block(std::exchange(other.m_block, nullptr)),
      m_count(std::exchange(other.m_count, 0)),
      m_hasGlyphs(other.m_hasGlyphs),
      m_hasOffsets(other.m_hasOffsets) {}

RxGlyphRun& RxGlyphRun::operator=(RxGlyphRun&& other) noexcept {
  if (this != &other) {
    RxRenderCommandArena::Free(m_block);
    m_block = std::exchange(other.m_block, nullptr);
    m_count = std::exchange(other.m_count, 0);
    m_hasGlyphs = other.m_hasGlyphs;
    m_hasOffsets = other.m_hasOffsets;
  }
  return *this;
}

RxGlyphRun::~RxGlyphRun() { RxRenderCommandArena::Free(m_block); }

}  // namespace quorvex
