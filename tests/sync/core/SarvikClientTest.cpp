#include "sync/core/SarvikClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "platform/foundation/RunLoop.h"
#include "platform/net/UrlConnection.h"
#include "sync/core/SyncLocalStore.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"
#include "sync/core/TextDiff.h"
#include "testing/fakes/FakeClock.h"
#include "testing/fakes/LogCapture.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/SyncPeerTest.h"
#include "testing/servers/ProcessCertificates.h"

namespace quorvex {
namespace {

constexpr std::chrono::milliseconds kBound(60000);

// Records the client's notices (made on "SyncWorker", read by the test).
class NoticeRecorder : public SarvikClientDelegate {
 public:
  void OnServerUpdate(SyncType type, int64_t version) override {
    Record("update " + std::to_string(type) + " " + std::to_string(version));
  }
  void OnServerError(SyncType type) override { Record("error " + std::to_string(type)); }
  size_t Count(const std::string& notice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::count(m_notices.begin(), m_notices.end(), notice);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notices.size();
  }

 private:
  void Record(const std::string& notice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notices.push_back(notice);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_notices;
};

// The client against the sync peer; requests run on a worker thread while the
// test's main thread runs the loop that carries the transfers.
class SarvikClientTest : public testing_support::SyncPeerTest {
 protected:
  SarvikClientTest() : SyncPeerTest("c") {}
  void SetUp() override {
    SyncPeerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store.SetBaseDirectory(dir.path()));
    client = new SarvikClientImpl(peer.BaseUrl(), peer.BaseUrl(), HttpGetter::Create(), &store);
    client->SetCACertificateFile(Certs().caCertDer);
    client->SetUp("token-1", user, "talvo-1");
  }
  void TearDown() override {
    if (client) {
      client->SetDelegate(nullptr);
      for (SyncType type : {SyncTypeTalvoBookmark, SyncTypeChromeBookmark}) client->StopSyncing(type);
    }
  }
  // Runs work off the main thread and pumps the main loop until it is done.
  void OffMain(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    bool finished = platform::RunLoop::Main().RunUntil([&] { return done.load(); }, kBound);
    worker.join();
    ASSERT_TRUE(finished);
  }
  std::string Reply(const std::string& request, const std::string& body) {
    return peer.Command("{\"op\": \"reply\", \"request\": \"" + request + "\", \"body\": " + body + "}");
  }
  bool WaitFor(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, kBound);
  }
  int Waits(SyncType type) { return WaitsHeld(user + "-" + ToString(type) + "-ready"); }
  // Another client's version that no notice announces.
  void PutQuietly(SyncType type, const std::string& text) {
    Json::Value put(Json::objectValue);
    put["op"] = "put";
    put["user"] = user;
    put["type"] = ToString(type);
    put["text"] = text;
    put["quiet"] = true;
    std::string line = Json::FastWriter().write(put);
    line.pop_back();
    ASSERT_FALSE(peer.Command(line).empty());
  }
  // The stored version and snapshot of the own bookmarks ("" when none).
  std::string Stored() {
    int64_t version = -1;
    std::string text;
    if (!store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, version, text)) return std::string();
    return std::to_string(version) + " " + text;
  }
  // Runs what is due on the wait loop's runner and then on the main loop.
  void Settle() {
    // Shared: after a failed wait the closure may still run.
    auto done = std::make_shared<std::atomic<bool>>(false);
    SarvikClientImpl::GetWaitTaskRunner()->PostClosure(FROM_HERE, [done] { *done = true; });
    ASSERT_TRUE(WaitFor([&] { return done->load(); }));
    platform::RunLoop::Main().RunUntilIdle();
  }

  testing_support::TempDir dir;
  SyncLocalStore store;
  NoticeRecorder notices;
  SmartPointer<SarvikClientImpl> client;
};

