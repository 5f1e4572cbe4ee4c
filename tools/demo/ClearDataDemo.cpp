/*
 * Gives a run something to clear and afterwards shows what is left. The first half plants entries
 * in the session's cookie and login stores through the peer, and in the tokens, authentication
 * cache, image cache, site data, history and keywords directly, then prints the state before
 * clearing. The second half, called once the clear is done, reads the same places back. The two
 * halves share the image id and the site and realm names, so a change to one of these must be made
 * in both. Both run on the main thread, since the waits turn the main run loop.
 */
#include "tools/demo/ClearDataDemo.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "app/RepCookieStore.h"
#include "app/RepPasswordStore.h"
#include "base/cache/BucketStore.h"
#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "client/browser/BrowserAuthTokens.h"
#include "client/browser/BrowserDOMStorage.h"
#include "client/browser/PrivateFile.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/SecretStore.h"
#include "remote/context/RxContext.h"
#include "tools/demo/Say.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/Search/HLSearchHistory.h"
#include "ui/Utility/DirectoryLocations.h"

namespace talvo_demo {
namespace {

// The image is put under this id before the clear and asked for under it afterwards.
constexpr uint64_t kImageId = 0x7A1F0;
constexpr int kWaitMs = 20000;

// Turns the main run loop until done holds or 20 seconds pass. A timeout does not end the fill:
// the callers go on, and the printed line shows what had arrived by then.
bool Wait(const std::function<bool()>& done) {
  return platform::RunLoop::Main().RunUntil(done, std::chrono::milliseconds(kWaitMs));
}

// The secrets of the stores the page clears, counted by kind.
std::string SecretsByKind() {
  // Each kind is told by how the secret's account name begins.
  static const std::vector<std::pair<const char*, const char*>> kinds = {
      {"saved-login passwords", "_quorvex_password_"},
      {"sign-in tokens", "_quorvex_auth_provider_"},
      {"download-to-cloud tokens", "_quorvex_download_"},
      {"authentication-cache passwords", "_talvo_http_auth_"}};
  std::vector<platform::GenericSecret> all;
  // Without a secret store the list stays empty and each kind counts 0.
  if (auto secrets = platform::SecretStore::Shared()) secrets->AllGeneric(&all);
  std::string text;
  for (const auto& [name, prefix] : kinds) {
    size_t count = 0;
    // rfind with position 0 can match only at the start, so this tests for a prefix:
    // "_quorvex_download_dropbox" counts as a download-to-cloud token and as nothing else.
    for (const platform::GenericSecret& item : all) count += item.account.rfind(prefix, 0) == 0 ? 1 : 0;
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + name;
  }
  return text;
}

// The image cache folder's files: count and bytes.
std::string ImageCacheFiles(const std::string& dir) {
  size_t files = 0;
  uintmax_t bytes = 0;
  std::error_code error;
  // A folder that cannot be opened sets error and ends the loop at once, giving "0 files of 0
  // bytes". Files in subfolders are not counted.
  for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    ++files;
    bytes += it->file_size();
  }
  return std::to_string(files) + " files of " + std::to_string(bytes) + " bytes";
}

// Decodes the file itself, so the answer is what is stored on disk and not what a keeper has in
// memory. Any read result but kRead, with a limit of 64 MiB, prints as "absent".
std::string DecodedList(const std::string& path, bool cookies) {
  quorvex::BlockStream bytes;
  if (quorvex::private_file::Read(quorvex::FileSystem::PathString(path), 64ull << 20, false, bytes) !=
      quorvex::private_file::ReadResult::kRead) {
    return "absent";
  }
  quorvex::BlockStream::Iterator it = bytes.GetIterator();
  if (cookies) {
    quorvex::Cookies list;
    return list.LoadFromStream(it) ? "a list of " + std::to_string(list.size()) + " cookies" : "not a cookie list";
  }
  quorvex::RepPasswordForms forms;
  return forms.LoadFromStream(it) ? "a list of " + std::to_string(forms.size()) + " saved logins"
                                  : "not a saved-login list";
}

// fields is pasted in as it is, so it must already be a valid JSON object. Id 7 and kind
// "add_form" give {"cmd":"store","id":7,"kind":"add_form","fields":{...}}.
std::string StoreCommand(uint32_t id, const char* kind, const std::string& fields) {
  return "{\"cmd\":\"store\",\"id\":" + std::to_string(id) + ",\"kind\":\"" + kind + "\",\"fields\":" + fields + "}";
}

}  // namespace

