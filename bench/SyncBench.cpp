// Sync engine paths against references doing the same work by plain means in
// the same run: the graph-form text of a 20k-node tree read and written
// against jsoncpp reading and writing the same text (the bytes checked
// equal); patch creation with 1% of the nodes changed against jsoncpp
// reading the text and an unordered_map diff by id that writes the same
// changes; the merge of those changes against the same changes carried
// between two unordered_map stores; position keeping in a 5,000-child folder
// (reversed, shuffled) against the same longest run (patience sorting) and
// fresh positions over a plain vector, checked to give the same positions,
// and the growth of both over 1,250 to 20,000 children; text diff and patch
// of a 1 MiB snapshot with 1% edits against a line diff (Myers) and its
// application. The earlier references, which did other work (copying the
// tree, sorting the positions, converting the text to UTF-32), are still
// printed after them. Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <utf8.h>

#include "base/encoding/Base64.h"
#include "base/encoding/StringUtil.h"
#include "bench/BenchRatio.h"
#include "platform/foundation/Clock.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"
#include "sync/core/SyncTreeMerge.h"
#include "sync/core/TextDiff.h"
#include "testing/fakes/FakeClock.h"

namespace {

using namespace quorvex;

constexpr int kTreeNodes = 20000;
constexpr int kFolderChildren = 5000;

SyncNodePtr MakeNode(SyncNode* parent, int64_t id, bool folder, const std::string& title) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(id);
  v["folder"] = folder;
  v["attribute"]["title"] = title;
  if (!folder) v["attribute"]["url"] = "https://example.org/page/" + std::to_string(id);
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(parent, v);
  return node;
}

// 200 folders of 99 bookmarks each under the root.
void BuildTree(SyncTree& tree, int nodes) {
  tree.Create(kEmptySnapshotInGraphFormat);
  int64_t id = 1;
  while (id < nodes) {
    int64_t folderId = id++;
    tree.Add(MakeNode(tree.GetRoot(), folderId, true, "Folder " + std::to_string(folderId)).get());
    SyncNode* folder = tree.GetNodeById(folderId);
    for (int i = 0; i < 99 && id < nodes; ++i, ++id) {
      tree.Add(MakeNode(folder, id, false, "Bookmark \xC3\xA9 " + std::to_string(id)).get());
    }
  }
  tree.CleanDirty();
}

const std::string& TreeText() {
  static const std::string text = [] {
    SyncTree tree;
    BuildTree(tree, kTreeNodes);
    return tree.ToJsonString();
  }();
  return text;
}

// The tree's text with 1% of its bookmarks retitled.
std::string EditedText(const SyncTree& tree) {
  SyncTree copy;
  copy.Clone(tree);
  for (int64_t id = 2; id < kTreeNodes; id += 100) {
    const SyncNode* old = copy.GetNodeById(id);
    if (!old) continue;
    SyncNodePtr node(new SyncNode(*old));
    Json::Value v = node->ToJsonValue();
    v["attribute"]["title"] = "Renamed " + std::to_string(id);
    node->SetJsonValue(old->GetParent(), v);
    copy.Update(node.get());
  }
  return copy.ToJsonString();
}

