/*
 * Keeps blobs on disk in bucket files with fixed-size slots; each file holds a count, a table of
 * id and size entries, then the slots. A put takes the first bucket whose slots are large enough,
 * records the blob in memory and queues its write on a runner; until that write ends, reads are
 * served from the pending copy. Once a bucket has handed out all its slots, the least recently
 * used one is overwritten. m_memoryLock guards the maps and m_diskLock the file; where both are
 * held, the disk lock is taken first. Prepare must come before Activate, and puts and reads fail
 * until Activate has succeeded.
 */
#include "base/cache/BucketStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/memory/BlockStream.h"
#include "base/memory/MemoryBucketManager.h"
#include "base/system/PlatformUtil.h"
#include "base/system/TickTimestamp.h"
#include "base/thread/WaitableEvent.h"

namespace quorvex {

namespace {

constexpr uint32_t kRetryPauseMs = 500;
// The last attempt is not followed by a pause, so a write that keeps failing waits 4 * 500 ms = 2
// seconds in all before it is given up.
constexpr int kWriteAttempts = 5;
constexpr mode_t kFileMode = 0600;
// The store holds browsing data: its directory is private like the data root.
constexpr unsigned kDirectoryMode = 0700;
// An entry is an 8-byte id followed by a 4-byte size, both little-endian. The Bucket constructor
// repeats this 12 in its header size, so the two must change together.
constexpr size_t kEntrySize = 12;

// Both hooks are atomic because disk tasks read them on the runner while another thread may set
// them. Null means the normal behaviour: a real sleep and no forced failure.
std::atomic<BucketStore::RetryPauseFunction> g_retryPause{nullptr};
std::atomic<BucketStore::DiskFaultFunction> g_diskFault{nullptr};

// One row describes a bucket set: slot sizes in bytes and the number of slots of each size. Just
// the first count elements of both arrays are used; the rest are zero.
struct TypeTable {
  int count;
  uint32_t sizes[13];
  uint16_t counts[13];
};

// Indexed directly by the bucket type, so the order of the rows matters. Sizes must rise within a
// row, because ChooseBucket stops at the first one that fits.
constexpr TypeTable kTypeTables[] = {
    {6, {1024, 32768, 131072, 524288, 1048576, 4194304}, {2048, 2048, 256, 128, 64, 8}},
    {6, {1024, 32768, 131072, 524288, 1048576, 4194304}, {1024, 512, 32, 8, 4, 1}},
    {13,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144, 524288, 786432},
     {4096, 4096, 2048, 2048, 1024, 1024, 512, 512, 256, 128, 64, 8, 4}},
    {12,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144, 524288},
     {2048, 2048, 1024, 1024, 512, 512, 256, 256, 128, 64, 32, 4}},
    {13,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144, 393216, 524288},
     {512, 512, 256, 256, 256, 256, 128, 64, 32, 16, 8, 4, 2}},
    {12,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144, 393216},
     {256, 256, 128, 128, 128, 128, 64, 32, 16, 8, 4, 2}},
    {11,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144},
     {128, 128, 64, 64, 64, 64, 32, 16, 8, 4, 2}},
    {10,
     {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 196608},
     {64, 64, 64, 32, 32, 16, 16, 8, 4, 4}},
};

// RemoveLegacyFiles tries each of these 13 sizes with both extensions, which makes 26 file names.
constexpr uint32_t kLegacySlotSizes[] = {512,   1024,   2048,   4096,   8192,   16384, 32768,
                                         65536, 131072, 196608, 262144, 393216, 524288};

// Lets a test make a chosen disk step fail. Callers check it before the real write, so a forced
// failure leaves that step's bytes untouched.
bool Fault(BucketStore::DiskStep step) {
  BucketStore::DiskFaultFunction fault = g_diskFault.load(std::memory_order_acquire);
  return fault && fault(step);
}

void RetryPause(uint32_t ms) {
  BucketStore::RetryPauseFunction pause = g_retryPause.load(std::memory_order_acquire);
  if (pause) {
    pause(ms);
  } else {
    SleepMillisecond(static_cast<int>(ms));
  }
}

