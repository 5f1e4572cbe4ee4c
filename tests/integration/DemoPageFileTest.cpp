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
#include <functional>
#include <string>
#include <vector>

#include "testing/SourcePath.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/RenderPeerProcess.h"
#include "testing/process/ChildProcess.h"
#include "testing/render/PngPixels.h"
#include "testing/servers/ProcessCertificates.h"
#include "tests/integration/DemoPageRun.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;
using testing_support::RenderPeerProcess;

using demo_run::kPageScript;
using demo_run::kWaitMs;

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

using demo_run::EndByTheServer;
using demo_run::StartDemoPage;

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
        << std::hex << "pixel 0x" << pixel << " (before the last patch: 0x" << HalfOver(kSquare, kOverlayViolet) << ")\n"
        << output;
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
  ASSERT_TRUE(peer.WaitFor(
      [](const std::string& l) {
        return l.find("\"name\":\"client_viewport\"") != std::string::npos &&
               l.find("\"rect\":[0,300,480,420]") != std::string::npos;
      },
      nullptr, kWaitMs))
      << "the page's main frame 480 x 420, dragged up by 300 points";
  // The picture the run takes after the drag (the one at the server's
  // disconnect has no render layers left).
  const std::string scrolled = "page: the main frame now shows offset (0, 300) at zoom 1";
  const std::string quiet = "page: after the drag: graphics context";
  ASSERT_TRUE(demo.ReadUntil(
      [&] {
        const std::string& out = demo.Output();
        const size_t at = out.find(scrolled);
        const size_t written = at == std::string::npos ? at : out.find(quiet, at);
        return written != std::string::npos && out.find('\n', written) != std::string::npos;
      },
      kWaitMs))
      << demo.Output();
  const std::string whileRunning = temp.path() + "/scrolled.png";
  std::string copied;
  ASSERT_TRUE(testing_support::RunCommand({"cp", file, whileRunning}, &copied)) << copied;
  const std::string afterDrag = demo.Output().substr(demo.Output().find(scrolled));
  int status = -2;
  ASSERT_TRUE(EndByTheServer(peer, demo, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(output.find(scrolled), std::string::npos) << output;
  // The probe point of the page lands 300 points higher in the picture.
  int px = 0, py = 0;
  ASSERT_TRUE(MapPagePoint(output, "at the server's disconnect", kProbeX, kProbeY, &px, &py)) << output;
  EXPECT_EQ(py, kProbeY - 300);
  // The child frame (its own graphics context, under the page's hole at
  // (24, 440, 200, 50)) moved with the page; its part below the hole is
  // clipped away. The bar fixed to the viewport at (0, 400, 480, 20) stayed
  // where it was while the page moved.
  struct Probe {
    const char* what;
    int x, y;  // page points
    bool fixed;
    uint32_t rgb;
    bool equal;
  };
  const Probe probes[] = {
      {"the child frame's content", 30, 445, false, 0x0F766E, true},
      {"the child frame's yellow square", 40, 460, false, 0xFACC15, true},
      {"the child frame's clipped part", 30, 500, false, 0xDC2626, false},
      {"the fixed bar", 250, 410, true, 0x111827, true},
      {"the bar's mark", 20, 410, true, 0xF59E0B, true},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.what);
    // A fixed point keeps its place in the window: the page point it showed
    // before the drag.
    ASSERT_TRUE(MapPagePoint(afterDrag, "after the drag", probe.x, probe.fixed ? probe.y + 300 : probe.y, &px,
                             &py));
    uint32_t pixel = 0;
    ASSERT_TRUE(PixelAt(whileRunning, px, py, &pixel)) << px << ", " << py;
    if (probe.equal) {
      EXPECT_EQ(pixel, probe.rgb) << std::hex << pixel;
    } else {
      EXPECT_NE(pixel, probe.rgb) << std::hex << pixel;
    }
  }
}

// The demo's --tap and --drag: once the page is drawn a
// finger acts on the page's window through the kit's input script and the
// app's application object; the peer plays the page's side of the input
// (page_input). A click on the star's card (the page's button) is answered
// with a patch that shows it pressed, which the picture at the end shows; a
// tap on the header, a block listening to touches on a page handling them,
// goes as the page's touch events (after the tap's press); a drag scrolls
// the page. A tap's press asks for an acknowledgement: the client says that
// the press waits for it and that the page view passed it on, by the event
// id the server read.
struct GestureCase {
  const char* name;
  std::vector<std::string> arguments;
  // Each entry: fragments one peer line must hold.
  std::vector<std::vector<std::string>> peerLines;
  // Narration the run must print.
  std::vector<std::string> narration;
  bool pressed;
  // A press the server acknowledged, which the client narrates.
  bool acknowledged;
};

