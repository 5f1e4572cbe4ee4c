/*
 * Sends logs over HTTPS as form posts, one job at a time. A queued job starts at once when none is
 * running and otherwise waits until the running one hands over through JobDone. A saved-log job
 * goes from NextFile to NextChunk and, after a file's last chunk, through AfterLastChunk to the
 * next file, keeping its position between timer pauses in one shared SavedLogs object. A backup
 * job is a single request. A job that ends must call JobDone once, except after Stop, or the jobs
 * behind it would stay queued.
 */
#include "client/session/LogUploader.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/encoding/Base64.h"
#include "base/encoding/StringUtil.h"
#include "base/net/ServerAddressManager.h"
#include "base/net/URLFetcher.h"
#include "base/system/PlatformUtil.h"
#include "base/thread/ThreadCheck.h"
#include "protocol/RepSessionHandshake.h"

namespace quorvex {

namespace {

// Atomic because the test setters do not check their thread while the runner reads these values. A
// new value counts from the next pause or backup request on.
std::atomic<int> g_pauseMs{LogUploader::kPauseMs};
std::atomic<long> g_backupTimeoutMs{LogUploader::kBackupTimeoutMs};

// The rest of a line read after a full chunk: at most 1022 characters with
// its line end.
constexpr int kLineRest = 1023;

struct Outcome {
  bool ok = false;
  int elapsedMs = 0;
  std::string error;
  std::string response;
};

// One form POST over HTTPS, run to its end on this thread.
Outcome Post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
             long timeoutMs, const FileSystem::PathString& caFile) {
  SmartPointer<URLFetcher> fetcher = URLFetcher::Create(url);
  for (const auto& [name, value] : fields) fetcher->AddHttpPostForm(name, value);
  // The same limit bounds the connect phase and the whole request, so a slow connect uses up time
  // meant for the transfer.
  fetcher->SetConnectTimeoutMS(timeoutMs);
  fetcher->SetTimeoutMS(timeoutMs);
  if (!caFile.empty()) fetcher->SetCACertificateFile(caFile);
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  outcome.response = fetcher->Start();
  outcome.elapsedMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // Trimmed before the comparison, so "ok" followed by a line end still counts as accepted. Any
  // other body is a failure even when the transfer itself had no error.
  trim(outcome.response);
  outcome.ok = !fetcher->IsError() && outcome.response == "ok";
  outcome.error = fetcher->GetErrorText();
  return outcome;
}

std::vector<std::pair<std::string, std::string>> IdentityFields(const LogUploadIdentity& identity) {
  return {
      {"ct", Dastrel::ClientTypeToString(identity.clientType)},
      {"did", identity.deviceId},
      {"pid", identity.clientId},
      {"pl", std::to_string(RepSessionHandshake::kProtocolLevel)},
      {"rev", identity.clientVersion},
      {"wifi", identity.wifi ? "1" : "0"},
  };
}

std::string Address(ServerAddressManager::ServerId role) {
  return ServerAddressManager::Instance()->GetAddress(role);
}

}  // namespace

// The state of one saved-log job, shared by the closures that carry it from step to step. The file
// stays open across the pauses between chunks; when the last closure is dropped unrun, the
// destructor closes it.
struct LogUploader::SavedLogs {
  std::vector<FileSystem::PathString> paths;
  size_t next = 0;
  LogUploadIdentity identity;
  FILE* file = nullptr;
  FileSystem::PathString path;
  long chunkNumber = 0;

  ~SavedLogs() {
    if (file) fclose(file);
  }
  void Close() {
    if (file) fclose(file);
    // Nulled so that the destructor does not close the same handle again.
    file = nullptr;
  }
};

void LogUploader::SetPauseMsForTesting(int ms) { g_pauseMs.store(ms); }

void LogUploader::SetBackupTimeoutMsForTesting(long ms) { g_backupTimeoutMs.store(ms); }

LogUploader::LogUploader(SmartPointer<ThreadTaskRunner> runner) : m_runner(std::move(runner)) {}

