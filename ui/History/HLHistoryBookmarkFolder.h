#pragma once

#include <memory>

#include "platform/foundation/Value.h"
#include "ui/Bookmark/HLBookmarkFolder.h"
#include "ui/Bookmark/HLBookmarkLink.h"
#include "ui/History/HLBrowsingHistoryItem.h"

namespace talvo {

// A read-only link for one history entry (system: never written).
class HLHistoryBookmarkLink : public HLBookmarkLink {
 public:
  static std::shared_ptr<HLHistoryBookmarkLink> Create(const HLBrowsingHistoryCountedItem& item);

 protected:
  HLHistoryBookmarkLink() = default;
  friend struct platform::ObjectAccess;
};

// The browsing history as a read-only bookmark folder: today's pages as
// links first, then a folder per earlier day (newest first), each covering
// [StartDate, EndDate). The shared folder (HistoryFolder) is rebuilt by the
// first call after the next local midnight and its today's links are
// fetched again at every call; while the history is still loading every
// call builds a new, empty one.
// Main thread only (checked). The shared folder belongs to the kit's
// Environment; other folders to their holders.
class HLHistoryBookmarkFolder : public HLBookmarkFolder {
 public:
  static std::shared_ptr<HLHistoryBookmarkFolder> Create();
  static std::shared_ptr<HLHistoryBookmarkFolder> HistoryFolder();
  static std::shared_ptr<HLHistoryBookmarkFolder> BuildHistoryFolder();

  platform::Date StartDate() const { return m_startDate; }
  platform::Date EndDate() const { return m_endDate; }
  void SetStartDate(platform::Date date) { m_startDate = date; }
  void SetEndDate(platform::Date date) { m_endDate = date; }

  // Removes the folder's range from the history, then its entries.
  void ClearHistory();

 protected:
  HLHistoryBookmarkFolder() = default;
  friend struct platform::ObjectAccess;
  void DidInit() override;

 private:
  static void AddLinks(HLBookmarkFolder& folder, platform::Date from, platform::Date to);

  platform::Date m_startDate;
  platform::Date m_endDate;
};

}  // namespace talvo
