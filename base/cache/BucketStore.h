#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/memory/SmartPointer.h"
#include "base/system/FileSystem.h"
#include "base/task/TaskRunner.h"
#include "base/thread/Lock.h"

namespace quorvex {

class BlockStream;

// Two ordered maps kept as inverses of each other: time stamp <-> item.
class TwoWayMap {
 public:
  // Drops any pair holding key or value first.
  void Insert(uint32_t key, uint16_t value);
  bool EraseByKey(uint32_t key);
  bool EraseByValue(uint16_t value);
  void Clear();

  bool FindByValue(uint16_t value, uint32_t* key) const;
  size_t Size() const { return m_byKey.size(); }
  const std::map<uint32_t, uint16_t>& ByKey() const { return m_byKey; }

 private:
  std::map<uint32_t, uint16_t> m_byKey;
  std::map<uint16_t, uint32_t> m_byValue;
};

// Least-recently-used order of slot numbers: the item with the smallest time
// stamp is the least recently used.
class TimeOrderedList {
 public:
  explicit TimeOrderedList(uint32_t firstStamp = 0) : m_nextStamp(firstStamp) {}

  // Moves a present item to the newest position; false when absent.
  bool Touch(uint16_t item);
  // Touch, or add the item as the newest when absent.
  void Insert(uint16_t item);
  bool Erase(uint16_t item);
  // Empties the order; the stamp counter keeps counting.
  void Clear();
  // Items in ascending time stamp, least recently used first.
  void GetAllItems(std::list<uint16_t>& items) const;
  bool GetLeastRecent(uint16_t* item) const;
  size_t Size() const { return m_map.Size(); }

 private:
  uint32_t NextStamp();

  TwoWayMap m_map;
  uint32_t m_nextStamp;
};

// A persistent cache of blobs keyed by 64-bit ids. Blobs are sorted by size
// into buckets of fixed-size slots, one data file and one usage file per
// bucket; a full bucket replaces its least recently used blob. Puts copy the
// blob and hand the write to the serial "BucketStore" runner; reads of
// written blobs run on the caller's thread.
class BucketStore {
 public:
  enum BucketType : int {
    kBucketType0 = 0,
    kBucketType1,
    kBucketType2,
    kBucketType3,
    kBucketType4,
    kBucketType5,
    kBucketType6,
    kBucketType7,
  };

  // Points where a disk write can be made to fail in tests.
  enum class DiskStep { kBlob, kEntry, kCount, kRevert };
  using RetryPauseFunction = void (*)(uint32_t ms);
  using DiskFaultFunction = bool (*)(DiskStep step);

  class Bucket : public SmartObjectBase {
   public:
    struct SlotInfo {
      uint16_t slot = 0;
      // The blob (BucketMalloc) until it is on disk; null once written.
      uint8_t* pending = nullptr;
      // Bytes of a blob put since activation; 0 for one loaded from the file.
      uint32_t size = 0;
      // The pending copy belongs to the disk task writing it: whoever drops
      // the entry meanwhile leaves the copy for that task to free.
      bool writing = false;
    };

    Bucket(ThreadTaskRunner* runner, const FileSystem::PathString& dir,
           const FileSystem::PathString& name, uint32_t slotSize, uint16_t slotCount);
    ~Bucket() override;

    bool Activate();
    void Deactivate();
    void Reset();
    void Flush(bool reopen);
    // Takes ownership of data (a BucketMalloc buffer) when it returns true.
    bool PutData(uint64_t id, uint8_t* data, uint32_t size);
    // With allocate, *data receives a new BucketMalloc buffer; otherwise the
    // blob is copied into the buffer *data points to.
    bool GetDataInternal(uint64_t id, void** data, uint32_t size, bool allocate);
    // Forgets the blob; its record on disk is zeroed after any write of it
    // that is still queued. False when absent.
    bool RemoveData(uint64_t id);

    uint32_t GetSlotSize() const { return m_slotSize; }
    uint16_t GetSlotCount() const { return m_slotCount; }
    uint32_t GetHeaderSize() const { return m_headerSize; }
    const FileSystem::PathString& GetDataPath() const { return m_dataPath; }
    const FileSystem::PathString& GetUsagePath() const { return m_usagePath; }

    // "<dir>/<name>_<slotSize>.<ext>"
    static FileSystem::PathString PackFilename(const FileSystem::PathString& dir,
                                               const FileSystem::PathString& name,
                                               uint32_t slotSize, const char* ext);

   private:
    // Disk operations; each runs as a task on the runner holding a reference.
    void DiskAppendData(uint16_t slot, uint64_t id, uint16_t usedCount);
    void DiskUpdateData(uint16_t slot, uint64_t id);
    void DiskFlush(bool reopen);
    void DiskReset();
    void DiskDeactivate();
    void DiskSaveUsageInfo();
    void DiskEraseEntry(uint16_t slot, uint64_t id);

