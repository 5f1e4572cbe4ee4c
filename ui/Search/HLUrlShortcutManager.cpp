/*
 * Finds a web address and title for a text by asking a search service, and remembers the answers
 * in a map and an archive file. A query is answered from the map if it can be; otherwise it looks
 * up at once, gives up, or leaves the key for the lookup queue. A second queue saves after a
 * number of lookups or by a repeating timer. One mutex guards the map, counters and pending keys,
 * another the file; the file mutex is taken first when both are needed. Clearing moves a
 * generation on, so older loads and saves are dropped.
 */
#include "ui/Search/HLUrlShortcutManager.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/net/URLFetcher.h"
#include "client/session/ServiceEndpoints.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLStoreFiles.h"
#include "ui/Utility/HLStringUtils.h"

namespace talvo {

namespace {

constexpr const char* kRootKind = "HLUrlShortcutMap";
constexpr uint64_t kMaxArchiveBytes = 64u << 20;

double Now() { return platform::Clock::ReferenceSeconds(); }

using Map = std::map<std::string, std::shared_ptr<HLUrlShortcut>>;

// The archive's root: key to shortcut.
class ShortcutMap : public platform::Archivable {
 public:
  Map map;
  std::string ArchiveKind() const override { return kRootKind; }
  void Encode(platform::ArchiveWriter& writer) const override {
    platform::Dictionary entries;
    for (const auto& [key, shortcut] : map) entries.Set(key, platform::ArchiveWriter::Encode(*shortcut));
    writer.Put("shortcuts", platform::Value(std::move(entries)));
  }
};

// Fails as a whole only when the root or its "shortcuts" entry does not read; a single bad
// shortcut is skipped and the others are kept.
std::optional<Map> ReadArchive(const std::string& bytes) {
  std::optional<platform::ArchiveReader> root = platform::ArchiveReader::FromBytes(bytes);
  if (!root || root->Kind() != kRootKind) return std::nullopt;
  std::optional<platform::ArchiveReader> entries = root->GetNested("shortcuts");
  if (!entries) return std::nullopt;
  Map map;
  for (const auto& [key, value] : entries->Fields()) {
    const platform::Dictionary* fields = value.DictionaryPtr();
    if (!fields) continue;
    if (auto shortcut = HLUrlShortcut::Decode(platform::ArchiveReader(*fields))) map[key] = shortcut;
  }
  return map;
}

// asString throws on an object or array, so values that are not strings are written out as JSON
// text.
std::string JsonText(const Json::Value& value) { return value.isString() ? value.asString() : value.toStyledString(); }

}  // namespace

void HLUrlShortcut::Encode(platform::ArchiveWriter& writer) const {
  if (url) writer.Put("url", *url);
  if (title) writer.Put("title", *title);
  writer.Put("lastTouchTime", lastTouchTime);
}

// The touch time is required, since expiry is judged by it; url and title may be missing, as after
// an answer without results.
std::shared_ptr<HLUrlShortcut> HLUrlShortcut::Decode(const platform::ArchiveReader& reader) {
  if (reader.Kind() != kKind) return nullptr;
  auto shortcut = std::make_shared<HLUrlShortcut>();
  shortcut->url = reader.GetString("url");
  shortcut->title = reader.GetString("title");
  std::optional<platform::Date> touched = reader.GetDate("lastTouchTime");
  if (!touched) return nullptr;
  shortcut->lastTouchTime = *touched;
  return shortcut;
}

struct HLUrlShortcutManager::State : std::enable_shared_from_this<State> {
  explicit State(Locations l) : locations(std::move(l)), lookups("HLUrlShortcutManager"), saves("HLUrlShortcutSaves") {}

