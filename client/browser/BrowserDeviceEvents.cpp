/*
 * Carries the client's requests out to the rendering server and brings the server's reports back
 * to the delegates. Requests fetch the current sender from m_device at the moment of use and are
 * dropped when there is none. Reports that need the main thread post themselves again with the
 * same arguments and do their work on the second pass. Cloud downloads tie both directions
 * together: an answer waits in m_pendingCloudDownloads until a token, a validity notice or a
 * cancellation settles its provider, and then the whole batch is answered. Pings and the fetcher
 * relay keep their own locks because the socket thread touches them directly.
 */
#include "client/browser/BrowserDeviceEvents.h"

#include <utility>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserCredentialKeys.h"
#include "client/browser/BrowserProxyRelay.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/Clock.h"

namespace quorvex {

namespace {

// LoadD2CToken and ClearDownloadToCloudToken pass D2CTokenKey's result on without checking it for
// empty, so a provider added here also needs a case there.
constexpr CloudStorageProvider kTokenProviders[] = {kCloudStorageDropbox, kCloudStorageGoogleDrive};

}  // namespace

// The device link is kept by reference, so a sender set at a later connect is picked up by the
// next Get(). m_pingTimeout is built on m_pingLock, which therefore has to stay declared before it
// in the class.
BrowserDeviceEvents::BrowserDeviceEvents(BrowserClientDelegate* delegate, BrowserClient* client,
                                         BrowserBookmarkDelegate* bookmarkDelegate,
                                         BrowserExtensionDelegate* extensionDelegate,
                                         const BrowserDeviceLink& device, FrameLookup frameLookup,
                                         Callback<int()> random)
    : m_delegate(delegate),
      m_client(client),
      m_bookmarkDelegate(bookmarkDelegate),
      m_extensionDelegate(extensionDelegate),
      m_device(device),
      m_frameLookup(std::move(frameLookup)),
      m_pretender(new DownloadProgressPretender(this, std::move(random))),
      m_pingTimeout(m_pingLock) {}

BrowserDeviceEvents::~BrowserDeviceEvents() {
  QV_ASSERT_MAIN_THREAD();
  // Comes first so that tasks already posted with BindWeak no longer reach an object that is being
  // torn down.
  InvalidateWeakBindings();
  {
    ScopeLocker locker(m_pingLock);
    m_pingTimeout.Cancel();
  }
  // The pretender is reference counted and holds a plain pointer to this object as its delegate,
  // so the pointer is cleared in case another reference keeps it alive longer.
  m_pretender->ClearDelegate();
  // Declared outside the locked block: if this is the last reference, the relay is destroyed after
  // m_relayLock has been released.
  std::shared_ptr<BrowserProxyRelay> relay;
  {
    ScopeLocker locker(m_relayLock);
    relay.swap(m_relay);
  }
}

std::string BrowserDeviceEvents::D2CTokenKey(CloudStorageProvider provider) {
  switch (provider) {
    case kCloudStorageDropbox:
      return credential_keys::kDownloadDropbox;
    case kCloudStorageGoogleDrive:
      return credential_keys::kDownloadGoogleDrive;
    // An empty key means the provider has no stored credential; OnReceiveD2CToken then skips
    // saving but still marks the token valid.
    default:
      return std::string();
  }
}

bool BrowserDeviceEvents::OnMainThread() {
  TaskRunner* main = TaskRunner::GetMainTaskRunner();
  // With no main task runner the answer is false, so callers take the posting path instead of
  // running in place.
  return main && main->IsCurrentThread();
}

void BrowserDeviceEvents::PostToMain(Closure closure) {
  TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(closure));
}

// ---- Ping ----

void BrowserDeviceEvents::Ping(uint32_t timeoutMs) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  if (!device) return;
  {
    ScopeLocker locker(m_pingLock);
    // A ping still waiting for its answer keeps its start time and time-out; the new call sends
    // nothing.
    if (m_pingTimeout.IsPending()) return;
    m_pingStartMs = platform::Clock::NowMillis();
    // The time-out is armed before the ping leaves, so an answer arriving at once on the socket
    // thread finds something to cancel and a start time to measure from.
    TaskRunner::PostDelayedClosureInMainThread(
        FROM_HERE, m_pingTimeout.Wrap(BindWeak(this, &BrowserDeviceEvents::OnPingTimeout)), timeoutMs);
  }
  device->Ping();
}

