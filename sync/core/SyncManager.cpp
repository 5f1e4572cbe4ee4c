#include "sync/core/SyncManager.h"

#include <map>
#include <vector>

#include "base/net/Reachability.h"
#include "base/task/Closure.h"
#include "base/thread/ThreadCheck.h"
#include "platform/foundation/RunLoop.h"
#include "sync/core/ModelAssociator.h"
#include "sync/core/SarvikClient.h"
#include "sync/core/SyncLocalStore.h"
#include "sync/core/SyncTree.h"
#include "sync/core/SyncTreeMerge.h"

namespace quorvex {

namespace {

// Client results 0..7 as sync errors.
SyncError MapResult(int32_t r) {
  static const int32_t kTable[] = {0, 1, 6, 5, 10, 11, 12, 13};
  if (r < 0 || r > 7) return SyncErrorFailed;
  return static_cast<SyncError>(kTable[r]);
}

// A push refused for a version conflict is tried again this many times in
// all, after a growing pause.
constexpr int kMaxConflictAttempts = 5;
constexpr uint32_t kFirstBackOffMs = 200;

uint32_t BackOffMs(int attempt) { return kFirstBackOffMs << std::min(attempt - 1, 6); }

// A copy that keeps the dirty marks (a plain Clone marks every node dirty).
bool CopyTree(const SyncTree& from, SyncTree& to) {
  if (!from.GetRoot()) {
    to.Init();
    return true;
  }
  if (!to.Clone(from)) return false;
  for (const auto& [id, node] : from.GetNodes()) {
    auto copy = to.GetNodes().find(id);
    if (copy != to.GetNodes().end() && !node->IsDirty()) copy->second->ClearDirty();
  }
  return true;
}

// The operations that turn from into to, node by node by id, each node's
// text as it stands in to: additions and updates parents first, deletions
// children first. Positions are carried as they are.
void DiffTrees(const SyncTree& from, const SyncTree& to, SyncPatch& patch) {
  for (SyncTree::Iterator it(&to, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    if (n == to.GetRoot()) continue;
    const SyncNode* old = from.GetNodeById(n->GetId());
    if (!old) {
      patch.push_back({SyncOperation::kAdd, n->GetId(), n->ToJsonString()});
    } else if (!old->Equals(*n, true)) {
      patch.push_back({SyncOperation::kUpdate, n->GetId(), n->ToJsonString()});
    }
  }
  for (SyncTree::Iterator it(&from, SyncTree::kChildFirst); const SyncNode* n = it.Get(); it.Next()) {
    if (n != from.GetRoot() && !to.GetNodeById(n->GetId())) {
      patch.push_back({SyncOperation::kDelete, n->GetId(), std::string()});
    }
  }
}

// Applies what can be applied of a patch made for another tree: an addition
// over a live node updates it, an update of a missing node adds it, and a
// step without its parent or over a missing node is left out.
void ApplyWherePossible(const SyncPatch& patch, SyncTree& tree) {
  for (const SyncOperation& op : patch) {
    if (op.type == SyncOperation::kDelete) {
      tree.Delete(op.id);
      continue;
    }
    Json::Value value;
    if (!ParseJson(op.value, value) || !value.isObject()) continue;
    SyncNode* parent = tree.GetNodeById(GetParentId(value));
    if (!parent) continue;
    SyncNodePtr node(new SyncNode());
    node->SetJsonValue(parent, value);
    if (tree.GetNodeById(node->GetId())) {
      tree.Update(node.get());
    } else {
      tree.Add(node.get());
    }
  }
  tree.Settle();
}

// Forwards reachability notices (main thread) to the sync worker; holds the
// client, never the manager, so it may outlive the manager safely.
class ReachabilityRelay : public ReachabilityObserver, public SmartObjectBase {
 public:
  explicit ReachabilityRelay(SmartPointer<SarvikClient> client) : m_client(std::move(client)) {}
  void OnReachabilityStatusChanged(SmartPointer<Reachability> reachability) override {
    Post(m_client, reachability && reachability->status != NoNetwork);
  }
  // Resumes or pauses the desktop bookmarks' wait loop, when it exists.
  static void Post(SmartPointer<SarvikClient> client, bool reachable) {
    GetSyncTaskRunner()->PostClosure(FROM_HERE, [client, reachable] {
      if (!client->IsStarted(SyncTypeChromeBookmark)) return;
      if (reachable) {
        client->KeepSyncing(SyncTypeChromeBookmark, 1000);
      } else {
        client->PauseSyncing(SyncTypeChromeBookmark);
      }
    });
  }

 private:
  SmartPointer<SarvikClient> m_client;
};

class SyncManagerImpl : public SyncManager, public SarvikClientDelegate {
 public:
  enum SyncState { SyncStateStopped = 0, SyncStateStarting = 1, SyncStateStarted = 2, SyncStateSyncing = 3 };

  struct SyncContext {
    SyncType type = SyncTypeNone;
    SyncState state = SyncStateStopped;
    int64_t version = -1;
    std::string localSnapshot;
    std::string serverSnapshot;
    SyncTree localTree;
    SyncTree serverTree;
    // The local tree as the local model last had it, kept while the two
    // differ: a notified server change merged into the local tree reaches the
    // model only when it takes the server's text, and a local text built
    // before that is read against this base, so that it neither deletes nor
    // reverts the change.
    SyncTree modelBase;
    bool modelBaseIsLocalTree = true;
    std::unique_ptr<ModelAssociator> associator;
    // Identifies this context in work queued for a later attempt.
    uint64_t serial = 0;
    // A local change's trees as they were before the attempt that met a conflict.
    SyncTree localBackup;
    SyncTree serverBackup;
  };

  SyncManagerImpl(SyncManagerDelegate* delegate, SmartPointer<SarvikClient> client, SyncLocalStore* store)
      : m_delegate(delegate), m_client(std::move(client)), m_localStore(store) {
    m_client->SetDelegate(this);
    m_relay = new ReachabilityRelay(m_client);
    if (platform::RunLoop::IsMainThread()) {
      m_reachability = Reachability::Create();
      m_reachability->Attach(m_relay.get());
    }
  }

  ~SyncManagerImpl() override {
    m_client->SetDelegate(nullptr);
    for (auto& entry : m_contexts) m_client->StopSyncing(entry.first);
    m_contexts.clear();
    if (m_reachability) {
      // The monitor belongs to the main thread.
      platform::RunLoop::Main().Post([reachability = std::move(m_reachability), relay = std::move(m_relay)] {
        reachability->Detach(relay.get());
      });
    }
  }

  // ---- public operations: posted ----

  void GetAuthUrl() override { Post(&SyncManagerImpl::DoGetAuthUrl); }
  void GetAuthToken(const std::string& code) override { Post(&SyncManagerImpl::DoGetAuthToken, code); }
  void SetUp(const SyncManagerConfig& config) override { Post(&SyncManagerImpl::DoSetUp, config); }
  void Start(SyncType type, bool associate) override { Post(&SyncManagerImpl::DoStart, type, associate); }
  void FinishOnStart(SyncType type) override { Post(&SyncManagerImpl::DoFinishOnStart, type); }
  void Stop(SyncType type) override { Post(&SyncManagerImpl::StopInSyncThread, type); }
  void UpdateFromLocal(SyncType type, const std::string& localJson) override {
    Post(&SyncManagerImpl::DoUpdateFromLocal, type, localJson);
  }
  void ForceUpdateFromServer() override { Post(&SyncManagerImpl::DoForceUpdateFromServer); }
  void ClearAllData() override { Post(&SyncManagerImpl::DoClearAllData); }
  void OnNetworkReachable(bool reachable) override { ReachabilityRelay::Post(m_client, reachable); }

  std::string GetLatestServerSnapshot(SyncType type, bool fromServer) override {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context) return kEmptySnapshotInGraphFormat;
    if (GetLatestServerData(type, fromServer) != SyncErrorOK) return std::string();
    if (context->state == SyncStateSyncing && !IsReadOnly(type)) {
      // The model takes this text: the server's changes merged so far are its own now.
      context->modelBase.Init();
      context->modelBaseIsLocalTree = true;
    }
    return context->serverSnapshot;
  }

  // ---- SarvikClientDelegate, on "SyncWorker" ----

  void OnServerUpdate(SyncType type, int64_t newVersion) override {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context || context->state != SyncStateSyncing || context->version >= newVersion) return;
    int64_t version = context->version;
    std::string text;
    SarvikClient::Result r = m_client->GetLatestServerData(type, false, version, text);
    if (r != SarvikClient::kOK) {
      SetState(type, SyncStateStopped);
      m_delegate->OnServerUpdated(type, MapResult(r), -1);
      return;
    }
    context->version = newVersion;
    context->serverSnapshot = text;
    if (IsReadOnly(type)) {
      if (!context->serverTree.Create(text)) {
        m_delegate->OnServerUpdated(type, SyncErrorResetRequired, -1);
        return;
      }
      m_delegate->OnServerUpdated(type, SyncErrorOK, newVersion);
      return;
    }
    SyncPatch operations;
    if (!CreateSyncPatch(text, context->serverTree, operations)) {
      m_delegate->OnServerUpdated(type, SyncErrorResetRequired, -1);
      return;
    }
    if (!ApplySyncPatch(operations, nullptr, context->serverTree)) {
      // The server tree is partly patched and cannot be merged from.
      SetState(type, SyncStateStopped);
      m_delegate->OnServerUpdated(type, SyncErrorResetRequired, -1);
      return;
    }
    // Until the model takes the server's text, it has the local tree as it is now.
    const bool baseWasLocalTree = context->modelBaseIsLocalTree;
    if (baseWasLocalTree) {
      if (!CopyTree(context->localTree, context->modelBase)) {
        SetState(type, SyncStateStopped);
        m_delegate->OnServerUpdated(type, SyncErrorFailed, -1);
        return;
      }
      context->modelBase.Settle();
    }
    SyncPatch serverPatch, localPatch;
    if (!MergeSyncTree(context->serverTree, context->localTree, serverPatch, localPatch)) {
      SetState(type, SyncStateStopped);
      m_delegate->OnServerUpdated(type, SyncErrorMergeFailed, -1);
      return;
    }
    context->serverTree.CleanDirty();
    context->localTree.CleanDirty();
    if (baseWasLocalTree && localPatch.empty()) {
      context->modelBase.Init();
    } else {
      context->modelBaseIsLocalTree = false;
    }
    m_delegate->OnServerUpdated(type, SyncErrorOK, newVersion);
  }

