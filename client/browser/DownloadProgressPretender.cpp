/*
 * Feeds a delegate invented download progress that climbs in random steps towards a ceiling below
 * or at the content length's scale, then reports the full length when a download stops as
 * completed. SetContentLength creates the record, so it must come before the other calls for an
 * id. The map owns the records, while m_active points to those being reported, in the order
 * ReportProgress added them. One delayed tick at a time advances the first usable entry, and the
 * others wait until StopReport removes it.
 */
#include "client/browser/DownloadProgressPretender.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/task/TaskRunner.h"
#include "base/thread/ThreadCheck.h"

namespace quorvex {

DownloadProgressPretender::DownloadProgressPretender(DownloadProgressPretenderDelegate* delegate,
                                                     Callback<int()> random)
    : m_delegate(delegate), m_random(std::move(random)) {
  QV_ASSERT_MAIN_THREAD();
  // The C generator is seeded only when the caller brings no source of numbers.
  if (!m_random) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_random = [] { return std::rand(); };
  }
}

DownloadProgressPretender::~DownloadProgressPretender() = default;

DownloadProgressPretender::DownloadProgressRecord* DownloadProgressPretender::Find(const DownloadID& id) const {
  auto it = m_records.find(id.ToHexString());
  return it == m_records.end() ? nullptr : it->second.get();
}

const DownloadProgressPretender::DownloadProgressRecord* DownloadProgressPretender::GetRecord(
    const DownloadID& id) const {
  QV_ASSERT_MAIN_THREAD();
  return Find(id);
}

void DownloadProgressPretender::ClearDelegate() {
  QV_ASSERT_MAIN_THREAD();
  m_delegate = nullptr;
}

void DownloadProgressPretender::SetContentLength(const DownloadID& id, long long length) {
  QV_ASSERT_MAIN_THREAD();
  std::unique_ptr<DownloadProgressRecord>& record = m_records[id.ToHexString()];
  if (!record) record = std::make_unique<DownloadProgressRecord>();
  record->id = id;
  record->contentLength = std::max(0LL, length);
}

void DownloadProgressPretender::SetDownloadProgress(const DownloadID& id, long long size) {
  QV_ASSERT_MAIN_THREAD();
  DownloadProgressRecord* record = Find(id);
  // A received size counts only while the length is unknown, since ReportProgress then uses it as
  // the length.
  if (record && record->contentLength == 0) record->progress = size;
}

void DownloadProgressPretender::RecordCloudStorageProvider(const DownloadID& id, CloudStorageProvider provider) {
  QV_ASSERT_MAIN_THREAD();
  if (DownloadProgressRecord* record = Find(id)) record->provider = provider;
}

void DownloadProgressPretender::ReportProgress(const DownloadID& id) {
  QV_ASSERT_MAIN_THREAD();
  DownloadProgressRecord* record = Find(id);
  if (!record) return;
  // With no length and 5000 bytes received, 5000 becomes the length, and later SetDownloadProgress
  // calls are ignored. With neither known, nothing is started.
  if (record->contentLength <= 0) record->contentLength = record->progress;
  if (record->contentLength <= 0) return;
  // The active list holds each record once: a stop removes one entry and
  // frees the record.
  if (std::find(m_active.begin(), m_active.end(), record) != m_active.end()) return;
  record->reported = 0;
  m_active.push_back(record);
  if (!m_scheduled) PostTick();
}

void DownloadProgressPretender::PostTick() {
  m_scheduled = true;
  // The closure holds a strong reference, so a pending tick keeps this object alive; ClearDelegate
  // is what ends the chain.
  TaskRunner::PostDelayedClosureInMainThread(
      FROM_HERE, [self = SmartPointer<DownloadProgressPretender>(this)] { self->ScheduleReportProgress(); }, kTickMs);
}

void DownloadProgressPretender::ScheduleReportProgress() {
  QV_ASSERT_MAIN_THREAD();
  // The owner let go: the ticks end here.
  if (!m_delegate) {
    m_scheduled = false;
    return;
  }
  DownloadProgressRecord* record = nullptr;
  for (DownloadProgressRecord* candidate : m_active) {
    if (candidate->contentLength > 0 && candidate->reported >= 0) {
      record = candidate;
      break;
    }
  }
  if (!record) {
    m_scheduled = false;
    return;
  }
  const double ceiling = kCeiling * static_cast<double>(record->contentLength);
  if (static_cast<double>(record->reported) >= ceiling) {
    // Parked at its final value: the downloads behind it wait for its stop.
    m_scheduled = false;
    return;
  }
  // A non-negative draw gives a step from 0 to one below the bound, so a tick may report the same
  // size again.
  const long long step = m_random() % (record->provider == kCloudStorageGoogleDrive ? kLargeStep : kStep);
  const long long candidate = record->reported + step;
  if (static_cast<double>(candidate) <= ceiling) {
    record->reported = candidate;
    // The id is copied because the delegate may call StopReport from inside the report, which
    // frees the record.
    const DownloadID id = record->id;
    Report(id, candidate);
    PostTick();
    return;
  }
  // The step would pass the ceiling, so a final value of 90 to 95 percent is drawn instead: a draw
  // of 8 gives 92, and a length of 1000 then reports 920.
  const int percent = m_random() % 6 + 90;
  // The length in single precision, the fraction in double, as the value
  // has always been computed.
  record->reported = static_cast<long long>(static_cast<double>(static_cast<float>(record->contentLength)) *
                                            (static_cast<float>(percent) / 100.0));
  // Cleared before the report, so that a StopReport made inside it can post the tick for the
  // downloads still waiting.
  m_scheduled = false;
  Report(record->id, record->reported);
}

void DownloadProgressPretender::StopReport(const DownloadID& id, bool completed) {
  QV_ASSERT_MAIN_THREAD();
  // Restarts the ticks after a parked download. The list is tested before the removal, so the tick
  // may find nothing left and simply end.
  if (!m_active.empty() && !m_scheduled) PostTick();
  auto it = m_records.find(id.ToHexString());
  if (it == m_records.end()) return;
  // Taking ownership first keeps the pointer valid for the search in m_active and for the last
  // report, by which time the id is already unknown to the map.
  std::unique_ptr<DownloadProgressRecord> record = std::move(it->second);
  m_records.erase(it);
  auto active = std::find(m_active.begin(), m_active.end(), record.get());
  if (active != m_active.end()) m_active.erase(active);
  if (completed && record->contentLength > 0) Report(record->id, record->contentLength);
}

void DownloadProgressPretender::Report(const DownloadID& id, long long size) {
  if (m_delegate) m_delegate->ReportDownloadProgress(id, size);
}

}  // namespace quorvex
