#include "sync/core/SyncManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/foundation/RunLoop.h"
#include "sync/core/SyncLocalStore.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/SyncPeerTest.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

constexpr std::chrono::milliseconds kBound(120000);

// Records every callback; answers snapshot requests from a table; finishes a
// successful start the way the browser client does.
class RecordingDelegate : public SyncManagerDelegate {
 public:
  void OnGetAuthUrl(SyncError error, const std::string& url) override { Record("url " + std::to_string(error) + " " + url); }
  void OnGetAuthToken(SyncError error, const AuthTokenPack& pack) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastPack = pack;
    events.push_back("token " + std::to_string(error));
  }
  void OnGetSnapshot(SyncType type, std::string& snapshot) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = snapshots.find(type);
    snapshot = found == snapshots.end() ? std::string(kEmptySnapshotInGraphFormat) : found->second;
  }
  void OnSetUp(SyncError error) override { Record("setup " + std::to_string(error)); }
  void OnStart(SyncType type, SyncError error, OnStartUpdateData& data) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      startDeletions = data.localDeletions.size();
      startAdditions = data.localAdditions.size();
      if (data.idGenerator) generator = std::move(data.idGenerator);
    }
    Record("start " + std::to_string(type) + " " + std::to_string(error));
    if (error == SyncErrorOK && finishOnStart && manager) manager->FinishOnStart(type);
  }
  void OnLocalUpdateSynced(SyncType type, SyncError error, const SyncPatch& patch) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastLocalPatch = patch;
    }
    Record("local " + std::to_string(type) + " " + std::to_string(error) + " " + std::to_string(patch.size()));
  }
  void OnServerUpdated(SyncType type, SyncError error, int64_t version) override {
    Record("server " + std::to_string(type) + " " + std::to_string(error) + " " + std::to_string(version));
  }
  void OnSyncError(SyncType type, SyncError error) override {
    Record("error " + std::to_string(type) + " " + std::to_string(error));
  }

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(events.begin(), events.end(), event);
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& e : events) all += e + "; ";
    return all;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::map<SyncType, std::string> snapshots;
  AuthTokenPack lastPack;
  SyncPatch lastLocalPatch;
  size_t startDeletions = 0;
  size_t startAdditions = 0;
  std::unique_ptr<SyncIdGenerator> generator;
  bool finishOnStart = true;
  SyncManager* manager = nullptr;
};

std::string BookmarkSnapshot(const std::vector<std::string>& titles) {
  SyncTree tree;
  tree.Create(kEmptySnapshotInGraphFormat);
  Json::Value folder(Json::objectValue);
  folder["id"] = 1;
  folder["folder"] = true;
  folder["attribute"]["title"] = "Bar";
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(tree.GetRoot(), folder);
  tree.Add(node.get());
  int id = 2;
  for (const std::string& title : titles) {
    Json::Value v(Json::objectValue);
    v["id"] = id++;
    v["folder"] = false;
    v["attribute"]["title"] = title;
    v["attribute"]["url"] = "https://example.org/" + std::to_string(id);
    SyncNodePtr child(new SyncNode());
    child->SetJsonValue(tree.GetNodeById(1), v);
    tree.Add(child.get());
  }
  return tree.ToJsonString();
}

// The snapshot text with one more bookmark at the top level.
std::string WithBookmark(const std::string& text, int64_t id, const std::string& title) {
  SyncTree tree;
  if (!tree.Create(text)) return std::string();
  Json::Value v(Json::objectValue);
  v["id"] = static_cast<Json::Int64>(id);
  v["folder"] = false;
  v["attribute"]["title"] = title;
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(tree.GetRoot(), v);
  if (!tree.Add(node.get())) return std::string();
  return tree.ToJsonString();
}

std::string Quoted(const std::string& text) {
  std::string line = Json::FastWriter().write(Json::Value(text));
  line.pop_back();
  return line;
}

