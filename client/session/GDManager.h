#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/thread/Lock.h"
#include "client/session/Dastrel.h"
#include "client/session/GDQuery.h"

namespace quorvex {

class GDManagerQueryCallback;

// Runs batches of up to three dispatch queries in parallel, hands their
// rendering servers to the registry and keeps each data centre's dispatch
// response time (in memory and in "gd_data").
// Threads: main thread (batches and completions); setters and getters from
// any thread, m_lock guarding every field.
// One per process (Instance), never destroyed outside tests.
class GDManager : public SmartObjectBase {
 public:
  enum Result : int {
    ResultAllSuccess = 0,
    ResultPartialSuccess = 1,
    ResultProtocolLevelNotSupported = 2,
    ResultCertificateError = 3,
    ResultFailedWithError = 4,
    ResultAllTimeout = 5,
  };

  static constexpr size_t kMaxQueries = 3;
  static constexpr const char* kHijackMarker = "By Morvane Hijack";
  static constexpr const char* kUnfilledDataCenter = "##GD_DC_ID##";
  // Data centres whose response time is kept at most unless set otherwise:
  // a service runs a few dozen, and each dispatch reply names one.
  static constexpr size_t kDefaultMaxResponseTimes = 256;

  static GDManager* Instance();
  // Test-only: drops the manager; the next Instance loads "gd_data" afresh.
  static void ResetForTesting();

  void SetClientType(Dastrel::CLIENT_TYPE type);
  void SetClientVersion(const std::string& version);
  void SetCACertificateFile(const FileSystem::PathString& path);
  void SetDeviceId(const std::string& deviceId);
  // Bounds the response times kept (in memory and in "gd_data"), from the
  // next record or load on: past it the least recently recorded data centre
  // goes (one log line per record or load).
  void SetMaxResponseTimes(size_t count);

  // Starts a batch unless one runs (false). With no dispatch address the
  // batch fails at once: the callback hears ResultFailedWithError (posted).
  bool StartQuery(GDManagerQueryCallback* callback);
  std::map<std::string, int32_t> GetDataCenterResponseTimeMap() const;
  // Whether a reply of the current or last batch carried the imposed-list
  // marker. For logs only: certificate checks never depend on it.
  bool StaticZEVFromHijack() const;
  void SetStaticZEVFromHijackForTesting(bool hijack);
  static const char* ResultToText(Result result);

  // A query's completion; main thread (posted by the query).
  void OnGDQueryComplete(SmartPointer<GDQuery> query);

  static FileSystem::PathString StoragePath();
  // Reads "gd_data" lines (each at most 1023 bytes); false at the first line
  // that is not a name and a time (badLine holds it). At most maxRecords
  // lines are read (what the manager writes at most); truncated tells
  // whether more were left.
  static bool ReadResponseTimes(FILE* file, std::map<std::string, int32_t>& out,
                                std::string& badLine, size_t maxRecords = kDefaultMaxResponseTimes,
                                bool* truncated = nullptr);

 private:
  GDManager();
  ~GDManager() override;

  void LoadData();
  void SaveDataLocked() REQUIRES(m_lock);
  std::string DumpResponseTimesLocked() const REQUIRES(m_lock);
  // Keeps one data centre's time, as the most recently recorded; drops the
  // least recently recorded ones past the bound (how many went).
  size_t RecordResponseTimeLocked(const std::string& dataCenter, int32_t ms) REQUIRES(m_lock);
  void FinishEmptyBatch();

  mutable Lock m_lock;
  GDManagerQueryCallback* m_callback GUARDED_BY(m_lock) = nullptr;
  Dastrel::CLIENT_TYPE m_clientType GUARDED_BY(m_lock) = Dastrel::CLIENT_TYPE_UNKNOWN;
  std::string m_clientVersion GUARDED_BY(m_lock);
  FileSystem::PathString m_caFile GUARDED_BY(m_lock);
  std::string m_deviceId GUARDED_BY(m_lock);
  std::string m_extraParameters GUARDED_BY(m_lock);
  int64_t m_batchStart GUARDED_BY(m_lock) = 0;
  int32_t m_successes GUARDED_BY(m_lock) = 0;
  int32_t m_timeouts GUARDED_BY(m_lock) = 0;
  bool m_protocolLevelFailed GUARDED_BY(m_lock) = false;
  bool m_certificateFailed GUARDED_BY(m_lock) = false;
  int32_t m_started GUARDED_BY(m_lock) = 0;
  std::set<SmartPointer<GDQuery>> m_running GUARDED_BY(m_lock);
  std::map<std::string, int32_t> m_responseTimes GUARDED_BY(m_lock);
  // When each data centre's time was recorded (a count of records); a loaded
  // file's entries count as recorded in name order, the order it holds them.
  std::map<std::string, uint64_t> m_recordedAt GUARDED_BY(m_lock);
  uint64_t m_records GUARDED_BY(m_lock) = 0;
  size_t m_maxResponseTimes GUARDED_BY(m_lock) = kDefaultMaxResponseTimes;
  bool m_hijack GUARDED_BY(m_lock) = false;
  CancelableClosure m_emptyBatch GUARDED_BY(m_lock);
};

// Receives the reports of one dispatch batch, on the main thread. Not owned
// by the manager.
class GDManagerQueryCallback {
 public:
  virtual void OnGDManagerQuerySuccess(SmartPointer<GDQuery> query) = 0;
  virtual void OnGDManagerQueryAllComplete(GDManager::Result result) = 0;

 protected:
  ~GDManagerQueryCallback() = default;
};

}  // namespace quorvex
