#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Picture.h"

namespace talvo {

class HLBookmarkFolder;

// One entry of the bookmark tree: a folder, a link of some kind, or a
// button. Entries are kit objects; a folder holds its children strongly, a
// child its folder weakly.
//
// Notices on the default hub, the entry as sender: kAdd, kRemove (info
// "index", the entry's index before the removal) and kUpdate. A change on
// the main thread posts at once; a change elsewhere queues the post on the
// main queue, in order, with the entry and index of that moment. kUpdate is
// never posted for a removed entry or one of the synced folder.
//
// Threads: the tree has no lock. One thread at a time uses it: a background
// thread while a tree is first read, the main thread once it is handed over.
class HLBookmarkEntry : public platform::Object {
 public:
  static constexpr const char* kAdd = "HLBookmarkEntryAdd";
  static constexpr const char* kRemove = "HLBookmarkEntryRemove";
  static constexpr const char* kUpdate = "HLBookmarkEntryUpdate";

  std::shared_ptr<HLBookmarkFolder> Parent() const { return m_parent.Lock(); }
  const std::string& Title() const { return m_title; }
  // An equal title changes nothing; otherwise kUpdate when in a folder.
  void SetTitle(const std::string& title);
  virtual platform::ui::Picture Icon() { return m_icon; }
  // Stored without comparison; kUpdate when in a folder.
  void SetIcon(const platform::ui::Picture& icon);
  bool ReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool on) { m_readOnly = on; }
  // Supplied by the app at run time; never written to a property list.
  bool System() const { return m_system; }
  void SetSystem(bool on) { m_system = on; }
  uint32_t Level() const { return m_level; }
  void SetLevel(uint32_t level) { m_level = level; }
  bool IsDirty() const { return m_dirty; }
  // Sets the flag here and on every ancestor.
  void MarkDirty();
  const std::string& ParentId() const { return m_parentId; }
  void SetParentId(const std::string& id) { m_parentId = id; }
  bool Sync() const { return m_sync; }
  void SetSync(bool on) { m_sync = on; }
  bool IsSyncRoot() const { return m_isSyncRoot; }
  void SetIsSyncRoot(bool on) { m_isSyncRoot = on; }
  bool Removed() const { return m_removed; }

  // "label" (when set) and "readOnly".
  virtual platform::Dictionary DictionaryRepresentation() const;

  void NotifyAdd();
  // Marks the entry removed for good (later updates post nothing).
  void NotifyRemove(size_t index);
  void NotifyUpdate();

  // Shared icons of the "halden" resource bundle, read once.
  static platform::ui::Picture LinkIcon();
  static platform::ui::Picture FolderIcon();
  static platform::ui::Picture SyncFolderIcon();
  static platform::ui::Picture SyncFolderIconWhenError();
  static platform::ui::Picture HistoryIcon();
  // Whether two pictures are the same image (not merely equal pixels).
  static bool SameImage(const platform::ui::Picture& a, const platform::ui::Picture& b) {
    return a.Image().get() == b.Image().get();
  }

 protected:
  HLBookmarkEntry() = default;
  friend struct platform::ObjectAccess;
  friend class HLBookmarkFolder;
  void Post(const char* name, platform::Dictionary info);

  platform::Weak<HLBookmarkFolder> m_parent;
  std::string m_title;
  platform::ui::Picture m_icon;
  bool m_readOnly = false;
  bool m_system = false;
  uint32_t m_level = 0;
  bool m_dirty = false;
  std::string m_parentId;
  bool m_sync = false;
  bool m_isSyncRoot = false;
  bool m_removed = false;
};

// An entry that performs an action instead of opening a URL (leading
// entries of the start page's folder). The target is weak.
class HLBookmarkButton : public HLBookmarkEntry {
 public:
  using Action = std::function<void(const std::shared_ptr<platform::Object>& target)>;
  static std::shared_ptr<HLBookmarkButton> Create();

  std::shared_ptr<platform::Object> Target() const { return m_target.Lock(); }
  void SetTarget(const std::shared_ptr<platform::Object>& target) { m_target = target; }
  const Action& GetAction() const { return m_action; }
  void SetAction(Action action) { m_action = std::move(action); }

 protected:
  HLBookmarkButton() = default;
  friend struct platform::ObjectAccess;

 private:
  platform::Weak<platform::Object> m_target;
  Action m_action;
};

}  // namespace talvo