// The caller holds m_pingLock, since the start time is written under it. A ping started at 1000
// and read at 1250 gives 250.
uint32_t BrowserDeviceEvents::ElapsedSincePingLocked() const {
  return static_cast<uint32_t>(platform::Clock::NowMillis() - m_pingStartMs);
}

// Runs under m_pingLock: the delegate hears of it in a task of its own.
void BrowserDeviceEvents::OnPingTimeout() {
  uint32_t elapsed;
  {
    ScopeLocker locker(m_pingLock);
    elapsed = ElapsedSincePingLocked();
  }
  // The elapsed time is taken before posting, so time spent waiting in the main thread's queue is
  // not counted in it.
  PostToMain(BindWeak(this, &BrowserDeviceEvents::ReportPingTimeout, elapsed));
}

void BrowserDeviceEvents::ReportPingTimeout(uint32_t elapsedMs) {
  QV_ASSERT_MAIN_THREAD();
  m_delegate->OnBrowserClientPingTimeout(m_client, elapsedMs);
}

// Cancelling and measuring share one lock scope, so no new Ping can replace the start time between
// them. The delegate is called after the lock is released, on the thread the answer came in on.
void BrowserDeviceEvents::OnAckPing() {
  uint32_t elapsed;
  {
    ScopeLocker locker(m_pingLock);
    m_pingTimeout.Cancel();
    elapsed = ElapsedSincePingLocked();
  }
  m_delegate->OnBrowserClientAckPing(m_client, elapsed);
}

// ---- Plain requests to the device ----

void BrowserDeviceEvents::RespondAuthResult(const std::string& userName, const std::string& password, bool remember,
                                            const std::string& host, const std::string& realm) {
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get())
    device->RespondAuth(host, realm, remember, userName, password);
}

void BrowserDeviceEvents::WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->WriteRemoteClipboard(type, data);
}

void BrowserDeviceEvents::RestartDownload(const DownloadID& id, const std::string& url, const std::string& referrer) {
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->RestartDownload(id, url, referrer);
}

void BrowserDeviceEvents::WriteServerLog(const std::string& type, const std::string& message) {
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->WriteServerLog(type, message);
}

// ---- Downloads into cloud storage ----

BrowserDeviceEvents::D2CTokenState BrowserDeviceEvents::GetD2CTokenState(CloudStorageProvider provider) const {
  QV_ASSERT_MAIN_THREAD();
  auto found = m_d2cTokenStates.find(provider);
  return found == m_d2cTokenStates.end() ? kD2CTokenNone : found->second;
}

size_t BrowserDeviceEvents::GetPendingCloudDownloadCount() const {
  QV_ASSERT_MAIN_THREAD();
  return m_pendingCloudDownloads.size();
}

void BrowserDeviceEvents::SetState(CloudStorageProvider provider, D2CTokenState state) {
  // Storing "none" as an absent entry keeps the map in step with GetD2CTokenState, which reads a
  // missing provider as none.
  if (state == kD2CTokenNone) {
    m_d2cTokenStates.erase(provider);
  } else {
    m_d2cTokenStates[provider] = state;
  }
}

void BrowserDeviceEvents::RespondDownloadPrompt(const DownloadID& id, DownloadResponse response,
                                                CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  if (!device) return;
  // Only answers that send the file to cloud storage depend on a token; the others go out at once.
  if (response != kResponseToCloud) {
    device->RespondDownloadPrompt(id, response, provider);
    return;
  }
  // Recorded before the token check, so the pretender knows the provider whether the answer goes
  // out now or waits.
  m_pretender->RecordCloudStorageProvider(id, provider);
  const D2CTokenState state = GetD2CTokenState(provider);
  if (state == kD2CTokenValid) {
    device->RespondDownloadPrompt(id, kResponseToCloud, provider);
    return;
  }
  // Queued before asking, so whatever settles the request finds the entry. With no token known, a
  // first Dropbox answer is queued and sends the request; a second one finds the state at
  // requested and is only queued. One token then releases both.
  m_pendingCloudDownloads.emplace_back(id, provider);
  if (state == kD2CTokenNone) RequestD2CToken(provider);
}

void BrowserDeviceEvents::RequestD2CToken(CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  if (GetD2CTokenState(provider) != kD2CTokenNone) return;
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  // Leaving without a device keeps the state at none, so a later call can still ask.
  if (!device) return;
  // From here on a repeated call stops at the state check above, which keeps it to one request at
  // a time per provider.
  SetState(provider, kD2CTokenRequested);
  device->RequestD2CToken(provider);
}

