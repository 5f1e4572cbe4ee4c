#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Calendar.h"
#include "platform/foundation/Value.h"
#include "ui/History/HLBrowsingHistoryItem.h"

namespace talvo {

// Every recorded visit: day files under documents/"history" (one
// "YYYY-MM-DD.log" per local day, one "HH:MM:SS\tURL\tTITLE\n" line per
// visit, only ever appended) and an in-memory index of the days, ascending.
// At creation the visits of the last 90 days move out of the old store
// (caches/"HLData.sqlite") into day files and the store goes.
//
// Line rules: TAB, CR and LF in a URL are written as %09, %0D and %0A, line
// feeds leave the title, and a URL or title of 1,024 bytes or more is cut to
// at most 1,023 bytes on a UTF-8 character boundary. A line that does not
// parse is skipped; a last line without its line feed (an append cut short)
// is ignored, and the next append ends it first. Times read back as local
// components. The directory is 0700, day files 0600, opened without
// following links.
//
// Threads: any thread after Create (which migrates on the calling thread;
// Load too). The index is read and changed under one lock and every query
// returns a copy. File work (appends, range deletions) runs on the storage's
// own serial queue in request order under the file lock, which the
// migration takes too. Ownership: the history manager holds it; at its end
// queued file work is finished first.
class HLBrowsingHistoryStorage {
 public:
  struct Locations {
    // The "history" directory and the old store's file (empty: none).
    std::string historyDirectory;
    std::string oldStorePath;
  };
  static constexpr double kMigrationSeconds = 7'776'000;  // 90 days

  // Test hook: runs between the migration's appends and the old store's
  // removal.
  using MigrationHook = std::function<void()>;

  // An empty index, then the migration.
  static std::unique_ptr<HLBrowsingHistoryStorage> Create(Locations locations, MigrationHook hook = {});
  ~HLBrowsingHistoryStorage();
  HLBrowsingHistoryStorage(const HLBrowsingHistoryStorage&) = delete;
  HLBrowsingHistoryStorage& operator=(const HLBrowsingHistoryStorage&) = delete;

  // Rebuilds the index from the day files.
  void Load();
  // Records of the days whose start is >= from (and < to), oldest day first.
  std::vector<HLBrowsingHistoryDataItem> ItemsFromDate(platform::Date from) const;
  std::vector<HLBrowsingHistoryDataItem> ItemsFromDate(platform::Date from, platform::Date to) const;
  std::vector<platform::Date> DatesInStorage() const;
  // Into the index at once; the line is appended on the file queue.
  void AddItem(const HLBrowsingHistoryDataItem& item);
  // Days from <= start < to leave the index; their files (and, for the
  // whole range, the old store) are deleted on the file queue.
  void RemoveItemsFromDate(platform::Date from, platform::Date to);
  // Waits until the file work requested so far has run.
  void DrainFileQueue();

  // The line written for a visit (without the day), and the day file's name.
  static std::string LineOf(const HLBrowsingHistoryDataItem& item, const platform::DateComponents& local);
  static std::string DayFileName(int year, int month, int day);
  // Year, month and day of a day file's name; false when it names none.
  static bool ParseDayFileName(const std::string& name, int& year, int& month, int& day);

 private:
  // A visit as places in its day's text: the index keeps no string per
  // visit, so loading makes two allocations per day file, not two per line.
  struct Record {
    double time;
    size_t url;
    size_t urlLength;
    size_t title;
    size_t titleLength;
  };
  // Bytes that grow without being cleared first, so a day file is read
  // straight into them.
  class Text {
   public:
    // Keeps the first min(size, size()) bytes; new bytes are not set.
    void resize(size_t size);
    void append(const std::string& bytes);
    char* data() { return m_bytes.get(); }
    const char* data() const { return m_bytes.get(); }
    size_t size() const { return m_size; }

   private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_size = 0;
    size_t m_capacity = 0;
  };
  struct Day {
    platform::Date date;
    // The day file's bytes as read, then the URL and title of each visit
    // added since.
    Text text;
    std::vector<Record> records;

    HLBrowsingHistoryDataItem ItemAt(const Record& record) const;
    void Add(const HLBrowsingHistoryDataItem& item);
  };
  struct Files;

  explicit HLBrowsingHistoryStorage(Locations locations);
  void Migrate(const MigrationHook& hook);
  size_t LowerBound(platform::Date date) const;  // with m_mutex held

  const Locations m_locations;
  mutable std::mutex m_mutex;
  std::vector<Day> m_days;
  std::shared_ptr<Files> m_files;
};

}  // namespace talvo
