/*
 * Runs the app bookmark manager against a local TLS server that answers from a routes file and
 * logs the requests. The fixture writes portal icons and product records as routes, builds the
 * manager on the test's own folders, and drives it through direct calls, through the engine's
 * notifications and through pushed settings. Results are read back from the bookmark tree, the
 * saved property list, the push history and the request log. Replies can be held until a release
 * file appears, which lets a test decide when a slow answer arrives.
 */
#include "ui/Bookmark/HLAppBookmarkManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "clientlib/ZRBrowserClientApp.h"
#include "clientlib/ZRRecords.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/PropertyList.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/PythonOracle.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/Bookmark/HLPushHistory.h"

namespace talvo {
namespace {

using testing_ui::WaitFor;

// Checks how idiom and screen scale choose the icon names. A scale of 2 or 3 gives the large
// portal file and two record keys, large before small; a scale of 1 gives the small one alone. An
// unspecified idiom gets the phone's names.
TEST(HLAppBookmarkDeviceTest, PortalIconAndRecordMembersByDevice) {
  struct Case {
    platform::DeviceIdiom idiom;
    double scale;
    std::string portal;
    std::vector<std::string> record;
  };
  const Case cases[] = {
      {platform::DeviceIdiom::kPad, 2, "portal-420x200.png", {"icon_420x200", "icon_210x100"}},
      {platform::DeviceIdiom::kPad, 1, "portal-210x100.png", {"icon_210x100"}},
      {platform::DeviceIdiom::kPhone, 2, "portal-200x200.png", {"icon_200x200", "icon_100x100"}},
      {platform::DeviceIdiom::kPhone, 1, "portal-100x100.png", {"icon_100x100"}},
      {platform::DeviceIdiom::kUnspecified, 3, "portal-200x200.png", {"icon_200x200", "icon_100x100"}},
  };
  for (const Case& c : cases) {
    platform::DeviceProfile profile;
    profile.idiom = c.idiom;
    profile.screenScale = c.scale;
    platform::SetDeviceProfileForTesting(&profile);
    EXPECT_EQ(HLAppBookmarkManager::PortalIconFile(), c.portal);
    EXPECT_EQ(HLAppBookmarkManager::RecordIconKeys(), c.record);
  }
  // Ends the override, which would otherwise outlast this test and still refer to a profile local
  // to the loop.
  platform::SetDeviceProfileForTesting(nullptr);
}

// The portal on the project's test server over TLS: portal icons, product
// records and their icons; every request logged.
class HLAppBookmarkManagerTest : public ::testing::Test {
 protected:
  // Routes are written twice because the records hold absolute icon URLs, and the port in them is
  // known only once the server has started. The first write gives Start a file to read; the second
  // adds the records.
  void SetUp() override {
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
    std::filesystem::create_directories(Documents());
    std::filesystem::create_directories(Caches());
    png = testing_ui::ToHex(testing_ui::PatternPng());
    Route("/APN/image/app_icon_cache/portal-200x200.png", "\"body_hex\": \"" + png + "\"");
    Route("/APN/image/app_icon_cache/portal-420x200.png", "\"body_hex\": \"" + png + "\"");
    Route("/icons/app.png", "\"body_hex\": \"" + png + "\"");
    // This reply is held until the release file exists, so a test can look at the app before its
    // icon arrives.
    Route("/icons/slow.png", "\"body_hex\": \"" + png + "\", \"hold_until\": \"" + Release() + "\"");
    WriteRoutes();
    ASSERT_TRUE(server.Start(certs->serverCert, certs->serverKey, dir.path() + "/routes.json", 120, Log()));
    Record("one", "One", "\"icon_200x200\": \"" + Url("/icons/app.png") + "\"");
    Record("two", "Two", "\"icon_100x100\": \"" + Url("/icons/app.png") + "\"");  // the phone's fallback
    // The id is given already escaped, since the route must match the request path as sent. The
    // record names no icon, which must not stop the install.
    Record("a%26b%23c", "ABC", "");
    Record("late", "Late", "\"icon_200x200\": \"" + Url("/icons/slow.png") + "\"");
    Route(RecordPath("stall"), "\"body\": \"{}\", \"hold_until\": \"" + Release() + "\"");
    // The routes file itself stays valid JSON; the body it serves is what fails to parse.
    Route(RecordPath("broken"), "\"body\": \"{not json\"");
    WriteRoutes();
  }
  // The release file comes first: a held reply would keep the manager from becoming idle. The
  // manager is then dropped while the server and the members its callbacks read still exist. It is
  // null if SetUp stopped early.
  void TearDown() override {
    std::ofstream(Release()) << "go";
    if (manager) EXPECT_TRUE(WaitFor([&] { return manager->Idle(); }));
    manager.reset();
    platform::SetDeviceProfileForTesting(nullptr);
    ASSERT_TRUE(testing_ui::SharedIconCacheSettled());
  }
  std::string Documents() const { return env.DataRoot() + "/docs"; }
  std::string Caches() const { return env.DataRoot() + "/caches"; }
  std::string File() const { return Documents() + "/userApps2.plist"; }
  std::string Log() const { return dir.path() + "/requests.log"; }
  std::string Release() const { return dir.path() + "/release"; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server.httpsPort()); }
  std::string Url(const std::string& path) const { return "https://" + Host() + path; }
  // Puts the id in as it stands, so a caller with special characters must escape them first.
  static std::string RecordPath(const std::string& id) {
    return "/tconnect/product_info.php?pid=" + id + "&fmt=json";
  }
  // Takes raw JSON members and replaces an earlier route for the same path. The server's file
  // changes only at the next WriteRoutes.
  void Route(const std::string& path, const std::string& fields) {
    routes[path] = "{\"status\": 200, " + fields + "}";
  }
  void Record(const std::string& id, const std::string& name, const std::string& icon) {
    std::string body = "{\"product_id\": \"" + id + "\", \"name\": \"" + name + "\", \"url\": \"http://" + id +
                       ".example/\"" + (icon.empty() ? "" : ", " + icon) + "}";
    std::string quoted;
    // The record is JSON carried inside a JSON string, so its quotes are escaped: {"name": "One"}
    // becomes {\"name\": \"One\"}. Backslashes are not escaped, so the values must not contain
    // any.
    for (char c : body) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    Route(RecordPath(id), "\"body\": \"" + quoted + "\"");
  }
  void WriteRoutes() {
    std::ofstream out(dir.path() + "/routes.json");
    out << "{";
    bool first = true;
    for (const auto& [path, route] : routes) {
      out << (first ? "" : ",") << "\"" << path << "\": " << route;
      first = false;
    }
    out << "}";
  }
  std::vector<std::string> Requests() const {
    std::ifstream in(Log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    // Compares the whole log line, so a longer path with the same start is not counted; each match
    // adds 1.
    for (const std::string& line : Requests()) n += line == "GET " + path;
    return n;
  }
  // Builds a new manager over the same folders, which is how the tests restart the app. When the
  // result is assigned to the member, the old manager is released only after the new one is made.
  std::shared_ptr<HLAppBookmarkManager> Make() {
    HLBookmarkManager::Locations locations;
    locations.documents = Documents();
    locations.caches = Caches();
    locations.clientType = [this] { return clientType; };
    // Looks the key up at the time of the call, so a test can change the settings after Make. A
    // key not set yet gives an empty list.
    locations.corvelData = [this](const std::string& key) { return corvel[key]; };
    locations.caFile = certs->caCertDer;
    HLAppBookmarkManager::Portal portal;
    portal.host = Host();
    portal.vennorHost = Host();
    return HLAppBookmarkManager::Create(locations, portal);
  }
  // Product ids of the tree, the portal entry as "portal".
  std::string Apps() {
    std::string out;
    auto root = manager->RootFolder();
    for (size_t i = 0; i < root->EntryCount(); ++i) {
      auto app = std::static_pointer_cast<HLAppBookmarkLink>(root->EntryAtIndex(i));
      // Entry 0 is printed as "portal" without a look at what it is; tests that care check its
      // title and URL themselves.
      out += (out.empty() ? "" : " ") + (i == 0 ? std::string("portal") : app->ProductId());
    }
    return out;
  }
  std::shared_ptr<HLAppBookmarkLink> App(size_t index) {
    return std::static_pointer_cast<HLAppBookmarkLink>(manager->RootFolder()->EntryAtIndex(index));
  }
  // The engine's question through the client library's notification.
  std::string Ask(const char* name, const std::string& productId) {
    // The observer writes its answer into this shared slot. The text is read as soon as Post
    // returns, so the answer has to be there by then, even when a record must first be fetched.
    auto slot = platform::Make<ZRReplySlot>();
    platform::NotificationHub::Default()->Post(name, nullptr, {{"productId", productId}, {"result", slot}});
    return slot->text;
  }
  // The returned pointer points into the value kept by holder, so holder must outlive it. A file
  // that cannot be read or an index past the end gives null.
  const platform::Dictionary* SavedChild(platform::Value& holder, size_t index) {
    auto value = platform::PropertyList::ReadFile(File());
    if (!value) return nullptr;
    holder = *value;
    const platform::Array* children = holder.DictionaryPtr()->Get("child").ArrayPtr();
    return children && index < children->Size() ? (*children)[index].DictionaryPtr() : nullptr;
  }

  testing_support::ui::TestEnvironment env;
  // Borrowed from the process-wide certificates, not owned by the fixture.
  const testing_support::TestCertificates* certs = nullptr;
  testing_support::TempDir dir;
  std::map<std::string, std::string> routes;
  testing_support::HttpsTestServer server;
  std::string png;
  int clientType = 0;
  std::map<std::string, std::vector<std::string>> corvel;
  std::shared_ptr<HLAppBookmarkManager> manager;
};

TEST_F(HLAppBookmarkManagerTest, FirstStartGivesThePortalEntryWithTheDevicesIcon) {
  for (auto profile : {platform::DeviceProfile::Phone2x(), platform::DeviceProfile::Tablet2x()}) {
    std::string file = profile.idiom == platform::DeviceIdiom::kPad ? "portal-420x200.png" : "portal-200x200.png";
    SCOPED_TRACE(file);
    platform::SetDeviceProfileForTesting(&profile);
    // Without the file the next Make is a first start again, this time for the other device.
    std::filesystem::remove(File());
    manager = Make();
    EXPECT_EQ(Apps(), "portal");
    auto portal = App(0);
    EXPECT_EQ(portal->Title(), "Talvo World Portal");
    EXPECT_EQ(portal->Url(), Url("/APN/"));
    EXPECT_TRUE(portal->ReadOnly());
    EXPECT_FALSE(portal->System());
    EXPECT_TRUE(std::filesystem::exists(File()));  // written when made
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(portal->AppIcon()); }));
    // The two devices ask for different files, so each path is requested once although the loop
    // runs twice.
    EXPECT_EQ(RequestsFor("/APN/image/app_icon_cache/" + file), 1u);
    platform::Value holder;
    const platform::Dictionary* saved = SavedChild(holder, 0);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Get("appIcon").Get<platform::Bytes>().has_value());  // written once the icon came
    EXPECT_EQ(saved->Get("label").Describe(), platform::Value("Talvo World Portal").Describe());
    // Work still running could save the file again after the next round removes it, so the manager
    // must be idle first.
    ASSERT_TRUE(WaitFor([&] { return manager->Idle(); }));
  }
  // A second start has the icon and asks for nothing.
  size_t before = Requests().size();
  manager = Make();
  EXPECT_EQ(Apps(), "portal");
  EXPECT_TRUE(App(0)->AppIcon());
  EXPECT_EQ(Requests().size(), before);
}

