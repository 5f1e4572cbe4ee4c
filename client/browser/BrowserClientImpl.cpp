/*
 * Runs the client side of a remote browser session. Start configures the session manager, whose
 * reports become connection states and delegate calls. A new session gets a fresh device object,
 * stores and fetcher, and the open pages are recreated on it; a resumed session keeps what it had.
 * Objects the server makes arrive in OnObjectCreated, which holds back the socket thread's events
 * while views and frames are built on the main thread. Device events and web messages go to helper
 * parts until Shutdown cuts them off.
 */
#include "client/browser/BrowserClientImpl.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "app/RepDOMStorage.h"
#include "app/RepFrame.h"
#include "app/RepPackageFields.h"
#include "app/RepProxy.h"
#include "app/RepView.h"
#include "base/cache/BucketStore.h"
#include "base/net/ServerAddressManager.h"
#include "base/system/FileSystem.h"
#include "base/system/PlatformUtil.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserDOMStorage.h"
#include "client/browser/BrowserFrameImpl.h"
#include "client/browser/PrivateFile.h"
#include "client/session/Dastrel.h"
#include "client/session/LogManager.h"
#include "client/session/ServiceEndpoints.h"
#include "pepper/PrDisplayRemote.h"
#include "pepper/PrSession.h"
#include "pepper/PrSessionDisplay.h"
#include "pepper/RxPepperObjectRemote.h"
#include "protocol/RepStateCheck.h"
#include "remote/context/RxConfig.h"
#include "remote/context/RxContext.h"
#include "remote/elements/RxEmbeddedObject.h"
#include "remote/text/RxFontCache.h"
#include "remote/text/RxFontEngineMultiThread.h"
#include "remote/images/RxImageDecoderManager.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

namespace {

// Start uses this when the configured static address parses but carries no port.
constexpr uint16_t kDefaultStaticPort = 443;

// The rule of BrowserClientConfig::imageCompressionOccasion.
bool CompressionApplies(int occasion, bool onWiFi) {
  // 1 means on Wi-Fi only, 2 means off Wi-Fi only and 3 means on either; 0 or an unknown value
  // turns compression off. With occasion 2 on Wi-Fi the result is !true, so nothing is compressed.
  switch (occasion) {
    case 1:
      return onWiFi;
    case 2:
      return !onWiFi;
    case 3:
      return true;
    default:
      return false;
  }
}

}  // namespace

SmartPointer<BrowserClient> BrowserClient::Create(const BrowserClientConfig& config, BrowserClientDelegate* delegate) {
  // The temporary smart pointer lives until the end of this statement, so the object stays
  // referenced while the base-class pointer takes its own reference.
  return SmartPointer<BrowserClient>(BrowserClientImpl::Create(config, delegate).get());
}

namespace {
// The server clears waiting for a session's device (ServerClear bits): a
// set, not a queue.
std::atomic<uint32_t> s_rememberedServerClears{0};
}  // namespace

void BrowserClient::RememberServerClears(bool cookies, bool resourceCache) {
  using Impl = BrowserClientImpl;
  const uint32_t clears =
      (cookies ? Impl::kServerClearCookies : 0u) | (resourceCache ? Impl::kServerClearResourceCache : 0u);
  // fetch_or adds to what is already waiting. Clearing cookies twice and the image cache once
  // while offline leaves two bits set, so the next device gets one call of each kind.
  s_rememberedServerClears.fetch_or(clears);
}

uint32_t BrowserClientImpl::TakeRememberedServerClearsForTesting() { return s_rememberedServerClears.exchange(0); }

// Both tests are needed. A lost connection changes m_state but leaves m_device in place, so a
// non-null device does not prove there is a connection to carry a call.
bool BrowserClientImpl::DeviceConnected() const { return m_device && m_state == ConnectionConnected; }

void BrowserClientImpl::SendRememberedServerClears() {
  // This test must come before the exchange, which empties the set: without a device the bits have
  // to stay for a later session.
  if (!m_device) return;
  // Reading and zeroing in one atomic step means that a clear remembered at the same moment is
  // either taken here or left for the next call, and is not lost between the two.
  const uint32_t clears = s_rememberedServerClears.exchange(0);
  if (clears & kServerClearCookies) m_device->ClearCookies();
  if (clears & kServerClearResourceCache) m_device->ClearResourceCache();
}

const std::vector<std::string>& BrowserClientImpl::BuiltInFonts() {
  static const std::vector<std::string> fonts = {"MTLmr3m.ttf", "NotoSansHans-Regular.otf",
                                                 "NotoSansHant-Regular.otf", "NotoSansJP-Regular.otf",
                                                 "NotoSansKR-Regular.otf"};
  return fonts;
}

SmartPointer<BrowserClientImpl> BrowserClientImpl::Create(const BrowserClientConfig& config,
                                                          BrowserClientDelegate* delegate, Dependencies dependencies) {
  QV_ASSERT_MAIN_THREAD();
  return SmartPointer<BrowserClientImpl>(new BrowserClientImpl(config, delegate, dependencies));
}

// A dependency left null falls back to the shared instance, so tests can replace any one of the
// three. m_self refers to the object itself from construction until Shutdown resets it, which
// makes Shutdown a required step in the object's life.
BrowserClientImpl::BrowserClientImpl(const BrowserClientConfig& config, BrowserClientDelegate* delegate,
                                     Dependencies dependencies)
    : m_delegate(delegate),
      m_bookmarkDelegate(delegate ? delegate->GetBrowserBookmarkDelegate() : nullptr),
      m_extensionDelegate(delegate ? delegate->GetBrowserExtensionDelegate() : nullptr),
      m_sessionManager(dependencies.sessionManager ? dependencies.sessionManager : SessionManager::Instance()),
      m_corvelClient(dependencies.corvelClient ? dependencies.corvelClient : CorvelClient::Instance()),
      m_account(dependencies.account ? dependencies.account : TalvoAccount::Instance()),
      m_config(config),
      m_cookieKeeper(std::make_unique<BrowserCookieKeeper>(delegate, this, config.cookieFile)),
      m_passwordKeeper(std::make_unique<BrowserPasswordKeeper>(delegate, this, config.passwordFormFile)),
      m_authTokens(delegate, this),
      m_fetcherSettings(dependencies.fetcher),
      m_self(this) {
  m_cookieKeeper->SetPersistOnChange(config.persistCookiesOnChange);
  RepFrame::InstallRenderingHooks();
  // From here the corvel client, the account and the session manager call back into this object.
  // Shutdown takes each of these registrations back.
  m_corvelClient->SetDelegate(this);
  m_account->SetDelegate(this);
  m_account->SetCredentialStore(this, delegate);
  m_sessionManager->SetDelegate(this);
  RepContext::SetFactory(&m_contextFactory);
  // Plug-in objects get their full element, which opens their displays;
  // the delegate factory stays the client library's.
  RxPepperObjectRemote::Register();
  // Without a delegate the device events, the sync glue and the web messages stay null, which is
  // why their uses elsewhere in the class test the pointer first.
  if (delegate) CreateDeviceParts();
}

