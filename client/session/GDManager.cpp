/*
 * Asks up to three dispatch servers at once and reduces their answers to one result for the
 * caller. StartQuery fills m_running and starts one GDQuery per address; each completion comes
 * back through OnGDQueryComplete, which counts it, passes the servers of a good reply to
 * ZEVManager and records the response time. When m_running is empty again the batch is over, and
 * the counters and failure flags choose the Result. Response times are loaded on construction and
 * saved after a good reply that names its data centre. Callbacks run after m_lock is released.
 */
#include "client/session/GDManager.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/net/ServerAddressManager.h"
#include "base/thread/ThreadCheck.h"
#include "client/session/LogManager.h"
#include "client/session/MonotonicStamp.h"
#include "client/session/ZEVManager.h"

namespace quorvex {

namespace {

constexpr const char* kFileName = "gd_data";

// Indexed by the numeric value of Result, so the order must follow the enum, and ResultToText's
// upper bound must name its last entry.
const char* const kResultNames[] = {
    "ResultAllSuccess",      "ResultPartialSuccess",  "ResultProtocolLevelNotSupported",
    "ResultCertificateError", "ResultFailedWithError", "ResultAllTimeout",
};

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
SmartPointer<GDManager>& InstanceSlot() {
  static SmartPointer<GDManager>* slot = new SmartPointer<GDManager>;
  return *slot;
}

LogChannel* GdChannel() { return LogManager::Instance()->Channel("gd"); }

// The fetcher's code for a rejected server certificate.
constexpr int32_t kCertificateError = -1005;

}  // namespace

GDManager* GDManager::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  SmartPointer<GDManager>& slot = InstanceSlot();
  // The constructor, with its file read, runs while InstanceMutex is held. Nothing it calls may
  // come back to Instance, because std::mutex is not recursive.
  if (!slot) slot = SmartPointer<GDManager>(new GDManager);
  return slot.get();
}

void GDManager::ResetForTesting() {
  SmartPointer<GDManager> old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old.swap(InstanceSlot());
  }
  // The reference in old is declared outside this block, so the locker lets go of m_lock before
  // the manager can be destroyed.
  if (old) {
    ScopeLocker locker(old->m_lock);
    old->m_emptyBatch.Cancel();
  }
}

const char* GDManager::ResultToText(Result result) {
  if (result < ResultAllSuccess || result > ResultAllTimeout) return "ResultUnknown";
  return kResultNames[result];
}

FileSystem::PathString GDManager::StoragePath() {
  return FileSystem::Instance()
      ->GetSystemDirectory(FileSystem::kApplicationSupportDirectory)
      .Append(kFileName);
}

GDManager::GDManager() {
  GdChannel()->Start(this, "GDManager construct");
  LoadData();
}

GDManager::~GDManager() = default;

// StartQuery copies this value and the ones set below into each query it creates, so a change
// reaches the next batch, not the running one.
void GDManager::SetClientType(Dastrel::CLIENT_TYPE type) {
  ScopeLocker locker(m_lock);
  m_clientType = type;
}

void GDManager::SetClientVersion(const std::string& version) {
  ScopeLocker locker(m_lock);
  m_clientVersion = version;
}

void GDManager::SetCACertificateFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  m_caFile = path;
}

void GDManager::SetDeviceId(const std::string& deviceId) {
  ScopeLocker locker(m_lock);
  m_deviceId = deviceId;
}

void GDManager::SetMaxResponseTimes(size_t count) {
  ScopeLocker locker(m_lock);
  m_maxResponseTimes = count;
}

std::map<std::string, int32_t> GDManager::GetDataCenterResponseTimeMap() const {
  ScopeLocker locker(m_lock);
  return m_responseTimes;
}

void GDManager::SetStaticZEVFromHijackForTesting(bool hijack) {
  ScopeLocker locker(m_lock);
  m_hijack = hijack;
}

bool GDManager::StaticZEVFromHijack() const {
  ScopeLocker locker(m_lock);
  return m_hijack;
}

