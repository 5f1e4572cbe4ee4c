/*
 * Checks how a glyph run sizes, zeroes and moves its arrays. The count and two flags decide which
 * arrays exist, and the advances array depends on the count alone. Moving passes the memory on and
 * leaves the source empty. A run built within an arena scope takes its memory from a chunk, which
 * must still be recognised once the scope has closed.
 */
#include "remote/text/RxGlyphRun.h"

#include <gtest/gtest.h>

#include <utility>

#include "remote/replay/RxRenderCommandArena.h"

namespace quorvex {
namespace {

TEST(RxGlyphRunTest, ArraysFollowTheFlagsAndStartAtZero) {
  const struct {
    uint32_t count;
    bool glyphs;
    bool offsets;
  } cases[] = {{3, true, false}, {3, true, true}, {5, false, true}, {1, false, false}, {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.glyphs << " " << c.offsets);
    RxGlyphRun run(c.count, c.glyphs, c.offsets);
    EXPECT_EQ(c.count, run.GetCount());
    // A count of zero leaves even the advances null, as the case {0, true, true} shows with both
    // flags set.
    EXPECT_EQ(c.count != 0, run.GetAdvances() != nullptr);
    EXPECT_EQ(c.count != 0 && c.glyphs, run.GetGlyphs() != nullptr);
    EXPECT_EQ(c.count != 0 && c.offsets, run.GetOffsets() != nullptr);
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(0.0f, run.GetAdvances()[i]);
      if (c.glyphs) {
        EXPECT_EQ(0, run.GetGlyphs()[i]);
      }
      if (c.offsets) {
        EXPECT_EQ(RxFloatPoint(0, 0), run.GetOffsets()[i]);
      }
    }
    // Writing the last entry of every array disturbs no other array.
    if (c.count == 0) continue;
    // The writes come before the reads below, so an array reaching into its neighbour would show
    // up as a changed value.
    run.MutableAdvances()[c.count - 1] = 1.5f;
    if (c.offsets) run.MutableOffsets()[c.count - 1] = RxFloatPoint(2, 3);
    if (c.glyphs) run.MutableGlyphs()[c.count - 1] = 0xFFFF;
    EXPECT_EQ(1.5f, run.GetAdvances()[c.count - 1]);
    if (c.offsets) {
      EXPECT_EQ(RxFloatPoint(2, 3), run.GetOffsets()[c.count - 1]);
    }
    if (c.glyphs) {
      EXPECT_EQ(0xFFFF, run.GetGlyphs()[c.count - 1]);
    }
  }
}

TEST(RxGlyphRunTest, MovesHandOverTheBlock) {
  RxGlyphRun run(2, true, true);
  run.MutableAdvances()[1] = 4;
  // Kept from before the move: finding the same address afterwards proves that the block was
  // handed over and not copied.
  const float* advances = run.GetAdvances();
  RxGlyphRun moved(std::move(run));
  EXPECT_EQ(advances, moved.GetAdvances());
  EXPECT_EQ(2u, moved.GetCount());
  EXPECT_EQ(0u, run.GetCount());
  EXPECT_EQ(nullptr, run.GetAdvances());
  // Starts with one glyph and no optional arrays, so the assignment must replace an existing
  // block, its count and both flags.
  RxGlyphRun other(1, false, false);
  other = std::move(moved);
  EXPECT_EQ(advances, other.GetAdvances());
  EXPECT_EQ(4.0f, other.GetAdvances()[1]);
  EXPECT_TRUE(other.HasGlyphs());
  EXPECT_TRUE(other.HasOffsets());
}

// Inside a parse the run is carved beside its command and may die on any
// thread after the parse.
TEST(RxGlyphRunTest, RunMadeInAParseLivesInItsChunk) {
  RxGlyphRun outside(4, true, false);
  EXPECT_FALSE(RxRenderCommandArena::IsFromChunk(outside.GetAdvances()));
  RxGlyphRun inside;
  {
    RxRenderCommandArena::Scope scope;
    inside = RxGlyphRun(4, true, true);
  }
  EXPECT_TRUE(RxRenderCommandArena::IsFromChunk(inside.GetAdvances()));
}

}  // namespace
}  // namespace quorvex
