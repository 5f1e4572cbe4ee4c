/*
 * Turns the library's notifications into calls on the app's delegate, and passes the app's
 * commands to the engine client or the application object. SharedInstance() runs Init() once,
 * which registers a table of handlers with the notification hub; request-style notices carry an
 * object into which the delegate's answer is written back. Commands go the other way through
 * WithClient(), which does nothing without an engine client, or WithClientOrApp(), which then
 * works on the stored files and credentials instead. The delegate and the application object are
 * held weakly, so each use locks them first and copes with their absence.
 */
#include "clientlib/TalvoClient.h"

#include "base/system/FileSystem.h"
#include "client/browser/BrowserCookieKeeper.h"
#include "client/browser/BrowserCredentialKeys.h"
#include "client/browser/BrowserDOMStorage.h"
#include "client/browser/BrowserPasswordKeeper.h"
#include "client/browser/PrivateFile.h"
#include "clientlib/TalvoView.h"
#include "clientlib/ZRBrowserAuthCache.h"
#include "clientlib/ZRBrowserClientApp.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/String.h"

namespace talvo {

// Init() runs here and not in a constructor because it calls shared_from_this(), which needs the
// object to be owned by a shared_ptr already.
std::shared_ptr<TalvoClient> TalvoClient::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  auto client = platform::Singleton<TalvoClient>::Shared();
  if (!client->m_initialized) client->Init();
  return client;
}

void TalvoClient::Init() {
  // Set before anything else, so that a nested SharedInstance() call during the set-up gets this
  // object back instead of registering the observers a second time.
  m_initialized = true;
  m_app = ZRBrowserClientApp::SharedInstance();
  auto hub = platform::NotificationHub::Default();
  std::weak_ptr<TalvoClient> weak = shared_from_this();
  using N = const platform::Notification&;
  struct Entry {
    const char* name;
    std::function<void(TalvoClient&, N)> handle;
  };
  const Entry entries[] = {
      {notify::kRequestUpdate,
       [](TalvoClient& self, N n) {
         if (auto d = self.Delegate()) {
           // StringPtr() is null when the entry is not a string; the delegate then gets an empty
           // string, so it must be ready for an empty version or address.
           d->TalvoRequireUpgrade(n.info.Get("version").StringPtr() ? *n.info.Get("version").StringPtr() : "",
                                  n.info.Get("upgradeUrl").StringPtr() ? *n.info.Get("upgradeUrl").StringPtr() : "");
         }
       }},
      {notify::kSuggestUpdate,
       [](TalvoClient& self, N n) {
         if (auto d = self.Delegate()) {
           d->TalvoSuggestUpgrade(n.info.Get("version").StringPtr() ? *n.info.Get("version").StringPtr() : "",
                                  n.info.Get("upgradeUrl").StringPtr() ? *n.info.Get("upgradeUrl").StringPtr() : "");
         }
       }},
      {kCreateNewPageNotification, [](TalvoClient& self, N n) { self.OnCreateNewPage(n); }},
      {notify::kSetBookmark,
       [](TalvoClient& self, N n) {
         // The cast gives null for a missing or differently typed object, and the notice is then
         // ignored. Otherwise the request is shared with the poster, and writing to it is how the
         // answer gets back.
         auto request = std::dynamic_pointer_cast<ZRBrowserBookmark>(n.info.Get("bookmark").ObjectValue());
         auto d = self.Delegate();
         if (!request || !d) return;
         // An empty answer leaves success as the poster set it; an answer of false is written like
         // one of true.
         if (auto answer = d->TalvoSetBookmark(request->bookmarkXML)) request->success = *answer;
       }},
      {notify::kGetBookmark,
       [](TalvoClient& self, N n) {
         auto request = std::dynamic_pointer_cast<ZRBrowserBookmark>(n.info.Get("bookmark").ObjectValue());
         auto d = self.Delegate();
         if (!request || !d) return;
         // Being answered is what counts as success here: an empty string from the delegate still
         // sets success to true, while an unimplemented method leaves both fields untouched.
         if (auto answer = d->TalvoGetBookmark()) {
           request->bookmarkXML = *answer;
           request->success = true;
         }
       }},
      {notify::kChangeConnectionState, [](TalvoClient& self, N n) { self.OnChangeConnectionState(n); }},
      {notify::kAddAction,
       [](TalvoClient& self, N n) {
         auto request = std::dynamic_pointer_cast<ZRBrowserAction>(n.info.Get("action").ObjectValue());
         auto d = self.Delegate();
         if (!request || !d) return;
         if (auto answer = d->TalvoAddAction(request->actionJSON)) request->success = *answer;
       }},
      {notify::kRemoveAction,
       [](TalvoClient& self, N n) {
         auto request = std::dynamic_pointer_cast<ZRBrowserAction>(n.info.Get("action").ObjectValue());
         auto d = self.Delegate();
         if (!request || !d) return;
         if (auto answer = d->TalvoRemoveAction(request->actionJSON)) request->success = *answer;
       }},
      {notify::kGetAction,
       [](TalvoClient& self, N n) {
         auto request = std::dynamic_pointer_cast<ZRBrowserAction>(n.info.Get("action").ObjectValue());
         auto d = self.Delegate();
         if (!request || !d) return;
         // Same rule as for reading bookmarks: the text and the success flag change together or
         // not at all.
         if (auto answer = d->TalvoGetAction()) {
           request->actionJSON = *answer;
           request->success = true;
         }
       }},
      {kTapResponseTimeoutNotification, [](TalvoClient& self, N) { self.OnTapResponseTimeout(); }},
      {kTapResponseOKNotification, [](TalvoClient& self, N) { self.OnTapResponseOK(); }},
  };
  for (const Entry& entry : entries) {
    // The closure takes its own copy of the handler because the table is a local array that ends
    // with Init(). It holds the client weakly, so the closure itself does not keep the client
    // alive, and a late notice finds nothing to call.
    hub->Observe(shared_from_this(), entry.name, nullptr, [weak, handle = entry.handle](const platform::Notification& n) {
      if (auto self = weak.lock()) handle(*self, n);
    });
  }
}

