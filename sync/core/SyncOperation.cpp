#include "sync/core/SyncOperation.h"

#include <algorithm>

namespace quorvex {

namespace {

// Buffers placing a folder's children needs, kept by each thread between
// folders so that placing allocates nothing once they have grown.
struct PlaceScratch {
  struct Record {
    size_t index;
    int prev;  // index into records, or -1
  };
  std::vector<SyncNode*> children;
  std::vector<const SyncNode*> counterparts;
  std::vector<std::pair<int64_t, size_t>> byId;
  std::vector<const UniquePosition*> ordered;
  std::vector<Record> records;
  // byLength[k] for k < lengths: the records that end a run of k + 1.
  std::vector<std::vector<int>> byLength;
  size_t lengths = 0;
  std::vector<bool> selected;
};

PlaceScratch& ThreadPlaceScratch() {
  thread_local PlaceScratch scratch;
  return scratch;
}

// Marks in scratch.selected the children that hold the longest strictly
// increasing run of valid positions in scratch.ordered, in O(n log n). Each
// child extends the earliest-made child of the greatest run length it can
// extend, and the run ends at the earliest-made child of the greatest length;
// ties between runs of one length are settled that way so that the same
// children keep their positions whatever the search.
void LongestIncreasingRun(PlaceScratch& scratch) {
  const std::vector<const UniquePosition*>& positions = scratch.ordered;
  std::vector<PlaceScratch::Record>& records = scratch.records;
  std::vector<std::vector<int>>& byLength = scratch.byLength;
  records.clear();
  scratch.lengths = 0;
  auto positionOf = [&](int record) -> const UniquePosition& {
    return *positions[records[static_cast<size_t>(record)].index];
  };
  // byLength[k] holds the records that end a run of k + 1, in the order they
  // were made. Along one list positions never grow (a later record with a
  // greater position would end a longer run), and the last record of each
  // list, its smallest position, grows strictly with the length: both
  // searches below are binary.
  for (size_t i = 0; i < positions.size(); ++i) {
    const UniquePosition& p = *positions[i];
    if (!p.IsValid()) continue;
    const auto lists = byLength.begin();
    const size_t extended = static_cast<size_t>(
        std::partition_point(lists, lists + static_cast<ptrdiff_t>(scratch.lengths),
                             [&](const std::vector<int>& list) { return positionOf(list.back()).LessThan(p); }) -
        lists);
    int chosen = -1;
    if (extended > 0) {
      const std::vector<int>& list = byLength[extended - 1];
      chosen = *std::partition_point(list.begin(), list.end(),
                                     [&](int r) { return !positionOf(r).LessThan(p); });
    }
    records.push_back({i, chosen});
    if (scratch.lengths == extended) {
      if (byLength.size() == extended) byLength.emplace_back();
      byLength[extended].clear();
      ++scratch.lengths;
    }
    byLength[extended].push_back(static_cast<int>(records.size() - 1));
  }
  scratch.selected.assign(positions.size(), false);
  if (scratch.lengths == 0) return;
  for (int r = byLength[scratch.lengths - 1].front(); r >= 0; r = records[static_cast<size_t>(r)].prev) {
    scratch.selected[records[static_cast<size_t>(r)].index] = true;
  }
}

bool PlaceChildren(const SyncTree& original, SyncNode* folder) {
  PlaceScratch& scratch = ThreadPlaceScratch();
  // The folder keeps its children alive while they are placed.
  std::vector<SyncNode*>& children = scratch.children;
  children.clear();
  for (const auto& entry : folder->GetChildren()) children.push_back(entry.second.get());
  if (children.empty()) return true;

  bool anyOriginal = false;
  bool moved = false;
  // Each child is ordered by its counterpart's position, or by its own when
  // it has none. Counterparts are looked up in id order: each lookup walks
  // much of the path the one before it walked, which is still in the cache.
  std::vector<const SyncNode*>& counterparts = scratch.counterparts;
  counterparts.assign(children.size(), nullptr);
  std::vector<std::pair<int64_t, size_t>>& byId = scratch.byId;
  byId.clear();
  for (size_t i = 0; i < children.size(); ++i) byId.emplace_back(children[i]->GetId(), i);
  std::sort(byId.begin(), byId.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, index] : byId) {
    const SyncNode* counterpart = original.GetNodeById(id);
    if (counterpart && counterpart->GetPosition().IsValid()) {
      moved = moved || !children[index]->GetPosition().Equals(counterpart->GetPosition());
      counterparts[index] = counterpart;
      anyOriginal = true;
    }
  }

