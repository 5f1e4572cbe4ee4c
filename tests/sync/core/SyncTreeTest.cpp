/*
 * Checks SyncTree from loading to writing: Create reads either a flat graph document or nested
 * nodes, edits go through Add, Update and Delete, Iterator walks the result, and ToJsonString
 * writes it back. Fixture tests change one small tree and look at child order, dirty marks and
 * refusals; the others build their own trees, several of them from seeded random numbers, and
 * compare them after a round trip through text or Clone. Deletion has two stages, a mark set by
 * Delete and a removal by Clean or CleanDirty, so tests that compare node maps call CleanDirty
 * first. The limit on JSON values is static and shared by the trees in the process.
 */
#include "sync/core/SyncTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <set>

#include "testing/fakes/LogCapture.h"

namespace quorvex {
namespace {

SyncNodePtr MakeNode(SyncTree& tree, int64_t id, int64_t parentId, bool folder,
                     const UniquePosition& position = UniquePosition()) {
  SyncNodePtr node(new SyncNode());
  node->SetId(id);
  node->SetParent(tree.GetNodeById(parentId));
  node->SetPosition(position);
  Json::Value value;
  // The JSON has no parentId, because the parent is given as a pointer; it must already be in the
  // tree for the lookup to find it.
  node->SetJsonValue(tree.GetNodeById(parentId),
                     [&] {
                       Json::Value v(Json::objectValue);
                       v["id"] = Json::Int64(id);
                       v["folder"] = folder;
                       v["attribute"]["title"] = "node " + std::to_string(id);
                       return v;
                     }());
  // The JSON has no position member either, so a valid position is set again after SetJsonValue.
  // An invalid one is left alone, and Add or Update then picks the place.
  if (position.IsValid()) node->SetPosition(position);
  return node;
}

// A tree with folders 1 and 2 under the root 0 and bookmarks 10, 11 in 1.
class SyncTreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
    ASSERT_TRUE(tree.Add(MakeNode(tree, 1, 0, true).get()));
    ASSERT_TRUE(tree.Add(MakeNode(tree, 2, 0, true).get()));
    ASSERT_TRUE(tree.Add(MakeNode(tree, 10, 1, false).get()));
    ASSERT_TRUE(tree.Add(MakeNode(tree, 11, 1, false).get()));
  }
  std::vector<int64_t> ChildIds(int64_t id) {
    std::vector<SyncNodePtr> children;
    // The id must belong to a live node, since the lookup result is used unchecked. The ids come
    // back in sibling order.
    tree.GetNodeById(id)->GetChildrenInVector(children);
    std::vector<int64_t> ids;
    for (const auto& c : children) ids.push_back(c->GetId());
    return ids;
  }
  SyncTree tree;
};

TEST(SyncTreeTest, EmptySnapshot) {
  EXPECT_EQ(strlen(kEmptySnapshotInGraphFormat), 147u);
  // The text is pinned byte for byte, spaces included, so reformatting the constant fails here.
  EXPECT_EQ(std::string(kEmptySnapshotInGraphFormat),
            "{  \"data\": {    \"0\": {      \"parentId\": 0,      \"folder\": true,      \"id\": 0    }  },"
            "  \"edges\": {    \"0\": [      0    ]  },  \"vertices\": [    0  ]}");
  SyncTree tree;
  ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
  ASSERT_NE(tree.GetRoot(), nullptr);
  EXPECT_EQ(tree.GetRoot()->GetId(), 0);
  EXPECT_TRUE(tree.GetRoot()->IsFolder());
  // The root is its own parent and its edge list names itself, but that self-edge does not count
  // as a child.
  EXPECT_EQ(tree.GetRoot()->GetChildrenSize(), 0u);
  EXPECT_EQ(tree.CleanDirty(), 0u);

  Json::Value doc;
  // Parsing before comparing makes whitespace and member order irrelevant. The written root gains
  // an empty position that the snapshot does not have.
  ASSERT_TRUE(ParseJson(tree.ToJsonString(), doc));
  Json::Value expected;
  ASSERT_TRUE(ParseJson(
      R"({"vertices":[0],"edges":{"0":[0]},"data":{"0":{"id":0,"position":"","parentId":0,"folder":true}}})",
      expected));
  EXPECT_EQ(doc, expected);
}

