/*
 * Ties a bookmark sync manager to the browser client: it keeps the sign-in state, starts, retries
 * and stops the sync, and holds the latest bookmark snapshot in memory and in a cache file. A
 * start goes from StartTalvoSync through the manager's SetUp to OnSetUp, then Start, then OnStart,
 * which stores the snapshot and marks the state started. The manager's callbacks share state with
 * the main thread under m_syncLock, check again for kIdle after each gap in the lock because a
 * sign-out may have come between, and post delegate reports to the main thread. A long poll for
 * the browser extension runs beside this and forces a server update once it is answered.
 */
#include "client/browser/BrowserSyncGlue.h"

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/system/FileSystem.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"
#include "client/browser/BrowserCredentialKeys.h"
#include "client/browser/PrivateFile.h"
#include "client/public/BrowserClientDelegate.h"
#include "platform/foundation/RunLoop.h"
#include "protocol/RepStateCheck.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

namespace {

// The one type started, stopped and snapshotted here. Callbacks for another type leave the
// snapshot and the cache alone.
constexpr SyncType kBookmarks = SyncTypeChromeBookmark;
// How long Shutdown waits for the sync worker to finish what was queued.
constexpr std::chrono::milliseconds kShutdownBound(120000);
// A long-poll answer is one small object.
constexpr uint64_t kMaxPollReplyValues = 64;

// Only a refused account ends the sign-in; the rest can pass.
bool IsAccountError(SyncError error) { return error == SyncErrorNotSetUp; }

std::string CacheFilePath(const std::string& configured) {
  if (!configured.empty()) return configured;
  FileSystem* fs = FileSystem::Instance();
  return fs->GetSystemDirectory(FileSystem::kCachesDirectory).Append(BrowserSyncGlue::kCacheFileName).c_str();
}

}  // namespace

// Members are initialized in the order of their declaration, so m_settings has to be declared
// before m_cacheFile and m_retryDelayMs, which read it. The parameter is moved from and must not
// be read after that.
BrowserSyncGlue::BrowserSyncGlue(BrowserClientDelegate* delegate, BrowserClient* client, Settings settings)
    : m_delegate(delegate),
      m_client(client),
      m_settings(std::move(settings)),
      m_cacheFile(CacheFilePath(m_settings.cacheFile)),
      m_retryDelayMs(m_settings.retryMs) {
  SmartPointer<SyncManager> manager = SyncManager::Create(this, m_settings.syncServerUrl,
                                                         m_settings.notificationServerUrl, m_settings.caCertificateFile);
  // The lock covers only the publication of the pointer, which Manager() reads under the same
  // lock.
  ScopeLocker locker(m_syncLock);
  m_syncManager = std::move(manager);
}

// Returns a counted reference, so the manager outlives the lock for the caller even if Shutdown
// takes it out meanwhile. Null after Shutdown, so callers check it.
SmartPointer<SyncManager> BrowserSyncGlue::Manager() const {
  ScopeLocker locker(m_syncLock);
  return m_syncManager;
}

// After an explicit Shutdown this second call finds no manager and returns at once. The
// main-thread assertion in Shutdown applies to destruction too.
BrowserSyncGlue::~BrowserSyncGlue() { Shutdown(); }

