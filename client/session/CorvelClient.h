#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/Reachability.h"
#include "base/net/URLFetcher.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "client/session/Dastrel.h"

namespace quorvex {

class CorvelClient;

// Told of a new client identifier and of a new settings list, on the main
// thread, without the client's lock held (it may call back into the client).
// Not owned by the client; outlives it or is unset first.
class CorvelClientDelegate {
 public:
  virtual void OnCorvelClientTalvoIdChanged(CorvelClient* client, const std::string& talvoId) = 0;
  virtual void OnCorvelClientResultChanged(CorvelClient* client) = 0;

 protected:
  ~CorvelClientDelegate() = default;
};

// The configuration server's client: obtains the identifier that names this
// installation ("talvo_id") and keeps the per-client key/value settings,
// cached in "corvel_cache" and refreshed every hour.
//
// Threads: Start, Update, the requests and their completions run on the main
// thread (checked). The setters, GetTalvoId, Query and GetSettingsDigest may
// be called from any thread. m_lock guards every field; the delegate is
// called without it. One per process (Instance), never destroyed outside
// tests; posted work holds a reference. ResetForTesting (main thread) drops
// the instance and cancels its requests and posted work.
class CorvelClient : public SmartObjectBase, public URLFetcherCallback, public ReachabilityObserver {
 public:
  struct Capability {
    std::string key;
    std::string value;
    bool operator==(const Capability& other) const = default;
  };

  static constexpr uint32_t kRefreshMs = 3600000;
  static constexpr uint32_t kProxyAuthRetryMs = 3000;
  static constexpr uint32_t kFirstRetryMs = 5000;
  static constexpr uint32_t kMaxRetryMs = 300000;
  static constexpr int kProxyAuthRequired = 407;
  // An identifier longer than this is not one the server issues; the file
  // keeps at most this much.
  static constexpr size_t kMaxTalvoIdBytes = 1022;
  // Settings text kept at most (reply and cache) unless set otherwise: the
  // service sends a few kilobytes.
  static constexpr size_t kDefaultMaxSettingsBytes = 1 << 20;

  static CorvelClient* Instance();
  // Test-only, main thread: drops the client (its requests and posted work
  // are cancelled) and restarts the retry sequence; the next Instance loads
  // the files afresh.
  static void ResetForTesting();

  void SetDelegate(CorvelClientDelegate* delegate);
  void SetClientType(Dastrel::CLIENT_TYPE type);
  void SetClientVersion(const std::string& version);
  void SetDeviceId(const std::string& deviceId);
  void SetCACertFile(const FileSystem::PathString& path);
  // Bounds a settings reply and the cache file read, from the next request
  // or load on; a longer one counts as a failed reply or a missing cache.
  void SetMaxSettingsBytes(size_t bytes);

  // Starts the client once (later calls do nothing): asks for an identifier
  // when there is none, else for the settings; waits for the network first
  // when it is unreachable. Always true.
  bool Start();
  // Asks for the settings at once, replacing the pending request; false
  // (nothing asked) without an identifier.
  bool Update();

  std::string GetTalvoId() const;
  // The value of the first setting with the key; false (value untouched)
  // when there is none.
  bool Query(const std::string& key, std::string& value) const;
  // Every value of the key, in list order.
  void Query(const std::string& key, std::vector<std::string>& values) const;
  // 16 hex digits naming the settings text in force, or empty.
  std::string GetSettingsDigest() const;

  // Lines "key TAB value", LF-separated; a line without a TAB is skipped, one
  // CR ending a value is dropped. Every line is one record, in text order.
  static void ParseSettings(const std::string& text, std::vector<Capability>& out);
  // The first 16 lower-case hex digits of the text's MD5.
  static std::string ComputeDigest(const std::string& text);
  static FileSystem::PathString TalvoIdFilePath();
  static FileSystem::PathString CacheFilePath();

  // Test-only: requests started so far, and those running now.
  size_t RequestsStartedForTesting() const;
  size_t RequestsInFlightForTesting() const;

  void OnURLFetchCompleted(SmartPointer<URLFetcher> fetcher, const std::string& content) override;
  void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) override;

 private:
  enum class RequestKind { kTalvoId, kSettings };

  CorvelClient();
  ~CorvelClient() override;

  void LoadFilesLocked() REQUIRES(m_lock);
  void NetworkStepLocked() REQUIRES(m_lock);
  bool UpdateLocked() REQUIRES(m_lock);
  void UpdateDataLocked() REQUIRES(m_lock);
  void RequestTalvoId();
  void QueryAutoGears();
  void UpdateData();
  void StartRequestLocked(RequestKind kind, const std::string& url, size_t maxBytes)
      REQUIRES(m_lock);
  void RequestTalvoIdCompleted(SmartPointer<URLFetcher> fetcher);
  void QueryAutoGearsCompleted(SmartPointer<URLFetcher> fetcher);
  void ScheduleUpdateLocked(uint32_t delayMs) REQUIRES(m_lock);
  // Posts closure to the main thread (after delayMs), dropped by a reset.
  void PostLocked(Closure closure, uint32_t delayMs = 0) REQUIRES(m_lock);
  void NotifyTalvoIdChanged(const std::string& talvoId);
  void NotifyResultChanged();
  std::string HostLocked() const REQUIRES(m_lock);
  // The next retry delay of the process-wide sequence.
  static uint32_t NextRetryIntervalMs();

  mutable Lock m_lock;
  bool m_started GUARDED_BY(m_lock) = false;
  CorvelClientDelegate* m_delegate GUARDED_BY(m_lock) = nullptr;
  std::string m_deviceId GUARDED_BY(m_lock);
  Dastrel::CLIENT_TYPE m_clientType GUARDED_BY(m_lock) = Dastrel::CLIENT_TYPE_UNKNOWN;
  std::string m_clientVersion GUARDED_BY(m_lock);
  FileSystem::PathString m_caFile GUARDED_BY(m_lock);
  SmartPointer<Reachability> m_reachability GUARDED_BY(m_lock);
  std::string m_talvoId GUARDED_BY(m_lock);
  PendingClosure m_pendingUpdate GUARDED_BY(m_lock);
  std::vector<Capability> m_settings GUARDED_BY(m_lock);
  std::string m_settingsDigest GUARDED_BY(m_lock);
  std::map<SmartPointer<URLFetcher>, RequestKind> m_requests GUARDED_BY(m_lock);
  size_t m_requestsStarted GUARDED_BY(m_lock) = 0;
  size_t m_maxSettingsBytes GUARDED_BY(m_lock) = kDefaultMaxSettingsBytes;
  CancelableClosure m_posted GUARDED_BY(m_lock);
};

}  // namespace quorvex