void FillEveryStore(quorvex::BrowserClientImpl* client, const std::function<bool(const std::string&)>& sendToPeer) {
  auto app = talvo::ZRBrowserClientApp::SharedInstance();
  const std::string docs = talvo::DirectoryLocations::DocumentDirectory();
  const std::string caches = talvo::DirectoryLocations::CachesDirectory();

  // The server's side: two cookies and a saved login through the session's
  // stores.
  if (sendToPeer && client->GetCookieStore() && client->GetPasswordStore()) {
    // Wall time in whole seconds plus 86400, one day ahead, then converted to the cookies' own
    // time scale.
    const long long expiry = quorvex::Cookie::ToCookieTime(
        static_cast<long>(platform::Clock::WallMicros() / 1000000) + 86400);
    // The peer addresses a store by the object id it has in the session.
    const uint32_t cookieStore = client->GetCookieStore()->GetRepObject()->GetObjectId();
    // Each cookie's creation time (its identity in the store) differs.
    for (const char* name : {"first", "second"}) {
      // time1 is the character code of the name's first letter: 102 for "first", 115 for "second".
      // Another name needs another first letter.
      sendToPeer(StoreCommand(cookieStore, "add_cookie",
                              std::string("{\"cookie\":{\"name\":\"") + name +
                                  "\",\"value\":\"v\",\"domain\":\"site.example\",\"path\":\"/\",\"time1\":" +
                                  std::to_string(name[0]) + ",\"expiry\":" + std::to_string(expiry) +
                                  ",\"persistent\":true}}"));
    }
    sendToPeer(StoreCommand(client->GetPasswordStore()->GetRepObject()->GetObjectId(), "add_form",
                            "{\"form\":{\"key\":\"https://site.example/ user\",\"password\":\"hunter2\"}}"));
    // The entries come back through the session, so they arrive only while the run loop turns. The
    // test is for at least 2 because the keeper may hold older cookies too.
    Wait([&] {
      return client->GetCookieKeeper().GetCookies().size() >= 2 && !client->GetPasswordKeeper().GetForms().empty();
    });
    // Saved only after the wait, as the summary below decodes the cookie file.
    client->GetCookieKeeper().SaveCookie();
  }
  // Tokens, the authentication cache, the sites' stored data.
  app->CredentialStore().SaveCredential("token", quorvex::BrowserAuthTokens::CredentialKey(quorvex::kAuthProviderDropbox));
  app->CredentialStore().SaveCredential("token", "_quorvex_download_dropbox");
  talvo::TalvoClientConfig::SharedInstance()->SetEnableSavePassword(true);
  // The check after the clear queries this same host and realm.
  talvo::ZRBrowserAuthCache::SharedInstance()->SetCredential("user", "secret", "site.example", "Realm");
  const std::string sites = quorvex::BrowserDOMStorage::DefaultDirectory().GetString();
  std::filesystem::create_directories(sites);
  platform::WriteFileAtomically(sites + "/site.example", "stored");
  // An image in the image cache.
  if (quorvex::BucketStore* images = quorvex::RxContext::Instance()->GetImageCache()) {
    quorvex::BlockStream blob;
    const std::string bytes(2048, 'i');
    blob.PushBack(bytes.data(), static_cast<uint32_t>(bytes.size()));
    images->PutData(kImageId, &blob, static_cast<uint32_t>(bytes.size()));
    // The summary counts the files in the cache's folder, so the image has to be written out
    // first.
    images->Flush(true);
  }
  // The browsing data the app keeps.
  // History records a visit once its storage has loaded.
  auto history = talvo::HLBrowsingHistoryManager::DefaultManager();
  Wait([&] { return history->IsReady(); });
  history->UpdateUrl("https://site.example/", "Site");
  talvo::HLSearchHistory::SharedInstance()->AddKeyword("clear data");
  std::filesystem::create_directories(caches + "/favicon_cache");
  // Only the presence of these files matters, not their format: "old store" is no database, just 9
  // bytes that the clear must remove.
  for (const auto& [path, bytes] : std::map<std::string, std::string>{{caches + "/HLData.sqlite", "old store"},
                                                                      {caches + "/urlShortcuts.archive", "shortcuts"},
                                                                      {caches + "/favicon_cache/site.example", "icon"},
                                                                      {caches + "/autoComplete.plist", "{}"}}) {
    platform::WriteFileAtomically(path, bytes);
  }
  // is_empty returns false when it fails, so without the check of error a history folder that does
  // not exist yet would pass for a filled one.
  Wait([&] {
    std::error_code error;
    return !std::filesystem::is_empty(docs + "/history", error) && !error;
  });
  std::error_code error;
  // A history folder that is missing or unreadable sets error and prints "none".
  Say("app: before clearing, history entries: %s; cookies: %s; saved logins: %s; image cache: %s; keywords: %zu; "
      "secrets: %s",
      std::filesystem::is_empty(docs + "/history", error) || error ? "none" : "some",
      DecodedList(client->GetConfig().cookieFile.GetString(), true).c_str(),
      DecodedList(client->GetConfig().passwordFormFile.GetString(), false).c_str(),
      ImageCacheFiles(client->GetConfig().imageCacheDirectory.GetString()).c_str(),
      talvo::HLSearchHistory::SharedInstance()->SavedKeywords().size(), SecretsByKind().c_str());
}

