/*
 * Holds a tree of sync nodes in memory, builds it from JSON text, edits it and writes it back.
 * Create bounds and parses the text, then builds the nodes from a graph of vertices and edges or
 * from nested children; AddChild files each one in its folder under a UniquePosition, which sets
 * the sibling order. A live node is reachable both through the id map and through its folder's
 * child map, so edits have to keep the two in step. A deleted node leaves its folder at once but
 * stays in the id map, hidden from lookups, until a clean-up call. The root is its own parent, and
 * code that climbs or cuts parent links depends on that.
 */
#include "sync/core/SyncTree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_set>

#include <json/reader.h>
#include <json/writer.h>

#include "base/encoding/StringUtil.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

const std::string kPositionSuffix(UniquePosition::kSuffixLength, '9');

// A graph with one folder, id 0, that is its own parent and stands in its own edge list. Because
// vertices is an array, Create takes the graph path and makes a tree holding just the root.
const char kEmptySnapshotInGraphFormat[] =
    "{  \"data\": {    \"0\": {      \"parentId\": 0,      \"folder\": true,      \"id\": 0    }  },"
    "  \"edges\": {    \"0\": [      0    ]  },  \"vertices\": [    0  ]}";

namespace {

// One limit for all trees in the process. Relaxed order is enough because the number guards no
// other data.
std::atomic<uint64_t> g_maxJsonValues{SyncTree::kDefaultMaxJsonValues};

// jsoncpp also accepts a real with a whole value in range, so 3.0 passes and 3.5 does not. Digits
// inside a string do not pass.
bool IsInteger(const Json::Value& v) { return v.isInt64(); }

// jsoncpp's asBool throws on strings, arrays and objects; those read as false.
bool AsFlag(const Json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isNumeric()) return v.asDouble() != 0;
  return false;
}

// A missing key or a non-object gives a shared null value instead of an exception, so the result
// can be tested or passed on directly. The reference lives only as long as the object it came
// from.
const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key, key + strlen(key));
  return found ? *found : kNull;
}

const Json::Value& Member(const Json::Value& object, const std::string& key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key.data(), key.data() + key.size());
  return found ? *found : kNull;
}

// Climbs from candidate towards the root. The root is its own parent, so without the second test
// the loop would never end; a node with no parent ends it through the null.
bool IsDescendantOrSelf(const SyncNode* candidate, const SyncNode* ancestor) {
  for (const SyncNode* n = candidate; n; n = n->GetParent()) {
    if (n == ancestor) return true;
    if (n->GetParent() == n) break;  // the root
  }
  return false;
}

}  // namespace

// Gives -1 when parentId is missing or no integer, the same value SetJsonValue stores for a
// missing id.
int64_t GetParentId(const Json::Value& value) {
  const Json::Value& parent = Member(value, "parentId");
  return IsInteger(parent) ? parent.asInt64() : -1;
}

bool HasAtMostJsonValues(const std::string& text, uint64_t limit) {
  // Every value but the outermost follows a '[', a '{' or a ',' outside
  // strings and comments: counting those bounds the values. A table marks
  // the bytes that matter, so the common ones cost one look-up each.
  static constexpr auto kSpecial = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned char c : {'"', '/', ',', '[', '{'}) table[c] = 1;
    return table;
  }();
  // Starts at one for the outermost value. [1,2] gives 3, one each for the start, the bracket and
  // the comma, which is exact; an empty [] gives 2, one more than it holds.
  uint64_t values = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (!kSpecial[static_cast<uint8_t>(c)]) continue;
    // Skips to the closing quote so that brackets and commas inside strings are not counted. A
    // backslash takes the next byte with it, so an escaped quote does not end the string; if the
    // backslash is the last byte, only one step is taken and p stays within end.
    if (c == '"') {
      while (p < end && *p != '"') p += *p == '\\' && end - p > 1 ? 2 : 1;
      if (p == end) break;
      ++p;
    } else if (c == '/') {
      if (p < end && *p == '/') {
        p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!p) break;
      } else if (p < end && *p == '*') {
        size_t close = text.find("*/", static_cast<size_t>(p + 1 - text.data()));
        if (close == std::string::npos) break;
        p = text.data() + close + 2;
      }
    } else if (++values > limit) {
      return false;
    }
  }
  return true;
}

// Parses into a local value and swaps it in only on success, so out keeps its old content on
// failure. The third argument has the reader collect comments, which HasComments looks for when
// the tree is written.
bool ParseJson(const std::string& text, Json::Value& out) {
  try {
    Json::Reader reader;
    Json::Value parsed;
    if (!reader.parse(text, parsed, true)) return false;
    out.swap(parsed);
    return true;
  } catch (...) {
    // The reader throws when nesting passes its depth limit.
    return false;
  }
}