// Uses pwrite, which leaves the file position alone and bypasses the FILE buffer. A short write is
// resumed from where it stopped, so true means that all n bytes were accepted.
bool WriteAt(int fd, const void* data, size_t n, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t written = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress and no error would otherwise loop forever, so it counts as a failure.
    if (written == 0) return false;
    p += written;
    n -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

// False on an error or when the file ends first.
bool ReadAt(int fd, void* data, size_t n, uint64_t offset) {
  uint8_t* p = static_cast<uint8_t*>(data);
  // A short read is resumed at the advanced offset; on failure the buffer may already hold part of
  // the data.
  while (n > 0) {
    ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// fopen's modes, but files are made (and files opened for writing are kept)
// readable by the owner alone.
FILE* OpenPrivate(const FileSystem::PathString& path, const char* mode) {
  int flags;
  if (strcmp(mode, "rb+") == 0) {
    flags = O_RDWR;
  } else if (strcmp(mode, "wb+") == 0) {
    flags = O_RDWR | O_CREAT | O_TRUNC;
  } else if (strcmp(mode, "w") == 0) {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    // Any mode string not matched above opens the file for reading.
    flags = O_RDONLY;
  }
  // The mode argument counts only when the file is created. Truncation has to be requested here
  // too, since fdopen does not truncate, even for a "w" mode.
  int fd = open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  if (fd < 0) return nullptr;
  if ((flags & O_ACCMODE) != O_RDONLY) {
    struct stat st;
    // A file that existed before keeps its old permissions through open, so they are narrowed
    // here. The mask 07777 also covers the set-id and sticky bits.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode) {
      fchmod(fd, kFileMode);
    }
  }
  FILE* file = fdopen(fd, mode);
  // A failed fdopen does not take over the descriptor, so it must be closed here or it would leak.
  if (!file) close(fd);
  return file;
}

// -1 when the path is missing or not a regular file.
int64_t FileLength(const FileSystem::PathString& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

// TwoWayMap

void TwoWayMap::Insert(uint32_t key, uint16_t value) {
  // Both old pairs go first, which keeps the two maps exact mirrors. With 1-7 and 2-8 stored,
  // Insert(1, 8) removes both pairs and leaves just 1-8.
  EraseByKey(key);
  EraseByValue(value);
  m_byKey[key] = value;
  m_byValue[value] = key;
}

bool TwoWayMap::EraseByKey(uint32_t key) {
  auto it = m_byKey.find(key);
  if (it == m_byKey.end()) return false;
  // The mirror entry is erased first because its key is read through the iterator, which the next
  // line invalidates.
  m_byValue.erase(it->second);
  m_byKey.erase(it);
  return true;
}

bool TwoWayMap::EraseByValue(uint16_t value) {
  auto it = m_byValue.find(value);
  if (it == m_byValue.end()) return false;
  m_byKey.erase(it->second);
  m_byValue.erase(it);
  return true;
}

void TwoWayMap::Clear() {
  m_byKey.clear();
  m_byValue.clear();
}

bool TwoWayMap::FindByValue(uint16_t value, uint32_t* key) const {
  auto it = m_byValue.find(value);
  if (it == m_byValue.end()) return false;
  if (key) *key = it->second;
  return true;
}

// TimeOrderedList

uint32_t TimeOrderedList::NextStamp() {
  // Stamps are the keys of the map, so key order is order of use. If items held stamps 5 and 9 at
  // this point, they would become 0 and 1, and the caller would get 2.
  if (m_nextStamp == UINT32_MAX) {
    // Renumber in order before the counter wraps, so the newest item never
    // gets a stamp smaller than older ones.
    std::list<uint16_t> items;
    GetAllItems(items);
    m_map.Clear();
    m_nextStamp = 0;
    for (uint16_t item : items) m_map.Insert(m_nextStamp++, item);
  }
  return m_nextStamp++;
}

// Moves a known item to the newest position. An unknown item is not added, which is how Insert
// tells the two cases apart.
bool TimeOrderedList::Touch(uint16_t item) {
  if (!m_map.FindByValue(item, nullptr)) return false;
  // Taken out before NextStamp runs, so that a renumbering does not spend a stamp on the old
  // position.
  m_map.EraseByValue(item);
  m_map.Insert(NextStamp(), item);
  return true;
}

void TimeOrderedList::Insert(uint16_t item) {
  if (!Touch(item)) m_map.Insert(NextStamp(), item);
}

bool TimeOrderedList::Erase(uint16_t item) { return m_map.EraseByValue(item); }

void TimeOrderedList::Clear() { m_map.Clear(); }

// Replaces the contents of items with the list in order of use, oldest first.
void TimeOrderedList::GetAllItems(std::list<uint16_t>& items) const {
  items.clear();
  for (const auto& [stamp, item] : m_map.ByKey()) items.push_back(item);
}

bool TimeOrderedList::GetLeastRecent(uint16_t* item) const {
  // With no items the output is left unwritten, so callers must test the result before using it.
  if (m_map.ByKey().empty()) return false;
  *item = m_map.ByKey().begin()->second;
  return true;
}

// BucketStore::Bucket

BucketStore::Bucket::Bucket(ThreadTaskRunner* runner, const FileSystem::PathString& dir,
                            const FileSystem::PathString& name, uint32_t slotSize,
                            uint16_t slotCount)
    : m_slotSize(slotSize),
      m_slotCount(slotCount),
      m_headerSize(2 + 12 * static_cast<uint32_t>(slotCount)),
      m_dataPath(PackFilename(dir, name, slotSize, "dat")),
      m_usagePath(PackFilename(dir, name, slotSize, "ifo")),
      m_runner(runner) {}

BucketStore::Bucket::~Bucket() {
  // No disk task is running: each holds a reference.
  if (m_file) fclose(m_file);
  for (auto& [id, info] : m_entries) BucketFree(info.pending);
}

// Builds names such as name_1024.dat. The slot size is part of the name, so two buckets of one
// store must not share a size.
FileSystem::PathString BucketStore::Bucket::PackFilename(const FileSystem::PathString& dir,
                                                         const FileSystem::PathString& name,
                                                         uint32_t slotSize, const char* ext) {
  std::string path = dir.GetString();
  path += FileSystem::kPathSeparator;
  path += name.GetString();
  path += '_';
  path += std::to_string(slotSize);
  path += '.';
  path += ext;
  return FileSystem::PathString(std::move(path));
}

// Every change of m_file goes through here so that m_fileOpen mirrors it. PutData reads that flag
// instead of taking the disk lock, which may be held during slow I/O.
void BucketStore::Bucket::SetFile(FILE* file) {
  m_file = file;
  m_fileOpen.store(file != nullptr, std::memory_order_release);
}

void BucketStore::Bucket::CloseFile() {
  if (m_file) fclose(m_file);
  SetFile(nullptr);
}

void BucketStore::Bucket::ReopenFile() {
  // The new handle is opened before the old one is closed, so that puts never
  // see the file closed while it is only being reopened.
  FILE* fresh = OpenPrivate(m_dataPath, "rb+");
  if (m_file) fclose(m_file);
  // If the open failed, fresh is null and the bucket counts as closed. A later write attempt then
  // fails at once and comes back here to try again.
  SetFile(fresh);
}

void BucketStore::Bucket::Post(Closure closure) {
  m_runner->PostClosure(FROM_HERE, std::move(closure));
}

// Loads the existing file if it is consistent and otherwise starts an empty one. A failed open or
// read returns false and leaves the file in place, while a file whose length and count disagree is
// deleted and made anew.
bool BucketStore::Bucket::Activate() {
  ResetMemData();
  {
    ScopeLocker memory(m_memoryLock);
    m_slotIds.assign(m_slotCount, 0);
    m_active = false;
  }
  ScopeLocker disk(m_diskLock);
  CloseFile();

  int64_t length = FileLength(m_dataPath);
  // A missing file gives -1 and one shorter than its header cannot be parsed; both go straight to
  // CreateEmptyFile, which truncates.
  if (length >= static_cast<int64_t>(m_headerSize)) {
    FILE* file = OpenPrivate(m_dataPath, "rb+");
    if (!file) return false;
    SetFile(file);
    int fd = fileno(m_file);
    uint8_t countBytes[2];
    if (!ReadAt(fd, countBytes, sizeof countBytes, 0)) {
      CloseFile();
      return false;
    }
    uint16_t used = wire::LoadLE<uint16_t>(countBytes);
    // The length must match the count exactly. With 2048 slots of 1024 bytes the header takes 2 +
    // 12 * 2048 = 24578 bytes, so a count of 3 requires a file of 24578 + 3 * 1024 = 27650 bytes.
    if (used <= m_slotCount && static_cast<uint64_t>(length) == SlotOffset(used)) {
      std::vector<uint8_t> entries(kEntrySize * used);
      if (used > 0 && !ReadAt(fd, entries.data(), entries.size(), 2)) {
        CloseFile();
        return false;
      }
      // The usage order is a hint: it is taken only when it names every
      // used slot exactly once.
      std::vector<uint16_t> order;
      if (FILE* usage = fopen(m_usagePath.c_str(), "rb")) {
        std::vector<uint8_t> raw(2 * static_cast<size_t>(used));
        // The file holds two bytes per used slot, oldest first, so 3 used slots need 6 bytes. A
        // shorter file leaves order empty and leads to the fallback below.
        if (used > 0 && fread(raw.data(), 1, raw.size(), usage) == raw.size()) {
          std::vector<bool> seen(used, false);
          for (uint16_t i = 0; i < used; ++i) {
            uint16_t slot = wire::LoadLE<uint16_t>(raw.data() + 2 * i);
            if (slot >= used || seen[slot]) {
              order.clear();
              break;
            }
            seen[slot] = true;
            order.push_back(slot);
          }
        }
        fclose(usage);
      }
      // The fallback is slot order, which makes slot 0 the oldest. With no used slots both sizes
      // are 0 and nothing has to be filled in.
      if (order.size() != used) {
        order.resize(used);
        for (uint16_t i = 0; i < used; ++i) order[i] = i;
      }
      BuildMap(entries, order);
      ScopeLocker memory(m_memoryLock);
      // Set after the map is built, since PutData refuses blobs while this is false and would
      // otherwise hand out slots that the file already uses.
      m_active = true;
      return true;
    }
    CloseFile();
    FileSystem::Instance()->RemoveFile(m_dataPath);
    FileSystem::Instance()->RemoveFile(m_usagePath);
    DebugStringPrintf("# Bucket %s: sanity check failed, reset cache file (%u %u %lu %lu)",
                      m_dataPath.c_str(), static_cast<unsigned>(used),
                      static_cast<unsigned>(m_slotCount), static_cast<unsigned long>(length),
                      static_cast<unsigned long>(m_headerSize));
  }
  if (!CreateEmptyFile()) return false;
  ScopeLocker memory(m_memoryLock);
  m_active = true;
  return true;
}

bool BucketStore::Bucket::CreateEmptyFile() {
  // A usage order left from an earlier file says nothing about a new one.
  if (FileLength(m_usagePath) >= 0) FileSystem::Instance()->RemoveFile(m_usagePath);
  FILE* file = OpenPrivate(m_dataPath, "wb+");
  if (!file) return false;
  SetFile(file);
  // An all-zero header means a count of 0 and no named slots, which is the state of an empty
  // bucket.
  std::vector<uint8_t> header(m_headerSize, 0);
  if (!WriteAt(fileno(m_file), header.data(), header.size(), 0) || fflush(m_file) != 0) {
    CloseFile();
    return false;
  }
  return true;
}

// Fills the memory maps from the entry table. They must be empty beforehand, which Activate
// ensures by calling ResetMemData first.
void BucketStore::Bucket::BuildMap(const std::vector<uint8_t>& entries,
                                   const std::vector<uint16_t>& order) {
  ScopeLocker memory(m_memoryLock);
  uint16_t used = static_cast<uint16_t>(order.size());
  for (uint16_t i = 0; i < used; ++i) {
    // The index has two meanings in this loop: order[i] is the i-th oldest slot, while the entry
    // read below belongs to slot i itself.
    m_lru.Insert(order[i]);
    uint64_t id = wire::LoadLE<uint64_t>(entries.data() + kEntrySize * i);
    uint32_t size = wire::LoadLE<uint32_t>(entries.data() + kEntrySize * i + 8);
    // An entry zeroed after a failed write or during a replacement holds
    // nothing; its slot stays in the order and is reused in turn.
    if (id == 0 && size == 0) continue;
    // The first slot that names an id wins. The later one stays counted and in the order without
    // an id, so it can still be reused.
    if (m_entries.count(id)) {
      DebugStringPrintf(
          "WARNING! BucketStore::Bucket::BuildMap() find duplicate key value. Bucket file might "
          "be corrupted.");
      continue;
    }
    SlotInfo info;
    info.slot = i;
    m_entries.emplace(id, info);
    m_slotIds[i] = id;
    // The test keeps the unsigned subtraction from wrapping when the file gives a size larger than
    // the slot.
    if (size <= m_slotSize) m_wastedBytes += m_slotSize - size;
  }
  m_usedCount = used;
}

void BucketStore::Bucket::Deactivate() {
  ScopeLocker memory(m_memoryLock);
  m_active = false;
  // Posted under the memory lock so that every put admitted before it has
  // its write queued ahead of the close.
  Post(BindSmart(this, &Bucket::DiskDeactivate));
  ResetMemData();
}

void BucketStore::Bucket::Reset() {
  // Holding the lock across the post and the clearing means a put admitted later queues its append
  // behind DiskReset, so the reset cannot wipe it.
  ScopeLocker memory(m_memoryLock);
  Post(BindSmart(this, &Bucket::DiskReset));
  ResetMemData();
}

void BucketStore::Bucket::Flush(bool reopen) {
  Post(BindSmart(this, &Bucket::DiskFlush, reopen));
}

void BucketStore::Bucket::ResetMemData() {
  // Deactivate and Reset call this with the lock already held, so m_memoryLock has to be
  // re-entrant.
  ScopeLocker memory(m_memoryLock);
  m_usedCount = 0;
  m_replaceCount = 0;
  m_wastedBytes = 0;
  for (auto& [id, info] : m_entries) {
    // A copy being written is still in use by DiskWrite, which frees it when it ends; freeing it
    // here would pull the bytes from under the write.
    if (!info.writing) BucketFree(info.pending);
  }
  m_entries.clear();
  m_lru.Clear();
}

// On true the bucket owns data, even for a known id, where the new copy is freed and the stored
// blob is kept. On false the caller still owns it and must free it.
bool BucketStore::Bucket::PutData(uint64_t id, uint8_t* data, uint32_t size) {
  // Size 0 is refused because an entry with id 0 and size 0 marks an empty slot on disk.
  if (!data || size == 0 || size > m_slotSize) return false;
  if (!m_fileOpen.load(std::memory_order_acquire)) return false;
  ScopeLocker memory(m_memoryLock);
  if (!m_active) return false;
  if (m_entries.count(id)) {
    BucketFree(data);
    return true;
  }
  SlotInfo info;
  info.pending = data;
  info.size = size;
  // Fresh slots are handed out in sequence until all have been used. RemoveData does not lower
  // m_usedCount, so a removed blob's slot comes back through the replacement path below.
  if (m_usedCount < m_slotCount) {
    uint16_t slot = m_usedCount++;
    m_lru.Insert(slot);
    m_slotIds[slot] = id;
    info.slot = slot;
    m_entries.emplace(id, info);
    m_wastedBytes += m_slotSize - size;
    // Posted under the lock: appends must reach the disk in slot order.
    Post(BindSmart(this, &Bucket::DiskAppendData, slot, id, m_usedCount));
    return true;
  }
  uint16_t victim;
  if (!m_lru.GetLeastRecent(&victim) || victim >= m_usedCount) return false;
  auto old = m_entries.find(m_slotIds[victim]);
  // m_slotIds holds 0 for a slot without a blob, and 0 may also be a real id stored elsewhere.
  // Comparing the slot keeps that other blob from being evicted.
  if (old != m_entries.end() && old->second.slot == victim) {
    if (!old->second.writing) BucketFree(old->second.pending);
    m_entries.erase(old);
  }
  m_slotIds[victim] = id;
  info.slot = victim;
  m_entries.emplace(id, info);
  // The slot now holds the newest blob; without this it would stay the oldest and be the next
  // victim again.
  m_lru.Touch(victim);
  ++m_replaceCount;
  m_wastedBytes += m_slotSize - size;
  Post(BindSmart(this, &Bucket::DiskUpdateData, victim, id));
  return true;
}

// Reads a blob whose stored size must equal size. With allocate the caller receives a new buffer
// and must release it with BucketFree; without it, *data must point to at least size bytes, which
// may be partly overwritten on failure.
bool BucketStore::Bucket::GetDataInternal(uint64_t id, void** data, uint32_t size, bool allocate) {
  if (!data || (!allocate && !*data) || size == 0 || size > m_slotSize) return false;
  uint16_t slot;
  {
    ScopeLocker memory(m_memoryLock);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.slot >= m_usedCount) return false;
    slot = it->second.slot;
    // The slot is marked as used before the read, so even a lookup that fails later, for example
    // on a size mismatch, counts as a use.
    m_lru.Touch(slot);
    // The pending copy stays readable until its record is on disk.
    if (it->second.pending) {
      if (it->second.size != size) return false;
      void* out = allocate ? BucketMalloc(size) : *data;
      if (!out) return false;
      memcpy(out, it->second.pending, size);
      *data = out;
      return true;
    }
  }
  // The memory lock is released before the disk lock is taken. Taking the disk lock inside it
  // would reverse the order used by Activate and DiskSaveUsageInfo and could deadlock.
  void* out = allocate ? BucketMalloc(size) : *data;
  if (!out) return false;
  bool ok = false;
  {
    ScopeLocker disk(m_diskLock);
    if (m_file) {
      int fd = fileno(m_file);
      uint8_t entry[kEntrySize];
      // The record on disk must name this id: after a replacement the slot
      // may hold another blob of the same size.
      ok = ReadAt(fd, entry, sizeof entry, EntryOffset(slot)) &&
           wire::LoadLE<uint64_t>(entry) == id && wire::LoadLE<uint32_t>(entry + 8) == size &&
           ReadAt(fd, out, size, SlotOffset(slot));
    }
  }
  if (!ok) {
    if (allocate) BucketFree(out);
    return false;
  }
  *data = out;
  return true;
}

// Forgets the blob at once and queues the clearing of its disk entry. The slot keeps its place in
// the order and is reused when it becomes the oldest.
bool BucketStore::Bucket::RemoveData(uint64_t id) {
  ScopeLocker memory(m_memoryLock);
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return false;
  const uint16_t slot = it->second.slot;
  // A copy being written belongs to its disk task, which frees it once it
  // finds the entry gone.
  if (!it->second.writing) BucketFree(it->second.pending);
  m_entries.erase(it);
  if (slot < m_slotIds.size() && m_slotIds[slot] == id) m_slotIds[slot] = 0;
  // Posted under the lock, after every write of the id queued before it.
  Post(BindSmart(this, &Bucket::DiskEraseEntry, slot, id));
  return true;
}

void BucketStore::Bucket::DiskEraseEntry(uint16_t slot, uint64_t id) {
  ScopeLocker disk(m_diskLock);
  if (!m_file) return;
  int fd = fileno(m_file);
  uint8_t entry[kEntrySize];
  // The slot may have been given to another blob meanwhile.
  if (!ReadAt(fd, entry, sizeof entry, EntryOffset(slot)) || wire::LoadLE<uint64_t>(entry) != id) return;
  // Just the entry is cleared. Length and count stay as they are, so the file still passes the
  // check in Activate.
  uint8_t zeros[kEntrySize] = {};
  if (WriteAt(fd, zeros, sizeof zeros, EntryOffset(slot))) fflush(m_file);
}

void BucketStore::Bucket::DiskAppendData(uint16_t slot, uint64_t id, uint16_t usedCount) {
  DiskWrite(slot, id, usedCount, true);
}

void BucketStore::Bucket::DiskUpdateData(uint16_t slot, uint64_t id) {
  DiskWrite(slot, id, 0, false);
}

// Runs on the runner in three stages: claim the pending copy under the memory lock, write it under
// the disk lock with retries, then settle the entry under the memory lock. Neither lock is held
// across a pause.
void BucketStore::Bucket::DiskWrite(uint16_t slot, uint64_t id, uint16_t usedCount, bool append) {
  const char* operation = append ? "DiskAppendData" : "DiskUpdateData";
  uint8_t* data = nullptr;
  uint32_t size = 0;
  bool extend = false;
  {
    ScopeLocker memory(m_memoryLock);
    auto it = m_entries.find(id);
    if (it != m_entries.end() && it->second.slot == slot && it->second.pending &&
        !it->second.writing) {
      // Marks the buffer as owned by this task. From here RemoveData, a replacement or a reset may
      // drop the entry but must leave the buffer alone.
      it->second.writing = true;
      data = it->second.pending;
      size = it->second.size;
    } else {
      // The blob was dropped or replaced before its append ran; a copy of the
      // same id put elsewhere since belongs to that slot's own task.
      extend = append && m_usedCount >= usedCount;
    }
  }
  if (!data) {
    if (extend) DiskExtendForSkippedAppend(slot, usedCount);
    return;
  }

  bool ok = false;
  for (int attempt = 1;; ++attempt) {
    {
      ScopeLocker disk(m_diskLock);
      ok = append ? WriteAppendOnce(slot, id, data, size, usedCount)
                  : WriteUpdateOnce(slot, id, data, size);
      // Done after the last failure too, so that the revert below works on a fresh handle.
      if (!ok) ReopenFile();
    }
    if (ok || attempt == kWriteAttempts) break;
    DebugStringPrintf("BucketStore::Bucket[%p]::%s(idx:%d) failed! retry#%d",
                      static_cast<void*>(this), operation, slot, attempt);
    // Paused without the disk lock, so reads of other slots go on meanwhile.
    RetryPause(kRetryPauseMs);
  }

  if (!ok) {
    DebugStringPrintf("BucketStore::Bucket[%p]::%s(idx:%d) failed! revert memory data!",
                      static_cast<void*>(this), operation, slot);
    ScopeLocker disk(m_diskLock);
    bool reverted = false;
    if (m_file && !Fault(DiskStep::kRevert)) {
      int fd = fileno(m_file);
      if (append) {
        // The count goes with the length, so that the file stays valid when
        // the attempts failed before it was written.
        uint8_t count[2];
        wire::StoreLE<uint16_t>(count, usedCount);
        // The slot stays counted although it holds no blob. If slot 3 fails, the file is set to 4
        // slots with a count of 4, so an append already queued for slot 4 still lands at the right
        // place.
        reverted = ftruncate(fd, static_cast<off_t>(SlotOffset(usedCount))) == 0 &&
                   WriteAt(fd, count, sizeof count, 0);
      } else {
        uint8_t zeros[kEntrySize] = {};
        reverted = WriteAt(fd, zeros, sizeof zeros, EntryOffset(slot));
      }
    }
    if (!reverted) {
      DebugStringPrintf("BucketStore::Bucket[%p]::%s(idx:%d) failed! %s", static_cast<void*>(this),
                        operation, slot,
                        append ? "truncate disk data error!" : "erase disk data error!");
    }
  }

  {
    ScopeLocker memory(m_memoryLock);
    auto it = m_entries.find(id);
    // Only an entry still holding this copy is this write's to settle.
    if (it != m_entries.end() && it->second.pending == data) {
      // With pending cleared, later reads go to disk.
      it->second.pending = nullptr;
      it->second.writing = false;
      if (!ok) {
        m_lru.Erase(slot);
        m_slotIds[slot] = 0;
        m_entries.erase(it);
      }
    }
  }
  BucketFree(data);
}

// One attempt at an append: blob, file length, entry, then count. The count comes last so that it
// does not cover a slot whose entry is unwritten; if the process stops in between, length and
// count disagree and the next Activate starts an empty file.
bool BucketStore::Bucket::WriteAppendOnce(uint16_t slot, uint64_t id, const uint8_t* data,
                                          uint32_t size, uint16_t usedCount) {
  if (!m_file) return false;
  int fd = fileno(m_file);
  if (Fault(DiskStep::kBlob) || !WriteAt(fd, data, size, SlotOffset(slot))) return false;
  // A 700-byte blob in a 1024-byte slot would leave the file 324 bytes short and fail the length
  // check in Activate. A blob that fills its slot needs no extension.
  if (size < m_slotSize) {
    // The padding is left as a hole; its content is not significant.
    uint64_t end = SlotOffset(slot) + m_slotSize;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) < end && ftruncate(fd, static_cast<off_t>(end)) != 0)
      return false;
  }
  uint8_t entry[kEntrySize];
  wire::StoreLE<uint64_t>(entry, id);
  wire::StoreLE<uint32_t>(entry + 8, size);
  if (Fault(DiskStep::kEntry) || !WriteAt(fd, entry, sizeof entry, EntryOffset(slot))) return false;
  uint8_t count[2];
  wire::StoreLE<uint16_t>(count, usedCount);
  if (Fault(DiskStep::kCount) || !WriteAt(fd, count, sizeof count, 0)) return false;
  return fflush(m_file) == 0;
}