TEST_F(SarvikClientTest, AnswersMapToResults) {
  struct Case {
    const char* name;
    const char* request;
    const char* body;
    SarvikClient::Result expected;
  } cases[] = {
      {"version too large for a 32-bit integer", "get_data", R"({"error_code": 0, "version": 2147483648})",
       SarvikClient::kFailed},
      {"no error code", "get_data", R"({"version": 3})", SarvikClient::kFailed},
      {"non-integer error code", "get_data", R"({"error_code": "0", "version": 3})", SarvikClient::kFailed},
      {"unknown error code", "get_data", R"({"error_code": 9})", SarvikClient::kFailed},
      {"negative error code", "get_data", R"({"error_code": -1})", SarvikClient::kFailed},
      {"code 3", "get_data", R"({"error_code": 3})", SarvikClient::kConflict},
      {"code 5", "get_data", R"({"error_code": 5})", SarvikClient::kServerCode5},
      {"code 6", "get_data", R"({"error_code": 6})", SarvikClient::kOutOfStep},
      {"data not an object", "get_data", R"({"error_code": 0, "version": 4, "data": "x"})", SarvikClient::kFailed},
      {"patch that does not apply", "get_data",
       R"({"error_code": 0, "version": 4, "data": {"is_patch": true, "text": "@@ -1,20 +1,3 @@\n-abcdefghijklmnopqrst\n+abc\n"}})",
       SarvikClient::kOutOfStep},
      {"unparsable patch", "get_data",
       R"({"error_code": 0, "version": 4, "data": {"is_patch": true, "text": "garbage"}})", SarvikClient::kOutOfStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Reply(c.request, c.body).empty());
    int64_t version = 77;
    std::string data = "kept";
    SarvikClient::Result r = SarvikClient::kOK;
    OffMain([&] { r = client->GetLatestServerData(SyncTypeTalvoBookmark, true, version, data); });
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(data, "kept");
  }
  ASSERT_FALSE(Reply("set_data", R"({"error_code": 0, "new_version": 2147483648})").empty());
  int64_t newVersion = -1;
  SarvikClient::Result r = SarvikClient::kOK;
  OffMain([&] { r = client->PushToServer(SyncTypeTalvoBookmark, "new text", newVersion); });
  EXPECT_EQ(r, SarvikClient::kFailed);
}

TEST_F(SarvikClientTest, FetchAndPushKeepCacheAndStoreInStep) {
  int64_t version = 0;
  std::string data;
  SarvikClient::Result r = SarvikClient::kFailed;
  // No data on the server: the empty tree, and nothing cached or stored.
  OffMain([&] { r = client->GetLatestServerData(SyncTypeTalvoBookmark, true, version, data); });
  EXPECT_EQ(r, SarvikClient::kOK);
  EXPECT_EQ(version, -1);
  EXPECT_EQ(data, kEmptySnapshotInGraphFormat);
  int64_t storedVersion = 0;
  std::string storedText;
  EXPECT_FALSE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, storedVersion, storedText));

  const std::string first = "{\n  \"title\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n}\n";
  int64_t newVersion = 0;
  OffMain([&] { r = client->PushToServer(SyncTypeTalvoBookmark, first, newVersion); });
  ASSERT_EQ(r, SarvikClient::kOK);
  EXPECT_EQ(newVersion, 1);
  EXPECT_NE(peer.Command(R"({"op": "data", "user": ")" + user + R"(", "type": "talvo_bookmark"})")
                .find("\"version\": 1"),
            std::string::npos);
  ASSERT_TRUE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, storedVersion, storedText));
  EXPECT_EQ(storedVersion, 1);
  EXPECT_EQ(storedText, first);

  // The same snapshot again sends nothing.
  std::string before = peer.Command(R"({"op": "stats"})");
  OffMain([&] { r = client->PushToServer(SyncTypeTalvoBookmark, first, newVersion); });
  EXPECT_EQ(r, SarvikClient::kOK);
  EXPECT_EQ(newVersion, 1);
  EXPECT_EQ(peer.Command(R"({"op": "stats"})"), before);

  // Another client's version arrives as a patch made by the peer.
  const std::string second = "{\n  \"title\": \"caf\xC3\xA9 \xF0\x9F\x98\x80 and more\"\n}\n";
  Json::Value put(Json::objectValue);
  put["op"] = "put";
  put["user"] = user;
  put["type"] = "talvo_bookmark";
  put["text"] = second;
  Json::FastWriter writer;
  std::string line = writer.write(put);
  line.pop_back();
  ASSERT_FALSE(peer.Command(line).empty());
  OffMain([&] { r = client->GetLatestServerData(SyncTypeTalvoBookmark, true, version, data); });
  ASSERT_EQ(r, SarvikClient::kOK);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(data, second);

  // A version going backwards is out of step.
  ASSERT_FALSE(peer.Command(R"({"op": "rewind", "user": ")" + user + R"(", "type": "talvo_bookmark", "keep": 1})").empty());
  OffMain([&] { r = client->GetLatestServerData(SyncTypeTalvoBookmark, true, version, data); });
  EXPECT_EQ(r, SarvikClient::kOutOfStep);
}

