#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Archive.h"
#include "platform/foundation/Object.h"

namespace talvo {

// Records crossing between the client library and the app. Plain values
// that check nothing. Threads: one at a time; shared through shared_ptr.

// One entry of a page's back/forward history; kept in the tab archive.
// A nil URL or title stays nil through an archive.
class ZRNavigationItem final : public platform::Archivable {
 public:
  static constexpr const char* kKind = "ZRNavigationItem";

  static std::shared_ptr<ZRNavigationItem> ItemWithURL(std::optional<std::string> url,
                                                       std::optional<std::string> title);
  // Registers the decoder of kKind (once per process; repeated calls are fine).
  static void RegisterDecoder();

  std::optional<std::string> url;
  std::optional<std::string> title;

  std::string ArchiveKind() const override { return kKind; }
  void Encode(platform::ArchiveWriter& writer) const override;
  static std::shared_ptr<ZRNavigationItem> Decode(const platform::ArchiveReader& reader);
};

// One open page as the app describes it when the engine asks.
struct ZodidOdarerePageInfo {
  std::string title;
  std::string url;
  std::string referrer;
  int pageId = 0;
};

// The bookmark XML and an extension action's JSON on their way between the
// application object and the app, with whether the app took them; carried
// in notifications (kit objects, main thread or the poster's thread).
class ZRBrowserBookmark final : public platform::Object {
 public:
  std::string bookmarkXML;
  bool success = false;
};

class ZRBrowserAction final : public platform::Object {
 public:
  std::string actionJSON;
  bool success = false;
};

// A text an observer of a request notification writes its answer into.
class ZRReplySlot final : public platform::Object {
 public:
  std::string text;
};

// A tab of another device's window.
struct TalvoChromeTab {
  std::string title;
  std::string url;
};

struct TalvoChromeWindow {
  std::vector<std::shared_ptr<TalvoChromeTab>> tabs;
  int pageId = 0;
};

// Another device's browsing session: windows of tabs, with one index over
// all tabs laid end to end in window order.
class TalvoChromeSession {
 public:
  // Appends window; TabCount grows by the tabs it holds now (tabs added to it
  // later are reachable through TabAt but not counted).
  void AddWindow(std::shared_ptr<TalvoChromeWindow> window);
  // Null when index is not below the current total of tabs.
  std::shared_ptr<TalvoChromeTab> TabAt(unsigned index) const;
  unsigned TabCount() const { return m_tabCount; }
  const std::vector<std::shared_ptr<TalvoChromeWindow>>& Windows() const { return m_windows; }

  std::string sessionTag;
  std::string clientName;
  int deviceType = 0;

 private:
  std::vector<std::shared_ptr<TalvoChromeWindow>> m_windows;
  unsigned m_tabCount = 0;
};

}  // namespace talvo
