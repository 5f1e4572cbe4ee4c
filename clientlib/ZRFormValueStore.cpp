#include "clientlib/ZRFormValueStore.h"

#include <algorithm>
#include <map>

#include "base/system/FileSystem.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/String.h"
#include "platform/foundation/Value.h"

namespace talvo {

namespace {

// Names in file order with their lists; only string values of array
// entries count, anything else in the file is dropped.
struct Lists {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
};

Lists Read(const std::string& path) {
  Lists lists;
  std::optional<platform::Value> root = platform::PropertyList::ReadFile(path);
  const platform::Dictionary* dict = root ? root->DictionaryPtr() : nullptr;
  if (!dict) return lists;
  for (const auto& [name, value] : *dict) {
    const platform::Array* array = value.ArrayPtr();
    if (!array) continue;
    std::vector<std::string> list;
    for (const platform::Value& item : *array) {
      const std::string* s = item.StringPtr();
      if (s && !s->empty()) list.push_back(*s);
    }
    lists.order.push_back(name);
    lists.values[name] = std::move(list);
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
  Lists lists = Read(m_path);
  auto it = lists.values.find(name);
  return it == lists.values.end() ? std::vector<std::string>() : it->second;
}

bool ZRFormValueStore::Save(const std::vector<std::string>& pairs) const {
  PLATFORM_MAIN_ONLY();
  Lists lists = Read(m_path);
  bool changed = false;
  bool droppedName = false;
  for (size_t k = 0; 2 * k + 1 < pairs.size(); ++k) {
    const std::string& name = pairs[2 * k];
    const std::string& value = pairs[2 * k + 1];
    if (value.empty() || !Storable(name) || !Storable(value)) continue;
    auto it = lists.values.find(name);
    if (it == lists.values.end()) {
      if (lists.order.size() >= kMaxNames) {
        droppedName = true;
        continue;
      }
      lists.order.push_back(name);
      lists.values[name] = {value};
      changed = true;
      continue;
    }
    std::vector<std::string>& list = it->second;
    auto found = std::find(list.begin(), list.end(), value);
    if (found == list.begin()) continue;
    if (found != list.end()) {
      // The value becomes first; the former first takes its place.
      std::iter_swap(list.begin(), found);
    } else {
      list.insert(list.begin(), value);
      if (list.size() > kMaxValuesPerName) list.resize(kMaxValuesPerName);
    }
    changed = true;
  }
  if (droppedName) {
    platform::LogWrite("WARNING! ZRFormValueStore: " + std::to_string(kMaxNames) +
                       " field names kept already; new names dropped");
  }
  if (!changed) return false;
  platform::Dictionary dict;
  for (const std::string& name : lists.order) {
    platform::Array array;
    for (const std::string& v : lists.values[name]) array.Append(platform::Value(v));
    dict.Set(name, platform::Value(std::move(array)));
  }
  // A write that fails loses this save's values, as nothing reports it.
  const size_t slash = m_path.rfind('/');
  if (slash != std::string::npos && slash > 0) platform::MakeDirectories(m_path.substr(0, slash));
  return platform::PropertyList::WriteFileAtomically(m_path, platform::Value(std::move(dict)),
                                                     platform::PropertyList::Format::kXml);
}

}  // namespace talvo
