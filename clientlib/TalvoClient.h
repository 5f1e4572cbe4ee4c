#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientlib/ZRRecords.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Object.h"

namespace talvo {

class ZRBrowserClientApp;

// The public view of one remote page (clientlib/TalvoView.h).
class TalvoView;

// The app's side of the facade. Every method is optional: an empty answer
// means "not implemented", and the facade then does what it does without a
// delegate (or tries the next form).
class TalvoClientDelegate {
 public:
  virtual platform::Answer<void> TalvoRequireUpgrade(const std::string& /*version*/, const std::string& /*url*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoSuggestUpgrade(const std::string& /*version*/, const std::string& /*url*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoCreateNewTalvoView(const std::shared_ptr<TalvoView>& /*view*/,
                                                         bool /*initialActivated*/) {
    return {};
  }
  virtual platform::Answer<void> TalvoCreateNewTalvoView(const std::shared_ptr<TalvoView>& /*view*/) { return {}; }
  virtual platform::Answer<bool> TalvoSetBookmark(const std::string& /*xml*/) { return {}; }
  virtual platform::Answer<std::string> TalvoGetBookmark() { return {}; }
  virtual platform::Answer<void> TalvoServerDidConnect() { return {}; }
  virtual platform::Answer<void> TalvoServerDidDisconnect() { return {}; }
  virtual platform::Answer<void> TalvoRequireCloseCurrentTab() { return {}; }
  virtual platform::Answer<bool> TalvoAddAction(const std::string& /*json*/) { return {}; }
  virtual platform::Answer<bool> TalvoRemoveAction(const std::string& /*json*/) { return {}; }
  virtual platform::Answer<std::string> TalvoGetAction() { return {}; }
  virtual platform::Answer<std::vector<std::shared_ptr<ZodidOdarerePageInfo>>> TalvoGetOpenedPages() { return {}; }
  virtual platform::Answer<bool> ShowBackToApp() { return {}; }
  virtual platform::Answer<void> BackToApp() { return {}; }
  virtual platform::Answer<std::string> BackToAppName() { return {}; }
  virtual platform::Answer<void> TalvoDetectTapResponseTimeout(bool /*timedOut*/) { return {}; }

 protected:
  ~TalvoClientDelegate() = default;
};

// Posted by the main frame view when taps go unacknowledged, and when
// acknowledgements come again.
inline constexpr const char* kTapResponseTimeoutNotification = "HLTapResponseTimeout";
inline constexpr const char* kTapResponseOKNotification = "HLTapResponseOK";
// Posted by the page factory for a page the server opened ("view": the page
// view, "initialActivated": bool).
inline constexpr const char* kCreateNewPageNotification = "ZRBrowserClientCreateNewPageNotification";

// The one object through which the app drives the client library as a
// whole: the engine's connection, stored data, the configuration server's
// settings, downloads and sync; and the library's notifications turned into
// calls of the app's delegate (connection latched, tap time-outs strictly
// alternating, server-opened pages in a later turn).
// Threads: main thread only (checked). SharedInstance() belongs to the kit's
// Environment; it makes the application object (and the engine client).
class TalvoClient : public std::enable_shared_from_this<TalvoClient> {
 public:
  static std::shared_ptr<TalvoClient> SharedInstance();

  void SetDelegate(std::weak_ptr<TalvoClientDelegate> delegate) { m_delegate = std::move(delegate); }
  std::shared_ptr<ZRBrowserClientApp> BrowserClientApp() const { return m_app.lock(); }

  void Start();
  void Reconnect();
  void SuspendConnection();
  void ResumeConnection();
  // The clears of the engine's stored data. Without an engine client the
  // facade clears what the engine keeps itself: the cookie and saved-login
  // files then hold empty lists, the image cache's and the sites' stored
  // data's files go (never through links), the saved-login passwords and
  // the tokens leave the secret store, and the server's clears of cookies
  // and of its resource cache go with the next session's device.
  // Cookies go with the sites' stored data.
  void ClearCookies();
  void ClearCache();
  // The engine's saved logins and, in every case, the HTTP-authentication
  // cache.
  void ClearPasswords();
  void ClearAuthToken();
  void ClearDownloadToCloudToken();
  void WriteServerLog(const std::string& type, const std::string& message);
  void SetLandscapeMode(bool landscape);
  // Every value under key in stored order; empty without a client or key.
  std::vector<std::string> QueryCorvelDataWithKey(const std::string& key);
  std::optional<std::string> QueryFirstCorvelDataWithKey(const std::string& key);

  bool IsConnected() const { return m_isConnected; }
  // Deletes the form autocomplete file in the caches directory.
  void ClearAutoComplete();
  void RemoveAllDownloads();
  void RemoveDownload(const std::string& uuid);
  void RestartDownload(const std::string& uuid);
  void SetUpdateDownloadProgressFrequently(bool frequently);
  std::string GetDeviceId();
  void SignOutTalvoSync();
  bool IsSignedInTalvoSync();
  bool IsTalvoSyncError();
  std::string GetChromeBookmarks();
  void RequireCloseCurrentTab();
  std::vector<std::shared_ptr<ZodidOdarerePageInfo>> GetOpenedPages();
  bool ShowBackToApp();
  void BackToApp();
  std::string BackToAppName();

 private:
  void Init();
  std::shared_ptr<TalvoClientDelegate> Delegate() const { return m_delegate.lock(); }
  void OnChangeConnectionState(const platform::Notification& n);
  void OnCreateNewPage(const platform::Notification& n);
  void OnTapResponseTimeout();
  void OnTapResponseOK();

  bool m_initialized = false;
  bool m_isConnected = false;
  bool m_isTapResponseTimeouted = false;
  std::weak_ptr<TalvoClientDelegate> m_delegate;
  std::weak_ptr<ZRBrowserClientApp> m_app;
};

}  // namespace talvo
