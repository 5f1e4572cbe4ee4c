/*
 * Paints platform controls into a small bitmap and tells from single pixels what was drawn and
 * where. The main fixture writes a temporary bundle of control images, each recognisable by its
 * colour, and points the resource variable at it. The painter keeps loaded images across tests, so
 * the fixture resets them before and after each one. Sliders' tracks and buttons are checked
 * against computed positions and shades instead, and the last tests go through the render context
 * and the shipped bundle.
 */
#include "remote/replay/RxPlatformControlPainter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "remote/context/RxConfig.h"
#include "remote/replay/RxRenderContextCG.h"
#include "remote/replay/RxRenderNode.h"
#include "testing/SourcePath.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/ScopedEnv.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

using platform::GraphicsContext;
using platform::RefPtr;

constexpr uint32_t kBlack = 0xFF000000u;

uint32_t Pixel(GraphicsContext& c, int x, int y) {
  // Pending drawing has to reach the bitmap before its memory is read.
  c.Flush();
  uint32_t p;
  // On a little-endian machine the BGRA bytes read as one number of the form 0xAARRGGBB, the form
  // of the colours in these tests. The copy avoids reading the byte buffer through a pointer of
  // another type.
  std::memcpy(&p, c.BitmapData() + static_cast<size_t>(y) * c.BytesPerRow() + x * 4, 4);
  return p;
}

// Shift 0 takes blue, 8 green, 16 red and 24 alpha.
int Channel(uint32_t p, int shift) { return static_cast<int>((p >> shift) & 255); }

// A bundle whose every control image is 8 x 8 pixels: the top half a colour
// of its own, the bottom half black, so that a pixel tells which image was
// drawn and whether it stands upright.
class RxPlatformControlPainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bundle = m_resources.path() + "/remote_cg.bundle";
    ASSERT_EQ(mkdir(bundle.c_str(), 0700), 0);
    size_t count = 0;
    const char* const* names = RxPlatformControlPainter::ImageNames(&count);
    ASSERT_EQ(count, 18u);
    for (size_t i = 0; i < count; ++i) {
      // Multiples of one number keep the colours distinct and never black. For the 18 names no
      // channel overflows into the next: the last is 18 * 13, 18 * 11, 18 * 7, that is (234, 198,
      // 126).
      const uint32_t color = 0xFF000000u | static_cast<uint32_t>((i + 1) * 0x0D0B07u & 0xFFFFFFu);
      m_colors[names[i]] = color;
      std::vector<uint32_t> px(64, kBlack);
      // The first 32 of the 64 pixels are rows 0 to 3, the top half.
      for (int p = 0; p < 32; ++p) px[p] = color;
      RefPtr<platform::Image> image = platform::Image::CreateCopyOfData(
          reinterpret_cast<const uint8_t*>(px.data()), 8, 8, 32, platform::PixelFormat::kPremultipliedBGRA);
      ASSERT_TRUE(image->WritePng(bundle + "/" + names[i]));
    }
    // This comes after the files are written and drops images that an earlier test loaded from its
    // own directory.
    RxPlatformControlPainter::ResetImagesForTesting();
    m_canvas = GraphicsContext::CreateBitmap(80, 60, platform::PixelFormat::kPremultipliedBGRA,
                                             platform::ContextOrigin::kTopDown);
  }
  void TearDown() override {
    // The configuration is shared by the whole process, so the switch is put back here, where it
    // also happens after a test that stopped at a failed ASSERT.
    RxConfig::Instance()->suppressScrollbars = false;
    RxPlatformControlPainter::ResetImagesForTesting();
  }

  // Must stay declared before m_env, whose initialiser takes the path from it. Destruction runs
  // the other way, so m_env goes while the directory object still exists.
  testing_support::TempDir m_resources;
  testing_support::ScopedEnv m_env{"TALVO_RESOURCES", m_resources.path().c_str()};
  // Expected top-half colour by image name. Looking up an unknown name with operator[] gives 0,
  // the same as an untouched pixel, so names must match the bundle's exactly.
  std::map<std::string, uint32_t> m_colors;
  RefPtr<GraphicsContext> m_canvas;
};

// In the table below, 0x1 selects the disabled image, 0x2 the checked one, and 0x40 the vertical
// one. For arrows 0x80 turns left into right and up into down.
struct ImageCase {
  RxPlatformControlType type;
  int flags;
  const char* image;
};