TEST_F(SarvikClientTest, BaseIdIsStoredAndANewAccountWithALocalIdIsOutOfStep) {
  int64_t baseId = -1;
  SarvikClient::Result r = SarvikClient::kFailed;
  OffMain([&] { r = client->GetSyncIdBasedId("talvo-1", baseId); });
  ASSERT_EQ(r, SarvikClient::kOK);
  EXPECT_GE(baseId, 37);
  EXPECT_EQ(store.LoadBaseId(), baseId);
  OffMain([&] { r = client->GetSyncIdBasedId("talvo-1", baseId); });
  EXPECT_EQ(r, SarvikClient::kOK);
  // The server treats this client as new although it has a base id.
  client->SetUp("token-1", user, "talvo-2");
  OffMain([&] { r = client->GetSyncIdBasedId("talvo-2", baseId); });
  EXPECT_EQ(r, SarvikClient::kOutOfStep);
  ASSERT_FALSE(Reply("get_base_id", R"({"error_code": 0, "is_new": false, "base_id": 10000})").empty());
  OffMain([&] { r = client->GetSyncIdBasedId("talvo-2", baseId); });
  EXPECT_EQ(r, SarvikClient::kFailed);
}

TEST_F(SarvikClientTest, AuthRequests) {
  std::string url;
  AuthTokenPack pack;
  SarvikClient::Result r1 = SarvikClient::kFailed, r2 = SarvikClient::kFailed;
  OffMain([&] {
    r1 = client->GetAuthUrl(url);
    r2 = client->GetAuthToken("abc", pack);
  });
  EXPECT_EQ(r1, SarvikClient::kOK);
  EXPECT_EQ(url, "https://accounts.example/auth?redirect=" + peer.BaseUrl() + "/oauth2callback/");
  EXPECT_EQ(r2, SarvikClient::kOK);
  EXPECT_EQ(pack.authToken, "token-abc");
  EXPECT_EQ(pack.userId, "user-abc");
}

// The long poll ends at its time-out without a notice: the type is fetched
// anyway and the loop waits again.
TEST_F(SarvikClientTest, LongPollTimeOutFetchesAndWaitsAgain) {
  testing_support::FakeClock clock;
  constexpr uint32_t kTimeoutMs = 20000;
  client->SetWaitTimeoutMs(kTimeoutMs);
  client->SetDelegate(&notices);
  PutQuietly(SyncTypeTalvoBookmark, "{\"unannounced\": 1}");
  // The peer counts the requests of every test's account.
  const int gets = Requests("get");
  const int fetches = Requests("get_data");
  client->KeepSyncing(SyncTypeTalvoBookmark, 0);
  ASSERT_TRUE(WaitFor([&] { return Waits(SyncTypeTalvoBookmark) == 1; }));

  clock.AdvanceMillis(kTimeoutMs - 1);
  Settle();
  EXPECT_EQ(Waits(SyncTypeTalvoBookmark), 1);
  EXPECT_EQ(Requests("get_data"), fetches);
  EXPECT_EQ(notices.Size(), 0u);

  clock.AdvanceMillis(1);
  ASSERT_TRUE(WaitFor([&] { return notices.Count("update 1 1") == 1; }));
  EXPECT_EQ(Requests("get_data"), fetches + 1);
  ASSERT_TRUE(WaitFor([&] { return Requests("get") == gets + 2 && Waits(SyncTypeTalvoBookmark) == 1; }));
  EXPECT_EQ(notices.Size(), 1u);
}

