/*
 * Checks that the difference between two bookmark trees survives a round trip: CreateSyncPatch
 * compares a serialized tree with a SyncTree and gives operations, ApplySyncPatch plays them onto
 * a tree, and the result is compared with the one the text describes. The fixture's small tree is
 * rebuilt before each of its tests, and trees are filled parent first because MakeNode looks the
 * parent up in the tree it is given. Later tests turn to the order of children, with folders of
 * ten thousand siblings and a slow reference search whose positions SetPositionByOriginalOrder
 * must reproduce exactly. The task runner test stands apart and checks that different threads get
 * the same worker.
 */
#include "sync/core/SyncOperation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/thread/WaitableEvent.h"

namespace quorvex {
namespace {

// Builds a node bound to its parent but does not add it; the caller passes it to Add or Update.
// The parent must already be in the tree, since it is looked up here by id. An invalid position,
// the default, is not set on the node, which is how a test asks for a child without a place of its
// own.
SyncNodePtr MakeNode(SyncTree& tree, int64_t id, int64_t parentId, bool folder,
                     const UniquePosition& position = UniquePosition()) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(id);
  v["folder"] = folder;
  v["attribute"]["title"] = "node " + std::to_string(id);
  SyncNodePtr node(new SyncNode());
  node->SetJsonValue(tree.GetNodeById(parentId), v);
  if (position.IsValid()) node->SetPosition(position);
  return node;
}

// Root 0; folder 1 holding bookmarks 10..14; folder 2 holding 20 and 21.
class SyncOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
    Build(tree);
  }
  static void Build(SyncTree& t) {
    // Folders 1 and 2 go in before their bookmarks, as MakeNode needs the parent to be found.
    t.Add(MakeNode(t, 1, 0, true).get());
    t.Add(MakeNode(t, 2, 0, true).get());
    for (int64_t id = 10; id <= 14; ++id) t.Add(MakeNode(t, id, 1, false).get());
    t.Add(MakeNode(t, 20, 2, false).get());
    t.Add(MakeNode(t, 21, 2, false).get());
    t.CleanDirty();
  }
  // The text of a copy of the tree after edit.
  template <class Edit>
  std::string Edited(Edit edit) {
    // The edit works on a clone, so the fixture's tree stays the base that the resulting text is
    // compared with.
    SyncTree copy;
    EXPECT_TRUE(copy.Clone(tree));
    edit(copy);
    return copy.ToJsonString();
  }
  // Writes a patch as one short string so that the kinds, ids and order of its operations are
  // compared together. The type indexes the letters directly, so this depends on the numeric
  // values 0 to 3 of the operation types; an update of node 12 gives "U12 ", trailing space
  // included.
  std::string Summary(const SyncPatch& patch) {
    std::string s;
    for (const auto& op : patch) s += "+RDU"[op.type] + std::to_string(op.id) + " ";
    return s;
  }
  // Ids in the order the folder hands out its children, so comparing two lists checks the order as
  // well as the membership.
  std::vector<int64_t> ChildIds(const SyncTree& t, int64_t id) {
    std::vector<SyncNodePtr> children;
    t.GetNodeById(id)->GetChildrenInVector(children);
    std::vector<int64_t> ids;
    for (const auto& c : children) ids.push_back(c->GetId());
    return ids;
  }
  SyncTree tree;
};

// A tree compared with its own text needs no operations. Text that cannot be parsed is reported by
// the return value and leaves the patch empty.
TEST_F(SyncOperationTest, OwnTextGivesNothing) {
  SyncPatch patch;
  ASSERT_TRUE(CreateSyncPatch(tree.ToJsonString(), tree, patch));
  EXPECT_TRUE(patch.empty());
  EXPECT_FALSE(CreateSyncPatch("{broken", tree, patch));
  EXPECT_TRUE(patch.empty());
}

