#include "client/session/ZEVManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "client/session/GDManager.h"
#include "client/session/GDQuery.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"

namespace quorvex {

namespace {

constexpr const char* kFileName = "zev_data";

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
ZEVManager* g_instance = nullptr;

// a - b, held at the int64_t range instead of overflowing.
int64_t SaturatingDifference(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool HasWhiteSpace(const std::string& text) {
  return text.find_first_of(" \t\n\r\v\f") != std::string::npos;
}

// Data centres with a recorded dispatch time first (fastest first), then the
// others by name.
class SortByResponseTime {
 public:
  explicit SortByResponseTime(std::map<std::string, int32_t> times) : m_times(std::move(times)) {}
  bool operator()(const std::string& a, const std::string& b) const {
    auto ia = m_times.find(a);
    auto ib = m_times.find(b);
    bool hasA = ia != m_times.end();
    bool hasB = ib != m_times.end();
    if (hasA != hasB) return hasA;
    if (hasA) return ia->second < ib->second;
    return a < b;
  }
  const std::map<std::string, int32_t>& Times() const { return m_times; }

 private:
  std::map<std::string, int32_t> m_times;
};

}  // namespace

ZEVManager* ZEVManager::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  if (!g_instance) {
    g_instance = new ZEVManager;
    g_instance->LoadFromStorage();
  }
  return g_instance;
}

void ZEVManager::ResetForTesting() {
  ZEVManager* old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old = g_instance;
    g_instance = nullptr;
  }
  delete old;
}

ZEVManager::ZEVManager() {
  LogManager::Instance()->Channel("zev")->Start(this, "ZEVManager construct");
}

ZEVManager::~ZEVManager() = default;

FileSystem::PathString ZEVManager::StoragePath() {
  return FileSystem::Instance()
      ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
      .Append(kFileName);
}

void ZEVManager::Mark(const char* format, ...) {
  char text[LogManager::kMaxLineLength + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogManager::Instance()->Channel("zev")->Mark(this, "%s", text);
}

bool ZEVManager::ZEVCompare(const SmartPointer<ZEVInfo>& a, const SmartPointer<ZEVInfo>& b) {
  s_comparisons.fetch_add(1, std::memory_order_relaxed);
  if (a->batchTime != b->batchTime) return a->batchTime > b->batchTime;
  return a->answerTime < b->answerTime;
}

std::string ZEVManager::DumpCachedZEVList(const ZEVList& list) {
  std::string text;
  for (const auto& info : list) {
    if (!text.empty()) text += ",";
    text += info->address.HostName();
  }
  return text;
}

std::string ZEVManager::DumpCachedZEVListMap() {
  ScopeLocker locker(m_lock);
  std::string text;
  for (const auto& [dataCenter, list] : m_cached) {
    if (!text.empty()) text += " ";
    text += dataCenter + "(" + DumpCachedZEVList(list) + ")";
  }
  return text;
}

std::string ZEVManager::DumpUsedZEVList() {
  ScopeLocker locker(m_lock);
  return DumpCachedZEVList(m_used);
}

std::string ZEVManager::DumpWithDataCenter(const ZEVList& list) {
  std::string text;
  for (const auto& info : list) {
    if (!text.empty()) text += ",";
    text += info->address.HostName() + "(" + info->dataCenter + ")";
  }
  return text;
}

void ZEVManager::AddZEV(const ZEVList& list) {
  ScopeLocker locker(m_lock);
  std::string added;
  // Each entry of a data centre is as if put at the front of its list, its
  // address's entry there taken out, and the list stable-sorted: in the
  // end a new entry precedes old entries and earlier new ones of equal rank,
  // and the last entry of an address stands for it. That is built once per
  // data centre: a list of thousands of addresses costs one sort, not one
  // per address.
  std::map<std::string, ZEVList> arrived;
  size_t dropped = 0;
  for (const auto& info : list) {
    if (!info) continue;
    if (info->inUse) {
      AddUsedZEV(info);
      continue;
    }
    if (!added.empty()) added += ",";
    added += info->address.HostName();
    arrived[info->dataCenter].push_back(info);
  }
  for (auto& [dataCenter, entries] : arrived) {
    auto key = [](const SmartPointer<ZEVInfo>& info) {
      return info->address.HostName() + '\n' + std::to_string(info->address.Port());
    };
    // Candidates in the order of equal rank: the new ones, latest first,
    // then the old ones not replaced, in their order.
    std::unordered_set<std::string> addresses;
    ZEVList candidates;
    candidates.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (addresses.insert(key(*it)).second) candidates.push_back(*it);
    }
    ZEVList& cached = m_cached[dataCenter];
    for (const auto& info : cached) {
      if (!addresses.count(key(info))) candidates.push_back(info);
    }
    // Ranked by the order, equal ranks by their place above.
    std::vector<size_t> order(candidates.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto before = [&](size_t a, size_t b) {
      if (ZEVCompare(candidates[a], candidates[b])) return true;
      if (ZEVCompare(candidates[b], candidates[a])) return false;
      return a < b;
    };
    // Trimmed first: past the bound the rest of the list can never be kept
    // (the bound then drops the last of every list first).
    if (order.size() > m_maxCached) {
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m_maxCached), order.end(), before);
      dropped += order.size() - m_maxCached;
      order.resize(m_maxCached);
    }
    std::sort(order.begin(), order.end(), before);
    ZEVList result;
    result.reserve(order.size());
    for (size_t i : order) result.push_back(candidates[i]);
    cached.swap(result);
  }
  dropped += TrimCached();
  if (dropped) {
    Mark("AddZEV() dropped the %zu oldest ZEV past the bound of %zu.", dropped, m_maxCached);
  }
  SaveToStorage();
  Mark("AddZEV() new ZEV: %s", added.c_str());
  Mark("AddZEV() updated cached ZEV: %s", DumpCachedZEVListMap().c_str());
  if (m_waitingCompletion) {
    Mark("AddZEV() wake WaitForZEVReady.");
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(m_waitingCompletion));
  }
}

