#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "sync/core/SyncIdGenerator.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

// Pairs a local model's tree (local ids) with the server's tree (sync ids)
// on the first association of a data set. Sync worker only; owned by the
// data set's sync context for the length of an association.
class ModelAssociator {
 public:
  explicit ModelAssociator(std::unique_ptr<SyncIdGenerator> generator);
  virtual ~ModelAssociator() = default;
  ModelAssociator(const ModelAssociator&) = delete;
  ModelAssociator& operator=(const ModelAssociator&) = delete;

  // Fills resultTree with the server's structure plus the local-only nodes
  // under new sync ids. toServer (list A): additions for the server;
  // localDeletions (B) and localAdditions (C): what the local model must do.
  bool Associate(const SyncTree& localTree, const SyncTree& serverTree, SyncTree& resultTree,
                 SyncPatch& toServer, SyncPatch& localDeletions, SyncPatch& localAdditions);

  bool IsAssociated() const { return m_associated; }
  const std::map<int64_t, int64_t>& GetLocalToSync() const { return m_localToSync; }
  const std::map<int64_t, int64_t>& GetSyncToLocal() const { return m_syncToLocal; }
  std::unique_ptr<SyncIdGenerator> TakeSyncIdGenerator() { return std::move(m_syncIdGenerator); }

 protected:
  virtual bool DoAssociate(const SyncTree& localTree, const SyncTree& serverTree, SyncTree& resultTree,
                           SyncPatch& toServer, SyncPatch& localDeletions, SyncPatch& localAdditions) = 0;
  void Pair(int64_t localId, int64_t syncId);

  std::unique_ptr<SyncIdGenerator> m_syncIdGenerator;
  std::map<int64_t, int64_t> m_localToSync;
  std::map<int64_t, int64_t> m_syncToLocal;
  bool m_associated = false;
};

// Bookmarks match when both are folders with equal titles, or both are
// entries with equal titles and equal URLs.
bool BookmarkNodeEqual(const SyncNode* a, const SyncNode* b);

// Finds, among a local folder's children in position order, the first not yet
// matched that equals a server node.
class BookmarkChildFinder {
 public:
  explicit BookmarkChildFinder(const SyncNode* parent);
  virtual ~BookmarkChildFinder() = default;
  virtual const SyncNode* FindUnmappedIdenticalChild(const SyncNode* serverNode);

 private:
  const SyncNode* m_parent;
  std::vector<SyncNodePtr> m_candidates;
  std::set<size_t> m_mapped;
};

class BookmarkModelAssociator : public ModelAssociator {
 public:
  using ModelAssociator::ModelAssociator;

 protected:
  bool DoAssociate(const SyncTree& localTree, const SyncTree& serverTree, SyncTree& resultTree,
                   SyncPatch& toServer, SyncPatch& localDeletions, SyncPatch& localAdditions) override;
};

}  // namespace quorvex
