// The demo program's own conduct: --help answers with its usage and success;
// every kind of run keeps the app's files in a throw-away home, never in the
// user's data home; the kit demo's tablet sample checks one zoom; a message
// of several lines cannot start a line that reads as another part of the
// narration; the configuration server's pushes are applied once across runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/fakes/TempDir.h"
#include "testing/process/ChildProcess.h"
#include "tools/demo/Say.h"

namespace quorvex {
namespace {

using testing_support::ChildProcess;

constexpr int kWaitMs = 240000;  // only a hang reaches it

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

TEST(DemoProgramTest, RunsAnswerAsAskedAndLeaveTheUsersDataHomeAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"help", {"--help"}, 0, "usage: talvo_demo"},
      {"an unknown option", {"--no-such-option"}, 2, "usage: talvo_demo"},
      {"the demo connecting itself", {"--direct"}, 0, "talvo: done"},
      {"the network diagnostics", {"--diagnose"}, 0, "diagnostics: all tests completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's home as the kit would find it: no TALVO_HOME, the XDG data
    // home, else ~/.local/share.
    testing_support::TempDir home;
    const std::string data = home.path() + "/data";
    ChildProcess demo;
    std::vector<std::string> argv = {TALVO_DEMO_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(demo.Start(argv, ChildProcess::kStdoutAndStderr,
                           {"HOME=" + home.path(), "XDG_DATA_HOME=" + data, "TALVO_HOME="}));
    demo.CloseStdin();
    int status = -2;
    ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
    ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_FALSE(Exists(data + "/talvo")) << output;
    EXPECT_FALSE(Exists(home.path() + "/.local/share/talvo")) << output;
  }
}

// The tablet sample's zoom list checks the one zoom the page has, the one
// its wheel shows, as the demo reads it back from the list's cells.
TEST(DemoProgramTest, TheKitDemosZoomListChecksTheZoomTheWheelShows) {
  testing_support::TempDir home;
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH, "--kit-demo", home.path() + "/kit.png"}, ChildProcess::kStdoutAndStderr,
                         {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.path() + "/data", "TALVO_HOME="}));
  demo.CloseStdin();
  int status = -2;
  ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
  ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("(checked: 100 %), a wheel picker under a Done toolbar showing 100 %"), std::string::npos)
      << output;
  // A choice sheet on the tablet is a popover pointing up at its bar item.
  EXPECT_NE(output.find("a popover with arrow up from the \"Open in\" item"), std::string::npos) << output;
}

// Two runs over one data root: the first applies the configuration server's
// pushed bookmarks (a title's character references decoded), its ad
// bookmark with the portal's icon and its app with the record's name and
// icon; the second finds the versions in the push histories and the trees
// unchanged, nothing doubled.
TEST(DemoProgramTest, TheConfigurationServersPushesAreAppliedOnceAcrossRuns) {
  testing_support::TempDir home;
  const std::vector<std::string> lines = {
      "  Debian News <https://www.debian.org/News/> (pushed, icon not asked)\n",
      "  Caf\xC3\xA9 & Tea <https://tea.talvo.test/> (pushed, icon not asked)\n",
      "  Talvo Deals <https://deals.talvo.test/> (ad, icon 200x200 px)\n",
      "  Notes <https://notes.talvo.test/> (app \"demo.notes\", icon 120x120 px)\n",
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess demo;
    ASSERT_TRUE(demo.Start({TALVO_DEMO_PATH}, ChildProcess::kStdoutAndStderr, {"TALVO_HOME=" + home.path()}));
    demo.CloseStdin();
    int status = -2;
    ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
    ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("pushes: bookmarks version 2, ad bookmarks version 1, apps version 1 checked"),
              std::string::npos)
        << output;
    for (const std::string& line : lines) {
      const size_t at = output.find(line);
      EXPECT_NE(at, std::string::npos) << line << output;
      if (at != std::string::npos) EXPECT_EQ(output.find(line, at + 1), std::string::npos) << "twice: " << line;
    }
    EXPECT_NE(output.find("  Talvo World Portal <https://127.0.0.1:"), std::string::npos) << output;
    EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
  }
  EXPECT_TRUE(Exists(home.path() + "/Library/Caches/pushBookmark.plist"));
  EXPECT_TRUE(Exists(home.path() + "/Library/Caches/pushAdBookmark.plist"));
  EXPECT_TRUE(Exists(home.path() + "/Library/Caches/pushApps.plist"));
}

TEST(DemoProgramTest, EveryLineOfAMessageCarriesItsPrefix) {
  struct Case {
    const char* message;
    const char* written;
  } cases[] = {
      {"server: one line", "server: one line\n"},
      {"server: said \"a\nsession: disconnected cleanly\"",
       "server: said \"a\nserver: session: disconnected cleanly\"\n"},
      {"server: a\r\nb\rc\vd\fe", "server: a\nserver: b\nserver: c\nserver: d\nserver: e\n"},
      {"client library: a: b\nc", "client library: a: b\nclient library: c\n"},
      {"talvo: failed:\nline one\n\nline two\n\n", "talvo: failed:\ntalvo: line one\ntalvo: \ntalvo: line two\n"},
      {"  indented\ntalvo: done", "  indented\n    talvo: done\n"},
      {"no prefix\ntalvo: done", "no prefix\n  talvo: done\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(talvo_demo::PrefixEveryLine(c.message), c.written) << c.message;
  }
}

}  // namespace
}  // namespace quorvex
