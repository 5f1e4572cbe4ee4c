/*
 * Keeps the ordered children of a folder and converts whole sub-trees to and from property lists.
 * Loading builds each folder through AddEntry and InsertEntry, so a loaded entry gets its parent,
 * level and position by the same path as one added later. Single removals meet in RemoveAt after
 * their index has been checked. Saving walks the tree through the virtual DictionaryRepresentation
 * and leaves system entries out.
 */
#include "ui/Bookmark/HLBookmarkFolder.h"

#include <algorithm>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ui/Bookmark/HLBookmarkLink.h"

namespace talvo {

// Bookmark files are small; this bounds what a damaged one costs to read.
static constexpr uint64_t kMaxBookmarkFileBytes = 256ull << 20;

std::shared_ptr<HLBookmarkFolder> HLBookmarkFolder::Create() { return platform::Make<HLBookmarkFolder>(); }

void HLBookmarkFolder::DidInit() { m_icon = FolderIcon(); }

// Recursion finishes a child folder before attaching it to its parent. Level 0 for the top gives
// its direct children 1 and their children 2, the same values InsertEntry assigns.
std::shared_ptr<HLBookmarkFolder> HLBookmarkFolder::FolderWithDictionary(const platform::Dictionary& dict,
                                                                         uint32_t level) {
  auto folder = Create();
  if (const std::string* label = dict.Get("label").StringPtr()) folder->SetTitle(*label);
  folder->SetReadOnly(dict.Get("readOnly").AsBool());
  // Must precede the children, because InsertEntry derives their level from m_level.
  folder->SetLevel(level);
  if (dict.Get("sync").AsBool()) {
    folder->SetSync(true);
    folder->SetIcon(SyncFolderIcon());
    folder->SetIsSyncRoot(true);
  }
  if (const platform::Array* children = dict.Get("child").ArrayPtr()) {
    for (const platform::Value& value : *children) {
      const platform::Dictionary* child = value.DictionaryPtr();
      if (!child) continue;
      // The order of these key tests decides the type: a dictionary with both "child" and
      // "productId" becomes a folder. An element that is no dictionary was skipped above.
      if (child->Contains("child")) {
        folder->AddEntry(FolderWithDictionary(*child, level + 1));
      } else if (child->Contains("productId")) {
        folder->AddEntry(HLAppBookmarkLink::LinkWithDictionary(*child));
      } else if (child->Contains("isAdBookmark")) {
        folder->AddEntry(HLAdBookmarkLink::LinkWithDictionary(*child));
      } else {
        folder->AddEntry(HLBookmarkLink::LinkWithDictionary(*child));
      }
    }
  }
  return folder;
}

std::shared_ptr<HLBookmarkFolder> HLBookmarkFolder::FolderWithContentsOfFile(const std::string& path) {
  std::optional<std::string> bytes = platform::ReadWholeFile(path, kMaxBookmarkFileBytes, false);
  std::optional<platform::Value> value = bytes ? platform::PropertyList::Parse(*bytes) : std::nullopt;
  const platform::Dictionary* dict = value ? value->DictionaryPtr() : nullptr;
  if (!dict) return Create();
  return FolderWithDictionary(*dict, 0);
}

platform::Dictionary HLBookmarkFolder::DictionaryRepresentation() const {
  platform::Dictionary dict = HLBookmarkEntry::DictionaryRepresentation();
  platform::Array children;
  for (const auto& child : m_children) {
    if (!child->System()) children.Append(child->DictionaryRepresentation());
  }
  // Written even when empty, since FolderWithDictionary recognises a nested folder by this key;
  // without it an empty folder would load as a link.
  dict.Set("child", std::move(children));
  dict.Set("sync", m_sync);
  return dict;
}

bool HLBookmarkFolder::WriteToFile(const std::string& path) const {
  std::string buffer;
  return WriteToFile(path, buffer);
}

bool HLBookmarkFolder::WriteToFile(const std::string& path, std::string& buffer) const {
  return platform::PropertyList::WriteXmlFileAtomically(path, DictionaryRepresentation(), buffer);
}

std::shared_ptr<HLBookmarkEntry> HLBookmarkFolder::EntryAtIndex(size_t index) const {
  return index < m_children.size() ? m_children[index] : nullptr;
}

// Compares pointers, so two entries with equal contents stay distinct.
size_t HLBookmarkFolder::IndexOfEntry(const std::shared_ptr<HLBookmarkEntry>& entry) const {
  auto it = std::find(m_children.begin(), m_children.end(), entry);
  return it == m_children.end() ? kNotFound : static_cast<size_t>(it - m_children.begin());
}

// Whether entry is this folder or one of its ancestors: adding it here would
// make the tree a cycle.
bool HLBookmarkFolder::IsSelfOrAncestor(const HLBookmarkEntry* entry) const {
  if (entry == this) return true;
  for (auto folder = Parent(); folder; folder = folder->Parent()) {
    if (folder.get() == entry) return true;
  }
  return false;
}

void HLBookmarkFolder::AddEntry(const std::shared_ptr<HLBookmarkEntry>& entry) {
  InsertEntry(entry, m_children.size());
}

// The entry is not taken out of a folder that already holds it, so a move has to remove it first,
// as HLBookmarkFolderViewController::MoveRow does.
void HLBookmarkFolder::InsertEntry(const std::shared_ptr<HLBookmarkEntry>& entry, size_t index) {
  if (!entry) return;
  if (IsSelfOrAncestor(entry.get())) {
    platform::LogWrite("HLBookmarkFolder try to add a folder into itself");
    return;
  }
  entry->m_parent = Self<HLBookmarkFolder>();
  entry->SetLevel(m_level + 1);
  // The clamp turns an index past the end into an append: with 3 children, index 7 inserts at 3.
  m_children.insert(m_children.begin() + static_cast<ptrdiff_t>(std::min(index, m_children.size())), entry);
  // May shift the new entry from the requested index: appending link B to [A, Ad] gives [A, Ad,
  // B], then [A, B, Ad].
  Validate();
  MarkDirty();
  // Posted once the child is in place, so an observer called at once already finds it in the
  // folder.
  entry->NotifyAdd();
  NotifyUpdate();
}

// The caller guarantees index < m_children.size(). Both notices go out while the child is still
// listed, so an observer called at once sees the old count, and it must not change this folder's
// children, or index would name another entry at the erase.
void HLBookmarkFolder::RemoveAt(size_t index) {
  std::shared_ptr<HLBookmarkEntry> child = m_children[index];
  MarkDirty();
  NotifyUpdate();
  child->NotifyRemove(index);
  m_children.erase(m_children.begin() + static_cast<ptrdiff_t>(index));
}

void HLBookmarkFolder::RemoveEntry(const std::shared_ptr<HLBookmarkEntry>& entry) {
  size_t index = IndexOfEntry(entry);
  if (index == kNotFound) {
    platform::LogWrite("HLBookmarkFolder try to remove an non-child entry");
    return;
  }
  RemoveAt(index);
}

void HLBookmarkFolder::RemoveEntryAtIndex(size_t index) {
  if (index >= m_children.size()) {
    platform::LogWrite("HLBookmarkFolder try to remove an invalid index");
    return;
  }
  RemoveAt(index);
}

void HLBookmarkFolder::RemoveAllEntries() {
  // Counting down makes the indexes fit a removal from the end: three children report 2, 1, 0, and
  // none of these is shifted by the ones before it.
  for (size_t i = m_children.size(); i-- > 0;) m_children[i]->NotifyRemove(i);
  m_children.clear();
  MarkDirty();
  NotifyUpdate();
}

void HLBookmarkFolder::Validate() {
  // The stable form matters: a plain partition could shuffle the display order inside either
  // group.
  std::stable_partition(m_children.begin(), m_children.end(), [](const std::shared_ptr<HLBookmarkEntry>& child) {
    return dynamic_cast<const HLAdBookmarkLink*>(child.get()) == nullptr;
  });
}

// Links add nothing: a folder holding two links and one empty folder gives 1 + 1 = 2.
size_t HLBookmarkFolder::FolderCount() const {
  size_t count = 1;
  for (const auto& child : m_children) {
    if (auto folder = dynamic_cast<const HLBookmarkFolder*>(child.get())) count += folder->FolderCount();
  }
  return count;
}

// The climb ends because InsertEntry refuses an entry that would close a cycle.
std::shared_ptr<HLBookmarkFolder> HLBookmarkFolder::RootFolder() {
  auto folder = Self<HLBookmarkFolder>();
  while (auto parent = folder->Parent()) folder = parent;
  return folder;
}

}  // namespace talvo
