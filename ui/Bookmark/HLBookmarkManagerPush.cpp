// The configuration server's pushed links and ad links in the user's tree.

#include <unistd.h>

#include <cmath>
#include <unordered_set>

#include "base/system/PlatformUtil.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "ui/Bookmark/HLBookmarkManager.h"
#include "ui/Bookmark/HLPushHistory.h"
#include "ui/Utility/HLFetch.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

namespace {

constexpr const char* kPushFileName = "pushBookmark.plist";
constexpr const char* kPushAdFileName = "pushAdBookmark.plist";
constexpr const char* kOwner = "HLBookmarkManager";

struct PushedFields {
  std::string title;
  std::string url;
  std::string icon;
  bool force = false;
};

// TAB-separated fields; a title's character references are decoded, the
// URLs are used as they stand.
PushedFields ReadFields(const std::string& value) {
  PushedFields fields;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('\t', start);
    if (end == std::string::npos) end = value.size();
    std::string_view field(value.data() + start, end - start);
    if (field.substr(0, 6) == "title=") {
      fields.title = HLStringUtils::DecodeHtmlCharacterReferences(field.substr(6));
    } else if (field.substr(0, 4) == "url=") {
      fields.url = std::string(field.substr(4));
    } else if (field.substr(0, 5) == "icon=") {
      fields.icon = std::string(field.substr(5));
    } else if (field.substr(0, 6) == "image=") {
      fields.icon = std::string(field.substr(6));
    } else if (field == "force=1") {
      fields.force = true;
    }
    start = end + 1;
  }
  return fields;
}

void CollectUrls(const std::shared_ptr<HLBookmarkFolder>& folder, std::unordered_set<std::string>& urls) {
  for (const auto& child : folder->Children()) {
    if (auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
      CollectUrls(inner, urls);
    } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
      urls.insert(link->Url());
    }
  }
}

}  // namespace

std::string HLBookmarkManager::CachesPath(const char* name) const {
  return m_locations.caches.empty() ? std::string() : m_locations.caches + "/" + name;
}

// Whether the configuration server has a version newer than the history at
// path; if so, history is that history with the new version set.
bool HLBookmarkManager::NewerPush(const char* versionKey, const std::string& path, HLPushHistory& history) {
  if (!m_locations.corvelData) return false;
  std::vector<std::string> versions = m_locations.corvelData(versionKey);
  if (versions.empty()) return false;
  history = HLPushHistory::Read(path, kOwner);
  if (!history.Accepts(versions.front())) return false;
  history.version = versions.front();
  return true;
}

void HLBookmarkManager::ClearPushBookmarkHistory() {
  PLATFORM_MAIN_ONLY();
  std::string path = CachesPath(kPushFileName);
  if (!path.empty()) unlink(path.c_str());
}

// Lookups go through hash sets of the tree's URLs (taken once, before any
// insertion, as the rule asks) and of the placed URLs, so a push costs time
// linear in the push and the tree.
void HLBookmarkManager::CheckPushBookmark() {
  PLATFORM_MAIN_ONLY();
  std::string path = CachesPath(kPushFileName);
  HLPushHistory history;
  if (!NewerPush("push_bookmark_version", path, history)) return;

  auto root = RootFolder();
  std::unordered_set<std::string> treeUrls;
  CollectUrls(root, treeUrls);
  std::unordered_set<std::string> placed(history.list.begin(), history.list.end());
  std::unordered_set<std::string> pushed;
  std::vector<std::shared_ptr<HLBookmarkLink>> toInsert;
  for (const std::string& value : m_locations.corvelData("push_bookmark")) {
    PushedFields fields = ReadFields(value);
    pushed.insert(fields.url);
    bool insert = false;
    if (placed.insert(fields.url).second) {
      history.list.push_back(fields.url);
      insert = treeUrls.count(fields.url) == 0;
    } else {
      insert = fields.force;
    }
    if (!insert) continue;
    auto link = HLBookmarkLink::Create();
    link->SetTitle(fields.title);
    link->SetUrl(fields.url);
    link->SetFromServer(true);
    toInsert.push_back(link);
  }

  // Withdrawn: links this client placed (their URL is in the placed list)
  // that the push no longer names. Ad links and links that came from-server
  // in an import stay.
  std::vector<std::shared_ptr<HLBookmarkLink>> fromServer;
  FindServerPushedBookmarks(fromServer, root);
  std::unordered_set<std::string> withdrawn;
  for (const auto& link : fromServer) {
    if (std::dynamic_pointer_cast<HLAdBookmarkLink>(link)) continue;
    if (pushed.count(link->Url()) || !placed.count(link->Url())) continue;
    if (auto folder = link->Parent()) folder->RemoveEntry(link);
    withdrawn.insert(link->Url());
  }
  if (!withdrawn.empty()) {
    std::vector<std::string> kept;
    for (std::string& url : history.list) {
      if (!withdrawn.count(url)) kept.push_back(std::move(url));
    }
    history.list = std::move(kept);
  }

  size_t at = 0;
  while (at < root->EntryCount() && std::dynamic_pointer_cast<HLBookmarkButton>(root->EntryAtIndex(at))) ++at;
  for (auto it = toInsert.rbegin(); it != toInsert.rend(); ++it) root->InsertEntry(*it, at);

  // The tree first: a crash before the history applies the same version
  // again, which finds the links in place and adds nothing twice.
  Save();
  if (!path.empty()) history.Write(path);
}