TEST_F(RxPlatformControlPainterTest, EachImageControlDrawsItsImageUprightIntoTheRectangle) {
  // All 18 images occur. The one with 0x40 and 0x80 added shows that a checkbox ignores the flags
  // for direction.
  const std::vector<ImageCase> cases = {
      {kControlCheckbox, 0x0, "checkbox_unchecked.png"},
      {kControlCheckbox, 0x2, "checkbox_checked.png"},
      {kControlCheckbox, 0x1, "checkbox_unchecked_disabled.png"},
      {kControlCheckbox, 0x3, "checkbox_checked_disabled.png"},
      {kControlCheckbox, 0x3 | 0x40 | 0x80, "checkbox_checked_disabled.png"},
      {kControlRadio, 0x0, "radio_off.png"},
      {kControlRadio, 0x2, "radio_on.png"},
      {kControlRadio, 0x1, "radio_off_disabled.png"},
      {kControlRadio, 0x3, "radio_on_disabled.png"},
      {kControlSliderThumb, 0x0, "slider_thumb_horizontal.png"},
      {kControlSliderThumb, 0x40, "slider_thumb_vertical.png"},
      {kControlScrollbarTrack, 0x0, "scrollbar_track_horizontal.png"},
      {kControlScrollbarTrack, 0x40, "scrollbar_track_vertical.png"},
      {kControlScrollbarArrow, 0x0, "scrollbar_arrow_left.png"},
      {kControlScrollbarArrow, 0x80, "scrollbar_arrow_right.png"},
      {kControlScrollbarArrow, 0x40, "scrollbar_arrow_up.png"},
      {kControlScrollbarArrow, 0x40 | 0x80, "scrollbar_arrow_down.png"},
      {kControlScrollbarThumb, 0x0, "scrollbar_thumb_horizontal.png"},
      {kControlScrollbarThumb, 0x40, "scrollbar_thumb_vertical.png"},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " flags " + std::to_string(c.flags));
    EXPECT_EQ(RxPlatformControlPainter::ImageNameFor(c.type, c.flags), c.image);
    m_canvas->ClearRect(platform::Rect(0, 0, 80, 60));
    // The 8 x 8 image is stretched to 16 x 12, covering x 10 to 25 and y 20 to 31. Its colours
    // meet at y 20 + 6 = 26, so samples at y 21 and 24 see the top half and those at 30 and 31 the
    // black one.
    RxPlatformControlPainter::Paint(*m_canvas, c.type, c.flags, RxIntRect(10, 20, 16, 12));
    const uint32_t color = m_colors[c.image];
    EXPECT_EQ(Pixel(*m_canvas, 11, 21), color);   // top-left: the image's top half
    EXPECT_EQ(Pixel(*m_canvas, 24, 24), color);
    EXPECT_EQ(Pixel(*m_canvas, 11, 30), kBlack);  // bottom half
    EXPECT_EQ(Pixel(*m_canvas, 24, 31), kBlack);
    EXPECT_EQ(Pixel(*m_canvas, 9, 25), 0u);       // nothing outside the rectangle
    EXPECT_EQ(Pixel(*m_canvas, 26, 25), 0u);
    EXPECT_EQ(Pixel(*m_canvas, 15, 19), 0u);
    EXPECT_EQ(Pixel(*m_canvas, 15, 32), 0u);
    // Depth 0 means that every graphics state saved while painting was restored.
    EXPECT_EQ(m_canvas->SaveDepth(), 0);
  }
}

TEST_F(RxPlatformControlPainterTest, SuppressedScrollBarsAndMissingImagesDrawNothing) {
  RxConfig::Instance()->suppressScrollbars = true;
  for (RxPlatformControlType type : {kControlScrollbarTrack, kControlScrollbarArrow, kControlScrollbarThumb}) {
    RxPlatformControlPainter::Paint(*m_canvas, type, 0x40, RxIntRect(0, 0, 80, 60));
    EXPECT_EQ(Pixel(*m_canvas, 40, 10), 0u) << type;
  }
  // Suppression is for scroll bars only.
  RxPlatformControlPainter::Paint(*m_canvas, kControlSliderThumb, 0, RxIntRect(0, 0, 80, 60));
  EXPECT_EQ(Pixel(*m_canvas, 40, 10), m_colors["slider_thumb_horizontal.png"]);

  const std::string missing = m_resources.path() + "/remote_cg.bundle/radio_on.png";
  ASSERT_EQ(unlink(missing.c_str()), 0);
  // Whatever the painter has kept is dropped, so the radio image must be looked up in a bundle
  // that no longer has it.
  RxPlatformControlPainter::ResetImagesForTesting();
  m_canvas->ClearRect(platform::Rect(0, 0, 80, 60));
  RxPlatformControlPainter::Paint(*m_canvas, kControlRadio, 0x2, RxIntRect(0, 0, 80, 60));
  EXPECT_EQ(Pixel(*m_canvas, 40, 10), 0u);
  EXPECT_EQ(m_canvas->SaveDepth(), 0);
}

