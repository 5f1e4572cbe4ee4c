/*
 * Turns log calls from any thread into time-stamped lines and spreads them over the debug output,
 * a rolling set of backup files and a list of lines kept for upload. Channels format their text
 * and end in Print, which fills both in-memory lists under one manager lock. Backup files are
 * written on the printing thread, while pending lines normally go as batches to a shared task
 * runner. Uploads are posted to that same runner after the saves, so batches queued earlier come
 * first. A main-thread timer saves once a minute and rearms itself.
 */
#include "client/session/LogManager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/system/PlatformUtil.h"
#include "base/task/CompletionEvent.h"
#include "client/session/CorvelClient.h"
#include "client/session/NetworkDetector.h"

namespace quorvex {

namespace {

// Room for a line of kMaxLineLength characters and its terminator.
constexpr size_t kLineBuffer = LogManager::kMaxLineLength + 1;
// One less than the buffer GetBackupLog allocates, which leaves a byte for the terminator it puts
// after each block.
constexpr size_t kBackupReadBlock = 102399;
// The log is the user's alone, like the rest of the data root.
constexpr unsigned kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
// The one channel whose lines are kept for upload under UploadPolicyLogOnly.
constexpr const char* kLogChannel = "log";

// Makes the directory (0700), and takes an existing one's group and other
// access away.
void MakePrivateDirectory(const FileSystem::PathString& dir) {
  FileSystem::Instance()->ForceCreateDirectory(dir, kDirectoryMode);
  struct stat st;
  // lstat does not follow a link, so a link in the directory's place fails S_ISDIR and its target
  // keeps its mode. A mode of 0755 gives 0755 & 077 = 055 and is tightened; 0700 gives 0 and is
  // left as it is.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
    chmod(dir.c_str(), kDirectoryMode);
  }
}

// Opens a log file for writing, mode 0600 (also an existing one's), never
// through a link; flags add O_APPEND or O_EXCL. Null with errno set.
FILE* OpenPrivateFile(const FileSystem::PathString& path, int flags) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader; the S_ISREG test below
    // then refuses whatever is not a regular file.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  // The mode given to open counts only when the file is created, so fchmod is what narrows an
  // existing one.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, kFileMode) != 0) {
    close(fd);
    // Set after close, which may change errno itself. The backup writer tests errno for EEXIST and
    // must not take this failure for a name already in use.
    errno = EINVAL;
    return nullptr;
  }
  // With fdopen, "w" does not truncate as it does with fopen. The backup writer gets an empty file
  // because O_EXCL lets it open new files only.
  FILE* file = fdopen(fd, flags & O_APPEND ? "a" : "w");
  // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose closes it.
  if (!file) close(fd);
  return file;
}

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or change the slot only with InstanceMutex held. The pointer is allocated and never
// deleted, so no static destructor drops the manager at process exit while other threads may still
// print.
SmartPointer<LogManager>& InstanceSlot() {
  static SmartPointer<LogManager>* slot = new SmartPointer<LogManager>;
  return *slot;
}

// Guards the runner apart from the manager, because the runner outlives a manager dropped by
// ResetForTesting. It is also taken while a manager's m_lock is held (SaveLog, Uploader), so code
// holding it must not go on to take m_lock.
std::mutex& RunnerMutex() {
  static std::mutex mutex;
  return mutex;
}

SmartPointer<ThreadTaskRunner>& RunnerSlot() {
  static SmartPointer<ThreadTaskRunner>* slot = new SmartPointer<ThreadTaskRunner>;
  return *slot;
}

int64_t WallSeconds() { return WallClockMillis() / 1000; }

