#include "client/browser/BrowserSyncGlue.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/system/FileSystem.h"
#include "client/browser/BrowserCredentialKeys.h"
#include "platform/foundation/RunLoop.h"
#include "sync/core/SyncTree.h"
#include "testing/fakes/RecordingBrowserClientDelegate.h"
#include "testing/fakes/TempDir.h"
#include "testing/peers/SyncPeerTest.h"

namespace quorvex {
namespace {

constexpr std::chrono::milliseconds kBound(120000);
constexpr char kTokenKey[] = "_quorvex_talvo_sync_auth_token";
constexpr char kUserKey[] = "_quorvex_talvo_sync_user_id";

// A desktop-browser bookmark set with one bookmark, in graph form.
std::string Snapshot(const std::string& title) {
  SyncTree tree;
  tree.Create(kEmptySnapshotInGraphFormat);
  Json::Value v(Json::objectValue);
  v["id"] = 1;
  v["folder"] = false;
  v["attribute"]["title"] = title;
  v["attribute"]["url"] = "https://example.org/";
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(tree.GetRoot(), v);
  tree.Add(node.get());
  return tree.ToJsonString();
}

std::string Quoted(const std::string& text) {
  std::string line = Json::FastWriter().write(Json::Value(text));
  line.pop_back();
  return line;
}

std::string ReadFile(const std::string& path) {
  std::string text;
  FileSystem::Instance()->ReadWholeFile(path, 1 << 20, text);
  return text;
}

class BrowserSyncGlueTest : public testing_support::SyncPeerTest {
 protected:
  BrowserSyncGlueTest() : SyncPeerTest("g") {}
  void SetUp() override {
    SyncPeerTest::SetUp();
    if (HasFatalFailure()) return;
    m_cacheFile = m_dir.path() + "/caches/" + BrowserSyncGlue::kCacheFileName;
    Make();
  }
  void TearDown() override {
    if (m_glue) {
      // Leaves no account in the process-wide local store.
      m_glue->SignOutTalvoSync();
      m_glue.reset();
    }
  }
  void Make() {
    BrowserSyncGlue::Settings settings;
    settings.syncServerUrl = peer.BaseUrl();
    settings.notificationServerUrl = peer.BaseUrl();
    settings.caCertificateFile = Certs().caCertDer;
    settings.deviceId = "device-1";
    settings.baseDirectory = m_dir.path();
    settings.cacheFile = m_cacheFile;
    // Retries at once: the tests wait for their outcome, not their delay.
    settings.retryMs = 1;
    settings.maxRetryMs = 4;
    m_glue = std::make_unique<BrowserSyncGlue>(&m_delegate, nullptr, settings);
  }
  bool WaitFor(const std::function<bool()>& predicate) {
    return platform::RunLoop::Main().RunUntil(predicate, kBound);
  }
  size_t Count(const std::string& line) {
    const auto calls = m_delegate.Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), line));
  }
  bool WaitForCall(const std::string& line) {
    return WaitFor([&] { return Count(line) > 0; });
  }
  std::string Put(const std::string& text) {
    peer.Command(R"({"op": "put", "user": ")" + user + R"(", "type": "chrome_bookmark", "text": )" + Quoted(text) +
                 "}");
    return text;
  }
  std::string Credential(const char* key) {
    const auto credentials = m_delegate.Credentials();
    auto found = credentials.find(key);
    return found == credentials.end() ? std::string() : found->second;
  }
  // Signs in from a page's notice and waits for the first start.
  void SignInAndStart(const std::string& passcode = std::string()) {
    m_glue->SetClientId("talvo-1");
    m_glue->ProcessTalvoSyncAuthToken({"token-1", passcode, user});
    ASSERT_TRUE(WaitForCall("SyncDataUpdate(2|1|-1)")) << testing::PrintToString(m_delegate.Calls());
  }

  testing_support::TempDir m_dir;
  std::string m_cacheFile;
  testing_support::RecordingBrowserClientDelegate m_delegate;
  std::unique_ptr<BrowserSyncGlue> m_glue;
};

