/*
 * Merges a local bookmark tree with the server's into one tree keyed by sync ids, and records the
 * id pairs and the patches that bring both sides to it. First the local copies of nodes the server
 * deleted are pruned, then the server's folders are walked and their children matched by content,
 * and last the unpaired local nodes get new sync ids. Both later walks look up the pair of a
 * node's parent, so they depend on breadth-first order. A false result can leave the result tree
 * and the patches partly filled.
 */
#include "sync/core/ModelAssociator.h"

#include <algorithm>

namespace quorvex {

namespace {

// Answers a shared null value when the attribute is not an object or lacks the key, so two nodes
// that both lack a key agree on it.
const Json::Value& AttributeMember(const SyncNode* node, const char* key) {
  static const Json::Value kNull;
  const Json::Value& attribute = node->GetAttribute();
  if (!attribute.isObject()) return kNull;
  const Json::Value* found = attribute.find(key, key + strlen(key));
  return found ? *found : kNull;
}

}  // namespace

// A null on either side never matches, not even another null.
bool BookmarkNodeEqual(const SyncNode* a, const SyncNode* b) {
  if (!a || !b) return false;
  if (a->IsFolder() != b->IsFolder()) return false;
  if (AttributeMember(a, "title") != AttributeMember(b, "title")) return false;
  // Entries also agree on their address: two bookmarks that share a title but
  // point elsewhere are different bookmarks.
  if (!a->IsFolder() && AttributeMember(a, "url") != AttributeMember(b, "url")) return false;
  return true;
}

// The children are listed once, so the indexes kept in m_mapped stay valid. A null parent leaves
// the list empty and each search finds nothing.
BookmarkChildFinder::BookmarkChildFinder(const SyncNode* parent) : m_parent(parent) {
  if (m_parent) m_parent->GetChildrenInVector(m_candidates);
}

const SyncNode* BookmarkChildFinder::FindUnmappedIdenticalChild(const SyncNode* serverNode) {
  if (!serverNode) return nullptr;
  for (size_t i = 0; i < m_candidates.size(); ++i) {
    // Matches are marked by index, so duplicates pair one to one: with two equal local children,
    // the first search takes index 0, the second index 1 and a third finds none.
    if (m_mapped.count(i) || !BookmarkNodeEqual(m_candidates[i].get(), serverNode)) continue;
    m_mapped.insert(i);
    return m_candidates[i].get();
  }
  return nullptr;
}

ModelAssociator::ModelAssociator(std::unique_ptr<SyncIdGenerator> generator)
    : m_syncIdGenerator(std::move(generator)) {}

// Writes both directions together to keep the maps each other's inverse; an older pair of either
// id is not erased, so an id should be paired once.
void ModelAssociator::Pair(int64_t localId, int64_t syncId) {
  m_localToSync[localId] = syncId;
  m_syncToLocal[syncId] = localId;
}

bool ModelAssociator::Associate(const SyncTree& localTree, const SyncTree& serverTree, SyncTree& resultTree,
                                SyncPatch& toServer, SyncPatch& localDeletions, SyncPatch& localAdditions) {
  m_associated = false;
  m_localToSync.clear();
  m_syncToLocal.clear();
  // After TakeSyncIdGenerator there is no generator left, so a further run ends here with empty
  // maps.
  if (!m_syncIdGenerator) return false;
  bool ok = DoAssociate(localTree, serverTree, resultTree, toServer, localDeletions, localAdditions);
  m_associated = ok;
  return ok;
}

bool BookmarkModelAssociator::DoAssociate(const SyncTree& localTree, const SyncTree& serverTree,
                                          SyncTree& resultTree, SyncPatch& toServer,
                                          SyncPatch& localDeletions, SyncPatch& localAdditions) {
  if (!localTree.GetRoot() || !serverTree.GetRoot()) return false;

  // Local nodes equal to nodes the server deleted are deleted locally,
  // children before their folders; a folder goes only once it is empty.
  const SyncTree* working = &localTree;
  // Declared outside the block below because working may point to it until the end of the method.
  SyncTree pruned;
  if (!serverTree.GetDeletedNodes().empty()) {
    std::vector<SyncNodePtr> deleted = serverTree.GetDeletedNodes();
    std::stable_sort(deleted.begin(), deleted.end(),
                     [](const SyncNodePtr& a, const SyncNodePtr& b) { return a->GetId() < b->GetId(); });
    pruned.Clone(localTree);
    std::vector<SyncNodePtr> listed;
    // Matches are only collected here and deleted afterwards, so the tree does not change under
    // the iterator.
    for (SyncTree::Iterator it(&pruned, SyncTree::kChildFirst); const SyncNode* x = it.Get(); it.Next()) {
      if (x == pruned.GetRoot()) continue;
      for (const SyncNodePtr& d : deleted) {
        if (BookmarkNodeEqual(x, d.get())) {
          listed.push_back(ToSyncNodePtr(x));
          break;  // one deletion per local node, however many server nodes it equals
        }
      }
    }
    bool anyDeleted = false;
    for (const SyncNodePtr& x : listed) {
      // Tested when the folder's turn comes, after its listed children are gone: a folder with X
      // and Y of which only X was deleted still holds Y and stays.
      if (x->IsFolder() && x->GetChildrenSize() > 0) continue;
      // Taken before the deletion, while the node is still part of the tree.
      std::string text = x->ToJsonString();
      if (!pruned.Delete(x->GetId())) continue;
      localDeletions.push_back({SyncOperation::kDelete, x->GetId(), text});
      anyDeleted = true;
    }
    // The remaining steps must not see the deleted nodes, or they would be sent to the server
    // again as local-only ones.
    if (anyDeleted) working = &pruned;
  }

  const SyncNode* localRoot = working->GetRoot();
  const SyncNode* serverRoot = serverTree.GetRoot();
  // The roots are paired without being compared; both walks below start from this pair.
  Pair(localRoot->GetId(), serverRoot->GetId());
  if (!resultTree.Create(serverRoot->ToJsonString()) || !resultTree.GetRoot()) return false;

  // Ids the local model already uses (or is about to), for server nodes
  // created locally: one whose id is taken gets a fresh local id.
  int64_t highestId = 0;
  // Covers both trees, so that a fresh local id meets neither a local node nor a server node still
  // to come.
  for (const auto& entry : working->GetNodes()) highestId = std::max(highestId, entry.first);
  for (const auto& entry : serverTree.GetNodes()) highestId = std::max(highestId, entry.first);
  std::map<int64_t, SyncNodePtr> justCreated;
  auto localIdTaken = [&](int64_t id) {
    return working->GetNodes().count(id) > 0 || justCreated.count(id) > 0 || m_localToSync.count(id) > 0;
  };

  // The server's structure, folder by folder, matched against the local one.
  for (SyncTree::Iterator it(&serverTree, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    // An empty folder has nothing to match, and it was itself placed when its parent was visited.
    if (!n->IsFolder() || n->GetChildrenSize() == 0) continue;
    SyncNode* localSyncParent = resultTree.GetNodeById(n->GetId());
    auto mapped = m_syncToLocal.find(n->GetId());
    if (!localSyncParent || mapped == m_syncToLocal.end() || mapped->second < 0) return false;
    const SyncNode* localParent = working->GetNodeById(mapped->second);
    // The folder may have been paired with a node made earlier in this walk, which the working
    // tree does not hold.
    if (!localParent) {
      auto created = justCreated.find(mapped->second);
      if (created == justCreated.end()) return false;
      localParent = created->second.get();
    }
    if (!localParent->IsFolder()) return false;
    BookmarkChildFinder finder(localParent);
    std::vector<SyncNodePtr> children;
    n->GetChildrenInVector(children);
    for (const SyncNodePtr& c : children) {
      // Only children of the paired folder are candidates; an equal bookmark in another local
      // folder does not count.
      if (const SyncNode* match = finder.FindUnmappedIdenticalChild(c.get())) {
        Pair(match->GetId(), c->GetId());
      } else {
        SyncNodePtr copy(new SyncNode(*c));
        copy->SetParent(ToSyncNodePtr(localParent));
        int64_t localId = c->GetId();
        // If the server's node 5 meets a local node 5 and the highest id is 10007, it is added
        // locally as 10008 and paired with sync id 5.
        if (localIdTaken(localId)) {
          localId = ++highestId;
          copy->SetId(localId);
        }
        Pair(localId, c->GetId());
        localAdditions.push_back({SyncOperation::kAdd, localId, copy->ToJsonString()});
        justCreated[localId] = copy;
      }
      // Matched or not, the server's node enters the result under its own sync id. It needs a
      // separate copy, since the one above has a local parent and perhaps a local id.
      SyncNodePtr placed(new SyncNode(*c));
      placed->SetParent(localSyncParent);
      if (!resultTree.Add(placed.get())) return false;
    }
  }

  // Local-only nodes get new sync ids and go after the last child of their
  // folder; breadth-first order numbers a folder before its children.
  for (SyncTree::Iterator it(working, SyncTree::kBreadthFirst); const SyncNode* x = it.Get(); it.Next()) {
    auto known = m_localToSync.find(x->GetId());
    // Skips the root and the nodes matched above.
    if (known != m_localToSync.end() && known->second >= 0) continue;
    auto parentSync = m_localToSync.find(x->GetParent() ? x->GetParent()->GetId() : -1);
    if (parentSync == m_localToSync.end() || parentSync->second < 0) return false;
    SyncNode* parent = resultTree.GetNodeById(parentSync->second);
    if (!parent || !parent->IsFolder()) return false;
    int64_t syncId = m_syncIdGenerator->GetNextUniqueId();
    // An id the server already uses would replace its node: take the next.
    for (int tries = 0; syncId >= 0 && resultTree.GetNodes().count(syncId) && tries < 1000; ++tries)
      syncId = m_syncIdGenerator->GetNextUniqueId();
    // Gives up when the generator returns a negative id or when the retries still end on a used
    // one.
    if (syncId < 0 || resultTree.GetNodes().count(syncId)) return false;
    SyncNodePtr copy(new SyncNode(*x));
    copy->SetId(syncId);
    copy->SetParent(parent);
    copy->ResetPosition();
    if (!resultTree.Add(copy.get())) return false;
    // Read back from the result tree, so that the server is told of the node as the tree holds it.
    toServer.push_back({SyncOperation::kAdd, syncId, resultTree.GetNodeById(syncId)->ToJsonString()});
    Pair(x->GetId(), syncId);
  }

  m_syncIdGenerator->SetLocalToSync(m_localToSync);
  return true;
}

}  // namespace quorvex