class SyncManagerTest : public testing_support::SyncPeerTest {
 protected:
  SyncManagerTest() : SyncPeerTest("m") {}
  void SetUp() override {
    SyncPeerTest::SetUp();
    if (HasFatalFailure()) return;
    chromeKey = user + "-chrome_bookmark-ready";
    manager = SyncManager::Create(&delegate, peer.BaseUrl(), peer.BaseUrl(), Certs().caCertDer);
    delegate.manager = manager.get();
  }
  void TearDown() override {
    if (manager) {
      manager->ClearAllData();
      Fence();
      delegate.manager = nullptr;
      manager = nullptr;
      Fence();  // the manager is destroyed on the worker
    }
  }
  bool WaitFor(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, kBound);
  }
  bool WaitForEvent(const std::string& event, size_t count = 1) {
    return WaitFor([&] { return delegate.Count(event) >= count; });
  }
  // Runs a closure on the sync worker after everything queued there.
  void OnWorker(std::function<void()> work) {
    std::atomic<bool> done{false};
    GetSyncTaskRunner()->PostClosure(FROM_HERE, [&] {
      work();
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  }
  void Fence() {
    OnWorker([] {});
  }
  // Whether the type ends up without a context (its snapshot is then the
  // empty tree's), asking the worker once per pass of the main loop.
  bool WaitUntilStopped(SyncType type) {
    std::atomic<int> stopped{-1};
    auto ask = [&] {
      stopped = -1;
      GetSyncTaskRunner()->PostClosure(FROM_HERE, [&] {
        stopped = manager->GetLatestServerSnapshot(type, false) == kEmptySnapshotInGraphFormat ? 1 : 0;
      });
    };
    ask();
    return WaitFor([&] {
      if (stopped.load() == 1) return true;
      if (stopped.load() == 0) ask();
      return false;
    });
  }
  void SetUpAccount() {
    SyncManagerConfig config{"device-1", "talvo-1", dir.path(), "token-1", user};
    manager->SetUp(config);
    ASSERT_TRUE(WaitForEvent("setup 0")) << delegate.All();
  }
  // Another client stores a version; a quiet one is announced by no notice.
  int64_t Put(SyncType type, const std::string& text, bool quiet = false) {
    Json::Value answer;
    Json::Reader().parse(peer.Command(R"({"op": "put", "user": ")" + user + R"(", "type": ")" + ToString(type) +
                                      "\", \"text\": " + Quoted(text) + ", \"quiet\": " + (quiet ? "true" : "false") +
                                      "}"),
                         answer);
    return answer["version"].asInt64();
  }
  std::string PeerText(SyncType type) {
    Json::Value answer;
    Json::Reader().parse(
        peer.Command(R"({"op": "data", "user": ")" + user + R"(", "type": ")" + ToString(type) + "\"}"), answer);
    return answer["text"].asString();
  }

  // Starts the own bookmark set over an empty account, associating a local
  // model holding titles; the start is left for the test to finish.
  void StartOwnBookmarksUnfinished(const std::vector<std::string>& titles = {"First"}) {
    delegate.finishOnStart = false;
    delegate.snapshots[SyncTypeTalvoBookmark] = BookmarkSnapshot(titles);
    manager->Start(SyncTypeTalvoBookmark, true);
    ASSERT_TRUE(WaitForEvent("start 1 0")) << delegate.All();
  }

  // Associates the own bookmark set with an empty account and finishes the
  // start with the local model speaking sync ids; returns the server's text,
  // which the wait loop then watches (empty when the start failed).
  std::string StartOwnBookmarks() {
    StartOwnBookmarksUnfinished();
    if (HasFatalFailure()) return std::string();
    std::string serverText;
    OnWorker([&] { serverText = manager->GetLatestServerSnapshot(SyncTypeTalvoBookmark, false); });
    {
      std::lock_guard<std::mutex> lock(delegate.mutex);
      delegate.snapshots[SyncTypeTalvoBookmark] = serverText;
    }
    manager->FinishOnStart(SyncTypeTalvoBookmark);
    EXPECT_TRUE(WaitFor([&] { return WaitsHeld(user + "-talvo_bookmark-ready") == 1; }));
    return serverText;
  }

  // What the manager has stored for the type in the account's directory.
  std::string Stored(SyncType type) {
    SyncLocalStore store;
    int64_t version = -1;
    std::string snapshot;
    if (!store.SetBaseDirectory(dir.path()) || !store.LoadVersionAndSnapshot(type, version, snapshot)) return "";
    return std::to_string(version) + " " + snapshot;
  }

  // Waits for the report of a local change to the own set (synced, with a
  // patch of up to two operations); the patch it gave the local model.
  SyncPatch SyncedLocalPatch() {
    EXPECT_TRUE(WaitFor([&] {
      return delegate.Count("local 1 0 0") + delegate.Count("local 1 0 1") + delegate.Count("local 1 0 2") > 0;
    })) << delegate.All();
    std::lock_guard<std::mutex> lock(delegate.mutex);
    return delegate.lastLocalPatch;
  }

  // Starts the desktop bookmark set, which this client only reads, and waits
  // until its long poll is held.
  void StartDesktopBookmarks(bool associate) {
    manager->Start(SyncTypeChromeBookmark, associate);
    ASSERT_TRUE(WaitForEvent("start 2 0")) << delegate.All();
    ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 1; }));
  }

  std::string Notify(const std::string& value) {
    return peer.Command(R"({"op": "notify", "key": ")" + chromeKey + R"(", "value": ")" + value + "\"}");
  }
  std::string Rewind(SyncType type, int keep) {
    return peer.Command(R"({"op": "rewind", "user": ")" + user + R"(", "type": ")" + ToString(type) +
                        R"(", "keep": )" + std::to_string(keep) + "}");
  }

  testing_support::TempDir dir;
  std::string chromeKey;
  RecordingDelegate delegate;
  SmartPointer<SyncManager> manager;
};

