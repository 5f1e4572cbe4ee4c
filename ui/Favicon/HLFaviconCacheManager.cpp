/*
 * Caches site icons in memory and on disk and fetches those it lacks. A background read of the
 * directory fills the map first; until it ends, FaviconForUrl returns nothing and starts no fetch.
 * After that a miss leaves an empty marker and starts a Fetch, whose answer is decoded on the
 * operation queue, put into the map, announced on the main thread and written to a file. ClearAll
 * raises clearCount, and work begun under an older count drops its result. Where both locks are
 * needed, fileMutex is taken before mutex.
 */
#include "ui/Favicon/HLFaviconCacheManager.h"

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <typeindex>
#include <vector>

#include "base/net/URLFetcher.h"
#include "graphics/GxDecoderIco.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/GlobalQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationHub.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLImageUtils.h"
#include "ui/Utility/HLOperationQueue.h"

namespace talvo {

using platform::ui::Picture;

// Kept apart from the manager so that background work can outlive it. The directory read holds the
// state strongly; fetches and queued answers hold it weakly.
struct HLFaviconCacheManager::State {
  explicit State(std::string directory) : path(std::move(directory)) {}

  const std::string path;
  HLOperationQueue opQueue{"HLFaviconCacheManager", 3};
  // The sender of the notices.
  platform::Weak<HLFaviconCacheManager> owner;

  // Guards favicons, loaded, clearCount, fetches and caFile.
  mutable std::mutex mutex;
  // An empty picture is the marker: a fetch runs, or the site has none.
  std::map<std::string, Picture> favicons;
  bool loaded = false;
  // Recorded when a directory read or a fetch begins and compared when it ends; a difference means
  // that ClearAll ran in between.
  uint64_t clearCount = 0;
  std::set<std::shared_ptr<Fetch>> fetches;
  std::string caFile;

  // Held while a cache file is written or the directory emptied, so that a
  // write checked before ClearAll cannot land after it.
  std::mutex fileMutex;
};

// One running fetch of a site's "/favicon.ico". The fetcher answers on the
// main thread; the state keeps the fetch alive until it ended.
struct HLFaviconCacheManager::Fetch final : quorvex::URLFetcherCallback {
  // Weak, because the state owns the fetch through its fetches set and a strong pointer back would
  // keep both alive for good.
  std::weak_ptr<State> state;
  // Lets the callback get a shared pointer to its own object, which the queued task in FetchEnded
  // then holds.
  std::weak_ptr<Fetch> self;
  std::string key;
  uint64_t clearCount = 0;
  quorvex::SmartPointer<quorvex::URLFetcher> fetcher;

