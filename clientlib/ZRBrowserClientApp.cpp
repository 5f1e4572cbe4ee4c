/*
 * Joins the browser engine's client to the rest of the application: engine callbacks become
 * notifications, alerts or calls to the download manager, credential store, proxy and location
 * services, while application lifecycle events travel the other way. DidInit connects the bridges,
 * then builds the configuration, the engine client and the download manager in that order;
 * WillDestroy cuts the client bridge before it drops the client. Work left for a later turn goes
 * to the main run loop, and where it needs the engine client it tests m_browserClient again.
 * m_networkConfig, m_resignedActive and m_appIsBackground carry what one event leaves for a later
 * one.
 */
#include "clientlib/ZRBrowserClientApp.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include "base/net/ServerAddressManager.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "client/session/LogManager.h"
#include "clientlib/DeviceHardware.h"
#include "clientlib/ZRAlertCompletion.h"
#include "clientlib/ZRPacFetcher.h"
#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "clientlib/ZRBridgeConversions.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/Preferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/String.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/Clock.h"
#include "platform/net/ProxyService.h"
#include "platform/net/WifiName.h"
#include "platform/services/Location.h"
#include "platform/security/SecretStore.h"
#include "platform/services/AudioSession.h"
#include "platform/ui/AlertDialog.h"
#include "platform/ui/Notify.h"