bool BucketStore::Bucket::WriteUpdateOnce(uint16_t slot, uint64_t id, const uint8_t* data,
                                          uint32_t size) {
  if (!m_file) return false;
  int fd = fileno(m_file);
  // The entry names nothing while the slot's bytes change, so an interrupted
  // replacement never leaves the old id (or the new one) over mixed bytes.
  uint8_t entry[kEntrySize] = {};
  // The count is not written in this path, because a slot being replaced is already counted.
  if (Fault(DiskStep::kEntry) || !WriteAt(fd, entry, sizeof entry, EntryOffset(slot))) return false;
  if (Fault(DiskStep::kBlob) || !WriteAt(fd, data, size, SlotOffset(slot))) return false;
  wire::StoreLE<uint64_t>(entry, id);
  wire::StoreLE<uint32_t>(entry + 8, size);
  return !Fault(DiskStep::kEntry) && WriteAt(fd, entry, sizeof entry, EntryOffset(slot));
}

// Does the part of an append that later ones depend on: the file reaches the end of the slot and
// the count includes it. The entry is not written, so the slot does not name the dropped blob.
void BucketStore::Bucket::DiskExtendForSkippedAppend(uint16_t slot, uint16_t usedCount) {
  ScopeLocker disk(m_diskLock);
  if (!m_file) return;
  int fd = fileno(m_file);
  uint64_t end = SlotOffset(slot) + m_slotSize;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  // ftruncate is called just to grow the file; one that already reaches the end of the slot must
  // not be cut.
  if (static_cast<uint64_t>(st.st_size) < end && ftruncate(fd, static_cast<off_t>(end)) != 0)
    return;
  uint8_t count[2];
  wire::StoreLE<uint16_t>(count, usedCount);
  if (WriteAt(fd, count, sizeof count, 0)) fflush(m_file);
}

