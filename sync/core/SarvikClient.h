#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "sync/core/HttpGetter.h"
#include "sync/core/SyncTypes.h"
#include "sync/core/TextDiff.h"

namespace quorvex {

class SyncLocalStore;

// Told by the client about server-side changes, on "SyncWorker".
class SarvikClientDelegate {
 public:
  virtual void OnServerUpdate(SyncType type, int64_t version) = 0;
  virtual void OnServerError(SyncType type) = 0;

 protected:
  ~SarvikClientDelegate() = default;
};

// Client of the sync server (per-account, per-type snapshots with versions,
// exchanged as text patches) and of the notification server (one value per
// key, read with long polls).
//
// Threads: the request operations block their caller (the sync manager calls
// them on "SyncWorker"); each type's wait runs on the "SarvikClient" runner
// and its fetch step on "SyncWorker". A lock guards the wait loops and the
// version cache and is never held during a request. Reference counted: owned
// by the sync manager; queued cycles hold references.
class SarvikClient : public SmartObjectBase {
 public:
  // Request results.
  enum Result : int32_t {
    kOK = 0,
    kFailed = 1,
    kConflict = 3,
    kNoAnswer = 5,
    kServerCode5 = 6,
    kOutOfStep = 7,
  };

  void SetUp(const std::string& authToken, const std::string& userId, const std::string& talvoId);
  void SetDelegate(SarvikClientDelegate* delegate);

  virtual Result GetAuthUrl(std::string& url) = 0;
  virtual Result GetAuthToken(const std::string& code, AuthTokenPack& pack) = 0;
  virtual Result GetSyncIdBasedId(const std::string& talvoId, int64_t& baseId) = 0;
  virtual bool IsStarted(SyncType type) = 0;
  virtual void KeepSyncing(SyncType type, uint32_t delayMs) = 0;
  virtual void PauseSyncing(SyncType type) = 0;
  virtual void StopSyncing(SyncType type) = 0;
  virtual Result PushToServer(SyncType type, const std::string& snapshot, int64_t& newVersion) = 0;
  virtual Result GetLatestServerData(SyncType type, bool fromServer, int64_t& version, std::string& data) = 0;

 protected:
  SarvikClient(const std::string& syncServerUrl, const std::string& notificationServerUrl,
               SmartPointer<HttpGetter> httpGetter);

  std::string BuildUrl(const std::string& name, bool toSyncServer) const;
  std::string BuildWaitUpdateKey(SyncType type) const;

  mutable Lock m_lock;  // guards the account texts, the delegate and what derived classes name
  SarvikClientDelegate* m_delegate GUARDED_BY(m_lock) = nullptr;
  const std::string m_syncServerUrl;
  const std::string m_notificationServerUrl;
  std::string m_authToken GUARDED_BY(m_lock);
  std::string m_userId GUARDED_BY(m_lock);
  std::string m_talvoId GUARDED_BY(m_lock);
  SmartPointer<HttpGetter> m_httpGetter;
};

class SarvikClientImpl : public SarvikClient {
 public:
  static constexpr uint32_t kRequestTimeoutMs = 30000;
  // How long a long poll may wait for a notice before the type is fetched anyway.
  static constexpr uint32_t kWaitTimeoutMs = 300000;

  // What one server reply may cost; a reply past a bound is refused (the
  // request fails) with one log line.
  struct ReplyLimits {
    // Body of a "get_data" reply, which carries a whole snapshot: about
    // 180,000 bookmarks in graph form, far more than any account holds.
    uint64_t maxDataReplyBytes = 64ull << 20;
    // Body of every other reply, which holds a few numbers and short texts
    // (under 1 KiB). Up to one per type waits at any time besides a request.
    uint64_t maxReplyBytes = 64u << 10;
    // JSON values in one reply (every element and member counts). Honest
    // replies hold at most six, the snapshot travelling as one text; the
    // bound keeps the parsed reply near its text's size.
    uint32_t maxReplyValues = 1024;
    // Time applying a patched snapshot may take, every hunk together. Honest
    // patches are made against the text held here, so their hunks fit
    // exactly and apply in milliseconds. A patch past it is treated like one
    // that does not apply: the client's data is out of step.
    uint32_t patchBudgetMs = kPatchTextBudgetMs;
  };