// The page's sign-in saves the credentials, tells the delegate, starts the
// sync and waits on "/get" for the extension; the cached bookmarks answer
// until the first start brings the server's, which replace the cache; the
// page's sync data carries no token.
// The set is started only once it was starting; sign-out and retries go
// back to idle from anywhere.
TEST(BrowserSyncGlueStateTest, LegalSteps) {
  using G = BrowserSyncGlue;
  struct {
    G::State from;
    G::State to;
    bool legal;
  } cases[] = {
      {G::kIdle, G::kStarting, true},     {G::kIdle, G::kStarted, false},   {G::kStarting, G::kStarted, true},
      {G::kStarting, G::kIdle, true},     {G::kStarted, G::kIdle, true},    {G::kStarted, G::kStarting, true},
      {G::kStarting, G::kStarting, true}, {G::kIdle, G::kIdle, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(G::StateName(c.from)) + " -> " + G::StateName(c.to));
    EXPECT_EQ(c.legal, G::IsLegalTransition(c.from, c.to));
  }
}

TEST_F(BrowserSyncGlueTest, SignInStartsSyncCachesAndWaitsForTheExtension) {
  ASSERT_TRUE(FileSystem::Instance()->ForceCreateDirectory(m_dir.path() + "/caches", 0700));
  ASSERT_TRUE(FileSystem::Instance()->SaveToFile(m_cacheFile, "cached bookmarks", 0600));
  EXPECT_EQ(m_glue->GetChromeBookmarks(), "cached bookmarks");
  EXPECT_EQ(m_glue->TalvoSyncDataForPage(), "{\n\t\"error_code\" : 1\n}\n");
  EXPECT_EQ(m_glue->LastSyncedTimeForPage(), "");
  const std::string server = Put(Snapshot("Server"));

  SignInAndStart("pass-1");
  EXPECT_EQ(Credential(kTokenKey), "token-1");
  EXPECT_EQ(Credential(kUserKey), user);
  EXPECT_EQ(Count("SignInTalvoSync(1)"), 1u);
  EXPECT_EQ(m_glue->GetChromeBookmarks(), server);
  EXPECT_EQ(ReadFile(m_cacheFile), server);
  EXPECT_TRUE(m_glue->IsSignedInTalvoSync());
  EXPECT_FALSE(m_glue->IsTalvoSyncError());

  Json::Value data;
  ASSERT_TRUE(Json::Reader().parse(m_glue->TalvoSyncDataForPage(), data));
  EXPECT_EQ(data["error_code"].asInt(), 0);
  EXPECT_EQ(data["user_id"].asString(), user);
  EXPECT_GT(data["last_synced_time"].asInt64(), 0);
  EXPECT_EQ(data["is_sync_error"].asInt(), 0);
  EXPECT_FALSE(data.isMember("auth_token"));
  EXPECT_EQ(m_glue->LastSyncedTimeForPage(), std::to_string(data["last_synced_time"].asInt64()) + " 0");

  ASSERT_TRUE(WaitFor([&] { return WaitsHeld("pass-1-data-synced") == 1; }));
  peer.Command(R"({"op": "notify", "key": "pass-1-data-synced", "value": "1"})");
  ASSERT_TRUE(WaitForCall("ExtensionActivated(1)"));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Count("ExtensionActivated(1)"), 1u);
  EXPECT_EQ(Count("ExtensionActivated(0)"), 0u);
}

// Signing out deletes the credentials and the cache, so the bookmarks of
// that account are gone; the delegate is not told of its own request.
TEST_F(BrowserSyncGlueTest, SignOutDeletesCredentialsAndCache) {
  const std::string server = Put(Snapshot("Mine"));
  SignInAndStart();
  ASSERT_EQ(ReadFile(m_cacheFile), server);
  m_glue->SignOutTalvoSync();
  EXPECT_FALSE(m_glue->IsSignedInTalvoSync());
  EXPECT_EQ(Credential(kTokenKey), "");
  EXPECT_EQ(Credential(kUserKey), "");
  EXPECT_FALSE(FileSystem::Instance()->IsFileExist(m_cacheFile));
  EXPECT_EQ(m_glue->GetChromeBookmarks(), kEmptySnapshotInGraphFormat);
  EXPECT_EQ(m_glue->LastSyncedTimeForPage(), "");
  EXPECT_EQ(m_glue->GetStateForTesting(), BrowserSyncGlue::kIdle);
  EXPECT_EQ(Count("SignInTalvoSync(0)"), 0u);
}