void BucketStore::Bucket::DiskFlush(bool reopen) {
  ScopeLocker disk(m_diskLock);
  if (m_file) {
    if (reopen) {
      ReopenFile();
    } else {
      fflush(m_file);
    }
  }
  DiskSaveUsageInfo();
}

// Writes the slots oldest first, two little-endian bytes each, for Activate to read back. Both
// callers hold the disk lock, and the memory lock is held just long enough to copy the list.
void BucketStore::Bucket::DiskSaveUsageInfo() {
  std::list<uint16_t> items;
  {
    ScopeLocker memory(m_memoryLock);
    // A list that misses a used slot would be rejected on load, so nothing is written and the
    // existing file is left alone.
    if (m_usedCount == 0 || m_lru.Size() != m_usedCount) return;
    m_lru.GetAllItems(items);
  }
  std::vector<uint8_t> raw;
  raw.reserve(2 * items.size());
  for (uint16_t slot : items) {
    uint8_t bytes[2];
    wire::StoreLE<uint16_t>(bytes, slot);
    raw.insert(raw.end(), bytes, bytes + 2);
  }
  // The file is rewritten in place. If that is cut short, Activate finds too few bytes and falls
  // back to slot order.
  FILE* usage = OpenPrivate(m_usagePath, "w");
  if (!usage) return;
  fwrite(raw.data(), 1, raw.size(), usage);
  fclose(usage);
}