  void OnURLFetchCompleted(quorvex::SmartPointer<quorvex::URLFetcher> answer, const std::string& content) override {
    auto owner = state.lock();
    auto me = self.lock();
    if (!owner || !me) return;
    bool failed = answer->IsError() || answer->IsTimeout();
    FetchEnded(owner, me, answer->GetLastHTTPStatuCode(), failed, content);
  }
};

namespace {

const char kHex[] = "0123456789ABCDEF";

// Takes upper-case digits only, the ones FileNameOfKey writes; a lower-case one gives -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reduces a page URL to its host and port: with the authority "u:p@host:8080" the key is
// "host:8080". The scheme is not part of the key, so the http and https pages of a host share one
// icon.
std::optional<std::string> HLFaviconCacheManager::SiteKey(std::string_view url) {
  size_t start;
  if (url.substr(0, 7) == "http://") {
    start = 7;
  } else if (url.substr(0, 8) == "https://") {
    start = 8;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(start);
  // Cut before the search for '@', so that an '@' in the path or query is not taken for the end of
  // the credentials.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials never reach a file name, a log line or a request.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(authority);
}

// Makes a key usable as a single file name, reversibly: '%' is escaped too, and a leading dot is,
// so "." and ".." cannot arise. ".a/b" becomes "%2Ea%2Fb".
std::string HLFaviconCacheManager::FileNameOfKey(std::string_view key) {
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = key[i];
    if (c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

std::optional<std::string> HLFaviconCacheManager::KeyOfFileName(std::string_view name) {
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      key += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    int high = HexValue(name[i + 1]);
    int low = HexValue(name[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    key += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Encoding the key again must give the same name, so each key has exactly one file. "%41"
  // decodes to "A", which is written without an escape, and is therefore refused.
  if (key.empty() || FileNameOfKey(key) != name) return std::nullopt;
  return key;
}

// Without a caches directory the path is empty; the manager then works in memory alone, as each
// use of the disk tests for that.
std::shared_ptr<HLFaviconCacheManager> HLFaviconCacheManager::DefaultManager() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLFaviconCacheManager), [] {
    std::string caches = DirectoryLocations::CachesDirectory();
    return std::static_pointer_cast<void>(
        platform::Make<HLFaviconCacheManager>(caches.empty() ? std::string() : caches + "/favicon_cache"));
  });
  return std::static_pointer_cast<HLFaviconCacheManager>(made);
}

std::shared_ptr<HLFaviconCacheManager> HLFaviconCacheManager::Create(const std::string& directory) {
  return platform::Make<HLFaviconCacheManager>(directory);
}

HLFaviconCacheManager::HLFaviconCacheManager(std::string directory)
    : m_state(std::make_shared<State>(std::move(directory))) {}

const std::string& HLFaviconCacheManager::CachePath() const { return m_state->path; }

void HLFaviconCacheManager::DidInit() {
  m_state->owner = WeakSelf<HLFaviconCacheManager>();
  // Read here and not in the posted task, so that a ClearAll that runs before the task starts is
  // noticed as well.
  uint64_t clearCount;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    clearCount = m_state->clearCount;
  }
  platform::GlobalQueue::Get(platform::QueuePriority::kBackground).Post([state = m_state, clearCount] {
    ReadDirectory(state, clearCount);
  });
}

void HLFaviconCacheManager::WillDestroy() {
  std::set<std::shared_ptr<Fetch>> running;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Moves the set out so that AsyncCancel is called without the mutex, which Finish takes; the
    // local set keeps each fetch alive through its cancel.
    running.swap(m_state->fetches);
  }
  for (const auto& fetch : running) {
    if (fetch->fetcher) fetch->fetcher->AsyncCancel();
  }
}

void HLFaviconCacheManager::ReadDirectory(const std::shared_ptr<State>& state, uint64_t clearCount) {
  int64_t startedUs = platform::Clock::NowMicros();
  const std::string& path = state->path;
  std::map<std::string, Picture> read;
  std::vector<std::string> arrived;
  if (!path.empty() && platform::MakeDirectories(path)) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
      }
      closedir(dir);
    }
    for (const std::string& name : names) {
      // Names this cache never writes (a write's leftover temporary file,
      // anything else) are left alone.
      std::optional<std::string> key = KeyOfFileName(name);
      if (!key) continue;
      std::string file = path + "/" + name;
      std::optional<std::string> bytes = platform::ReadWholeFile(file, kMaxFileBytes, false);
      if (!bytes || bytes->empty()) {
        // An empty file stands for a site known to have no icon. An unreadable one is treated
        // alike, so FaviconForUrl does not fetch either site.
        read[*key] = Picture();
        continue;
      }
      Picture picture = HLImageUtils::PictureFromBytes(*bytes);
      if (picture) {
        read[*key] = picture;
        arrived.push_back(*key);
      } else {
        // A file that does not decode is removed and gets no entry, so the next request for the
        // site fetches its icon anew.
        std::remove(file.c_str());
      }
    }
  }
  char line[128];
  snprintf(line, sizeof line, "HLFaviconCacheManager load %d favicons in %f seconds",
           static_cast<int>(arrived.size()), (platform::Clock::NowMicros() - startedUs) / 1e6);
  platform::LogWrite(line);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // A ClearAll during the read wins: nothing it removed comes back.
    if (state->clearCount == clearCount) {
      state->favicons = std::move(read);
    } else {
      state->favicons.clear();
      arrived.clear();
    }
    // Set even if the directory could not be made or read; otherwise FaviconForUrl would never
    // start a fetch.
    state->loaded = true;
  }
  // Posted after the lock is released, with the notice of each icon ahead of the one that the
  // cache is loaded.
  for (std::string& key : arrived) PostOnMain(*state, kGetFavicon, std::move(key));
  PostOnMain(*state, kCacheLoaded, {});
}

bool HLFaviconCacheManager::IsCacheLoaded() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->loaded;
}

Picture HLFaviconCacheManager::FaviconForUrl(std::string_view url) {
  std::optional<std::string> key = SiteKey(url);
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->loaded || !key) return {};
    auto it = m_state->favicons.find(*key);
    if (it != m_state->favicons.end()) return it->second;
    // The marker is set under the same lock as the lookup, so two callers asking for one site
    // start a single fetch. Callers get the same empty picture whether a fetch runs or the site
    // has no icon.
    m_state->favicons[*key] = Picture();
  }
  // The key has lost the scheme, so it is taken from the URL again; SiteKey let only http and
  // https through.
  StartFetch(m_state, *key, url.substr(0, 8) == "https://" ? "https" : "http");
  return {};
}

void HLFaviconCacheManager::StartFetch(const std::shared_ptr<State>& state, const std::string& key,
                                       const std::string& scheme) {
  auto fetch = std::make_shared<Fetch>();
  fetch->state = state;
  fetch->self = fetch;
  fetch->key = key;
  fetch->fetcher = quorvex::URLFetcher::Create(scheme + "://" + key + "/favicon.ico");
  fetch->fetcher->SetTimeoutMS(kFetchTimeoutMs);
  fetch->fetcher->SetMaxResponseSize(kMaxIconBytes);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // The count is recorded and the fetch put into the set before AsyncStart, as the set is what
    // keeps the fetch alive once this function returns.
    fetch->clearCount = state->clearCount;
    if (!state->caFile.empty()) fetch->fetcher->SetCACertificateFile(quorvex::FileSystem::PathString(state->caFile));
    state->fetches.insert(fetch);
  }
  // A fetch that cannot start is only taken out of the set; the site's marker stays, so it is not
  // tried again until ClearAll or a new process.
  if (!fetch->fetcher->AsyncStart(fetch.get())) Finish(*state, fetch);
}

