#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/public/BrowserClientDelegate.h"
#include "clientlib/ZRDownloadRecords.h"
#include "clientlib/ZRRecords.h"

namespace quorvex {

// What the client library does with the browser client's events: one
// message per engine operation, the engine's values mostly unconverted
// (strings and lists by reference), enumerations as integers, downloads as
// the app's records. Implemented by the application object.
class ZRBrowserClientBridgeDelegate {
 public:
  virtual BrowserPageDelegateFactory* PageDelegateFactory() = 0;
  virtual BrowserFrameDelegateFactory* FrameDelegateFactory() = 0;
  virtual BrowserBookmarkDelegate* BookmarkDelegate() = 0;
  virtual BrowserExtensionDelegate* ExtensionDelegate() = 0;

  virtual void OnDidChangeConnectionState(BrowserClient* client, int32_t state) = 0;
  virtual void OnReportConnectionError(BrowserClient* client, int32_t error) = 0;
  virtual void OnReportConnectionProgress(BrowserClient* client, float progress) = 0;
  virtual void OnDidConnect(BrowserClient* client, int32_t result) = 0;
  virtual void OnLostConnection(BrowserClient* client) = 0;
  virtual void OnLostHeartbeat(BrowserClient* client) = 0;
  virtual void OnRecoverHeartbeat(BrowserClient* client) = 0;
  virtual void OnSuggestUpgrade(BrowserClient* client, const std::string& version, const std::string& url) = 0;
  virtual void OnRequireUpgrade(BrowserClient* client, const std::string& version, const std::string& url) = 0;
  virtual void OnDidRemovePage(BrowserClient* client, BrowserPage* page) = 0;
  virtual void OnCorvelClientTalvoIdChanged(BrowserClient* client, const std::string& id) = 0;
  virtual void OnCorvelDataChanged(BrowserClient* client) = 0;
  virtual void OnNeedAuth(BrowserClient* client, const std::string& host, const std::string& realm,
                          BrowserFrame* frame) = 0;
  virtual void OnWriteLocalClipboard(BrowserClient* client, int32_t type, const std::string& text) = 0;
  virtual void OnSetDownloadState(BrowserClient* client, int32_t state, std::shared_ptr<talvo::ZRDownloadID> id,
                                  int32_t reason) = 0;
  virtual void OnSetDownloadProgress(BrowserClient* client, int64_t bytes,
                                     std::shared_ptr<talvo::ZRDownloadID> id) = 0;
  virtual void OnDownloadWithRequest(BrowserClient* client, std::shared_ptr<talvo::ZRDownloadRequest> request) = 0;
  virtual void OnD2CTokenIsCanceled(int32_t provider) = 0;
  // The engine's key and credential; a load writes the credential into
  // output.
  virtual void OnSaveCredential(BrowserClient* client, const std::string& credential, const std::string& key) = 0;
  virtual void OnLoadCredential(BrowserClient* client, std::string& output, const std::string& key) = 0;
  virtual void OnDeleteCredential(BrowserClient* client, const std::string& key) = 0;
  virtual void OnWarnMemoryUsage(BrowserClient* client, float ratio) = 0;
  virtual void OnWallpaper(BrowserClient* client, const std::string& image) = 0;
  virtual std::vector<std::shared_ptr<talvo::ZodidOdarerePageInfo>> OnGetOpenedPages(BrowserClient* client) = 0;
  virtual void OnGetProxySettings(BrowserClient* client, std::vector<ProxySocketStream::ProxySetting>& settings,
                                  const std::string& targetUrl) = 0;
  virtual void OnNeedProxyAuthentication(BrowserClient* client,
                                         const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) = 0;
  virtual void OnPromptInsecureConnection(BrowserClient* client) = 0;
  virtual void OnEnableGPS(BrowserClient* client, bool enable) = 0;
  // Asked on a background thread.
  virtual bool OnInstallApp(BrowserClient* client, const std::string& appId) = 0;
  virtual bool OnUninstallApp(BrowserClient* client, const std::string& appId) = 0;
  virtual bool OnIsAppInstalled(BrowserClient* client, const std::string& appId) = 0;
  virtual void OnReceiveWebNotification(BrowserClient* client, const std::string& text) = 0;
  // Asked on the main thread, after the engine's call returned; nothing for
  // no answer.
  virtual std::optional<std::string> OnReceiveWebMessage(BrowserClient* client, const std::string& text) = 0;
  virtual void OnTalvoAccountLoginStatusChanged(BrowserClient* client) = 0;
  virtual void OnReceiveConsoleLog(BrowserClient* client, int level, const std::string& text,
                                   const std::string& source, int line) = 0;
  virtual void OnSignInTalvoSync(BrowserClient* client, bool result) = 0;
  virtual void OnTalvoSyncChromeExtensionActivated(BrowserClient* client, bool result) = 0;
  virtual void OnTalvoSyncDataUpdate(BrowserClient* client, int32_t type, bool firstTime, int64_t version) = 0;
  // Optional: the stored cookies before they go to a new session.
  virtual void OnBeforeUploadCookies(BrowserClient* /*client*/, Cookies& /*cookies*/) {}

