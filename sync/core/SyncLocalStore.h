#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/core/FileManager.h"
#include "sync/core/SyncTypes.h"

namespace quorvex {

// What the sync engine keeps between runs, as small text files under
// "<base directory>/local_store": the client's base id, and per data set the
// last server version with its snapshot and the next sync id.
//
// One per process (Instance), living until the process exits; tests may make
// their own. Any thread may call it: a mutex guards the base directory, and
// every file is replaced atomically.
class SyncLocalStore {
 public:
  SyncLocalStore() = default;
  SyncLocalStore(const SyncLocalStore&) = delete;
  SyncLocalStore& operator=(const SyncLocalStore&) = delete;

  static SyncLocalStore* Instance();
  // Installs the file manager every store of the process uses.
  static void SetUpFileManager(std::unique_ptr<FileManager> fileManager);

  // Marks the store ready and creates its directories; false when one
  // cannot be created.
  bool SetBaseDirectory(const std::string& directory);
  bool IsInitialized() const;
  std::string GetBasePath() const;
  // Empties the store; with recreate its directories are made again.
  bool ClearAll(bool recreate);

  bool SaveBaseId(int64_t id);
  int64_t LoadBaseId() const;  // -1 when none is stored
  // Writes the snapshot, then the version with a digest of the snapshot, so
  // a pair torn by a crash reads as nothing stored rather than as a version
  // paired with another snapshot.
  bool SaveVersionAndSnapshot(SyncType type, int64_t version, const std::string& snapshot);
  bool LoadVersionAndSnapshot(SyncType type, int64_t& version, std::string& snapshot) const;
  bool SaveNextSyncId(SyncType type, int64_t id);
  int64_t LoadNextSyncId(SyncType type) const;  // 0 when none is stored

 private:
  FileManager* Files() const;
  std::string PathOf(const char* folder, SyncType type) const;

  mutable std::mutex m_mutex;
  bool m_initialized = false;
  std::string m_baseDirectory;
};

}  // namespace quorvex
