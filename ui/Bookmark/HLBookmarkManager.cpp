/*
 * Keeps one bookmark tree in memory, loads it on demand and writes it back when it has changed.
 * The load tries the user's own file and falls back to a bundled default. Import and export pass
 * through plain dictionaries, the form between the engine's nodes and the folder objects, so the
 * key names used on both sides must agree. m_mutex covers the root pointer and the loading flag,
 * not the tree's contents, and is released before files are read or written and before observers
 * are told. Searches walk the tree directly and compare lower-cased text.
 */
#include "ui/Bookmark/HLBookmarkManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <typeindex>
#include <unicode/unistr.h>

#include "clientlib/TalvoClient.h"
#include "clientlib/TalvoClientConfig.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLServiceHosts.h"

namespace talvo {

using quorvex::BrowserBookmark;
using quorvex::SmartPointer;

namespace {

constexpr int kVennorClientType = 106;
// 256 * 2^20 = 268435456 bytes, the limit passed to ReadWholeFile for both the caches and the
// documents copy.
constexpr uint64_t kMaxBookmarkFileBytes = 256ull << 20;

// The client type the main thread read last, for loads on other threads.
std::atomic<int> g_lastClientType{0};

// lstat does not follow symbolic links, so a dangling link counts as existing. An empty path
// counts as missing, which LoadRootFolder relies on when no documents directory is set.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

std::string Lower(std::string_view text) {
  bool ascii = true;
  // The unsigned type matters: where char is signed, a UTF-8 byte of 0x80 or more would be
  // negative and pass as ASCII.
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (unsigned char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }
  // Text beyond ASCII needs ICU, since lower-casing there can change the byte length. toUTF8String
  // appends, which is right here because out is still empty.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Into out: the text lower-cased, a leading "http://" or "https://" (any
// case) dropped, every dot and slash removed. out's memory is reused.
void StripUrlInto(std::string_view text, std::string& out) {
  out.clear();
  for (unsigned char c : text) {
    if (c >= 0x80) {
      // Replaces the part folded so far with the whole text folded again, so the loop can stop
      // here.
      out = Lower(text);
      break;
    }
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  size_t skip = 0;
  if (out.compare(0, 7, "http://") == 0) {
    skip = 7;
  } else if (out.compare(0, 8, "https://") == 0) {
    skip = 8;
  }
  size_t kept = 0;
  for (size_t i = skip; i < out.size(); ++i) {
    if (out[i] != '.' && out[i] != '/') out[kept++] = out[i];
  }
  out.resize(kept);
}

std::string StrippedUrl(std::string_view text) {
  std::string out;
  StripUrlInto(text, out);
  return out;
}

// Whether text, lower-cased, contains the lower-cased needle; ASCII text is
// compared in place.
bool ContainsFolded(std::string_view text, const std::string& needle) {
  // std::search finds an empty needle at the start of any text, so without this check an empty
  // query would match every non-empty title.
  if (needle.empty()) return false;
  for (unsigned char c : text) {
    if (c >= 0x80) return Lower(text).find(needle) != std::string::npos;
  }
  // Folds the text's side only; the needle must already be lower-cased by the caller or its
  // capitals never match.
  auto fold = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b; };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), fold) != text.end();
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

// The reference points into dict or to the shared empty string, so it must not outlive dict or a
// change to that entry.
const std::string& StringOf(const platform::Dictionary& dict, std::string_view key) {
  static const std::string kEmpty;
  const std::string* text = dict.Get(key).StringPtr();
  return text ? *text : kEmpty;
}

}  // namespace

HLBookmarkManager::Locations HLBookmarkManager::DefaultLocations() {
  Locations locations;
  locations.documents = DirectoryLocations::DocumentDirectory();
  locations.caches = DirectoryLocations::CachesDirectory();
  locations.defaults = platform::Bundle::Named("halden").Root();
  // Off the main thread this returns the cached value, which is 0 until a main-thread call has
  // found a configuration. A main-thread call without a configuration leaves the earlier value in
  // place.
  locations.clientType = [] {
    if (platform::RunLoop::IsMainThread()) {
      if (auto config = TalvoClientConfig::IfExists()) g_lastClientType = config->ClientType();
    }
    return g_lastClientType.load();
  };
  // The client is looked up on every call, so one that appears later is picked up. Without a
  // client the list is empty, and NewerPush then reports nothing new.
  locations.corvelData = [](const std::string& key) {
    auto client = TalvoClient::SharedInstance();
    return client ? client->QueryCorvelDataWithKey(key) : std::vector<std::string>();
  };
  locations.caFile = HLServiceHosts::Get().caFile;
  return locations;
}

std::shared_ptr<HLBookmarkManager> HLBookmarkManager::DefaultManager() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLBookmarkManager), [] {
    return std::static_pointer_cast<void>(platform::Make<HLBookmarkManager>(DefaultLocations()));
  });
  auto manager = std::static_pointer_cast<HLBookmarkManager>(made);
  // Keeps the client type fresh for a first load on another thread.
  if (platform::RunLoop::IsMainThread() && manager->m_locations.clientType) manager->m_locations.clientType();
  return manager;
}