// ---- SyncNode ----

SyncNode::SyncNode(const SyncNode& other)
    : SmartObjectBase(),
      m_id(other.m_id),
      m_position(other.m_position),
      m_folder(other.m_folder),
      m_dirty(other.m_dirty),
      m_deleted(other.m_deleted),
      m_undeleted(other.m_undeleted),
      m_parent(other.m_parent),
      m_attribute(other.m_attribute) {}

// Leaves out the children and the dirty flag. Comparing parents by id lets nodes of two different
// trees match, and a missing parent on either side then counts as no difference; otherwise both
// must point to the same parent object.
bool SyncNode::Equals(const SyncNode& other, bool compareParentById) const {
  if (m_id != other.m_id || !m_position.Equals(other.m_position) || m_folder != other.m_folder ||
      m_deleted != other.m_deleted || m_undeleted != other.m_undeleted) {
    return false;
  }
  if (compareParentById) {
    if (m_parent && other.m_parent && m_parent->GetId() != other.m_parent->GetId()) return false;
  } else if (m_parent.get() != other.m_parent.get()) {
    return false;
  }
  return m_attribute == other.m_attribute;
}

// Parent, id and folder flag are overwritten each time, but position and attribute keep their old
// values when the JSON has none. This can change the position of a node already filed, so Update
// takes the node out of its folder before a move.
bool SyncNode::SetJsonValue(SyncNode* parent, const Json::Value& value) {
  m_parent = parent;
  const Json::Value& id = Member(value, "id");
  m_id = IsInteger(id) ? id.asInt64() : -1;
  const Json::Value& position = Member(value, "position");
  if (position.isString() && !position.asString().empty()) {
    m_position = UniquePosition::FromBase64String(position.asString());
  }
  m_folder = AsFlag(Member(value, "folder"));
  const Json::Value& attribute = Member(value, "attribute");
  if (attribute.isObject()) m_attribute = attribute;
  m_dirty = true;
  return true;
}

bool SyncNode::SetValue(SyncNode* parent, const std::string& text) {
  Json::Value value;
  if (!ParseJson(text, value)) return false;
  return SetJsonValue(parent, value);
}

void SyncNode::SetId(int64_t id) {
  m_id = id;
  m_dirty = true;
}

void SyncNode::SetParent(SyncNode* parent) {
  m_parent = parent;
  m_dirty = true;
}

// Changes the node only: its parent still files it under the old key until RefileChildren or
// Respace rebuilds the map. RemoveChild looks up the current position, so it would miss the node
// in between.
void SyncNode::SetPosition(const UniquePosition& position) {
  m_position = position;
  m_dirty = true;
}

void SyncNode::SetPosition(UniquePosition&& position) {
  m_position = std::move(position);
  m_dirty = true;
}

void SyncNode::ResetPosition() {
  m_position = UniquePosition();
  m_dirty = true;
}

// With no holder, gives a place after the last child, or the initial one in an empty folder. With
// a holder, gives the place just before it: among children A and B, holder B yields a position
// between A and B, and holder A one before A. A holder not filed under its own position gets a
// default position, which AddChild checks for.
UniquePosition SyncNode::PositionFor(const SyncNode* holder) const {
  if (!holder) {
    return m_children.empty() ? UniquePosition::InitialPosition(kPositionSuffix)
                              : UniquePosition::After(m_children.rbegin()->first, kPositionSuffix);
  }
  auto found = m_children.find(holder->m_position);
  if (found == m_children.end()) return UniquePosition();
  return found == m_children.begin()
             ? UniquePosition::Before(found->first, kPositionSuffix)
             : UniquePosition::Between(std::prev(found)->first, found->first, kPositionSuffix);
}

// Gives each child a new position while keeping the order. It counts on Spread returning one
// position per child in ascending order. Node and map key change together, and every child becomes
// dirty.
void SyncNode::Respace() {
  std::vector<UniquePosition> positions = UniquePosition::Spread(m_children.size(), kPositionSuffix);
  Children respaced;
  size_t i = 0;
  for (auto& entry : m_children) {
    const UniquePosition& position = positions[i++];
    entry.second->SetPosition(position);
    respaced.emplace_hint(respaced.end(), position, std::move(entry.second));
  }
  m_children.swap(respaced);
}