void BucketStore::Bucket::DiskReset() {
  ScopeLocker disk(m_diskLock);
  if (!m_file) return;
  FileSystem::Instance()->RemoveFile(m_usagePath);
  std::vector<uint8_t> header(m_headerSize, 0);
  int fd = fileno(m_file);
  // The whole header is zeroed, which clears the count and all entries, and then the slots are cut
  // off. If any step fails the file is closed, and puts are refused while it stays closed.
  if (!WriteAt(fd, header.data(), header.size(), 0) ||
      ftruncate(fd, static_cast<off_t>(m_headerSize)) != 0 || fflush(m_file) != 0) {
    CloseFile();
  }
}

void BucketStore::Bucket::DiskDeactivate() {
  ScopeLocker disk(m_diskLock);
  CloseFile();
  DiskSaveUsageInfo();
}

// BucketStore

BucketStore::BucketStore() : m_runner(ThreadTaskRunner::Create("BucketStore")) {}

BucketStore::~BucketStore() {
  Deactivate();
  {
    ScopeLocker locker(m_lock);
    m_buckets.clear();
    m_bucketCount = 0;
    m_slotSizes.clear();
    m_slotCounts.clear();
  }
  m_runner = nullptr;
}

void BucketStore::Prepare(const FileSystem::PathString& dir, const FileSystem::PathString& name,
                          BucketType type) {
  if (type < kBucketType0 || type > kBucketType7) {
    Deactivate();
    FileSystem::Instance()->ForceCreateDirectory(dir, kDirectoryMode);
    DebugStringPrintf("# BucketStore: unknown bucket type %d, abort!\n", static_cast<int>(type));
    // The store is left without buckets, so ChooseBucket finds none and every put, read or removal
    // returns false.
    ReplaceBuckets({}, dir, nullptr, nullptr, 0);
    return;
  }
  const TypeTable& table = kTypeTables[type];
  Prepare(dir, name, table.count, table.sizes, table.counts);
}

