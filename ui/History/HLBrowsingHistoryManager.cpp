/*
 * Answers history queries by copying raw visits out of the storage, folding them into one entry
 * per URL and then filtering or reordering that list. A loading thread builds the storage, sets
 * m_storage, raises m_ready, posts kUpdate and asks the main thread to join it. Code that uses
 * m_storage checks IsReady() first, because the pointer is null until then and the flag's release
 * and acquire pair makes it visible to other threads. The most-visited blacklist is one
 * newline-separated string in HLSettings, so it works without the storage.
 */
#include "ui/History/HLBrowsingHistoryManager.h"

#include <algorithm>
#include <unordered_map>

#include <unicode/unistr.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/NotificationHub.h"
#include "platform/foundation/RunLoop.h"
#include "ui/Data/HLData.h"
#include "ui/Settings/HLSettings.h"
#include "ui/Utility/DirectoryLocations.h"
#include "ui/Utility/HLTimeUtils.h"

namespace talvo {

using platform::Date;

namespace {

// ASCII text takes a cheap byte-wise path and other text ICU's case folding. Both turn A-Z into
// a-z, so an ASCII search text still matches inside a URL that took the other path.
std::string FoldCase(const std::string& text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

}  // namespace

HLBrowsingHistoryStorage::Locations HLBrowsingHistoryManager::DefaultLocations() {
  HLBrowsingHistoryStorage::Locations locations;
  std::string documents = DirectoryLocations::DocumentDirectory();
  std::string caches = DirectoryLocations::CachesDirectory();
  // A missing base directory leaves its location empty. The storage then skips file appends or the
  // migration instead of working on a path under the root.
  if (!documents.empty()) locations.historyDirectory = documents + "/history";
  if (!caches.empty()) locations.oldStorePath = caches + "/" + HLData::kFileName;
  return locations;
}

std::shared_ptr<HLBrowsingHistoryManager> HLBrowsingHistoryManager::DefaultManager() {
  auto made = platform::Environment::Current().GetOrCreate(typeid(HLBrowsingHistoryManager), [] {
    auto manager = platform::Make<HLBrowsingHistoryManager>();
    manager->StartLoading(DefaultLocations(), {});
    return std::static_pointer_cast<void>(manager);
  });
  return std::static_pointer_cast<HLBrowsingHistoryManager>(made);
}

std::shared_ptr<HLBrowsingHistoryManager> HLBrowsingHistoryManager::Create(HLBrowsingHistoryStorage::Locations locations,
                                                                           HLBrowsingHistoryStorage::MigrationHook hook) {
  auto manager = platform::Make<HLBrowsingHistoryManager>();
  manager->StartLoading(std::move(locations), std::move(hook));
  return manager;
}

void HLBrowsingHistoryManager::StartLoading(HLBrowsingHistoryStorage::Locations locations,
                                            HLBrowsingHistoryStorage::MigrationHook hook) {
  platform::Weak<HLBrowsingHistoryManager> weak = WeakSelf<HLBrowsingHistoryManager>();
  HLBrowsingHistoryManager* self = this;
  // Held until m_loader is assigned: the new thread may already have posted JoinLoader to the main
  // thread, which must not look at m_loader halfway through the assignment.
  std::lock_guard<std::mutex> lock(m_loaderMutex);
  m_loader = std::thread([weak, self, locations = std::move(locations), hook = std::move(hook)] {
    // The thread only sets up what the manager owns; the manager waits for
    // it before it goes, so self stays valid here.
    auto storage = HLBrowsingHistoryStorage::Create(locations, hook);
    storage->Load();
    self->m_storage = std::move(storage);
    self->m_ready.store(true, std::memory_order_release);
    // After this statement the thread must not use self. The reference taken here can be the last
    // one, and letting it go then destroys the manager on this very thread.
    if (auto manager = weak.Lock()) platform::NotificationHub::Default()->Post(kUpdate, manager);
    // The main thread then joins this thread, so that a manager living as
    // long as the process leaves no ended thread unjoined.
    platform::RunLoop::Main().Post([weak] {
      if (auto manager = weak.Lock()) manager->JoinLoader();
    });
  });
}

// Moves the thread out under the lock and joins it outside, so the mutex is not held while
// waiting. A second caller finds nothing joinable and returns at once. The loading thread is
// turned away because it cannot join itself.
void HLBrowsingHistoryManager::JoinLoader() {
  std::thread loader;
  {
    std::lock_guard<std::mutex> lock(m_loaderMutex);
    if (m_loader.joinable() && m_loader.get_id() != std::this_thread::get_id()) loader = std::move(m_loader);
  }
  if (loader.joinable()) loader.join();
}

HLBrowsingHistoryManager::~HLBrowsingHistoryManager() {
  std::lock_guard<std::mutex> lock(m_loaderMutex);
  if (!m_loader.joinable()) return;
  if (m_loader.get_id() == std::this_thread::get_id()) {
    m_loader.detach();  // the loading thread let go of the last reference
  } else {
    m_loader.join();
  }
}

// The visit is in memory when this returns, while its file line is still queued. No kUpdate is
// posted for it.
void HLBrowsingHistoryManager::UpdateUrl(const std::string& url, const std::string& title) {
  if (!IsReady() || url.empty()) return;
  HLBrowsingHistoryDataItem item = HLBrowsingHistoryDataItem::Create();
  item.url = url;
  item.title = title;
  m_storage->AddItem(item);
}

// Walks from the newest record back, so the first sighting of a URL supplies the entry and later
// ones only raise its count. Records A, B, A become A with 2 visits, then B with 1. The map's keys
// are views into items, which must stay unchanged meanwhile.
std::vector<HLBrowsingHistoryCountedItem> HLBrowsingHistoryManager::AggregateItemsByUrl(
    const std::vector<HLBrowsingHistoryDataItem>& items, bool sortByCount) {
  std::vector<HLBrowsingHistoryCountedItem> out;
  std::unordered_map<std::string_view, size_t> seen;
  seen.reserve(items.size() / 4 + 16);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->url.empty()) continue;
    auto [at, added] = seen.try_emplace(it->url, out.size());
    if (added) {
      out.push_back({*it, 1});
    } else {
      ++out[at->second].count;
    }
  }
  if (sortByCount) {
    // Stable, so URLs with equal counts stay in newest-first order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  }
  return out;
}

std::vector<HLBrowsingHistoryCountedItem> HLBrowsingHistoryManager::Suggest(const std::string& text) const {
  if (!IsReady() || text.empty()) return {};
  // The storage picks whole days by their start, so the day this moment falls into is left out
  // unless the moment is exactly its midnight.
  Date from{HLTimeUtils::Now().seconds - kSuggestSeconds};
  std::string needle = FoldCase(text);
  std::vector<HLBrowsingHistoryCountedItem> out;
  for (auto& entry : AggregateItemsByUrl(m_storage->ItemsFromDate(from), false)) {
    if (FoldCase(entry.Url()).find(needle) != std::string::npos) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Date> HLBrowsingHistoryManager::PastDays() const {
  if (!IsReady()) return {};
  std::vector<Date> dates = m_storage->DatesInStorage();
  Date today = HLTimeUtils::TodayMidnight();
  auto end = std::lower_bound(dates.begin(), dates.end(), today,
                              [](Date a, Date b) { return a.seconds < b.seconds; });
  // The reversed range starts just before end, so today and later days drop out: stored days 1, 2
  // and 3, with 3 as today, give 2, 1.
  return std::vector<Date>(std::make_reverse_iterator(end), dates.rend());
}

std::vector<HLBrowsingHistoryCountedItem> HLBrowsingHistoryManager::GetItemsFromDate(Date from, Date to) const {
  if (!IsReady()) return {};
  auto out = AggregateItemsByUrl(m_storage->ItemsFromDate(from, to), false);
  // Records of a day lie in the order they were added, which differs from time order when the
  // clock was set back, so the entries are sorted by time here.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Time().seconds > b.Time().seconds; });
  return out;
}

void HLBrowsingHistoryManager::RemoveItemsFromDate(Date from, Date to) {
  if (!IsReady()) return;
  m_storage->RemoveItemsFromDate(from, to);
  // Observers that query now already see the range gone from memory; the files are deleted later
  // on the queue.
  platform::NotificationHub::Default()->Post(kUpdate, Self());
}

std::vector<HLBrowsingHistoryCountedItem> HLBrowsingHistoryManager::MostVisitedItems(int32_t days, int32_t count,
                                                                                     int32_t minimalVisits) const {
  if (!IsReady()) return {};
  Date from{HLTimeUtils::Now().seconds - static_cast<double>(days) * 86'400};
  auto sorted = AggregateItemsByUrl(m_storage->ItemsFromDate(from), true);
  std::string blacklist = MostVisitedItemsBlackList();
  std::vector<std::string_view> blocked;
  // The pieces are views into the local blacklist string. Adding a URL puts a line feed before it,
  // so "\na\nb" splits into "", "a" and "b"; the empty piece blocks nothing, as aggregation drops
  // empty URLs.
  for (size_t start = 0;;) {
    size_t lf = blacklist.find('\n', start);
    blocked.push_back(std::string_view(blacklist).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::vector<HLBrowsingHistoryCountedItem> out;
  // Must come before the cast of count to size_t below, which would turn a negative count into a
  // huge limit.
  if (count <= 0) return out;
  for (auto& entry : sorted) {
    if (std::find(blocked.begin(), blocked.end(), entry.Url()) != blocked.end()) continue;
    // Counts only fall from here on, so no later entry can qualify.
    if (entry.count < minimalVisits) break;
    out.push_back(std::move(entry));
    if (out.size() >= static_cast<size_t>(count)) break;
  }
  return out;
}

void HLBrowsingHistoryManager::AddUrlToMostVisitedItemsBlackList(const std::string& url) {
  if (url.empty()) return;
  HLSettings::SetMostVisitedBlackList(HLSettings::MostVisitedBlackList() + "\n" + url);
}

std::string HLBrowsingHistoryManager::MostVisitedItemsBlackList() const {
  return HLSettings::MostVisitedBlackList();
}

void HLBrowsingHistoryManager::ClearMostVisitedItemsBlackList() {
  HLSettings::SetMostVisitedBlackList("");
}

void HLBrowsingHistoryManager::DrainFileQueue() {
  // The join comes first because the loading thread is what creates m_storage and sets the ready
  // flag.
  JoinLoader();
  if (IsReady()) m_storage->DrainFileQueue();
}

}  // namespace talvo