// Files the node but does not set its parent link; callers do that themselves. The node's position
// may come back changed when it had none or a sibling already held it.
bool SyncNode::AddChild(SyncNode* node) {
  if (!node || !m_folder) return false;
  // The common case, children arriving in order: a valid position past the
  // last child's goes last as it is.
  if (node->m_position.IsValid() &&
      (m_children.empty() || m_children.rbegin()->first.LessThan(node->m_position))) {
    m_children.emplace_hint(m_children.end(), node->m_position, node);
    node->m_dirty = true;
    return true;
  }
  // A node without a position goes last; one whose position is taken goes
  // just before the child holding it.
  const SyncNode* holder = nullptr;
  UniquePosition position = node->m_position;
  if (position.IsValid()) {
    auto found = m_children.find(position);
    if (found != m_children.end()) holder = found->second.get();
  }
  if (!position.IsValid() || holder) position = PositionFor(holder);
  if (!position.IsValid() || m_children.count(position)) {
    // Positions made one after another grow; past the length limit the
    // siblings get short positions again (their order kept) and the new one
    // is made among those.
    Respace();
    // Respace gave the holder a new position, so the place before it has to be looked up again. If
    // this fails too, the siblings keep their new positions and the node stays unfiled.
    position = PositionFor(holder);
    if (!position.IsValid() || m_children.count(position)) return false;
  }
  node->m_position = position;
  m_children.emplace(position, node);
  node->m_dirty = true;
  return true;
}

// Brings the map keys back in line after the children's positions were set directly. The new
// positions must already rise strictly in the present order: 1, 5, 7 passes, while 1, 7, 5 returns
// false before anything is touched.
bool SyncNode::RefileChildren() {
  const UniquePosition* previous = nullptr;
  for (const auto& entry : m_children) {
    const UniquePosition& position = entry.second->m_position;
    if (!position.IsValid() || (previous && !previous->LessThan(position))) return false;
    previous = &position;
  }
  Children refiled;
  while (!m_children.empty()) {
    // Moving the map's own entries across changes their keys without allocating entries or
    // touching reference counts.
    auto entry = m_children.extract(m_children.begin());
    entry.key() = entry.mapped()->m_position;
    refiled.insert(refiled.end(), std::move(entry));
  }
  m_children.swap(refiled);
  return true;
}

// The lookup goes by position, so the pointer is compared as well; otherwise a different child
// holding the same position would be removed. The node's parent link stays as it was.
void SyncNode::RemoveChild(SyncNode* node) {
  if (!node || !m_folder) return;
  auto found = m_children.find(node->m_position);
  if (found != m_children.end() && found->second.get() == node) m_children.erase(found);
}

void SyncNode::Delete() {
  if (m_deleted) return;
  m_deleted = true;
  m_parent = nullptr;
  m_dirty = true;
}

void SyncNode::Undelete() { m_undeleted = true; }

void SyncNode::GetChildrenInVector(std::vector<SyncNodePtr>& out) const {
  out.reserve(out.size() + m_children.size());
  for (const auto& entry : m_children) out.push_back(entry.second);
}

std::string SyncNode::ToJsonString() const {
  std::string text = "{\"id\":" + IntToString(m_id) + ",\"position\":\"" +
                     m_position.ToBase64String() + "\",\"parentId\":" +
                     IntToString(m_parent ? m_parent->GetId() : -1) +
                     ",\"folder\":" + (m_folder ? "true" : "false");
  if (m_attribute.isObject()) {
    Json::FastWriter writer;
    std::string attribute = writer.write(m_attribute);
    // FastWriter ends its text with a newline, which would otherwise land in the middle of the
    // object.
    rtrim(attribute);
    text += ",\"attribute\":" + attribute;
  }
  text += "}";
  return text;
}

Json::Value SyncNode::ToJsonValue() const {
  Json::Value value(Json::objectValue);
  value["id"] = Json::Int64(m_id);
  value["position"] = m_position.ToBase64String();
  value["parentId"] = Json::Int64(m_parent ? m_parent->GetId() : -1);
  value["folder"] = m_folder;
  if (m_attribute.isObject()) value["attribute"] = m_attribute;
  return value;
}

// ---- SyncTree ----

SyncTree::~SyncTree() { Init(); }