std::shared_ptr<HLBookmarkManager> HLBookmarkManager::Create(Locations locations) {
  return platform::Make<HLBookmarkManager>(std::move(locations));
}

bool HLBookmarkManager::IsDefaultManager() {
  // The Environment holds the manager as a void pointer made from an HLBookmarkManager pointer.
  // The comparison must convert from the same type, because with two base classes a base's address
  // can differ from the object's.
  return platform::Environment::Current().Find(typeid(HLBookmarkManager)).get() == static_cast<void*>(this);
}

std::shared_ptr<HLBookmarkFolder> HLBookmarkManager::RootFolder() {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_root) return m_root;
    // LoadRootFolder and its overrides must not call RootFolder on the loading thread: it would
    // find m_loading set and wait for itself forever.
    if (m_loading) {
      m_loaded.wait(lock, [this] { return !m_loading; });
      return m_root;
    }
    m_loading = true;
  }
  std::shared_ptr<HLBookmarkFolder> root = LoadRootFolder();
  // Callers use the result without a null check, so a load that yields nothing becomes an empty
  // folder.
  if (!root) root = HLBookmarkFolder::Create();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_root = root;
    m_loading = false;
  }
  m_loaded.notify_all();
  return root;
}

// The documents file is the one that counts: the old caches copy is moved
// there when none exists yet, and deleted only once the documents file is in
// place, so a failed copy loses nothing.
void HLBookmarkManager::MoveCachesFile() {
  if (m_locations.caches.empty() || m_locations.documents.empty()) return;
  std::string cachesFile = m_locations.caches + "/" + kFileName;
  std::string documentsFile = m_locations.documents + "/" + kFileName;
  if (!Exists(cachesFile)) return;
  if (!Exists(documentsFile)) {
    std::optional<std::string> bytes = platform::ReadWholeFile(cachesFile, kMaxBookmarkFileBytes, false);
    if (!bytes || !platform::WriteNewFile(documentsFile, *bytes)) return;
  }
  // Also reached when the documents file already existed; the caches copy is then deleted without
  // being read.
  unlink(cachesFile.c_str());
}

std::shared_ptr<HLBookmarkFolder> HLBookmarkManager::LoadRootFolder() {
  // Without a clientType function the value is 0, which selects "defaultBookmarks.plist".
  int clientType = m_locations.clientType ? m_locations.clientType() : 0;
  std::string defaultFile = m_locations.defaults + "/" +
                            (clientType == kVennorClientType ? "defaultBookmarks-vennor.plist" : "defaultBookmarks.plist");
  // Must come before the check for the documents file, so that a file moved just now is read by
  // this same load.
  MoveCachesFile();
  std::string documentsFile = m_locations.documents.empty() ? std::string() : m_locations.documents + "/" + kFileName;
  if (Exists(documentsFile)) {
    std::optional<std::string> bytes = platform::ReadWholeFile(documentsFile, kMaxBookmarkFileBytes, false);
    std::optional<platform::Value> value = bytes ? platform::PropertyList::Parse(*bytes) : std::nullopt;
    // A file that parses to something other than a dictionary is handled like an unreadable one:
    // it is renamed and the default tree is loaded.
    if (const platform::Dictionary* dict = value ? value->DictionaryPtr() : nullptr) {
      return HLBookmarkFolder::FolderWithDictionary(*dict, 0);
    }
    // Kept aside rather than overwritten by the next save.
    std::string aside = documentsFile + ".bad";
    // rename replaces an earlier ".bad" file, so just the latest unreadable copy is kept. If it
    // fails, the default tree is still loaded.
    if (rename(documentsFile.c_str(), aside.c_str()) == 0) {
      platform::LogWrite("HLBookmarkManager cannot read " + documentsFile + "; kept as " + aside);
    } else {
      platform::LogWrite("HLBookmarkManager cannot read " + documentsFile);
    }
  }
  return HLBookmarkFolder::FolderWithContentsOfFile(defaultFile);
}

bool HLBookmarkManager::SaveRootFolder(const std::shared_ptr<HLBookmarkFolder>& root) {
  if (m_locations.documents.empty()) return false;
  return WriteRootFolder(root, m_locations.documents + "/" + kFileName);
}