// An image found once is kept: later changes to the bundle do not matter.
TEST_F(RxPlatformControlPainterTest, ImagesAreLoadedOncePerProcess) {
  RxPlatformControlPainter::Paint(*m_canvas, kControlCheckbox, 0, RxIntRect(0, 0, 8, 8));
  const std::string file = m_resources.path() + "/remote_cg.bundle/checkbox_unchecked.png";
  // With the file gone, the second paint on the cleared canvas has to use the image kept from the
  // first.
  ASSERT_EQ(unlink(file.c_str()), 0);
  m_canvas->ClearRect(platform::Rect(0, 0, 80, 60));
  RxPlatformControlPainter::Paint(*m_canvas, kControlCheckbox, 0, RxIntRect(0, 0, 8, 8));
  EXPECT_EQ(Pixel(*m_canvas, 4, 1), m_colors["checkbox_unchecked.png"]);
}

// Two drawing threads that need the same image first at the same time both
// draw it, from one load.
TEST_F(RxPlatformControlPainterTest, TwoThreadsLoadingOneImageBothDrawIt) {
  // Each thread draws on a canvas of its own, which leaves the painter's image store as what they
  // share. SetUp has just emptied that store, so neither thread finds the image loaded beforehand
  // by another test.
  RefPtr<GraphicsContext> canvases[2];
  for (RefPtr<GraphicsContext>& c : canvases) {
    c = GraphicsContext::CreateBitmap(8, 8, platform::PixelFormat::kPremultipliedBGRA,
                                      platform::ContextOrigin::kTopDown);
  }
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes i while the thread may still be
    // starting.
    threads[i] = std::thread([&canvases, i] {
      RxPlatformControlPainter::Paint(*canvases[i], kControlRadio, 0x3, RxIntRect(0, 0, 8, 8));
    });
  }
  // Both threads must be done before their canvases are read.
  for (std::thread& t : threads) t.join();
  for (RefPtr<GraphicsContext>& c : canvases) EXPECT_EQ(Pixel(*c, 4, 1), m_colors["radio_on_disabled.png"]);
}

struct SliderCase {
  int flags;
  RxIntRect rect;
  platform::Rect bar;  // whole pixels the bar covers
};

TEST_F(RxPlatformControlPainterTest, SliderTracksAreFourUnitBarsCentredInTheRectangle) {
  const uint32_t kTrack = 0xFFE3DDD8u;  // (227, 221, 216)
  // The bar is 4 thick and runs the full length of the rectangle. With 0x40 it is vertical: 10 +
  // (10 - 4) / 2 = 13 is its x in the first case. Without it, y is 5 + (20 - 4) / 2 = 13. The
  // third case adds 0x1, which changes nothing in the colour.
  for (const SliderCase& c : std::vector<SliderCase>{
           {0x40, RxIntRect(10, 5, 10, 40), platform::Rect(13, 5, 4, 40)},
           {0x0, RxIntRect(10, 5, 60, 20), platform::Rect(10, 13, 60, 4)},
           {0x40 | 0x1, RxIntRect(0, 0, 20, 30), platform::Rect(8, 0, 4, 30)}}) {
    SCOPED_TRACE(c.flags);
    m_canvas->ClearRect(platform::Rect(0, 0, 80, 60));
    RxPlatformControlPainter::Paint(*m_canvas, kControlSliderTrack, c.flags, c.rect);
    const int x0 = static_cast<int>(c.bar.x), y0 = static_cast<int>(c.bar.y);
    // These are the last pixels inside the bar, hence the - 1; one step further must be untouched.
    const int x1 = x0 + static_cast<int>(c.bar.width) - 1, y1 = y0 + static_cast<int>(c.bar.height) - 1;
    EXPECT_EQ(Pixel(*m_canvas, x0, y0), kTrack);
    EXPECT_EQ(Pixel(*m_canvas, x1, y1), kTrack);
    if (x0 > 0) {
      EXPECT_EQ(Pixel(*m_canvas, x0 - 1, y0), 0u);
    }
    EXPECT_EQ(Pixel(*m_canvas, x1 + 1, y1), 0u);
    // The third bar starts at y 0, where the row above would lie in front of the bitmap's memory.
    if (y0 > 0) {
      EXPECT_EQ(Pixel(*m_canvas, x0, y0 - 1), 0u);
    }
    EXPECT_EQ(Pixel(*m_canvas, x1, y1 + 1), 0u);
  }
}