  // The file is read and pruned without the lock; the map is installed only if no clear has come
  // since atGeneration, so a clear during startup is not undone.
  void Load(uint64_t atGeneration) {
    double started = Now();
    Map loaded;
    auto bytes = HLStoreFiles::ReadOrSetAside(locations.archivePath, "HLUrlShortcutManager", kMaxArchiveBytes,
                                              [](const std::string& b) { return ReadArchive(b).has_value(); });
    if (bytes) loaded = *ReadArchive(*bytes);
    char line[96];
    snprintf(line, sizeof line, "INFO: HLUrlShortcutManager load cache used %f seconds", Now() - started);
    platform::LogWrite(line);
    // Expiry counts from the last use, not the lookup, as a cache hit renews lastTouchTime.
    double oldest = Now() - kExpirySeconds;
    for (auto it = loaded.begin(); it != loaded.end();) {
      it = it->second->lastTouchTime.seconds < oldest ? loaded.erase(it) : std::next(it);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (generation == atGeneration) shortcuts = std::move(loaded);
  }

  // On the save queue.
  void Save() {
    ShortcutMap copy;
    uint64_t atGeneration;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Only lookups raise the count, so a new touch time by itself causes no write and goes out
      // with the next save after a lookup.
      if (notSavedCount == 0) return;
      notSavedCount = 0;
      atGeneration = generation;
      // A deep copy: queries change lastTouchTime in the shared objects under the mutex, while the
      // archive is encoded outside it.
      for (const auto& [key, shortcut] : shortcuts) copy.map[key] = std::make_shared<HLUrlShortcut>(*shortcut);
    }
    if (locations.archivePath.empty()) return;
    double started = Now();
    std::optional<std::string> bytes = platform::ArchiveWriter::Archive(copy);
    if (!bytes) return;
    {
      // A clear that came after the copy was taken wins.
      std::lock_guard<std::mutex> lock(mutex);
      if (generation != atGeneration) return;
    }
    std::lock_guard<std::mutex> fileLock(fileMutex);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Checked again because a clear may come during the wait for the file lock. One that comes
      // after this check queues its deletion, which waits for the same lock and so removes what is
      // written here.
      if (generation != atGeneration) return;
    }
    platform::WriteFileAtomically(locations.archivePath, *bytes);
    char line[96];
    snprintf(line, sizeof line, "INFO: HLUrlShortcutManager save cache used %f seconds", Now() - started);
    platform::LogWrite(line);
  }

  void ScheduleAutoSave() {
    // Weak, so the repeating chain of delayed tasks does not keep the state alive and ends once it
    // is gone.
    std::weak_ptr<State> weak = shared_from_this();
    saves.PostDelayed([weak] {
      if (auto state = weak.lock()) {
        state->Save();
        state->ScheduleAutoSave();
      }
    }, kAutoSaveMs);
  }