  void OnServerError(SyncType) override {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    ResetLocalData(true);
  }

 protected:
  // Destruction happens on the sync worker, where all of the manager's state
  // and the client's notices live.
  void DeleteThis() const override {
    ThreadTaskRunner* runner = GetSyncTaskRunner();
    if (runner->IsCurrentThread()) {
      delete this;
      return;
    }
    runner->PostClosure(FROM_HERE, [self = this] { delete self; });
  }

 private:
  template <class Method, class... Args>
  void Post(Method method, Args&&... args) {
    GetSyncTaskRunner()->PostClosure(
        FROM_HERE, BindSmart(SmartPointer<SyncManagerImpl>(this), method, std::forward<Args>(args)...));
  }

  SyncContext* Find(SyncType type) {
    auto found = m_contexts.find(type);
    return found == m_contexts.end() ? nullptr : found->second.get();
  }
  bool IsEnabled(SyncType type) { return Find(type) != nullptr; }

  bool HasAccount() const {
    return !m_deviceId.empty() && !m_talvoId.empty() && !m_authToken.empty() && !m_userId.empty();
  }

  void SetState(SyncType type, SyncState state) {
    SyncContext* context = Find(type);
    if (!context) return;
    context->state = state;
    if (state == SyncStateStopped) StopInSyncThread(type);
  }

