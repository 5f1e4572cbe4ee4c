/*
 * Tests the client facade in both directions. Engine callbacks and posted notifications go in, and
 * a recording delegate shows what the facade passed on; calls on the facade are read back from the
 * fake engine's log, the login cache or the disk. Most events reach the delegate at once, but new
 * pages need a further turn of the run loop. The last two tests install a factory that yields no
 * engine client before the app starts, and check that the facade copes and clears stored data by
 * itself.
 */
#include "clientlib/TalvoClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/system/FileSystem.h"
#include "client/browser/BrowserClientImpl.h"
#include "client/browser/BrowserDOMStorage.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "platform/foundation/AtomicFile.h"
#include "tests/clientlib/AppFixture.h"

namespace talvo {
namespace {

// Answers what the test sets; records every call.
class FullDelegate final : public TalvoClientDelegate {
 public:
  std::vector<std::string> calls;
  platform::Answer<void> TalvoRequireUpgrade(const std::string& v, const std::string& u) override {
    return Record("require " + v + " " + u);
  }
  platform::Answer<void> TalvoSuggestUpgrade(const std::string& v, const std::string& u) override {
    return Record("suggest " + v + " " + u);
  }
  platform::Answer<void> TalvoCreateNewTalvoView(const std::shared_ptr<TalvoView>& view, bool activated) override {
    // The line encodes what the tests compare: "newView2" marks the two-argument form, "page" that
    // the view wraps a page view, and the digit the activated flag. An activated page gives
    // "newView2 page 1".
    return Record(std::string("newView2 ") + (view && view->BrowserPageView() ? "page " : "none ") + (activated ? "1" : "0"));
  }
  platform::Answer<bool> TalvoSetBookmark(const std::string& xml) override {
    // The flag from Record is dropped here; the value returned below is what the caller of the
    // request gets.
    Record("setBookmark " + xml);
    return true;
  }
  // Not recorded, like TalvoGetAction, so exports leave no line in the expected call lists.
  platform::Answer<std::string> TalvoGetBookmark() override { return std::string("<bookmarks/>"); }
  platform::Answer<void> TalvoServerDidConnect() override { return Record("connect"); }
  platform::Answer<void> TalvoServerDidDisconnect() override { return Record("disconnect"); }
  platform::Answer<bool> TalvoAddAction(const std::string& json) override {
    Record("add " + json);
    // A real answer of false, which the caller must be able to receive just as it receives true.
    return false;
  }
  platform::Answer<std::string> TalvoGetAction() override { return std::string("[]"); }
  platform::Answer<void> TalvoDetectTapResponseTimeout(bool timedOut) override {
    return Record(std::string("tap ") + (timedOut ? "YES" : "NO"));
  }

 protected:
  // The returned flag marks the call as answered; the void methods hand it straight on as their
  // own result.
  platform::AnswerFlag Record(const std::string& line) {
    calls.push_back(line);
    return platform::AnswerFlag::Answered();
  }
};

// Implements only the one-argument form of the new-view method.
class OneArgumentDelegate final : public TalvoClientDelegate {
 public:
  std::vector<std::string> calls;
  platform::Answer<void> TalvoCreateNewTalvoView(const std::shared_ptr<TalvoView>&) override {
    calls.push_back("newView1");
    return platform::AnswerFlag::Answered();
  }
};

class TalvoClientTest : public ::testing::Test {
 protected:
  // The app has to be running before the facade is taken from its shared instance, as in the
  // settings tests.
  void SetUp() override {
    f.App();
    m_facade = TalvoClient::SharedInstance();
    m_facade->SetDelegate(m_delegate);
  }
  void TearDown() override { m_facade.reset(); }
  void Post(const char* name, platform::Dictionary info = {}) {
    platform::NotificationHub::Default()->Post(name, f.app, std::move(info));
  }

