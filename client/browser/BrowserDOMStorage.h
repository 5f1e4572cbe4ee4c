#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/RepDOMStorage.h"
#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/SequenceChecker.h"
#include "base/thread/Lock.h"
#include "base/thread/ThreadAnnotations.h"
#include "protocol/RepObject.h"

namespace quorvex {

struct BrowserDOMStorageOptions {
  // Longest area name used as its file name as it stands; a longer one is
  // stored under its digest.
  size_t maxFileNameLength = 128;
  // Bytes of keys and values one area may hold: a larger file is not read
  // (the area starts empty) and a commit that would pass it is refused.
  uint64_t maxAreaBytes = 64ull << 20;
};

// The device-side keeper of one web-storage area the server opened: its
// records live in one file of the storage directory (the header "v1" as a
// tagged string, then the records' stream form), read when the server first
// needs them, rewritten whole on every commit (replaced atomically, mode
// 0600, directory 0700) and removed on request.
//
// The file name is the server's area name when that is one safe component
// ([A-Za-z0-9._-], not "." or "..", at most maxFileNameLength), otherwise the
// name's hex digest; links at the file's place are neither read nor written
// through, and removal touches nothing but that one entry of the directory.
//
// Threads: made on the session's socket thread by the browser client, which
// keeps nothing; the server's requests arrive there too (checked), file work
// included. ClearAll may come from any thread: it and each request's file
// work take one process-wide lock, so a clear never interleaves with a
// write. Ownership: reference counted; the keeper holds itself from
// construction until the server deletes the area (OnDOMStorageIsDeleted, on
// the thread that deletes), then dies with the last other reference. The
// file outlives it.
class BrowserDOMStorage : public SmartObjectBase, public RepDOMStorageCallback {
 public:
  static constexpr char kFileSignature[] = "v1";
  static constexpr char kDirectoryName[] = "dom_storage";

  // The keeper of a "dom_storage" object, in the application-support
  // directory's "dom_storage"; for any other object one that holds nothing.
  static SmartPointer<BrowserDOMStorage> CreateFromRemote(SmartPointer<RepObject> object);
  static SmartPointer<BrowserDOMStorage> CreateFromRemote(SmartPointer<RepObject> object,
                                                          const FileSystem::PathString& directory,
                                                          BrowserDOMStorageOptions options);
  static FileSystem::PathString DefaultDirectory();
  // The file name an area name maps to.
  static std::string SafeFileName(const std::string& name, size_t maxLength);
  // Removes every area's file in directory (links as links, nothing through
  // them) and has every live keeper forget the records it holds, so that no
  // later request of the server brings them back. Any thread; false, logged,
  // when a file could not be removed.
  static bool ClearAll(const FileSystem::PathString& directory);

  // Empty when the object was not a storage area.
  const FileSystem::PathString& GetFilePath() const { return m_filePath; }
  bool HoldsArea() const;

  // RepDOMStorageCallback.
  void OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage> storage) override;
  void OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage> storage, bool clear,
                                 const DOMStorageRecords& changes) override;
  void OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage> storage) override;
  void OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage> storage) override;

 protected:
  BrowserDOMStorage(FileSystem::PathString directory, BrowserDOMStorageOptions options);
  ~BrowserDOMStorage() override;

 private:
  void Init(SmartPointer<RepObject> object);
  void InitRecords();
  // The storage directory exists and is a directory, not a link to one.
  bool DirectoryUsable() const;
  void WriteFile();
  // After a ClearAll the records held are dropped and the area reads as
  // empty. Under the clear lock.
  void ForgetIfCleared();

  const FileSystem::PathString m_directory;
  const BrowserDOMStorageOptions m_options;
  FileSystem::PathString m_filePath;
  bool m_loaded = false;
  DOMStorageRecords m_records;
  // Bytes of keys and values in m_records.
  uint64_t m_recordBytes = 0;
  // The count of ClearAll calls this keeper's records already reflect.
  uint64_t m_clearsSeen = 0;
  mutable Lock m_lock;
  SmartPointer<RepDOMStorage> m_storage GUARDED_BY(m_lock);
  SmartPointer<BrowserDOMStorage> m_self GUARDED_BY(m_lock);
  QV_SEQUENCE_CHECKER(m_sequence);
};

}  // namespace quorvex