  // Runs one lookup at most. A step that comes less than a second after the last answer puts
  // itself off for the rest of that second.
  void BackgroundStep() {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex);
      int64_t passed = platform::Clock::WallMicros() - lastQueryMicros;
      if (passed < 1'000'000) {
        std::weak_ptr<State> weak = shared_from_this();
        // Rounded up to whole milliseconds so the step is not due early: 250,500 microseconds
        // passed leave 749,500, which become 750 ms.
        auto delay = static_cast<uint32_t>((1'000'000 - passed + 999) / 1000);
        lookups.PostDelayed([weak] {
          if (auto state = weak.lock()) state->BackgroundStep();
        }, std::max<uint32_t>(delay, 1));
        return;
      }
      if (pending.empty()) return;
      // The newest key goes first, while an overflow drops keys from the other end, the oldest.
      key = pending.back();
      pending.pop_back();
    }
    // Called after the lock is released, because Lookup takes the same mutex, which is not
    // recursive.
    Lookup(key);
  }

  std::string LangCode() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!langCode.empty()) return langCode;
    std::string locale = platform::CurrentDeviceProfile().locale;
    // Cuts at the first '.' or '@', so "en_US.UTF-8" ends as "en-US"; without either, substr keeps
    // the whole name. The result is cached, so a later locale change has no effect on this object.
    locale = locale.substr(0, locale.find_first_of(".@"));
    for (char& c : locale) if (c == '_') c = '-';
    if (locale.empty()) locale = "en";
    if (locale == "zh-Hant") locale = "zh-TW";
    if (locale == "zh-Hans") locale = "zh-CN";
    langCode = locale;
    return langCode;
  }

  // Blocks on the network with no lock held, on the lookup queue or the caller's thread. The map
  // is not consulted first, so an existing entry is replaced.
  std::shared_ptr<HLUrlShortcut> Lookup(const std::string& key) {
    std::string url = "https://" + locations.searchHost + "/ajax/services/search/web?v=1.0&rsz=1&hl=" +
                      HLStringUtils::UrlEncode(LangCode()) + "&q=" + HLStringUtils::UrlEncode(key);
    auto fetcher = quorvex::URLFetcher::Create(url);
    fetcher->SetTimeoutMS(kLookupTimeoutMs);
    fetcher->SetMaxResponseSize(kMaxAnswerBytes);
    if (!locations.caFile.empty()) fetcher->SetCACertificateFile(quorvex::FileSystem::PathString(locations.caFile));
    std::string data = fetcher->Start();
    // No answer, or an HTTP failure: nothing is stored.
    if (fetcher->IsError() || fetcher->GetLastHTTPStatuCode() != 200 || data.empty()) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set once a 200 answer with a body has come, even if it then fails to parse; BackgroundStep
      // spaces its lookups by it.
      lastQueryMicros = platform::Clock::WallMicros();
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(data.data(), data.data() + data.size(), &root, &errors) || !root.isObject()) {
      if (errors.empty()) errors = "not an object";
      platform::LogWrite("WARNING! HLUrlShortcutManager search request '" + url + "' failed (" + errors + ")");
      return nullptr;
    }
    const Json::Value& status = root["responseStatus"];
    if (!status.isNumeric() || status.asDouble() != 200) {
      platform::LogWrite("WARNING! HLUrlShortcutManager search request '" + key + "' failed " +
                         (status.isNumeric() ? std::to_string(status.asInt64()) : std::string("0")) + " (" +
                         JsonText(root["responseDetails"]) + ")");
      return nullptr;
    }
    auto shortcut = std::make_shared<HLUrlShortcut>();
    shortcut->lastTouchTime.seconds = Now();
    const Json::Value& answer = root["responseData"];
    // Without a usable result the shortcut is still stored, with no url or title, so later queries
    // for the key are answered from the map and not sent again.
    const Json::Value& results = answer.isObject() ? answer["results"] : Json::Value::nullSingleton();
    if (results.isArray() && !results.empty() && results[0].isObject()) {
      const Json::Value& first = results[0];
      if (first["unescapedUrl"].isString()) shortcut->url = first["unescapedUrl"].asString();
      if (first["titleNoFormatting"].isString()) shortcut->title = first["titleNoFormatting"].asString();
    }
    platform::LogWrite("INFO: UrlShortcut '" + key + "' => '" + shortcut->url.value_or("") + "' - " +
                       shortcut->title.value_or(""));
    bool save = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      shortcuts[key] = shortcut;
      save = ++notSavedCount >= kSaveAfterLookups;
    }
    if (save) PostSave();
    // Callers get a copy, since the stored object goes on changing under the mutex.
    return std::make_shared<HLUrlShortcut>(*shortcut);
  }

  void PostSave() {
    std::weak_ptr<State> weak = shared_from_this();
    saves.Post([weak] {
      if (auto state = weak.lock()) state->Save();
    });
  }

  const Locations locations;
  std::mutex mutex;
  Map shortcuts;
  int32_t notSavedCount = 0;
  int64_t lastQueryMicros = 0;  // wall clock of the last answer
  std::deque<std::string> pending;
  std::string langCode;
  uint64_t generation = 0;  // moves on at each clear
  std::mutex fileMutex;
  // Declared last, so both queues are destroyed before the map and the mutexes their tasks use.
  platform::SerialQueue lookups;
  platform::SerialQueue saves;
};

std::shared_ptr<HLUrlShortcutManager> HLUrlShortcutManager::SharedInstance() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLUrlShortcutManager), [] {
    Locations locations;
    std::string caches = DirectoryLocations::CachesDirectory();
    if (!caches.empty()) locations.archivePath = caches + "/" + kFileName;
    const auto& endpoints = quorvex::ServiceEndpoints::Get();
    locations.searchHost = endpoints.searchHost;
    locations.caFile = endpoints.reportCaFile.GetString();
    return std::static_pointer_cast<void>(Create(std::move(locations)));
  });
  return std::static_pointer_cast<HLUrlShortcutManager>(made);
}