namespace talvo {

using quorvex::BrowserClient;

namespace {

constexpr int32_t kClientTypeWithoutDownloads = 107;
constexpr double kVideoProxyUpdateDelaySeconds = 3.0;

using quorvex::ZRPlatformString;

// The format must take exactly one double. snprintf cuts a longer result to 159 characters and
// still ends it with NUL, so the returned text is complete or shortened, never unterminated.
std::string Printf(const char* format, double value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

quorvex::FileSystem::PathString SystemFile(quorvex::FileSystem::DirectoryType type, const char* name) {
  return quorvex::FileSystem::Instance()->GetSystemDirectory(type).Append(name);
}

}  // namespace

// Maps the client settings' download response to the engine's provider: 2 gives Dropbox, 3 gives
// Google Drive, and any other value, negative ones included, gives no cloud storage.
int32_t ToCloudStorageProvider(int32_t downloadResponse) {
  switch (downloadResponse) {
    case 2: return quorvex::kCloudStorageDropbox;
    case 3: return quorvex::kCloudStorageGoogleDrive;
    default: return quorvex::kCloudStorageNone;
  }
}

// Registers a factory that builds this class with the given hooks. The factory keeps its own copy
// and passes it to each instance it makes, so an object that already exists keeps the hooks it was
// built with.
void ZRBrowserClientApp::UseHooks(Hooks hooks) {
  PLATFORM_MAIN_ONLY();
  platform::Environment::Current().SetFactory(typeid(ZRBrowserClientApp), [hooks = std::move(hooks)]() {
    return std::static_pointer_cast<void>(platform::Make<ZRBrowserClientApp>(hooks));
  });
}

std::shared_ptr<ZRBrowserClientApp> ZRBrowserClientApp::SharedInstance() {
  PLATFORM_MAIN_ONLY();
  return platform::Singleton<ZRBrowserClientApp>::Shared();
}

// Returns a number from 0 to bound - 1, so a bound of 100 gives 0 to 99. The bound must be at
// least 1, because 0 - 1 wraps to the largest uint32_t. A hook's random source is used as it is,
// without a range check.
uint32_t ZRBrowserClientApp::Draw(uint32_t bound) {
  if (m_hooks.randomSource) return m_hooks.randomSource(bound);
  static std::mutex lock;
  static std::mt19937 engine{std::random_device{}()};
  // The generator changes its state with each draw and is shared by all callers, so the draw
  // happens under the lock.
  std::lock_guard<std::mutex> hold(lock);
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine);
}

void ZRBrowserClientApp::DidInit() {
  PLATFORM_MAIN_ONLY();
  // Log upload of every run when debugging connections, else of one run in
  // a hundred.
  const bool debugConnection = platform::Preferences::Standard()->GetBool("debug_connection");
  if (debugConnection || Draw(100) == 0) {
    quorvex::LogManager::Instance()->SetUploadPolicy(quorvex::LogManager::UploadPolicyAll);
  }

  // The bridges get their delegate before the client is created, since the client is handed the
  // bridge and may report through it while it is being made.
  auto self = std::static_pointer_cast<ZRBrowserClientApp>(shared_from_this());
  m_clientBridge.SetDelegate(std::static_pointer_cast<quorvex::ZRBrowserClientBridgeDelegate>(self));
  m_reachabilityBridge.SetDelegate(std::static_pointer_cast<quorvex::ZRReachabilityBridgeDelegate>(self));
  // The parts live by this object's count, and it is their sender.
  m_requests.Attach(std::shared_ptr<ZRAppRequestRelay>(self, &m_requests), self);
  // This pointer shares the count of self but points at the member, so holding it keeps the whole
  // application object alive and not just the part.
  m_views.Attach(std::shared_ptr<ZRAppViewFactories>(self, &m_views), self);

  m_reachability = quorvex::Reachability::Create();
  // Reachability receives the plain address of a member, so WillDestroy has to detach the same
  // bridge before the object's memory goes.
  if (m_reachability) m_reachability->Attach(&m_reachabilityBridge);

  // The identifier goes into both the client information and the configuration, and the engine
  // client is created from the finished configuration; these steps cannot be reordered.
  const std::string deviceId = GetDeviceId();
  quorvex::RepDevice::ClientInfo info = MakeClientInfo(deviceId);
  m_initialConfig = MakeConfig(info, deviceId);
  // The credential callbacks use the store without a null test, so it is made before the client
  // that can call them.
  m_credentialStore = std::make_unique<ZRCredentialStore>();

  // A client factory from the hooks takes the place of BrowserClient::Create and gets the same
  // configuration and bridge.
  m_browserClient = m_hooks.clientFactory ? m_hooks.clientFactory(m_initialConfig, &m_clientBridge)
                                          : BrowserClient::Create(m_initialConfig, &m_clientBridge);

  ZRVideoProxy::Shared()->SetStoragePath(
      quorvex::FileSystem::Instance()->GetSystemDirectory(quorvex::FileSystem::kCachesDirectory).Append("video_temp").GetString());

  auto hub = platform::NotificationHub::Default();
  namespace ui = platform::ui::notify;
  // Pairs each system notification with the member function that handles it. The functions take no
  // arguments, so one loop can register them all; a new lifecycle event needs only a new row.
  const std::pair<const char*, void (ZRBrowserClientApp::*)()> observed[] = {
      {ui::kApplicationDidBecomeActive, &ZRBrowserClientApp::OnApplicationDidBecomeActive},
      {ui::kApplicationWillResignActive, &ZRBrowserClientApp::OnApplicationWillResignActive},
      {ui::kApplicationDidEnterBackground, &ZRBrowserClientApp::OnApplicationDidEnterBackground},
      {ui::kApplicationWillEnterForeground, &ZRBrowserClientApp::OnApplicationWillEnterForeground},
      {ui::kApplicationDidReceiveMemoryWarning, &ZRBrowserClientApp::OnApplicationMemoryLow},
  };
  for (const auto& entry : observed) {
    // Copied out of the table because the handler runs long after this local array is gone.
    auto handler = entry.second;
    // Registered with self as the observer, which is what lets WillDestroy remove all five in one
    // call. The handler is bound weakly so that the registration does not keep the application
    // object alive.
    hub->Observe(self, entry.first, nullptr,
                 platform::BindWeak(self, [handler](const std::shared_ptr<ZRBrowserClientApp>& app,
                                                    const platform::Notification&) { ((*app).*handler)(); }));
  }

  // PAC scripts named by URL are fetched ahead, and again after each
  // network change.
  ZRPacFetcher::InstallAndPrefetch(m_initialConfig.caCertFile.GetString());

  m_downloadManager = ZRDownloadManager::Make(
      quorvex::FileSystem::Instance()->GetSystemDirectory(quorvex::FileSystem::kDocumentDirectory).GetString());
  m_downloadManager->ResumeDownloadToLocal();
}

// Undoes DidInit: the client bridge is silenced, the client and the view factories are let go, and
// the notification and reachability registrations are withdrawn. The base class comes last, when
// nothing here needs the object any more.
void ZRBrowserClientApp::WillDestroy() {
  // The engine client goes first: nothing it reports may reach a half-gone
  // object.
  m_clientBridge.SetDelegate({});
  m_browserClient = nullptr;
  m_views.Detach();
  // The deleter does nothing: this temporary pointer only carries the object's address to name the
  // observer, and must neither own nor delete an object that is already being destroyed.
  platform::NotificationHub::Default()->Remove(std::shared_ptr<const void>(this, [](const void*) {}));
  if (m_reachability) m_reachability->Detach(&m_reachabilityBridge);
  m_reachability = nullptr;
  platform::Object::WillDestroy();
}

// Returns the installation's UUID without its hyphens, so the usual form of 36 characters becomes
// 32. An absent secret store and an empty answer from it are treated alike, and both lead to the
// fallback.
std::string ZRBrowserClientApp::GetDeviceId() {
  std::string uuid = platform::SecretStore::Shared() ? platform::SecretStore::Shared()->InstallationUuid() : "";
  if (uuid.empty()) {
    // The store could not keep one: an identifier for this run at least.
    static const std::string fallback = [] {
      // Runs once per process because the result initialises a static, so repeated calls in one
      // run return the same identifier.
      unsigned char bytes[16];
      platform::GenerateUuid(bytes);
      return platform::UuidToText(bytes);
    }();
    uuid = fallback;
  }
  std::string id;
  for (char c : uuid) {
    if (c != '-') id += c;
  }
  // The report is made only where iOS7APISupported() is false; the returned identifier is the same
  // in both cases.
  if (!ZRPlatformUtils::iOS7APISupported()) ReportDeviceIdentity(id);
  return id;
}

void ZRBrowserClientApp::ReportDeviceIdentity(const std::string& deviceId) {
  // Sent and forgotten: the answer is not read.
  const std::string host =
      quorvex::ServerAddressManager::Instance()->GetAddress(quorvex::ServerAddressManager::kCorvel2Server);
  // Without a configured server address there is nowhere to send the report, and the identifier is
  // still returned to the caller.
  if (host.empty()) return;
  quorvex::SmartPointer<quorvex::URLFetcher> fetcher = quorvex::URLFetcher::Create("https://" + host + "/api/log_op.php");
  if (!fetcher) return;
  fetcher->AddHttpPostForm("act", "add");
  fetcher->AddHttpPostForm("id", "did_mapping");
  fetcher->AddHttpPostForm("level", "info");
  // The message has the form address->identifier. When no hardware address can be read, the part
  // before the arrow is empty and the report is still sent.
  fetcher->AddHttpPostForm("msg", DeviceHardware::EthernetAddress().value_or("") + "->" + deviceId);
  fetcher->SetCACertificateFile(
      quorvex::FileSystem::PathString(platform::Bundle::Named("halden_pit").Root()).Append("cacert.der"));
  fetcher->AsyncStart(nullptr);
}

// Collects what the engine is told about the device. The values are read once, while DidInit
// builds the configuration, so a later change of language or network does not alter this copy.
quorvex::RepDevice::ClientInfo ZRBrowserClientApp::MakeClientInfo(const std::string& /*deviceId*/) {
  const platform::DeviceProfile profile = platform::CurrentDeviceProfile();
  quorvex::RepDevice::ClientInfo info;
  info.manufacturer = "apple";
  info.hardwareModel = DeviceHardware::Platform();
  info.systemName = profile.systemName;
  info.systemVersion = profile.systemVersion;
  // The first preferred language counts, with English when the list is empty. A device set to
  // zh-Hant in the Taipei time zone reports "zh-TW,zh-Hant", putting the regional form first;
  // zh-Hant in another time zone stays as it is.
  std::string language = profile.languages.empty() ? "en" : profile.languages.front();
  if (language == "zh-Hant" && profile.timeZone == "Asia/Taipei") language = "zh-TW,zh-Hant";
  info.languages = language;
  // Scales by 1/2^30 and drops the fraction: 64000000000 bytes come to about 59.6 and are reported
  // as 59. Scaling before the cast matters, since the byte count itself would not fit an int32_t.
  info.totalDiskSpace =
      static_cast<int32_t>(static_cast<float>(DeviceHardware::TotalDiskSpace()) * (1.0f / 1073741824.0f));
  // The display size times the scale gives pixels: a width of 390 at scale 3 is reported as 1170.
  // A fractional product is cut, not rounded.
  info.screenWidth = static_cast<int32_t>(profile.displayWidth * profile.screenScale);
  info.screenHeight = static_cast<int32_t>(profile.displayHeight * profile.screenScale);
  // Wi-Fi is reported as 1, a data network as -1, and any other state, no network included, as 0.
  switch (quorvex::Reachability::Query()) {
    case quorvex::WiFi: info.networkType = 1; break;
    case quorvex::DataNetwork: info.networkType = -1; break;
    default: info.networkType = 0; break;
  }
  info.screenScale = static_cast<float>(profile.screenScale);
  return info;
}

// Fills the configuration the engine client is created with. Certificates and fonts come from
// resource bundles, while files the engine writes go to the caches or documents directory.
quorvex::BrowserClientConfig ZRBrowserClientApp::MakeConfig(const quorvex::RepDevice::ClientInfo& info,
                                                           const std::string& deviceId) {
  using quorvex::FileSystem;
  quorvex::BrowserClientConfig config;
  config.clientType = 1;
  const platform::Value version = platform::Bundle::Main().InfoValue("CFBundleShortVersionString");
  // A version entry that is missing or is not text becomes an empty string, so the pointer is not
  // followed when null.
  config.clientVersion = version.StringPtr() ? *version.StringPtr() : std::string();
  config.osName = "iOS";
  config.clientInfo = info;
  config.deviceId = deviceId;
  const std::string resources = platform::Bundle::Named("halden_pit").Root();
  // DidInit also passes this path to the PAC fetcher, so both use the same certificate file.
  config.caCertFile = FileSystem::PathString(resources).Append("cacert.der");
  config.fontDirectory = FileSystem::PathString(platform::Bundle::Named("halden_font").Root());
  config.fontEngineLimit = 2097152;
  config.cookieFile = SystemFile(FileSystem::kCachesDirectory, "cookies");
  config.passwordFormFile = SystemFile(FileSystem::kCachesDirectory, "password_forms");
  config.fontCacheFile = SystemFile(FileSystem::kCachesDirectory, "font_cache");
  config.imageCacheDirectory = SystemFile(FileSystem::kCachesDirectory, "image_cache");
  config.urlHistoryFile = SystemFile(FileSystem::kCachesDirectory, "url_history");
  config.searchHistoryFile = SystemFile(FileSystem::kCachesDirectory, "search_history");
  config.corvelCacheFile = SystemFile(FileSystem::kCachesDirectory, "corvel_cache");
  config.syncCacheFile = SystemFile(FileSystem::kCachesDirectory, "chromium_sync_cache");
  // Kept in the documents directory, unlike the cookies, histories and other cache files above.
  config.syncSessionTagFile = SystemFile(FileSystem::kDocumentDirectory, "chromium_sync_session_tag");
  config.persistCookiesOnChange = true;
  config.enablePopupBlocker = true;
  config.mobileBrowserMode = false;
  config.enableFuzzySpot = true;
  config.flashSupportMode = 3;
  config.removeFocusOnPageLoad = true;
  config.canvasInServer = true;
  config.parseVideoInClient = true;
  config.debugConnection = platform::Preferences::Standard()->GetBool("debug_connection");
  return config;
}

// Sends a notification with this object as its sender. shared_from_this() needs a living shared
// owner, so this must not be called from the constructor or once destruction has begun.
void ZRBrowserClientApp::Post(const char* name, platform::Dictionary info) {
  platform::NotificationHub::Default()->Post(name, shared_from_this(), std::move(info));
}

// Downloads and sync queries.

void ZRBrowserClientApp::RemoveDownload(const std::string& uuid) { m_downloadManager->RemoveDownload(uuid); }
void ZRBrowserClientApp::RestartDownload(const std::string& uuid) { m_downloadManager->RestartDownload(uuid); }
void ZRBrowserClientApp::RemoveAllDownloads() { m_downloadManager->RemoveAllDownloads(); }
void ZRBrowserClientApp::SetUpdateDownloadProgressFrequently(bool frequently) {
  m_downloadManager->SetUpdateDownloadProgressFrequently(frequently);
}
void ZRBrowserClientApp::AutoRespondToCloud(const std::string& url, int32_t downloadResponse) {
  // downloadResponse: a TalvoClientConfigDownloadResponse.
  m_downloadManager->AutoRespondToCloud(url, ToCloudStorageProvider(downloadResponse));
}

// Without an engine client the sync calls fall back to fixed results: signing out does nothing,
// the user counts as not signed in, and the error query answers true.
void ZRBrowserClientApp::SignOutTalvoSync() {
  if (m_browserClient) m_browserClient->SignOutTalvoSync();
}
bool ZRBrowserClientApp::IsSignedInTalvoSync() { return m_browserClient && m_browserClient->IsSignedInTalvoSync(); }
bool ZRBrowserClientApp::IsTalvoSyncError() { return !m_browserClient || m_browserClient->IsTalvoSyncError(); }
std::string ZRBrowserClientApp::GetChromeBookmarks() {
  // ZRPlatformString returns a reference to its argument, so the text is copied into the returned
  // string before the expression ends. Bookmarks that are not valid UTF-8 come back empty.
  return m_browserClient ? ZRPlatformString(m_browserClient->GetChromeBookmarks()) : std::string();
}
void ZRBrowserClientApp::WriteServerLog(const std::string& type, const std::string& message) {
  if (m_browserClient) m_browserClient->WriteServerLog(type, message);
}

// Gives the present network as text meant for comparison. The Wi-Fi name is part of it, so moving
// from WiFi[a] to WiFi[b] counts as a change just as moving from WiFi[a] to WWAN does; no network
// is the empty string.
std::string ZRBrowserClientApp::CurrentNetworkConfig() {
  switch (quorvex::Reachability::Query()) {
    case quorvex::NoNetwork: return "";
    case quorvex::DataNetwork: return "WWAN";
    default: return "WiFi[" + platform::CurrentWifiName() + "]";
  }
}

// Copies the engine's proxy address to the video proxy as its fallback. An empty address is
// ignored, which leaves the fallback set earlier in place.
void ZRBrowserClientApp::UpdateVideoProxyFallbackServer() {
  if (!m_browserClient) return;
  quorvex::HostAddr address = m_browserClient->GetVideoProxyServerAddr();
  if (!address.IsEmpty()) ZRVideoProxy::Shared()->SetFallbackServerHost(address.HostName(), address.Port());
}

// Lifecycle.

void ZRBrowserClientApp::OnApplicationWillResignActive() {
  PLATFORM_MAIN_ONLY();
  m_resignedActive = true;
}

// Reactivates the audio session only after an earlier resign, so the first activation at launch
// does nothing. The flag is cleared before the attempt: a failure is logged and not tried again
// until the application has resigned and become active once more.
void ZRBrowserClientApp::OnApplicationDidBecomeActive() {
  PLATFORM_MAIN_ONLY();
  if (!m_resignedActive) return;
  m_resignedActive = false;
  std::string reason;
  if (!platform::services::AudioSession::Shared()->SetActive(true, &reason)) {
    platform::LogWrite("WARNING: ZRBrowserClientApp set AVAudioSession active failed. Error=" + reason);
  }
}

void ZRBrowserClientApp::OnApplicationDidEnterBackground() {
  PLATFORM_MAIN_ONLY();
  // A repeated notification is ignored, so the engine and the downloads see one background call
  // for each foreground call.
  if (m_appIsBackground) return;
  m_appIsBackground = true;
  if (m_browserClient) m_browserClient->OnApplicationEnterBackground();
  m_downloadManager->EnterBackground();
}

// Only undoes a background entry that was seen; without one it returns at once. The downloads
// resume within this call and the engine in the posted turn.
void ZRBrowserClientApp::OnApplicationWillEnterForeground() {
  PLATFORM_MAIN_ONLY();
  if (!m_appIsBackground) return;
  m_appIsBackground = false;
  // The engine hears of it in a later turn, after the pasteboard and the
  // downloads.
  platform::RunLoop::Main().Post(platform::BindWeak(this, [](const std::shared_ptr<ZRBrowserClientApp>& app) {
    // The client may have been dropped between the posting and this turn, so it is tested here and
    // not before.
    if (app->m_browserClient) app->m_browserClient->OnApplicationEnterForeground();
  }));
  // The device's clipboard is not sent here: it leaves the device only
  // for a paste the user asks for.
  m_downloadManager->EnterForeground();
}

// Logs free memory before and after the engine releases its images, so the two lines show how much
// came back. A reading of 52428800 is logged as 50.000000. Without a client there is nothing to
// release, and only the first line appears.
void ZRBrowserClientApp::OnApplicationMemoryLow() {
  PLATFORM_MAIN_ONLY();
  const double before = static_cast<double>(DeviceHardware::FreeMemory()) / 1024.0 / 1024.0;
  platform::LogWrite(Printf("onApplicationMemoryLow: free memory: %f MB", before));
  if (!m_browserClient) return;
  m_browserClient->FreeImageResourceMemory();
  const double after = static_cast<double>(DeviceHardware::FreeMemory()) / 1024.0 / 1024.0;
  platform::LogWrite(Printf("onApplicationMemoryLow - after free image resources: free memory:%f MB", after));
}

// Connection events.

void ZRBrowserClientApp::OnDidChangeConnectionState(BrowserClient*, int32_t state) {
  Post(notify::kChangeConnectionState, {{"state", state}});
}

void ZRBrowserClientApp::OnReportConnectionError(BrowserClient*, int32_t error) {
  Post(notify::kReportConnectionError, {{"error", error}});
}

void ZRBrowserClientApp::OnReportConnectionProgress(BrowserClient*, float progress) {
  Post(notify::kReportConnectionProgress, {{"progress", progress}});
}

// Results 0 and 2 also refresh the proxy fallback and mark cloud download records as unknown;
// observers are told of every result, whatever its value.
void ZRBrowserClientApp::OnDidConnect(BrowserClient*, int32_t result) {
  if (result == 0 || result == 2) {
    // The fallback address is read 3000 ms later, not now. The weak binding lets the object go
    // away during the wait, and the update itself tests for a missing client.
    platform::RunLoop::Main().PostDelayed(
        platform::BindWeak(this, [](const std::shared_ptr<ZRBrowserClientApp>& app) {
          app->UpdateVideoProxyFallbackServer();
        }),
        static_cast<uint32_t>(kVideoProxyUpdateDelaySeconds * 1000));
    m_downloadManager->UpdateAllDownloadToCloudRecordsAsUnknown();
  }
  Post(notify::kIsConnected, {{"connectResult", result}});
  // Recorded as the baseline that OnLostHeartbeat compares with. It is taken for every result, so
  // it describes the network at the latest connection report.
  m_networkConfig = CurrentNetworkConfig();
}

// Stops location updates in a later turn. The client pointer is only passed along, and OnEnableGPS
// does not read it; a change there that did would need the client to outlive the posted turn.
void ZRBrowserClientApp::OnLostConnection(BrowserClient* client) {
  platform::RunLoop::Main().Post(platform::BindWeak(this, [client](const std::shared_ptr<ZRBrowserClientApp>& app) {
    app->OnEnableGPS(client, false);
  }));
  Post(notify::kLostConnection);
}

void ZRBrowserClientApp::OnLostHeartbeat(BrowserClient*) {
  Post(notify::kLostHeartbeat);
  // A lost heartbeat on the same network is only announced. If the network differs from the one
  // stored at the last connection report, say WiFi[a] then and WWAN now, the old connection is
  // given up and a new one requested.
  if (CurrentNetworkConfig() != m_networkConfig) {
    platform::LogWrite(
        "BrowserClientApp detected network config is changed before connection lost heartbeat. Force reconnect server "
        "now.");
    // Reconnecting is left to a later turn so that the client is not restarted from inside its own
    // callback.
    platform::RunLoop::Main().Post(platform::BindWeak(this, [](const std::shared_ptr<ZRBrowserClientApp>& app) {
      if (app->m_browserClient) app->m_browserClient->Reconnect();
    }));
  }
}

void ZRBrowserClientApp::OnRecoverHeartbeat(BrowserClient*) { Post(notify::kRecoverHeartbeat); }

// This and OnRequireUpgrade carry the same two fields and differ only in the notification's name,
// by which observers tell a suggestion from a demand. Text that is not valid UTF-8 is passed as
// empty.
void ZRBrowserClientApp::OnSuggestUpgrade(BrowserClient*, const std::string& version, const std::string& url) {
  Post(notify::kSuggestUpdate, {{"version", ZRPlatformString(version)}, {"upgradeUrl", ZRPlatformString(url)}});
}

void ZRBrowserClientApp::OnRequireUpgrade(BrowserClient*, const std::string& version, const std::string& url) {
  Post(notify::kRequestUpdate, {{"version", ZRPlatformString(version)}, {"upgradeUrl", ZRPlatformString(url)}});
}

void ZRBrowserClientApp::OnCorvelClientTalvoIdChanged(BrowserClient*, const std::string& id) {
  // Events during the client's creation are dropped.
  if (m_browserClient) Post(notify::kTalvoIdChange, {{"talvoId", ZRPlatformString(id)}});
}

void ZRBrowserClientApp::OnCorvelDataChanged(BrowserClient*) {
  // m_browserClient is null until the creating call in DidInit returns and again once WillDestroy
  // has cleared it, so the test drops events from both ends of the client's life.
  if (m_browserClient) Post(notify::kCorvelDataUpdate);
}

// Replaces the router that OnNeedAuth asks first. An empty router is allowed and makes every
// request end in rejection.
void ZRBrowserClientApp::SetAuthRouter(AuthRouter router) {
  PLATFORM_MAIN_ONLY();
  m_authRouter = std::move(router);
}

void ZRBrowserClientApp::OnNeedAuth(BrowserClient* client, const std::string& host, const std::string& realm,
                                    quorvex::BrowserFrame* frame) {
  // A router that returns true has taken the request and owes the engine the answer. If it returns
  // false, or none is set, the request is refused below so that the engine is not left waiting.
  if (m_authRouter && m_authRouter(frame, ZRPlatformString(host), ZRPlatformString(realm))) return;
  platform::LogWrite("WARNING! ZRBrowserClientApp directly reject HTTP auth request for " + host +
                     " for unknown frame");
  // Sends back the host and realm exactly as the engine gave them, not the converted texts the
  // router saw, so the refusal names the request that was made.
  if (client) client->RespondAuthResult("", "", false, host, realm);
}

void ZRBrowserClientApp::OnWriteLocalClipboard(BrowserClient*, int32_t type, const std::string& text) {
  // Plain text only; other kinds of data are not the device's to hold.
  if (type != quorvex::BrowserInputEvent::kClipboardPlainText) return;
  // The engine reports on its session's thread; the device's clipboard is
  // the main thread's.
  platform::RunLoop::Main().Post(
      [copied = ZRPlatformString(text)] { ZRPasteboard::Shared()->SetString(copied, false); });
}

// Downloads.

void ZRBrowserClientApp::OnSetDownloadState(BrowserClient*, int32_t state, std::shared_ptr<ZRDownloadID> id,
                                            int32_t reason) {
  // The identifier's shared ownership is moved on to the download manager, so id is empty after
  // this call.
  m_downloadManager->SetDownloadState(state, std::move(id), reason);
}

void ZRBrowserClientApp::OnSetDownloadProgress(BrowserClient*, int64_t bytes, std::shared_ptr<ZRDownloadID> id) {
  m_downloadManager->SetDownloadProgress(bytes, std::move(id));
}

void ZRBrowserClientApp::OnD2CTokenIsCanceled(int32_t provider) { m_downloadManager->D2CTokenIsCanceled(provider); }

// Decides whether downloads are allowed before the manager sees the request. A refused request
// ends in an alert and is not passed on.
void ZRBrowserClientApp::OnDownloadWithRequest(BrowserClient*, std::shared_ptr<ZRDownloadRequest> request) {
  auto settings = TalvoClientConfig::IfExists();
  // The client type comes from the settings if they exist, else from the engine's configuration,
  // else it is 0, which permits the download.
  const int32_t clientType = settings ? settings->ClientType()
                                      : (m_browserClient ? m_browserClient->GetConfig().clientType : 0);
  if (clientType == kClientTypeWithoutDownloads) {
    ShowCannotDownloadAlert();
    return;
  }
  // The download is given the engine's video proxy address, with the port as text. Without a
  // client the request keeps the server fields it came with. The request must not be null here.
  if (m_browserClient) {
    quorvex::HostAddr address = m_browserClient->GetVideoProxyServerAddr();
    request->serverIp = address.HostName();
    request->serverPort = std::to_string(address.Port());
  }
  m_downloadManager->DownloadWithRequest(std::move(request));
}

void ZRBrowserClientApp::ShowCannotDownloadAlert() {
  auto alert = platform::ui::AlertDialog::Create("", platform::Localized("Cannot download this file."));
  alert->AddButton(platform::Localized("Dismiss"));
  alert->Show();
}

// Credentials.

void ZRBrowserClientApp::OnSaveCredential(BrowserClient*, const std::string& credential, const std::string& key) {
  m_credentialStore->SaveCredential(credential, key);
}

void ZRBrowserClientApp::OnLoadCredential(BrowserClient*, std::string& output, const std::string& key) {
  // The output is overwritten on every call, so whatever the engine had in it is not kept when the
  // key has no credential.
  output = m_credentialStore->LoadCredential(key);
}

void ZRBrowserClientApp::OnDeleteCredential(BrowserClient*, const std::string& key) {
  m_credentialStore->DeleteCredential(key);
}

void ZRBrowserClientApp::OnWarnMemoryUsage(BrowserClient*, float ratio) {
  Post(notify::kWarnMemoryUsage, {{"usage", ratio}});
}

std::vector<std::shared_ptr<ZodidOdarerePageInfo>> ZRBrowserClientApp::OnGetOpenedPages(BrowserClient*) {
  // IfExists() looks without creating: a question from the engine must not bring the facade to
  // life, and an absent one means no open pages.
  auto facade = platform::Singleton<TalvoClient>::IfExists();
  return facade ? facade->GetOpenedPages() : std::vector<std::shared_ptr<ZodidOdarerePageInfo>>{};
}

// Proxies, proxy credentials, the insecure-connection prompt and location.

void ZRBrowserClientApp::QueryProxySettingsForTargetUrl(const std::string& url,
                                                        std::vector<quorvex::ProxySocketStream::ProxySetting>& settings) {
  // Cleared first so that a failed lookup returns an empty list and not the caller's old one. A
  // lone direct entry also ends up empty, while a proxy followed by a direct entry keeps both, so
  // the order of attempts survives.
  settings.clear();
  auto service = platform::ProxyService::Shared();
  std::optional<std::vector<platform::ProxyEntry>> entries = service ? service->ProxiesForUrl(url) : std::nullopt;
  if (!entries) return;
  FillHttpProxySettings(*entries, url, settings, 0);
  // A direct connection is reported as no proxy at all.
  if (settings.size() == 1 && settings[0].kind == quorvex::ProxySocketStream::KIND_DIRECT) settings.clear();
}

// Appends one setting per usable entry, in list order. Depth 0 is the system's own list and depth
// 1 a PAC script's answer, which is expanded at the place where the script stood.
void ZRBrowserClientApp::FillHttpProxySettings(const std::vector<platform::ProxyEntry>& entries, const std::string& url,
                                               std::vector<quorvex::ProxySocketStream::ProxySetting>& settings,
                                               int depth) {
  using Setting = quorvex::ProxySocketStream::ProxySetting;
  // A URL that cannot be parsed counts as not secure, so plain HTTP entries then stay HTTP
  // proxies.
  const std::optional<platform::UrlParts> target = platform::ParseUrlParts(url);
  const bool secureTarget = target && (target->scheme == "https" || target->scheme == "wss");
  for (const platform::ProxyEntry& entry : entries) {
    switch (entry.kind) {
      case platform::ProxyKind::kDirect: {
        // A default setting stands for the direct connection. Inside a script's answer the return
        // ends that answer only; the outer list goes on with its next entry.
        settings.push_back(Setting{});
        return;  // the rest of this list is not reached
      }
      case platform::ProxyKind::kHttp:
      case platform::ProxyKind::kHttps: {
        // The system's proxy for secure traffic (https_proxy serving an
        // https or wss URL) is the HTTPS proxy, as is a script's HTTPS
        // entry; everything else is an HTTP proxy. Both are asked with
        // CONNECT over plain TCP.
        const bool https = entry.kind == platform::ProxyKind::kHttps || (depth == 0 && secureTarget);
        // For an https URL, an HTTP entry from the system list becomes an HTTPS proxy, while the
        // same entry from a script stays an HTTP proxy, because the depth is then 1.
        Setting setting;
        setting.kind = https ? quorvex::ProxySocketStream::KIND_HTTPS_PROXY : quorvex::ProxySocketStream::KIND_HTTP_PROXY;
        setting.host = entry.host;
        setting.port = entry.port;
        // Credentials in the entry win, but only as a complete pair. With either half missing the
        // secret store is asked, and if that yields no complete pair the proxy is listed without
        // credentials.
        if (!entry.user.empty() && !entry.password.empty()) {
          setting.userName = entry.user;
          setting.password = entry.password;
        } else if (auto secrets = platform::SecretStore::Shared()) {
          platform::ProxySecret stored;
          const auto protocol = https ? platform::ProxyProtocol::kHttpsProxy : platform::ProxyProtocol::kHttpProxy;
          // The lookup includes the protocol, so the same host and port can hold one login as an
          // HTTP proxy and another as an HTTPS proxy.
          if (secrets->FindProxy(entry.host, entry.port, protocol, &stored) == platform::SecretStatus::kOk &&
              !stored.account.empty() && !stored.data.empty()) {
            setting.userName = stored.account;
            setting.password = stored.data;
          }
        }
        settings.push_back(setting);
        break;
      }
      case platform::ProxyKind::kPacUrl:
      case platform::ProxyKind::kPacScript: {
        // A script's answer holds plain entries; one level is all there is.
        if (depth > 0) break;
        auto service = platform::ProxyService::Shared();
        // When the service is absent or the script gives no answer, nothing is added and the loop
        // goes on with the next entry.
        if (auto answer = service ? service->RunPac(entry, url) : std::nullopt) {
          FillHttpProxySettings(*answer, url, settings, depth + 1);
        }
        break;
      }
      case platform::ProxyKind::kOther: {
        Setting setting;
        // An entry of an unknown kind is kept as unsupported instead of being skipped, so the
        // engine can tell it from an empty list, which means no proxy.
        setting.kind = quorvex::ProxySocketStream::KIND_UNSUPPORTED;
        settings.push_back(setting);
        break;
      }
    }
  }
}

void ZRBrowserClientApp::OnGetProxySettings(BrowserClient*, std::vector<quorvex::ProxySocketStream::ProxySetting>& settings,
                                            const std::string& targetUrl) {
  QueryProxySettingsForTargetUrl(ZRPlatformString(targetUrl), settings);
}

// Stores a proxy login by removing any existing item for the same server, port and protocol and
// adding a new one. The result reflects the add alone: a failed removal is logged and the add is
// still tried.
bool ZRBrowserClientApp::WriteProxyAuthInfo(const std::string& server, int port, platform::ProxyProtocol protocol,
                                            const std::string& account, const std::string& password) {
  auto secrets = platform::SecretStore::Shared();
  if (!secrets) return false;
  platform::ProxySecret found;
  if (secrets->FindProxy(server, port, protocol, &found) == platform::SecretStatus::kOk) {
    platform::SecretStatus removed = secrets->RemoveProxy(server, port, protocol);
    if (removed != platform::SecretStatus::kOk) {
      platform::LogWrite("WARNING! SecItemDelete() return = " + std::to_string(static_cast<int>(removed)));
    }
  }
  platform::SecretStatus added = secrets->AddProxy({server, port, protocol, account, password});
  if (added != platform::SecretStatus::kOk) {
    platform::LogWrite("WARNING! SecItemAdd() return = " + std::to_string(static_cast<int>(added)));
  }
  return added == platform::SecretStatus::kOk;
}

// Asks the user for a proxy login and stores it. For a kind other than HTTP or HTTPS proxy it
// returns without an alert and without calling completion, so a caller that depends on the answer
// must pass one of those two.
void ZRBrowserClientApp::UpdateProxyAuthInfo(const quorvex::ProxySocketStream::ProxyAuthRequest& request,
                                             quorvex::Callback<void(bool)> completion) {
  PLATFORM_MAIN_ONLY();
  const char* format = nullptr;
  if (request.kind == quorvex::ProxySocketStream::KIND_HTTPS_PROXY) format = "Authentication for HTTPS Proxy %@";
  if (request.kind == quorvex::ProxySocketStream::KIND_HTTP_PROXY) format = "Authentication for HTTP Proxy %@";
  if (!format) return;
  const std::string proxy = request.host + ":" + std::to_string(request.port);
  auto alert = platform::ui::AlertDialog::Create("", platform::FormatLocalized(format, proxy));
  const int cancel = alert->AddButton(platform::Localized("Cancel"));
  // Marking Cancel as the cancel button makes OK the first other button, which is the index the
  // handler below compares with.
  alert->SetCancelIndex(cancel);
  alert->AddButton(platform::Localized("OK"));
  alert->SetStyle(platform::ui::AlertStyle::kLoginAndPassword);
  // The alert outlives this call, so the request is copied and the completion moved into the
  // handler, and the application object is held only weakly.
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserClientApp>(), request, completion = std::move(completion)](
                                     platform::ui::AlertDialog& shown, int button) mutable {
    auto app = weak.Lock();
    bool answer = false;
    if (app && button == shown.FirstOtherIndex()) {
      // Kept only under the protocol asked for: a credential given to an
      // HTTPS proxy is never offered to a plain one of the same address.
      const platform::ProxyProtocol protocol = request.kind == quorvex::ProxySocketStream::KIND_HTTPS_PROXY
                                                   ? platform::ProxyProtocol::kHttpsProxy
                                                   : platform::ProxyProtocol::kHttpProxy;
      answer = app->WriteProxyAuthInfo(request.host, request.port, protocol, shown.FieldText(0), shown.FieldText(1));
    }
    // Runs for Cancel, for a failed store and when the application object is gone, each time with
    // false; only a stored login gives true.
    if (completion) completion(answer);
  });
}