class RxButtonPainterTest : public RxPlatformControlPainterTest {
 protected:
  // Paints a 40 x 20 button at (0, 0) over white.
  void PaintButton(int flags, const RxIntRect& rect = RxIntRect(0, 0, 40, 20)) {
    // Covering the canvas in opaque white wipes out the previous button, so several calls in one
    // test stay independent, and gives a light border a known ground to be compared with.
    m_canvas->SetFillColor(platform::Color(1, 1, 1, 1));
    m_canvas->FillRect(platform::Rect(0, 0, 80, 60));
    RxPlatformControlPainter::Paint(*m_canvas, kControlButtonLike, flags, rect);
    EXPECT_EQ(m_canvas->SaveDepth(), 0);
  }
  // Reads the blue channel only, which stands for the shade as long as the colour is a true grey.
  int Grey(int x, int y) { return Channel(Pixel(*m_canvas, x, y), 0); }
  bool IsBlack(int x, int y) { return Pixel(*m_canvas, x, y) == kBlack; }
};

// If either side is short, here 4 wide or 3 high, border, gradient and indicator are all left out,
// even when the flags ask for them. The shade comes from 221 / 255 + 0.105 = 0.972, times 255
// about 248.
TEST_F(RxButtonPainterTest, ANarrowButtonIsOneLightFill) {
  // 0xDDDDDD with its lightness raised by 0.105: 248 (within rounding).
  PaintButton(0x4 | 0x10, RxIntRect(10, 10, 4, 30));
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {13, 10}, {10, 39}, {13, 39}}) {
    EXPECT_NEAR(Grey(x, y), 248, 1) << x << "," << y;
    // Red equal to blue backs up the use of one channel in Grey().
    EXPECT_EQ(Channel(Pixel(*m_canvas, x, y), 16), Grey(x, y));
  }
  EXPECT_EQ(Pixel(*m_canvas, 14, 20), 0xFFFFFFFFu);
  EXPECT_EQ(Pixel(*m_canvas, 9, 20), 0xFFFFFFFFu);
  PaintButton(0, RxIntRect(10, 10, 30, 3));
  EXPECT_NEAR(Grey(20, 11), 248, 1);
  EXPECT_EQ(Pixel(*m_canvas, 20, 13), 0xFFFFFFFFu);
}

TEST_F(RxButtonPainterTest, BorderAndGradientFollowTheFlags) {
  // Light (248) at the top edge to 0xDD at the bottom one; rows 2 and 16
  // mirror each other.
  PaintButton(0);
  // Falling from 248 to 221 over 20 rows loses about 1.35 a row, which puts row 2 near 244.6 and
  // row 16 near 225.7, inside the tolerance of 3.
  const int top = Grey(20, 2), bottom = Grey(20, 16);
  EXPECT_NEAR(top, 244, 3);
  EXPECT_NEAR(bottom, 225, 3);
  // Taken halfway down the left edge, away from the corners. The border must be darker than the
  // white ground but still light.
  const int border = Grey(0, 10);
  EXPECT_LT(border, 255);
  EXPECT_GT(border, 200);
  PaintButton(0x8);  // reversed gradient
  EXPECT_NEAR(Grey(20, 2), bottom, 1);
  EXPECT_NEAR(Grey(20, 16), top, 1);
  PaintButton(0x4);  // stronger border
  EXPECT_LT(Grey(0, 10), border);
  // The flag for the stronger border must leave the fill as it was.
  EXPECT_EQ(Grey(20, 2), top);
  EXPECT_FALSE(IsBlack(27, 8));
}

// Pixels in the first list must be wholly black; those in the second may have any other value, so
// partly covered edges do not matter there.
struct IndicatorCase {
  int flags;
  std::vector<std::pair<int, int>> black;
  std::vector<std::pair<int, int>> notBlack;
};