TEST(DemoPageFileTest, AFingersGestureReachesThePagesSideAsInputEvents) {
  constexpr uint32_t kCardPressed = 0xBFDBFE;
  constexpr uint32_t kCard = 0xFFFFFF;
  const GestureCase cases[] = {
      {"a tap on the card presses the button",
       {"--tap", "40,100"},
       {{"\"event\":\"page_input\"", "\"type\":9,", "\"modifiers\":8192,", "\"x\":40,", "\"y\":100,"},
        {"\"event\":\"page_input_ack\""},
        {"\"event\":\"page_input\"", "\"type\":13,", "\"modifiers\":2112,", "\"x\":40,", "\"y\":100,"},
        {"\"event\":\"page_button\"", "\"pressed\":true"}},
       {"page: a finger taps the window at (40, 100)",
        "client: taps wait at most 2 s for the page's acknowledgement"},
       true,
       true},
      {"a tap on the listening header goes as the page's touches",
       {"--tap", "200,30"},
       {{"\"event\":\"page_input\"", "\"type\":17,", "\"state\":0,", "\"x\":200,", "\"y\":30}"},
        {"\"event\":\"page_input\"", "\"type\":19,", "\"state\":3,"}},
       {"client: the mobile mode is on"},
       false,
       true},
      {"a drag scrolls the page",
       {"--drag", "200,400,200,200"},
       {{"\"name\":\"client_viewport\"", "\"rect\":[0,200,"}},
       {"page: a finger drags from (200, 400) to (200, 200) in the window"},
       false,
       false},
  };
  for (const GestureCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir temp;
    const std::string file = temp.path() + "/page.png";
    RenderPeerProcess peer;
    ChildProcess demo;
    ASSERT_TRUE(StartDemoPage(peer, demo, temp.path(), file, c.arguments, {"TALVO_SCREEN_SCALE=1"}));
    ASSERT_TRUE(peer.Send("{\"cmd\":\"page_input\"}"));
    for (const auto& fragments : c.peerLines) {
      EXPECT_TRUE(peer.WaitForCount(fragments, 1, kWaitMs)) << fragments.front() << " " << fragments.back();
    }
    // The disconnect may overtake queued messages of lower priority: it goes
    // once the engine acknowledged everything sent after the last event
    // (the pressed card's patch with it) and nothing waits unsent; an ack
    // read with the click itself comes before the patch is even packed.
    size_t last = 0;
    for (size_t i = 0; i < peer.Lines().size(); ++i) {
      for (const auto& fragments : c.peerLines) {
        bool all = true;
        for (const std::string& f : fragments) all = all && peer.Lines()[i].find(f) != std::string::npos;
        if (all) last = i;
      }
    }
    size_t index = 0;
    ASSERT_TRUE(peer.WaitFor([&](const std::string& line) {
      return index++ > last && line.find("\"event\":\"acked\"") != std::string::npos &&
             line.find("\"unacked\":0") != std::string::npos && line.find("\"queued\":0") != std::string::npos;
    }));
    int status = -2;
    ASSERT_TRUE(EndByTheServer(peer, demo, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(0, status) << output;
    for (const std::string& said : c.narration) EXPECT_NE(output.find(said), std::string::npos) << said << "\n" << output;
    long acked = -1;
    for (const std::string& line : peer.Lines()) {
      if (line.find("\"event\":\"page_input_ack\"") != std::string::npos) acked = RenderPeerProcess::IntField(line, "event_id");
    }
    for (const std::string& said :
         {"client: the tap's press, input event " + std::to_string(acked) + ", waits for the page's acknowledgement",
          "client: the page view passed the acknowledgement of input event " + std::to_string(acked) +
              " to the main frame view after "}) {
      EXPECT_EQ(output.find(said) != std::string::npos, c.acknowledged) << said << "\n" << output;
    }
    // Inside the card, away from the star.
    int px = 0, py = 0;
    ASSERT_TRUE(MapPagePoint(output, "at the server's disconnect", 60, 110, &px, &py)) << output;
    uint32_t pixel = 0;
    if (c.arguments.front() == "--drag") continue;
    ASSERT_TRUE(PixelAt(file, px, py, &pixel)) << output;
    EXPECT_EQ(pixel, c.pressed ? kCardPressed : kCard) << std::hex << pixel << "\n" << output;
  }
}

// The demo's --long-press: the peer answers the press with the element
// under it (view package highlight). The card, the page's button, has no
// link: it flashes and a second later gets the selection handles, which the
// server is told; the linked image opens the full menu, told title by
// title; the page's background is not flashed and gets the handles. The
// picture is the window during the flash, else with the handles.
TEST(DemoPageFileTest, ALongPressNarratesTheMenuOrTheHandlesAndDrawsThem) {
  struct Case {
    const char* name;
    std::string at;
    std::vector<std::vector<std::string>> peerLines;
    std::vector<std::string> narration;
    int probeX, probeY;
    // The probe's colour in the picture.
    std::function<bool(uint32_t)> probe;
  };
  const auto grey = [](uint32_t rgb) {
    const uint32_t r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return r == g && g == b && r > 0x80 && r < 0xE0;  // white card under the half-grey flash
  };
  const auto blue = [](uint32_t rgb) { return (rgb & 0xFF) > 0xC0 && (rgb >> 16) < 0x60; };
  const Case cases[] = {
      {"the card flashes, then gets the handles",
       "40,100",
       {{"\"event\":\"page_input\"", "\"type\":9,", "\"modifiers\":0,", "\"x\":40,", "\"y\":100,"},
        {"\"event\":\"page_highlight\"", "\"rect\":[24,88,200,200]", "\"link\":\"\""},
        {"\"name\":\"selection\""}},
       {"the picture kept stays", "page: a finger presses the window at (40, 100) for 2 s",
        "client: the pressed element at page (24, 88, 200 x 200) flashes grey for 1 s",
        "page: during the flash: the window drawn into",
        "client: no link or image: selection handles from page (0, 70) to (100, 130)"},
       60, 110, grey},
      {"the linked image opens the full menu",
       "60,360",
       {{"\"event\":\"page_highlight\"", "\"image_id\":2147483670", "\"link\":\"https://talvo.test/gallery"}},
       {"client: the long press opens its menu titled \"https://talvo.test/gallery?photo=star&size=large#top\" "
        "with 9 buttons:",
        "client:   button 0: \"Open\"", "client:   button 3: \"Open in Google Docs\"",
        "client:   button 6: \"Save Image\"", "client:   button 8: \"Cancel\" (cancel)",
        "page: during the flash: the window drawn into"},
       0, 0, nullptr},
      {"the page's background gets the handles",
       "150,310",
       {{"\"event\":\"page_highlight\"", "\"rect\":[0,0,480,1400]"}, {"\"name\":\"selection\""}},
       {"client: no link or image: selection handles from page (90, 280) to (210, 340)",
        "page: with the selection handles: the window drawn into"},
       90, 275, blue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir temp;
    const std::string file = temp.path() + "/page.png";
    RenderPeerProcess peer;
    ChildProcess demo;
    ASSERT_TRUE(StartDemoPage(peer, demo, temp.path(), file, {"--long-press", c.at}, {"TALVO_SCREEN_SCALE=1"}));
    ASSERT_TRUE(peer.Send("{\"cmd\":\"page_input\"}"));
    for (const auto& fragments : c.peerLines) {
      EXPECT_TRUE(peer.WaitForCount(fragments, 1, kWaitMs)) << fragments.front() << " " << fragments.back();
    }
    // The press ended and its picture was written (or the narration says
    // why not) before the session ends.
    ASSERT_TRUE(
        demo.ReadUntil([&] { return demo.Output().find(c.narration.back()) != std::string::npos; }, kWaitMs))
        << demo.Output();
    int status = -2;
    ASSERT_TRUE(EndByTheServer(peer, demo, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(0, status) << output;
    for (const std::string& said : c.narration) EXPECT_NE(output.find(said), std::string::npos) << said << "\n" << output;
    if (!c.probe) continue;
    int px = 0, py = 0;
    ASSERT_TRUE(MapPagePoint(output, "the session is quiet", c.probeX, c.probeY, &px, &py)) << output;
    uint32_t pixel = 0;
    ASSERT_TRUE(PixelAt(file, px, py, &pixel)) << output;
    EXPECT_TRUE(c.probe(pixel)) << std::hex << pixel << "\n" << output;
  }
}

// The demo's --type: once the page is drawn (its text field's place left
// clear, as an engine leaves its text inputs' places) a finger taps the
// page's text field (the app's native field under the page) and the text is
// typed on the kit's keyboard; the server receives the focus from a user
// gesture and each accepted text whole, with rising revisions.
TEST(DemoPageFileTest, TypedTextReachesTheServerWholeWithRisingRevisions) {
  testing_support::TempDir temp;
  const std::string file = temp.path() + "/page.png";
  RenderPeerProcess peer;
  ChildProcess demo;
  ASSERT_TRUE(StartDemoPage(peer, demo, temp.path(), file, {"--type", "h\xC3\xA9llo"}, {"TALVO_SCREEN_SCALE=1"},
                            {"--page-field-clear"}));
  EXPECT_TRUE(peer.WaitForCount(
      {"\"type\":\"text_control\"", "\"name\":\"focus\"", "\"focused\":true", "\"from_user_gesture\":true"}, 1,
      kWaitMs));
  const char* sent[] = {"h", "h\\u00e9", "h\\u00e9l", "h\\u00e9ll", "h\\u00e9llo"};
  for (int i = 0; i < 5; ++i) {
    const std::string revision = "\"revision\":" + std::to_string(i + 1) + ",";
    const std::string text = std::string("\"text\":\"") + sent[i] + "\"";
    EXPECT_TRUE(peer.WaitForCount({"\"name\":\"text\"", revision, text}, 1, kWaitMs)) << revision << text;
  }
  int status = -2;
  ASSERT_TRUE(EndByTheServer(peer, demo, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(output.find("client: types \"\xC3\xA9\" on the keyboard"), std::string::npos) << output;
  // Five texts, no more: each character went once.
  EXPECT_EQ(peer.LinesWith({"\"type\":\"text_control\"", "\"name\":\"text\""}).size(), 5u);
}

}  // namespace
}  // namespace quorvex