// Prompts for the first HTTPS proxy in the list and leaves the rest: for HTTP, HTTPS, HTTPS the
// second request is shown and the third waits for another round. A list without an HTTPS proxy
// leads straight to a reconnect.
void ZRBrowserClientApp::OnNeedProxyAuthentication(BrowserClient*,
                                                   const std::vector<quorvex::ProxySocketStream::ProxyAuthRequest>& requests) {
  auto reconnect = platform::BindWeak(this, [](const std::shared_ptr<ZRBrowserClientApp>& app) {
    if (app->m_browserClient) app->m_browserClient->Reconnect();
  });
  for (const auto& request : requests) {
    if (request.kind == quorvex::ProxySocketStream::KIND_HTTPS_PROXY) {
      // Whatever the answer, the client connects again.
      UpdateProxyAuthInfo(request, [reconnect](bool) { reconnect(); });
      return;
    }
  }
  platform::RunLoop::Main().Post(reconnect);
}

// Asks whether to go on with a connection whose certificate was refused. The engine gets its
// answer from the alert's handler, after this callback has returned.
void ZRBrowserClientApp::OnPromptInsecureConnection(BrowserClient*) {
  auto alert = platform::ui::AlertDialog::Create(
      platform::Localized("Certification Error"),
      platform::Localized("Your connection to server is not secured. That means your data might be wiretapped or you "
                          "might be redirected to a malicious server. You should not proceed, especially if you have "
                          "never seen this warning before."));
  // "Leave" is the cancel button: a cancel from the system (the app sent
  // away, another alert on top) must never trust the refused certificate.
  const int proceed = alert->AddButton(platform::Localized("Proceed"));
  alert->SetCancelIndex(alert->AddButton(platform::Localized("Leave")));
  ShowAlertWithCompletion(alert, [weak = WeakSelf<ZRBrowserClientApp>(), proceed](platform::ui::AlertDialog&, int button) {
    auto app = weak.Lock();
    // Only the index returned for Proceed counts as consent; every other button gives false. The
    // client is looked up when the user answers, since it may have gone while the alert was open.
    if (app && app->m_browserClient) app->m_browserClient->ProceedInsecureConnection(button == proceed);
  });
}