LogUploader::~LogUploader() = default;

void LogUploader::Stop() {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  // Set for good: a timer already posted still fires, sees this flag and ends without sending or
  // calling JobDone.
  m_stopped = true;
  m_jobs.clear();
  m_busy = false;
}

// Runs the job inside this call when the uploader is idle, so the caller may wait for a whole
// request. While m_busy is false the queue is empty, so the job just pushed is also the one taken
// from the front.
void LogUploader::Enqueue(Closure job) {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  if (m_stopped) return;
  m_jobs.push_back(std::move(job));
  if (m_busy) return;
  m_busy = true;
  // Moved out and popped before it runs, because the job may reach JobDone within the call and
  // take the next entry from the same queue.
  Closure first = std::move(m_jobs.front());
  m_jobs.pop_front();
  first();
}

// Starts the next job on the stack of the one that just ended. m_busy stays true across the
// handover, so a job queued meanwhile goes to the back.
void LogUploader::JobDone() {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  if (m_jobs.empty()) {
    m_busy = false;
    return;
  }
  Closure next = std::move(m_jobs.front());
  m_jobs.pop_front();
  next();
}

void LogUploader::QueueSavedLogs(std::vector<FileSystem::PathString> paths, LogUploadIdentity identity) {
  auto job = std::make_shared<SavedLogs>();
  job->paths = std::move(paths);
  job->identity = std::move(identity);
  Enqueue([self = SmartPointer<LogUploader>(this), job] { self->NextFile(job); });
}

void LogUploader::QueueBackupLog(Callback<std::string()> backupText, LogUploadIdentity identity) {
  Enqueue([self = SmartPointer<LogUploader>(this), backupText = std::move(backupText),
           identity = std::move(identity)]() mutable {
    self->SendBackupLog(backupText(), identity);
    // Called whether or not the backup log was accepted; a failed one does not hold up the queue
    // and is not tried again.
    self->JobDone();
  });
}

void LogUploader::NextFile(std::shared_ptr<SavedLogs> job) {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  while (job->next < job->paths.size()) {
    // The index moves on before the open, so a file that cannot be opened is passed over and the
    // loop goes on with the next one.
    job->path = job->paths[job->next++];
    job->file = FileSystem::Instance()->FileOpen(job->path, "rb");
    if (!job->file) {
      DebugStringPrintf("LogManager::DoSendSavedLogs open file %s failed. Ignored.", job->path.c_str());
      continue;
    }
    const std::string& text = job->path.GetString();
    const size_t slash = text.rfind('/');
    // Numbering starts from the digits that begin the file name: "/logs/1700.txt" gives 1700, and
    // its second chunk goes out as 1701. A name that starts with no digits, or a path without a
    // slash, gives 0.
    job->chunkNumber = slash == std::string::npos ? 0 : std::atol(text.c_str() + slash + 1);
    NextChunk(job);
    return;
  }
  JobDone();
}

void LogUploader::NextChunk(std::shared_ptr<SavedLogs> job) {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  if (m_stopped) {
    job->Close();
    return;
  }
  std::string chunk(kChunkBytes, '\0');
  const size_t read = fread(chunk.data(), 1, kChunkBytes, job->file);
  chunk.resize(read);
  // A file of exactly 102400 bytes is not finished by its first read: that chunk goes out as a
  // full one, the next read returns 0 bytes, and an empty last chunk leads to the file's removal.
  if (chunk.size() < kChunkBytes) {
    // The end of the file: the rest goes, even when empty.
    job->Close();
    // On failure the file is kept and the job ends here, but jobs queued behind it still get their
    // turn.
    if (!SendSavedLog(chunk, job->chunkNumber, job->identity)) {
      JobDone();
      return;
    }
    // The file is removed only after this pause, so a Stop during it leaves the file on disk
    // although its chunks were accepted.
    m_runner->PostDelayedClosure(
        FROM_HERE, [self = SmartPointer<LogUploader>(this), job] { self->AfterLastChunk(job); }, g_pauseMs.load());
    return;
  }
  char rest[kLineRest];
  // Extends the chunk to the next line end, so that a line is not split between two requests
  // unless more than 1022 characters of it remain. A chunk therefore holds at most 102400 + 1022 =
  // 103422 bytes. At the end of the file nothing is added.
  if (fgets(rest, sizeof rest, job->file)) chunk.append(rest);
  if (!SendSavedLog(chunk, job->chunkNumber, job->identity)) {
    job->Close();
    JobDone();
    return;
  }
  ++job->chunkNumber;
  m_runner->PostDelayedClosure(
      FROM_HERE, [self = SmartPointer<LogUploader>(this), job] { self->NextChunk(job); }, g_pauseMs.load());
}

