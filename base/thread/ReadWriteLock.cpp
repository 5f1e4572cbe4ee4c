#include "base/thread/ReadWriteLock.h"

#include <atomic>
#include <vector>

#include "base/memory/SmartObjectBase.h"
#include "base/system/PlatformUtil.h"

namespace quorvex {

// One record per lock the thread currently holds. A record whose depth is
// back to 0 is removed, so nothing is left behind for a lock that is
// destroyed while other threads live on, and one process-wide key serves
// every lock (keys are a scarce resource).
struct ReadWriteLock::ThreadData {
  struct Record {
    uint64_t lockId;
    int depth;
    bool write;
  };
  std::vector<Record> records;

  Record* Find(uint64_t lockId) {
    for (Record& record : records) {
      if (record.lockId == lockId) return &record;
    }
    return nullptr;
  }
  void Remove(Record* record) {
    *record = records.back();
    records.pop_back();
  }
};

namespace {

std::atomic<uint64_t> g_nextLockId{1};

struct ThreadDataKey {
  pthread_key_t key;
  bool valid;
};

}  // namespace

void ReadWriteLock::FreeThreadData(void* data) { delete static_cast<ThreadData*>(data); }

ReadWriteLock::ThreadData* ReadWriteLock::GetThreadData() {
  static const ThreadDataKey s_key = [] {
    ThreadDataKey k{};
    int err = pthread_key_create(&k.key, FreeThreadData);
    k.valid = err == 0;
    if (!k.valid) DebugStringPrintf("[ERROR::ReadWriteLock] pthread_key_create error:%d", err);
    return k;
  }();
  if (!s_key.valid) return nullptr;
  auto* data = static_cast<ThreadData*>(pthread_getspecific(s_key.key));
  if (!data) {
    data = new ThreadData;
    pthread_setspecific(s_key.key, data);
  }
  return data;
}

ReadWriteLock::ReadWriteLock() : m_id(g_nextLockId.fetch_add(1, std::memory_order_relaxed)) {
  pthread_rwlock_init(&m_lock, nullptr);
}

ReadWriteLock::~ReadWriteLock() { pthread_rwlock_destroy(&m_lock); }

void ReadWriteLock::EnterRead() { Enter(false); }

void ReadWriteLock::EnterWrite() { Enter(true); }

void ReadWriteLock::Enter(bool write) {
  ThreadData* data = GetThreadData();
  if (!data) {
    // Without per-thread records nesting cannot be tracked: plain lock.
    if (write) {
      pthread_rwlock_wrlock(&m_lock);
    } else {
      pthread_rwlock_rdlock(&m_lock);
    }
    return;
  }
  ThreadData::Record* record = data->Find(m_id);
  if (!record) {
    data->records.push_back({m_id, 0, write});
    record = &data->records.back();
  }
  if (AtomicIncrease(record->depth) != 0) return;
  record->write = write;
  int err = write ? pthread_rwlock_wrlock(&m_lock) : pthread_rwlock_rdlock(&m_lock);
  if (err != 0) {
    DebugStringPrintf("[ERROR::ReadWriteLock] Enter() pthread_rwlock_%s error:%d",
                      write ? "wrlock" : "rdlock", err);
    // Not held: forget the entry so the matching Leave releases nothing.
    data->Remove(record);
  }
}

void ReadWriteLock::Leave() {
  ThreadData* data = GetThreadData();
  if (!data) {
    pthread_rwlock_unlock(&m_lock);
    return;
  }
  ThreadData::Record* record = data->Find(m_id);
  if (!record) return;
  if (AtomicDecrease(record->depth) != 0) return;
  data->Remove(record);
  int err = pthread_rwlock_unlock(&m_lock);
  if (err != 0) DebugStringPrintf("[ERROR::ReadWriteLock] Leave() pthread_rwlock_unlock error:%d", err);
}

}  // namespace quorvex