// Moves the request to the main thread, which EnableGPS requires. The client pointer is not used,
// which OnLostConnection relies on.
void ZRBrowserClientApp::OnEnableGPS(BrowserClient*, bool enable) {
  platform::RunLoop::Main().Post(platform::BindWeak(this, [enable](const std::shared_ptr<ZRBrowserClientApp>& app) {
    app->EnableGPS(enable);
  }));
}

void ZRBrowserClientApp::EnableGPS(bool enable) {
  PLATFORM_MAIN_ONLY();
  auto location = platform::services::Location::Shared();
  if (!location) return;
  if (!enable) {
    location->Stop();
    return;
  }
  // Fixes are delivered through a weak binding, so a running location service does not keep the
  // application object alive. The error handler only logs and needs no object.
  location->Start(
      platform::BindWeak(this, [](const std::shared_ptr<ZRBrowserClientApp>& app,
                                  const platform::services::LocationFix& fix) { app->OnLocationUpdate(fix); }),
      [](const std::string& error) { platform::LogWrite("CCLocationManager error=" + error); });
}

// Accepts a fix with possible coordinates, a finite accuracy of zero or more, and a time less than
// 15 seconds from now in either direction. With now at 1000, a timestamp of 985.5 or 1014 passes
// and 985 does not.
bool ZRBrowserClientApp::IsUsableFix(const platform::services::LocationFix& fix, double now) {
  // Comparisons with NaN are false, so each test admits only what is
  // possible.
  if (!(std::abs(fix.latitude) <= 90.0) || !(std::abs(fix.longitude) <= 180.0)) return false;
  if (!std::isfinite(fix.accuracy) || !(fix.accuracy >= 0.0)) return false;
  return std::abs(fix.timestamp - now) < 15.0;  // an old fix is not
}

