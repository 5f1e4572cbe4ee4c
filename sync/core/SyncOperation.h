#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "base/task/TaskRunner.h"
#include "sync/core/SyncTree.h"

namespace quorvex {

// One step of a sync patch. value is the node object text of the node after
// the step (for kDelete its last text, or empty).
struct SyncOperation {
  enum Type : int32_t { kAdd = 0, kRestore = 1, kDelete = 2, kUpdate = 3 };
  int32_t type = kAdd;
  int64_t id = -1;
  std::string value;
};

using SyncPatch = std::vector<SyncOperation>;

// Renames ids while a patch is applied.
class IDMapper {
 public:
  virtual ~IDMapper() = default;
  virtual int64_t Map(int64_t id) = 0;
};

// The one "SyncWorker" runner that all sync work runs on. Any thread may call
// it; the runner is made on the first call and lives until the process exits.
ThreadTaskRunner* GetSyncTaskRunner();

// These run on the sync worker only, like the trees they work on.

// Appends to patch the operations that turn tree into the tree of the snapshot
// text: additions and updates parents first, deletions children first. False,
// with nothing appended, when the text makes no tree.
bool CreateSyncPatch(const std::string& text, const SyncTree& tree, SyncPatch& patch);

// Applies the operations in order; false at the first that cannot be applied
// (the earlier ones stay applied and the tree should be dropped).
bool ApplySyncPatch(const SyncPatch& patch, IDMapper* mapper, SyncTree& tree);

// Gives the children of node (recursively) the positions their counterparts
// hold in original wherever the new order allows, and fresh positions between
// them elsewhere, so that only moved children change position. A folder
// whose fresh positions would pass the length limit is spread afresh, every
// child moving. False when a child could not be placed (the tree should then
// be dropped).
bool SetPositionByOriginalOrder(const SyncTree& original, SyncNode* node);

}  // namespace quorvex