TEST(SyncTreeTest, NodeObjectText) {
  SyncTree tree;
  ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
  SyncNodePtr node(new SyncNode());
  ASSERT_TRUE(node->SetValue(tree.GetRoot(),
                             R"({"id":5,"position":"OTk5OQAAABw=","folder":false,)"
                             R"("attribute":{"url":"http://a/","title":"\u00e9t\u00e9"}})"));
  // The parentId 0 comes from the parent pointer, as the input has none. Node members are written
  // in a fixed order, attribute members sorted by name, which puts title before url, and non-ASCII
  // characters stay escaped.
  EXPECT_EQ(node->ToJsonString(),
            R"({"id":5,"position":"OTk5OQAAABw=","parentId":0,"folder":false,)"
            R"("attribute":{"title":"\u00e9t\u00e9","url":"http://a/"}})");
  SyncNode fresh;
  EXPECT_EQ(fresh.ToJsonString(), R"({"id":-1,"position":"","parentId":-1,"folder":false})");
  EXPECT_FALSE(fresh.SetValue(nullptr, "{not json"));
  // A text that fails to parse leaves the node as it was.
  EXPECT_EQ(fresh.GetId(), -1);
  // Wrong member types read as absent, never throw.
  EXPECT_TRUE(fresh.SetValue(nullptr, R"({"id":"7","folder":"yes","position":5,"attribute":[1]})"));
  // The string "7" is not converted to a number, so the id keeps its default of -1.
  EXPECT_EQ(fresh.GetId(), -1);
  EXPECT_FALSE(fresh.IsFolder());
  EXPECT_TRUE(fresh.GetAttribute().isNull());
  EXPECT_EQ(GetParentId(Json::Value("x")), -1);
}

TEST_F(SyncTreeFixture, AddChildPlacesPositions) {
  SyncNode* f1 = tree.GetNodeById(1);
  std::vector<SyncNodePtr> children;
  f1->GetChildrenInVector(children);
  ASSERT_EQ(children.size(), 2u);
  // A first child added without a position gets the initial one, and each later child gets a
  // position after the last sibling's.
  EXPECT_TRUE(children[0]->GetPosition().Equals(UniquePosition::InitialPosition(kPositionSuffix)));
  EXPECT_TRUE(children[1]->GetPosition().Equals(
      UniquePosition::After(children[0]->GetPosition(), kPositionSuffix)));

  // Equal to the first child's position: placed before it.
  ASSERT_TRUE(tree.Add(MakeNode(tree, 12, 1, false, children[0]->GetPosition()).get()));
  EXPECT_EQ(ChildIds(1), (std::vector<int64_t>{12, 10, 11}));
  // Equal to a later child's: between it and its predecessor.
  ASSERT_TRUE(tree.Add(MakeNode(tree, 13, 1, false, children[1]->GetPosition()).get()));
  EXPECT_EQ(ChildIds(1), (std::vector<int64_t>{12, 10, 13, 11}));
  EXPECT_TRUE(tree.GetNodeById(13)->IsDirty());
}

TEST_F(SyncTreeFixture, DeleteAndClean) {
  EXPECT_FALSE(tree.Delete(1));  // still has children
  EXPECT_FALSE(tree.Delete(0));  // the root
  EXPECT_FALSE(tree.Delete(99));
  EXPECT_TRUE(tree.Delete(10));
  EXPECT_TRUE(tree.Delete(11));
  EXPECT_TRUE(tree.Delete(1));
  EXPECT_EQ(tree.GetNodeById(10), nullptr);
  EXPECT_FALSE(tree.Delete(10));
  // Delete only marks the node, so Clean still finds 10 to remove; a second Clean has nothing left
  // and returns false.
  EXPECT_TRUE(tree.Clean(10));
  EXPECT_FALSE(tree.Clean(10));
  // Three nodes were deleted and Clean(10) took one off the list, leaving 11 and 1.
  EXPECT_EQ(tree.GetDeletedNodes().size(), 2u);

  tree.CleanDirty();
  EXPECT_FALSE(tree.Clean(11));
  // CleanDirty drops deleted nodes from the node map but keeps them in the deleted list, unlike
  // Clean. A later merge relies on that list to recognise old deletions.
  EXPECT_EQ(tree.GetDeletedNodes().size(), 2u);
  EXPECT_EQ(tree.GetNodes().count(1), 0u);
  EXPECT_EQ(tree.ToJsonString().find("\"11\""), std::string::npos);
}

TEST_F(SyncTreeFixture, UpdateMovesAndRefuses) {
  // Clears the marks left by the fixture's Adds, so the dirty check below can only be met by
  // Update.
  tree.CleanDirty();
  // Bookmark 10 into folder 2, then 11 after it with no position.
  SyncNodePtr moved = MakeNode(tree, 10, 2, false);
  ASSERT_TRUE(tree.Update(moved.get()));
  SyncNodePtr second = MakeNode(tree, 11, 2, false);
  ASSERT_TRUE(tree.Update(second.get()));
  EXPECT_EQ(ChildIds(2), (std::vector<int64_t>{10, 11}));
  EXPECT_TRUE(ChildIds(1).empty());
  EXPECT_EQ(tree.GetNodeById(11)->GetParent(), tree.GetNodeById(2));
  EXPECT_TRUE(tree.GetNodeById(11)->IsDirty());

  EXPECT_FALSE(tree.Update(MakeNode(tree, 0, 0, true).get()));        // the root
  EXPECT_FALSE(tree.Update(MakeNode(tree, 77, 0, false).get()));      // unknown
  EXPECT_FALSE(tree.Update(MakeNode(tree, 10, 2, true).get()));       // folder flag changed
  EXPECT_FALSE(tree.Update(MakeNode(tree, 11, 10, false).get()));     // parent is no folder
  // Folder 3 inside 2 sets up the cycle for the next check: with 2 moved under 3, the two would
  // hold each other and the root could not reach either.
  ASSERT_TRUE(tree.Add(MakeNode(tree, 3, 2, true).get()));
  EXPECT_FALSE(tree.Update(MakeNode(tree, 2, 3, true).get()));        // under its own child
  EXPECT_FALSE(tree.Update(MakeNode(tree, 2, 2, true).get()));        // under itself
  EXPECT_FALSE(tree.Add(MakeNode(tree, 20, 10, false).get()));        // parent is no folder
}

TEST_F(SyncTreeFixture, IterationOrders) {
  ASSERT_TRUE(tree.Add(MakeNode(tree, 20, 2, false).get()));
  std::vector<int64_t> order;
  for (SyncTree::Iterator it(&tree, SyncTree::kBreadthFirst); const SyncNode* n = it.Get(); it.Next())
    order.push_back(n->GetId());
  // The loop ends when Get returns null. Whole levels come one after another: the root, then
  // folders 1 and 2, then 10 and 11 from folder 1 and 20 from folder 2.
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 10, 11, 20}));
  order.clear();
  for (SyncTree::Iterator it(&tree, SyncTree::kBreadthFirstReversed); const SyncNode* n = it.Get(); it.Next())
    order.push_back(n->GetId());
  // Not the first list backwards: the root still leads and levels still go down, but within a
  // level nodes run from last to first.
  EXPECT_EQ(order, (std::vector<int64_t>{0, 2, 1, 20, 11, 10}));
  order.clear();
  for (SyncTree::Iterator it(&tree, 7); const SyncNode* n = it.Get(); it.Next())
    order.push_back(n->GetId());
  // With the order value 7 a folder comes after its children, so 10 and 11 precede 1, and the root
  // is last.
  EXPECT_EQ(order, (std::vector<int64_t>{10, 11, 1, 20, 2, 0}));
}

