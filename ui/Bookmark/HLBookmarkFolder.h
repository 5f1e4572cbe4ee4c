#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ui/Bookmark/HLBookmarkEntry.h"

namespace talvo {

// A folder of the bookmark tree: its children in display order. Ad links
// always stand last (in their relative order) after any add or insert.
// Threads and ownership: as HLBookmarkEntry.
class HLBookmarkFolder : public HLBookmarkEntry {
 public:
  static constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

  // Icon FolderIcon, no children.
  static std::shared_ptr<HLBookmarkFolder> Create();
  // A folder and its sub-tree from a property-list dictionary; children are
  // added one by one (so the new tree is dirty and posts its notices).
  static std::shared_ptr<HLBookmarkFolder> FolderWithDictionary(const platform::Dictionary& dict, uint32_t level);
  // The file's dictionary at level 0; a missing file, or one that is no
  // property-list dictionary, gives a folder without title and children.
  static std::shared_ptr<HLBookmarkFolder> FolderWithContentsOfFile(const std::string& path);

  // Entry keys, "child" (children that are not system entries, in order)
  // and "sync".
  platform::Dictionary DictionaryRepresentation() const override;
  // An XML property list, replaced atomically (0600).
  bool WriteToFile(const std::string& path) const;
  // The same, serialized into buffer, which the caller keeps between saves.
  bool WriteToFile(const std::string& path, std::string& buffer) const;

  const std::vector<std::shared_ptr<HLBookmarkEntry>>& Children() const { return m_children; }
  std::shared_ptr<HLBookmarkEntry> EntryAtIndex(size_t index) const;
  size_t IndexOfEntry(const std::shared_ptr<HLBookmarkEntry>& entry) const;
  size_t EntryCount() const { return m_children.size(); }

  // Sets the child's parent and level, appends (or inserts; an index past
  // the end appends), keeps ad links last, marks dirty, then kAdd for the
  // child and kUpdate for the folder. A folder is never added inside itself
  // or its own sub-tree (logged, nothing changes).
  void AddEntry(const std::shared_ptr<HLBookmarkEntry>& entry);
  void InsertEntry(const std::shared_ptr<HLBookmarkEntry>& entry, size_t index);
  // Marks dirty, kUpdate for the folder, kRemove for the child, then takes
  // it out.
  void RemoveEntry(const std::shared_ptr<HLBookmarkEntry>& entry);
  void RemoveEntryAtIndex(size_t index);
  // kRemove for every child, last first; empties; marks dirty; kUpdate.
  void RemoveAllEntries();
  // Moves every ad link to the end, keeping both groups' orders.
  void Validate();
  // 1 plus FolderCount of every child folder, at any depth.
  size_t FolderCount() const;
  // The topmost ancestor; the folder itself without a parent.
  std::shared_ptr<HLBookmarkFolder> RootFolder();

 protected:
  HLBookmarkFolder() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  bool IsSelfOrAncestor(const HLBookmarkEntry* entry) const;
  void RemoveAt(size_t index);

  std::vector<std::shared_ptr<HLBookmarkEntry>> m_children;
};

}  // namespace talvo