  AppFixture f;
  std::shared_ptr<FullDelegate> m_delegate = std::make_shared<FullDelegate>();
  std::shared_ptr<TalvoClient> m_facade;
};

// The steps share one facade and build on each other. States 0 and 1 are silent, 2 reports a
// connection and 3 a disconnection. A tap timeout is reported once and then held: the second one
// is silent until the hold is cleared, either by an OK notification or by connecting, which
// reports "connect" and then "tap NO". An OK with nothing held is silent too.
TEST_F(TalvoClientTest, ConnectionAndTapLatches) {
  struct Step {
    const char* name;
    int state;  // for state changes
    std::vector<std::string> calls;
  };
  const std::vector<Step> steps = {
      {notify::kChangeConnectionState, 0, {}},
      {notify::kChangeConnectionState, 1, {}},
      {notify::kChangeConnectionState, 2, {"connect"}},
      {notify::kChangeConnectionState, 3, {"disconnect"}},
      {kTapResponseTimeoutNotification, 0, {"tap YES"}},
      {kTapResponseTimeoutNotification, 0, {}},
      {notify::kChangeConnectionState, 2, {"connect", "tap NO"}},
      {kTapResponseOKNotification, 0, {}},
      {kTapResponseTimeoutNotification, 0, {"tap YES"}},
      {kTapResponseOKNotification, 0, {"tap NO"}},
  };
  for (const Step& s : steps) {
    // Emptied for each step so that the comparison covers only that step's calls; the silent steps
    // depend on it.
    m_delegate->calls.clear();
    // Compares the characters, not the pointers. State changes are then sent through the engine's
    // delegate callback, although the step is labelled with a notification name.
    if (std::string(s.name) == notify::kChangeConnectionState) {
      f.Engine().OnBrowserClientDidChangeConnectionState(f.client.get(),
                                                         static_cast<quorvex::BrowserClient::ConnectionState>(s.state));
    } else {
      Post(s.name);
    }
    EXPECT_EQ(m_delegate->calls, s.calls) << s.name << " " << s.state;
  }
  // The last state sent was 2, and the tap notifications after it must not alter the connection.
  EXPECT_TRUE(m_facade->IsConnected());
}

TEST_F(TalvoClientTest, ServerOpenedPagesArriveInALaterTurn) {
  auto page = ZRBrowserPageView::Create(platform::Rect(0, 0, 320, 480));
  Post(kCreateNewPageNotification, {{"view", page}, {"initialActivated", true}});
  // Nothing may reach the delegate while the notification is still being posted; the call arrives
  // when the loop is run.
  EXPECT_TRUE(m_delegate->calls.empty());
  f.env.RunUntilIdle();
  EXPECT_EQ(m_delegate->calls, (std::vector<std::string>{"newView2 page 1"}));

  auto one = std::make_shared<OneArgumentDelegate>();
  m_facade->SetDelegate(one);
  // This delegate lacks the two-argument form, so the facade must fall back to the shorter one,
  // and the activated flag is lost on the way.
  Post(kCreateNewPageNotification, {{"view", page}, {"initialActivated", false}});
  f.env.RunUntilIdle();
  EXPECT_EQ(one->calls, (std::vector<std::string>{"newView1"}));

  // With no delegate there is nobody to take the view. The notification also lacks its activated
  // entry, and running the loop must still go through quietly.
  m_facade->SetDelegate({});
  Post(kCreateNewPageNotification, {{"view", page}});
  f.env.RunUntilIdle();  // dropped
}

// An import or export returns whether the delegate took it, and an output string is overwritten
// only when there was an answer.
TEST_F(TalvoClientTest, RequestsFilledOrLeftUntouched) {
  EXPECT_TRUE(f.App().Requests().OnBrowserBookmarkImport("<b/>"));
  // A marker value: it shows below that the export replaced the caller's text, and a similar one
  // later shows that it was left alone.
  std::string xml = "engine's";
  EXPECT_TRUE(f.App().Requests().OnBrowserBookmarkExport(xml));
  EXPECT_EQ(xml, "<bookmarks/>");
  // False here is the delegate's own answer, and the call appears in the list below. The removal
  // on the next line is false because the delegate has no such method, and leaves no entry.
  EXPECT_FALSE(f.App().Requests().OnBrowserExtensionAdd("{\"a\":1}"));
  EXPECT_FALSE(f.App().Requests().OnBrowserExtensionRemove("{\"a\":1}"));  // not implemented: untouched
  std::string json;
  EXPECT_TRUE(f.App().Requests().OnBrowserExtensionExport(json));
  EXPECT_EQ(json, "[]");
  f.Engine().OnBrowserClientRequireUpgrade(f.client.get(), "9.0", "https://u/");
  EXPECT_EQ(m_delegate->calls,
            (std::vector<std::string>{"setBookmark <b/>", "add {\"a\":1}", "require 9.0 https://u/"}));

  m_facade->SetDelegate({});
  std::string untouched = "engine's";
  // Without a delegate the export reports failure and the caller keeps its own text.
  EXPECT_FALSE(f.App().Requests().OnBrowserBookmarkExport(untouched));
  EXPECT_EQ(untouched, "engine's");
  EXPECT_EQ(m_facade->BackToAppName(), "APP");
  EXPECT_FALSE(m_facade->ShowBackToApp());
  EXPECT_TRUE(m_facade->GetOpenedPages().empty());
}

TEST_F(TalvoClientTest, EngineOperationsAndSettings) {
  // A key may occur more than once. The query for "k" skips "other" and keeps the stored order,
  // and the single-value form takes the first match, "one".
  f.client->corvelData = {{"k", "one"}, {"other", "x"}, {"k", "two"}, {"k", "three"}};
  EXPECT_EQ(m_facade->QueryCorvelDataWithKey("k"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(m_facade->QueryCorvelDataWithKey("absent").empty());
  EXPECT_EQ(m_facade->QueryFirstCorvelDataWithKey("k"), std::optional<std::string>("one"));
  EXPECT_EQ(m_facade->QueryFirstCorvelDataWithKey("absent"), std::nullopt);

  // Drops whatever the engine was told while the app started, so the list below holds just these
  // seven calls.
  f.client->calls.clear();
  m_facade->Start();
  m_facade->SuspendConnection();
  m_facade->ResumeConnection();
  m_facade->ClearCookies();
  m_facade->ClearCache();
  m_facade->SetLandscapeMode(true);
  m_facade->WriteServerLog("t", "m");
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"Start", "Suspend", "Resume", "ClearCookies", "ClearImageCache",
                                                       "SetLandscapeMode 1", "WriteServerLog t m"}));
  EXPECT_EQ(m_facade->GetDeviceId(), f.App().InitialConfig().deviceId);
}

TEST_F(TalvoClientTest, ClearingPasswordsResetsTheAuthCacheAndAutocompleteGoes) {
  // Saving has to be allowed first. Otherwise the credential would not be stored, and the query
  // after the clear would fail without proving anything.
  TalvoClientConfig::SharedInstance()->SetEnableSavePassword(true);
  auto cache = ZRBrowserAuthCache::SharedInstance();
  cache->SetCredential("u", "p", "h.example", "R");
  m_facade->ClearPasswords();
  EXPECT_FALSE(cache->Query("h.example", "R", nullptr, nullptr));
  // Clearing has two targets, the login cache and the engine. Only the last entry is checked
  // because earlier calls are still in the log.
  EXPECT_EQ(f.client->calls.back(), "ClearPasswords");

  quorvex::FileSystem* files = quorvex::FileSystem::Instance();
  const std::string path =
      files->GetSystemDirectory(quorvex::FileSystem::kCachesDirectory).Append("autoComplete.plist").GetString();
  m_facade->ClearAutoComplete();  // none there: fine
  // The caches directory may not exist yet, and the file cannot be written without it; the path is
  // cut at its last slash to get the parent.
  ASSERT_TRUE(platform::MakeDirectories(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(platform::WriteFileAtomically(path, "x"));
  m_facade->ClearAutoComplete();
  // No value means that the file is gone, not merely emptied.
  EXPECT_FALSE(platform::ReadWholeFile(path).has_value());
}

TEST(TalvoClientWithoutAClientTest, NothingReachesAMissingEngineClient) {
  AppFixture f;
  // Installed before anything starts the app, so that the app ends up with no engine client from
  // the outset.
  f.UseClientFactory([](const quorvex::BrowserClientConfig&, quorvex::BrowserClientDelegate*) { return nullptr; });
  auto facade = TalvoClient::SharedInstance();
  EXPECT_TRUE(facade->QueryCorvelDataWithKey("k").empty());
  EXPECT_EQ(facade->QueryFirstCorvelDataWithKey("k"), std::nullopt);
  // There is no log to compare here: the check is that the call returns without an engine to pass
  // it to.
  facade->Start();
  facade->ClearPasswords();  // still resets the cache
  EXPECT_TRUE(facade->IsTalvoSyncError());
}

// Without an engine client the facade clears what the engine keeps: the
// cookie and saved-login files hold empty lists, the image cache's and the
// sites' stored data's files go (a link as a link), the saved-login
// passwords and every token leave the secret store (the sync account
// stays), and the server's two clears wait for the next session.
TEST(TalvoClientWithoutAClientTest, ClearsTheEnginesStoredDataItself) {
  AppFixture f;
  f.UseClientFactory([](const quorvex::BrowserClientConfig&, quorvex::BrowserClientDelegate*) { return nullptr; });
  auto facade = TalvoClient::SharedInstance();
  ZRBrowserClientApp& app = f.App();
  // Everything below depends on this: with an engine client present the clears would be passed to
  // it instead.
  ASSERT_EQ(app.GetBrowserClient(), nullptr);
  const quorvex::BrowserClientConfig& config = app.InitialConfig();
  const std::string images = config.imageCacheDirectory.GetString();
  const std::string sites = quorvex::BrowserDOMStorage::DefaultDirectory().GetString();
  // Lies beside the image directory, not in it, and serves as the target of the link made below.
  const std::string outside = images + "-outside";
  // A subdirectory that must survive, showing that clearing the image cache removes the files and
  // the link but not directories.
  ASSERT_TRUE(platform::MakeDirectories(images + "/kept"));
  ASSERT_TRUE(platform::MakeDirectories(sites));
  // Each file gets the same recognisable content, so one that was rewritten, deleted or left alone
  // can be told apart afterwards.
  for (const std::string& path : {config.cookieFile.GetString(), config.passwordFormFile.GetString(),
                                  images + "/c3_1024.dat", images + "/c3_1024.ifo", sites + "/example.org", outside}) {
    ASSERT_TRUE(platform::WriteFileAtomically(path, "filled")) << path;
  }
  ASSERT_EQ(symlink(outside.c_str(), (images + "/link").c_str()), 0);
  const std::vector<std::string> cleared = {"_quorvex_password_https://a.example/ user", "_quorvex_auth_provider_google",
                                            "_quorvex_download_dropbox", "_quorvex_download_google_dirve"};
  for (const std::string& key : cleared) app.CredentialStore().SaveCredential("secret", key);
  app.CredentialStore().SaveCredential("sync", "_quorvex_talvo_sync_auth_token");
  // Discards clears remembered by earlier tests, so the final check sees only those made here.
  quorvex::BrowserClientImpl::TakeRememberedServerClearsForTesting();

  facade->ClearCookies();
  facade->ClearCache();
  facade->ClearPasswords();
  facade->ClearDownloadToCloudToken();
  facade->ClearAuthToken();

  // The length is given because the text contains zero bytes, and a plain literal would be cut at
  // the first one: 9 characters and 5 zeros make 14. The second string is 14 and 5, which makes
  // 19.
  const std::string emptyCookies("cookiesV3\0\0\0\0\0", 14);
  const std::string emptyForms("passwordformV1\0\0\0\0\0", 19);
  // The read gives an optional, so a missing file fails as well: the two list files must be
  // rewritten, not deleted.
  EXPECT_EQ(platform::ReadWholeFile(config.cookieFile.GetString()), emptyCookies);
  EXPECT_EQ(platform::ReadWholeFile(config.passwordFormFile.GetString()), emptyForms);
  // Lists names of directories and links too, which is how "kept" can appear and how a leftover
  // "link" would be noticed.
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& name : quorvex::FileSystem::Instance()->GetFilesInDirectory(dir)) names.push_back(name.GetString());
    return names;
  };
  EXPECT_EQ(entries(images), std::vector<std::string>{"kept"});
  EXPECT_EQ(entries(sites), std::vector<std::string>{});
  // The link was removed as an entry of its own; had it been followed, the target would have been
  // lost or changed.
  EXPECT_EQ(platform::ReadWholeFile(outside), std::optional<std::string>("filled"));
  for (const std::string& key : cleared) EXPECT_EQ(app.CredentialStore().LoadCredential(key), "") << key;
  EXPECT_EQ(app.CredentialStore().LoadCredential("_quorvex_talvo_sync_auth_token"), "sync");
  // Compared for equality, so the clears of passwords and tokens must not leave a remembered
  // server clear of their own.
  EXPECT_EQ(quorvex::BrowserClientImpl::TakeRememberedServerClearsForTesting(),
            quorvex::BrowserClientImpl::kServerClearCookies | quorvex::BrowserClientImpl::kServerClearResourceCache);
}

}  // namespace
}  // namespace talvo