TEST(SyncTreeTest, MalformedTextIsRefused) {
  // Each text breaks one rule of the graph form. In "no root" the data alone would do, with 0 as
  // its own parent and 1 below it, but the edges run from 0 to 1 and back, so no vertex can be the
  // root. In "unknown parent" it is the reverse: the edges are fine and the data names a parent
  // that does not exist.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "{\"vertices\": ["},
      {"edges not an object", R"({"vertices":[0],"edges":[],"data":{}})"},
      {"data missing", R"({"vertices":[0],"edges":{"0":[0]}})"},
      {"non-integer vertex", R"({"vertices":[0,1.5],"edges":{"0":[0]},"data":{"0":{"id":0,"parentId":0,"folder":true}}})"},
      {"string vertex", R"({"vertices":["0"],"edges":{"0":[0]},"data":{"0":{"id":0,"parentId":0,"folder":true}}})"},
      {"non-integer edge", R"({"vertices":[0],"edges":{"0":[0,"x"]},"data":{"0":{"id":0,"parentId":0,"folder":true}}})"},
      {"two roots", R"({"vertices":[0,1],"edges":{"0":[0]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":{"id":1,"parentId":1,"folder":true}}})"},
      {"no root", R"({"vertices":[0,1],"edges":{"0":[1],"1":[0]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":{"id":1,"parentId":0,"folder":true}}})"},
      {"root data missing", R"({"vertices":[0],"edges":{"0":[0]},"data":{}})"},
      {"child data not an object", R"({"vertices":[0,1],"edges":{"0":[0,1]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":[]}})"},
      {"unknown parent", R"({"vertices":[0,1],"edges":{"0":[0,1]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":{"id":1,"parentId":5}}})"},
      {"non-folder parent", R"({"vertices":[0,1,2],"edges":{"0":[0,1,2]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":{"id":1,"parentId":0},"2":{"id":2,"parentId":1}}})"},
      {"id differs from key", R"({"vertices":[0,1],"edges":{"0":[0,1]},"data":{"0":{"id":0,"parentId":0,"folder":true},"1":{"id":4,"parentId":0}}})"},
      {"nesting past the parser's limit", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTree tree;
    // Create has to return false even for nesting beyond what the parser accepts; an exception
    // escaping from it would fail the test.
    EXPECT_FALSE(tree.Create(c.text));
  }
}

