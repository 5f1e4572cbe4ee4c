// The clear-data page's six options while the application object has no
// engine client: every store, the engine's included, is gone or empty, and
// the server's two clears wait for the next session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/browser/BrowserClientImpl.h"
#include "client/browser/BrowserDOMStorage.h"
#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "platform/foundation/AtomicFile.h"
#include "tests/clientlib/AppFixture.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Search/HLUrlShortcutManager.h"
#include "ui/Settings/HLClearDataViewController.h"
#include "ui/Utility/DirectoryLocations.h"

namespace talvo {
namespace {

// Counts the direct entries of a directory without throwing. A directory that can't be opened, a
// missing one included, gives 0, so an expectation of 0 accepts a store that was removed as well
// as one that was emptied.
size_t EntriesIn(const std::string& dir) {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

// lstat doesn't follow links, so a symbolic link left behind counts as present even when its
// target is gone.
bool Absent(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

TEST(ClearDataWithoutClientTest, EveryStoreGoneOrEmptyAndTheServerClearsWait) {
  AppFixture f;
  // The factory is set before the application object is first asked for, so this test runs with no
  // engine client; the assertion below confirms it.
  f.UseClientFactory([](const quorvex::BrowserClientConfig&, quorvex::BrowserClientDelegate*) { return nullptr; });
  auto facade = TalvoClient::SharedInstance();
  ZRBrowserClientApp& app = f.App();
  ASSERT_EQ(app.GetBrowserClient(), nullptr);
  // Takes and drops any clears remembered earlier in this process, so the mask compared at the end
  // comes from this test's clear alone.
  quorvex::BrowserClientImpl::TakeRememberedServerClearsForTesting();
  const quorvex::BrowserClientConfig& config = app.InitialConfig();
  const std::string docs = DirectoryLocations::DocumentDirectory();
  const std::string caches = DirectoryLocations::CachesDirectory();
  const std::string images = config.imageCacheDirectory.GetString();
  const std::string sites = quorvex::BrowserDOMStorage::DefaultDirectory().GetString();

  // Every store filled.
  auto history = HLBrowsingHistoryManager::DefaultManager();
  ASSERT_TRUE(testing_ui::WaitFor([&] { return history->IsReady(); }));
  history->UpdateUrl("https://site.example/", "Site");
  history->DrainFileQueue();
  ASSERT_GT(EntriesIn(docs + "/history"), 0u);
  HLSearchHistory::SharedInstance()->AddKeyword("clear data");
  // The directories come first, so that each placeholder file below has a place to go.
  for (const std::string& dir : {images, sites, caches + "/favicon_cache"}) std::filesystem::create_directories(dir);
  for (const std::string& path :
       {config.cookieFile.GetString(), config.passwordFormFile.GetString(), images + "/c3_1024.dat",
        sites + "/site.example", caches + "/HLData.sqlite", caches + "/urlShortcuts.archive",
        caches + "/favicon_cache/site.example", caches + "/autoComplete.plist"}) {
    ASSERT_TRUE(platform::WriteFileAtomically(path, "filled")) << path;
  }
  // These keys all begin with _quorvex_, the prefix the loop over the kept secrets looks for at
  // the end.
  const std::vector<std::string> secrets = {"_quorvex_password_https://site.example/ user",
                                            "_quorvex_auth_provider_dropbox", "_quorvex_download_dropbox",
                                            "_quorvex_download_google_dirve"};
  for (const std::string& key : secrets) app.CredentialStore().SaveCredential("secret", key);
  TalvoClientConfig::SharedInstance()->SetEnableSavePassword(true);
  // Password saving is switched on before this credential is set, and the secret store is later
  // searched for _talvo_http_auth_ accounts too.
  ZRBrowserAuthCache::SharedInstance()->SetCredential("user", "secret", "site.example", "Realm");

  // "Clear" with all six checked.
  auto page = HLClearDataViewController::Create();
  // An option added to the page fails here first, a reminder that its store needs a check below.
  ASSERT_EQ(page->Items().size(), 6u);
  for (const auto& item : page->Items()) item->selected = true;
  page->OnClear();
  // File work may still be queued when OnClear returns, so the three stores with background work
  // are waited for before the disk is read.
  HLSearchHistory::SharedInstance()->DrainSaves();
  history->DrainFileQueue();
  ASSERT_TRUE(testing_ui::WaitFor([] { return HLUrlShortcutManager::SharedInstance()->IdleForTesting(); }));

  // The length is passed because the text holds zero bytes: 9 characters and 5 zeros make 14.
  // Without it the string would end at the first zero. The password file below has 14 + 5 = 19.
  EXPECT_EQ(platform::ReadWholeFile(config.cookieFile.GetString()), std::string("cookiesV3\0\0\0\0\0", 14));
  EXPECT_EQ(platform::ReadWholeFile(config.passwordFormFile.GetString()),
            std::string("passwordformV1\0\0\0\0\0", 19));
  EXPECT_EQ(EntriesIn(images), 0u);
  EXPECT_EQ(EntriesIn(sites), 0u);
  EXPECT_EQ(EntriesIn(docs + "/history"), 0u);
  EXPECT_TRUE(Absent(caches + "/HLData.sqlite"));
  // A new object reads the file back, so words still held by the shared instance can't hide or
  // fake the result. The auth cache below is also asked through a new object.
  EXPECT_TRUE(HLSearchHistory::Create(caches + "/" + HLSearchHistory::kFileName)->SavedKeywords().empty());
  EXPECT_TRUE(Absent(caches + "/urlShortcuts.archive"));
  EXPECT_EQ(EntriesIn(caches + "/favicon_cache"), 0u);
  EXPECT_TRUE(Absent(caches + "/autoComplete.plist"));
  EXPECT_FALSE(ZRBrowserAuthCache().Query("site.example", "Realm", nullptr, nullptr));
  std::vector<platform::GenericSecret> kept;
  ASSERT_EQ(platform::SecretStore::Shared()->AllGeneric(&kept), platform::SecretStatus::kOk);
  for (const platform::GenericSecret& item : kept) {
    // rfind from position 0 matches only at the start, so npos means that the account doesn't
    // begin with the prefix.
    EXPECT_EQ(item.account.rfind("_quorvex_", 0), std::string::npos) << item.account;
    EXPECT_EQ(item.account.rfind("_talvo_http_auth_", 0), std::string::npos) << item.account;
  }
  // The comparison is exact: a missing clear fails it, and so does an extra one.
  EXPECT_EQ(quorvex::BrowserClientImpl::TakeRememberedServerClearsForTesting(),
            quorvex::BrowserClientImpl::kServerClearCookies | quorvex::BrowserClientImpl::kServerClearResourceCache);
}

}  // namespace
}  // namespace talvo