// Builds the parts that serve the device. They are made once per client, not per session: they
// share m_deviceLink, and SetUpNewSession points that link at each new device.
void BrowserClientImpl::CreateDeviceParts() {
  // Authentication prompts name the frame the server asked for, found in the
  // frames' registry (null when it is unknown).
  m_deviceEvents = std::make_unique<BrowserDeviceEvents>(
      m_delegate, this, m_bookmarkDelegate, m_extensionDelegate, m_deviceLink,
      BrowserDeviceEvents::FrameLookup(
          [](int id) -> BrowserFrame* { return BrowserFrameImpl::FromRepFrameObjectId(id).get(); }));
  const ServiceEndpoints& endpoints = ServiceEndpoints::Get();
  BrowserSyncGlue::Settings sync;
  sync.syncServerUrl = endpoints.syncServerUrl;
  sync.notificationServerUrl = endpoints.notificationServerUrl;
  sync.caCertificateFile = m_config.caCertFile.c_str();
  sync.deviceId = m_config.deviceId;
  sync.baseDirectory = FileSystem::Instance()->GetSystemDirectory(FileSystem::kDocumentDirectory).c_str();
  // Must be made before m_webMessages, which is given the raw pointer to it below.
  m_syncGlue = std::make_unique<BrowserSyncGlue>(m_delegate, this, std::move(sync));
  // A local copy lets the closure capture just this pointer and not the whole client.
  CorvelClient* corvel = m_corvelClient;
  m_webMessages = std::make_unique<BrowserWebMessages>(m_delegate, this, m_extensionDelegate, m_deviceLink,
                                                       m_syncGlue.get(), Closure([corvel] { corvel->Update(); }));
}

BrowserClientImpl::~BrowserClientImpl() = default;

void BrowserClientImpl::Shutdown() {
  QV_ASSERT_MAIN_THREAD();
  // A second call does nothing. The flag is set before anything else, so a view or frame task
  // still queued for the main thread finds it and builds nothing.
  if (m_shutDown) return;
  m_shutDown = true;
  m_sessionManager->SetDelegate(nullptr);
  m_corvelClient->SetDelegate(nullptr);
  m_account->SetDelegate(nullptr);
  m_account->SetCredentialStore(nullptr, nullptr);
  // The factory is a single global slot. It is emptied only while it still holds this client's
  // factory, so one installed later by someone else stays.
  if (RepContext::GetFactory() == &m_contextFactory) RepContext::SetFactory(nullptr);
  // OnBrowserPageWillClose erases from m_pages, so the loop walks a copy, whose references also
  // keep each page alive while it closes.
  for (const SmartPointer<BrowserPageImpl>& page : PagesCopy()) page->Close();
  // Nothing more goes to the session's device or comes from it, and its
  // fetcher stops.
  m_forwarding.store(false);
  // Emptying the shared link cuts off the device events and the web messages together, since both
  // were built on it.
  m_deviceLink.Set(nullptr);
  if (m_deviceEvents) m_deviceEvents->StartFetcher(nullptr);
  if (m_syncGlue) m_syncGlue->Shutdown();
  // A client session keeps its context for a resumption that will not come
  // now: the client lets go of both, so that once the session's owner drops
  // it the context ends and deletes its objects, which tell their delegates
  // (frames, elements, graphics contexts) as a server's delete would.
  m_session = nullptr;
  m_repContext = nullptr;
  // Comes last because it gives up the object's reference to itself. If no one else holds one, the
  // object may end here, so no member may be touched after this line.
  m_self = nullptr;
}

// ---- Start and the connection state.

void BrowserClientImpl::Start() {
  // Passes the configuration to the corvel client, the account, the session manager and the
  // plug-in classes, then starts the session manager. The connection itself is reported later
  // through OnSessionManagerConnectSuccess.
  QV_ASSERT_MAIN_THREAD();
  m_sessionManager->EnableNetworkProfile(true);
  PrSessionDisplay::EnableNetworkProfile(true);

  const auto clientType = static_cast<Dastrel::CLIENT_TYPE>(m_config.clientType);
  m_corvelClient->SetClientType(clientType);
  m_corvelClient->SetClientVersion(m_config.clientVersion);
  m_corvelClient->SetDeviceId(m_config.deviceId);
  m_corvelClient->SetCACertFile(m_config.caCertFile);

  m_account->SetDeviceId(m_config.deviceId);
  m_account->SetCACertFile(m_config.caCertFile);
  m_account->SetLocale(m_config.clientInfo.languages);

  m_sessionManager->SetClientType(clientType);
  m_sessionManager->SetClientVersion(m_config.clientVersion);
  m_sessionManager->SetDeviceId(m_config.deviceId);
  m_sessionManager->SetCACertFile(m_config.caCertFile);
  m_sessionManager->SetOSVersion(m_config.osName, m_config.clientInfo.systemVersion);
  m_sessionManager->SetDeviceName(m_config.clientInfo.manufacturer + " " + m_config.clientInfo.hardwareModel);

  PrSession::SetCACertificateFile(m_config.caCertFile);
  // Plug-in hosts the server names may go where the device's fetcher may.
  DestinationAllowance destinations;
  destinations.loopback = m_fetcherSettings.allowLoopback;
  destinations.privateAddresses = m_fetcherSettings.allowPrivateAddresses;
  PrSessionDisplay::SetDestinationAllowance(destinations);

  if (m_config.useStaticZEV) {
    // Read without a name lookup: the session manager resolves the name
    // off the main thread when it connects.
    HostAddr address;
    // An address that parses with port 0 gets 443. One that does not parse is logged and left
    // unset, and the start goes on without a static address.
    if (address.FromString(m_config.staticZEVAddress)) {
      if (address.Port() == 0) address.SetPort(kDefaultStaticPort);
      m_sessionManager->SetStaticZEVAddr(address);
    } else {
      DebugStringPrintf("WARNING! BrowserClient: static server address \"%s\" is not host:port",
                        m_config.staticZEVAddress.c_str());
    }
  }
  m_sessionManager->SetUseHttpTunnel(m_config.useHttpTunnel);
  m_sessionManager->SetUseNonSecureSocket(m_config.useNonSecureSocket);
  m_sessionManager->SetFallbackOnProxyError(m_config.fallbackOnProxyError);
  m_sessionManager->SetFallbackWithHttpTunnel(m_config.fallbackWithHttpTunnel);
  // Comes after the session manager's settings above, so they are in place for its first
  // connection attempt.
  m_sessionManager->Start();

  LogManager::Instance()->SetCACertFile(m_config.caCertFile);

  // -1 stands for no announced state, so GetConnectionState answers with m_state.
  m_nextState = -1;
  ChangeState(ConnectionConnecting);
}

