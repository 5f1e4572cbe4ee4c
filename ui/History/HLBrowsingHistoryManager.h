#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Object.h"
#include "ui/History/HLBrowsingHistoryItem.h"
#include "ui/History/HLBrowsingHistoryStorage.h"

namespace talvo {

// The app's one entry to browsing history: records visits, answers the
// omnibox's suggestions, the history folders' day lists and the start
// page's most visited sites, removes day ranges, and keeps the most-visited
// blacklist (a setting). Until its storage has loaded on a thread of its own
// every query answers nothing and every change does nothing (the blacklist
// excepted).
//
// kUpdate (sender the manager) is posted at the end of loading (on the
// loading thread) and after a range removal (on the calling thread).
//
// Threads: any; the manager's state is the atomic ready flag, the storage
// guards its own. Ownership: the default manager belongs to the kit's
// Environment; Create makes one the caller owns. At its end the loading
// thread is waited for and queued file work finishes.
class HLBrowsingHistoryManager : public platform::Object {
 public:
  static constexpr const char* kUpdate = "HLBrowsingHistoryManagerUpdate";
  static constexpr double kSuggestSeconds = 604'800;  // 7 days

  static std::shared_ptr<HLBrowsingHistoryManager> DefaultManager();
  // The default manager's storage places: documents/"history" and
  // caches/"HLData.sqlite".
  static HLBrowsingHistoryStorage::Locations DefaultLocations();
  // Starts loading at once.
  static std::shared_ptr<HLBrowsingHistoryManager> Create(HLBrowsingHistoryStorage::Locations locations,
                                                          HLBrowsingHistoryStorage::MigrationHook hook = {});
  ~HLBrowsingHistoryManager() override;

  bool IsReady() const { return m_ready.load(std::memory_order_acquire); }

  // One visit now; an empty URL records nothing.
  void UpdateUrl(const std::string& url, const std::string& title);
  // The last seven days' pages whose URL contains the text, ignoring case,
  // newest first; an empty text matches nothing.
  std::vector<HLBrowsingHistoryCountedItem> Suggest(const std::string& text) const;
  // Day starts of the stored days before today, newest first.
  std::vector<platform::Date> PastDays() const;
  // One entry per URL of the days from <= start < to, newest visit first.
  std::vector<HLBrowsingHistoryCountedItem> GetItemsFromDate(platform::Date from, platform::Date to) const;
  void RemoveItemsFromDate(platform::Date from, platform::Date to);
  // The URLs with at least minimalVisits visits in the last days, most
  // visited first, at most count, blacklisted URLs left out.
  std::vector<HLBrowsingHistoryCountedItem> MostVisitedItems(int32_t days, int32_t count, int32_t minimalVisits) const;

  void AddUrlToMostVisitedItemsBlackList(const std::string& url);
  std::string MostVisitedItemsBlackList() const;
  void ClearMostVisitedItemsBlackList();

  // Records (oldest first) to one entry per URL in the order of each URL's
  // newest visit; sortByCount then orders by count, highest first.
  static std::vector<HLBrowsingHistoryCountedItem> AggregateItemsByUrl(
      const std::vector<HLBrowsingHistoryDataItem>& items, bool sortByCount);

  // For tests: waits until the loading thread has ended (it holds the
  // manager while it posts the end of loading) and the storage's file work
  // requested so far has run. Not from within a kUpdate observer.
  void DrainFileQueue();

 protected:
  HLBrowsingHistoryManager() = default;
  friend struct platform::ObjectAccess;

 private:
  void StartLoading(HLBrowsingHistoryStorage::Locations locations, HLBrowsingHistoryStorage::MigrationHook hook);
  // Joins the loading thread once it has ended (main thread; not from the
  // loading thread itself).
  void JoinLoader();

  std::atomic<bool> m_ready{false};
  std::unique_ptr<HLBrowsingHistoryStorage> m_storage;  // set before m_ready
  std::mutex m_loaderMutex;  // guards m_loader's join
  std::thread m_loader;
};

}  // namespace talvo
