// The run's settings model: keys set with --set go through their setting
// objects into the run's preferences and the client configuration, the next
// run starts with them, and --app-screens draws the settings pages from that
// data root.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"
#include "testing/process/ChildProcess.h"
#include "testing/process/LeftoverProcesses.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;

constexpr int kWaitMs = 240000;  // only a hang reaches it

// Runs the demo with the arguments over the data root; its output.
std::string RunDemo(const std::vector<std::string>& arguments, const std::string& home) {
  testing_support::LeftoverProcesses leftovers;
  ChildProcess demo;
  std::vector<std::string> argv = {TALVO_DEMO_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  EXPECT_TRUE(demo.Start(argv, ChildProcess::kStdoutAndStderr, {"TALVO_HOME=" + home, "TALVO_SCREEN_SCALE=2"}));
  demo.CloseStdin();
  int status = -2;
  EXPECT_TRUE(demo.ReadToEnd(kWaitMs));
  EXPECT_TRUE(demo.WaitForExit(kWaitMs, &status));
  EXPECT_EQ(status, 0) << demo.Output();
  EXPECT_EQ(leftovers.Left(), std::vector<std::string>{}) << demo.Output();
  return demo.Output();
}

// The fragments in order in the output.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (const std::string& fragment : fragments) {
    const size_t found = output.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << fragment << "\n" << output;
    at = found + fragment.size();
  }
}

// One pixel of a PNG as "r g b", read by python3-pil.
std::string PixelOf(const std::string& png, int x, int y) {
  const std::string command = "timeout 60 /usr/bin/python3 -c 'from PIL import Image; p = Image.open(\"" + png +
                              "\").convert(\"RGB\").getpixel((" + std::to_string(x) + ", " + std::to_string(y) +
                              ")); print(*p)' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST(DemoSettingsModelTest, SetKeysReachTheNextRunAndItsScreens) {
  testing_support::TempDir home;
  std::string output = RunDemo({"--set", "HLShowTabList=on", "--set", "HLColorTheme3=10"}, home.path());
  ExpectInOrder(output, {"app: sets HLShowTabList to on through the settings; the preferences file ",
                         "Preferences.plist holds 1",
                         "app: the client configuration shows keyboard/mouse button on, floating menu on, tab list on",
                         "app: sets HLColorTheme3 to 10 through the settings; the preferences file ",
                         "Preferences.plist holds 10", "talvo: done"});
  // The next run starts with the stored tab list.
  output = RunDemo({"--set", "HLShowFloatingMenuButton=off"}, home.path());
  ExpectInOrder(output, {"app: sets HLShowFloatingMenuButton to off through the settings",
                         "app: the client configuration shows keyboard/mouse button on, floating menu off, tab list on",
                         "talvo: done"});
  // The settings pages from that data root, tinted with colour 10.
  const std::string dir = home.path() + "/screens";
  output = RunDemo({"--app-screens", dir}, home.path());
  for (const char* page : {"settings-view.png", "settings-color-theme.png", "settings-wallpaper.png"}) {
    EXPECT_NE(output.find("talvo: wrote " + dir + "/" + page + " (640 x 1136 pixels)"), std::string::npos)
        << page << "\n" << output;
  }
  EXPECT_EQ(PixelOf(dir + "/settings-view.png", 10, 300), "230 107 27\n");
  // The colour page's eleventh swatch (colour 10) is the marked one: a white
  // rim; the first has a black rim around its colour.
  EXPECT_EQ(PixelOf(dir + "/settings-color-theme.png", 50, 10 * 80 + 88 + 2), "255 255 255\n");
  EXPECT_EQ(PixelOf(dir + "/settings-color-theme.png", 50, 88 + 2), "0 0 0\n");
  // The first shipped wallpaper is the current one: a white border.
  EXPECT_EQ(PixelOf(dir + "/settings-wallpaper.png", 200, 88 + 4), "255 255 255\n");
}

}  // namespace
}  // namespace quorvex
