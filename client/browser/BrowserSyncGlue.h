#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/memory/SmartPointer.h"
#include "base/net/URLFetcher.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/browser/BrowserWebMessages.h"
#include "sync/core/SyncManager.h"

namespace quorvex {

class BrowserClient;
class BrowserClientDelegate;

// Ties the sync engine to the client library and to the service's pages for
// the one data set the client reads, the desktop browser's bookmarks: the
// account's credentials in the delegate's credential store, set-up and start
// of the sync manager, the latest server snapshot (in memory and in a cache
// file), the long poll that waits until the desktop browser's extension has
// synced, and the replies to the pages' sync requests.
//
// Failures: an account the manager refuses (incomplete account data) signs
// the user out and the delegate is told. Every other failure (no answer, a
// bad status, an unreadable answer, a server error code) is retried after
// a delay that starts at Settings::retryMs and doubles up to
// Settings::maxRetryMs; a success brings it back to the start. Sign-out
// deletes the cache file, so another account's bookmarks never show. A
// start that lacks the configuration server's client id runs when the id
// arrives (SetClientId).
//
// Threads: the public operations, the long poll's completion, the retries
// and the delegate calls run on the main thread (checked); the
// SyncManagerDelegate operations run on "SyncWorker" and post to the main
// thread, bound weakly. LastSyncedTimeForPage may be called from any thread.
// The sync fields are guarded by m_syncLock, which no delegate call is made
// under; m_signedIn and the retry belong to the main thread. Owned by the
// browser client and destroyed on the main thread: Shutdown (also run by the
// destructor) stops the set, lets go of the manager and waits, running the
// main loop, until the sync worker finished what was queued, so no manager
// call reaches a destroyed object. The delegate must outlive it.
class BrowserSyncGlue final : public SyncManagerDelegate,
                              public BrowserWebSyncTarget,
                              public URLFetcherCallback,
                              public WeakReceiver {
 public:
  struct Settings {
    std::string syncServerUrl;
    // Also the base of the extension long poll.
    std::string notificationServerUrl;
    // A DER trust anchor for both servers (empty: the system's).
    std::string caCertificateFile;
    std::string deviceId;
    // Where the sync engine keeps its local store.
    std::string baseDirectory;
    // The bookmark cache; empty: "talvo_sync_chrome_bookmark_cache" in the
    // caches directory.
    std::string cacheFile;
    uint32_t retryMs = 180000;
    uint32_t maxRetryMs = 1800000;
    uint32_t longPollTimeoutMs = 300000;
    // A cache file or a long-poll answer larger than these is not read.
    uint64_t maxCacheBytes = 64ull << 20;
    uint64_t maxPollReplyBytes = 64 << 10;
  };

  static constexpr char kCacheFileName[] = "talvo_sync_chrome_bookmark_cache";
  enum State : int32_t { kIdle = 0, kStarting = 1, kStarted = 2 };
  static const char* StateName(State state);
  // The bookmark set is started only once it was starting; any state may
  // go back to idle (sign-out, retry) or to starting (a failed start). A
  // debug build aborts on any other step.
  static bool IsLegalTransition(State from, State to);

  BrowserSyncGlue(BrowserClientDelegate* delegate, BrowserClient* client, Settings settings);
  ~BrowserSyncGlue();
  BrowserSyncGlue(const BrowserSyncGlue&) = delete;
  BrowserSyncGlue& operator=(const BrowserSyncGlue&) = delete;

  void Shutdown();

  // ---- BrowserClient operations (main thread) ----
  void SignOutTalvoSync() override;
  bool IsSignedInTalvoSync();
  bool IsTalvoSyncError() const;
  void RestartTalvoSyncIfNeed() { StartTalvoSync(false); }
  std::string GetChromeBookmarks() const;

  // ---- The browser client's own use (main thread) ----
  // At each connect while signed in, and from the retries.
  bool StartTalvoSync(bool associate);
  // The configuration server's client id, at connect and when it changes; a
  // start that waited for it runs now.
  void SetClientId(const std::string& clientId);

  // ---- BrowserWebSyncTarget ----
  void ProcessTalvoSyncAuthToken(const AuthTokenPack& pack) override;
  std::string TalvoSyncDataForPage() override;
  std::string LastSyncedTimeForPage() override;

  // ---- SyncManagerDelegate ("SyncWorker") ----
  void OnGetAuthUrl(SyncError error, const std::string& url) override;
  void OnGetAuthToken(SyncError error, const AuthTokenPack& pack) override;
  void OnGetSnapshot(SyncType type, std::string& snapshot) override;
  void OnSetUp(SyncError error) override;
  void OnStart(SyncType type, SyncError error, OnStartUpdateData& data) override;
  void OnLocalUpdateSynced(SyncType type, SyncError error, const SyncPatch& localPatch) override;
  void OnServerUpdated(SyncType type, SyncError error, int64_t version) override;
  void OnSyncError(SyncType type, SyncError error) override;

  // ---- URLFetcherCallback (main thread): the long poll ----
  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;

  // For tests.
  State GetStateForTesting() const;
  bool IsExtensionReadyForTesting() const;
  const std::string& GetCacheFile() const { return m_cacheFile; }

 private:
  std::string LoadCredential(const char* key) const;
  void WaitForExtension(const std::string& passcode);
  // SyncWorker: marks the error; unless the sync was idle, an account error
  // signs out and any other is retried. startFailed: the set-up or start
  // failed (the set stays starting until the retry or the sign-out).
  void HandleSyncError(SyncError error, bool startFailed);
  // Main thread.
  void SignOutForAccountError();
  void ScheduleRetry();
  void Retry();
  void ResetRetryDelay();
  void TellDataUpdate(SyncType type, bool fromStart, int64_t version);
  void TellExtensionActivated(bool activated);
  void SignOutInternal(bool tellDelegate);
  // The one writer of the sync state; checks the step.
  void SetSyncStateLocked(State next) REQUIRES(m_syncLock);
  // SyncWorker: the manager's snapshot, or the empty tree's.
  std::string TakeServerSnapshot();
  // Under the lock, so that a sign-out's removal never comes between a
  // worker's check and its write.
  void SaveCache(const std::string& snapshot, bool unlessSame) REQUIRES(m_syncLock);
  void PostToMain(Closure closure);
  SmartPointer<SyncManager> Manager() const;

  BrowserClientDelegate* const m_delegate;
  BrowserClient* const m_client;
  const Settings m_settings;
  const std::string m_cacheFile;

  // Main thread only.
  bool m_signedIn = false;
  PendingClosure m_retry;
  uint32_t m_retryDelayMs;

  mutable Lock m_syncLock;
  // Null after Shutdown.
  SmartPointer<SyncManager> m_syncManager GUARDED_BY(m_syncLock);
  bool m_syncError GUARDED_BY(m_syncLock) = false;
  State m_syncState GUARDED_BY(m_syncLock) = kIdle;
  bool m_syncExtensionReady GUARDED_BY(m_syncLock) = false;
  bool m_syncAssociate GUARDED_BY(m_syncLock) = true;
  std::optional<std::string> m_snapshot GUARDED_BY(m_syncLock);
  int64_t m_lastSyncedTime GUARDED_BY(m_syncLock) = 0;
  SmartPointer<URLFetcher> m_syncFetcher GUARDED_BY(m_syncLock);
  std::string m_clientId GUARDED_BY(m_syncLock);
  // A start refused for want of the client id, and its associate flag.
  std::optional<bool> m_startWaitingForId GUARDED_BY(m_syncLock);
};

}  // namespace quorvex