  void StopInSyncThread(SyncType type) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    m_contexts.erase(type);
    m_client->StopSyncing(type);
  }

  // Fetches the newest server data into the context. With patchTree the
  // server tree takes the change as edits (so a merge sees it); otherwise it
  // is rebuilt from the text.
  SyncError GetLatestServerData(SyncType type, bool fromServer, bool patchTree = false) {
    SyncContext* context = Find(type);
    if (!context) return SyncErrorFailed;
    const int64_t previous = context->version;
    SarvikClient::Result r =
        m_client->GetLatestServerData(type, fromServer, context->version, context->serverSnapshot);
    if (r != SarvikClient::kOK) return MapResult(r);
    if (patchTree && context->serverTree.GetRoot()) {
      if (context->version == previous) return SyncErrorOK;
      SyncPatch operations;
      if (!CreateSyncPatch(context->serverSnapshot, context->serverTree, operations) ||
          !ApplySyncPatch(operations, nullptr, context->serverTree)) {
        return SyncErrorResetRequired;
      }
      return SyncErrorOK;
    }
    if (!context->serverTree.Create(context->serverSnapshot)) return SyncErrorResetRequired;
    return SyncErrorOK;
  }

  SyncError PushToServer(SyncType type) {
    SyncContext* context = Find(type);
    if (!context || IsReadOnly(type)) return SyncErrorFailed;
    int64_t newVersion = -1;
    SarvikClient::Result r = m_client->PushToServer(type, context->serverTree.ToJsonString(), newVersion);
    if (r != SarvikClient::kOK) return MapResult(r);
    if (newVersion > 0) context->version = newVersion;
    return SyncErrorOK;
  }

