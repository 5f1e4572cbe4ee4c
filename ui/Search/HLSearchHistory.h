#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/SerialQueue.h"

namespace talvo {

// The words the user searched for, most recent first, no duplicates, at
// most 50; kept in caches/"searchHistory.plist" (a property-list array of
// strings, replaced atomically, 0600). A file that exists but does not read
// as an array of strings is renamed "<name>.bad" with one log line and the
// list starts empty.
//
// Threads: Add, RemoveAll, Suggest and SavedKeywords on the main thread
// (checked); each change saves a copy of the list on the history's own
// serial queue, in request order. Ownership: the shared history belongs to
// the kit's Environment; at its end queued saves finish first.
class HLSearchHistory : public platform::Object {
 public:
  static constexpr const char* kFileName = "searchHistory.plist";
  static constexpr size_t kMaxKeywords = 50;

  static std::shared_ptr<HLSearchHistory> SharedInstance();
  // A history over the file at path (empty: no file).
  static std::shared_ptr<HLSearchHistory> Create(std::string path);
  ~HLSearchHistory() override;

  // An empty keyword does nothing.
  void AddKeyword(const std::string& keyword);
  void RemoveAllKeywords();
  // An empty text: the whole list; otherwise the keywords that begin with
  // the text (case-sensitive), shortest first.
  std::vector<std::string> Suggest(const std::string& text) const;
  const std::vector<std::string>& SavedKeywords() const { return m_keywords; }

  // Waits until the saves requested so far have run.
  void DrainSaves();

 protected:
  explicit HLSearchHistory(std::string path);
  friend struct platform::ObjectAccess;

 private:
  void Load();
  void Save();

  const std::string m_path;
  std::vector<std::string> m_keywords;
  std::unique_ptr<platform::SerialQueue> m_queue;
};

}  // namespace talvo
