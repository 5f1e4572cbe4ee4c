/*
 * Sits between the engine and the app's delegate and lets the run's conversation overhear seven of
 * the reports. Those go to the DeviceConversation singleton first and then to the app; the rest
 * are handed over with the same arguments, and the app's return value is handed back. The wrapper
 * keeps no state but the app's pointer and does no thread switching, so the conversation itself
 * must move to the main thread where it needs to. Several waits in DeviceConversation::Run end
 * through the counts these reports raise.
 */
#include "tools/demo/ConversationDelegate.h"

#include "tools/demo/DeviceConversation.h"

using namespace quorvex;

namespace talvo_demo {

namespace {

// A method added to BrowserClientDelegate needs an override here too; without one, a call on this
// object would not reach the app's version.
class ConversationDelegate final : public BrowserClientDelegate {
 public:
  // Keeps the bare pointer: app is not checked for null, not owned, and must outlive this object,
  // which calls it in each override.
  explicit ConversationDelegate(BrowserClientDelegate* app) : m_app(app) {}

  // The conversation's reports.
  void OnBrowserClientAckPing(BrowserClient* client, uint32_t ms) override {
    // The conversation only posts its count to the main thread here, so the app may hear of the
    // answer before the count has risen.
    DeviceConversation::Get().OnAckPing(ms);
    m_app->OnBrowserClientAckPing(client, ms);
  }
  void OnBrowserClientPingTimeout(BrowserClient* client, uint32_t ms) override {
    // Unlike the answer, this is counted at once, and the conversation asserts the main thread, so
    // the report has to arrive there.
    DeviceConversation::Get().OnPingTimeout(ms);
    m_app->OnBrowserClientPingTimeout(client, ms);
  }
  void OnBrowserClientNeedShowDownloadPrompt(BrowserClient* client, DownloadID id, const std::string& url,
                                             const std::string& referrer, const std::string& fileName,
                                             const std::string& mimeType, const std::string& disposition,
                                             int64_t length) override {
    // The run's user answers the prompt; the app's download list is told too.
    DeviceConversation::Get().OnDownloadPrompt(client, id, url, fileName, length);
    // By now the conversation has already answered with the cloud-storage response, so the app's
    // handler learns of the download but no longer decides it. Five of the arguments are strings,
    // and a swapped pair would still compile.
    m_app->OnBrowserClientNeedShowDownloadPrompt(client, id, url, referrer, fileName, mimeType, disposition, length);
  }
  void OnBrowserClientReceiveD2CToken(CloudStorageProvider provider, const std::string& token) override {
    // Only the provider goes to the conversation; the token itself is passed to the app alone,
    // which keeps it out of the narration.
    DeviceConversation::Get().OnReceiveD2CToken(provider);
    m_app->OnBrowserClientReceiveD2CToken(provider, token);
  }
  void OnBrowserClientSetDownloadState(BrowserClient* client, DownloadID id, const std::string& text,
                                       DownloadState state, DownloadFailReason reason) override {
    DeviceConversation::Get().OnDownloadState(id, state);
    m_app->OnBrowserClientSetDownloadState(client, id, text, state, reason);
  }
  void OnBrowserClientSetDownloadProgress(BrowserClient* client, DownloadID id, int64_t bytes) override {
    // The conversation sets the bytes against the length it noted at the prompt, so a percentage
    // needs the prompt to have come first.
    DeviceConversation::Get().OnDownloadProgress(id, bytes);
    m_app->OnBrowserClientSetDownloadProgress(client, id, bytes);
  }
  void OnBrowserClientWriteLocalClipboard(BrowserClient* client, BrowserInputEvent::ClipboardDataType type,
                                          const std::string& data) override {
    // data is copied into the closure the conversation posts, so the reference need not stay valid
    // once this returns.
    DeviceConversation::Get().OnLocalClipboard(type, data);
    m_app->OnBrowserClientWriteLocalClipboard(client, type, data);
  }

