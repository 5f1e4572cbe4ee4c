/*
 * Runs MergeSyncTree on two trees that begin identical and are then changed on one or both sides.
 * A test edits server and local directly, calls Merge, and reads the two patches the merge fills:
 * localPatch lists what the local side has to change, serverPatch what the server side has to
 * change. The merge also updates both trees in memory, which ExpectAgreement checks afterwards.
 * Dirty marks are cleared once the trees are built and again after a successful merge, so only the
 * edits made in between count as changes.
 */
#include "sync/core/SyncTreeMerge.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Both trees start from the same state: root 0; folder 1 holding bookmarks 10
// and 11; folder 2 holding bookmark 20.
class SyncTreeMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Create discards what a tree held before, which lets the last test call SetUp again between
    // its scenarios.
    for (SyncTree* t : {&server, &local}) {
      ASSERT_TRUE(t->Create(kEmptySnapshotInGraphFormat));
      Add(*t, 1, 0, true, "Folder one");
      Add(*t, 2, 0, true, "Folder two");
      Add(*t, 10, 1, false, "Ten");
      Add(*t, 11, 1, false, "Eleven");
      Add(*t, 20, 2, false, "Twenty");
      t->CleanDirty();
    }
  }

  static SyncNodePtr Make(SyncTree& t, int64_t id, int64_t parentId, bool folder, const std::string& title) {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(id);
    v["folder"] = folder;
    v["attribute"]["title"] = title;
    if (!folder) v["attribute"]["url"] = "https://example.org/" + std::to_string(id);
    SyncNodePtr node(new SyncNode());
    node->SetJsonValue(t.GetNodeById(parentId), v);
    return node;
  }
  static void Add(SyncTree& t, int64_t id, int64_t parentId, bool folder, const std::string& title) {
    ASSERT_TRUE(t.Add(Make(t, id, parentId, folder, title).get()));
  }
  // Renames a node in place (same parent, same position).
  static void Retitle(SyncTree& t, int64_t id, const std::string& title) {
    const SyncNode* old = t.GetNodeById(id);
    SyncNodePtr node(new SyncNode(*old));
    Json::Value attribute = old->GetAttribute();
    attribute["title"] = title;
    // Starting from the copied node's own JSON keeps id, position and folder flag, and the url
    // stays in the attribute; only the title differs.
    Json::Value v = node->ToJsonValue();
    v["attribute"] = attribute;
    node->SetJsonValue(old->GetParent(), v);
    ASSERT_TRUE(t.Update(node.get()));
  }
  // Moves a node to the end of another folder.
  static void Move(SyncTree& t, int64_t id, int64_t parentId) {
    SyncNodePtr node(new SyncNode(*t.GetNodeById(id)));
    node->SetParent(t.GetNodeById(parentId));
    // The copied position orders the node among its old siblings. Without one, Update appends it
    // to the new folder.
    node->ResetPosition();
    ASSERT_TRUE(t.Update(node.get()));
  }
  static std::string Summary(const SyncPatch& patch) {
    std::string s;
    // The type indexes the string, so 0 to 3 print as A, R, D and U; renumbering the enum would
    // change the letters. Adding 3 and then 30 gives "A3 A30".
    for (const auto& op : patch) s += std::string(s.empty() ? "" : " ") + "ARDU"[op.type] + std::to_string(op.id);
    return s;
  }
  static Json::Value Value(const SyncOperation& op) {
    Json::Value v;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(ParseJson(op.value, v));
    return v;
  }
  bool Merge() {
    bool ok = MergeSyncTree(server, local, serverPatch, localPatch);
    if (ok) {
      server.CleanDirty();
      local.CleanDirty();
    }
    return ok;
  }
  // Both trees hold the same live structure and values.
  void ExpectAgreement() {
    Json::Value a = server.ToJsonValue();
    Json::Value b = local.ToJsonValue();
    EXPECT_EQ(a, b) << server.ToJsonString() << "\n" << local.ToJsonString();
  }

  SyncTree server;
  SyncTree local;
  SyncPatch serverPatch;
  SyncPatch localPatch;
};

