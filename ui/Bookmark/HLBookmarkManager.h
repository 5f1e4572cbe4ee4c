#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartPointer.h"
#include "client/browser/BrowserBookmark.h"
#include "clientlib/ZRBrowserBookmarkBridge.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Bookmark/HLBookmarkLink.h"
#include "ui/Utility/HLBackgroundJobs.h"

namespace talvo {

struct HLPushHistory;

// Owns the user's bookmark tree: read on first use from
// documents/"userBookmarks.plist" (moved there from the caches directory
// first), else from the resource bundle's default tree for the client type;
// written back by Save. Converts to and from the engine's bookmark XML
// (and answers the engine's import and export requests as the bridge's
// delegate), finds links for suggestions and keeps the synced folder.
//
// kRootUpdate (sender the manager) is posted by SetRootFolder of the default
// manager, on the calling thread.
//
// Threads: RootFolder may be called from any thread; the first call loads
// (one loader, other first callers wait for it). Everything else runs on the
// main thread (checked), as the tree's changes do. Ownership: the default
// manager belongs to the kit's Environment; Create makes one the caller owns.
class HLBookmarkManager : public platform::Object, public quorvex::ZRBrowserBookmarkBridgeDelegate {
 public:
  static constexpr const char* kRootUpdate = "HLBookmarkRootUpdate";
  static constexpr const char* kFileName = "userBookmarks.plist";

  // Where the manager's files are; empty directories turn file work off.
  struct Locations {
    std::string documents;
    std::string caches;
    // The directory holding "defaultBookmarks.plist" and
    // "defaultBookmarks-vennor.plist".
    std::string defaults;
    // The configured client type, asked once per load on the loading thread.
    std::function<int()> clientType;
    // The configuration server's values of a key (main thread); none: no
    // pushes.
    std::function<std::vector<std::string>(const std::string& key)> corvelData;
    // Trust file (DER) for https icons of pushes; empty: the system's
    // anchors.
    std::string caFile;
  };

  static std::shared_ptr<HLBookmarkManager> DefaultManager();
  static std::shared_ptr<HLBookmarkManager> Create(Locations locations);
  // The default manager's locations: the app's directories, the "halden"
  // bundle, and the client type the main thread last read from the client
  // configuration (read afresh when asked on the main thread).
  static Locations DefaultLocations();

  // Loaded on the first call.
  std::shared_ptr<HLBookmarkFolder> RootFolder();
  // Stores root, posts kRootUpdate (default manager only), saves, then
  // empties the old root. The current root again changes nothing.
  void SetRootFolder(const std::shared_ptr<HLBookmarkFolder>& root);
  // Writes the root when it is dirty.
  void Save();

  // A new root read from storage.
  virtual std::shared_ptr<HLBookmarkFolder> LoadRootFolder();
  virtual bool SaveRootFolder(const std::shared_ptr<HLBookmarkFolder>& root);
  // Writes root to path through the manager's kept buffer.
  bool WriteRootFolder(const std::shared_ptr<HLBookmarkFolder>& root, const std::string& path);

  // The engine's XML as a new, unattached root; null when the engine's
  // parser rejects the text.
  static std::shared_ptr<HLBookmarkFolder> ImportBookmarks(const std::string& xml);
  // The folder as the engine's XML, the first top-level synced folder left
  // out.
  static std::string ExportBookmarks(const std::shared_ptr<HLBookmarkFolder>& folder);
  static platform::Dictionary DictionaryFromBookmarkFolder(const quorvex::SmartPointer<quorvex::BrowserBookmark>& node);
  static platform::Dictionary DictionaryFromBookmarkLink(const quorvex::SmartPointer<quorvex::BrowserBookmark>& node);
  static quorvex::SmartPointer<quorvex::BrowserBookmark> DictionaryToBookmarkFolder(const platform::Dictionary& dict);
  static quorvex::SmartPointer<quorvex::BrowserBookmark> DictionaryToBookmarkLink(const platform::Dictionary& dict);

  // The root's links and its folders' direct links that match, tree order.
  std::vector<std::shared_ptr<HLBookmarkLink>> Suggest(const std::string& text);
  // Title (lower-cased) contains the lower-cased text, or the URL without
  // scheme, dots and slashes contains the text stripped alike.
  static bool BookmarkLinkContainsString(const HLBookmarkLink& link, const std::string& text);

  // The root's first synced folder, made ("Chrome Bookmarks", first child)
  // when missing. Nothing is saved.
  std::shared_ptr<HLBookmarkFolder> GetSyncBookmarkRootFolder();
  void RemoveSyncBookmarkRootFolder();

  // Depth first in child order: the first link whose URL equals url.
  static std::shared_ptr<HLBookmarkLink> FindBookmark(const std::string& url,
                                                      const std::shared_ptr<HLBookmarkFolder>& folder);
  // Depth first: every link placed by the server.
  static void FindServerPushedBookmarks(std::vector<std::shared_ptr<HLBookmarkLink>>& found,
                                        const std::shared_ptr<HLBookmarkFolder>& folder);

  // The configuration server's pushed links (main thread): applied when the
  // version is newer than caches/"pushBookmark.plist" says; links of URLs
  // placed earlier and missing now are withdrawn; the tree is written, then
  // the history.
  void CheckPushBookmark();
  // The ad links (main thread): icons fetched in the background, then the
  // root's ad links replaced on the main thread; one failed icon cancels
  // the update (tree and caches/"pushAdBookmark.plist" untouched).
  void CheckPushAdBookmark();
  void ClearPushBookmarkHistory();
  // The ad icon request's size in pixels: 210 (tablet) or 100 points wide,
  // 100 high, times the screen scale.
  static std::pair<int, int> AdIconPixels();
  // Whether no ad-bookmark push is being fetched (its links are then placed
  // by a task already posted to the main loop).
  bool PushesIdle() const { return m_pushJobs.Idle(); }

  // The engine's requests (main thread): an import replaces the root and
  // answers false for a text the parser rejects; an export writes the
  // root's XML.
  bool OnBrowserBookmarkImport(const std::string& xml) override;
  bool OnBrowserBookmarkExport(std::string& xml) override;

  const Locations& GetLocations() const { return m_locations; }

 protected:
  explicit HLBookmarkManager(Locations locations) : m_locations(std::move(locations)) {}
  friend struct platform::ObjectAccess;

 private:
  bool IsDefaultManager();
  void MoveCachesFile();
  std::string CachesPath(const char* name) const;
  bool NewerPush(const char* versionKey, const std::string& path, HLPushHistory& history);

  const Locations m_locations;
  // The file's text between saves, its memory reused (under m_saveMutex:
  // a loader thread may save while the main thread does).
  std::mutex m_saveMutex;
  std::string m_saveBuffer;
  std::mutex m_mutex;
  std::condition_variable m_loaded;
  std::shared_ptr<HLBookmarkFolder> m_root;
  bool m_loading = false;
  // Declared last: dies first, waiting for the ad icon fetches.
  HLBackgroundJobs m_pushJobs;
};

}  // namespace talvo