// Takes the manager and the poll out under the lock, cuts off posted work, stops the manager and
// then waits for the sync worker. The wait is bounded per fence, so two fences can take up to
// 240000 ms in all.
void BrowserSyncGlue::Shutdown() {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<SyncManager> manager;
  SmartPointer<URLFetcher> fetcher;
  {
    ScopeLocker locker(m_syncLock);
    manager.swap(m_syncManager);
    fetcher.swap(m_syncFetcher);
  }
  if (!manager) return;
  // Must come before the waits below: they run the main loop, which would otherwise still deliver
  // closures bound to this object.
  InvalidateWeakBindings();
  m_retry.Cancel();
  if (fetcher) fetcher->AsyncCancel();
  manager->Stop(kBookmarks);
  // Gives up the local reference before the fences are queued; held any longer, it would keep the
  // manager alive through the waits.
  manager = nullptr;
  // Twice: the manager is destroyed on the worker by the work queued before
  // the first fence, and what that queued runs before the second.
  for (int i = 0; i < 2; ++i) {
    // Shared with the closure rather than kept on the stack, so that a worker finishing after the
    // bound still writes to live memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    GetSyncTaskRunner()->PostClosure(FROM_HERE, [done] { done->store(true); });
    if (!platform::RunLoop::Main().RunUntil([&] { return done->load(); }, kShutdownBound)) {
      DebugStringPrintf("BrowserSyncGlue: the sync worker did not finish within %lld ms.",
                        static_cast<long long>(kShutdownBound.count()));
    }
  }
}

void BrowserSyncGlue::PostToMain(Closure closure) {
  TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(closure));
}

// The value stays empty when the delegate puts nothing in it; callers take empty as "not stored".
std::string BrowserSyncGlue::LoadCredential(const char* key) const {
  std::string value;
  m_delegate->OnBrowserClientLoadCredential(m_client, key, value);
  return value;
}

// ---- Sign-in state ----

bool BrowserSyncGlue::IsSignedInTalvoSync() {
  QV_ASSERT_MAIN_THREAD();
  // Only a positive answer is remembered. While signed out, each call asks the delegate again, so
  // a token saved later is noticed; SignOutInternal clears the flag.
  if (m_signedIn) return true;
  m_signedIn = !LoadCredential(credential_keys::kTalvoSyncAuthToken).empty();
  return m_signedIn;
}

bool BrowserSyncGlue::IsTalvoSyncError() const {
  ScopeLocker locker(m_syncLock);
  return m_syncError;
}

BrowserSyncGlue::State BrowserSyncGlue::GetStateForTesting() const {
  ScopeLocker locker(m_syncLock);
  return m_syncState;
}

bool BrowserSyncGlue::IsExtensionReadyForTesting() const {
  ScopeLocker locker(m_syncLock);
  return m_syncExtensionReady;
}

const char* BrowserSyncGlue::StateName(State state) {
  switch (state) {
    case kIdle:
      return "idle";
    case kStarting:
      return "starting";
    case kStarted:
      return "started";
  }
  return "?";
}

// Refuses only kIdle to kStarted, since a start has to pass through kStarting. Going back from
// kStarted to kStarting is legal and is what a failed start does in HandleSyncError.
bool BrowserSyncGlue::IsLegalTransition(State from, State to) { return to != kStarted || from != kIdle; }

// The caller holds m_syncLock.
void BrowserSyncGlue::SetSyncStateLocked(State next) {
  QV_DCHECK_TRANSITION(IsLegalTransition(m_syncState, next), "BrowserSyncGlue", StateName(m_syncState),
                       StateName(next));
  m_syncState = next;
}