TEST(SyncTreeTest, TreeForm) {
  SyncTree tree;
  ASSERT_TRUE(tree.Create(
      R"({"id":0,"parentId":0,"folder":true,"children":[)"
      R"({"id":1,"parentId":0,"folder":true,"children":[{"id":3,"parentId":1,"attribute":{"title":"t"}}]},)"
      R"({"id":2,"parentId":0}]})"));
  ASSERT_NE(tree.GetNodeById(3), nullptr);
  // Node 3 has no folder member and is read as a bookmark; its place in the tree comes from the
  // nesting.
  EXPECT_EQ(tree.GetNodeById(3)->GetParent()->GetId(), 1);
  EXPECT_EQ(tree.GetRoot()->GetChildrenSize(), 2u);

  // A root that is not a folder is accepted, but its children are ignored. Node 1 from the
  // previous document is gone too, since Create starts afresh.
  ASSERT_TRUE(tree.Create(R"({"id":0,"parentId":0,"folder":false,"children":[{"id":1,"parentId":0}]})"));
  EXPECT_EQ(tree.GetRoot()->GetChildrenSize(), 0u);
  EXPECT_EQ(tree.GetNodeById(1), nullptr);
  // Valid JSON that is not an object also succeeds and leaves a bare root.
  ASSERT_TRUE(tree.Create("[1,2]"));
  EXPECT_EQ(tree.GetRoot()->GetChildrenSize(), 0u);
  // A child's parentId must agree with the node it is nested in: 9 is not 0.
  EXPECT_FALSE(tree.Create(R"({"id":0,"parentId":0,"folder":true,"children":[{"id":1,"parentId":9}]})"));
  // Two nodes under one id, or a child under the root's id, are refused.
  EXPECT_FALSE(tree.Create(
      R"({"id":0,"parentId":0,"folder":true,"children":[{"id":1,"parentId":0},{"id":1,"parentId":0}]})"));
  EXPECT_FALSE(tree.Create(R"({"id":0,"parentId":0,"folder":true,"children":[{"id":0,"parentId":0}]})"));
}