TEST_F(SyncTreeMergeTest, ServerAdditionReachesTheLocalTreeOnly) {
  Add(server, 12, 1, false, "Twelve");
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "A12");
  EXPECT_EQ(localPatch[0].value, server.GetNodeById(12)->ToJsonString());
  EXPECT_EQ(Summary(serverPatch), "");
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, LocalFolderWithChildReachesTheServerParentFirst) {
  Add(local, 3, 0, true, "New folder");
  Add(local, 30, 3, false, "Inside");
  ASSERT_TRUE(Merge());
  // Node 30 names 3 as its parent, so the folder has to be added first.
  EXPECT_EQ(Summary(serverPatch), "A3 A30");
  EXPECT_EQ(Value(serverPatch[1])["parentId"].asInt64(), 3);
  EXPECT_EQ(Summary(localPatch), "");
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, ServerDeletionOfAnUnchangedBookmark) {
  // Taken before the merge, which removes 11 from the local tree; the D operation still carries
  // this text.
  std::string localText = local.GetNodeById(11)->ToJsonString();
  ASSERT_TRUE(server.Delete(11));
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "D11");
  EXPECT_EQ(localPatch[0].value, localText);
  EXPECT_EQ(Summary(serverPatch), "");
  EXPECT_EQ(local.GetNodeById(11), nullptr);
  // GetNodeById also returns null for a node that is only marked deleted, so the node map is
  // checked as well.
  EXPECT_EQ(server.GetNodes().count(11), 0u);  // purged
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, InPlaceEditsOnBothSidesTakeTheServerValues) {
  Retitle(server, 10, "Server title");
  Retitle(local, 10, "Local title");
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "U10");
  EXPECT_EQ(Value(localPatch[0])["attribute"]["title"].asString(), "Server title");
  // The server's values win, yet the server gets a U10 too, with the same value as the local one.
  EXPECT_EQ(Summary(serverPatch), "U10");
  EXPECT_EQ(serverPatch[0].value, localPatch[0].value);
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, LocalMoveWinsOverAServerEdit) {
  Retitle(server, 10, "Server title");
  Move(local, 10, 2);
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "");
  ASSERT_EQ(Summary(serverPatch), "U10");
  EXPECT_EQ(Value(serverPatch[0])["parentId"].asInt64(), 2);
  // The winner is taken as a whole node: the local title "Ten" stays and the server's new title is
  // dropped.
  EXPECT_EQ(Value(serverPatch[0])["attribute"]["title"].asString(), "Ten");
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, LocalEditRestoresAServerDeletion) {
  ASSERT_TRUE(server.Delete(20));
  Retitle(local, 20, "Still wanted");
  ASSERT_TRUE(Merge());
  // The server knew 20 and deleted it, so the operation is R, not the A used for a new id.
  ASSERT_EQ(Summary(serverPatch), "R20");
  EXPECT_EQ(serverPatch[0].value, local.GetNodeById(20)->ToJsonString());
  ASSERT_NE(server.GetNodeById(20), nullptr);
  EXPECT_EQ(server.GetNodeById(20)->GetAttribute()["title"].asString(), "Still wanted");
  EXPECT_EQ(Summary(localPatch), "");
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, ServerFolderDeletionReachesLocalChildrenFirst) {
  // Delete refuses a folder that still has children, so they go first; the patch keeps that order
  // for the same reason.
  ASSERT_TRUE(server.Delete(10));
  ASSERT_TRUE(server.Delete(11));
  ASSERT_TRUE(server.Delete(1));
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "D10 D11 D1");
  EXPECT_EQ(Summary(serverPatch), "");
  ExpectAgreement();
  // The deleted lists outlive CleanDirty: a second merge sees the tombstones
  // again and changes nothing.
  localPatch.clear();
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch) + Summary(serverPatch), "");
}

TEST_F(SyncTreeMergeTest, LocalDeletionBeatsAServerEditAndIsSent) {
  Retitle(server, 11, "Server title");
  ASSERT_TRUE(local.Delete(11));
  ASSERT_TRUE(Merge());
  EXPECT_EQ(Summary(localPatch), "");
  // Together with LocalEditRestoresAServerDeletion this shows the local change winning whichever
  // side deleted.
  EXPECT_EQ(Summary(serverPatch), "D11");
  EXPECT_EQ(server.GetNodeById(11), nullptr);
  ExpectAgreement();
}

TEST_F(SyncTreeMergeTest, MergesThatCannotFinishReturnFalse) {
  {
    SCOPED_TRACE("crossed folder moves");
    // Each move is valid in its own tree, but applying both would put 1 under 2 and 2 under 1, cut
    // off from the root.
    Move(server, 2, 1);  // server: folder two into folder one
    Move(local, 1, 2);   // local: folder one into folder two
    EXPECT_FALSE(MergeSyncTree(server, local, serverPatch, localPatch));
  }
  SetUp();
  {
    SCOPED_TRACE("server deleted a folder the local side added to");
    ASSERT_TRUE(server.Delete(20));
    ASSERT_TRUE(server.Delete(2));
    // The new bookmark 21 needs folder 2, which the server no longer has and the local side did
    // not edit.
    Add(local, 21, 2, false, "New child");
    EXPECT_FALSE(MergeSyncTree(server, local, serverPatch, localPatch));
  }
  SetUp();
  {
    SCOPED_TRACE("local deleted a folder the server added to");
    // The mirror image: here the server's new bookmark depends on a folder the local side deleted.
    Add(server, 21, 2, false, "New child");
    ASSERT_TRUE(local.Delete(20));
    ASSERT_TRUE(local.Delete(2));
    EXPECT_FALSE(MergeSyncTree(server, local, serverPatch, localPatch));
  }
}

}  // namespace
}  // namespace quorvex