void BucketStore::Prepare(const FileSystem::PathString& dir, const FileSystem::PathString& name,
                          int count, const uint32_t* sizes, const uint16_t* counts) {
  // Tested before anything else, so a call with a null array leaves the current buckets in use.
  if (!sizes || !counts) return;
  // Buckets swapped under an active store would start closed; the old ones
  // are closed properly and the new ones opened by the next Activate.
  Deactivate();
  FileSystem::Instance()->ForceCreateDirectory(dir, kDirectoryMode);
  std::vector<SmartPointer<Bucket>> buckets;
  for (int i = 0; i < count; ++i) {
    buckets.emplace_back(new Bucket(m_runner.get(), dir, name, sizes[i], counts[i]));
  }
  // A negative count creates no buckets above; it is raised to 0 here because it would give
  // ReplaceBuckets a reversed range to copy.
  ReplaceBuckets(std::move(buckets), dir, sizes, counts, count < 0 ? 0 : count);
}

void BucketStore::ReplaceBuckets(std::vector<SmartPointer<Bucket>> buckets,
                                 const FileSystem::PathString& dir, const uint32_t* sizes,
                                 const uint16_t* counts, int count) {
  ScopeLocker locker(m_lock);
  m_buckets = std::move(buckets);
  m_bucketCount = static_cast<int32_t>(m_buckets.size());
  m_slotSizes.assign(sizes, sizes + count);
  m_slotCounts.assign(counts, counts + count);
  m_dir = dir;
}

