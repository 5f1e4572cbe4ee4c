#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

namespace talvo {

// One recorded page visit: when, the page's URL as the tab reported it, and
// its display title. A plain value; any thread.
struct HLBrowsingHistoryDataItem {
  platform::Date time;
  std::string url;
  std::string title;

  // Time now, empty URL and title.
  static HLBrowsingHistoryDataItem Create();
  bool operator==(const HLBrowsingHistoryDataItem&) const = default;
};

// The visits of one URL: its newest visit and how many there were.
// A plain value; any thread.
struct HLBrowsingHistoryCountedItem {
  HLBrowsingHistoryDataItem item;
  int32_t count = 1;

  platform::Date Time() const { return item.time; }
  const std::string& Url() const { return item.url; }
  const std::string& Title() const { return item.title; }
};

}  // namespace talvo