  if (anyOriginal) {
    std::vector<const UniquePosition*>& ordered = scratch.ordered;
    ordered.resize(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      ordered[i] = counterparts[i] ? &counterparts[i]->GetPosition() : &children[i]->GetPosition();
    }
    LongestIncreasingRun(scratch);
    const std::vector<bool>& selected = scratch.selected;
    // The kept children take their counterparts' positions; the others get
    // new ones, made in order below in reused storage.
    for (size_t i = 0; i < children.size(); ++i) {
      if (selected[i] && counterparts[i]) children[i]->SetPosition(counterparts[i]->GetPosition());
    }
    auto nextSelected = [&](size_t after) -> size_t {
      for (size_t j = after + 1; j < children.size(); ++j)
        if (selected[j]) return j;
      return children.size();
    };
    const size_t none = children.size();
    size_t next = nextSelected(0);
    UniquePosition made;
    // A long run of new children between two kept ones makes ever longer
    // positions; once one would pass the length limit, the folder is spread
    // afresh (every child moves, the order stays). The kept children's
    // positions are valid: the run holds only valid ones.
    bool placed = true;
    if (!selected[0]) {
      made.AssignBefore(children[next]->GetPosition(), kPositionSuffix);
      placed = made.IsValid();
      if (placed) children[0]->SetPosition(made);
      moved = true;
    }
    for (size_t i = 1; i < children.size() && placed; ++i) {
      if (selected[i]) continue;
      if (next != none && next <= i) next = nextSelected(i);
      const UniquePosition& previous = children[i - 1]->GetPosition();
      if (next == none) {
        made.AssignAfter(previous, kPositionSuffix);
      } else {
        made.AssignBetween(previous, children[next]->GetPosition(), kPositionSuffix);
      }
      placed = made.IsValid();
      if (placed) children[i]->SetPosition(made);
      moved = true;
    }
    if (!placed) {
      for (size_t i = 0; i < children.size(); ++i) {
        made.AssignSpread(i, children.size(), kPositionSuffix);
        children[i]->SetPosition(made);
      }
    }
  }
  // Every child kept the position it is filed under: the folder stands.
  // Otherwise the positions, made in order, increase along the children and
  // the folder's entries are refiled; should they not, each child is added
  // again, taking the place AddChild finds.
  if (!moved || folder->RefileChildren()) return true;
  const std::vector<SyncNodePtr> keep(children.begin(), children.end());
  folder->ClearChildren();
  for (const SyncNodePtr& child : keep) {
    if (!folder->AddChild(child.get())) return false;
  }
  return true;
}

}  // namespace

ThreadTaskRunner* GetSyncTaskRunner() {
  // A function-local static: its creation is safe against concurrent first calls.
  static ThreadTaskRunner* const runner = ThreadTaskRunner::Create("SyncWorker").Detach();
  return runner;
}

bool SetPositionByOriginalOrder(const SyncTree& original, SyncNode* node) {
  std::vector<SyncNode*> stack;
  if (node) stack.push_back(node);
  while (!stack.empty()) {
    SyncNode* folder = stack.back();
    stack.pop_back();
    if (!PlaceChildren(original, folder)) return false;
    for (const auto& entry : folder->GetChildren()) {
      if (entry.second->IsFolder()) stack.push_back(entry.second.get());
    }
  }
  return true;
}

bool CreateSyncPatch(const std::string& text, const SyncTree& tree, SyncPatch& patch) {
  SyncTree next;
  if (!next.Create(text) || !SetPositionByOriginalOrder(tree, next.GetRoot())) return false;

  for (SyncTree::Iterator it(&next, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    const SyncNode* existing = tree.GetNodeById(n->GetId());
    if (!existing) {
      patch.push_back({SyncOperation::kAdd, n->GetId(), n->ToJsonString()});
    } else if (!existing->Equals(*n, true)) {
      patch.push_back({SyncOperation::kUpdate, n->GetId(), n->ToJsonString()});
    }
  }
  for (SyncTree::Iterator it(&tree, SyncTree::kChildFirst); const SyncNode* n = it.Get(); it.Next()) {
    if (!next.GetNodeById(n->GetId())) patch.push_back({SyncOperation::kDelete, n->GetId(), std::string()});
  }
  return true;
}

bool ApplySyncPatch(const SyncPatch& patch, IDMapper* mapper, SyncTree& tree) {
  auto map = [&](int64_t id) { return mapper ? mapper->Map(id) : id; };
  for (const SyncOperation& op : patch) {
    switch (op.type) {
      case SyncOperation::kAdd:
      case SyncOperation::kRestore:
      case SyncOperation::kUpdate: {
        Json::Value value;
        if (!ParseJson(op.value, value) || !value.isObject()) return false;
        SyncNode* parent = tree.GetNodeById(map(GetParentId(value)));
        if (!parent) return false;
        SyncNodePtr node(new SyncNode());
        node->SetJsonValue(parent, value);
        if (mapper) node->SetId(mapper->Map(node->GetId()));
        if (op.type == SyncOperation::kUpdate) {
          if (!tree.Update(node.get())) return false;
          break;
        }
        // Adding or restoring over a live node would leave it orphaned in its folder.
        if (tree.GetNodeById(node->GetId())) return false;
        if (op.type == SyncOperation::kRestore) tree.Clean(node->GetId());
        if (!tree.Add(node.get())) return false;
        break;
      }
      case SyncOperation::kDelete:
        if (!tree.Delete(map(op.id))) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace quorvex