// A chain of nested folders far deeper than any stack could recurse.
TEST(SyncTreeTest, DeepNestingIsWalkedWithoutRecursion) {
  // The graph form is flat, so the text nests only a few levels however deep the tree is, and the
  // parser's own limit is not reached. With about eight values per node once positions are
  // written, the text has some 160,000 values, which the default value bound must allow.
  const int depth = 20000;
  Json::Value doc(Json::objectValue);
  // These references stay valid while doc gains members, because jsoncpp keeps object members in a
  // map. The edges and data values start null and turn into objects at the first keyed access.
  Json::Value& vertices = doc["vertices"] = Json::Value(Json::arrayValue);
  Json::Value& edges = doc["edges"];
  Json::Value& data = doc["data"];
  for (int i = 0; i <= depth; ++i) {
    vertices.append(i);
    std::string key = std::to_string(i);
    edges[key] = Json::Value(Json::arrayValue);
    // The root's edge list begins with itself, so "0" gets [0, 1], while the deepest folder gets
    // an empty list.
    if (i == 0) edges[key].append(0);
    if (i < depth) edges[key].append(i + 1);
    Json::Value& node = data[key];
    node["id"] = i;
    node["parentId"] = i == 0 ? 0 : i - 1;
    node["folder"] = true;
  }
  SyncTree tree;
  ASSERT_TRUE(tree.Create(doc.toStyledString()));
  ASSERT_NE(tree.GetNodeById(depth), nullptr);
  int count = 0;
  for (SyncTree::Iterator it(&tree, SyncTree::kChildFirst); it.Get(); it.Next()) ++count;
  EXPECT_EQ(count, depth + 1);
  // Clone, writing and reading each have to cope with the same depth.
  SyncTree copy;
  ASSERT_TRUE(copy.Clone(tree));
  SyncTree reread;
  ASSERT_TRUE(reread.Create(copy.ToJsonString()));
  EXPECT_EQ(reread.GetNodes().size(), size_t(depth + 1));
}

void ExpectSameTrees(const SyncTree& a, const SyncTree& b) {
  // Equal sizes plus finding each id of a in b prove that the id sets match. Nodes only marked
  // deleted would still count in the map, yet GetNodeById would not find them, so callers clean
  // first.
  ASSERT_EQ(a.GetNodes().size(), b.GetNodes().size());
  for (const auto& [id, node] : a.GetNodes()) {
    const SyncNode* other = b.GetNodeById(id);
    ASSERT_NE(other, nullptr) << id;
    EXPECT_TRUE(node->Equals(*other, true)) << id;
    // Parents are compared by id because the two trees own different node objects. The root is
    // visited as well, so its parent must not be null.
    EXPECT_EQ(node->GetParent()->GetId(), other->GetParent()->GetId()) << id;
  }
}

TEST(SyncTreeTest, SeededRandomTreesSurviveTheirText) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    // The standard fixes the output of mt19937, so a failing seed can be replayed.
    std::mt19937 rng(seed);
    SyncTree tree;
    ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
    std::vector<int64_t> folders = {0};
    std::vector<int64_t> all;
    for (int64_t id = 1; id <= 150; ++id) {
      int64_t parent = folders[rng() % folders.size()];
      bool folder = rng() % 3 == 0;
      UniquePosition position;
      SyncNode* p = tree.GetNodeById(parent);
      // About half the time, a folder that has children lends a sibling's position to the new
      // node, which makes Add resolve a collision.
      if (p->GetChildrenSize() > 0 && rng() % 2) {
        std::vector<SyncNodePtr> children;
        p->GetChildrenInVector(children);
        position = children[rng() % children.size()]->GetPosition();  // a collision
      }
      SyncNodePtr node = MakeNode(tree, id, parent, folder, position);
      Json::Value attribute(Json::objectValue);
      attribute["title"] = "t\xc3\xa9 \xf0\x9f\x98\x80 " + std::to_string(rng());
      attribute["url"] = "https://example.test/" + std::to_string(id);
      node->SetJsonValue(p, [&] {
        // Working from the node's own JSON keeps the id, folder flag and chosen position while the
        // attribute is replaced.
        Json::Value v = node->ToJsonValue();
        v["attribute"] = attribute;
        return v;
      }());
      ASSERT_TRUE(tree.Add(node.get()));
      if (folder) folders.push_back(id);
      all.push_back(id);
    }
    // Some bookmarks move between folders, some are deleted.
    for (int i = 0; i < 30; ++i) {
      int64_t id = all[rng() % all.size()];
      SyncNode* node = tree.GetNodeById(id);
      // An id can be drawn again after its deletion, hence the null check. Folders are skipped, so
      // the ids in folders stay valid as parents for the moves.
      if (!node || node->IsFolder()) continue;
      if (rng() % 2) {
        tree.Delete(id);
      } else {
        tree.Update(MakeNode(tree, id, folders[rng() % folders.size()], false).get());
      }
    }
    // Deleted nodes must leave the map here, or it would be larger than that of the reread tree.
    tree.CleanDirty();
    std::string text = tree.ToJsonString();
    SyncTree reread;
    ASSERT_TRUE(reread.Create(text));
    ExpectSameTrees(tree, reread);
    // Equal text shows that reading and writing again changes nothing, including member order and
    // positions.
    EXPECT_EQ(reread.ToJsonString(), text);
    SyncTree clone;
    ASSERT_TRUE(clone.Clone(tree));
    EXPECT_EQ(clone.ToJsonString(), text);
  }
}