void BM_GraphRead(benchmark::State& state) {
  const std::string& text = TreeText();
  for (auto _ : state) {
    SyncTree tree;
    benchmark::DoNotOptimize(tree.Create(text));
  }
}
BENCHMARK(BM_GraphRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonParseOnly(benchmark::State& state) {
  const std::string& text = TreeText();
  for (auto _ : state) {
    Json::Value value;
    Json::Reader reader;
    benchmark::DoNotOptimize(reader.parse(text, value, true));
  }
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphWrite(benchmark::State& state) {
  SyncTree tree;
  tree.Create(TreeText());
  for (auto _ : state) benchmark::DoNotOptimize(tree.ToJsonString());
}
BENCHMARK(BM_GraphWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same document written by jsoncpp in the same form: the bytes are ours.
void BM_JsonWriteOnly(benchmark::State& state) {
  Json::Value value;
  Json::Reader().parse(TreeText(), value, true);
  SyncTree tree;
  tree.Create(TreeText());
  if (value.toStyledString() != tree.ToJsonString()) state.SkipWithError("jsoncpp wrote other bytes");
  for (auto _ : state) benchmark::DoNotOptimize(value.toStyledString());
}
BENCHMARK(BM_JsonWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreatePatch1Percent(benchmark::State& state) {
  SyncTree tree;
  tree.Create(TreeText());
  const std::string edited = EditedText(tree);
  for (auto _ : state) {
    SyncPatch patch;
    benchmark::DoNotOptimize(CreateSyncPatch(edited, tree, patch));
  }
}
BENCHMARK(BM_CreatePatch1Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

// A node object in the patch's form: id, position, parentId, folder, then
// the attribute, compact.
std::string PlainNodeText(const Json::Value& node) {
  std::string text = "{\"id\":" + IntToString(node["id"].asInt64()) + ",\"position\":\"" +
                     node["position"].asString() + "\",\"parentId\":" + IntToString(node["parentId"].asInt64()) +
                     ",\"folder\":" + (node["folder"].asBool() ? "true" : "false");
  if (node["attribute"].isObject()) {
    std::string attribute = Json::FastWriter().write(node["attribute"]);
    rtrim(attribute);
    text += ",\"attribute\":" + attribute;
  }
  return text + "}";
}

using PlainIndex = std::unordered_map<int64_t, const Json::Value*>;

PlainIndex IndexById(const Json::Value& doc) {
  PlainIndex index;
  const Json::Value& data = doc["data"];
  index.reserve(data.size());
  for (auto it = data.begin(); it != data.end(); ++it) index.emplace((*it)["id"].asInt64(), &*it);
  return index;
}

// The changes that turn the old document into the text's: jsoncpp reads the
// text, an unordered_map finds each node's old self by id, and a changed or
// new node is written in the patch's form; old nodes the text lacks are
// deleted.
void PlainPatch(const std::string& text, const PlainIndex& old, SyncPatch& patch) {
  Json::Value doc;
  Json::Reader().parse(text, doc, true);
  const PlainIndex next = IndexById(doc);
  for (const auto& [id, node] : next) {
    if (id == 0) continue;
    auto found = old.find(id);
    if (found == old.end()) {
      patch.push_back({SyncOperation::kAdd, id, PlainNodeText(*node)});
    } else if (*found->second != *node) {
      patch.push_back({SyncOperation::kUpdate, id, PlainNodeText(*node)});
    }
  }
  for (const auto& [id, node] : old) {
    if (!next.count(id)) patch.push_back({SyncOperation::kDelete, id, std::string()});
  }
}

std::vector<std::tuple<int32_t, int64_t, std::string>> Sorted(const SyncPatch& patch) {
  std::vector<std::tuple<int32_t, int64_t, std::string>> out;
  for (const SyncOperation& op : patch) out.emplace_back(op.type, op.id, op.value);
  std::sort(out.begin(), out.end());
  return out;
}

void BM_PlainPatch1Percent(benchmark::State& state) {
  Json::Value oldDoc;
  Json::Reader().parse(TreeText(), oldDoc, true);
  const PlainIndex old = IndexById(oldDoc);
  SyncTree tree;
  tree.Create(TreeText());
  const std::string edited = EditedText(tree);
  SyncPatch ours, plain;
  CreateSyncPatch(edited, tree, ours);
  PlainPatch(edited, old, plain);
  if (Sorted(ours) != Sorted(plain) || plain.empty()) state.SkipWithError("the plain diff found other changes");
  for (auto _ : state) {
    SyncPatch patch;
    PlainPatch(edited, old, patch);
    benchmark::DoNotOptimize(patch.data());
  }
}
BENCHMARK(BM_PlainPatch1Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Merge1Percent(benchmark::State& state) {
  SyncTree base;
  base.Create(TreeText());
  SyncPatch edits;
  CreateSyncPatch(EditedText(base), base, edits);
  // The trees are made, and the last ones dropped, while the clock stands.
  SyncTree server, local;
  for (auto _ : state) {
    state.PauseTiming();
    server.Create(TreeText());
    local.Create(TreeText());
    ApplySyncPatch(edits, nullptr, local);
    state.ResumeTiming();
    SyncPatch serverPatch, localPatch;
    benchmark::DoNotOptimize(MergeSyncTree(server, local, serverPatch, localPatch));
  }
}
BENCHMARK(BM_Merge1Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

// A node of a plain store: its parent, its text in the patch's form and
// whether it changed.
struct PlainNode {
  int64_t parent = -1;
  std::string text;
  bool dirty = false;
};
using PlainStore = std::unordered_map<int64_t, PlainNode>;

PlainStore StoreOf(const SyncTree& tree) {
  PlainStore store;
  store.reserve(tree.GetNodes().size());
  for (const auto& [id, node] : tree.GetNodes()) {
    store[id] = {node->GetParent() ? node->GetParent()->GetId() : -1, node->ToJsonString(), node->IsDirty()};
  }
  return store;
}

// Each side's changed nodes, found by a pass over its store, go into the
// other store when their parent is there and the node did not change there
// too, each recorded with its text.
bool PlainMerge(PlainStore& server, PlainStore& local, SyncPatch& serverPatch, SyncPatch& localPatch) {
  auto carry = [](PlainStore& from, PlainStore& to, SyncPatch& patch) {
    for (auto& [id, node] : from) {
      if (!node.dirty) continue;
      if (!to.count(node.parent)) return false;
      PlainNode& target = to[id];
      if (target.dirty) return false;
      target.parent = node.parent;
      target.text = node.text;
      patch.push_back({SyncOperation::kUpdate, id, node.text});
      node.dirty = false;
    }
    return true;
  };
  return carry(server, local, localPatch) && carry(local, server, serverPatch);
}

void BM_PlainMerge1Percent(benchmark::State& state) {
  SyncTree base;
  base.Create(TreeText());
  SyncPatch edits;
  CreateSyncPatch(EditedText(base), base, edits);
  SyncTree local;
  local.Create(TreeText());
  ApplySyncPatch(edits, nullptr, local);
  const PlainStore serverStore = StoreOf(base);
  const PlainStore localStore = StoreOf(local);
  PlainStore server, changed;
  for (auto _ : state) {
    state.PauseTiming();
    server = serverStore;
    changed = localStore;
    state.ResumeTiming();
    SyncPatch serverPatch, localPatch;
    benchmark::DoNotOptimize(PlainMerge(server, changed, serverPatch, localPatch));
    if (serverPatch.size() != edits.size()) state.SkipWithError("the plain merge carried other changes");
  }
}
BENCHMARK(BM_PlainMerge1Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CloneTree(benchmark::State& state) {
  SyncTree tree;
  tree.Create(TreeText());
  for (auto _ : state) {
    SyncTree copy;
    benchmark::DoNotOptimize(copy.Clone(tree));
  }
}
BENCHMARK(BM_CloneTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of 5,000 children as the original, and the same children in
// another order (0: reversed, 1: shuffled) as the new tree.
struct Reordered {
  SyncTree original;
  std::string text;
};

void MakeReordered(int order, Reordered& r, int children = kFolderChildren) {
  r.original.Create(kEmptySnapshotInGraphFormat);
  for (int i = 1; i <= children; ++i) {
    r.original.Add(MakeNode(r.original.GetRoot(), i, false, "Child " + std::to_string(i)).get());
  }
  std::vector<int> ids(children);
  for (int i = 0; i < children; ++i) ids[i] = i + 1;
  if (order == 0) {
    std::reverse(ids.begin(), ids.end());
  } else {
    std::mt19937 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
  }
  // The new text lists the children in that order, without positions.
  SyncTree next;
  next.Create(kEmptySnapshotInGraphFormat);
  for (int id : ids) next.Add(MakeNode(next.GetRoot(), id, false, "Child " + std::to_string(id)).get());
  r.text = next.ToJsonString();
}

void BM_KeepPositions(benchmark::State& state) {
  Reordered r;
  MakeReordered(static_cast<int>(state.range(0)), r);
  for (auto _ : state) {
    state.PauseTiming();
    // Made and dropped outside the timing: the row is the position keeping,
    // not the building or freeing of the tree around it.
    std::optional<SyncTree> next(std::in_place);
    next->Create(r.text);
    state.ResumeTiming();
    SetPositionByOriginalOrder(r.original, next->GetRoot());
    state.PauseTiming();
    next.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KeepPositions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in shuffled folders of 1,250 to 20,000 children. The search for
// the kept run grows as n log n; the fresh positions between kept children
// lengthen with the gaps between them (about the square root of n children
// each, until the length limit spreads the folder afresh), and making one
// costs its length, so the whole grows faster, as the plain keeping's does.
void BM_KeepPositionsGrowth(benchmark::State& state) {
  Reordered r;
  MakeReordered(1, r, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<SyncTree> next(std::in_place);
    next->Create(r.text);
    state.ResumeTiming();
    SetPositionByOriginalOrder(r.original, next->GetRoot());
    state.PauseTiming();
    next.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KeepPositionsGrowth)->Arg(1250)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortPositions(benchmark::State& state) {
  Reordered r;
  MakeReordered(static_cast<int>(state.range(0)), r);
  std::vector<UniquePosition> positions;
  for (const auto& entry : r.original.GetRoot()->GetChildren()) positions.push_back(entry.first);
  if (state.range(0) == 0) {
    std::reverse(positions.begin(), positions.end());
  } else {
    std::mt19937 rng(7);
    std::shuffle(positions.begin(), positions.end(), rng);
  }
  for (auto _ : state) {
    std::vector<UniquePosition> copy = positions;
    std::sort(copy.begin(), copy.end(), UniquePositionComparator());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_SortPositions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Position keeping over a plain vector: the children's original positions in
// the new order, the longest increasing run by patience sorting (each element
// extending the earliest-made one of the greatest length it can, so that the
// same run as the tree's is kept), and fresh positions before, between and
// after the kept ones (spread afresh once one passes the length limit), as
// the tree does it. Its buffers and the positions' storage are reused from
// run to run, as the tree's are.
void PlainKeepPositions(std::vector<UniquePosition>& positions) {
  static std::vector<std::vector<size_t>> byLength;
  static std::vector<size_t> previous;
  static std::vector<bool> kept;
  const size_t n = positions.size();
  size_t lengths = 0;
  previous.assign(n, n);
  for (size_t i = 0; i < n; ++i) {
    const UniquePosition& p = positions[i];
    const size_t length = static_cast<size_t>(
        std::partition_point(byLength.begin(), byLength.begin() + static_cast<ptrdiff_t>(lengths),
                             [&](const std::vector<size_t>& list) { return positions[list.back()].LessThan(p); }) -
        byLength.begin());
    if (length > 0) {
      const std::vector<size_t>& list = byLength[length - 1];
      previous[i] = *std::partition_point(list.begin(), list.end(),
                                          [&](size_t k) { return !positions[k].LessThan(p); });
    }
    if (lengths == length) {
      if (byLength.size() == length) byLength.emplace_back();
      byLength[length].clear();
      ++lengths;
    }
    byLength[length].push_back(i);
  }
  kept.assign(n, false);
  for (size_t i = lengths == 0 ? n : byLength[lengths - 1].front(); i < n; i = previous[i]) kept[i] = true;
  size_t next = 0;
  while (next < n && !kept[next]) ++next;
  bool placed = true;
  if (!kept[0]) {
    positions[0].AssignBefore(positions[next], kPositionSuffix);
    placed = positions[0].IsValid();
  }
  for (size_t i = 1; i < n && placed; ++i) {
    if (kept[i]) continue;
    if (next <= i) {
      next = i + 1;
      while (next < n && !kept[next]) ++next;
    }
    if (next == n) {
      positions[i].AssignAfter(positions[i - 1], kPositionSuffix);
    } else {
      positions[i].AssignBetween(positions[i - 1], positions[next], kPositionSuffix);
    }
    placed = positions[i].IsValid();
  }
  if (!placed) {
    for (size_t i = 0; i < n; ++i) positions[i].AssignSpread(i, n, kPositionSuffix);
  }
}

void PlainKeepPositionsOf(benchmark::State& state, int order, int children) {
  Reordered r;
  MakeReordered(order, r, children);
  SyncTree next;
  next.Create(r.text);
  std::vector<UniquePosition> positions;
  for (const auto& entry : next.GetRoot()->GetChildren()) {
    positions.push_back(r.original.GetNodeById(entry.second->GetId())->GetPosition());
  }
  // The same positions as the tree's.
  std::vector<UniquePosition> check = positions;
  PlainKeepPositions(check);
  SetPositionByOriginalOrder(r.original, next.GetRoot());
  size_t i = 0;
  for (const auto& entry : next.GetRoot()->GetChildren()) {
    if (i >= check.size() || !entry.first.Equals(check[i++])) state.SkipWithError("other positions than the tree's");
  }
  std::vector<UniquePosition> copy;
  for (auto _ : state) {
    copy = positions;
    PlainKeepPositions(copy);
    benchmark::DoNotOptimize(copy.data());
  }
}
void BM_PlainKeepPositions(benchmark::State& state) {
  PlainKeepPositionsOf(state, static_cast<int>(state.range(0)), kFolderChildren);
}
BENCHMARK(BM_PlainKeepPositions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain keeping's growth over the same shuffled folders: the same fresh
// positions, whoever makes them, cost the same lengths.
void BM_PlainKeepPositionsGrowth(benchmark::State& state) {
  PlainKeepPositionsOf(state, 1, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_PlainKeepPositionsGrowth)->Arg(1250)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 MiB snapshot text and a copy with 1% of its lines edited.
struct Snapshots {
  std::string from;
  std::string to;
};

const Snapshots& BigSnapshots() {
  static const Snapshots s = [] {
    Snapshots out;
    for (int nodes = 4000; out.from.size() < (1u << 20); nodes += 500) {
      SyncTree tree;
      BuildTree(tree, nodes);
      out.from = tree.ToJsonString();
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.from.size()) {
      size_t end = out.from.find('\n', start);
      if (end == std::string::npos) end = out.from.size() - 1;
      lines.push_back(out.from.substr(start, end + 1 - start));
      start = end + 1;
    }
    for (size_t i = 0; i < lines.size(); i += 100) lines[i] = "  \"edited \xF0\x9F\x98\x80\": " + std::to_string(i) + ",\n";
    for (const auto& line : lines) out.to += line;
    return out;
  }();
  return s;
}

void BM_DiffAndPatch1MiB(benchmark::State& state) {
  // The diff's time limit reads the process clock; held still, every run
  // computes the full diff.
  testing_support::FakeClock clock;
  const Snapshots& s = BigSnapshots();
  for (auto _ : state) {
    std::string patch, out;
    DiffText(s.from, s.to, patch);
    PatchText(s.from, patch, out);
    if (out != s.to) state.SkipWithError("patch did not reproduce the text");
  }
}
BENCHMARK(BM_DiffAndPatch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string_view> Lines(const std::string& text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.emplace_back(text.data() + start, end - start);
    start = end;
  }
  return lines;
}

// The same change found and applied line by line: lines numbered through an
// unordered_map, the shortest edit script between the two by Myers' O(ND)
// search, then the new text built from the old one's kept lines and the
// script's insertions.
std::string LineDiffAndPatch(const std::string& from, const std::string& to) {
  const std::vector<std::string_view> a = Lines(from), b = Lines(to);
  std::unordered_map<std::string_view, int> numbers;
  std::vector<int> x(a.size()), y(b.size());
  for (size_t i = 0; i < a.size(); ++i) x[i] = numbers.emplace(a[i], static_cast<int>(numbers.size())).first->second;
  for (size_t i = 0; i < b.size(); ++i) y[i] = numbers.emplace(b[i], static_cast<int>(numbers.size())).first->second;
  const int n = static_cast<int>(x.size()), m = static_cast<int>(y.size()), offset = n + m + 1;
  std::vector<int> v(2 * offset + 1, 0);
  // trace[d]: the furthest reach on diagonals -d..d before round d.
  std::vector<std::vector<int>> trace;
  for (int d = 0; d <= n + m; ++d) {
    trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
    bool done = false;
    for (int k = -d; k <= d && !done; k += 2) {
      int i = k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      int j = i - k;
      while (i < n && j < m && x[i] == y[j]) ++i, ++j;
      v[offset + k] = i;
      done = i >= n && j >= m;
    }
    if (done) break;
  }
  // Back through the trace: the kept lines and insertions, last first.
  std::vector<std::pair<bool, int>> steps;  // (from the new text, line)
  int i = n, j = m;
  for (int d = static_cast<int>(trace.size()) - 1; d >= 0 && (i > 0 || j > 0); --d) {
    const std::vector<int>& w = trace[static_cast<size_t>(d)];
    auto reach = [&](int k) { return k < -d || k > d ? 0 : w[static_cast<size_t>(k + d)]; };
    const int k = i - j;
    const bool down = k == -d || (k != d && reach(k - 1) < reach(k + 1));
    const int previousK = down ? k + 1 : k - 1;
    const int previousI = reach(previousK), previousJ = previousI - previousK;
    while (i > previousI && j > previousJ) steps.emplace_back(false, --i), --j;
    if (d > 0) {
      if (down) {
        steps.emplace_back(true, --j);
      } else {
        --i;
      }
    }
  }
  std::string out;
  out.reserve(to.size());
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) out += it->first ? b[it->second] : a[it->second];
  return out;
}

void BM_LineDiffAndPatch1MiB(benchmark::State& state) {
  const Snapshots& s = BigSnapshots();
  for (auto _ : state) {
    std::string out = LineDiffAndPatch(s.from, s.to);
    if (out != s.to) state.SkipWithError("the line patch did not reproduce the text");
  }
}
BENCHMARK(BM_LineDiffAndPatch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Utf32ConversionOnly(benchmark::State& state) {
  const Snapshots& s = BigSnapshots();
  for (auto _ : state) {
    std::u32string a, b;
    utf8::utf8to32(s.from.begin(), s.from.end(), std::back_inserter(a));
    utf8::utf8to32(s.to.begin(), s.to.end(), std::back_inserter(b));
    std::string back;
    utf8::utf32to8(b.begin(), b.end(), std::back_inserter(back));
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_Utf32ConversionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(argc, argv,
                                          {{"BM_GraphRead", "BM_JsonParseOnly"},
                                           {"BM_GraphWrite", "BM_JsonWriteOnly"},
                                           {"BM_CreatePatch1Percent", "BM_PlainPatch1Percent"},
                                           {"BM_Merge1Percent", "BM_PlainMerge1Percent"},
                                           {"BM_KeepPositions/0", "BM_PlainKeepPositions/0"},
                                           {"BM_KeepPositions/1", "BM_PlainKeepPositions/1"},
                                           {"BM_DiffAndPatch1MiB", "BM_LineDiffAndPatch1MiB"},
                                           // The earlier references, doing other work.
                                           {"BM_CreatePatch1Percent", "BM_CloneTree"},
                                           {"BM_Merge1Percent", "BM_CloneTree"},
                                           {"BM_KeepPositions/0", "BM_SortPositions/0"},
                                           {"BM_KeepPositions/1", "BM_SortPositions/1"},
                                           {"BM_DiffAndPatch1MiB", "BM_Utf32ConversionOnly"}},
                                          {{"BM_KeepPositionsGrowth", {1250, 5000, 20000}},
                                           {"BM_PlainKeepPositionsGrowth", {1250, 5000, 20000}}},
                                          true, 5);
}
