#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/DrawingContext.h"
#include "tests/platform/ui/UiTest.h"

namespace platform::ui {
namespace {

constexpr uint32_t kRed = 0xffe61a1a, kGreen = 0xff1ab333, kBlue = 0xff1a33e6, kYellow = 0xffe6cc1a, kClear = 0;

// A 40 x 40-point picture at 2 pixels per point: red, green, blue and
// yellow quadrants, read left to right, top to bottom.
Picture Quadrants() {
  auto dc = DrawingContext::Begin(Size{40, 40}, true, 2);
  GraphicsContext& ctx = dc->Context();
  const Color colors[] = {Color(0.9, 0.1, 0.1, 1), Color(0.1, 0.7, 0.2, 1), Color(0.1, 0.2, 0.9, 1),
                          Color(0.9, 0.8, 0.1, 1)};
  for (int i = 0; i < 4; ++i) {
    ctx.SetFillColor(colors[i]);
    ctx.FillRect(Rect((i % 2) * 20, (i / 2) * 20, 20, 20));
  }
  return Picture(dc->TakeImage(), 2);
}

class ImageViewTest : public UiTest {};

// The picture view draws its picture placed in its bounds (60 x 30 points,
// at (10, 10) of an 80 x 60 holder) as its placement says, and with
// clipping on nothing of it shows outside the bounds. Probes are holder
// points.
TEST_F(ImageViewTest, DrawsScalesAndClipsItsPicture) {
  struct Probe {
    double x, y;
    uint32_t argb;
  };
  struct Case {
    const char* name;
    ContentPlacement placement;
    bool clips;
    std::vector<Probe> probes;
  } cases[] = {
      {"resize: stretched to the bounds", ContentPlacement::kResize, true,
       {{15, 15, kRed}, {65, 15, kGreen}, {15, 35, kBlue}, {65, 35, kYellow}, {5, 5, kClear}}},
      {"aspect fit: 30 x 30, centred", ContentPlacement::kAspectFit, true,
       {{30, 15, kRed}, {50, 15, kGreen}, {30, 35, kBlue}, {50, 35, kYellow}, {20, 25, kClear}, {60, 25, kClear}}},
      {"aspect fill: 60 x 60, centred, cut to the bounds", ContentPlacement::kAspectFill, true,
       {{15, 12, kRed}, {65, 12, kGreen}, {15, 38, kBlue}, {65, 38, kYellow}, {15, 5, kClear}, {65, 45, kClear}}},
      {"aspect fill without clipping spills over", ContentPlacement::kAspectFill, false,
       {{15, 5, kRed}, {65, 45, kYellow}}},
      {"centre: natural size, cut above and below", ContentPlacement::kCenter, true,
       {{25, 12, kRed}, {55, 12, kGreen}, {25, 38, kBlue}, {55, 38, kYellow}, {25, 7, kClear}, {15, 25, kClear}}},
      {"top left: natural size from the corner", ContentPlacement::kTopLeft, true,
       {{15, 15, kRed}, {45, 15, kGreen}, {15, 35, kBlue}, {45, 35, kYellow}, {60, 25, kClear}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = View::Create(Rect(0, 0, 80, 60));
    auto view = ImageView::Create(Quadrants(), Rect(10, 10, 60, 30));
    view->SetContentPlacement(c.placement);
    view->SetClipsChildren(c.clips);
    holder->AddChild(view);
    window->AddChild(holder);
    RefPtr<Image> image = holder->Snapshot(2);
    ASSERT_TRUE(image);
    for (const Probe& p : c.probes)
      EXPECT_TRUE(PixelNear(PixelAt(*image, static_cast<int>(p.x * 2), static_cast<int>(p.y * 2)), p.argb, 2))
          << "at " << p.x << ", " << p.y;
    holder->RemoveFromParent();
  }
}

}  // namespace
}  // namespace platform::ui