// A long poll answered with an error fetches nothing and is tried again only
// after the cycle's delay plus the time-out.
TEST_F(SarvikClientTest, FailedLongPollBacksOffByTheTimeOut) {
  testing_support::FakeClock clock;
  constexpr uint32_t kTimeoutMs = 20000;
  constexpr uint32_t kDelayMs = 1000;
  client->SetWaitTimeoutMs(kTimeoutMs);
  client->SetDelegate(&notices);
  const int gets = Requests("get");
  const int fetches = Requests("get_data");
  ASSERT_FALSE(peer.Command(R"({"op": "fail", "request": "get", "error_code": 1, "count": 1})").empty());
  client->KeepSyncing(SyncTypeTalvoBookmark, kDelayMs);
  Settle();
  EXPECT_EQ(Requests("get"), gets);
  clock.AdvanceMillis(kDelayMs);
  ASSERT_TRUE(WaitFor([&] { return Requests("get") == gets + 1; }));
  // The failure has been taken: the retry is due the cycle's delay plus the
  // time-out from now. The clock stands still while a wait is on its way, so
  // that its own time-out cannot run out, and until the answer's handler on
  // the wait runner has queued the retry (it lets go of the wait first).
  ASSERT_TRUE(WaitFor([&] { return !client->IsWaitInFlightForTesting(SyncTypeTalvoBookmark); }));
  Settle();
  clock.AdvanceMillis(kDelayMs + kTimeoutMs - 1);
  Settle();
  EXPECT_EQ(Requests("get"), gets + 1);
  EXPECT_FALSE(client->IsWaitInFlightForTesting(SyncTypeTalvoBookmark));
  clock.AdvanceMillis(1);
  ASSERT_TRUE(WaitFor([&] { return Requests("get") == gets + 2; }));
  ASSERT_TRUE(WaitFor([&] { return Waits(SyncTypeTalvoBookmark) == 1; }));
  EXPECT_EQ(Requests("get"), gets + 2);
  EXPECT_EQ(Requests("get_data"), fetches);
  EXPECT_EQ(notices.Size(), 0u);
}