void ZRBrowserClientApp::OnLocationUpdate(const platform::services::LocationFix& fix) {
  // The clock's microseconds are turned into seconds to match the fix's timestamp; the age test
  // depends on both using the same unit and starting point.
  const double now = static_cast<double>(platform::Clock::WallMicros()) / 1e6;
  if (!IsUsableFix(fix, now)) return;
  quorvex::GPSRecord record;
  record.latitude = fix.latitude;
  record.longitude = fix.longitude;
  record.accuracy = 1000.0;  // the accuracy asked for, as the server expects
  record.source = 0;
  record.time = static_cast<int32_t>(fix.timestamp);
  record.course = fix.course;
  record.speed = fix.speed;
  record.altitude = fix.altitude;
  // Without a device object the position is dropped; nothing is queued for later.
  if (auto device = quorvex::RepDevice::Instance()) device->SetPosition(record);
}

void ZRBrowserClientApp::OnReachabilityStatusChanged(quorvex::Reachability* reachability) {
  // Done before the tests below, so the scripts are fetched again even when there is no client yet
  // or no reachability object.
  ZRPacFetcher::Prefetch();
  // Under the automatic image policy the engine loads images off Wi-Fi only.
  if (!m_browserClient || !reachability) return;
  // With no settings object there is no image policy to refresh, and this event does not create
  // one.
  if (auto config = TalvoClientConfig::IfExists()) {
    config->RefreshAutomaticImagePolicy(reachability->status == quorvex::WiFi);
  }
}