// Claims kStarting under the lock before anything else, so that a second call cannot set the
// manager up twice. True means that the set-up was requested or that sync is already started, not
// that data has arrived; the outcome comes through OnSetUp and OnStart.
bool BrowserSyncGlue::StartTalvoSync(bool associate) {
  QV_ASSERT_MAIN_THREAD();
  SmartPointer<SyncManager> manager = Manager();
  if (!manager || !IsSignedInTalvoSync()) return false;
  std::string clientId;
  {
    ScopeLocker locker(m_syncLock);
    // A start under way gives false, a finished one true; the associate argument has no effect in
    // either case.
    if (m_syncState != kIdle) return m_syncState == kStarted;
    SetSyncStateLocked(kStarting);
    clientId = m_clientId;
  }
  // The delegate is called with the lock released, so it may call back into methods that take it.
  // The state claimed above keeps other starts out meanwhile.
  const std::string token = LoadCredential(credential_keys::kTalvoSyncAuthToken);
  const std::string userId = LoadCredential(credential_keys::kTalvoSyncUserId);
  if (token.empty() || m_settings.deviceId.empty() || clientId.empty()) {
    // Idle again; the start runs when the client id arrives.
    ScopeLocker locker(m_syncLock);
    SetSyncStateLocked(kIdle);
    // Unset means that no start waits; a value means that one does, and is its associate argument.
    // A missing token or device id alone leaves nothing waiting.
    if (clientId.empty()) m_startWaitingForId = associate;
    return false;
  }
  {
    ScopeLocker locker(m_syncLock);
    // Kept for OnSetUp, which passes it to the manager's Start, and for Retry, which repeats the
    // start with the same choice.
    m_syncAssociate = associate;
    m_startWaitingForId.reset();
  }
  manager->SetUp(SyncManagerConfig{m_settings.deviceId, clientId, m_settings.baseDirectory, token, userId});
  return true;
}

// A non-empty id takes the waiting start out by swap, so it runs once. An empty id is stored but
// leaves the start waiting. The start runs after the lock is released because StartTalvoSync takes
// it itself.
void BrowserSyncGlue::SetClientId(const std::string& clientId) {
  QV_ASSERT_MAIN_THREAD();
  std::optional<bool> waiting;
  {
    ScopeLocker locker(m_syncLock);
    m_clientId = clientId;
    if (!clientId.empty()) waiting.swap(m_startWaitingForId);
  }
  if (waiting) StartTalvoSync(*waiting);
}

void BrowserSyncGlue::SignOutTalvoSync() {
  QV_ASSERT_MAIN_THREAD();
  SignOutInternal(false);
}

void BrowserSyncGlue::SignOutForAccountError() {
  QV_ASSERT_MAIN_THREAD();
  SignOutInternal(true);
}

// Deletes the credentials, stops and clears the manager, then resets the shared state in one hold
// of the lock. From then on callbacks that find kIdle keep nothing. The delegate is told only when
// the account was refused, not when the sign-out was asked for.
void BrowserSyncGlue::SignOutInternal(bool tellDelegate) {
  m_retry.Cancel();
  ResetRetryDelay();
  // With no stored token there is no account to clear; only the state and a waiting start are
  // reset, and the delegate hears nothing.
  if (!IsSignedInTalvoSync()) {
    ScopeLocker locker(m_syncLock);
    SetSyncStateLocked(kIdle);
    m_startWaitingForId.reset();
    return;
  }
  m_signedIn = false;
  m_delegate->OnBrowserClientDeleteCredential(m_client, credential_keys::kTalvoSyncAuthToken);
  m_delegate->OnBrowserClientDeleteCredential(m_client, credential_keys::kTalvoSyncUserId);
  if (SmartPointer<SyncManager> manager = Manager()) {
    manager->Stop(kBookmarks);
    manager->ClearAllData();
  }
  SmartPointer<URLFetcher> fetcher;
  {
    ScopeLocker locker(m_syncLock);
    m_syncError = false;
    SetSyncStateLocked(kIdle);
    m_syncExtensionReady = false;
    m_syncAssociate = true;
    m_snapshot.reset();
    m_lastSyncedTime = 0;
    m_startWaitingForId.reset();
    fetcher.swap(m_syncFetcher);
    // The account's bookmarks leave the device with it. Under the lock: the
    // sync worker writes the cache under it too, only while not idle.
    FileSystem::Instance()->RemoveFile(m_cacheFile);
  }
  // Already out of m_syncFetcher, so a completion that still arrives fails the identity check in
  // OnURLFetchCompleted.
  if (fetcher) fetcher->AsyncCancel();
  if (tellDelegate) m_delegate->OnSignInTalvoSync(m_client, false);
}

