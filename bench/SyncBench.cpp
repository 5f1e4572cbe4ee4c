// Sync engine paths against references doing comparable work in the same
// run: the graph-form text of a 20k-node tree read and written against
// jsoncpp alone on the same text; patch creation and merge with 1% of the
// nodes changed against copying the tree; position keeping in a 5,000-child
// folder (reversed, shuffled) against sorting 5,000 positions; text diff and
// patch of a 1 MiB snapshot with 1% edits against the UTF-8 to UTF-32
// conversion alone. Prints "ratio <ours>/<reference>" lines at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <utf8.h>

#include "bench/BenchRatio.h"
#include "platform/foundation/Clock.h"
#include "sync/core/SyncOperation.h"
#include "sync/core/SyncTree.h"
#include "sync/core/SyncTreeMerge.h"
#include "sync/core/TextDiff.h"
#include "testing/FakeClock.h"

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

void BM_JsonWriteOnly(benchmark::State& state) {
  Json::Value value;
  Json::Reader().parse(TreeText(), value, true);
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

void BM_Merge1Percent(benchmark::State& state) {
  SyncTree base;
  base.Create(TreeText());
  SyncPatch edits;
  CreateSyncPatch(EditedText(base), base, edits);
  for (auto _ : state) {
    state.PauseTiming();
    SyncTree server, local;
    server.Create(TreeText());
    local.Create(TreeText());
    ApplySyncPatch(edits, nullptr, local);
    state.ResumeTiming();
    SyncPatch serverPatch, localPatch;
    benchmark::DoNotOptimize(MergeSyncTree(server, local, serverPatch, localPatch));
  }
}
BENCHMARK(BM_Merge1Percent)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void MakeReordered(int order, Reordered& r) {
  r.original.Create(kEmptySnapshotInGraphFormat);
  for (int i = 1; i <= kFolderChildren; ++i) {
    r.original.Add(MakeNode(r.original.GetRoot(), i, false, "Child " + std::to_string(i)).get());
  }
  std::vector<int> ids(kFolderChildren);
  for (int i = 0; i < kFolderChildren; ++i) ids[i] = i + 1;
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
    SyncTree next;
    next.Create(r.text);
    state.ResumeTiming();
    SetPositionByOriginalOrder(r.original, next.GetRoot());
  }
}
BENCHMARK(BM_KeepPositions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
                                           {"BM_CreatePatch1Percent", "BM_CloneTree"},
                                           {"BM_Merge1Percent", "BM_CloneTree"},
                                           {"BM_KeepPositions/0", "BM_SortPositions/0"},
                                           {"BM_KeepPositions/1", "BM_SortPositions/1"},
                                           {"BM_DiffAndPatch1MiB", "BM_Utf32ConversionOnly"}});
}