// Reduces the engine's state number to connected or not: 2 is connected, and another number or a
// missing state is not. Starting unconnected, the states 1, 2, 2, 3 give the delegate one connect
// (at the first 2) and one disconnect (at 3).
void TalvoClient::OnChangeConnectionState(const platform::Notification& n) {
  const std::optional<int64_t> state = n.info.Get("state").Get<int64_t>();
  const bool connected = state && *state == 2;
  if (connected == m_isConnected) return;
  // Stored before the delegate is called, so IsConnected() asked from within the callback already
  // gives the new value.
  m_isConnected = connected;
  auto d = Delegate();
  if (d) connected ? (void)d->TalvoServerDidConnect() : (void)d->TalvoServerDidDisconnect();
  // A new connection ends a tap time-out that is still pending. The flag is cleared even without a
  // delegate, and a later OK notice then finds it false and is not reported twice. Losing the
  // connection leaves the flag alone.
  if (connected && m_isTapResponseTimeouted) {
    m_isTapResponseTimeouted = false;
    if (d) d->TalvoDetectTapResponseTimeout(false);
  }
}

// The flag lets through the first time-out and drops repeats until an OK notice or a new
// connection clears it. It is set even when no delegate listens.
void TalvoClient::OnTapResponseTimeout() {
  if (m_isTapResponseTimeouted) return;
  m_isTapResponseTimeouted = true;
  if (auto d = Delegate()) d->TalvoDetectTapResponseTimeout(true);
}

// An OK without a preceding time-out is dropped, which keeps the true and false reports
// alternating.
void TalvoClient::OnTapResponseOK() {
  if (!m_isTapResponseTimeouted) return;
  m_isTapResponseTimeouted = false;
  if (auto d = Delegate()) d->TalvoDetectTapResponseTimeout(false);
}

void TalvoClient::OnCreateNewPage(const platform::Notification& n) {
  auto pageView = std::dynamic_pointer_cast<ZRBrowserPageView>(n.info.Get("view").ObjectValue());
  if (!pageView) {
    platform::LogWrite("TalvoClient: a new-page notice without a page view is dropped");
    return;
  }
  // The view is made now and the posted task owns a reference, so it lives until the delegate can
  // take it. If there is no delegate by then, that reference goes with the task.
  std::shared_ptr<TalvoView> view = TalvoView::CreateWithBrowserPageView(std::move(pageView));
  const bool initialActivated = n.info.Get("initialActivated").AsBool();
  // The delegate hears of it in a later turn, not during the notification.
  platform::RunLoop::Main().Post([weak = weak_from_this(), view, initialActivated] {
    // The delegate is looked up when the task runs, so one set after the notification still gets
    // the page.
    auto self = weak.lock();
    auto d = self ? self->Delegate() : nullptr;
    if (!d) return;
    // An empty answer means the two-argument form is not implemented, and the shorter form is
    // tried; a delegate with both forms hears of the page once.
    if (!d->TalvoCreateNewTalvoView(view, initialActivated)) d->TalvoCreateNewTalvoView(view);
  });
}