// Requests answered by observers.

bool ZRBrowserClientApp::AskApp(const char* name, const std::string& appId) {
  // The observer writes its answer into this slot, which is read as soon as Post returns. An
  // observer must therefore fill it during the notification; an answer written later is not seen.
  auto result = platform::Make<ZRReplySlot>();
  Post(name, {{"productId", appId}, {"result", result}});
  // The text counts as yes when it starts with a number above zero: "1" gives true, while "0",
  // "-1", "yes" and an empty text give false.
  return std::atoi(result->text.c_str()) > 0;
}

bool ZRBrowserClientApp::OnInstallApp(BrowserClient*, const std::string& appId) {
  return AskApp(notify::kInstallApp, appId);
}
bool ZRBrowserClientApp::OnUninstallApp(BrowserClient*, const std::string& appId) {
  return AskApp(notify::kUninstallApp, appId);
}
bool ZRBrowserClientApp::OnIsAppInstalled(BrowserClient*, const std::string& appId) {
  return AskApp(notify::kCheckAppInstalled, appId);
}

void ZRBrowserClientApp::OnReceiveWebNotification(BrowserClient*, const std::string& text) {
  // The text is copied into the posted work because the engine's reference may end with this
  // callback.
  platform::RunLoop::Main().Post(platform::BindWeak(this, [text](const std::shared_ptr<ZRBrowserClientApp>& app) {
    app->Post(notify::kReceiveWebNotification, {{"text", text}});
  }));
}

