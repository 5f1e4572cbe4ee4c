/*
 * Turns the browser client's callbacks into calls on the application's delegate, converting values
 * on the way. Most callbacks lock the weak delegate, make one direct call and return, so a result
 * or an output parameter is ready when the engine gets control back. Application queries, web
 * messages and console logs instead copy their arguments into a closure, post it and lock the
 * delegate only when it runs. Application queries and web messages then answer through the
 * engine's result object, if it gave one. The free functions at the top translate download ids,
 * states and failure reasons for the download callbacks.
 */
#include "clientlib/ZRBrowserClientBridge.h"

#include <utility>

#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/RunLoop.h"
#include "clientlib/ZRBridgeConversions.h"
#include "platform/foundation/String.h"

namespace quorvex {

// Builds a new record on each call, so two events for one download carry different objects with
// equal contents. Match downloads by the fields, not by the pointer.
std::shared_ptr<talvo::ZRDownloadID> createZRDownloadID(const DownloadID& id) {
  auto record = std::make_shared<talvo::ZRDownloadID>();
  // The request id is narrowed to 32 bits here; the hex text below carries the id as a string
  // beside it.
  record->requestId = static_cast<int32_t>(id.requestId);
  record->uuid = id.ToHexString();
  return record;
}

// Switches on the engine's raw number, so renumbering DownloadState would change the mapping
// without a compile error. 4 has no case of its own and becomes Unknown, like any number outside
// the list.
int32_t ZRDownloadStateOf(DownloadState state) {
  switch (static_cast<int32_t>(state)) {
    case 1: return talvo::ZRDownloadStateInProgress;
    case 2: return talvo::ZRDownloadStateInProgressToCloudStorage;
    case 3: return talvo::ZRDownloadStateFailed;
    case 5: return talvo::ZRDownloadStateFinished;
    default: return talvo::ZRDownloadStateUnknown;
  }
}

// The app's numbering leaves a gap at 6. Engine reasons 0 to 5 keep their value, while 6, 7 and 8
// become 7, 8 and 9. Anything else, such as 9 or a negative number, gives -1, so 6 is never
// returned.
int32_t ZRDownloadFailReasonOf(DownloadFailReason reason) {
  const int32_t value = static_cast<int32_t>(reason);
  if (value >= 0 && value <= 5) return value;
  if (value >= 6 && value <= 8) return value + 1;
  return -1;
}

// The local shared pointer is released on return, so the raw pointer handed out does not keep the
// delegate alive. Whoever owns the factory must keep it valid while the engine uses it. The three
// getters below work the same way.
BrowserPageDelegateFactory* ZRBrowserClientBridge::GetBrowserPageDelegateFactory() {
  auto delegate = Delegate();
  return delegate ? delegate->PageDelegateFactory() : nullptr;
}

BrowserFrameDelegateFactory* ZRBrowserClientBridge::GetBrowserFrameDelegateFactory() {
  auto delegate = Delegate();
  return delegate ? delegate->FrameDelegateFactory() : nullptr;
}

BrowserBookmarkDelegate* ZRBrowserClientBridge::GetBrowserBookmarkDelegate() {
  auto delegate = Delegate();
  return delegate ? delegate->BookmarkDelegate() : nullptr;
}

BrowserExtensionDelegate* ZRBrowserClientBridge::GetBrowserExtensionDelegate() {
  auto delegate = Delegate();
  return delegate ? delegate->ExtensionDelegate() : nullptr;
}

// Here and in the other callbacks that cast an enumeration, the delegate gets the engine's own
// number with no table in between. Renumbering such an enumeration therefore changes what the
// application sees. Only download states and failure reasons are translated.
void ZRBrowserClientBridge::OnBrowserClientDidChangeConnectionState(BrowserClient* client,
                                                                    BrowserClient::ConnectionState state) {
  // Locking gives a strong reference for the length of the call, so the delegate can't be
  // destroyed while it handles the message, even if its owner lets go of it meanwhile.
  if (auto delegate = Delegate()) delegate->OnDidChangeConnectionState(client, static_cast<int32_t>(state));
}

void ZRBrowserClientBridge::OnBrowserClientReportConnectionError(BrowserClient* client, ConnectionError error) {
  if (auto delegate = Delegate()) delegate->OnReportConnectionError(client, static_cast<int32_t>(error));
}

void ZRBrowserClientBridge::OnBrowserClientReportConnectionProgress(BrowserClient* client, float progress) {
  if (auto delegate = Delegate()) delegate->OnReportConnectionProgress(client, progress);
}

void ZRBrowserClientBridge::OnBrowserClientDidConnect(BrowserClient* client, ConnectResult result) {
  if (auto delegate = Delegate()) delegate->OnDidConnect(client, static_cast<int32_t>(result));
}

void ZRBrowserClientBridge::OnBrowserClientLostConnection(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnLostConnection(client);
}

void ZRBrowserClientBridge::OnBrowserClientLostHeartbeat(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnLostHeartbeat(client);
}

void ZRBrowserClientBridge::OnBrowserClientRecoverHeartbeat(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnRecoverHeartbeat(client);
}

void ZRBrowserClientBridge::OnBrowserClientSuggestUpgrade(BrowserClient* client, const std::string& version,
                                                          const std::string& url) {
  if (auto delegate = Delegate()) delegate->OnSuggestUpgrade(client, version, url);
}

void ZRBrowserClientBridge::OnBrowserClientRequireUpgrade(BrowserClient* client, const std::string& version,
                                                          const std::string& url) {
  if (auto delegate = Delegate()) delegate->OnRequireUpgrade(client, version, url);
}

void ZRBrowserClientBridge::OnBrowserClientDidRemovePage(BrowserClient* client, BrowserPage* page) {
  if (auto delegate = Delegate()) delegate->OnDidRemovePage(client, page);
}

void ZRBrowserClientBridge::OnBrowserClientCorvelClientTalvoIdChanged(BrowserClient* client, const std::string& id) {
  if (auto delegate = Delegate()) delegate->OnCorvelClientTalvoIdChanged(client, id);
}

void ZRBrowserClientBridge::OnBrowserClientCorvelDataChanged(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnCorvelDataChanged(client);
}

// The delegate takes the frame last, after host and realm, so the arguments are reordered here.
void ZRBrowserClientBridge::OnBrowserClientNeedShowAuthPrompt(BrowserClient* client, BrowserFrame* frame,
                                                              const std::string& host, const std::string& realm) {
  if (auto delegate = Delegate()) delegate->OnNeedAuth(client, host, realm, frame);
}

// The data goes through without string conversion, so bytes that are not UTF-8 reach the delegate
// unchanged.
void ZRBrowserClientBridge::OnBrowserClientWriteLocalClipboard(BrowserClient* client,
                                                               BrowserInputEvent::ClipboardDataType type,
                                                               const std::string& data) {
  if (auto delegate = Delegate()) delegate->OnWriteLocalClipboard(client, static_cast<int32_t>(type), data);
}

// The engine's text is dropped; the delegate learns the outcome from the translated state and
// reason alone. Both are translated on every event, so a download still in progress also carries a
// reason number.
void ZRBrowserClientBridge::OnBrowserClientSetDownloadState(BrowserClient* client, DownloadID id,
                                                            const std::string& /*text*/, DownloadState state,
                                                            DownloadFailReason reason) {
  auto record = createZRDownloadID(id);
  if (auto delegate = Delegate()) {
    delegate->OnSetDownloadState(client, ZRDownloadStateOf(state), std::move(record), ZRDownloadFailReasonOf(reason));
  }
}

void ZRBrowserClientBridge::OnBrowserClientSetDownloadProgress(BrowserClient* client, DownloadID id, int64_t bytes) {
  auto record = createZRDownloadID(id);
  if (auto delegate = Delegate()) delegate->OnSetDownloadProgress(client, bytes, std::move(record));
}

// Gathers the loose arguments into one shared request that the delegate may keep after this call
// returns. The strings are converted copies, so nothing in the request refers back to the engine's
// arguments.
void ZRBrowserClientBridge::OnBrowserClientNeedShowDownloadPrompt(BrowserClient* client, DownloadID id,
                                                                  const std::string& url, const std::string& referrer,
                                                                  const std::string& fileName,
                                                                  const std::string& mimeType,
                                                                  const std::string& cookie, int64_t contentLength) {
  auto request = std::make_shared<talvo::ZRDownloadRequest>();
  request->downloadId = createZRDownloadID(id);
  request->url = ZRPlatformString(url);
  request->referrer = ZRPlatformString(referrer);
  request->filename = ZRPlatformString(fileName);
  request->mimetype = ZRPlatformString(mimeType);
  request->cookie = ZRPlatformString(cookie);
  request->contentLength = static_cast<uint64_t>(contentLength);
  if (auto delegate = Delegate()) delegate->OnDownloadWithRequest(client, std::move(request));
}

void ZRBrowserClientBridge::OnBrowserClientD2CTokenIsCanceled(CloudStorageProvider provider) {
  if (auto delegate = Delegate()) delegate->OnD2CTokenIsCanceled(static_cast<int32_t>(provider));
}

// The engine passes key then value, the delegate takes the credential first and the key last. Both
// are strings, so a mix-up would still compile; keep the order in step with the delegate's
// declaration.
void ZRBrowserClientBridge::OnBrowserClientSaveCredential(BrowserClient* client, const std::string& key,
                                                          const std::string& value) {
  if (auto delegate = Delegate()) delegate->OnSaveCredential(client, value, key);
}

// The delegate writes straight into the engine's string, so it has to finish before returning.
// Without a delegate the string keeps whatever the caller had put in it.
void ZRBrowserClientBridge::OnBrowserClientLoadCredential(BrowserClient* client, const std::string& key,
                                                          std::string& value) {
  if (auto delegate = Delegate()) delegate->OnLoadCredential(client, value, key);
}

void ZRBrowserClientBridge::OnBrowserClientDeleteCredential(BrowserClient* client, const std::string& key) {
  if (auto delegate = Delegate()) delegate->OnDeleteCredential(client, key);
}

// Reports use as a fraction of the limit, not as a percentage: 768 used of 1024 gives 0.75.
// Nothing caps it, so use above the limit gives more than 1. The middle number is ignored.
void ZRBrowserClientBridge::OnBrowserClientWarnMemoryLimit(BrowserClient* client, uint32_t used, uint32_t /*second*/,
                                                           uint32_t limit) {
  // A limit of 0 gives infinity or NaN, passed on as it is.
  const float ratio = static_cast<float>(used) / static_cast<float>(limit);
  if (auto delegate = Delegate()) delegate->OnWarnMemoryUsage(client, ratio);
}

void ZRBrowserClientBridge::OnBrowserClientSetWallpaper(BrowserClient* client, const std::string& image) {
  if (auto delegate = Delegate()) delegate->OnWallpaper(client, image);
}

// Asks the delegate on the calling thread and copies each of its records into an engine object, so
// later changes to the application's records do not reach the engine.
std::vector<SmartPointer<BrowserPageInfo>> ZRBrowserClientBridge::GetOpenedPages(BrowserClient* client) {
  std::vector<SmartPointer<BrowserPageInfo>> pages;
  auto delegate = Delegate();
  if (!delegate) return pages;
  for (const auto& info : delegate->OnGetOpenedPages(client)) {
    // Null entries are skipped, so the result can be shorter than the delegate's list and
    // positions in the two need not match.
    if (!info) continue;
    SmartPointer<BrowserPageInfo> page(new BrowserPageInfo);
    page->pageId = info->pageId;
    page->title = info->title;
    page->url = info->url;
    page->referrer = info->referrer;
    pages.push_back(page);
  }
  return pages;
}

// The delegate fills the list through a reference before this returns, because the engine takes
// the answer from the return value. An empty list is what the engine gets if the delegate adds
// nothing.
std::vector<ProxySocketStream::ProxySetting> ZRBrowserClientBridge::OnBrowserClientQueryProxySettings(
    BrowserClient* client, const std::string& url) {
  std::vector<ProxySocketStream::ProxySetting> settings;
  if (auto delegate = Delegate()) delegate->OnGetProxySettings(client, settings, url);
  return settings;
}

void ZRBrowserClientBridge::OnBrowserClientNeedProxyAuthentication(
    BrowserClient* client, const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) {
  if (auto delegate = Delegate()) delegate->OnNeedProxyAuthentication(client, requests);
}

void ZRBrowserClientBridge::OnBrowserClientPromptInsecureConnection(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnPromptInsecureConnection(client);
}

void ZRBrowserClientBridge::OnBrowserClientDelegateEnableGPS(BrowserClient* client, bool enable) {
  if (auto delegate = Delegate()) delegate->OnEnableGPS(client, enable);
}

// Shared path of the three application queries. The caller returns at once and the answer arrives
// later through result, on the queue's thread. Both client and result are captured as plain
// pointers, so they must stay valid until the closure has run.
void ZRBrowserClientBridge::PostAppQuery(AppQuery query, BrowserClient* client, const std::string& appId,
                                         SetAppApiResult* result) {
  // The id is converted and copied into the closure now, since the caller's string may be gone
  // when the closure runs. Capturing the weak pointer instead of this lets the closure run even
  // after the bridge is destroyed.
  platform::GlobalQueue::Get().Post(
      [weak = m_delegate, query, client, appId = ZRPlatformString(appId), result] {
        // Starts as false so that a delegate that has gone away by now reads as a failed or
        // negative answer.
        bool answer = false;
        if (auto delegate = weak.lock()) {
          switch (query) {
            case AppQuery::kInstall: answer = delegate->OnInstallApp(client, appId); break;
            case AppQuery::kUninstall: answer = delegate->OnUninstallApp(client, appId); break;
            case AppQuery::kIsInstalled: answer = delegate->OnIsAppInstalled(client, appId); break;
          }
        }
        // Stands outside the delegate check so that the engine gets an answer even when there is
        // no delegate; otherwise a waiting caller would hear nothing. A null result means that
        // nobody wants the answer, but the query itself still runs.
        if (result) result->SetResult(answer);
      });
}

void ZRBrowserClientBridge::OnBrowserClientInstallApp(BrowserClient* client, const std::string& appId,
                                                      SetAppApiResult* result) {
  PostAppQuery(AppQuery::kInstall, client, appId, result);
}

void ZRBrowserClientBridge::OnBrowserClientUninstallApp(BrowserClient* client, const std::string& appId,
                                                        SetAppApiResult* result) {
  PostAppQuery(AppQuery::kUninstall, client, appId, result);
}

void ZRBrowserClientBridge::OnBrowserClientIsAppInstalled(BrowserClient* client, const std::string& appId,
                                                          SetAppApiResult* result) {
  PostAppQuery(AppQuery::kIsInstalled, client, appId, result);
}

// Delivered directly on the calling thread with converted text, unlike the web message below,
// which is posted and can be answered.
void ZRBrowserClientBridge::OnBrowserClientReceiveWebNotification(BrowserClient* client, const std::string& message) {
  if (auto delegate = Delegate()) delegate->OnReceiveWebNotification(client, ZRPlatformString(message));
}

// The reply comes after this function has returned, so the client and reply pointers must stay
// valid until the main loop has run the closure. The text is a converted copy owned by the
// closure.
void ZRBrowserClientBridge::OnBrowserClientReceiveWebMessage(BrowserClient* client, const std::string& message,
                                                             SetMessageReply* reply) {
  platform::RunLoop::Main().Post([weak = m_delegate, client, text = ZRPlatformString(message), reply] {
    std::optional<std::string> answer;
    if (auto delegate = weak.lock()) answer = delegate->OnReceiveWebMessage(client, text);
    // A missing answer is sent as an empty string, so the engine can't tell it from a delegate
    // that answered with empty text. Replying even without a delegate keeps the engine from
    // waiting on a message nobody handled.
    if (reply) reply->SetReply(answer.value_or(std::string()));
  });
}

void ZRBrowserClientBridge::OnBrowserClientTalvoAccountLoginStatusChanged(BrowserClient* client) {
  if (auto delegate = Delegate()) delegate->OnTalvoAccountLoginStatusChanged(client);
}

// Both strings are copied into the closure because the engine's references need not last until the
// main loop gets to it. If the delegate has gone by then, the line is dropped.
void ZRBrowserClientBridge::OnBrowserClientReceiveConsoleLog(BrowserClient* client, int level,
                                                             const std::string& message, const std::string& source,
                                                             int line) {
  platform::RunLoop::Main().Post(
      [weak = m_delegate, client, level, text = ZRPlatformString(message), from = ZRPlatformString(source), line] {
        if (auto delegate = weak.lock()) delegate->OnReceiveConsoleLog(client, level, text, from, line);
      });
}

void ZRBrowserClientBridge::OnSignInTalvoSync(BrowserClient* client, bool signedIn) {
  if (auto delegate = Delegate()) delegate->OnSignInTalvoSync(client, signedIn);
}

void ZRBrowserClientBridge::OnTalvoSyncChromeExtensionActivated(BrowserClient* client, bool activated) {
  if (auto delegate = Delegate()) delegate->OnTalvoSyncChromeExtensionActivated(client, activated);
}

void ZRBrowserClientBridge::OnTalvoSyncDataUpdate(BrowserClient* client, SyncType type, bool changed,
                                                  int64_t version) {
  if (auto delegate = Delegate()) delegate->OnTalvoSyncDataUpdate(client, static_cast<int32_t>(type), changed, version);
}

// The cookies are passed by mutable reference, so the delegate's edits are in the engine's own
// collection when this returns. A delegate that does not override the method leaves them as they
// are.
void ZRBrowserClientBridge::OnBrowserClientBeforeUploadCookies(BrowserClient* client, Cookies& cookies) {
  if (auto delegate = Delegate()) delegate->OnBeforeUploadCookies(client, cookies);
}

}  // namespace quorvex
