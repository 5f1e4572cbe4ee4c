/*
 * Checks GxRect clipping and the pixels GxBitmap produces against hand-worked 0xAARRGGBB words.
 * The tests make small bitmaps, fill, draw, premultiply or export them, and read the words back
 * through GetBuffer. Fills and draws also update an opaque flag, which decides the format of the
 * exported platform image. That image shares the bitmap's memory and holds a reference to it, so
 * the last tests cover lifetime, repeated export and two threads exporting at once.
 */
#include "graphics/GxBitmap.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

TEST(GxRectTest, IntersectKeepsOverlapAndGoesEmptyOtherwise) {
  GxRect r{0, 0, 10, 10};
  r.Intersect(GxRect{5, 6, 10, 10});
  EXPECT_EQ(r, (GxRect{5, 6, 5, 4}));
  GxRect apart;
  // The right edge is min(10, 25) = 10 and the left edge max(0, 20) = 20, so the width is -10. An
  // empty result keeps its negative width, so emptiness must not be tested as width == 0.
  apart.Intersect(GxRect{0, 0, 10, 10}, GxRect{20, 0, 5, 5});
  EXPECT_TRUE(apart.IsEmpty());
  EXPECT_EQ(apart.width, -10);
}

TEST(GxBitmapTest, CreateSetsOpaqueOnlyForOpaqueColours) {
  SmartPointer<GxBitmap> clear = GxBitmap::Create(3, 2, 0);
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->IsOpaque());
  EXPECT_EQ(clear->GetRowSize(), 12u);
  SmartPointer<GxBitmap> red = GxBitmap::Create(3, 2, 0xFFFF0000);
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->IsOpaque());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(red->GetBuffer()[i], 0xFFFF0000u);
  red->Fill(0x80FFFFFF);
  EXPECT_FALSE(red->IsOpaque());
  EXPECT_EQ(*red->GetBuffer(2, 1), 0x80FFFFFFu);
}

TEST(GxBitmapTest, SizesBeyondThePixelCapAreRefusedBeforeAllocation) {
  testing_support::LogCapture log;
  // 60000 x 60000 words would be 14 GB: refused by the 64-bit check, not by malloc.
  EXPECT_FALSE(GxBitmap::Create(60000, 60000, 0));
  EXPECT_TRUE(log.Contains("GxBitmap::Create failed for [60000x60000]"));
  EXPECT_FALSE(GxBitmap::Create(-1, 5, 0));
  EXPECT_FALSE(GxBitmap::Create(0x10000, 0x10000, 0));  // 2^32 pixels: a 32-bit product wraps to 0
  // The cap belongs to the class, so the old value must be put back or later tests would run under
  // 100 pixels. A size equal to the cap passes: 10 x 10 is made, 10 x 11 is refused.
  uint64_t previous = GxBitmap::SetMaxPixels(100);
  EXPECT_TRUE(GxBitmap::Create(10, 10, 0));
  EXPECT_FALSE(GxBitmap::Create(10, 11, 0));
  GxBitmap::SetMaxPixels(previous);
}

TEST(GxBitmapTest, FillRectChangesOnlyTheInsidePart) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(4, 4, 0xFF000000);
  b->FillRect(0xFFFFFFFF, GxRect{10, 10, 5, 5});
  // Columns -2 to 0 and rows 3 to 7 meet the 4 x 4 bitmap in the single pixel (0, 3).
  b->FillRect(0xFFFFFFFF, GxRect{-2, 3, 3, 5});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(*b->GetBuffer(x, y), (x == 0 && y == 3) ? 0xFFFFFFFFu : 0xFF000000u) << x << "," << y;
    }
  }
  EXPECT_TRUE(b->IsOpaque());
}

TEST(GxBitmapTest, DrawBitmapClipsAtTheRightAndBottomEdges) {
  SmartPointer<GxBitmap> dest = GxBitmap::Create(100, 100, 0xFF000000);
  SmartPointer<GxBitmap> source = GxBitmap::Create(10, 10, 0xFFFFFFFF);
  dest->DrawBitmap(*source, {95, 95}, false);
  int changed = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      if (*dest->GetBuffer(x, y) != 0xFF000000u) {
        ++changed;
        EXPECT_TRUE(x >= 95 && y >= 95);
      }
    }
  }
  EXPECT_EQ(changed, 25);
  SmartPointer<GxBitmap> untouched = GxBitmap::Create(100, 100, 0xFF000000);
  untouched->DrawBitmap(*source, {100, 0}, true);
  // The source's ten columns land on -10 to -1, just left of the bitmap, as x = 100 above lies
  // just right of it.
  untouched->DrawBitmap(*source, {-10, 0}, true);
  for (int i = 0; i < 100 * 100; ++i) ASSERT_EQ(untouched->GetBuffer()[i], 0xFF000000u);
}