const char* BrowserClientImpl::ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionNotStarted:
      return "not started";
    case ConnectionConnecting:
      return "connecting";
    case ConnectionConnected:
      return "connected";
  }
  return "?";
}

// Connecting may follow any state, itself included, which OnSessionManagerConnectionLost relies on
// when it sets it twice. Connected needs an earlier Start, and nothing leads back to not started.
// The usual path is not started, connecting, connected, then connecting again after a loss.
bool BrowserClientImpl::IsLegalTransition(ConnectionState from, ConnectionState to) {
  switch (to) {
    case ConnectionConnecting:
      return true;
    case ConnectionConnected:
      return from != ConnectionNotStarted;
    case ConnectionNotStarted:
      return false;
  }
  return false;
}

// Changes the state without telling the delegate. ChangeState adds that call, and most callers
// want it; the connection-lost report needs the two steps apart.
void BrowserClientImpl::SetState(ConnectionState state) {
  QV_ASSERT_MAIN_THREAD();
  QV_DCHECK_TRANSITION(IsLegalTransition(m_state, state), "BrowserClient", ConnectionStateName(m_state),
                       ConnectionStateName(state));
  m_state = state;
}

void BrowserClientImpl::ChangeState(ConnectionState state) {
  // The state is stored before the delegate is called, so a delegate that asks for the state from
  // inside the callback gets the new one.
  SetState(state);
  if (m_delegate) m_delegate->OnBrowserClientDidChangeConnectionState(this, state);
}

BrowserClient::ConnectionState BrowserClientImpl::GetConnectionState() {
  QV_ASSERT_MAIN_THREAD();
  // Between the warning that a connection will be lost and the loss itself, m_state is still
  // connected while m_nextState is already connecting. The announced state wins, so callers see
  // connecting early.
  if (m_nextState == -1) return m_state;
  DebugStringPrintf("BrowserClient GetConnectionState: Use \"next state\" %d instead of %d", m_nextState, m_state);
  return static_cast<ConnectionState>(m_nextState);
}

void BrowserClientImpl::Reconnect() {
  QV_ASSERT_MAIN_THREAD();
  m_sessionManager->Restart();
}

void BrowserClientImpl::Suspend() {
  QV_ASSERT_MAIN_THREAD();
  m_sessionManager->Suspend();
}

void BrowserClientImpl::Resume() {
  QV_ASSERT_MAIN_THREAD();
  m_sessionManager->Resume();
}

// The app's answer to the prompt raised by OnSessionManagerPromptInsecureConnection.
void BrowserClientImpl::ProceedInsecureConnection(bool proceed) {
  QV_ASSERT_MAIN_THREAD();
  m_sessionManager->ProceedInsecureConnection(proceed);
}

RepContext* BrowserClientImpl::GetRepContext() {
  QV_ASSERT_MAIN_THREAD();
  // The caller gets a plain pointer without a reference. It is null before the first connection
  // and again after Shutdown, and a new session replaces the context behind it.
  return m_repContext.get();
}

void BrowserClientImpl::SetRepContextForTesting(SmartPointer<RepContext> context, ConnectionState state) {
  QV_ASSERT_MAIN_THREAD();
  m_repContext = std::move(context);
  // Written directly, with no transition check and no delegate call, so a test can begin in any
  // state.
  m_state = state;
}

SmartPointer<RepDevice> BrowserClientImpl::GetDevice() const {
  QV_ASSERT_MAIN_THREAD();
  return m_device;
}

SmartPointer<RepSessionClient> BrowserClientImpl::GetSession() const {
  QV_ASSERT_MAIN_THREAD();
  return m_session;
}

SmartPointer<RepCookieStore> BrowserClientImpl::GetCookieStore() const {
  QV_ASSERT_MAIN_THREAD();
  return m_cookieStore;
}

SmartPointer<RepPasswordStore> BrowserClientImpl::GetPasswordStore() const {
  QV_ASSERT_MAIN_THREAD();
  return m_passwordStore;
}

SmartPointer<FastEventChannelClient> BrowserClientImpl::GetFastEventChannel() const {
  // OnObjectCreated replaces the channel under the same lock, so this getter needs no main-thread
  // check. The returned reference keeps the caller's channel alive even if it is replaced right
  // afterwards.
  ScopeLocker locker(m_lock);
  return m_fastEventChannel;
}

int BrowserClientImpl::GetBackgroundCount() const {
  QV_ASSERT_MAIN_THREAD();
  return m_backgroundCount;
}

// ---- The session manager's reports.

void BrowserClientImpl::OnSessionManagerConnectSuccess(SmartPointer<RepSessionClient> session,
                                                       SessionManager::Result result) {
  QV_ASSERT_MAIN_THREAD();
  // The session and its context are stored first because both branches below work on m_repContext.
  m_session = session;
  m_repContext = session ? session->GetContext() : nullptr;
  m_corvelClient->Start();

  // Set on every connection: an empty address takes the place of a tunnel used last time when this
  // connection goes without one.
  PrSessionDisplay::SetUseHttpTunnel(m_sessionManager->IsConnectedUsingHttpTunnel()
                                         ? m_sessionManager->GetConnectedHttpTunnelAddr()
                                         : HostAddr());
  // A static address never lets certificate errors through on plug-in
  // connections: their certificates are checked like the session's.
  PrSessionDisplay::AllowCertificateError(false);

  // A resumed session still has its device, stores and pages, so it needs only the new context
  // wiring, reconnected displays and the clears asked for during the outage. The other results
  // mean the server knows nothing of them, and everything is set up again.
  if (result == SessionManager::ResultResumedConnection) {
    RxContext::Instance()->Reinit(m_repContext.get());
    PrSessionDisplay::ReconnectAll();
    SendRememberedServerClears();
  } else {
    SetUpNewSession(result);
  }

  // Reset before the state change: with connecting still announced here, a delegate asking for the
  // state in its callback would be told connecting instead of connected.
  m_nextState = -1;
  ChangeState(ConnectionConnected);
  if (!m_delegate) return;
  // The delegate hears of the connection after the state change above, so by then the state reads
  // connected and any new session is fully set up.
  switch (result) {
    case SessionManager::ResultFirstConnection:
      m_delegate->OnBrowserClientDidConnect(this, BrowserClientDelegate::ConnectResultFirst);
      break;
    case SessionManager::ResultNewConnection:
      m_delegate->OnBrowserClientDidConnect(this, BrowserClientDelegate::ConnectResultNew);
      break;
    case SessionManager::ResultResumedConnection:
      m_delegate->OnBrowserClientDidConnect(this, BrowserClientDelegate::ConnectResultResumed);
      break;
  }
}

