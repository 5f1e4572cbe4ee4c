#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/Reachability.h"
#include "base/task/Closure.h"
#include "client/public/BrowserClient.h"
#include "clientlib/ZRAppRequestRelay.h"
#include "clientlib/ZRAppViewFactories.h"
#include "clientlib/ZRBrowserBookmarkBridge.h"
#include "clientlib/ZRBrowserClientBridge.h"
#include "clientlib/ZRCredentialStore.h"
#include "clientlib/ZRNeighbours.h"
#include "platform/foundation/Object.h"
#include "platform/net/Proxies.h"
#include "platform/security/SecretStore.h"
#include "platform/services/Location.h"

namespace talvo {

// Names of the client-wide notifications the application object posts (its
// own object as sender).
namespace notify {
inline constexpr const char* kChangeConnectionState = "ZRBrowserClientChangeConnectionStateNotification";
inline constexpr const char* kIsConnected = "ZRBrowserClientIsConnectedNotification";
inline constexpr const char* kSuggestUpdate = "ZRBrowserClientSuggestUpdateNotification";
inline constexpr const char* kRequestUpdate = "ZRBrowserClientRequestUpdateNotification";
inline constexpr const char* kTalvoIdChange = "ZRBrowserClientTalvoIdChangeNotification";
inline constexpr const char* kSignInTalvoSync = "ZRBrowserClientSignInTalvoSyncNotification";
inline constexpr const char* kTalvoSyncChromeExtensionActivated = "ZRBrowserClientTalvoSyncChromeExtensionActivated";
inline constexpr const char* kTalvoSyncDataUpdate = "ZRBrowserClientTalvoSyncDataUpdateNotification";
inline constexpr const char* kCorvelDataUpdate = "ZRBrowserClientCorvelDataUpdateNotification";
inline constexpr const char* kReportConnectionError = "ZRBrowserClientReportConnectionErrorNotification";
inline constexpr const char* kReportConnectionProgress = "ZRBrowserClientReportConnectionProgressNotification";
inline constexpr const char* kLostConnection = "ZRBrowserClientLostConnectionNotification";
inline constexpr const char* kLostHeartbeat = "ZRBrowserClientLostHeartbeatNotification";
inline constexpr const char* kRecoverHeartbeat = "ZRBrowserClientRecoverHeartbeatNotification";
inline constexpr const char* kWarnMemoryUsage = "ZRBrowserClientWarnMemoryUsageNotification";
inline constexpr const char* kInstallApp = "ZRBrowserClientInstallApp";
inline constexpr const char* kUninstallApp = "ZRBrowserClientUninstallApp";
inline constexpr const char* kCheckAppInstalled = "ZRBrowserClientCheckAppInstalled";
inline constexpr const char* kReceiveWebNotification = "ZRBrowserClientReceiveWebNotification";
inline constexpr const char* kReceiveWebMessage = "ZRBrowserClientReceiveWebMessage";
inline constexpr const char* kTalvoAccountLoginStatusChanged = "ZRBrowserClientTalvoAccountLoginStatusChanged";
inline constexpr const char* kReceiveConsoleLog = "ZRBrowserClientReceiveConsoleLog";
inline constexpr const char* kBeforeUploadCookies = "ZRBrowserClientBeforeUploadCookies";
inline constexpr const char* kSetBookmark = "ZRBrowserClientSetBookmarkNotification";
inline constexpr const char* kGetBookmark = "ZRBrowserClientGetBookmarkNotification";
inline constexpr const char* kAddAction = "ZRBrowserClientAddActionNotification";
inline constexpr const char* kRemoveAction = "ZRBrowserClientRemoveActionNotification";
inline constexpr const char* kGetAction = "ZRBrowserClientGetActionNotification";
// The tag of the Opaque carrying the engine's cookie list.
inline constexpr const char* kCookiesTag = "quorvex::Cookies";
}  // namespace notify

// The default download answer of the client settings as the engine's
// cloud-storage provider: 2 (Dropbox) gives 1, 3 (Google Drive) 2, else 0.
int32_t ToCloudStorageProvider(int32_t downloadResponse);

// The one owner of the engine's browser client in the client library. It
// builds the engine's configuration from the device and the bundles, makes
// the client with its bridge as delegate (created, not started), holds the
// bridges by value and is the client bridge's delegate: engine events leave
// as notifications on the default hub, credentials go to the credential
// store, downloads to the download manager. Its parts answer the rest: the
// view factories (ZRAppViewFactories) and the bookmark and extension
// requests (ZRAppRequestRelay). It relays the application's lifecycle to
// the engine, the download manager and the pasteboard.
// Threads: main thread (checked), except the application queries, which
// arrive and are posted on a background queue, and the credential calls,
// which the engine also makes from its socket thread. SharedInstance()
// belongs to the kit's Environment; dying (a test's Environment reset), it
// lets go of the engine client first, then undoes its registrations.
class ZRBrowserClientApp : public platform::Object,
                           public quorvex::ZRBrowserClientBridgeDelegate,
                           public quorvex::ZRReachabilityBridgeDelegate {
 public:
  using ClientFactory = std::function<quorvex::SmartPointer<quorvex::BrowserClient>(
      const quorvex::BrowserClientConfig& config, quorvex::BrowserClientDelegate* delegate)>;
  // Finds the page view of a frame and hands it an HTTP authentication
  // request; false when the frame has none.
  using AuthRouter =
      std::function<bool(quorvex::BrowserFrame* frame, const std::string& host, const std::string& realm)>;
  // What the application object is made with; an empty member takes its
  // default.
  struct Hooks {
    // The engine client's maker (default BrowserClient::Create); tests pass
    // a recording one.
    ClientFactory clientFactory;
    // A uniform draw below bound, for the log-upload choice (default: a
    // seeded engine of the process).
    std::function<uint32_t(uint32_t bound)> randomSource;
  };
  // Has the shared instance made with hooks when it is first asked for.
  // Main thread, before the first SharedInstance; the Environment forgets
  // them with its instances (a test's reset).
  static void UseHooks(Hooks hooks);

  static std::shared_ptr<ZRBrowserClientApp> SharedInstance();

  // Whether a location fix may reach the server: finite, latitude within
  // ±90, longitude within ±180, accuracy not negative, its time stamp less
  // than 15 s from now (seconds since 1970).
  static bool IsUsableFix(const platform::services::LocationFix& fix, double now);

  quorvex::BrowserClient* GetBrowserClient() const { return m_browserClient.get(); }
  quorvex::ZRBrowserClientBridge& ClientBridge() { return m_clientBridge; }
  ZRCredentialStore& CredentialStore() { return *m_credentialStore; }
  ZRDownloadManager* DownloadManager() const { return m_downloadManager.get(); }
  // The parts.
  ZRAppViewFactories& ViewFactories() { return m_views; }
  ZRAppRequestRelay& Requests() { return m_requests; }
  // Installed by the page views (main thread); without one (or for unknown
  // frames) authentication requests are refused at once.
  void SetAuthRouter(AuthRouter router);

  // The configuration the engine client was made with.
  const quorvex::BrowserClientConfig& InitialConfig() const { return m_initialConfig; }

  void RemoveDownload(const std::string& uuid);
  void RestartDownload(const std::string& uuid);
  void RemoveAllDownloads();
  void SetUpdateDownloadProgressFrequently(bool frequently);
  void AutoRespondToCloud(const std::string& url, int32_t downloadResponse);
  void SignOutTalvoSync();
  bool IsSignedInTalvoSync();
  bool IsTalvoSyncError();
  std::string GetChromeBookmarks();
  void WriteServerLog(const std::string& type, const std::string& message);
  // "" without a network, "WWAN" on mobile data, else "WiFi[<name>]".
  std::string CurrentNetworkConfig();
  void UpdateVideoProxyFallbackServer();
  // The installation's identifier: the secret store's UUID without hyphens.
  // Below system version 7 each call also reports the Wi-Fi hardware
  // address with it to the configuration server's operation log.
  std::string GetDeviceId();
  // The proxies for url, with stored credentials; a direct connection is
  // an empty list.
  void QueryProxySettingsForTargetUrl(const std::string& url,
                                      std::vector<quorvex::ProxySocketStream::ProxySetting>& settings);
  // Asks the user for one proxy's credentials and keeps them under that
  // proxy's protocol; completion gets whether they were kept (false for
  // Cancel).
  // Kinds other than the two proxies show nothing and never complete.
  void UpdateProxyAuthInfo(const quorvex::ProxySocketStream::ProxyAuthRequest& request,
                           quorvex::Callback<void(bool stored)> completion);
  bool WriteProxyAuthInfo(const std::string& server, int port, platform::ProxyProtocol protocol,
                          const std::string& account, const std::string& password);

  // Lifecycle relays (also reached through the application's notifications).
  void OnApplicationDidBecomeActive();
  void OnApplicationWillResignActive();
  void OnApplicationDidEnterBackground();
  void OnApplicationWillEnterForeground();
  void OnApplicationMemoryLow();

  // The bridge's messages.
  quorvex::BrowserPageDelegateFactory* PageDelegateFactory() override { return m_views.PageDelegateFactory(); }
  quorvex::BrowserFrameDelegateFactory* FrameDelegateFactory() override { return m_views.FrameDelegateFactory(); }
  quorvex::BrowserBookmarkDelegate* BookmarkDelegate() override { return m_requests.BookmarkDelegate(); }
  quorvex::BrowserExtensionDelegate* ExtensionDelegate() override { return m_requests.ExtensionDelegate(); }
  void OnDidChangeConnectionState(quorvex::BrowserClient* client, int32_t state) override;
  void OnReportConnectionError(quorvex::BrowserClient* client, int32_t error) override;
  void OnReportConnectionProgress(quorvex::BrowserClient* client, float progress) override;
  void OnDidConnect(quorvex::BrowserClient* client, int32_t result) override;
  void OnLostConnection(quorvex::BrowserClient* client) override;
  void OnLostHeartbeat(quorvex::BrowserClient* client) override;
  void OnRecoverHeartbeat(quorvex::BrowserClient* client) override;
  void OnSuggestUpgrade(quorvex::BrowserClient* client, const std::string& version, const std::string& url) override;
  void OnRequireUpgrade(quorvex::BrowserClient* client, const std::string& version, const std::string& url) override;
  void OnDidRemovePage(quorvex::BrowserClient*, quorvex::BrowserPage*) override {}
  void OnCorvelClientTalvoIdChanged(quorvex::BrowserClient* client, const std::string& id) override;
  void OnCorvelDataChanged(quorvex::BrowserClient* client) override;
  void OnNeedAuth(quorvex::BrowserClient* client, const std::string& host, const std::string& realm,
                  quorvex::BrowserFrame* frame) override;
  void OnWriteLocalClipboard(quorvex::BrowserClient* client, int32_t type, const std::string& text) override;
  void OnSetDownloadState(quorvex::BrowserClient* client, int32_t state, std::shared_ptr<ZRDownloadID> id,
                          int32_t reason) override;
  void OnSetDownloadProgress(quorvex::BrowserClient* client, int64_t bytes, std::shared_ptr<ZRDownloadID> id) override;
  void OnDownloadWithRequest(quorvex::BrowserClient* client, std::shared_ptr<ZRDownloadRequest> request) override;
  void OnD2CTokenIsCanceled(int32_t provider) override;
  void OnSaveCredential(quorvex::BrowserClient* client, const std::string& credential, const std::string& key) override;
  void OnLoadCredential(quorvex::BrowserClient* client, std::string& output, const std::string& key) override;
  void OnDeleteCredential(quorvex::BrowserClient* client, const std::string& key) override;
  void OnWarnMemoryUsage(quorvex::BrowserClient* client, float ratio) override;
  void OnWallpaper(quorvex::BrowserClient*, const std::string&) override {}
  std::vector<std::shared_ptr<ZodidOdarerePageInfo>> OnGetOpenedPages(quorvex::BrowserClient* client) override;
  void OnGetProxySettings(quorvex::BrowserClient* client, std::vector<quorvex::ProxySocketStream::ProxySetting>& settings,
                          const std::string& targetUrl) override;
  void OnNeedProxyAuthentication(quorvex::BrowserClient* client,
                                 const std::vector<quorvex::ProxySocketStream::ProxyAuthRequest>& requests) override;
  void OnPromptInsecureConnection(quorvex::BrowserClient* client) override;
  void OnEnableGPS(quorvex::BrowserClient* client, bool enable) override;
  bool OnInstallApp(quorvex::BrowserClient* client, const std::string& appId) override;
  bool OnUninstallApp(quorvex::BrowserClient* client, const std::string& appId) override;
  bool OnIsAppInstalled(quorvex::BrowserClient* client, const std::string& appId) override;
  void OnReceiveWebNotification(quorvex::BrowserClient* client, const std::string& text) override;
  std::optional<std::string> OnReceiveWebMessage(quorvex::BrowserClient* client, const std::string& text) override;
  void OnTalvoAccountLoginStatusChanged(quorvex::BrowserClient* client) override;
  void OnReceiveConsoleLog(quorvex::BrowserClient* client, int level, const std::string& text,
                           const std::string& source, int line) override;
  void OnSignInTalvoSync(quorvex::BrowserClient* client, bool result) override;
  void OnTalvoSyncChromeExtensionActivated(quorvex::BrowserClient* client, bool result) override;
  void OnTalvoSyncDataUpdate(quorvex::BrowserClient* client, int32_t type, bool firstTime, int64_t version) override;
  void OnBeforeUploadCookies(quorvex::BrowserClient* client, quorvex::Cookies& cookies) override;

  void OnReachabilityStatusChanged(quorvex::Reachability* reachability) override;

 protected:
  ZRBrowserClientApp() = default;
  explicit ZRBrowserClientApp(Hooks hooks) : m_hooks(std::move(hooks)) {}
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  void Post(const char* name, platform::Dictionary info = {});
  bool AskApp(const char* name, const std::string& appId);
  quorvex::RepDevice::ClientInfo MakeClientInfo(const std::string& deviceId);
  static void ReportDeviceIdentity(const std::string& deviceId);
  quorvex::BrowserClientConfig MakeConfig(const quorvex::RepDevice::ClientInfo& info, const std::string& deviceId);
  void ShowCannotDownloadAlert();
  void FillHttpProxySettings(const std::vector<platform::ProxyEntry>& entries, const std::string& url,
                             std::vector<quorvex::ProxySocketStream::ProxySetting>& settings, int depth);
  void EnableGPS(bool enable);
  void OnLocationUpdate(const platform::services::LocationFix& fix);

  uint32_t Draw(uint32_t bound);

  const Hooks m_hooks{};
  quorvex::SmartPointer<quorvex::BrowserClient> m_browserClient;
  quorvex::ZRBrowserClientBridge m_clientBridge;
  quorvex::ZRReachabilityBridge m_reachabilityBridge;
  ZRAppViewFactories m_views;
  ZRAppRequestRelay m_requests;
  AuthRouter m_authRouter;
  quorvex::SmartPointer<quorvex::Reachability> m_reachability;
  std::string m_networkConfig;
  std::unique_ptr<ZRDownloadManager> m_downloadManager;
  std::unique_ptr<ZRCredentialStore> m_credentialStore;
  quorvex::BrowserClientConfig m_initialConfig;
  // Between a background notice and the next foreground one.
  bool m_appIsBackground = false;
  // Resigned active since it last became active.
  bool m_resignedActive = false;
};

}  // namespace talvo
