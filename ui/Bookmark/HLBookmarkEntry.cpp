/*
 * Holds the state and notices common to every entry of the bookmark tree. A setter stores its
 * value and, once the entry sits in a folder, goes through NotifyUpdate to Post, which delivers at
 * once on the main thread and otherwise queues the work there. MarkDirty travels the other way, up
 * the parent links, and posts nothing. The removed and sync flags hold back updates only, so a
 * synced entry still announces being added or removed.
 */
#include "ui/Bookmark/HLBookmarkEntry.h"

#include "platform/foundation/Executor.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Utility/FileSystemUtils.h"

namespace talvo {

namespace {

platform::ui::Picture SharedIcon(const char* file) {
  return platform::ui::Picture::FromPngFile(FileSystemUtils::PathOfFileInBundle(file, "halden"));
}

}  // namespace

void HLBookmarkEntry::SetTitle(const std::string& title) {
  if (title == m_title) return;
  m_title = title;
  if (Parent()) NotifyUpdate();
}

void HLBookmarkEntry::SetIcon(const platform::ui::Picture& icon) {
  m_icon = icon;
  if (Parent()) NotifyUpdate();
}

void HLBookmarkEntry::MarkDirty() {
  m_dirty = true;
  if (auto parent = Parent()) parent->MarkDirty();
}

platform::Dictionary HLBookmarkEntry::DictionaryRepresentation() const {
  platform::Dictionary dict;
  dict.Set("label", m_title);
  dict.Set("readOnly", m_readOnly);
  return dict;
}

void HLBookmarkEntry::Post(const char* name, platform::Dictionary info) {
  auto hub = platform::NotificationHub::Default();
  if (platform::RunLoop::IsMainThread()) {
    hub->Post(name, Self(), std::move(info));
    return;
  }
  // The task keeps the entry alive through self but stores name as a bare pointer, so a name must
  // outlive the queue; the k constants, being string literals, do.
  platform::Executor::Main().Post([hub, name, self = Self(), info = std::move(info)]() mutable {
    hub->Post(name, self, std::move(info));
  });
}

void HLBookmarkEntry::NotifyAdd() { Post(kAdd, {}); }

void HLBookmarkEntry::NotifyRemove(size_t index) {
  // Set before posting, so an observer that changes the entry while handling kRemove causes no
  // kUpdate.
  m_removed = true;
  platform::Dictionary info;
  info.Set("index", static_cast<int64_t>(index));
  Post(kRemove, std::move(info));
}

void HLBookmarkEntry::NotifyUpdate() {
  if (m_removed || m_sync) return;
  Post(kUpdate, {});
}

platform::ui::Picture HLBookmarkEntry::LinkIcon() {
  // A function-local static is initialised once even if two threads arrive together; the four
  // getters below rely on the same rule.
  static const platform::ui::Picture icon = SharedIcon("bookmark-link.png");
  return icon;
}

platform::ui::Picture HLBookmarkEntry::FolderIcon() {
  static const platform::ui::Picture icon = SharedIcon("bookmark-folder.png");
  return icon;
}

platform::ui::Picture HLBookmarkEntry::SyncFolderIcon() {
  static const platform::ui::Picture icon = SharedIcon("icon-start-page-folder-chrome.png");
  return icon;
}

platform::ui::Picture HLBookmarkEntry::SyncFolderIconWhenError() {
  static const platform::ui::Picture icon = SharedIcon("chrome-bookmark-error.png");
  return icon;
}

platform::ui::Picture HLBookmarkEntry::HistoryIcon() {
  static const platform::ui::Picture icon = SharedIcon("bookmark-history.png");
  return icon;
}

std::shared_ptr<HLBookmarkButton> HLBookmarkButton::Create() { return platform::Make<HLBookmarkButton>(); }

}  // namespace talvo
