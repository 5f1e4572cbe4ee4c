// The demo against the rendering peer: the page's document element streams
// a two-page PDF (demo_page.py draws it with pycairo), which the client
// library's document view shows in place, below its "Open in ..." bar, and
// which scrolls with the page. Its pages, drawn in the demo's picture, are
// held against the same file rendered by pdftoppm (poppler's Splash
// rasteriser, where the device draws through poppler's Cairo backend).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/render/PngPixels.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;
using testing_support::RenderPeerProcess;

const std::string kPageScript = testing_support::SourcePath("/testing/peers/demo_page.py");
constexpr int kWaitMs = 120000;  // only a hang reaches it

// demo_page.py's document element and its pages; a tablet's bar is 50
// points tall and the document view puts its pages 8 points apart.
constexpr int kDocumentX = 256;
constexpr int kDocumentY = 402;
constexpr int kPageWidth = 216;
constexpr int kPageHeight = 120;
constexpr int kBarHeight = 50;
constexpr int kPageGap = 8;

// The window's scale and the main frame view's origin and offset the run
// printed with the picture written `when`.
bool PictureGeometry(const std::string& output, const std::string& when, double* scale, double* originX,
                     double* originY, double* offsetX, double* offsetY) {
  const size_t at = output.find("page: " + when + ": graphics context");
  if (at == std::string::npos) return false;
  const size_t open = output.find('(', at);
  double width = 0, height = 0, zoom = 0;
  return open != std::string::npos &&
         sscanf(output.c_str() + open,
                "(%lf x %lf points at scale %lf; main frame view at (%lf, %lf), zoom %lf, offset (%lf, %lf)", &width,
                &height, scale, originX, originY, &zoom, offsetX, offsetY) == 8 &&
         zoom == 1;
}

TEST(DemoPageDocumentTest, ThePagesDocumentIsShownInPlaceAsPdftoppmDrawsIt) {
  testing_support::TempDir temp;
  const std::string pdf = temp.path() + "/document.pdf";
  std::string output;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", kPageScript, "--document", pdf}, &output)) << output;
  ASSERT_TRUE(testing_support::RunCommand({"pdftoppm", "-r", "72", "-png", pdf, temp.path() + "/poppler"}, &output))
      << output;

  RenderPeerProcess peer;
  ASSERT_TRUE(peer.Start({"--handshake", "--pages"}));
  ChildProcess demo;
  const std::string picture = temp.path() + "/page.png";
  // A tablet at scale 1, the page scrolled by 300 points: both pages above
  // the bar fixed to the viewport.
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--plain", "--png",
                          picture, "--seconds", "120", "--scroll", "0,300"},
                         ChildProcess::kStdoutAndStderr,
                         {"TALVO_HOME=" + temp.path(), "TALVO_DEVICE_IDIOM=pad", "TALVO_SCREEN_SCALE=1"}));
  // The picture written after the drag, while the session (and with it the
  // document element) still stands.
  const std::string drawn = "page: after the drag: graphics context";
  ASSERT_TRUE(demo.ReadUntil([&] { return demo.Output().find(drawn) != std::string::npos; }, kWaitMs))
      << demo.Output();
  const std::string whileRunning = temp.path() + "/scrolled.png";
  ASSERT_TRUE(testing_support::RunCommand({"cp", picture, whileRunning}, &output)) << output;
  ASSERT_TRUE(peer.Send("{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}"));
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& run = demo.Output();
  EXPECT_EQ(0, status) << run;
  EXPECT_NE(run.find("page: document 0x80000035 streams \"harbour-timetable.pdf\""), std::string::npos) << run;

  double scale = 0, originX = 0, originY = 0, offsetX = 0, offsetY = 0;
  ASSERT_TRUE(PictureGeometry(run, "after the drag", &scale, &originX, &originY, &offsetX, &offsetY))
      << run;
  ASSERT_EQ(scale, 1);
  ASSERT_EQ(offsetY, 300);
  testing_support::PngPicture ours;
  ASSERT_TRUE(testing_support::LoadPngPicture(whileRunning, ours));
  const int left = static_cast<int>(originX + kDocumentX - offsetX);
  const int top = static_cast<int>(originY + kDocumentY - offsetY);

  // The bar: the translucent black over the white view, a neutral grey.
  const uint32_t bar = ours.At(left + kPageWidth - 8, top + 8) & 0xFFFFFF;
  EXPECT_LE(testing_support::ChannelDifference(bar, 0x999999, 3), 24) << std::hex << bar;

  // Each page against pdftoppm's. The two rasterisers hint and cover glyph
  // edges differently: inside the text (the title, the timetable) pixels
  // may differ, while the mean difference stays below 12 of 255 and the
  // ink (the lightness departing from the text's ground) within 5%; every
  // other pixel (the bands, the rules, the white) is within 4.
  struct Box {
    int x0, y0, x1, y1;
  } const texts[] = {{10, 6, 206, 26}, {10, 40, 210, 100}};
  const auto luma = [](uint32_t p) {
    return ((p >> 16) & 255) * 0.2126 + ((p >> 8) & 255) * 0.7152 + (p & 255) * 0.0722;
  };
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    testing_support::PngPicture theirs;
    ASSERT_TRUE(testing_support::LoadPngPicture(temp.path() + "/poppler-" + std::to_string(page + 1) + ".png", theirs));
    ASSERT_EQ(theirs.width, kPageWidth);
    ASSERT_EQ(theirs.height, kPageHeight);
    const int pageTop = top + kBarHeight + page * (kPageHeight + kPageGap);
    ASSERT_LE(pageTop + kPageHeight, ours.height);
    const auto inText = [&](int x, int y) {
      for (const Box& b : texts) {
        if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) return true;
      }
      return false;
    };
    int outside = 0;
    for (int y = 0; y < kPageHeight; ++y) {
      for (int x = 0; x < kPageWidth; ++x) {
        if (!inText(x, y) &&
            testing_support::ChannelDifference(ours.At(left + x, pageTop + y), theirs.At(x, y), 3) > 4) {
          ++outside;
        }
      }
    }
    EXPECT_EQ(outside, 0) << whileRunning;
    for (const Box& b : texts) {
      const double ground = luma(theirs.At(b.x0, b.y0));
      double total = 0, inkOurs = 0, inkTheirs = 0;
      for (int y = b.y0; y < b.y1; ++y) {
        for (int x = b.x0; x < b.x1; ++x) {
          const uint32_t mine = ours.At(left + x, pageTop + y);
          total += testing_support::ChannelDifference(mine, theirs.At(x, y), 3);
          inkOurs += std::fabs(luma(mine) - ground);
          inkTheirs += std::fabs(luma(theirs.At(x, y)) - ground);
        }
      }
      EXPECT_LT(total / ((b.x1 - b.x0) * (b.y1 - b.y0)), 12.0) << "text at " << b.x0 << ", " << b.y0;
      EXPECT_GT(inkTheirs, 0);
      EXPECT_NEAR(inkOurs, inkTheirs, 0.05 * inkTheirs) << "text at " << b.x0 << ", " << b.y0;
    }
  }
}

}  // namespace
}  // namespace quorvex
