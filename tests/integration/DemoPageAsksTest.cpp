// The demo's --dialog, --select and --upload against a rendering server that
// answers the demo's page load with the page and then asks what the page
// asks its user: a JavaScript dialog, its drop-down list, a file. The run,
// whose page view shows the question, answers as a user does; the server
// decodes the answer: the dialog's, the list's indices, the upload's bytes
// through its upload-stream store and the file input's answer. The picture
// keeps the alert over the dimmed page.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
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

using demo_run::EndByTheServer;
using demo_run::kWaitMs;
using demo_run::SendPageScript;

// The demo against the peer at screen scale 1, drawing into file; the page
// view's id once the peer answered the page's load.
::testing::AssertionResult StartDemo(RenderPeerProcess& peer, ChildProcess& demo, const std::string& home,
                                     const std::string& file, const std::vector<std::string>& arguments,
                                     std::vector<std::string> environment, long* viewId) {
  // The list was taken by value, so this insertion leaves the caller's own list unchanged.
  environment.insert(environment.begin(), "TALVO_SCREEN_SCALE=1");
  // The empty list is the slot in which the typing test passes "--page-field-clear"; the pages
  // here are drawn without such extras.
  return demo_run::StartDemoPage(peer, demo, home, file, arguments, environment, {}, viewId);
}

// Each colour channel must exceed 0xE8 (232 of 255) and alpha is ignored. White passes; white
// dimmed by a fifth, 204 per channel, does not, nor does a pixel with one channel at exactly 232.
bool Light(uint32_t argb) {
  return ((argb >> 16) & 255) > 0xE8 && ((argb >> 8) & 255) > 0xE8 && (argb & 255) > 0xE8;
}