// An attribute value of any kind, nested up to depth.
Json::Value RandomValue(std::mt19937& rng, int depth) {
  static const char* const kStrings[] = {"", "plain", "t\xc3\xa9 \xf0\x9f\x98\x80", "quote \" back \\ slash /",
                                         "tab\tnew\nline\x01", "\xe2\x82\xac<>&"};
  // At depth 0 only cases 0 to 6 can be drawn, and they are scalars, so the recursion ends. Above
  // that, 7 gives an array and 8 falls to the default, an object.
  switch (rng() % (depth > 0 ? 9 : 7)) {
    case 0: return Json::Value();
    case 1: return Json::Value(rng() % 2 == 0);
    // Shifts the generator's range of 0 to 2^32 - 1 to -2^31 to 2^31 - 1, so negative numbers
    // occur.
    case 2: return Json::Value(static_cast<Json::Int64>(static_cast<Json::Int64>(rng()) - (Json::Int64(1) << 31)));
    // The three largest unsigned values, which do not fit a signed 64-bit integer.
    case 3: return Json::Value(static_cast<Json::UInt64>(~0ULL) - rng() % 3);
    // Dividing by 7 mostly gives fractions without an exact binary form, which puts the number
    // formatting to the test.
    case 4: return Json::Value(static_cast<double>(static_cast<int32_t>(rng())) / 7.0);
    case 5: return Json::Value(rng() % 2 ? 1e300 : -0.5);
    case 6: return Json::Value(kStrings[rng() % std::size(kStrings)]);
    case 7: {
      Json::Value array(Json::arrayValue);
      for (unsigned n = rng() % 4; n > 0; --n) array.append(RandomValue(rng, depth - 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      // A key may be drawn twice and then overwrites the earlier value, so the object can have
      // fewer than n members. One of the keys is the empty string.
      for (unsigned n = rng() % 4; n > 0; --n) object[kStrings[rng() % std::size(kStrings)]] = RandomValue(rng, depth - 1);
      return object;
    }
  }
}

// The text is written straight from the nodes; it must be the bytes jsoncpp
// writes for the tree's document, whatever the ids (their decimal order is
// not jsoncpp's member order), folders (empty ones too) and attributes.
TEST(SyncTreeTest, TextIsJsoncppsTextOfTheDocument) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SyncTree tree;
    ASSERT_TRUE(tree.Create(kEmptySnapshotInGraphFormat));
    std::vector<int64_t> folders = {0};
    for (int n = 0; n < 120; ++n) {
      // Every third n gives a small id (1, 4, 7 and so on); the rest fall between -5 and 99994.
      // Negative ids and differing digit counts matter because jsoncpp sorts member names as text,
      // where "10" comes before "9".
      const int64_t id = n % 3 == 0 ? n + 1 : static_cast<int64_t>(rng() % 100000) - 5;
      if (id == 0 || tree.GetNodeById(id)) continue;
      const bool folder = rng() % 3 == 0;
      SyncNodePtr node = MakeNode(tree, id, folders[rng() % folders.size()], folder);
      Json::Value value = node->ToJsonValue();
      // A quarter of the nodes have no attribute, a quarter an empty one and half a random one.
      switch (rng() % 4) {
        case 0: value.removeMember("attribute"); break;
        case 1: value["attribute"] = Json::Value(Json::objectValue); break;
        default: {
          Json::Value attribute = RandomValue(rng, 3);
          // A random scalar or array is replaced by an empty object, since jsoncpp throws when a
          // named member is set on anything else.
          value["attribute"] = attribute.isObject() ? attribute : Json::Value(Json::objectValue);
          value["attribute"]["title"] = RandomValue(rng, 2);
        }
      }
      node->SetJsonValue(node->GetParent(), value);
      ASSERT_TRUE(tree.Add(node.get()));
      if (folder) folders.push_back(id);
    }
    // The right-hand side builds the whole document and lets jsoncpp print it, which makes it the
    // reference for the direct writer.
    EXPECT_EQ(tree.ToJsonString(), tree.ToJsonValue().toStyledString());
  }
  // Attributes carrying comments are written as jsoncpp places them.
  SyncTree commented;
  // The line break inside the raw string ends the "// after" comment; on a single line the rest of
  // the document would be part of it.
  ASSERT_TRUE(commented.Create(
      R"({"vertices":[0,5],"edges":{"0":[0,5]},"data":{"0":{"id":0,"parentId":0,"folder":true},)"
      R"("5":{"id":5,"parentId":0,"attribute":{/* before */ "title": "x", // after
      "list": [1, /* one */ 2]}}}})"));
  // Without this check the comparison below would also pass if the comments had been lost while
  // reading.
  EXPECT_NE(commented.ToJsonString().find("/* one */"), std::string::npos);
  EXPECT_EQ(commented.ToJsonString(), commented.ToJsonValue().toStyledString());
}

