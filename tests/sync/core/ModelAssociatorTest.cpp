/*
 * Checks the first matching of a local bookmark tree with a server tree, which pairs equal nodes
 * and yields a merged tree and three patches. The fixture builds both trees, Associate() runs a
 * new associator over them, and the tests read the patches as short strings. Patch a carries
 * additions for the server in sync ids, b deletions for the local model, and c additions for the
 * local model in local ids. The id maps and the generator taken from the associator carry the
 * pairing onwards.
 */
#include "sync/core/ModelAssociator.h"

#include <gtest/gtest.h>

#include "sync/core/SyncLocalStore.h"
#include "testing/fakes/TempDir.h"

namespace quorvex {
namespace {

// Local ids are small; server ids end in 0037 (another client's base id).
// Both sides start with a folder "Bar" holding bookmarks "A" and "B".
class ModelAssociatorTest : public ::testing::Test {
 protected:
  // The store needs its directory before Associate() runs, because the id generator is given a
  // pointer to it. In both trees parents are added before children, since Add looks the parent up
  // by id.
  void SetUp() override {
    ASSERT_TRUE(store.SetBaseDirectory(dir.path()));
    for (SyncTree* t : {&local, &server}) ASSERT_TRUE(t->Create(kEmptySnapshotInGraphFormat));
    Add(local, 100, 0, true, "Bar");
    Add(local, 101, 100, false, "A");
    Add(local, 102, 100, false, "B");
    Add(server, 50037, 0, true, "Bar");
    Add(server, 60037, 50037, false, "A");
    Add(server, 70037, 50037, false, "B");
  }
  // Without a url the address is made from the title, so bookmarks of the same title are equal in
  // both trees unless a test passes its own address.
  static void Add(SyncTree& t, int64_t id, int64_t parentId, bool folder, const std::string& title,
                  const std::string& url = "") {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(id);
    v["folder"] = folder;
    v["attribute"]["title"] = title;
    if (!folder) v["attribute"]["url"] = url.empty() ? "https://example.org/" + title : url;
    SyncNodePtr node(new SyncNode());
    node->SetJsonValue(t.GetNodeById(parentId), v);
    ASSERT_TRUE(t.Add(node.get()));
  }
  bool Associate() {
    // Building the trees marks their nodes as changed; clearing that makes them look like settled
    // trees.
    local.CleanDirty();
    server.CleanDirty();
    // A new associator is made for each run. Its generator is given base id 12, so new sync ids
    // end in 0012: 10012, then 20012.
    associator = std::make_unique<BookmarkModelAssociator>(
        std::make_unique<SyncIdGeneratorImpl>(SyncTypeTalvoBookmark, 12, &store));
    return associator->Associate(local, server, result, a, b, c);
  }
  // Writes each operation as a letter, picked from "ARDU" by its type, and its id, in patch order:
  // two additions read "A10012 A20012". An empty patch gives an empty string.
  static std::string Summary(const SyncPatch& patch) {
    std::string s;
    for (const auto& op : patch) s += std::string(s.empty() ? "" : " ") + "ARDU"[op.type] + std::to_string(op.id);
    return s;
  }
  static Json::Value Value(const SyncOperation& op) {
    Json::Value v;
    EXPECT_TRUE(ParseJson(op.value, v));
    return v;
  }
  // Keeps the order in which the tree returns the children, so tests can check positions too.
  std::vector<int64_t> ChildIds(const SyncTree& t, int64_t id) {
    std::vector<SyncNodePtr> children;
    t.GetNodeById(id)->GetChildrenInVector(children);
    std::vector<int64_t> ids;
    for (const auto& child : children) ids.push_back(child->GetId());
    return ids;
  }