// Builds all that belongs to one session, in order of need: the rendering context, the device and
// its settings, the fetcher, the stores, the tokens, and the pages last. It runs for first and new
// connections, not for resumed ones.
void BrowserClientImpl::SetUpNewSession(SessionManager::Result result) {
  RepContext* context = m_repContext.get();
  RxContext* rx = RxContext::Instance();
  rx->InitRemote(context, m_sessionManager->GetConnectedZEVAddr(), m_sessionManager->GetConnectedZEVProxySettings(),
                 m_config.fontDirectory, m_config.fontEngineLimit);
  if (SmartPointer<RxFontCache> fonts = rx->GetFontCache()) fonts->Load(m_config.fontCacheFile);
  if (BucketStore* images = rx->GetImageCache()) {
    // Files left under the two earlier names are removed before the cache is prepared under c3,
    // the name in use.
    images->RemoveLegacyFiles(m_config.imageCacheDirectory, "c");
    images->RemoveLegacyFiles(m_config.imageCacheDirectory, "c2");
    images->Prepare(m_config.imageCacheDirectory, "c3", static_cast<BucketStore::BucketType>(m_config.imageCacheBucketType));
    images->Activate();
  }

  // Collected before the device is made, since the device takes both font lists when it is
  // created. Without a font engine the list is simply empty.
  std::vector<std::string> engineFonts;
  if (RxFontEngineMultiThread* engine = rx->GetFontEngine()) engineFonts = engine->GetFontFileNames();
  m_device = RepDevice::NewFromLocal(this, context, m_config.osName, engineFonts, BuiltInFonts());
  // Device events and web messages hold this link and not the device, so replacing its target
  // moves them to the new session without rebuilding them.
  m_deviceLink.Set(m_device ? RepDeviceSender::Create(m_device) : nullptr);
  // Clears asked while no device could carry them come before the
  // session's uploads.
  SendRememberedServerClears();
  if (m_device) {
    m_device->SetFuzzySpot(m_config.enableFuzzySpot);
    m_device->SetTextReflow(m_config.enableTextReflow);
    m_device->SetFeature(RepDevice::kRemoveFocusOnPageLoad, m_config.removeFocusOnPageLoad);
    m_device->SetSavePassword(m_config.enableSavePassword);
    m_device->SetEnableDNT(m_config.enableDoNotTrack);
    m_device->SetFeature(RepDevice::kCanvasInServer, m_config.canvasInServer);
    m_device->SetFeature(RepDevice::kParseVideoInClient, m_config.parseVideoInClient);
    m_device->SetUserAgentMode(m_config.mobileBrowserMode ? RepDevice::kUserAgentModeMobile
                                                          : RepDevice::kUserAgentModeDefault);
    m_device->SetFlashSupportMode(static_cast<RepDevice::FlashSupportMode>(m_config.flashSupportMode));
    PrDisplayRemote::SetDefaultVideoQuality(m_config.flashQuality);
    ApplyImageCompression();

    // True only for the first connection; a new session that replaces an earlier one sends false.
    m_device->SetClientFirstConnect(result == SessionManager::ResultFirstConnection);
    SendClientInfo();
    // SetConfig assigns its argument to m_config, so it is given a separate copy. The copy must be
    // taken after SendClientInfo, which fills in fields of m_config.clientInfo; an earlier copy
    // would put the old values back. The call sends the settings not covered above, such as the
    // pop-up blocker and the search engine.
    const BrowserClientConfig current = m_config;
    SetConfig(current);
    m_device->SetTalvoAccountEmail(m_account->GetEmail());

    std::vector<std::string> localHosts;
    QueryCorvelData("local_tab_host", localHosts);
    // Sent even when the query finds nothing, in which case the list is empty.
    m_device->SetLocalWhiteList(localHosts);
  }

  // The device-side fetcher for the server's request channels; the previous
  // session's shuts down.
  if (m_deviceEvents) m_deviceEvents->StartFetcher(BrowserProxyServerImpl::Create(m_fetcherSettings));

  // The keepers live as long as the client, while the stores belong to one context. Each new
  // session therefore gets new stores, which are then filled from what the keepers hold.
  m_cookieStore = RepCookieStore::NewFromLocal(m_cookieKeeper.get(), context);
  m_cookieKeeper->LoadCookie(m_cookieStore.get());
  m_passwordStore = RepPasswordStore::NewFromLocal(m_passwordKeeper.get(), context);
  m_passwordKeeper->LoadPasswordForm(m_passwordStore);

  if (m_deviceEvents) m_deviceEvents->LoadD2CToken();
  // The device is new to this session, so the stored tokens have to be sent to it again.
  if (m_device) m_authTokens.LoadAuthToken(m_device.get());
  // Called here without a request from the device, on the same path that such a request takes.
  if (m_deviceEvents) m_deviceEvents->OnReadExtensionList();
  if (m_syncGlue) {
    // A start that waited for the configuration server's id runs now.
    m_syncGlue->SetClientId(m_config.clientInfo.clientId);
    if (m_syncGlue->IsSignedInTalvoSync()) m_syncGlue->StartTalvoSync(false);
  }

  // Pages outlive the session they were made in. They are recreated last, when the device, the
  // stores and the tokens are already in place for them.
  for (const SmartPointer<BrowserPageImpl>& page : PagesCopy()) page->Recreate();
}

void BrowserClientImpl::SendClientInfo() {
  // A reference, so the fields filled in here stay in m_config. OnCorvelClientTalvoIdChanged can
  // then change the id alone and still send complete information.
  RepDevice::ClientInfo& info = m_config.clientInfo;
  const char* type = Dastrel::ClientTypeToString(static_cast<Dastrel::CLIENT_TYPE>(m_config.clientType));
  // A client type without a name is sent as its number, so an unnamed type 42 goes out as "42".
  info.clientType = type ? type : std::to_string(m_config.clientType);
  info.applicationVersion = m_config.clientVersion;
  info.deviceId = m_config.deviceId;
  info.clientId = m_corvelClient->GetTalvoId();
  if (m_device) m_device->SetClientInfo(info);
}

void BrowserClientImpl::OnSessionManagerConnectionWillBeLost() {
  QV_ASSERT_MAIN_THREAD();
  // Only the announced state changes. m_state waits for the loss itself or for a new connection,
  // and either one resets the announcement.
  m_nextState = ConnectionConnecting;
}