std::pair<int, int> HLBookmarkManager::AdIconPixels() {
  double scale = platform::CurrentDeviceProfile().screenScale;
  double width = quorvex::IsIPad() ? 210 : 100;
  return {static_cast<int>(width * scale), static_cast<int>(100 * scale)};
}

void HLBookmarkManager::CheckPushAdBookmark() {
  PLATFORM_MAIN_ONLY();
  std::string path = CachesPath(kPushAdFileName);
  HLPushHistory history;
  if (!NewerPush("push_ad_bookmark_version", path, history)) return;
  history.list.clear();

  std::vector<PushedFields> ads;
  for (const std::string& value : m_locations.corvelData("push_ad_bookmark")) ads.push_back(ReadFields(value));
  std::pair<int, int> pixels = AdIconPixels();
  std::string caFile = m_locations.caFile;
  auto weak = WeakSelf<HLBookmarkManager>();
  // The worker gets the fields and hands back pictures; the links are made
  // and placed on the main thread.
  m_pushJobs.Post([ads = std::move(ads), pixels, caFile, weak, path, history]() mutable {
    std::vector<platform::ui::Picture> icons(ads.size());
    for (size_t i = 0; i < ads.size(); ++i) {
      if (ads[i].icon.empty()) continue;
      std::string url = ads[i].icon + "?width=" + std::to_string(pixels.first) +
                        "&height=" + std::to_string(pixels.second);
      std::string error;
      icons[i] = HLFetch::GetPicture(url, caFile, &error);
      if (!icons[i]) {
        platform::LogWrite("ERROR: Load AdBookmark icon '" + url + "' error '" + error + "'");
        platform::LogWrite("WARNING! checkPushAdBookmark fetch Ad icon failed. Cancel Ad Bookmark update.");
        return;
      }
    }
    platform::Executor::Main().Post([weak, ads = std::move(ads), icons = std::move(icons), path, history] {
      auto self = weak.Lock();
      if (!self) return;
      auto root = self->RootFolder();
      std::vector<std::shared_ptr<HLBookmarkEntry>> old;
      for (const auto& child : root->Children()) {
        if (std::dynamic_pointer_cast<HLAdBookmarkLink>(child)) old.push_back(child);
      }
      for (const auto& child : old) root->RemoveEntry(child);
      // After the last link or folder; the folder keeps ad links last anyway.
      size_t at = 0;
      for (size_t i = root->EntryCount(); i > 0; --i) {
        auto child = root->EntryAtIndex(i - 1);
        if (std::dynamic_pointer_cast<HLBookmarkLink>(child) || std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
          at = i;
          break;
        }
      }
      for (size_t i = ads.size(); i > 0; --i) {
        auto ad = HLAdBookmarkLink::Create();
        ad->SetTitle(ads[i - 1].title);
        ad->SetAdIconUrl(ads[i - 1].icon);
        ad->SetUrl(ads[i - 1].url);
        ad->SetFromServer(true);
        ad->SetReadOnly(true);
        if (icons[i - 1]) ad->SetAdIcon(icons[i - 1]);
        root->InsertEntry(ad, at);
      }
      self->Save();
      if (!path.empty()) history.Write(path);
    });
  });
}

}  // namespace talvo