void BrowserSyncGlue::ProcessTalvoSyncAuthToken(const AuthTokenPack& pack) {
  QV_ASSERT_MAIN_THREAD();
  // A device that is already signed in keeps its stored token; the one in the pack is then not
  // saved.
  if (!IsSignedInTalvoSync() && !pack.authToken.empty()) {
    // Both credentials are saved before the start, because StartTalvoSync loads them back through
    // the delegate.
    m_delegate->OnBrowserClientSaveCredential(m_client, credential_keys::kTalvoSyncAuthToken, pack.authToken);
    m_delegate->OnBrowserClientSaveCredential(m_client, credential_keys::kTalvoSyncUserId, pack.userId);
    StartTalvoSync(true);
    m_delegate->OnSignInTalvoSync(m_client, true);
  }
  StartTalvoSync(false);
  if (!pack.passcode.empty()) WaitForExtension(pack.passcode);
}

// ---- The extension long poll ----

void BrowserSyncGlue::WaitForExtension(const std::string& passcode) {
  std::string url = m_settings.notificationServerUrl;
  // Removes one trailing slash, so a base with or without it gets a single slash before "get".
  if (!url.empty() && url.back() == '/') url.pop_back();
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url + "/get");
  if (!fetcher) return;
  fetcher->SetMethod("POST");
  // The key is derived from the passcode: "abc" polls for "abc-data-synced".
  fetcher->AddHttpPostForm("key", passcode + "-data-synced");
  fetcher->AddHttpPostForm("wait", "true");
  fetcher->SetTimeoutMS(m_settings.longPollTimeoutMs);
  fetcher->SetMaxResponseSize(m_settings.maxPollReplyBytes);
  if (!m_settings.caCertificateFile.empty()) fetcher->SetCACertificateFile(m_settings.caCertificateFile);
  // A poll that cannot start leaves the previous one in place. One that starts must be in
  // m_syncFetcher before its completion is handled, or it would be dropped as outdated.
  if (!fetcher->AsyncStart(this)) return;
  SmartPointer<URLFetcher> previous;
  {
    ScopeLocker locker(m_syncLock);
    previous.swap(m_syncFetcher);
    m_syncFetcher = fetcher;
  }
  if (previous) previous->AsyncCancel();
}

void BrowserSyncGlue::OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string&) {
  QV_ASSERT_MAIN_THREAD();
  {
    ScopeLocker locker(m_syncLock);
    // Only the current poll counts; one that was replaced or cancelled by a sign-out is ignored.
    if (!fetcher || fetcher != m_syncFetcher) return;
    m_syncFetcher = nullptr;
  }
  // A timeout only means that the extension did not answer in time: the delegate is not told and
  // no new poll is started here.
  if (fetcher->IsTimeout()) return;
  Json::Value answer;
  const std::string& content = fetcher->GetResponseContent();
  // The order matters: the number of values is bounded before parsing, and the type is checked
  // before asInt. {"error_code":0} passes; {"error_code":"0"} fails because a string is not an
  // int.
  const bool ok = !fetcher->IsError() && fetcher->GetLastHTTPStatuCode() == 200 &&
                  HasAtMostJsonValues(content, kMaxPollReplyValues) && ParseJson(content, answer) &&
                  answer.isObject() && answer.isMember("error_code") && answer["error_code"].isInt() &&
                  answer["error_code"].asInt() == 0;
  if (!ok) {
    TellExtensionActivated(false);
    return;
  }
  State state;
  {
    ScopeLocker locker(m_syncLock);
    // The flag is set and the state read in one hold of the lock, and OnStart sets kStarted and
    // reads the flag in one hold too. Whichever comes second sees the other and forces the update,
    // so neither order loses it.
    m_syncExtensionReady = true;
    state = m_syncState;
  }
  // The delegate hears of it once the server's data was fetched.
  if (state != kStarted) return;
  if (SmartPointer<SyncManager> manager = Manager()) manager->ForceUpdateFromServer();
}

