/*
 * Checks the URL shortcut manager's key parsing, cache, lookup queue and archive against a local
 * HTTPS server that replies with canned JSON. SetUp turns the route table into a file and starts
 * the server on it, and Make then points a manager at that server and at an archive in the
 * environment's data root. Lookups that block run on a worker thread while the main loop is
 * pumped; queued ones move on only as the tests advance fake time. Results are judged by what the
 * manager returns, by the server's request log and by the archive on disk.
 */
#include "ui/Search/HLUrlShortcutManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "testing/fakes/TempDir.h"
#include "testing/servers/HttpsTestServer.h"
#include "testing/servers/ProcessCertificates.h"
#include "testing/ui/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"

namespace talvo {
namespace {

// Both the bare fallback route and the per-key routes are built on this path.
constexpr const char* kSearchPath = "/ajax/services/search/web";

// Builds a reply with exactly one result. The URL and title go in unescaped, so neither may hold a
// quote or a backslash; Route quotes the finished body once more for the routes file.
std::string Answer(const std::string& url, const std::string& title) {
  return "{\"responseStatus\": 200, \"responseData\": {\"results\": [{\"unescapedUrl\": \"" + url +
         "\", \"titleNoFormatting\": \"" + title + "\", \"content\": \"x\"}]}}";
}

// The project's test server over TLS answering the search's JSON per key;
// unknown keys find nothing.
class HLUrlShortcutManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs = testing_support::ProcessTestCertificates();
    ASSERT_TRUE(certs);
    Route("", 200, "{\"responseStatus\": 200, \"responseData\": {\"results\": []}}");
    Route("example.com", 200, Answer("https://www.example.com/", "Example Domain"));
    Route("Wiki", 200, Answer("https://wiki.example/", "Wiki"));
    // Three ways to fail: a body that is no JSON, an error status inside an HTTP 200 reply, and an
    // HTTP 500 whose body is well formed, so that only its status can make it fail.
    Route("broken", 200, "{not json");
    Route("quota", 200, "{\"responseStatus\": 403, \"responseDetails\": \"quota\"}");
    Route("failing", 500, Answer("https://failing.example/", "Failing"));
    // The server is handed this file's path, so the file has to be complete before the start.
    WriteRoutes();
    ASSERT_TRUE(server.Start(certs->serverCert, certs->serverKey, dir.path() + "/routes.json", 120, LogPath()));
  }
  void TearDown() override {
    // The manager goes first, while the server and the environment still exist. Clearing the hook
    // afterwards keeps a test's callback, which captures that test's locals, from reaching a later
    // test.
    manager.reset();
    platform::SetAtomicWriteHookForTesting({});
  }
  void Route(const std::string& key, int status, const std::string& body) {
    // An empty key stands for the path without a query. Other keys are appended as they are, with
    // no percent encoding, so they must be plain URL characters; a second call for the same key
    // replaces the first.
    std::string path = key.empty() ? std::string(kSearchPath)
                                   : std::string(kSearchPath) + "?v=1.0&rsz=1&hl=en-US&q=" + key;
    routes[path] = "{\"status\": " + std::to_string(status) +
                   ", \"headers\": [[\"Content-Type\", \"application/json\"]], \"body\": " + Quote(body) + "}";
  }
  static std::string Quote(const std::string& text) {
    std::string out = "\"";
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b". Control characters such as a
    // newline would pass through and make the JSON invalid.
    for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
  }
  void WriteRoutes() {
    // The stream flushes and closes when the method returns, which completes the file.
    std::ofstream out(dir.path() + "/routes.json");
    out << "{";
    bool first = true;
    for (const auto& [path, route] : routes) {
      out << (first ? "" : ",") << Quote(path) << ": " << route;
      first = false;
    }
    out << "}";
  }
  std::string LogPath() const { return dir.path() + "/requests.log"; }
  std::string Archive() const { return env.DataRoot() + "/urlShortcuts.archive"; }
  // The "q" of each request so far.
  std::vector<std::string> Queries() const {
    // Before the first request there may be no log; the stream then fails to open and the result
    // is empty.
    std::ifstream in(LogPath());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      size_t q = line.find("&q=");
      // This relies on q being the last parameter, as it is in Route. A line without it is kept
      // whole, so an unexpected request shows up in the comparisons.
      out.push_back(q == std::string::npos ? line : line.substr(q + 3));
    }
    return out;
  }
  std::shared_ptr<HLUrlShortcutManager> Make() {
    HLUrlShortcutManager::Locations locations;
    locations.archivePath = Archive();
    // The port is known only once the server runs, so Make must come after SetUp's start.
    locations.searchHost = "127.0.0.1:" + std::to_string(server.httpsPort());
    locations.caFile = certs->caCertDer;
    auto made = HLUrlShortcutManager::Create(locations);
    EXPECT_TRUE(testing_ui::WaitFor([&] { return made->IdleForTesting(); }));  // the archive's read
    return made;
  }
  // Waits (pumping the main loop) until the manager's queues are idle.
  void Settle() { EXPECT_TRUE(testing_ui::WaitFor([&] { return manager->IdleForTesting(); })); }
  // Runs work off the main thread, as the omnibox does, pumping the main
  // loop meanwhile.
  template <class F>
  auto OffMain(F work) {
    // Capturing by reference is sound because get() below returns only after the work has ended,
    // even if the bounded wait has given up before.
    auto future = std::async(std::launch::async, [&] {
      struct Wake {
        // As a destructor this runs after the result is computed, and also when work throws. The
        // empty task makes the loop test its condition again.
        ~Wake() { platform::RunLoop::Main().Post([] {}); }  // the waiting loop looks again
      } wake;
      return work();
    });
    EXPECT_TRUE(testing_ui::WaitFor(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Hands over the result, or rethrows what the work threw.
    return future.get();
  }
  std::shared_ptr<HLUrlShortcut> Now(const std::string& text) {
    return OffMain([&] { return manager->QueryUrlShortcut(text, HLUrlShortcutManager::kQueryNow); });
  }
  void SetWall(double referenceSeconds) { testing_ui::SetFakeWallClock(referenceSeconds); }

  testing_support::ui::TestEnvironment env;
  const testing_support::TestCertificates* certs = nullptr;
  testing_support::TempDir dir;
  std::map<std::string, std::string> routes;
  testing_support::HttpsTestServer server;
  std::shared_ptr<HLUrlShortcutManager> manager;
};

TEST(HLUrlShortcutKeyTest, KeyTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"about:blank", std::nullopt},
      {"quorvex:settings", std::nullopt},
      {"example.com/some/path", "example.com"},
      {"https://example.com/some/path", "example.com"},
      {"http://example.com:8080/x", "example.com"},
      {"www.example.com?q=1#top", "www.example.com"},
      {"Wiki", "Wiki"},
      {"http://Wiki", "Wiki"},
      {"HTTP://example.com", "HTTP"},  // the scheme is matched exactly
      {"two words", "two words"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(HLUrlShortcutManager::KeyOf(text), key) << text;
}

TEST_F(HLUrlShortcutManagerTest, OptionsAndAnswers) {
  manager = Make();
  // Cache only: nothing asked.
  EXPECT_FALSE(manager->QueryUrlShortcut("example.com", HLUrlShortcutManager::kCacheOnly));
  EXPECT_FALSE(manager->QueryUrlShortcut("about:blank"));
  // Settling first gives a wrongly queued lookup the chance to reach the log.
  Settle();
  EXPECT_TRUE(Queries().empty());
  // At once.
  auto found = Now("https://example.com/a/b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://www.example.com/");
  EXPECT_EQ(found->title, "Example Domain");
  // Queued: none now, cached once the queue ran.
  EXPECT_FALSE(manager->QueryUrlShortcut("Wiki"));
  Settle();
  // A queued lookup waits a full second after the last answer, here the one for example.com, so
  // without this step Wiki would not be asked.
  env.Advance(1.0);
  Settle();
  auto wiki = manager->QueryUrlShortcut("Wiki", HLUrlShortcutManager::kCacheOnly);
  ASSERT_TRUE(wiki);
  EXPECT_EQ(wiki->url, "https://wiki.example/");
  // Failures cache nothing; a search that finds nothing caches no URL.
  for (const char* key : {"broken", "quota", "failing"}) {
    // Each key is asked once and yields null; the cache-only query after it shows that the failure
    // left no entry.
    EXPECT_FALSE(Now(key)) << key;
    EXPECT_FALSE(manager->QueryUrlShortcut(key, HLUrlShortcutManager::kCacheOnly)) << key;
  }
  auto nothing = Now("nothing.example");
  // An empty result is an entry without URL or title, unlike the null of a failure.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->url);
  EXPECT_FALSE(nothing->title);
  size_t asked = Queries().size();
  // "nothing.example/more" shares the key "nothing.example", so the cached empty entry answers and
  // the request count stays the same.
  EXPECT_TRUE(manager->QueryUrlShortcut("nothing.example/more", HLUrlShortcutManager::kQueryNow));
  EXPECT_EQ(Queries().size(), asked);
  EXPECT_EQ(Queries(), (std::vector<std::string>{"example.com", "Wiki", "broken", "quota", "failing", "nothing.example"}));
}

TEST_F(HLUrlShortcutManagerTest, QueuedKeysNewestFirstASecondApart) {
  manager = Make();
  // This answer sets the moment from which the first queued lookup is timed.
  ASSERT_TRUE(Now("example.com"));  // an answer now
  for (const char* key : {"one", "two", "three"}) EXPECT_FALSE(manager->QueryUrlShortcut(key));
  // Each lookup starts a full second after the last answer, newest key
  // first (fake time stands still while a lookup runs).
  std::vector<std::string> expected{"example.com"};
  for (const char* next : {"three", "two", "one"}) {
    // Stops one millisecond short of the second, where nothing new may be asked; the 0.001 below
    // completes it. With the first answer at t, "three" goes out at t+1, "two" at t+2 and "one" at
    // t+3.
    env.Advance(0.999);
    Settle();
    EXPECT_EQ(Queries(), expected);
    env.Advance(0.001);
    Settle();
    expected.push_back(next);
    EXPECT_EQ(Queries(), expected);
  }
  // With the queue empty, more time brings no further request.
  env.Advance(5);
  Settle();
  EXPECT_EQ(Queries(), expected);
  // The answer for example.com plus the three queued keys, whose empty results count as entries
  // too.
  EXPECT_EQ(manager->CachedCountForTesting(), 4u);
}

TEST_F(HLUrlShortcutManagerTest, SavesExpiryAndClear) {
  double start = platform::Clock::ReferenceSeconds();
  manager = Make();
  ASSERT_TRUE(Now("example.com"));
  manager->Save();
  ASSERT_TRUE(std::filesystem::exists(Archive()));
  // The mask leaves the permission bits, which must be exactly read and write for the owner
  // (0600).
  EXPECT_EQ(std::filesystem::status(Archive()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SetWall(start + 2 * 86400);
  ASSERT_TRUE(Now("Wiki"));
  manager->Save();
  // Dropping the manager forces the next one to take its entries from the archive.
  manager.reset();
  // 31 days after the first, 29 after the second.
  SetWall(start + 31 * 86400);
  manager = Make();
  EXPECT_FALSE(manager->QueryUrlShortcut("example.com", HLUrlShortcutManager::kCacheOnly));
  EXPECT_TRUE(manager->QueryUrlShortcut("Wiki", HLUrlShortcutManager::kCacheOnly));
  // Touches are no unsaved change.
  std::filesystem::remove(Archive());
  // With the file gone, Save would bring it back if anything since the load counted as a change.
  manager->Save();
  EXPECT_FALSE(std::filesystem::exists(Archive()));
  manager->ClearCache();
  Settle();
  EXPECT_FALSE(manager->QueryUrlShortcut("Wiki", HLUrlShortcutManager::kCacheOnly));
  EXPECT_EQ(manager->CachedCountForTesting(), 0u);
}

TEST_F(HLUrlShortcutManagerTest, TheHundredAndFirstLookupSaves) {
  manager = Make();
  auto run = [&](int from, int to) {
    // One bounded wait per lookup: a loaded machine makes each slow.
    for (int i = from; i < to; ++i) {
      // None of these keys has a route, so each gets the empty result, which still counts as a
      // lookup.
      OffMain([&] { EXPECT_TRUE(manager->UpdateUrlShortcut("k" + std::to_string(i))); });
    }
    Settle();
  };
  run(0, 100);
  EXPECT_FALSE(std::filesystem::exists(Archive()));
  // Number 101 must write the archive by itself, as Save is not called here.
  run(100, 101);
  EXPECT_TRUE(std::filesystem::exists(Archive()));
  manager.reset();
  manager = Make();
  // The reload shows that the archive holds all 101 entries, the one that triggered the save
  // included.
  EXPECT_EQ(manager->CachedCountForTesting(), 101u);
}

TEST_F(HLUrlShortcutManagerTest, ClearDuringASaveLeavesNoArchive) {
  manager = Make();
  ASSERT_TRUE(Now("example.com"));
  std::mutex mutex;
  std::condition_variable cv;
  bool writing = false, cleared = false;
  // Holds the writer in the middle of its save: it reports that it has started, then sleeps until
  // the clear is done. The wait releases the mutex, so the main thread can take it.
  platform::SetAtomicWriteHookForTesting([&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return cleared; });
  });
  // Save blocks inside the hook, so it needs its own thread while this one clears the cache.
  auto save = std::async(std::launch::async, [&] { manager->Save(); });  // needs no main loop
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return writing; }));
  }
  // This has to return while the write is still held, because cleared is set only afterwards.
  manager->ClearCache();
  {
    std::lock_guard<std::mutex> lock(mutex);
    cleared = true;
    cv.notify_all();
  }
  // The file can be judged only when the held write has ended and the manager's queued work has
  // run.
  save.get();
  Settle();
  EXPECT_FALSE(std::filesystem::exists(Archive()));
  EXPECT_EQ(manager->CachedCountForTesting(), 0u);
}

TEST_F(HLUrlShortcutManagerTest, UnreadableArchiveIsKeptAside) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // manager reads them.
  std::ofstream(Archive()) << "garbage";
  manager = Make();
  EXPECT_EQ(manager->CachedCountForTesting(), 0u);
  // Together the two checks show that the file was moved, not copied.
  EXPECT_TRUE(std::filesystem::exists(Archive() + ".bad"));
  EXPECT_FALSE(std::filesystem::exists(Archive()));
}

}  // namespace
}  // namespace talvo
