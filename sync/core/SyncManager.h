#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "sync/core/SyncIdGenerator.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTypes.h"

namespace quorvex {

struct SyncManagerConfig {
  std::string deviceId;
  std::string talvoId;
  std::string baseDirectory;
  std::string authToken;
  std::string userId;
};

// What a successful association hands the local model: the deletions and
// additions it must make, and the id generator (the record deletes one the
// delegate does not take).
struct OnStartUpdateData {
  SyncPatch localDeletions;
  SyncPatch localAdditions;
  std::unique_ptr<SyncIdGenerator> idGenerator;
};

// Receives every outcome of the sync manager, on "SyncWorker", synchronously
// from inside the manager's work; it may call GetLatestServerSnapshot and
// post further operations from there.
class SyncManagerDelegate {
 public:
  virtual void OnGetAuthUrl(SyncError error, const std::string& url) = 0;
  virtual void OnGetAuthToken(SyncError error, const AuthTokenPack& pack) = 0;
  // The delegate writes its current local snapshot of the type.
  virtual void OnGetSnapshot(SyncType type, std::string& snapshot) = 0;
  virtual void OnSetUp(SyncError error) = 0;
  virtual void OnStart(SyncType type, SyncError error, OnStartUpdateData& data) = 0;
  virtual void OnLocalUpdateSynced(SyncType type, SyncError error, const SyncPatch& localPatch) = 0;
  virtual void OnServerUpdated(SyncType type, SyncError error, int64_t version) = 0;
  virtual void OnSyncError(SyncType type, SyncError error) = 0;

 protected:
  ~SyncManagerDelegate() = default;
};

// The sync engine: per data set a local and a server tree kept in agreement
// with the sync server. Every operation but GetLatestServerSnapshot is posted
// to "SyncWorker" and answered through the delegate. Reference counted: the
// creator's reference and queued work keep it alive; it is destroyed on
// "SyncWorker", ending every wait loop. The delegate must outlive it.
class SyncManager : public SmartObjectBase {
 public:
  // caCertificateFile: a DER trust anchor for the servers (empty: the system's).
  static SmartPointer<SyncManager> Create(SyncManagerDelegate* delegate, const std::string& syncServerUrl,
                                          const std::string& notificationServerUrl,
                                          const std::string& caCertificateFile = std::string());

  virtual void GetAuthUrl() = 0;
  virtual void GetAuthToken(const std::string& code) = 0;
  virtual void SetUp(const SyncManagerConfig& config) = 0;
  virtual void Start(SyncType type, bool associate) = 0;
  virtual void FinishOnStart(SyncType type) = 0;
  virtual void Stop(SyncType type) = 0;
  virtual void UpdateFromLocal(SyncType type, const std::string& localJson) = 0;
  virtual void ForceUpdateFromServer() = 0;
  virtual void ClearAllData() = 0;
  // "SyncWorker" only (from inside a delegate callback).
  virtual std::string GetLatestServerSnapshot(SyncType type, bool fromServer) = 0;
  // Any thread: network reachability changed.
  virtual void OnNetworkReachable(bool reachable) = 0;
};

}  // namespace quorvex
