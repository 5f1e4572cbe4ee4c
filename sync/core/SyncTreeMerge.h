#pragma once

#include <cstdint>
#include <map>

#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

// Server nodes of conflicts whose server side is a deletion, by id.
using DeletedServerNodes = std::map<int64_t, SyncNodePtr>;

// Brings the server tree (last server state plus the server's new changes)
// and the local tree (local model plus local changes) into agreement. The
// changes each tree gained are found through its dirty marks and deleted
// nodes. Server changes go into the local tree (recorded in localPatch, for
// the local model), conflicts are settled, then local changes go into the
// server tree (recorded in serverPatch, still to be sent). False when the
// merge cannot finish (a pass that makes no progress, a refused step); both
// trees are then partly changed and must be rebuilt by the caller. On true the
// caller clears both trees' dirty marks. Sync worker only, like the trees.
bool MergeSyncTree(SyncTree& serverTree, SyncTree& localTree, SyncPatch& serverPatch,
                   SyncPatch& localPatch);

// Carries one node's change from fromTree into toTree (toNode: the node with
// fromNode's id there, or null) and records it in patch.
bool ApplyUpdate(const SyncNode* fromNode, const SyncNode* toNode, SyncTree& fromTree,
                 SyncTree& toTree, SyncPatch& patch);

// The tree's live node with the id, else the conflict map's node, else null.
const SyncNode* GetSyncNode(int64_t id, const SyncTree& tree, const DeletedServerNodes& deleted);

}  // namespace quorvex
