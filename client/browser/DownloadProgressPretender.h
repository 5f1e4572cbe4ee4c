#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "app/RepDevice.h"
#include "base/memory/SmartObjectBase.h"
#include "base/task/Closure.h"

namespace quorvex {

class DownloadProgressPretenderDelegate {
 public:
  virtual ~DownloadProgressPretenderDelegate() = default;
  virtual void ReportDownloadProgress(const DownloadID& id, long long size) = 0;
};

// Plausible progress for downloads the server moves to cloud storage, where
// the device learns only of the start and the end: once a transfer starts,
// one random step a second up to 90 % of the expected size, one download at
// a time in start order, then 90 to 95 %, and the whole size at completion.
// Threads: main thread only (checked). Owned by the browser client, which is
// its delegate; posted ticks hold a reference, so the client calls
// ClearDelegate before it lets go, and a tick still queued then ends the
// ticks without drawing or reporting.
class DownloadProgressPretender : public SmartObjectBase {
 public:
  static constexpr int kTickMs = 1000;
  static constexpr double kCeiling = 0.9;
  static constexpr long long kStep = 2097152;
  static constexpr long long kLargeStep = 6291456;

  struct DownloadProgressRecord {
    DownloadID id;
    long long reported = -1;
    long long contentLength = 0;
    long long progress = 0;
    CloudStorageProvider provider = kCloudStorageNone;
  };

  // random draws the steps and final percentages (the C library's rand,
  // seeded with the time, unless a test gives its own).
  explicit DownloadProgressPretender(DownloadProgressPretenderDelegate* delegate,
                                     Callback<int()> random = Callback<int()>());

  void SetContentLength(const DownloadID& id, long long length);
  void SetDownloadProgress(const DownloadID& id, long long size);
  void RecordCloudStorageProvider(const DownloadID& id, CloudStorageProvider provider);
  // Starts the simulation; a download already simulated goes on as it was.
  void ReportProgress(const DownloadID& id);
  // Ends the simulation and forgets the download; completed reports the
  // whole content length first.
  void StopReport(const DownloadID& id, bool completed);
  // Null for an unknown download.
  const DownloadProgressRecord* GetRecord(const DownloadID& id) const;
  void ClearDelegate();

 protected:
  ~DownloadProgressPretender() override;

 private:
  DownloadProgressRecord* Find(const DownloadID& id) const;
  void PostTick();
  void ScheduleReportProgress();
  void Report(const DownloadID& id, long long size);

  DownloadProgressPretenderDelegate* m_delegate;
  Callback<int()> m_random;
  bool m_scheduled = false;
  std::map<std::string, std::unique_ptr<DownloadProgressRecord>> m_records;
  std::list<DownloadProgressRecord*> m_active;
};

}  // namespace quorvex