TEST_F(SyncManagerTest, StartBeforeSetUpCreatesNothing) {
  manager->Start(SyncTypeTalvoBookmark, true);
  ASSERT_TRUE(WaitForEvent("error 0 2"));
  std::string snapshot;
  OnWorker([&] { snapshot = manager->GetLatestServerSnapshot(SyncTypeTalvoBookmark, false); });
  EXPECT_EQ(snapshot, kEmptySnapshotInGraphFormat);
}

TEST_F(SyncManagerTest, AssociatesAndPushesTheOwnBookmarkSet) {
  manager->GetAuthToken("1");
  ASSERT_TRUE(WaitForEvent("token 0"));
  EXPECT_EQ(delegate.lastPack.userId, "user-1");
  EXPECT_EQ(delegate.lastPack.authToken, "token-1");
  SetUpAccount();
  ASSERT_NO_FATAL_FAILURE(StartOwnBookmarksUnfinished({"First", "Zweite \xC3\xBC", "Third \xF0\x9F\x98\x80"}));
  ASSERT_NE(delegate.generator, nullptr);
  EXPECT_EQ(delegate.startAdditions, 0u);
  const int64_t baseId = delegate.generator->Export().baseId;

  // The peer's text, made by applying the client's patch in Python, is the
  // client's server tree.
  const std::string peerText = PeerText(SyncTypeTalvoBookmark);
  std::string clientText;
  OnWorker([&] { clientText = manager->GetLatestServerSnapshot(SyncTypeTalvoBookmark, false); });
  EXPECT_EQ(peerText, clientText);
  SyncTree tree;
  ASSERT_TRUE(tree.Create(peerText));
  EXPECT_EQ(tree.GetNodes().size(), 5u);
  int titled = 0;
  for (const auto& [id, node] : tree.GetNodes()) {
    if (id != 0) {
      EXPECT_EQ(id % 10000, baseId) << "sync ids carry the base id";
    }
    if (node->GetAttribute()["title"].asString() == "Third \xF0\x9F\x98\x80") ++titled;
  }
  EXPECT_EQ(titled, 1);
}

TEST_F(SyncManagerTest, LocalChangeIsMergedAndPushedAfterAConflict) {
  SetUpAccount();
  // The local model now speaks sync ids: it is the server's tree.
  const std::string serverText = StartOwnBookmarks();
  ASSERT_FALSE(serverText.empty());

  SyncTree edited;
  ASSERT_TRUE(edited.Create(serverText));
  Json::Value v(Json::objectValue);
  v["id"] = 990037;
  v["folder"] = false;
  v["attribute"]["title"] = "Added locally";
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(edited.GetRoot(), v);
  ASSERT_TRUE(edited.Add(node.get()));

  ASSERT_FALSE(peer.Command(R"({"op": "fail", "request": "set_data", "error_code": 3, "count": 1})").empty());
  int before = Requests("set_data");
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, edited.ToJsonString());
  ASSERT_TRUE(WaitFor([&] { return delegate.Count("local 1 0 0") + delegate.Count("local 1 0 1") > 0; }))
      << delegate.All();
  EXPECT_EQ(Requests("set_data"), before + 2);
  EXPECT_NE(PeerText(SyncTypeTalvoBookmark).find("Added locally"), std::string::npos);
}