// Each case is checked twice: by the exact operations expected, and by applying them to a clone of
// the base and comparing that with the tree read from the edited text. The second check catches a
// patch that looks right but cannot be applied in its order.
TEST_F(SyncOperationTest, PatchCases) {
  struct Case {
    const char* name;
    std::function<void(SyncTree&)> edit;
    std::string expected;
  } cases[] = {
      {"a bookmark moved to another folder",
       [](SyncTree& t) { t.Update(MakeNode(t, 12, 2, false).get()); }, "U12 "},
      {"a folder removed with its children",
       [](SyncTree& t) {
         // Children go before their folder here, and the expected patch has the same order:
         // ApplySyncPatch refuses to delete a folder that still has children.
         t.Delete(20);
         t.Delete(21);
         t.Delete(2);
       },
       "D20 D21 D2 "},
      {"a folder added with children",
       [](SyncTree& t) {
         // The patch must name a folder before what it holds, because an add whose parent is
         // missing is refused; 31 therefore comes before 32.
         t.Add(MakeNode(t, 3, 0, true).get());
         t.Add(MakeNode(t, 30, 3, false).get());
         t.Add(MakeNode(t, 31, 3, true).get());
         t.Add(MakeNode(t, 32, 31, false).get());
       },
       "+3 +30 +31 +32 "},
      {"only off-run children moved",
       [](SyncTree& t) {
         // 11 goes between 13 and 14: 10 12 13 14 stay in order.
         UniquePosition p13 = t.GetNodeById(13)->GetPosition(), p14 = t.GetNodeById(14)->GetPosition();
         t.Update(MakeNode(t, 11, 1, false, UniquePosition::Between(p13, p14, kPositionSuffix)).get());
       },
       "U11 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Edited(c.edit);
    SyncPatch patch;
    ASSERT_TRUE(CreateSyncPatch(text, tree, patch));
    EXPECT_EQ(Summary(patch), c.expected);

    SyncTree applied;
    ASSERT_TRUE(applied.Clone(tree));
    ASSERT_TRUE(ApplySyncPatch(patch, nullptr, applied));
    SyncTree target;
    ASSERT_TRUE(target.Create(text));
    // Walks the target and looks each node up in the applied tree. Nodes left over in the applied
    // tree are caught too, because the child lists of the folders must be equal.
    for (SyncTree::Iterator it(&target, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
      const SyncNode* got = applied.GetNodeById(n->GetId());
      ASSERT_NE(got, nullptr) << n->GetId();
      EXPECT_EQ(got->GetParent()->GetId(), n->GetParent()->GetId());
      if (n->IsFolder()) {
        EXPECT_EQ(ChildIds(applied, n->GetId()), ChildIds(target, n->GetId()));
      }
    }
    EXPECT_EQ(applied.GetRoot()->GetChildrenSize(), target.GetRoot()->GetChildrenSize());
  }
}

// Moving one child must not renumber its siblings: the patch holds a single update, whose value
// carries a position strictly between the ones 13 and 14 have in the unchanged base tree.
TEST_F(SyncOperationTest, MovedChildKeepsOthersPositions) {
  std::string text = Edited([](SyncTree& t) {
    UniquePosition p13 = t.GetNodeById(13)->GetPosition(), p14 = t.GetNodeById(14)->GetPosition();
    t.Update(MakeNode(t, 11, 1, false, UniquePosition::Between(p13, p14, kPositionSuffix)).get());
  });
  SyncPatch patch;
  ASSERT_TRUE(CreateSyncPatch(text, tree, patch));
  ASSERT_EQ(patch.size(), 1u);
  Json::Value value;
  ASSERT_TRUE(ParseJson(patch[0].value, value));
  UniquePosition moved = UniquePosition::FromBase64String(value["position"].asString());
  EXPECT_TRUE(tree.GetNodeById(13)->GetPosition().LessThan(moved));
  EXPECT_TRUE(moved.LessThan(tree.GetNodeById(14)->GetPosition()));
}

// The ids are listed as 7 then 6, so an order by id would fail. Nothing of the fixture's tree is
// in the text, so the patch also deletes all of it, after the adds and with children before their
// folder.
TEST_F(SyncOperationTest, NewChildrenWithoutPositionsKeepTextOrder) {
  // Children listed in text order, none known, none with a position.
  std::string text =
      R"({"vertices":[0,5,7,6],"edges":{"0":[0,5],"5":[7,6]},"data":{)"
      R"("0":{"id":0,"parentId":0,"folder":true},"5":{"id":5,"parentId":0,"folder":true},)"
      R"("7":{"id":7,"parentId":5},"6":{"id":6,"parentId":5}}})";
  SyncPatch patch;
  ASSERT_TRUE(CreateSyncPatch(text, tree, patch));
  EXPECT_EQ(Summary(patch), "+5 +7 +6 D10 D11 D12 D13 D14 D1 D20 D21 D2 ");
  ASSERT_TRUE(ApplySyncPatch(patch, nullptr, tree));
  EXPECT_EQ(ChildIds(tree, 5), (std::vector<int64_t>{7, 6}));
}

// The refused operations run one after another on the same tree. The steps after the loop still
// need node 10 and folder 2, so they would fail if a refusal had removed either.
TEST_F(SyncOperationTest, ApplyRefusals) {
  EXPECT_TRUE(ApplySyncPatch({}, nullptr, tree));
  struct Case {
    const char* name;
    SyncOperation op;
  } cases[] = {
      {"missing parent", {SyncOperation::kAdd, 40, R"({"id":40,"parentId":99})"}},
      {"unparsable value", {SyncOperation::kAdd, 40, "{\"id\":"}},
      {"non-folder parent", {SyncOperation::kAdd, 40, R"({"id":40,"parentId":10})"}},
      {"add over a live node", {SyncOperation::kAdd, 10, R"({"id":10,"parentId":2})"}},
      {"delete of a folder with children", {SyncOperation::kDelete, 1, ""}},
      {"delete of an unknown node", {SyncOperation::kDelete, 99, ""}},
      {"update of the root", {SyncOperation::kUpdate, 0, R"({"id":0,"parentId":0,"folder":true})"}},
      {"unknown type", {7, 10, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ApplySyncPatch({c.op}, nullptr, tree));
  }
  // A restore purges the deleted entry and adds the node again.
  ASSERT_TRUE(ApplySyncPatch({{SyncOperation::kDelete, 10, ""}}, nullptr, tree));
  // The restored node comes back under folder 2 although it was deleted from folder 1: the parent
  // is taken from the operation's value, not from the deleted entry.
  ASSERT_TRUE(ApplySyncPatch({{SyncOperation::kRestore, 10, R"({"id":10,"parentId":2})"}}, nullptr, tree));
  EXPECT_EQ(tree.GetNodeById(10)->GetParent()->GetId(), 2);
  EXPECT_TRUE(tree.GetDeletedNodes().empty());

  // Root id 0 maps to itself so that top-level nodes still find their parent. Both the node's id
  // and its parentId go through the mapper: 5 becomes 1005, and 6 with parent 5 becomes 1006 under
  // 1005.
  struct Shift : IDMapper {
    int64_t Map(int64_t id) override { return id == 0 ? 0 : id + 1000; }
  } shift;
  ASSERT_TRUE(ApplySyncPatch({{SyncOperation::kAdd, 5, R"({"id":5,"parentId":0,"folder":true})"},
                              {SyncOperation::kAdd, 6, R"({"id":6,"parentId":5})"}},
                             &shift, tree));
  ASSERT_NE(tree.GetNodeById(1006), nullptr);
  EXPECT_EQ(tree.GetNodeById(1006)->GetParent()->GetId(), 1005);
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

// Two threads may make the first call at the same time and must still get the same runner, which
// belongs to neither of them.
TEST(SyncTaskRunnerTest, OneWorkerForEveryCaller) {
  ThreadTaskRunner* fromOther = nullptr;
  std::thread other([&] { fromOther = GetSyncTaskRunner(); });
  ThreadTaskRunner* runner = GetSyncTaskRunner();
  // The join must come before fromOther is read, since the other thread writes it without a lock.
  other.join();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner, fromOther);
  EXPECT_FALSE(runner->IsCurrentThread());
  WaitableEvent ran(true);
  std::atomic<bool> onWorker{false};
  ASSERT_TRUE(runner->PostClosure(FROM_HERE, [&] {
    // Stored before the event is set, so the test thread sees the result once its wait returns.
    onWorker = GetSyncTaskRunner()->IsCurrentThread();
    ran.Set();
  }));
  ASSERT_TRUE(ran.WaitForTimeout(60000));
  EXPECT_TRUE(onWorker.load());
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

constexpr int64_t kManySiblings = 10000;

// Reads the ids in the iteration order of the children, whose entries pair a position with a node.
std::vector<int64_t> Ids(const SyncNode* folder) {
  std::vector<int64_t> ids;
  for (const auto& entry : folder->GetChildren()) ids.push_back(entry.second->GetId());
  return ids;
}

// The root's children 1..kManySiblings, in order, with their node texts but
// no positions: what a local model writes for a folder it filled one child
// after another.
const std::string& FolderText() {
  // Built once on first use and then shared, since composing ten thousand nodes for each case
  // would be wasted work.
  static const std::string text = [] {
    Json::Value doc(Json::objectValue);
    Json::Value& vertices = doc["vertices"] = Json::Value(Json::arrayValue);
    Json::Value& edges = doc["edges"]["0"] = Json::Value(Json::arrayValue);
    Json::Value& data = doc["data"];
    vertices.append(0);
    // The root's edge list begins with the root's own id, as in the handwritten text of
    // NewChildrenWithoutPositionsKeepTextOrder; the children follow it.
    edges.append(0);
    data["0"]["id"] = 0;
    data["0"]["parentId"] = 0;
    data["0"]["folder"] = true;
    for (int64_t id = 1; id <= kManySiblings; ++id) {
      vertices.append(Json::Int64(id));
      edges.append(Json::Int64(id));
      Json::Value& node = data[std::to_string(id)];
      node["id"] = Json::Int64(id);
      node["parentId"] = 0;
      node["position"] = "";
    }
    return doc.toStyledString();
  }();
  return text;
}

// Ten thousand children appended one after another each keep their place
// in the folder and in its text (what is pushed), however they were
// appended, and every position reads back from the text.
TEST(ManySiblingsTest, EveryChildKeepsItsPlace) {
  struct Case {
    const char* name;
    std::function<bool(SyncTree&)> fill;
  } cases[] = {
      {"added one by one without positions",
       [](SyncTree& t) {
         for (int64_t id = 1; id <= kManySiblings; ++id) {
           if (!t.Add(MakeNode(t, id, 0, false).get())) return false;
         }
         return true;
       }},
      {"read from a text without positions", [](SyncTree& t) { return t.Create(FolderText()); }},
      {"placed after a kept child, then applied",
       [](SyncTree& t) {
         // Child 1 is already in the tree and has a place, so the other 9,999 have to be
         // positioned after it while the patch is made, and those positions must then survive
         // being applied.
         if (!t.Add(MakeNode(t, 1, 0, false).get())) return false;
         SyncPatch patch;
         return CreateSyncPatch(FolderText(), t, patch) && ApplySyncPatch(patch, nullptr, t);
       }},
  };
  std::vector<int64_t> expected;
  for (int64_t id = 1; id <= kManySiblings; ++id) expected.push_back(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTree t;
    ASSERT_TRUE(t.Create(kEmptySnapshotInGraphFormat));
    ASSERT_TRUE(c.fill(t));
    EXPECT_EQ(Ids(t.GetRoot()), expected);
    for (const auto& entry : t.GetRoot()->GetChildren()) {
      // Repeated appending can make positions longer and longer; the limit has to hold even for
      // the last of the ten thousand.
      ASSERT_LE(entry.first.GetBytes().size(), UniquePosition::kMaxUncompressedLength);
    }
    // Reading the tree's own text back shows that the order is held by what is written, not only
    // by the tree in memory.
    SyncTree pushed;
    ASSERT_TRUE(pushed.Create(t.ToJsonString()));
    EXPECT_EQ(Ids(pushed.GetRoot()), expected);
  }
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

// The quadratic search SetPositionByOriginalOrder used before, kept as the
// oracle: the same children must keep their positions and the others get the
// same fresh ones.
bool QuadraticPlaceChildren(const SyncTree& original, SyncNode* folder) {
  // One child in the search for the longest run of increasing positions. index points into
  // children; prev points into records, to the child before it in the run, or is -1 where a run
  // starts.
  struct Record {
    int index;
    int prev;
  };
  std::vector<SyncNodePtr> children;
  folder->GetChildrenInVector(children);
  if (children.empty()) return true;
  // The folder is emptied before positions change, because its entries are paired with them; the
  // children are added back at the end under their new ones. The vector holds the nodes meanwhile.
  folder->ClearChildren();
  bool anyOriginal = false;
  for (const SyncNodePtr& child : children) {
    const SyncNode* counterpart = original.GetNodeById(child->GetId());
    if (counterpart && counterpart->GetPosition().IsValid()) {
      child->SetPosition(counterpart->GetPosition());
      anyOriginal = true;
    }
  }
  // With no child known to the original, the positions are left as they are. Otherwise there is at
  // least one record, which the read of byLength.back().front() below relies on.
  if (anyOriginal) {
    std::vector<Record> records;
    // byLength[n] lists the records that end a run of n children; slot 0 stays empty so that the
    // index equals the length.
    std::vector<std::vector<int>> byLength(1);
    for (size_t i = 0; i < children.size(); ++i) {
      const UniquePosition& p = children[i]->GetPosition();
      // Only a child without a valid position is left out. A new child that already carries one
      // takes part in the search like the known ones.
      if (!p.IsValid()) continue;
      int chosen = -1;
      size_t chosenLength = 0;
      // Tries the longest runs first and takes the first record there with a strictly smaller
      // position, so two children with equal positions cannot be in one run. On the first child
      // the size is 1, len starts at 0 and the loop does not run.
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
      // A run grows by at most one, so at most one slot is added and it is filled at once; the
      // last slot is never left empty.
      if (byLength.size() <= length) byLength.resize(length + 1);
      byLength[length].push_back(static_cast<int>(records.size() - 1));
    }
    std::vector<bool> selected(children.size(), false);
    // Among runs of the greatest length the one found first wins. For 1001 then 1000 both records
    // have length 1, so 1001 keeps its position and 1000 is placed after it.
    for (int r = byLength.back().front(); r >= 0; r = records[r].prev) selected[records[r].index] = true;
    // Gives the index of the next kept child, or children.size() when none follows.
    auto nextSelected = [&](size_t after) -> size_t {
      for (size_t j = after + 1; j < children.size(); ++j)
        if (selected[j]) return j;
      return children.size();
    };
    const size_t none = children.size();
    size_t next = nextSelected(0);
    // If the first child is not kept, a kept one must follow, as the run has at least one member,
    // so next is a valid index here.
    if (!selected[0]) {
      children[0]->SetPosition(UniquePosition::Before(children[next]->GetPosition(), kPositionSuffix));
    }
    for (size_t i = 1; i < children.size(); ++i) {
      if (selected[i]) continue;
      // Kept children are skipped above without moving next, so it may lie behind i and is looked
      // up again only then.
      if (next != none && next <= i) next = nextSelected(i);
      // The previous child already has its final position, so neighbours build on each other. With
      // children 0 and 3 kept, child 1 goes between 0 and 3, and child 2 between 1 and 3.
      const UniquePosition& previous = children[i - 1]->GetPosition();
      children[i]->SetPosition(next == none ? UniquePosition::After(previous, kPositionSuffix)
                                            : UniquePosition::Between(previous, children[next]->GetPosition(),
                                                                      kPositionSuffix));
    }
    bool placed = std::all_of(children.begin(), children.end(),
                              [](const SyncNodePtr& child) { return child->GetPosition().IsValid(); });
    if (!placed) {
      // One position that could not be made is enough to spread the whole folder afresh, kept
      // children included.
      std::vector<UniquePosition> spread = UniquePosition::Spread(children.size(), kPositionSuffix);
      for (size_t i = 0; i < children.size(); ++i) children[i]->SetPosition(spread[i]);
    }
  }
  for (const SyncNodePtr& child : children) {
    if (!folder->AddChild(child.get())) return false;
  }
  return true;
}

// Every child's position, folder by folder, in order.
std::vector<std::string> Positions(const SyncTree& tree) {
  std::vector<std::string> out;
  for (SyncTree::Iterator it(&tree, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next()) {
    // Joining id and position lets one comparison of the lists check both the order and the exact
    // places.
    out.push_back(std::to_string(n->GetId()) + "@" + n->GetPosition().GetCompressed());
  }
  return out;
}

// The original holds folder 1 with children 1000.. at increasing positions
// and folder 2 whose children 2000.. hold the same positions as folder 1's
// (ties when both meet in one folder). The new tree lists, under folder 1,
// the ids an order gives: from either folder or new (3000..), in that order.
TEST(KeptRunTest, SameChildrenKeepTheirPlacesAsTheQuadraticSearch) {
  constexpr int kOriginalChildren = 300;
  SyncTree original;
  ASSERT_TRUE(original.Create(kEmptySnapshotInGraphFormat));
  ASSERT_TRUE(original.Add(MakeNode(original, 1, 0, true).get()));
  ASSERT_TRUE(original.Add(MakeNode(original, 2, 0, true).get()));
  for (int i = 0; i < kOriginalChildren; ++i) {
    ASSERT_TRUE(original.Add(MakeNode(original, 1000 + i, 1, false).get()));
    ASSERT_TRUE(original.Add(MakeNode(original, 2000 + i, 2, false).get()));
  }
  std::vector<int64_t> sorted;
  for (int i = 0; i < kOriginalChildren; ++i) sorted.push_back(1000 + i);

  // The fixed seed repeats the same orders on each run with a given standard library. The
  // shuffling helpers share this generator, so adding or moving a case that uses it changes the
  // orders of the cases after it.
  std::mt19937 rng(11);
  auto shuffled = [&](std::vector<int64_t> ids) {
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
  };
  auto reversed = [](std::vector<int64_t> ids) {
    std::reverse(ids.begin(), ids.end());
    return ids;
  };
  auto mostlySorted = [&](std::vector<int64_t> ids, int swaps) {
    std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
    // Both picks may hit the same index, so this makes at most the given number of swaps.
    for (int i = 0; i < swaps; ++i) std::swap(ids[pick(rng)], ids[pick(rng)]);
    return ids;
  };
  // Folder 1's and folder 2's children side by side, the tied pairs in either order.
  auto tied = [&](bool secondFirst, size_t count) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < count; ++i) {
      ids.push_back(secondFirst ? 2000 + i : 1000 + i);
      ids.push_back(secondFirst ? 1000 + i : 2000 + i);
    }
    return ids;
  };
  // Ids drawn at random from both folders and new ones.
  auto mixed = [&](size_t count) {
    std::vector<int64_t> ids;
    std::uniform_int_distribution<int> source(0, 2), index(0, kOriginalChildren - 1);
    std::set<int64_t> used;
    // Repeated draws are dropped. There are 900 possible ids, three ranges of 300, so a larger
    // count would never be reached. Source 1 with index 5 gives 2005.
    while (ids.size() < count) {
      int64_t id = 1000 * (source(rng) + 1) + index(rng);
      if (used.insert(id).second) ids.push_back(id);
    }
    return ids;
  };
  auto withNew = [&](std::vector<int64_t> ids, size_t every) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Puts a new id before each group of the given size. The reversed list with groups of 7
      // starts 3000, 1299 to 1293, 3007, 1292.
      if (i % every == 0) out.push_back(3000 + static_cast<int64_t>(i));
      out.push_back(ids[i]);
    }
    return out;
  };
  // One child taken out and put back at another place.
  auto oneMoved = [](std::vector<int64_t> ids, size_t from, size_t to) {
    const int64_t id = ids[from];
    ids.erase(ids.begin() + static_cast<ptrdiff_t>(from));
    // The target index counts after the removal, so it is also the child's final index: moving 40
    // to 200 puts 1040 just before 1201, and size - 1 is the end of the shortened list.
    ids.insert(ids.begin() + static_cast<ptrdiff_t>(to), id);
    return ids;
  };
  // A long stretch of new children between two known ones.
  std::vector<int64_t> longGap{1000};
  for (int64_t id = 3000; id < 5000; ++id) longGap.push_back(id);
  longGap.push_back(1001);
  // New children after the last known one until their positions would pass
  // the length limit: the folder is spread afresh.
  std::vector<int64_t> pastTheLimit{1000};
  for (int64_t id = 3000; id < 12000; ++id) pastTheLimit.push_back(id);

  struct Case {
    std::string name;
    std::vector<int64_t> ids;
  } cases[] = {
      {"one child", {1005}},
      {"one new child", {3000}},
      {"two children swapped", {1001, 1000}},
      {"sorted", sorted},
      {"reversed", reversed(sorted)},
      {"reversed with new children", withNew(reversed(sorted), 7)},
      {"first moved last", oneMoved(sorted, 0, sorted.size() - 1)},
      {"last moved first", oneMoved(sorted, sorted.size() - 1, 0)},
      {"one moved forward", oneMoved(sorted, 40, 200)},
      {"one moved back", oneMoved(sorted, 200, 40)},
      {"mostly sorted", mostlySorted(sorted, 5)},
      {"mostly sorted with new children", withNew(mostlySorted(sorted, 12), 3)},
      {"shuffled 1", shuffled(sorted)},
      {"shuffled 2", shuffled(sorted)},
      {"shuffled with new children", withNew(shuffled(sorted), 2)},
      {"ties, own first", tied(false, 50)},
      {"ties, other first", tied(true, 50)},
      {"ties reversed", reversed(tied(false, 50))},
      {"ties shuffled", shuffled(tied(false, 100))},
      {"mixed 1", mixed(200)},
      {"mixed 2", mixed(400)},
      {"mixed reversed", reversed(mixed(300))},
      {"only new children", {3005, 3001, 3003}},
      {"a long stretch of new children", longGap},
      {"new children past the length limit", pastTheLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTree oracle, ours;
    // Both trees are filled in the same way, so any difference between them comes from the placing
    // alone.
    for (SyncTree* t : {&oracle, &ours}) {
      ASSERT_TRUE(t->Create(kEmptySnapshotInGraphFormat));
      ASSERT_TRUE(t->Add(MakeNode(*t, 1, 0, true).get()));
      for (int64_t id : c.ids) ASSERT_TRUE(t->Add(MakeNode(*t, id, 1, false).get()));
    }
    // The reference handles one folder per call, so it is run on the root and on folder 1; the
    // function under test gets only the root and must reach folder 1 itself.
    ASSERT_TRUE(QuadraticPlaceChildren(original, oracle.GetRoot()));
    ASSERT_TRUE(QuadraticPlaceChildren(original, oracle.GetNodeById(1)));
    ASSERT_TRUE(SetPositionByOriginalOrder(original, ours.GetRoot()));
    EXPECT_EQ(Positions(ours), Positions(oracle));
  }
}

}  // namespace
}  // namespace quorvex