  testing_support::TempDir dir;
  SyncLocalStore store;
  SyncTree local, server, result;
  SyncPatch a, b, c;
  std::unique_ptr<BookmarkModelAssociator> associator;
};

TEST_F(ModelAssociatorTest, EqualTreesPairEveryNode) {
  ASSERT_TRUE(Associate());
  EXPECT_TRUE(associator->IsAssociated());
  EXPECT_EQ(Summary(a) + Summary(b) + Summary(c), "");
  // The roots, both with id 0, are paired as well.
  EXPECT_EQ(associator->GetLocalToSync(),
            (std::map<int64_t, int64_t>{{0, 0}, {100, 50037}, {101, 60037}, {102, 70037}}));
  EXPECT_EQ(result.ToJsonString(), server.ToJsonString());
  // The generator is handed over already knowing the pairing, so local id 101 maps to its existing
  // sync id instead of getting a new one.
  std::unique_ptr<SyncIdGenerator> generator = associator->TakeSyncIdGenerator();
  EXPECT_EQ(generator->GetSyncId(101), 60037);
}

TEST_F(ModelAssociatorTest, LocalOnlyBookmarkGetsANewSyncIdAtTheEnd) {
  Add(local, 103, 100, false, "C");
  ASSERT_TRUE(Associate());
  ASSERT_EQ(Summary(a), "A10012");
  // The parent is translated as well: local folder 100 appears as its server partner 50037.
  EXPECT_EQ(Value(a[0])["parentId"].asInt64(), 50037);
  EXPECT_EQ(ChildIds(result, 50037), (std::vector<int64_t>{60037, 70037, 10012}));
  // The operation carries the same text as the node placed in the merged tree.
  EXPECT_EQ(a[0].value, result.GetNodeById(10012)->ToJsonString());
  EXPECT_EQ(Summary(b) + Summary(c), "");
  EXPECT_EQ(associator->GetLocalToSync().at(103), 10012);
}

TEST_F(ModelAssociatorTest, ServerOnlyBookmarkIsCreatedLocallyUnderThePairedFolder) {
  Add(server, 80037, 50037, false, "D");
  ASSERT_TRUE(Associate());
  ASSERT_EQ(Summary(c), "A80037");
  // Here the translation runs the other way, from server folder 50037 to local folder 100, while
  // the position is taken over from the server.
  EXPECT_EQ(Value(c[0])["parentId"].asInt64(), 100);
  EXPECT_EQ(Value(c[0])["position"].asString(), server.GetNodeById(80037)->GetPosition().ToBase64String());
  EXPECT_EQ(Summary(a) + Summary(b), "");
}

TEST_F(ModelAssociatorTest, ServerNodeWhoseIdTheLocalModelUsesGetsAFreshLocalId) {
  // Both trees use 80037 for different items, so a shared number alone must not pair them.
  Add(local, 80037, 0, false, "Local item with a clashing id");
  Add(server, 80037, 50037, false, "D");
  ASSERT_TRUE(Associate());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_NE(c[0].id, 80037);
  // The replacement id has to appear in the operation, in its JSON and in the map, or later
  // lookups would reach the wrong item.
  EXPECT_EQ(Value(c[0])["id"].asInt64(), c[0].id);
  EXPECT_EQ(associator->GetSyncToLocal().at(80037), c[0].id);
  // The local item keeps its own pairing: a new sync id.
  EXPECT_EQ(Summary(a), "A10012");
  EXPECT_EQ(associator->GetLocalToSync().at(80037), 10012);
}

TEST_F(ModelAssociatorTest, DuplicatesPairInPositionOrderAndUrlsMustAgree) {
  Add(local, 103, 100, false, "A");                          // a second "A"
  Add(local, 104, 100, false, "B", "https://other.example");  // same title, other address
  ASSERT_TRUE(Associate());
  // The earlier "A", 101, takes the only server partner, so 103 is left over and gets the new id
  // 10012. Bookmark 104 finds no partner because its address differs, and gets 20012.
  EXPECT_EQ(associator->GetLocalToSync().at(101), 60037);
  EXPECT_EQ(associator->GetLocalToSync().at(102), 70037);
  EXPECT_EQ(Summary(a), "A10012 A20012");
  EXPECT_EQ(associator->GetLocalToSync().at(103), 10012);
  EXPECT_EQ(associator->GetLocalToSync().at(104), 20012);
}

TEST_F(ModelAssociatorTest, ServerDeletionsDeleteEqualLocalNodes) {
  Add(server, 90037, 0, true, "Old folder");
  Add(server, 91037, 90037, false, "Gone");
  Add(local, 200, 0, true, "Old folder");
  Add(local, 201, 200, false, "Gone");
  Add(local, 300, 0, true, "Bar");  // equal to a deleted server folder, but keeps a child
  Add(local, 301, 300, false, "Keep");
  Add(server, 95037, 0, true, "Bar");
  // The bookmark is deleted before the folder that holds it.
  ASSERT_TRUE(server.Delete(91037));
  ASSERT_TRUE(server.Delete(90037));
  ASSERT_TRUE(server.Delete(95037));
  server.CleanDirty();  // the deleted list stays
  // The text is taken before the run, for comparison with what the deletion operation carries.
  std::string goneText = local.GetNodeById(201)->ToJsonString();
  ASSERT_TRUE(Associate());
  // "Bar" 100 equals the deleted 95037 too but keeps its children.
  EXPECT_EQ(Summary(b), "D201 D200");
  EXPECT_EQ(b[0].value, goneText);
  EXPECT_EQ(associator->GetLocalToSync().count(201), 0u);
  EXPECT_EQ(associator->GetLocalToSync().count(200), 0u);
  EXPECT_NE(local.GetNodeById(201), nullptr);  // the caller's tree is not touched
}

TEST_F(ModelAssociatorTest, MissingRootsFail) {
  // This tree was never given a snapshot, so it has no root to start from. The associator is
  // called directly because the helper works on the fixture's own trees.
  SyncTree empty;
  associator = std::make_unique<BookmarkModelAssociator>(
      std::make_unique<SyncIdGeneratorImpl>(SyncTypeTalvoBookmark, 12, &store));
  EXPECT_FALSE(associator->Associate(empty, server, result, a, b, c));
  EXPECT_FALSE(associator->Associate(local, empty, result, a, b, c));
  // A failed run must not leave the associator marked as associated.
  EXPECT_FALSE(associator->IsAssociated());
}

}  // namespace
}  // namespace quorvex
