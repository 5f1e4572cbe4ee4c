/*
 * Presents the browsing history as a tree of bookmark objects. The builder puts a link for each of
 * today's pages into a top folder, then a folder with its own links for each past day, taking the
 * items from the default history manager by time range. One tree is kept with the moment it goes
 * stale: until then a call swaps only the links at its top level, afterwards it builds a new tree.
 * The range stored in a folder decides what clearing it deletes.
 */
#include "ui/History/HLHistoryBookmarkFolder.h"

#include "platform/foundation/Calendar.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/Localized.h"
#include "platform/foundation/MainThread.h"
#include "ui/History/HLBrowsingHistoryManager.h"
#include "ui/Utility/HLTimeUtils.h"

namespace talvo {

using platform::Date;

namespace {

// The shared folder and the moment from which it counts as stale.
struct SharedHistoryFolder {
  std::shared_ptr<HLHistoryBookmarkFolder> folder;
  double invalidTime = 0;
};

}  // namespace

std::shared_ptr<HLHistoryBookmarkLink> HLHistoryBookmarkLink::Create(const HLBrowsingHistoryCountedItem& item) {
  auto link = platform::Make<HLHistoryBookmarkLink>();
  link->SetTitle(item.Title());
  link->SetUrl(item.Url());
  link->SetReadOnly(true);
  link->SetSystem(true);
  return link;
}

std::shared_ptr<HLHistoryBookmarkFolder> HLHistoryBookmarkFolder::Create() {
  PLATFORM_MAIN_ONLY();
  return platform::Make<HLHistoryBookmarkFolder>();
}

void HLHistoryBookmarkFolder::DidInit() {
  m_icon = HistoryIcon();
  SetReadOnly(true);
}

void HLHistoryBookmarkFolder::AddLinks(HLBookmarkFolder& folder, Date from, Date to) {
  for (const auto& item : HLBrowsingHistoryManager::DefaultManager()->GetItemsFromDate(from, to)) {
    folder.AddEntry(HLHistoryBookmarkLink::Create(item));
  }
}

std::shared_ptr<HLHistoryBookmarkFolder> HLHistoryBookmarkFolder::BuildHistoryFolder() {
  PLATFORM_MAIN_ONLY();
  auto top = Create();
  top->SetTitle(platform::Localized("History"));
  // The range is unbounded although only today's links hang here directly, so ClearHistory on the
  // top folder asks for the removal of the whole history.
  top->SetStartDate(platform::Calendar::DistantPast());
  top->SetEndDate(platform::Calendar::DistantFuture());
  top->SetSystem(true);
  top->SetLevel(1);
  Date now = HLTimeUtils::Now();
  AddLinks(*top, HLTimeUtils::StartOfDate(now), now);
  platform::DateFormatter formatter(platform::DateStyle::kMedium, platform::DateStyle::kNone);
  for (Date day : HLBrowsingHistoryManager::DefaultManager()->PastDays()) {
    auto folder = Create();
    folder->SetTitle(formatter.Format(day));
    folder->SetStartDate(day);
    folder->SetEndDate(HLTimeUtils::EndOfDate(day));
    folder->SetSystem(true);
    AddLinks(*folder, folder->StartDate(), folder->EndDate());
    top->AddEntry(folder);
  }
  return top;
}

std::shared_ptr<HLHistoryBookmarkFolder> HLHistoryBookmarkFolder::HistoryFolder() {
  PLATFORM_MAIN_ONLY();
  auto shared = platform::Singleton<SharedHistoryFolder>::Shared();
  Date now = HLTimeUtils::Now();
  if (shared->folder && now.seconds < shared->invalidTime) {
    auto& folder = *shared->folder;
    // The index moves on only past a folder, because a removal shifts the next entry into place i:
    // with link, link, day folder, i stays 0 for two removals and ends at 1.
    for (size_t i = 0; i < folder.EntryCount();) {
      if (std::dynamic_pointer_cast<HLBookmarkFolder>(folder.EntryAtIndex(i))) {
        ++i;
      } else {
        folder.RemoveEntryAtIndex(i);
      }
    }
    size_t index = 0;
    // Counting up from 0 keeps the manager's order and puts the links ahead of the day folders.
    for (const auto& item :
         HLBrowsingHistoryManager::DefaultManager()->GetItemsFromDate(HLTimeUtils::StartOfDate(now), now)) {
      folder.InsertEntry(HLHistoryBookmarkLink::Create(item), index++);
    }
    return shared->folder;
  }
  // Read before the build: if loading ends in between, the folder still counts as stale and the
  // next call builds it again, instead of a partly filled one lasting until midnight.
  bool ready = HLBrowsingHistoryManager::DefaultManager()->IsReady();
  shared->folder = BuildHistoryFolder();
  // Stale from the next local midnight (a day of 23 or 25 hours included);
  // while the history loads, at once.
  shared->invalidTime = ready ? HLTimeUtils::EndOfDate(now).seconds : now.seconds;
  return shared->folder;
}

void HLHistoryBookmarkFolder::ClearHistory() {
  PLATFORM_MAIN_ONLY();
  HLBrowsingHistoryManager::DefaultManager()->RemoveItemsFromDate(m_startDate, m_endDate);
  RemoveAllEntries();
}

}  // namespace talvo