    // Shared body of the two writes: retries, then reverts memory and disk.
    void DiskWrite(uint16_t slot, uint64_t id, uint16_t usedCount, bool append);
    bool WriteAppendOnce(uint16_t slot, uint64_t id, const uint8_t* data, uint32_t size,
                         uint16_t usedCount);
    bool WriteUpdateOnce(uint16_t slot, uint64_t id, const uint8_t* data, uint32_t size);
    // Keeps the file's length and used count in step with a slot that was
    // handed out but whose blob was dropped before its append ran.
    void DiskExtendForSkippedAppend(uint16_t slot, uint16_t usedCount);

    void ResetMemData();
    void BuildMap(const std::vector<uint8_t>& entries, const std::vector<uint16_t>& order);
    bool CreateEmptyFile();
    void CloseFile();
    void ReopenFile();
    void SetFile(FILE* file);
    void Post(Closure closure);

    uint64_t SlotOffset(uint16_t slot) const {
      return static_cast<uint64_t>(m_headerSize) + static_cast<uint64_t>(m_slotSize) * slot;
    }
    static uint64_t EntryOffset(uint16_t slot) { return 2 + 12 * static_cast<uint64_t>(slot); }

    const uint32_t m_slotSize;
    uint16_t m_usedCount = 0;
    const uint16_t m_slotCount;
    const uint32_t m_headerSize;
    uint32_t m_replaceCount = 0;
    uint32_t m_wastedBytes = 0;
    FILE* m_file = nullptr;
    // Mirrors m_file != null for puts, which never take the disk lock.
    std::atomic<bool> m_fileOpen{false};
    // Set by Activate, cleared by Deactivate; puts are refused while clear.
    bool m_active = false;
    TimeOrderedList m_lru;
    std::map<uint64_t, SlotInfo> m_entries;
    std::vector<uint64_t> m_slotIds;
    Lock m_memoryLock;
    Lock m_diskLock;
    const FileSystem::PathString m_dataPath;
    const FileSystem::PathString m_usagePath;
    ThreadTaskRunner* const m_runner;
  };

  BucketStore();
  ~BucketStore();
  BucketStore(const BucketStore&) = delete;
  BucketStore& operator=(const BucketStore&) = delete;

  void Prepare(const FileSystem::PathString& dir, const FileSystem::PathString& name,
               BucketType type);
  void Prepare(const FileSystem::PathString& dir, const FileSystem::PathString& name, int count,
               const uint32_t* sizes, const uint16_t* counts);
  void RemoveLegacyFiles(const FileSystem::PathString& dir, const FileSystem::PathString& name);

  bool Activate();
  bool Deactivate();
  void Reset();
  void Flush(bool reopen);

  bool PutData(uint64_t id, const BlockStream* stream, uint32_t size);
  // On success *data is a new BucketMalloc buffer of exactly size bytes.
  bool GetDataMalloc(uint64_t id, void** data, uint32_t size);
  // Drops the blob of that id from the bucket its size selects (a blob found
  // to be unusable is not served again); false when it is not there.
  bool RemoveData(uint64_t id, uint32_t size);

  // Waits until every disk task posted so far has run; false on time-out.
  bool WaitForDiskTasksForTesting(uint32_t timeoutMs);
  // Replaces the 500 ms pause between write attempts (null: real sleep).
  static void SetRetryPauseForTesting(RetryPauseFunction pause);
  // Consulted before each disk write step; returning true fails that step.
  static void SetDiskFaultForTesting(DiskFaultFunction fault);

 private:
  // The first bucket whose slots hold size bytes; null when none does.
  SmartPointer<Bucket> ChooseBucket(uint32_t size) const;
  void ReplaceBuckets(std::vector<SmartPointer<Bucket>> buckets, const FileSystem::PathString& dir,
                      const uint32_t* sizes, const uint16_t* counts, int count);

  // Guards the bucket table, the directory and the active flag.
  Lock m_lock;
  std::vector<SmartPointer<Bucket>> m_buckets GUARDED_BY(m_lock);
  int32_t m_bucketCount GUARDED_BY(m_lock) = 0;
  std::vector<uint32_t> m_slotSizes GUARDED_BY(m_lock);
  std::vector<uint16_t> m_slotCounts GUARDED_BY(m_lock);
  FileSystem::PathString m_dir GUARDED_BY(m_lock);
  std::atomic<bool> m_active{false};
  bool m_flushAfterPut = false;
  SmartPointer<ThreadTaskRunner> m_runner;
};

}  // namespace quorvex