void BrowserClientImpl::OnSessionManagerConnectionLost() {
  QV_ASSERT_MAIN_THREAD();
  m_nextState = -1;
  // The state is set quietly first, so it already reads connecting when the delegate hears of the
  // loss. ChangeState then stores the same state again and sends the ordinary state callback,
  // giving the order loss first, state change second.
  SetState(ConnectionConnecting);
  if (m_delegate) m_delegate->OnBrowserClientLostConnection(this);
  ChangeState(ConnectionConnecting);
}

void BrowserClientImpl::OnSessionManagerConnectError(SessionManager::Error error) {
  QV_ASSERT_MAIN_THREAD();
  // An error leaves the connection state as it is; the delegate is told and decides what to show.
  if (m_delegate) m_delegate->OnBrowserClientReportConnectionError(this, error);
}

void BrowserClientImpl::OnSessionManagerConnectProgress(float progress) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientReportConnectionProgress(this, progress);
}

void BrowserClientImpl::OnSessionManagerHeartbeatLost() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientLostHeartbeat(this);
}

void BrowserClientImpl::OnSessionManagerHeartbeatRecovered() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientRecoverHeartbeat(this);
}

void BrowserClientImpl::OnSessionManagerSuggestionClientUpgrade(const std::string& version, const std::string& url) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientSuggestUpgrade(this, version, url);
}

void BrowserClientImpl::OnSessionManagerRequireClientUpgrade(const std::string& version, const std::string& url) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientRequireUpgrade(this, version, url);
}

std::vector<ProxySocketStream::ProxySetting> BrowserClientImpl::OnSessionManagerQueryProxySettings(
    const std::string& url) {
  QV_ASSERT_MAIN_THREAD();
  // Unlike the reports around it, this one needs an answer at once. Without a delegate the answer
  // is an empty list of proxies.
  return m_delegate ? m_delegate->OnBrowserClientQueryProxySettings(this, url)
                    : std::vector<ProxySocketStream::ProxySetting>();
}

void BrowserClientImpl::OnSessionManagerNeedProxyAuthentication(
    const std::vector<ProxySocketStream::ProxyAuthRequest>& requests) {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientNeedProxyAuthentication(this, requests);
}

void BrowserClientImpl::OnSessionManagerPromptInsecureConnection() {
  QV_ASSERT_MAIN_THREAD();
  if (m_delegate) m_delegate->OnBrowserClientPromptInsecureConnection(this);
}

// ---- Configuration.

const BrowserClientConfig& BrowserClientImpl::GetConfig() {
  QV_ASSERT_MAIN_THREAD();
  return m_config;
}

// Works from m_config, so the configuration must be stored before the call. If the session manager
// is ready on Wi-Fi, occasion 1 with level 60 selects the quality method with "60". If it is not
// ready, the network is not asked about and compression is set to none.
void BrowserClientImpl::ApplyImageCompression() {
  const bool ready = m_sessionManager->GetState() == SessionManager::StateReady;
  if (ready && CompressionApplies(m_config.imageCompressionOccasion, m_sessionManager->UsingWiFiNetwork())) {
    RxContext::Instance()->SetImageCompressionMethod(RxContext::kImageCompressionQuality,
                                                     std::to_string(m_config.imageCompressionLevel));
  } else {
    RxContext::Instance()->SetImageCompressionMethod(RxContext::kImageCompressionNone, "");
  }
}

void BrowserClientImpl::SetConfig(const BrowserClientConfig& config) {
  QV_ASSERT_MAIN_THREAD();
  // Without a device there is nothing to send to. The configuration is kept, and SetUpNewSession
  // passes it on once a device exists.
  if (!m_device) {
    m_config = config;
    return;
  }
  RepDevice& device = *m_device;
  device.SetFeature(RepDevice::kEnablePopupBlocker, config.enablePopupBlocker);
  device.SetUserAgentMode(config.mobileBrowserMode ? RepDevice::kUserAgentModeMobile
                                                   : RepDevice::kUserAgentModeDefault);
  device.SetFlashSupportMode(static_cast<RepDevice::FlashSupportMode>(config.flashSupportMode));
  PrDisplayRemote::SetDefaultVideoQuality(config.flashQuality);

  // Becomes true when text reflow, fixed positioning or overflow scrolling differs from what the
  // device has now. These three need the pages loaded again, while the other settings are sent
  // without a reload. Passing an unchanged configuration therefore reloads nothing.
  bool reload = false;
  if (device.IsTextReflowEnabled() != config.enableTextReflow) {
    device.SetTextReflow(config.enableTextReflow);
    reload = true;
  }
  device.SetFuzzySpot(config.enableFuzzySpot);
  if (device.IsFixedPositionEnabled() != config.enableFixedPosition) {
    device.SetFixedPosition(config.enableFixedPosition);
    device.SetFixedPositionConfiguration(static_cast<RepDevice::FixedPositionConfiguration>(2));
    reload = true;
  }
  if (device.IsEnableSpeedOverflowScroll() != config.enableOverflowScroll) {
    device.SetEnableSpeedOverflowScroll(config.enableOverflowScroll);
    reload = true;
  }
  RxConfig::Instance()->onDemandImageLoading = config.imageLoadPolicy;
  device.SetFeature(RepDevice::kForceWindowedFlashPlugin, config.forceWindowedFlashPlugin);
  device.SetSavePassword(config.enableSavePassword);
  device.SetEnableDNT(config.enableDoNotTrack);
  device.SetSearchEngineURL(config.searchEngineURL);
  // Stored before the next call, because ApplyImageCompression reads the occasion and the level
  // from m_config.
  m_config = config;
  ApplyImageCompression();
  m_cookieKeeper->SetPersistOnChange(m_config.persistCookiesOnChange);

  if (!reload) return;
  // Both loops use the same copy, so pages that open or close during a reload do not disturb the
  // iteration. Activated pages go first and do not wait behind the others.
  const std::vector<SmartPointer<BrowserPageImpl>> pages = PagesCopy();
  for (const SmartPointer<BrowserPageImpl>& page : pages) {
    if (page->IsActivated()) page->Reload();
  }
  for (const SmartPointer<BrowserPageImpl>& page : pages) {
    if (!page->IsActivated()) page->Reload();
  }
}

bool BrowserClientImpl::QueryCorvelData(const std::string& key, std::string& value) {
  return m_corvelClient->Query(key, value);
}

void BrowserClientImpl::QueryCorvelData(const std::string& key, std::vector<std::string>& values) {
  m_corvelClient->Query(key, values);
}

void BrowserClientImpl::SetLandscapeMode(bool landscape) {
  QV_ASSERT_MAIN_THREAD();
  // The mode is not stored, so the call has no effect while there is no device.
  if (m_device) m_device->SetLandscapeMode(landscape);
}

// ---- The configuration server and the account.

