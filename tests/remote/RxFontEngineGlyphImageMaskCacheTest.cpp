/*
 * Checks the shared glyph mask cache against masks rendered by a real font engine. The fixture
 * copies one system font into a temporary directory, builds an engine on it and empties the cache,
 * which is a single instance shared by the tests. A request goes through Get, which selects the
 * face, asks the cache and ends the selection, so the tests then judge the returned image and the
 * cache's counters. TearDown puts the byte limit back because a changed limit would carry over to
 * the next test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "remote/text/RxFontEngineGlyphImageMaskCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

// Glyph indices, not character codes; they hold for the font that SetUp copies.
constexpr uint32_t kGlyphH = 43;
constexpr uint32_t kGlyphSpace = 3;
using Cache = RxFontEngineGlyphImageMaskCache;

class RxFontEngineGlyphImageMaskCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner scope closes both streams, so the copy is flushed to disk before the engine
      // looks at the directory.
      std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
      std::ofstream out(m_dir.path() + "/Sans.ttf", std::ios::binary);
      out << in.rdbuf();
    }
    m_engine = std::make_unique<RxFontEngineMultiThread>(m_dir.path(), RxFontEngineMultiThread::kDefaultByteBudget);
    m_face = m_engine->GetFaceInfo("Sans.ttf");
    ASSERT_TRUE(m_face);
    Cache::Instance()->ClearForTesting();
  }

  void TearDown() override {
    Cache::Instance()->SetByteLimitForTesting(Cache::kDefaultByteLimit);
    Cache::Instance()->ClearForTesting();
  }

  // The cache is asked while the face is selected, and the selection ends before returning. The
  // smart pointer keeps the image alive afterwards, even if the cache drops it. Null means the
  // face did not open or no image was made.
  SmartPointer<Cache::GlyphImageData> Get(uint32_t glyph, uint32_t size, bool bold = false, bool italic = false) {
    if (!m_engine->OpenFace(m_face, size, bold, italic)) return nullptr;
    SmartPointer<Cache::GlyphImageData> image =
        Cache::Instance()->GetGlyphImage(m_engine.get(), m_face, glyph, size, bold, italic);
    m_engine->CloseFace();
    return image;
  }

  // The last field is the style: 0 is plain, while the styled entries use 1 and 2.
  Cache::GlyphIndex Key(uint32_t glyph, uint32_t size) const { return {m_face->faceId, glyph, size, 0}; }

  testing_support::TempDir m_dir;
  std::unique_ptr<RxFontEngineMultiThread> m_engine;
  RxFaceInfo* m_face = nullptr;
};

TEST_F(RxFontEngineGlyphImageMaskCacheTest, MaskIsPlacedByTheBearings) {
  SmartPointer<Cache::GlyphImageData> image = Get(kGlyphH, 30);
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->GetMask());
  EXPECT_TRUE(image->GetMask()->IsMask());
  // Kept by this thread until its next bitmap request.
  const RxFontEngineRemote::FontBitmap* bitmap = nullptr;
  if (m_engine->OpenFace(m_face, 30, false, false)) {
    bitmap = m_engine->GetFontBitmap(kGlyphH);
    m_engine->CloseFace();
  }
  ASSERT_TRUE(bitmap);
  // The bitmap's top counts upward from the baseline, so subtracting the rows gives the lower
  // edge: top 22 with 22 rows gives y = 0.
  EXPECT_EQ(image->GetRect(), (platform::Rect(bitmap->left, bitmap->top - bitmap->rows, bitmap->width, bitmap->rows)));
  EXPECT_EQ(image->GetMask()->Width(), bitmap->width);
  EXPECT_EQ(Cache::Instance()->GetTotalBytes(), static_cast<size_t>(bitmap->rows * bitmap->pitch));
  // Full coverage in the bitmap is full coverage in the mask.
  const platform::Image& mask = *image->GetMask();
  for (int y = 0; y < bitmap->rows; ++y) {
    for (int x = 0; x < bitmap->width; ++x) {
      // Each side is indexed with its own row stride, since padding may differ.
      ASSERT_EQ(mask.Data()[y * mask.BytesPerRow() + x], bitmap->buffer[y * bitmap->pitch + x]);
    }
  }

  // A second request is a hit on the same entry.
  EXPECT_EQ(Get(kGlyphH, 30).get(), image.get());
  // Asking the engine directly for the bitmap does not count as a lookup, so two calls of Get make
  // two lookups and one hit.
  EXPECT_EQ(Cache::Instance()->GetHitCount(), 1u);
  EXPECT_EQ(Cache::Instance()->GetLookupCount(), 2u);
}

TEST_F(RxFontEngineGlyphImageMaskCacheTest, SpaceHasNoMaskAndNoBytes) {
  SmartPointer<Cache::GlyphImageData> image = Get(kGlyphSpace, 20);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->GetMask());
  EXPECT_EQ(image->GetRect(), platform::Rect());
  // An image without pixels still takes an entry, so a repeated space can be a hit although it
  // adds nothing to the byte total.
  EXPECT_EQ(Cache::Instance()->GetTotalBytes(), 0u);
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 1u);
}

TEST_F(RxFontEngineGlyphImageMaskCacheTest, StylesAreSeparateEntries) {
  SmartPointer<Cache::GlyphImageData> plain = Get(kGlyphH, 24);
  SmartPointer<Cache::GlyphImageData> bold = Get(kGlyphH, 24, true, false);
  SmartPointer<Cache::GlyphImageData> italic = Get(kGlyphH, 24, false, true);
  ASSERT_TRUE(plain && bold && italic);
  EXPECT_EQ(bold->GetRect().width, plain->GetRect().width + 1);
  EXPECT_GT(italic->GetRect().width, plain->GetRect().width);
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 3u);
  EXPECT_TRUE(Cache::Instance()->ContainsForTesting({m_face->faceId, kGlyphH, 24, 2}));
  EXPECT_TRUE(Cache::Instance()->ContainsForTesting({m_face->faceId, kGlyphH, 24, 1}));
}

TEST_F(RxFontEngineGlyphImageMaskCacheTest, LeastRecentlyUsedAreEvictedBeyondTheBudget) {
  // Glyphs 36..45 at 40 px; the budget holds about four of them.
  size_t bytes[10];
  // Measures each glyph's cost as the growth of the total, which works only while nothing is
  // evicted.
  for (uint32_t i = 0; i < 10; ++i) {
    size_t before = Cache::Instance()->GetTotalBytes();
    ASSERT_TRUE(Get(36 + i, 40));
    bytes[i] = Cache::Instance()->GetTotalBytes() - before;
    ASSERT_GT(bytes[i], 0u);
  }
  Cache::Instance()->ClearForTesting();
  // The limit is exactly the sum of the first four costs, so it also proves that a total equal to
  // the limit is allowed.
  const size_t limit = bytes[0] + bytes[1] + bytes[2] + bytes[3];
  Cache::Instance()->SetByteLimitForTesting(limit);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(Get(36 + i, 40));
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 4u);
  // Touch the oldest, so that the next insertion evicts the second oldest.
  ASSERT_TRUE(Get(36, 40));
  // The order from oldest is now 37, 38, 39, 36. Glyphs 38 and 39 are not checked, because a large
  // glyph 40 may push them out too.
  ASSERT_TRUE(Get(40, 40));
  EXPECT_TRUE(Cache::Instance()->ContainsForTesting(Key(36, 40)));
  EXPECT_FALSE(Cache::Instance()->ContainsForTesting(Key(37, 40)));
  EXPECT_TRUE(Cache::Instance()->ContainsForTesting(Key(40, 40)));
  EXPECT_LE(Cache::Instance()->GetTotalBytes(), limit);

  // An entry larger than the whole budget is handed out but not kept.
  Cache::Instance()->SetByteLimitForTesting(1);
  // Lowering the limit evicts at once, without waiting for an insertion.
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 0u);
  SmartPointer<Cache::GlyphImageData> big = Get(kGlyphH, 60);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->GetMask());
  EXPECT_GT(big->GetMask()->Width(), 0);
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 0u);
}

TEST_F(RxFontEngineGlyphImageMaskCacheTest, UnrenderableGlyphMakesNoEntry) {
  // The index lies beyond the font's glyphs. The failure is not remembered as an entry.
  EXPECT_FALSE(Get(0xFFFFF, 20));
  EXPECT_EQ(Cache::Instance()->GetEntryCount(), 0u);
  // No face is selected here, so the null face has to be turned down before any rendering.
  EXPECT_FALSE(Cache::Instance()->GetGlyphImage(m_engine.get(), nullptr, kGlyphH, 20, false, false));
}

}  // namespace
}  // namespace quorvex
