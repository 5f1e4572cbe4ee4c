/*
 * Keeps each value in its own text file, at a path built from the base directory, a folder and,
 * for per-type data, the type's name. SetBaseDirectory has to run first: until then saves return
 * false and loads give their nothing-stored result. Files are reached through one process-wide
 * manager that has its own mutex, apart from the one guarding a store's directory. Neither mutex
 * is held while a file is read or written.
 */
#include "sync/core/SyncLocalStore.h"

#include <cstdlib>

#include "base/encoding/MD5.h"
#include "base/encoding/StringUtil.h"

namespace quorvex {

namespace {

const char kStoreFolder[] = "local_store";
const char kBaseIdFile[] = "base_id";
const char kVersionFolder[] = "base_version";
const char kNextIdFolder[] = "next_sync_id";
const char kSnapshotFolder[] = "snapshot";

std::mutex g_fileManagerMutex;
std::unique_ptr<FileManager>& InstalledFileManager() {
  static std::unique_ptr<FileManager> manager;
  return manager;
}

// The C library's reading of a decimal text: leading digits, 0 when none.
int64_t ReadDecimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// PathOf uses these texts as file names, so data saved under a name is no longer found once that
// name changes.
const char* ToString(SyncType type) {
  switch (type) {
    case SyncTypeTalvoBookmark:
      return "talvo_bookmark";
    case SyncTypeChromeBookmark:
      return "chrome_bookmark";
    case SyncTypeSession:
      return "session";
    default:
      return "unknown";
  }
}

SyncLocalStore* SyncLocalStore::Instance() {
  static SyncLocalStore* const store = new SyncLocalStore();
  return store;
}

void SyncLocalStore::SetUpFileManager(std::unique_ptr<FileManager> fileManager) {
  std::lock_guard<std::mutex> lock(g_fileManagerMutex);
  // A manager installed earlier may be in use on another thread; it is
  // stateless, so it stays and the new one is dropped.
  if (!InstalledFileManager()) InstalledFileManager() = std::move(fileManager);
}

// Creates the default manager on first use when none was installed. The plain pointer stays valid
// after the lock is released because an installed manager is never replaced.
FileManager* SyncLocalStore::Files() const {
  std::lock_guard<std::mutex> lock(g_fileManagerMutex);
  if (!InstalledFileManager()) InstalledFileManager() = FileManager::Create();
  return InstalledFileManager().get();
}

bool SyncLocalStore::SetBaseDirectory(const std::string& directory) {
  {
    // The lock must end with this block: GetBasePath takes the same mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initialized = true;
    m_baseDirectory = directory;
  }
  FileManager* files = Files();
  const std::string base = GetBasePath();
  bool ok = files->CreateDirectory(base);
  for (const char* folder : {kVersionFolder, kNextIdFolder, kSnapshotFolder}) {
    // The call stands before "&& ok" so that the remaining folders are still tried after one
    // fails.
    ok = files->CreateDirectory(files->Join(base, folder)) && ok;
  }
  return ok;
}

bool SyncLocalStore::IsInitialized() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_initialized;
}

std::string SyncLocalStore::GetBasePath() const {
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    directory = m_baseDirectory;
  }
  // Without a base directory the path is relative, so it depends on the process's working
  // directory.
  return directory.empty() ? std::string(kStoreFolder) : Files()->Join(directory, kStoreFolder);
}

std::string SyncLocalStore::PathOf(const char* folder, SyncType type) const {
  FileManager* files = Files();
  return files->Join(files->Join(GetBasePath(), folder), ToString(type));
}

bool SyncLocalStore::ClearAll(bool recreate) {
  if (!IsInitialized()) return false;
  Files()->RemoveDirectory(GetBasePath());
  if (!recreate) return true;
  std::string directory;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    directory = m_baseDirectory;
  }
  return SetBaseDirectory(directory);
}

bool SyncLocalStore::SaveBaseId(int64_t id) {
  if (!IsInitialized()) return false;
  return Files()->SaveToFile(Files()->Join(GetBasePath(), kBaseIdFile), IntToString(id));
}

int64_t SyncLocalStore::LoadBaseId() const {
  if (!IsInitialized()) return -1;
  std::string text = Files()->LoadFromFile(Files()->Join(GetBasePath(), kBaseIdFile));
  return text.empty() ? -1 : ReadDecimal(text);
}

bool SyncLocalStore::SaveVersionAndSnapshot(SyncType type, int64_t version, const std::string& snapshot) {
  if (!IsInitialized()) return false;
  // The digest follows the digits, where a plain decimal reader stops.
  return Files()->SaveToFile(PathOf(kSnapshotFolder, type), snapshot) &&
         Files()->SaveToFile(PathOf(kVersionFolder, type), IntToString(version) + " " + MD5String(snapshot));
}

bool SyncLocalStore::LoadVersionAndSnapshot(SyncType type, int64_t& version, std::string& snapshot) const {
  if (!IsInitialized()) return false;
  std::string versionText = Files()->LoadFromFile(PathOf(kVersionFolder, type));
  std::string snapshotText = Files()->LoadFromFile(PathOf(kSnapshotFolder, type));
  // An empty snapshot counts as nothing stored, even beside a valid version.
  if (versionText.empty() || snapshotText.empty()) return false;
  size_t space = versionText.find(' ');
  // A version text without a space carries no digest and is accepted unchecked.
  if (space != std::string::npos && versionText.substr(space + 1) != MD5String(snapshotText)) return false;
  version = ReadDecimal(versionText);
  // The caller's version and snapshot are set only after the checks pass, so a false return leaves
  // both unchanged.
  snapshot.swap(snapshotText);
  return true;
}

bool SyncLocalStore::SaveNextSyncId(SyncType type, int64_t id) {
  if (!IsInitialized()) return false;
  return Files()->SaveToFile(PathOf(kNextIdFolder, type), IntToString(id));
}

int64_t SyncLocalStore::LoadNextSyncId(SyncType type) const {
  if (!IsInitialized()) return 0;
  std::string text = Files()->LoadFromFile(PathOf(kNextIdFolder, type));
  // From 0 the id generator's first id falls in the block that starts at 10000.
  return text.empty() ? 0 : ReadDecimal(text);
}

}  // namespace quorvex