void BrowserClientImpl::OnCorvelClientTalvoIdChanged(CorvelClient*, const std::string& talvoId) {
  QV_ASSERT_MAIN_THREAD();
  // Kept in m_config too, because SetUpNewSession gives this field to the sync glue when the next
  // session begins.
  m_config.clientInfo.clientId = talvoId;
  if (m_state == ConnectionConnected && m_device) m_device->SetClientInfo(m_config.clientInfo);
  if (m_syncGlue) m_syncGlue->SetClientId(talvoId);
  if (m_delegate) m_delegate->OnBrowserClientCorvelClientTalvoIdChanged(this, talvoId);
}

void BrowserClientImpl::OnCorvelClientResultChanged(CorvelClient* client) {
  QV_ASSERT_MAIN_THREAD();
  std::string value;
  // The server addresses are updated before the delegate hears of the new data, so a reconnect it
  // asks for in its callback comes after the update.
  if (client->Query("ip_config", value)) ServerAddressManager::Instance()->UpdateFromCorvelSetting(value);
  if (m_delegate) m_delegate->OnBrowserClientCorvelDataChanged(this);
}

void BrowserClientImpl::OnTalvoAccountLoginStatusChanged(bool loggedIn, const std::string& email) {
  QV_ASSERT_MAIN_THREAD();
  // On a logout the device gets an empty address, whatever the email argument holds.
  if (m_device) m_device->SetTalvoAccountEmail(loggedIn ? email : std::string());
  if (m_delegate) m_delegate->OnBrowserClientTalvoAccountLoginStatusChanged(this);
}

// ---- Stored data.

void BrowserClientImpl::ClearCookies() {
  QV_ASSERT_MAIN_THREAD();
  // The server's copy is cleared now if the device is connected, and otherwise by the next
  // connection through SendRememberedServerClears. The local cookies below go at once in both
  // cases.
  if (DeviceConnected()) {
    m_device->ClearCookies();
  } else {
    RememberServerClears(true, false);
  }
  m_cookieKeeper->ClearCookies();
  // The sites' stored data goes with their cookies.
  BrowserDOMStorage::ClearAll(BrowserDOMStorage::DefaultDirectory());
}

void BrowserClientImpl::ClearPasswords() {
  QV_ASSERT_MAIN_THREAD();
  m_passwordKeeper->ClearPasswords();
}

void BrowserClientImpl::ClearAuthToken() {
  QV_ASSERT_MAIN_THREAD();
  // The device may be null here: the stored tokens are deleted all the same, and only the notice
  // to the device is left out.
  m_authTokens.ClearAuthToken(m_device.get());
}

void BrowserClientImpl::OnReceiveAuthToken(AuthProvider provider, const std::string& token) {
  m_authTokens.OnReceiveAuthToken(provider, token);
}

// ---- Background and foreground.

void BrowserClientImpl::OnApplicationEnterBackground() {
  QV_ASSERT_MAIN_THREAD();
  // Calls are counted, and only the first does the work. Two calls take the count from 0 to 1,
  // which saves and flushes, and from 1 to 2, which returns here. It then takes two foreground
  // calls to get back to 0.
  if (m_backgroundCount++ > 0) return;
  m_sessionManager->AppBecomeBackground();
  // The cookie store exists only after the first session has been set up; before that the save is
  // skipped.
  if (m_cookieStore) m_cookieKeeper->SaveCookie();
  RxContext* rx = RxContext::Instance();
  if (SmartPointer<RxFontCache> fonts = rx->GetFontCache()) fonts->Save(m_config.fontCacheFile);
  if (BucketStore* images = rx->GetImageCache()) images->Flush(true);
}

void BrowserClientImpl::OnApplicationEnterForeground() {
  QV_ASSERT_MAIN_THREAD();
  // A foreground call with no background call before it is ignored, so the count cannot go below
  // zero.
  if (m_backgroundCount == 0) return;
  if (--m_backgroundCount == 0) m_sessionManager->AppBecomeForeground();
}

// ---- Pages and the objects the server makes.

std::vector<SmartPointer<BrowserPageImpl>> BrowserClientImpl::PagesCopy() const { return m_pages; }

std::vector<SmartPointer<BrowserPage>> BrowserClientImpl::GetPages() {
  QV_ASSERT_MAIN_THREAD();
  return std::vector<SmartPointer<BrowserPage>>(m_pages.begin(), m_pages.end());
}

int BrowserClientImpl::GetAvailablePageID() {
  QV_ASSERT_MAIN_THREAD();
  // An empty set is filled from the pages the app already counts as open, so their ids are not
  // given out again. This happens on the first call and again whenever the last id has been
  // released.
  if (m_pageIds.empty() && m_delegate) {
    for (const SmartPointer<BrowserPageInfo>& info : m_delegate->GetOpenedPages(this)) {
      if (info) m_pageIds.insert(info->pageId);
    }
  }
  int id = kOverflowPageId;
  // Takes the lowest free id in the range, so ids of closed pages are used again. If the first two
  // are taken, the third is returned; if the whole range is taken, id keeps the overflow value set
  // above.
  for (int candidate = kFirstPageId; candidate <= kLastPageId; ++candidate) {
    if (!m_pageIds.count(candidate)) {
      id = candidate;
      break;
    }
  }
  // Past the range ids go on upwards, so that none in use is handed out
  // twice.
  while (m_pageIds.count(id)) ++id;
  // Reserved at once, before any page exists, so a second call made while the page is still being
  // built gets a different id.
  m_pageIds.insert(id);
  return id;
}

SmartPointer<BrowserPage> BrowserClientImpl::NewPage(const std::string& url, const RxIntSize& size,
                                                     BrowserPage::BrowserMode mode, void* creator, int pageId,
                                                     bool incognito, const RepView::DialogInfo* dialogInfo) {
  QV_ASSERT_MAIN_THREAD();
  BrowserPageDelegateFactory::PageCreateInfo info;
  info.url = url;
  info.fromServer = false;
  info.initiallyActivated = true;
  info.creator = creator;
  BrowserPageDelegateFactory* factory = m_delegate ? m_delegate->GetBrowserPageDelegateFactory() : nullptr;
  // Without a factory the page is created with a null delegate.
  BrowserPageDelegate* pageDelegate = factory ? factory->CreateBrowserPageDelegate(info) : nullptr;
  // Ids below 1 ask for a free one. An id chosen by the caller is recorded as taken, so that the
  // search passes over it later.
  if (pageId < 1) {
    pageId = GetAvailablePageID();
  } else {
    m_pageIds.insert(pageId);
  }
  SmartPointer<BrowserPageImpl> page =
      BrowserPageImpl::CreateFromLocal(this, pageDelegate, url, RxIntRect(0, 0, size.width, size.height), true,
                                       mode, pageId, incognito, dialogInfo);
  // The page joins the list only after it has been built, so GetPages does not show it while
  // CreateFromLocal is running.
  m_pages.push_back(page);
  return SmartPointer<BrowserPage>(page.get());
}