// A text holding more JSON values than the bound is refused before it is
// parsed, with one log line; texts within it read as before.
TEST(SyncTreeTest, TextsPastTheValueBoundAreRefused) {
  // One leading zero and 5000 more, plus the array itself, make the 5002 values expected below.
  std::string zeros = "[0";
  for (int i = 0; i < 5000; ++i) zeros += ",0";
  zeros += "]";
  std::string comments = "/* [,,,{{{ */ // ,,,,\n";
  struct Case {
    const char* name;
    std::string text;
    // Containers and scalars count one each, member names do not. The empty tree has the document,
    // three containers in it, the root's data object with three members, the root's edge array,
    // and one 0 in each of the edge array and vertices: 11.
    uint64_t values;  // as counted
  } cases[] = {
      {"the empty tree", kEmptySnapshotInGraphFormat, 11},
      {"commas and brackets in strings and comments",
       comments + R"({"id": 1, "folder": true, "attribute": {"title": "a,b[c]{d}\",\\"}})", 5},
      {"an array of numbers", zeros, 5002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is inclusive: a text with exactly that many values passes, and one less refuses
    // it.
    EXPECT_TRUE(HasAtMostJsonValues(c.text, c.values));
    EXPECT_FALSE(HasAtMostJsonValues(c.text, c.values - 1));
    // The setting is static, so it also applies to trees created later and is put back to the
    // default after the loop.
    SyncTree::SetMaxJsonValues(c.values - 1);
    testing_support::LogCapture capture;
    SyncTree tree;
    EXPECT_FALSE(tree.Create(c.text));
    // ASSERT stops here when the number of lines is wrong, which keeps the index below within
    // range.
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].find("more than"), std::string::npos);
    SyncTree::SetMaxJsonValues(c.values);
    // The same tree object loads after its refused attempt. The array of numbers is no tree
    // document, but as in TreeForm that still counts as success.
    EXPECT_TRUE(tree.Create(c.text));
  }
  SyncTree::SetMaxJsonValues(SyncTree::kDefaultMaxJsonValues);
}

}  // namespace
}  // namespace quorvex