bool GDManager::StartQuery(GDManagerQueryCallback* callback) {
  QV_ASSERT_MAIN_THREAD();
  ScopeLocker locker(m_lock);
  if (!m_running.empty()) {
    GdChannel()->Mark(this, "StartQuery (skipped because already querying)");
    return false;
  }
  GdChannel()->Mark(this, "StartQuery");
  // Drops the report still posted for an earlier empty batch, which would otherwise arrive during
  // this one.
  m_emptyBatch.Cancel();
  m_callback = callback;
  m_batchStart = WallClockMillis();
  m_hijack = false;
  m_protocolLevelFailed = false;
  m_certificateFailed = false;
  m_successes = 0;
  m_timeouts = 0;

  std::vector<std::string> addresses =
      ServerAddressManager::Instance()->GetAllAddresses(ServerAddressManager::kDispatchServer);
  // A shuffle picks which servers are asked when there are too many: each position i swaps with a
  // random one from 0 to i, then the list is cut to three. With three or fewer the order is left
  // alone.
  if (addresses.size() > kMaxQueries) {
    for (size_t i = 1; i < addresses.size(); ++i) {
      size_t j = static_cast<size_t>(rand()) % (i + 1);
      std::swap(addresses[i], addresses[j]);
    }
    addresses.resize(kMaxQueries);
  }
  // Kept for the final verdict, which compares the successes and the timeouts with the number of
  // queries started.
  m_started = static_cast<int32_t>(addresses.size());
  if (addresses.empty()) {
    // Nothing to wait for: the batch fails at once rather than never ending.
    GdChannel()->Mark(this, "StartQuery no dispatch server address");
    TaskRunner::PostClosureInMainThread(
        FROM_HERE, m_emptyBatch.Wrap(BindSmart(this, &GDManager::FinishEmptyBatch)));
    return true;
  }
  for (const std::string& address : addresses) {
    SmartPointer<GDQuery> query = GDQuery::Create(address);
    query->SetClientType(m_clientType);
    query->SetClientVersion(m_clientVersion);
    query->SetDeviceId(m_deviceId);
    query->SetExtraRequestParameters(m_extraParameters);
    query->SetCACertificateFile(m_caFile.GetString());
    m_running.insert(query);
    GdChannel()->Start(query.get(), "Start GDQuery to %s", address.c_str());
    // Start only posts its first step, so holding m_lock here is fine, and no completion can run
    // before the whole batch is in m_running. The query is bound into its own completion so that
    // OnGDQueryComplete knows which one ended.
    query->Start(BindSmart(this, &GDManager::OnGDQueryComplete, query));
  }
  return true;
}

void GDManager::FinishEmptyBatch() {
  QV_ASSERT_MAIN_THREAD();
  GDManagerQueryCallback* callback;
  {
    ScopeLocker locker(m_lock);
    // With queries running, m_callback belongs to their batch and must not be taken here.
    if (!m_running.empty()) return;
    GdChannel()->Mark(this, "All GD query complete, return %s",
                      ResultToText(ResultFailedWithError));
    callback = m_callback;
    m_callback = nullptr;
  }
  if (callback) callback->OnGDManagerQueryAllComplete(ResultFailedWithError);
}

std::string GDManager::DumpResponseTimesLocked() const {
  std::string text;
  char item[512];
  for (const auto& [name, ms] : m_responseTimes) {
    // Milliseconds are printed as seconds with three decimals: 1234 gives "1.234" and 50 gives
    // "0.050".
    snprintf(item, sizeof item, "%s(%d.%03d) ", name.c_str(), ms / 1000, ms % 1000);
    text += item;
  }
  return text;
}