// A wait answered while the loop's runner is busy, then cancelled by a
// restart (alone, after a pause, after a stop) before its answer is taken: the
// answer is dropped. It starts no fetch and no second loop and leaves the new
// run's state alone; the new run waits and fetches once, on its own delay.
TEST_F(SarvikClientTest, AnswerOfACancelledWaitIsDropped) {
  enum Restart { kRestart, kPauseThenRestart, kStopThenRestart };
  testing_support::FakeClock clock;
  constexpr uint32_t kDelayMs = 1000;
  client->SetWaitTimeoutMs(SarvikClientImpl::kWaitTimeoutMs);
  client->SetDelegate(&notices);
  for (Restart restart : {kRestart, kPauseThenRestart, kStopThenRestart}) {
    SCOPED_TRACE(restart);
    // A fresh account per case: its key has no value yet, so the first wait
    // is held.
    user = NextAccount();
    client->SetUp("token-1", user, "talvo-1");
    client->StopSyncing(SyncTypeTalvoBookmark);
    const size_t noticesBefore = notices.Size();
    const size_t updatesBefore = notices.Count("update 1 1");
    const int gets = Requests("get");
    const int fetches = Requests("get_data");
    client->KeepSyncing(SyncTypeTalvoBookmark, 0);
    ASSERT_TRUE(WaitFor([&] { return Waits(SyncTypeTalvoBookmark) == 1; }));

    // Hold the loop's runner so that the answer waits there.
    struct Hold {
      ~Hold() { Release(); }
      void Release() {
        if (!released) release.set_value();
        released = true;
      }
      std::promise<void> release;
      bool released = false;
      std::atomic<bool> entered{false};
    } hold;
    SarvikClientImpl::GetWaitTaskRunner()->PostClosure(
        FROM_HERE, [&entered = hold.entered, until = hold.release.get_future()] {
          entered = true;
          until.wait();
        });
    ASSERT_TRUE(WaitFor([&] { return hold.entered.load(); }));
    const int posted = platform::UrlConnection::GetPostedCompletionCountForTesting();
    Json::Value put(Json::objectValue);
    put["op"] = "put";
    put["user"] = user;
    put["type"] = ToString(SyncTypeTalvoBookmark);
    put["text"] = "{\"announced\": 1}";
    std::string line = Json::FastWriter().write(put);
    line.pop_back();
    ASSERT_FALSE(peer.Command(line).empty());
    ASSERT_TRUE(WaitFor([&] { return platform::UrlConnection::GetPostedCompletionCountForTesting() > posted; }));
    // The transfer's end runs here and queues the answer behind the hold.
    platform::RunLoop::Main().RunUntilIdle();
    EXPECT_TRUE(client->IsWaitInFlightForTesting(SyncTypeTalvoBookmark));

    if (restart == kPauseThenRestart) client->PauseSyncing(SyncTypeTalvoBookmark);
    if (restart == kStopThenRestart) client->StopSyncing(SyncTypeTalvoBookmark);
    client->KeepSyncing(SyncTypeTalvoBookmark, kDelayMs);
    hold.Release();
    Settle();
    EXPECT_FALSE(client->IsWaitInFlightForTesting(SyncTypeTalvoBookmark));
    EXPECT_TRUE(client->IsStarted(SyncTypeTalvoBookmark));
    EXPECT_EQ(Requests("get"), gets + 1);
    EXPECT_EQ(Requests("get_data"), fetches);
    EXPECT_EQ(Waits(SyncTypeTalvoBookmark), 0);
    EXPECT_EQ(notices.Size(), noticesBefore);

    // The new run: its wait finds the announced value, fetches it, and waits
    // again only after its delay.
    clock.AdvanceMillis(kDelayMs);
    ASSERT_TRUE(WaitFor([&] { return notices.Count("update 1 1") == updatesBefore + 1; }));
    Settle();
    EXPECT_EQ(Requests("get"), gets + 2);
    EXPECT_EQ(Requests("get_data"), fetches + 1);
    EXPECT_EQ(notices.Size(), noticesBefore + 1);
  }
}

size_t CountLines(const testing_support::LogCapture& capture, const std::string& part) {
  size_t count = 0;
  for (const std::string& line : capture.Lines()) count += line.find(part) != std::string::npos;
  return count;
}

