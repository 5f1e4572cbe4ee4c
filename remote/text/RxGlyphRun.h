#pragma once

#include <cstdint>

#include "remote/context/RxValueTypes.h"

namespace quorvex {

// The advances, optional glyph ids and optional offsets of one run of text,
// all in one block (carved from the parse's arena while one is open), so a
// text command costs one carve instead of a heap block per array. Every
// array present has GetCount() entries.
//
// Threads: filled on one thread, then only read, by any thread. Ownership:
// sole owner of its block (move-only); frees it, from any thread, when it
// dies.
class RxGlyphRun {
 public:
  RxGlyphRun() = default;
  // count zeroed entries of each array asked for; no block for count 0.
  RxGlyphRun(uint32_t count, bool hasGlyphs, bool hasOffsets);
  RxGlyphRun(RxGlyphRun&& other) noexcept;
  RxGlyphRun& operator=(RxGlyphRun&& other) noexcept;
  RxGlyphRun(const RxGlyphRun&) = delete;
  RxGlyphRun& operator=(const RxGlyphRun&) = delete;
  ~RxGlyphRun();

  uint32_t GetCount() const { return m_count; }
  bool HasGlyphs() const { return m_hasGlyphs; }
  bool HasOffsets() const { return m_hasOffsets; }
  // Null when the array is absent or the run is empty.
  const float* GetAdvances() const { return m_count ? reinterpret_cast<const float*>(m_block) : nullptr; }
  const RxFloatPoint* GetOffsets() const {
    return m_count && m_hasOffsets ? reinterpret_cast<const RxFloatPoint*>(m_block + AdvanceBytes()) : nullptr;
  }
  const uint16_t* GetGlyphs() const {
    return m_count && m_hasGlyphs ? reinterpret_cast<const uint16_t*>(m_block + AdvanceBytes() + OffsetBytes())
                                  : nullptr;
  }
  float* MutableAdvances() { return const_cast<float*>(GetAdvances()); }
  RxFloatPoint* MutableOffsets() { return const_cast<RxFloatPoint*>(GetOffsets()); }
  uint16_t* MutableGlyphs() { return const_cast<uint16_t*>(GetGlyphs()); }

 private:
  size_t AdvanceBytes() const { return static_cast<size_t>(m_count) * sizeof(float); }
  size_t OffsetBytes() const { return m_hasOffsets ? static_cast<size_t>(m_count) * sizeof(RxFloatPoint) : 0; }

  uint8_t* m_block = nullptr;
  uint32_t m_count = 0;
  bool m_hasGlyphs = false;
  bool m_hasOffsets = false;
};

}  // namespace quorvex