void ZEVManager::AddUsedZEV(SmartPointer<ZEVInfo> info) {
  if (!info) return;
  ScopeLocker locker(m_lock);
  auto same = std::find_if(m_used.begin(), m_used.end(), [&](const SmartPointer<ZEVInfo>& e) {
    return e->address == info->address;
  });
  if (same != m_used.end()) m_used.erase(same);
  info->inUse = true;
  m_used.insert(m_used.begin(), info);
  while (m_used.size() > kMaxUsed) m_used.pop_back();
  SaveToStorage();
  Mark("AddUsedZEV() used ZEV: %s", info->address.HostName().c_str());
  Mark("AddUsedZEV() updated used ZEV: %s", DumpUsedZEVList().c_str());
}

unsigned ZEVManager::GetZEVCount() {
  ScopeLocker locker(m_lock);
  size_t count = 0;
  for (const auto& [dataCenter, list] : m_cached) count += list.size();
  return static_cast<unsigned>(count);
}

ZEVManager::ZEVList ZEVManager::GetTopZEV(unsigned n) {
  ScopeLocker locker(m_lock);
  ZEVList result;
  unsigned count = GetZEVCount();
  if (count == 0 && m_fallback) {
    for (unsigned i = 0; i < n && !m_used.empty(); ++i) {
      SmartPointer<ZEVInfo> front = m_used.front();
      m_used.erase(m_used.begin());
      m_used.push_back(front);
      result.push_back(front);
    }
    SaveToStorage();
    Mark("GetTopZEV() in fallback mode, return %s", DumpWithDataCenter(result).c_str());
    Mark("GetTopZEV() updated used ZEV: %s", DumpUsedZEVList().c_str());
    return result;
  }
  if (count <= n) {
    for (auto& [dataCenter, list] : m_cached) result.insert(result.end(), list.begin(), list.end());
    m_cached.clear();
    SaveToStorage();
    Mark("GetTopZEV() return %s", DumpWithDataCenter(result).c_str());
    Mark("GetTopZEV() updated cached ZEV: %s", DumpCachedZEVListMap().c_str());
    return result;
  }

  SortByResponseTime order(GDManager::Instance()->GetDataCenterResponseTimeMap());
  std::vector<std::string> names;
  for (const auto& [dataCenter, list] : m_cached) names.push_back(dataCenter);
  std::stable_sort(names.begin(), names.end(), order);
  // Up to two from the fastest data centre (never more than asked for).
  ZEVList& best = m_cached[names[0]];
  while (result.size() < std::min(2u, n) && !best.empty()) {
    result.push_back(best.front());
    best.erase(best.begin());
  }
  size_t index = names.size() > 1 ? 1 : 0;
  while (result.size() < n) {
    ZEVList& list = m_cached[names[index]];
    index = (index + 1) % names.size();
    if (!list.empty()) {
      result.push_back(list.front());
      list.erase(list.begin());
    }
  }
  SaveToStorage();
  std::string times;
  for (const std::string& name : names) {
    auto it = order.Times().find(name);
    if (it == order.Times().end()) {
      times += name + "(unknown) ";
    } else {
      times += name + "(" + std::to_string(it->second) + "ms) ";
    }
  }
  Mark("GetTopZEV() DC response time %s", times.c_str());
  Mark("GetTopZEV() return %s", DumpWithDataCenter(result).c_str());
  Mark("GetTopZEV() updated cached ZEV: %s", DumpCachedZEVListMap().c_str());
  return result;
}