TEST_F(HLAppBookmarkManagerTest, VennorEditionGetsItsTitleAndUrl) {
  manager = Make();
  // The icon must be saved before the restart. Otherwise the second manager would fetch it and
  // write the file, corrected title included, and the last check here would fail.
  ASSERT_TRUE(WaitFor([&] { return manager->Idle() && App(0)->AppIcon(); }));
  clientType = 106;
  manager = Make();
  EXPECT_EQ(App(0)->Title(), "Talvo Vennor Portal");
  EXPECT_EQ(App(0)->Url(), Url("/TalvoVennor/portal"));
  EXPECT_NE(manager->RecordUrl("x").find("/tconnect/product_info.php?pid=x&fmt=json"), std::string::npos);
  // A correction alone is not written.
  platform::Value holder;
  EXPECT_EQ(*SavedChild(holder, 0)->Get("label").StringPtr(), "Talvo World Portal");
}

TEST_F(HLAppBookmarkManagerTest, InstallsAndAnswersTheEngine) {
  manager = Make();
  ASSERT_TRUE(WaitFor([&] { return manager->Idle(); }));
  EXPECT_EQ(Ask(notify::kInstallApp, "one"), "1");
  EXPECT_EQ(Apps(), "portal one");
  EXPECT_EQ(App(1)->Title(), "One");
  EXPECT_EQ(App(1)->Url(), "http://one.example/");
  EXPECT_TRUE(App(1)->IsNew());
  EXPECT_FALSE(App(1)->ReadOnly());
  // The install has already answered "1"; the icon is loaded separately and may come later.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(App(1)->AppIcon()); }));
  // Index 0 inserts second; the phone falls back to the small icon.
  EXPECT_TRUE(manager->InstallApp("two", 0));
  EXPECT_EQ(Apps(), "portal two one");
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(App(1)->AppIcon()); }));
  // Installed already: nothing fetched.
  size_t before = Requests().size();
  EXPECT_TRUE(manager->InstallApp("one"));
  EXPECT_EQ(Requests().size(), before);
  // The id arrives as one query value.
  EXPECT_EQ(Ask(notify::kInstallApp, "a&b#c"), "1");
  // Unescaped, the & would end the pid value and the # would start a fragment, leaving only pid=a.
  EXPECT_EQ(RequestsFor(RecordPath("a%26b%23c")), 1u);
  // Without an index the app goes to the end, after portal, two and one. Its id is the one asked
  // for, although the record's product_id holds the escaped text.
  EXPECT_EQ(App(3)->ProductId(), "a&b#c");
  // Failures answer "0" and insert nothing.
  EXPECT_EQ(Ask(notify::kInstallApp, "missing"), "0");
  EXPECT_EQ(Ask(notify::kInstallApp, "broken"), "0");
  // The count includes the portal entry: portal, two, one and a&b#c.
  EXPECT_EQ(manager->AppCount(), 4u);
  // Questions, and uninstalling (a missing app answers "1").
  EXPECT_EQ(Ask(notify::kCheckAppInstalled, "two"), "1");
  EXPECT_EQ(Ask(notify::kCheckAppInstalled, "missing"), "0");
  EXPECT_EQ(Ask(notify::kUninstallApp, "missing"), "1");
  EXPECT_EQ(Ask(notify::kUninstallApp, "two"), "1");
  EXPECT_EQ(Apps(), "portal one a&b#c");
  // The engine asks on a worker: answered by the main thread.
  auto asked = std::async(std::launch::async, [&] {
    std::string answer = Ask(notify::kCheckAppInstalled, "one");
    // An empty task gives the main loop something to run, so the wait below looks at its condition
    // again once the answer is in.
    platform::RunLoop::Main().Post([] {});
    return answer;
  });
  // Polls with a zero wait while the main loop keeps running. Calling get() straight away would
  // block the thread that has to answer the worker.
  ASSERT_TRUE(WaitFor([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(asked.get(), "1");
  // The file holds what the tree holds.
  ASSERT_TRUE(WaitFor([&] { return manager->Idle(); }));
  auto saved = HLBookmarkFolder::FolderWithContentsOfFile(File());
  ASSERT_EQ(saved->EntryCount(), 3u);
  auto savedOne = std::static_pointer_cast<HLAppBookmarkLink>(saved->EntryAtIndex(1));
  EXPECT_EQ(savedOne->ProductId(), "one");
  EXPECT_TRUE(savedOne->AppIcon());
}

// Covers replies that come too late. The install call gives up after about ten seconds and answers
// "0", and the record that arrives afterwards must not add the app. A slow icon, in contrast, is
// still taken when it comes.
TEST_F(HLAppBookmarkManagerTest, StalledRecordAnswersZeroWithinTheWait) {
  manager = Make();
  ASSERT_TRUE(WaitFor([&] { return manager->Idle(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(notify::kInstallApp, "stall"), "0");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the call really waited for the record; the upper one, that it gave
  // up soon after its limit.
  EXPECT_GE(seconds, 9.5);
  EXPECT_LT(seconds, 12.0);
  EXPECT_EQ(Apps(), "portal");
  // An icon slower than its record: the app is there at once, its icon
  // when it comes.
  EXPECT_TRUE(manager->InstallApp("late"));
  EXPECT_EQ(Apps(), "portal late");
  EXPECT_FALSE(App(1)->AppIcon());
  // Releases both held replies, the slow icon and the stalled record, so the final check of the
  // tree covers the late record as well.
  std::ofstream(Release()) << "go";
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(App(1)->AppIcon()); }));
  ASSERT_TRUE(WaitFor([&] { return manager->Idle(); }));
  EXPECT_EQ(Apps(), "portal late");  // the stalled record came too late
  auto saved = HLBookmarkFolder::FolderWithContentsOfFile(File());
  EXPECT_TRUE(std::static_pointer_cast<HLAppBookmarkLink>(saved->EntryAtIndex(1))->AppIcon());
}

TEST_F(HLAppBookmarkManagerTest, PushedAppsInstalledOncePerVersion) {
  manager = Make();
  // Sets the pushed version and values, starts the check and waits until the manager is idle, so
  // each call is complete before the next line looks at the tree. The ASSERT leaves only this
  // lambda, not the test.
  auto push = [&](const std::string& version, std::vector<std::string> values) {
    corvel["push_apps_version"] = {version};
    corvel["push_apps"] = std::move(values);
    manager->CheckPushApps();
    // The main thread reads the tree while the push fetches.
    ASSERT_TRUE(WaitFor([&] { return manager->AppCount() > 0 && manager->Idle(); }));
  };
  // Fields within a value are separated by tabs, and the id need not come first.
  push("1", {"id=one", "name=x\tid=two"});
  EXPECT_EQ(Apps(), "portal one two");
  HLPushHistory history = HLPushHistory::Read(Caches() + "/pushApps.plist", "t");
  EXPECT_EQ(history.version, "1");
  EXPECT_EQ(history.list, (std::vector<std::string>{"one", "two"}));
  // The file itself, as python3's plistlib reads it: the two keys only.
  std::string read;
  ASSERT_TRUE(testing_support::RunPython(
      "import plistlib, sys\n"
      "print(plistlib.load(open(sys.stdin.readline().strip(), 'rb')) == {'version': '1', 'list': ['one', 'two']})\n",
      Caches() + "/pushApps.plist\n", read));
  EXPECT_EQ(read, "True\n");
  // The user removes one: a later push brings it back only with force=1.
  manager->UninstallApp("one");
  // Version 2 is newer than 1, but one is already in the history, so its removal by the user
  // stands.
  push("2", {"id=one", "id=two"});
  EXPECT_EQ(Apps(), "portal two");
  // The version is checked before the values: 2 is not newer than 2, so even force=1 has no
  // effect.
  push("2", {"id=one\tforce=1"});  // not newer
  EXPECT_EQ(Apps(), "portal two");
  // One comes back at the end of the list. Two is still installed, so forcing it neither adds a
  // second entry nor moves it.
  push("3", {"id=one\tforce=1", "id=two\tforce=1"});
  EXPECT_EQ(Apps(), "portal two one");
  // Apps no longer pushed stay; a cleared history applies any version.
  manager->UninstallApp("one");
  manager->ClearPushAppsHistory();
  EXPECT_FALSE(std::filesystem::exists(Caches() + "/pushApps.plist"));
  // Version 0 is lower than the 3 applied before, and one carries no force, yet it is installed:
  // clearing the history forgets both the version and the list of ids.
  push("0", {"id=one"});
  EXPECT_EQ(Apps(), "portal two one");
}

}  // namespace
}  // namespace talvo
