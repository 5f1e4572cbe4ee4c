#include "sync/core/SyncOperation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorvex {

namespace {

// Buffers placing a folder's children needs, kept by each thread between
// folders so that placing allocates nothing once they have grown.
struct PlaceScratch {
  struct Record {
    size_t index;
    int prev;  // index into records, or -1
  };
  // A child's ordering position, copied next to the others so that the
  // search compares bytes held together rather than bytes behind two
  // pointers per node: its first eight bytes as a big-endian number (zeros
  // past the end), and where its bytes lie in keyBytes. Invalid positions
  // have no key.
  struct Key {
    uint64_t head;
    uint32_t offset;
    uint32_t size;
    bool valid;
  };
  std::vector<SyncNode*> children;
  std::vector<const SyncNode*> counterparts;
  std::vector<std::pair<int64_t, size_t>> byId;
  std::vector<Key> keys;
  std::string keyBytes;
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

// Makes key the key of an ordering position, its bytes appended to bytes.
void MakeKey(const UniquePosition& position, PlaceScratch::Key& key, std::string& bytes) {
  key.valid = position.IsValid();
  if (!key.valid) return;
  const std::string& compressed = position.GetCompressed();
  uint64_t head = 0;
  for (size_t k = 0; k < 8; ++k) {
    head = (head << 8) | (k < compressed.size() ? static_cast<uint8_t>(compressed[k]) : 0u);
  }
  key.head = head;
  key.offset = static_cast<uint32_t>(bytes.size());
  key.size = static_cast<uint32_t>(compressed.size());
  bytes += compressed;
}

// Whether key a orders before key b, as UniquePosition::LessThan orders their
// positions: the compressed bytes compared bytewise. Heads that differ order
// as the bytes do (a zero past the end of the shorter one sorts no later than
// any byte of the longer); equal heads are settled by the whole bytes.
bool KeyLess(const std::string& bytes, const PlaceScratch::Key& a, const PlaceScratch::Key& b) {
  if (a.head != b.head) return a.head < b.head;
  return std::string_view(bytes.data() + a.offset, a.size) < std::string_view(bytes.data() + b.offset, b.size);
}

// Marks in scratch.selected the children that hold the longest strictly
// increasing run of valid positions in scratch.keys, in O(n log n). Each
// child extends the earliest-made child of the greatest run length it can
// extend, and the run ends at the earliest-made child of the greatest length;
// ties between runs of one length are settled that way so that the same
// children keep their positions whatever the search.
void LongestIncreasingRun(PlaceScratch& scratch) {
  const std::vector<PlaceScratch::Key>& keys = scratch.keys;
  const std::string& bytes = scratch.keyBytes;
  std::vector<PlaceScratch::Record>& records = scratch.records;
  std::vector<std::vector<int>>& byLength = scratch.byLength;
  records.clear();
  scratch.lengths = 0;
  auto keyOf = [&](int record) -> const PlaceScratch::Key& {
    return keys[records[static_cast<size_t>(record)].index];
  };
  // byLength[k] holds the records that end a run of k + 1, in the order they
  // were made. Along one list positions never grow (a later record with a
  // greater position would end a longer run), and the last record of each
  // list, its smallest position, grows strictly with the length: both
  // searches below are binary.
  for (size_t i = 0; i < keys.size(); ++i) {
    const PlaceScratch::Key& p = keys[i];
    if (!p.valid) continue;
    const auto lists = byLength.begin();
    const size_t extended = static_cast<size_t>(
        std::partition_point(lists, lists + static_cast<ptrdiff_t>(scratch.lengths),
                             [&](const std::vector<int>& list) { return KeyLess(bytes, keyOf(list.back()), p); }) -
        lists);
    int chosen = -1;
    if (extended > 0) {
      const std::vector<int>& list = byLength[extended - 1];
      chosen = *std::partition_point(list.begin(), list.end(),
                                     [&](int r) { return !KeyLess(bytes, keyOf(r), p); });
    }
    records.push_back({i, chosen});
    if (scratch.lengths == extended) {
      if (byLength.size() == extended) byLength.emplace_back();
      byLength[extended].clear();
      ++scratch.lengths;
    }
    byLength[extended].push_back(static_cast<int>(records.size() - 1));
  }
  scratch.selected.assign(keys.size(), false);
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
  // it has none. Counterparts are looked up in id order, each from where the
  // one before was found: siblings' ids are often close, so a few steps along
  // the original's nodes usually reach it, and a search from the top is made
  // only when they do not.
  std::vector<const SyncNode*>& counterparts = scratch.counterparts;
  counterparts.assign(children.size(), nullptr);
  std::vector<std::pair<int64_t, size_t>>& byId = scratch.byId;
  byId.clear();
  for (size_t i = 0; i < children.size(); ++i) byId.emplace_back(children[i]->GetId(), i);
  std::sort(byId.begin(), byId.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys of the counterparts' positions are made as they are found.
  scratch.keys.resize(children.size());
  scratch.keyBytes.clear();
  const std::map<int64_t, SyncNodePtr>& nodes = original.GetNodes();
  auto cursor = nodes.end();
  for (const auto& [id, index] : byId) {
    // cursor, when set, is at the first node not before the previous id.
    constexpr int kMaxSteps = 4;
    int steps = 0;
    while (cursor != nodes.end() && cursor->first < id && steps++ < kMaxSteps) ++cursor;
    if (cursor == nodes.end() || cursor->first < id) cursor = nodes.lower_bound(id);
    const SyncNode* counterpart = cursor != nodes.end() && cursor->first == id && !cursor->second->IsDeleted()
                                      ? cursor->second.get()
                                      : nullptr;
    if (counterpart && counterpart->GetPosition().IsValid()) {
      counterparts[index] = counterpart;
      MakeKey(counterpart->GetPosition(), scratch.keys[index], scratch.keyBytes);
      anyOriginal = true;
    }
  }

  if (anyOriginal) {
    for (size_t i = 0; i < children.size(); ++i) {
      if (!counterparts[i]) MakeKey(children[i]->GetPosition(), scratch.keys[i], scratch.keyBytes);
    }
    LongestIncreasingRun(scratch);
    const std::vector<bool>& selected = scratch.selected;
    // The kept children take their counterparts' positions; the others get
    // new ones, made in order below in reused storage. A kept child whose
    // position already was its counterpart's has not moved; every other
    // child with a counterpart is given a new position below, and moves.
    for (size_t i = 0; i < children.size(); ++i) {
      if (!selected[i] || !counterparts[i]) continue;
      moved = moved || !children[i]->GetPosition().Equals(counterparts[i]->GetPosition());
      children[i]->SetPosition(counterparts[i]->GetPosition());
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