void PrintEngineStoresAfterClearing(quorvex::BrowserClientImpl* client) {
  const quorvex::BrowserClientConfig& config = client->GetConfig();
  quorvex::BucketStore* images = quorvex::RxContext::Instance()->GetImageCache();
  void* data = nullptr;
  // Asks for the 2048 bytes put in before. The buffer handed out belongs to this function, which
  // frees it whenever one was set.
  const bool served = images && images->GetDataMalloc(kImageId, &data, 2048);
  if (data) quorvex::BucketFree(data);
  // A second object over the keyword file, so the count does not come from the shared instance's
  // memory.
  auto keywords = talvo::HLSearchHistory::Create(talvo::DirectoryLocations::CachesDirectory() + "/" +
                                                 talvo::HLSearchHistory::kFileName);
  // A new cache object for the same reason: it does not see what the shared one still has in
  // memory. The null outputs mean only the yes or no is wanted.
  talvo::ZRBrowserAuthCache authCache;
  const bool authEntry = authCache.Query("site.example", "Realm", nullptr, nullptr);
  Say("app: after clearing, the cookie file holds %s; the saved-login file %s; the image cache %s (the image put "
      "before is %s); the sites' stored data %s; the keyword file %zu keywords; the authentication cache %s; "
      "secrets left: %s",
      DecodedList(config.cookieFile.GetString(), true).c_str(),
      DecodedList(config.passwordFormFile.GetString(), false).c_str(),
      ImageCacheFiles(config.imageCacheDirectory.GetString()).c_str(), served ? "served" : "gone",
      ImageCacheFiles(quorvex::BrowserDOMStorage::DefaultDirectory().GetString()).c_str(),
      keywords->SavedKeywords().size(), authEntry ? "an entry" : "no entry", SecretsByKind().c_str());
}

}  // namespace talvo_demo