void BrowserClientImpl::OnBrowserPageWillClose(BrowserPageImpl* page) {
  QV_ASSERT_MAIN_THREAD();
  // The list may hold the last reference to the page. This one keeps it alive past the erase, for
  // the delegate call and the id lookup that follow.
  SmartPointer<BrowserPageImpl> keep(page);
  auto found = std::find(m_pages.begin(), m_pages.end(), keep);
  // A page that is no longer listed has already been reported, so a repeated call does not tell
  // the delegate twice.
  if (found == m_pages.end()) return;
  m_pages.erase(found);
  if (m_delegate) m_delegate->OnBrowserClientDidRemovePage(this, page);
  // Released after the delegate call, so a page opened from that callback cannot receive the id of
  // the one being removed.
  m_pageIds.erase(page->GetPageID());
}

// Sorts new server objects by their type attribute; objects without a string type, or with a type
// not listed here, are ignored. It makes no main-thread check. Views and frames are posted to the
// main thread, while the other kinds are handled directly on the calling thread.
void BrowserClientImpl::OnObjectCreated(RepContext* context, SmartPointer<RepObject> object) {
  const PackValue type = object->GetAttribute(RepObject::kTypeAttribute);
  if (!type.IsString()) return;
  const std::string& name = type.GetString();
  SmartPointer<SocketThread> thread = context ? context->GetSocketThread() : nullptr;
  if (name == RepView::s_typeName) {
    // A view the server renders in mode 2 gets no page.
    if (rep_fields::Int32Of(object->GetAttribute(RepView::kAttrRenderMode)) == 2) return;
    // No later package of the session is handled until the page exists.
    if (thread) thread->SuspendEvent();
    // The posted task normally resumes the events. If it could not be posted it will never run, so
    // they are resumed here; otherwise the session's packages would stay held back for good.
    if (!TaskRunner::PostClosureInMainThread(
            FROM_HERE, Closure(BindSmart(this, &BrowserClientImpl::CreateRepView, object, thread)))) {
      if (thread) thread->ResumeEvent();
    }
  } else if (name == RepFrame::s_typeName) {
    if (thread) thread->SuspendEvent();
    // Follows the same pattern as for views: one suspend is matched by one resume, either in the
    // task or here.
    if (!TaskRunner::PostClosureInMainThread(
            FROM_HERE, Closure(BindSmart(this, &BrowserClientImpl::CreateRepFrame, object, thread)))) {
      if (thread) thread->ResumeEvent();
    }
  } else if (name == FastEventChannel::TypeName()) {
    // Created before the lock is taken, so the lock covers only the replacement that
    // GetFastEventChannel must not see half done.
    SmartPointer<FastEventChannelClient> channel = FastEventChannelClient::Create(object);
    ScopeLocker locker(m_lock);
    m_fastEventChannel = std::move(channel);
  } else if (name == RepProxy::s_typeName) {
    if (BrowserDeviceEvents* events = DeviceEvents()) events->OnRequestChannelCreated(std::move(object));
  } else if (name == RepDOMStorage::s_typeName) {
    BrowserDOMStorage::CreateFromRemote(object);
  }
}

void BrowserClientImpl::CreateRepView(SmartPointer<RepObject> object, SmartPointer<SocketThread> thread) {
  QV_ASSERT_MAIN_THREAD();
  // After Shutdown no page is made, but the events are still resumed below. An early return added
  // to this method would have to resume them as well, or the socket thread would stay suspended.
  if (!m_shutDown) {
    const PackValue activated = object->GetAttribute(RepView::kAttrActivated);
    BrowserPageDelegateFactory::PageCreateInfo info;
    info.fromServer = true;
    info.initiallyActivated = rep_fields::BoolOf(activated);
    BrowserPageDelegateFactory* factory = m_delegate ? m_delegate->GetBrowserPageDelegateFactory() : nullptr;
    BrowserPageDelegate* pageDelegate = factory ? factory->CreateBrowserPageDelegate(info) : nullptr;
    // The server's view brings no page id, so one is picked from the same pool that NewPage uses.
    const int id = GetAvailablePageID();
    m_pages.push_back(BrowserPageImpl::CreateFromRemote(this, pageDelegate, object, id));
  }
  if (thread) thread->ResumeEvent();
}

void BrowserClientImpl::CreateRepFrame(SmartPointer<RepObject> object, SmartPointer<SocketThread> thread) {
  QV_ASSERT_MAIN_THREAD();
  // The object can be deleted between the posting of this task and its run, so that is checked
  // here, on the main thread.
  if (!m_shutDown && !object->IsDeleted()) RepFrame::NewFromRemote(object);
  if (thread) thread->ResumeEvent();
}

// ---- The device's events, downloads and requests, web messages and sync:
// each goes to the part that serves it, which keeps its own thread rules.

BrowserDeviceEvents* BrowserClientImpl::DeviceEvents() const {
  // The gate for calls coming from the device: once Shutdown has stored false they get null and
  // are dropped, although the part itself lives until the client is destroyed. The result is also
  // null when the client was made without a delegate. Methods called by the app test
  // m_deviceEvents directly instead.
  return m_forwarding.load() ? m_deviceEvents.get() : nullptr;
}

BrowserWebMessages* BrowserClientImpl::WebMessages() const {
  return m_forwarding.load() ? m_webMessages.get() : nullptr;
}

void BrowserClientImpl::ClearImageCache() {
  QV_ASSERT_MAIN_THREAD();
  // Like ClearCookies, this clears the server's cache now or leaves it for the next connection,
  // and clears the local one either way.
  if (DeviceConnected()) {
    m_device->ClearResourceCache();
  } else {
    RememberServerClears(false, true);
  }
  BucketStore* images = RxContext::Instance()->GetImageCache();
  // The device is tested here, not the connection: once SetUpNewSession has run, the cache stays
  // open even while the connection is lost.
  if (m_device && images) {
    // The cache a session opened: reset in memory and on disk.
    images->Reset();
  } else {
    // None is open yet: its files go, and the next session's opens empty.
    private_file::RemoveFilesIn(m_config.imageCacheDirectory);
  }
}

void BrowserClientImpl::FreeImageResourceMemory() {
  QV_ASSERT_MAIN_THREAD();
  // Three seconds, given to both calls so that decoders and embedded images follow the same delay.
  constexpr int kRestoreDelayMs = 3000;
  RxImageDecoderManager::SharedInstance()->FreeResources(kRestoreDelayMs);
  RxEmbeddedObjectRemote::FreeAllImageResources(kRestoreDelayMs);
}