bool HLBookmarkManager::WriteRootFolder(const std::shared_ptr<HLBookmarkFolder>& root, const std::string& path) {
  // A lock of its own, so that a slow write does not hold up RootFolder, which needs m_mutex.
  std::lock_guard<std::mutex> lock(m_saveMutex);
  return root->WriteToFile(path, m_saveBuffer);
}

void HLBookmarkManager::Save() {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<HLBookmarkFolder> root;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    root = m_root;
  }
  // A root that has not been loaded yet is null here; saving does not trigger a load.
  if (root && root->IsDirty()) SaveRootFolder(root);
}

void HLBookmarkManager::SetRootFolder(const std::shared_ptr<HLBookmarkFolder>& root) {
  PLATFORM_MAIN_ONLY();
  std::shared_ptr<HLBookmarkFolder> old;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without this return, setting the current root again would make old and root the same folder,
    // and the last step would empty the live tree.
    if (root == m_root) return;
    old = m_root;
    m_root = root;
  }
  // Posted after m_mutex is released, because an observer calling RootFolder on this thread would
  // otherwise lock the same mutex twice. The old root still has its entries at this point.
  if (IsDefaultManager()) platform::NotificationHub::Default()->Post(kRootUpdate, Self());
  Save();
  if (old) old->RemoveAllEntries();
}

platform::Dictionary HLBookmarkManager::DictionaryFromBookmarkLink(const SmartPointer<BrowserBookmark>& node) {
  platform::Dictionary dict;
  dict.Set("label", node->GetTitle());
  dict.Set("url", node->GetUrl());
  dict.Set("readOnly", false);
  dict.Set("fromServer", node->IsFromServer());
  return dict;
}

platform::Dictionary HLBookmarkManager::DictionaryFromBookmarkFolder(const SmartPointer<BrowserBookmark>& node) {
  platform::Dictionary dict;
  dict.Set("label", node->GetTitle());
  dict.Set("readOnly", false);
  platform::Array children;
  for (unsigned long i = 0; i < node->GetEntryCount(); ++i) {
    SmartPointer<BrowserBookmark> child = node->GetEntryAtIndex(i);
    // Null children are skipped, and nodes that are neither folder nor entry are dropped from the
    // result.
    if (!child) continue;
    if (child->GetType() == BrowserBookmark::kFolder) {
      children.Append(DictionaryFromBookmarkFolder(child));
    } else if (child->GetType() == BrowserBookmark::kEntry) {
      children.Append(DictionaryFromBookmarkLink(child));
    }
  }
  // Set even when there are no children: DictionaryToBookmarkFolder tells a folder from a link by
  // this key, so an empty folder without it would come back as a link.
  dict.Set("child", std::move(children));
  return dict;
}

SmartPointer<BrowserBookmark> HLBookmarkManager::DictionaryToBookmarkLink(const platform::Dictionary& dict) {
  return BrowserBookmark::CreateEntry(StringOf(dict, "label"), StringOf(dict, "url"), 0,
                                      dict.Get("fromServer").AsBool());
}

SmartPointer<BrowserBookmark> HLBookmarkManager::DictionaryToBookmarkFolder(const platform::Dictionary& dict) {
  SmartPointer<BrowserBookmark> folder = BrowserBookmark::CreateFolder(StringOf(dict, "label"));
  if (const platform::Array* children = dict.Get("child").ArrayPtr()) {
    for (const platform::Value& value : *children) {
      const platform::Dictionary* child = value.DictionaryPtr();
      if (!child) continue;
      folder->AddEntry(child->Contains("child") ? DictionaryToBookmarkFolder(*child) : DictionaryToBookmarkLink(*child));
    }
  }
  return folder;
}

std::shared_ptr<HLBookmarkFolder> HLBookmarkManager::ImportBookmarks(const std::string& xml) {
  SmartPointer<BrowserBookmark> tree = BrowserBookmark::CreateFromXML(xml);
  if (!tree) return nullptr;
  // The top node is converted as a folder without checking its type.
  return HLBookmarkFolder::FolderWithDictionary(DictionaryFromBookmarkFolder(tree), 0);
}

std::string HLBookmarkManager::ExportBookmarks(const std::shared_ptr<HLBookmarkFolder>& folder) {
  // The filtering below edits this dictionary, so the folder itself keeps its synced child.
  platform::Dictionary dict = folder->DictionaryRepresentation();
  if (const platform::Array* children = dict.Get("child").ArrayPtr()) {
    platform::Array kept;
    bool dropped = false;
    for (const platform::Value& child : *children) {
      const platform::Dictionary* childDict = child.DictionaryPtr();
      // Drops one child at most: of A, synced B, synced C, the export keeps A and C.
      if (!dropped && childDict && childDict->Get("sync").AsBool()) {
        dropped = true;
        continue;
      }
      kept.Append(child);
    }
    // Done after the loop because children points into dict, and replacing "child" ends the array
    // being read.
    dict.Set("child", std::move(kept));
  }
  return DictionaryToBookmarkFolder(dict)->SaveToXML();
}