void LogUploader::AfterLastChunk(std::shared_ptr<SavedLogs> job) {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  if (m_stopped) return;
  // Reached only when each chunk of the file was answered with "ok"; NextChunk has closed the
  // handle by then.
  FileSystem::Instance()->RemoveFile(job->path);
  NextFile(job);
}

std::vector<std::pair<std::string, std::string>> LogUploader::ChunkFields(const std::string& chunk, long chunkNumber,
                                                                          const LogUploadIdentity& identity) {
  std::vector<std::pair<std::string, std::string>> fields = IdentityFields(identity);
  fields.push_back({"cst", std::to_string(chunkNumber)});
  std::string compressed;
  std::string data;
  if (Compress(chunk, compressed)) {
    Base64Encode(compressed, data, false, true);
    fields.push_back({"z", "yes"});
  } else {
    data = chunk;
  }
  // Must stay the last field: SendSavedLog takes the size it logs from the back of the list.
  fields.push_back({"data", std::move(data)});
  return fields;
}

bool LogUploader::SendSavedLog(const std::string& chunk, long chunkNumber, const LogUploadIdentity& identity) {
  const std::vector<std::pair<std::string, std::string>> fields = ChunkFields(chunk, chunkNumber, identity);
  const std::string& data = fields.back().second;
  const Outcome outcome = Post("https://" + Address(ServerAddressManager::kCollectorServer) + "/collect2/", fields,
                               kChunkTimeoutMs, identity.caFile);
  if (outcome.ok) {
    DebugStringPrintf("LogManager::DoSendSavedLog send data %lu bytes in %d ms.",
                      static_cast<unsigned long>(data.size()), outcome.elapsedMs);
  } else {
    DebugStringPrintf("LogManager::DoSendSavedLog send data %lu bytes failed. Used time %d ms. Error:%s. Response:%s",
                      static_cast<unsigned long>(data.size()), outcome.elapsedMs, outcome.error.c_str(),
                      outcome.response.c_str());
  }
  return outcome.ok;
}

void LogUploader::SendBackupLog(const std::string& text, const LogUploadIdentity& identity) {
  QV_ASSERT_ON_RUNNER(m_runner.get());
  std::string compressed;
  // Unlike a saved chunk, a backup log that cannot be compressed is not sent at all.
  if (!Compress(text, compressed)) return;
  std::string data;
  Base64Encode(compressed, data, false, true);
  std::vector<std::pair<std::string, std::string>> fields = IdentityFields(identity);
  fields.push_back({"data", data});
  const Outcome outcome = Post("https://" + Address(ServerAddressManager::kMyIpServer) + "/info/report.php", fields,
                               g_backupTimeoutMs.load(), identity.caFile);
  if (outcome.ok) {
    DebugStringPrintf("LogManager::DoSendBackupLog send data %lu bytes in %d ms.",
                      static_cast<unsigned long>(data.size()), outcome.elapsedMs);
  } else {
    DebugStringPrintf("LogManager::DoSendBackupLog send data %lu bytes failed. Used time %d ms. Error:%s. Response:%s",
                      static_cast<unsigned long>(data.size()), outcome.elapsedMs, outcome.error.c_str(),
                      outcome.response.c_str());
  }
  DebugStringPrintf("LogManager::DoSendBackupLog (end)");
}

}  // namespace quorvex