bool ZEVManager::WaitForZEVReady(Closure completion) {
  ScopeLocker locker(m_lock);
  if (m_waitingCompletion) {
    Mark("WaitForZEVReady() called from wrong state");
    return false;
  }
  if (GetZEVCount() > 0) {
    Mark("WaitForZEVReady() no wait");
    TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(completion));
    return true;
  }
  if (m_fallback) {
    if (!m_used.empty()) {
      Mark("WaitForZEVReady() in fallback mode, no wait");
      TaskRunner::PostClosureInMainThread(FROM_HERE, std::move(completion));
    } else {
      Mark("WaitForZEVReady() in fallback mode, but no used ZEV, wait AddZEV.");
      m_waitingCompletion = std::move(completion);
    }
    return true;
  }
  Mark("WaitForZEVReady() wait AddZEV");
  m_waitingCompletion = std::move(completion);
  return true;
}

void ZEVManager::CancelWait() {
  // Destroyed after the lock: its captures' owners may call back in.
  Closure cancelled;
  ScopeLocker locker(m_lock);
  if (!m_waitingCompletion) return;
  Mark("CancelWait()");
  cancelled = std::move(m_waitingCompletion);
}

void ZEVManager::EnableFallbackMode(bool enable) {
  ScopeLocker locker(m_lock);
  m_fallback = enable;
}

void ZEVManager::SetMaxCachedEntries(size_t count) {
  ScopeLocker locker(m_lock);
  m_maxCached = count;
}

size_t ZEVManager::TrimCached() {
  size_t count = 0;
  for (const auto& [dataCenter, list] : m_cached) count += list.size();
  size_t dropped = 0;
  for (; count > m_maxCached; --count, ++dropped) {
    // Each list is in rank order: of the lists' last entries, the one ranked
    // last belongs to the oldest batch.
    ZEVList* last = nullptr;
    for (auto& [dataCenter, list] : m_cached) {
      if (!list.empty() && (!last || ZEVCompare(last->back(), list.back()))) last = &list;
    }
    last->pop_back();
  }
  // Data centres whose lists were emptied stay listed (they still take
  // turns) until there are more of them than the bound allows entries.
  if (m_cached.size() > m_maxCached) {
    std::erase_if(m_cached, [](const auto& entry) { return entry.second.empty(); });
  }
  return dropped;
}

void ZEVManager::PurgeCache() {
  ScopeLocker locker(m_lock);
  int64_t now = WallClockMillis();
  unsigned long removed = 0;
  for (auto& [dataCenter, list] : m_cached) {
    auto end = std::remove_if(list.begin(), list.end(), [&](const SmartPointer<ZEVInfo>& e) {
      int64_t age = SaturatingDifference(now, e->batchTime);
      // A batch dated in the future cannot be aged: it counts as expired.
      return age > kMaxAgeMs || age < 0;
    });
    removed += static_cast<unsigned long>(list.end() - end);
    list.erase(end, list.end());
  }
  if (removed) Mark("PurgeCache() removed %lu ZEV.", removed);
}

