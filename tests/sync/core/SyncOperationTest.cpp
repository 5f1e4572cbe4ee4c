#include "sync/core/SyncOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/WaitableEvent.h"

namespace quorvex {
namespace {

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
    SyncTree copy;
    EXPECT_TRUE(copy.Clone(tree));
    edit(copy);
    return copy.ToJsonString();
  }
  std::string Summary(const SyncPatch& patch) {
    std::string s;
    for (const auto& op : patch) s += "+RDU"[op.type] + std::to_string(op.id) + " ";
    return s;
  }
  std::vector<int64_t> ChildIds(const SyncTree& t, int64_t id) {
    std::vector<SyncNodePtr> children;
    t.GetNodeById(id)->GetChildrenInVector(children);
    std::vector<int64_t> ids;
    for (const auto& c : children) ids.push_back(c->GetId());
    return ids;
  }
  SyncTree tree;
};

TEST_F(SyncOperationTest, OwnTextGivesNothing) {
  SyncPatch patch;
  ASSERT_TRUE(CreateSyncPatch(tree.ToJsonString(), tree, patch));
  EXPECT_TRUE(patch.empty());
  EXPECT_FALSE(CreateSyncPatch("{broken", tree, patch));
  EXPECT_TRUE(patch.empty());
}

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
         t.Delete(20);
         t.Delete(21);
         t.Delete(2);
       },
       "D20 D21 D2 "},
      {"a folder added with children",
       [](SyncTree& t) {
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
  ASSERT_TRUE(ApplySyncPatch({{SyncOperation::kRestore, 10, R"({"id":10,"parentId":2})"}}, nullptr, tree));
  EXPECT_EQ(tree.GetNodeById(10)->GetParent()->GetId(), 2);
  EXPECT_TRUE(tree.GetDeletedNodes().empty());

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

TEST(SyncTaskRunnerTest, OneWorkerForEveryCaller) {
  ThreadTaskRunner* fromOther = nullptr;
  std::thread other([&] { fromOther = GetSyncTaskRunner(); });
  ThreadTaskRunner* runner = GetSyncTaskRunner();
  other.join();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner, fromOther);
  EXPECT_FALSE(runner->IsCurrentThread());
  WaitableEvent ran(true);
  std::atomic<bool> onWorker{false};
  ASSERT_TRUE(runner->PostClosure(FROM_HERE, [&] {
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

std::vector<int64_t> Ids(const SyncNode* folder) {
  std::vector<int64_t> ids;
  for (const auto& entry : folder->GetChildren()) ids.push_back(entry.second->GetId());
  return ids;
}

// The root's children 1..kManySiblings, in order, with their node texts but
// no positions: what a local model writes for a folder it filled one child
// after another.
const std::string& FolderText() {
  static const std::string text = [] {
    Json::Value doc(Json::objectValue);
    Json::Value& vertices = doc["vertices"] = Json::Value(Json::arrayValue);
    Json::Value& edges = doc["edges"]["0"] = Json::Value(Json::arrayValue);
    Json::Value& data = doc["data"];
    vertices.append(0);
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
      ASSERT_LE(entry.first.GetBytes().size(), UniquePosition::kMaxUncompressedLength);
    }
    SyncTree pushed;
    ASSERT_TRUE(pushed.Create(t.ToJsonString()));
    EXPECT_EQ(Ids(pushed.GetRoot()), expected);
  }
}

}  // namespace
}  // namespace quorvex