// A reply past one of the client's bounds is refused with one log line and
// leaves the cache and the store alone; within the default bounds the same
// reply is taken.
TEST_F(SarvikClientTest, RepliesPastTheirBoundsAreRefused) {
  SarvikClientImpl::ReplyLimits small;
  small.maxDataReplyBytes = 4096;
  small.maxReplyBytes = 512;
  small.maxReplyValues = 64;
  std::string values = "[0";
  for (int i = 0; i < 100; ++i) values += ",0";
  values += "]";
  struct Case {
    const char* name;
    const char* request;
    std::string body;
    const char* logged;
    SarvikClient::Result refused;
  } cases[] = {
      {"snapshot past the data reply's size", "get_data",
       R"({"error_code": 0, "version": 4, "data": {"is_patch": false, "text": ")" + std::string(6000, 'x') +
           R"("}})",
       "a body over 4096 bytes is refused", SarvikClient::kNoAnswer},
      {"snapshot reply holding many values", "get_data",
       R"({"error_code": 0, "version": 4, "data": {"is_patch": false, "text": "x"}, "more": )" + values + "}",
       "more than 64 JSON values", SarvikClient::kFailed},
      {"small reply past its size", "get_base_id",
       R"({"error_code": 0, "is_new": false, "base_id": 40, "more": ")" + std::string(1000, 'y') + R"("})",
       "a body over 512 bytes is refused", SarvikClient::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool limited : {true, false}) {
      client->SetReplyLimits(limited ? small : SarvikClientImpl::ReplyLimits());
      ASSERT_FALSE(Reply(c.request, c.body).empty());
      const std::string before = Stored();
      testing_support::LogCapture capture;
      SarvikClient::Result r = SarvikClient::kFailed;
      std::string data = "kept";
      OffMain([&] {
        int64_t number = -1;
        r = std::string(c.request) == "get_data"
                ? client->GetLatestServerData(SyncTypeTalvoBookmark, true, number, data)
                : client->GetSyncIdBasedId("talvo-1", number);
      });
      EXPECT_EQ(r, limited ? c.refused : SarvikClient::kOK);
      EXPECT_EQ(CountLines(capture, c.logged), limited ? 1u : 0u);
      if (limited) {
        EXPECT_TRUE(data == "kept");
        EXPECT_TRUE(Stored() == before);
      }
    }
  }
}

// A patch whose application runs past its budget is refused like one that
// does not apply; the cached version stays, and within the default budget
// the same patch applies.
TEST_F(SarvikClientTest, PatchPastItsBudgetIsRefused) {
  auto lines = [](const char* word) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + ": the " + word + " brown fox\n";
    return text;
  };
  int64_t version = -1;
  std::string data;
  SarvikClient::Result r = SarvikClient::kFailed;
  OffMain([&] { r = client->PushToServer(SyncTypeTalvoBookmark, lines("quick"), version); });
  ASSERT_EQ(r, SarvikClient::kOK);
  PutQuietly(SyncTypeTalvoBookmark, lines("slow"));
  // A patch of one hunk per line (the clock held still, the diff is exact).
  testing_support::FakeClock clock;
  std::string patch;
  ASSERT_TRUE(DiffText(lines("quick"), lines("slow"), patch));
  Json::Value raw(Json::objectValue);
  raw["op"] = "patch_raw";
  raw["user"] = user;
  raw["type"] = ToString(SyncTypeTalvoBookmark);
  raw["text"] = patch;
  std::string command = Json::FastWriter().write(raw);
  command.pop_back();

  // Each read of the clock moves it on by 5 microseconds: the patch's 500
  // hunks use up a budget of one millisecond, while the requests' time-outs
  // stay far away.
  clock.StepOnEachRead(5);
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "one millisecond" : "the default budget");
    SarvikClientImpl::ReplyLimits limits;
    if (limited) limits.patchBudgetMs = 1;
    client->SetReplyLimits(limits);
    ASSERT_FALSE(peer.Command(command).empty());
    testing_support::LogCapture capture;
    data = "kept";
    OffMain([&] { r = client->GetLatestServerData(SyncTypeTalvoBookmark, true, version, data); });
    EXPECT_EQ(CountLines(capture, "applying it took over 1 ms"), limited ? 1u : 0u);
    int64_t storedVersion = 0;
    std::string storedText;
    ASSERT_TRUE(store.LoadVersionAndSnapshot(SyncTypeTalvoBookmark, storedVersion, storedText));
    if (limited) {
      EXPECT_EQ(r, SarvikClient::kOutOfStep);
      EXPECT_TRUE(data == "kept");
      EXPECT_EQ(storedVersion, 1);
    } else {
      EXPECT_EQ(r, SarvikClient::kOK);
      EXPECT_EQ(version, 2);
      EXPECT_TRUE(data == lines("slow"));
      EXPECT_EQ(storedVersion, 2);
    }
  }
}

}  // namespace
}  // namespace quorvex