std::optional<std::string> ZRBrowserClientApp::OnReceiveWebMessage(BrowserClient*, const std::string& text) {
  auto reply = platform::Make<ZRReplySlot>();
  Post(notify::kReceiveWebMessage, {{"message", text}, {"reply", reply}});
  // Whatever the observers left in the slot is returned at once, so a reply cannot be deferred.
  // The result holds a string on every path, which means an unanswered message is not reported as
  // an absent value.
  return reply->text;
}

void ZRBrowserClientApp::OnTalvoAccountLoginStatusChanged(BrowserClient*) {
  Post(notify::kTalvoAccountLoginStatusChanged);
}

void ZRBrowserClientApp::OnReceiveConsoleLog(BrowserClient*, int level, const std::string& text,
                                             const std::string& source, int line) {
  Post(notify::kReceiveConsoleLog, {{"level", level}, {"text", text}, {"source", source}, {"line", line}});
}

void ZRBrowserClientApp::OnSignInTalvoSync(BrowserClient*, bool result) {
  platform::LogWrite("onBrowserClientSignInTalvoSync: ok=" + std::to_string(result ? 1 : 0));
  Post(notify::kSignInTalvoSync, {{"result", result}});
}

void ZRBrowserClientApp::OnTalvoSyncChromeExtensionActivated(BrowserClient*, bool result) {
  // The log calls this event TalvoSyncDataReady while the notification is named for the
  // extension's activation; search the log by the former.
  platform::LogWrite("onBrowserClientTalvoSyncDataReady: ok=" + std::to_string(result ? 1 : 0));
  Post(notify::kTalvoSyncChromeExtensionActivated, {{"result", result}});
}

void ZRBrowserClientApp::OnTalvoSyncDataUpdate(BrowserClient*, int32_t type, bool firstTime, int64_t version) {
  platform::LogWrite("onBrowserClientTalvoSyncDataUpdate: type = " + std::to_string(type) +
                     ", firstTime = " + std::to_string(firstTime ? 1 : 0) + ", verion = " + std::to_string(version));
  // Only the type and version reach observers; whether this is the first update appears in the log
  // alone.
  Post(notify::kTalvoSyncDataUpdate, {{"type", type}, {"version", static_cast<long long>(version)}});
}

void ZRBrowserClientApp::OnBeforeUploadCookies(BrowserClient*, quorvex::Cookies& cookies) {
  // Observers receive the address of the engine's own cookies, not a copy, so changes they make
  // are seen by the caller. The pointer is borrowed for the length of the notification and must
  // not be kept; the tag lets an observer check what it points to.
  Post(notify::kBeforeUploadCookies, {{"cookies", platform::Opaque{&cookies, notify::kCookiesTag}}});
}

}  // namespace talvo
