#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/net/HostAddr.h"
#include "base/net/ProxySocketStream.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"

namespace quorvex {

// The registry of rendering servers the client may connect to: candidates
// from dispatch answers grouped by data centre, and the servers connected to
// (most recent first), kept in "zev_data" across restarts.
// Threads: any (one recursive lock); its callers run on the main thread, and
// a waiting completion always runs as a closure posted there. One per process
// (Instance), never destroyed outside tests (ResetForTesting).
class ZEVManager {
 public:
  // One rendering-server candidate. Times are wall-clock milliseconds since
  // 1970 (64-bit): they rank entries and age them across restarts.
  class ZEVInfo : public SmartObjectBase {
   public:
    ZEVInfo(const HostAddr& address, std::string dataCenter, int64_t batchTime,
            int64_t answerTime)
        : address(address),
          dataCenter(std::move(dataCenter)),
          batchTime(batchTime),
          answerTime(answerTime) {}

    HostAddr address;
    std::string dataCenter;
    int64_t batchTime = 0;
    int64_t answerTime = 0;
    bool inUse = false;
    std::vector<ProxySocketStream::ProxySetting> proxySettings;
  };
  using ZEVList = std::vector<SmartPointer<ZEVInfo>>;

  static constexpr size_t kMaxUsed = 32;
  // Cached entries kept at most, unless set otherwise: dispatch answers
  // name a few servers each and entries leave when handed out or a day old,
  // so honest use holds tens.
  static constexpr size_t kDefaultMaxCached = 512;
  static constexpr int64_t kMaxAgeMs = 86400000;
  static constexpr int kProtocolLevel = 33;
  static constexpr uint16_t kPort = 443;

  static ZEVManager* Instance();
  // Test-only: drops the registry (a waiting completion is destroyed unrun,
  // and one already posted still runs: it holds nothing of this); the next
  // Instance loads the file afresh.
  static void ResetForTesting();

  // False only when the file cannot be opened.
  bool LoadFromStorage();
  // False when the file cannot be written; memory stays as it is.
  bool SaveToStorage();

  void AddZEV(const ZEVList& list);
  void AddUsedZEV(SmartPointer<ZEVInfo> info);
  unsigned GetZEVCount();
  // Hands out up to n candidates, removing them: the data centre whose
  // dispatch server answered fastest first, then the others in turn; with
  // none cached and fallback mode on, the used servers in rotation.
  ZEVList GetTopZEV(unsigned n);
  // Takes the completion (true) and posts it to the main thread once
  // candidates are there; false while another completion waits (this one is
  // destroyed unrun). A caller that may die first binds it weakly.
  bool WaitForZEVReady(Closure completion);
  void CancelWait();
  void EnableFallbackMode(bool enable);
  // Bounds the cached entries from the next add or load on: past it the
  // oldest batches' entries are dropped (one log line per add or load).
  void SetMaxCachedEntries(size_t count);
  // Drops cached entries older than 24 hours, or dated in the future. Ages
  // are computed without overflow whatever times the file held.
  void PurgeCache();

  std::string DumpCachedZEVListMap();
  static std::string DumpCachedZEVList(const ZEVList& list);
  std::string DumpUsedZEVList();

  // Orders entries of one data centre: newer batch first, then earlier answer.
  static bool ZEVCompare(const SmartPointer<ZEVInfo>& a, const SmartPointer<ZEVInfo>& b);
  // How often ZEVCompare has run in this process (for tests of the cost).
  static uint64_t GetComparisonsForTesting() { return s_comparisons.load(std::memory_order_relaxed); }

  static FileSystem::PathString StoragePath();

  // What "zev_data" holds, as read.
  struct StorageContent {
    std::map<std::string, ZEVList> cached;
    ZEVList used;
    // The first line with fewer than four fields, when there was one.
    std::string badLine;
    // Entries or lines past the bounds that were left unread or dropped.
    bool truncated = false;
  };
  // Reads the file's lines (each at most 1023 bytes); false at the first
  // line with fewer than four fields. Lines of another version are skipped.
  // At most maxCached + kMaxUsed lines are read (what SaveToStorage writes
  // at most), and at most maxCached cached and kMaxUsed used entries kept;
  static bool ReadStorage(FILE* file, StorageContent& out, size_t maxCached = kDefaultMaxCached);

  // Test-only views.
  std::map<std::string, ZEVList> GetCachedForTesting();
  ZEVList GetUsedForTesting();
  bool IsWaitingForTesting();

 private:
  ZEVManager();
  ~ZEVManager();

  void Mark(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Drops the oldest cached entries past the bound, and the data centres
  // left empty once there are more than the bound; how many entries went.
  size_t TrimCached() REQUIRES(m_lock);
  static std::string DumpWithDataCenter(const ZEVList& list);

  Lock m_lock;
  std::map<std::string, ZEVList> m_cached GUARDED_BY(m_lock);
  bool m_fallback GUARDED_BY(m_lock) = false;
  ZEVList m_used GUARDED_BY(m_lock);
  size_t m_maxCached GUARDED_BY(m_lock) = kDefaultMaxCached;
  Closure m_waitingCompletion GUARDED_BY(m_lock);
  static inline std::atomic<uint64_t> s_comparisons{0};
};

}  // namespace quorvex