// Another client's change to the own set arrives by notice and is merged
// into the local tree, which the local model then takes. When that client
// later deletes what it added and the deletion is fetched during a local
// change, the deletion reaches the local model and the server: were the
// first change not merged, the local tree would count the addition as the
// local model's own and bring the bookmark back.
TEST_F(SyncManagerTest, ServerChangeToTheOwnSetIsMergedIntoTheLocalTree) {
  SetUpAccount();
  const std::string serverText = StartOwnBookmarks();
  ASSERT_FALSE(serverText.empty());

  ASSERT_EQ(Put(SyncTypeTalvoBookmark, WithBookmark(serverText, 880099, "From elsewhere")), 2);
  ASSERT_TRUE(WaitForEvent("server 1 0 2")) << delegate.All();
  std::string model;
  OnWorker([&] { model = manager->GetLatestServerSnapshot(SyncTypeTalvoBookmark, false); });
  ASSERT_NE(model.find("From elsewhere"), std::string::npos);

  ASSERT_EQ(Put(SyncTypeTalvoBookmark, serverText, true), 3);
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, WithBookmark(model, 990037, "Added locally"));
  const SyncPatch patch = SyncedLocalPatch();
  ASSERT_EQ(delegate.Count("local 1 0 1"), 1u) << delegate.All();
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].type, SyncOperation::kDelete);
  EXPECT_EQ(patch[0].id, 880099);
  const std::string peerText = PeerText(SyncTypeTalvoBookmark);
  EXPECT_EQ(peerText.find("From elsewhere"), std::string::npos) << peerText;
  EXPECT_NE(peerText.find("Added locally"), std::string::npos) << peerText;
}

// Local texts built before the local model took a notified server change are
// read against what the model had: the change is neither deleted nor reverted
// on the server, however many such texts arrive, and once the model takes the
// server's text its own deletion of the change goes out.
TEST_F(SyncManagerTest, LocalTextsBuiltBeforeANotifiedChangeKeepIt) {
  SetUpAccount();
  const std::string serverText = StartOwnBookmarks();
  ASSERT_FALSE(serverText.empty());

  // Another client adds one bookmark and retitles the first.
  std::string elsewhere = WithBookmark(serverText, 880099, "From elsewhere");
  const size_t title = elsewhere.find("\"First\"");
  ASSERT_NE(title, std::string::npos);
  elsewhere.replace(title, 7, "\"Retitled elsewhere\"");
  ASSERT_EQ(Put(SyncTypeTalvoBookmark, elsewhere), 2);
  ASSERT_TRUE(WaitForEvent("server 1 0 2")) << delegate.All();

  auto synced = [&](size_t count) {
    return WaitFor([&] {
      size_t n = 0;
      for (int size = 0; size < 4; ++size) n += delegate.Count("local 1 0 " + std::to_string(size));
      return n >= count;
    });
  };
  const std::string first = WithBookmark(serverText, 990037, "Added locally");
  const std::string second = WithBookmark(first, 990038, "Added locally too");
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, first);
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, second);
  ASSERT_TRUE(synced(2)) << delegate.All();
  ASSERT_EQ(delegate.Count("local 1 0 0"), 2u) << delegate.All();
  std::string peerText = PeerText(SyncTypeTalvoBookmark);
  for (const char* kept : {"From elsewhere", "Retitled elsewhere", "Added locally\"", "Added locally too"}) {
    EXPECT_NE(peerText.find(kept), std::string::npos) << kept << " in " << peerText;
  }
  EXPECT_EQ(peerText.find("\"First\""), std::string::npos) << peerText;

  // The model takes the server's text, then drops the other client's bookmark.
  std::string model;
  OnWorker([&] { model = manager->GetLatestServerSnapshot(SyncTypeTalvoBookmark, false); });
  SyncTree tree;
  ASSERT_TRUE(tree.Create(model));
  ASSERT_TRUE(tree.Delete(880099));
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, tree.ToJsonString());
  ASSERT_TRUE(synced(3)) << delegate.All();
  peerText = PeerText(SyncTypeTalvoBookmark);
  EXPECT_EQ(peerText.find("From elsewhere"), std::string::npos) << peerText;
  EXPECT_NE(peerText.find("Retitled elsewhere"), std::string::npos) << peerText;
  EXPECT_NE(peerText.find("Added locally too"), std::string::npos) << peerText;
}

