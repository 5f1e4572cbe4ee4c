// The demo's --png file on a high-density tablet (pad idiom at scale 2): the
// page is drawn through grid tiles painted on the tile-drawing thread. The
// picture is written once the thread's queues are empty and its images are
// on their tiles, so it shows the page as the server last patched it, and
// the run names how many tiles were painted, their memory and the budget.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/render/PngPixels.h"
#include "tests/integration/DemoPageRun.h"

namespace quorvex {
namespace demo_grid_tiles {

// Inside the page's overlay square (demo_page.py): the green square under
// the violet overlay at half alpha, as the page's own patch leaves it.
constexpr int kGridProbeX = 360;
constexpr int kGridProbeY = 190;
constexpr uint32_t kGridSquareUnderViolet = ((0x10 + 0x8B) / 2) << 16 | ((0xB9 + 0x5C) / 2) << 8 | ((0x81 + 0xF6) / 2);

struct GridLine {
  unsigned long long painted = 0;
  unsigned long long bitmaps = 0;
  double memoryMiB = -1;
  double budgetMiB = -1;
};

// The last "grid tiles" line of the run, or false when there is none.
bool LastGridLine(const std::string& output, GridLine* line) {
  const std::string prefix = "page: grid tiles: ";
  const size_t at = output.rfind(prefix);
  if (at == std::string::npos) return false;
  return sscanf(output.c_str() + at + prefix.size(),
                "%llu painted on the tile-drawing thread, %llu tile bitmaps holding %lf MiB, budget %lf MiB",
                &line->painted, &line->bitmaps, &line->memoryMiB, &line->budgetMiB) == 4;
}

// The window's picture position of a page point, from the geometry the run
// prints for the picture named when.
bool PagePointInPicture(const std::string& output, const std::string& when, int x, int y, int* px, int* py,
                        double* scale) {
  const size_t at = output.find("page: " + when + ": graphics context");
  if (at == std::string::npos) return false;
  const size_t open = output.find('(', at);
  double width = 0, height = 0, originX = 0, originY = 0, zoom = 0, offsetX = 0, offsetY = 0;
  if (open == std::string::npos ||
      sscanf(output.c_str() + open,
             "(%lf x %lf points at scale %lf; main frame view at (%lf, %lf), zoom %lf, offset (%lf, %lf)", &width,
             &height, scale, &originX, &originY, &zoom, &offsetX, &offsetY) != 8) {
    return false;
  }
  *px = static_cast<int>((originX + x * zoom - offsetX) * *scale);
  *py = static_cast<int>((originY + y * zoom - offsetY) * *scale);
  return true;
}

TEST(DemoPageGridTilesTest, ATabletAtScaleTwoDrawsThePageThroughGridTiles) {
  testing_support::TempDir temp;
  const std::string file = temp.path() + "/page.png";
  testing_support::RenderPeerProcess peer;
  testing_support::ChildProcess demo;
  ASSERT_TRUE(demo_run::StartDemoPage(peer, demo, temp.path(), file, {},
                                      {"TALVO_DEVICE_IDIOM=pad", "TALVO_SCREEN_SCALE=2"}));
  // The first picture of the drawn page, taken after a quiet spell, then
  // the server ends the session.
  ASSERT_TRUE(demo.ReadUntil(
      [&] {
        const size_t at = demo.Output().find("page: grid tiles: ");
        return at != std::string::npos && demo.Output().find('\n', at) != std::string::npos;
      },
      demo_run::kWaitMs))
      << demo.Output();
  int status = -2;
  ASSERT_TRUE(demo_run::EndByTheServer(peer, demo, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("the tile-drawing thread was still busy"), std::string::npos) << output;

  GridLine grid;
  ASSERT_TRUE(LastGridLine(output, &grid)) << output;
  EXPECT_GT(grid.painted, 0u) << output;
  EXPECT_GT(grid.bitmaps, 0u) << output;
  EXPECT_GT(grid.memoryMiB, 0) << output;
  EXPECT_GT(grid.budgetMiB, 0) << output;
  EXPECT_LE(grid.memoryMiB, grid.budgetMiB) << output;

  // A tablet's window, 768 x 1024 points, at scale 2.
  testing_support::PngPicture picture;
  ASSERT_TRUE(testing_support::LoadPngPicture(file, picture));
  EXPECT_EQ(picture.width, 1536);
  EXPECT_EQ(picture.height, 2048);
  int px = 0, py = 0;
  double scale = 0;
  ASSERT_TRUE(PagePointInPicture(output, "at the server's disconnect", kGridProbeX, kGridProbeY, &px, &py, &scale))
      << output;
  EXPECT_EQ(scale, 2);
  ASSERT_LT(px, picture.width);
  ASSERT_LT(py, picture.height);
  EXPECT_LE(testing_support::ChannelDifference(picture.At(px, py) & 0xFFFFFFu, kGridSquareUnderViolet, 3), 4)
      << std::hex << "pixel 0x" << picture.At(px, py) << "\n"
      << output;
}

}  // namespace demo_grid_tiles
}  // namespace quorvex