HostAddr BrowserClientImpl::GetVideoProxyServerAddr() {
  QV_ASSERT_MAIN_THREAD();
  if (!m_session) return HostAddr();
  HostAddr address = m_sessionManager->GetConnectedZEVAddr();
  // The proxy shares the session's host and differs only in its port. With a session on port 443
  // and a device reporting 8080, the result is the same host with port 8080. Without a session the
  // address is empty.
  if (m_device) address.SetPort(m_device->GetHttpProxyPort());
  return address;
}

void BrowserClientImpl::RespondAuthResult(const std::string& userName, const std::string& password, bool remember,
                                          const std::string& host, const std::string& realm) {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->RespondAuthResult(userName, password, remember, host, realm);
}

void BrowserClientImpl::OnWriteLocalClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnWriteLocalClipboard(type, data);
}

void BrowserClientImpl::WriteRemoteClipboard(BrowserInputEvent::ClipboardDataType type, const std::string& data) {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->WriteRemoteClipboard(type, data);
}

void BrowserClientImpl::Ping(int timeoutMs) {
  QV_ASSERT_MAIN_THREAD();
  // The value is cast to unsigned below, where -1 would become 4294967295 ms, a wait of nearly 50
  // days. Zero is passed on.
  if (timeoutMs < 0) {
    DebugStringPrintf("WARNING! BrowserClient::Ping: time-out %d ms is negative; no ping sent.", timeoutMs);
    return;
  }
  if (m_deviceEvents) m_deviceEvents->Ping(static_cast<uint32_t>(timeoutMs));
}

void BrowserClientImpl::RestartDownload(DownloadID id, const std::string& url, const std::string& referrer) {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->RestartDownload(id, url, referrer);
}

void BrowserClientImpl::RespondDownloadPrompt(DownloadID id, DownloadResponse response,
                                              CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  // The id is the one OnConfirmDownload gave to the app's side, and it ties this answer to that
  // download.
  if (m_deviceEvents) m_deviceEvents->RespondDownloadPrompt(id, response, provider);
}

void BrowserClientImpl::RequestD2CToken(CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->RequestD2CToken(provider);
}

void BrowserClientImpl::ClearDownloadToCloudToken() {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->ClearDownloadToCloudToken();
}

void BrowserClientImpl::WriteServerLog(const std::string& type, const std::string& message) {
  QV_ASSERT_MAIN_THREAD();
  if (m_deviceEvents) m_deviceEvents->WriteServerLog(type, message);
}

void BrowserClientImpl::SignOutTalvoSync() {
  QV_ASSERT_MAIN_THREAD();
  if (m_syncGlue) m_syncGlue->SignOutTalvoSync();
}

bool BrowserClientImpl::IsSignedInTalvoSync() {
  QV_ASSERT_MAIN_THREAD();
  return m_syncGlue && m_syncGlue->IsSignedInTalvoSync();
}

bool BrowserClientImpl::IsTalvoSyncError() {
  QV_ASSERT_MAIN_THREAD();
  // Without the sync glue there is no sync to fail, so the answer is false.
  return m_syncGlue && m_syncGlue->IsTalvoSyncError();
}

void BrowserClientImpl::RestartTalvoSyncIfNeed() {
  QV_ASSERT_MAIN_THREAD();
  if (m_syncGlue) m_syncGlue->RestartTalvoSyncIfNeed();
}

std::string BrowserClientImpl::GetChromeBookmarks() {
  QV_ASSERT_MAIN_THREAD();
  // Without sync the caller gets the empty snapshot constant instead of an empty string, so the
  // result keeps the graph format.
  return m_syncGlue ? m_syncGlue->GetChromeBookmarks() : std::string(kEmptySnapshotInGraphFormat);
}

void BrowserClientImpl::OnShowAuthPrompt(int frameObjectId, const std::string& host, const std::string& realm) {
  // The frame is passed on as a number; the device events turn it into a BrowserFrame with the
  // lookup given to them in CreateDeviceParts.
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnShowAuthPrompt(frameObjectId, host, realm);
}

void BrowserClientImpl::OnReadBookmark() {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnReadBookmark();
}

void BrowserClientImpl::OnReadExtensionList() {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnReadExtensionList();
}

void BrowserClientImpl::OnWriteBookmark(const std::string& xml) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnWriteBookmark(xml);
}

void BrowserClientImpl::OnAckPing() {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnAckPing();
}

void BrowserClientImpl::OnNotifyWebMessage(const std::string& text) {
  // Web messages pass the same m_forwarding gate as device events, so both stop together at
  // Shutdown.
  if (BrowserWebMessages* messages = WebMessages()) messages->OnNotifyWebMessage(text);
}

void BrowserClientImpl::OnSendWebMessage(const std::string& text) {
  if (BrowserWebMessages* messages = WebMessages()) messages->OnSendWebMessage(text);
}

void BrowserClientImpl::OnSetDownloadState(const DownloadID& id, const std::string& text, DownloadState state,
                                           DownloadFailReason reason) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnSetDownloadState(id, text, state, reason);
}

void BrowserClientImpl::OnSetDownloadProgress(const DownloadID& id, long long bytes) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnSetDownloadProgress(id, bytes);
}

void BrowserClientImpl::OnConfirmDownload(DownloadID id, const std::string& url, const std::string& referrer,
                                          const std::string& fileName, const std::string& mimeType,
                                          const std::string& disposition, long long contentLength) {
  if (BrowserDeviceEvents* events = DeviceEvents())
    events->OnConfirmDownload(id, url, referrer, fileName, mimeType, disposition, contentLength);
}

void BrowserClientImpl::OnCancelD2CTokenRequest(CloudStorageProvider provider) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnCancelD2CTokenRequest(provider);
}

void BrowserClientImpl::OnReceiveD2CToken(CloudStorageProvider provider, const std::string& token) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnReceiveD2CToken(provider, token);
}

void BrowserClientImpl::OnNotifyD2CTokenIsValid(CloudStorageProvider provider, bool valid) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnNotifyD2CTokenIsValid(provider, valid);
}

void BrowserClientImpl::OnWarnMemoryLimit(unsigned int value1, unsigned int value2, unsigned int value3) {
  // The three values are passed on in the order received and are not interpreted here.
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnWarnMemoryLimit(value1, value2, value3);
}

void BrowserClientImpl::OnEnableGPS(bool on) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnEnableGPS(on);
}

void BrowserClientImpl::OnReceiveConsoleLog(int level, const std::string& message, const std::string& source,
                                            int line) {
  if (BrowserDeviceEvents* events = DeviceEvents()) events->OnReceiveConsoleLog(level, message, source, line);
}

// The server's answer to an authorization request the client never makes.
void BrowserClientImpl::OnRespondOAuth2Code(AuthProvider, const std::string&) {}

}  // namespace quorvex
