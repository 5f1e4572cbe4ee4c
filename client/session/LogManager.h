#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/Closure.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"
#include "client/session/Dastrel.h"
#include "client/session/LogUploader.h"
#include "client/session/MonotonicStamp.h"

namespace quorvex {

class LogManager;

// A named log channel: lines and per-object timing marks.
// Threads: any. Created and owned by the LogManager (one per name, never
// removed); lives as long as the manager.
class LogChannel : public SmartObjectBase {
 public:
  // Objects timed at once at most unless set otherwise; honest use times a
  // few dozen (queries, connections, registries).
  static constexpr size_t kDefaultMaxMarks = 4096;

  LogChannel(LogManager* manager, std::string name);

  // Past this many objects timed at once, a new one's line is written but
  // its time not kept (one log line each time the bound is reached).
  void SetMaxMarks(size_t count);

  const std::string& GetName() const { return m_name; }

  // One line on the channel; the formatted text is cut to 1022 characters.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Timed lines for one object: Start begins timing it, Mark reports the
  // time since its start, End reports it and forgets the object.
  void Start(const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Mark(const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void End(const void* object, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  enum class Kind { kStart, kMark, kEnd };
  void Timed(Kind kind, const void* object, const char* format, va_list args);
  void Record(const void* object, MonotonicStamp now, bool known) REQUIRES(m_lock);

  Lock m_lock;
  LogManager* const m_manager;
  const std::string m_name;
  std::map<const void*, MonotonicStamp> m_marks GUARDED_BY(m_lock);
  size_t m_maxMarks GUARDED_BY(m_lock) = kDefaultMaxMarks;
  bool m_marksFull GUARDED_BY(m_lock) = false;
};

// The engine's own log. Every line goes to the debug log, into the rolling
// backup ("backup_logs", 256 lines a file) and, as the upload policy allows,
// into the log files under "logs" that are uploaded later.
// Threads: any thread may print; file appends run on the "LogManager" runner
// or on the thread of a synchronous save. One per process (Instance), never
// destroyed outside tests (ResetForTesting drops it).
class LogManager : public SmartObjectBase {
 public:
  enum UploadPolicy : int {
    UploadPolicyNone = 0,
    UploadPolicyLogOnly = 1,
    UploadPolicyAll = 2,
  };

  static constexpr size_t kMaxLineLength = 1022;
  static constexpr size_t kBackupLinesPerFile = 256;
  static constexpr size_t kMaxPendingLines = 300;
  static constexpr uint64_t kLogFileRollBytes = 65536;
  static constexpr uint32_t kAutoSaveDelayMs = 60000;
  // The most a backup file written here holds: 256 lines of at most 1022
  // characters and their line ends.
  static constexpr size_t kMaxBackupFileBytes = kBackupLinesPerFile * (kMaxLineLength + 1);
  // Backup file names listed at most when the backup log is gathered, unless
  // set otherwise: a file holds 256 lines, so this is a million lines of one
  // run, far more than a run prints.
  static constexpr size_t kDefaultMaxBackupFilesListed = 4096;

  static LogManager* Instance();
  // Test-only: stops the automatic save, waits for queued writes and drops
  // the manager; the next Instance starts a fresh one.
  static void ResetForTesting();
  // Test-only: waits until the writes queued so far have run.
  static void FlushForTesting();

  LogChannel* Channel(const char* name);
  void Print(const char* channel, const char* text);
  // Moves the pending lines into the current log file, on this thread or on
  // the "LogManager" runner.
  void SaveLog(bool synchronous);

  // Uploads the saved log files to the collector, in the background (with
  // current, the file being written too; the next save begins another).
  void SendSavedLogs(bool current, const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                     const std::string& clientVersion);

  void SetUploadPolicy(UploadPolicy policy);
  UploadPolicy GetUploadPolicy() const;
  void SetCACertFile(const FileSystem::PathString& path);
  FileSystem::PathString GetCACertFile() const;

  // The oldest backup file, a skip line when files were left out, the newest
  // four files and the lines still in memory. Always true. Each file is read
  // up to the bound below; a longer one (not written here) is cut there, with
  // one log line. Only the newest files up to the listing bound are listed:
  // with more in the directory, the oldest listed stands for the oldest (one
  // log line).
  bool GetBackupLog(std::string& out);
  // Bytes read at most of one backup file (kMaxBackupFileBytes unless set).
  void SetMaxBackupReadBytes(size_t bytes);
  // Backup file names listed at most (kDefaultMaxBackupFilesListed unless
  // set; at least five, the files the backup log shows).
  void SetMaxBackupFilesListed(size_t count);

  // Structured event lines on the channel "log". Times are monotonic stamps;
  // a null stage time is left out.
  void LogGDQuery(MonotonicStamp start, const std::string& ip, bool ok, MonotonicStamp end,
                  const std::string& error);
  void LogLBSQuery(MonotonicStamp start, const std::string& ip, bool ok, MonotonicStamp end,
                   const std::string& error);
  void LogZEVConnect(MonotonicStamp start, const std::string& ip, bool reconnect, bool ok,
                     MonotonicStamp connected, MonotonicStamp ready, MonotonicStamp accepted,
                     MonotonicStamp end, const std::string& error);
  void LogUserConnect(MonotonicStamp start, bool reconnect, bool ok, MonotonicStamp end,
                      const std::string& error);
  void LogAlert(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Uploads the rolling backup log to the report endpoint, in the
  // background, once.
  void SendBackupLog(const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                     const std::string& clientVersion);

  // The runner that writes log files (and later runs uploads).
  static SmartPointer<ThreadTaskRunner> GetTaskRunner();

  // "logs" and "backup_logs" under the caches directory.
  static FileSystem::PathString LogDirectory();
  static FileSystem::PathString BackupLogDirectory();

  // Test-only: the log file lines are appended to now (empty before the
  // first save).
  FileSystem::PathString GetCurrentLogFileForTesting() const;

 private:
  LogManager();
  ~LogManager() override;

  void AppendBackupLocked(const std::string& line) REQUIRES(m_lock);
  void WriteBatch(const FileSystem::PathString& path, const std::list<std::string>& batch);
  void QueryLine(const char* kind, MonotonicStamp start, const std::string& ip, bool ok,
                 MonotonicStamp end, const std::string& error);
  std::string Since(MonotonicStamp stamp) const;
  void ScheduleAutoSave();
  void AutoSave();
  LogUploadIdentity Identity(const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                             const std::string& clientVersion);
  SmartPointer<LogUploader> Uploader();

  mutable Lock m_lock;
  const MonotonicStamp m_startTime;
  std::map<std::string, SmartPointer<LogChannel>> m_channels GUARDED_BY(m_lock);
  std::list<std::string> m_pendingLines GUARDED_BY(m_lock);
  FileSystem::PathString m_caCertFile GUARDED_BY(m_lock);
  FileSystem::PathString m_currentLogFile GUARDED_BY(m_lock);
  uint64_t m_currentLogBytes GUARDED_BY(m_lock) = 0;
  Lock m_fileLock;
  UploadPolicy m_policy GUARDED_BY(m_lock) = UploadPolicyLogOnly;
  std::list<std::string> m_backupLines GUARDED_BY(m_lock);
  size_t m_maxBackupReadBytes GUARDED_BY(m_lock) = kMaxBackupFileBytes;
  size_t m_maxBackupFilesListed GUARDED_BY(m_lock) = kDefaultMaxBackupFilesListed;
  // Second and sequence of the last backup file, so names never repeat.
  int64_t m_lastBackupSecond = -1;
  unsigned m_backupSequence = 0;
  CancelableClosure m_autoSave;
  SmartPointer<LogUploader> m_uploader GUARDED_BY(m_lock);
};

// "%02d:%02d:%02d.%03d": hours (not wrapped), minutes, seconds, milliseconds.
std::string TimeDiffString(int64_t ms);

}  // namespace quorvex