  // The store is not owned and must outlive the client.
  SarvikClientImpl(const std::string& syncServerUrl, const std::string& notificationServerUrl,
                   SmartPointer<HttpGetter> httpGetter, SyncLocalStore* localStore);

  // Trust anchor for every request (a deployment setting; tests use their CA).
  void SetCACertificateFile(const std::string& path);
  // The long poll's time-out (kWaitTimeoutMs unless set); a failed wait is
  // tried again after the cycle's delay plus this time-out. Any thread; takes
  // effect from the next wait.
  void SetWaitTimeoutMs(uint32_t ms);
  // Any thread; takes effect from the next request or wait.
  void SetReplyLimits(const ReplyLimits& limits);
  // Whether the type's long poll is on its way or held by the server now.
  bool IsWaitInFlightForTesting(SyncType type) const;

  Result GetAuthUrl(std::string& url) override;
  Result GetAuthToken(const std::string& code, AuthTokenPack& pack) override;
  Result GetSyncIdBasedId(const std::string& talvoId, int64_t& baseId) override;
  bool IsStarted(SyncType type) override;
  void KeepSyncing(SyncType type, uint32_t delayMs) override;
  void PauseSyncing(SyncType type) override;
  void StopSyncing(SyncType type) override;
  Result PushToServer(SyncType type, const std::string& snapshot, int64_t& newVersion) override;
  Result GetLatestServerData(SyncType type, bool fromServer, int64_t& version, std::string& data) override;

  // The wait loop's steps. Each belongs to one run of a type's loop (the
  // run's flag); KeepSyncing, PauseSyncing and StopSyncing cancel the run,
  // and a step of a cancelled run is dropped unrun or, when already running,
  // stops at its next check.
  void DoKeepSyncing(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs);
  void FetchLatest(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs,
                   int64_t notifiedVersion);
  void UpdateServerWaitUpdateVersion(SyncType type, int64_t version);

  // The "SarvikClient" runner shared by every client of the process.
  static ThreadTaskRunner* GetWaitTaskRunner();

 private:
  struct CachedVersion {
    int64_t version = -1;
    std::string snapshot;
  };
  struct WaitLoop {
    // Hands out the flag of the current run; Invalidate (under m_lock)
    // cancels it. Destroyed with the loop by StopSyncing.
    WeakFlagOwner run;
    SmartPointer<HttpGetter> inFlight;
  };

  Result Request(HttpGetter* getter, const std::string& name, bool toSyncServer,
                 const HttpGetter::Fields& fields, Json::Value* answer);
  ReplyLimits Limits() const;
  HttpGetter::Fields AccountFields() const;
  void OnWaitAnswered(SyncType type, SmartPointer<WeakFlag> run, uint32_t delayMs,
                      HttpGetter::Result result, bool timedOut);
  void QueueCycle(SyncType type, const SmartPointer<WeakFlag>& run, uint32_t delayMs);
  // A step bound to this client (kept alive) that runs nothing once its run
  // was cancelled.
  static Closure StepOf(const SmartPointer<WeakFlag>& run, Closure step);
  // Takes a type's wait in flight (m_lock held); the caller cancels it once
  // the lock is released.
  static SmartPointer<HttpGetter> TakeInFlight(WaitLoop& loop);

  SyncLocalStore* m_localStore;
  std::string m_caFile GUARDED_BY(m_lock);
  uint32_t m_waitTimeoutMs GUARDED_BY(m_lock) = kWaitTimeoutMs;
  ReplyLimits m_limits GUARDED_BY(m_lock);
  std::map<SyncType, CachedVersion> m_cache GUARDED_BY(m_lock);
  std::map<SyncType, WaitLoop> m_waits GUARDED_BY(m_lock);
};

}  // namespace quorvex