TEST(DemoPageAsksTest, EachDialogIsAnsweredWithTheButtonTheUserTaps) {
  // kind is both the --dialog value and the trace label, and answer goes to --answer. request is a
  // bare run of JSON members without outer braces, because it is spliced into a larger command
  // below.
  struct Case {
    const char* kind;
    const char* request;
    const char* answer;
    // What the server decodes.
    std::vector<std::string> received;
  };
  // The name fragment has to come first in each received list, since the check for a single answer
  // uses received.front(). In the prompt's "OK:Grace" the part before the colon comes back as ok
  // true and the rest as the text; staying on the page comes back as ok false.
  const Case cases[] = {
      {"confirm", R"("kind":"confirm","fields":{"message":"Go on?"})", "OK",
       {"\"name\":\"script_dialog_answer\"", "\"ok\":true", "\"text\":\"\""}},
      {"prompt", R"("kind":"prompt","fields":{"message":"Name?","default":"Ada"})", "OK:Grace",
       {"\"name\":\"script_dialog_answer\"", "\"ok\":true", "\"text\":\"Grace\""}},
      {"before-unload", R"("kind":"before_unload","fields":{"message":"Unsaved"})", "Stay On this Page",
       {"\"name\":\"script_dialog_answer\"", "\"ok\":false"}},
      {"save-login", R"("kind":"ask_save_login","fields":{"value":true})", "Never for This Website",
       {"\"name\":\"save_login_answer\"", "\"result\":2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Declared before the peer and the demo, so it is destroyed after both of them.
    testing_support::TempDir temp;
    const std::string file = temp.path() + "/page.png";
    RenderPeerProcess peer;
    ChildProcess demo;
    long viewId = 0;
    ASSERT_TRUE(StartDemo(peer, demo, temp.path(), file, {"--dialog", c.kind, "--answer", c.answer}, {}, &viewId));
    // viewId is known once StartDemo has returned, so the question can't be sent earlier. The
    // final "}" closes the object opened here: the confirm case becomes
    // {"cmd":"view","id":N,"priority":16,"kind":"confirm","fields":{...}}.
    ASSERT_TRUE(peer.Send("{\"cmd\":\"view\",\"id\":" + std::to_string(viewId) + ",\"priority\":16," + c.request + "}"));
    std::vector<std::string> received = c.received;
    received.insert(received.begin(), "\"event\":\"view_package\"");
    // The answer is awaited before the server ends the session, so the disconnect can't cut it
    // off. A miss is an EXPECT, which lets the run still end and print its output.
    EXPECT_TRUE(peer.WaitForCount(received, 1, kWaitMs));
    int status = -2;
    ASSERT_TRUE(EndByTheServer(peer, demo, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(output.find("page: an alert over the page"), std::string::npos) << output;
    // Matching by name alone also counts a second answer that carries different values.
    EXPECT_EQ(peer.LinesWith({"\"event\":\"view_package\"", c.received.front()}).size(), 1u) << "one answer";
    // The conversion to std::string compares the text; two const char* would compare addresses.
    if (std::string(c.kind) != "confirm") continue;
    // The picture keeps the alert: its panel light, the page around it
    // dimmed (the star's card is white under the dim).
    testing_support::PngPicture picture;
    ASSERT_TRUE(testing_support::LoadPngPicture(file, picture)) << output;
    // Both probes share a column a tenth of the way in and differ in height: at 44% the point is
    // on the panel, at 36% above it. In a picture 480 pixels tall these are rows 211 and 172.
    // Moving the panel or changing its height can require new percentages.
    EXPECT_TRUE(Light(picture.At(picture.width / 10, picture.height * 44 / 100)))
        << std::hex << picture.At(picture.width / 10, picture.height * 44 / 100);
    EXPECT_FALSE(Light(picture.At(picture.width / 10, picture.height * 36 / 100)))
        << std::hex << picture.At(picture.width / 10, picture.height * 36 / 100);
  }
}

TEST(DemoPageAsksTest, TheDropDownListIsAWheelOnAPhoneAndAPopoverOnATablet) {
  struct Case {
    const char* idiom;
    std::vector<std::string> arguments;
    const char* shown;
    const char* indexes;
  };
  // The phone case gives no --answer and expects index 2; the tablet case names "Amber" and
  // expects index 4. A change to the page script's list items or their order shifts these numbers.
  const Case cases[] = {
      {"phone", {"--select"}, "page: a phone shows a wheel under its Done toolbar", "\"indexes\":[{\"t\":\"i32\",\"v\":2}]"},
      {"pad", {"--select", "--answer", "Amber"}, "page: a tablet shows the list in a popover",
       "\"indexes\":[{\"t\":\"i32\",\"v\":4}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idiom);
    testing_support::TempDir temp;
    const std::string file = temp.path() + "/page.png";
    RenderPeerProcess peer;
    ChildProcess demo;
    long viewId = 0;
    ASSERT_TRUE(StartDemo(peer, demo, temp.path(), file, c.arguments,
                          {std::string("TALVO_DEVICE_IDIOM=") + c.idiom}, &viewId));
    ASSERT_TRUE(SendPageScript(peer, {"--select", std::to_string(viewId)}));
    EXPECT_TRUE(peer.WaitForCount({"\"name\":\"select_popup_items\"", c.indexes}, 1, kWaitMs));
    int status = -2;
    ASSERT_TRUE(EndByTheServer(peer, demo, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    // Counted after the session has ended, so a late close message would be caught too: a choice
    // must reach the server as indices without a separate close.
    EXPECT_EQ(peer.LinesWith({"\"name\":\"close_popup_menu\""}).size(), 0u);
  }
}

TEST(DemoPageAsksTest, TheUploadReachesTheServersStoreWholeChunkByChunk) {
  testing_support::TempDir temp;
  const std::string upload = temp.path() + "/notes.txt";
  std::string content;
  // Stops at the first line that reaches 250000 bytes, so the size is slightly above that and
  // needs three chunks: 102400, 102400 and a rest of about 45200. The numbered lines make the
  // chunks differ, so swapped or repeated ones would change the digest.
  for (int i = 0; content.size() < 250000; ++i) content += "line " + std::to_string(i) + " of the notes\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum reads it.
  std::ofstream(upload, std::ios::binary) << content;
  std::string digest;
  ASSERT_TRUE(testing_support::RunCommand({"sha256sum", upload}, &digest)) << digest;
  // sha256sum prints 64 hex digits followed by the file name; the digits alone are kept.
  digest = digest.substr(0, 64);
  const std::string file = temp.path() + "/page.png";
  RenderPeerProcess peer;
  ChildProcess demo;
  long viewId = 0;
  ASSERT_TRUE(StartDemo(peer, demo, temp.path(), file, {"--upload", upload}, {}, &viewId));
  // Sent ahead of the file chooser, so that the store is requested before the page asks for a
  // file.
  ASSERT_TRUE(peer.Send("{\"cmd\":\"upload_store\"}"));
  ASSERT_TRUE(SendPageScript(peer, {"--file-chooser", std::to_string(viewId)}));
  const std::string size = "\"size\":" + std::to_string(content.size());
  EXPECT_TRUE(peer.WaitForCount({"\"event\":\"upload_received\"", "\"name\":\"notes.txt\"",
                                 "\"mime_type\":\"text/plain\"", size, "\"chunks\":3", "\"sha256\":\"" + digest + "\""},
                                1, kWaitMs));
  EXPECT_TRUE(peer.WaitForCount({"\"name\":\"file_chooser_answer\"", "\"ok\":true", "\"notes.txt\""}, 1, kWaitMs));
  // Each chunk waited for the acknowledgement of the one before.
  const std::vector<std::string> chunks = peer.LinesWith({"\"event\":\"upload_chunk\""});
  // An ASSERT, because the next lines index into the list.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_NE(chunks[0].find("\"size\":102400"), std::string::npos) << chunks[0];
  // Two full chunks make 2 x 102400 = 204800 bytes received.
  EXPECT_NE(chunks[1].find("\"received\":204800"), std::string::npos) << chunks[1];
  int status = -2;
  ASSERT_TRUE(EndByTheServer(peer, demo, &status));
  const std::string& output = demo.Output();
  EXPECT_EQ(0, status) << output;
  EXPECT_NE(output.find("client: the upload succeeded"), std::string::npos) << output;
}

// The bundled run: its own peer asks, and the run narrates what the peer
// received.
TEST(DemoPageAsksTest, TheBundledRunNarratesTheAnswersItsPeerReceived) {
  testing_support::TempDir temp;
  const std::string upload = temp.path() + "/small.bin";
  // 150000 bytes split into 102400 and 47600, the two sizes the narration below names.
  std::ofstream(upload, std::ios::binary) << std::string(150000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Each entry is searched for on its own, so the order in which the lines appear isn't checked.
    std::vector<std::string> narration;
  };
  const Case cases[] = {
      {"save-login", {"--dialog", "save-login", "--answer", "yes"},
       {"page: an alert over the page: \"Would you like to save this password?\"", "client: the user taps \"Yes\"",
        "server: the save-login question was answered 1 (save"}},
      {"upload", {"--upload", upload},
       {"client: the user picks small.bin (150000 bytes, application/octet-stream)",
        "server: received a chunk of 102400 bytes, 102400 in all; acknowledged them",
        "server: received a chunk of 47600 bytes, 150000 in all; acknowledged them", "client: the upload succeeded",
        "server: the page's file input was answered: accepted true, paths [\"small.bin\"]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess demo;
    // No --server argument is given, unlike in the runs against a separate peer.
    std::vector<std::string> argv = {TALVO_DEMO_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ASSERT_TRUE(demo.Start(argv, ChildProcess::kStdoutAndStderr, {"TALVO_HOME=" + temp.path()}));
    demo.CloseStdin();
    int status = -2;
    // The output is drained before the exit is awaited; a child blocked on a full pipe would never
    // exit.
    ASSERT_TRUE(demo.ReadToEnd(kWaitMs));
    ASSERT_TRUE(demo.WaitForExit(kWaitMs, &status));
    const std::string& output = demo.Output();
    EXPECT_EQ(status, 0) << output;
    for (const std::string& line : c.narration) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

}  // namespace
}  // namespace quorvex