// The flag 0x10 turns the indicator on, 0x20 moves it to the left and 0x200 makes it dots. The
// last case lacks 0x10 and so shows nothing. Between y 10 and 11 the triangle's sides have closed
// in from 27 and 33 to 29 and 31, which leaves pixels 29 and 30 fully black. The dots are 2 x 2
// and 4 apart, at x 25, 29 and 33.
TEST_F(RxButtonPainterTest, TheDropDownIndicatorIsATriangleOrThreeDots) {
  // 40 x 20 at the origin: triangle (27, 7) (33, 7) (30, 13) at the right,
  // (7, 7) (13, 7) (10, 13) at the left; dots from x 25 (right) or 5 (left)
  // at y 10.
  for (const IndicatorCase& c : std::vector<IndicatorCase>{
           {0x10, {{29, 8}, {31, 8}, {29, 10}, {30, 10}}, {{26, 8}, {34, 8}, {30, 14}, {9, 8}}},
           {0x10 | 0x20, {{9, 8}, {11, 8}, {9, 10}, {10, 10}}, {{6, 8}, {14, 8}, {30, 8}}},
           {0x10 | 0x200, {{25, 10}, {26, 11}, {29, 10}, {33, 11}}, {{27, 10}, {31, 10}, {35, 10}, {25, 12}, {30, 8}}},
           {0x10 | 0x20 | 0x200, {{5, 10}, {6, 11}, {9, 10}, {13, 11}}, {{4, 10}, {7, 10}, {11, 10}, {15, 10}}},
           {0x200 | 0x20, {}, {{5, 10}, {9, 10}, {13, 10}, {30, 8}}}}) {
    SCOPED_TRACE(c.flags);
    PaintButton(c.flags);
    for (const auto& [x, y] : c.black) EXPECT_TRUE(IsBlack(x, y)) << x << "," << y;
    for (const auto& [x, y] : c.notBlack) EXPECT_FALSE(IsBlack(x, y)) << x << "," << y;
  }
}

// Through the page's render command: the rectangle moves with the render
// node, the logged types report it, and the silent types do nothing.
TEST_F(RxPlatformControlPainterTest, TheRenderCommandPlacesControlsAtTheNodeAndLogsTheUndrawnTypes) {
  SmartPointer<RxRenderContextCG> context = RxRenderContextCG::Create(m_canvas.get());
  context->GCEnterRenderNode(RxRenderNode::CreateRemote(RxIntRect(30, 20, 40, 30), false).get());
  // The node's origin (30, 20) is added to the rectangle, so the checkbox covers x 32 to 39 and y
  // 23 to 30.
  context->GCDrawPlatformControl(kControlCheckbox, 0x2, RxIntRect(2, 3, 8, 8));
  // Capturing starts after the checkbox, so the lines compared below come from the three types
  // that draw nothing.
  testing_support::LogCapture log;
  context->GCDrawPlatformControl(static_cast<RxPlatformControlType>(4), 0x41, RxIntRect(1, 2, 30, 10));
  context->GCDrawPlatformControl(static_cast<RxPlatformControlType>(9), 0x2, RxIntRect(0, 0, 40, 30));
  context->GCDrawPlatformControl(static_cast<RxPlatformControlType>(18), 0x2, RxIntRect(0, 0, 40, 30));
  context->GCLeaveRenderNode();
  // The context was given a raw pointer to the canvas, so it is released while m_canvas is still
  // alive.
  context = nullptr;
  EXPECT_EQ(Pixel(*m_canvas, 32, 23), m_colors["checkbox_checked.png"]);
  EXPECT_EQ(Pixel(*m_canvas, 39, 30), kBlack);
  EXPECT_EQ(Pixel(*m_canvas, 31, 23), 0u);
  EXPECT_EQ(Pixel(*m_canvas, 40, 23), 0u);
  // Lies inside the rectangles of types 9 and 18, which must leave it untouched.
  EXPECT_EQ(Pixel(*m_canvas, 50, 40), 0u);
  // The logged rectangle is already moved: (1, 2) at the node becomes 31,22. The flags 0x41 appear
  // in decimal as 65. Comparing all lines shows that types 9 and 18 log nothing.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"DrawPlatformControl(id:4, flag:65, rect:[31,22-30x10])"});
}

// The shipped bundle holds every control image and the loading icon.
TEST(RxPlatformControlBundleTest, TheShippedBundleHasEveryImage) {
  // Must live through the loop, since the loader is called there and the variable has to point at
  // the shipped resources until then.
  testing_support::ScopedEnv env("TALVO_RESOURCES", testing_support::SourcePath("/resources").c_str());
  size_t count = 0;
  const char* const* names = RxPlatformControlPainter::ImageNames(&count);
  std::vector<std::string> all(names, names + count);
  // The painter's list does not include the loading icon, so it is added by hand.
  all.push_back("image_loading.png");
  for (const std::string& name : all) {
    RefPtr<platform::Image> image = RxRenderContextCG::LoadImageFromBundle(name);
    // A missing image has to stop the test here, before its size is read through a null pointer.
    ASSERT_TRUE(image) << name;
    EXPECT_GE(image->Width(), 8) << name;
    EXPECT_GE(image->Height(), 8) << name;
  }
}

}  // namespace
}  // namespace quorvex
