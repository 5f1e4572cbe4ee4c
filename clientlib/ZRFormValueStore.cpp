#include "clientlib/ZRFormValueStore.h"

#include <algorithm>
#include <utility>

#include "base/system/FileSystem.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/String.h"
#include "platform/foundation/Value.h"

namespace talvo {

namespace {

// Whether list holds only non-empty strings, as this file keeps it.
bool Clean(const platform::Array& list) {
  for (const platform::Value& item : list) {
    const std::string* s = item.StringPtr();
    if (!s || s->empty()) return false;
  }
  return true;
}

// The file's names in file order with their lists. Only arrays count, and
// in them only non-empty strings; anything else in the file is dropped.
// Clean lists are shared with the parsed file, not copied.
platform::Dictionary Read(const std::string& path) {
  platform::Dictionary lists;
  std::optional<platform::Value> root = platform::PropertyList::ReadFile(path);
  const platform::Dictionary* dict = root ? root->DictionaryPtr() : nullptr;
  if (!dict) return lists;
  for (const auto& [name, value] : *dict) {
    const platform::Array* array = value.ArrayPtr();
    if (!array) continue;
    if (Clean(*array)) {
      lists.Set(name, value);
      continue;
    }
    platform::Array list;
    for (const platform::Value& item : *array) {
      const std::string* s = item.StringPtr();
      if (s && !s->empty()) list.Append(item);
    }
    lists.Set(name, platform::Value(std::move(list)));
  }
  return lists;
}

// What a property list can hold and this file keeps.
bool Storable(const std::string& s) {
  return s.size() <= ZRFormValueStore::kMaxEntryBytes && s.find('\0') == std::string::npos && platform::IsValidUtf8(s);
}

}  // namespace

ZRFormValueStore ZRFormValueStore::Default() {
  quorvex::FileSystem* files = quorvex::FileSystem::Instance();
  return ZRFormValueStore(files->GetSystemDirectory(quorvex::FileSystem::kCachesDirectory).Append(kFileName).GetString());
}

std::vector<std::string> ZRFormValueStore::ValuesFor(const std::string& name) const {
  std::vector<std::string> values;
  platform::Dictionary lists = Read(m_path);
  if (const platform::Array* list = lists.Get(name).ArrayPtr()) {
    for (const platform::Value& item : *list) values.push_back(*item.StringPtr());
  }
  return values;
}

bool ZRFormValueStore::Save(const std::vector<std::string>& pairs) const {
  PLATFORM_MAIN_ONLY();
  platform::Dictionary lists = Read(m_path);
  bool changed = false;
  bool droppedName = false;
  for (size_t k = 0; 2 * k + 1 < pairs.size(); ++k) {
    const std::string& name = pairs[2 * k];
    const std::string& value = pairs[2 * k + 1];
    if (value.empty() || !Storable(name) || !Storable(value)) continue;
    const platform::Value* found = lists.Find(name);
    if (!found) {
      if (lists.Size() >= kMaxNames) {
        droppedName = true;
        continue;
      }
      lists.Set(name, platform::Value(platform::Array{platform::Value(value)}));
      changed = true;
      continue;
    }
    // Read keeps only lists of strings.
    const platform::Array& old = *found->ArrayPtr();
    size_t at = 0;
    while (at < old.Size() && *old[at].StringPtr() != value) ++at;
    if (at == 0 && !old.Empty()) continue;
    std::vector<platform::Value> list;
    if (at < old.Size()) {
      // The value becomes first; the former first takes its place.
      list.assign(old.begin(), old.end());
      std::swap(list[0], list[at]);
    } else {
      list.reserve(std::min(old.Size() + 1, kMaxValuesPerName));
      list.emplace_back(value);
      for (auto it = old.begin(); it != old.end() && list.size() < kMaxValuesPerName; ++it) list.push_back(*it);
    }
    lists.Set(name, platform::Value(platform::Array(std::move(list))));
    changed = true;
  }
  if (droppedName) {
    platform::LogWrite("WARNING! ZRFormValueStore: " + std::to_string(kMaxNames) +
                       " field names kept already; new names dropped");
  }
  if (!changed) return false;
  // A write that fails loses this save's values, as nothing reports it.
  const size_t slash = m_path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeDirectories(m_path.substr(0, slash));
  std::string buffer;
  return platform::PropertyList::WriteXmlFileAtomically(m_path, platform::Value(std::move(lists)), buffer);
}

}  // namespace talvo
