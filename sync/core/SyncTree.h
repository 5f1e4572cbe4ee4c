#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "sync/core/UniquePosition.h"

namespace quorvex {

// The suffix every position of a sync tree ends in: 28 '9' characters.
extern const std::string kPositionSuffix;

// The graph-form text of a tree holding only its root folder (id 0).
extern const char kEmptySnapshotInGraphFormat[];

// Parent id named by a node object: its "parentId" when it is a 64-bit
// integer, else -1.
int64_t GetParentId(const Json::Value& value);

// Parses JSON text; never throws. False on a parse error or nesting too deep.
bool ParseJson(const std::string& text, Json::Value& out);

// Whether JSON text holds at most limit values (every array element, member
// and the outermost value count), told by one pass over the text without
// parsing it. Each empty array or object counts one more.
bool HasAtMostJsonValues(const std::string& text, uint64_t limit);

class SyncNode;
using SyncNodePtr = SmartPointer<SyncNode>;
using SyncNodeConstPtr = SmartPointer<const SyncNode>;

// One node of a sync tree: id, folder flag, position among its siblings and a
// JSON attribute object. Used on the sync worker only; shared through
// SmartPointer. A node in a tree is owned by the tree's maps; the tree breaks
// the parent/children links when it empties, so nodes never leak in cycles.
class SyncNode : public SmartObjectBase {
 public:
  using Children = std::map<UniquePosition, SyncNodePtr, UniquePositionComparator>;

  SyncNode() = default;
  // Copies every field except the children; refers to the same parent.
  SyncNode(const SyncNode& other);
  SyncNode& operator=(const SyncNode&) = delete;
  ~SyncNode() override = default;

  bool Equals(const SyncNode& other, bool compareParentById) const;

  bool SetJsonValue(SyncNode* parent, const Json::Value& value);
  bool SetValue(SyncNode* parent, const std::string& text);
  void SetId(int64_t id);
  void SetParent(SyncNode* parent);
  // A copy reuses the storage of the position the node held.
  void SetPosition(const UniquePosition& position);
  void SetPosition(UniquePosition&& position);
  void ResetPosition();
  void ClearDirty() { m_dirty = false; }

  // Inserts a child of this folder, giving it a position when it has none
  // (it then goes last) or when its position is taken (it then sorts just
  // before the holder). When no such position fits the length limit, every
  // child gets a new, short position in the same order (each becomes dirty)
  // first. False (nothing changed) when the child cannot be placed.
  bool AddChild(SyncNode* node);
  void RemoveChild(SyncNode* node);
  // Files the children again under the positions they now hold, in their
  // present order, reusing the folder's entries. False, with nothing changed,
  // unless those positions are valid and strictly increase in that order.
  bool RefileChildren();
  void Delete();
  void Undelete();

  size_t GetChildrenSize() const { return m_children.size(); }
  void GetChildrenInVector(std::vector<SyncNodePtr>& out) const;
  void ClearChildren() { m_children.clear(); }
  const Children& GetChildren() const { return m_children; }

  // The node object text: "id", "position", "parentId", "folder", then
  // "attribute" when it is an object; compact, in that order.
  std::string ToJsonString() const;
  Json::Value ToJsonValue() const;

  int64_t GetId() const { return m_id; }
  const UniquePosition& GetPosition() const { return m_position; }
  bool IsFolder() const { return m_folder; }
  bool IsDirty() const { return m_dirty; }
  bool IsDeleted() const { return m_deleted; }
  bool IsUndeleted() const { return m_undeleted; }
  SyncNode* GetParent() const { return m_parent.get(); }
  const Json::Value& GetAttribute() const { return m_attribute; }

 private:
  friend class SyncTree;

  // The position after the last child (holder null) or just before holder;
  // invalid when it cannot be made within the length limit.
  UniquePosition PositionFor(const SyncNode* holder) const;
  // Gives the children new positions spread over the whole range, in order.
  void Respace();

  int64_t m_id = -1;
  UniquePosition m_position;
  bool m_folder = false;
  bool m_dirty = false;
  bool m_deleted = false;
  bool m_undeleted = false;
  SyncNodePtr m_parent;
  Children m_children;
  Json::Value m_attribute;
};

inline SyncNode* ToSyncNodePtr(const SyncNode* node) { return const_cast<SyncNode*>(node); }

// The in-memory model of one synced data set: a rooted tree of SyncNodes with
// the graph-form JSON text. Sync worker only; a plain value owning its nodes.
// Every walk is iterative, so nesting depth from outside input cannot exhaust
// the stack, and nothing here throws.
class SyncTree {
 public:
  enum IteratorType { kBreadthFirst = 0, kBreadthFirstReversed = 1, kChildFirst = 2 };

  class Iterator {
   public:
    Iterator(const SyncTree* tree, int type);
    const SyncNode* Get() const;
    void Next();

   private:
    struct StackFrame {
      const SyncNode* node;
      SyncNode::Children::const_iterator next;
      SyncNode::Children::const_iterator end;
    };
    void Descend();

    int m_type;
    std::deque<const SyncNode*> m_queue;
    std::vector<StackFrame> m_stack;
  };

  SyncTree() = default;
  SyncTree(const SyncTree&) = delete;
  SyncTree& operator=(const SyncTree&) = delete;
  ~SyncTree();

  void Init();
  SyncNode* GetRoot() const { return m_root.get(); }
  const SyncNode* GetNodeById(int64_t id) const;
  SyncNode* GetNodeById(int64_t id);

  bool Add(const SyncNode* node);
  bool Update(const SyncNode* newNode);
  bool Delete(int64_t id);
  bool Clean(int64_t id);
  bool Clone(const SyncTree& other);
  // Reads a graph-form or tree-form text; false for malformed text and for a
  // text holding more JSON values than the process's bound (one log line).
  bool Create(const std::string& text);

  // The bound on JSON values in a text Create reads: a parsed value costs
  // about 100 bytes, so this keeps a snapshot's parse within about 400 MB.
  // An honest snapshot holds about ten values per bookmark (two million at
  // the largest reply the client takes). Any thread; process-wide.
  static constexpr uint64_t kDefaultMaxJsonValues = 4u << 20;
  static void SetMaxJsonValues(uint64_t count);
  size_t CleanDirty();
  // Clears the dirty marks and forgets the deletions not carried over yet:
  // the tree is then the plain state it shows.
  void Settle();
  std::string ToJsonString() const;
  Json::Value ToJsonValue() const;

  const std::map<int64_t, SyncNodePtr>& GetNodes() const { return m_nodes; }
  const std::vector<SyncNodePtr>& GetDeletedNodes() const { return m_deletedNodes; }

 private:
  bool CreateFromGraph(Json::Value& doc);
  bool CreateFromTree(const Json::Value& doc);

  SyncNodePtr m_root;
  std::map<int64_t, SyncNodePtr> m_nodes;
  std::vector<SyncNodePtr> m_deletedNodes;
};

}  // namespace quorvex