namespace {
// Calls f before returning, so callers may capture their arguments by reference. The locked
// pointer keeps the application object alive while f runs.
template <class F>
void WithClient(const std::weak_ptr<ZRBrowserClientApp>& app, F f) {
  auto owner = app.lock();
  if (quorvex::BrowserClient* client = owner ? owner->GetBrowserClient() : nullptr) f(*client);
}

// Runs withClient on the engine client, or withoutClient on the
// application object when it made none.
template <class F, class G>
void WithClientOrApp(const std::weak_ptr<ZRBrowserClientApp>& app, F withClient, G withoutClient) {
  // A vanished application object runs neither branch; the fallback needs it for the file paths
  // and the credential store.
  auto owner = app.lock();
  if (!owner) return;
  if (quorvex::BrowserClient* client = owner->GetBrowserClient()) {
    withClient(*client);
  } else {
    withoutClient(*owner);
  }
}
}  // namespace

// Like the other plain engine commands below, this is dropped without an engine client, not kept
// for later.
void TalvoClient::Start() {
  WithClient(m_app, [](auto& c) { c.Start(); });
}
void TalvoClient::Reconnect() {
  WithClient(m_app, [](auto& c) { c.Reconnect(); });
}
void TalvoClient::SuspendConnection() {
  WithClient(m_app, [](auto& c) { c.Suspend(); });
}
void TalvoClient::ResumeConnection() {
  WithClient(m_app, [](auto& c) { c.Resume(); });
}
void TalvoClient::ClearCookies() {
  PLATFORM_MAIN_ONLY();
  WithClientOrApp(
      m_app, [](auto& c) { c.ClearCookies(); },
      [](ZRBrowserClientApp& app) {
        quorvex::BrowserCookieKeeper::ClearFile(app.InitialConfig().cookieFile);
        quorvex::BrowserDOMStorage::ClearAll(quorvex::BrowserDOMStorage::DefaultDirectory());
        // The first flag stands for cookies and the second for the cache; ClearCache() passes them
        // the other way round.
        quorvex::BrowserClient::RememberServerClears(true, false);
      });
}
void TalvoClient::ClearCache() {
  PLATFORM_MAIN_ONLY();
  WithClientOrApp(
      m_app, [](auto& c) { c.ClearImageCache(); },
      [](ZRBrowserClientApp& app) {
        quorvex::private_file::RemoveFilesIn(app.InitialConfig().imageCacheDirectory);
        quorvex::BrowserClient::RememberServerClears(false, true);
      });
}
void TalvoClient::ClearPasswords() {
  PLATFORM_MAIN_ONLY();
  WithClientOrApp(
      m_app, [](auto& c) { c.ClearPasswords(); },
      [](ZRBrowserClientApp& app) {
        quorvex::BrowserPasswordKeeper::ClearFile(app.InitialConfig().passwordFormFile);
        // The passwords are kept apart from the saved-login file, so clearing the file alone would
        // leave them in the credential store.
        app.CredentialStore().RemoveItemsWithPrefix(quorvex::credential_keys::kPasswordPrefix);
      });
  // Stands outside the two branches so that it runs even when the application object is gone.
  ZRBrowserAuthCache::SharedInstance()->Reset();
}
void TalvoClient::ClearAuthToken() {
  PLATFORM_MAIN_ONLY();
  WithClientOrApp(
      m_app, [](auto& c) { c.ClearAuthToken(); },
      [](ZRBrowserClientApp& app) { app.CredentialStore().RemoveItemsWithPrefix(quorvex::credential_keys::kAuthPrefix); });
}
void TalvoClient::ClearDownloadToCloudToken() {
  PLATFORM_MAIN_ONLY();
  WithClientOrApp(
      m_app, [](auto& c) { c.ClearDownloadToCloudToken(); },
      [](ZRBrowserClientApp& app) {
        // These tokens are removed by their exact keys, not by a prefix, so a further cloud
        // service would need its key added to this list.
        for (const char* key : {quorvex::credential_keys::kDownloadDropbox, quorvex::credential_keys::kDownloadGoogleDrive})
          app.CredentialStore().DeleteCredential(key);
      });
}
void TalvoClient::WriteServerLog(const std::string& type, const std::string& message) {
  WithClient(m_app, [&](auto& c) { c.WriteServerLog(type, message); });
}
void TalvoClient::SetLandscapeMode(bool landscape) {
  WithClient(m_app, [landscape](auto& c) { c.SetLandscapeMode(landscape); });
}