void GDManager::OnGDQueryComplete(SmartPointer<GDQuery> query) {
  QV_ASSERT_MAIN_THREAD();
  GDManagerQueryCallback* successCallback = nullptr;
  GDManagerQueryCallback* completeCallback = nullptr;
  Result result = ResultAllSuccess;
  {
    ScopeLocker locker(m_lock);
    // Membership in m_running is what makes a completion count; a query that is absent or already
    // erased changes no counter.
    if (!query || !m_running.count(query)) return;
    LogChannel* channel = GdChannel();
    GDQuery::State state = query->GetState();
    if (state == GDQuery::StateComplete) {
      ++m_successes;
      std::vector<std::string> servers = query->GetRBSIPs();
      if (query->GetClientMessage() == kHijackMarker) {
        m_hijack = true;
        // Recorded for the logs; it never relaxes certificate checks.
        channel->Mark(this, "Imposed server list from %s (certificate checks unchanged)",
                      query->GetServer().c_str());
      }
      std::string dataCenter = query->GetClientVariable("ZEV_PDC");
      std::string gdDataCenter = query->GetClientVariable("GD_DC");
      int64_t now = WallClockMillis();
      std::string list;
      for (const std::string& server : servers) list += server + " ";
      channel->End(query.get(), "GDQuery return ZEV:%s in DC:%s", list.c_str(), dataCenter.c_str());
      // A server that left the placeholder in its reply has not named its data centre, so there is
      // no key to record the time under.
      if (!gdDataCenter.empty() && gdDataCenter != kUnfilledDataCenter) {
        if (size_t dropped = RecordResponseTimeLocked(gdDataCenter, query->GetQueryTime())) {
          channel->Mark(this, "Dropped the response time of %zu DC past the bound of %zu", dropped,
                        m_maxResponseTimes);
        }
        channel->Mark(this, "Update lastest DC response time %s", DumpResponseTimesLocked().c_str());
        SaveDataLocked();
      }
      ZEVManager::ZEVList infos;
      for (size_t i = 0; i < servers.size(); ++i) {
        HostAddr host(servers[i], ZEVManager::kPort);
        host.ResolveIPAddress();
        // Adding the index gives the servers of one reply distinct, rising values in reply order:
        // with now at 1000, three servers get 1000, 1001 and 1002.
        infos.push_back(SmartPointer<ZEVManager::ZEVInfo>(new ZEVManager::ZEVInfo(
            host, dataCenter, m_batchStart, now + static_cast<int64_t>(i))));
      }
      ZEVManager::Instance()->AddZEV(infos);
      if (m_callback) {
        channel->Mark(this, "One GD query success");
        successCallback = m_callback;
      }
    } else if (state == GDQuery::StateErrorConnectTimeout) {
      channel->End(query.get(), "GDQuery timeout");
      ++m_timeouts;
    } else {
      if (state == GDQuery::StateErrorNotSupportProtocolLevel) {
        m_protocolLevelFailed = true;
      } else if (query->GetLastError() == kCertificateError) {
        // A rejected certificate has no state of its own in GDQuery; it ends as a failed
        // connection, and the fetcher's error code tells it apart.
        m_certificateFailed = true;
      }
      channel->End(query.get(), "GDQuery response error %s", GDQuery::StateToText(state));
    }
    m_running.erase(query);
    if (m_running.empty()) {
      // The order is the priority. One success and two timeouts give ResultPartialSuccess; two
      // timeouts and one protocol refusal give ResultProtocolLevelNotSupported; two timeouts and
      // one HTTP error give ResultFailedWithError, since ResultAllTimeout needs every query to
      // have timed out.
      if (m_successes == m_started) {
        result = ResultAllSuccess;
      } else if (m_successes > 0) {
        result = ResultPartialSuccess;
      } else if (m_protocolLevelFailed) {
        result = ResultProtocolLevelNotSupported;
      } else if (m_certificateFailed) {
        result = ResultCertificateError;
      } else if (m_timeouts == m_started) {
        result = ResultAllTimeout;
      } else {
        result = ResultFailedWithError;
      }
      channel->Mark(this, "All GD query complete, return %s", ResultToText(result));
      // Cleared under the lock before the final report, so the callback can start a new batch from
      // inside it without its new pointer being wiped afterwards.
      completeCallback = m_callback;
      m_callback = nullptr;
    }
  }
  // Called without the lock; everything here runs on the main thread, so the
  // order of the reports is kept.
  if (successCallback) successCallback->OnGDManagerQuerySuccess(query);
  if (completeCallback) completeCallback->OnGDManagerQueryAllComplete(result);
}

