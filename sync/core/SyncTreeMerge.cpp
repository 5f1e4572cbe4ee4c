#include "sync/core/SyncTreeMerge.h"

#include <vector>

namespace quorvex {

namespace {

// The tree's deleted nodes in deletion order, then its dirty live nodes in
// breadth-first order. The root is never synced as a change.
std::vector<SyncNodePtr> ChangedNodes(SyncTree& tree) {
  std::vector<SyncNodePtr> nodes(tree.GetDeletedNodes().begin(), tree.GetDeletedNodes().end());
  for (SyncTree::Iterator it(&tree, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    if (n == tree.GetRoot()) {
      ToSyncNodePtr(n)->ClearDirty();
      continue;
    }
    if (n->IsDirty()) nodes.push_back(ToSyncNodePtr(n));
  }
  return nodes;
}

// A deletion made in the tree and not yet carried over: still listed under its
// id, but not live.
const SyncNode* PendingTombstone(const SyncTree& tree, int64_t id) {
  auto found = tree.GetNodes().find(id);
  if (found == tree.GetNodes().end() || !found->second->IsDeleted()) return nullptr;
  return found->second.get();
}

int64_t ParentId(const SyncNode* node) { return node->GetParent() ? node->GetParent()->GetId() : -1; }

// Applying a node under parent is legal when the node is not parent itself or
// one of its ancestors.
bool IsLegalParent(const SyncNode* parent, int64_t id, size_t bound) {
  const SyncNode* n = parent;
  for (size_t steps = 0; n && steps <= bound; ++steps) {
    if (n->GetId() == id) return false;
    if (n->GetParent() == n) return true;
    n = n->GetParent();
  }
  return false;  // a broken chain: never apply under it
}

}  // namespace

const SyncNode* GetSyncNode(int64_t id, const SyncTree& tree, const DeletedServerNodes& deleted) {
  if (const SyncNode* live = tree.GetNodeById(id)) return live;
  auto found = deleted.find(id);
  return found == deleted.end() ? nullptr : found->second.get();
}

bool ApplyUpdate(const SyncNode* fromNode, const SyncNode* toNode, SyncTree& fromTree,
                 SyncTree& toTree, SyncPatch& patch) {
  if (!fromNode) return false;
  SyncNodePtr keepFrom(ToSyncNodePtr(fromNode));
  SyncNodePtr keepTo(ToSyncNodePtr(toNode));
  const int64_t id = fromNode->GetId();
  if (!fromNode->IsDeleted()) {
    SyncNode* toParent = fromNode->GetParent() ? toTree.GetNodeById(fromNode->GetParent()->GetId()) : nullptr;
    if (!toParent) return false;
    SyncNodePtr copy(new SyncNode(*fromNode));
    copy->SetParent(toParent);
    SyncOperation::Type type;
    bool ok;
    if (!toNode) {
      type = SyncOperation::kAdd;
      ok = toTree.Add(copy.get());
    } else if (!toNode->IsUndeleted()) {
      type = SyncOperation::kUpdate;
      ok = toTree.Update(copy.get());
    } else {
      type = SyncOperation::kRestore;
      toTree.Clean(id);
      ok = toTree.Add(copy.get());
    }
    if (!ok) return false;
    // The text as the node now stands in toTree, which may have settled its position.
    const SyncNode* placed = toTree.GetNodeById(id);
    patch.push_back({type, id, (placed ? placed : copy.get())->ToJsonString()});
    ToSyncNodePtr(fromNode)->ClearDirty();
    return true;
  }
  fromTree.Clean(id);
  if (toNode && !toNode->IsDeleted()) {
    patch.push_back({SyncOperation::kDelete, id, toNode->ToJsonString()});
    return toTree.Delete(id);
  }
  return true;
}

bool MergeSyncTree(SyncTree& serverTree, SyncTree& localTree, SyncPatch& serverPatch,
                   SyncPatch& localPatch) {
  if (!serverTree.GetRoot() || !localTree.GetRoot()) return false;
  std::vector<SyncNodePtr> serverList = ChangedNodes(serverTree);
  std::vector<SyncNodePtr> localList = ChangedNodes(localTree);
  std::vector<int64_t> conflicts;
  DeletedServerNodes deletedServer;

  // Server changes into the local tree.
  std::vector<SyncNodePtr> pass = std::move(serverList);
  while (!pass.empty()) {
    std::vector<SyncNodePtr> deferred;
    for (const SyncNodePtr& s : pass) {
      const int64_t id = s->GetId();
      SyncNode* l = localTree.GetNodeById(id);
      if (s->IsDeleted()) {
        if (s->IsFolder() && l && l->GetChildrenSize() > 0) {
          deferred.push_back(s);
          continue;
        }
      } else {
        const SyncNode* lp = localTree.GetNodeById(ParentId(s.get()));
        if (!lp || !IsLegalParent(lp, id, localTree.GetNodes().size())) {
          deferred.push_back(s);
          continue;
        }
      }
      if (!l && PendingTombstone(localTree, id)) {
        // The local side deleted the node and has not sent that yet: a live
        // server change loses (the deletion goes out below); a server
        // deletion agrees with it, and both trees forget the id.
        if (s->IsDeleted()) {
          serverTree.Clean(id);
          localTree.Clean(id);
        } else {
          s->ClearDirty();
        }
        continue;
      }
      if (l && l->IsDirty()) {
        conflicts.push_back(id);
        if (s->IsDeleted()) deletedServer[id] = s;
        continue;
      }
      if (!ApplyUpdate(s.get(), l, serverTree, localTree, localPatch)) return false;
    }
    if (deferred.size() == pass.size()) return false;
    pass = std::move(deferred);
  }

  // Conflicts: an in-place edit on both sides takes the server's values; a
  // local move wins over a server edit; a local edit restores a node the
  // server deleted.
  for (int64_t id : conflicts) {
    SyncNode* l = localTree.GetNodeById(id);
    SyncNode* s = ToSyncNodePtr(GetSyncNode(id, serverTree, deletedServer));
    if (!l || !s) return false;
    if (s->IsDeleted()) {
      s->ClearDirty();
      s->Undelete();
    } else if (ParentId(s) == ParentId(l)) {
      if (s->Equals(*l, true)) {
        s->ClearDirty();
        l->ClearDirty();
      } else {
        l->ClearDirty();
        if (!ApplyUpdate(s, l, serverTree, localTree, localPatch)) return false;
      }
    } else {
      s->ClearDirty();
    }
  }

  // Local changes into the server tree.
  pass = std::move(localList);
  while (!pass.empty()) {
    std::vector<SyncNodePtr> deferred;
    for (const SyncNodePtr& x : pass) {
      const SyncNode* s = GetSyncNode(x->GetId(), serverTree, deletedServer);
      if (x->IsDeleted()) {
        if (x->IsFolder() && s && s->GetChildrenSize() > 0) {
          deferred.push_back(x);
          continue;
        }
      } else if (!serverTree.GetNodeById(ParentId(x.get()))) {
        deferred.push_back(x);
        continue;
      }
      if (s && s->IsDirty()) return false;
      if (!ApplyUpdate(x.get(), s, localTree, serverTree, serverPatch)) return false;
    }
    if (deferred.size() == pass.size()) return false;
    pass = std::move(deferred);
  }
  return true;
}

}  // namespace quorvex
