#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "client/session/Dastrel.h"

namespace quorvex {

// Who is uploading: the form fields every upload carries, and the CA file
// its requests trust.
struct LogUploadIdentity {
  std::string deviceId;
  Dastrel::CLIENT_TYPE clientType = Dastrel::CLIENT_TYPE(0);
  std::string clientVersion;
  std::string clientId;
  bool wifi = false;
  FileSystem::PathString caFile;
};

// Uploads the saved log files to the collector in chunks of about 100 KiB
// (deleting each file once all of it was taken) and the backup log to the
// report endpoint. Uploads run one after the other in the order queued; a
// request blocks the runner until it ends; the one-second pauses between
// chunks are timers, so log saves queued meanwhile run in between (they
// never write to a file being uploaded: the file in use is left out).
// Threads: the "LogManager" runner only (checked). Owned by the log
// manager; queued work holds a reference.
class LogUploader : public SmartObjectBase {
 public:
  static constexpr size_t kChunkBytes = 102400;
  static constexpr int kPauseMs = 1000;
  static constexpr long kChunkTimeoutMs = 60000;
  static constexpr long kBackupTimeoutMs = 10000;

  explicit LogUploader(SmartPointer<ThreadTaskRunner> runner);
  // Test-only: the pause between requests (kPauseMs unless set).
  static void SetPauseMsForTesting(int ms);
  // Test-only: the backup request's time-out (kBackupTimeoutMs unless set),
  // so that a test on a busy machine waits for its peer's answer.
  static void SetBackupTimeoutMsForTesting(long ms);

  // The form fields of one saved-log chunk: the identity, the chunk number
  // and the chunk gzip-compressed in URL-safe Base64 with "z" (the plain
  // chunk, without "z", when compression fails). Any thread.
  static std::vector<std::pair<std::string, std::string>> ChunkFields(const std::string& chunk, long chunkNumber,
                                                                      const LogUploadIdentity& identity);

  // Sends the files in list order; a failed chunk ends the upload, leaving
  // that file and the later ones for the next upload.
  void QueueSavedLogs(std::vector<FileSystem::PathString> paths, LogUploadIdentity identity);
  // Sends backupText (gathered when the upload's turn came) once.
  void QueueBackupLog(Callback<std::string()> backupText, LogUploadIdentity identity);
  // Runner only. Ends the uploads for good: queued jobs and a file paused
  // between its chunks send nothing more (its files stay for a later
  // uploader), and later queueing is ignored.
  void Stop();

 private:
  struct SavedLogs;
  ~LogUploader() override;

  void Enqueue(Closure job);
  void JobDone();
  void NextFile(std::shared_ptr<SavedLogs> job);
  void NextChunk(std::shared_ptr<SavedLogs> job);
  void AfterLastChunk(std::shared_ptr<SavedLogs> job);
  bool SendSavedLog(const std::string& chunk, long chunkNumber, const LogUploadIdentity& identity);
  void SendBackupLog(const std::string& text, const LogUploadIdentity& identity);

  SmartPointer<ThreadTaskRunner> m_runner;
  std::deque<Closure> m_jobs;
  bool m_busy = false;
  bool m_stopped = false;
};

}  // namespace quorvex