// Clearing the flag stops OnServerUpdated from reporting this activation again on later updates.
void BrowserSyncGlue::TellExtensionActivated(bool activated) {
  QV_ASSERT_MAIN_THREAD();
  {
    ScopeLocker locker(m_syncLock);
    m_syncExtensionReady = false;
  }
  m_delegate->OnTalvoSyncChromeExtensionActivated(m_client, activated);
}

void BrowserSyncGlue::TellDataUpdate(SyncType type, bool fromStart, int64_t version) {
  QV_ASSERT_MAIN_THREAD();
  m_delegate->OnTalvoSyncDataUpdate(m_client, type, fromStart, version);
}

// ---- The snapshot and its cache ----

std::string BrowserSyncGlue::GetChromeBookmarks() const {
  {
    ScopeLocker locker(m_syncLock);
    // The snapshot in memory wins. Before a start has produced one, the cache file answers, and
    // after a failed read or an empty file the empty snapshot does.
    if (m_snapshot) return *m_snapshot;
  }
  std::string cached;
  if (FileSystem::Instance()->ReadWholeFile(m_cacheFile, m_settings.maxCacheBytes, cached) && !cached.empty())
    return cached;
  return kEmptySnapshotInGraphFormat;
}

// Call without m_syncLock, which Manager() takes. No manager or no data gives the empty-snapshot
// constant, which OnStart compares against.
std::string BrowserSyncGlue::TakeServerSnapshot() {
  SmartPointer<SyncManager> manager = Manager();
  std::string snapshot = manager ? manager->GetLatestServerSnapshot(kBookmarks, false) : std::string();
  return snapshot.empty() ? std::string(kEmptySnapshotInGraphFormat) : snapshot;
}

// Callers hold m_syncLock from their state check through this write, so a sign-out cannot delete
// the file in between and have it written again. With unlessSame the file is read first and left
// alone when its content is equal.
void BrowserSyncGlue::SaveCache(const std::string& snapshot, bool unlessSame) {
  FileSystem* fs = FileSystem::Instance();
  if (unlessSame) {
    std::string cached;
    if (fs->ReadWholeFile(m_cacheFile, m_settings.maxCacheBytes, cached) && !cached.empty() && cached == snapshot)
      return;
  }
  // A failed write is logged there and otherwise ignored: the cache only
  // stands in until the next start.
  BlockStream bytes;
  // An empty or oversized snapshot is not written, and the file stays as it was.
  if (!snapshot.empty() && snapshot.size() <= m_settings.maxCacheBytes &&
      bytes.PushBack(snapshot.data(), static_cast<uint32_t>(snapshot.size()))) {
    private_file::Write(m_cacheFile, bytes, true);
  }
}

// ---- Replies to the service's pages ----

std::string BrowserSyncGlue::TalvoSyncDataForPage() {
  QV_ASSERT_MAIN_THREAD();
  const std::string token = LoadCredential(credential_keys::kTalvoSyncAuthToken);
  const std::string userId = LoadCredential(credential_keys::kTalvoSyncUserId);
  Json::Value reply(Json::objectValue);
  // Either credential missing counts as signed out: the page gets error_code 1 and no other field.
  if (token.empty() || userId.empty()) {
    reply["error_code"] = 1;
    return reply.toStyledString();
  }
  // Pages carry no trusted origin: the token stays on the device.
  reply["error_code"] = 0;
  reply["user_id"] = userId;
  ScopeLocker locker(m_syncLock);
  // Left out while no sync time is known, so a page never sees a zero time.
  if (m_lastSyncedTime > 0) reply["last_synced_time"] = static_cast<Json::Int64>(m_lastSyncedTime);
  reply["is_sync_error"] = m_syncError ? 1 : 0;
  return reply.toStyledString();
}