void SyncTree::Init() {
  // Parent and children links form cycles; they are cut here, node by node,
  // so that neither a leak nor a deep recursive destruction can follow.
  std::vector<SyncNodePtr> all;
  // The same node can be reached from its folder, the id map and the deleted list; the set lets it
  // into all only once.
  std::unordered_set<const SyncNode*> seen;
  auto collect = [&](const SyncNodePtr& node) {
    if (node && seen.insert(node.get()).second) all.push_back(node);
  };
  collect(m_root);
  // Runs by index because collect appends to the vector during the loop, which may move its
  // storage.
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& entry : all[i]->m_children) collect(entry.second);
  }
  for (const auto& entry : m_nodes) collect(entry.second);
  for (const auto& node : m_deletedNodes) collect(node);
  // The vector holds a reference to each node, so clearing one node's links cannot destroy another
  // before its turn comes.
  for (const auto& node : all) {
    node->m_children.clear();
    node->m_parent = nullptr;
  }
  m_root = nullptr;
  m_nodes.clear();
  m_deletedNodes.clear();
}

// Deleted nodes count as absent here although they may still be in the map. Code that must know
// whether an id is taken at all looks at m_nodes directly.
const SyncNode* SyncTree::GetNodeById(int64_t id) const {
  auto found = m_nodes.find(id);
  if (found == m_nodes.end() || found->second->IsDeleted()) return nullptr;
  return found->second.get();
}

SyncNode* SyncTree::GetNodeById(int64_t id) {
  return ToSyncNodePtr(static_cast<const SyncTree*>(this)->GetNodeById(id));
}

// Stores a copy without children; the caller's node is not changed. The node's parent must already
// point to a folder of this tree, because the copy is filed in exactly that object.
bool SyncTree::Add(const SyncNode* node) {
  if (!m_root || !node || !node->GetParent() || !node->GetParent()->IsFolder()) return false;
  SyncNodePtr copy(new SyncNode(*node));
  if (!copy->GetParent()->AddChild(copy.get())) return false;
  m_nodes[copy->GetId()] = copy;
  return true;
}

// newNode describes the wanted state, and its parent must point into this tree. The existing
// object is changed in place, so its children and pointers to it stay valid.
bool SyncTree::Update(const SyncNode* newNode) {
  if (!m_root || !newNode) return false;
  SyncNode* existing = GetNodeById(newNode->GetId());
  if (!existing || existing == m_root.get()) return false;
  SyncNode* newParent = newNode->GetParent();
  SyncNode* oldParent = existing->GetParent();
  if (!newParent || !oldParent) return false;
  // Refused rather than corrupting the tree: a changed folder flag, a parent
  // that is no folder, or a move under the node itself.
  if (existing->IsFolder() != newNode->IsFolder() || !newParent->IsFolder() ||
      IsDescendantOrSelf(newParent, existing)) {
    return false;
  }
  std::string text = newNode->ToJsonString();
  // With the same folder and position the child map key still fits, so the node can take its new
  // values without being refiled.
  if (newParent == oldParent && newNode->GetPosition().Equals(existing->GetPosition())) {
    return existing->SetValue(newParent, text);
  }
  SyncNodePtr keep(existing);
  const SyncNode before(*existing);
  // This must come before SetValue, which changes the position that RemoveChild looks up.
  oldParent->RemoveChild(existing);
  existing->SetValue(newParent, text);
  // SetValue keeps the old position when the text has none. Resetting it makes AddChild put the
  // node last in the new folder.
  if (!newNode->GetPosition().IsValid()) existing->ResetPosition();
  if (newParent->AddChild(existing)) return true;
  // Back as it was, in its old place (free again).
  existing->m_position = before.m_position;
  existing->m_parent = before.m_parent;
  existing->m_attribute = before.m_attribute;
  existing->m_dirty = before.m_dirty;
  oldParent->AddChild(existing);
  // AddChild marks the node dirty, so the earlier flag is put back once more.
  existing->m_dirty = before.m_dirty;
  return false;
}

// Refuses the root and folders that still have children, so a subtree has to be deleted from the
// bottom up.
bool SyncTree::Delete(int64_t id) {
  SyncNode* node = GetNodeById(id);
  if (!node || node->GetChildrenSize() > 0 || !node->GetParent()) return false;
  if (node == m_root.get()) return false;
  // Unfiling comes first because Delete on the node drops the parent link needed here.
  node->GetParent()->RemoveChild(node);
  node->Delete();
  m_deletedNodes.push_back(node);
  return true;
}

// Forgets a single id at once instead of waiting for CleanDirty. The parent's child map is not
// touched; a deleted node has already left it.
bool SyncTree::Clean(int64_t id) {
  auto found = m_nodes.find(id);
  if (found == m_nodes.end()) return false;
  SyncNodePtr node = found->second;
  m_nodes.erase(found);
  for (auto it = m_deletedNodes.begin(); it != m_deletedNodes.end(); ++it) {
    if (it->get() == node.get()) {
      m_deletedNodes.erase(it);
      break;
    }
  }
  return true;
}