void HLFaviconCacheManager::FetchEnded(const std::shared_ptr<State>& state, const std::shared_ptr<Fetch>& fetch,
                                       long status, bool failed, std::string body) {
  // Decoding and file writes run on the queue. The task holds the state weakly because the state
  // owns that queue.
  state->opQueue.Post([weak = std::weak_ptr<State>(state), fetch, status, failed, body = std::move(body)] {
    auto self = weak.lock();
    if (!self) return;
    Picture icon;
    if (!failed && !body.empty()) {
      quorvex::SmartPointer<quorvex::GxBitmap> bitmap = quorvex::GxDecoderIco::Decode(body.data(), body.size());
      if (bitmap) {
        auto image = bitmap->GetCGImage();
        if (image) icon = Picture(platform::RefPtr<platform::Image>(image.get()), 1);
      }
    }
    // Only an answer is a known miss; a network error or a time-out leaves
    // the site without an icon for this process only.
    bool definiteMiss = !icon && !failed && status > 0 && status < 500;
    std::string file = self->path.empty() ? std::string() : self->path + "/" + FileNameOfKey(fetch->key);
    std::lock_guard<std::mutex> fileLock(self->fileMutex);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // The answer belongs to a cache that has been cleared, so it ends without a notice or a
      // file. The fetch is erased directly because Finish would lock the mutex already held here.
      if (fetch->clearCount != self->clearCount) {
        self->fetches.erase(fetch);
        return;
      }
      if (icon) {
        // Only a marker or a missing entry is replaced; an icon that SetFavicon put into the map
        // meanwhile stays there.
        auto it = self->favicons.find(fetch->key);
        if (it == self->favicons.end() || !it->second) self->favicons[fetch->key] = icon;
      }
    }
    if (icon) {
      PostOnMain(*self, kGetFavicon, fetch->key);
      if (!file.empty()) {
        platform::LogWrite("Write favicon into cache: " + self->path + "/" + fetch->key);
        platform::WriteFileAtomically(file, HLImageUtils::PngData(icon));
      }
    } else if (definiteMiss && !file.empty()) {
      // A 404, or a 200 whose body does not decode, is kept as an empty file, which ReadDirectory
      // turns back into a marker. A 503 writes nothing, so a later process asks the site again.
      platform::WriteFileAtomically(file, "");
    }
    Finish(*self, fetch);
  });
}

// Locks the mutex itself, so the caller must not hold it.
void HLFaviconCacheManager::Finish(State& state, const std::shared_ptr<Fetch>& fetch) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fetches.erase(fetch);
}

void HLFaviconCacheManager::SetFavicon(const Picture& icon, std::string_view pageUrl) {
  std::optional<std::string> key = SiteKey(pageUrl);
  if (!key) return;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Replaces whatever the map holds. An empty icon acts as a marker: it stops fetches for the
    // site but writes no file.
    m_state->favicons[*key] = icon;
  }
  if (icon && !m_state->path.empty()) {
    // Encoded before the file lock is taken, so other writers do not wait for it.
    std::string png = HLImageUtils::PngData(icon);
    std::lock_guard<std::mutex> fileLock(m_state->fileMutex);
    platform::LogWrite("Write favicon into cache: " + m_state->path + "/" + *key);
    // An empty file would be read at the next start as a site without an icon, so a failed
    // encoding writes none.
    if (!png.empty()) platform::WriteFileAtomically(m_state->path + "/" + FileNameOfKey(*key), png);
  }
  PostOnMain(*m_state, kGetFavicon, *key);
}

// Running fetches are not cancelled; they find the raised count and drop their answers. The
// markers go as well, so sites without an icon are asked again, and loaded stays as it is.
void HLFaviconCacheManager::ClearAll() {
  std::lock_guard<std::mutex> fileLock(m_state->fileMutex);
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->clearCount;
    m_state->favicons.clear();
  }
  if (m_state->path.empty()) return;
  std::error_code error;
  // With the error code a missing directory gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(m_state->path, error)) {
    std::error_code ignored;
    // remove_all takes a link itself away, never what it points to.
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

void HLFaviconCacheManager::SetCACertificateFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Applies to fetches started from now on; StartFetch reads it once for each.
  m_state->caFile = path;
}

// A fetch counts until its answer is stored or dropped, not just until the download ends.
size_t HLFaviconCacheManager::RunningFetches() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->fetches.size();
}

// The sender is looked up when the notice goes out, so a waiting notice does not keep the manager
// alive. The name is captured as a bare pointer and must stay valid until then. An empty key
// leaves "site" out, as for the notice that the cache is loaded.
void HLFaviconCacheManager::PostOnMain(const State& state, const char* name, std::string key) {
  platform::Executor::Main().Post(
      [hub = platform::NotificationHub::Default(), owner = state.owner, name, key = std::move(key)] {
        platform::Dictionary info;
        if (!key.empty()) info.Set("site", key);
        hub->Post(name, owner.Lock(), std::move(info));
      });
}

}  // namespace talvo
