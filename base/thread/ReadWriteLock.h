#pragma once

#include <pthread.h>

#include <cstdint>

namespace quorvex {

// Re-entrant reader/writer lock. Each thread counts its own unmatched entries:
// only the outermost entry takes the platform lock (in its mode) and only the
// matching last Leave releases it, so nested entries of any mode never block
// on the thread itself. A thread that holds the lock for reading and enters
// for writing keeps only the read lock. Leave on the thread that entered.
class ReadWriteLock {
 public:
  ReadWriteLock();
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void EnterRead();
  void EnterWrite();
  void Leave();

 private:
  struct ThreadData;
  void Enter(bool write);
  static ThreadData* GetThreadData();
  static void FreeThreadData(void* data);

  pthread_rwlock_t m_lock;
  // Process-unique, so a lock later built at the same address is never
  // mistaken for this one.
  const uint64_t m_id;
};

}  // namespace quorvex
