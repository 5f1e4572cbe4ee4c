/*
 * Fills and reads the history and session records: items go to and from an archive, and a session
 * finds a tab by one running index over its windows.
 */
#include "clientlib/ZRRecords.h"

#include <utility>

namespace talvo {

std::shared_ptr<ZRNavigationItem> ZRNavigationItem::ItemWithURL(std::optional<std::string> url,
                                                                 std::optional<std::string> title) {
  auto item = std::make_shared<ZRNavigationItem>();
  item->url = std::move(url);
  item->title = std::move(title);
  return item;
}

void ZRNavigationItem::RegisterDecoder() {
  platform::ArchiveDecoders::Register(kKind, [](const platform::ArchiveReader& reader) {
    return std::static_pointer_cast<platform::Archivable>(Decode(reader));
  });
}

void ZRNavigationItem::Encode(platform::ArchiveWriter& writer) const {
  // A nil value is left out: absent keys read back as nil.
  if (url) writer.Put("url", platform::Value(*url));
  // Only nil is skipped; an empty title is still written.
  if (title) writer.Put("title", platform::Value(*title));
}

std::shared_ptr<ZRNavigationItem> ZRNavigationItem::Decode(const platform::ArchiveReader& reader) {
  return ItemWithURL(reader.GetString("url"), reader.GetString("title"));
}

void TalvoChromeSession::AddWindow(std::shared_ptr<TalvoChromeWindow> window) {
  // A null window is dropped here, which lets TabAt dereference each stored window unchecked.
  if (!window) return;
  m_tabCount += static_cast<unsigned>(window->tabs.size());
  m_windows.push_back(std::move(window));
}

std::shared_ptr<TalvoChromeTab> TalvoChromeSession::TabAt(unsigned index) const {
  size_t i = index;
  for (const auto& window : m_windows) {
    if (i < window->tabs.size()) return window->tabs[i];
    // With windows of 3 and 2 tabs, index 4 passes the first window, becomes 1 and finds the
    // second window's second tab.
    i -= window->tabs.size();
  }
  return nullptr;
}

}  // namespace talvo