size_t SyncTree::CleanDirty() {
  size_t count = 0;
  for (auto& entry : m_nodes) {
    if (entry.second->IsDirty()) {
      entry.second->ClearDirty();
      ++count;
    }
  }
  for (const auto& node : m_deletedNodes) {
    auto found = m_nodes.find(node->GetId());
    // The id may have been added again since the deletion. The pointer test keeps the newer node
    // in the map.
    if (found != m_nodes.end() && found->second.get() == node.get()) m_nodes.erase(found);
  }
  return count + m_deletedNodes.size();
}

// CleanDirty uses the deleted list to find the map entries to drop, so the list can be emptied
// only afterwards.
void SyncTree::Settle() {
  CleanDirty();
  m_deletedNodes.clear();
}

// Replaces whatever this tree held. False may leave it partly filled.
bool SyncTree::Clone(const SyncTree& other) {
  Init();
  if (!other.m_root) return false;
  m_root = new SyncNode(*other.m_root);
  // The copied root still points to the other tree's root as its parent until this line.
  m_root->m_parent = m_root;
  m_nodes[m_root->GetId()] = m_root;
  // Breadth first guarantees that a parent's copy exists before its children come up. Siblings
  // arrive in position order, so AddChild can append them with their positions unchanged.
  for (Iterator it(&other, kBreadthFirst); const SyncNode* node = it.Get(); it.Next()) {
    if (node == other.m_root.get()) continue;
    SyncNodePtr copy(new SyncNode(*node));
    // The node's own parent link leads into the other tree, so the matching folder here is found
    // by id.
    SyncNode* parent = GetNodeById(node->GetParent()->GetId());
    if (!parent) return false;
    copy->m_parent = parent;
    copy->m_dirty = true;
    if (!Add(copy.get())) return false;
  }
  for (const auto& node : other.m_deletedNodes) {
    SyncNodePtr copy(new SyncNode(*node));
    m_deletedNodes.push_back(copy);
    m_nodes[copy->GetId()] = copy;
  }
  return true;
}

void SyncTree::SetMaxJsonValues(uint64_t count) { g_maxJsonValues.store(count, std::memory_order_relaxed); }

// The old content is dropped first, so a failed call does not bring it back, and a failure while
// building can leave some nodes behind. The count is checked before parsing, since parsing
// allocates for every value.
bool SyncTree::Create(const std::string& text) {
  Init();
  const uint64_t maxValues = g_maxJsonValues.load(std::memory_order_relaxed);
  if (!HasAtMostJsonValues(text, maxValues)) {
    DebugStringPrintf("SyncTree: refused a text of %zu bytes holding more than %llu JSON values.", text.size(),
                      static_cast<unsigned long long>(maxValues));
    return false;
  }
  Json::Value doc;
  if (!ParseJson(text, doc)) return false;
  // CreateFromGraph takes the nodes' attributes out of doc.
  if (!Member(doc, "vertices").isArray()) return CreateFromTree(doc);
  return CreateFromGraph(doc);
}