// A 503 is retried and the account stays signed in; an account the manager
// refuses signs out and the delegate hears of it.
TEST_F(BrowserSyncGlueTest, TransientFailuresRetryAndAccountErrorsSignOut) {
  Put(Snapshot("Kept"));
  const int setUps = Requests("get_base_id");
  peer.Command(R"({"op": "status", "request": "get_base_id", "status": 503, "count": 2})");
  SignInAndStart();
  EXPECT_EQ(Requests("get_base_id"), setUps + 3);
  EXPECT_EQ(Credential(kTokenKey), "token-1");
  EXPECT_EQ(Count("SignInTalvoSync(0)"), 0u);
  EXPECT_FALSE(m_glue->IsTalvoSyncError());
  EXPECT_EQ(m_glue->GetStateForTesting(), BrowserSyncGlue::kStarted);
  m_glue->SignOutTalvoSync();

  // No user id: the manager refuses the account.
  m_delegate.ClearCalls();
  m_glue->ProcessTalvoSyncAuthToken({"token-2", "", ""});
  ASSERT_TRUE(WaitForCall("SignInTalvoSync(0)"));
  EXPECT_FALSE(m_glue->IsSignedInTalvoSync());
  EXPECT_EQ(Credential(kTokenKey), "");
}

// A second sign-in notice keeps the stored account and starts a new wait
// that replaces the first: the first one's answer never counts.
TEST_F(BrowserSyncGlueTest, ANewerWaitReplacesTheOlderAndTheAccountStays) {
  Put(Snapshot("Once"));
  SignInAndStart("old");
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld("old-data-synced") == 1; }));
  m_glue->ProcessTalvoSyncAuthToken({"token-2", "new", "other-user"});
  EXPECT_EQ(Credential(kTokenKey), "token-1");
  EXPECT_EQ(Credential(kUserKey), user);
  EXPECT_EQ(Count("SignInTalvoSync(1)"), 1u);
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld("new-data-synced") == 1 && WaitsHeld("old-data-synced") == 0; }));
  peer.Command(R"({"op": "notify", "key": "old-data-synced", "value": "1"})");
  peer.Command(R"({"op": "notify", "key": "new-data-synced", "value": "1"})");
  ASSERT_TRUE(WaitForCall("ExtensionActivated(1)"));
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Count("ExtensionActivated(1)"), 1u);
}

// Without the configuration server's client id the start waits; the id's
// arrival starts it. The extension synced before that: the first start
// fetches the server's data again and then tells the delegate, once.
TEST_F(BrowserSyncGlueTest, AStartWaitsForTheClientId) {
  const std::string server = Put(Snapshot("Late"));
  const int setUps = Requests("get_base_id");
  m_glue->ProcessTalvoSyncAuthToken({"token-1", "early", user});
  EXPECT_TRUE(m_glue->IsSignedInTalvoSync());
  EXPECT_FALSE(m_glue->StartTalvoSync(false));
  EXPECT_EQ(m_glue->GetStateForTesting(), BrowserSyncGlue::kIdle);
  ASSERT_TRUE(WaitFor([&] { return WaitsHeld("early-data-synced") == 1; }));
  peer.Command(R"({"op": "notify", "key": "early-data-synced", "value": "1"})");
  ASSERT_TRUE(WaitFor([&] { return m_glue->IsExtensionReadyForTesting(); }));
  EXPECT_EQ(Requests("get_base_id"), setUps);
  m_glue->SetClientId("talvo-1");
  ASSERT_TRUE(WaitForCall("SyncDataUpdate(2|1|-1)"));
  EXPECT_EQ(m_glue->GetChromeBookmarks(), server);
  EXPECT_TRUE(m_glue->StartTalvoSync(false));
  ASSERT_TRUE(WaitForCall("ExtensionActivated(1)"));
  EXPECT_EQ(Count("SyncDataUpdate(2|0|1)"), 1u);
  platform::RunLoop::Main().RunUntilIdle();
  EXPECT_EQ(Count("ExtensionActivated(1)"), 1u);
  EXPECT_FALSE(m_glue->IsExtensionReadyForTesting());
}

// A server change reaches the delegate with its version and replaces the
// snapshot and the cache.
TEST_F(BrowserSyncGlueTest, ServerChangesUpdateSnapshotAndCache) {
  Put(Snapshot("First"));
  SignInAndStart();
  const std::string second = Put(Snapshot("Second"));
  ASSERT_TRUE(WaitForCall("SyncDataUpdate(2|0|2)")) << testing::PrintToString(m_delegate.Calls());
  EXPECT_EQ(m_glue->GetChromeBookmarks(), second);
  EXPECT_EQ(ReadFile(m_cacheFile), second);
}

}  // namespace
}  // namespace quorvex