std::shared_ptr<HLUrlShortcutManager> HLUrlShortcutManager::Create(Locations locations) {
  auto manager = platform::Make<HLUrlShortcutManager>();
  manager->m_state = std::make_shared<State>(std::move(locations));
  std::weak_ptr<State> weak = manager->m_state;
  // Loading is the first task on the save queue, so saves posted by the timer or a lookup run
  // after it. 0 is the generation of a fresh state.
  manager->m_state->saves.Post([weak] {
    if (auto state = weak.lock()) state->Load(0);
  });
  manager->m_state->ScheduleAutoSave();
  return manager;
}

HLUrlShortcutManager::~HLUrlShortcutManager() = default;

std::optional<std::string> HLUrlShortcutManager::KeyOf(const std::string& text) {
  if (text.empty() || text.rfind("quorvex:", 0) == 0 || text.rfind("about:", 0) == 0) return std::nullopt;
  std::string rest = text;
  if (rest.rfind("http://", 0) == 0) {
    rest.erase(0, 7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest.erase(0, 8);
  }
  if (rest.find('.') == std::string::npos) return rest;
  return rest.substr(0, rest.find_first_of("/:?#"));
}

std::shared_ptr<HLUrlShortcut> HLUrlShortcutManager::QueryUrlShortcut(const std::string& text, int options) {
  std::optional<std::string> key = KeyOf(text);
  if (!key) return nullptr;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto found = m_state->shortcuts.find(*key);
    if (found != m_state->shortcuts.end()) {
      found->second->lastTouchTime.seconds = Now();
      return std::make_shared<HLUrlShortcut>(*found->second);
    }
  }
  // kQueryNow wins if both options are set; with a key that is not in the map it blocks and must
  // be off the main thread.
  if (options & kQueryNow) return UpdateUrlShortcut(*key);
  if (options & kCacheOnly) return nullptr;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->pending.push_back(*key);
    if (m_state->pending.size() > kMaxPendingKeys) m_state->pending.pop_front();
  }
  std::weak_ptr<State> weak = m_state;
  m_state->lookups.Post([weak] {
    if (auto state = weak.lock()) state->BackgroundStep();
  });
  return nullptr;
}

std::shared_ptr<HLUrlShortcut> HLUrlShortcutManager::UpdateUrlShortcut(const std::string& key) {
  PLATFORM_NOT_MAIN();
  return m_state->Lookup(key);
}

std::string HLUrlShortcutManager::LangCode() { return m_state->LangCode(); }

// Runs on the caller's thread, so it can overlap a save on the queue; fileMutex keeps their writes
// apart.
void HLUrlShortcutManager::Save() { m_state->Save(); }

void HLUrlShortcutManager::ClearCache() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->shortcuts.clear();
    m_state->notSavedCount = 0;
    ++m_state->generation;
  }
  std::string path = m_state->locations.archivePath;
  auto remove = [state = m_state, path] {
    std::lock_guard<std::mutex> fileLock(state->fileMutex);
    // A file that does not exist (ENOENT) counts as cleared and is not logged.
    if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT) {
      platform::LogWrite("WARNING! HLUrlShortcutManager clear cache '" + path + "' error " + strerror(errno) + ".");
    }
  };
  // After any save already queued or running, in request order.
  m_state->saves.Post(remove);
}

const std::string& HLUrlShortcutManager::ArchiveFilePath() const { return m_state->locations.archivePath; }

bool HLUrlShortcutManager::IdleForTesting() {
  // Lookups are tested first because a finishing lookup may still post a save.
  for (platform::SerialQueue* queue : {&m_state->lookups, &m_state->saves}) {
    if (!queue->TryHoldIdle()) return false;
    queue->ReleaseHold();
  }
  return true;
}

size_t HLUrlShortcutManager::CachedCountForTesting() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->shortcuts.size();
}

}  // namespace talvo