// Answers and removes each waiting download of one provider; the others keep their order. With a
// and c waiting for Dropbox and b for Google Drive, settling Dropbox leaves only b. Without a
// device the entries are still removed, but no answer is sent.
void BrowserDeviceEvents::RespondUnsentDownloads(CloudStorageProvider provider, bool refuse) {
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  std::erase_if(m_pendingCloudDownloads, [&](const std::pair<DownloadID, CloudStorageProvider>& entry) {
    if (entry.second != provider) return false;
    if (device) device->RespondDownloadPrompt(entry.first, refuse ? kResponseRefused : kResponseToCloud, provider);
    return true;
  });
}

// On the main thread the token is saved, the state becomes valid, and the waiting downloads are
// released before the delegate hears of it.
void BrowserDeviceEvents::OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token) {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnReceiveD2CToken, provider, token));
  const std::string key = D2CTokenKey(provider);
  if (!key.empty()) m_delegate->OnBrowserClientSaveCredential(m_client, key, token);
  SetState(provider, kD2CTokenValid);
  RespondUnsentDownloads(provider, false);
  m_delegate->OnBrowserClientReceiveD2CToken(provider, token);
}

void BrowserDeviceEvents::OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid) {
  if (!OnMainThread())
    return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnNotifyD2CTokenIsValid, provider, valid));
  // An invalid token returns the provider to none, so the next cloud answer asks for a new one
  // instead of waiting on the rejected token.
  SetState(provider, valid ? kD2CTokenValid : kD2CTokenNone);
  RespondUnsentDownloads(provider, !valid);
  m_delegate->OnBrowserClientD2CTokenIsValid(provider, valid);
}

// Ends the wait with a refusal for each queued download of the provider; the state returns to
// none, so a later cloud answer can ask again.
void BrowserDeviceEvents::OnCancelD2CTokenRequest(CloudStorageProvider provider) {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnCancelD2CTokenRequest, provider));
  SetState(provider, kD2CTokenNone);
  RespondUnsentDownloads(provider, true);
  m_delegate->OnBrowserClientD2CTokenIsCanceled(provider);
}

void BrowserDeviceEvents::LoadD2CToken() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<BrowserDeviceSender> device = m_device.Get();
  for (CloudStorageProvider provider : kTokenProviders) {
    std::string token;
    m_delegate->OnBrowserClientLoadCredential(m_client, D2CTokenKey(provider), token);
    if (token.empty()) continue;
    // Loaded is not yet valid: cloud answers given now are queued without a new request, until
    // OnNotifyD2CTokenIsValid releases or refuses them.
    SetState(provider, kD2CTokenLoaded);
    if (device) device->SetCloudStorageProvider(provider, token);
  }
}

void BrowserDeviceEvents::ClearDownloadToCloudToken() {
  QV_ASSERT_MAIN_THREAD();
  for (CloudStorageProvider provider : kTokenProviders)
    m_delegate->OnBrowserClientDeleteCredential(m_client, D2CTokenKey(provider));
  m_d2cTokenStates.clear();
}

// ---- Download prompts, states and progress ----

void BrowserDeviceEvents::OnConfirmDownload(const DownloadID& id, const std::string& url, const std::string& referrer,
                                            const std::string& fileName, const std::string& mimeType,
                                            const std::string& cookie, long long length) {
  if (!OnMainThread())
    return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnConfirmDownload, id, url, referrer, fileName, mimeType,
                               cookie, length));
  m_pretender->SetContentLength(id, length);
  m_delegate->OnBrowserClientNeedShowDownloadPrompt(m_client, id, url, referrer, fileName, mimeType, cookie, length);
}

void BrowserDeviceEvents::OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                                             DownloadFailReason reason) {
  if (!OnMainThread())
    return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnSetDownloadState, id, text, state, reason));
  // A broken cloud token drops the tokens of both providers, since the report does not name one.
  // This happens before the delegate is told, so a retry it starts sees the cleared state.
  if (state == kStateFailed && reason == kReasonCloudTokenBroken) ClearDownloadToCloudToken();
  // State 5 stops the simulated progress as a success and state 3 as a failure, while state 2
  // starts it. Other states leave the pretender alone.
  if (state == kStateFinished || state == kStateFailed) {
    m_pretender->StopReport(id, state == kStateFinished);
  } else if (state == kStateToCloud) {
    m_pretender->ReportProgress(id);
  }
  m_delegate->OnBrowserClientSetDownloadState(m_client, id, text, state, reason);
}