// Gives the time and the error flag separated by a space: 1700000000000 without an error becomes
// "1700000000000 0". The string is empty while no time is known.
std::string BrowserSyncGlue::LastSyncedTimeForPage() {
  ScopeLocker locker(m_syncLock);
  if (m_lastSyncedTime <= 0) return std::string();
  return std::to_string(m_lastSyncedTime) + (m_syncError ? " 1" : " 0");
}

// ---- Failures and retries ----

void BrowserSyncGlue::HandleSyncError(SyncError error, bool startFailed) {
  {
    ScopeLocker locker(m_syncLock);
    m_syncError = true;
    // Signed out meanwhile: nothing follows.
    if (m_syncState == kIdle) return;
    // A failed set-up or start stays "starting" until the retry or the
    // sign-out on the main thread, so that no other start runs before.
    if (startFailed) SetSyncStateLocked(kStarting);
  }
  // Both targets assert the main thread, hence the post; the weak binding drops the call once
  // Shutdown has invalidated it.
  PostToMain(BindWeak(this, IsAccountError(error) ? &BrowserSyncGlue::SignOutForAccountError
                                                  : &BrowserSyncGlue::ScheduleRetry));
}

void BrowserSyncGlue::ScheduleRetry() {
  QV_ASSERT_MAIN_THREAD();
  // One retry at a time: further failures while it is pending neither add a timer nor lengthen the
  // delay.
  if (m_retry.IsPending()) return;
  const uint32_t delay = m_retryDelayMs;
  // Doubles the next delay up to the limit, in 64 bits so that the product cannot wrap. With
  // retryMs 1000 and maxRetryMs 5000 the delays are 1000, 2000, 4000, 5000 and then 5000 again.
  m_retryDelayMs = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{m_retryDelayMs} * 2, m_settings.maxRetryMs));
  TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, m_retry.Wrap(BindWeak(this, &BrowserSyncGlue::Retry)),
                                             delay);
}

void BrowserSyncGlue::Retry() {
  QV_ASSERT_MAIN_THREAD();
  bool associate;
  {
    ScopeLocker locker(m_syncLock);
    // After a failed set-up or start the set waits here; after a failed
    // server update the manager has stopped it: it is set up and started
    // again either way.
    SetSyncStateLocked(kIdle);
    associate = m_syncAssociate;
  }
  // StartTalvoSync goes ahead only from kIdle, hence the reset above, and it takes the lock
  // itself.
  StartTalvoSync(associate);
}

// m_retryDelayMs has no lock and belongs to the main thread, so the sync callbacks post this
// instead of calling it.
void BrowserSyncGlue::ResetRetryDelay() { m_retryDelayMs = m_settings.retryMs; }

// ---- SyncManagerDelegate ----

void BrowserSyncGlue::OnGetAuthUrl(SyncError, const std::string&) {}

void BrowserSyncGlue::OnGetAuthToken(SyncError, const AuthTokenPack&) {}

// Answers from memory only, without the cache file. For another type the argument is left
// untouched.
void BrowserSyncGlue::OnGetSnapshot(SyncType type, std::string& snapshot) {
  if (type != kBookmarks) return;
  ScopeLocker locker(m_syncLock);
  snapshot = m_snapshot ? *m_snapshot : std::string(kEmptySnapshotInGraphFormat);
}

// Second step of a start: on success it goes on to the manager's Start, called after the lock is
// released.
void BrowserSyncGlue::OnSetUp(SyncError error) {
  if (error != SyncErrorOK) return HandleSyncError(error, true);
  bool associate;
  {
    ScopeLocker locker(m_syncLock);
    // Signed out meanwhile: the account's set is not started.
    if (m_syncState != kStarting) return;
    m_syncError = false;
    associate = m_syncAssociate;
  }
  if (SmartPointer<SyncManager> manager = Manager()) manager->Start(kBookmarks, associate);
}