bool HLBookmarkManager::BookmarkLinkContainsString(const HLBookmarkLink& link, const std::string& text) {
  if (Contains(Lower(link.Title()), Lower(text))) return true;
  return Contains(StrippedUrl(link.Url()), StrippedUrl(text));
}

std::vector<std::shared_ptr<HLBookmarkLink>> HLBookmarkManager::Suggest(const std::string& text) {
  PLATFORM_MAIN_ONLY();
  std::vector<std::shared_ptr<HLBookmarkLink>> found;
  if (text.empty()) return found;
  // The query is prepared once rather than per link.
  const std::string title = Lower(text);
  const std::string url = StrippedUrl(text);
  // Shared by all calls of matches, so its memory is reused from link to link.
  std::string stripped;
  auto matches = [&](const HLBookmarkLink& link) {
    if (ContainsFolded(link.Title(), title)) return true;
    StripUrlInto(link.Url(), stripped);
    return Contains(stripped, url);
  };
  for (const auto& child : RootFolder()->Children()) {
    if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
      if (matches(*link)) found.push_back(link);
    } else if (auto folder = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
      // Stops at this level: links in folders inside this folder are not searched.
      for (const auto& inner : folder->Children()) {
        auto innerLink = std::dynamic_pointer_cast<HLBookmarkLink>(inner);
        if (innerLink && matches(*innerLink)) found.push_back(innerLink);
      }
    }
  }
  return found;
}

std::shared_ptr<HLBookmarkFolder> HLBookmarkManager::GetSyncBookmarkRootFolder() {
  PLATFORM_MAIN_ONLY();
  auto root = RootFolder();
  for (const auto& child : root->Children()) {
    auto folder = std::dynamic_pointer_cast<HLBookmarkFolder>(child);
    if (folder && folder->Sync()) return folder;
  }
  auto folder = HLBookmarkFolder::Create();
  folder->SetTitle("Chrome Bookmarks");
  // This flag is what the loop above looks for, so the next call finds this folder instead of
  // making a second one.
  folder->SetSync(true);
  folder->SetIsSyncRoot(true);
  folder->SetReadOnly(false);
  folder->SetIcon(HLBookmarkEntry::SyncFolderIcon());
  root->InsertEntry(folder, 0);
  return folder;
}

void HLBookmarkManager::RemoveSyncBookmarkRootFolder() {
  PLATFORM_MAIN_ONLY();
  auto root = RootFolder();
  for (const auto& child : root->Children()) {
    auto folder = std::dynamic_pointer_cast<HLBookmarkFolder>(child);
    if (folder && folder->Sync()) {
      root->RemoveEntry(folder);
      // Leaves at once, so the loop does not continue over children that RemoveEntry has changed.
      // A second synced folder would stay, and the removal is not saved here.
      return;
    }
  }
}

std::shared_ptr<HLBookmarkLink> HLBookmarkManager::FindBookmark(const std::string& url,
                                                                const std::shared_ptr<HLBookmarkFolder>& folder) {
  for (const auto& child : folder->Children()) {
    if (auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
      if (auto found = FindBookmark(url, inner)) return found;
    } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
      if (link->Url() == url) return link;
    }
  }
  return nullptr;
}

void HLBookmarkManager::FindServerPushedBookmarks(std::vector<std::shared_ptr<HLBookmarkLink>>& found,
                                                  const std::shared_ptr<HLBookmarkFolder>& folder) {
  for (const auto& child : folder->Children()) {
    if (auto inner = std::dynamic_pointer_cast<HLBookmarkFolder>(child)) {
      FindServerPushedBookmarks(found, inner);
    } else if (auto link = std::dynamic_pointer_cast<HLBookmarkLink>(child)) {
      // Appends without clearing found, which the recursion depends on. Ad links are included, as
      // they carry the same flag; CheckPushBookmark filters them out. Collecting first also lets
      // it remove links without disturbing this walk.
      if (link->FromServer()) found.push_back(link);
    }
  }
}

bool HLBookmarkManager::OnBrowserBookmarkImport(const std::string& xml) {
  PLATFORM_MAIN_ONLY();
  auto root = ImportBookmarks(xml);
  // The new tree is built in full before the root is touched, so a rejected text leaves the
  // current bookmarks as they were.
  if (!root) return false;
  SetRootFolder(root);
  return true;
}

bool HLBookmarkManager::OnBrowserBookmarkExport(std::string& xml) {
  PLATFORM_MAIN_ONLY();
  xml = ExportBookmarks(RootFolder());
  return true;
}

}  // namespace talvo
