#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace talvo {

// The values the user submitted in page forms, per field name, most recent
// first, kept in "autoComplete.plist" (an XML property list in the caches
// directory) for the autocomplete list of text fields. Each save reads the
// file, changes the lists and writes the file back atomically (mode 0600)
// only when something changed; a missing or corrupt file starts anew, so a
// file the user cleared is never written back from memory.
// Bounds (the server picks the input): names and values over
// kMaxEntryBytes are skipped, at most kMaxValuesPerName values per name and
// kMaxNames names are kept; a new name beyond that is dropped (one log line
// per save).
// Threads: main thread only (checked). A plain value object; Default()
// makes one for the caches directory.
class ZRFormValueStore {
 public:
  static constexpr size_t kMaxValuesPerName = 20;
  static constexpr size_t kMaxNames = 500;
  static constexpr size_t kMaxEntryBytes = 512;
  static constexpr const char* kFileName = "autoComplete.plist";

  explicit ZRFormValueStore(std::string path) : m_path(std::move(path)) {}
  static ZRFormValueStore Default();

  // pairs holds a field name at each even index and its value after it; a
  // last unpaired element is ignored. True when the file was written.
  bool Save(const std::vector<std::string>& pairs) const;
  // The values kept for name, most recent first.
  std::vector<std::string> ValuesFor(const std::string& name) const;

  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace talvo
