/*
 * Keeps the version and items of a pushed list in a property list file and decides whether a newly
 * pushed version replaces the stored one. Read hands the file's bytes to Parse, which refuses the
 * whole file if one value has the wrong type. Accepts rests on CompareVersions, which cuts both
 * versions into text and digit runs and compares them pair by pair.
 */
#include "ui/Bookmark/HLPushHistory.h"

#include <algorithm>
#include <optional>

#include "platform/foundation/PropertyList.h"
#include "ui/Utility/HLStoreFiles.h"

namespace talvo {

namespace {

constexpr uint64_t kMaxHistoryBytes = 16u << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Text and digit runs alternately, starting and ending with a text run
// (either may be empty).
std::vector<std::string_view> Runs(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t start = 0;
  bool digits = false;
  // The loop goes one step past the text so that the last run is pushed too. "1.10" gives "", "1",
  // ".", "10" and "", so digit runs sit at the odd indexes, which CompareVersions relies on.
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (end || IsDigit(text[i]) != digits) {
      runs.push_back(text.substr(start, i - start));
      if (end) break;
      start = i;
      digits = !digits;
    }
  }
  if (digits) runs.push_back({});  // a trailing digit run is followed by empty text
  return runs;
}

// Compares digits as text, so a number of any length cannot overflow. Without leading zeros the
// longer one is larger: "007" equals "7", and "10" beats "9" by length.
int CompareNumbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t zeros = 0;
    while (zeros < s.size() && s[zeros] == '0') ++zeros;
    return s.substr(zeros);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

std::optional<HLPushHistory> Parse(const std::string& bytes) {
  std::optional<platform::Value> value = platform::PropertyList::Parse(bytes);
  const platform::Dictionary* dict = value ? value->DictionaryPtr() : nullptr;
  if (!dict) return std::nullopt;
  HLPushHistory history;
  history.exists = true;
  if (dict->Contains("version")) {
    const std::string* version = dict->Get("version").StringPtr();
    if (!version) return std::nullopt;
    history.version = *version;
  }
  if (dict->Contains("list")) {
    const platform::Array* list = dict->Get("list").ArrayPtr();
    if (!list) return std::nullopt;
    for (const platform::Value& item : *list) {
      const std::string* text = item.StringPtr();
      if (!text) return std::nullopt;
      history.list.push_back(*text);
    }
  }
  return history;
}

}  // namespace

int HLPushHistory::CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string_view> left = Runs(a);
  std::vector<std::string_view> right = Runs(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    int order = i % 2 ? CompareNumbers(left[i], right[i]) : left[i].compare(right[i]);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  // The shared runs are equal here, so the version with more runs is the later one: "1a" (3 runs)
  // comes before "1a2" (5 runs).
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

HLPushHistory HLPushHistory::Read(const std::string& path, const char* owner) {
  std::optional<HLPushHistory> history;
  HLStoreFiles::ReadOrSetAside(path, owner, kMaxHistoryBytes, [&](const std::string& bytes) {
    history = Parse(bytes);
    return history.has_value();
  });
  // A failed read gives a default history whose exists is false, so Accepts then takes any
  // version.
  return history.value_or(HLPushHistory());
}

bool HLPushHistory::Write(const std::string& path) const {
  platform::Dictionary dict;
  dict.Set("version", version);
  platform::Array items;
  for (const std::string& item : list) items.Append(item);
  dict.Set("list", std::move(items));
  return platform::PropertyList::WriteFileAtomically(path, dict, platform::PropertyList::Format::kXml);
}

bool HLPushHistory::Accepts(std::string_view candidate) const {
  return !exists || CompareVersions(candidate, version) > 0;
}

bool HLPushHistory::Contains(std::string_view item) const {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace talvo