// Red 255 at alpha 128 comes out as 0x7F: 255 * 128 / 256 is 127.5, cut to 127. PremultiplyVectors
// expects 0x80 for the same input, so the two calculations must not be merged without changing
// results.
TEST(GxBitmapTest, BlendVectors) {
  struct Case {
    uint32_t source, dest, expected;
  } cases[] = {
      {0x80FF0000, 0xFF000000, 0xFF7F0000},  // red at alpha 128 over opaque black
      {0x80FF0000, 0x00000000, 0x807F0000},  // over transparent: alpha 128
      {0x00123456, 0xFF654321, 0xFF654321},  // transparent source leaves the pixel
      {0xFF123456, 0x80654321, 0xFF123456},  // opaque source replaces it
  };
  for (const Case& c : cases) {
    SmartPointer<GxBitmap> dest = GxBitmap::Create(1, 1, 0);
    *dest->GetBuffer() = c.dest;
    SmartPointer<GxBitmap> source = GxBitmap::Create(1, 1, 0);
    *source->GetBuffer() = c.source;
    dest->DrawBitmap(*source, {0, 0}, false);
    EXPECT_EQ(*dest->GetBuffer(), c.expected) << std::hex << c.source << " over " << c.dest;
  }
}

TEST(GxBitmapTest, CopyDrawCombinesOpaqueFlags) {
  SmartPointer<GxBitmap> dest = GxBitmap::Create(2, 2, 0xFF000000);
  SmartPointer<GxBitmap> source = GxBitmap::Create(1, 1, 0);
  source->Fill(0);
  // With true the transparent word is copied over the opaque one, where blending would leave it
  // alone. One non-opaque source is enough to clear the destination's flag.
  dest->DrawBitmap(*source, {0, 0}, true);
  EXPECT_FALSE(dest->IsOpaque());
  EXPECT_EQ(*dest->GetBuffer(), 0u);
}

TEST(GxBitmapTest, PremultiplyVectors) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(3, 1, 0);
  b->GetBuffer()[0] = 0x80FF8040;
  b->GetBuffer()[1] = 0x00FFFFFF;
  b->GetBuffer()[2] = 0xFF102030;
  // At alpha 128 a colour byte c becomes c * 128 / 255: 255 gives 128, 128 gives 64, 64 gives 32.
  // Alpha 0 clears the whole word.
  b->PremultiplyAlpha();
  EXPECT_EQ(b->GetBuffer()[0], 0x80804020u);
  EXPECT_EQ(b->GetBuffer()[1], 0u);
  EXPECT_EQ(b->GetBuffer()[2], 0xFF102030u);
  EXPECT_TRUE(b->IsPremultiplied());
}

TEST(GxBitmapTest, DuplicateIsIndependentAndNotPremultiplied) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(2, 1, 0x80FF8040);
  b->PremultiplyAlpha();
  SmartPointer<GxBitmap> copy = b->Duplicate();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->IsPremultiplied());
  copy->GetBuffer()[0] = 1;
  EXPECT_EQ(b->GetBuffer()[0], 0x80804020u);
}

TEST(GxBitmapTest, PlatformImageSharesMemoryAndHoldsTheBitmap) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(2, 2, 0xFF336699);
  RetainPtr<platform::Image> image = b->GetCGImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image.get()->Format(), platform::PixelFormat::kOpaqueBGRX);
  EXPECT_EQ(image.get()->Data(), reinterpret_cast<const uint8_t*>(b->GetBuffer()));
  EXPECT_EQ(b->GetBuffer()[0], 0xFF336699u);  // opaque: never premultiplied
  // The raw pointer outlives b's reference and stays valid just because the image holds its own.
  GxBitmap* raw = b.get();
  int before = raw->GetRefCountForTesting();
  b = nullptr;
  EXPECT_EQ(raw->GetRefCountForTesting(), before - 1);  // the image keeps it alive
  *raw->GetBuffer(1, 1) = 0xFF000001;
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(image.get()->Data())[3], 0xFF000001u);
}

TEST(GxBitmapTest, PlatformImagePremultipliesOnce) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(1, 1, 0x80FF8040);
  RetainPtr<platform::Image> first = b->GetCGImage();
  EXPECT_EQ(first.get()->Format(), platform::PixelFormat::kPremultipliedBGRA);
  EXPECT_EQ(*b->GetBuffer(), 0x80804020u);
  RetainPtr<platform::Image> second = b->GetCGImage();
  // A new image object comes back, but a second premultiplication would have turned 0x80804020
  // into 0x80402010.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*b->GetBuffer(), 0x80804020u);
}

TEST(GxBitmapTest, ConcurrentFirstImagesPremultiplyOnce) {
  // Repeated so that both threads often race into the first call.
  for (int round = 0; round < 50; ++round) {
    SmartPointer<GxBitmap> b = GxBitmap::Create(64, 64, 0x80FF8040);
    std::atomic<int> ready{0};
    RetainPtr<platform::Image> images[2];
    auto run = [&](int i) {
      // Each thread reports in and spins until both have, so the two calls start close together.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      images[i] = b->GetCGImage();
    };
    std::thread a(run, 0), c(run, 1);
    // Both joins must precede the checks, since the threads write images and pixels through
    // references to this round's locals.
    a.join();
    c.join();
    ASSERT_TRUE(images[0] && images[1]);
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(b->GetBuffer()[i], 0x80804020u) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvex
