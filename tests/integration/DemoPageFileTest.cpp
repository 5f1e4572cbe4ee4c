// The demo's --png file against a rendering server that answers the demo's
// page load with the page (its trace and a patch), goes quiet for a while,
// patches the page once more and then ends the session itself with an
// orderly disconnect: the file must show the page as that last patch left
// it, and the run, which opened its page through a page view of the client
// library in a window of the device's size, must name the server's
// disconnect and end with status 0. The probe point of the page is mapped
// into the picture through the window geometry the run prints.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Inside the page's overlay square (demo_page.py): the rotated green square
// under the overlay at half alpha, violet after the page's own patch, red
// again after the server's last one.
constexpr int kProbeX = 360;
constexpr int kProbeY = 190;
constexpr uint32_t kSquare = 0x10B981;
constexpr uint32_t kOverlayRed = 0xEF4444;
constexpr uint32_t kOverlayViolet = 0x8B5CF6;

uint32_t HalfOver(uint32_t under, uint32_t over) {
  uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    out |= ((((under >> shift) & 255) + ((over >> shift) & 255)) / 2) << shift;
  }
  return out;
}

// The opaque pixel's 0xRRGGBB, or false when the file is no PNG of that size.
bool PixelAt(const std::string& file, int x, int y, uint32_t* rgb) {
  testing_support::PngPicture picture;
  if (!testing_support::LoadPngPicture(file, picture) || x >= picture.width || y >= picture.height) return false;
  *rgb = picture.At(x, y) & 0xFFFFFFu;
  return true;
}

// Where a point of the page lands in the picture: the run prints the
// window's scale and the main frame view's origin, zoom and offset.
bool MapPagePoint(const std::string& output, const std::string& when, int x, int y, int* px, int* py) {
  const size_t at = output.find("page: " + when + ": graphics context");
  if (at == std::string::npos) return false;
  const size_t open = output.find('(', at);
  double width = 0, height = 0, scale = 0, originX = 0, originY = 0, zoom = 0, offsetX = 0, offsetY = 0;
  if (open == std::string::npos ||
      sscanf(output.c_str() + open,
             "(%lf x %lf points at scale %lf; main frame view at (%lf, %lf), zoom %lf, offset (%lf, %lf)", &width,
             &height, &scale, &originX, &originY, &zoom, &offsetX, &offsetY) != 8) {
    return false;
  }
  *px = static_cast<int>((originX + x * zoom - offsetX) * scale);
  *py = static_cast<int>((originY + y * zoom - offsetY) * scale);
  return true;
}