// Another client's change that no notice has announced yet is fetched before
// a local change is merged: the local model is told to add it, and the push
// keeps it.
TEST_F(SyncManagerTest, LocalChangeCarriesServerChangesNotFetchedYet) {
  SetUpAccount();
  const std::string serverText = StartOwnBookmarks();
  ASSERT_FALSE(serverText.empty());

  ASSERT_EQ(Put(SyncTypeTalvoBookmark, WithBookmark(serverText, 880099, "From elsewhere"), true), 2);
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, WithBookmark(serverText, 990037, "Added locally"));
  const SyncPatch patch = SyncedLocalPatch();
  ASSERT_EQ(delegate.Count("local 1 0 1"), 1u) << delegate.All();
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].type, SyncOperation::kAdd);
  EXPECT_EQ(patch[0].id, 880099);
  EXPECT_NE(patch[0].value.find("From elsewhere"), std::string::npos);
  const std::string peerText = PeerText(SyncTypeTalvoBookmark);
  EXPECT_NE(peerText.find("From elsewhere"), std::string::npos) << peerText;
  EXPECT_NE(peerText.find("Added locally"), std::string::npos) << peerText;
  EXPECT_EQ(delegate.Count("server 1 0 2"), 0u) << "no notice told of the change";
}

// Session data is writable but never associated: an associating start is
// refused before anything is fetched or pushed, a plain one fetches only.
TEST_F(SyncManagerTest, SessionStartsWithoutAssociation) {
  SetUpAccount();
  const std::string session = BookmarkSnapshot({"Tab one"});
  ASSERT_EQ(Put(SyncTypeSession, session), 1);
  const int pushes = Requests("set_data");
  const int fetches = Requests("get_data");

  manager->Start(SyncTypeSession, true);
  ASSERT_TRUE(WaitForEvent("start 3 1")) << delegate.All();
  EXPECT_TRUE(WaitUntilStopped(SyncTypeSession));
  EXPECT_EQ(Requests("get_data"), fetches);

  delegate.snapshots[SyncTypeSession] = session;
  manager->Start(SyncTypeSession, false);
  ASSERT_TRUE(WaitForEvent("start 3 0")) << delegate.All();
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(user + "-session-ready") == 1; }));
  std::string snapshot;
  OnWorker([&] { snapshot = manager->GetLatestServerSnapshot(SyncTypeSession, false); });
  EXPECT_EQ(snapshot, session);
  EXPECT_EQ(Requests("set_data"), pushes);
  EXPECT_EQ(PeerText(SyncTypeSession), session);
}

// A set-up the server answers with reset-required leaves the manager without
// an account and wipes nothing: what a started type stored stays, and starts
// are refused until a set-up succeeds.
TEST_F(SyncManagerTest, SetUpAnsweredWithResetRequiredKeepsTheStoredData) {
  SetUpAccount();
  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"Desktop one"}));
  manager->Start(SyncTypeChromeBookmark, false);
  ASSERT_TRUE(WaitForEvent("start 2 0")) << delegate.All();
  const std::string stored = Stored(SyncTypeChromeBookmark);
  ASSERT_NE(stored.find("Desktop one"), std::string::npos);

  ASSERT_FALSE(peer.Command(R"({"op": "fail", "request": "get_base_id", "error_code": 6, "count": 1})").empty());
  manager->SetUp(SyncManagerConfig{"device-1", "talvo-1", dir.path(), "token-1", user});
  ASSERT_TRUE(WaitForEvent("setup 13")) << delegate.All();
  EXPECT_EQ(Stored(SyncTypeChromeBookmark), stored);
  manager->Start(SyncTypeTalvoBookmark, true);
  ASSERT_TRUE(WaitForEvent("error 0 2")) << delegate.All();
  EXPECT_EQ(Stored(SyncTypeChromeBookmark), stored);
  EXPECT_EQ(PeerText(SyncTypeTalvoBookmark), "");
}

// A local model that cannot be read when a start finishes stops the type
// with an error before any wait or push: the server's data and what was
// stored stay as they were.
TEST_F(SyncManagerTest, FinishOnStartWithBadLocalDataStopsAndKeepsTheServerData) {
  SetUpAccount();
  ASSERT_NO_FATAL_FAILURE(StartOwnBookmarksUnfinished());
  const std::string peerText = PeerText(SyncTypeTalvoBookmark);
  const std::string stored = Stored(SyncTypeTalvoBookmark);
  ASSERT_NE(peerText.find("First"), std::string::npos);
  const int pushes = Requests("set_data");
  const int gets = Requests("get");

  {
    std::lock_guard<std::mutex> lock(delegate.mutex);
    delegate.snapshots[SyncTypeTalvoBookmark] = "{\"not\": \"a snapshot\"";
  }
  manager->FinishOnStart(SyncTypeTalvoBookmark);
  ASSERT_TRUE(WaitForEvent("error 1 8")) << delegate.All();
  EXPECT_TRUE(WaitUntilStopped(SyncTypeTalvoBookmark));
  // A local change after the failure finds no started type and sends nothing.
  manager->UpdateFromLocal(SyncTypeTalvoBookmark, kEmptySnapshotInGraphFormat);
  Fence();
  EXPECT_EQ(Requests("set_data"), pushes);
  EXPECT_EQ(Requests("get"), gets);
  EXPECT_EQ(PeerText(SyncTypeTalvoBookmark), peerText);
  EXPECT_EQ(Stored(SyncTypeTalvoBookmark), stored);
}