bool SyncTree::CreateFromGraph(Json::Value& doc) {
  static const char kData[] = "data";
  const Json::Value& edges = Member(doc, "edges");
  const Json::Value& vertices = Member(doc, "vertices");
  if (!edges.isObject() || !Member(doc, kData).isObject()) return false;
  // The check above makes sure the member exists, so demand returns it in writable form and
  // inserts nothing.
  Json::Value& data = *doc.demand(kData, kData + strlen(kData));

  std::vector<int64_t> vertexIds;
  for (const Json::Value& v : vertices) {
    if (!IsInteger(v)) return false;
    vertexIds.push_back(v.asInt64());
  }

  std::map<int64_t, std::vector<int64_t>> edgeLists;
  for (int64_t id : vertexIds) {
    // A vertex listed twice is read once. One with no edge array gets no entry and is walked as
    // having no children.
    if (edgeLists.count(id)) continue;
    const Json::Value& list = Member(edges, IntToString(id));
    if (!list.isArray()) continue;
    std::vector<int64_t>& children = edgeLists[id];
    for (const Json::Value& child : list) {
      if (!IsInteger(child)) return false;
      children.push_back(child.asInt64());
    }
  }

  // The root is the one vertex no other vertex lists as a child. With vertices 0, 1, 2 and edges
  // 0:[0,1], 1:[2], ids 1 and 2 are struck out and 0 remains; its own entry is ignored. No
  // candidate, or more than one, makes the text fail.
  std::set<int64_t> candidates(vertexIds.begin(), vertexIds.end());
  for (const auto& [owner, children] : edgeLists) {
    for (int64_t child : children) {
      if (child != owner) candidates.erase(child);
    }
  }
  if (candidates.size() != 1) return false;
  int64_t rootId = *candidates.begin();

  const Json::Value& rootData = Member(data, IntToString(rootId));
  if (!rootData.isObject()) return false;
  m_root = new SyncNode();
  m_root->SetJsonValue(m_root.get(), rootData);
  m_nodes[m_root->GetId()] = m_root;

  // Pre-order walk over the edge lists with an explicit stack.
  static const std::vector<int64_t> kNoChildren;
  struct Frame {
    const std::vector<int64_t>* children;
    size_t next;
  };
  auto listOf = [&](int64_t id) -> const std::vector<int64_t>* {
    auto found = edgeLists.find(id);
    return found == edgeLists.end() ? &kNoChildren : &found->second;
  };
  std::vector<Frame> stack{{listOf(rootId), 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.children->size()) {
      stack.pop_back();
      continue;
    }
    int64_t id = (*frame.children)[frame.next++];
    // Skips the root's entry for itself and any id reached a second time, which would otherwise
    // loop or file a node twice.
    if (m_nodes.count(id)) continue;
    const std::string key = IntToString(id);
    // demand inserts a null for a missing key, so a child without data fails the object test that
    // follows.
    Json::Value& object = *data.demand(key.data(), key.data() + key.size());
    if (!object.isObject()) return false;
    // The parent comes from the node's own parentId, not from the list that led here. It must
    // already be in the tree.
    SyncNode* parent = GetNodeById(GetParentId(object));
    if (!parent) return false;
    // The attribute moves out of the parsed text into the node, which goes
    // into the tree as it is: neither is copied.
    Json::Value attribute;
    object.removeMember("attribute", &attribute);
    SyncNodePtr node(new SyncNode());
    node->SetJsonValue(parent, object);
    if (attribute.isObject()) node->m_attribute.swap(attribute);
    // The id inside the object must match the key it was stored under, or the edge lists and the
    // id map would disagree.
    if (node->GetId() != id || !parent->AddChild(node.get())) return false;
    m_nodes[id] = node;
    // Growing the stack may move its storage, so frame must not be used after this.
    stack.push_back({listOf(id), 0});
  }
  // Setting values and adding children marked the nodes dirty; a freshly loaded tree starts
  // without pending changes.
  CleanDirty();
  return true;
}

// Reads the nested form, where each folder carries its children in an array. A document that is no
// folder gives a tree of just the root.
bool SyncTree::CreateFromTree(const Json::Value& doc) {
  m_root = new SyncNode();
  m_root->SetJsonValue(m_root.get(), doc);
  m_nodes[m_root->GetId()] = m_root;
  if (!doc.isObject() || !AsFlag(Member(doc, "folder"))) return true;
  std::vector<const Json::Value*> stack{&doc};
  while (!stack.empty()) {
    const Json::Value* folder = stack.back();
    stack.pop_back();
    const Json::Value& children = Member(*folder, "children");
    if (!children.isArray()) continue;
    for (const Json::Value& element : children) {
      if (!element.isObject()) continue;
      SyncNodePtr node(new SyncNode());
      // An unknown parentId gives a null parent, which Add refuses, and the whole build fails.
      node->SetJsonValue(GetNodeById(GetParentId(element)), element);
      // A second node under an id already in the tree would leave the first
      // in its folder but gone from the id map.
      if (m_nodes.count(node->GetId()) || !Add(node.get())) return false;
      // A folder's children wait on the stack until all its siblings are added. The order of
      // folders does not matter, since each parent is in the tree before its children are read.
      if (AsFlag(Member(element, "folder"))) stack.push_back(&element);
    }
  }
  CleanDirty();
  return true;
}