  void ResetLocalData(bool restart) {
    std::vector<SyncType> types;
    for (int t = 0; t <= 3; ++t) {
      if (IsEnabled(static_cast<SyncType>(t))) types.push_back(static_cast<SyncType>(t));
    }
    m_localStore->ClearAll(true);
    for (SyncType type : types) StopInSyncThread(type);
    if (restart && !m_resetDone) {
      m_resetDone = true;
      for (SyncType type : types) Post(&SyncManagerImpl::DoStart, type, true);
    }
  }

  // ---- bodies, on "SyncWorker" ----

  void DoGetAuthUrl() {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    std::string url;
    SarvikClient::Result r = m_client->GetAuthUrl(url);
    m_delegate->OnGetAuthUrl(MapResult(r), url);
  }

  void DoGetAuthToken(const std::string& code) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    AuthTokenPack pack;
    SarvikClient::Result r = m_client->GetAuthToken(code, pack);
    m_delegate->OnGetAuthToken(MapResult(r), pack);
  }

  void DoSetUp(const SyncManagerConfig& config) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    m_localStore->SetBaseDirectory(config.baseDirectory);
    m_deviceId.clear();
    m_talvoId.clear();
    m_authToken.clear();
    m_userId.clear();
    m_client->SetUp(config.authToken, config.userId, config.talvoId);
    SarvikClient::Result r = m_client->GetSyncIdBasedId(config.talvoId, m_syncBaseIdForLocal);
    if (r != SarvikClient::kOK) {
      m_delegate->OnSetUp(MapResult(r));
      return;
    }
    m_deviceId = config.deviceId;
    m_talvoId = config.talvoId;
    m_authToken = config.authToken;
    m_userId = config.userId;
    m_delegate->OnSetUp(HasAccount() ? SyncErrorOK : SyncErrorNotSetUp);
  }

  void DoStart(SyncType type, bool associate) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    if (!HasAccount()) {
      m_delegate->OnSyncError(SyncTypeNone, SyncErrorNotSetUp);
      return;
    }
    if (IsEnabled(type)) StopInSyncThread(type);
    auto context = std::make_unique<SyncContext>();
    context->type = type;
    context->state = SyncStateStarting;
    context->serial = ++m_nextSerial;
    m_contexts[type] = std::move(context);

    if (IsReadOnly(type) || !associate) {
      SetState(type, SyncStateStarted);
      SyncError error = GetLatestServerData(type, true);
      if (error == SyncErrorResetRequired) {
        ResetLocalData(true);
        return;
      }
      // A first fetch that fails for a reason the caller cannot wait out
      // stops the type; the caller learns the error either way.
      if (error != SyncErrorOK && error != SyncErrorNetwork && error != SyncErrorServerCode5) {
        SetState(type, SyncStateStopped);
      }
      OnStartUpdateData data;
      m_delegate->OnStart(type, error, data);
      return;
    }
    ResetAssociation(type);
  }

  void FailStart(SyncType type, SyncError error) {
    SetState(type, SyncStateStopped);
    OnStartUpdateData data;
    m_delegate->OnStart(type, error, data);
  }

  void ResetAssociation(SyncType type) {
    SyncContext* context = Find(type);
    if (!context || context->state != SyncStateStarting || IsReadOnly(type)) return;
    if (type != SyncTypeTalvoBookmark) {
      FailStart(type, SyncErrorFailed);
      return;
    }
    context->associator = std::make_unique<BookmarkModelAssociator>(
        std::make_unique<SyncIdGeneratorImpl>(type, m_syncBaseIdForLocal, m_localStore));
    AssociationAttempt(type, context->serial, 1);
  }

  void AssociationAttempt(SyncType type, uint64_t serial, int attempt) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context || context->serial != serial || context->state != SyncStateStarting) return;
    SyncError error = GetLatestServerData(type, true);
    if (error == SyncErrorResetRequired) {
      ResetLocalData(true);
      return;
    }
    if (error != SyncErrorOK) return FailStart(type, error);

    m_delegate->OnGetSnapshot(type, context->localSnapshot);
    context = Find(type);
    if (!context || context->serial != serial) return;
    if (!context->localTree.Create(context->localSnapshot)) return FailStart(type, SyncErrorBadLocalData);

    SyncTree result;
    SyncPatch toServer, localDeletions, localAdditions;
    if (!context->associator->Associate(context->localTree, context->serverTree, result, toServer, localDeletions,
                                        localAdditions)) {
      return FailStart(type, SyncErrorFailed);
    }
    if (!ApplySyncPatch(toServer, nullptr, context->serverTree)) return FailStart(type, SyncErrorFailed);
    context->serverTree.CleanDirty();

    error = PushToServer(type);
    if (error == SyncErrorVersionConflict) {
      if (attempt >= kMaxConflictAttempts) return FailStart(type, error);
      GetSyncTaskRunner()->PostDelayedClosure(
          FROM_HERE,
          BindSmart(SmartPointer<SyncManagerImpl>(this), &SyncManagerImpl::AssociationAttempt, type, serial,
                    attempt + 1),
          BackOffMs(attempt));
      return;
    }
    if (error != SyncErrorOK) return FailStart(type, error);

    context->state = SyncStateStarted;
    OnStartUpdateData data;
    data.localDeletions = std::move(localDeletions);
    data.localAdditions = std::move(localAdditions);
    data.idGenerator = context->associator->TakeSyncIdGenerator();
    context->associator.reset();
    m_delegate->OnStart(type, SyncErrorOK, data);
  }

  void DoFinishOnStart(SyncType type) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context || context->state != SyncStateStarted) return;
    m_delegate->OnGetSnapshot(type, context->localSnapshot);
    context = Find(type);
    if (!context) return;
    if (!context->localTree.Create(context->localSnapshot)) {
      SetState(type, SyncStateStopped);
      m_delegate->OnSyncError(type, SyncErrorBadLocalData);
      return;
    }
    context->state = SyncStateSyncing;
    m_client->KeepSyncing(type, 1000);
  }

  void FailLocalUpdate(SyncType type, SyncError error) {
    SetState(type, SyncStateStopped);
    m_delegate->OnLocalUpdateSynced(type, error, SyncPatch());
  }

  void DoUpdateFromLocal(SyncType type, const std::string& localJson) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context) return;
    if (context->state != SyncStateSyncing || IsReadOnly(type)) {
      m_delegate->OnLocalUpdateSynced(type, SyncErrorFailed, SyncPatch());
      return;
    }
    if (context->modelBaseIsLocalTree) {
      SyncPatch operations;
      if (!CreateSyncPatch(localJson, context->localTree, operations)) {
        return FailLocalUpdate(type, SyncErrorBadLocalData);
      }
      if (!ApplySyncPatch(operations, nullptr, context->localTree)) return FailLocalUpdate(type, SyncErrorBadLocalData);
    } else {
      SyncError error = TakeModelChanges(*context, localJson);
      if (error != SyncErrorOK) return FailLocalUpdate(type, error);
    }
    LocalUpdateAttempt(type, context->serial, 1);
  }

  // A three-way merge for a local tree that holds server changes the model
  // has not taken: the model's changes (its text against its base) and the
  // local tree's changes since that base meet in MergeSyncTree, whose
  // conflict rules settle them; the model's changes as merged then go into
  // the local tree, marked as its changes to send. The text becomes the
  // model's base, unless it already holds everything the local tree does.
  SyncError TakeModelChanges(SyncContext& context, const std::string& localJson) {
    const SyncTree& base = context.modelBase;
    SyncTree model;
    SyncPatch modelChanges;
    if (!CreateSyncPatch(localJson, base, modelChanges) || !CopyTree(base, model) ||
        !ApplySyncPatch(modelChanges, nullptr, model)) {
      return SyncErrorBadLocalData;
    }
    SyncTree nextBase;
    if (!CopyTree(model, nextBase)) return SyncErrorFailed;
    nextBase.Settle();

    SyncTree sinceBase;
    SyncPatch serverChanges;
    DiffTrees(base, context.localTree, serverChanges);
    if (!CopyTree(base, sinceBase) || !ApplySyncPatch(serverChanges, nullptr, sinceBase)) return SyncErrorFailed;

    SyncPatch toLocal, toModel;
    if (!MergeSyncTree(sinceBase, model, toLocal, toModel)) return SyncErrorMergeFailed;
    if (!ApplySyncPatch(toLocal, nullptr, context.localTree)) return SyncErrorMergeFailed;
    if (toModel.empty()) {
      context.modelBase.Init();
      context.modelBaseIsLocalTree = true;
    } else if (!CopyTree(nextBase, context.modelBase)) {
      return SyncErrorFailed;
    }
    return SyncErrorOK;
  }

  void LocalUpdateAttempt(SyncType type, uint64_t serial, int attempt) {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncContext* context = Find(type);
    if (!context || context->serial != serial || context->state != SyncStateSyncing) return;
    if (!CopyTree(context->localTree, context->localBackup) || !CopyTree(context->serverTree, context->serverBackup)) {
      return FailLocalUpdate(type, SyncErrorFailed);
    }
    const int64_t versionBefore = context->version;
    const std::string snapshotBefore = context->serverSnapshot;

    // Server changes that arrived meanwhile become edits of the server tree,
    // so that the merge carries them into the local tree as well.
    SyncError error = GetLatestServerData(type, true, true);
    if (error == SyncErrorResetRequired) {
      ResetLocalData(true);
      return;
    }
    if (error != SyncErrorOK) return FailLocalUpdate(type, error);

    SyncPatch serverPatch, localPatch;
    if (!MergeSyncTree(context->serverTree, context->localTree, serverPatch, localPatch)) {
      // Both trees are partly merged: the type stops rather than sync from them.
      return FailLocalUpdate(type, SyncErrorMergeFailed);
    }
    context->serverTree.CleanDirty();
    error = PushToServer(type);
    if (error == SyncErrorOK) {
      context->localTree.CleanDirty();
      // The model applies localPatch; its base follows.
      if (!context->modelBaseIsLocalTree) ApplyWherePossible(localPatch, context->modelBase);
      m_delegate->OnLocalUpdateSynced(type, SyncErrorOK, localPatch);
      return;
    }
    if (error == SyncErrorVersionConflict && attempt < kMaxConflictAttempts) {
      // Back to the state before this attempt; the next one fetches again.
      CopyTree(context->localBackup, context->localTree);
      CopyTree(context->serverBackup, context->serverTree);
      context->version = versionBefore;
      context->serverSnapshot = snapshotBefore;
      GetSyncTaskRunner()->PostDelayedClosure(
          FROM_HERE,
          BindSmart(SmartPointer<SyncManagerImpl>(this), &SyncManagerImpl::LocalUpdateAttempt, type, serial,
                    attempt + 1),
          BackOffMs(attempt));
      return;
    }
    FailLocalUpdate(type, error);
  }

  void DoForceUpdateFromServer() {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    SyncError error = GetLatestServerData(SyncTypeChromeBookmark, true);
    SyncContext* context = Find(SyncTypeChromeBookmark);
    m_delegate->OnServerUpdated(SyncTypeChromeBookmark, error,
                                error == SyncErrorOK && context ? context->version : -1);
  }

  void DoClearAllData() {
    QV_ASSERT_ON_RUNNER(GetSyncTaskRunner());
    ResetLocalData(false);
  }

  SyncManagerDelegate* m_delegate;
  SmartPointer<SarvikClient> m_client;
  SyncLocalStore* m_localStore;
  std::string m_deviceId;
  std::string m_talvoId;
  std::string m_authToken;
  std::string m_userId;
  std::map<SyncType, std::unique_ptr<SyncContext>> m_contexts;
  int64_t m_syncBaseIdForLocal = -1;
  bool m_resetDone = false;
  uint64_t m_nextSerial = 0;
  SmartPointer<ReachabilityRelay> m_relay;
  SmartPointer<Reachability> m_reachability;
};

}  // namespace

SmartPointer<SyncManager> SyncManager::Create(SyncManagerDelegate* delegate, const std::string& syncServerUrl,
                                              const std::string& notificationServerUrl,
                                              const std::string& caCertificateFile) {
  SmartPointer<HttpGetter> getter = HttpGetter::Create();
  SyncLocalStore::SetUpFileManager(FileManager::Create());
  SyncLocalStore* store = SyncLocalStore::Instance();
  SmartPointer<SarvikClientImpl> client(new SarvikClientImpl(syncServerUrl, notificationServerUrl, getter, store));
  if (!caCertificateFile.empty()) client->SetCACertificateFile(caCertificateFile);
  return SmartPointer<SyncManager>(new SyncManagerImpl(delegate, client, store));
}

}  // namespace quorvex
