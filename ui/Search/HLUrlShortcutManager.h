#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Archive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/SerialQueue.h"
#include "platform/foundation/Value.h"

namespace talvo {

// The first web-search result for a typed key: its address and title (both
// absent when the search found nothing) and when it was last handed out.
// A value shared between the cache and callers; written only under the
// manager's lock.
class HLUrlShortcut : public platform::Archivable {
 public:
  static constexpr const char* kKind = "HLUrlShortcut";
  std::optional<std::string> url;
  std::optional<std::string> title;
  platform::Date lastTouchTime;

  std::string ArchiveKind() const override { return kKind; }
  // "url", "title" (when present), "lastTouchTime".
  void Encode(platform::ArchiveWriter& writer) const override;
  static std::shared_ptr<HLUrlShortcut> Decode(const platform::ArchiveReader& reader);
};

// Turns what the user types into the first page a web search finds for it.
// Answers come from the search service's JSON interface (https to the
// deployment's search host, 10 s, 1 MiB at most), are cached per key in
// memory and in caches/"urlShortcuts.archive" (a keyed archive, replaced
// atomically, 0600), and expire 30 days after their last use (at a start).
// Background lookups run one at a time on the "HLUrlShortcutManager" queue,
// newest key first, each at least a second after the previous answer.
// Saves, the start-up read and ClearCache's file deletion run in request
// order on a second queue; a save whose copy predates a clear writes
// nothing. An archive that exists but does not read is renamed "<name>.bad"
// with one log line.
//
// Threads: any; the cache is guarded by the manager's lock. An immediate
// lookup (kQueryNow, UpdateUrlShortcut) blocks its caller and must not run
// on the main thread (checked). Ownership: the shared manager belongs to
// the kit's Environment; queued work holds the manager's inner state, never
// the manager.
class HLUrlShortcutManager : public platform::Object {
 public:
  static constexpr const char* kFileName = "urlShortcuts.archive";
  static constexpr int kQueryNow = 1;
  static constexpr int kCacheOnly = 2;
  static constexpr double kExpirySeconds = 2'592'000;  // 30 days
  static constexpr int32_t kSaveAfterLookups = 101;
  static constexpr uint32_t kAutoSaveMs = 300'000;
  static constexpr long kLookupTimeoutMs = 10'000;
  static constexpr uint64_t kMaxAnswerBytes = 1u << 20;
  // Keys waiting for a background lookup beyond this drop the oldest.
  static constexpr size_t kMaxPendingKeys = 64;

  struct Locations {
    std::string archivePath;  // empty: no file
    // "host" or "host:port" of the search service, and its trust file
    // (empty: the system's anchors).
    std::string searchHost;
    std::string caFile;
  };

  static std::shared_ptr<HLUrlShortcutManager> SharedInstance();
  // Starts the archive's read and the auto-save.
  static std::shared_ptr<HLUrlShortcutManager> Create(Locations locations);
  ~HLUrlShortcutManager() override;

  // The key of a typed text, or nothing ("quorvex:" and "about:" texts).
  static std::optional<std::string> KeyOf(const std::string& text);
  // A cached shortcut (touched), else per options: kQueryNow looks it up at
  // once, kCacheOnly answers none, 0 queues a background lookup.
  std::shared_ptr<HLUrlShortcut> QueryUrlShortcut(const std::string& text, int options = 0);
  // One blocking lookup of a key; stores and answers the result, or none.
  std::shared_ptr<HLUrlShortcut> UpdateUrlShortcut(const std::string& key);
  // The "hl" language code, worked out once.
  std::string LangCode();
  void Save();
  void ClearCache();
  const std::string& ArchiveFilePath() const;

  // For tests: whether neither queue has anything running or due now (a
  // lookup may need the main loop, so tests pump it while they wait).
  bool IdleForTesting();
  size_t CachedCountForTesting();

 protected:
  HLUrlShortcutManager() = default;
  friend struct platform::ObjectAccess;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace talvo