Json::Value SyncTree::ToJsonValue() const {
  Json::Value doc(Json::objectValue);
  if (!m_root) return doc;
  // jsoncpp keeps members in a map, so these three references stay valid while further members are
  // added.
  Json::Value& vertices = doc["vertices"] = Json::Value(Json::arrayValue);
  Json::Value& edges = doc["edges"] = Json::Value(Json::objectValue);
  Json::Value& data = doc["data"] = Json::Value(Json::objectValue);
  std::string rootKey = IntToString(m_root->GetId());
  vertices.append(Json::Int64(m_root->GetId()));
  // The root lists itself as a child; CreateFromGraph skips that entry when reading it back.
  edges[rootKey].append(Json::Int64(m_root->GetId()));
  data[rootKey] = m_root->ToJsonValue();

  struct Frame {
    const SyncNode* node;
    SyncNode::Children::const_iterator next;
  };
  std::vector<Frame> stack{{m_root.get(), m_root->GetChildren().begin()}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->GetChildren().end()) {
      stack.pop_back();
      continue;
    }
    const SyncNode* child = (frame.next++)->second.get();
    std::string key = IntToString(child->GetId());
    vertices.append(Json::Int64(child->GetId()));
    edges[IntToString(frame.node->GetId())].append(Json::Int64(child->GetId()));
    data[key] = child->ToJsonValue();
    if (child->IsFolder()) {
      // Created before any child is seen, so an empty folder still gets an empty array.
      edges[key] = Json::Value(Json::arrayValue);
      stack.push_back({child, child->GetChildren().begin()});
    }
  }
  return doc;
}

