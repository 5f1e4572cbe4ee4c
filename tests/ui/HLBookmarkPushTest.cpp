/*
 * Checks how bookmarks pushed by a configuration server enter the user's bookmark tree, and how
 * the history file on disk decides what a later push may place or withdraw. The fixture runs a
 * real manager over per-test directories and answers its configuration lookups from a map, so a
 * test fills the map and then asks the manager to check. Plain pushes are examined as soon as the
 * call returns; ad pushes fetch icons from a local HTTPS server, so their helper waits until the
 * manager is idle.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/PropertyList.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/fakes/TempDir.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Bookmark/HLPushHistory.h"

namespace talvo {
namespace {

using testing_ui::WaitFor;

// Python computes the expected order, so the C++ comparison is held against a separate
// implementation. Splitting on a captured digit group alternates text and numbers: "1.9" becomes
// ['', 1, '.', 9, ''] and "1.10" becomes ['', 1, '.', 10, ''], and 9 < 10 gives -1. Text and
// numbers share positions in both lists, so Python never compares a string with an integer.
TEST(HLPushHistoryTest, VersionOrderMatchesANaturalSortKey) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"9", "10"},   {"10", "9"},     {"10", "10"},  {"1.9", "1.10"}, {"1.10", "1.9"}, {"", "0"},
      {"a", "b"},    {"2a", "2b"},    {"v2", "v10"}, {"007", "7"},    {"1.0", "1.0.1"}, {"x9y", "x10"},
      {"1a", "1"},   {"é1", "e2"},    {"20161201", "20170101"},       {"1.2.3", "1.2.3a"}};
  std::string input;
  for (const auto& [a, b] : pairs) input += a + "\t" + b + "\n";
  std::string output;
  ASSERT_TRUE(testing_support::RunPython(
      "import re, sys\n"
      "key = lambda s: [int(t) if t.isdigit() else t for t in re.split(r'(\\d+)', s)]\n"
      "for line in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
      "    a, b = line.split('\\t')\n"
      "    print((key(a) > key(b)) - (key(a) < key(b)))\n",
      input, output));
  std::istringstream lines(output);
  for (const auto& [a, b] : pairs) {
    int expected = 0;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(HLPushHistory::CompareVersions(a, b), expected) << a << " vs " << b;
  }
}

// A manager over the test's directories whose configuration server says
// what corvel holds.
class HLBookmarkPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Documents());
    std::filesystem::create_directories(Caches());
    manager = Make();
    manager->SetRootFolder(HLBookmarkFolder::Create());
  }
  void TearDown() override {
    // The manager's callback reads corvel through this fixture, so pushes must finish before the
    // manager is released. The device profile and write hook live outside the fixture and would
    // otherwise carry over into the next test.
    if (manager) EXPECT_TRUE(WaitFor([&] { return manager->PushesIdle(); }));
    manager.reset();
    platform::SetDeviceProfileForTesting(nullptr);
    platform::SetAtomicWriteHookForTesting({});
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
  }
  std::string Documents() const { return env.DataRoot() + "/docs"; }
  std::string Caches() const { return env.DataRoot() + "/caches"; }
  std::string History() const { return Caches() + "/pushBookmark.plist"; }
  std::string AdHistory() const { return Caches() + "/pushAdBookmark.plist"; }
  // Works over the same directories at each call, so a second call can stand for a restart of the
  // program. The lambda holds this, so a manager must not outlive the fixture. A key that no test
  // has set yields an empty vector.
  std::shared_ptr<HLBookmarkManager> Make() {
    HLBookmarkManager::Locations locations;
    locations.documents = Documents();
    locations.caches = Caches();
    locations.defaults = env.DataRoot() + "/none";
    locations.corvelData = [this](const std::string& key) { return corvel[key]; };
    locations.caFile = certs ? certs->caCertDer : std::string();
    return HLBookmarkManager::Create(locations);
  }
  void Push(const std::string& version, std::vector<std::string> values) {
    corvel["push_bookmark_version"] = {version};
    corvel["push_bookmark"] = std::move(values);
    manager->CheckPushBookmark();
  }
  // URLs of the tree's links, depth first, folders as "[title]".
  static std::string Shape(const std::shared_ptr<HLBookmarkFolder>& folder) {
    std::string out;
    for (const auto& child : folder->Children()) {
      if (auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
        out += "[" + inner->Title() + ": " + Shape(inner) + "] ";
      } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
        out += (std::dynamic_pointer_cast<HLAdBookmarkLink>(link) ? "ad:" : "") + link->Url() + " ";
      } else {
        out += "button ";
      }
    }
    return out;
  }
  std::string Tree() { return Shape(manager->RootFolder()); }
  std::string Placed() {
    HLPushHistory history = HLPushHistory::Read(History(), "test");
    std::string out = history.version + ":";
    for (const std::string& url : history.list) out += " " + url;
    return out;
  }

  testing_support::ui::TestEnvironment env;
  const testing_support::TestCertificates* certs = nullptr;
  std::map<std::string, std::vector<std::string>> corvel;
  std::shared_ptr<HLBookmarkManager> manager;
};

// The history file as the configuration's documents describe it: an XML
// property list with the last applied "version" and the "list" of placed
// URLs. A file written by another writer is read; the file written after a
// push reads back, with python3's plistlib, as exactly those two keys.
TEST_F(HLBookmarkPushTest, TheHistoryFileIsAPropertyListOfVersionAndPlacedUrls) {
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>version</key>\n"
      "\t<string>9</string>\n"
      "\t<key>list</key>\n"
      "\t<array>\n"
      "\t\t<string>http://a.example/</string>\n"
      "\t\t<string>http://c.example/</string>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n";
  std::ofstream(History()) << golden;
  EXPECT_EQ(Placed(), "9: http://a.example/ http://c.example/");
  // The same version again: nothing placed, the file untouched.
  Push("9", {"title=B\turl=http://b.example/"});
  EXPECT_EQ(Tree(), "");
  std::ifstream in(History());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), golden);
  // A newer one: a placed URL is not placed again and a new one is; a
  // placed URL with no link left in the tree stays in the list.
  Push("10", {"title=A\turl=http://a.example/", "title=B\turl=http://b.example/"});
  EXPECT_EQ(Tree(), "http://b.example/ ");
  std::string read;
  ASSERT_TRUE(testing_support::RunPython(
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.stdin.readline().strip(), 'rb'))\n"
      "print(sorted(d.keys()), repr(d['version']), d['list'])\n",
      History() + "\n", read));
  // Old entries keep their order and the newly placed URL goes to the end. Version 10 does not
  // name c.example, yet it stays; in PlacingAndWithdrawing a dropped URL that still has links
  // leaves the list along with them.
  EXPECT_EQ(read, "['list', 'version'] '10' ['http://a.example/', 'http://c.example/', 'http://b.example/']\n");
}

TEST_F(HLBookmarkPushTest, VersionsDecideWhetherAPushApplies) {
  struct Case {
    const char* name;
    std::string history;  // file bytes; empty: none
    std::string version;
    bool applied;
    std::string placed;  // the history afterwards
  };
  auto plist = [](const std::string& version) {
    platform::Dictionary dict;
    dict.Set("version", version);
    dict.Set("list", platform::Array());
    return *platform::PropertyList::Serialize(dict, platform::PropertyList::Format::kXml);
  };
  // Versions compare by number, not as text: 1.10 applies over 1.9 because 10 > 9, although "1.10"
  // sorts first as a string. An equal version changes nothing. A history that cannot be parsed
  // counts as none, so even version 1 applies.
  const Case cases[] = {
      {"no history", "", "9", true, "9: http://a.example/"},
      {"9 then 10", plist("9"), "10", true, "10: http://a.example/"},
      {"10 then 9", plist("10"), "9", false, "10:"},
      {"the same twice", plist("10"), "10", false, "10:"},
      {"1.9 then 1.10", plist("1.9"), "1.10", true, "1.10: http://a.example/"},
      {"corrupt history", "<plist><dict><key>version", "1", true, "1: http://a.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory and one manager, so files and tree are reset here. They pass
    // only if the manager reads the history from disk at each check.
    std::filesystem::remove(History());
    std::filesystem::remove(History() + ".bad");
    manager->SetRootFolder(HLBookmarkFolder::Create());
    if (!c.history.empty()) std::ofstream(History()) << c.history;
    Push(c.version, {"title=A\turl=http://a.example/"});
    EXPECT_EQ(Tree(), c.applied ? "http://a.example/ " : "");
    EXPECT_EQ(Placed(), c.placed);
    EXPECT_EQ(std::filesystem::exists(History() + ".bad"), std::string(c.name) == "corrupt history");
  }
  // No version value: nothing happens, the history stays.
  corvel.erase("push_bookmark_version");
  manager->CheckPushBookmark();
  EXPECT_EQ(Placed(), "1: http://a.example/");
}

TEST_F(HLBookmarkPushTest, PlacingAndWithdrawing) {
  auto root = manager->RootFolder();
  auto button = HLBookmarkButton::Create();
  root->AddEntry(button);
  auto folder = HLBookmarkFolder::Create();
  folder->SetTitle("F");
  root->AddEntry(folder);
  // A link the engine's import marked from-server: not placed by a push.
  auto imported = HLBookmarkLink::Create();
  imported->SetUrl("http://imported.example/");
  imported->SetFromServer(true);
  folder->AddEntry(imported);
  auto ad = HLAdBookmarkLink::Create();
  ad->SetUrl("http://ad.example/");
  root->AddEntry(ad);

  // One URL twice: one link; after the leading button, in push order; a
  // title's reference decoded, a URL's not.
  Push("1", {"title=A &amp; B\turl=http://a.example/?x=1&amp;y=2", "title=B\turl=http://b.example/",
             "title=B again\turl=http://b.example/", "other\ttitle=C\turl=http://c.example/"});
  // Four values give three links, as the repeated b.example URL is placed once. The fourth value
  // starts with a field that has no equals sign, and its url is still used.
  EXPECT_EQ(Tree(), "button http://a.example/?x=1&amp;y=2 http://b.example/ http://c.example/ "
                    "[F: http://imported.example/ ] ad:http://ad.example/ ");
  EXPECT_EQ(root->EntryAtIndex(1)->Title(), "A & B");
  EXPECT_TRUE(std::static_pointer_cast<HLBookmarkLink>(root->EntryAtIndex(1))->FromServer());

  // The user moves B into F and deletes C; a copy of B sits in F too.
  auto b = std::static_pointer_cast<HLBookmarkLink>(root->EntryAtIndex(2));
  root->RemoveEntry(b);
  folder->AddEntry(b);
  auto copy = HLBookmarkLink::Create();
  copy->SetUrl("http://b.example/");
  copy->SetFromServer(true);
  folder->AddEntry(copy);
  // The children were button 0, A 1, B 2, C 3. Taking B out moved C to index 2, so this deletes C.
  root->RemoveEntry(root->EntryAtIndex(2));
  // Version 2 drops B, names C again (placed before: not re-placed) and A
  // with force=1 (a second copy).
  Push("2", {"title=A\turl=http://a.example/?x=1&amp;y=2\tforce=1", "title=C\turl=http://c.example/"});
  // Both b.example links are gone from F, the moved one and the copy, because withdrawal reaches
  // into subfolders and is not limited to one link. imported.example is also marked from-server
  // but was never in the history list, so it stays.
  EXPECT_EQ(Tree(), "button http://a.example/?x=1&amp;y=2 http://a.example/?x=1&amp;y=2 "
                    "[F: http://imported.example/ ] ad:http://ad.example/ ");
  EXPECT_EQ(Placed(), "2: http://a.example/?x=1&amp;y=2 http://c.example/");
  // C comes back only with force=1.
  Push("3", {"title=C\turl=http://c.example/\tforce=1", "url=http://a.example/?x=1&amp;y=2"});
  // A forced link goes in front of those placed earlier, right behind the button. The second value
  // names a.example without force, which adds nothing but keeps both existing links from being
  // withdrawn.
  EXPECT_EQ(Tree(), "button http://c.example/ http://a.example/?x=1&amp;y=2 http://a.example/?x=1&amp;y=2 "
                    "[F: http://imported.example/ ] ad:http://ad.example/ ");
  // The tree was written.
  auto saved = HLBookmarkFolder::FolderWithContentsOfFile(Documents() + "/userBookmarks.plist");
  // The search starts at the first pushed link because the button ahead of it is read back from
  // the file as a plain link.
  EXPECT_NE(Shape(saved).find("http://c.example/ http://a.example/?x=1&amp;y=2 http://a.example/?x=1&amp;y=2 [F"),
            std::string::npos)
      << Shape(saved);
}

TEST_F(HLBookmarkPushTest, KilledBetweenSaveAndHistoryAppliesAgainWithoutDoubles) {
  Push("1", {"url=http://a.example/"});
  // The child gets a copy of the manager with version 1 applied. What it does reaches the parent
  // only through the files on disk and its exit status.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::RunLoop::Main().BindToCurrentThread();  // the child's only thread
    // The tree is written; the history's write dies before its rename.
    platform::SetAtomicWriteHookForTesting([](const std::string& temp) {
      // The tree's file, userBookmarks.plist, does not contain "pushBookmark", so its save goes
      // through and the kill hits the history write. SIGKILL cannot be caught, so no cleanup code
      // runs in the child.
      if (temp.find("pushBookmark") != std::string::npos) raise(SIGKILL);
    });
    Push("2", {"url=http://a.example/", "url=http://b.example/"});
    // Reached only if the hook did not fire; this normal exit then fails the WIFSIGNALED check.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Placed(), "1: http://a.example/");
  manager = Make();
  EXPECT_EQ(Tree(), "http://b.example/ http://a.example/ ");
  Push("2", {"url=http://a.example/", "url=http://b.example/"});
  // Version 2 is still newer than the stored 1, so the push is applied again. b.example is missing
  // from the history list but already has a link in the saved tree, so no second one is made.
  EXPECT_EQ(Tree(), "http://b.example/ http://a.example/ ");
  EXPECT_EQ(Placed(), "2: http://a.example/ http://b.example/");
}

// Ad links against the project's test server: icons at the asked size.
class HLAdBookmarkPushTest : public HLBookmarkPushTest {
 protected:
  void SetUp() override {
    // certs has to be set before the base SetUp runs, because Make() takes the manager's CA file
    // from it.
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
    HLBookmarkPushTest::SetUp();
    std::string png = testing_ui::ToHex(testing_ui::PatternPng());
    // The picture is given as hex because raw PNG bytes do not fit into JSON text. broken.png
    // answers with status 200 and a body that is no image, so the transfer succeeds and decoding
    // fails.
    std::ofstream(dir.path() + "/routes.json")
        << "{\"/ad1.png\": {\"status\": 200, \"body_hex\": \"" << png << "\"},"
        << " \"/ad2.png\": {\"status\": 200, \"body_hex\": \"" << png << "\"},"
        << " \"/broken.png\": {\"status\": 200, \"body\": \"no picture\"}}";
    ASSERT_TRUE(server.Start(certs->serverCert, certs->serverKey, dir.path() + "/routes.json", 120, Log()));
  }
  std::string Log() const { return dir.path() + "/requests.log"; }
  std::string Requests() const {
    std::ifstream in(Log());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string Icon(const std::string& name) const { return server.HttpsUrl("/" + name, "127.0.0.1"); }
  void PushAds(const std::string& version, std::vector<std::string> values) {
    corvel["push_ad_bookmark_version"] = {version};
    corvel["push_ad_bookmark"] = std::move(values);
    manager->CheckPushAdBookmark();
    // Icons arrive asynchronously, so tree and history are settled only once the manager is idle.
    // A failed ASSERT here leaves this helper only, not the test that called it.
    ASSERT_TRUE(WaitFor([&] { return manager->PushesIdle(); }));
    platform::RunLoop::Main().RunUntilIdle();
  }

  testing_support::TempDir dir;
  testing_support::HttpsTestServer server;
};

TEST_F(HLAdBookmarkPushTest, AdLinksReplacedOnceEveryIconCame) {
  platform::DeviceProfile tablet = platform::DeviceProfile::Tablet2x();
  platform::SetDeviceProfileForTesting(&tablet);
  auto root = manager->RootFolder();
  auto user = HLBookmarkLink::Create();
  user->SetUrl("http://user.example/");
  root->AddEntry(user);
  PushAds("1", {"title=Ad &#49;\ticon=" + Icon("ad1.png") + "\turl=http://ad1.example/",
                "title=Ad 2\timage=" + Icon("ad2.png") + "\turl=http://ad2.example/", "title=No icon\turl=http://ad3.example/"});
  EXPECT_EQ(Tree(), "http://user.example/ ad:http://ad1.example/ ad:http://ad2.example/ ad:http://ad3.example/ ");
  auto first = std::static_pointer_cast<HLAdBookmarkLink>(root->EntryAtIndex(1));
  EXPECT_EQ(first->Title(), "Ad 1");
  EXPECT_TRUE(first->AdIcon());
  EXPECT_TRUE(first->FromServer() && first->ReadOnly());
  // Three values cause two requests, in push order, because the third has no icon.
  EXPECT_EQ(Requests(), "GET /ad1.png?width=420&height=200\nGET /ad2.png?width=420&height=200\n");
  EXPECT_EQ(HLPushHistory::Read(AdHistory(), "t").version, "1");

  // One failed icon: tree and history as they were.
  PushAds("2", {"icon=" + Icon("ad1.png") + "\turl=http://new.example/", "icon=" + Icon("broken.png") + "\turl=http://x/"});
  // One icon was usable and the other not, and neither new link is placed. As the stored version
  // stays 1, version 2 would still count as newer at a later check.
  EXPECT_EQ(Tree(), "http://user.example/ ad:http://ad1.example/ ad:http://ad2.example/ ad:http://ad3.example/ ");
  EXPECT_EQ(HLPushHistory::Read(AdHistory(), "t").version, "1");
  // A newer empty list removes the ad links.
  PushAds("3", {});
  EXPECT_EQ(Tree(), "http://user.example/ ");
  HLPushHistory history = HLPushHistory::Read(AdHistory(), "t");
  EXPECT_EQ(history.version, "3");
  EXPECT_TRUE(history.list.empty());
}

TEST(HLAdIconSizeTest, PixelsByDevice) {
  struct Case {
    platform::DeviceIdiom idiom;
    double scale;
    std::pair<int, int> pixels;
  };
  // Pads ask for 210 x 100 points and the other idioms listed for 100 x 100, multiplied by the
  // screen scale: a pad at 2 gives 420 x 200, a phone at 3 gives 300 x 300, an unspecified device
  // at 1.5 gives 150 x 150.
  for (const Case& c : {Case{platform::DeviceIdiom::kPad, 2, {420, 200}}, Case{platform::DeviceIdiom::kPad, 1, {210, 100}},
                        Case{platform::DeviceIdiom::kPhone, 3, {300, 300}},
                        Case{platform::DeviceIdiom::kUnspecified, 1.5, {150, 150}}}) {
    platform::DeviceProfile profile;
    profile.idiom = c.idiom;
    profile.screenScale = c.scale;
    platform::SetDeviceProfileForTesting(&profile);
    EXPECT_EQ(HLBookmarkManager::AdIconPixels(), c.pixels);
  }
  // This test has no fixture to undo the override, and profile was local to the loop, so it is
  // cleared here.
  platform::SetDeviceProfileForTesting(nullptr);
}

}  // namespace
}  // namespace talvo