void BucketStore::RemoveLegacyFiles(const FileSystem::PathString& dir,
                                    const FileSystem::PathString& name) {
  for (const char* ext : {"dat", "ifo"}) {
    for (uint32_t size : kLegacySlotSizes) {
      FileSystem::Instance()->RemoveFile(Bucket::PackFilename(dir, name, size, ext));
    }
  }
}

bool BucketStore::Activate() {
  if (m_active.load(std::memory_order_acquire)) return true;
  std::vector<SmartPointer<Bucket>> buckets;
  FileSystem::PathString dir;
  {
    ScopeLocker locker(m_lock);
    // Works on copies so that m_lock is not held while waiting for the runner and reading files.
    buckets = m_buckets;
    dir = m_dir;
  }
  if (!FileSystem::Instance()->ForceCreateDirectory(dir, kDirectoryMode)) return false;
  // Disk tasks of an earlier activation (a deactivation's close above all)
  // must not run against the files opened now.
  if (!m_runner->IsCurrentThread()) {
    auto done = std::make_shared<WaitableEvent>(true);
    m_runner->PostClosure(FROM_HERE, [done] { done->Set(); });
    done->Wait();
  }
  for (const SmartPointer<Bucket>& bucket : buckets) {
    if (!bucket->Activate()) return false;
  }
  m_active.store(true, std::memory_order_release);
  return true;
}