namespace {

// Looks at every nested value, with its own stack so that deep attributes cannot exhaust the call
// stack.
bool HasComments(const Json::Value& value) {
  std::vector<const Json::Value*> stack{&value};
  while (!stack.empty()) {
    const Json::Value* v = stack.back();
    stack.pop_back();
    if (v->hasComment(Json::commentBefore) || v->hasComment(Json::commentAfterOnSameLine) ||
        v->hasComment(Json::commentAfter)) {
      return true;
    }
    if (v->isArray() || v->isObject()) {
      for (const Json::Value& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

}  // namespace

// The bytes toStyledString writes for ToJsonValue(), written straight from
// the nodes: the document's frame (data, edges and vertices, members in
// jsoncpp's key order, one array element a line) here, each node's attribute
// by jsoncpp's own writer with the same settings, indented to its depth. A
// tree whose attributes carry comments, or with an id twice, takes the
// document path, where jsoncpp places them.
std::string SyncTree::ToJsonString() const {
  if (!m_root) return ToJsonValue().toStyledString();
  struct Entry {
    std::string key;
    const SyncNode* node;
  };
  std::vector<Entry> nodes;  // pre-order, as the vertices list them
  std::vector<std::pair<std::string, std::vector<int64_t>>> edges;  // folders' child lists
  {
    struct Frame {
      const SyncNode* node;
      SyncNode::Children::const_iterator next;
      // An index rather than a pointer, because edges grows during the walk and may move.
      size_t edge;
    };
    nodes.push_back({IntToString(m_root->GetId()), m_root.get()});
    edges.push_back({nodes.back().key, {m_root->GetId()}});
    std::vector<Frame> stack{{m_root.get(), m_root->GetChildren().begin(), 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.node->GetChildren().end()) {
        stack.pop_back();
        continue;
      }
      const SyncNode* child = (frame.next++)->second.get();
      edges[frame.edge].second.push_back(child->GetId());
      nodes.push_back({IntToString(child->GetId()), child});
      if (child->IsFolder()) {
        edges.push_back({nodes.back().key, {}});
        stack.push_back({child, child->GetChildren().begin(), edges.size() - 1});
      }
    }
  }
  // Only pointers are sorted, because the vertices section still needs nodes in walk order.
  // Neither nodes nor edges grows from here on, so the pointers stay valid.
  std::vector<const Entry*> data;
  data.reserve(nodes.size());
  for (const Entry& entry : nodes) {
    if (entry.node->GetAttribute().isObject() && HasComments(entry.node->GetAttribute())) {
      return ToJsonValue().toStyledString();
    }
    data.push_back(&entry);
  }
  // jsoncpp orders members by their names' bytes.
  std::sort(data.begin(), data.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  std::vector<const std::pair<std::string, std::vector<int64_t>>*> folders;
  folders.reserve(edges.size());
  for (const auto& edge : edges) folders.push_back(&edge);
  // Byte order is not number order: "10" comes before "9", and "-1" before "0".
  std::sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // Sorting has put equal keys side by side, so comparing neighbours finds every repeated id.
  for (size_t i = 1; i < data.size(); ++i) {
    if (data[i - 1]->key == data[i]->key) return ToJsonValue().toStyledString();
  }

  std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  std::ostringstream attributeText;
  std::string out;
  out.reserve(nodes.size() * 160);
  out += "{\n\t\"data\" : \n\t{";
  for (size_t i = 0; i < data.size(); ++i) {
    const SyncNode* node = data[i]->node;
    if (i > 0) out += ',';
    out += "\n\t\t\"";
    out += data[i]->key;
    out += "\" : \n\t\t{";
    const Json::Value& attribute = node->GetAttribute();
    if (attribute.isObject()) {
      out += "\n\t\t\t\"attribute\" : ";
      if (attribute.empty()) {
        out += "{}";
      } else {
        // The stream is reused for each node and has to be emptied, or the previous attribute
        // would be written again.
        attributeText.str(std::string());
        writer->write(attribute, &attributeText);
        out += "\n\t\t\t";
        // The writer starts at depth zero, so three tabs are added after each line break. For
        // {"a":1} the inner line has one tab of its own and ends up with four. Line breaks inside
        // strings are escaped by the writer and so are not affected.
        for (char c : attributeText.str()) {
          out += c;
          if (c == '\n') out += "\t\t\t";
        }
      }
      // The comma is always right here because the folder member follows in every case.
      out += ',';
    }
    out += "\n\t\t\t\"folder\" : ";
    out += node->IsFolder() ? "true" : "false";
    out += ",\n\t\t\t\"id\" : ";
    out += data[i]->key;
    out += ",\n\t\t\t\"parentId\" : ";
    out += IntToString(node->GetParent() ? node->GetParent()->GetId() : -1);
    out += ",\n\t\t\t\"position\" : ";
    out += Json::valueToQuotedString(node->GetPosition().ToBase64String().c_str());
    out += "\n\t\t}";
  }
  out += "\n\t},\n\t\"edges\" : \n\t{";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += ',';
    out += "\n\t\t\"";
    out += folders[i]->first;
    out += "\" : ";
    const std::vector<int64_t>& children = folders[i]->second;
    if (children.empty()) {
      // jsoncpp keeps an empty array on the key's line, while a filled one starts on a line of its
      // own.
      out += "[]";
      continue;
    }
    out += "\n\t\t[";
    for (size_t k = 0; k < children.size(); ++k) {
      if (k > 0) out += ',';
      out += "\n\t\t\t";
      out += IntToString(children[k]);
    }
    out += "\n\t\t]";
  }
  out += "\n\t},\n\t\"vertices\" : \n\t[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += "\n\t\t";
    out += nodes[i].key;
  }
  out += "\n\t]\n}\n";
  return out;
}

// ---- Iterator ----

SyncTree::Iterator::Iterator(const SyncTree* tree, int type) : m_type(type) {
  const SyncNode* root = tree ? tree->GetRoot() : nullptr;
  if (!root) return;
  // Types below kChildFirst work from a queue, the others from a stack of folders in progress. A
  // null or rootless tree leaves both empty, so Get returns null at once.
  if (m_type < kChildFirst) {
    m_queue.push_back(root);
  } else {
    m_stack.push_back({root, root->GetChildren().begin(), root->GetChildren().end()});
    Descend();
  }
}

// Goes down first children until the top node has none left to visit, which makes it the next
// result. For a root with A, holding a1, and then B, the order is a1, A, B, root.
void SyncTree::Iterator::Descend() {
  while (!m_stack.empty()) {
    StackFrame& top = m_stack.back();
    if (!top.node->IsFolder() || top.next == top.end) return;
    // The iterator moves past the child before the child is visited, so taking that child out of
    // the folder later does not invalidate it.
    const SyncNode* child = (top.next++)->second.get();
    m_stack.push_back({child, child->GetChildren().begin(), child->GetChildren().end()});
  }
}

const SyncNode* SyncTree::Iterator::Get() const {
  if (m_type < kChildFirst) return m_queue.empty() ? nullptr : m_queue.front();
  return m_stack.empty() ? nullptr : m_stack.back().node;
}

void SyncTree::Iterator::Next() {
  if (m_type < kChildFirst) {
    if (m_queue.empty()) return;
    const SyncNode* front = m_queue.front();
    m_queue.pop_front();
    if (!front->IsFolder()) return;
    const auto& children = front->GetChildren();
    // Both queue orders go level by level; the other one takes siblings from last to first. A root
    // with A and B gives root, A, B here and root, B, A there.
    if (m_type == kBreadthFirst) {
      for (auto it = children.begin(); it != children.end(); ++it) m_queue.push_back(it->second.get());
    } else {
      for (auto it = children.rbegin(); it != children.rend(); ++it) m_queue.push_back(it->second.get());
    }
    return;
  }
  if (m_stack.empty()) return;
  // Drops the node just returned; Descend then moves on to its next sibling's subtree or, with
  // none left, stops at the parent.
  m_stack.pop_back();
  Descend();
}

}  // namespace quorvex
