#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/FastEventChannel.h"
#include "app/RepCookieStore.h"
#include "app/RepDevice.h"
#include "app/RepPasswordStore.h"
#include "base/memory/SmartPointer.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/browser/BrowserAuthTokens.h"
#include "client/browser/BrowserCookieKeeper.h"
#include "client/browser/BrowserDeviceEvents.h"
#include "client/browser/BrowserDeviceSender.h"
#include "client/browser/BrowserPageImpl.h"
#include "client/browser/BrowserPasswordKeeper.h"
#include "client/browser/BrowserProxyServerImpl.h"
#include "client/browser/BrowserSyncGlue.h"
#include "client/browser/BrowserWebMessages.h"
#include "client/session/CorvelClient.h"
#include "client/session/SessionManager.h"
#include "client/browser/TalvoAccount.h"
#include "client/public/BrowserClient.h"
#include "client/public/BrowserClientDelegate.h"
#include "protocol/RepContext.h"
#include "protocol/RepContextClientFactory.h"
#include "protocol/RepSessionClient.h"

namespace quorvex {

// The process-wide services a browser client drives; null means each one's
// Instance.
struct BrowserClientDependencies {
  SessionManager* sessionManager = nullptr;
  CorvelClient* corvelClient = nullptr;
  TalvoAccount* account = nullptr;
  // The limits of the device-side fetcher each new session starts.
  BrowserProxyServerSettings fetcher;
};

// The one implementation of BrowserClient: it starts the session manager,
// turns each session it reports into a ready browser (rendering context,
// caches, the device object with its settings, the cookie and saved-login
// stores, tokens, the pages of the last session), routes the objects the
// server makes (pages, frames, the input side channel, DOM storage), hands
// out page ids and passes the application's background and foreground on.
//
// Threads: the BrowserClient operations, the session-manager, configuration
// and account reports and the page bookkeeping run on the main thread
// (checked). OnObjectCreated and the RepDeviceCallback operations come on
// the session's socket thread: a view or frame is built on the main thread
// while that thread holds its events back; the input side channel is kept
// under m_lock. The device's events, the web messages and the bookmark sync
// are served by parts of their own, each keeping its own thread rules; the
// session's device reaches them through m_deviceLink. Delegate calls are
// made with no lock held.
// Ownership: reference counted; the client holds itself from construction,
// so the one an embedder makes lives for the rest of the process. Shutdown
// (tests, the end of a run) unregisters it from the process-wide services
// and lets that reference go; the last reference goes on the main thread,
// where its parts die (checked by them).
class BrowserClientImpl final : public BrowserClient,
                                public RepContextCallback,
                                public RepDeviceCallback,
                                public SessionManagerDelegate,
                                public CorvelClientDelegate,
                                public TalvoAccountDelegate {
 public:
  using Dependencies = BrowserClientDependencies;

  // The hosts bundled with the font engine, sent with the device object.
  static const std::vector<std::string>& BuiltInFonts();
  // Page ids handed out by the client: the first free one from here up to
  // kLastPageId, else kOverflowPageId.
  static constexpr int kFirstPageId = 101;
  static constexpr int kLastPageId = 1000;
  static constexpr int kOverflowPageId = 1001;
  // The server clears remembered for the next session's device.
  enum ServerClear : uint32_t { kServerClearCookies = 1, kServerClearResourceCache = 2 };
  // Tests: the remembered server clears (ServerClear bits), forgotten.
  static uint32_t TakeRememberedServerClearsForTesting();

  static SmartPointer<BrowserClientImpl> Create(const BrowserClientConfig& config, BrowserClientDelegate* delegate,
                                                Dependencies dependencies = {});

  // Unregisters from the session manager, the configuration client, the
  // account and the context factory, closes the pages, stops the fetcher and
  // the sync and lets the self reference go. Nothing is reported
  // afterwards.
  void Shutdown();

  // A free page id (see kFirstPageId); the first call skips the ids of the
  // pages the delegate keeps open.
  int GetAvailablePageID();
  // A page is closing: it leaves the list, the delegate hears of it, and
  // its id becomes free.
  void OnBrowserPageWillClose(BrowserPageImpl* page);

  // What the current session set up (null before the first session).
  SmartPointer<RepDevice> GetDevice() const;
  SmartPointer<RepSessionClient> GetSession() const;
  SmartPointer<RepCookieStore> GetCookieStore() const;
  SmartPointer<RepPasswordStore> GetPasswordStore() const;
  // The session's input side channel, once the server announced it (any
  // thread).
  SmartPointer<FastEventChannelClient> GetFastEventChannel() const;
  BrowserCookieKeeper& GetCookieKeeper() { return *m_cookieKeeper; }
  BrowserPasswordKeeper& GetPasswordKeeper() { return *m_passwordKeeper; }
  // The parts that serve the device and the sync (null without a delegate).
  BrowserDeviceEvents* GetDeviceEvents() const { return m_deviceEvents.get(); }
  BrowserSyncGlue* GetSyncGlue() const { return m_syncGlue.get(); }
  int GetBackgroundCount() const;
  // Tests: pages use this context from now on, and the connection state
  // reads as given.
  void SetRepContextForTesting(SmartPointer<RepContext> context, ConnectionState state);
  // The provider's stored sign-in token, empty when none.
  std::string GetProviderToken(AuthProvider provider) const { return m_authTokens.GetProviderToken(provider); }

  // BrowserClient.
  void Start() override;
  void Reconnect() override;
  ConnectionState GetConnectionState() override;
  void Suspend() override;
  void Resume() override;
  SmartPointer<BrowserPage> NewPage(const std::string& url, const RxIntSize& size, BrowserPage::BrowserMode mode,
                                    void* creator, int pageId, bool incognito,
                                    const RepView::DialogInfo* dialogInfo) override;
  std::vector<SmartPointer<BrowserPage>> GetPages() override;
  const BrowserClientConfig& GetConfig() override;
  void SetConfig(const BrowserClientConfig& config) override;
  BrowserClientDelegate* GetDelegate() override { return m_delegate; }
  RepContext* GetRepContext() override;
  void ClearCookies() override;
  void ClearPasswords() override;
  void ClearAuthToken() override;
  void ClearImageCache() override;
  void FreeImageResourceMemory() override;
  HostAddr GetVideoProxyServerAddr() override;
  bool QueryCorvelData(const std::string& key, std::string& value) override;
  void QueryCorvelData(const std::string& key, std::vector<std::string>& values) override;
  void RespondAuthResult(const std::string& userName, const std::string& password, bool remember,
                         const std::string& host, const std::string& realm) override;
  void ProceedInsecureConnection(bool proceed) override;
  // Also the device's report that a page copied data (socket thread).
  void OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) override;
  void WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) override;
  void Ping(int timeoutMs) override;
  void RestartDownload(DownloadID id, const std::string& url, const std::string& referrer) override;
  void RespondDownloadPrompt(DownloadID id, DownloadResponse response, CloudStorageProvider provider) override;
  void RequestD2CToken(CloudStorageProvider provider) override;
  void ClearDownloadToCloudToken() override;
  void WriteServerLog(const std::string& type, const std::string& message) override;
  void SetLandscapeMode(bool landscape) override;
  void SignOutTalvoSync() override;
  bool IsSignedInTalvoSync() override;
  bool IsTalvoSyncError() override;
  void RestartTalvoSyncIfNeed() override;
  std::string GetChromeBookmarks() override;
  void OnApplicationEnterBackground() override;
  void OnApplicationEnterForeground() override;

  // RepContextCallback (socket thread).
  void OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) override;
  void OnContextDisconnected(RepContext*, int) override {}
  void OnContextSuspended(RepContext*, bool) override {}
  void OnContextUpdateRoundTripDelay(RepContext*, int) override {}

  // SessionManagerDelegate (main thread).
  RepContextCallback* OnSessionManagerGetRepContextCallback() override { return this; }
  void OnSessionManagerSuggestionClientUpgrade(const std::string& version, const std::string& url) override;
  void OnSessionManagerRequireClientUpgrade(const std::string& version, const std::string& url) override;
  void OnSessionManagerConnectError(SessionManager::Error error) override;
  void OnSessionManagerConnectProgress(float progress) override;
  void OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient> session, SessionManager::Result result) override;
  void OnSessionManagerConnectionWillBeLost() override;
  void OnSessionManagerConnectionLost() override;
  void OnSessionManagerHeartbeatLost() override;
  void OnSessionManagerHeartbeatRecovered() override;
  std::vector<ProxySocketStream::ProxySetting> OnSessionManagerQueryProxySettings(const std::string& url) override;
  void OnSessionManagerNeedProxyAuthentication(
      const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) override;
  void OnSessionManagerPromptInsecureConnection() override;

  // CorvelClientDelegate and TalvoAccountDelegate (main thread).
  void OnCorvelClientTalvoIdChanged(CorvelClient* client, const std::string& talvoId) override;
  void OnCorvelClientResultChanged(CorvelClient* client) override;
  void OnTalvoAccountLoginStatusChanged(bool loggedIn, const std::string& email) override;

  // RepDeviceCallback (socket thread).
  void OnReceiveAuthToken(AuthProvider provider, const std::string& token) override;
  void OnShowAuthPrompt(int frameObjectId, const std::string& host, const std::string& realm) override;
  void OnReadBookmark() override;
  void OnReadExtensionList() override;
  void OnWriteBookmark(const std::string& xml) override;
  void OnAckPing() override;
  void OnNotifyWebMessage(const std::string& text) override;
  void OnSendWebMessage(const std::string& text) override;
  void OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                          DownloadFailReason reason) override;
  void OnSetDownloadProgress(const DownloadID& id, long long bytes) override;
  void OnConfirmDownload(DownloadID id, const std::string& url, const std::string& referrer,
                         const std::string& fileName, const std::string& mimeType, const std::string& disposition,
                         long long contentLength) override;
  void OnCancelD2CTokenRequest(CloudStorageProvider provider) override;
  void OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token) override;
  void OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid) override;
  void OnWarnMemoryLimit(unsigned int value1, unsigned int value2, unsigned int value3) override;
  void OnEnableGPS(bool on) override;
  void OnReceiveConsoleLog(int level, const std::string& message, const std::string& source, int line) override;
  void OnRespondOAuth2Code(AuthProvider provider, const std::string& code) override;

  // The connection state goes: started, connected, and connecting again
  // after a loss; never back to not started.
  static const char* ConnectionStateName(ConnectionState state);
  static bool IsLegalTransition(ConnectionState from, ConnectionState to);

 private:
  BrowserClientImpl(const BrowserClientConfig& config, BrowserClientDelegate* delegate, Dependencies dependencies);
  ~BrowserClientImpl() override;

  // The device events, the sync glue and the web messages (constructor).
  void CreateDeviceParts();
  // The parts the device's reports go to; null after Shutdown (any thread).
  BrowserDeviceEvents* DeviceEvents() const;
  BrowserWebMessages* WebMessages() const;
  // Steps of a new session (OnSessionManagerConnectSuccess).
  void SetUpNewSession(SessionManager::Result result);
  // Whether the session's device object can carry a package now.
  bool DeviceConnected() const;
  // Sends the server clears remembered while no device could carry them.
  void SendRememberedServerClears();
  void SendClientInfo();
  // The device settings both SetConfig and a new session send.
  void ApplyImageCompression();
  // SetState is the one writer of the connection state and checks the step
  // (a debug build aborts on an illegal one); ChangeState also tells the
  // delegate.
  void SetState(ConnectionState state);
  void ChangeState(ConnectionState state);
  void CreateRepView(SmartPointer<RepObject> object, SmartPointer<SocketThread> thread);
  void CreateRepFrame(SmartPointer<RepObject> object, SmartPointer<SocketThread> thread);
  std::vector<SmartPointer<BrowserPageImpl>> PagesCopy() const;

  BrowserClientDelegate* const m_delegate;
  BrowserBookmarkDelegate* const m_bookmarkDelegate;
  BrowserExtensionDelegate* const m_extensionDelegate;
  SessionManager* const m_sessionManager;
  CorvelClient* const m_corvelClient;
  TalvoAccount* const m_account;
  RepContextClientFactory m_contextFactory;

  // Main thread.
  BrowserClientConfig m_config;
  ConnectionState m_state = ConnectionNotStarted;
  int m_nextState = -1;
  int m_backgroundCount = 0;
  bool m_shutDown = false;
  SmartPointer<RepSessionClient> m_session;
  SmartPointer<RepContext> m_repContext;
  SmartPointer<RepDevice> m_device;
  SmartPointer<RepCookieStore> m_cookieStore;
  SmartPointer<RepPasswordStore> m_passwordStore;
  std::unique_ptr<BrowserCookieKeeper> m_cookieKeeper;
  std::unique_ptr<BrowserPasswordKeeper> m_passwordKeeper;
  BrowserAuthTokens m_authTokens;
  std::vector<SmartPointer<BrowserPageImpl>> m_pages;
  std::set<int> m_pageIds;

  // The session's input side channel, set on the socket thread.
  mutable Lock m_lock;
  SmartPointer<FastEventChannelClient> m_fastEventChannel GUARDED_BY(m_lock);

  // The current session's device, shared with the parts below (any
  // thread). Declared before them, so that it outlives them.
  BrowserDeviceLink m_deviceLink;
  // Made with the client when it has a delegate; destroyed with it.
  std::unique_ptr<BrowserDeviceEvents> m_deviceEvents;
  std::unique_ptr<BrowserSyncGlue> m_syncGlue;
  std::unique_ptr<BrowserWebMessages> m_webMessages;
  const BrowserProxyServerSettings m_fetcherSettings;
  // Cleared by Shutdown: what the device reports is dropped from then on
  // (read on the socket thread).
  std::atomic<bool> m_forwarding{true};

  // Held from construction until Shutdown.
  SmartPointer<BrowserClientImpl> m_self;
};

}  // namespace quorvex
