/*
 * Drives the shared opener against shell scripts that stand in for xdg-open and xdg-mime, so a
 * test can read the exact arguments a child process got and choose its exit status. The fixture
 * puts the scripts' directory first on PATH, and the tests run the main loop until no child is
 * left before they read args.bin. The same opener is then reached through the application's URL
 * calls and through the open-in menu. The last test uses a recording fake and starts no process of
 * its own.
 */
#include "platform/services/Openers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "testing/ui/FakeOpener.h"
#include "testing/ui/TestEnvironment.h"

namespace platform::services {
namespace {

// A fake xdg-open first on PATH: it writes each argument it got, NUL-ended,
// to args.bin and exits with the status in FAKE_OPEN_STATUS.
class OpenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = env.DataRoot() + "/fakebin";
    mkdir(dir.c_str(), 0700);
    std::ofstream script(dir + "/xdg-open");
    // The NUL after each argument lets spaces and newlines inside one argument be told from the
    // gap between two.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << dir
           << "/args.bin\"\nexit ${FAKE_OPEN_STATUS:-0}\n";
    // Closed before anything runs it: the text has to be flushed, and Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    chmod((dir + "/xdg-open").c_str(), 0700);
    // A fake xdg-mime: a PDF viewer for PDFs, a browser for https, a
    // handler that never answers for "slow:", nothing for the rest.
    std::ofstream mime(dir + "/xdg-mime");
    // The slow handler uses exec so that sleep takes over the shell's process: killing that one
    // pid ends it, where a plain call would leave sleep running alone.
    mime << "#!/bin/sh\n"
            "case \"$1 $2 $3\" in\n"
            "  'query filetype '*.pdf) echo application/pdf ;;\n"
            "  'query filetype '*) echo text/plain ;;\n"
            "  'query default application/pdf') echo docviewer.desktop ;;\n"
            "  'query default x-scheme-handler/https') echo browser.desktop ;;\n"
            "  'query default x-scheme-handler/slow') exec sleep 30 ;;\n"
            "  'query default x-scheme-handler/broken') exit 3 ;;\n"
            "esac\n"
            "exit 0\n";
    mime.close();
    chmod((dir + "/xdg-mime").c_str(), 0700);
    const char* path = getenv("PATH");
    oldPath = path ? path : "";
    // The old PATH stays behind the fake directory because the slow handler still has to find
    // sleep.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAKE_OPEN_STATUS");
    EXPECT_EQ(env.TearDown(), "");
  }
  // Splits args.bin at its NUL bytes, so "a\0b\0" gives {"a", "b"}. A missing file reads as no
  // arguments, which is what the refused cases expect.
  std::vector<std::string> Arguments() {
    std::ifstream in(dir + "/args.bin", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> out;
    std::string text = all.str(), current;
    for (char c : text) {
      if (c == '\0') {
        out.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return out;
  }
  // Waits (bounded, real time) until the opener has reaped its children.
  bool WaitForChildren() {
    return RunLoop::Main().RunUntil([] { return Opener::Shared()->RunningCount() == 0; }, std::chrono::seconds(10));
  }

  testing_support::ui::TestEnvironment env;
  std::string dir, oldPath;
};

TEST_F(OpenersTest, ArgumentsArriveWholeAndExitStatusesAnswer) {
  // An empty answer means the callback must not run at all, which is different from a call with
  // false.
  struct Case {
    std::string text;
    bool file;
    const char* status;
    bool started;
    std::optional<bool> answer;
    std::string argument;
  };
  // The first URL holds quotes, $(id) and backquotes, so it arrives unchanged only if no shell
  // expands it on the way. As a file, "-rf.pdf" must arrive as "./-rf.pdf", since a leading dash
  // would read as an option; "-n" as a URL starts nothing.
  const std::vector<Case> cases = {
      {"https://example.test/a b?q=\"x\";$(id)&`id`", false, "0", true, true,
       "https://example.test/a b?q=\"x\";$(id)&`id`"},
      {"mailto:someone@example.test", false, "1", true, false, "mailto:someone@example.test"},
      {"file:///etc/passwd", false, "0", false, std::nullopt, ""},
      {" FILE:/etc/passwd", false, "0", false, std::nullopt, ""},
      {"http://x/\nsecond", false, "0", false, std::nullopt, ""},
      {"-n", false, "0", false, std::nullopt, ""},
      {"/tmp/a file; rm -rf ~.pdf", true, "0", true, true, "/tmp/a file; rm -rf ~.pdf"},
      {"-rf.pdf", true, "0", true, true, "./-rf.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Otherwise a refused case would read the arguments of the case before it.
    unlink((dir + "/args.bin").c_str());
    setenv("FAKE_OPEN_STATUS", c.status, 1);
    std::optional<bool> answer;
    // The callback writes to a local of this iteration, so the loop waits for the children and
    // drains the run loop before the variable goes away.
    auto done = [&answer](bool ok) { answer = ok; };
    bool started = c.file ? Opener::Shared()->OpenFile(c.text, done) : Opener::Shared()->OpenUrl(c.text, done);
    EXPECT_EQ(started, c.started);
    ASSERT_TRUE(WaitForChildren());
    RunLoop::Main().RunUntilIdle();
    EXPECT_EQ(answer, c.answer);
    if (c.started)
      EXPECT_EQ(Arguments(), std::vector<std::string>{c.argument});
    else
      EXPECT_TRUE(Arguments().empty());
  }
  // No child is left behind, reaped or not.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means the process has no children at all; for a running child waitpid would have given
  // 0, for an unreaped one its pid.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenersTest, InstalledAsTheApplicationsUrlOpener) {
  Opener::Shared()->Install();
  auto app = ui::Application::Shared();
  EXPECT_TRUE(app->CanOpenUrl("https://example.test/"));
  EXPECT_FALSE(app->CanOpenUrl("file:///etc/passwd"));
  EXPECT_FALSE(app->CanOpenUrl("gopher://example.test/"));
  EXPECT_TRUE(app->OpenUrl("https://example.test/x"));
  ASSERT_TRUE(WaitForChildren());
  EXPECT_EQ(Arguments(), std::vector<std::string>{"https://example.test/x"});
  EXPECT_FALSE(app->OpenUrl("file:///etc/passwd"));
}

TEST_F(OpenersTest, DefaultApplicationsComeFromXdgMime) {
  struct Case {
    std::string query;
    bool file;
    std::string expected;
  };
  // "/tmp/report; id.pdf" matches the script's *.pdf filetype query, which gives application/pdf,
  // whose default is docviewer.desktop. "/tmp/notes.txt" gives text/plain, for which the script
  // prints nothing.
  const std::vector<Case> cases = {
      {"application/pdf", false, "docviewer.desktop"},
      {"x-scheme-handler/https", false, "browser.desktop"},
      {"text/plain", false, ""},                  // none named
      {"x-scheme-handler/broken", false, ""},     // a failing query
      {"x-scheme-handler/slow", false, ""},       // no answer within the time-out: killed
      {"-h", false, ""},                          // never passed as an option
      {"/tmp/report; id.pdf", true, "docviewer.desktop"},
      {"/tmp/notes.txt", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto opener = Opener::Shared();
    EXPECT_EQ(c.file ? opener->DefaultApplicationForFile(c.query) : opener->DefaultApplicationFor(c.query), c.expected);
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the slow query's child was reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenersTest, OpenInMenuNamesTheDefaultApplicationAndOpensTheFile) {
  auto window = ui::Window::Create();
  window->MakeMain();
  struct Case {
    std::string path;
    std::vector<std::string> buttons;
    std::string title;
  };
  // The button shows docviewer.desktop without its suffix; with no default application only Cancel
  // is left and the title says why.
  const std::vector<Case> cases = {
      {"/tmp/report \"q\".pdf", {"Open in docviewer", "Cancel"}, ""},
      {"/tmp/notes.txt", {"Cancel"}, "No application can open this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    unlink((dir + "/args.bin").c_str());
    auto sheet = Opener::Shared()->ShowOpenInMenu(c.path, Rect(10, 10, 40, 30), window);
    ASSERT_TRUE(sheet->Visible());
    EXPECT_EQ(sheet->Title(), c.title);
    std::vector<std::string> buttons;
    for (int i = 0; i < sheet->ButtonCount(); ++i) buttons.push_back(sheet->ButtonTitle(i));
    EXPECT_EQ(buttons, c.buttons);
    // Button 0 opens the PDF but is Cancel for the text file, so the same press starts a child in
    // one case and only dismisses the sheet in the other.
    sheet->PressButton(0);
    ASSERT_TRUE(WaitForChildren());
    EXPECT_FALSE(sheet->Visible());
    if (c.buttons.size() == 2)
      EXPECT_EQ(Arguments(), std::vector<std::string>{c.path});
    else
      EXPECT_TRUE(Arguments().empty());
  }
  window.reset();
}

TEST(FakeOpenerTest, RecordsWhatTheApplicationOpens) {
  testing_support::ui::TestEnvironment env;
  {
    testing_support::ui::FakeOpener fake;
    auto app = ui::Application::Shared();
    EXPECT_TRUE(app->CanOpenUrl("mailto:a@example.test"));
    EXPECT_TRUE(app->OpenUrl("https://example.test/"));
    // A refused opening is still recorded: "tel:123" appears in fake.opened below.
    fake.answer = false;
    EXPECT_FALSE(app->OpenUrl("tel:123"));
    EXPECT_EQ(fake.asked, std::vector<std::string>{"mailto:a@example.test"});
    EXPECT_EQ(fake.opened, (std::vector<std::string>{"https://example.test/", "tel:123"}));
  }
  EXPECT_EQ(env.TearDown(), "");
}

}  // namespace
}  // namespace platform::services
