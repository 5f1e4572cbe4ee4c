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

  const std::string& CachePath() const;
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
  // Everything the background work touches: it holds this, never the
  // manager, so that the manager dies on the main thread when its owner
  // lets go.
  struct State;

  static void ReadDirectory(const std::shared_ptr<State>& state, uint64_t clearCount);
  static void StartFetch(const std::shared_ptr<State>& state, const std::string& key, const std::string& scheme);
  static void FetchEnded(const std::shared_ptr<State>& state, const std::shared_ptr<Fetch>& fetch, long status,
                         bool failed, std::string body);
  static void Finish(State& state, const std::shared_ptr<Fetch>& fetch);
  static void PostOnMain(const State& state, const char* name, std::string key);

  const std::shared_ptr<State> m_state;
};

}  // namespace talvo