 protected:
  ~ZRBrowserClientBridgeDelegate() = default;
};

// The app's download id of an engine download.
std::shared_ptr<talvo::ZRDownloadID> createZRDownloadID(const DownloadID& id);

// The app's download states and reasons of the engine's.
int32_t ZRDownloadStateOf(DownloadState state);
int32_t ZRDownloadFailReasonOf(DownloadFailReason reason);

// Reports every client-wide event of the browser client to the client
// library's delegate. The delegate is held weakly and looked up for each
// message: without one, messages are dropped and answers are empty (null,
// false, empty lists, "" for a web message). Strings the bridge converts
// reach the delegate empty when they are not UTF-8.
// Threads: messages go on the calling thread, except the three application
// queries (a background queue, answering the engine from there) and the web
// message and console log (the main loop, after the call returned); work
// posted elsewhere holds the delegate weakly, never the bridge. Owned by
// the application object, which outlives the browser client.
class ZRBrowserClientBridge final : public BrowserClientDelegate {
 public:
  // Set once, after construction.
  void SetDelegate(std::weak_ptr<ZRBrowserClientBridgeDelegate> delegate) { m_delegate = std::move(delegate); }

  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override;
  BrowserFrameDelegateFactory* GetBrowserFrameDelegateFactory() override;
  BrowserBookmarkDelegate* GetBrowserBookmarkDelegate() override;
  BrowserExtensionDelegate* GetBrowserExtensionDelegate() override;
  void OnBrowserClientDidChangeConnectionState(BrowserClient* client, BrowserClient::ConnectionState state) override;
  void OnBrowserClientReportConnectionError(BrowserClient* client, ConnectionError error) override;
  void OnBrowserClientReportConnectionProgress(BrowserClient* client, float progress) override;
  void OnBrowserClientDidConnect(BrowserClient* client, ConnectResult result) override;
  void OnBrowserClientLostConnection(BrowserClient* client) override;
  void OnBrowserClientLostHeartbeat(BrowserClient* client) override;
  void OnBrowserClientRecoverHeartbeat(BrowserClient* client) override;
  void OnBrowserClientSuggestUpgrade(BrowserClient* client, const std::string& version,
                                     const std::string& url) override;
  void OnBrowserClientRequireUpgrade(BrowserClient* client, const std::string& version,
                                     const std::string& url) override;
  void OnBrowserClientDidRemovePage(BrowserClient* client, BrowserPage* page) override;
  void OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient* client, const std::string& id) override;
  void OnBrowserClientCorvelDataChanged(BrowserClient* client) override;
  void OnBrowserClientNeedShowAuthPrompt(BrowserClient* client, BrowserFrame* frame, const std::string& host,
                                         const std::string& realm) override;
  void OnBrowserClientWriteLocalClipboard(BrowserClient* client, BrowserInputEvent::ClipboardDataType type,
                                          const std::string& data) override;
  void OnBrowserClientSetDownloadState(BrowserClient* client, DownloadID id, const std::string& text,
                                       DownloadState state, DownloadFailReason reason) override;
  void OnBrowserClientSetDownloadProgress(BrowserClient* client, DownloadID id, int64_t bytes) override;
  void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* client, DownloadID id, const std::string& url,
                                             const std::string& referrer, const std::string& fileName,
                                             const std::string& mimeType, const std::string& cookie,
                                             int64_t contentLength) override;
  void OnBrowserClientD2CTokenIsCanceled(CloudStorageProvider provider) override;
  void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                     const std::string& value) override;
  void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key, std::string& value) override;
  void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) override;
  void OnBrowserClientWarnMemoryLimit(BrowserClient* client, uint32_t used, uint32_t second,
                                      uint32_t limit) override;
  void OnBrowserClientSetWallpaper(BrowserClient* client, const std::string& image) override;
  std::vector<SmartPointer<BrowserPageInfo>> GetOpenedPages(BrowserClient* client) override;
  std::vector<ProxySocketStream::ProxySetting> OnBrowserClientQueryProxySettings(BrowserClient* client,
                                                                                 const std::string& url) override;
  void OnBrowserClientNeedProxyAuthentication(
      BrowserClient* client, const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override;
  void OnBrowserClientPromptInsecureConnection(BrowserClient* client) override;
  void OnBrowserClientDelegateEnableGPS(BrowserClient* client, bool enable) override;
  void OnBrowserClientInstallApp(BrowserClient* client, const std::string& appId, SetAppApiResult* result) override;
  void OnBrowserClientUninstallApp(BrowserClient* client, const std::string& appId,
                                   SetAppApiResult* result) override;
  void OnBrowserClientIsAppInstalled(BrowserClient* client, const std::string& appId,
                                     SetAppApiResult* result) override;
  void OnBrowserClientReceiveWebNotification(BrowserClient* client, const std::string& message) override;
  void OnBrowserClientReceiveWebMessage(BrowserClient* client, const std::string& message,
                                        SetMessageReply* reply) override;
  void OnBrowserClientTalvoAccountLoginStatusChanged(BrowserClient* client) override;
  void OnBrowserClientReceiveConsoleLog(BrowserClient* client, int level, const std::string& message,
                                        const std::string& source, int line) override;
  void OnSignInTalvoSync(BrowserClient* client, bool signedIn) override;
  void OnTalvoSyncChromeExtensionActivated(BrowserClient* client, bool activated) override;
  void OnTalvoSyncDataUpdate(BrowserClient* client, SyncType type, bool changed, int64_t version) override;
  void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) override;

 private:
  enum class AppQuery { kInstall, kUninstall, kIsInstalled };
  void PostAppQuery(AppQuery query, BrowserClient* client, const std::string& appId, SetAppApiResult* result);
  std::shared_ptr<ZRBrowserClientBridgeDelegate> Delegate() const { return m_delegate.lock(); }

  std::weak_ptr<ZRBrowserClientBridgeDelegate> m_delegate;
};

}  // namespace quorvex