TEST_F(SyncManagerTest, ReadOnlyTypeIsFetchedNeverPushedAndNoticesDriveFetches) {
  SetUpAccount();
  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"Desktop one"}));
  ASSERT_NO_FATAL_FAILURE(StartDesktopBookmarks(true));

  EXPECT_EQ(Put(SyncTypeChromeBookmark, BookmarkSnapshot({"Desktop one", "Desktop two"})), 2);
  ASSERT_TRUE(WaitForEvent("server 2 0 2")) << delegate.All();
  std::string snapshot;
  OnWorker([&] { snapshot = manager->GetLatestServerSnapshot(SyncTypeChromeBookmark, false); });
  EXPECT_NE(snapshot.find("Desktop two"), std::string::npos);

  // A lower value at the notification server is corrected with the client's
  // version, without a fetch.
  int fetches = Requests("get_data");
  ASSERT_FALSE(Notify("1").empty());
  ASSERT_TRUE(WaitFor([&] {
    const Json::Value stats = Stats();
    for (const Json::Value& set : stats["sets"]) {
      if (set[0].asString() == chromeKey && set[1].asString() == "2" && set[2].asString() == "\x01") return true;
    }
    return false;
  })) << peer.Command(R"({"op": "stats"})");
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 1; }));
  EXPECT_EQ(Requests("get_data"), fetches);
  EXPECT_EQ(delegate.Count("server 2 0 2"), 1u);

  manager->ForceUpdateFromServer();
  ASSERT_TRUE(WaitForEvent("server 2 0 2", 2));
  const Json::Value stats = Stats();
  for (const Json::Value& type : stats["set_data_types"]) EXPECT_NE(type.asString(), "chrome_bookmark");
}

TEST_F(SyncManagerTest, VersionGoingBackwardsResetsOnceThenOnlyStops) {
  SetUpAccount();
  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"One"}));
  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"One", "Two"}));
  ASSERT_NO_FATAL_FAILURE(StartDesktopBookmarks(false));

  ASSERT_FALSE(Rewind(SyncTypeChromeBookmark, 1).empty());
  ASSERT_FALSE(Notify("9").empty());
  ASSERT_TRUE(WaitForEvent("start 2 0", 2)) << delegate.All();  // wiped and started again
  ASSERT_FALSE(Notify("1").empty());
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 1; }));

  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"One", "Again"}));
  ASSERT_TRUE(WaitForEvent("server 2 0 2")) << delegate.All();
  ASSERT_FALSE(Rewind(SyncTypeChromeBookmark, 1).empty());
  ASSERT_FALSE(Notify("9").empty());
  ASSERT_TRUE(WaitUntilStopped(SyncTypeChromeBookmark)) << delegate.All();
  Fence();
  Fence();
  EXPECT_EQ(delegate.Count("start 2 0"), 2u) << delegate.All();
  EXPECT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 0; }));
}

TEST_F(SyncManagerTest, StopDuringAWaitLeavesOneWaitPerType) {
  SetUpAccount();
  Put(SyncTypeChromeBookmark, BookmarkSnapshot({"One"}));
  ASSERT_NO_FATAL_FAILURE(StartDesktopBookmarks(false));

  manager->Stop(SyncTypeChromeBookmark);
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 0; }));
  manager->Start(SyncTypeChromeBookmark, false);
  ASSERT_TRUE(WaitForEvent("start 2 0", 2));
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 1; }));

  // Network back twice: each restart replaces the wait in flight.
  int gets = Requests("get");
  manager->OnNetworkReachable(true);
  manager->OnNetworkReachable(true);
  ASSERT_TRUE(WaitFor([&] { return Requests("get") >= gets + 1 && WaitsHeld(chromeKey) == 1; }));
  Fence();
  EXPECT_LE(WaitsHeld(chromeKey), 1);

  // Network lost: the wait in flight ends and none follows.
  manager->OnNetworkReachable(false);
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld(chromeKey) == 0; }));
}

}  // namespace
}  // namespace quorvex
