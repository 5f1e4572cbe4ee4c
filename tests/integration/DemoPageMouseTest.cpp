// The demo's --mouse and --click X,Y against the rendering peer playing the
// page's side of the input: the page view shows its mouse pad and pointer,
// a finger taps the page (the pointer moves to the page point tapped) and
// then taps the pad, which clicks at the pointer: the server receives mouse
// button down and up (types 4 and 6, flags 0x1040) at the pointer's page
// and screen positions; the picture shows the pad, the pointer and the
// pressed card.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/render/PngPixels.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;
using testing_support::RenderPeerProcess;

constexpr int kWaitMs = 120000;  // only a hang reaches it

TEST(DemoPageMouseTest, ThePadClicksWhereTheTapPutThePointer) {
  testing_support::TempDir temp;
  const std::string file = temp.path() + "/page.png";
  RenderPeerProcess peer;
  ASSERT_TRUE(peer.Start({"--handshake", "--pages"}));
  ASSERT_TRUE(peer.Send("{\"cmd\":\"page_input\"}"));
  ChildProcess demo;
  // A phone at scale 1: window points are pixels, the page at zoom 1 from
  // the window's origin.
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()), "--plain", "--png",
                          file, "--seconds", "120", "--mouse", "--click", "120,200"},
                         ChildProcess::kStdoutAndStderr, {"TALVO_HOME=" + temp.path(), "TALVO_SCREEN_SCALE=1"}));
  // Each entry: fragments one peer line must hold, in this order.
  const std::vector<std::vector<std::string>> lines = {
      {"\"event\":\"page_input\"", "\"type\":13,", "\"x\":120,", "\"y\":200,"},
      {"\"event\":\"page_input\"", "\"type\":4,", "\"modifiers\":4160,", "\"x\":120,", "\"y\":200,",
       "\"screen_x\":120,", "\"screen_y\":200"},
      {"\"event\":\"page_input\"", "\"type\":6,", "\"modifiers\":4160,", "\"x\":120,", "\"y\":200,"},
  };
  for (const auto& fragments : lines) {
    EXPECT_TRUE(peer.WaitForCount(fragments, 1, kWaitMs)) << fragments[1];
  }
  EXPECT_TRUE(peer.WaitForCount({"\"event\":\"page_button\"", "\"pressed\":true"}, 1, kWaitMs));
  // The mouse's up went last; the disconnect waits until the engine
  // acknowledged everything sent after it (the pressed card's patch too).
  size_t last = 0;
  for (size_t i = 0; i < peer.Lines().size(); ++i) {
    if (peer.Lines()[i].find("\"type\":6,") != std::string::npos) last = i;
  }
  size_t index = 0;
  ASSERT_TRUE(peer.WaitFor([&](const std::string& line) {
    return index++ > last && line.find("\"event\":\"acked\"") != std::string::npos &&
           line.find("\"unacked\":0") != std::string::npos && line.find("\"queued\":0") != std::string::npos;
  }));
  ASSERT_TRUE(demo.ReadUntil(
      [&] { return demo.Output().find("client: a finger taps the mouse pad") != std::string::npos; }, kWaitMs));
  ASSERT_TRUE(peer.Send("{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}"));
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(output.find("client: the tap moved the pointer to: view (120, 200), page (120, 200), screen (120, 200)"),
            std::string::npos)
      << output;
  const size_t padAt = output.find("client: the page view shows its mouse pad at (");
  ASSERT_NE(padAt, std::string::npos) << output;
  double padX = 0, padY = 0, padWidth = 0, padHeight = 0;
  ASSERT_EQ(sscanf(output.c_str() + padAt, "client: the page view shows its mouse pad at (%lf, %lf), %lf x %lf", &padX,
                   &padY, &padWidth, &padHeight),
            4);
  EXPECT_EQ(padWidth, 200);  // a phone's
  EXPECT_EQ(padHeight, 160);

  testing_support::PngPicture picture;
  ASSERT_TRUE(testing_support::LoadPngPicture(file, picture));
  struct Probe {
    const char* what;
    int x, y;
    uint32_t rgb;  // 0x1000000: a neutral grey, neither black nor white
  } const probes[] = {
      {"the pressed card", 60, 110, 0xBFDBFE},
      {"the pointer's outline at its hot spot", 121, 202, 0x000000},
      {"the pointer's white inside", 124, 208, 0xFFFFFF},
      {"the pad's surface", static_cast<int>(padX + padWidth / 2), static_cast<int>(padY + padHeight / 2), 0x1000000},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.what);
    const uint32_t pixel = picture.At(probe.x, probe.y) & 0xFFFFFF;
    if (probe.rgb == 0x1000000) {
      const int r = (pixel >> 16) & 255, g = (pixel >> 8) & 255, b = pixel & 255;
      EXPECT_LE(std::max({r, g, b}) - std::min({r, g, b}), 4) << std::hex << pixel;
      EXPECT_GT(r, 60);
      EXPECT_LT(r, 240);
    } else {
      EXPECT_LE(testing_support::ChannelDifference(pixel, probe.rgb, 3), 48) << std::hex << pixel;
    }
  }
}

}  // namespace
}  // namespace quorvex
