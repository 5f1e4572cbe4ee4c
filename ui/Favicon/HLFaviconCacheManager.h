#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/Object.h"
#include "platform/ui/Picture.h"
#include "ui/Utility/HLOperationQueue.h"

namespace talvo {

// Site icons: one picture, or the knowledge that a site has none, per site
// key in memory, mirrored as one file per site in caches/"favicon_cache"
// (the icon's PNG bytes, or an empty file for a site known to have no icon).
// Icons arrive from pages (SetFavicon) or from one fetch of "/favicon.ico"
// per site and process, started by the first lookup of an unknown site.
//
// Notifications, posted on the main queue by this manager as sender:
// kGetFavicon with info {"site": key} when an icon entered memory (read at
// start, handed over by a page, or fetched); kCacheLoaded once the start-up
// read of the directory ended.
//
// Threads: every operation may be called on any thread; the map is guarded by
// the manager's lock. The directory is read on a background queue; fetches
// answer on the main thread and are decoded and written on the queue
// "HLFaviconCacheManager" (three at a time). Ownership: DefaultManager()
// belongs to the kit's Environment; Create() makes one the caller owns
// (tests). Background work holds the manager weakly; its death cancels the
// fetches still running.
class HLFaviconCacheManager : public platform::Object {
 public:
  static constexpr const char* kGetFavicon = "HLFaviconCacheManagerGetFavicon";
  static constexpr const char* kCacheLoaded = "HLFaviconCacheManagerCacheLoaded";
  static constexpr long kFetchTimeoutMs = 10000;
  static constexpr uint64_t kMaxIconBytes = 256u << 10;
  // Cache files larger than this are not read (an icon a page handed over
  // may be larger than a fetched one).
  static constexpr uint64_t kMaxFileBytes = 4u << 20;

  // The cache of caches/"favicon_cache", made on first use.
  static std::shared_ptr<HLFaviconCacheManager> DefaultManager();
  // A cache over directory (made when missing), reading it at once.
  static std::shared_ptr<HLFaviconCacheManager> Create(const std::string& directory);

  // The site key of an "http://" or "https://" URL (exact, case-sensitive
  // prefix): the authority up to the first "/", "?" or "#", without a
  // "user:password@" part, port kept, case kept; none for other URLs or an
  // empty authority.
  static std::optional<std::string> SiteKey(std::string_view url);
  // The cache file's name of a key: "%", "/", control bytes and a leading
  // "." percent-encoded, so that no key names a path outside the directory.
  static std::string FileNameOfKey(std::string_view key);
  // The inverse; none for a name FileNameOfKey never makes.
  static std::optional<std::string> KeyOfFileName(std::string_view name);

  const std::string& CachePath() const { return m_path; }
  bool IsCacheLoaded() const;
  // The site's icon when known. Before the directory was read: none and
  // nothing else. For an unknown site: marks it and starts one fetch.
  platform::ui::Picture FaviconForUrl(std::string_view url);
  // A page's icon for the page's site: kept in memory, written to the site's
  // file (no picture: the site counts as having none in memory, the file
  // stays), then kGetFavicon.
  void SetFavicon(const platform::ui::Picture& icon, std::string_view pageUrl);
  // Empties the directory and the memory; a fetch still running writes
  // nothing when it ends.
  void ClearAll();

  // The only trust anchor (a DER certificate) of later HTTPS fetches instead
  // of the system's; for tests against a loopback server.
  void SetCACertificateFileForTesting(const std::string& path);
  // Fetches started and not yet ended (decoded and written, or dropped).
  size_t RunningFetches() const;

 protected:
  explicit HLFaviconCacheManager(std::string directory);
  friend struct platform::ObjectAccess;
  void DidInit() override;
  void WillDestroy() override;

 private:
  struct Fetch;

  static void ReadDirectory(const platform::Weak<HLFaviconCacheManager>& weak, const std::string& path,
                            uint64_t clearCount);
  void StartFetch(const std::string& key, const std::string& scheme);
  void FetchEnded(const std::shared_ptr<Fetch>& fetch, long status, bool failed, std::string body);
  void Finish(const std::shared_ptr<Fetch>& fetch);
  void PostOnMain(const char* name, std::string key);

  const std::string m_path;
  HLOperationQueue m_opQueue;

  mutable std::mutex m_mutex;
  // An empty picture is the marker: a fetch runs, or the site has none.
  std::map<std::string, platform::ui::Picture> m_favicons;
  bool m_loaded = false;
  uint64_t m_clearCount = 0;
  std::set<std::shared_ptr<Fetch>> m_fetches;
  std::string m_caFile;

  // Held while a cache file is written or the directory emptied, so that a
  // write checked before ClearAll cannot land after it.
  std::mutex m_fileMutex;
};

}  // namespace talvo