// Starts the peer and the demo against it, drawing into file with the
// further arguments, and waits until the peer answered the page's load.
::testing::AssertionResult StartDemoPage(RenderPeerProcess& peer, ChildProcess& demo, const std::string& home,
                                         const std::string& file, const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) {
  if (!peer.Start({"--handshake", "--pages"})) return ::testing::AssertionFailure() << "the peer did not start";
  std::vector<std::string> argv = {TALVO_DEMO_PATH, "--server", "127.0.0.1:" + std::to_string(peer.Port()),
                                   "--plain", "--png", file, "--seconds", "120"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = {"TALVO_HOME=" + home};
  env.insert(env.end(), environment.begin(), environment.end());
  if (!demo.Start(argv, ChildProcess::kStdoutAndStderr, env)) {
    return ::testing::AssertionFailure() << "the demo did not start";
  }
  if (!peer.WaitFor([](const std::string& l) {
        return l.find("\"event\":\"page_load\"") != std::string::npos &&
               l.find("\"answered\":true") != std::string::npos;
      })) {
    return ::testing::AssertionFailure() << "the page's load was not answered";
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  const char* name;
  // How long the server stays quiet after the patch before its disconnect.
  int quietAfterPatchMs;
};

TEST(DemoPageFileTest, TheFileShowsThePageAsItLastStoodWhenTheServerEndsTheSession) {
  ASSERT_NE(HalfOver(kSquare, kOverlayRed), HalfOver(kSquare, kOverlayViolet));
  std::string commands;
  ASSERT_TRUE(testing_support::RunCommand({"/usr/bin/python3", kPageScript, "--commands"}, &commands)) << commands;
  // The page's own patch turns the overlay violet; the server's last one
  // turns it red again.
  const size_t patchAt = commands.find("{\"cmd\":\"gc_patch\"");
  ASSERT_NE(patchAt, std::string::npos);
  std::string lastPatch = commands.substr(patchAt, commands.find('\n', patchAt) - patchAt);
  const std::string violet = std::to_string(0xFF000000u | kOverlayViolet);
  ASSERT_NE(lastPatch.find(violet), std::string::npos) << lastPatch;
  lastPatch.replace(lastPatch.find(violet), violet.size(), std::to_string(0xFF000000u | kOverlayRed));

  const Case cases[] = {
      {"disconnect right after the patch", 0},
      {"disconnect a while after the patch", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir temp;
    const std::string file = temp.path() + "/page.png";
    RenderPeerProcess peer;
    ChildProcess demo;
    // A tablet at scale 1: the page's probe point is inside the window.
    ASSERT_TRUE(StartDemoPage(peer, demo, temp.path(), file, {},
                              {"TALVO_DEVICE_IDIOM=pad", "TALVO_SCREEN_SCALE=1"}));

    // The rest goes to the peer at once: it keeps the pauses itself. The
    // pause before the last patch outlasts the demo's half second of quiet,
    // so the page without it is written first.
    std::string script = "{\"cmd\":\"pause\",\"ms\":1500}\n" + lastPatch + "\n";
    if (c.quietAfterPatchMs > 0) script += "{\"cmd\":\"pause\",\"ms\":" + std::to_string(c.quietAfterPatchMs) + "}\n";
    script += "{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}\n";
    ASSERT_TRUE(peer.Send(script.substr(0, script.size() - 1)));

    int status = -2;
    ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
    ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(output.find("session: the server ended the session with an orderly disconnect (reason -1100)"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("the connection was lost"), std::string::npos) << output;
    EXPECT_NE(output.find("page: at the server's disconnect: graphics context 0x80000010"), std::string::npos)
        << output;

    int px = 0, py = 0;
    ASSERT_TRUE(MapPagePoint(output, "at the server's disconnect", kProbeX, kProbeY, &px, &py)) << output;
    uint32_t pixel = 0;
    ASSERT_TRUE(PixelAt(file, px, py, &pixel)) << output;
    EXPECT_LE(testing_support::ChannelDifference(pixel, HalfOver(kSquare, kOverlayRed), 3), 4)
        << std::hex << "pixel 0x" << pixel << " (before the last patch: 0x" << HalfOver(kSquare, kOverlayViolet) << ")";
  }
}

// The demo's --scroll: once the page is drawn, a finger drags it up by 300
// points through the kit's input script; the server receives the main
// frame's new client viewport, and the picture at the server's disconnect
// shows the page scrolled.
TEST(DemoPageFileTest, AFingersDragReachesTheServerAsTheFramesClientViewport) {
  testing_support::TempDir temp;
  const std::string file = temp.path() + "/page.png";
  RenderPeerProcess peer;
  ChildProcess demo;
  ASSERT_TRUE(StartDemoPage(peer, demo, temp.path(), file, {"--scroll", "0,300"}, {"TALVO_SCREEN_SCALE=1"}));
  // The viewport package of the drag's end, then the server ends the session.
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) {
    return l.find("\"name\":\"client_viewport\"") != std::string::npos &&
           l.find("\"rect\":[0,300,480,420]") != std::string::npos;
  })) << "the page's main frame 480 x 420, dragged up by 300 points";
  ASSERT_TRUE(peer.Send("{\"cmd\":\"disconnect\",\"reason\":-1100,\"then\":\"close\"}"));
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(output.find("page: the main frame now shows offset (0, 300) at zoom 1"), std::string::npos) << output;
  // The probe point of the page lands 300 points higher in the picture.
  int px = 0, py = 0;
  ASSERT_TRUE(MapPagePoint(output, "at the server's disconnect", kProbeX, kProbeY, &px, &py)) << output;
  EXPECT_EQ(py, kProbeY - 300);
}

}  // namespace
}  // namespace quorvex