void BrowserDeviceEvents::OnSetDownloadProgress(const DownloadID& id, long long bytes) {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnSetDownloadProgress, id, bytes));
  m_pretender->SetDownloadProgress(id, bytes);
  m_delegate->OnBrowserClientSetDownloadProgress(m_client, id, bytes);
}

// Simulated progress reaches the delegate through the same call as the server's real figures, so
// the delegate cannot tell them apart.
void BrowserDeviceEvents::ReportDownloadProgress(const DownloadID& id, long long bytes) {
  QV_ASSERT_MAIN_THREAD();
  m_delegate->OnBrowserClientSetDownloadProgress(m_client, id, bytes);
}

// ---- Prompts, bookmarks, extensions and the rest ----

void BrowserDeviceEvents::OnShowAuthPrompt(int frameObjectId, const std::string& host, const std::string& realm) {
  if (!OnMainThread())
    return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnShowAuthPrompt, frameObjectId, host, realm));
  // The lookup runs after the hop to the main thread, so the frame pointer is not carried across
  // threads. It is null when no lookup was given or the lookup finds no frame.
  BrowserFrame* frame = m_frameLookup ? m_frameLookup(frameObjectId) : nullptr;
  m_delegate->OnBrowserClientNeedShowAuthPrompt(m_client, frame, host, realm);
}

void BrowserDeviceEvents::OnReadBookmark() {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnReadBookmark));
  std::string xml;
  if (m_bookmarkDelegate) m_bookmarkDelegate->OnBrowserBookmarkExport(xml);
  // The server gets a reply even without a bookmark delegate; the text is then empty.
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->RespondReadBookmark(xml);
}

void BrowserDeviceEvents::OnWriteBookmark(const std::string& xml) {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnWriteBookmark, xml));
  bool success = false;
  // Empty input never reaches the delegate and is answered as a failure, as is a missing delegate.
  if (!xml.empty() && m_bookmarkDelegate) success = m_bookmarkDelegate->OnBrowserBookmarkImport(xml);
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->RespondWriteBookmark(success);
}

void BrowserDeviceEvents::OnReadExtensionList() {
  if (!OnMainThread()) return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnReadExtensionList));
  std::string list;
  if (m_extensionDelegate) m_extensionDelegate->OnBrowserExtensionExport(list);
  if (SmartPointer<BrowserDeviceSender> device = m_device.Get()) device->RespondReadExtensionList(list);
}

void BrowserDeviceEvents::OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  m_delegate->OnBrowserClientWriteLocalClipboard(m_client, type, data);
}

void BrowserDeviceEvents::OnWarnMemoryLimit(unsigned int value1, unsigned int value2, unsigned int value3) {
  if (!OnMainThread())
    return PostToMain(BindWeak(this, &BrowserDeviceEvents::OnWarnMemoryLimit, value1, value2, value3));
  m_delegate->OnBrowserClientWarnMemoryLimit(m_client, value1, value2, value3);
}

void BrowserDeviceEvents::OnEnableGPS(bool enable) { m_delegate->OnBrowserClientDelegateEnableGPS(m_client, enable); }

void BrowserDeviceEvents::OnReceiveConsoleLog(int level, const std::string& message, const std::string& source,
                                              int line) {
  m_delegate->OnBrowserClientReceiveConsoleLog(m_client, level, message, source, line);
}

// ---- The fetcher road ----

void BrowserDeviceEvents::StartFetcher(SmartPointer<BrowserProxyServer> fetcher) {
  QV_ASSERT_MAIN_THREAD();
  // A null fetcher gives a null relay, which stops service: channels created afterwards are
  // dropped.
  std::shared_ptr<BrowserProxyRelay> relay = fetcher ? std::make_shared<BrowserProxyRelay>(std::move(fetcher)) : nullptr;
  {
    ScopeLocker locker(m_relayLock);
    relay.swap(m_relay);
  }
  // The previous road shuts down here, outside the lock.
}

void BrowserDeviceEvents::OnRequestChannelCreated(SmartPointer<RepObject> object) {
  std::shared_ptr<BrowserProxyRelay> relay;
  {
    ScopeLocker locker(m_relayLock);
    // Copying the shared pointer keeps this relay alive through the call below, even if
    // StartFetcher swaps in another one meanwhile.
    relay = m_relay;
  }
  if (relay) relay->AddServerChannel(std::move(object));
}

}  // namespace quorvex