  // Everything else is the app's.
  BrowserPageDelegateFactory* GetBrowserPageDelegateFactory() override { return m_app->GetBrowserPageDelegateFactory(); }
  // The app's own factory is returned, so calls made on it do not pass through this class.
  BrowserFrameDelegateFactory* GetBrowserFrameDelegateFactory() override {
    return m_app->GetBrowserFrameDelegateFactory();
  }
  BrowserBookmarkDelegate* GetBrowserBookmarkDelegate() override { return m_app->GetBrowserBookmarkDelegate(); }
  BrowserExtensionDelegate* GetBrowserExtensionDelegate() override { return m_app->GetBrowserExtensionDelegate(); }
  void OnBrowserClientDidChangeConnectionState(BrowserClient* client, BrowserClient::ConnectionState state) override {
    m_app->OnBrowserClientDidChangeConnectionState(client, state);
  }
  void OnBrowserClientReportConnectionError(BrowserClient* client, ConnectionError error) override {
    m_app->OnBrowserClientReportConnectionError(client, error);
  }
  void OnBrowserClientReportConnectionProgress(BrowserClient* client, float progress) override {
    m_app->OnBrowserClientReportConnectionProgress(client, progress);
  }
  void OnBrowserClientDidConnect(BrowserClient* client, ConnectResult result) override {
    m_app->OnBrowserClientDidConnect(client, result);
  }
  // Connection reports are not counted by the conversation: a session lost while it runs shows
  // there only as a step that did not happen in time.
  void OnBrowserClientLostConnection(BrowserClient* client) override { m_app->OnBrowserClientLostConnection(client); }
  void OnBrowserClientLostHeartbeat(BrowserClient* client) override { m_app->OnBrowserClientLostHeartbeat(client); }
  void OnBrowserClientRecoverHeartbeat(BrowserClient* client) override {
    m_app->OnBrowserClientRecoverHeartbeat(client);
  }
  void OnBrowserClientSuggestUpgrade(BrowserClient* client, const std::string& version,
                                     const std::string& url) override {
    m_app->OnBrowserClientSuggestUpgrade(client, version, url);
  }
  void OnBrowserClientRequireUpgrade(BrowserClient* client, const std::string& version,
                                     const std::string& url) override {
    m_app->OnBrowserClientRequireUpgrade(client, version, url);
  }
  void OnBrowserClientDidRemovePage(BrowserClient* client, BrowserPage* page) override {
    m_app->OnBrowserClientDidRemovePage(client, page);
  }
  void OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient* client, const std::string& id) override {
    m_app->OnBrowserClientCorvelClientTalvoIdChanged(client, id);
  }
  void OnBrowserClientCorvelTalvoFBInstallReferralSet(BrowserClient* client) override {
    m_app->OnBrowserClientCorvelTalvoFBInstallReferralSet(client);
  }
  void OnBrowserClientCorvelDataChanged(BrowserClient* client) override {
    m_app->OnBrowserClientCorvelDataChanged(client);
  }
  void OnBrowserClientNeedShowAuthPrompt(BrowserClient* client, BrowserFrame* frame, const std::string& host,
                                         const std::string& realm) override {
    m_app->OnBrowserClientNeedShowAuthPrompt(client, frame, host, realm);
  }
  void OnBrowserClientD2CTokenIsCanceled(CloudStorageProvider provider) override {
    m_app->OnBrowserClientD2CTokenIsCanceled(provider);
  }
  void OnBrowserClientD2CTokenIsValid(CloudStorageProvider provider, bool valid) override {
    m_app->OnBrowserClientD2CTokenIsValid(provider, valid);
  }
  void OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                     const std::string& value) override {
    m_app->OnBrowserClientSaveCredential(client, key, value);
  }
  // value is filled by the app through the reference, so the caller's own string must be passed
  // on, not a copy.
  void OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key, std::string& value) override {
    m_app->OnBrowserClientLoadCredential(client, key, value);
  }
  void OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) override {
    m_app->OnBrowserClientDeleteCredential(client, key);
  }
  void OnBrowserClientWarnMemoryLimit(BrowserClient* client, uint32_t value1, uint32_t value2,
                                      uint32_t value3) override {
    m_app->OnBrowserClientWarnMemoryLimit(client, value1, value2, value3);
  }
  void OnBrowserClientSetWallpaper(BrowserClient* client, const std::string& image) override {
    m_app->OnBrowserClientSetWallpaper(client, image);
  }
  std::vector<SmartPointer<BrowserPageInfo>> GetOpenedPages(BrowserClient* client) override {
    return m_app->GetOpenedPages(client);
  }
  // The answer matters here, not just the call: the engine gets exactly the app's settings for
  // this URL, an empty list included.
  std::vector<ProxySocketStream::ProxySetting> OnBrowserClientQueryProxySettings(BrowserClient* client,
                                                                                 const std::string& url) override {
    return m_app->OnBrowserClientQueryProxySettings(client, url);
  }
  void OnBrowserClientNeedProxyAuthentication(
      BrowserClient* client, const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override {
    m_app->OnBrowserClientNeedProxyAuthentication(client, requests);
  }
  void OnBrowserClientPromptInsecureConnection(BrowserClient* client) override {
    m_app->OnBrowserClientPromptInsecureConnection(client);
  }
  void OnBrowserClientDelegateEnableGPS(BrowserClient* client, bool enable) override {
    m_app->OnBrowserClientDelegateEnableGPS(client, enable);
  }
  // result is handed on as it came and is neither read nor kept here, so the outcome the caller
  // sees is what the app puts there. The same holds for the two app calls below.
  void OnBrowserClientInstallApp(BrowserClient* client, const std::string& productId,
                                 SetAppApiResult* result) override {
    m_app->OnBrowserClientInstallApp(client, productId, result);
  }
  void OnBrowserClientUninstallApp(BrowserClient* client, const std::string& productId,
                                   SetAppApiResult* result) override {
    m_app->OnBrowserClientUninstallApp(client, productId, result);
  }
  void OnBrowserClientIsAppInstalled(BrowserClient* client, const std::string& productId,
                                     SetAppApiResult* result) override {
    m_app->OnBrowserClientIsAppInstalled(client, productId, result);
  }
  void OnBrowserClientShowTalvoAccountLoginUI(BrowserClient* client) override {
    m_app->OnBrowserClientShowTalvoAccountLoginUI(client);
  }
  void OnBrowserClientReceiveWebNotification(BrowserClient* client, const std::string& message) override {
    m_app->OnBrowserClientReceiveWebNotification(client, message);
  }
  void OnBrowserClientReceiveWebMessage(BrowserClient* client, const std::string& message,
                                        SetMessageReply* reply) override {
    m_app->OnBrowserClientReceiveWebMessage(client, message, reply);
  }
  void OnBrowserClientTalvoAccountLoginStatusChanged(BrowserClient* client) override {
    m_app->OnBrowserClientTalvoAccountLoginStatusChanged(client);
  }
  void OnBrowserClientReceiveConsoleLog(BrowserClient* client, int level, const std::string& message,
                                        const std::string& source, int line) override {
    m_app->OnBrowserClientReceiveConsoleLog(client, level, message, source, line);
  }
  void OnSignInTalvoSync(BrowserClient* client, bool signedIn) override { m_app->OnSignInTalvoSync(client, signedIn); }
  void OnTalvoSyncChromeExtensionActivated(BrowserClient* client, bool activated) override {
    m_app->OnTalvoSyncChromeExtensionActivated(client, activated);
  }
  void OnTalvoSyncDataUpdate(BrowserClient* client, SyncType type, bool changed, int64_t version) override {
    m_app->OnTalvoSyncDataUpdate(client, type, changed, version);
  }
  // cookies is a mutable reference: what the app removes or changes before the upload takes effect
  // in the caller's object.
  void OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) override {
    m_app->OnBrowserClientBeforeUploadCookies(client, cookies);
  }

 private:
  // Fixed at construction, so calls arriving on different threads read the pointer without a lock.
  BrowserClientDelegate* const m_app;
};

}  // namespace

// Each call makes a new wrapper that nothing here deletes. Wrapping a wrapper would tell the
// conversation twice: one ping answer would raise its count by 2, and one download prompt would be
// answered twice.
BrowserClientDelegate* ConversationDelegateFor(BrowserClientDelegate* app) {
  return new ConversationDelegate(app);
}

}  // namespace talvo_demo
