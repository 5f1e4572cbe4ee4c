/*
 * Checks how an animation builds one full canvas per frame from bitmaps that may cover only part
 * of it. AddFrame starts from the background or from an earlier canvas, as the disposal of the
 * frame before demands, then puts the new bitmap on top and stores the result. A disposal
 * therefore shows only in the next frame, which is why several tests add a last frame with a null
 * bitmap: it draws nothing and reveals the canvas it started from.
 */
#include "graphics/GxAnimation.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quorvex {
namespace {

constexpr uint32_t kBackground = 0xFF0000FF;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00;

// Colour 0 leaves new pixels undefined: fill explicitly.
SmartPointer<GxBitmap> Solid(int w, int h, uint32_t colour) {
  SmartPointer<GxBitmap> b = GxBitmap::Create(w, h, colour);
  b->Fill(colour);
  return b;
}

class GxAnimationTest : public ::testing::Test {
 protected:
  GxAnimationTest() : anim(new GxAnimation(4, 4)) { anim->SetBackground(kBackground); }
  // Use this only for frames that were added: GetFrame returns null for any other index, and the
  // result is dereferenced unchecked.
  uint32_t At(int frame, int x, int y) { return *anim->GetFrame(frame)->GetBuffer(x, y); }
  SmartPointer<GxAnimation> anim;
};

TEST_F(GxAnimationTest, FirstFrameReplacesTheBackgroundInItsAreaTransparentPixelsIncluded) {
  SmartPointer<GxBitmap> piece = Solid(2, 2, 0);
  *piece->GetBuffer(0, 0) = kRed;
  // The piece covers x and y from 1 to 2. Its three zero pixels overwrite the background although
  // the transparency flag is set; only later frames let the canvas show through.
  EXPECT_TRUE(anim->AddFrame(1, 1, piece.get(), true, 100, GxAnimation::kDisposalKeep));
  EXPECT_EQ(At(0, 0, 0), kBackground);
  EXPECT_EQ(At(0, 1, 1), kRed);
  EXPECT_EQ(At(0, 2, 2), 0u);
  EXPECT_EQ(anim->GetDurationOfFrame(0), 100);
}

TEST_F(GxAnimationTest, LaterFramesOverlayAndKeepTransparentPixelsOfTheCanvas) {
  anim->AddFrame(0, 0, Solid(4, 4, kRed).get(), false, 10, GxAnimation::kDisposalKeep);
  SmartPointer<GxBitmap> piece = Solid(2, 1, 0);
  *piece->GetBuffer(1, 0) = kGreen;
  anim->AddFrame(0, 0, piece.get(), true, 10, GxAnimation::kDisposalKeep);
  EXPECT_EQ(At(1, 0, 0), kRed);
  EXPECT_EQ(At(1, 1, 0), kGreen);
  EXPECT_EQ(At(0, 1, 0), kRed);  // earlier canvases never change
}

TEST_F(GxAnimationTest, RestorePreviousStartsFromTheCanvasBeforeTheLastFrame) {
  anim->AddFrame(0, 0, Solid(4, 4, kRed).get(), false, 10, GxAnimation::kDisposalKeep);
  anim->AddFrame(0, 0, Solid(2, 2, kGreen).get(), false, 10, GxAnimation::kDisposalRestorePrevious);
  // Frame 1 asked to be undone, so this frame starts from the red canvas of frame 0 and not from
  // the green square.
  anim->AddFrame(3, 3, nullptr, false, 10, GxAnimation::kDisposalKeep);
  EXPECT_EQ(At(2, 0, 0), kRed);

  SmartPointer<GxAnimation> single(new GxAnimation(2, 2));
  // A first frame has no canvas before it to go back to, so its own pixels stay and the next frame
  // is still green.
  single->AddFrame(0, 0, Solid(2, 2, kGreen).get(), false, 10, GxAnimation::kDisposalRestorePrevious);
  single->AddFrame(0, 0, nullptr, false, 10, GxAnimation::kDisposalKeep);
  EXPECT_EQ(*single->GetFrame(1)->GetBuffer(0, 0), kGreen);
}

TEST_F(GxAnimationTest, RestoreBackgroundClearsOrFillsTheLastRectangle) {
  for (bool transparency : {true, false}) {
    SmartPointer<GxAnimation> a(new GxAnimation(4, 4));
    a->SetBackground(kBackground);
    a->AddFrame(0, 0, Solid(4, 4, kRed).get(), false, 10, GxAnimation::kDisposalKeep);
    a->AddFrame(1, 1, Solid(2, 2, kGreen).get(), transparency, 10,
                GxAnimation::kDisposalRestoreBackground);
    // The rectangle cleared is that of frame 1, (1, 1) to (2, 2), and the flag that counts is the
    // one frame 1 was added with, not the false passed here. Pixel (0, 0) lies outside and stays
    // red.
    a->AddFrame(0, 0, nullptr, false, 10, GxAnimation::kDisposalKeep);
    EXPECT_EQ(*a->GetFrame(2)->GetBuffer(1, 1), transparency ? 0u : kBackground);
    EXPECT_EQ(*a->GetFrame(2)->GetBuffer(0, 0), kRed);
    EXPECT_EQ(*a->GetFrame(1)->GetBuffer(1, 1), kGreen);
  }
}

TEST_F(GxAnimationTest, AHandedOverFrameGivesTheCanvasACopyWould) {
  // A first frame covering the canvas becomes the canvas; any other is
  // copied. Either way the canvas's pixels and opacity are those of the
  // bitmap copied over the background.
  struct Case {
    int x, y, w, h;
    uint32_t background;
    bool opaqueBitmap;
    // True only for an exact fit at the origin. The 4 x 5 bitmap covers the canvas too, but its
    // size differs, so it is copied.
    bool becomesCanvas;
  } cases[] = {
      {0, 0, 4, 4, kBackground, true, true},  {0, 0, 4, 4, kBackground, false, true},
      {0, 0, 4, 4, 0x800000FF, true, true},   {1, 0, 4, 4, kBackground, true, false},
      {0, 0, 3, 4, kBackground, true, false}, {0, 0, 4, 5, kBackground, true, false},
  };
  for (const Case& c : cases) {
    SmartPointer<GxBitmap> bitmap = Solid(c.w, c.h, kRed);
    *bitmap->GetBuffer(1, 1) = 0;
    bitmap->SetOpaque(c.opaqueBitmap);
    SmartPointer<GxAnimation> handed(new GxAnimation(4, 4)), copied(new GxAnimation(4, 4));
    handed->SetBackground(c.background);
    copied->SetBackground(c.background);
    // A raw pointer asks for a copy, a SmartPointer hands the bitmap over. The copy comes first,
    // while the bitmap is still untouched, because afterwards it may be the other animation's
    // canvas.
    ASSERT_TRUE(copied->AddFrame(c.x, c.y, bitmap.get(), true, 10, GxAnimation::kDisposalKeep));
    ASSERT_TRUE(handed->AddFrame(c.x, c.y, bitmap, true, 10, GxAnimation::kDisposalKeep));
    SmartPointer<GxBitmap> canvas = handed->GetFrame(0), expected = copied->GetFrame(0);
    EXPECT_EQ(canvas.get() == bitmap.get(), c.becomesCanvas) << c.x << " " << c.w << "x" << c.h;
    EXPECT_EQ(canvas->IsOpaque(), expected->IsOpaque()) << c.x << " " << c.w << "x" << c.h;
    EXPECT_EQ(std::memcmp(canvas->GetBuffer(), expected->GetBuffer(), 4 * 4 * 4), 0) << c.x << " " << c.w;

    // A later frame handed over is drawn onto a copy of the canvas.
    SmartPointer<GxBitmap> second = Solid(4, 4, kGreen);
    ASSERT_TRUE(handed->AddFrame(0, 0, second, false, 10, GxAnimation::kDisposalKeep));
    // Even an exact fit is not taken over after the first frame.
    EXPECT_NE(handed->GetFrame(1).get(), second.get());
    EXPECT_EQ(*handed->GetFrame(1)->GetBuffer(1, 1), kGreen);
    // Pixel (2, 2) would be green here if the second frame had been drawn into the first canvas
    // itself.
    EXPECT_EQ(*handed->GetFrame(0)->GetBuffer(2, 2), *expected->GetBuffer(2, 2));
  }
}

TEST_F(GxAnimationTest, LoopCountAndFrameLookups) {
  EXPECT_EQ(anim->GetLoopCount(), 0);
  anim->SetLoopCount(0);
  // An explicit 0 reads back as -1, which keeps it apart from a count that was never set.
  EXPECT_EQ(anim->GetLoopCount(), -1);
  anim->SetLoopCount(3);
  EXPECT_EQ(anim->GetLoopCount(), 3);
  anim->AddFrame(0, 0, nullptr, false, 50, GxAnimation::kDisposalKeep);
  EXPECT_EQ(anim->GetFrameCount(), 1);
  EXPECT_FALSE(anim->GetFrame(-1));
  EXPECT_FALSE(anim->GetFrame(1));
  EXPECT_EQ(anim->GetDurationOfFrame(1), 0);
  EXPECT_EQ(At(0, 3, 3), kBackground);
  EXPECT_TRUE(anim->IsAnimation());
  EXPECT_EQ(anim->GetSize(), (GxSize{4, 4}));
}

TEST_F(GxAnimationTest, ACanvasBeyondThePixelCapAddsNoFrame) {
  // This would be 3.6 billion pixels. AddFrame reports the failure and leaves the frame list as it
  // was.
  SmartPointer<GxAnimation> huge(new GxAnimation(60000, 60000));
  EXPECT_FALSE(huge->AddFrame(0, 0, nullptr, false, 0, GxAnimation::kDisposalKeep));
  EXPECT_EQ(huge->GetFrameCount(), 0);
}

}  // namespace
}  // namespace quorvex