bool ZEVManager::SaveToStorage() {
  ScopeLocker locker(m_lock);
  std::string content;
  char line[1024];
  auto append = [&](const ZEVInfo& info, bool used) {
    const std::string& address = info.address.HostName();
    // Names with white space would not read back as one field.
    if (address.empty() || info.dataCenter.empty() || address.size() > 254 ||
        info.dataCenter.size() > 255 || HasWhiteSpace(address) || HasWhiteSpace(info.dataCenter)) {
      return;
    }
    int n = snprintf(line, sizeof line, "%s%s %s %" PRId64 " %" PRId64 " %d\n", used ? "*" : "",
                     address.c_str(), info.dataCenter.c_str(), info.batchTime, info.answerTime,
                     kProtocolLevel);
    // A line that would not fit the reader's buffer is left out.
    if (n > 0 && static_cast<size_t>(n) < sizeof line) content.append(line, static_cast<size_t>(n));
  };
  for (const auto& [dataCenter, list] : m_cached) {
    for (const auto& info : list) append(*info, false);
  }
  for (const auto& info : m_used) append(*info, true);
  if (!FileSystem::Instance()->SaveToFile(StoragePath(), content)) {
    Mark("SaveToStorage() fail on open file.");
    return false;
  }
  return true;
}

bool ZEVManager::LoadFromStorage() {
  ScopeLocker locker(m_lock);
  FILE* file = FileSystem::Instance()->OpenMovedFile(FileSystem::kCachesDirectory, kFileName, StoragePath(), "r");
  if (!file) {
    Mark("LoadFromStorage() fail on open file.");
    return false;
  }
  m_cached.clear();
  StorageContent content;
  if (!ReadStorage(file, content, m_maxCached)) {
    Mark("LoadFromStorage() parse line failed:%s", content.badLine.c_str());
    fclose(file);
    LogManager::Instance()->Channel("gd")->Mark(this, "LoadFromStorage() reset ZEV info");
    m_cached.clear();
    m_used.clear();
    FileSystem::Instance()->RemoveFile(StoragePath());
    return true;
  }
  m_cached = std::move(content.cached);
  m_used.insert(m_used.end(), content.used.begin(), content.used.end());
  // Entries already held come first; the list keeps its bound.
  if (m_used.size() > kMaxUsed) m_used.resize(kMaxUsed);
  fclose(file);
  if (content.truncated) {
    Mark("LoadFromStorage() read at most %zu cached and %zu used ZEV; the rest was left.", m_maxCached,
         kMaxUsed);
  }
  PurgeCache();
  Mark("LoadFromStorage() updated cached ZEV: %s", DumpCachedZEVListMap().c_str());
  Mark("LoadFromStorage() updated used ZEV: %s", DumpUsedZEVList().c_str());
  return true;
}

bool ZEVManager::ReadStorage(FILE* file, StorageContent& out, size_t maxCached) {
  char line[1024];
  size_t cached = 0;
  const size_t maxLines = maxCached + std::min(kMaxUsed, std::numeric_limits<size_t>::max() - maxCached);
  for (size_t lines = 0;; ++lines) {
    if (!fgets(line, sizeof line, file)) break;
    if (lines == maxLines) {
      out.truncated = true;
      break;
    }
    char address[256];
    char dataCenter[256];
    long long batchTime = 0;
    long long answerTime = 0;
    int version = 0;
    int fields = sscanf(line, "%255s %255s %lld %lld %d", address, dataCenter, &batchTime,
                        &answerTime, &version);
    if (fields < 4) {
      out.badLine = line;
      return false;
    }
    if (version != kProtocolLevel) continue;
    bool used = address[0] == '*';
    if (used ? out.used.size() == kMaxUsed : cached == maxCached) {
      out.truncated = true;
      continue;
    }
    std::string text = used ? address + 1 : address;
    // Dotted addresses are kept in their canonical form; a host name stays
    // a name, looked up when it is connected to (never here, on the main
    // thread).
    std::string dotted = GDQuery::NumericIPv4(text);
    HostAddr host(dotted.empty() ? text : dotted, kPort);
    if (!dotted.empty()) host.ResolveIPAddress();
    SmartPointer<ZEVInfo> info(new ZEVInfo(host, dataCenter, batchTime, answerTime));
    if (used) {
      info->inUse = true;
      out.used.push_back(info);
    } else {
      out.cached[info->dataCenter].push_back(info);
      ++cached;
    }
  }
  return true;
}

std::map<std::string, ZEVManager::ZEVList> ZEVManager::GetCachedForTesting() {
  ScopeLocker locker(m_lock);
  return m_cached;
}

ZEVManager::ZEVList ZEVManager::GetUsedForTesting() {
  ScopeLocker locker(m_lock);
  return m_used;
}

bool ZEVManager::IsWaitingForTesting() {
  ScopeLocker locker(m_lock);
  return static_cast<bool>(m_waitingCompletion);
}

}  // namespace quorvex