// Last step of a start. The lock is released around the calls into the manager, so the state is
// checked again after each gap.
void BrowserSyncGlue::OnStart(SyncType type, SyncError error, OnStartUpdateData&) {
  if (error != SyncErrorOK) return HandleSyncError(error, true);
  {
    // Signed out meanwhile: nothing of the account is kept.
    ScopeLocker locker(m_syncLock);
    if (m_syncState == kIdle) return;
  }
  if (type == kBookmarks) {
    // Fetched before the lock is taken, since TakeServerSnapshot takes it through Manager().
    const std::string snapshot = TakeServerSnapshot();
    // The check, the snapshot and the cache under one hold of the lock: a
    // sign-out comes wholly before (nothing is kept) or after (it deletes
    // them).
    ScopeLocker locker(m_syncLock);
    if (m_syncState == kIdle) return;
    m_snapshot = snapshot;
    m_syncError = false;
    // Zero stands for "never synced": an empty snapshot gives the pages no time to show.
    m_lastSyncedTime = snapshot != kEmptySnapshotInGraphFormat ? CreateTimestampInMS() : 0;
    SaveCache(snapshot, true);
  }
  SmartPointer<SyncManager> manager = Manager();
  if (manager) manager->FinishOnStart(type);
  bool forceUpdate;
  {
    ScopeLocker locker(m_syncLock);
    // A sign-out during FinishOnStart leaves kIdle, from which kStarted is not a legal step.
    if (m_syncState == kIdle) return;
    SetSyncStateLocked(kStarted);
    forceUpdate = type == kBookmarks && m_syncExtensionReady;
  }
  PostToMain(BindWeak(this, &BrowserSyncGlue::ResetRetryDelay));
  // True marks the report as coming from a start; -1 stands in for the version, which this
  // callback does not receive.
  PostToMain(BindWeak(this, &BrowserSyncGlue::TellDataUpdate, type, true, int64_t{-1}));
  if (forceUpdate && manager) manager->ForceUpdateFromServer();
}

// Moves only the sync time; the snapshot and the cache change on a start or a server update.
void BrowserSyncGlue::OnLocalUpdateSynced(SyncType, SyncError error, const SyncPatch&) {
  if (error != SyncErrorOK) return;
  ScopeLocker locker(m_syncLock);
  m_lastSyncedTime = CreateTimestampInMS();
}

// Handles a server update while sync runs: it refreshes the time, the snapshot and the cache but
// leaves the state as it is. A failure goes to the retry or the sign-out without returning the
// state to kStarting.
void BrowserSyncGlue::OnServerUpdated(SyncType type, SyncError error, int64_t version) {
  if (error != SyncErrorOK) return HandleSyncError(error, false);
  {
    ScopeLocker locker(m_syncLock);
    // Signed out meanwhile: nothing of the account is kept.
    if (m_syncState == kIdle) return;
    m_syncError = false;
    m_lastSyncedTime = CreateTimestampInMS();
  }
  bool extensionReady = false;
  if (type == kBookmarks) {
    const std::string snapshot = TakeServerSnapshot();
    // As in OnStart: a sign-out meanwhile keeps nothing of the account.
    ScopeLocker locker(m_syncLock);
    if (m_syncState == kIdle) return;
    m_snapshot = snapshot;
    extensionReady = m_syncExtensionReady;
    SaveCache(snapshot, false);
  }
  PostToMain(BindWeak(this, &BrowserSyncGlue::ResetRetryDelay));
  PostToMain(BindWeak(this, &BrowserSyncGlue::TellDataUpdate, type, false, version));
  // Posted after the data update, and only once the new snapshot is stored, so a delegate that
  // then asks for the bookmarks gets the fetched ones.
  if (extensionReady) PostToMain(BindWeak(this, &BrowserSyncGlue::TellExtensionActivated, true));
}

// SyncErrorOK is filtered out here because HandleSyncError records an error whatever value it is
// given.
void BrowserSyncGlue::OnSyncError(SyncType, SyncError error) {
  if (error != SyncErrorOK) HandleSyncError(error, false);
}

}  // namespace quorvex