// Text that is not valid UTF-8 is emptied in place, not removed, so positions and count still
// match the stored values: "a", a broken value, "b" comes back as "a", "", "b".
std::vector<std::string> TalvoClient::QueryCorvelDataWithKey(const std::string& key) {
  std::vector<std::string> values;
  WithClient(m_app, [&](auto& c) { c.QueryCorvelData(key, values); });
  for (std::string& value : values) {
    if (!platform::IsValidUtf8(value)) value.clear();
  }
  return values;
}

// Nothing means no engine client or no value found, whereas an empty string can also mean a value
// that was not valid UTF-8. Passing a string, not a vector, selects the single-value query.
std::optional<std::string> TalvoClient::QueryFirstCorvelDataWithKey(const std::string& key) {
  std::optional<std::string> result;
  WithClient(m_app, [&](auto& c) {
    std::string value;
    if (c.QueryCorvelData(key, value)) result = platform::IsValidUtf8(value) ? value : std::string();
  });
  return result;
}

// Works on the file directly and so needs neither the engine client nor the application object.
void TalvoClient::ClearAutoComplete() {
  quorvex::FileSystem* files = quorvex::FileSystem::Instance();
  files->RemoveFile(files->GetSystemDirectory(quorvex::FileSystem::kCachesDirectory).Append("autoComplete.plist"));
}

// The download calls fetch the application object through SharedInstance() and do not depend on
// the weak reference that the sync calls below lock.
void TalvoClient::RemoveAllDownloads() { ZRBrowserClientApp::SharedInstance()->RemoveAllDownloads(); }
void TalvoClient::RemoveDownload(const std::string& uuid) { ZRBrowserClientApp::SharedInstance()->RemoveDownload(uuid); }
void TalvoClient::RestartDownload(const std::string& uuid) {
  ZRBrowserClientApp::SharedInstance()->RestartDownload(uuid);
}
void TalvoClient::SetUpdateDownloadProgressFrequently(bool frequently) {
  ZRBrowserClientApp::SharedInstance()->SetUpdateDownloadProgressFrequently(frequently);
}

std::string TalvoClient::GetDeviceId() {
  auto app = m_app.lock();
  return app ? app->GetDeviceId() : std::string();
}
void TalvoClient::SignOutTalvoSync() {
  if (auto app = m_app.lock()) app->SignOutTalvoSync();
}
// False also covers a vanished application object, so it does not prove that the user signed out.
bool TalvoClient::IsSignedInTalvoSync() {
  auto app = m_app.lock();
  return app && app->IsSignedInTalvoSync();
}
bool TalvoClient::IsTalvoSyncError() {
  auto app = m_app.lock();
  return app && app->IsTalvoSyncError();
}
std::string TalvoClient::GetChromeBookmarks() {
  auto app = m_app.lock();
  return app ? app->GetChromeBookmarks() : std::string();
}

void TalvoClient::RequireCloseCurrentTab() {
  if (auto d = Delegate()) d->TalvoRequireCloseCurrentTab();
}

// No delegate, an unimplemented method and an empty list all look the same to the caller.
std::vector<std::shared_ptr<ZodidOdarerePageInfo>> TalvoClient::GetOpenedPages() {
  auto d = Delegate();
  auto answer = d ? d->TalvoGetOpenedPages() : std::nullopt;
  return answer ? *answer : std::vector<std::shared_ptr<ZodidOdarerePageInfo>>{};
}

bool TalvoClient::ShowBackToApp() {
  auto d = Delegate();
  auto answer = d ? d->ShowBackToApp() : std::nullopt;
  return answer.value_or(false);
}

void TalvoClient::BackToApp() {
  if (auto d = Delegate()) d->BackToApp();
}

std::string TalvoClient::BackToAppName() {
  auto d = Delegate();
  auto answer = d ? d->BackToAppName() : std::nullopt;
  return answer.value_or("APP");
}

}  // namespace talvo