// m_responseTimes and m_recordedAt hold the same keys and must change together. With a bound of 2,
// recording A, B, A, C numbers them A=3, B=2, C=4, so B goes. A bound of 0 drops even the entry
// just recorded.
size_t GDManager::RecordResponseTimeLocked(const std::string& dataCenter, int32_t ms) {
  m_responseTimes[dataCenter] = ms;
  m_recordedAt[dataCenter] = ++m_records;
  size_t dropped = 0;
  while (m_responseTimes.size() > m_maxResponseTimes) {
    auto oldest = std::min_element(m_recordedAt.begin(), m_recordedAt.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    m_responseTimes.erase(oldest->first);
    m_recordedAt.erase(oldest);
    ++dropped;
  }
  return dropped;
}

void GDManager::LoadData() {
  ScopeLocker locker(m_lock);
  FILE* file = FileSystem::Instance()->OpenMovedFile(FileSystem::kCachesDirectory, kFileName, StoragePath(), "r");
  LogChannel* channel = GdChannel();
  if (!file) {
    channel->Mark(this, "LoadData() fail on open file.");
    return;
  }
  m_responseTimes.clear();
  m_recordedAt.clear();
  // Parsed into a local map first, so a file with a bad line contributes none of its entries.
  std::map<std::string, int32_t> times;
  std::string badLine;
  bool truncated = false;
  if (!ReadResponseTimes(file, times, badLine, m_maxResponseTimes, &truncated)) {
    channel->Mark(this, "LoadData() parse line failed:%s", badLine.c_str());
    fclose(file);
    channel->Mark(this, "LoadData() reset DC response time");
    FileSystem::Instance()->RemoveFile(StoragePath());
    return;
  }
  fclose(file);
  // Going through RecordResponseTimeLocked gives each loaded entry its number in m_recordedAt,
  // which later evictions depend on.
  for (const auto& [name, ms] : times) RecordResponseTimeLocked(name, ms);
  if (truncated) {
    channel->Mark(this, "LoadData() read at most %zu DC response times; the rest was left.",
                  m_maxResponseTimes);
  }
  channel->Mark(this, "LoadData() lastest DC response time %s", DumpResponseTimesLocked().c_str());
}

bool GDManager::ReadResponseTimes(FILE* file, std::map<std::string, int32_t>& out,
                                  std::string& badLine, size_t maxRecords, bool* truncated) {
  char line[1024];
  for (size_t lines = 0; fgets(line, sizeof line, file); ++lines) {
    // Tested after a further line was read, so a file of exactly maxRecords lines is not reported
    // as truncated. Lines are counted, not names, so duplicates use up the allowance too.
    if (lines == maxRecords) {
      if (truncated) *truncated = true;
      break;
    }
    char name[256];
    int ms = 0;
    // The width 255 leaves room for the terminating null in name. A blank line, or a name without
    // a number, yields fewer than two fields and fails the whole read.
    if (sscanf(line, "%255s\t%d", name, &ms) != 2) {
      badLine = line;
      return false;
    }
    // When a name occurs twice, the later line wins.
    out[name] = ms;
  }
  return true;
}

// Rewrites the whole file from memory, so entries evicted by the bound vanish from it as well. A
// name the filter skips stays in m_responseTimes but is not kept across a restart.
void GDManager::SaveDataLocked() {
  std::string content;
  char line[1024];
  for (const auto& [name, ms] : m_responseTimes) {
    // A name with white space, none or one longer than the reader takes
    // would not read back.
    if (name.empty() || name.size() > 255 || name.find_first_of(" \t\n\r\v\f") != std::string::npos) {
      continue;
    }
    // At most 255 bytes of name, a tab, 11 characters of number and a newline make 268, well
    // inside the buffer.
    int n = snprintf(line, sizeof line, "%s\t%d\n", name.c_str(), ms);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) content.append(line, static_cast<size_t>(n));
  }
  if (!FileSystem::Instance()->SaveToFile(StoragePath(), content)) {
    GdChannel()->Mark(this, "SaveData() fail on open file.");
  }
}

}  // namespace quorvex
