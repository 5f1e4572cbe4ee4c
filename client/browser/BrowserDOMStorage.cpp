/*
 * Keeps one web-storage area as a map in memory backed by one file. Init ties the keeper to the
 * server's object; the first request for values, or the first commit that does not clear, loads
 * the file, and each accepted commit updates the map and rewrites the file whole. ClearAll cannot
 * reach the keepers directly, so it raises a shared count that each keeper compares with its own
 * at its next request. Two locks are in play: the process-wide clear lock covers file work and
 * that count, while m_lock guards the references to the storage object and to the keeper itself.
 */
#include "client/browser/BrowserDOMStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/encoding/MD5.h"
#include "base/encoding/PackValue.h"
#include "base/system/PlatformUtil.h"
#include "client/browser/PrivateFile.h"

namespace quorvex {
namespace {

// Neither a slash nor a NUL passes, so an accepted name stays a single path component.
bool IsSafeNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The one measure behind both m_recordBytes and a commit's projected size; using another in either
// place would make the running total drift.
uint64_t EntryBytes(const std::string& key, const DOMStorageValue& entry) { return key.size() + entry.value.size(); }

// Serialises ClearAll with the keepers' file work; s_clears counts the
// clears made.
Lock& ClearLock() {
  // Never deleted, so the lock stays valid for threads still running while the process's static
  // objects are destroyed.
  static Lock* const lock = new Lock();
  return *lock;
}
uint64_t s_clears = 0;

}  // namespace

BrowserDOMStorage::BrowserDOMStorage(FileSystem::PathString directory, BrowserDOMStorageOptions options)
    : m_directory(std::move(directory)), m_options(options) {
  {
    // Starts from the present count: a clear made before this keeper existed must not stop it from
    // reading a file written since.
    ScopeLocker locker(ClearLock());
    m_clearsSeen = s_clears;
  }
  // Made wherever the caller is; bound to the thread of the first request.
  QV_DETACH_FROM_SEQUENCE(m_sequence);
}

BrowserDOMStorage::~BrowserDOMStorage() = default;

FileSystem::PathString BrowserDOMStorage::DefaultDirectory() {
  return FileSystem::Instance()->GetSystemDirectory(FileSystem::kApplicationSupportDirectory).Append(kDirectoryName);
}

std::string BrowserDOMStorage::SafeFileName(const std::string& name, size_t maxLength) {
  // "site_1.db" stays as it is, while "a/b", "..", an empty name or one too long becomes a digest.
  bool safe = !name.empty() && name.size() <= maxLength && name != "." && name != "..";
  for (size_t i = 0; safe && i < name.size(); ++i) safe = IsSafeNameCharacter(name[i]);
  return safe ? name : MD5String(name);
}

bool BrowserDOMStorage::ClearAll(const FileSystem::PathString& directory) {
  ScopeLocker locker(ClearLock());
  // Raised even if the removal then fails, so live keepers forget their records in either case.
  ++s_clears;
  return private_file::RemoveFilesIn(directory);
}

void BrowserDOMStorage::ForgetIfCleared() {
  // Several clears between two requests amount to one forgetting. Callers run this before
  // InitRecords, which then finds m_loaded set and skips the file.
  if (m_clearsSeen == s_clears) return;
  m_clearsSeen = s_clears;
  m_records = DOMStorageRecords();
  m_recordBytes = 0;
  // The file is gone: nothing to read.
  m_loaded = true;
}

SmartPointer<BrowserDOMStorage> BrowserDOMStorage::CreateFromRemote(SmartPointer<RepObject> object) {
  return CreateFromRemote(std::move(object), DefaultDirectory(), BrowserDOMStorageOptions());
}

SmartPointer<BrowserDOMStorage> BrowserDOMStorage::CreateFromRemote(SmartPointer<RepObject> object,
                                                                    const FileSystem::PathString& directory,
                                                                    BrowserDOMStorageOptions options) {
  // When Init returns early, m_self stays empty and the keeper lives only as long as the caller's
  // reference.
  SmartPointer<BrowserDOMStorage> keeper(new BrowserDOMStorage(directory, options));
  keeper->Init(std::move(object));
  return keeper;
}

void BrowserDOMStorage::Init(SmartPointer<RepObject> object) {
  if (!object) return;
  // The path is set before the object can deliver anything to this keeper.
  const PackValue name = object->GetAttribute(RepDOMStorage::kFileNameAttribute);
  m_filePath =
      m_directory.Append(SafeFileName(name.IsString() ? name.GetString() : std::string(), m_options.maxFileNameLength));
  SmartPointer<RepDOMStorage> storage = RepDOMStorage::NewFromRemote(this, std::move(object));
  if (!storage) {
    m_filePath = FileSystem::PathString();
    return;
  }
  // A failure is only logged here; later file work checks the directory again.
  if (!FileSystem::Instance()->ForceCreateDirectory(m_directory, private_file::kDirectoryMode)) {
    DebugStringPrintf("WARNING! BrowserDOMStorage could not make %s.", m_directory.c_str());
  }
  ScopeLocker locker(m_lock);
  // A deletion may already have come and gone.
  if (storage->IsDeleted()) return;
  // From here the keeper holds itself until OnDOMStorageIsDeleted. Set after that callback had
  // run, m_self would have nothing left to release it.
  m_storage = std::move(storage);
  m_self = this;
}

bool BrowserDOMStorage::HoldsArea() const {
  ScopeLocker locker(m_lock);
  return m_storage != nullptr;
}

bool BrowserDOMStorage::DirectoryUsable() const {
  struct stat st;
  // lstat does not follow a link in the directory's own place, so a link to a directory fails the
  // test, as does a missing one.
  if (lstat(m_directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  DebugStringPrintf("WARNING! BrowserDOMStorage: %s is not a plain directory.", m_directory.c_str());
  return false;
}

void BrowserDOMStorage::InitRecords() {
  if (m_loaded) return;
  // Set before the attempt, so a missing or damaged file is tried once; the area then starts empty
  // and the next accepted commit replaces the file.
  m_loaded = true;
  if (!DirectoryUsable()) return;
  BlockStream bytes;
  if (private_file::Read(m_filePath, m_options.maxAreaBytes, false, bytes) != private_file::ReadResult::kRead) return;
  BlockStream::Iterator it = bytes.GetIterator();
  PackValue header;
  it >> header;
  if (it.HasParseError() || !header.IsString() || header.GetString() != kFileSignature) {
    DebugStringPrintf("WARNING! BrowserDOMStorage ignored %s: no \"v1\" header.", m_filePath.c_str());
    return;
  }
  DOMStorageRecords read;
  if (!read.ReadFrom(it)) {
    DebugStringPrintf("WARNING! BrowserDOMStorage ignored %s: its records are cut short.", m_filePath.c_str());
    return;
  }
  uint64_t bytesRead = 0;
  for (auto entry = read.begin(); entry != read.end();) {
    // A removed mark has no place in a stored area.
    if (entry->second.removed) {
      entry = read.erase(entry);
      continue;
    }
    bytesRead += EntryBytes(entry->first, entry->second);
    ++entry;
  }
  m_records = std::move(read);
  m_recordBytes = bytesRead;
}

void BrowserDOMStorage::OnDOMStorageRequestAllValues(SmartPointer<RepDOMStorage> storage) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  DOMStorageRecords records;
  {
    ScopeLocker files(ClearLock());
    ForgetIfCleared();
    InitRecords();
    // Copied under the lock and returned after it is released, so the reply does not hold up file
    // work of other keepers.
    records = m_records;
  }
  storage->ReturnAllValues(records);
}

void BrowserDOMStorage::OnDOMStorageCommitChanges(SmartPointer<RepDOMStorage>, bool clear,
                                                  const DOMStorageRecords& changes) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker files(ClearLock());
  ForgetIfCleared();
  // A clearing commit needs nothing from the old file. If it is refused below, m_loaded is
  // unchanged and the file can still be read later.
  if (!clear) InitRecords();
  // The size the area would have, before anything changes.
  int64_t projected = clear ? 0 : static_cast<int64_t>(m_recordBytes);
  // Each key occurs once in changes, so a kept entry is subtracted at most once and the total
  // cannot end below zero. With 10 bytes held, changing "ab" from "cde" to "x" gives 10 - 5 + 3 =
  // 8.
  for (const auto& [key, change] : changes) {
    if (!clear) {
      auto kept = m_records.find(key);
      if (kept != m_records.end()) projected -= static_cast<int64_t>(EntryBytes(kept->first, kept->second));
    }
    if (!change.removed) projected += static_cast<int64_t>(EntryBytes(key, change));
  }
  // A commit is taken whole or not at all: past the bound, neither the map nor the file changes.
  // Exactly maxAreaBytes is still accepted.
  if (projected > static_cast<int64_t>(m_options.maxAreaBytes)) {
    DebugStringPrintf("WARNING! BrowserDOMStorage refused a commit to %s: %lld bytes.", m_filePath.c_str(),
                      static_cast<long long>(projected));
    return;
  }
  if (clear) {
    // The changes come in key order: each new record goes at the end.
    DOMStorageRecords records;
    for (const auto& [key, change] : changes) {
      if (!change.removed) records.emplace_hint(records.end(), key, DOMStorageValue{change.value, false});
    }
    m_records.swap(records);
    // The records are the area's whole contents now; the old file must not
    // come back over them should this write fail.
    m_loaded = true;
  } else {
    for (const auto& [key, change] : changes) {
      if (change.removed) {
        m_records.erase(key);
      } else {
        m_records.insert_or_assign(key, DOMStorageValue{change.value, false});
      }
    }
  }
  m_recordBytes = static_cast<uint64_t>(projected);
  WriteFile();
}

void BrowserDOMStorage::WriteFile() {
  if (!DirectoryUsable()) return;
  BlockStream bytes;
  // The signature goes first because InitRecords reads it before the records.
  bytes << PackValue(kFileSignature) << m_records;
  private_file::Write(m_filePath, bytes, false);
}

void BrowserDOMStorage::OnDOMStorageRemoveFile(SmartPointer<RepDOMStorage>) {
  QV_DCHECK_CALLED_ON_VALID_SEQUENCE(m_sequence);
  ScopeLocker files(ClearLock());
  // Checked before the unlink, which would otherwise follow a link standing in for the directory
  // and remove a file elsewhere.
  if (!DirectoryUsable()) return;
  // The one entry itself: a link goes as a link; a directory stays.
  struct stat st;
  if (lstat(m_filePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (unlink(m_filePath.c_str()) != 0) {
    DebugStringPrintf("WARNING! BrowserDOMStorage could not remove %s.", m_filePath.c_str());
  }
}

void BrowserDOMStorage::OnDOMStorageIsDeleted(SmartPointer<RepDOMStorage>) {
  // Declared outside the locked block: releasing the last reference inside it would destroy the
  // keeper, and m_lock with it, while the lock is still held.
  SmartPointer<RepDOMStorage> storage;
  SmartPointer<BrowserDOMStorage> self;
  {
    ScopeLocker locker(m_lock);
    storage = std::move(m_storage);
    self = std::move(m_self);
  }
  // Both references go here, after the lock; self may be the last.
}

}  // namespace quorvex
