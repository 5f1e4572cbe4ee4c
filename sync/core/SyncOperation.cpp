#include "sync/core/SyncOperation.h"

#include <algorithm>
#include <set>

namespace quorvex {

namespace {

struct Record {
  int index;
  int prev;  // index into the record store, or -1
};

bool PlaceChildren(const SyncTree& original, SyncNode* folder) {
  std::vector<SyncNodePtr> children;
  folder->GetChildrenInVector(children);
  if (children.empty()) return true;
  folder->ClearChildren();

  bool anyOriginal = false;
  for (const SyncNodePtr& child : children) {
    const SyncNode* counterpart = original.GetNodeById(child->GetId());
    if (counterpart && counterpart->GetPosition().IsValid()) {
      child->SetPosition(counterpart->GetPosition());
      anyOriginal = true;
    }
  }

  if (anyOriginal) {
    // Longest strictly increasing run of positions; lengths are tried from the
    // longest down and records in the order they were made.
    std::vector<Record> records;
    std::vector<std::vector<int>> byLength(1);  // byLength[len] holds record ids
    for (size_t i = 0; i < children.size(); ++i) {
      const UniquePosition& p = children[i]->GetPosition();
      if (!p.IsValid()) continue;
      int chosen = -1;
      size_t chosenLength = 0;
      for (size_t len = byLength.size() - 1; len >= 1 && chosen < 0; --len) {
        for (int r : byLength[len]) {
          if (children[records[r].index]->GetPosition().LessThan(p)) {
            chosen = r;
            chosenLength = len;
            break;
          }
        }
      }
      records.push_back({static_cast<int>(i), chosen});
      size_t length = chosen < 0 ? 1 : chosenLength + 1;
      if (byLength.size() <= length) byLength.resize(length + 1);
      byLength[length].push_back(static_cast<int>(records.size() - 1));
    }
    std::vector<bool> selected(children.size(), false);
    for (int r = byLength.back().front(); r >= 0; r = records[r].prev) selected[records[r].index] = true;

    auto nextSelected = [&](size_t after) -> size_t {
      for (size_t j = after + 1; j < children.size(); ++j)
        if (selected[j]) return j;
      return children.size();
    };
    const size_t none = children.size();
    size_t next = nextSelected(0);
    if (!selected[0]) {
      children[0]->SetPosition(UniquePosition::Before(children[next]->GetPosition(), kPositionSuffix));
    }
    for (size_t i = 1; i < children.size(); ++i) {
      if (selected[i]) continue;
      if (next != none && next <= i) next = nextSelected(i);
      const UniquePosition& previous = children[i - 1]->GetPosition();
      children[i]->SetPosition(next == none ? UniquePosition::After(previous, kPositionSuffix)
                                            : UniquePosition::Between(previous, children[next]->GetPosition(),
                                                                      kPositionSuffix));
    }
    // A long run of new children between two kept ones makes ever longer
    // positions; when one passed the length limit, the folder is spread
    // afresh (every child moves, the order stays).
    bool placed = std::all_of(children.begin(), children.end(),
                              [](const SyncNodePtr& child) { return child->GetPosition().IsValid(); });
    if (!placed) {
      std::vector<UniquePosition> spread = UniquePosition::Spread(children.size(), kPositionSuffix);
      for (size_t i = 0; i < children.size(); ++i) children[i]->SetPosition(spread[i]);
    }
  }
  for (const SyncNodePtr& child : children) {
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

  std::set<int64_t> remaining;
  for (SyncTree::Iterator it(&tree, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next())
    remaining.insert(n->GetId());

  for (SyncTree::Iterator it(&next, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    remaining.erase(n->GetId());
    const SyncNode* existing = tree.GetNodeById(n->GetId());
    if (!existing) {
      patch.push_back({SyncOperation::kAdd, n->GetId(), n->ToJsonString()});
    } else if (!existing->Equals(*n, true)) {
      patch.push_back({SyncOperation::kUpdate, n->GetId(), n->ToJsonString()});
    }
  }
  for (SyncTree::Iterator it(&tree, SyncTree::kChildFirst); const SyncNode* n = it.Get(); it.Next()) {
    if (remaining.count(n->GetId())) patch.push_back({SyncOperation::kDelete, n->GetId(), std::string()});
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