// The names of a directory's entries (but "." and ".."), at most maxNames of
// them: the greatest kept, which for backup names are the newest. total
// counts every entry.
std::set<std::string> GreatestNames(const FileSystem::PathString& directory, size_t maxNames,
                                    size_t& total) {
  std::set<std::string> names;
  total = 0;
  DIR* dir = opendir(directory.c_str());
  // A directory that can't be opened, such as one not yet made, counts as empty.
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    ++total;
    if (names.size() == maxNames) {
      // The zero test must come first, since an empty set has no begin() to read. With maxNames 2
      // and the entries 100, 300, 200, the set fills with 100 and 300; then 200 beats the
      // smallest, 100 is erased, and 200 and 300 remain.
      if (maxNames == 0 || strcmp(entry->d_name, names.begin()->c_str()) <= 0) continue;
      names.erase(names.begin());
    }
    names.emplace(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace

// Negative spans show as zero. For example, 3723045 ms gives "01:02:03.045".
std::string TimeDiffString(int64_t ms) {
  if (ms < 0) ms = 0;
  char text[64];
  snprintf(text, sizeof text, "%02lld:%02d:%02d.%03d", static_cast<long long>(ms / 3600000),
           static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
           static_cast<int>(ms % 1000));
  return text;
}

// LogChannel

LogChannel::LogChannel(LogManager* manager, std::string name)
    : m_manager(manager), m_name(std::move(name)) {}

// Lowering the bound drops no object already timed; new ones are refused until enough End calls
// bring the count below it.
void LogChannel::SetMaxMarks(size_t count) {
  ScopeLocker locker(m_lock);
  m_maxMarks = count;
}

// Print adds the time and channel in front and cuts the whole again, so a long text loses a little
// more: "00:00:00.000 [log] " takes 19 characters and leaves 1003 of the 1022.
void LogChannel::Printf(const char* format, ...) {
  char text[kLineBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  m_manager->Print(m_name.c_str(), text);
}

void LogChannel::Start(const void* object, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Timed(Kind::kStart, object, format, args);
  va_end(args);
}

void LogChannel::Mark(const void* object, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Timed(Kind::kMark, object, format, args);
  va_end(args);
}

void LogChannel::End(const void* object, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Timed(Kind::kEnd, object, format, args);
  va_end(args);
}

void LogChannel::Record(const void* object, MonotonicStamp now, bool known) {
  // A new object is timed only while there is room.
  if (known || m_marks.size() < m_maxMarks) {
    m_marks[object] = now;
    // Storing a time rearms the message below, which is otherwise printed once and then held back
    // while new objects keep being refused.
    m_marksFull = false;
  } else if (!m_marksFull) {
    m_marksFull = true;
    DebugStringPrintf("LogChannel %s: %zu objects are timed at once; new ones are not timed.", m_name.c_str(),
                      m_marks.size());
  }
}

void LogChannel::Timed(Kind kind, const void* object, const char* format, va_list args) {
  // Read before the lock is taken, so waiting for another thread does not lengthen the measured
  // time.
  MonotonicStamp now = MonotonicStamp::Now();
  ScopeLocker locker(m_lock);
  auto it = m_marks.find(object);
  bool known = it != m_marks.end();

  // Another thread may have stored a later stamp while this one waited for the lock; the
  // difference would then be negative and is shown as zero.
  int64_t elapsed = known ? std::max<int64_t>(0, now - it->second) : 0;
  char line[kLineBuffer];
  int length = 0;
  switch (kind) {
    case Kind::kStart:
      // Starting an object that is still timed marks the line with ?MissEnd and begins its time
      // anew.
      length = snprintf(line, sizeof line, known ? "{%p}S|+0.000|?MissEnd " : "{%p}S|+0.000| ",
                        object);
      Record(object, now, known);
      break;
    case Kind::kMark:
      // The stored start stays as it is, so each mark shows the time since the start and not since
      // the previous mark: 1234 ms prints as +1.234.
      if (known) {
        length = snprintf(line, sizeof line, "{%p} |+%d.%03d| ", object,
                          static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
      } else {
        length = snprintf(line, sizeof line, "{%p}S|+0.000|?MissStart ", object);
        // A mark without a start serves as the start, so later marks have a time to count from. An
        // object refused for lack of room also arrives here, and shows ?MissStart each time until
        // there is room.
        Record(object, now, known);
      }
      break;
    case Kind::kEnd:
      if (known) {
        length = snprintf(line, sizeof line, "{%p}E|+%d.%03d| ", object,
                          static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
        // Frees the room, and keeps a later object at the same address from being taken for this
        // one.
        m_marks.erase(it);
      } else {
        length = snprintf(line, sizeof line, "{%p}E|+0.000|?MissStart ", object);
      }
      break;
  }
  if (length < 0) length = 0;
  // snprintf returns the length it wanted, which can exceed the buffer; without this test the
  // subtraction could wrap around to a huge size.
  if (static_cast<size_t>(length) < sizeof line - 1) {
    vsnprintf(line + length, sizeof line - static_cast<size_t>(length), format, args);
  }
  // Called with the channel's lock held, and Print takes the manager's. The order is channel
  // first, manager second: code holding the manager's lock must not call Start, Mark or End.
  m_manager->Print(m_name.c_str(), line);
}

// LogManager

LogManager* LogManager::Instance() {
  std::lock_guard<std::mutex> guard(InstanceMutex());
  SmartPointer<LogManager>& slot = InstanceSlot();
  if (!slot) {
    slot = SmartPointer<LogManager>(new LogManager);
    slot->ScheduleAutoSave();
  }
  return slot.get();
}

void LogManager::ResetForTesting() {
  // Declared outside the block so that the last reference, if it is this one, is released after
  // InstanceMutex is.
  SmartPointer<LogManager> old;
  {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    old.swap(InstanceSlot());
  }
  if (old) old->m_autoSave.Cancel();
  // An upload paused between its chunks would go on into the next test
  // (and ask the server registry that test resets).
  SmartPointer<LogUploader> uploader;
  if (old) {
    ScopeLocker locker(old->m_lock);
    uploader = old->m_uploader;
  }
  // Posted before the flush below, so the flush's own task queues up behind the stop.
  if (uploader) GetTaskRunner()->PostClosure(FROM_HERE, [uploader] { uploader->Stop(); });
  FlushForTesting();
}

void LogManager::FlushForTesting() {
  SmartPointer<ThreadTaskRunner> runner;
  {
    std::lock_guard<std::mutex> guard(RunnerMutex());
    runner = RunnerSlot();
  }
  // No runner has been created, so nothing can have been queued.
  if (!runner) return;
  SmartPointer<CompletionEvent> done(new CompletionEvent);
  // The closure holds its own reference to the event, so it can still set it after the wait has
  // given up at two minutes. A refused post is not waited for.
  if (runner->PostClosure(FROM_HERE, [done] { done->Set(); })) done->WaitForTimeout(120000);
}

SmartPointer<ThreadTaskRunner> LogManager::GetTaskRunner() {
  std::lock_guard<std::mutex> guard(RunnerMutex());
  SmartPointer<ThreadTaskRunner>& slot = RunnerSlot();
  if (!slot) slot = ThreadTaskRunner::Create("LogManager");
  return slot;
}

FileSystem::PathString LogManager::LogDirectory() {
  FileSystem* fs = FileSystem::Instance();
  return fs->GetSystemDirectory(FileSystem::kCachesDirectory).Append("logs");
}

FileSystem::PathString LogManager::BackupLogDirectory() {
  FileSystem* fs = FileSystem::Instance();
  return fs->GetSystemDirectory(FileSystem::kCachesDirectory).Append("backup_logs");
}

// The start time is the zero point of the times on each line, so it is set before the first line
// is printed below.
LogManager::LogManager() : m_startTime(MonotonicStamp::Now()) {
  time_t seconds = static_cast<time_t>(WallSeconds());
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char date[64];
  snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  Channel(kLogChannel)->Printf("LogManager start at local GMT %s", date);
  // The backup covers the present run only.
  FileSystem::Instance()->RemoveAllFilesInDirectory(BackupLogDirectory());
}

LogManager::~LogManager() = default;

// A null name shares the channel of the empty name. Callers may keep the raw pointer as long as
// the manager lives, because entries are not removed from the map.
LogChannel* LogManager::Channel(const char* name) {
  ScopeLocker locker(m_lock);
  std::string key = name ? name : "";
  SmartPointer<LogChannel>& channel = m_channels[key];
  if (!channel) channel = SmartPointer<LogChannel>(new LogChannel(this, key));
  return channel.get();
}

std::string LogManager::Since(MonotonicStamp stamp) const {
  return TimeDiffString(stamp - m_startTime);
}

void LogManager::Print(const char* channel, const char* text) {
  if (!channel) channel = "";
  if (!text) text = "";
  int64_t ms = std::max<int64_t>(0, MonotonicStamp::Now() - m_startTime);
  char line[kLineBuffer];
  snprintf(line, sizeof line, "%02lld:%02d:%02d.%03d [%s] %s",
           static_cast<long long>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
           static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000), channel, text);
  // Printed before the lock is taken, so lines of different threads may stand in another order
  // here than in the files.
  DebugStringPrint(line);

  ScopeLocker locker(m_lock);
  // The backup takes the line whatever the upload policy says; the policy decides only about the
  // pending list below.
  AppendBackupLocked(line);
  bool keep = m_policy == UploadPolicyAll ||
              (m_policy == UploadPolicyLogOnly && strcmp(channel, kLogChannel) == 0);
  if (!keep) return;
  m_pendingLines.emplace_back(line);
  // The 301st pending line triggers the save, which empties the list.
  if (m_pendingLines.size() > kMaxPendingLines) {
    DebugStringPrint("LogManager::AutoSaveLog by lines.");
    // m_lock is still held and SaveLog takes it again, so this call relies on a lock that one
    // thread may take twice.
    SaveLog(false);
  }
}

void LogManager::AppendBackupLocked(const std::string& line) {
  m_backupLines.push_back(line);
  // The 256th line writes the file, on the printing thread and with m_lock held; other threads'
  // lines wait for it. Messages from here go straight to the debug output, since Print would add
  // to the list being written.
  if (m_backupLines.size() < kBackupLinesPerFile) return;

  FileSystem::PathString dir = BackupLogDirectory();
  MakePrivateDirectory(dir);
  int64_t second = WallSeconds();
  // Three files in second 5000 are named "5000", "5000-000001" and "5000-000002". The zero padding
  // keeps 2 ahead of 10 when the names are sorted as text.
  if (second == m_lastBackupSecond) {
    ++m_backupSequence;
  } else {
    m_lastBackupSecond = second;
    m_backupSequence = 0;
  }
  // A second file within one second gets a sequence number beside the
  // second; the names still sort oldest first. Exclusive creation: an older
  // backup is never overwritten.
  FILE* file = nullptr;
  FileSystem::PathString path;
  for (int attempt = 0; attempt < 1000 && !file; ++attempt) {
    char name[64];
    if (m_backupSequence == 0) {
      snprintf(name, sizeof name, "%lld", static_cast<long long>(second));
    } else {
      snprintf(name, sizeof name, "%lld-%06u", static_cast<long long>(second), m_backupSequence);
    }
    path = dir.Append(name);
    file = OpenPrivateFile(path, O_EXCL);
    // Only a name already in use is worth another try with the next number; other errors, such as
    // a full disk, would fail again.
    if (!file && errno != EEXIST) break;
    if (!file) ++m_backupSequence;
  }
  if (!file) {
    DebugStringPrintf("LogManager::AppendBackupLog open file %s failed. Log data missed. !!!",
                      path.c_str());
  } else {
    size_t bytes = 0;
    for (const std::string& backup : m_backupLines) {
      bytes += fwrite(backup.data(), 1, backup.size(), file);
      bytes += fwrite("\n", 1, 1, file);
    }
    fclose(file);
    DebugStringPrintf("LogManager::AppendBackupLog save to file %s with %u bytes.", path.c_str(),
                      static_cast<unsigned>(bytes));
  }
  // Cleared after a failure too: those lines are lost, but the list can't grow without bound.
  m_backupLines.clear();
}

void LogManager::SaveLog(bool synchronous) {
  ScopeLocker locker(m_lock);
  // The count grows only once a batch is written, so batches still queued are not in it and a file
  // can end up larger than the bound.
  if (m_currentLogFile.empty() || m_currentLogBytes > kLogFileRollBytes) {
    FileSystem::PathString dir = LogDirectory();
    MakePrivateDirectory(dir);
    // Only the name is chosen here; WriteBatch creates the file, so with nothing pending none
    // appears.
    m_currentLogFile = dir.Append(std::to_string(WallSeconds()));
    m_currentLogBytes = 0;
  }
  if (m_pendingLines.empty()) return;
  std::list<std::string> batch;
  batch.swap(m_pendingLines);
  // The batch goes to the file that was current when it was taken, so an
  // upload that takes the files after a save finds every line of it.
  FileSystem::PathString path = m_currentLogFile;
  if (synchronous) {
    // Writes with m_lock held, so m_fileLock is taken inside it. Batches queued earlier are not
    // waited for and may reach the file after this one.
    WriteBatch(path, batch);
    return;
  }
  GetTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<LogManager>(this), path, batch = std::move(batch)] {
        self->WriteBatch(path, batch);
      });
}

void LogManager::WriteBatch(const FileSystem::PathString& path,
                            const std::list<std::string>& batch) {
  size_t bytes = 0;
  {
    // Released before m_lock is taken below. A synchronous save takes m_lock first and this one
    // second, so holding both here in the opposite order could deadlock the two threads.
    ScopeLocker fileLocker(m_fileLock);
    FILE* file = OpenPrivateFile(path, O_APPEND);
    // The batch has already left the pending list, so its lines are dropped and not tried again.
    if (!file) {
      DebugStringPrintf("LogManager::WriteLog open file %s failed. Log data missed. !!!",
                        path.c_str());
      return;
    }
    for (const std::string& line : batch) {
      bytes += fwrite(line.data(), 1, line.size(), file);
      bytes += fwrite("\n", 1, 1, file);
    }
    fclose(file);
    DebugStringPrintf("LogManager::WriteLog save to file %s with %u bytes.", path.c_str(),
                      static_cast<unsigned>(bytes));
  }
  ScopeLocker locker(m_lock);
  // The current file may have changed since the batch was taken; its bytes must not count against
  // the new one.
  if (path == m_currentLogFile) m_currentLogBytes += bytes;
}

// Applies to lines printed from now on; those already pending are still saved.
void LogManager::SetUploadPolicy(UploadPolicy policy) {
  ScopeLocker locker(m_lock);
  m_policy = policy;
}

LogManager::UploadPolicy LogManager::GetUploadPolicy() const {
  ScopeLocker locker(m_lock);
  return m_policy;
}

void LogManager::SetCACertFile(const FileSystem::PathString& path) {
  ScopeLocker locker(m_lock);
  m_caCertFile = path;
}

FileSystem::PathString LogManager::GetCACertFile() const {
  ScopeLocker locker(m_lock);
  return m_caCertFile;
}

void LogManager::SetMaxBackupReadBytes(size_t bytes) {
  ScopeLocker locker(m_lock);
  m_maxBackupReadBytes = bytes;
}

void LogManager::SetMaxBackupFilesListed(size_t count) {
  ScopeLocker locker(m_lock);
  // Five are the oldest file and the newest four. A smaller bound would leave GetBackupLog fewer
  // names than it shows.
  m_maxBackupFilesListed = std::max<size_t>(count, 5);
}

FileSystem::PathString LogManager::GetCurrentLogFileForTesting() const {
  ScopeLocker locker(m_lock);
  return m_currentLogFile;
}

bool LogManager::GetBackupLog(std::string& out) {
  // Held to the end, so no thread can move the lines in memory into a file between the reading of
  // the files and of the list, which would lose or repeat them. Printing threads wait meanwhile.
  ScopeLocker locker(m_lock);
  FileSystem* fs = FileSystem::Instance();
  FileSystem::PathString dir = BackupLogDirectory();
  size_t total = 0;
  std::set<std::string> listed = GreatestNames(dir, m_maxBackupFilesListed, total);
  if (total > listed.size()) {
    DebugStringPrintf("LogManager::GetBackupLog listed the newest %zu of %zu backup files.", listed.size(),
                      total);
  }
  const std::vector<std::string> names(listed.begin(), listed.end());

  std::string text;
  std::vector<char> block(kBackupReadBlock + 1);
  const size_t maxBytes = m_maxBackupReadBytes;
  auto readFile = [&](const FileSystem::PathString& name) {
    FileSystem::PathString path = dir.Append(name);
    FILE* file = fs->FileOpen(path, "r");
    if (!file) {
      DebugStringPrintf("LogManager::GetBackupLog open file %s failed. Ignored.", path.c_str());
      return;
    }
    size_t count;
    size_t left = maxBytes;
    // The default bound of 261888 bytes is read as blocks of 102399, 102399 and 57090.
    while (left > 0 && (count = fread(block.data(), 1, std::min(kBackupReadBlock, left), file)) > 0) {
      left -= count;
      block[count] = '\0';
      // Within a block, the text from the first zero byte on is left out; reading continues with
      // the next block.
      text.append(block.data(), strnlen(block.data(), count));
    }
    // One more byte is asked for to tell a longer file from one that ends exactly at the bound.
    if (left == 0 && fgetc(file) != EOF) {
      DebugStringPrintf("LogManager::GetBackupLog read only the first %zu bytes of %s.", maxBytes, path.c_str());
    }
    fclose(file);
  };

  size_t n = names.size();
  for (size_t i = 0; i < n; ++i) {
    // Written as i + 4 because n - 4 would wrap around for fewer than four files. With n = 7,
    // files 0 and 3 to 6 are read, 1 gives the skip line and 2 gives nothing; with n = 5 all are
    // read and no skip line appears.
    if (i == 0 || i + 4 >= n) {
      readFile(names[i]);
    } else if (i == 1) {
      text += "( --- Skip --- )\n";
    }
  }
  // These lines are newer than the files, so they come last.
  for (const std::string& line : m_backupLines) {
    text += line;
    text += '\n';
  }
  out.swap(text);
  return true;
}

// st counts from the manager's start, et in milliseconds from the query's own start: a query from
// 5000 to 5120 ms gives st=00:00:05.000 and et=120.
void LogManager::QueryLine(const char* kind, MonotonicStamp start, const std::string& ip, bool ok,
                           MonotonicStamp end, const std::string& error) {
  std::string line = std::string(kind) + "?st=" + Since(start) + "&ip=" + ip +
                     "&ok=" + (ok ? "1" : "0") + "&et=" + std::to_string(end - start);
  if (!error.empty()) line += "&err=" + error;
  Print(kLogChannel, line.c_str());
}

void LogManager::LogGDQuery(MonotonicStamp start, const std::string& ip, bool ok,
                            MonotonicStamp end, const std::string& error) {
  QueryLine("LogGDQuery", start, ip, ok, end, error);
}

void LogManager::LogLBSQuery(MonotonicStamp start, const std::string& ip, bool ok,
                             MonotonicStamp end, const std::string& error) {
  QueryLine("LogLBSQuery", start, ip, ok, end, error);
}

void LogManager::LogZEVConnect(MonotonicStamp start, const std::string& ip, bool reconnect,
                               bool ok, MonotonicStamp connected, MonotonicStamp ready,
                               MonotonicStamp accepted, MonotonicStamp end,
                               const std::string& error) {
  std::string line = "LogZEVConnect?st=" + Since(start) + "&ip=" + ip + "&ok=" + (ok ? "1" : "0");
  if (reconnect) line += "&reconnect=1";
  const std::pair<const char*, MonotonicStamp> stages[] = {
      {"&ct=", connected}, {"&rt=", ready}, {"&at=", accepted}, {"&et=", end}};
  // Each stage is measured from the start, not from the stage before. Connected after 40 ms, ready
  // after 90, accepted null and end after 95 give "&ct=40&rt=90&et=95".
  for (const auto& [key, stamp] : stages) {
    if (!stamp.IsNull()) line += key + std::to_string(stamp - start);
  }
  if (!error.empty()) line += "&err=" + error;
  Print(kLogChannel, line.c_str());
}

// Unlike LogZEVConnect, this writes et without a null test, so the end stamp has to be set.
void LogManager::LogUserConnect(MonotonicStamp start, bool reconnect, bool ok, MonotonicStamp end,
                                const std::string& error) {
  std::string line = "LogUserConnect?st=" + Since(start) + "&ok=" + (ok ? "1" : "0") +
                     "&et=" + std::to_string(end - start);
  if (reconnect) line += "&reconnect=1";
  if (!error.empty()) line += "&err=" + error;
  Print(kLogChannel, line.c_str());
}

// Collects the values once, when the upload is requested; a certificate path set later does not
// reach an upload already queued.
LogUploadIdentity LogManager::Identity(const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                                       const std::string& clientVersion) {
  LogUploadIdentity identity;
  identity.deviceId = deviceId;
  identity.clientType = clientType;
  identity.clientVersion = clientVersion;
  // Read by the caller (the main thread's session manager or diagnostics):
  // the network detector and the configuration client live there.
  identity.wifi = NetworkDetector::Instance()->IsNetworkUseWiFi();
  identity.clientId = CorvelClient::Instance()->GetTalvoId();
  identity.caFile = GetCACertFile();
  return identity;
}

// Saved and backup uploads share this one uploader, created at the first request.
SmartPointer<LogUploader> LogManager::Uploader() {
  ScopeLocker locker(m_lock);
  if (!m_uploader) m_uploader = new LogUploader(GetTaskRunner());
  return m_uploader;
}

// Does not save first: lines still pending, including the one printed here, are not in these
// files. A caller that wants them uploaded calls SaveLog before.
void LogManager::SendSavedLogs(bool current, const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                               const std::string& clientVersion) {
  const std::string line = std::string("SendSavedLogs(") + (current ? "current" : "saved") + ", client type " +
                           std::to_string(static_cast<int>(clientType)) + ")";
  Print(kLogChannel, line.c_str());
  LogUploadIdentity identity = Identity(deviceId, clientType, clientVersion);
  SmartPointer<LogUploader> uploader = Uploader();
  std::vector<FileSystem::PathString> paths;
  {
    // One lock covers the reset and the listing, so no save can choose a new current file in
    // between and have it listed for upload.
    ScopeLocker locker(m_lock);
    // The file in use becomes eligible now; the next save begins another.
    if (current) {
      m_currentLogFile = FileSystem::PathString();
      m_currentLogBytes = 0;
    }
    const FileSystem::PathString dir = LogDirectory();
    for (const FileSystem::PathString& name : FileSystem::Instance()->GetFilesInDirectory(dir)) {
      FileSystem::PathString path = dir.Append(name);
      // With current set, the path was just emptied, so nothing is held back; otherwise the file
      // still being appended to is left out.
      if (path != m_currentLogFile) paths.push_back(path);
    }
  }
  GetTaskRunner()->PostClosure(FROM_HERE, [uploader, paths = std::move(paths), identity = std::move(identity)]() mutable {
    uploader->QueueSavedLogs(std::move(paths), std::move(identity));
  });
}

void LogManager::SendBackupLog(const std::string& deviceId, Dastrel::CLIENT_TYPE clientType,
                               const std::string& clientVersion) {
  const std::string line = "SendBackupLog(client type " + std::to_string(static_cast<int>(clientType)) + ")";
  Print(kLogChannel, line.c_str());
  LogUploadIdentity identity = Identity(deviceId, clientType, clientVersion);
  SmartPointer<LogUploader> uploader = Uploader();
  GetTaskRunner()->PostClosure(
      FROM_HERE, [self = SmartPointer<LogManager>(this), uploader, identity = std::move(identity)]() mutable {
        // Hands over a function, not the text: the log is gathered when the uploader calls it, so
        // it can include lines printed after this request. The captured reference keeps the
        // manager alive until then.
        uploader->QueueBackupLog(
            [self] {
              std::string text;
              self->GetBackupLog(text);
              return text;
            },
            std::move(identity));
      });
}

void LogManager::LogAlert(const char* format, ...) {
  char text[kLineBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = std::string("LogAlert?msg=") + text;
  Print(kLogChannel, line.c_str());
}

void LogManager::ScheduleAutoSave() {
  // The closure holds a plain this and no reference, so m_autoSave must be cancelled before the
  // manager is dropped, as ResetForTesting does.
  TaskRunner::PostDelayedClosureInMainThread(FROM_HERE, m_autoSave.Wrap([this] { AutoSave(); }),
                                             kAutoSaveDelayMs);
}

void LogManager::AutoSave() {
  // Not synchronous, so the main thread leaves writing the batch to the runner.
  SaveLog(false);
  ScheduleAutoSave();
}

}  // namespace quorvex