bool BucketStore::Deactivate() {
  // Held throughout, so ChooseBucket sees either an active store or one whose buckets have all
  // been told to close.
  ScopeLocker locker(m_lock);
  if (!m_active.load(std::memory_order_acquire)) return true;
  m_active.store(false, std::memory_order_release);
  for (const SmartPointer<Bucket>& bucket : m_buckets) bucket->Deactivate();
  return true;
}

void BucketStore::Reset() {
  ScopeLocker locker(m_lock);
  for (const SmartPointer<Bucket>& bucket : m_buckets) bucket->Reset();
}

void BucketStore::Flush(bool reopen) {
  ScopeLocker locker(m_lock);
  for (const SmartPointer<Bucket>& bucket : m_buckets) bucket->Flush(reopen);
}

// Returns the first bucket that fits: with sizes 4096 and 8192, a size of 5000 gives the 8192
// bucket. The returned reference keeps the bucket alive even if Prepare replaces the list
// meanwhile.
SmartPointer<BucketStore::Bucket> BucketStore::ChooseBucket(uint32_t size) const {
  ScopeLocker locker(m_lock);
  if (!m_active.load(std::memory_order_acquire)) return nullptr;
  for (const SmartPointer<Bucket>& bucket : m_buckets) {
    if (bucket->GetSlotSize() >= size) return bucket;
  }
  return nullptr;
}

bool BucketStore::PutData(uint64_t id, const BlockStream* stream, uint32_t size) {
  if (!stream || stream->IsEmpty()) return false;
  SmartPointer<Bucket> bucket = ChooseBucket(size);
  if (!bucket) return false;
  // The size picks the bucket and is stored in the entry, so it has to match the real length of
  // the stream.
  if (stream->GetSize() != size) {
    DebugStringPrintf("# PutData: inconsistent image size, abort");
    return false;
  }
  uint8_t* buffer = static_cast<uint8_t*>(BucketMalloc(size));
  if (!buffer) return false;
  // Reading through an iterator leaves the stream unchanged.
  BlockStream::Iterator it = const_cast<BlockStream*>(stream)->GetIterator();
  // The bucket takes over the buffer when its PutData succeeds, so it is freed here just on
  // failure.
  if (!it.PeekData(buffer, size) || !bucket->PutData(id, buffer, size)) {
    BucketFree(buffer);
    return false;
  }
  // Queued behind the write of this blob, so the saved order is taken after that write has run.
  if (m_flushAfterPut) bucket->Flush(false);
  return true;
}

bool BucketStore::GetDataMalloc(uint64_t id, void** data, uint32_t size) {
  if (!data || size == 0) return false;
  SmartPointer<Bucket> bucket = ChooseBucket(size);
  if (!bucket) return false;
  // The size must be the one given to PutData. A different one may select another bucket, and
  // within the right bucket it fails the size comparison.
  return bucket->GetDataInternal(id, data, size, true);
}

bool BucketStore::RemoveData(uint64_t id, uint32_t size) {
  if (size == 0) return false;
  // Here the size just selects the bucket. With slots of 4096 and 8192, a blob stored with size
  // 5000 is also found with 6000, but not with 4000.
  SmartPointer<Bucket> bucket = ChooseBucket(size);
  if (!bucket) return false;
  return bucket->RemoveData(id);
}

bool BucketStore::WaitForDiskTasksForTesting(uint32_t timeoutMs) {
  // The closure shares ownership of the event, so the event outlives this call if the wait times
  // out before the runner reaches it.
  auto done = std::make_shared<WaitableEvent>(true);
  m_runner->PostClosure(FROM_HERE, [done] { done->Set(); });
  return done->WaitForTimeout(timeoutMs);
}

void BucketStore::SetRetryPauseForTesting(RetryPauseFunction pause) {
  g_retryPause.store(pause, std::memory_order_release);
}

void BucketStore::SetDiskFaultForTesting(DiskFaultFunction fault) {
  g_diskFault.store(fault, std::memory_order_release);
}

}  // namespace quorvex
